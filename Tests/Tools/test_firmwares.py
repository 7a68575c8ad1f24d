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


class UsersFiles(unittest.TestCase):
    """A folder for the files a user names, QEMU and the disk tools taken as installed."""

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


class OwnFirmware(UsersFiles):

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


class ShellsKept(UsersFiles):
    """Whether a file holds a shell is kept between runs by its bytes (and
    the reader's): a verdict taken is the file's own, whatever its path."""

    def setUp(self):
        super().setUp()
        patcher = mock.patch.dict(os.environ, {"XDG_CACHE_HOME": os.path.join(self.dir.name, "cache")})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.kept = os.path.join(self.dir.name, "cache", "kavu", firmwares.KEPT_SHELLS)
        self.with_shell = sized(1 << 20)
        self.without = sized(1 << 20, firmware(shell_name=OTHER) + image(X64))

    def holds(self, path):
        """(holds_shell as a new run says it, how often it read the volumes)."""
        firmwares._shell_of.cache_clear()
        with mock.patch.object(firmwares.volumes, "shell_in", wraps=firmwares.volumes.shell_in) as reads:
            return firmwares.holds_shell(path), reads.call_count

    def test_read_once_then_taken_by_the_bytes(self):
        code = self.file("code.fd", self.with_shell)
        self.assertEqual(self.holds(code), (True, 1))
        self.assertEqual(self.holds(code), (True, 0))
        self.assertEqual(self.holds(self.file("elsewhere.fd", self.with_shell)), (True, 0))
        # Other bytes of the same size at the same path: read anew.
        self.file("code.fd", self.without)
        self.assertEqual(self.holds(code), (False, 1))
        self.assertEqual(self.holds(code), (False, 0))
        self.file("code.fd", self.with_shell)
        self.assertEqual(self.holds(code), (True, 0))
        # Another reader's verdicts are not its own.
        with mock.patch.object(firmwares, "_reader", lambda: "0" * 64):
            self.assertEqual(self.holds(code), (True, 1))

    def test_a_broken_cache_is_read_past(self):
        code = self.file("code.fd", self.with_shell)
        os.makedirs(os.path.dirname(self.kept))
        for broken in ("garbage", "fifo", "folder"):
            with self.subTest(broken=broken):
                if broken == "garbage":
                    with open(self.kept, "wb") as f:
                        f.write(b"\xff\xfe not lines\n\0" * 100)
                elif broken == "fifo":
                    os.remove(self.kept)
                    os.mkfifo(self.kept)  # read as a file, it would block the run
                else:
                    os.remove(self.kept)
                    os.mkdir(self.kept)
                self.assertEqual(self.holds(code), (True, 1))
                self.assertEqual(self.holds(self.file("none.fd", self.without)), (False, 1))
        os.rmdir(self.kept)
        self.assertEqual(self.holds(code), (True, 1))
        self.assertEqual(self.holds(code), (True, 0))  # written again

    @mock.patch.object(firmwares, "SHELLS_KEPT", 4)
    def test_the_newest_are_kept(self):
        paths = [self.file(f"{n}.fd", self.without[:-8] + n.to_bytes(8, "little")) for n in range(5)]
        for path in paths:
            self.assertEqual(self.holds(path), (False, 1))
        with open(self.kept) as f:
            self.assertEqual(len(f.read().splitlines()), 4)
        self.assertEqual(self.holds(paths[-1]), (False, 0))
        self.assertEqual(self.holds(paths[0]), (False, 1))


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


def descriptor_json(code, template, features=(), architecture="i386", machines=("pc-q35-*",)):
    return json.dumps({"mapping": {"device": "flash", "executable": {"filename": code, "format": "raw"},
                                   "nvram-template": {"filename": template, "format": "raw"}},
                       "targets": [{"architecture": architecture, "machines": list(machines)}],
                       "features": list(features)})


