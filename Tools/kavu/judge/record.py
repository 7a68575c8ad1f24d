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

from kavu import cli
from kavu.formats import transcript
from kavu.judge import screen

SCREEN_PNG = "screen.png"


class CheckFailed(Exception):
    """A check did not hold; the message is what was seen."""


class Skipped(Exception):
    """A check that cannot apply to this firmware; the message says why."""


def shown(data, limit=160):
    """Bytes as a short literal for a failure message."""
    text = repr(bytes(data))
    return text if len(text) <= limit else text[:limit] + "..."


def serial_text(log, lf_to_crlf):
    """The log without escape sequences; from a console that turns each LF
    into CR LF (U-Boot's), with that undone, after checking that no LF came
    through any other way, so that the checks compare what was sent."""
    text = transcript.plain(log)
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
        return transcript.plain(self.serial)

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
