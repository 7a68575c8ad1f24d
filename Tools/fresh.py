#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make fresh: the README's two commands on a fresh Debian machine of
another release, as a new user runs them: in a root made by debootstrap
(minbase, then apt-get install make git), a clean clone of this checkout's
committed HEAD (with ../shared beside it, as CI lays it), then as root
`make run` (which must show Kavu's four lines and "Kavu returned 0x0") and
`make test`, each installing what it needs with apt-get as the README says.

  fresh.py --release trixie [--repo DIR] [--out DIR] [--cache DIR] [--seconds N] [--mirror URL]

The root is made once per release (${XDG_CACHE_HOME:-~/.cache}/kavu/roots,
KAVU_ROOT_CACHE overrides it); each run starts from it afresh, in an
overlay removed at the end, with only the .debs apt fetched kept. The whole
run ends within --seconds. Writes in --out (build/fresh/RELEASE) root.log,
run.log and test.log: what each step printed, whole, or absent when the
step did not end. Needs root.
"""
import argparse
import contextlib
import json
import os
import re
import shutil
import time

from kavu import cli
from kavu.boot import debian_root
from kavu.report import report

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECONDS = 3600  # the whole run: the root, make run, make test
IN_ROOT = "/build"  # the clone is IN_ROOT/kavu, the copy of shared/ IN_ROOT/shared
ESCAPE = re.compile(rb"\x1b(\[[0-9;=?]*[A-Za-z]|[78])")
STEPS = ("run", "test")


class Echo:
    """Prints what a step writes as it comes, a line at a time, each made
    visible (what the firmware printed reaches no terminal as it is; a tab
    as spaces); a line longer than LONG is printed in pieces."""
    LONG = 4096

    def __init__(self, say=lambda line: print(line, flush=True)):
        self.part, self.say = b"", say

    def __call__(self, chunk):
        self.part += chunk
        *lines, self.part = self.part.split(b"\n")
        while len(self.part) > self.LONG:
            lines.append(self.part[:self.LONG])
            self.part = self.part[self.LONG:]
        for line in lines:
            self.say(report.visible(line.decode(errors="replace").rstrip("\r").expandtabs()))

    def end(self):
        if self.part:
            self(b"\n")


def expected_lines(clone):
    """Kavu's four lines as the tests expect them (Tests/lines.json of the clone)."""
    path = os.path.join(clone, "Tests", "lines.json")
    try:
        table = json.loads(cli.read_file(path, limit=1 << 16))
        return [table["tag"] * (n in table["tagged"]) + line for n, line in enumerate(table["lines"], 1)]
    except (ValueError, KeyError, TypeError) as e:
        raise cli.Failure(f"{path}: not the table of Kavu's lines ({type(e).__name__}: {e})") from None


def missing_from_run(output, lines):
    """What make run's output lacks: a line of Kavu's (each a whole line,
    escape sequences aside) or the status 0x0; empty when all is there."""
    text = ESCAPE.sub(b"", output).decode(errors="replace")
    seen = {line.strip("\r ") for line in text.split("\n")}
    missing = [line for line in lines if line not in seen]
    if not re.search(r"^Kavu returned 0x0\r*$", text, re.M):
        missing.append("Kavu returned 0x0")
    return missing


def step(what, started):
    print(f"fresh: {what} ({time.monotonic() - started:.0f} s)", flush=True)


def main(argv=None):
    parser = cli.Parser(prog="fresh", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--release", default="trixie")
    parser.add_argument("--repo", default=TOP)
    parser.add_argument("--out")
    parser.add_argument("--cache")
    parser.add_argument("--seconds", type=int, default=SECONDS)
    parser.add_argument("--mirror", default=debian_root.MIRROR)
    opts = parser.parse_args(argv)
    if opts.seconds <= 0:
        raise cli.UsageError(f"--seconds {opts.seconds}: not a number of seconds above 0")
    if not re.fullmatch(r"https?://[^\s'\"]+", opts.mirror):
        raise cli.UsageError(f"--mirror {report.visible(opts.mirror)}: not an http:// or https:// archive")
    release = debian_root.check_release(opts.release, opts.cache)
    repo = os.path.abspath(opts.repo)
    out = os.path.abspath(opts.out or os.path.join(repo, "build", "fresh", release))
    debian_root.check_host()
    deadline = debian_root.Deadline(opts.seconds)
    started = time.monotonic()
    with cli.exclusive(out, f"make fresh RELEASE={release}"):
        logs = {name: os.path.join(out, f"{name}.log") for name in ("root",) + STEPS}
        cli.remove(*logs.values())  # an earlier run's: none is taken for this one's
        with cli.temporary_folder("kavu-fresh-") as temp:
            return fresh(release, repo, logs, temp, deadline, started, opts)


def keep(temp_log, final):
    """A step's whole log, put in place once the step has ended."""
    cli.write_file(final, cli.read_file(temp_log))


@contextlib.contextmanager
def logged(temp_log, final):
    """A step writing temp_log: its log is kept at final when it ends, and
    a failure names it (a signal leaves none)."""
    try:
        yield
    except cli.Failure as e:
        keep(temp_log, final)
        raise cli.Failure(f"{e}; log: {final}") from None
    keep(temp_log, final)


def fresh(release, repo, logs, temp, deadline, started, opts):
    echo = Echo()
    root_log = os.path.join(temp, "root.log")
    open(root_log, "wb").close()
    base = debian_root.made(release, opts.cache)
    if not base:
        print(f"fresh: making the {release} root (debootstrap --variant=minbase, then make and git) in "
              f"{debian_root.cache_folder(opts.cache)}", flush=True)
    with logged(root_log, logs["root"]):
        base, new = debian_root.make_root(release, root_log, deadline, opts.mirror, opts.cache, show=echo)
        echo.end()
    step(f"the {release} root: {'made' if new else 'made before'}, {base}", started)
    debs = os.path.join(os.path.dirname(base), f"{release}.debs")
    os.makedirs(os.path.join(debs, "partial"), exist_ok=True)
    with debian_root.fresh_copy(base) as (root, overlay, tmp), \
            debian_root.own_debs(debs, os.path.join(os.path.dirname(tmp), "debs")) as debs:
        upper = overlay[1]
        for path in (upper, os.path.join(upper, "etc")):
            os.makedirs(path, mode=0o755, exist_ok=True)
            os.chmod(path, 0o755)
        shutil.copyfile("/etc/resolv.conf", os.path.join(upper, "etc", "resolv.conf"))
        clone = os.path.join(upper, IN_ROOT.lstrip("/"), "kavu")
        commit = debian_root.clone(repo, clone)
        if debian_root.changed(repo):
            print(f"fresh: {report.visible(repo)} has changes not committed: the root has commit {commit} only",
                  flush=True)
        shared = os.path.join(os.path.dirname(repo), "shared")
        if os.path.isdir(shared):  # as CI lays it: a copy beside the clone, without write bits
            copy = os.path.join(os.path.dirname(clone), "shared")
            shutil.copytree(shared, copy, symlinks=True)
            for folder, dirs, files in os.walk(copy):
                for name in dirs + files:
                    path = os.path.join(folder, name)
                    if not os.path.islink(path):
                        os.chmod(path, os.stat(path).st_mode & ~0o222)
        lines = expected_lines(clone)
        step(f"cloned {commit[:12]} into the root's {IN_ROOT}/kavu", started)
        for name in STEPS:
            log = os.path.join(temp, f"{name}.log")
            open(log, "wb").close()
            print(f"fresh: make {name} in the {release} root, as root", flush=True)
            with logged(log, logs[name]):
                status = debian_root.in_root(root, ["sh", "-c", f"cd {IN_ROOT}/kavu && exec make {name}"], log,
                                             deadline, f"make {name} in the {release} root", echo, overlay, debs, tmp)
                echo.end()
                if status:
                    raise cli.Failure(f"make {name} in the {release} root failed (exit {status})")
                missing = missing_from_run(cli.read_file(log), lines) if name == "run" else []
                if missing:
                    raise cli.Failure(f"make run in the {release} root did not show {report.visible(missing[0])!r}")
            step(f"make {name} passed in the {release} root", started)
    step(f"the README's make run and make test passed on {release}, commit {commit[:12]}", started)
    return 0


if __name__ == "__main__":
    cli.main("fresh", main)
