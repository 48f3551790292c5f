"""A progress line on the terminal while a command reads a big trace.

The line appears on standard error after a second of work, only when standard
error is a terminal, and is rewritten in place twice a second:

    vexa: html: 41% of 4.4 GiB read, 19 s

It is cleared when the command ends, so what the command prints stays as it
would be without it.
"""

from __future__ import annotations

import sys
import threading
import time
from types import TracebackType

from vexa.format import reader
from vexa.messages import human_size

# Seconds of work before the line appears: quick commands never show it.
SHOW_AFTER = 1.0
INTERVAL = 0.5


class Progress:
    def __init__(self, label: str) -> None:
        self.label = label
        self._done = threading.Event()
        self._thread: threading.Thread | None = None
        self._shown = False
        self._lock = threading.Lock()

    def __enter__(self) -> Progress:
        if sys.stderr is not None and sys.stderr.isatty():
            self._started = time.monotonic()
            self._read_before, self._opened_before = reader.reading_progress()
            self._thread = threading.Thread(target=self._run, name="vexa-progress", daemon=True)
            self._thread.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if self._thread is None:
            return
        self._done.set()
        self._thread.join()
        with self._lock:
            if self._shown:
                sys.stderr.write("\r\x1b[K")
                sys.stderr.flush()

    def _run(self) -> None:
        if self._done.wait(SHOW_AFTER):
            return
        while True:
            read, opened = reader.reading_progress()
            read, opened = read - self._read_before, opened - self._opened_before
            elapsed = time.monotonic() - self._started
            done = f"{min(100, 100 * read // opened)}% of {human_size(opened)} read, " if opened else ""
            with self._lock:
                if self._done.is_set():
                    return
                sys.stderr.write(f"\r\x1b[Kvexa: {self.label}: {done}{elapsed:.0f} s")
                sys.stderr.flush()
                self._shown = True
            if self._done.wait(INTERVAL):
                return
