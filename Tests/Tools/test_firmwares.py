# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmwares (firmwares.py): what FIRMWARE= and VARS= name, kind by kind,
and the records the boots read, each named by its kind's row, kept as JSON
and read back; a pflash pair the user names: every kind of bad input is
refused with one line naming it, before QEMU starts; a good pair is taken
as it is, with the size the Arm flash bank pads its copies to."""
import dataclasses
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "Tools"))
sys.path.insert(0, HERE)
from kavu.model import firmwares, targets  # noqa: E402
from kavu.boot import qemu  # noqa: E402
from test_targets import small_filesystem  # noqa: E402
from test_volumes import OTHER, aligned, firmware, section  # noqa: E402


def image(machine):
    """The headers of a PE image for machine, as SEC's runs in place in flash."""
    return b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<H", machine) + bytes(18)


X64, IA32, AA64 = 0x8664, 0x14C, 0xAA64
VOLUME = firmware() + image(X64)  # a firmware volume, 4 KiB of free space in front, and x64 code


def sized(n, volume=VOLUME):
    return (volume + b"\xff" * n)[:n]


class OwnFirmware(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        # QEMU and the disk tools need not be installed for these checks.
        patcher = mock.patch.object(firmwares, "installed", lambda firmware, *args: firmware)
        patcher.start()
        self.addCleanup(patcher.stop)

    def file(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_refuses_bad_input_naming_it(self):
        good = self.file("good.fd", sized(64 << 10))
        blank = self.file("blank.fd", b"\0" * 4096)
        cases = [
            ("x64", os.path.join(self.dir.name, "missing.fd"), blank, "FIRMWARE=", "No such file or directory"),
            ("x64", good, os.path.join(self.dir.name, "missing.fd"), "VARS=", "No such file or directory"),
            ("x64", good, "", "VARS is not set", ""),
            ("x64", self.dir.name, blank, "FIRMWARE=", "a folder, not a regular file"),
            ("x64", self.file("odd.fd", sized(10000)), blank, "10000 bytes", "4096-byte flash sectors"),
            ("ia32", self.file("empty.fd", b""), blank, "0 bytes", "sectors"),
            ("x64", self.file("big.fd", sized(8 << 20)), blank, "together", "at most 8388608"),
            ("aa64", self.file("huge.fd", sized((64 << 20) + 4096)), blank, "67112960 bytes", "1 to 67108864"),
            ("x64", self.file("zeros.fd", b"\0" * 8192), blank, "FIRMWARE=", "no firmware volume"),
            # A firmware that does not fit the target, known from its file.
            ("x64", self.file("arm.fd", sized(64 << 10, firmware() + image(AA64))), blank, "FIRMWARE=",
             "arm.fd: a firmware for aa64 (0xaa64), not for x64"),
            ("aa64", self.file("x64.fd", sized(64 << 10)), blank, "x64.fd: a firmware for x64 (0x8664), not for aa64"),
            ("x64", self.file("no-code.fd", sized(64 << 10, firmware())), blank, "no-code.fd: holds no firmware code",
             "swapped"),
            ("x64", good, good, "VARS=", "holds firmware code (images for x64 (0x8664))", "swapped"),
            ("x64", self.file("ia32-shell.fd",
                              sized(64 << 10, firmware(aligned([section(0x10, image(IA32))], 4)) + image(X64))), blank,
             "a firmware for ia32 (0x14c) (its UEFI Shell says so), not for x64"),
        ]
        for arch, code, vars_file, *words in cases:
            with self.subTest(arch=arch, code=os.path.basename(code), vars=os.path.basename(vars_file)):
                with self.assertRaises(firmwares.FirmwareInputError) as caught:
                    firmwares.by_name(arch, code, vars_file)
                message = str(caught.exception)
                self.assertNotIn("\n", message)
                for word in words:
                    self.assertIn(word, message)

    def test_looks_before_it_reads(self):
        # Each in a process of its own, with 256 MiB of memory and 10 s: a
        # FIFO opened blocks for ever, /dev/zero read whole fills any
        # memory, a 1 GiB file (sparse here) read before its size is known
        # fills this much.
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        huge = self.file("huge.fd", b"")
        os.truncate(huge, 1 << 30)
        blank = self.file("blank.fd", b"\0" * 4096)
        good = self.file("good.fd", sized(64 << 10))
        cases = [("x64", fifo, blank, f"FIRMWARE={fifo}: a FIFO, not a regular file"),
                 ("x64", good, fifo, f"VARS={fifo}: a FIFO, not a regular file"),
                 ("x64", "/dev/zero", blank, "FIRMWARE=/dev/zero: a character device, not a regular file"),
                 ("aa64", huge, blank, f"FIRMWARE={huge}: 1073741824 bytes; a flash bank of aa64 takes 1 to "),
                 ("x64", huge, blank, f"FIRMWARE={huge}: 1073741824 bytes"),
                 ("x64", good, huge, f"VARS={huge}: 1073741824 bytes")]
        program = ("import resource, sys; resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20)); "
                   "sys.path.insert(0, sys.argv[1]); from kavu.model import firmwares; "
                   "firmwares.installed = lambda firmware, *args: firmware\n"
                   "try:\n    firmwares.by_name(*sys.argv[2:])\n"
                   "except firmwares.FirmwareInputError as e:\n    print(e)")
        for arch, code, vars_file, said in cases:
            with self.subTest(arch=arch, code=code, vars=vars_file):
                done = subprocess.run([sys.executable, "-c", program, os.path.join(TOP, "Tools"), arch, code,
                                       vars_file], capture_output=True, text=True, timeout=10)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertTrue(done.stdout.startswith(said), done.stdout)
                self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)

    def test_takes_a_good_pair_and_names_the_arm_bank_size(self):
        # A blank variable store is a good one.
        code, vars_file = self.file("code.fd", sized(1 << 20)), self.file("vars.fd", b"\0" * (128 << 10))
        before = sorted(os.listdir(self.dir.name))
        made = firmwares.by_name("x64", code, vars_file)
        self.assertEqual((made.code, made.vars, made.code_size, made.vars_size),
                         (code, vars_file, None, None))
        # On Debian's EDK II machine, but the user's kind, its files watched;
        # its own shell runs, and where it has none the disk brings Debian's.
        self.assertEqual((made.kind, made.machine, made.watch, made.shell),
                         (firmwares.OWN, firmwares.ARCHES["x64"].machine, (code, vars_file), firmwares.SHELL_FIRMWARE))
        shell_less = self.file("no-shell.fd", sized(1 << 20, firmware(shell_name=OTHER) + image(X64)))
        self.assertEqual(firmwares.by_name("x64", shell_less, vars_file).shell, firmwares.SHELL_DISK)

        # The Arm bank takes 64 MiB: the runner pads copies to that; own()
        # writes nothing.
        code = self.file("arm-code.fd", sized(1 << 20, firmware() + image(AA64)))
        before = sorted(os.listdir(self.dir.name))
        made = firmwares.by_name("aa64", code, vars_file)
        self.assertEqual((made.code, made.vars, made.code_size, made.vars_size),
                         (code, vars_file, 64 << 20, 64 << 20))
        self.assertEqual(sorted(os.listdir(self.dir.name)), before)
        self.assertEqual((os.path.getsize(code), os.path.getsize(vars_file)), (1 << 20, 128 << 10))

    def test_refuses_a_target_without_pflash_firmware(self):
        good = self.file("good.fd", sized(64 << 10))
        for arch, words in (("riscv64", ["ARCH=riscv64", "FIRMWARE=u-boot"]), ("mips", ["ARCH=mips", "not a target"])):
            with self.subTest(arch=arch):
                with self.assertRaises(firmwares.FirmwareInputError) as caught:
                    firmwares.by_name(arch, good, good)
                for word in words:
                    self.assertIn(word, str(caught.exception))


class Copies(unittest.TestCase):
    def test_a_copy_that_does_not_fit_is_named_by_its_path(self):
        # A full TMPDIR: the error names the copy there, not the firmware copied.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)  # after the unmount
        temp = small_filesystem(self, os.path.join(tmp.name, "small"), "64k")
        source = os.path.join(tmp.name, "OVMF_VARS_4M.fd")
        with open(source, "wb") as f:
            f.write(bytes(128 << 10))
        firmware = firmwares.Firmware(code=source, vars=source)
        with self.assertRaises(qemu.BootError) as caught:
            qemu.make_copies(firmware, temp)
        self.assertEqual(str(caught.exception), f"{temp}/vars.fd (the boot's copy of {source}): "
                                                "No space left on device")


class Kinds(unittest.TestCase):
    def setUp(self):
        # Whether the firmware is installed is not what these look at.
        patcher = mock.patch.object(firmwares, "installed", lambda firmware, *args: firmware)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_what_firmware_and_vars_name(self):
        # (ARCH, FIRMWARE, the kind booted, its label, what its record says of it)
        cases = [("x64", "", "edk2", "EDK II", {"shell_inside": True, "bootmgr": "edk2", "lf_to_crlf": False}),
                 ("x64", "edk2", "edk2", "EDK II", {"code": "/usr/share/OVMF/OVMF_CODE_4M.fd"}),
                 ("riscv64", "", "u-boot", "U-Boot", {"shell_inside": False, "bootmgr": "u-boot", "lf_to_crlf": True}),
                 ("arm", "u-boot", "u-boot", "U-Boot", {"qemu": "qemu-system-arm"}),
                 ("aa64", "secure-boot", "secure-boot", "EDK II, Secure Boot",
                  {"code": "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd", "passphrase": "snakeoil"})]
        for arch, named, kind, label, holds in cases:
            with self.subTest(arch=arch, firmware=named):
                firmware = firmwares.by_name(arch, named)
                self.assertEqual((firmware.kind, firmware.arch, firmwares.KINDS[firmware.kind].label),
                                 (kind, arch, label))
                self.assertEqual({k: getattr(firmware, k) for k in holds}, holds)
                self.assertIn(kind, firmwares.KINDS)

    def test_boots_per_kind_and_target(self):
        # (kind, target): make check's boots, or None where the target has no such firmware.
        cases = {("edk2", "x64"): ["shell", "bootmgr"], ("edk2", "riscv64"): None,
                 ("secure-boot", "x64"): ["secure_signed", "secure_refused"], ("secure-boot", "arm"): None,
                 ("u-boot", "x64"): ["shell", "bootmgr"], ("u-boot", "riscv64"): ["checker", "bootmgr"],
                 ("own", "x64"): ["shell", "bootmgr"], ("own", "riscv64"): None}
        for (name, arch), boots in cases.items():
            with self.subTest(kind=name, arch=arch):
                kind = firmwares.KINDS[name]
                self.assertEqual(kind.boots(arch) if kind.available(arch) else None, boots)

    def test_refused_in_one_line_naming_it(self):
        cases = [("x64", "u-boot", "v.fd", "VARS=v.fd"), ("x64", "secure-boot", "v.fd", "takes no VARS"),
                 ("ia32", "secure-boot", "", "Secure Boot"), ("riscv64", "edk2", "", "ARCH=riscv64"),
                 ("mips", "", "", "ARCH=mips"), ("x64", "", "v.fd", "FIRMWARE is not set")]
        for arch, named, vars_file, word in cases:
            with self.subTest(arch=arch, firmware=named, vars_file=vars_file):
                with self.assertRaises(firmwares.FirmwareInputError) as caught:
                    firmwares.by_name(arch, named, vars_file)
                self.assertIn(word, str(caught.exception))
                self.assertEqual(len(str(caught.exception).splitlines()), 1)

    def test_a_kind_whose_boots_run_no_shell_is_refused_where_the_shell_is_booted(self):
        # make run and make debug boot the shell: a kind that refuses it is
        # named as such, the others are booted.
        for name, kind in firmwares.KINDS.items():
            if not kind.debian or not kind.available("x64"):
                continue
            with self.subTest(kind=name):
                if kind.no_shell:
                    with self.assertRaises(firmwares.FirmwareInputError) as caught:
                        firmwares.by_name("x64", name, shell=True)
                    said = str(caught.exception)
                    self.assertIn(f"FIRMWARE={name}: make run and make debug boot the UEFI Shell", said)
                    self.assertIn(kind.no_shell, said)
                else:
                    self.assertEqual(firmwares.by_name("x64", name, shell=True).kind, name)
        self.assertTrue(any(k.no_shell for k in firmwares.KINDS.values()))

    def test_a_kind_names_its_firmware_by_its_row(self):
        # A row that reuses another's maker reports itself, not the maker's kind.
        tables = targets.TARGETS["x64"]["firmware"]
        again = firmwares.Kind("u-boot-again", "U-Boot again", firmwares.KINDS["u-boot"].make, lambda arch: [], True)
        with mock.patch.dict(tables, {again.name: tables["u-boot"]}):
            firmware = again.firmware("x64")
        self.assertEqual((firmware.kind, firmware.bootmgr), (again.name, "u-boot"))
        for name, kind in firmwares.KINDS.items():
            if kind.debian:
                with self.subTest(kind=name):
                    self.assertEqual(kind.firmware("x64").kind, name)

    def test_kept_as_json_and_read_back(self):
        # Bytes, patterns and tuples become what JSON holds; what JSON holds
        # as it is comes back the same, the rest at its default.
        plain = [f.name for f in dataclasses.fields(firmwares.Firmware)
                 if f.name not in ("alive", "dialog", "stop_at")]
        for name in [n for n, k in firmwares.KINDS.items() if k.debian and k.available("x64")]:
            with self.subTest(kind=name):
                firmware = firmwares.by_name("x64", name)
                kept = json.loads(json.dumps(firmwares.as_json(firmware)))
                self.assertEqual(sorted(kept), sorted(f.name for f in dataclasses.fields(firmwares.Firmware)))
                self.assertEqual(kept["alive"].encode("latin-1"), firmware.alive)
                self.assertEqual([[p.encode("latin-1"), r.encode("latin-1")] for p, r in kept["dialog"]],
                                 [list(d) for d in firmware.dialog])
                self.assertEqual(kept["stop_at"], firmware.stop_at and firmware.stop_at.pattern.decode("latin-1"))
                self.assertEqual(firmwares.from_json(kept, plain), dataclasses.replace(
                    firmware, alive=b"", dialog=(), stop_at=None))
        self.assertIsInstance(firmwares.by_name("x64", "u-boot").stop_at, re.Pattern)
        self.assertEqual(firmwares.from_json({"bits": 32}, ["bits", "display"]), firmwares.Firmware(bits=32))
        with self.assertRaises(ValueError):
            firmwares.from_json(["bits"], ["bits"])


if __name__ == "__main__":
    unittest.main()
