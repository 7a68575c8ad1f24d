# SPDX-License-Identifier: BSD-2-Clause-Patent
"""QEMU's machine protocol (QMP) on a unix socket, and the screendump a
boot takes through it."""
import json
import socket
import time

from kavu import cli

SOCKET = "qmp.sock"  # its name in a boot's temporary folder
SCREEN_TRIES = 10  # screendumps until two in a row are the same
SCREEN_SETTLE = 0.05  # seconds between them


class QmpError(cli.Failure):
    pass


class Qmp:
    """QEMU's machine protocol on a unix socket: the greeting, capabilities,
    then one command at a time (events that come between are skipped)."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.file = self.sock.makefile("rb")
        try:
            self.sock.connect(path)
            self._reply("QMP")
            self.execute("qmp_capabilities")
        except BaseException:
            self.close()
            raise

    def _reply(self, key="return"):
        while line := self.file.readline():
            message = json.loads(line)
            if "error" in message:
                raise QmpError(f"QMP: {message['error'].get('desc', message['error'])}")
            if key in message:
                return message[key]
        raise QmpError("QMP: QEMU closed its socket")

    def execute(self, name, **arguments):
        self.sock.sendall(json.dumps({"execute": name, **({"arguments": arguments} if arguments else {})}).encode())
        return self._reply()

    def close(self):
        self.file.close()
        self.sock.close()


def screendump(qmp, path):
    """The screen as a PNG in path, once two dumps in a row are the same (the
    serial line may be ahead of the display by one OutputString)."""
    before = None
    for _ in range(SCREEN_TRIES):
        qmp.execute("screendump", filename=path, format="png")
        with open(path, "rb") as f:
            now = f.read()
        if now == before:
            return
        before = now
        time.sleep(SCREEN_SETTLE)
