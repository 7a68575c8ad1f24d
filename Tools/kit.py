#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The EDK II kit from Debian's edk2 source package, and Kavu built with it.

  kit.py fetch [--kit RELEASE] [--cache DIR]
                                   the kit (a Debian release's edk2; by default the installed firmware's
                                   version), unpacked, BaseTools built, in the cache (made once); prints its folder
  kit.py build --arch A --build DIR [--kit RELEASE | --edk2 TREE] [--toolchain T] [--target RELEASE|DEBUG]
               [--cache DIR] [--out DIR] [--as-built]
                                   Kavu.efi and KavuCheck.efi built by the kit's own build from AppPkg, in
                                   --out (DIR/A/kit by default); --edk2 an EDK II tree of your own instead;
                                   --toolchain one the kit's tools_def has for A (default GCC5, or GCC where
                                   it deprecates GCC5); --as-built: what is not given is taken from the
                                   images already in --out (make check IMAGES=kit), not the defaults, and
                                   images there that no kit build made are left as they are
  kit.py toolchains --arch A [--kit RELEASE | --edk2 TREE]
                                   the toolchains the kit's tools_def has for A, and its default
  kit.py version [--kit RELEASE]   the edk2 version the cache is keyed by

KIT, EDK2, TOOLCHAIN and TARGET in the environment are taken as --kit, --edk2, --toolchain and --target.
Beside the images, built.json says what they were built with. Each kit builds in workspaces of its own,
DIR/kit/KIT/A-TOOLCHAIN-TARGET, whose Conf/ follows the tree's templates. A build waits (at most LOCK_WAIT
s) for another writing the same images or in the same workspace.

The cache is ${XDG_CACHE_HOME:-~/.cache}/kavu (KAVU_KIT_CACHE overrides it), so make clean keeps it. A
cache folder is made under a lock in a folder of its own and renamed into place when whole: two runs at
once make it once, and a run cut short leaves nothing that looks made. The source comes from Debian's
archive through a private apt folder per release (kavu.model.archive); the system's apt configuration
and state stay as they are.
"""
import argparse
import contextlib
import dataclasses
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from typing import Dict, FrozenSet, NamedTuple, Tuple

from kavu import cli
from kavu.model import archive, built, targets

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_TARGETS = ("RELEASE", "DEBUG")
# The prefixes of GCC's cross compilers, by the kit's name for the target (the table's "kit" entries).
CROSS_PREFIXES = {t["kit"]["arch"]: t["kit"]["cross"] for t in targets.TARGETS.values() if "cross" in t.get("kit", {})}
BUILT = built.NAME  # beside the images: the settings they were built with, and the kit's name
LOCK_WAIT = archive.LOCK_WAIT
KitError = archive.ArchiveError
cache_root, run, Lock = archive.cache_root, archive.run, archive.Lock


def firmware_version():
    """The version of the installed Debian firmware built from edk2: the kit's version."""
    for package in dict.fromkeys(p for a in targets.arches() for p in kit_firmware_packages(a)):
        done = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status} ${source:Package} ${Version}", package],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        words = done.stdout.split()
        if done.returncode == 0 and len(words) == 3 and words[0] == "installed" and words[1] == "edk2":
            return words[2]
    raise KitError("no Debian EDK II firmware installed (ovmf, qemu-efi-aarch64, ...): the kit's version is its "
                   "version; make kit installs it, or name a release: KIT=bookworm, trixie, sid")


def kit_firmware_packages(arch):
    return targets.firmware_packages(arch, ("edk2",))[1:] if arch in targets.KIT_ARCHES else []


def kit_version(kit=None, cache=None):
    """(the release, the edk2 version) kit names: a Debian release's edk2,
    or by default the installed firmware's version in the system's release."""
    if not kit:
        return archive.system_release(), firmware_version()
    if not archive.RELEASE_NAME.fullmatch(kit):
        raise cli.UsageError(f"KIT={kit}: not a Debian release's name (bookworm, trixie, sid, ...)")
    return kit, archive.source_record(archive.update(kit, cache), "edk2").version


