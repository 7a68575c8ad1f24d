"""The job writer (Tools/lava.py): its interactive steps run by LAVA's own
TestInteractiveAction over console streams built here (EDK II's and U-Boot's,
raw and through a pty, fed in pieces of many sizes), the job against LAVA's
job schema, and its one-line errors. Runs under Debian's python3, which sees
lava-dispatcher."""
import logging
import os
import subprocess
import sys
import tempfile
import unittest

import pexpect
import pexpect.spawnbase

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "Tools"))

from lava_common.log import YAMLLogger  # noqa: E402
from lava_common.exceptions import ConnectionClosedError, TestError  # noqa: E402
from lava_common.schemas import validate  # noqa: E402
from lava_dispatcher.actions.test.interactive import TestInteractiveAction  # noqa: E402

import lava  # noqa: E402

# What the guest writes, written out here: EDK II's shell echoes each
# script command after its prompt; Kavu ends its lines LF CR, the checker CR LF.
PROMPT = "\x1b[1m\x1b[33m\x1b[40mFS0:\\> \x1b[0m\x1b[37m\x1b[40m"
LINES = ["Test of gSt 1", "Test of pKavu 2", "Test of myConOut 3", "TIRVO:Test of myConOut 4"]
VERDICTS = ["device_path", "load", "four_calls", "strings", "this_is_consoles", "line4_one_call_tagged", "status",
            "failing_four_calls", "failing_status", "tables_unchanged", "mode_unchanged", "cursor_column_0",
            "second_run_same"]
CASES = [f"line{n}" for n in range(1, 5)] + ["status"] + VERDICTS + ["summary"]
DONE = "Kavu's lines, its status and the checker's verdicts are in \\kavu-result.txt; once more here:"


def kavu_lines(lines=None, ends=None):
    lines = lines or LINES
    ends = ends or ["\n\r"] * len(lines)
    return "".join(text + end for text, end in zip(lines, ends))


def stream(lines=None, ends=None, status="0x0", verdicts=None, summary=None, uboot=False):
    """The serial output of a stick's boot up to the shell's last prompt."""
    verdicts = verdicts if verdicts is not None else [f"kavu-check: {v}: ok" for v in VERDICTS]
    summary = "kavu-check: summary: 13 ok, 0 failed" if summary is None else summary
    shown = kavu_lines(lines, ends)
    out = []
    if uboot:
        out += ["U-Boot 2023.01\r\n", "Hit any key to stop autoboot:  2 ", "\r\n=> ", "\r\n=> ", "\r\n=> "]
    out += ["BdsDxe: starting Boot0002\r\n", "\x1b[2J\x1b[01;01HUEFI Interactive Shell v2.2\r\n",
            "Press ESC in 5 seconds to skip startup.nsh or any other key to continue.",
            "\x1b[12;01HPress ESC in 4 seconds to skip startup.nsh or any other key to continue.\r\n"]
    for command in ["Kavu.efi >a \\kavu-result.txt", "echo Kavu returned %lasterror% >>a \\kavu-result.txt",
                    "KavuCheck.efi Kavu.efi >>a \\kavu-result.txt", f'echo "{DONE}"']:
        out.append(PROMPT + command + "\r\n")
    out.append(DONE + "\r\n")
    out += [PROMPT + "Kavu.efi\r\n", shown, PROMPT + "echo Kavu returned %lasterror%\r\n",
            f"Kavu returned {status}\r\n", PROMPT + "KavuCheck.efi Kavu.efi\r\n"]
    for n, verdict in enumerate(verdicts):
        out.append(verdict + "\r\n")
        if n == 0:
            out.append(shown + shown)  # the checker forwards two runs to the console
    out += [summary + "\r\n" if summary else "", "\x1b[31;01H" + PROMPT]
    return "".join(out)


def through(text, *, uboot=False, pty=False):
    """What reaches LAVA: U-Boot's console and a pty's ONLCR each put a CR
    before every LF."""
    for on in (uboot, pty):
        if on:
            text = text.replace("\n", "\r\n")
    return text


class Feed(pexpect.spawnbase.SpawnBase):
    """A console whose output arrives in pieces of `size` characters;
    searched as LAVA's ShellCommand searches (4000-character window)."""

    def __init__(self, text, size):
        super().__init__(timeout=1, maxread=4092, searchwindowsize=4000, encoding="utf-8")
        self.pieces = [text[i:i + size] for i in range(0, len(text), size)]
        self.delayafterread = None  # nothing to wait for: the pieces are all here
        self.sent = []

    def read_nonblocking(self, size=1, timeout=None):
        if not self.pieces:
            raise pexpect.EOF("end of the console stream")
        return self.pieces.pop(0)

    def sendline(self, s="", delay=0):
        self.sent.append(s)


class Results(YAMLLogger):
    def __init__(self):
        super().__init__("test-lava-job")
        self.cases = []

    def results(self, results, *args, **kwargs):
        self.cases.append((results["definition"], results["case"], results["result"]))

    def log_message(self, *args, **kwargs):
        pass


