# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmwares Kavu boots under QEMU, as the descriptions (specs) qemu.boot
takes: Debian's EDK II builds per target, its test-key builds with Secure
Boot on, U-Boot's UEFI, and a pflash pair the user names. KINDS is the one
table of these kinds, which make check, make matrix, the scenarios and the
tests read; every fact about a target comes from targets.py.

What the boots and checks need to know of a firmware is in its spec, never
in its kind's name: shell_inside (the firmware carries a UEFI Shell that
runs the disk's startup.nsh), bootmgr (whose boot manager's messages it
prints: "edk2" or "u-boot"), lf_to_crlf (its console turns LF into CR LF)
and watch (files that must hash the same after the boots)."""
import os
import shutil
from typing import Callable, NamedTuple

from kavu import cli
from kavu.formats import pe, transcript, volumes
from kavu.model import targets

UBOOT_STALL_SECONDS = 20

REMOVABLE = {a: targets.removable(a) for a in targets.arches()}
FLASH = {a: targets.TARGETS[a]["firmware"]["edk2"]["flash"] for a in targets.shell_arches()}

# U-Boot hands its bootargs to the image it starts as load options, and on
# x86 the shell then runs them as a command instead of startup.nsh: so stop
# autoboot, clear them and boot (commands end with CR on the serial line).
UBOOT_DIALOG = [(transcript.UBOOT_ALIVE, b" "), (transcript.UBOOT_PROMPT, b"setenv bootargs\r"),
                (transcript.UBOOT_PROMPT, b"boot\r")]

# The tools every boot needs besides QEMU: the disk is built with these.
DISK_TOOLS = {"mformat": "mtools", "mcopy": "mtools", "sfdisk": "fdisk"}


class FirmwareInputError(cli.Failure):
    """The firmware cannot be booted; the message names why, in one line."""


def _edk2(arch, kind):
    target = targets.TARGETS[arch]
    table = target["firmware"][kind]
    return {"kind": kind, "arch": arch, "qemu": target["qemu"], "machine": list(table["machine"]),
            "code": table["code"], "vars": table["vars"], "disk": list(target["firmware"]["edk2"]["disk"]),
            "alive": transcript.EDK2_ALIVE, "usb": "qemu-xhci", "lf_to_crlf": False, "bits": target["bits"],
            "shell_inside": True, "bootmgr": "edk2", "display": table.get("display"),
            "packages": targets.firmware_packages(arch, (kind,))}


# Debian's EDK II firmware per target that has it: what bench, soak and the
# runner read as the default firmware.
ARCHES = {a: _edk2(a, "edk2") for a in targets.shell_arches()}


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


def known(arch):
    if arch not in targets.TARGETS:
        raise FirmwareInputError(f"ARCH={arch}: not a target ({', '.join(targets.arches())})")


def debian(arch, secure_boot=False):
    """Debian's EDK II firmware for arch (with secure_boot, its test-key
    build: Secure Boot on), checked to be installed."""
    known(arch)
    kind = "secure-boot" if secure_boot else "edk2"
    if not targets.has(arch, kind):
        have = targets.secure_arches() if secure_boot else targets.shell_arches()
        what = "test-key Secure Boot firmware" if secure_boot else "EDK II firmware"
        raise FirmwareInputError(f"ARCH={arch}: Debian has no {what} for it (only {', '.join(have)})")
    spec = _edk2(arch, kind)
    if secure_boot:
        table = targets.TARGETS[arch]["firmware"][kind]
        spec.update(key=table["key"], cert=table["cert"], passphrase=targets.TEST_KEY_PASSPHRASE)
        spec["packages"] += targets.SIGN
        installed(spec, [spec["code"], spec["vars"], spec["key"], spec["cert"]], ["sbsign", "openssl"])
    else:
        installed(spec, [spec["code"], spec["vars"]])
    return spec


def uboot(arch):
    """U-Boot's UEFI for arch (loaded by the machine line, no pflash),
    checked to be installed. Its console turns each LF into CR LF."""
    known(arch)
    target = targets.TARGETS[arch]
    table = target["firmware"]["u-boot"]
    spec = {"kind": "u-boot", "arch": arch, "qemu": target["qemu"], "machine": list(table["machine"]),
            "disk": list(table.get("disk", targets.VIRTIO_DISK)), "alive": transcript.UBOOT_ALIVE,
            "dialog": UBOOT_DIALOG, "usb": "usb-ehci", "lf_to_crlf": True, "bits": target["bits"],
            "shell_inside": False, "bootmgr": "u-boot", "display": table.get("display"),
            # U-Boot offers to stop autoboot about a second after it starts:
            # a hang before that is known sooner than EDK II's.
            "stall_seconds": UBOOT_STALL_SECONDS,
            "packages": targets.firmware_packages(arch, ("u-boot",))}
    if not table.get("powers_off", True):
        # Where U-Boot cannot power the machine off (x86), a boot ends once the
        # shell has said it resets.
        spec["stop_at"] = transcript.SHELL_RESET
    installed(spec, machine_files(spec))
    return spec


def machine_files(spec):
    """The firmware files a machine line loads (U-Boot's -bios and -kernel)."""
    machine = spec["machine"]
    return [machine[i + 1] for i, a in enumerate(machine) if a in ("-bios", "-kernel")]


# The PE Machine of each target's code (UEFI 2.10, 2.1.1), and of what its
# firmware runs besides: x64's starts in 32-bit code.
PE_MACHINES = {targets.TARGETS[a]["pe_machine"]: a for a in targets.arches()}
RUNS_TOO = {"x64": {targets.TARGETS["ia32"]["pe_machine"]}}


def _named(machines):
    return ", ".join(f"{PE_MACHINES.get(m, 'an unknown target')} ({m:#x})" for m in sorted(machines))


def fits(arch, what, path, data):
    """Refuses, before any boot, a firmware file that cannot be arch's code
    or variable store: code of another target (its images' Machine, or
    that of the UEFI Shell in it), a store holding code, or code with none
    (a variable store given as FIRMWARE)."""
    seen = pe.machines_in(data, PE_MACHINES)
    if what == "VARS":
        if seen:
            raise FirmwareInputError(f"VARS={path}: holds firmware code (images for {_named(seen)}), not a "
                                     "variable store; are FIRMWARE and VARS swapped?")
        return
    if not seen:
        raise FirmwareInputError(f"FIRMWARE={path}: holds no firmware code (no PE or TE image), a variable store? "
                                 "are FIRMWARE and VARS swapped?")
    want = targets.TARGETS[arch]["pe_machine"]
    try:
        shell = pe.machine(volumes.extract(data))
    except volumes.FirmwareError:
        shell = None  # no shell in it: the disk brings one
    # Its shell says best what it is for (x64's starts in 32-bit code).
    if not seen & ({want} | RUNS_TOO.get(arch, set())) or shell not in (None, want):
        raise FirmwareInputError(f"FIRMWARE={path}: a firmware for {_named({shell} if shell else seen)}"
                                 f"{' (its UEFI Shell says so)' if shell else ''}, not for {arch}")


def own(arch, code, vars_file):
    """The user's pflash pair for arch, on the machine of Debian's EDK II
    firmware for it, checked before QEMU starts. Neither file is written:
    the boot gets a copy of VARS, and where the Arm flash bank wants a
    full bank, code_size and vars_size say what to pad the copies to."""
    known(arch)
    if arch not in ARCHES:
        raise FirmwareInputError(f"ARCH={arch}: a pflash firmware of your own needs an EDK II machine "
                                 f"({', '.join(ARCHES)}); for {arch} use FIRMWARE=u-boot")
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
            raise FirmwareInputError(f"{what}={path}: {size} bytes, not a whole number of "
                                     f"{flash['sector']}-byte flash sectors")
        # A variable store may be blank (Debian's AAVMF32_VARS.fd is all
        # zeros); the code must hold a firmware volume.
        try:
            if what == "FIRMWARE" and not volumes.volumes(data):
                raise FirmwareInputError(f"{what}={path}: no firmware volume (_FVH) in it; not a firmware file")
        except volumes.FirmwareError as e:
            raise FirmwareInputError(f"{what}={path}: {e}") from None
        fits(arch, what, path, data)
        sizes[what] = size
    if "total" in flash and sizes["FIRMWARE"] + sizes["VARS"] > flash["total"]:
        raise FirmwareInputError(f"FIRMWARE and VARS are {sizes['FIRMWARE'] + sizes['VARS']} bytes together; "
                                 f"{arch} flash takes at most {flash['total']}")
    bank = flash.get("bank")
    # It may have no shell of its own: the disk brings one.
    spec.update(kind="own", code=os.path.abspath(code), vars=os.path.abspath(vars_file), shell_inside=False,
                code_size=bank if bank and sizes["FIRMWARE"] < bank else None, vars_size=bank)
    spec["watch"] = [spec["code"], spec["vars"]]
    return spec


class Kind(NamedTuple):
    """A kind of firmware make check judges."""
    name: str  # its one spelling: FIRMWARE=NAME, the reports' and tests' names, targets.py's key
    label: str  # for people: report titles, matrix rows
    make: Callable  # (arch, code, vars) -> its spec, checked to be installed
    boots: Callable  # arch -> make check's boots of it (scenarios.py's)
    debian: bool  # one of Debian's: make matrix and make test boot it where targets.py lists it
    no_shell: str = ""  # why none of its boots runs the shell, for the matrix

    def available(self, arch):
        return targets.has(arch, self.name) if self.debian else arch in ARCHES


def _shell_boots(arch):
    # Where Debian has no EDK II firmware there is no shell to put on a disk:
    # the boot manager starts the checker instead.
    return ["shell" if arch in ARCHES else "checker", "bootmgr"]


KINDS = {k.name: k for k in [
    Kind("edk2", "EDK II", lambda arch, code="", vars_file="": debian(arch), _shell_boots, True),
    Kind("secure-boot", "EDK II, Secure Boot", lambda arch, code="", vars_file="": debian(arch, secure_boot=True),
         lambda arch: ["secure_signed", "secure_refused"], True, "the firmware refuses the shell"),
    Kind("u-boot", "U-Boot", lambda arch, code="", vars_file="": uboot(arch), _shell_boots, True),
    Kind("own", "your firmware", lambda arch, code="", vars_file="": own(arch, code, vars_file), _shell_boots, False),
]}
DEFAULT = "edk2"  # what FIRMWARE= names when empty, where the target has it; u-boot where not


def by_name(arch, firmware="", vars_file=""):
    """The firmware make check and make run name: '' Debian's EDK II
    (U-Boot where there is none), a Debian kind's name (u-boot,
    secure-boot, edk2), or a pflash pair FIRMWARE= VARS= of the user's."""
    known(arch)
    kind = KINDS.get(firmware or DEFAULT)
    if kind is None or not kind.debian or (not firmware and vars_file):
        return own(arch, firmware, vars_file)
    if firmware and vars_file:
        raise FirmwareInputError(f"VARS={vars_file}: FIRMWARE={firmware} takes no VARS")
    if not firmware and not kind.available(arch):
        kind = KINDS["u-boot"]
    return kind.make(arch)
