# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every check this project knows, each reading what a kept boot left: its
serial log (escape sequences left out) and files on its disks. A check
returns a note (or None) when it passes and raises CheckFailed with what
was seen when it does not: never an assert, which python3 -O removes."""
import hashlib
import json
import os
import re
import time

import kavu
from kavu import cli

from kavu.boot import disk
from kavu.formats import transcript

# What Kavu writes, byte for byte: LF then CR after each line.
LINES = [b"Test of gSt 1", b"Test of pKavu 2", b"Test of myConOut 3", b"TIRVO:Test of myConOut 4"]
EXPECTED_LINES = b"".join(line + b"\n\r" for line in LINES)
NO_SHELL_LINE = b"Kavu: start this application from the UEFI Shell.\r\n"
TAG = b"TIRVO:"
# The file the shell boot types on a cleared screen: every printable ASCII
# character but the space, in order, from which the screen reader learns
# the firmware's glyphs.
GLYPHS = "".join(chr(c) for c in range(0x21, 0x7F))
GLYPHS_TEXT = GLYPHS.encode() + b"\r\n"
SCREEN_PNG = "screen.png"
# Where the shell boot's screen is taken: its pause after the mark.
SCREEN_MARK = b"== screen"
PAUSED = re.compile(re.escape(SCREEN_MARK) + rb"\r*\n.*?" + re.escape(transcript.PAUSE), re.S)
# A row of the screen that starts with a shell prompt.
SCREEN_PROMPT = re.compile("^" + transcript.text(transcript.PROMPT))

EFI_ERROR = {32: 1 << 31, 64: 1 << 63}
EFI_UNSUPPORTED, EFI_ACCESS_DENIED = 3, 15
# The error codes of EFI_STATUS (UEFI 2.10, Appendix D), without the error bit.
EFI_ERRORS = {1: "EFI_LOAD_ERROR", 2: "EFI_INVALID_PARAMETER", 3: "EFI_UNSUPPORTED", 4: "EFI_BAD_BUFFER_SIZE",
              5: "EFI_BUFFER_TOO_SMALL", 6: "EFI_NOT_READY", 7: "EFI_DEVICE_ERROR", 8: "EFI_WRITE_PROTECTED",
              9: "EFI_OUT_OF_RESOURCES", 10: "EFI_VOLUME_CORRUPTED", 11: "EFI_VOLUME_FULL", 12: "EFI_NO_MEDIA",
              13: "EFI_MEDIA_CHANGED", 14: "EFI_NOT_FOUND", 15: "EFI_ACCESS_DENIED", 16: "EFI_NO_RESPONSE",
              17: "EFI_NO_MAPPING", 18: "EFI_TIMEOUT", 19: "EFI_NOT_STARTED", 20: "EFI_ALREADY_STARTED",
              21: "EFI_ABORTED", 22: "EFI_ICMP_ERROR", 23: "EFI_TFTP_ERROR", 24: "EFI_PROTOCOL_ERROR",
              25: "EFI_INCOMPATIBLE_VERSION", 26: "EFI_SECURITY_VIOLATION", 27: "EFI_CRC_ERROR", 28: "EFI_END_OF_MEDIA",
              31: "EFI_END_OF_FILE", 32: "EFI_INVALID_LANGUAGE", 33: "EFI_COMPROMISED_DATA", 35: "EFI_HTTP_ERROR"}
HEX = re.compile(rb"0x[0-9A-Fa-f]+")


CHECKER_SOURCE = os.path.join(kavu.TOP,
                              "AppPkg", "Applications", "KavuCheck", "KavuCheck.cpp")


def checker_verdicts(path=CHECKER_SOURCE):
    """The checker's verdicts, in the order it prints them: the name at the
    start of each row of its table (constexpr VerdictRow Verdicts[])."""
    with open(path, encoding="utf-8") as f:
        table = re.search(r"^constexpr VerdictRow Verdicts\[\] = \{\n(.*?)^\};", f.read(), re.S | re.M)
    names = re.findall(r'^    \{u"(\w+)",', table.group(1), re.M) if table else []
    if not names:
        raise ValueError(f"{path}: no table of verdicts (constexpr VerdictRow Verdicts[] = {{ ... }};) in it")
    return names


VERDICTS = checker_verdicts()


class CheckFailed(Exception):
    """A check did not hold; the message is what was seen."""


class Skipped(Exception):
    """A check that cannot apply to this firmware; the message says why."""


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def status_name(value, bits, shell=False):
    """What a status value means, in words, or None. shell: as the UEFI
    Shell's %lasterror% prints it, whose %x keeps only the low 32 bits, so
    that on 64-bit targets an error shows without its error bit."""
    if value == 0:
        return "EFI_SUCCESS"
    error = EFI_ERROR[bits]
    if value & error and value & ~error in EFI_ERRORS:
        return EFI_ERRORS[value & ~error]
    if shell and bits == 64 and value in EFI_ERRORS:
        return (f"the low 32 bits of {EFI_ERRORS[value]} ({error | value:#x}), as the shell's %lasterror% prints it "
                "on a 64-bit target")
    return None


def decoded(data, bits, shell=False):
    """" (0x15: what it means; ...)" for the status values in data, or ""."""
    said = [f"{m.group().decode()}: {name}" for m in HEX.finditer(bytes(data))
            if (name := status_name(int(m.group(), 16), bits, shell))]
    return f" ({'; '.join(said)})" if said else ""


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
            self.raw = transcript.plain(cli.read_file(self.log_path))
        except OSError as e:
            self.raw, self._text = None, None
            self._error = f"no serial log ({e.strerror}): did the boot run? {self.log_path}"
            return
        try:
            self._text, self._error = serial_text(self.raw, lf_to_crlf), None
        except CheckFailed as e:
            self._text, self._error = None, str(e)

    @property
    def text(self):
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
        from kavu.judge import screen
        if not os.path.exists(self.screen_path):
            try:
                with open(os.path.join(self.out, "boot.json")) as f:
                    why = json.load(f).get("screens", {}).get(SCREEN_PNG)
            except (OSError, ValueError, AttributeError):
                why = None
            return f"no screen was taken ({why or 'the boot kept none'}): {self.screen_path}"
        started = time.monotonic()
        try:
            shown = screen.read(self.screen_path, GLYPHS)
        except screen.ScreenError as e:
            return f"the screen cannot be read: {e}"
        return shown, time.monotonic() - started

    def recorded(self, name):
        """What the scenario wrote down before the boot (out/NAME.json)."""
        try:
            with open(os.path.join(self.out, name + ".json")) as f:
                return json.load(f)
        except (OSError, ValueError) as e:
            raise CheckFailed(f"{name}.json of the boot cannot be read: {e}") from None


# --- The shell's commands ------------------------------------------------------

def commands(text):
    """The shell's commands in order, as (command line, what it wrote)."""
    result = []
    for chunk in transcript.SCRIPT_PROMPT.split(text)[1:]:
        line, _, output = chunk.partition(b"\r\n")
        result.append((line.decode("utf-8", "replace"), output))
    return result


