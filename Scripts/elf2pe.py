#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""elf2pe.py --entry SYMBOL IN.elf OUT.efi: writes a UEFI application (PE32+,
subsystem 10) from a static position-independent RISC-V 64 ELF, as ld.lld
-pie --no-dynamic-linker links it.

Each loadable segment becomes a section with the segment's permissions; the
ELF's dynamic relocations (RELA or RELR) become base relocations
(IMAGE_REL_BASED_DIR64), their link-time values written into the image.
Only the dynamic tags below are accepted; anything this does not understand
stops it with one line and exit status 1. Written from ELF's generic ABI
(RELR included), its RISC-V supplement, and PE/COFF; the PE headers through
kavu.formats.pe's tables of their fields. Build glue: uefi_image() runs it
on each RISC-V link.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "Tools"))
from kavu import cli  # noqa: E402
from kavu.formats import pe  # noqa: E402
from kavu.model import targets  # noqa: E402

EM_RISCV = 243
ET_DYN = 3
PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_SHLIB, PT_TLS = 1, 2, 3, 5, 7
PF_X, PF_W = 1, 2
SHT_SYMTAB = 2
SHN_UNDEF, SHN_ABS = 0, 0xFFF1
ELF_HEADER, PROGRAM_HEADER, SECTION_HEADER, SYMBOL = 64, 56, 64, 24
RELA_ENTRY, RELR_ENTRY = 24, 8

DT_NULL, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_RELA = 0, 4, 5, 6, 7
DT_RELASZ, DT_RELAENT, DT_STRSZ, DT_SYMENT = 8, 9, 10, 11
DT_DEBUG, DT_TEXTREL, DT_BIND_NOW, DT_FLAGS, DT_RELRSZ, DT_RELR, DT_RELRENT = 21, 22, 24, 30, 35, 36, 37
DT_GNU_HASH, DT_RELACOUNT, DT_FLAGS_1 = 0x6FFFFEF5, 0x6FFFFFF9, 0x6FFFFFFB
DF_TEXTREL, DF_BIND_NOW = 0x4, 0x8
DF_1_NOW, DF_1_PIE = 0x1, 0x08000000

# The dynamic tags a static PIE carries. The relocation tables are read;
# the rest serve only an ELF loader (symbols for its lookups, a hash table, a
# debugger hook) and say nothing the PE image needs, except the flags, whose
# bits must be ones named here.
UNDERSTOOD = {DT_NULL, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_RELA, DT_RELASZ, DT_RELAENT, DT_STRSZ, DT_SYMENT, DT_DEBUG,
              DT_TEXTREL, DT_BIND_NOW, DT_FLAGS, DT_RELRSZ, DT_RELR, DT_RELRENT, DT_GNU_HASH, DT_RELACOUNT, DT_FLAGS_1}
FLAGS = {DT_FLAGS: DF_TEXTREL | DF_BIND_NOW, DT_FLAGS_1: DF_1_NOW | DF_1_PIE}
NAMES = {DT_HASH: "DT_HASH", DT_STRTAB: "DT_STRTAB", DT_SYMTAB: "DT_SYMTAB", DT_RELA: "DT_RELA",
         DT_RELASZ: "DT_RELASZ", DT_RELAENT: "DT_RELAENT", DT_STRSZ: "DT_STRSZ", DT_SYMENT: "DT_SYMENT",
         DT_DEBUG: "DT_DEBUG", DT_TEXTREL: "DT_TEXTREL", DT_BIND_NOW: "DT_BIND_NOW", DT_FLAGS: "DT_FLAGS",
         DT_RELRSZ: "DT_RELRSZ", DT_RELR: "DT_RELR", DT_RELRENT: "DT_RELRENT", DT_GNU_HASH: "DT_GNU_HASH",
         DT_RELACOUNT: "DT_RELACOUNT", DT_FLAGS_1: "DT_FLAGS_1"}

