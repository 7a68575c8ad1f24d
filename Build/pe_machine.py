#!/usr/bin/env python3
"""pe_machine.py IMAGE FROM TO: rewrites the PE Machine field of IMAGE from
FROM to TO, and refuses any image whose Machine is not FROM.

lld-link writes 32-bit ARM images as ARMNT (0x1c4); UEFI requires
ARMTHUMB_MIXED (0x1c2) and the firmware refuses the other (UEFI 2.10,
section 2.1.1). The code is the same Thumb-2 either way. EFI images carry
no PE checksum, so nothing else changes.
"""
import struct
import sys


def main(path, old, new):
    with open(path, "r+b") as f:
        data = f.read(0x200)
        if data[:2] != b"MZ":
            sys.exit(f"pe_machine: {path}: not a PE image (no MZ header)")
        pe, = struct.unpack_from("<I", data, 0x3C)  # e_lfanew: offset of the PE signature
        if data[pe:pe + 4] != b"PE\0\0":
            sys.exit(f"pe_machine: {path}: no PE signature at {pe:#x}")
        machine, = struct.unpack_from("<H", data, pe + 4)  # IMAGE_FILE_HEADER.Machine
        if machine == new:
            return
        if machine != old:
            sys.exit(f"pe_machine: {path}: Machine {machine:#x}, expected {old:#x}")
        f.seek(pe + 4)
        f.write(struct.pack("<H", new))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0))
