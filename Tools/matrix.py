#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make matrix: make check over every Debian firmware and target (EDK II,
EDK II with Secure Boot, U-Boot), all boots in parallel, in one table:
printed, and written to BUILD/matrix.md, with every check in
BUILD/matrix.xml (JUnit) and a page, BUILD/matrix.html. Exits 1 when any check
failed or a firmware could not be booted.

  matrix.py --build DIR [--arch A ...] [--jobs N] [--release R ...] [--firmware FILE ...]

--release (RELEASES="bookworm trixie" from make): the firmware of each of
these Debian releases (the system's by default; another's packages fetched
from Debian's archive and unpacked in a cache, the system untouched), one
table with a column per release, a row per kind and target. --firmware
(FIRMWARE="a.fd b.fd" from make): firmware files of the user's, each on the
target it is for (a U-Boot: on the one --arch names), in a column of
their own.
"""
import argparse
import datetime
import os
import subprocess
import time

import kavu
from kavu import cli
from kavu.report import grid, report, suites
from kavu.judge import checks, console_checks, judging, scenarios
from kavu.model import firmwares, targets

KINDS = [k for k in firmwares.KINDS.values() if k.debian]  # the rows' order

# Columns: (title, the checks the cell sums up, what it says when they pass).
SHELL_LINES = [f"lines_{c}" for c in scenarios.SHELL_CASES] + ["no_tag_after_run"]
STATUSES = [f"status_{c}" for c in scenarios.SHELL_CASES]
CONSOLE = ["mode_unchanged", "cursor_column_0"]
SCREEN = list(scenarios.SCREEN_CHECKS)
CHECKER = [v for v in checks.VERDICTS if v not in CONSOLE] + ["checker_summary", "checker_status"]
COLUMNS = [
    ("shell runs", SHELL_LINES + ["lines"], None),
    ("status", STATUSES, f"0x0, {len(STATUSES)}/{len(STATUSES)}"),
    ("checker", CHECKER, None),
    ("mode_unchanged", ["mode_unchanged"], "ok"),
    ("cursor_column_0", ["cursor_column_0"], "ok"),
    ("boot manager", ["no_shell_line", "signed_kavu_runs"], None),
    ("screen", SCREEN, "4 lines from column 0, as on the serial line, no tag after"),
    ("Secure Boot refusals", ["unsigned_kavu_refused", "load_access_denied", "summary_counts_it"],
     "unsigned Kavu: Access Denied; checker's LoadImage: EFI_ACCESS_DENIED, counted"),
]
# The console suite's checks, a column of their own: its faults told from
# the firmware's known ones.
CONSOLE_SUITE = list(console_checks.checks())
CONSOLE_TITLE = "console suite"
TITLES = tuple(c[0] for c in COLUMNS) + (CONSOLE_TITLE, "Kavu's \"\\n\\r\" on the serial line", "picture", "boot (s)",
                                         "firmware and shell seen")
NOTES = ("Shell runs: the four lines byte for byte after each command line (none, many arguments, non-ASCII "
         "letters), no tag after the runs. Checker: KavuCheck's verdicts at OutputString, its summary and status; "
         "mode_unchanged and cursor_column_0 are its verdicts on the firmware's console Mode record. Screen: the "
         "four lines read back from the firmware's screen, each from column 0, as the serial line received them, "
         "no tag after (skipped where the firmware draws no screen). Serial line: how the firmware's console "
         "rendered Kavu's line ends. Console suite: KavuConsole's cases on every function of the console and "
         "what the serial line shows of its run, passed of all; the failed ones that are the firmware's known "
         "faults (docs/console.md) named, then the first other failure. Every check is in matrix.xml and "
         "matrix.html.")


def rows(arches, release=None):
    return [(arch, kind) for kind in KINDS for arch in arches if kind.available(arch, release)]


YOURS = "your firmware"  # the column of the user's files
MULTI_NOTES = ("A column per Debian release: each cell is one firmware's make check there, its checks passed of "
               "all, the first that failed, which UEFI Shell ran (the firmware's own or Debian's from the disk) "
               "and its longest boot; it opens that firmware's boots below. '—': the release has no such firmware "
               "for the target. Every check is in matrix.xml and matrix.html.")


def release_packages(release, arches):
    """Every firmware package of these targets in release (not QEMU: the system's runs them)."""
    return sorted({p for a in arches for p in targets.firmware_packages(a, None, release)[1:]})


def known_and_other(failed, firmware):
    """The failed cases that are the firmware's known console faults (as
    console_checks.known words them), and the others."""
    faults = console_checks.known(firmware)
    known = [c for c in failed if faults.get(c.name) == c.failure]
    return known, [c for c in failed if c not in known]


def summary(suite, firmware):
    """One firmware's suite in one cell: the first failed boot or check, else its counts, shell and time."""
    failed = failed_boots(suite)
    if failed:
        boot, seen = next(iter(failed.items()))
        return grid.Cell(f"FAIL {boot.rsplit('.', 1)[-1]}: {seen[:90]}{'...' if len(seen) > 90 else ''}", "fail",
                         boot)
    cases = [c for c in suite.cases if c.name != "boot"]
    passed = sum(c.passed for c in cases)
    bad = [c for c in cases if c.failed]
    # The firmware's known console faults by name, so that what changed
    # between releases is the failure the cell spells out.
    known, other = known_and_other(bad, firmware)
    if bad:
        text = f"{passed}/{len(cases)}"
        if known:
            text += f", known console faults: {', '.join(c.name[len(console_checks.PREFIX):] for c in known)}"
        if other:
            seen = other[0].error or other[0].failure
            text += f", FAIL {other[0].boot}.{other[0].name}: {seen[:90]}{'...' if len(seen) > 90 else ''}"
        return grid.Cell(text, "fail", (other or known)[0].classname)
    skipped = sum(c.skipped is not None for c in cases)
    shell = {firmwares.SHELL_FIRMWARE: "its own shell", firmwares.SHELL_DISK: "the disk's shell",
             firmwares.SHELL_OWN_ON_DISK: "its own shell, from the disk"}.get(ran_shell(suite, firmware), "no shell")
    took = boot_time(suite).text
    took = f"; {took} s" if took != "—" else ""  # a boot that kept no time
    return grid.Cell(f"{passed}/{len(cases)} ok" + (f", {skipped} skipped" if skipped else "") + f"; {shell}{took}",
                     "skip" if skipped and not passed else "ok", cases[0].classname if cases else None)


def ran_shell(suite, firmware):
    """Which shell the suite's shell boot ran, as its record says (the firmware's own may have come from the disk)."""
    boot = next((c for c in suite.cases if c.name == "boot" and c.boot == "shell"), None)
    if boot is None:
        return firmware.shell
    try:
        return scenarios.kept_firmware(os.path.dirname(boot.log)).shell
    except (OSError, ValueError):
        return firmware.shell


def own_firmware(path, arches):
    """(arch, the user's firmware at path) on the first target that takes it
    (x64's firmware runs IA32 code too: it goes first); a FirmwareInputError
    naming why none does."""
    order = sorted(arches, key=lambda a: a not in firmwares.RUNS_TOO)
    said = []
    for arch in order:
        try:
            firmware = firmwares.by_name(arch, path)
        except firmwares.FirmwareInputError as e:
            said.append(f"{arch}: {e}")
            continue
        if firmware.kind == firmwares.OWN_UBOOT and len(arches) > 1:
            raise firmwares.FirmwareInputError(f"FIRMWARE={path}: a U-Boot, for any target: name its one with "
                                               "ARCH=")
        return arch, firmware
    raise firmwares.FirmwareInputError(f"FIRMWARE={path}: no target takes it ({'; '.join(said) or 'none given'})")


def ok_text(title, cases):
    names = {c.name for c in cases}
    if title == "shell runs":
        if "lines" in names:
            return "4 lines exact (checker's run)"
        n = len(scenarios.SHELL_CASES)
        return f"4 lines exact, {n}/{n} command lines, no tag after"
    if title == "checker":
        return f"{len(cases)}/{len(cases)}"
    if title == "boot manager":
        return "no-shell line, " + next((c.note for c in cases if c.note), "ok")
    return None


def cell(suite, title, wanted, passed_text):
    """The grid.Cell of the suite's checks named in wanted: the first that
    failed, else why they were skipped or not run, else what they passed
    with; linked to the boot of the checks it speaks of."""
    cases = [c for c in suite.cases if c.name in wanted]
    if not cases:
        if title == "shell runs" and firmwares.KINDS[suite.firmware].no_shell:
            return grid.Cell(f"— ({firmwares.KINDS[suite.firmware].no_shell})")
        if title in ("shell runs", "status") and suite.arch not in firmwares.ARCHES:
            return grid.Cell("— (no UEFI Shell for this target)")
        return grid.Cell("—")
    failed = [c for c in cases if c.failed]
    if failed:
        seen = failed[0].error or failed[0].failure
        counted = f"{len(cases) - len(failed)}/{len(cases)}, " if len(cases) > 1 else ""
        return grid.Cell(f"{counted}FAIL {failed[0].name}: {seen[:90]}{'...' if len(seen) > 90 else ''}", "fail",
                         failed[0].classname)
    unbooted = [c for c in cases if c.classname in failed_boots(suite)]
    if len(unbooted) == len(cases):
        return grid.Cell(f"not run: the {cases[0].boot} boot failed", "none", cases[0].classname)
    skipped = [c for c in cases if c.skipped is not None]
    if skipped:
        return grid.Cell(f"skipped ({'; '.join(sorted({c.skipped for c in skipped}))})", "skip",
                         skipped[0].classname)
    return grid.Cell(passed_text or ok_text(title, cases), "ok", cases[0].classname)


def failed_boots(suite):
    return {c.classname: c.error for c in suite.cases if c.name == "boot" and c.error is not None}


def pictures(suite):
    """The screens the suite's boots kept."""
    shots = tuple(grid.Shot(c.classname, c.screen) for c in suite.cases if c.name == "boot" and c.screen)
    return grid.Cell("—", "none", shots=shots)


def line_ends(suite):
    cases = [c for c in suite.cases if c.name == "line_ends"]
    failed = [c for c in cases if c.failed]
    if failed:
        return grid.Cell(f"FAIL: {(failed[0].error or failed[0].failure)[:60]}", "fail", failed[0].classname)
    notes = [c for c in cases if c.note]
    return grid.Cell(notes[0].note, "ok", notes[0].classname) if notes else grid.Cell("—")


def boot_time(suite):
    """The longest boot's seconds; or the first boot that failed, saying how."""
    failed = failed_boots(suite)
    if failed:
        boot, seen = next(iter(failed.items()))
        return grid.Cell(f"FAIL {boot.rsplit('.', 1)[-1]}: {seen[:90]}{'...' if len(seen) > 90 else ''}", "fail",
                         boot)
    boots = [c for c in suite.cases if c.name == "boot" and c.seconds is not None]
    if not boots:
        return grid.Cell("—")
    longest = max(boots, key=lambda c: c.seconds)
    return grid.Cell(f"{longest.seconds:.1f}", "ok", longest.classname)


def what_ran(suite):
    """The firmware as it named itself, and the shell that ran."""
    return grid.Cell(f"{suite.properties[suites.VERSION]}; shell: {suite.properties[suites.SHELL]}")


def console(suite, firmware):
    """The console suite's cell: its checks passed of all, the failed ones
    that are the firmware's known faults (as console_checks.known words
    them) by name, then the first other failure."""
    cases = [c for c in suite.cases if c.name in CONSOLE_SUITE]
    failed = [c for c in cases if c.failed]
    if not failed:
        return cell(suite, CONSOLE_TITLE, CONSOLE_SUITE, f"{len(cases)}/{len(cases)}")
    known, other = known_and_other(failed, firmware)
    text = f"{len(cases) - len(failed)}/{len(cases)}"
    if known:
        text += "; known: " + ", ".join(c.name[len(console_checks.PREFIX):] for c in known)
    if other:
        seen = other[0].error or other[0].failure
        text += f"; FAIL {other[0].name}: {seen[:90]}{'...' if len(seen) > 90 else ''}"
    return grid.Cell(text, "fail", (other or known)[0].classname)


def row(label, arch, suite, firmware):
    """The grid.Row of a judged firmware."""
    return grid.Row(label, arch, tuple([cell(suite, *c) for c in COLUMNS] + [console(suite, firmware),
                                                                             line_ends(suite), pictures(suite),
                                                                             boot_time(suite), what_ran(suite)]))


def refused_row(label, arch, why):
    """The grid.Row of a firmware that could not be booted."""
    return grid.Row(label, arch, (grid.Cell(f"not booted: {why}", "fail"),) + (grid.Cell("—"),) * (len(TITLES) - 1))


def versions(roots=None):
    """Kavu's version, and the firmware packages' versions (the system's;
    with roots, {release: its root}, those each release's cached root was
    made of, as its packages file beside it says)."""
    def package(p):
        try:
            done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", p], capture_output=True, text=True)
        except OSError:
            return "unknown"
        return done.stdout or "not installed"
    try:
        git = subprocess.run(["git", "-C", kavu.TOP, "describe", "--always", "--dirty"], capture_output=True,
                             text=True).stdout.strip()
    except OSError:
        git = ""
    packages = list(dict.fromkeys(p for a in targets.arches() for p in targets.firmware_packages(a)))
    found = [f"Kavu {git or 'unknown'}, {datetime.date.today().isoformat()}; QEMU TCG.",
             "Debian packages: " + ", ".join(f"{p} {package(p)}" for p in packages) + "."]
    for release, root in (roots or {}).items():
        try:
            with open(os.path.join(os.path.dirname(root), "packages"), encoding="utf-8", errors="replace") as f:
                listed = ", ".join(" ".join(line.split()[:2]) for line in f.read(1 << 16).splitlines() if line.strip())
        except OSError:
            listed = ""
        found.append(f"Debian {targets.RELEASES[release]} ({release}): " + (
            "the system's packages, as above." if root == "/" else f"{listed or 'packages from the archive'}."))
    return found


def main(argv=None):
    parser = cli.Parser(prog="matrix", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--arch", action="append", help="only these targets")
    parser.add_argument("--jobs", type=int, default=max(1, cli.cores() - 1))
    parser.add_argument("--release", action="append", help="these Debian releases' firmware (RELEASES=)")
    parser.add_argument("--firmware", action="append", help="a firmware file of yours (FIRMWARE=)")
    opts = parser.parse_args(argv)
    build = os.path.abspath(opts.build)
    # An earlier run's tables go first: none outlives a run that fails or is killed before it judges.
    outputs = {kind: os.path.join(build, "matrix." + kind) for kind in ("md", "xml", "html")}
    cli.remove(*outputs.values())
    for arch in opts.arch or []:
        if arch not in targets.TARGETS:
            raise cli.UsageError(f"--arch {arch}: not a target ({', '.join(targets.arches())})")
    if opts.jobs < 1:
        raise cli.UsageError(f"--jobs {opts.jobs}: must be 1 or more")
    releases = list(dict.fromkeys(opts.release or os.environ.get("RELEASES", "").split() or [targets.SYSTEM]))
    for release in releases:
        try:
            targets.release_name(release)
        except ValueError as e:
            raise cli.UsageError(str(e).replace("RELEASE=", "RELEASES=")) from None
    own = list(dict.fromkeys(opts.firmware or os.environ.get("FIRMWARE", "").split()))
    kinds = [f for f in own if f in firmwares.KINDS]
    if kinds:
        raise cli.UsageError(f"FIRMWARE={kinds[0]}: make matrix boots every Debian kind already; FIRMWARE= takes "
                             "firmware files of yours")
    arches = opts.arch or targets.arches()
    if len(releases) > 1 or own or releases != [targets.SYSTEM]:
        return several(opts, build, outputs, arches, releases, own)
    for arch in arches:
        missing = scenarios.Inputs(arch, build).missing(arch in firmwares.ARCHES)
        if missing:
            raise cli.UsageError(f"{missing} not found; build every target first: make images BUILD={opts.build}")
    # One matrix at a time in a build folder; its tables say this run's boots alone.
    cli.hold(os.path.join(build, "matrix"), "make matrix")

    # Every boot of every row at once; a firmware that is not installed is a row that says so.
    planned, refused = {}, {}
    for arch, kind in rows(arches):
        try:
            firmware = kind.firmware(arch)
        except firmwares.FirmwareInputError as e:
            refused[arch, kind] = str(e)
            continue
        planned[arch, kind] = judging.plan(scenarios.Inputs(arch, build), firmware,
                                           os.path.join(build, "matrix", f"{arch}-{kind.name}"))
    plan = [b for boots in planned.values() for b in boots]
    bound = max((judging.bound(b.firmware) for b in plan), default=0)
    print(f"matrix: {len(plan)} boots of {len(planned)} firmwares, {opts.jobs} at once (each ends within "
          f"{bound} s, a stalled firmware's second boot included)", flush=True)
    started = time.monotonic()
    failures = iter(judging.boot_all(plan, opts.jobs))  # in the plan's order
    seconds = time.monotonic() - started

    judged, table = [], []
    for arch, kind in rows(arches):
        if (arch, kind) in refused:
            table.append(refused_row(kind.label, arch, refused[arch, kind]))
            continue
        boots = planned[arch, kind]
        # The suite's time: from its first boot's start to its last one's end.
        suite = suites.collect(boots[0].firmware, boots[0].out, [b.scenario for b in boots],
                               [next(failures) for _ in boots])
        judged.append(suite)
        table.append(row(kind.label, arch, suite, boots[0].firmware))

    made = grid.Matrix("Kavu conformance matrix", tuple(versions()), TITLES, tuple(table), NOTES,
                       (f"{len(refused)} firmwares not booted",) if refused else ())
    return written(made, judged, refused, len(plan), seconds, build, outputs)


def several(opts, build, outputs, arches, releases, own):
    """The matrix of several releases (and the user's files): a column each."""
    for arch in arches:
        missing = scenarios.Inputs(arch, build).missing(arch in firmwares.ARCHES)
        if missing:
            raise cli.UsageError(f"{missing} not found; build every target first: make images BUILD={opts.build}")
    cli.hold(os.path.join(build, "matrix"), "make matrix")
    planned, refused, made, roots = {}, {}, {}, {}  # by (column, arch, row name); by release
    for release in releases:
        try:
            root = roots[release] = firmwares.release_root(release, release_packages(release, arches))
        except firmwares.FirmwareInputError as e:
            root, why = None, str(e)
        for arch, kind in rows(arches, release):
            key = (release, arch, kind.label)
            if root is None:
                refused[key] = why
                continue
            try:
                made[key] = kind.firmware(arch, release=release, root=root)
            except firmwares.FirmwareInputError as e:
                refused[key] = str(e)
                continue
            planned[key] = judging.plan(scenarios.Inputs(arch, build), made[key],
                                        os.path.join(build, "matrix", release, f"{arch}-{kind.name}"))
    for n, path in enumerate(own, 1):
        label = f"{YOURS}: {os.path.basename(path)}"
        try:
            arch, firmware = own_firmware(path, arches)
        except firmwares.FirmwareInputError as e:
            refused[YOURS, "—", label] = str(e)
            continue
        made[YOURS, arch, label] = firmware
        planned[YOURS, arch, label] = judging.plan(scenarios.Inputs(arch, build), firmware,
                                                   os.path.join(build, "matrix", f"yours{n}"))
    plan = [b for boots in planned.values() for b in boots]
    bound = max((judging.bound(b.firmware) for b in plan), default=0)
    print(f"matrix: {len(plan)} boots of {len(planned)} firmwares of {', '.join(releases)}"
          f"{f' and {len(own)} of yours' if own else ''}, {opts.jobs} at once (each ends within {bound} s, a "
          "stalled firmware's second boot included)", flush=True)
    started = time.monotonic()
    failures = iter(judging.boot_all(plan, opts.jobs))  # in the plan's order
    seconds = time.monotonic() - started

    columns = releases + ([YOURS] if own else [])
    cells, judged = {}, []
    for key, boots in planned.items():
        part = key[0] if key[0] != YOURS else os.path.basename(boots[0].out)
        suite = suites.collect(boots[0].firmware, boots[0].out, [b.scenario for b in boots],
                               [next(failures) for _ in boots], part=part)
        judged.append(suite)
        cells[key] = summary(suite, made[key])
    for key, why in refused.items():
        cells[key] = grid.Cell(f"not booted: {why}", "fail")
    names = list(dict.fromkeys((arch, label) for _, arch, label in list(planned) + list(refused)))
    order = {k.label: i for i, k in enumerate(KINDS)}
    names.sort(key=lambda n: (order.get(n[1], len(order)), n[1], arches.index(n[0]) if n[0] in arches else -1))
    table = [grid.Row(label, arch, tuple(cells.get((c, arch, label), grid.Cell("—")) for c in columns))
             for arch, label in names]
    matrix = grid.Matrix("Kavu conformance matrix", tuple(versions(roots)), tuple(columns), tuple(table),
                         MULTI_NOTES, (f"{len(refused)} firmwares not booted",) if refused else ())
    return written(matrix, judged, refused, len(plan), seconds, build, outputs)


def written(made, judged, refused, boots, seconds, build, outputs):
    """Prints the matrix made of the suites judged, writes its Markdown,
    JUnit and HTML whole (all three or none), and returns make matrix's
    status: 1 where a check failed or a firmware was not booted."""
    failed = [c for s in judged for c in s.cases if c.failed]
    lines = [f"# {made.title}", "", *made.about, "", *grid.markdown_rows(made, build)]
    lines += ["", f"{len(made.rows)} rows, {sum(len(s.cases) for s in judged)} checks, {len(failed)} failed, "
              f"{len(refused)} firmwares not booted; {boots} boots in {seconds:.0f} s. {made.notes}"]
    if failed:
        lines += ["", "Failed checks:", ""] + [f"- {report.code(c.classname + '.' + c.name)}: "
                                               f"{report.cell(c.error or c.failure)} (log: {report.code(c.log)})"
                                               for c in failed]
    text = "\n".join(lines) + "\n"
    print(text)
    suites.put({outputs["md"]: text, outputs["xml"]: report.junit(judged, "kavu-matrix", seconds),
                outputs["html"]: grid.page(made, judged)})
    print(f"[written to {report.visible(outputs['md'])}, matrix.xml and matrix.html]")
    return 1 if failed or refused else 0


if __name__ == "__main__":
    cli.main("matrix", main)
