# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The serial transcript of a boot, as the firmwares here write it: their
escape sequences, the prompts, the UEFI Shell's countdown and messages, the
boot managers' messages and the checker's lines. The one table of these:
the runner, the checks, make debug and the LAVA job all read them here, and
the readers of the shell's commands and the checker's verdicts.

Patterns are bytes, as the serial line brings them; text() gives one as a
str pattern for a reader of text (LAVA's, a screen's rows)."""
import bisect
import re
from typing import NamedTuple

from kavu.formats import growing


def text(pattern):
    """A bytes pattern (or literal) of this module as a str pattern."""
    raw = pattern.pattern if isinstance(pattern, re.Pattern) else re.escape(pattern)
    return raw.decode("latin-1")


# EDK II's and U-Boot's escape sequences: CSI (cursor moves, attributes,
# clears) and, U-Boot's, saving and restoring the cursor with ESC 7 and ESC 8.
ESCAPE = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[78]")
CLEAR = b"\x1b[2J"
# What a terminal may be handed of a console's output as it comes (make
# run, make debug): text, CR LF BS TAB, and what a console sends of
# escapes (cursor moves, attributes, clears, the cursor shown or hidden,
# EDK II's ANSI.SYS screen mode), at most MOST_ESCAPE bytes each. Anything
# else (OSC's title and clipboard, BEL, window reports) is shown as \xNN.
MOST_ESCAPE = 32
SHOWN_ESCAPE = re.compile(rb"\x1b\[[0-9;]{0,%d}[ABCDHJKfm]|\x1b\[\?25[hl]|\x1b\[=[0-9]{1,2}h|\x1b[78]"
                          % (MOST_ESCAPE - 3))
UNSHOWN = re.compile(rb"[\x00-\x07\x0b\x0c\x0e-\x1f\x7f]")


class ForTerminal:
    """A console's output made safe for a terminal, chunk by chunk: an
    escape sequence cut by a chunk's end is held (MOST_ESCAPE bytes at the
    most) until the next one completes it."""

    def __init__(self):
        self.held = b""

    def feed(self, chunk):
        data, self.held = self.held + chunk, b""
        start = data.rfind(b"\x1b")
        if start >= 0 and len(data) - start < MOST_ESCAPE and not SHOWN_ESCAPE.match(data, start) \
                and re.fullmatch(rb"\x1b(\[[0-9;?=]*)?", data[start:]):
            data, self.held = data[:start], data[start:]
        out, at = [], 0
        for m in SHOWN_ESCAPE.finditer(data):
            out += [_shown(data[at:m.start()]), m.group()]
            at = m.end()
        return b"".join(out + [_shown(data[at:])])


def _shown(data):
    return UNSHOWN.sub(lambda m: b"\\x%02x" % m.group()[0], data)


CURSOR_TO = re.compile(rb"\x1b\[(\d*);(\d*)H")

# --- The UEFI Shell -------------------------------------------------------------
# The prompt of a script's command: the current file system, then the command.
SCRIPT_PROMPT = re.compile(rb"FS[0-9]+:\\> ")
# Any shell prompt: before a script's first command, or with `@echo -off`
# at its end; with no file system mapped, "Shell> ".
PROMPT = re.compile(rb"(Shell|FS[0-9]+:[^>\r\n]*)> ")
# A row of text (a screen's) that starts with a shell prompt.
ROW_PROMPT = re.compile("^" + text(PROMPT))
# A shell with no script to run: nothing more will come.
NO_SCRIPT = b"Shell> "
# The startup countdown ("Press ESC in 5 seconds to skip startup.nsh or any
# other key to continue."): its line ends with a full stop; pause's prompt
# ("Enter 'q' to quit, any other key to continue:"), with a colon.
COUNTDOWN = b"any other key to continue"
COUNTDOWN_LINE = COUNTDOWN + b"."
PAUSE = b"Enter 'q' to quit, any other key to continue:"
SHELL_BANNER = b"UEFI Interactive Shell"
# The shell stops a script at an error and waits at its prompt: nothing more comes.
SCRIPT_ERROR = re.compile(rb"Script Error Status: [^\r\n]*")
# Where U-Boot cannot power the machine off (x86), the shell says it resets.
SHELL_RESET = re.compile(rb"Reset with [^\r\n]*\(\d+ bytes\)")

# --- EDK II's boot manager ------------------------------------------------------
EDK2_ALIVE = b"BdsDxe: "  # the firmware got through its start
STARTING = re.compile(rb'BdsDxe: starting (Boot[0-9A-F]{4}) "([^"]*)" from ([^\r\n]*)\r\n')
BDS_FAILED = re.compile(rb'BdsDxe: failed to (load|start) (Boot[0-9A-F]{4}) "[^"]*" from [^\r\n]*: ([^\r\n]+)\r\n')
BDS_START_FAILED = rb"BdsDxe: failed to start [^\r\n]*\r\n"
# How it words the statuses seen here (EFI_UNSUPPORTED, EFI_ACCESS_DENIED).
BDS_UNSUPPORTED, BDS_ACCESS_DENIED = b"Unsupported", b"Access Denied"
# EDK II 2026 adds " -- rejected probably by Secure Boot".
BDS_LOAD_DENIED = rb"BdsDxe: failed to load [^\r\n]*: " + BDS_ACCESS_DENIED + rb"[^\r\n]*\r\n"
# EDK II with nothing left to boot: since 2025.05 it no longer starts the
# UEFI Shell it carries by itself on every platform.
BDS_NOTHING_TO_BOOT = rb"BdsDxe: No bootable option or device was found\."
# How a device path to a file in a firmware volume starts (the shell built in).
FV_FILE = b"FvFile("
# Its next word after its verdict on an option: the next option's, or that
# none is left. Before that, with no word of its own, its platform recovery
# starts each disk's removable-media file once more where no option was
# left to try (a build without a shell of its own).
BDS_NEXT = re.escape(EDK2_ALIVE)

# --- U-Boot ---------------------------------------------------------------------
UBOOT_ALIVE = b"Hit any key to stop autoboot"
UBOOT_PROMPT = b"=> "
UBOOT_APP_FAILED = re.compile(rb"## Application failed, r = (\d+)")
# What it prints just before an image runs (x86 builds put the function's
# name in front): an image file's path, or the label of a boot option of
# its EFI boot manager. Both generations here word it so.
UBOOT_START = re.compile(rb"Booting(?: (/[^\r\n]{1,200})|: ([^\r\n]{1,200}))\r?\n")
# Who started an image file, by the last of these lines before: (pattern,
# who). 2023.01 (Debian 12): its distro boot finds the removable-media file.
# 2025.01 (Debian 13): bootflow boots it through the efi bootmeth, and its
# EFI boot manager (the efi_mgr bootmeth) the boot option it made for the
# disk. A boot option's label is its EFI boot manager's start, whoever ran
# that (riscv64's 2025.01 runs it from distro boot, with no line of bootflow's).
UBOOT_BOOTMGR = "its EFI boot manager"
UBOOT_STARTERS = (
    (re.compile(rb"Found EFI removable media binary [^\r\n]*\r?\n"), "distro boot"),
    (re.compile(rb"\*\* Booting bootflow '[^'\r\n]*' with efi\r?\n"), "bootflow"),
    (re.compile(rb"\*\* Booting bootflow '[^'\r\n]*' with efi_mgr\r?\n"), UBOOT_BOOTMGR),
)
# Its boot command is over, every boot method tried: the prompt is back
# after the dialog's boot (its echo ends CR LF).
UBOOT_BOOT_OVER = growing.InOrder(re.escape(UBOOT_PROMPT + b"boot\r\n"), rb"\r\n" + re.escape(UBOOT_PROMPT))

# --- What names the firmware and the shell -------------------------------------
# U-Boot's banner: its version and build (its SPL's says "U-Boot SPL").
UBOOT_BANNER = re.compile(rb"^U-Boot (\d{4}\.\d{2}[^\r\n]{0,200})", re.M)
# The UEFI Shell's ver (its banner too): the shell, who made it, then the
# firmware as its system table names it (UEFI revision, FirmwareVendor,
# FirmwareRevision), each on a line of its own.
SHELL_VER = re.compile(rb"\s*(UEFI [^\r\n]{0,80}Shell[^\r\n]{0,80})\r*\n([^\r\n]{1,200})\r*\n"
                       rb"(UEFI v[0-9.]{1,20} \([^\r\n]{1,200}\))")
VER = "ver"  # the command

# --- The checker ----------------------------------------------------------------
CHECKER = b"kavu-check: "  # what each of its lines starts with
# A verdict may follow Kavu's "\n\r" directly, so a line can start with CR.
VERDICT = re.compile(rb"^\r?" + re.escape(CHECKER) + rb"(\w+): (ok|FAIL)(.*?)\r?\r$", re.M)
SUMMARY = re.compile(rb"^\r?" + re.escape(CHECKER) + rb"summary: (\d+) ok, (\d+) failed\r?\r$", re.M)
SUMMARY_SEEN = re.compile(re.escape(CHECKER) + rb"summary: \d+ ok, \d+ failed\r+\n")  # what ends a boot

# --- The console suite ----------------------------------------------------------
CONSOLE = b"kavu-console: "  # what each of its verdicts starts with
# Not anchored at a line's start: the text a case left on its row leads the
# verdict printed there.
CONSOLE_VERDICT = re.compile(re.escape(CONSOLE) + rb"(\w+): (ok|FAIL)(.*?)\r?\r$", re.M)
CONSOLE_SUMMARY = re.compile(re.escape(CONSOLE) + rb"summary: (\d+) ok, (\d+) failed\r?\r$", re.M)


def plain(log):
    """The log without escape sequences."""
    return ESCAPE.sub(b"", log)


def paused_after(mark):
    """Pause's prompt on a line after the line mark (a growing.InOrder)."""
    return growing.InOrder(re.escape(mark) + rb"\r*\n", re.escape(PAUSE))


