"""Random access into a trace's recorded events: ``Replay`` (a trace, its threads) and ``Timeline`` (one thread)."""

from __future__ import annotations

import os
import struct
from bisect import bisect_right
from collections import OrderedDict
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any

from vexa.format.reader import TraceStream, stream_trace
from vexa.reading import calltree
from vexa.reading.replay import index as event_index
from vexa.reading.replay.index import (
    ENTRY_KINDS, EXIT_KINDS, KIND_ASSIGN, KIND_CALL, KIND_MARKER, KIND_NAMES, KIND_NOTE, KIND_RETURN, KIND_UNDECODABLE,
    KIND_YIELD, NO_FRAME,
)
from vexa.serialize import decode_value

# Decoded chunks and records kept: a step touches a handful of each.
_CHUNKS_KEPT = 4
_RECORDS_KEPT = 256
# A span's latest assignment per name is kept every this many assignments (or
# every as many as it has names, whichever is more: the copies then take no more
# room than the assignments themselves), so that the values at any event are a
# short walk from one of them.
_CHECKPOINT_EVERY = 256
# Spans whose checkpoints are kept.
_SPANS_KEPT = 64
# Kinds that are not a place in the program (where ``search`` never stops).
_NOT_PLACES = frozenset({KIND_MARKER, KIND_NOTE, KIND_UNDECODABLE})


@dataclass(frozen=True)
class ThreadInfo:
    number: int  # 1, 2, ... in the trace's order
    token: int
    name: str
    key: str  # the thread key ("native_12")
    events: int
    main: bool  # the thread that started the recording


@dataclass(frozen=True)
class Event:
    """One recorded event of a thread."""

    position: int
    kind: str  # "call", "return", "unwind", "resume", "yield", "throw", "assign", "marker", "note", "undecodable"
    depth: int
    path: str  # the code's file ("" for records without one)
    line: int | None
    function: str  # qualified name, or code name
    frame: int | None  # the frame's number in this thread
    record: Any  # the decoded record (a dict; calltree.Undecodable when it cannot be decoded)


@dataclass(frozen=True)
class StackFrame:
    """A frame of the call stack at some event: ``entry`` is its span's entry
    event, ``position`` its latest event at that time, ``line`` the line it was
    at (the call site of the frame above it)."""

    entry: int
    position: int
    path: str
    line: int | None
    function: str


@dataclass(frozen=True)
class Change:
    """A recorded value of a variable: at ``position`` (line ``line``), by ``how``:
    "call" (the frame's arguments), "assign", "return", "resume" or "yield"."""

    position: int
    line: int | None
    how: str
    value: Any


