# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A firmware's boots as make check and make matrix run them, several at
once, each kept in a folder of its own; and the times each boot's record
(boot.json) kept of it."""
import json
import os
from typing import NamedTuple

from kavu import cli
from kavu.boot import qemu, running
from kavu.judge import scenarios
from kavu.model import firmwares


class Planned(NamedTuple):
    """One boot to make: a scenario of a firmware, kept in out/SCENARIO."""
    inputs: scenarios.Inputs
    firmware: firmwares.Firmware
    scenario: str
    out: str  # the firmware's folder

    @property
    def folder(self):
        return os.path.join(self.out, self.scenario)


def boots_of(firmware):
    """make check's boots of the firmware, by name: a firmware whose boots
    start signed images gets the Secure Boot boots."""
    kind = firmwares.KINDS["secure-boot" if firmware.signed else firmware.kind]
    return kind.boots(firmware.arch)


def bound(firmware):
    """Seconds a boot of the firmware ends within, a second boot after a stall included."""
    return firmware.stall_seconds + qemu.TIMEOUT


def plan(inputs, firmware, out, only=None):
    """The firmware's boots (only those named in only, if given), kept under out."""
    return [Planned(inputs, firmware, s, out) for s in boots_of(firmware) if only is None or s in only]


def boot_one(planned):
    """None, or why the boot failed."""
    try:
        scenarios.boot(planned.inputs, planned.firmware, planned.scenario, planned.folder)
    except cli.Failure as e:  # a boot that could not be made or did not end well
        return str(e)
    except OSError as e:
        return f"{e.filename}: {e.strerror}"
    return None


def boot_all(boots, jobs=None):
    """[boot_one(b) for b in boots], jobs at a time (all at once by default)."""
    return running.in_parallel(boot_one, boots, jobs or len(boots))


def boot_record(folder):
    """What qemu.boot wrote of a boot in folder/boot.json ({} when nothing)."""
    try:
        with open(os.path.join(folder, "boot.json")) as f:
            found = json.load(f)
    except (OSError, ValueError):
        return {}
    return found if isinstance(found, dict) else {}


def boot_seconds(folder):
    try:
        return float(boot_record(folder)["seconds"])
    except (ValueError, KeyError, TypeError):
        return 0.0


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
