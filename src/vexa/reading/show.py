"""Rendering a trace as a readable call tree, one section per thread.

    Thread MainThread (native_4121)
    → main()                                      orders.py:52
    │ → read_items(path='orders.csv')             orders.py:33
    │ ← read_items = [Item(name='apple'), …]      orders.py:38  0.020 ms
    │ ✗ parse_quantity raised ValueError('x')     orders.py:12  0.004 ms
    ← main = None                                 orders.py:60  1.2 ms
"""

from __future__ import annotations

import builtins
import dataclasses
import datetime
import fnmatch
import itertools
import math
import os
import re
import reprlib
import time
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any

import msgpack

from vexa import serialize
from vexa.reading import calltree
from vexa.safe_text import safe

ENTRY_EVENTS = {"call": "→", "resume": "↻", "throw": "⚡"}
EXIT_EVENTS = {"return": "←", "yield": "⇠", "unwind": "✗"}

# Keys of a plugin record that say where and when it was made rather than what.
_PLUGIN_BOOKKEEPING = {"frame_id", "timestamp", "user_code_call_site", "type", "subtype"}
# The location column starts after the longest tree text, up to this width.
_MAX_TEXT_WIDTH = 76
# Columns are measured on this many first lines of a thread, so that lines
# stream out of a long thread at once.
_ALIGN_WINDOW = 1000
# ... or on the lines that come within this many seconds, whichever is less.
_ALIGN_WAIT = 0.25


def _truncation_text(value: str) -> str:
    return "<" + value.split(";", 1)[0] + ">"


_SCALARS = frozenset({str, int, float, bool, type(None)})


class _ValueRepr(reprlib.Repr):
    """Bounded reprs that show recorded reprs, failed reprs and truncated values as such."""

    def __init__(self) -> None:
        super().__init__()
        self.maxstring = 60
        self.maxother = 60
        self.maxlist = self.maxtuple = self.maxdict = self.maxset = self.maxfrozenset = 6
        self.maxlevel = 3

    def repr(self, value: Any) -> str:
        # A plain scalar whose repr fits every limit is shown whole by reprlib:
        # skip its dispatch (the commands render millions of these).
        if type(value) in _SCALARS and not (type(value) is int and value.bit_length() > _INT_FAST_BITS):
            text = builtins.repr(value)
            if len(text) <= min(self.maxstring, self.maxlong, self.maxother):
                return text
        return super().repr(value)

    def repr_ReprText(self, value: str, level: int) -> str:  # noqa: N802 - reprlib dispatches on the type name
        return value if len(value) <= self.maxother else value[: self.maxother - 3] + "..."

    def repr_FailedRepr(self, value: str, level: int) -> str:  # noqa: N802
        return f"<{value} object (its repr failed)>"

    def repr_TruncatedValue(self, value: str, level: int) -> str:  # noqa: N802
        return _truncation_text(value)

    def repr_UnrecordedValue(self, value: str, level: int) -> str:  # noqa: N802
        return f"<{value}>"

    def repr_TruncatedContainer(self, value: serialize.TruncatedContainer, level: int) -> str:  # noqa: N802
        # The kept items as usual, then how many the trace does not hold:
        # [1, 2, 3, …997 not recorded]
        note = f"…{value.missing} not recorded"
        kept = value.kept
        if not kept:
            opening, closing = _EMPTY_TRUNCATED.get(type(kept), ("[", "]"))
            return f"{opening}{note}{closing}"
        text = self.repr1(kept, level)
        closing = "})" if isinstance(kept, frozenset) else text[-1]
        return f"{text[: len(text) - len(closing)].rstrip(',')}, {note}{closing}"

    def repr_SharedReference(self, value: int, level: int) -> str:  # noqa: N802
        return "<shared container>"

    def repr_Repeated(self, value: serialize.Repeated, level: int) -> str:  # noqa: N802
        return repr(value)

    def repr_InternedValue(self, value: int, level: int) -> str:  # noqa: N802
        return f"<stored value {int(value)}>"

    def repr_ExtType(self, value: msgpack.ExtType, level: int) -> str:  # noqa: N802
        return f"<EXT {value.code}: {len(value.data)} bytes>"

    def repr_int(self, value: int, level: int) -> str:
        return _int_text(value, self.maxlong)


# Ints this small always convert to text; larger ones go through repr_int,
# which copes with the interpreter's limit on int-to-text conversion.
_INT_FAST_BITS = 4096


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


# How an empty kept part opens and closes, by its type.
_EMPTY_TRUNCATED = {
    dict: ("{", "}"),
    list: ("[", "]"),
    tuple: ("(", ")"),
    set: ("{", "}"),
    frozenset: ("frozenset({", "})"),
}

_repr = _ValueRepr()


