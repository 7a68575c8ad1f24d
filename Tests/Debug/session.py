#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make debug's batch session on a target's real firmware, as a ctest
fixture and its checks.

  session.py run --arch A [--firmware u-boot] --build DIR --source DIR --out DIR
      boots through Tools/debug.py with the commands below; keeps what gdb
      printed in OUT/gdb.log and the console in OUT/serial.log
  session.py check NAME --arch A [--firmware u-boot] --source DIR --out DIR
      one check of what that session kept (NAME: one of CHECKS)

gdb stops at main, breaks in MyOutputString, shows the backtrace, prints
the first letter of the String it was handed, then lets Kavu run to the
end. U-Boot cannot power an x86 machine off, so there gdb only finishes
MyOutputString (line 4 written, EFI_SUCCESS back in main), and the boot
stops with gdb.
"""
import argparse
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests")]
from kavu.model import targets  # noqa: E402
import lines  # noqa: E402

COMMANDS = ["bt 1", "rbreak MyOutputString", "continue", "bt", "p/c String[0]", "delete"]
ENDS = {"edk2": ["continue"], "u-boot": ["finish"]}
SESSION_TIMEOUT = 280  # seconds; a session takes about as long as make run
LINE4_CALL = "pKavu->ConOut->OutputString(gST->ConOut, AsCHAR16(Line4));"  # where main hands MyOutputString line 4

# Kavu's four lines as make run shows them: the console is unchanged by gdb.
CONSOLE = [(line + lines.END).encode() for line in lines.LINES]
LINE4 = lines.SENT[3] + lines.END  # the String main hands MyOutputString at LINE4_CALL
HEX = r"0x[0-9a-f]+"
# As gdb names it: Microsoft-mangled from the PE targets, demangled from RISC-V's ELF.
MY_OUTPUT_STRING = r"(\?MyOutputString@@\S+|MyOutputString)"


def line_of(source, text):
    path = os.path.join(source, "AppPkg", "Applications", "Kavu", "Kavu.cpp")
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if text in line:
                return n
    raise SystemExit(f"session: {path}: no line holding {text!r}")


def frames(log, start):
    """The frame lines of the backtrace beginning with a '#0' line at or after start."""
    lines = log[start:].splitlines()
    first = next((i for i, line in enumerate(lines) if line.startswith("#0 ")), None)
    if first is None:
        return []
    found = []
    for line in lines[first:]:
        if not re.match(r"#\d+ ", line):
            break
        found.append(line)
    return found


def gdb_string(text):
    """text as gdb prints a CHAR16 string: u"..." with C's escapes."""
    escapes = {"\n": "\\n", "\r": "\\r", '"': '\\"', "\\": "\\\\"}
    return 'u"' + "".join(escapes.get(c, c) for c in text) + '"'


def after(log, pattern):
    m = re.search(pattern, log, re.M)
    return m.end() if m else None


def check_stop_at_main(log, serial, source, firmware):
    at = after(log, rf"^Temporary breakpoint \d+, main \(Argc=\d+, Argv={HEX}\) at \S*/Kavu\.cpp:\d+$")
    if at is None:
        return "no stop at main with its arguments and Kavu.cpp's line"
    top = frames(log, at)
    if len(top) != 1 or not re.match(r"#0  main \(Argc=\d+, Argv=0x", top[0]):
        return f"'bt 1' at main printed {top!r}"
    return None


def check_break_in_my_output_string(log, serial, source, firmware):
    if after(log, rf"^Breakpoint \d+, {MY_OUTPUT_STRING} \(This={HEX}, String={HEX} {re.escape(gdb_string(LINE4))}\) "
             r"at \S*/Kavu\.cpp:\d+$") is None:
        return f"no stop in MyOutputString handed line 4's string, {gdb_string(LINE4)}"
    return None


def check_backtrace_to_main(log, serial, source, firmware):
    at = after(log, rf"^Breakpoint \d+, {MY_OUTPUT_STRING} ")
    if at is None:
        return "no stop in MyOutputString"
    trace = frames(log, at)
    line = line_of(source, LINE4_CALL)
    if len(trace) != 2:
        return f"the backtrace has {len(trace)} frames, not MyOutputString and main: {trace!r}"
    if not re.match(rf"#0  {MY_OUTPUT_STRING} \(", trace[0]):
        return f"frame 0 is {trace[0]!r}"
    if not re.match(rf"#1  {HEX} in main \(.*\) at \S*/Kavu\.cpp:{line}$", trace[1]):
        return f"frame 1 is {trace[1]!r}, not main at Kavu.cpp:{line} ({LINE4_CALL})"
    return None


