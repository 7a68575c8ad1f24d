"""Disk images laid out as a USB stick for UEFI: a GPT with one EFI System
Partition holding a FAT file system. Built with sfdisk and mtools in an
ordinary file, so no loop mount and no privileges are needed."""
import os
import subprocess
import tempfile

SECTOR = 512
START = 2048  # the partition's first sector: 1 MiB, where partitioning tools align it
GPT_BACKUP = 33  # sectors at the disk's end: the backup partition table and its header
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"  # EFI System Partition (UEFI 2.10, 5.3.3)
SIZE = 64 << 20  # large enough for FAT32 with one-sector clusters; sparse on the host


class DiskError(Exception):
    pass


def partition(path):
    """The mtools name of the FAT partition on the disk at path."""
    return f"{path}@@{START * SECTOR}"


def run(*cmd, stdin=None):
    done = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise DiskError(f"{cmd[0]} failed: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout


def make(path, files, size=SIZE, label="KAVU"):
    """Writes a disk image at path whose partition holds files, given as
    {path on the disk with '/' between names: bytes}."""
    if os.path.exists(path):
        os.remove(path)
    with open(path, "wb") as f:
        f.truncate(size)
    sectors = size // SECTOR - START - GPT_BACKUP
    run("sfdisk", "--quiet", path, stdin=f"label: gpt\nstart={START}, size={sectors}, type={ESP_TYPE}\n".encode())
    # FAT32; the hidden sectors say where the partition starts on the disk.
    run("mformat", "-i", partition(path), "-F", "-T", str(sectors), "-H", str(START), "-v", label, "::")
    directories = sorted({"/".join(name.split("/")[:depth]) for name in files
                          for depth in range(1, name.count("/") + 1)})
    if directories:
        run("mmd", "-i", partition(path), *[f"::/{d}" for d in directories])
    with tempfile.TemporaryDirectory() as staging:
        for name, data in files.items():
            local = os.path.join(staging, name.replace("/", "_"))
            with open(local, "wb") as f:
                f.write(data)
            run("mcopy", "-i", partition(path), "-o", local, f"::/{name}")


def read(path, name):
    """The bytes of the file name on the disk at path."""
    return run("mcopy", "-i", partition(path), "-n", f"::/{name}", "-")


def names(path):
    """Every file on the disk, as '/'-separated paths."""
    listing = run("mdir", "-i", partition(path), "-/", "-b", "::/").decode()
    return sorted(line[len("::/"):] for line in listing.splitlines() if line and not line.endswith("/"))
