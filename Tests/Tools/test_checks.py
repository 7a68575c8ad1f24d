# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks (checks.py, and the scenarios' lists of them) on serial logs
kept from real boots, without a boot: each stored log as it is passes
every check of its boot, and each copy of it broken in one place fails
exactly the checks the table names. A log of garbage, or no boot at all,
fails every check, also under python3 -O.

The stored logs are in boots/ARCH.KIND.SCENARIO/ (serial.log and what the
boot kept of its firmware), Debian 13's in boots/trixie.ARCH.KIND.SCENARIO/.
Kavu's lines in them are brought to the text of today's (Tests/lines.json)
first, and their checker verdicts to the checker's list of today, a new
verdict as ok, so that new text or a new verdict needs no new logs."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools")
sys.path[:0] = [TOOLS, os.path.dirname(HERE)]
from kavu.formats import transcript  # noqa: E402
from kavu.judge import checks  # noqa: E402
from kavu.judge import console_checks  # noqa: E402
from kavu.judge import expected  # noqa: E402
from kavu.judge import scenarios  # noqa: E402
from kavu.model import firmwares  # noqa: E402
import lines  # noqa: E402

BOOTS = os.path.join(HERE, "boots")
# Kavu's lines as it wrote them when the logs were kept: what the stored logs
# hold, not what Kavu writes today (lines.LINES), which they are brought to.
RECORDED_LINES = [b"Test of gSt 1", b"Test of pKavu 2", b"Test of myConOut 3", b"TIRVO:Test of myConOut 4"]
LINES = [line.encode() for line in lines.LINES]
END = lines.END.encode()
# A checker run: its first verdict, ended as the console ends lines (U-Boot's
# CR CR LF), what came between, and its summary.
CHECKER_RUN = re.compile(rb"kavu-check: device_path: (ok|FAIL)[^\r\n]*(\r+\n)(.*?)"
                         rb"kavu-check: summary: \d+ ok, \d+ failed\r+\n", re.S)
NO_SHELL = expected.NO_SHELL_LINE.rstrip()  # as both consoles end it in a stored log
VERDICT_LINE = re.compile(rb"kavu-check: (\w+): (ok|FAIL)[^\r\n]*\r+\n")


def current_verdicts(log):
    """The log with each checker run's verdicts in the checker's order of
    today: those it printed kept, a missing one as ok, the summary counted
    again. Kavu's output between the verdicts stays where it was. A shell
    boot's log kept before the console suite ran there gets its run, every
    case ok (with_console)."""
    def rewrite(run):
        first, end, body = run.groups()
        said = {m.group(1).decode(): m.group(0) for m in VERDICT_LINE.finditer(body)}
        if list(said) == expected.VERDICTS[1:]:
            return run.group(0)
        verdicts = [said.get(v, f"kavu-check: {v}: ok".encode() + end) for v in expected.VERDICTS[1:]]
        failed = sum(b": FAIL" in line for line in verdicts) + (first == b"FAIL")
        head = run.group(0)[:run.start(3) - run.start(0)]
        return (head + VERDICT_LINE.sub(b"", body) + b"".join(verdicts) +
                f"kavu-check: summary: {len(expected.VERDICTS) - failed} ok, {failed} failed".encode() + end)
    return with_console(CHECKER_RUN.sub(rewrite, log))


def with_console(log):
    """The log with a console suite's run, every case ok, before the shell's
    output after the runs, where it has none: lines ended as the checker's,
    each verdict on the last row of 25, where the suite put the cursor back."""
    after = log.find(b'echo "' + scenarios.AFTER_MARK.encode() + b'"')
    if console_checks.COMMAND.encode() in log or after < 0:
        return log
    end = re.search(rb"kavu-check: summary: [^\r\n]*(\r+\n)", log).group(1)
    prompt = list(transcript.SCRIPT_PROMPT.finditer(log, 0, after))[-1]
    run = [console_checks.COMMAND.encode()] + [f"\x1b[25;1Hkavu-console: {c}: ok".encode()
                                               for c in console_checks.CASES]
    run += [f"kavu-console: summary: {len(console_checks.CASES)} ok, 0 failed".encode(),
            prompt.group() + console_checks.STATUS.encode(), b"== console status 0x0"]
    return log[:prompt.start()] + prompt.group() + end.join(run) + end + log[prompt.start():]


