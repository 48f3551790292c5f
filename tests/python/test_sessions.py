"""Sessions on an armed tool: end_session hands the tool to idle callbacks, begin_session takes it back."""

import gc
import os
import sys
import threading

import pytest

from conftest import run_traced
from vexa import _vexa
from vexa.format import reader
from vexa.recording import monitoring

TOOL = 3
DISABLE = sys.monitoring.DISABLE
E = sys.monitoring.events


def user_function(x):
    return x + 1


LIBRARY = {}
exec(compile("def library_function(x):\n    return x\n", "/usr/lib/python3.12/fakelib.py", "exec"), LIBRARY)
library_function = LIBRARY["library_function"]


def callback_owner(event):
    """The object whose bound method is the tool's callback for ``event``."""
    callback = sys.monitoring.register_callback(TOOL, event, None)
    sys.monitoring.register_callback(TOOL, event, callback)
    return getattr(callback, "__self__", callback)


def frames(monitor):
    trace = reader.open_trace(monitor.build_trace())
    return [(r["event"], r["co_name"]) for _, r in trace.iter_frames() if r.get("type") == "frame"]


def test_session_cycle_reuses_the_armed_tool(make_monitor):
    first = make_monitor()
    assert monitoring.begin_session(first)
    user_function(1)
    assert monitoring.end_session(first) is True
    assert _vexa.vexa_tool_is_idle()
    assert sys.monitoring.get_tool(TOOL) == "vexa"
    idle = callback_owner(E.PY_START)
    assert type(idle).__name__ == "IdleMonitor"
    # Unwinds and throws get no idle callback.
    assert callback_owner(E.PY_UNWIND) is None and callback_owner(E.PY_THROW) is None
    assert ("call", "user_function") in frames(first)

    # The ended monitor can go: its idle callbacks keep working.
    del first
    gc.collect()
    assert [user_function(i) for i in range(3)] == [1, 2, 3]

    second = make_monitor()
    assert monitoring.begin_session(second)
    assert callback_owner(E.PY_START).__class__.__name__ == "VexaMonitor"
    assert not _vexa.vexa_tool_is_idle()
    user_function(2)
    with pytest.raises(RuntimeError, match="^Vexa's monitoring tool is not idle$"):
        second.begin_session(TOOL)
    assert monitoring.end_session(second)
    assert [f for f in frames(second) if f[1] == "user_function"] == [("call", "user_function"), ("return", "user_function")]
    monitoring.release_idle_tool()
    assert sys.monitoring.get_tool(TOOL) is None and not _vexa.vexa_tool_is_idle()


@pytest.mark.parametrize("config", [{"line_events": True}, {"trace_points": {"on_return": ["user_function"]}}])
def test_end_session_refuses_and_the_host_tears_the_tool_down(make_monitor, config):
    monitor = make_monitor(config)
    assert monitor.end_session(TOOL) is False
    # Idle mode stays clear: the monitor still records.
    run_traced(monitor, user_function, 1)
    assert ("call", "user_function") in frames(monitor)

    assert monitoring.begin_session(monitor)
    assert monitoring.end_session(monitor) is False
    assert sys.monitoring.get_tool(TOOL) is None and not _vexa.vexa_tool_is_idle()


def test_events_during_the_switch_are_answered_as_idle_events(make_monitor):
    monitor = make_monitor()
    assert monitoring.begin_session(monitor)
    assert monitor.end_session(TOOL)
    # The ended monitor's own callbacks now answer as the idle ones do, and record nothing.
    assert monitor.monitor_pystart(library_function.__code__, 0) is DISABLE
    assert monitor.monitor_pystart(user_function.__code__, 0) is None
    assert monitor.monitor_pyunwind(user_function.__code__, 0, ValueError()) is None
    assert frames(monitor) == []


def test_a_worker_disables_code_no_session_records_even_before_its_thread_met_it(make_monitor):
    monitor = make_monitor()
    monitor.set_active(True)
    answers = {}

    def worker():
        _vexa.set_current_thread_vexa_worker(True)
        # Neither code was seen on this thread: the idle filter decides.
        answers["library"] = monitor.monitor_pystart(library_function.__code__, 0)
        answers["user"] = monitor.monitor_pystart(user_function.__code__, 0)
        answers["library unwind"] = monitor.monitor_pyunwind(library_function.__code__, 0, ValueError())

    try:
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
    finally:
        monitor.set_active(False)
    assert answers == {"library": DISABLE, "user": None, "library unwind": None}
    assert frames(monitor) == []


def idle_monitor(make_monitor, config=None):
    monitor = make_monitor(config)
    assert monitoring.begin_session(monitor)
    assert monitoring.end_session(monitor)
    sys.monitoring.set_events(TOOL, 0)  # the test drives the callbacks by hand
    return _vexa.take_idle_monitor()


def test_idle_callbacks_disable_what_no_session_records_at_once(make_monitor):
    idle = idle_monitor(make_monitor)
    assert [idle.monitor_pystart(library_function.__code__, 0) for _ in range(2)] == [DISABLE, DISABLE]
    # Recordable code: 65 idle events stay enabled, the 66th is disabled.
    answers = [idle.monitor_pystart(user_function.__code__, 0) for _ in range(100)]
    assert answers[:65] == [None] * 65 and answers[65] is DISABLE
    assert idle.monitor_pyreturn(user_function.__code__, 0, 1) is DISABLE
    assert _vexa.take_idle_monitor() is None and not _vexa.vexa_tool_is_idle()


