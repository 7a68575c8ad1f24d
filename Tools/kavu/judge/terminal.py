# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the serial line draws, as a terminal would show it: the rows on the
screen at the shell boot's pause, where its screen is taken, so that the
picture can be compared with what the serial line received; and the
console suite's run as the serial line sent it: its escape sequences, and
where and in which colours each of its verdicts was drawn."""
import re
from typing import NamedTuple

from kavu.formats import transcript
from kavu.judge.record import CheckFailed

# Where the shell boot's screen is taken: its pause after the mark.
SCREEN_MARK = b"== screen"
PAUSED = transcript.paused_after(SCREEN_MARK)


LINE_END = re.compile(rb"\r*\n?")
# Where the caller does not know the screen: bigger than any console here.
MAX_COLUMNS, MAX_ROWS = 1000, 1000


def coordinate(digits, size):
    """A cursor move's row or column (1-based digits, empty for 1) as an
    index on a screen of size cells: clamped to it, as a terminal does."""
    value = transcript.number(digits or b"1")
    return size - 1 if value is None else min(max(value, 1), size) - 1


def serial_rows(raw, columns=None, rows=None):
    """The rows a console drawing the serial bytes raw would show, from the
    last screen clear before the shell boot's pause to the pause: CR to
    column 0, LF one row down in the same column (scrolling at the bottom),
    cursor moves obeyed and kept on the screen, other escape sequences left
    out; wrapped at columns if given. The screen is columns wide and rows
    high where given, else MAX_COLUMNS by MAX_ROWS."""
    shown = drawn(raw, SCREEN_MARK, columns, rows)
    if not shown.cells:
        return []
    found = [shown.row_text(r) for r in range(max(shown.cells) + 1)]
    while found and not found[0]:
        found.pop(0)
    return found


CP437 = bytes(range(256)).decode("cp437")  # each byte's character, decoded once


def character(raw, at, utf8):
    """(the character a terminal shows for the bytes at raw[at], how many
    bytes it took): on a UTF-8 terminal a UTF-8 sequence as its character,
    else each byte as code page 437 has it (EDK II's PC-ANSI terminal)."""
    lead = raw[at]
    size = 1 if lead < 0xC0 else 2 if lead < 0xE0 else 3 if lead < 0xF0 else 4
    if utf8 and size > 1:
        try:
            return raw[at:at + size].decode("utf-8"), size
        except UnicodeDecodeError:
            pass
    return CP437[lead], 1


def is_utf8(raw):
    try:
        raw.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


class Drawn(NamedTuple):
    """The screen the serial line drew: {row: {column: (character,
    Attribute)}}, rows from the top of the screen, the cursor's (row,
    column) at the end, and the Attribute the screen was cleared in (a
    terminal clears to the SGR background current at ESC[2J); scrolled:
    rows the screen scrolled by after the clear."""
    cells: dict
    cursor: tuple
    cleared: "Attribute"
    scrolled: int = 0

    def row_text(self, row):
        cells = self.cells.get(row, {})
        return "".join(cells.get(c, (" ",))[0] for c in range(max(cells, default=-1) + 1)).rstrip()


def drawn(raw, mark, columns=None, rows=None):
    """The screen the serial bytes raw draw from the last screen clear
    before the pause after the line mark to that pause, as serial_rows
    says; the colours as the SGR sequences set them."""
    paused = transcript.paused_after(mark).search(raw)
    if not paused:
        raise CheckFailed(f"no pause after {mark.decode()!r} on the serial line: the screen was not waited for")
    start = raw.rfind(transcript.CLEAR, 0, paused.start)
    if start < 0:
        raise CheckFailed("the serial line shows no screen clear before the pause")
    width, height = columns or MAX_COLUMNS, rows or MAX_ROWS
    # cells: {row from the first drawn: {column: (character, attribute)}};
    # top: the row at the top of the screen once it scrolled.
    # The shell ends pause's prompt before it waits: that line end is on the screen.
    ended = LINE_END.match(raw, paused.end)
    cells, top, row, col, at, end = {}, 0, 0, 0, start + len(transcript.CLEAR), ended.end()
    attribute, utf8 = Attribute(), is_utf8(raw[start:end])  # a terminal of one encoding
    for m in SGR.finditer(raw, 0, start):
        attribute = after_sgr(attribute, m.group(1))
    cleared = attribute
    while at < end:
        # Every escape sequence starts with ESC: other bytes are not matched against them.
        moved = escape = sgr = None
        if raw[at] == 0x1B:
            moved = transcript.CURSOR_TO.match(raw, at)
            escape = transcript.ESCAPE.match(raw, at)
            sgr = SGR.match(raw, at)
        if moved:
            row, col = coordinate(moved.group(1), height), coordinate(moved.group(2), width)
        elif sgr:
            attribute = after_sgr(attribute, sgr.group(1))
        elif escape:
            pass
        elif raw[at] == 0x0D:
            col = 0
        elif raw[at] == 0x0A:
            top, row = (top + 1, row) if row == height - 1 else (top, row + 1)
        elif raw[at] == 0x08:
            col = max(0, col - 1)
        elif raw[at] >= 0x20:
            char, size = (CP437[raw[at]], 1) if raw[at] < 0x80 else character(raw, at, utf8)
            cells.setdefault(top + row, {})[col] = (char, attribute)
            col += 1
            if columns and col == columns:
                col = 0
                top, row = (top + 1, row) if row == height - 1 else (top, row + 1)
            at += size - 1
        at = (moved or escape).end() if moved or escape else at + 1
    return Drawn({r - top: cells[r] for r in cells if r >= top}, (row, col), cleared, top)


# --- The console suite's run, as the serial line sent it ------------------------
# A control sequence a terminal reads as meant: CSI, an optional private
# marker, decimal parameters split by ';', a final letter (ECMA-48 5.4); or
# ESC 7 / ESC 8, save and restore the cursor.
WELL_FORMED = re.compile(rb"\x1b(?:\[[=?]?\d*(?:;\d*)*[A-Za-z]|[78])")
SGR = re.compile(rb"\x1b\[([\d;]*)m")
# The narrowest mode (mode 0, 80x25): a line shorter than this never wraps.
NARROWEST = 80


def malformed(raw):
    """Each escape sequence of raw that is not well formed, as its first
    bytes (at most 8), in order."""
    return [raw[m.start():m.start() + 8] for m in re.finditer(rb"\x1b", raw) if not WELL_FORMED.match(raw, m.start())]


class Attribute(NamedTuple):
    """The colours SGR sequences set: foreground 0-7, background 0-7, bold."""
    foreground: int = 7
    background: int = 0
    bold: bool = False


def after_sgr(attribute, parameters):
    """The attribute after one SGR sequence of parameters (bytes, '0;37;40')."""
    for p in (transcript.number(n) if n else 0 for n in parameters.split(b";")):
        if p == 0:
            attribute = Attribute()
        elif p == 1:
            attribute = attribute._replace(bold=True)
        elif p == 22:
            attribute = attribute._replace(bold=False)
        elif p is not None and 30 <= p <= 37:
            attribute = attribute._replace(foreground=p - 30)
        elif p is not None and 40 <= p <= 47:
            attribute = attribute._replace(background=p - 40)
    return attribute


class Line(NamedTuple):
    """A line the suite printed where it had put the cursor back: the cell
    the serial line moved to just before it (row and column from 0), its
    text, and the SGR attribute in effect there."""
    row: int
    column: int
    text: bytes
    attribute: Attribute


def lines_at(raw, start, prefix):
    """Each line of raw starting with prefix, from start on, that a cursor
    move leads (only escape sequences between): where the move put it, its
    text up to its CR, and the attribute the SGR sequences before it set.
    A line led by no move is left out."""
    found, attribute, at = [], Attribute(), start
    while (at := raw.find(prefix, at)) >= 0:
        moves = list(transcript.CURSOR_TO.finditer(raw, start, at))
        for m in SGR.finditer(raw, start, at):
            attribute = after_sgr(attribute, m.group(1))
        start = at
        if moves and not transcript.ESCAPE.sub(b"", raw[moves[-1].end():at]):
            last = moves[-1]
            row = (transcript.number(last.group(1) or b"1") or 1) - 1
            column = (transcript.number(last.group(2) or b"1") or 1) - 1
            end = raw.find(b"\r", at)
            found.append(Line(row, column, raw[at:end if end >= 0 else len(raw)], attribute))
        at += len(prefix)
    return found