def current_lines(log):
    """The log with Kavu's recorded lines written as Kavu writes them today."""
    for old, new in zip(RECORDED_LINES, LINES):
        log = log.replace(old, new)
    return log


def edited(log, edits):
    """log with each (old, new, which) applied: which 1 the first
    occurrence, -1 the last, 0 every one; old must be there."""
    for old, new, which in edits:
        if old not in log:
            raise AssertionError(f"{old!r} is not in the stored log")
        if which == 0:
            log = log.replace(old, new)
        elif which == 1:
            log = log.replace(old, new, 1)
        else:
            at = log.rfind(old)
            log = log[:at] + new + log[at + len(old):]
    return log


# (stored boot, its edits, the checks that must fail; every other passes)
# The checks that read a screen: the boot's and the one the console suite left.
SCREENS = set(scenarios.SCREEN_CHECKS) | console_checks.READS_SCREEN
BROKEN = [
    ("x64.edk2.shell", [(LINES[1] + END, LINES[1] + b"\r\n", 1)], {"lines_no_args", "line_ends"}),
    ("x64.edk2.shell", [(b"== status 0x0\r\n", b"== status 0x3\r\n", -1)], {"status_non_ascii"}),
    ("x64.edk2.shell", [(b"== check status 0x0\r\n", b"== check status 0x15\r\n", 0)], {"checker_status"}),
    ("x64.edk2.shell", [(b"kavu-check: strings: ok\r\n", b'kavu-check: strings: FAIL call 1 "x"\r\n', 0)],
     {"strings"}),
    ("x64.edk2.shell", [(f"kavu-check: summary: {len(expected.VERDICTS)} ok, 0 failed\r\n".encode(), b"", 0)],
     {"checker_summary"}),
    ("x64.edk2.shell", [(b"UEFI v2.70 (EDK II, 0x00010000)", lines.TAG.encode() + b"UEFI v2.70 (EDK II, 0x00010000)",
                         -1)], {"no_tag_after_run"}),
    ("x64.edk2.shell", [(b"Kavu.efi one two", b"Kavu.efi two one", 1)],
     {"lines_many_args", "status_many_args"}),
    # U-Boot's console turns every LF into CR LF: a bare LF means the log
    # cannot be read back, so each check that reads its text fails (not
    # those that read the bytes as sent).
    ("x64.u-boot.shell", [(b"\r\n", b"\n", 1)],
     {c for c in scenarios.checks_of(firmwares.Firmware(), "shell")
      if c != "line_ends" and c not in SCREENS and not c.startswith("console_serial_")}),
    ("x64.edk2.bootmgr", [(expected.NO_SHELL_LINE, LINES[0] + END + expected.NO_SHELL_LINE, 1)],
     {"no_shell_line"}),
    ("x64.edk2.bootmgr", [(b": Unsupported\r\n", b": Aborted\r\n", 1)], {"no_shell_line"}),
    ("x64.u-boot.bootmgr", [(b"## Application failed, r = 3", b"## Application failed, r = 1", 0)],
     {"no_shell_line"}),
    # Debian 13's shell-less EDK II: its platform recovery starts Kavu once
    # more after the boot manager's verdict. The first start is judged, a
    # test line from any start fails.
    ("trixie.x64.own.bootmgr", [(b": Unsupported\r\n", b": Aborted\r\n", 1)], {"no_shell_line"}),
    ("trixie.x64.own.bootmgr", [(expected.NO_SHELL_LINE, b"", 1)], {"no_shell_line"}),
    ("trixie.x64.own.bootmgr", [(expected.NO_SHELL_LINE, LINES[0] + END, -1)], {"no_shell_line"}),
    ("trixie.aa64.own.bootmgr", [(expected.NO_SHELL_LINE, expected.NO_SHELL_LINE * 2, 1)], {"no_shell_line"}),
    # U-Boot 2025.01: its EFI boot manager starts Kavu, then bootflow; a
    # Kavu that ran with no word of U-Boot's before fails.
    ("trixie.aa64.u-boot.bootmgr", [(b"r = 3", b"r = 1", 1)], {"no_shell_line"}),
    ("trixie.aa64.u-boot.bootmgr", [(NO_SHELL, NO_SHELL + b"\r\r\n" + NO_SHELL, 1)], {"no_shell_line"}),
    ("trixie.aa64.u-boot.bootmgr", [(b"Booting: virtio 0", b"Booted: virtio 0", 1)], {"no_shell_line"}),
    ("trixie.x64.u-boot.bootmgr", [(b"Booting /\\EFI", b"Bootin /\\EFI", 1)], {"no_shell_line"}),
    ("trixie.x64.u-boot.bootmgr", [(NO_SHELL, LINES[3], 1)], {"no_shell_line"}),
    ("x64.secure-boot.secure_refused", [(b": Access Denied\r\n", b": Not Found\r\n", 0)], {"unsigned_kavu_refused"}),
    # A verdict ok that the summary counted as failed.
    ("x64.secure-boot.secure_refused", [(b"kavu-check: four_calls: FAIL 0 calls, status 0x800000000000000f\r\n",
                                         b"kavu-check: four_calls: ok\r\n", 1)], {"summary_counts_it"}),
    ("x64.secure-boot.secure_refused", [(b"load: FAIL LoadImage 0x800000000000000f",
                                         b"load: FAIL LoadImage 0x800000000000001a", 0)], {"load_access_denied"}),
    ("x64.secure-boot.secure_signed", [(LINES[2], b"~" + LINES[2][1:], 1)], {"lines", "line_ends"}),
    ("ia32.edk2.shell", [(b"== check status 0x0\r\n", b"== check status 0x80000015\r\n", 0)], {"checker_status"}),
    ("arm.u-boot.shell", [(b"kavu-check: cursor_column_0: ok\r\r\n",
                           b"kavu-check: cursor_column_0: FAIL call 1 column 13\r\r\n", 0)], {"cursor_column_0"}),
    ("riscv64.u-boot.checker", [(b"kavu-check: mode_unchanged: ok\r\r\n", b"", 0)],
     {"mode_unchanged", "checker_summary"}),
    # U-Boot 2025.01 on riscv64 starts the checker twice (its EFI boot
    # manager, then distro boot): the first start is judged, a second
    # start's verdicts neither hide a fault of the first's nor add one.
    ("trixie.riscv64.u-boot.checker", [(b"kavu-check: strings: ok\r\r\n", b'kavu-check: strings: FAIL call 1 "x"\r\r\n',
                                        1)], {"strings"}),
    ("trixie.riscv64.u-boot.checker", [(b"kavu-check: mode_unchanged: ok\r\r\n", b"", 1)],
     {"mode_unchanged", "checker_summary"}),
    ("trixie.riscv64.u-boot.checker", [(b"kavu-check: strings: ok\r\r\n", b'kavu-check: strings: FAIL call 1 "x"\r\r\n',
                                        -1)], set()),
    # With no word of its first start, both starts' verdicts are one start's.
    ("trixie.riscv64.u-boot.checker", [(b"Booting: virtio 0", b"Bootin: virtio 0", 1)],
     set(expected.VERDICTS) | {"checker_summary"}),
    # Debian 13: its U-Boot, and its plain OVMF with the disk's shell.
    ("trixie.aa64.u-boot.shell", [(b"== check status 0x0", b"== check status 0x2", 0)], {"checker_status"}),
    ("trixie.x64.own.shell", [(b"from PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)\r\n\x1b",
                               b"from Fv(1)/FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)\r\n\x1b", -1)],
     {"boot_file_started"}),
    # A case the firmware fails, counted so: its own check alone.
    ("x64.edk2.shell", [(b"kavu-console: output_lf: ok\r\n", b"kavu-console: output_lf: FAIL CursorColumn 0\r\n", 0),
                        (f"console: summary: {len(console_checks.CASES)} ok, 0".encode(),
                         f"console: summary: {len(console_checks.CASES) - 1} ok, 1".encode(), 0),
                        (b"== console status 0x0", b"== console status 0x15", 0)], {"console_output_lf"}),
    # ...counted wrongly: the suite's run fails too.
    ("x64.edk2.shell", [(b"kavu-console: reset: ok\r\n", b"kavu-console: reset: FAIL Reset\r\n", 0)],
     {"console_reset", "console_summary", "console_status"}),
    ("arm.u-boot.shell", [(b"kavu-console: arrows: ok\r\r\n", b"", 0)],
     {"console_arrows", "console_summary", "console_status"}),
    ("ia32.edk2.shell", [(b"== console status 0x0", b"== console status 0x80000015", 0)], {"console_status"}),
    # A case's own text before its verdict on the row, as a real run leaves it.
    ("x64.u-boot.shell", [(b"kavu-console: output_cr: ok", b"\x1b[2;6Hab\r\x1b[25;1Hkavu-console: output_cr: ok", 0)],
     set()),
]
# What a passing check says of the stored boot, where it says anything.
NOTES = {"x64.edk2.shell": {"line_ends": "as sent (LF CR)"}, "ia32.edk2.shell": {"line_ends": "as sent (LF CR)"},
         "arm.u-boot.shell": {"line_ends": "each LF turned into CR LF"},
         "x64.u-boot.shell": {"line_ends": "each LF turned into CR LF"},
         "riscv64.u-boot.checker": {"line_ends": "each LF turned into CR LF"},
         "x64.secure-boot.secure_signed": {"line_ends": "as sent (LF CR)"},
         "x64.edk2.bootmgr": {"no_shell_line": "Unsupported; 1 start"},
         "x64.u-boot.bootmgr": {"no_shell_line": "r = 3; 1 start: distro boot (/efi\\boot\\bootx64.efi)"},
         "x64.secure-boot.secure_refused": {"signed_kavu_runs": "Unsupported; 1 start"},
         "trixie.x64.own.bootmgr": {"no_shell_line": "Unsupported; 2 starts: Boot0001, then 1 by platform recovery"},
         "trixie.aa64.own.bootmgr": {"no_shell_line": "Unsupported; 2 starts: Boot0001, then 1 by platform recovery"},
         "trixie.aa64.u-boot.bootmgr": {"no_shell_line": "r = 3; 2 starts: its EFI boot manager (virtio 0), then "
                                                         "bootflow (/\\EFI\\BOOT\\BOOTAA64.EFI)"},
         "trixie.aa64.u-boot.shell": {"line_ends": "each LF turned into CR LF"},
         "trixie.x64.own.shell": {"line_ends": "as sent (LF CR)"},
         "trixie.x64.u-boot.bootmgr": {"no_shell_line": "r = 3; 1 start: bootflow (/\\EFI\\BOOT\\BOOTX64.EFI)"},
         "trixie.riscv64.u-boot.checker": {
             "line_ends": "each LF turned into CR LF", **{v: "the first of 2 starts" for v in expected.VERDICTS},
             "checker_summary": "the first of 2 starts: its EFI boot manager (virtio 0), then distro boot "
                                "(/efi\\boot\\bootriscv64.efi)"}}


