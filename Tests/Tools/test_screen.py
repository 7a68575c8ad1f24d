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
from kavu.judge import scenarios  # noqa: E402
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


class SuiteScreen(unittest.TestCase):
    """The checks of the screen the console suite left (console_checks:
    serial_is_screen, screen_CASE) on boots kept with both their screens
    (screens/console.RELEASE.ARCH.KIND: make check's shell boot with its
    screen before the suite and the one the suite left, KavuConsole.efi
    -cells): each fails exactly its firmware's known faults; an edit of
    the screen or the serial line fails exactly the checks of what it
    broke, naming the first cell. Where the suite draws is written out
    from Cells.h, in light grey on black on a screen cleared in light grey
    on blue: the drawing cases on rows 0 to 4, "Kavu" on row 5, CR's "Xb"
    on row 6, LF's "ab" / "  c" on rows 7 and 8, BS's "ac" on row 9, the
    wrap's digits at the end of row 10 and "ab" on row 11, every foreground
    on row 12 (column N: colour N) and white on every background on row
    13, "a<U+FFFF>b" on row 14; the summary on row 16."""
    X64 = "console.bookworm.x64.edk2"
    # The kept x64 serial line's unknown glyph, '?', where its screen skips it.
    UNKNOWN_SENT = b"\x1b[15;01H\x1b[0m\x1b[37m\x1b[40ma?b"
    CHECKS = {n: c for n, c in console_checks.checks().items()
              if n == console_checks.PREFIX + "serial_is_screen" or n.startswith(console_checks.PREFIX + "screen_")}

    def kept(self, name):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for kept in os.listdir(os.path.join(SCREENS, name)):
            shutil.copyfile(os.path.join(SCREENS, name, kept), os.path.join(folder, kept))
        return folder

    def judged(self, folder):
        found = scenarios.judge("shell", folder, set(self.CHECKS))
        return {n: (state, said) for n, (state, said, _) in found.items()}

    def picture(self, folder):
        return Image.open(os.path.join(folder, console_checks.SCREEN_PNG)).convert("RGB")

    def box(self, row, column):
        return (ORIGIN[0] + column * CELL[0], ORIGIN[1] + row * CELL[1],
                ORIGIN[0] + (column + 1) * CELL[0], ORIGIN[1] + (row + 1) * CELL[1])

    def paint(self, folder, edits):
        """Each edit (row, column, paint(pixel, x, y)) of an x64 cell, or
        ((row, column), (row, column)) to copy the first cell over the second."""
        image = self.picture(folder)
        for edit in edits:
            if isinstance(edit[0], tuple):
                (r0, c0), (r1, c1) = edit
                image.paste(image.crop(self.box(r0, c0)), self.box(r1, c1)[:2])
                continue
            row, column, paint = edit
            x0, y0, _, _ = self.box(row, column)
            for y in range(CELL[1]):
                for x in range(CELL[0]):
                    image.putpixel((x0 + x, y0 + y), paint(image.getpixel((x0 + x, y0 + y)), x, y))
        image.save(os.path.join(folder, console_checks.SCREEN_PNG))

    def rewrite(self, folder, old, new):
        path = os.path.join(folder, "serial.log")
        with open(path, "rb") as f:
            log = f.read()
        self.assertEqual(log.count(old), 1, old)
        with open(path, "wb") as f:
            f.write(log.replace(old, new))

    def test_kept_boots_fail_exactly_their_known_faults(self):
        for name in (self.X64, "console.bookworm.ia32.u-boot"):
            with self.subTest(name):
                folder = self.kept(name)
                found = self.judged(folder)
                known = {n: said for n, said in console_checks.known(scenarios.kept_firmware(folder)).items()
                         if n in self.CHECKS}
                self.assertTrue(known)
                self.assertEqual({n: said for n, (state, said) in found.items() if state == "fail"}, known)
                self.assertEqual({state for n, (state, _) in found.items() if n not in known}, {"ok"})
        said = self.judged(self.agreeing())[console_checks.PREFIX + "serial_is_screen"]
        self.assertEqual(said, ("ok", "100x31 cells of the screen the suite left, rows 0 to 22 drawn: 283 characters "
                                      "as the serial line drew them, 230 of them in its colours"))

    def agreeing(self):
        """The kept x64 boot with its serial line made to skip the unknown
        glyph as its screen does: the two consoles agree on every cell."""
        folder = self.kept(self.X64)
        self.rewrite(folder, self.UNKNOWN_SENT, self.UNKNOWN_SENT.replace(b"a?b", b"ab"))
        return folder

    def test_each_fault_fails_exactly_its_checks(self):
        # The bug table on the screen: (what, edit of the kept x64 boot,
        # {check: what it says, from its start}); every other check as before.
        black, blue, lightgray, red = (0, 0, 0), (0, 0, 0x98), (0x98, 0x98, 0x98), (0x98, 0, 0)
        # Every cell but those of the colours (rows 12 and 13): blue to black.
        cleared_black = [(row, column, lambda p, x, y: black if p == blue else p)
                         for row in range(31) if row not in (12, 13) for column in range(100)]
        blank = [(0, column, lambda p, x, y: black) for column in range(40)]
        drop_c = [((8, 2), (8, 0)), (8, 2, lambda p, x, y: black)]
        serial, box = console_checks.PREFIX + "serial_is_screen", console_checks.PREFIX + "screen_box_drawing"
        screen_of = {n: console_checks.PREFIX + "screen_" + n for n in console_checks.SCREEN_CASES}
        bugs = [
            # Box-drawing characters not drawn (some boards): the serial line sent them.
            ("box drawing not drawn", lambda f: self.paint(f, blank),
             {box: "40 of the 40 characters drawn wrong: row 0, column 0 ('\u2500', U+2500 BOX DRAWINGS LIGHT "
                   "HORIZONTAL): the cell is blank",
              serial: "row 0, column 0: the serial line drew '\u2500', the screen shows ' '"}),
            # The up-pointing triangle's glyph where the down-pointing one should be.
            ("a triangle the wrong way", lambda f: self.paint(f, [((2, 0), (2, 2))]),
             {screen_of["geometric_shapes"]: "1 of the 4 characters drawn wrong: row 2, column 2 ('\u25bc', U+25BC "
                                             "BLACK DOWN-POINTING TRIANGLE): its widest row is not at its top"}),
            ("a full block as a shade", lambda f: self.paint(f, [((1, 1), (1, 0))]),
             {screen_of["block_elements"]: "1 of the 2 characters drawn wrong: row 1, column 0 ('\u2588', U+2588 "
                                           "FULL BLOCK): it fills 25% of its cell, expected all"}),
            # LF drawn as CR LF on the screen alone.
            ("LF as CR LF", lambda f: self.paint(f, drop_c),
             {screen_of["output_lf"]: "row 8, column 0: the screen shows 'c', expected ' '",
              serial: "row 8, column 0: the serial line drew ' ', the screen shows 'c'"}),
            # A glyph of Kavu's text not drawn.
            ("a letter not drawn", lambda f: self.paint(f, [(5, 1, lambda p, x, y: black)]),
             {screen_of["output_advance"]: "row 5, column 1: the screen shows ' ', expected 'a'",
              serial: "row 5, column 1: the serial line drew 'a', the screen shows ' '"}),
            # A stray mark where nothing was drawn.
            ("a stray mark", lambda f: self.paint(f, [(25, 50, lambda p, x, y: lightgray if x == y else p)]),
             {serial: "row 25, column 50: the serial line drew ' ', the screen shows a cell that is no calibrated "
                      "glyph"}),
            # EFI_BLUE drawn in red: the screen's colours, not the serial line's.
            ("a colour wrong", lambda f: self.paint(f, [(12, 1, lambda p, x, y: red if p != black else p)]),
             {screen_of["set_attribute"]: "EFI_BLUE and EFI_RED are drawn alike: #980000",
              serial: "row 12, column 1: 'X' in EFI_BLUE on EFI_BLACK on the serial line, in EFI_RED on EFI_BLACK "
                      "on the screen"}),
            # ClearScreen clearing to black, not the background colour set before it.
            ("ClearScreen does not clear to the background colour", lambda f: self.paint(f, cleared_black),
             {screen_of["clear_screen"]: "row 0, column 40: a blank cell no text was drawn in since ClearScreen "
                                         "shows #000000, expected the background it cleared to, EFI_BLUE (#000098",
              serial: "row 0, column 40: cleared to EFI_BLUE on the serial line, EFI_BLACK on the screen"}),
            # The letter after the unknown glyph not drawn (the rest of the string dropped).
            ("the unknown glyph's neighbours not drawn", lambda f: self.paint(f, [(14, 1, lambda p, x, y: black)]),
             {screen_of["output_unknown_glyph"]: "row 14, column 2: the screen shows ' ', expected 'b'",
              serial: "row 14, column 1: the serial line drew 'b', the screen shows ' '"}),
            ("the unknown glyph's letter before it not drawn",
             lambda f: self.paint(f, [(14, 0, lambda p, x, y: black)]),
             {screen_of["output_unknown_glyph"]: "row 14, column 0: the screen shows ' ', expected 'a'",
              serial: "row 14, column 0: the serial line drew 'a', the screen shows ' '"}),
            # The serial terminal clearing in black: the screen's blue is not what it sent.
            ("the serial line's clear in another background",
             lambda f: self.rewrite(f, b"\x1b[44m\x1b[2J", b"\x1b[40m\x1b[2J"),
             {serial: "row 0, column 40: cleared to EFI_BLACK on the serial line, EFI_BLUE on the screen"}),
            # The serial line's text or its cursor otherwise than the screen's.
            ("the serial line's text",
             lambda f: self.rewrite(f, b"kavu-console: summary: ", b"kavu-console: Summary: "),
             {serial: "row 16, column 14: the serial line drew 'S', the screen shows 's'"}),
            ("the serial line's cursor", lambda f: self.rewrite(f, b"\x1b[06;01HKavu", b"\x1b[07;01HKavu"),
             {serial: "row 5, column 0: the serial line drew ' ', the screen shows 'K'"}),
        ]
        clean = self.judged(self.agreeing())
        self.assertEqual(clean[serial][0], "ok")
        for what, edit, failing in bugs:
            with self.subTest(what):
                folder = self.agreeing()
                edit(folder)
                found = self.judged(folder)
                changed = {n: said for n, (state, said) in found.items() if (state, said) != clean[n]}
                self.assertEqual(set(changed), set(failing), changed)
                for name, said in failing.items():
                    self.assertEqual(found[name][0], "fail")
                    self.assertTrue(changed[name].startswith(said), changed[name])

    def test_unknown_glyph_drawn_as_a_cell_of_its_own(self):
        # The firmware's choice: a glyph of its own between 'a' and 'b' on
        # the screen where the serial line sends '?', no fault on either.
        folder = self.kept(self.X64)
        self.paint(folder, [((14, 1), (14, 2)), ((0, 0), (14, 1))])
        found = self.judged(folder)
        self.assertEqual(found[console_checks.PREFIX + "screen_output_unknown_glyph"],
                         ("ok", "U+FFFF drawn as a cell of its own between 'a' and 'b'"))
        self.assertEqual(found[console_checks.PREFIX + "serial_is_screen"][0], "ok")
        # Drawn so on the screen but skipped on the serial line: they disagree
        # (where the serial line's 'b' ended, the screen's is one cell on).
        self.rewrite(folder, self.UNKNOWN_SENT, self.UNKNOWN_SENT.replace(b"a?b", b"ab"))
        self.assertEqual(self.judged(folder)[console_checks.PREFIX + "serial_is_screen"],
                         ("fail", "row 14, column 2: the serial line drew ' ', the screen shows 'b'"))

    def test_where_it_cannot_be_judged(self):
        serial = console_checks.PREFIX + "serial_is_screen"
        folder = self.kept(self.X64)
        with self.assertRaisesRegex(record.Skipped, "no display"):
            console_checks.serial_is_screen(record.Boot(folder, display=False))
        os.remove(os.path.join(folder, console_checks.SCREEN_PNG))
        found = self.judged(folder)
        self.assertEqual({state for state, _ in found.values()}, {"fail"})
        self.assertIn("no screen was taken after the console suite", found[serial][1])
        # A proportional font has no cells to read: a skip that says so.
        folder = self.kept(self.X64)
        shutil.copyfile(stored("proportional"), os.path.join(folder, record.SCREEN_PNG))
        with self.assertRaisesRegex(record.Skipped, "a proportional font"):
            console_checks.serial_is_screen(record.Boot(folder, display=True))
        # A run of the suite without -cells drew none: its cases are not judged on the screen.
        folder = self.kept(self.X64)
        self.rewrite(folder, b"KavuConsole.efi -cells\r", b"KavuConsole.efi\r")
        with self.assertRaisesRegex(record.Skipped, "without -cells"):
            console_checks.screen_case(record.Boot(folder, display=True), "box_drawing")

    def test_box_arms_from_unicode_names(self):
        # The oracle of the strokes, against the characters' pictures.
        for char, arms in (("\u2500", {"LEFT": 1, "RIGHT": 1}), ("\u2502", {"UP": 1, "DOWN": 1}),
                           ("\u250c", {"RIGHT": 1, "DOWN": 1}), ("\u2552", {"DOWN": 1, "RIGHT": 2}),
                           ("\u255f", {"UP": 2, "DOWN": 2, "RIGHT": 1}),
                           ("\u256c", {"UP": 2, "DOWN": 2, "LEFT": 2, "RIGHT": 2})):
            with self.subTest(char):
                self.assertEqual(screen_checks.box_arms(char), arms)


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
