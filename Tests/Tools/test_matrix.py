# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make matrix's command (matrix.py) without QEMU: every bad input gets one
line and a non-zero exit before any boot, an empty build included, and
leaves no earlier run's tables; what a hostile firmware said reaches its
table and the terminal escaped and capped; over boots kept from real ones,
matrix.html as Debian's headless Chromium renders it: a row per firmware,
every column's cell shown, coloured, linking to its boot's section, the
screen's thumbnail drawn."""
import contextlib
import io
import os
import re
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from test_targets import TOOLS, refuses_in_one_line
from test_report import in_chromium  # noqa: E402
from test_checks import current_lines, current_verdicts  # noqa: E402
import matrix  # noqa: E402 (test_targets put Tools on the path)
from kavu.judge import console_checks, judging  # noqa: E402
from kavu.model import firmwares  # noqa: E402
from kavu.report import report  # noqa: E402

TABLES = ("matrix.md", "matrix.xml", "matrix.html")
HERE = os.path.dirname(os.path.abspath(__file__))
BOOTS = os.path.join(HERE, "boots")  # ARCH.KIND.SCENARIO: serial.log and firmware.json of a real boot
SCREEN = os.path.join(HERE, "screens", "good.png")
# What Chromium rendered of the matrix: its rows, their cells, where each links, the pictures.
PROBE = """<script>
window.addEventListener("load", () => {
  const rows = [...document.querySelectorAll("table.matrix tr.firmware")].map(r => ({
    firmware: r.dataset.firmware, shown: r.offsetHeight > 0,
    cells: [...r.querySelectorAll("td")].map(c => ({column: c.dataset.column, state: c.dataset.state,
      shown: c.offsetHeight > 0 && c.innerText.trim().length + c.querySelectorAll("img").length > 0,
      colour: getComputedStyle(c).backgroundColor,
      links: [...c.querySelectorAll("a")].map(a => a.getAttribute("href"))}))}));
  const ids = [...document.querySelectorAll("[id]")].map(e => e.id);
  const pictures = [...document.querySelectorAll("img.thumb")].map(i => ({complete: i.complete,
    width: i.naturalWidth, shown: i.offsetWidth > 0, link: i.parentElement.getAttribute("href")}));
  const out = document.createElement("pre");
  out.id = "probe";
  out.textContent = JSON.stringify({rows, ids, pictures});
  document.body.appendChild(out);
});
</script>"""


def stand_in_build(build):
    """build/x64 holding empty images: matrix.py finds them, the boots are stood in for."""
    os.makedirs(os.path.join(build, "x64"))
    for name in ("Kavu.efi", "KavuCheck.efi", "Shell.efi"):
        open(os.path.join(build, "x64", name), "wb").close()


def put_kept(boot):
    """The boot's folder as the kept real boot of its firmware kind and scenario left it, its lines and verdicts
    as today's Kavu and checker print them."""
    kept = os.path.join(BOOTS, f"x64.{boot.firmware.kind}.{boot.scenario}")
    os.makedirs(boot.folder, exist_ok=True)
    shutil.copy(os.path.join(kept, "firmware.json"), boot.folder)
    with open(os.path.join(kept, "serial.log"), "rb") as f:
        log = current_verdicts(current_lines(f.read()))
    with open(os.path.join(boot.folder, "serial.log"), "wb") as f:
        f.write(log)


class BadInput(unittest.TestCase):
    def test_one_line_and_exit_2(self):
        empty = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, empty)
        matrix = [sys.executable, f"{TOOLS}/matrix.py"]
        refuses_in_one_line(self, [
            (matrix + ["--build", empty], "Kavu.efi not found"),
            (matrix + ["--build", empty, "--arch", "mips"], "mips"),
            (matrix + ["--build", empty, "--jobs", "0"], "--jobs 0"),
            (matrix + ["--build", empty, "--release", "potato"], "RELEASES=potato: not a Debian release"),
            (matrix + ["--build", empty, "--firmware", "u-boot"], "FIRMWARE=u-boot: make matrix boots every Debian"),
        ])

    def test_earlier_tables_gone_when_refused(self):
        build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, build)
        for args, word in [([], "Kavu.efi not found"), (["--jobs", "0"], "--jobs 0")]:
            with self.subTest(args):
                for name in TABLES:
                    with open(os.path.join(build, name), "w") as f:
                        f.write('<testsuites failures="0"/>\n')
                refuses_in_one_line(self, [([sys.executable, f"{TOOLS}/matrix.py", "--build", build] + args, word)])
                self.assertEqual([n for n in TABLES if os.path.exists(os.path.join(build, n))], [])


