"""Recording part of a running program as a trace of its own.

    with vexa.record("checkout") as trace:
        checkout(cart)
    print(trace.trace_id)

    @vexa.record()
    def handle(job): ...          # each call is a trace of its own

One recording at a time per process: Vexa's monitoring tool sees every
thread, so a second recording (nested, or on another thread) would mix two
traces; it fails with a RuntimeError instead. While ``python -m vexa run``
records the whole program, a block is simply part of that trace. Between recordings the tool stays armed
with cheap idle callbacks, so recording again costs little. While another tool holds Vexa's sys.monitoring
tool id, a recording uses the profile hook instead (see ``vexa.recording.profiling``).
"""

from __future__ import annotations

import atexit
import functools
import logging
import os
import queue
import sys
import threading
from pathlib import Path
from typing import Any, Callable, TypeVar

F = TypeVar("F", bound=Callable[..., Any])

logger = logging.getLogger("vexa")

# Held while a recording (a block, a Django request, a Celery task) is under way.
_session_lock = threading.Lock()
# The session recording now, if any.
_current: Session | None = None


class Session:
    """One recording on Vexa's tool: begun, then ended and saved."""

    def __init__(self, *, name: str | None, source: str, db_path: str | Path | None = None,
                 config: dict[str, Any] | None = None) -> None:
        from vexa import config as vexa_config
        from vexa.recording import monitoring, profiling, selection

        if config is None:
            config = selection.load_config()
        self.db_path = Path(db_path) if db_path is not None else vexa_config.default_db_path()
        if profiling.holder_of_tool() is not None:
            # Another tool holds Vexa's sys.monitoring tool id: the profile hook records instead.
            self.monitor = profiling.create_profiler(self.db_path, config, source, name=name)
            self.recording = self.monitor.start()
        else:
            self.monitor = monitoring.create_monitor(self.db_path, config, source, name=name)
            self.recording = monitoring.begin_session(self.monitor)
        if self.recording:
            global _current
            _current = self

    @property
    def trace_id(self) -> str:
        return self.monitor.root_trace_id

    def finish(self, *, keep: bool = True) -> str | None:
        """Ends the recording and saves its trace (deleted again unless ``keep``); the saved trace's id."""
        if not self.end():
            return None
        return self._save(keep)

    def finish_in_background(self, describe: Callable[[], str], *, keep: bool = True) -> None:
        """Ends the recording now and saves its trace on Vexa's saver thread."""
        if self.end():
            _saver.submit(lambda: self._save(keep), describe)

    def end(self) -> bool:
        from vexa.recording import monitoring, profiling

        global _current
        if not self.recording:
            return False
        self.recording = False
        if _current is self:
            _current = None
        if isinstance(self.monitor, profiling.Profiler):
            self.monitor.stop()
        else:
            monitoring.end_session(self.monitor)
        return True

    def _save(self, keep: bool) -> str | None:
        from vexa.store import db

        self.monitor.save()  # a failure to store is logged on the "vexa" logger
        trace_id = self.monitor.root_trace_id
        if not keep:
            db.delete_trace(trace_id, self.db_path)
            return None
        return trace_id if db.trace_file_path(trace_id, self.db_path).is_file() else None


