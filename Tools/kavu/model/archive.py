# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Debian's archive, any release, without touching the system: a private
apt folder per release under the cache (its sources the system's own
archive host and keyring, its lists, its downloads; the system's apt
state and pins are never read or written), the release's binary packages
unpacked into a cached root, and its source packages.

  binary(release, packages, cache=None) -> the root folder they are unpacked in (cached)
  source(release, package, into, log, version=None, cache=None) -> the unpacked tree
  update(release, cache=None, log=None) -> the release's Apt

A release is a suite name (bookworm, trixie, sid, ...). A stable one
brings its -updates and -security suites too where the system's sources
have such suites. Each folder in the cache is made under a lock, in a
.part- folder renamed into place when whole: two runs at once make it
once, and a run cut short leaves nothing that looks made.

The cache is ${XDG_CACHE_HOME:-~/.cache}/kavu (KAVU_KIT_CACHE overrides
it), so make clean keeps it."""
import contextlib
import dataclasses
import fcntl
import functools
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Tuple

from kavu import cli

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
SOURCES = ("/etc/apt/sources.list", "/etc/apt/sources.list.d")
MADE = "kavu-kit-made"  # in a cache folder, written last: the folder is whole
LOCK_WAIT = 900         # seconds to wait for another run making the same folder
STEP_LIMIT = 600        # seconds any one step may take
LISTS_AGE = 24 * 3600   # lists older than this are fetched again
# Suites with no -updates or -security beside them.
ROLLING = ("sid", "unstable", "experimental", "rc-buggy")
RELEASE_NAME = re.compile(r"[a-z][a-z0-9.-]{0,39}")
PACKAGE_NAME = re.compile(r"[a-z0-9][a-z0-9.+-]+")


class ArchiveError(cli.Failure):
    """What went wrong, in one line."""


def cache_root(cache=None):
    given = cache or os.environ.get("KAVU_KIT_CACHE")
    if given:
        return os.path.abspath(given)
    return cli.cache_home()


# --- Steps -------------------------------------------------------------------


def below(pid):
    """The processes below pid (its children, theirs, ...), read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue  # ended while read
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def kill_tree(pid):
    """SIGKILL to pid and every process below it. Each is stopped first, so
    that none starts another, or leaves one orphaned, while the tree is read."""
    stopped = []
    while True:
        new = [p for p in [pid, *below(pid)] if p not in stopped]
        if not new:
            break
        for p in new:
            with contextlib.suppress(ProcessLookupError):
                os.kill(p, signal.SIGSTOP)
        stopped += new
    for p in stopped:
        with contextlib.suppress(ProcessLookupError):
            os.kill(p, signal.SIGKILL)


def run(cmd, log, cwd=None, env=None, limit=STEP_LIMIT, check=True):
    """Runs cmd, its output appended to log, in this run's process group, so
    that a signal to the group (Ctrl-C, make's, a CI's cancel) reaches all of
    it; it and all below it are killed when the run is cut short otherwise
    or takes over limit s. Returns its status (with check, only 0)."""
    with open(log, "a") as out:
        out.write("$ " + " ".join(cmd) + "\n")
        out.flush()
        child = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
        try:
            code = child.wait(limit)
        except subprocess.TimeoutExpired:
            raise ArchiveError(f"{cmd[0]} took over {limit} s (log: {log})")
        finally:
            if child.poll() is None:
                kill_tree(child.pid)
                child.wait()
    if code and check:
        raise ArchiveError(f"{' '.join(cmd[:3])} ... failed ({code}); the end of {log}:\n{tail(log)}")
    return code


def output(cmd, what, limit=120):
    """cmd's standard output; its failure in one line naming what."""
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=limit,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise ArchiveError(f"{what}: {cmd[0]} took over {limit} s") from None
    if done.returncode:
        said = done.stderr.strip().splitlines()
        raise ArchiveError(f"{what}: {said[-1] if said else f'{cmd[0]} failed ({done.returncode})'}")
    return done.stdout


def tail(log, lines=15):
    with open(log, errors="replace") as f:
        text = f.read().splitlines()
    errors = [t for t in text if re.search(r"error|undefined", t, re.I) and not t.startswith('"')]
    return "\n".join((errors or text)[-lines:])


