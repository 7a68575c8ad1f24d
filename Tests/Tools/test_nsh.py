# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Shell scripts (nsh.py): UCS-2 with a byte-order mark, as the shell reads
them, and lines it cannot take refused."""
import os
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.boot import nsh  # noqa: E402


class Script(unittest.TestCase):
    def test_ucs2_with_byte_order_mark_and_crlf(self):
        # Written out by hand: the byte-order mark FF FE, then each character
        # as two bytes, low first (a-umlaut U+00E4, Omega U+03A9), CR LF ends.
        self.assertEqual(nsh.script(["fs0:", "Kavu.efi Käse Ω"]),
                         b"\xff\xfe"
                         b"f\x00s\x000\x00:\x00\r\x00\n\x00"
                         b"K\x00a\x00v\x00u\x00.\x00e\x00f\x00i\x00 \x00"
                         b"K\x00\xe4\x00s\x00e\x00 \x00\xa9\x03\r\x00\n\x00")

    def test_refuses_what_the_shell_cannot_take(self):
        for lines in (["a\nb"], ["a\rb"], ["emoji \U0001F600"]):
            with self.subTest(lines), self.assertRaises(ValueError):
                nsh.script(lines)


if __name__ == "__main__":
    unittest.main()