def on_serial(command_line):
    """A command line as the serial consoles echo it: EDK II's makes each
    character outside ASCII a '?', U-Boot's writes UTF-8."""
    return {command_line, "".join(c if ord(c) < 0x80 else "?" for c in command_line)}


def find_command(text, command_line):
    """(index of command_line, all commands); it must have run exactly once."""
    cmds = commands(text)
    found = [i for i, (line, _) in enumerate(cmds) if line in on_serial(command_line)]
    if len(found) != 1:
        ran = ", ".join(repr(line) for line, _ in cmds[:12]) or "none"
        raise CheckFailed(f"command {command_line!r} ran {len(found)} times, expected once; commands seen: {ran}")
    return found[0], cmds


def lines(boot, command_line):
    """The command's output is Kavu's four lines, byte for byte."""
    i, cmds = find_command(boot.text, command_line)
    got = cmds[i][1]
    if got != EXPECTED_LINES:
        raise CheckFailed(f"{command_line!r} wrote {shown(got)}, expected {shown(EXPECTED_LINES)}")


def status(boot, command_line, status_command, expected):
    """The command right after command_line prints its %lasterror% as expected."""
    i, cmds = find_command(boot.text, command_line)
    if i + 1 >= len(cmds):
        raise CheckFailed(f"nothing ran after {command_line!r}")
    line, out = cmds[i + 1]
    if line != status_command:
        raise CheckFailed(f"after {command_line!r} came {line!r}, expected {status_command!r}")
    if out != expected:
        raise CheckFailed(f"{status_command!r} printed {shown(out)}{decoded(out, boot.bits, shell=True)}, "
                          f"expected {shown(expected)}")


