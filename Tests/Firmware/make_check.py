#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make check as a user runs it (Tools/check.py), judged from outside:

  make_check.py own --build DIR       Debian's x64 firmware copied under other names into a folder with a
                                      space, given as FIRMWARE= VARS=: its known console faults (and no other
                                      check) failed, the files untouched, a report an independent JUnit
                                      reader takes
  make_check.py broken NAME --build DIR [--full]   Kavu built broken in a temp copy of the sources: exit 1,
                                      the checks that catch it named as failed in the report (the shell
                                      boot only; --full: every boot of make check)
  make_check.py broken-boot --build DIR --out DIR  every broken Kavu at once, in one boot: each on a disk of
                                      its own, the shell boot's runs on each in turn; the log cut into one
                                      shell boot per broken Kavu, each judged and reported as make check does
  make_check.py broken NAME --out DIR the report broken-boot wrote for NAME: make check's exit 1, exactly
                                      the checks that catch NAME failed, read by an independent JUnit reader
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(TOP, "Tools", "check.py")
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests")]
from lines import END, SENT  # noqa: E402
from kavu.judge import console_checks  # noqa: E402
from kavu.model import firmwares, targets  # noqa: E402

X64_CODE, X64_VARS = "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"
KAVU_SOURCE = os.path.join("AppPkg", "Applications", "Kavu", "Kavu.cpp")
JUNIT_SCHEMA = os.path.join(TOP, "Tests", "Tools", "jenkins-junit.xsd")


def literal(text):
    """text as Kavu's source spells it: a UTF-16 string literal, LF and CR escaped."""
    return 'u"' + text.replace("\n", "\\n").replace("\r", "\\r") + '"'


# Broken builds of Kavu: (text in the source, what replaces it, the checks of
# the shell boot that catch it: these fail, every other passes).
BROKEN = {
    "crlf": (literal(SENT[0] + END), literal(SENT[0] + END[::-1]),
             ["lines_no_args", "lines_many_args", "lines_non_ascii", "line_ends", "strings", "checker_summary",
              "checker_status"]),
    "nonzero": ("  return 0;\n}", "  return 1;\n}",
                ["status_no_args", "status_many_args", "status_non_ascii", "status", "failing_status",
                 "checker_summary", "checker_status"]),
    "table_written": ("  pKavu->ConOut = &myConOut;\n", "  pKavu->ConOut = &myConOut;\n  gST->FirmwareRevision += 1;\n",
                      ["tables_unchanged", "checker_summary", "checker_status"]),
    "line_missing": ("  ConOut->OutputString(ConOut, AsCHAR16(Line2));\n", "  (void)Line2;\n",
                     ["lines_no_args", "lines_many_args", "lines_non_ascii", "four_calls", "line_ends", "strings",
                      "this_is_consoles", "line4_one_call_tagged", "failing_four_calls", "cursor_column_0",
                      "checker_summary", "checker_status", "screen_lines"]),
    # What the screen shows: line 4 drawn from column 18, where line 3 ended.
    "lf_alone": (literal(SENT[2] + END), literal(SENT[2] + "\n"),
                 ["lines_no_args", "lines_many_args", "lines_non_ascii", "line_ends", "strings", "cursor_column_0",
                  "checker_summary", "checker_status", "screen_lines"]),
    "letter": (literal(SENT[2] + END), literal(SENT[2].replace("ConOut", "Con0ut") + END),
               ["lines_no_args", "lines_many_args", "lines_non_ascii", "line_ends", "strings", "checker_summary",
                "checker_status", "screen_lines"]),
}


