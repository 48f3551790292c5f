"""``vexa replay``: a pdb-like debugger over a recorded run, stepping both ways.

pdb's commands with pdb's names and abbreviations move through the recorded
events of one thread (``s``, ``n``, ``r``, ``c``, ``unt``, breakpoints, ``w``,
``u``/``d``, ``l``/``ll``, ``p``/``pp``, ``a``, ``retval``, ``display``); the
``r``-prefixed ones move back (``rs``, ``rn``, ``rr``, ``rc``); ``history``,
``find``/``rfind``, ``threads``/``thread``, ``children``/``open`` and
``where-from`` go beyond pdb. Expressions are evaluated over the recorded
values only: nothing of the program runs.
"""

from __future__ import annotations

import cmd
import os
import pprint
import sys
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

from vexa.reading.replay import ExpressionError, Replay, Timeline, evaluate, parse
from vexa.reading.show import function_name, short, value_text

_EVENT_LABELS = {"call": "--Call--", "return": "--Return--", "unwind": "--Exception--", "resume": "--Resume--",
                 "yield": "--Yield--", "throw": "--Throw--", "assign": "--Assign--", "marker": "--Segment--",
                 "note": "--Record--", "undecodable": "--Undecodable--"}
_LIST_LINES = 11


@dataclass
class Breakpoint:
    number: int
    where: str  # as given: "file:line" or a function name
    lines: set[tuple[int, int]]  # (file string, line) pairs it stops at
    calls: set[int]  # function strings whose calls it stops at
    condition: str | None
    temporary: bool
    enabled: bool = True
    hits: int = 0

    def describe(self) -> str:
        kind = "del " if self.temporary else "keep"
        text = f"{self.number:<4}breakpoint   {kind} {'yes' if self.enabled else 'no':<5} at {self.where}"
        if self.condition:
            text += f"\n\tstop only if {self.condition}"
        if self.hits:
            text += f"\n\tbreakpoint already hit {self.hits} time{'s' if self.hits != 1 else ''}"
        return text


