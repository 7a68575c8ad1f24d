# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of the console suite, KavuConsole.efi, run from the shell: a
check per case (it printed one verdict for it, and it is ok), which judges
the firmware's console; and two that judge the suite's run itself: every
case in the suite's order with a summary that counts them, and a status
that agrees with it. The case names are read from the suite's table, so
that a new row there needs no edit here.

KNOWN holds the faults Debian's firmwares are known to have, per release
and target, as the suite words them (docs/console.md has each one's
evidence): make check reports them as failures, as it must; the firmware
tests expect exactly those of the firmware they boot."""
import functools
import os
import re
from typing import NamedTuple

import kavu

from kavu.formats import transcript
from kavu.judge import efi_status, expected, screen, screen_checks, shell_checks, terminal
from kavu.judge.record import CheckFailed, Skipped, shown
from kavu.model import targets

SOURCE = os.path.join(kavu.TOP, "AppPkg", "Applications", "KavuConsole", "Cases.h")  # its table
CASES = expected.checker_verdicts(SOURCE)
IMAGE = "KavuConsole.efi"
COMMAND = IMAGE
# With a display: the cases' characters drawn after them, for the picture.
CELLS_COMMAND = IMAGE + " -cells"
STATUS = 'echo "== console status %lasterror%"'
PREFIX = "console_"  # of the checks' names: the checker has verdicts of the same names
EFI_ABORTED = 21
# Where the screen the suite left is taken, with a display: a pause after this line.
SCREEN_MARK = b"== console drawn"
PAUSED = transcript.paused_after(SCREEN_MARK)
SCREEN_PNG = "console-screen.png"


def command_line(boot):
    """The shell boot's command line of the suite: with -cells where it ran so."""
    return CELLS_COMMAND if CELLS_COMMAND.encode() + b"\r" in boot.serial else COMMAND


def said(boot, command=None):
    """What the suite's run wrote: the output of command (the shell boot's,
    or the stick's)."""
    i, cmds = shell_checks.find_command(boot.text, command or command_line(boot))
    return cmds[i].output


def one_verdict(boot, name, command=None):
    """The suite's one verdict for name in the run of command."""
    found = transcript.verdicts(said(boot, command), transcript.CONSOLE_VERDICT)
    mine = [v for v in found if v.name == name]
    if len(mine) != 1:
        raise CheckFailed(f"the console suite printed {len(mine)} verdicts for {name}, expected one "
                          f"(it printed {', '.join(v.name for v in found[:40]) or 'none'})")
    return mine[0]


def verdict(boot, name):
    """The suite printed one verdict for the case name, and it is ok."""
    found = one_verdict(boot, name)
    if found.result != "ok":
        raise CheckFailed(f"{transcript.CONSOLE.decode()}{name}: FAIL {found.said}")


def counted(boot, names=CASES, command=None):
    """(ok, failed) as the suite's verdicts say, after checking that its run
    of command printed every verdict of names in order and one summary
    counting them."""
    text = said(boot, command)
    found = transcript.verdicts(text, transcript.CONSOLE_VERDICT)
    if [v.name for v in found] != names:
        raise CheckFailed(f"the console suite's verdicts were {[v.name for v in found][:50]}, expected {names}")
    failed = sum(v.result == "FAIL" for v in found)
    summaries = [tuple(transcript.number(n) for n in s) for s in transcript.CONSOLE_SUMMARY.findall(text)]
    if summaries != [(len(names) - failed, failed)]:
        got = "; ".join(f"{ok} ok, {bad} failed" for ok, bad in summaries[:4]) or "none"
        raise CheckFailed(f"the console suite's summaries were {got}, expected one: "
                          f"{len(names) - failed} ok, {failed} failed")
    return len(names) - failed, failed


def summary(boot):
    """Every case, in order, then one summary that counts their verdicts."""
    ok, failed = counted(boot)
    return f"{ok} ok, {failed} failed" if failed else None


def status(boot):
    """The suite returned EFI_SUCCESS when every case was ok, EFI_ABORTED
    otherwise, as %lasterror% prints them."""
    _, failed = counted(boot)
    value = (efi_status.EFI_ERROR[boot.bits] | EFI_ABORTED) & 0xFFFFFFFF if failed else 0
    shell_checks.status(boot, command_line(boot), STATUS, f"== console status {value:#x}\r\n".encode())


