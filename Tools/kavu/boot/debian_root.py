# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A fresh Debian machine of another release on this one: a root made by
debootstrap (minbase, then make and git, as a new user's machine has them),
and commands run in it as root.

The root is made once per release in the cache, in a folder of its own
under a lock and renamed into place when whole, so a run cut short leaves
nothing that looks made. Each run gets a root of its own: an overlay over
the made one, whose upper folder is removed at the run's end, so every run
starts from the same fresh machine; only the .debs apt fetched are kept
between runs, each run with a cache of its own (own_debs), so that runs at
once never wait for each other's apt lock.

Every mount (the overlay, /proc, /sys, /dev, the .deb cache) is made in a
private mount and PID namespace (unshare) that ends with the command run
in it: the kernel undoes them however the run ends, SIGKILL included, and
this machine's mount table never shows them. Nothing is ever removed across
a mount point."""
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

from kavu import cli
from kavu.model import archive

DEBOOTSTRAP_SCRIPTS = "/usr/share/debootstrap/scripts"  # a release debootstrap can make has its script there
MIRROR = "http://deb.debian.org/debian"
BASE_PACKAGES = ["make", "git"]  # what a new user installs to follow the README
MADE = ".kavu-root-made"  # in a root, written last: the root is whole
LOCK_WAIT = 900  # seconds to wait for another run making the same root
STOP_GRACE = 5  # seconds a command is given after SIGTERM before SIGKILL
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Run in the new namespaces, as sh -c SCRIPT sh ROOT COMMAND...: its mounts
# end with it. The overlay and the .deb cache come through the environment.
# The command is not the namespace's first process (which takes no signal
# it has no handler for, and inherits every orphan), this script is.
IN_ROOT = r"""set -eu
root=$1; shift
if [ -n "${KAVU_LOWER:-}" ]; then
  mount -t overlay overlay -o "lowerdir=$KAVU_LOWER,upperdir=$KAVU_UPPER,workdir=$KAVU_WORK" "$root"
fi
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
if [ -n "${KAVU_DEBS:-}" ]; then mount --bind "$KAVU_DEBS" "$root/var/cache/apt/archives"; fi
if [ -n "${KAVU_TMP:-}" ]; then mount --bind "$KAVU_TMP" "$root/tmp"; fi
status=0
chroot "$root" /usr/bin/env -i "PATH=$KAVU_PATH" HOME=/root LANG=C.UTF-8 TERM=dumb \
  DEBIAN_FRONTEND=noninteractive "$@" || status=$?
exit $status
"""
# What an overlay's options or a mount's arguments cannot hold.
UNSAFE_PATH = re.compile(r"[,:\\\s]")


class RootError(cli.Failure):
    """What went wrong, in one line."""


def cache_folder(cache=None):
    """Where the roots are kept: KAVU_ROOT_CACHE, else roots/ in Kavu's cache (archive.cache_root)."""
    given = cache or os.environ.get("KAVU_ROOT_CACHE")
    return os.path.abspath(given) if given else os.path.join(archive.cache_root(), "roots")


def check_release(release, cache=None):
    """release as debootstrap names it (trixie, sid, ...), one it can make
    or made before, or a UsageError."""
    if not re.fullmatch(r"[a-z][a-z0-9-]*", release or ""):
        raise cli.UsageError(f"RELEASE={release!r}: not a Debian release's name (e.g. trixie)")
    if not made(release, cache) and not os.path.isfile(os.path.join(DEBOOTSTRAP_SCRIPTS, release)):
        raise cli.UsageError(f"RELEASE={release}: debootstrap knows no such release "
                             f"(none in {DEBOOTSTRAP_SCRIPTS})")
    return release


def check_host(programs=("unshare", "git")):
    """The run needs root (mounts, chroot) and these programs."""
    if os.geteuid() != 0:
        raise RootError("needs root: debootstrap, chroot and the mounts of the root are root's")
    for program in programs:
        if not shutil.which(program):
            raise RootError(f"{program}: not installed (make fresh installs it with Scripts/deps.sh)")


def safe_path(path, what):
    if UNSAFE_PATH.search(path):
        raise RootError(f"{path}: {what} may hold no comma, colon, backslash or space (an overlay's "
                        "options could not name it)")
    return path


def mounts_under(path):
    """The mount points at or below path in this run's mount table."""
    real = os.path.realpath(path)
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
            if point == real or point.startswith(real.rstrip("/") + "/"):
                found.append(point)
    return found


def remove_tree(path):
    """Removes the folder at path, never across a mount point: one there is refused in one line."""
    if not os.path.lexists(path):
        return
    mounted = mounts_under(path)
    if mounted:
        raise RootError(f"{path}: not removed, {mounted[0]} is mounted there; unmount it first")
    with cli.deferred():  # a signal now waits for the removal
        shutil.rmtree(path, ignore_errors=True)


class Deadline:
    """The run's bound: each step gets what is left of it."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def left(self, step):
        left = self.end - time.monotonic()
        if left <= 0:
            raise RootError(f"{step}: not started, the run's {self.seconds} s are spent")
        return left


def run(cmd, log, deadline, step, show=None, env=None):
    """Runs cmd in a session of its own, its output appended to the file
    log (and each piece handed to show as it comes); returns its exit
    status. Past the deadline, or when the run is stopped, the session is
    ended: SIGTERM, then SIGKILL after STOP_GRACE s."""
    limit = deadline.left(step)
    with open(log, "ab") as out:
        child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 start_new_session=True, env=env)
        ended = time.monotonic() + limit
        try:
            while True:
                wait = ended - time.monotonic()
                if wait <= 0:
                    raise RootError(f"{step}: still running after {limit:.0f} s, the rest of the run's bound; "
                                    "stopped")
                ready, _, _ = select.select([child.stdout], [], [], min(wait, 1.0))
                if ready:
                    chunk = os.read(child.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    out.write(chunk)
                    if show:
                        show(chunk)
            return child.wait(max(0.1, ended - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise RootError(f"{step}: still running after {limit:.0f} s, the rest of the run's bound; stopped") \
                from None
        finally:
            with cli.deferred():
                stop(child)
            child.stdout.close()


def stop(child):
    """Ends child's session, if it is still running: SIGTERM, then SIGKILL."""
    if child.poll() is not None:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(child.pid, signal.SIGKILL)  # what it left in its session
        return
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(child.pid, signal.SIGTERM)
    try:
        child.wait(STOP_GRACE)
    except subprocess.TimeoutExpired:
        pass
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(child.pid, signal.SIGKILL)
    child.wait()


def in_root(root, command, log, deadline, step, show=None, overlay=None, debs=None, tmp=None):
    """Runs command (a list) as root in root, with /proc, /sys and /dev, in
    a mount and PID namespace of its own; overlay (lower, upper, work)
    mounts a run's own root at root first, debs is bound at apt's cache
    of .debs, tmp at /tmp. Returns the exit status."""
    env = {"PATH": PATH, "KAVU_PATH": PATH}
    if overlay:
        env.update(KAVU_LOWER=overlay[0], KAVU_UPPER=overlay[1], KAVU_WORK=overlay[2])
    for name, path in (("KAVU_DEBS", debs), ("KAVU_TMP", tmp)):
        if path:
            env[name] = path
    # --kill-child: the namespace's first process dies with unshare, and
    # with it every process in the namespace and so its mounts.
    cmd = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
           "sh", "-c", IN_ROOT, "sh", root, *command]
    return run(cmd, log, deadline, step, show, env)


