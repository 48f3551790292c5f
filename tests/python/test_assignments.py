"""Assignment records (line events): every store to a variable of recorded code, decoded from real traces."""

import json
import os
import subprocess
import sys
import threading
import weakref

import msgpack
import pytest

from conftest import run_traced
from vexa import serialize
from vexa.format import reader
from vexa.reading.show import render_trace
from vexa.recording import monitoring

HERE = os.path.basename(__file__)
ASSIGN_KEYS = ["path", "co_name", "qualname", "event", "frame_id", "timestamp", "type", "assign"]


class Recorded:
    def __init__(self, data):
        self.data = data
        self.trace = reader.open_trace(data, ext_hook=serialize.ext_hook)
        self.by_thread = {thread["thread_id"]: self.trace.frames(thread["thread_id"]) for thread in self.trace.threads}
        self.main_key = f"native_{threading.get_native_id()}"
        self.all_frames = self.by_thread.get(self.main_key, [])
        self.frames = [f for f in self.all_frames if f["frame_id"] is not None]

    def assignments(self, frames=None):
        """(name, value) of the assignments of frames entered while recording (the test harness's
        own stores around the traced call belong to no recorded frame)."""
        frames = self.frames if frames is None else frames
        return [(f["assign"][0], f["assign"][1]) for f in frames if f["event"] == "line" and f["frame_id"] is not None]

    def raw(self, thread_key=None):
        """Every record of a thread decoded by plain msgpack, EXT values kept as ExtType."""
        return [msgpack.unpackb(raw, raw=False, strict_map_key=False) for raw in self.trace.raw_frames(thread_key or self.main_key)]


@pytest.fixture
def record(db_path):
    """Runs a function under a fresh monitor with line events and returns its decoded trace."""

    def run(function, *args, config=None, expect=None):
        monitor = monitoring.create_monitor(db_path, {"line_events": True, **(config or {})}, "test")
        run_traced(monitor, function, *args, expect=expect)
        return Recorded(monitor.build_trace())

    return run


G = 0


def local_stores():
    x = 5
    y = x + 1
    x = "text"
    return y


def loop_stores(n):
    total = 0
    for i in range(n):
        total += i
    return total


def cell_stores():
    count = 0

    def bump():
        nonlocal count
        count = count + 10

    bump()
    bump()
    return count


def global_stores():
    global G
    G = 7
    G = [G, 8]


def unpacking_stores():
    a, b = 1, (2, 3)
    a, b = b, a
    return a, b


def attribute_and_item_stores():
    box = {}
    box["key"] = 1
    holder = type("Holder", (), {})()
    holder.attr = 2
    return box


# (function, args, expected assignments in order: (name, value))
PROGRAMS = [
    (local_stores, (), [("x", 5), ("y", 6), ("x", "text")]),
    (loop_stores, (3,), [("total", 0), ("i", 0), ("total", 0), ("i", 1), ("total", 1), ("i", 2), ("total", 3)]),
    (global_stores, (), [("G", 7), ("G", [7, 8])]),
    # The item and attribute stores record nothing themselves; the value of a
    # store is read at the thread's next callback.
    (attribute_and_item_stores, (), [("box", "<dict>"), ("holder", "<repr>")]),
]


@pytest.mark.parametrize(("function", "args", "expected"), PROGRAMS, ids=[p[0].__name__ for p in PROGRAMS])
def test_stores_are_recorded_in_program_order(record, function, args, expected):
    recorded = record(function, *args)
    got = recorded.assignments()
    assert [name for name, _ in got] == [name for name, _ in expected]
    for (name, value), (_, want) in zip(got, expected):
        if want == "<dict>":
            assert isinstance(value, dict)
        elif want == "<repr>":
            assert "Holder object at" in str(value)
        else:
            assert value == want, name
    (call,) = [f for f in recorded.frames if f["event"] == "call" and f["co_name"] == function.__name__]
    for frame in recorded.frames:
        if frame["event"] != "line":
            continue
        assert list(frame) == ASSIGN_KEYS
        assert frame["frame_id"] == call["frame_id"]
        assert frame["co_name"] == function.__name__
        assert frame["qualname"] == f"{__name__}.{function.__qualname__}"
        assert frame["path"].rsplit(":", 1)[0] == call["path"].rsplit(":", 1)[0]
        assert frame["type"] == "frame"
    stamps = [f["timestamp"] for f in recorded.frames]
    assert stamps == sorted(stamps)