class ReplayShell(cmd.Cmd):
    """The debugger's command loop over one thread of a replay."""

    prompt = "(vexa) "
    doc_header = "Commands (help COMMAND for one):"

    def __init__(self, replay: Replay, thread_name: str | None = None, *, colour: bool = False,
                 children: Callable[[], list[tuple[str, str, str]]] | None = None,
                 stdin: Any = None, stdout: Any = None) -> None:
        super().__init__(stdin=stdin, stdout=stdout)
        self.replay = replay
        self.colour = colour
        self._children = children
        self.breakpoints: dict[int, Breakpoint] = {}
        self._next_breakpoint = 1
        self.displays: list[str] = []
        self._told_changed: set[str] = set()
        self.opened: tuple[str, str] | None = None  # a child trace to replay next: (trace id, path)
        thread = replay.find_thread(thread_name) if thread_name else replay.main_thread
        if thread is None:
            raise LookupError(f"no thread {thread_name!r} in this trace" if thread_name else "the trace holds no events")
        self._select_thread(thread)

    # -- state ---------------------------------------------------------------------

    def _select_thread(self, thread) -> None:
        self.thread = thread
        self.line: Timeline = self.replay.timeline(thread)
        self.position = 0
        self.level = 0  # selected stack frame, 0 = innermost
        self._list_from: int | None = None

    def _say(self, text: str = "") -> None:
        self.stdout.write(text + "\n")

    def _error(self, text: str) -> None:
        self._say(f"*** {text}")

    def _go(self, position: int | None, *, edge: str) -> None:
        if position is None or not 0 <= position < len(self.line):
            self._say(f"--{edge} of the recording--")
            return
        self.position = position
        self.level = 0
        self._list_from = None
        self._show_position()

    def _frame(self):
        stack = self.line.stack(self.position)
        return stack[min(self.level, len(stack) - 1)] if stack else None

    def _names(self) -> dict[str, Any]:
        frame = self._frame()
        return self.line.locals_at(frame.position if frame is not None else self.position)

    def _paint(self, text: str, code: str) -> str:
        return f"\x1b[{code}m{text}\x1b[0m" if self.colour else text

    # -- showing where we are -------------------------------------------------------

    def _show_position(self) -> None:
        line, at = self.line, self.position
        kind = line.kind(at)
        self._say(self._paint(f"{_EVENT_LABELS[kind]} {self._event_text(at)}", "36") +
                  self._paint(f"  [event {at + 1} of {len(line)}]", "2"))
        frame = self._frame()
        if frame is not None or line.path(at):
            self._show_location(line.path(at), line.line(at), line.function(at))
        for expression in self.displays:
            self._say(f"display {expression}: {self._value_or_error(expression)}")

    def _event_text(self, at: int) -> str:
        line = self.line
        kind = line.kind(at)
        record = line.record(at)
        name = function_name(record) if isinstance(record, dict) and "qualname" in record else line.function(at)
        if kind in ("call", "resume", "throw"):
            # A module's or class body's "locals" are its whole namespace, not arguments.
            values = {} if line.function(at).rpartition(".")[2].startswith("<") else line.arguments(at)
            arguments = ", ".join(f"{k}={short(v)}" for k, v in values.items())
            text = f"{name}({arguments})" if kind == "call" else name
            if kind == "throw" and isinstance(record, dict):
                text += f" <- {short(record.get('exception'))}"
            return text
        if kind in ("return", "yield", "unwind"):
            returned = line.returned(at)
            if returned is None:
                return name
            how, value = returned
            return f"{name} {'raised' if how == 'exception' else '->'} {short(value)}"
        if kind == "assign":
            assigned = record.get("assign") if isinstance(record, dict) else None
            if isinstance(assigned, (tuple, list)) and len(assigned) == 2:
                return f"{assigned[0]} = {short(assigned[1])}"
            return "?"
        if kind == "marker" and isinstance(record, dict):
            return f"{record.get('co_name', '?')} saved as segment {record.get('flushed_trace_id', '?')}"
        if kind == "note" and isinstance(record, dict):
            fields = ", ".join(f"{k}={short(v)}" for k, v in record.items()
                               if k not in ("type", "frame_id", "timestamp", "user_code_call_site"))
            return f"{record.get('type')}: {fields}"
        return str(record)

    def _show_location(self, path: str, number: int | None, function: str) -> None:
        self._say(f"> {path}({number if number is not None else '?'}){function.rpartition('.')[2]}()")
        text = self._source_line(path, number)
        if text is not None:
            self._say(f"-> {text.strip()}")

    def _source(self, path: str) -> list[str] | None:
        try:
            with open(path, encoding="utf-8", errors="replace") as file:
                lines = file.read().splitlines()
            changed = os.stat(path).st_mtime
        except OSError:
            return None
        recorded = self.replay.recorded_at
        if recorded is not None and changed > recorded and path not in self._told_changed:
            # The trace records no hash of its sources: a file changed since the
            # recording started may not show the lines that ran.
            self._told_changed.add(path)
            self._say(f"note: {path} was modified after the recording; its lines may differ from what ran")
        return lines

    def _source_line(self, path: str, number: int | None) -> str | None:
        lines = self._source(path) if path else None
        if lines is None or number is None or not 0 < number <= len(lines):
            return None
        return lines[number - 1]

    # -- the loop -------------------------------------------------------------------

    def preloop(self) -> None:
        for warning in self.replay.warnings:
            print(f"vexa: {warning}", file=sys.stderr)
        self._say(f"Replaying trace {self.replay.trace_id}, thread {self.thread.name} ({self.thread.key}): "
                  f"{len(self.line)} events. h for help.")
        self._show_position()

    def emptyline(self) -> bool:
        # Enter repeats the last command, as in pdb.
        return self.onecmd(self.lastcmd) if self.lastcmd else False

    def precmd(self, line: str) -> str:
        # cmd reads a command name as identifier characters only: "where-from" would be "where".
        name, _, rest = line.strip().partition(" ")
        return f"{_HYPHENATED[name]} {rest}" if name in _HYPHENATED else line

    def default(self, line: str) -> bool:
        name = line.partition(" ")[0]
        if line == "EOF":
            self._say()
            return True
        self._error(f"unknown command {name!r}; h lists the commands")
        return False

    def onecmd(self, line: str) -> bool:
        try:
            return super().onecmd(line)
        except ExpressionError as error:
            self._error(str(error))
        except (OSError, ValueError) as error:
            self._error(f"cannot read the trace here: {error}")
        return False

    # -- moving forward ----------------------------------------------------------------

    def do_step(self, arg: str) -> None:
        """s(tep): go to the next event, into calls."""
        self._go(self.position + 1, edge="End")

    def do_next(self, arg: str) -> None:
        """n(ext): go to the next event of this frame, over calls (past its exit: the caller's next)."""
        self._go(self.line.next_in_frame(self.position), edge="End")

    def do_return(self, arg: str) -> None:
        """r(eturn): go to this frame's exit, showing the return value or exception."""
        end = self.line.exit(self.position)
        if end == self.position:
            end = self.line.next_in_frame(self.position)
        self._go(end, edge="End")

    def do_continue(self, arg: str) -> None:
        """c(ont(inue)): go to the next breakpoint hit."""
        self._go(self._breakpoint_hit(self.position + 1, forward=True), edge="End")

    def do_until(self, arg: str) -> None:
        """unt(il) [lineno]: go on in this frame until a line greater than the current one (or at least lineno),
        or until the frame's exit."""
        target = None
        if arg:
            try:
                target = int(arg)
            except ValueError:
                self._error(f"until takes a line number, not {arg!r}")
                return
        line = self.line
        current = line.line(self.position) or 0
        at = self.position
        while True:
            following = line.next_in_frame(at)
            if following is None or line.entry(following) != line.entry(self.position):
                self._go(following, edge="End")
                return
            number = line.line(following) or 0
            if line.is_exit(following) or (number >= target if target is not None else number > current):
                self._go(following, edge="End")
                return
            at = following

    # -- moving back -----------------------------------------------------------------------

    def do_rstep(self, arg: str) -> None:
        """rs(tep): go back to the previous event, into calls."""
        self._go(self.position - 1, edge="Start")

    def do_rnext(self, arg: str) -> None:
        """rn(ext): go back to the previous event of this frame, over calls (before its entry: the caller's)."""
        self._go(self.line.previous_in_frame(self.position), edge="Start")

    def do_rreturn(self, arg: str) -> None:
        """rr(eturn): go back to this frame's entry."""
        start = self.line.entry(self.position)
        if start == self.position:
            start = self.line.previous_in_frame(self.position)
        self._go(start, edge="Start")

    def do_rcontinue(self, arg: str) -> None:
        """rc(ontinue): go back to the previous breakpoint hit."""
        self._go(self._breakpoint_hit(self.position - 1, forward=False), edge="Start")

    # -- breakpoints -------------------------------------------------------------------

    def do_break(self, arg: str, temporary: bool = False) -> None:
        """b(reak) [file:line | function] [if EXPR]: stop at that line or at the calls of that function, when EXPR
        holds over the recorded values; without arguments, list the breakpoints."""
        if not arg:
            if self.breakpoints:
                self._say("Num Type         Disp Enb   Where")
                for point in self.breakpoints.values():
                    self._say(point.describe())
            return
        where, _, condition = arg.partition(" if ")
        where = where.strip()
        condition = condition.strip() or None
        if condition is not None:
            parse(condition)
        lines: set[tuple[int, int]] = set()
        calls: set[int] = set()
        file, _, number = where.rpartition(":")
        if file and number.isdigit():
            files = self.line.files_matching(file)
            if not files:
                self._error(f"no recorded code in {file}")
                return
            lines = {(f, int(number)) for f in files}
        elif where.isdigit():
            frame = self._frame()
            path = frame.path if frame is not None else self.line.path(self.position)
            lines = {(f, int(where)) for f in self.line.files_matching(path)}
            where = f"{path}:{where}"
        else:
            calls = self.line.functions_matching(where)
            if not calls:
                self._error(f"no recorded function named {where!r}")
                return
        point = Breakpoint(self._next_breakpoint, where, lines, calls, condition, temporary)
        self.breakpoints[point.number] = point
        self._next_breakpoint += 1
        self._say(f"{'Temporary breakpoint' if temporary else 'Breakpoint'} {point.number} at {where}"
                  + (f" if {condition}" if condition else ""))

    def do_tbreak(self, arg: str) -> None:
        """tbreak [file:line | function] [if EXPR]: a breakpoint removed once hit."""
        if not arg:
            self._error("tbreak needs a place")
            return
        self.do_break(arg, temporary=True)

    def _numbers(self, arg: str) -> list[Breakpoint] | None:
        points = []
        for word in arg.split():
            if not word.isdigit() or int(word) not in self.breakpoints:
                self._error(f"no breakpoint numbered {word}")
                return None
            points.append(self.breakpoints[int(word)])
        return points

    def do_clear(self, arg: str) -> None:
        """cl(ear) [NUMBER ...]: remove those breakpoints (all of them without numbers)."""
        points = list(self.breakpoints.values()) if not arg else self._numbers(arg)
        for point in points or ():
            del self.breakpoints[point.number]
            self._say(f"Deleted breakpoint {point.number} at {point.where}")

    def do_disable(self, arg: str) -> None:
        """disable NUMBER ...: keep those breakpoints but do not stop at them."""
        for point in self._numbers(arg) or ():
            point.enabled = False
            self._say(f"Disabled breakpoint {point.number} at {point.where}")

    def do_enable(self, arg: str) -> None:
        """enable NUMBER ...: stop at those breakpoints again."""
        for point in self._numbers(arg) or ():
            point.enabled = True
            self._say(f"Enabled breakpoint {point.number} at {point.where}")

    def _breakpoint_hit(self, start: int, *, forward: bool) -> int | None:
        points = [point for point in self.breakpoints.values() if point.enabled]
        if not points or not 0 <= start < len(self.line):
            if not points:
                self._say("No breakpoints set." if not self.breakpoints else "All breakpoints are disabled.")
            return None
        lines = set().union(*(point.lines for point in points))
        calls = set().union(*(point.calls for point in points))
        for at in self.line.scan(start, forward, lines=lines, calls=calls):
            place, function = self.line.place(at), self.line.function_number(at)
            for point in points:
                if place not in point.lines and (function not in point.calls or self.line.kind(at) != "call"):
                    continue
                if point.condition is not None and not self._holds(point.condition, at):
                    continue
                point.hits += 1
                if point.temporary:
                    del self.breakpoints[point.number]
                    self._say(f"Deleted breakpoint {point.number} at {point.where}")
                return at
        return None

    def _holds(self, expression: str, at: int) -> bool:
        try:
            return bool(evaluate(expression, self.line.locals_at(at)))
        except ExpressionError:
            return False

    # -- the stack -------------------------------------------------------------------

    def do_where(self, arg: str) -> None:
        """w(here): the call stack at this event, innermost last, the selected frame marked with >."""
        stack = self.line.stack(self.position)
        if not stack:
            self._say("(no frame here)")
            return
        for level in range(len(stack) - 1, -1, -1):
            frame = stack[level]
            mark = ">" if level == self.level else " "
            self._say(f"{mark} {frame.path}({frame.line if frame.line is not None else '?'})"
                      f"{frame.function.rpartition('.')[2]}()")
            text = self._source_line(frame.path, frame.line)
            if text is not None:
                self._say(f"-> {text.strip()}")

    def _move(self, arg: str, direction: int) -> None:
        try:
            count = int(arg) if arg else 1
        except ValueError:
            self._error(f"a count, not {arg!r}")
            return
        stack = self.line.stack(self.position)
        level = self.level + direction * count
        if not stack or not 0 <= level < len(stack):
            self._error("Oldest frame" if direction > 0 else "Newest frame")
            return
        self.level = level
        self._list_from = None
        frame = stack[level]
        self._show_location(frame.path, frame.line, frame.function)

    def do_up(self, arg: str) -> None:
        """u(p) [count]: select the calling frame (older)."""
        self._move(arg, 1)

    def do_down(self, arg: str) -> None:
        """d(own) [count]: select the called frame (newer)."""
        self._move(arg, -1)

    def do_list(self, arg: str) -> None:
        """l(ist) [first[, last]]: the source around the current line (as the file is now); l again continues."""
        frame = self._frame()
        path = frame.path if frame is not None else self.line.path(self.position)
        current = frame.line if frame is not None else self.line.line(self.position)
        lines = self._source(path) if path else None
        if lines is None:
            self._error(f"source of {path or 'this event'} is not available")
            return
        if arg:
            parts = [part.strip() for part in arg.split(",")]
            try:
                first = int(parts[0])
                last = int(parts[1]) if len(parts) > 1 else first + _LIST_LINES - 1
            except ValueError:
                self._error(f"list takes line numbers, not {arg!r}")
                return
            first = max(1, first - _LIST_LINES // 2) if len(parts) == 1 else first
            last = first + _LIST_LINES - 1 if len(parts) == 1 else last
        elif self._list_from is not None:
            first = self._list_from
            last = first + _LIST_LINES - 1
        else:
            first = max(1, (current or 1) - _LIST_LINES // 2)
            last = first + _LIST_LINES - 1
        self._print_lines(lines, first, last, current)
        self._list_from = last + 1

    def do_longlist(self, arg: str) -> None:
        """ll | longlist: the whole source of the current function (as the file is now)."""
        frame = self._frame()
        if frame is None:
            self._error("no function here")
            return
        lines = self._source(frame.path)
        start = self.line.line(frame.entry)
        if lines is None or start is None:
            self._error(f"source of {frame.path} is not available")
            return
        end = start
        indent = _indent(lines[start - 1]) if start <= len(lines) else 0
        while end < len(lines) and (not lines[end].strip() or _indent(lines[end]) > indent):
            end += 1
        while end > start and not lines[end - 1].strip():
            end -= 1
        self._print_lines(lines, start, end, frame.line)

    def _print_lines(self, lines: list[str], first: int, last: int, current: int | None) -> None:
        for number in range(first, min(last, len(lines)) + 1):
            mark = "->" if number == current else "  "
            self._say(f"{number:4d} {mark} {lines[number - 1]}")

    # -- values -----------------------------------------------------------------------

    def _value_or_error(self, expression: str) -> str:
        try:
            return short(evaluate(expression, self._names()))
        except ExpressionError as error:
            return f"*** {error}"

    def do_p(self, arg: str) -> None:
        """p EXPR: the value of a recorded name, or of an expression over recorded names."""
        if not arg:
            self._error("p needs an expression")
            return
        self._say(value_text(evaluate(arg, self._names())))

    def do_pp(self, arg: str) -> None:
        """pp EXPR: as p, pretty-printed."""
        if not arg:
            self._error("pp needs an expression")
            return
        self._say(pprint.pformat(evaluate(arg, self._names()), width=100))

    def do_args(self, arg: str) -> None:
        """a(rgs): the arguments of the selected frame, as recorded at its entry."""
        frame = self._frame()
        values = self.line.arguments(frame.entry) if frame is not None else {}
        for name, value in values.items():
            self._say(f"{name} = {short(value)}")

    def do_retval(self, arg: str) -> None:
        """retval | rv: the return value (or exception) at this frame's exit, when it is recorded."""
        end = self.line.exit(self.position)
        returned = self.line.returned(end) if end is not None else None
        if returned is None:
            self._error("this frame's exit was not recorded")
            return
        how, value = returned
        self._say(f"{'exception: ' if how == 'exception' else ''}{value_text(value)}")

    def do_display(self, arg: str) -> None:
        """display [EXPR]: show EXPR at every stop; without EXPR, the expressions shown."""
        if not arg:
            for expression in self.displays:
                self._say(f"display {expression}: {self._value_or_error(expression)}")
            return
        parse(arg)
        if arg not in self.displays:
            self.displays.append(arg)
        self._say(f"display {arg}: {self._value_or_error(arg)}")

    def do_undisplay(self, arg: str) -> None:
        """undisplay [EXPR]: stop showing EXPR (all of them without one)."""
        self.displays = [d for d in self.displays if arg and d != arg]

    # -- beyond pdb -----------------------------------------------------------------------

    def do_history(self, arg: str) -> None:
        """history NAME: every recorded value of NAME in this frame, with its line; > marks the one in effect now."""
        if not arg.isidentifier():
            self._error("history takes a variable name")
            return
        frame = self._frame()
        changes = self.line.history(frame.position if frame is not None else self.position, arg)
        if not changes:
            self._say(f"no recorded value of {arg} in this frame")
            return
        now = frame.position if frame is not None else self.position
        current = max((i for i, change in enumerate(changes) if change.position <= now), default=None)
        for i, change in enumerate(changes):
            mark = ">" if i == current else " "
            where = f"line {change.line}" if change.line is not None else "line ?"
            self._say(f"{mark} event {change.position + 1:<8} {where:<10} {change.how:<7} {arg} = {short(change.value)}")

    def _find(self, arg: str, forward: bool) -> None:
        if not arg:
            self._error("find needs an expression")
            return
        tree = parse(arg)

        def holds(values: dict[str, Any]) -> bool:
            try:
                return bool(evaluate(tree, values))
            except ExpressionError:
                return False

        at = next(self.line.search(self.position + (1 if forward else -1), forward, holds), None)
        if at is not None:
            self._go(at, edge="End")
            return
        self._say(f"{arg} holds at no {'later' if forward else 'earlier'} event")

    def do_find(self, arg: str) -> None:
        """find EXPR: go to the next event where EXPR holds over the recorded values (find total < 0)."""
        self._find(arg, True)

    def do_rfind(self, arg: str) -> None:
        """rfind EXPR: go back to the previous event where EXPR holds."""
        self._find(arg, False)

    def do_threads(self, arg: str) -> None:
        """threads: the recorded threads; * marks the one replayed."""
        for thread in self.replay.threads:
            mark = "*" if thread.number == self.thread.number else " "
            main = ", main" if thread.main else ""
            self._say(f"{mark} {thread.number}  {thread.name} ({thread.key}{main}): {thread.events} events")

    def do_thread(self, arg: str) -> None:
        """thread N: replay thread N (number, name or key) from its first event."""
        thread = self.replay.find_thread(arg.strip()) if arg.strip() else None
        if thread is None:
            self._error(f"no thread {arg.strip()!r}; threads lists them" if arg.strip() else "thread needs a number")
            return
        self._select_thread(thread)
        self._show_position()

    def do_children(self, arg: str) -> None:
        """children: the traces of the child processes this run started (open N replays one)."""
        found = self._children() if self._children is not None else []
        if not found:
            self._say("no child process traces recorded for this trace")
            return
        for number, (trace_id, _path, label) in enumerate(found, 1):
            self._say(f"{number}  {trace_id}  {label}")

    def do_open(self, arg: str) -> bool | None:
        """open N: replay child trace N of the children list (q there ends the debugger)."""
        found = self._children() if self._children is not None else []
        if not arg.isdigit() or not 1 <= int(arg) <= len(found):
            self._error("open takes a number of the children list")
            return None
        trace_id, path, _label = found[int(arg) - 1]
        self.opened = (trace_id, path)
        return True

    def do_where_from(self, arg: str) -> None:
        """where-from NAME: the call whose return gave the value now held in NAME, when it was recorded."""
        name = arg.strip()
        frame = self._frame()
        position = frame.position if frame is not None else self.position
        if name not in self.line.locals_at(position):
            self._error(f"{name!r} is not recorded here")
            return
        found = self.line.where_from(position, name)
        if found is None:
            self._say(f"no recorded call of this frame returned the value of {name}")
            return
        self._say(f"{name} came from {self.line.function(self.line.entry(found))}, which returned it at event "
                  f"{found + 1} ({os.path.basename(self.line.path(found))}:{self.line.line(found) or '?'})")

    def do_quit(self, arg: str) -> bool:
        """q(uit): leave the debugger."""
        return True

    # -- help ----------------------------------------------------------------------------

    def do_help(self, arg: str) -> None:
        """h(elp) [COMMAND]: the commands, or what one does."""
        if arg:
            name = _ALIASES.get(arg, _HYPHENATED.get(arg, arg))
            method = getattr(self, "do_" + name, None)
            if method is None or not method.__doc__:
                self._error(f"no help for {arg!r}")
                return
            self._say(" ".join(method.__doc__.split()))
            return
        for names, doc in _help_rows(self):
            self._say(f"{names:<22} {doc}")


def _indent(text: str) -> int:
    return len(text) - len(text.lstrip())


# pdb's abbreviations, and the reverse commands' short names.
_ALIASES = {
    "s": "step", "n": "next", "r": "return", "c": "continue", "cont": "continue", "unt": "until", "b": "break",
    "cl": "clear", "w": "where", "bt": "where", "u": "up", "d": "down", "l": "list", "ll": "longlist", "a": "args",
    "rv": "retval", "h": "help", "q": "quit", "exit": "quit", "rs": "rstep", "rn": "rnext", "rr": "rreturn",
    "rc": "rcontinue",
}
_HYPHENATED = {"where-from": "where_from"}
for _alias, _name in _ALIASES.items():
    setattr(ReplayShell, "do_" + _alias, getattr(ReplayShell, "do_" + _name))


def _help_rows(shell: ReplayShell) -> Iterable[tuple[str, str]]:
    names: dict[str, list[str]] = {}
    for alias, name in _ALIASES.items():
        names.setdefault(name, []).append(alias)
    for attribute in sorted(dir(shell)):
        if not attribute.startswith("do_") or attribute[3:] in _ALIASES:
            continue
        name = attribute[3:]
        doc = getattr(shell, attribute).__doc__ or ""
        shown = "where-from" if name == "where_from" else name
        # "b(reak) [file:line | function] [if EXPR]: stop at ..." -> the usage, then the first sentence.
        usage, _, summary = " ".join(doc.split()).partition(": ")
        yield "/".join([*names.get(name, []), shown]), summary.split(". ")[0] or usage
