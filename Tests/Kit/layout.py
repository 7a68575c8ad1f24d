#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The EDK II kit's headers as an oracle for our layer's (Platform/Include):
every record our headers declare, member by member by name (offset and
size) and its sizeof, every type's size, and the values of the GUIDs and
constants they declare, compiled our way (clang++ for the target, as the
images are) and the kit's way (a probe module built by the kit's own
build, from MdePkg's and ShellPkg's headers through the kit's Layer.h in
AppPkg/Include/Kit).
What our headers declare is read from clang's syntax tree of them, so a
record or member added there is compared too.

  layout.py --arch A --build DIR [--kit RELEASE] [--include DIR] [--toolchain TOOLCHAIN] [--work DIR]

Prints each difference; exit 0 when there is none, 1 when there is, 2 on
bad usage. --include: headers other than Platform/Include (a planted fault).
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))

from kavu import cli  # noqa: E402
import kit  # noqa: E402
from kavu.model import targets  # noqa: E402

# Our names that the kit spells otherwise.
KIT_NAMES = {"EFI_SHELL_INTERFACE_GUID": "SHELL_INTERFACE_PROTOCOL_GUID"}
# Records we declare only the leading members of: their sizeof is the kit's
# or less.
LEADING_ONLY = {"EFI_SHELL_INTERFACE"}
MAGIC = (0x4B415655, 0x4C41594F)  # "KAVU", "LAYO"


