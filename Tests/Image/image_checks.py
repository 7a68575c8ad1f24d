#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks a built image's PE headers, the objects it was linked from, and
that a second build from the same source gives the same bytes.

  image_checks.py list                                   the checks
  image_checks.py check CHECK --arch A --build DIR --source DIR
"""
import glob
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "Tools"))
from kavu.model import targets  # noqa: E402
from kavu.formats import pe  # noqa: E402
from kavu.formats.pe import ImageError, require  # noqa: E402

MAX_SIZE = 2048
# From the table of targets: the Machine the firmware requires, the Magic of
# its pointer size, and whether the image must carry base relocations (True:
# 32-bit code holds absolute addresses; False: the code is PC-relative and
# may need none; "as the ELF": a DIR64 entry at the place of each of the
# ELF's dynamic relocations, as llvm-readelf and llvm-readobj list them).
TARGETS = {a: {"machine": t["pe_machine"], "magic": targets.pe_magic(a), "max_size": MAX_SIZE,
               "has_relocations": t["relocations"]} for a, t in targets.TARGETS.items()}


def object_sections(path):
    """The section names of a COFF object, or of an ELF one (RISC-V)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"\x7fELF":
        shoff, = struct.unpack_from("<Q", data, 40)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 58)
        names = struct.unpack_from("<Q", data, shoff + shstrndx * shentsize + 24)[0]
        return [data[names + n:data.index(b"\0", names + n)].decode()
                for n, in (struct.unpack_from("<I", data, shoff + i * shentsize) for i in range(shnum))]
    header, sections = pe.coff(data, 0)  # an object's COFF file header is at its start
    return [pe.section_name(data, header, s) for s in sections]


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    require(done.returncode == 0, f"{' '.join(command)}: {' '.join(done.stderr.split())}")
    return done.stdout


def elf_relocations(path):
    """The places of an ELF's dynamic relocations, as llvm-readelf lists them (RELR decoded)."""
    return sorted(int(place, 16) for place in re.findall(r"^([0-9a-f]{16})\s+[0-9a-f]{16}\s+R_RISCV_",
                                                         run("llvm-readelf", "-r", "--wide", path), re.M))


def elf_entry(path):
    return int(re.search(r"Entry point address:\s+(0x[0-9a-f]+)", run("llvm-readelf", "-h", path)).group(1), 16)


def pe_relocations(path):
    """The places of a PE's base relocations but padding, as llvm-readobj lists them."""
    return sorted(int(address, 16) for kind, address in
                  re.findall(r"Type: (\w+)\s+Address: (0x[0-9A-F]+)", run("llvm-readobj", "--coff-basereloc", path))
                  if kind != "ABSOLUTE")


def check(name, arch, build, source):
    target = TARGETS[arch]
    image_path = os.path.join(build, arch, "Kavu.efi")
    image = pe.parse_image(image_path)
    if name == "format":
        require(image.file.Machine == target["machine"], f"Machine {image.file.Machine:#x}")
        require(image.optional.Magic == target["magic"], f"Magic {image.optional.Magic:#x}")
        require(image.optional.Subsystem == pe.IMAGE_SUBSYSTEM_EFI_APPLICATION, f"Subsystem {image.optional.Subsystem}")
    elif name == "no_imports":
        rva, size = image.directory(pe.IMAGE_DIRECTORY_ENTRY_IMPORT)
        require((rva, size) == (0, 0), f"import table at {rva:#x}, {size} bytes")
    elif name == "relocations":
        # The firmware loads the image wherever it likes: it must be movable.
        require(not image.file.Characteristics & pe.IMAGE_FILE_RELOCS_STRIPPED, "relocations stripped")
        require(image.optional.DllCharacteristics & pe.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, "not marked movable")
        rva, size = image.directory(pe.IMAGE_DIRECTORY_ENTRY_BASERELOC)
        if target["has_relocations"] == "as the ELF":
            elf = elf_relocations(os.path.join(build, arch, "Kavu.elf"))
            moved = pe_relocations(image_path)
            shift = image.optional.AddressOfEntryPoint - elf_entry(os.path.join(build, arch, "Kavu.elf"))
            require(moved == [place + shift for place in elf],
                    f"base relocations at {[hex(p) for p in moved]}, the ELF's dynamic relocations at "
                    f"{[hex(p) for p in elf]}")
        elif target["has_relocations"]:
            require(rva != 0 and size != 0, "no base relocations: the firmware could not move the image")
    elif name == "no_writable_executable":
        # The checker as well: both run with the firmware's protections.
        checker = pe.parse_image(os.path.join(build, arch, "KavuCheck.efi"))
        for file, checked in (("Kavu.efi", image), ("KavuCheck.efi", checker)):
            both = [name for name, s in zip(checked.names, checked.sections)
                    if s.Characteristics & pe.IMAGE_SCN_MEM_WRITE and s.Characteristics & pe.IMAGE_SCN_MEM_EXECUTE]
            require(not both, f"{file}: sections both writable and executable: {both}")
    elif name == "size":
        require(image.size <= target["max_size"], f"{image.size} bytes, more than {target['max_size']}")
    elif name == "no_global_constructors":
        objects = glob.glob(os.path.join(build, arch, "**", "*.obj"), recursive=True)
        require(objects, "no objects found")
        ctors = {o: n for o in objects for n in object_sections(o)
                 if n.startswith((".CRT$X", ".init_array", ".ctors"))}
        require(not ctors, f"static initialisers: {ctors}")
    elif name == "reproducible":
        with tempfile.TemporaryDirectory(dir=build) as again:
            toolchain = os.path.join(source, "Scripts", "cmake", "uefi-toolchain.cmake")
            for cmd in (["cmake", "-S", source, "-B", again, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
                         f"-DUEFI_ARCH={arch}", "--log-level=WARNING"],
                        ["cmake", "--build", again, "--target", "Kavu"]):  # the image compared, not the others
                subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            first = open(image_path, "rb").read()
            second = open(os.path.join(again, "Kavu.efi"), "rb").read()
            require(first == second, "a second build of the same source differs")
    else:
        raise SystemExit(f"unknown check {name}")


CHECKS = ["format", "no_imports", "relocations", "no_writable_executable", "size", "no_global_constructors",
          "reproducible"]


def main():
    if sys.argv[1:] == ["list"]:
        print(" ".join(CHECKS))
        return
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("action")
    parser.add_argument("check", choices=CHECKS)
    parser.add_argument("--arch", required=True, choices=sorted(TARGETS))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    opts = parser.parse_args()
    try:
        check(opts.check, opts.arch, opts.build, opts.source)
    except (ImageError, OSError) as e:
        raise SystemExit(f"image.{opts.arch}.{opts.check}: {e}")
    print(f"image.{opts.arch}.{opts.check}: ok")


if __name__ == "__main__":
    main()
