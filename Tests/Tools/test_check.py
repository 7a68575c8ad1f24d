# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make check's command (check.py) without QEMU: every bad input gets one
line and a non-zero exit before any boot."""
import os
import sys
import tempfile
import unittest

from test_targets import TOOLS, refuses_in_one_line


class BadInput(unittest.TestCase):
    def test_one_line_and_exit_2(self):
        empty = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, empty)
        check = [sys.executable, f"{TOOLS}/check.py"]
        refuses_in_one_line(self, [
            (check + ["--arch", "mips", "--build", empty], "ARCH=mips"),
            (check + ["--arch", "x64"], "--build"),
            (check + ["--arch", "x64", "--build", empty, "--bogus"], "--bogus"),
            (check + ["--arch", "x64", "--build", empty], "Kavu.efi not found"),
            (check + ["--arch", "x64", "--build", empty, "--firmware", "u-boot", "--vars", "v.fd"], "takes no VARS"),
            (check + ["--arch", "x64", "--build", empty, "--firmware", "/no/such file.fd", "--vars", "/no/vars.fd"],
             "FIRMWARE=/no/such file.fd"),
            (check + ["--arch", "riscv64", "--build", empty, "--firmware", "secure-boot"], "Secure Boot"),
            (check + ["--arch", "x64", "--build", empty, "--only", "nope"], "--only nope"),
        ])


if __name__ == "__main__":
    unittest.main()
