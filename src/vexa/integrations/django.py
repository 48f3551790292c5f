"""Vexa's Django middleware: each request recorded as a trace of its own.

Add it first in ``MIDDLEWARE`` so that the trace holds the other middleware's
calls as well::

    MIDDLEWARE = ["vexa.django.VexaMiddleware", ...]

    VEXA = {                         # every key optional
        "paths": ["/api/"],          # record only paths starting with one of these (default: every path)
        "errors_only": True,         # keep only traces of responses with status >= 500 (default: False)
        "db_path": "/srv/traces/db.sqlite3",  # default: .vexa/db.sqlite3 in the working directory
    }

Each trace is named "GET /path 200" after its request and response and is
saved by a background thread of Vexa's (``vexa.recording.api.wait_for_saves()``
waits for it; pending saves are completed before the program exits). Between
requests Vexa's tool stays armed with cheap idle callbacks. One request is
recorded at a time: a request that arrives while another is being recorded
runs unrecorded (its thread is hidden from the recording), and so do all
requests while ``python -m vexa run`` records the whole server. While a
request is recorded, a value whose repr would query the database (a lazy
relation in ``__str__``) is shown by a repr of its own fields instead: the
query is never run for the trace.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable
from pathlib import Path
from typing import Any

try:
    import django  # noqa: F401  (the extra's presence, told in one line when missing)
except ImportError:
    raise ImportError("vexa.django needs Django: pip install 'vexa[django]'") from None

from vexa import _vexa

SETTINGS_KEYS = {"paths", "errors_only", "db_path"}


def _settings() -> dict[str, Any]:
    from django.conf import settings
    from django.core.exceptions import ImproperlyConfigured

    options = getattr(settings, "VEXA", {}) or {}
    if not isinstance(options, dict):
        raise ImproperlyConfigured("VEXA must be a dict")
    unknown = set(options) - SETTINGS_KEYS
    if unknown:
        raise ImproperlyConfigured(f"VEXA has unknown keys: {', '.join(sorted(unknown))} "
                                   f"(known: {', '.join(sorted(SETTINGS_KEYS))})")
    paths = options.get("paths")
    if paths is not None and (isinstance(paths, str) or not all(isinstance(p, str) for p in paths)):
        raise ImproperlyConfigured("VEXA['paths'] must be a list of path prefixes")
    if not isinstance(options.get("errors_only", False), bool):
        raise ImproperlyConfigured("VEXA['errors_only'] must be True or False")
    return options


def _block_encoder_queries(execute: Callable[..., Any], sql: Any, params: Any, many: bool, context: Any) -> Any:
    # A value's repr computed for the trace must not query the database (a
    # lazy relation, a count in __str__): that would change what the program
    # does. The value is then shown by a repr of its own fields.
    if _vexa._native_encode_in_progress():
        from vexa.serialize import DatabaseAccessBlocked

        raise DatabaseAccessBlocked(f"Vexa does not query the database to show a value: {sql}")
    return execute(sql, params, many, context)


class VexaMiddleware:
    sync_capable = True
    async_capable = False

    def __init__(self, get_response: Callable[[Any], Any]) -> None:
        from django.core.exceptions import ImproperlyConfigured

        from vexa import config as vexa_config
        from vexa.recording import selection

        self.get_response = get_response
        options = _settings()
        paths = options.get("paths")
        self.paths: tuple[str, ...] | None = tuple(paths) if paths is not None else None
        self.errors_only: bool = options.get("errors_only", False)
        db_path = options.get("db_path")
        self.db_path = Path(db_path) if db_path is not None else vexa_config.default_db_path()
        try:
            self.config = selection.load_config()
        except vexa_config.ConfigError as error:
            raise ImproperlyConfigured(f"vexa: {error}") from None

    def __call__(self, request: Any) -> Any:
        from vexa.recording import api as recording

        if self.paths is not None and not request.path_info.startswith(self.paths):
            return self.get_response(request)
        if not recording._session_lock.acquire(blocking=False):
            return self._unrecorded(request)
        try:
            if recording.vexa_is_recording():
                return self.get_response(request)
            session = recording.Session(
                name=None,
                source=f"django {request.method} {request.get_full_path()}",
                db_path=self.db_path,
                config=self.config,
            )
            if not session.recording:
                return self.get_response(request)
            response = None
            try:
                response = self._recorded_request(request)
            finally:
                keep = not self.errors_only or response is None or response.status_code >= 500
                # Stored on Vexa's saver thread: the response does not wait for the disk.
                method, path = request.method, request.path_info
                session.finish_in_background(lambda: f"{method} {path}", keep=keep)
            return response
        finally:
            recording._session_lock.release()

    def _recorded_request(self, request: Any) -> Any:
        # Watched by the plugin that writes the request and response records.
        from django.db import connections

        with contextlib.ExitStack() as guards:
            for connection in connections.all():
                guards.enter_context(connection.execute_wrapper(_block_encoder_queries))
            return self.get_response(request)

    def _unrecorded(self, request: Any) -> Any:
        # Another request is being recorded: hide this thread from it.
        previous = _vexa.set_current_thread_vexa_worker(True)
        try:
            return self.get_response(request)
        finally:
            _vexa.set_current_thread_vexa_worker(previous)
