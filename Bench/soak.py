#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make soak: boots one target's firmware many times, several at once, to
the UEFI Shell and a power-off, and counts the boots that stalled before the
boot manager. No boot is retried here.

  soak.py --arch A --boots N [--jobs J] [--no-cure] --out DIR
"""
import argparse
import concurrent.futures
import dataclasses
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "Tools"))
from kavu import cli  # noqa: E402
from kavu.boot import disk, nsh, qemu, running  # noqa: E402
from kavu.model import firmwares, targets  # noqa: E402

CURE = tuple(targets.ICOUNT)


def without_cure(machine):
    i = next((i for i in range(len(machine)) if machine[i:i + len(CURE)] == CURE), None)
    return machine if i is None else machine[:i] + machine[i + len(CURE):]


def one(firmware, out):
    os.makedirs(out, exist_ok=True)
    image = os.path.join(out, "disk.img")  # one per boot: QEMU locks a writable image
    disk.make(image, {"startup.nsh": nsh.script(["reset -s"])})
    outcome, _, seconds, _ = qemu.once(firmware, [image], out, os.path.join(out, "serial.log"))
    os.remove(image)  # only the serial log is kept
    return outcome, seconds


def count(text):
    """A whole number above 0, for --boots and --jobs."""
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number above 0")
    return int(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.error = lambda message: sys.exit(f"soak: {message}")  # one line, status 1
    parser.add_argument("--arch", default="aa64", choices=sorted(firmwares.ARCHES))
    parser.add_argument("--boots", type=count, default=300)
    parser.add_argument("--jobs", type=count, default=max(1, cli.cores() - 1))
    parser.add_argument("--no-cure", action="store_true", help="boot without the stall cure, to measure what it cures")
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    try:
        firmware = firmwares.by_name(opts.arch)
    except firmwares.FirmwareInputError as e:
        print(f"soak: {e}", file=sys.stderr)
        return 1
    if opts.no_cure:
        firmware = dataclasses.replace(firmware, machine=without_cure(firmware.machine))
    pool = concurrent.futures.ThreadPoolExecutor(opts.jobs)
    try:
        # Ctrl-C or SIGTERM: the boots running are stopped, none started.
        with cli.signals():
            results = list(pool.map(lambda n: one(firmware, os.path.join(opts.out, str(n))), range(opts.boots)))
    except KeyboardInterrupt:
        running.stop_all()
        pool.shutdown(cancel_futures=True)
        print("soak: interrupted", file=sys.stderr)
        return 130
    except (cli.Failure, OSError) as e:
        running.stop_all()
        pool.shutdown(cancel_futures=True)
        print(f"soak: {e}", file=sys.stderr)
        return 1
    pool.shutdown()
    stalls = [n for n, (outcome, _) in enumerate(results) if outcome == "stalled"]
    others = [(n, o) for n, (o, _) in enumerate(results) if o not in ("done", "stalled")]
    times = [s for o, s in results if o == "done"]
    print(f"soak {opts.arch}: {' '.join(firmware.machine)}")
    print(f"  boots {opts.boots}, {opts.jobs} at once: {len(stalls)} stalled "
          f"(no boot manager in {firmware.stall_seconds} s), "
          f"{len(others)} failed otherwise")
    if times:
        print(f"  boot to power-off: median {statistics.median(times):.1f} s, min {min(times):.1f}, "
              f"max {max(times):.1f}")
    for n in stalls:
        print(f"  stalled: {os.path.join(opts.out, str(n), 'serial.log')}")
    for n, outcome in others:
        print(f"  failed: boot {n}: {outcome}")
    return 0 if not stalls and not others else 1


if __name__ == "__main__":
    sys.exit(main())
