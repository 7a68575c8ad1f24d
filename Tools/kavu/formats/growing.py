# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Patterns found in a serial log that grows while a boot runs. A Finder
searches only what came since its last search, and the REACH bytes before
it that a match may straddle, so that a poll costs what arrived, not the
log's length; InOrder and AllOf say what to find where a pattern's parts
lie any distance apart (what PART.*?PART with re.S would find by
searching the whole log again from each place the first part matches)."""
import re
from typing import NamedTuple

# The longest match of one pattern searched here, in bytes: a line of the
# firmware's, or the few lines of a boot's end.
REACH = 16 << 10


class Found(NamedTuple):
    """Where a pattern matched: from the start of its first part to the end of its last."""
    start: int
    end: int


def compiled(part):
    """A pattern from its bytes source; a compiled one (anything with
    search(log, pos, endpos)) as it is."""
    return re.compile(part) if isinstance(part, bytes) else part


class Finder:
    """The first match of parts (patterns), one after another, from start
    on in a log that only grows: each search goes on from where the last
    one stopped. search(log) gives a Found, kept once found, or None."""

    def __init__(self, parts, start=0, reach=REACH):
        self.parts, self.reach = parts, reach
        self.at, self.begin, self.first = 0, start, None  # the part looked for, from where

    def search(self, log):
        end = len(log)  # what is searched now, though another thread adds to log
        while self.at < len(self.parts):
            m = self.parts[self.at].search(log, self.begin, end)
            if not m:
                self.begin = max(self.begin, end - self.reach)
                return None
            self.first = m.start() if self.first is None else self.first
            self.at, self.begin = self.at + 1, m.end()
        return Found(self.first, self.begin)


class Every:
    """Each of finders found, in any order: a Found spanning them all, or None."""

    def __init__(self, finders):
        self.finders = finders

    def search(self, log):
        found = [f.search(log) for f in self.finders]
        if None in found:
            return None
        return Found(min(f.start for f in found), max(f.end for f in found))


class InOrder:
    """Parts (patterns or their bytes source) that follow one another in
    the log, anything between them."""

    def __init__(self, *parts):
        self.parts = tuple(compiled(p) for p in parts)

    def finder(self, start=0):
        return Finder(self.parts, start)

    def search(self, log):
        """The first match in the whole log, or None."""
        return self.finder().search(log)


class AllOf:
    """Each of wanted (InOrder, or a pattern or its source) in the log, in any order."""

    def __init__(self, *wanted):
        self.wanted = tuple(w if isinstance(w, InOrder) else InOrder(w) for w in wanted)

    def finder(self, start=0):
        return Every([w.finder(start) for w in self.wanted])

    def search(self, log):
        return self.finder().search(log)


def finder(pattern, start=0):
    """A fresh finder of pattern (InOrder, AllOf, or a pattern or its source) from start on."""
    if isinstance(pattern, (InOrder, AllOf)):
        return pattern.finder(start)
    return Finder((compiled(pattern),), start)