def check_string_argument(log, serial, source, firmware):
    first = f"{ord(LINE4[0])} '{LINE4[0]}'"  # as p/c prints a character
    if re.search(rf"^\$1 = {re.escape(first)}$", log, re.M) is None:
        return f"'p/c String[0]' did not print {first}"
    return None


def check_console_unchanged(log, serial, source, firmware):
    at = 0
    for line in CONSOLE:
        if firmware == "u-boot":
            line = line.replace(b"\n", b"\r\n")  # its console writes each LF as CR LF
        found = serial.find(line, at)
        if found < 0:
            text = serial.find(line.rstrip(b"\r\n"), at)
            seen = serial[text:text + len(line) + 20] if text >= 0 else serial[-80:]
            return (f"the console lacks {line!r} after the earlier lines; it has "
                    f"{'there' if text >= 0 else 'at its end'} {seen!r}")
        at = found + len(line)
    if firmware == "edk2" and b"Kavu returned 0x0" not in serial[at:]:
        return "the console lacks 'Kavu returned 0x0' after the four lines"
    returned = r"^(0x[0-9a-f]+ in )?main \(.*\) at \S*/Kavu\.cpp:\d+\n.*\nValue returned is \$\d+ = 0$"
    if firmware == "u-boot" and re.search(returned, log, re.M) is None:
        return "finishing MyOutputString did not show it returning EFI_SUCCESS to main"
    return None


CHECKS = {
    "stop_at_main": check_stop_at_main,
    "break_in_MyOutputString": check_break_in_my_output_string,
    "backtrace_to_main": check_backtrace_to_main,
    "string_argument": check_string_argument,
    "console_unchanged": check_console_unchanged,
}


def run(opts):
    os.makedirs(opts.out, exist_ok=True)
    commands = os.path.join(opts.out, "commands.gdb")
    with open(commands, "w") as f:
        f.write("\n".join(COMMANDS + ENDS[opts.firmware]) + "\n")
    tools = os.path.join(opts.source, "Tools")
    suffix = "elf" if opts.arch in targets.elf_arches() else "efi"
    argv = [sys.executable, os.path.join(tools, "debug.py"), "--arch", opts.arch,
            "--image", os.path.join(opts.build, opts.arch, "Kavu.efi"),
            "--symbols", os.path.join(opts.build, opts.arch, f"Kavu.debug.{suffix}"),
            "--shell", os.path.join(opts.build, opts.arch, "Shell.efi"),
            "--checker", os.path.join(opts.build, opts.arch, "KavuCheck.efi"),
            "--gdbcmds", commands, "--out", opts.out]
    env = {k: v for k, v in os.environ.items() if k not in ("ARGS", "FIRMWARE", "VARS", "GDBCMDS")}
    if opts.firmware == "u-boot":
        env["FIRMWARE"] = "u-boot"
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                              timeout=SESSION_TIMEOUT, stdin=subprocess.DEVNULL)
        output, status = done.stdout, done.returncode
    except subprocess.TimeoutExpired as e:
        output, status = (e.stdout or b"") + f"\nsession: timed out after {SESSION_TIMEOUT} s\n".encode(), 1
    with open(os.path.join(opts.out, "gdb.log"), "wb") as f:
        f.write(output)
    sys.stdout.buffer.write(output)
    # The last continue runs until the machine powers off; on x86 gdb calls
    # the end of QEMU's connection an error of that command.
    last = len(COMMANDS) + len(ENDS[opts.firmware])
    if status and re.search(rf"commands\.gdb:{last}: Error in sourced command file:\r?\n"
                            r"Remote (connection closed|communication error)", output.decode(errors="replace")):
        print("session: gdb's last continue ended with the machine off")
        status = 0
    return status


def check(opts):
    try:
        with open(os.path.join(opts.out, "gdb.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        with open(os.path.join(opts.out, "serial.log"), "rb") as f:
            serial = f.read()
    except OSError as e:
        print(f"session: {e.filename}: {e.strerror} (did debug.{opts.arch}.session run?)")
        return 1
    problem = CHECKS[opts.name](log, serial, opts.source, opts.firmware)
    if problem:
        print(f"session: {opts.name}: {problem}; gdb's output in {opts.out}/gdb.log")
        return 1
    print(f"session: {opts.name}: ok")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    for what in ("run", "check"):
        p = sub.add_parser(what)
        if what == "check":
            p.add_argument("name", choices=sorted(CHECKS))
        p.add_argument("--arch", required=True)
        p.add_argument("--firmware", choices=sorted(ENDS), default="edk2")
        p.add_argument("--build", default="build")
        p.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
        p.add_argument("--out", required=True)
    sub.add_parser("list")
    opts = parser.parse_args()
    if opts.what == "list":
        print(" ".join(CHECKS))
        return 0
    return run(opts) if opts.what == "run" else check(opts)


if __name__ == "__main__":
    sys.exit(main())
