# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make fresh's command (Tools/fresh.py): its check of what make run showed,
on the output of a real make run (fresh/make-run.x64.out, kept from Debian
12's OVMF) and copies of it broken one way each, against the tests' own
copy of Kavu's lines (Tests/lines.json); what it echoes of a step (visible,
in bounded lines); and bad command lines refused in one line before
anything is made."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "Tools"))
sys.path.insert(0, os.path.join(TOP, "Tests"))
import fresh  # noqa: E402
import lines as kavu_lines  # noqa: E402
from kavu.boot import debian_root  # noqa: E402
from tiny_root import AS_ROOT, processes_under, root_mounted, tiny_root  # noqa: E402

with open(os.path.join(HERE, "fresh", "make-run.x64.out"), "rb") as f:
    RUN = f.read()
EXPECTED = kavu_lines.LINES


class RunOutput(unittest.TestCase):
    def test_the_lines_as_the_tests_know_them(self):
        self.assertEqual(fresh.expected_lines(TOP), EXPECTED)

    def test_a_real_make_run_shows_everything(self):
        self.assertEqual(fresh.missing_from_run(RUN, EXPECTED), [])

    def test_each_fault_is_named(self):
        line3, line4 = EXPECTED[2].encode(), EXPECTED[3].encode()
        cases = [
            ("a line missing", RUN.replace(line3 + b"\n", b""), [EXPECTED[2]]),
            ("a letter changed", RUN.replace(line3, line3.replace(b"O", b"0")), [EXPECTED[2]]),
            ("the tag missing", RUN.replace(line4, line4[len(kavu_lines.TAG):]), [EXPECTED[3]]),
            ("two lines run together", RUN.replace(line3 + b"\n\r", line3), [EXPECTED[2], EXPECTED[3]]),
            ("another status", RUN.replace(b"Kavu returned 0x0", b"Kavu returned 0x8000000000000003"),
             ["Kavu returned 0x0"]),
            ("the boot cut short", RUN[:RUN.index(b"Test of gSt")], EXPECTED + ["Kavu returned 0x0"]),
            # The shell echoing its command line shows no status.
            ("the status only as the command", RUN.replace(b"Kavu returned 0x0\r\n", b""), ["Kavu returned 0x0"]),
        ]
        for name, output, missing in cases:
            with self.subTest(name):
                self.assertNotEqual(output, RUN)
                self.assertEqual(fresh.missing_from_run(output, EXPECTED), missing)

    def test_escape_sequences_inside_a_line_do_not_hide_it(self):
        coloured = RUN.replace(EXPECTED[0].encode(), b"\x1b[1mTest of \x1b[0mgSt 1")
        self.assertEqual(fresh.missing_from_run(coloured, EXPECTED), [])


class Echo(unittest.TestCase):
    def echoed(self, *chunks):
        printed = []
        echo = fresh.Echo(printed.append)
        for chunk in chunks:
            echo(chunk)
        echo.end()
        return printed

    def test_lines_are_visible_whole_and_bounded(self):
        self.assertEqual(self.echoed(b"a\x1b[2J", b"b\r\nc\x07", b"\n", b"tail"), ["a\\x1b[2Jb", "c\\x07", "tail"])
        long = self.echoed(b"x" * (2 * fresh.Echo.LONG + 5))
        self.assertEqual([len(t) for t in long], [fresh.Echo.LONG, fresh.Echo.LONG, 5])
        self.assertEqual(self.echoed(b"\xff\xfe\n"), ["\ufffd\ufffd"])
        self.assertEqual(self.echoed(b"\t 12 - a test (Failed)\n"), ["         12 - a test (Failed)"])


class CommandLine(unittest.TestCase):
    def test_bad_input_is_one_line(self):
        cases = [
            (["--release", "Trixie"], "fresh: RELEASE='Trixie': not a Debian release's name (e.g. trixie)"),
            (["--release", "nosuchrelease"], "fresh: RELEASE=nosuchrelease: debootstrap knows no such release"),
            (["--release", "trixie", "--seconds", "0"], "fresh: --seconds 0: not a number of seconds above 0"),
            (["--release", "trixie", "--seconds", "ten"], "fresh: argument --seconds: invalid int value: 'ten'"),
            (["--release", "trixie", "--mirror", "ftp://x\x1b[2J"],
             "fresh: --mirror ftp://x\\x1b[2J: not an http:// or https:// archive"),
            (["--bogus"], "fresh: unrecognized arguments: --bogus"),
        ]
        for argv, said in cases:
            with self.subTest(argv=argv):
                done = subprocess.run([sys.executable, os.path.join(TOP, "Tools", "fresh.py")] + argv,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(said), done.stderr)


