# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmwares Kavu boots under QEMU, each a Firmware record, the one
description qemu.boot, the scenarios and the commands read: Debian's EDK II
builds per target, its test-key builds with Secure Boot on, U-Boot's UEFI,
and a pflash pair the user names. KINDS is the one table of these kinds,
which make run, make check, make matrix, the scenarios and the tests read;
by_name the one way FIRMWARE= and VARS= name one; every fact about a target
comes from targets.py.

What the boots and checks need to know of a firmware is in its record,
never in its kind's name: shell_inside (the firmware carries a UEFI Shell
that runs the disk's startup.nsh), bootmgr (whose boot manager's messages
it prints: "edk2" or "u-boot"), lf_to_crlf (its console turns LF into CR
LF) and watch (files that must hash the same after the boots)."""
import dataclasses
import os
import re
import shutil
from typing import Callable, NamedTuple, Optional

from kavu import cli
from kavu.formats import pe, transcript, volumes
from kavu.model import targets

DEFAULT = "edk2"  # what FIRMWARE= names when empty, where the target has it
FALLBACK = "u-boot"  # where not
STALL_SECONDS = 60  # without a word from the boot manager by then, the firmware hung
UBOOT_STALL_SECONDS = 20

REMOVABLE = {a: targets.removable(a) for a in targets.arches()}
FLASH = {a: targets.TARGETS[a]["firmware"][DEFAULT]["flash"] for a in targets.shell_arches()}

# U-Boot hands its bootargs to the image it starts as load options, and on
# x86 the shell then runs them as a command instead of startup.nsh: so stop
# autoboot, clear them and boot (commands end with CR on the serial line).
UBOOT_DIALOG = ((transcript.UBOOT_ALIVE, b" "), (transcript.UBOOT_PROMPT, b"setenv bootargs\r"),
                (transcript.UBOOT_PROMPT, b"boot\r"))

# The USB host controllers a firmware drives, as QEMU names the device:
# EDK II drives XHCI; Debian's U-Boot for QEMU only EHCI.
USB_CONTROLLERS = ("qemu-xhci", "usb-ehci")

# The tools every boot needs besides QEMU: the disk is built with these.
DISK_TOOLS = {"mformat": "mtools", "mcopy": "mtools", "sfdisk": "fdisk"}


@dataclasses.dataclass(frozen=True)
class Firmware:
    """A firmware as a boot takes it: QEMU and its machine line, the pflash
    pair (code, vars; where an Arm flash bank wants a full bank, the sizes
    the copies are padded to) or none (the machine line loads it), how a
    disk is attached ({path} the image, {n} its place), and what the
    runner and the checks need to know of it."""
    kind: str = ""  # its KINDS row's name
    arch: str = ""
    qemu: str = ""
    machine: tuple = ()
    disk: tuple = ()
    code: Optional[str] = None
    vars: Optional[str] = None
    code_size: Optional[int] = None
    vars_size: Optional[int] = None
    alive: bytes = b""  # what it prints once its boot manager runs
    dialog: tuple = ()  # (what it prints, what to answer), in order
    stall_seconds: int = STALL_SECONDS  # no alive by then: it hung
    stop_at: Optional[re.Pattern] = None  # what ends a boot where it cannot power the machine off
    usb: str = USB_CONTROLLERS[0]  # the USB host controller it drives (QEMU's device)
    display: Optional[tuple] = None  # QEMU's options for a screen it draws on; None: it draws none
    lf_to_crlf: bool = False
    bits: int = 64
    shell_inside: bool = True
    bootmgr: str = "edk2"
    watch: tuple = ()
    key: Optional[str] = None  # Secure Boot's test key, its certificate and passphrase
    cert: Optional[str] = None
    passphrase: Optional[str] = None
    packages: tuple = ()  # the Debian packages it comes in


def as_json(firmware):
    """The firmware as JSON takes it, what a boot keeps of it: bytes as
    Latin-1 text, a pattern as its text, tuples as lists."""
    def plain(value):
        if isinstance(value, re.Pattern):
            return plain(value.pattern)
        if isinstance(value, bytes):
            return value.decode("latin-1")
        if isinstance(value, (list, tuple)):
            return [plain(v) for v in value]
        return value
    return {name: plain(value) for name, value in dataclasses.asdict(firmware).items()}


def from_json(kept, fields):
    """The firmware as_json kept, as far as fields go (the others keep their
    defaults): what a reader of a kept boot needs of it. ValueError when
    kept is no firmware's."""
    if not isinstance(kept, dict):
        raise ValueError("not a firmware's record")
    return Firmware(**{k: tuple(kept[k]) if isinstance(kept[k], list) else kept[k] for k in fields if k in kept})