# Tags refused by name, with what they would need that a UEFI image has not.
REFUSED = {
    1: ("DT_NEEDED", "it needs shared libraries: not a static executable"),
    2: ("DT_PLTRELSZ", "PLT relocations: not a static executable"),
    3: ("DT_PLTGOT", "PLT relocations: not a static executable"),
    20: ("DT_PLTREL", "PLT relocations: not a static executable"),
    23: ("DT_JMPREL", "PLT relocations: not a static executable"),
    17: ("DT_REL", "REL relocations (without addends)"),
    18: ("DT_RELSZ", "REL relocations (without addends)"),
    19: ("DT_RELENT", "REL relocations (without addends)"),
    0x6FFFFFFA: ("DT_RELCOUNT", "REL relocations (without addends)"),
    12: ("DT_INIT", "an initialiser, which no UEFI loader runs"),
    13: ("DT_FINI", "a finaliser, which no UEFI loader runs"),
    25: ("DT_INIT_ARRAY", "initialisers, which no UEFI loader runs"),
    26: ("DT_FINI_ARRAY", "finalisers, which no UEFI loader runs"),
    27: ("DT_INIT_ARRAYSZ", "initialisers, which no UEFI loader runs"),
    28: ("DT_FINI_ARRAYSZ", "finalisers, which no UEFI loader runs"),
    32: ("DT_PREINIT_ARRAY", "initialisers, which no UEFI loader runs"),
    33: ("DT_PREINIT_ARRAYSZ", "initialisers, which no UEFI loader runs"),
    14: ("DT_SONAME", "a shared library's name: not an executable"),
    15: ("DT_RPATH", "a library search path: not a static executable"),
    29: ("DT_RUNPATH", "a library search path: not a static executable"),
    16: ("DT_SYMBOLIC", "symbol binding for a shared library"),
    0x6FFFFFF0: ("DT_VERSYM", "symbol versions: not a static executable"),
    0x6FFFFFFC: ("DT_VERDEF", "symbol versions: not a static executable"),
    0x6FFFFFFD: ("DT_VERDEFNUM", "symbol versions: not a static executable"),
    0x6FFFFFFE: ("DT_VERNEED", "symbol versions: not a static executable"),
    0x6FFFFFFF: ("DT_VERNEEDNUM", "symbol versions: not a static executable"),
    0x6000000F: ("DT_ANDROID_REL", "Android packed relocations"),
    0x60000010: ("DT_ANDROID_RELSZ", "Android packed relocations"),
    0x60000011: ("DT_ANDROID_RELA", "Android packed relocations"),
    0x60000012: ("DT_ANDROID_RELASZ", "Android packed relocations"),
    0x6FFFE000: ("DT_ANDROID_RELR", "Android's RELR tags (link without --use-android-relr-tags)"),
    0x6FFFE001: ("DT_ANDROID_RELRSZ", "Android's RELR tags (link without --use-android-relr-tags)"),
    0x6FFFE003: ("DT_ANDROID_RELRENT", "Android's RELR tags (link without --use-android-relr-tags)"),
}

# The dynamic relocations a static PIE carries, and the value each leaves
# at its place at link time; the PE loader adds the load offset to it.
R_RISCV_64, R_RISCV_RELATIVE = 2, 3
RELOCATIONS = {
    R_RISCV_RELATIVE: ("R_RISCV_RELATIVE", lambda symbol, addend: addend),
    R_RISCV_64: ("R_RISCV_64", lambda symbol, addend: symbol + addend),
}

MACHINE = targets.TARGETS["riscv64"]["pe_machine"]
IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_DIR64 = 0, 10
# Section characteristics, as PE/COFF names them without their IMAGE_ prefix.
SCN_CODE, SCN_DATA, SCN_BSS = pe.IMAGE_SCN_CNT_CODE, pe.IMAGE_SCN_CNT_INITIALIZED_DATA, \
    pe.IMAGE_SCN_CNT_UNINITIALIZED_DATA
