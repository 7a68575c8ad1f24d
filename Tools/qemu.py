"""Boots a firmware under QEMU with disk images attached, skips the UEFI
Shell's startup countdown, and keeps the serial log as it comes."""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

COUNTDOWN = b"any other key to continue"  # the shell's "Press ESC in 5 seconds ..."
SHELL_STARTED = b"Shell> "
TIMEOUT = 120  # seconds; a boot takes about 6 to 12 under TCG
STALL_SECONDS = 60  # without a word from the boot manager by then, the firmware hung


def quoted(path):
    # QEMU reads ',' in an option value as ',,'; an absolute path cannot be
    # taken for a protocol prefix such as 'fat:'.
    return os.path.abspath(path).replace(",", ",,")


def drive(spec, n, path):
    return [a.format(path=quoted(path), n=n) for a in spec["disk"]]


def command(spec, disks, vars_copy):
    # A pflash firmware (code and variables) or one that the machine line loads.
    flash = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={quoted(spec['code'])}",
             "-drive", f"if=pflash,format=raw,unit=1,file={quoted(vars_copy)}"] if vars_copy else []
    return [spec["qemu"], *spec["machine"], *flash, *[a for n, d in enumerate(disks) for a in drive(spec, n, d)],
            "-nographic", "-net", "none", "-serial", "stdio", "-monitor", "none", "-display", "none"]


def once(spec, disks, out, serial_log, echo=False, timeout=TIMEOUT, stop_at=None, stall_seconds=STALL_SECONDS):
    """One QEMU run; returns (outcome, log, seconds), outcome one of done,
    timeout, stalled or QEMU's error. With stop_at the run ends, done, when
    the log matches it. The firmware's dialog, (what it prints, what to
    answer) in order, is answered on the serial line as it comes."""
    vars_copy = None
    if "vars" in spec:
        vars_copy = os.path.join(out, "vars.fd")  # the firmware writes its variables: a fresh copy each run
        shutil.copyfile(spec["vars"], vars_copy)
        if spec.get("vars_size"):
            os.truncate(vars_copy, spec["vars_size"])
    dialog = list(spec.get("dialog", []))
    answered = 0  # where in the log the next prompt of the dialog is looked for
    log = bytearray()
    started = time.monotonic()
    proc = subprocess.Popen(command(spec, disks, vars_copy), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)

    def send(data=b" "):
        try:
            proc.stdin.write(data)
            proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def answer():
        nonlocal answered
        while dialog and (at := log.find(dialog[0][0], answered)) >= 0:
            prompt, reply = dialog.pop(0)
            answered = at + len(prompt)
            send(reply)

    # A key on the serial line skips the countdown; none once the shell runs the script.
    def countdown_running():
        start = log.rfind(COUNTDOWN)
        return start >= 0 and log.find(SHELL_STARTED, start) < 0

    serial = open(serial_log, "wb")  # written as it comes, readable after a hang

    def pump():
        while chunk := proc.stdout.read1(4096):
            log.extend(chunk)
            serial.write(chunk)
            serial.flush()
            answer()
            if countdown_running():  # at once, so that boot times are not rounded to the poll
                send()
            if echo:
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    outcome = None
    while proc.poll() is None:
        elapsed = time.monotonic() - started
        if elapsed > timeout:
            outcome = "timeout"
        elif elapsed > stall_seconds and spec["alive"] not in log:
            outcome = "stalled"
        elif stop_at is not None and stop_at.search(log):
            outcome = "done"
        if outcome:
            proc.terminate()  # QEMU closes its disks and exits
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
            break
        if countdown_running():  # again, in case a key was lost
            send()
        try:
            proc.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass
    proc.wait()
    seconds = time.monotonic() - started
    reader.join(5)
    serial.close()
    if vars_copy:
        os.remove(vars_copy)  # up to 64 MiB, and of no use once the machine is off
    errors = proc.stderr.read().decode(errors="replace").strip()
    if outcome is None:
        outcome = "done" if proc.returncode == 0 else f"exit {proc.returncode}: {errors}"
    return outcome, bytes(log), seconds


class BootError(Exception):
    pass


def boot(spec, disks, out, echo=False, timeout=TIMEOUT, stop_at=None):
    """Boots with disks attached in order and returns the serial log, also
    kept in out/serial.log, with the boot's time in out/boot.json. A
    firmware that hangs before its boot manager is tried once more, and the
    retry is reported on standard output; the first log is kept as
    out/serial.stalled.log. A firmware that cannot power the machine off
    names what ends its boots instead."""
    os.makedirs(out, exist_ok=True)
    stop_at = stop_at or spec.get("stop_at")
    serial_log = os.path.join(out, "serial.log")
    stalled_log = os.path.join(out, "serial.stalled.log")
    if os.path.exists(stalled_log):
        os.remove(stalled_log)  # from an earlier boot
    outcome, log, seconds = once(spec, disks, out, serial_log, echo, timeout, stop_at)
    retried = outcome == "stalled"
    if retried:
        os.replace(serial_log, stalled_log)
        print(f"firmware: RETRY: the firmware stalled before its boot manager for {STALL_SECONDS} s; "
              f"booting once more (first log in {stalled_log})", flush=True)
        outcome, log, seconds = once(spec, disks, out, serial_log, echo, timeout, stop_at)
    with open(os.path.join(out, "boot.json"), "w") as f:
        json.dump({"outcome": outcome, "seconds": round(seconds, 2), "retried": retried}, f)
    if outcome == "stalled":
        raise BootError(f"the firmware stalled twice, no boot manager after {STALL_SECONDS} s; serial log in {serial_log}")
    if outcome == "timeout":
        raise BootError(f"QEMU still running after {timeout} s; serial log in {serial_log}")
    if outcome != "done":
        raise BootError(f"QEMU failed: {outcome}; serial log in {serial_log}")
    return log