def no_tag_after(boot, mark, runs=("Kavu.efi", "KavuCheck.efi")):
    """The tag is only ever in what Kavu's runs wrote: none in the shell's
    own output, before or after them, and the shell still writes after."""
    text = boot.text
    i, cmds = find_command(text, f'echo "{mark}"')
    after = b"".join(line.encode() + b"\r\n" + out for line, out in cmds[i:])
    if mark.encode() + b"\r\n" not in after or transcript.SHELL_BANNER not in after:
        raise CheckFailed(f"the shell wrote nothing after the runs: {shown(after)}")
    if TAG in after:
        raise CheckFailed(f"the shell's own output carries the tag: {shown(after[after.find(TAG) - 60:])}")
    in_runs = sum(out.count(TAG) for line, out in cmds if line.split(" ")[0] in runs)
    if text.count(TAG) != in_runs:
        raise CheckFailed(f"{text.count(TAG)} tags in the log, {in_runs} of them in what Kavu's runs wrote")


def line_ends(boot):
    """How the serial line rendered Kavu's "\\n\\r": as sent (EDK II) or with
    each LF turned into CR LF (U-Boot); any other rendering fails."""
    raw = boot.raw
    if raw is None:
        raise CheckFailed(boot._error)
    at = raw.find(LINES[0])
    if at < 0:
        raise CheckFailed(f"no {LINES[0].decode()!r} in the log")
    renderings = {b"\n\r": "as sent (LF CR)", b"\r\n\r": "each LF turned into CR LF"}
    seen = []
    for line in LINES:
        if raw[at:at + len(line)] != line:
            raise CheckFailed(f"after the first line came {shown(raw[at:at + len(line) + 8])}, "
                              f"expected {line.decode()!r}")
        at += len(line)
        end = next((e for e in sorted(renderings, key=len, reverse=True) if raw.startswith(e, at)), None)
        nxt = LINES[len(seen) + 1] if len(seen) + 1 < len(LINES) else None
        if end is None:
            raise CheckFailed(f"{line.decode()!r} ended {shown(raw[at:at + 6])}, neither LF CR nor CR LF CR")
        if nxt and not raw.startswith(nxt, at + len(end)):
            raise CheckFailed(f"after {line.decode()!r} and its end came "
                              f"{shown(raw[at + len(end):at + len(end) + 20])}, "
                              f"expected {nxt.decode()!r}")
        seen.append(end)
        at += len(end)
    if len(set(seen)) != 1:
        raise CheckFailed(f"the four lines ended differently: {', '.join(repr(e) for e in seen)}")
    return renderings[seen[0]]


# --- The checker's verdicts ----------------------------------------------------

def verdicts(text):
    return [(m.group(1).decode(), m.group(2).decode(), m.group(3).decode(errors="replace").strip())
            for m in transcript.VERDICT.finditer(text)]


def verdict(boot, name):
    """The checker printed one verdict for name, and it is ok."""
    mine = [v for v in verdicts(boot.text) if v[0] == name]
    if len(mine) != 1:
        raise CheckFailed(f"the checker printed {len(mine)} verdicts for {name}, expected one "
                          f"(it printed {', '.join(v[0] for v in verdicts(boot.text)) or 'none'})")
    if mine[0][1] != "ok":
        raise CheckFailed(f"kavu-check: {name}: FAIL {mine[0][2]}")


def summary(boot):
    """Every verdict, in order, then the summary: all ok, none failed."""
    text = boot.text
    names = [v[0] for v in verdicts(text)]
    if names != VERDICTS:
        raise CheckFailed(f"the checker's verdicts were {names}, expected {VERDICTS}")
    found = transcript.SUMMARY.findall(text)
    if found != [(str(len(VERDICTS)).encode(), b"0")]:
        raise CheckFailed(f"the summaries were {[f'{n.decode()} ok, {m.decode()} failed' for n, m in found]}, "
                          f"expected one: {len(VERDICTS)} ok, 0 failed")


