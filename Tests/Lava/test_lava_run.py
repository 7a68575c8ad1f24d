# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make lava-run's runner (Tools/lava_run.py): its one-line refusals, and a
signal in the middle of a job ending it, lava-run and its QEMU at once, with
its scratch folder removed. Runs as root under Debian's python3, as make
lava-run does; the passing and the failing job are run_jobs.py's (lava.*)."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(TOP, "Tools", "lava_run.py")
BUILD = os.environ.get("KAVU_BUILD_DIR", os.path.join(TOP, "build"))
TEMPLATES = os.path.join(BUILD, "lava", "server")
sys.path.insert(0, os.path.join(TOP, "Tools"))

import lava  # noqa: E402
from kavu import cli  # noqa: E402
from kavu.boot import stick  # noqa: E402


def children():
    """{pid: parent pid} of every process now."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    found[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass  # ended meanwhile
    return found


def descendants(pid):
    parents = children()
    found, more = set(), {pid}
    while more:
        more = {p for p, parent in parents.items() if parent in more} - found
        found |= more
    return found


def command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode()
    except OSError:
        return ""


class Runner(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def runner(self, *args):
        return subprocess.run([sys.executable, RUNNER, *args], capture_output=True, text=True, timeout=60)

    def test_bad_input_gets_one_line(self):
        def written(name, text):
            path = os.path.join(self.tmp.name, name)
            with open(path, "w") as f:
                f.write(text)
            return path

        out = os.path.join(self.tmp.name, "out")
        cases = [(["--job", os.path.join(self.tmp.name, "none.yaml")], "none.yaml: no such job"),
                 (["--job", self.tmp.name], "no such job"),
                 (["--job", written("bad.yaml", "a: [b\n")], "bad.yaml: not YAML"),
                 (["--job", written("other.yaml", "device_type: x86\nactions: []\n")], "not a LAVA job for the qemu"),
                 ([], "the following arguments are required: --job")]
        for args, said in cases:
            with self.subTest(args=args):
                extra = [] if not args else ["--templates", TEMPLATES, "--out", out]
                done = self.runner(*args, *extra)
                self.assertEqual(done.returncode, 1 if args else 2)  # a failed run; bad usage
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertTrue(done.stderr.startswith("lava-run: "), done.stderr)
        self.assertFalse(os.path.exists(out))

    def test_make_lava_run_refuses_url_before_anything_is_built(self):
        build = os.path.join(self.tmp.name, "build")
        done = subprocess.run(["make", "--no-print-directory", "-C", TOP, "lava-run", "ARCH=x64", f"BUILD={build}",
                               "URL=https://files.example/kavu/"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("URL=https://files.example/kavu/: make lava-run runs the job with the files beside it",
                      done.stderr)
        self.assertFalse(os.path.exists(build))

    def test_a_signal_ends_the_job_its_qemu_and_scratch_at_once(self):
        arch = "x64"
        folder = os.path.join(BUILD, arch)
        parts = [cli.read_file(os.path.join(folder, name))
                 for name in ("Kavu.efi", "KavuCheck.efi", "KavuConsole.efi", "Shell.efi")]
        image = os.path.join(self.tmp.name, "stick.img")
        stick.make(arch, *parts, image)
        job = lava.write(arch, "", image, os.path.join(self.tmp.name, "lava"))
        out = os.path.join(self.tmp.name, "run")
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                proc = subprocess.Popen([sys.executable, RUNNER, "--job", job, "--templates", TEMPLATES, "--out", out],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                qemu = set()
                while not qemu and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.1)
                    qemu = {p for p in descendants(proc.pid) if "qemu-system" in command(p)}
                self.assertTrue(qemu, "the job's QEMU never started")
                with open(os.path.join(out, "dispatcher.yaml")) as f:
                    scratch = f.read().split("prefix: ")[1].strip().rstrip("/")
                self.assertTrue(os.path.isdir(scratch))
                left = descendants(proc.pid)
                sent = time.monotonic()
                proc.send_signal(signum)
                proc.send_signal(signum)
                _, err = proc.communicate(timeout=30)
                self.assertLess(time.monotonic() - sent, 10)
                self.assertEqual(proc.returncode, 128 + signum)
                self.assertEqual(err.splitlines(), [f"lava-run: stopped by {signal.Signals(signum).name}"])
                time.sleep(0.2)
                self.assertEqual({p for p in left if command(p)}, set())
                self.assertFalse(os.path.exists(scratch))


if __name__ == "__main__":
    unittest.main()
