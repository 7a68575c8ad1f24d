# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Disk images laid out for UEFI: one EFI System Partition holding a FAT
file system, in a GPT on a fixed disk (FAT32), in an MBR on a removable
medium, a USB stick (FAT16). Built with sfdisk and mtools in an ordinary
file, so no loop mount and no privileges are needed.

A stick is not a GPT: U-Boot reads a disk's partition table again for every
file read, and the shell reads its script one character per read. A GPT's
table of 128 entries (the 16,384 bytes UEFI reserves for it) made the
stick's script start 12 s late over USB; the MBR's one sector does not."""
import contextlib
import hashlib
import os
import subprocess
import tempfile

from kavu import cli

SECTOR = 512
START = 2048  # the partition's first sector: 1 MiB, where partitioning tools align it
GPT_BACKUP = 33  # sectors at the disk's end: the backup partition table and its header
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"  # EFI System Partition (UEFI 2.10, 5.3.3)
ESP_OSTYPE = 0xEF  # the same in an MBR (UEFI 2.10, 5.2.2)
# FAT32 wants at least 65,525 clusters: with one-sector clusters, a 33 MiB
# partition. Fixed disks get FAT32, as UEFI has the system partition; a
# removable medium may hold FAT12, FAT16 or FAT32, so a stick is smaller,
# FAT16, and cheaper to copy and hash.
SIZE = 64 << 20  # FAT32 with one-sector clusters; sparse on the host
STICK_SIZE = 8 << 20  # FAT16, room for a shell of a few MiB
FAT32_SECTORS = 65525 + 2 * 512 + 32  # the fewest sectors FAT32 takes: clusters, two FATs, reserved ones


class DiskError(cli.Failure):
    pass


def partition(path):
    """The mtools name of the FAT partition on the disk at path (which must
    not hold '@': mtools reads '@@' as the start of an offset)."""
    return f"{path}@@{START * SECTOR}"


@contextlib.contextmanager
def mtools_name(path):
    """partition(path) for mtools, through a link of a plain name where the
    path holds an '@'."""
    if "@" not in path:
        yield partition(path)
        return
    with tempfile.TemporaryDirectory() as links:
        link = os.path.join(links, "disk.img")
        os.symlink(os.path.abspath(path), link)
        yield partition(link)


def writable(path):
    """Refuses, before anything is written, a path that exists and is not a
    regular file, also through a link: an image is never written over a
    device node (a stick is written with dd, after), a folder or a FIFO."""
    try:
        cli.regular_target(path)
    except cli.Failure as e:
        raise DiskError(str(e)) from None


def run(*cmd, stdin=None):
    done = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        # One line: the tool's first words (mtools repeats itself for each FAT copy).
        said = next((line.strip() for line in done.stderr.decode(errors="replace").splitlines() if line.strip()),
                    f"exit status {done.returncode}")
        raise DiskError(f"{cmd[0]} failed: {said}")
    return done.stdout


def make(path, files, size=SIZE, label="KAVU", removable=False):
    """Writes a disk image at path whose partition holds files, given as
    {path on the disk with '/' between names: bytes}: in a GPT, or an MBR
    if removable; FAT32 where size allows it, else (removable media only)
    FAT16 or FAT12. Only a regular file at path is replaced, and only once
    the new image is whole: until then it is built under a temporary name."""
    if not removable and size // SECTOR - START - GPT_BACKUP < FAT32_SECTORS:
        raise DiskError(f"{size} bytes: too small for FAT32, which a fixed disk's system partition holds")
    writable(path)
    with cli.replacing(path) as temp:
        _build(temp, path, files, size, label, removable)


def _build(path, final, files, size, label, removable):
    with open(path, "wb") as f:
        f.truncate(size)
    if removable:
        sectors = size // SECTOR - START
        table = f"label: dos\nstart={START}, size={sectors}, type={ESP_OSTYPE:x}\n"
    else:
        sectors = size // SECTOR - START - GPT_BACKUP
        table = f"label: gpt\nstart={START}, size={sectors}, type={ESP_TYPE}\n"
    # An image, not a device: no kernel to tell of it (sfdisk waits a quarter second for that).
    run("sfdisk", "--quiet", "--no-tell-kernel", path, stdin=table.encode())
    # One-sector clusters; the hidden sectors say where the partition starts on the disk.
    fat32 = ["-F"] if sectors >= FAT32_SECTORS else []
    with mtools_name(path) as fat:
        run("mformat", "-i", fat, *fat32, "-c", "1", "-T", str(sectors), "-H", str(START), "-v", label, "::")
        directories = sorted({"/".join(name.split("/")[:depth]) for name in files
                              for depth in range(1, name.count("/") + 1)})
        if directories:
            run("mmd", "-i", fat, *[f"::/{d}" for d in directories])
        with tempfile.TemporaryDirectory() as staging:
            for name, data in files.items():
                local = os.path.join(staging, name.replace("/", "_"))
                with open(local, "wb") as f:
                    f.write(data)
                try:
                    run("mcopy", "-i", fat, "-o", local, f"::/{name}")
                except DiskError as e:
                    raise DiskError(f"{name} ({len(data)} bytes) not written to the {size >> 20} MiB disk {final}: "
                                    f"{e}") from None


def read(path, name):
    """The bytes of the file name on the disk at path."""
    with mtools_name(path) as fat:
        return run("mcopy", "-i", fat, "-n", f"::/{name}", "-")


def hashes(path):
    """{name: sha256 of its bytes} of every file on the disk image at path."""
    return {n: hashlib.sha256(read(path, n)).hexdigest() for n in names(path)}


def names(path):
    """Every file on the disk, as '/'-separated paths."""
    with mtools_name(path) as fat:
        listing = run("mdir", "-i", fat, "-/", "-b", "::/").decode()
    return sorted(line[len("::/"):] for line in listing.splitlines() if line and not line.endswith("/"))
