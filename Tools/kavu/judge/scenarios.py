# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The boots that judge a firmware, and the checks each boot answers. A boot
costs seconds under TCG, so each one tests as much as it can: from the
shell, the three command lines with their status, the checker on Kavu, and
what the shell writes after; from the boot manager, Kavu alone. Where there
is no shell the boot manager starts the checker; under Secure Boot the
signed stick, and refusals of unsigned images, in one boot.

A scenario writes its disks under out, boots, and leaves out/serial.log
(and what it recorded for its checks); checks.Boot reads that back."""
import copy
import json
import os
import re
import subprocess
import tempfile
import time

import kavu

from kavu import cli
from kavu.boot import disk, qemu, run_disk, stick
from kavu.formats import growing, transcript
from kavu.judge import checks, console_checks, expected, stick_checks
from kavu.model import firmwares

SIGN = os.path.join(kavu.TOP, "Scripts", "sign.sh")

# Command lines run in the shell boot, one case each; each must be unique.
MANY_ARGS = " ".join(["one", "two", '"three four"', "-x", "--flag=5", "/q", "*.efi"] + [f"a{i}" for i in range(24)])
SHELL_CASES = {"no_args": "", "many_args": MANY_ARGS, "non_ascii": "Käse Ωmega"}
STATUS = 'echo "== status %lasterror%"'
CHECKER = "KavuCheck.efi Kavu.efi"
CHECKER_STATUS = 'echo "== check status %lasterror%"'
AFTER_MARK = "shell output after the runs"
# The screen, where the firmware has a display: cleared, the glyphs the
# reader learns the firmware's font from, then the first case, the shell's
# own output, and a pause while the screen is taken.
GLYPHS_FILE = "kavu-glyphs.txt"
SCREEN_CHECKS = {"screen_lines": checks.screen_lines, "screen_is_serial": checks.screen_is_serial,
                 "screen_no_tag_after": checks.screen_no_tag_after}


def kavu_command(case):
    return f"Kavu.efi {SHELL_CASES[case]}".rstrip()


class Inputs:
    """The images a scenario puts on its disks: build/ARCH/ holds Kavu.efi,
    KavuCheck.efi and, where Debian's firmware has one, Shell.efi; images,
    a folder of another Kavu.efi and KavuCheck.efi (the kit's)."""

    def __init__(self, arch, build, kavu=None, images=None):
        self.arch = arch
        folder = os.path.join(build, arch)
        self.kavu = kavu or os.path.join(images or folder, "Kavu.efi")
        self.checker = os.path.join(images or folder, "KavuCheck.efi")
        # The console suite: the kit's where it built one, else make image's.
        kit_console = os.path.join(images, console_checks.IMAGE) if images else None
        self.console = kit_console if kit_console and os.path.isfile(kit_console) else \
            os.path.join(folder, console_checks.IMAGE)
        self.shell = os.path.join(folder, "Shell.efi")

    def missing(self, shell_needed, console_needed=False):
        """The first image not there, or None."""
        wanted = [self.kavu, self.checker] + ([self.console] if console_needed else [])
        for path in wanted + ([self.shell] if shell_needed else []):
            if not os.path.isfile(path):
                return path
        return None


def record(out, name, value):
    cli.write_file(os.path.join(out, name + ".json"), json.dumps(value, indent=1))


def shell_runs(screen=False):
    """The runs the shell boot's checks read: Kavu's three command lines
    with their status, the checker with its status, then the shell's own
    output. With screen, the first case runs on a cleared screen under the
    glyphs of GLYPHS_FILE, followed by the shell's own output and a pause
    (screen_wait() matches it), and the console suite's run by another
    (console_checks.PAUSED)."""
    lines = ["cls", f"type {GLYPHS_FILE}"] if screen else []
    for case in SHELL_CASES:
        lines += [f'echo "== case {case}"', kavu_command(case), STATUS]
        if screen and case == "no_args":
            lines += ["ver", f'echo "{checks.SCREEN_MARK.decode()}"', "pause"]
    console = console_checks.CELLS_COMMAND if screen else console_checks.COMMAND
    lines += [CHECKER, CHECKER_STATUS, console, console_checks.STATUS]
    if screen:
        lines += [f'echo "{console_checks.SCREEN_MARK.decode()}"', "pause"]
    return lines + [f'echo "{AFTER_MARK}"', "ver"]


def screen_wait():
    """The pattern of the shell boot's pause, where its screen is taken."""
    return checks.PAUSED


def signed(image, firmware, out):
    """A copy of image signed with the firmware's key (Debian's test key,
    or the user's KEY= and CERT=), by make sign's script."""
    target = os.path.join(out, os.path.basename(image).replace(".efi", ".signed.efi"))
    with tempfile.TemporaryDirectory() as keys:
        key = os.path.join(keys, "key.pem")  # the test key, unlocked only for this call
        unlock = []
        if firmware.passphrase:
            unlock = [["openssl", "pkey", "-in", firmware.key, "-passin", "pass:" + firmware.passphrase, "-out", key]]
        else:
            key = firmware.key  # the user's, as given
        for cmd in unlock + [["sh", SIGN, key, firmware.cert, image, target]]:
            # No terminal to ask a passphrase on: a locked key fails at once.
            done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode:
                raise qemu.BootError(f"{cmd[0]} {cmd[1]} failed: {done.stdout.decode(errors='replace').strip()}")
    return target


def secure_stick(arch, kavu, checker, path):
    """The Secure Boot stick make usb KEY= CERT= writes: the signed checker
    as the boot file, which runs the Kavu beside it."""
    stick.make_secure(arch, cli.read_file(kavu), cli.read_file(checker), path)


def all_of(*patterns):
    """What is found once each of patterns (growing.InOrder, or a pattern's
    source) is in the log, each found a part at a time as the log grows."""
    return growing.AllOf(*patterns)


# Kavu's no-shell line, then the boot manager's verdict on it.
NO_SHELL_VERDICT = growing.InOrder(re.escape(checks.NO_SHELL_LINE), transcript.BDS_START_FAILED)
# And its next word: every start of Kavu is in the log by then, platform
# recovery's too.
EDK2_BOOTMGR_DONE = growing.InOrder(re.escape(checks.NO_SHELL_LINE), transcript.BDS_START_FAILED,
                                    transcript.BDS_NEXT)


# --- The scenarios ------------------------------------------------------------
# Each: build(inputs, firmware, out) -> (disks, usb sticks, stop_at or None for
# power-off[, screens to take: (pattern, file name)]), and checks(firmware) ->
# {name: check(boot)}; firmware a firmwares.Firmware.

def verdict_checks():
    found = {name: (lambda b, n=name: checks.verdict(b, n)) for name in checks.VERDICTS}
    found["checker_summary"] = checks.summary
    return found


def shell_build(inputs, firmware, out):
    image = os.path.join(out, "disk.img")
    # The firmware's own shell runs the script from the disk; U-Boot has no
    # shell and a user's firmware may have none: there the shell is the
    # disk's boot file, the script beside it.
    shell = None if firmware.shell_inside else cli.read_file(inputs.shell)
    screen = firmware.display is not None
    payload = {"Kavu.efi": cli.read_file(inputs.kavu), "KavuCheck.efi": cli.read_file(inputs.checker),
               console_checks.IMAGE: cli.read_file(inputs.console)}
    if screen:
        payload[GLYPHS_FILE] = checks.GLYPHS_TEXT
    files = stick.own_files(inputs.arch, payload, shell_runs(screen), shell, ["reset -s"])
    if firmware.watch:
        record(out, "files", {path: checks.sha256(path) for path in firmware.watch})
    disk.make(image, files)
    screens = [(screen_wait(), checks.SCREEN_PNG), (console_checks.PAUSED, console_checks.SCREEN_PNG)]
    return [image], [], None, (screens if screen else [])


def shell_checks(firmware):
    found = {}
    for case in SHELL_CASES:
        found[f"lines_{case}"] = lambda b, c=case: checks.lines(b, kavu_command(c))
        found[f"status_{case}"] = lambda b, c=case: checks.status(b, kavu_command(c), STATUS, b"== status 0x0\r\n")
    found["no_tag_after_run"] = lambda b: checks.no_tag_after(b, AFTER_MARK)
    found["line_ends"] = checks.line_ends
    found.update(verdict_checks())
    found["checker_status"] = lambda b: checks.status(b, CHECKER, CHECKER_STATUS, b"== check status 0x0\r\n")
    found.update(SCREEN_CHECKS)
    found.update(console_checks.checks())
    if not firmware.shell_inside and firmware.bootmgr == "edk2":
        found["boot_file_started"] = checks.boot_file_started
    if firmware.watch:
        found["firmware_files_untouched"] = checks.files_untouched
    return found


def bootmgr_build(inputs, firmware, out):
    """Kavu as the removable-media file, started with no shell."""
    image = os.path.join(out, "disk.img")
    disk.make(image, {"EFI/BOOT/" + firmwares.REMOVABLE[inputs.arch]: cli.read_file(inputs.kavu)})
    # Both go on after the image's error, maybe to start it again (U-Boot
    # to other boot methods, EDK II to its next boot option or platform
    # recovery): stop where they are done with the disk.
    return [image], [], transcript.UBOOT_BOOT_OVER if firmware.bootmgr == "u-boot" else EDK2_BOOTMGR_DONE


def bootmgr_checks(firmware):
    if firmware.bootmgr == "u-boot":
        return {"no_shell_line": checks.uboot_no_shell_line}
    return {"no_shell_line": checks.no_shell_line}


def checker_build(inputs, firmware, out):
    """Where there is no shell: the boot manager starts the checker, which runs \\Kavu.efi."""
    image = os.path.join(out, "disk.img")
    disk.make(image, {"EFI/BOOT/" + firmwares.REMOVABLE[inputs.arch]: cli.read_file(inputs.checker),
                      "Kavu.efi": cli.read_file(inputs.kavu)})
    return [image], [], transcript.SUMMARY_SEEN


def checker_checks(firmware):
    return {"lines": checks.first_lines, "line_ends": checks.line_ends, **verdict_checks()}


def secure_signed_build(inputs, firmware, out):
    """The signed stick as a USB device: the checker runs the signed Kavu."""
    stick = os.path.join(out, "stick.img")
    secure_stick(inputs.arch, signed(inputs.kavu, firmware, out), signed(inputs.checker, firmware, out), stick)
    return [], [stick], transcript.SUMMARY_SEEN


def secure_refused_build(inputs, firmware, out):
    """Three boot options, each of which fails, so the boot manager tries
    them all in whatever order it takes: the signed Kavu as a disk's boot
    file (it runs and says it needs the shell), the unsigned Kavu as
    another's (refused), and the signed stick with Kavu unsigned (the
    checker's LoadImage refused)."""
    kavu_signed = signed(inputs.kavu, firmware, out)
    removable = "EFI/BOOT/" + firmwares.REMOVABLE[inputs.arch]
    signed_disk, unsigned_disk = os.path.join(out, "signed.img"), os.path.join(out, "unsigned.img")
    disk.make(signed_disk, {removable: cli.read_file(kavu_signed)}, label="SIGNED")
    disk.make(unsigned_disk, {removable: cli.read_file(inputs.kavu)}, label="UNSIGNED")
    stick = os.path.join(out, "stick.img")
    secure_stick(inputs.arch, inputs.kavu, signed(inputs.checker, firmware, out), stick)
    done = all_of(transcript.SUMMARY_SEEN.pattern, NO_SHELL_VERDICT, transcript.BDS_LOAD_DENIED)
    return [signed_disk, unsigned_disk], [stick], done


def secure_signed_checks(firmware):
    return {"lines": checks.first_lines, "line_ends": checks.line_ends, **verdict_checks()}


def secure_refused_checks(firmware):
    return {"signed_kavu_runs": checks.signed_kavu_runs, "unsigned_kavu_refused": checks.unsigned_kavu_refused,
            "load_access_denied": checks.load_refused, "summary_counts_it": checks.summary_counts}


def usb_build(inputs, firmware, out):
    """The stick make usb writes, as a USB device, with an internal disk and
    a second stick that hold another Kavu.efi (one that writes other text):
    the stick's own Kavu runs, its result file is on it, the others stay
    as they were."""
    kavu, checker = cli.read_file(inputs.kavu), cli.read_file(inputs.checker)
    other = other_kavu(kavu)
    internal, second, image = (os.path.join(out, n) for n in ("internal.img", "second.img", "stick.img"))
    disk.make(internal, {"Kavu.efi": other, "KavuCheck.efi": checker, "readme.txt": b"internal\r\n"}, label="INTERNAL")
    disk.make(second, {"Kavu.efi": other, "KavuCheck.efi": checker}, label="SECOND")
    stick.make(inputs.arch, kavu, checker, cli.read_file(inputs.console), cli.read_file(inputs.shell), image)
    record(out, "disks", {internal: disk.hashes(internal), second: disk.hashes(second)})
    record(out, "stick", {"image": image})
    # The screen the suite drew and read back, where there is one: its
    # reading is judged against this one.
    screens = [(stick.END, checks.SCREEN_PNG)] if firmware.display is not None else []
    return [internal], [image, second], stick.END, screens


# What another Kavu writes instead of how each line starts: as long, so
# that the image stays as it is but for the text.
OTHER_TEXT = b"Fake of"


def other_kavu(kavu):
    """Kavu with its lines' text changed (how each starts, in UCS-2, to
    OTHER_TEXT): an image that runs like Kavu but writes other lines."""
    old, new = (t.decode().encode("utf-16-le") for t in (expected.TEST_OF, OTHER_TEXT))
    if kavu.count(old) != len(checks.LINES):
        raise qemu.BootError(f"Kavu.efi holds {kavu.count(old)} UCS-2 {expected.TEST_OF.decode()!r} strings, "
                             f"expected {len(checks.LINES)}")
    return kavu.replace(old, new)


def usb_checks(firmware):
    def result(b):
        # Kavu's lines and status, then the checker's verdicts, all ok.
        checks.result_file(b, b.recorded("stick")["image"], stick.RESULT,
                           checks.EXPECTED_LINES + b"Kavu returned 0x0\r\n",
                           f"kavu-check: summary: {len(checks.VERDICTS)} ok, 0 failed\r\n".encode(),
                           [f"kavu-check: {v}: ok\r\n".encode() for v in checks.VERDICTS])

    def no_other(b):
        checks.first_lines(b)  # this stick's Kavu ran...
        if OTHER_TEXT in b.text:  # ...and no other
            raise checks.CheckFailed(f"another disk's Kavu.efi ran: {OTHER_TEXT.decode()!r} is in the log")

    return {"boot_file_started": checks.boot_file_started, "lines": lambda b: checks.lines(b, "Kavu.efi"),
            "no_other_kavu": no_other,
            "returned_0x0": lambda b: checks.status(b, "Kavu.efi", "echo Kavu returned %lasterror%",
                                                    b"Kavu returned 0x0\r\n"),
            "result_file": result, "others_untouched": checks.disks_untouched, "checker_summary": checks.summary,
            **stick_checks.checks()}


SCENARIOS = {
    "shell": (shell_build, shell_checks),
    "bootmgr": (bootmgr_build, bootmgr_checks),
    "checker": (checker_build, checker_checks),
    "secure_signed": (secure_signed_build, secure_signed_checks),
    "secure_refused": (secure_refused_build, secure_refused_checks),
    "usb": (usb_build, usb_checks),
}


# The boots whose checks read the boot manager's refusals: the others end
# at a refusal, Secure Boot being on where they start unsigned images.
REFUSALS_CHECKED = {"secure_refused"}


def needs_shell(firmware, scenario):
    """The scenario puts Shell.efi on a disk."""
    return scenario == "usb" or (scenario == "shell" and not firmware.shell_inside)


def checks_of(firmware, scenario):
    return SCENARIOS[scenario][1](firmware)


FIRMWARE_JSON = "firmware.json"  # the firmware a boot was of
# What the checks read of it; the rest keep their defaults when judged.
JUDGED = ("kind", "arch", "lf_to_crlf", "bits", "shell", "bootmgr", "watch", "display", "signed", "release")


def keep_firmware(firmware, out):
    """Writes down the firmware of the boot in out (judge reads it back)."""
    record(out, FIRMWARE_JSON[:-5], firmwares.as_json(firmware))


def kept_firmware(out):
    """The firmware keep_firmware wrote down in out, as far as the checks read it."""
    with open(os.path.join(out, FIRMWARE_JSON)) as f:
        return firmwares.from_json(json.load(f), JUDGED)


NO_SHELL_LOG = "serial.no-shell.log"  # the first boot's, where the firmware did not start its shell


def own_shell_on_disk(inputs, firmware, out):
    """(inputs, firmware) for a shell boot of the firmware's own shell,
    taken out of it, as the disk's boot file: for a firmware that carries
    one but does not start it by itself."""
    inputs = copy.copy(inputs)
    inputs.shell, firmware = run_disk.own_shell(firmware, out)
    return inputs, firmware


def boot(inputs, firmware, scenario, out, timeout=qemu.TIMEOUT):
    """Writes the scenario's disks under out and boots; raises qemu.BootError,
    disk.DiskError or firmwares.FirmwareInputError. An EDK II firmware
    that finds nothing to boot where its own shell was to run is booted
    again with that shell as the disk's boot file."""
    again = run_disk.nothing_to_boot(firmware) if scenario == "shell" else None
    cli.remove(os.path.join(out, NO_SHELL_LOG))  # an earlier boot's
    found = _boot(inputs, firmware, scenario, out, timeout, again)
    if again and re.search(again, found):
        os.replace(os.path.join(out, "serial.log"), os.path.join(out, NO_SHELL_LOG))
        print(f"firmware: {firmware.code} did not start its own UEFI Shell (nothing to boot); booting once more "
              "with it as the disk's boot file", flush=True)
        _boot(*own_shell_on_disk(inputs, firmware, out), scenario, out, timeout)


def _boot(inputs, firmware, scenario, out, timeout, nothing_to_boot=None):
    missing = inputs.missing(needs_shell(firmware, scenario), scenario in ("shell", "usb"))
    if missing:
        raise firmwares.FirmwareInputError(f"{missing} not found; build it with: make images")
    os.makedirs(out, exist_ok=True)
    for stale in ("serial.log", "boot.json", FIRMWARE_JSON, checks.SCREEN_PNG, console_checks.SCREEN_PNG):
        if os.path.exists(os.path.join(out, stale)):
            os.remove(os.path.join(out, stale))
    keep_firmware(firmware, out)
    disks, sticks, stop_at, *screens = SCENARIOS[scenario][0](inputs, firmware, out)
    extra = {"usb": sticks} if sticks else {}
    return qemu.boot(firmware, disks, out, timeout=timeout, stop_at=stop_at or nothing_to_boot,
                     screens=screens[0] if screens else (), refusals_end=scenario not in REFUSALS_CHECKED, **extra)


def crashed(e, limit=300):
    """A check's crash in one line: the exception and what it said."""
    said = " ".join(str(e).split())
    said = said if len(said) <= limit else said[:limit] + "..."
    return f"the check crashed: {type(e).__name__}" + (f": {said}" if said else "")


def judge(scenario, out, only=None):
    """{check: ("ok", the note it passed with or None, seconds), ("fail",
    what was seen, seconds) or ("skip", why, 0)} for the boot kept in out.
    A check that crashes on what the boot left fails, saying how; the
    others are judged all the same."""
    try:
        firmware, why = kept_firmware(out), None
    except (OSError, ValueError) as e:
        # No boot ran there: every check fails, saying so.
        firmware, why = firmwares.Firmware(), f"no record of a boot in {out} ({getattr(e, 'strerror', None) or e})"
    names = checks_of(firmware, scenario)
    if only is not None:
        names = {n: c for n, c in names.items() if n in only}
    if why:
        return {name: ("fail", why, 0.0) for name in names}
    kept = checks.Boot(out, firmware.lf_to_crlf, firmware.bits, firmware.display is not None)
    found = {}
    for name, check in names.items():
        started = time.monotonic()
        try:
            found[name] = ("ok", check(kept), time.monotonic() - started)
        except checks.CheckFailed as e:
            found[name] = ("fail", str(e), time.monotonic() - started)
        except checks.Skipped as e:
            found[name] = ("skip", str(e), 0.0)
        except Exception as e:  # the firmware's text is untrusted: no check of it ends the run
            found[name] = ("fail", crashed(e), time.monotonic() - started)
    return found
