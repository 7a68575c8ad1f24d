# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads PE/COFF images and objects (PE/COFF specification, sections 3-5)
and the PI's TE images. Each header is a table of its fields, (name, struct
format) in order, as PE/COFF and PI declare them: every offset read or
written anywhere comes from these tables. A header that is not there whole,
or does not hold, is an ImageError, in one line.

  parse(data), parse_image(path)   Image: the headers of a PE image as records
  coff(data, at)                   the COFF file header at at and the section headers after it
  section_name, symbols            names through the COFF string table, the symbol records
  loaded(data, section)            a section's bytes as a loader maps them
  machine(data, at), machines_in(data, known)   the Machine of images in a firmware file
  HEADER.read(data, at), .value(data, at, name), .pack(**fields), .field(name)   one header, by its table
"""
import struct
import typing

DOS_MAGIC = b"MZ"
SIGNATURE = b"PE\0\0"  # at e_lfanew, before the COFF file header
TE_SIGNATURE = b"VZ"  # EFI_TE_IMAGE_HEADER_SIGNATURE (PI, volume 1)
PE32, PE32_PLUS = 0x10B, 0x20B  # the optional header's Magic

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020

IMAGE_SUBSYSTEM_EFI_APPLICATION = 10
IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12
IMAGE_SUBSYSTEM_EFI_ROM = 13
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100

IMAGE_DIRECTORY_ENTRY_IMPORT = 1
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5
IMAGE_DIRECTORY_ENTRY_DEBUG = 6

IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040
IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080
IMAGE_SCN_MEM_DISCARDABLE = 0x02000000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_READ = 0x40000000
IMAGE_SCN_MEM_WRITE = 0x80000000

IMAGE_SYM_CLASS_EXTERNAL = 2
IMAGE_SYM_DTYPE_FUNCTION = 2  # in the upper bits of Type, above the base type's four


class ImageError(Exception):
    """A check that does not hold, in one line. Raised, never asserted:
    python3 -O would drop an assert, and the check with it."""


def require(holds, what):
    if not holds:
        raise ImageError(what)


class Field(typing.NamedTuple):
    offset: int  # from the start of its header
    format: str  # struct's, little-endian
    size: int


class Header:
    """One header as the table of its fields: (name, struct format) in order,
    a format ending in "x" padding that names no field. Reads a header into a
    record of its fields and packs one from them (fields not given are 0)."""

    def __init__(self, what, record, fields, size):
        self.what = what
        self.format = "<" + "".join(fmt for _, fmt in fields)
        self.size = struct.calcsize(self.format)
        if self.size != size:  # the table against the size PE/COFF gives the header
            raise ValueError(f"{what}: its table of fields makes {self.size} bytes, not {size}")
        self.fields, at = {}, 0
        for name, fmt in fields:
            width = struct.calcsize("<" + fmt)
            if not fmt.endswith("x"):
                self.fields[name] = Field(at, "<" + fmt, width)
            at += width
        self.record = typing.NamedTuple(record, [(name, bytes if f.format.endswith("s") else int)
                                                 for name, f in self.fields.items()])
        self.zero = {name: b"" if f.format.endswith("s") else 0 for name, f in self.fields.items()}

    def field(self, name):
        return self.fields[name]

    def read(self, data, at):
        self._whole(data, at, self.size)
        return self.record._make(struct.unpack_from(self.format, data, at))

    def value(self, data, at, name):
        """One field of the header at at, the rest of it not read."""
        field = self.fields[name]
        self._whole(data, at, field.offset + field.size)
        return struct.unpack_from(field.format, data, at + field.offset)[0]

    def _whole(self, data, at, size):
        if at < 0 or at + size > len(data):
            raise ImageError(f"the {self.what} at {at:#x} is cut off ({len(data)} bytes)")

    def pack(self, **fields):
        return struct.pack(self.format, *self.record(**{**self.zero, **fields}))

    def pack_into(self, buffer, at, **fields):
        buffer[at:at + self.size] = self.pack(**fields)


def _optional(word, base_of_data):
    """The optional header's fields; word is the format of those PE32+
    widens to 64 bits, base_of_data PE32's one field more."""
    return [("Magic", "H"), ("MajorLinkerVersion", "B"), ("MinorLinkerVersion", "B"), ("SizeOfCode", "I"),
            ("SizeOfInitializedData", "I"), ("SizeOfUninitializedData", "I"), ("AddressOfEntryPoint", "I"),
            ("BaseOfCode", "I"), *base_of_data, ("ImageBase", word), ("SectionAlignment", "I"),
            ("FileAlignment", "I"), ("MajorOperatingSystemVersion", "H"), ("MinorOperatingSystemVersion", "H"),
            ("MajorImageVersion", "H"), ("MinorImageVersion", "H"), ("MajorSubsystemVersion", "H"),
            ("MinorSubsystemVersion", "H"), ("Win32VersionValue", "I"), ("SizeOfImage", "I"), ("SizeOfHeaders", "I"),
            ("CheckSum", "I"), ("Subsystem", "H"), ("DllCharacteristics", "H"), ("SizeOfStackReserve", word),
            ("SizeOfStackCommit", word), ("SizeOfHeapReserve", word), ("SizeOfHeapCommit", word),
            ("LoaderFlags", "I"), ("NumberOfRvaAndSizes", "I")]