def sent(boot):
    """The serial bytes of the suite's run as they came, escape sequences
    and all: from its command line to the end of its summary."""
    raw = boot.serial
    start = raw.find(command_line(boot).encode() + b"\r")
    end = raw.find(transcript.CONSOLE + b"summary: ", max(start, 0))
    if start < 0 or end < 0:
        raise CheckFailed(f"the serial line shows no run of {command_line(boot)} with its summary")
    return raw[start:raw.find(b"\n", end) + 1 or len(raw)]


def serial_escapes(boot):
    """Every escape sequence the firmware sent during the suite's run is
    one a terminal reads as meant (a column of 100 or more too)."""
    bad = terminal.malformed(sent(boot))
    if bad:
        many = "s" if len(bad) > 1 else ""
        raise CheckFailed(f"{len(bad)} malformed escape sequence{many}, the first {shown(bad[0])}"
                          + (f", then {', '.join(shown(b) for b in bad[1:4])}" if len(bad) > 1 else ""))


# Fewer verdicts than this led by a cursor move: too few to judge by.
MIN_LINES = 10


def placed(boot):
    """The suite's verdicts as the serial line placed them (terminal.Line),
    at least MIN_LINES of them."""
    # The verdicts (the summary goes where the suite's own drawing left room).
    found = [line for line in terminal.lines_at(sent(boot), 0, transcript.CONSOLE)
             if not line.text.startswith(transcript.CONSOLE + b"summary: ")]
    if len(found) < MIN_LINES:
        raise CheckFailed(f"{len(found)} of the suite's verdicts follow a cursor move on the serial line, "
                          f"expected {MIN_LINES} at least")
    return found


def serial_cursor(boot):
    """Where the suite put the cursor back for each verdict (the firmware's
    CursorColumn and CursorRow after the verdict before) is where the
    serial line's own cursor was: the start of the row after that verdict,
    or the last row's where it scrolled (the lowest row the run moved to).
    A verdict too long for the narrowest mode may wrap: the next one is not
    judged by it."""
    lines = placed(boot)
    last = max(transcript.number(m.group(1) or b"1") or 1 for m in transcript.CURSOR_TO.finditer(sent(boot))) - 1
    for before, line in zip(lines, lines[1:]):
        if before.column + len(before.text) >= terminal.NARROWEST:
            continue
        want = (min(before.row + 1, last), 0)
        if (line.row, line.column) != want:
            raise CheckFailed(f"{shown(line.text[:60])} was put at row {line.row + 1}, column {line.column + 1}; "
                              f"the serial line's cursor was at row {want[0] + 1}, column 1 (after "
                              f"{shown(before.text[:60])})")


def serial_attribute(boot):
    """Every verdict is drawn in the colours the first one was: the suite
    put back the attribute it found, and the serial line shows it so."""
    lines = placed(boot)
    for line in lines[1:]:
        if line.attribute != lines[0].attribute:
            raise CheckFailed(f"{shown(line.text[:60])} drawn in {line.attribute}, the first verdict in "
                              f"{lines[0].attribute}")


# The UEFI colour of each SGR colour (30 + n, 40 + n: black, red, green,
# yellow, blue, magenta, cyan, white); bold adds EFI_BRIGHT to a foreground.
SGR_TO_UEFI = (0, 4, 2, 6, 1, 5, 3, 7)


def uefi_colours(attribute):
    """(foreground, background) UEFI colours of a terminal.Attribute."""
    return SGR_TO_UEFI[attribute.foreground] + (8 if attribute.bold else 0), SGR_TO_UEFI[attribute.background]


