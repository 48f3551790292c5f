"""The replay index of a trace: where every event of every thread lies, and how the events nest.

Built once by reading each thread's records with a light decoder (only the
keys that place a record: "type", "event", "frame_id", "path", "co_name",
"qualname", an assignment's name and a segment marker's "flushed_trace_id"; values are skipped without being
built) and the call walker, then
kept beside the trace as ``<trace file>.idx`` (private, 0600) and used as long
as the trace and every segment it follows keep their size and mtime.

Per thread, one compact array per field, one item per event (a recorded
record: frame event, assignment, context record, segment marker), 45 bytes an
event in all:

    kind      the event's kind (KIND_* below)
    depth     how many spans are open around it (a span's own depth for its entry and exit)
    owner     the entry event of the span it belongs to (itself for an entry), -1 outside any span
    match     entry: its exit; exit: its entry; -1 when there is none
    parent    entry: the entry of the span around it; -1 at the top
    prev_own  the previous event of its span (for an entry: the last event of the span
              around it before the call), -1 at the start
    next_own  the next event of its span, -1 when the span has no more
    frame     the frame's number, NO_FRAME without one; a generator's spans share one
              when its resume is unambiguous (one suspended generator of that code)
    file      the code's file, as an index into ``strings``
    line      the line (0: unknown)
    function  the qualified name (or code name), as an index into ``strings``
    name      an assignment's variable, as an index into ``strings`` (0: not an assignment), so that
              the values in effect at an event are found without decoding the assignments before it

Events lie in runs: ``run_event`` (the first event of the run), ``run_source``
(the trace file, an index into ``sources``), ``run_offset`` (its frame chunk
record's offset) and ``run_slot`` (the first event's record number in the
chunk); a run ends where a segment's records are read in place of its marker.
"""

from __future__ import annotations

import os
import struct
import tempfile
from array import array
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import msgpack

from vexa.format.container import REPLAY_INDEX_SUFFIX
from vexa.format.reader import TraceStream
from vexa.reading import calltree

VERSION = 3
MAGIC = b"VEXAIDX1"
_HEADER = struct.Struct("<8sII")  # magic, format version, length of the description that follows

KIND_CALL, KIND_RETURN, KIND_UNWIND, KIND_RESUME, KIND_YIELD, KIND_THROW = range(6)
KIND_ASSIGN = 6
KIND_MARKER = 7
KIND_NOTE = 8
KIND_UNDECODABLE = 9
KIND_NAMES = ("call", "return", "unwind", "resume", "yield", "throw", "assign", "marker", "note", "undecodable")
ENTRY_KINDS = frozenset({KIND_CALL, KIND_RESUME, KIND_THROW})
EXIT_KINDS = frozenset({KIND_RETURN, KIND_UNWIND, KIND_YIELD})
NO_FRAME = 0xFFFFFFFF

EVENT_FIELDS = (("kind", "B"), ("depth", "I"), ("owner", "i"), ("match", "i"), ("parent", "i"),
                ("prev_own", "i"), ("next_own", "i"), ("frame", "I"), ("file", "I"), ("line", "I"),
                ("function", "I"), ("name", "I"))
RUN_FIELDS = (("run_event", "q"), ("run_source", "I"), ("run_offset", "Q"), ("run_slot", "I"))
_LIGHT_KEYS = frozenset({"type", "event", "frame_id", "path", "co_name", "qualname", "flushed_trace_id", "assign"})


@dataclass
class ThreadEvents:
    """One thread's events: its description and the arrays above."""

    token: int
    name: str
    key: str
    arrays: dict[str, array] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.arrays["kind"])


@dataclass
class Source:
    """A trace file the index reads: the trace itself (number 0) or a segment."""

    name: str  # the file's name, in the trace's directory
    trace_id: str
    size: int
    mtime_ns: int


@dataclass
class EventIndex:
    sources: list[Source]
    strings: list[str]
    threads: list[ThreadEvents]


def _stamp(path: str) -> tuple[int, int]:
    status = os.stat(path)
    return status.st_size, status.st_mtime_ns


# --- building -------------------------------------------------------------------