DOS_HEADER = Header("DOS header", "DosHeader", [("e_magic", "2s"), ("", "58x"), ("e_lfanew", "I")], 64)
FILE_HEADER = Header("COFF file header", "FileHeader", [
    ("Machine", "H"), ("NumberOfSections", "H"), ("TimeDateStamp", "I"), ("PointerToSymbolTable", "I"),
    ("NumberOfSymbols", "I"), ("SizeOfOptionalHeader", "H"), ("Characteristics", "H")], 20)
OPTIONAL_HEADER = {
    PE32: Header("PE32 optional header", "OptionalHeader32", _optional("I", [("BaseOfData", "I")]), 96),
    PE32_PLUS: Header("PE32+ optional header", "OptionalHeader64", _optional("Q", []), 112),
}
DATA_DIRECTORY = Header("data directory", "DataDirectory", [("VirtualAddress", "I"), ("Size", "I")], 8)
SECTION_HEADER = Header("section header", "SectionHeader", [
    ("Name", "8s"), ("VirtualSize", "I"), ("VirtualAddress", "I"), ("SizeOfRawData", "I"),
    ("PointerToRawData", "I"), ("PointerToRelocations", "I"), ("PointerToLinenumbers", "I"),
    ("NumberOfRelocations", "H"), ("NumberOfLinenumbers", "H"), ("Characteristics", "I")], 40)
SYMBOL = Header("COFF symbol", "Symbol", [
    ("Name", "8s"), ("Value", "I"), ("SectionNumber", "h"), ("Type", "H"), ("StorageClass", "B"),
    ("NumberOfAuxSymbols", "B")], 18)
DEBUG_DIRECTORY = Header("debug directory entry", "DebugDirectory", [
    ("Characteristics", "I"), ("TimeDateStamp", "I"), ("MajorVersion", "H"), ("MinorVersion", "H"), ("Type", "I"),
    ("SizeOfData", "I"), ("AddressOfRawData", "I"), ("PointerToRawData", "I")], 28)
TE_HEADER = Header("TE header", "TeHeader", [
    ("Signature", "2s"), ("Machine", "H"), ("NumberOfSections", "B"), ("Subsystem", "B"), ("StrippedSize", "H"),
    ("AddressOfEntryPoint", "I"), ("BaseOfCode", "I"), ("ImageBase", "Q"), ("DataDirectory", "16s")], 40)


class Image(typing.NamedTuple):
    """The headers of a PE image, each a record of its table's fields."""
    size: int  # of the file
    at: int  # where the PE signature is: e_lfanew
    file: FILE_HEADER.record
    optional: typing.Union[OPTIONAL_HEADER[PE32].record, OPTIONAL_HEADER[PE32_PLUS].record]
    directories: typing.Tuple[DATA_DIRECTORY.record, ...]  # NumberOfRvaAndSizes of them
    sections: typing.Tuple[SECTION_HEADER.record, ...]
    names: typing.Tuple[str, ...]  # the sections', long ones through the string table

    @property
    def optional_at(self):
        return self.at + len(SIGNATURE) + FILE_HEADER.size

    @property
    def end(self):
        """Where the section table ends: the headers a loader reads end there."""
        return self.optional_at + self.file.SizeOfOptionalHeader + SECTION_HEADER.size * len(self.sections)

    def optional_field(self, name):
        """(file offset, size) of a field of the optional header."""
        field = OPTIONAL_HEADER[self.optional.Magic].field(name)
        return self.optional_at + field.offset, field.size

    def directory(self, index):
        """A data directory, (RVA, size); an image may list fewer than all."""
        return self.directories[index] if index < len(self.directories) else DATA_DIRECTORY.record(0, 0)


def signature_at(data, at=0):
    """Where the PE signature of the image at data[at:] is, from its DOS header."""
    require(data[at:at + len(DOS_MAGIC)] == DOS_MAGIC and at + DOS_HEADER.size <= len(data), "no MZ header")
    pe = at + DOS_HEADER.read(data, at).e_lfanew
    require(data[pe:pe + len(SIGNATURE)] == SIGNATURE, "no PE signature")
    return pe


