# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A kept boot as the checks read it: its serial log (escape sequences left
out, and a console's LF to CR LF undone), its screen and what its scenario
wrote down; and how a check says what it saw: CheckFailed, Skipped, shown.
A check returns a note (or None) when it passes and raises CheckFailed with
what was seen when it does not: never an assert, which python3 -O removes."""
import json
import os
import re
import time
from typing import NamedTuple, Optional

from kavu import cli
from kavu.boot import qemu
from kavu.formats import transcript
from kavu.judge import expected, screen

SCREEN_PNG = "screen.png"


class CheckFailed(Exception):
    """A check did not hold; the message is what was seen."""


class Skipped(Exception):
    """A check that cannot apply to this firmware; the message says why."""


def shown(data, limit=160):
    """Bytes as a short literal for a failure message."""
    text = repr(bytes(data))
    return text if len(text) <= limit else text[:limit] + "..."


def plain(log):
    """The log without escape sequences, nor the screen's reference texts
    the shell boot typed under its glyphs."""
    return expected.TYPED_REFERENCES.sub(rb"\1", transcript.plain(log), count=1)


def serial_text(log, lf_to_crlf):
    """The log without escape sequences; from a console that turns each LF
    into CR LF (U-Boot's), with that undone, after checking that no LF came
    through any other way, so that the checks compare what was sent."""
    text = plain(log)
    if lf_to_crlf:
        bare = re.search(rb"(?<!\r)\n", text)
        if bare:
            raise CheckFailed("an LF without the console's CR before it: "
                              f"{shown(text[max(0, bare.start() - 40):bare.end()])}")
        text = text.replace(b"\r\n", b"\n")
    return text


class Boot:
    """A kept boot: out holds serial.log (and what the scenario recorded),
    and screen.png where the firmware has a display."""

    def __init__(self, out, lf_to_crlf=False, bits=64, display=False):
        self.out, self.bits, self.display = out, bits, display
        self.log_path = os.path.join(out, "serial.log")
        self.screen_path = os.path.join(out, SCREEN_PNG)
        self._screen = None
        try:
            self._serial = cli.read_file(self.log_path)
        except OSError as e:
            self._serial, self._text = None, None
            self._error = f"no serial log ({e.strerror}): did the boot run? {self.log_path}"
            return
        try:
            self._text, self._error = serial_text(self._serial, lf_to_crlf), None
        except CheckFailed as e:
            self._text, self._error = None, str(e)

    @property
    def serial(self):
        """The log as the serial line brought it, escape sequences and all."""
        if self._serial is None:
            raise CheckFailed(self._error)
        return self._serial

    @property
    def raw(self):
        """The log without escape sequences, its line ends as they came."""
        return plain(self.serial)

    @property
    def text(self):
        """The log without escape sequences, as it was sent."""
        if self._error:
            raise CheckFailed(self._error)
        return self._text

    def screen(self):
        """(the screen.Screen read from screen.png, seconds the reading took);
        Skipped without a display, CheckFailed when it cannot be read."""
        if not self.display:
            raise Skipped("no display")
        if self._screen is None:
            self._screen = self._read_screen()
        if isinstance(self._screen, str):
            raise CheckFailed(self._screen)
        return self._screen

    def _read_screen(self):
        if not os.path.exists(self.screen_path):
            try:
                # The runner's boot.json says why it took no screen.
                why = self.recorded("boot").get("screens", {}).get(SCREEN_PNG)
            except (CheckFailed, AttributeError):
                why = None
            return f"no screen was taken ({why or 'the boot kept none'}): {self.screen_path}"
        started = time.monotonic()
        try:
            shown = screen.read(self.screen_path)
        except screen.ScreenError as e:
            return f"the screen cannot be read: {e}"
        return shown, time.monotonic() - started

    def recorded(self, name):
        """What the scenario wrote down before the boot (out/NAME.json)."""
        try:
            return json.loads(cli.read_file(os.path.join(self.out, name + ".json")))
        except (OSError, ValueError) as e:
            raise CheckFailed(f"{name}.json of the boot cannot be read: {e}") from None


class FirstRound:
    """A boot's log up to the boot manager's last verdict on a boot option:
    after every option failed, EDK II's platform recovery starts each
    disk's removable-media file once more, with no word from the boot
    manager."""

    def __init__(self, boot):
        self.boot = boot

    @property
    def text(self):
        text = self.boot.text
        last = None
        for last in transcript.BDS_FAILED.finditer(text):
            pass
        return text if last is None else text[:last.end()]


LISTED = 4  # starts named in a note; a firmware may print any number


def starts(count):
    return "1 start" if count == 1 else f"{count} starts"


def starts_said(started):
    """How many U-Boot starts (transcript.UbootStart) there were, and by whom."""
    listed = ", then ".join(f"{s.by} ({s.named})" for s in started[:LISTED])
    return f"{starts(len(started))}: {listed}" + (", ..." if len(started) > LISTED else "")


class FirstStart:
    """A boot's log up to U-Boot's second start of an image, and its starts:
    U-Boot 2025.01 starts the disk's boot file through its EFI boot manager,
    then once more through bootflow or distro boot, each start printing all
    it prints. A log with one start or none (EDK II's) is whole."""

    def __init__(self, boot):
        whole = boot.text
        self.starts = transcript.uboot_starts(whole)
        self.text = whole[:self.starts[1].start] if len(self.starts) > 1 else whole

    def note(self, named=False):
        """What a check judged on the first start says (named: and by whom
        each start was): None where there was one."""
        if len(self.starts) < 2:
            return None
        return f"the first of {starts_said(self.starts) if named else starts(len(self.starts))}"


# The most of qemu.line read: a boot's line is some hundreds of bytes.
LINE_LIMIT = 64 << 10


class Ran(NamedTuple):
    """What a kept boot says of what ran, each None where it says nothing:
    the shell (its ver: name and maker), the firmware as it names itself
    (U-Boot's banner, the shell's line for it), whose shell the firmware
    record says ran (firmware, disk or none), and the QEMU line to boot it
    by hand. Text from the firmware, decoded and bounded; not escaped."""
    shell: Optional[str] = None
    firmware: Optional[str] = None
    shell_from: Optional[str] = None
    qemu_line: Optional[str] = None


def _text(data):
    return bytes(data).decode("utf-8", "replace").strip()


def ran(out):
    """The Ran of the boot kept in out."""
    try:
        log = transcript.plain(cli.read_file(os.path.join(out, "serial.log")))
    except (OSError, cli.Failure):
        log = b""
    said = next((transcript.SHELL_VER.match(c.output) for c in transcript.commands(log)
                 if c.line.strip() == transcript.VER), None)
    banner = transcript.UBOOT_BANNER.search(log)
    named = [f"U-Boot {_text(banner.group(1))}"] if banner else []
    named += [_text(said.group(3))] if said else []
    try:
        kept = json.loads(cli.read_file(os.path.join(out, "firmware.json")))
        shell_from = kept.get("shell") if isinstance(kept, dict) else None
    except (OSError, ValueError, cli.Failure):
        shell_from = None
    try:
        line = _text(cli.read_file(os.path.join(out, qemu.LINE), LINE_LIMIT))
    except (OSError, cli.Failure):
        line = None
    return Ran(f"{_text(said.group(1))}, {_text(said.group(2))}" if said else None, "; ".join(named) or None,
               shell_from if isinstance(shell_from, str) else None, line or None)
