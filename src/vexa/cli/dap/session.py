"""One debugging session: the requests of a DAP client answered over a replay.

Each recorded thread is a DAP thread with a position of its own, at its first
event to begin with; a request that moves names its thread and moves only it.
Forward moves that run past the thread's last event end the session
("terminated": the end of the recording); backward moves stop at its first
event ("entry"). Frames, scopes and values get handles valid until the next
move. Values are the recorded ones: nothing of the program runs, ``evaluate``
included.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from vexa.cli.dap import launching, values
from vexa.cli.dap.breakpoints import Breakpoint, Breakpoints
from vexa.cli.dap.wire import Connection, WireError
from vexa.cli.links import child_traces
from vexa.config import default_db_path
from vexa.reading.replay import ExpressionError, Replay, StackFrame, ThreadInfo, Timeline, evaluate
from vexa.reading.show import short, value_text

CAPABILITIES = {
    "supportsConfigurationDoneRequest": True,
    "supportsFunctionBreakpoints": True,
    "supportsConditionalBreakpoints": True,
    "supportsEvaluateForHovers": True,
    "supportsStepBack": True,
}


class RequestError(Exception):
    """A request that cannot be answered; the message says why, in one line."""


@dataclass(frozen=True)
class _Frame:
    thread: ThreadInfo
    frame: StackFrame
    innermost: bool


@dataclass(frozen=True)
class _Scope:
    names: Mapping[str, Any]
    evaluable: bool  # its names can be named again in an expression


class Session:
    """Answers one client's requests until it disconnects or the stream ends."""

    def __init__(self, connection: Connection, db_path: Path) -> None:
        self._connection = connection
        self._db_path = db_path
        self._replay: Replay | None = None
        self._base = os.getcwd()
        self._breakpoints: Breakpoints | None = None
        self._positions: dict[int, int] = {}
        self._thread: ThreadInfo | None = None
        self._stop_on_entry = False
        self._ended = False
        self._handles = values.Handles()
        self._events: list[tuple[str, dict[str, Any] | None]] = []
        self._told_changed: set[str] = set()

    def run(self) -> None:
        try:
            while True:
                try:
                    message = self._connection.receive()
                except WireError as error:
                    self._output(f"vexa dap: {error}\n", "console")
                    return
                if message is None or self._answer(message):
                    return
        finally:
            if self._replay is not None:
                self._replay.close()

    def _answer(self, message: dict[str, Any]) -> bool:
        """Answers one message; True when the session is over."""
        if message.get("type") != "request":
            return False
        command = message.get("command")
        handler = _REQUESTS.get(command) if isinstance(command, str) else None
        arguments = message.get("arguments")
        response = {"type": "response", "request_seq": message.get("seq"), "command": command}
        try:
            if handler is None:
                raise RequestError(f"vexa dap does not support the {command!r} request")
            body = handler(self, arguments if isinstance(arguments, dict) else {})
        except RequestError as error:
            self._connection.send({**response, "success": False, "message": str(error),
                                   "body": {"error": {"id": 1, "format": str(error), "showUser": True}}})
        except (OSError, ValueError) as error:
            self._connection.send({**response, "success": False, "message": f"cannot read the trace: {error}"})
        except Exception as error:  # noqa: BLE001 - a fault of the adapter fails its request, not the session
            self._connection.send({**response, "success": False,
                                   "message": f"vexa dap failed on {command}: {type(error).__name__}: {error}"})
        else:
            self._connection.send({**response, "success": True, **({"body": body} if body is not None else {})})
        events, self._events = self._events, []
        for name, body in events:
            self._connection.event(name, body)
        return command == "disconnect"

    def _output(self, text: str, category: str) -> None:
        self._connection.event("output", {"category": category, "output": text})

    # -- starting ------------------------------------------------------------------

    def initialize(self, arguments: dict[str, Any]) -> dict[str, Any]:
        return CAPABILITIES

    def launch(self, arguments: dict[str, Any]) -> None:
        if self._replay is not None:
            raise RequestError("this session is already replaying a trace")
        base = arguments.get("cwd")
        if base is not None and not (isinstance(base, str) and os.path.isdir(base)):
            raise RequestError(f"cwd {base!r} is not a directory")
        self._base = os.path.abspath(base) if base is not None else os.getcwd()
        db_path = default_db_path(self._base) if base is not None else self._db_path
        program = arguments.get("program")
        try:
            if program is not None:
                program_arguments = arguments.get("args", [])
                if not isinstance(program, str) or not isinstance(program_arguments, list) or \
                        not all(isinstance(a, str) for a in program_arguments):
                    raise RequestError('"program" is a script\'s path and "args" a list of strings')
                name, path = launching.record(program, program_arguments, self._base, db_path, self._output)
            else:
                reference = arguments.get("trace")
                if reference is not None and not isinstance(reference, str):
                    raise RequestError('"trace" is a trace id, a prefix of one or a path')
                name, path = launching.find_trace(reference, self._base, db_path, self._output)
        except launching.LaunchError as error:
            raise RequestError(str(error)) from None
        try:
            replay = Replay(path)
        except (OSError, ValueError) as error:
            raise RequestError(f"cannot read trace {name} ({path}): {error}") from None
        wanted = arguments.get("thread")
        thread = replay.find_thread(str(wanted)) if wanted is not None else replay.main_thread
        if thread is None:
            known = ", ".join(f"{t.number} {t.name}" for t in replay.threads)
            replay.close()
            raise RequestError(f"no thread {wanted!r} in trace {name} (its threads: {known})" if wanted is not None
                               else f"trace {name} holds no events")
        self._replay, self._thread = replay, thread
        self._positions = {t.number: 0 for t in replay.threads}
        self._breakpoints = Breakpoints(replay, self._base)
        self._stop_on_entry = bool(arguments.get("stopOnEntry", False))
        for warning in replay.warnings:
            self._output(f"vexa: {warning}\n", "console")
        self._output(f"Replaying trace {replay.trace_id}: {len(replay.threads)} thread"
                     f"{'s' if len(replay.threads) != 1 else ''}, from thread {thread.name}.\n", "console")
        for trace_id, _path, label in child_traces(replay.trace_id, db_path):
            self._output(f"child process trace {trace_id} ({label}): launch with \"trace\": \"{trace_id}\"\n",
                         "console")
        self._events.append(("initialized", None))

    def configuration_done(self, arguments: dict[str, Any]) -> None:
        self._opened()
        if self._stop_on_entry:
            self._stop(self._thread, 0, "entry")
        else:
            self._continue_from(self._thread, 0, forward=True)

    def disconnect(self, arguments: dict[str, Any]) -> None:
        return None

    # -- breakpoints -----------------------------------------------------------------

    def set_breakpoints(self, arguments: dict[str, Any]) -> dict[str, Any]:
        source = arguments.get("source")
        path = source.get("path") if isinstance(source, dict) else None
        if not isinstance(path, str):
            raise RequestError("setBreakpoints needs a source with a path")
        requested = arguments.get("breakpoints")
        if not isinstance(requested, list):
            requested = [{"line": line} for line in arguments.get("lines") or []]
        requested = [wanted for wanted in requested if isinstance(wanted, dict)]
        points = self._opened_breakpoints().set_lines(path, requested)
        return {"breakpoints": [dict(_described(point), line=wanted.get("line"))
                                for point, wanted in zip(points, requested)]}

    def set_function_breakpoints(self, arguments: dict[str, Any]) -> dict[str, Any]:
        requested = [r for r in arguments.get("breakpoints") or [] if isinstance(r, dict)]
        points = self._opened_breakpoints().set_functions(requested)
        return {"breakpoints": [_described(point) for point in points]}

    # -- threads and stacks ----------------------------------------------------------------

    def threads(self, arguments: dict[str, Any]) -> dict[str, Any]:
        replay = self._replay
        return {"threads": [{"id": t.number, "name": t.name} for t in replay.threads] if replay is not None else []}

    def stack_trace(self, arguments: dict[str, Any]) -> dict[str, Any]:
        thread = self._thread_of(arguments)
        line = self._replay.timeline(thread)
        stack = line.stack(self._positions[thread.number])
        start = arguments.get("startFrame") if isinstance(arguments.get("startFrame"), int) else 0
        count = arguments.get("levels") if isinstance(arguments.get("levels"), int) and arguments["levels"] > 0 else None
        frames = []
        for level, frame in enumerate(stack[start : start + count if count else None], start):
            frames.append({"id": self._handles.add(_Frame(thread, frame, level == 0)), "name": frame.function,
                           "source": self._source(frame.path), "line": frame.line or 0,
                           "column": 1 if frame.line else 0})
        return {"stackFrames": frames, "totalFrames": len(stack)}

    def scopes(self, arguments: dict[str, Any]) -> dict[str, Any]:
        frame = self._frame_of(arguments)
        line = self._replay.timeline(frame.thread)
        scopes = []
        # A module's or class body's recorded "locals" are its namespace, not arguments.
        if not frame.frame.function.rpartition(".")[2].startswith("<"):
            scopes.append(("Arguments", "arguments", _Scope(line.arguments(frame.frame.entry), True)))
        scopes.append(("Locals", "locals", _Scope(line.locals_at(frame.frame.position), True)))
        end = line.exit(frame.frame.position)
        returned = line.returned(end) if end is not None else None
        if returned is not None:
            how, value = returned
            label = {"return": "returned", "yield": "yielded", "exception": "raised"}[how]
            scopes.append(("Return value", "returnValue", _Scope({label: value}, False)))
        return {"scopes": [{"name": name, "presentationHint": hint, "variablesReference": self._handles.add(scope),
                            "namedVariables": len(scope.names), "expensive": False}
                           for name, hint, scope in scopes]}

    def variables(self, arguments: dict[str, Any]) -> dict[str, Any]:
        item = self._handles.get(arguments.get("variablesReference"))
        if isinstance(item, _Scope):
            found = [values.variable(name, value, self._handles, name if item.evaluable else None)
                     for name, value in item.names.items()]
        elif isinstance(item, values.Expandable):
            found = list(values.items(item, self._handles))
        else:
            raise RequestError("that variable is gone: the replay has moved since it was shown")
        start = arguments.get("start") if isinstance(arguments.get("start"), int) else 0
        count = arguments.get("count") if isinstance(arguments.get("count"), int) and arguments["count"] > 0 else None
        return {"variables": found[start : start + count if count else None]}

    def evaluate(self, arguments: dict[str, Any]) -> dict[str, Any]:
        expression = arguments.get("expression")
        if not isinstance(expression, str) or not expression.strip():
            raise RequestError("evaluate needs an expression")
        if arguments.get("frameId") is not None:
            frame = self._frame_of(arguments)
            line, position = self._replay.timeline(frame.thread), frame.frame.position
        else:
            thread = self._thread_of({})
            line, position = self._replay.timeline(thread), self._positions[thread.number]
        try:
            value = evaluate(expression, line.locals_at(position))
        except ExpressionError as error:
            raise RequestError(str(error)) from None
        text = value_text(value) if arguments.get("context") == "repl" else short(value)
        result = {"result": text, "variablesReference": values.reference(value, self._handles, expression)}
        kind = values.type_name(value)
        return {**result, "type": kind} if kind is not None else result

    def source(self, arguments: dict[str, Any]) -> dict[str, Any]:
        source = arguments.get("source")
        path = source.get("path") if isinstance(source, dict) else None
        if not isinstance(path, str):
            raise RequestError("only sources with a path can be shown: the trace holds no source text")
        try:
            with open(os.path.join(self._base, path), encoding="utf-8", errors="replace") as file:
                return {"content": file.read(), "mimeType": "text/x-python"}
        except OSError as error:
            raise RequestError(f"source of {path} is not available: {error.strerror or error}") from None

    # -- moving ----------------------------------------------------------------------

    def continue_(self, arguments: dict[str, Any]) -> dict[str, Any]:
        thread = self._moving(arguments)
        self._continue_from(thread, self._positions[thread.number] + 1, forward=True)
        return {"allThreadsContinued": False}

    def reverse_continue(self, arguments: dict[str, Any]) -> None:
        thread = self._moving(arguments)
        self._continue_from(thread, self._positions[thread.number] - 1, forward=False)

    def next(self, arguments: dict[str, Any]) -> None:
        thread = self._moving(arguments)
        self._step(thread, self._line(thread).next_in_frame(self._positions[thread.number]), forward=True)

    def step_in(self, arguments: dict[str, Any]) -> None:
        thread = self._moving(arguments)
        self._step(thread, self._positions[thread.number] + 1, forward=True)

    def step_out(self, arguments: dict[str, Any]) -> None:
        # To this frame's exit, where its return value shows; from the exit, on into the caller.
        # (No exit recorded: the recording ended inside the frame.)
        thread = self._moving(arguments)
        line, position = self._line(thread), self._positions[thread.number]
        end = line.exit(position)
        self._step(thread, line.next_in_frame(position) if end == position else end, forward=True)

    def step_back(self, arguments: dict[str, Any]) -> None:
        thread = self._moving(arguments)
        self._step(thread, self._line(thread).previous_in_frame(self._positions[thread.number]), forward=False)

    def _continue_from(self, thread: ThreadInfo, start: int, *, forward: bool) -> None:
        hit = self._breakpoints.next_hit(self._line(thread), start, forward)
        if hit is not None:
            self._stop(thread, hit[0], "breakpoint", hit[1])
        elif forward:
            self._end(thread)
        else:
            self._stop(thread, 0, "entry")

    def _step(self, thread: ThreadInfo, position: int | None, *, forward: bool) -> None:
        """Stops at ``position``; None or a position past either end: at that end."""
        if position is not None and 0 <= position < len(self._line(thread)):
            self._stop(thread, position, "step")
        elif forward:
            self._end(thread)
        else:
            self._stop(thread, 0, "entry")

    def _stop(self, thread: ThreadInfo, position: int, reason: str, hits: list[int] | None = None) -> None:
        self._thread = thread
        self._positions[thread.number] = position
        line = self._line(thread)
        description = "start of the recording" if reason == "entry" else _event_text(line, position)
        body = {"reason": reason, "threadId": thread.number, "allThreadsStopped": True,
                "description": description, "text": f"event {position + 1} of {len(line)}"}
        if hits:
            body["hitBreakpointIds"] = hits
        self._events.append(("stopped", body))

    def _end(self, thread: ThreadInfo) -> None:
        self._ended = True
        self._events.append(("output", {"category": "console",
                                        "output": f"End of the recording of thread {thread.name}.\n"}))
        self._events.append(("terminated", None))

    # -- helpers ---------------------------------------------------------------------

    def _opened(self) -> Replay:
        if self._replay is None:
            raise RequestError("no trace is open: launch one first")
        return self._replay

    def _opened_breakpoints(self) -> Breakpoints:
        self._opened()
        return self._breakpoints

    def _line(self, thread: ThreadInfo) -> Timeline:
        return self._replay.timeline(thread)

    def _thread_of(self, arguments: dict[str, Any]) -> ThreadInfo:
        replay = self._opened()
        number = arguments.get("threadId")
        if number is None:
            return self._thread
        thread = next((t for t in replay.threads if t.number == number), None)
        if thread is None:
            raise RequestError(f"no thread {number!r} in this trace")
        return thread

    def _moving(self, arguments: dict[str, Any]) -> ThreadInfo:
        thread = self._thread_of(arguments)
        if self._ended:
            raise RequestError("the replay has ended")
        self._handles.clear()
        return thread

    def _frame_of(self, arguments: dict[str, Any]) -> _Frame:
        self._opened()
        frame = self._handles.get(arguments.get("frameId"))
        if not isinstance(frame, _Frame):
            raise RequestError("that frame is gone: the replay has moved since it was shown")
        return frame

    def _source(self, path: str) -> dict[str, Any]:
        full = os.path.join(self._base, path)
        if not path or not os.path.isfile(full):
            return {"name": path or "?", "presentationHint": "deemphasize"}
        recorded = self._replay.recorded_at
        if recorded is not None and full not in self._told_changed and os.stat(full).st_mtime > recorded:
            # The trace records no hash of its sources: a file changed since the
            # recording started may not show the lines that ran.
            self._told_changed.add(full)
            self._output(f"note: {path} was modified after the recording; its lines may differ from what ran\n",
                         "console")
        return {"name": os.path.basename(full), "path": os.path.normpath(full)}