class _FullRepr(_ValueRepr):
    """The same renderings, uncut: what a search looks into."""

    def __init__(self) -> None:
        super().__init__()
        self.maxstring = self.maxother = self.maxlong = 1 << 60
        self.maxlist = self.maxtuple = self.maxdict = self.maxset = self.maxfrozenset = 1 << 60
        self.maxarray = self.maxdeque = 1 << 60
        self.maxlevel = 200

    def repr_ReprText(self, value: str, level: int) -> str:  # noqa: N802
        return str(value)

    def repr_str(self, value: str, level: int) -> str:
        return repr(value)


_full_repr = _FullRepr()


def value_text(value: Any) -> str:
    """The whole rendering of a decoded value, as ``short`` shows it before cutting."""
    if isinstance(value, serialize.ReprText):
        return str(value)
    return _full_repr.repr(value)


def short(value: Any) -> str:
    """A one-line, bounded rendering of a decoded value."""
    if isinstance(value, serialize.ReprText):
        # A recorded repr is shown as it was, only cut shorter.
        text = str(value)
        text = text if len(text) <= 80 else text[:77] + "..."
    else:
        text = _repr.repr(value)
    return text.replace("\n", "\\n")


# Where installed code and the standard library live: their files are shown
# from there on ("black/linegen.py", "json/__init__.py").
_PACKAGE_ROOT = re.compile(r".*/(?:site-packages|dist-packages|lib/python\d+\.\d+)/")


def _short_path(path: str) -> str:
    """A recorded "file:line" as the reader can tell it apart: relative to the
    directory the program ran in (as recorded), installed code from its
    package's root, other files by their full path."""
    file, _, line = path.rpartition(":")
    if not file:
        return path
    root = _PACKAGE_ROOT.match(file)
    if root is not None:
        file = file[root.end():]
    return f"{file}:{line}"


def function_name(record: Mapping[str, Any]) -> str:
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
    if record.get("segment_followed"):
        # The segment's records follow, in their place in the tree.
        return f"⋯ segment {record.get('flushed_trace_id', '?')}: {runs}{record.get('co_name', '?')}{amount}"
    return f"⋯ {runs}{record.get('co_name', '?')} moved to trace {record.get('flushed_trace_id', '?')}{amount}"


Row = tuple[str, str, str]


def _rows(records: Iterable[Any], values: bool = True, assignments: bool = True) -> Iterator[Row]:
    """(tree text, file:line, duration) per record; without ``values``, calls
    and their ends are shown without arguments, results and exceptions;
    assignment records only with ``assignments``."""
    depth = 0
    started: dict[Any, float] = {}
    for record in records:
        indent = "│ " * depth
        if not isinstance(record, Mapping):
            shown = str(record) if isinstance(record, calltree.Undecodable) else short(record)
            yield (f"{indent}? {shown}", "", "")
            continue
        kind = record.get("type")
        if kind == "subtree_flushed":
            yield (indent + _flushed_line(record), "", "")
            continue
        if kind != "frame":
            yield (indent + _plugin_line(record), "", "")
            continue
        event = record.get("event")
        name = function_name(record)
        where = _short_path(str(record.get("path", "?")))
        frame_id = record.get("frame_id")
        timestamp = record.get("timestamp")
        omitted = "  (values omitted: stack limit)" if record.get("values_omitted") else ""
        if event in ENTRY_EVENTS:
            if isinstance(timestamp, float):
                started[frame_id] = timestamp
            if not values:
                detail = "()" if event == "call" else ""
            elif event == "call":
                detail = f"({_arguments(record)})"
            elif event == "throw":
                detail = f" ← {short(record.get('exception'))}"
            else:
                sent = record.get("arg")
                detail = f" ← {short(sent)}" if sent is not None else ""
            yield (f"{indent}{ENTRY_EVENTS[event]} {name}{detail}{omitted}", where, "")
            depth += 1
        elif event in EXIT_EVENTS:
            depth = max(depth - 1, 0)
            indent = "│ " * depth
            if not values:
                detail = " raised" if event == "unwind" else ""
            elif event == "unwind":
                detail = f" raised {short(record.get('exception'))}"
            elif event == "yield":
                detail = f" yielded {short(record.get('arg'))}"
            else:
                detail = f" = {short(record.get('arg'))}"
            duration = _duration(started.pop(frame_id, None), timestamp)
            yield (f"{indent}{EXIT_EVENTS[event]} {name}{detail}{omitted}", where, duration)
        elif event == "line" and "assign" in record:
            if not assignments:
                continue
            assigned = record["assign"]
            if isinstance(assigned, (tuple, list)) and len(assigned) == 2:
                text = f"{assigned[0]} = {short(assigned[1])}"
            else:
                text = short(assigned)
            # An assignment belongs to the running frame, one level in.
            yield (f"{'│ ' * max(depth - 1, 0)}│ · {text}" if depth else f"· {text}", where, "")
        else:
            yield (f"{indent}? {event} {name}", where, "")


