#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make check's command at its edges, on the real x64 firmware: while one
run boots, a second in its folder refuses in one line naming it; SIGTERM
to the first one's process group ends it within seconds with status 143,
its QEMU stopped, its temporary files gone and no report left (not even
the one an earlier run wrote); two runs at once in folders of their own
each write whole reports of their own boot.

  runs_apart.py --build DIR --out DIR
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(TOP, "Tools", "check.py")
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.model import firmwares  # noqa: E402


def fail(message):
    print(f"runs_apart: FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def start(build, out, temp, firmware=""):
    return subprocess.Popen([sys.executable, CHECK, "--arch", "x64", "--build", build, "--only", "bootmgr",
                             "--out", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True,
                            env={**os.environ, "TMPDIR": temp, "FIRMWARE": firmware, "VARS": ""})


def group_gone(pgid, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.1)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    shutil.rmtree(opts.out, ignore_errors=True)
    temp = os.path.join(opts.out, "tmp")
    os.makedirs(temp)
    out = os.path.join(opts.out, "check")
    os.makedirs(out)
    for name in ("report.md", "report.xml", "report.html"):  # an earlier run's, all passed
        with open(os.path.join(out, name), "w") as f:
            f.write('<testsuites failures="0"/>\n')

    first = start(opts.build, out, temp)
    # Its first line comes once it holds the folder, a whole boot before it
    # ends; QEMU's first byte comes a fraction of a second before the end
    # of x64's bootmgr boot, too late for a second run to start under load.
    booting = first.stdout.readline()
    if " booting bootmgr " not in booting:
        fail(f"the first run did not start its boot: {booting!r} {first.communicate()}")
    second = start(opts.build, out, temp)
    said, errors = second.communicate(timeout=60)
    if second.returncode != 1 or len(errors.splitlines()) != 1 or \
            f"check: {out} is in use by a check of x64 EDK II (pid {first.pid}" not in errors:
        fail(f"the second run in the folder: status {second.returncode}, {said!r} {errors!r}")
    print(f"second run refused: {errors.strip()}")
    serial = os.path.join(out, "bootmgr", "serial.log")
    deadline = time.monotonic() + 60
    while not (os.path.exists(serial) and os.path.getsize(serial)):  # QEMU runs and talks
        if first.poll() is not None or time.monotonic() > deadline:
            fail(f"the first run ended or did not boot: {first.communicate()}")
        time.sleep(0.05)

    os.killpg(first.pid, signal.SIGTERM)
    signalled = time.monotonic()
    try:
        first.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        first.kill()
        fail("the signalled run still runs after 10 s")
    took = time.monotonic() - signalled
    if first.returncode != 143:
        fail(f"the signalled run exited {first.returncode}, not 143")
    if not group_gone(first.pid):
        fail("a process of the signalled run (its QEMU?) outlived it")
    left = os.listdir(temp) + [n for n in os.listdir(out) if n.startswith("report") or n.endswith(".part")]
    if left:
        fail(f"the signalled run left {left}")
    print(f"signalled run: ended in {took:.1f} s with 143, nothing left")

    # Two at once, each in its own folder: each report is whole and its own.
    kinds = [n for n, k in firmwares.KINDS.items() if k.debian and k.available("x64") and "bootmgr" in k.boots("x64")]
    if len(kinds) < 2:
        fail(f"fewer than two Debian firmwares with a bootmgr boot on x64: {kinds}")
    kinds = kinds[:2]
    outs = [os.path.join(opts.out, kind) for kind in kinds]
    runs = [start(opts.build, o, temp, kind) for o, kind in zip(outs, kinds)]
    for run, o, kind in zip(runs, outs, kinds):
        said, errors = run.communicate(timeout=300)
        if run.returncode:
            fail(f"a run in {o} failed: {said} {errors}")
        cases = ET.parse(os.path.join(o, "report.xml")).getroot().iter("testcase")
        boots = {c.get("classname") for c in cases}
        if boots != {f"kavu.x64.{kind}.bootmgr"}:
            fail(f"the report in {o} holds {boots}, not its own boot alone")
    if os.listdir(temp):
        fail(f"temporary files left: {os.listdir(temp)}")
    print("two runs at once: each report whole and its own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
