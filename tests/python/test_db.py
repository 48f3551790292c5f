"""The trace database: storing finished containers and registering streamed ones."""

import logging
import sqlite3

import pytest

from vexa.store import db

TRACE_A = "trc_01JAAAAAAAAAAAAAAAAAAAAAAA"
TRACE_B = "trc_01JBBBBBBBBBBBBBBBBBBBBBBB"


def test_save_list_find_and_load(db_path):
    assert db.list_traces(db_path) == []
    path = db.save_v3_trace_chunks(TRACE_A, (b"container-a",), db_path=db_path, ignore_errors=True, timeout=5)
    assert path == db_path.parent / "raw" / f"{TRACE_A}.vexa"
    assert path.read_bytes() == b"container-a"
    db.save_v3_trace_chunks(TRACE_B, (b"container", b"-b"), db_path=db_path, created_at=1234.5)

    entries = db.list_traces(db_path)
    assert [entry.trace_id for entry in entries] == [TRACE_B, TRACE_A]  # newest first
    assert (entries[0].size, entries[0].created_at) == (11, 1234.5)
    assert db.find_trace(None, db_path).trace_id == TRACE_B
    assert db.load_trace_bytes(TRACE_A, db_path) == b"container-a"
    assert db.find_trace("trc_01JA", db_path).trace_id == TRACE_A
    assert not list(path.parent.glob(".*"))  # no temporary files left behind


def test_find_trace_errors(db_path):
    with pytest.raises(LookupError, match="no traces"):
        db.find_trace(None, db_path)
    db.save_v3_trace_chunks(TRACE_A, (b"a",), db_path=db_path)
    db.save_v3_trace_chunks(TRACE_B, (b"b",), db_path=db_path)
    with pytest.raises(LookupError, match="more than one"):
        db.find_trace("trc_01J", db_path)
    with pytest.raises(LookupError, match="no trace 'trc_9'"):
        db.find_trace("trc_9", db_path)
    with pytest.raises(LookupError):
        db.find_trace("trc_01J_", db_path)  # "_" is literal, not a LIKE wildcard


def test_register_streamed_container(db_path):
    raw = db_path.parent / "raw"
    raw.mkdir(parents=True)
    (raw / f"{TRACE_A}.vexa").write_bytes(b"streamed")
    assert db._save_trace_metadata(TRACE_A, db_path=db_path, ignore_errors=True, created_at=None, timeout=5)
    assert [(entry.trace_id, entry.size) for entry in db.list_traces(db_path)] == [(TRACE_A, 8)]


@pytest.mark.parametrize("trace_id", ["../../etc/passwd", "trc_short", "trc_01JAAAAAAAAAAAAAAAAAAAAAAA/x", 5])
def test_ids_that_are_not_trace_ids_are_refused(db_path, trace_id):
    with pytest.raises(ValueError, match="not a trace id"):
        db.save_v3_trace_chunks(trace_id, (b"x",), db_path=db_path)
    assert not db_path.parent.exists() or not any(db_path.parent.rglob("*.vexa"))


def test_ignore_errors_logs_instead_of_raising(db_path, caplog):
    with caplog.at_level(logging.WARNING, logger="vexa"):
        assert db._save_trace_metadata(TRACE_A, db_path=db_path, ignore_errors=True, created_at=None, timeout=1) is None
    assert f"Failed to register trace {TRACE_A}" in caplog.text
    with pytest.raises(FileNotFoundError):
        db._save_trace_metadata(TRACE_A, db_path=db_path, ignore_errors=False)

    db_path.parent.mkdir(parents=True, exist_ok=True)
    db_path.write_bytes(b"this is not a database" * 100)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="vexa"):
        assert db.save_v3_trace_chunks(TRACE_B, (b"x",), db_path=db_path, ignore_errors=True, timeout=1) is None
    assert f"Failed to save trace {TRACE_B}" in caplog.text
    with pytest.raises(sqlite3.DatabaseError):
        db.save_v3_trace_chunks(TRACE_B, (b"x",), db_path=db_path, ignore_errors=False, timeout=1)


def test_timeout_applies_to_a_locked_database(db_path):
    db.save_v3_trace_chunks(TRACE_A, (b"a",), db_path=db_path)
    holder = sqlite3.connect(db_path)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        assert db.save_v3_trace_chunks(TRACE_B, (b"b",), db_path=db_path, ignore_errors=True, timeout=0.05) is None
    finally:
        holder.rollback()
        holder.close()
    assert [entry.trace_id for entry in db.list_traces(db_path)] == [TRACE_A]


def test_recorded_time_is_read_from_the_container(db_path):
    from vexa.format.container import build_container

    db.save_v3_trace_chunks(TRACE_A, (build_container(TRACE_A, 1234.5, {}, metadata=b"\x80"),), db_path=db_path)
    raw = db_path.parent / "raw"
    (raw / f"{TRACE_B}.vexa").write_bytes(build_container(TRACE_B, 99.25, {}, metadata=b"\x80"))
    db._save_trace_metadata(TRACE_B, db_path=db_path, ignore_errors=True, created_at=None, timeout=5)
    db.save_v3_trace_chunks(TRACE_A, (b"damaged",), db_path=db_path)  # replaced by an unreadable file
    assert {entry.trace_id: entry.created_at for entry in db.list_traces(db_path)} == {TRACE_A: None, TRACE_B: 99.25}
    db.save_v3_trace_chunks(TRACE_A, (build_container(TRACE_A, 1234.5, {}, metadata=b"\x80"),), db_path=db_path)
    assert db.find_trace(TRACE_A, db_path).created_at == 1234.5