def fail(message):
    print(f"make_check: {message}", file=sys.stderr)
    sys.exit(1)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def check(args, out):
    done = subprocess.run([sys.executable, CHECK, *args, "--out", out], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    print(done.stdout)
    return done.returncode


def read_junit(path):
    """{(classname, name): failure message or None}, read by junitparser (an
    independent reader, Debian's python3-junitparser), valid against the
    Jenkins JUnit schema (lxml) and checked for the attributes JUnit readers
    require."""
    import junitparser
    from lxml import etree
    schema = etree.XMLSchema(etree.parse(JUNIT_SCHEMA))
    if not schema.validate(etree.parse(path)):
        fail(f"{path}: not valid against {JUNIT_SCHEMA}: {schema.error_log.last_error}")
    found = {}
    xml = junitparser.JUnitXml.fromfile(path)
    suites = list(xml) if isinstance(xml, junitparser.JUnitXml) else [xml]
    if not suites:
        fail(f"{path}: no testsuite")
    for suite in suites:
        cases = list(suite)
        failures = sum(any(isinstance(r, junitparser.Failure) for r in c.result) for c in cases)
        if suite.tests != len(cases) or suite.failures != failures or not suite.name:
            fail(f"{path}: suite {suite.name!r} says tests={suite.tests} failures={suite.failures}; "
                 f"it holds {len(cases)} cases, {failures} failed")
        for case in cases:
            if not case.name or not case.classname or case.time is None:
                fail(f"{path}: a testcase without name, classname or time: {case}")
            log = (case.system_out or "").removeprefix("serial log: ").split("\n")[0]
            if not os.path.isfile(log):
                fail(f"{path}: {case.classname}.{case.name}: system-out names {log!r}, not a file")
            failed = [r for r in case.result if isinstance(r, (junitparser.Failure, junitparser.Error))]
            if failed and not failed[0].message:
                fail(f"{path}: {case.classname}.{case.name} failed with no message")
            found[case.classname, case.name] = failed[0].message if failed else None
    # The attributes every reader needs, read by the standard library too.
    root = ET.parse(path).getroot()
    for element, needed in (("testsuite", ("name", "tests", "failures", "errors", "time")),
                            ("testcase", ("classname", "name", "time"))):
        for node in root.iter(element):
            lacking = [a for a in needed if a not in node.attrib]
            if lacking:
                fail(f"{path}: a {element} lacks {', '.join(lacking)}")
    return found


def own(build):
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "my firmware")
        os.makedirs(folder)
        code, vars_file = os.path.join(folder, "my code.fd"), os.path.join(folder, "my vars.fd")
        shutil.copyfile(X64_CODE, code)
        shutil.copyfile(X64_VARS, vars_file)
        before = {p: sha256(p) for p in (code, vars_file)}
        out = os.path.join(tmp, "check out")
        code_rc = check(["--arch", "x64", "--build", build, "--firmware", code, "--vars", vars_file], out)
        # A copy of the system's x64 EDK II: its release's known console faults, and those alone, fail.
        faults = console_checks.known(firmwares.Firmware(kind="edk2", arch="x64", bits=64, release=targets.SYSTEM))
        if code_rc != (1 if faults else 0):
            fail(f"make check on the firmware in {folder!r} exited {code_rc}, expected {1 if faults else 0}")
        changed = [p for p, h in before.items() if sha256(p) != h]
        if changed:
            fail(f"written during the checks: {changed}")
        results = read_junit(os.path.join(out, "report.xml"))
        failed = {n: v for (_, n), v in results.items() if v is not None}
        unknown = {n: v for n, v in failed.items() if faults.get(n) is None or faults[n] not in v}
        if unknown or set(failed) != set(faults) or not any(name == "firmware_files_untouched" for _, name in results):
            fail(f"report.xml: failed {sorted(failed)}, {unknown or 'each'} not as known "
                 f"({sorted(faults)}); checks {sorted(n for _, n in results)}")
        left = [os.path.join(d, f) for d, _, files in os.walk(tmp) for f in files if f.endswith(".fd")]
        if sorted(left) != sorted(before):
            fail(f"firmware files left behind by the boots: {sorted(set(left) - set(before))}")
    print(f"own firmware: exit {code_rc}, {len(results)} checks in the report ({len(faults)} known faults failed), "
          "files untouched")


def build_broken(names, tmp, arch="x64"):
    """{name: path of Kavu.efi built broken that way}: one copy of the
    sources under tmp, configured once for arch, each variant patched in and
    built in turn (ninja rebuilds only Kavu)."""
    src = os.path.join(tmp, "src")
    os.makedirs(src)
    for piece in ("CMakeLists.txt", "AppPkg", "Platform", "Scripts", "Tools"):
        source = os.path.join(TOP, piece)
        (shutil.copytree if os.path.isdir(source) else shutil.copyfile)(source, os.path.join(src, piece))
    path = os.path.join(src, KAVU_SOURCE)
    with open(path) as f:
        text = f.read()
    tree = os.path.join(tmp, "tree")
    configure = ["cmake", "-S", src, "-B", tree, "-G", "Ninja", "--log-level=WARNING", f"-DUEFI_ARCH={arch}",
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "Scripts", "cmake", "uefi-toolchain.cmake")]
    built = {}
    for n, name in enumerate(names):
        old, new, _ = BROKEN[name]
        if text.count(old) != 1:
            fail(f"{KAVU_SOURCE} holds {text.count(old)} copies of {old!r}, expected one")
        with open(path, "w") as f:
            f.write(text.replace(old, new))
        for cmd in ([configure] if n == 0 else []) + [["cmake", "--build", tree, "--target", "Kavu"]]:
            done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if done.returncode:
                fail(f"building the broken Kavu ({name}) failed: {done.stdout.strip()[-400:]}")
        built[name] = os.path.join(tmp, f"Kavu.{name}.efi")
        shutil.copyfile(os.path.join(tree, "Kavu.efi"), built[name])
    return built


