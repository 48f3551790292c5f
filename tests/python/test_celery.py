"""The Celery integration: a real Redis server, a real worker process with its own store, then `vexa import`."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import msgpack
import pytest

from vexa import serialize
from vexa.format import reader
from vexa.recording import api as recording
from vexa.store import db

HERE = Path(__file__).parent
REDIS = shutil.which("redis-server")
pytestmark = pytest.mark.skipif(REDIS is None, reason="redis-server is not installed (scripts/test.sh installs it)")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="module")
def redis_url(tmp_path_factory):
    directory = tmp_path_factory.mktemp("redis")
    port = free_port()
    server = subprocess.Popen(
        [REDIS, "--port", str(port), "--bind", "127.0.0.1", "--dir", str(directory), "--save", "",
         "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as connection:
                    connection.sendall(b"PING\r\n")
                    if connection.recv(16).startswith(b"+PONG"):
                        break
            except OSError:
                pass
            assert server.poll() is None and time.monotonic() < deadline, "redis-server did not start"
            time.sleep(0.1)
        yield f"redis://127.0.0.1:{port}/0"
    finally:
        server.terminate()
        server.wait(timeout=30)


def environment(redis_url, **extra):
    env = dict(os.environ, VEXA_TEST_REDIS=redis_url, **extra)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    return env


@pytest.fixture
def worker(redis_url, tmp_path, monkeypatch):
    """A solo-pool worker in its own directory, so it saves to its own store (.vexa/ there); stopped warm."""
    directory = tmp_path / "worker"
    directory.mkdir()
    log = open(tmp_path / "worker.log", "w+")
    process = subprocess.Popen(
        [sys.executable, "-m", "celery", "-A", "celeryproject.tasks", "worker", "--pool=solo", "--loglevel=INFO",
         "--without-mingle", "--without-gossip", "--without-heartbeat", "-n", f"vexa-test-{os.getpid()}@%h"],
        cwd=directory, env=environment(redis_url), stdout=log, stderr=subprocess.STDOUT)

    def stop():
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)  # a warm shutdown: the task under way ends and is saved
            process.wait(timeout=60)
        log.seek(0)
        return log.read()

    monkeypatch.setenv("VEXA_TEST_REDIS", redis_url)
    sys.path.insert(0, str(HERE))
    try:
        from celeryproject import tasks

        tasks.app.conf.update(broker_url=redis_url, result_backend=redis_url)
        yield tasks, directory / ".vexa" / "db.sqlite3", stop
    finally:
        stop()
        sys.path.remove(str(HERE))
        log.close()


def vexa(store, *args, cwd):
    return subprocess.run([sys.executable, "-m", "vexa", "--db", str(store), *args], cwd=cwd, capture_output=True,
                          text=True, timeout=120)


def calls(path):
    """(function, arguments) of every call in the trace at ``path``, decoded by the host reader."""
    trace = reader.open_trace(path, ext_hook=serialize.ext_hook)
    return trace.metadata, [(r["co_name"], dict(r.get("locals") or {})) for _, r in trace.iter_frames()
                            if r.get("type") == "frame" and r["event"] == "call"]


def test_each_task_is_a_trace_linked_to_the_trace_that_enqueued_it(worker, tmp_path):
    tasks, worker_store, stop = worker
    home = tmp_path / "home"
    home.mkdir()
    store = home / ".vexa" / "db.sqlite3"
    with recording.record("enqueue", db_path=store) as enqueuing:
        linked = tasks.add.delay(20, 2)
        failing = tasks.explode.delay("no fuel")
    unlinked = tasks.add.delay(1, 1)  # enqueued while nothing is recorded
    assert linked.get(timeout=120) == 42
    with pytest.raises(ValueError, match="no fuel"):
        failing.get(timeout=120, propagate=True)
    assert unlinked.get(timeout=120) == 3
    log = stop()
    assert "vexa:" not in log, log

    # The worker saved each task in its own store, named after the task.
    saved = {entry.trace_id: entry for entry in db.list_traces(worker_store)}
    assert len(saved) == 3, log
    by_task = {}
    for trace_id, entry in saved.items():
        metadata, found = calls(entry.path)
        by_task[metadata["trace_name"], repr(found)] = (trace_id, metadata)
    parent = enqueuing.trace_id
    add_linked = by_task["celeryproject.tasks.add", repr([("add", {"x": 20, "y": 2}), ("double", {"value": 20})])]
    add_unlinked = by_task["celeryproject.tasks.add", repr([("add", {"x": 1, "y": 1}), ("double", {"value": 1})])]
    explode = by_task["celeryproject.tasks.explode", repr([("explode", {"reason": "no fuel"})])]
    for trace_id, metadata in (add_linked, explode):
        link = metadata["process"]
        assert link["parent_trace_id"] == parent and link["parent_pid"] == os.getpid()
        assert link["started_by"] == "celery" and link["task"]["name"] == metadata["trace_name"]
    assert link["task"]["id"] == failing.id
    assert "process" not in add_unlinked[1]
    # The metadata as msgpack itself decodes it, not only through the host reader.
    raw = reader.open_trace(db.trace_file_path(add_linked[0], worker_store))
    assert msgpack.unpackb(msgpack.packb(raw.metadata["process"]))["parent_trace_id"] == parent

    # Imported into the enqueuing side's store, the tasks are listed under their parent, links kept.
    imported = vexa(store, "import", str(worker_store.parent), cwd=home)
    assert imported.returncode == 0, imported.stderr
    assert "3 traces imported" in imported.stdout
    for trace_id in saved:
        copy = db.trace_file_path(trace_id, store)
        assert copy.read_bytes() == saved[trace_id].path.read_bytes()
        assert copy.stat().st_mode & 0o777 == 0o600
    listing = vexa(store, "traces", cwd=home).stdout.splitlines()
    rows = {next(word for word in line.split() if word.startswith("trc_")): line for line in listing[1:] if line.strip()}
    assert rows[add_linked[0]].startswith(f"└ {add_linked[0]}") and rows[explode[0]].startswith(f"└ {explode[0]}")
    assert rows[add_linked[0]].endswith("  celeryproject.tasks.add"), listing
    assert rows[add_unlinked[0]].startswith(add_unlinked[0])
    assert listing.index(rows[parent]) < listing.index(rows[add_linked[0]])
    shown = vexa(store, "show", add_linked[0], cwd=home).stdout
    assert (f"Celery task celeryproject.tasks.add [{linked.id}], run by process" in shown
            and f"enqueued by process {os.getpid()} of trace {parent}" in shown)
    shown = vexa(store, "show", parent, cwd=home).stdout
    assert f"Enqueued task celeryproject.tasks.explode [{failing.id}]" in shown and explode[0] in shown

    # Importing again never overwrites: each is told, and nothing changes.
    again = vexa(store, "import", str(worker_store), cwd=home)
    assert again.returncode == 1 and again.stderr.count("is already in this store") == 3
    assert "0 traces imported" in again.stdout
