#!/usr/bin/env python3
"""elf2pe.py --entry SYMBOL IN.elf OUT.efi: writes a UEFI application (PE32+,
subsystem 10) from a static position-independent RISC-V 64 ELF, as ld.lld
-pie --no-dynamic-linker links it.

Each loadable segment becomes a section with the segment's permissions; the
ELF's dynamic relocations become base relocations (IMAGE_REL_BASED_DIR64),
their link-time values written into the image. Anything this does not
understand stops it with one line and exit status 1. Written from the ELF
specification (and its RISC-V supplement) and the PE/COFF specification.
"""
import argparse
import struct
import sys

EM_RISCV = 243
ET_DYN = 3
PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
PF_X, PF_W = 1, 2
SHT_SYMTAB = 2
DT_NULL, DT_NEEDED, DT_PLTRELSZ, DT_RELA, DT_RELASZ, DT_RELAENT, DT_SYMTAB, DT_REL, DT_JMPREL = 0, 1, 2, 7, 8, 9, 6, 17, 23

# The dynamic relocations a static PIE carries, and the value each leaves
# at its place at link time; the PE loader adds the load offset to it.
RELOCATIONS = {
    3: ("R_RISCV_RELATIVE", lambda symbol, addend: addend),
    2: ("R_RISCV_64", lambda symbol, addend: symbol + addend),
}

IMAGE_FILE_MACHINE_RISCV64 = 0x5064
IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0002, 0x0020
IMAGE_SUBSYSTEM_EFI_APPLICATION = 10
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0040, 0x0100
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5
IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_DIR64 = 0, 10
SCN_CODE, SCN_DATA, SCN_BSS = 0x00000020, 0x00000040, 0x00000080
SCN_DISCARDABLE, SCN_EXECUTE, SCN_READ, SCN_WRITE = 0x02000000, 0x20000000, 0x40000000, 0x80000000

SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
HEADERS = 0x200  # DOS header, PE signature, file and optional headers, up to five section headers
PE_AT = 0x40  # e_lfanew: the PE signature follows the 64-byte DOS header
OPTIONAL_HEADER = 240  # PE32+ with 16 data directories


class ConvertError(Exception):
    pass


def align(value, to):
    return (value + to - 1) // to * to


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            raise ConvertError("not an ELF file")
        if data[4] != 2 or data[5] != 1:
            raise ConvertError("not a 64-bit little-endian ELF")
        self.data = data
        (self.type, self.machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize,
         shnum, _) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        if self.machine != EM_RISCV:
            raise ConvertError(f"ELF machine {self.machine}, not RISC-V ({EM_RISCV})")
        if self.type != ET_DYN:
            raise ConvertError(f"ELF type {self.type}, not a position-independent executable (link with -pie)")
        self.segments = [struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize) for i in range(phnum)]
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def at(self, address):
        """The file offset of a link-time address in a loaded segment."""
        for kind, _, offset, vaddr, _, filesz, _, _ in self.segments:
            if kind == PT_LOAD and vaddr <= address < vaddr + filesz:
                return offset + address - vaddr
        raise ConvertError(f"address {address:#x} is in no loaded segment")

    def symbol(self, name):
        for _, kind, _, _, offset, size, link, _, _, entsize in self.sections:
            if kind != SHT_SYMTAB:
                continue
            names = self.sections[link][4]
            for at in range(offset, offset + size, entsize):
                st_name, _, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", self.data, at)
                end = self.data.index(b"\0", names + st_name)
                if shndx != 0 and self.data[names + st_name:end] == name.encode():
                    return value
        return None

    def dynamic(self):
        """{tag: [values]} of the dynamic section."""
        tags = {}
        for kind, _, offset, _, _, filesz, _, _ in self.segments:
            if kind == PT_DYNAMIC:
                for at in range(offset, offset + filesz, 16):
                    tag, value = struct.unpack_from("<qQ", self.data, at)
                    if tag == DT_NULL:
                        break
                    tags.setdefault(tag, []).append(value)
        return tags

    def relocations(self):
        """(place, value at link time) of each dynamic relocation."""
        tags = self.dynamic()
        for tag, what in ((DT_NEEDED, "it needs shared libraries"), (DT_REL, "REL relocations (without addends)"),
                          (DT_JMPREL, "PLT relocations")):
            if tag in tags:
                raise ConvertError(f"{what}: not a static executable")
        if DT_RELA not in tags:
            return []
        table, size = tags[DT_RELA][0], tags[DT_RELASZ][0]
        entsize = tags.get(DT_RELAENT, [24])[0]
        symbols = tags.get(DT_SYMTAB, [None])[0]
        found = []
        for at in range(self.at(table), self.at(table) + size, entsize):
            place, info, addend = struct.unpack_from("<QQq", self.data, at)
            kind, index = info & 0xFFFFFFFF, info >> 32
            if kind not in RELOCATIONS:
                raise ConvertError(f"relocation type {kind} at {place:#x}: only "
                                   + ", ".join(name for name, _ in RELOCATIONS.values()) + " are understood")
            name, value = RELOCATIONS[kind]
            symbol = 0
            if index:
                _, _, _, shndx, symbol, _ = struct.unpack_from("<IBBHQQ", self.data, self.at(symbols) + 24 * index)
                if shndx == 0:
                    raise ConvertError(f"{name} at {place:#x} against an undefined symbol")
            found.append((place, value(symbol, addend)))
        return found


