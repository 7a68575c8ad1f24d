# SPDX-License-Identifier: BSD-2-Clause-Patent
"""QEMU's serial console, read in a thread of its own as it comes: kept in
memory and in a file, capped, the firmware's dialog answered."""
import threading
import time

LOG_CAP = 4 << 20  # bytes of serial log kept; a boot's log is some 10 KiB


def cut_line():
    return f"\r\n[kavu: serial log cut at {LOG_CAP} bytes: the firmware went on printing; the boot was stopped]\r\n" \
        .encode()


class Console:
    """QEMU's serial line, read in a thread of its own: kept in log and in
    a file as it comes (readable after a hang), up to LOG_CAP and a line
    saying it was cut, the firmware's dialog ((what it prints, what to
    answer) in order) answered; then each chunk goes to on_chunk. lock is
    held while a chunk is taken in and handled: who holds it sees a log
    whose every chunk on_chunk has seen through (a screen it took is whole).
    show, if given, then gets the chunk outside the lock, so that a
    terminal that blocks it holds up nothing else."""

    def __init__(self, proc, path, dialog=(), on_chunk=None, show=None):
        self.proc, self.log, self.cut, self.first = proc, bytearray(), False, None  # first: when a byte came
        self.dialog, self.looked = list(dialog), 0  # where the dialog's next prompt is looked for
        self.on_chunk, self.show = on_chunk, show
        self.lock = threading.Lock()
        self.file = open(path, "wb")
        self.thread = threading.Thread(target=self.pump, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def send(self, data=b" "):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except (ValueError, OSError):
            pass  # QEMU is gone

    def pump(self):
        try:
            while not self.cut and (chunk := self.proc.stdout.read1(4096)):
                with self.lock:
                    chunk = self.take(chunk)
                if self.show:
                    self.show(chunk)
        except (ValueError, OSError):
            pass  # the pipe closed under it: QEMU was stopped
        finally:
            self.file.close()

    def take(self, chunk):
        if self.first is None:
            self.first = time.monotonic()
        if len(self.log) + len(chunk) > LOG_CAP:
            chunk = chunk[:LOG_CAP - len(self.log)] + cut_line()
            self.cut = True
        self.log.extend(chunk)
        self.file.write(chunk)
        self.file.flush()
        self.answer()
        if self.on_chunk:
            self.on_chunk(chunk)
        return chunk  # as kept: cut where the log was

    def answer(self):
        """Each prompt of the dialog that came, answered; looked for in what
        is new (and what it may straddle), not the whole log again."""
        while self.dialog:
            prompt, reply = self.dialog[0]
            at = self.log.find(prompt, self.looked)
            if at < 0:
                self.looked = max(self.looked, len(self.log) - len(prompt) + 1)
                return
            self.dialog.pop(0)
            self.looked = at + len(prompt)
            self.send(reply)

    def join(self, timeout=5):
        self.thread.join(timeout)
