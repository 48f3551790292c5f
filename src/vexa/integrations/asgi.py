"""Vexa's ASGI middleware (Starlette, FastAPI, any ASGI application): each request recorded as a trace of its own.

    from vexa.asgi import VexaMiddleware

    app.add_middleware(VexaMiddleware)                # Starlette, FastAPI
    app = VexaMiddleware(app, paths=["/api/"])        # any ASGI application

Options, all optional: ``paths`` (record only paths starting with one of
these; default every path), ``errors_only`` (keep only traces of responses
with status >= 500), ``db_path`` (default ``.vexa/db.sqlite3`` in the working
directory). Each trace is named "GET /path 200" and saved by Vexa's saver
thread (``vexa.recording.api.wait_for_saves()`` waits for it).

One request is recorded at a time; requests that arrive meanwhile run
unrecorded. The recorded request's trace holds its own task's code, the
tasks it starts and the thread-pool calls it makes, never the code of the
other requests that the event loop runs while it waits (see
``vexa.integrations.web``). HTTP requests only: websocket and lifespan
events pass through.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Iterable, MutableMapping
from pathlib import Path
from typing import Any

from vexa.integrations.web import Options, RecordedRequest

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]


class VexaMiddleware:
    def __init__(self, app: Callable[[Scope, Receive, Send], Awaitable[None]], *,
                 paths: Iterable[str] | None = None, errors_only: bool = False,
                 db_path: str | Path | None = None) -> None:
        self.app = app
        self.options = Options("asgi", paths, errors_only, db_path)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope.get("type") != "http" or not self.options.wanted(scope.get("path", "")):
            await self.app(scope, receive, send)
            return
        method, path = scope.get("method", "GET"), scope.get("path", "")
        recorded = RecordedRequest.begin(self.options, method, path)
        if recorded is None:
            await self.app(scope, receive, send)
            return
        status: int | None = None

        async def send_and_note(message: Message) -> None:
            nonlocal status
            if message.get("type") == "http.response.start":
                status = int(message.get("status", 0))
            await send(message)

        try:
            await self.app(scope, receive, send_and_note)
        finally:
            query = scope.get("query_string", b"")
            query = query.decode("latin-1") if isinstance(query, bytes) else str(query)
            # An application that raised before answering gets the server's 500.
            recorded.end(method, path, query, status if status is not None else 500)
