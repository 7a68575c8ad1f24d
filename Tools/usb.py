#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make usb: a disk image to write to a USB stick, 8 MiB. An MBR with one EFI
System Partition (FAT16) holding the UEFI Shell as the removable-media boot file, Kavu.efi,
KavuCheck.efi, KavuConsole.efi, the stick's mark, and a startup.nsh that
finds the stick by its mark, runs Kavu, its status and the checker into
\\kavu-result.txt on the stick, then once more on the screen, then the
console suite with its screen rows, ending with its summary.

For Secure Boot (--secure): the signed checker is the boot file, and the
boot manager starts it; it runs the signed Kavu.efi beside it and shows its
verdicts. With --shell as well, that shell is the boot file instead, with
the same script as the plain stick.

  usb.py --arch A --image Kavu.efi --checker KavuCheck.efi --console KavuConsole.efi --shell Shell.efi --out IMG
  usb.py --arch A --secure --image Kavu.signed.efi --checker KavuCheck.signed.efi [--shell S] --out IMG
"""
import argparse

from kavu import cli
from kavu.boot import disk
from kavu.model import firmwares
from kavu.boot import stick
from kavu.formats import pe
from kavu.model import targets


def image_for(arch, path, what):
    """The bytes of a UEFI image for arch at path, refused in one line if it is none."""
    data = cli.read_file(path)
    machine = pe.machine(data)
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
    parser.add_argument("--console", help="the console suite, KavuConsole.efi (the plain stick runs it)")
    parser.add_argument("--shell")
    parser.add_argument("--secure", action="store_true", help="the Secure Boot stick: the checker as boot file")
    parser.add_argument("--out", required=True)
    opts = parser.parse_args(argv)
    if not opts.secure and not opts.shell:
        raise cli.UsageError("--shell SHELL.efi is needed (only a --secure stick boots without a shell)")
    if not opts.secure and not opts.console:
        raise cli.UsageError("--console KavuConsole.efi is needed (the stick runs the console suite)")
    kavu, checker = image_for(opts.arch, opts.image, "Kavu.efi"), image_for(opts.arch, opts.checker, "KavuCheck.efi")
    shell = image_for(opts.arch, opts.shell, "UEFI Shell for the stick's boot file") if opts.shell else None
    console = image_for(opts.arch, opts.console, "KavuConsole.efi") if not opts.secure else None
    disk.writable(opts.out)  # before anything is built
    if opts.secure:
        stick.make_secure(opts.arch, kavu, checker, opts.out, shell)
    else:
        stick.make(opts.arch, kavu, checker, console, shell, opts.out)
    print(f"usb: {opts.out}")
    return 0


if __name__ == "__main__":
    cli.main("usb", main)
