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
from kavu.formats import transcript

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
    done (QEMU exited 0, or the log matched stop_at), or is stopped:
    timeout, silent, stalled (no word from the boot manager within the
    firmware's stall_seconds), cut (the log outgrew its cap), script error.
    screens, (pattern, PNG path) in order: when the log matches a pattern
    (searched from where the last one matched) the screen is written to
    its path through the QMP socket at qmp_path and a key sent; taken gets
    {path: None, or why it was not taken}. With echo the log is shown on
    standard output as it comes."""

    def __init__(self, proc, firmware, out, serial_log, timeout, stop_at=None, echo=False, screens=(), qmp_path=None,
                 taken=None):
        self.proc, self.firmware, self.out = proc, firmware, out
        self.timeout, self.stop_at, self.echo = timeout, stop_at, echo
        self.wanted = list(screens)  # the screens still to take
        self.taken = {} if taken is None else taken
        self.taken.update({path: "the boot never got there" for _, path in self.wanted})
        self.screen_from = 0  # where in the log the next screen's pattern is looked for
        self.qmp_path, self.qmp = qmp_path, None  # the connection, made when the first screen is taken
        self.keyed = -1  # where the countdown line is that a key went for
        self.countdown_over = False  # a prompt showed or the countdown line ended
        self.console = Console(proc, serial_log, firmware.dialog, self.on_chunk)

    def on_chunk(self, chunk):
        self.take_screens()
        self.skip_countdown()  # at once, so that boot times are not rounded to the poll
        if self.echo:
            try:
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()
            except OSError:  # a closed pipe or a full disk: the boot goes on, unseen
                self.echo = False

    def skip_countdown(self):
        """A key on the serial line skips the countdown: one for each time
        its line is printed (the shell prints it again each second while no
        key came through), and none once a prompt showed or the line ended."""
        if self.countdown_over:
            return
        log = self.console.log
        at = log.rfind(transcript.COUNTDOWN_LINE)
        if at < 0:
            return
        if transcript.PROMPT.search(log, at) or log.startswith(b"\r\n", at + len(transcript.COUNTDOWN_LINE)):
            self.countdown_over = True
        elif at > self.keyed:
            self.keyed = at
            self.console.send()

    def take_screens(self):
        """The guest waits for a key while its screen is taken."""
        while self.wanted and (m := self.wanted[0][0].search(self.console.log, self.screen_from)):
            _, path = self.wanted.pop(0)
            self.screen_from = m.end()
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
        if elapsed > self.firmware.stall_seconds and self.firmware.alive not in log:
            return "stalled"
        if self.console.cut:
            return "cut"
        if at := transcript.SCRIPT_ERROR.search(log):
            return "script error: " + at.group().decode(errors="replace")
        if self.stop_at is not None and self.stop_at.search(log):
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
