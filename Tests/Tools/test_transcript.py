# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What make run and make debug hand the terminal of a console's output
(transcript.ForTerminal): text and the console's cursor moves, attributes
and clears as they came; every other control byte and escape sequence (a
title or clipboard OSC, BEL, a window report, a malformed move, one too
long) shown as \\xNN text; the same whatever chunks the output came in."""
import os
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.formats import transcript  # noqa: E402

BOOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "boots", "x64.edk2.shell", "serial.log")

# (what the console sent, what the terminal gets), written out by hand.
CASES = [
    (b"Test of gSt 1\n\r", b"Test of gSt 1\n\r"),
    (b"\x1b[1m\x1b[33m\x1b[40mFS0:\\> \x1b[0m", b"\x1b[1m\x1b[33m\x1b[40mFS0:\\> \x1b[0m"),
    (b"\x1b[2J\x1b[01;01H\x1b[K\x1b7x\x1b8\x1b[?25l\x1b[=3h", b"\x1b[2J\x1b[01;01H\x1b[K\x1b7x\x1b8\x1b[?25l\x1b[=3h"),
    (b"K\xc3\xa4se \xce\xa9mega\tab\bc", b"K\xc3\xa4se \xce\xa9mega\tab\bc"),
    (b"a\x1b]0;pwned\x07b", b"a\\x1b]0;pwned\\x07b"),
    (b"\x1b]52;c;cm0gLXJmIH4=\x07", b"\\x1b]52;c;cm0gLXJmIH4=\\x07"),
    (b"\x1b[8;042;160t", b"\\x1b[8;042;160t"),
    (b"\x1b[02;:0H", b"\\x1b[02;:0H"),
    (b"\x1b[" + b"9" * 5000 + b"H", b"\\x1b[" + b"9" * 5000 + b"H"),
    (b"\x1bP+q\x1b\\\x00\x7f\x9b", b"\\x1bP+q\\x1b\\\\x00\\x7f\x9b"),
]


def fed(data, size):
    shown = transcript.ForTerminal()
    return b"".join(shown.feed(data[i:i + size]) for i in range(0, len(data), size))


class ForTerminal(unittest.TestCase):
    def test_what_the_terminal_gets(self):
        for sent, shown in CASES:
            for size in (1, 2, 3, 7, len(sent)):
                with self.subTest(sent=sent[:40], size=size):
                    self.assertEqual(fed(sent, size), shown)

    def test_a_real_boot_reaches_the_terminal_as_it_came(self):
        with open(BOOT, "rb") as f:
            log = f.read()
        whole = fed(log, len(log))
        self.assertEqual(whole, log.replace(b"\x1b[8;031;100t", b"\\x1b[8;031;100t")
                         .replace(b"\x1b[8;025;080t", b"\\x1b[8;025;080t"))
        for size in (1, 5, 4096):
            with self.subTest(size=size):
                self.assertEqual(fed(log, size), whole)


if __name__ == "__main__":
    unittest.main()
