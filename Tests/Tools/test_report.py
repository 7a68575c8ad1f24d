# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make check's reports of one firmware's boots (a stored real boot: its
serial log and screen) with a check of each kind: passed with a note,
failed, skipped for want of a display, and a boot that failed with its
checks not checked. The JUnit XML is checked against the Jenkins schema
(jenkins-junit.xsd) by lxml and read back by the standard library; the
HTML page is loaded by Debian's headless Chromium, and the test reads what
it rendered: every check's row shown, every picture drawn. What a hostile
firmware said reaches each report escaped and capped; the three reports
are written whole, all or none, a path that is not UTF-8 included."""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests")]
from kavu import cli  # noqa: E402
from kavu.report import report  # noqa: E402
from kavu.report import suites as suites_module  # noqa: E402
import lines  # noqa: E402

SCHEMA = os.path.join(HERE, "jenkins-junit.xsd")
SCREENS = os.path.join(HERE, "screens")
LINE4 = lines.LINES[3]  # Kavu's last line, which the stored boot's log holds
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--virtual-time-budget=10000"]
# Appended to a copy of the page: what Chromium rendered, as JSON in the DOM it dumps.
PROBE = """<script>
window.addEventListener("load", () => {
  const rows = [...document.querySelectorAll("tr.check")].map(r => ({
    check: r.dataset.boot + "." + r.dataset.check, result: r.dataset.result,
    shown: r.offsetHeight > 0 && r.innerText.includes(r.dataset.check)}));
  const pictures = [...document.images].map(i => ({alt: i.alt, complete: i.complete, width: i.naturalWidth,
                                                    height: i.naturalHeight}));
  const verdict = document.querySelector("#verdict .verdict");
  const out = document.createElement("pre");
  out.id = "probe";
  out.textContent = JSON.stringify({rows, pictures, verdict: verdict && verdict.offsetHeight > 0 ? verdict.innerText
                                                                                               : null});
  document.body.appendChild(out);
});
</script>"""


def suites(folder):
    """A suite as check.collect makes it, over a copy of the stored good boot
    (shell) and a boot that failed (bootmgr)."""
    shell = os.path.join(folder, "shell")
    os.makedirs(shell)
    log, screen = os.path.join(shell, "serial.log"), os.path.join(shell, "screen.png")
    shutil.copyfile(os.path.join(SCREENS, "good.serial.log"), log)
    shutil.copyfile(os.path.join(SCREENS, "good.png"), screen)
    bootmgr_log = os.path.join(folder, "bootmgr", "serial.log")
    os.makedirs(os.path.dirname(bootmgr_log))
    with open(bootmgr_log, "wb") as f:
        f.write(b"\x1b[2J\x1b[01;01HBdsDxe: loading Boot0001\r\n")
    cls = "kavu.x64.edk2"
    cases = [report.Case(f"{cls}.shell", "boot", 5.25, log=log, screen=screen),
             report.Case(f"{cls}.shell", "lines_no_args", 0.002, log=log),
             report.Case(f"{cls}.shell", "line_ends", 0.001, note="as sent (LF CR)", log=log),
             report.Case(f"{cls}.shell", "checker_status", 0.003, failure="'echo' printed b'0x15', expected 0x0",
                         log=log),
             report.Case(f"{cls}.shell", "screen_lines", 0.09, log=log, screen=screen),
             report.Case(f"{cls}.shell", "screen_is_serial", 0.001, skipped="no display", log=log),
             report.Case(f"{cls}.bootmgr", "boot", 60.0, error="QEMU still running after 60 s", log=bootmgr_log),
             report.Case(f"{cls}.bootmgr", "no_shell_line", 0.0, skipped="not checked: the bootmgr boot failed",
                         log=bootmgr_log)]
    return [report.Suite("x64 EDK II", "x64", "edk2", cases, 61.5, {"qemu": "qemu-system-x86_64 -machine q35"},
                         started=1798156800.0)]


class Junit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.suites = suites(self.dir)
        self.xml = report.junit(self.suites, seconds=61.5, base=self.dir)

    def test_valid_against_the_jenkins_schema(self):
        from lxml import etree
        schema = etree.XMLSchema(etree.parse(SCHEMA))
        document = etree.fromstring(self.xml)
        self.assertTrue(schema.validate(document), schema.error_log)
        # and the schema has teeth: a testsuite without tests= is refused
        del document[0].attrib["tests"]
        self.assertFalse(schema.validate(document))

    def test_what_a_ci_reader_sees(self):
        root = ET.fromstring(self.xml)
        suite = root.find("testsuite")
        self.assertEqual({k: suite.get(k) for k in ("tests", "failures", "errors", "skipped", "time", "timestamp")},
                         {"tests": "8", "failures": "1", "errors": "1", "skipped": "2", "time": "61.500",
                          "timestamp": "2026-12-25T00:00:00"})
        self.assertEqual(root.get("time"), "61.500")
        cases = {(c.get("classname").rsplit(".", 1)[-1], c.get("name")): c for c in suite.iter("testcase")}
        self.assertEqual(cases["shell", "boot"].get("time"), "5.250")
        self.assertEqual(cases["shell", "screen_lines"].get("time"), "0.090")
        # The boot's log itself, without escape sequences, and its screen as an attachment.
        out = cases["shell", "boot"].find("system-out").text
        self.assertIn(LINE4 + "\n", out)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\r", out)
        self.assertIn("[[ATTACHMENT|shell/screen.png]]", out.splitlines())
        self.assertIn("[[ATTACHMENT|shell/screen.png]]", cases["shell", "screen_lines"].find("system-out").text)
        # A failure's message is what was seen; its text says where, not the same again.
        failure = cases["shell", "checker_status"].find("failure")
        self.assertEqual(failure.get("message"), "'echo' printed b'0x15', expected 0x0")
        self.assertNotIn(failure.get("message"), failure.text)
        self.assertIn(LINE4, cases["shell", "checker_status"].find("system-out").text)
        # Skipped, with why; the failed boot one error, its check skipped.
        self.assertEqual(cases["shell", "screen_is_serial"].find("skipped").get("message"), "no display")
        self.assertIsNone(cases["shell", "screen_is_serial"].find("failure"))
        self.assertEqual(cases["bootmgr", "boot"].find("error").get("message"), "QEMU still running after 60 s")
        self.assertIsNotNone(cases["bootmgr", "no_shell_line"].find("skipped"))
        passed = cases["shell", "lines_no_args"]
        self.assertEqual([child.tag for child in passed], ["system-out"])
        self.assertNotIn(lines.TAG, passed.find("system-out").text, "a passed check carries the log's path only")

    def test_markdown_links_the_screen_and_says_skipped(self):
        text = report.markdown(self.suites, "Kavu check", self.dir)
        self.assertIn("[screen.png](shell/screen.png)", text)
        self.assertIn("| shell | screen_is_serial | skipped (no display) |", text)
        self.assertIn("| shell | checker_status | **FAIL** |", text)
        self.assertIn("| bootmgr | boot | **error** |", text)


def chromium():
    return os.environ.get("KAVU_CHROMIUM") or shutil.which("chromium")


def in_chromium(test, folder, page, probe):
    """What Debian's headless Chromium rendered of page (written in folder
    with probe, a script that leaves its JSON in a <pre id="probe">), read
    back; "dom" the whole DOM it dumped."""
    browser = chromium()
    if not browser:
        test.fail("chromium not found; install it with: apt-get install chromium (or set KAVU_CHROMIUM)")
    path = os.path.join(folder, "page.html")
    with open(path, "w") as f:
        f.write(page.replace("</body>", probe + "</body>"))
    flags = CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(folder, "profile")]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium will not start as root without it
    done = subprocess.run([browser, *flags, "--dump-dom", "file://" + path], capture_output=True, text=True,
                          timeout=120)
    test.assertEqual(done.returncode, 0, done.stderr[-2000:])
    found = re.search(r'<pre id="probe">(.*?)</pre>', done.stdout, re.S)
    test.assertIsNotNone(found, f"no probe in the DOM Chromium dumped: {done.stdout[-1000:]}")
    return {**json.loads(html.unescape(found.group(1))), "dom": done.stdout}


class Page(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.suites = suites(self.dir)
        self.page = report.page(self.suites, "Kavu check: x64 EDK II")

    def test_self_contained(self):
        # Nothing fetched: no URL but the inline pictures' and links within the page, each to a section there.
        refs = re.findall(r'(?:src|href)="([^"]*)"', self.page)
        self.assertTrue(refs)
        ids = set(re.findall(r' id="([^"]*)"', self.page))
        self.assertEqual([r for r in refs if not r.startswith("data:image/png;base64,") and r[1:] not in ids], [])
        self.assertIn("#boot-kavu.x64.edk2.bootmgr", refs)  # the failed boot's, from the list of what failed
        self.assertNotIn("\x1b", self.page)

    def test_opens_with_the_verdict_and_counts(self):
        head = self.page[:self.page.index("<h2>")]
        self.assertIn('<span class="verdict fail">FAILED</span>', head)
        self.assertIn("8 checks, 4 passed, 2 failed, 2 skipped, 2 boots of 1 firmware", head)
        # what failed, each named with what was seen, before any boot's section
        self.assertIn("shell.checker_status</a>: <span class=\"seen\">&#x27;echo&#x27; printed b&#x27;0x15&#x27;",
                      head)
        self.assertIn("bootmgr.boot</a>: <span class=\"seen\">QEMU still running after 60 s", head)
        passed = [report.Case("kavu.x64.edk2.shell", "boot", 1.0)]
        self.assertIn('<span class="verdict ok">PASSED</span>',
                      report.page([report.Suite("x64 EDK II", "x64", "edk2", passed, 1.0)], "Kavu check"))

    def test_checks_grouped_by_boot_seconds_where_measured(self):
        sections = re.findall(r'<section class="boot" id="([^"]*)">(.*?)</section>', self.page, re.S)
        self.assertEqual([s[0] for s in sections], ["boot-kavu.x64.edk2.shell", "boot-kavu.x64.edk2.bootmgr"])
        for (_, body), boot in zip(sections, ("shell", "bootmgr")):
            rows = re.findall(r'<tr class="check" [^>]*data-boot="([^"]*)" data-check="([^"]*)"', body)
            want = [(c.boot, c.name) for c in self.suites[0].cases if c.boot == boot]
            self.assertEqual(rows, want)
        took = dict(re.findall(r'data-check="([^"]*)"[^\n]*<td class="seconds">([^<]*)</td>', self.page))
        self.assertEqual(took["boot"], "60.0 s")  # the last one's: the failed boot's
        self.assertEqual((took["lines_no_args"], took["screen_lines"]), ("2.0 ms", "90.0 ms"))
        self.assertEqual(report.seconds_text(0.00004), "40 µs")  # measured, if small: not 0.0
        unmeasured = [report.Case("kavu.x64.edk2.shell", "boot", None),
                      report.Case("kavu.x64.edk2.shell", "screen_lines", None, skipped="no display")]
        made = report.page([report.Suite("x64 EDK II", "x64", "edk2", unmeasured, 1.0)], "Kavu check")
        self.assertEqual(re.findall(r'<td class="seconds">([^<]*)</td>', made), ["", ""])
        self.assertNotIn("0.00", made)

    def test_in_chromium(self):
        rendered = in_chromium(self, self.dir, self.page, PROBE)
        done = rendered.pop("dom")
        want = [f"{c.boot}.{c.name}" for s in self.suites for c in s.cases]
        self.assertEqual([r["check"] for r in rendered["rows"]], want)
        self.assertEqual([r["check"] for r in rendered["rows"] if not r["shown"]], [])
        self.assertEqual({r["check"]: r["result"] for r in rendered["rows"]}["shell.screen_is_serial"], "skip")
        self.assertEqual(rendered["pictures"], [{"alt": "the screen of shell", "complete": True, "width": 1280,
                                                 "height": 800}])
        # The serial log is on the page, folded, without escape sequences.
        self.assertIn("<details><summary>serial log", done)
        self.assertIn(LINE4, done)
        # It opens with the verdict, shown.
        self.assertEqual(rendered["verdict"], "FAILED")


# What a hostile firmware may put in a line a check quotes, each as a row:
# (what, the text, what none of the reports may then carry raw, in which).
ALL, MARKDOWN = ("markdown", "html", "junit"), ("markdown",)
HOSTILE = [
    ("OSC 0, the terminal's title", "\x1b]0;pwned\x07", ["\x1b", "\x07"], ALL),
    ("OSC 52, the clipboard", "\x1b]52;c;cHduZWQ=\x07", ["\x1b", "\x07"], ALL),
    ("a C1 CSI and NUL", "\x9b2J\x00", ["\x9b", "\x00"], ALL),
    ("a bidirectional override", "abc\u202edef", ["\u202e"], ALL),
    ("a script", "<script>alert(1)</script>", ["<script"], ALL),
    ("an image's onerror", '<img src=x onerror="alert(1)">', ["<img"], ALL),
    ("a link", "[click](javascript:alert(1))", ["[click]("], MARKDOWN),
    ("a table cell's end", "a | b\nc", [], MARKDOWN),
]
UNESCAPED_PIPE = re.compile(r"(?<!\\)\|")


def hostile(folder, seen):
    """A suite whose failure, error, note and skip say seen."""
    log = os.path.join(folder, "serial.log")
    with open(log, "wb") as f:
        f.write(b"BdsDxe: " + seen.encode("utf-8", "surrogateescape") + b"\r\n")
    cls = "kavu.x64.edk2.shell"
    cases = [report.Case(cls, "boot", 1.0, error=seen, log=log),
             report.Case(cls, "line_ends", 0.0, note=seen, log=log),
             report.Case(cls, "lines_no_args", 0.0, failure=seen, log=log),
             report.Case(cls, "screen_lines", 0.0, skipped=seen, log=log)]
    return [report.Suite("x64 EDK II", "x64", "edk2", cases, 1.0, {"firmware": seen})]


class WhatTheFirmwareSaid(unittest.TestCase):
    """Each hostile text in each report: escaped, never raw; the Markdown
    table keeps its three cells a row; capped, the whole log kept."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def reports(self, seen):
        made = hostile(self.dir, seen)
        return made, {"markdown": report.markdown(made, "Kavu check", self.dir),
                      "html": report.page(made, "Kavu check"), "junit": report.junit(made, base=self.dir).decode()}

    def test_escaped_in_every_report(self):
        for what, seen, raw, kinds in HOSTILE:
            _, made = self.reports(seen)
            for kind in kinds:
                with self.subTest(what=what, report=kind):
                    for bad in raw:
                        self.assertNotIn(bad, made[kind])
            rows = [line for line in made["markdown"].splitlines() if line.startswith("| shell |")]
            self.assertEqual([len(UNESCAPED_PIPE.findall(row)) for row in rows], [4] * 4, rows)
            self.assertEqual([line for line in made["markdown"].splitlines() if line.startswith("c")], [])
        # Shown, not dropped: the escape in each, as the reader sees it.
        _, made = self.reports("\x1b]0;pwned\x07")
        self.assertIn("\\\\x1b\\]0;pwned\\\\x07", made["markdown"])
        self.assertIn("\\x1b]0;pwned\\x07", made["html"])
        self.assertIn('message="\\x1b]0;pwned\\x07"', made["junit"])

    def test_messages_capped_the_log_kept(self):
        seen = "A" * (1 << 20)
        suite, made = self.reports(seen)
        for kind, text in made.items():
            with self.subTest(report=kind):
                shown = max(re.findall("A+", text.replace(seen, "")), key=len)
                self.assertEqual(len(shown), report.MESSAGE_CHARS)
                self.assertIn(f"({len(seen) - report.MESSAGE_CHARS} more characters)", text)
        root = ET.fromstring(made["junit"])
        messages = [e.get("message") for e in root.iter() if e.get("message")]
        self.assertEqual(len(messages), 3)
        self.assertTrue(all(len(m) < report.MESSAGE_CHARS + 50 for m in messages), [len(m) for m in messages])
        outs = [e.text for e in root.iter("system-out")]
        self.assertTrue(any(seen in (out or "") for out in outs), "the whole log left out of system-out")
        self.assertLess(len(made["markdown"]), 6 * report.MESSAGE_CHARS + 2000)


