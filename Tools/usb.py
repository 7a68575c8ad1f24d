#!/usr/bin/env python3
"""make usb: a disk image to write to a USB stick. A GPT with one EFI System
Partition holding the UEFI Shell as the removable-media boot file, Kavu.efi,
and a startup.nsh that runs Kavu, runs it again into \\kavu-result.txt on the
stick, and leaves the shell's prompt on the screen.

  usb.py --arch A --image Kavu.efi --shell Shell.efi --out Kavu-usb.img
"""
import argparse
import sys

import disk
import firmwares
import stick

RESULT = "kavu-result.txt"
DONE = f"Kavu is done; its lines and status are also in \\{RESULT} on this disk."

# The second run goes to the file in ASCII (>a), so any computer can read it.
SCRIPT = stick.FIND_KAVU + [
    "Kavu.efi",
    "echo Kavu returned %lasterror%",
    f"Kavu.efi >a \\{RESULT}",
    f"echo Kavu returned %lasterror% >>a \\{RESULT}",
    f'echo "{DONE}"',
]


def make(arch, kavu, shell, path):
    disk.make(path, stick.files(arch, kavu, SCRIPT, shell))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", default="ia32", choices=sorted(firmwares.ARCHES))
    parser.add_argument("--image", required=True)
    parser.add_argument("--shell", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    try:
        with open(opts.image, "rb") as f:
            kavu = f.read()
        with open(opts.shell, "rb") as f:
            shell = f.read()
        make(opts.arch, kavu, shell, opts.out)
    except OSError as e:
        print(f"usb: {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    except disk.DiskError as e:
        print(f"usb: {e}", file=sys.stderr)
        return 1
    print(f"usb: {opts.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