class Lock:
    """An exclusive lock on path, waited for at most LOCK_WAIT s."""

    def __init__(self, path):
        self.file = open(path, "a")
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            try:
                fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > deadline:
                    self.file.close()
                    raise ArchiveError(f"{path}: held by another run for over {LOCK_WAIT} s")
                time.sleep(0.2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.file.close()


@contextlib.contextmanager
def making(final):
    """A .part- folder to make final in, yielded, then renamed to final
    once whole; None when final is made already (by this run or the one
    waited for). Nothing half-made outlives a run."""
    if os.path.isfile(os.path.join(final, MADE)):
        yield None
        return
    root = os.path.dirname(final)
    os.makedirs(root, exist_ok=True)
    with Lock(final + ".lock"):
        if os.path.isfile(os.path.join(final, MADE)):
            yield None
            return
        # Nobody else holds the lock: anything half-made is left over.
        for stale in glob.glob(glob.escape(final) + ".part-*") + ([final] if os.path.exists(final) else []):
            shutil.rmtree(stale, ignore_errors=True)
        part = tempfile.mkdtemp(prefix=os.path.basename(final) + ".part-", dir=root)
        try:
            yield part
            with open(os.path.join(part, MADE), "w") as f:
                f.write(f"{os.path.basename(final)}\n")
            os.rename(part, final)
        finally:
            shutil.rmtree(part, ignore_errors=True)


# --- The system's sources -------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Entry:
    """One archive the system's apt reads: its URI, suite and keyring."""
    uri: str
    suite: str
    keyring: str


ONE_LINE = re.compile(r"\s*deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)")


def _one_line_entries(text):
    for line in text.splitlines():
        found = ONE_LINE.match(line.split("#", 1)[0])
        if found:
            options = dict(o.partition("=")[::2] for o in (found.group(1) or "").split())
            yield Entry(found.group(2), found.group(3), options.get("signed-by", ""))


def _deb822_entries(text):
    for stanza in stanzas(text):
        found = {k.lower(): v for k, v in stanza.items()}
        if "deb" not in found.get("types", "").split() or found.get("enabled", "yes").lower() == "no":
            continue
        for uri in found.get("uris", "").split():
            for suite in found.get("suites", "").split():
                yield Entry(uri, suite, found.get("signed-by", ""))


def system_entries():
    """The system's binary archives, from sources.list and sources.list.d."""
    found = []
    paths = [SOURCES[0]] + sorted(glob.glob(os.path.join(SOURCES[1], "*.list")) +
                                  glob.glob(os.path.join(SOURCES[1], "*.sources")))
    for path in paths:
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        found += _deb822_entries(text) if path.endswith(".sources") else _one_line_entries(text)
    return found


def hosts(entries=None):
    """(the archive's URI, the security archive's URI or None, the keyring)
    the system reads Debian from: the first archive of a suite without a
    dash, the first of a -security suite."""
    entries = system_entries() if entries is None else entries
    main = next((e for e in entries if "-" not in e.suite and "/" not in e.suite), None)
    if main is None:
        raise ArchiveError(f"no Debian archive in {SOURCES[0]} or {SOURCES[1]}/ to take the host from")
    security = next((e for e in entries if e.suite.endswith("-security")), None)
    keyring = main.keyring if main.keyring.startswith("/") else KEYRING
    return main.uri, security.uri if security else None, keyring


def system_release(entries=None):
    """The release the system reads: the suite of its first Debian archive."""
    entries = system_entries() if entries is None else entries
    return next(e.suite for e in entries if "-" not in e.suite and "/" not in e.suite and e.uri == hosts(entries)[0])


def suites(release, entries=None):
    """[(URI, suite)] that make up release: the release's own suite; for a
    stable one its -updates and -security where the system has such suites."""
    entries = system_entries() if entries is None else entries
    main, security, _ = hosts(entries)
    found = [(main, release)]
    if release not in ROLLING:
        if any(e.suite.endswith("-updates") for e in entries):
            found.append((main, f"{release}-updates"))
        if security:
            found.append((security, f"{release}-security"))
    return found


# --- A release's private apt -------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Apt:
    """A release's private apt: its folder and the options that point apt there."""
    release: str
    folder: str
    options: Tuple[str, ...]

    def get(self, *args):
        return ["apt-get", *self.options, "-q", *args]

    def cache(self, *args):
        return ["apt-cache", *self.options, *args]


def apt(release, cache=None):
    """The private apt folder of release (made, not updated)."""
    if not RELEASE_NAME.fullmatch(release or ""):
        raise cli.UsageError(f"{release!r}: not a Debian release's name (bookworm, trixie, sid, ...)")
    folder = os.path.join(cache_root(cache), "apt", release)
    for part in ("lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(folder, part), exist_ok=True)
    _, _, keyring = hosts()
    lines = "".join(f"{kind} [signed-by={keyring}] {uri} {suite} main\n"
                    for uri, suite in suites(release) for kind in ("deb", "deb-src"))
    listing = os.path.join(folder, "sources.list")
    if not os.path.isfile(listing) or cli.read_file(listing) != lines.encode():
        cli.write_file(listing, lines)
    options = ("-o", f"Dir::Etc::SourceList={listing}", "-o", "Dir::Etc::SourceParts=/dev/null",
               "-o", f"Dir::State::Lists={folder}/lists", "-o", f"Dir::Cache={folder}/cache",
               "-o", "Dir::State::status=/dev/null", "-o", "Dir::Etc::Preferences=/dev/null",
               "-o", "Dir::Etc::PreferencesParts=/dev/null",
               # Its folders are the user's: apt's own unprivileged user may not reach them.
               *(("-o", "APT::Sandbox::User=root") if os.geteuid() == 0 else ()))
    return Apt(release, folder, options)


def _fresh(folder):
    stamp = os.path.join(folder, "updated")
    return os.path.isfile(stamp) and time.time() - os.path.getmtime(stamp) < LISTS_AGE


def update(release, cache=None, log=None, force=False):
    """release's private apt, its lists fetched (again where older than
    LISTS_AGE, or with force)."""
    where = apt(release, cache)
    if force or not _fresh(where.folder):
        with Lock(os.path.join(where.folder, "apt.lock")):
            if force or not _fresh(where.folder):
                log = log or os.path.join(where.folder, "apt.log")
                start = os.path.getsize(log) if os.path.isfile(log) else 0
                status = run(where.get("update"), log, check=False)
                failed = _update_failed(where, log, start, status)
                stamp = os.path.join(where.folder, "updated")
                if failed is None:
                    cli.write_file(stamp, f"{time.time()}\n")
                elif isinstance(failed, cli.UsageError) or not os.path.isfile(stamp):
                    raise failed
                else:  # offline, say: the lists fetched before still name what the cache holds
                    when = time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(stamp)))
                    print(f"archive: {failed}; the lists of {when} are used", file=sys.stderr, flush=True)
    return where