def run(kind, text, size):
    """Runs the job's scripts as LAVA's interactive test action does;
    returns ([(definition, case, result)], exception or None, what was sent)."""
    action = TestInteractiveAction()
    action.logger = Results()
    action.parameters = {"stage": 0}
    action.feedbacks = []
    action.last_check = 0
    connection = Feed(text, size)
    connection.timeout = 1
    raised = None
    try:
        for script in lava.interactive(kind):
            connection.prompt_str = script["prompts"]
            action.run_script(connection, script, {})
    except (TestError, ConnectionClosedError) as e:
        raised = e
    return action.logger.cases, raised, connection.sent


def definition(case_index):
    return "0_kavu" if case_index < 5 else "0_kavu-check"


SIZES = (1, 64, 4000)
TRANSPORTS = [("edk2", {}), ("edk2", {"pty": True}), ("u-boot", {"uboot": True}),
              ("u-boot", {"uboot": True, "pty": True})]


class Steps(unittest.TestCase):
    def runs(self, broken=None, **kwargs):
        """Every transport and piece size: (kind, transport, size, result)."""
        for kind, transport in TRANSPORTS:
            text = through(stream(uboot=kind == "u-boot", **kwargs), **transport)
            for size in SIZES:
                yield kind, transport, size, run(kind, text, size)

    def test_a_good_run_passes_every_case_in_order(self):
        wanted = [(definition(i), c, "pass") for i, c in enumerate(CASES)]
        for kind, transport, size, (cases, raised, sent) in self.runs():
            with self.subTest(kind=kind, transport=transport, size=size):
                self.assertIsNone(raised)
                self.assertEqual(cases, wanted)
                # The key that skips the countdown; on U-Boot first the autoboot dialog.
                self.assertEqual(sent, ["", "setenv bootargs", "boot", ""] if kind == "u-boot" else [""])

    def fails_at(self, case, error, **kwargs):
        """Every run passes each case before case (Kavu's, or with
        `kavu-check.` in front the checker's) and fails case at once."""
        checker = VERDICTS + ["summary"]
        index = 5 + checker.index(case[len("kavu-check."):]) if case.startswith("kavu-check.") else CASES.index(case)
        wanted = [(definition(i), c, "pass") for i, c in enumerate(CASES[:index])] + [(definition(index), CASES[index], "fail")]
        for kind, transport, size, (cases, raised, _) in self.runs(**kwargs):
            with self.subTest(kind=kind, transport=transport, size=size):
                self.assertIsInstance(raised, TestError)  # at once, by the check
                self.assertIn(error, str(raised))
                self.assertEqual(cases, wanted)

    def test_each_line_end_reversed_fails_that_line(self):
        for n in range(4):
            ends = ["\n\r"] * 4
            ends[n] = "\r\n"
            with self.subTest(line=n + 1):
                self.fails_at(f"line{n + 1}", f"line {n + 1} is not", ends=ends)

    def test_a_line_without_its_cr_or_lf_fails(self):
        for end in ("\n", "\r", "\n\n\r", ""):
            ends = ["\n\r", end, "\n\r", "\n\r"]
            with self.subTest(end=repr(end)):
                self.fails_at("line2", "line 2 is not", ends=ends)

    def test_other_text_fails_that_line(self):
        for text in ("Test of pKavu 2 ", "test of pKavu 2", "TIRVO:Test of pKavu 2", "Test of pKavu 3"):
            with self.subTest(text=text):
                self.fails_at("line2", "line 2 is not", lines=[LINES[0], text, LINES[2], LINES[3]])

    def test_a_missing_line_fails_its_case(self):
        self.fails_at("line4", "line 4 is not", lines=LINES[:3])
        self.fails_at("line2", "line 2 is not", lines=[LINES[0], LINES[2], LINES[3]])

    def test_an_extra_line_fails_the_status(self):
        self.fails_at("status", "EFI_SUCCESS", lines=LINES + ["Test of myConOut 5"])

    def test_an_error_status_fails_the_status(self):
        for status in ("0x3", "0x8000000000000015", "0x00"):
            with self.subTest(status=status):
                self.fails_at("status", "EFI_SUCCESS", status=status)

    def test_a_failed_verdict_fails_its_case(self):
        for name in ("device_path", "strings", "status", "cursor_column_0", "second_run_same"):
            verdicts = [f"kavu-check: {v}: " + ("FAIL call 2: 'x'" if v == name else "ok") for v in VERDICTS]
            with self.subTest(verdict=name):
                self.fails_at("kavu-check." + name, f"kavu-check: {name}: not ok",
                              verdicts=verdicts, summary="kavu-check: summary: 12 ok, 1 failed")

    def test_a_missing_verdict_fails_its_case(self):
        verdicts = [f"kavu-check: {v}: ok" for v in VERDICTS if v != "mode_unchanged"]
        self.fails_at("kavu-check.mode_unchanged", "kavu-check: mode_unchanged: not ok", verdicts=verdicts,
                      summary="kavu-check: summary: 12 ok, 0 failed")

    def test_a_checker_that_stops_early_fails_the_next_case(self):
        verdicts = [f"kavu-check: {v}: ok" for v in VERDICTS[:4]]
        self.fails_at("kavu-check." + VERDICTS[4], f"kavu-check: {VERDICTS[4]}: not ok", verdicts=verdicts,
                      summary="")

    def test_a_summary_counting_a_failure_fails(self):
        self.fails_at("kavu-check.summary", "summary: not 13 ok", summary="kavu-check: summary: 13 ok, 1 failed")

    def test_no_stick_found_ends_the_job(self):
        text = ("BdsDxe: starting Boot0002\r\nPress ESC in 5 seconds to skip startup.nsh or any other key to "
                "continue.\x1b[12;01HPress ESC in 4 seconds\r\n"
                "Kavu: no file system holds \\kavu-0123456789abcdef.mark, this disk's mark; nothing was run.\r\n"
                + PROMPT)
        cases, raised, _ = run("edk2", through(text, pty=True), 64)
        self.assertIsInstance(raised, TestError)
        self.assertEqual(cases, [])


