"""The pure-Python container writer against the native one, and trace points saved from Python."""

import logging
import re
import threading

import msgpack
import pytest

from vexa import _vexa_testing as native
from vexa import git
from vexa.format import container
from vexa.format.reader import open_trace
from vexa.recording import monitoring
from vexa.store import db

TRACE_ID = "trc_01ARYZ6S410000000000000000"
ROOT_ID = "trc_01JROOTAAAAAAAAAAAAAAAAAAA"


def frame(i, **extra):
    record = {
        "path": f"app.py:{i}", "co_name": "f", "qualname": "app.f", "event": "call", "frame_id": "frm_" + "0" * 26,
        "arg": None, "locals": {"i": i}, "timestamp": 1.5 + i, "type": "frame", "user_code_call_site": None,
    }
    record.update(extra)
    return msgpack.packb(record)


def reference(value_id):
    return msgpack.ExtType(9, value_id.to_bytes(4, "big"))


class FakeThread:
    name = "worker"
    daemon = True
    native_id = None

    @property
    def ident(self):
        raise RuntimeError("no ident")

    def is_alive(self):
        return False


def _big_thread():
    # Records of varying size, well past one 512 KiB chunk.
    return [frame(i, locals={"pad": "x" * (i * 397 % 9000)}) for i in range(300)]


CASES = {
    "empty": ({}, {}, []),
    "one thread": ({"native_1": [frame(0), frame(1, event="return")]}, {"native_1": 1}, []),
    "chunks, values, an empty thread and an empty record": (
        {"native_7": _big_thread(), "native_3": [frame(5, arg=reference(4)), b""], "ident_9": []},
        {"native_7": 1, "native_3": 2, "ident_9": 5},
        [(4, msgpack.packb("v" * 3000)), (0, b"\xc0")],
    ),
}


@pytest.mark.parametrize("threads, tokens, values", CASES.values(), ids=CASES.keys())
def test_same_bytes_as_the_native_writer(threads, tokens, values):
    thread_records = [(token, msgpack.packb({"thread_id": key})) for key, token in tokens.items()]
    metadata = msgpack.packb({"trace_id": TRACE_ID, "frames": {}})
    ours = container.build_container(
        TRACE_ID, 1700000000.125, threads, thread_tokens=tokens, values=values, thread_records=thread_records,
        metadata=metadata,
    )
    theirs = native.build_container(
        TRACE_ID, 1700000000.125, [(key, tokens[key], records) for key, records in threads.items()], values,
        thread_records, metadata,
    )
    assert ours == theirs
    trace = open_trace(ours)
    for key, records in threads.items():
        assert trace.raw_frames(tokens[key]) == records


def test_default_tokens_and_missing_token():
    data = container.build_container(TRACE_ID, 2.0, {"native_4": [frame(0)], "native_8": [frame(1)]}, metadata=b"\x80")
    assert open_trace(data).thread_tokens() == [1, 2]
    with pytest.raises(container.ContainerWriteError, match="missing v3 thread token for native_8"):
        container.build_container(TRACE_ID, 2.0, {"native_8": []}, thread_tokens={"native_4": 1}, metadata=b"\x80")


@pytest.mark.parametrize("name, commit", [(None, None), ("test_orders", "0123abcd")])
def test_metadata_payload_matches_the_native_one(monkeypatch, name, commit):
    monkeypatch.setattr(git, "COMMIT_SHA", commit)
    config = {
        "max_value_mb": 2.5, "filters": {"include": []}, "trace_points": {}, "line_events": False,
        "label": "é", "nothing": None, "huge": 1 << 63, "negative": -70000, "listed": [1, 2],
    }
    frames = [frame(1), frame(2, event="return")]
    theirs, threads = native.prepare_trace(
        TRACE_ID, name, "native_1", 1700000000.25, ROOT_ID, "python -m vexa run x.py", config, True, frames,
        {"native_1": threading.current_thread(), "ident_5": FakeThread()}, {"native_1": 1, "ident_5": 2},
    )
    ours = container.metadata_payload(
        trace_id=TRACE_ID, trace_name=name, current_thread_id="native_1", timestamp=1700000000.25,
        root_trace_id=ROOT_ID, source="python -m vexa run x.py", config=config, use_monitoring=True,
        frames_of_interest=frames,
    )
    assert ours == theirs
    assert sorted(threads) == [
        (1, container.thread_record_payload("native_1", threading.current_thread())),
        (2, container.thread_record_payload("ident_5", FakeThread())),
    ]


def test_config_carried_by_a_trace_point_keeps_its_flags_last():
    config = {"use_monitoring": True, "use_native": True, "a": 1}
    assert list(container.config_map(config, use_monitoring=False).items()) == [
        ("a", 1), ("use_monitoring", False), ("use_native", True),
    ]


def test_trace_ids_are_ulids_in_order():
    ids = [container.new_trace_id() for _ in range(2000)]
    assert all(re.fullmatch(r"trc_[0-7][0-9A-HJKMNP-TV-Z]{25}", trace_id) for trace_id in ids)
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    db.trace_file_path(ids[0])  # accepted as a file name


def test_trace_point_saved_as_a_trace_of_its_own(db_path):
    key = container.thread_key(threading.current_thread())
    records = [
        frame(0, co_name="target", locals={"big": reference(3)}),
        frame(1, co_name="target", event="return", arg=msgpack.ExtType(0, b"Order(id=1)")),
    ]
    config = {"max_value_mb": 1, "use_monitoring": True, "use_native": True}
    result = monitoring._save_trace_point_from_native(
        key, records, "target", str(db_path), "pytest", False, ROOT_ID, config, 5, [(3, msgpack.packb("B" * 2000))]
    )
    assert result is None
    (entry,) = db.list_traces(db_path)
    assert entry.trace_id != ROOT_ID and entry.created_at == 1.5  # the target's call

    trace = open_trace(entry.path)
    assert trace.header == {"trace_id": entry.trace_id, "timestamp": 1.5}
    metadata = trace.metadata
    assert (metadata["trace_id"], metadata["trace_name"], metadata["root_trace_id"]) == (
        entry.trace_id, "target", ROOT_ID,
    )
    assert metadata["current_thread_id"] == key
    assert metadata["meta"]["source"] == "pytest"
    assert metadata["meta"]["config"] == {"max_value_mb": 1, "use_monitoring": True, "use_native": True}
    (thread,) = trace.threads
    assert (thread["thread_id"], thread["name"], thread["thread_token"]) == (key, threading.current_thread().name, 1)
    assert trace.raw_frames(key) == records
    assert trace.frames(key)[0]["locals"]["big"] == "B" * 2000


@pytest.mark.parametrize(
    "records, db_name",
    [
        ([frame(0), "not bytes"], "db.sqlite3"),
        ([frame(0)], "is-a-file/db.sqlite3"),
    ],
)
def test_trace_point_failures_are_logged_not_raised(tmp_path, caplog, records, db_name):
    (tmp_path / "is-a-file").write_text("x")
    with caplog.at_level(logging.WARNING, logger="vexa"):
        monitoring._save_trace_point_from_native(
            "native_1", records, "target", str(tmp_path / db_name), "pytest", False, ROOT_ID, {}, 1, []
        )
    assert "Failed to save" in caplog.text
    assert not list(tmp_path.rglob("*.vexa"))
