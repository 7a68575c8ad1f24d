# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make check's reports of one firmware's boots (a stored real boot: its
serial log and screen) with a check of each kind: passed with a note,
failed, skipped for want of a display, and a boot that failed with its
checks not checked. The JUnit XML is checked against the Jenkins schema
(jenkins-junit.xsd) by lxml and read back by the standard library; the
HTML page is loaded by Debian's headless Chromium, and the test reads what
it rendered: every check's row shown, every picture drawn."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests")]
from kavu.report import report  # noqa: E402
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
  const out = document.createElement("pre");
  out.id = "probe";
  out.textContent = JSON.stringify({rows, pictures});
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


class Page(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.suites = suites(self.dir)
        self.page = report.page(self.suites, "Kavu check: x64 EDK II")

    def test_self_contained(self):
        # Nothing fetched: no URL but the inline pictures'.
        refs = re.findall(r'(?:src|href)="([^"]*)"', self.page)
        self.assertTrue(refs)
        self.assertEqual([r for r in refs if not r.startswith("data:image/png;base64,")], [])
        self.assertNotIn("\x1b", self.page)

    def test_in_chromium(self):
        browser = chromium()
        if not browser:
            self.fail("chromium not found; install it with: apt-get install chromium (or set KAVU_CHROMIUM)")
        page = os.path.join(self.dir, "report.html")
        with open(page, "w") as f:
            f.write(self.page.replace("</body>", PROBE + "</body>"))
        flags = CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(self.dir, "profile")]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium will not start as root without it
        done = subprocess.run([browser, *flags, "--dump-dom", "file://" + page], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        found = re.search(r'<pre id="probe">(.*?)</pre>', done.stdout, re.S)
        self.assertIsNotNone(found, f"no probe in the DOM Chromium dumped: {done.stdout[-1000:]}")
        import html
        rendered = json.loads(html.unescape(found.group(1)))
        want = [f"{c.boot}.{c.name}" for s in self.suites for c in s.cases]
        self.assertEqual([r["check"] for r in rendered["rows"]], want)
        self.assertEqual([r["check"] for r in rendered["rows"] if not r["shown"]], [])
        self.assertEqual({r["check"]: r["result"] for r in rendered["rows"]}["shell.screen_is_serial"], "skip")
        self.assertEqual(rendered["pictures"], [{"alt": "the screen of shell", "complete": True, "width": 1280,
                                                 "height": 800}])
        # The serial log is on the page, folded, without escape sequences.
        self.assertIn("<details><summary>serial log", done.stdout)
        self.assertIn(LINE4, done.stdout)


if __name__ == "__main__":
    unittest.main()
