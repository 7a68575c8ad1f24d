#!/usr/bin/env python3
"""make run: boots a firmware under QEMU with a disk holding Kavu.efi and a
startup.nsh that runs it, and shows the console.

  run.py --arch A --image Kavu.efi [--shell Shell.efi] [--out DIR]

From the environment: ARGS, Kavu's command line; FIRMWARE=u-boot, U-Boot's
UEFI instead of Debian's EDK II firmware; FIRMWARE and VARS, a pflash code
and variables pair of the user's. With either the disk carries the shell
as its boot file, so a firmware without a shell of its own works too.

There is no UEFI Shell for a target without EDK II firmware in Debian
(riscv64): there U-Boot's boot manager starts the probe as the disk's boot
file, and the probe runs Kavu.efi beside it under its recording console.
"""
import argparse
import os
import re
import sys

import disk
import firmwares
import qemu
import stick


PROBE_DONE = re.compile(rb"probe: summary: [^\r\n]*")


def script(args):
    return stick.FIND_KAVU + [f"Kavu.efi {args}".rstrip(), "echo Kavu returned %lasterror%", "reset -s"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def boot_of(opts, code, vars_file, out):
    """(firmware, files on the disk, what ends the boot) for make run."""
    uboot = (code, vars_file) == ("u-boot", "")
    kavu = read(opts.image)
    if opts.arch not in firmwares.ARCHES:
        if not uboot and (code or vars_file):
            raise firmwares.FirmwareInputError(f"{opts.arch} boots only U-Boot's UEFI (FIRMWARE=u-boot)")
        files = {"EFI/BOOT/" + firmwares.REMOVABLE[opts.arch]: read(opts.probe), "Kavu.efi": kavu}
        return firmwares.uboot(opts.arch), files, PROBE_DONE
    if not code and not vars_file:
        spec, shell = firmwares.debian(opts.arch), None
    else:
        spec = firmwares.uboot(opts.arch) if uboot else firmwares.own(opts.arch, code, vars_file, out)
        shell = read(opts.shell)
    return spec, stick.files(opts.arch, kavu, script(os.environ.get("ARGS", "")), shell), None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", default="ia32", choices=sorted(firmwares.REMOVABLE))
    parser.add_argument("--image", required=True)
    parser.add_argument("--shell", help="the shell to boot from the disk with FIRMWARE=")
    parser.add_argument("--probe", help="the probe to boot where there is no shell")
    parser.add_argument("--out")
    opts = parser.parse_args()
    out = opts.out or os.path.join(os.path.dirname(opts.image), "run")
    os.makedirs(out, exist_ok=True)
    code, vars_file = os.environ.get("FIRMWARE", ""), os.environ.get("VARS", "")
    try:
        spec, files, stop_at = boot_of(opts, code, vars_file, out)
        image = os.path.join(out, "disk.img")
        disk.make(image, files)
        qemu.boot(spec, [image], out, echo=True, timeout=300, stop_at=stop_at)
    except (firmwares.FirmwareInputError, disk.DiskError, qemu.BootError, ValueError) as e:
        print(f"run: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"run: {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"\n[serial log kept in {out}/serial.log]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