def made(release, cache=None):
    """The made root of release in the cache, or None."""
    path = os.path.join(cache_folder(cache), release)
    return path if os.path.isfile(os.path.join(path, MADE)) else None


def make_root(release, log, deadline, mirror=MIRROR, cache=None, show=None):
    """The root of release, made if it is not in the cache: debootstrap
    --variant=minbase, then apt-get install make git in it. Two runs at
    once make it once; what a run cut short left is removed by the next."""
    folder = cache_folder(cache)
    safe_path(folder, "the cache folder")
    final = os.path.join(folder, release)
    if made(release, cache):
        return final, False
    check_host(("debootstrap",))
    os.makedirs(folder, exist_ok=True)
    lock = os.path.join(folder, f".{release}.making")
    with cli.exclusive(lock, f"making the {release} root", wait=LOCK_WAIT):
        if made(release, cache):
            return final, False  # made by the run we waited for
        for stale in [os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(f".{release}.part-")]:
            remove_tree(stale)
        remove_tree(final)  # there, but not whole
        part = tempfile.mkdtemp(prefix=f".{release}.part-", dir=folder)
        try:
            status = run(["debootstrap", "--variant=minbase", release, part, mirror], log, deadline,
                         f"debootstrap {release}", show)
            if status:
                raise RootError(f"debootstrap --variant=minbase {release} failed ({status})")
            shutil.copyfile("/etc/resolv.conf", os.path.join(part, "etc", "resolv.conf"))
            status = in_root(part, ["sh", "-c", "apt-get update && apt-get install -y " + " ".join(BASE_PACKAGES)],
                             log, deadline, f"apt-get install {' '.join(BASE_PACKAGES)} in the {release} root",
                             show)
            if status:
                raise RootError(f"apt-get install {' '.join(BASE_PACKAGES)} in the {release} root failed ({status})")
            with open(os.path.join(part, MADE), "w") as f:
                f.write(f"{release} from {mirror}, {time.strftime('%Y-%m-%d %H:%M:%S')}\n")
            os.rename(part, final)
        finally:
            remove_tree(part)
    return final, True


