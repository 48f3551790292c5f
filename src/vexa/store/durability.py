"""When saved traces reach the disk.

Saving a trace writes its file (renamed complete into ``raw/``) and commits its
row in the database's write-ahead log; neither waits for the disk. A saved
trace is safe from a crash of the program at once. To be safe from a crash of
the machine, the stores written to are synced by one background thread, once
for all the traces saved within ``SYNC_DELAY`` seconds, and once more when the
program exits. ``sync_now`` syncs at once.
"""

from __future__ import annotations

import atexit
import ctypes
import ctypes.util
import os
import threading
import time
from pathlib import Path

SYNC_DELAY = 1.0


def _syncfs_function():
    """libc's syncfs, which syncs one file system rather than all of them; None where there is none."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        function = libc.syncfs
    except (OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int]
    function.restype = ctypes.c_int
    return function


class _Syncer:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.pending: set[Path] = set()
        self.thread: threading.Thread | None = None
        self.syncfs = _syncfs_function()

    def note_saved(self, store: Path) -> None:
        with self.lock:
            self.pending.add(store)
            if self.thread is not None:
                return
            # A save while the interpreter shuts down (a child process saving
            # at its exit) syncs here: a thread started now would still be
            # running while the program's objects are finalized, if it could
            # start at all.
            if not getattr(threading, "_SHUTTING_DOWN", False):
                thread = threading.Thread(target=self._run, name="vexa-sync", daemon=True)
                try:
                    thread.start()
                except RuntimeError:
                    pass
                else:
                    self.thread = thread
                    return
        self.sync_now()

    def _run(self) -> None:
        from vexa.own_threads import become_vexa_thread

        become_vexa_thread()
        while True:
            time.sleep(SYNC_DELAY)  # the traces saved meanwhile share the sync
            with self.lock:
                if not self.pending:
                    self.thread = None
                    return
            self.sync_now()

    def sync_now(self) -> None:
        with self.lock:
            stores, self.pending = self.pending, set()
        for store in stores:
            self._sync(store)

    def _sync(self, store: Path) -> None:
        if self.syncfs is None:
            os.sync()
            return
        try:
            descriptor = os.open(store, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return  # a store removed meanwhile has nothing left to sync
        try:
            if self.syncfs(descriptor) != 0:
                os.sync()
        finally:
            os.close(descriptor)

    def forget_after_fork(self) -> None:
        # The thread stayed in the parent, which syncs what it saved.
        self.lock = threading.Lock()
        self.pending = set()
        self.thread = None


_syncer = _Syncer()
atexit.register(_syncer.sync_now)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_syncer.forget_after_fork)


def note_saved(store: Path) -> None:
    """A trace was saved into the store directory ``store``: have it reach the disk soon."""
    _syncer.note_saved(store)


def sync_now() -> None:
    """Syncs every store saved into and not yet synced."""
    _syncer.sync_now()
