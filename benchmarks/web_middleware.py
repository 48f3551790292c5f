"""Added cost per request of Vexa's ASGI and WSGI middleware.

A small application (a handler that calls a few functions of its own) is
called directly, as a server calls it, with no network in between, so that
the figures are the middleware's and the tracer's alone:

- "untraced": the bare application;
- "vexa-unsaved": through ``VexaMiddleware``, each request recorded and named,
  the trace dropped instead of saved (recording and the session switch
  without the disk);
- "vexa-middleware": each request recorded, named and saved as a trace;
- "vexa-gated" (ASGI): requests that run unrecorded while another request of
  the same event loop is being recorded, each event turned away by the
  context gate.

Every measurement runs in a fresh interpreter, the modes interleaved round by
round; the report gives the median time per request and its ratio to the
untraced run.

    .venv-3.12/bin/python benchmarks/web_middleware.py --rounds 5 --requests 300
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MODES = {
    "asgi": ("untraced", "vexa-unsaved", "vexa-middleware", "vexa-gated"),
    "wsgi": ("untraced", "vexa-unsaved", "vexa-middleware"),
}


def price(item: int, quantity: int) -> int:
    return item * 3 + quantity


def total(items: list[int]) -> int:
    return sum(price(item, n) for n, item in enumerate(items))


async def asgi_app(scope, receive, send):
    body = str(total([1, 2, 3, 4, 5])).encode()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})


def wsgi_app(environ, start_response):
    body = str(total([1, 2, 3, 4, 5])).encode()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]


SCOPE = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "path": "/items",
         "raw_path": b"/items", "query_string": b"", "root_path": "", "headers": [], "scheme": "http",
         "server": ("127.0.0.1", 80), "client": ("127.0.0.1", 1234)}
ENVIRON = {"REQUEST_METHOD": "GET", "PATH_INFO": "/items", "QUERY_STRING": "", "SERVER_NAME": "bench",
           "SERVER_PORT": "80", "wsgi.url_scheme": "http"}


async def _receive():
    return {"type": "http.request", "body": b"", "more_body": False}


async def _send(message):
    pass


async def _asgi_requests(app, requests: int, gated: bool) -> float:
    holder = None
    if gated:
        # A request that stays recorded while the measured ones run beside it.
        release = asyncio.Event()

        async def slow(scope, receive, send):
            await release.wait()
            await asgi_app(scope, receive, send)

        from vexa.asgi import VexaMiddleware

        holder = asyncio.create_task(VexaMiddleware(slow)(dict(SCOPE), _receive, _send))
        await asyncio.sleep(0)
    for _ in range(20):  # warm-up
        await app(dict(SCOPE), _receive, _send)
    start = time.perf_counter()
    for _ in range(requests):
        await app(dict(SCOPE), _receive, _send)
    elapsed = time.perf_counter() - start
    if holder is not None:
        release.set()
        await holder
    return elapsed / requests


def _wsgi_requests(app, requests: int) -> float:
    def start_response(status, headers, exc_info=None):
        pass

    def one():
        body = app(dict(ENVIRON), start_response)
        b"".join(body)
        close = getattr(body, "close", None)
        if close is not None:
            close()

    for _ in range(20):  # warm-up
        one()
    start = time.perf_counter()
    for _ in range(requests):
        one()
    return (time.perf_counter() - start) / requests


def measure(kind: str, mode: str, requests: int) -> float:
    os.chdir(tempfile.mkdtemp(prefix="vexa-web-bench-"))
    if mode == "vexa-unsaved":
        from vexa.recording import api as recording

        recording.Session._save = lambda self, keep: None
    if kind == "asgi":
        app = asgi_app
        if mode != "untraced":
            from vexa.asgi import VexaMiddleware

            app = VexaMiddleware(asgi_app)
        return asyncio.run(_asgi_requests(app, requests, gated=mode == "vexa-gated"))
    app = wsgi_app
    if mode != "untraced":
        from vexa.wsgi import VexaMiddleware

        app = VexaMiddleware(wsgi_app)
    return _wsgi_requests(app, requests)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--run", nargs=2, metavar=("KIND", "MODE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        kind, mode = args.run
        print(json.dumps({"seconds": measure(kind, mode, args.requests)}))
        return
    results = {(kind, mode): [] for kind, modes in MODES.items() for mode in modes}
    for _ in range(args.rounds):
        for kind, mode in results:
            out = subprocess.run([sys.executable, __file__, "--run", kind, mode, "--requests", str(args.requests)],
                                 capture_output=True, text=True, check=True)
            results[kind, mode].append(json.loads(out.stdout.splitlines()[-1])["seconds"])
    print(f"Application called directly, {args.requests} requests x {args.rounds} rounds (medians)")
    print(f"{'kind':<6} {'mode':<16} {'us/request':>11} {'x untraced':>11}")
    for kind, modes in MODES.items():
        untraced = statistics.median(results[kind, "untraced"])
        for mode in modes:
            seconds = statistics.median(results[kind, mode])
            print(f"{kind:<6} {mode:<16} {seconds * 1e6:>11.1f} {seconds / untraced:>11.2f}")


if __name__ == "__main__":
    main()
