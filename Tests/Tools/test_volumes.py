# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The shell extractor on small firmware files built here: a volume with a
pad file and a volume-image file whose LZMA section holds a nested volume
with the shell's file, as Debian's firmware lays it out; then broken ones."""
import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "Tools")
sys.path.insert(0, TOOLS)
from kavu.formats import volumes  # noqa: E402

PE = b"MZ" + bytes(range(256)) * 3  # stands for the shell's image
FFS_GUID = uuid.UUID("8c8ce578-8a3d-4f1c-9935-896185c32dd3")  # EFI_FIRMWARE_FILE_SYSTEM2_GUID
OTHER = uuid.UUID("11111111-2222-3333-4444-555555555555")
PAD = uuid.UUID(bytes=b"\xff" * 16)


def section(kind, body, big=False):
    if big:  # the 8-byte header: size 0xFFFFFF, then a UINT32 size
        return (0xFFFFFF).to_bytes(3, "little") + bytes([kind]) + struct.pack("<I", 8 + len(body)) + body
    return (4 + len(body)).to_bytes(3, "little") + bytes([kind]) + body


def aligned(parts, n):
    out = b""
    for p in parts:
        out += p + b"\0" * (-len(p) % n)
    return out


def lzma_section(inner_sections, stream=None):
    data = stream if stream is not None else lzma.compress(inner_sections, format=lzma.FORMAT_ALONE)
    head = volumes.LZMA_SECTION.bytes_le + struct.pack("<HH", 4 + 20, 0x01)  # data offset, processing required
    return section(0x02, head + data)


def ffs(name, kind, body, attributes=0):
    return name.bytes_le + b"\0\0" + bytes([kind, attributes]) + (24 + len(body)).to_bytes(3, "little") + b"\xf8" + body


def volume(files, free=64):
    header_length = 72  # through a two-entry block map
    body = aligned(files, 8) + b"\xff" * free
    length = header_length + len(body)
    header = bytearray(b"\0" * 16 + FFS_GUID.bytes_le + struct.pack("<Q", length) + b"_FVH"
                       + struct.pack("<IHHHBB", 0x0004FEFF, header_length, 0, 0, 0, 2)
                       + struct.pack("<IIII", 1, length, 0, 0))
    checksum = (-sum(struct.unpack("<36H", bytes(header)))) & 0xFFFF
    header[50:52] = struct.pack("<H", checksum)
    return bytes(header) + body


def nest(inner, depth):
    """inner in a volume-image file of a volume, depth times."""
    for _ in range(depth):
        inner = volume([ffs(OTHER, 0x0B, section(0x17, inner))])
    return inner


def firmware(shell_sections=None, lzma_stream=None, shell_name=volumes.SHELL_FILE):
    if shell_sections is None:
        shell_sections = aligned([section(0x19, b"raw"), section(0x10, PE)], 4)
    inner = volume([ffs(OTHER, 0x07, section(0x10, b"MZ not the shell")), ffs(shell_name, 0x09, shell_sections)])
    sections = aligned([section(0x19, b"x"), section(0x17, inner, big=True)], 4)
    dxe = ffs(uuid.uuid4(), 0x0B, lzma_section(sections, lzma_stream))
    return b"\xff" * 0x1000 + volume([ffs(PAD, 0xF0, b"\xff" * 20), dxe])


class Extract(unittest.TestCase):
    def test_finds_the_shell_in_a_nested_lzma_volume(self):
        self.assertEqual(volumes.extract(firmware()), PE)

    def test_refuses_broken_firmware_with_the_reason(self):
        good = firmware()
        cases = {
            "not a firmware file": b"\0" * 8192,
            "no UEFI Shell": firmware(shell_name=OTHER),
            "no PE32 section": firmware(shell_sections=section(0x19, b"raw only")),
            # A PE32 section that claims 50 bytes more than its file holds.
            "does not fit its file": firmware(shell_sections=(4 + len(PE) + 50).to_bytes(3, "little") + b"\x10" + PE),
            "does not decode": firmware(lzma_stream=b"\x5d\0\0\x80\0" + b"\xff" * 8 + b"garbage" * 10),
            "header checksum": good[:0x1000 + 50] + b"\x12\x34" + good[0x1000 + 52:],
            "does not fit the file": good[:0x1000 + 300],
            "does not hold a PE image": firmware(shell_sections=section(0x10, b"ZM")),
        }
        for reason, data in cases.items():
            with self.subTest(reason):
                with self.assertRaises(volumes.FirmwareError) as caught:
                    volumes.extract(data)
                self.assertIn(reason, str(caught.exception))

    def test_refuses_headers_cut_off(self):
        good = firmware()
        inner = volume([ffs(volumes.SHELL_FILE, 0x09, section(0x10, PE))])
        large = ffs(OTHER, 0x07, b"", attributes=0x01)  # a large file whose UINT64 size is cut off
        cases = {
            # The volume's signature is there, the rest of its header is not.
            "its header is cut off": good[:0x1000 + 44],
            "large-file header does not fit": b"\xff" * 0x1000 + volume([large[:24]], free=0),
            "GUID-defined section at 0x0 is truncated": firmware(shell_sections=section(0x02, bytes(10))),
            "section at 0x0 is truncated": firmware(shell_sections=b"\xff\xff\xff\x10"),
            "nested more than 8 deep": b"\xff" * 0x1000 + nest(inner, 10),
            "its stream ends before its end": firmware(lzma_stream=lzma.compress(
                aligned([section(0x17, inner, big=True)], 4), format=lzma.FORMAT_ALONE)[:-30]),
        }
        for reason, data in cases.items():
            with self.subTest(reason):
                with self.assertRaises(volumes.FirmwareError) as caught:
                    volumes.extract(data)
                self.assertIn(reason, str(caught.exception))

    def test_refuses_an_lzma_section_that_decodes_past_the_bound(self):
        bound = volumes.LZMA_OUTPUT
        volumes.LZMA_OUTPUT = 1 << 20
        try:
            with self.assertRaises(volumes.FirmwareError) as caught:
                volumes.extract(firmware(lzma_stream=lzma.compress(bytes(2 << 20), format=lzma.FORMAT_ALONE)))
        finally:
            volumes.LZMA_OUTPUT = bound
        self.assertIn("decodes to more than 1 MiB", str(caught.exception))
        self.assertEqual(volumes.extract(firmware()), PE)

    def test_random_corruption_gives_a_refusal_or_the_shell(self):
        """Seeded: thousands of bytes flipped and cuts of a firmware file
        laid out as Debian's is. Each is refused in one line, or gives bytes
        that stand in the file or in its LZMA stream decoded, starting MZ."""
        good = firmware()
        # The stream: after the section's header, GUID, data offset and attributes.
        start = good.index(volumes.LZMA_SECTION.bytes_le) + 16 + 4
        rng = random.Random(20261222)
        inputs = []
        for _ in range(3000):  # in the volume, not the erased flash before it
            at = rng.randrange(0x1000, len(good))
            broken = bytearray(good)
            broken[at] ^= rng.randrange(1, 256)
            inputs.append((f"byte {at:#x} ^ {broken[at] ^ good[at]:#x}", bytes(broken)))
        inputs += [(f"cut at {cut:#x}", good[:cut]) for cut in range(0x1000, len(good))]
        faults, refused, found = [], 0, 0
        for what, data in inputs:
            try:
                shell = volumes.extract(data)
            except volumes.FirmwareError as e:
                refused += 1
                if "\n" in str(e) or not str(e):
                    faults.append(f"{what}: refusal not one line: {e!r}")
                continue
            except Exception as e:  # noqa: BLE001 - the fault this test looks for
                faults.append(f"{what}: {type(e).__name__}: {e}")
                continue
            found += 1
            try:
                decoded = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(data[start:])
            except lzma.LZMAError:
                decoded = b""
            if shell[:2] != b"MZ" or (shell not in data and shell not in decoded):
                faults.append(f"{what}: {len(shell)} bytes that are not a section of the file")
        self.assertEqual(faults[:10], [], f"{len(faults)} of {len(inputs)}")
        self.assertGreater(refused, 300)
        self.assertGreater(found, 300)


class CommandLine(unittest.TestCase):
    def run_tool(self, data):
        with tempfile.TemporaryDirectory() as d:
            source, target = os.path.join(d, "fw.fd"), os.path.join(d, "Shell.efi")
            with open(source, "wb") as f:
                f.write(data)
            done = subprocess.run([sys.executable, os.path.join(TOOLS, "shell.py"), source, target],
                                  capture_output=True, text=True)
            if not os.path.exists(target):
                return done, None
            with open(target, "rb") as f:
                return done, f.read()

    def test_writes_the_shell(self):
        done, written = self.run_tool(firmware())
        self.assertEqual((done.returncode, done.stderr, written), (0, "", PE))

    def test_bad_input_gets_one_line_and_status_1(self):
        done, written = self.run_tool(b"nothing here")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("no firmware volume", done.stderr)
        self.assertIsNone(written)

    def test_bad_command_lines_get_one_line(self):
        with tempfile.TemporaryDirectory() as d:
            paths = {}
            for name, data in (("good", firmware()), ("cut", firmware()[:0x1000 + 44]), ("empty", b"")):
                paths[name] = os.path.join(d, name + ".fd")
                with open(paths[name], "wb") as f:
                    f.write(data)
            out = os.path.join(d, "Shell.efi")
            cases = [
                ("no arguments", [], 2, ["usage"]),
                ("three arguments", [paths["good"], out, out], 2, ["usage"]),
                ("a cut volume header", [paths["cut"], out], 1, ["cut.fd", "header is cut off"]),
                ("an empty file", [paths["empty"], out], 1, ["empty.fd", "no firmware volume"]),
                ("a folder as input", [d, out], 1, [d, "Is a directory"]),
                ("a folder as output", [paths["good"], d], 1, [d, "a folder"]),
                ("an output in a missing folder", [paths["good"], os.path.join(d, "no", "Shell.efi")], 1,
                 ["no/Shell.efi", "No such file"]),
            ]
            for what, args, status, words in cases:
                with self.subTest(what):
                    done = subprocess.run([sys.executable, os.path.join(TOOLS, "shell.py"), *args],
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    for word in words:
                        self.assertIn(word, done.stderr)
                    self.assertFalse(os.path.exists(out))

    def test_missing_file_gets_one_line(self):
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "shell.py"), "/nonexistent/fw.fd",
                               "/tmp/unused.efi"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "shell: /nonexistent/fw.fd: No such file or directory\n")


if __name__ == "__main__":
    unittest.main()
