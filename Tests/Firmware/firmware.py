#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware tests: a thin ctest driver over Tools/scenarios.py and
Tools/checks.py. Each boot of real firmware under QEMU is one fixture, each
check on its kept serial log (and disks) one test.

  firmware.py list  --arch A                                   boots and their checks
  firmware.py boot  --arch A --build DIR --boot B --out DIR    boot B, keep DIR/serial.log, and judge
                                                               every check of B once: DIR/checks/C.txt
  firmware.py check --boot B --out DIR --check C               one check on a kept boot, by hand

Each check's test only shows its DIR/checks/C.txt: a first line "ok ..."
passes; "skipped: why" is a skipped test (ctest: exit 77); "FAIL what was
seen", or no file, fails.
"""
import argparse
import os
import shutil
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.boot import disk  # noqa: E402
from kavu.model import firmwares  # noqa: E402
from kavu.boot import qemu  # noqa: E402
from kavu.judge import scenarios  # noqa: E402
from kavu.model import targets  # noqa: E402

# Targets whose Debian firmware boots a USB stick through qemu-xhci.
USB_ARCHES = ["x64", "aa64"]


def boots(arch):
    """{boot name KIND.SCENARIO, as make check's reports name it: (firmware
    kind, scenario)} for arch: make check's boots of each of its Debian
    firmwares, and the stick among other disks."""
    found = {}
    for kind in firmwares.KINDS.values():
        if kind.debian and kind.available(arch):
            for scenario in kind.boots(arch):
                found[f"{kind.name}.{scenario}"] = (kind, scenario)
    if arch in USB_ARCHES:
        found["edk2.usb"] = (firmwares.KINDS["edk2"], "usb")
    return found


def fail(message):
    print(f"firmware: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["boot", "check", "list"])
    parser.add_argument("--arch", default="ia32", choices=targets.arches())
    parser.add_argument("--build")
    parser.add_argument("--boot")
    parser.add_argument("--out")
    parser.add_argument("--check")
    opts = parser.parse_args()
    table = boots(opts.arch)

    if opts.action == "list":
        for name, (kind, scenario) in table.items():
            print(name, *scenarios.checks_of({"kind": kind.name, "arch": opts.arch}, scenario))
        return
    if opts.boot not in table:
        fail(f"--boot {opts.boot}: not a boot of {opts.arch} ({', '.join(table)})")
    kind, scenario = table[opts.boot]
    if opts.action == "check":
        judged = scenarios.judge(scenario, opts.out, [opts.check])
        state, said, _ = judged.get(opts.check, ("fail", f"no check {opts.check}", 0))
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
        spec = kind.make(opts.arch)
        scenarios.boot(scenarios.Inputs(opts.arch, opts.build), spec, scenario, opts.out)
        failure = None
    except (firmwares.FirmwareInputError, disk.DiskError, qemu.BootError) as e:
        failure = str(e)
    # Judged even after a failed boot: each check then says what is missing.
    os.makedirs(results)
    for check, (state, said, _) in scenarios.judge(scenario, opts.out).items():
        with open(os.path.join(results, check + ".txt"), "w") as f:
            f.write("ok" + (f" ({said})" if said else "") + "\n" if state == "ok" else
                    f"skipped: {said}\n" if state == "skip" else
                    f"FAIL {opts.boot}.{check}: {said}\n(log: {opts.out}/serial.log)\n")
    if failure:
        fail(failure)
    print(f"boot {opts.boot}: serial log in {opts.out}/serial.log, verdicts in {results}")


if __name__ == "__main__":
    main()
