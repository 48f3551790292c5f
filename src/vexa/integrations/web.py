"""What Vexa's ASGI and WSGI middleware share: their options, the recording of one request, its records.

One request is recorded at a time, as with the Django middleware: a request
that arrives while another is recorded runs unrecorded, and so do all
requests while ``python -m vexa run`` records the whole server. The recorded
request's trace holds only its own work: the request sets a context variable
to an object of its own, and Vexa's tracers record only the events that run
where the current context holds that object (the native context gate). An
event loop's other tasks, and other threads, do not; the tasks the request
starts, and the worker-thread calls it makes through ``asyncio.to_thread``
or Starlette's thread pool, inherit its context and are recorded with it.

At its end a recorded request calls ``_http_exchange``, whose call and return
the plugin catalogue turns into an "http_request" and an "http_response"
record; these name the trace "GET /path 200".

A failure of Vexa's own never breaks the request: it is told once as a
warning on the "vexa" logger and the request runs unrecorded.
"""

from __future__ import annotations

import contextvars
import logging
import threading
import time
from collections.abc import Iterable
from pathlib import Path
from typing import Any

logger = logging.getLogger("vexa")

# Holds the mark of the request being recorded, in its context and in the
# contexts copied from it.
_recorded_request: contextvars.ContextVar[object | None] = contextvars.ContextVar("vexa_recorded_request",
                                                                                 default=None)


class Options:
    """The middleware's settings, checked once when the application is built."""

    def __init__(self, integration: str, paths: Iterable[str] | None, errors_only: bool,
                 db_path: str | Path | None) -> None:
        from vexa import config as vexa_config

        if paths is not None:
            if isinstance(paths, str) or not all(isinstance(p, str) for p in paths):
                raise TypeError(f"{integration}: paths must be a list of path prefixes")
            paths = tuple(paths)
        if not isinstance(errors_only, bool):
            raise TypeError(f"{integration}: errors_only must be True or False")
        self.integration = integration
        self.paths: tuple[str, ...] | None = paths
        self.errors_only = errors_only
        self.db_path = Path(db_path) if db_path is not None else vexa_config.default_db_path()
        try:
            self.config = vexa_config.load_config()
        except vexa_config.ConfigError as error:
            raise ValueError(f"vexa: {error}") from None
        self._told: set[str] = set()
        self._told_lock = threading.Lock()

    def wanted(self, path: str) -> bool:
        return self.paths is None or path.startswith(self.paths)

    def keep(self, status: int) -> bool:
        return not self.errors_only or status >= 500

    def tell_failure(self, what: str, error: BaseException) -> None:
        # Once per distinct failure: a broken store must not flood the log.
        text = f"{type(error).__name__}: {error}"
        with self._told_lock:
            if text in self._told:
                return
            self._told.add(text)
        logger.warning("Vexa's %s middleware could not %s (%s); requests go on unrecorded",
                       self.integration, what, text, exc_info=error)


class RecordedRequest:
    """One request being recorded, from ``begin`` in its context to ``end`` in the same context."""

    def __init__(self, options: Options, session: Any, mark_reset: contextvars.Token) -> None:
        self.options = options
        self.session = session
        self.mark_reset = mark_reset
        self.started = time.perf_counter()

    @classmethod
    def begin(cls, options: Options, method: str, path: str) -> RecordedRequest | None:
        """Starts recording this request, or None when it runs unrecorded."""
        from vexa import _vexa
        from vexa.recording import api as recording

        if not recording._session_lock.acquire(blocking=False):
            return None  # another request is recorded: the gate keeps this one out
        mark_reset = None
        try:
            if recording.vexa_is_recording():
                recording._session_lock.release()
                return None
            # The gate is set before recording starts, so no other work gets in.
            mark = object()
            mark_reset = _recorded_request.set(mark)
            _vexa._set_context_gate(_recorded_request, mark)
            session = recording.Session(name=None, source=f"{options.integration} {method} {path}",
                                        db_path=options.db_path, config=options.config)
            if not session.recording:
                cls._release(mark_reset)
                return None
        except Exception as error:
            cls._release(mark_reset)
            options.tell_failure("start recording", error)
            return None
        return cls(options, session, mark_reset)

    def end(self, method: str, path: str, query_string: str, status: int) -> None:
        """Writes the request's records, ends the recording and saves its trace in the background."""
        try:
            _http_exchange(method, path, query_string, status, time.perf_counter() - self.started)
            self.session.finish_in_background(lambda: f"{method} {path} {status}", keep=self.options.keep(status))
        except Exception as error:
            self.options.tell_failure("save the trace", error)
        finally:
            self._release(self.mark_reset)

    @staticmethod
    def _release(mark_reset: contextvars.Token | None) -> None:
        from vexa import _vexa
        from vexa.recording import api as recording

        _vexa._set_context_gate(None)
        if mark_reset is not None:
            try:
                _recorded_request.reset(mark_reset)
            except ValueError:  # ended in another context than it began
                _recorded_request.set(None)
        recording._session_lock.release()


def _http_exchange(method: str, path_info: str, query_string: str, status_code: int, duration: float) -> None:
    # Watched by the plugin that writes the "http_request" record at its call
    # and the "http_response" record at its return.
    return None
