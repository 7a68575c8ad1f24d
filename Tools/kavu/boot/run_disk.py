# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The disk make run boots, make debug and the bench too: Kavu.efi and a
startup.nsh that runs it with ARGS as typed, says its status and powers
off; the shell as the disk's boot file where the firmware has none of its
own; where the target has no UEFI Shell at all, the checker as the boot
file, which runs Kavu.efi beside it and ends the boot with its summary."""
import dataclasses
import os

from kavu import cli
from kavu.boot import stick
from kavu.formats import transcript, volumes
from kavu.model import firmwares

AFTER = ["reset -s"]  # also where no disk holds the mark
# An image or a shell is far smaller than this; a user-named file larger
# (or a FIFO, a device) is refused before it is read.
IMAGE_LIMIT = 64 << 20


def body(args):
    return [f"Kavu.efi {args}".rstrip(), "echo Kavu returned %lasterror%"]


def read(path, what):
    if not path:
        raise cli.Failure(f"no {what} given")
    try:
        return cli.read_file(path, IMAGE_LIMIT, name=f"{what} {path}")
    except OSError as e:
        raise cli.Failure(f"{what} {path}: {e.strerror}") from None


def nothing_to_boot(firmware):
    """What ends a boot whose firmware was to start its own shell and found
    nothing to boot (EDK II since 2025.05 does not start it by itself), or None."""
    return transcript.BDS_NOTHING_TO_BOOT if firmware.shell_inside and firmware.bootmgr == "edk2" else None


def own_shell(firmware, folder):
    """(the firmware's own UEFI Shell, taken out of it into folder, the
    firmware as it boots that shell as the disk's boot file)."""
    shell = os.path.join(folder, "Shell.efi")
    try:
        cli.write_file(shell, volumes.extract(cli.read_file(firmware.code, name=firmware.code)))
    except volumes.FirmwareError as e:
        raise firmwares.FirmwareInputError(f"{firmware.code}: {e}") from None
    return shell, dataclasses.replace(firmware, shell=firmwares.SHELL_OWN_ON_DISK)


def files(firmware, kavu, shell=None, checker=None, args=""):
    """(the disk's files {path: bytes}, what ends the boot or None: the
    power-off) for the firmware: kavu, and shell or checker (paths) where
    the firmware needs one. Bad ARGS is a cli.UsageError."""
    image = read(kavu, "Kavu image")
    if firmware.arch not in firmwares.ARCHES:
        # No shell: the boot manager starts the checker, which runs \Kavu.efi.
        checker = read(checker, f"checker (KavuCheck.efi, where {firmware.arch} has no shell)")
        return {"EFI/BOOT/" + firmwares.REMOVABLE[firmware.arch]: checker, "Kavu.efi": image}, transcript.SUMMARY_SEEN
    shell = None if firmware.shell_inside else read(shell, "shell (the boot file with FIRMWARE=)")
    try:
        return stick.own_files(firmware.arch, {"Kavu.efi": image}, body(args), shell, AFTER), None
    except ValueError as e:
        raise cli.UsageError(f"ARGS={args!r}: {e}") from None
