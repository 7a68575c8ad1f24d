"""The shell extractor on small firmware files built here: a volume with a
pad file and a volume-image file whose LZMA section holds a nested volume
with the shell's file, as Debian's firmware lays it out; then broken ones."""
import io
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
from contextlib import redirect_stderr

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "Tools")
sys.path.insert(0, TOOLS)
import extract_shell  # noqa: E402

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
    head = extract_shell.LZMA_SECTION.bytes_le + struct.pack("<HH", 4 + 20, 0x01)  # data offset, processing required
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


def firmware(shell_sections=None, lzma_stream=None, shell_name=extract_shell.SHELL_FILE):
    shell_sections = shell_sections if shell_sections is not None else aligned([section(0x19, b"raw"), section(0x10, PE)], 4)
    inner = volume([ffs(OTHER, 0x07, section(0x10, b"MZ not the shell")), ffs(shell_name, 0x09, shell_sections)])
    dxe = ffs(uuid.uuid4(), 0x0B, lzma_section(aligned([section(0x19, b"x"), section(0x17, inner, big=True)], 4),
                                                 lzma_stream))
    return b"\xff" * 0x1000 + volume([ffs(PAD, 0xF0, b"\xff" * 20), dxe])


class Extract(unittest.TestCase):
    def test_finds_the_shell_in_a_nested_lzma_volume(self):
        self.assertEqual(extract_shell.extract(firmware()), PE)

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
                with self.assertRaises(extract_shell.FirmwareError) as caught:
                    extract_shell.extract(data)
                self.assertIn(reason, str(caught.exception))


class CommandLine(unittest.TestCase):
    def run_tool(self, data):
        with tempfile.TemporaryDirectory() as d:
            source, target = os.path.join(d, "fw.fd"), os.path.join(d, "Shell.efi")
            with open(source, "wb") as f:
                f.write(data)
            done = subprocess.run([sys.executable, os.path.join(TOOLS, "extract_shell.py"), source, target],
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

    def test_missing_file_gets_one_line(self):
        err = io.StringIO()
        with redirect_stderr(err):
            self.assertEqual(extract_shell.main(["x", "/nonexistent/fw.fd", "/tmp/unused.efi"]), 1)
        self.assertEqual(err.getvalue(), "extract_shell: /nonexistent/fw.fd: No such file or directory\n")


if __name__ == "__main__":
    unittest.main()
