"""The ASGI middleware: one trace per request through a real uvicorn server, never mixing concurrent requests."""

import asyncio
import logging
import re
import sys
import threading
import time

import pytest

from vexa import _vexa
from vexa.recording import monitoring
from web_servers import calls, free_port, get, one_by_one, server, traces

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

PROJECT_FUNCTIONS = {"step", "side_task", "in_thread", "explode", "tick", "item", "sync_item", "boom"}


@pytest.fixture(autouse=True)
def no_tool_left_behind():
    yield
    monitoring.release_idle_tool()
    assert sys.monitoring.get_tool(3) is None


def uvicorn(tmp_path, port, **env):
    command = [sys.executable, "-m", "uvicorn", "asgi_app:app", "--host", "127.0.0.1", "--port", str(port),
               "--log-level", "warning"]
    return server(command, tmp_path, {"VEXA_TEST_DB": str(tmp_path / "db.sqlite3"), **env}, port)


def request_id_of(name):
    match = re.fullmatch(r"GET /(items|sync|boom)/(\d+) (\d+)", name)
    assert match, name
    return match.group(1), int(match.group(2)), int(match.group(3))


# The calls each kind of request makes, in order, all with its own id.
EXPECTED_CALLS = {
    "items": ["step", "step", "step", "side_task", "in_thread"],
    "sync": ["in_thread"],
    "boom": ["step", "explode"],
}


def check_trace(name, records):
    kind, request_id, status = request_id_of(name)
    made = calls(records, PROJECT_FUNCTIONS - {"item", "sync_item", "boom"})
    assert [function for function, _ in made] == EXPECTED_CALLS[kind], name
    assert all(arguments["request_id"] == request_id for _, arguments in made), (name, made)
    # The handler itself, once; no other request's handler, no ticker.
    handlers = [function for function, _ in calls(records, {"item", "sync_item", "boom"})]
    assert handlers == [{"items": "item", "sync": "sync_item", "boom": "boom"}[kind]], name
    request = [r for r in records if r.get("type") == "http_request"]
    response = [r for r in records if r.get("type") == "http_response"]
    assert [(r["method"], r["path_info"]) for r in request] == [("GET", f"/{kind}/{request_id}")]
    assert [r["status_code"] for r in response] == [status]
    return kind, request_id


def concurrently(port, paths):
    results = {}
    start = threading.Barrier(len(paths))

    def fetch(path):
        start.wait()
        results[path] = get(port, path)

    threads = [threading.Thread(target=fetch, args=(path,)) for path in paths]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def test_concurrent_requests_on_one_loop_are_never_mixed(tmp_path):
    port = free_port()
    paths = [f"/items/{n}" for n in range(1, 21)]
    with uvicorn(tmp_path, port):
        results = concurrently(port, paths)
        # One at a time as well: each is recorded.
        sequential = one_by_one(tmp_path / "db.sqlite3", ["/items/101", "/items/102"], lambda path: get(port, path))
        sync = concurrently(port, [f"/sync/{n}" for n in range(201, 211)])
    assert results == {path: (200, path.rsplit("/", 1)[1]) for path in paths}
    assert sequential == [(200, "101"), (200, "102")]
    assert all(status == 200 for status, _ in sync.values())
    saved = traces(tmp_path / "db.sqlite3")
    seen = [check_trace(name, records) for name, records in saved]
    assert ("items", 101) in seen and ("items", 102) in seen
    assert any(kind == "items" and n <= 20 for kind, n in seen)  # at least one of the concurrent ones
    assert any(kind == "sync" for kind, _ in seen)
    assert len(seen) == len(set(seen))


def test_paths_and_errors_only(tmp_path):
    port = free_port()
    with uvicorn(tmp_path, port, VEXA_TEST_PATHS="/boom/,/sync/", VEXA_TEST_ERRORS_ONLY="1"):
        assert get(port, "/items/1")[0] == 200  # not a recorded path
        assert get(port, "/sync/2")[0] == 200  # recorded, not kept
        time.sleep(0.5)  # its recording ends just after its response went out
        assert get(port, "/boom/3")[0] == 500
    [(name, records)] = traces(tmp_path / "db.sqlite3")
    assert check_trace(name, records) == ("boom", 3)
    assert len(list((tmp_path / "raw").glob("*.vexa"))) == 1


