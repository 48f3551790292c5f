"""Events of code watched by plugin processors: the collecting route and one-trace-per-test mode.

The monitor comes from the test-only module (its own copy of the native code), so
that processors can be installed into it; it is driven from a sys.monitoring tool
exactly as the host package drives a shipped monitor.
"""

import logging
import os
import sys
import threading

import msgpack
import pytest

from conftest import run_traced
from vexa import serialize
from vexa.format import reader
from vexa.recording import monitoring

_vexa_testing = pytest.importorskip("vexa._vexa_testing")

HERE = os.path.basename(__file__)
DISABLE = sys.monitoring.DISABLE


@pytest.fixture
def make_monitor(db_path):
    """Monitors of the test-only module with processors installed; the tool is given back afterwards."""

    def make(processors, config=None, *, one_trace_per_test=False):
        monitor = _vexa_testing.register_monitor(str(db_path), config or {}, "test", one_trace_per_test, None)
        _vexa_testing.install_test_processors(monitor, processors)
        return monitor

    yield make
    tool = 3
    if sys.monitoring.get_tool(tool) == "vexa":
        sys.monitoring.set_events(tool, 0)
        sys.monitoring.free_tool_id(tool)


def decode(raw):
    return msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=serialize.ext_hook)


def records_of(trace):
    """The main thread's records, decoded, in stored order."""
    return [decode(raw) for raw in trace.raw_frames(f"native_{threading.get_native_id()}")]


def recorded(monitor, function, *args, expect=None):
    run_traced(monitor, function, *args, expect=expect)
    return records_of(reader.open_trace(monitor.build_trace()))


def summary(records):
    return [(r["event"], r["co_name"]) if r["type"] == "frame" else (r["type"], r.get("event")) for r in records]


def handled(x):
    return x * 2


def outer():
    return handled(21)


def context(label, fail_on=None, error=ValueError):
    """A processor under "handled" that records its event and can fail on one of them."""

    def process(frame, event, arg, plugin_context):
        if event == fail_on:
            raise error(f"{label} failed at {event}")
        return {"event": event, "x": frame.f_locals["x"], "arg": arg}

    return ("handled", HERE, None, process, label)


def test_plugin_records_come_before_the_entry_frame_and_after_the_exit_frame(make_monitor):
    records = recorded(make_monitor([context("first"), context("second")]), outer)
    assert summary(records) == [
        ("call", "outer"),
        ("first", "call"), ("second", "call"), ("call", "handled"),
        ("return", "handled"), ("second", "return"), ("first", "return"),
        ("return", "outer"),
    ]
    outer_call, first_call, handled_call = records[0], records[1], records[3]
    assert list(first_call) == ["frame_id", "timestamp", "user_code_call_site", "type", "event", "x", "arg"]
    assert first_call["x"] == 21 and records[6]["arg"] == 42
    # Each processor keeps one plugin frame id per frame, from call to return; each has its own.
    assert first_call["frame_id"] == records[6]["frame_id"] != records[2]["frame_id"] == records[5]["frame_id"]
    assert first_call["frame_id"] != handled_call["frame_id"]
    # The call site is the recorded caller, as for the frame record.
    assert first_call["user_code_call_site"] == handled_call["user_code_call_site"]
    assert first_call["user_code_call_site"]["call_frame_id"] == outer_call["frame_id"]


def test_processor_whose_fragment_does_not_match_leaves_only_frames(make_monitor):
    processor = ("handled", "no/such/directory/", None, lambda *a: {"never": True}, "ctx")
    records = recorded(make_monitor([processor]), outer)
    assert summary(records) == [("call", "outer"), ("call", "handled"), ("return", "handled"), ("return", "outer")]


def test_predicate_decides_which_events_get_a_record(make_monitor):
    only_returns = ("handled", HERE, lambda frame, event, arg, ctx: event == "return", None, "ctx")
    records = recorded(make_monitor([only_returns]), outer)
    assert summary(records) == [
        ("call", "outer"), ("call", "handled"), ("return", "handled"), ("ctx", None), ("return", "outer"),
    ]


# Code that the filters exclude (a library file) but that a processor watches.
LIBRARY_FILE = "/opt/app/site-packages/fakeplugin/views.py"
LIBRARY = {}
exec(compile("def view(request):\n    return request + 1\n", LIBRARY_FILE, "exec"), LIBRARY)
VIEW = LIBRARY["view"]


def test_excluded_code_with_a_processor_gets_plugin_records_only(make_monitor):
    process = lambda frame, event, arg, ctx: {"event": event, "request": frame.f_locals["request"]}
    records = recorded(make_monitor([("view", "fakeplugin/", None, process, "request")]), VIEW, 1)
    assert [(r["type"], r["event"], r["request"]) for r in records] == [("request", "call", 1), ("request", "return", 1)]


@pytest.mark.parametrize(
    "fragment, wants, callback, expected",
    [
        ("fakeplugin/", False, "monitor_pystart", DISABLE),  # applies, but no processor wants the event
        ("fakeplugin/", False, "monitor_pyreturn", DISABLE),
        ("elsewhere/", True, "monitor_pystart", DISABLE),  # no processor applies to the file
        ("fakeplugin/", False, "monitor_pyunwind", None),  # an unwind can never be disabled
        ("fakeplugin/", True, "monitor_pystart", None),  # recorded
    ],
)
def test_excluded_code_with_processors_answers(make_monitor, fragment, wants, callback, expected):
    monitor = make_monitor([("view", fragment, lambda *a: wants, None, "request")])
    monitor.set_active(True)
    try:
        args = () if callback == "monitor_pystart" else (ValueError("x") if callback == "monitor_pyunwind" else 1,)
        assert getattr(monitor, callback)(VIEW.__code__, 0, *args) is expected
        assert getattr(monitor, callback)(VIEW.__code__, 0, *args) is expected  # the same from the cache
    finally:
        monitor.set_active(False)


