# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The Machine patch step (Scripts/pe_machine.py) on an image it must patch,
and on bad command lines and bad images: one line each, and the file left
as it was."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PE_MACHINE = os.path.join(TOP, "Scripts", "pe_machine.py")


def image(machine=0x1C4, pe_at=0x80):
    """A DOS header pointing at a PE signature and file header."""
    data = bytearray(0x200)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, pe_at)
    struct.pack_into("<4sH", data, pe_at, b"PE\0\0", machine)
    return bytes(data)


class PeMachine(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run([sys.executable, PE_MACHINE, *args], capture_output=True, text=True)

    def test_rewrites_the_machine_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a.efi")
            with open(path, "wb") as f:
                f.write(image())
            for _ in range(2):  # a second run finds it done
                done = self.run_tool(path, "0x1c4", "0x1c2")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), image(0x1C2))

    def test_bad_input_gets_one_line_and_leaves_the_file(self):
        with tempfile.TemporaryDirectory() as d:
            files = {"good": image(), "x64": image(0x8664), "empty": b"", "short": b"MZ" + bytes(0x30),
                     "elf": b"\x7fELF" + bytes(0x200),
                     "far": image()[:0x3C] + struct.pack("<I", 0x10000) + image()[0x40:], "cut": image()[:0x84]}
            paths = {}
            for name, data in files.items():
                paths[name] = os.path.join(d, name + ".efi")
                with open(paths[name], "wb") as f:
                    f.write(data)
            good = paths["good"]
            cases = [
                ("no arguments", [], 2, ["usage"]),
                ("two arguments", [good, "0x1c4"], 2, ["usage"]),
                ("four arguments", [good, "0x1c4", "0x1c2", "x"], 2, ["usage"]),
                ("FROM not a number", [good, "armnt", "0x1c2"], 2, ["'armnt' is not a number"]),
                ("TO not a number", [good, "0x1c4", ""], 2, ["'' is not a number"]),
                ("TO too big", [good, "0x1c4", "0x10000"], 2, ["0x10000 does not fit"]),
                ("TO negative", [good, "0x1c4", "-1"], 2, ["-1 does not fit"]),
                ("a missing image", [os.path.join(d, "none.efi"), "0x1c4", "0x1c2"], 1, ["none.efi", "No such file"]),
                ("a folder", [d, "0x1c4", "0x1c2"], 1, [d, "Is a directory"]),
                ("an empty file", [paths["empty"], "0x1c4", "0x1c2"], 1, ["empty.efi", "no MZ header"]),
                ("a cut DOS header", [paths["short"], "0x1c4", "0x1c2"], 1, ["short.efi", "no MZ header"]),
                ("an ELF", [paths["elf"], "0x1c4", "0x1c2"], 1, ["elf.efi", "no MZ header"]),
                ("a PE signature past the end", [paths["far"], "0x1c4", "0x1c2"], 1, ["far.efi", "no PE signature"]),
                ("a cut file header", [paths["cut"], "0x1c4", "0x1c2"], 1,
                 ["cut.efi", "COFF file header at 0x84 is cut off"]),
                ("another Machine", [paths["x64"], "0x1c4", "0x1c2"], 1, ["x64.efi", "Machine 0x8664, expected 0x1c4"]),
            ]
            for what, args, status, words in cases:
                with self.subTest(what):
                    done = self.run_tool(*args)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    for word in words:
                        self.assertIn(word, done.stderr)
            for name, data in files.items():
                with open(paths[name], "rb") as f:
                    self.assertEqual(f.read(), data, name)


if __name__ == "__main__":
    unittest.main()
