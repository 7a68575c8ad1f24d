# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmwares Kavu boots under QEMU, each a Firmware record, the one
description qemu.boot, the scenarios and the commands read: Debian's EDK II
builds per target, its test-key builds with Secure Boot on, U-Boot's UEFI,
and a pflash pair the user names. KINDS is the one table of these kinds,
which make run, make check, make matrix, the scenarios and the tests read;
by_name the one way FIRMWARE= and VARS= name one; every fact about a target
comes from targets.py.

What the boots and checks need to know of a firmware is in its record,
never in its kind's name: shell (which UEFI Shell runs the disk's
startup.nsh: the one the firmware carries, one the disk brings as its boot
file, or none), signed (the boots start images signed with its key),
release (the Debian release it came from), bootmgr (whose boot manager's messages
it prints: "edk2" or "u-boot"), lf_to_crlf (its console turns LF into CR
LF) and watch (files that must hash the same after the boots)."""
import dataclasses
import functools
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
from typing import Callable, NamedTuple, Optional

from kavu import cli
from kavu.formats import descriptors, pe, transcript, volumes
from kavu.model import targets

DEFAULT = "edk2"  # what FIRMWARE= names when empty, where the target has it
FALLBACK = "u-boot"  # where not
STALL_SECONDS = 60  # without a word from the boot manager by then, the firmware hung
UBOOT_STALL_SECONDS = 20

REMOVABLE = {a: targets.removable(a) for a in targets.arches()}
# Any release's EDK II machine takes a user's pflash pair.
FLASH = {a: t["firmware"][DEFAULT]["flash"] for a, t in targets.TARGETS.items() if DEFAULT in t["firmware"]}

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

# Which UEFI Shell runs a firmware's shell boot (SHELL= names the first two).
SHELL_FIRMWARE = "firmware"  # the one it carries
SHELL_DISK = "disk"  # Debian's, as the disk's removable-media boot file
SHELL_NONE = "none"  # none: its boots start images from the boot manager
# The one it carries, taken out of it onto the disk as its boot file: a
# firmware that does not start it by itself (EDK II since 2025.05).
SHELL_OWN_ON_DISK = "firmware, from the disk"
SHELLS = (SHELL_FIRMWARE, SHELL_DISK)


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
    shell: str = SHELL_FIRMWARE
    bootmgr: str = "edk2"
    watch: tuple = ()
    key: Optional[str] = None  # Secure Boot's test key, its certificate and passphrase
    cert: Optional[str] = None
    passphrase: Optional[str] = None
    signed: bool = False  # its boots start images signed with key and cert (Secure Boot may be on)
    release: str = ""  # the Debian release it came from ('' where not known)
    descriptor: Optional[str] = None  # the QEMU firmware descriptor its machine line follows
    packages: tuple = ()  # the Debian packages it comes in

    @property
    def shell_inside(self):
        """The firmware's own UEFI Shell runs the disk's startup.nsh."""
        return self.shell == SHELL_FIRMWARE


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


def _edk2(name, arch, release=None):
    """The firmware of kind name as arch's table says it (its first build), files not looked at."""
    target = targets.TARGETS[arch]
    table = targets.table(arch, name, release) or target["firmware"][name]
    build = targets.builds(table)[0]
    return Firmware(kind=name, arch=arch, qemu=target["qemu"], machine=tuple(build["machine"]), code=build["code"],
                    vars=table["vars"], disk=tuple(target["firmware"][DEFAULT]["disk"]), alive=transcript.EDK2_ALIVE,
                    bits=target["bits"], display=_display(table), release=targets.release_name(release),
                    packages=tuple(targets.firmware_packages(arch, (name,), release)))


# Debian's EDK II firmware per target that has it in the system's release
# (not checked to be installed): the targets with a UEFI Shell.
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