class Job(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.stick = os.path.join(self.tmp.name, "my stick.img")
        with open(self.stick, "wb") as f:
            f.write(b"\0" * 4096)

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_job_takes_lavas_schema(self):
        import yaml
        for arch in lava.LAVA_ARCH:
            for firmware in ("", "u-boot"):
                with self.subTest(arch=arch, firmware=firmware):
                    path = lava.write(arch, firmware, self.stick, os.path.join(self.tmp.name, arch + firmware))
                    with open(path) as f:
                        job = yaml.safe_load(f)
                    validate(job, strict=True)  # raises on a key or context variable LAVA does not allow
                    self.assertEqual(job["device_type"], "qemu")

    def test_yaml_reads_back_what_was_written(self):
        import yaml
        value = {"a": "plain", "b": ["yes", "null", "0x0", "512", "1e3", "-x", "a: b", "#c", "", " sp ", "\\A(?!x)\r*\n",
                                     "it's \"quoted\"", "\x1b[0m", "Käse"],
                 "c": [{"d": None, "e": [1, 2.5, True, False]}, {"f": {}, "g": []}], "h": {"i": {"j": "k"}}}
        self.assertEqual(yaml.safe_load(lava.yaml_text(value)), value)

    def test_file_urls_name_the_files_beside_the_job(self):
        import yaml
        out = os.path.join(self.tmp.name, "a folder")
        path = lava.write("x64", "", self.stick, out)
        with open(path) as f:
            images = yaml.safe_load(f)["actions"][0]["deploy"]["images"]
        self.assertEqual(set(images), {"code", "vars", "stick"})
        for image in images.values():
            self.assertTrue(image["url"].startswith("file:///"))
            local = image["url"][len("file://"):]
            self.assertEqual(os.path.dirname(local), os.path.abspath(out))
            self.assertTrue(os.path.isfile(local))
        with open(self.stick, "rb") as a, open(images["stick"]["url"][len("file://"):], "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_url_prefixes_each_file_name(self):
        import yaml
        for url in ("https://lab.example/kavu/", "https://lab.example/kavu"):
            path = lava.write("aa64", "u-boot", self.stick, os.path.join(self.tmp.name, "u"), url)
            with open(path) as f:
                images = yaml.safe_load(f)["actions"][0]["deploy"]["images"]
            self.assertEqual({k: v["url"] for k, v in images.items()},
                             {"bios": "https://lab.example/kavu/u-boot.bin",
                              "stick": "https://lab.example/kavu/Kavu-usb.img"})

    def test_bad_input_gets_one_line(self):
        cases = [(["--arch", "riscv64"], "ARCH=riscv64"),
                 (["--arch", "x64", "--firmware", "OVMF.fd"], "FIRMWARE=OVMF.fd"),
                 (["--arch", "x64", "--url", "ftp://host/"], "URL=ftp://host/"),
                 (["--arch", "x64", "--url", "https://host/a b/"], "URL=https://host/a b/")]
        for args, named in cases:
            with self.subTest(args=args):
                done = subprocess.run([sys.executable, os.path.join(TOP, "Tools", "lava.py"), *args,
                                       "--stick", self.stick, "--out", os.path.join(self.tmp.name, "bad")],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(named, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        done = subprocess.run([sys.executable, os.path.join(TOP, "Tools", "lava.py"), "--arch", "x64", "--stick",
                               os.path.join(self.tmp.name, "none.img"), "--out", self.tmp.name],
                              capture_output=True, text=True)
        self.assertEqual((done.returncode, len(done.stderr.strip().splitlines())), (1, 1))
        self.assertIn("none.img", done.stderr)


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    unittest.main()