def test_lines_and_frames_of_each_store(record):
    recorded = record(local_stores)
    first = local_stores.__code__.co_firstlineno
    lines = [int(f["path"].rsplit(":", 1)[1]) for f in recorded.frames if f["event"] == "line"]
    assert lines == [first + 1, first + 2, first + 3]
    # Each assignment sits between its frame's call and return records.
    assert [f["event"] for f in recorded.frames] == ["call", "line", "line", "line", "return"]


def test_closure_cells_are_recorded_in_the_storing_frame(record):
    recorded = record(cell_stores)
    frames = recorded.frames
    assert recorded.assignments() == [("count", 0), ("bump", recorded.assignments()[1][1]), ("count", 10), ("count", 20)]
    outer = frames[0]
    bumps = [f for f in frames if f["event"] == "call" and f["co_name"] == "bump"]
    inner_lines = [f for f in frames if f["event"] == "line" and f["co_name"] == "bump"]
    assert [f["frame_id"] for f in inner_lines] == [b["frame_id"] for b in bumps]
    assert all(f["frame_id"] == outer["frame_id"] for f in frames if f["event"] == "line" and f["co_name"] == "cell_stores")
    # The inner store is written before the inner frame's return record.
    events = [(f["event"], f["co_name"]) for f in frames]
    assert events[events.index(("call", "bump")) : events.index(("return", "bump")) + 1] == [
        ("call", "bump"), ("line", "bump"), ("return", "bump"),
    ]


def test_tuple_unpacking_records_every_name(record):
    recorded = record(unpacking_stores)
    got = recorded.assignments()
    assert got[:2] == [("a", 1), ("b", (2, 3))]
    # The swap stores both names once each, with their new values.
    assert sorted(got[2:], key=lambda item: item[0]) == [("a", (2, 3)), ("b", 1)]


def test_record_bytes_and_assign_tuple(record):
    recorded = record(local_stores)
    (first, *_) = [r for r in recorded.raw() if r.get("event") == "line" and r["frame_id"] is not None]
    assert list(first) == ASSIGN_KEYS
    assert first["event"] == "line" and first["type"] == "frame"
    # The tuple encoding of the value encoder: EXT 6 around [name, value].
    assert first["assign"] == msgpack.ExtType(6, msgpack.packb(["x", 5]))
    assert isinstance(first["timestamp"], float)


def generator_stores(n):
    for step in range(n):
        doubled = step * 2
        received = yield doubled
        last = received


def drive_generator():
    gen = generator_stores(2)
    first = next(gen)
    second = gen.send("a")
    try:
        gen.send("b")
    except StopIteration:
        pass
    return first, second


def test_generator_stores_across_yields(record):
    recorded = record(drive_generator)
    gen_frames = [f for f in recorded.frames if f["co_name"] == "generator_stores"]
    assert [(f["event"], f["assign"][:2] if f["event"] == "line" else None) for f in gen_frames] == [
        ("call", None),
        ("line", ("step", 0)), ("line", ("doubled", 0)),
        ("yield", None), ("resume", None),
        ("line", ("received", "a")), ("line", ("last", "a")),
        ("line", ("step", 1)), ("line", ("doubled", 2)),
        ("yield", None), ("resume", None),
        ("line", ("received", "b")), ("line", ("last", "b")),
        ("return", None),
    ]
    # Each store carries the id of the run of the generator it happened in.
    for at, frame in enumerate(gen_frames):
        if frame["event"] == "line":
            entry = next(f for f in reversed(gen_frames[:at]) if f["event"] in ("call", "resume"))
            assert frame["frame_id"] == entry["frame_id"]
    driver = [f for f in recorded.frames if f["co_name"] == "drive_generator" and f["event"] == "line"]
    assert [f["assign"][0] for f in driver] == ["gen", "first", "second"]