class StoredLogs(unittest.TestCase):
    def judged(self, boot, edits=()):
        """{check: (state, what it said)} of the stored boot with edits."""
        with open(os.path.join(BOOTS, boot, "serial.log"), "rb") as f:
            log = edited(current_verdicts(current_lines(f.read())), edits)
        with tempfile.TemporaryDirectory() as out:
            shutil.copy(os.path.join(BOOTS, boot, scenarios.FIRMWARE_JSON), out)
            with open(os.path.join(out, "serial.log"), "wb") as f:
                f.write(log)
            return {name: (state, said) for name, (state, said, _) in
                    scenarios.judge(boot.rsplit(".", 1)[1], out).items()}

    def test_each_stored_log_passes_every_check(self):
        for boot in sorted(os.listdir(BOOTS)):
            with self.subTest(boot=boot):
                found = self.judged(boot)
                self.assertTrue(found)
                # The stored boots kept no screen (their firmware.json names
                # no display): the screen's checks are skipped, never passed.
                skipped = {n: said for n, (state, said) in found.items() if state == "skip"}
                self.assertEqual(skipped, {n: "no display" for n in SCREENS if n in found})
                self.assertEqual({n: said for n, (state, said) in found.items() if state not in ("ok", "skip")}, {})
                notes = {n: said for n, (state, said) in found.items() if said and state == "ok"}
                self.assertEqual(notes, NOTES.get(boot, {}))

    def test_each_break_fails_exactly_its_checks(self):
        for boot, edits, failing in BROKEN:
            with self.subTest(boot=boot, edits=edits):
                found = self.judged(boot, edits)
                self.assertLessEqual(failing, set(found))
                self.assertEqual({n for n, (state, _) in found.items() if state not in ("ok", "skip")}, failing)

    def test_statuses_decoded_where_shown(self):
        for boot, edits, check, said in (
                ("x64.edk2.shell", [(b"== check status 0x0\r\n", b"== check status 0x15\r\n", 0)], "checker_status",
                 "(0x15: the low 32 bits of EFI_ABORTED (0x8000000000000015), as the shell's %lasterror% prints it"),
                ("x64.edk2.shell", [(b"== status 0x0\r\n", b"== status 0x3\r\n", -1)], "status_non_ascii",
                 "(0x3: the low 32 bits of EFI_UNSUPPORTED"),
                ("x64.secure-boot.secure_refused", [(b"load: FAIL LoadImage 0x800000000000000f",
                                                     b"load: FAIL LoadImage 0x800000000000001a", 0)],
                 "load_access_denied", "(0x800000000000001a: EFI_SECURITY_VIOLATION)"),
                ("x64.u-boot.bootmgr", [(b"## Application failed, r = 3", b"## Application failed, r = 1", 0)],
                 "no_shell_line", "r = 1 (the low bits of EFI_LOAD_ERROR)")):
            with self.subTest(check):
                state, message = self.judged(boot, edits)[check]
                self.assertEqual(state, "fail")
                self.assertIn(said, message)

    def test_a_new_verdict_needs_no_new_log(self):
        # The checks read expected's list; the scenarios make a check per name of checks'.
        names = expected.VERDICTS
        for module in (expected, checks):
            self.addCleanup(setattr, module, "VERDICTS", names)
            module.VERDICTS = names[:3] + ["new_verdict"] + names[3:]
        for boot, end in (("x64.edk2.shell", b"\r\n"), ("riscv64.u-boot.checker", b"\r\r\n")):
            with self.subTest(boot=boot):
                with open(os.path.join(BOOTS, boot, "serial.log"), "rb") as f:
                    log = current_verdicts(f.read())
                said = [m.group(1).decode() for m in VERDICT_LINE.finditer(log)]
                self.assertEqual(said, expected.VERDICTS)
                self.assertIn(b"kavu-check: new_verdict: ok" + end, log)
                self.assertIn(f"summary: {len(names) + 1} ok, 0 failed".encode() + end, log)
                self.assertEqual({s for s, _ in self.judged(boot).values()} - {"skip"}, {"ok"})