def _update_failed(where, log, start, status):
    """What went wrong in apt-get update (its output in log from start),
    in one line, or None: a release the archive does not have (its private
    folder goes), else apt's last error, or a list it could not fetch
    (apt then keeps the old ones and exits 0)."""
    with open(log, errors="replace") as f:
        f.seek(start)
        lines = f.read().splitlines()
    errors = [line[3:].strip() for line in lines if line.startswith("E: ")]
    unfetched = [line[3:].strip() for line in lines if line.startswith("W: Failed to fetch")]
    main, suite = suites(where.release)[0]
    if any(f" {suite} Release" in e and "does not have a Release file" in e for e in errors):
        shutil.rmtree(where.folder, ignore_errors=True)
        return cli.UsageError(f"{where.release}: not a release in Debian's archive ({main})")
    if status or errors:
        return ArchiveError(f"apt-get update for {where.release} failed: {errors[-1] if errors else 'see ' + log}")
    if unfetched:
        return ArchiveError(f"apt-get update for {where.release}: {' '.join(unfetched[0].split())}")
    return None


# --- Binary packages -------------------------------------------------------------


def fields(text):
    """The fields of the first stanza of a Debian control text (deb822:
    Sources, .dsc, .sources), folded lines joined by newlines, comments
    left out."""
    found, key = {}, None
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if found:
                break
            continue
        if line[:1].isspace() and key:
            found[key] += "\n" + line.strip()
        elif ":" in line:
            key, _, value = line.partition(":")
            found[key.strip()] = value.strip()
    return found


