#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The debug copy of an image holds the shipped image's code and data at the
same addresses: the same image base and entry point, and every section of
the shipped image (every allocated section of the RISC-V ELF) at the same
address with the same bytes. Then symbols from the copy fit the shipped
image wherever the firmware loads it. Only the PE debug directory differs
(the copy's names its DWARF, and /Brepro stamps each with a hash of its
image): its bytes are left out of the comparison.

  same_code.py SHIPPED DEBUG
"""
import struct
import sys

DEBUG_DIRECTORY = 6  # the optional header's data directory of the debug entries


class FormatError(Exception):
    pass


def pe_layout(data):
    """(image base, entry point RVA, {name: (rva, bytes)}, RVAs not compared)."""
    if data[:2] != b"MZ":
        raise FormatError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise FormatError("no PE signature")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic, = struct.unpack_from("<H", data, optional)
    entry, = struct.unpack_from("<I", data, optional + 16)
    if magic == 0x10B:
        base, = struct.unpack_from("<I", data, optional + 28)
        directories = optional + 96
    elif magic == 0x20B:
        base, = struct.unpack_from("<Q", data, optional + 24)
        directories = optional + 112
    else:
        raise FormatError(f"optional header magic {magic:#x}")
    layout = {}
    for n in range(sections):
        at = optional + optional_size + 40 * n
        name = data[at:at + 8].rstrip(b"\0").decode(errors="replace")
        size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
        layout[name] = (rva, data[raw:raw + min(size, raw_size)].ljust(size, b"\0"))

    def file_offset(rva):
        for start, content in layout.values():
            if start <= rva < start + len(content):
                return rva - start, content
        raise FormatError(f"debug directory at {rva:#x} outside every section")

    skipped = set()
    debug_rva, debug_size = struct.unpack_from("<II", data, directories + 8 * DEBUG_DIRECTORY)
    if debug_size:
        skipped.update(range(debug_rva, debug_rva + debug_size))
        at, content = file_offset(debug_rva)
        for n in range(debug_size // 28):  # IMAGE_DEBUG_DIRECTORY entries
            record_size, record_rva = struct.unpack_from("<II", content, at + 28 * n + 16)
            skipped.update(range(record_rva, record_rva + record_size))
    return base, entry, layout, skipped


def elf_layout(data):
    """(0, entry, {name: (address, bytes)} of the allocated sections, nothing skipped)."""
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise FormatError("not a 64-bit ELF")
    entry, = struct.unpack_from("<Q", data, 24)
    shoff, = struct.unpack_from("<Q", data, 40)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 58)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + n * shentsize) for n in range(shnum)]
    names = headers[shstrndx][4]
    layout = {}
    for name, kind, flags, address, offset, size in headers:
        if flags & 2:  # SHF_ALLOC
            label = data[names + name:data.index(b"\0", names + name)].decode()
            layout[label] = (address, bytes(size) if kind == 8 else data[offset:offset + size])  # 8: NOBITS
    return 0, entry, layout, set()


def layout(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        return elf_layout(data) if data[:4] == b"\x7fELF" else pe_layout(data)
    except (FormatError, struct.error, ValueError) as e:
        raise FormatError(f"{path}: {e}") from None


def differences(shipped, debug):
    base, entry, sections, skipped = layout(shipped)
    debug_base, debug_entry, debug_sections, debug_skipped = layout(debug)
    skipped |= debug_skipped
    found = []
    if (base, entry) != (debug_base, debug_entry):
        found.append(f"image base/entry {base:#x}/{entry:#x} in {shipped}, {debug_base:#x}/{debug_entry:#x} in {debug}")
    for name, (rva, content) in sections.items():
        if name not in debug_sections:
            found.append(f"{name}: missing in {debug}")
            continue
        debug_rva, debug_content = debug_sections[name]
        if debug_rva != rva:
            found.append(f"{name}: at {rva:#x} in {shipped}, {debug_rva:#x} in {debug}")
            continue
        length = max(len(content), len(debug_content))
        content, debug_content = content.ljust(length, b"\0"), debug_content.ljust(length, b"\0")
        differ = [i for i in range(length) if content[i] != debug_content[i] and rva + i not in skipped]
        if differ:
            found.append(f"{name}: {len(differ)} bytes differ, the first at {rva + differ[0]:#x}")
    if not sections:
        found.append(f"{shipped}: no sections")
    return found


def main(argv):
    if len(argv) != 3:
        print("usage: same_code.py SHIPPED DEBUG", file=sys.stderr)
        return 2
    try:
        found = differences(argv[1], argv[2])
    except FormatError as e:
        print(f"same_code: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"same_code: {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    for line in found:
        print(f"same_code: {line}")
    if not found:
        print(f"same_code: {argv[2]} holds every section of {argv[1]} at the same address with the same bytes")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
