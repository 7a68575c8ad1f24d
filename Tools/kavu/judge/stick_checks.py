# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of the console suite's run on the stick (KavuConsole.efi
-screen, after Kavu and the checker): a check per case and per screen row
(it printed one verdict, and it is ok), every verdict in order with one
summary counting them, and the suite's reading of its own screen against
the screendump's (kavu.judge.screen, which shares none of its code).

The screen rows are the suite's own: it drew a header, the calibration row,
Kavu's four lines and a probe of LF and CR on a cleared screen and read
each cell back. Where the firmware draws no screen they say so, failed, and
their checks are skipped (no display), never passed."""
import os
import re

import kavu

from kavu.boot import stick
from kavu.formats import transcript
from kavu.judge import console_checks, expected
from kavu.judge.record import CheckFailed, Skipped, shown

SOURCE = os.path.join(kavu.TOP, "AppPkg", "Applications", "KavuConsole", "Screen.h")  # its table
SCREEN_ROWS = expected.checker_verdicts(SOURCE)
VERDICTS = console_checks.CASES + SCREEN_ROWS
NO_SCREEN = "no Graphics Output Protocol"  # how a screen row says there is no screen

# What the suite draws from the top of the cleared screen, as the UEFI
# specification's OutputString draws it (LF one row down in the same column,
# CR to column 0): written here from the suite's strings' meaning, not from
# its model of them.
HEADER = "kavu-console: screen"
LINE_ENDS = ["ab", "d c"]


# What the screen rows see on Debian 12's firmwares that draw a screen, where
# it is not what the suite drew: {(kind, targets): {row: what it prints
# after FAIL}}. U-Boot's ia32 console says 80 columns (QueryMode, from the
# serial line) while its video console draws 128: the calibration row does
# not wrap at column 80 as OutputString must, and every row after it is one
# row higher than drawn.
KNOWN = {
    ("u-boot", ("ia32",)): {
        "screen_glyphs": "the screen's cell (column, row) (0, 2): shows 'T', expected 'q'",
        "screen_lines": "the screen's cell (column, row) (3, 3): shows '?', expected 't'",
        "screen_tag": "the screen's cell (column, row) (0, 6): shows 'a', expected 'T'",
        "screen_line_ends": "the screen's cell (column, row) (0, 7): shows 'd', expected 'a'",
    },
}


def known(firmware):
    """{screen row: what it says when it fails} for firmware's known faults."""
    found = {}
    for (kind, arches), faults in KNOWN.items():
        if kind == firmware.kind and firmware.arch in arches:
            found.update(faults)
    return found


def drawn_rows(columns):
    """The rows the suite draws on a screen of columns, trailing blanks cut."""
    calibration = [expected.GLYPHS[i:i + columns] for i in range(0, len(expected.GLYPHS), columns)]
    return [HEADER] + calibration + [line.decode() for line in expected.LINES] + LINE_ENDS


def said(boot):
    """What the suite's run on the stick wrote."""
    return console_checks.said(boot, stick.CONSOLE_COMMAND)


def one_verdict(boot, name):
    """(result, what it said) of the suite's one verdict for name."""
    found = console_checks.one_verdict(boot, name, stick.CONSOLE_COMMAND)
    return found.result, found.said.strip()


def verdict(boot, name):
    """The case or screen row name is ok; a screen row where the firmware
    draws no screen is skipped, if it says so."""
    result, seen = one_verdict(boot, name)
    if name in SCREEN_ROWS and not boot.display:
        if result == "FAIL" and seen.startswith(NO_SCREEN):
            raise Skipped("no display")
        raise CheckFailed(f"{name} on a firmware that draws no screen: {result} {seen}, expected FAIL {NO_SCREEN}")
    if result != "ok":
        raise CheckFailed(f"{transcript.CONSOLE.decode()}{name}: FAIL {seen}")


def summary(boot):
    """Every case and screen row in order, then one summary that counts them."""
    ok, failed = console_checks.counted(boot, VERDICTS, stick.CONSOLE_COMMAND)
    return f"{ok} ok, {failed} failed" if failed else None


def cell_finding(seen):
    """(column, row, character shown) of a screen row's FAIL, or None."""
    found = re.match(r"the screen's cell \(column, row\) \((\d+), (\d+)\): shows '(.)', expected '(.)'$", seen)
    return (int(found.group(1)), int(found.group(2)), found.group(3)) if found else None


def screen_agrees(boot):
    """The screendump, read by the tools' own reader (its rows are its
    calibrated glyphs and '?' alone), shows every cell the
    suite read as the suite read it: the rows it found right as drawn, and
    at the cell a row failed on, what the suite said the cell showed."""
    shot, _ = boot.screen()
    rows = list(shot.rows)
    columns = shot.columns or len(expected.GLYPHS)  # where the calibration wrapped, if it did
    want = drawn_rows(columns)
    wrong = {}
    for name in SCREEN_ROWS:
        result, seen = one_verdict(boot, name)
        if result == "FAIL":
            found = cell_finding(seen)
            if found is None:
                raise CheckFailed(f"{name}: FAIL {shown(seen[:200].encode())}: the suite did not read its screen")
            wrong[(found[1], found[0])] = found[2]
    for (row, column), char in wrong.items():
        got = rows[row][column] if row < len(rows) and column < len(rows[row]) else " "
        if got != char:
            raise CheckFailed(f"row {row}, column {column}: the suite read {char!r}, the screendump shows {got!r} "
                              f"(row {rows[row] if row < len(rows) else ''!r})")
    if wrong:
        return f"{len(wrong)} cells both read otherwise than drawn"
    for row, line in enumerate(want):
        got = rows[row] if row < len(rows) else ""
        if got != line:
            raise CheckFailed(f"row {row}: the suite read {line!r} (all its screen rows ok), the screendump shows "
                              f"{got!r}")
    return f"{len(want)} rows, every cell as the suite read it"


def checks():
    """{check name: check(boot)} of the suite's run on the stick."""
    found = {console_checks.PREFIX + name: (lambda b, n=name: verdict(b, n)) for name in VERDICTS}
    found[console_checks.PREFIX + "summary"] = summary
    found["screen_agrees"] = screen_agrees
    return found
