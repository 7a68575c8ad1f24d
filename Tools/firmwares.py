"""The firmwares Kavu boots under QEMU: Debian's EDK II builds per target, the
X64 test-key build with Secure Boot on, and a pflash pair the user names."""
import os
import re
import shutil

import extract_shell

EDK2_ALIVE = b"BdsDxe: "  # EDK II's boot manager: the firmware got through its start

# The removable-media boot file of each target (UEFI 2.10, 3.5.1.1).
REMOVABLE = {"ia32": "BOOTIA32.EFI", "x64": "BOOTX64.EFI", "aa64": "BOOTAA64.EFI", "arm": "BOOTARM.EFI",
             "riscv64": "BOOTRISCV64.EFI"}

# How a disk is attached, {path} its image and {n} its place: the Arm and
# RISC-V virt machines have no IDE or SATA.
VIRTIO_DISK = ["-drive", "if=virtio,file={path},format=raw"]

# Per target: QEMU, its machine, how a disk is attached, the removable-media
# boot file's name, and Debian's firmware pair.
ARCHES = {
    "ia32": {
        "qemu": "qemu-system-i386",
        # The only IA32 build Debian ships is the Secure Boot one: it needs SMM.
        "machine": ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
        "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
        "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd",
        "disk": ["-drive", "file={path},format=raw,media=disk"],
        "packages": ["qemu-system-x86", "ovmf-ia32"],
        "alive": EDK2_ALIVE,
    },
    "x64": {
        "qemu": "qemu-system-x86_64",
        "machine": ["-machine", "q35"],
        "code": "/usr/share/OVMF/OVMF_CODE_4M.fd",
        "vars": "/usr/share/OVMF/OVMF_VARS_4M.fd",
        "disk": ["-drive", "file={path},format=raw,media=disk"],
        "alive": EDK2_ALIVE,
        "packages": ["qemu-system-x86", "ovmf"],
    },
    "aa64": {
        "qemu": "qemu-system-aarch64",
        # A virtual clock run by instructions: without it TCG sometimes loses
        # the timer wake-up that this firmware waits for before its boot
        # manager, and the boot sits for minutes (make soak measures it).
        "machine": ["-machine", "virt", "-cpu", "cortex-a57", "-m", "512", "-icount", "shift=auto,sleep=off"],
        "code": "/usr/share/AAVMF/AAVMF_CODE.fd",
        "vars": "/usr/share/AAVMF/AAVMF_VARS.fd",
        "disk": VIRTIO_DISK,
        "alive": EDK2_ALIVE,
        "packages": ["qemu-system-arm", "qemu-efi-aarch64"],
    },
    "arm": {
        "qemu": "qemu-system-arm",
        "machine": ["-machine", "virt", "-m", "512", "-icount", "shift=auto,sleep=off"],
        "code": "/usr/share/AAVMF/AAVMF32_CODE.fd",
        "vars": "/usr/share/AAVMF/AAVMF32_VARS.fd",
        "disk": VIRTIO_DISK,
        "alive": EDK2_ALIVE,
        "packages": ["qemu-system-arm", "qemu-efi-arm"],
    },
}

# U-Boot's UEFI (Debian's u-boot-qemu), loaded by the machine line; no
# pflash. Its distro boot starts the disk's removable-media file. U-Boot hands
# its bootargs to that image as load options, and on x86 the shell then runs
# them as a command instead of startup.nsh: so stop autoboot, clear them and
# boot (commands end with CR on the serial line).
# U-Boot's ResetSystem cannot power a QEMU x86 machine off: those boots end
# once the shell has said it resets.
UBOOT_SHELL_RESET = re.compile(rb"Reset with [^\r\n]*\(\d+ bytes\)")
UBOOT_DIALOG = [(b"Hit any key to stop autoboot", b" "), (b"=> ", b"setenv bootargs\r"), (b"=> ", b"boot\r")]
UBOOT = {
    "ia32": {"qemu": "qemu-system-i386", "machine": ["-m", "512", "-bios", "/usr/lib/u-boot/qemu-x86/u-boot.rom"],
             "stop_at": UBOOT_SHELL_RESET, "packages": ["qemu-system-x86", "u-boot-qemu"]},
    "x64": {"qemu": "qemu-system-x86_64", "machine": ["-m", "512", "-bios", "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"],
            "stop_at": UBOOT_SHELL_RESET, "packages": ["qemu-system-x86", "u-boot-qemu"]},
    "aa64": {"qemu": "qemu-system-aarch64",
             "machine": ["-machine", "virt", "-cpu", "cortex-a57", "-m", "512", "-bios", "/usr/lib/u-boot/qemu_arm64/u-boot.bin"],
             "packages": ["qemu-system-arm", "u-boot-qemu"]},
    "arm": {"qemu": "qemu-system-arm", "machine": ["-machine", "virt", "-m", "512", "-bios", "/usr/lib/u-boot/qemu_arm/u-boot.bin"],
            "packages": ["qemu-system-arm", "u-boot-qemu"]},
    # OpenSBI runs first and jumps to U-Boot in supervisor mode. Debian
    # has no EDK II firmware, and so no UEFI Shell, for RISC-V.
    "riscv64": {"qemu": "qemu-system-riscv64",
                "machine": ["-machine", "virt", "-m", "512", "-bios", "/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.bin",
                            "-kernel", "/usr/lib/u-boot/qemu-riscv64_smode/uboot.elf"],
                "disk": ["-drive", "if=none,file={path},format=raw,id=hd{n}", "-device", "virtio-blk-device,drive=hd{n}"],
                "packages": ["qemu-system-misc", "opensbi", "u-boot-qemu"]},
}

