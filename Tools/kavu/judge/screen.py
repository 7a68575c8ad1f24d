# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads a firmware's text console back from a picture of its screen,
exactly, cell by cell, against glyphs the same screen shows: the first
drawn row is a command line, the row under it the calibration text (every
printable ASCII character but the space, in order, maybe wrapped), whose
cells are the glyphs. No OCR: a cell is a glyph only if every pixel is the
same (background the most common colour, anything else foreground), and
any cell that is none fails the reading with its row and column.

The grid's cell size and its offset on the screen are not known before:
each of CELLS and each offset within a cell is tried, and the one under
which every drawn cell is a calibrated glyph wins. The text cursor (a
solid block drawn in the cell after the last character) is told apart.
A screen in a proportional, anti-aliased font (U-Boot 2025.01's TrueType
console) has no cells: there each row is compared, pixel for pixel, with
the rows the calibration's reference texts (expected.REFERENCES) drew
under the glyphs, each from column 0: a row reads as a text only when its
pixels are that text's own.

Tools/screen.py PNG prints the rows read, or one line saying why not.
Needs Debian's python3-pil (run under /usr/bin/python3)."""
import sys
from typing import NamedTuple

from kavu import cli
from kavu.judge import expected

# Cell sizes of the fonts seen: EDK II's 8x19, U-Boot's 8x16.
CELLS = [(8, 19), (8, 16)]
# A text console's attributes give 16 colours (UEFI's EFI_TEXT_ATTR); a
# picture with more has text drawn anti-aliased, as a TrueType console does.
TEXT_COLOURS = 16
CALIBRATION = expected.GLYPHS  # what the shell boot types under its first command
REFERENCES = expected.REFERENCES  # and under it, one a line
PITCHES = range(8, 49)  # the row heights in pixels a proportional console is looked for in


class ScreenError(cli.Failure):
    """The screen cannot be read; the message says what was seen."""