def coff(data, at):
    """(the COFF file header at at, the section headers after its optional
    header): an image's after its PE signature, an object's at 0."""
    header = FILE_HEADER.read(data, at)
    table = at + FILE_HEADER.size + header.SizeOfOptionalHeader
    return header, tuple(SECTION_HEADER.read(data, table + SECTION_HEADER.size * n)
                         for n in range(header.NumberOfSections))


def parse(data):
    pe = signature_at(data)
    header, sections = coff(data, pe + len(SIGNATURE))
    optional_at = pe + len(SIGNATURE) + FILE_HEADER.size
    magic = OPTIONAL_HEADER[PE32].value(data, optional_at, "Magic")  # the first field of either
    require(magic in OPTIONAL_HEADER, f"optional header Magic {magic:#x}: neither PE32 nor PE32+")
    layout = OPTIONAL_HEADER[magic]
    optional = layout.read(data, optional_at)
    count = optional.NumberOfRvaAndSizes
    require(layout.size + DATA_DIRECTORY.size * count <= header.SizeOfOptionalHeader,
            f"{count} data directories do not fit SizeOfOptionalHeader {header.SizeOfOptionalHeader}")
    directories = tuple(DATA_DIRECTORY.read(data, optional_at + layout.size + DATA_DIRECTORY.size * n)
                        for n in range(count))
    return Image(len(data), pe, header, optional, directories, sections,
                 tuple(section_name(data, header, s) for s in sections))


def parse_image(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        return parse(data)
    except ImageError as e:
        raise ImageError(f"{path}: {e}") from None


def loaded(data, section):
    """A section's bytes as a loader maps them: its file data up to
    VirtualSize, zeros after."""
    raw = section.PointerToRawData
    return data[raw:raw + min(section.VirtualSize, section.SizeOfRawData)].ljust(section.VirtualSize, b"\0")


def string_table(header):
    """Where the COFF string table is: after the symbol table, none without one."""
    return header.PointerToSymbolTable + SYMBOL.size * header.NumberOfSymbols if header.PointerToSymbolTable else None


def _string(data, header, offset):
    table = string_table(header)
    require(table is not None, f"a name at offset {offset} of a string table there is none of")
    end = data.find(b"\0", table + offset)
    require(table + offset < len(data) and end >= 0, f"a name at offset {offset} of the string table is cut off")
    return data[table + offset:end].decode("utf-8", "replace")


def section_name(data, header, section):
    """A section's name; "/N" is the name at offset N of the string table."""
    name = section.Name.rstrip(b"\0")
    if name.startswith(b"/") and name[1:].isdigit() and header.PointerToSymbolTable:
        return _string(data, header, int(name[1:]))
    return name.decode("ascii", "replace")


def symbols(data, header):
    """(name, SYMBOL record) of each symbol of the table, auxiliary records skipped."""
    n = 0
    while header.PointerToSymbolTable and n < header.NumberOfSymbols:
        symbol = SYMBOL.read(data, header.PointerToSymbolTable + SYMBOL.size * n)
        n += 1 + symbol.NumberOfAuxSymbols
        if symbol.Name[:4] == bytes(4):  # then the rest is an offset in the string table
            name = _string(data, header, struct.unpack_from("<I", symbol.Name, 4)[0])
        else:
            name = symbol.Name.rstrip(b"\0").decode("utf-8", "replace")
        yield name, symbol


SIGNATURE_WITHIN = 0x1000  # of the DOS header, in any image a firmware carries: the bound of a scan


def machine(data, at=0):
    """The Machine field of the PE image at data[at:], or None if there is none."""
    try:
        pe = signature_at(data, at)
        require(DOS_HEADER.size <= pe - at < SIGNATURE_WITHIN, "not an image's PE signature")
        return FILE_HEADER.read(data, pe + len(SIGNATURE)).Machine
    except ImageError:
        return None


EFI_SUBSYSTEMS = (IMAGE_SUBSYSTEM_EFI_APPLICATION, IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
                  IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, IMAGE_SUBSYSTEM_EFI_ROM)


def machines_in(data, known):
    """The Machine of each PE or TE image a firmware file holds uncompressed
    (SEC and PEI run in place from flash, so every EDK II firmware has some;
    a variable store has none). A TE image counts only with a Machine in
    known: its signature is two letters, which data may hold by chance."""
    found = set()
    at = data.find(DOS_MAGIC)
    while at >= 0:
        if (pe_machine := machine(data, at)) is not None:
            found.add(pe_machine)
        at = data.find(DOS_MAGIC, at + 1)
    at = data.find(TE_SIGNATURE)
    while at >= 0:
        if at + TE_HEADER.size <= len(data):
            te = TE_HEADER.read(data, at)
            if te.Machine in known and 0 < te.NumberOfSections < 16 and te.Subsystem in EFI_SUBSYSTEMS:
                found.add(te.Machine)
        at = data.find(TE_SIGNATURE, at + 1)
    return found
