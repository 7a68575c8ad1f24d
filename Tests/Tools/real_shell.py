#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Takes the shell out of Debian's firmware for a target, as make shell does,
and checks it byte for byte against what UEFIExtract (uefitool-cli), which
shares no code with ours, takes out of the same file as the shell's PE32
section; and that it is a PE image for that target's machine.

  real_shell.py ARCH
"""
import os
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.formats import volumes  # noqa: E402
from kavu.model import firmwares  # noqa: E402
from kavu.formats import pe  # noqa: E402
from kavu.model import targets  # noqa: E402

SECTION_PE32 = "10"  # UEFIExtract's -t takes the section type in hex
# Its name: Debian 13's uefitool-cli installs it in lower case.
UEFIEXTRACT = next((name for name in ("UEFIExtract", "uefiextract") if shutil.which(name)), None)


def uefiextract(code, directory):
    """The body of the shell file's PE32 section, as UEFIExtract writes it
    (into FILE.dump/ beside the file it reads)."""
    copy = os.path.join(directory, "firmware.fd")
    shutil.copyfile(code, copy)  # a copy, not a link: UEFIExtract would write beside the link's target
    done = subprocess.run([UEFIEXTRACT, copy, str(volumes.SHELL_FILE).upper(), "-m", "body",
                           "-t", SECTION_PE32], capture_output=True, text=True)
    dump = copy + ".dump"
    bodies = sorted(os.listdir(dump)) if os.path.isdir(dump) else []
    if done.returncode != 0 or len(bodies) != 1:
        sys.exit(f"UEFIExtract on {code}: status {done.returncode}, {len(bodies)} sections written "
                 f"({' '.join((done.stdout + done.stderr).split())[:200]})")
    with open(os.path.join(dump, bodies[0]), "rb") as f:
        return f.read()


def main(arch):
    code = firmwares.shell_source(arch)  # the build the disks' shell is taken from
    if not os.path.exists(code):
        sys.exit(f"{code} not found; install with: {firmwares.install_line(firmwares.ARCHES[arch].packages)}")
    if not UEFIEXTRACT:
        sys.exit(f"UEFIExtract not found; install with: {firmwares.install_line(['uefitool-cli'])}")
    with tempfile.TemporaryDirectory() as d:
        shell = os.path.join(d, "Shell.efi")
        subprocess.run([sys.executable, os.path.join(TOP, "Tools", "shell.py"), code, shell], check=True)
        with open(shell, "rb") as f:
            ours = f.read()
        theirs = uefiextract(code, d)
        image = pe.parse_image(shell)
    if ours != theirs:
        differ = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))
        sys.exit(f"the shell from {code}: {len(ours)} bytes, UEFIExtract's {len(theirs)}; they differ from byte "
                 f"{differ:#x}")
    want = targets.TARGETS[arch]["pe_machine"]
    machine, subsystem = image.file.Machine, image.optional.Subsystem
    if machine != want or subsystem != pe.IMAGE_SUBSYSTEM_EFI_APPLICATION:
        sys.exit(f"the shell from {code}: Machine {machine:#x}, Subsystem {subsystem}; "
                 f"expected {want:#x} and {pe.IMAGE_SUBSYSTEM_EFI_APPLICATION}")
    print(f"{arch}: {image.size} bytes, the same as UEFIExtract's, Machine {machine:#x}, from {code}")


if __name__ == "__main__":
    main(sys.argv[1])
