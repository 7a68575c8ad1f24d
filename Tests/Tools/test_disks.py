"""Disk images and the shell scripts on them: the GPT or MBR a firmware looks for,
a FAT that fsck.fat finds clean, files read back as written, paths mtools
cannot take, outputs that are not files refused, scripts the shell reads as
UCS-2, and the stick's mark and script."""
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
import disk  # noqa: E402
import nsh  # noqa: E402
import stick  # noqa: E402
import usb  # noqa: E402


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
        info = subprocess.run(["minfo", "-i", disk.partition(self.image), "::"], capture_output=True, check=True, text=True)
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
        info = subprocess.run(["minfo", "-i", disk.partition(self.image), "::"], capture_output=True, check=True, text=True)
        self.assertIn(f"hidden sectors: {disk.START}", info.stdout)
        # A stick made by usb.py is one.
        stick_image = os.path.join(self.dir.name, "stick.img")
        usb.make("x64", b"MZ kavu", b"MZ check", b"MZ shell", stick_image)
        with open(stick_image, "rb") as f:
            self.assertEqual(f.read(1024)[446 + 4], 0xEF)
        usb.make_secure("x64", b"MZ kavu", b"MZ check", stick_image)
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
        usb.make("x64", b"MZ kavu", b"MZ check", os.urandom(1 << 20), sticks)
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


class Script(unittest.TestCase):
    def test_ucs2_with_byte_order_mark_and_crlf(self):
        # Written out by hand: the byte-order mark FF FE, then each character
        # as two bytes, low first (a-umlaut U+00E4, Omega U+03A9), CR LF ends.
        self.assertEqual(nsh.script(["fs0:", "Kavu.efi Käse Ω"]),
                         b"\xff\xfe"
                         b"f\x00s\x000\x00:\x00\r\x00\n\x00"
                         b"K\x00a\x00v\x00u\x00.\x00e\x00f\x00i\x00 \x00"
                         b"K\x00\xe4\x00s\x00e\x00 \x00\xa9\x03\r\x00\n\x00")

    def test_refuses_what_the_shell_cannot_take(self):
        for lines in (["a\nb"], ["a\rb"], ["emoji \U0001F600"]):
            with self.subTest(lines), self.assertRaises(ValueError):
                nsh.script(lines)


