# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The console suite's checks (console_checks.py) on the serial logs of real
shell boots kept in consoles/RELEASE.ARCH.KIND.shell (make check on the
EDK II and U-Boot of Debian 12, 13 and unstable for each target they have,
with the suite's run): each firmware fails exactly its known faults, each
as KNOWN words it for its release, and the firmware tests' reading of them
(as_expected) turns each into a pass and anything else into a failure."""
import dataclasses
import gzip
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools"))
from kavu.formats import transcript  # noqa: E402
from kavu.judge import console_checks, scenarios  # noqa: E402
from kavu.report import suites  # noqa: E402
from kavu.model import firmwares, targets  # noqa: E402
import matrix  # noqa: E402

CONSOLES = os.path.join(HERE, "consoles")
# The checks of the screen the suite left: these boots keep no screens
# (test_screen judges boots that do).
SCREENS_ONLY = console_checks.READS_SCREEN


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
        runs = set(console_checks.checks()) - {console_checks.PREFIX + c for c in console_checks.CASES} - \
            SCREENS_ONLY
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
    ("three_digit_column", "bookworm.x64.u-boot.shell", lambda log: nth(log, b"\x1b[1;80H", b"\x1b[1;@3C", 1),
     {"console_serial_escapes"}),
    # CursorRow no longer where the serial cursor is (edk2 issue 12689).
    ("cursor_row_off", "bookworm.x64.u-boot.shell",
     lambda log: nth(log, b"\x1b[25;1Hkavu-console: ", b"\x1b[24;1Hkavu-console: ", 12), {"console_serial_cursor"}),
    # The colours not put back: the verdicts after drawn in red.
    ("attribute_left", "bookworm.x64.u-boot.shell",
     lambda log: nth(log, b"\x1b[25;1Hkavu-console: reset:", b"\x1b[0;31;40m\x1b[25;1Hkavu-console: reset:", 1),
     {"console_serial_attribute"}),
]


class RealConsoles(unittest.TestCase):
    def test_each_firmware_fails_exactly_its_known_faults(self):
        for boot in sorted(os.listdir(CONSOLES)):
            with self.subTest(boot=boot):
                found, firmware = judged(boot)
                known = {n: said for n, said in console_checks.known(firmware).items() if n not in SCREENS_ONLY}
                self.assertTrue(known, "every Debian firmware here has known faults")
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
                found, firmware = judged("bookworm.aa64.edk2.shell", edits)
                state, said = console_checks.as_expected(firmware, at, *found[at])
                self.assertEqual(state, "fail")
                self.assertIn(why, said)

    def test_the_matrix_cell_tells_known_faults_from_others(self):
        # make matrix's console column over a kept boot: its known faults
        # by name; a fault that changed as a failure of its own.
        changed = [(b"CursorColumn 99, expected 0", b"CursorColumn 98, expected 0")]
        for edits, other in (((), None), (changed, "console_output_bs")):
            with self.subTest(other=other), tempfile.TemporaryDirectory() as out:
                folder = os.path.join(out, "shell")
                os.makedirs(folder)
                kept = os.path.join(CONSOLES, "trixie.aa64.edk2.shell")
                shutil.copy(os.path.join(kept, scenarios.FIRMWARE_JSON), folder)
                with open(os.path.join(kept, "serial.log"), "rb") as f:
                    log = f.read()
                for old, new in edits:
                    log = log.replace(old, new)
                with open(os.path.join(folder, "serial.log"), "wb") as f:
                    f.write(log)
                firmware = scenarios.kept_firmware(folder)
                shown = matrix.console(suites.collect(firmware, out, ["shell"], [None]), firmware)
                self.assertEqual(shown.state, "fail")
                named = shown.text.split("; known: ")[1].split(";")[0].split(", ")
                faults = {n[len(console_checks.PREFIX):] for n in console_checks.known(firmware)
                          if n not in SCREENS_ONLY}
                self.assertEqual(set(named), faults - ({other[len(console_checks.PREFIX):]} if other else set()))
                self.assertEqual(f"; FAIL {other}: " in shown.text, bool(other))

    def test_each_serial_bug_fails_exactly_its_checks(self):
        clean, firmware = judged("bookworm.x64.u-boot.shell")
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
                said = console_checks.known(firmwares.Firmware(kind="edk2", arch=arch, bits=bits, release="bookworm"))
                self.assertIn(f"status {status}, expected", said["console_output_wrap"])
        self.assertEqual(console_checks.known(firmwares.Firmware(kind="own", arch="x64")), {})

    def test_each_release_has_its_own_faults(self):
        # The same target and kind, another generation: other faults, and
        # none where the release is not known (a firmware of one's own).
        said = {r: console_checks.known(firmwares.Firmware(kind="edk2", arch="x64", release=r))
                for r in (*targets.RELEASES, "")}
        self.assertIn("console_output_unknown_glyph", said["bookworm"])
        self.assertNotIn("console_output_unknown_glyph", said["trixie"])
        self.assertIn("console_test_string_undrawable", said["trixie"])
        self.assertNotIn("console_serial_escapes", said["sid"])
        self.assertEqual(len({tuple(sorted(f.items())) for f in said.values()}), len(said))
        self.assertEqual(said[""], {})
        # Told by whose firmware it is, not by the kind's name: a copy of a
        # release's EDK II given as one's own has that release's faults.
        own = firmwares.Firmware(kind="own", arch="x64", release="trixie")
        self.assertEqual(console_checks.known(own), said["trixie"])

    def test_a_users_u_boot_from_a_release_has_its_faults(self):
        # A U-Boot file in a release's unpacked root, named FIRMWARE=PATH.
        with tempfile.TemporaryDirectory() as root, \
                mock.patch.object(firmwares, "installed", lambda firmware, *args: firmware):
            for folder in ("usr/share/qemu/firmware", "usr/share/doc/u-boot-qemu", "usr/lib/u-boot"):
                os.makedirs(os.path.join(root, folder))
            with gzip.open(os.path.join(root, "usr/share/doc/u-boot-qemu/changelog.Debian.gz"), "wt") as f:
                f.write("u-boot (2025.01-3+deb13u1) trixie; urgency=medium\n")
            path = os.path.join(root, "usr/lib/u-boot/u-boot.rom")
            with open(path, "wb") as f:
                f.write(b"\0" * 4096 + b"U-Boot 2025.01-3+deb13u1" + b"\0" * 4096)
            mine = firmwares.by_name("x64", path)
        self.assertEqual((mine.kind, mine.release), (firmwares.OWN_UBOOT, "trixie"))
        debian = firmwares.Firmware(kind="u-boot", arch="x64", bootmgr="u-boot", release="trixie")
        self.assertEqual(console_checks.known(mine), console_checks.known(debian))
        self.assertTrue(console_checks.known(mine))

    def test_a_stored_log_judged_as_another_release_fails(self):
        # Debian 13's x64 log held to Debian 12's faults: the faults it lost
        # and gained both fail in the firmware tests.
        found, firmware = judged("trixie.x64.edk2.shell")
        older = dataclasses.replace(firmware, release="bookworm")
        states = {n: console_checks.as_expected(older, n, state, said)[0] for n, (state, said) in found.items()}
        self.assertEqual({n for n, state in states.items() if state == "fail"},
                         {"console_output_unknown_glyph", "console_test_string_undrawable"})

    def test_every_known_fault_is_a_case(self):
        runs = {n[len(console_checks.PREFIX):] for n in console_checks.checks()} - set(console_checks.CASES)
        for row in console_checks.KNOWN:
            with self.subTest(row=row):
                self.assertLessEqual(set(row.faults), set(console_checks.CASES) | runs)
                self.assertIn(row.bootmgr, ("edk2", "u-boot"))  # a Firmware's bootmgr
                self.assertLessEqual(set(row.where), set(targets.RELEASES))
                for arches in row.where.values():
                    self.assertLessEqual(set(arches), set(targets.arches()))

    def test_one_fault_per_check_and_build(self):
        # Rows that overlap on a check would leave one of them unread.
        seen = {}
        for row in console_checks.KNOWN:
            for release, arches in row.where.items():
                for arch in arches:
                    for case in row.faults:
                        key = (row.bootmgr, release, arch, case)
                        self.assertNotIn(key, seen, f"{key} in two rows")
                        seen[key] = row

    def test_every_build_run_has_a_stored_log(self):
        # A release's row is read against a real run of that build.
        kept = set(os.listdir(CONSOLES))
        for row in console_checks.KNOWN:
            for release, arches in row.where.items():
                for arch in arches:
                    with self.subTest(release=release, arch=arch, bootmgr=row.bootmgr):
                        self.assertIn(f"{release}.{arch}.{row.bootmgr}.shell", kept)


if __name__ == "__main__":
    unittest.main()
