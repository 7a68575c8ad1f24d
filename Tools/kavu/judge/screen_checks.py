# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of the shell boot's screen, read from its picture: under the
command that started Kavu its four lines from column 0, then the prompt;
row by row what the serial line drew; no tag in the shell's own output."""
from kavu.formats import transcript
from kavu.judge import expected, terminal
from kavu.judge.record import CheckFailed


def shown_rows(rows, limit=12):
    return " | ".join(rows[:limit]) + (" | ..." if len(rows) > limit else "")


def kavu_rows(boot):
    """(rows on the screen, index of the row showing the command Kavu.efi)."""
    shown, _ = boot.screen()
    rows, prompt = shown.rows, transcript.ROW_PROMPT
    found = [i for i, row in enumerate(rows) if prompt.match(row) and prompt.sub("", row) == "Kavu.efi"]
    if len(found) != 1:
        raise CheckFailed(f"{len(found)} rows on the screen show the command Kavu.efi, expected one; the screen reads: "
                          f"{shown_rows(rows, 24)}")
    return rows, found[0]


def screen_lines(boot):
    """On the screen, the rows under the command that started Kavu are the
    four lines, each from column 0 (the tag only on line 4), then the prompt."""
    rows, at = kavu_rows(boot)
    kavu = expected.LINES
    for n, line in enumerate(kavu, 1):
        row = rows[at + n] if at + n < len(rows) else ""
        if row != line.decode():
            text = row.lstrip(" ")
            raise CheckFailed(f"screen row {at + n} (line {n}) shows {text!r} from column {len(row) - len(text)}, "
                              f"expected {line.decode()!r} from column 0")
    after = rows[at + len(kavu) + 1] if at + len(kavu) + 1 < len(rows) else ""
    if not transcript.ROW_PROMPT.match(after):
        raise CheckFailed(f"screen row {at + len(kavu) + 1}, after line 4, shows {after!r}, "
                          "expected the shell's prompt")


def screen_is_serial(boot):
    """What the screen shows is what the serial line received, row by row."""
    shown, seconds = boot.screen()
    serial = terminal.serial_rows(boot.serial, shown.columns, shown.size and shown.size[1])
    for n in range(max(len(serial), len(shown.rows))):
        on_screen = shown.rows[n] if n < len(shown.rows) else None
        on_serial = serial[n] if n < len(serial) else None
        if on_screen != on_serial:
            raise CheckFailed(f"row {n}: the screen shows {on_screen!r}, the serial line {on_serial!r}")
    return f"{len(shown.rows)} rows of {shown.cell[0]}x{shown.cell[1]} cells, read in {seconds * 1000:.0f} ms"


def screen_no_tag_after(boot):
    """The shell's own output on the screen after Kavu's lines carries no
    tag, and the shell did write there."""
    rows, at = kavu_rows(boot)
    after = rows[at + len(expected.LINES) + 1:]
    tag = expected.TAG.decode()
    tagged = [n for n, row in enumerate(after, at + len(expected.LINES) + 1) if tag in row]
    if tagged:
        raise CheckFailed(f"screen row {tagged[0]}, after Kavu's lines, carries the tag: {rows[tagged[0]]!r}")
    if not any(transcript.SHELL_BANNER.decode() in row for row in after):
        raise CheckFailed(f"the shell's own output (ver) is not on the screen after Kavu's lines: {shown_rows(after)}")
