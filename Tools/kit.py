#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The EDK II kit from Debian's edk2 source package, and Kavu built with it.

  kit.py fetch [--cache DIR]       the kit at the installed firmware's version, unpacked, BaseTools built,
                                   in the cache (made once); prints its folder
  kit.py build --arch A --build DIR [--toolchain GCC5|CLANGDWARF|CLANGPDB] [--target RELEASE|DEBUG]
               [--edk2 TREE] [--cache DIR] [--out DIR] [--as-built]
                                   Kavu.efi and KavuCheck.efi built by the kit's own build from AppPkg, in
                                   --out (DIR/A/kit by default); --edk2 an EDK II tree of your own instead;
                                   --as-built: what is not given is taken from the images already in --out
                                   (make check IMAGES=kit), not the defaults
  kit.py version                   the edk2 version the cache is keyed by

EDK2, TOOLCHAIN and TARGET in the environment are taken as --edk2, --toolchain and --target. Beside the
images, built.json says what they were built with. A build waits (at most LOCK_WAIT s) for another
writing the same images.

The cache is ${XDG_CACHE_HOME:-~/.cache}/kavu (KAVU_KIT_CACHE overrides it), so make clean keeps it. A
cache folder is made under a lock in a folder of its own and renamed into place when whole: two runs at
once make it once, and a run cut short leaves nothing that looks made. The source comes through apt with
a private copy of the system's Debian sources turned to deb-src; the system's apt configuration stays as
it is.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

from kavu import cli
from kavu.model import archive, targets

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLCHAINS = ("GCC5", "CLANGDWARF", "CLANGPDB")
BUILD_TARGETS = ("RELEASE", "DEBUG")
# The prefixes of GCC's cross compilers, by the kit's name for the target (the table's "kit" entries).
CROSS_PREFIXES = {t["kit"]["arch"]: t["kit"]["cross"] for t in targets.TARGETS.values() if "cross" in t.get("kit", {})}
# Made by debian/rules, left out of Debian's tarball: the stubs the kit's
# Arm links name when LTO is on.
LTO_STUBS = {"AARCH64": "ArmPkg/Library/GccLto/liblto-aarch64", "ARM": "ArmPkg/Library/GccLto/liblto-arm"}
BUILT = "built.json"  # beside the images: the settings they were built with
DEFAULTS = {"toolchain": "GCC5", "target": "RELEASE", "edk2": None}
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
                   "version; make kit installs it")


def kit_firmware_packages(arch):
    return targets.firmware_packages(arch, ("edk2",))[1:] if arch in targets.KIT_ARCHES else []


def fetch_into(folder, release, version, log, cache=None):
    """Debian's edk2 source at version, unpacked as folder/edk2 with BaseTools built."""
    tree, _ = archive.source(release, "edk2", folder, log, version, cache)
    # Its tests run PYTHON_COMMAND, else python, which Debian does not have.
    run(["make", "-C", os.path.join(tree, "BaseTools"), f"-j{os.cpu_count() or 2}"], log,
        env=dict(os.environ, PYTHON_COMMAND="python3"))
    for kit_arch, stub in LTO_STUBS.items():  # where the compiler is here; else lto_stub makes it when needed
        compiler = CROSS_PREFIXES[kit_arch] + "gcc"
        if shutil.which(compiler):
            run([compiler, "-c", "-fpic", os.path.join(tree, stub + ".s"), "-o", os.path.join(tree, stub + ".a")], log)


