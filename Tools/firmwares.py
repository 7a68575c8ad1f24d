"""The firmwares Kavu boots under QEMU: Debian's EDK II builds per target, the
X64 test-key build with Secure Boot on, and a pflash pair the user names."""
import os
import shutil

import extract_shell

# Per target: QEMU, its machine, how a disk is attached, the removable-media
# boot file's name, and Debian's firmware pair.
ARCHES = {
    "ia32": {
        "qemu": "qemu-system-i386",
        # The only IA32 build Debian ships is the Secure Boot one: it needs SMM.
        "machine": ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
        "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
        "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd",
        "disk": "file={path},format=raw,media=disk",
        "removable": "BOOTIA32.EFI",
        "packages": ["qemu-system-x86", "ovmf-ia32"],
    },
    "x64": {
        "qemu": "qemu-system-x86_64",
        "machine": ["-machine", "q35"],
        "code": "/usr/share/OVMF/OVMF_CODE_4M.fd",
        "vars": "/usr/share/OVMF/OVMF_VARS_4M.fd",
        "disk": "file={path},format=raw,media=disk",
        "removable": "BOOTX64.EFI",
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
        "disk": "if=virtio,file={path},format=raw",
        "removable": "BOOTAA64.EFI",
        "packages": ["qemu-system-arm", "qemu-efi-aarch64"],
    },
}

# What a pflash file may be, per target, as QEMU's machine takes it: x86 maps
# both files below 4 GiB in 4 KiB sectors, 8 MiB at most together; the Arm
# virt machine has two 64 MiB banks, and a shorter file is padded to fill one.
FLASH = {
    "ia32": {"sector": 4096, "total": 8 << 20},
    "x64": {"sector": 4096, "total": 8 << 20},
    "aa64": {"bank": 64 << 20},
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


def debian(arch, secure_boot=False):
    """Debian's firmware for arch, checked to be installed."""
    spec = dict(ARCHES[arch])
    if secure_boot:
        spec.update(SECURE_BOOT)
        spec["packages"] = ARCHES[arch]["packages"] + SECURE_BOOT["packages"]
    needed = [(spec["qemu"], shutil.which(spec["qemu"]))] + [(spec[k], os.path.exists(spec[k])) for k in ("code", "vars")]
    needed += [(tool, shutil.which(tool)) for tool in DISK_TOOLS]
    if secure_boot:
        needed += [(tool, shutil.which(tool)) for tool in ("sbsign", "openssl")]
    missing = [name for name, ok in needed if not ok]
    if missing:
        raise FirmwareInputError(f"{', '.join(missing)} not found; install with: "
                                 f"{install_line(spec['packages'] + list(DISK_TOOLS.values()))}")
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
        try:
            if not extract_shell.volumes(data):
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