def declared(include, arch):
    """What the headers in include declare, from clang's syntax tree:
    ([(record, [member, ...])], [type], [GUID constant], [integer constant])."""
    t = targets.TARGETS[arch]
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "all.cpp")
        with open(source, "w") as f:
            f.write('#include "Layer.h"\n')
        done = subprocess.run(["clang++", "-x", "c++", "-std=c++17", f"--target={t['triple']}", *t["flags"].split(),
                               "-ffreestanding", "-fsyntax-only", "-Xclang", "-ast-dump=json", "-I", include, source],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if done.returncode:
        raise cli.Failure(f"clang++ cannot read {include}: {done.stderr.decode(errors='replace').strip()[:300]}")
    records, types, guids, constants = [], [], [], []
    unnamed = {}
    here = None
    for node in json.loads(done.stdout)["inner"]:
        loc = node.get("loc", {})
        here = loc.get("file") or loc.get("expansionLoc", {}).get("file") or here
        if here is None or not os.path.abspath(here).startswith(os.path.abspath(include) + os.sep):
            continue
        kind = node["kind"]
        if kind == "CXXRecordDecl" and node.get("completeDefinition"):
            members = [n["name"] for n in node.get("inner", []) if n["kind"] == "FieldDecl"]
            if node.get("name"):
                records.append((node["name"], members))
            else:
                unnamed[node["id"]] = members
        elif kind == "TypedefDecl":
            owned = node.get("inner", [{}])[0].get("ownedTagDecl", {}).get("id")
            if owned in unnamed:
                records.append((node["name"], unnamed.pop(owned)))
            types.append(node["name"])
        elif kind == "VarDecl" and node.get("constexpr"):
            (guids if node["type"]["qualType"] == "const EFI_GUID" else constants).append(node["name"])
    named = {r for r, _ in records}
    return records, [t for t in types if t not in named], guids, constants


def probe(what, kit_side):
    """The probe's source and the name of each value it holds, in order."""
    records, types, guids, constants = what
    names, values = [], []
    for record, members in records:
        names.append(f"sizeof({record})")
        values.append(f"sizeof({record})")
        for m in members:
            names += [f"{record}.{m} offset", f"{record}.{m} size"]
            values += [f"__builtin_offsetof({record}, {m})", f"sizeof((({record} *)0)->{m})"]
    for t in types:
        names.append(f"sizeof({t})")
        values.append(f"sizeof({t})")
    lines = ['#include "Layer.h"', ""]
    for i, g in enumerate(guids):
        lines.append(f"constexpr EFI_GUID Guid{i} = {KIT_NAMES.get(g, g) if kit_side else g};")
        names += [f"{g} Data1", f"{g} Data2, Data3", f"{g} Data4[0..3]", f"{g} Data4[4..7]"]
        values += [f"Guid{i}.Data1", f"Guid{i}.Data2 | (UINT32)Guid{i}.Data3 << 16"]
        values += ["|".join(f"(UINT32)Guid{i}.Data4[{k + b}] << {8 * b}" for b in range(4)) for k in (0, 4)]
    for c in constants:
        name = KIT_NAMES.get(c, c) if kit_side else c
        names += [f"{c} (low 32 bits)", f"{c} (high 32 bits)"]
        values += [f"(UINT32)(UINT64)({name})", f"(UINT32)((UINT64)({name}) >> 32)"]
    body = ",\n  ".join(f"(UINT32)({v})" for v in values)
    lines += [f'extern "C" const UINT32 KavuLayout[] = {{{MAGIC[0]:#x}, {MAGIC[1]:#x}, {len(values)},',
              f"  {body}}};", "",
              "// Reads every value, so that no link drops them.",
              'extern "C" EFI_STATUS EFIAPI KavuLayoutEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {',
              "  const volatile UINT32 *Values = KavuLayout;",
              "  UINT32 Sum = 0;",
              f"  for (UINTN I = 0; I < {len(values) + 3}; I++) Sum += Values[I];",
              "  return Sum;", "}", "",
              "// The image's entry without the kit's entry point library, which would",
              "// bring BaseLib, the costliest build of them, to a probe that calls nothing.",
              'extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {',
              "  return KavuLayoutEntry(ImageHandle, SystemTable);", "}", ""]
    return "\n".join(lines), names


def values_in(path):
    """The probe's values, found by their magic in a compiled file."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(struct.pack("<2I", *MAGIC))
    if at < 0:
        raise cli.Failure(f"{path}: no probe values in it")
    count = struct.unpack_from("<I", data, at + 8)[0]
    return list(struct.unpack_from(f"<{count}I", data, at + 12))


def ours(include, arch, source, tmp):
    t = targets.TARGETS[arch]
    path, obj = os.path.join(tmp, "ours.cpp"), os.path.join(tmp, "ours.o")
    with open(path, "w") as f:
        f.write(source)
    done = subprocess.run(["clang++", "-x", "c++", "-std=c++17", f"--target={t['triple']}", *t["flags"].split(),
                           "-ffreestanding", "-fno-exceptions", "-Os", "-Wall", "-Werror", "-I", include, "-c", path,
                           "-o", obj], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if done.returncode:
        raise cli.Failure(f"clang++ of our probe failed: {done.stdout.decode(errors='replace').strip()[:400]}")
    return values_in(obj)


def kits(arch, work, toolchain, source, kit_name=None):
    """The probe built by the kit's own build, as a module of a package
    beside AppPkg that takes AppPkg's library classes. The package is kept
    in the workspace, each file written only when it changed, so that an
    unchanged probe builds nothing again."""
    work = os.path.abspath(work)
    with kit.workspace(work, f"the layout probe for {arch}"):
        probe = os.path.join(work, "probe")
        package = os.path.join(probe, "KavuLayoutPkg")
        with open(os.path.join(TOP, "AppPkg", "AppPkg.dsc")) as f:
            dsc = f.read()
        # The libraries every module links (the Arm ones GCC's code calls on
        # its own: division, memcpy, the stack guard; 60-80 assembly files,
        # each through the kit's Trim) are for a whole image: the probe's
        # records are constants, read from the image, and it links only
        # what its .inf names.
        dsc = re.sub(r"^  NULL\|.*\n|^!include MdePkg/MdeLibs.dsc.inc\n", "", dsc, flags=re.M)
        components = dsc.index("[Components]")
        end = dsc.index("[", components + 1)
        files = {os.path.join("KavuLayout", "KavuLayout.cpp"): source,
                 os.path.join("KavuLayout", "KavuLayout.inf"): INF, "KavuLayoutPkg.dec": DEC,
                 "KavuLayoutPkg.dsc": dsc[:components] + "[Components]\n  KavuLayoutPkg/KavuLayout/KavuLayout.inf\n\n" +
                 dsc[end:]}
        for name, text in files.items():
            path = os.path.join(package, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not os.path.isfile(path) or cli.read_file(path) != text.encode():
                cli.write_file(path, text)
        tree = os.path.join(kit.fetch(quiet=True, kit=kit_name), "edk2")
        images = kit.kit_build(tree, work, [TOP, probe], "KavuLayoutPkg/KavuLayoutPkg.dsc", targets.KIT_ARCHES[arch],
                               toolchain, "RELEASE")
        return values_in(os.path.join(images, "KavuLayout.efi"))


def workspace(build, arch, toolchain=None, kit_name=None):
    """(the probe's workspace for the kit, arch and toolchain (the kit's
    default where None), the toolchain): one of its own, as a build of
    another platform in the workspace of Kavu's would build both anew."""
    which = kit.kit_of(kit_name)
    toolchain = toolchain or kit.tools_def(which.tree).default()
    return os.path.join(os.path.abspath(build), "kit", which.ident, f"layout-{arch}-{toolchain}"), toolchain


