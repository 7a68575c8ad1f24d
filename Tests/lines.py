# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Kavu's four lines as the tests expect them, from lines.json beside this
file: the one test-side copy (C++ tests get it through a configured header).
The image's source, the checker and the tools' expected output keep copies
of their own on purpose, so that no check trusts the code it checks."""
import json
import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "lines.json"), encoding="utf-8") as _f:
    _table = json.load(_f)

TAG = _table["tag"]
END = _table["end"]  # LF then CR
# As Kavu hands them to OutputString, the tag in front where MyOutputString writes.
SENT = [line for line in _table["lines"]]
LINES = [(TAG if n in _table["tagged"] else "") + line for n, line in enumerate(SENT, 1)]
EXPECTED = "".join(line + END for line in LINES)  # what the console gets, in order