class Screen:
    """What a screen shows: rows (strings, from the first drawn row, each
    from column 0 of the text; trailing blanks cut), the calibration's
    columns when it wrapped (else None), the cell size, where row 0 and
    column 0 start in pixels, the cursor's (row, column) or None, and the
    (columns from column 0 on, rows) of cells the picture has room for
    (None where not known)."""

    def __init__(self, rows, columns, cell, origin, cursor, size=None, body=None):
        self.rows, self.columns, self.cell, self.origin, self.cursor = rows, columns, cell, origin, cursor
        self.size, self.body = size, body
        self.pixels = None  # a proportional screen's Pixels; rows then hold only the references read
        self.glyphs = None  # {cell's mask: character} calibrated on a screen of cells

    def set_body(self, references):
        """body: the first row after the calibration (the command, the glyphs, the references)."""
        glyph_rows = 1 if self.columns is None else -(-len(CALIBRATION) // self.columns)
        self.body = 1 + glyph_rows + len(references)
        return self


class _Mask:
    """The picture as foreground (255) and background (0), row by row."""

    def __init__(self, image):
        from PIL import Image, ImageChops
        self._transpose = Image.Transpose.TRANSPOSE
        self.width, self.height = image.size
        colours = image.getcolors(self.width * self.height)
        count, self.background = max(colours)
        self.colours = len(colours)
        if len(colours) == 1:
            raise ScreenError(f"the screen is blank: all {self.width}x{self.height} pixels are "
                              f"{colour_name(self.background)}")
        plain = image.copy()
        plain.paste(self.background, (0, 0, self.width, self.height))
        channels = ImageChops.difference(image, plain).split()
        diff = channels[0]
        for channel in channels[1:]:
            diff = ImageChops.lighter(diff, channel)
        self.ink = diff.tobytes()  # how far from the background, 0 to 255
        self.image = diff.point(lambda v: 255 if v else 0)
        self.bits = self.image.tobytes()
        self.drawn_rows = [self.bits.find(b"\xff", y * self.width, (y + 1) * self.width) >= 0
                           for y in range(self.height)]
        self.drawn_above = [0]  # drawn_above[y]: how many of the pixel rows above y are drawn
        for drawn in self.drawn_rows:
            self.drawn_above.append(self.drawn_above[-1] + drawn)

        self._bands, self._grid = {}, None

    def band(self, y, h):
        """Pixel rows y to y + h - 1 column by column: column x is [x * h:(x + 1) * h],
        so that a cell is one slice (a grid search cuts millions). Kept for
        the rows of one cell height and vertical offset, which the grids of
        every horizontal offset read in turn."""
        if self._grid != (h, y % h):
            self._bands, self._grid = {}, (h, y % h)
        if y not in self._bands:
            strip = self.image.crop((0, y, self.width, y + h)).transpose(self._transpose)
            self._bands[y] = strip.tobytes()
        return self._bands[y]

    def first_drawn_x(self, y, h):
        found = [self.bits.find(b"\xff", (y + i) * self.width, (y + i + 1) * self.width) for i in range(h)]
        found = [f - (y + i) * self.width for i, f in enumerate(found) if f >= 0]
        return min(found) if found else None


def colour_name(colour):
    return "#" + "".join(f"{c:02x}" for c in colour[:3]) if isinstance(colour, tuple) else str(colour)


class _Grid:
    """The screen cut in cells of w x h starting at pixel (ox, oy)."""

    def __init__(self, mask, w, h, ox, oy):
        self.mask, self.w, self.h, self.ox, self.oy = mask, w, h, ox, oy
        self.blank = bytes(w * h)
        self.columns = (mask.width - ox) // w
        above = mask.drawn_above
        self.rows = [r for r in range((mask.height - oy) // h) if above[oy + (r + 1) * h] > above[oy + r * h]]

    def room(self, col0):
        """(columns from text column col0 on, rows) of cells the picture has room for."""
        return self.columns - col0, (self.mask.height - self.oy) // self.h

    def cells(self, row, col0):
        """The row's cells from column col0 to the last, each as _Mask.band cuts them,
        one at a time: calibrating a wrong grid stops within its first few."""
        band, size, x = self.mask.band(self.oy + row * self.h, self.h), self.w * self.h, self.ox * self.h
        return (band[x + col * size:x + (col + 1) * size] for col in range(col0, self.columns))

    def calibrate(self, text):
        """{cell: character} from the calibration under the first drawn row,
        and (text column 0 as a grid column, the columns when it wrapped),
        or None when the cells there are not len(text) distinct glyphs."""
        if len(self.rows) < 2 or self.rows[1] != self.rows[0] + 1:
            return None
        xs = [self.mask.first_drawn_x(self.oy + r * self.h, self.h) for r in self.rows[:2]]
        col0 = (min(xs) - self.ox) // self.w
        glyphs, row, wrapped = {}, self.rows[1], None
        while len(glyphs) < len(text):
            col = col0
            for cell in self.cells(row, col0):
                if len(glyphs) == len(text) or cell == self.blank or cell in glyphs:
                    break
                glyphs[cell] = text[len(glyphs)]
                col += 1
            if len(glyphs) == len(text):
                break
            if col == col0 or (wrapped is not None and col - col0 != wrapped):
                return None
            wrapped = col - col0
            row += 1
        return glyphs, col0, wrapped

    def read(self, glyphs, col0, stop_at_unknown):
        """(rows of text with '?' for an unknown cell, the unknown cells as
        (row, column, cell) in reading order), rows counted from the first
        drawn row."""
        first, last = self.rows[0], self.rows[-1]
        lines, unknown = [], []
        for row in range(first, last + 1):
            chars = []
            for col, cell in enumerate(self.cells(row, col0), col0):
                if cell == self.blank:
                    chars.append(" ")
                elif cell in glyphs:
                    chars.append(glyphs[cell])
                else:
                    chars.append("?")
                    unknown.append((row - first, col - col0, cell))
                    if stop_at_unknown:
                        return lines, unknown
            lines.append("".join(chars).rstrip())
        return lines, unknown


def _is_cursor(cell, w, h):
    """A solid block: every pixel inside the box of its drawn pixels is drawn."""
    drawn = [(i % w, i // w) for i, b in enumerate(cell) if b]
    xs, ys = [x for x, _ in drawn], [y for _, y in drawn]
    return len(drawn) == (max(xs) - min(xs) + 1) * (max(ys) - min(ys) + 1)


def _by_rows(glyphs, h):
    """The grid's {cell: character}, each cell's bits row by row (as read_like cuts them)."""
    return {b"".join(cell[i::h] for i in range(h)): char for cell, char in glyphs.items()}


def picture(path):
    """The PNG at path as an RGB image; raises ScreenError."""
    try:
        from PIL import Image, UnidentifiedImageError
    except ImportError:
        raise ScreenError(f"python3-pil is not installed for {sys.executable} (Debian's: /usr/bin/python3)") from None
    try:
        with Image.open(path) as opened:
            return opened.convert("RGB")
    except (OSError, UnidentifiedImageError) as e:
        raise ScreenError(f"{path}: not a picture that can be read ({e})") from None


def read(path, calibration=CALIBRATION, references=REFERENCES):
    """The Screen a PNG shows; raises ScreenError saying what was seen."""
    mask = _Mask(picture(path))
    tried = []  # (grid, calibration, first unknown cell's row) of the grids whose calibration row is there
    for w, h in CELLS:
        for oy in range(h):
            for ox in range(w):
                grid = _Grid(mask, w, h, ox, oy)
                found = grid.calibrate(calibration)
                if found is None:
                    continue
                glyphs, col0, wrapped = found
                lines, unknown = grid.read(glyphs, col0, stop_at_unknown=True)
                if not unknown:
                    shown = Screen(lines, wrapped, (w, h), (ox + col0 * w, oy + grid.rows[0] * h), None,
                                   grid.room(col0))
                    shown.glyphs = _by_rows(glyphs, h)
                    return shown.set_body(references)
                row, _, cell = unknown[0]
                # A grid's cell is cut column by column: rows of h pixels, w of them.
                if row == grid.rows[-1] - grid.rows[0] and _is_cursor(cell, h, w):
                    shown, left = _whole(grid, *found)  # maybe only the cursor is left
                    if not left:
                        return shown.set_body(references)
                tried.append((grid, found, row))
    if not tried and mask.colours > TEXT_COLOURS:
        return _read_proportional(mask, references)
    if not tried:
        raise ScreenError(f"no row of the {len(calibration)} calibration glyphs ({calibration[:12]}...) under the "
                          f"first drawn row, for any cell size ({', '.join(f'{w}x{h}' for w, h in CELLS)}) or grid "
                          f"offset: the screen does not show them")
    # None reads whole: the one with the fewest unknown cells, read whole
    # (offsets within the font's blank margin read alike; the cursor is no
    # unknown cell), says what the screen shows.
    if mask.colours > TEXT_COLOURS and all(row == 0 for _, _, row in tried):
        return _read_proportional(mask, references)  # as below, sooner: not even the command reads
    readings = [_whole(grid, *found) for grid, found, _ in tried]
    shown = min(readings, key=lambda r: len(r[1]))
    screen, unknown = shown
    if unknown and unknown[0][0] == 0 and mask.colours > TEXT_COLOURS:
        return _read_proportional(mask, references)  # not even the command over the calibration reads
    if unknown:
        row, col, _ = unknown[0]
        raise ScreenError(f"row {row}, column {col}: a cell that is none of the {len(calibration)} glyphs calibrated "
                          f"on this screen ({len(unknown)} such cells, shown as ?); the screen reads: "
                          + " | ".join(screen.rows))
    return screen.set_body(references)


def _proportional(mask, why):
    # U-Boot 2025.01's TrueType console places each glyph at a fraction of
    # a pixel: one letter is drawn in other greys at each place, glyphs
    # touch, and two of one shape (I, l) differ only in their advance, so
    # rows are compared whole with the references' rows, never cut.
    return ScreenError(f"the text is anti-aliased ({mask.colours} colours, where a text console's attributes give "
                       f"{TEXT_COLOURS}) and in no cell of {', '.join(f'{w}x{h}' for w, h in CELLS)}: a "
                       f"proportional font, {why}; not read")


def runs(flags):
    """(first, last) of each run of True in flags."""
    found, start = [], None
    for i, flag in enumerate(list(flags) + [False]):
        if flag and start is None:
            start = i
        elif not flag and start is not None:
            found.append((start, i - 1))
            start = None
    return found


def _rows_grid(bands, lines):
    """(pitch, first row's top) of the smallest row height under which every
    band lies in one row, no row holds two, and the first `lines` bands are
    in rows one after another (the calibration, typed line by line), or None."""
    if len(bands) < lines:
        return None
    for pitch in PITCHES:
        for top in range(bands[0][0] - pitch + 1, bands[0][0] + 1):
            if top < 0:
                continue
            rows = [(a - top) // pitch for a, _ in bands]
            if all((b - top) // pitch == r for (_, b), r in zip(bands, rows)) and \
                    all(r < n for r, n in zip(rows, rows[1:])) and rows[lines - 1] == lines - 1:
                return pitch, top
    return None


class Pixels:
    """A proportional screen's rows as pixels (foreground or not), each the
    band of `pitch` pixel rows from `top` + row * pitch, the whole width."""

    def __init__(self, mask, pitch, top, count, references, body):
        self.mask, self.pitch, self.top, self.count = mask, pitch, top, count
        self.rows_of = {text: n for n, text in enumerate(references, body - len(references))}
        self.references = {text: self.band(n) for text, n in self.rows_of.items()}

    def band(self, row):
        if row >= self.count:
            return bytes(self.mask.width * self.pitch)
        y = self.top + row * self.pitch
        return self.mask.bits[y * self.mask.width:(y + self.pitch) * self.mask.width]

    def _lines(self, band, upto=None):
        w = self.mask.width
        return [band[i * w:i * w + (upto or w)] for i in range(self.pitch)]

    def blank(self, row):
        band = self.band(row)
        return band.count(0) == len(band)

    def nearest(self, row):
        """(the reference text the row departs from last, the pixel column, the character there)."""
        return max(((text,) + self.departs(row, text) for text in self.references), key=lambda d: d[1])

    def reads(self, row):
        """The reference text the row's pixels are, or None."""
        band = self.band(row)
        return next((text for text, ref in self.references.items() if ref == band), None)

    def ink_end(self, text):
        """One past the last pixel column the text's reference row draws in."""
        drawn = [line.rstrip(b"\x00") for line in self._lines(self.references[text])]
        return max(map(len, drawn))

    def starts_with(self, row, text):
        """The row's pixels up to the end of the text's ink are the text's."""
        end = self.ink_end(text)
        return self._lines(self.band(row), end) == self._lines(self.references[text], end)

    def _runs(self, text):
        """(first, one past the last) pixel columns of each run of drawn columns of the text's reference row."""
        ref = self._lines(self.references[text])
        drawn = [any(column) for column in zip(*ref)] + [False]  # each line is the picture's width
        runs, start = [], None
        for c, d in enumerate(drawn):
            if d and start is None:
                start = c
            elif not d and start is not None:
                runs.append((start, c))
                start = None
        return runs

    def patterns(self, text, repeated=None):
        """The text's ink (its drawn columns, all pixel rows) as its
        reference row draws it, and as the reference row `repeated` (the
        text again and again, a space between) draws each of its copies,
        each at another fraction of a pixel: the copies are cut at gaps
        wider than any inside the text."""
        runs = self._runs(text)
        if not runs:
            return []
        inside = max([b[0] - a[1] for a, b in zip(runs, runs[1:])], default=0)
        places = [(text, runs[0][0], runs[-1][1])]
        if repeated in self.references:
            copy = None
            for a, b in self._runs(repeated) + [(None, None)]:
                if copy and a is not None and a - copy[1] <= inside:
                    copy = (copy[0], b)
                    continue
                if copy:
                    places.append((repeated,) + copy)
                copy = (a, b)
        found = {}
        for name, a, b in places:
            found.setdefault(tuple(line[a:b] for line in self._lines(self.references[name])), None)
        return list(found)

    def contains(self, row, text, repeated=None):
        """One of the text's patterns found at some pixel column of the row."""
        lines = self._lines(self.band(row))
        for pattern in self.patterns(text, repeated):
            size = len(pattern[0])
            anchor = max(range(len(pattern)), key=lambda i: size - pattern[i].count(0))  # its most drawn pixel row
            x = lines[anchor].find(pattern[anchor])
            while x >= 0:
                if all(line[x:x + size] == want for line, want in zip(lines, pattern)):
                    return True
                x = lines[anchor].find(pattern[anchor], x + 1)
        return False

    def departs(self, row, text):
        """(first pixel column where the row differs from the text's
        reference row, the character of the text drawn there, or None when
        the row is the reference)."""
        got, want = self._lines(self.band(row)), self._lines(self.references[text])
        firsts = [next(x for x in range(len(a)) if a[x] != b[x]) for a, b in zip(got, want) if a != b]
        if not firsts:
            return None
        x = min(firsts)
        return x, self.char_at(text, x)

    def char_at(self, text, x):
        """The character of the text drawn at (or next after) pixel column x
        of its reference row, from that row's own glyph positions: its runs
        of drawn columns split at the widest gaps into its words, each word
        cut into its glyphs at the columns of least ink (touching glyphs
        meet where their anti-aliased edges are faint)."""
        ink, w, y0 = self.mask.ink, self.mask.width, self.top + self.rows_of[text] * self.pitch
        profile = [sum(ink[(y0 + i) * w + c] for i in range(self.pitch)) for c in range(w)]
        runs, words = self._runs(text), text.split()
        if not runs or len(runs) < len(words):
            return text
        gaps = sorted(range(len(runs) - 1), key=lambda i: runs[i][1] - runs[i + 1][0])[:len(words) - 1]
        cuts = [0] + sorted(i + 1 for i in gaps) + [len(runs)]
        for word, a, b in zip(words, cuts, cuts[1:]):
            left, right = runs[a][0], runs[b - 1][1]
            if x >= right:
                continue
            faint = sorted((c for c in range(left + 1, right - 1)
                            if profile[c] <= profile[c - 1] and profile[c] <= profile[c + 1]), key=lambda c: profile[c])
            bounds = []
            for c in faint:
                if len(bounds) < len(word) - 1 and all(abs(c - d) > 1 for d in bounds):
                    bounds.append(c)
            return word[sum(1 for c in bounds if c <= x)]
        return words[-1][-1]


def _read_proportional(mask, references):
    """The Screen of a proportional font: rows holding the reference text
    their pixels equal, "" where blank, None where they equal none; the
    calibration's rows (the command, the glyphs, then the references, one
    a row) define the references."""
    bands = runs(mask.drawn_rows)  # (first, last) pixel rows of each run of drawn ones
    body = 2 + len(references)
    grid = _rows_grid(bands, body)
    if grid is None:
        raise _proportional(mask, f"whose rows hold no calibration: no {body} rows one after another (the command, "
                                  f"the glyphs, {len(references)} references) of one height of "
                                  f"{PITCHES[0]} to {PITCHES[-1]} pixels")
    pitch, top = grid
    count = (mask.height - top) // pitch
    pixels = Pixels(mask, pitch, top, count, references, body)
    seen = {}
    for text, ref in pixels.references.items():
        if ref in seen:
            raise _proportional(mask, f"whose references {seen[ref]!r} and {text!r} draw the same pixels")
        seen[ref] = text
    last = (bands[-1][0] - top) // pitch
    rows = []
    for n in range(last + 1):
        band = pixels.band(n)
        rows.append("" if pixels.blank(n) else seen.get(band))
    shown = Screen(rows, None, None, (0, top), None, (None, count), body)
    shown.pixels = pixels
    return shown


def _whole(grid, glyphs, col0, wrapped):
    """(the Screen grid reads, its unknown cells but the cursor)."""
    lines, unknown = grid.read(glyphs, col0, stop_at_unknown=False)
    cursor = None
    last = unknown[-1] if unknown else None
    # The cursor: the last row's last cell, after a prompt or alone.
    if last and last[0] == len(lines) - 1 and lines[-1] == lines[-1][:last[1]] + "?" and \
            _is_cursor(last[2], grid.h, grid.w):  # cut column by column, as in read
        cursor = last[:2]
        lines[-1] = lines[-1][:last[1]].rstrip()
        unknown.pop()
    while lines and not lines[-1]:
        lines.pop()
    origin = (grid.ox + col0 * grid.w, grid.oy + grid.rows[0] * grid.h)
    shown = Screen(lines, wrapped, (grid.w, grid.h), origin, cursor, grid.room(col0))
    shown.glyphs = _by_rows(glyphs, grid.h)
    return shown, unknown


# --- A later screen of the same console, read with the glyphs calibrated on the first
# EFI_TEXT_ATTR's colours, 0 to 15, as SetAttribute lists them (UEFI 2.10, section 12.4).
UEFI_COLOURS = ("EFI_BLACK", "EFI_BLUE", "EFI_GREEN", "EFI_CYAN", "EFI_RED", "EFI_MAGENTA", "EFI_BROWN",
                "EFI_LIGHTGRAY", "EFI_DARKGRAY", "EFI_LIGHTBLUE", "EFI_LIGHTGREEN", "EFI_LIGHTCYAN", "EFI_LIGHTRED",
                "EFI_LIGHTMAGENTA", "EFI_YELLOW", "EFI_WHITE")


class Cell(NamedTuple):
    """A cell as a screen shows it: its character (" " blank, None a cell
    that is no calibrated glyph, CURSOR the text cursor's block), its
    foreground's and background's RGB (foreground None where blank)."""
    char: object
    foreground: object
    background: tuple


CURSOR = "cursor"


class Cells(NamedTuple):
    """The console's whole text area on a screen: rows of Cells, from the
    console's row 0 and column 0 (the first screen's first drawn row), the
    cell size, the picture's background (its most common colour) and the
    cells' pixels ({(row, column): rows of RGB bytes}) where drawn."""
    rows: list
    cell: tuple
    background: tuple
    pixels: dict

    def filled(self, row, column):
        """The cell is all one colour, not the background's: drawn whole."""
        cell = self.rows[row][column]
        return cell.char == " " and cell.background != self.background

    def ink(self, row, column):
        """The cell's pixels as rows of booleans: not its background colour."""
        cell, lines = self.rows[row][column], self.pixels.get((row, column))
        if lines is None:
            return [[False] * self.cell[0] for _ in range(self.cell[1])]
        back = bytes(self.background if self.filled(row, column) else cell.background)
        return [[line[i:i + 3] != back for i in range(0, len(line), 3)] for line in lines]


def text_size(width, height, origin, cell):
    """(columns, rows) of a text area that starts at origin in a picture of
    width x height: centred (EDK II) or at the picture's corner (U-Boot)."""
    return (width - 2 * origin[0]) // cell[0], (height - 2 * origin[1]) // cell[1]


def read_like(path, first, background=None):
    """The Cells a later PNG of the same console shows, read with the grid
    and glyphs calibrated on first (a Screen of cells); raises ScreenError.
    background: the RGB its text is drawn on, where not the picture's most
    common colour (a screen cleared to another)."""
    image = picture(path)
    (w, h), (x0, y0) = first.cell, first.origin
    width, height = image.size
    columns, rows = text_size(width, height, first.origin, first.cell)
    if columns < 1 or rows < 1:
        raise ScreenError(f"{path}: {width}x{height} has no room for the first screen's text at {first.origin}")
    pixels, found, kept = image.tobytes(), [], {}
    background = background or max(image.getcolors(width * height))[1]
    for r in range(rows):
        row = []
        for c in range(columns):
            x, y = x0 + c * w, y0 + r * h
            lines = [pixels[((y + i) * width + x) * 3:((y + i) * width + x + w) * 3] for i in range(h)]
            row.append(_cell(lines, w, first.glyphs))
            if row[-1].char != " " or row[-1].background != background:
                kept[r, c] = lines
        found.append(row)
    return Cells(found, first.cell, background, kept)


def _cell(lines, w, glyphs):
    """The Cell of one cell's pixel rows (RGB bytes): its background the
    colour most of it has but its ink's; a blank one a single colour."""
    flat = b"".join(lines)
    if flat == flat[:3] * (len(flat) // 3):  # most cells: blank
        return Cell(" ", None, tuple(flat[:3]))
    colours = {}
    for i in range(0, len(flat), 3):
        rgb = flat[i:i + 3]
        colours[rgb] = colours.get(rgb, 0) + 1
    if len(colours) > 2:
        return Cell(None, None, tuple(max(colours, key=colours.get)))
    (a, _), (b, _) = sorted(colours.items(), key=lambda kv: -kv[1])
    # The glyph's ink is the colour less of the cell has; either reading
    # of a cell that is half and half is tried.
    for background, ink in ((a, b), (b, a)):
        mask = bytes(255 if flat[i:i + 3] == ink else 0 for i in range(0, len(flat), 3))
        if mask in glyphs:
            return Cell(glyphs[mask], tuple(ink), tuple(background))
    mask = bytes(255 if flat[i:i + 3] == b else 0 for i in range(0, len(flat), 3))
    if _is_cursor(mask, w, len(flat) // 3 // w):
        return Cell(CURSOR, tuple(b), tuple(a))
    return Cell(None, tuple(b), tuple(a))