def _widths(rows: list[Row]) -> tuple[int, int]:
    """The width of the tree text column and of the location column."""
    widths = [len(text) for text, where, _ in rows if where]
    return min(max(widths, default=0), _MAX_TEXT_WIDTH), max((len(where) for _, where, _ in rows), default=0)


# ANSI colours of the tree's symbols (SGR codes); a raised exception is red as a whole.
_SYMBOL_COLOURS = {"→": "32", "↻": "32", "⚡": "33", "←": "34", "⇠": "36", "✗": "31", "•": "35", "⋯": "35", "·": "2"}
_TREE_TEXT = re.compile(r"((?:│ )*)(\S+)(.*)", re.DOTALL)


def _paint(code: str, text: str) -> str:
    return f"\x1b[{code}m{text}\x1b[0m" if text else text


def _format_row(row: Row, width: int, where_width: int, colour: bool) -> str:
    text, where, duration = row
    if not colour:
        if not where:
            return text
        line = f"{text:<{width}}  {where}"
        return f"{line:<{width + 2 + where_width}}  {duration}" if duration else line
    match = _TREE_TEXT.fullmatch(text)
    guides, symbol, rest = match.groups() if match else ("", "", text)
    code = _SYMBOL_COLOURS.get(symbol)
    painted = _paint("2", guides) + (_paint(code, symbol) if code else symbol)
    painted += _paint("31", rest) if symbol == "✗" else rest
    if not where:
        return painted
    line = painted + " " * max(width - len(text), 0) + "  " + _paint("2", where)
    if duration:
        line += " " * max(where_width - len(where), 0) + "  " + _paint("33", duration)
    return line


def _align(rows: Iterable[Row], colour: bool = False, window: int = _ALIGN_WINDOW) -> Iterator[str]:
    """Lines with the location and duration columns lined up over the first
    ``window`` rows, or the rows that came within ``_ALIGN_WAIT`` seconds (a
    filter such as --depth may skip millions of records between two rows:
    the first lines must not wait for them); later rows keep those columns."""
    # Escaped before measuring: the columns line up on what is printed.
    rows = iter((safe(text), safe(where), duration) for text, where, duration in rows)
    head = []
    deadline = time.monotonic() + _ALIGN_WAIT
    for row in rows:
        head.append(row)
        if len(head) >= window or time.monotonic() > deadline:
            break
    width, where_width = _widths(head)
    for row in itertools.chain(head, rows):
        yield _format_row(row, width, where_width, colour)


def render_records(records: Iterable[Mapping[str, Any]], *, assignments: bool = True) -> list[str]:
    """The lines of one thread's call tree, with variable assignments unless ``assignments`` is false."""
    return list(_align(_rows(records, assignments=assignments)))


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
    cut = metadata.get("cut")
    if isinstance(cut, Mapping):
        lines.append(f"  cut short: {cut.get('reason', 'recording stopped before the program ended')}")
    return lines


@dataclass(frozen=True)
class ShowOptions:
    """What ``vexa show`` prints of a trace."""

    # Threads to show, by name or thread key (shell-style patterns); all when empty.
    threads: tuple[str, ...] = ()
    # Only the sub-trees rooted at calls whose name matches (a shell-style pattern).
    function: str | None = None
    # Only calls whose arguments, result or exception contain this text, with their ancestors.
    grep: str | None = None
    # Calls nested at most this deep (1: the outermost calls only), counted from
    # the roots of the ``function`` sub-trees when that is given.
    depth: int | None = None
    # At most this many lines of call trees.
    limit: int | None = None
    values: bool = True
    # Variable assignments (line events) under their frames.
    assignments: bool = True
    colour: bool = False

    @property
    def filtered(self) -> bool:
        return self.function is not None or self.grep is not None


def function_matches(pattern: str, record: Mapping[str, Any]) -> bool:
    """Whether a shell-style pattern names the record's function: its shown
    name, its qualified name or its code name."""
    names = (function_name(record), record.get("qualname"), record.get("co_name"))
    return any(isinstance(name, str) and fnmatch.fnmatchcase(name, pattern) for name in names)


def _record_text(record: Any) -> str:
    """What ``--grep`` looks into: a call's arguments, a result or exception, a note's fields."""
    if isinstance(record, calltree.Undecodable):
        return str(record)
    if not isinstance(record, Mapping):
        return value_text(record)
    if record.get("type") != "frame":
        return " ".join(value_text(value) for key, value in record.items() if key not in _PLUGIN_BOOKKEEPING)
    event = record.get("event")
    if event == "call":
        local_values = record.get("locals")
        return value_text(local_values) if isinstance(local_values, Mapping) else ""
    if "assign" in record:
        return value_text(record["assign"])
    return value_text(record.get("exception" if "exception" in record else "arg"))


