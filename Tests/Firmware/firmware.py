#!/usr/bin/env python3
"""Boots UEFI firmware under QEMU with a FAT directory as its first disk,
skips the shell's startup countdown, and keeps the serial log.

  firmware.py run   --arch A --image IMG            boot, run IMG from the shell with $ARGS, show the console
  firmware.py boot  --arch A --image IMG --scenario S --out DIR   boot scenario S, write DIR/serial.log
  firmware.py check --scenario S --log LOG --check C            one verdict on a kept log
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SIGN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "Build", "sign.sh")

ARCHES = {
    "ia32": {
        "qemu": "qemu-system-i386",
        "machine": ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
        "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
        "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd",
        "disk": ["-drive", "file=fat:rw:{esp},format=raw,media=disk"],
        "removable": "BOOTIA32.EFI",
        "packages": ["qemu-system-x86", "ovmf-ia32"],
    },
    "x64": {
        "qemu": "qemu-system-x86_64",
        "machine": ["-machine", "q35"],
        "code": "/usr/share/OVMF/OVMF_CODE_4M.fd",
        "vars": "/usr/share/OVMF/OVMF_VARS_4M.fd",
        "disk": ["-drive", "file=fat:rw:{esp},format=raw,media=disk"],
        "removable": "BOOTX64.EFI",
        "packages": ["qemu-system-x86", "ovmf"],
    },
    "aa64": {
        "qemu": "qemu-system-aarch64",
        "machine": ["-machine", "virt", "-cpu", "cortex-a57", "-m", "512"],
        "code": "/usr/share/AAVMF/AAVMF_CODE.fd",
        "vars": "/usr/share/AAVMF/AAVMF_VARS.fd",
        # Read-only: with a writable FAT drive on virtio this firmware hung
        # before its boot manager in about one boot of twenty-five.
        "disk": ["-drive", "if=virtio,file=fat:{esp},format=raw,readonly=on"],
        "removable": "BOOTAA64.EFI",
        "packages": ["qemu-system-arm", "qemu-efi-aarch64"],
    },
}

# X64 firmware with Debian's test keys enrolled and Secure Boot on; its
# built-in shell is refused, so these boots stop once the boot manager has
# said what it did with our image.
SECURE_BOOT = {
    "arch": "x64",
    "machine": ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
    "code": "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd",
    "vars": "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
    "key": "/usr/share/ovmf/PkKek-1-snakeoil.key",
    "cert": "/usr/share/ovmf/PkKek-1-snakeoil.pem",
    "passphrase": "snakeoil",  # Debian's published test key (README.Debian of ovmf)
    "packages": ["sbsigntool", "openssl"],
}
OUR_BOOT_OPTION = rb'Boot[0-9A-F]{4} "UEFI QEMU HARDDISK[^"]*" from [^\r\n]*'
BOOT_VERDICT = re.compile(rb"BdsDxe: failed to (load|start) " + OUR_BOOT_OPTION + rb": ([^\r\n]+)\r\n")

ANSI = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")
PROMPT = b"FS0:\\> "
COUNTDOWN = b"any other key to continue"
SHELL_STARTED = b"Shell> "
BOOT_TIMEOUT = 120  # seconds; a boot takes about 6 under TCG
STALL_SECONDS = 60  # without a word from the boot manager by then, the firmware hung
BOOT_MANAGER = b"BdsDxe: "

# What the application writes, byte for byte: LF then CR after each line.
EXPECTED_LINES = b"Test of gSt 1\n\rTest of pKavu 2\n\rTest of myConOut 3\n\rTIRVO:Test of myConOut 4\n\r"
NO_SHELL_LINE = b"Kavu: start this application from the UEFI Shell.\r\n"
TAG = b"TIRVO:"

# Command lines run in the shell boot, one case each; each must be unique.
MANY_ARGS = " ".join(["one", "two", '"three four"', "-x", "--flag=5", "/q", "*.efi"] + [f"a{i}" for i in range(24)])
SHELL_CASES = {"no_args": "", "many_args": MANY_ARGS}
AFTER_MARK = "shell output after the runs"


def fail(message):
    print(f"firmware: {message}", file=sys.stderr)
    sys.exit(1)


def require(arch, secure_boot=False):
    spec = dict(ARCHES[arch])
    if secure_boot:
        spec.update(SECURE_BOOT)
        spec["packages"] = ARCHES[arch]["packages"] + SECURE_BOOT["packages"]
    needed = [(spec["qemu"], shutil.which(spec["qemu"]))] + [(spec[k], os.path.exists(spec[k])) for k in ("code", "vars")]
    if secure_boot:
        needed += [(tool, shutil.which(tool)) for tool in ("sbsign", "openssl")]
    missing = [name for name, ok in needed if not ok]
    if missing:
        fail(f"{', '.join(missing)} not found; install with: apt-get update && apt-get install -y {' '.join(spec['packages'])}")
    return spec


def signed(image, spec, out):
    """A copy of image signed with the firmware's test key, by make sign's script."""
    target = os.path.join(out, "Kavu.signed.efi")
    with tempfile.TemporaryDirectory() as keys:
        key = os.path.join(keys, "key.pem")  # the test key, unlocked only for this call
        subprocess.run(["openssl", "pkey", "-in", spec["key"], "-passin", "pass:" + spec["passphrase"], "-out", key],
                       check=True)
        subprocess.run(["sh", SIGN, key, spec["cert"], image, target],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return open(target, "rb").read()


def nsh(lines):
    # The shell wants CRLF in its scripts.
    return "".join(line + "\r\n" for line in lines).encode("ascii")


def scenarios_for(arch):
    return [s for s in CHECKS if not s.startswith("secureboot") or arch == SECURE_BOOT["arch"]]


def scenario_files(scenario, arch, image, out=None, args=""):
    """The FAT directory's files for a scenario, as {relative path: bytes}."""
    app = open(image, "rb").read()
    removable = "EFI/BOOT/" + ARCHES[arch]["removable"]
    if scenario == "secureboot_signed":
        return {removable: signed(image, require(arch, secure_boot=True), out)}
    if scenario == "secureboot_unsigned":
        return {removable: app}
    if scenario == "run":
        if "\n" in args or "\r" in args:
            fail("ARGS must be one line")
        return {"Kavu.efi": app, "startup.nsh": nsh(["fs0:", f"Kavu.efi {args}".rstrip(), "echo Kavu returned %lasterror%", "reset -s"])}
    if scenario == "shell":
        lines = ["fs0:"]
        for name, case_args in SHELL_CASES.items():
            lines += [f'echo "== case {name}"', f"Kavu.efi {case_args}".rstrip(), 'echo "== status %lasterror%"']
        lines += [f'echo "{AFTER_MARK}"', "ver", "reset -s"]
        return {"Kavu.efi": app, "startup.nsh": nsh(lines)}
    if scenario == "probe":
        probe = open(os.path.join(os.path.dirname(image), "Probe.efi"), "rb").read()
        lines = ["fs0:", "Probe.efi \\Kavu.efi", 'echo "== probe status %lasterror%"', "reset -s"]
        return {"Kavu.efi": app, "Probe.efi": probe, "startup.nsh": nsh(lines)}
    if scenario == "bootmgr":
        # Started by the boot manager; the shell that follows only powers off.
        return {removable: app, "startup.nsh": nsh(["reset -s"])}
    fail(f"unknown scenario {scenario}")



