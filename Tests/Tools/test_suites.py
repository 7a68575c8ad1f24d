# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A firmware's kept boots as a report.Suite (kavu.report.suites.collect),
over a boot kept from a real one: a case for the boot and one per check,
seconds where something was timed and None where nothing was (a skipped
check, a check a failed boot left unchecked, a boot that kept no record of
its time); the report then shows no seconds for those."""
import os
import re
import shutil
import tempfile
import unittest

from test_checks import BOOTS, current_lines, current_verdicts
from kavu.model import firmwares  # noqa: E402 (test_checks put Tools on the path)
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


if __name__ == "__main__":
    unittest.main()
