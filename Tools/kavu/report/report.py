# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reports of checked firmwares, all from the same report.Suite list:

- JUnit XML as GitLab, Jenkins and GitHub read it: a testsuite per firmware
  and target (wall-clock time), a testcase per check (its own time), a
  failure's message what was seen, a boot that failed an error, a check
  that cannot apply skipped; system-out holds the boot's serial log
  (escape sequences removed) where a boot or check failed, and the screen
  as an [[ATTACHMENT|path]] line;
- markdown, each check with its result, linking the screen;
- one self-contained HTML page: the verdict and its counts first, then per
  boot its checks (what a failed one saw, seconds where they were
  measured), its screen (inline) and its serial log folded.

What the firmware said reaches the reader in all four (the terminal too)
capped at MESSAGE_CHARS and with its control characters shown as escapes,
never raw: the firmware is the party under test."""
import base64
import html
import os
import re
import time
import unicodedata
import urllib.parse
import xml.etree.ElementTree as ET

from kavu import cli
from kavu.formats import transcript

# Characters XML 1.0 cannot carry, even escaped.
NOT_XML = re.compile("[^\u0009\u000a\u000d\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
# The control characters a log page has no use for, once transcript.plain has
# taken out the firmware's escape sequences: C0, DEL, C1 and the
# bidirectional marks, overrides and isolates.
CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u200e\u200f\u202a-\u202e\u2066-\u2069]")
# How much of a message (what a check saw) a report shows; the whole serial
# log stays in the boot's folder and in the JUnit system-out.
MESSAGE_CHARS = 1000
# Unicode's categories of what a reader's terminal or browser acts on, or
# shows as nothing: controls (C0, DEL, C1), formats (bidirectional
# overrides), line and paragraph separators, and surrogates (the bytes of a
# file name that are not UTF-8, as Python decodes them).
HIDDEN = {"Cc", "Cf", "Cs", "Zl", "Zp"}
SHORT = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}
# What Markdown reads as markup in running text (an underscore within a
# word it does not): backslash-escaped, or an entity where it opens HTML.
MARKUP = re.compile(r"[\\`*\[\]|~<>&]|(?<![0-9A-Za-z])_|_(?![0-9A-Za-z])")
ENTITIES = {"<": "&lt;", ">": "&gt;", "&": "&amp;"}


def _escaped(c):
    n = ord(c)
    if c in SHORT:
        return SHORT[c]
    if 0xDC80 <= n <= 0xDCFF:  # an undecodable byte, as os.fsdecode keeps it
        return f"\\x{n - 0xDC00:02x}"
    return f"\\x{n:02x}" if n < 0x100 else f"\\u{n:04x}" if n < 0x10000 else f"\\U{n:08x}"


def visible(text):
    """text with every character a terminal or browser would act on (ESC,
    BEL, a bidirectional override, a byte of a path that is not UTF-8)
    shown as its escape (\\x1b, \\u202e, \\xff), on one line."""
    text = str(text)
    return "".join(_escaped(c) if unicodedata.category(c) in HIDDEN else c for c in text)


def brief(text):
    """A message as a report shows it: capped at MESSAGE_CHARS, visible."""
    text = str(text)
    if len(text) > MESSAGE_CHARS:
        text = text[:MESSAGE_CHARS] + f"... ({len(text) - MESSAGE_CHARS} more characters)"
    return visible(text)


class Case:
    """One check (or one boot, named "boot"): failure is what was seen when
    it failed; error is set when it could not run (its boot failed);
    skipped says why it cannot apply. seconds is None where nothing was
    timed (a check skipped, a boot without its record). log is the boot's
    serial log, screen its picture, where there is one."""

    def __init__(self, classname, name, seconds, failure=None, note=None, log=None, error=None, skipped=None,
                 screen=None):
        self.classname, self.name, self.seconds = classname, name, seconds
        self.failure, self.note, self.log, self.error, self.skipped = failure, note, log, error, skipped
        self.screen = screen

    @property
    def failed(self):
        return self.failure is not None or self.error is not None

    @property
    def passed(self):
        return not self.failed and self.skipped is None

    @property
    def boot(self):
        return self.classname.rsplit(".", 1)[-1]

    @property
    def result(self):
        """ok (note), FAIL, error or skipped (why), in words."""
        if self.error is not None:
            return "error"
        if self.failure is not None:
            return "FAIL"
        if self.skipped is not None:
            return f"skipped ({self.skipped})"
        return "ok" + (f" ({self.note})" if self.note else "")


class Suite:
    """The checks of one firmware on one target; seconds is the wall-clock
    time its boots took, started when they began (seconds since the epoch)."""

    def __init__(self, name, arch, firmware, cases, seconds, properties=None, started=None):
        self.name, self.arch, self.firmware, self.cases, self.seconds = name, arch, firmware, cases, seconds
        self.properties = properties or {}
        self.started = started

    @property
    def failures(self):
        return sum(c.failure is not None and c.error is None for c in self.cases)

    @property
    def errors(self):
        return sum(c.error is not None for c in self.cases)

    @property
    def skipped(self):
        return sum(c.skipped is not None and not c.failed for c in self.cases)


def clean(text):
    return NOT_XML.sub("?", str(text))


def serial_text(path):
    """A serial log as text: escape sequences and control characters
    removed, lines ended LF; or a line saying why there is none."""
    try:
        data = cli.read_file(path)
    except (OSError, TypeError) as e:
        return f"(no serial log: {getattr(e, 'strerror', None) or e})"
    text = transcript.plain(data).decode("utf-8", "replace")
    text = re.sub(r"\r*\n\r*", "\n", text)
    return CONTROL.sub("", text.replace("\r", "\n"))


def attachment(path, base):
    """path as an attachment line names it: relative to base (where CI's
    artifacts and the report are found from) when it lies below it."""
    rel = os.path.relpath(path, base)
    return f"[[ATTACHMENT|{visible(path if rel.startswith('..') else rel)}]]"


def _timestamp(started):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(started))


def junit(suites, name="kavu-check", seconds=None, base=None):
    """The JUnit XML document of suites, as bytes; seconds is the run's
    wall-clock time (else the suites' added up), base the folder attachment
    paths are relative to (else the current one)."""
    def named(text):  # one line, as XML carries it
        return clean(visible(text))

    def message(text):  # capped as well
        return clean(brief(text))

    base = base or os.getcwd()
    total = sum(s.seconds for s in suites) if seconds is None else seconds
    root = ET.Element("testsuites", name=name, tests=str(sum(len(s.cases) for s in suites)),
                      failures=str(sum(s.failures for s in suites)), errors=str(sum(s.errors for s in suites)),
                      time=f"{total:.3f}")
    logs = {}
    for n, suite in enumerate(suites):
        element = ET.SubElement(root, "testsuite", name=named(suite.name), id=str(n), tests=str(len(suite.cases)),
                                failures=str(suite.failures), errors=str(suite.errors), skipped=str(suite.skipped),
                                time=f"{suite.seconds:.3f}")
        if suite.started is not None:
            element.set("timestamp", _timestamp(suite.started))
        if suite.properties:
            props = ET.SubElement(element, "properties")
            for key, value in suite.properties.items():
                ET.SubElement(props, "property", name=named(key), value=named(value))
        for case in suite.cases:
            tc = ET.SubElement(element, "testcase", classname=named(case.classname), name=named(case.name))
            if case.seconds is not None:
                tc.set("time", f"{case.seconds:.3f}")
            where = visible(f"boot {case.boot}: serial log {case.log}" + (f", screen {case.screen}" if case.screen
                                                                          else ""))
            if case.error is not None:
                ET.SubElement(tc, "error", message=message(case.error), type="BootError").text = clean(where)
            elif case.failure is not None:
                ET.SubElement(tc, "failure", message=message(case.failure), type="CheckFailed").text = clean(where)
            elif case.skipped is not None:
                ET.SubElement(tc, "skipped", message=message(case.skipped))
            out = []
            if case.log:
                out.append(f"serial log: {visible(case.log)}")
            if case.note:
                out.append(brief(case.note))
            if case.screen:
                out.append(attachment(case.screen, base))
            # The log itself where someone will read it: the boot, and what failed.
            if case.log and (case.name == "boot" or case.failed):
                if case.log not in logs:
                    logs[case.log] = serial_text(case.log)
                out += ["", logs[case.log]]
            if out:
                ET.SubElement(tc, "system-out").text = clean("\n".join(out))
    ET.indent(root)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="utf-8") + b"\n"


def cell(text):
    """A message as Markdown text, safe in a table cell: brief, and its
    markup characters escaped, so a firmware's <script> or [link](...) is
    shown, not rendered."""
    return MARKUP.sub(lambda m: ENTITIES.get(m.group(), "\\" + m.group()), brief(text))


def code(text):
    """text as a Markdown code span: visible, fenced by more backticks than it holds."""
    text = visible(text)
    fence = "`" * (max((len(run) for run in re.findall("`+", text)), default=0) + 1)
    return f"{fence} {text} {fence}" if text.startswith("`") or text.endswith("`") else f"{fence}{text}{fence}"


def link(text, path):
    """A Markdown link to path (a file's, its bytes percent-encoded)."""
    return f"[{cell(text)}]({urllib.parse.quote(os.fsencode(path))})"


def markdown(suites, title, base=None):
    """The markdown report: per suite a table of every check, each boot's
    screen linked (relative to base, the report's folder), then each failed
    check with what was seen."""
    lines = [f"# {cell(title)}", ""]
    for suite in suites:
        failed = [c for c in suite.cases if c.failed]
        lines += [f"## {cell(suite.name)}", ""]
        lines += [f"- {cell(key)}: {cell(value)}" for key, value in suite.properties.items()]
        lines += [f"- {sum(c.passed for c in suite.cases)} of {len(suite.cases)} checks passed, {len(failed)} failed, "
                  f"{suite.skipped} skipped, {suite.seconds:.1f} s", ""]
        screens = {}  # per boot its screens: the boot's, then those its checks read
        for c in sorted(suite.cases, key=lambda c: c.name != "boot"):
            if c.screen:
                screens.setdefault(c.boot, {})[c.screen] = None
        for boot, shots in screens.items():
            shown = ", ".join(link(os.path.basename(s), os.path.relpath(s, base) if base else s) for s in shots)
            lines.append(f"- the screen of the {cell(boot)} boot: {shown}")
        lines += [""] if screens else []
        lines += ["| boot | check | result |", "|---|---|---|"]
        for case in suite.cases:
            result = cell(case.result) if not case.failed else f"**{cell(case.result)}**"
            lines.append(f"| {cell(case.boot)} | {cell(case.name)} | {result} |")
        if failed:
            lines += ["", "Failed:", ""]
            lines += [f"- {code(c.boot + '.' + c.name)}: {cell(c.error or c.failure)} (log: {code(c.log)})"
                      for c in failed]
        lines.append("")
    return "\n".join(lines)


STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; }
th, td { border: 1px solid #ccc; padding: 2px 8px; text-align: left; vertical-align: top; }
td.ok { color: #060; background: #e6f4e6; } td.fail { color: #fff; background: #b00; font-weight: bold; }
td.skip { color: #555; background: #eee; } td.none { color: #999; background: #fff; }
td.seconds { text-align: right; color: #555; white-space: nowrap; }
.verdict { font-size: 1.3em; font-weight: bold; padding: 4px 12px; display: inline-block; }
.verdict.ok { color: #fff; background: #070; } .verdict.fail { color: #fff; background: #b00; }
pre { background: #111; color: #ddd; padding: 8px; overflow-x: auto; font-size: 12px; }
img.screen { max-width: 100%; border: 1px solid #888; image-rendering: pixelated; }
.seen { font-family: monospace; white-space: pre-wrap; font-weight: normal; }
section.boot { border-left: 4px solid #ccc; padding-left: 1em; margin-bottom: 1.5em; }
section.boot:target { border-left-color: #06c; }
"""


def escaped(text):
    """text as HTML carries it: visible, its markup shown, not acted on."""
    return html.escape(visible(text))


def message(text):
    """A message as HTML carries it: brief, its markup shown."""
    return html.escape(brief(text))


def image(path):
    """The picture inline (a data: URI), so the page stands alone."""
    try:
        return "data:image/png;base64," + base64.b64encode(cli.read_file(path)).decode()
    except OSError:
        return None


def state(case):
    """ok, fail or skip: a case's result as a page colours it."""
    return "fail" if case.failed else "skip" if case.skipped is not None else "ok"


def anchor(classname):
    """The id of a boot's section on a page, from its cases' classname:
    letters, digits, dot, dash and underscore only, so safe as an id and in
    a link."""
    return "boot-" + re.sub(r"[^0-9A-Za-z._-]", "_", classname)


def seconds_text(seconds):
    """How long a check took, as a page says it; nothing where it was not timed."""
    if seconds is None:
        return ""
    if seconds >= 0.1:
        return f"{seconds:.1f} s"
    return f"{seconds * 1000:.1f} ms" if seconds >= 0.001 else f"{seconds * 1e6:.0f} µs"


def head(title, style=""):
    """A page's opening to its heading; style: more rules than STYLE's."""
    return ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">', f"<title>{escaped(title)}</title>",
            f"<style>{STYLE}{style}</style></head><body>", f"<h1>{escaped(title)}</h1>"]


def verdict(suites, more=()):
    """The verdict and its counts, then each failed check linked to its
    boot's section; more: further counts (already HTML) that fail it."""
    cases = [c for s in suites for c in s.cases]
    failed = [c for c in cases if c.failed]
    boots = [c for c in cases if c.name == "boot"]
    bad = bool(failed or more)
    counts = [f"{len(cases)} checks", f"{sum(c.passed for c in cases)} passed", f"{len(failed)} failed",
              f"{sum(c.skipped is not None and not c.failed for c in cases)} skipped",
              f"{len(boots)} boots of {len(suites)} firmware{'s' if len(suites) != 1 else ''}", *more]
    out = [f'<p id="verdict"><span class="verdict {"fail" if bad else "ok"}">{"FAILED" if bad else "PASSED"}'
           f'</span> <span id="counts">{", ".join(counts)}</span></p>']
    if failed:
        out.append('<ul id="failed">')
        out += [f'<li><a href="#{anchor(c.classname)}">{escaped(c.boot + "." + c.name)}</a>: '
                f'<span class="seen">{message(c.error or c.failure)}</span></li>' for c in failed]
        out.append("</ul>")
    return out


def boot_sections(suite):
    """Per boot of the suite its section: its checks (what a failed one
    saw, seconds where they were measured), its screen, its serial log."""
    out = []
    for classname in dict.fromkeys(c.classname for c in suite.cases):
        mine = [c for c in suite.cases if c.classname == classname]
        boot = mine[0].boot
        first = next((c for c in mine if c.name == "boot"), mine[0])
        failed = sum(c.failed for c in mine)
        out.append(f'<section class="boot" id="{anchor(classname)}"><h3>{escaped(suite.name)}: the '
                   f'{escaped(boot)} boot</h3><p>{sum(c.passed for c in mine)} of {len(mine)} checks passed, '
                   f'{failed} failed, {sum(c.skipped is not None and not c.failed for c in mine)} skipped'
                   + (f", the boot {first.seconds:.1f} s" if first.name == "boot" and first.seconds else "")
                   + '</p><table class="checks"><tr><th>check</th><th>result</th><th>took</th></tr>')
        for c in mine:
            seen = c.error or c.failure
            out.append(f'<tr class="check" data-suite="{escaped(suite.name)}" data-boot="{escaped(c.boot)}" '
                       f'data-check="{escaped(c.name)}" data-result="{state(c)}"><td>{escaped(c.name)}</td>'
                       f'<td class="{state(c)}">{message(c.result)}'
                       + (f': <span class="seen">{message(seen)}</span>' if seen else "")
                       + f'</td><td class="seconds">{seconds_text(c.seconds)}</td></tr>')
        out.append("</table>")
        if first.screen:
            src = image(first.screen)
            out.append(f"<p>The screen ({escaped(first.screen)}):</p>" + (
                f'<img class="screen" alt="the screen of {escaped(boot)}" src="{src}">' if src else
                "<p>(the picture cannot be read)</p>"))
        else:
            skipped = sorted({c.skipped for c in mine if c.skipped is not None and not c.failed})
            if skipped:
                out.append(f"<p>No screen: {message('; '.join(skipped))}.</p>")
        # The other screens its checks read (the one the console suite left).
        for other in dict.fromkeys(c.screen for c in mine if c.screen and c.screen != first.screen):
            src = image(other)
            checked = ", ".join(c.name for c in mine if c.screen == other)
            out.append(f"<p>The screen {escaped(checked)} read ({escaped(other)}):</p>" + (
                f'<img class="screen" alt="another screen of {escaped(boot)}" src="{src}">' if src else
                "<p>(the picture cannot be read)</p>"))
        if first.log:
            out.append(f"<details><summary>serial log ({escaped(first.log)})</summary><pre>"
                       f"{html.escape(serial_text(first.log))}</pre></details>")
        out.append("</section>")
    return out


def suite_sections(suites):
    """Per suite its heading, what identifies the firmware, and its boots' sections."""
    out = []
    for suite in suites:
        out.append(f"<h2>{escaped(suite.name)}</h2><ul>")
        out += [f"<li>{escaped(key)}: {escaped(value)}</li>" for key, value in suite.properties.items()]
        out.append(f"<li>{sum(c.passed for c in suite.cases)} of {len(suite.cases)} checks passed, "
                   f"{suite.failures + suite.errors} failed, {suite.skipped} skipped, {suite.seconds:.1f} s</li></ul>")
        out += boot_sections(suite)
    return out


def page(suites, title):
    """The HTML report of suites, one self-contained page (styles and
    pictures inline, nothing fetched): the verdict and counts, then each
    boot's checks."""
    return "\n".join(head(title) + verdict(suites) + suite_sections(suites) + ["</body></html>"]) + "\n"
