#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make run: boots a firmware under QEMU with a disk holding Kavu.efi and a
startup.nsh that runs it, prints the QEMU command line, and shows the
console.

  run.py --arch A --image Kavu.efi [--shell Shell.efi] [--checker KavuCheck.efi] [--out DIR]

From the environment: ARGS, Kavu's command line as typed (make never expands
it); FIRMWARE=u-boot, U-Boot's UEFI instead of Debian's EDK II firmware;
FIRMWARE and VARS, a pflash code and variables pair of the user's. With
either the disk carries the shell as its boot file, so a firmware without a
shell of its own works too.

There is no UEFI Shell for a target without EDK II firmware in Debian
(riscv64): there U-Boot's boot manager starts the checker as the disk's
boot file, and the checker runs Kavu.efi beside it and prints its verdicts.
"""
import argparse
import os

from kavu import cli
from kavu.boot import disk
from kavu.model import firmwares
from kavu.boot import qemu
from kavu.formats import transcript
from kavu.boot import stick

RUN_SECONDS = 300  # the bound of a make run


def body(args):
    return [f"Kavu.efi {args}".rstrip(), "echo Kavu returned %lasterror%"]


AFTER = ["reset -s"]  # also where no disk holds the mark


def read(path, what):
    if not path:
        raise cli.Failure(f"no {what} given")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise cli.Failure(f"{what} {path}: {e.strerror}") from None


def boot_of(opts, code, vars_file, args):
    """(firmware, files on the disk, what ends the boot) for make run."""
    if code in ("u-boot", "edk2", "secure-boot") and vars_file:
        raise firmwares.FirmwareInputError(f"VARS={vars_file}: FIRMWARE={code} takes no VARS (VARS= goes with "
                                           "FIRMWARE=CODE.fd, a pflash firmware of your own)")
    if code == "secure-boot":
        raise firmwares.FirmwareInputError("FIRMWARE=secure-boot: make run boots no Secure Boot firmware (it refuses "
                                           "the unsigned shell); make check FIRMWARE=secure-boot boots it")
    code = "" if code == "edk2" else code
    uboot = code == "u-boot"
    kavu = read(opts.image, "Kavu image")
    if opts.arch not in firmwares.ARCHES:
        if not uboot and (code or vars_file):
            raise firmwares.FirmwareInputError(f"{opts.arch} boots only U-Boot's UEFI (FIRMWARE=u-boot)")
        # No shell: the boot manager starts the checker, which runs \Kavu.efi.
        checker = read(opts.checker, f"checker (KavuCheck.efi, where {opts.arch} has no shell)")
        files = {"EFI/BOOT/" + firmwares.REMOVABLE[opts.arch]: checker, "Kavu.efi": kavu}
        return firmwares.uboot(opts.arch), files, transcript.SUMMARY_SEEN
    if not code and not vars_file:
        spec, shell = firmwares.debian(opts.arch), None
    else:
        spec = firmwares.uboot(opts.arch) if uboot else firmwares.own(opts.arch, code, vars_file)
        shell = read(opts.shell, "shell (the boot file with FIRMWARE=)")
    try:
        files = stick.own_files(opts.arch, {"Kavu.efi": kavu}, body(args), shell, AFTER)
    except ValueError as e:
        raise cli.UsageError(f"ARGS={args!r}: {e}") from None
    return spec, files, None


def show(lines):
    print("run: QEMU, to run by hand:", flush=True)
    for line in lines:
        print(f"  {line}", flush=True)


def main(argv=None):
    parser = cli.Parser(prog="run", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", default="ia32", choices=sorted(firmwares.REMOVABLE))
    parser.add_argument("--image", required=True)
    parser.add_argument("--shell", help="the shell to boot from the disk with FIRMWARE=")
    parser.add_argument("--checker", help="the checker to boot where there is no shell")
    parser.add_argument("--out")
    opts = parser.parse_args(argv)
    out = opts.out or os.path.join(os.path.dirname(opts.image) or ".", "run")
    code, vars_file = os.environ.get("FIRMWARE", ""), os.environ.get("VARS", "")
    args = os.environ.get("ARGS", "")
    try:
        spec, files, stop_at = boot_of(opts, code, vars_file, args)
    except firmwares.FirmwareInputError as e:  # FIRMWARE= or VARS=, as make check says it
        raise cli.UsageError(str(e)) from None
    with cli.exclusive(out, "make run"):
        image = os.path.join(out, "disk.img")
        disk.make(image, files)
        print(f"run: the boot ends when the firmware powers off, or after {RUN_SECONDS} s", flush=True)
        qemu.boot(spec, [image], out, echo=True, timeout=RUN_SECONDS, stop_at=stop_at, show=show)
    print(f"\n[serial log kept in {out}/serial.log]")
    return 0


if __name__ == "__main__":
    cli.main("run", main)
