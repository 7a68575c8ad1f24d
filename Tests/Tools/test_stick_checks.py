# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of the console suite's run on the stick (kavu.judge.stick_checks)
on two kept boots of the stick on Debian's x64 EDK II (sticks/): one as it
is, one with the suite built with the tag of line 4 planted away under its
screen rows; and on copies of them with their serial logs or screens
swapped or edited, each failing exactly the check that should see it."""
import os
import shutil
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.judge import checks, console_checks, stick_checks  # noqa: E402
from kavu.model import firmwares  # noqa: E402

KEPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sticks")
CLEAN, NO_TAG = os.path.join(KEPT, "x64.edk2"), os.path.join(KEPT, "x64.edk2.no_tag")
FIRMWARE = firmwares.Firmware(kind="edk2", arch="x64", bits=64, release="bookworm")  # the stick was kept on Debian 12
TAG_FAIL = "the screen's cell (column, row) (1, 5): shows 'e', expected 'I'"


class StickChecks(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def boot(self, log_from=CLEAN, screen_from=CLEAN, display=True, edit=None):
        out = tempfile.mkdtemp(dir=self.tmp.name)
        with open(os.path.join(log_from, "serial.log"), "rb") as f:
            log = f.read()
        if edit:
            old, new = edit
            self.assertEqual(log.count(old), 1, old)
            log = log.replace(old, new)
        with open(os.path.join(out, "serial.log"), "wb") as f:
            f.write(log)
        shutil.copy(os.path.join(screen_from, "screen.png"), out)
        return checks.Boot(out, bits=64, display=display)

    def judged(self, boot):
        """{check: (state, what it said)}, Debian's known faults as the firmware tests take them."""
        found = {}
        for name, check in stick_checks.checks().items():
            try:
                state, said = "ok", check(boot)
            except checks.CheckFailed as e:
                state, said = "fail", str(e)
            except checks.Skipped as e:
                state, said = "skip", str(e)
            found[name] = console_checks.as_expected(FIRMWARE, name, state, said)
        return found

    def failing(self, boot):
        return {n: said for n, (state, said) in self.judged(boot).items() if state != "ok"}

    def test_the_kept_boot_passes_and_agrees_with_its_screen(self):
        judged = self.judged(self.boot())
        self.assertEqual({n: s for n, (s, _) in judged.items() if s != "ok"}, {})
        self.assertEqual(judged["screen_agrees"][1], "8 rows, every cell as the suite read it")
        # Every case and screen row has its check, each screen row's its own.
        self.assertEqual(sorted(judged), sorted(["screen_agrees", "console_summary"] +
                                                ["console_" + v for v in stick_checks.VERDICTS]))
        self.assertEqual(stick_checks.SCREEN_ROWS, ["screen_glyphs", "screen_lines", "screen_tag", "screen_line_ends"])

    def test_a_dropped_tag_fails_screen_tag_alone_and_both_readings_agree(self):
        boot = self.boot(NO_TAG, NO_TAG)
        self.assertEqual(self.failing(boot), {"console_screen_tag": f"kavu-console: screen_tag: FAIL {TAG_FAIL}"})
        self.assertEqual(stick_checks.screen_agrees(boot), "1 cells both read otherwise than drawn")

    def test_readings_that_differ_fail_screen_agrees(self):
        # The suite read its tag where the screendump shows none, and the other way round.
        for log, screen, said in ((CLEAN, NO_TAG, "row 5: the suite read 'TIRVO:Test of myConOut 4' (all its screen "
                                                  "rows ok), the screendump shows 'Test of myConOut 4'"),
                                  (NO_TAG, CLEAN, "row 5, column 1: the suite read 'e', the screendump shows 'I' "
                                                  "(row 'TIRVO:Test of myConOut 4')")):
            with self.subTest(log=os.path.basename(log)):
                failing = self.failing(self.boot(log, screen))
                self.assertEqual(failing.pop("screen_agrees"), said)
                self.assertEqual(set(failing), set() if log == CLEAN else {"console_screen_tag"})

    def test_a_row_that_read_nothing_fails_screen_agrees(self):
        boot = self.boot(edit=(b"screen_lines: ok", b"screen_lines: FAIL GetGlyph failed (status 0x8000000000000003)"))
        failing = self.failing(boot)
        # The summary no longer counts the verdicts either.
        self.assertEqual(set(failing), {"console_screen_lines", "screen_agrees", "console_summary"})
        self.assertIn("the suite did not read its screen", failing["screen_agrees"])

    def test_no_screen_skips_the_screen_rows_only_where_they_say_so(self):
        said = b"screen_glyphs: FAIL no Graphics Output Protocol: no screen to read (status 0x800000000000000e)"
        judged = self.judged(self.boot(display=False, edit=(b"screen_glyphs: ok", said)))
        self.assertEqual(judged["console_screen_glyphs"], ("skip", "no display"))
        # A screen row that passed where no screen is drawn is no pass.
        self.assertEqual(judged["console_screen_lines"][0], "fail")
        self.assertEqual(judged["screen_agrees"], ("skip", "no display"))

    def test_a_verdict_missing_or_miscounted_fails_the_summary(self):
        for edit, check in (((b"kavu-console: screen_tag: ok\r\n", b""), "console_screen_tag"),
                            ((b"summary: 27 ok, 7 failed", b"summary: 28 ok, 6 failed"), None)):
            with self.subTest(edit=edit[0]):
                failing = self.failing(self.boot(edit=edit))
                self.assertIn("console_summary", failing)
                self.assertEqual(set(failing) - {"console_summary", "screen_agrees"}, {check} - {None})

    def test_drawn_rows_wrap_the_calibration_at_the_mode_s_columns(self):
        rows = stick_checks.drawn_rows(80)
        self.assertEqual([len(r) for r in rows[1:3]], [80, 14])
        self.assertEqual(rows[0], "kavu-console: screen")
        self.assertEqual(rows[-2:], ["ab", "d c"])
        self.assertEqual(rows[3:7], ["Test of gSt 1", "Test of pKavu 2", "Test of myConOut 3",
                                     "TIRVO:Test of myConOut 4"])


if __name__ == "__main__":
    unittest.main()
