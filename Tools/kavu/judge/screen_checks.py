# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of the shell boot's screen, read from its picture: under the
command that started Kavu its four lines from column 0, then the prompt;
row by row what the serial line drew; no tag in the shell's own output.
On a proportional font (screen.Pixels) a row is judged by its pixels
against the calibration's reference rows, never read as text."""
import unicodedata

from kavu.formats import transcript
from kavu.judge import expected, terminal
from kavu.judge.record import CheckFailed
from kavu.judge.screen import CURSOR, runs


def shown_rows(rows, limit=12):
    rows = ["?" if row is None else row for row in rows]
    return " | ".join(rows[:limit]) + (" | ..." if len(rows) > limit else "")


def kavu_rows(boot):
    """(the Screen, rows on it, index of the row showing the command
    Kavu.efi, under the calibration)."""
    shown, _ = boot.screen()
    rows, prompt = shown.rows, transcript.ROW_PROMPT
    if shown.pixels:
        found = [i for i, row in enumerate(rows) if i >= shown.body and row == expected.COMMAND]
    else:
        found = [i for i, row in enumerate(rows)
                 if i >= shown.body and prompt.match(row) and prompt.sub("", row) == "Kavu.efi"]
    if len(found) != 1:
        how = f", the reference row of {expected.COMMAND!r} pixel for pixel," if shown.pixels else ""
        raise CheckFailed(f"{len(found)} rows on the screen under the calibration show the command Kavu.efi{how} "
                          f"expected one; the screen reads: {shown_rows(rows[shown.body:], 24)}")
    return shown, rows, found[0]


def _not_reference(pixels, row, wanted):
    """What a proportional row is instead of the reference text wanted."""
    got = pixels.reads(row)
    if pixels.blank(row):
        return "is blank"
    if got is not None:
        return f"shows {got!r}, pixel for pixel its reference row"
    text, x, char = pixels.nearest(row)
    return (f"is no reference row: it departs from the nearest, {text!r}'s, at pixel column {x} "
            f"(its {char!r})" + ("" if text == wanted else f"; from {wanted!r}'s at pixel column "
                                 f"{pixels.departs(row, wanted)[0]}"))


def screen_lines(boot):
    """On the screen, the rows under the command that started Kavu are the
    four lines, each from column 0 (the tag only on line 4), then the prompt."""
    shown, rows, at = kavu_rows(boot)
    kavu, pixels = expected.LINES, shown.pixels
    for n, line in enumerate(kavu, 1):
        row = rows[at + n] if at + n < len(rows) else ""
        if pixels and row != line.decode():
            raise CheckFailed(f"screen row {at + n} (line {n}) {_not_reference(pixels, at + n, line.decode())}, "
                              f"expected {line.decode()!r} from column 0")
        if row != line.decode():
            text = row.lstrip(" ")
            raise CheckFailed(f"screen row {at + n} (line {n}) shows {text!r} from column {len(row) - len(text)}, "
                              f"expected {line.decode()!r} from column 0")
    after = at + len(kavu) + 1
    if pixels and not pixels.starts_with(after, expected.PROMPT):
        x, char = pixels.departs(after, expected.PROMPT)
        raise CheckFailed(f"screen row {after}, after line 4, does not start with the shell's prompt: it departs "
                          f"from {expected.PROMPT!r}'s reference row at pixel column {x} (its {char!r})")
    row = rows[after] if after < len(rows) else ""
    if not pixels and not transcript.ROW_PROMPT.match(row):
        raise CheckFailed(f"screen row {after}, after line 4, shows {row!r}, expected the shell's prompt")


def screen_is_serial(boot):
    """What the screen shows is what the serial line received, row by row:
    on a proportional font, each row the serial line says holds a reference
    text is that text's reference row, no other row is one or holds the
    tag's where the serial line drew none, and blank rows are blank."""
    shown, seconds = boot.screen()
    serial = terminal.serial_rows(boot.serial, shown.columns, shown.size and shown.size[1])
    if shown.pixels:
        return _proportional_is_serial(shown, serial, seconds)
    for n in range(max(len(serial), len(shown.rows))):
        on_screen = shown.rows[n] if n < len(shown.rows) else None
        on_serial = serial[n] if n < len(serial) else None
        if on_screen != on_serial:
            raise CheckFailed(f"row {n}: the screen shows {on_screen!r}, the serial line {on_serial!r}")
    return f"{len(shown.rows)} rows of {shown.cell[0]}x{shown.cell[1]} cells, read in {seconds * 1000:.0f} ms"


