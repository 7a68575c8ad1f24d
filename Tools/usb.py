#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make usb: a disk image to write to a USB stick, 8 MiB. An MBR with one EFI
System Partition (FAT16) holding the UEFI Shell as the removable-media boot file, Kavu.efi,
KavuCheck.efi, the stick's mark, and a startup.nsh that finds the stick by
its mark, runs Kavu, its status and the checker into \\kavu-result.txt on
the stick, then once more on the screen, ending with the checker's summary.

For Secure Boot (--secure): the signed checker is the boot file, and the
boot manager starts it; it runs the signed Kavu.efi beside it and shows its
verdicts. With --shell as well, that shell is the boot file instead, with
the same script as the plain stick.

  usb.py --arch A --image Kavu.efi --checker KavuCheck.efi --shell Shell.efi --out Kavu-usb.img
  usb.py --arch A --secure --image Kavu.signed.efi --checker KavuCheck.signed.efi [--shell S] --out IMG
"""
import argparse
import re

import checks
import cli
import disk
import firmwares
import qemu
import stick
import targets

RESULT = "kavu-result.txt"
# Shown once the result file is written, before the runs on the screen.
DONE = f"Kavu's lines, its status and the checker's verdicts are in \\{RESULT} on this stick; once more here:"
# The end of a boot of the stick: the DONE line, the checker's summary,
# the shell's prompt (the stick stays there).
END = re.compile(re.escape(DONE.encode()) + rb"\r+\n.*" + checks.SUMMARY_SEEN.pattern + rb".*" + qemu.PROMPT.pattern,
                 re.S)

# The runs into the file are ASCII (>a), so any computer can read it; the
# screen's runs come last, so the screen ends with the summary.
BODY = [
    f"Kavu.efi >a \\{RESULT}",
    f"echo Kavu returned %lasterror% >>a \\{RESULT}",
    f"KavuCheck.efi Kavu.efi >>a \\{RESULT}",
    f'echo "{DONE}"',
    "Kavu.efi",
    "echo Kavu returned %lasterror%",
    "KavuCheck.efi Kavu.efi",
]


def layout(arch, kavu, checker, shell):
    """{path on the stick: bytes}."""
    return stick.own_files(arch, {"Kavu.efi": kavu, "KavuCheck.efi": checker}, BODY, shell)


def secure_layout(arch, kavu_signed, checker_signed, shell=None):
    """The Secure Boot stick: the signed checker as boot file (Debian's
    shell refuses to run under Secure Boot), or a shell of the user's own."""
    if shell is not None:
        return layout(arch, kavu_signed, checker_signed, shell)
    return {"EFI/BOOT/" + firmwares.REMOVABLE[arch]: checker_signed, "Kavu.efi": kavu_signed,
            "KavuCheck.efi": checker_signed}


def make(arch, kavu, checker, shell, path):
    disk.make(path, layout(arch, kavu, checker, shell), size=disk.STICK_SIZE, removable=True)


def make_secure(arch, kavu_signed, checker_signed, path, shell=None):
    disk.make(path, secure_layout(arch, kavu_signed, checker_signed, shell), size=disk.STICK_SIZE, removable=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def image_for(arch, path, what):
    """The bytes of a UEFI image for arch at path, refused in one line if it is none."""
    data = read(path)
    machine = firmwares.pe_machine(data)
    if machine is None:
        raise cli.Failure(f"{path}: not a UEFI image (no PE header), so no {what}")
    want = targets.TARGETS[arch]["pe_machine"]
    if machine != want:
        raise cli.Failure(f"{path}: a UEFI image for {firmwares.PE_MACHINES.get(machine, 'another target')} "
                          f"(Machine {machine:#x}), not for {arch}, so no {what}")
    return data


def main(argv=None):
    parser = cli.Parser(prog="usb", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", default="ia32", choices=sorted(firmwares.REMOVABLE))
    parser.add_argument("--image", required=True)
    parser.add_argument("--checker", required=True)
    parser.add_argument("--shell")
    parser.add_argument("--secure", action="store_true", help="the Secure Boot stick: the checker as boot file")
    parser.add_argument("--out", required=True)
    opts = parser.parse_args(argv)
    if not opts.secure and not opts.shell:
        raise cli.UsageError("--shell SHELL.efi is needed (only a --secure stick boots without a shell)")
    kavu, checker = image_for(opts.arch, opts.image, "Kavu.efi"), image_for(opts.arch, opts.checker, "KavuCheck.efi")
    shell = image_for(opts.arch, opts.shell, "UEFI Shell for the stick's boot file") if opts.shell else None
    disk.writable(opts.out)  # before anything is built
    if opts.secure:
        make_secure(opts.arch, kavu, checker, opts.out, shell)
    else:
        make(opts.arch, kavu, checker, shell, opts.out)
    print(f"usb: {opts.out}")
    return 0


if __name__ == "__main__":
    cli.main("usb", main)
