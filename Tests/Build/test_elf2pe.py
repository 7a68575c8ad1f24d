"""The ELF-to-PE converter on small RISC-V programs that the test compiles
and links as the build does, and on copies of them broken one field at a
time: each refusal comes as one line."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(TOP, "Build"), os.path.join(TOP, "Tests", "Image")]
import elf2pe  # noqa: E402
import pe  # noqa: E402

# As Build/cmake/uefi-toolchain.cmake compiles and links for riscv64.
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


def link(directory, extra=()):
    source, obj, elf = (os.path.join(directory, n) for n in ("t.c", "t.o", "t.elf"))
    with open(source, "w") as f:
        f.write(SOURCE)
    subprocess.run(["clang", *CFLAGS, "-c", source, "-o", obj], check=True)
    subprocess.run(["ld.lld", *LDFLAGS, *extra, "-e", "Entry", obj, "-o", elf], check=True, capture_output=True)
    with open(elf, "rb") as f:
        return f.read()


def program_headers(data):
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    return [(phoff + i * phentsize, *struct.unpack_from("<II", data, phoff + i * phentsize)) for i in range(phnum)]


def relocations(data):
    """File offsets of the .rela.dyn entries."""
    elf = elf2pe.Elf(data)
    tags = elf.dynamic()
    start = elf.at(tags[elf2pe.DT_RELA][0])
    return list(range(start, start + tags[elf2pe.DT_RELASZ][0], 24))


@unittest.skipUnless(shutil.which("clang") and shutil.which("ld.lld"), "needs clang and ld.lld")
class Elf2Pe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.elf = link(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def convert(self, data, entry="Entry"):
        path = os.path.join(self.dir.name, "out.efi")
        with open(path, "wb") as f:
            f.write(elf2pe.convert(data, entry))
        return path

    def test_writes_a_movable_efi_application(self):
        path = self.convert(self.elf)
        image = pe.parse_image(path)
        self.assertEqual((image["machine"], image["magic"], image["subsystem"]), (0x5064, 0x20B, 10))
        self.assertTrue(image["dll_characteristics"] & pe.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE)
        self.assertEqual(image["dirs"][pe.DIRECTORY_IMPORT], (0, 0))
        for s in image["sections"]:
            self.assertFalse(s["flags"] & pe.IMAGE_SCN_MEM_WRITE and s["flags"] & pe.IMAGE_SCN_MEM_EXECUTE, s["name"])
        self.assertEqual(sorted(s["name"] for s in image["sections"]), [".data", ".reloc", ".text"])

    def test_every_dynamic_relocation_becomes_a_dir64_entry_at_its_place(self):
        path = self.convert(self.elf)
        with open(path, "rb") as f:
            data = f.read()
        image = pe.parse_image(path)
        elf = elf2pe.Elf(self.elf)
        want = sorted((place + 0x1000, value + 0x1000) for place, value in elf.relocations())
        self.assertEqual(len(want), 2)
        rva, size = image["dirs"][5]
        table = next(s for s in image["sections"] if s["name"] == ".reloc")
        self.assertEqual(table["vsize"], size)
        entries, offset = [], table["rawptr"]
        while offset < table["rawptr"] + size:
            page, block = struct.unpack_from("<II", data, offset)
            for (entry,) in struct.iter_unpack("<H", data[offset + 8:offset + block]):
                if entry >> 12:
                    self.assertEqual(entry >> 12, 10)  # IMAGE_REL_BASED_DIR64
                    entries.append(page + (entry & 0xFFF))
            offset += block
        self.assertEqual(entries, [place for place, _ in want])
        for place, value in want:  # the link-time value, moved with the image, is in place
            section = next(s for s in image["sections"] if s["rva"] <= place < s["rva"] + s["vsize"])
            self.assertEqual(struct.unpack_from("<Q", data, section["rawptr"] + place - section["rva"])[0], value)

    def test_the_same_elf_gives_the_same_bytes(self):
        self.assertEqual(elf2pe.convert(self.elf, "Entry"), elf2pe.convert(self.elf, "Entry"))

    def test_refuses_what_it_does_not_understand(self):
        def patched(offset, fmt, value):
            data = bytearray(self.elf)
            struct.pack_into(fmt, data, offset, value)
            return bytes(data)

        headers = program_headers(self.elf)
        code = next(at for at, kind, flags in headers if kind == elf2pe.PT_LOAD and flags & elf2pe.PF_X)
        stack = next(at for at, kind, _ in headers if kind == 0x6474E551)  # PT_GNU_STACK
        first = relocations(self.elf)[0]
        cases = [
            ("not an ELF", b"MZ" + self.elf[2:], "Entry"),
            ("not RISC-V", patched(18, "<H", 62), "Entry"),
            ("not a position-independent executable", patched(16, "<H", 2), "Entry"),
            ("both writable and executable", patched(code + 4, "<I", elf2pe.PF_X | elf2pe.PF_W | 4), "Entry"),
            ("relocation type 5", patched(first + 8, "<Q", 5), "Entry"),
            ("R_RISCV_64 at", patched(first + 8, "<Q", 1 << 32 | 2), "Entry"),  # symbol 1: undefined in .dynsym
            ("no entry symbol Missing", self.elf, "Missing"),
            ("dynamic linker", patched(stack, "<I", elf2pe.PT_INTERP), "Entry"),
        ]
        for reason, data, entry in cases:
            with self.subTest(reason):
                with self.assertRaises(elf2pe.ConvertError) as caught:
                    elf2pe.convert(data, entry)
                self.assertIn(reason, str(caught.exception))

    def test_a_relocation_against_no_symbol_is_its_addend(self):
        # R_RISCV_64 with symbol 0 leaves S + A = A, as R_RISCV_RELATIVE does.
        data = bytearray(self.elf)
        struct.pack_into("<Q", data, relocations(self.elf)[0] + 8, 2)
        self.assertEqual(elf2pe.Elf(bytes(data)).relocations(), elf2pe.Elf(self.elf).relocations())

    def test_a_writable_text_from_the_linker_is_refused_on_the_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            omagic = link(d, ["--omagic"])  # text and data in one writable, executable segment
            path = os.path.join(d, "t.elf")
            with open(path, "wb") as f:
                f.write(omagic)
            done = subprocess.run([sys.executable, os.path.join(TOP, "Build", "elf2pe.py"), "--entry", "Entry", path,
                                   os.path.join(d, "t.efi")], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("writable and executable", done.stderr)


if __name__ == "__main__":
    unittest.main()
