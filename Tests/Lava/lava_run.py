#!/usr/bin/python3
"""Kavu's LAVA jobs run by LAVA itself: lava-run (Debian's lava-dispatcher)
on a qemu device dictionary rendered from lava-server's own device-type
templates, unpacked from its package (never installed).

  lava_run.py templates --out DIR
      fetches lava-server's .deb with apt-get download and unpacks it in DIR
  lava_run.py job --arch A [--firmware u-boot] [--broken-line N] --build BUILD --templates DIR --out DIR
      writes the job as make lava does (for a Kavu built from a copy of the
      source with line N's end changed, with --broken-line), renders the
      device, runs lava-run and checks the test cases on its log

Runs under Debian's python3, which sees the python3-yaml and python3-jinja2
that lava-dispatcher brings.
"""
import argparse
import contextlib
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))

import firmwares  # noqa: E402
import lava  # noqa: E402
import usb  # noqa: E402

SERVER_VERSION = "2023.01"
DEVICE_TYPES = "usr/share/lava-server/device-types"
# What a lab without KVM writes in its device dictionary.
DEVICE = "{% extends 'qemu.jinja2' %}\n{% set no_kvm = True %}\n"
LAVA_RUN_SECONDS = 420  # the job's own limits end it sooner

# The cases, in the order the job reports them: written out here, not taken
# from the job writer.
KAVU_CASES = ["line1", "line2", "line3", "line4", "status"]
CHECKER_CASES = ["device_path", "load", "four_calls", "strings", "this_is_consoles", "line4_one_call_tagged",
                 "status", "failing_four_calls", "failing_status", "tables_unchanged", "mode_unchanged",
                 "cursor_column_0", "second_run_same", "summary"]
EXPECTED = [("0_kavu", c) for c in KAVU_CASES] + [("0_kavu-check", c) for c in CHECKER_CASES]
LINE_TEXT = {1: "Test of gSt 1", 2: "Test of pKavu 2", 3: "Test of myConOut 3", 4: "Test of myConOut 4"}


class Failed(Exception):
    pass


def templates(out):
    """lava-server's device-type templates in out, from its .deb."""
    folder = os.path.join(out, DEVICE_TYPES)
    if os.path.isfile(os.path.join(folder, "qemu.jinja2")):
        return folder
    os.makedirs(out, exist_ok=True)
    download = tempfile.mkdtemp(prefix="lava-server-", dir=out)
    try:
        got = subprocess.run(["apt-get", "download", "lava-server"], cwd=download, capture_output=True, text=True)
        if got.returncode:  # the package lists may be missing or old on a new machine
            subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "update"], capture_output=True)
            got = subprocess.run(["apt-get", "download", "lava-server"], cwd=download, capture_output=True, text=True)
        debs = glob.glob(os.path.join(download, "lava-server_*.deb"))
        if got.returncode or len(debs) != 1:
            raise Failed(f"apt-get download lava-server failed: {(got.stderr or got.stdout).strip()[-300:]}")
        version = subprocess.run(["dpkg-deb", "-f", debs[0], "Version"], capture_output=True, text=True,
                                 check=True).stdout.strip()
        if not version.startswith(SERVER_VERSION):
            raise Failed(f"{os.path.basename(debs[0])}: version {version}, not {SERVER_VERSION}")
        unpacked = os.path.join(download, "root")
        subprocess.run(["dpkg-deb", "-x", debs[0], unpacked], check=True)
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        os.replace(os.path.join(unpacked, DEVICE_TYPES), folder)  # in one step: parallel jobs wait for it whole
    finally:
        shutil.rmtree(download, ignore_errors=True)
    return folder


def device(job_path, template_dir, out):
    """The device dictionary for the job: lava-server's rendering (a
    sandboxed Jinja2 environment, trim_blocks) of a lab's qemu device with
    the job's context."""
    import jinja2.sandbox
    import yaml
    with open(job_path) as f:
        job = yaml.safe_load(f)
    local = os.path.join(out, "devices")
    os.makedirs(local, exist_ok=True)
    with open(os.path.join(local, "kavu-qemu.jinja2"), "w") as f:
        f.write(DEVICE)
    env = jinja2.sandbox.SandboxedEnvironment(loader=jinja2.FileSystemLoader([local, template_dir]),
                                              autoescape=False, trim_blocks=True)
    text = env.get_template("kavu-qemu.jinja2").render(**job.get("context", {}))
    yaml.safe_load(text)  # a device dictionary LAVA can read
    path = os.path.join(out, "device.yaml")
    with open(path, "w") as f:
        f.write(text)
    return path