# The RGB each firmware's graphics console draws a UEFI colour in, as seen
# on its screens under QEMU (set_attribute's row of every colour; the UEFI
# specification names the colours, not their RGB): EDK II's dim colours
# at 0x98, dark grey at 0x30, the bright ones at 0xff (U-Boot's too).
SEEN_RGB = {
    "edk2": dict(enumerate(((0, 0, 0), (0, 0, 0x98), (0, 0x98, 0), (0, 0x98, 0x98), (0x98, 0, 0), (0x98, 0, 0x98),
                            (0x98, 0x98, 0), (0x98, 0x98, 0x98), (0x30, 0x30, 0x30), (0, 0, 0xff), (0, 0xff, 0),
                            (0, 0xff, 0xff), (0xff, 0, 0), (0xff, 0, 0xff), (0xff, 0xff, 0), (0xff, 0xff, 0xff)))),
    # U-Boot's dim colours at 0xc0, brown at 0xc06000, dark grey at 0x80.
    "u-boot": dict(enumerate(((0, 0, 0), (0, 0, 0xc0), (0, 0xc0, 0), (0, 0xc0, 0xc0), (0xc0, 0, 0), (0xc0, 0, 0xc0),
                              (0xc0, 0x60, 0), (0xc0, 0xc0, 0xc0), (0x80, 0x80, 0x80), (0, 0, 0xff), (0, 0xff, 0),
                              (0, 0xff, 0xff), (0xff, 0, 0), (0xff, 0, 0xff), (0xff, 0xff, 0), (0xff, 0xff, 0xff)))),
}


def _named(rgb, table):
    """The UEFI colour this firmware draws in rgb, or rgb itself."""
    for colour, seen in table.items():
        if seen == rgb:
            return screen.UEFI_COLOURS[colour]
    return _rgb_name(rgb)


def console_cells(boot):
    """The Cells of the screen the suite left (console-screen.png), read
    with the glyphs calibrated on the boot's first screen; Skipped without
    a display or on a proportional font, CheckFailed where not taken or
    not read."""
    first, _ = boot.screen()
    if first.glyphs is None:
        raise Skipped("a proportional font: the screen has no cells to read characters from")
    path = os.path.join(boot.out, SCREEN_PNG)
    if not os.path.exists(path):
        try:
            why = boot.recorded("boot").get("screens", {}).get(SCREEN_PNG)  # why the runner took none
        except (CheckFailed, AttributeError):
            why = None
        raise CheckFailed(f"no screen was taken after the console suite ({why or 'the boot kept none'}): {path}")
    status = os.stat(path)
    return _read_cells(path, status.st_mtime_ns, status.st_size, first)


# What the cells are drawn on: black (the screen around them is cleared to
# CLEARED_TO), in the RGB every firmware here draws it in.
TEXT_BACKGROUND = (0, 0, 0)


@functools.lru_cache(maxsize=4)
def _read_cells(path, mtime, size, first):
    try:
        return screen.read_like(path, first, TEXT_BACKGROUND)
    except screen.ScreenError as e:
        raise CheckFailed(f"the console suite's screen cannot be read: {e}") from None


def firmware_rgb(boot):
    """The RGB of each UEFI colour this firmware's screens were seen in."""
    return SEEN_RGB.get(boot.recorded("firmware").get("bootmgr"), {})