# Whether a firmware file holds a shell, kept between runs: finding out
# decodes its LZMA volume (0.2 s; make test asks a hundred times, of a few
# files). A line per file, "SHA-256 of its bytes, of the reader's source,
# 0 or 1", the newest SHELLS_KEPT kept.
KEPT_SHELLS = "shells"  # in Kavu's cache, ${XDG_CACHE_HOME:-~/.cache}/kavu
SHELLS_KEPT = 256  # the tests' own firmware files among them


@functools.lru_cache(maxsize=1)
def _reader():
    """The SHA-256 of the code that finds the shell (this module's own
    too): a verdict it kept is another version's when that changed."""
    import hashlib  # here: OpenSSL's load is a tenth of the start of what reads the table of targets
    sums = hashlib.sha256()
    for module in (volumes, pe, sys.modules[__name__]):
        with open(module.__file__, "rb") as f:
            sums.update(f.read())
    return sums.hexdigest()


def _kept_shells(path):
    """{(file's sum, reader's sum): holds a shell} as kept at path; {} where unreadable."""
    try:  # never waiting on a FIFO put there
        with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return {}
            lines = f.read(1 << 16).decode("ascii").splitlines()
    except (OSError, UnicodeDecodeError):
        return {}
    return {tuple(w[:2]): w[2] == "1" for w in (line.split() for line in lines) if len(w) == 3 and w[2] in ("0", "1")}


def _holds_shell(data):
    try:
        return volumes.shell_in(data) is not None
    except (OSError, cli.Failure):
        return False  # what holds no shell that can be read holds none to run; fits() names the fault


@functools.lru_cache(maxsize=64)
def _shell_of(path, size, mtime):
    try:
        data = cli.read_file(path, size, name=path)
    except (OSError, cli.Failure):
        return False  # what cannot be read holds no shell to run; fits() names the fault of a user's file
    import hashlib
    key = (hashlib.sha256(data).hexdigest(), _reader())
    shells = os.path.join(cli.cache_home(), KEPT_SHELLS)
    kept = _kept_shells(shells)
    if key in kept:
        return kept[key]
    found = _holds_shell(data)
    kept[key] = found
    try:  # a cache that cannot be written is only slower
        os.makedirs(os.path.dirname(shells), exist_ok=True)
        cli.write_file(shells, "".join(f"{a} {b} {int(v)}\n" for (a, b), v in list(kept.items())[-SHELLS_KEPT:]))
    except (OSError, cli.Failure):
        pass
    return found


def holds_shell(path):
    """The firmware file at path carries a UEFI Shell (volumes.shell_in finds it)."""
    try:
        info = os.stat(path)
    except OSError:
        return False
    return _shell_of(os.path.realpath(path), info.st_size, info.st_mtime_ns)


def described(firmware, root=None):
    """The pflash firmware with the machine type, SMM and secure flash its
    QEMU descriptor says, and the descriptor's VARS template where it has
    no VARS, where a descriptor (in root, or the closest root above its
    code file) names its code; as it is where none does (the table's)."""
    try:
        found, root = descriptors.for_code(firmware.code, root)
    except descriptors.DescriptorError as e:
        raise FirmwareInputError(str(e)) from None
    if found is None:
        return firmware
    architecture = targets.qemu_architecture(firmware.arch)
    patterns = descriptors.machines(found, architecture)
    if patterns is None:
        named = ", ".join(a for a, _ in found.targets) or "no architecture"
        raise FirmwareInputError(f"FIRMWARE={firmware.code}: {found.path} says it is firmware for {named}, "
                                 f"not for {firmware.arch} ({architecture})")
    machine = list(firmware.machine)
    at = machine.index("-machine") + 1
    kind = machine[at].split(",")[0]
    if not any(descriptors.fits(kind, p) for p in patterns):
        kind = next((descriptors.alias(p) for p in patterns if descriptors.alias(p)), None)
        if kind is None:
            raise FirmwareInputError(f"FIRMWARE={firmware.code}: {found.path} names machines "
                                     f"{', '.join(patterns) or 'none'}, none of which Kavu boots")
    smm = "requires-smm" in found.features
    machine[at] = kind + (",smm=on" if smm else "")
    # The secure pflash goes with SMM: without SMM the firmware cannot write it.
    plain = [a for i, a in enumerate(machine) if not (a == "-global" and machine[i + 1:i + 2] == [targets.SECURE_FLASH])
             and not (a == targets.SECURE_FLASH and machine[i - 1] == "-global")]
    if smm:
        plain[at + 1:at + 1] = ["-global", targets.SECURE_FLASH]
    template = descriptors.under(root, found.nvram_template) if found.nvram_template else None
    return dataclasses.replace(firmware, machine=tuple(plain), vars=firmware.vars or template, descriptor=found.path)