def fetch(cache=None, version=None, quiet=False):
    """The cache folder of the kit at version (the installed firmware's by
    default), made if it is not there; its edk2 subfolder is the tree."""
    version = version or firmware_version()
    root = cache_root(cache)
    final = os.path.join(root, f"edk2-{version}")
    with archive.making(final) as part:
        if part is None:
            return final
        log = os.path.join(root, f"edk2-{version}.log")
        open(log, "w").close()
        if not quiet:
            print(f"kit: fetching Debian's edk2 {version} into {final}", file=sys.stderr, flush=True)
        started = time.monotonic()
        fetch_into(part, archive.system_release(), version, log, cache)
    if not quiet:
        print(f"kit: made in {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)
    return final


def lto_stub(tree, kit_arch, own_tree):
    """The Arm LTO stub library in the tree, compiled into place (written
    whole) where the tree is the cache's."""
    stub = LTO_STUBS.get(kit_arch)
    if stub is None or os.path.isfile(os.path.join(tree, stub + ".a")):
        return
    compiler = CROSS_PREFIXES[kit_arch] + "gcc"
    if own_tree:
        raise KitError(f"EDK2={tree}: {stub}.a is missing; make it with: "
                       f"{compiler} -c -fpic {tree}/{stub}.s -o {tree}/{stub}.a")
    with Lock(os.path.join(tree, stub + ".lock")):
        if os.path.isfile(os.path.join(tree, stub + ".a")):
            return
        with cli.replacing(os.path.join(tree, stub + ".a")) as partial:
            done = subprocess.run([compiler, "-c", "-fpic", os.path.join(tree, stub + ".s"), "-o", partial],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            if done.returncode:
                raise KitError(f"{compiler} {stub}.s failed: {done.stdout.strip()}")


def check_tree(tree):
    for need in ("edksetup.sh", "BaseTools/Source/C/bin/GenFw", "MdePkg/MdePkg.dec", "ShellPkg/ShellPkg.dec"):
        if not os.path.exists(os.path.join(tree, need)):
            hint = f" (build BaseTools: make -C {tree}/BaseTools)" if "GenFw" in need else ""
            raise KitError(f"EDK2={tree}: no {need}: not an EDK II tree with BaseTools built{hint}")


def clang_bin():
    """CLANG_BIN for the kit: the folder of LLVM's tools the clang on PATH is in."""
    clang = shutil.which("clang")
    if clang is None:
        raise KitError("no clang on PATH for the clang toolchains (make kit installs it)")
    return os.path.dirname(os.path.realpath(clang)) + "/"


def kit_build(tree, work, package_path, dsc, kit_arch, toolchain, target, log, module=None, output="AppPkg"):
    """The kit's own build of dsc (of its module only, if given) in the
    workspace work; returns the folder the kit writes the images to (dsc's
    OUTPUT_DIRECTORY is Build/output)."""
    os.makedirs(os.path.join(work, "Conf"), exist_ok=True)
    env = dict(os.environ, WORKSPACE=work, PACKAGES_PATH=os.pathsep.join([tree, *package_path]),
               EDK_TOOLS_PATH=os.path.join(tree, "BaseTools"), CONF_PATH=os.path.join(work, "Conf"),
               **{f"GCC5_{name}_PREFIX": prefix for name, prefix in CROSS_PREFIXES.items()},
               PYTHONDONTWRITEBYTECODE="1")  # nothing written into the tree
    if toolchain != "GCC5":
        env["CLANG_BIN"] = clang_bin()
    # edksetup.sh reads its caller's arguments: none here.
    script = 'args="$*"; set --; . "$EDK_TOOLS_PATH/../edksetup.sh" >/dev/null && exec build $args'
    cmd = ["-p", dsc, "-a", kit_arch, "-t", toolchain, "-b", target, "-n", str(os.cpu_count() or 2)]
    run(["bash", "-c", script, "build", *cmd, *(["-m", module] if module else [])], log, cwd=work, env=env)
    return os.path.join(work, "Build", output, f"{target}_{toolchain}", kit_arch)


def put(source, folder):
    """source copied into folder, whole or not at all."""
    target = os.path.join(folder, os.path.basename(source))
    with cli.replacing(target) as temp:
        shutil.copyfile(source, temp)
    return target


def without_space(what, path, status=KitError):
    """Refuses, before anything runs, a path the kit cannot work in (what
    names it): its build stops at a space in a path (error 3001),
    edksetup.sh at a space in its own."""
    if any(c.isspace() for c in path):
        raise status(f"{what}: a path with a space; the kit's build works only in paths without one")


def built(out):
    """The settings the images in out were built with ({} if none say so)."""
    path = os.path.join(out, BUILT)
    try:
        with open(path) as f:
            kept = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:
        raise KitError(f"{path}: not the settings of a kit build ({e}); remove it, or run make kit") from None
    if not isinstance(kept, dict) or set(kept) != set(DEFAULTS):
        raise KitError(f"{path}: not the settings of a kit build; remove it, or run make kit")
    return kept


def settings(given, out, as_built):
    """{toolchain, target, edk2}: those given (None where not), the rest
    from the images in out with as_built (as they were made), else the
    defaults. So make check IMAGES=kit never builds others than the user's."""
    before = built(out) if as_built else {}
    return {k: given.get(k) or before.get(k) or default for k, default in DEFAULTS.items()}


def build(arch, build_dir, toolchain=None, target=None, edk2=None, cache=None, out=None, as_built=False):
    """Kavu.efi and KavuCheck.efi built by the kit into out; returns their
    paths and the settings they were built with. Another build of the same
    images (make kit while make check IMAGES=kit starts) is waited for, as
    image builds are; the settings are read once it ended."""
    if arch not in targets.KIT_ARCHES:
        raise cli.UsageError(f"ARCH={arch}: the kit builds {', '.join(targets.KIT_ARCHES)}")
    out = out or os.path.join(build_dir, arch, "kit")
    without_space(f"BUILD={build_dir}", os.path.abspath(build_dir), cli.UsageError)
    with cli.exclusive(out, f"a kit build for {arch}", wait=LOCK_WAIT):
        chosen = settings({"toolchain": toolchain, "target": target, "edk2": edk2}, out, as_built)
        made = _build(arch, build_dir, chosen, cache, out)
        # Until both images are in place, they say nothing of how they were built.
        cli.write_file(os.path.join(out, BUILT), json.dumps(chosen) + "\n")
        return made, chosen


def _build(arch, build_dir, chosen, cache, out):
    toolchain, target, edk2 = chosen["toolchain"], chosen["target"], chosen["edk2"]
    if toolchain not in TOOLCHAINS:
        raise cli.UsageError(f"TOOLCHAIN={toolchain}: one of {', '.join(TOOLCHAINS)}")
    if target not in BUILD_TARGETS:
        raise cli.UsageError(f"TARGET={target}: one of {', '.join(BUILD_TARGETS)}")
    kit_arch = targets.KIT_ARCHES[arch]
    if toolchain != "GCC5" and kit_arch not in ("IA32", "X64"):
        raise cli.UsageError(f"TOOLCHAIN={toolchain}: the kit (2022.11) has it for ia32 and x64 only")
    work = os.path.abspath(os.path.join(build_dir, "kit", f"{arch}-{toolchain}-{target}"))
    without_space(f"the checkout {TOP}", TOP)
    if edk2:
        tree = os.path.abspath(edk2)
        without_space(f"EDK2={edk2}", tree, cli.UsageError)
        check_tree(tree)
    else:
        without_space(f"the kit's cache {cache_root(cache)} (KAVU_KIT_CACHE moves it)", cache_root(cache))
        tree = os.path.join(fetch(cache), "edk2")
    lto_stub(tree, kit_arch, own_tree=bool(edk2))
    if edk2:
        chosen["edk2"] = tree  # as kept: where it is, whatever the folder the next run starts in
    with cli.exclusive(work, f"a kit build for {arch} ({toolchain} {target})", wait=LOCK_WAIT):
        log = os.path.join(work, "build.log")
        open(log, "w").close()
        images = kit_build(tree, work, [TOP], "AppPkg/AppPkg.dsc", kit_arch, toolchain, target, log)
        cli.remove(os.path.join(out, BUILT))
        return [put(os.path.join(images, name), out) for name in ("Kavu.efi", "KavuCheck.efi")]


def main(argv=None):
    parser = cli.Parser(prog="kit", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["fetch", "build", "version"])
    parser.add_argument("--arch")
    parser.add_argument("--build")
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
        print(firmware_version())
    elif opts.action == "fetch":
        print(fetch(opts.cache))
    else:
        if not opts.arch or not opts.build:
            raise cli.UsageError("build needs --arch and --build")
        started = time.monotonic()
        made, chosen = build(opts.arch, opts.build, opts.toolchain, opts.target, opts.edk2, opts.cache, opts.out,
                             opts.as_built)
        sizes = ", ".join(f"{os.path.basename(m)} {os.path.getsize(m)} bytes" for m in made)
        print(f"kit: {os.path.dirname(made[0])}: {sizes} ({chosen['toolchain']} {chosen['target']}, "
              f"{time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    cli.main("kit", main)
