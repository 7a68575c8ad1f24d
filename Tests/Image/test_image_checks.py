# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The image checks (image_checks.py) on images broken one field at a time, under
python3 and python3 -O (which drops every assert): each check refuses its
broken image in one line with a non-zero status, and passes the image as
built. KAVU_BUILD_DIR names the build with every target's Kavu.efi. Where
each field is comes from pefile (Debian's python3-pefile)."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

try:
    import pefile
except ImportError as e:
    raise SystemExit(f"test_image_checks: {e.name} is missing: apt-get install python3-pefile, "
                     "and run under /usr/bin/python3")

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KAVU_BUILD_DIR", os.path.join(TOP, "build"))


def built(arch, name="Kavu.efi"):
    path = os.path.join(BUILD, arch, name)
    if not os.path.exists(path):
        raise AssertionError(f"{path} not built: run make host")
    with open(path, "rb") as f:
        return f.read()


def linked_riscv64():
    """(ELF, PE) of a RISC-V program with two pointers in data, linked as
    the build links and written by Scripts/elf2pe.py."""
    with tempfile.TemporaryDirectory() as d:
        source, obj, elf, pe = (os.path.join(d, "t" + suffix) for suffix in (".c", ".o", ".elf", ".efi"))
        with open(source, "w") as f:
            f.write("int Value;\nint *Pointer = &Value;\nint *Other = &Value;\nint Entry(void) { return *Pointer; }\n")
        for command in (["clang", "--target=riscv64-unknown-elf", "-march=rv64imac", "-mabi=lp64", "-mcmodel=medany",
                         "-fpie", "-ffreestanding", "-nostdlib", "-Os", "-c", source, "-o", obj],
                        ["ld.lld", "-pie", "--no-dynamic-linker", "--no-rosegment", "-z", "norelro", "-z",
                         "separate-loadable-segments", "-e", "Entry", obj, "-o", elf],
                        [sys.executable, os.path.join(TOP, "Scripts", "elf2pe.py"), "--entry", "Entry", elf, pe]):
            subprocess.run(command, check=True)
        with open(elf, "rb") as f, open(pe, "rb") as g:
            return f.read(), g.read()


def offsets(data):
    """(PE signature, optional header, section table) offsets, as pefile,
    which shares no code with the checks, finds them."""
    image = pefile.PE(data=data, fast_load=True)
    return (image.NT_HEADERS.get_file_offset(), image.OPTIONAL_HEADER.get_file_offset(),
            image.sections[0].get_file_offset())


def patched(data, *changes):
    data = bytearray(data)
    for at, fmt, *values in changes:
        struct.pack_into(fmt, data, at, *values)
    return bytes(data)


class Checks(unittest.TestCase):
    def check(self, name, arch, image, optimise, elf=None, checker=None):
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, arch))
            for file, data in (("Kavu.efi", image), ("Kavu.elf", elf), ("KavuCheck.efi", checker)):
                if data:
                    with open(os.path.join(build, arch, file), "wb") as f:
                        f.write(data)
            return subprocess.run([sys.executable, *(["-O"] if optimise else []), os.path.join(HERE, "image_checks.py"),
                                   "check", name, "--arch", arch, "--build", build, "--source", TOP],
                                  capture_output=True, text=True)

    def test_a_broken_image_fails_its_check_also_under_python3_O(self):
        x64, ia32, riscv64 = built("x64"), built("ia32"), built("riscv64")
        pe, optional, table = offsets(x64)
        ia32_pe = offsets(ia32)[0]
        cases = [
            ("a RISC-V image as X64", "format", "x64", riscv64, "Machine 0x5064"),
            ("an X64 image as IA32", "format", "ia32", x64, "Machine 0x8664"),
            ("Subsystem 3", "format", "x64", patched(x64, (optional + 68, "<H", 3)), "Subsystem 3"),
            ("an import table", "no_imports", "x64", patched(x64, (optional + 112 + 8, "<II", 0x1000, 40)),
             "import table at 0x1000"),
            ("relocations stripped", "relocations", "ia32", patched(ia32, (ia32_pe + 22, "<H", 0x0103)),
             "relocations stripped"),
            ("not movable", "relocations", "x64", patched(x64, (optional + 70, "<H", 0)), "not marked movable"),
            ("writable code", "no_writable_executable", "x64", patched(x64, (table + 36, "<I", 0xE0000020)),
             "Kavu.efi: sections both writable and executable: ['.text']"),
            ("executable data in the checker", "no_writable_executable", "x64", x64,
             "KavuCheck.efi: sections both writable and executable: ['.data']"),
            ("no checker", "no_writable_executable", "ia32", ia32, "KavuCheck.efi"),
            ("too large", "size", "x64", x64 + bytes(4097), "bytes, more than"),
            ("no MZ", "format", "x64", b"ZM" + x64[2:], "no MZ header"),
            ("no PE signature", "format", "x64", patched(x64, (pe, "<I", 0)), "no PE signature"),
            ("cut headers", "format", "x64", x64[:pe + 30], "cut off"),
        ]
        # A RISC-V PE whose base relocations are gone, beside its ELF.
        elf, riscv_pe = linked_riscv64()
        optional = offsets(riscv_pe)[1]
        cases.append(("RISC-V base relocations gone", "relocations", "riscv64",
                      patched(riscv_pe, (optional + 112 + 40, "<II", 0, 0)), "the ELF's dynamic relocations at"))
        # The X64 checker with its second section (.data) executable as well.
        checker = built("x64", "KavuCheck.efi")
        checker = {"x64": patched(checker, (offsets(checker)[2] + 40 + 36, "<I", 0xE0000040))}
        for what, name, arch, image, reason in cases:
            for optimise in (False, True):
                with self.subTest(what, optimise=optimise):
                    done = self.check(name, arch, image, optimise, elf if arch == "riscv64" else None,
                                      checker.get(arch))
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(f"image.{arch}.{name}: ", done.stderr)
                    self.assertIn(reason, done.stderr)

    def test_the_image_as_built_passes(self):
        elf, riscv_pe = linked_riscv64()
        for arch in ("x64", "ia32", "riscv64", "linked"):
            for name in ("format", "no_imports", "relocations", "no_writable_executable", "size"):
                with self.subTest(arch=arch, check=name):
                    if arch == "linked":
                        arch, image = "riscv64", riscv_pe
                    else:
                        image, elf = built(arch), built(arch, "Kavu.elf") if arch == "riscv64" else None
                    done = self.check(name, arch, image, True, elf, built(arch, "KavuCheck.efi"))
                    self.assertEqual((done.returncode, done.stdout), (0, f"image.{arch}.{name}: ok\n"), done.stderr)

    def test_a_missing_image_gets_one_line(self):
        with tempfile.TemporaryDirectory() as build:
            done = subprocess.run([sys.executable, "-O", os.path.join(HERE, "image_checks.py"), "check", "format",
                                   "--arch", "x64", "--build", build, "--source", TOP], capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("No such file", done.stderr)


if __name__ == "__main__":
    unittest.main()