def root_release(root):
    """The Debian release the firmware packages unpacked in root come
    from, as their changelogs' first entries say it (a stable update's
    +debNN, or its suite; a package that came through unstable says
    unstable in any release, so a stable one wins), the system's for '/',
    '' where none says."""
    if root in ("", "/"):
        return targets.SYSTEM
    numbers = {number: name for name, number in targets.RELEASES.items()}
    docs = os.path.join(root, "usr", "share", "doc")
    try:
        names = sorted(os.listdir(docs))
    except OSError:
        return ""
    said = set()
    for name in names:
        try:
            with gzip.open(os.path.join(docs, name, "changelog.Debian.gz"), "rt", errors="replace") as f:
                first = f.readline(4096)
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        version, _, rest = first.partition(")")
        stable = re.search(r"\+deb(\d+)u", version)
        suite = rest.split(";")[0].split()[:1]
        suite = suite[0].split("-")[0] if suite else ""
        said.add(numbers.get(stable.group(1), "") if stable else "sid" if suite == "unstable" else suite)
    found = [r for r in targets.RELEASES if r in said]
    return next((r for r in found if r != "sid"), found[0] if found else "")


# The makers of the kinds: (the kind's name, arch, release, root) -> its
# firmware, checked to be installed; the user's: (name, arch, code, vars).
# A Debian kind's name is its key in targets.py; release's files are under
# root ('/' the system's).

def _offered(name, arch, what, release=None):
    if not targets.has(arch, name, release):
        raise FirmwareInputError(f"ARCH={arch}: Debian {targets.release_name(release)} has no {what} for it "
                                 f"(only {', '.join(a for a in targets.arches() if targets.has(a, name, release))})")
    return targets.table(arch, name, release)


def _chosen(name, arch, release, root):
    """Debian's build of the kind for arch: the first installed that holds
    a UEFI Shell, else the first installed (the disk brings the shell);
    its files under root, described by its QEMU descriptor where one is."""
    table = targets.table(arch, name, release)
    firmware = _edk2(name, arch, release)
    found = [(descriptors.under(root, b["code"]), b["machine"]) for b in targets.builds(table)]
    found = [b for b in found if os.path.exists(b[0])] or found[:1]
    code, machine = next((b for b in found if holds_shell(b[0])), found[0])
    firmware = dataclasses.replace(firmware, code=code, machine=tuple(machine),
                                   vars=descriptors.under(root, table["vars"]),
                                   shell=SHELL_FIRMWARE if holds_shell(code) else SHELL_DISK)
    return described(firmware, root) if os.path.exists(code) else firmware


def shell_source(arch, release=None, root="/"):
    """The code file of Debian's EDK II build for arch that the shell on
    the disks is taken from: one holding a UEFI Shell where one is installed."""
    _offered(DEFAULT, arch, "EDK II firmware", release)
    return _chosen(DEFAULT, arch, release, root).code


def debian_edk2(name, arch, release=None, root="/"):
    """Debian's EDK II firmware for arch."""
    _offered(name, arch, "EDK II firmware", release)
    firmware = _chosen(name, arch, release, root)
    return installed(firmware, [firmware.code, firmware.vars])


