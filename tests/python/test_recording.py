"""vexa.record: a block, or each call of a function, recorded as a trace of its own."""

import sys
import threading

import pytest

import vexa
from vexa import _vexa
from vexa.format import reader
from vexa.recording import monitoring
from vexa.store import db


def checkout(cart):
    return sum(cart)


@pytest.fixture(autouse=True)
def no_tool_left_behind():
    yield
    monitoring.release_idle_tool()
    assert sys.monitoring.get_tool(3) is None


def saved(db_path, trace_id):
    trace = reader.open_trace(db.trace_file_path(trace_id, db_path))
    calls = [(r["co_name"], r.get("arg")) for _, r in trace.iter_frames() if r.get("event") in ("call", "return")]
    return trace.metadata["trace_name"], calls


def test_a_block_is_one_trace(db_path):
    with vexa.record("checkout", db_path=db_path) as trace:
        total = checkout([1, 2, 3])
    assert total == 6
    assert _vexa.vexa_tool_is_idle()  # armed for the next recording
    name, calls = saved(db_path, trace.trace_id)
    assert name == "checkout"
    assert calls == [("checkout", None), ("checkout", 6)]
    assert [entry.trace_id for entry in db.list_traces(db_path)] == [trace.trace_id]


def test_each_call_of_a_decorated_function_is_a_trace(db_path):
    @vexa.record(db_path=db_path)
    def job(n):
        return checkout(range(n))

    ids = []
    for n in (2, 3):
        assert job(n) == sum(range(n))
        ids.append(job.trace_id)
    assert len(set(ids)) == 2 and None not in ids
    for trace_id, total in zip(ids, (1, 3)):
        name, calls = saved(db_path, trace_id)
        assert name is None
        assert ("checkout", total) in calls


def test_nested_and_concurrent_use_fail_clearly(db_path):
    errors = []
    with vexa.record("outer", db_path=db_path) as outer:
        with pytest.raises(RuntimeError, match="cannot be nested or run concurrently"):
            with vexa.record("inner", db_path=db_path):
                pass

        def other_thread():
            try:
                with vexa.record("concurrent", db_path=db_path):
                    pass
            except RuntimeError as error:
                errors.append(str(error))

        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join()
        checkout([1])
    assert len(errors) == 1 and "cannot be nested or run concurrently" in errors[0]
    name, calls = saved(db_path, outer.trace_id)
    assert name == "outer" and ("checkout", 1) in calls
    # The failed attempts left nothing behind: the next recording works.
    with vexa.record("again", db_path=db_path) as again:
        checkout([2])
    assert saved(db_path, again.trace_id)[0] == "again"


def test_a_block_inside_a_whole_program_recording_is_part_of_it(make_monitor, db_path, caplog):
    monitor = make_monitor()
    assert monitoring.activate_monitoring(monitor)
    try:
        with vexa.record(db_path=db_path) as block:
            checkout([4])
    finally:
        monitoring.deactivate_monitoring(monitor)
    assert block.trace_id is None and db.list_traces(db_path) == []
    assert "the whole program is being recorded" in caplog.text
    trace = reader.open_trace(monitor.build_trace())
    assert any(r.get("co_name") == "checkout" for _, r in trace.iter_frames())