def test_idle_callbacks_of_workers_neither_count_nor_disable(make_monitor):
    idle = idle_monitor(make_monitor)
    answers = []

    def worker():
        _vexa.set_current_thread_vexa_worker(True)
        answers.extend(idle.monitor_pystart(user_function.__code__, 0) for _ in range(100))
        answers.append(idle.monitor_pystart(library_function.__code__, 0))

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert answers == [None] * 100 + [DISABLE]
    assert [idle.monitor_pystart(user_function.__code__, 0) for _ in range(65)] == [None] * 65


def test_idle_callbacks_track_at_most_4096_code_objects(make_monitor):
    idle = idle_monitor(make_monitor)
    codes = [compile(f"def f{i}(): pass", __file__, "exec").co_consts[0] for i in range(4097)]
    answers = [idle.monitor_pystart(code, 0) for code in codes]
    assert answers[:4096] == [None] * 4096 and answers[4096] is DISABLE


@pytest.mark.parametrize(
    "second_config, idle_calls, restarted",
    [
        ({}, 3, False),  # nothing recordable was disabled, same filters: no restart
        ({}, 70, True),  # recordable code was disabled while idle
        ({"filters": {"ignore_frames": ["elsewhere"]}}, 3, True),  # the sessions select code differently
    ],
)
def test_begin_session_restarts_events_only_when_needed(make_monitor, monkeypatch, second_config, idle_calls,
                                                        restarted):
    first = make_monitor()
    assert monitoring.begin_session(first)
    assert monitoring.end_session(first)
    for i in range(idle_calls):
        user_function(i)
    calls = []
    real = sys.monitoring.restart_events
    monkeypatch.setattr(sys.monitoring, "restart_events", lambda: (calls.append(1), real())[1])
    second = make_monitor(second_config)
    assert monitoring.begin_session(second)
    assert bool(calls) is restarted
    user_function(0)
    monitoring.end_session(second)
    assert ("call", "user_function") in frames(second)


def test_session_methods_check_their_argument(make_monitor):
    monitor = make_monitor()
    for method in (monitor.end_session, monitor.begin_session):
        with pytest.raises(TypeError, match="tool_id"):
            method("3")
    assert monitor.tool_id == 3


def test_a_fresh_activation_takes_the_tool_back_from_idle_callbacks(make_monitor):
    first = make_monitor()
    assert monitoring.begin_session(first)
    assert monitoring.end_session(first)
    second = make_monitor({"line_events": True})
    assert monitoring.begin_session(second)  # cannot go idle later: a fresh tool instead
    assert not _vexa.vexa_tool_is_idle()
    user_function(1)
    monitoring.deactivate_monitoring(second)
    assert ("call", "user_function") in frames(second)
    assert sys.monitoring.get_tool(TOOL) is None


class SlowRepr:
    """A value whose repr (computed for the trace) waits until it is let go."""

    def __init__(self):
        self.entered, self.release = threading.Event(), threading.Event()

    def __repr__(self):
        self.entered.set()
        self.release.wait(30)
        return "SlowRepr()"


def takes(value):
    return value


def test_end_session_refuses_while_another_thread_is_inside_a_callback(make_monitor):
    slow = SlowRepr()  # made before recording: its own __init__ must not call the repr
    monitor = make_monitor()
    assert monitoring.begin_session(monitor)
    thread = threading.Thread(target=takes, args=(slow,))
    thread.start()
    try:
        assert slow.entered.wait(30)
        assert monitor.end_session(TOOL) is False
        # Idle mode stays set: later events of this monitor are answered as idle ones.
        assert monitor.monitor_pystart(library_function.__code__, 0) is DISABLE
    finally:
        slow.release.set()
        thread.join()
    monitoring.deactivate_monitoring(monitor)
    assert not _vexa.vexa_tool_is_idle()
    assert ("call", "takes") in frames(monitor)


def test_building_a_trace_waits_for_a_thread_writing_a_record(make_monitor):
    # The thread holds its frame buffer while its repr runs with the interpreter
    # lock given up: building the trace waits for that record (letting the
    # thread run on) and keeps it.
    slow = SlowRepr()
    monitor = make_monitor()
    assert monitoring.begin_session(monitor)
    thread = threading.Thread(target=takes, args=(slow,))
    thread.start()
    release = threading.Timer(0.3, slow.release.set)
    try:
        assert slow.entered.wait(30)
        release.start()
        trace = reader.open_trace(monitor.build_trace())
        assert slow.release.is_set()  # it waited for the record
    finally:
        slow.release.set()
        thread.join()
        release.join()
    monitoring.deactivate_monitoring(monitor)
    calls = [r for _, r in trace.iter_frames() if r.get("co_name") == "takes" and r.get("event") == "call"]
    assert [call["locals"]["value"].data for call in calls] == [b"SlowRepr()"]
