"""The replay engine: positions, stacks, steps both ways, values as recorded, segments, threads and the kept index.

Hand-written traces pin exact positions; recorded runs check the same answers on the tracer's own records."""

import os
import stat
import threading

import msgpack
import pytest

from conftest import run_traced
from vexa.format import container
from vexa.reading.replay import ExpressionError, Replay, Unrecorded, evaluate
from vexa.reading.replay import index as event_index

TRACE_ID = "trc_01ARYZ6S410000000000000000"
SEGMENT_ID = "trc_01ARYZ6S41SEGMENT000000000"
CLOCK = iter(range(100000))


def frame(event, name, line, number, *, value=None, exception=None, local_values=None, site=None):
    data = {"path": f"/src/shop/orders.py:{line}", "co_name": name, "qualname": f"shop.orders.{name}",
            "event": event, "frame_id": f"frm_{number:026d}"}
    data["exception" if exception is not None else "arg"] = (
        msgpack.ExtType(0, exception.encode()) if exception is not None else value)
    data["locals"] = local_values
    data["timestamp"] = 1700000000.0 + next(CLOCK) / 1000
    data["type"] = "frame"
    data["user_code_call_site"] = None if site is None else {"call_frame_id": "frm_" + "0" * 26, "line_number": site}
    return msgpack.packb(data)


def assign(name, value, line, number):
    return msgpack.packb({"path": f"/src/shop/orders.py:{line}", "co_name": "main", "qualname": "shop.orders.main",
                          "event": "line", "frame_id": f"frm_{number:026d}", "timestamp": 2.0, "type": "frame",
                          "assign": msgpack.ExtType(6, msgpack.packb([name, value]))})


# Positions of the main thread, with the segment's two calls read in place of its marker.
MAIN = [
    frame("call", "main", 10, 1, local_values={"limit": 3}),                           # 0
    assign("total", 0, 11, 1),                                                         # 1
    frame("call", "load", 20, 2, local_values={"path": "orders.csv"}, site=12),       # 2
    frame("return", "load", 24, 2, value=[1, 2], local_values={"path": "orders.csv", "rows": [1, 2]}),  # 3
    assign("rows", [1, 2], 12, 1),                                                     # 4
    frame("call", "items", 30, 3, local_values={}, site=13),                          # 5
    frame("yield", "items", 31, 3, value=1, local_values={"n": 1}),                    # 6
    assign("total", 1, 13, 1),                                                         # 7
    frame("resume", "items", 31, 3, local_values={"n": 1}),                            # 8
    frame("return", "items", 32, 3, value=None, local_values={"n": 2}),                # 9
    msgpack.packb({"type": "subtree_flushed", "frame_id": "frm_" + "8" * 26, "co_name": "tick",
                   "flushed_trace_id": SEGMENT_ID, "flushed_bytes": 300, "flushed_segment_count": 2,
                   "timestamp": 3.0}),                                                 # 10, segment: 11-14
    frame("call", "parse", 40, 6, local_values={"text": "x"}, site=15),               # 15
    frame("unwind", "parse", 41, 6, exception="ValueError('bad')"),                    # 16
    assign("total", -4, 16, 1),                                                        # 17
    frame("return", "main", 17, 1, value=-4, local_values=None),                       # 18
]
SEGMENT = [
    frame("call", "tick", 50, 4, local_values={"i": 0}, site=14),                      # 11
    frame("return", "tick", 51, 4, value=0, local_values={"i": 0}),                    # 12
    frame("call", "tick", 50, 5, local_values={"i": 1}, site=14),                      # 13
    frame("return", "tick", 51, 5, value=2, local_values={"i": 1}),                    # 14
]
WORKER = [frame("call", "work", 60, 7, local_values={"n": 3}), frame("return", "work", 61, 7, value=9)]


def thread_record(key, name, token):
    return token, msgpack.packb({"thread_id": key, "name": name, "ident": token, "native_id": token,
                                 "daemon": False, "is_alive": True})


def write_trace(directory, trace_id, threads):
    """Writes a trace of ``threads`` ({(thread key, name): frame records}) as ``<trace id>.vexa``."""
    metadata = container.metadata_payload(
        trace_id=trace_id, trace_name="checkout", current_thread_id="native_1", timestamp=1700000000.0,
        root_trace_id=TRACE_ID, source="test", config={})
    records = [thread_record(key, name, token) for token, (key, name) in enumerate(threads, 1)]
    data = container.build_container(trace_id, 1700000000.0, {key: frames for (key, _name), frames in threads.items()}, thread_records=records,
                                     metadata=metadata)
    path = directory / f"{trace_id}.vexa"
    path.write_bytes(data)
    return path


