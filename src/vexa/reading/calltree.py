"""A trace's records as a stream of calls, shared by the commands that read traces.

``open_stream`` opens a container to be read a chunk at a time (a file the
writer left without index or footer is read as a recovered prefix, with
warnings saying so), ``thread_sections`` lists its threads, ``records`` decodes
one thread's frame records lazily and ``walk`` follows the calls they describe:

    call f ─┐                 Step(ENTER, call record, span f, depth 0)
      call g ─┐               Step(ENTER, call record, span g, depth 1)
        <plugin record>       Step(NOTE, record, span g, depth 2)
      return g ┘              Step(EXIT, return record, span g, depth 1)
    return f ┘                Step(EXIT, return record, span f, depth 0)

A span runs from an entry event (call, resume, throw) to the exit event of the
same frame (return, yield, unwind): a generator that yields three times makes
several spans. Nothing is kept beyond the spans still open, so a trace of
millions of events is read in bounded memory. Records of kinds this reader
does not know (context records, assignments, markers of moved sub-trees, or
anything newer) pass through as notes, each at the place it was written.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, NamedTuple

from vexa.format.reader import ContainerError, TraceStream, error_reason, stream_trace
from vexa.serialize import decode_tree

ENTRY_EVENTS = frozenset({"call", "resume", "throw"})
EXIT_EVENTS = frozenset({"return", "yield", "unwind"})

ENTER = "enter"
EXIT = "exit"
NOTE = "note"


def open_stream(path: str | os.PathLike[str]) -> tuple[TraceStream, list[str]]:
    """The trace at ``path`` and the warnings to show before it.

    A file without a valid index or footer (a recovered prefix) is read record
    by record; the warnings say so and where a cut-off last record starts.
    Raises ContainerError when not even a prefix is readable.
    """
    try:
        return stream_trace(path), []
    except ContainerError as error:
        stream = stream_trace(path, recover=True)
        warnings = [f"warning: incomplete trace ({error.message}); showing the records written before it ended"]
        if stream.truncated_at is not None:
            warnings.append(f"warning: the last record, at offset {stream.truncated_at}, was cut off")
        return stream, warnings


class Thread(NamedTuple):
    token: int | None
    name: str  # "?" without a thread record
    key: str  # the thread key ("native_12"), or "token 3" without a thread record

    @property
    def title(self) -> str:
        return f"Thread {self.name} ({self.key})"


def thread_sections(stream: TraceStream) -> list[Thread]:
    """The trace's threads: those with thread records in their order, then any
    thread that has frames but no record."""
    threads = [
        Thread(record.get("thread_token"), str(record.get("name", "?")), str(record.get("thread_id", "?")))
        for record in stream.threads
    ]
    described = {thread.token for thread in threads}
    threads += [Thread(token, "?", f"token {token}") for token in stream.thread_tokens() if token not in described]
    return threads


class Undecodable(NamedTuple):
    """A frame record that could not be decoded; the rest of the trace still reads."""

    size: int
    error: str

    def __str__(self) -> str:
        return f"<undecodable record of {self.size} bytes: {self.error}>"


def records(stream: TraceStream, token: int | None, *, follow_segments: bool = False) -> Iterator[Any]:
    """One thread's frame records, decoded one at a time.

    With ``follow_segments``, the records of a sub-tree that the tracer cut out
    and saved as a segment (a trace of its own, ``raw/<id>.vexa`` beside this
    one) are read in place of its "subtree_flushed" marker, after the marker
    itself with "segment_followed" set, so the thread reads as one tree with a
    note where the segment was. A marker whose segment cannot be read stays as
    it is.
    """
    if token is None:
        return
    values = stream.values
    thread_key = next((str(t.get("thread_id")) for t in stream.threads if t.get("thread_token") == token), None)
    directory = os.path.dirname(stream.path) if follow_segments else None
    for raw in stream.raw_frames(token):
        try:
            record = decode_tree(raw, values)
        except Exception as error:  # noqa: BLE001 - a damaged record is shown as such
            yield Undecodable(len(raw), error_reason(error))
            continue
        if directory is not None and is_segment_marker(record):
            yield from _segment_records(record, directory, thread_key, {stream.trace_id})
        else:
            yield record


def is_segment_marker(record: Any) -> bool:
    return isinstance(record, Mapping) and record.get("type") == SEGMENT_MARKER


SEGMENT_MARKER = "subtree_flushed"


def open_segment(marker: Mapping[str, Any], directory: str, thread_key: str | None,
                 visited: set[str]) -> tuple[TraceStream, int | None] | None:
    """The segment a "subtree_flushed" marker names, opened, and the token of
    its records of the thread ``thread_key``; None when it cannot be read or
    was already entered (``visited``: trace ids on the way to the marker)."""
    segment_id = marker.get("flushed_trace_id")
    path = os.path.join(directory, f"{segment_id}.vexa") if isinstance(segment_id, str) else None
    if path is None or segment_id in visited or not os.path.isfile(path):
        return None
    try:
        segment = stream_trace(path)
    except (ContainerError, OSError):
        return None
    tokens = [t.get("thread_token") for t in segment.threads if str(t.get("thread_id")) == thread_key]
    return segment, tokens[0] if tokens else (segment.thread_tokens() or [None])[0]


def _segment_records(marker: Mapping[str, Any], directory: str, thread_key: str | None,
                     visited: set[str]) -> Iterator[Any]:
    """The marker, then the records of its segment (following the segment's own markers)."""
    segment_id = marker.get("flushed_trace_id")
    opened = open_segment(marker, directory, thread_key, visited)
    if opened is None:
        yield marker
        return
    segment, token = opened
    with segment:
        yield {**marker, "segment_followed": True}
        for raw in segment.raw_frames(token) if token is not None else ():
            try:
                record = decode_tree(raw, segment.values)
            except Exception as error:  # noqa: BLE001
                yield Undecodable(len(raw), error_reason(error))
                continue
            if is_segment_marker(record):
                yield from _segment_records(record, directory, thread_key, visited | {segment_id})
            else:
                yield record


class Span:
    """One entry-to-exit stretch of a frame. ``exit`` is None until the exit is
    read, and stays None when the trace ends (or the record is lost) first."""

    __slots__ = ("index", "entry", "exit", "parent", "depth")

    def __init__(self, index: int, entry: Mapping[str, Any], parent: Span | None, depth: int) -> None:
        self.index = index  # position among the thread's spans, in entry order
        self.entry = entry
        self.exit: Mapping[str, Any] | None = None
        self.parent = parent
        self.depth = depth

    @property
    def frame_id(self) -> Any:
        return self.entry.get("frame_id")

    @property
    def start(self) -> float | None:
        value = self.entry.get("timestamp")
        return value if isinstance(value, float) else None

    @property
    def end(self) -> float | None:
        value = self.exit.get("timestamp") if self.exit is not None else None
        return value if isinstance(value, float) else None


class Step(NamedTuple):
    kind: str  # ENTER, EXIT or NOTE
    # The record; None for the closing step of a span whose exit never came.
    record: Any
    # The span entered or left (None for an exit that matches no open span);
    # for a note, the innermost open span.
    span: Span | None
    # How many spans are open around the record (a span's own depth for its
    # entry and exit).
    depth: int


def is_frame(record: Any) -> bool:
    # The exact-type test first: this runs per record, and the ABC check is slow.
    return (type(record) is dict or isinstance(record, Mapping)) and record.get("type") == "frame"


def walk(thread_records: Iterable[Any]) -> Iterator[Step]:
    """The steps of one thread's records.

    An exit closes the innermost open span of its frame; spans opened inside it
    and never closed are closed first (with a None record), as are the spans
    still open when the records end. An exit of a frame with no open span (the
    trace started inside it) is a step of its own with ``span`` None.
    """
    stack: list[Span] = []
    count = 0
    for record in thread_records:
        if is_frame(record):
            event = record.get("event")
            if event in ENTRY_EVENTS:
                span = Span(count, record, stack[-1] if stack else None, len(stack))
                count += 1
                stack.append(span)
                yield Step(ENTER, record, span, span.depth)
                continue
            if event in EXIT_EVENTS:
                frame_id = record.get("frame_id")
                at = len(stack) - 1
                while at >= 0 and stack[at].entry.get("frame_id") != frame_id:
                    at -= 1
                if at < 0:
                    yield Step(EXIT, record, None, len(stack))
                    continue
                while len(stack) - 1 > at:
                    left = stack.pop()
                    yield Step(EXIT, None, left, left.depth)
                span = stack.pop()
                span.exit = record
                yield Step(EXIT, record, span, span.depth)
                continue
        yield Step(NOTE, record, stack[-1] if stack else None, len(stack))
    while stack:
        left = stack.pop()
        yield Step(EXIT, None, left, left.depth)