def serial_is_screen(boot):
    """The screen the suite left (taken at the pause after it) is, cell by
    cell, what the serial line drew since its last screen clear: each
    character at its cell in the colours the SGR sequences gave it, blank
    where the serial line drew nothing, the cursor only where it ended."""
    cells = console_cells(boot)
    columns, rows = len(cells.rows[0]), len(cells.rows)
    drawn = terminal.drawn(boot.serial, SCREEN_MARK, columns, rows)
    table = firmware_rgb(boot)
    # Where the suite drew characters beyond ASCII, a terminal type shows
    # what it can (EDK II's PC-ANSI '^' for a triangle, '?' for '\u00e4').
    # So does each for the unknown glyph: a cell of its own on both is no disagreement.
    rows_drawn = {**dict(enumerate(CELL_TEXTS)), UNKNOWN_GLYPH_ROW: NO_GLYPH}
    beyond = {(r, c): ch for r, text in rows_drawn.items() for c, ch in enumerate(text) if not ch.isascii()} \
        if command_line(boot) == CELLS_COMMAND else {}
    count = judged = 0
    for r, row in enumerate(cells.rows):
        serial = drawn.cells.get(r, {})
        for c, cell in enumerate(row):
            char, attribute = serial.get(c, (" ", None))
            at = f"row {r}, column {c}"
            if cell.char == screen.CURSOR and char == " " and (r, c) == drawn.cursor:
                continue
            if (not char.isascii() or ((r, c) in beyond and char != " ")) and \
                    (cell.char in (None, screen.CURSOR) or cells.filled(r, c)):
                # A character the calibration has no glyph of, drawn: its
                # shape is its case's to judge (DRAWN).
                count += 1
                continue
            if cell.char != char:
                got = "a block (the cursor)" if cell.char == screen.CURSOR else \
                    "a cell that is no calibrated glyph" if cell.char is None else repr(cell.char)
                raise CheckFailed(f"{at}: the serial line drew {char!r}, the screen shows {got}")
            if char == " ":
                if attribute is None and cell.char == " " and r < rows - drawn.scrolled:
                    # Left as ClearScreen made it: in the background it cleared to.
                    want = uefi_colours(drawn.cleared)[1]
                    if want in table and cell.background != table[want]:
                        raise CheckFailed(f"{at}: cleared to {screen.UEFI_COLOURS[want]} on the serial line, "
                                          f"{_named(cell.background, table)} on the screen")
                continue
            count += 1
            want = uefi_colours(attribute)
            if not all(colour in table for colour in want):
                continue
            judged += 1
            if (table[want[0]], table[want[1]]) != (cell.foreground, cell.background):
                raise CheckFailed(f"{at}: {char!r} in {screen.UEFI_COLOURS[want[0]]} on {screen.UEFI_COLOURS[want[1]]} "
                                  f"on the serial line, in {_named(cell.foreground, table)} on "
                                  f"{_named(cell.background, table)} on the screen")
    used = sorted({r for r in drawn.cells if drawn.cells[r]})
    return (f"{columns}x{rows} cells of the screen the suite left, rows {used[0]} to {used[-1]} drawn: {count} "
            f"characters as the serial line drew them, {judged} of them in its colours") if used else \
        f"{columns}x{rows} cells, blank on the screen as on the serial line"


# --- Each drawing case on the screen the suite left (-cells, Cells.h) ----------

def suite_text(name, source=SOURCE):
    """The text of `const char16_t NAME[] = u"..." u"...";` in the suite's
    source, its \\uXXXX escapes decoded."""
    with open(source, encoding="utf-8") as f:
        found = re.search(r"^const char16_t " + name + r"\[\] =\s*((?:u\"[^\"]*\"\s*)+);", f.read(), re.M)
    if not found:
        raise ValueError(f"{source}: no const char16_t {name}[] in it")
    return re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)),
                  "".join(re.findall(r'u"([^"]*)"', found.group(1))))


BOX, BLOCKS, SHAPES, ARROWS, NON_ASCII, NO_GLYPH = (suite_text(n) for n in (
    "BoxDrawing", "BlockElements", "GeometricShapes", "Arrows", "NonAscii", "NoGlyph"))
# Rows 0 to 4 of Cells.h, from column 0; then the output cases' rows.
CELL_TEXTS = (BOX, BLOCKS, SHAPES, ARROWS, NON_ASCII)
FOREGROUND_ROW, BACKGROUND_ROW, UNKNOWN_GLYPH_ROW = 12, 13, 14
# EFI_BLUE: the background the suite clears the screen to before its cells.
CLEARED_TO = 1
# The channels each dim colour (1 to 6) has, by its name; EFI_BRIGHT adds 8.
CHANNELS = {1: "b", 2: "g", 3: "gb", 4: "r", 5: "rb", 6: "rg"}


def _non_ascii(cells):
    """"K\u00e4se \u00df\u00e9" a character a cell: its ASCII ones as calibrated, the others drawn."""
    for column, char in enumerate(NON_ASCII + " "):
        if char.isascii():
            screen_checks.judge_text(cells, 4, column, char)
        else:
            screen_checks.judge_drawn(cells, 4, char, None, column)


def _rgb_name(rgb):
    return "#" + "".join(f"{c:02x}" for c in rgb)


