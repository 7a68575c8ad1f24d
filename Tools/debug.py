#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make debug: boots the firmware as make run does, with QEMU's gdb stub, and
opens gdb-multiarch stopped at Kavu's main, with the symbols of the image's
debug copy where the firmware loaded the image that ships.

  debug.py --arch A --image Kavu.efi --symbols Kavu.debug.efi [--shell Shell.efi]
           [--gdbcmds FILE] [--out DIR]

From the environment, as for make run: ARGS, FIRMWARE, VARS; and GDBCMDS
for --gdbcmds. With it gdb runs that file's commands once stopped at main, then exits;
without, gdb is interactive. Either way QEMU stops when gdb exits.

gdb attaches while the UEFI Shell counts down to startup.nsh, before Kavu is
loaded; Tools/gdb/kavu.py then finds where the firmware loads it (see
there). The console goes to DIR/serial.log; with an interactive gdb it is
also shown, its escape sequences left out.
"""
import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

from kavu import cli
from kavu.boot import disk, qemu, run_disk, running
from kavu.boot.console import Console
from kavu.formats import transcript
from kavu.model import firmwares, targets

GDB = "gdb-multiarch"
GDB_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb", "kavu_main.py")
ATTACH_TIMEOUT = 180  # seconds to the shell's countdown
BATCH_TIMEOUT = 300  # seconds for a whole --gdbcmds session

DEFAULT_RAM = 128 << 20  # QEMU's when the machine line gives no -m


class DebugError(cli.Failure):
    pass


def ram(firmware):
    """gdb's name for the architecture (set before attaching, so that the
    registers QEMU sends fit) and (start, end) of the machine's RAM, from
    the table of targets."""
    target = targets.TARGETS[firmware.arch]
    architecture, start = target["gdb"], target["ram"]
    size = DEFAULT_RAM
    machine = firmware.machine
    for i, word in enumerate(machine[:-1]):
        if word == "-m":
            value = machine[i + 1].split(",")[0].rstrip("Mm")
            size = int(float(value[:-1]) * 1024) << 20 if value[-1:] in "Gg" else int(value) << 20
    return architecture, start, start + size


def gdb_command(arch_name, socket, image, symbols, ram_start, ram_end, ready, gdbcmds):
    cmd = [GDB, "-q", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
           "-ex", f"set architecture {arch_name}", "-ex", f"target remote {socket}", "-x", GDB_SCRIPT,
           "-ex", f"kavu-main {shlex.quote(os.path.abspath(image))} {shlex.quote(os.path.abspath(symbols))} "
                  f"{ram_start:#x} {ram_end:#x} {shlex.quote(ready)}"]
    if gdbcmds:
        cmd += ["-batch", "-x", gdbcmds]
    return cmd


class Shown:
    """What of the console an interactive gdb session shows: whole lines
    only, between gdb's own, their escape sequences left out."""

    def __init__(self):
        self.console, self.on, self.shown = None, False, 0

    def __call__(self, chunk):
        log = self.console.log
        end = log.rfind(b"\n") + 1
        if self.on and end > self.shown:
            sys.stdout.buffer.write(transcript.plain(bytes(log[self.shown:end])).replace(b"\r", b""))
            sys.stdout.buffer.flush()
            self.shown = end

    def begin(self, on):
        self.on, self.shown = on, len(self.console.log)


def wait_for(console, proc, pattern, timeout):
    deadline = time.monotonic() + timeout
    while (at := console.log.find(pattern)) < 0:
        if proc.poll() is not None:
            raise DebugError(f"QEMU exited ({proc.returncode}) before {pattern.decode()!r}")
        if time.monotonic() > deadline:
            raise DebugError(f"no {pattern.decode()!r} on the console after {timeout} s")
        time.sleep(0.05)
    return at


