# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The fresh root's machinery (kavu.boot.debian_root) on a tiny root the
test lays out (this machine's sh, env, sleep and cat with their libraries):
commands run in it with /proc, /sys and /dev and a clean environment, and
leave no mount behind on this machine, also when cut short at the bound;
an overlay run leaves the made root as it was; a folder is never removed
across a mount point; a debootstrap that fails leaves nothing that looks
made. The mount table read is the kernel's own (/proc/self/mountinfo)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "Tools"))
from kavu import cli  # noqa: E402
from kavu.boot import debian_root  # noqa: E402
from tiny_root import AS_ROOT, processes_under, root_mounted, tiny_root  # noqa: E402


@unittest.skipUnless(AS_ROOT, "needs root and unshare (mounts in a namespace of its own)")
@unittest.skipUnless(root_mounted(), "/ is no mount point here (a chroot of a folder): no private mount namespace")
class InRoot(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="kavu-test-root-")
        self.addCleanup(shutil.rmtree, self.temp, True)
        self.root = os.path.join(self.temp, "root")
        os.mkdir(self.root)
        tiny_root(self.root)
        self.log = os.path.join(self.temp, "log")

    def run_in(self, command, seconds=60, **kw):
        open(self.log, "wb").close()
        status = debian_root.in_root(self.root, command, self.log, debian_root.Deadline(seconds), "the test", **kw)
        with open(self.log, "rb") as f:
            return status, f.read().decode()

    def test_the_root_has_proc_sys_dev_a_clean_environment_and_its_status_passes_on(self):
        os.environ["KAVU_TEST_LEAK"] = "seen"
        self.addCleanup(os.environ.pop, "KAVU_TEST_LEAK")
        status, out = self.run_in(["sh", "-c", "cat /proc/self/mountinfo; env; echo pid $$; exit 7"])
        self.assertEqual(status, 7)
        points = [line.split()[4] for line in out.splitlines() if len(line.split()) > 5 and line[0].isdigit()]
        for point in ("/proc", "/sys", "/dev"):
            self.assertIn(point, points)
        self.assertNotIn("KAVU_TEST_LEAK", out)
        self.assertIn("HOME=/root", out.splitlines())
        self.assertIn("DEBIAN_FRONTEND=noninteractive", out.splitlines())
        pid = [int(line.split()[1]) for line in out.splitlines() if line.startswith("pid ")]
        self.assertEqual(len(pid), 1)
        self.assertGreater(pid[0], 1)  # a PID namespace's, and not its first process (which takes no SIGTERM)
        self.assertEqual(debian_root.mounts_under(self.temp), [])

    def test_an_overlay_run_writes_its_own_folder_only(self):
        upper, work, merged = (os.path.join(self.temp, n) for n in ("upper", "work", "merged"))
        for path in (upper, work, merged):
            os.mkdir(path)
        debs, tmp = os.path.join(self.temp, "debs"), os.path.join(self.temp, "tmp")
        for path in (debs, tmp):
            os.mkdir(path)
        before = sorted(os.listdir(self.root))
        self.root, lower = merged, self.root
        status, out = self.run_in(["sh", "-c", "echo made >/made && echo kept >/var/cache/apt/archives/a.deb "
                                   "&& echo t >/tmp/t && cat /made"], overlay=(lower, upper, work), debs=debs, tmp=tmp)
        self.assertEqual((status, out), (0, "made\n"))
        self.assertEqual(sorted(os.listdir(lower)), before)
        for path, text in ((os.path.join(upper, "made"), "made\n"), (os.path.join(debs, "a.deb"), "kept\n"),
                           (os.path.join(tmp, "t"), "t\n")):
            with open(path) as f:
                self.assertEqual(f.read(), text)
        self.assertEqual(os.listdir(upper), ["made"])  # the .deb and /tmp went to their folders
        self.assertEqual(os.listdir(merged), [])
        self.assertEqual(debian_root.mounts_under(self.temp), [])

    def test_a_command_past_the_bound_is_ended_with_all_it_started(self):
        started = time.monotonic()
        with self.assertRaisesRegex(debian_root.RootError, r"^the test: still running after 2 s"):
            self.run_in(["sh", "-c", "(sleep 120 &) ; sleep 120 & echo going; exec sleep 120"], seconds=2)
        self.assertLess(time.monotonic() - started, 20)
        for _ in range(50):  # the kernel ends the namespace's processes as its first one dies
            if not processes_under(self.root):
                break
            time.sleep(0.1)
        self.assertEqual(processes_under(self.root), [])
        self.assertEqual(debian_root.mounts_under(self.temp), [])
        with open(self.log) as f:
            self.assertEqual(f.read(), "going\n")

    def test_a_spent_bound_starts_nothing(self):
        deadline = debian_root.Deadline(1)
        deadline.end = time.monotonic() - 1
        with self.assertRaisesRegex(debian_root.RootError, r"^make test: not started, the run's 1 s are spent"):
            debian_root.in_root(self.root, ["sh", "-c", "echo ran >/ran"], self.log, deadline, "make test")
        self.assertFalse(os.path.exists(os.path.join(self.root, "ran")))

    def test_a_folder_is_never_removed_across_a_mount(self):
        # In a mount namespace of its own: a tmpfs mounted inside the folder.
        code = ("import os, sys; sys.path.insert(0, sys.argv[2]); from kavu.boot import debian_root\n"
                "d = sys.argv[1]; os.makedirs(d + '/in/m'); os.system('mount -t tmpfs none ' + d + '/in/m')\n"
                "open(d + '/in/m/kept', 'w').close(); open(d + '/in/plain', 'w').close()\n"
                "try:\n    debian_root.remove_tree(d)\nexcept debian_root.RootError as e:\n    print(e)\n"
                "print(sorted(os.listdir(d + '/in')), os.listdir(d + '/in/m'))\n")
        folder = os.path.join(self.temp, "to-remove")
        tools = os.path.dirname(os.path.dirname(debian_root.__file__))
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", code, folder,
                               os.path.dirname(tools)], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            f"{folder}: not removed, {folder}/in/m is mounted there; unmount it first", "['m', 'plain'] ['kept']"])
        debian_root.remove_tree(folder)  # out here the tmpfs is gone with its namespace
        self.assertFalse(os.path.exists(folder))