class _Builder:
    """Reads a trace's threads one after the other (segments in place) into
    their arrays; the files read and the strings are shared by the threads."""

    def __init__(self, directory: str, sources: list[Source], strings: dict[str, int]) -> None:
        self.directory = directory
        self.sources = sources
        self.source_numbers = {source.trace_id: number for number, source in enumerate(sources)}
        self.strings = strings
        self.arrays: dict[str, array] = {}  # of the thread being read

    def source(self, stream: TraceStream) -> int:
        number = self.source_numbers.get(stream.trace_id)
        if number is None:
            size, mtime_ns = _stamp(stream.path)
            number = self.source_numbers[stream.trace_id] = len(self.sources)
            self.sources.append(Source(os.path.basename(stream.path), stream.trace_id, size, mtime_ns))
        return number

    def light_records(self, stream: TraceStream, token: int, thread_key: str,
                      visited: set[str]) -> Iterator[dict[str, Any]]:
        """The thread's records with only their placing keys, each with "@" = (source, chunk offset, slot)."""
        source = self.source(stream)
        for span in stream.frame_spans(token):
            payload, start, lengths = stream.chunk_payload(span.offset)
            position = start + sum(lengths[: span.first])
            unpacker = None
            for slot in range(span.first, span.first + span.count):
                if unpacker is None:
                    # Fed from this record on; started again after a record it could not read.
                    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=len(payload) + 1)
                    unpacker.feed(payload[position:])
                    base = position
                first = position
                position += lengths[slot]
                try:
                    record = _light(unpacker, position - base)
                except Exception:  # noqa: BLE001 - read whole below
                    record = None
                if record is None:
                    # Read this record whole, and start the unpacker again after it.
                    unpacker = None
                    record = _decoded(payload[first:position])
                    record.setdefault("#", _KINDS.get((record.get("type"), record.get("event")), KIND_NOTE))
                record["@"] = (source, span.offset, slot)
                yield record
                if record.get("type") == calltree.SEGMENT_MARKER:
                    opened = calltree.open_segment(record, self.directory, thread_key, visited)
                    if opened is not None:
                        segment, segment_token = opened
                        with segment:
                            if segment_token is not None:
                                self.reserve(segment.frame_count(segment_token))
                                yield from self.light_records(segment, segment_token, thread_key,
                                                              visited | {segment.trace_id})

    def build(self, stream: TraceStream, thread: calltree.Thread) -> ThreadEvents:
        # One event per record: the arrays are made at their final size (grown
        # once per segment followed), not appended to, so that growing them
        # leaves no holes in the heap, which would double the memory they take.
        events = stream.frame_count(thread.token)
        self.arrays = arrays = {name: array(code) for name, code in RUN_FIELDS}
        for name, code in EVENT_FIELDS:
            arrays[name] = _unset(code) * events
        kind_a, depth_a, owner_a, match_a, parent_a, prev_a, next_a, frame_a, file_a, line_a, function_a, name_a = (
            arrays[name] for name, _ in EVENT_FIELDS)
        add_run_event, add_run_source, add_run_offset, add_run_slot = (arrays[name].append for name, _ in RUN_FIELDS)
        strings = self.strings
        places: dict[Any, tuple[int, int]] = {}  # "path:line" -> (file string, line)
        functions: dict[Any, int] = {}  # qualname (or code name) -> function string
        enter, leave = calltree.ENTER, calltree.EXIT
        span_entry = array("i")  # by the walker's span number: the event of its entry
        last_own: dict[int, int] = {}  # by span number, while the span is open
        # The tracer gives each span a frame id of its own (a resumed generator a
        # new one): a resume continues the frame of the one suspended generator
        # of its code, when there is exactly one; else it starts a new number.
        suspended: dict[tuple[int, int], list[int]] = {}  # (function, file) -> frame numbers
        frame_count = 0
        count = 0
        last_source = last_offset = last_slot = -1
        for step in calltree.walk(self.light_records(stream, thread.token, thread.key, {stream.trace_id})):
            record = step.record
            if record is None:
                continue  # a span closed because the records end or an outer exit came: no event
            i = count
            count += 1
            source, offset, slot = record["@"]
            if slot != last_slot + 1 or offset != last_offset or source != last_source:
                add_run_event(i)
                add_run_source(source)
                add_run_offset(offset)
                add_run_slot(slot)
            last_source, last_offset, last_slot = source, offset, slot
            kind = record["#"]
            span = step.span
            path = record.get("path")
            place = places.get(path)
            if place is None:
                file, _, line = path.rpartition(":") if isinstance(path, str) else ("", "", "")
                place = places[path] = (_string(strings, file), int(line) if line.isdigit() else 0)
            name = record.get("qualname") or record.get("co_name")
            function = functions.get(name)
            if function is None:
                function = functions[name] = _string(strings, name)
            match = parent = prev_own = -1
            if step.kind == enter:
                owner = i
                span_entry.append(i)
                if span.parent is not None:
                    parent = span_entry[span.parent.index]
                    prev_own = last_own[span.parent.index]
                last_own[span.index] = i
                waiting = suspended.get((function, place[0])) if kind != KIND_CALL else None
                if waiting is not None and len(waiting) == 1:
                    number = waiting.pop()
                else:
                    number = frame_count
                    frame_count += 1
            elif span is not None:
                owner = span_entry[span.index]
                prev_own = last_own[span.index]
                next_a[prev_own] = i
                if step.kind == leave:
                    match = owner
                    match_a[owner] = i
                    del last_own[span.index]
                    number = frame_a[owner]
                    if kind == KIND_YIELD:
                        suspended.setdefault((function, place[0]), []).append(number)
                else:
                    last_own[span.index] = i
                    number = frame_a[owner]
                parent = parent_a[owner]
            else:
                owner = -1
                number = NO_FRAME
            kind_a[i] = kind
            depth_a[i] = step.depth
            owner_a[i] = owner
            match_a[i] = match
            parent_a[i] = parent
            prev_a[i] = prev_own
            frame_a[i] = number
            file_a[i] = place[0]
            line_a[i] = place[1]
            function_a[i] = function
            if kind == KIND_ASSIGN:
                name_a[i] = _string(strings, _assigned_name(record.get("assign")))
        for name, _ in EVENT_FIELDS:
            del arrays[name][count:]
        return ThreadEvents(thread.token, thread.name, thread.key, arrays)

    def reserve(self, events: int) -> None:
        """Makes room for ``events`` more events (links unset: -1)."""
        for name, code in EVENT_FIELDS:
            self.arrays[name].extend(_unset(code) * events)