# (stored boot, its edits, the check, what its failure says): firmware text
# that once crashed the check, and with it the whole run.
HOSTILE = [
    ("x64.u-boot.bootmgr", [(b"r = 3", b"r = " + b"9" * 5000, 0)], "no_shell_line", "(the low bits of no EFI error)"),
    ("x64.u-boot.bootmgr", [(b"Booting /efi", b"Booting /x\r\n" * 50000 + b"Booting /efi", 1)], "no_shell_line",
     "first start's output 0 times"),
    ("x64.secure-boot.secure_refused", [(b": Access Denied\r\n", b": \xffDenied\r\n", 0)], "unsigned_kavu_refused",
     "'\ufffdDenied'"),
    ("x64.secure-boot.secure_refused", [(b"kavu-check: summary: ", b"kavu-check: summary: 1" + b"0" * 5000, 0)],
     "summary_counts_it", "summary 1000"),
    # Starts without end before the checker's: the first is judged, four named.
    ("trixie.riscv64.u-boot.checker", [(b"Booting: virtio 0", b"Booting: x\r\n" * 50000 + b"Booting: virtio 0", 1)],
     "device_path", "0 verdicts for device_path, expected one (it printed none); in the first of 50002 starts: "
     "its EFI boot manager (x), then its EFI boot manager (x), then its EFI boot manager (x), then its EFI boot "
     "manager (x), ..."),
]


