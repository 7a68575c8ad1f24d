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
