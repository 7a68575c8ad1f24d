# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make fresh's command (Tools/fresh.py): its check of what make run showed,
on the output of a real make run (fresh/make-run.x64.out, kept from Debian
12's OVMF) and copies of it broken one way each, against the tests' own
copy of Kavu's lines (Tests/lines.json); what it echoes of a step (visible,
in bounded lines); and bad command lines refused in one line before
anything is made."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "Tools"))
sys.path.insert(0, os.path.join(TOP, "Tests"))
import fresh  # noqa: E402
import lines as kavu_lines  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
