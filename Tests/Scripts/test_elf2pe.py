# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The ELF-to-PE converter on small RISC-V programs that the test compiles
and links as the build does (RELA and RELR relocations), judged by tools
that share no code with it: llvm-readelf and pyelftools read the ELF,
llvm-readobj and pefile the PE. Then copies broken one field at a time,
programs the linker makes with what the converter refuses, bad command
lines, and thousands of random corruptions: each refusal is one line."""
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(TOP, "Scripts")]
import elf2pe  # noqa: E402

try:
    import pefile
    from elftools.elf.elffile import ELFFile
except ImportError as e:
    raise SystemExit(f"test_elf2pe: {e.name} is missing: apt-get install python3-pefile python3-pyelftools, "
                     "and run under /usr/bin/python3")

ELF2PE = os.path.join(TOP, "Scripts", "elf2pe.py")

# As Scripts/cmake/uefi-toolchain.cmake compiles and links for riscv64.
CFLAGS = ["--target=riscv64-unknown-elf", "-march=rv64imac", "-mabi=lp64", "-mcmodel=medany", "-fpie",
          "-ffreestanding", "-nostdlib", "-Os", "-ffunction-sections", "-fdata-sections"]
LDFLAGS = ["-pie", "--no-dynamic-linker", "--gc-sections", "--no-rosegment", "-z", "norelro",
           "-z", "separate-loadable-segments"]

# Two pointers in data: two R_RISCV_RELATIVE relocations.
SOURCE = r"""
int Value = 7;
int *Pointer = &Value;
const char Text[] = "text";
const char *Name = Text;
int Entry(void) { return *Pointer + Name[0]; }
"""

# 70 pointers in a row (more than one RELR bitmap holds), and one more two
# pages on: RELR addresses and bitmaps, two pages of base relocations.
MANY = r"""
int Value = 7;
int *Table[70] = { [0 ... 69] = &Value };
char Gap[5000] = { 1 };
int *Far = &Value;
int Entry(int i) { return *Table[i] + *Far + Gap[i]; }
"""

# 2000 pointers: their base relocations do not fit the room after the code.
LARGE = r"""
int Value = 7;
int *Table[2000] = { [0 ... 1999] = &Value };
int Entry(int i) { return *Table[i]; }
"""

# What the linker makes that a UEFI image cannot carry.
CONSTRUCTOR = SOURCE + "volatile int Count;\n__attribute__((constructor)) void Init(void) { Count = Count + 1; }\n"
LIBRARY = "int Shared = 3;\n"
NEEDS_LIBRARY = "extern int Shared;\nint Entry(void) { return Shared; }\n"

RELR = ["--pack-dyn-relocs=relr"]


def link(directory, source=SOURCE, extra=(), name="t", objects=()):
    c, obj, elf = (os.path.join(directory, name + suffix) for suffix in (".c", ".o", ".elf"))
    with open(c, "w") as f:
        f.write(source)
    subprocess.run(["clang", *CFLAGS, "-c", c, "-o", obj], check=True)
    subprocess.run(["ld.lld", *LDFLAGS, *extra, "-e", "Entry", obj, *objects, "-o", elf], check=True,
                   capture_output=True)
    with open(elf, "rb") as f:
        return elf, f.read()


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def elf_relocations(path):
    """(place, link-time value) of each dynamic relocation, as llvm-readelf
    lists them (RELR decoded), the value read with pyelftools: a RELA
    entry's addend, or for RELR the word in place."""
    shown = run("llvm-readelf", "-r", "--wide", path)
    listed = re.findall(r"^([0-9a-f]{16})\s+[0-9a-f]{16}\s+R_RISCV_RELATIVE\s*([0-9a-f]*)$", shown, re.M)
    # LLVM 19's lists a RELR table as its entries, each with the address it
    # stands for (a bitmap's further ones on lines of their own after it).
    lead = r"(?:[0-9a-f]{4}: +[0-9a-f]{16}| +) +"  # an entry's index and word, or the room under them
    relr = rf"^Relocation section '\.relr\.dyn'.*\n.*Entry +Address.*\n((?:{lead}[0-9a-f]{{16}}.*\n?)*)"
    for table in re.findall(relr, shown, re.M):
        listed += [(place, "") for place in re.findall(rf"^{lead}([0-9a-f]{{16}})", table, re.M)]
    with open(path, "rb") as f:
        elf = ELFFile(f)
        found = []
        for place, addend in listed:
            place = int(place, 16)
            if addend:
                found.append((place, int(addend, 16)))
            else:
                offset, = elf.address_offsets(place, 8)
                f.seek(offset)
                found.append((place, struct.unpack("<Q", f.read(8))[0]))
    return sorted(found)


