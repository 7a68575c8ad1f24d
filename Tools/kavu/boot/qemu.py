# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots a firmware under QEMU with disk images attached: QEMU's argument
list, the copies a boot needs, one run (watch.py watches it) and the boot
make check, make run and the tests take, which keeps the serial log as it
comes and tries a firmware that hung before its boot manager once more.

Every copy a boot needs (the variable store, a flash file padded to its
bank) lives in a temporary folder of its own, removed when the boot ends,
however it ends: QEMU's exit, a timeout, an error, Ctrl-C or SIGTERM; one
a boot killed by SIGKILL left goes at the next boot (cli.temporary_folder)."""
import contextlib
import json
import os
import shlex
import shutil
import subprocess
import time

from kavu import cli
from kavu.boot import console, qmp, running, watch
from kavu.formats import transcript
from kavu.model import firmwares

TIMEOUT = 120  # seconds; a boot takes about 6 to 12 under TCG
TEMP_PREFIX = "kavu-qemu-"
LINE = "qemu.line"  # in a boot's folder: the boot as one shell line to run by hand
# How a USB host controller is named on QEMU's line, per Firmware.usb:
# EDK II drives XHCI; Debian's U-Boot for QEMU only EHCI.


class BootError(cli.Failure):
    pass


# What a boot of unsigned images that the boot manager refused says.
SECURE_BOOT_ON = "Secure Boot is on in VARS: give KEY= and CERT= of a db key"


def quoted(path):
    # QEMU reads ',' in an option value as ',,'; an absolute path cannot be
    # taken for a protocol prefix such as 'fat:'.
    return os.path.abspath(path).replace(",", ",,")


def drive(firmware, n, path):
    return [a.format(path=quoted(path), n=n) for a in firmware.disk]


def usb_devices(firmware, sticks):
    """QEMU options attaching each image in sticks as a USB mass-storage device."""
    if not sticks:
        return []
    if firmware.usb not in firmwares.USB_CONTROLLERS:
        raise BootError(f"no USB host controller {firmware.usb!r} known for this firmware")
    options = ["-device", f"{firmware.usb},id=usbhc"]
    for n, path in enumerate(sticks):
        options += ["-drive", f"if=none,id=stick{n},format=raw,file={quoted(path)}",
                    "-device", f"usb-storage,bus=usbhc.0,drive=stick{n}"]
    return options


def command(firmware, disks, vars_copy, usb=(), code=None, qmp_path=None):
    """QEMU's argument list: a pflash firmware (code, maybe a padded copy,
    and a copy of the variables) or one that the machine line loads, then
    the disks in order and the USB sticks; with qmp_path (a socket's path),
    the firmware's display device and the QMP socket screens are taken
    through."""
    flash = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={quoted(code or firmware.code)}",
             "-drive", f"if=pflash,format=raw,unit=1,file={quoted(vars_copy)}"] if vars_copy else []
    return [firmware.qemu, *firmware.machine, *flash,
            *[a for n, d in enumerate(disks) for a in drive(firmware, n, d)], *usb_devices(firmware, usb),
            *((firmware.display or []) if qmp_path else []),
            *(["-qmp", f"unix:{quoted(qmp_path)},server=on,wait=off"] if qmp_path else []),
            "-nographic", "-net", "none", "-serial", "stdio", "-monitor", "none", "-display", "none"]


def copies(firmware, temp):
    """The temporary files a boot of this firmware needs, made in temp: {role: (path,
    source, size to pad to or None)}. The firmware writes its variables, so
    each boot gets a fresh copy; an Arm flash bank wants its full size."""
    made = {}
    if firmware.vars:
        made["vars"] = (os.path.join(temp, "vars.fd"), firmware.vars, firmware.vars_size)
        if firmware.code_size:
            made["code"] = (os.path.join(temp, "code.fd"), firmware.code, firmware.code_size)
    return made


def make_copies(firmware, temp):
    """copies(firmware, temp), made."""
    made = copies(firmware, temp)
    for path, source, size in made.values():
        try:
            shutil.copyfile(source, path)
            if size:
                os.truncate(path, size)
        except OSError as e:
            # Named by the copy, where it failed (a full TMPDIR), not only by what was copied.
            raise BootError(f"{path} (the boot's copy of {source}): {e.strerror}") from None
    return made


def copied(made):
    """(the copy of the variables, the padded code) of copies' made, each None where there is none."""
    return made.get("vars", (None,))[0], made.get("code", (None,))[0]


def by_hand(made, argv, temp):
    """The boot as shell lines a user can run: the copies, then QEMU."""
    lines = [shlex.join(["mkdir", "-p", temp])] if made else []
    for path, source, size in made.values():
        lines.append(shlex.join(["cp", source, path]))
        if size:
            lines.append(shlex.join(["truncate", "-s", str(size), path]))
    return lines + [shlex.join(argv)]


def one_line(lines):
    """by_hand's lines as one shell line."""
    return " && ".join(lines) + "\n"


def once(firmware, disks, out, serial_log, echo=False, timeout=TIMEOUT, stop_at=None, usb=(), show=None, screens=(),
         taken=None, refusals_end=True):
    """One QEMU run; returns (outcome, log, seconds, seconds to the first
    byte on the serial line or None), outcome one of done, timeout, silent,
    stalled, cut, a script error or QEMU's error (watch.Watch says which).
    With stop_at the run ends, done, when the log matches it. The
    firmware's dialog is answered on the serial line as it comes. screens,
    (pattern, PNG path) in order, taken, a dict, and refusals_end are Watch's. QEMU's
    standard error goes to out/qemu.stderr. show, if given, gets the boot
    as shell lines before QEMU starts, and out/qemu.line them as one."""
    with cli.signals(), cli.temporary_folder(TEMP_PREFIX) as temp:
        running.refuse_if_stopping()
        proc = None
        try:
            made = make_copies(firmware, temp)
            vars_copy, code_copy = copied(made)
            qmp_path = os.path.join(temp, qmp.SOCKET) if screens else None
            argv = command(firmware, disks, vars_copy, usb, code_copy, qmp_path)
            lines = by_hand(made, argv, temp)
            cli.write_file(os.path.join(out, LINE), one_line(lines))
            if show:
                show(lines)
            with open(os.path.join(out, "qemu.stderr"), "wb") as errors:
                # A file, not a pipe: a chatty QEMU never blocks on it.
                proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                                        preexec_fn=running.die_with_parent)
            running.started(proc)
            return watch.Watch(proc, firmware, out, serial_log, timeout, stop_at, echo, screens, qmp_path, taken,
                               refusals_end).run()
        finally:
            with cli.deferred():  # a signal now waits for QEMU's end (and then the folder's removal)
                if proc is not None:
                    running.ended(proc)
                    if proc.poll() is None:
                        proc.kill()
                    proc.wait()
                    # A key sent as QEMU ended (after the last screen) may be unread: no matter.
                    with contextlib.suppress(BrokenPipeError):
                        proc.stdin.close()
                    proc.stdout.close()