def kit_environment(**values):
    """The environment the kit's tools run in: ours with values, without a
    cache folder for compiled modules elsewhere (make test's). BaseTools'
    build compiles every module of its tools into the tree, and the kit's
    builds (which write nothing there) read them; with the folder set, the
    one would write them there and the other compile every module at each start."""
    env = dict(os.environ, **values)
    env.pop("PYTHONPYCACHEPREFIX", None)
    return env


def fetch_into(folder, release, version, log, cache=None):
    """Debian's edk2 source at version, unpacked as folder/edk2 with what of BaseTools its builds run."""
    tree, _ = archive.source(release, "edk2", folder, log, version, cache)
    # Of BaseTools' C tools the builds of applications use GenFw alone
    # (ELF to PE/COFF); the others (VfrCompile, the compressors, the FV and
    # FFS tools) serve firmware images and cost three times as much to
    # compile. Its tools' Python modules are compiled where they run from,
    # as BaseTools' own tests would leave them, so that no build compiles
    # them again: by the python3 this runs under (Debian's, from make and
    # the tests), the one edksetup.sh picks on Debian.
    tools = os.path.join(tree, "BaseTools")
    run(["make", "-C", os.path.join(tools, "Source", "C"), f"-j{cli.cores()}", "APPLICATIONS=GenFw"], log,
        env=kit_environment())
    run([sys.executable, "-m", "compileall", "-q", os.path.join(tools, "Source", "Python")], log, env=kit_environment())


