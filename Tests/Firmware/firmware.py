#!/usr/bin/env python3
"""Firmware tests: each scenario is one boot of real firmware under QEMU,
with disks built as a USB stick is; its checks read the kept serial log
(and files the firmware wrote on the disk).

  firmware.py list  --arch A                                 scenarios and their checks
  firmware.py boot  --arch A --build DIR --scenario S --out DIR   boot scenario S, write DIR/serial.log
  firmware.py check --arch A --scenario S --out DIR --check C     one verdict on a kept boot
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
import disk  # noqa: E402
import firmwares  # noqa: E402
import nsh  # noqa: E402
import qemu  # noqa: E402
import run  # noqa: E402
import stick  # noqa: E402
import usb  # noqa: E402

SIGN = os.path.join(TOP, "Build", "sign.sh")

OUR_BOOT_OPTION = rb'Boot[0-9A-F]{4} "UEFI QEMU HARDDISK[^"]*" from [^\r\n]*'
BOOT_VERDICT = re.compile(rb"BdsDxe: failed to (load|start) " + OUR_BOOT_OPTION + rb": ([^\r\n]+)\r\n")
STARTING = re.compile(rb'BdsDxe: starting (Boot[0-9A-F]{4}) "([^"]*)" from ([^\r\n]*)\r\n')
SHELL_BANNER = b"UEFI Interactive Shell"

# EDK II's and U-Boot's escape sequences (U-Boot also saves and restores the
# cursor with ESC 7 and ESC 8).
ANSI = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[78]")
PROMPT = re.compile(rb"FS[0-9]+:\\> ")

# What the application writes, byte for byte: LF then CR after each line.
EXPECTED_LINES = b"Test of gSt 1\n\rTest of pKavu 2\n\rTest of myConOut 3\n\rTIRVO:Test of myConOut 4\n\r"
NO_SHELL_LINE = b"Kavu: start this application from the UEFI Shell.\r\n"
TAG = b"TIRVO:"
EFI_UNSUPPORTED = (1 << 63) | 3
EFI_ACCESS_DENIED = (1 << 63) | 15

# Command lines run in the shell boot, one case each; each must be unique.
MANY_ARGS = " ".join(["one", "two", '"three four"', "-x", "--flag=5", "/q", "*.efi"] + [f"a{i}" for i in range(24)])
SHELL_CASES = {"no_args": "", "many_args": MANY_ARGS, "non_ascii": "Käse Ωmega"}
AFTER_MARK = "shell output after the runs"


def serial_text(log, lf_to_crlf):
    """The log without escape sequences; from a console that turns each LF
    into CR LF (U-Boot's), with that undone, after checking that no LF came
    through any other way, so that the checks compare what was sent."""
    text = ANSI.sub(b"", log)
    if lf_to_crlf:
        bare = re.search(rb"(?<!\r)\n", text)
        assert not bare, f"an LF without the console's CR before it: {text[max(0, bare.start() - 40):bare.end()]!r}"
        text = text.replace(b"\r\n", b"\n")
    return text


def fail(message):
    print(f"firmware: {message}", file=sys.stderr)
    sys.exit(1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# --- Scenarios: the disks of each boot ------------------------------------------

def signed(image, spec, out):
    """A copy of image signed with the firmware's test key, by make sign's script."""
    target = os.path.join(out, os.path.basename(image).replace(".efi", ".signed.efi"))
    with tempfile.TemporaryDirectory() as keys:
        key = os.path.join(keys, "key.pem")  # the test key, unlocked only for this call
        subprocess.run(["openssl", "pkey", "-in", spec["key"], "-passin", "pass:" + spec["passphrase"], "-out", key],
                       check=True)
        subprocess.run(["sh", SIGN, key, spec["cert"], image, target],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read(target)


def own_firmware(arch, out):
    """Debian's firmware pair copied under out, booted as a user's own build."""
    paths = []
    for key in ("code", "vars"):
        path = os.path.join(out, "own", os.path.basename(firmwares.ARCHES[arch][key]))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(firmwares.ARCHES[arch][key], path)
        paths.append(path)
    return firmwares.own(arch, *paths, out)


def scenario(name, arch, build, out):
    """(firmware, disk paths in attach order, what ends the boot or None for
    power-off) for one scenario, with its disks written under out."""
    kavu_path, probe_path = os.path.join(build, arch, "Kavu.efi"), os.path.join(build, arch, "Probe.efi")
    kavu = read(kavu_path)
    shell = read(os.path.join(build, arch, "Shell.efi")) if arch in firmwares.ARCHES else None
    image = os.path.join(out, "disk.img")
    removable = "EFI/BOOT/" + firmwares.REMOVABLE[arch]
    if name.startswith("secureboot_probe"):
        # The probe as the boot file starts \Kavu.efi itself: no shell is
        # needed, and this firmware refuses the shell anyway.
        spec = firmwares.debian(arch, secure_boot=True)
        app = signed(kavu_path, spec, out) if name == "secureboot_probe_signed" else kavu
        disk.make(image, {removable: signed(probe_path, spec, out), "Kavu.efi": app})
        return spec, [image], PROBE_SUMMARY
    if name.startswith("secureboot"):
        spec = firmwares.debian(arch, secure_boot=True)
        boot_file = signed(kavu_path, spec, out) if name == "secureboot_signed" else kavu
        disk.make(image, {removable: boot_file})
        # That firmware refuses its own shell and never powers off.
        return spec, [image], BOOT_VERDICT
    # On U-Boot, which has no shell of its own, the shell is the disk's boot file.
    uboot = name.startswith("uboot_")
    spec, disk_shell = (firmwares.uboot(arch), shell) if uboot else (firmwares.debian(arch), None)
    if name in ("shell", "uboot_shell"):
        lines = list(stick.FIND_KAVU)
        for case, case_args in SHELL_CASES.items():
            lines += [f'echo "== case {case}"', f"Kavu.efi {case_args}".rstrip(), 'echo "== status %lasterror%"']
        lines += [f'echo "{AFTER_MARK}"', "ver", "reset -s"]
        disk.make(image, stick.files(arch, kavu, lines, disk_shell))
        return spec, [image], None
    if name in ("probe", "uboot_probe"):
        lines = stick.FIND_KAVU + ["Probe.efi \\Kavu.efi", 'echo "== probe status %lasterror%"', "reset -s"]
        disk.make(image, stick.files(arch, kavu, lines, disk_shell, extra={"Probe.efi": read(probe_path)}))
        return spec, [image], None
    if name == "bootmgr":
        # Started by the boot manager; the shell that follows only powers off.
        disk.make(image, {removable: kavu, "startup.nsh": nsh.script(["reset -s"])})
        return spec, [image], None
    if name == "uboot_bootmgr_probe":
        # Where there is no shell: the boot manager starts the probe.
        disk.make(image, {removable: read(probe_path), "Kavu.efi": kavu})
        return spec, [image], PROBE_SUMMARY
    if name == "uboot_bootmgr":
        # U-Boot goes on to other boot methods after our image's error.
        disk.make(image, {removable: kavu})
        return spec, [image], UBOOT_APP_FAILED
    if name == "usb":
        # The stick as make usb writes it, behind a FAT disk of no use for
        # booting, as a machine's own disk would be; it stays at the prompt.
        decoy = os.path.join(out, "decoy.img")
        disk.make(decoy, {"readme.txt": b"not the stick\r\n"}, label="DECOY")
        usb.make(arch, kavu, shell, image)
        return firmwares.debian(arch), [decoy, image], re.compile(re.escape(usb.DONE.encode()) + rb"\r\n.*" + PROMPT.pattern, re.S)
    if name == "own_firmware":
        spec = own_firmware(arch, out)
        disk.make(image, stick.files(arch, kavu, run.script(""), shell))
        return spec, [image], None
    fail(f"unknown scenario {name}")


# --- Reading a kept log -------------------------------------------------------

def commands(log):
    """The shell's commands in order, as (command line, what it wrote)."""
    result = []
    for chunk in PROMPT.split(log)[1:]:
        line, _, output = chunk.partition(b"\r\n")
        result.append((line.decode("utf-8", "replace"), output))
    return result


def on_serial(command_line):
    """A command line as the serial consoles echo it: EDK II's makes each
    character outside ASCII a '?', U-Boot's writes UTF-8."""
    return {command_line, "".join(c if ord(c) < 0x80 else "?" for c in command_line)}


def find_command(log, command_line):
    """(index of command_line, all commands); it must have run exactly once."""
    cmds = commands(log)
    found = [i for i, (line, _) in enumerate(cmds) if line in on_serial(command_line)]
    if len(found) != 1:
        raise AssertionError(f"command {command_line!r} ran {len(found)} times, expected once")
    return found[0], cmds


def check_lines(log, command_line="Kavu.efi"):
    i, cmds = find_command(log, command_line)
    got = cmds[i][1]
    assert got == EXPECTED_LINES, f"the run wrote {got!r}, expected {EXPECTED_LINES!r}"


def check_status(log, command_line, status_command, status_line):
    i, cmds = find_command(log, command_line)
    line, out = cmds[i + 1]
    assert line == status_command, f"next command was {line!r}"
    assert out == status_line, f"the status printed {out!r}, expected {status_line!r}"


def check_case_status(log, case):
    check_status(log, f"Kavu.efi {SHELL_CASES[case]}".rstrip(), 'echo "== status %lasterror%"', b"== status 0x0\r\n")


def check_returned(log):
    check_status(log, "Kavu.efi", "echo Kavu returned %lasterror%", b"Kavu returned 0x0\r\n")


def check_no_tag_after(log):
    i, cmds = find_command(log, f'echo "{AFTER_MARK}"')
    after = b"".join(line.encode() + b"\r\n" + out for line, out in cmds[i:])
    assert AFTER_MARK.encode() + b"\r\n" in after and SHELL_BANNER in after, f"the shell wrote nothing after the runs: {after!r}"
    assert TAG not in after, f"the shell's own output carries the tag: {after!r}"
    # One tagged line per run, nowhere else in the whole boot.
    assert log.count(TAG) == len(SHELL_CASES), f"{log.count(TAG)} tags in the log, expected {len(SHELL_CASES)}"


def check_boot_file_started(log):
    """The shell that ran came from the disk's boot file: the boot manager's
    last start before the shell's banner is a disk's, not the shell in the
    firmware's own volume (an FvFile)."""
    banner = log.find(SHELL_BANNER)
    assert banner >= 0, "no shell started"
    assert log.count(SHELL_BANNER) == 1, f"{log.count(SHELL_BANNER)} shells started"
    started = list(STARTING.finditer(log[:banner]))
    assert started, "the boot manager started nothing before the shell"
    option, name, path = started[-1].groups()
    assert b"FvFile(" not in path, f"the firmware started its own shell: {option.decode()} {name.decode()!r} from {path.decode()}"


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
    assert b"Test of" not in log, "the image wrote a test line without a shell"
    verdict = boot_manager_verdict(log)
    assert verdict == b"Unsupported", f"the boot manager reported {verdict!r}"


UBOOT_APP_FAILED = re.compile(rb"## Application failed, r = (\d+)")
UBOOT_FOUND = b"Found EFI removable media binary"


def check_uboot_no_shell(log):
    assert b"Test of" not in log, "the image wrote a test line without a shell"
    found, mine = log.find(UBOOT_FOUND), log.find(NO_SHELL_LINE)
    assert 0 <= found < mine, "U-Boot did not start the removable-media file, or it did not say that it needs the shell"
    verdict = UBOOT_APP_FAILED.search(log, mine)
    assert verdict, "U-Boot did not report the image's failure"
    # U-Boot prints the status's low bits: 3 for EFI_UNSUPPORTED.
    assert int(verdict.group(1)) == EFI_UNSUPPORTED & 0xFF, f"U-Boot reported {verdict.group(0)!r}"


def check_signed_runs(log):
    denied = BOOT_VERDICT.search(log)
    assert not (denied and denied.group(1) == b"load"), f"the signed image was refused: {denied.group(2)!r}"
    check_no_shell(log)


def check_unsigned_refused(log):
    verdict = BOOT_VERDICT.search(log)
    assert verdict, "the boot manager said nothing of our image"
    assert (verdict.group(1), verdict.group(2)) == (b"load", b"Access Denied"), f"the boot manager said {verdict.group(0)!r}"
    assert NO_SHELL_LINE not in log, "the unsigned image ran"


def check_vars_untouched(log, arch, out):
    """The user's VARS file after the boot: the firmware wrote only its copy."""
    original = firmwares.ARCHES[arch]["vars"]
    theirs = os.path.join(out, "own", os.path.basename(original))
    assert read(theirs) == read(original), f"{theirs} was written during the boot"


def check_result_file(log, arch, out):
    """The redirected run's file, read back out of the stick's image."""
    got = disk.read(os.path.join(out, "disk.img"), usb.RESULT)
    want = EXPECTED_LINES + b"Kavu returned 0x0\r\n"
    assert got == want, f"\\{usb.RESULT} holds {got!r}, expected {want!r}"


# The probe's verdicts, each one firmware test; the probe prints them in this order.
PROBE_CHECKS = ["device_path", "load", "four_calls", "strings", "this_is_consoles", "line4_one_call_tagged", "status",
                "failing_four_calls", "failing_status", "tables_unchanged", "second_run_same"]
# A verdict may follow the application's "\n\r" directly, so a line can start with CR.
VERDICT = re.compile(rb"^\r?probe: (\w+): (ok|FAIL)(.*)\r$", re.M)


PROBE_SUMMARY = re.compile(rb"probe: summary: \d+ ok, \d+ failed\r+\n")  # U-Boot adds a CR


def check_probe(log, name):
    verdicts = [(m.group(1).decode(), m.group(2), m.group(3).decode().strip()) for m in VERDICT.finditer(log)]
    mine = [v for v in verdicts if v[0] == name]
    assert len(mine) == 1, f"the probe printed {len(mine)} verdicts for {name}; all it printed: {verdicts}"
    assert mine[0][1] == b"ok", f"probe: {name}: FAIL {mine[0][2]}"


def check_probe_summary(log, from_shell=True):
    names = [m.group(1).decode() for m in VERDICT.finditer(log)]
    assert names == PROBE_CHECKS, f"the probe's verdicts were {names}, expected {PROBE_CHECKS}"
    summary = re.search(rb"^\r?probe: summary: (\d+) ok, (\d+) failed\r$", log, re.M)
    assert summary and summary.groups() == (str(len(PROBE_CHECKS)).encode(), b"0"), f"summary {summary and summary.group(0)!r}"
    if from_shell:
        assert b"== probe status 0x0\r\n" in log, "the probe did not return EFI_SUCCESS"


def check_probe_refused(log):
    """The probe's load verdict: LoadImage refused the unsigned image."""
    load = [m for m in VERDICT.finditer(log) if m.group(1) == b"load"]
    assert len(load) == 1, f"the probe printed {len(load)} load verdicts"
    want = f"LoadImage {EFI_ACCESS_DENIED:#018x}".encode()
    assert load[0].group(2) == b"FAIL" and load[0].group(3).strip() == want, \
        f"probe: load: {load[0].group(2).decode()} {load[0].group(3).decode().strip()}, expected FAIL {want.decode()}"


# Each check is called with the target and the boot's folder.
def on_log(check):
    return lambda log, arch, out: check(log)


SHELL_CHECKS = {
    **{f"lines_{c}": on_log(lambda log, c=c: check_lines(log, f"Kavu.efi {SHELL_CASES[c]}".rstrip())) for c in SHELL_CASES},
    **{f"status_{c}": on_log(lambda log, c=c: check_case_status(log, c)) for c in SHELL_CASES},
    "no_tag_after_run": on_log(check_no_tag_after),
}


def probe_verdicts(from_shell):
    """The probe's checks; started by a boot manager, there is no shell to print its status."""
    return {
        **{c: on_log(lambda log, c=c: check_probe(log, c)) for c in PROBE_CHECKS},
        "summary": on_log(lambda log: check_probe_summary(log, from_shell)),
    }


PROBE_VERDICTS = probe_verdicts(from_shell=True)
BOOTMGR_PROBE_VERDICTS = probe_verdicts(from_shell=False)

# Each check is called with the boot's serial text, the target and the boot's folder.
CHECKS = {
    "shell": SHELL_CHECKS,
    "probe": PROBE_VERDICTS,
    "bootmgr": {"no_shell_line_unsupported": on_log(check_no_shell)},
    "usb": {
        "boot_file_started": on_log(check_boot_file_started),
        "lines": on_log(check_lines),
        "returned_0x0": on_log(check_returned),
        "result_file": check_result_file,
    },
    "own_firmware": {
        "boot_file_started": on_log(check_boot_file_started),
        "lines": on_log(check_lines),
        "returned_0x0": on_log(check_returned),
        "vars_untouched": check_vars_untouched,
    },
    "uboot_shell": SHELL_CHECKS,
    "uboot_probe": PROBE_VERDICTS,
    "uboot_bootmgr": {"no_shell_line_unsupported": on_log(check_uboot_no_shell)},
    "secureboot_signed": {"loads_and_runs": on_log(check_signed_runs)},
    "secureboot_unsigned": {"access_denied": on_log(check_unsigned_refused)},
    "uboot_bootmgr_probe": BOOTMGR_PROBE_VERDICTS,
    "secureboot_probe_signed": BOOTMGR_PROBE_VERDICTS,
    "secureboot_probe_unsigned": {"load_access_denied": on_log(check_probe_refused)},
}


def scenarios_for(arch):
    if arch not in firmwares.ARCHES:  # no EDK II firmware and no shell: U-Boot's boot manager only
        return ["uboot_bootmgr_probe", "uboot_bootmgr"]
    return [s for s in CHECKS if s != "uboot_bootmgr_probe"
            and (not s.startswith("secureboot") or arch == firmwares.SECURE_BOOT["arch"])]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["boot", "check", "list"])
    parser.add_argument("--arch", default="ia32", choices=sorted(firmwares.REMOVABLE))
    parser.add_argument("--build")
    parser.add_argument("--scenario")
    parser.add_argument("--out")
    parser.add_argument("--check")
    opts = parser.parse_args()

    if opts.action == "list":
        for name in scenarios_for(opts.arch):
            print(name, *CHECKS[name])
        return
    if opts.action == "check":
        try:
            log = serial_text(read(os.path.join(opts.out, "serial.log")), opts.scenario.startswith("uboot_"))
            CHECKS[opts.scenario][opts.check](log, opts.arch, opts.out)
        except (AssertionError, disk.DiskError) as e:
            fail(f"{opts.scenario}.{opts.check}: {e} (log: {opts.out}/serial.log)")
        except OSError as e:
            fail(f"{opts.scenario}.{opts.check}: {e.filename}: {e.strerror}; did its boot run?")
        print(f"{opts.scenario}.{opts.check}: ok")
        return

    for name in ("Kavu.efi", "Probe.efi", "Shell.efi" if opts.arch in firmwares.ARCHES else "Kavu.efi"):
        if not os.path.exists(os.path.join(opts.build, opts.arch, name)):
            fail(f"no {name} in {opts.build}/{opts.arch}; build it with: make images")
    os.makedirs(opts.out, exist_ok=True)
    try:
        spec, disks, stop_at = scenario(opts.scenario, opts.arch, opts.build, opts.out)
        qemu.boot(spec, disks, opts.out, stop_at=stop_at)
    except (firmwares.FirmwareInputError, disk.DiskError, qemu.BootError) as e:
        fail(str(e))
    print(f"boot {opts.scenario}: serial log in {opts.out}/serial.log")


if __name__ == "__main__":
    main()