SCN_DISCARDABLE, SCN_EXECUTE = pe.IMAGE_SCN_MEM_DISCARDABLE, pe.IMAGE_SCN_MEM_EXECUTE
SCN_READ, SCN_WRITE = pe.IMAGE_SCN_MEM_READ, pe.IMAGE_SCN_MEM_WRITE

SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
HEADERS = 0x200  # DOS header, PE signature, file and optional headers, up to four section headers
OPTIONAL = pe.OPTIONAL_HEADER[pe.PE32_PLUS]
DIRECTORIES = 16  # all that PE/COFF names
PE_AT = pe.DOS_HEADER.size  # e_lfanew: the PE signature follows the DOS header
FILE_AT = PE_AT + len(pe.SIGNATURE)
OPTIONAL_AT = FILE_AT + pe.FILE_HEADER.size
OPTIONAL_SIZE = OPTIONAL.size + DIRECTORIES * pe.DATA_DIRECTORY.size
SECTIONS_AT = OPTIONAL_AT + OPTIONAL_SIZE
IMAGE_LIMIT = 1 << 31  # RVAs and sizes are 32 bits; loaders take them as signed
WORD = (1 << 64) - 1


class ConvertError(cli.Failure):
    pass


def align(value, to):
    return (value + to - 1) // to * to


def unpack(fmt, data, offset, what):
    """struct.unpack_from, refusing a record that the file does not hold whole."""
    if offset < 0 or offset + struct.calcsize(fmt) > len(data):
        raise ConvertError(f"{what} at file offset {offset:#x} is past the end of the file ({len(data)} bytes)")
    return struct.unpack_from(fmt, data, offset)