def raises_after_store():
    value = 41
    value += 1
    raise ValueError(value)


def catches():
    try:
        raises_after_store()
    except ValueError as error:
        caught = error.args[0]
    return caught


def test_function_raising_after_its_store(record):
    recorded = record(catches)
    events = [(f["event"], f["co_name"], f["assign"][:2] if f["event"] == "line" else None) for f in recorded.frames]
    assert events == [
        ("call", "catches", None),
        ("call", "raises_after_store", None),
        ("line", "raises_after_store", ("value", 41)),
        ("line", "raises_after_store", ("value", 42)),
        ("unwind", "raises_after_store", None),
        ("line", "catches", ("error", events[5][2][1])),
        ("line", "catches", ("caught", 42)),
        ("line", "catches", ("error", None)),  # the end of the except clause clears the name
        ("return", "catches", None),
    ]


class Interrupt(BaseException):
    """An exception that belongs to the program: it passes through the tracer's events. (A repr's SystemExit
    or KeyboardInterrupt does not: it is only that repr's failure.)"""


class InterruptingRepr:
    """Its first repr is interrupted; later ones succeed."""

    interrupted = False

    def __repr__(self):
        if not InterruptingRepr.interrupted:
            InterruptingRepr.interrupted = True
            raise Interrupt
        return "InterruptingRepr()"


def store_never_completes():
    first = InterruptingRepr()
    second = 2  # its instruction event writes `first`, whose repr interrupts: this store never runs
    return second


def test_store_whose_event_raises_never_becomes_an_assignment(record):
    InterruptingRepr.interrupted = False
    recorded = record(store_never_completes, expect=Interrupt)
    # `first` could not be written (its repr was interrupted); `second` never ran.
    assert recorded.assignments() == []
    frames = recorded.frames
    assert [f["event"] for f in frames] == ["call", "unwind"]
    assert frames[1]["locals"] == {"first": "InterruptingRepr()"}


def rebinds():
    value = 1
    value = 2  # another tool interrupts this store after Vexa saw its instruction event
    return value


def calls_rebinds():
    try:
        rebinds()
    except RuntimeError:
        pass
    after = 3
    return after


def test_store_interrupted_by_another_tool_is_forgotten(record):
    # Tool 2's callbacks run after Vexa's (tool 3) for the same event: its
    # error stops the store that Vexa already holds as pending.
    events = sys.monitoring.events
    code = rebinds.__code__
    (offset,) = [i.offset for i in __import__("dis").get_instructions(code) if i.opname == "STORE_FAST"][1:]

    def interrupt(event_code, event_offset):
        if event_code is code and event_offset == offset:
            raise RuntimeError("stopped by another tool")

    sys.monitoring.use_tool_id(2, "interrupting tool")
    try:
        sys.monitoring.register_callback(2, events.INSTRUCTION, interrupt)
        sys.monitoring.set_events(2, events.INSTRUCTION)
        recorded = record(calls_rebinds)
    finally:
        sys.monitoring.set_events(2, 0)
        sys.monitoring.register_callback(2, events.INSTRUCTION, None)
        sys.monitoring.free_tool_id(2)
    assert recorded.assignments() == [("value", 1), ("after", 3)]
    assert [(f["event"], f["co_name"]) for f in recorded.frames if f["event"] != "line"] == [
        ("call", "calls_rebinds"), ("call", "rebinds"), ("unwind", "rebinds"), ("return", "calls_rebinds"),
    ]


class Thing:
    pass


def store_then_pause(monitor, refs):
    thing = Thing()
    monitor.set_active(False)  # no callback between the store and the pause once warmed up
    refs.append(weakref.ref(thing))