def _colours(cells, table):
    """Every foreground on black (row 12, column N: colour N) and white on
    every background (row 13), and black on light grey (row 13, column 8):
    sixteen colours, each background the foreground of its number, each
    the channels its name says, the bright ones brighter; and where this
    firmware's colours were seen (SEEN_RGB), those."""
    screen_checks.judge_text(cells, FOREGROUND_ROW, 1, "X" * 15)
    screen_checks.judge_text(cells, BACKGROUND_ROW, 0, "X" * 9)
    fore, back = cells.rows[FOREGROUND_ROW], cells.rows[BACKGROUND_ROW]
    rgb = {0: back[0].background, **{n: fore[n].foreground for n in range(1, 16)}}
    names = screen.UEFI_COLOURS
    for a in range(16):
        for b in range(a):
            if rgb[a] == rgb[b]:
                raise CheckFailed(f"{names[b]} and {names[a]} are drawn alike: {_rgb_name(rgb[a])}")
    for n in range(8):
        if back[n].background != rgb[n] or back[n].foreground != rgb[15]:
            raise CheckFailed(f"row {BACKGROUND_ROW}, column {n}: EFI_WHITE on {names[n]} is drawn "
                              f"{_rgb_name(back[n].foreground)} on {_rgb_name(back[n].background)}, expected "
                              f"{_rgb_name(rgb[15])} on {_rgb_name(rgb[n])}")
    if (back[8].foreground, back[8].background) != (rgb[0], rgb[7]):
        raise CheckFailed(f"row {BACKGROUND_ROW}, column 8: EFI_BLACK on EFI_LIGHTGRAY is drawn "
                          f"{_rgb_name(back[8].foreground)} on {_rgb_name(back[8].background)}")
    for n in range(1, 16):
        channels = dict(zip("rgb", rgb[n]))
        named = CHANNELS.get(n & 7)
        if named and min(channels[c] for c in named) <= max([channels[c] for c in "rgb" if c not in named] + [0]):
            raise CheckFailed(f"{names[n]} is drawn {_rgb_name(rgb[n])}: not the colour of its name")
        if not named and len(set(rgb[n])) != 1:
            raise CheckFailed(f"{names[n]} is drawn {_rgb_name(rgb[n])}: not a grey")
        dim = rgb[n - 8] if n > 8 else None
        if dim and (sum(rgb[n]) <= sum(dim) or any(a < b for a, b in zip(rgb[n], dim))):
            raise CheckFailed(f"{names[n]} ({_rgb_name(rgb[n])}) is not brighter than {names[n - 8]} "
                              f"({_rgb_name(dim)})")
    if not sum(rgb[0]) < sum(rgb[8]) < sum(rgb[7]) < sum(rgb[15]):
        raise CheckFailed("the greys are not in order, black, dark grey, light grey, white: "
                          + ", ".join(_rgb_name(rgb[n]) for n in (0, 8, 7, 15)))
    for n, seen in table.items():
        if rgb[n] != seen:
            raise CheckFailed(f"{names[n]} is drawn {_rgb_name(rgb[n])}, where this firmware's screens showed "
                              f"{_rgb_name(seen)}")


def _unknown_glyph(cells):
    """"a<U+FFFF>b": 'a', then 'b' at the next cell or the one after, blank
    after it. OutputString's EFI_WARN_UNKNOWN_GLYPH (UEFI 2.10, 12.4) says
    the characters that could not be rendered were skipped, and names no
    glyph to stand for them: the cell between, where there is one, may show
    anything."""
    row = UNKNOWN_GLYPH_ROW
    screen_checks.judge_text(cells, row, 0, "a")
    skipped = cells.rows[row][1].char == "b"
    screen_checks.judge_text(cells, row, 1 if skipped else 2, "b ")
    return "U+FFFF skipped: 'ab'" if skipped else "U+FFFF drawn as a cell of its own between 'a' and 'b'"


def _clear_screen(boot, cells):
    """Each blank cell the serial line left as ClearScreen made it (none
    drawn there since) shows the background it cleared to, EFI_BLUE, as
    the screen draws it behind white on blue (row 13, column 1)."""
    blue = cells.rows[BACKGROUND_ROW][CLEARED_TO].background
    drawn = terminal.drawn(boot.serial, SCREEN_MARK, len(cells.rows[0]), len(cells.rows))
    judged = False
    for r, row in enumerate(cells.rows[:len(cells.rows) - drawn.scrolled]):
        serial = drawn.cells.get(r, {})
        for c, cell in enumerate(row):
            if c in serial or cell.char != " " or (r, c) == drawn.cursor:
                continue
            judged = True
            if cell.background != blue:
                raise CheckFailed(f"row {r}, column {c}: a blank cell no text was drawn in since ClearScreen shows "
                                  f"{_rgb_name(cell.background)}, expected the background it cleared to, "
                                  f"{screen.UEFI_COLOURS[CLEARED_TO]} ({_rgb_name(blue)}, as row {BACKGROUND_ROW}, "
                                  f"column {CLEARED_TO} draws it)")
    if not judged:
        raise CheckFailed("no blank cell on the screen that the serial line drew nothing in: nothing to judge")
    return f"each blank cell no text was drawn in since ClearScreen is in {_rgb_name(blue)}"


