"""Disk images and the shell scripts on them: the GPT a firmware looks for,
files read back as written, and scripts the shell reads as UCS-2."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "Tools"))
import disk  # noqa: E402
import nsh  # noqa: E402


class Disk(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.image = os.path.join(self.dir.name, "disk.img")

    def test_one_efi_system_partition_inside_the_disk(self):
        disk.make(self.image, {"a.txt": b"a"})
        table = json.loads(subprocess.run(["sfdisk", "--json", self.image], capture_output=True, check=True).stdout)
        table = table["partitiontable"]
        self.assertEqual(table["label"], "gpt")
        [part] = table["partitions"]
        self.assertEqual(part["type"], disk.ESP_TYPE)
        self.assertEqual(part["start"], disk.START)
        # It ends before the backup table in the disk's last 33 sectors.
        self.assertEqual(part["start"] + part["size"], disk.SIZE // disk.SECTOR - disk.GPT_BACKUP)
        info = subprocess.run(["minfo", "-i", disk.partition(self.image), "::"], capture_output=True, check=True, text=True)
        self.assertIn(f"hidden sectors: {disk.START}", info.stdout)

    def test_files_read_back_as_written(self):
        files = {"EFI/BOOT/BOOTX64.EFI": bytes(range(256)) * 40, "Kavu.efi": b"MZ", "EFI/BOOT/startup.nsh": b"\xff\xfe",
                 "a/b/c/deep.txt": b"", "long file name.txt": b"long"}
        disk.make(self.image, files)
        self.assertEqual(disk.names(self.image), sorted(files))
        for name, data in files.items():
            with self.subTest(name):
                self.assertEqual(disk.read(self.image, name), data)

    def test_a_second_make_replaces_the_disk(self):
        disk.make(self.image, {"old.txt": b"old"})
        disk.make(self.image, {"new.txt": b"new"})
        self.assertEqual(disk.names(self.image), ["new.txt"])

    def test_reading_a_missing_file_fails(self):
        disk.make(self.image, {"a.txt": b"a"})
        with self.assertRaises(disk.DiskError):
            disk.read(self.image, "b.txt")


class Script(unittest.TestCase):
    def test_ucs2_with_byte_order_mark_and_crlf(self):
        self.assertEqual(nsh.script(["fs0:", "Kavu.efi Käse Ω"]),
                         b"\xff\xfe" + "fs0:\r\nKavu.efi Käse Ω\r\n".encode("utf-16-le"))

    def test_refuses_what_the_shell_cannot_take(self):
        for lines in (["a\nb"], ["a\rb"], ["emoji \U0001F600"]):
            with self.subTest(lines), self.assertRaises(ValueError):
                nsh.script(lines)


if __name__ == "__main__":
    unittest.main()
