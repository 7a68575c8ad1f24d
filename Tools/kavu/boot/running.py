# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The QEMUs this process runs: boots in parallel threads, and every one of
them stopped on a signal (none starts after), or with the runner's death."""
import contextlib
import ctypes
import signal
import threading

from kavu import cli

PR_SET_PDEATHSIG = 1  # prctl(2)

# Boots running now, so that a signal stops every one of them.
_running = set()
_lock = threading.Lock()  # between the boots' threads; never taken by stop_all
_stopping = False


def stop_all():
    """Kills every boot running in this process; none starts after. Runs in
    a signal handler, which may have interrupted a holder of _lock: so it
    takes no lock (a copy of the set is one step under the GIL)."""
    global _stopping
    _stopping = True
    for proc in tuple(_running):
        with contextlib.suppress(OSError):
            proc.kill()


cli.on_stop(stop_all)


def refuse_if_stopping():
    """Raises cli.Interrupted once stop_all ran: no boot starts after."""
    if _stopping:
        raise cli.Interrupted(cli.signalled() or signal.SIGTERM)


def started(proc):
    with _lock:
        _running.add(proc)
    refuse_if_stopping()  # a signal came while it started


def ended(proc):
    with _lock:
        _running.discard(proc)


def in_parallel(work, items, jobs):
    """[work(item) for item in items], jobs at a time in threads. A signal
    in the main thread stops the QEMU of what runs (the handler does), an
    error there lets it end; either way what has not begun never begins."""
    import concurrent.futures  # here: with logging, a tenth of the start of every command that boots
    pool = concurrent.futures.ThreadPoolExecutor(max(1, jobs))
    try:
        return list(pool.map(work, items))
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def die_with_parent():
    """In a child before it runs QEMU: Linux ends it when its parent dies,
    also by SIGKILL (a test's timeout), so no QEMU outlives its runner."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass  # not Linux: the runner's own clean-up is all there is
