#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the screen costs make check: the shell boot of Debian's EDK II on each
target, BOOTS times with its screen (display device, QMP, the cleared screen,
the pause and its screendump) and BOOTS times without (no display), in turns,
two at a time; the median boot of each, their difference, and the median
time to read a screen back.

  screen.py --build DIR [--arch A ...] [--boots N]      (under /usr/bin/python3)
"""
import argparse
import concurrent.futures
import dataclasses
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "Tools"))
from kavu.judge import checks  # noqa: E402
from kavu.model import firmwares  # noqa: E402
from kavu.judge import scenarios  # noqa: E402
from kavu.judge import screen  # noqa: E402


def one(arch, build, display, out):
    firmware = firmwares.by_name(arch)
    if not display:
        firmware = dataclasses.replace(firmware, display=None)
    scenarios.boot(scenarios.Inputs(arch, build), firmware, "shell", out)
    seconds = checks.Boot(out).recorded("boot")["seconds"]
    read = None
    if display:
        started = time.monotonic()
        screen.read(os.path.join(out, checks.SCREEN_PNG), checks.GLYPHS)
        read = time.monotonic() - started
    return seconds, read


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--arch", action="append")
    parser.add_argument("--boots", type=int, default=5)
    opts = parser.parse_args(argv)
    lines = ["| target | boots | shell boot with its screen (s) | without (s) | the screen costs (s) | "
             "reading it (ms) |", "|---|---|---|---|---|---|"]
    for arch in opts.arch or ["x64", "aa64"]:
        with tempfile.TemporaryDirectory() as tmp:
            plan = [(d, os.path.join(tmp, f"{d}-{n}")) for n in range(opts.boots) for d in (True, False)]
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                found = list(pool.map(lambda p: (p[0], one(arch, os.path.abspath(opts.build), *p)), plan))
        with_screen = statistics.median(s for d, (s, _) in found if d)
        without = statistics.median(s for d, (s, _) in found if not d)
        read = statistics.median(r for d, (_, r) in found if d)
        lines.append(f"| {arch} | {opts.boots} + {opts.boots} | {with_screen:.2f} | {without:.2f} | "
                     f"{with_screen - without:+.2f} | {read * 1000:.0f} |")
        print(lines[-1], flush=True)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
