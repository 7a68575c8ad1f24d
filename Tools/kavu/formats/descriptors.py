# SPDX-License-Identifier: BSD-2-Clause-Patent
"""QEMU's firmware descriptors: the JSON files a distribution installs in
/usr/share/qemu/firmware (and a site in /etc/qemu/firmware), one per
firmware build, saying how QEMU maps it ("mapping": a "flash" device with
its "executable" and "nvram-template" file names), what it needs and does
("features": requires-smm, secure-boot, enrolled-keys, ...) and for which
"targets" (an architecture and machine type patterns). The format is
QEMU's docs/interop/firmware.json. Refuses what it cannot read with one
line (a DescriptorError)."""
import fnmatch
import json
import os
from typing import NamedTuple, Optional

from kavu import cli

FOLDERS = ("usr/share/qemu/firmware", "etc/qemu/firmware")  # under a root; a later one's file of the same name wins
LIMIT = 64 << 10  # a descriptor is a few hundred bytes
# The machine types QEMU also names by a versioned pattern ("pc-q35-*").
VERSIONED = {"q35": "pc-q35-", "pc": "pc-i440fx-", "virt": "virt-"}


class DescriptorError(cli.Failure):
    """What is wrong with a descriptor, in one line naming it."""


class Descriptor(NamedTuple):
    path: str  # the JSON file
    device: str  # flash, memory, kernel
    executable: Optional[str]  # as the file says it (absolute within its root)
    nvram_template: Optional[str]
    features: frozenset
    targets: tuple  # ((architecture, (machine patterns ...)), ...)


def _text(value, what, path):
    if not isinstance(value, str) or not value:
        raise DescriptorError(f"{path}: {what} is not a file name")
    return value


def parse(data, path):
    """The Descriptor in data (bytes of the file at path)."""
    try:
        found = json.loads(data)
    except (ValueError, UnicodeDecodeError) as e:
        raise DescriptorError(f"{path}: not JSON ({e})") from None
    if not isinstance(found, dict) or not isinstance(found.get("mapping"), dict):
        raise DescriptorError(f"{path}: no \"mapping\" object")
    mapping = found["mapping"]
    device = mapping.get("device")
    if not isinstance(device, str):
        raise DescriptorError(f"{path}: mapping has no \"device\"")
    executable = nvram = None
    if device == "flash":
        if not isinstance(mapping.get("executable"), dict):
            raise DescriptorError(f"{path}: a flash mapping with no \"executable\"")
        executable = _text(mapping["executable"].get("filename"), "executable", path)
        if "nvram-template" in mapping:
            if not isinstance(mapping["nvram-template"], dict):
                raise DescriptorError(f"{path}: \"nvram-template\" is not an object")
            nvram = _text(mapping["nvram-template"].get("filename"), "nvram-template", path)
    features = found.get("features", [])
    if not isinstance(features, list) or not all(isinstance(f, str) for f in features):
        raise DescriptorError(f"{path}: \"features\" is not a list of names")
    targets = found.get("targets", [])
    if not isinstance(targets, list):
        raise DescriptorError(f"{path}: \"targets\" is not a list")
    seen = []
    for target in targets:
        if (not isinstance(target, dict) or not isinstance(target.get("architecture"), str)
                or not isinstance(target.get("machines"), list)
                or not all(isinstance(m, str) for m in target["machines"])):
            raise DescriptorError(f"{path}: a target without an architecture and a list of machines")
        seen.append((target["architecture"], tuple(target["machines"])))
    return Descriptor(path, device, executable, nvram, frozenset(features), tuple(seen))


def under(root, name):
    """A file name as a descriptor in root says it, where it is on this machine."""
    return os.path.join(root, name.lstrip("/")) if root not in ("", "/") else name


def in_root(root):
    """The descriptors installed in root ('/' the system), in QEMU's order
    of preference: by file name, a site's file overriding the
    distribution's of the same name."""
    named = {}
    for folder in FOLDERS:
        where = under(root, "/" + folder)
        try:
            names = sorted(n for n in os.listdir(where) if n.endswith(".json"))
        except OSError:
            continue
        for name in names:
            path = os.path.join(where, name)
            try:
                named[name] = parse(cli.read_file(path, LIMIT, name=path), path)
            except OSError as e:
                raise DescriptorError(f"{path}: {e.strerror}") from None
            except DescriptorError:
                raise
            except cli.Failure as e:
                raise DescriptorError(str(e)) from None
    return [named[n] for n in sorted(named)]


def root_of(path):
    """The closest folder above path that holds QEMU's descriptors (an
    unpacked release's root, say), else '/'."""
    folder = os.path.dirname(os.path.abspath(path))
    while folder != "/":
        if any(os.path.isdir(os.path.join(folder, f)) for f in FOLDERS):
            return folder
        folder = os.path.dirname(folder)
    return "/"


def _same(a, b):
    return os.path.realpath(a) == os.path.realpath(b)


def for_code(code, root=None):
    """(the descriptor of the flash build whose executable is code, its
    root) or (None, root): one naming code itself first, else one naming a
    link to the same file."""
    root = root_of(code) if root is None else root
    found = [d for d in in_root(root) if d.device == "flash" and d.executable]
    code = os.path.abspath(code)
    exact = [d for d in found if os.path.abspath(under(root, d.executable)) == code]
    linked = [d for d in found if _same(under(root, d.executable), code)]
    return next(iter(exact + linked), None), root


def fits(machine, pattern):
    """QEMU's machine type (or its alias, q35 for pc-q35-*) matches a descriptor's pattern."""
    return fnmatch.fnmatchcase(machine, pattern) or (pattern.endswith("-*") and VERSIONED.get(machine) == pattern[:-1])


def machines(descriptor, architecture):
    """The machine patterns the descriptor names for architecture (QEMU's name), or None where it names it not."""
    found = [m for arch, ms in descriptor.targets if arch == architecture for m in ms]
    return found if any(arch == architecture for arch, _ in descriptor.targets) else None


def alias(pattern):
    """The machine type that stands for a pattern (q35 for pc-q35-*), or None."""
    return next((a for a, prefix in VERSIONED.items() if pattern == prefix + "*"), None)
