#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The rows a screen shows, read from a screendump as make check reads it.

  screen.py PNG
"""
import sys

from kavu import cli
from kavu.judge import screen


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        raise cli.UsageError("usage: screen.py PNG")
    print("\n".join(screen.read(argv[0]).rows))
    return 0


if __name__ == "__main__":
    cli.main("screen", main)
