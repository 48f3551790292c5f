"""The driver of the monitoring tracer.

It builds a ``VexaMonitor`` for a trace, makes it the callback object of
Vexa's ``sys.monitoring`` tool, switches it on and off, and gives the tool back.
Vexa never takes a tool id that another tool holds: it warns and the program
runs untraced.
"""

from __future__ import annotations

import sys
import warnings
from pathlib import Path
from typing import Any

from vexa import _vexa

_mon = sys.monitoring
_E = _mon.events

TOOL_NAME = "vexa"

# (event, callback method) pairs, in the order callbacks are registered.
FRAME_EVENTS: tuple[tuple[int, str], ...] = (
    (_E.PY_START, "monitor_pystart"),
    (_E.PY_RETURN, "monitor_pyreturn"),
    (_E.PY_UNWIND, "monitor_pyunwind"),
    (_E.PY_RESUME, "monitor_pyresume"),
    (_E.PY_YIELD, "monitor_pyyield"),
    (_E.PY_THROW, "monitor_pythrow"),
)
FRAME_EVENT_MASK = 0
for _event, _ in FRAME_EVENTS:
    FRAME_EVENT_MASK |= _event


class VexaToolUnavailable(RuntimeWarning):
    """Vexa's sys.monitoring tool id is held by another tool; the program runs untraced."""


def create_monitor(
    db_path: str | Path,
    config: dict[str, Any],
    source: str,
    *,
    one_trace_per_test: bool = False,
    name: str | None = None,
) -> _vexa.VexaMonitor:
    """A new monitor that will record into the database at ``db_path``."""
    return _vexa.register_monitor(str(db_path), config, source, one_trace_per_test, name)


def event_mask(monitor: _vexa.VexaMonitor) -> int:
    mask = FRAME_EVENT_MASK
    if monitor.line_events:
        mask |= _E.INSTRUCTION
    return mask


def _clear_callbacks(tool_id: int) -> None:
    for event, _ in FRAME_EVENTS:
        _mon.register_callback(tool_id, event, None)
    _mon.register_callback(tool_id, _E.INSTRUCTION, None)


def activate_monitoring(monitor: _vexa.VexaMonitor) -> bool:
    """Makes ``monitor`` the callback object of Vexa's tool and switches it on.

    Returns False, after a VexaToolUnavailable warning, when another tool holds
    the tool id: that tool keeps it and nothing is traced.
    """
    tool_id = monitor.tool_id
    holder = _mon.get_tool(tool_id)
    if holder is not None:
        warnings.warn(
            f"Vexa cannot trace this run: sys.monitoring tool id {tool_id} is already in use by "
            f"{holder!r}. The program runs untraced.",
            VexaToolUnavailable,
            stacklevel=2,
        )
        return False
    _mon.use_tool_id(tool_id, TOOL_NAME)
    try:
        for event, method in FRAME_EVENTS:
            _mon.register_callback(tool_id, event, getattr(monitor, method))
        if monitor.line_events:
            _mon.register_callback(tool_id, _E.INSTRUCTION, monitor.monitor_instruction)
        monitor.set_active(True)
        _mon.set_events(tool_id, event_mask(monitor))
    except BaseException:
        _teardown(monitor)
        raise
    return True


def _teardown(monitor: _vexa.VexaMonitor) -> None:
    tool_id = monitor.tool_id
    monitor.set_active(False)
    if _mon.get_tool(tool_id) != TOOL_NAME:
        return
    _mon.set_events(tool_id, 0)
    _clear_callbacks(tool_id)
    _mon.free_tool_id(tool_id)


def deactivate_monitoring(monitor: _vexa.VexaMonitor) -> None:
    """Switches ``monitor`` off and gives Vexa's tool id back to the interpreter."""
    _teardown(monitor)


def pause(monitor: _vexa.VexaMonitor) -> None:
    """Stops recording but keeps the tool: callbacks return at once."""
    monitor.set_active(False)


def resume(monitor: _vexa.VexaMonitor) -> None:
    monitor.set_active(True)
