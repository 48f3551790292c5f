"""The WSGI middleware: one trace per request through Flask's test client and a real threaded server."""

import logging
import re
import sys
import threading

import pytest

from vexa.recording import monitoring
from web_servers import HERE, calls, free_port, get, one_by_one, server, traces

pytest.importorskip("flask")

PROJECT_FUNCTIONS = {"load", "render", "chunk", "explode"}
EXPECTED_CALLS = {
    "items": ["load", "render"],
    "stream": ["chunk", "chunk", "chunk"],
    "boom": ["explode"],
}
HANDLERS = {"items": "item", "stream": "stream", "boom": "boom"}


@pytest.fixture(autouse=True)
def no_tool_left_behind():
    yield
    monitoring.release_idle_tool()
    assert sys.monitoring.get_tool(3) is None


@pytest.fixture
def flask_app(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_TEST_DB", str(tmp_path / "db.sqlite3"))
    monkeypatch.syspath_prepend(str(HERE / "webapps"))
    sys.modules.pop("wsgi_app", None)
    import wsgi_app

    yield wsgi_app.app
    sys.modules.pop("wsgi_app", None)


def check_trace(name, records):
    match = re.fullmatch(r"GET /(items|stream|boom)/(\d+) (\d+)", name)
    assert match, name
    kind, request_id, status = match.group(1), int(match.group(2)), int(match.group(3))
    made = calls(records, PROJECT_FUNCTIONS)
    assert [function for function, _ in made] == EXPECTED_CALLS[kind], name
    assert all(arguments["request_id"] == request_id for _, arguments in made), (name, made)
    assert [f for f, _ in calls(records, set(HANDLERS.values()))] == [HANDLERS[kind]], name
    [request] = [r for r in records if r.get("type") == "http_request"]
    [response] = [r for r in records if r.get("type") == "http_response"]
    assert (request["method"], request["path_info"], response["status_code"]) == ("GET", f"/{kind}/{request_id}",
                                                                                  status)
    assert response["duration"] > 0
    return kind, request_id, status


def test_flask_test_client(flask_app, tmp_path):
    client = flask_app.test_client()
    assert client.get("/items/1").text == "item 1"
    assert client.get("/stream/2?page=3").data == b"0;1;2;"
    assert client.get("/boom/3").status_code == 500  # its body left unread: the next request ends it
    with client.get("/items/4") as response:
        assert response.status_code == 200
    saved = traces(tmp_path / "db.sqlite3")
    assert [check_trace(name, records) for name, records in saved] == [("items", 1, 200), ("stream", 2, 200),
                                                                       ("boom", 3, 500), ("items", 4, 200)]
    [request] = [r for r in saved[1][1] if r.get("type") == "http_request"]
    assert request["query_string"] == "page=3"


def test_errors_only_and_paths(flask_app, tmp_path):
    from vexa.wsgi import VexaMiddleware

    flask_app.wsgi_app = VexaMiddleware(flask_app.wsgi_app.app, db_path=tmp_path / "db.sqlite3", errors_only=True,
                                        paths=["/boom/", "/items/"])
    client = flask_app.test_client()
    assert client.get("/items/1").text == "item 1"  # recorded, not kept
    assert client.get("/stream/2").data == b"0;1;2;"  # not a recorded path
    assert client.get("/boom/3", buffered=True).status_code == 500
    [(name, records)] = traces(tmp_path / "db.sqlite3")
    assert check_trace(name, records) == ("boom", 3, 500)
    assert len(list((tmp_path / "raw").glob("*.vexa"))) == 1


def test_a_failing_recording_is_told_once_and_requests_go_on(flask_app, tmp_path, monkeypatch, caplog):
    from vexa.recording import api as recording

    real_session = recording.Session

    def broken(*args, **kwargs):
        raise OSError("disk on fire")

    monkeypatch.setattr(recording, "Session", broken)
    client = flask_app.test_client()
    with caplog.at_level(logging.WARNING, logger="vexa"):
        assert client.get("/items/1").text == "item 1"
        assert client.get("/items/2").text == "item 2"
    told = [r.getMessage() for r in caplog.records if "wsgi middleware" in r.getMessage()]
    assert told == ["Vexa's wsgi middleware could not start recording (OSError: disk on fire); "
                    "requests go on unrecorded"]
    monkeypatch.setattr(recording, "Session", real_session)
    assert client.get("/items/3").text == "item 3"
    assert [name for name, _ in traces(tmp_path / "db.sqlite3")] == ["GET /items/3 200"]


def test_real_threaded_server(tmp_path):
    port = free_port()
    paths = [f"/items/{n}" for n in range(1, 13)] + [f"/stream/{n}" for n in range(13, 21)]
    results = {}
    start = threading.Barrier(len(paths))

    def fetch(path):
        start.wait()
        results[path] = get(port, path)

    with server([sys.executable, str(HERE / "webapps" / "wsgi_app.py"), str(port)], tmp_path,
                {"VEXA_TEST_DB": str(tmp_path / "db.sqlite3")}, port):
        threads = [threading.Thread(target=fetch, args=(path,)) for path in paths]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        sequential = one_by_one(tmp_path / "db.sqlite3", ["/items/101", "/stream/102", "/boom/103"],
                                lambda path: get(port, path))
    assert all(status == 200 for status, _ in results.values())
    assert [response[0] for response in sequential] == [200, 200, 500]
    assert [response[1] for response in sequential[:2]] == ["item 101", "0;1;2;"]
    seen = [check_trace(name, records) for name, records in traces(tmp_path / "db.sqlite3")]
    assert {("items", 101, 200), ("stream", 102, 200), ("boom", 103, 500)} <= set(seen)
    assert len(seen) == len(set(seen)) >= 4
