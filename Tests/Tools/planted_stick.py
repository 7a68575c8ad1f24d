#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The stick under a console that draws wrong, on Debian's EDK II under
QEMU: the console suite built with a planted wrapper of ConOut that its
screen rows draw through (KAVU_CONSOLE_PLANTED: each LF rendered as CR LF,
or the tag dropped from line 4) must fail exactly the screen row that sees
it, naming the cell, while every other check of the stick's boot holds and
the suite's reading still agrees with the screendump's.

  planted_stick.py --arch A --build BUILD --fault lf_as_crlf|no_tag --out DIR

A build of the suite with the wrapper is a build option only this test
uses: the firmware's console is what the tests can boot, and a wrapper
below the suite is what a console with these faults looks like to it."""
import argparse
import os
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu import cli  # noqa: E402
from kavu.judge import console_checks, scenarios  # noqa: E402
from kavu.model import firmwares  # noqa: E402

# {fault: (the suite's build target, the check that must fail, what it says)}:
# the probe "ab<LF>c<CR>d" shows "d c" on its second row, "d" where LF
# goes to column 0; line 4 without "TIRVO:" has 'e' where 'I' belongs.
FAULTS = {
    "lf_as_crlf": ("KavuConsoleLfAsCrLf", "console_screen_line_ends",
                   "kavu-console: screen_line_ends: FAIL the screen's cell (column, row) (2, 7): shows ' ', "
                   "expected 'c'"),
    "no_tag": ("KavuConsoleNoTag", "console_screen_tag",
               "kavu-console: screen_tag: FAIL the screen's cell (column, row) (1, 5): shows 'e', expected 'I'"),
}


def planted(build, arch, target):
    """The suite built with the planted wrapper, in make image's tree."""
    tree = os.path.join(build, arch)
    done = subprocess.run(["flock", os.path.join(tree, ".build.lock"), "cmake", "--build", tree, "--target", target],
                          capture_output=True, text=True)
    if done.returncode:
        raise cli.Failure(f"cmake --build {tree} --target {target}: {(done.stdout + done.stderr).strip()[-400:]}")
    return os.path.join(tree, target + ".efi")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--fault", required=True, choices=sorted(FAULTS))
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    target, check, said = FAULTS[opts.fault]
    inputs = scenarios.Inputs(opts.arch, opts.build)
    try:
        inputs.console = planted(opts.build, opts.arch, target)
        firmware = firmwares.KINDS["edk2"].firmware(opts.arch)
        scenarios.boot(inputs, firmware, "usb", opts.out)
    except cli.Failure as e:  # not built, or the boot failed: one line
        print(f"planted_stick: {e}", file=sys.stderr)
        return 1
    problems = []
    for name, (state, message, _) in scenarios.judge("usb", opts.out).items():
        state, message = console_checks.as_expected(firmware, name, state, message)
        if name == check:
            if (state, message) != ("fail", said):
                problems.append(f"{name}: {state} {message}, expected it to fail: {said}")
        elif state != "ok":
            problems.append(f"{name}: {state} {message}, expected ok")
        print(f"{name}: {state}" + (f" ({message})" if message else ""))
    for p in problems:
        print(f"FAIL: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
