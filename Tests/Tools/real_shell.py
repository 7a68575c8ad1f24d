#!/usr/bin/env python3
"""Takes the shell out of Debian's firmware for a target, as make shell does,
and checks that the result is a PE image for that target's machine.

  real_shell.py ARCH
"""
import os
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
sys.path.insert(0, os.path.join(TOP, "Tests", "Image"))
import firmwares  # noqa: E402
import pe  # noqa: E402


def main(arch):
    code = firmwares.ARCHES[arch]["code"]
    if not os.path.exists(code):
        sys.exit(f"{code} not found; install with: {firmwares.install_line(firmwares.ARCHES[arch]['packages'])}")
    with tempfile.TemporaryDirectory() as d:
        shell = os.path.join(d, "Shell.efi")
        subprocess.run([sys.executable, os.path.join(TOP, "Tools", "extract_shell.py"), code, shell], check=True)
        image = pe.parse_image(shell)
    want = pe.TARGETS[arch]["machine"]
    if image["machine"] != want or image["subsystem"] != pe.SUBSYSTEM_EFI_APPLICATION:
        sys.exit(f"the shell from {code}: Machine {image['machine']:#x}, Subsystem {image['subsystem']}; "
                 f"expected {want:#x} and {pe.SUBSYSTEM_EFI_APPLICATION}")
    print(f"{arch}: {image['size']} bytes, Machine {image['machine']:#x}, from {code}")


if __name__ == "__main__":
    main(sys.argv[1])
