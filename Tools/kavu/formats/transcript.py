# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The serial transcript of a boot, as the firmwares here write it: their
escape sequences, the prompts, the UEFI Shell's countdown and messages, the
boot managers' messages and the checker's lines. The one table of these:
the runner, the checks, make debug and the LAVA job all read them here.

Patterns are bytes, as the serial line brings them; text() gives one as a
str pattern for a reader of text (LAVA's)."""
import re

# EDK II's and U-Boot's escape sequences: CSI (cursor moves, attributes,
# clears) and, U-Boot's, saving and restoring the cursor with ESC 7 and ESC 8.
ESCAPE = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[78]")
CLEAR = b"\x1b[2J"
CURSOR_TO = re.compile(rb"\x1b\[(\d*);(\d*)H")

# --- The UEFI Shell -------------------------------------------------------------
# The prompt of a script's command: the current file system, then the command.
SCRIPT_PROMPT = re.compile(rb"FS[0-9]+:\\> ")
# Any shell prompt: before a script's first command, or with `@echo -off`
# at its end; with no file system mapped, "Shell> ".
PROMPT = re.compile(rb"(Shell|FS[0-9]+:[^>\r\n]*)> ")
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
BDS_LOAD_DENIED = rb"BdsDxe: failed to load [^\r\n]*: Access Denied\r\n"

# --- U-Boot ---------------------------------------------------------------------
UBOOT_ALIVE = b"Hit any key to stop autoboot"
UBOOT_PROMPT = b"=> "
UBOOT_FOUND = b"Found EFI removable media binary"  # its distro boot
UBOOT_APP_FAILED = re.compile(rb"## Application failed, r = (\d+)")

# --- The checker ----------------------------------------------------------------
# A verdict may follow Kavu's "\n\r" directly, so a line can start with CR.
VERDICT = re.compile(rb"^\r?kavu-check: (\w+): (ok|FAIL)(.*?)\r?\r$", re.M)
SUMMARY = re.compile(rb"^\r?kavu-check: summary: (\d+) ok, (\d+) failed\r?\r$", re.M)
SUMMARY_SEEN = re.compile(rb"kavu-check: summary: \d+ ok, \d+ failed\r+\n")  # what ends a boot


def plain(log):
    """The log without escape sequences."""
    return ESCAPE.sub(b"", log)


def text(pattern):
    """A bytes pattern (or literal) of this module as a str pattern."""
    raw = pattern.pattern if isinstance(pattern, re.Pattern) else re.escape(pattern)
    return raw.decode("latin-1")
