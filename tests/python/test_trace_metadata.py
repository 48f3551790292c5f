"""Thread keys, and the metadata and thread records written into every trace."""

import platform
import subprocess
import sys
import threading

import msgpack
import pytest

import vexa
from vexa import _vexa_testing as testing
from vexa import git


class FakeThread:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class Raising:
    def __get__(self, instance, owner):
        raise RuntimeError("no ident")


@pytest.mark.parametrize(
    "thread, key",
    [
        (FakeThread(native_id=7, ident=42), "native_7"),
        (FakeThread(native_id=None, ident=42), "ident_42"),
        (FakeThread(ident=42), "ident_42"),
    ],
)
def test_thread_key(thread, key):
    assert testing.thread_key(thread) == key


def test_thread_key_of_the_running_thread():
    assert testing.thread_key(threading.current_thread()) == f"native_{threading.get_native_id()}"


def test_thread_without_an_id_is_reported_once_on_stderr():
    code = ("from vexa import _vexa_testing as t\nclass T: name = 'worker-9'\n"
            "print(t.thread_key(T()))\nprint(t.thread_key(T()))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == "no_thread_id\nno_thread_id\n"
    assert result.stderr == "Vexa warning: thread has no id: worker-9\n"


def prepare(threads=None, tokens=None, name=None, config=None, frames=()):
    return testing.prepare_trace(
        "trc_01JAAAAAAAAAAAAAAAAAAAAAAA", name, "native_1", 1700000000.25, "trc_01JROOTAAAAAAAAAAAAAAAAAA",
        "python -m vexa run x.py", config or {}, True, list(frames), threads or {}, tokens or {},
    )


def test_metadata_record():
    frame = msgpack.packb({"type": "frame"})
    metadata, threads = prepare(config={"a": 1, "filters": {}, "odd": [1]}, frames=[frame])
    assert threads == []
    decoded = msgpack.unpackb(metadata)
    assert list(decoded) == [
        "trace_id", "trace_name", "current_thread_id", "timestamp", "current_commit_sha", "root_trace_id",
        "meta", "command_line_args", "frames_of_interest", "frames",
    ]
    assert decoded["trace_name"] is None
    assert decoded["current_commit_sha"] == git.COMMIT_SHA
    assert decoded["timestamp"] == 1700000000.25
    assert decoded["meta"] == {
        "version": vexa.__version__,
        "source": "python -m vexa run x.py",
        "environment": {
            "py_version": platform.python_version(),
            "py_version_full": sys.version,
            "platform": platform.platform(),
            "system": platform.system(),
            "machine": platform.machine(),
            "processor": platform.processor(),
        },
        "config": {"a": 1, "use_monitoring": True, "use_native": True},
    }
    assert decoded["command_line_args"] == sys.argv
    assert decoded["frames_of_interest"] == [{"type": "frame"}]
    assert decoded["frames"] == {}


def test_thread_records():
    class Odd(threading.Thread):
        ident = Raising()

    odd = Odd(name="odd", daemon=True)
    main = threading.current_thread()
    _, threads = prepare({"native_1": main, "odd": odd}, {"native_1": 1, "odd": 2})
    records = {token: msgpack.unpackb(payload) for token, payload in threads}
    assert list(records[1]) == ["thread_id", "name", "ident", "native_id", "daemon", "is_alive"]
    assert records[1] == {
        "thread_id": "native_1", "name": main.name, "ident": main.ident, "native_id": main.native_id,
        "daemon": False, "is_alive": True,
    }
    assert records[2] == {"thread_id": "odd", "name": "odd", "ident": None, "native_id": None, "daemon": True, "is_alive": False}


def test_missing_thread_token_fails():
    with pytest.raises(OSError, match="^missing v3 thread token for native_1$"):
        prepare({"native_1": threading.current_thread()}, {})


def test_save_from_parts_stores_a_complete_trace(tmp_path):
    from vexa.format import reader
    from vexa.store import db

    db_path = tmp_path / ".vexa" / "db.sqlite3"
    trace_id = "trc_01JAAAAAAAAAAAAAAAAAAAAAAA"
    records = [msgpack.packb({"type": "frame", "n": n}) for n in range(3)]
    main = threading.current_thread()
    key = testing.thread_key(main)
    testing.save_trace_from_parts(str(db_path), trace_id, 1700000000.5, "trc_01JROOTAAAAAAAAAAAAAAAAAA",
                                  [(key, 7, records)], {key: main})
    entry = db.find_trace(trace_id, db_path)
    trace = reader.open_trace(entry.path)
    assert trace.metadata["root_trace_id"] == "trc_01JROOTAAAAAAAAAAAAAAAAAA"
    assert trace.metadata["meta"]["config"]["use_monitoring"] is True
    assert [frame["n"] for frame in trace.frames(key)] == [0, 1, 2]
    assert [(thread["thread_id"], thread["thread_token"]) for thread in trace.threads] == [(key, 7)]


def test_save_from_parts_logs_file_trouble_instead_of_raising(tmp_path, caplog):
    import logging

    (tmp_path / "raw").write_text("a file where the trace directory should be")
    with caplog.at_level(logging.WARNING, logger="vexa"):
        assert testing.save_trace_from_parts(str(tmp_path / "db.sqlite3"), "trc_01JAAAAAAAAAAAAAAAAAAAAAAA", 1.0, "r", [], {}) is None
    assert "Failed to save trace trc_01JAAAAAAAAAAAAAAAAAAAAAAA to file: " in caplog.text
