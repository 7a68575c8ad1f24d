#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware tests: a thin ctest driver over the scenarios and checks of
kavu.judge. Each boot of real firmware under QEMU is one fixture, each
check on its kept serial log (and disks) one test.

  firmware.py list  --arch A [B ...]                           each target's boots and their checks:
                                                               a line per boot, TARGET BOOT CHECK...
  firmware.py boot  --arch A --build DIR --boot B --out DIR    boot B, keep DIR/serial.log, and judge
                                                               every check of B once: DIR/checks/C.txt
  firmware.py check --boot B --out DIR --check C               one check on a kept boot, by hand

Each check's test only shows its DIR/checks/C.txt: a first line "ok ..."
passes; "skipped: why" is a skipped test (ctest: exit 77); "FAIL what was
seen", or no file, fails. A known fault of Debian's firmware
(console_checks.KNOWN) is expected: its check passes when it fails just so.
"""
import argparse
import os
import shutil
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu import cli  # noqa: E402
from kavu.judge import console_checks, scenarios  # noqa: E402
from kavu.model import firmwares, targets  # noqa: E402


def boots(arch):
    """{boot name KIND.SCENARIO, as make check's reports name it: (firmware
    kind, scenario)} for arch: make check's boots of each of its Debian
    firmwares, and the stick among other disks on those that boot one (the
    table of targets says which)."""
    mine = [k for k in firmwares.KINDS.values() if k.debian and k.available(arch)]
    found = {f"{kind.name}.{scenario}": (kind, scenario) for kind in mine for scenario in kind.boots(arch)}
    for kind in mine:
        if targets.TARGETS[arch]["firmware"][kind.name].get("boots_stick"):
            found[f"{kind.name}.usb"] = (kind, "usb")
    return found


def fail(message):
    print(f"firmware: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["boot", "check", "list"])
    parser.add_argument("--arch", nargs="+", default=["ia32"], choices=targets.arches())
    parser.add_argument("--build")
    parser.add_argument("--boot")
    parser.add_argument("--out")
    parser.add_argument("--check")
    opts = parser.parse_args()
    if opts.action == "list":  # every target at once: the build's configure lists them all
        for arch in opts.arch:
            for name, (kind, scenario) in boots(arch).items():
                print(arch, name, *scenarios.checks_of(firmwares.Firmware(kind=kind.name, arch=arch), scenario))
        return
    if len(opts.arch) != 1:
        fail(f"--arch {' '.join(opts.arch)}: {opts.action} takes one target")
    opts.arch = opts.arch[0]
    table = boots(opts.arch)
    if opts.boot not in table:
        fail(f"--boot {opts.boot}: not a boot of {opts.arch} ({', '.join(table)})")
    kind, scenario = table[opts.boot]
    if opts.action == "check":
        judged = scenarios.judge(scenario, opts.out, [opts.check])
        state, said, _ = judged.get(opts.check, ("fail", f"no check {opts.check}", 0))
        state, said = console_checks.as_expected(kind.firmware(opts.arch), opts.check, state, said)
        if state == "skip":
            print(f"{opts.boot}.{opts.check}: skipped ({said})")
            return
        if state != "ok":
            fail(f"{opts.boot}.{opts.check}: {said} (log: {opts.out}/serial.log)")
        print(f"{opts.boot}.{opts.check}: ok" + (f" ({said})" if said else ""))
        return
    results = os.path.join(opts.out, "checks")
    shutil.rmtree(results, ignore_errors=True)  # an earlier boot's verdicts
    try:
        firmware = kind.firmware(opts.arch)
        scenarios.boot(scenarios.Inputs(opts.arch, opts.build), firmware, scenario, opts.out)
        failure = None
    except cli.Failure as e:  # the firmware is not installed, a disk or the boot failed
        failure = str(e)
    # Judged even after a failed boot: each check then says what is missing.
    os.makedirs(results)
    for check, (state, said, _) in scenarios.judge(scenario, opts.out).items():
        if failure is None:
            state, said = console_checks.as_expected(firmware, check, state, said)
        with open(os.path.join(results, check + ".txt"), "w") as f:
            f.write("ok" + (f" ({said})" if said else "") + "\n" if state == "ok" else
                    f"skipped: {said}\n" if state == "skip" else
                    f"FAIL {opts.boot}.{check}: {said}\n(log: {opts.out}/serial.log)\n")
    if failure:
        fail(failure)
    print(f"boot {opts.boot}: serial log in {opts.out}/serial.log, verdicts in {results}")


if __name__ == "__main__":
    main()
