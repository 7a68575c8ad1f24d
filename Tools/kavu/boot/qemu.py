# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots a firmware under QEMU with disk images attached, skips the UEFI
Shell's startup countdown, and keeps the serial log as it comes.

Every copy a boot needs (the variable store, a flash file padded to its
bank) lives in a temporary folder of its own, removed when the boot ends,
however it ends: QEMU's exit, a timeout, an error, Ctrl-C or SIGTERM."""
import concurrent.futures
import contextlib
import ctypes
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from kavu import cli
from kavu.formats import transcript

PR_SET_PDEATHSIG = 1  # prctl(2)
TIMEOUT = 120  # seconds; a boot takes about 6 to 12 under TCG
STALL_SECONDS = 60  # without a word from the boot manager by then, the firmware hung
# (a firmware's spec may name its own limit, "stall_seconds")
TEMP_PREFIX = "kavu-qemu-"
# How a USB host controller is named on QEMU's line, per spec["usb"]:
# EDK II drives XHCI; Debian's U-Boot for QEMU only EHCI.
USB_CONTROLLERS = {"qemu-xhci": "qemu-xhci", "usb-ehci": "usb-ehci"}
QMP_SOCKET = "qmp.sock"
SCREEN_TRIES = 10  # screendumps until two in a row are the same
SCREEN_SETTLE = 0.05  # seconds between them


class BootError(cli.Failure):
    pass


Interrupted = cli.Interrupted


def quoted(path):
    # QEMU reads ',' in an option value as ',,'; an absolute path cannot be
    # taken for a protocol prefix such as 'fat:'.
    return os.path.abspath(path).replace(",", ",,")


def drive(spec, n, path):
    return [a.format(path=quoted(path), n=n) for a in spec["disk"]]


def usb_devices(spec, sticks):
    """QEMU options attaching each image in sticks as a USB mass-storage device."""
    if not sticks:
        return []
    kind = spec.get("usb", "qemu-xhci")
    if kind not in USB_CONTROLLERS:
        raise BootError(f"no USB host controller {kind!r} known for this firmware")
    options = ["-device", f"{USB_CONTROLLERS[kind]},id=usbhc"]
    for n, path in enumerate(sticks):
        options += ["-drive", f"if=none,id=stick{n},format=raw,file={quoted(path)}",
                    "-device", f"usb-storage,bus=usbhc.0,drive=stick{n}"]
    return options


def command(spec, disks, vars_copy, usb=(), code=None, qmp=None):
    """QEMU's argument list: a pflash firmware (code, maybe a padded copy,
    and a copy of the variables) or one that the machine line loads, then
    the disks in order and the USB sticks; with qmp (a socket's path), the
    firmware's display device and the QMP socket screens are taken through."""
    flash = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={quoted(code or spec['code'])}",
             "-drive", f"if=pflash,format=raw,unit=1,file={quoted(vars_copy)}"] if vars_copy else []
    return [spec["qemu"], *spec["machine"], *flash, *[a for n, d in enumerate(disks) for a in drive(spec, n, d)],
            *usb_devices(spec, usb), *((spec.get("display") or []) if qmp else []),
            *(["-qmp", f"unix:{quoted(qmp)},server=on,wait=off"] if qmp else []),
            "-nographic", "-net", "none", "-serial", "stdio", "-monitor", "none", "-display", "none"]


def copies(spec, temp):
    """The temporary files a boot of this firmware needs, made in temp: {role: (path,
    source, size to pad to or None)}. The firmware writes its variables, so
    each boot gets a fresh copy; an Arm flash bank wants its full size."""
    made = {}
    if "vars" in spec:
        made["vars"] = (os.path.join(temp, "vars.fd"), spec["vars"], spec.get("vars_size"))
    if "vars" in spec and spec.get("code_size"):
        made["code"] = (os.path.join(temp, "code.fd"), spec["code"], spec["code_size"])
    return made


def by_hand(made, argv, temp):
    """The boot as shell lines a user can run: the copies, then QEMU."""
    lines = [shlex.join(["mkdir", "-p", temp])] if made else []
    for path, source, size in made.values():
        lines.append(shlex.join(["cp", source, path]))
        if size:
            lines.append(shlex.join(["truncate", "-s", str(size), path]))
    return lines + [shlex.join(argv)]


