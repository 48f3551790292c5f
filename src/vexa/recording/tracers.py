"""Choosing a tracer, and driving either kind the same way.

``monitoring`` (the default when it can be had) records through
``sys.monitoring``; ``profile`` through the C profile hook, slower, but
available while another tool holds Vexa's monitoring tool id. ``auto`` takes
``monitoring`` when the tool id is free and otherwise says on stderr which
tool holds it and records with ``profile``.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

from vexa.recording import monitoring, profiling

TRACERS: tuple[str, ...] = ("auto", "monitoring", "profile")


def choose(requested: str, *, quiet: bool = False) -> str:
    """The tracer to use for ``requested`` ("auto", "monitoring" or "profile")."""
    if requested not in TRACERS:
        raise ValueError(f"unknown tracer {requested!r}; choose one of {', '.join(TRACERS)}")
    if requested != "auto":
        return requested
    holder = profiling.holder_of_tool()
    if holder is None:
        return "monitoring"
    if not quiet:
        print(f"vexa: sys.monitoring tool id {monitoring.TOOL_ID} is held by {holder!r}; "
              "recording with the slower profile-hook tracer", file=sys.stderr)
    return "profile"


def create(kind: str, db_path: str | Path, config: dict[str, Any], source: str, *,
           one_trace_per_test: bool = False, name: str | None = None) -> Any:
    """A monitor or a profiler, not yet recording."""
    if kind == "profile":
        return profiling.create_profiler(db_path, config, source, one_trace_per_test=one_trace_per_test, name=name)
    return monitoring.create_monitor(db_path, config, source, one_trace_per_test=one_trace_per_test, name=name)


def start(tracer: Any) -> bool:
    """Starts recording; False when it cannot (the monitoring tool id is held: warned, the program runs untraced)."""
    if isinstance(tracer, profiling.Profiler):
        return tracer.start()
    return monitoring.activate_monitoring(tracer)


def stop(tracer: Any) -> None:
    """Stops recording; the trace can still be saved."""
    if isinstance(tracer, profiling.Profiler):
        tracer.stop()
    else:
        monitoring.deactivate_monitoring(tracer)


def kind_of(tracer: Any) -> str:
    return "profile" if isinstance(tracer, profiling.Profiler) else "monitoring"
