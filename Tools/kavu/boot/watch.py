# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One QEMU run watched to its end: its console read, the UEFI Shell's
startup countdown skipped, screens taken where the log asks for them, and
the run stopped once it has ended, hung or gone wrong."""
import os
import re
import subprocess
import sys
import time

from kavu.boot import qmp
from kavu.boot.console import Console
from kavu.formats import growing, transcript

# Not one byte on the serial line by then: the firmware does not run on
# this machine (every firmware here prints within seconds, also under load).
SILENT_SECONDS = 30
STOPPED_BY = re.compile(r"terminating on signal (\d+)")  # QEMU's last line then
POLL = 0.2  # seconds between looks at the log


def last_error(out):
    """QEMU's last words on its standard error (out/qemu.stderr), for a one-line message."""
    try:
        with open(os.path.join(out, "qemu.stderr"), "rb") as f:
            f.seek(max(0, os.fstat(f.fileno()).st_size - 2000))
            lines = f.read().decode(errors="replace").strip().splitlines()
    except OSError:
        return "(no standard error kept)"
    return lines[-1] if lines else "(nothing on its standard error)"


class Watch:
    """QEMU's run of firmware, its serial line kept in serial_log. It ends
    done (QEMU exited 0, or the log matched stop_at: a pattern, or a
    growing.InOrder or AllOf), or is stopped:
    timeout, silent, stalled (no word from the boot manager within the
    firmware's stall_seconds), cut (the log outgrew its cap), script error,
    refused (the boot manager would not load an image, Access Denied:
    Secure Boot is on; unless refusals_end is false, where a refusal is
    what the boot tests).
    screens, (pattern, PNG path) in order: when the log matches a pattern
    (searched from where the last one matched) the screen is written to
    its path through the QMP socket at qmp_path and a key sent; taken gets
    {path: None, or why it was not taken}. With echo the log is shown on
    standard output as it comes. Each pattern is searched in what came
    since its last search (growing), so that a look costs what arrived."""

    def __init__(self, proc, firmware, out, serial_log, timeout, stop_at=None, echo=False, screens=(), qmp_path=None,
                 taken=None, refusals_end=True):
        self.proc, self.firmware, self.out = proc, firmware, out
        self.timeout, self.echo = timeout, echo
        self.for_terminal = transcript.ForTerminal()  # what the firmware sends, shown safe
        self.done = None if stop_at is None else growing.finder(stop_at)
        self.script_error = growing.finder(transcript.SCRIPT_ERROR)
        # Refused, the firmware waits at its menu: nothing more will come.
        self.refused = growing.finder(transcript.BDS_LOAD_DENIED) if refusals_end else None
        self.alive = growing.finder(re.escape(firmware.alive))
        self.wanted = list(screens)  # the screens still to take
        self.taken = {} if taken is None else taken
        self.taken.update({path: "the boot never got there" for _, path in self.wanted})
        self.screen = None  # the finder of the next screen's pattern, from where the last one matched
        self.qmp_path, self.qmp = qmp_path, None  # the connection, made when the first screen is taken
        self.keyed = -1  # where the countdown line is that a key went for
        self.countdown, self.countdown_seen = -1, 0  # the last countdown line, the log searched for one
        self.prompt = None  # the finder of a prompt after it
        self.countdown_over = False  # a prompt showed or the countdown line ended
        self.console = Console(proc, serial_log, firmware.dialog, self.on_chunk, self.show)

    def on_chunk(self, chunk):
        self.take_screens()
        self.skip_countdown()  # at once, so that boot times are not rounded to the poll

    def show(self, chunk):
        if self.echo:
            try:
                sys.stdout.buffer.write(self.for_terminal.feed(chunk))
                sys.stdout.buffer.flush()
            except OSError:  # a closed pipe or a full disk: the boot goes on, unseen
                self.echo = False

    def skip_countdown(self):
        """A key on the serial line skips the countdown: one for each time
        its line is printed (the shell prints it again each second while no
        key came through), and none once a prompt showed or the line ended."""
        if self.countdown_over:
            return
        log, line = self.console.log, transcript.COUNTDOWN_LINE
        at = log.rfind(line, max(0, self.countdown_seen - len(line) + 1))
        self.countdown_seen = len(log)
        if at > self.countdown:
            self.countdown, self.prompt = at, growing.finder(transcript.PROMPT, at)
        at = self.countdown
        if at < 0:
            return
        if self.prompt.search(log) or log.startswith(b"\r\n", at + len(line)):
            self.countdown_over = True
        elif at > self.keyed:
            self.keyed = at
            self.console.send()

    def take_screens(self):
        """The guest waits for a key while its screen is taken."""
        while self.wanted:
            self.screen = self.screen or growing.finder(self.wanted[0][0])
            found = self.screen.search(self.console.log)
            if not found:
                return
            _, path = self.wanted.pop(0)
            self.screen = growing.finder(self.wanted[0][0], found.end) if self.wanted else None
            try:
                self.qmp = self.qmp or qmp.Qmp(self.qmp_path)
                qmp.screendump(self.qmp, path)
                self.taken[path] = None
            except (OSError, ValueError, qmp.QmpError) as e:
                self.taken[path] = f"no screendump: {e}"
            self.console.send()

    def gone_wrong(self, elapsed):
        """Why the run is to be stopped now ("done" where stop_at matched), or None."""
        log = self.console.log
        if elapsed > self.timeout:
            return "timeout"
        if elapsed > SILENT_SECONDS and self.console.first is None:
            return "silent"
        if elapsed > self.firmware.stall_seconds and not self.alive.search(log):
            return "stalled"
        if self.console.cut:
            return "cut"
        if at := self.script_error.search(log):
            return "script error: " + bytes(log[at.start:at.end]).decode(errors="replace")
        if self.refused is not None and (at := self.refused.search(log)):
            said = transcript.BDS_FAILED.match(log, at.start)
            return "refused " + (said.group(2).decode() if said else "an image")
        if self.done is not None and self.done.search(log):
            return "done"
        return None

    def stop(self):
        self.proc.terminate()  # QEMU closes its disks and exits
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def exited(self):
        """What QEMU's own exit says of the run."""
        killed = STOPPED_BY.search(last_error(self.out))
        if killed:  # QEMU exits 0 after SIGTERM or SIGHUP from someone else: not a boot that ended
            return f"QEMU stopped by signal {killed.group(1)}"
        return "done" if self.proc.returncode == 0 else f"exit {self.proc.returncode}: {last_error(self.out)}"

    def run(self):
        """(outcome, log, seconds, seconds to the first byte or None)."""
        started = time.monotonic()
        self.console.start()
        outcome = None
        while self.proc.poll() is None:
            # Judged between chunks: a screen its chunk asked for is taken
            # before the run may end (stop_at and a screen's pattern can match at once).
            with self.console.lock:
                outcome = self.gone_wrong(time.monotonic() - started)
            if outcome:
                self.stop()
                break
            try:
                self.proc.wait(timeout=POLL)
            except subprocess.TimeoutExpired:
                pass
        self.proc.wait()
        seconds = time.monotonic() - started
        self.console.join(5)
        first = None if self.console.first is None else round(self.console.first - started, 2)
        if self.qmp:
            self.qmp.close()
        return outcome or self.exited(), bytes(self.console.log), seconds, first