def select_records(steps: Iterable[calltree.Step], options: ShowOptions) -> Iterator[Any]:
    """The records of one thread that ``options`` keep, in order."""
    pattern, text, max_depth = options.function, options.grep, options.depth
    root: calltree.Span | None = None  # the matching call whose sub-tree is being shown
    base = 0  # its depth
    # The open spans that are shown, each with whether its entry line is out yet.
    shown: list[list[Any]] = []
    for step in steps:
        if pattern is not None:
            if root is None:
                if step.kind != calltree.ENTER or not function_matches(pattern, step.record):
                    continue
                root, base = step.span, step.depth
            elif step.kind == calltree.EXIT and step.span is root:
                root = None
        if max_depth is not None and step.depth - base >= max_depth:
            continue
        if text is None:
            if step.record is not None:
                yield step.record
            continue
        # --grep: a record is held back until it or a call inside it matches.
        if step.kind == calltree.ENTER:
            shown.append([step.record, False])
            if text in _record_text(step.record):
                yield from _release(shown)
        elif step.kind == calltree.EXIT:
            if step.span is None:  # an exit with no entry in the trace
                if step.record is not None and text in _record_text(step.record):
                    yield from _release(shown)
                    yield step.record
                continue
            entry = shown.pop()
            if step.record is not None and not entry[1] and text in _record_text(step.record):
                shown.append(entry)
                yield from _release(shown)
                shown.pop()
            if entry[1] and step.record is not None:
                yield step.record
        elif step.record is not None and text in _record_text(step.record):
            yield from _release(shown)
            yield step.record


def _release(shown: list[list[Any]]) -> Iterator[Any]:
    """The entries of the shown spans whose lines are not out yet, outermost first."""
    for entry in shown:
        if not entry[1]:
            entry[1] = True
            yield entry[0]


def thread_wanted(thread: calltree.Thread, patterns: tuple[str, ...]) -> bool:
    return not patterns or any(
        fnmatch.fnmatchcase(thread.name, pattern) or fnmatch.fnmatchcase(thread.key, pattern) for pattern in patterns
    )


def _bold(text: str, colour: bool) -> str:
    return _paint("1", text) if colour else text


def iter_trace_lines(path: str | os.PathLike[str], options: ShowOptions | None = None,
                     warn: Callable[[str], None] | None = None) -> Iterator[str]:
    """The lines of ``vexa show`` for the trace at ``path``, produced as the trace is read.

    A recovered prefix (no index or footer) renders what it holds after its
    warnings, given to ``warn`` (the command line's standard error) or else
    as the first lines. Raises ContainerError when the file is not a readable trace.
    """
    options = options or ShowOptions()
    stream, warnings = calltree.open_stream(path)
    with stream:
        for warning in map(safe, warnings):
            if warn is None:
                yield warning
            else:
                warn(warning)
        header = [safe(line) for line in render_header(stream.metadata if stream.metadata is not None else stream.header)]
        yield _bold(header[0], options.colour)
        yield from header[1:]
        threads = [thread for thread in calltree.thread_sections(stream) if thread_wanted(thread, options.threads)]
        if not threads:
            yield ""
            yield "(no threads recorded)" if not options.threads else "(no thread matches --thread)"
        budget = options.limit
        for thread in threads:
            title = ["", _bold(safe(thread.title), options.colour)]
            if thread.token is None or not stream.frame_count(thread.token):
                if not options.filtered:
                    yield from [*title, "  (no records)"]
                continue
            records = calltree.records(stream, thread.token, follow_segments=True)
            if options.filtered or options.depth is not None:
                records = select_records(calltree.walk(records), options)
            window = _ALIGN_WINDOW if budget is None else max(1, min(_ALIGN_WINDOW, budget))
            lines = _align(_rows(records, options.values, options.assignments), options.colour, window)
            for line in lines:
                if budget is not None:
                    if budget <= 0:
                        yield f"(stopped after {options.limit} lines; narrow the output with --thread, --function, --grep or --depth)"
                        return
                    budget -= 1
                yield from title
                title = []
                yield "  " + line
            if title and not options.filtered:
                yield from [*title, "  (no records)"]


def render_trace(path: str | os.PathLike[str], options: ShowOptions | None = None, *, assignments: bool = True
                 ) -> str:
    """The whole trace at ``path`` as text: its header, then one call tree per thread
    (with the variable assignments recorded under line events, unless ``assignments`` is false)."""
    options = options or ShowOptions()
    if not assignments:
        options = dataclasses.replace(options, assignments=False)
    return "\n".join(iter_trace_lines(path, options)) + "\n"
