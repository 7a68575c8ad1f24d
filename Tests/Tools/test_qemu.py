# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The QEMU runner against a stand-in QEMU (a script that plays a firmware
on its serial line): standard error that would fill a pipe, the countdown
key sent once, the temporary copies gone after an interrupted boot, the
command shown runnable by hand, USB sticks attached after the disks."""
import contextlib
import dataclasses
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from unittest import mock

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests")]
from kavu.boot import console, qemu, watch  # noqa: E402
from kavu.model import firmwares  # noqa: E402
import lines  # noqa: E402

# The stand-in: its first argument says what to play; a report (JSON) of
# what it saw goes to the path in its second.
FAKE = textwrap.dedent(r'''
    import json, os, select, sys, time
    mode, report = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    def say(text):
        sys.stdout.write(text); sys.stdout.flush()
    def keys(seconds, first=False):
        """What was typed in seconds; with first, up to the first key."""
        got = b""; end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0 and not (first and got):
            if select.select([sys.stdin], [], [], left)[0]:
                chunk = os.read(0, 100)
                if not chunk: break
                got += chunk
        return got
    pflash = [a.split("file=", 1)[1].replace(",,", ",") for a in args if a.startswith("if=pflash")]
    seen = {"argv": args, "pid": os.getpid(),
            "pflash": [[p, os.path.getsize(p)] for p in pflash]}
    def done(**more):
        seen.update(more)
        with open(report, "w") as f: json.dump(seen, f)
    COUNTDOWN = "Press ESC in 5 seconds to skip startup.nsh or any other key to continue."
    if mode == "chatty":
        for _ in range(64):
            sys.stderr.write("x" * 16383 + "\n")
        sys.stderr.flush()
        say("BdsDxe: done\r\n"); done()
    elif mode in ("countdown", "lost_key"):
        say("BdsDxe: starting\r\n" + COUNTDOWN)
        got = keys(20, first=True)
        if mode == "lost_key":  # the first key is lost: the line comes again
            say("\x1b[12;01H" + COUNTDOWN.replace("5", "4"))
            got += keys(20, first=True)
        # Keys typed from here on would reach the script or the prompt;
        # the runner polls five times a second.
        say("\r\nFS0:\\> Kavu.efi\r\n" + KAVU_LINE)
        got += keys(0.6)
        say("FS0:\\> ")  # the script's end, echo off: the prompt stays
        got += keys(0.6)
        done(keys=got.decode())
    elif mode == "pause":  # after the countdown, pause's prompt, which ends with the same words
        say("BdsDxe: starting\r\n" + COUNTDOWN)
        got = keys(20, first=True)
        say("\r\nFS0:\\> pause\r\nEnter 'q' to quit, any other key to continue:")
        got += keys(0.6)
        done(keys=got.decode())
    elif mode == "sleep":
        # A firmware that writes its variables, then runs until killed.
        with open(pflash[1], "r+b") as f: f.write(b"written")
        done()
        say("BdsDxe: ready\r\n")
        while True: time.sleep(1)
    elif mode == "silent":  # hangs before its boot manager says a word
        done()
        while True: time.sleep(1)
    elif mode == "exit":
        done()
    elif mode == "flood":  # a firmware printing forever
        done()
        while True: say("BdsDxe: " + "x" * 1000 + "\r\n")
    elif mode == "script_error":  # the shell stops a script and waits at its prompt
        done()
        say("BdsDxe: ok\r\nFS0:\\> Kavu.efi a \"b\r\n"
            "Script Error Status: Invalid Parameter (line number 12)\r\nFS0:\\> ")
        while True: time.sleep(1)
    elif mode == "denied":  # Secure Boot on: the unsigned boot file refused, then its menu waits for a key
        done()
        say('BdsDxe: loading Boot0001 "UEFI QEMU HARDDISK QM00001 " from PciRoot(0x0)\r\n'
            'BdsDxe: failed to load Boot0001 "UEFI QEMU HARDDISK QM00001 " from PciRoot(0x0): Access Denied\r\n'
            "BdsDxe: No bootable option or device was found.\r\n")
        while True: time.sleep(1)
    elif mode == "mute":  # not one byte: a firmware that does not run on this machine
        done()
        while True: time.sleep(1)
    elif mode == "slow_screen":  # its last line ends the boot and asks for a screen, which takes a while
        import socket
        path = args[args.index("-qmp") + 1][len("unix:"):].rsplit(",server", 1)[0].replace(",,", ",")
        server = socket.socket(socket.AF_UNIX); server.bind(path); server.listen(1)
        done()
        say("BdsDxe: ok\r\nFS0:\\> ")
        peer = server.accept()[0]
        peer.sendall(b'{"QMP": {}}\n')
        while asked := peer.recv(4096):  # one command a time, unended
            asked = json.loads(asked)
            if asked["execute"] == "screendump":
                time.sleep(0.5)
                with open(asked["arguments"]["filename"], "wb") as f: f.write(b"PNG")
            peer.sendall(b'{"return": {}}\n')
        while True: time.sleep(1)
    elif mode == "terminated":  # QEMU after someone else's SIGTERM: exit 0
        done()
        say("BdsDxe: ok\r\n")
        sys.stderr.write("qemu-system-x86_64: terminating on signal 15 from pid 4242 (make)\n")
''').replace("KAVU_LINE", repr(lines.LINES[0] + lines.END))  # Kavu's first line, as the shell's output

# Runs one boot from another process, so that it can be signalled; the
# firmware comes as firmwares.as_json keeps it.
DRIVER = textwrap.dedent('''
    import json, sys
    sys.path.insert(0, sys.argv[1])
    from kavu.boot import qemu
    from kavu.model import firmwares
    kept = json.loads(sys.argv[2])
    firmware = firmwares.Firmware(**{**kept, "alive": kept["alive"].encode("latin-1")})
    try:
        qemu.boot(firmware, [], sys.argv[3], timeout=120)
    except KeyboardInterrupt:
        sys.exit(130)
''')


class Runner(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.fake = os.path.join(self.dir.name, "fake-qemu")
        with open(self.fake, "w") as f:
            f.write(f"#!{sys.executable}\n{FAKE}")
        os.chmod(self.fake, 0o755)
        self.report = os.path.join(self.dir.name, "report.json")
        self.out = os.path.join(self.dir.name, "out")
        self.temp = os.path.join(self.dir.name, "tmp")
        os.makedirs(self.temp)

    def firmware(self, mode, **more):
        """The stand-in playing mode, as a firmware."""
        return firmwares.Firmware(qemu=self.fake, machine=(mode, self.report),
                                  disk=("-drive", "file={path},format=raw"), alive=b"BdsDxe: ", **more)

    def serial(self):
        try:
            with open(os.path.join(self.out, "serial.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def seen(self):
        with open(self.report) as f:
            return json.load(f)

    def test_chatty_standard_error_goes_to_a_file(self):
        # 1 MiB on standard error: through a pipe read only at exit, QEMU
        # would block on it and the boot time out.
        log = qemu.boot(self.firmware("chatty"), [], self.out, timeout=60)
        self.assertIn(b"BdsDxe: done", log)
        self.assertEqual(os.path.getsize(os.path.join(self.out, "qemu.stderr")), 64 * 16384)

    def test_a_firmware_names_its_own_stall_limit(self):
        # Hung before its boot manager: stopped at the firmware's own limit
        # and booted once more, well before the boot's timeout would end it.
        with self.assertRaisesRegex(qemu.BootError, r"stalled twice, no boot manager after 1 s"):
            qemu.boot(self.firmware("silent", stall_seconds=1), [], self.out, timeout=15)
        self.assertTrue(os.path.exists(os.path.join(self.out, "serial.stalled.log")))
        with open(os.path.join(self.out, "boot.json")) as f:
            self.assertEqual(json.load(f)["outcome"], "stalled")

    def test_countdown_key_sent_once(self):
        for mode, want in (("countdown", " "), ("lost_key", "  "), ("pause", " ")):
            with self.subTest(mode):
                qemu.boot(self.firmware(mode), [], self.out, timeout=60)
                self.assertEqual(self.seen()["keys"], want, "keys typed after the countdown ended")

    def flash_pair(self):
        code, variables = os.path.join(self.dir.name, "CODE,1.fd"), os.path.join(self.dir.name, "my vars.fd")
        with open(code, "wb") as f:
            f.write(b"C" * 4096)
        with open(variables, "wb") as f:
            f.write(b"V" * 4096)
        return code, variables

    @contextlib.contextmanager
    def temp_here(self):
        """Temporary folders made in self.temp, where the test sees them."""
        tempfile.tempdir = self.temp
        try:
            yield
        finally:
            tempfile.tempdir = None

    def left_over(self):
        """Copies of the flash files anywhere the boot could have put them."""
        return [os.path.join(self.temp, n) for n in os.listdir(self.temp)] + \
            [os.path.join(self.out, n) for n in os.listdir(self.out) if n.endswith(".fd")]

    def test_padded_copies_given_and_removed(self):
        code, variables = self.flash_pair()
        firmware = self.firmware("exit", code=code, vars=variables, code_size=1 << 20, vars_size=2 << 20)
        with self.temp_here():
            qemu.boot(firmware, [], self.out)
        [(code_seen, code_size), (vars_seen, vars_size)] = self.seen()["pflash"]
        self.assertEqual((code_size, vars_size), (1 << 20, 2 << 20))
        self.assertNotEqual(code_seen, code, "the code was not padded in a copy")
        self.assertEqual(os.path.getsize(code), 4096)
        self.assertEqual(self.left_over(), [])

    def boot_in_driver(self, firmware):
        """A "sleep" boot run by another process, once the stand-in QEMU is
        up: (that process, the stand-in's pid)."""
        if os.path.exists(self.report):
            os.remove(self.report)
        # A group of its own, as make's recipe has: a signal to the group reaches QEMU too.
        driver = subprocess.Popen([sys.executable, "-c", DRIVER, os.path.join(TOP, "Tools"),
                                   json.dumps(firmwares.as_json(firmware)),
                                   self.out], env={**os.environ, "TMPDIR": self.temp}, start_new_session=True)
        while not os.path.exists(self.report) or b"ready" not in self.serial():
            self.assertIsNone(driver.poll(), "the boot ended before it was signalled")
            time.sleep(0.1)
        return driver, self.seen()["pid"]

    def assert_gone(self, pid, failure):
        for _ in range(100):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)
        os.kill(pid, signal.SIGKILL)
        self.fail(failure)

    def test_interrupted_boot_leaves_nothing(self):
        code, variables = self.flash_pair()
        firmware = self.firmware("sleep", code=code, vars=variables, code_size=1 << 20, vars_size=1 << 20)
        # To the runner, or in a burst to its whole group (make forwards
        # one more): the runner once stuck in its own lock then.
        for sig, group in ((signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGTERM, True),
                           (signal.SIGHUP, True)):
            with self.subTest(signal.Signals(sig).name, group=group):
                if os.path.exists(self.report):
                    os.remove(self.report)
                driver, pid = self.boot_in_driver(firmware)
                for _ in range(50 if group else 1):
                    if group:
                        os.killpg(driver.pid, sig)
                    else:
                        driver.send_signal(sig)
                self.assertNotEqual(driver.wait(10), 0)
                self.assertEqual(self.left_over(), [])
                self.assert_gone(pid, "QEMU still runs after its boot was interrupted")
                with open(variables, "rb") as f:
                    self.assertEqual(f.read(), b"V" * 4096, "the boot wrote the user's VARS")

    def test_killed_runner_takes_qemu_with_it(self):
        # SIGKILL, as a test's timeout sends it: no handler runs, yet QEMU
        # must not go on running without anyone reading its console.
        code, variables = self.flash_pair()
        driver, pid = self.boot_in_driver(self.firmware("sleep", code=code, vars=variables))
        driver.kill()
        driver.wait(60)
        self.assert_gone(pid, "QEMU still runs after its runner was killed")

    def test_command_shown_runs_by_hand(self):
        code, variables = self.flash_pair()
        disk = os.path.join(self.dir.name, "a, b.img")
        firmware = self.firmware("exit", code=code, vars=variables, code_size=1 << 20, vars_size=8192)
        shown = []
        with self.temp_here():
            qemu.boot(firmware, [disk], self.out, usb=[disk], show=shown.extend)
        ran = self.seen()["argv"]
        os.remove(self.report)
        subprocess.run(["sh", "-ec", "\n".join(shown)], check=True)
        by_hand = self.seen()
        # The same arguments, but for the folder of the copies, which the boot removed.
        temp = re.escape(shlex.split(shown[0])[-1])
        self.assertEqual([re.sub(temp, "TEMP", a) for a in by_hand["argv"]], [re.sub(temp, "TEMP", a) for a in ran])
        self.assertEqual([size for _, size in by_hand["pflash"]], [1 << 20, 8192])
        # The boot's folder keeps the same as one line, which runs as well.
        with open(os.path.join(self.out, qemu.LINE)) as f:
            line = f.read()
        self.assertEqual(line.count("\n"), 1, line)
        os.remove(self.report)
        subprocess.run(["sh", "-ec", line], check=True)
        self.assertEqual(self.seen()["argv"], by_hand["argv"])

    def test_usb_sticks_after_the_disks(self):
        disks, sticks = ["/d/one.img", "/d/two.img"], ["/s/a.img", "/s/b,c.img"]
        for kind, controller in (("qemu-xhci", "qemu-xhci"), ("usb-ehci", "usb-ehci"), (None, "qemu-xhci")):
            with self.subTest(kind):
                firmware = self.firmware("exit", **({"usb": kind} if kind else {}))
                argv = qemu.command(firmware, disks, None, sticks)
                drives = [argv[i + 1] for i, a in enumerate(argv) if a == "-drive"]
                self.assertEqual(drives, ["file=/d/one.img,format=raw", "file=/d/two.img,format=raw",
                                          "if=none,id=stick0,format=raw,file=/s/a.img",
                                          "if=none,id=stick1,format=raw,file=/s/b,,c.img"])
                devices = [argv[i + 1] for i, a in enumerate(argv) if a == "-device"]
                bus = devices[0].split("id=")[1]
                self.assertEqual(devices, [f"{controller},id={bus}", f"usb-storage,bus={bus}.0,drive=stick0",
                                           f"usb-storage,bus={bus}.0,drive=stick1"])
        self.assertNotIn("-device", qemu.command(self.firmware("exit"), disks, None))

    def test_every_boot_ends_within_its_bound(self):
        # Whatever the firmware does: print forever (the log cut, saying
        # so), stop its script at an error, say nothing, or be stopped by
        # someone else's SIGTERM (QEMU then exits 0): a failed boot, at once.
        cases = [("flood", r"printed more than 65536 bytes; serial log, cut there"),
                 ("script_error", r"the shell stopped its script: Script Error Status: Invalid Parameter \(line "
                                  r"number 12\)"),
                 ("mute", r"not one byte on the serial line in 2 s: a firmware that does not run on "),
                 ("terminated", r"QEMU failed: QEMU stopped by signal 15"),
                 ("denied", re.escape(qemu.SECURE_BOOT_ON) + r" \(the boot manager refused to load Boot0001: "
                                                             r"Access Denied\); serial log in ")]
        with mock.patch.object(console, "LOG_CAP", 1 << 16), mock.patch.object(watch, "SILENT_SECONDS", 2):
            for mode, said in cases:
                with self.subTest(mode):
                    started = time.monotonic()
                    with self.assertRaisesRegex(qemu.BootError, said) as caught:
                        qemu.boot(self.firmware(mode), [], self.out, timeout=60)
                    self.assertLess(time.monotonic() - started, 15)
                    self.assertNotIn("\n", str(caught.exception))
                    with open(os.path.join(self.out, "boot.json")) as f:
                        self.assertNotEqual(json.load(f)["outcome"], "done")
                    if mode == "flood":  # the log ends with the line that says it was cut
                        log = self.serial()
                        self.assertEqual(len(log), (1 << 16) + len(console.cut_line()))
                        self.assertTrue(log.endswith(b"[kavu: serial log cut at 65536 bytes: the firmware went on "
                                                     b"printing; the boot was stopped]\r\n"))

    def test_a_refusal_the_boot_checks_does_not_end_it(self):
        # Debian's test-key build refuses the unsigned Kavu on purpose: its
        # boot goes on to what ends it.
        log = qemu.boot(self.firmware("denied"), [], self.out, timeout=60, stop_at=re.compile(b"No bootable option"),
                        refusals_end=False)
        self.assertIn(b": Access Denied\r\n", log)
        with open(os.path.join(self.out, "boot.json")) as f:
            self.assertEqual(json.load(f)["outcome"], "done")

    def test_logs_only_to_regular_files(self):
        # A log linked to a FIFO would block the boot for ever, to a device write it.
        os.makedirs(self.out)
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        for name in ("serial.log", "qemu.stderr", "boot.json"):
            with self.subTest(name):
                link = os.path.join(self.out, name)
                os.symlink(fifo, link)
                with self.assertRaisesRegex(qemu.cli.Failure, f"^{link} \\(a link to {fifo}\\): a FIFO, not a "):
                    qemu.boot(self.firmware("exit"), [], self.out, timeout=10)
                os.remove(link)
        self.assertFalse(os.path.exists(self.report), "QEMU started")

    def test_screen_taken_whole_where_the_boot_ends(self):
        # The prompt ends the boot and asks for the stick's screen in one
        # chunk: the run is not stopped while the screen is being taken.
        prompt = re.compile(rb"FS0:\\> ")
        qemu.boot(self.firmware("slow_screen", display=["-device", "ramfb"]), [], self.out, timeout=60,
                  stop_at=prompt, screens=[(prompt, "screen.png")])
        with open(os.path.join(self.out, "boot.json")) as f:
            said = json.load(f)
        self.assertEqual((said["outcome"], said["screens"]), ("done", {"screen.png": None}))
        with open(os.path.join(self.out, "screen.png"), "rb") as f:
            self.assertEqual(f.read(), b"PNG")

    def test_a_terminal_that_blocks_holds_up_no_bound(self):
        # make run's echo to a terminal stopped with Ctrl-S: the boot still
        # ends at its timeout, the console read on.
        released = threading.Event()
        self.addCleanup(released.set)

        class Stopped:
            def write(self, data):
                released.wait()

            def flush(self):
                pass
        started = time.monotonic()
        with mock.patch.object(sys, "stdout", mock.Mock(buffer=Stopped())), \
                self.assertRaisesRegex(qemu.BootError, "QEMU still running after 3 s"):
            code, variables = self.flash_pair()
            qemu.boot(self.firmware("sleep", code=code, vars=variables), [], self.out, echo=True, timeout=3)
        self.assertLess(time.monotonic() - started, 30)
        self.assertIn(b"BdsDxe: ready", self.serial())

    def test_failing_qemu_named_in_one_line(self):
        # The stand-in exits 0; false fails.
        firmware = dataclasses.replace(self.firmware("exit"), qemu="false", machine=("no-such-mode", self.report))
        with self.assertRaises(qemu.BootError) as caught:
            qemu.boot(firmware, [], self.out)
        self.assertIn("exit 1", str(caught.exception))
        self.assertNotIn("\n", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