def test_processor_error_at_a_call_abandons_the_call_and_is_logged(make_monitor, caplog):
    with caplog.at_level(logging.WARNING, logger="vexa"):
        records = recorded(make_monitor([context("ctx", fail_on="call")]), outer)
    # Neither the call's records nor the frame record of its return: the frame was never entered.
    assert summary(records) == [("call", "outer"), ("ctx", "return"), ("return", "outer")]
    [warning] = [r for r in caplog.records if r.name == "vexa"]
    assert warning.getMessage() == "Unexpected exception in native code."
    assert "ctx failed at call" in str(warning.exc_info[1])


def test_interrupt_from_a_processor_at_a_return_is_raised_after_the_records_are_stored(make_monitor):
    processors = [context("interrupting", fail_on="return", error=KeyboardInterrupt), context("after")]
    records = recorded(make_monitor(processors), outer, expect=KeyboardInterrupt)
    assert summary(records) == [
        ("call", "outer"),
        ("interrupting", "call"), ("after", "call"), ("call", "handled"),
        # The later processor still ran, and the return was stored before the interrupt was raised.
        ("return", "handled"), ("after", "return"),
        # The interpreter then unwinds the returning frame: its frame record was written already.
        ("after", "unwind"), ("interrupting", "unwind"),
        ("unwind", "outer"),
    ]
    assert "interrupting failed at return" in records[-1]["exception"]


def run_test(name, n):
    return handled(n)


def boundary_records(frame, event, arg, ctx):
    if event == "call":
        return {"type": "start_test", "test_name": frame.f_locals["name"], "test_class": None}
    return {"type": "end_test", "test_name": frame.f_locals["name"]}


def test_one_trace_per_test_saves_each_test_as_its_own_trace(make_monitor, db_path):
    from vexa.store import db

    # The "ctx" record comes before the test's start at the call and after its end at the return:
    # it belongs to neither trace.
    ctx = ("run_test", HERE, None, lambda *a: {"event": a[1]}, "ctx")
    monitor = make_monitor([ctx, ("run_test", HERE, None, boundary_records, "test")], one_trace_per_test=True)

    def session():
        outer()  # before the first test: discarded
        run_test("first", 1)
        handled(5)  # between the tests: discarded
        run_test("second", 2)

    assert monitoring.activate_monitoring(monitor)
    try:
        session()
    finally:
        monitoring.deactivate_monitoring(monitor)

    traces = [reader.open_trace(entry.path, ext_hook=serialize.ext_hook) for entry in db.list_traces(db_path)]
    by_name = {}
    for trace in traces:
        records = records_of(trace)
        assert trace.metadata["root_trace_id"] == trace.metadata["trace_id"]
        by_name[records[0]["test_name"]] = (trace.metadata, records)
    assert sorted(by_name) == ["first", "second"]
    for name, n in (("first", 1), ("second", 2)):
        metadata, records = by_name[name]
        assert summary(records) == [
            ("start_test", None), ("call", "run_test"), ("call", "handled"),
            ("return", "handled"), ("return", "run_test"), ("end_test", None),
        ]
        assert records[2]["locals"] == {"x": n}
        assert records[-1]["test_name"] == name
    first, second = by_name["first"][0], by_name["second"][0]
    assert len({first["trace_id"], second["trace_id"], monitor.trace_id}) == 3
    assert first["timestamp"] < second["timestamp"]  # each test trace starts when its test starts


def step(i):
    return i


def run_long_test(name, n):
    for i in range(n):
        step(i)


def test_one_trace_per_test_with_segment_flushing(make_monitor, db_path):
    from vexa.reading import calltree
    from vexa.store import db

    boundaries = ("run_long_test", HERE, None, boundary_records, "test")
    monitor = make_monitor([boundaries], {"flush_subtree_mb": 0.05}, one_trace_per_test=True)

    def session():
        run_long_test("first", 800)
        run_long_test("second", 300)

    run_traced(monitor, session)
    segments = db.segment_links(db_path)
    assert segments
    tests = [entry for entry in db.list_traces(db_path) if entry.trace_id not in segments]
    assert len(tests) == 2
    seen = {}
    for entry in tests:
        with calltree.open_stream(entry.path)[0] as stream:
            [token] = stream.thread_tokens()
            records = list(calltree.records(stream, token, follow_segments=True))
        kinds = [r.get("type") for r in records if r.get("type") != "subtree_flushed"]
        name = next(r["test_name"] for r in records if r.get("type") == "start_test")
        assert kinds[0] == "start_test" and kinds[-1] == "end_test"
        assert stream.metadata["trace_name"] == name
        seen[name] = [r["locals"]["i"] for r in records if calltree.is_frame(r) and r["co_name"] == "step" and r["event"] == "call"]
    # Each test's trace holds its own calls, all of them, once; segments of one
    # test never leak into the other.
    assert seen == {"first": list(range(800)), "second": list(range(300))}