class FirmwareInputError(cli.Failure):
    """The firmware cannot be booted; the message names why, in one line."""


def _display(table):
    return None if table.get("display") is None else tuple(table["display"])


def _edk2(name, arch):
    target = targets.TARGETS[arch]
    table = target["firmware"][name]
    return Firmware(kind=name, arch=arch, qemu=target["qemu"], machine=tuple(table["machine"]), code=table["code"],
                    vars=table["vars"], disk=tuple(target["firmware"][DEFAULT]["disk"]), alive=transcript.EDK2_ALIVE,
                    bits=target["bits"], display=_display(table),
                    packages=tuple(targets.firmware_packages(arch, (name,))))


# Debian's EDK II firmware per target that has it (not checked to be
# installed): the targets with a UEFI Shell.
ARCHES = {a: _edk2(DEFAULT, a) for a in targets.shell_arches()}


def install_line(packages):
    return f"apt-get update && apt-get install -y {' '.join(sorted(set(packages)))}"


def installed(firmware, files, tools=()):
    """Fails with the apt-get line unless QEMU, the disk tools, tools and
    files are there."""
    missing = [t for t in [firmware.qemu, *DISK_TOOLS, *tools] if not shutil.which(t)]
    missing += [f for f in files if not os.path.exists(f)]
    if missing:
        raise FirmwareInputError(f"{', '.join(missing)} not found; install with: "
                                 f"{install_line([*firmware.packages, *DISK_TOOLS.values()])}")
    return firmware


def known(arch):
    if arch not in targets.TARGETS:
        raise FirmwareInputError(f"ARCH={arch}: not a target ({', '.join(targets.arches())})")


# The makers of the kinds: (the kind's name, arch[, code, vars]) -> its
# firmware, checked to be installed. A Debian kind's name is its key in
# targets.py.

def _offered(name, arch, what):
    if not targets.has(arch, name):
        raise FirmwareInputError(f"ARCH={arch}: Debian has no {what} for it "
                                 f"(only {', '.join(a for a in targets.arches() if targets.has(a, name))})")
    return targets.TARGETS[arch]["firmware"][name]


def debian_edk2(name, arch):
    """Debian's EDK II firmware for arch."""
    _offered(name, arch, "EDK II firmware")
    firmware = _edk2(name, arch)
    return installed(firmware, [firmware.code, firmware.vars])


def debian_secure_boot(name, arch):
    """Debian's test-key build of EDK II for arch: Secure Boot on."""
    table = _offered(name, arch, "test-key Secure Boot firmware")
    firmware = _edk2(name, arch)
    firmware = dataclasses.replace(firmware, key=table["key"], cert=table["cert"],
                                   passphrase=targets.TEST_KEY_PASSPHRASE,
                                   packages=firmware.packages + tuple(targets.SIGN))
    return installed(firmware, [firmware.code, firmware.vars, firmware.key, firmware.cert], ["sbsign", "openssl"])


def debian_uboot(name, arch):
    """U-Boot's UEFI for arch (loaded by the machine line, no pflash). Its
    console turns each LF into CR LF."""
    table = _offered(name, arch, "U-Boot")
    target = targets.TARGETS[arch]
    firmware = Firmware(
        kind=name, arch=arch, qemu=target["qemu"], machine=tuple(table["machine"]),
        disk=tuple(table.get("disk", targets.VIRTIO_DISK)), alive=transcript.UBOOT_ALIVE, dialog=UBOOT_DIALOG,
        usb="usb-ehci", lf_to_crlf=True, bits=target["bits"], shell_inside=False, bootmgr="u-boot",
        display=_display(table),
        # U-Boot offers to stop autoboot about a second after it starts:
        # a hang before that is known sooner than EDK II's.
        stall_seconds=UBOOT_STALL_SECONDS,
        # Where U-Boot cannot power the machine off (x86), a boot ends once
        # the shell has said it resets.
        stop_at=None if table.get("powers_off", True) else transcript.SHELL_RESET,
        packages=tuple(targets.firmware_packages(arch, (name,))))
    return installed(firmware, machine_files(firmware))


def machine_files(firmware):
    """The firmware files a machine line loads (U-Boot's -bios and -kernel)."""
    machine = firmware.machine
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


