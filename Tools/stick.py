"""What goes on a disk that runs Kavu: Kavu.efi at the top, a startup.nsh,
and, where the firmware is to start a shell from the disk, that shell as the
removable-media boot file with the script beside it, where the shell looks
first (a shell started from the firmware finds the script at the top)."""
import nsh

import firmwares


def files(arch, kavu, lines, shell=None, extra=None):
    """{path on the disk: bytes} for Kavu's image bytes, the script's lines
    and, optionally, the shell's image bytes."""
    layout = {"Kavu.efi": kavu}
    script = nsh.script(lines)
    if shell is None:
        layout["startup.nsh"] = script
    else:
        layout["EFI/BOOT/" + firmwares.REMOVABLE[arch]] = shell
        layout["EFI/BOOT/startup.nsh"] = script
    layout.update(extra or {})
    return layout


# Lines that make the file system holding Kavu.efi the current one, whichever
# mapping the shell gave it (on a real machine the stick is seldom fs0:).
FIND_KAVU = ["@echo -off",
             "for %i in fs0 fs1 fs2 fs3 fs4 fs5 fs6 fs7 fs8 fs9",
             "  if exist %i:\\Kavu.efi then",
             "    %i:",
             "  endif",
             "endfor",
             "@echo -on"]