@unittest.skipUnless(AS_ROOT, "needs root and unshare (mounts in a namespace of its own)")
@unittest.skipUnless(root_mounted(), "/ is no mount point here (a chroot of a folder): no private mount namespace")
class Run(unittest.TestCase):
    """The whole command on a made root that is a tiny one, whose make
    plays the README's two commands: it clones this checkout's HEAD into a
    run's own root, judges what make run showed, keeps each step's log, and
    leaves nothing behind however it ends."""

    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="kavu-test-fresh-")
        self.addCleanup(shutil.rmtree, self.temp, True)
        self.cache, self.out = os.path.join(self.temp, "cache"), os.path.join(self.temp, "out")
        self.base = os.path.join(self.cache, "trixie")
        os.makedirs(self.base)
        tiny_root(self.base)
        open(os.path.join(self.base, debian_root.MADE), "w").close()

    def make_does(self, run, test):
        with open(os.path.join(self.base, "usr", "bin", "make"), "w") as f:
            f.write(f'#!/bin/sh\ncase "$1" in\nrun) {run} ;;\ntest) {test} ;;\n*) exit 99 ;;\nesac\n')
        os.chmod(os.path.join(self.base, "usr", "bin", "make"), 0o755)

    def fresh(self, seconds=120):
        return subprocess.Popen([sys.executable, os.path.join(TOP, "Tools", "fresh.py"), "--release", "trixie",
                                 "--cache", self.cache, "--out", self.out, "--repo", TOP, "--seconds", str(seconds)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def ended(self, child, timeout=120):
        out, err = child.communicate(timeout=timeout)
        return child.returncode, out, err

    def assert_nothing_left(self):
        self.assertEqual(debian_root.mounts_under(self.temp), [])
        self.assertEqual(os.listdir(os.path.join(self.cache, ".runs")), [])
        self.assertEqual(processes_under(self.cache), [])
        self.assertEqual(sorted(os.listdir(self.base)), sorted(self.base_files))

    def logs(self):
        return sorted(os.listdir(self.out)) if os.path.isdir(self.out) else []

    def test_both_commands_pass(self):
        self.make_does("cat /build/kavu/Tests/Tools/fresh/make-run.x64.out", "echo 1 passed, 0 failed")
        self.base_files = os.listdir(self.base)
        status, out, err = self.ended(self.fresh())
        self.assertEqual((status, err), (0, ""))
        commit = subprocess.run(["git", "-C", TOP, "rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()
        self.assertIn(f"fresh: cloned {commit[:12]} into the root's /build/kavu", out)
        self.assertRegex(out.splitlines()[-1], rf"^fresh: the README's make run and make test passed on trixie, "
                         rf"commit {commit[:12]} \(\d+ s\)$")
        self.assertIn("Kavu returned 0x0", out)
        self.assertNotIn("\x1b", out)  # the firmware's escapes shown, not sent to a terminal
        self.assertIn("\\x1b[2J", out)
        self.assertEqual(self.logs(), [".lock", "root.log", "run.log", "test.log"])
        with open(os.path.join(self.out, "run.log"), "rb") as f:
            self.assertEqual(f.read(), RUN)
        self.assert_nothing_left()

    def test_each_failure_is_one_line_and_leaves_nothing(self):
        good = "cat /build/kavu/Tests/Tools/fresh/make-run.x64.out"
        broken = "sed 's/Kavu returned 0x0/Kavu returned 0x8000000000000003/' " + good[4:]
        cases = [
            ("make run shows another status", broken, "exit 0", 120,
             "fresh: make run in the trixie root did not show 'Kavu returned 0x0'",
             ["root.log", "run.log"]),
            ("make run fails", "echo no; exit 2", "exit 0", 120,
             "fresh: make run in the trixie root failed (exit 2)", ["root.log", "run.log"]),
            ("make test fails", good, "exit 3", 120,
             "fresh: make test in the trixie root failed (exit 3)",
             ["root.log", "run.log", "test.log"]),
            ("the run's bound", good, "echo going; sleep 60", 4,
             "fresh: make test in the trixie root: still running after", ["root.log", "run.log", "test.log"]),
        ]
        for name, run, test, seconds, said, logs in cases:
            with self.subTest(name):
                self.make_does(run, test)
                self.base_files = os.listdir(self.base)
                status, out, err = self.ended(self.fresh(seconds))
                self.assertEqual(status, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(said), err)
                self.assertTrue(err.endswith(f"; log: {self.out}/{logs[-1]}\n"), err)
                self.assertEqual(self.logs(), [".lock"] + logs)
                self.assert_nothing_left()

    def test_a_signal_ends_the_run_and_all_in_the_root(self):
        self.make_does("cat /build/kavu/Tests/Tools/fresh/make-run.x64.out", "echo started; sleep 60 & sleep 60")
        self.base_files = os.listdir(self.base)
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                child = self.fresh()
                started = time.monotonic()
                for line in child.stdout:
                    if line == "started\n":
                        break
                child.send_signal(signum)
                status, _, err = self.ended(child, 30)
                self.assertLess(time.monotonic() - started, 20)
                self.assertEqual(status, 128 + signum, err)
                self.assertEqual(err.splitlines(), [f"fresh: stopped by {signum.name}"])
                self.assertEqual(self.logs(), [".lock", "root.log", "run.log"])  # make test's: absent, not half
                self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
