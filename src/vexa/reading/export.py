"""``vexa export``: a trace for other tools.

``perfetto``: Chrome Trace Event JSON, which Perfetto and chrome://tracing
open. Each thread's process and thread names are metadata events; each span of
a call (call to return, resume to yield) is a complete ("X") event whose args
hold its arguments, return value, yielded value or exception and its call
site; context records, assignments and other notes are instant ("i") events.
Spans are written when they end, clamped so that they nest per thread exactly
as the calls did even if the clock stepped back. A trace with more events
than a viewer holds is cut cleanly: no new call is started once the budget is
spent, calls already open still end, and the file stays valid JSON.

``jsonl``: one record per line, decoded, with values as JSON where they have a
JSON form and as their reprs otherwise; each line carries its thread's key in
"thread".

Files are written privately (mode 0600, traces hold secrets) through a
temporary file renamed into place, gzip-compressed when the name ends in
".gz"; "-" writes to standard output.
"""

from __future__ import annotations

import contextlib
import datetime
import decimal
import gzip
import io
import json
import math
import os
import sys
import tempfile
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from vexa import serialize
from vexa.reading import calltree
from vexa.reading.show import ShowOptions, function_name, select_records, short, thread_wanted, value_text

FORMATS = ("perfetto", "jsonl")
# More complete events than Perfetto's UI and chrome://tracing load comfortably.
DEFAULT_MAX_EVENTS = 1_000_000
_PID = 1


class OutputError(OSError):
    """The output file could not be created or put in place."""


@contextlib.contextmanager
def private_output(target: str | os.PathLike[str]) -> Iterator[IO[str]]:
    """A text file at ``target`` readable by its owner only, in place once the
    block ends without an error (a failed export leaves no partial file);
    gzip-compressed when the name ends in ".gz"; standard output for "-".
    Raises OutputError when the file cannot be created or renamed into place."""
    if str(target) == "-":
        yield sys.stdout
        sys.stdout.flush()
        return
    target = Path(target)
    try:
        handle, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part", dir=target.parent)
    except OSError as error:
        raise OutputError(error.errno, f"cannot write {target}: {error.strerror or error}") from error
    try:
        with open(handle, "wb") as raw:
            binary: IO[bytes] = raw
            if target.name.endswith(".gz"):
                binary = gzip.GzipFile(filename=target.name[:-3], mode="wb", fileobj=raw, mtime=0)
            with io.TextIOWrapper(binary, encoding="utf-8", newline="\n") as text:
                yield text
        try:
            os.replace(temporary, target)
        except OSError as error:
            raise OutputError(error.errno, f"cannot write {target}: {error.strerror or error}") from error
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


# --- values as JSON --------------------------------------------------------------


_TEXT_TYPES = (serialize.ReprText, serialize.FailedRepr, serialize.TruncatedValue)


