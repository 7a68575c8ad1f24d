# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make check's command (check.py) without QEMU: every bad input gets one
line and a non-zero exit before any boot; what it prints of a hostile
firmware's lines, escaped and capped; an earlier run's reports gone first,
this run's status left for CI."""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import unittest
from unittest import mock

from test_targets import TOOLS, refuses_in_one_line, small_filesystem
import check  # noqa: E402 (test_targets put Tools on the path)
from kavu import cli  # noqa: E402
from kavu.boot import qemu  # noqa: E402
from kavu.judge import judging  # noqa: E402
from kavu.report import report, suites  # noqa: E402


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


# What a hostile firmware may put in a line: OSC 0 (the terminal's title),
# OSC 52 (its clipboard), a bidirectional override, markup.
HOSTILE = ("\x1b]0;pwned\x07", "\x1b]52;c;cHduZWQ=\x07", "\x1b[2J", "\u202e", "\x9b", "line\nbreak",
           "<script>alert(1)</script>")


def hostile_suite(log, message):
    cls = "kavu.x64.edk2.shell"
    cases = [report.Case(cls, "boot", 1.0, log=log),
             report.Case(cls, "line_ends", 0.0, note=message, log=log),
             report.Case(cls, "checker_status", 0.0, failure=message, log=log),
             report.Case("kavu.x64.edk2.bootmgr", "boot", 2.0, error=message, log=log)]
    return report.Suite("x64 EDK II", "x64", "edk2", cases, 3.0)


class WhatReachesTheTerminal(unittest.TestCase):
    """The FAIL lines and the table carry what the firmware said escaped,
    capped, on one line each."""

    def test_controls_escaped_and_messages_capped(self):
        cases = [(raw, "seen " + raw) for raw in HOSTILE] + [("1 MB", "x" * (1 << 20))]
        for name, message in cases:
            with self.subTest(name):
                suite = hostile_suite("/build/x64/check/\udcff/serial.log", message)
                printed = "\n".join([check.table(suite)] + check.failed_lines(suite))
                self.assertEqual([c for c in printed if c != "\n" and unicodedata.category(c).startswith("C")], [])
                self.assertIn("\\xff/serial.log", printed)
                fails = [line for line in printed.splitlines() if line.startswith("FAIL ")]
                self.assertEqual(len(fails), 2, printed)
                self.assertLess(len(printed), 4 * report.MESSAGE_CHARS)
                printed.encode()  # what a UTF-8 terminal can take, the path's byte included
        suite = hostile_suite("/l", "seen \x1b]0;pwned\x07")
        self.assertEqual(check.failed_lines(suite)[0].splitlines()[0],
                         "FAIL shell.checker_status: seen \\x1b]0;pwned\\x07")

    def test_what_ran_in_one_escaped_line(self):
        for raw in HOSTILE:
            with self.subTest(raw):
                suite = hostile_suite("/build/x64/check/shell/serial.log", "x")
                suite.properties.update({suites.VERSION: "U-Boot " + raw * 500, suites.SHELL: raw,
                                         suites.line_key("shell"): "qemu " + raw, suites.line_key("bootmgr"):
                                         suites.NOT_RECORDED})
                said = check.ran_line(suite)
                self.assertEqual([c for c in said if unicodedata.category(c).startswith("C")], [])
                self.assertLess(len(said), 10 * report.MESSAGE_CHARS + 100)  # capped, then each character escaped
        suite = hostile_suite("/b/shell/serial.log", "x")
        suite.properties.update({suites.VERSION: "UEFI v2.70 (EDK II, 0x00010000)", suites.SHELL: "S (whose)",
                                 suites.line_key("shell"): "qemu", suites.line_key("bootmgr"): "qemu"})
        self.assertEqual(check.ran_line(suite), "ran: UEFI v2.70 (EDK II, 0x00010000); shell: S (whose); to boot by "
                                                "hand: /b/shell/qemu.line /b/shell/qemu.line")


