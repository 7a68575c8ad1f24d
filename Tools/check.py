#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make check: every check this project knows, on one firmware: its boots
(in parallel) under QEMU, then the checks on what each kept. Prints a short
table and each failed check with what was seen, writes OUT/report.md,
OUT/report.xml (JUnit) and OUT/report.html, and exits 1 when any check
failed, 0 otherwise; that status also in OUT/status ("0 passed" or
"1 failed"), which only a run that judged its boots leaves.

  check.py --arch A --build DIR [--firmware u-boot|secure-boot|CODE.fd [--vars VARS.fd]|u-boot.bin]
           [--key db.key --cert db.pem] [--shell-from firmware|disk] [--release R [--release-root DIR]]
           [--out DIR] [--images DIR]

--images: check the Kavu.efi and KavuCheck.efi in DIR (make kit's, or built anywhere) instead of make
image's; the reports name the kit that built them (its built.json) or the folder.
--expect-known: Debian's firmware's known console faults (console_checks.KNOWN) are expected: a check
that fails just so passes, saying so, and one that no longer does fails (for tests of the images).

FIRMWARE, VARS, KEY, CERT, RELEASE and RELEASE_ROOT may also come from the
environment (as make passes them). Without FIRMWARE, Debian's EDK II firmware
for A (U-Boot where there is none) of RELEASE (the system's by default; its
packages fetched from Debian's archive, or unpacked in RELEASE_ROOT). KEY and
CERT: a db key of the firmware's; the boots start images signed with it. A
user's VARS is never written: each boot gets a copy.
"""
import argparse
import contextlib
import os
import time

from kavu import cli
from kavu.boot import qemu
from kavu.report import report, suites
from kavu.judge import judging, scenarios
from kavu.model import built, firmwares, targets


def table(suite):
    """A short table: per boot, its checks passed and failed, and how long it took."""
    rows = [("boot", "checks", "ok", "failed", "skipped", "seconds", "")]
    for scenario in dict.fromkeys(c.classname.rsplit(".", 1)[-1] for c in suite.cases):
        mine = [c for c in suite.cases if c.classname.endswith("." + scenario)]
        boot = next(c for c in mine if c.name == "boot")
        skipped = sorted({c.skipped for c in mine if c.skipped is not None})
        notes = report.brief("; ".join([f"{c.name}: {c.note}" for c in mine if c.note] +
                                       [f"skipped: {s}" for s in skipped]))
        took = "—" if boot.seconds is None else f"{boot.seconds:.1f}"
        rows.append((scenario, str(len(mine)), str(sum(c.passed for c in mine)), str(sum(c.failed for c in mine)),
                     str(sum(c.skipped is not None for c in mine)), took, notes))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip() for r in rows)


def ran_line(suite):
    """What ran, in one line: the firmware as it names itself, the shell,
    and the files holding each boot's QEMU line."""
    boots = [c for c in suite.cases if c.name == "boot"]
    lines = [os.path.join(os.path.dirname(c.log), qemu.LINE) for c in boots
             if suite.properties.get(suites.line_key(c.boot), suites.NOT_RECORDED) != suites.NOT_RECORDED]
    return report.brief(f"ran: {suite.properties.get(suites.VERSION)}; shell: {suite.properties.get(suites.SHELL)}; "
                        f"to boot by hand: {' '.join(lines) or 'QEMU lines ' + suites.NOT_RECORDED}")


def failed_lines(suite):
    """A line per failed check; a failed boot's, whose checks are not checked, in one."""
    lines = [f"FAIL {c.boot}.{c.name}: {report.brief(c.error or c.failure)}" +
             ("" if c.name == "boot" else f"\n     log: {report.visible(c.log)}") for c in suite.cases if c.failed]
    unchecked = {}
    for c in suite.cases:
        if c.skipped is not None and c.skipped.startswith("not checked"):
            unchecked.setdefault(c.boot, []).append(c.name)
    return lines + [f"NOT CHECKED {boot}: {len(names)} checks, as the boot failed" for boot, names in unchecked.items()]


def origin(images):
    """Where the images under judgement came from, in words: the kit that
    built them (its built.json says), or the folder; None for make image's."""
    if images is None:
        return None
    try:
        kept = built.read(images)
    except built.BuiltError:
        kept = None
    shown = report.visible(images)
    return f"images from {shown}" if kept is None else f"images built by {report.visible(kept.describe())} ({shown})"


def main(argv=None):
    parser = cli.Parser(prog="check", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--firmware", default=os.environ.get("FIRMWARE", ""))
    parser.add_argument("--vars", default=os.environ.get("VARS", ""))
    parser.add_argument("--key", default=os.environ.get("KEY", ""))
    parser.add_argument("--cert", default=os.environ.get("CERT", ""))
    parser.add_argument("--shell-from", default="", help="the UEFI Shell the shell boot runs: firmware or disk")
    parser.add_argument("--release", default=os.environ.get("RELEASE", ""))
    parser.add_argument("--release-root", default=os.environ.get("RELEASE_ROOT", ""))
    parser.add_argument("--out")
    parser.add_argument("--only", action="append", help="boot only these of the firmware's scenarios")
    parser.add_argument("--images", help="the folder of the Kavu.efi and KavuCheck.efi to check (make kit's)")
    parser.add_argument("--expect-known", action="store_true", help="the firmware's known console faults pass")
    opts = parser.parse_args(argv)
    if opts.arch not in targets.TARGETS:
        raise cli.UsageError(f"ARCH={opts.arch}: not a target ({', '.join(targets.arches())})")
    out = opts.out or os.path.join(opts.build, opts.arch, "check")
    # An earlier run's reports go first, so that none outlives a run that
    # fails or is killed before it judges (it says nothing of this one).
    cli.remove(*suites.reports(out), suites.status_file(out))
    try:
        firmware = firmwares.by_name(opts.arch, opts.firmware, opts.vars, release=opts.release,
                                     root=opts.release_root or None, key=opts.key, cert=opts.cert,
                                     shell_from=opts.shell_from)
    except firmwares.FirmwareInputError as e:
        raise cli.UsageError(str(e)) from None
    inputs = scenarios.Inputs(opts.arch, opts.build, images=opts.images)
    names = judging.boots_of(firmware)
    if opts.only and set(opts.only) - set(names):
        raise cli.UsageError(f"--only {', '.join(sorted(set(opts.only) - set(names)))}: not a boot of this firmware "
                             f"({', '.join(names)})")
    missing = next((m for m in (inputs.missing(scenarios.needs_shell(firmware, s), s == "shell") for s in names)
                    if m), None)
    if missing and opts.images and os.path.dirname(missing) == opts.images.rstrip("/"):
        raise cli.UsageError(f"IMAGES={opts.images}: no {os.path.basename(missing)} there (a folder holding Kavu.efi "
                             "and KavuCheck.efi)")
    if missing:
        raise cli.UsageError(f"{missing} not found; build it with: make image shell ARCH={opts.arch} "
                             f"BUILD={opts.build}")
    name, _ = suites.describe(firmware)
    came = origin(opts.images)
    boots = judging.plan(inputs, firmware, out, opts.only)
    # One run at a time in out, whose reports this run's alone say.
    with contextlib.ExitStack() as held:
        try:
            held.enter_context(cli.exclusive(out, f"a check of {name}"))
        except OSError as e:  # a full disk: name where
            raise cli.Failure(f"{report.visible(out)}: {cli.os_error(e)}") from None
        print(f"check: {name}: " + (f"{came}; " if came else "") + f"booting {', '.join(b.scenario for b in boots)} "
              f"(each ends within {judging.bound(firmware)} s, a stalled firmware's second boot included)", flush=True)
        started = time.monotonic()
        failures = judging.boot_all(boots)
        refused = next((f for f in failures if f and f.startswith(qemu.SECURE_BOOT_ON)), None)
        if refused:  # nothing of it can be judged without a db key: one line, as for bad input
            raise cli.Failure(refused)
        suite = suites.collect(firmware, out, [b.scenario for b in boots], failures, time.monotonic() - started,
                               expect_known=opts.expect_known)
        md, xml, page = suites.write(out, [suite], f"Kavu check: {suite.name}" + (f"; {came}" if came else ""))
        status = 1 if any(c.failed for c in suite.cases) else 0
        cli.write_file(suites.status_file(out), f"{status} {'failed' if status else 'passed'}\n")
    print(table(suite))
    print(ran_line(suite))
    failed = failed_lines(suite)
    for line in failed:
        print(line)
    passed = sum(c.passed for c in suite.cases)
    skipped = sum(c.skipped is not None for c in suite.cases)
    print(f"check: {passed} of {len(suite.cases)} checks passed" + (f", {skipped} skipped" if skipped else "") +
          f" in {suite.seconds:.1f} s; reports: {', '.join(map(report.visible, (md, xml, page)))}")
    return status


if __name__ == "__main__":
    cli.main("check", main)