# Boots running now, so that a signal stops every one of them.
_running = set()
_lock = threading.Lock()  # between the boots' threads; never taken by stop_all
_stopping = False


def stop_all():
    """Kills every boot running in this process; none starts after. Runs in
    a signal handler, which may have interrupted a holder of _lock: so it
    takes no lock (a copy of the set is one step under the GIL)."""
    global _stopping
    _stopping = True
    for proc in tuple(_running):
        with contextlib.suppress(OSError):
            proc.kill()


cli.on_stop(stop_all)
on_signals = cli.signals


def in_parallel(work, items, jobs):
    """[work(item) for item in items], jobs at a time in threads. A signal
    in the main thread stops the QEMU of what runs (the handler does), an
    error there lets it end; either way what has not begun never begins."""
    pool = concurrent.futures.ThreadPoolExecutor(max(1, jobs))
    try:
        return list(pool.map(work, items))
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def die_with_parent():
    """In a child before it runs QEMU: Linux ends it when its parent dies,
    also by SIGKILL (a test's timeout), so no QEMU outlives its runner."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass  # not Linux: the runner's own clean-up is all there is


class Qmp:
    """QEMU's machine protocol on a unix socket: the greeting, capabilities,
    then one command at a time (events that come between are skipped)."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.file = self.sock.makefile("rb")
        self._reply("QMP")
        self.execute("qmp_capabilities")

    def _reply(self, key="return"):
        while line := self.file.readline():
            message = json.loads(line)
            if "error" in message:
                raise BootError(f"QMP: {message['error'].get('desc', message['error'])}")
            if key in message:
                return message[key]
        raise BootError("QMP: QEMU closed its socket")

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


def once(spec, disks, out, serial_log, echo=False, timeout=TIMEOUT, stop_at=None, stall_seconds=STALL_SECONDS,
         usb=(), show=None, screens=(), taken=None):
    """One QEMU run; returns (outcome, log, seconds), outcome one of done,
    timeout, stalled or QEMU's error. With stop_at the run ends, done, when
    the log matches it. The firmware's dialog, (what it prints, what to
    answer) in order, is answered on the serial line as it comes.
    screens, (pattern, PNG path) in order: when the log matches a pattern
    (searched from where the last one matched), the screen is written to
    its path and a key sent; taken, a dict, gets {path: None, or why it was
    not taken}. QEMU's standard error goes to out/qemu.stderr. show, if
    given, gets the boot as shell lines before QEMU starts."""
    with on_signals():
        if _stopping:
            raise Interrupted(cli.signalled() or signal.SIGTERM)
        temp = proc = None
        try:
            temp = tempfile.mkdtemp(prefix=TEMP_PREFIX)
            made = copies(spec, temp)
            for path, source, size in made.values():
                shutil.copyfile(source, path)
                if size:
                    os.truncate(path, size)
            qmp = os.path.join(temp, QMP_SOCKET) if screens else None
            argv = command(spec, disks, made.get("vars", (None,))[0], usb, made.get("code", (None,))[0], qmp)
            if show:
                show(by_hand(made, argv, temp))
            with open(os.path.join(out, "qemu.stderr"), "wb") as errors:
                # A file, not a pipe: a chatty QEMU never blocks on it.
                proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                                        preexec_fn=die_with_parent)
            with _lock:
                _running.add(proc)
            if _stopping:  # a signal came while it started
                raise Interrupted(cli.signalled() or signal.SIGTERM)
            return _watch(proc, spec, out, serial_log, echo, timeout, stop_at, stall_seconds, screens, qmp,
                          {} if taken is None else taken)
        finally:
            with cli.deferred():  # a signal now waits for QEMU's end and the folder's removal
                try:
                    if proc is not None:
                        with _lock:
                            _running.discard(proc)
                        if proc.poll() is None:
                            proc.kill()
                        proc.wait()
                        proc.stdin.close()
                        proc.stdout.close()
                finally:
                    if temp is not None:
                        shutil.rmtree(temp, ignore_errors=True)


# Not one byte on the serial line by then: the firmware does not run on
# this machine (every firmware here prints within seconds, also under load).
SILENT_SECONDS = 30
STOPPED_BY = re.compile(r"terminating on signal (\d+)")  # QEMU's last line then
LOG_CAP = 4 << 20  # bytes of serial log kept; a boot's log is some 10 KiB


