# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Disk images (disk.py): the GPT or MBR a firmware looks for, a FAT that
fsck.fat finds clean, files read back as written, paths mtools cannot
take, outputs that are not files refused."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.boot import disk  # noqa: E402
from kavu.boot import stick  # noqa: E402
from test_targets import small_filesystem  # noqa: E402


def fsck(image, *options):
    """fsck.fat -n (dosfstools) on the disk's partition, copied out: (exit status, what it said)."""
    table = json.loads(subprocess.run(["sfdisk", "--json", image], capture_output=True, check=True).stdout)
    [part] = table["partitiontable"]["partitions"]
    with tempfile.TemporaryDirectory() as d:
        fat = os.path.join(d, "fat.img")
        with open(image, "rb") as src, open(fat, "wb") as dst:
            src.seek(part["start"] * 512)
            left = part["size"] * 512
            while left:
                chunk = src.read(min(left, 1 << 20))
                if chunk.count(0) == len(chunk):
                    dst.seek(len(chunk), 1)  # sparse, like the image
                else:
                    dst.write(chunk)
                left -= len(chunk)
            dst.truncate()
        done = subprocess.run(["fsck.fat", "-n", *options, fat], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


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
        info = subprocess.run(["minfo", "-i", disk.partition(self.image), "::"], capture_output=True, check=True,
                              text=True)
        self.assertIn(f"hidden sectors: {disk.START}", info.stdout)

    def test_a_removable_disk_has_an_mbr(self):
        disk.make(self.image, {"a.txt": b"a"}, size=disk.STICK_SIZE, removable=True)
        table = json.loads(subprocess.run(["sfdisk", "--json", self.image], capture_output=True, check=True).stdout)
        table = table["partitiontable"]
        self.assertEqual(table["label"], "dos")
        [part] = table["partitions"]
        self.assertEqual(part["type"], "ef")
        self.assertEqual(part["start"], disk.START)
        self.assertEqual(part["start"] + part["size"], disk.STICK_SIZE // disk.SECTOR)  # to the disk's end
        # The MBR's bytes, read here: the signature, one entry of OSType 0xEF
        # at the 1 MiB it starts at, the other three empty, and no GPT (whose
        # table U-Boot would read again for every file read).
        with open(self.image, "rb") as f:
            mbr = f.read(1024)
        self.assertEqual(mbr[510:512], b"\x55\xaa")
        entries = [mbr[446 + 16 * n:462 + 16 * n] for n in range(4)]
        self.assertEqual((entries[0][4], int.from_bytes(entries[0][8:12], "little"),
                          int.from_bytes(entries[0][12:16], "little")), (0xEF, 2048, disk.STICK_SIZE // 512 - 2048))
        self.assertEqual(entries[1:], [bytes(16)] * 3)
        self.assertNotEqual(mbr[512:520], b"EFI PART")
        info = subprocess.run(["minfo", "-i", disk.partition(self.image), "::"], capture_output=True, check=True,
                              text=True)
        self.assertIn(f"hidden sectors: {disk.START}", info.stdout)
        # A stick made by usb.py is one.
        stick_image = os.path.join(self.dir.name, "stick.img")
        stick.make("x64", b"MZ kavu", b"MZ check", b"MZ console", b"MZ shell", stick_image)
        with open(stick_image, "rb") as f:
            self.assertEqual(f.read(1024)[446 + 4], 0xEF)
        stick.make_secure("x64", b"MZ kavu", b"MZ check", stick_image)
        with open(stick_image, "rb") as f:
            self.assertEqual(f.read(1024)[446 + 4], 0xEF)

    def test_a_fixed_disk_too_small_for_fat32_is_refused(self):
        with self.assertRaises(disk.DiskError) as caught:
            disk.make(self.image, {"a.txt": b"a"}, size=disk.STICK_SIZE)
        self.assertIn("too small for FAT32", str(caught.exception))
        self.assertFalse(os.path.exists(self.image))

    def test_fat32_on_a_disk_fat16_on_a_stick(self):
        # fsck.fat names the FAT's entry width; a stick is FAT16, which only
        # removable media may hold, and small.
        for size, removable, bits in ((disk.SIZE, False, 32), (disk.SIZE, True, 32), (disk.STICK_SIZE, True, 16)):
            with self.subTest(size=size, removable=removable):
                disk.make(self.image, {"a.txt": b"a"}, size=size, removable=removable)
                status, said = fsck(self.image, "-v")
                self.assertEqual(status, 0, said)
                self.assertIn(f"2 FATs, {bits} bit entries", said)
                self.assertEqual(os.path.getsize(self.image), size)
        sticks = os.path.join(self.dir.name, "stick.img")
        stick.make("x64", b"MZ kavu", b"MZ check", b"MZ console", os.urandom(1 << 20), sticks)
        self.assertEqual(os.path.getsize(sticks), 8 << 20)
        status, said = fsck(sticks, "-v")
        self.assertEqual(status, 0, said)
        self.assertIn("2 FATs, 16 bit entries", said)

    def test_a_file_too_large_for_the_disk_is_named(self):
        with self.assertRaises(disk.DiskError) as caught:
            disk.make(self.image, {"a.txt": b"a", "EFI/BOOT/BIG.EFI": bytes(disk.STICK_SIZE)}, size=disk.STICK_SIZE,
                      removable=True)
        said = str(caught.exception)
        self.assertIn("EFI/BOOT/BIG.EFI", said)
        self.assertIn("8 MiB disk", said)
        self.assertEqual(len(said.splitlines()), 1)

    def test_a_full_file_system_keeps_the_disk_before(self):
        # A stick written on a 2 MiB file system: the tools run out of room;
        # one line says so, the stick that was there stays whole, no part is left.
        small = small_filesystem(self, os.path.join(self.dir.name, "small"), "2m")
        stick = os.path.join(small, "stick.img")
        disk.make(stick, {"Kavu.efi": b"MZ old"}, size=2 << 20, removable=True)
        with open(stick, "rb") as f:
            before = f.read()
        with self.assertRaises(disk.DiskError) as caught:
            disk.make(stick, {"Kavu.efi": b"MZ new", "big.bin": os.urandom(3 << 20)}, size=disk.STICK_SIZE,
                      removable=True)
        said = str(caught.exception)
        self.assertEqual(len(said.splitlines()), 1, said)
        self.assertIn("No space left on device", said)
        with open(stick, "rb") as f:
            self.assertTrue(f.read() == before, "the stick before is not as it was")
        self.assertEqual(os.listdir(small), ["stick.img"])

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

    def test_fsck_finds_the_file_system_clean(self):
        if not shutil.which("fsck.fat"):
            self.fail("fsck.fat not found; install with: apt-get install -y dosfstools")
        files = {"EFI/BOOT/BOOTX64.EFI": os.urandom(300000), "Kavu.efi": b"MZ" * 1000, "a/b/c/deep.txt": b"",
                 "long file name with spaces.txt": b"long", "kavu-0123456789abcdef.mark": b"mark\r\n"}
        disk.make(self.image, files)
        status, said = fsck(self.image)
        self.assertEqual(status, 0, said)
        # and it would say so: the same disk with its FAT's first entry broken
        with open(self.image, "r+b") as f:
            f.seek(disk.START * disk.SECTOR + 14)
            reserved = int.from_bytes(f.read(2), "little")
            f.seek(disk.START * disk.SECTOR + reserved * disk.SECTOR)
            f.write(b"\x00\x00\x00\x00")
        status, said = fsck(self.image)
        self.assertNotEqual(status, 0, said)

    def test_paths_mtools_would_misread(self):
        for name in ("a@@b.img", "x@.img", "@@1M", "with space, and comma.img"):
            with self.subTest(name):
                image = os.path.join(self.dir.name, name)
                disk.make(image, {"Kavu.efi": b"MZ", "EFI/BOOT/startup.nsh": b"\xff\xfe"})
                self.assertEqual(disk.names(image), ["EFI/BOOT/startup.nsh", "Kavu.efi"])
                self.assertEqual(disk.read(image, "Kavu.efi"), b"MZ")
                self.assertEqual(os.path.getsize(image), disk.SIZE)

    def test_only_regular_files_are_written(self):
        folder = os.path.join(self.dir.name, "folder")
        os.mkdir(folder)
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        # A character device like /dev/null; as root one of our own, so
        # that a fault here never deletes the real one.
        device = "/dev/null"
        if os.geteuid() == 0:
            device = os.path.join(self.dir.name, "null")
            os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        link = os.path.join(self.dir.name, "null-link")
        os.symlink(device, link)
        for path, kind in ((device, "a character device"), (folder, "a folder"), (fifo, "a FIFO"),
                           (link, "a character device")):
            with self.subTest(path):
                with self.assertRaises(disk.DiskError) as caught:
                    disk.make(path, {"a.txt": b"a"})
                self.assertIn(kind, str(caught.exception))
                self.assertIn(path, str(caught.exception))
        self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
        self.assertTrue(os.path.isdir(folder) and os.path.islink(link))
        self.assertEqual(os.listdir(folder), [])
        # A file is replaced.
        with open(self.image, "wb") as f:
            f.write(b"old")
        disk.make(self.image, {"a.txt": b"a"})
        self.assertEqual(disk.read(self.image, "a.txt"), b"a")

    def test_reading_a_missing_file_fails(self):
        disk.make(self.image, {"a.txt": b"a"})
        with self.assertRaises(disk.DiskError):
            disk.read(self.image, "b.txt")


if __name__ == "__main__":
    unittest.main()
