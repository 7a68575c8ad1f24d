# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the serial line draws, as a terminal would show it: the rows on the
screen at the shell boot's pause, where its screen is taken, so that the
picture can be compared with what the serial line received."""
from kavu.formats import transcript
from kavu.judge.record import CheckFailed

# Where the shell boot's screen is taken: its pause after the mark.
SCREEN_MARK = b"== screen"
PAUSED = transcript.paused_after(SCREEN_MARK)


def serial_rows(raw, columns=None):
    """The rows a console drawing the serial bytes raw would show, from the
    last screen clear before the shell boot's pause to the pause: CR to
    column 0, LF one row down in the same column, cursor moves obeyed,
    other escape sequences left out; wrapped at columns if given."""
    paused = PAUSED.search(raw)
    if not paused:
        raise CheckFailed(f"no pause after {SCREEN_MARK.decode()!r} on the serial line: the screen was not waited for")
    start = raw.rfind(transcript.CLEAR, 0, paused.start())
    if start < 0:
        raise CheckFailed("the serial line shows no screen clear before the pause")
    cells, row, col, at, end = {}, 0, 0, start + len(transcript.CLEAR), paused.end()
    while at < end:
        moved = transcript.CURSOR_TO.match(raw, at)
        escape = transcript.ESCAPE.match(raw, at)
        if moved:
            row, col = int(moved.group(1) or 1) - 1, int(moved.group(2) or 1) - 1
        elif escape:
            pass
        elif raw[at] == 0x0D:
            col = 0
        elif raw[at] == 0x0A:
            row += 1
        elif raw[at] == 0x08:
            col = max(0, col - 1)
        elif raw[at] >= 0x20:
            cells[row, col] = chr(raw[at])
            col += 1
            if columns and col == columns:
                row, col = row + 1, 0
        at = (moved or escape).end() if moved or escape else at + 1
    if not cells:
        return []
    rows = ["".join(cells.get((r, c), " ") for c in range(max(c for _, c in cells) + 1)).rstrip()
            for r in range(max(r for r, _ in cells) + 1)]
    while rows and not rows[0]:
        rows.pop(0)
    return rows