@pytest.fixture
def trace_file(tmp_path):
    write_trace(tmp_path, SEGMENT_ID, {("native_1", "MainThread"): SEGMENT})
    return write_trace(tmp_path, TRACE_ID, {("native_1", "MainThread"): MAIN, ("native_2", "worker-1"): WORKER})


def test_positions_kinds_and_nesting(trace_file):
    with Replay(trace_file) as replay:
        assert [(t.number, t.name, t.key, t.events, t.main) for t in replay.threads] == [
            (1, "MainThread", "native_1", 19, True), (2, "worker-1", "native_2", 2, False)]
        line = replay.timeline(replay.main_thread)
        assert [line.kind(i) for i in range(len(line))] == [
            "call", "assign", "call", "return", "assign", "call", "yield", "assign", "resume", "return", "marker",
            "call", "return", "call", "return", "call", "unwind", "assign", "return"]
        assert [line.depth(i) for i in range(len(line))] == [0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0]
        # Entry and exit of the span holding an event; the generator's two spans share one frame.
        for position, entry, exit_ in [(0, 0, 18), (1, 0, 18), (3, 2, 3), (6, 5, 6), (8, 8, 9), (12, 11, 12),
                                       (16, 15, 16), (18, 0, 18)]:
            assert (line.entry(position), line.exit(position)) == (entry, exit_), position
        assert line.frame(5) == line.frame(8) != line.frame(2)
        assert line.spans_of_frame(9) == [5, 8]
        assert line.children(0) == [2, 5, 8, 11, 13, 15]
        # The segment's records are read from the segment file, decoded in place.
        assert line.record(13)["locals"] == {"i": 1}
        assert line.event(16).record["exception"] == "ValueError('bad')"
        assert (line.path(12), line.line(12), line.function(12)) == ("/src/shop/orders.py", 51, "shop.orders.tick")


def test_steps_forward_and_back(trace_file):
    with Replay(trace_file) as replay:
        line = replay.timeline(replay.main_thread)
        # `next` from main's call visits main's own events only; from an exit, the caller's next.
        walked, at = [], 0
        while at is not None:
            walked.append(at)
            at = line.next_in_frame(at)
        assert walked == [0, 1, 4, 7, 10, 17, 18]
        assert line.next_in_frame(3) == 4  # load's return -> main's next event
        assert line.next_in_frame(6) == 7  # items yields -> main goes on
        assert line.next_in_frame(12) == 17  # tick returns -> main's next own event (over the other calls)
        # Back: the same path reversed; from an entry, the caller's event before the call.
        walked, at = [], 18
        while at is not None:
            walked.append(at)
            at = line.previous_in_frame(at)
        assert walked == [18, 17, 10, 7, 4, 1, 0]
        assert line.previous_in_frame(8) == 7 and line.previous_in_frame(13) == 10


def test_stack_and_call_sites(trace_file):
    with Replay(trace_file) as replay:
        line = replay.timeline(replay.main_thread)
        assert [(f.entry, f.position, f.function, f.line) for f in line.stack(14)] == [
            (13, 14, "shop.orders.tick", 51), (0, 10, "shop.orders.main", 14)]
        assert [(f.entry, f.line) for f in line.stack(3)] == [(2, 24), (0, 12)]
        assert line.stack(0) == line.stack(0)[:1] and line.caller(3) == 0 and line.caller(0) is None


def test_values_as_recorded(trace_file):
    with Replay(trace_file) as replay:
        line = replay.timeline(replay.main_thread)
        assert line.arguments(7) == {"limit": 3}
        assert line.locals_at(0) == {"limit": 3}
        assert line.locals_at(7) == {"limit": 3, "total": 1, "rows": [1, 2]}
        assert line.locals_at(18) == {"limit": 3, "total": -4, "rows": [1, 2]}  # the exit recorded no locals
        assert line.locals_at(3) == {"path": "orders.csv", "rows": [1, 2]}  # the exit's own
        assert line.returned(3) == ("return", [1, 2]) and line.returned(6) == ("yield", 1)
        assert line.returned(16) == ("exception", "ValueError('bad')") and line.returned(2) is None
        assert [(c.position, c.line, c.how, c.value) for c in line.history(17, "total")] == [
            (1, 11, "assign", 0), (7, 13, "assign", 1), (17, 16, "assign", -4)]
        # Across the generator's spans, each value once: the resume still held 1.
        assert [(c.position, c.how, c.value) for c in line.history(9, "n")] == [(6, "yield", 1), (9, "return", 2)]
        # rows was assigned right after load returned it.
        assert line.where_from(7, "rows") == 3 and line.where_from(7, "total") is None


