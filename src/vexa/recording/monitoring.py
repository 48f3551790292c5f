"""The driver of the monitoring tracer.

It builds a ``VexaMonitor`` for a trace, makes it the callback object of
Vexa's ``sys.monitoring`` tool, switches it on and off, and gives the tool back.
Vexa never takes a tool id that another tool holds: it warns and the program
runs untraced.
"""

from __future__ import annotations

import logging
import os
import sys
import threading
import time
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import msgpack

from vexa import _vexa

logger = logging.getLogger("vexa")

_mon = sys.monitoring
_E = _mon.events

TOOL_NAME = "vexa"
TOOL_ID = 3  # every VexaMonitor's tool_id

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


# A forked child's only thread is its new main thread, which must be traceable
# whatever the forking thread was (a worker, or inside a callback).
os.register_at_fork(after_in_child=_vexa._reset_thread_hooks_after_fork)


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
    if _vexa.vexa_tool_is_idle():
        _release_tool(tool_id)  # a fresh start: this monitor brings its own callbacks and events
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
    _release_tool(tool_id)


def _release_tool(tool_id: int) -> None:
    # An idle monitor left armed goes with the tool.
    _vexa.take_idle_monitor()
    if _mon.get_tool(tool_id) != TOOL_NAME:
        return
    _mon.set_events(tool_id, 0)
    _clear_callbacks(tool_id)
    _mon.free_tool_id(tool_id)


def begin_session(monitor: _vexa.VexaMonitor) -> bool:
    """Starts recording with ``monitor``, on the tool Vexa kept armed between sessions if there is one.

    Returns False, as ``activate_monitoring`` does, when another tool holds the
    tool id. A monitor that could never hand the tool back to idle callbacks
    (line events, trace points) gets a fresh tool instead.
    """
    if _vexa.vexa_tool_is_idle():
        if monitor.line_events or monitor.has_trace_points:
            _release_tool(monitor.tool_id)
        else:
            monitor.begin_session(monitor.tool_id)  # on failure the tool is torn down, and the error raised
            monitor.set_active(True)
            return True
    return activate_monitoring(monitor)


def end_session(monitor: _vexa.VexaMonitor) -> bool:
    """Ends ``monitor``'s recording; returns whether the tool stays armed with idle callbacks.

    When that would not be sound the tool is given back as by ``deactivate_monitoring``.
    """
    if _mon.get_tool(monitor.tool_id) == TOOL_NAME and monitor.end_session(monitor.tool_id):
        monitor.set_active(False)
        return True
    _teardown(monitor)
    return False


def release_idle_tool() -> None:
    """Gives back the tool that Vexa kept armed between sessions, if it did."""
    if _vexa.vexa_tool_is_idle():
        _release_tool(TOOL_ID)


def deactivate_monitoring(monitor: _vexa.VexaMonitor) -> None:
    """Switches ``monitor`` off and gives Vexa's tool id back to the interpreter."""
    _teardown(monitor)


def pause(monitor: _vexa.VexaMonitor) -> None:
    """Stops recording but keeps the tool: callbacks return at once."""
    monitor.set_active(False)


def resume(monitor: _vexa.VexaMonitor) -> None:
    monitor.set_active(True)


def _first_timestamp(records: Sequence[bytes]) -> float | None:
    """The "timestamp" of the first record that has one (the target's call), if any."""
    for record in records[:8]:
        try:
            decoded = msgpack.unpackb(record, raw=False, strict_map_key=False)
        except Exception:
            continue
        timestamp = decoded.get("timestamp") if isinstance(decoded, dict) else None
        if isinstance(timestamp, float):
            return timestamp
    return None


def _save_trace_point_from_native(
    thread_key: str,
    records: list[bytes],
    co_name: str,
    db_path: str,
    source: str,
    lightweight_repr: bool,
    trace_id: str,
    config: dict[str, Any],
    sqlite_busy_timeout: int,
    values: list[tuple[int, bytes]],
) -> None:
    """Stores the records of one on-return trace point as a trace of its own.

    The monitor calls this on the traced thread when a trace-point target
    returns, with the target's records (its call to its return), the published
    values they may refer to, and the monitor's trace id, which becomes the new
    trace's root. The trace is named after the target. Never raises an
    ``Exception``: a failure is logged on the "vexa" logger and the program
    goes on.
    """
    del lightweight_repr  # the records are encoded already
    new_trace_id = "?"
    try:
        from vexa.format import container
        from vexa.store import db

        new_trace_id = container.new_trace_id()
        records = [bytes(record) for record in records]
        started = _first_timestamp(records)
        if started is None:
            started = time.time()
        thread = threading.current_thread()
        metadata = container.metadata_payload(
            trace_id=new_trace_id,
            trace_name=co_name,
            current_thread_id=thread_key,
            timestamp=started,
            root_trace_id=trace_id,
            source=source,
            config=config,
            use_monitoring=bool(config.get("use_monitoring", True)),
        )
        token = container.FIRST_THREAD_TOKEN
        thread_record = container.thread_record_payload(thread_key, thread)
        data = container.build_container(
            new_trace_id,
            started,
            {thread_key: records},
            thread_tokens={thread_key: token},
            values=[(int(value_id), bytes(encoded)) for value_id, encoded in values],
            thread_records=[(token, thread_record)],
            metadata=metadata,
        )
        db.save_v3_trace_chunks(
            new_trace_id,
            (data,),
            db_path=Path(db_path),
            ignore_errors=True,
            timeout=sqlite_busy_timeout,
            created_at=started,
        )
    except Exception:
        logger.warning("Failed to save trace point %s (trace %s) of %s", co_name, new_trace_id, trace_id, exc_info=True)
