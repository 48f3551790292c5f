"""Vexa's own lines on standard error: "vexa: warning: " and one line per problem.

The command line routes the "vexa" logger here while it runs, so a warning of
the tracer or of the database module becomes one line on the process's
standard error: never on the program's standard output (even when the program
sends its own logging there), never a traceback, each distinct line once, and
no more than a few per run whatever fails.
"""

from __future__ import annotations

import contextlib
import logging
import os
import re
import sys
from collections.abc import Iterator

# Distinct warning lines shown per run; one more line says that others were dropped.
MAX_LINES = 8

# How the tracer's warning begins when a trace file cannot be written and recording stops.
STOPPED_RECORDING = "Vexa stopped recording: "
# "BrokenPipeError: frame store writer failed: " and the like, which the tracer
# puts before the writer's own error (a full disk is no broken pipe): left out.
_STOP_WRAPPING = re.compile(r"(?:\w+Error: )?(?:(?:frame store writer|trace writer) failed: )+")


def one_line(record: logging.LogRecord) -> str:
    """The record's message, first line only, with its exception's type and text when it has one."""
    try:
        text = record.getMessage()
    except Exception:  # noqa: BLE001 - a malformed record still says something
        text = str(record.msg)
    text = text.strip().split("\n", 1)[0].rstrip("\r")
    error = record.exc_info[1] if record.exc_info else None
    if error is not None:
        detail = f"{type(error).__name__}: {error}".split("\n", 1)[0]
        if str(error) not in text:
            text = f"{text} ({detail})" if text else detail
    return text


def _stream():
    return sys.__stderr__ if sys.__stderr__ is not None else sys.stderr


def tell(line: str) -> None:
    """Writes one of Vexa's lines on standard error, if it can.

    Written past the stream's buffer: a line that cannot be written (standard
    error closed by the program, or a pipe whose reader is gone) is dropped at
    once, where a buffered one would fail again when the interpreter flushes
    at exit and change the program's exit status.
    """
    stream = _stream()
    try:
        stream.flush()  # the program's own lines first
        fd = stream.fileno()
    except (OSError, ValueError, AttributeError):
        return
    data = (line + "\n").encode(getattr(stream, "encoding", None) or "utf-8", "backslashreplace")
    try:
        while data:
            data = data[os.write(fd, data):]
    except OSError:
        pass


class ToolLines(logging.Handler):
    """Writes each distinct warning once as "vexa: warning: ..." on standard error."""

    def __init__(self, limit: int = MAX_LINES) -> None:
        super().__init__(logging.WARNING)
        self.limit = limit
        self.seen: set[str] = set()
        self.held: list[str] | None = None
        # While `keep_stop` is set, the tracer's "stopped recording" line is
        # kept in `stop`, for `vexa run` to tell within its last line.
        self.keep_stop = False
        self.stop: str | None = None

    def emit(self, record: logging.LogRecord) -> None:
        text = one_line(record)
        if text.startswith(STOPPED_RECORDING):
            text = _STOP_WRAPPING.sub("", text, count=1)
        if self.keep_stop and text.startswith(STOPPED_RECORDING):
            self.stop = self.stop or text
        elif self.held is not None:
            self.held.append(text)
        else:
            self.write(text)

    def write(self, text: str) -> None:
        if text in self.seen:
            return
        self.seen.add(text)
        if len(self.seen) > self.limit + 1:
            return
        tell(f"vexa: warning: {text}" if len(self.seen) <= self.limit else "vexa: further warnings are not shown")

    def handleError(self, record: logging.LogRecord) -> None:  # noqa: N802 - logging's name
        pass

    @contextlib.contextmanager
    def holding(self) -> Iterator[list[str]]:
        """Collects the warnings of a block instead of writing them; the caller decides what to show."""
        previous, self.held = self.held, []
        try:
            yield self.held
        finally:
            self.held = previous


def _release_held_after_fork() -> None:
    # A fork while another thread held lines back leaves the child holding them
    # for a block that never ends in it: the child's own warnings must show.
    for handler in logging.getLogger("vexa").handlers:
        if isinstance(handler, ToolLines):
            handler.held = None


os.register_at_fork(after_in_child=_release_held_after_fork)


@contextlib.contextmanager
def routed() -> Iterator[ToolLines]:
    """Routes the "vexa" logger to standard error, one line per warning, for the block."""
    logger = logging.getLogger("vexa")
    handler = ToolLines()
    saved = logger.propagate
    logger.addHandler(handler)
    logger.propagate = False
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.propagate = saved


def tool_lines() -> ToolLines | None:
    """The handler that routes the "vexa" logger to standard error, when one does."""
    return next((h for h in logging.getLogger("vexa").handlers if isinstance(h, ToolLines)), None)


def warn(text: str) -> None:
    """A warning of the command line itself, through the same channel."""
    logging.getLogger("vexa").warning("%s", text)


def human_size(size: int) -> str:
    """A byte count as people read it: "812 bytes", "4.7 MiB", "14.5 GiB"."""
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:,} {unit}" if unit == "bytes" else f"{size:,.1f} {unit}"
        size /= 1024
    return str(size)


class StatusLine:
    """A line of Vexa's own at the bottom of the terminal, kept apart from what
    the program writes there: the terminal's scrolling region is narrowed by
    one line, as apt does for its progress bar, so the program's output
    scrolls above the status and is never mixed into it. ``close()`` gives the
    line back. Only for a standard error that is a terminal; safe from any
    thread (each update is one write)."""

    def __init__(self) -> None:
        import threading

        self._lock = threading.Lock()
        self._rows = 0
        self._closed = False

    def show(self, text: str) -> None:
        """Shows ``text`` in the line (nothing once the line is closed)."""
        stream = _stream()
        with self._lock:
            if self._closed:
                return
            if not self._rows:
                try:
                    self._rows = os.get_terminal_size(stream.fileno()).lines
                except (OSError, ValueError):
                    return
                if self._rows < 3:
                    self._rows = 0
                    return
                # A fresh line at the bottom, then the region above it.
                stream.write(f"\n\0337\033[1;{self._rows - 1}r\0338\033[1A")
            stream.write(f"\0337\033[{self._rows};1H\033[K{text}\0338")
            stream.flush()

    def close(self) -> None:
        stream = _stream()
        with self._lock:
            self._closed = True
            if self._rows:
                stream.write(f"\0337\033[1;{self._rows}r\033[{self._rows};1H\033[K\0338")
                stream.flush()
                self._rows = 0