def pe_relocations(path):
    """(type, address) of each base relocation, as llvm-readobj lists them."""
    return re.findall(r"Type: (\w+)\s+Address: (0x[0-9A-F]+)", run("llvm-readobj", "--coff-basereloc", path))


def file_offset(data, name):
    """The file offset of an ELF section, found by pyelftools."""
    import io
    return ELFFile(io.BytesIO(data)).get_section_by_name(name)["sh_offset"]


def dynamic_entries(data):
    """File offset of each (tag, value) of the dynamic section, found by pyelftools."""
    start = file_offset(data, ".dynamic")
    entries = {}
    for at in range(start, start + 16 * 64, 16):
        tag, _ = struct.unpack_from("<qQ", data, at)
        entries[tag] = at
        if tag == 0:
            return entries
    raise AssertionError("no DT_NULL")


def program_headers(data):
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    return [(phoff + i * phentsize, *struct.unpack_from("<II", data, phoff + i * phentsize)) for i in range(phnum)]


HARMLESS = "makes up"  # pefile's note on how many zero bytes a file holds: a small image is mostly padding


def image_problems(data):
    """What is wrong with a PE image, judged by pefile alone: a list that is
    empty for an image a UEFI loader can load and move."""
    try:
        pe = pefile.PE(data=data, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]])
    except pefile.PEFormatError as e:
        return [f"pefile: {e}"]
    problems = [w for w in pe.get_warnings() if HARMLESS not in w]
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    if (header.Machine, optional.Magic, optional.Subsystem) != (0x5064, 0x20B, 10):
        problems.append(f"Machine {header.Machine:#x}, Magic {optional.Magic:#x}, Subsystem {optional.Subsystem}")
    if not optional.DllCharacteristics & 0x40:
        problems.append("not marked movable")
    spans = []
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode(errors="replace")
        if s.VirtualAddress % optional.SectionAlignment or s.VirtualAddress < optional.SizeOfHeaders:
            problems.append(f"{name} at {s.VirtualAddress:#x}")
        if s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData) > optional.SizeOfImage:
            problems.append(f"{name} ends past SizeOfImage {optional.SizeOfImage:#x}")
        if s.SizeOfRawData and s.PointerToRawData + s.SizeOfRawData > len(data):
            problems.append(f"{name}'s file data is past the end of the file")
        if s.Characteristics & 0x80000000 and s.Characteristics & 0x20000000:
            problems.append(f"{name} is writable and executable")
        spans.append((s.VirtualAddress, s.VirtualAddress + s.Misc_VirtualSize, s.Characteristics))
    if not any(start <= optional.AddressOfEntryPoint < end and flags & 0x20000000 for start, end, flags in spans):
        problems.append(f"entry {optional.AddressOfEntryPoint:#x} in no executable section")
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in block.entries:
            if entry.type == 0:
                continue
            if entry.type != 10:
                problems.append(f"base relocation type {entry.type} at {entry.rva:#x}")
            elif not any(start <= entry.rva and entry.rva + 8 <= end for start, end, _ in spans):
                problems.append(f"base relocation at {entry.rva:#x} outside every section")
    return problems


