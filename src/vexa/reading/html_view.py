"""``vexa html``: a trace as one self-contained HTML file.

The page needs no network: its style sheet and script (``viewer/``) are
inlined, and the trace comes as JSON inside ``<script type="application/json">``
elements. It shows the call tree folded to a sensible depth, unfolds on click,
searches names and values, and shows a call's arguments, locals, result,
timing and call site in a side panel, with a link to its caller. Only the rows
on screen are in the DOM, so a trace of a million events stays responsive.

The trace is written as it is read, one node per line of the nodes block, each
node when its span ends (so its result is known) and numbered in entry order:

    [id, parent, kind, name, file, line, start, duration, arguments, result, locals, call line, end line, flags]

``kind``: 0 thread, 1 call, 2 resume, 3 throw, 4 note (context record,
assignment, anything else), 5 an exit whose entry the trace does not hold.
``name`` and ``file`` index the string table of the meta block. ``start`` and
``duration`` are seconds from the trace's start. ``arguments`` and ``locals``
are lists of [name, text]; ``locals`` lists the names whose value at the end
differs from the arguments. ``flags``: 1 raised, 2 yielded, 4 unfinished,
8 values omitted at the stack limit.
"""

from __future__ import annotations

import html
import importlib.resources
import json
import math
import os
from collections.abc import Mapping
from typing import IO, Any

from vexa import serialize
from vexa.reading import calltree
from vexa.reading.show import ShowOptions, _ValueRepr, function_name, render_header, select_records, thread_wanted
from vexa.safe_text import safe

KIND_THREAD, KIND_CALL, KIND_RESUME, KIND_THROW, KIND_NOTE, KIND_ORPHAN = range(6)
_ENTRY_KINDS = {"call": KIND_CALL, "resume": KIND_RESUME, "throw": KIND_THROW}
RAISED, YIELDED, UNFINISHED, OMITTED = 1, 2, 4, 8
# Bounds of one value's text in the page.
_TEXT_LIMIT = 400


class _PageRepr(_ValueRepr):
    def __init__(self) -> None:
        super().__init__()
        self.maxstring = self.maxother = self.maxlong = 200
        self.maxlist = self.maxtuple = self.maxdict = self.maxset = self.maxfrozenset = 12
        self.maxlevel = 4


_page_repr = _PageRepr()


def _text(value: Any) -> str:
    if isinstance(value, serialize.ReprText):
        text = str(value)
    else:
        try:
            text = _page_repr.repr(value)
        except Exception as error:  # noqa: BLE001 - a value must never stop the page
            text = f"<unrenderable value: {error}>"
    return text if len(text) <= _TEXT_LIMIT else text[: _TEXT_LIMIT - 3] + "..."


def _pairs(mapping: Any) -> list[list[str]]:
    if not isinstance(mapping, Mapping):
        return []
    return [[str(key), _text(value)] for key, value in mapping.items()]


def _safe_data(data: Any) -> Any:
    # The page shows what the trace holds, never a control or direction
    # character acting on it (the escape rule of every other printer).
    if isinstance(data, str):
        return safe(data)
    if isinstance(data, (list, tuple)):
        return [_safe_data(item) for item in data]
    if isinstance(data, dict):
        return {safe(key): _safe_data(item) for key, item in data.items()}
    return data


def _json(data: Any) -> str:
    # "<" never appears raw, so no "</script>" or "<!--" can end or bend the element.
    return json.dumps(_safe_data(data), separators=(",", ":"), allow_nan=False).replace("<", "\\u003c")