def summary_counts(boot):
    """The summary counts what the verdicts said: N ok and M failed, M of
    them FAIL lines, at least one."""
    text = FirstRound(boot).text
    found = verdicts(text)
    counted = transcript.SUMMARY.findall(text)
    if len(counted) != 1:
        raise CheckFailed(f"{len(counted)} summaries in the log, expected one")
    ok, failed = (int(n) for n in counted[0])
    fails = sum(v[1] == "FAIL" for v in found)
    if (ok, failed) != (len(found) - fails, fails) or len(found) != len(VERDICTS) or not failed:
        raise CheckFailed(f"summary {ok} ok, {failed} failed; the checker printed {len(found)} verdicts, {fails} FAIL")


def load_refused(boot):
    """The checker's load verdict: LoadImage refused the unsigned Kavu with EFI_ACCESS_DENIED."""
    load = [v for v in verdicts(FirstRound(boot).text) if v[0] == "load"]
    want = f"LoadImage {EFI_ERROR[boot.bits] | EFI_ACCESS_DENIED:#0{boot.bits // 4 + 2}x}"
    if len(load) != 1 or load[0][1:] != ("FAIL", want):
        got = "; ".join(f"{v[1]} {v[2]}".strip() for v in load) or "no load verdict"
        raise CheckFailed(f"kavu-check: load: {got}{decoded(got.encode(), boot.bits)}, expected FAIL {want} "
                          f"({EFI_ERRORS[EFI_ACCESS_DENIED]})")


def first_lines(boot):
    """The first time Kavu wrote, it wrote the four lines byte for byte."""
    text = boot.text
    at = text.find(LINES[0])
    if at < 0:
        raise CheckFailed(f"no {LINES[0].decode()!r} in the log")
    got = text[at:at + len(EXPECTED_LINES)]
    if got != EXPECTED_LINES:
        raise CheckFailed(f"Kavu wrote {shown(got)}, expected {shown(EXPECTED_LINES)}")


# --- Starts by a boot manager --------------------------------------------------

def bds_verdict(text, option):
    """What EDK II's boot manager said of option after starting it."""
    for m in transcript.BDS_FAILED.finditer(text):
        if m.group(2) == option:
            return m.group(1).decode(), m.group(3).decode(errors="replace")
    return None


def no_shell_line(boot):
    """Started by EDK II's boot manager, Kavu writes only its no-shell line,
    and the boot manager reports Unsupported."""
    text = boot.text
    if b"Test of" in text:
        raise CheckFailed(f"Kavu wrote a test line without a shell: {shown(text[text.find(b'Test of') - 20:])}")
    if text.count(NO_SHELL_LINE) != 1:
        raise CheckFailed(f"Kavu's no-shell line is in the log {text.count(NO_SHELL_LINE)} times, expected once")
    mine = text.find(NO_SHELL_LINE)
    started = list(transcript.STARTING.finditer(text[:mine]))
    if not started:
        raise CheckFailed("the boot manager started nothing before Kavu's line")
    option = started[-1].group(1)
    said = bds_verdict(text[mine:], option)
    if said != ("start", "Unsupported"):
        raise CheckFailed(f"the boot manager said of {option.decode()}: {said and ' '.join(said) or 'nothing'}; "
                          "expected: failed to start, Unsupported")
    return "Unsupported"


def uboot_no_shell_line(boot):
    """Started by U-Boot's distro boot, Kavu writes only its no-shell line,
    and U-Boot reports the status's low bits, 3 for EFI_UNSUPPORTED."""
    text = boot.text
    if b"Test of" in text:
        raise CheckFailed("Kavu wrote a test line without a shell")
    found, mine = text.find(transcript.UBOOT_FOUND), text.find(NO_SHELL_LINE)
    if not 0 <= found < mine:
        raise CheckFailed("U-Boot did not start the removable-media file, or Kavu did not say that it needs the shell")
    said = transcript.UBOOT_APP_FAILED.search(text, mine)
    if not said or int(said.group(1)) != EFI_UNSUPPORTED:
        low = f" (the low bits of {EFI_ERRORS.get(int(said.group(1)), 'no EFI error')})" if said else ""
        raise CheckFailed(f"U-Boot reported {said.group(0).decode() if said else 'nothing'}{low}, "
                          f"expected r = {EFI_UNSUPPORTED} ({EFI_ERRORS[EFI_UNSUPPORTED]})")
    return f"r = {EFI_UNSUPPORTED}"