def broken_kavu(arch, line, out):
    """Kavu.efi built from a copy of the source whose line `line` ends CR LF
    instead of LF CR."""
    source = os.path.join(out, "source")
    shutil.rmtree(source, ignore_errors=True)
    ignore = shutil.ignore_patterns(".git", "build", "build-*", "__pycache__")
    shutil.copytree(TOP, source, ignore=ignore)
    path = os.path.join(source, "AppPkg", "Applications", "Kavu", "Kavu.cpp")
    with open(path) as f:
        text = f.read()
    wanted = f'u"{LINE_TEXT[line]}\\n\\r"'
    if text.count(wanted) != 1:
        raise Failed(f"{path}: line {line} ({wanted}) is not in it once")
    with open(path, "w") as f:
        f.write(text.replace(wanted, f'u"{LINE_TEXT[line]}\\r\\n"'))
    tree = os.path.join(out, "kavu-build")
    for argv in (["cmake", "-S", source, "-B", tree, "-G", "Ninja", "--log-level=WARNING",
                  f"-DCMAKE_TOOLCHAIN_FILE={source}/Build/cmake/uefi-toolchain.cmake", f"-DUEFI_ARCH={arch}"],
                 ["cmake", "--build", tree, "--target", "Kavu"]):
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode:
            raise Failed(f"{' '.join(argv[:3])}: {(done.stdout + done.stderr).strip()[-500:]}")
    return os.path.join(tree, "Kavu.efi")


def read(path):
    with open(path, "rb") as f:
        return f.read()


