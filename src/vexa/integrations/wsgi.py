"""Vexa's WSGI middleware (Flask, Bottle, Pyramid, any WSGI application): each request recorded as a trace of its own.

    from vexa.wsgi import VexaMiddleware

    app.wsgi_app = VexaMiddleware(app.wsgi_app)       # Flask
    application = VexaMiddleware(application, paths=["/api/"], errors_only=True)

Options, all optional: ``paths`` (record only paths starting with one of
these; default every path), ``errors_only`` (keep only traces of responses
with status >= 500), ``db_path`` (default ``.vexa/db.sqlite3`` in the working
directory). Each trace is named "GET /path 200" and saved by Vexa's saver
thread (``vexa.recording.api.wait_for_saves()`` waits for it).

A trace runs from the call of the application to the end (or the
``close()``) of its response body, so a streamed body's code is part of it. One request is
recorded at a time; requests that arrive meanwhile, on other threads, run
unrecorded, and so does every other thread's work (see
``vexa.integrations.web``).
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any

from vexa.integrations.web import Options, RecordedRequest

StartResponse = Callable[..., Any]
Application = Callable[[dict[str, Any], StartResponse], Iterable[bytes]]


def _text(environ: dict[str, Any], key: str) -> str:
    # WSGI hands the request's bytes over as latin-1 text.
    return str(environ.get(key, "")).encode("latin-1", "replace").decode("utf-8", "replace")


class VexaMiddleware:
    def __init__(self, app: Application, *, paths: Iterable[str] | None = None, errors_only: bool = False,
                 db_path: str | Path | None = None) -> None:
        self.app = app
        self.options = Options("wsgi", paths, errors_only, db_path)

    def __call__(self, environ: dict[str, Any], start_response: StartResponse) -> Iterable[bytes]:
        # A new request on the thread of a recorded one whose body was never
        # read to its end nor closed (a test client's response left alone):
        # that request is over.
        stale = _open_body
        if stale is not None and stale.thread == threading.get_ident():
            stale._end()
        path = _text(environ, "PATH_INFO")
        if not self.options.wanted(path):
            return self.app(environ, start_response)
        method = str(environ.get("REQUEST_METHOD", "GET"))
        recorded = RecordedRequest.begin(self.options, method, path)
        if recorded is None:
            return self.app(environ, start_response)
        body = _RecordedBody(recorded, method, path, _text(environ, "QUERY_STRING"))

        def start_and_note(status: str, headers: list[tuple[str, str]], exc_info: Any = None) -> Any:
            try:
                body.status = int(status.split(None, 1)[0])
            except ValueError:
                body.status = 500
            return start_response(status, headers, exc_info) if exc_info is not None else start_response(status, headers)

        try:
            body.inner = self.app(environ, start_and_note)
        except BaseException:
            body.close()
            raise
        return body


# The body of the request being recorded, until its recording ends.
_open_body: _RecordedBody | None = None


class _RecordedBody:
    """The application's response body; its end, or its ``close()``, ends the request's recording.

    The end of the iteration ends it too, and so does the next request on
    the same thread: a server (or a test client) that reads the body but
    closes it late, or neither, must not keep the recording, and with it
    every later request's, open.
    """

    def __init__(self, recorded: RecordedRequest, method: str, path: str, query_string: str) -> None:
        global _open_body
        self.recorded: RecordedRequest | None = recorded
        self.thread = threading.get_ident()
        _open_body = self
        self.method, self.path, self.query_string = method, path, query_string
        self.status: int | None = None
        self.inner: Iterable[bytes] | None = None

    def __iter__(self) -> Iterator[bytes]:
        if self.inner is not None:
            try:
                yield from self.inner
            except GeneratorExit:  # dropped unfinished: close() ends the recording
                raise
            except BaseException:
                self._end()
                raise
        self._end()

    def close(self) -> None:
        try:
            close = getattr(self.inner, "close", None)
            if close is not None:
                close()
        finally:
            self._end()

    def _end(self) -> None:
        global _open_body
        recorded, self.recorded = self.recorded, None
        if recorded is not None:
            _open_body = None
            recorded.end(self.method, self.path, self.query_string, self.status if self.status is not None else 500)