class OwnDebs(unittest.TestCase):
    """Two runs at once, each with a cache of .debs of its own: both start
    with the shared ones, and what each fetched is shared after it, a run
    that failed too; half-fetched files are not."""

    def test_runs_at_once_share_what_they_fetched(self):
        with tempfile.TemporaryDirectory() as tmp:
            shared = os.path.join(tmp, "shared")
            os.makedirs(os.path.join(shared, "partial"))
            cli.write_file(os.path.join(shared, "make_1_amd64.deb"), b"make")
            first, second = os.path.join(tmp, "one"), os.path.join(tmp, "two")
            with self.assertRaises(RuntimeError), debian_root.own_debs(shared, first) as one:
                with debian_root.own_debs(shared, second) as two:
                    for own in (one, two):
                        self.assertEqual(cli.read_file(os.path.join(own, "make_1_amd64.deb")), b"make")
                        self.assertTrue(os.path.isdir(os.path.join(own, "partial")))
                    cli.write_file(os.path.join(two, "gcc_2_amd64.deb"), b"gcc of two")
                    cli.write_file(os.path.join(two, "partial", "qemu_3_amd64.deb"), b"qe")
                    cli.write_file(os.path.join(one, "gcc_2_amd64.deb"), b"gcc of one")
                    cli.write_file(os.path.join(one, "lock"), b"")
                    self.assertEqual(sorted(os.listdir(shared)), ["make_1_amd64.deb", "partial"])
                raise RuntimeError("the first run failed")
            self.assertEqual(sorted(os.listdir(shared)), ["gcc_2_amd64.deb", "make_1_amd64.deb", "partial"])
            self.assertEqual(cli.read_file(os.path.join(shared, "gcc_2_amd64.deb")), b"gcc of two")
            self.assertEqual(os.listdir(os.path.join(shared, "partial")), [])


class MakeRoot(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="kavu-test-roots-")
        self.addCleanup(shutil.rmtree, self.temp, True)
        self.cache = os.path.join(self.temp, "cache")
        self.log = os.path.join(self.temp, "log")
        open(self.log, "wb").close()

    def test_only_a_whole_root_is_made(self):
        os.makedirs(os.path.join(self.cache, "trixie", "etc"))
        self.assertIsNone(debian_root.made("trixie", self.cache))
        open(os.path.join(self.cache, "trixie", debian_root.MADE), "w").close()
        self.assertEqual(debian_root.made("trixie", self.cache), os.path.join(self.cache, "trixie"))

    @unittest.skipUnless(os.geteuid() == 0, "debootstrap runs as root only")
    def test_a_failed_debootstrap_leaves_nothing_that_looks_made(self):
        bin_ = os.path.join(self.temp, "bin")
        os.mkdir(bin_)
        with open(os.path.join(bin_, "debootstrap"), "w") as f:  # writes half a root, then fails
            f.write('#!/bin/sh\nmkdir -p "$3/etc" && touch "$3/etc/half" && echo "E: no Release" && exit 1\n')
        os.chmod(os.path.join(bin_, "debootstrap"), 0o755)
        os.makedirs(os.path.join(self.cache, "trixie", "etc"))  # a root a killed run left, without its mark
        os.makedirs(os.path.join(self.cache, ".trixie.part-old", "etc"))
        path = os.environ["PATH"]
        os.environ["PATH"] = f"{bin_}:{path}"
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        with self.assertRaisesRegex(debian_root.RootError, r"^debootstrap --variant=minbase trixie failed \(1\)$"):
            debian_root.make_root("trixie", self.log, debian_root.Deadline(60), cache=self.cache)
        self.assertEqual(sorted(os.listdir(self.cache)), [".trixie.making"])
        self.assertIsNone(debian_root.made("trixie", self.cache))
        with open(self.log) as f:
            self.assertEqual(f.read(), "E: no Release\n")

    def test_release_names(self):
        for bad, said in (("", "not a Debian release's name"), ("Trixie", "not a Debian release's name"),
                          ("../trixie", "not a Debian release's name"), ("a b", "not a Debian release's name"),
                          ("nosuchrelease", "debootstrap knows no such release")):
            with self.subTest(release=bad):
                with self.assertRaisesRegex(cli.UsageError, "^RELEASE=.*: " + said):
                    debian_root.check_release(bad)
        if os.path.isfile(os.path.join(debian_root.DEBOOTSTRAP_SCRIPTS, "trixie")):
            self.assertEqual(debian_root.check_release("trixie"), "trixie")

    def test_a_path_an_overlay_cannot_name_is_refused(self):
        for path in ("/a,b", "/a:b", "/a b", "/a\\b"):
            with self.subTest(path=path):
                with self.assertRaisesRegex(debian_root.RootError, "may hold no comma, colon, backslash or space"):
                    debian_root.safe_path(path, "the cache folder")
        fine = "/root/.cache/kavu/roots"
        self.assertEqual(debian_root.safe_path(fine, "the cache folder"), fine)


if __name__ == "__main__":
    unittest.main()