def to_json(value: Any) -> Any:
    """A decoded value as JSON data where it has a JSON form, as text otherwise."""
    if value is None or isinstance(value, (bool, str)) and not isinstance(value, _TEXT_TYPES):
        return value
    if isinstance(value, int) and not isinstance(value, (serialize.InternedValue, serialize.SharedReference)):
        return int(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value)
    if isinstance(value, Mapping):
        return {key if isinstance(key, str) else value_text(key): to_json(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(item) for item in value]
    if isinstance(value, (set, frozenset)):
        return [to_json(item) for item in value]
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return str(value)
    return value_text(value)


def write_jsonl(stream: Any, out: IO[str], options: ShowOptions) -> int:
    """Writes the records of the selected threads, one JSON object a line; gives how many."""
    count = 0
    for thread in _threads(stream, options):
        records = calltree.records(stream, thread.token, follow_segments=True)
        if options.function is not None:
            records = select_records(calltree.walk(records), options)
        for record in records:
            if isinstance(record, calltree.Undecodable):
                line: dict[str, Any] = {"thread": thread.key, "undecodable": str(record)}
            elif isinstance(record, Mapping):
                line = {"thread": thread.key, **{str(key): to_json(item) for key, item in record.items()}}
            else:
                line = {"thread": thread.key, "value": to_json(record)}
            out.write(json.dumps(line) + "\n")
            count += 1
    return count


def _threads(stream: Any, options: ShowOptions) -> list[calltree.Thread]:
    return [t for t in calltree.thread_sections(stream) if t.token is not None and thread_wanted(t, options.threads)]


# --- Chrome Trace Event JSON ------------------------------------------------------


@dataclass
class PerfettoResult:
    events: int = 0  # complete and instant events written
    # Per thread title: (calls written, calls left out).
    calls: dict[str, list[int]] = field(default_factory=dict)

    @property
    def cut(self) -> bool:
        return any(left for _, left in self.calls.values())


def _location(record: Mapping[str, Any]) -> str:
    return str(record.get("path", "?"))


def _call_site(span: calltree.Span) -> str | None:
    site = span.entry.get("user_code_call_site")
    if not isinstance(site, Mapping) or span.parent is None:
        return None
    caller = span.parent.entry
    file = str(caller.get("path", "?")).rpartition(":")[0] or "?"
    line = site.get("line_number")
    return f"{function_name(caller)} at {file}:{line if line is not None else '?'}"


def _span_args(span: calltree.Span, exit_record: Mapping[str, Any] | None) -> dict[str, Any]:
    entry = span.entry
    args: dict[str, Any] = {"function": str(entry.get("qualname") or entry.get("co_name")), "at": _location(entry)}
    event = entry.get("event")
    if event == "call":
        local_values = entry.get("locals")
        if isinstance(local_values, Mapping) and not str(entry.get("co_name", "")).startswith("<module"):
            args["arguments"] = {str(key): short(value) for key, value in local_values.items()}
    elif event == "throw":
        args["thrown"] = short(entry.get("exception"))
    elif entry.get("arg") is not None:
        args["sent"] = short(entry.get("arg"))
    site = _call_site(span)
    if site is not None:
        args["call site"] = site
    if exit_record is None:
        args["unfinished"] = "the trace ends before this call does"
    else:
        exit_event = exit_record.get("event")
        if exit_record.get("values_omitted"):
            args["values omitted"] = "stack limit"
        elif exit_event == "unwind":
            args["exception"] = short(exit_record.get("exception"))
        elif exit_event == "yield":
            args["yielded"] = short(exit_record.get("arg"))
        else:
            args["return"] = short(exit_record.get("arg"))
        args["ended at"] = _location(exit_record)
    return args


def _note(record: Any) -> tuple[str, dict[str, Any]]:
    """The name and args of the instant event for a record that is not a call's entry or exit."""
    if isinstance(record, calltree.Undecodable):
        return "undecodable record", {"error": str(record)}
    if not isinstance(record, Mapping):
        return "record", {"value": short(record)}
    if record.get("type") == "frame":
        if "assign" in record:
            assigned = record["assign"]
            if isinstance(assigned, (list, tuple)) and len(assigned) == 2:
                return f"{assigned[0]} = {short(assigned[1])}", {"value": short(assigned[1]), "at": _location(record)}
            return "assignment", {"value": short(assigned), "at": _location(record)}
        return str(record.get("event", "frame event")), {"function": function_name(record), "at": _location(record)}
    label = str(record.get("type") or "record")
    if record.get("subtype"):
        label += f"/{record['subtype']}"
    bookkeeping = {"frame_id", "timestamp", "user_code_call_site", "type", "subtype"}
    return label, {str(key): short(value) for key, value in record.items() if key not in bookkeeping}


class _PerfettoWriter:
    def __init__(self, out: IO[str], origin: float, max_events: int | None) -> None:
        self.out = out
        self.origin = origin
        self.budget = max_events
        self.result = PerfettoResult()
        self.first = True

    def event(self, event: dict[str, Any]) -> None:
        self.out.write(("" if self.first else ",\n") + json.dumps(event))
        self.first = False
        self.result.events += 1
        if self.budget is not None:
            self.budget -= 1

    def micros(self, seconds: Any, fallback: float) -> float:
        if isinstance(seconds, float) and math.isfinite(seconds):
            return round((seconds - self.origin) * 1e6, 3)
        return fallback

    def thread(self, thread: calltree.Thread, steps: Iterator[calltree.Step]) -> None:
        tid = thread.token
        written = left_out = 0
        # Per open span that is written: [start µs, the end of its last child µs].
        open_spans: list[list[float]] = []
        skipping: calltree.Span | None = None  # the outermost span left out for the budget
        now = 0.0
        for step in steps:
            record = step.record
            if skipping is not None:
                if step.kind == calltree.ENTER:
                    left_out += 1
                elif step.kind == calltree.EXIT and step.span is skipping:
                    skipping = None
                continue
            if isinstance(record, Mapping):
                now = max(now, self.micros(record.get("timestamp"), now))
            if step.kind == calltree.ENTER:
                if self.budget is not None and self.budget <= len(open_spans):
                    # Keep room for the spans still open, which end after this one.
                    skipping = step.span
                    left_out += 1
                    continue
                floor = max(open_spans[-1][1], open_spans[-1][0]) if open_spans else 0.0
                start = max(self.micros(record.get("timestamp"), now), floor)
                open_spans.append([start, start])
            elif step.kind == calltree.EXIT:
                if step.span is None:
                    continue  # an exit whose call the trace does not hold
                start, last_child = open_spans.pop()
                end = max(self.micros(record.get("timestamp"), now) if record is not None else now, last_child, start)
                span = step.span
                event = {
                    "ph": "X", "pid": _PID, "tid": tid, "name": function_name(span.entry),
                    "cat": "call" if span.entry.get("event") == "call" else "generator",
                    "ts": start, "dur": round(end - start, 3), "args": _span_args(span, record),
                }
                if span.entry.get("event") != "call":
                    event["name"] += f" ({span.entry.get('event')})"
                self.event(event)
                written += 1
                if open_spans:
                    open_spans[-1][1] = end
            else:
                if self.budget is not None and self.budget <= len(open_spans):
                    continue
                name, args = _note(record)
                floor = open_spans[-1][1] if open_spans else 0.0
                ts = max(self.micros(record.get("timestamp") if isinstance(record, Mapping) else None, now), floor)
                self.event({"ph": "i", "s": "t", "pid": _PID, "tid": tid, "name": name, "ts": ts,
                            "cat": "note", "args": args})
        self.result.calls[thread.title] = [written, left_out]


def write_perfetto(stream: Any, out: IO[str], options: ShowOptions, max_events: int | None) -> PerfettoResult:
    metadata = stream.metadata or {}
    origin = stream.header.get("timestamp")
    origin = origin if isinstance(origin, float) and math.isfinite(origin) else 0.0
    meta = metadata.get("meta") if isinstance(metadata.get("meta"), Mapping) else {}
    process = str(meta.get("source") or metadata.get("trace_name") or "traced program")
    writer = _PerfettoWriter(out, origin, max_events)
    out.write('{"traceEvents": [\n')
    writer.event({"ph": "M", "pid": _PID, "tid": 0, "name": "process_name",
                  "args": {"name": f"{process} ({stream.trace_id})"}})
    threads = _threads(stream, options)
    for order, thread in enumerate(threads):
        writer.event({"ph": "M", "pid": _PID, "tid": thread.token, "name": "thread_name",
                      "args": {"name": f"{thread.name} ({thread.key})"}})
        writer.event({"ph": "M", "pid": _PID, "tid": thread.token, "name": "thread_sort_index",
                      "args": {"sort_index": order}})
    for thread in threads:
        records = calltree.records(stream, thread.token, follow_segments=True)
        if options.function is not None:
            records = select_records(calltree.walk(records), options)
        writer.thread(thread, calltree.walk(records))
    other = {"trace_id": stream.trace_id, "trace_name": metadata.get("trace_name"), "source": meta.get("source"),
             "recorded": _iso(origin), "exported_by": "vexa"}
    out.write('\n],\n"displayTimeUnit": "ms",\n"otherData": ' + json.dumps(other) + "}\n")
    return writer.result


def _iso(seconds: float) -> str | None:
    try:
        return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat()
    except (OverflowError, OSError, ValueError):
        return None


def cut_message(result: PerfettoResult, max_events: int) -> str:
    """What a cut export left out, and how to get the rest."""
    written = sum(done for done, _ in result.calls.values())
    left = sum(out for _, out in result.calls.values())
    threads = ", ".join(f"{title}: {out:,} of {done + out:,}" for title, (done, out) in result.calls.items() if out)
    return (
        f"the trace holds more than a trace viewer loads comfortably (--max-events {max_events:,}): "
        f"wrote {written:,} calls and left out the {left:,} that start after the limit was reached "
        f"({threads}); export a part with --thread NAME or --function PATTERN, or raise --max-events"
    )