# Each drawing case: how the cells the suite drew for it are judged.
DRAWN = {
    "box_drawing": lambda cells, columns, table: screen_checks.judge_drawn(cells, 0, BOX, screen_checks.strokes),
    "block_elements": lambda cells, columns, table: screen_checks.judge_drawn(cells, 1, BLOCKS, screen_checks.block),
    "geometric_shapes": lambda cells, columns, table: screen_checks.judge_drawn(cells, 2, SHAPES,
                                                                                screen_checks.shape),
    "arrows": lambda cells, columns, table: screen_checks.judge_drawn(cells, 3, ARROWS, screen_checks.shape),
    "output_non_ascii": lambda cells, columns, table: _non_ascii(cells),
    "output_advance": lambda cells, columns, table: screen_checks.judge_text(cells, 5, 0, "Kavu "),
    "output_cr": lambda cells, columns, table: screen_checks.judge_text(cells, 6, 0, "Xb "),
    "output_lf": lambda cells, columns, table: (screen_checks.judge_text(cells, 7, 0, "ab "),
                                                screen_checks.judge_text(cells, 8, 0, "  c ")),
    "output_bs": lambda cells, columns, table: screen_checks.judge_text(cells, 9, 0, "ac "),
    "output_wrap": lambda cells, columns, table: (screen_checks.judge_text(cells, 10, columns - 10, "0123456789"),
                                                  screen_checks.judge_text(cells, 11, 0, "ab ")),
    "set_attribute": lambda cells, columns, table: _colours(cells, table),
    "output_unknown_glyph": lambda cells, columns, table: _unknown_glyph(cells),
}
# Those judged on the screen with the serial line's drawing: {case: how(boot, cells)}.
CLEARED = {"clear_screen": _clear_screen}


def screen_case(boot, name):
    """The case's cells on the screen the suite left are as it drew them."""
    if boot.display and command_line(boot) != CELLS_COMMAND:
        raise Skipped(f"the suite ran without {CELLS_COMMAND.split()[-1]}: it drew no cells")
    cells = console_cells(boot)
    if name in CLEARED:
        return CLEARED[name](boot, cells)
    said = DRAWN[name](cells, len(cells.rows[0]), firmware_rgb(boot))
    return said if isinstance(said, str) else None  # what it saw, where it says


# The checks that read the screen the suite left (skipped without a display).
SCREEN_CASES = (*DRAWN, *CLEARED)
READS_SCREEN = {PREFIX + "serial_is_screen"} | {PREFIX + "screen_" + name for name in SCREEN_CASES}


def checks():
    """{check name: check(boot)}: a check per case, the summary, the status,
    and what the serial line shows of the run."""
    found = {PREFIX + name: (lambda b, n=name: verdict(b, n)) for name in CASES}
    found[PREFIX + "summary"] = summary
    found[PREFIX + "status"] = status
    found[PREFIX + "serial_escapes"] = serial_escapes
    found[PREFIX + "serial_cursor"] = serial_cursor
    found[PREFIX + "serial_attribute"] = serial_attribute
    found[PREFIX + "serial_is_screen"] = serial_is_screen
    found.update({PREFIX + "screen_" + name: (lambda b, n=name: screen_case(b, n)) for name in SCREEN_CASES})
    return found


class Known(NamedTuple):
    """Console faults of Debian's builds of one firmware: whose (bootmgr,
    as the firmware record says), where ({release: targets}: the builds
    that have them, each release's its own generation), and what each
    check says when it fails so ({case: what the suite prints after FAIL},
    or a check of the run, serial_...: what it says), statuses as
    {success}, {warn_unknown} and {unsupported} for the target's width."""
    bootmgr: str
    where: dict
    faults: dict


