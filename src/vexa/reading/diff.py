"""``vexa diff``: where two runs of a program first differ.

Both traces are walked in step, thread by thread (threads are paired in the
order the traces list them), call by call. Two calls match when they run the
same function with the same arguments; their ends match when both return the
same value, or raise the same exception, or yield the same value. Object
addresses inside reprs ("at 0x7f3a...") and timestamps never count. A call
made by one run and not by the other (or a different function called at the
same place) is a difference in the calls themselves: it is reported, and the
walk picks up again where both runs leave the call they were in.

Memory stays bounded by the depth of the call trees, not their size.
"""

from __future__ import annotations

import math
import os
import re
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any

from vexa import serialize
from vexa.reading import calltree
from vexa.safe_text import safe
from vexa.reading.show import function_name, short

# How many differences after the first are described one by one.
DEFAULT_SHOWN = 10

_ADDRESS = re.compile(r"0x[0-9a-fA-F]{4,}")
# The short reprs of lightweight mode name objects by their id: "<Order object 140234>".
_OBJECT_ID = re.compile(r"(object )\d{5,}>")


def _without_addresses(text: str) -> str:
    return _OBJECT_ID.sub(r"\g<1>…>", _ADDRESS.sub("0x…", text))


# Longest value text shown whole; past it, the part around the first difference.
_SHOWN = 80
_BEFORE = 30


def _text(value: Any) -> str:
    return (str(value) if isinstance(value, serialize.ReprText) else repr(value)).replace("\n", "\\n")


def shown_pair(value_a: Any, value_b: Any) -> tuple[str, str]:
    """Two differing values as one line each: whole when short, else a window
    around their first difference ("…" where text is left out), so a long
    string that differs near its end shows the part that differs."""
    text_a, text_b = _without_addresses(_text(value_a)), _without_addresses(_text(value_b))
    if len(text_a) <= _SHOWN and len(text_b) <= _SHOWN:
        return text_a, text_b
    at = next((i for i, (x, y) in enumerate(zip(text_a, text_b)) if x != y), min(len(text_a), len(text_b)))
    start = max(0, at - _BEFORE)

    def window(text: str) -> str:
        part = text[start:start + _SHOWN]
        return ("…" if start else "") + part + ("…" if start + _SHOWN < len(text) else "")

    return window(text_a), window(text_b)


def canonical(value: Any) -> Any:
    """A hashable form of a decoded value in which equal means "the same in both runs"."""
    if isinstance(value, serialize.ReprText):
        return ("repr", _without_addresses(str(value)))
    if isinstance(value, serialize.FailedRepr):
        return ("failed repr", str(value))
    if isinstance(value, serialize.TruncatedValue):
        return ("truncated", str(value))
    if isinstance(value, float):
        return ("float", "nan") if math.isnan(value) else ("float", value)
    if isinstance(value, Mapping):
        return ("map", tuple((canonical(key), canonical(item)) for key, item in value.items()))
    if isinstance(value, tuple):
        return ("tuple", tuple(canonical(item) for item in value))
    if isinstance(value, list):
        return ("list", tuple(canonical(item) for item in value))
    if isinstance(value, (set, frozenset)):
        # Set order follows string hashing, which differs between runs.
        return (type(value).__name__, tuple(sorted((canonical(item) for item in value), key=repr)))
    if isinstance(value, (str, bytes, bool, int)) or value is None:
        return (type(value).__name__, value)
    return (type(value).__name__, _without_addresses(repr(value)))


@dataclass(frozen=True)
class Difference:
    what: str  # "arguments of f", "return value of f", "calls inside f", ...
    thread: str
    path: tuple[str, ...]  # the calls leading to it, outermost first
    a: str  # what the first trace holds there
    b: str  # what the second trace holds there
    where: tuple[str, str] = ("", "")  # file:line in each trace


