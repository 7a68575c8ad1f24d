# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A tiny root for the tests of make fresh's machinery: this machine's sh,
env, sleep, cat and sed with the libraries ldd names, and the folders a run
mounts on; and what is needed to tell what a run in it left."""
import contextlib
import os
import re
import shutil
import subprocess

PROGRAMS = ["/bin/sh", "/usr/bin/env", "/bin/sleep", "/bin/cat", "/bin/sed"]
AS_ROOT = os.geteuid() == 0 and shutil.which("unshare")


def root_mounted():
    """Whether / is a mount point: a mount namespace is made private from
    there, which a chroot of a plain folder cannot do."""
    try:
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == "/" for line in f)
    except OSError:
        return False


def tiny_root(root):
    """A root holding PROGRAMS and the libraries ldd names for them, and
    the folders in_root mounts on."""
    for name in ("bin", "sbin", "lib", "lib64"):  # a merged /usr, as here
        if os.path.islink("/" + name):
            os.symlink(os.readlink("/" + name), os.path.join(root, name))
    files = set(PROGRAMS)
    for program in PROGRAMS:
        listed = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
        files.update(re.findall(r"(/\S+) \(0x", listed))
    for path in sorted(files):
        real = os.path.realpath(path)
        os.makedirs(os.path.dirname(root + real), exist_ok=True)
        shutil.copy2(real, root + real)
        # The name as the program or its loader asks for it, in its folder as the root resolves it.
        named = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        if not os.path.lexists(root + named):
            os.makedirs(os.path.dirname(root + named), exist_ok=True)
            os.symlink(real, root + named)
    for folder in ("proc", "sys", "dev", "tmp", "var/cache/apt/archives"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    os.chmod(root, 0o755)


def processes_under(path):
    """The processes whose root is path or below it (what a run left running)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                root = os.readlink(f"/proc/{entry}/root")
                if root == path or root.startswith(path.rstrip("/") + "/"):
                    found.append(int(entry))
    return found