class FirstRound:
    """A boot's log up to the boot manager's last verdict on a boot option:
    after every option failed, EDK II's platform recovery starts each
    disk's removable-media file once more, with no BdsDxe lines."""

    def __init__(self, boot):
        self.boot = boot

    @property
    def text(self):
        text = self.boot.text
        last = None
        for last in transcript.BDS_FAILED.finditer(text):
            pass
        return text if last is None else text[:last.end()]


def signed_kavu_runs(boot):
    """Under Secure Boot the signed Kavu as a boot file is loaded and runs:
    its no-shell line, then Unsupported."""
    return no_shell_line(FirstRound(boot))


def unsigned_kavu_refused(boot):
    """Under Secure Boot the boot manager refuses to load the unsigned Kavu,
    so it never writes: the one no-shell line is the signed one's."""
    text = FirstRound(boot).text
    said = [m.group(3) for m in transcript.BDS_FAILED.finditer(text) if m.group(1) == b"load"]
    if said.count(b"Access Denied") != 1:
        raise CheckFailed(f"the boot manager's load failures: {[s.decode() for s in said] or 'none'}, "
                          "expected one Access Denied")
    if text.count(NO_SHELL_LINE) > 1:
        raise CheckFailed("the unsigned Kavu ran")


def boot_file_started(boot):
    """The shell that ran came from the disk's boot file: the boot manager's
    last start before the shell's banner is a disk's, not the shell in the
    firmware's own volume (an FvFile)."""
    text = boot.text
    banner = text.find(transcript.SHELL_BANNER)
    if banner < 0:
        raise CheckFailed("no shell started")
    started = list(transcript.STARTING.finditer(text[:banner]))
    if not started:
        raise CheckFailed("the boot manager started nothing before the shell")
    option, name, path = started[-1].groups()
    if b"FvFile(" in path:
        raise CheckFailed(f"the firmware started its own shell: {option.decode()} {name.decode()!r} "
                          f"from {path.decode()}")


# --- Files ---------------------------------------------------------------------

def files_untouched(boot, record="files"):
    """Each file the scenario recorded (path: sha256) is as before the boot."""
    for path, digest in boot.recorded(record).items():
        try:
            now = sha256(path)
        except OSError as e:
            raise CheckFailed(f"{path}: {e.strerror}") from None
        if now != digest:
            raise CheckFailed(f"{path} was written during the boot (sha256 {digest[:12]}... now {now[:12]}...)")


def disks_untouched(boot, record="disks"):
    """Each disk the scenario recorded ({image: {name: sha256}}) holds the
    same files after the boot, and no more."""
    for image, files in boot.recorded(record).items():
        try:
            now = disk.hashes(image)
        except disk.DiskError as e:
            raise CheckFailed(f"{image}: {e}") from None
        if now != files:
            changed = sorted(set(now) ^ set(files) | {n for n in now if n in files and now[n] != files[n]})
            raise CheckFailed(f"{image} changed during the boot: {', '.join(changed)}")


def result_file(boot, image, name, starts, ends, holds=()):
    """The file the stick's script wrote on the stick starts and ends as
    given and holds each of holds."""
    try:
        got = disk.read(image, name)
    except disk.DiskError as e:
        raise CheckFailed(f"\\{name} on {image}: {e}") from None
    if not got.startswith(starts):
        raise CheckFailed(f"\\{name} starts {shown(got[:len(starts) + 20])}, expected {shown(starts)}")
    if not got.endswith(ends):
        raise CheckFailed(f"\\{name} ends {shown(got[-len(ends) - 20:])}, expected {shown(ends)}")
    missing = [h for h in holds if h not in got]
    if missing:
        raise CheckFailed(f"\\{name} lacks {shown(missing[0])}; it holds {shown(got, 400)}")


# --- The screen ----------------------------------------------------------------