class HostileFirmware(unittest.TestCase):
    """Every boot fails with a hostile line: the table says so escaped."""

    def test_table_escaped_and_capped(self):
        build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, build)
        stand_in_build(build)
        said = "\x1b]0;pwned\x07<script>alert(1)</script> | [x](javascript:alert(1))" + "z" * 100000

        def boots(planned, jobs=None):
            return [said for _ in planned]
        with mock.patch.object(judging, "boot_all", boots), \
                contextlib.redirect_stdout(io.StringIO()) as printed:
            status = matrix.main(["--build", build, "--arch", "x64"])
        self.assertEqual(status, 1)
        with open(os.path.join(build, "matrix.md"), encoding="utf-8") as f:
            table = f.read()
        for text in (table, printed.getvalue()):
            for raw in ("\x1b", "\x07", "<script", "[x](", " | [x]"):
                self.assertNotIn(raw, text)
            self.assertIn("\\\\x1b\\]0;pwned\\\\x07&lt;script&gt;", text)
            self.assertLess(len(text), 40 * report.MESSAGE_CHARS)
        self.assertEqual([n for n in TABLES if not os.path.exists(os.path.join(build, n))], [])
        with open(os.path.join(build, "matrix.html"), encoding="utf-8") as f:
            page = f.read()
        for raw in ("\x1b", "\x07", "<script"):
            self.assertNotIn(raw, page)
        self.assertEqual(page.count('<tr class="firmware" '), len([k for k in matrix.KINDS if k.available("x64")]))
        self.assertIn("\\x1b]0;pwned\\x07&lt;script&gt;", page)


class Page(unittest.TestCase):
    """make matrix for x64 over the boots kept from real ones (the U-Boot
    boot manager's failing), its page in Chromium."""

    def setUp(self):
        self.build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.build)
        stand_in_build(self.build)

        def boots(planned, jobs=None):
            failures = []
            for boot in planned:
                put_kept(boot)
                if (boot.firmware.kind, boot.scenario) == ("edk2", "shell"):
                    shutil.copy(SCREEN, os.path.join(boot.folder, "screen.png"))
                failed = (boot.firmware.kind, boot.scenario) == ("u-boot", "bootmgr")
                failures.append("QEMU still running after 60 s" if failed else None)
            return failures
        with mock.patch.object(judging, "boot_all", boots), contextlib.redirect_stdout(io.StringIO()):
            self.status = matrix.main(["--build", self.build, "--arch", "x64"])
        with open(os.path.join(self.build, "matrix.html"), encoding="utf-8") as f:
            self.page = f.read()

    def test_in_chromium(self):
        self.assertEqual(self.status, 1)  # a boot failed
        rendered = in_chromium(self, self.build, self.page, PROBE)
        firmwares = [f"{kind.label} x64" for kind in matrix.KINDS if kind.available("x64")]
        self.assertEqual([r["firmware"] for r in rendered["rows"]], firmwares)
        self.assertEqual([r["firmware"] for r in rendered["rows"] if not r["shown"]], [])
        for r in rendered["rows"]:
            with self.subTest(r["firmware"]):
                self.assertEqual([c["column"] for c in r["cells"]], list(matrix.TITLES))
                self.assertEqual([c["column"] for c in r["cells"] if not c["shown"]], [])
                # Each link opens a boot's section on the page.
                links = [link for c in r["cells"] for link in c["links"]]
                self.assertTrue(links)
                self.assertEqual([link for link in links if link[1:] not in rendered["ids"]], [])
        cells = {(r["firmware"], c["column"]): c for r in rendered["rows"] for c in r["cells"]}
        # Coloured by result: the failed boot red, the checks it left not run uncoloured, a pass not so.
        failed, unrun = cells["U-Boot x64", "boot (s)"], cells["U-Boot x64", "boot manager"]
        passed = cells["EDK II x64", "checker"]
        self.assertEqual((failed["state"], unrun["state"], passed["state"]), ("fail", "none", "ok"))
        self.assertEqual(len({failed["colour"], unrun["colour"], passed["colour"]}), 3)
        self.assertEqual(failed["links"], ["#boot-kavu.x64.u-boot.bootmgr"])
        self.assertEqual(passed["links"], ["#boot-kavu.x64.edk2.shell"])
        # The screen EDK II's shell boot kept, a thumbnail drawn, opening that boot's section.
        self.assertEqual(rendered["pictures"], [{"complete": True, "width": 1280, "shown": True,
                                                 "link": "#boot-kavu.x64.edk2.shell"}])
        # The checker's cell counts its verdicts; every check of every boot is further down.
        self.assertRegex(passed_text(self.page, "EDK II x64", "checker"), r"^\d+/\d+$")
        rows = self.page.count('<tr class="check" ')
        with open(os.path.join(self.build, "matrix.xml"), encoding="utf-8") as f:
            self.assertEqual(rows, f.read().count("<testcase "))


