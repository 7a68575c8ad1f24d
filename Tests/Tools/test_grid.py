# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The conformance matrix's writers (kavu.report.grid): a row per
firmware, a cell per column, in Markdown and HTML; each cell's state its
class, its link its boot's section, a screen linked in Markdown and a
thumbnail in HTML; what a hostile firmware said escaped in both."""
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools")]
from kavu.report import grid, report  # noqa: E402

SCREEN = os.path.join(HERE, "screens", "good.png")
SAID = "\x1b]0;pwned\x07<script>alert(1)</script> | [x](javascript:alert(1))"
BOOT = "kavu.x64.edk2.shell"


def made():
    cells = (grid.Cell("13/13", "ok", BOOT), grid.Cell("FAIL lines: " + SAID, "fail", BOOT),
             grid.Cell("skipped (no display)", "skip", BOOT), grid.Cell("—"),
             grid.Cell("—", shots=(grid.Shot(BOOT, SCREEN),)))
    rows = (grid.Row("EDK II", "x64", cells), grid.Row("U-Boot", "x64", (grid.Cell("not booted: gone", "fail"),)
                                                       + (grid.Cell("—"),) * 4))
    return grid.Matrix("Kavu conformance matrix", ("Kavu 1.0",), ("checker", "shell runs", "screen", "status",
                                                                  "picture"), rows, "What each column says.",
                       ("1 firmwares not booted",))


def suites():
    cases = [report.Case(BOOT, "boot", 5.0, screen=SCREEN), report.Case(BOOT, "lines", 0.01, failure=SAID)]
    return [report.Suite("x64 EDK II", "x64", "edk2", cases, 5.0)]


class Markdown(unittest.TestCase):
    def test_a_row_per_firmware_a_cell_per_column(self):
        lines = grid.markdown_rows(made(), os.path.dirname(HERE))
        self.assertEqual(lines[0], "| firmware | target | checker | shell runs | screen | status | picture |")
        self.assertEqual(len(lines), 2 + 2)
        for line in lines[2:]:
            self.assertEqual(len(re.findall(r"(?<!\\)\|", line)), 8, line)
        self.assertIn("[shell screen](Tools/screens/good.png)", lines[2])
        for raw in ("\x1b", "<script", "[x]("):
            self.assertNotIn(raw, lines[2])


class Page(unittest.TestCase):
    def setUp(self):
        self.page = grid.page(made(), suites())

    def test_cells_coloured_and_linked(self):
        rows = re.findall(r'<tr class="firmware" data-firmware="([^"]*)">(.*?)</tr>', self.page)
        self.assertEqual([r[0] for r in rows], ["EDK II x64", "U-Boot x64"])
        states = [re.findall(r'<td class="(\w+)" data-column="([^"]*)"', r[1]) for r in rows]
        self.assertEqual(states[0], [("ok", "checker"), ("fail", "shell runs"), ("skip", "screen"), ("none", "status"),
                                     ("none", "picture")])
        self.assertEqual([s for s, _ in states[1]], ["fail", "none", "none", "none", "none"])
        ids = set(re.findall(r' id="([^"]*)"', self.page))
        links = re.findall(r'href="#([^"]*)"', rows[0][1])
        self.assertEqual(links, [report.anchor(BOOT)] * 4)  # three cells' texts and the thumbnail
        self.assertIn(report.anchor(BOOT), ids)
        self.assertEqual(len(re.findall(r'<img class="thumb" [^>]*src="data:image/png;base64,', rows[0][1])), 1)
        self.assertNotIn("href", rows[1][1])  # a firmware not booted has no boot to open

    def test_verdict_first_then_the_table_then_the_boots(self):
        where = [self.page.index(mark) for mark in ('id="verdict"', 'class="matrix"', 'class="boot"')]
        self.assertEqual(where, sorted(where))
        self.assertIn("FAILED", self.page[:where[1]])
        self.assertIn("1 firmwares not booted", self.page[:where[1]])
        self.assertIn("<p>What each column says.</p>", self.page)

    def test_what_the_firmware_said_escaped(self):
        for raw in ("\x1b", "\x07", "<script"):
            self.assertNotIn(raw, self.page)
        self.assertIn("\\x1b]0;pwned\\x07&lt;script&gt;", self.page)


if __name__ == "__main__":
    unittest.main()
