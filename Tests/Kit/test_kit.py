#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""make kit's tool and the layout oracle: faults planted in a copy of our
headers that the oracle must catch, the kit cache made once by two runs at
once and never left half-made by one cut short, an EDK II tree of one's
own only read, a header changed alone built anew, Kavu.inf in a
platform description of the kit's own, long
strings through MyOutputString over the kit's BaseLib on real firmware,
and bad input answered in one line.

  test_kit.py --build DIR [unittest arguments]
"""
import contextlib
import dataclasses
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests"), HERE]

from kavu import cli  # noqa: E402
from kavu.boot import disk, qemu  # noqa: E402
from kavu.model import archive, built, firmwares  # noqa: E402
import kit  # noqa: E402
import layout  # noqa: E402
import lines  # noqa: E402

BUILD = None  # from --build
KIT = [sys.executable, os.path.join(TOP, "Tools", "kit.py")]
LAYOUT = [sys.executable, os.path.join(HERE, "layout.py")]
CHECK = [sys.executable, os.path.join(TOP, "Tools", "check.py")]


def run(cmd, env=None, timeout=600):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, timeout=timeout)


class PlantedFaults(unittest.TestCase):
    """A copy of Platform/Include with one fault that no static_assert of
    ours sees: the kit's headers must."""

    # (header, text, what replaces it, names the oracle must report)
    PLANTS = [
        ("Uefi.h", "  void *GetTime;\n  void *SetTime;\n", "  void *SetTime;\n  void *GetTime;\n",
         ["EFI_RUNTIME_SERVICES.GetTime offset", "EFI_RUNTIME_SERVICES.SetTime offset"]),
        ("Protocol/SimpleTextOutput.h", "  EFI_TEXT_TEST_STRING TestString;\n  EFI_TEXT_QUERY_MODE QueryMode;\n",
         "  EFI_TEXT_QUERY_MODE QueryMode;\n  EFI_TEXT_TEST_STRING TestString;\n",
         ["EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.TestString offset", "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.QueryMode offset"]),
        ("Protocol/ShellParameters.h", "  void *StdOut;\n  void *StdErr;\n", "  void *StdErr;\n  void *StdOut;\n",
         ["EFI_SHELL_PARAMETERS_PROTOCOL.StdOut offset"]),
        ("Protocol/ShellInterface.h", "0x47c7b223, 0xc42a, 0x11d2", "0x47c7b223, 0x11d2, 0xc42a",
         ["EFI_SHELL_INTERFACE_GUID Data2, Data3"]),
        ("Uefi.h", "  UINT32 FirmwareRevision;", "  UINT16 FirmwareRevision;",
         ["EFI_SYSTEM_TABLE.FirmwareRevision size"]),
    ]

    @classmethod
    def setUpClass(cls):
        # Each of the kit's values is named by what it measures (a member's
        # offset, a GUID's Data1), whatever order our headers declare things
        # in: the kit builds its probe once for every plant that declares
        # nothing ours do not.
        source, names = layout.probe(layout.declared(os.path.join(TOP, "Platform", "Include"), "x64"), True)
        theirs = layout.kits("x64", layout.workspace(BUILD, "x64")[0], "GCC5", source)
        cls.kit_values = dict(zip(names, theirs))
        assert len(cls.kit_values) == len(names) == len(theirs), "a value named twice"

    def planted(self, tmp, header, old, new):
        """A copy of Platform/Include in tmp with old in header replaced by new."""
        include = os.path.join(tmp, "Include")
        shutil.copytree(os.path.join(TOP, "Platform", "Include"), include)
        path = os.path.join(include, header)
        with open(path) as f:
            text = f.read()
        self.assertEqual(text.count(old), 1, f"{header} no longer holds {old!r} once")
        with open(path, "w") as f:
            f.write(text.replace(old, new))
        return include

    def oracle(self, include):
        """layout.py's status and output for the headers in include: ours
        compiled as it does, against the kit's probe built above, or built
        anew where what include declares is not what ours do."""
        what = layout.declared(include, "x64")
        source, names = layout.probe(what, kit_side=False)
        kit_source, _ = layout.probe(what, kit_side=True)
        with tempfile.TemporaryDirectory() as tmp:
            mine = layout.ours(include, "x64", source, tmp)
            if set(names) <= self.kit_values.keys():
                theirs = [self.kit_values[n] for n in names]
            else:
                theirs = layout.kits("x64", layout.workspace(BUILD, "x64")[0], "GCC5", kit_source)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = layout.report("x64", "GCC5", what, names, mine, theirs)
        return status, out.getvalue()

    def test_the_oracle_catches_each_planted_fault(self):
        for header, old, new, reported in self.PLANTS:
            with self.subTest(header=header, plant=new.strip()), tempfile.TemporaryDirectory() as tmp:
                status, out = self.oracle(self.planted(tmp, header, old, new))
                self.assertEqual(status, 1, out)
                for name in reported:
                    self.assertIn(f"DIFFERS {name}:", out)

    def test_layout_py_fails_on_a_planted_fault(self):
        # The command itself, kit build and all, on the first plant.
        header, old, new, reported = self.PLANTS[0]
        with tempfile.TemporaryDirectory() as tmp:
            done = run(LAYOUT + ["--arch", "x64", "--build", BUILD, "--include", self.planted(tmp, header, old, new)])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        for name in reported:
            self.assertIn(f"DIFFERS {name}:", done.stdout)

    def test_our_headers_as_they_are_match(self):
        # layout.py on them is kit.x64.layout.
        status, out = self.oracle(os.path.join(TOP, "Platform", "Include"))
        self.assertEqual(status, 0, out)
        self.assertIn(" 0 differ", out)


