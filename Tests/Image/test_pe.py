"""The image checks (pe.py) on images broken one field at a time, under
python3 and python3 -O (which drops every assert): each check refuses its
broken image in one line with a non-zero status, and passes the image as
built. KAVU_BUILD_DIR names the build with every target's Kavu.efi."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KAVU_BUILD_DIR", os.path.join(TOP, "build"))


def built(arch):
    path = os.path.join(BUILD, arch, "Kavu.efi")
    if not os.path.exists(path):
        raise AssertionError(f"{path} not built: run make host")
    with open(path, "rb") as f:
        return f.read()


def offsets(data):
    """(PE header, optional header, section table) offsets, from the PE/COFF layout."""
    pe, = struct.unpack_from("<I", data, 0x3C)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    return pe, pe + 24, pe + 24 + optional_size


def patched(data, *changes):
    data = bytearray(data)
    for at, fmt, *values in changes:
        struct.pack_into(fmt, data, at, *values)
    return bytes(data)


class Checks(unittest.TestCase):
    def check(self, name, arch, image, optimise):
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, arch))
            with open(os.path.join(build, arch, "Kavu.efi"), "wb") as f:
                f.write(image)
            return subprocess.run([sys.executable, *(["-O"] if optimise else []), os.path.join(HERE, "pe.py"),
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
             "writable and executable"),
            ("too large", "size", "x64", x64 + bytes(4097), "bytes, more than"),
            ("no MZ", "format", "x64", b"ZM" + x64[2:], "no MZ header"),
            ("no PE signature", "format", "x64", patched(x64, (pe, "<I", 0)), "no PE signature"),
            ("cut headers", "format", "x64", x64[:pe + 30], "cut off"),
        ]
        for what, name, arch, image, reason in cases:
            for optimise in (False, True):
                with self.subTest(what, optimise=optimise):
                    done = self.check(name, arch, image, optimise)
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(f"image.{arch}.{name}: ", done.stderr)
                    self.assertIn(reason, done.stderr)

    def test_the_image_as_built_passes(self):
        for arch in ("x64", "ia32", "riscv64"):
            for name in ("format", "no_imports", "relocations", "no_writable_executable", "size"):
                with self.subTest(arch=arch, check=name):
                    done = self.check(name, arch, built(arch), True)
                    self.assertEqual((done.returncode, done.stdout), (0, f"image.{arch}.{name}: ok\n"), done.stderr)

    def test_a_missing_image_gets_one_line(self):
        with tempfile.TemporaryDirectory() as build:
            done = subprocess.run([sys.executable, "-O", os.path.join(HERE, "pe.py"), "check", "format", "--arch",
                                   "x64", "--build", build, "--source", TOP], capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("No such file", done.stderr)


if __name__ == "__main__":
    unittest.main()
