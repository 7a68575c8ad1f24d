#!/usr/bin/env python3
"""make check as a user runs it (Tools/check.py), judged from outside:

  test_check.py own --build DIR       Debian's x64 firmware copied under other names into a folder with a
                                      space, given as FIRMWARE= VARS=: exit 0, the files untouched, a report
                                      an independent JUnit reader takes
  test_check.py broken NAME --build DIR [--full]   Kavu built broken in a temp copy of the sources: exit 1,
                                      the checks that catch it named as failed in the report (the shell
                                      boot only; --full: every boot of make check)
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(TOP, "Tools", "check.py")
X64_CODE, X64_VARS = "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"
KAVU_SOURCE = os.path.join("AppPkg", "Applications", "Kavu", "Kavu.cpp")

# Broken builds of Kavu: (text in the source, what replaces it, checks of the
# shell boot that must fail).
BROKEN = {
    "crlf": ('u"Test of gSt 1\\n\\r"', 'u"Test of gSt 1\\r\\n"',
             ["lines_no_args", "lines_many_args", "lines_non_ascii", "line_ends", "strings", "checker_status"]),
    "nonzero": ("  return 0;\n}", "  return 1;\n}",
                ["status_no_args", "status_many_args", "status_non_ascii", "status", "failing_status", "checker_status"]),
    "table_written": ("  pKavu->ConOut = &myConOut;\n", "  pKavu->ConOut = &myConOut;\n  gST->FirmwareRevision += 1;\n",
                      ["tables_unchanged", "checker_summary", "checker_status"]),
    "line_missing": ("  ConOut->OutputString(ConOut, Line2);\n", "  (void)Line2;\n",
                     ["lines_no_args", "lines_many_args", "lines_non_ascii", "four_calls", "line_ends"]),
}


def fail(message):
    print(f"test_check: {message}", file=sys.stderr)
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
    independent reader, Debian's python3-junitparser) and checked against the
    attributes JUnit readers require."""
    import junitparser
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
        if code_rc != 0:
            fail(f"make check on the firmware in {folder!r} exited {code_rc}, expected 0")
        changed = [p for p, h in before.items() if sha256(p) != h]
        if changed:
            fail(f"written during the checks: {changed}")
        results = read_junit(os.path.join(out, "report.xml"))
        failed = [k for k, v in results.items() if v is not None]
        if failed or not any(name == "firmware_files_untouched" for _, name in results):
            fail(f"report.xml: failed {failed}; checks {sorted(n for _, n in results)}")
        left = [os.path.join(d, f) for d, _, files in os.walk(tmp) for f in files if f.endswith(".fd")]
        if sorted(left) != sorted(before):
            fail(f"firmware files left behind by the boots: {sorted(set(left) - set(before))}")
    print(f"own firmware: exit 0, {len(results)} checks in the report, files untouched")


def broken(name, build, full=False):
    old, new, catching = BROKEN[name]
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.makedirs(src)
        for piece in ("CMakeLists.txt", "AppPkg", "Platform", "Build"):
            source = os.path.join(TOP, piece)
            (shutil.copytree if os.path.isdir(source) else shutil.copyfile)(source, os.path.join(src, piece))
        path = os.path.join(src, KAVU_SOURCE)
        with open(path) as f:
            text = f.read()
        if text.count(old) != 1:
            fail(f"{KAVU_SOURCE} holds {text.count(old)} copies of {old!r}, expected one")
        with open(path, "w") as f:
            f.write(text.replace(old, new))
        tree = os.path.join(tmp, "tree")
        for cmd in (["cmake", "-S", src, "-B", tree, "-G", "Ninja", "--log-level=WARNING", "-DUEFI_ARCH=x64",
                     "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "Build", "cmake", "uefi-toolchain.cmake")],
                    ["cmake", "--build", tree, "--target", "Kavu"]):
            done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if done.returncode:
                fail(f"building the broken Kavu failed: {done.stdout.strip()[-400:]}")
        # The broken Kavu beside the real checker and shell.
        images = os.path.join(tmp, "build", "x64")
        os.makedirs(images)
        shutil.copyfile(os.path.join(tree, "Kavu.efi"), os.path.join(images, "Kavu.efi"))
        for image in ("KavuCheck.efi", "Shell.efi"):
            shutil.copyfile(os.path.join(build, "x64", image), os.path.join(images, image))
        out = os.path.join(tmp, "out")
        code_rc = check(["--arch", "x64", "--build", os.path.join(tmp, "build")] + ([] if full else ["--only", "shell"]),
                        out)
        if code_rc != 1:
            fail(f"make check with Kavu broken ({name}) exited {code_rc}, expected 1")
        results = read_junit(os.path.join(out, "report.xml"))
        failed = sorted(n for (_, n), v in results.items() if v is not None)
        missed = [c for c in catching if c not in failed]
        if missed:
            fail(f"broken Kavu ({name}): {', '.join(missed)} passed; failed were {', '.join(failed)}")
    print(f"broken Kavu ({name}): exit 1; failed checks: {', '.join(failed)}")


def main(argv):
    if len(argv) >= 3 and argv[0] == "own" and argv[1] == "--build":
        own(os.path.abspath(argv[2]))
    elif len(argv) in (4, 5) and argv[0] == "broken" and argv[1] in BROKEN and argv[2] == "--build" \
            and argv[4:] in ([], ["--full"]):
        broken(argv[1], os.path.abspath(argv[3]), full=argv[4:] == ["--full"])
    else:
        fail(f"usage: test_check.py own --build DIR | broken {{{','.join(BROKEN)}}} --build DIR [--full]")


if __name__ == "__main__":
    main(sys.argv[1:])
