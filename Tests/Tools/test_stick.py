# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What goes on a Kavu disk (stick.py) and the sticks make usb writes
(usb.py): the mark that names the files, the script that finds its own
disk, the stick layouts and the end pattern of a stick's boot."""
import os
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.boot import stick  # noqa: E402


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
        self.assertEqual(lines[loop + 6],
                         f'echo "Kavu: no file system holds \\{mark}, this disk\'s mark; nothing was run."')
        self.assertEqual(lines[loop + 7], "goto kavu_end")
        self.assertEqual(lines[-1], ":kavu_end")
        found = lines.index(":kavu_found")
        self.assertGreater(found, loop + 7)
        self.assertEqual(lines[found + 2:-1], ["Kavu.efi", "echo done"])
        # Nothing before the search names a file or a file system.
        self.assertEqual(lines[:loop], ["@echo -off"])

    def test_usb_stick_layout_and_script(self):
        layout = stick.usb_layout("x64", b"MZ kavu", b"MZ check", b"MZ console", b"MZ shell")
        mark = stick.mark_of(layout)
        self.assertEqual(sorted(layout), sorted(["EFI/BOOT/BOOTX64.EFI", "EFI/BOOT/startup.nsh", "Kavu.efi",
                                                 "KavuCheck.efi", "KavuConsole.efi", mark]))
        self.assertEqual((layout["Kavu.efi"], layout["KavuCheck.efi"], layout["KavuConsole.efi"],
                          layout["EFI/BOOT/BOOTX64.EFI"]), (b"MZ kavu", b"MZ check", b"MZ console", b"MZ shell"))
        lines = self.script(layout)
        body = lines[lines.index(":kavu_found") + 2:-1]
        result = "\\kavu-result.txt"
        self.assertEqual(body, [f"Kavu.efi >a {result}", f"echo Kavu returned %lasterror% >>a {result}",
                                f"KavuCheck.efi Kavu.efi >>a {result}", f'echo "{stick.DONE}"',
                                "Kavu.efi", "echo Kavu returned %lasterror%", "KavuCheck.efi Kavu.efi",
                                "KavuConsole.efi -screen"])

    def test_secure_stick_layouts(self):
        plain = stick.secure_layout("aa64", b"MZ kavu signed", b"MZ check signed")
        self.assertEqual(plain, {"EFI/BOOT/BOOTAA64.EFI": b"MZ check signed", "Kavu.efi": b"MZ kavu signed",
                                 "KavuCheck.efi": b"MZ check signed"})
        with_shell = stick.secure_layout("x64", b"MZ kavu signed", b"MZ check signed", b"MZ my shell")
        self.assertEqual(with_shell["EFI/BOOT/BOOTX64.EFI"], b"MZ my shell")
        # The plain stick's script but for the console suite, which is not signed.
        self.assertNotIn("KavuConsole.efi", with_shell)
        lines = self.script(with_shell)
        self.assertEqual(lines[lines.index(":kavu_found") + 2:-1][-1], "KavuCheck.efi Kavu.efi")

    def test_end_pattern(self):
        done = stick.DONE.encode()
        screen = (b'FS1:\\> echo "' + done + b'"\r\n' + done + b"\r\nFS1:\\> KavuCheck.efi Kavu.efi\r\n"
                  b"kavu-check: device_path: ok\r\nkavu-check: summary: 13 ok, 0 failed\r\n"
                  b"FS1:\\> KavuConsole.efi -screen\r\nkavu-console: mode_record: ok\r\n"
                  b"kavu-console: summary: 33 ok, 1 failed\r\nFS1:\\> ")
        self.assertTrue(stick.END.search(screen))
        for cut in (screen[:-len(b"FS1:\\> ")], screen.replace(b"kavu-check: summary", b"kavu-check: sum"),
                    screen.replace(b"kavu-console: summary", b"kavu-console: sum"),
                    screen.replace(done + b"\r\nFS1", b"FS1")):
            self.assertFalse(stick.END.search(cut), cut)


if __name__ == "__main__":
    unittest.main()
