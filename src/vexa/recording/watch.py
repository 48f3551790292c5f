"""The watch over a recording: a size limit, a free-disk floor, and a status
line on a terminal.

A thread of Vexa's own (never recorded) looks at the trace file the tracer
streams to, twice a second:

- when the file passes ``max_trace_mb``, or the disk's free space falls below
  ``min_free_disk_mb``, recording stops: the program runs on untraced, the
  trace so far is saved when it ends and says it was cut ("cut" in its
  metadata), and one line on standard error says why and how to raise the
  limit;
- on a terminal, once the recording has run a few seconds, a status line at
  the bottom of the screen (``messages.StatusLine``, apart from the program's
  output) shows the events written, the size and the time; it is given back
  when recording ends. Never when standard error is not a terminal.
"""

from __future__ import annotations

import os
import shutil
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from vexa import process
from vexa.format import reader
from vexa.messages import StatusLine, human_size
from vexa.own_threads import become_vexa_thread
from vexa.store import db

MIB = 1024 * 1024
# Seconds of recording before the status line appears: short runs never show it.
STATUS_AFTER = 3.0
INTERVAL = 0.5


# The watch of this process's recording, if one runs: its thread is stopped
# before a fork of the program, which must not find it, and is not started
# again. Python 3.13 counts the process's threads for its fork warning after
# the fork's after-hooks (and any pending call they leave) have run, so a
# thread started again there would be seen by the program.
_watching: RecordingWatch | None = None
_forks_hooked = False


def _hook_forks() -> None:
    global _forks_hooked
    if not _forks_hooked:
        _forks_hooked = True
        os.register_at_fork(before=_before_fork)


def _before_fork() -> None:
    if _watching is not None:
        _watching._stop_thread()


def limits(config: dict[str, Any]) -> tuple[int | None, int | None]:
    """The size limit and the free-disk floor of ``config``, in bytes (None: none)."""

    def resolve(value: Any) -> int | None:
        return None if value is False else int(float(value) * MIB)

    return resolve(config["max_trace_mb"]), resolve(config["min_free_disk_mb"])


class RecordingWatch:
    def __init__(self, trace_id: str, db_path: Path, config: dict[str, Any], stop: Callable[[], None],
                 *, status: bool | None = None) -> None:
        self.trace_id = trace_id
        self.raw_dir = db.trace_file_path(trace_id, db_path).parent
        self.max_bytes, self.min_free = limits(config)
        self.stop_recording = stop
        self.status = sys.stderr is not None and sys.stderr.isatty() if status is None else status
        self.cut: str | None = None
        self._done = threading.Event()
        self._line = StatusLine()
        self._thread: threading.Thread | None = None
        self._growing: reader.GrowingTrace | None = None

    def start(self) -> None:
        global _watching
        if self.max_bytes is None and self.min_free is None and not self.status:
            return
        process.set_cut(None)
        self._started = time.monotonic()
        self._pid = os.getpid()
        _watching = self
        _hook_forks()
        self._spawn()

    def end(self) -> None:
        """Stops watching (before the trace is saved) and clears the status line."""
        global _watching
        if self._thread is None or os.getpid() != self._pid:
            return  # never started, or a forked child ending: the watch is its parent's
        if _watching is self:
            _watching = None
        self._stop_thread()
        self._clear()

    def _spawn(self) -> None:
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, name="vexa-watch", daemon=True)
        self._thread.start()

    def _stop_thread(self) -> None:
        thread = self._thread
        if thread is None or not thread.is_alive():
            return
        native_id = thread.native_id
        self._done.set()
        thread.join()
        # join() returns when the thread's Python state is gone; the system
        # thread ends a moment later. A fork must not find it (Python warns
        # that the process is multi-threaded), so wait for that moment.
        deadline = time.monotonic() + 0.5
        while os.path.exists(f"/proc/self/task/{native_id}") and time.monotonic() < deadline:
            time.sleep(0.0005)

    def _run(self) -> None:
        become_vexa_thread()
        while not self._done.wait(INTERVAL):
            try:
                events, size = self._measure()
            except OSError:
                continue  # not written yet, or gone: nothing to say
            reason = self._over(size)
            if reason is not None:
                self._cut(reason)
                return
            if self.status and time.monotonic() - self._started >= STATUS_AFTER:
                self._show(f"vexa: recording: {events:,} events, {human_size(size)}, "
                           f"{time.monotonic() - self._started:.0f} s")

    def _measure(self) -> tuple[int, int]:
        if self._growing is None:
            prefix = f".{self.trace_id}{db.TRACE_SUFFIX}.{os.getpid()}"
            found = sorted(path for path in self.raw_dir.iterdir() if path.name.startswith(prefix)
                           and path.name.endswith(".tmp"))
            if not found:
                raise FileNotFoundError(prefix)
            self._growing = reader.GrowingTrace(found[0])
        return self._growing.update()

    def _over(self, size: int) -> tuple[str, str] | None:
        if self.max_bytes is not None and size >= self.max_bytes:
            return (f"the trace reached max_trace_mb ({human_size(self.max_bytes)})",
                    "raise max_trace_mb in .vexa/config.toml (false: no limit)")
        if self.min_free is not None and shutil.disk_usage(self.raw_dir).free < self.min_free:
            return (f"the disk has less than min_free_disk_mb ({human_size(self.min_free)}) free",
                    "free some space, or lower min_free_disk_mb in .vexa/config.toml (false: no floor)")
        return None

    def _cut(self, reason: tuple[str, str]) -> None:
        why, remedy = reason
        elapsed = time.monotonic() - self._started
        process.set_cut({"reason": why, "after_seconds": round(elapsed, 3), "at": time.time()})
        self.stop_recording()
        self.cut = why
        self._clear()
        sys.stderr.write(f"vexa: {why}: recording stopped after {elapsed:.1f} s and the program goes on "
                         f"untraced; the trace so far will be saved, marked as cut; {remedy}\n")
        sys.stderr.flush()

    def _show(self, text: str) -> None:
        self._line.show(text)

    def _clear(self) -> None:
        self._line.close()