def _proportional_is_serial(shown, serial, seconds):
    pixels, references, tag = shown.pixels, set(expected.REFERENCES), expected.TAG.decode()
    if len(serial) > pixels.count:
        raise CheckFailed(f"row {pixels.count}: the serial line drew {len(serial)} rows, the screen has room for "
                          f"{pixels.count}: the rows after cannot be judged")
    judged = 0
    for n in range(shown.body, max(len(serial), len(shown.rows))):
        on_serial = serial[n] if n < len(serial) else ""
        on_screen = pixels.reads(n)
        if on_serial in references:
            if on_screen != on_serial:
                raise CheckFailed(f"row {n}: the serial line drew {on_serial!r}; the screen's row "
                                  f"{_not_reference(pixels, n, on_serial)}")
            judged += 1
        elif on_screen:
            raise CheckFailed(f"row {n}: the screen shows {on_screen!r}, pixel for pixel its reference row; "
                              f"the serial line drew {on_serial!r}")
        elif tag not in on_serial and pixels.contains(n, tag, expected.TAGS):
            raise CheckFailed(f"row {n}: the screen's row holds {tag!r}'s reference row's pixels, the serial line "
                              f"drew {on_serial!r}")
        elif (on_serial == "") != pixels.blank(n):
            raise CheckFailed(f"row {n}: the screen's row is {'blank' if pixels.blank(n) else 'drawn'}, "
                              f"the serial line drew {on_serial!r}")
    return (f"proportional font, rows of {pixels.pitch} pixels, compared pixel for pixel with the {len(references)} "
            f"reference rows the calibration drew: {judged} rows the serial line drew a reference in are it, "
            f"no other row of {max(len(serial), len(shown.rows)) - shown.body} under the calibration is one "
            f"nor holds {tag!r}'s where the serial line drew none, and blank where it drew nothing; "
            f"read in {seconds * 1000:.0f} ms")


def screen_no_tag_after(boot):
    """The shell's own output on the screen after Kavu's lines carries no
    tag, and the shell did write there."""
    shown, rows, at = kavu_rows(boot)
    first = at + len(expected.LINES) + 1
    tag, pixels = expected.TAG.decode(), shown.pixels
    if pixels:
        last = len(rows)
        tagged = [n for n in range(first, last) if pixels.contains(n, tag, expected.TAGS)]
        if tagged:
            raise CheckFailed(f"screen row {tagged[0]}, after Kavu's lines, carries the tag: its pixels hold "
                              f"{tag!r}'s reference row's")
        if not any(pixels.starts_with(n, expected.BANNER) for n in range(first, last)):
            raise CheckFailed(f"the shell's own output (ver) is not on the screen after Kavu's lines: no row from "
                              f"{first} starts with {expected.BANNER!r}'s reference row")
        return (f"rows {first} to {last - 1} searched at each pixel column for {tag!r} as the calibration drew it "
                f"({len(pixels.patterns(tag, expected.TAGS))} ways, at fractions of a pixel), and "
                f"{expected.BANNER!r}'s reference row found")
    after = rows[first:]
    tagged = [n for n, row in enumerate(after, first) if tag in row]
    if tagged:
        raise CheckFailed(f"screen row {tagged[0]}, after Kavu's lines, carries the tag: {rows[tagged[0]]!r}")
    if not any(transcript.SHELL_BANNER.decode() in row for row in after):
        raise CheckFailed(f"the shell's own output (ver) is not on the screen after Kavu's lines: {shown_rows(after)}")


# --- The console suite's cells (KavuConsole.efi -cells), each case's on its rows
# Judged by what the UEFI specification and Unicode say of each character,
# never against a stored font: a box-drawing character by its strokes, a
# shape by where it is widest, a block by how much of its cell it fills.

def box_arms(char):
    """{edge: lines} a box-drawing character reaches, from its Unicode name:
    LEFT, RIGHT, UP, DOWN, each 1 (light or single) or 2 (double) lines."""
    name = unicodedata.name(char).removeprefix("BOX DRAWINGS ")
    default = 2 if name.startswith("DOUBLE ") else 1
    arms = {}
    for part in name.split(" AND "):
        words = part.split()
        weight = 2 if "DOUBLE" in words else 1 if {"LIGHT", "SINGLE"} & set(words) else default
        for word in words:
            for edge in {"VERTICAL": ("UP", "DOWN"), "HORIZONTAL": ("LEFT", "RIGHT")}.get(word, (word,)):
                if edge in ("LEFT", "RIGHT", "UP", "DOWN"):
                    arms[edge] = weight
    return arms