def tag_name(tag):
    return NAMES.get(tag) or REFUSED.get(tag, (f"{tag & WORD:#x}",))[0]


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            raise ConvertError("not an ELF file")
        if len(data) < ELF_HEADER or data[4] != 2 or data[5] != 1:
            raise ConvertError("not a 64-bit little-endian ELF")
        self.data = data
        (self.type, self.machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize,
         shnum, _) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        if self.machine != EM_RISCV:
            raise ConvertError(f"ELF machine {self.machine}, not RISC-V ({EM_RISCV})")
        if self.type != ET_DYN:
            raise ConvertError(f"ELF type {self.type}, not a position-independent executable (link with -pie)")
        if phnum and phentsize != PROGRAM_HEADER:
            raise ConvertError(f"program header entries of {phentsize} bytes, not {PROGRAM_HEADER}")
        if shnum and shentsize != SECTION_HEADER:
            raise ConvertError(f"section header entries of {shentsize} bytes, not {SECTION_HEADER}")
        self.segments = [unpack("<IIQQQQQQ", data, phoff + i * PROGRAM_HEADER, f"program header {i}")
                         for i in range(phnum)]
        self.sections = [unpack("<IIQQQQIIQQ", data, shoff + i * SECTION_HEADER, f"section header {i}")
                         for i in range(shnum)]
        for i, (kind, _, offset, vaddr, _, filesz, memsz, _) in enumerate(self.segments):
            if kind in (PT_LOAD, PT_DYNAMIC) and offset + filesz > len(data):
                raise ConvertError(f"segment {i} ({offset:#x}, {filesz:#x} bytes) is past the end of the file "
                                   f"({len(data)} bytes)")
            if kind == PT_LOAD and (filesz > memsz or vaddr + memsz > IMAGE_LIMIT):
                raise ConvertError(f"segment {i} at {vaddr:#x}: {filesz:#x} bytes in the file, {memsz:#x} in memory, "
                                   "does not fit a PE image")

    def at(self, address, size, what):
        """The file offset of size bytes at a link-time address, all in one loaded segment's file data."""
        for kind, _, offset, vaddr, _, filesz, _, _ in self.segments:
            if kind == PT_LOAD and vaddr <= address and address + size <= vaddr + filesz:
                return offset + address - vaddr
        raise ConvertError(f"{what} at {address:#x} ({size} bytes) is in no loaded segment's file data")

    def symbol(self, name):
        for _, kind, _, _, offset, size, link, _, _, entsize in self.sections:
            if kind != SHT_SYMTAB:
                continue
            if entsize != SYMBOL or offset + size > len(self.data) or link >= len(self.sections):
                raise ConvertError("the symbol table's section header is broken")
            names, names_size = self.sections[link][4], self.sections[link][5]
            if names + names_size > len(self.data):
                raise ConvertError("the symbol table's names are past the end of the file")
            for at in range(offset, offset + size - SYMBOL + 1, SYMBOL):
                st_name, _, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", self.data, at)
                if st_name >= names_size:
                    raise ConvertError(f"symbol at file offset {at:#x}: its name is outside the string table")
                end = self.data.find(b"\0", names + st_name, names + names_size)
                if end < 0:
                    raise ConvertError(f"symbol at file offset {at:#x}: its name does not end in the string table")
                if shndx != SHN_UNDEF and self.data[names + st_name:end] == name.encode():
                    return value
        return None

    def dynamic(self):
        """{tag: value} of the dynamic section; refuses tags it does not understand."""
        tags = {}
        for kind, _, offset, _, _, filesz, _, _ in self.segments:
            if kind != PT_DYNAMIC:
                continue
            for at in range(offset, offset + filesz - 15, 16):
                tag, value = struct.unpack_from("<qQ", self.data, at)
                if tag == DT_NULL:
                    break
                if tag in REFUSED:
                    name, why = REFUSED[tag]
                    raise ConvertError(f"dynamic tag {name}: {why}")
                if tag not in UNDERSTOOD:
                    raise ConvertError(f"dynamic tag {tag_name(tag)} is not one this understands")
                if tag in tags:
                    raise ConvertError(f"dynamic tag {tag_name(tag)} appears twice")
                if tag in FLAGS and value & ~FLAGS[tag]:
                    raise ConvertError(f"dynamic tag {tag_name(tag)}: flags {value & ~FLAGS[tag]:#x} are not "
                                       "ones this understands")
                tags[tag] = value
        return tags

    def table(self, tags, address, size, entry, entsize, what):
        """The file offset and size of a relocation table the dynamic section names."""
        if size not in tags or entry not in tags:
            raise ConvertError(f"{what} relocations without their size and entry size")
        if tags[entry] != entsize:
            raise ConvertError(f"{what} entries of {tags[entry]} bytes, not {entsize}")
        if tags[size] % entsize:
            raise ConvertError(f"{what} table of {tags[size]} bytes, not a whole number of entries")
        return self.at(tags[address], tags[size], f"the {what} table"), tags[size]

    def relocations(self):
        """(place, value at link time) of each dynamic relocation, in place order."""
        tags = self.dynamic()
        found = []
        if DT_RELA in tags:
            start, size = self.table(tags, DT_RELA, DT_RELASZ, DT_RELAENT, RELA_ENTRY, "RELA")
            for at in range(start, start + size, RELA_ENTRY):
                found.append(self.rela(tags, *struct.unpack_from("<QQq", self.data, at)))
        elif DT_RELASZ in tags or DT_RELAENT in tags:
            raise ConvertError("DT_RELASZ or DT_RELAENT without DT_RELA")
        if DT_RELR in tags:
            start, size = self.table(tags, DT_RELR, DT_RELRSZ, DT_RELRENT, RELR_ENTRY, "RELR")
            for place in self.relr(struct.unpack_from(f"<{size // RELR_ENTRY}Q", self.data, start)):
                value, = struct.unpack_from("<Q", self.data, self.at(place, 8, "a RELR relocation's place"))
                found.append((place, value))  # the addend is the word in place
        elif DT_RELRSZ in tags or DT_RELRENT in tags:
            raise ConvertError("DT_RELRSZ or DT_RELRENT without DT_RELR")
        found.sort()
        for (one, _), (other, _) in zip(found, found[1:]):
            if other < one + 8:  # a loader would add the load offset to one word twice
                raise ConvertError(f"relocations at {one:#x} and {other:#x} overlap")
        return found

    def rela(self, tags, place, info, addend):
        kind, index = info & 0xFFFFFFFF, info >> 32
        if kind not in RELOCATIONS:
            raise ConvertError(f"relocation type {kind} at {place:#x}: only "
                               + ", ".join(name for name, _ in RELOCATIONS.values()) + " are understood")
        name, value = RELOCATIONS[kind]
        symbol = 0
        if index:
            if DT_SYMTAB not in tags:
                raise ConvertError(f"{name} at {place:#x} names symbol {index} but there is no DT_SYMTAB")
            entry = self.at(tags[DT_SYMTAB] + SYMBOL * index, SYMBOL, f"symbol {index} of {name} at {place:#x}")
            _, _, _, shndx, symbol, _ = struct.unpack_from("<IBBHQQ", self.data, entry)
            if shndx == SHN_UNDEF:
                raise ConvertError(f"{name} at {place:#x} against an undefined symbol")
            if shndx == SHN_ABS:  # a constant: it must not move with the image
                raise ConvertError(f"{name} at {place:#x} against an absolute symbol")
        self.at(place, 8, f"the place of {name}")
        return place, value(symbol, addend) & WORD

    @staticmethod
    def relr(entries):
        """The places a RELR table names: an even entry is an address, an odd
        one a bitmap of the 63 words after the last address or bitmap."""
        base = None
        for entry in entries:
            if not entry & 1:
                yield entry
                base = entry + 8
            elif base is None:
                raise ConvertError("the RELR table starts with a bitmap, not an address")
            else:
                for bit in range(63):
                    if entry >> (bit + 1) & 1:
                        yield base + 8 * bit
                base += 63 * 8