def debian_secure_boot(name, arch, release=None, root="/"):
    """Debian's test-key build of EDK II for arch: Secure Boot on."""
    table = _offered(name, arch, "test-key Secure Boot firmware", release)
    firmware = _chosen(name, arch, release, root)
    firmware = dataclasses.replace(firmware, key=descriptors.under(root, table["key"]),
                                   cert=descriptors.under(root, table["cert"]), shell=SHELL_NONE, signed=True,
                                   passphrase=targets.TEST_KEY_PASSPHRASE,
                                   packages=firmware.packages + tuple(targets.SIGN))
    return installed(firmware, [firmware.code, firmware.vars, firmware.key, firmware.cert], ["sbsign", "openssl"])


def _uboot(name, arch, table, machine, release):
    target = targets.TARGETS[arch]
    return Firmware(
        kind=name, arch=arch, qemu=target["qemu"], machine=tuple(machine),
        disk=tuple(table.get("disk", targets.VIRTIO_DISK)), alive=transcript.UBOOT_ALIVE, dialog=UBOOT_DIALOG,
        usb="usb-ehci", lf_to_crlf=True, bits=target["bits"], bootmgr="u-boot",
        shell=SHELL_DISK if arch in ARCHES else SHELL_NONE, display=_display(table), release=release,
        # U-Boot offers to stop autoboot about a second after it starts:
        # a hang before that is known sooner than EDK II's.
        stall_seconds=UBOOT_STALL_SECONDS,
        # Where U-Boot cannot power the machine off (x86), a boot ends once
        # the shell has said it resets.
        stop_at=None if table.get("powers_off", True) else transcript.SHELL_RESET,
        packages=tuple(targets.firmware_packages(arch, (name,), release or None)))


def _loads(machine):
    """The places in a machine line of the files it loads (after -bios and -kernel)."""
    return [i + 1 for i, a in enumerate(machine) if a in ("-bios", "-kernel")]


def debian_uboot(name, arch, release=None, root="/"):
    """U-Boot's UEFI for arch (loaded by the machine line, no pflash). Its
    console turns each LF into CR LF."""
    table = _offered(name, arch, "U-Boot", release)
    machine = list(table["machine"])
    for i in _loads(machine):
        machine[i] = descriptors.under(root, machine[i])
    firmware = _uboot(name, arch, table, machine, targets.release_name(release))
    return installed(firmware, machine_files(firmware))


def machine_files(firmware):
    """The firmware files a machine line loads (U-Boot's -bios and -kernel)."""
    return [firmware.machine[i] for i in _loads(firmware.machine)]


UBOOT_MARK = b"U-Boot "  # in every U-Boot image: its version string


def own_uboot(name, arch, path, vars_file=""):
    """The user's U-Boot for arch, on the machine line of Debian's U-Boot
    for it, in the place of the file that line loads last (-bios; riscv64's
    -kernel, after OpenSBI)."""
    if not targets.TARGETS[arch]["firmware"].get(FALLBACK):
        raise FirmwareInputError(f"ARCH={arch}: no machine line for a U-Boot of your own")
    if vars_file:
        raise FirmwareInputError(f"VARS={vars_file}: U-Boot takes no VARS (it keeps its variables itself)")
    table = targets.TARGETS[arch]["firmware"][FALLBACK]
    try:
        data = cli.read_file(path, descriptors.LIMIT << 10, name=f"FIRMWARE={path}")
    except OSError as e:
        raise FirmwareInputError(f"FIRMWARE={path}: {e.strerror}") from None
    except cli.Failure as e:
        raise FirmwareInputError(str(e)) from None
    if UBOOT_MARK not in data:
        raise FirmwareInputError(f"FIRMWARE={path}: no U-Boot in it (no {UBOOT_MARK.decode().strip()} version "
                                 "string)")
    machine = list(table["machine"])
    machine[_loads(machine)[-1]] = os.path.abspath(path)
    # Its release where it is a release's file: its known console faults.
    firmware = _uboot(name, arch, table, machine, release_of(path))
    return installed(dataclasses.replace(firmware, watch=(os.path.abspath(path),)), machine_files(firmware))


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
        shell = volumes.shell_in(data)
        shell = shell and pe.machine(shell)
    except volumes.FirmwareError:
        shell = None  # no shell in it to read: the disk brings one
    # Its shell says best what it is for (x64's starts in 32-bit code).
    if not seen & ({want} | RUNS_TOO.get(arch, set())) or shell not in (None, want):
        raise FirmwareInputError(f"FIRMWARE={path}: a firmware for {_named({shell} if shell else seen)}"
                                 f"{' (its UEFI Shell says so)' if shell else ''}, not for {arch}")


