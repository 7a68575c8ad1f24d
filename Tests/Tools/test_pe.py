# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The PE reader (kavu/formats/pe.py) judged by tools that share no code with
it: its tables of fields against pefile's own declarations of the same
headers, every header of every image the build made (and the UEFI Shells
taken from Debian's firmware) against what pefile reads, section and symbol
names against llvm-readobj. Then cut and corrupted headers, each refused
with one line, and the Machine of images and TE images in a firmware's
bytes. KAVU_BUILD_DIR names the build (make host's)."""
import glob
import os
import random
import re
import struct
import subprocess
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.formats import pe  # noqa: E402
from kavu.model import targets  # noqa: E402

try:
    import pefile
except ImportError as e:
    raise SystemExit(f"test_pe: {e.name} is missing: apt-get install python3-pefile, and run under /usr/bin/python3")

BUILD = os.environ.get("KAVU_BUILD_DIR", os.path.join(TOP, "build"))
# pefile's names where they are not the PE/COFF specification's.
PEFILE_NAMES = {"Win32VersionValue": "Reserved1", "VirtualSize": "Misc_VirtualSize"}


def images():
    """Every PE image of the build: the shipped ones, their debug copies (with
    a COFF symbol and string table), the shells taken from the firmware."""
    # The targets' folders only: other tests make and remove folders of their own in the build.
    found = sorted(p for arch in targets.arches() for p in glob.glob(os.path.join(BUILD, arch, "*.efi"))
                   if not p.endswith(".signed.efi") and not os.path.basename(p).startswith("test_pe."))
    if not any(p.endswith("Kavu.efi") for p in found):
        raise AssertionError(f"no Kavu.efi in {BUILD}/*/: run make host")
    return found


def pefile_layout(declaration):
    """{field: (offset, struct format)} of a header as pefile declares it."""
    layout, at = {}, 0
    for entry in declaration[1]:
        fmt, *names = entry.split(",")
        for name in names:
            layout[name] = (at, "<" + fmt)
        at += struct.calcsize("<" + fmt)
    return layout, at


def readobj(path, what):
    return subprocess.run(["llvm-readobj", what, path], capture_output=True, text=True, check=True).stdout


class Tables(unittest.TestCase):
    def test_each_table_lays_its_header_out_as_pefile_declares_it(self):
        tables = [(pe.DOS_HEADER, "DOS_HEADER"), (pe.FILE_HEADER, "FILE_HEADER"),
                  (pe.OPTIONAL_HEADER[pe.PE32], "OPTIONAL_HEADER"),
                  (pe.OPTIONAL_HEADER[pe.PE32_PLUS], "OPTIONAL_HEADER64"),
                  (pe.DATA_DIRECTORY, "DATA_DIRECTORY"), (pe.SECTION_HEADER, "SECTION_HEADER"),
                  (pe.DEBUG_DIRECTORY, "DEBUG_DIRECTORY")]
        for table, name in tables:
            with self.subTest(name):
                theirs, size = pefile_layout(getattr(pefile.PE, f"__IMAGE_{name}_format__"))
                self.assertEqual(table.size, size)
                for field, (offset, fmt, width) in table.fields.items():
                    their_offset, their_format = theirs[PEFILE_NAMES.get(field, field)]
                    self.assertEqual((offset, width), (their_offset, struct.calcsize(their_format)), field)
                    if not fmt.endswith("s"):  # e_magic is read as the two letters
                        self.assertEqual(fmt, their_format, field)
        # Beyond pefile: the TE header (PI, volume 1) and a COFF symbol record.
        self.assertEqual((pe.TE_HEADER.size, pe.TE_HEADER.field("ImageBase").offset), (40, 16))
        self.assertEqual((pe.SYMBOL.size, pe.SYMBOL.field("SectionNumber").offset), (18, 12))

    def test_a_table_that_does_not_make_its_size_is_refused(self):
        with self.assertRaises(ValueError):
            pe.Header("header", "Header", [("A", "I"), ("B", "H")], 8)

    def test_pack_writes_the_fields_given_and_zeros(self):
        packed = pe.SECTION_HEADER.pack(Name=b".text", VirtualSize=0x1234, Characteristics=pe.IMAGE_SCN_CNT_CODE)
        self.assertEqual(packed, b".text\0\0\0" + struct.pack("<I", 0x1234) + bytes(24) + struct.pack("<I", 0x20))
        self.assertEqual(pe.SECTION_HEADER.read(packed, 0).VirtualSize, 0x1234)
        with self.assertRaises(TypeError):  # a field the header has not
            pe.SECTION_HEADER.pack(Size=1)


class Images(unittest.TestCase):
    def test_reads_every_header_as_pefile_does(self):
        for path in images():
            with self.subTest(path):
                with open(path, "rb") as f:
                    data = f.read()
                ours, theirs = pe.parse(data), pefile.PE(data=data, fast_load=True)
                self.assertEqual((ours.size, ours.at), (len(data), theirs.DOS_HEADER.e_lfanew))
                for record, header in ((ours.file, theirs.FILE_HEADER), (ours.optional, theirs.OPTIONAL_HEADER)):
                    for field, value in record._asdict().items():
                        self.assertEqual(value, getattr(header, PEFILE_NAMES.get(field, field)), field)
                self.assertEqual([tuple(d) for d in ours.directories],
                                 [(d.VirtualAddress, d.Size) for d in theirs.OPTIONAL_HEADER.DATA_DIRECTORY])
                self.assertEqual(len(ours.sections), len(theirs.sections))
                memory = theirs.get_memory_mapped_image()
                for section, other in zip(ours.sections, theirs.sections):
                    for field, value in section._asdict().items():
                        self.assertEqual(value, getattr(other, PEFILE_NAMES.get(field, field)), field)
                    rva, size = section.VirtualAddress, section.VirtualSize
                    self.assertEqual(pe.loaded(data, section), memory[rva:rva + size].ljust(size, b"\0"))
                self.assertEqual(ours.end, theirs.sections[-1].get_file_offset() + pe.SECTION_HEADER.size)
                at, size = ours.optional_field("ImageBase")
                self.assertEqual(int.from_bytes(data[at:at + size], "little"), theirs.OPTIONAL_HEADER.ImageBase)
                self.assertEqual(pe.machine(data), theirs.FILE_HEADER.Machine)
                self.assertEqual(pe.machine(b"junk" + data, 4), theirs.FILE_HEADER.Machine)

    def test_names_and_symbols_as_llvm_readobj_reads_them(self):
        with_symbols = 0
        for path in images():
            with self.subTest(path):
                with open(path, "rb") as f:
                    data = f.read()
                image = pe.parse(data)
                names = re.findall(r"^\s+Name: (\S+) \(", readobj(path, "--sections"), re.M)
                self.assertEqual(list(image.names), names)
                listed = [(name, int(value), int(section), int(storage, 16), int(aux)) for name, value, section,
                          storage, aux in re.findall(r"Name: (.*)\n\s+Value: (\d+)\n\s+Section: .*\((-?\d+)\)\n"
                                                     r"(?:\s+\w+: .*\n)*?\s+StorageClass: .*\((0x[0-9A-F]+)\)\n"
                                                     r"\s+AuxSymbolCount: (\d+)", readobj(path, "--symbols"))]
                ours = [(name, s.Value, s.SectionNumber, s.StorageClass, s.NumberOfAuxSymbols)
                        for name, s in pe.symbols(data, image.file)]
                self.assertEqual(ours, listed)
                with_symbols += bool(ours)
        self.assertGreater(with_symbols, 0)  # the debug copies have symbols: the comparison compared some

    def test_an_object_s_sections_by_their_long_names_too(self):
        objects = sorted(glob.glob(os.path.join(BUILD, "x64", "**", "*.obj"), recursive=True))
        self.assertTrue(objects, f"no objects in {BUILD}/x64")
        for path in objects[:10]:
            with self.subTest(path):
                with open(path, "rb") as f:
                    data = f.read()
                header, sections = pe.coff(data, 0)
                self.assertEqual([pe.section_name(data, header, s) for s in sections],
                                 re.findall(r"^\s+Name: (\S+) \(", readobj(path, "--sections"), re.M))


class Broken(unittest.TestCase):
    def parse(self, data):
        """None, or the one line parse refused data with; any other fault fails."""
        try:
            pe.parse(data)
        except pe.ImageError as e:
            self.assertTrue(str(e) and "\n" not in str(e), repr(e))
            return str(e)
        return None

    def test_cut_headers_are_refused_in_one_line(self):
        for arch in ("x64", "ia32"):
            with open(os.path.join(BUILD, arch, "Kavu.efi"), "rb") as f:
                data = f.read()
            end = pe.parse(data).end
            for cut in range(end):
                with self.subTest(arch, cut=cut):
                    self.assertIsNotNone(self.parse(data[:cut]))
            self.assertIsNone(self.parse(data[:end]))  # the headers are all it reads

    def test_broken_fields_are_named(self):
        with open(os.path.join(BUILD, "x64", "Kavu.efi"), "rb") as f:
            data = f.read()
        image = pe.parse(data)
        optional = image.optional_at

        def patched(at, fmt, value):
            broken = bytearray(data)
            struct.pack_into(fmt, broken, at, value)
            return bytes(broken)

        count = optional + pe.OPTIONAL_HEADER[pe.PE32_PLUS].field("NumberOfRvaAndSizes").offset
        table = image.end - pe.SECTION_HEADER.size * len(image.sections)
        past = (len(data) - table) // pe.SECTION_HEADER.size  # the first section header the file cannot hold
        cases = [
            ("no MZ header", b"ZM" + data[2:]),
            ("no PE signature", patched(image.at, "<I", 0)),
            ("no PE signature", patched(pefile.PE(data=data, fast_load=True).DOS_HEADER.get_field_absolute_offset(
                "e_lfanew"), "<I", len(data))),
            ("optional header Magic 0x107", patched(optional, "<H", 0x107)),
            ("17 data directories do not fit SizeOfOptionalHeader 240", patched(count, "<I", 17)),
            (f"the section header at {table + pe.SECTION_HEADER.size * past:#x} is cut off ({len(data)} bytes)",
             patched(image.at + 4 + 2, "<H", past + 1)),
        ]
        for reason, broken in cases:
            with self.subTest(reason):
                self.assertIn(reason, self.parse(broken) or "")

    def test_random_corruption_of_the_headers_is_read_or_refused_in_one_line(self):
        rng = random.Random(20261225)
        for path in images()[:6]:
            with open(path, "rb") as f:
                data = f.read()
            end = pe.parse(data).end
            rest = data[end:]  # never corrupted: made once, not per case
            for _ in range(2000):
                head = bytearray(data[:end])
                for _ in range(rng.randrange(1, 4)):
                    head[rng.randrange(end)] ^= rng.randrange(1, 256)
                broken = bytes(head) + rest
                self.parse(broken)
                machine = pe.machine(broken)
                self.assertTrue(machine is None or machine in range(0x10000), machine)

    def test_parse_image_names_the_file(self):
        path = os.path.join(BUILD, "x64", "Kavu.efi")
        with self.assertRaises(FileNotFoundError):
            pe.parse_image(path + ".none")
        with open(path, "rb") as f:
            data = f.read()
        cut = os.path.join(BUILD, "x64", "test_pe.cut.efi")
        try:
            with open(cut, "wb") as f:
                f.write(data[:100])
            with self.assertRaises(pe.ImageError) as caught:
                pe.parse_image(cut)
            self.assertTrue(str(caught.exception).startswith(f"{cut}: "), caught.exception)
        finally:
            os.remove(cut)


def dos_pe(machine, lfanew=0x40, size=0x200):
    data = bytearray(size)
    data[:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, lfanew)
    struct.pack_into("<4sH", data, lfanew, b"PE\0\0", machine)
    return bytes(data)


def te(machine, sections=3, subsystem=11):
    """A TE header (PI, volume 1): "VZ", Machine, sections, subsystem, then 34 bytes."""
    return b"VZ" + struct.pack("<HBB", machine, sections, subsystem) + bytes(34)


class Firmware(unittest.TestCase):
    def test_machine_of_the_image_at_an_offset(self):
        self.assertEqual(pe.machine(dos_pe(0xAA64)), 0xAA64)
        self.assertEqual(pe.machine(b"\xff" * 16 + dos_pe(0x14C), 16), 0x14C)
        self.assertIsNone(pe.machine(b"\xff" * 16 + dos_pe(0x14C), 15))
        self.assertIsNone(pe.machine(dos_pe(0x14C, lfanew=0x20)))  # inside the DOS header
        self.assertIsNone(pe.machine(dos_pe(0x14C, lfanew=0x1000, size=0x1100)))  # too far for an image's
        self.assertIsNone(pe.machine(dos_pe(0x14C)[:0x40 + 4 + 10]))  # the file header cut
        self.assertIsNone(pe.machine(b"MZ"))

    def test_machines_in_a_firmware_s_bytes(self):
        known = {0x14C, 0x8664, 0x5064, 0x1C2}
        # A PE image counts with any Machine; a TE one only with a known
        # Machine, some sections and an EFI subsystem.
        data = (b"\xff" * 100 + dos_pe(0x8664) + b"MZ" * 3 + te(0x14C) + te(0xAA64) + te(0x5064, sections=0)
                + te(0x1C2, subsystem=3) + b"\xff" * 7 + dos_pe(0xEBC))
        self.assertEqual(pe.machines_in(data, known), {0x8664, 0x14C, 0xEBC})
        self.assertEqual(pe.machines_in(b"\xff" * 1000 + te(0x14C)[:39], known), set())  # a TE header cut
        self.assertEqual(pe.machines_in(b"\xff" * 1000, known), set())


if __name__ == "__main__":
    unittest.main()