def boot(firmware, disks, out, echo=False, timeout=TIMEOUT, stop_at=None, usb=(), show=None, screens=(),
         refusals_end=True):
    """Boots with disks attached in order, then usb as USB mass-storage
    devices, and returns the serial log, also kept in out/serial.log, with
    the boot's time in out/boot.json. screens, (pattern, file name) in
    order: the screen is kept in out/NAME as once takes it, and boot.json
    says for each name why it was not taken (or null). A firmware that
    hangs before its boot manager is tried once more, and the retry is
    reported on standard output; the first log is kept as
    out/serial.stalled.log. A firmware that cannot power the machine off
    names what ends its boots instead (its stop_at). A boot manager that
    refuses to load an image (Secure Boot on) ends the boot at once, but
    where refusals_end is false (the boot tests them)."""
    os.makedirs(out, exist_ok=True)
    for name in ("serial.log", "serial.stalled.log", "qemu.stderr", "boot.json", LINE):
        cli.regular_target(os.path.join(out, name))  # a log too goes only to a regular file
    stop_at = stop_at or firmware.stop_at
    serial_log = os.path.join(out, "serial.log")
    stalled_log = os.path.join(out, "serial.stalled.log")
    if os.path.exists(stalled_log):
        os.remove(stalled_log)  # from an earlier boot
    stall = firmware.stall_seconds
    screens = [(pattern, os.path.join(out, name)) for pattern, name in screens]
    for _, path in screens:
        if os.path.exists(path):
            os.remove(path)  # from an earlier boot
    taken = {}
    started = time.time()
    outcome, log, seconds, first = once(firmware, disks, out, serial_log, echo, timeout, stop_at, usb=usb, show=show,
                                        screens=screens, taken=taken, refusals_end=refusals_end)
    retried = outcome == "stalled"
    if retried:
        os.replace(serial_log, stalled_log)
        print(f"firmware: RETRY: the firmware stalled before its boot manager for {stall} s; "
              f"booting once more (first log in {stalled_log})", flush=True)
        outcome, log, seconds, first = once(firmware, disks, out, serial_log, echo, timeout, stop_at, usb=usb,
                                            screens=screens, taken=taken, refusals_end=refusals_end)
    cli.write_file(os.path.join(out, "boot.json"), json.dumps({
        "outcome": outcome, "started": round(started, 3), "seconds": round(seconds, 2), "retried": retried,
        "first_output": first, "screens": {os.path.basename(p): why for p, why in taken.items()}}))
    if outcome == "stalled":
        raise BootError(f"the firmware stalled twice, no boot manager after {stall} s; serial log in {serial_log}")
    if outcome == "timeout":
        raise BootError(f"QEMU still running after {timeout} s; serial log in {serial_log}")
    if outcome == "silent":
        raise BootError(f"not one byte on the serial line in {watch.SILENT_SECONDS} s: a firmware that does not run "
                        f"on {firmware.qemu} {' '.join(firmware.machine)}?")
    if outcome.startswith("script error"):
        raise BootError(f"the shell stopped its script: {outcome[len('script error: '):]}; serial log in {serial_log}")
    if outcome.startswith("refused "):
        raise BootError(f"{SECURE_BOOT_ON} (the boot manager refused to load {outcome[len('refused '):]}: "
                        f"{transcript.BDS_ACCESS_DENIED.decode()}); serial log in {serial_log}")
    if outcome == "cut":
        raise BootError(f"the firmware printed more than {console.LOG_CAP} bytes; serial log, cut there, in "
                        f"{serial_log}")
    if outcome != "done":
        raise BootError(f"QEMU failed: {outcome}; serial log in {serial_log}")
    return log