def release_of(path):
    """The Debian release a user's firmware file comes from, where it is
    one of a release's files: unpacked in a root, or the system's own."""
    root = descriptors.root_of(path)
    if root != "/":
        return root_release(root)
    return targets.SYSTEM if os.path.realpath(path).startswith("/usr/") else ""


def own(name, arch, code, vars_file):
    """The user's pflash pair for arch, on the machine of Debian's EDK II
    firmware for it (or as QEMU's descriptor of it says, VARS its template
    where none is named), checked before QEMU starts. Neither file is
    written: the boot gets a copy of VARS, and where the Arm flash bank
    wants a full bank, code_size and vars_size say what to pad the copies to."""
    if arch not in FLASH:
        raise FirmwareInputError(f"ARCH={arch}: a pflash firmware of your own needs an EDK II machine "
                                 f"({', '.join(FLASH)}); for {arch} use FIRMWARE={FALLBACK}")
    firmware = installed(_edk2(DEFAULT, arch), [])
    if code and not vars_file and os.path.isfile(code):
        vars_file = described(dataclasses.replace(firmware, code=code, vars=None)).vars or ""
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
                raise FirmwareInputError(f"{what}={path}: no firmware volume (_FVH) in it; not a firmware file"
                                         + (" (a U-Boot? name it FIRMWARE=u-boot:PATH)" if UBOOT_MARK in data else ""))
        except volumes.FirmwareError as e:
            raise FirmwareInputError(f"{what}={path}: {e}") from None
        fits(arch, what, path, data)
        sizes[what] = size
    if "total" in flash and sizes["FIRMWARE"] + sizes["VARS"] > flash["total"]:
        raise FirmwareInputError(f"FIRMWARE and VARS are {sizes['FIRMWARE'] + sizes['VARS']} bytes together; "
                                 f"{arch} flash takes at most {flash['total']}")
    bank = flash.get("bank")
    code, vars_file = os.path.abspath(code), os.path.abspath(vars_file)
    # Its own shell where it has one; else the disk brings one.
    firmware = described(dataclasses.replace(firmware, code=code, vars=vars_file))
    return dataclasses.replace(firmware, kind=name, shell=SHELL_FIRMWARE if holds_shell(code) else SHELL_DISK,
                               code_size=bank if bank and sizes["FIRMWARE"] < bank else None, vars_size=bank,
                               watch=(code, vars_file), release=release_of(code))


class Kind(NamedTuple):
    """A kind of firmware make check judges."""
    name: str  # its one spelling: FIRMWARE=NAME, the reports' and tests' names, targets.py's key
    label: str  # for people: report titles, matrix rows
    make: Callable  # its maker (above)
    boots: Callable  # arch -> make check's boots of it (scenarios.py's)
    debian: bool  # one of Debian's: make matrix and make test boot it where targets.py lists it
    no_shell: str = ""  # why none of its boots runs the shell, for the matrix and make run

    def available(self, arch, release=None):
        if self.debian:
            return targets.has(arch, self.name, release)
        return arch in FLASH if self.name == OWN else FALLBACK in targets.TARGETS[arch]["firmware"]

    def firmware(self, arch, code="", vars_file="", release=None, root="/"):
        """Its firmware for arch (the user's: the pair code, vars_file;
        Debian's: as release has it, its files under root), checked to be
        installed, named by this row."""
        known(arch)
        if self.debian:
            return self.make(self.name, arch, release, root)
        return self.make(self.name, arch, code, vars_file)


