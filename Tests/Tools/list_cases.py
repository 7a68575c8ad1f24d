#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The ids of the cases unittest runs in a module, one a line, for CMake
to make a test of each; no case found is an error, never an empty list.

  list_cases.py MODULE   (run in the module's folder)
"""
import os
import sys
import unittest


def ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from ids(test)
        else:
            yield test.id()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: list_cases.py MODULE")
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
    found = list(ids(suite))
    failed = [t for t in found if t.startswith("unittest.loader._Failed")]
    if failed or not found:
        sys.exit(f"list_cases: {sys.argv[1]}: {'does not load' if failed else 'no cases'}")
    print("\n".join(found))


if __name__ == "__main__":
    main()
