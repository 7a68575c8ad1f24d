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
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "Tools"))
from kavu.formats import pe  # noqa: E402


class FormatError(Exception):
    pass


def pe_layout(data):
    """(image base, entry point RVA, {name: (rva, bytes)}, RVAs not compared)."""
    try:
        image = pe.parse(data)
    except pe.ImageError as e:
        raise FormatError(str(e)) from None
    layout = {name: (s.VirtualAddress, pe.loaded(data, s)) for name, s in zip(image.names, image.sections)}

    def file_offset(rva):
        for start, content in layout.values():
            if start <= rva < start + len(content):
                return rva - start, content
        raise FormatError(f"debug directory at {rva:#x} outside every section")

    skipped = set()
    debug_rva, debug_size = image.directory(pe.IMAGE_DIRECTORY_ENTRY_DEBUG)
    if debug_size:
        skipped.update(range(debug_rva, debug_rva + debug_size))
        at, content = file_offset(debug_rva)
        for n in range(debug_size // pe.DEBUG_DIRECTORY.size):
            try:
                entry = pe.DEBUG_DIRECTORY.read(content, at + pe.DEBUG_DIRECTORY.size * n)
            except pe.ImageError as e:
                raise FormatError(f"debug directory: {e}") from None
            skipped.update(range(entry.AddressOfRawData, entry.AddressOfRawData + entry.SizeOfData))
    return image.optional.ImageBase, image.optional.AddressOfEntryPoint, layout, skipped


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
