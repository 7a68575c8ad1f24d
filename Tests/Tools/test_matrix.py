# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make matrix's command (matrix.py) without QEMU: every bad input gets one
line and a non-zero exit before any boot, an empty build included."""
import os
import sys
import tempfile
import unittest

from test_targets import TOOLS, refuses_in_one_line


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


if __name__ == "__main__":
    unittest.main()