def convert(data, entry_name):
    elf = Elf(data)
    for kind, what in ((PT_INTERP, "it asks for a dynamic linker (link with --no-dynamic-linker)"),
                       (PT_SHLIB, "a PT_SHLIB segment"), (PT_TLS, "thread-local storage, which UEFI has not")):
        if any(segment[0] == kind for segment in elf.segments):
            raise ConvertError(what)
    entry = elf.symbol(entry_name)
    if entry is None:
        raise ConvertError(f"no entry symbol {entry_name}")
    if entry != elf.entry:
        raise ConvertError(f"the ELF entry {elf.entry:#x} is not {entry_name} ({entry:#x})")
    loads = [s for s in elf.segments if s[0] == PT_LOAD]
    if not loads:
        raise ConvertError("no loadable segment")
    for (_, flags, _, vaddr, _, _, memsz, _), following in zip(loads, loads[1:] + [None]):
        if flags & PF_W and flags & PF_X:
            raise ConvertError(f"the segment at {vaddr:#x} is both writable and executable")
        if vaddr % SECTION_ALIGNMENT:
            raise ConvertError(f"the segment at {vaddr:#x} does not start a page "
                               "(link with -z separate-loadable-segments)")
        if following is not None and align(vaddr + memsz, SECTION_ALIGNMENT) > following[3]:
            raise ConvertError(f"the segment at {vaddr:#x} runs into the one at {following[3]:#x}")
    if not any(flags & PF_X and vaddr <= entry < vaddr + memsz for _, flags, _, vaddr, _, _, memsz, _ in loads):
        raise ConvertError(f"the entry {entry:#x} is in no executable segment")
    relocations = elf.relocations()

    # The dynamic section serves only an ELF loader, and the PE loader does
    # its work here: its bytes are left out, so that a data segment holding
    # nothing else needs no file data.
    dynamic = [(vaddr, vaddr + filesz) for kind, _, _, vaddr, _, filesz, _, _ in elf.segments if kind == PT_DYNAMIC]

    # Everything moves up one page, so the PE headers come first.
    shift = SECTION_ALIGNMENT - loads[0][3]
    sections = []  # [name, body, rva, vsize, characteristics]
    for _, flags, offset, vaddr, _, filesz, memsz, _ in loads:
        body = bytearray(data[offset:offset + filesz])
        for start, end in dynamic:
            low, high = max(start, vaddr), min(end, vaddr + filesz)
            if low < high:
                body[low - vaddr:high - vaddr] = bytes(high - low)
        if flags & PF_X:
            name, characteristics = b".text", SCN_CODE | SCN_EXECUTE | SCN_READ
        elif flags & PF_W:
            name, characteristics = b".data", SCN_DATA | SCN_READ | SCN_WRITE
        else:
            name, characteristics = b".rdata", SCN_DATA | SCN_READ
        sections.append([name, body, vaddr + shift, memsz, characteristics])

    # Link-time values into their places, and one DIR64 entry for each,
    # grouped by page (PE/COFF, the .reloc section).
    for place, value in relocations:
        rva = place + shift
        for _, body, start, _, _ in sections:
            if start <= rva and rva + 8 <= start + len(body):
                for low, high in dynamic:
                    if low < place + 8 and place < high:
                        raise ConvertError(f"a relocation at {place:#x} is in the dynamic section")
                struct.pack_into("<Q", body, rva - start, (value + shift) & WORD)
                break
        else:
            raise ConvertError(f"a relocation at {place:#x} is outside the image's initialised data")
    reloc = bytearray()
    pages = sorted({(place + shift) & ~0xFFF for place, _ in relocations})
    for page in pages:
        entries = [IMAGE_REL_BASED_DIR64 << 12 | (place + shift) & 0xFFF for place, _ in relocations
                   if (place + shift) & ~0xFFF == page]
        if len(entries) % 2:
            entries.append(IMAGE_REL_BASED_ABSOLUTE << 12)  # each block a multiple of four bytes
        reloc += struct.pack("<II", page, 8 + 2 * len(entries)) + struct.pack(f"<{len(entries)}H", *entries)

    # Trailing zeros need no file data: the loader fills a section's memory
    # past its file data with zeros.
    for section in sections:
        section[1] = section[1].rstrip(b"\0")
    end = align(max(s[2] + s[3] for s in sections), SECTION_ALIGNMENT)
    directory = pe.DATA_DIRECTORY.record(VirtualAddress=0, Size=0)
    if reloc:
        # The table is read only by the loader. It goes after the read-only
        # section with the most room left on its last page: its own section
        # would take another file-alignment unit.
        fits = [s for s in sections if not s[4] & SCN_WRITE
                and align(s[2] + s[3], 4) + len(reloc) <= align(s[2] + s[3], SECTION_ALIGNMENT)]
        if fits:
            host = fits[-1]
            at = align(host[2] + host[3], 4)
            host[1] = host[1] + bytes(at - host[2] - len(host[1])) + reloc
            host[3] = len(host[1])
        else:
            at = end
            sections.append([b".reloc", bytes(reloc), at, len(reloc), SCN_DATA | SCN_DISCARDABLE | SCN_READ])
            end = align(at + len(reloc), SECTION_ALIGNMENT)
        directory = pe.DATA_DIRECTORY.record(VirtualAddress=at, Size=len(reloc))
    if end > IMAGE_LIMIT:
        raise ConvertError(f"the image would span {end:#x} bytes, more than a PE image holds")
    if SECTIONS_AT + pe.SECTION_HEADER.size * len(sections) > HEADERS:
        raise ConvertError(f"{len(sections)} sections do not fit the headers")

    image = bytearray()  # the sections' file data, after the headers
    table = []
    for name, body, rva, vsize, characteristics in sections:
        if not body and characteristics & SCN_DATA:
            characteristics = characteristics & ~SCN_DATA | SCN_BSS
        raw = align(len(body), FILE_ALIGNMENT)
        table.append((name, vsize, rva, raw, HEADERS + len(image) if body else 0, characteristics))
        image += body + bytes(raw - len(body))

    code = [s for s in table if s[5] & SCN_CODE]
    size_of = lambda flag: sum(s[3] for s in table if s[5] & flag)  # noqa: E731
    headers = bytearray(HEADERS)
    pe.DOS_HEADER.pack_into(headers, 0, e_magic=pe.DOS_MAGIC, e_lfanew=PE_AT)
    headers[PE_AT:FILE_AT] = pe.SIGNATURE
    pe.FILE_HEADER.pack_into(headers, FILE_AT, Machine=MACHINE, NumberOfSections=len(table),
                             SizeOfOptionalHeader=OPTIONAL_SIZE,
                             Characteristics=pe.IMAGE_FILE_EXECUTABLE_IMAGE | pe.IMAGE_FILE_LARGE_ADDRESS_AWARE)
    OPTIONAL.pack_into(headers, OPTIONAL_AT, Magic=pe.PE32_PLUS, SizeOfCode=size_of(SCN_CODE),
                       SizeOfInitializedData=size_of(SCN_DATA),
                       SizeOfUninitializedData=sum(s[1] for s in table if s[5] & SCN_BSS),
                       AddressOfEntryPoint=entry + shift, BaseOfCode=code[0][2],
                       ImageBase=0,  # link-time addresses are RVAs
                       SectionAlignment=SECTION_ALIGNMENT, FileAlignment=FILE_ALIGNMENT, SizeOfImage=end,
                       SizeOfHeaders=HEADERS, Subsystem=pe.IMAGE_SUBSYSTEM_EFI_APPLICATION,
                       DllCharacteristics=pe.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE
                       | pe.IMAGE_DLLCHARACTERISTICS_NX_COMPAT,
                       SizeOfStackReserve=0x100000, SizeOfStackCommit=0x1000, SizeOfHeapReserve=0x100000,
                       SizeOfHeapCommit=0x1000, NumberOfRvaAndSizes=DIRECTORIES)
    pe.DATA_DIRECTORY.pack_into(headers, OPTIONAL_AT + OPTIONAL.size
                                + pe.DATA_DIRECTORY.size * pe.IMAGE_DIRECTORY_ENTRY_BASERELOC,
                                **directory._asdict())
    for i, (name, vsize, rva, raw, pointer, characteristics) in enumerate(table):
        pe.SECTION_HEADER.pack_into(headers, SECTIONS_AT + pe.SECTION_HEADER.size * i, Name=name,
                                    VirtualSize=vsize, VirtualAddress=rva, SizeOfRawData=raw,
                                    PointerToRawData=pointer, Characteristics=characteristics)
    return bytes(headers + image)


class Arguments(cli.Parser):
    def error(self, message):  # with the usage, still in one line
        raise cli.UsageError(f"{message} (usage: elf2pe.py --entry SYMBOL IN.elf OUT.efi)")


def main(argv=None):
    parser = Arguments(prog="elf2pe", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--entry", required=True)
    parser.add_argument("elf")
    parser.add_argument("pe")
    opts = parser.parse_args(argv)
    try:
        with open(opts.elf, "rb") as f:
            pe = convert(f.read(), opts.entry)
    except OSError as e:
        raise ConvertError(f"{opts.elf}: {e.strerror}") from None
    except ConvertError as e:
        raise ConvertError(f"{opts.elf}: {e}") from None
    cli.write_file(opts.pe, pe)
    return 0


if __name__ == "__main__":
    cli.main("elf2pe", main)