INF = """[Defines]
  INF_VERSION    = 0x00010005
  BASE_NAME      = KavuLayout
  FILE_GUID      = 4f9b2a53-2f56-4c52-9d1e-6b0a7c3e5d11
  MODULE_TYPE    = UEFI_APPLICATION
  VERSION_STRING = 1.0
  ENTRY_POINT    = KavuLayoutEntry

[Sources]
  KavuLayout.cpp

[Packages]
  MdePkg/MdePkg.dec
  ShellPkg/ShellPkg.dec
  AppPkg/AppPkg.dec
  KavuLayoutPkg/KavuLayoutPkg.dec

[LibraryClasses]
  UefiBootServicesTableLib

[BuildOptions]
  GCC:*_*_*_CC_FLAGS = -fno-exceptions -ffreestanding
"""
DEC = """[Defines]
  DEC_SPECIFICATION = 0x00010005
  PACKAGE_NAME      = KavuLayoutPkg
  PACKAGE_GUID      = 0d3c8f7e-91a4-4b8e-a2d5-3f6e1c9b7a20
  PACKAGE_VERSION   = 1.0
"""


def report(arch, toolchain, what, names, mine, theirs):
    """Prints each difference between our values and the kit's, and the
    count; 1 when there is one, else 0."""
    differences = []
    for name, a, b in zip(names, mine, theirs):
        if a == b:
            continue
        record = name[len("sizeof("):-1] if name.startswith("sizeof(") else None
        if record in LEADING_ONLY and a < b:
            print(f"layout: {name}: ours {a}, the kit's {b} (we declare its leading members only)")
            continue
        differences.append(f"{name}: ours {a}, the kit's {b}")
    records, types, guids, constants = what
    members = sum(len(m) for _, m in records)
    for line in differences:
        print(f"layout: {arch} {toolchain}: DIFFERS {line}")
    print(f"layout: {arch} {toolchain}: {len(records)} records, {members} members, {len(types)} types, "
          f"{len(guids)} GUIDs, {len(constants)} constants: {len(names)} values, {len(differences)} differ")
    return 1 if differences else 0


def main(argv=None):
    parser = cli.Parser(prog="layout", description=__doc__)
    parser.add_argument("--arch", required=True, choices=list(targets.KIT_ARCHES))
    parser.add_argument("--build", required=True)
    parser.add_argument("--include", default=os.path.join(TOP, "Platform", "Include"))
    parser.add_argument("--toolchain", help="the kit's default (GCC5, or GCC where it deprecates GCC5) if not given")
    parser.add_argument("--kit", help="a Debian release whose edk2 to take (bookworm, trixie, sid, ...); by default "
                        "the installed firmware's")
    parser.add_argument("--work", help="the kit's workspace (default: DIR/kit/KIT/layout-ARCH-TOOLCHAIN)")
    opts = parser.parse_args(argv)
    work, toolchain = workspace(opts.build, opts.arch, opts.toolchain, opts.kit)
    work = opts.work or work
    what = declared(opts.include, opts.arch)
    our_source, names = probe(what, kit_side=False)
    kit_source, _ = probe(what, kit_side=True)
    with tempfile.TemporaryDirectory() as tmp:
        mine = ours(opts.include, opts.arch, our_source, tmp)
        theirs = kits(opts.arch, work, toolchain, kit_source, opts.kit)
    return report(opts.arch, f"{toolchain} ({kit.kit_of(opts.kit).name})", what, names, mine, theirs)


if __name__ == "__main__":
    cli.main("layout", main)
