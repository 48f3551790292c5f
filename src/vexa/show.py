"""Rendering a trace as a readable call tree, one section per thread.

    main()                                              orders.py:52
    │ → read_items(lines=['apple,0.5,12', …])            orders.py:33
    │ ← read_items yielded Item(name='apple', …)  0.02 ms
    │ ✗ parse_quantity raised ValueError: invalid literal …
"""

from __future__ import annotations

import datetime
import os
import reprlib
from collections.abc import Iterable, Mapping
from typing import Any

ENTRY_EVENTS = {"call": "→", "resume": "↻", "throw": "⚡"}
EXIT_EVENTS = {"return": "←", "yield": "⇠", "unwind": "✗"}

_repr = reprlib.Repr()
_repr.maxstring = 60
_repr.maxother = 60
_repr.maxlist = _repr.maxtuple = _repr.maxdict = _repr.maxset = 6
_repr.maxlevel = 3


def short(value: Any) -> str:
    """A one-line, bounded rendering of a decoded value."""
    text = getattr(value, "vexa_text", None)  # values recorded by their repr
    if isinstance(text, str):
        return text if len(text) <= 80 else text[:77] + "..."
    return _repr.repr(value).replace("\n", "\\n")


def _short_path(path: str) -> str:
    file, _, line = path.rpartition(":")
    return f"{os.path.basename(file)}:{line}"


def _name(record: Mapping[str, Any]) -> str:
    qualname = record.get("qualname")
    if isinstance(qualname, str):
        module, _, rest = qualname.partition(".")
        return rest or qualname
    return str(record.get("co_name"))


def _arguments(record: Mapping[str, Any]) -> str:
    local_values = record.get("locals")
    if not isinstance(local_values, Mapping):
        return ""
    return ", ".join(f"{key}={short(value)}" for key, value in local_values.items())


def _duration(start: float | None, end: float | None) -> str:
    if start is None or end is None:
        return ""
    milliseconds = (end - start) * 1e3
    return f"  {milliseconds:.3f} ms" if milliseconds < 10 else f"  {milliseconds:.1f} ms"


def render_records(records: Iterable[Mapping[str, Any]]) -> list[str]:
    """The lines of one thread's call tree."""
    lines: list[str] = []
    depth = 0
    started: dict[str, float] = {}
    for record in records:
        kind = record.get("type")
        if kind != "frame":
            label = record.get("type") or "record"
            lines.append(f"{'│ ' * depth}• {label}: {short(dict(record))}")
            continue
        event = record.get("event")
        name = _name(record)
        where = _short_path(str(record.get("path", "?")))
        frame_id = record.get("frame_id")
        timestamp = record.get("timestamp")
        omitted = "  (values omitted: stack limit)" if record.get("values_omitted") else ""
        if event in ENTRY_EVENTS:
            if isinstance(frame_id, str) and isinstance(timestamp, float) and event == "call":
                started[frame_id] = timestamp
            detail = f"({_arguments(record)})" if event == "call" else ""
            if event == "throw":
                detail = f" ← {short(record.get('exception'))}"
            text = f"{'│ ' * depth}{ENTRY_EVENTS[event]} {name}{detail}{omitted}"
            lines.append(f"{text:<72} {where}")
            depth += 1
        elif event in EXIT_EVENTS:
            depth = max(depth - 1, 0)
            if event == "unwind":
                detail = f" raised {short(record.get('exception'))}"
            elif event == "yield":
                detail = f" yielded {short(record.get('arg'))}"
            else:
                detail = f" = {short(record.get('arg'))}"
            duration = _duration(started.pop(frame_id, None), timestamp) if event != "yield" else ""
            lines.append(f"{'│ ' * depth}{EXIT_EVENTS[event]} {name}{detail}{omitted}{duration}")
        else:
            lines.append(f"{'│ ' * depth}? {event} {name}")
    return lines


def render_header(metadata: Mapping[str, Any]) -> list[str]:
    trace_id = metadata.get("trace_id", "?")
    name = metadata.get("trace_name")
    started = metadata.get("timestamp")
    when = datetime.datetime.fromtimestamp(started).strftime("%Y-%m-%d %H:%M:%S") if isinstance(started, float) else "?"
    meta = metadata.get("meta") or {}
    lines = [f"Trace {trace_id}" + (f" {name!r}" if name else "") + f"  recorded {when}"]
    if meta.get("source"):
        lines.append(f"  {meta['source']}")
    if metadata.get("current_commit_sha"):
        lines.append(f"  commit {metadata['current_commit_sha']}")
    return lines
