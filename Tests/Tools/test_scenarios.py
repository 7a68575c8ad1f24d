# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The scenarios' boots (scenarios.py) with QEMU stood in for: a firmware
that carries a UEFI Shell but finds nothing to boot is booted once more
with that very shell, taken out of it, as the disk's boot file; one that
starts its shell is booted once; the images signed with a user's key as
given, a Debian test key unlocked first."""
import dataclasses
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools"))
sys.path.insert(0, HERE)
from kavu.boot import disk, qemu  # noqa: E402
from kavu.formats import transcript  # noqa: E402
from kavu.judge import scenarios  # noqa: E402
from kavu.model import firmwares  # noqa: E402
from test_volumes import PE, firmware  # noqa: E402

BOOT_FILE = "EFI/BOOT/" + firmwares.REMOVABLE["x64"]
NOTHING = (b"BdsDxe: No bootable option or device was found.\r\n"
           b"BdsDxe: Press any key to enter the Boot Manager Menu.\r\n")


class OwnShell(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.code = os.path.join(self.dir.name, "CODE.fd")
        with open(self.code, "wb") as f:
            f.write(firmware())
        build = os.path.join(self.dir.name, "build")
        os.makedirs(os.path.join(build, "x64"))
        for name in ("Kavu.efi", "KavuCheck.efi", "KavuConsole.efi"):
            with open(os.path.join(build, "x64", name), "wb") as f:
                f.write(b"MZ " + name.encode())
        self.inputs = scenarios.Inputs("x64", build)
        self.firmware = dataclasses.replace(firmwares.ARCHES["x64"], code=self.code, vars=self.code, display=None)
        self.out = os.path.join(self.dir.name, "out")

    def boot(self, logs):
        """scenarios.boot's shell boot, each QEMU run saying the next of logs: what each run's disk held."""
        held, calls = [], []

        def booted(fw, disks, out, **kwargs):
            calls.append(kwargs.get("stop_at"))
            names = disk.names(disks[0])
            boot_file = next((n for n in names if n.upper() == BOOT_FILE), None)
            held.append(boot_file and disk.read(disks[0], boot_file))
            log = logs[len(calls) - 1]
            with open(os.path.join(out, "serial.log"), "wb") as f:
                f.write(log)
            return log
        with mock.patch.object(qemu, "boot", booted), mock.patch("sys.stdout"):
            scenarios.boot(self.inputs, self.firmware, "shell", self.out)
        return held, calls

    def test_booted_again_with_its_own_shell(self):
        held, calls = self.boot([b"BdsDxe: loading Boot0001\r\n" + NOTHING, b"the second boot\r\n"])
        self.assertEqual(len(held), 2)
        self.assertEqual(calls[0], transcript.BDS_NOTHING_TO_BOOT)
        # The second disk's boot file is the shell out of the firmware, byte for byte.
        with open(os.path.join(self.out, "Shell.efi"), "rb") as f:
            self.assertEqual(f.read(), PE)
        self.assertEqual(held, [None, PE])  # the first boot left it to the firmware
        with open(os.path.join(self.out, scenarios.FIRMWARE_JSON)) as f:
            self.assertEqual(json.load(f)["shell"], firmwares.SHELL_OWN_ON_DISK)
        with open(os.path.join(self.out, scenarios.NO_SHELL_LOG), "rb") as f:
            self.assertIn(b"No bootable option", f.read())

    def test_booted_once_where_it_starts_its_shell(self):
        held, _ = self.boot([b"UEFI Interactive Shell v2.2\r\n", b"never\r\n"])
        self.assertEqual(held, [None])
        self.assertFalse(os.path.exists(os.path.join(self.out, scenarios.NO_SHELL_LOG)))
        with open(os.path.join(self.out, scenarios.FIRMWARE_JSON)) as f:
            self.assertEqual(json.load(f)["shell"], firmwares.SHELL_FIRMWARE)


class Signing(unittest.TestCase):
    def test_a_users_key_as_given_a_test_key_unlocked(self):
        ran = []

        def run(cmd, **kwargs):
            ran.append(cmd)
            self.assertIs(kwargs.get("stdin"), subprocess.DEVNULL)  # no one is asked for a passphrase
            return subprocess.CompletedProcess(cmd, 0, b"")
        with tempfile.TemporaryDirectory() as out, mock.patch.object(subprocess, "run", run):
            users = firmwares.Firmware(key="/k/db.key", cert="/k/db.pem")
            scenarios.signed("/i/Kavu.efi", users, out)
            debian = firmwares.Firmware(key="/k/test.key", cert="/k/test.pem", passphrase="snakeoil")
            scenarios.signed("/i/Kavu.efi", debian, out)
        self.assertEqual([c[:2] for c in ran], [["sh", scenarios.SIGN], ["openssl", "pkey"], ["sh", scenarios.SIGN]])
        self.assertEqual(ran[0][2:4], ["/k/db.key", "/k/db.pem"])
        self.assertEqual(ran[2][3], "/k/test.pem")
        self.assertNotEqual(ran[2][2], "/k/test.key")  # the unlocked copy


if __name__ == "__main__":
    unittest.main()
