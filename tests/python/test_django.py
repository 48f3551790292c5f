"""The Django middleware: each request its own trace, through the test client and a real server on localhost."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "djangoproject.settings")

import django  # noqa: E402

django.setup()

from django.db import connection  # noqa: E402
from django.test import Client, override_settings  # noqa: E402

from djangoproject.notes.models import Note  # noqa: E402
from vexa import _vexa, serialize  # noqa: E402
from vexa.format import reader
from vexa.recording import monitoring, api as recording
from vexa.store import db

HERE = Path(__file__).parent


@pytest.fixture(scope="module", autouse=True)
def notes_table():
    with connection.schema_editor() as editor:
        editor.create_model(Note)
    yield
    with connection.schema_editor() as editor:
        editor.delete_model(Note)


@pytest.fixture(autouse=True)
def no_tool_left_behind():
    yield
    monitoring.release_idle_tool()
    assert sys.monitoring.get_tool(3) is None


def traces(db_path):
    """(name, frame records of the request thread) of every saved trace, oldest first."""
    recording.wait_for_saves()
    out = []
    for entry in reversed(db.list_traces(db_path)):
        trace = reader.open_trace(entry.path, ext_hook=serialize.ext_hook)
        records = [r for _, r in trace.iter_frames()]
        out.append((trace.metadata["trace_name"], records))
    return out


VIEW_FUNCTIONS = {"notes", "render_notes", "create_note", "note_detail", "find_note", "boom", "explode", "plain",
                  "describe"}


def calls(records):
    """(function, its arguments) of every recorded call of the project's view functions."""
    return [(r["co_name"], {k: v for k, v in r["locals"].items() if k != "request"})
            for r in records if r.get("type") == "frame" and r["event"] == "call" and r["co_name"] in VIEW_FUNCTIONS]


EXPECTED = [
    ("GET /notes/ 200", [("notes", {}), ("render_notes", {"texts": None})]),
    ("GET /notes/999/ 404", [("note_detail", {"pk": 999}), ("find_note", {"pk": 999})]),
    ("POST /notes/ 201", [("notes", {}), ("create_note", {"text": "hello"})]),
]


def three_requests(get, post):
    assert get("/notes/") == 200
    assert get("/notes/999/") == 404
    assert post("/notes/", {"text": "hello"}) == 201


def check_three_traces(db_path):
    saved = traces(db_path)
    assert [name for name, _ in saved] == [name for name, _ in EXPECTED]
    for (name, records), (_, expected) in zip(saved, EXPECTED):
        got = calls(records)
        assert [c[0] for c in got] == [c[0] for c in expected], name
        for (function, arguments), (_, wanted) in zip(got, expected):
            for key, value in wanted.items():
                if value is not None:
                    assert arguments[key] == value, (name, function)
        kinds = [r["type"] for r in records]
        assert kinds[0] == "django_request" and kinds[-1] == "django_response"
    request, response = saved[2][1][0], saved[2][1][-1]
    assert (request["method"], request["path_info"], response["status_code"]) == ("POST", "/notes/", 201)
    assert response["view_name"] == "notes"
    assert [r["sql"].split()[0] for r in saved[2][1] if r["type"] == "django_query"] == ["INSERT"]


def test_each_request_is_its_own_trace_and_the_tool_idles_between(tmp_path, monkeypatch):
    db_path = tmp_path / "db.sqlite3"
    restarts = []
    real_restart = sys.monitoring.restart_events
    monkeypatch.setattr(sys.monitoring, "restart_events", lambda: (restarts.append(1), real_restart())[1])
    with override_settings(VEXA={"db_path": str(db_path)}):
        client = Client()
        statuses = []

        def get(path):
            statuses.append(_vexa.vexa_tool_is_idle())
            return client.get(path).status_code

        def post(path, data):
            return client.post(path, data).status_code

        three_requests(get, post)
    assert statuses == [False, True]  # armed and idle between requests
    assert _vexa.vexa_tool_is_idle()
    # Nothing recordable was switched off while idle and every session selects
    # code alike: locations disabled in library code stayed disabled.
    assert restarts == []
    check_three_traces(db_path)