def serial_rows(raw, columns=None):
    """The rows a console drawing the serial bytes raw would show, from the
    last screen clear before the shell boot's pause to the pause: CR to
    column 0, LF one row down in the same column, cursor moves obeyed,
    other escape sequences left out; wrapped at columns if given."""
    paused = PAUSED.search(raw)
    if not paused:
        raise CheckFailed(f"no pause after {SCREEN_MARK.decode()!r} on the serial line: the screen was not waited for")
    start = raw.rfind(transcript.CLEAR, 0, paused.start())
    if start < 0:
        raise CheckFailed("the serial line shows no screen clear before the pause")
    cells, row, col, at, end = {}, 0, 0, start + len(transcript.CLEAR), paused.end()
    while at < end:
        moved = transcript.CURSOR_TO.match(raw, at)
        escape = transcript.ESCAPE.match(raw, at)
        if moved:
            row, col = int(moved.group(1) or 1) - 1, int(moved.group(2) or 1) - 1
        elif escape:
            pass
        elif raw[at] == 0x0D:
            col = 0
        elif raw[at] == 0x0A:
            row += 1
        elif raw[at] == 0x08:
            col = max(0, col - 1)
        elif raw[at] >= 0x20:
            cells[row, col] = chr(raw[at])
            col += 1
            if columns and col == columns:
                row, col = row + 1, 0
        at = (moved or escape).end() if moved or escape else at + 1
    if not cells:
        return []
    rows = ["".join(cells.get((r, c), " ") for c in range(max(c for _, c in cells) + 1)).rstrip()
            for r in range(max(r for r, _ in cells) + 1)]
    while rows and not rows[0]:
        rows.pop(0)
    return rows


def shown_rows(rows, limit=12):
    return " | ".join(rows[:limit]) + (" | ..." if len(rows) > limit else "")


def kavu_rows(boot):
    """(rows on the screen, index of the row showing the command Kavu.efi)."""
    shown, _ = boot.screen()
    rows = shown.rows
    found = [i for i, row in enumerate(rows) if SCREEN_PROMPT.match(row) and SCREEN_PROMPT.sub("", row) == "Kavu.efi"]
    if len(found) != 1:
        raise CheckFailed(f"{len(found)} rows on the screen show the command Kavu.efi, expected one; the screen reads: "
                          f"{shown_rows(rows, 24)}")
    return rows, found[0]


def screen_lines(boot):
    """On the screen, the rows under the command that started Kavu are the
    four lines, each from column 0 (the tag only on line 4), then the prompt."""
    rows, at = kavu_rows(boot)
    for n, line in enumerate(LINES, 1):
        row = rows[at + n] if at + n < len(rows) else ""
        if row != line.decode():
            text = row.lstrip(" ")
            raise CheckFailed(f"screen row {at + n} (line {n}) shows {text!r} from column {len(row) - len(text)}, "
                              f"expected {line.decode()!r} from column 0")
    after = rows[at + len(LINES) + 1] if at + len(LINES) + 1 < len(rows) else ""
    if not SCREEN_PROMPT.match(after):
        raise CheckFailed(f"screen row {at + len(LINES) + 1}, after line 4, shows {after!r}, "
                          "expected the shell's prompt")


def screen_is_serial(boot):
    """What the screen shows is what the serial line received, row by row."""
    shown, seconds = boot.screen()
    if boot.raw is None:
        raise CheckFailed(boot._error)
    serial = serial_rows(cli.read_file(boot.log_path), shown.columns)
    for n in range(max(len(serial), len(shown.rows))):
        on_screen = shown.rows[n] if n < len(shown.rows) else None
        on_serial = serial[n] if n < len(serial) else None
        if on_screen != on_serial:
            raise CheckFailed(f"row {n}: the screen shows {on_screen!r}, the serial line {on_serial!r}")
    return f"{len(shown.rows)} rows of {shown.cell[0]}x{shown.cell[1]} cells, read in {seconds * 1000:.0f} ms"


def screen_no_tag_after(boot):
    """The shell's own output on the screen after Kavu's lines carries no
    tag, and the shell did write there."""
    rows, at = kavu_rows(boot)
    after = rows[at + len(LINES) + 1:]
    tagged = [n for n, row in enumerate(after, at + len(LINES) + 1) if TAG.decode() in row]
    if tagged:
        raise CheckFailed(f"screen row {tagged[0]}, after Kavu's lines, carries the tag: {rows[tagged[0]]!r}")
    if not any(transcript.SHELL_BANNER.decode() in row for row in after):
        raise CheckFailed(f"the shell's own output (ver) is not on the screen after Kavu's lines: {shown_rows(after)}")
