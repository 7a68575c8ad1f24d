"""The table of targets and the commands around the checks, without QEMU:
every bad input gets one line and a non-zero exit; the checks fail on a log
of garbage also under python3 -O; the Makefile's and deps.sh's lists are the
table's."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(TOP, "Tools")
sys.path.insert(0, TOOLS)
import scenarios  # noqa: E402
import targets  # noqa: E402


def run(*cmd, env=None):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=TOP,
                          env={**os.environ, **(env or {})})


class BadInput(unittest.TestCase):
    def test_one_line_and_nonzero_exit(self):
        empty = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, empty)
        py = [sys.executable]
        cases = [
            (py + [f"{TOOLS}/targets.py", "code", "riscv64"], "ARCH=riscv64"),
            (py + [f"{TOOLS}/firmwares.py", "code", "riscv64"], "ARCH=riscv64"),
            (py + [f"{TOOLS}/targets.py", "code", "mips"], "ARCH=mips"),
            (py + [f"{TOOLS}/targets.py", "packages", "bogus", "x64"], "bogus"),
            (py + [f"{TOOLS}/targets.py", "packages", "build", "x64 mips"], "ARCH=mips"),
            (py + [f"{TOOLS}/targets.py"], "usage"),
            (py + [f"{TOOLS}/targets.py", "arches", "x"], "usage"),
            (["sh", f"{TOP}/Build/deps.sh", "bogus", "x64"], "bogus"),
            (["sh", f"{TOP}/Build/deps.sh", "build", "mips"], "ARCH=mips"),
            (py + [f"{TOOLS}/check.py", "--arch", "mips", "--build", empty], "ARCH=mips"),
            (py + [f"{TOOLS}/check.py", "--arch", "x64"], "--build"),
            (py + [f"{TOOLS}/check.py", "--arch", "x64", "--build", empty, "--bogus"], "--bogus"),
            (py + [f"{TOOLS}/check.py", "--arch", "x64", "--build", empty], "Kavu.efi not found"),
            (py + [f"{TOOLS}/check.py", "--arch", "x64", "--build", empty, "--firmware", "u-boot", "--vars", "v.fd"],
             "takes no VARS"),
            (py + [f"{TOOLS}/check.py", "--arch", "x64", "--build", empty, "--firmware", "/no/such file.fd",
                   "--vars", "/no/vars.fd"], "FIRMWARE=/no/such file.fd"),
            (py + [f"{TOOLS}/check.py", "--arch", "riscv64", "--build", empty, "--firmware", "secure-boot"],
             "Secure Boot"),
            (py + [f"{TOOLS}/check.py", "--arch", "x64", "--build", empty, "--only", "nope"], "--only nope"),
            (py + [f"{TOOLS}/matrix.py", "--build", empty], "Kavu.efi not found"),
            (py + [f"{TOOLS}/matrix.py", "--build", empty, "--arch", "mips"], "mips"),
            (py + [f"{TOOLS}/matrix.py", "--build", empty, "--jobs", "0"], "--jobs 0"),
        ]
        for cmd, word in cases:
            with self.subTest(cmd=" ".join(cmd[1:])):
                done = run(*cmd)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(word, done.stderr)
                self.assertNotIn("Traceback", done.stderr)


class Lists(unittest.TestCase):
    def test_make_reads_the_table(self):
        done = run("make", "-s", "--no-print-directory", "-f", "Makefile", "-f", "-",
                   "print-lists", env={"MAKEFLAGS": ""})
        # make reads the extra rule from standard input.
        done = subprocess.run(["make", "-s", "--no-print-directory", "-f", "Makefile", "-f", "-", "print-lists"],
                              input="print-lists:\n\t@echo $(ARCHES)/$(SHELL_ARCHES)\n", text=True, cwd=TOP,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(done.stdout.strip(), " ".join(targets.arches()) + "/" + " ".join(targets.shell_arches()))
        self.assertEqual(targets.shell_arches(), ["ia32", "x64", "aa64", "arm"])
        self.assertEqual(targets.secure_arches(), ["x64", "aa64"])

    def test_packages_per_need(self):
        test = targets.packages("test", targets.arches())
        for p in ("ovmf", "ovmf-ia32", "qemu-efi-aarch64", "qemu-efi-arm", "u-boot-qemu", "opensbi", "sbsigntool",
                  "qemu-system-misc", "python3-junitparser", "libgtest-dev", "mtools"):
            self.assertIn(p, test)
        self.assertEqual(len(test), len(set(test)))
        self.assertEqual(targets.packages("build", ["x64"]), targets.BUILD)
        self.assertNotIn("qemu-system-arm", targets.packages("run", ["x64"]))


class Garbage(unittest.TestCase):
    """A log of garbage fails every check of every boot, under python3 -O too."""

    def test_every_check_fails_on_garbage(self):
        program = (f"import sys; sys.path.insert(0, {TOOLS!r}); import scenarios\n"
                   "passed = [f'{s}.{n}' for s in scenarios.SCENARIOS for n, (state, _, _) in "
                   "scenarios.judge(s, sys.argv[1]).items() if state == 'ok']\n"
                   "print(' '.join(passed))")
        # What each kind's spec says of it (firmwares.py), as a boot keeps it.
        kept = {"edk2": {"lf_to_crlf": False, "shell_inside": True, "bootmgr": "edk2"},
                "u-boot": {"lf_to_crlf": True, "shell_inside": False, "bootmgr": "u-boot"},
                "own": {"lf_to_crlf": False, "shell_inside": False, "bootmgr": "edk2", "watch": ["/no/CODE.fd"]}}
        for kind, spec in kept.items():
            with tempfile.TemporaryDirectory() as out, self.subTest(kind=kind):
                with open(os.path.join(out, "serial.log"), "wb") as f:
                    f.write(bytes(range(256)) * 8 + b"kavu-check: summary: 0 ok, 0 failed\r\n" + b"\x1b[2J FS0:\\> x\r\n")
                with open(os.path.join(out, scenarios.FIRMWARE_JSON), "w") as f:
                    json.dump({"kind": kind, "arch": "x64", "bits": 64, **spec}, f)
                for flags in ([], ["-O"]):
                    done = run(sys.executable, *flags, "-c", program, out)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout.strip(), "", f"passed on garbage with {flags}")

    def test_no_boot_fails_every_check(self):
        with tempfile.TemporaryDirectory() as out:
            for scenario in scenarios.SCENARIOS:
                found = scenarios.judge(scenario, out)
                self.assertTrue(found)
                self.assertEqual({state for state, _, _ in found.values()}, {"fail"})


if __name__ == "__main__":
    unittest.main()