def session(opts, firmware, files, out, tmp, shell):
    image = os.path.join(out, "disk.img")
    disk.make(image, files)
    architecture, ram_start, ram_end = ram(firmware)
    vars_copy, code_copy = qemu.copied(qemu.make_copies(firmware, tmp))  # the runner's copies: VARS, a padded CODE
    socket = os.path.join(tmp, "gdb.socket")
    ready = os.path.join(tmp, "ready")
    command = qemu.command(firmware, [image], vars_copy, code=code_copy)
    command += ["-gdb", f"unix:{socket},server=on,wait=off"]
    for name in ("serial.log", "qemu.stderr"):
        cli.regular_target(os.path.join(out, name))  # logs too go only to regular files
    with open(os.path.join(out, "qemu.stderr"), "wb") as errors:
        # Its own session: the terminal's Ctrl-C is gdb's, to stop the machine.
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                                start_new_session=True, preexec_fn=running.die_with_parent)
    started = time.monotonic()
    shown = Shown()
    console = shown.console = Console(proc, os.path.join(out, "serial.log"), firmware.dialog, shown).start()
    gdb = None
    try:
        # The shell's countdown; where there is none, U-Boot's own to its
        # boot manager, which starts the checker, which runs Kavu.
        countdown = wait_for(console, proc, transcript.COUNTDOWN if shell else firmware.alive, ATTACH_TIMEOUT)
        print(f"debug: {'the shell' if shell else 'U-Boot'} counts down after {time.monotonic() - started:.1f} s; "
              "attaching gdb", flush=True)
        shown.begin(not opts.gdbcmds)
        gdb = subprocess.Popen(gdb_command(architecture, socket, opts.image, opts.symbols, ram_start, ram_end,
                                           ready, opts.gdbcmds))
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)  # gdb's, while it runs
        try:
            return watch(console, proc, gdb, ready, countdown if shell else None, opts.gdbcmds)
        finally:
            signal.signal(signal.SIGINT, previous)
    finally:
        for p in (gdb, proc):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        console.join(5)


def watch(console, proc, gdb, ready, countdown, batch):
    """Lets the shell go on once gdb is ready (a key skips the countdown;
    again until the shell runs Kavu, in case one was lost), and waits for
    gdb to exit."""
    deadline = time.monotonic() + BATCH_TIMEOUT
    sent = None
    while gdb.poll() is None:
        if countdown is not None and os.path.exists(ready) and console.log.find(b"Kavu.efi", countdown) < 0:
            if sent is None or time.monotonic() - sent > 1:
                console.send()
                sent = time.monotonic()
        if batch and time.monotonic() > deadline:
            raise DebugError(f"gdb still running after {BATCH_TIMEOUT} s")
        try:
            gdb.wait(timeout=0.1)
        except subprocess.TimeoutExpired:
            pass
    if not os.path.exists(ready):
        raise DebugError("gdb exited before it stopped the machine for Kavu")
    return gdb.returncode


def main(argv=None):
    parser = cli.Parser(prog="debug", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", default="ia32", choices=sorted(firmwares.REMOVABLE))
    parser.add_argument("--image", required=True)
    parser.add_argument("--symbols", required=True, help="the debug copy of the image")
    parser.add_argument("--shell", help="the shell to boot from the disk with FIRMWARE=")
    parser.add_argument("--checker", help="KavuCheck.efi, the boot file where there is no shell (riscv64)")
    parser.add_argument("--gdbcmds", help="gdb commands to run once stopped at main; then gdb exits")
    parser.add_argument("--out")
    opts = parser.parse_args(argv)
    opts.gdbcmds = opts.gdbcmds or os.environ.get("GDBCMDS") or None
    out = opts.out or os.path.join(os.path.dirname(opts.image), "debug")
    if not shutil.which(GDB):
        raise DebugError(f"{GDB} not found; install with: apt-get update && apt-get install -y gdb-multiarch")
    for what, path in (("image", opts.image), ("symbols", opts.symbols), ("GDBCMDS", opts.gdbcmds)):
        if path is not None and not os.path.isfile(path):
            raise DebugError(f"{what} {path}: {'a folder, not a file' if os.path.isdir(path) else 'no such file'}")
    if opts.gdbcmds:
        with open(opts.gdbcmds, "rb"):
            pass
    shell = opts.arch in firmwares.ARCHES
    if not shell and not opts.checker:
        raise DebugError(f"{opts.arch} has no UEFI Shell (Debian has no EDK II firmware for it): "
                         "give --checker KavuCheck.efi, which U-Boot starts and which runs Kavu")
    try:
        firmware = firmwares.by_name(opts.arch, os.environ.get("FIRMWARE", ""), os.environ.get("VARS", ""),
                                     shell=True, release=os.environ.get("RELEASE", ""),
                                     root=os.environ.get("RELEASE_ROOT") or None)
    except firmwares.FirmwareInputError as e:  # FIRMWARE= or VARS=, as make check says it
        raise cli.UsageError(str(e)) from None
    files, _ = run_disk.files(firmware, opts.image, opts.shell, opts.checker, os.environ.get("ARGS", ""))
    # QEMU runs in a session of its own: the frame's SIGTERM or SIGHUP
    # unwinds this run, whose clean-up stops it and gdb.
    with cli.exclusive(out, "make debug"), cli.temporary_folder("kavu-debug-") as tmp:
        status = session(opts, firmware, files, out, tmp, shell)
    print(f"[serial log kept in {out}/serial.log]")
    return status


if __name__ == "__main__":
    cli.main("debug", main)