def _unset(code: str) -> array:
    """One unset item: links (signed) are -1."""
    return array(code, [-1 if code == "i" else 0])


def _string(strings: dict[str, int], text: Any) -> int:
    text = text if isinstance(text, str) else ""
    number = strings.get(text)
    if number is None:
        number = strings[text] = len(strings)
    return number


# Kinds by ("type", "event").
_KINDS = {("frame", name): kind for kind, name in enumerate(KIND_NAMES[:6])}
_KINDS[("frame", "line")] = KIND_ASSIGN
_KINDS[(calltree.SEGMENT_MARKER, None)] = KIND_MARKER
# A frame record's first five keys, in the order the tracer writes them.
_FRAME_KEYS = ("path", "co_name", "qualname", "event", "frame_id")
_EVENT_KINDS = {**{name: kind for kind, name in enumerate(KIND_NAMES[:6])}, "line": KIND_ASSIGN}


def _light(unpacker: msgpack.Unpacker, end: int) -> dict[str, Any] | None:
    """The placing keys and kind ("#") of a frame or assignment record that
    ends at ``end`` (in the unpacker's stream), its values skipped unread; None
    for any other record. May read past ``end`` or raise for other records: the
    caller checks where it stopped."""
    entries = unpacker.read_map_header()
    unpack = unpacker.unpack
    path_key, path, name_key, name, qualname_key, qualname, event_key, event, frame_key, frame_id = (
        unpack(), unpack(), unpack(), unpack(), unpack(), unpack(), unpack(), unpack(), unpack(), unpack())
    kind = _EVENT_KINDS.get(event)
    if kind is None or (path_key, name_key, qualname_key, event_key, frame_key) != _FRAME_KEYS or \
            unpacker.tell() > end:
        return None
    # "type" is "frame" by the record's layout.
    record = {"path": path, "co_name": name, "qualname": qualname, "event": event, "frame_id": frame_id,
              "type": "frame", "#": kind}
    if kind == KIND_ASSIGN:
        # The name leads the "assign" tuple, the record's last entry; the keys before it are skipped.
        for _ in range(entries - 6):
            unpack()
            unpacker.skip()
        if unpack() != "assign":
            return None
        record["assign"] = unpack()
    if unpacker.tell() > end:
        return None
    unpacker.read_bytes(end - unpacker.tell())
    return record