@contextlib.contextmanager
def own_debs(shared, folder):
    """A run's own cache of .debs at folder for the block, holding those of
    the shared cache (hard links: same bytes, no copy), whose apt lock no
    other run at once contends for; the .debs the run fetched are linked
    into the shared cache at the end (a name there already stays as it is:
    another run's of the same package). apt moves a .deb into place only
    when whole, so each one linked is whole."""
    os.makedirs(os.path.join(folder, "partial"))
    for name in os.listdir(shared):
        if name.endswith(".deb"):
            os.link(os.path.join(shared, name), os.path.join(folder, name))
    try:
        yield folder
    finally:
        for name in os.listdir(folder):
            if name.endswith(".deb") and os.path.isfile(os.path.join(folder, name)):
                with contextlib.suppress(FileExistsError):
                    os.link(os.path.join(folder, name), os.path.join(shared, name))


@contextlib.contextmanager
def fresh_copy(base):
    """A run's own root over the made one at base: (root, overlay, tmp)
    for in_root, the overlay's upper folder (where a run writes) and its
    /tmp (not on the overlay, as a machine's is not: an overlay's upper
    folder cannot be on one) removed at the end of the block. The folders
    of runs killed before their clean-up are removed first (those whose
    lock no live run holds)."""
    runs = os.path.join(os.path.dirname(base), ".runs")
    os.makedirs(runs, exist_ok=True)
    prefix = f"{os.path.basename(base)}-"
    cli.sweep(os.path.join(runs, prefix + "*"), lambda folder: os.path.join(folder, cli.LOCK))
    folder = tempfile.mkdtemp(prefix=prefix, dir=runs)
    fd = None
    try:
        fd = cli.hold(folder, "a run in a fresh root")
        upper, work, root, tmp = (os.path.join(folder, n) for n in ("upper", "work", "root", "tmp"))
        for path in (upper, work, root, tmp):
            os.mkdir(path)
        os.chmod(tmp, 0o1777)
        yield root, (base, upper, work), tmp
    finally:
        try:
            remove_tree(folder)
        finally:
            if fd is not None:
                os.close(fd)


def clone(repo, dest):
    """The committed HEAD of the checkout at repo, cloned at dest (a new
    folder) as CI clones it, that commit alone (its history, which nothing
    in the root reads, cost git twice as much); returns the commit."""
    got = subprocess.run(["git", "-C", repo, "rev-parse", "--verify", "HEAD^{commit}"], capture_output=True,
                         text=True, timeout=60)
    if got.returncode:
        raise RootError(f"{repo}: not a git checkout with a commit: {' '.join(got.stderr.split())[:200]}")
    commit = got.stdout.strip()
    for cmd in (["git", "init", "-q", dest], ["git", "-C", dest, "fetch", "-q", "--depth=1", "--no-tags", repo, commit],
                ["git", "-C", dest, "checkout", "-q", "--detach", commit]):
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        if done.returncode:
            raise RootError(f"{' '.join(cmd[:4])} ... failed: {' '.join(done.stderr.split())[:200]}")
    return commit


def changed(repo):
    """Whether the checkout at repo has changes not committed (they are not in the clone)."""
    done = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"],
                          capture_output=True, text=True, timeout=60)
    return bool(done.stdout.strip())