class Releases(unittest.TestCase):
    """make matrix RELEASES="bookworm trixie" FIRMWARE=...: one table, a
    column per release and one for the user's files, over boots kept from
    real ones (trixie's U-Boot boot manager failing)."""

    def test_one_table_a_column_per_release(self):
        build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, build)
        stand_in_build(build)
        booted = []

        def boots(planned, jobs=None):
            failures = []
            for boot in planned:
                booted.append((boot.firmware.release, boot.firmware.kind, boot.scenario))
                put_kept(boot)
                failed = (boot.firmware.release, boot.firmware.kind, boot.scenario) == ("trixie", "u-boot", "bootmgr")
                failures.append("QEMU still running after 60 s" if failed else None)
            return failures
        # Both releases' files where this machine has its own.
        with mock.patch.object(judging, "boot_all", boots), \
                mock.patch.object(matrix.firmwares, "release_root", lambda release, packages, root=None: "/"), \
                contextlib.redirect_stdout(io.StringIO()):
            status = matrix.main(["--build", build, "--arch", "x64", "--release", "bookworm", "--release", "trixie",
                                  "--firmware", os.path.join(build, "x64", "Kavu.efi")])
        self.assertEqual(status, 1)
        kinds = [k for k in matrix.KINDS if k.available("x64")]
        self.assertEqual(sorted({(r, k) for r, k, _ in booted}),
                         sorted((r, k.name) for r in ("bookworm", "trixie") for k in kinds))
        with open(os.path.join(build, "matrix.md"), encoding="utf-8") as f:
            table = [line for line in f.read().splitlines() if line.startswith("|")]
        self.assertEqual(table[0], "| firmware | target | bookworm | trixie | your firmware |")
        rows = {tuple(c.strip() for c in line.split("|")[1:3]): [c.strip() for c in line.split("|")[3:-1]]
                for line in table[2:]}
        self.assertEqual(list(rows), [(k.label, "x64") for k in kinds] + [("your firmware: Kavu.efi", "—")])
        bookworm, trixie, yours = rows["U-Boot", "x64"]
        self.assertRegex(bookworm, r"^\d+/\d+ ok(, \d+ skipped)?; the disk's shell$")  # kept boots keep no time
        self.assertTrue(trixie.startswith("FAIL bootmgr: QEMU still running"), trixie)
        self.assertEqual(yours, "—")
        self.assertTrue(rows["your firmware: Kavu.efi", "—"][2].startswith("not booted: FIRMWARE="))
        with open(os.path.join(build, "matrix.html"), encoding="utf-8") as f:
            page = f.read()
        # Each release's boots have sections of their own, which the cells open.
        links = re.findall(r'<td class="[a-z]+" data-column="[a-z ]+" data-state="[a-z]+"><a href="#([^"]+)"', page)
        self.assertIn("boot-kavu.x64.u-boot.trixie.bootmgr", links)
        self.assertIn("boot-kavu.x64.edk2.bookworm.shell", links)
        self.assertEqual([link for link in links if f'id="{link}"' not in page], [])


class ReleaseCells(unittest.TestCase):
    """A release's cell names the firmware's known console faults and spells
    out the first other failure, so a change between releases shows."""

    def test_known_faults_named_the_others_spelt_out(self):
        firmware = firmwares.Firmware(kind="edk2", arch="x64", bits=64, bootmgr="edk2", release="bookworm")
        known = console_checks.known(firmware)
        name, said = sorted(known.items())[0]
        short = name[len(console_checks.PREFIX):]
        for failures, text in (({name: said}, f"1/2, known console faults: {short}"),
                               ({name: said, "lines_no_args": "line 2 missing"},
                                f"0/2, known console faults: {short}, FAIL shell.lines_no_args: line 2 missing"),
                               # worded otherwise: not the known fault, so spelt out
                               ({name: said + "!"}, f"1/2, FAIL shell.{name}: {(said + '!')[:90]}...")):
            with self.subTest(failures=failures):
                cases = [report.Case("kavu.x64.edk2.shell", "boot", 1.0)]
                cases += [report.Case("kavu.x64.edk2.shell", n, None, failure=failures.get(n))
                          for n in (name, "lines_no_args")]
                cell = matrix.summary(report.Suite("x64 EDK II", "x64", "edk2", cases, 1.0), firmware)
                self.assertEqual((cell.text, cell.state), (text, "fail"))


def passed_text(page, firmware, column):
    """The text of a cell of the matrix page."""
    row = page[page.index(f'data-firmware="{firmware}"'):]
    cell = row[row.index(f'data-column="{column}"'):]
    return re.sub("<[^>]*>", "", cell[cell.index(">") + 1:cell.index("</td>")])


if __name__ == "__main__":
    unittest.main()
