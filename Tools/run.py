#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make run: boots a firmware under QEMU with a disk holding Kavu.efi and a
startup.nsh that runs it, prints the QEMU command line, and shows the
console.

  run.py --arch A --image Kavu.efi [--shell Shell.efi] [--checker KavuCheck.efi] [--out DIR]

From the environment: ARGS, Kavu's command line as typed (make never expands
it); FIRMWARE=u-boot, U-Boot's UEFI instead of Debian's EDK II firmware;
FIRMWARE and VARS, a pflash code and variables pair of the user's (VARS
from QEMU's descriptor of it where one is), FIRMWARE=u-boot.bin a U-Boot of
the user's; RELEASE (RELEASE_ROOT) Debian's firmware of another release. A
firmware without a UEFI Shell of its own boots the shell from the disk as
its removable-media boot file; --shell-from disk (SHELL=disk) does so too
where it has one.

There is no UEFI Shell for a target without EDK II firmware in Debian
(riscv64): there U-Boot's boot manager starts the checker as the disk's
boot file, and the checker runs Kavu.efi beside it and prints its verdicts.
"""
import argparse
import os
import re

from kavu import cli
from kavu.boot import disk, qemu, run_disk
from kavu.model import firmwares

RUN_SECONDS = 300  # the bound of a make run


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
    parser.add_argument("--shell-from", default="", help="the UEFI Shell to run: firmware or disk")
    parser.add_argument("--out")
    opts = parser.parse_args(argv)
    out = opts.out or os.path.join(os.path.dirname(opts.image) or ".", "run")
    try:
        firmware = firmwares.by_name(opts.arch, os.environ.get("FIRMWARE", ""), os.environ.get("VARS", ""),
                                     shell=True, release=os.environ.get("RELEASE", ""),
                                     root=os.environ.get("RELEASE_ROOT") or None, shell_from=opts.shell_from)
    except firmwares.FirmwareInputError as e:  # FIRMWARE= or VARS=, as make check says it
        raise cli.UsageError(str(e)) from None
    args = os.environ.get("ARGS", "")
    files, stop_at = run_disk.files(firmware, opts.image, opts.shell, opts.checker, args)
    again = None if stop_at else run_disk.nothing_to_boot(firmware)
    with cli.exclusive(out, "make run"):
        image = os.path.join(out, "disk.img")
        disk.make(image, files)
        print(f"run: the boot ends when the firmware powers off, or after {RUN_SECONDS} s", flush=True)
        log = qemu.boot(firmware, [image], out, echo=True, timeout=RUN_SECONDS, stop_at=stop_at or again, show=show)
        if again and re.search(again, log):
            print("\nrun: the firmware did not start its own UEFI Shell (nothing to boot); booting once more with "
                  "it as the disk's boot file", flush=True)
            shell, firmware = run_disk.own_shell(firmware, out)
            disk.make(image, run_disk.files(firmware, opts.image, shell, opts.checker, args)[0])
            qemu.boot(firmware, [image], out, echo=True, timeout=RUN_SECONDS, show=show)
    print(f"\n[serial log kept in {out}/serial.log]")
    return 0


if __name__ == "__main__":
    cli.main("run", main)