def test_searching_and_threads(trace_file):
    with Replay(trace_file) as replay:
        line = replay.timeline(replay.main_thread)
        files = line.files_matching("orders.py")
        assert files == line.files_matching("/src/shop/orders.py") and line.files_matching("nothere.py") == set()
        assert list(line.scan(0, True, lines={(f, 50) for f in files})) == [11, 13]
        assert list(line.scan(18, False, calls=line.functions_matching("tick"))) == [13, 11]
        assert list(line.scan(18, False, calls=line.functions_matching("orders.tick"))) == [13, 11]
        file, number = line.place(13)
        assert file in files and number == 50 and line.function_number(13) in line.functions_matching("orders.tick")
        worker = replay.timeline(replay.find_thread("worker-1"))
        assert replay.find_thread("2") == replay.find_thread("native_2") and replay.find_thread("9") is None
        assert [worker.kind(i) for i in range(len(worker))] == ["call", "return"]
        assert worker.returned(1) == ("return", 9)
        # The lines with events, per file: what a breakpoint can stop at, thread by thread.
        (number,) = files
        assert line.recorded_lines() == {"/src/shop/orders.py": (number, frozenset(
            {10, 11, 12, 13, 16, 17, 20, 24, 30, 31, 32, 40, 41, 50, 51}))}
        assert worker.recorded_lines() == {"/src/shop/orders.py": (number, frozenset({60, 61}))}


def test_searching_both_ways(trace_file):
    with Replay(trace_file) as replay:
        line = replay.timeline(replay.main_thread)
        (file,) = line.files_matching("orders.py")
        # Lines and calls together: each position once, in order either way.
        both = {"lines": {(file, 50), (file, 13), (file, 31)}, "calls": line.functions_matching("tick")}
        assert list(line.scan(0, True, **both)) == [6, 7, 8, 11, 13]
        assert list(line.scan(12, False, **both)) == [11, 8, 7, 6]
        assert list(line.scan(0, True, lines={(file, 999)})) == []

        def total_below_zero(values):
            return values.get("total", 0) < 0

        # Markers and context records are no places: the segment marker (10) is skipped.
        assert list(line.search(0, True, total_below_zero)) == [17, 18]
        assert list(line.search(18, False, total_below_zero)) == [18, 17]
        assert list(line.search(0, True, lambda values: values.get("n") == 1)) == [6, 8]
        assert list(line.search(18, False, lambda values: values.get("total") == 1)) == [7]
        assert list(line.search(0, True, lambda values: "i" in values)) == [11, 12, 13, 14]


def test_values_along_a_long_frame(tmp_path):
    # Thousands of assignments to a few names, with calls between them: the
    # values at every event, read in any order, are those of a plain replay.
    names = ("total", "row", "flag")
    records = [frame("call", "main", 10, 1, local_values={"count": 3000})]
    expected = [{"count": 3000}]
    values = {"count": 3000}
    for step in range(3000):
        if step % 100 == 7:
            records += [frame("call", "load", 20, 2 + step, local_values={"step": step}, site=12),
                        frame("return", "load", 21, 2 + step, value=step, local_values={"step": step})]
            expected += [{"step": step}] * 2
        name = names[0] if step % 3 else names[step % 2 + 1]
        records.append(assign(name, step, 11 + step % 5, 1))
        values = {**values, name: step}
        expected.append(values)
    records.append(frame("return", "main", 17, 1, value=0, local_values=None))
    expected.append(values)
    path = write_trace(tmp_path, TRACE_ID, {("native_1", "MainThread"): records})
    with Replay(path) as replay:
        line = replay.timeline(replay.main_thread)
        assert len(line) == len(expected)
        for at in [*range(len(line) - 1, -1, -97), *range(0, len(line), 89), len(line) - 2, 1]:
            assert line.locals_at(at) == expected[at], at
            assert list(line.locals_at(at)) == list(expected[at])  # in the order first assigned
        assert [c.value for c in line.history(len(line) - 1, "flag") if c.how == "assign"] == [
            step for step in range(3000) if step % 6 == 3]
        assert next(line.search(0, True, lambda v: v.get("row", 0) > 2000)) == next(
            at for at, v in enumerate(expected) if v.get("row", 0) > 2000)
        assert next(line.search(len(line) - 1, False, lambda v: v.get("total") == 1000)) == max(
            at for at, v in enumerate(expected) if v.get("total") == 1000)