def fetch(cache=None, kit=None, quiet=False):
    """The cache folder of the kit (KIT=: a release's edk2; by default the
    installed firmware's version), made if it is not there; its edk2
    subfolder is the tree."""
    root = cache_root(cache)
    if not kit:  # no archive asked when the installed firmware's kit is there
        version = firmware_version()
        if os.path.isfile(os.path.join(root, f"edk2-{version}", archive.MADE)):
            return os.path.join(root, f"edk2-{version}")
    release, version = kit_version(kit, cache)
    final = os.path.join(root, f"edk2-{version}")
    with archive.making(final) as part:
        if part is None:
            return final
        log = os.path.join(root, f"edk2-{version}.log")
        open(log, "w").close()
        if not quiet:
            print(f"kit: fetching Debian's edk2 {version} ({release}) into {final}", file=sys.stderr, flush=True)
        started = time.monotonic()
        fetch_into(part, release, version, log, cache)
    if not quiet:
        print(f"kit: made in {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)
    return final


# --- What the kit's tools_def offers ------------------------------------------------

TOOLS_DEF = "BaseTools/Conf/tools_def.template"
# TARGET_TOOLCHAIN_ARCH_COMMAND_ATTRIBUTE = value
NAME = r"([A-Z0-9]+|\*)"
DEFINITION = re.compile(rf"^[ \t]*(\*|DEBUG|RELEASE|NOOPT)_([A-Z0-9]+)_{NAME}_{NAME}_([A-Z0-9]+)\s*=(.*)$", re.M)
DEFINE = re.compile(r"^[ \t]*DEFINE\s+(\w+)\s*=(.*)$", re.M)


class Definition(NamedTuple):
    target: str
    toolchain: str
    arch: str
    command: str
    attribute: str
    value: str


@dataclasses.dataclass(frozen=True)
class ToolsDef:
    """What a kit's tools_def says: its toolchains, the targets each has,
    which it deprecates, and their attributes."""
    version: str
    arches: Dict[str, FrozenSet[str]]  # toolchain: the kit's targets it names
    deprecated: FrozenSet[str]
    definitions: Tuple[Definition, ...]
    defines: Dict[str, str]

    def offered(self, kit_arch):
        """The toolchains for kit_arch that build here (the GCC family's, not Xcode's), in the kit's order."""
        return [t for t, a in self.arches.items() if kit_arch in a and self.get(t, "*", "*", "FAMILY") == "GCC"
                and self.get(t, "*", "*", "BUILDRULEFAMILY") != "XCODE"]

    def get(self, toolchain, kit_arch, command, attribute, target="*"):
        """The value the kit takes for the attribute: the most particular
        definition (target, then arch, then command named) wins."""
        found = [d for d in self.definitions if d.toolchain == toolchain and d.attribute == attribute and
                 d.arch in (kit_arch, "*") and d.command in (command, "*") and d.target in (target, "*")]
        found.sort(key=lambda d: (d.target != "*", d.arch != "*", d.command != "*"))
        return found[-1].value if found else None

    def expand(self, value, depth=0):
        """value with each DEF(NAME) replaced by its definition."""
        if depth > 10:
            return value
        return re.sub(r"DEF\((\w+)\)", lambda m: self.expand(self.defines.get(m.group(1), ""), depth + 1), value)

    def default(self):
        """GCC5, or GCC where this kit deprecates GCC5."""
        return "GCC" if "GCC5" in self.deprecated and "GCC" in self.arches else "GCC5"


def tools_def(tree):
    """The tree's tools_def template, read."""
    path = os.path.join(tree, TOOLS_DEF)
    try:
        text = cli.read_file(path, limit=4 << 20).decode(errors="replace").replace("\r\n", "\n")
    except OSError as e:
        raise KitError(f"{path}: {cli.os_error(e)}") from None
    version = re.search(r"^#!VERSION=(\S+)", text, re.M)
    definitions = tuple(Definition(*m.groups()[:5], m.group(6).strip()) for m in DEFINITION.finditer(text))
    arches = {}
    for d in definitions:
        arches.setdefault(d.toolchain, set())
        if d.arch != "*":
            arches[d.toolchain].add(d.arch)
    deprecated = set()
    block = re.search(r"^# Deprecated Tool Chains\n((?:#.*\n)*?)#{20,}", text, re.M)
    if block:
        deprecated = set(re.findall(r"^#   ([A-Z][A-Z0-9]+)\s+-", block.group(1), re.M))
    return ToolsDef(version.group(1) if version else "?", {t: frozenset(a) for t, a in arches.items()},
                    frozenset(deprecated), definitions, {k: v.strip() for k, v in DEFINE.findall(text)})


def lto_stubs(tools, toolchain, kit_arch, target):
    """[(folder, library)]: the LTO stubs the kit's link of kit_arch takes
    (-L$(WORKSPACE)/folder -llibrary), from its tools_def."""
    flags = tools.expand(tools.get(toolchain, kit_arch, "DLINK", "FLAGS", target) or "")
    return list(dict.fromkeys(re.findall(r"-L\$\(WORKSPACE\)/(\S+)\s+-l(lto-[\w-]+)", flags)))


def make_stubs(tree, work, tools, toolchain, kit_arch, target, log):
    """The LTO stubs the link takes, compiled from the tree's sources into
    the workspace where the link's -L names them: the kit resolves
    $(WORKSPACE)/folder in the workspace first, so the tree stays as it is."""
    for folder, library in lto_stubs(tools, toolchain, kit_arch, target):
        source = os.path.join(tree, folder, f"lib{library}.s")
        stub = os.path.join(work, folder, f"lib{library}.a")
        if os.path.isfile(os.path.join(tree, folder, f"lib{library}.a")):
            continue  # the tree has its own
        if not os.path.isfile(source):
            raise KitError(f"{source}: not there, and the kit's link takes -l{library} from {folder}")
        if os.path.isfile(stub) and os.path.getmtime(stub) >= os.path.getmtime(source):
            continue
        os.makedirs(os.path.dirname(stub), exist_ok=True)
        compiler = CROSS_PREFIXES[kit_arch] + "gcc"
        with cli.replacing(stub) as partial:
            run([compiler, "-c", "-fpic", source, "-o", partial], log, limit=120)


def check_tree(tree):
    for need in ("edksetup.sh", "BaseTools/Source/C/bin/GenFw", "MdePkg/MdePkg.dec", "ShellPkg/ShellPkg.dec",
                 TOOLS_DEF):
        if not os.path.exists(os.path.join(tree, need)):
            hint = f" (build BaseTools: make -C {tree}/BaseTools)" if "GenFw" in need else ""
            raise KitError(f"EDK2={tree}: no {need}: not an EDK II tree with BaseTools built{hint}")


@dataclasses.dataclass(frozen=True)
class Kit:
    """An EDK II tree to build with, as the settings name it."""
    tree: str
    name: str   # for the reports: which kit
    ident: str  # its workspaces' folder under BUILD/kit


def kit_of(kit=None, edk2=None, cache=None):
    """The Kit that KIT= or EDK2= names: a Debian release's edk2, a tree of
    one's own, or the installed firmware's edk2."""
    if kit and edk2:
        raise cli.UsageError(f"KIT={kit} and EDK2={edk2}: two kits; give one")
    if edk2:
        tree = os.path.abspath(edk2)
        without_space(f"EDK2={edk2}", tree, cli.UsageError)
        check_tree(tree)
        return Kit(tree, f"the EDK II tree {tree}", "tree-" + hashlib.sha256(tree.encode()).hexdigest()[:12])
    without_space(f"the kit's cache {cache_root(cache)} (KAVU_KIT_CACHE moves it)", cache_root(cache))
    folder = fetch(cache, kit, quiet=False)
    version = os.path.basename(folder)[len("edk2-"):]
    return Kit(os.path.join(folder, "edk2"), f"Debian's edk2 {version}" + (f" ({kit})" if kit else ""),
               os.path.basename(folder))


def clang_bin():
    """CLANG_BIN for the kit: the folder of LLVM's tools the clang on PATH is in."""
    clang = shutil.which("clang")
    if clang is None:
        raise KitError("no clang on PATH for the clang toolchains (make kit installs it)")
    return os.path.dirname(os.path.realpath(clang)) + "/"


CONF = ("tools_def", "build_rule", "target")  # what edksetup.sh copies into Conf/ from BaseTools/Conf


def fresh_conf(tree, conf):
    """Conf/ as the tree's templates are: a copy of another tree's (or an
    older one of this tree's) goes, so that edksetup.sh copies them anew."""
    os.makedirs(conf, exist_ok=True)
    for name in CONF:
        kept, template = os.path.join(conf, f"{name}.txt"), os.path.join(tree, "BaseTools", "Conf", f"{name}.template")
        if os.path.isfile(kept) and (not os.path.isfile(template) or cli.read_file(kept) != cli.read_file(template)):
            os.remove(kept)


_held = set()  # the workspaces this run holds


@contextlib.contextmanager
def workspace(work, what):
    """This run alone in the kit's workspace work for the block (waiting
    for another at most LOCK_WAIT s); a block inside another of the same
    workspace holds it already."""
    work = os.path.abspath(work)
    if work in _held:
        yield
        return
    with cli.exclusive(work, what, wait=LOCK_WAIT):
        _held.add(work)
        try:
            yield
        finally:
            _held.discard(work)


# Our package, whichever platform lists its modules. The kit's CLANG
# toolchains record no header a module includes (its deps.txt stays empty),
# so a changed header alone would rebuild nothing: the package's modules are
# built anew whenever one of its files changed since their last build.
PACKAGE = "AppPkg"
BUILD_JOBS = 4  # the most jobs a kit build runs at once
SOURCES_STAMP = PACKAGE + ".sources"  # in a build's folder: what its modules were built from


def sources_of(package_path):
    """The digest of every file of our package found in package_path."""
    digest = hashlib.sha256()
    for root in package_path:
        top = os.path.join(root, PACKAGE)
        for folder, _, files in sorted(os.walk(top)):
            for name in sorted(files):
                path = os.path.join(folder, name)
                digest.update(os.path.relpath(path, root).encode() + b"\0" + cli.read_file(path) + b"\0")
    return digest.hexdigest()


def kit_build(tree, work, package_path, dsc, kit_arch, toolchain, target, log=None, module=None, output="AppPkg"):
    """The kit's own build of dsc (of its module only, if given) in the
    workspace work, shared by the builds of one kit, target, toolchain and
    build target whatever their platform (they take the same libraries);
    returns the folder the kit writes the images to (dsc's OUTPUT_DIRECTORY
    is Build/output). log: work/build.log by default, begun anew."""
    with workspace(work, f"a kit build of {dsc} for {kit_arch} ({toolchain} {target})"):
        if log is None:
            log = os.path.join(work, "build.log")
            open(log, "w").close()
        conf = os.path.join(work, "Conf")
        fresh_conf(tree, conf)
        make_stubs(tree, work, tools_def(tree), toolchain, kit_arch, target, log)
        prefixes = {f"{tc}_{name}_PREFIX": prefix for name, prefix in CROSS_PREFIXES.items()
                    for tc in {"GCC5", toolchain}}
        env = kit_environment(WORKSPACE=work, PACKAGES_PATH=os.pathsep.join([tree, *package_path]),
                              EDK_TOOLS_PATH=os.path.join(tree, "BaseTools"), CONF_PATH=conf, **prefixes,
                              PYTHONDONTWRITEBYTECODE="1")  # nothing written into the tree
        if toolchain.startswith("CLANG"):
            env.update({"CLANG_BIN": clang_bin(), f"{toolchain}_BIN": clang_bin()})
        # edksetup.sh reads its caller's arguments: none here.
        script = 'args="$*"; set --; . "$EDK_TOOLS_PATH/../edksetup.sh" >/dev/null && exec build $args'
        # -n is also the number of AutoGen processes, each starting the
        # kit's tools: beyond a few, for a platform of a few dozen modules,
        # they add their start and no speed (15 cores: an unchanged build
        # 4.8 s of CPU with 15, 2.2 s with 4, in the same 1.2 s).
        cmd = ["-p", dsc, "-a", kit_arch, "-t", toolchain, "-b", target, "-n", str(min(cli.cores(), BUILD_JOBS))]
        built_in = os.path.join(work, "Build", output, f"{target}_{toolchain}", kit_arch)
        stamp, sources = os.path.join(built_in, SOURCES_STAMP), sources_of(package_path)
        if not os.path.isfile(stamp) or cli.read_file(stamp).decode() != sources:
            shutil.rmtree(os.path.join(built_in, PACKAGE), ignore_errors=True)
        run(["bash", "-c", script, "build", *cmd, *(["-m", module] if module else [])], log, cwd=work, env=env)
        cli.write_file(stamp, sources)
        return built_in


def workspace_of(build_dir, kit, arch, toolchain, target):
    """The workspace of kit's builds for arch with toolchain and target, in BUILD/kit."""
    return os.path.abspath(os.path.join(build_dir, "kit", kit.ident, f"{arch}-{toolchain}-{target}"))


def put(source, folder):
    """source copied into folder, whole or not at all; left as it is when
    it holds those bytes already."""
    target = os.path.join(folder, os.path.basename(source))
    data = cli.read_file(source)
    if not os.path.isfile(target) or cli.read_file(target) != data:
        cli.write_file(target, data)
    return target


def without_space(what, path, status=KitError):
    """Refuses, before anything runs, a path the kit cannot work in (what
    names it): its build stops at a space in a path (error 3001),
    edksetup.sh at a space in its own."""
    if any(c.isspace() for c in path):
        raise status(f"{what}: a path with a space; the kit's build works only in paths without one")


IMAGES = ("Kavu.efi", "KavuCheck.efi", "KavuConsole.efi")
DEFAULTS = built.Settings(target="RELEASE")  # the toolchain's default is the kit's own


def settings(given, out, as_built):
    """The Settings to build with: those given, the rest from the images
    in out with as_built (as they were made), else the defaults. A kit
    given takes the recorded one's place, with its own default toolchain.
    So make check IMAGES=kit never builds others than the user's."""
    before = (built.read(out) if as_built else None) or built.Settings()
    if given.kit or given.edk2:
        before = built.Settings(target=before.target)
    return built.Settings(**{k: getattr(given, k) or getattr(before, k) or getattr(DEFAULTS, k)
                             for k in ("kit", "edk2", "toolchain", "target")})


def build(arch, build_dir, given=None, cache=None, out=None, as_built=False):
    """Kavu.efi and KavuCheck.efi built by the kit into out; returns their
    paths and the Settings built.json records of them (None: images that
    no kit build made, found in out with as_built and left as they are).
    Another build of the same images (make kit while make check
    IMAGES=kit starts) is waited for, as image builds are; the settings
    are read once it ended."""
    if arch not in targets.KIT_ARCHES:
        raise cli.UsageError(f"ARCH={arch}: the kit builds {', '.join(targets.KIT_ARCHES)}")
    given = given or built.Settings()
    out = out or os.path.join(build_dir, arch, "kit")
    without_space(f"BUILD={build_dir}", os.path.abspath(build_dir), cli.UsageError)
    with cli.exclusive(out, f"a kit build for {arch}", wait=LOCK_WAIT):
        found = [os.path.join(out, name) for name in IMAGES]
        if as_built and given == built.Settings() and built.read(out) is None and all(map(os.path.isfile, found)):
            return found, None  # put there by the user: judged as they are
        made, chosen = _build(arch, build_dir, settings(given, out, as_built), cache, out)
        # Until both images are in place, they say nothing of how they were built.
        built.write(out, chosen)
        return made, chosen


def _build(arch, build_dir, chosen, cache, out):
    target = chosen.target
    if target not in BUILD_TARGETS:
        raise cli.UsageError(f"TARGET={target}: one of {', '.join(BUILD_TARGETS)}")
    if chosen.toolchain is not None and not re.fullmatch(r"[A-Z][A-Z0-9]*", chosen.toolchain):
        raise cli.UsageError(f"TOOLCHAIN={chosen.toolchain}: not a toolchain's name (GCC5, GCC, CLANGDWARF, ...)")
    without_space(f"the checkout {TOP}", TOP)
    kit = kit_of(chosen.kit, chosen.edk2, cache)
    kit_arch = targets.KIT_ARCHES[arch]
    tools = tools_def(kit.tree)
    toolchain = chosen.toolchain or tools.default()
    offered = tools.offered(kit_arch)
    if toolchain not in offered:
        raise cli.UsageError(f"TOOLCHAIN={toolchain}: {kit.name} (tools_def {tools.version}) has for {arch}: "
                             f"{', '.join(offered)}")
    # The tree as kept: where it is, whatever the folder the next run starts in.
    chosen = dataclasses.replace(chosen, toolchain=toolchain, edk2=kit.tree if chosen.edk2 else None, name=kit.name)
    work = workspace_of(build_dir, kit, arch, toolchain, target)
    with workspace(work, f"a kit build for {arch} ({kit.name}, {toolchain} {target})"):
        images = kit_build(kit.tree, work, [TOP], "AppPkg/AppPkg.dsc", kit_arch, toolchain, target)
        built.remove(out)
        return [put(os.path.join(images, name), out) for name in IMAGES], chosen


def main(argv=None):
    parser = cli.Parser(prog="kit", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["fetch", "build", "version", "toolchains"])
    parser.add_argument("--arch")
    parser.add_argument("--build")
    parser.add_argument("--kit", default=os.environ.get("KIT") or None,
                        help="a Debian release whose edk2 to build with (bookworm, trixie, sid, ...)")
    parser.add_argument("--toolchain", default=os.environ.get("TOOLCHAIN") or None)
    parser.add_argument("--target", default=os.environ.get("TARGET") or None)
    parser.add_argument("--edk2", default=os.environ.get("EDK2") or None,
                        help="an EDK II tree of your own, BaseTools built")
    parser.add_argument("--cache")
    parser.add_argument("--out")
    parser.add_argument("--as-built", action="store_true",
                        help="settings not given are those the images in --out were built with")
    opts = parser.parse_args(argv)
    if opts.action == "version":
        print(kit_version(opts.kit, opts.cache)[1])
    elif opts.action == "fetch":
        print(fetch(opts.cache, opts.kit))
    elif opts.action == "toolchains":
        if opts.arch not in targets.KIT_ARCHES:
            raise cli.UsageError(f"toolchains needs --arch, one of {', '.join(targets.KIT_ARCHES)}")
        kit = kit_of(opts.kit, opts.edk2, opts.cache)
        tools = tools_def(kit.tree)
        print(" ".join(tools.offered(targets.KIT_ARCHES[opts.arch])) + f"  (default {tools.default()})")
    else:
        if not opts.arch or not opts.build:
            raise cli.UsageError("build needs --arch and --build")
        started = time.monotonic()
        given = built.Settings(opts.kit, opts.edk2, opts.toolchain, opts.target)
        made, chosen = build(opts.arch, opts.build, given, opts.cache, opts.out, opts.as_built)
        sizes = ", ".join(f"{os.path.basename(m)} {os.path.getsize(m)} bytes" for m in made)
        how = "not built by make kit: judged as they are" if chosen is None else \
            f"{chosen.describe()}, {time.monotonic() - started:.1f} s"
        print(f"kit: {os.path.dirname(made[0])}: {sizes} ({how})")
    return 0


if __name__ == "__main__":
    cli.main("kit", main)
