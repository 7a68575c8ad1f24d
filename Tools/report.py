"""Reports of checked firmwares: JUnit XML as GitLab, Jenkins and GitHub
read it (a testsuite per firmware and target, a testcase per check, a
failure's message what was seen, the serial log's path in system-out), and
the same as markdown."""
import re
import xml.etree.ElementTree as ET

# Characters XML 1.0 cannot carry, even escaped.
NOT_XML = re.compile("[^\u0009\u000a\u000d\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


class Case:
    """One check: failure is None when it passed, else what was seen;
    error is set when the check could not run (its boot failed)."""

    def __init__(self, classname, name, seconds, failure=None, note=None, log=None, error=None):
        self.classname, self.name, self.seconds = classname, name, seconds
        self.failure, self.note, self.log, self.error = failure, note, log, error

    @property
    def passed(self):
        return self.failure is None and self.error is None


class Suite:
    """The checks of one firmware on one target."""

    def __init__(self, name, arch, firmware, cases, seconds, properties=None):
        self.name, self.arch, self.firmware, self.cases, self.seconds = name, arch, firmware, cases, seconds
        self.properties = properties or {}

    @property
    def failures(self):
        return sum(c.failure is not None and c.error is None for c in self.cases)

    @property
    def errors(self):
        return sum(c.error is not None for c in self.cases)


def clean(text):
    return NOT_XML.sub("?", str(text))


def junit(suites, name="kavu-check"):
    """The JUnit XML document of suites, as bytes."""
    root = ET.Element("testsuites", name=name, tests=str(sum(len(s.cases) for s in suites)),
                      failures=str(sum(s.failures for s in suites)), errors=str(sum(s.errors for s in suites)),
                      time=f"{sum(s.seconds for s in suites):.3f}")
    for n, suite in enumerate(suites):
        element = ET.SubElement(root, "testsuite", name=clean(suite.name), id=str(n), tests=str(len(suite.cases)),
                                failures=str(suite.failures), errors=str(suite.errors), skipped="0",
                                time=f"{suite.seconds:.3f}")
        if suite.properties:
            props = ET.SubElement(element, "properties")
            for key, value in suite.properties.items():
                ET.SubElement(props, "property", name=clean(key), value=clean(value))
        for case in suite.cases:
            tc = ET.SubElement(element, "testcase", classname=clean(case.classname), name=clean(case.name),
                               time=f"{case.seconds:.3f}")
            if case.error is not None:
                ET.SubElement(tc, "error", message=clean(case.error), type="BootError").text = clean(case.error)
            elif case.failure is not None:
                ET.SubElement(tc, "failure", message=clean(case.failure), type="CheckFailed").text = clean(case.failure)
            if case.log:
                ET.SubElement(tc, "system-out").text = clean(f"serial log: {case.log}" + (
                    f"\n{case.note}" if case.note else ""))
    ET.indent(root)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="utf-8") + b"\n"


def cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def markdown(suites, title):
    """The markdown report: per suite a table of every check, then each
    failed check with what was seen."""
    lines = [f"# {title}", ""]
    for suite in suites:
        failed = [c for c in suite.cases if not c.passed]
        lines += [f"## {suite.name}", ""]
        lines += [f"- {key}: {value}" for key, value in suite.properties.items()]
        lines += [f"- {len(suite.cases) - len(failed)} of {len(suite.cases)} checks passed, {suite.seconds:.1f} s", "",
                  "| boot | check | result |", "|---|---|---|"]
        for case in suite.cases:
            result = "ok" + (f" ({case.note})" if case.note else "") if case.passed else "**FAIL**"
            lines.append(f"| {cell(case.classname.rsplit('.', 1)[-1])} | {cell(case.name)} | {cell(result)} |")
        if failed:
            lines += ["", "Failed:", ""]
            lines += [f"- `{c.classname.rsplit('.', 1)[-1]}.{c.name}`: {cell(c.error or c.failure)} (log: `{c.log}`)"
                      for c in failed]
        lines.append("")
    return "\n".join(lines)
