#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make shell: the UEFI Shell taken out of a firmware file, written to OUT.efi
(kept as it is when it already holds the same shell).

  shell.py FIRMWARE.fd OUT.efi
"""
import sys

from kavu import cli
from kavu.formats import volumes


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        raise cli.UsageError("usage: shell.py FIRMWARE.fd OUT.efi")
    source, target = argv
    try:
        with open(source, "rb") as f:
            shell = volumes.extract(f.read())
    except OSError as e:
        raise volumes.FirmwareError(f"{source}: {e.strerror}") from None
    except volumes.FirmwareError as e:
        raise volumes.FirmwareError(f"{source}: {e}") from None
    try:
        with open(target, "rb") as f:
            if f.read() == shell:
                return 0  # the same shell: keep its time, so that what was booted with it stays fresh
    except OSError:
        pass
    cli.write_file(target, shell)
    return 0


if __name__ == "__main__":
    cli.main("shell", main)