class Stick(unittest.TestCase):
    PAYLOAD = {"Kavu.efi": b"MZ kavu", "KavuCheck.efi": b"MZ check"}

    def script(self, layout, where="EFI/BOOT/startup.nsh"):
        data = layout[where]
        self.assertEqual(data[:2], b"\xff\xfe")
        return data[2:].decode("utf-16-le").split("\r\n")[:-1]

    def test_mark_names_the_files(self):
        base = stick.own_files("x64", self.PAYLOAD, ["Kavu.efi"], b"MZ shell")
        [mark] = [n for n in base if n.startswith("kavu-")]
        self.assertRegex(mark, r"^kavu-[0-9a-f]{16}\.mark$")
        self.assertEqual(stick.mark_of(base), mark)
        # Any file changed, added or renamed gives another mark; the same files the same one.
        for other in ({**self.PAYLOAD, "Kavu.efi": b"MZ kavu2"}, {**self.PAYLOAD, "x.txt": b""},
                      {"Kavu.efi": b"MZ check", "KavuCheck.efi": b"MZ kavu"}):
            with self.subTest(sorted(other)):
                self.assertNotEqual(stick.mark_of(stick.own_files("x64", other, ["Kavu.efi"], b"MZ shell")), mark)
        self.assertNotEqual(stick.mark_of(stick.own_files("x64", self.PAYLOAD, ["Kavu.efi"], b"MZ shell2")), mark)
        self.assertEqual(stick.mark_of(stick.own_files("x64", dict(self.PAYLOAD), ["Kavu.efi"], b"MZ shell")), mark)

    def test_script_finds_its_own_disk_first_match_then_runs(self):
        layout = stick.own_files("aa64", self.PAYLOAD, ["Kavu.efi", "echo done"], b"MZ shell")
        self.assertIn("EFI/BOOT/BOOTAA64.EFI", layout)
        mark = stick.mark_of(layout)
        lines = self.script(layout)
        # The search: every FSn: the shell may have made, the first holding
        # the mark made current and the loop left at once.
        loop = lines.index("for %i run (0 255)")
        self.assertEqual(lines[loop:loop + 6], ["for %i run (0 255)", f"  if exist fs%i:\\{mark} then",
                                                "    fs%i:", "    goto kavu_found", "  endif", "endfor"])
        # None found: one line, then past everything that runs.
        self.assertEqual(lines[loop + 6], f'echo "Kavu: no file system holds \\{mark}, this disk\'s mark; nothing was run."')
        self.assertEqual(lines[loop + 7], "goto kavu_end")
        self.assertEqual(lines[-1], ":kavu_end")
        found = lines.index(":kavu_found")
        self.assertGreater(found, loop + 7)
        self.assertEqual(lines[found + 2:-1], ["Kavu.efi", "echo done"])
        # Nothing before the search names a file or a file system.
        self.assertEqual(lines[:loop], ["@echo -off"])

    def test_usb_stick_layout_and_script(self):
        layout = usb.layout("x64", b"MZ kavu", b"MZ check", b"MZ shell")
        mark = stick.mark_of(layout)
        self.assertEqual(sorted(layout), sorted(["EFI/BOOT/BOOTX64.EFI", "EFI/BOOT/startup.nsh", "Kavu.efi",
                                                 "KavuCheck.efi", mark]))
        self.assertEqual((layout["Kavu.efi"], layout["KavuCheck.efi"], layout["EFI/BOOT/BOOTX64.EFI"]),
                         (b"MZ kavu", b"MZ check", b"MZ shell"))
        lines = self.script(layout)
        body = lines[lines.index(":kavu_found") + 2:-1]
        result = "\\kavu-result.txt"
        self.assertEqual(body, [f"Kavu.efi >a {result}", f"echo Kavu returned %lasterror% >>a {result}",
                                f"KavuCheck.efi Kavu.efi >>a {result}", f'echo "{usb.DONE}"',
                                "Kavu.efi", "echo Kavu returned %lasterror%", "KavuCheck.efi Kavu.efi"])

    def test_secure_stick_layouts(self):
        plain = usb.secure_layout("aa64", b"MZ kavu signed", b"MZ check signed")
        self.assertEqual(plain, {"EFI/BOOT/BOOTAA64.EFI": b"MZ check signed", "Kavu.efi": b"MZ kavu signed",
                                 "KavuCheck.efi": b"MZ check signed"})
        with_shell = usb.secure_layout("x64", b"MZ kavu signed", b"MZ check signed", b"MZ my shell")
        self.assertEqual(with_shell["EFI/BOOT/BOOTX64.EFI"], b"MZ my shell")
        self.assertEqual(with_shell, usb.layout("x64", b"MZ kavu signed", b"MZ check signed", b"MZ my shell"))

    def test_end_pattern(self):
        done = usb.DONE.encode()
        screen = (b'FS1:\\> echo "' + done + b'"\r\n' + done + b"\r\nFS1:\\> KavuCheck.efi Kavu.efi\r\n"
                  b"kavu-check: device_path: ok\r\nkavu-check: summary: 13 ok, 0 failed\r\nFS1:\\> ")
        self.assertTrue(usb.END.search(screen))
        for cut in (screen[:-len(b"FS1:\\> ")], screen.replace(b"kavu-check: summary", b"kavu-check: sum"),
                    screen.replace(done + b"\r\nFS1", b"FS1")):
            self.assertFalse(usb.END.search(cut), cut)


if __name__ == "__main__":
    unittest.main()
