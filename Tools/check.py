#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make check: every check this project knows, on one firmware: its boots
(in parallel) under QEMU, then the checks on what each kept. Prints a short
table and each failed check with what was seen, writes OUT/report.md and
OUT/report.xml (JUnit), and exits 1 when any check failed, 0 otherwise.

  check.py --arch A --build DIR [--firmware u-boot|secure-boot|CODE.fd --vars VARS.fd] [--out DIR] [--images DIR]

--images: check the Kavu.efi and KavuCheck.efi in DIR (make kit's) instead of make image's.

FIRMWARE and VARS may also come from the environment (as make passes them).
Without either, Debian's EDK II firmware for A (U-Boot where there is none).
"""
import argparse
import json
import os
import time

from kavu.judge import checks
from kavu import cli
from kavu.model import firmwares
from kavu.boot import qemu
from kavu import report
from kavu.judge import scenarios
from kavu.model import targets


def describe(spec):
    """The firmware's name and what identifies it, for the reports."""
    name = f"{spec['arch']} {firmwares.KINDS[spec['kind']].label}"
    files = [spec["code"], spec["vars"]] if "code" in spec else firmwares.machine_files(spec)
    return name, {"firmware": ", ".join(files), "qemu": " ".join([spec["qemu"], *spec["machine"]])}


def boot_one(inputs, spec, scenario, out):
    """None, or why the boot failed."""
    try:
        scenarios.boot(inputs, spec, scenario, out)
    except cli.Failure as e:  # a boot that could not be made or did not end well
        return str(e)
    except OSError as e:
        return f"{e.filename}: {e.strerror}"
    return None


def run(arch, build, spec, out, only=None, images=None):
    """Boots and checks one firmware; returns its report.Suite."""
    inputs = scenarios.Inputs(arch, build, images=images)
    names = [s for s in boots_of(spec) if only is None or s in only]
    started = time.monotonic()
    failures = qemu.in_parallel(lambda s: boot_one(inputs, spec, s, os.path.join(out, s)), names, len(names))
    return collect(spec, out, names, failures, time.monotonic() - started)


def boot_record(folder):
    """What qemu.boot wrote of a boot in folder/boot.json ({} when nothing)."""
    try:
        with open(os.path.join(folder, "boot.json")) as f:
            found = json.load(f)
    except (OSError, ValueError):
        return {}
    return found if isinstance(found, dict) else {}


def wall_seconds(folders):
    """(when the first of these boots started, seconds until the last one
    ended), from their boot.json; (None, 0.0) when none kept its times."""
    spans = []
    for folder in folders:
        record = boot_record(folder)
        try:
            spans.append((float(record["started"]), float(record["started"]) + float(record["seconds"])))
        except (KeyError, TypeError, ValueError):
            pass
    if not spans:
        return None, 0.0
    return min(s for s, _ in spans), max(e for _, e in spans) - min(s for s, _ in spans)


def boots_of(spec):
    return firmwares.KINDS[spec["kind"]].boots(spec["arch"])


def collect(spec, out, names, failures, seconds=None):
    """The report.Suite of one firmware's kept boots: per boot a case for the
    boot itself (an error when it failed), then one per check; a boot that
    failed before its checks could read anything has them skipped. seconds:
    the boots' wall-clock time, else taken from their records."""
    cases = []
    slug = f"kavu.{spec['arch']}.{spec['kind']}"
    folders = [os.path.join(out, scenario) for scenario in names]
    for scenario, failure, folder in zip(names, failures, folders):
        log = os.path.abspath(os.path.join(folder, "serial.log"))
        screen = os.path.abspath(os.path.join(folder, checks.SCREEN_PNG))
        screen = screen if os.path.exists(screen) else None
        cases.append(report.Case(f"{slug}.{scenario}", "boot", boot_seconds(folder), error=failure, log=log,
                                 screen=screen))
        for check, (state, said, took) in scenarios.judge(scenario, folder).items():
            if failure:  # what a failed boot left says nothing for or against a check
                state, said, took = "skip", f"not checked: the {scenario} boot failed", 0.0
            cases.append(report.Case(f"{slug}.{scenario}", check, took, failure=said if state == "fail" else None,
                                     note=said if state == "ok" else None, skipped=said if state == "skip" else None,
                                     log=log, screen=screen if check.startswith("screen_") else None))
    name, properties = describe(spec)
    started, wall = wall_seconds(folders)
    return report.Suite(name, spec["arch"], spec["kind"], cases, wall if seconds is None else seconds, properties,
                        started)


def boot_seconds(folder):
    try:
        return float(boot_record(folder)["seconds"])
    except (ValueError, KeyError, TypeError):
        return 0.0


def table(suite):
    """A short table: per boot, its checks passed and failed, and how long it took."""
    rows = [("boot", "checks", "ok", "failed", "skipped", "seconds", "")]
    for scenario in dict.fromkeys(c.classname.rsplit(".", 1)[-1] for c in suite.cases):
        mine = [c for c in suite.cases if c.classname.endswith("." + scenario)]
        boot = next(c for c in mine if c.name == "boot")
        skipped = sorted({c.skipped for c in mine if c.skipped is not None})
        notes = "; ".join([f"{c.name}: {c.note}" for c in mine if c.note] + [f"skipped: {s}" for s in skipped])
        rows.append((scenario, str(len(mine)), str(sum(c.passed for c in mine)), str(sum(c.failed for c in mine)),
                     str(sum(c.skipped is not None for c in mine)), f"{boot.seconds:.1f}", notes))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip() for r in rows)


