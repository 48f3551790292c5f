"""Rendering a trace as a readable call tree, one section per thread.

    Thread MainThread (native_4121)
    → main()                                      orders.py:52
    │ → read_items(path='orders.csv')             orders.py:33
    │ ← read_items = [Item(name='apple'), …]      orders.py:38  0.020 ms
    │ ✗ parse_quantity raised ValueError('x')     orders.py:12  0.004 ms
    ← main = None                                 orders.py:60  1.2 ms
"""

from __future__ import annotations

import datetime
import math
import os
import reprlib
from collections.abc import Iterable, Mapping
from typing import Any

import msgpack

from vexa import serialize
from vexa.reader import ContainerError, Trace, open_trace, recover_records

ENTRY_EVENTS = {"call": "→", "resume": "↻", "throw": "⚡"}
EXIT_EVENTS = {"return": "←", "yield": "⇠", "unwind": "✗"}

# Keys of a plugin record that say where and when it was made rather than what.
_PLUGIN_BOOKKEEPING = {"frame_id", "timestamp", "user_code_call_site", "type", "subtype"}
# The location column starts after the longest tree text, up to this width.
_MAX_TEXT_WIDTH = 76


def _truncation_text(value: str) -> str:
    return "<" + value.split(";", 1)[0] + ">"


class _ValueRepr(reprlib.Repr):
    """Bounded reprs that show recorded reprs, failed reprs and truncated values as such."""

    def __init__(self) -> None:
        super().__init__()
        self.maxstring = 60
        self.maxother = 60
        self.maxlist = self.maxtuple = self.maxdict = self.maxset = self.maxfrozenset = 6
        self.maxlevel = 3

    def repr_ReprText(self, value: str, level: int) -> str:  # noqa: N802 - reprlib dispatches on the type name
        return value if len(value) <= self.maxother else value[: self.maxother - 3] + "..."

    def repr_FailedRepr(self, value: str, level: int) -> str:  # noqa: N802
        return f"<{value} object (its repr failed)>"

    def repr_TruncatedValue(self, value: str, level: int) -> str:  # noqa: N802
        return _truncation_text(value)

    def repr_SharedReference(self, value: int, level: int) -> str:  # noqa: N802
        return "<shared container>"

    def repr_InternedValue(self, value: int, level: int) -> str:  # noqa: N802
        return f"<stored value {int(value)}>"

    def repr_ExtType(self, value: msgpack.ExtType, level: int) -> str:  # noqa: N802
        return f"<EXT {value.code}: {len(value.data)} bytes>"

    def repr_int(self, value: int, level: int) -> str:
        return _int_text(value, self.maxlong)


