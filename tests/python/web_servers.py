"""Helpers of the web middleware tests: a real server process on 127.0.0.1 and the traces it saved."""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

from vexa import serialize
from vexa.format import reader
from vexa.recording import api as recording
from vexa.store import db

HERE = Path(__file__).parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def server(command, cwd, env_extra, port):
    """Runs ``command`` (a list) until the block ends, then stops it as Ctrl-C does and waits for it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE / "webapps"), str(HERE), *sys.path]), **env_extra)
    log_path = Path(cwd) / "server.log"
    with open(log_path, "wb") as log:
        process = subprocess.Popen(command, cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert process.poll() is None and time.monotonic() < deadline, log_path.read_text()
                time.sleep(0.05)
        yield
    finally:
        # Traces still being saved are stored before the server exits.
        process.send_signal(signal.SIGINT)
        process.wait(timeout=60)
    assert process.returncode == 0, log_path.read_text()


def get(port, path):
    """(status, body) of a GET on the server."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def saved_count(db_path):
    return len(db.list_traces(db_path)) if Path(db_path).exists() else 0


def one_by_one(db_path, paths, fetch):
    """Fetches each path once the request before it is saved; the responses.

    A request's recording ends just after its response went out: a request
    sent at once could still find it under way, and run unrecorded. So each
    waits for the trace before it (and the first for whatever the server was
    recording when called).
    """
    deadline = time.monotonic() + 60
    time.sleep(0.5)
    responses = []
    for path in paths:
        before = saved_count(db_path)
        responses.append(fetch(path))
        while saved_count(db_path) <= before:
            assert time.monotonic() < deadline, f"the trace of {path} was not saved"
            time.sleep(0.02)
    return responses


def traces(db_path):
    """(name, every record of every thread) of each saved trace, oldest first."""
    recording.wait_for_saves()
    out = []
    if not Path(db_path).exists():
        return out
    for entry in reversed(db.list_traces(db_path)):
        trace = reader.open_trace(entry.path, ext_hook=serialize.ext_hook)
        out.append((trace.metadata["trace_name"], [r for _, r in trace.iter_frames()]))
    return out


def calls(records, functions):
    """(function, its arguments) of every recorded call of the named functions."""
    return [(r["co_name"], dict(r["locals"])) for r in records
            if r.get("type") == "frame" and r["event"] == "call" and r["co_name"] in functions]