class _Saver:
    """Saves finished recordings on a background thread, so that a request never waits for the disk.

    The thread is one of Vexa's workers (never recorded) and runs only while
    there is something to save. Saves still pending when the program ends are
    completed before it exits.
    """

    def __init__(self) -> None:
        self.queue: queue.Queue = queue.Queue(maxsize=64)  # a burst waits rather than piling up
        self.thread: threading.Thread | None = None
        self.lock = threading.Lock()

    def submit(self, save: Callable[[], str | None], describe: Callable[[], str]) -> None:
        self.queue.put((save, describe))
        with self.lock:
            if self.thread is None:
                self.thread = threading.Thread(target=self._run, name="vexa-saver", daemon=True)
                self.thread.start()

    def _run(self) -> None:
        from vexa.own_threads import become_vexa_thread

        become_vexa_thread()
        while True:
            with self.lock:
                try:
                    save, describe = self.queue.get_nowait()
                except queue.Empty:
                    self.thread = None
                    return
            try:
                trace_id = save()
                if trace_id is not None:
                    logger.debug("Vexa saved trace %s of %s", trace_id, describe())
            except Exception:
                logger.warning("Vexa could not save the trace of %s", describe(), exc_info=True)
            finally:
                self.queue.task_done()

    def drain(self) -> None:
        """Waits until every submitted trace is saved and the thread has ended."""
        self.queue.join()
        with self.lock:
            thread = self.thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    def forget_after_fork(self) -> None:
        # The thread and its queue stayed in the parent.
        self.__init__()


_saver = _Saver()
atexit.register(_saver.drain)
os.register_at_fork(after_in_child=_saver.forget_after_fork)


def wait_for_saves() -> None:
    """Waits until the traces that are being saved in the background are stored."""
    _saver.drain()


def vexa_is_recording() -> bool:
    """Whether Vexa records right now: its tool (not merely armed between recordings), or its profile hook."""
    from vexa import _vexa
    from vexa.recording import monitoring, profiling

    if profiling.active_profiler() is not None:
        return True
    return sys.monitoring.get_tool(monitoring.TOOL_ID) == monitoring.TOOL_NAME and not _vexa.vexa_tool_is_idle()


def current_trace_id() -> str | None:
    """The id of the trace this process records right now: a block's, a request's or a task's, else the
    whole program's under ``python -m vexa run`` (its own trace in a recorded child process); or None."""
    from vexa.recording import children

    session = _current
    if session is not None and session.recording:
        return session.trace_id
    return children.current_trace_id()


class record:
    """Records a block (``with``) or each call of a function (decorator) as one trace.

    ``name`` names the trace (by default it is named after the test or request
    it recorded, if any); ``db_path`` is the trace database (by default
    ``.vexa/db.sqlite3`` in the working directory). After the block,
    ``trace_id`` is the id of the saved trace (None when nothing was saved:
    the whole program is being recorded already, the tool was held by
    another tool, or storing failed; each is told on the "vexa" logger or as
    a warning). The decorated function's wrapper keeps the id of its
    last call's trace in its ``trace_id``.
    """

    def __init__(self, name: str | None = None, *, db_path: str | Path | None = None) -> None:
        self.name = name
        self.db_path = db_path
        self.trace_id: str | None = None
        self._session: Session | None = None

    def __enter__(self) -> record:
        if self._session is not None or not _session_lock.acquire(blocking=False):
            raise RuntimeError(
                "vexa.record: Vexa is already recording a block or a request in this process; "
                "recordings cannot be nested or run concurrently"
            )
        try:
            self.trace_id = None
            if vexa_is_recording():
                # `python -m vexa run` records the whole program, this block included.
                logger.warning("vexa.record: the whole program is being recorded; the block is part of that trace")
                return self
            caller = sys._getframe(1)
            source = f"vexa.record({self.name!r}) in {caller.f_code.co_filename}:{caller.f_lineno}"
            self._session = Session(name=self.name, source=source, db_path=self.db_path)
        except BaseException:
            _session_lock.release()
            raise
        return self

    def __exit__(self, *exc_info: Any) -> None:
        session, self._session = self._session, None
        try:
            if session is not None:
                self.trace_id = session.finish()
        finally:
            _session_lock.release()

    def __call__(self, function: F) -> F:
        name, db_path = self.name, self.db_path

        @functools.wraps(function)
        def recorded(*args: Any, **kwargs: Any) -> Any:
            block = record(name, db_path=db_path)
            try:
                with block:
                    return function(*args, **kwargs)
            finally:
                recorded.trace_id = block.trace_id  # type: ignore[attr-defined]

        recorded.trace_id = None  # type: ignore[attr-defined]
        return recorded  # type: ignore[return-value]