class Hostile(unittest.TestCase):
    judged = StoredLogs.judged

    def test_hostile_text_fails_its_check_without_a_crash(self):
        for boot, edits, check, said in HOSTILE:
            with self.subTest(boot=boot, check=check):
                state, message = self.judged(boot, edits)[check]
                self.assertEqual(state, "fail")
                self.assertIn(said, message)
                self.assertNotIn("crashed", message)

    def test_a_started_shell_named_whatever_its_bytes(self):
        with tempfile.TemporaryDirectory() as out:
            with open(os.path.join(out, "serial.log"), "wb") as f:
                f.write(b'BdsDxe: starting Boot0001 "\xffShell" from Fv(1)/FvFile(\xfe)\r\nUEFI Interactive Shell\r\n')
            with self.assertRaisesRegex(checks.CheckFailed, "own shell: Boot0001 '\ufffdShell' from Fv"):
                checks.boot_file_started(checks.Boot(out))

    def test_a_check_that_crashes_is_that_checks_failure(self):
        def crash(boot):
            raise ValueError("Exceeds the limit\n(4300 digits) " + "x" * 1000)
        judged = {"crash": crash, "holds": lambda boot: "fine"}
        with tempfile.TemporaryDirectory() as out, mock.patch.object(scenarios, "checks_of", lambda f, s: judged):
            with open(os.path.join(out, scenarios.FIRMWARE_JSON), "w") as f:
                json.dump({"kind": "edk2", "arch": "x64"}, f)
            found = scenarios.judge("shell", out)
        self.assertEqual(found["holds"][:2], ("ok", "fine"))
        state, said, _ = found["crash"]
        self.assertEqual(state, "fail")
        self.assertTrue(said.startswith("the check crashed: ValueError: Exceeds the limit (4300 digits) xxx"), said)
        self.assertNotIn("\n", said)
        self.assertLess(len(said), 400)


