#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Measures the image and its runs in one go and prints a table (also written
to build/bench.md): section sizes against the PE floor, the firmware run
against a boot that only powers off, the wall time of make test on all
cores and on two (taskset -c 0,1), and the five costliest tests of each.

  bench.py --arch ia32 [--arch ...] --build build [--pairs 5]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "Tools"))
from kavu import cli  # noqa: E402
from kavu.boot import disk, nsh, qemu, run_disk  # noqa: E402
from kavu.formats import pe  # noqa: E402
from kavu.model import firmwares  # noqa: E402

SIZE_GOALS = {"ia32": 2560}
# A line of ctest's progress: "12/536 Test #34: NAME ....   Passed    1.23 sec".
CTEST_LINE = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.+[* ]*[A-Za-z ]+?\s+([\d.]+) sec$", re.M)


def size_rows(arch, build):
    image = pe.parse_image(os.path.join(build, arch, "Kavu.efi"))
    unit, headers = image.optional.FileAlignment, image.optional.SizeOfHeaders
    sections = list(zip(image.names, image.sections))
    stored = [(name, s) for name, s in sections if s.SizeOfRawData]
    # The smallest PE image with these sections: one unit of headers, one per stored section.
    floor = unit * (1 + len(stored))
    rows = [f"| {arch} | headers | {headers} | {headers} | {unit} |"]
    for name, s in sections:
        rows.append(f"| {arch} | {name} | {s.VirtualSize} | {s.SizeOfRawData} | {unit if s.SizeOfRawData else 0} |")
    rows.append(f"| {arch} | **file** | | **{image.size}** | **{floor}** |")
    goal = SIZE_GOALS.get(arch)
    verdict = f"goal at most {goal}: {'met' if goal and image.size <= goal else 'NOT met'}" if goal else "no goal"
    # What keeps the image above the floor: a section whose bytes need more than one unit.
    over = [f"{name} holds {s.VirtualSize} bytes, {-(-s.VirtualSize // unit)} units"
            for name, s in stored if s.VirtualSize > unit]
    verdict += f"; above the floor: {', '.join(over)}" if image.size > floor else "; at the floor"
    return rows, image.size, floor, verdict


def run_ratio(arch, build, pairs):
    firmware = firmwares.by_name(arch)
    app, _ = run_disk.files(firmware, os.path.join(build, arch, "Kavu.efi"))
    poweroff = {"startup.nsh": nsh.script(run_disk.AFTER)}
    runs, floors = [], []
    for i in range(pairs):  # interleaved, so that drift in the machine's load hits both alike
        for files, times in ((app, runs), (poweroff, floors)):
            out = os.path.join(build, "bench", arch, f"{'run' if files is app else 'poweroff'}{i}")
            os.makedirs(out, exist_ok=True)
            image = os.path.join(out, "disk.img")
            disk.make(image, files)
            start = time.monotonic()
            qemu.boot(firmware, [image], out)
            times.append(time.monotonic() - start)
    with_kavu, floor = statistics.median(runs), statistics.median(floors)
    return with_kavu, floor, with_kavu / floor


def timed(cmd, cwd):
    start = time.monotonic()
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    return time.monotonic() - start


def costliest(output, n=5):
    """The n tests ctest's output says took longest, as (name, seconds)."""
    times = [(name, float(seconds)) for name, seconds in CTEST_LINE.findall(output)]
    return sorted(times, key=lambda t: -t[1])[:n]


def timed_tests(cmd, cwd):
    """(wall seconds, ctest's output) of a make test run."""
    start = time.monotonic()
    done = subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace")
    return time.monotonic() - start, done.stdout


def count(text):
    """A whole number above 0, for --pairs."""
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number above 0")
    return int(text)


def ready(opts):
    """Everything the bench needs, checked before it measures anything: the
    image of each target and its firmware with QEMU."""
    for arch in opts.arch:
        if arch not in firmwares.REMOVABLE:
            raise ValueError(f"--arch {arch}: not a target ({', '.join(sorted(firmwares.REMOVABLE))})")
        image = os.path.join(opts.build, arch, "Kavu.efi")
        if not os.path.isfile(image):
            raise ValueError(f"{image}: not found; build it with: make images BUILD={opts.build}")
        if arch in firmwares.ARCHES:
            firmwares.by_name(arch)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.error = lambda message: sys.exit(f"bench: {message}")  # one line, status 1
    parser.add_argument("--arch", action="append", required=True)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--pairs", type=count, default=5)
    opts = parser.parse_args()
    try:
        ready(opts)
        return measure(opts)
    except (ValueError, pe.ImageError, cli.Failure) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        print(f"bench: {' '.join(e.cmd)} failed with status {e.returncode}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130


def measure(opts):
    jobs = str(cli.cores())

    lines = ["# Kavu benchmark", "", f"Machine: {cli.cores()} cores; QEMU TCG.", "",
             "## Image size (bytes)", "",
             "| target | section | bytes used | bytes in file | floor |", "|---|---|---|---|---|"]
    verdicts = []
    for arch in opts.arch:
        rows, size, floor, verdict = size_rows(arch, opts.build)
        lines += rows
        verdicts.append(f"- {arch}: {size} bytes, floor {floor}; {verdict}")
    lines += ["", "The floor is one file-alignment unit for the headers and one for each section stored in the file.",
              "", *verdicts, "",
              f"## Firmware run (seconds, median of {opts.pairs} interleaved pairs)", "",
              "| target | shell runs Kavu.efi once | shell only powers off | ratio |", "|---|---|---|---|"]
    for arch in opts.arch:
        if arch not in firmwares.ARCHES:
            lines.append(f"| {arch} | no UEFI Shell for this target | | |")
            continue
        with_kavu, floor, ratio = run_ratio(arch, opts.build, opts.pairs)
        lines.append(f"| {arch} | {with_kavu:.2f} | {floor:.2f} | {ratio:.3f} |")

    host_tree = os.path.join(opts.build, "host")
    print("bench: timing make test, all of it and then its host and firmware parts (some minutes)", flush=True)
    # The Makefile takes BUILD relative to the tree.
    make_test = ["make", "test", f"BUILD={os.path.relpath(opts.build, ROOT)}"]
    total, output = timed_tests(make_test, ROOT)
    host = timed(["ctest", "-j", jobs, "-LE", "firmware"], host_tree)
    fw = timed(["ctest", "-j", jobs, "-L", "firmware"], host_tree)
    # The same on two cores, as a small CI machine has; make sizes ctest's
    # jobs by the cores it may use.
    two, two_output = timed_tests(["taskset", "-c", "0,1", *make_test], ROOT)
    lines += ["", "## make test (seconds, wall)", "", "| all (build included) | host part | firmware part |",
              "|---|---|---|", f"| {total:.1f} | {host:.1f} | {fw:.1f} |", "",
              "Host part: host, image and fuzz tests; firmware part: every boot and its checks.", "",
              "| cores | make test | its five costliest tests (seconds) |", "|---|---|---|"]
    for cores, wall, out in ((cli.cores(), total, output), (2, two, two_output)):
        top = ", ".join(f"{name} {seconds:.1f}" for name, seconds in costliest(out))
        lines.append(f"| {cores} | {wall:.1f} | {top} |")

    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(opts.build, "bench.md"), "w") as f:
        f.write(text)
    print(f"[written to {os.path.join(opts.build, 'bench.md')}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