def stanzas(text):
    """Each stanza's fields in a Debian control text."""
    return [fields(s) for s in re.split(r"\n\s*\n", text) if s.strip()]


def versions(where, packages):
    """{package: the version release has}, each package checked to be there."""
    for package in packages:
        if not PACKAGE_NAME.fullmatch(package):
            raise cli.UsageError(f"{package!r}: not a Debian package's name")
    done = subprocess.run(where.cache("show", "--no-all-versions", *packages), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, timeout=120, stdin=subprocess.DEVNULL)
    found = {}
    for shown in stanzas(done.stdout):
        found.setdefault(shown.get("Package"), shown.get("Version"))
    missing = [p for p in packages if not found.get(p)]
    if missing:
        raise ArchiveError(f"{', '.join(missing)}: not in Debian {where.release}")
    return {p: found[p] for p in packages}


def binary(release, packages, cache=None):
    """Debian release's binary packages unpacked (dpkg-deb -x) into one
    root folder in the cache, made once per release and set of versions
    (its folder's packages file lists them); returns the root. Whole or
    absent."""
    where = update(release, cache)
    with Lock(os.path.join(where.folder, "apt.lock")):
        wanted = versions(where, sorted(set(packages)))
    key = hashlib.sha256("".join(f"{p}={v}\n" for p, v in wanted.items()).encode()).hexdigest()[:16]
    final = os.path.join(cache_root(cache), "root", f"{release}-{key}")
    with making(final) as part:
        if part is None:
            return os.path.join(final, "root")
        log = final + ".log"
        open(log, "w").close()
        debs = os.path.join(part, "debs")
        os.makedirs(debs)
        with Lock(os.path.join(where.folder, "apt.lock")):
            run(where.get("download", *(f"{p}={v}" for p, v in wanted.items())), log, cwd=debs)
        root = os.path.join(part, "root")
        for deb in sorted(glob.glob(os.path.join(debs, "*.deb"))):
            run(["dpkg-deb", "-x", deb, root], log)
        with open(os.path.join(part, "packages"), "w") as f:
            f.write("".join(f"{p} {v}\n" for p, v in wanted.items()))
        shutil.rmtree(debs)
    return os.path.join(final, "root")


# --- Source packages -------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class SourceFile:
    name: str
    size: int
    sha256: str
    md5: str


@dataclasses.dataclass(frozen=True)
class Source:
    """A source package as the release's Sources index lists it."""
    package: str
    version: str
    format: str
    files: Tuple[SourceFile, ...]
    text: str  # the index's stanza

    @property
    def dsc(self):
        return next(f for f in self.files if f.name.endswith(".dsc"))


def source_record(where, package, version=None):
    """The Sources stanza of package (at version, else the release's newest)."""
    if not PACKAGE_NAME.fullmatch(package):
        raise cli.UsageError(f"{package!r}: not a Debian source package's name")
    text = output(where.cache("showsrc", "--only-source", package), f"the source of {package} in {where.release}")
    texts = [s for s in re.split(r"\n\s*\n", text) if s.strip()]
    chosen = [(f, s) for f, s in zip(map(fields, texts), texts) if f.get("Package") == package and
              (version is None or f.get("Version") == version)]
    if not chosen:
        at = f" {version}" if version else ""
        raise ArchiveError(f"{package}{at}: no such source package in Debian {where.release}")
    if version is None:
        chosen.sort(key=functools.cmp_to_key(lambda a, b: compare_versions(a[0]["Version"], b[0]["Version"])))
    record, stanza = chosen[-1]
    return Source(package, record["Version"], record.get("Format", "1.0"), _files(record, package), stanza)


def compare_versions(a, b):
    """-1, 0 or 1 as Debian version a sorts before, with or after b (dpkg's order)."""
    if a == b:
        return 0
    lower = subprocess.run(["dpkg", "--compare-versions", a, "lt", b], timeout=30).returncode == 0
    return -1 if lower else 1