def broken(name, build, full=False):
    catching = BROKEN[name][2]
    with tempfile.TemporaryDirectory() as tmp:
        kavu = build_broken([name], tmp)[name]
        # The broken Kavu beside the real checker and shell.
        images = os.path.join(tmp, "build", "x64")
        os.makedirs(images)
        shutil.copyfile(kavu, os.path.join(images, "Kavu.efi"))
        for image in ("KavuCheck.efi", console_checks.IMAGE, "Shell.efi"):
            shutil.copyfile(os.path.join(build, "x64", image), os.path.join(images, image))
        out = os.path.join(tmp, "out")
        only = [] if full else ["--only", "shell"]
        code_rc = check(["--arch", "x64", "--build", os.path.join(tmp, "build")] + only, out)
        if code_rc != 1:
            fail(f"make check with Kavu broken ({name}) exited {code_rc}, expected 1")
        results = read_junit(os.path.join(out, "report.xml"))
        failed = sorted(n for (_, n), v in results.items() if v is not None)
        missed = [c for c in catching if c not in failed]
        if missed:
            fail(f"broken Kavu ({name}): {', '.join(missed)} passed; failed were {', '.join(failed)}")
    print(f"broken Kavu ({name}): exit 1; failed checks: {', '.join(failed)}")


# One boot for every broken Kavu: NAME's part of the log starts with the
# line where the shell echoes this (the first at the shell's prompt before
# any FSn:), its colours' escape sequences kept: the screen's check reads them.
SECTION = re.compile(rb'(?:FS[0-9]+:\\|Shell)> (?:\x1b\[[0-9;]*m)*echo "== broken (\w+)"\r\n')


def find_disk(mark):
    """Script lines that make the file system holding mark the current one.
    Unlike the stick's search, the loop runs to its end, with no goto out of
    it: a goto leaves the loop open, and the next part's loop over the same
    variable is then refused ("Indexvar '0' is incorrect")."""
    return ["@echo -off",
            "for %i in fs0 fs1 fs2 fs3 fs4 fs5 fs6 fs7 fs8 fs9",
            f"  if exist %i:\\{mark} then",
            "    %i:",
            "  endif",
            "endfor",
            "@echo -on"]


