# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The console suite's checks (console_checks.py) on the serial logs of real
shell boots kept in consoles/ARCH.KIND.shell (make check on Debian 12's
EDK II and U-Boot for x64, ia32, aa64 and arm, with the suite's run): each
firmware fails exactly its known faults, each as KNOWN words it, and the
firmware tests' reading of them (as_expected) turns each into a pass and
anything else into a failure."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools"))
from kavu.formats import transcript  # noqa: E402
from kavu.judge import console_checks, scenarios  # noqa: E402
from kavu.model import firmwares  # noqa: E402

CONSOLES = os.path.join(HERE, "consoles")


def judged(boot, edits=()):
    """({check: (state, what it said)} of the console checks, the firmware)
    for the kept boot, each (old, new) of edits applied to its log."""
    with open(os.path.join(CONSOLES, boot, "serial.log"), "rb") as f:
        log = f.read()
    for old, new in edits:
        assert old in log, old
        log = log.replace(old, new)
    with tempfile.TemporaryDirectory() as out:
        shutil.copy(os.path.join(CONSOLES, boot, scenarios.FIRMWARE_JSON), out)
        with open(os.path.join(out, "serial.log"), "wb") as f:
            f.write(log)
        firmware = scenarios.kept_firmware(out)
        cases = {console_checks.PREFIX + v.name for v in transcript.verdicts(log, transcript.CONSOLE_VERDICT)}
        # The checks of the whole run only where the log has every case of today.
        runs = set(console_checks.checks()) - {console_checks.PREFIX + c for c in console_checks.CASES}
        names = cases | (runs if cases == {console_checks.PREFIX + c for c in console_checks.CASES} else set())
        found = scenarios.judge("shell", out, names)
    return {n: (state, said) for n, (state, said, _) in found.items()}, firmware


def nth(data, old, new, n):
    """data with the n-th (from 1) occurrence of old replaced by new."""
    at = -1
    for _ in range(n):
        at = data.index(old, at + 1)
    return data[:at] + new + data[at + len(old):]


# Bugs only the serial line shows, each replayed in an edited copy of a
# clean log (U-Boot's, which has none of them): (name, boot, edit of the
# log, the console checks that must fail; every other as before).
SERIAL_BUGS = [
    # TerminalDxe's cursor move for a three-digit column (edk2 pull 11295).
    ("three_digit_column", "x64.u-boot.shell", lambda log: nth(log, b"\x1b[1;80H", b"\x1b[1;@3C", 1),
     {"console_serial_escapes"}),
    # CursorRow no longer where the serial cursor is (edk2 issue 12689).
    ("cursor_row_off", "x64.u-boot.shell",
     lambda log: nth(log, b"\x1b[25;1Hkavu-console: ", b"\x1b[24;1Hkavu-console: ", 12), {"console_serial_cursor"}),
    # The colours not put back: the verdicts after drawn in red.
    ("attribute_left", "x64.u-boot.shell",
     lambda log: nth(log, b"\x1b[25;1Hkavu-console: reset:", b"\x1b[0;31;40m\x1b[25;1Hkavu-console: reset:", 1),
     {"console_serial_attribute"}),
]


class RealConsoles(unittest.TestCase):
    def test_each_firmware_fails_exactly_its_known_faults(self):
        for boot in sorted(os.listdir(CONSOLES)):
            with self.subTest(boot=boot):
                found, firmware = judged(boot)
                known = console_checks.known(firmware)
                self.assertTrue(known, "every Debian 12 firmware here has known faults")
                failed = {n: said for n, (state, said) in found.items() if state == "fail"}
                self.assertEqual(failed, known)
                expected = {n: console_checks.as_expected(firmware, n, state, said)[0]
                            for n, (state, said) in found.items()}
                self.assertEqual(set(expected.values()), {"ok"})

    def test_a_fault_gone_or_changed_fails_in_the_firmware_tests(self):
        bad = b"kavu-console: output_bs: FAIL "
        at = "console_output_bs"
        gone = [(bad + b'OutputString "<BS>" at (0, 1): CursorColumn 99, expected 0', b"kavu-console: output_bs: ok"),
                (b"26 ok, 4 failed", b"27 ok, 3 failed")]
        changed = [(b"CursorColumn 99, expected 0", b"CursorColumn 98, expected 0")]
        for edits, why in ((gone, "got ok"), (changed, "got fail")):
            with self.subTest(why):
                found, firmware = judged("aa64.edk2.shell", edits)
                state, said = console_checks.as_expected(firmware, at, *found[at])
                self.assertEqual(state, "fail")
                self.assertIn(why, said)

    def test_each_serial_bug_fails_exactly_its_checks(self):
        clean, firmware = judged("x64.u-boot.shell")
        before = {n for n, (state, _) in clean.items() if state == "fail"}
        for name, boot, edit, failing in SERIAL_BUGS:
            with self.subTest(name):
                with open(os.path.join(CONSOLES, boot, "serial.log"), "rb") as f:
                    log = f.read()
                found, _ = judged(boot, [(log, edit(log))])
                self.assertEqual({n for n, (state, _) in found.items() if state == "fail"} - before, failing)

    def test_known_faults_worded_for_the_targets_width(self):
        for arch, bits, status in (("ia32", 32, "0x80000003"), ("x64", 64, "0x8000000000000003")):
            with self.subTest(arch):
                said = console_checks.known(firmwares.Firmware(kind="edk2", arch=arch, bits=bits))
                self.assertIn(f"status {status}, expected", said["console_output_wrap"])
        self.assertEqual(console_checks.known(firmwares.Firmware(kind="own", arch="x64")), {})

    def test_every_known_fault_is_a_case(self):
        for (kind, arches), faults in console_checks.KNOWN.items():
            with self.subTest(kind=kind, arches=arches):
                runs = {n[len(console_checks.PREFIX):] for n in console_checks.checks()} - set(console_checks.CASES)
                self.assertLessEqual(set(faults), set(console_checks.CASES) | runs)
                self.assertIn(kind, firmwares.KINDS)


if __name__ == "__main__":
    unittest.main()
