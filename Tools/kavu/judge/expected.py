# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What Kavu and its checker write, as the checks expect it: the four lines,
the tag, the no-shell line, the glyph file the shell boot types, and the
names of the checker's verdicts. Kavu's text is written out here on purpose,
not read from its source or the tests' copy, so that no check trusts the
code it checks; the verdict names are read from the checker's table, so that
a new row there needs no edit anywhere else."""
import os
import re

import kavu
from kavu.formats import transcript

# What Kavu writes, byte for byte: LF then CR after each line.
END = b"\n\r"
LINES = [b"Test of gSt 1", b"Test of pKavu 2", b"Test of myConOut 3", b"TIRVO:Test of myConOut 4"]
EXPECTED_LINES = b"".join(line + END for line in LINES)
TEST_OF = b"Test of"  # how each line's text starts
TAG = b"TIRVO:"
NO_SHELL_LINE = b"Kavu: start this application from the UEFI Shell.\r\n"
# The file the shell boot types on a cleared screen: every printable ASCII
# character but the space, in order, from which the screen reader learns
# the firmware's glyphs; then, each on a line of its own from column 0, the
# texts the screen checks look for, drawn by the firmware itself: on a
# proportional font a row reads as one of them when its pixels are theirs.
GLYPHS = "".join(chr(c) for c in range(0x21, 0x7F))
PROMPT = "FS0:\\>"  # the shell boot's prompt: its one disk is FS0
COMMAND = PROMPT + " Kavu.efi"  # the row that starts Kavu
BANNER = transcript.SHELL_BANNER.decode()  # how ver's output starts
# The tag again and again, a space between: on a proportional font each
# drawn at another fraction of a pixel, the places it is looked for at.
TAGS = " ".join([TAG.decode()] * 8)
REFERENCES = [line.decode() for line in LINES] + [TAG.decode(), TAGS, COMMAND, PROMPT, BANNER]
GLYPHS_TEXT = "".join(line + "\r\n" for line in [GLYPHS] + REFERENCES).encode()
# The references as the serial line shows them typed (each line end maybe
# with a console's CR before it), left out of what the serial checks read:
# they are the screen's, not Kavu's nor the shell's. The glyphs stay.
TYPED_REFERENCES = re.compile(rb"(" + re.escape(GLYPHS.encode()) + rb"\r*\n)"
                              + b"".join(re.escape(line.encode()) + rb"\r*\n" for line in REFERENCES))

CHECKER_SOURCE = os.path.join(kavu.TOP, "AppPkg", "Applications", "KavuCheck", "Verdicts.h")  # its table


def checker_verdicts(path=CHECKER_SOURCE):
    """The checker's verdicts, in the order it prints them: the name at the
    start of each row of its table (constexpr VerdictRow Verdicts[])."""
    with open(path, encoding="utf-8") as f:
        table = re.search(r"^constexpr VerdictRow Verdicts\[\] = \{\n(.*?)^\};", f.read(), re.S | re.M)
    names = re.findall(r'^    \{u"(\w+)",', table.group(1), re.M) if table else []
    if not names:
        raise ValueError(f"{path}: no table of verdicts (constexpr VerdictRow Verdicts[] = {{ ... }};) in it")
    return names


VERDICTS = checker_verdicts()