def strokes(ink, char):
    """What is wrong with a box-drawing cell's strokes, or None: each edge
    the character reaches is crossed by as many lines as it has, centred in
    the middle half of the edge (a horizontal line at mid-height); the
    others by none."""
    h, w = len(ink), len(ink[0])
    edges = {"LEFT": ([line[0] for line in ink], h), "RIGHT": ([line[-1] for line in ink], h),
             "UP": (ink[0], w), "DOWN": (ink[-1], w)}
    arms = box_arms(char)
    for edge, (pixels, size) in edges.items():
        found, want = runs(pixels), arms.get(edge, 0)
        centre = (found[0][0] + found[-1][1]) / 2 if found else None
        middle = centre is None or size / 4 <= centre <= size - 1 - size / 4
        if len(found) != want or not middle:
            where = "" if middle else f", centred at {centre:g} of {size} pixels"
            return (f"its {edge.lower()} edge is crossed by {len(found)} line{'s' * (len(found) != 1)}{where}, "
                    f"expected {want}" + (" in its middle half" if want else ""))
    return None


def _extent(ink, across):
    """The ink's widths, row by row (across), or heights, column by column,
    over its bounding box."""
    lines = ink if across else [list(c) for c in zip(*ink)]
    drawn = [sum(line) for line in lines]
    used = [i for i, n in enumerate(drawn) if n]
    return drawn[used[0]:used[-1] + 1] if used else []


# Where each shape and arrow is widest: (rows or columns, which end).
SHAPES = {"\u25b2": (True, "last"), "\u25bc": (True, "first"), "\u25ba": (False, "first"),
          "\u25c4": (False, "last"), "\u2191": (True, "first"), "\u2193": (True, "last"),
          "\u2190": (False, "first"), "\u2192": (False, "last")}


def shape(ink, char):
    """A triangle widest at its base, an arrow at its head: the widest row
    (or tallest column) in the half of the ink where the name points."""
    across, end = SHAPES[char]
    extent = _extent(ink, across)
    if not extent:
        return "it is blank"
    widest = [i for i, n in enumerate(extent) if n == max(extent)]
    half = len(extent) / 2
    if (end == "first" and widest[-1] >= half) or (end == "last" and widest[0] < half - 0.5):
        side = {(True, "first"): "top", (True, "last"): "bottom", (False, "first"): "left"}.get((across, end), "right")
        return f"its widest {'row' if across else 'column'} is not at its {side}: {extent}"
    return None


def block(ink, char):
    """A full block fills its cell; a light shade a quarter of it, all over."""
    h, w = len(ink), len(ink[0])
    share = sum(map(sum, ink)) / (w * h)
    if char == "\u2588":
        return None if share == 1 else f"it fills {share:.0%} of its cell, expected all"
    quarters = [sum(ink[y][x] for y in range(h) for x in range(w) if (y < h // 2) == top and (x < w // 2) == left)
                for top in (True, False) for left in (True, False)]
    if not 1 / 8 <= share <= 1 / 2 or not all(quarters):
        return f"it fills {share:.0%} of its cell ({quarters} pixels a quarter), expected about a quarter, all over"
    return None


def judge_drawn(cells, row, text, how, start=0):
    """Each character of text at (row, column from start) is drawn, not one
    of the calibrated ASCII glyphs, and how(ink, char) finds nothing wrong."""
    wrong = []
    for column, char in enumerate(text, start):
        cell = cells.rows[row][column]
        if cell.char == " " and not cells.filled(row, column):
            said = "the cell is blank"
        elif cell.char not in (None, " ", CURSOR):
            said = f"the cell shows {cell.char!r}"
        else:
            said = how(cells.ink(row, column), char) if how else None
        if said:
            wrong.append((column, char, said))
    if wrong:
        column, char, said = wrong[0]
        others = ", ".join(f"{c!r} (U+{ord(c):04X}) at column {n}" for n, c, _ in wrong[1:5])
        more = f", and {len(wrong) - 5} more" if len(wrong) > 5 else ""
        raise CheckFailed(f"{len(wrong)} of the {len(text)} characters drawn wrong: row {row}, column {column} "
                          f"({char!r}, U+{ord(char):04X} {unicodedata.name(char, '?')}): {said}"
                          + (f"; then {others}{more}" if others else ""))


def judge_text(cells, row, column, text):
    """The text's ASCII characters at their cells from (row, column), read
    with the calibrated glyphs; a space is a blank cell."""
    for n, char in enumerate(text):
        cell = cells.rows[row][column + n]
        got = "a cell that is no calibrated glyph" if cell.char is None else repr(cell.char)
        if cell.char != char:
            raise CheckFailed(f"row {row}, column {column + n}: the screen shows {got}, expected {char!r}")