class Releases(unittest.TestCase):
    """A release's firmware unpacked in a root: the build chosen by what it
    holds, its machine line from QEMU's descriptor of it, else the table."""

    def setUp(self):
        patcher = mock.patch.object(firmwares, "installed", lambda firmware, *args: firmware)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.root = self.dir.name

    def put(self, name, data):
        path = os.path.join(self.root, name.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path

    def ia32_builds(self, plain_shell, secboot_shell):
        with_shell = sized(1 << 20, firmware(shell_sections=section(0x10, image(IA32))) + image(IA32))
        without = sized(1 << 20, firmware(shell_name=OTHER) + image(IA32))
        self.put("/usr/share/OVMF/OVMF32_CODE_4M.fd", with_shell if plain_shell else without)
        self.put("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", with_shell if secboot_shell else without)
        self.put("/usr/share/OVMF/OVMF32_VARS_4M.fd", bytes(4096))

    def test_the_first_build_holding_a_shell(self):
        # (plain holds a shell, secboot does, the build booted, which shell runs)
        cases = [(True, False, "OVMF32_CODE_4M.fd", "firmware"), (False, True, "OVMF32_CODE_4M.secboot.fd", "firmware"),
                 (True, True, "OVMF32_CODE_4M.fd", "firmware"), (False, False, "OVMF32_CODE_4M.fd", "disk")]
        for plain, secboot, booted, shell in cases:
            with self.subTest(plain=plain, secboot=secboot):
                self.ia32_builds(plain, secboot)
                made = firmwares.by_name("ia32", release="trixie", root=self.root)
                self.assertEqual((os.path.basename(made.code), made.shell, made.release), (booted, shell, "trixie"))
                # No descriptor: the table's machine line for that build.
                secure = booted.endswith("secboot.fd")
                self.assertEqual(made.machine, tuple(targets.Q35_SECURE if secure else targets.Q35))
                self.assertEqual(firmwares.shell_source("ia32", "trixie", self.root), made.code)

    def test_the_descriptor_says_the_machine_and_vars(self):
        self.ia32_builds(False, False)
        self.put("/usr/share/qemu/firmware/50-secure.json", descriptor_json(
            "/usr/share/OVMF/OVMF32_CODE_4M.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd", ["requires-smm"]))
        made = firmwares.by_name("ia32", release="trixie", root=self.root)
        self.assertEqual(made.machine, tuple(targets.Q35_SECURE))
        self.assertTrue(made.descriptor.endswith("50-secure.json"))
        # Without requires-smm the secure pflash goes too, where the table had it.
        plain = firmwares.described(dataclasses.replace(made, descriptor=None), self.root)
        self.assertEqual(plain.machine, tuple(targets.Q35_SECURE))
        self.put("/usr/share/qemu/firmware/50-secure.json", descriptor_json(
            "/usr/share/OVMF/OVMF32_CODE_4M.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd", [],
            machines=("pc-i440fx-*", "pc-q35-*")))
        self.assertEqual(firmwares.described(made, self.root).machine, tuple(targets.Q35))
        # A user's code with no VARS gets the descriptor's template.
        own = firmwares.by_name("ia32", os.path.join(self.root, "usr/share/OVMF/OVMF32_CODE_4M.fd"))
        self.assertEqual((own.kind, own.vars, own.shell),
                         (firmwares.OWN, os.path.join(self.root, "usr/share/OVMF/OVMF32_VARS_4M.fd"), "disk"))

    def test_a_descriptor_that_does_not_fit_is_refused_in_one_line(self):
        self.ia32_builds(True, False)
        code, template = "/usr/share/OVMF/OVMF32_CODE_4M.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd"
        cases = [(descriptor_json(code, template, architecture="x86_64"),
                  "says it is firmware for x86_64, not for ia32"),
                 (descriptor_json(code, template, machines=("isapc",)), "names machines isapc"),
                 ("{", "not JSON")]
        for text, said in cases:
            with self.subTest(said=said):
                self.put("/usr/share/qemu/firmware/60.json", text)
                with self.assertRaises(firmwares.FirmwareInputError) as caught:
                    firmwares.by_name("ia32", release="trixie", root=self.root)
                self.assertIn(said, str(caught.exception))
                self.assertEqual(len(str(caught.exception).splitlines()), 1)

    def test_each_release_has_its_own_files(self):
        # What Debian ships per release (its packages' file lists), not what the table computes.
        self.assertEqual(targets.table("ia32", "edk2", "bookworm")["code"], "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
        self.assertIn("/usr/share/OVMF/OVMF32_CODE_4M.fd", [b["code"] for b in targets.builds(
            targets.table("ia32", "edk2", "trixie"))])
        self.assertEqual([a for a in targets.arches() if targets.has(a, "edk2", "sid")], ["x64", "aa64"])
        self.assertEqual(targets.firmware_packages("x64", ("edk2",), "sid"), ["qemu-system-x86", "ovmf-generic"])
        self.assertEqual(targets.table("x64", "secure-boot", "sid")["key"],
                         "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key")
        with self.assertRaises(firmwares.FirmwareInputError) as caught:
            firmwares.by_name("ia32", "edk2", release="sid", root=self.root)
        self.assertIn("Debian sid has no", str(caught.exception))
        # Where the release has no EDK II for the target, its U-Boot is the default.
        self.assertEqual(firmwares.by_name("ia32", release="sid", root=self.root).kind, "u-boot")
        with self.assertRaises(firmwares.FirmwareInputError) as caught:
            firmwares.by_name("x64", release="potato")
        self.assertIn("RELEASE=potato", str(caught.exception))

    def test_the_system_release(self):
        cases = [('VERSION_ID="12"\nVERSION_CODENAME=bookworm\nID=debian\n', "bookworm"),
                 ('VERSION_ID="13"\nVERSION_CODENAME=trixie\nID=debian\n', "trixie"),
                 ('PRETTY_NAME="Debian GNU/Linux forky/sid"\nVERSION_CODENAME=forky\nID=debian\n', "sid"),
                 ('VERSION_ID="24.04"\nVERSION_CODENAME=noble\nID=ubuntu\n', "trixie"), ("", "trixie")]
        for text, release in cases:
            with self.subTest(text=text):
                self.assertEqual(targets.system_release(self.put("os-release", text)), release)
        self.assertEqual(targets.system_release("/no/such/file"), "trixie")

    def test_a_root_names_its_release_by_its_changelogs(self):
        import gzip
        for package, line in (("opensbi", "opensbi (1.6-1) unstable; urgency=medium"),
                              ("ovmf", "edk2 (2025.02-8+deb13u1) trixie; urgency=medium")):
            os.makedirs(os.path.join(self.root, "usr/share/doc", package))
            with gzip.open(os.path.join(self.root, "usr/share/doc", package, "changelog.Debian.gz"), "wt") as f:
                f.write(line + "\n\n  * a change\n")
        self.assertEqual(firmwares.root_release(self.root), "trixie")
        os.remove(os.path.join(self.root, "usr/share/doc/ovmf/changelog.Debian.gz"))
        self.assertEqual(firmwares.root_release(self.root), "sid")
        self.assertEqual(firmwares.root_release(os.path.join(self.root, "nothing")), "")


class Choices(UsersFiles):
    """SHELL=, KEY= and CERT=, and a U-Boot of the user's."""

    def test_which_shell_runs(self):
        vars_file = self.file("vars.fd", bytes(4096))
        with_shell = self.file("shell.fd", sized(1 << 20))
        without = self.file("none.fd", sized(1 << 20, firmware(shell_name=OTHER) + image(X64)))
        # (code, SHELL=, the shell that runs or the refusal's words)
        cases = [(with_shell, "", "firmware"), (with_shell, "disk", "disk"), (with_shell, "firmware", "firmware"),
                 (without, "", "disk"), (without, "firmware", "carries no UEFI Shell; SHELL=disk"),
                 (with_shell, "both", "SHELL=both: one of firmware, disk")]
        for code, choice, said in cases:
            with self.subTest(code=os.path.basename(code), shell=choice):
                try:
                    self.assertEqual(firmwares.by_name("x64", code, vars_file, shell_from=choice).shell, said)
                except firmwares.FirmwareInputError as e:
                    self.assertIn(said, str(e))
                    self.assertEqual(len(str(e).splitlines()), 1)
        with self.assertRaises(firmwares.FirmwareInputError) as caught:
            firmwares.by_name("x64", "secure-boot", shell_from="disk")
        self.assertIn("run no shell", str(caught.exception))

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    def test_a_db_key_signs_the_boots(self):
        from kavu.judge import judging
        key, cert, locked = (os.path.join(self.dir.name, n) for n in ("db.key", "db.pem", "locked.key"))
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                     "-subj", "/CN=Kavu test db")
        self.openssl("pkey", "-in", key, "-aes256", "-passout", "pass:other", "-out", locked)
        code, vars_file = self.file("code.fd", sized(1 << 20)), self.file("vars.fd", bytes(4096))
        made = firmwares.by_name("x64", code, vars_file, key=key, cert=cert)
        self.assertEqual((made.signed, made.key, made.cert, made.passphrase, made.shell),
                         (True, key, cert, None, firmwares.SHELL_NONE))
        self.assertEqual(judging.boots_of(made), ["secure_signed", "secure_refused"])
        self.assertEqual(judging.boots_of(firmwares.by_name("x64", code, vars_file)), ["shell", "bootmgr"])
        cases = [({"key": key}, "CERT is not set"), ({"cert": cert}, "KEY is not set"),
                 ({"key": cert, "cert": cert}, f"KEY={cert}: not a private key"),
                 ({"key": locked, "cert": cert}, f"KEY={locked}: not a private key openssl reads without a "),
                 ({"key": key + ".missing", "cert": cert}, "not a file")]
        for given, said in cases:
            with self.subTest(given=given):
                with self.assertRaises(firmwares.FirmwareInputError) as caught:
                    firmwares.by_name("x64", code, vars_file, **given)
                self.assertIn(said, str(caught.exception))
                self.assertEqual(len(str(caught.exception).splitlines()), 1)
        with self.assertRaises(firmwares.FirmwareInputError) as caught:
            firmwares.by_name("x64", "u-boot", key=key, cert=cert)
        self.assertIn("EDK II firmware's Secure Boot", str(caught.exception))
        with self.assertRaises(firmwares.FirmwareInputError) as caught:
            firmwares.by_name("x64", code, vars_file, shell=True, key=key, cert=cert)
        self.assertIn("make run and make debug boot the UEFI Shell", str(caught.exception))

    def test_a_u_boot_of_the_users(self):
        uboot = self.file("u-boot.bin", b"\0" * 4096 + b"U-Boot 2025.01 (Jan 01 2025)" + b"\0" * 4096)
        for arch in ("ia32", "x64", "aa64", "arm", "riscv64"):
            with self.subTest(arch=arch):
                for named in (uboot, "u-boot:" + uboot):
                    made = firmwares.by_name(arch, named)
                    debian = firmwares.KINDS["u-boot"].firmware(arch)
                    self.assertEqual((made.kind, made.bootmgr, made.lf_to_crlf, made.watch),
                                     (firmwares.OWN_UBOOT, "u-boot", True, (uboot,)))
                    # Debian's machine line, the user's file where it loads U-Boot.
                    self.assertEqual(firmwares.machine_files(made)[-1], uboot)
                    self.assertEqual(len(made.machine), len(debian.machine))
                    self.assertEqual(firmwares.machine_files(made)[:-1], firmwares.machine_files(debian)[:-1])
        not_uboot = self.file("other.bin", b"\0" * 8192)
        cases = [("u-boot:" + not_uboot, "", "no U-Boot in it"), ("u-boot:" + uboot, uboot, "U-Boot takes no VARS"),
                 (not_uboot, "", "no firmware volume (_FVH) in it")]
        for named, vars_file, said in cases:
            with self.subTest(named=named):
                with self.assertRaises(firmwares.FirmwareInputError) as caught:
                    firmwares.by_name("aa64", named, vars_file)
                self.assertIn(said, str(caught.exception))
