# SPDX-License-Identifier: BSD-2-Clause-Patent
"""QEMU's firmware descriptors (descriptors.py): the system's own files
read as json.load reads them; which one names a code file (itself first,
a link to it after), in which root; the machine patterns and their
aliases; every kind of broken descriptor refused in one line naming it."""
import json
import os
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.formats import descriptors  # noqa: E402

SYSTEM = "/usr/share/qemu/firmware"


def descriptor(code, template=None, features=(), targets=(("x86_64", ["pc-q35-*"]),)):
    mapping = {"device": "flash", "executable": {"filename": code, "format": "raw"}}
    if template:
        mapping["nvram-template"] = {"filename": template, "format": "raw"}
    return {"description": "a build", "interface-types": ["uefi"], "mapping": mapping,
            "targets": [{"architecture": a, "machines": list(m)} for a, m in targets], "features": list(features),
            "tags": []}


class Root:
    """A release's root in a temporary folder: files, and descriptors by name."""

    def __init__(self, test):
        self.dir = tempfile.TemporaryDirectory()
        test.addCleanup(self.dir.cleanup)
        self.path = self.dir.name

    def file(self, name, data=b"x"):
        path = os.path.join(self.path, name.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def describe(self, name, found, folder=descriptors.FOLDERS[0]):
        return self.file(f"{folder}/{name}", json.dumps(found).encode())


class SystemFiles(unittest.TestCase):
    def test_reads_each_as_json_does(self):
        if not os.path.isdir(SYSTEM):
            self.skipTest(f"no {SYSTEM} here")
        found = descriptors.in_root("/")
        names = sorted(n for n in os.listdir(SYSTEM) if n.endswith(".json"))
        self.assertEqual([os.path.basename(d.path) for d in found], names)
        for d in found:
            with open(d.path) as f:
                raw = json.load(f)
            self.assertEqual(d.executable, raw["mapping"]["executable"]["filename"])
            self.assertEqual(d.nvram_template, raw["mapping"].get("nvram-template", {}).get("filename"))
            self.assertEqual(d.features, frozenset(raw["features"]))
            self.assertEqual(d.targets, tuple((t["architecture"], tuple(t["machines"])) for t in raw["targets"]))


class Naming(unittest.TestCase):
    def test_the_code_itself_first_then_a_link_to_it(self):
        root = Root(self)
        secboot = root.file("/usr/share/OVMF/CODE.secboot.fd")
        os.symlink("CODE.secboot.fd", os.path.join(root.path, "usr/share/OVMF/CODE.ms.fd"))
        # The enrolled one sorts first but names the link.
        root.describe("40-ms.json", descriptor("/usr/share/OVMF/CODE.ms.fd", "/usr/share/OVMF/VARS.ms.fd"))
        root.describe("50-secure.json", descriptor("/usr/share/OVMF/CODE.secboot.fd", "/usr/share/OVMF/VARS.fd",
                                                   ["requires-smm"]))
        found, where = descriptors.for_code(secboot)
        self.assertEqual((os.path.basename(found.path), where), ("50-secure.json", root.path))
        found, _ = descriptors.for_code(os.path.join(root.path, "usr/share/OVMF/CODE.ms.fd"))
        self.assertEqual(os.path.basename(found.path), "40-ms.json")
        # A file no descriptor names has none.
        self.assertEqual(descriptors.for_code(root.file("/usr/share/OVMF/OTHER.fd"))[0], None)

    def test_a_site_file_overrides_the_one_of_the_same_name(self):
        root = Root(self)
        root.describe("60.json", descriptor("/a.fd"))
        root.describe("60.json", descriptor("/b.fd"), folder=descriptors.FOLDERS[1])
        self.assertEqual([d.executable for d in descriptors.in_root(root.path)], ["/b.fd"])

    def test_the_closest_root_above(self):
        outer = Root(self)
        outer.describe("60.json", descriptor("/x.fd"))
        outer.file("/unpacked/usr/share/qemu/firmware/60.json", json.dumps(descriptor("/y.fd")).encode())
        code = outer.file("/unpacked/usr/share/OVMF/y.fd")
        self.assertEqual(descriptors.root_of(code), os.path.join(outer.path, "unpacked"))
        self.assertEqual(descriptors.root_of(outer.file("/elsewhere/z.fd")), outer.path)
        self.assertEqual(descriptors.root_of("/no/such/place/z.fd"), "/")

    def test_machine_patterns(self):
        # (machine as Kavu's line names it, pattern, fits)
        cases = [("q35", "pc-q35-*", True), ("q35", "pc-i440fx-*", False), ("pc", "pc-i440fx-*", True),
                 ("virt", "virt-*", True), ("virt", "virt", True), ("pc-q35-7.2", "pc-q35-*", True),
                 ("virt", "pc-q35-*", False), ("q35", "*", True)]
        for machine, pattern, fits in cases:
            with self.subTest(machine=machine, pattern=pattern):
                self.assertEqual(descriptors.fits(machine, pattern), fits)
        self.assertEqual([descriptors.alias(p) for p in ("pc-q35-*", "virt-*", "pc-q35-7.2", "*")],
                         ["q35", "virt", None, None])
        d = descriptors.parse(json.dumps(descriptor("/a.fd", targets=(("i386", ["pc-q35-*"]),))), "d.json")
        self.assertEqual((descriptors.machines(d, "i386"), descriptors.machines(d, "x86_64")), (["pc-q35-*"], None))


class Broken(unittest.TestCase):
    def test_refused_in_one_line_naming_it(self):
        good = descriptor("/a.fd")
        cases = [
            (b"{", "not JSON"),
            (b"\xff\xfe", "not JSON"),
            (b"[]", "no \"mapping\""),
            (json.dumps({**good, "mapping": {"executable": {}}}).encode(), "no \"device\""),
            (json.dumps({**good, "mapping": {"device": "flash"}}).encode(), "no \"executable\""),
            (json.dumps({**good, "mapping": {"device": "flash", "executable": {"filename": 5}}}).encode(),
             "executable is not a file name"),
            (json.dumps({**good, "features": "secure-boot"}).encode(), "\"features\" is not a list"),
            (json.dumps({**good, "targets": [{"architecture": "x86_64"}]}).encode(), "a target without"),
            (json.dumps({**good, "targets": {}}).encode(), "\"targets\" is not a list"),
        ]
        for data, said in cases:
            with self.subTest(said=said, data=data[:40]):
                with self.assertRaises(descriptors.DescriptorError) as caught:
                    descriptors.parse(data, "/d/60.json")
                self.assertIn(said, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith("/d/60.json: "))
                self.assertEqual(len(str(caught.exception).splitlines()), 1)

    def test_a_huge_or_odd_file_is_not_read_whole(self):
        root = Root(self)
        huge = root.file(f"/{descriptors.FOLDERS[0]}/10-huge.json", b" " * (descriptors.LIMIT + 1))
        with self.assertRaises(descriptors.DescriptorError) as caught:
            descriptors.in_root(root.path)
        self.assertIn(huge, str(caught.exception))
        os.remove(huge)
        os.mkfifo(huge)  # would block a plain read
        with self.assertRaises(descriptors.DescriptorError) as caught:
            descriptors.in_root(root.path)
        self.assertIn("FIFO", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
