# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The command-line frame (Tools/cli.py), from outside: each way a command
ends gives its status and at most one line, never a traceback; a signal to
the command's process group, also repeated, ends it with its clean-up
whole; an output is whole or absent, also on a full file system, and goes
only to a regular file; a second run in a folder refuses, naming the first."""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from unittest import mock

from test_targets import TOOLS, small_filesystem

# A command in the frame; its first argument says how it ends, the second
# is a folder it reports to.
COMMAND = textwrap.dedent('''
    import errno, os, sys, time
    sys.path.insert(0, sys.argv[1])
    from kavu import cli
    how, folder = sys.argv[2], sys.argv[3]

    def body(argv):
        parser = cli.Parser(prog="demo")
        parser.add_argument("--must", required=True)
        if how == "usage":
            parser.parse_args([])
        if how == "failure":
            raise cli.Failure("FIRMWARE=x.fd: not a firmware file")
        if how == "full":
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), os.path.join(folder, "report.xml"))
        if how == "fault":
            raise KeyError("a\\nb")
        if how == "locked":
            cli.hold(folder, "the demo")
            print("holding", flush=True)
            time.sleep(60)
        if how == "leaves":
            with cli.temporary_folder("kavu-qemu-") as temp, cli.replacing(os.path.join(folder, "stick.img")) as part:
                with open(part, "wb") as f:
                    f.write(b"half")
                print(temp, part, flush=True)
                time.sleep(60)
        if how.startswith("waits-"):
            cli.hold(folder, "the waiter", wait=int(how[len("waits-"):]))
            print("holding", flush=True)
            time.sleep(60)
        if how == "wait":
            try:
                with open(os.path.join(folder, "ready"), "w"):
                    pass
                time.sleep(60)
            finally:
                # A clean-up that takes a while: signals in it must not cut it short.
                with cli.deferred():
                    time.sleep(0.5)
                    with open(os.path.join(folder, "cleaned"), "w"):
                        pass
        return 0

    cli.main("demo", body)
''')


def run_command(how, folder, **more):
    return subprocess.Popen([sys.executable, "-c", COMMAND, TOOLS, how, folder], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, **more)


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.communicate()


class Ends(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_each_way_out_its_status_and_one_line(self):
        for how, status, said in [("usage", 2, "demo: the following arguments are required: --must"),
                                  ("failure", 1, "demo: FIRMWARE=x.fd: not a firmware file"),
                                  ("full", 1, f"demo: {self.dir.name}/report.xml: No space left on device"),
                                  ("fault", 1, "demo: KeyError: 'a\\nb'"),
                                  ("ok", 0, "")]:
            with self.subTest(how):
                proc = run_command(how, self.dir.name)
                out, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err.strip()), (status, said))

    def wait_ready(self, proc):
        ready = os.path.join(self.dir.name, "ready")
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "the command did not start")
            time.sleep(0.02)
        os.remove(ready)

    def test_signals_to_the_group_end_it_with_its_clean_up_whole(self):
        # Once, and five times in a row (make forwards a second one; a
        # shell's job control may send more), during the run and so during
        # its clean-up.
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            for times in (1, 5):
                with self.subTest(signal=sig.name, times=times):
                    proc = run_command("wait", self.dir.name)
                    self.wait_ready(proc)
                    for _ in range(times):
                        os.killpg(proc.pid, sig)
                        time.sleep(0.05)
                    out, err = proc.communicate(timeout=30)
                    self.assertEqual((proc.returncode, err), (status, f"demo: stopped by {sig.name}\n"))
                    cleaned = os.path.join(self.dir.name, "cleaned")
                    self.assertTrue(os.path.exists(cleaned), "the clean-up was cut short")
                    os.remove(cleaned)

    def test_a_second_run_in_a_folder_refuses_naming_the_first(self):
        first = run_command("locked", self.dir.name)
        self.addCleanup(stop, first)
        self.assertEqual(first.stdout.readline(), "holding\n")
        second = run_command("locked", self.dir.name)
        out, err = second.communicate(timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertRegex(err, rf"\Ademo: {self.dir.name} is in use by the demo \(pid {first.pid}, since "
                              r"\d\d:\d\d:\d\d\); wait for it to end, or give this run a folder of its own\n\Z")
        stop(first)
        # The kernel let go of the lock with its process: the next run takes it.
        third = run_command("locked", self.dir.name)
        self.addCleanup(stop, third)
        self.assertEqual(third.stdout.readline(), "holding\n")

    def test_a_run_that_waits_takes_the_folder_when_the_first_ends_or_refuses_in_time(self):
        first = run_command("locked", self.dir.name)
        self.addCleanup(stop, first)
        self.assertEqual(first.stdout.readline(), "holding\n")
        started = time.monotonic()
        bounded = run_command("waits-1", self.dir.name)
        out, err = bounded.communicate(timeout=30)
        self.assertEqual((bounded.returncode, out), (1, ""))
        self.assertGreaterEqual(time.monotonic() - started, 1)
        self.assertRegex(err, rf"\A{self.dir.name} is in use by the demo \(pid {first.pid}, since \S+\); waiting for "
                              r"it \(at most 1 s\)\ndemo: .* \(waited 1 s\); wait for it to end, or give this run a "
                              r"folder of its own\n\Z")
        waiting = run_command("waits-60", self.dir.name)
        self.addCleanup(stop, waiting)
        self.assertIn("waiting for it (at most 60 s)", waiting.stderr.readline())
        stop(first)
        self.assertEqual(waiting.stdout.readline(), "holding\n")

    def test_what_a_killed_run_left_goes_at_the_next_run_and_only_that(self):
        sys.path.insert(0, TOOLS)
        from kavu import cli
        tmp = os.path.join(self.dir.name, "tmp")
        os.mkdir(tmp)
        env = {**os.environ, "TMPDIR": tmp}
        dead = run_command("leaves", self.dir.name, env=env)
        dead_temp, dead_part = dead.stdout.readline().split()
        live = run_command("leaves", self.dir.name, env=env)
        self.addCleanup(stop, live)
        live_temp, live_part = live.stdout.readline().split()
        os.kill(dead.pid, signal.SIGKILL)  # no clean-up of its own
        stop(dead)
        # Without a lock: one of a run before locks, and one just made, whose lock is not taken yet.
        unlocked_old, unlocked_new = os.path.join(tmp, "kavu-qemu-before"), os.path.join(tmp, "kavu-qemu-new")
        os.mkdir(unlocked_old)
        os.mkdir(unlocked_new)
        old = time.time() - 2 * cli.LEFT_GRACE
        for path in (dead_temp, dead_part, live_temp, live_part, unlocked_old):
            os.utime(path, (old, old))
        with mock.patch.object(tempfile, "tempdir", tmp), cli.temporary_folder("kavu-qemu-") as mine:
            kept = [os.path.basename(p) for p in (live_temp, unlocked_new, mine)]
            self.assertEqual(sorted(os.listdir(tmp)), sorted(kept))
        self.assertEqual(sorted(os.listdir(tmp)), sorted(os.path.basename(p) for p in (live_temp, unlocked_new)))
        cli.write_file(os.path.join(self.dir.name, "stick.img"), "whole")
        self.assertEqual(sorted(n for n in os.listdir(self.dir.name) if n.endswith(".part")),
                         [os.path.basename(live_part)])


class Outputs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        sys.path.insert(0, TOOLS)
        from kavu import cli
        self.cli = cli

    def path(self, name, text=None):
        path = os.path.join(self.dir.name, name)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        return path

    def test_whole_or_the_previous_one(self):
        report = self.path("report.xml", "old, complete")
        self.cli.write_file(report, "new, complete")
        with open(report) as f:
            self.assertEqual(f.read(), "new, complete")
        # A failure while it is written (a signal, a full disk) leaves the old one, and no part.
        with self.assertRaises(KeyboardInterrupt):
            with self.cli.replacing(report) as temp:
                with open(temp, "w") as f:
                    f.write("half")
                raise KeyboardInterrupt
        with open(report) as f:
            self.assertEqual(f.read(), "new, complete")
        self.assertEqual(os.listdir(self.dir.name), ["report.xml"])

    def test_only_to_regular_files_links_followed_to_them(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        real = self.path("real.md", "old")
        for target, kind in (("/dev/null", "a character device"), (fifo, "a FIFO"), (self.dir.name, "a folder")):
            with self.subTest(target):
                link = self.path("link")
                os.symlink(target, link)
                with self.assertRaisesRegex(self.cli.Failure, f"^{link} \\(a link to {target}\\): {kind}, not a "):
                    self.cli.write_file(link, "x")
                os.remove(link)
        link = self.path("link")
        os.symlink(real, link)
        self.cli.write_file(link, "new")
        self.assertEqual(os.readlink(link), real)
        with open(real) as f:
            self.assertEqual(f.read(), "new")

    def test_a_file_read_whole_is_looked_at_first(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        big = self.path("big", "")
        os.truncate(big, 1 << 30)
        self.assertEqual(self.cli.read_file(self.path("small", "12345"), 5), b"12345")
        cases = [(fifo, None, f"{fifo}: a FIFO, not a regular file"),
                 ("/dev/zero", 100, "/dev/zero: a character device, not a regular file"),
                 (self.dir.name, None, f"{self.dir.name}: a folder, not a regular file"),
                 (big, 1 << 20, f"{big}: 1073741824 bytes, more than the 1048576 it may hold")]
        # An open that blocks (a FIFO) or a read without end (/dev/zero) is cut short by the alarm.
        signal.signal(signal.SIGALRM, lambda *_: self.fail("blocked"))
        self.addCleanup(signal.signal, signal.SIGALRM, signal.SIG_DFL)
        for path, limit, said in cases:
            with self.subTest(path):
                signal.alarm(5)
                try:
                    with self.assertRaises(self.cli.Failure) as caught:
                        self.cli.read_file(path, limit)
                finally:
                    signal.alarm(0)
                self.assertEqual(str(caught.exception), said)
        self.assertEqual(self.cli.file_size(big, "FIRMWARE=big"), 1 << 30)
        with self.assertRaisesRegex(self.cli.Failure, "^FIRMWARE=f: a FIFO, not a regular file$"):
            self.cli.file_size(fifo, "FIRMWARE=f")

    def test_a_full_file_system_leaves_the_previous_output(self):
        mount = small_filesystem(self, self.path("small"), "64k")
        report = os.path.join(mount, "report.xml")
        self.cli.write_file(report, "old, complete")
        with self.assertRaisesRegex(self.cli.Failure, f"^{report}: not written: No space left on device$"):
            self.cli.write_file(report, "x" * (1 << 20))
        with open(report) as f:
            self.assertEqual(f.read(), "old, complete")
        self.assertEqual(os.listdir(mount), ["report.xml"])


if __name__ == "__main__":
    unittest.main()
