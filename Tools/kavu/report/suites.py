# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A firmware's kept boots, judged, as the report.Suite its reports are
written from, and the reports make check writes of it."""
import os

from kavu import cli
from kavu.report import report
from kavu.judge import checks, console_checks, judging, scenarios
from kavu.model import firmwares


def describe(firmware):
    """The firmware's name and what identifies it, for the reports."""
    name = f"{firmware.arch} {firmwares.KINDS[firmware.kind].label}"
    files = [firmware.code, firmware.vars] if firmware.code else firmwares.machine_files(firmware)
    return name, {"firmware": ", ".join(files), "qemu": " ".join([firmware.qemu, *firmware.machine])}


def collect(firmware, out, names, failures, seconds=None, expect_known=False):
    """The report.Suite of one firmware's kept boots: per boot a case for the
    boot itself (an error when it failed), then one per check; a boot that
    failed before its checks could read anything has them skipped; a
    skipped check's seconds None, as nothing of it ran. seconds: the boots'
    wall-clock time, else taken from their records. expect_known: the
    firmware's known console faults pass (console_checks.as_expected)."""
    cases = []
    slug = f"kavu.{firmware.arch}.{firmware.kind}"
    folders = [os.path.join(out, scenario) for scenario in names]
    for scenario, failure, folder in zip(names, failures, folders):
        log = os.path.abspath(os.path.join(folder, "serial.log"))
        screen = os.path.abspath(os.path.join(folder, checks.SCREEN_PNG))
        screen = screen if os.path.exists(screen) else None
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
                                     log=log, screen=screen if check.startswith("screen_") else None))
    name, properties = describe(firmware)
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