class Cache(unittest.TestCase):
    """The cache in a folder of the test's own: the real fetch, cut short
    once, then by two runs at once."""

    def test_cut_short_leaves_nothing_made_then_two_runs_make_it_once(self):
        with tempfile.TemporaryDirectory() as cache:
            version = kit.firmware_version()
            final = os.path.join(cache, f"edk2-{version}")
            first = subprocess.Popen(KIT + ["fetch", "--cache", cache], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 120
            while not any(n.startswith(f"edk2-{version}.part-") for n in os.listdir(cache)):
                self.assertLess(time.monotonic(), deadline, "the fetch never started its folder")
                time.sleep(0.05)
            time.sleep(1)  # well inside the fetch
            first.send_signal(signal.SIGTERM)
            _, err = first.communicate(timeout=60)
            self.assertEqual(first.returncode, 128 + signal.SIGTERM, err)
            self.assertFalse(os.path.exists(final), "a cut-short fetch left the cache folder")
            self.assertEqual([n for n in os.listdir(cache) if ".part-" in n], [], "a part folder was left")

            both = [subprocess.Popen(KIT + ["fetch", "--cache", cache], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True) for _ in range(2)]
            results = [p.communicate(timeout=600) for p in both]
            for p, (out, err) in zip(both, results):
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(out.strip(), final)
            self.assertEqual(sum(err.count("kit: fetching") for _, err in results), 1, results)
            self.assertTrue(os.path.isfile(os.path.join(final, "edk2", "BaseTools", "Source", "C", "bin", "GenFw")))
            # Its tools' compiled modules with it, wherever the run's own go
            # (make test's folder): the kit's builds, which write nothing into
            # the tree, read them there.
            compiled = os.path.join(final, "edk2", "BaseTools", "Source", "Python", "Common", "__pycache__")
            self.assertTrue(os.path.isdir(compiled) and any(n.endswith(".pyc") for n in os.listdir(compiled)),
                            f"{compiled}: no compiled modules")


class OwnTree(unittest.TestCase):
    """EDK2=path: a tree of the user's, here a copy-free use of the cache's,
    is only read; the kit writes into our build folder, the Arm LTO stub
    (which Debian's tarball leaves out) too, where the kit's link finds it."""

    def test_a_build_writes_nothing_into_the_tree(self):
        # 2022.11 on x64; 2025.02 on aa64, whose tree has only the stub's source.
        for name, arch in ((None, "x64"), ("trixie", "aa64")):
            tree = os.path.join(kit.fetch(quiet=True, kit=name), "edk2")
            # A build folder of this test's own kept in BUILD, so that a later
            # run redoes only what changed; the stub and the images go first,
            # so that this run makes them.
            build = os.path.join(BUILD, "kit", f"own-tree-{arch}")
            with self.subTest(kit=name, arch=arch), cli.exclusive(build, "the own tree test"):
                for stub in run(["find", os.path.join(build, "kit"), "-name", "liblto-*.a"]).stdout.split():
                    os.remove(stub)
                shutil.rmtree(os.path.join(build, arch), ignore_errors=True)
                mark = os.path.join(build, "mark")
                open(mark, "w").close()
                time.sleep(0.01)
                done = run(KIT + ["build", "--arch", arch, "--build", build], env=dict(os.environ, EDK2=tree))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(os.path.isfile(os.path.join(build, arch, "kit", "Kavu.efi")))
                newer = run(["find", tree, "-newer", mark]).stdout.split()
                self.assertEqual(newer, [], "written into the tree")
                stubs = run(["find", os.path.join(build, "kit"), "-name", "liblto-*.a"]).stdout.split()
                if name:
                    self.assertEqual([os.path.relpath(p, os.path.join(build, "kit")).split(os.sep, 2)[2]
                                      for p in stubs], ["BaseTools/Bin/GccLto/liblto-aarch64.a"])


def other_kit():
    """A release whose edk2 is not the installed firmware's: Debian 13's, or
    on Debian 13 itself Debian 12's."""
    return "bookworm" if archive.system_release() == "trixie" else "trixie"


class Workspaces(unittest.TestCase):
    """A workspace per kit, target, toolchain and build target, its Conf/
    as the tree's templates: an image never depends on the order of runs."""

    def test_a_kit_between_two_builds_changes_nothing(self):
        # Workspaces the kit.x64.GCC5.RELEASE build made, and on Debian 12
        # the kit.trixie.x64.GCC.RELEASE build (on Debian 13 that is the
        # installed kit's: Debian 12's is built here).
        other = other_kit()
        with tempfile.TemporaryDirectory() as tmp:
            made, names = [], []
            for i, name in enumerate((None, other, None)):
                out = os.path.join(tmp, str(i))
                images, chosen = kit.build("x64", BUILD, built.Settings(kit=name), out=out)
                made.append([hashlib.sha256(cli.read_file(p)).hexdigest() for p in images])
                names.append(chosen.name)
                self.assertEqual(chosen.kit, name)
            self.assertNotEqual(names[0], names[1], f"KIT={other} is the installed kit")
            self.assertEqual(made[0], made[2])
            self.assertNotEqual(made[0], made[1], "the two kits made the same images")

    def test_conf_follows_the_trees_templates(self):
        tree = os.path.join(kit.fetch(quiet=True), "edk2")
        templates = os.path.join(tree, "BaseTools", "Conf")
        with tempfile.TemporaryDirectory() as conf:
            other = os.path.join(kit.fetch(quiet=True, kit=other_kit()), "edk2", "BaseTools", "Conf")
            self.assertNotEqual(cli.read_file(os.path.join(other, "tools_def.template")),
                                cli.read_file(os.path.join(templates, "tools_def.template")), "one kit's tools_def")
            shutil.copyfile(os.path.join(other, "tools_def.template"), os.path.join(conf, "tools_def.txt"))
            shutil.copyfile(os.path.join(templates, "build_rule.template"), os.path.join(conf, "build_rule.txt"))
            kit.fresh_conf(tree, conf)
            # Another tree's goes (edksetup.sh copies this tree's); this tree's stays.
            self.assertEqual(sorted(os.listdir(conf)), ["build_rule.txt"])


class KitsOwnPlatform(unittest.TestCase):
    """Kavu.inf listed in the kit's own MdeModulePkg.dsc builds with that
    platform's library classes, and its Kavu passes every check."""

    def test_kavu_in_mdemodulepkg_dsc(self):
        tree = os.path.join(kit.fetch(quiet=True), "edk2")
        # A workspace of this test's own kept in BUILD, so that the kit's
        # build of it, as any other of its builds, redoes only what changed.
        own = os.path.join(BUILD, "kit", "kits-own-platform-x64")
        os.makedirs(own, exist_ok=True)
        with cli.exclusive(own, "the kit's own platform test"), tempfile.TemporaryDirectory() as tmp:
            packages = os.path.join(own, "packages")
            package = os.path.join(packages, "MdeModulePkgWithKavu")
            os.makedirs(package, exist_ok=True)
            with open(os.path.join(tree, "MdeModulePkg", "MdeModulePkg.dsc")) as f:
                dsc = f.read()
            self.assertEqual(dsc.count("[Components]\n"), 1)
            ours = os.path.join(package, "MdeModulePkg.dsc")
            text = dsc.replace("[Components]\n", "[Components]\n  AppPkg/Applications/Kavu/Kavu.inf\n")
            if not os.path.isfile(ours) or cli.read_file(ours) != text.encode():  # unchanged: nothing to redo
                cli.write_file(ours, text)
            log = os.path.join(own, "build.log")
            images = kit.kit_build(tree, os.path.join(own, "work"), [TOP, packages],
                                   "MdeModulePkgWithKavu/MdeModulePkg.dsc", "X64", "GCC5", "RELEASE", log,
                                   module="AppPkg/Applications/Kavu/Kavu.inf", output="MdeModule")
            pair = os.path.join(tmp, "images")
            os.makedirs(pair)
            shutil.copyfile(os.path.join(images, "Kavu.efi"), os.path.join(pair, "Kavu.efi"))
            checker = os.path.join(BUILD, "kit", "images", "x64-GCC5-RELEASE", "KavuCheck.efi")
            self.assertTrue(os.path.isfile(checker), f"{checker}: built by kit.x64.GCC5.RELEASE.build")
            shutil.copyfile(checker, os.path.join(pair, "KavuCheck.efi"))
            done = run(CHECK + ["--arch", "x64", "--build", BUILD, "--images", pair, "--out",
                                os.path.join(tmp, "check"), "--expect-known"])
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertIn("checks passed", done.stdout)


class HeaderChange(unittest.TestCase):
    """A header changed alone is built anew: the kit's CLANG toolchains
    record no header a module includes, so its own build would keep the
    image built before the change."""

    def test_an_edited_header_reaches_the_image(self):
        tree = os.path.join(kit.fetch(quiet=True), "edk2")
        own = os.path.join(BUILD, "kit", "header-change-ia32")  # kept: later runs redo only what changed
        packages = os.path.join(own, "packages")
        with cli.exclusive(own, "the header change test"):
            shutil.rmtree(os.path.join(packages, kit.PACKAGE), ignore_errors=True)
            shutil.copytree(os.path.join(TOP, kit.PACKAGE), os.path.join(packages, kit.PACKAGE))
            verdicts = os.path.join(packages, kit.PACKAGE, "Applications", "KavuCheck", "Verdicts.h")
            for name in ("CursorVisible", "CursorVisib1e"):  # the second an edit of the header alone
                with open(verdicts) as f:
                    text = re.sub(r'u"CursorVisib[l1]e"', f'u"{name}"', f.read())
                with open(verdicts, "w") as f:
                    f.write(text)
                images = kit.kit_build(tree, os.path.join(own, "work"), [packages], "AppPkg/AppPkg.dsc", "IA32",
                                       "CLANGDWARF", "RELEASE", os.path.join(own, "build.log"),
                                       module="AppPkg/Applications/KavuCheck/KavuCheck.inf")
                image = cli.read_file(os.path.join(images, "KavuCheck.efi"))
                with self.subTest(name):
                    self.assertTrue(name.encode("utf-16-le") in image, f"u\"{name}\" not in the image built after")


class LongStrings(unittest.TestCase):
    """MyOutputString over the kit's BaseLib (StrnCatS) in a DEBUG build,
    whose assertions stop: strings of every length that matters come out
    whole, in pieces, on the firmware's console."""

    LENGTHS = (0, 1, 33, 34, 39, 72, 73, 200)
    ENTRY = """#include "Kavu.h"

namespace {
char16_t Text[256];
const UINTN Lengths[] = {%s};
}

extern "C" EFI_STATUS EFIAPI KavuLongEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  for (UINTN L : Lengths) {
    for (UINTN I = 0; I < L; I++) Text[I] = static_cast<char16_t>(u'a' + I %% 26);
    Text[L] = 0;
    EFI_STATUS Status = MyOutputString(gST->ConOut, AsCHAR16(Text));
    gST->ConOut->OutputString(gST->ConOut, AsCHAR16(Status == EFI_SUCCESS ? u"|ok\\r\\n" : u"|error\\r\\n"));
  }
  gST->ConOut->OutputString(gST->ConOut, AsCHAR16(u"long strings done\\r\\n"));
  return EFI_UNSUPPORTED;
}
"""

    def test_each_length_whole(self):
        tree = os.path.join(kit.fetch(quiet=True), "edk2")
        # A workspace of this test's own kept in BUILD, its package written
        # only where it changed, so that a build again redoes only that.
        work = kit.workspace_of(BUILD, kit.kit_of(), "x64", "GCC5", "DEBUG") + "-long-strings"
        packages = os.path.join(work, "packages")
        with kit.workspace(work, "the long strings test"), tempfile.TemporaryDirectory() as tmp:
            files = {}
            for name in ("Kavu.cpp", "Kavu.h"):
                files[os.path.join("KavuLong", name)] = cli.read_file(
                    os.path.join(TOP, "AppPkg", "Applications", "Kavu", name))
            files[os.path.join("KavuLong", "KavuLong.cpp")] = self.ENTRY % ", ".join(map(str, self.LENGTHS))
            with open(os.path.join(TOP, "AppPkg", "Applications", "Kavu", "Kavu.inf")) as f:
                inf = f.read()
            for old, new in (("  Entry.cpp\n", "  KavuLong.cpp\n"),
                             ("BASE_NAME      = Kavu\n", "BASE_NAME      = KavuLong\n"),
                             ("ENTRY_POINT    = KavuEntry", "ENTRY_POINT    = KavuLongEntry"),
                             ("  AppPkg/AppPkg.dec\n", "  AppPkg/AppPkg.dec\n  KavuLongPkg/KavuLongPkg.dec\n")):
                self.assertEqual(inf.count(old), 1, old)
                inf = inf.replace(old, new)
            files[os.path.join("KavuLong", "KavuLong.inf")] = inf
            files["KavuLongPkg.dec"] = ("[Defines]\n  DEC_SPECIFICATION = 0x00010005\n  PACKAGE_NAME = KavuLongPkg\n"
                                        "  PACKAGE_GUID = 6d1f0c2a-5b7e-4e3a-8c4d-2a9b1e0f7c35\n"
                                        "  PACKAGE_VERSION = 1.0\n")
            with open(os.path.join(TOP, "AppPkg", "AppPkg.dsc")) as f:
                dsc = f.read()
            self.assertEqual(dsc.count("  AppPkg/Applications/Kavu/Kavu.inf\n"), 1)
            files["KavuLongPkg.dsc"] = dsc.replace("  AppPkg/Applications/Kavu/Kavu.inf\n",
                                                   "  KavuLongPkg/KavuLong/KavuLong.inf\n")
            for name, data in files.items():
                path = os.path.join(packages, "KavuLongPkg", name)
                data = data.encode() if isinstance(data, str) else data
                os.makedirs(os.path.dirname(path), exist_ok=True)
                if not os.path.isfile(path) or cli.read_file(path) != data:
                    cli.write_file(path, data)
            images = kit.kit_build(tree, work, [TOP, packages], "KavuLongPkg/KavuLongPkg.dsc", "X64", "GCC5",
                                   "DEBUG", module="KavuLongPkg/KavuLong/KavuLong.inf")
            image = os.path.join(tmp, "disk.img")
            with open(os.path.join(images, "KavuLong.efi"), "rb") as f:
                disk.make(image, {"EFI/BOOT/" + firmwares.REMOVABLE["x64"]: f.read()})
            log = qemu.boot(firmwares.by_name("x64"), [image], os.path.join(tmp, "boot"), timeout=120,
                            stop_at=re.compile(rb"long strings done\r\n.*?BdsDxe: failed to start", re.S))
        tag = lines.TAG.encode()
        expected = b"".join(tag + bytes(97 + i % 26 for i in range(n)) + b"|ok\r\n" for n in self.LENGTHS)
        self.assertIn(expected + b"long strings done\r\n", log)


class CiSettings(unittest.TestCase):
    """AppPkg.ci.yaml says what the kit's CI plugins would find: each INF
    of the package in its DSC's [Components] (DscCompleteCheck), each
    package an INF takes an accepted dependency (DependencyCheck), and
    the paths it names there. Stuart itself is not run here."""

    def test_the_settings_hold_for_the_package(self):
        package = os.path.join(TOP, "AppPkg")
        with open(os.path.join(package, "AppPkg.ci.yaml")) as f:
            text = "".join(line for line in f if not line.lstrip().startswith("#"))
        settings = json.loads(text)  # the kit's files are JSON in YAML's clothes
        for plugin in ("CompilerPlugin", "DscCompleteCheck"):
            self.assertTrue(os.path.isfile(os.path.join(package, settings[plugin]["DscPath"])), plugin)
        with open(os.path.join(package, settings["DscCompleteCheck"]["DscPath"])) as f:
            dsc = f.read()
        components = re.search(r"^\[Components\]\n(.*?)(?=^\[|\Z)", dsc, re.M | re.S).group(1).split()
        infs = [os.path.relpath(os.path.join(root, name), TOP) for root, _, files in os.walk(package)
                for name in files if name.endswith(".inf")]
        self.assertGreater(len(infs), 1)
        accepted = set(settings["DependencyCheck"]["AcceptableDependencies"])
        for inf in infs:
            with self.subTest(inf=inf):
                self.assertIn(inf, components)
                with open(os.path.join(TOP, inf)) as f:
                    packages = re.search(r"^\[Packages\]\n(.*?)(?=^\[|\Z)", f.read(), re.M | re.S).group(1).split()
                self.assertLessEqual(set(packages) - {"AppPkg/AppPkg.dec"}, accepted)
        for path in settings["EccCheck"]["IgnoreFiles"]:
            self.assertTrue(os.path.exists(os.path.join(package, path)), path)


class BadInput(unittest.TestCase):
    # What each kit's tools_def has for aa64 (its VERSION line and its
    # *_NAME_AARCH64_ definitions, read by hand), by the kit's edk2 version.
    AA64_TOOLCHAINS = {"2022.11": "(tools_def 2.00) has for aa64: GCC48, GCC49, GCC5, CLANG35, CLANG38",
                       "2025.02": "(tools_def 3.02) has for aa64: GCC48, GCC49, GCCNOLTO, GCC5, GCC, CLANGDWARF"}
    CASES = [
        (["build", "--arch", "riscv64", "--build", "B"], 2, "ARCH=riscv64: the kit builds"),
        # The toolchains the installed kit's tools_def has for the target.
        (["build", "--arch", "aa64", "--build", "B", "--toolchain", "CLANGPDB"], 2, None),
        (["build", "--arch", "aa64", "--build", "B", "--toolchain", "VS2019"], 2, "TOOLCHAIN=VS2019: Debian's edk2"),
        (["build", "--arch", "x64", "--build", "B", "--toolchain", "gcc"], 2, "TOOLCHAIN=gcc: not a toolchain's name"),
        (["build", "--arch", "x64", "--build", "B", "--kit", "trixie", "--edk2", "/x"], 2,
         "KIT=trixie and EDK2=/x: two kits; give one"),
        (["build", "--arch", "x64", "--build", "B", "--kit", "Trixie;ls"], 2,
         "KIT=Trixie;ls: not a Debian release's name"),
        # Asked of the archive, which has no such suite.
        (["build", "--arch", "x64", "--build", "B", "--kit", "nosuchrelease"], 2,
         "kit: nosuchrelease: not a release in Debian's archive"),
        (["build", "--arch", "x64", "--build", "B", "--target", "NOOPT"], 2, "TARGET=NOOPT: one of"),
        (["build", "--arch", "x64", "--build", "B", "--edk2", "/nonexistent"], 1, "EDK2=/nonexistent: no edksetup.sh"),
        (["build", "--arch", "x64"], 2, "build needs --arch and --build"),
        # The kit's build stops at a space in a path: refused before the fetch.
        (["build", "--arch", "x64", "--build", "B", "--edk2", "/my edk2"], 2,
         "EDK2=/my edk2: a path with a space; the kit's build works only in paths without one"),
        (["build", "--arch", "x64", "--build", "B/my build"], 2, "/my build: a path with a space"),
        (["unpack"], 2, "invalid choice"),
    ]

    def installed_kits_toolchains(self):
        version = kit.firmware_version()
        upstream = re.match(r"\d{4}\.\d{2}", version)
        if not upstream or upstream.group() not in self.AA64_TOOLCHAINS:
            self.fail(f"the installed kit, Debian's edk2 {version}: its aa64 toolchains are not in AA64_TOOLCHAINS")
        return f"TOOLCHAIN=CLANGPDB: Debian's edk2 {version} {self.AA64_TOOLCHAINS[upstream.group()]}"

    def test_one_line_and_the_status(self):
        for args, status, said in self.CASES:
            said = said or self.installed_kits_toolchains()
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                done = run(KIT + [a if a != "B" else tmp for a in args])
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(done.stdout, "")

    def test_a_checkout_path_with_a_space_is_refused_before_the_fetch(self):
        with tempfile.TemporaryDirectory() as tmp:
            spaced = os.path.join(tmp, "my checkout")
            os.symlink(TOP, spaced)
            done = run([sys.executable, os.path.join(spaced, "Tools", "kit.py"), "build", "--arch", "x64", "--build",
                        os.path.join(tmp, "build")], env=dict(os.environ, KAVU_KIT_CACHE=os.path.join(tmp, "cache")))
            self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
            self.assertEqual(done.stderr, f"kit: the checkout {spaced}: a path with a space; the kit's build works "
                                          "only in paths without one\n")
            self.assertFalse(os.path.exists(os.path.join(tmp, "cache")), "fetched before it refused")


class Settings(unittest.TestCase):
    """make check IMAGES=kit builds the images as they were built (those
    settings given now taking their place), never others silently."""

    def test_as_built_takes_what_the_images_were_built_with(self):
        S = built.Settings
        clang = S(toolchain="CLANGDWARF", target="DEBUG", edk2="/own/edk2")
        trixie = S(kit="trixie", toolchain="GCC", target="RELEASE")
        older = {"toolchain": "GCC5", "target": "DEBUG", "edk2": None}  # before built.json named the kit
        cases = [
            # (built.json, given, as built, the settings)
            (clang, S(), True, clang),
            (trixie, S(), True, trixie),
            (clang, S(toolchain="GCC5"), True, S(toolchain="GCC5", target="DEBUG", edk2="/own/edk2")),
            (clang, S(), False, kit.DEFAULTS),
            (None, S(), True, kit.DEFAULTS),
            (None, S(target="DEBUG"), True, S(target="DEBUG")),
            (older, S(), True, S(**older)),
            # Another kit given: its own default toolchain, not the recorded one; the target stays.
            (clang, S(kit="trixie"), True, S(kit="trixie", target="DEBUG")),
            (trixie, S(edk2="/x"), True, S(edk2="/x", target="RELEASE")),
        ]
        for kept, given, as_built, chosen in cases:
            with self.subTest(kept=kept, given=given, as_built=as_built), tempfile.TemporaryDirectory() as out:
                if isinstance(kept, S):
                    built.write(out, dataclasses.replace(kept, name="a kit"))
                elif kept:
                    with open(os.path.join(out, kit.BUILT), "w") as f:
                        json.dump(kept, f)
                self.assertEqual(kit.settings(given, out, as_built), chosen)

    def test_settings_that_are_none_are_refused_in_one_line(self):
        for text in ("{", "[]", '{"toolchain": "GCC5"}', '{"toolchain": "GCC5", "target": 1, "edk2": null}',
                     '{"toolchain": "GCC5", "target": "DEBUG", "edk2": null, "other": "x"}'):
            with self.subTest(text), tempfile.TemporaryDirectory() as out:
                with open(os.path.join(out, kit.BUILT), "w") as f:
                    f.write(text)
                with self.assertRaisesRegex(built.BuiltError, f"^{out}/{kit.BUILT}: not the settings of a kit build"):
                    kit.settings(built.Settings(), out, True)

    def test_the_images_say_how_they_were_built(self):
        # kit.x64.GCC5.RELEASE.build's (this test's fixture).
        kept = built.read(os.path.join(BUILD, "kit", "images", "x64-GCC5-RELEASE"))
        self.assertEqual(kept, built.Settings(toolchain="GCC5", target="RELEASE",
                                              name=f"Debian's edk2 {kit.firmware_version()}"))

    def test_images_no_kit_build_made_are_judged_as_they_are(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "x64", "kit")
            os.makedirs(out)
            for name in kit.IMAGES:
                with open(os.path.join(out, name), "wb") as f:
                    f.write(b"the user's " + name.encode())
            made, chosen = kit.build("x64", tmp, out=out, as_built=True)
            self.assertIsNone(chosen)
            for path, name in zip(made, kit.IMAGES):
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"the user's " + name.encode())
            self.assertFalse(os.path.exists(os.path.join(tmp, "kit")), "a kit build ran")
            self.assertFalse(os.path.exists(os.path.join(out, kit.BUILT)))


