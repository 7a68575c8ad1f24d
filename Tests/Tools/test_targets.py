# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The table of targets (targets.py): the lists the Makefile, CMake and
deps.sh read are the table's, the packages each need takes, how CMake
builds a target; every bad input to targets.py and deps.sh gets one line and
exit status 2, bad usage, as every command answers it."""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(TOP, "Tools")
sys.path.insert(0, TOOLS)
from kavu.model import targets  # noqa: E402


def run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=TOP)


def refuses_in_one_line(test, cases):
    """Each (command, word): exit status 2 (bad usage) and one line on
    standard error that holds word, no traceback."""
    for cmd, word in cases:
        with test.subTest(cmd=" ".join(cmd[1:])):
            done = run(*cmd)
            test.assertEqual(done.returncode, 2, done.stderr)
            test.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
            test.assertIn(word, done.stderr)
            test.assertNotIn("Traceback", done.stderr)


def small_filesystem(test, folder, size):
    """folder made and a tmpfs of size (e.g. "64k") mounted on it for the
    test's life; the test is skipped where mounting is not allowed."""
    if os.geteuid() != 0:
        test.skipTest("mounting a small file system takes root")
    os.mkdir(folder)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder], capture_output=True)
    if done.returncode:
        test.skipTest(f"mount refused here: {done.stderr.decode().strip()}")
    test.addCleanup(subprocess.run, ["umount", folder])
    return folder


class BadInput(unittest.TestCase):
    def test_one_line_and_exit_2(self):
        py = [sys.executable]
        refuses_in_one_line(self, [
            (py + [f"{TOOLS}/targets.py", "code", "riscv64"], "ARCH=riscv64"),
            (py + [f"{TOOLS}/shell.py", "only-one-argument"], "usage"),
            (py + [f"{TOOLS}/targets.py", "code", "mips"], "ARCH=mips"),
            (py + [f"{TOOLS}/targets.py", "cmake", "mips"], "UEFI_ARCH=mips"),
            (py + [f"{TOOLS}/targets.py", "packages", "bogus", "x64"], "bogus"),
            (py + [f"{TOOLS}/targets.py", "packages", "build", "x64 mips"], "ARCH=mips"),
            (py + [f"{TOOLS}/targets.py"], "usage"),
            (py + [f"{TOOLS}/targets.py", "arches", "x"], "usage"),
            (py + [f"{TOOLS}/targets.py", "lists", "arches", "x"], "usage"),
            (py + [f"{TOOLS}/targets.py", "needs", "bogus"], "bogus"),
            (["sh", f"{TOP}/Scripts/deps.sh", "bogus", "x64"], "bogus"),
            (["sh", f"{TOP}/Scripts/deps.sh", "build", "mips"], "ARCH=mips"),
        ])