def cut_line():
    return f"\r\n[kavu: serial log cut at {LOG_CAP} bytes: the firmware went on printing; the boot was stopped]\r\n" \
        .encode()


class Console:
    """QEMU's serial line, read in a thread of its own: kept in log and in
    a file as it comes (readable after a hang), up to LOG_CAP and a line
    saying it was cut, the firmware's dialog ((what it prints, what to
    answer) in order) answered; then each chunk goes to on_chunk."""

    def __init__(self, proc, path, dialog=(), on_chunk=None):
        self.proc, self.log, self.cut, self.first = proc, bytearray(), False, None  # first: when a byte came
        self.dialog, self.answered = list(dialog), 0  # where the dialog's next prompt is looked for
        self.on_chunk = on_chunk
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
                if self.first is None:
                    self.first = time.monotonic()
                if len(self.log) + len(chunk) > LOG_CAP:
                    chunk = chunk[:LOG_CAP - len(self.log)] + cut_line()
                    self.cut = True
                self.log.extend(chunk)
                self.file.write(chunk)
                self.file.flush()
                while self.dialog and (at := self.log.find(self.dialog[0][0], self.answered)) >= 0:
                    prompt, reply = self.dialog.pop(0)
                    self.answered = at + len(prompt)
                    self.send(reply)
                if self.on_chunk:
                    self.on_chunk(chunk)
        except (ValueError, OSError):
            pass  # the pipe closed under it: QEMU was stopped
        finally:
            self.file.close()

    def join(self, timeout=5):
        self.thread.join(timeout)


def _watch(proc, spec, out, serial_log, echo, timeout, stop_at, stall_seconds, screens=(), qmp_path=None,
           taken=None):
    started = time.monotonic()
    wanted = list(screens)
    taken = {} if taken is None else taken
    taken.update({path: "the boot never got there" for _, path in wanted})
    qmp = [None]  # the QMP connection, made when the first screen is taken
    countdown = {"keyed": -1, "over": False}  # the countdown line a key went for; whether it ended

    # A key on the serial line skips the countdown: one for each time its
    # line is printed (the shell prints it again each second while no key
    # came through), and none once a prompt showed or the line ended.
    def skip_countdown(log):
        if countdown["over"]:
            return
        at = log.rfind(transcript.COUNTDOWN_LINE)
        if at < 0:
            return
        if transcript.PROMPT.search(log, at) or log.startswith(b"\r\n", at + len(transcript.COUNTDOWN_LINE)):
            countdown["over"] = True
        elif at > countdown["keyed"]:
            countdown["keyed"] = at
            console.send()

    # The guest waits for a key while its screen is taken.
    def take_screens(log):
        while wanted and (m := wanted[0][0].search(log, console.screen_from)):
            _, path = wanted.pop(0)
            console.screen_from = m.end()
            try:
                qmp[0] = qmp[0] or Qmp(qmp_path)
                screendump(qmp[0], path)
                taken[path] = None
            except (OSError, ValueError, BootError) as e:
                taken[path] = f"no screendump: {e}"
            console.send()

    shown = {"on": echo}

    def on_chunk(chunk):
        take_screens(console.log)
        skip_countdown(console.log)  # at once, so that boot times are not rounded to the poll
        if shown["on"]:
            try:
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()
            except OSError:  # a closed pipe or a full disk: the boot goes on, unseen
                shown["on"] = False

    console = Console(proc, serial_log, spec.get("dialog", []), on_chunk)
    console.screen_from = 0  # where in the log the next screen's pattern is looked for
    console.start()
    log = console.log
    outcome = None
    while proc.poll() is None:
        elapsed = time.monotonic() - started
        if elapsed > timeout:
            outcome = "timeout"
        elif elapsed > SILENT_SECONDS and console.first is None:
            outcome = "silent"
        elif elapsed > stall_seconds and spec["alive"] not in log:
            outcome = "stalled"
        elif console.cut:
            outcome = "cut"
        elif at := transcript.SCRIPT_ERROR.search(log):
            outcome = "script error: " + at.group().decode(errors="replace")
        elif stop_at is not None and stop_at.search(log):
            outcome = "done"
        if outcome:
            proc.terminate()  # QEMU closes its disks and exits
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
            break
        try:
            proc.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass
    proc.wait()
    seconds = time.monotonic() - started
    console.join(5)
    first = None if console.first is None else round(console.first - started, 2)
    if qmp[0]:
        qmp[0].close()
    if outcome is None:
        killed = STOPPED_BY.search(last_error(out))
        if killed:  # QEMU exits 0 after SIGTERM or SIGHUP from someone else: not a boot that ended
            outcome = f"QEMU stopped by signal {killed.group(1)}"
        else:
            outcome = "done" if proc.returncode == 0 else f"exit {proc.returncode}: {last_error(out)}"
    return outcome, bytes(log), seconds, first


