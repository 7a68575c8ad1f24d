# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The job writer (Tools/lava.py): its interactive steps run by LAVA's own
TestInteractiveAction over console streams built here (EDK II's and U-Boot's,
raw and through a pty, fed in pieces of many sizes), the job against LAVA's
job schema, and its one-line errors. Runs under Debian's python3, which sees
lava-dispatcher."""
import logging
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import pexpect
import pexpect.spawnbase

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests")]

from lava_common.compat import yaml_safe_load  # noqa: E402
from lava_common.log import YAMLLogger  # noqa: E402
from lava_common.exceptions import ConnectionClosedError, TestError  # noqa: E402
from lava_common.schemas import validate  # noqa: E402
from lava_dispatcher.actions.test.interactive import TestInteractiveAction  # noqa: E402

from kavu.judge import checks, stick_checks  # noqa: E402
import lava  # noqa: E402
import lava_run  # noqa: E402
from lines import END, LINES, TAG  # noqa: E402

# What the guest writes, written out here: EDK II's shell echoes each
# script command after its prompt; Kavu ends its lines LF CR, the checker CR LF.
PROMPT = "\x1b[1m\x1b[33m\x1b[40mFS0:\\> \x1b[0m\x1b[37m\x1b[40m"
VERDICTS = checks.VERDICTS
KAVU_CASES = [f"line{n}" for n in range(1, len(LINES) + 1)] + ["status"]
CASES = KAVU_CASES + VERDICTS + ["summary"]
# The console suite's cases and screen rows, read from its tables.
CONSOLE = stick_checks.VERDICTS
CONSOLE_CASES = CONSOLE + ["summary"]
DONE = "Kavu's lines, its status and the checker's verdicts are in \\kavu-result.txt; once more here:"


def kavu_lines(lines=None, ends=None):
    lines = lines or LINES
    ends = ends or [END] * len(lines)
    return "".join(text + end for text, end in zip(lines, ends))


def console_run(console=None):
    """The console suite's run as the shell shows it: the text of a case
    (and its cursor moves) before its verdict on the row, the screen
    cleared and its header before the screen rows, the summary."""
    console = console if console is not None else [f"kavu-console: {v}: ok" for v in CONSOLE]
    out = [PROMPT + "KavuConsole.efi -screen\r\n"]
    for verdict in console:
        if "screen_glyphs:" in verdict:
            out.append("\x1b[2J\x1b[01;01Hkavu-console: screen\r\n!\"#$%&'()*+,-./0123456789:;<=>?@ABC\r\n")
        out.append("\x1b[01;06HKavu\x1b[31;01H" + verdict + "\r\n")
    failed = sum(": FAIL" in v for v in console)
    out.append(f"kavu-console: summary: {len(console) - failed} ok, {failed} failed\r\n")
    return "".join(out)


def stream(lines=None, ends=None, status="0x0", verdicts=None, summary=None, uboot=False, console=None):
    """The serial output of a stick's boot up to the shell's last prompt."""
    verdicts = verdicts if verdicts is not None else [f"kavu-check: {v}: ok" for v in VERDICTS]
    summary = f"kavu-check: summary: {len(VERDICTS)} ok, 0 failed" if summary is None else summary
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
    out += [summary + "\r\n" if summary else "", "\x1b[31;01H", console_run(console), "\x1b[31;01H" + PROMPT]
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
    return "0_kavu" if case_index < len(KAVU_CASES) else "0_kavu-check"


def console_cases(failed=()):
    return [("0_kavu-console", c, "fail" if c in failed else "pass") for c in CONSOLE_CASES]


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
        wanted = [(definition(i), c, "pass") for i, c in enumerate(CASES)] + console_cases()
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
        if case.startswith("kavu-check."):
            index = len(KAVU_CASES) + checker.index(case[len("kavu-check."):])
        else:
            index = CASES.index(case)
        wanted = [(definition(i), c, "pass") for i, c in enumerate(CASES[:index])]
        wanted.append((definition(index), CASES[index], "fail"))
        for kind, transport, size, (cases, raised, _) in self.runs(**kwargs):
            with self.subTest(kind=kind, transport=transport, size=size):
                self.assertIsInstance(raised, TestError)  # at once, by the check
                self.assertIn(error, str(raised))
                self.assertEqual(cases, wanted)

    def test_each_line_end_reversed_fails_that_line(self):
        for n in range(len(LINES)):
            ends = [END] * len(LINES)
            ends[n] = "\r\n"
            with self.subTest(line=n + 1):
                self.fails_at(f"line{n + 1}", f"line {n + 1} is not", ends=ends)

    def test_a_line_without_its_cr_or_lf_fails(self):
        for end in ("\n", "\r", "\n\n\r", ""):
            ends = [END, end, END, END]
            with self.subTest(end=repr(end)):
                self.fails_at("line2", "line 2 is not", ends=ends)

    def test_other_text_fails_that_line(self):
        line = LINES[1]
        for text in (line + " ", line[0].swapcase() + line[1:], TAG + line, line[:-1] + "3"):
            with self.subTest(text=text):
                self.fails_at("line2", "line 2 is not", lines=[LINES[0], text, LINES[2], LINES[3]])

    def test_a_missing_line_fails_its_case(self):
        self.fails_at("line4", "line 4 is not", lines=LINES[:3])
        self.fails_at("line2", "line 2 is not", lines=[LINES[0], LINES[2], LINES[3]])

    def test_an_extra_line_fails_the_status(self):
        self.fails_at("status", "EFI_SUCCESS", lines=LINES + [LINES[2][:-1] + "5"])

    def test_an_error_status_fails_the_status(self):
        for status in ("0x3", "0x8000000000000015", "0x00"):
            with self.subTest(status=status):
                self.fails_at("status", "EFI_SUCCESS", status=status)

    def test_a_failed_verdict_fails_its_case(self):
        for name in ("device_path", "strings", "status", "cursor_column_0", "second_run_same"):
            verdicts = [f"kavu-check: {v}: " + ("FAIL call 2: 'x'" if v == name else "ok") for v in VERDICTS]
            with self.subTest(verdict=name):
                self.fails_at("kavu-check." + name, f"kavu-check: {name}: not ok",
                              verdicts=verdicts, summary=f"kavu-check: summary: {len(VERDICTS) - 1} ok, 1 failed")

    def test_a_missing_verdict_fails_its_case(self):
        verdicts = [f"kavu-check: {v}: ok" for v in VERDICTS if v != "mode_unchanged"]
        self.fails_at("kavu-check.mode_unchanged", "kavu-check: mode_unchanged: not ok", verdicts=verdicts,
                      summary=f"kavu-check: summary: {len(VERDICTS) - 1} ok, 0 failed")

    def test_a_checker_that_stops_early_fails_the_next_case(self):
        verdicts = [f"kavu-check: {v}: ok" for v in VERDICTS[:4]]
        self.fails_at("kavu-check." + VERDICTS[4], f"kavu-check: {VERDICTS[4]}: not ok", verdicts=verdicts,
                      summary="")

    def test_a_summary_counting_a_failure_fails(self):
        self.fails_at("kavu-check.summary", f"summary: not {len(VERDICTS)} ok",
                      summary=f"kavu-check: summary: {len(VERDICTS)} ok, 1 failed")

    def test_a_console_case_that_fails_fails_alone(self):
        # The suite's FAIL is a finding about the firmware: that case fails,
        # the job goes on to every other case.
        failed = ("output_bs", "screen_tag")
        console = [f"kavu-console: {v}: " + ("FAIL the screen's cell (1, 5): shows 'e'" if v in failed else "ok")
                   for v in CONSOLE]
        wanted = [(definition(i), c, "pass") for i, c in enumerate(CASES)] + console_cases(failed)
        for kind, transport, size, (cases, raised, _) in self.runs(console=console):
            with self.subTest(kind=kind, transport=transport, size=size):
                self.assertIsNone(raised)
                self.assertEqual(cases, wanted)

    def test_a_console_suite_out_of_order_or_cut_ends_the_job(self):
        # A verdict missing (the next in its place), or the prompt where the
        # rest should be: the job ends there, naming the case.
        for console, case in (([f"kavu-console: {v}: ok" for v in CONSOLE if v != "output_cr"], "output_cr"),
                              ([f"kavu-console: {v}: ok" for v in CONSOLE[:3]], CONSOLE[3])):
            index = CONSOLE_CASES.index(case)
            wanted = [(definition(i), c, "pass") for i, c in enumerate(CASES)] + console_cases()[:index] + \
                [("0_kavu-console", case, "fail")]
            with self.subTest(case=case):
                for kind, transport, size, (cases, raised, _) in self.runs(console=console):
                    self.assertIsInstance(raised, TestError)
                    self.assertIn(f"kavu-console: {case}: not printed in its place", str(raised))
                    self.assertEqual(cases[:len(wanted)], wanted)
                    self.assertEqual(len(cases), len(wanted))

    def test_no_stick_found_ends_the_job(self):
        text = ("BdsDxe: starting Boot0002\r\nPress ESC in 5 seconds to skip startup.nsh or any other key to "
                "continue.\x1b[12;01HPress ESC in 4 seconds\r\n"
                "Kavu: no file system holds \\kavu-0123456789abcdef.mark, this disk's mark; nothing was run.\r\n"
                + PROMPT)
        cases, raised, _ = run("edk2", through(text, pty=True), 64)
        self.assertIsInstance(raised, TestError)
        self.assertEqual(cases, [])


def as_lava_reads(path):
    """The job as LAVA's dispatcher reads it (its own loader, libyaml's where there is one)."""
    with open(path) as f:
        return yaml_safe_load(f.read())


class Job(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.stick = os.path.join(self.tmp.name, "my stick.img")
        with open(self.stick, "wb") as f:
            f.write(b"\0" * 4096)

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_job_takes_lavas_schema(self):
        for arch in lava.LAVA:
            for firmware in ("", "u-boot"):
                with self.subTest(arch=arch, firmware=firmware):
                    path = lava.write(arch, firmware, self.stick, os.path.join(self.tmp.name, arch + firmware))
                    job = lava_run.read_job(path)
                    validate(job, strict=True)  # raises on a key or context variable LAVA does not allow
                    self.assertEqual(job["device_type"], "qemu")

    def test_yaml_reads_back_what_was_written(self):
        import yaml
        value = {"a": "plain", "b": ["yes", "null", "0x0", "512", "1e3", "-x", "a: b", "#c", "", " sp ",
                                     "\\A(?!x)\r*\n", "it's \"quoted\"", "\x1b[0m", "Käse"],
                 "c": [{"d": None, "e": [1, 2.5, True, False]}, {"f": {}, "g": []}], "h": {"i": {"j": "k"}}}
        self.assertEqual(yaml.safe_load(lava.yaml_text(value)), value)

    def test_file_urls_name_the_files_beside_the_job(self):
        out = os.path.join(self.tmp.name, "a folder")
        path = lava.write("x64", "", self.stick, out)
        images = as_lava_reads(path)["actions"][0]["deploy"]["images"]
        self.assertEqual(set(images), {"code", "vars", "stick"})
        for image in images.values():
            self.assertTrue(image["url"].startswith("file:///"))
            local = image["url"][len("file://"):]
            self.assertEqual(os.path.dirname(local), os.path.abspath(out))
            self.assertTrue(os.path.isfile(local))
        with open(self.stick, "rb") as a, open(images["stick"]["url"][len("file://"):], "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_url_prefixes_each_file_name(self):
        # (URL=, what the stick's URL is): the name goes on the path, before a query.
        cases = [("https://lab.example/kavu/", "https://lab.example/kavu/Kavu-usb.img"),
                 ("https://lab.example/kavu", "https://lab.example/kavu/Kavu-usb.img"),
                 ("https://lab.example", "https://lab.example/Kavu-usb.img"),
                 ("https://lab.example/a%20b/?token=x%2Fy&v=2",
                  "https://lab.example/a%20b/Kavu-usb.img?token=x%2Fy&v=2"),
                 ("http://lab.example:8080/k?sig=a/b", "http://lab.example:8080/k/Kavu-usb.img?sig=a/b"),
                 ("file:///srv/kavu/", "file:///srv/kavu/Kavu-usb.img")]
        for url, stick_url in cases:
            with self.subTest(url=url):
                path = lava.write("aa64", "u-boot", self.stick, os.path.join(self.tmp.name, "u"), url)
                images = as_lava_reads(path)["actions"][0]["deploy"]["images"]
                self.assertEqual(images["stick"]["url"], stick_url)
                self.assertEqual(images["bios"]["url"], stick_url.replace("Kavu-usb.img", "u-boot.bin"))

    def test_each_image_carries_the_sha256sum_of_its_file(self):
        out = os.path.join(self.tmp.name, "sums")
        for firmware in ("", "u-boot"):
            with self.subTest(firmware=firmware):
                job = as_lava_reads(lava.write("x64", firmware, self.stick, out))
                images = job["actions"][0]["deploy"]["images"]
                for label, image in images.items():
                    local = image["url"][len("file://"):]
                    sha256sum = subprocess.run(["sha256sum", local], capture_output=True, text=True, check=True)
                    self.assertEqual(image["sha256sum"], sha256sum.stdout.split()[0], label)

    def test_the_submit_line_is_the_one_the_documents_give(self):
        """lavacli 1.2 (Debian 12, for lava-server 2023.01): -i ID before
        the command, then jobs submit FILE."""
        line = lava.submit_line("build/x64/lava/kavu.yaml")
        self.assertRegex(line, r"^lavacli -i \S+ jobs submit build/x64/lava/kavu\.yaml$")
        path = lava.write("x64", "", self.stick, os.path.join(self.tmp.name, "x"))
        with open(path) as f:
            self.assertIn(f"# Submit it to a lab: {lava.submit_line(path)}\n", f.read())
        for doc, required in (("docs/lava.md", True), ("README.md", False)):
            with open(os.path.join(TOP, doc)) as f:
                given = re.findall(r"^ +(lavacli .*jobs submit.*)$", f.read(), re.M)
            with self.subTest(doc=doc):
                self.assertEqual(given, [line] if required or given else [])

    def lava_py(self, *args, env=None, timeout=30):
        return subprocess.run([sys.executable, os.path.join(TOP, "Tools", "lava.py"), *args],
                              capture_output=True, text=True, env=env, timeout=timeout)

    def test_outputs_only_to_regular_files(self):
        """A link among the outputs to anything but a regular file, or an
        output folder that is none, is refused before anything is written."""
        out = os.path.join(self.tmp.name, "out")
        fifo = os.path.join(self.tmp.name, "fifo")
        os.mkfifo(fifo)  # written through, it would block the writer
        for name, points_at, named in [(None, "/dev/null", "a link to a character device, not a folder"),
                                       (None, fifo, "a link to a FIFO, not a folder"),
                                       (None, self.stick, "a file, not a folder"),
                                       ("Kavu-usb.img", "/dev/null", "a link to a character device, not a regular"),
                                       ("Kavu-usb.img", fifo, "a link to a FIFO, not a regular file"),
                                       ("OVMF_VARS_4M.fd", "/nowhere", "a link to nothing, not a regular file"),
                                       ("kavu.yaml", self.tmp.name, "a link to a folder, not a regular file")]:
            with self.subTest(name=name, points_at=points_at):
                link = out if name is None else os.path.join(out, name)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(points_at, link)
                before = sorted(os.listdir(self.tmp.name)), sorted(os.listdir(os.path.dirname(link)))
                done = self.lava_py("--arch", "x64", "--stick", self.stick, "--out", out)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith(f"lava: {link}: "), done.stderr)
                self.assertIn(named, done.stderr)
                self.assertEqual((sorted(os.listdir(self.tmp.name)), sorted(os.listdir(os.path.dirname(link)))),
                                 before)
                self.assertEqual(os.readlink(link), points_at)
                subprocess.run(["rm", "-rf", out], check=True)

    def test_a_link_to_a_folder_gets_the_new_folder(self):
        real = os.path.join(self.tmp.name, "real")
        os.mkdir(real)
        os.symlink(real, os.path.join(self.tmp.name, "out"))
        path = lava.write("x64", "", self.stick, os.path.join(self.tmp.name, "out"))
        self.assertEqual(os.readlink(os.path.join(self.tmp.name, "out")), real)
        self.assertEqual(sorted(os.listdir(real)), ["Kavu-usb.img", "OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", "kavu.yaml"])
        self.assertTrue(os.path.samefile(path, os.path.join(real, "kavu.yaml")))

    def complete(self, out):
        """Which stick the folder out holds whole (its job and every file
        the job names, matching their sums), or None if out is absent."""
        if not os.path.lexists(out):
            return None
        images = as_lava_reads(os.path.join(out, lava.JOB))["actions"][0]["deploy"]["images"]
        self.assertEqual(sorted(os.listdir(out)), sorted(["kavu.yaml"] + [os.path.basename(i["url"]) for i in
                                                                          images.values()]))
        for image in images.values():
            done = subprocess.run(["sha256sum", image["url"][len("file://"):]], capture_output=True, text=True)
            self.assertEqual(done.stdout.split()[:1], [image["sha256sum"]])
        with open(os.path.join(out, "Kavu-usb.img"), "rb") as f:
            return f.read(1)

    def test_a_signalled_run_leaves_the_old_folder_or_none(self):
        """SIGTERM, SIGINT or SIGHUP, twice, at moments spread over the
        writing: the folder is the previous one or the new one, each whole,
        or absent; nothing else is left beside it."""
        big = os.path.join(self.tmp.name, "big.img")
        with open(big, "wb") as f:
            f.write(b"N" * (32 << 20))  # copying it takes a while
        jobs = os.path.join(self.tmp.name, "jobs")
        out = os.path.join(jobs, "lava")
        argv = [sys.executable, os.path.join(TOP, "Tools", "lava.py"), "--arch", "x64", "--stick", big, "--out", out]

        def writing():
            """Starts a run; returns it once it has begun to write, and when."""
            proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            while proc.poll() is None and not any(".new-" in n for n in os.listdir(jobs)):
                time.sleep(0.001)
            return proc, time.monotonic()

        os.makedirs(jobs)
        proc, began = writing()
        proc.communicate(timeout=30)
        writes_for = time.monotonic() - began
        stopped = 0
        for n in range(12):
            first = n % 2 == 0
            if first:
                subprocess.run(["rm", "-rf", out], check=True)
            else:
                lava.write("x64", "", self.stick, out)  # the previous folder: the small stick, b"\0"
            signum = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)[n % 3]
            with self.subTest(trial=n, signal=signum):
                proc, began = writing()
                time.sleep(max(0.0, began + writes_for * n / 11 - time.monotonic()))
                proc.send_signal(signum)
                proc.send_signal(signum)
                _, err = proc.communicate(timeout=30)
                # Killed by it (-signum): as Python ended, when its handlers are gone.
                self.assertIn(proc.returncode, (0, 128 + signum, -signum))
                self.assertNotIn("Traceback", err)
                holds = self.complete(out)
                self.assertIn(holds, (b"N", None) if first else (b"N", b"\0"))
                self.assertEqual(os.listdir(jobs), ["lava"] if holds else [])
                stopped += proc.returncode == 128 + signum
        self.assertGreater(stopped, 0)  # some runs were stopped midway

    def test_bad_input_gets_one_line(self):
        cases = [(["--arch", "riscv64"], "ARCH=riscv64"),
                 (["--arch", "x64", "--firmware", "OVMF.fd"], "FIRMWARE=OVMF.fd"),
                 (["--arch", "x64", "--url", "ftp://host/"], "URL=ftp://host/"),
                 (["--arch", "x64", "--url", "https://host/a b/"], "URL=https://host/a b/"),
                 (["--arch", "x64", "--url", "https:///path/"], "URL=https:///path/"),
                 (["--arch", "x64", "--vars", "my_vars.fd"], "VARS=my_vars.fd")]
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
        # make passes VARS= through the environment.
        done = self.lava_py("--arch", "x64", "--stick", self.stick, "--out", os.path.join(self.tmp.name, "bad"),
                            env=dict(os.environ, VARS="OVMF_VARS.fd"))
        self.assertEqual((done.returncode, len(done.stderr.strip().splitlines())), (1, 1))
        self.assertIn("VARS=OVMF_VARS.fd", done.stderr)
        self.assertFalse(os.path.lexists(os.path.join(self.tmp.name, "bad")))


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    unittest.main()
