# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make matrix's command (matrix.py) without QEMU: every bad input gets one
line and a non-zero exit before any boot, an empty build included, and
leaves no earlier run's tables; what a hostile firmware said reaches its
table and the terminal escaped and capped."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from test_targets import TOOLS, refuses_in_one_line
import matrix  # noqa: E402 (test_targets put Tools on the path)
from kavu.judge import judging  # noqa: E402
from kavu.report import report  # noqa: E402

TABLES = ("matrix.md", "matrix.xml", "matrix.html")


class BadInput(unittest.TestCase):
    def test_one_line_and_exit_2(self):
        empty = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, empty)
        matrix = [sys.executable, f"{TOOLS}/matrix.py"]
        refuses_in_one_line(self, [
            (matrix + ["--build", empty], "Kavu.efi not found"),
            (matrix + ["--build", empty, "--arch", "mips"], "mips"),
            (matrix + ["--build", empty, "--jobs", "0"], "--jobs 0"),
        ])

    def test_earlier_tables_gone_when_refused(self):
        build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, build)
        for args, word in [([], "Kavu.efi not found"), (["--jobs", "0"], "--jobs 0")]:
            with self.subTest(args):
                for name in TABLES:
                    with open(os.path.join(build, name), "w") as f:
                        f.write('<testsuites failures="0"/>\n')
                refuses_in_one_line(self, [([sys.executable, f"{TOOLS}/matrix.py", "--build", build] + args, word)])
                self.assertEqual([n for n in TABLES if os.path.exists(os.path.join(build, n))], [])


class HostileFirmware(unittest.TestCase):
    """Every boot fails with a hostile line: the table says so escaped."""

    def test_table_escaped_and_capped(self):
        build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, build)
        os.makedirs(os.path.join(build, "x64"))
        for name in ("Kavu.efi", "KavuCheck.efi", "Shell.efi"):
            open(os.path.join(build, "x64", name), "wb").close()
        said = "\x1b]0;pwned\x07<script>alert(1)</script> | [x](javascript:alert(1))" + "z" * 100000

        def boots(planned, jobs=None):
            return [said for _ in planned]
        with mock.patch.object(judging, "boot_all", boots), \
                contextlib.redirect_stdout(io.StringIO()) as printed:
            status = matrix.main(["--build", build, "--arch", "x64"])
        self.assertEqual(status, 1)
        with open(os.path.join(build, "matrix.md"), encoding="utf-8") as f:
            table = f.read()
        for text in (table, printed.getvalue()):
            for raw in ("\x1b", "\x07", "<script", "[x](", " | [x]"):
                self.assertNotIn(raw, text)
            self.assertIn("\\\\x1b\\]0;pwned\\\\x07&lt;script&gt;", text)
            self.assertLess(len(text), 40 * report.MESSAGE_CHARS)
        self.assertEqual([n for n in TABLES if not os.path.exists(os.path.join(build, n))], [])


if __name__ == "__main__":
    unittest.main()
