#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""pe_machine.py IMAGE FROM TO: rewrites the PE Machine field of IMAGE from
FROM to TO, and refuses any image whose Machine is not FROM. Build glue:
uefi_image() runs it on each image lld-link writes.

lld-link writes 32-bit ARM images as ARMNT (0x1c4); UEFI requires
ARMTHUMB_MIXED (0x1c2) and the firmware refuses the other (UEFI 2.10,
section 2.1.1). The code is the same Thumb-2 either way. EFI images carry
no PE checksum, so nothing else changes. Bad input gets one line and exit
status 1 (2 for a wrong command line).
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "Tools"))
from kavu import cli  # noqa: E402
from kavu.formats import pe  # noqa: E402

USAGE = "usage: pe_machine.py IMAGE FROM TO (machines as numbers, e.g. 0x1c4 0x1c2)"


class MachineError(cli.Failure):
    pass


def machine(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise MachineError(f"machine {text!r} is not a number") from None
    if not 0 <= value <= 0xFFFF:
        raise MachineError(f"machine {text} does not fit the 16-bit Machine field")
    return value


def patch(path, old, new):
    with open(path, "r+b") as f:
        data = f.read()
        try:
            at = pe.signature_at(data) + len(pe.SIGNATURE)  # the COFF file header
            found = pe.FILE_HEADER.read(data, at).Machine
        except pe.ImageError as e:
            raise MachineError(str(e)) from None
        if found == new:
            return
        if found != old:
            raise MachineError(f"Machine {found:#x}, expected {old:#x}")
        machine = pe.FILE_HEADER.field("Machine")
        f.seek(at + machine.offset)
        f.write(struct.pack(machine.format, new))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 3:
        raise cli.UsageError(USAGE)
    path = argv[0]
    try:
        old, new = machine(argv[1]), machine(argv[2])
    except MachineError as e:
        raise cli.UsageError(f"{e} ({USAGE})") from None
    try:
        patch(path, old, new)
    except OSError as e:
        raise MachineError(f"{path}: {e.strerror}") from None
    except MachineError as e:
        raise MachineError(f"{path}: {e}") from None
    return 0


if __name__ == "__main__":
    cli.main("pe_machine", main)
