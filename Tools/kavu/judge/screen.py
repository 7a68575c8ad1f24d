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
console) has no cells: it fails saying so, never read as cells.

Tools/screen.py PNG prints the rows read, or one line saying why not.
Needs Debian's python3-pil (run under /usr/bin/python3)."""
import sys

from kavu import cli
from kavu.judge import expected

# Cell sizes of the fonts seen: EDK II's 8x19, U-Boot's 8x16.
CELLS = [(8, 19), (8, 16)]
# A text console's attributes give 16 colours (UEFI's EFI_TEXT_ATTR); a
# picture with more has text drawn anti-aliased, as a TrueType console does.
TEXT_COLOURS = 16
CALIBRATION = expected.GLYPHS  # what the shell boot types under its first command


class ScreenError(cli.Failure):
    """The screen cannot be read; the message says what was seen."""


class Screen:
    """What a screen shows: rows (strings, from the first drawn row, each
    from column 0 of the text; trailing blanks cut), the calibration's
    columns when it wrapped (else None), the cell size, where row 0 and
    column 0 start in pixels, the cursor's (row, column) or None, and the
    (columns from column 0 on, rows) of cells the picture has room for
    (None where not known)."""

    def __init__(self, rows, columns, cell, origin, cursor, size=None):
        self.rows, self.columns, self.cell, self.origin, self.cursor = rows, columns, cell, origin, cursor
        self.size = size


class _Mask:
    """The picture as foreground (255) and background (0), row by row."""

    def __init__(self, image):
        from PIL import ImageChops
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
        self.bits = diff.point(lambda v: 255 if v else 0).tobytes()
        self.drawn_rows = [self.bits.find(b"\xff", y * self.width, (y + 1) * self.width) >= 0
                           for y in range(self.height)]

    def cell(self, x, y, w, h):
        bits, width = self.bits, self.width
        return b"".join(bits[(y + i) * width + x:(y + i) * width + x + w] for i in range(h))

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
        self.rows = [r for r in range((mask.height - oy) // h)
                     if any(mask.drawn_rows[oy + r * h:oy + (r + 1) * h])]

    def room(self, col0):
        """(columns from text column col0 on, rows) of cells the picture has room for."""
        return self.columns - col0, (self.mask.height - self.oy) // self.h

    def cell(self, row, col):
        return self.mask.cell(self.ox + col * self.w, self.oy + row * self.h, self.w, self.h)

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
            while col < self.columns and len(glyphs) < len(text):
                cell = self.cell(row, col)
                if cell == self.blank or cell in glyphs:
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
            for col in range(col0, self.columns):
                cell = self.cell(row, col)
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


def read(path, calibration=CALIBRATION):
    """The Screen a PNG shows; raises ScreenError saying what was seen."""
    try:
        from PIL import Image, UnidentifiedImageError
    except ImportError:
        raise ScreenError(f"python3-pil is not installed for {sys.executable} (Debian's: /usr/bin/python3)") from None
    try:
        with Image.open(path) as opened:
            image = opened.convert("RGB")
    except (OSError, UnidentifiedImageError) as e:
        raise ScreenError(f"{path}: not a picture that can be read ({e})") from None
    mask = _Mask(image)
    tried = []  # (grid, calibration) of the grids whose calibration row is there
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
                    return Screen(lines, wrapped, (w, h), (ox + col0 * w, oy + grid.rows[0] * h), None,
                                  grid.room(col0))
                row, _, cell = unknown[0]
                if row == grid.rows[-1] - grid.rows[0] and _is_cursor(cell, w, h):
                    shown, left = _whole(grid, *found)  # maybe only the cursor is left
                    if not left:
                        return shown
                tried.append((grid, found))
    if not tried and mask.colours > TEXT_COLOURS:
        raise _proportional(mask)
    if not tried:
        raise ScreenError(f"no row of the {len(calibration)} calibration glyphs ({calibration[:12]}...) under the "
                          f"first drawn row, for any cell size ({', '.join(f'{w}x{h}' for w, h in CELLS)}) or grid "
                          f"offset: the screen does not show them")
    # None reads whole: the one with the fewest unknown cells, read whole
    # (offsets within the font's blank margin read alike; the cursor is no
    # unknown cell), says what the screen shows.
    readings = [_whole(grid, *found) for grid, found in tried]
    shown = min(readings, key=lambda r: len(r[1]))
    screen, unknown = shown
    if unknown and unknown[0][0] == 0 and mask.colours > TEXT_COLOURS:
        raise _proportional(mask)  # not even the command over the calibration reads
    if unknown:
        row, col, _ = unknown[0]
        raise ScreenError(f"row {row}, column {col}: a cell that is none of the {len(calibration)} glyphs calibrated "
                          f"on this screen ({len(unknown)} such cells, shown as ?); the screen reads: "
                          + " | ".join(screen.rows))
    return screen


def _proportional(mask):
    # U-Boot 2025.01's TrueType console places each glyph at a fraction of
    # a pixel: one letter is drawn in other greys at each place, glyphs
    # touch and overlap, and two of one shape (I, l) differ only in their
    # advance, which no pixel of the calibration row shows.
    return ScreenError(f"the text is anti-aliased ({mask.colours} colours, where a text console's attributes give "
                       f"{TEXT_COLOURS}) and in no cell of {', '.join(f'{w}x{h}' for w, h in CELLS)}: a "
                       "proportional TrueType font, whose glyphs and advances cannot be cut from the calibration "
                       "row; not read")


def _whole(grid, glyphs, col0, wrapped):
    """(the Screen grid reads, its unknown cells but the cursor)."""
    lines, unknown = grid.read(glyphs, col0, stop_at_unknown=False)
    cursor = None
    last = unknown[-1] if unknown else None
    # The cursor: the last row's last cell, after a prompt or alone.
    if last and last[0] == len(lines) - 1 and lines[-1] == lines[-1][:last[1]] + "?" and \
            _is_cursor(last[2], grid.w, grid.h):
        cursor = last[:2]
        lines[-1] = lines[-1][:last[1]].rstrip()
        unknown.pop()
    while lines and not lines[-1]:
        lines.pop()
    origin = (grid.ox + col0 * grid.w, grid.oy + grid.rows[0] * grid.h)
    return Screen(lines, wrapped, (grid.w, grid.h), origin, cursor, grid.room(col0)), unknown