def own(name, arch, code, vars_file):
    """The user's pflash pair for arch, on the machine of Debian's EDK II
    firmware for it, checked before QEMU starts. Neither file is written:
    the boot gets a copy of VARS, and where the Arm flash bank wants a
    full bank, code_size and vars_size say what to pad the copies to."""
    if arch not in ARCHES:
        raise FirmwareInputError(f"ARCH={arch}: a pflash firmware of your own needs an EDK II machine "
                                 f"({', '.join(ARCHES)}); for {arch} use FIRMWARE={FALLBACK}")
    firmware = KINDS[DEFAULT].firmware(arch)
    flash = FLASH[arch]
    sizes = {}
    for what, path in (("FIRMWARE", code), ("VARS", vars_file)):
        if not path:
            raise FirmwareInputError(f"{what} is not set: give both FIRMWARE=CODE.fd and VARS=VARS.fd")
        # Stat first: only a regular file the flash takes is read (a FIFO
        # would block, /dev/zero never end, a huge file fill the memory).
        try:
            size = cli.file_size(path, f"{what}={path}")
            if "bank" in flash and not 0 < size <= flash["bank"]:
                raise FirmwareInputError(f"{what}={path}: {size} bytes; a flash bank of {arch} takes 1 to "
                                         f"{flash['bank']}")
            if "sector" in flash and (size == 0 or size % flash["sector"]):
                raise FirmwareInputError(f"{what}={path}: {size} bytes, not a whole number of "
                                         f"{flash['sector']}-byte flash sectors")
            if size > flash.get("total", size):
                raise FirmwareInputError(f"{what}={path}: {size} bytes; {arch} flash takes at most {flash['total']}")
            data = cli.read_file(path, size, f"{what}={path}")
        except OSError as e:
            raise FirmwareInputError(f"{what}={path}: {e.strerror}") from None
        except FirmwareInputError:
            raise
        except cli.Failure as e:
            raise FirmwareInputError(str(e)) from None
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
    code, vars_file = os.path.abspath(code), os.path.abspath(vars_file)
    # It may have no shell of its own: the disk brings one.
    return dataclasses.replace(firmware, kind=name, code=code, vars=vars_file, shell_inside=False,
                               code_size=bank if bank and sizes["FIRMWARE"] < bank else None, vars_size=bank,
                               watch=(code, vars_file))


class Kind(NamedTuple):
    """A kind of firmware make check judges."""
    name: str  # its one spelling: FIRMWARE=NAME, the reports' and tests' names, targets.py's key
    label: str  # for people: report titles, matrix rows
    make: Callable  # its maker (above)
    boots: Callable  # arch -> make check's boots of it (scenarios.py's)
    debian: bool  # one of Debian's: make matrix and make test boot it where targets.py lists it
    no_shell: str = ""  # why none of its boots runs the shell, for the matrix and make run

    def available(self, arch):
        return targets.has(arch, self.name) if self.debian else arch in ARCHES

    def firmware(self, arch, code="", vars_file=""):
        """Its firmware for arch (the user's: the pair code, vars_file),
        checked to be installed, named by this row."""
        known(arch)
        return self.make(self.name, arch) if self.debian else self.make(self.name, arch, code, vars_file)


def _shell_boots(arch):
    # Where Debian has no EDK II firmware there is no shell to put on a disk:
    # the boot manager starts the checker instead.
    return ["shell" if arch in ARCHES else "checker", "bootmgr"]


KINDS = {k.name: k for k in [
    Kind("edk2", "EDK II", debian_edk2, _shell_boots, True),
    Kind("secure-boot", "EDK II, Secure Boot", debian_secure_boot, lambda arch: ["secure_signed", "secure_refused"],
         True, "the firmware refuses the shell"),
    Kind("u-boot", "U-Boot", debian_uboot, _shell_boots, True),
    Kind("own", "your firmware", own, _shell_boots, False),
]}
OWN = next(k.name for k in KINDS.values() if not k.debian)  # a pflash pair the user names


def by_name(arch, firmware="", vars_file="", shell=False):
    """The firmware FIRMWARE= and VARS= name, as make run, make debug, make
    check and make matrix take them: '' Debian's EDK II (U-Boot where there
    is none), a Debian kind's name (u-boot, secure-boot, edk2), or a pflash
    pair FIRMWARE= VARS= of the user's. With shell, a kind whose boots run
    no shell (make run's and make debug's disk is the shell's) is refused."""
    known(arch)
    kind = KINDS.get(firmware or DEFAULT)
    if kind is None or not kind.debian or (not firmware and vars_file):
        kind = KINDS[OWN]
    elif firmware and vars_file:
        raise FirmwareInputError(f"VARS={vars_file}: FIRMWARE={firmware} takes no VARS (VARS= goes with "
                                 "FIRMWARE=CODE.fd, a pflash firmware of your own)")
    elif not firmware and not kind.available(arch):
        kind = KINDS[FALLBACK]
    if shell and kind.no_shell:
        raise FirmwareInputError(f"FIRMWARE={kind.name}: make run and make debug boot the UEFI Shell, which "
                                 f"{kind.label} does not run ({kind.no_shell}); make check FIRMWARE={kind.name} "
                                 "boots it")
    return kind.firmware(arch, firmware, vars_file)
