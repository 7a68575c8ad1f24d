# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What goes on a disk that runs Kavu: Kavu.efi at the top, a startup.nsh,
and, where the firmware is to start a shell from the disk, that shell as the
removable-media boot file with the script beside it, where the shell looks
first (a shell started from the firmware finds the script at the top).

A machine may have other disks holding some other Kavu.efi. So a disk made
by own_files carries a mark, a file whose name holds a hash of the disk's
other files, and its script makes the first file system holding that mark
the current one, or says that it found none and runs nothing."""
import hashlib
import re

from kavu.boot import disk, nsh
from kavu.formats import growing, transcript
from kavu.model import firmwares

MARK_PREFIX = "kavu-"
MARK_SUFFIX = ".mark"
# The shell names its file systems FS0:, FS1:, ...: the search looks at this many.
MAX_FILE_SYSTEMS = 256
# The script's labels.
FOUND_LABEL = "kavu_found"
END_LABEL = "kavu_end"


def mark(layout):
    """The mark's file name for a disk holding layout ({path: bytes}): a
    hash of every path and its bytes."""
    digest = hashlib.sha256()
    for name in sorted(layout):
        data = layout[name]
        digest.update(f"{name}\0{len(data)}\0".encode())
        digest.update(data)
    return MARK_PREFIX + digest.hexdigest()[:16] + MARK_SUFFIX


def not_found_line(mark_name):
    return f"Kavu: no file system holds \\{mark_name}, this disk's mark; nothing was run."


def find_own(mark_name):
    """Script lines that make the first file system holding \\mark_name the
    current one; with none, they say so and jump to END_LABEL."""
    return ["@echo -off",
            f"for %i run (0 {MAX_FILE_SYSTEMS - 1})",
            f"  if exist fs%i:\\{mark_name} then",
            "    fs%i:",
            f"    goto {FOUND_LABEL}",
            "  endif",
            "endfor",
            f'echo "{not_found_line(mark_name)}"',
            f"goto {END_LABEL}",
            f":{FOUND_LABEL}",
            "@echo -on"]


def script_lines(mark_name, body, after=()):
    """The whole script: find the disk by its mark, then body there; after
    runs in either case (say, reset -s)."""
    return find_own(mark_name) + list(body) + [f":{END_LABEL}"] + list(after)


def own_files(arch, payload, body, shell=None, after=()):
    """{path on the disk: bytes}: payload ({path: bytes}, Kavu.efi among
    them), the shell as boot file if given, the mark, and a script running
    body on the file system that holds the mark, then after."""
    layout = dict(payload)
    if shell is not None:
        layout["EFI/BOOT/" + firmwares.REMOVABLE[arch]] = shell
    name = mark(layout)
    layout[name] = (f"This file marks this disk: its startup.nsh runs only the programs beside {name}.\r\n").encode()
    script = nsh.script(script_lines(name, body, after))
    layout["EFI/BOOT/startup.nsh" if shell is not None else "startup.nsh"] = script
    return layout


def mark_of(layout):
    """The mark's file name among a disk's files (None without one)."""
    found = [n for n in layout if "/" not in n and n.startswith(MARK_PREFIX) and n.endswith(MARK_SUFFIX)]
    return found[0] if len(found) == 1 else None


# --- The stick make usb writes -------------------------------------------------

RESULT = "kavu-result.txt"
CONSOLE = "KavuConsole.efi"
# The console suite's run: its cases, then its screen rows (the screen read
# back through the Graphics Output Protocol); the screen rows' names are
# read from their table.
CONSOLE_COMMAND = f"{CONSOLE} -screen"
# Shown once the result file is written, before the runs on the screen.
DONE = f"Kavu's lines, its status and the checker's verdicts are in \\{RESULT} on this stick; once more here:"
# The end of a boot of the stick: the DONE line, the checker's summary,
# the console suite's, the shell's prompt (the stick stays there).
END = growing.InOrder(re.escape(DONE.encode()) + rb"\r+\n", transcript.SUMMARY_SEEN, transcript.CONSOLE_SUMMARY,
                      transcript.PROMPT)

# The runs into the file are ASCII (>a), so any computer can read it; the
# screen's runs come last, the console suite's on the firmware's own console
# only (a file is no console to test), so the screen ends with its summary.
BODY = [
    f"Kavu.efi >a \\{RESULT}",
    f"echo Kavu returned %lasterror% >>a \\{RESULT}",
    f"KavuCheck.efi Kavu.efi >>a \\{RESULT}",
    f'echo "{DONE}"',
    "Kavu.efi",
    "echo Kavu returned %lasterror%",
    "KavuCheck.efi Kavu.efi",
    CONSOLE_COMMAND,
]


def usb_layout(arch, kavu, checker, console, shell):
    """{path on the stick: bytes}."""
    return own_files(arch, {"Kavu.efi": kavu, "KavuCheck.efi": checker, CONSOLE: console}, BODY, shell)


def secure_layout(arch, kavu_signed, checker_signed, shell=None):
    """The Secure Boot stick: the signed checker as boot file (Debian's
    shell refuses to run under Secure Boot), or a shell of the user's own
    with the plain stick's script but for the console suite (not signed)."""
    if shell is not None:
        return own_files(arch, {"Kavu.efi": kavu_signed, "KavuCheck.efi": checker_signed}, BODY[:-1], shell)
    return {"EFI/BOOT/" + firmwares.REMOVABLE[arch]: checker_signed, "Kavu.efi": kavu_signed,
            "KavuCheck.efi": checker_signed}


def make(arch, kavu, checker, console, shell, path):
    disk.make(path, usb_layout(arch, kavu, checker, console, shell), size=disk.STICK_SIZE, removable=True)


def make_secure(arch, kavu_signed, checker_signed, path, shell=None):
    disk.make(path, secure_layout(arch, kavu_signed, checker_signed, shell), size=disk.STICK_SIZE, removable=True)
