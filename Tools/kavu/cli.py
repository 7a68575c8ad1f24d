# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The frame every command of Tools/ and Scripts/ runs in: one parser that
answers bad usage in one line, one base error, one main wrapper, and the
few things each command's outputs need (written whole or not at all, only
to regular files, one run at a time in a folder).

Exit status: 0 done, 1 a failed run, 2 bad usage, 128 + the signal after
SIGINT (130), SIGTERM (143) or SIGHUP (129). Never a traceback: a signal
unwinds the run as Ctrl-C does (its `finally` blocks stop QEMU and remove
temporary files), and the first signal is the only one that does so, so
that a second (make forwards one) never breaks into the clean-up."""
import argparse
import contextlib
import fcntl
import glob
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time

FAILED, USAGE = 1, 2
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Failure(Exception):
    """A run that cannot go on: the message names the input or step and what is wrong, in one line."""


class UsageError(Failure):
    """Bad usage: a wrong option or value (exit status 2)."""


class Interrupted(KeyboardInterrupt):
    """A signal ended the run; raised like Ctrl-C's KeyboardInterrupt, so
    that every `finally` on the way out runs."""

    def __init__(self, signum):
        super().__init__(f"signal {signum}")
        self.signum = signum


class Parser(argparse.ArgumentParser):
    """argparse, answering bad usage in one line (not its usage block)."""

    def error(self, message):
        raise UsageError(message)


# --- Signals -------------------------------------------------------------------

_stoppers = []  # run at the first signal, in the main thread: quick, and never taking a lock
_signalled = None
_deferring = 0  # inside how many deferred() blocks the main thread is
_pending = False  # a signal came in one, to be raised at its end


def cores():
    """The cores this process may run on (taskset -c 0,1 gives 2 of 15):
    what a step's -j is sized by, not the machine's count."""
    return len(os.sched_getaffinity(0)) or 1


def cache_home():
    """Kavu's cache, ${XDG_CACHE_HOME:-~/.cache}/kavu: what is kept between runs (make clean keeps it)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "kavu")


def on_stop(stop):
    """stop() runs at the first signal, before the run unwinds: for what
    worker threads started (a QEMU), which the main thread's unwinding
    would otherwise wait for."""
    _stoppers.append(stop)


def signalled():
    """The signal that ends this run, or None."""
    return _signalled


def _handler(signum, frame):
    global _signalled, _pending
    if _signalled is not None:
        return  # the first one is unwinding the run; let its clean-up finish
    _signalled = signum
    for stop in _stoppers:
        stop()
    if _deferring:
        _pending = True
        return
    raise Interrupted(signum)


@contextlib.contextmanager
def deferred():
    """A signal that comes in the block (a short clean-up: stopping QEMU,
    removing a folder) takes effect at its end, so that the clean-up is
    whole."""
    global _deferring, _pending
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _deferring += 1
    try:
        yield
    finally:
        _deferring -= 1
        if not _deferring and _pending:
            _pending = False
            raise Interrupted(_signalled)


@contextlib.contextmanager
def signals():
    """SIGINT, SIGTERM and SIGHUP unwind the run as Interrupted, if not so
    already (main does it for a whole command; a library caller gets it
    here). Only the main thread takes signals: elsewhere this does nothing."""
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGTERM) is _handler:
        yield
        return
    before = {s: signal.signal(s, _handler) for s in SIGNALS}
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)


# --- The main wrapper ----------------------------------------------------------

def os_error(e):
    """An OSError in one line: the file it is about, and what went wrong."""
    where = e.filename if e.filename is not None else ""
    if e.filename2 is not None:
        where = f"{where} -> {e.filename2}"
    return f"{where}: {e.strerror or e}" if where else str(e.strerror or e)


