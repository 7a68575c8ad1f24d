# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The commands around the runner, from outside: make run hands ARGS to the
shell exactly as typed, and prints the QEMU line; run.py, usb.py, soak.py
and bench.py answer bad input with one line and a non-zero status; usb.py
writes only regular files. A stand-in QEMU first on PATH exits at once, so
nothing here boots."""
import os
import stat
import struct
import subprocess
import signal
import sys
import tempfile
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.boot import disk  # noqa: E402

QEMUS = ["qemu-system-i386", "qemu-system-x86_64", "qemu-system-aarch64", "qemu-system-arm", "qemu-system-riscv64"]


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.bin = os.path.join(cls.dir.name, "bin")
        os.mkdir(cls.bin)
        for name in QEMUS:
            path = os.path.join(cls.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        cls.env = {**os.environ, "PATH": cls.bin + os.pathsep + os.environ["PATH"]}
        for name in ("ARGS", "FIRMWARE", "VARS", "MAKEFLAGS", "MAKELEVEL"):
            cls.env.pop(name, None)
        cls.pem = os.path.join(cls.dir.name, "a.pem")
        with open(cls.pem, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")
        cls.kavu = os.path.join(cls.dir.name, "Kavu.efi")
        with open(cls.kavu, "wb") as f:  # the headers of an x64 image, as make usb checks them
            f.write(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<H", 0x8664) + bytes(18))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def one_line_refusal(self, argv, env, *named):
        done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
        said = done.stderr.strip()
        self.assertNotEqual(done.returncode, 0, f"accepted: {done.stdout}{done.stderr}")
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(len(said.splitlines()), 1, said)
        for word in named:
            self.assertIn(word, said)
        return said

    def test_make_run_passes_args_as_typed(self):
        # A build that is there (cmake a stand-in): what make run hands on,
        # not the image, is under test.
        build = os.path.join(self.dir.name, "build")
        self.ia32_images(build)
        env = self.stubs("run-bin", cmake="exit 0")
        cases = ["price $5 $(shell echo INJECTED) $$HOME",
                 "$(info LEAKED) $$$$ $ $(",
                 "it's \"quoted\" \\back `echo tick` ;",
                 "%path% 50% a^%b ^^ > out.txt #x",
                 ""]
        for args in cases:
            with self.subTest(args):
                done = subprocess.run(["make", "--no-print-directory", "run", "ARCH=ia32", f"BUILD={build}",
                                       f"ARGS={args}"], cwd=TOP, env=env, capture_output=True, text=True,
                                      timeout=600)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                script = disk.read(os.path.join(build, "ia32", "run", "disk.img"), "startup.nsh")
                self.assertEqual(script[:2], b"\xff\xfe")
                [line] = [x for x in script[2:].decode("utf-16-le").split("\r\n") if x.startswith("Kavu.efi")]
                self.assertEqual(line, f"Kavu.efi {args}".rstrip())
                for leak in ("INJECTED", "LEAKED", "tick"):
                    self.assertNotIn(leak, done.stdout.replace(args, "") + done.stderr)
                # The QEMU line it ran, to run by hand.
                lines = done.stdout.splitlines()
                self.assertIn("run: QEMU, to run by hand:", lines)
                shown = lines.index("run: QEMU, to run by hand:")
                self.assertTrue(lines[shown + 3].startswith("  qemu-system-i386 "), lines[shown:shown + 4])

    def test_debug_refuses_bad_input(self):
        debug = [sys.executable, os.path.join(TOP, "Tools", "debug.py"), "--out", os.path.join(self.dir.name, "debug")]
        env = {k: v for k, v in self.env.items() if k != "GDBCMDS"}
        cases = [
            # (arguments, environment, words the one line must hold)
            (["--arch", "sparc", "--image", self.kavu, "--symbols", self.kavu], {}, "sparc"),
            (["--arch", "x64", "--image", self.kavu], {}, "--symbols"),
            (["--arch", "x64", "--image", "/no/Kavu.efi", "--symbols", self.kavu], {}, "/no/Kavu.efi"),
            (["--arch", "x64", "--image", self.dir.name, "--symbols", self.kavu], {}, "folder"),
            (["--arch", "x64", "--image", self.kavu, "--symbols", self.kavu, "--gdbcmds", self.dir.name], {},
             "GDBCMDS"),
            # As make run resolves them.
            (["--arch", "x64", "--image", self.kavu, "--symbols", self.kavu], {"FIRMWARE": "secure-boot"},
             "which EDK II, Secure Boot does not run"),
            (["--arch", "x64", "--image", self.kavu, "--symbols", self.kavu], {"FIRMWARE": "u-boot", "VARS": "x"},
             "VARS=x: FIRMWARE=u-boot takes no VARS"),
            (["--arch", "x64", "--image", self.kavu, "--symbols", self.kavu], {"FIRMWARE": "u-boot"}, "shell"),
        ]
        for argv, more, named in cases:
            with self.subTest(argv=argv, env=more):
                self.one_line_refusal(debug + argv, {**env, **more}, "debug: ", named)

    def test_run_refuses_bad_input(self):
        run = [sys.executable, os.path.join(TOP, "Tools", "run.py"), "--out", os.path.join(self.dir.name, "run")]
        folder = os.path.join(self.dir.name, "a folder")
        os.makedirs(folder, exist_ok=True)
        cases = [
            # (arguments, environment, words the one line must hold)
            (["--arch", "riscv64", "--image", self.kavu], {}, "checker"),
            (["--arch", "riscv64", "--image", self.kavu, "--checker", folder], {}, folder),
            (["--arch", "riscv64", "--image", self.kavu, "--checker", self.kavu], {"FIRMWARE": "own.fd"}, "u-boot"),
            (["--arch", "x64", "--image", self.kavu], {"FIRMWARE": "u-boot"}, "shell"),
            (["--arch", "x64", "--image", self.kavu, "--shell", "/no/Shell.efi"], {"FIRMWARE": "u-boot"},
             "/no/Shell.efi"),
            (["--arch", "x64", "--image", "/no/Kavu.efi"], {}, "/no/Kavu.efi"),
            (["--arch", "x64", "--image", self.kavu, "--shell", self.kavu], {"FIRMWARE": self.kavu}, "FIRMWARE="),
            (["--arch", "x64", "--image", self.kavu], {"ARGS": "a\nb"}, "ARGS"),
            (["--arch", "x64", "--image", self.kavu], {"ARGS": "emoji \U0001F600"}, "ARGS"),
            (["--arch", "sparc", "--image", self.kavu], {}, "sparc"),
            (["--arch", "x64"], {}, "--image"),
            (["--arch", "x64", "--image", self.kavu], {"ARGS": 'a "b'}, "unbalanced"),
            (["--arch", "x64", "--image", self.kavu], {"FIRMWARE": "u-boot", "VARS": "x"},
             "VARS=x: FIRMWARE=u-boot takes"),
            (["--arch", "riscv64", "--image", self.kavu], {"FIRMWARE": "u-boot", "VARS": "x"}, "takes no VARS"),
            (["--arch", "x64", "--image", self.kavu], {"FIRMWARE": "secure-boot"},
             "which EDK II, Secure Boot does not run"),
        ]
        for argv, env, named in cases:
            with self.subTest(argv=argv, env=env):
                self.one_line_refusal(run + argv, {**self.env, **env}, "run: ", named)

    def test_run_output_folder_that_is_a_file(self):
        out = os.path.join(self.dir.name, "out-file")
        with open(out, "w") as f:
            f.write("x")
        self.one_line_refusal([sys.executable, os.path.join(TOP, "Tools", "run.py"), "--arch", "x64", "--image",
                               self.kavu, "--out", out], self.env, "run: ", out)

    def test_usb_writes_only_regular_files(self):
        usb = [sys.executable, os.path.join(TOP, "Tools", "usb.py"), "--arch", "x64", "--image", self.kavu,
               "--checker", self.kavu, "--console", self.kavu, "--shell", self.kavu, "--out"]
        folder = os.path.join(self.dir.name, "stick folder")
        os.makedirs(folder, exist_ok=True)
        fifo = os.path.join(self.dir.name, "stick.fifo")
        os.mkfifo(fifo)
        device = "/dev/null"
        if os.geteuid() == 0:  # a device node of our own: a fault never deletes the real one
            device = os.path.join(self.dir.name, "null")
            os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        for path, kind in ((device, "character device"), (folder, "folder"), (fifo, "FIFO")):
            with self.subTest(path):
                self.one_line_refusal(usb + [path], self.env, "usb: ", path, kind)
        self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertEqual(os.listdir(folder), [])
        # A path mtools would misread is written, and holds the stick.
        odd = os.path.join(self.dir.name, "my@@stick.img")
        done = subprocess.run(usb + [odd], env=self.env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Kavu.efi", disk.names(odd))

    def test_usb_refuses_bad_input(self):
        usb = [sys.executable, os.path.join(TOP, "Tools", "usb.py"), "--arch", "x64"]
        out = ["--out", os.path.join(self.dir.name, "u.img")]
        cases = [
            (["--image", self.kavu, "--checker", self.kavu, "--console", self.kavu] + out, "--shell"),
            (["--image", self.kavu, "--checker", self.kavu, "--shell", self.kavu] + out, "--console"),
            (["--image", self.kavu, "--checker", self.kavu, "--console", "/no/KavuConsole.efi", "--shell", self.kavu]
             + out, "/no/KavuConsole.efi"),
            (["--image", "/no/Kavu.efi", "--checker", self.kavu, "--console", self.kavu, "--shell", self.kavu] + out,
             "/no/Kavu.efi"),
            (["--image", self.kavu, "--checker", "/no/KavuCheck.efi", "--secure"] + out, "/no/KavuCheck.efi"),
            (["--image", self.kavu, "--checker", self.kavu, "--secure", "--out", "/no/such/dir/u.img"], "/no/such/dir"),
            (["--image", self.kavu, "--checker", self.kavu, "--console", self.kavu, "--shell", self.pem] + out,
             "a.pem: not a UEFI image"),
            (["--image", self.kavu, "--checker", self.kavu, "--console", self.kavu, "--shell", self.kavu, "--arch",
              "aa64"] + out,
             "a UEFI image for x64 (Machine 0x8664), not for aa64"),
        ]
        for argv, named in cases:
            with self.subTest(argv):
                self.one_line_refusal(usb + argv, self.env, "usb: ", named)

    def test_usb_interrupted_leaves_the_stick_before(self):
        # mcopy stands still while the new stick is written: a signal then
        # leaves the stick that was there, whole, and no part of the new one.
        stick = os.path.join(self.dir.name, "kept.img")
        usb = [sys.executable, os.path.join(TOP, "Tools", "usb.py"), "--arch", "x64", "--image", self.kavu,
               "--checker", self.kavu, "--console", self.kavu, "--shell", self.kavu, "--out", stick]
        subprocess.run(usb, env=self.env, check=True, capture_output=True)
        with open(stick, "rb") as f:
            before = f.read()
        slow = os.path.join(self.dir.name, "slow")
        os.makedirs(slow, exist_ok=True)
        with open(os.path.join(slow, "mcopy"), "w") as f:
            f.write("#!/bin/sh\nsleep 30\n")
        os.chmod(os.path.join(slow, "mcopy"), 0o755)
        proc = subprocess.Popen(usb, env={**self.env, "PATH": slow + os.pathsep + self.env["PATH"]},
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        parts = lambda: [n for n in os.listdir(self.dir.name) if n.endswith(".part")]  # noqa: E731
        while not parts():
            self.assertIsNone(proc.poll())
            time.sleep(0.05)
        time.sleep(0.2)
        os.killpg(proc.pid, signal.SIGTERM)
        self.assertEqual(proc.wait(10), 143)
        self.assertEqual(proc.stderr.read(), "usb: stopped by SIGTERM\n")
        proc.stderr.close()
        with open(stick, "rb") as f:
            self.assertTrue(f.read() == before, "the stick that was there is not as it was")
        self.assertEqual(parts(), [])

    def test_sign_refuses_in_one_line_and_leaves_no_old_image(self):
        keys = os.path.join(self.dir.name, "keys")
        os.makedirs(keys, exist_ok=True)
        for n in ("1", "2"):
            subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={n}",
                            "-days", "2", "-keyout", os.path.join(keys, f"k{n}.pem"), "-out",
                            os.path.join(keys, f"c{n}.pem")], check=True, capture_output=True)
        k1, c1, c2 = (os.path.join(keys, n) for n in ("k1.pem", "c1.pem", "c2.pem"))
        sign = ["sh", os.path.join(TOP, "Scripts", "sign.sh")]
        image = os.path.join(TOP, "build", "x64", "Kavu.efi")
        out = os.path.join(keys, "Kavu.signed.efi")
        done = subprocess.run(sign + [k1, c1, image, out], capture_output=True, text=True)
        if done.returncode and "not found" in done.stderr:
            self.skipTest("sbsign is not installed")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        cases = [([keys, c1, image, out], "KEY=" + keys + ": a folder"),
                 ([k1 + ".none", c1, image, out], "no such file"),
                 ([k1, c2, image, out], f"KEY={k1} does not match CERT={c2}"),
                 ([k1, k1, image, out], "Can't load certificate"),
                 ([k1, c1, self.pem, out], "a.pem with KEY="),
                 ([k1, c1, image, "/dev/null"], "/dev/null: not a regular file"),
                 ([k1, c1], "usage: sign.sh KEY CERT IMAGE OUT")]
        for args, named in cases:
            with self.subTest(named):
                said = self.one_line_refusal(sign + args, self.env, "sign: ", named)
                self.assertNotIn(":error:", said)
                self.assertFalse(os.path.exists(out) and args[3:] == [out], "the earlier signed image is left")
                subprocess.run(sign + [k1, c1, image, out], check=True)
        self.assertEqual([n for n in os.listdir(keys) if n.endswith(".part")], [])

    def test_make_refuses_a_bad_arch_or_build_in_one_line(self):
        for words, named in ((["ARCH="], "ARCH=: not one target"), (["ARCH=sparc"], "ARCH=sparc: not a target"),
                             (["ARCH=x64 aa64"], "not one target"), (["BUILD=my build"], "my build: not one folder"),
                             (["BUILD="], "BUILD=: not one folder")):
            with self.subTest(words):
                words = [w.replace("BUILD=my", f"BUILD={self.dir.name}/my") for w in words]
                said = self.one_line_refusal(["make", "--no-print-directory", "-C", TOP, "image", *words], self.env,
                                             named)
                self.assertNotIn("CMake", said)
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "my")), "a stray tree was made")

    def stubs(self, name, **programs):
        """A folder first on PATH holding stand-ins: {name: shell body}."""
        folder = os.path.join(self.dir.name, name)
        os.makedirs(folder, exist_ok=True)
        for program, body in programs.items():
            with open(os.path.join(folder, program), "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(os.path.join(folder, program), 0o755)
        return {**self.env, "PATH": folder + os.pathsep + self.env["PATH"]}

    @staticmethod
    def ia32_images(build):
        """Kavu.efi and KavuCheck.efi in build/ia32: the headers of an ia32 image."""
        os.makedirs(os.path.join(build, "ia32"), exist_ok=True)
        for name in ("Kavu.efi", "KavuCheck.efi"):
            with open(os.path.join(build, "ia32", name), "wb") as f:
                f.write(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<H", 0x14C) +
                        bytes(18))

    def make(self, env, build, *words):
        return subprocess.run(["make", "--no-print-directory", "-C", TOP, f"BUILD={build}", "ARCH=ia32", *words],
                              env=env, capture_output=True, text=True, timeout=300)

    def test_make_hands_typed_values_to_recipes_as_they_are(self):
        # A build that is there (cmake a stand-in that finds nothing to do);
        # sbsign a stand-in that says what it was given and signs by copying.
        build = os.path.join(self.dir.name, "typed")
        self.ia32_images(build)
        given = os.path.join(self.dir.name, "sbsign.args")
        env = self.stubs("typed-bin", cmake="exit 0", sbsign=f'printf "%s\\n" "$@" > "{given}"; '
                         'while [ $# -gt 1 ]; do [ "$1" = --output ] && out=$2; shift; done; cp "$1" "$out"')
        pwned = os.path.join(self.dir.name, "pwned")
        odd_key = os.path.join(self.dir.name, 'k"ey $(x) `y`.pem')
        with open(odd_key, "w") as f:
            f.write("key")
        cases = [
            # (make's words, the status, what its tool said)
            (["sign", f"KEY=key.pem`touch {pwned}`", f"CERT={self.pem}"], 2, f"sign: KEY=key.pem`touch {pwned}`: no "),
            (["sign", 'KEY=a"b', f"CERT={self.pem}"], 2, 'sign: KEY=a"b: no such file'),
            (["sign", f"KEY={self.pem}", f"CERT=$(shell touch {pwned})"], 2, f"sign: CERT=$(shell touch {pwned}): no"),
            (["usb", f"SHELL=s.efi`touch {pwned}`"], 2, f"usb: s.efi`touch {pwned}`: No such file"),
            (["usb", f"SHELL=$(shell touch {pwned})"], 2, f"usb: $(shell touch {pwned}): No such file"),
            (["kit", f"TOOLCHAIN=GCC5`touch {pwned}`"], 2,
             f"kit: TOOLCHAIN=GCC5`touch {pwned}`: not a toolchain's name"),
            (["kit", f"TARGET=$$(touch {pwned})"], 2, f"kit: TARGET=$$(touch {pwned}): one of "),
            (["kit", f"KIT=trixie`touch {pwned}`"], 2, f"kit: KIT=trixie`touch {pwned}`: not a Debian release's name"),
            (["soak", f"BOOTS=3`touch {pwned}`"], 2, f"soak: argument --boots: '3`touch {pwned}`'"),
            (["fuzz", f"SECONDS=1;touch {pwned}"], 2, f"fuzz: SECONDS=1;touch {pwned}: not a whole number"),
            (["sign", f"KEY={odd_key}", f"CERT={self.pem}"], 0, f"signed: {build}/ia32/Kavu.signed.efi"),
        ]
        for words, status, said in cases:
            with self.subTest(words):
                done = self.make(env, build, *words)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(said, done.stdout + done.stderr)
                self.assertNotIn("Syntax error", done.stderr)
                self.assertFalse(os.path.exists(pwned), "a value was run as shell")
        with open(given) as f:
            self.assertEqual(f.read().splitlines()[:4], ["--key", odd_key, "--cert", self.pem])

    def test_make_check_and_matrix_remove_their_reports_before_they_build(self):
        # The build fails (cmake a stand-in that does), as a broken Kavu.cpp
        # does: none of the reports an earlier run wrote is left.
        build = os.path.join(self.dir.name, "stale")
        env = self.stubs("failing-bin", cmake="exit 1")
        cases = [(["check"], os.path.join(build, "ia32", "check"), "report"),
                 (["check", "IMAGES=kit", "EDK2=/nonexistent"], os.path.join(build, "ia32", "kit", "check"), "report"),
                 (["matrix"], build, "matrix")]
        for words, folder, name in cases:
            with self.subTest(words):
                os.makedirs(folder, exist_ok=True)
                reports = [os.path.join(folder, f"{name}.{kind}") for kind in ("md", "xml", "html")]
                if name == "report":  # and the status CI reads beside them
                    reports.append(os.path.join(folder, "status"))
                for path in reports + [os.path.join(folder, "kept.log")]:
                    with open(path, "w") as f:
                        f.write("29 tests, 0 failures")
                done = self.make(env, build, *words)
                self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual([r for r in reports if os.path.exists(r)], [])
                self.assertTrue(os.path.exists(os.path.join(folder, "kept.log")))

    def test_soak_and_bench_refuse_bad_input(self):
        empty = os.path.join(self.dir.name, "empty-path")
        os.makedirs(empty, exist_ok=True)
        no_qemu = {**self.env, "PATH": empty}
        soak = [sys.executable, os.path.join(TOP, "Bench", "soak.py"), "--out", os.path.join(self.dir.name, "soak")]
        bench = [sys.executable, os.path.join(TOP, "Bench", "bench.py")]
        built = os.path.join(self.dir.name, "built")
        os.makedirs(os.path.join(built, "x64"), exist_ok=True)
        with open(os.path.join(built, "x64", "Kavu.efi"), "wb") as f:
            f.write(b"MZ")
        cases = [
            (soak + ["--arch", "x64", "--boots", "2"], no_qemu, "qemu-system-x86_64"),
            (soak + ["--arch", "x64", "--boots", "abc"], self.env, "abc"),
            (soak + ["--arch", "x64", "--boots", "0"], self.env, "--boots"),
            (soak + ["--arch", "x64", "--jobs", "-1"], self.env, "--jobs"),
            (soak + ["--arch", "riscv64"], self.env, "riscv64"),
            (bench + ["--arch", "x64", "--build", built], no_qemu, "qemu-system-x86_64"),
            (bench + ["--arch", "x64", "--build", os.path.join(self.dir.name, "none")], self.env, "Kavu.efi"),
            (bench + ["--arch", "vax", "--build", built], self.env, "vax"),
            (bench + ["--arch", "x64", "--build", built, "--pairs", "x"], self.env, "--pairs"),
        ]
        for argv, env, named in cases:
            with self.subTest(argv[1:]):
                self.one_line_refusal(argv, env, named)

    def test_bench_names_the_costliest_tests(self):
        # ctest's progress lines as they come, passed, failed, skipped and
        # not run, among make's own lines.
        output = "\n".join([
            "make[1]: Entering directory",
            "  1/536 Test #504: kit.fetch ..........................   Passed    0.07 sec",
            "        Start 426: firmware.x64.broken.boot",
            " 12/536 Test #426: firmware.x64.broken.boot ...........***Failed   31.50 sec",
            "100/536 Test #403: firmware.arm.u-boot.shell.screen_lines ***Skipped   0.01 sec",
            "101/536 Test #428: firmware.x64.broken.crlf ...........***Not Run   0.00 sec",
            "102/536 Test #526: kit.tool.planted_faults ............   Passed   34.77 sec",
            "103/536 Test  #96: tools.test_commands ................   Passed   30.70 sec",
            "104/536 Test #497: lava.x64.broken_line3 ..............   Passed   10.53 sec",
            "105/536 Test #199: firmware.x64.edk2.bootmgr.boot .....   Passed    5.71 sec",
            "Total Test time (real) =  66.46 sec"])
        sys.path.insert(0, os.path.join(TOP, "Bench"))
        import bench
        self.assertEqual(bench.costliest(output), [
            ("kit.tool.planted_faults", 34.77), ("firmware.x64.broken.boot", 31.5), ("tools.test_commands", 30.7),
            ("lava.x64.broken_line3", 10.53), ("firmware.x64.edk2.bootmgr.boot", 5.71)])
        self.assertEqual(bench.costliest(output, 1), [("kit.tool.planted_faults", 34.77)])


if __name__ == "__main__":
    unittest.main()