class Deps(unittest.TestCase):
    def test_names_exactly_the_packages_not_installed(self):
        # dpkg-query a stand-in that knows clang only as removed (its
        # config files kept) and lld not at all; a user who is not root
        # is told the line to run.
        need = targets.packages("build", ["ia32"])
        self.assertTrue({"clang", "lld"} <= set(need), need)
        with tempfile.TemporaryDirectory() as bin_dir:
            for name, body in (("dpkg-query", 'shift 3; for p; do case $p in clang) echo "clang config-files" ;; '
                                              'lld) echo "no packages found matching lld" >&2 ;; '
                                              '*) echo "$p installed" ;; esac; done'),
                               ("id", "echo 1000")):
                with open(os.path.join(bin_dir, name), "w") as f:
                    f.write(f"#!/bin/sh\n{body}\n")
                os.chmod(os.path.join(bin_dir, name), 0o755)
            done = subprocess.run(["sh", os.path.join(TOP, "Scripts", "deps.sh"), "build", "ia32"],
                                  env={**os.environ, "PATH": bin_dir + os.pathsep + os.environ["PATH"]},
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        missing = [p for p in need if p in ("clang", "lld")]
        self.assertIn(f"deps: missing {' '.join(missing)}; install them with:", done.stderr)


class Lists(unittest.TestCase):
    def test_make_reads_the_table(self):
        # make reads the extra rule from standard input.
        done = subprocess.run(["make", "-s", "--no-print-directory", "-f", "Makefile", "-f", "-", "print-lists"],
                              input="print-lists:\n\t@echo $(ARCHES)/$(SHELL_ARCHES)/$(ELF_ARCHES)\n", text=True,
                              cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lists = (targets.arches(), targets.shell_arches(), targets.elf_arches())
        self.assertEqual(done.stdout.strip(), "/".join(" ".join(words) for words in lists))
        self.assertEqual(targets.shell_arches(), ["ia32", "x64", "aa64", "arm"])
        self.assertEqual(targets.secure_arches(), ["x64", "aa64"])

    def test_cmake_reads_how_each_target_is_built(self):
        # What the toolchain file runs, as cmake itself reads it.
        names = ["UEFI_TRIPLE", "UEFI_ARCH_FLAGS", "UEFI_LINK", "UEFI_LLD_MACHINE", "UEFI_PE_MACHINE",
                 "UEFI_LINKED_MACHINE", "UEFI_OPTIMISE", "UEFI_CONSTANTS_IN"]
        for arch, t in targets.TARGETS.items():
            with self.subTest(arch=arch), tempfile.TemporaryDirectory() as d:
                script = os.path.join(d, "read.cmake")
                with open(script, "w") as f:
                    f.write(targets.cmake(arch) + "".join(f'message("{n}=${{{n}}}")\n' for n in names))
                done = subprocess.run(["cmake", "-P", script], capture_output=True, text=True, check=True)
                found = dict(line.split("=", 1) for line in done.stderr.splitlines())
                self.assertEqual(found["UEFI_TRIPLE"], t["triple"])
                self.assertEqual(found["UEFI_ARCH_FLAGS"], t["flags"])
                self.assertEqual(int(found["UEFI_PE_MACHINE"], 16), t["pe_machine"])
                self.assertEqual(found["UEFI_LINK"], "elf" if arch in targets.elf_arches() else "lld-link")
                self.assertEqual(found["UEFI_LINKED_MACHINE"], f"{t['linked_machine']:#x}" if "linked_machine" in t
                                 else "")
        self.assertEqual(targets.elf_arches(), ["riscv64"])
        self.assertEqual([targets.pe_magic(a) for a in ("ia32", "x64", "arm", "riscv64")], [0x10B, 0x20B, 0x10B, 0x20B])

    def test_packages_per_need(self):
        test = targets.packages("test", targets.arches())
        for p in ("ovmf", "ovmf-ia32", "qemu-efi-aarch64", "qemu-efi-arm", "u-boot-qemu", "opensbi", "sbsigntool",
                  "qemu-system-misc", "python3-junitparser", "libgtest-dev", "mtools"):
            self.assertIn(p, test)
        self.assertEqual(len(test), len(set(test)))
        self.assertEqual(targets.packages("build", ["x64"]), targets.BUILD)
        self.assertNotIn("qemu-system-arm", targets.packages("run", ["x64"]))

    def test_packages_per_release(self):
        # The releases' archives as seen (apt-cache policy): Debian 12 has
        # python3-distutils and lava-dispatcher, Debian 13 and unstable
        # neither; libclang-rt-dev is in both.
        for release, gone in (("bookworm", []), ("trixie", ["python3-distutils", "lava-dispatcher"]),
                              ("forky", ["python3-distutils", "lava-dispatcher"]),
                              ("duke", ["python3-distutils", "lava-dispatcher"])):  # one the table does not know
            with self.subTest(release=release):
                everything = (targets.packages("test", targets.arches(), release)
                              + targets.lean_packages("test", release))
                for p in ["python3-distutils", "lava-dispatcher"]:
                    self.assertEqual(p not in everything, p in gone, p)
                self.assertIn("libclang-rt-dev", everything)
                self.assertNotIn("libclang-rt-14-dev", everything)

    def test_the_release_is_the_systems(self):
        with tempfile.TemporaryDirectory() as d:
            for text, release in (('PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_CODENAME=trixie\n', "trixie"),
                                  ('VERSION_CODENAME="bookworm"\n', "bookworm"),
                                  ('PRETTY_NAME="Debian GNU/Linux forky/sid"\nID=debian\n', "sid"),
                                  ("", "trixie")):  # not Debian: the newest stable release's files
                with self.subTest(text=text):
                    path = os.path.join(d, "os-release")
                    with open(path, "w") as f:
                        f.write(text)
                    self.assertEqual(targets.system_release(path), release)
            self.assertEqual(targets.system_release(os.path.join(d, "none")), "trixie")


if __name__ == "__main__":
    unittest.main()
