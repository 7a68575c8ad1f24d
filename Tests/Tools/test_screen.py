# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The screen reader and the screen checks on stored screens, each taken by
make_screens.py from a real boot of make check's shell boot on Debian's x64
EDK II with its serial log: Kavu as built, Kavu with line 3 ending LF alone,
Kavu with a letter changed (myCon0ut), and U-Boot x64, which draws nothing;
and Debian 13's U-Boot ia32 (2025.01), whose console draws a proportional,
anti-aliased TrueType font: Kavu as built, with myCon0ut and without line 2
(and its screen taken when the calibration was the glyphs alone,
uncalibrated.png). Faults its console cannot show (it turns LF into CR LF)
or no build makes are its rows edited here, as such a Kavu would draw them.
What the rows must read is written out here, from what Kavu and the shell
print, and where EDK II puts its 100x31 text on a 1280x800 screen."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests")]
from kavu.judge import console_checks  # noqa: E402
from kavu.judge import record  # noqa: E402
from kavu.judge import screen  # noqa: E402
from kavu.judge import screen_checks  # noqa: E402
from kavu.judge import terminal  # noqa: E402
import lines  # noqa: E402
from PIL import Image  # noqa: E402

SCREENS = os.path.join(HERE, "screens")
# EDK II's text: 8x19 cells, 100x31 of them in the middle of 1280x800.
CELL, ORIGIN = (8, 19), ((1280 - 100 * 8) // 2, (800 - 31 * 19) // 2)
GLYPHS = "".join(chr(c) for c in range(33, 127))
PROMPT = "FS0:\\> "
KAVU = lines.LINES


# Under the glyphs, the texts the screen checks look for, one a line (the
# tag also eight times over).
REFERENCES = KAVU + [lines.TAG, " ".join([lines.TAG] * 8), PROMPT + "Kavu.efi", PROMPT.rstrip(),
                     "UEFI Interactive Shell"]


def rows(lines):
    """What the shell boot's screen shows with Kavu's rows as given."""
    return [PROMPT + "type kavu-glyphs.txt", GLYPHS, *REFERENCES, "", PROMPT + 'echo "== case no_args"',
            "== case no_args",
            PROMPT + "Kavu.efi", *lines, PROMPT + 'echo "== status %lasterror%"', "== status 0x0", PROMPT + "ver",
            "UEFI Interactive Shell v2.2", "EDK II", "UEFI v2.70 (EDK II, 0x00010000)", PROMPT + 'echo "== screen"',
            "== screen", PROMPT + "pause", "Enter 'q' to quit, any other key to continue:"]


GOOD = rows(KAVU)
UNCALIBRATED = ("the text is anti-aliased (256 colours, where a text console's attributes give 16) and in no cell of "
                "8x19, 8x16: a proportional font, whose rows hold no calibration")
# Debian 13's U-Boot ia32: 1024x768, rows of 18 pixels from the top; what
# each row's pixels are: a reference text, "" blank, None none of them.
PITCH = 18
PROPORTIONAL = ([None, None, *REFERENCES, "", None, None, PROMPT + "Kavu.efi", *KAVU]
                + [None] * 3 + [""] + [None] * 7)
# (stored screen, the rows it shows or the reading's failure, the checks that fail with what they say)
CASES = {
    "good": (GOOD, {}),
    "lf_alone": (rows(KAVU[:3] + [" " * len(KAVU[2]) + KAVU[3]]),
                 {"screen_lines": f"screen row 18 (line 4) shows {KAVU[3]!r} from column {len(KAVU[2])}, expected "
                                  f"{KAVU[3]!r} from column 0"}),
    "letter": (rows(KAVU[:2] + [KAVU[2].replace("O", "0"), KAVU[3]]),
               {"screen_lines": f"screen row 17 (line 3) shows {KAVU[2].replace('O', '0')!r} from column 0, expected "
                                f"{KAVU[2]!r} from column 0"}),
    "blank": ("no row of the 94 calibration glyphs",
              {c: "the screen cannot be read: no row of the 94 calibration glyphs"
               for c in ("screen_lines", "screen_is_serial", "screen_no_tag_after")}),
    "proportional": (PROPORTIONAL, {}),
    # Kavu built for ia32 with line 3 reading myCon0ut, and without line 2;
    # the O of "myConOut" starts at pixel column 95 (seen in the picture).
    "proportional_letter": (PROPORTIONAL[:17] + [None] + PROPORTIONAL[18:],
                            {"screen_lines": f"screen row 17 (line 3) is no reference row: it departs from the "
                                             f"nearest, {KAVU[2]!r}'s, at pixel column 95 (its 'O'), expected "
                                             f"{KAVU[2]!r} from column 0"}),
    "proportional_line_missing": (PROPORTIONAL[:16] + PROPORTIONAL[17:],
                                  {"screen_lines": f"screen row 16 (line 2) shows {KAVU[2]!r}, pixel for pixel its "
                                                   f"reference row, expected {KAVU[1]!r} from column 0"}),
    # No references under its glyphs: failed, never skipped.
    "uncalibrated": (UNCALIBRATED, {c: "the screen cannot be read: " + UNCALIBRATED
                                    for c in ("screen_lines", "screen_is_serial", "screen_no_tag_after")}),
}
SCREEN_CHECKS = {"screen_lines": screen_checks.screen_lines, "screen_is_serial": screen_checks.screen_is_serial,
                 "screen_no_tag_after": screen_checks.screen_no_tag_after}


def stored(name):
    return os.path.join(SCREENS, name + ".png")


class Reader(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def saved(self, image, name="screen.png"):
        path = os.path.join(self.dir.name, name)
        image.save(path)
        return path

    def test_stored_screens_read_exactly(self):
        for name, (want, _) in CASES.items():
            with self.subTest(name):
                if isinstance(want, str):
                    with self.assertRaisesRegex(screen.ScreenError, re.escape(want)):
                        screen.read(stored(name))
                    continue
                shown = screen.read(stored(name))
                self.assertEqual(shown.rows, want)
                if name.startswith("proportional"):
                    self.assertEqual((shown.cell, shown.origin, shown.pixels.pitch), (None, (0, 0), PITCH))
                    continue
                self.assertEqual((shown.cell, shown.origin, shown.columns), (CELL, ORIGIN, None))
                self.assertEqual(shown.cursor, (len(want), 0), "the cursor under pause's prompt")
                with Image.open(stored(name)) as picture:  # the cells the picture has room for
                    width, height = picture.size
                room = ((width - ORIGIN[0]) // CELL[0], (height - ORIGIN[1] % CELL[1]) // CELL[1])
                self.assertEqual(shown.size, room)

    def test_any_grid_offset(self):
        # The same screen moved by less than a cell, and by more, each way.
        good = Image.open(stored("good")).convert("RGB")
        for dx, dy in ((1, 0), (0, 1), (7, 18), (3, 11), (13, 40), (-5, -9)):
            with self.subTest(dx=dx, dy=dy):
                moved = Image.new("RGB", good.size)
                moved.paste(good, (dx, dy))
                shown = screen.read(self.saved(moved))
                self.assertEqual(shown.rows, GOOD)
                self.assertEqual(shown.origin, (ORIGIN[0] + dx, ORIGIN[1] + dy))

    def test_unknown_cell_named_by_row_and_column(self):
        # Two pixels of the 'K' of "Kavu.efi" (row 14, column 7) changed; and
        # also 30 greys drawn there: a cell screen with more colours than a
        # text console's is still read as cells, its bad cell named.
        for greys in (0, 30):
            with self.subTest(greys=greys):
                good = Image.open(stored("good")).convert("RGB")
                x, y = ORIGIN[0] + 7 * CELL[0], ORIGIN[1] + 14 * CELL[1]
                for spot in ((x + 3, y + 9), (x + 4, y + 9)):
                    good.putpixel(spot, (255, 0, 255) if good.getpixel(spot) == (0, 0, 0) else (0, 0, 0))
                for n in range(greys):
                    good.putpixel((x + n % 6, y + 1 + n // 6), (100 + n,) * 3)
                with self.assertRaises(screen.ScreenError) as caught:
                    screen.read(self.saved(good))
                said = str(caught.exception)
                self.assertTrue(said.startswith("row 14, column 7: a cell that is none of the 94 glyphs"), said)
                self.assertIn(PROMPT + "?avu.efi", said)

    def test_blank_and_broken_pictures(self):
        for name, image, want in (
                ("black", Image.new("RGB", (1280, 800)), "the screen is blank: all 1280x800 pixels are #000000"),
                ("white", Image.new("RGB", (64, 32), (255, 255, 255)), "all 64x32 pixels are #ffffff")):
            with self.subTest(name):
                with self.assertRaisesRegex(screen.ScreenError, want):
                    screen.read(self.saved(image))
        bad = os.path.join(self.dir.name, "not.png")
        with open(bad, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n cut short")
        with self.assertRaisesRegex(screen.ScreenError, "not a picture that can be read"):
            screen.read(bad)
        with self.assertRaisesRegex(screen.ScreenError, "not a picture that can be read"):
            screen.read(os.path.join(self.dir.name, "missing.png"))

    def test_command_line(self):
        run = [sys.executable, os.path.join(TOP, "Tools", "screen.py")]
        done = subprocess.run(run + [stored("good")], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout.splitlines()), (0, GOOD))
        for args, code in (([stored("blank")], 1), ([], 2), (["a", "b"], 2)):
            with self.subTest(args):
                done = subprocess.run(run + args, capture_output=True, text=True)
                self.assertEqual(done.returncode, code)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertNotIn("Traceback", done.stderr)


class ScreenChecks(unittest.TestCase):
    """The checks on each stored screen beside its own serial log."""

    def boot(self, name, display=True):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        shutil.copyfile(stored(name), os.path.join(folder, record.SCREEN_PNG))
        shutil.copyfile(os.path.join(SCREENS, name + ".serial.log"), os.path.join(folder, "serial.log"))
        uboot32 = name.startswith("proportional") or name == "uncalibrated"
        return record.Boot(folder, lf_to_crlf=uboot32 or name == "blank", bits=32 if uboot32 else 64, display=display)

    def test_each_check_on_each_screen(self):
        for name, (_, failing) in CASES.items():
            for check, run in SCREEN_CHECKS.items():
                with self.subTest(screen=name, check=check):
                    boot = self.boot(name)
                    if check in failing:
                        with self.assertRaises(record.CheckFailed) as caught:
                            run(boot)
                        self.assertTrue(str(caught.exception).startswith(failing[check]), str(caught.exception))
                    else:
                        run(boot)

    def test_screen_and_serial_differ(self):
        # The LF-alone screen beside the good boot's serial log: the screen
        # shows line 4 where the serial line did not put it.
        boot = self.boot("lf_alone")
        shutil.copyfile(os.path.join(SCREENS, "good.serial.log"), boot.log_path)
        said = f"row 18: the screen shows {' ' * len(KAVU[2]) + KAVU[3]!r}, the serial line {KAVU[3]!r}"
        with self.assertRaisesRegex(record.CheckFailed, re.escape(said)):
            screen_checks.screen_is_serial(record.Boot(boot.out, display=True))

    def test_proportional_checks_say_what_they_compared(self):
        boot = self.boot("proportional")
        said = screen_checks.screen_is_serial(boot)
        self.assertTrue(said.startswith("proportional font, rows of 18 pixels, compared pixel for pixel with the 9 "
                                        "reference rows the calibration drew: 5 rows the serial line drew a "
                                        "reference in are it, no other row"), said)
        self.assertTrue(screen_checks.screen_no_tag_after(boot).startswith(
            "rows 19 to 29 searched at each pixel column for 'TIRVO:' as the calibration drew it (8 ways"))

    def test_no_display_skips_and_no_picture_fails(self):
        for check, run in SCREEN_CHECKS.items():
            with self.subTest(check):
                with self.assertRaisesRegex(record.Skipped, "no display"):
                    run(self.boot("good", display=False))
                boot = self.boot("good")
                os.remove(boot.screen_path)
                with self.assertRaisesRegex(record.CheckFailed, "no screen was taken"):
                    run(boot)

    def test_serial_rows_obey_the_console(self):
        raw = (b"junk\x1b[2J\x1b[01;01Hab\x1b[1m\x1b[33mc\r\n12345\n67\r\n\x1b[5;03Hxy\r\n"
               b"== screen\r\nEnter 'q' to quit, any other key to continue:\r\n")
        self.assertEqual(terminal.serial_rows(raw), ["abc", "12345", "     67", "", "  xy", "== screen",
                                                     "Enter 'q' to quit, any other key to continue:"])
        self.assertEqual(terminal.serial_rows(raw, columns=4)[:4], ["abc", "1234", "5", " 67"])
        with self.assertRaisesRegex(record.CheckFailed, "no pause after"):
            terminal.serial_rows(b"\x1b[2Jab\r\n")


def _band(image, row):
    return image.crop((0, row * PITCH, image.width, (row + 1) * PITCH))


def _moved(image, row, dx):
    """Row's pixels moved dx pixels right (left when negative)."""
    band = _band(image, row)
    image.paste((0, 0, 0), (0, row * PITCH, image.width, (row + 1) * PITCH))
    image.paste(band, (dx, row * PITCH))


def _cut(image, row):
    """The rows under row moved up one: row is gone."""
    under = image.crop((0, (row + 1) * PITCH, image.width, image.height))
    image.paste((0, 0, 0), (0, row * PITCH, image.width, image.height))
    image.paste(under, (0, row * PITCH))


def _letter(image):
    # A strip down the middle of the O of "myConOut" on line 3 (row 17):
    # that O spans pixel columns 94 to 106 (seen in the picture).
    for y in range(17 * PITCH, 18 * PITCH):
        image.putpixel((100, y), (0, 0, 0))


def _tag_in_ver(image):
    # The tag's own row pasted whole pixels along, in ver's EDK II row (24).
    image.paste(_band(image, 6).crop((0, 0, 60, PITCH)), (400, 24 * PITCH))


def _tag_at_a_fraction(image):
    # The fourth of the tags in a row (row 7, pixel columns 157 to 205, seen
    # in the picture), drawn at another fraction of a pixel than the tag
    # alone, pasted in ver's EDK II row.
    image.paste(_band(image, 7).crop((157, 0, 206, PITCH)), (400, 24 * PITCH))


NEAREST = "is no reference row: it departs from the nearest, "
# (a fault drawn on the proportional screen, the check, what it says, and
# what else it says, or None)
PROPORTIONAL_FAULTS = [
    ("letter", _letter, "screen_lines", "screen row 17 (line 3) " + NEAREST + f"{KAVU[2]!r}'s, at pixel column 100 "
     "(its 'O'), expected", None),
    ("letter", _letter, "screen_is_serial", f"row 17: the serial line drew {KAVU[2]!r}; the screen's row " + NEAREST
     + f"{KAVU[2]!r}'s, at pixel column 100 (its 'O')", None),
    ("line_missing", lambda im: _cut(im, 16), "screen_lines", f"screen row 16 (line 2) shows {KAVU[2]!r}, pixel for "
     f"pixel its reference row, expected {KAVU[1]!r} from column 0", None),
    ("line_missing", lambda im: _cut(im, 16), "screen_is_serial", f"row 16: the serial line drew {KAVU[1]!r}; the "
     f"screen's row shows {KAVU[2]!r}, pixel for pixel its reference row", None),
    # Line 4 from where line 3's ink ends, as a console that took LF alone draws it.
    ("lf_alone", lambda im: _moved(im, 18, 131), "screen_lines", "screen row 18 (line 4) " + NEAREST,
     f"; from {KAVU[3]!r}'s at pixel column 0, expected {KAVU[3]!r} from column 0"),
    # Line 4 without its tag: its rest moved to the tag's place.
    ("tag_missing", lambda im: _moved(im, 18, -48), "screen_lines", "screen row 18 (line 4) " + NEAREST,
     f"expected {KAVU[3]!r} from column 0"),
    ("no_prompt", lambda im: _moved(im, 19, im.width), "screen_lines", "screen row 19, after line 4, does not start "
     "with the shell's prompt: it departs from 'FS0:\\\\>''s reference row at pixel column 1 (its 'F')", None),
    ("no_command", lambda im: _cut(im, 14), "screen_lines", "0 rows on the screen under the calibration show the "
     "command Kavu.efi, the reference row of 'FS0:\\\\> Kavu.efi' pixel for pixel, expected one", None),
    ("tag_in_ver", _tag_in_ver, "screen_no_tag_after", "screen row 24, after Kavu's lines, carries the tag", None),
    ("tag_in_ver", _tag_in_ver, "screen_is_serial", "row 24: the screen's row holds 'TIRVO:''s reference row's pixels, "
     "the serial line drew 'EDK II'", None),
    ("tag_at_a_fraction", _tag_at_a_fraction, "screen_no_tag_after", "screen row 24, after Kavu's lines, carries "
     "the tag", None),
    ("no_ver", lambda im: [_moved(im, row, im.width) for row in (23, 24, 25)], "screen_no_tag_after",
     "the shell's own output (ver) is not on the screen after Kavu's lines: no row from 19 starts with "
     "'UEFI Interactive Shell''s reference row", None),
]


class ProportionalFaults(unittest.TestCase):
    """Each fault drawn on the proportional screen fails its check, naming
    where; the stored screen itself passes all three (ScreenChecks)."""

    def test_each_fault_fails_naming_where(self):
        for name, draw, check, said, more in PROPORTIONAL_FAULTS:
            with self.subTest(name, check=check):
                folder = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, folder)
                image = Image.open(stored("proportional")).convert("RGB")
                draw(image)
                image.save(os.path.join(folder, record.SCREEN_PNG))
                shutil.copyfile(os.path.join(SCREENS, "proportional.serial.log"), os.path.join(folder, "serial.log"))
                boot = record.Boot(folder, lf_to_crlf=True, bits=32, display=True)
                with self.assertRaises(record.CheckFailed) as caught:
                    SCREEN_CHECKS[check](boot)
                self.assertTrue(str(caught.exception).startswith(said), str(caught.exception))
                if more:
                    self.assertIn(more, str(caught.exception))


# Between the clear and the pause: (what the firmware drew, the screen's
# columns and rows or None, the rows a console would show). The cursor
# moves once cost time and memory with their coordinates (10,000,000: 18 s
# and 70 s), or crashed int() (5,000 digits).
SCREEN_START, SCREEN_END = b"\x1b[2J", b"\r\n== screen\r\nEnter 'q' to quit, any other key to continue:"
HOSTILE = [
    (b"\x1b[1;10000000HX", None, [" " * (terminal.MAX_COLUMNS - 1) + "X"]),
    (b"\x1b[1;10000000HX", (8, 20), ["       X", "", "== scree", "n"]),
    (b"\x1b[10000000;1HX", (80, 4), ["X", "== screen", "Enter 'q' to quit, any other key to continue:"]),
    (b"\x1b[10000000;1HX", None, ["X"]),
    (b"\x1b[" + b"9" * 5000 + b";2HX", (80, 4), [" X", "== screen", "Enter 'q' to quit, any other key to continue:"]),
    (b"\x1b[" + b"0" * 4999 + b"2;2HX", (8, 20), [" X"]),
    (b"\x1b[0;0HX", (8, 20), ["X"]),
    (b"a\r\nb\r\nc\r\nd\r\n", (80, 3), ["== screen", "Enter 'q' to quit, any other key to continue:"]),
    (b"a\r\nb\r\nc", (80, 4), ["b", "c", "== screen", "Enter 'q' to quit, any other key to continue:"]),
]


class Terminal(unittest.TestCase):
    def test_hostile_cursor_moves_stay_on_the_screen(self):
        for drawn, size, want in HOSTILE:
            with self.subTest(drawn=drawn[:20], size=size):
                columns, rows = size if size else (None, None)
                if size and columns < 80:
                    got = terminal.serial_rows(SCREEN_START + drawn + SCREEN_END, columns, rows)
                else:
                    got = terminal.serial_rows(SCREEN_START + drawn + SCREEN_END, rows=rows)
                self.assertEqual(got[:len(want)], want)
                self.assertLessEqual(len(got), rows or terminal.MAX_ROWS)
                self.assertLessEqual(max(map(len, got)), columns or terminal.MAX_COLUMNS)

    def test_the_pause_is_found_a_part_at_a_time(self):
        # 660 KB of screen marks with no pause: a .*? search from each took 99 s.
        raw = SCREEN_START + b"== screen\r\n" * 60_000
        with self.assertRaisesRegex(record.CheckFailed, "no pause after"):
            terminal.serial_rows(raw)
        self.assertEqual(terminal.serial_rows(raw + SCREEN_END[2:])[-1], SCREEN_END.decode().split("\n")[-1])


class SerialAgainstScreen(unittest.TestCase):
    """console_serial_is_screen on boots kept with both their screens
    (screens/console.RELEASE.ARCH.KIND: make check's shell boot, the
    screen before the suite and the one it left): what the serial line
    drew is on the screen cell by cell, and an edit of either fails,
    naming the first cell. Where the suite left its rows is written out
    from the pictures: its last verdicts from row 21 of EDK II's 100x31,
    from row 24 of U-Boot's 128x48."""

    def boot(self, name, display=True):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for kept in os.listdir(os.path.join(SCREENS, name)):
            shutil.copyfile(os.path.join(SCREENS, name, kept), os.path.join(folder, kept))
        return record.Boot(folder, display=display)

    def edit_cell(self, boot, row, column, paint):
        """The suite's screen with the x64 cell (row, column) painted: paint(pixel) for each of its pixels."""
        path = os.path.join(boot.out, console_checks.SCREEN_PNG)
        with Image.open(path) as opened:
            image = opened.convert("RGB")
        for y in range(CELL[1]):
            for x in range(CELL[0]):
                at = (ORIGIN[0] + column * CELL[0] + x, ORIGIN[1] + row * CELL[1] + y)
                image.putpixel(at, paint(image.getpixel(at), x, y))
        image.save(path)

    def test_kept_boots_agree(self):
        for name, size, rows, chars in (("console.bookworm.x64.edk2", "100x31", "21 to 29", 240),
                                        ("console.bookworm.ia32.u-boot", "128x48", "24 to 31", 216)):
            with self.subTest(name):
                said = console_checks.serial_is_screen(self.boot(name))
                self.assertEqual(said, f"{size} cells of the screen the suite left, rows {rows} drawn: {chars} "
                                       f"characters as the serial line drew them, {chars} of them in its colours")

    def test_each_disagreement_names_its_first_cell(self):
        x64 = "console.bookworm.x64.edk2"
        with open(os.path.join(SCREENS, x64, console_checks.SCREEN_PNG), "rb") as f:
            good = f.read()
        lightgray, red = (0x98, 0x98, 0x98), (0x98, 0, 0)
        cases = [
            # Row 21 reads "kavu-console: reset_extended: ok": its 'a' drawn as a blank cell.
            ("a glyph not drawn", lambda b: self.edit_cell(b, 21, 1, lambda p, x, y: (0, 0, 0)),
             "row 21, column 1: the serial line drew 'a', the screen shows ' '"),
            # A stray mark where the serial line drew nothing.
            ("a cell drawn alone", lambda b: self.edit_cell(b, 5, 50, lambda p, x, y: lightgray if x == y else p),
             "row 5, column 50: the serial line drew ' ', the screen shows a cell that is no calibrated glyph"),
            # The 'k' of row 22 drawn in red.
            ("another colour", lambda b: self.edit_cell(b, 22, 0, lambda p, x, y: red if p == lightgray else p),
             "row 22, column 0: 'k' in EFI_LIGHTGRAY on EFI_BLACK on the serial line, in #980000 on EFI_BLACK "
             "on the screen"),
            # The serial line says another letter than the screen shows.
            ("the serial line's text", lambda b: self.rewrite(b, b"kavu-console: tables_unchanged: ok",
                                                              b"kavu-console: tables_unchanged: OK"),
             f"row 22, column {len('kavu-console: tables_unchanged: ')}: the serial line drew 'O', the screen "
             "shows 'o'"),
            # The serial line's cursor one row up: its verdict on the row above.
            ("the serial cursor", lambda b: self.rewrite(b, b"\x1b[31;01Hkavu-console: tables_unchanged",
                                                         b"\x1b[30;01Hkavu-console: tables_unchanged"),
             "row 21, column 0: the serial line drew ' ', the screen shows 'k'"),
        ]
        for what, edit, said in cases:
            with self.subTest(what):
                boot = self.boot(x64)
                edit(boot)
                with self.assertRaises(record.CheckFailed) as caught:
                    console_checks.serial_is_screen(record.Boot(boot.out, display=True))
                self.assertTrue(str(caught.exception).startswith(said), str(caught.exception))
        with open(os.path.join(SCREENS, x64, console_checks.SCREEN_PNG), "rb") as f:
            self.assertEqual(f.read(), good)

    def rewrite(self, boot, old, new):
        with open(boot.log_path, "rb") as f:
            log = f.read()
        self.assertEqual(log.count(old), 1, old)
        with open(boot.log_path, "wb") as f:
            f.write(log.replace(old, new))

    def test_where_it_cannot_be_judged(self):
        x64 = "console.bookworm.x64.edk2"
        with self.assertRaisesRegex(record.Skipped, "no display"):
            console_checks.serial_is_screen(self.boot(x64, display=False))
        boot = self.boot(x64)
        os.remove(os.path.join(boot.out, console_checks.SCREEN_PNG))
        with self.assertRaisesRegex(record.CheckFailed, "no screen was taken after the console suite"):
            console_checks.serial_is_screen(boot)
        # A proportional font has no cells to read: a skip that says so.
        boot = self.boot(x64)
        shutil.copyfile(stored("proportional"), boot.screen_path)
        shutil.copyfile(os.path.join(SCREENS, "proportional.serial.log"), boot.log_path)
        with self.assertRaisesRegex(record.Skipped, "a proportional font"):
            console_checks.serial_is_screen(record.Boot(boot.out, lf_to_crlf=True, bits=32, display=True))


class CommandLine(unittest.TestCase):
    """screen.py's bad usage: exit 2 and one line naming what is wrong, as
    every command answers it; a picture that cannot be read stays exit 1."""

    def test_bad_usage(self):
        run = [sys.executable, os.path.join(TOP, "Tools", "screen.py")]
        for args, code, word in [(["--no-such-option"], 2, "--no-such-option"), (["-x", stored("good")], 2, "-x"),
                                 ([stored("good"), "--bogus"], 2, "--bogus"), ([], 2, "PNG"),
                                 (["--", "-missing.png"], 1, "-missing.png")]:
            with self.subTest(args):
                done = subprocess.run(run + args, capture_output=True, text=True)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(word, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