@dataclass
class DiffResult:
    differences: list[Difference] = field(default_factory=list)
    total: int = 0  # all differences found (only the first ones are kept)
    calls: int = 0  # calls compared

    @property
    def same(self) -> bool:
        return self.total == 0


def _arguments(record: Mapping[str, Any]) -> dict[Any, Any]:
    local_values = record.get("locals")
    if not isinstance(local_values, Mapping) or str(record.get("co_name", "")).startswith("<module"):
        return {}
    return dict(local_values)


def _entry_value(record: Mapping[str, Any]) -> tuple[str, Any]:
    event = record.get("event")
    if event == "call":
        return "arguments", _arguments(record)
    if event == "throw":
        return "exception thrown into", record.get("exception")
    return "value sent into", record.get("arg")


def _exit_value(record: Mapping[str, Any] | None) -> tuple[str, Any]:
    if record is None:
        return "end", "(the trace ends inside it)"
    event = record.get("event")
    if record.get("values_omitted"):
        return event or "end", "(values omitted: stack limit)"
    if event == "unwind":
        return "exception", record.get("exception")
    if event == "yield":
        return "yielded value", record.get("arg")
    return "return value", record.get("arg")


def _where(record: Mapping[str, Any] | None) -> str:
    if record is None:
        return ""
    file, _, line = str(record.get("path", "?")).rpartition(":")
    return f"{os.path.basename(file)}:{line}" if file else str(record.get("path", "?"))


def _call_text(record: Mapping[str, Any]) -> str:
    name = function_name(record)
    event = record.get("event")
    if event == "call":
        return f"{name}(" + ", ".join(f"{key}={short(value)}" for key, value in _arguments(record).items()) + ")"
    return f"{name} ({event})"


# How many steps of a call one run makes and the other may not are held to
# look past it; a longer call is taken as replacing the other run's call.
_LOOKAHEAD = 10_000
_SKIP = -1


class _Steps:
    """A thread's entry and exit steps with room to put some back."""

    def __init__(self, steps: Iterator[calltree.Step]) -> None:
        self._steps = (step for step in steps if step.kind != calltree.NOTE)
        self._back: list[calltree.Step] = []  # put back, the next one last

    def next(self) -> calltree.Step | None:
        if self._back:
            return self._back.pop()
        return next(self._steps, None)

    def push(self, steps: list[calltree.Step]) -> None:
        """Puts ``steps`` back to be read again, in their order, before anything else."""
        self._back.extend(reversed(steps))


def _subtree(entry: calltree.Step | None, steps: _Steps, keep: int) -> list[calltree.Step] | None:
    """Reads the rest of the call that ``entry`` starts, up to and with its exit.
    Gives the steps read when there are at most ``keep`` (else None, and the
    steps read are put back); with ``keep`` _SKIP, drops them all."""
    if entry is None or entry.kind != calltree.ENTER:
        return []
    held: list[calltree.Step] = []
    while (step := steps.next()) is not None:
        if keep != _SKIP:
            held.append(step)
            if len(held) > keep:
                steps.push(held)
                return None
        if step.kind == calltree.EXIT and step.span is entry.span:
            break
    return held


def _same_call(step_a: calltree.Step, step_b: calltree.Step) -> bool:
    return (function_name(step_a.record), step_a.record.get("event")) == (
        function_name(step_b.record), step_b.record.get("event"))