def main(name, body, argv=None):
    """Runs body(argv), which returns the exit status, in the frame, and
    exits with it; every way out is one line on standard error at most."""
    for s in SIGNALS:
        signal.signal(s, _handler)
    try:
        status = body(argv)
        sys.stdout.flush()
    except KeyboardInterrupt:
        signum = _signalled or signal.SIGINT
        status = 128 + signum
        _say(f"{name}: stopped by {signal.Signals(signum).name}")
    except UsageError as e:
        status = USAGE
        _say(f"{name}: {e}")
    except Failure as e:
        status = FAILED
        _say(f"{name}: {e}")
    except OSError as e:  # a full disk, a folder where a file was expected, ...
        status = FAILED
        _say(f"{name}: {os_error(e)}")
    except Exception as e:  # a fault of the tool itself: still one line
        status = FAILED
        _say(f"{name}: {type(e).__name__}: {' '.join(str(e).split())}")
    for s in SIGNALS:  # from here on a signal changes nothing
        signal.signal(s, signal.SIG_IGN)
    try:
        sys.stdout.flush()
    except OSError:
        _drop(sys.stdout)
    sys.exit(status)


def _say(line):
    try:
        print(line, file=sys.stderr, flush=True)
    except OSError:
        _drop(sys.stderr)


def _drop(stream):
    """Points a stream that cannot be written (a closed pipe, a full disk)
    at /dev/null, so that Python's exit does not complain of it."""
    with contextlib.suppress(OSError, ValueError):
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())


# --- Outputs -------------------------------------------------------------------

