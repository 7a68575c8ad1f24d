#!/usr/bin/env python3
"""make run: boots a firmware under QEMU with a disk holding Kavu.efi and a
startup.nsh that runs it, and shows the console.

  run.py --arch A --image Kavu.efi [--shell Shell.efi] [--out DIR]

From the environment: ARGS, Kavu's command line; FIRMWARE=u-boot, U-Boot's
UEFI instead of Debian's EDK II firmware; FIRMWARE and VARS, a pflash code
and variables pair of the user's. With either the disk carries the shell
as its boot file, so a firmware without a shell of its own works too.
"""
import argparse
import os
import sys

import disk
import firmwares
import qemu
import stick


def script(args):
    return stick.FIND_KAVU + [f"Kavu.efi {args}".rstrip(), "echo Kavu returned %lasterror%", "reset -s"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", default="ia32", choices=sorted(firmwares.ARCHES))
    parser.add_argument("--image", required=True)
    parser.add_argument("--shell", help="the shell to boot from the disk with FIRMWARE=")
    parser.add_argument("--out")
    opts = parser.parse_args()
    out = opts.out or os.path.join(os.path.dirname(opts.image), "run")
    os.makedirs(out, exist_ok=True)
    code, vars_file = os.environ.get("FIRMWARE", ""), os.environ.get("VARS", "")
    try:
        if not code and not vars_file:
            spec, shell = firmwares.debian(opts.arch), None
        else:
            uboot = (code, vars_file) == ("u-boot", "")
            spec = firmwares.uboot(opts.arch) if uboot else firmwares.own(opts.arch, code, vars_file, out)
            with open(opts.shell, "rb") as f:
                shell = f.read()
        with open(opts.image, "rb") as f:
            kavu = f.read()
        image = os.path.join(out, "disk.img")
        disk.make(image, stick.files(opts.arch, kavu, script(os.environ.get("ARGS", "")), shell))
        qemu.boot(spec, [image], out, echo=True, timeout=300)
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