def _shell_boots(arch):
    # Where Debian has no EDK II firmware there is no shell to put on a disk:
    # the boot manager starts the checker instead.
    return ["shell" if arch in ARCHES else "checker", "bootmgr"]


def _secure_boots(arch):
    return ["secure_signed", "secure_refused"]


KINDS = {k.name: k for k in [
    Kind("edk2", "EDK II", debian_edk2, _shell_boots, True),
    Kind("secure-boot", "EDK II, Secure Boot", debian_secure_boot, _secure_boots,
         True, "the firmware refuses the shell"),
    Kind("u-boot", "U-Boot", debian_uboot, _shell_boots, True),
    Kind("own", "your firmware", own, _shell_boots, False),
    Kind("own-u-boot", "your U-Boot", own_uboot, _shell_boots, False),
]}
OWN = "own"  # a pflash pair the user names
OWN_UBOOT = "own-u-boot"  # a U-Boot the user names
# FIRMWARE=KIND:PATH names what PATH is where its bytes would not say.
PREFIXES = {"u-boot:": OWN_UBOOT, "edk2:": OWN}


def release_root(release, packages, root=None):
    """Where release's firmware files are: root where given, '/' for the
    system's release, else its packages unpacked from Debian's archive
    (cached; see archive.py)."""
    if root:
        if not os.path.isdir(root):
            raise FirmwareInputError(f"RELEASE_ROOT={root}: not a folder")
        return os.path.abspath(root)
    if release == targets.SYSTEM:
        return "/"
    try:
        from kavu.model import archive
    except ImportError:
        raise FirmwareInputError(f"RELEASE={release}: this Kavu cannot fetch another release's firmware; "
                                 "give RELEASE_ROOT=DIR, its packages unpacked there") from None
    try:
        return archive.binary(release, list(packages))
    except cli.Failure as e:
        raise FirmwareInputError(f"RELEASE={release}: {e}") from None


def _signed(firmware, key, cert):
    if not key and not cert:
        return firmware
    if not (key and cert):
        raise FirmwareInputError(f"{'CERT' if key else 'KEY'} is not set: give both KEY=db.key and CERT=db.pem "
                                 "(a db key of the firmware's)")
    if firmware.bootmgr != "edk2":
        raise FirmwareInputError(f"KEY={key}: the boots sign their images for an EDK II firmware's Secure Boot; "
                                 f"FIRMWARE= names {KINDS[firmware.kind].label}")
    for what, path in (("KEY", key), ("CERT", cert)):
        if not os.path.isfile(path):
            raise FirmwareInputError(f"{what}={path}: not a file")
    firmware = dataclasses.replace(firmware, key=os.path.abspath(key), cert=os.path.abspath(cert), signed=True,
                                   shell=SHELL_NONE, packages=firmware.packages + tuple(targets.SIGN))
    return dataclasses.replace(installed(firmware, [], ["sbsign", "openssl"]), passphrase=_passphrase(key))


KEY_SECONDS = 30


def _passphrase(key):
    """None for a key that needs none; Debian's published one for its test
    keys; a key locked otherwise is refused (the boots ask no one)."""
    for passphrase in ("", targets.TEST_KEY_PASSPHRASE):
        try:
            done = subprocess.run(["openssl", "pkey", "-in", key, "-passin", "pass:" + passphrase, "-noout"],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=KEY_SECONDS)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise FirmwareInputError(f"KEY={key}: openssl could not read it ({e})") from None
        if done.returncode == 0:
            return passphrase or None
    raise FirmwareInputError(f"KEY={key}: not a private key openssl reads without a passphrase; give an "
                             "unlocked copy (openssl pkey -in KEY -out db.key)")