# More digits than any count or status printed here: such a number is
# not read (int() refuses some thousands of them).
MAX_DIGITS = 20


def number(digits):
    """The decimal number the firmware printed as digits (bytes), or None
    where it has more than MAX_DIGITS digits after its leading zeros."""
    digits = bytes(digits).lstrip(b"0") or b"0"
    return int(digits) if len(digits) <= MAX_DIGITS else None


class UbootStart(NamedTuple):
    """U-Boot starting an image: who started it, what it named (a path or a
    boot option's label), and where its words are in the text."""
    by: str
    named: str
    start: int
    end: int


def uboot_starts(text):
    """U-Boot's starts of an image in text, in order."""
    starters = sorted((m.start(), who) for pattern, who in UBOOT_STARTERS for m in pattern.finditer(text))
    at = [s for s, _ in starters]
    found = []
    for m in UBOOT_START.finditer(text):
        before = bisect.bisect_left(at, m.start())
        by = UBOOT_BOOTMGR if m.group(2) else starters[before - 1][1] if before else "U-Boot"
        found.append(UbootStart(by, (m.group(1) or m.group(2)).decode(errors="replace"), m.start(), m.end()))
    return found


def verdict_line(name, said="ok"):
    """The checker's line for a verdict (said: "ok", or "FAIL" and what it saw)."""
    return CHECKER + f"{name}: {said}".encode()


def summary_line(ok, failed):
    """The checker's last line: how many verdicts were ok, how many failed."""
    return CHECKER + f"summary: {ok} ok, {failed} failed".encode()


class Command(NamedTuple):
    """A command a shell script ran: its line, and what it wrote."""
    line: str
    output: bytes


def commands(log):
    """The shell script's commands in the log, in order."""
    found = []
    for chunk in SCRIPT_PROMPT.split(log)[1:]:
        line, _, output = chunk.partition(b"\r\n")
        found.append(Command(line.decode("utf-8", "replace"), output))
    return found


class Verdict(NamedTuple):
    """One of the checker's verdicts: its name, "ok" or "FAIL", and what it
    said after that (what it saw)."""
    name: str
    result: str
    said: str


def verdicts(log, pattern=VERDICT):
    """The checker's verdicts in the log, in order (the console suite's with
    CONSOLE_VERDICT)."""
    return [Verdict(m.group(1).decode(), m.group(2).decode(), m.group(3).decode(errors="replace").strip())
            for m in pattern.finditer(log)]
