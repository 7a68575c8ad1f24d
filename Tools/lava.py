#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make lava: a LAVA job for the `qemu` device type that boots the USB stick
`make usb` writes and reads Kavu's checks off the console: each of the four
lines, Kavu's status, every KavuCheck verdict and the summary is one test
case, and the first one that fails ends the job as failed. Then each case
and screen row of the console suite is one test case too, failed where the
suite says FAIL (a finding about the firmware's console, the job goes on),
and its summary; a suite that stops short or prints its verdicts out of
order ends the job as failed.

  lava.py --arch A [--firmware u-boot] [--url URL] --stick Kavu-usb.img --out DIR
  (FIRMWARE=u-boot and URL=... in the environment do the same)

Writes DIR/kavu.yaml and, beside it, every file the job deploys (the stick
and the firmware files), each with its sha256sum. The job's URLs are file://
paths to those files or, with --url, that prefix and each file's name. QEMU
options are set only through the job context variables LAVA allows, so the
job runs unchanged on a lab's stock qemu device, with KVM or without.

DIR is written whole or not at all: the files go into a new folder beside
it, which then takes DIR's place.
"""
import argparse
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import urllib.parse

from kavu import cli
from kavu.boot import stick
from kavu.formats import transcript
from kavu.judge import console_checks, expected, stick_checks
from kavu.model import firmwares, targets

JOB = "kavu.yaml"
STICK = "Kavu-usb.img"
SUITES = ("kavu", "kavu-check", "kavu-console")  # LAVA names them 0_kavu, 0_kavu-check, 0_kavu-console

# What LAVA knows of each target that has a job (the table of targets'):
# its architecture name, by which qemu.jinja2 picks the QEMU binary, that
# binary, whether -machine goes in the `machine` variable (else in
# extra_options), and the CPU a job names where qemu.jinja2's default does
# not fit.
LAVA = {a: t["lava"] for a, t in targets.TARGETS.items() if "lava" in t}

# How the stick is attached, {stick} standing for its file, behind the
# firmware's USB host controller (its usb).
STICK_ARG = "-drive if=none,id=stick,format=raw,file={stick} -device usb-storage,bus=usbhc.0,drive=stick"


def lit(text):
    """text as a regular expression matching itself (spaces left as they are)."""
    return re.sub(r"([.^$*+?{}\[\]\\|()])", r"\\\1", text)


# Console patterns. The transport may put CRs before each LF (a pty's
# ONLCR, U-Boot's console): Kavu's LF CR line end arrives as CR* LF CR.
ESC = "(?:" + transcript.text(transcript.ESCAPE) + ")*"
LF_CR = r"\r*\n\r(?=[^\r\n])"  # and the next line's first character: no second LF there
EOL = r"\r*\n"
# A line the shell prints for a script command: its prompt, then the command.
SHELL_PROMPT = transcript.text(transcript.SCRIPT_PROMPT)
CHECKER = transcript.CHECKER.decode()  # what each of the checker's lines starts with
CONSOLE = transcript.CONSOLE.decode()  # and the console suite's
SHELL_LINE = ESC + SHELL_PROMPT + r"[^\n]*\n"
# The end of the countdown's first line: a key sent while that line prints
# can be lost, one sent after it is taken at the countdown's next tick.
COUNTDOWN = transcript.COUNTDOWN_LINE.decode()
NO_SCRIPT = transcript.NO_SCRIPT.decode()  # no character of it is special in a pattern
_before, _after = stick.not_found_line("\0").split("\0")
NOT_FOUND = lit(_before) + r"\S+" + lit(_after)  # the stick's script found no stick
UBOOT_AUTOBOOT = transcript.UBOOT_ALIVE.decode()
UBOOT_PROMPT = transcript.UBOOT_PROMPT.decode()

# The test action's overall limit; a failed check ends it at once.
TEST_MINUTES = 5


class LavaInputError(cli.Failure):
    """Bad input for the job; the message names it, in one line."""


def line_step(name, text, end, error):
    """A named step: the next line on the console, right after what the step
    before matched, is exactly text then end. Any other complete line there
    fails it at once."""
    expected = ESC + lit(text) + end
    return {"command": None, "name": name, "wait_for_prompt": False,
            "successes": [{"message": r"\A" + expected}],
            "failures": [{"message": r"\A(?!" + expected + r")[^\n]*\n[\s\S]{2}", "exception": "TestError",
                          "error": error}]}


def after_shell_lines_step(name, text, error):
    """Like line_step, the line ended by the transport's LF, after any
    lines the shell printed for its script's commands."""
    expected = r"\A(?:" + SHELL_LINE + ")*" + ESC + lit(text) + EOL
    other = r"\A(?!" + expected[2:] + r")(?:" + SHELL_LINE + r")*(?!" + SHELL_LINE + r")[^\n]*\n[\s\S]"
    return {"command": None, "name": name, "wait_for_prompt": False,
            "successes": [{"message": expected}],
            "failures": [{"message": other, "exception": "TestError", "error": error}]}


def checker_step(name, line, error):
    """A named step: the checker's next line is line. Another of its lines in
    its place, or the shell's prompt (the checker ended without it), fails
    it at once."""
    text = line.decode()[len(CHECKER):]
    return {"command": None, "name": name, "wait_for_prompt": False,
            "successes": [{"message": lit(CHECKER + text) + EOL}],
            "failures": [{"message": lit(CHECKER) + "(?!" + lit(text) + EOL + r")[^\n]*\n",
                          "exception": "TestError", "error": error},
                         {"message": SHELL_PROMPT, "exception": "TestError", "error": error}]}


def console_step(name, wanted, error):
    """A named step: the console suite's next verdict is name's (a case's
    text may stand before it on its row): ok passes; FAIL fails the case
    alone, the job going on; another verdict in its place, or the shell's
    prompt (the suite ended without it), fails the job at once."""
    verdict = lit(CONSOLE + name + ": ")
    return {"command": None, "name": name, "wait_for_prompt": False,
            "successes": [{"message": verdict + wanted + EOL}],
            "failures": [{"message": verdict + r"FAIL[^\n]*\n"},
                         {"message": lit(CONSOLE) + "(?!" + lit(name + ": ") + r")\w+: (?:ok|FAIL)[^\n]*\n",
                          "exception": "TestError", "error": error},
                         {"message": SHELL_PROMPT, "exception": "TestError", "error": error}]}


def wait_step(command, success, failures=(), error="the firmware did not start the stick's shell"):
    """An unnamed step (not a test case): sends command, waits for success."""
    step = {"command": command, "wait_for_prompt": False, "successes": [{"message": success}]}
    if failures:
        step["failures"] = [{"message": f, "exception": "TestError", "error": error} for f in failures]
    return step


def run_command_line(command):
    """The shell's line for a script command: prompt, escapes, the command."""
    return ESC + SHELL_PROMPT + ESC + lit(command) + EOL


def interactive(kind):
    """The test action's scripts: getting to the stick's script, then Kavu's
    cases and the checker's."""
    start = []
    if kind == "u-boot":
        # U-Boot hands its bootargs to the shell as a command line, which the
        # shell then runs instead of startup.nsh: clear them and boot.
        start += [wait_step(None, UBOOT_AUTOBOOT, error="U-Boot did not start"),
                  wait_step("", UBOOT_PROMPT, error="U-Boot's prompt did not come"),
                  wait_step("setenv bootargs", UBOOT_PROMPT, error="U-Boot's prompt did not come"),
                  wait_step("boot", lit(COUNTDOWN), [NO_SCRIPT])]
    else:
        start += [wait_step(None, lit(COUNTDOWN), [NO_SCRIPT])]
    # Any key but ESC skips the rest of the countdown.
    start += [wait_step("", run_command_line("Kavu.efi"), [NO_SCRIPT], "the stick's script did not run Kavu.efi")]
    lines = [line_step(f"line{n}", text.decode(), LF_CR, f"line {n} is not '{text.decode()}' ended LF CR")
             for n, text in enumerate(expected.LINES, 1)]
    status = after_shell_lines_step("status", "Kavu returned 0x0", "Kavu did not return EFI_SUCCESS (0x0)")
    verdicts = [checker_step(name, transcript.verdict_line(name), f"{CHECKER}{name}: not ok")
                for name in expected.VERDICTS]
    summary = checker_step("summary", transcript.summary_line(len(expected.VERDICTS), 0),
                           f"{CHECKER}summary: not {len(expected.VERDICTS)} ok, 0 failed")
    checker = [wait_step(None, run_command_line("KavuCheck.efi Kavu.efi"),
                         error="the script did not run KavuCheck.efi")]
    console = [wait_step(None, run_command_line(stick.CONSOLE_COMMAND),
                         error="the script did not run the console suite")]
    console += [console_step(name, "ok", f"{CONSOLE}{name}: not printed in its place")
                for name in console_checks.CASES + stick_checks.SCREEN_ROWS]
    console.append(console_step("summary", r"\d+ ok, \d+ failed", f"{CONSOLE}summary: not printed"))
    # A step ends at a prompt only as a failure without an exception, so the
    # prompt is what the stick's script says when it runs nothing.
    prompts = [NOT_FOUND]
    return [{"name": SUITES[0], "prompts": prompts, "script": start + lines + [status]},
            {"name": SUITES[1], "prompts": prompts, "script": checker + verdicts + [summary]},
            {"name": SUITES[2], "prompts": prompts, "script": console}]


def pairs(machine):
    """QEMU's machine line as (option, value) pairs."""
    if len(machine) % 2 or any(not o.startswith("-") for o in machine[::2]):
        raise LavaInputError(f"machine line {' '.join(machine)!r}: not option-value pairs")
    return list(zip(machine[::2], machine[1::2]))


def context(arch, spec):
    """The job's context: LAVA's variables for the QEMU line of spec, so
    that qemu.jinja2 renders it. The firmware that -bios loads is a deploy
    image instead."""
    entry = LAVA[arch]
    if spec.qemu != entry["qemu"]:
        raise LavaInputError(f"ARCH={arch}: runs on {spec.qemu}, but LAVA's {entry['arch']} runs {entry['qemu']}")
    found = {"arch": entry["arch"]}
    extra = []
    # The firmware's screen (a device where the machine has none of its own),
    # which the console suite's screen rows read back.
    for option, value in pairs(spec.machine) + pairs(spec.display or []):
        if option == "-machine" and entry["machine_variable"]:
            found["machine"] = value
        elif option == "-cpu":
            found["cpu"] = value
        elif option == "-m":
            found["memory"] = int(value)
        elif option != "-bios":
            extra.append(f"{option} {value}")
    if "cpu" in entry:
        found.setdefault("cpu", entry["cpu"])
    if extra:
        found["extra_options"] = extra
    return found


def deployed(spec):
    """[(label, source file, QEMU's argument for it)] for the firmware."""
    if spec.code is None:  # U-Boot: no pflash
        bios = dict(pairs(spec.machine))["-bios"]
        return [("bios", bios, "-bios {bios}")]
    return [("code", spec.code, "-drive if=pflash,format=raw,unit=0,readonly=on,file={code}"),
            ("vars", spec.vars, "-drive if=pflash,format=raw,unit=1,file={vars}")]


def url_of(path, url):
    """Where the dispatcher fetches path: file:// beside the job, or the
    file's name appended to the path of url (its query kept after it)."""
    if url is None:
        return "file://" + os.path.abspath(path)
    parts = urllib.parse.urlsplit(url)
    name = urllib.parse.quote(os.path.basename(path))
    return urllib.parse.urlunsplit(parts._replace(path=parts.path.rstrip("/") + "/" + name))


def job(arch, spec, files, sums, url=None):
    """The job as a dict; files: {label: path of the file in the job's
    folder}, sums: {label: its SHA-256 in hex}."""
    args = {label: arg for label, _, arg in deployed(spec)}
    args["stick"] = f"-device {spec.usb},id=usbhc " + STICK_ARG
    images = {label: {"url": url_of(files[label], url), "sha256sum": sums[label], "image_arg": args[label]}
              for label in args}
    firmware = firmwares.KINDS[spec.kind].label
    return {
        "job_name": f"Kavu {arch} on {firmware}: the four lines, the status, KavuCheck's and the console suite's "
                    "verdicts",
        "device_type": "qemu",
        "visibility": "public",
        "priority": "medium",
        "timeouts": {"job": {"minutes": TEST_MINUTES + 10}, "action": {"minutes": TEST_MINUTES},
                     "connection": {"minutes": 2}},
        "context": context(arch, spec),
        "actions": [
            {"deploy": {"to": "tmpfs", "timeout": {"minutes": 5}, "images": images}},
            {"boot": {"method": "qemu", "media": "tmpfs", "timeout": {"minutes": 2}}},
            {"test": {"timeout": {"minutes": TEST_MINUTES}, "interactive": interactive(spec.kind)}},
        ],
    }


# Strings YAML reads as themselves without quotes.
PLAIN = re.compile(r"[A-Za-z_][A-Za-z0-9_.-]*$")
YAML_WORDS = {"y", "n", "yes", "no", "true", "false", "on", "off", "null"}


def yaml_text(value, indent=0):
    """value (dicts, lists, strings, numbers, None) as block YAML: a string
    plain where YAML reads it as itself, else double-quoted as JSON writes
    it, which YAML reads the same."""
    pad = " " * indent
    if isinstance(value, dict) and value:
        out = []
        for key, item in value.items():
            if isinstance(item, (dict, list)) and item:
                out.append(f"{pad}{key}:\n{yaml_text(item, indent + 2)}")
            else:
                out.append(f"{pad}{key}: {yaml_text(item).strip()}")
        return "\n".join(out)
    if isinstance(value, list) and value:
        out = []
        for item in value:
            text = yaml_text(item, indent + 2)
            out.append(f"{pad}- {text[indent + 2:]}")
        return "\n".join(out)
    if value is None:
        return pad + "null"
    if isinstance(value, bool):
        return pad + ("true" if value else "false")
    if isinstance(value, str) and PLAIN.match(value) and value.lower() not in YAML_WORDS:
        return pad + value
    return pad + json.dumps(value)


def copy(source, target):
    """Copies source to the new file target; returns the SHA-256 of what it
    wrote."""
    digest = hashlib.sha256()
    with open(source, "rb") as f, open(target, "xb") as t:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
            t.write(block)
    return digest.hexdigest()


def kind(path):
    """What path is, when it is neither a regular file nor a folder."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return "a link to nothing"
    what = next((what for test, what in cli.FILE_KINDS if test(mode)), "not a regular file")
    return f"a link to {what}" if os.path.islink(path) else what


def folder(out):
    """The folder make lava replaces: out, or the folder a link there names.
    Refused, before anything is written: anything else, and a folder holding
    what is not a regular file (a link to a device, a FIFO), which an
    earlier run never wrote there."""
    if not os.path.lexists(out):
        return os.path.abspath(out)
    if not os.path.isdir(out):
        raise LavaInputError(f"{out}: {kind(out) if not os.path.isfile(out) else 'a file'}, not a folder; "
                             "make lava writes a folder of regular files there")
    for name in sorted(os.listdir(out)):
        path = os.path.join(out, name)
        if not os.path.isfile(path):
            raise LavaInputError(f"{path}: {kind(path)}, not a regular file; make lava replaces {out} with a "
                                 "folder of regular files: move it away first")
    return os.path.realpath(out)


@contextlib.contextmanager
def signals_held():
    """Signals wait until the block ends: what it does is done whole."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, cli.SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def replace(new, out):
    """new takes the place of the folder out (absent, or replaced whole)."""
    with signals_held():
        if not os.path.lexists(out):
            os.rename(new, out)
            return
        old = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.old-", dir=os.path.dirname(out))
        os.rename(out, os.path.join(old, "was"))
        os.rename(new, out)
        shutil.rmtree(old)


def write(arch, firmware, stick_path, out, url=None, variables=""):
    """Writes out/kavu.yaml and the files it deploys, all in a new folder
    that then takes out's place; returns the job's path."""
    if arch not in LAVA:
        raise LavaInputError(f"ARCH={arch}: no LAVA job for it (one of {', '.join(LAVA)})")
    if firmware not in ("", "u-boot"):
        raise LavaInputError(f"FIRMWARE={firmware}: a LAVA job boots Debian's EDK II firmware (no FIRMWARE=) "
                             "or FIRMWARE=u-boot")
    if variables:
        raise LavaInputError(f"VARS={variables}: a LAVA job deploys the variable store of Debian's firmware, "
                             "never another (make run and make check take VARS=)")
    if url is not None and not re.match(r"(https?://[^/\s]+|file://)[^\s]*$", url):
        raise LavaInputError(f"URL={url}: not an http://HOST, https://HOST or file:// prefix without spaces")
    if not os.path.isfile(stick_path):
        raise LavaInputError(f"{stick_path}: no such stick image (make usb ARCH={arch} writes it)")
    try:
        spec = firmwares.by_name(arch, firmware)
    except firmwares.FirmwareInputError as e:
        raise LavaInputError(str(e)) from None
    target = folder(out)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    new = None
    try:
        with signals_held():  # made and named at once: a signal between the two would leave it behind
            new = tempfile.mkdtemp(prefix=f".{os.path.basename(target)}.new-", dir=os.path.dirname(target))
        # The URLs name the files where they will be: in out.
        files = {"stick": os.path.join(target, STICK)}
        sums = {"stick": copy(stick_path, os.path.join(new, STICK))}
        for label, source, _ in deployed(spec):
            files[label] = os.path.join(target, os.path.basename(source))
            sums[label] = copy(source, os.path.join(new, os.path.basename(source)))
        path = os.path.join(out, JOB)
        with open(os.path.join(new, JOB), "x") as f:
            f.write(f"# A LAVA job for the qemu device type, written by make lava ARCH={arch}"
                    f"{' FIRMWARE=' + firmware if firmware else ''}.\n")
            f.write(f"# Try it here with LAVA's own dispatcher: make lava-run ARCH={arch}"
                    f"{' FIRMWARE=' + firmware if firmware else ''}\n")
            f.write(f"# Submit it to a lab: {submit_line(path)}\n")
            f.write(yaml_text(job(arch, spec, files, sums, url)) + "\n")
        os.chmod(new, 0o755)  # mkdtemp's 0700 is no folder's usual mode
        replace(new, target)
    except BaseException:
        with signals_held():  # a second signal must not cut the cleanup short
            if new is not None:
                shutil.rmtree(new, ignore_errors=True)
        raise
    return path


def submit_line(job_path):
    """lavacli's command that submits the job (IDENTITY: the lab's, as
    `lavacli identities add` stored it)."""
    return f"lavacli -i IDENTITY jobs submit {job_path}"


def main(argv=None):
    parser = cli.Parser(prog="lava", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", required=True)
    # make passes FIRMWARE and URL through the environment, never through a shell line.
    parser.add_argument("--firmware", default=os.environ.get("FIRMWARE", ""),
                        help="u-boot for U-Boot's UEFI; Debian's EDK II firmware without (default: $FIRMWARE)")
    parser.add_argument("--url", default=os.environ.get("URL", ""),
                        help="where a lab's dispatchers fetch the files: URL + each file's name (default: $URL)")
    parser.add_argument("--vars", default=os.environ.get("VARS", ""),
                        help="refused: a job deploys Debian's own variable store (default: $VARS)")
    parser.add_argument("--stick", required=True, help="the stick image make usb wrote")
    parser.add_argument("--out", required=True)
    opts = parser.parse_args(argv)
    try:
        # A signal unwinds this (cli's frame): out is left as it was, or absent.
        path = write(opts.arch, opts.firmware, opts.stick, opts.out, opts.url or None, opts.vars)
    except LavaInputError as e:
        print(f"lava: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"lava: {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"lava: {path}")
    return 0


if __name__ == "__main__":
    cli.main("lava", main)
