# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every target Kavu builds for, described once: how its image is built
(clang++'s target and flags, the linker, the PE Machine), how gdb and LAVA
name it, QEMU, and per kind of firmware Debian has for it (the kinds are
firmwares.py's: edk2, secure-boot, u-boot) its machine line, files and
packages; the removable-media file name, and the Debian packages each make
target needs. CMake, the Makefile, Scripts/deps.sh, the Tools and the tests
read this table.
"""
# The Arm virt machine has no IDE or SATA: disks go on virtio; {path} is the
# image, {n} its place among the disks.
VIRTIO_DISK = ["-drive", "if=virtio,file={path},format=raw"]
PLAIN_DISK = ["-drive", "file={path},format=raw,media=disk"]
# x86 pflash maps both files below 4 GiB in 4 KiB sectors, 8 MiB at most
# together; the Arm virt machine has two 64 MiB banks, a shorter file padded.
X86_FLASH = {"sector": 4096, "total": 8 << 20}
ARM_FLASH = {"bank": 64 << 20}
# SMM and the secure pflash: what an EDK II build with Secure Boot needs on q35.
Q35 = ["-machine", "q35"]
SECURE_FLASH = "driver=cfi.pflash01,property=secure,value=on"
Q35_SECURE = ["-machine", "q35,smm=on", "-global", SECURE_FLASH]
# A virtual clock run by instructions: without it TCG sometimes loses the
# timer wake-up AAVMF waits for before its boot manager (make soak measures it).
# A fixed 16 ns an instruction, not shift=auto: auto keeps that clock to the
# host's, so the shell's startup countdown, which no key on the serial line
# cut short under auto, cost its 5 s of real time on every boot (aa64 7.4 s a
# boot, now 1.3).
ICOUNT = ["-icount", "shift=4,sleep=off"]
AA64_VIRT = ["-machine", "virt", "-cpu", "cortex-a57", "-m", "512"]
# "boots_stick": an EDK II build that boots a USB stick (through qemu-xhci)
# under QEMU, which make test does.
# "display": what QEMU needs for the firmware to draw its console on a screen
# (x86 keeps its standard VGA under -nographic; the Arm virt machine has
# none); a firmware kind without the key draws nothing (U-Boot but on ia32).
STD_VGA = []
RAMFB = ["-device", "ramfb"]

UBOOT = ["u-boot-qemu"]

# Debian's releases whose firmware files Kavu knows, oldest first: codename,
# its number. A kind's table below holds bookworm's files and packages; its
# "releases" what a later release changes (None: that release has no such
# firmware for the target). "builds", where given, are the kind's code files
# in order of preference, each with the machine line it needs where QEMU's
# firmware descriptors do not say: the first installed that holds a UEFI
# Shell is booted, else the first installed (the disk brings the shell).
RELEASES = {"bookworm": "12", "trixie": "13", "sid": "unstable"}
OS_RELEASE = "/etc/os-release"

# Per target, "firmware" holds a table per kind of firmware Debian has for it.
TARGETS = {
    "ia32": {
        # Build: clang++'s target, its flags (integer registers only: the
        # firmware does not save vector state for us), lld-link's /machine,
        # and the Machine the image carries (UEFI 2.10, 2.1.1).
        "triple": "i686-unknown-windows", "flags": "-mno-sse -mno-mmx", "link": "lld-link", "lld_machine": "x86",
        "pe_machine": 0x14C, "relocations": True,  # 32-bit code holds absolute addresses
        # gdb's name for it, and where StartImage's first argument is as it is called.
        "gdb": "i386", "gdb_argument": "*(unsigned int *)($esp + 4)", "ram": 0,
        # LAVA's: its name for the target, the QEMU its qemu.jinja2 runs for
        # that name, whether it takes -machine as the `machine` variable (its
        # amd64 branch does not), and a CPU where its default does not fit.
        "lava": {"arch": "i386", "qemu": "qemu-system-i386", "machine_variable": True},
        "kit": {"arch": "IA32"},  # the EDK II kit's name for it
        "qemu": "qemu-system-i386", "qemu_package": "qemu-system-x86", "bits": 32,
        "removable": "BOOTIA32.EFI",  # UEFI 2.10, 3.5.1.1
        "firmware": {
            # Debian 12 ships only the Secure Boot build (not enrolled, so
            # off; it needs SMM), with a shell; 13 a plain one too, and only
            # that one has a shell. Unstable has no IA32 firmware.
            "edk2": {"machine": Q35_SECURE, "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
                     "builds": [{"code": "/usr/share/OVMF/OVMF32_CODE_4M.fd", "machine": Q35},
                                {"code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "machine": Q35_SECURE}],
                     "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd", "disk": PLAIN_DISK, "flash": X86_FLASH,
                     "packages": ["ovmf-ia32"], "display": STD_VGA, "releases": {"sid": None}},
            "u-boot": {"machine": ["-m", "512", "-bios", "/usr/lib/u-boot/qemu-x86/u-boot.rom"], "powers_off": False,
                       "packages": UBOOT, "display": STD_VGA},
        },
    },
    "x64": {
        "triple": "x86_64-unknown-windows", "flags": "-mno-sse -mno-mmx -mno-red-zone", "link": "lld-link",
        "lld_machine": "x64", "pe_machine": 0x8664, "relocations": False,  # PC-relative code: none needed
        "gdb": "i386:x86-64", "gdb_argument": "$rcx", "ram": 0,
        "lava": {"arch": "amd64", "qemu": "qemu-system-x86_64", "machine_variable": False},
        "kit": {"arch": "X64"},
        "qemu": "qemu-system-x86_64", "qemu_package": "qemu-system-x86", "bits": 64,
        "removable": "BOOTX64.EFI",
        "firmware": {
            # Unstable's OVMF is in ovmf-generic; its test key only in
            # qemu-efi-aarch64.
            "edk2": {"machine": Q35, "code": "/usr/share/OVMF/OVMF_CODE_4M.fd",
                     "vars": "/usr/share/OVMF/OVMF_VARS_4M.fd", "disk": PLAIN_DISK, "flash": X86_FLASH,
                     "packages": ["ovmf"], "display": STD_VGA, "boots_stick": True,
                     "releases": {"sid": {"packages": ["ovmf-generic"]}}},
            "secure-boot": {"machine": Q35_SECURE, "code": "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd",
                            "vars": "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
                            "key": "/usr/share/ovmf/PkKek-1-snakeoil.key",
                            "cert": "/usr/share/ovmf/PkKek-1-snakeoil.pem", "packages": ["ovmf"],
                            "display": STD_VGA,
                            "releases": {"sid": {"key": "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key",
                                                 "cert": "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem",
                                                 "packages": ["ovmf-generic", "qemu-efi-aarch64"]}}},
            "u-boot": {"machine": ["-m", "512", "-bios", "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"],
                       "powers_off": False, "packages": UBOOT},
        },
    },
    "aa64": {
        "triple": "aarch64-unknown-windows", "flags": "-mgeneral-regs-only", "link": "lld-link",
        "lld_machine": "arm64", "pe_machine": 0xAA64, "relocations": False,
        "gdb": "aarch64", "gdb_argument": "$x0", "ram": 0x40000000,
        "lava": {"arch": "arm64", "qemu": "qemu-system-aarch64", "machine_variable": True},
        # The kit builds with GCC's cross compiler (debian/rules uses the same prefix).
        "kit": {"arch": "AARCH64", "cross": "aarch64-linux-gnu-",
                "packages": ["gcc-aarch64-linux-gnu", "g++-aarch64-linux-gnu"]},
        "qemu": "qemu-system-aarch64", "qemu_package": "qemu-system-arm", "bits": 64,
        "removable": "BOOTAA64.EFI",
        "firmware": {
            "edk2": {"machine": AA64_VIRT + ICOUNT, "code": "/usr/share/AAVMF/AAVMF_CODE.fd",
                     "vars": "/usr/share/AAVMF/AAVMF_VARS.fd", "disk": VIRTIO_DISK, "flash": ARM_FLASH,
                     "packages": ["qemu-efi-aarch64"], "display": RAMFB, "boots_stick": True},
            # No SMM on Arm: the same machine line as AAVMF.
            "secure-boot": {"machine": AA64_VIRT + ICOUNT, "code": "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd",
                            "vars": "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd",
                            "key": "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key",
                            "cert": "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem",
                            "packages": ["qemu-efi-aarch64"], "display": RAMFB},
            "u-boot": {"machine": AA64_VIRT + ["-bios", "/usr/lib/u-boot/qemu_arm64/u-boot.bin"], "packages": UBOOT},
        },
    },
    "arm": {
        # Thumb-2. Addresses come from literal pools, not MOVW/MOVT pairs:
        # U-Boot's loader applies only whole-word (HIGHLOW) base relocations,
        # not ARM_MOV32T. lld-link writes ARMNT (0x1c4), which AAVMF32
        # refuses: the Machine is rewritten to ARMTHUMB_MIXED after the link.
        # -Oz keeps the code within one 512-byte file-alignment unit. The
        # constants go in with the data: lld-link sets the Thumb bit in every
        # address of a symbol in an executable section.
        "triple": "thumbv7-unknown-windows", "flags": "-mfpu=none -mno-movt", "link": "lld-link",
        "lld_machine": "arm", "linked_machine": 0x1C4, "pe_machine": 0x1C2, "relocations": True,
        "optimise": "-Oz", "constants_in": ".data",
        "gdb": "arm", "gdb_argument": "$r0", "ram": 0x40000000,
        # qemu.jinja2 puts -cpu cortex-a57 on every Arm machine unless the
        # job names one; qemu-system-arm has no such CPU.
        "lava": {"arch": "arm", "qemu": "qemu-system-arm", "machine_variable": True, "cpu": "cortex-a15"},
        "kit": {"arch": "ARM", "cross": "arm-linux-gnueabi-",
                "packages": ["gcc-arm-linux-gnueabi", "g++-arm-linux-gnueabi"]},
        "qemu": "qemu-system-arm", "qemu_package": "qemu-system-arm", "bits": 32,
        "removable": "BOOTARM.EFI",
        "firmware": {
            "edk2": {"machine": ["-machine", "virt", "-m", "512"] + ICOUNT, "code": "/usr/share/AAVMF/AAVMF32_CODE.fd",
                     "vars": "/usr/share/AAVMF/AAVMF32_VARS.fd", "disk": VIRTIO_DISK, "flash": ARM_FLASH,
                     "packages": ["qemu-efi-arm"], "display": RAMFB, "releases": {"sid": None}},
            "u-boot": {"machine": ["-machine", "virt", "-m", "512", "-bios", "/usr/lib/u-boot/qemu_arm/u-boot.bin"],
                       "packages": UBOOT},
        },
    },
    "riscv64": {
        # lld-link has no RISC-V: ld.lld links a static PIE, Scripts/elf2pe.py
        # writes the PE image. No F or D extension, LP64 (the UEFI calling
        # convention on RISC-V); globals reached PC-relative, not through a
        # GOT, so the image has no pointer to relocate.
        "triple": "riscv64-unknown-elf",
        "flags": "-march=rv64imac -mabi=lp64 -mcmodel=medany -fpie -fdirect-access-external-data",
        "link": "elf", "pe_machine": 0x5064, "relocations": "as the ELF",  # a DIR64 entry per dynamic relocation
        "gdb": "riscv:rv64", "gdb_argument": "$a0", "ram": 0x80000000,
        "qemu": "qemu-system-riscv64", "qemu_package": "qemu-system-misc", "bits": 64,
        "removable": "BOOTRISCV64.EFI",
        "firmware": {
            # Debian has no EDK II firmware, and so no UEFI Shell, for RISC-V:
            # OpenSBI runs first and jumps to U-Boot in supervisor mode.
            "u-boot": {"machine": ["-machine", "virt", "-m", "512",
                                   "-bios", "/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.bin",
                                   "-kernel", "/usr/lib/u-boot/qemu-riscv64_smode/uboot.elf"],
                       "disk": ["-drive", "if=none,file={path},format=raw,id=hd{n}",
                                "-device", "virtio-blk-device,drive=hd{n}"],
                       "packages": UBOOT + ["opensbi"]},
        },
    },
}
# Debian's test keys are locked with this published passphrase (README.Debian of ovmf).
TEST_KEY_PASSPHRASE = "snakeoil"

# Packages per need, besides each target's QEMU and firmware.
BUILD = ["clang", "lld", "llvm", "cmake", "ninja-build", "make", "python3"]  # llvm-ar for RISC-V; python3 for the Tools
DISKS = ["mtools", "fdisk"]  # sfdisk writes the GPT, mtools the FAT
SIGN = ["sbsigntool", "openssl"]  # openssl unlocks the test key
DEBUG = ["gdb-multiarch"]  # make debug's gdb, for every target's code
LINT = ["python3-flake8", "clang-format"]  # the Python's lint and the C++'s format, checked by make test
SCREEN = ["python3-pil"]  # reads the screens make check takes
# The host tests, the fuzzer, the independent readers the tests check our
# output with (PE, ELF, firmware volumes, FAT, JUnit XML and its schema, the
# HTML report in a real browser), and gdb for the debug sessions.
TEST = ["libgtest-dev", "libclang-rt-dev", "python3-pefile", "python3-pyelftools", "uefitool-cli", "dosfstools",
        "python3-junitparser", "python3-lxml", "chromium"] + DEBUG + LINT
# Installed without their recommends: LAVA's dispatcher for the LAVA jobs
# (its recommends would bring a whole LAVA server).
LEAN_TEST = ["lava-dispatcher"]
# The EDK II kit (make kit): what its build and Debian's source package
# need; per target (its "kit"), the kit's name for it and the GCC cross
# compilers (g++ too: the kit compiles .cpp with $(CC), which needs cc1plus).
KIT = ["python3", "dpkg-dev", "make", "gcc", "g++", "nasm", "uuid-dev", "python3-distutils", "clang", "lld"]
# make fresh: what makes a fresh root of another release, and clones into it.
FRESH = ["debootstrap", "git"]
# Packages Debian has up to a release and not after it, by that release
# (RELEASES is in order): python3-distutils left with Python 3.12 (the kit
# of 2025 needs none); LAVA is not in Debian 13.
LAST_IN = {"python3-distutils": "bookworm", "lava-dispatcher": "bookworm"}
KIT_ARCHES = {a: t["kit"]["arch"] for a, t in TARGETS.items() if "kit" in t}
NEEDS = ("build", "shell", "run", "debug", "usb", "sign", "check", "test", "lava-run", "kit", "fresh")


def arches():
    return list(TARGETS)


def elf_arches():
    """Targets linked as an ELF, then written as a PE image."""
    return [a for a, t in TARGETS.items() if t["link"] == "elf"]


def pe_magic(arch):
    """The optional header's Magic: PE32 for 32-bit targets, PE32+ for 64-bit ones."""
    return 0x10B if TARGETS[arch]["bits"] == 32 else 0x20B


def cmake(arch):
    """How arch is built, as the CMake set() commands the toolchain file runs."""
    if arch not in TARGETS:
        raise ValueError(f"UEFI_ARCH={arch}: not a target ({', '.join(TARGETS)})")
    t = TARGETS[arch]
    found = {"UEFI_TRIPLE": t["triple"], "UEFI_ARCH_FLAGS": t["flags"], "UEFI_LINK": t["link"],
             "UEFI_LLD_MACHINE": t.get("lld_machine", ""), "UEFI_PE_MACHINE": f"{t['pe_machine']:#x}",
             "UEFI_LINKED_MACHINE": f"{t['linked_machine']:#x}" if "linked_machine" in t else "",
             "UEFI_OPTIMISE": t.get("optimise", ""), "UEFI_CONSTANTS_IN": t.get("constants_in", ".text")}
    return "".join(f'set({k} "{v}")\n' for k, v in found.items())


def system_release(path=OS_RELEASE):
    """The Debian release this machine runs, one of RELEASES: its codename;
    unstable names no VERSION_ID. A release newer than those known (or no
    Debian at all) takes the newest known stable one's files."""
    fields = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                fields[key] = value.strip('"')
    except OSError:
        pass
    if fields.get("VERSION_CODENAME") in RELEASES:
        return fields["VERSION_CODENAME"]
    if fields.get("ID") == "debian" and not fields.get("VERSION_ID"):
        return "sid"
    return [r for r, number in RELEASES.items() if number.isdigit()][-1]


SYSTEM = system_release()


def release_name(release):
    """release, or the system's where it is empty; ValueError for one not known."""
    release = release or SYSTEM
    if release not in RELEASES:
        raise ValueError(f"RELEASE={release}: not a Debian release Kavu knows ({', '.join(RELEASES)})")
    return release


def table(arch, kind, release=None):
    """arch's firmware table of kind as release (the system's by default)
    has it, or None where that release has no such firmware."""
    found = TARGETS[arch]["firmware"].get(kind)
    if found is None:
        return None
    change = found.get("releases", {}).get(release_name(release), {})
    if change is None:
        return None
    return {**{k: v for k, v in found.items() if k != "releases"}, **change}


def builds(found):
    """A firmware table's code files in order of preference, each {code, machine}."""
    return found.get("builds") or [{"code": found["code"], "machine": found["machine"]}]


def has(arch, kind, release=None):
    """Debian (release, the system's by default) has firmware of kind (edk2, secure-boot, u-boot) for arch."""
    return table(arch, kind, release) is not None


def shell_arches(release=None):
    """Targets whose Debian firmware carries a UEFI Shell (EDK II)."""
    return [a for a in TARGETS if has(a, "edk2", release)]


def secure_arches(release=None):
    return [a for a in TARGETS if has(a, "secure-boot", release)]


def qemu_architecture(arch):
    """QEMU's name for the target (qemu-system-NAME), as its firmware descriptors say it."""
    return TARGETS[arch]["qemu"][len("qemu-system-"):]


def removable(arch):
    return TARGETS[arch]["removable"]


def firmware_packages(arch, kinds=None, release=None):
    """QEMU for arch and the packages of its firmware of kinds (all by
    default) in release (the system's by default)."""
    tables = {k: table(arch, k, release) for k in TARGETS[arch]["firmware"]}
    return [TARGETS[arch]["qemu_package"]] + [p for k in (kinds or tables) if tables.get(k)
                                              for p in tables[k]["packages"]]


def served(names, release_=None):
    """names less those the release (this system's by default) no longer
    has; a release this table does not know is taken as a newer one."""
    order = list(RELEASES)
    release_ = release_ or SYSTEM
    after = order.index(release_) if release_ in order else len(order)
    return [p for p in names if p not in LAST_IN or order.index(LAST_IN[p]) >= after]


def packages(need, arches_, release_=None):
    """The Debian packages a make target needs for these targets on the
    release (this system's by default), in order, once each."""
    if need not in NEEDS:
        raise ValueError(f"unknown need {need!r}; one of {', '.join(NEEDS)}")
    for arch in arches_:
        if arch not in TARGETS:
            raise ValueError(f"unknown ARCH={arch} ({', '.join(TARGETS)})")
    firmware = [p for a in arches_ for p in firmware_packages(a)]
    edk2 = [p for a in arches_ for p in firmware_packages(a, ("edk2",))[1:]]
    # The kit's version is that of the installed firmware.
    kit = KIT + [p for a in arches_ if a in KIT_ARCHES
                 for p in TARGETS[a]["kit"].get("packages", []) + firmware_packages(a, ("edk2",))[1:]]
    found = {
        "build": BUILD,
        "shell": ["python3"] + edk2,  # the shell is taken out of the firmware file
        "run": BUILD + firmware + DISKS,
        "debug": BUILD + firmware + DISKS + DEBUG,
        "usb": BUILD + edk2 + DISKS,
        "sign": SIGN,
        "check": BUILD + firmware + DISKS + SIGN + SCREEN,
        "test": BUILD + firmware + DISKS + SIGN + SCREEN + TEST + kit,
        "lava-run": BUILD + firmware + DISKS,
        "kit": kit,
        "fresh": FRESH,
    }[need]
    return served(list(dict.fromkeys(found)), release_)


def lean_packages(need, release_=None):
    if need not in NEEDS:
        raise ValueError(f"unknown need {need!r}; one of {', '.join(NEEDS)}")
    return served(LEAN_TEST if need in ("test", "lava-run") else [], release_)
