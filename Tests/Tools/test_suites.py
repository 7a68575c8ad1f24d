# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A firmware's kept boots as a report.Suite (kavu.report.suites.collect),
over a boot kept from a real one: a case for the boot and one per check,
seconds where something was timed and None where nothing was (a skipped
check, a check a failed boot left unchecked, a boot that kept no record of
its time); the report then shows no seconds for those. What ran, as the
stored boots of both generations name it: the shell's ver, the
firmware's own words, the QEMU line, or "not recorded"."""
import json
import os
import re
import shutil
import tempfile
import unittest

from test_checks import BOOTS, current_lines, current_verdicts
from kavu.boot import qemu  # noqa: E402 (test_checks put Tools on the path)
from kavu.model import firmwares  # noqa: E402
from kavu.report import report, suites  # noqa: E402


class Collect(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.out)
        kept = os.path.join(BOOTS, "x64.u-boot.shell")
        for scenario in ("shell", "bootmgr"):
            os.makedirs(os.path.join(self.out, scenario))
            shutil.copy(os.path.join(kept, "firmware.json"), os.path.join(self.out, scenario))
        with open(os.path.join(kept, "serial.log"), "rb") as f:
            log = current_verdicts(current_lines(f.read()))
        with open(os.path.join(self.out, "shell", "serial.log"), "wb") as f:
            f.write(log)
        with open(os.path.join(self.out, "shell", "boot.json"), "w") as f:
            f.write('{"started": 1798156800.0, "seconds": 2.5}\n')
        firmware = firmwares.KINDS["u-boot"].firmware("x64")
        self.suite = suites.collect(firmware, self.out, ["shell", "bootmgr"], [None, "QEMU still running after 60 s"])

    def test_seconds_where_timed(self):
        shell = [c for c in self.suite.cases if c.boot == "shell"]
        bootmgr = [c for c in self.suite.cases if c.boot == "bootmgr"]
        self.assertEqual(shell[0].name, "boot")
        self.assertEqual(shell[0].seconds, 2.5)
        self.assertIsNone(bootmgr[0].seconds, "a boot without its record was not timed")
        self.assertEqual([c.name for c in bootmgr[1:] if c.seconds is not None], [])
        judged = [c for c in shell[1:] if c.skipped is None]
        self.assertTrue(judged)
        self.assertEqual([c.name for c in judged if not isinstance(c.seconds, float)], [])
        skipped = [c for c in shell if c.skipped is not None]
        self.assertTrue(skipped, "the stored boot kept no screen: its screen checks skip")
        self.assertEqual([c.name for c in skipped if c.seconds is not None], [])

    def test_the_page_shows_no_seconds_not_timed(self):
        page = report.page([self.suite], "Kavu check")
        rows = re.findall(r'data-boot="([^"]*)" data-check="([^"]*)"[^\n]*<td class="seconds">([^<]*)</td>', page)
        took = {(boot, check): shown for boot, check, shown in rows}
        self.assertEqual(len(took), len(self.suite.cases))
        for case in self.suite.cases:
            with self.subTest(f"{case.boot}.{case.name}"):
                self.assertEqual(took[case.boot, case.name] == "", case.seconds is None)


SHELL_22 = "UEFI Interactive Shell v2.2, EDK II"
UBOOT_2023 = "U-Boot 2023.01+dfsg-2+deb12u3 (Jun 22 2026 - 08:38:07 +0000)"
UBOOT_2025 = "U-Boot 2025.01-3+deb13u1 (Jun 24 2026 - 09:07:15 +0000)"
# (stored boot, its shell's ver, the firmware as it names itself): read by
# hand from each serial log.
RAN = [
    ("x64.u-boot.shell", SHELL_22, f"{UBOOT_2023}; UEFI v2.100 (Das U-Boot, 0x20230100)"),
    ("trixie.aa64.u-boot.shell", SHELL_22, f"{UBOOT_2025}; UEFI v2.100 (Das U-Boot, 0x20250100)"),
    ("x64.edk2.shell", SHELL_22, "UEFI v2.70 (EDK II, 0x00010000)"),
    ("trixie.x64.own.shell", SHELL_22, "UEFI v2.70 (Debian distribution of EDK II, 0x00010000)"),
    ("trixie.aa64.u-boot.bootmgr", None, UBOOT_2025),
    ("trixie.x64.own.bootmgr", None, None),
]
LINE = "mkdir -p /tmp/k && cp /v.fd /tmp/k/vars.fd && qemu-system-x86_64 -machine q35 -drive 'file=/a b.img'"


