# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A firmware's kept boots, judged, as the report.Suite its reports are
written from, and the reports make check writes of it."""
import os

from kavu import cli
from kavu.report import report
from kavu.judge import checks, console_checks, judging, record, scenarios
from kavu.model import firmwares

# What the reports say of what ran, each a property of the suite.
VERSION, SHELL = "firmware version", "shell"
NOT_RECORDED = "not recorded"
# The firmware record's shell: whose UEFI Shell ran the shell boot.
WHOSE = {"firmware": "the firmware's own", "disk": "the disk's boot file", "none": "none"}


def describe(firmware, part=""):
    """The firmware's name and what identifies it, for the reports (part:
    what tells it from another of its kind and target, its release say)."""
    name = f"{firmware.arch} {firmwares.KINDS[firmware.kind].label}" + (f" ({part})" if part else "")
    files = [firmware.code, firmware.vars] if firmware.code else firmwares.machine_files(firmware)
    return name, {"firmware": ", ".join(files), "qemu": " ".join([firmware.qemu, *firmware.machine])}


def line_key(scenario):
    return f"QEMU line, {scenario} boot"


def what_ran(names, folders):
    """The properties naming what ran in a firmware's boots (scenario
    names, their folders): its version as it printed it, the shell (its
    ver, and whose) and per boot the QEMU line to boot it by hand. What
    the firmware printed is kept as it came: the reports escape it."""
    seen = [record.ran(folder) for folder in folders]
    version = next((r.firmware for r in seen if r.firmware), None)
    shell = next((r for r in seen if r.shell), None)
    whose = next((r.shell_from for r in seen if r.shell_from), None)
    whose = WHOSE.get(whose, whose) if whose else f"whose: {NOT_RECORDED}"
    if shell:
        said = f"{shell.shell} ({whose})"
    elif "shell" in names:
        said = f"no ver on the serial line ({whose})"
    else:
        said = "none ran: the boot manager started the images"
    found = {VERSION: version or "not printed on the serial line", SHELL: said}
    found.update({line_key(n): r.qemu_line or NOT_RECORDED for n, r in zip(names, seen)})
    return found


def collect(firmware, out, names, failures, seconds=None, part="", expect_known=False):
    """The report.Suite of one firmware's kept boots: per boot a case for the
    boot itself (an error when it failed), then one per check; a boot that
    failed before its checks could read anything has them skipped; a
    skipped check's seconds None, as nothing of it ran. seconds: the boots'
    wall-clock time, else taken from their records. part: what tells the
    firmware from another of its kind and target in one report (its
    release, say), in its cases' names too. expect_known: the firmware's
    known console faults pass (console_checks.as_expected)."""
    cases = []
    slug = f"kavu.{firmware.arch}.{firmware.kind}" + (f".{part}" if part else "")
    folders = [os.path.join(out, scenario) for scenario in names]
    for scenario, failure, folder in zip(names, failures, folders):
        log = os.path.abspath(os.path.join(folder, "serial.log"))
        screen = os.path.abspath(os.path.join(folder, checks.SCREEN_PNG))
        screen = screen if os.path.exists(screen) else None
        # The screen the console suite left: its checks' picture.
        suite_screen = os.path.abspath(os.path.join(folder, console_checks.SCREEN_PNG))
        suite_screen = suite_screen if os.path.exists(suite_screen) else None
        # No boot takes no time: 0.0 is a boot that kept no record of its seconds.
        cases.append(report.Case(f"{slug}.{scenario}", "boot", judging.boot_seconds(folder) or None, error=failure,
                                 log=log, screen=screen))
        for check, (state, said, took) in scenarios.judge(scenario, folder).items():
            if failure:  # what a failed boot left says nothing for or against a check
                state, said = "skip", f"not checked: the {scenario} boot failed"
            elif expect_known:
                state, said = console_checks.as_expected(firmware, check, state, said)
            took = None if state == "skip" else took  # a check that did not apply was not timed
            cases.append(report.Case(f"{slug}.{scenario}", check, took, failure=said if state == "fail" else None,
                                     note=said if state == "ok" else None, skipped=said if state == "skip" else None,
                                     log=log, screen=screen if check.startswith("screen_") else
                                     suite_screen if check in console_checks.READS_SCREEN else None))
    name, properties = describe(firmware, part)
    properties.update(what_ran(names, folders))
    started, wall = judging.wall_seconds(folders)
    return report.Suite(name, firmware.arch, firmware.kind, cases, wall if seconds is None else seconds, properties,
                        started)


def reports(out):
    return tuple(os.path.join(out, "report." + kind) for kind in ("md", "xml", "html"))


def status_file(out):
    """Where make check leaves its exit status, for CI (which make's own exit status does not tell)."""
    return os.path.join(out, "status")


def write(out, suites, title):
    """The reports, all whole or none there: OUT/report.md, report.xml and
    report.html; returns their paths."""
    md, xml, page = reports(out)
    put({md: report.markdown(suites, title, out), xml: report.junit(suites, seconds=sum(s.seconds for s in suites)),
         page: report.page(suites, title)})
    return md, xml, page


def put(outputs):
    """Writes each {path: text or bytes}, all whole or none there; a path
    that cannot be written is named with its undecodable bytes shown."""
    cli.write_files(outputs, shown=report.visible)