def _files(record, package):
    md5 = {}
    for line in record.get("Files", "").splitlines():
        words = line.split()
        if len(words) == 3:
            md5[words[2]] = words[0]
    files = []
    for line in record.get("Checksums-Sha256", "").splitlines():
        words = line.split()
        if len(words) == 3:
            if not re.fullmatch(r"[0-9a-f]{64}", words[0]) or not words[1].isdigit() or "/" in words[2]:
                raise ArchiveError(f"{package}: a file line in the Sources index that is not one: {line!r}")
            files.append(SourceFile(words[2], int(words[1]), words[0], md5.get(words[2], "")))
    if not any(f.name.endswith(".dsc") for f in files) or len(files) < 2:
        raise ArchiveError(f"{package}: the Sources index lists no .dsc and sources with checksums")
    return tuple(files)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def checked(folder, record, skip=()):
    """Each file of record in folder, its size and SHA-256 as the index says
    (those named in skip aside)."""
    for f in record.files:
        if f.name in skip:
            continue
        path = os.path.join(folder, f.name)
        if not os.path.isfile(path):
            raise ArchiveError(f"{record.package} {record.version}: {f.name} was not downloaded")
        if os.path.getsize(path) != f.size or sha256_of(path) != f.sha256:
            raise ArchiveError(f"{record.package} {record.version}: {f.name} is not the file the archive's "
                               "index lists (size or SHA-256 differ)")


def assembled_dsc(record):
    """A .dsc for record from the index's stanza: what dpkg-source needs to
    unpack the files the index lists, each checksum in it."""
    keep = ("Format", "Source", "Binary", "Architecture", "Version", "Maintainer", "Uploaders", "Homepage",
            "Standards-Version", "Build-Depends", "Build-Depends-Indep", "Build-Depends-Arch")
    shown = fields(record.text)
    shown["Source"] = record.package
    lines = []
    for key in keep:
        if key in shown:
            value = shown[key].replace("\n", "\n ")
            lines.append(f"{key}: {value}")
    sources = [f for f in record.files if not f.name.endswith(".dsc")]
    lines.append("Checksums-Sha256:")
    lines += [f" {f.sha256} {f.size} {f.name}" for f in sources]
    if all(f.md5 for f in sources):
        lines.append("Files:")
        lines += [f" {f.md5} {f.size} {f.name}" for f in sources]
    return "\n".join(lines) + "\n"


def source(release, package, into, log, version=None, cache=None):
    """Debian release's source package (at version, else its newest)
    downloaded into into/download, each file checked against the index,
    and unpacked with its patches as into/PACKAGE; returns that folder and
    the record. Where the archive does not serve the .dsc, one is
    assembled from the index's stanza."""
    where = update(release, cache, log)
    with Lock(os.path.join(where.folder, "apt.lock")):
        record = source_record(where, package, version)
        download = os.path.join(into, "download")
        os.makedirs(download, exist_ok=True)
        status = run(where.get("source", "--download-only", f"{package}={record.version}"), log, cwd=download,
                     check=False)
    dsc = os.path.join(download, record.dsc.name)
    missing = [f.name for f in record.files if f != record.dsc and not os.path.isfile(os.path.join(download, f.name))]
    if status and missing:
        raise ArchiveError(f"{package} {record.version} ({release}): the archive did not serve {missing[0]} "
                           f"(apt-get source failed; log: {log})")
    if status or not os.path.isfile(dsc):
        # Each other file must be there, whole: only the .dsc may be missing.
        checked(download, record, skip={record.dsc.name})
        with open(log, "a") as f:
            f.write(f"kavu: {record.dsc.name} not served; assembled from the Sources index\n")
        cli.write_file(dsc, assembled_dsc(record))
    else:
        checked(download, record)
    tree = os.path.join(into, package)
    run(["dpkg-source", "--no-check", "-x", dsc, tree], log)
    shutil.rmtree(download)
    cli.remove(*(os.path.join(into, f.name) for f in record.files))  # dpkg-source's copies beside the tree
    return tree, record