def failed_lines(suite):
    """A line per failed check; a failed boot's, whose checks are not checked, in one."""
    lines = [f"FAIL {c.boot}.{c.name}: {c.error or c.failure}" + ("" if c.name == "boot" else f"\n     log: {c.log}")
             for c in suite.cases if c.failed]
    unchecked = {}
    for c in suite.cases:
        if c.skipped is not None and c.skipped.startswith("not checked"):
            unchecked.setdefault(c.boot, []).append(c.name)
    return lines + [f"NOT CHECKED {boot}: {len(names)} checks, as the boot failed" for boot, names in unchecked.items()]


def reports(out):
    return tuple(os.path.join(out, "report." + kind) for kind in ("md", "xml", "html"))


def write(out, suites, title):
    """The reports, each whole or not there: OUT/report.md, report.xml and
    report.html; returns their paths."""
    md, xml, page = reports(out)
    cli.write_file(md, report.markdown(suites, title, out))
    cli.write_file(xml, report.junit(suites, seconds=sum(s.seconds for s in suites)))
    cli.write_file(page, report.page(suites, title))
    return md, xml, page


def main(argv=None):
    parser = cli.Parser(prog="check", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--firmware", default=os.environ.get("FIRMWARE", ""))
    parser.add_argument("--vars", default=os.environ.get("VARS", ""))
    parser.add_argument("--out")
    parser.add_argument("--only", action="append", help="boot only these of the firmware's scenarios")
    parser.add_argument("--images", help="the folder of the Kavu.efi and KavuCheck.efi to check (make kit's)")
    opts = parser.parse_args(argv)
    if opts.arch not in targets.TARGETS:
        raise cli.UsageError(f"ARCH={opts.arch}: not a target ({', '.join(targets.arches())})")
    out = opts.out or os.path.join(opts.build, opts.arch, "check")
    try:
        spec = firmwares.by_name(opts.arch, opts.firmware, opts.vars)
    except firmwares.FirmwareInputError as e:
        raise cli.UsageError(str(e)) from None
    inputs = scenarios.Inputs(opts.arch, opts.build, images=opts.images)
    names = boots_of(spec)
    if opts.only and set(opts.only) - set(names):
        raise cli.UsageError(f"--only {', '.join(sorted(set(opts.only) - set(names)))}: not a boot of this firmware "
                             f"({', '.join(names)})")
    missing = next((m for m in (inputs.missing(scenarios.needs_shell(spec, s)) for s in names) if m), None)
    if missing:
        raise cli.UsageError(f"{missing} not found; build it with: make image shell ARCH={opts.arch} "
                             f"BUILD={opts.build}")
    name, _ = describe(spec)
    # One run at a time in out, whose reports this run's alone say: none
    # until it ends well.
    with cli.exclusive(out, f"a check of {name}"):
        cli.remove(*reports(out))
        print(f"check: {name}: booting {', '.join(opts.only or names)} (each ends within "
              f"{qemu.TIMEOUT + qemu.STALL_SECONDS} s, a stalled firmware's second boot included)", flush=True)
        suite = run(opts.arch, opts.build, spec, out, only=opts.only, images=opts.images)
        md, xml, page = write(out, [suite], f"Kavu check: {suite.name}")
    print(table(suite))
    failed = failed_lines(suite)
    for line in failed:
        print(line)
    passed = sum(c.passed for c in suite.cases)
    skipped = sum(c.skipped is not None for c in suite.cases)
    print(f"check: {passed} of {len(suite.cases)} checks passed" + (f", {skipped} skipped" if skipped else "") +
          f" in {suite.seconds:.1f} s; reports: {md}, {xml}, {page}")
    return 1 if failed else 0


if __name__ == "__main__":
    cli.main("check", main)