@pytest.mark.parametrize("text, names, expected", [
    ("total < 0", {"total": -4}, True),
    ("rows[1] * 2 + len(rows)", {"rows": [1, 2]}, 6),
    ("item.unit * item['qty']", {"item": {"unit": 5, "qty": 2}}, 10),
    ("not a and (b or c) if a is None else 0", {"a": None, "b": 0, "c": 3}, 3),
    ("max(xs) - min(xs)", {"xs": (3, 9, 4)}, 6),
    ("s[:2] in ('ab', 'cd')", {"s": "abc"}, True),
])
def test_expressions_over_recorded_values(text, names, expected):
    assert evaluate(text, names) == expected


@pytest.mark.parametrize("text, message", [
    ("missing", "'missing' is not recorded here"),
    ("open('/etc/passwd')", "only len, abs, min, max"),
    ("x.__class__", "attribute '__class__' is not available"),
    ("s.upper", "'upper' is a method"),
    ("[y for y in x]", "a comprehension cannot be evaluated"),
    ("x = 1", "invalid expression"),
    ("x ** 100000", "exponent too large"),
    ("x * 10**9", "result too large"),
])
def test_expressions_refuse_what_would_run_code(text, message):
    with pytest.raises(ExpressionError) as raised:
        evaluate(text, {"x": [1, 2], "s": "text"})
    assert message in str(raised.value)
    assert isinstance(raised.value, Unrecorded) == (text == "missing")


def test_the_index_is_kept_private_and_rebuilt_when_stale(trace_file, tmp_path):
    kept = event_index.index_path(str(trace_file))
    with Replay(trace_file) as replay:
        assert replay.warnings == []
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o600
    built = os.stat(kept).st_mtime_ns
    with Replay(trace_file) as replay:
        assert replay.timeline(replay.main_thread).kind(13) == "call"
    assert os.stat(kept).st_mtime_ns == built  # reused
    # A segment that changed makes it stale: rebuilt, and the segment read as it is now.
    write_trace(tmp_path, SEGMENT_ID, {("native_1", "MainThread"): SEGMENT[:2]})
    with Replay(trace_file) as replay:
        line = replay.timeline(replay.main_thread)
        assert [line.kind(i) for i in range(10, 14)] == ["marker", "call", "return", "call"]
        assert line.function(13) == "shop.orders.parse"
    # A damaged index is rebuilt too.
    with open(kept, "r+b") as file:
        file.write(b"garbage!")
    with Replay(trace_file) as replay:
        assert len(replay.timeline(replay.main_thread)) == 17


def test_an_index_that_cannot_be_kept_is_said_once(trace_file):
    # Its place is taken (a directory): the index is built in memory, and the warning says so.
    os.mkdir(event_index.index_path(str(trace_file)))
    with Replay(trace_file) as replay:
        assert len(replay.warnings) == 1 and "cannot be kept beside the trace" in replay.warnings[0]
        assert len(replay.timeline(replay.main_thread)) == 19


# --- recorded runs ---------------------------------------------------------------


def price(item, qty):
    cost = item["unit"] * qty
    if item.get("discount"):
        cost = cost - item["discount"]
    return cost


def checkout(items):
    total = 0
    for item in items:
        total = total + price(item, item["qty"])
    return total


def worker(results, n):
    results.append(checkout([{"unit": n, "qty": 1}]))


def countdown(n):
    while n > 0:
        yield n
        n -= 1


def recorded_run():
    checkout([{"unit": 5, "qty": 2}, {"unit": 3, "qty": 1, "discount": 10}, {"unit": 7, "qty": 3}])
    list(countdown(3))
    results = []
    thread = threading.Thread(target=worker, args=(results, 4), name="helper")
    thread.start()
    thread.join()