class CheckerVerdicts(unittest.TestCase):
    """The names of the checker's verdicts, read from its table of rows."""

    def test_the_names_are_the_rows_first_fields_in_order(self):
        with tempfile.TemporaryDirectory() as d:
            source = os.path.join(d, "Checker.cpp")
            with open(source, "w") as f:
                f.write('const char16_t *Other[] = {u"not_a_row"};\n'
                        "constexpr VerdictRow Verdicts[] = {\n"
                        '    {u"first", [] { return true; }, [] { Print(u"x"); }},\n'
                        "    // a comment\n"
                        '    {u"second",\n'
                        '     [] { return Count == 4; },\n'
                        '     [] { Print(u"{u\\"inner\\", no row"); }},\n'
                        '    {u"third", [] { return true; }, [] {}},\n'
                        "};\n"
                        '    {u"after_the_table", [] { return true; }, [] {}},\n')
            self.assertEqual(expected.checker_verdicts(source), ["first", "second", "third"])
            with open(source, "w") as f:
                f.write("constexpr VerdictRow Rows[] = {};\n")
            with self.assertRaises(ValueError) as caught:
                expected.checker_verdicts(source)
            self.assertIn("no table of verdicts", str(caught.exception))
        self.assertEqual(expected.VERDICTS[0], "device_path")  # judged first, before the runs
        self.assertEqual(len(set(expected.VERDICTS)), len(expected.VERDICTS))

    def test_the_checkers_lines_read_back(self):
        # The lines the tools expect of the checker, read by the readers of its lines.
        log = (lines.EXPECTED.encode() + transcript.verdict_line("strings") + b"\r\r\n"
               + transcript.verdict_line("load", 'FAIL call 1 "x"') + b"\r\n"
               + transcript.summary_line(1, 1) + b"\r\n")
        self.assertEqual(transcript.verdicts(log), [("strings", "ok", ""), ("load", "FAIL", 'call 1 "x"')])
        self.assertEqual(transcript.SUMMARY.findall(log), [(b"1", b"1")])
        self.assertEqual(len(transcript.SUMMARY_SEEN.findall(log)), 1)
        self.assertEqual(transcript.verdicts(log.replace(b"kavu-check", b"kavu_check")), [])