def test_errors_only_and_paths_settings(tmp_path):
    db_path = tmp_path / "db.sqlite3"
    with override_settings(VEXA={"db_path": str(db_path), "errors_only": True, "paths": ["/boom/", "/plain/"]}):
        client = Client(raise_request_exception=False)
        assert client.get("/plain/").status_code == 200
        assert client.get("/boom/").status_code == 500
        assert client.get("/notes/").status_code == 200  # not a recorded path
    [(name, records)] = traces(db_path)
    assert name == "GET /boom/ 500"
    assert [c[0] for c in calls(records)] == ["boom", "explode"]
    assert sorted(p.name for p in (tmp_path / "raw").iterdir()) == [db.list_traces(db_path)[0].trace_id + ".vexa"]


@pytest.mark.parametrize("setting, message", [({"pathz": []}, "unknown keys: pathz"),
                                              ({"paths": "/x/"}, "list of path prefixes")])
def test_bad_settings_are_refused(setting, message):
    from django.core.exceptions import ImproperlyConfigured

    with override_settings(VEXA=setting):
        with pytest.raises(ImproperlyConfigured, match=message):
            Client().get("/plain/")


def test_a_request_during_a_recording_runs_unrecorded(tmp_path):
    import vexa

    db_path = tmp_path / "db.sqlite3"
    with override_settings(VEXA={"db_path": str(db_path)}):
        client = Client()
        with vexa.record("outer", db_path=db_path) as recorded:
            assert client.get("/plain/").status_code == 200
    [(name, records)] = traces(db_path)
    assert name == "outer" and recorded.trace_id is not None
    assert "plain" not in [c[0] for c in calls(records)]


def test_values_are_shown_without_querying_the_database(tmp_path):
    from djangoproject.notes import models

    note = Note.objects.create(text="kept")
    models.REPR_QUERIES.clear()
    db_path = tmp_path / "db.sqlite3"
    with override_settings(VEXA={"db_path": str(db_path)}):
        response = Client().get(f"/notes/{note.pk}/text/")
    assert (response.status_code, response.content) == (200, b"kept")
    assert models.REPR_QUERIES == []  # the trace never ran the repr's query
    [(name, records)] = traces(db_path)
    [(function, arguments)] = [c for c in calls(records) if c[0] == "describe"]
    assert str(arguments["note"]) == f"<djangoproject.notes.models.Note: pk={note.pk}>"
    assert [r["type"] for r in records].count("django_query") == 1  # the view's own query only
    note.delete()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_real_server_records_each_request(tmp_path):
    env = dict(os.environ, DJANGO_SETTINGS_MODULE="djangoproject.settings", NOTES_DB=str(tmp_path / "notes.sqlite3"),
               PYTHONPATH=os.pathsep.join([str(HERE), *sys.path]))
    subprocess.run([sys.executable, "-m", "django", "migrate", "--run-syncdb", "-v", "0"], cwd=tmp_path, env=env,
                   check=True, timeout=120)
    port = free_port()
    with open(tmp_path / "server.log", "wb") as log:
        server = subprocess.Popen(
            [sys.executable, "-m", "django", "runserver", "--noreload", f"127.0.0.1:{port}"],
            cwd=tmp_path, env=env, stdout=log, stderr=subprocess.STDOUT,
        )
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert server.poll() is None and time.monotonic() < deadline, (tmp_path / "server.log").read_text()
                time.sleep(0.1)

        def request(path, data=None):
            body = urllib.parse.urlencode(data).encode() if data is not None else None
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", data=body, timeout=30) as response:
                    return response.status
            except urllib.error.HTTPError as error:
                return error.code

        three_requests(request, request)
    finally:
        # As Ctrl-C stops it: traces still being saved are stored before it exits.
        server.send_signal(signal.SIGINT)
        server.wait(timeout=60)
    check_three_traces(tmp_path / ".vexa" / "db.sqlite3")


def test_concurrent_requests_are_each_recorded_or_hidden(tmp_path):
    # Requests served by several threads at once: each trace holds one request's calls.
    db_path = tmp_path / "db.sqlite3"
    with override_settings(VEXA={"db_path": str(db_path)}):
        results = []

        def worker():
            client = Client()
            results.extend(client.get("/plain/").status_code for _ in range(5))

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert results == [200] * 20
    saved = traces(db_path)
    assert saved and all(name == "GET /plain/ 200" for name, _ in saved)
    assert all([c[0] for c in calls(records)] == ["plain"] for _, records in saved)
