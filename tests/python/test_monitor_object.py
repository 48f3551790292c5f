"""The VexaMonitor object and the host package's monitoring driver."""

import re
import subprocess
import sys
import textwrap
import warnings

import pytest

from vexa import _vexa
from vexa.recording import monitoring

TRACE_ID = re.compile(r"^trc_[0-9A-HJKMNP-TV-Z]{26}$")


def test_properties_of_a_new_monitor(make_monitor):
    monitor = make_monitor()
    assert monitor.tool_id == 3
    assert monitor.active is False
    assert monitor.panicked is False
    assert monitor.line_events is False
    assert monitor.flush_subtree_bytes == 500 * 1024 * 1024
    assert monitor.has_trace_points is False
    assert monitor.writer_circuit_open is False
    assert TRACE_ID.match(monitor.trace_id)
    assert monitor.root_trace_id == monitor.trace_id
    assert make_monitor().trace_id != monitor.trace_id
    assert monitor.code_metadata_cache_size == 0
    assert monitor.full_code_metadata_cache_size == 0
    assert monitor._python_serializer_code_paths == []


def test_configured_properties(make_monitor):
    monitor = make_monitor({"line_events": True, "flush_subtree_mb": False, "trace_points": {"on_return": ["f"]}})
    assert monitor.line_events is True
    assert monitor.flush_subtree_bytes is None
    assert monitor.has_trace_points is True


def test_set_active_wants_a_bool(make_monitor):
    monitor = make_monitor()
    for value in (1, None, "yes"):
        with pytest.raises(TypeError, match="'value'"):
            monitor.set_active(value)
    assert monitor.active is False
    monitor.set_active(True)
    assert monitor.active is True
    monitor.set_active(value=False)
    assert monitor.active is False
    assert monitor.tool_id == 3


def test_missing_serializer_module_fails_construction_then_recovers():
    # The serializer state is built on first use; a failed build leaves no
    # half-made state behind, so the next construction tries again.
    code = textwrap.dedent(
        """
        import sys
        from vexa import _vexa
        sys.modules["vexa.serialize"] = None
        try:
            _vexa.register_monitor("db", {}, "s", False)
        except ImportError as error:
            print("ImportError", error.name)
        del sys.modules["vexa.serialize"]
        print(type(_vexa.register_monitor("db", {}, "s", False)).__name__)
        """
    )
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert output.split() == ["ImportError", "vexa.serialize", "VexaMonitor"]


def test_driver_switches_a_real_tool_on_and_off(make_monitor):
    events = sys.monitoring.events
    for _ in range(3):  # repeated sessions must not leak the tool id
        monitor = make_monitor()
        assert monitoring.activate_monitoring(monitor) is True
        assert sys.monitoring.get_tool(3) == "vexa"
        assert monitor.active is True
        assert sys.monitoring.get_events(3) == monitoring.FRAME_EVENT_MASK

        def work(x):
            return x * 2

        assert [work(i) for i in range(3)] == [0, 2, 4]  # callbacks run and change nothing
        monitoring.pause(monitor)
        assert monitor.active is False
        monitoring.resume(monitor)
        assert monitor.active is True
        monitoring.deactivate_monitoring(monitor)
        assert monitor.active is False
        assert sys.monitoring.get_tool(3) is None
        assert sys.monitoring.get_events(3) == 0
    assert events.PY_START & monitoring.FRAME_EVENT_MASK


def test_line_events_add_instruction_events(make_monitor):
    monitor = make_monitor({"line_events": True})
    assert monitoring.activate_monitoring(monitor)
    try:
        assert sys.monitoring.get_events(3) == monitoring.FRAME_EVENT_MASK | sys.monitoring.events.INSTRUCTION
    finally:
        monitoring.deactivate_monitoring(monitor)
    assert sys.monitoring.get_tool(3) is None


def test_driver_never_takes_a_tool_id_held_by_another_tool(make_monitor):
    sys.monitoring.use_tool_id(3, "someone else")
    try:
        monitor = make_monitor()
        with pytest.warns(monitoring.VexaToolUnavailable, match="already in use by 'someone else'"):
            assert monitoring.activate_monitoring(monitor) is False
        assert sys.monitoring.get_tool(3) == "someone else"
        assert monitor.active is False
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            monitoring.deactivate_monitoring(monitor)  # leaves the other tool alone
        assert sys.monitoring.get_tool(3) == "someone else"
    finally:
        sys.monitoring.free_tool_id(3)
