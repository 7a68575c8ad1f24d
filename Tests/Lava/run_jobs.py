#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Kavu's LAVA jobs run by LAVA itself, with make lava-run's runner
(Tools/lava_run.py): lava-run (Debian's lava-dispatcher) on a qemu device
dictionary rendered from lava-server's own device-type templates, unpacked
from its package (never installed).

  run_jobs.py templates --out DIR
      fetches lava-server's .deb with apt-get download and unpacks it in DIR
  run_jobs.py job --arch A [--firmware u-boot] [--broken-line N] --build BUILD --templates DIR --out DIR
      writes the job as make lava does (for a Kavu built from a copy of the
      source with line N's end changed, with --broken-line), runs it as make
      lava-run does and checks the test cases on lava-run's log and what
      the runner printed

Runs under Debian's python3, which sees the python3-yaml and python3-jinja2
that lava-dispatcher brings.
"""
import argparse
import os
import shutil
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests")]

from kavu import cli  # noqa: E402
from kavu.boot import stick  # noqa: E402
from kavu.judge import checks, console_checks, stick_checks  # noqa: E402
from kavu.model import firmwares  # noqa: E402
import lava  # noqa: E402
import lava_run  # noqa: E402
import lines  # noqa: E402

RUNNER = os.path.join(TOP, "Tools", "lava_run.py")
RUNNER_SECONDS = 480  # the job's own limits end it sooner

# The cases, in the order the job reports them, not taken from the job
# writer: Kavu's per line and its status, then a case per row of the
# checker's table (its names, read from the table) and its summary, then
# a case per row of the console suite's tables and its summary.
KAVU_CASES = [f"line{n}" for n in range(1, len(lines.LINES) + 1)] + ["status"]
CHECKER_CASES = checks.VERDICTS + ["summary"]
CONSOLE_CASES = stick_checks.VERDICTS + ["summary"]
EXPECTED = [("0_kavu", c) for c in KAVU_CASES] + [("0_kavu-check", c) for c in CHECKER_CASES] + \
    [("0_kavu-console", c) for c in CONSOLE_CASES]


def console_result(spec, case):
    """A console case's result on Debian's firmware spec: failed where the
    firmware's console has a known fault there, or, for a screen row, where
    it draws no screen or draws it wrong."""
    if case in stick_checks.SCREEN_ROWS:
        return "pass" if spec.display is not None and case not in stick_checks.known(spec) else "fail"
    return "fail" if console_checks.PREFIX + case in console_checks.known(spec) else "pass"


def in_source(text):
    """text as a string literal of Kavu's source spells it (u"...\\n\\r")."""
    return 'u"' + text.encode("unicode_escape").decode() + '"'


class Failed(Exception):
    pass


def broken_kavu(arch, line, out):
    """Kavu.efi built from a copy of the source whose line `line` ends CR LF
    instead of LF CR (its end reversed)."""
    source = os.path.join(out, "source")
    shutil.rmtree(source, ignore_errors=True)
    ignore = shutil.ignore_patterns(".git", "build", "build-*", "__pycache__")
    shutil.copytree(TOP, source, ignore=ignore)
    path = os.path.join(source, "AppPkg", "Applications", "Kavu", "Kavu.cpp")
    with open(path) as f:
        text = f.read()
    sent = lines.SENT[line - 1]
    wanted = in_source(sent + lines.END)
    if text.count(wanted) != 1:
        raise Failed(f"{path}: line {line} ({wanted}) is not in it once")
    with open(path, "w") as f:
        f.write(text.replace(wanted, in_source(sent + lines.END[::-1])))
    tree = os.path.join(out, "kavu-build")
    for argv in (["cmake", "-S", source, "-B", tree, "-G", "Ninja", "--log-level=WARNING",
                  f"-DCMAKE_TOOLCHAIN_FILE={source}/Scripts/cmake/uefi-toolchain.cmake", f"-DUEFI_ARCH={arch}"],
                 ["cmake", "--build", tree, "--target", "Kavu"]):
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode:
            raise Failed(f"{' '.join(argv[:3])}: {(done.stdout + done.stderr).strip()[-500:]}")
    return os.path.join(tree, "Kavu.efi")


def check(spec, broken_line, status, printed, entries):
    """The problems with the run, as lines (none: it passed): the cases on
    lava-run's log, and what the runner printed and its exit status."""
    cases = lava_run.results(entries)
    if broken_line is None:
        wanted = [(d, c, console_result(spec, c) if d == "0_kavu-console" else "pass") for d, c in EXPECTED]
        result = "pass"
    else:
        failed = KAVU_CASES.index(f"line{broken_line}")
        wanted = [(d, c, "pass") for d, c in EXPECTED[:failed]] + [("0_kavu", f"line{broken_line}", "fail")]
        result = "fail"
    problems = []
    if status != (0 if result == "pass" else 1):
        problems.append(f"the runner exited {status}, for a job that should {result}")
    if lava_run.job_result(entries) != result:
        problems.append(f"the job's result is {lava_run.job_result(entries)}, not {result}")
    if cases != wanted:
        problems.append(f"cases {cases}, not {wanted}")
    shown = [f"{d}.{c}: {r}" for d, c, r in wanted]
    if [line for line in printed if line.startswith("0_")] != shown or not printed[-1].startswith(f"job: {result},"):
        problems.append(f"the runner printed {printed}, not the cases {shown} and then the job's {result}")
    # The screen rows that fail on a known fault of the firmware say what it is.
    console = "".join(e["msg"] for e in entries if e.get("lvl") == "target" and isinstance(e.get("msg"), str))
    for row, said in stick_checks.known(spec).items():
        if broken_line is None and f"kavu-console: {row}: FAIL {said}" not in console:
            problems.append(f"the console shows no 'kavu-console: {row}: FAIL {said}'")
    if broken_line is not None:
        # Failed by the check itself, not by a timeout.
        said = f"line {broken_line} is not '{lines.LINES[broken_line - 1]}'"
        if not any(said in e for e in lava_run.errors(entries)):
            problems.append(f"no error saying {said!r}; errors: {lava_run.errors(entries)}")
    return problems


def qemu_line(device_path, job_path):
    """The QEMU line LAVA runs for the job on the device, as words: the
    device's command and options, then each image's argument."""
    import yaml
    with open(device_path) as f:
        qemu = yaml.safe_load(f)["actions"]["boot"]["methods"]["qemu"]["parameters"]
    images = lava_run.read_job(job_path)["actions"][0]["deploy"]["images"]
    words = [qemu["command"]]
    for part in qemu.get("options", []) + qemu.get("extra", []) + [i["image_arg"] for i in images.values()]:
        words += str(part).split()
    return words


def machine_kept(arch, firmware, words):
    """The firmware's own QEMU machine line (what make run boots), option by
    option, in the line LAVA runs; -bios as an image. Problems as lines."""
    spec = firmwares.by_name(arch, firmware)
    problems = []
    if words[0].split("/")[-1] != spec.qemu:
        problems.append(f"LAVA runs {words[0]}, not {spec.qemu}")
    machine = spec.machine
    for option, value in zip(machine[::2], machine[1::2]):
        wanted = value if option != "-bios" else "{bios}"
        if not any(words[i:i + 2] == [option, wanted] for i in range(len(words) - 1)):
            problems.append(f"{option} {wanted} is not on the QEMU line LAVA runs: {' '.join(words)}")
    return problems


def run_job(opts):
    out = os.path.abspath(opts.out)
    os.makedirs(out, exist_ok=True)
    folder = os.path.join(opts.build, opts.arch)
    kavu = os.path.join(folder, "Kavu.efi")
    if opts.broken_line:
        kavu = broken_kavu(opts.arch, opts.broken_line, out)
    for path in (kavu, *(os.path.join(folder, n) for n in ("KavuCheck.efi", stick.CONSOLE, "Shell.efi"))):
        if not os.path.isfile(path):
            raise Failed(f"{path}: not built (make images builds it)")
    image = os.path.join(out, "stick.img")
    stick.make(opts.arch, cli.read_file(kavu), cli.read_file(os.path.join(folder, "KavuCheck.efi")),
               cli.read_file(os.path.join(folder, stick.CONSOLE)),
               cli.read_file(os.path.join(folder, "Shell.efi")), image)
    job_path = lava.write(opts.arch, opts.firmware, image, os.path.join(out, "lava"))
    if not os.path.isfile(os.path.join(opts.templates, lava_run.DEVICE_TYPES, "qemu.jinja2")):
        raise Failed(f"{opts.templates}: no qemu.jinja2 in it (run_jobs.py templates --out DIR unpacks it)")
    runner = os.path.join(out, "run")
    done = subprocess.run([sys.executable, RUNNER, "--job", job_path, "--templates", opts.templates, "--out", runner],
                          capture_output=True, text=True, timeout=RUNNER_SECONDS)
    printed = done.stdout.splitlines()
    print(done.stdout + done.stderr, end="")
    if not printed:
        raise Failed(f"the runner printed nothing (exit {done.returncode})")
    entries = lava_run.log_entries(os.path.join(runner, "lava-run.log"))
    problems = machine_kept(opts.arch, opts.firmware, qemu_line(os.path.join(runner, "device.yaml"), job_path))
    problems += check(firmwares.by_name(opts.arch, opts.firmware), opts.broken_line, done.returncode, printed, entries)
    for p in problems:
        print(f"FAIL: {p}")
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    t = sub.add_parser("templates")
    t.add_argument("--out", required=True)
    j = sub.add_parser("job")
    j.add_argument("--arch", required=True)
    j.add_argument("--firmware", default="")
    j.add_argument("--broken-line", type=int, choices=range(1, len(lines.LINES) + 1))
    j.add_argument("--build", required=True)
    j.add_argument("--templates", required=True)
    j.add_argument("--out", required=True)
    opts = parser.parse_args()
    try:
        lava_run.ready()
        if opts.what == "templates":
            print(f"templates: {lava_run.templates(opts.out)}")
            return 0
        return run_job(opts)
    except (Failed, lava.LavaInputError, lava_run.LavaRunError) as e:
        print(f"run_jobs: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