class Steps(unittest.TestCase):
    """A step of the kit (BaseTools' make -j, the kit's build) runs in the
    run's process group, so that a signal to the group reaches all of it,
    and all of it is killed when it takes too long."""

    def test_in_the_runs_group_and_killed_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            log, pids = os.path.join(tmp, "log"), os.path.join(tmp, "pids")
            open(log, "w").close()
            archive.run(["sh", "-c", f"cut -d' ' -f5 /proc/$$/stat > {pids}"], log)
            with open(pids) as f:
                self.assertEqual(int(f.read()), os.getpgrp())
            # Two levels below the step, each sleeping: none outlives its limit.
            script = f"sh -c 'sleep 60 & echo $! >> {pids}; wait' & echo $! >> {pids}; sleep 60"
            os.remove(pids)
            with self.assertRaisesRegex(archive.ArchiveError, "^sh took over 1 s"):
                archive.run(["sh", "-c", script], log, limit=1)
            with open(pids) as f:
                below = [int(p) for p in f.read().split()]
            self.assertEqual(len(below), 2)
            time.sleep(0.2)
            for pid in below:
                with self.subTest(pid=pid):
                    self.assertNotIn(pid, live_pids())


def live_pids():
    """The processes that are running (zombies are not)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if entry.isdigit() and f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(entry))
        except OSError:
            pass
    return found


if __name__ == "__main__":
    if "--build" not in sys.argv[1:-1]:
        sys.exit("usage: test_kit.py --build DIR [unittest arguments]")
    at = sys.argv.index("--build")
    BUILD = os.path.abspath(sys.argv[at + 1])
    del sys.argv[at:at + 2]
    unittest.main()
