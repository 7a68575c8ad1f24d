# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reports of checked firmwares, all from the same report.Suite list:

- JUnit XML as GitLab, Jenkins and GitHub read it: a testsuite per firmware
  and target (wall-clock time), a testcase per check (its own time), a
  failure's message what was seen, a boot that failed an error, a check
  that cannot apply skipped; system-out holds the boot's serial log
  (escape sequences removed) where a boot or check failed, and the screen
  as an [[ATTACHMENT|path]] line;
- markdown, each check with its result, linking the screen;
- one self-contained HTML page: the verdict table first, then per boot its
  failures with what was seen, its screen (inline) and its serial log
  folded.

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
    skipped says why it cannot apply. log is the boot's serial log, screen
    its picture, where there is one."""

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
            tc = ET.SubElement(element, "testcase", classname=named(case.classname), name=named(case.name),
                               time=f"{case.seconds:.3f}")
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
        screens = {c.boot: c.screen for c in suite.cases if c.name == "boot" and c.screen}
        for boot, screen in screens.items():
            path = os.path.relpath(screen, base) if base else screen
            lines.append(f"- the screen of the {cell(boot)} boot: {link(os.path.basename(screen), path)}")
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
td.ok { color: #060; } td.fail { color: #fff; background: #b00; font-weight: bold; }
td.skip { color: #666; background: #eee; }
pre { background: #111; color: #ddd; padding: 8px; overflow-x: auto; font-size: 12px; }
img.screen { max-width: 100%; border: 1px solid #888; image-rendering: pixelated; }
.seen { font-family: monospace; white-space: pre-wrap; }
"""


def _image(path):
    """The picture inline (a data: URI), so the page stands alone."""
    try:
        return "data:image/png;base64," + base64.b64encode(cli.read_file(path)).decode()
    except OSError:
        return None


def _css_class(case):
    return "fail" if case.failed else "skip" if case.skipped is not None else "ok"


def page(suites, title):
    """The HTML report of suites, one self-contained page (styles and
    pictures inline, nothing fetched)."""
    def e(text):
        return html.escape(visible(text))

    def m(message):
        return html.escape(brief(message))

    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">', f"<title>{e(title)}</title>",
           f"<style>{STYLE}</style></head><body>", f"<h1>{e(title)}</h1>"]
    out.append('<table id="verdicts"><tr><th>firmware</th><th>boot</th><th>check</th><th>result</th>'
               '<th>seconds</th></tr>')
    for suite in suites:
        for case in suite.cases:
            shown = case.error or case.failure
            out.append(f'<tr class="check" data-suite="{e(suite.name)}" data-boot="{e(case.boot)}" '
                       f'data-check="{e(case.name)}" data-result="{_css_class(case)}"><td>{e(suite.name)}</td>'
                       f'<td>{e(case.boot)}</td><td>{e(case.name)}</td><td class="{_css_class(case)}">'
                       f'{m(case.result)}{": " + m(shown) if shown else ""}</td><td>{case.seconds:.2f}</td></tr>')
    out.append("</table>")
    for suite in suites:
        out.append(f"<h2>{e(suite.name)}</h2><ul>")
        out += [f"<li>{e(key)}: {e(value)}</li>" for key, value in suite.properties.items()]
        out.append(f"<li>{sum(c.passed for c in suite.cases)} of {len(suite.cases)} checks passed, "
                   f"{suite.failures + suite.errors} failed, {suite.skipped} skipped, {suite.seconds:.1f} s</li></ul>")
        for boot in dict.fromkeys(c.boot for c in suite.cases):
            mine = [c for c in suite.cases if c.boot == boot]
            first = next((c for c in mine if c.name == "boot"), mine[0])
            out.append(f'<section class="boot" id="{e(suite.name + "." + boot)}"><h3>{e(boot)}</h3>')
            failed = [c for c in mine if c.failed]
            if failed:
                out.append("<p>Failed:</p><ul>")
                out += [f'<li><b>{e(c.name)}</b>: <span class="seen">{m(c.error or c.failure)}</span></li>'
                        for c in failed]
                out.append("</ul>")
            skipped = sorted({c.skipped for c in mine if c.skipped is not None and not c.failed})
            if first.screen:
                src = _image(first.screen)
                out.append(f'<p>The screen ({e(first.screen)}):</p>' + (
                    f'<img class="screen" alt="the screen of {e(boot)}" src="{src}">' if src else
                    "<p>(the picture cannot be read)</p>"))
            elif skipped:
                out.append(f"<p>No screen: {m('; '.join(skipped))}.</p>")
            if first.log:
                out.append(f"<details><summary>serial log ({e(first.log)})</summary><pre>"
                           f"{html.escape(serial_text(first.log))}</pre></details>")
            out.append("</section>")
    out.append("</body></html>")
    return "\n".join(out) + "\n"
