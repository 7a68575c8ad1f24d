# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads a PE/COFF image's headers (PE/COFF specification, section 3):
what the image checks and make bench look at. A field that does not hold
is an ImageError, in one line.

  parse(data), parse_image(path)   {size, entry, machine, magic, subsystem, dirs, sections, ...}
"""
import struct

IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
SUBSYSTEM_EFI_APPLICATION = 10
DIRECTORY_IMPORT, DIRECTORY_BASERELOC = 1, 5

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040


class ImageError(Exception):
    """A check that does not hold, in one line. Raised, never asserted:
    python3 -O would drop an assert, and the check with it."""


def require(holds, what):
    if not holds:
        raise ImageError(what)


def sections_of(data, table, count):
    result = []
    for i in range(count):
        raw = data[table + 40 * i: table + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode("ascii", "replace")
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", raw, 8)
        characteristics = struct.unpack_from("<I", raw, 36)[0]
        result.append({"name": name, "vsize": vsize, "rva": vaddr, "rawsize": rawsize, "rawptr": rawptr,
                       "flags": characteristics})
    return result


def parse_image(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        return parse(data)
    except struct.error:
        raise ImageError(f"{path}: its PE headers are cut off ({len(data)} bytes)") from None


def parse(data):
    require(data[:2] == b"MZ" and len(data) >= 0x40, "no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]  # e_lfanew: offset of the PE signature
    require(data[pe:pe + 4] == b"PE\0\0", "no PE signature")
    machine, nsections = struct.unpack_from("<HH", data, pe + 4)
    characteristics = struct.unpack_from("<H", data, pe + 22)[0]
    optsize = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    # FileAlignment, SizeOfHeaders and Subsystem sit at the same offsets in PE32 and PE32+.
    entry = struct.unpack_from("<I", data, opt + 16)[0]  # AddressOfEntryPoint
    file_alignment = struct.unpack_from("<I", data, opt + 36)[0]
    headers = struct.unpack_from("<I", data, opt + 60)[0]
    subsystem, dll_characteristics = struct.unpack_from("<HH", data, opt + 68)
    # The data directories follow NumberOfRvaAndSizes: at 92 in PE32, 108 in PE32+.
    count_at = opt + (92 if magic == 0x10B else 108)
    ndirs = struct.unpack_from("<I", data, count_at)[0]
    dirs = [struct.unpack_from("<II", data, count_at + 4 + 8 * i) for i in range(ndirs)]
    return {"size": len(data), "entry": entry, "file_alignment": file_alignment, "headers": headers, "machine": machine,
            "characteristics": characteristics,
            "dll_characteristics": dll_characteristics, "magic": magic, "subsystem": subsystem, "dirs": dirs,
            "sections": sections_of(data, opt + optsize, nsections)}


def directory(image, index):
    """(RVA, size) of a data directory; an image may list fewer than all."""
    return image["dirs"][index] if index < len(image["dirs"]) else (0, 0)


def machine(data, at=0):
    """The Machine field of the PE image at data[at:], or None if there is none."""
    if data[at:at + 2] != b"MZ" or at + 0x40 > len(data):
        return None
    pe, = struct.unpack_from("<I", data, at + 0x3C)
    if not 0x40 <= pe < 0x1000 or data[at + pe:at + pe + 4] != b"PE\0\0" or at + pe + 6 > len(data):
        return None
    return struct.unpack_from("<H", data, at + pe + 4)[0]


def machines_in(data, known):
    """The Machine of each PE or TE image a firmware file holds uncompressed
    (SEC and PEI run in place from flash, so every EDK II firmware has some;
    a variable store has none). A TE image counts only with a Machine in
    known: its signature is two letters, which data may hold by chance."""
    found = set()
    at = data.find(b"MZ")
    while at >= 0:
        if (pe_machine := machine(data, at)) is not None:
            found.add(pe_machine)
        at = data.find(b"MZ", at + 1)
    at = data.find(b"VZ")  # a TE image (PI, volume 1): Machine, sections, subsystem
    while at >= 0:
        if at + 40 <= len(data):
            te_machine, sections, subsystem = struct.unpack_from("<HBB", data, at + 2)
            if te_machine in known and 0 < sections < 16 and subsystem in (10, 11, 12, 13):
                found.add(te_machine)
        at = data.find(b"VZ", at + 1)
    return found