def _int_text(value: int, width: int) -> str:
    """An int, cut in the middle when long. Beyond the interpreter's limit on
    int-to-text conversion only its digit count is shown, since converting it
    would raise (and take quadratic time)."""
    try:
        text = repr(value)
    except ValueError:  # more digits than sys.get_int_max_str_digits() allows
        digits = int(abs(value).bit_length() * math.log10(2)) + 1
        return f"<{'-' if value < 0 else ''}int of about {digits:,} digits>"
    if len(text) > width:
        half = max(0, (width - 3) // 2)
        text = text[:half] + "..." + text[len(text) - (width - 3 - half):]
    return text


_repr = _ValueRepr()


def short(value: Any) -> str:
    """A one-line, bounded rendering of a decoded value."""
    if isinstance(value, serialize.ReprText):
        # A recorded repr is shown as it was, only cut shorter.
        text = str(value)
        text = text if len(text) <= 80 else text[:77] + "..."
    else:
        text = _repr.repr(value)
    return text.replace("\n", "\\n")


def _short_path(path: str) -> str:
    file, _, line = path.rpartition(":")
    return f"{os.path.basename(file)}:{line}" if file else path


def _name(record: Mapping[str, Any]) -> str:
    """The qualified name without its module (the file is shown on the right)."""
    qualname = record.get("qualname")
    if not isinstance(qualname, str):
        return str(record.get("co_name"))
    if qualname.startswith("__main__."):
        return qualname[len("__main__.") :]
    file = str(record.get("path", "")).rpartition(":")[0]
    stem = os.path.splitext(os.path.basename(file))[0]
    if stem == "__init__":
        stem = os.path.basename(os.path.dirname(file))
    if stem:
        if qualname.startswith(stem + "."):
            return qualname[len(stem) + 1 :]
        marker = f".{stem}."
        if marker in qualname:
            return qualname[qualname.index(marker) + len(marker) :]
    return qualname


def _arguments(record: Mapping[str, Any]) -> str:
    local_values = record.get("locals")
    # A module's or class body's "locals" are its whole namespace, not arguments.
    if not isinstance(local_values, Mapping) or str(record.get("co_name", "")).startswith("<module"):
        return ""
    return ", ".join(f"{key}={short(value)}" for key, value in local_values.items())


def _duration(start: float | None, end: Any) -> str:
    if start is None or not isinstance(end, float):
        return ""
    milliseconds = (end - start) * 1e3
    return f"{milliseconds:.3f} ms" if milliseconds < 10 else f"{milliseconds:.1f} ms"


def _plugin_line(record: Mapping[str, Any]) -> str:
    label = str(record.get("type") or "record")
    if record.get("subtype"):
        label += f"/{record['subtype']}"
    fields = ", ".join(f"{key}={short(value)}" for key, value in record.items() if key not in _PLUGIN_BOOKKEEPING)
    return f"• {label}" + (f": {fields}" if fields else "")


def _flushed_line(record: Mapping[str, Any]) -> str:
    count = record.get("flushed_segment_count")
    size = record.get("flushed_bytes")
    runs = f"{count} call{'s' if count != 1 else ''} of " if isinstance(count, int) else ""
    amount = f", {size:,} bytes" if isinstance(size, int) else ""
    return f"⋯ {runs}{record.get('co_name', '?')} moved to trace {record.get('flushed_trace_id', '?')}{amount}"


def _rows(records: Iterable[Any], assignments: bool = True) -> list[tuple[str, str, str]]:
    """(tree text, file:line, duration) per record; assignment records only with ``assignments``."""
    rows: list[tuple[str, str, str]] = []
    depth = 0
    started: dict[Any, float] = {}
    for record in records:
        indent = "│ " * depth
        if not isinstance(record, Mapping):
            rows.append((f"{indent}? {short(record)}", "", ""))
            continue
        kind = record.get("type")
        if kind == "subtree_flushed":
            rows.append((indent + _flushed_line(record), "", ""))
            continue
        if kind != "frame":
            rows.append((indent + _plugin_line(record), "", ""))
            continue
        event = record.get("event")
        name = _name(record)
        where = _short_path(str(record.get("path", "?")))
        frame_id = record.get("frame_id")
        timestamp = record.get("timestamp")
        omitted = "  (values omitted: stack limit)" if record.get("values_omitted") else ""
        if event in ENTRY_EVENTS:
            if isinstance(timestamp, float):
                started[frame_id] = timestamp
            if event == "call":
                detail = f"({_arguments(record)})"
            elif event == "throw":
                detail = f" ← {short(record.get('exception'))}"
            else:
                sent = record.get("arg")
                detail = f" ← {short(sent)}" if sent is not None else ""
            rows.append((f"{indent}{ENTRY_EVENTS[event]} {name}{detail}{omitted}", where, ""))
            depth += 1
        elif event in EXIT_EVENTS:
            depth = max(depth - 1, 0)
            indent = "│ " * depth
            if event == "unwind":
                detail = f" raised {short(record.get('exception'))}"
            elif event == "yield":
                detail = f" yielded {short(record.get('arg'))}"
            else:
                detail = f" = {short(record.get('arg'))}"
            duration = _duration(started.pop(frame_id, None), timestamp)
            rows.append((f"{indent}{EXIT_EVENTS[event]} {name}{detail}{omitted}", where, duration))
        elif event == "line" and "assign" in record:
            if not assignments:
                continue
            assigned = record["assign"]
            if isinstance(assigned, (tuple, list)) and len(assigned) == 2:
                text = f"{assigned[0]} = {short(assigned[1])}"
            else:
                text = short(assigned)
            # An assignment belongs to the running frame, one level in.
            rows.append((f"{'│ ' * max(depth - 1, 0)}│ · {text}" if depth else f"· {text}", where, ""))
        else:
            rows.append((f"{indent}? {event} {name}", where, ""))
    return rows


def _align(rows: list[tuple[str, str, str]]) -> list[str]:
    widths = [len(text) for text, where, _ in rows if where]
    width = min(max(widths, default=0), _MAX_TEXT_WIDTH)
    where_width = max((len(where) for _, where, _ in rows), default=0)
    lines = []
    for text, where, duration in rows:
        if not where:
            lines.append(text)
            continue
        line = f"{text:<{width}}  {where}"
        if duration:
            line = f"{line:<{width + 2 + where_width}}  {duration}"
        lines.append(line)
    return lines


def render_records(records: Iterable[Mapping[str, Any]], *, assignments: bool = True) -> list[str]:
    """The lines of one thread's call tree, with variable assignments unless ``assignments`` is false."""
    return _align(_rows(records, assignments))


def _when(seconds: Any) -> str:
    if not isinstance(seconds, (int, float)):
        return "?"
    try:
        return datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")
    except (OverflowError, OSError, ValueError):
        return "?"


def render_header(metadata: Mapping[str, Any]) -> list[str]:
    trace_id = metadata.get("trace_id", "?")
    name = metadata.get("trace_name")
    meta = metadata.get("meta") if isinstance(metadata.get("meta"), Mapping) else {}
    lines = [f"Trace {trace_id}" + (f" {name!r}" if name else "") + f"  recorded {_when(metadata.get('timestamp'))}"]
    if meta.get("source"):
        lines.append(f"  {meta['source']}")
    root = metadata.get("root_trace_id")
    if isinstance(root, str) and root != trace_id:
        lines.append(f"  part of trace {root}")
    if metadata.get("current_commit_sha"):
        lines.append(f"  commit {metadata['current_commit_sha']}")
    return lines


def _decode_frame(raw: bytes, values: Mapping[int, Any]) -> Any:
    """One frame record, with published values and repeated containers resolved
    and every other EXT value decoded by ``vexa.serialize.ext_hook``."""
    return serialize.decode_value(raw, values)


def _thread_records(trace: Trace, token: int) -> list[Any]:
    records = []
    for raw in trace.raw_frames(token):
        try:
            records.append(_decode_frame(raw, trace.values))
        except Exception as error:  # a damaged record is shown as such, the rest still renders
            records.append(f"<undecodable record of {len(raw)} bytes: {error}>")
    return records


def _open(path: str | os.PathLike[str]) -> tuple[Trace, list[str]]:
    try:
        return open_trace(path), []
    except ContainerError as error:
        trace = recover_records(path)  # raises when not even a prefix is readable
        warnings = [f"warning: incomplete trace ({error.message}); showing the records written before it ended"]
        if trace.truncated_at is not None:
            warnings.append(f"warning: the last record, at offset {trace.truncated_at}, was cut off")
        return trace, warnings


def render_trace(path: str | os.PathLike[str], *, assignments: bool = True) -> str:
    """The whole trace at ``path`` as text: its header, then one call tree per thread
    (with the variable assignments recorded under line events, unless ``assignments`` is false).

    A recovered prefix (no index or footer) renders what it holds after a
    warning line. Raises ContainerError when the file is not a readable trace.
    """
    trace, warnings = _open(path)
    lines = list(warnings)
    lines += render_header(trace.metadata if trace.metadata is not None else trace.header)
    with_frames = set(trace.thread_tokens())
    sections: list[tuple[str, int | None]] = []
    for thread in trace.threads:
        token = thread.get("thread_token")
        sections.append((f"Thread {thread.get('name', '?')} ({thread.get('thread_id', '?')})", token))
    described = {token for _, token in sections}
    for token in sorted(with_frames - described):
        sections.append((f"Thread ? (token {token})", token))
    if not sections:
        lines += ["", "(no threads recorded)"]
    for title, token in sections:
        lines += ["", title]
        if token not in with_frames or not trace.raw_frames(token):
            lines.append("  (no records)")
            continue
        lines += ["  " + line for line in render_records(_thread_records(trace, token), assignments=assignments)]
    return "\n".join(lines) + "\n"
