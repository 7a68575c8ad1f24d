#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The rows a screen shows, read from a screendump as make check reads it;
on a proportional font, the reference text each row's pixels are, "?" for
a drawn row that is none.

  screen.py PNG
"""
import argparse

from kavu import cli
from kavu.judge import screen


def main(argv=None):
    parser = cli.Parser(prog="screen.py", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("png", metavar="PNG", nargs="?", help="the screendump")
    # What is not an argument is named first, before what is missing.
    opts, unknown = parser.parse_known_args(argv)
    if unknown:
        raise cli.UsageError(f"{unknown[0]}: not an option or argument of screen.py (usage: screen.py PNG)")
    if opts.png is None:
        raise cli.UsageError("no PNG given (usage: screen.py PNG)")
    print("\n".join("?" if row is None else row for row in screen.read(opts.png).rows))
    return 0


if __name__ == "__main__":
    cli.main("screen", main)