def broken_boot(build, out):
    """Builds every broken Kavu, boots Debian's x64 EDK II once with each on
    a disk of its own, and writes out/NAME/: its part of the log as a shell
    boot's (out/NAME/shell/), the report make check writes of it, and
    make check's exit code (check.json)."""
    from kavu import cli
    from kavu.report import suites
    from kavu.boot import disk, nsh, qemu
    from kavu.judge import checks, scenarios
    from kavu.model import firmwares
    names = list(BROKEN)
    try:
        checker = cli.read_file(os.path.join(build, "x64", "KavuCheck.efi"))
        firmware = firmwares.by_name("x64")
    except OSError as e:
        fail(f"{e.filename}: {e.strerror}; build it with: make images")
    except firmwares.FirmwareInputError as e:
        fail(str(e))
    os.makedirs(out, exist_ok=True)
    for stale in names:  # an earlier run's parts
        shutil.rmtree(os.path.join(out, stale), ignore_errors=True)
        if os.path.exists(os.path.join(out, f"screen-{stale}.png")):
            os.remove(os.path.join(out, f"screen-{stale}.png"))
    script = []
    for name in names:
        # Each disk's mark makes its file system the current one, so each
        # part runs its own Kavu.efi as the shell boot does, its screen too.
        script += [f'echo "== broken {name}"', *find_disk(f"broken-{name}.mark"), *scenarios.shell_runs(True)]
    script = nsh.script(script + ["reset -s"])
    with tempfile.TemporaryDirectory() as tmp:
        built = build_broken(names, tmp)
        disks = []
        for name in names:
            disks.append(os.path.join(out, f"{name}.img"))
            try:
                disk.make(disks[-1], {"Kavu.efi": cli.read_file(built[name]), "KavuCheck.efi": checker,
                                      f"broken-{name}.mark": b"", "startup.nsh": script,
                                      scenarios.GLYPHS_FILE: checks.GLYPHS_TEXT})
            except disk.DiskError as e:
                fail(str(e))
    scenarios.keep_firmware(firmware, out)
    # Each part pauses twice: for its screen, and after the console suite's run.
    screens = [screen for name in names for screen in ((checks.PAUSED, f"screen-{name}.png"),
                                                       (console_checks.PAUSED, f"console-screen-{name}.png"))]
    try:
        qemu.boot(firmware, disks, out, timeout=180, screens=screens)
        failure = None
    except qemu.BootError as e:
        failure = str(e)
    for image in disks:
        os.remove(image)
    log = serial_log(os.path.join(out, "serial.log"))
    starts = {m.group(1).decode(): log.rfind(b"\n", 0, m.start()) + 1 for m in SECTION.finditer(log)}
    ends = sorted(starts.values())[1:] + [len(log)]
    parts = dict(zip(sorted(starts, key=starts.get), ends))
    for name in names:
        folder = os.path.join(out, name, "shell")
        os.makedirs(folder)
        with open(os.path.join(folder, "serial.log"), "wb") as f:
            f.write(log[starts[name]:parts[name]] if name in starts else b"")
        kept_files = ((scenarios.FIRMWARE_JSON, None), ("boot.json", None), (f"screen-{name}.png", checks.SCREEN_PNG))
        for kept, to in kept_files:
            if os.path.exists(os.path.join(out, kept)):
                shutil.copyfile(os.path.join(out, kept), os.path.join(folder, to or kept))
        suite = suites.collect(firmware, os.path.join(out, name), ["shell"], [failure])
        suites.write(os.path.join(out, name), [suite], f"Kavu check: broken Kavu ({name})")
        with open(os.path.join(out, name, "check.json"), "w") as f:  # make check's exit
            json.dump({"exit": 1 if any(c.failed for c in suite.cases) else 0}, f)
        print(f"broken Kavu ({name}): {'part of the log' if name in starts else 'NO part'} in {folder}/serial.log")
    if failure:
        fail(failure)


def serial_log(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        fail(f"{path}: {e.strerror}")


def broken_report(name, out):
    """What broken-boot found for name: make check's exit 1, and exactly
    the checks that catch it failed."""
    folder = os.path.join(out, name)
    try:
        with open(os.path.join(folder, "check.json")) as f:
            code_rc = json.load(f)["exit"]
    except (OSError, ValueError, KeyError) as e:
        fail(f"{folder}/check.json: {getattr(e, 'strerror', None) or e}: did firmware.x64.broken.boot run?")
    results = read_junit(os.path.join(folder, "report.xml"))
    failed = sorted(n for (_, n), v in results.items() if v is not None)
    catching = BROKEN[name][2]
    missed = [c for c in catching if c not in failed]
    # The console suite is not on these disks: its checks judge the firmware, not Kavu.
    extra = [c for c in failed if c not in catching and not c.startswith(console_checks.PREFIX)]
    if code_rc != 1 or missed or extra:
        wrong = "; ".join(f"{n}: {v}" for (_, n), v in results.items() if n in extra)
        fail(f"broken Kavu ({name}): make check exits {code_rc} (expected 1); passed though they must fail: "
             f"{', '.join(missed) or 'none'}; failed though they must pass: {wrong or 'none'}")
    print(f"broken Kavu ({name}): make check exits 1; failed checks: {', '.join(failed)}")


def main(argv):
    if len(argv) >= 3 and argv[0] == "own" and argv[1] == "--build":
        own(os.path.abspath(argv[2]))
    elif len(argv) in (4, 5) and argv[0] == "broken" and argv[1] in BROKEN and argv[2] == "--build" \
            and argv[4:] in ([], ["--full"]):
        broken(argv[1], os.path.abspath(argv[3]), full=argv[4:] == ["--full"])
    elif len(argv) == 4 and argv[0] == "broken" and argv[1] in BROKEN and argv[2] == "--out":
        broken_report(argv[1], os.path.abspath(argv[3]))
    elif len(argv) == 5 and argv[0] == "broken-boot" and argv[1] == "--build" and argv[3] == "--out":
        broken_boot(os.path.abspath(argv[2]), os.path.abspath(argv[4]))
    else:
        fail(f"usage: make_check.py own --build DIR | broken {{{','.join(BROKEN)}}} --build DIR [--full] | "
             f"broken-boot --build DIR --out DIR | broken {{{','.join(BROKEN)}}} --out DIR")


if __name__ == "__main__":
    main(sys.argv[1:])