class EarlierReports(unittest.TestCase):
    """An earlier run's reports and status go before anything can fail, a
    boot included; the status is the run's, written where CI reads it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.out = os.path.join(self.dir, "check")
        self.build = os.path.join(self.dir, "build")
        os.makedirs(os.path.join(self.build, "x64"))

    def earlier(self):
        os.makedirs(self.out, exist_ok=True)
        left = list(suites.reports(self.out)) + [suites.status_file(self.out)]
        for path in left:
            with open(path, "w") as f:
                f.write("0 passed\n" if path.endswith("status") else '<testsuites failures="0"/>\n')
        return left

    def test_gone_when_the_run_is_refused(self):
        check_py = [sys.executable, f"{TOOLS}/check.py", "--arch", "x64", "--build", self.build, "--out", self.out]
        for args, word in [([], "Kavu.efi not found"), (["--only", "nope"], "--only nope"),
                           (["--firmware", "/no/such.fd", "--vars", "/no/vars.fd"], "FIRMWARE=/no/such.fd")]:
            with self.subTest(args):
                left = self.earlier()
                refuses_in_one_line(self, [(check_py + args, word)])
                self.assertEqual([p for p in left if os.path.exists(p)], [])

    def test_status_of_a_judged_run(self):
        for name in ("Kavu.efi", "KavuCheck.efi", "KavuConsole.efi", "Shell.efi"):
            open(os.path.join(self.build, "x64", name), "wb").close()
        left = self.earlier()
        seen = []

        def boots(planned, jobs=None):  # each boot fails: the checks are not checked
            seen.append([os.path.exists(p) for p in left])
            return ["QEMU: \x1b]0;pwned\x07" + "y" * 100000 for _ in planned]
        with mock.patch.object(judging, "boot_all", boots), \
                contextlib.redirect_stdout(io.StringIO()) as printed:
            status = check.main(["--arch", "x64", "--build", self.build, "--out", self.out, "--firmware", "u-boot"])
        self.assertEqual(seen, [[False] * len(left)], "an earlier report was there while the boots ran")
        self.assertEqual(status, 1)
        self.assertEqual(cli.read_file(suites.status_file(self.out)), b"1 failed\n")
        self.assertTrue(all(os.path.exists(p) for p in suites.reports(self.out)))
        self.assertNotIn("\x1b", printed.getvalue())
        self.assertLess(len(printed.getvalue()), 10 * report.MESSAGE_CHARS)

    def test_secure_boot_on_told_in_one_line(self):
        # Unsigned images refused: no judging, no status, the cause alone.
        for name in ("Kavu.efi", "KavuCheck.efi", "KavuConsole.efi", "Shell.efi"):
            open(os.path.join(self.build, "x64", name), "wb").close()
        left = self.earlier()
        said = f"{qemu.SECURE_BOOT_ON} (the boot manager refused to load Boot0001: Access Denied); serial log in x"
        with mock.patch.object(judging, "boot_all", lambda planned, jobs=None: [None, said][:len(planned)]), \
                contextlib.redirect_stdout(io.StringIO()) as printed:
            with self.assertRaises(cli.Failure) as caught:
                check.main(["--arch", "x64", "--build", self.build, "--out", self.out, "--firmware", "u-boot"])
        self.assertEqual(str(caught.exception), said)
        self.assertEqual([p for p in left if os.path.exists(p)], [])
        self.assertEqual(len(printed.getvalue().splitlines()), 1, printed.getvalue())  # the boots' line alone

    def test_a_full_disk_named(self):
        mount = small_filesystem(self, os.path.join(self.dir, "small"), "64k")
        fill = os.open(os.path.join(mount, "fill"), os.O_WRONLY | os.O_CREAT)
        with contextlib.suppress(OSError):
            while os.write(fill, bytes(512)):
                pass
        os.close(fill)
        for name in ("Kavu.efi", "KavuCheck.efi", "KavuConsole.efi", "Shell.efi"):
            open(os.path.join(self.build, "x64", name), "wb").close()
        out = os.path.join(mount, "check")
        done = subprocess.run([sys.executable, f"{TOOLS}/check.py", "--arch", "x64", "--build", self.build, "--out",
                               out, "--firmware", "u-boot"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr, f"check: {out}: No space left on device\n")


if __name__ == "__main__":
    unittest.main()