class WholeOrNone(unittest.TestCase):
    """A checkout path that is not UTF-8 gets all three reports, the path
    shown with its byte escaped; a report that cannot be made leaves none."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_a_path_that_is_not_utf8(self):
        out = os.path.join(self.dir, os.fsdecode(b"check-\xff"))
        made = suites(out)
        made[0].properties["firmware"] = os.path.join(out, "CODE.fd")
        written = suites_module.write(out, made, "Kavu check")
        self.assertEqual([os.path.exists(p) for p in written], [True] * 3)
        for path in written:
            with self.subTest(os.path.basename(path)):
                text = cli.read_file(path).decode()
                self.assertIn("check-\\xff", text)
        ET.fromstring(cli.read_file(written[1]))

    def test_none_when_one_cannot_be_made(self):
        made = suites(self.dir)
        for broken in ("markdown", "junit", "page"):
            with self.subTest(broken):
                with mock.patch.object(report, broken, side_effect=ValueError("broken")):
                    with self.assertRaises(ValueError):
                        suites_module.write(self.dir, made, "Kavu check")
                self.assertEqual([p for p in suites_module.reports(self.dir) if os.path.exists(p)], [])
                self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".part")], [])

    def test_none_when_one_cannot_be_put_in_place(self):
        made = suites(self.dir)
        real = os.replace
        calls = []

        def replace(a, b):  # the second report's rename fails, after the first is in place
            calls.append(b)
            if len(calls) == 2:
                raise OSError(28, "No space left on device", b)
            return real(a, b)
        with mock.patch.object(os, "replace", replace):
            with self.assertRaises(OSError):
                suites_module.write(self.dir, made, "Kavu check")
        self.assertEqual(len(calls), 2)
        self.assertEqual([p for p in suites_module.reports(self.dir) if os.path.exists(p)], [])


if __name__ == "__main__":
    unittest.main()
