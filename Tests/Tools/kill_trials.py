#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""By hand, not in make test (it takes many minutes): starts a make command
in a process group of its own, sends SIGTERM to the whole group at a random
moment, and checks what a CI cancel must leave: the run ended within 10 s,
no process of it is left (QEMU and gdb included, also those in a session
of their own: each carries the trial's mark in its environment), no
temporary file or folder of it is left, and every output it writes is
whole or absent.

  kill_trials.py [--build build] [--arch x64] [--trials 20] [--seed N] COMMAND ...
  (COMMAND: run, check, matrix, usb, debug)

Prints one line per trial and a count per command; exits 1 if any trial failed.
"""
import argparse
import glob
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.boot import disk  # noqa: E402

# Per command: make's extra words, and how long a run takes here (seconds),
# the window the signal falls in.
COMMANDS = {"run": ([], 6), "check": ([], 6), "matrix": ([], 15), "usb": ([], 1.0), "debug": ([], 5)}
BOUND = 10  # seconds from the signal to the last process's end


def marked(mark):
    """PIDs of processes whose environment holds mark."""
    found = []
    for path in glob.glob("/proc/[0-9]*/environ"):
        try:
            with open(path, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(path.split("/")[2]))
        except OSError:
            pass
    return found


def outputs(command, build, arch):
    """What the command writes that someone trusts, and a test of each: None if whole."""
    folder = os.path.join(build, arch)

    def image(path):
        names = disk.names(path)
        return None if names else f"{path}: an image with no files"

    def xml(path):
        ET.parse(path)
        return None

    def text(path):
        with open(path) as f:
            return None if f.read().endswith("\n") else f"{path}: cut"

    def page(path):
        with open(path) as f:
            return None if f.read().endswith("</html>\n") else f"{path}: cut"

    return {"run": {os.path.join(folder, "run", "disk.img"): image},
            "debug": {os.path.join(folder, "debug", "disk.img"): image},
            "usb": {os.path.join(folder, "Kavu-usb.img"): image},
            "check": {os.path.join(folder, "check", "report.xml"): xml,
                      os.path.join(folder, "check", "report.md"): text,
                      os.path.join(folder, "check", "report.html"): page},
            "matrix": {os.path.join(build, "matrix.xml"): xml, os.path.join(build, "matrix.md"): text,
                       os.path.join(build, "matrix.html"): page}}[command]


def trial(command, build, arch, window, rng, n):
    temp = tempfile.mkdtemp(prefix="kill-trial-")
    mark = f"KAVU_TRIAL={os.getpid()}.{n}"
    env = {**os.environ, "TMPDIR": temp, "KAVU_TRIAL": mark.split("=", 1)[1]}
    gdbcmds = None
    if command == "debug":
        gdbcmds = os.path.join(os.path.dirname(temp), f"gdbcmds.{os.getpid()}.{n}")
        with open(gdbcmds, "w") as f:
            f.write("bt\n")
        env["GDBCMDS"] = os.path.abspath(gdbcmds)
    words = ["make", "--no-print-directory", command, f"ARCH={arch}", f"BUILD={build}"] + COMMANDS[command][0]
    proc = subprocess.Popen(words, cwd=TOP, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    wait = rng.uniform(0.3, window)
    try:
        proc.wait(wait)
        ended_first = True
    except subprocess.TimeoutExpired:
        ended_first = False
    problems = []
    took = 0.0
    if not ended_first:
        os.killpg(proc.pid, signal.SIGTERM)
        sent = time.monotonic()
        while (left := marked(mark.encode())) and time.monotonic() - sent < BOUND + 5:
            time.sleep(0.05)
        took = time.monotonic() - sent
        if left:
            problems.append(f"processes left after {took:.1f} s: {left}")
            for pid in left:
                with_name = open(f"/proc/{pid}/comm").read().strip() if os.path.exists(f"/proc/{pid}/comm") else ""
                problems[-1] += f" {pid}={with_name}"
                os.kill(pid, signal.SIGKILL)
        elif took > BOUND:
            problems.append(f"ended {took:.1f} s after the signal")
    status = proc.wait()
    errors = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if "Traceback" in errors:
        problems.append("a traceback: " + errors.strip().splitlines()[-1])
    if os.listdir(temp):
        problems.append(f"temporary files left: {os.listdir(temp)}")
    for path, whole in outputs(command, build, arch).items():
        if os.path.exists(path):
            try:
                why = whole(path)
            except Exception as e:  # noqa: BLE001 (any way of not reading it is a half-written output)
                why = f"{path}: {type(e).__name__}: {e}"
            if why:
                problems.append(why)
    parts = [p for where in outputs(command, build, arch)
             for p in glob.glob(os.path.join(os.path.dirname(where), ".*.part"))]
    if command == "matrix":
        parts += glob.glob(os.path.join(build, "matrix", "**", ".*.part"), recursive=True)
    if parts:
        problems.append(f"parts left: {parts}")
    shutil.rmtree(temp, ignore_errors=True)
    if gdbcmds:
        os.remove(gdbcmds)
    how = "ended before the signal" if ended_first else f"signalled at {wait:.1f} s, ended in {took:.1f} s"
    print(f"{command} #{n}: {how}, make exit {status}" + (f"; FAIL: {'; '.join(problems)}" if problems else ""),
          flush=True)
    return ended_first, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("commands", nargs="+", choices=sorted(COMMANDS))
    parser.add_argument("--build", default="build")
    parser.add_argument("--arch", default="x64")
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--seed", type=int, default=None)
    opts = parser.parse_args()
    rng = random.Random(opts.seed)
    failed = False
    for command in opts.commands:
        results = [trial(command, opts.build, opts.arch, COMMANDS[command][1], rng, n) for n in range(opts.trials)]
        early = sum(e for e, _ in results)
        bad = sum(bool(p) for _, p in results)
        print(f"{command}: {opts.trials} trials, {opts.trials - early} signalled, {early} ended before the signal, "
              f"{bad} failed", flush=True)
        failed |= bool(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