# What a pflash file may be, per target, as QEMU's machine takes it: x86 maps
# both files below 4 GiB in 4 KiB sectors, 8 MiB at most together; the Arm
# virt machine has two 64 MiB banks, and a shorter file is padded to fill one.
FLASH = {
    "ia32": {"sector": 4096, "total": 8 << 20},
    "x64": {"sector": 4096, "total": 8 << 20},
    "aa64": {"bank": 64 << 20},
    "arm": {"bank": 64 << 20},
}

# X64 firmware with Debian's test keys enrolled and Secure Boot on.
SECURE_BOOT = {
    "arch": "x64",
    "machine": ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
    "code": "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd",
    "vars": "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
    "key": "/usr/share/ovmf/PkKek-1-snakeoil.key",
    "cert": "/usr/share/ovmf/PkKek-1-snakeoil.pem",
    "passphrase": "snakeoil",  # Debian's published test key (README.Debian of ovmf)
    "packages": ["sbsigntool", "openssl"],
}

# The tools every boot needs besides QEMU: the disk is built with these.
DISK_TOOLS = {"mformat": "mtools", "mcopy": "mtools", "sfdisk": "fdisk"}


class FirmwareInputError(Exception):
    """The user's firmware cannot be booted; the message names why."""


def install_line(packages):
    return f"apt-get update && apt-get install -y {' '.join(sorted(set(packages)))}"


def installed(spec, files, tools=()):
    """Fails with the apt-get line unless QEMU, the disk tools, tools and
    files are there."""
    missing = [t for t in [spec["qemu"], *DISK_TOOLS, *tools] if not shutil.which(t)]
    missing += [f for f in files if not os.path.exists(f)]
    if missing:
        raise FirmwareInputError(f"{', '.join(missing)} not found; install with: "
                                 f"{install_line(spec['packages'] + list(DISK_TOOLS.values()))}")


def debian(arch, secure_boot=False):
    """Debian's firmware for arch, checked to be installed."""
    spec = dict(ARCHES[arch])
    if secure_boot:
        spec.update(SECURE_BOOT)
        spec["packages"] = ARCHES[arch]["packages"] + SECURE_BOOT["packages"]
    installed(spec, [spec["code"], spec["vars"]], ["sbsign", "openssl"] if secure_boot else [])
    return spec


def uboot(arch):
    """U-Boot for arch, checked to be installed."""
    spec = {"disk": VIRTIO_DISK, "alive": b"Hit any key to stop autoboot", "dialog": UBOOT_DIALOG, **UBOOT[arch]}
    machine = spec["machine"]
    installed(spec, [machine[i + 1] for i, a in enumerate(machine) if a in ("-bios", "-kernel")])
    return spec


def own(arch, code, vars_file, out):
    """The user's pflash pair for arch, checked before QEMU starts. VARS is
    never written: the boot gets a copy. Files the Arm bank must be padded
    for are copied into out."""
    spec = debian(arch)
    flash = FLASH[arch]
    sizes = {}
    for what, path in (("FIRMWARE", code), ("VARS", vars_file)):
        if not path:
            raise FirmwareInputError(f"{what} is not set: give both FIRMWARE=CODE.fd and VARS=VARS.fd")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise FirmwareInputError(f"{what}={path}: {e.strerror}") from None
        size = len(data)
        if "bank" in flash and not 0 < size <= flash["bank"]:
            raise FirmwareInputError(f"{what}={path}: {size} bytes; a flash bank of {arch} takes 1 to {flash['bank']}")
        if "sector" in flash and (size == 0 or size % flash["sector"]):
            raise FirmwareInputError(f"{what}={path}: {size} bytes, not a whole number of {flash['sector']}-byte flash sectors")
        # A variable store may be blank (Debian's AAVMF32_VARS.fd is all
        # zeros); the code must hold a firmware volume.
        try:
            if what == "FIRMWARE" and not extract_shell.volumes(data):
                raise FirmwareInputError(f"{what}={path}: no firmware volume (_FVH) in it; not a firmware file")
        except extract_shell.FirmwareError as e:
            raise FirmwareInputError(f"{what}={path}: {e}") from None
        sizes[what] = size
    if "total" in flash and sizes["FIRMWARE"] + sizes["VARS"] > flash["total"]:
        raise FirmwareInputError(f"FIRMWARE and VARS are {sizes['FIRMWARE'] + sizes['VARS']} bytes together; "
                                 f"{arch} flash takes at most {flash['total']}")
    spec["code"], spec["vars"] = os.path.abspath(code), os.path.abspath(vars_file)
    if "bank" in flash and sizes["FIRMWARE"] < flash["bank"]:
        spec["code"] = padded(code, flash["bank"], os.path.join(out, "code.padded.fd"))
    spec["vars_size"] = flash.get("bank")  # the copy of VARS is padded likewise
    return spec


def padded(path, size, target):
    shutil.copyfile(path, target)
    os.truncate(target, size)
    return target


if __name__ == "__main__":
    # firmwares.py code ARCH: the path of Debian's firmware code file for ARCH.
    import sys
    print(ARCHES[sys.argv[2]][sys.argv[1]])