def boot(arch, files, out, echo=False, timeout=BOOT_TIMEOUT, secure_boot=False, stop_at=None):
    """Boots with `files` on fs0:, returns the serial log (also in
    out/serial.log). The boot ends when the firmware powers off or, with
    stop_at, when the log matches it."""
    spec = require(arch, secure_boot)
    esp = os.path.join(out, "esp")
    shutil.rmtree(esp, ignore_errors=True)
    for rel, data in files.items():
        path = os.path.join(esp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    if any(c in esp for c in ",:"):
        fail(f"{esp}: QEMU cannot take ',' or ':' in a drive path")
    serial_log = os.path.join(out, "serial.log")
    stalled_log = os.path.join(out, "serial.stalled.log")
    if os.path.exists(stalled_log):
        os.remove(stalled_log)  # from an earlier boot
    outcome, log = qemu(spec, esp, out, serial_log, echo, timeout, stop_at)
    if outcome == "stalled":
        # The firmware hung before its boot manager, before any image of ours
        # was loaded (seen with AArch64 on a writable FAT drive). One more
        # try; a second stall fails.
        os.replace(serial_log, stalled_log)
        print(f"firmware: {arch} stalled before the boot manager; trying once more (first log in {stalled_log})",
              file=sys.stderr)
        outcome, log = qemu(spec, esp, out, serial_log, echo, timeout, stop_at)
    if outcome == "stalled":
        fail(f"the firmware stalled twice, no boot manager after {STALL_SECONDS} s; serial log in {serial_log}")
    if outcome == "timeout":
        fail(f"QEMU still running after {timeout} s; serial log in {serial_log}")
    if outcome != "done":
        fail(f"QEMU failed: {outcome}; serial log in {serial_log}")
    return log


def qemu(spec, esp, out, serial_log, echo, timeout, stop_at):
    """One QEMU run; returns (outcome, log), outcome one of done, timeout,
    stalled or QEMU's error."""
    vars_copy = os.path.join(out, "vars.fd")  # the firmware writes its variables: a fresh copy each run
    shutil.copyfile(spec["vars"], vars_copy)
    cmd = [spec["qemu"], *spec["machine"],
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={spec['code']}",
           "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
           *[a.format(esp=esp) for a in spec["disk"]],
           "-nographic", "-net", "none", "-serial", "stdio", "-monitor", "none", "-display", "none"]
    log = bytearray()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def press_key():
        try:
            proc.stdin.write(b" ")
            proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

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
            if countdown_running():  # at once, so that boot times are not rounded to the poll
                press_key()
            if echo:
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    started = time.monotonic()
    outcome = None
    while proc.poll() is None:
        elapsed = time.monotonic() - started
        if elapsed > timeout:
            outcome = "timeout"
        elif elapsed > STALL_SECONDS and BOOT_MANAGER not in log:
            outcome = "stalled"
        elif stop_at is not None and stop_at.search(log):
            outcome = "done"
        if outcome:
            proc.kill()
            break
        if countdown_running():  # again, in case a key was lost
            press_key()
        try:
            proc.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass
    proc.wait()
    reader.join(5)
    serial.close()
    errors = proc.stderr.read().decode(errors="replace").strip()
    if outcome is None:
        outcome = "done" if proc.returncode == 0 else f"exit {proc.returncode}: {errors}"
    return outcome, bytes(log)


# --- Reading a kept log -------------------------------------------------------

def commands(log):
    """The shell's commands in order, as (command line, what it wrote)."""
    text = ANSI.sub(b"", log)
    result = []
    for chunk in text.split(PROMPT)[1:]:
        line, _, output = chunk.partition(b"\r\n")
        result.append((line.decode("ascii", "replace"), output))
    return result


def find_command(log, command_line):
    """(index of command_line, all commands); it must have run exactly once."""
    cmds = commands(log)
    found = [i for i, (line, _) in enumerate(cmds) if line == command_line]
    if len(found) != 1:
        raise AssertionError(f"command {command_line!r} ran {len(found)} times, expected once")
    return found[0], cmds


def check_lines(log, case):
    i, cmds = find_command(log, f"Kavu.efi {SHELL_CASES[case]}".rstrip())
    got = cmds[i][1]
    assert got == EXPECTED_LINES, f"the run wrote {got!r}, expected {EXPECTED_LINES!r}"


def check_status(log, case):
    i, cmds = find_command(log, f"Kavu.efi {SHELL_CASES[case]}".rstrip())
    line, out = cmds[i + 1]
    assert line == 'echo "== status %lasterror%"', f"next command was {line!r}"
    assert out == b"== status 0x0\r\n", f"%lasterror% printed {out!r}, expected 0x0"


def check_no_tag_after(log):
    i, cmds = find_command(log, f'echo "{AFTER_MARK}"')
    after = b"".join(line.encode() + b"\r\n" + out for line, out in cmds[i:])
    assert AFTER_MARK.encode() + b"\r\n" in after and b"UEFI Interactive Shell" in after, f"the shell wrote nothing after the runs: {after!r}"
    assert TAG not in after, f"the shell's own output carries the tag: {after!r}"
    # One tagged line per run, nowhere else in the whole boot.
    assert log.count(TAG) == len(SHELL_CASES), f"{log.count(TAG)} tags in the log, expected {len(SHELL_CASES)}"


def boot_manager_verdict(text):
    """What the boot manager said of the option it started our image from:
    the option named on the "starting" line before our line."""
    mine = text.find(NO_SHELL_LINE)
    started = list(re.finditer(rb'BdsDxe: starting (Boot[0-9A-F]{4}) ', text[:mine]))
    assert mine >= 0 and started, "the image did not say that it needs the shell"
    option = started[-1].group(1)
    verdict = re.search(rb"BdsDxe: failed to start " + option + rb' "[^"]*" from [^\r\n]*: ([^\r\n]+)\r\n', text[mine:])
    assert verdict, f"the boot manager did not report the result of {option.decode()}"
    return verdict.group(1)


def check_no_shell(log):
    text = ANSI.sub(b"", log)
    assert b"Test of" not in text, "the image wrote a test line without a shell"
    verdict = boot_manager_verdict(text)
    assert verdict == b"Unsupported", f"the boot manager reported {verdict!r}"


def check_signed_runs(log):
    text = ANSI.sub(b"", log)
    denied = BOOT_VERDICT.search(text)
    assert not (denied and denied.group(1) == b"load"), f"the signed image was refused: {denied.group(2)!r}"
    check_no_shell(log)


def check_unsigned_refused(log):
    text = ANSI.sub(b"", log)
    verdict = BOOT_VERDICT.search(text)
    assert verdict, "the boot manager said nothing of our image"
    assert (verdict.group(1), verdict.group(2)) == (b"load", b"Access Denied"), f"the boot manager said {verdict.group(0)!r}"
    assert NO_SHELL_LINE not in text, "the unsigned image ran"


# The probe's verdicts, each one firmware test; the probe prints them in this order.
PROBE_CHECKS = ["device_path", "four_calls", "strings", "this_is_consoles", "line4_one_call_tagged", "status",
                "failing_four_calls", "failing_status", "tables_unchanged", "second_run_same"]
# A verdict may follow the application's "\n\r" directly, so a line can start with CR.
VERDICT = re.compile(rb"^\r?probe: (\w+): (ok|FAIL)(.*)\r$", re.M)


def check_probe(log, name):
    verdicts = [(m.group(1).decode(), m.group(2), m.group(3).decode().strip()) for m in VERDICT.finditer(ANSI.sub(b"", log))]
    mine = [v for v in verdicts if v[0] == name]
    assert len(mine) == 1, f"the probe printed {len(mine)} verdicts for {name}; all it printed: {verdicts}"
    assert mine[0][1] == b"ok", f"probe: {name}: FAIL {mine[0][2]}"


def check_probe_summary(log):
    text = ANSI.sub(b"", log)
    names = [m.group(1).decode() for m in VERDICT.finditer(text)]
    assert names == PROBE_CHECKS, f"the probe's verdicts were {names}, expected {PROBE_CHECKS}"
    summary = re.search(rb"^\r?probe: summary: (\d+) ok, (\d+) failed\r$", text, re.M)
    assert summary and summary.groups() == (str(len(PROBE_CHECKS)).encode(), b"0"), f"summary {summary and summary.group(0)!r}"
    assert b"== probe status 0x0\r\n" in text, "the probe did not return EFI_SUCCESS"


CHECKS = {
    "shell": {
        **{f"lines_{c}": (lambda c: lambda log: check_lines(log, c))(c) for c in SHELL_CASES},
        **{f"status_{c}": (lambda c: lambda log: check_status(log, c))(c) for c in SHELL_CASES},
        "no_tag_after_run": check_no_tag_after,
    },
    "probe": {
        **{c: (lambda c: lambda log: check_probe(log, c))(c) for c in PROBE_CHECKS},
        "summary": check_probe_summary,
    },
    "bootmgr": {"no_shell_line_unsupported": check_no_shell},
    "secureboot_signed": {"loads_and_runs": check_signed_runs},
    "secureboot_unsigned": {"access_denied": check_unsigned_refused},
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["run", "boot", "check", "list"])
    parser.add_argument("--arch", default="ia32", choices=sorted(ARCHES))
    parser.add_argument("--image")
    parser.add_argument("--scenario")
    parser.add_argument("--out")
    parser.add_argument("--log")
    parser.add_argument("--check")
    opts = parser.parse_args()

    if opts.action == "list":
        for scenario in scenarios_for(opts.arch):
            print(scenario, *CHECKS[scenario])
        return
    if opts.action == "check":
        log = open(opts.log, "rb").read()
        try:
            CHECKS[opts.scenario][opts.check](log)
        except AssertionError as e:
            fail(f"{opts.scenario}.{opts.check}: {e} (log: {opts.log})")
        print(f"{opts.scenario}.{opts.check}: ok")
        return

    if not opts.image or not os.path.exists(opts.image):
        fail(f"no image at {opts.image}; build it with: make image ARCH={opts.arch}")
    if opts.action == "run":
        out = opts.out or os.path.join(os.path.dirname(opts.image), "run")
        os.makedirs(out, exist_ok=True)
        boot(opts.arch, scenario_files("run", opts.arch, opts.image, args=os.environ.get("ARGS", "")), out, echo=True, timeout=300)
        print(f"\n[serial log kept in {out}/serial.log]")
        return
    os.makedirs(opts.out, exist_ok=True)
    secure_boot = opts.scenario.startswith("secureboot")
    boot(opts.arch, scenario_files(opts.scenario, opts.arch, opts.image, opts.out), opts.out,
         secure_boot=secure_boot, stop_at=BOOT_VERDICT if secure_boot else None)
    print(f"boot {opts.scenario}: serial log in {opts.out}/serial.log")


if __name__ == "__main__":
    main()