def test_a_recorded_run(make_monitor, db_path):
    monitor = make_monitor({"line_events": True})
    run_traced(monitor, recorded_run)
    monitor.save()
    [path] = (db_path.parent / "raw").glob("*.vexa")
    with Replay(path) as replay:
        main = replay.timeline(replay.main_thread)
        [start] = [i for i in range(len(main)) if main.kind(i) == "call" and main.function(i).endswith(".checkout")]
        calls = [i for i in main.children(start) if main.function(i).endswith(".price")]
        assert [main.arguments(i)["qty"] for i in calls] == [2, 1, 3]
        # Inside the second price call: stack, then the value total held before it.
        inner = calls[1]
        assert [f.function.rpartition(".")[2] for f in main.stack(inner)][:2] == ["price", "checkout"]
        assert main.stack(inner)[1].line == price.__code__.co_firstlineno + 10  # the call site in checkout
        end = main.exit(start)
        assert main.returned(end) == ("return", 10 + -7 + 21)
        assert [c.value for c in main.history(end, "total") if c.how == "assign"] == [0, 10, 3, 24]
        assert main.where_from(main.previous_in_frame(end), "total") is None  # total = total + price(...) is arithmetic
        found = [i for i in main.positions(start, True) if main.kind(i) in ("assign", "return")
                 and main.entry(i) == start and evaluate("total < 5", main.locals_at(i)) is True]
        assert found and main.locals_at(found[0])["total"] == 0
        # The generator's four spans (call, three resumes) are one frame, though each has a frame id of its own.
        [gen] = [i for i in range(len(main)) if main.kind(i) == "call" and main.function(i).endswith(".countdown")]
        spans = main.spans_of_frame(gen)
        assert [main.kind(i) for i in spans] == ["call", "resume", "resume", "resume"]
        assert len({main.record(i)["frame_id"] for i in spans}) == 4
        assert [c.value for c in main.history(spans[-1], "n") if c.how == "assign"] == [2, 1, 0]
        helper = replay.find_thread("helper")
        assert helper is not None and not helper.main
        work = replay.timeline(helper)
        called = [work.function(i).rpartition(".")[2] for i in range(len(work)) if work.kind(i) == "call"]
        assert called[-3:] == ["worker", "checkout", "price"]


def test_the_index_goes_with_its_trace(make_monitor, db_path):
    from vexa.cli.main import main
    from vexa.store import db

    for _ in range(2):
        monitor = make_monitor()
        run_traced(monitor, checkout, [{"unit": 1, "qty": 1}])
        monitor.save()
    first, second = sorted((db_path.parent / "raw").glob("*.vexa"))
    for path in (first, second):
        Replay(path).close()
        assert os.path.exists(event_index.index_path(str(path)))
    assert db.delete_trace(first.stem, db_path)
    assert not os.path.exists(event_index.index_path(str(first)))
    assert main(["--db", str(db_path), "clean", "--all", "--yes"]) == 0
    assert os.listdir(db_path.parent / "raw") == []


def step_call(i):
    return i * 2


def many_calls(n):
    total = 0
    for i in range(n):
        total += step_call(i)
    return total


def test_recorded_segments_read_in_place(make_monitor, db_path):
    from vexa.reading import calltree
    from vexa.store import db

    monitor = make_monitor({"flush_subtree_mb": 0.05, "max_value_items": False})
    run_traced(monitor, many_calls, 3000)
    monitor.save()
    segments = db.segment_links(db_path)
    [main_path] = [p for p in (db_path.parent / "raw").glob("*.vexa") if p.stem not in segments]
    assert len(segments) >= 10
    with calltree.open_stream(main_path)[0] as stream:
        [token] = stream.thread_tokens()
        expected = [r.get("event") or r.get("type") for r in calltree.records(stream, token, follow_segments=True)]
    with Replay(main_path) as replay:
        line = replay.timeline(replay.main_thread)
        kinds = [line.kind(i) for i in range(len(line))]
        assert [k if k != "marker" else "subtree_flushed" for k in kinds] == expected
        calls = [i for i in range(len(line)) if line.kind(i) == "call" and line.function(i).endswith(".step_call")]
        assert len(calls) == 3000
        # Values come from the segment files; stacks and steps cross them.
        assert [line.arguments(i)["i"] for i in calls[::500]] == list(range(0, 3000, 500))
        loop = line.caller(calls[1500])
        assert line.function(loop).endswith(".many_calls") and line.stack(calls[1500])[1].entry == loop
        assert line.next_in_frame(line.exit(calls[1500])) > calls[1500]
        assert line.returned(line.exit(loop)) == ("return", sum(i * 2 for i in range(3000)))
        assert sum(1 for i in calls if line.exit(i) is not None) == 3000