# Every build the suite runs on: each release's EDK II with a UEFI Shell;
# its U-Boot where the disk brings the system's shell.
EDK2 = {r: tuple(targets.shell_arches(r)) for r in targets.RELEASES}
UBOOT = {r: tuple(a for a in targets.shell_arches() if targets.has(a, "u-boot", r)) for r in targets.RELEASES}
X86, ARM = ("x64", "ia32"), ("aa64", "arm")

# What Debian's firmwares' consoles do against the UEFI specification, seen
# in make check on each (docs/console.md has the evidence, the logs are in
# Tests/Tools/consoles/). Debian 12 has EDK II 2022.11 and U-Boot 2023.01,
# Debian 13 EDK II 2025.02 and U-Boot 2025.01, unstable EDK II 2026.08
# (x64 and aa64 only) and U-Boot 2025.01.
KNOWN = (
    Known("edk2", EDK2, {
        "enable_cursor": "EnableCursor(0): CursorVisible after EFI_UNSUPPORTED 0, expected 1",
    }),
    # The shell's mode: 2 (100x31) but on unstable's x64 (4, 160x42).
    Known("edk2", {**EDK2, "sid": ("aa64",)}, {
        "output_bs": 'OutputString "<BS>" at (0, 1): CursorColumn 99, expected 0',
        "set_mode_invalid": "SetMode(1): Mode after EFI_UNSUPPORTED 1, expected 2",
    }),
    Known("edk2", {"sid": ("x64",)}, {
        "output_bs": 'OutputString "<BS>" at (0, 1): CursorColumn 159, expected 0',
        "set_mode_invalid": "SetMode(1): Mode after EFI_UNSUPPORTED 1, expected 4",
    }),
    # A PC-ANSI serial terminal: U+FFFF goes out as '?', yet no warning;
    # the graphics console skips it ("ab" on the screen, "a?b" on the line).
    Known("edk2", {"bookworm": EDK2["bookworm"], "trixie": ARM, "sid": ("aa64",)}, {
        "output_unknown_glyph": 'OutputString "a<U+FFFF>b" at (0, 0): status {success}, expected {warn_unknown}',
        "serial_is_screen": "row 14, column 1: the serial line drew '?', the screen shows 'b'",
    }),
    # A UTF-8 serial terminal: it takes U+FFFF (and sends EF BF BF), where
    # the graphics console skips it.
    Known("edk2", {"trixie": X86, "sid": ("x64",)}, {
        "test_string_undrawable": 'TestString "a<U+FFFF>b" at (5, 0): status {success}, expected {unsupported}',
        "serial_is_screen": "row 14, column 1: the serial line drew '\\uffff', the screen shows 'b'",
    }),
    # Column 100 (1-based) sent as ":0" (three digits since 2026.08).
    Known("edk2", {"bookworm": ARM, "trixie": ARM}, {
        "serial_escapes": r"5 malformed escape sequences, the first b'\x1b[01;:0H', then b'\x1b[31;:0H', "
                          r"b'\x1b[01;:0H', b'\x1b[31;:0H'",
    }),
    Known("edk2", {"bookworm": X86, "trixie": X86}, {
        "output_wrap": "SetCursorPosition(99, 0): status {unsupported}, expected {success}",
        "output_scroll": "SetCursorPosition(99, 30): status {unsupported}, expected {success}",
        "cursor_position": "SetCursorPosition(99, 0): status {unsupported}, expected {success}",
        "serial_escapes": r"1 malformed escape sequence, the first b'\x1b[02;:0H'",
    }),
    # Its font's glyphs of five box-drawing characters with a double
    # vertical line (U+255F, U+2562, U+2563, U+256B, U+256C) have three
    # vertical strokes (pixel columns 0-1, 4 and 7 of 8) where the others
    # have two (2-3, 5-6), on every release and target.
    Known("edk2", EDK2, {
        "screen_box_drawing": "5 of the 40 characters drawn wrong: row 0, column 26 ('╟', U+255F BOX DRAWINGS "
                              "VERTICAL DOUBLE AND RIGHT SINGLE): its left edge is crossed by 1 line, expected 0; "
                              "then '╢' (U+2562) at column 29, '╣' (U+2563) at column 30, '╫' (U+256B) "
                              "at column 38, '╬' (U+256C) at column 39",
    }),
    # U-Boot 2023.01's ia32 video console (the only one that draws): each
    # UTF-8 byte of a character beyond ASCII drawn as a code page 437 glyph
    # of its own (U+2500 as three cells, U+FFFF as '∩┐┐'), LF drawn as CR LF,
    # and its 128 columns not the 80 of the console's mode (text wraps at 80
    # on the serial line, not on the screen).
    Known("u-boot", {"bookworm": ("ia32",)}, {
        "serial_is_screen": "row 0, column 40: the serial line drew ' ', the screen shows a cell that is no "
                            "calibrated glyph",
        "screen_box_drawing": "40 of the 40 characters drawn wrong: row 0, column 0 ('─', U+2500 BOX DRAWINGS "
                              "LIGHT HORIZONTAL): its right edge is crossed by 0 lines, expected 1 in its middle "
                              "half; then '│' (U+2502) at column 1, '┌' (U+250C) at column 2, '┐' "
                              "(U+2510) at column 3, '└' (U+2514) at column 4, and 35 more",
        "screen_block_elements": "1 of the 2 characters drawn wrong: row 1, column 0 ('█', U+2588 FULL BLOCK): "
                                 "it fills 23% of its cell, expected all",
        "screen_geometric_shapes": "3 of the 4 characters drawn wrong: row 2, column 0 ('▲', U+25B2 BLACK "
                                   "UP-POINTING TRIANGLE): its widest row is not at its bottom: [7, 4, 4, 2, 2, 2, "
                                   "2, 2, 2, 2]; then '▼' (U+25BC) at column 2, '◄' (U+25C4) at column 3",
        "screen_arrows": "2 of the 4 characters drawn wrong: row 3, column 2 ('←', U+2190 LEFTWARDS ARROW): its "
                         "widest column is not at its left: [3, 5, 5, 5, 5, 5, 4]; then '→' (U+2192) at column 3",
        "screen_output_non_ascii": "row 4, column 2: the screen shows a cell that is no calibrated glyph, expected 's'",
        "screen_output_lf": "row 8, column 0: the screen shows 'c', expected ' '",
        "screen_output_wrap": "row 10, column 118: the screen shows ' ', expected '0'",
        "screen_output_unknown_glyph": "row 14, column 2: the screen shows a cell that is no calibrated glyph, "
                                       "expected 'b'",
    }),
    Known("u-boot", UBOOT, {
        "test_string_undrawable": 'TestString "a<U+FFFF>b" at (5, 0): status {success}, expected {unsupported}',
        "output_lf": 'OutputString "<LF>" at (5, 0): CursorColumn 0, expected 5',
        "set_attribute_undefined": "SetAttribute(135): Attribute 135, expected from 0 to 0x7f",
    }),
)