def _described(point: Breakpoint) -> dict[str, Any]:
    return {"id": point.number, "verified": point.verified, **({"message": point.message} if point.message else {})}


def _event_text(line: Timeline, at: int) -> str:
    """The stopped event in a few words: what it is and the value it carries."""
    kind = line.kind(at)
    name = line.function(at).rpartition(".")[2]
    if kind in ("return", "yield", "unwind"):
        returned = line.returned(at)
        if returned is not None:
            how, value = returned
            return f"{kind} of {name}: {'raised ' if how == 'exception' else ''}{short(value)}"
    if kind == "assign":
        record = line.record(at)
        assigned = record.get("assign") if isinstance(record, Mapping) else None
        if isinstance(assigned, (tuple, list)) and len(assigned) == 2:
            return f"{assigned[0]} = {short(assigned[1])}"
    return f"{kind} of {name}" if name else kind


_REQUESTS: dict[str, Callable[[Session, dict[str, Any]], Any]] = {
    "initialize": Session.initialize, "launch": Session.launch, "configurationDone": Session.configuration_done,
    "disconnect": Session.disconnect, "setBreakpoints": Session.set_breakpoints,
    "setFunctionBreakpoints": Session.set_function_breakpoints, "threads": Session.threads,
    "stackTrace": Session.stack_trace, "scopes": Session.scopes, "variables": Session.variables,
    "evaluate": Session.evaluate, "source": Session.source, "continue": Session.continue_,
    "reverseContinue": Session.reverse_continue, "next": Session.next, "stepIn": Session.step_in,
    "stepOut": Session.step_out, "stepBack": Session.step_back,
}
