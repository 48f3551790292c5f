"""Replay: random access into a recorded run, for debuggers that step both ways.

A position is a recorded event of one thread: a frame event ("call", "return",
"yield", "resume", "throw", "unwind"), an assignment ("assign"), a context
record ("note") or the marker of a sub-tree saved as a segment ("marker"; the
segment's events follow it in place). Positions run 0 … len(timeline) - 1 in
recording order. Nothing of the program runs: every value is the recorded one,
decoded.

    from vexa.reading.replay import Replay, evaluate, ExpressionError

    with Replay("path/to/raw/trc_….vexa") as replay:   # builds or reuses <file>.idx
        replay.warnings            # lines to tell first (incomplete trace, index not kept)
        replay.threads             # [ThreadInfo(number, token, name, key, events, main)]
        replay.main_thread         # the thread that started the recording (else the first)
        replay.find_thread("2")    # by number, name or key; None when unknown
        replay.recorded_at         # the trace's start time (epoch seconds) or None
        line = replay.timeline(replay.main_thread)

        len(line)                  # number of events
        line.event(i)              # Event(position, kind, depth, path, line, function, frame, record)
        line.kind(i), line.path(i), line.line(i), line.function(i), line.depth(i), line.frame(i)
        line.record(i)             # the decoded record (dict), values included
        line.is_entry(i), line.is_exit(i)

        line.entry(i), line.exit(i)               # the span's entry / exit event (None: outside a span / not recorded)
        line.caller(i)                            # entry event of the calling span, or None
        line.next_in_frame(i)                     # `next`: this span's next event, callees stepped over;
        line.previous_in_frame(i)                 #   past the exit (before the entry): the caller's; None at the ends
        line.stack(i)                             # [StackFrame(entry, position, path, line, function)], innermost first
        line.children(i)                          # entry events of the direct callees (scans the span)
        line.spans_of_frame(i)                    # entry events of every span of the frame (a generator's resumes)

        line.arguments(i)                         # {name: value} recorded at the span's entry
        line.locals_at(i)                         # {name: value} at the event: entry values + assignments so far
        line.returned(i)                          # at an exit: ("return"|"yield", value) or ("exception", exc)
        line.history(i, "total")                  # [Change(position, line, how, value)] of that name in this frame
        line.where_from(i, "total")               # return event of the call that produced the value, or None

        line.files_matching("app.py")             # string numbers of the recorded files that match
        line.functions_matching("parse")          # string numbers of the matching functions
        line.recorded_lines()                     # {path: (string number, lines with events)} (scans once)
        line.scan(start, forward, lines={(file, line)}, calls={function})   # positions that match, lazily
        line.search(start, forward, holds)        # positions where holds(locals) is true, lazily (find / rfind)
        line.place(i), line.function_number(i)    # (file string, line) and function string of an event
        line.positions(start, forward)            # range of positions from start to either end

    evaluate("total < 0 and len(items) > 2", line.locals_at(i))   # raises ExpressionError (Unrecorded for a name)

The index (``<trace file>.idx``, private) records per event its kind, depth,
span links, frame number, file, line, function and assigned name, in compact
arrays (45 bytes an event), and where its record lies (trace or segment file,
chunk, slot): any step is O(1) or O(log n), decoding only the records it shows.
The values at an event cost a walk of at most a few hundred events from a
checkpoint of the span's assignments, plus one decoded record per name;
breakpoints and frames are found by searching the index's columns at C speed. It is rebuilt when
the trace or a segment it follows changed.
"""

from vexa.reading.replay.expressions import ExpressionError, Unrecorded, evaluate, parse
from vexa.reading.replay.timeline import Change, Event, Replay, StackFrame, ThreadInfo, Timeline

__all__ = ["Change", "Event", "ExpressionError", "Replay", "StackFrame", "ThreadInfo", "Timeline", "Unrecorded",
           "evaluate", "parse"]
