# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of files a boot must leave as they were, or must have written:
the firmware's files on the host, the disks beside the stick, and the
result file the stick's script writes."""
import hashlib

from kavu.boot import disk
from kavu.judge.record import CheckFailed, shown


def sha256(path):
    """The SHA-256 of the host file at path, in hex (what the scenario records)."""
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def files_untouched(boot, record="files"):
    """Each file the scenario recorded (path: sha256) is as before the boot."""
    for path, digest in boot.recorded(record).items():
        try:
            now = sha256(path)
        except OSError as e:
            raise CheckFailed(f"{path}: {e.strerror}") from None
        if now != digest:
            raise CheckFailed(f"{path} was written during the boot (sha256 {digest[:12]}... now {now[:12]}...)")


def disks_untouched(boot, record="disks"):
    """Each disk the scenario recorded ({image: {name: sha256}}) holds the
    same files after the boot, and no more."""
    for image, files in boot.recorded(record).items():
        try:
            now = disk.hashes(image)
        except disk.DiskError as e:
            raise CheckFailed(f"{image}: {e}") from None
        if now != files:
            changed = sorted(set(now) ^ set(files) | {n for n in now if n in files and now[n] != files[n]})
            raise CheckFailed(f"{image} changed during the boot: {', '.join(changed)}")


def result_file(boot, image, name, starts, ends, holds=()):
    """The file the stick's script wrote on the stick starts and ends as
    given and holds each of holds."""
    try:
        got = disk.read(image, name)
    except disk.DiskError as e:
        raise CheckFailed(f"\\{name} on {image}: {e}") from None
    if not got.startswith(starts):
        raise CheckFailed(f"\\{name} starts {shown(got[:len(starts) + 20])}, expected {shown(starts)}")
    if not got.endswith(ends):
        raise CheckFailed(f"\\{name} ends {shown(got[-len(ends) - 20:])}, expected {shown(ends)}")
    missing = [h for h in holds if h not in got]
    if missing:
        raise CheckFailed(f"\\{name} lacks {shown(missing[0])}; it holds {shown(got, 400)}")