class Garbage(unittest.TestCase):
    """A log of garbage fails every check of every boot, under python3 -O too."""

    def test_every_check_fails_on_garbage(self):
        program = (f"import sys; sys.path.insert(0, {TOOLS!r}); from kavu.judge import scenarios\n"
                   "passed = [f'{s}.{n}' for s in scenarios.SCENARIOS for n, (state, _, _) in "
                   "scenarios.judge(s, sys.argv[1]).items() if state == 'ok']\n"
                   "print(' '.join(passed))")
        # What each kind's spec says of it (firmwares.py), as a boot keeps it.
        kept = {"edk2": {"lf_to_crlf": False, "shell_inside": True, "bootmgr": "edk2"},
                "u-boot": {"lf_to_crlf": True, "shell_inside": False, "bootmgr": "u-boot"},
                "own": {"lf_to_crlf": False, "shell_inside": False, "bootmgr": "edk2", "watch": ["/no/CODE.fd"]}}
        for kind, spec in kept.items():
            with tempfile.TemporaryDirectory() as out, self.subTest(kind=kind):
                with open(os.path.join(out, "serial.log"), "wb") as f:
                    f.write(bytes(range(256)) * 8 + b"kavu-check: summary: 0 ok, 0 failed\r\n"
                            + b"\x1b[2J FS0:\\> x\r\n")
                with open(os.path.join(out, scenarios.FIRMWARE_JSON), "w") as f:
                    json.dump({"kind": kind, "arch": "x64", "bits": 64, **spec}, f)
                for flags in ([], ["-O"]):
                    done = subprocess.run([sys.executable, *flags, "-c", program, out], capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout.strip(), "", f"passed on garbage with {flags}")

    def test_no_boot_fails_every_check(self):
        with tempfile.TemporaryDirectory() as out:
            for scenario in scenarios.SCENARIOS:
                found = scenarios.judge(scenario, out)
                self.assertTrue(found)
                self.assertEqual({state for state, _, _ in found.values()}, {"fail"})


if __name__ == "__main__":
    unittest.main()