class WhatRan(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def kept(self, boot, whose=None, line=None, log=None):
        """The stored boot's folder, its firmware record saying whose shell ran, its qemu.line holding line."""
        out = os.path.join(self.dir, boot)
        shutil.copytree(os.path.join(BOOTS, boot), out)
        if log is not None:
            with open(os.path.join(out, "serial.log"), "wb") as f:
                f.write(log)
        with open(os.path.join(out, "firmware.json")) as f:
            kept = {k: v for k, v in json.load(f).items() if k != "shell"}
        with open(os.path.join(out, "firmware.json"), "w") as f:
            json.dump({**kept, "shell": whose} if whose else kept, f)
        if line:
            with open(os.path.join(out, qemu.LINE), "w") as f:
                f.write(line + "\n")
        return out

    def test_as_each_stored_boot_names_it(self):
        for boot, shell, firmware in RAN:
            scenario = boot.rsplit(".", 1)[1]
            for whose, line in ((None, None), ("disk", LINE)):
                with self.subTest(boot=boot, recorded=bool(whose)):
                    found = suites.what_ran([scenario], [self.kept(boot, whose, line)])
                    shutil.rmtree(os.path.join(self.dir, boot))
                    self.assertEqual(found[suites.VERSION], firmware or "not printed on the serial line")
                    said = found[suites.SHELL]
                    if shell:
                        self.assertEqual(said, f"{shell} ({'the disk' if whose else 'whose: not recorded'}"
                                               + ("'s boot file)" if whose else ")"))
                    else:
                        self.assertEqual(said, "none ran: the boot manager started the images")
                    self.assertEqual(found[suites.line_key(scenario)], line or "not recorded")

    def test_a_shell_boot_without_ver(self):
        with open(os.path.join(BOOTS, "x64.edk2.shell", "serial.log"), "rb") as f:
            log = f.read().replace(b"\x1b[40mver\r\n", b"\x1b[40mvol\r\n")
        found = suites.what_ran(["shell"], [self.kept("x64.edk2.shell", "firmware", log=log)])
        self.assertEqual(found[suites.SHELL], "no ver on the serial line (the firmware's own)")

    def test_hostile_words_bounded_and_escaped_in_every_report(self):
        hostile = "\x1b]0;pwned\x07<script>x</script>\u202e".encode()
        log = (b"U-Boot 2099.01" + hostile + b"A" * 100000 + b"\r\n"
               b"FS0:\\> ver\r\nUEFI Interactive Shell v9" + hostile + b"\r\n" + hostile + b"\r\n"
               b"UEFI v2.70 (" + hostile + b")\r\nFS0:\\> ")
        out = self.kept("x64.u-boot.shell", "disk", log=log)
        found = suites.what_ran(["shell"], [out])
        self.assertLess(len(found[suites.VERSION]), 1000)
        self.assertIn("\x1b]0;pwned", found[suites.SHELL])  # as it came: the reports escape it
        suite = report.Suite("x64 U-Boot", "x64", "u-boot", [report.Case("kavu.x64.u-boot.shell", "boot", 1.0)], 1.0,
                             found)
        for made in (report.markdown([suite], "t"), report.page([suite], "t"), report.junit([suite]).decode()):
            with self.subTest(made[:20]):
                for raw in ("\x1b", "\x07", "<script>", "\u202e"):
                    self.assertNotIn(raw, made)
                self.assertIn("pwned", made)


if __name__ == "__main__":
    unittest.main()