class _Writer:
    def __init__(self, out: IO[str], origin: float) -> None:
        self.out = out
        self.origin = origin
        self.strings: dict[str, int] = {}
        self.next_id = 0
        self.nodes = 0
        self.threads = 0
        self.first = True

    def string(self, text: str) -> int:
        index = self.strings.get(text)
        if index is None:
            index = self.strings[text] = len(self.strings)
        return index

    def seconds(self, value: Any) -> float | None:
        if isinstance(value, float) and math.isfinite(value):
            return round(value - self.origin, 7)
        return None

    def node(self, row: list[Any]) -> None:
        self.out.write(("" if self.first else ",\n") + _json(row))
        self.first = False
        self.nodes += 1

    def new_id(self) -> int:
        self.next_id += 1
        return self.next_id - 1

    def location(self, record: Mapping[str, Any]) -> tuple[int, int | None]:
        file, _, line = str(record.get("path", "?")).rpartition(":")
        return self.string(file or "?"), int(line) if line.isdigit() else None

    def thread(self, thread: calltree.Thread, steps: Any) -> None:
        root = self.new_id()
        # Node ids of the open spans, innermost last (walk closes spans innermost first).
        open_ids: list[int] = []
        first_start: float | None = None
        last_end: float | None = None
        for step in steps:
            record = step.record
            parent = open_ids[-1] if open_ids else root
            if step.kind == calltree.ENTER:
                open_ids.append(self.new_id())
                continue
            if step.kind == calltree.EXIT and step.span is not None:
                span = step.span
                node_id = open_ids.pop()
                parent = open_ids[-1] if open_ids else root
                entry = span.entry
                start, end = self.seconds(span.start), self.seconds(span.end)
                first_start = start if first_start is None and start is not None else first_start
                last_end = end if end is not None else last_end
                file, line = self.location(entry)
                end_line = self.location(record)[1] if record is not None else None
                flags = 0
                result = None
                if record is None:
                    flags |= UNFINISHED
                elif record.get("values_omitted"):
                    flags |= OMITTED
                elif record.get("event") == "unwind":
                    flags |= RAISED
                    result = _text(record.get("exception"))
                else:
                    if record.get("event") == "yield":
                        flags |= YIELDED
                    result = _text(record.get("arg"))
                kind = _ENTRY_KINDS.get(entry.get("event"), KIND_CALL)
                if kind == KIND_CALL and not str(entry.get("co_name", "")).startswith("<module"):
                    arguments = _pairs(entry.get("locals"))
                elif kind == KIND_THROW:
                    arguments = [["thrown", _text(entry.get("exception"))]]
                elif kind == KIND_RESUME and entry.get("arg") is not None:
                    arguments = [["sent", _text(entry.get("arg"))]]
                else:
                    arguments = []
                given = dict(map(tuple, arguments))
                local_values = [pair for pair in _pairs(record.get("locals") if record is not None else None)
                                if given.get(pair[0]) != pair[1]]
                site = entry.get("user_code_call_site")
                call_line = site.get("line_number") if isinstance(site, Mapping) else None
                duration = round(end - start, 7) if start is not None and end is not None else None
                self.node([node_id, parent, kind, self.string(function_name(entry)), file, line, start, duration,
                           arguments, result, local_values, call_line if isinstance(call_line, int) else None,
                           end_line, flags])
                continue
            # A note, or an exit with no entry in the trace: a leaf where it was written.
            node_id = self.new_id()
            if step.kind == calltree.EXIT:
                file, line = self.location(record)
                name = function_name(record)
                flags = RAISED if record.get("event") == "unwind" else 0
                result = _text(record.get("exception" if flags else "arg"))
                self.node([node_id, parent, KIND_ORPHAN, self.string(name), file, line,
                           self.seconds(record.get("timestamp")), None, [], result, [], None, None, flags])
                continue
            label, fields, file, line = self.note(record)
            timestamp = record.get("timestamp") if isinstance(record, Mapping) else None
            self.node([node_id, parent, KIND_NOTE, self.string(label), file, line, self.seconds(timestamp), None,
                       fields, None, [], None, None, 0])
        duration = round(last_end - first_start, 7) if first_start is not None and last_end is not None else None
        self.threads += 1
        self.node([root, -1, KIND_THREAD, self.string(thread.title), self.string(""), None, first_start, duration,
                   [], None, [], None, None, 0])

    def note(self, record: Any) -> tuple[str, list[list[str]], int, int | None]:
        no_file = self.string("")
        if isinstance(record, calltree.Undecodable):
            return "undecodable record", [["error", str(record)]], no_file, None
        if not isinstance(record, Mapping):
            return "record", [["value", _text(record)]], no_file, None
        if record.get("type") == "frame":
            file, line = self.location(record)
            if "assign" in record:
                assigned = record["assign"]
                if isinstance(assigned, (list, tuple)) and len(assigned) == 2:
                    return f"{assigned[0]} = {_text(assigned[1])}", [[str(assigned[0]), _text(assigned[1])]], file, line
                return f"· {_text(assigned)}", [["assigned", _text(assigned)]], file, line
            return f"{record.get('event')} {function_name(record)}", [], file, line
        label = str(record.get("type") or "record")
        if record.get("subtype"):
            label += f"/{record['subtype']}"
        bookkeeping = {"frame_id", "timestamp", "user_code_call_site", "type", "subtype"}
        fields = [[str(key), _text(value)] for key, value in record.items() if key not in bookkeeping]
        summary = ", ".join(f"{key}={value}" for key, value in fields[:3])
        return f"• {label}" + (f": {summary}" if summary else ""), fields, no_file, None


def _asset(name: str) -> str:
    return importlib.resources.files("vexa.reading").joinpath("viewer", name).read_text(encoding="utf-8")


def write_html(stream: Any, out: IO[str], options: ShowOptions | None = None, warnings: list[str] = ()) -> int:
    """Writes the viewer page for ``stream``; gives the number of calls and records
    in it (its nodes but the threads', as the page counts them)."""
    options = options or ShowOptions()
    metadata = stream.metadata if stream.metadata is not None else stream.header
    header = render_header(metadata)
    origin = stream.header.get("timestamp")
    origin = origin if isinstance(origin, float) and math.isfinite(origin) else 0.0
    title = f"Vexa trace {stream.trace_id}" + (f" {metadata.get('trace_name')!r}" if metadata.get("trace_name") else "")
    out.write(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        f"<title>{html.escape(safe(title))}</title>\n<style>\n{_asset('viewer.css')}</style>\n</head>\n<body>\n"
        f"{_asset('viewer.html')}"
        "<script type=\"application/json\" id=\"vexa-nodes\">[\n"
    )
    writer = _Writer(out, origin)
    for thread in calltree.thread_sections(stream):
        if not thread_wanted(thread, options.threads):
            continue
        records = calltree.records(stream, thread.token, follow_segments=True)
        if options.function is not None:
            records = select_records(calltree.walk(records), options)
        writer.thread(thread, calltree.walk(records))
    strings = sorted(writer.strings, key=writer.strings.__getitem__)
    meta = {"title": title, "header": list(warnings) + header, "strings": strings, "nodes": writer.next_id}
    out.write(
        "\n]</script>\n"
        f"<script type=\"application/json\" id=\"vexa-meta\">{_json(meta)}</script>\n"
        f"<script>\n{_asset('viewer.js')}</script>\n</body>\n</html>\n"
    )
    return writer.nodes - writer.threads


def write_html_file(path: str | os.PathLike[str], output: str | os.PathLike[str],
                    options: ShowOptions | None = None) -> tuple[int, list[str]]:
    """Writes the viewer page of the trace at ``path`` to ``output`` (privately,
    through a temporary file). Gives the count of calls and records and the reader's warnings."""
    from vexa.reading.export import private_output

    stream, warnings = calltree.open_stream(path)
    with stream, private_output(output) as out:
        return write_html(stream, out, options, warnings), warnings