def last_error(out):
    """QEMU's last words on its standard error, for a one-line message."""
    try:
        with open(os.path.join(out, "qemu.stderr"), "rb") as f:
            f.seek(max(0, os.fstat(f.fileno()).st_size - 2000))
            lines = f.read().decode(errors="replace").strip().splitlines()
    except OSError:
        return "(no standard error kept)"
    return lines[-1] if lines else "(nothing on its standard error)"


def boot(spec, disks, out, echo=False, timeout=TIMEOUT, stop_at=None, usb=(), show=None, screens=()):
    """Boots with disks attached in order, then usb as USB mass-storage
    devices, and returns the serial log, also kept in out/serial.log, with
    the boot's time in out/boot.json. screens, (pattern, file name) in
    order: the screen is kept in out/NAME as once takes it, and boot.json
    says for each name why it was not taken (or null). A firmware that hangs before its boot
    manager is tried once more, and the retry is reported on standard
    output; the first log is kept as out/serial.stalled.log. A firmware
    that cannot power the machine off names what ends its boots instead."""
    os.makedirs(out, exist_ok=True)
    for name in ("serial.log", "serial.stalled.log", "qemu.stderr", "boot.json"):
        cli.regular_target(os.path.join(out, name))  # a log too goes only to a regular file
    stop_at = stop_at or spec.get("stop_at")
    serial_log = os.path.join(out, "serial.log")
    stalled_log = os.path.join(out, "serial.stalled.log")
    if os.path.exists(stalled_log):
        os.remove(stalled_log)  # from an earlier boot
    stall = spec.get("stall_seconds", STALL_SECONDS)
    screens = [(pattern, os.path.join(out, name)) for pattern, name in screens]
    for _, path in screens:
        if os.path.exists(path):
            os.remove(path)  # from an earlier boot
    taken = {}
    started = time.time()
    outcome, log, seconds, first = once(spec, disks, out, serial_log, echo, timeout, stop_at, stall, usb=usb,
                                        show=show, screens=screens, taken=taken)
    retried = outcome == "stalled"
    if retried:
        os.replace(serial_log, stalled_log)
        print(f"firmware: RETRY: the firmware stalled before its boot manager for {stall} s; "
              f"booting once more (first log in {stalled_log})", flush=True)
        outcome, log, seconds, first = once(spec, disks, out, serial_log, echo, timeout, stop_at, stall, usb=usb,
                                            screens=screens, taken=taken)
    cli.write_file(os.path.join(out, "boot.json"), json.dumps({
        "outcome": outcome, "started": round(started, 3), "seconds": round(seconds, 2), "retried": retried,
        "first_output": first, "screens": {os.path.basename(p): why for p, why in taken.items()}}))
    if outcome == "stalled":
        raise BootError(f"the firmware stalled twice, no boot manager after {stall} s; serial log in {serial_log}")
    if outcome == "timeout":
        raise BootError(f"QEMU still running after {timeout} s; serial log in {serial_log}")
    if outcome == "silent":
        raise BootError(f"not one byte on the serial line in {SILENT_SECONDS} s: a firmware that does not run on "
                        f"{spec['qemu']} {' '.join(spec['machine'])}?")
    if outcome.startswith("script error"):
        raise BootError(f"the shell stopped its script: {outcome[len('script error: '):]}; serial log in {serial_log}")
    if outcome == "cut":
        raise BootError(f"the firmware printed more than {LOG_CAP} bytes; serial log, cut there, in {serial_log}")
    if outcome != "done":
        raise BootError(f"QEMU failed: {outcome}; serial log in {serial_log}")
    return log
