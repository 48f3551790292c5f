import sys

import pytest

from vexa import _vexa


def run_traced(monitor, function, *args, expect=None):
    """Calls ``function(*args)`` with ``monitor`` switched on (expecting ``expect``
    to be raised, when given), then switches it off again."""
    from vexa.recording import monitoring

    assert monitoring.activate_monitoring(monitor)
    try:
        if expect is None:
            function(*args)
        else:
            with pytest.raises(expect):
                function(*args)
    finally:
        monitoring.deactivate_monitoring(monitor)


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / ".vexa" / "db.sqlite3"


@pytest.fixture
def make_monitor(db_path):
    """Builds monitors for a temporary database; the tool is given back after the test."""

    def make(config=None, *, name=None, one_trace_per_test=False):
        return _vexa.register_monitor(str(db_path), {} if config is None else config, "test", one_trace_per_test, name)

    yield make
    tool = 3
    _vexa.take_idle_monitor()
    if sys.monitoring.get_tool(tool) == "vexa":
        sys.monitoring.set_events(tool, 0)
        sys.monitoring.free_tool_id(tool)


# Traces of real programs, recorded once per session.
from traced_programs import example_trace, million_event_trace  # noqa: E402, F401