def _shell_from(firmware, shell):
    if not shell:
        return firmware
    if shell not in SHELLS:
        raise FirmwareInputError(f"SHELL={shell}: one of {', '.join(SHELLS)} (the firmware's own UEFI Shell, or "
                                 "Debian's from the disk)")
    if firmware.shell == SHELL_NONE:
        raise FirmwareInputError(f"SHELL={shell}: the boots of {KINDS[firmware.kind].label} on {firmware.arch} "
                                 "run no shell")
    if shell == SHELL_FIRMWARE and firmware.shell != SHELL_FIRMWARE:
        raise FirmwareInputError(f"SHELL=firmware: {firmware.code or KINDS[firmware.kind].label} carries no UEFI "
                                 "Shell; SHELL=disk boots Debian's from the disk")
    return dataclasses.replace(firmware, shell=shell)


def by_name(arch, firmware="", vars_file="", shell=False, release="", root=None, key="", cert="", shell_from=""):
    """The firmware FIRMWARE= and VARS= name, as make run, make debug, make
    check and make matrix take them: '' Debian's EDK II (U-Boot where there
    is none), a Debian kind's name (u-boot, secure-boot, edk2) as release
    (the system's by default; its files under root) has it, a pflash pair
    FIRMWARE= VARS= of the user's (VARS= from QEMU's descriptor of it where
    one is), or a U-Boot of the user's (told by its bytes, or named
    u-boot:PATH). KEY= and CERT=: the boots start images signed with that
    db key. shell_from (SHELL=): firmware or disk, which shell the shell
    boot runs. With shell, a kind whose boots run no shell (make run's and
    make debug's disk is the shell's) is refused."""
    known(arch)
    try:
        release = targets.release_name(release)
    except ValueError as e:
        raise FirmwareInputError(str(e)) from None
    kind = KINDS.get(firmware or DEFAULT)
    path = firmware
    prefix = next((p for p in PREFIXES if firmware.startswith(p)), None)
    if prefix:
        kind, path = KINDS[PREFIXES[prefix]], firmware[len(prefix):]
    elif kind is None or not kind.debian or (not firmware and vars_file):
        kind = KINDS[OWN]
        if firmware and not vars_file and os.path.isfile(firmware) and _is_uboot(firmware):
            kind = KINDS[OWN_UBOOT]
    elif firmware and vars_file:
        raise FirmwareInputError(f"VARS={vars_file}: FIRMWARE={firmware} takes no VARS (VARS= goes with "
                                 "FIRMWARE=CODE.fd, a pflash firmware of your own)")
    elif not firmware and not kind.available(arch, release):
        kind = KINDS[FALLBACK]
    if shell and (kind.no_shell or key or cert):
        why = kind.no_shell or "under Secure Boot Debian's shell refuses to run"
        raise FirmwareInputError(f"FIRMWARE={kind.name}: make run and make debug boot the UEFI Shell, which "
                                 f"{kind.label} does not run ({why}); make check FIRMWARE={firmware or kind.name} "
                                 "boots it")
    if kind.debian:
        if not kind.available(arch, release):
            _offered(kind.name, arch, kind.label, release)
        packages = targets.firmware_packages(arch, (kind.name,), release)[1:]
        made = kind.firmware(arch, release=release, root=release_root(release, packages, root))
    else:
        made = kind.firmware(arch, path, vars_file)
    return _shell_from(_signed(made, key, cert), shell_from)


def _is_uboot(path):
    """A file that holds a U-Boot and no firmware volume: not a pflash code file."""
    try:
        data = cli.read_file(path, descriptors.LIMIT << 10, name=path)
    except (OSError, cli.Failure):
        return False  # own() names what is wrong with it
    try:
        return UBOOT_MARK in data and not volumes.volumes(data)
    except volumes.FirmwareError:
        return False
