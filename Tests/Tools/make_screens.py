#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes the stored screens test_screen.py reads, each from a real boot of
make check's shell boot on Debian's x64 firmware, with its serial log:

  good       Kavu as built (build/x64/Kavu.efi)
  lf_alone   Kavu built with line 3 ending LF alone (a temporary copy of the sources)
  letter     Kavu built with line 3 reading myCon0ut
  blank      U-Boot x64, which never draws on its standard VGA, its screen taken all the same
  proportional  Debian 13's U-Boot ia32 (2025.01, ROM, here unpacked from the archive, the system
             untouched): its TrueType console's proportional font (build/ia32/Kavu.efi)
  proportional_letter, proportional_line_missing  the same with Kavu built for ia32 with line 3
             reading myCon0ut, and without line 2

(uncalibrated.png, the proportional screen when the calibration was the
glyphs alone, is kept as it was taken: no reference rows under them.)

  make_screens.py --build DIR --into DIR [--rom ROM]      (run under /usr/bin/python3)
"""
import concurrent.futures
import dataclasses
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(TOP, "Tools"), os.path.join(TOP, "Tests", "Firmware")]
from kavu.model import firmwares  # noqa: E402
from kavu.judge import scenarios  # noqa: E402
import make_check  # noqa: E402


# Where /work/debian/fetch.sh unpacks Debian 13's u-boot-qemu.
ROM = "/work/debian/trixie/root/usr/lib/u-boot/qemu-x86/u-boot.rom"


def shoot(name, kavu, firmware, build, into, tmp):
    out = os.path.join(tmp, name)
    try:
        scenarios.boot(scenarios.Inputs(firmware.arch, build, kavu), firmware, "shell", out)
    except Exception as e:  # the blank one's boot may fail later on; its screen is what counts
        print(f"make_screens: {name}: {e}")
    for kept, to in (("screen.png", f"{name}.png"), ("serial.log", f"{name}.serial.log")):
        shutil.copyfile(os.path.join(out, kept), os.path.join(into, to))
    print(f"make_screens: {name}: {os.path.join(into, name)}.png")


def main(argv):
    if len(argv) not in (4, 6) or argv[0::2] != ["--build", "--into", "--rom"][:len(argv) // 2]:
        print("usage: make_screens.py --build DIR --into DIR [--rom ROM]", file=sys.stderr)
        return 2
    build, into, rom = (os.path.abspath(a) for a in argv[1::2] + [ROM][:3 - len(argv) // 2])
    if not os.path.isfile(rom):
        print(f"make_screens: {rom}: no such ROM (Debian 13's U-Boot for ia32: give --rom ROM)", file=sys.stderr)
        return 2
    ia32 = firmwares.by_name("ia32", "u-boot")
    trixie = dataclasses.replace(ia32, machine=tuple(rom if os.path.basename(m) == "u-boot.rom" else m
                                                     for m in ia32.machine))
    edk2 = firmwares.by_name("x64")
    uboot = dataclasses.replace(firmwares.by_name("x64", "u-boot"), display=())
    with tempfile.TemporaryDirectory() as tmp:
        broken = make_check.build_broken(["lf_alone", "letter"], os.path.join(tmp, "broken"))
        broken32 = make_check.build_broken(["letter", "line_missing"], os.path.join(tmp, "broken32"), "ia32")
        plan = [("good", None, edk2), ("lf_alone", broken["lf_alone"], edk2), ("letter", broken["letter"], edk2),
                ("blank", None, uboot), ("proportional", None, trixie)]
        plan += [(f"proportional_{name}", broken32[name], trixie) for name in ("letter", "line_missing")]
        with concurrent.futures.ThreadPoolExecutor(len(plan)) as pool:
            list(pool.map(lambda p: shoot(*p, build, into, tmp), plan))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