@unittest.skipUnless(shutil.which("clang") and shutil.which("ld.lld"), "needs clang and ld.lld")
class Elf2Pe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.elfs = {
            "rela": link(d, name="rela"),
            "relr": link(d, extra=RELR, name="relr"),
            "rela_many": link(d, MANY, name="rela_many"),
            "relr_many": link(d, MANY, RELR, name="relr_many"),
            "relr_large": link(d, LARGE, RELR, name="relr_large"),
        }
        cls.path, cls.elf = cls.elfs["rela"]

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def convert(self, data, entry="Entry", name="out.efi"):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(elf2pe.convert(data, entry))
        return path

    def test_writes_a_movable_efi_application(self):
        pe = pefile.PE(self.convert(self.elf))
        self.assertEqual((pe.FILE_HEADER.Machine, pe.OPTIONAL_HEADER.Magic, pe.OPTIONAL_HEADER.Subsystem),
                         (0x5064, 0x20B, 10))
        self.assertTrue(pe.OPTIONAL_HEADER.DllCharacteristics & 0x40)  # DYNAMIC_BASE
        imports = pe.OPTIONAL_HEADER.DATA_DIRECTORY[1]
        self.assertEqual((imports.VirtualAddress, imports.Size), (0, 0))
        for s in pe.sections:
            self.assertFalse(s.Characteristics & 0x80000000 and s.Characteristics & 0x20000000, s.Name)
        # The base relocations sit after the code, in the room left on its last page.
        self.assertEqual(sorted(s.Name.rstrip(b"\0") for s in pe.sections), [b".data", b".text"])
        # Where they do not fit, they get a section of their own, which the loader may drop.
        large = pefile.PE(self.convert(self.elfs["relr_large"][1], name="large.efi"))
        table = large.OPTIONAL_HEADER.DATA_DIRECTORY[5]
        reloc = large.sections[-1]
        self.assertEqual((reloc.Name, reloc.VirtualAddress, reloc.Misc_VirtualSize, reloc.Characteristics),
                         (b".reloc\0\0", table.VirtualAddress, table.Size, 0x42000040))
        for name, (_, data) in self.elfs.items():
            with self.subTest(name):
                self.assertEqual(image_problems(elf2pe.convert(data, "Entry")), [])

    def test_every_dynamic_relocation_becomes_a_dir64_entry_at_its_place(self):
        for name, (path, data) in self.elfs.items():
            with self.subTest(name):
                if name.startswith("relr"):  # the linker packed them: the test is of RELR
                    self.assertIn(".relr.dyn", run("llvm-readelf", "-S", "--wide", path))
                want = elf_relocations(path)
                self.assertEqual(len(want), {"many": 71, "large": 2000}.get(name.split("_")[-1], 2))
                image = self.convert(data, name=name + ".efi")
                pe = pefile.PE(image)
                with open(path, "rb") as f:
                    shift = pe.OPTIONAL_HEADER.AddressOfEntryPoint - ELFFile(f).header.e_entry
                got = pe_relocations(image)
                self.assertEqual([(kind, int(address, 16)) for kind, address in got if kind != "ABSOLUTE"],
                                 [("DIR64", place + shift) for place, _ in want])
                for place, value in want:  # the link-time value, moved with the image, is in place
                    self.assertEqual(pe.get_qword_at_rva(place + shift), value + shift, hex(place))

    def test_each_segment_is_in_the_image_at_its_place(self):
        for name, (path, data) in self.elfs.items():
            with self.subTest(name):
                pe = pefile.PE(self.convert(data, name=name + ".efi"))
                # Each section at its RVA, zeros past its file data.
                memory = pe.get_memory_mapped_image().ljust(pe.OPTIONAL_HEADER.SizeOfImage, b"\0")
                places = {place for place, _ in elf_relocations(path)}
                with open(path, "rb") as f:
                    elf = ELFFile(f)
                    shift = pe.OPTIONAL_HEADER.AddressOfEntryPoint - elf.header.e_entry
                    dynamic = elf.get_section_by_name(".dynamic")
                    skip = {dynamic["sh_addr"] + i for i in range(dynamic["sh_size"])}
                    for place in places:
                        skip.update(range(place, place + 8))
                    for segment in elf.iter_segments():
                        if segment["p_type"] != "PT_LOAD":
                            continue
                        vaddr, body = segment["p_vaddr"], segment.data()
                        loaded = memory[vaddr + shift:vaddr + shift + segment["p_memsz"]]
                        self.assertEqual(len(loaded), segment["p_memsz"])
                        self.assertEqual(bytes(b for i, b in enumerate(body) if vaddr + i not in skip),
                                         bytes(b for i, b in enumerate(loaded[:len(body)]) if vaddr + i not in skip))
                        self.assertEqual(loaded[len(body):], bytes(segment["p_memsz"] - len(body)))
                    # The dynamic section is for an ELF loader: it is not carried.
                    at = dynamic["sh_addr"] + shift
                    self.assertEqual(memory[at:at + dynamic["sh_size"]], bytes(dynamic["sh_size"]))

    def test_the_same_elf_gives_the_same_bytes(self):
        self.assertEqual(elf2pe.convert(self.elf, "Entry"), elf2pe.convert(self.elf, "Entry"))

    def test_refuses_what_it_does_not_understand(self):
        def patched(*changes, data=self.elf):
            data = bytearray(data)
            for offset, fmt, value in changes:
                struct.pack_into(fmt, data, offset, value)
            return bytes(data)

        headers = program_headers(self.elf)
        code = next(at for at, kind, flags in headers if kind == elf2pe.PT_LOAD and flags & elf2pe.PF_X)
        stack = next(at for at, kind, _ in headers if kind == 0x6474E551)  # PT_GNU_STACK
        first = file_offset(self.elf, ".rela.dyn")
        second = first + 24
        dynsym = file_offset(self.elf, ".dynsym")
        tags = dynamic_entries(self.elf)
        debug, relasz, relaent, flags_1 = tags[21], tags[8], tags[9], tags[0x6FFFFFFB]
        place, = struct.unpack_from("<Q", self.elf, first)
        relr = self.elfs["relr"][1]
        cases = [
            ("not an ELF", b"MZ" + self.elf[2:], "Entry"),
            ("not RISC-V", patched((18, "<H", 62)), "Entry"),
            ("not a position-independent executable", patched((16, "<H", 2)), "Entry"),
            ("both writable and executable", patched((code + 4, "<I", elf2pe.PF_X | elf2pe.PF_W | 4)), "Entry"),
            ("relocation type 5", patched((first + 8, "<Q", 5)), "Entry"),
            ("R_RISCV_64 at", patched((first + 8, "<Q", 1 << 32 | 2)), "Entry"),  # symbol 1: undefined in .dynsym
            # Symbol 1 made absolute (its st_shndx, 6 bytes into the entry).
            ("against an absolute symbol", patched((first + 8, "<Q", 1 << 32 | 2), (dynsym + 24 + 6, "<H", 0xFFF1)),
             "Entry"),
            ("no entry symbol Missing", self.elf, "Missing"),
            ("dynamic linker", patched((stack, "<I", elf2pe.PT_INTERP)), "Entry"),
            ("thread-local storage", patched((stack, "<I", elf2pe.PT_TLS)), "Entry"),
            ("dynamic tag 0x12345 is not one this understands", patched((debug, "<q", 0x12345)), "Entry"),
            ("dynamic tag DT_NEEDED: it needs shared libraries", patched((debug, "<q", 1)), "Entry"),
            ("dynamic tag DT_JMPREL: PLT relocations", patched((debug, "<q", 23)), "Entry"),
            ("dynamic tag DT_INIT_ARRAY: initialisers", patched((debug, "<q", 25)), "Entry"),
            ("dynamic tag DT_REL: REL relocations", patched((debug, "<q", 17)), "Entry"),
            ("dynamic tag DT_ANDROID_RELR", patched((debug, "<q", 0x6FFFE000)), "Entry"),
            ("dynamic tag DT_RELASZ appears twice", patched((debug, "<q", 8), (debug + 8, "<Q", 24)), "Entry"),
            ("DT_FLAGS_1: flags 0x1000 are not ones this understands",
             patched((flags_1 + 8, "<Q", elf2pe.DF_1_PIE | 0x1000)), "Entry"),
            ("RELA relocations without their size", patched((relasz, "<q", elf2pe.DT_TEXTREL)), "Entry"),
            ("RELA entries of 16 bytes", patched((relaent + 8, "<Q", 16)), "Entry"),
            ("not a whole number of entries", patched((relasz + 8, "<Q", 40)), "Entry"),
            (f"relocations at {place:#x} and {place + 4:#x} overlap", patched((second, "<Q", place + 4)), "Entry"),
            ("is in no loaded segment's file data", patched((second, "<Q", 0x1F00)), "Entry"),
            ("the RELR table starts with a bitmap", patched((file_offset(relr, ".relr.dyn"), "<Q", 0x1009), data=relr),
             "Entry"),
            ("past the end of the file", self.elf[:200], "Entry"),
        ]
        for reason, data, entry in cases:
            with self.subTest(reason):
                with self.assertRaises(elf2pe.ConvertError) as caught:
                    elf2pe.convert(data, entry)
                self.assertIn(reason, str(caught.exception))

    def test_refuses_what_the_linker_makes_that_an_image_cannot_carry(self):
        d = self.dir.name
        library = os.path.join(d, "libshared.so")
        with open(os.path.join(d, "shared.c"), "w") as f:
            f.write(LIBRARY)
        subprocess.run(["clang", *CFLAGS, "-c", os.path.join(d, "shared.c"), "-o", os.path.join(d, "shared.o")],
                       check=True)
        subprocess.run(["ld.lld", "-shared", os.path.join(d, "shared.o"), "-o", library], check=True)
        cases = [
            ("dynamic tag DT_ANDROID_RELR", link(d, extra=RELR + ["--use-android-relr-tags"], name="android")[1]),
            ("dynamic tag DT_INIT_ARRAY", link(d, CONSTRUCTOR, name="constructor")[1]),
            ("dynamic tag DT_NEEDED", link(d, NEEDS_LIBRARY, name="needs", objects=[library])[1]),
        ]
        for reason, data in cases:
            with self.subTest(reason):
                with self.assertRaises(elf2pe.ConvertError) as caught:
                    elf2pe.convert(data, "Entry")
                self.assertIn(reason, str(caught.exception))

    def test_a_relocation_against_no_symbol_is_its_addend(self):
        # R_RISCV_64 with symbol 0 leaves S + A = A, as R_RISCV_RELATIVE does.
        data = bytearray(self.elf)
        struct.pack_into("<Q", data, file_offset(self.elf, ".rela.dyn") + 8, 2)
        images = [pefile.PE(self.convert(d, name=f"addend{i}.efi")) for i, d in enumerate((bytes(data), self.elf))]
        relocations = [[(e.rva, e.type, pe.get_qword_at_rva(e.rva)) for b in pe.DIRECTORY_ENTRY_BASERELOC
                        for e in b.entries if e.type] for pe in images]
        self.assertEqual(len(relocations[1]), 2)
        self.assertEqual(relocations[0], relocations[1])

    def command(self, *args):
        return subprocess.run([sys.executable, ELF2PE, *args], capture_output=True, text=True)

    def assert_one_line(self, done, *words):
        self.assertNotEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        for word in words:
            self.assertIn(word, done.stderr)

    def test_a_writable_text_from_the_linker_is_refused_on_the_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            path, _ = link(d, extra=["--omagic"])  # text and data in one writable, executable segment
            done = self.command("--entry", "Entry", path, os.path.join(d, "t.efi"))
        self.assertEqual(done.returncode, 1)
        self.assert_one_line(done, "writable and executable")

    def test_bad_command_lines_get_one_line(self):
        with tempfile.TemporaryDirectory() as d:
            short = os.path.join(d, "short.elf")
            with open(short, "wb") as f:
                f.write(self.elf[:100])
            out = os.path.join(d, "out.efi")
            cases = [
                ("no arguments", [], ["usage"]),
                ("no --entry", [self.path, out], ["--entry", "usage"]),
                ("a missing input", ["--entry", "Entry", os.path.join(d, "none.elf"), out],
                 ["none.elf", "No such file"]),
                ("a folder as input", ["--entry", "Entry", d, out], [d, "Is a directory"]),
                ("a cut-off ELF", ["--entry", "Entry", short, out], ["short.elf", "past the end of the file"]),
                ("a folder as output", ["--entry", "Entry", self.path, d], [d, "a folder"]),
                ("an output in a missing folder", ["--entry", "Entry", self.path, os.path.join(d, "no", "t.efi")],
                 ["no/t.efi", "No such file"]),
            ]
            for what, args, words in cases:
                with self.subTest(what):
                    self.assert_one_line(self.command(*args), *words)
                    self.assertFalse(os.path.exists(out))
            self.assertEqual(self.command("--entry", "Entry", self.path, out).returncode, 0)
            with open(out, "rb") as f:
                self.assertEqual(image_problems(f.read()), [])

    def test_random_corruption_gives_a_refusal_or_a_valid_image(self):
        """Seeded: thousands of bytes flipped and cuts of linker-made ELFs,
        each either refused in one line or converted to an image pefile
        finds sound."""
        rng = random.Random(20261222)
        inputs = []
        for name in ("rela", "relr_many"):
            data = self.elfs[name][1]
            for _ in range(1500):
                at = rng.randrange(len(data))
                broken = bytearray(data)
                broken[at] ^= rng.randrange(1, 256)
                inputs.append((f"{name}: byte {at:#x} ^ {broken[at] ^ data[at]:#x}", bytes(broken)))
            for cut in sorted(rng.sample(range(len(data)), 150)):
                inputs.append((f"{name}: cut at {cut:#x}", data[:cut]))
        judged, faults, refused, converted = {}, [], [], 0
        for what, data in inputs:
            try:
                image = elf2pe.convert(data, "Entry")
            except elf2pe.ConvertError as e:
                if "\n" in str(e) or not str(e):
                    faults.append(f"{what}: refusal not one line: {e!r}")
                refused.append((what, data))
                continue
            except Exception as e:  # noqa: BLE001 - the fault this test looks for
                faults.append(f"{what}: {type(e).__name__}: {e}")
                continue
            converted += 1
            digest = hashlib.sha256(image).digest()
            if digest not in judged:
                judged[digest] = image_problems(image)
            if judged[digest]:
                faults.append(f"{what}: converted to an unsound image: {judged[digest]}")
        self.assertEqual(faults[:10], [], f"{len(faults)} of {len(inputs)}")
        self.assertGreater(len(refused), 100)  # the corruption reached what the converter reads
        self.assertGreater(converted, 100)  # and what it copies
        # A few of them through the command line: one line and status 1.
        with tempfile.TemporaryDirectory() as d:
            for i, (what, data) in enumerate(refused[::len(refused) // 4][:4]):
                with self.subTest(what):
                    path = os.path.join(d, f"broken{i}.elf")
                    with open(path, "wb") as f:
                        f.write(data)
                    done = self.command("--entry", "Entry", path, os.path.join(d, "out.efi"))
                    self.assertEqual(done.returncode, 1)
                    self.assert_one_line(done, path)


if __name__ == "__main__":
    unittest.main()