def _assigned_name(assigned: Any) -> str:
    """The variable named by an assignment's "assign" value (the tuple (name,
    value) as an EXT 6 array), read without decoding the value; "" when it is
    not one."""
    if not isinstance(assigned, msgpack.ExtType) or assigned.code != 6:
        return ""
    unpacker = msgpack.Unpacker(raw=False)
    unpacker.feed(assigned.data)
    try:
        if unpacker.read_array_header() != 2:
            return ""
        name = unpacker.unpack()
    except Exception:  # noqa: BLE001 - a damaged tuple names nothing
        return ""
    return name if isinstance(name, str) else ""


def _decoded(raw: bytes) -> dict[str, Any]:
    """The placing keys of a record decoded whole (the rare record that is not
    a frame or assignment); a record that is not a map is undecodable here."""
    try:
        record = msgpack.unpackb(raw, raw=False, strict_map_key=False)
    except Exception:  # noqa: BLE001 - a damaged record is an event of its own
        record = None
    if not isinstance(record, dict):
        return {"type": None, "#": KIND_UNDECODABLE}
    return {key: value for key, value in record.items() if key in _LIGHT_KEYS}


def build(stream: TraceStream) -> EventIndex:
    """Reads every thread of an open trace into a new index."""
    path = stream.path
    size, mtime_ns = _stamp(path)
    sources = [Source(os.path.basename(path), stream.trace_id, size, mtime_ns)]
    strings: dict[str, int] = {"": 0}
    builder = _Builder(os.path.dirname(path), sources, strings)
    with_frames = set(stream.thread_tokens())
    threads = [builder.build(stream, thread) for thread in calltree.thread_sections(stream) if thread.token in with_frames]
    return EventIndex(sources, list(strings), threads)


# --- keeping it beside the trace -------------------------------------------------


def index_path(trace_path: str) -> str:
    return os.fspath(trace_path) + REPLAY_INDEX_SUFFIX


def save(index: EventIndex, path: str) -> None:
    """Writes the index to ``path`` through a private temporary file renamed into place."""
    description = msgpack.packb({
        "sources": [[s.name, s.trace_id, s.size, s.mtime_ns] for s in index.sources],
        "strings": index.strings,
        "threads": [[t.token, t.name, t.key, len(t.arrays["kind"]), len(t.arrays["run_event"])] for t in index.threads],
    })
    directory = os.path.dirname(path) or "."
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(descriptor, "wb") as file:  # mkstemp makes it 0600
            file.write(_HEADER.pack(MAGIC, VERSION, len(description)))
            file.write(description)
            for thread in index.threads:
                for name, _ in EVENT_FIELDS + RUN_FIELDS:
                    thread.arrays[name].tofile(file)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def load(path: str, trace_path: str) -> EventIndex | None:
    """The index kept at ``path``, or None when it is missing, damaged or stale
    (the trace or one of its segments changed size or mtime since)."""
    try:
        file = open(path, "rb")  # noqa: SIM115 - closed below
    except OSError:
        return None
    with file:
        try:
            magic, version, length = _HEADER.unpack(file.read(_HEADER.size))
            if magic != MAGIC or version != VERSION:
                return None
            description = msgpack.unpackb(file.read(length), raw=False)
            sources = [Source(*entry) for entry in description["sources"]]
            directory = os.path.dirname(trace_path)
            for number, source in enumerate(sources):
                file_path = trace_path if number == 0 else os.path.join(directory, source.name)
                if _stamp(file_path) != (source.size, source.mtime_ns):
                    return None
            threads = []
            for token, name, key, events, runs in description["threads"]:
                thread = ThreadEvents(token, name, key)
                for field_name, code in EVENT_FIELDS + RUN_FIELDS:
                    # Read straight into the array: no second copy of the file in memory.
                    items = array(code)
                    items.fromfile(file, runs if field_name.startswith("run_") else events)
                    thread.arrays[field_name] = items
                threads.append(thread)
            if file.read(1):
                return None
            return EventIndex(sources, description["strings"], threads)
        except (EOFError, ValueError, KeyError, TypeError, struct.error, OSError, msgpack.UnpackException):
            return None


def open_index(stream: TraceStream) -> tuple[EventIndex, list[str]]:
    """The trace's index: the one kept beside it when it is current, else built
    now and kept. The warnings say when it cannot be kept (it is then built on
    every open)."""
    path = index_path(stream.path)
    index = load(path, stream.path)
    if index is not None:
        return index, []
    index = build(stream)
    try:
        save(index, path)
    except OSError as error:
        return index, [f"warning: the replay index cannot be kept beside the trace ({error}); "
                       "it is built again on every open"]
    return index, []
