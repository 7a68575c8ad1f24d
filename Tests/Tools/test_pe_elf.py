# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The ELF that gdb gets for a 32-bit ARM image (kavu/formats/pe_elf.py), from
the build's ARM debug copies, judged by tools that share no code with it:
pefile and llvm-readobj read the PE image, pyelftools the ELF written and
the DWARF of both. Every section at ImageBase + RVA with its bytes, every
external symbol at its address (functions with the Thumb bit), and every
address the DWARF gives of code as in the image, bit 0 cleared.
KAVU_BUILD_DIR names the build (make host's)."""
import inspect
import io
import os
import re
import subprocess
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.formats import pe, pe_elf  # noqa: E402

try:
    import pefile
    from elftools.dwarf.dwarfinfo import DebugSectionDescriptor, DWARFInfo, DwarfConfig
    from elftools.elf.elffile import ELFFile
except ImportError as e:
    raise SystemExit(f"test_pe_elf: {e.name} is missing: apt-get install python3-pefile python3-pyelftools, "
                     "and run under /usr/bin/python3")

BUILD = os.environ.get("KAVU_BUILD_DIR", os.path.join(TOP, "build"))
DEBUG = [".debug_abbrev", ".debug_info", ".debug_line", ".debug_loc", ".debug_ranges", ".debug_str"]


def built(name):
    path = os.path.join(BUILD, "arm", name)
    if not os.path.exists(path):
        raise AssertionError(f"{path} not built: run make host, then make debug ARCH=arm")
    with open(path, "rb") as f:
        return path, f.read()


def pe_sections(path, data):
    """{name: (pefile's section, its bytes as loaded)}, the names as llvm-readobj reads them."""
    image = pefile.PE(data=data, fast_load=True)
    listed = subprocess.run(["llvm-readobj", "--sections", path], capture_output=True, text=True, check=True).stdout
    names = re.findall(r"^\s+Name: (\S+) \(", listed, re.M)
    memory = image.get_memory_mapped_image()
    return image, {name: (s, memory[s.VirtualAddress:s.VirtualAddress + s.Misc_VirtualSize])
                   for name, s in zip(names, image.sections)}


def pe_symbols(path):
    """(name, value, section number, is a function) of each external symbol llvm-readobj lists."""
    listed = subprocess.run(["llvm-readobj", "--symbols", path], capture_output=True, text=True, check=True).stdout
    return [(name, int(value), int(section), kind == "Function")
            for name, value, section, kind, storage in
            re.findall(r"Name: (.*)\n\s+Value: (\d+)\n\s+Section: .*\((-?\d+)\)\n\s+BaseType: .*\n"
                       r"\s+ComplexType: (\w+).*\n\s+StorageClass: (\w+)", listed)
            if storage == "External" and int(section) > 0]


def dwarf(contents):
    """pyelftools' reading of DWARF sections given as {name: bytes}."""
    def section(name):
        if name not in contents:
            return None
        return DebugSectionDescriptor(io.BytesIO(contents[name]), name, None, len(contents[name]), 0)

    given = {f"{name}_sec": section(f".{name}") for name in ("debug_info", "debug_abbrev", "debug_str", "debug_loc",
                                                             "debug_ranges", "debug_line")}
    # Every other section this pyelftools takes (newer ones take more), as absent.
    none = {p: None for p in inspect.signature(DWARFInfo.__init__).parameters if p.endswith("_sec") and p not in given}
    return DWARFInfo(DwarfConfig(little_endian=True, machine_arch="ARM", default_address_size=4), **given, **none)


def code_addresses(info):
    """The addresses of the rows of each sequence of the line tables, and the
    DW_AT_low_pc of each DIE."""
    sequences, low = [], []
    for unit in info.iter_CUs():
        rows = []
        for entry in info.line_program_for_CU(unit).get_entries():
            if entry.state is not None:
                rows.append(entry.state.address)
                if entry.state.end_sequence:
                    sequences.append(rows)
                    rows = []
        low += [d.attributes["DW_AT_low_pc"].value for d in unit.iter_DIEs() if "DW_AT_low_pc" in d.attributes]
    return sequences, low


class PeElf(unittest.TestCase):
    def converted(self, name):
        path, data = built(name)
        elf = pe_elf.elf_of(data)
        image, sections = pe_sections(path, data)
        return path, image, sections, ELFFile(io.BytesIO(elf))

    def test_every_section_at_its_address_with_its_bytes(self):
        for name in ("Kavu.debug.efi", "KavuCheck.debug.efi"):
            with self.subTest(name):
                _, image, sections, elf = self.converted(name)
                base = image.OPTIONAL_HEADER.ImageBase
                self.assertEqual((elf["e_machine"], elf["e_entry"]),
                                 ("EM_ARM", base + image.OPTIONAL_HEADER.AddressOfEntryPoint))
                for section_name, (section, content) in sections.items():
                    written = elf.get_section_by_name(section_name)
                    self.assertIsNotNone(written, section_name)
                    if section_name.startswith(".debug_"):
                        continue
                    self.assertEqual(written["sh_addr"], base + section.VirtualAddress, section_name)
                    self.assertEqual(written.data(), content.ljust(section.Misc_VirtualSize, b"\0"), section_name)
                    flags = section.Characteristics
                    self.assertEqual(bool(written["sh_flags"] & 4), bool(flags & pe.IMAGE_SCN_MEM_EXECUTE))
                    self.assertEqual(bool(written["sh_flags"] & 1), bool(flags & pe.IMAGE_SCN_MEM_WRITE))
                self.assertTrue(set(DEBUG) <= set(sections), sorted(sections))

    def test_every_external_symbol_at_its_address(self):
        for name in ("Kavu.debug.efi", "KavuCheck.debug.efi"):
            with self.subTest(name):
                path, image, sections, elf = self.converted(name)
                by_number = list(sections.values())
                written = {s.name: s for s in elf.get_section_by_name(".symtab").iter_symbols()}
                listed = pe_symbols(path)
                self.assertIn("main" if name == "Kavu.debug.efi" else "KavuCheckEntry",
                              [symbol for symbol, *_ in listed])
                for symbol, value, number, function in listed:
                    section, _ = by_number[number - 1]
                    code = section.Characteristics & pe.IMAGE_SCN_MEM_EXECUTE
                    address = image.OPTIONAL_HEADER.ImageBase + section.VirtualAddress + value
                    self.assertEqual(written[symbol]["st_value"], address + (1 if function and code else 0), symbol)
                    self.assertEqual(written[symbol]["st_info"]["type"], "STT_FUNC" if function else "STT_NOTYPE")
                text = elf.get_section_by_name(".text")["sh_addr"]
                self.assertEqual(written["$t"]["st_value"], text)  # the code is Thumb

    def test_dwarf_addresses_of_code_lose_the_thumb_bit_and_nothing_else(self):
        for name in ("Kavu.debug.efi", "KavuCheck.debug.efi"):
            with self.subTest(name):
                _, _, sections, elf = self.converted(name)
                text, _ = sections[".text"]
                start = pefile.PE(data=built(name)[1], fast_load=True).OPTIONAL_HEADER.ImageBase + text.VirtualAddress
                code = range(start, start + text.Misc_VirtualSize)
                image_lines, image_low = code_addresses(dwarf({n: c for n, (_, c) in sections.items() if n in DEBUG}))
                elf_lines, elf_low = code_addresses(elf.get_dwarf_info())
                self.assertGreater(sum(map(len, image_lines)), 50)
                self.assertTrue(any(rows[0] & 1 for rows in image_lines), "no Thumb bit in the image's line table")
                # A sequence starts at an address given whole, each row after it an advance from there.
                self.assertEqual(elf_lines, [[a - (rows[0] & 1 if rows[0] in code else 0) for a in rows]
                                             for rows in image_lines])
                self.assertEqual(elf_low, [a & ~1 if a in code else a for a in image_low])
                self.assertFalse([hex(rows[0]) for rows in elf_lines if rows[0] in code and rows[0] & 1])
                self.assertFalse([hex(a) for a in elf_low if a in code and a & 1])

    def test_what_is_no_arm_image_is_refused_in_one_line(self):
        _, data = built("Kavu.debug.efi")
        with open(os.path.join(BUILD, "x64", "Kavu.efi"), "rb") as f:
            x64 = f.read()
        for what, broken, reason in [("an X64 image", x64, "Machine 0x8664, not 32-bit ARM (0x1c2)"),
                                     ("no MZ", b"ZM" + data[2:], "no MZ header"),
                                     ("cut headers", data[:0x100], "is cut off")]:
            with self.subTest(what):
                with self.assertRaises(pe.ImageError) as caught:
                    pe_elf.elf_of(broken)
                self.assertIn(reason, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