class _ThreadDiff:
    def __init__(self, result: DiffResult, keep: int, title: str) -> None:
        self.result = result
        self.keep = keep
        self.title = title
        self.path: list[str] = []

    def report(self, what: str, a: Any, b: Any, where: tuple[str, str], path: list[str] | None = None) -> None:
        self.result.total += 1
        if len(self.result.differences) < self.keep:
            shown = tuple(self.path if path is None else path)
            self.result.differences.append(Difference(what, self.title, shown, a, b, where))

    def run(self, a: _Steps, b: _Steps) -> None:
        while True:
            step_a, step_b = a.next(), b.next()
            if step_a is None or step_b is None:
                if step_a is not None or step_b is not None:
                    self.extra(step_a, step_b, a, b)
                return
            if step_a.kind == calltree.ENTER and step_b.kind == calltree.ENTER:
                if not _same_call(step_a, step_b):
                    self.realign(step_a, step_b, a, b)
                    continue
                self.result.calls += 1
                name = function_name(step_a.record)
                self.path.append(name)
                what, value_a = _entry_value(step_a.record)
                _, value_b = _entry_value(step_b.record)
                self.compare_values(f"{what} {name}", value_a, value_b, step_a.record, step_b.record)
            elif step_a.kind == calltree.EXIT and step_b.kind == calltree.EXIT:
                self.compare_exits(step_a, step_b)
            else:
                # One run makes a call where the other leaves the call it is in.
                if step_a.kind == calltree.ENTER:
                    entering, steps, exiting, other = step_a, a, step_b, b
                else:
                    entering, steps, exiting, other = step_b, b, step_a, a
                self.report_extra_call(entering, entering is step_a)
                _subtree(entering, steps, _SKIP)
                other.push([exiting])

    def report_extra_call(self, step: calltree.Step, in_a: bool) -> None:
        text = _call_text(step.record)
        self.report(f"calls inside {self.path[-1] if self.path else 'the thread'}",
                    text if in_a else "(no such call)", "(no such call)" if in_a else text,
                    (_where(step.record), "") if in_a else ("", _where(step.record)))

    def realign(self, step_a: calltree.Step, step_b: calltree.Step, a: _Steps, b: _Steps) -> None:
        """Different calls at the same place: a call only one run makes (when the
        other run's call comes right after it), else one call in place of another."""
        for first, other, steps_first, steps_other, in_a in ((step_b, step_a, b, a, False),
                                                             (step_a, step_b, a, b, True)):
            held = _subtree(first, steps_first, _LOOKAHEAD)
            if held is None:
                continue  # too long to look past
            after = steps_first.next()
            if after is not None and after.kind == calltree.ENTER and _same_call(after, other):
                self.report_extra_call(first, in_a)
                steps_first.push([after])
                steps_other.push([other])
                return
            steps_first.push(held + ([after] if after is not None else []))
        self.report(f"calls inside {self.path[-1] if self.path else 'the thread'}", _call_text(step_a.record),
                    _call_text(step_b.record), (_where(step_a.record), _where(step_b.record)))
        _subtree(step_a, a, _SKIP)
        _subtree(step_b, b, _SKIP)

    def compare_values(self, what: str, value_a: Any, value_b: Any, record_a: Any, record_b: Any) -> None:
        if isinstance(value_a, dict) and isinstance(value_b, dict):
            # Arguments: name the ones that differ.
            names = list(value_a) + [name for name in value_b if name not in value_a]
            changed = [n for n in names if n not in value_a or n not in value_b
                       or canonical(value_a[n]) != canonical(value_b[n])]
            if changed:
                pairs = {n: shown_pair(value_a[n], value_b[n]) for n in changed if n in value_a and n in value_b}
                self.report(what, ", ".join(f"{n}={pairs[n][0] if n in pairs else short(value_a[n])}"
                                            if n in value_a else f"no {n}" for n in changed),
                            ", ".join(f"{n}={pairs[n][1] if n in pairs else short(value_b[n])}"
                                      if n in value_b else f"no {n}" for n in changed),
                            (_where(record_a), _where(record_b)))
        elif canonical(value_a) != canonical(value_b):
            self.report(what, *shown_pair(value_a, value_b), (_where(record_a), _where(record_b)))

    def compare_exits(self, step_a: calltree.Step, step_b: calltree.Step) -> None:
        kind_a, value_a = _exit_value(step_a.record)
        kind_b, value_b = _exit_value(step_b.record)
        name = self.path[-1] if self.path else (function_name(step_a.record) if step_a.record else "?")
        where = (_where(step_a.record), _where(step_b.record))
        if kind_a != kind_b:
            self.report(f"end of {name}", f"{kind_a} {short(value_a)}", f"{kind_b} {short(value_b)}", where)
        else:
            self.compare_values(f"{kind_a} of {name}", value_a, value_b, step_a.record, step_b.record)
        if self.path and step_a.span is not None:
            self.path.pop()

    def extra(self, step_a: Any, step_b: Any, a: _Steps, b: _Steps) -> None:
        """One run goes on after the other's thread has ended."""
        longer, step, side = (a, step_a, "a") if step_a is not None else (b, step_b, "b")
        calls = (step.kind == calltree.ENTER)
        while (later := longer.next()) is not None:
            calls += later.kind == calltree.ENTER
        text = f"{calls:,} more call{'s' if calls != 1 else ''}" + (
            f", starting with {_call_text(step.record)}" if step.kind == calltree.ENTER else "")
        where = (_where(step.record), "") if side == "a" else ("", _where(step.record))
        self.report("calls after the other run's thread ends",
                    text if side == "a" else "(thread ended)", text if side == "b" else "(thread ended)", where)


