#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The table of targets, asked by the Makefile, CMake and Scripts/deps.sh.

  targets.py arches                       every target
  targets.py elf-arches                   targets linked as an ELF, then written as a PE image
  targets.py cmake ARCH                   how ARCH is built, as CMake set() commands
  targets.py shell-arches                 targets whose Debian firmware has a UEFI Shell
  targets.py secure-arches                targets with Debian's test-key Secure Boot firmware
  targets.py kit-arches                   targets the EDK II kit builds (make kit)
  targets.py code ARCH                    Debian's EDK II code file for ARCH that holds a UEFI Shell
  targets.py packages NEED [ARCH ...]     Debian packages NEED takes (NEED: one of NEEDS)
  targets.py lean-packages NEED           those to install without their recommends
  targets.py needs NEED [ARCH ...]        both: packages on one line, lean-packages on the next
  targets.py lists NAME ...               the lists named (arches, elf-arches, ...), each word as NAME:WORD,
                                          so that make starts python once for all of them
"""
import sys

from kavu import cli
from kavu.model import targets


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    usage = ("usage: targets.py arches | elf-arches | shell-arches | secure-arches | kit-arches | cmake ARCH "
             "| code ARCH | packages NEED [ARCH ...] | lean-packages NEED | needs NEED [ARCH ...] | lists NAME ...")
    if not argv:
        raise cli.UsageError(usage)
    what, args = argv[0], argv[1:]
    try:
        lists = {"arches": targets.arches, "elf-arches": targets.elf_arches, "shell-arches": targets.shell_arches,
                 "secure-arches": targets.secure_arches, "kit-arches": lambda: list(targets.KIT_ARCHES)}
        if what in lists and not args:
            print(" ".join(lists[what]()))
        elif what == "lists" and args and all(a in lists for a in args):
            print(" ".join(f"{a}:{word}" for a in args for word in lists[a]()))
        elif what == "cmake" and len(args) == 1:
            print(targets.cmake(args[0]), end="")
        elif what == "code" and len(args) == 1:
            if args[0] not in targets.shell_arches():
                raise ValueError(f"ARCH={args[0]}: no EDK II firmware in Debian for it "
                                 f"(one of {', '.join(targets.shell_arches())})")
            from kavu.model import firmwares  # only here: the rest of make's questions start in half the time
            print(firmwares.shell_source(args[0]))
        elif what == "lean-packages" and len(args) == 1:
            print(" ".join(targets.lean_packages(args[0])))
        elif what == "needs" and args:
            print(" ".join(targets.packages(args[0], [a for arg in args[1:] for a in arg.split()])))
            print(" ".join(targets.lean_packages(args[0])))
        elif what == "packages" and args:
            print(" ".join(targets.packages(args[0], [a for arg in args[1:] for a in arg.split()])))
        else:
            raise cli.UsageError(usage)
    except ValueError as e:  # an unknown target or need: bad usage too
        raise cli.UsageError(str(e)) from None
    return 0


if __name__ == "__main__":
    cli.main("targets", main)
