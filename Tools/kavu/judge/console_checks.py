# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of the console suite, KavuConsole.efi, run from the shell:
each of its cases printed one verdict and it is ok, all of them in the
suite's order with its summary, and the status it returned. The case
names are read from the suite's table, so that a new row there needs no
edit here."""
import os

import kavu

from kavu.formats import transcript
from kavu.judge import expected, shell_checks
from kavu.judge.record import CheckFailed, shown

SOURCE = os.path.join(kavu.TOP, "AppPkg", "Applications", "KavuConsole", "Cases.h")  # its table
CASES = expected.checker_verdicts(SOURCE)
IMAGE = "KavuConsole.efi"
COMMAND = IMAGE
STATUS = 'echo "== console status %lasterror%"'
PREFIX = "console_"  # of the checks' names: the checker has verdicts of the same names


def said(boot):
    """What the suite's run wrote: its command's output."""
    i, cmds = shell_checks.find_command(boot.text, COMMAND)
    return cmds[i].output


def verdict(boot, name):
    """The suite printed one verdict for the case name, and it is ok."""
    found = transcript.verdicts(said(boot), transcript.CONSOLE_VERDICT)
    mine = [v for v in found if v.name == name]
    if len(mine) != 1:
        raise CheckFailed(f"the console suite printed {len(mine)} verdicts for {name}, expected one "
                          f"(it printed {', '.join(v.name for v in found[:40]) or 'none'})")
    if mine[0].result != "ok":
        raise CheckFailed(f"{transcript.CONSOLE.decode()}{name}: FAIL {mine[0].said}")


def summary(boot):
    """Every case, in order, then the summary: all ok, none failed."""
    text = said(boot)
    names = [v.name for v in transcript.verdicts(text, transcript.CONSOLE_VERDICT)]
    if names != CASES:
        raise CheckFailed(f"the console suite's verdicts were {names[:40]}, expected {CASES}")
    found = transcript.CONSOLE_SUMMARY.findall(text)
    if found != [(str(len(CASES)).encode(), b"0")]:
        raise CheckFailed(f"the console suite's summaries were {shown(b'; '.join(b' '.join(f) for f in found[:4]))}, "
                          f"expected one: {len(CASES)} ok, 0 failed")


def checks():
    """{check name: check(boot)}: a check per case, the summary, the status."""
    found = {PREFIX + name: (lambda b, n=name: verdict(b, n)) for name in CASES}
    found[PREFIX + "summary"] = summary
    found[PREFIX + "status"] = lambda b: shell_checks.status(b, COMMAND, STATUS, b"== console status 0x0\r\n")
    return found
