"""A progress line on the terminal while a command reads a big trace.

The line appears at the bottom of the terminal (``messages.StatusLine``) after
a second of work, only when standard error is a terminal, and is rewritten
twice a second:

    vexa: html: 41% of 4.4 GiB read, 19 s

It is given back when the command ends; what the command prints scrolls above
it, as it would without it.
"""

from __future__ import annotations

import sys
import threading
import time
from types import TracebackType

from vexa.format import reader
from vexa.messages import StatusLine, human_size

# Seconds of work before the line appears: quick commands never show it.
SHOW_AFTER = 1.0
INTERVAL = 0.5


class Progress:
    def __init__(self, label: str) -> None:
        self.label = label
        self._done = threading.Event()
        self._thread: threading.Thread | None = None
        self._line = StatusLine()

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
        self._line.close()

    def _run(self) -> None:
        if self._done.wait(SHOW_AFTER):
            return
        while True:
            read, opened = reader.reading_progress()
            read, opened = read - self._read_before, opened - self._opened_before
            elapsed = time.monotonic() - self._started
            done = f"{min(100, 100 * read // opened)}% of {human_size(opened)} read, " if opened else ""
            self._line.show(f"vexa: {self.label}: {done}{elapsed:.0f} s")
            if self._done.wait(INTERVAL):
                return