class Replay:
    """A trace opened for replay. ``threads`` lists its threads; ``timeline(thread)``
    gives one thread's events; ``warnings`` what to tell before them."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        stream, self.warnings = calltree.open_stream(self.path)
        self._streams: dict[int, TraceStream] = {0: stream}
        try:
            self._index, kept = event_index.open_index(stream)
        except BaseException:
            stream.close()
            raise
        self.warnings += kept
        self.trace_id = stream.trace_id
        self.metadata = stream.metadata or {}
        main_key = self.metadata.get("current_thread_id")
        self.threads = [
            ThreadInfo(number, thread.token, thread.name, thread.key, len(thread), thread.key == main_key)
            for number, thread in enumerate(self._index.threads, 1)
        ]
        self._timelines: dict[int, Timeline] = {}
        self._chunks: OrderedDict[tuple[int, int], list[bytes]] = OrderedDict()

    def __enter__(self) -> Replay:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        for stream in self._streams.values():
            stream.close()
        self._streams.clear()

    @property
    def main_thread(self) -> ThreadInfo | None:
        """The thread that started the recording, else the first."""
        return next((t for t in self.threads if t.main), self.threads[0] if self.threads else None)

    def find_thread(self, name: str) -> ThreadInfo | None:
        """A thread by number, name or key."""
        for thread in self.threads:
            if name in (str(thread.number), thread.name, thread.key):
                return thread
        return None

    def timeline(self, thread: ThreadInfo) -> Timeline:
        timeline = self._timelines.get(thread.number)
        if timeline is None:
            timeline = self._timelines[thread.number] = Timeline(self, self._index.threads[thread.number - 1], thread)
        return timeline

    @property
    def recorded_at(self) -> float | None:
        value = self.metadata.get("timestamp")
        return value if isinstance(value, float) else None

    def _stream(self, source: int) -> TraceStream:
        stream = self._streams.get(source)
        if stream is None:
            name = self._index.sources[source].name
            stream = self._streams[source] = stream_trace(os.path.join(os.path.dirname(self.path), name))
        return stream

    def _raw(self, source: int, offset: int, slot: int) -> tuple[bytes, TraceStream]:
        stream = self._stream(source)
        key = (source, offset)
        frames = self._chunks.get(key)
        if frames is None:
            payload, start, lengths = stream.chunk_payload(offset)
            frames = []
            for length in lengths:
                frames.append(payload[start : start + length])
                start += length
            self._chunks[key] = frames
            if len(self._chunks) > _CHUNKS_KEPT:
                self._chunks.popitem(last=False)
        else:
            self._chunks.move_to_end(key)
        return frames[slot], stream


class Timeline:
    """One thread's events, by position 0 … len - 1. Every query is answered from
    the index in O(1) or O(log n), except those that say they scan; records are
    decoded only when asked for."""

    def __init__(self, replay: Replay, events: event_index.ThreadEvents, thread: ThreadInfo) -> None:
        self.replay = replay
        self.thread = thread
        self._strings = replay._index.strings
        arrays = events.arrays
        self._kind = arrays["kind"]
        self._depth = arrays["depth"]
        self._owner = arrays["owner"]
        self._match = arrays["match"]
        self._parent = arrays["parent"]
        self._prev_own = arrays["prev_own"]
        self._next_own = arrays["next_own"]
        self._frame = arrays["frame"]
        self._file = arrays["file"]
        self._line = arrays["line"]
        self._function = arrays["function"]
        self._arrays = arrays
        self._name = arrays["name"]
        self._run_event = arrays["run_event"]
        self._run_source = arrays["run_source"]
        self._run_offset = arrays["run_offset"]
        self._run_slot = arrays["run_slot"]
        self._records: OrderedDict[int, Any] = OrderedDict()
        self._recorded_lines: dict[str, tuple[int, frozenset[int]]] | None = None
        self._assigned: OrderedDict[int, _Assignments] = OrderedDict()  # by span entry
        self._bytes: dict[str, bytes] = {}  # columns searched at C speed, by name
        self._string_numbers: dict[str, int] | None = None

    def __len__(self) -> int:
        return len(self._kind)

    # -- one event ------------------------------------------------------------

    def kind(self, position: int) -> str:
        return KIND_NAMES[self._kind[position]]

    def is_entry(self, position: int) -> bool:
        return self._kind[position] in ENTRY_KINDS and self._owner[position] == position

    def is_exit(self, position: int) -> bool:
        return self._kind[position] in EXIT_KINDS

    def path(self, position: int) -> str:
        return self._strings[self._file[position]]

    def line(self, position: int) -> int | None:
        return self._line[position] or None

    def function(self, position: int) -> str:
        return self._strings[self._function[position]]

    def depth(self, position: int) -> int:
        return self._depth[position]

    def frame(self, position: int) -> int | None:
        number = self._frame[position]
        return None if number == NO_FRAME else number

    def record(self, position: int) -> Any:
        """The event's record, decoded (values included)."""
        record = self._records.get(position)
        if record is not None:
            self._records.move_to_end(position)
            return record
        run = self._run_of(position)
        raw, stream = self.replay._raw(
            self._run_source[run], self._run_offset[run], self._run_slot[run] + position - self._run_event[run])
        try:
            record = decode_value(raw, stream.values)
        except Exception as error:  # noqa: BLE001 - a damaged record is shown as such
            record = calltree.Undecodable(len(raw), str(error))
        self._records[position] = record
        if len(self._records) > _RECORDS_KEPT:
            self._records.popitem(last=False)
        return record

    def event(self, position: int) -> Event:
        return Event(position, self.kind(position), self._depth[position], self.path(position), self.line(position),
                     self.function(position), self.frame(position), self.record(position))

    def _run_of(self, position: int) -> int:
        runs = self._run_event
        low, high = 0, len(runs) - 1
        while low < high:
            middle = (low + high + 1) // 2
            if runs[middle] <= position:
                low = middle
            else:
                high = middle - 1
        return low

    # -- the frame around an event ------------------------------------------------

    def entry(self, position: int) -> int | None:
        """The entry event of the span holding the event (None outside any span)."""
        owner = self._owner[position]
        return owner if owner >= 0 else None

    def exit(self, position: int) -> int | None:
        """The exit event of the span holding the event (None when it was not recorded)."""
        owner = self._owner[position]
        if owner < 0:
            return None
        end = self._match[owner]
        return end if end >= 0 else None

    def caller(self, position: int) -> int | None:
        """The entry event of the span that called the one holding the event."""
        owner = self._owner[position]
        parent = self._parent[owner] if owner >= 0 else -1
        return parent if parent >= 0 else None

    def next_in_frame(self, position: int) -> int | None:
        """The next event of this frame's span, callee sub-trees stepped over; from
        its exit, the caller's next event. None at the end of the recording."""
        if self.is_exit(position) and self._owner[position] >= 0:
            before = self._prev_own[self._owner[position]]
            following = self._next_own[before] if before >= 0 else -1
            if following < 0:
                following = position + 1
        else:
            following = self._next_own[position]
            if following < 0:
                following = position + 1
        return following if following < len(self) else None

    def previous_in_frame(self, position: int) -> int | None:
        """The previous event of this frame's span, callee sub-trees stepped over; from
        its entry, the caller's event before the call. None at the start."""
        before = self._prev_own[position]
        if before < 0:
            before = position - 1
        return before if before >= 0 else None

    def stack(self, position: int) -> list[StackFrame]:
        """The call stack at the event, innermost frame first."""
        frames = []
        owner = self._owner[position]
        at = position
        line = self.line(position)
        while owner >= 0:
            frames.append(StackFrame(owner, at, self.path(owner), line, self.function(owner)))
            record = self.record(owner)
            site = record.get("user_code_call_site") if isinstance(record, Mapping) else None
            at = self._prev_own[owner]
            owner = self._parent[owner]
            if owner < 0:
                break
            line = site.get("line_number") if isinstance(site, Mapping) else None
            if not isinstance(line, int):
                line = self.line(at) if at >= 0 else None
        return frames

    def children(self, position: int) -> list[int]:
        """The entry events of the spans called directly by the span holding the event (scans the span)."""
        owner = self._owner[position]
        if owner < 0:
            return []
        end = self._match[owner] if self._match[owner] >= 0 else len(self)
        found = []
        at = owner + 1
        while at < end:
            if self._owner[at] == at:
                found.append(at)
                after = self._match[at]
                if after < 0:
                    break
                at = after + 1
            else:
                at += 1
        return found

    def spans_of_frame(self, position: int) -> list[int]:
        """The entry events of every span of the event's frame (a generator has one
        per resume, linked while only one generator of its code is suspended)."""
        number = self._frame[position]
        owner = self._owner[position]
        if number == NO_FRAME or owner < 0:
            return []
        kinds, owners, ends = self._kind, self._owner, self._match
        found = []
        at = self._find("frame", number, 0, True)
        while at >= 0:
            if owners[at] == at and kinds[at] in ENTRY_KINDS:
                found.append(at)
                if ends[at] > at:
                    at = ends[at]  # the span's own events are skipped
            at = self._find("frame", number, at + 1, True)
        return found

    # -- values ---------------------------------------------------------------

    def arguments(self, position: int) -> dict[str, Any]:
        """The frame's values at the entry of the span holding the event (its
        arguments, for a call)."""
        owner = self._owner[position]
        if owner < 0:
            return {}
        values = self.record(owner).get("locals") if isinstance(self.record(owner), Mapping) else None
        return dict(values) if isinstance(values, Mapping) else {}

    def locals_at(self, position: int) -> dict[str, Any]:
        """The frame's variables as recorded at the event: the values of its span's
        entry, then its assignments up to the event (an exit that recorded its
        locals gives those)."""
        owner = self._owner[position]
        if owner < 0:
            return {}
        if self._kind[position] in EXIT_KINDS:
            record = self.record(position)
            values = record.get("locals") if isinstance(record, Mapping) else None
            if isinstance(values, Mapping):
                return dict(values)
        values = self.arguments(position)
        # Only the latest assignment of each name is decoded.
        for at in self._latest_assignments(owner, position).values():
            assigned = _assignment(self.record(at))
            if assigned is not None:
                values[assigned[0]] = assigned[1]
        return values

    def _latest_assignments(self, owner: int, position: int) -> dict[int, int]:
        """{name string: its latest assignment event} of the span entered at
        ``owner``, up to ``position`` (one of its events), in the order the names
        were first assigned. Read only: it may be the span's kept state."""
        state = self._assigned.get(owner)
        if state is None:
            state = self._assigned[owner] = _Assignments(owner)
            if len(self._assigned) > _SPANS_KEPT:
                self._assigned.popitem(last=False)
        else:
            self._assigned.move_to_end(owner)
        kinds, names, following = self._kind, self._name, self._next_own
        if position >= state.walked:
            # Further than walked so far: walk on, keeping checkpoints.
            latest, since, at = state.latest, state.since, state.walked
            checkpoints, snapshots = state.checkpoints, state.snapshots
            while (after := following[at]) >= 0 and after <= position:
                at = after
                if kinds[at] == KIND_ASSIGN and names[at]:
                    latest[names[at]] = at
                    since += 1
                    if since >= _CHECKPOINT_EVERY and since >= len(latest):
                        checkpoints.append(at)
                        snapshots.append(dict(latest))
                        since = 0
            state.walked, state.since = at, since
            return latest
        # Before the walked end: from the checkpoint at or before the event.
        nearest = bisect_right(state.checkpoints, position) - 1
        at = state.checkpoints[nearest]
        latest = dict(state.snapshots[nearest])
        while (after := following[at]) >= 0 and after <= position:
            at = after
            if kinds[at] == KIND_ASSIGN and names[at]:
                latest[names[at]] = at
        return latest

    def returned(self, position: int) -> tuple[str, Any] | None:
        """At an exit: ("return" | "yield", value) or ("exception", exception); else None."""
        if self._kind[position] not in EXIT_KINDS:
            return None
        record = self.record(position)
        if not isinstance(record, Mapping):
            return None
        if "exception" in record:
            return "exception", record["exception"]
        return ("yield" if self._kind[position] == KIND_YIELD else "return"), record.get("arg")

    def history(self, position: int, name: str) -> list[Change]:
        """Every recorded value of ``name`` in the event's frame, in order, across
        all its spans (up to the end of the recording)."""
        changes: list[Change] = []
        wanted = self._string_number(name)
        for entry in self.spans_of_frame(position):
            at = entry
            while at >= 0:
                kind = self._kind[at]
                if kind == KIND_ASSIGN and self._name[at] != wanted:
                    at = self._next_own[at]  # another variable's: not decoded
                    continue
                record = self.record(at)
                if kind == KIND_ASSIGN:
                    assigned = _assignment(record)
                    if assigned is not None and assigned[0] == name:
                        changes.append(Change(at, self.line(at), "assign", assigned[1]))
                elif isinstance(record, Mapping) and isinstance(record.get("locals"), Mapping) and \
                        name in record["locals"]:
                    value = record["locals"][name]
                    if not changes or changes[-1].value != value or kind in (KIND_CALL,):
                        changes.append(Change(at, self.line(at), KIND_NAMES[kind], value))
                if self._owner[at] == entry and kind in EXIT_KINDS:
                    break
                at = self._next_own[at]
        return changes

    def _string_number(self, text: str) -> int:
        """The string number of ``text``, -1 when no recorded string is it."""
        if self._string_numbers is None:
            self._string_numbers = {string: number for number, string in enumerate(self._strings)}
        return self._string_numbers.get(text, -1)

    def where_from(self, position: int, name: str) -> int | None:
        """The return event of the call that gave the value now held in ``name``:
        the latest call returning that value before it was assigned (or before the
        event, without an assignment), made by this frame. Scans back over this span."""
        values = self.locals_at(position)
        if name not in values:
            return None
        value = values[name]
        owner = self._owner[position]
        limit = position
        at = position
        while at > owner:
            if self._kind[at] == KIND_ASSIGN:
                assigned = _assignment(self.record(at))
                if assigned is not None and assigned[0] == name:
                    limit = at
                    break
            at = self._prev_own[at]
        at = limit - 1
        while at > owner:
            entry = self._owner[at]
            if entry >= 0 and entry != owner and self._parent[entry] == owner and at == self._match[entry]:
                if self._kind[at] == KIND_RETURN and _same(self.record(at).get("arg"), value):
                    return at
                at = entry - 1
            elif entry == owner:
                at -= 1
            else:
                # Inside a callee whose exit was not recorded: go to its entry.
                at = entry - 1 if entry >= 0 else at - 1
        return None

    # -- searching ---------------------------------------------------------------

    def files_matching(self, text: str) -> set[int]:
        """String numbers of the recorded files named by ``text`` (a path, or its end)."""
        text = os.path.normpath(text)
        found = set()
        for number, path in enumerate(self._strings):
            if path and (path == text or path.endswith(os.sep + text) or os.path.abspath(text) == path):
                found.add(number)
        return found

    def functions_matching(self, name: str) -> set[int]:
        """String numbers of the recorded functions named ``name`` (qualified name, its end, or code name)."""
        return {number for number, qualname in enumerate(self._strings)
                if qualname and (qualname == name or qualname.endswith("." + name))}

    def recorded_lines(self) -> dict[str, tuple[int, frozenset[int]]]:
        """Each file of this thread's events: its string number (as ``scan`` takes
        it) and the lines at which it has events. Scans the thread once, then kept."""
        if self._recorded_lines is None:
            found: dict[int, set[int]] = {}
            for file, number in set(zip(self._file, self._line)):
                if number:
                    found.setdefault(file, set()).add(number)
            self._recorded_lines = {self._strings[file]: (file, frozenset(numbers))
                                    for file, numbers in found.items() if self._strings[file]}
        return self._recorded_lines

    def scan(self, start: int, forward: bool, *, lines: set[tuple[int, int]] = frozenset(),
             calls: set[int] = frozenset()) -> Iterator[int]:
        """Positions from ``start`` (included) on, or back, whose (file, line) is in
        ``lines`` or which are calls of a function in ``calls``."""
        files, kinds = self._file, self._kind
        # One search per line number and per function, each through its column at C speed.
        by_line: dict[int, set[int]] = {}
        for file, number in lines:
            by_line.setdefault(number, set()).add(file)
        probes = [("line", number, lambda at, wanted=wanted: files[at] in wanted) for number, wanted in by_line.items()]
        probes += [("function", function, lambda at: kinds[at] == KIND_CALL) for function in calls]
        step = 1 if forward else -1

        def next_match(probe: tuple[str, int, Callable[[int], bool]], at: int) -> int:
            column, value, matches = probe
            at = self._find(column, value, at, forward)
            while at >= 0 and not matches(at):
                at = self._find(column, value, at + step, forward)
            return at

        upcoming = {index: next_match(probe, start) for index, probe in enumerate(probes)}
        while upcoming:
            upcoming = {index: at for index, at in upcoming.items() if at >= 0}
            if not upcoming:
                return
            at = (min if forward else max)(upcoming.values())
            yield at
            for index, found in upcoming.items():
                if found == at:
                    upcoming[index] = next_match(probes[index], at + step)

    def search(self, start: int, forward: bool, holds: Callable[[dict[str, Any]], bool]) -> Iterator[int]:
        """Positions from ``start`` (included) on, or back, where ``holds`` is true
        of the frame's values (``locals_at``); places in the program only (no
        markers, context records or undecodable records). ``holds`` is asked again
        for a frame only where its values may differ from the last time: at an
        assignment or an exit, not at every event."""
        kinds, owners = self._kind, self._owner
        verdicts: dict[int, bool] = {}  # by span entry (-1: outside any span), for its values as last asked
        for at in self.positions(start, forward):
            kind = kinds[at]
            if kind in _NOT_PLACES:
                continue
            owner = owners[at]
            if kind in EXIT_KINDS:
                # An exit may show values of its own; the events before it do not.
                verdict = holds(self.locals_at(at))
            else:
                if kind == KIND_ASSIGN and forward:
                    verdicts.pop(owner, None)
                verdict = verdicts.get(owner)
                if verdict is None:
                    verdict = verdicts[owner] = holds(self.locals_at(at))
                if kind == KIND_ASSIGN and not forward:
                    verdicts.pop(owner, None)  # the events before it miss its value
            if verdict:
                yield at

    def place(self, position: int) -> tuple[int, int]:
        """(file string, line) of the event, as ``scan``'s ``lines`` name them."""
        return self._file[position], self._line[position]

    def function_number(self, position: int) -> int:
        """The function string of the event, as ``scan``'s ``calls`` name them."""
        return self._function[position]

    def positions(self, start: int, forward: bool) -> range:
        return range(start, len(self)) if forward else range(start, -1, -1)

    def undecodable(self, position: int) -> bool:
        return self._kind[position] == KIND_UNDECODABLE

    def _find(self, column: str, value: int, start: int, forward: bool) -> int:
        """The first position from ``start`` (included) on, or back, whose item in
        ``column`` is ``value``; -1 when there is none. The column's bytes are
        searched (kept after the first search), not its items one by one."""
        items = self._arrays[column]
        data = self._bytes.get(column)
        if data is None:
            data = self._bytes[column] = items.tobytes()
        pattern = struct.pack("=" + items.typecode, value)
        size = len(pattern)
        if forward:
            at = data.find(pattern, max(start, 0) * size)
            while at >= 0 and at % size:  # a match across two items
                at = data.find(pattern, at + 1)
        else:
            at = data.rfind(pattern, 0, (start + 1) * size) if start >= 0 else -1
            while at >= 0 and at % size:
                at = data.rfind(pattern, 0, at + size - 1)
        return at // size if at >= 0 else -1


class _Assignments:
    """A span's assignments as far as walked: the latest assignment event of each
    name at ``walked`` (the span's last event walked), and copies of that map on
    the way (``snapshots``, each as at the event in ``checkpoints``)."""

    __slots__ = ("checkpoints", "latest", "since", "snapshots", "walked")

    def __init__(self, entry: int) -> None:
        self.walked = entry
        self.latest: dict[int, int] = {}
        self.since = 0  # assignments since the last checkpoint
        self.checkpoints = [entry]
        self.snapshots: list[dict[int, int]] = [{}]


def _assignment(record: Any) -> tuple[str, Any] | None:
    assigned = record.get("assign") if isinstance(record, Mapping) else None
    if isinstance(assigned, (tuple, list)) and len(assigned) == 2 and isinstance(assigned[0], str):
        return assigned[0], assigned[1]
    return None


def _same(a: Any, b: Any) -> bool:
    try:
        return type(a) is type(b) and bool(a == b)
    except Exception:  # noqa: BLE001 - decoded values compare; be safe with odd ones
        return False