def known(firmware):
    """{check name: what it says when it fails} for the known faults of
    firmware (a firmwares.Firmware: its bootmgr, release, arch and bits);
    none for a firmware of no known release."""
    width = firmware.bits // 4 + 2
    statuses = {"success": f"{0:#0{width}x}", "warn_unknown": f"{1:#0{width}x}",
                "unsupported": f"{efi_status.EFI_ERROR[firmware.bits] | efi_status.EFI_UNSUPPORTED:#0{width}x}"}
    found = {}
    for row in KNOWN:
        if row.bootmgr == firmware.bootmgr and firmware.arch in row.where.get(firmware.release, ()):
            found.update({PREFIX + case: f"{transcript.CONSOLE.decode()}{case}: FAIL {text.format(**statuses)}"
                          if case in CASES else text for case, text in row.faults.items()})
    return found


def as_expected(firmware, check, state, message):
    """(state, message) of a check on Debian's firmware, a known fault
    turned into what the firmware tests expect: ok where the check failed
    just so, a failure where it did not."""
    fault = known(firmware).get(check)
    if fault is None:
        return state, message
    if (state, message) == ("fail", fault):
        return "ok", f"the firmware's known fault: {fault}"
    return "fail", f"expected the firmware's known fault ({fault}), got {state}: {message}"