def pauses(monitor, refs):
    for _ in range(3):
        monitor.set_active(True)
        store_then_pause(monitor, refs)


def test_pausing_writes_the_last_store(db_path):
    monitor = monitoring.create_monitor(db_path, {"line_events": True}, "test")
    refs = []
    run_traced(monitor, pauses, monitor, refs)
    recorded = Recorded(monitor.build_trace())
    things = [(value, frame["timestamp"]) for frame in recorded.frames if frame["event"] == "line"
              for name, value in [frame["assign"]] if name == "thing"]
    assert len(things) == 3 and all("Thing object" in str(value) for value, _ in things)


def counting_worker(barrier, n, out):
    barrier.wait()
    acc = 0
    for step in range(n):
        acc = acc + step
    out.append(acc)


def two_threads():
    barrier = threading.Barrier(2)
    out = []
    threads = [threading.Thread(target=counting_worker, args=(barrier, n, out)) for n in (40, 60)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return out


def test_two_threads_record_their_own_stores(record):
    recorded = record(two_threads)
    workers = {key: frames for key, frames in recorded.by_thread.items() if key != recorded.main_key}
    by_n = {}
    for frames in workers.values():
        frames = [f for f in frames if f["co_name"] == "counting_worker"]
        (call,) = [f for f in frames if f["event"] == "call"]
        n = call["locals"]["n"]
        expected = [("acc", 0)]
        acc = 0
        for step in range(n):
            acc += step
            expected += [("step", step), ("acc", acc)]
        assert recorded.assignments(frames) == expected
        assert {f["frame_id"] for f in frames} == {call["frame_id"]}
        assert frames[-1]["event"] == "return"
        by_n[n] = frames
    assert sorted(by_n) == [40, 60]


def library_stores():
    text = json.dumps({"a": [1, 2]})
    return json.loads(text)


def stores_then_library_raises():
    for n in range(3):
        try:
            attempt = n
            json.loads("{")  # the library's unwind is the next callback after the store
        except ValueError:
            pass


def test_store_followed_by_a_library_unwind(record):
    recorded = record(stores_then_library_raises)
    assert [item for item in recorded.assignments() if item[0] == "attempt"] == [("attempt", 0), ("attempt", 1), ("attempt", 2)]
    assert {f["co_name"] for f in recorded.frames} == {"stores_then_library_raises"}


def test_library_code_and_non_stores_are_disabled(record, make_monitor):
    recorded = record(library_stores)
    assert [name for name, _ in recorded.assignments()] == ["text"]
    assert all(f["co_name"] == "library_stores" for f in recorded.frames)

    monitor = make_monitor({"line_events": True})
    monitor.set_active(True)
    try:
        disable = sys.monitoring.DISABLE
        # Every instruction of library code, and every non-store of user code.
        import json.encoder as library

        code = library.JSONEncoder.encode.__code__
        assert monitor.monitor_instruction(code, 0) is disable
        assert monitor.monitor_instruction(code, 2) is disable
        assert monitor.monitor_instruction(attribute_and_item_stores.__code__, 0) is disable
    finally:
        monitor.set_active(False)


def test_without_line_events_no_instruction_events(db_path):
    monitor = monitoring.create_monitor(db_path, {}, "test")
    assert monitor.line_events is False
    assert monitoring.event_mask(monitor) & sys.monitoring.events.INSTRUCTION == 0
    seen = []

    def probe():
        seen.append(sys.monitoring.get_events(monitor.tool_id))
        x = 1
        return x

    run_traced(monitor, probe)
    assert seen[0] & sys.monitoring.events.INSTRUCTION == 0
    recorded = Recorded(monitor.build_trace())
    assert recorded.assignments() == []

    with_lines = monitoring.create_monitor(db_path, {"line_events": True}, "test")
    seen.clear()
    run_traced(with_lines, probe)
    assert seen[0] & sys.monitoring.events.INSTRUCTION
    assert Recorded(with_lines.build_trace()).assignments() == [("x", 1)]


def test_a_trace_taken_mid_run_keeps_later_stores(db_path):
    monitor = monitoring.create_monitor(db_path, {"line_events": True}, "test")
    traces = []

    def program():
        before = 1
        traces.append(monitor.build_trace())
        after = 2
        return before + after

    run_traced(monitor, program)
    first = Recorded(traces[0])
    second = Recorded(monitor.build_trace())
    names = [name for name, _ in first.assignments() + second.assignments()]
    assert names == ["before", "after"]


# What dis reports for the handled stores: opname -> (kind, how argval names the stored variables).
DIS_STORES = {
    "STORE_FAST": ("fast", lambda argval: (argval,)),
    "STORE_DEREF": ("deref", lambda argval: (argval,)),
    "STORE_GLOBAL": ("global", lambda argval: (argval,)),
    "STORE_FAST_LOAD_FAST": ("fast", lambda argval: argval[:1]),
    "STORE_FAST_STORE_FAST": ("fast", lambda argval: tuple(argval)),
}
SCANNED_MODULES = ["json.encoder", "json.decoder", "re._parser", "re._compiler", "argparse", "ast", "dis",
                   "email.message", "logging", "typing", "dataclasses", "inspect", "threading", "asyncio.tasks",
                   "collections", "difflib", "tarfile", "zipfile"]


def all_code_objects(code):
    yield code
    for const in code.co_consts:
        if isinstance(const, type(code)):
            yield from all_code_objects(const)


def test_bytecode_scan_agrees_with_dis():
    import dis
    import importlib
    import inspect

    from vexa import _vexa_testing

    with open(__file__) as source:
        codes = list(all_code_objects(compile(source.read(), __file__, "exec")))
    for name in SCANNED_MODULES:
        module = importlib.import_module(name)
        codes += all_code_objects(compile(inspect.getsource(module), module.__file__, "exec"))
    big = "def big():\n" + "".join(f"    v{i} = {i}\n" for i in range(300)) + "    global g\n    g = v299\n"
    codes += all_code_objects(compile(big, "<big>", "exec"))  # EXTENDED_ARG before the stores of v256 and up
    stores = 0
    for code in codes:
        expected = [
            (ins.offset, DIS_STORES[ins.opname][0], DIS_STORES[ins.opname][1](ins.argval))
            for ins in dis.get_instructions(code)
            if ins.opname in DIS_STORES
        ]
        assert _vexa_testing.scanned_stores(code) == expected, code
        stores += len(expected)
    assert len(codes) > 1000 and stores > 5000


SCRIPT = """\
def total(items):
    result = 0
    for item in items:
        result = result + item
    return result

answer = total([2, 3])
"""


def run_cli(cwd, *args):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.run([sys.executable, "-m", "vexa", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def test_show_prints_assignments_under_their_frame(tmp_path):
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text("line_events = true\n")
    (tmp_path / "prog.py").write_text(SCRIPT)
    ran = run_cli(tmp_path, "run", "prog.py")
    assert ran.returncode == 0, ran.stderr
    shown = run_cli(tmp_path, "show")
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    call_at = next(i for i, line in enumerate(lines) if "→ total(items=[2, 3])" in line)
    body = lines[call_at + 1 : call_at + 7]
    assert [line.split("·", 1)[1].split("  ")[0].strip() for line in body if "·" in line] == [
        "result = 0", "item = 2", "result = 2", "item = 3", "result = 5",
    ]
    assert body[0].rstrip().endswith("prog.py:2")  # the store's own line
    assert body[0].index("·") > lines[call_at].index("→")  # one level under the frame
    hidden = run_cli(tmp_path, "show", "--no-assignments")
    assert hidden.returncode == 0, hidden.stderr
    assert "·" not in hidden.stdout and "→ total(items=[2, 3])" in hidden.stdout
    assert hidden.stdout == render_trace(next((tmp_path / ".vexa" / "raw").iterdir()), assignments=False)
