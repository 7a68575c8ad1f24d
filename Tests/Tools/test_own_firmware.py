"""A pflash pair the user names: every kind of bad input is refused with one
line naming it, before QEMU starts; a good pair is taken as it is, with
the size the Arm flash bank pads its copies to."""
import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools"))
sys.path.insert(0, HERE)
import firmwares  # noqa: E402
from test_extract_shell import firmware  # noqa: E402

VOLUME = firmware()  # a firmware volume, 4 KiB of free space in front


def sized(n):
    return (VOLUME + b"\xff" * n)[:n]


class OwnFirmware(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        # QEMU and the disk tools need not be installed for these checks.
        patcher = mock.patch.object(firmwares, "debian", lambda arch: dict(firmwares.ARCHES[arch]))
        patcher.start()
        self.addCleanup(patcher.stop)

    def file(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_refuses_bad_input_naming_it(self):
        good = self.file("good.fd", sized(64 << 10))
        cases = [
            ("x64", os.path.join(self.dir.name, "missing.fd"), good, "FIRMWARE=", "No such file or directory"),
            ("x64", good, os.path.join(self.dir.name, "missing.fd"), "VARS=", "No such file or directory"),
            ("x64", good, "", "VARS is not set", ""),
            ("x64", self.dir.name, good, "FIRMWARE=", "Is a directory"),
            ("x64", self.file("odd.fd", sized(10000)), good, "10000 bytes", "4096-byte flash sectors"),
            ("ia32", self.file("empty.fd", b""), good, "0 bytes", "sectors"),
            ("x64", self.file("big.fd", sized(8 << 20)), good, "together", "at most 8388608"),
            ("aa64", self.file("huge.fd", sized((64 << 20) + 4096)), good, "67112960 bytes", "1 to 67108864"),
            ("x64", self.file("zeros.fd", b"\0" * 8192), good, "FIRMWARE=", "no firmware volume"),
        ]
        for arch, code, vars_file, *words in cases:
            with self.subTest(arch=arch, code=os.path.basename(code), vars=os.path.basename(vars_file)):
                with self.assertRaises(firmwares.FirmwareInputError) as caught:
                    firmwares.own(arch, code, vars_file, self.dir.name)
                message = str(caught.exception)
                self.assertNotIn("\n", message)
                for word in words:
                    self.assertIn(word, message)

    def test_takes_a_good_pair_and_names_the_arm_bank_size(self):
        # A blank variable store is a good one.
        code, vars_file = self.file("code.fd", sized(1 << 20)), self.file("vars.fd", b"\0" * (128 << 10))
        before = sorted(os.listdir(self.dir.name))
        spec = firmwares.own("x64", code, vars_file, self.dir.name)
        self.assertEqual((spec["code"], spec["vars"], spec["code_size"], spec["vars_size"]), (code, vars_file, None, None))

        # The Arm bank takes 64 MiB: the runner pads copies to that; own()
        # writes nothing.
        spec = firmwares.own("aa64", code, vars_file, self.dir.name)
        self.assertEqual((spec["code"], spec["vars"], spec["code_size"], spec["vars_size"]),
                         (code, vars_file, 64 << 20, 64 << 20))
        self.assertEqual(sorted(os.listdir(self.dir.name)), before)
        self.assertEqual((os.path.getsize(code), os.path.getsize(vars_file)), (1 << 20, 128 << 10))

    def test_refuses_a_target_without_pflash_firmware(self):
        good = self.file("good.fd", sized(64 << 10))
        for arch, words in (("riscv64", ["ARCH=riscv64", "FIRMWARE=u-boot"]), ("mips", ["ARCH=mips", "not a target"])):
            with self.subTest(arch=arch):
                with self.assertRaises(firmwares.FirmwareInputError) as caught:
                    firmwares.own(arch, good, good, self.dir.name)
                for word in words:
                    self.assertIn(word, str(caught.exception))

if __name__ == "__main__":
    unittest.main()