def run_asgi(app, path):
    """Calls the ASGI application for one GET, as a server does; (status, body)."""
    sent = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "path": path,
             "raw_path": path.encode(), "query_string": b"x=1", "root_path": "", "headers": [], "scheme": "http",
             "server": ("127.0.0.1", 80), "client": ("127.0.0.1", 1234)}
    asyncio.run(app(scope, receive, send))
    return sent[0]["status"], b"".join(m.get("body", b"") for m in sent[1:])


async def hello(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"hello"})


def test_a_failing_recording_is_told_once_and_requests_go_on(tmp_path, monkeypatch, caplog):
    from vexa.asgi import VexaMiddleware
    from vexa.recording import api as recording

    def broken(*args, **kwargs):
        raise OSError("disk on fire")

    app = VexaMiddleware(hello, db_path=tmp_path / "db.sqlite3")
    monkeypatch.setattr(recording, "Session", broken)
    with caplog.at_level(logging.WARNING, logger="vexa"):
        assert run_asgi(app, "/a") == (200, b"hello")
        assert run_asgi(app, "/b") == (200, b"hello")
    told = [r.getMessage() for r in caplog.records if "asgi middleware" in r.getMessage()]
    assert told == ["Vexa's asgi middleware could not start recording (OSError: disk on fire); "
                    "requests go on unrecorded"]
    monkeypatch.undo()
    # The gate and the lock were given back: the next request is recorded.
    assert run_asgi(app, "/c") == (200, b"hello")
    [(name, records)] = traces(tmp_path / "db.sqlite3")
    assert name == "GET /c 200"
    [request] = [r for r in records if r.get("type") == "http_request"]
    assert request["query_string"] == "x=1"
    # The records as any MessagePack reader sees them.
    import msgpack

    from vexa.format import reader
    from vexa.store import db

    [entry] = db.list_traces(tmp_path / "db.sqlite3")
    trace = reader.open_trace(entry.path)
    plain = [msgpack.unpackb(raw, strict_map_key=False) for token in trace.thread_tokens()
             for raw in trace.raw_frames(token)]
    context = [{k: v for k, v in r.items() if k in ("type", "method", "path_info", "status_code")}
               for r in plain if r.get("type", "").startswith("http_")]
    assert context == [{"type": "http_request", "method": "GET", "path_info": "/c"},
                       {"type": "http_response", "status_code": 200}]


@pytest.mark.parametrize("options, error", [({"paths": "/x/"}, "list of path prefixes"),
                                            ({"errors_only": "yes"}, "True or False")])
def test_bad_options_are_refused(options, error):
    from vexa.asgi import VexaMiddleware

    with pytest.raises(TypeError, match=error):
        VexaMiddleware(hello, **options)


def test_the_context_gate_records_only_its_own_context(tmp_path):
    import contextvars

    import vexa

    def work(n):
        return n

    variable = contextvars.ContextVar("unit")
    with pytest.raises(TypeError, match="ContextVar or None"):
        _vexa._set_context_gate("not a variable", 1)
    mark = object()
    token = variable.set(mark)
    _vexa._set_context_gate(variable, mark)
    try:
        with vexa.record("gated", db_path=tmp_path / "db.sqlite3"):
            work(1)
            inherited = contextvars.copy_context()
            threads = [threading.Thread(target=work, args=(2,)),  # a fresh context: left out
                       threading.Thread(target=inherited.run, args=(work, 3))]
            for thread in threads:
                thread.start()
                thread.join()
            contextvars.Context().run(work, 4)  # an empty context: left out
            variable.set(object())
            work(5)  # another object in the variable: left out
            variable.set(mark)
            work(6)
    finally:
        _vexa._set_context_gate(None)
        variable.reset(token)
    [(name, records)] = traces(tmp_path / "db.sqlite3")
    assert sorted(arguments["n"] for _, arguments in calls(records, {"work"})) == [1, 3, 6]