def convert(data, entry_name):
    elf = Elf(data)
    if any(kind == PT_INTERP for kind, *_ in elf.segments):
        raise ConvertError("it asks for a dynamic linker (link with --no-dynamic-linker)")
    entry = elf.symbol(entry_name)
    if entry is None:
        raise ConvertError(f"no entry symbol {entry_name}")
    if entry != elf.entry:
        raise ConvertError(f"the ELF entry {elf.entry:#x} is not {entry_name} ({entry:#x})")
    loads = [s for s in elf.segments if s[0] == PT_LOAD]
    if not loads:
        raise ConvertError("no loadable segment")
    for _, flags, _, vaddr, *_ in loads:
        if flags & PF_W and flags & PF_X:
            raise ConvertError(f"the segment at {vaddr:#x} is both writable and executable")
        if vaddr % SECTION_ALIGNMENT:
            raise ConvertError(f"the segment at {vaddr:#x} does not start a page (link with -z separate-loadable-segments)")

    # Everything moves up one page, so the PE headers come first.
    shift = SECTION_ALIGNMENT - loads[0][3]
    image = bytearray()  # the sections' raw data, after the headers
    sections = []
    for _, flags, offset, vaddr, _, filesz, memsz, _ in loads:
        body = data[offset:offset + filesz]
        if flags & PF_X:
            name, characteristics = b".text", SCN_CODE | SCN_EXECUTE | SCN_READ
        elif flags & PF_W:
            name, characteristics = b".data", (SCN_DATA if filesz else SCN_BSS) | SCN_READ | SCN_WRITE
        else:
            name, characteristics = b".rdata", SCN_DATA | SCN_READ
        sections.append([name, memsz, vaddr + shift, align(filesz, FILE_ALIGNMENT), HEADERS + len(image) if filesz else 0,
                         characteristics, offset, filesz])
        image += body + b"\0" * (align(filesz, FILE_ALIGNMENT) - filesz)

    # Link-time values into their places, and one DIR64 entry for each,
    # grouped by page (PE/COFF, the .reloc section).
    relocations = sorted((place + shift, value + shift) for place, value in elf.relocations())
    for rva, value in relocations:
        for section in sections:
            _, _, start, _, raw, _, _, filesz = section
            if start <= rva < start + filesz:
                struct.pack_into("<Q", image, raw - HEADERS + rva - start, value)
                break
        else:
            raise ConvertError(f"a relocation at {rva - shift:#x} is outside the image's initialised data")
    reloc = bytearray()
    pages = sorted({rva & ~0xFFF for rva, _ in relocations})
    for page in pages:
        entries = [IMAGE_REL_BASED_DIR64 << 12 | rva & 0xFFF for rva, _ in relocations if rva & ~0xFFF == page]
        if len(entries) % 2:
            entries.append(IMAGE_REL_BASED_ABSOLUTE << 12)  # each block a multiple of four bytes
        reloc += struct.pack("<II", page, 8 + 2 * len(entries)) + struct.pack(f"<{len(entries)}H", *entries)
    end = align(max(s[2] + s[1] for s in sections), SECTION_ALIGNMENT)
    directory = (0, 0)
    if reloc:
        sections.append([b".reloc", len(reloc), end, align(len(reloc), FILE_ALIGNMENT), HEADERS + len(image),
                         SCN_DATA | SCN_DISCARDABLE | SCN_READ, 0, len(reloc)])
        directory = (end, len(reloc))
        image += reloc + b"\0" * (align(len(reloc), FILE_ALIGNMENT) - len(reloc))
        end = align(end + len(reloc), SECTION_ALIGNMENT)
    if PE_AT + 4 + 20 + OPTIONAL_HEADER + 40 * len(sections) > HEADERS:
        raise ConvertError(f"{len(sections)} sections do not fit the headers")

    code = [s for s in sections if s[5] & SCN_CODE]
    size_of = lambda flag: sum(s[3] for s in sections if s[5] & flag)  # noqa: E731
    headers = bytearray(HEADERS)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, PE_AT)
    struct.pack_into("<4sHHIIIHH", headers, PE_AT, b"PE\0\0", IMAGE_FILE_MACHINE_RISCV64, len(sections), 0, 0, 0,
                     OPTIONAL_HEADER, IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE)
    optional = PE_AT + 24
    struct.pack_into("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", headers, optional,
                     0x20B, 0, 0, size_of(SCN_CODE), size_of(SCN_DATA), sum(s[1] for s in sections if s[5] & SCN_BSS),
                     entry + shift, code[0][2] if code else 0,
                     0,  # ImageBase: link-time addresses are RVAs
                     SECTION_ALIGNMENT, FILE_ALIGNMENT, 0, 0, 0, 0, 0, 0, 0, end, HEADERS, 0,
                     IMAGE_SUBSYSTEM_EFI_APPLICATION,
                     IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE | IMAGE_DLLCHARACTERISTICS_NX_COMPAT,
                     0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    struct.pack_into("<II", headers, optional + 112 + 8 * IMAGE_DIRECTORY_ENTRY_BASERELOC, *directory)
    for i, (name, vsize, rva, rawsize, raw, characteristics, _, _) in enumerate(sections):
        struct.pack_into("<8sIIIIIIHHI", headers, optional + OPTIONAL_HEADER + 40 * i,
                         name, vsize, rva, rawsize, raw, 0, 0, 0, 0, characteristics)
    return bytes(headers + image)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--entry", required=True)
    parser.add_argument("elf")
    parser.add_argument("pe")
    opts = parser.parse_args()
    try:
        with open(opts.elf, "rb") as f:
            pe = convert(f.read(), opts.entry)
    except OSError as e:
        print(f"elf2pe: {opts.elf}: {e.strerror}", file=sys.stderr)
        return 1
    except (ConvertError, struct.error, IndexError, ValueError) as e:
        print(f"elf2pe: {opts.elf}: {e}", file=sys.stderr)
        return 1
    with open(opts.pe, "wb") as f:
        f.write(pe)
    return 0


if __name__ == "__main__":
    sys.exit(main())
