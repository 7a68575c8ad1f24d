#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the screen costs make check: the shell boot of Debian's EDK II on each
target, BOOTS times with its screen (display device, QMP, the cleared screen,
the pause and its screendump) and BOOTS times without (no display), in turns,
two at a time; the median boot of each, their difference, and the median
time to read a screen back.

With --read, no boot: each PNG read READS times, the median time and what
the reader made of it (its rows, or why not), e.g. the stored screens of
Tests/Tools/screens/ (cells, and U-Boot 2025.01's proportional font).

  screen.py --build DIR [--arch A ...] [--boots N]      (under /usr/bin/python3)
  screen.py --read PNG [--read PNG ...] [--boots READS]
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


def reading(path, reads):
    """(median seconds of reads readings of path, what they gave)."""
    times = []
    for _ in range(reads):
        started = time.monotonic()
        try:
            read = screen.read(path)
            shown = f"{len(read.rows)} rows" + (f" of {read.pixels.pitch} pixels, {sum(map(bool, read.rows))} "
                                                "of them reference rows" if read.pixels else "")
        except screen.ScreenError as e:
            shown = f"fails: {str(e)[:90]}"
        times.append(time.monotonic() - started)
    return statistics.median(times), shown


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build")
    parser.add_argument("--arch", action="append")
    parser.add_argument("--boots", type=int, default=5)
    parser.add_argument("--read", action="append", metavar="PNG")
    opts = parser.parse_args(argv)
    if opts.read:
        print("| screen | read (ms, median) | gave |\n|---|---|---|")
        for path in opts.read:
            seconds, shown = reading(path, opts.boots)
            print(f"| {os.path.basename(path)} | {seconds * 1000:.0f} | {shown} |", flush=True)
        return 0
    if not opts.build:
        parser.error("--build DIR or --read PNG is needed")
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
