"""The breakpoints a client sets, and the search for the next (or previous) hit.

A line breakpoint names a file as the client sees it (an absolute path); it
stops at the events recorded at that line of the recorded file that is the
same file (recorded paths are relative to the directory the program ran in).
It is verified only when some thread has an event there: a line where nothing
was recorded can never be reached. A function breakpoint stops at the calls of
the functions of that name (qualified name or its end). A condition is an
expression over the recorded values, evaluated by the same safe evaluator as
``evaluate``; where it cannot be evaluated it does not hold.
"""

from __future__ import annotations

import ast
import os
from dataclasses import dataclass, field
from typing import Any

from vexa.reading.replay import ExpressionError, Replay, Timeline, evaluate, parse


@dataclass
class Breakpoint:
    number: int
    condition: ast.Expression | None
    lines: set[tuple[int, int]] = field(default_factory=set)  # (file, line) string numbers it stops at
    calls: set[int] = field(default_factory=set)  # function string numbers whose calls it stops at
    message: str | None = None  # why it cannot stop

    @property
    def verified(self) -> bool:
        return self.message is None


class Breakpoints:
    """The breakpoints of one replay: a set per source file and one of functions, as the client sends them."""

    def __init__(self, replay: Replay, base: str) -> None:
        self._replay = replay
        self._base = base
        self._by_source: dict[str, list[Breakpoint]] = {}
        self._functions: list[Breakpoint] = []
        self._next_number = 1
        self._files: dict[str, list[tuple[int, frozenset[int]]]] | None = None

    def set_lines(self, source: str, requested: list[dict[str, Any]]) -> list[Breakpoint]:
        """Replaces the breakpoints of ``source`` by those ``requested`` ({"line", "condition"})."""
        recorded = self._recorded(source)
        points = []
        for wanted in requested:
            point = self._new(wanted.get("condition"))
            number = wanted.get("line")
            if point.message is None:
                if not recorded:
                    point.message = "no recorded code in this file"
                elif not isinstance(number, int) or not any(number in lines for _, lines in recorded):
                    point.message = "nothing was recorded at this line"
                else:
                    point.lines = {(file, number) for file, lines in recorded if number in lines}
            points.append(point)
        self._by_source[source] = points
        return points

    def set_functions(self, requested: list[dict[str, Any]]) -> list[Breakpoint]:
        """Replaces the function breakpoints by those ``requested`` ({"name", "condition"})."""
        timeline = self._replay.timeline(self._replay.threads[0]) if self._replay.threads else None
        points = []
        for wanted in requested:
            point = self._new(wanted.get("condition"))
            name = wanted.get("name")
            if point.message is None:
                calls = timeline.functions_matching(name) if timeline is not None and isinstance(name, str) else set()
                if calls:
                    point.calls = calls
                else:
                    point.message = f"no recorded function named {name!r}"
            points.append(point)
        self._functions = points
        return points

    def next_hit(self, line: Timeline, start: int, forward: bool) -> tuple[int, list[int]] | None:
        """The first event from ``start`` (included) on, or back, where a breakpoint
        stops, with the numbers of those that stop there; None when none does."""
        points = [p for group in (*self._by_source.values(), self._functions) for p in group if p.verified]
        lines = set().union(*(p.lines for p in points))
        calls = set().union(*(p.calls for p in points))
        if not 0 <= start < len(line) or not (lines or calls):
            return None
        for at in line.scan(start, forward, lines=lines, calls=calls):
            place, function = line.place(at), line.function_number(at)
            hits = [p.number for p in points
                    if (place in p.lines or (function in p.calls and line.kind(at) == "call"))
                    and _holds(p.condition, line, at)]
            if hits:
                return at, hits
        return None

    def _new(self, condition: Any) -> Breakpoint:
        point = Breakpoint(self._next_number, None)
        self._next_number += 1
        if isinstance(condition, str) and condition.strip():
            try:
                point.condition = parse(condition)
            except ExpressionError as error:
                point.message = f"condition: {error}"
        return point

    def _recorded(self, source: str) -> list[tuple[int, frozenset[int]]]:
        """The recorded files that are ``source``, each with the lines at which any thread has events."""
        if self._files is None:
            merged: dict[str, dict[int, set[int]]] = {}
            for thread in self._replay.threads:
                for path, (file, lines) in self._replay.timeline(thread).recorded_lines().items():
                    merged.setdefault(_real(self._base, path), {}).setdefault(file, set()).update(lines)
            self._files = {path: [(file, frozenset(lines)) for file, lines in files.items()]
                           for path, files in merged.items()}
        return self._files.get(_real(self._base, source), [])


def _real(base: str, path: str) -> str:
    return os.path.realpath(os.path.join(base, path))


def _holds(condition: ast.Expression | None, line: Timeline, at: int) -> bool:
    if condition is None:
        return True
    try:
        return bool(evaluate(condition, line.locals_at(at)))
    except ExpressionError:
        return False