# What a path that is not a regular file is, in words.
FILE_KINDS = [(stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
              (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket")]
_UMASK = os.umask(0)
os.umask(_UMASK)


def regular_target(path):
    """The file that writing path replaces, links followed: refused unless
    it is a regular file or not there yet (an output never goes to a
    device, a folder or a FIFO, also not through a link)."""
    real = os.path.realpath(path)
    try:
        mode = os.stat(real).st_mode
    except FileNotFoundError:
        return real
    except OSError as e:
        raise Failure(f"{path}: {e.strerror}") from None
    if not stat.S_ISREG(mode):
        kind = kind_of(mode)
        via = f" (a link to {real})" if real != os.path.abspath(path) else ""
        raise Failure(f"{path}{via}: {kind}, not a regular file; an output is written only to a file "
                      "(new, or replacing a file)")
    return real


@contextlib.contextmanager
def replacing(path):
    """A temporary name beside path to write the output at; renamed to
    path when the block ends well, removed when it does not. So path holds
    the previous complete output or the new one, never a part. The part is
    locked while it is written, so that one a killed run left beside path
    is removed by the next run, and only such a one."""
    real = regular_target(path)
    prefix = f".{os.path.basename(real)}."
    sweep(os.path.join(glob.escape(os.path.dirname(real)), glob.escape(prefix) + "*.part"), lambda part: part)
    try:
        fd, temp = tempfile.mkstemp(prefix=prefix, suffix=".part", dir=os.path.dirname(real))
    except OSError as e:
        raise Failure(f"{path}: {e.strerror}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield temp
        os.chmod(temp, 0o666 & ~_UMASK)
        os.replace(temp, real)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temp)
        raise
    finally:
        os.close(fd)


def kind_of(mode):
    """What a file that is not a regular one is, in words."""
    return next((what for test, what in FILE_KINDS if test(mode)), "not a regular file")


def _regular(info, name):
    if not stat.S_ISREG(info.st_mode):
        raise Failure(f"{name}: {kind_of(info.st_mode)}, not a regular file")
    return info


def file_size(path, name=None):
    """The size of the regular file at path, links followed; anything else
    is refused in one line naming it as name (path by default), and
    nothing is opened (a FIFO would block)."""
    return _regular(os.stat(path), name or path).st_size


def read_file(path, limit=None, name=None):
    """The bytes of the regular file at path, at most limit of them: a
    FIFO (which would block), a device (which may never end) or a file
    larger than limit is refused in one line, naming it as name (path by
    default), before a byte is read. An OSError (no such file, ...) is
    raised as it comes."""
    name = name or path
    # Not blocking at the open: a FIFO with no writer would wait there.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        info = _regular(os.fstat(fd), name)
    except BaseException:
        os.close(fd)
        raise
    with open(fd, "rb") as f:
        if limit is not None and info.st_size > limit:
            raise Failure(f"{name}: {info.st_size} bytes, more than the {limit} it may hold")
        data = f.read() if limit is None else f.read(limit + 1)
    if limit is not None and len(data) > limit:  # it grew while read
        raise Failure(f"{name}: more than the {limit} bytes it may hold")
    return data


def _write(temp, data, shown):
    """data (bytes, or text as UTF-8) written to temp and on the disk; a
    failure names the output as shown."""
    try:
        with open(temp, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
            f.flush()
            os.fsync(f.fileno())
    except OSError as e:
        raise Failure(f"{shown}: not written: {e.strerror}") from None


def write_file(path, data):
    """Writes data (bytes, or text as UTF-8) to path whole or not at all."""
    with replacing(path) as temp:
        _write(temp, data, path)


def write_files(outputs, shown=str):
    """Writes each {path: text or bytes}, all whole or none there: each
    made and written beside its place before any is put in place; a
    failure names the output as shown(path) gives it."""
    try:
        with contextlib.ExitStack() as stack:
            for path, data in outputs.items():
                _write(stack.enter_context(replacing(path)), data, shown(path))
    except BaseException:
        remove(*outputs)  # one already in place when a later one failed to be
        raise


def remove(*paths):
    """Removes outputs of an earlier run, so that none is taken for this one's."""
    for path in paths:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)


# --- What killed runs left ----------------------------------------------------

LEFT_GRACE = 60  # seconds: a leftover younger than this may be a live run's, its lock not yet taken


def sweep(pattern, lock_of):
    """Removes what runs killed before their clean-up left (the paths
    matching pattern): each whose lock, lock_of(path), no live run holds
    (the kernel dropped it at its holder's death), or that has none and is
    older than LEFT_GRACE."""
    for path in glob.glob(pattern):
        try:
            if time.time() - os.lstat(path).st_mtime < LEFT_GRACE:
                continue
            fd = os.open(lock_of(path), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            fd = None  # gone, or made before runs held locks on them
        except OSError:
            continue
        try:
            if fd is not None:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                with contextlib.suppress(OSError):
                    os.remove(path)
        except BlockingIOError:
            pass  # a live run's
        finally:
            if fd is not None:
                os.close(fd)


@contextlib.contextmanager
def temporary_folder(prefix):
    """A folder of this run's own in TMPDIR for the block, removed at its
    end however the block ends. It is held (hold) while it lives, so that
    the folders of this prefix killed runs left are removed first, and only
    those."""
    sweep(os.path.join(glob.escape(tempfile.gettempdir()), glob.escape(prefix) + "*"),
          lambda folder: os.path.join(folder, LOCK))
    temp = tempfile.mkdtemp(prefix=prefix)
    fd = None
    try:
        fd = hold(temp, "a run's temporary folder")
        yield temp
    finally:
        with deferred():  # a signal now waits for the folder's removal
            shutil.rmtree(temp, ignore_errors=True)
            if fd is not None:
                os.close(fd)


# --- One run at a time ---------------------------------------------------------

LOCK = ".lock"


WAIT_STEP = 0.2  # seconds between two tries at a lock waited for


def hold(folder, what, wait=0):
    """Makes this run the only one writing in folder, until it closes the
    returned descriptor or ends: another refuses, in one line naming the
    first (what, its pid and start), at once or, with wait, once it has
    waited that many seconds for it (saying so once on standard error).
    The kernel drops the lock when its process ends, however it ends."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, LOCK)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
    try:
        _take(fd, folder, wait)
    except BaseException:  # refused, or a signal while waiting
        os.close(fd)
        raise
    os.ftruncate(fd, 0)
    os.pwrite(fd, f"{what} (pid {os.getpid()}, since {time.strftime('%H:%M:%S')})\n".encode(), 0)
    return fd


def _take(fd, folder, wait):
    deadline = time.monotonic() + wait
    said = False
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            holder = os.pread(fd, 1000, 0).decode(errors="replace").strip() or "a run that is just starting"
        if time.monotonic() >= deadline:
            waited = f" (waited {wait} s)" if wait else ""
            raise Failure(f"{folder} is in use by {holder}{waited}; wait for it to end, or give this run "
                          "a folder of its own")
        if not said:
            _say(f"{folder} is in use by {holder}; waiting for it (at most {wait} s)")
            said = True
        time.sleep(WAIT_STEP)


@contextlib.contextmanager
def exclusive(folder, what, wait=0):
    """hold(folder, what, wait) for the block."""
    fd = hold(folder, what, wait)
    try:
        yield
    finally:
        os.close(fd)