@contextlib.contextmanager
def cleaned(folder):
    try:
        yield
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def lava_run(job_path, device_path, out):
    """Runs the job; returns (exit status, [log entries], seconds)."""
    import yaml
    output = os.path.join(out, "output")
    shutil.rmtree(output, ignore_errors=True)
    os.makedirs(output)
    # LAVA joins QEMU's line with spaces: its scratch folder (where the
    # images are copied) must have none, wherever the build is.
    scratch = tempfile.mkdtemp(prefix="kavu-lava-")
    dispatcher = os.path.join(out, "dispatcher.yaml")
    with open(dispatcher, "w") as f:
        # Without a default route LAVA cannot find the dispatcher's address.
        f.write(f"dispatcher_ip: 127.0.0.1\nprefix: {scratch}/\n")
    log = os.path.join(out, "lava-run.log")
    started = time.monotonic()
    with open(log, "wb") as f, cleaned(scratch):
        proc = subprocess.Popen(["lava-run", "--job-id", "1", "--output-dir", output, "--device", device_path,
                                 "--dispatcher", dispatcher, job_path], stdout=f, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            status = proc.wait(timeout=LAVA_RUN_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)  # lava-run and the QEMU it started
            proc.wait()
            raise Failed(f"lava-run still running after {LAVA_RUN_SECONDS} s; its log: {log}")
    seconds = time.monotonic() - started
    entries = []
    with open(log) as f:
        for line in f:
            if line.startswith("{"):
                entries.append(yaml.safe_load(line))
    return status, entries, seconds


def results(entries):
    """[(definition, case, result)] of the job's test cases, in order."""
    return [(e["msg"]["definition"], e["msg"]["case"], e["msg"]["result"])
            for e in entries if e.get("lvl") == "results" and e["msg"].get("definition", "").startswith("0_")]


def job_result(entries):
    found = [e["msg"]["result"] for e in entries
             if e.get("lvl") == "results" and e["msg"].get("definition") == "lava" and e["msg"].get("case") == "job"]
    return found[-1] if found else None


def errors(entries):
    return [str(e["msg"]) for e in entries if e.get("lvl") == "error"]


def check(arch, firmware, broken_line, status, entries, log):
    """The problems with the run, as lines (none: it passed)."""
    cases = results(entries)
    problems = []
    if broken_line is None:
        if status != 0:
            problems.append(f"lava-run exited {status}, not 0")
        if job_result(entries) != "pass":
            problems.append(f"the job's result is {job_result(entries)}, not pass")
        if cases != [(d, c, "pass") for d, c in EXPECTED]:
            problems.append(f"cases {cases}, not every one of {[c for _, c in EXPECTED]} passed in order")
        return problems
    failed = KAVU_CASES.index(f"line{broken_line}")
    wanted = [(d, c, "pass") for d, c in EXPECTED[:failed]] + [("0_kavu", f"line{broken_line}", "fail")]
    if status != 1:
        problems.append(f"lava-run exited {status}, not 1")
    if job_result(entries) != "fail":
        problems.append(f"the job's result is {job_result(entries)}, not fail")
    if cases != wanted:
        problems.append(f"cases {cases}, not {wanted}")
    # Failed by the check itself, not by a timeout.
    said = f"line {broken_line} is not '{LINE_TEXT[broken_line]}"
    if not any(said in e for e in errors(entries)):
        problems.append(f"no error saying {said!r}; errors: {errors(entries)}")
    return problems


def qemu_line(device_path, job_path):
    """The QEMU line LAVA runs for the job on the device, as words: the
    device's command and options, then each image's argument."""
    import yaml
    with open(device_path) as f:
        qemu = yaml.safe_load(f)["actions"]["boot"]["methods"]["qemu"]["parameters"]
    with open(job_path) as f:
        images = yaml.safe_load(f)["actions"][0]["deploy"]["images"]
    words = [qemu["command"]]
    for part in qemu.get("options", []) + qemu.get("extra", []) + [i["image_arg"] for i in images.values()]:
        words += str(part).split()
    return words


def machine_kept(arch, firmware, words):
    """The firmware's own QEMU machine line (what make run boots), option by
    option, in the line LAVA runs; -bios as an image. Problems as lines."""
    spec = firmwares.uboot(arch) if firmware == "u-boot" else firmwares.debian(arch)
    problems = []
    if words[0].split("/")[-1] != spec["qemu"]:
        problems.append(f"LAVA runs {words[0]}, not {spec['qemu']}")
    machine = spec["machine"]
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
    for path in (kavu, os.path.join(folder, "KavuCheck.efi"), os.path.join(folder, "Shell.efi")):
        if not os.path.isfile(path):
            raise Failed(f"{path}: not built (make images builds it)")
    stick = os.path.join(out, "stick.img")
    usb.make(opts.arch, read(kavu), read(os.path.join(folder, "KavuCheck.efi")),
             read(os.path.join(folder, "Shell.efi")), stick)
    job_path = lava.write(opts.arch, opts.firmware, stick, os.path.join(out, "lava"))
    template_dir = os.path.join(opts.templates, DEVICE_TYPES)
    if not os.path.isfile(os.path.join(template_dir, "qemu.jinja2")):
        raise Failed(f"{template_dir}: no qemu.jinja2 (lava_run.py templates --out {opts.templates} unpacks it)")
    device_path = device(job_path, template_dir, out)
    status, entries, seconds = lava_run(job_path, device_path, out)
    log = os.path.join(out, "lava-run.log")
    for definition, case, result in results(entries):
        print(f"{definition}.{case}: {result}")
    print(f"job: {job_result(entries)}, lava-run exit {status}, {seconds:.1f} s; log: {log}")
    problems = machine_kept(opts.arch, opts.firmware, qemu_line(device_path, job_path))
    problems += check(opts.arch, opts.firmware, opts.broken_line, status, entries, log)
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
    j.add_argument("--broken-line", type=int, choices=sorted(LINE_TEXT))
    j.add_argument("--build", required=True)
    j.add_argument("--templates", required=True)
    j.add_argument("--out", required=True)
    opts = parser.parse_args()
    if os.geteuid() != 0:
        print("lava_run: lava-run must run as root", file=sys.stderr)
        return 1
    for tool in ("lava-run", "apt-get", "dpkg-deb"):
        if not shutil.which(tool):
            print(f"lava_run: {tool} not found; install with: apt-get install --no-install-recommends lava-dispatcher",
                  file=sys.stderr)
            return 1
    try:
        if opts.what == "templates":
            print(f"templates: {templates(opts.out)}")
            return 0
        return run_job(opts)
    except (Failed, lava.LavaInputError) as e:
        print(f"lava_run: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
