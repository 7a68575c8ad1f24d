# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the serial line draws, as a terminal would show it: the rows on the
screen at the shell boot's pause, where its screen is taken, so that the
picture can be compared with what the serial line received."""
from kavu.formats import transcript
from kavu.judge.record import CheckFailed

# Where the shell boot's screen is taken: its pause after the mark.
SCREEN_MARK = b"== screen"
PAUSED = transcript.paused_after(SCREEN_MARK)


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
    paused = PAUSED.search(raw)
    if not paused:
        raise CheckFailed(f"no pause after {SCREEN_MARK.decode()!r} on the serial line: the screen was not waited for")
    start = raw.rfind(transcript.CLEAR, 0, paused.start)
    if start < 0:
        raise CheckFailed("the serial line shows no screen clear before the pause")
    width, height = columns or MAX_COLUMNS, rows or MAX_ROWS
    # cells: {row from the first drawn: {column: character}}; top: the row
    # at the top of the screen once it scrolled.
    cells, top, row, col, at, end = {}, 0, 0, 0, start + len(transcript.CLEAR), paused.end
    while at < end:
        moved = transcript.CURSOR_TO.match(raw, at)
        escape = transcript.ESCAPE.match(raw, at)
        if moved:
            row, col = coordinate(moved.group(1), height), coordinate(moved.group(2), width)
        elif escape:
            pass
        elif raw[at] == 0x0D:
            col = 0
        elif raw[at] == 0x0A:
            top, row = (top + 1, row) if row == height - 1 else (top, row + 1)
        elif raw[at] == 0x08:
            col = max(0, col - 1)
        elif raw[at] >= 0x20:
            cells.setdefault(top + row, {})[col] = chr(raw[at])
            col += 1
            if columns and col == columns:
                col = 0
                top, row = (top + 1, row) if row == height - 1 else (top, row + 1)
        at = (moved or escape).end() if moved or escape else at + 1
    shown = [r for r in cells if r >= top]
    if not shown:
        return []
    found = ["".join(cells.get(r, {}).get(c, " ") for c in range(max(cells.get(r, {0: ""})) + 1)).rstrip()
             for r in range(top, max(shown) + 1)]
    while found and not found[0]:
        found.pop(0)
    return found