def diff_traces(path_a: str | os.PathLike[str], path_b: str | os.PathLike[str], keep: int = 1 + DEFAULT_SHOWN
                ) -> DiffResult:
    """Compares two traces; keeps the first ``keep`` differences and counts the rest.
    Raises ContainerError (a ValueError) or OSError for a trace that cannot be read."""
    result = DiffResult()
    stream_a, _ = calltree.open_stream(path_a)
    with stream_a:
        stream_b, _ = calltree.open_stream(path_b)
        with stream_b:
            threads_a = [t for t in calltree.thread_sections(stream_a) if t.token is not None]
            threads_b = [t for t in calltree.thread_sections(stream_b) if t.token is not None]
            for thread_a, thread_b in zip(threads_a, threads_b):
                title = thread_a.name if thread_a.name == thread_b.name else f"{thread_a.name} / {thread_b.name}"
                steps_a = _Steps(calltree.walk(calltree.records(stream_a, thread_a.token, follow_segments=True)))
                steps_b = _Steps(calltree.walk(calltree.records(stream_b, thread_b.token, follow_segments=True)))
                _ThreadDiff(result, keep, title).run(steps_a, steps_b)
            if len(threads_a) != len(threads_b):
                differ = _ThreadDiff(result, keep, "")
                differ.report("threads", f"{len(threads_a)} threads", f"{len(threads_b)} threads", ("", ""), [])
    return result


def render(result: DiffResult, name_a: str, name_b: str) -> list[str]:
    """The report of ``vexa diff``, every line safe to print."""
    return [safe(line) for line in _report(result, name_a, name_b)]


def _report(result: DiffResult, name_a: str, name_b: str) -> list[str]:
    if result.same:
        return [f"No difference: {name_a} and {name_b} make the same {result.calls:,} calls with the same values."]
    width = max(len("A"), len("B"))
    first, *further = result.differences
    lines = [f"A = {name_a}", f"B = {name_b}", "", f"First difference, in thread {first.thread}:" if first.thread
             else "First difference:"]
    for depth, name in enumerate(first.path):
        lines.append("  " + "  " * depth + f"→ {name}")
    lines.append(f"  {first.what}:")
    for side, value, where in (("A", first.a, first.where[0]), ("B", first.b, first.where[1])):
        lines.append(f"    {side:<{width}}: {value}" + (f"    ({where})" if where else ""))
    more = result.total - 1
    if more:
        lines += ["", f"{more:,} further difference{'s' if more != 1 else ''}:"]
        for difference in further:
            path = " → ".join(difference.path)
            lines.append(f"  {difference.what}" + (f" (in {path})" if path else "") + f": A {difference.a} | B {difference.b}")
        if more > len(further):
            lines.append(f"  ... and {more - len(further):,} more")
    return lines
