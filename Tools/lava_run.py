#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make lava-run: the job make lava wrote, run on this machine by LAVA's own
dispatcher (lava-run, from Debian's lava-dispatcher, as root) on a qemu
device as a lab without KVM would have it: its device dictionary rendered
from lava-server 2023.01's own device-type templates, unpacked from the
package (fetched with apt-get download, never installed). Prints each test
case and the job's result; exit 0 when the job passed, 1 when it failed.

  lava_run.py --job build/x64/lava/kavu.yaml --templates build/lava/server --out build/x64/lava-run

Writes in OUT the device dictionary, lava-run's log (lava-run.log) and its
output folder. Runs under Debian's python3, which sees the python3-yaml and
python3-jinja2 that lava-dispatcher brings.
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

from kavu import cli

SERVER_VERSION = "2023.01"
DEVICE_TYPES = "usr/share/lava-server/device-types"
# What a lab without KVM writes in its device dictionary.
DEVICE = "{% extends 'qemu.jinja2' %}\n{% set no_kvm = True %}\n"
LAVA_RUN_SECONDS = 1200  # past the job's own limit (its timeouts end it sooner)
STOP_SECONDS = 5  # lava-run's own cleanup on SIGTERM, before it is killed
INSTALL = "apt-get install --no-install-recommends lava-dispatcher"


class LavaRunError(cli.Failure):
    """Why the job could not be run, in one line."""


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
            said = " ".join((got.stderr or got.stdout).split())
            raise LavaRunError(f"apt-get download lava-server failed: {said[-300:]}")
        version = subprocess.run(["dpkg-deb", "-f", debs[0], "Version"], capture_output=True, text=True,
                                 check=True).stdout.strip()
        if not version.startswith(SERVER_VERSION):
            raise LavaRunError(f"{os.path.basename(debs[0])}: version {version}, not {SERVER_VERSION}")
        unpacked = os.path.join(download, "root")
        subprocess.run(["dpkg-deb", "-x", debs[0], unpacked], check=True)
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        try:
            os.replace(os.path.join(unpacked, DEVICE_TYPES), folder)  # in one step: parallel runs wait for it whole
        except OSError:
            if not os.path.isfile(os.path.join(folder, "qemu.jinja2")):  # else another run was first
                raise
    finally:
        shutil.rmtree(download, ignore_errors=True)
    return folder


def yaml_read(load):
    """load(Loader) with libyaml's loader where there is one (LAVA's dispatcher
    reads with it, and it is ten times as fast), again with the pure one where
    libyaml refuses: its verdict and its words, as before."""
    import yaml
    try:
        return load(getattr(yaml, "CSafeLoader", yaml.SafeLoader))
    except yaml.YAMLError:
        return load(yaml.SafeLoader)


def read_job(job_path):
    """The job as a dict; a file that is no LAVA job is refused."""
    import yaml

    def read(loader):
        with open(job_path) as f:
            return yaml.load(f, Loader=loader)
    try:
        job = yaml_read(read)
    except yaml.YAMLError as e:
        raise LavaRunError(f"{job_path}: not YAML ({' '.join(str(e).split())[:200]})") from None
    if not isinstance(job, dict) or job.get("device_type") != "qemu" or not isinstance(job.get("actions"), list):
        raise LavaRunError(f"{job_path}: not a LAVA job for the qemu device type (make lava writes one)")
    return job


def device(job, template_dir, out):
    """The device dictionary for the job: lava-server's rendering (a
    sandboxed Jinja2 environment, trim_blocks) of a lab's qemu device with
    the job's context."""
    import jinja2.sandbox
    import yaml
    local = os.path.join(out, "devices")
    os.makedirs(local, exist_ok=True)
    with open(os.path.join(local, "kavu-qemu.jinja2"), "w") as f:
        f.write(DEVICE)
    env = jinja2.sandbox.SandboxedEnvironment(loader=jinja2.FileSystemLoader([local, template_dir]),
                                              autoescape=False, trim_blocks=True)
    text = env.get_template("kavu-qemu.jinja2").render(**job.get("context", {}))
    yaml_read(lambda loader: yaml.load(text, Loader=loader))  # a device dictionary LAVA can read
    path = os.path.join(out, "device.yaml")
    with open(path, "w") as f:
        f.write(text)
    return path


def stop(proc):
    """Ends lava-run: SIGTERM, which it answers by ending the job and its
    QEMU, then SIGKILL to its process group."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=STOP_SECONDS)
    except subprocess.TimeoutExpired:
        pass
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def run(job_path, device_path, out, seconds=LAVA_RUN_SECONDS):
    """Runs the job; returns (exit status, [log entries], seconds it took)."""
    output = os.path.join(out, "output")
    shutil.rmtree(output, ignore_errors=True)
    os.makedirs(output)
    # LAVA joins QEMU's line with spaces: its scratch folder (where the
    # images are copied) must have none, wherever the build is.
    scratch = tempfile.mkdtemp(prefix="kavu-lava-")
    try:
        dispatcher = os.path.join(out, "dispatcher.yaml")
        with open(dispatcher, "w") as f:
            # Without a default route LAVA cannot find the dispatcher's address.
            f.write(f"dispatcher_ip: 127.0.0.1\nprefix: {scratch}/\n")
        log = os.path.join(out, "lava-run.log")
        started = time.monotonic()
        with open(log, "wb") as f:
            proc = subprocess.Popen(["lava-run", "--job-id", "1", "--output-dir", output, "--device", device_path,
                                     "--dispatcher", dispatcher, job_path], stdout=f, stderr=subprocess.STDOUT,
                                    start_new_session=True)
            try:
                status = proc.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                raise LavaRunError(f"lava-run still running after {seconds} s; its log: {log}") from None
            finally:
                stop(proc)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    took = time.monotonic() - started
    return status, log_entries(log), took


def log_entries(log):
    """The entries of lava-run's log (its YAML lines), in order."""
    import yaml
    with open(log) as f:
        return [yaml_read(lambda loader: yaml.load(line, Loader=loader)) for line in f if line.startswith("{")]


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


def ready():
    """Refuses, in one line, a machine where lava-run cannot run a job."""
    if os.geteuid() != 0:
        raise LavaRunError("LAVA's dispatcher runs jobs only as root: run make lava-run as root")
    for tool in ("lava-run", "apt-get", "dpkg-deb"):
        if not shutil.which(tool):
            raise LavaRunError(f"{tool} not found; install it with: {INSTALL}")
    try:
        import jinja2.sandbox  # noqa: F401
        import yaml  # noqa: F401
    except ImportError as e:
        raise LavaRunError(f"{e.name} not found in {sys.executable}: run this under Debian's /usr/bin/python3 "
                           f"({INSTALL})") from None


def run_job(job_path, template_out, out):
    """Runs the job and prints what it found; returns the exit status."""
    if not os.path.isfile(job_path):
        raise LavaRunError(f"{job_path}: no such job (make lava writes it)")
    ready()
    job_path = os.path.abspath(job_path)
    job = read_job(job_path)
    template_dir = templates(template_out)
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    status, entries, took = run(job_path, device(job, template_dir, out), out)
    for definition, case, result in results(entries):
        print(f"{definition}.{case}: {result}")
    for error in errors(entries):
        print(f"error: {' '.join(error.split())}")
    result = job_result(entries)
    print(f"job: {result}, lava-run exit {status}, {took:.1f} s; log: {os.path.join(out, 'lava-run.log')}")
    return 0 if result == "pass" and status == 0 else 1


def main(argv=None):
    parser = cli.Parser(prog="lava-run", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--job", required=True, help="the job make lava wrote")
    parser.add_argument("--templates", required=True, help="where lava-server's templates are unpacked, once")
    parser.add_argument("--out", required=True, help="the device dictionary, lava-run's log and output")
    opts = parser.parse_args(argv)
    try:
        # A signal unwinds this (cli's frame), which stops lava-run and its QEMU.
        return run_job(opts.job, opts.templates, opts.out)
    except LavaRunError as e:
        print(f"lava-run: {e}", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        print(f"lava-run: {' '.join(e.cmd)} failed with status {e.returncode}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"lava-run: {e.filename}: {e.strerror}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    cli.main("lava-run", main)
