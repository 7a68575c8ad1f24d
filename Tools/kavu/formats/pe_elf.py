# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A 32-bit ARM PE image's sections and symbols as an ELF file, for a gdb
whose BFD reads no ARM PE (gdb-multiarch 13's says "file format not
recognized" for Machine 0x1c2). Nothing is relinked: every section keeps
its address (ImageBase + RVA) and bytes, and the COFF symbols become ELF
symbols, functions with bit 0 set, as ELF marks Thumb code; a "$t" mapping
symbol says the code is Thumb. The DWARF sections come across with one
change: lld-link sets bit 0, the Thumb bit, in every address it writes of
a symbol in an executable section, the DWARF's too, where gdb wants the
address of the instruction; so those addresses get bit 0 cleared.

  elf_of(pe_bytes) -> ELF bytes; input it cannot convert is a pe.ImageError
"""
import struct

from kavu.formats import pe

EM_ARM = 40
IMAGE_FILE_MACHINE_ARMTHUMB_MIXED = 0x1C2
SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_NOBITS = 1, 2, 3, 8
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 1, 2, 4
STB_LOCAL, STB_GLOBAL = 0, 1
STT_NOTYPE, STT_FUNC = 0, 2


class Strings:
    def __init__(self):
        self.data = bytearray(b"\0")

    def add(self, name):
        at = len(self.data)
        self.data += name.encode() + b"\0"
        return at


def uleb(data, at):
    value = shift = 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


FIXED = {0x05: 2, 0x06: 4, 0x07: 8, 0x0B: 1, 0x0C: 1, 0x0E: 4, 0x10: 4, 0x11: 1, 0x12: 2, 0x13: 4, 0x14: 8,
         0x17: 4, 0x19: 0, 0x20: 8}  # DWARF 4 forms of a fixed size
DW_FORM_ADDR, DW_FORM_EXPRLOC, DW_FORM_INDIRECT, DW_OP_ADDR = 0x01, 0x18, 0x16, 0x03


class Thumb:
    """Clears bit 0 of the 4-byte addresses in code, in place."""

    def __init__(self, code_ranges):
        self.code = code_ranges

    def fix(self, data, at):
        value, = struct.unpack_from("<I", data, at)
        if value & 1 and any(start <= value < end for start, end in self.code):
            struct.pack_into("<I", data, at, value & ~1)

    def info(self, info, abbrev):
        tables = {}

        def table(offset):
            if offset not in tables:
                codes, at = {}, offset
                while True:
                    code, at = uleb(abbrev, at)
                    if code == 0:
                        break
                    _, at = uleb(abbrev, at)  # tag
                    at += 1  # children
                    attributes = []
                    while True:
                        name, at = uleb(abbrev, at)
                        form, at = uleb(abbrev, at)
                        if name == 0 and form == 0:
                            break
                        attributes.append(form)
                    codes[code] = attributes
                tables[offset] = codes
            return tables[offset]

        unit = 0
        while unit + 11 <= len(info):
            length, version, offset, size = struct.unpack_from("<IHIB", info, unit)
            if version != 4 or size != 4:
                raise pe.ImageError(f"DWARF unit version {version}, address size {size}: only 4 and 4 are read")
            codes, at, end = table(offset), unit + 11, unit + 4 + length
            while at < end:
                code, at = uleb(info, at)
                for form in codes.get(code, []):
                    while form == DW_FORM_INDIRECT:
                        form, at = uleb(info, at)
                    if form == DW_FORM_ADDR:
                        self.fix(info, at)
                        at += 4
                    elif form == DW_FORM_EXPRLOC or form == 0x09:
                        n, at = uleb(info, at)
                        if form == DW_FORM_EXPRLOC and n == 5 and info[at] == DW_OP_ADDR:
                            self.fix(info, at + 1)
                        at += n
                    elif form in (0x0A, 0x03, 0x04):  # block1, block2, block4
                        width = {0x0A: 1, 0x03: 2, 0x04: 4}[form]
                        n = int.from_bytes(info[at:at + width], "little")
                        at += width + n
                    elif form == 0x08:  # string
                        at = info.index(b"\0", at) + 1
                    elif form in (0x0D, 0x0F, 0x15):  # sdata, udata, ref_udata
                        _, at = uleb(info, at)
                    elif form in FIXED:
                        at += FIXED[form]
                    else:
                        raise pe.ImageError(f"DWARF form {form:#x} not read")
            unit = end

    def line(self, line):
        unit = 0
        while unit + 10 <= len(line):
            length, version, header = struct.unpack_from("<IHI", line, unit)
            end = unit + 4 + length
            # After those 10 bytes: minimum_instruction_length,
            # maximum_operations_per_instruction (from version 4 on),
            # default_is_stmt, line_base, line_range, then opcode_base and
            # the lengths of the standard opcodes 1 to opcode_base - 1.
            base_at = unit + 10 + (5 if version >= 4 else 4)
            opcode_base = line[base_at]
            lengths = line[base_at + 1:base_at + opcode_base]
            at = unit + 10 + header
            while at < end:
                op = line[at]
                at += 1
                if op == 0:
                    n, at = uleb(line, at)
                    if line[at] == 2 and n == 5:  # DW_LNE_set_address
                        self.fix(line, at + 1)
                    at += n
                elif op == 9:  # DW_LNS_fixed_advance_pc
                    at += 2
                elif op < opcode_base:
                    for _ in range(lengths[op - 1]):
                        _, at = uleb(line, at)
            unit = end

    def ranges(self, data):
        for at in range(0, len(data) - 3, 4):  # pairs of addresses, a base selection, or the 0 0 end
            self.fix(data, at)

    def loc(self, data):
        at = 0
        while at + 8 <= len(data):
            begin, end = struct.unpack_from("<II", data, at)
            self.fix(data, at)
            self.fix(data, at + 4)
            at += 8
            if (begin, end) == (0, 0) or begin == 0xFFFFFFFF:
                continue
            n, = struct.unpack_from("<H", data, at)
            at += 2 + n


def elf_of(pe_bytes):
    data = pe_bytes
    image = pe.parse(data)
    header = image.file
    if header.Machine != IMAGE_FILE_MACHINE_ARMTHUMB_MIXED:
        raise pe.ImageError(f"Machine {header.Machine:#x}, not 32-bit ARM ({IMAGE_FILE_MACHINE_ARMTHUMB_MIXED:#x})")
    entry, base = image.optional.AddressOfEntryPoint, image.optional.ImageBase

    sections = []  # (name, address, bytes, flags, type)
    for name, section in zip(image.names, image.sections):
        if name.startswith(".debug_"):
            raw = section.PointerToRawData
            sections.append((name, 0, data[raw:raw + section.VirtualSize], 0, SHT_PROGBITS))
            continue
        characteristics = section.Characteristics
        flags = SHF_ALLOC | (SHF_EXECINSTR if characteristics & (pe.IMAGE_SCN_CNT_CODE | pe.IMAGE_SCN_MEM_EXECUTE)
                             else 0) | (SHF_WRITE if characteristics & pe.IMAGE_SCN_MEM_WRITE else 0)
        sections.append((name, base + section.VirtualAddress, pe.loaded(data, section), flags, SHT_PROGBITS))

    code = [(a, a + len(c)) for _, a, c, f, _ in sections if f & SHF_EXECINSTR]
    thumb = Thumb(code)
    debug = {name: i for i, (name, *_rest) in enumerate(sections) if name.startswith(".debug_")}

    def patched(name, fix, *more):
        if name in debug:
            i = debug[name]
            content = bytearray(sections[i][2])
            fix(content, *[bytes(sections[debug[m]][2]) for m in more])
            sections[i] = sections[i][:2] + (bytes(content),) + sections[i][3:]

    if ".debug_abbrev" in debug:
        patched(".debug_info", thumb.info, ".debug_abbrev")
    patched(".debug_line", thumb.line)
    patched(".debug_ranges", thumb.ranges)
    patched(".debug_loc", thumb.loc)

    names, strings = Strings(), Strings()
    symbols = [struct.pack("<IIIBBH", 0, 0, 0, 0, 0, 0)]
    text = next((i for i, s in enumerate(sections) if s[3] & SHF_EXECINSTR), None)
    if text is not None:
        symbols.append(struct.pack("<IIIBBH", strings.add("$t"), sections[text][1], 0,
                                   (STB_LOCAL << 4) | STT_NOTYPE, 0, text + 1))
    locals_end = len(symbols)
    for name, symbol in pe.symbols(data, header):
        number = symbol.SectionNumber
        if number <= 0 or number > len(sections) or symbol.StorageClass != pe.IMAGE_SYM_CLASS_EXTERNAL:
            continue  # defined, external only
        section = sections[number - 1]
        function = (symbol.Type >> 4) == pe.IMAGE_SYM_DTYPE_FUNCTION
        address = section[1] + symbol.Value + (1 if function and section[3] & SHF_EXECINSTR else 0)
        symbols.append(struct.pack("<IIIBBH", strings.add(name), address, 0,
                                   (STB_GLOBAL << 4) | (STT_FUNC if function else STT_NOTYPE), 0, number))

    # Layout: ELF header, section contents, the symbol and string tables,
    # then the section headers.
    body = bytearray(52)
    headers = [bytes(40)]

    def place(name, kind, flags, address, content, link=0, info=0, align=4, entsize=0, name_at=None):
        while len(body) % align:
            body.append(0)
        headers.append(struct.pack("<IIIIIIIIII", names.add(name) if name_at is None else name_at, kind, flags,
                                   address, len(body), len(content), link, info, align, entsize))
        body.extend(content)

    for name, address, content, flags, kind in sections:
        place(name, kind, flags, address, content, align=4 if flags else 1)
    symtab = len(headers)
    place(".symtab", SHT_SYMTAB, 0, 0, b"".join(symbols), link=symtab + 1, info=locals_end, entsize=16)
    place(".strtab", SHT_STRTAB, 0, 0, bytes(strings.data), align=1)
    shstrndx = len(headers)
    at = names.add(".shstrtab")
    place(".shstrtab", SHT_STRTAB, 0, 0, bytes(names.data), align=1, name_at=at)
    while len(body) % 4:
        body.append(0)
    shoff = len(body)
    body += b"".join(headers)
    struct.pack_into("<16sHHIIIIIHHHHHH", body, 0, b"\x7fELF\x01\x01\x01" + bytes(9), 2, EM_ARM, 1,
                     base + entry, 0, shoff, 0x05000000, 52, 0, 0, 40, len(headers), shstrndx)
    return bytes(body)
