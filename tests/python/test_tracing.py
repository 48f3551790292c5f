"""The monitoring tracer end to end: real programs recorded, decoded with the reader, checked event by event."""

import asyncio
import logging
import os
import sys
import threading
import weakref

import msgpack
import pytest

from conftest import run_traced
from vexa import _vexa, serialize
from vexa.format import reader
from vexa.recording import monitoring

HERE = os.path.basename(__file__)


@pytest.fixture
def record(db_path):
    """Runs a function under a fresh monitor and returns its decoded trace."""
    monitors = []

    def run(function, *args, config=None, expect=None):
        monitor = monitoring.create_monitor(db_path, config or {}, "test")
        monitors.append(monitor)
        run_traced(monitor, function, *args, expect=expect)
        return Recorded(monitor, monitor.build_trace())

    yield run


class Recorded:
    def __init__(self, monitor, data):
        self.monitor = monitor
        self.data = data
        self.trace = reader.open_trace(data, ext_hook=serialize.ext_hook)
        self.by_thread = {thread["thread_id"]: self.trace.frames(thread["thread_id"]) for thread in self.trace.threads}
        main_key = f"native_{threading.get_native_id()}"
        self.frames = self.by_thread.get(main_key, [])
        # Also decode raw records with plain msgpack: the format is plain MessagePack maps.
        for raw in self.trace.raw_frames(main_key) if main_key in self.by_thread else []:
            assert msgpack.unpackb(raw, raw=False, strict_map_key=False)["type"] == "frame"

    def events(self, frames=None):
        return [(f["event"], f["co_name"]) for f in (self.frames if frames is None else frames)]


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def test_recursion_with_matching_ids_and_call_sites(record):
    recorded = record(fib, 3)
    frames = recorded.frames
    assert recorded.events() == [
        ("call", "fib"), ("call", "fib"), ("call", "fib"), ("return", "fib"), ("call", "fib"), ("return", "fib"),
        ("return", "fib"), ("call", "fib"), ("return", "fib"), ("return", "fib"),
    ]
    top = frames[0]
    assert top["qualname"] == f"{__name__}.fib"
    assert top["path"].endswith(f"{HERE}:{fib.__code__.co_firstlineno}")
    assert top["locals"] == {"n": 3}
    assert top["arg"] is None
    assert frames[-1]["arg"] == 2 and frames[-1]["frame_id"] == top["frame_id"]
    # Each inner call names its caller's frame and the caller's line.
    assert frames[1]["user_code_call_site"] == {"call_frame_id": top["frame_id"], "line_number": fib.__code__.co_firstlineno + 1}
    ids = [f["frame_id"] for f in frames]
    assert len(set(ids)) == 5 and all(len(i) == 30 and i.startswith("frm_") for i in ids)
    stamps = [f["timestamp"] for f in frames]
    assert stamps == sorted(stamps)
    assert all(list(f) == ["path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "timestamp", "type", "user_code_call_site"] for f in frames)


class Account:
    def __init__(self, balance):
        self.balance = balance

    def withdraw(self, amount):
        if amount > self.balance:
            raise ValueError("insufficient funds")
        self.balance -= amount
        return self.balance


def bank():
    account = Account(10)
    account.withdraw(3)
    try:
        account.withdraw(100)
    except ValueError:
        pass
    return account.balance


def test_methods_and_caught_exception(record):
    frames = record(bank).frames
    assert [(f["event"], f["qualname"].rsplit(".", 2)[-2:]) for f in frames if f["co_name"] != "bank"] == [
        ("call", ["Account", "__init__"]), ("return", ["Account", "__init__"]),
        ("call", ["Account", "withdraw"]), ("return", ["Account", "withdraw"]),
        ("call", ["Account", "withdraw"]), ("unwind", ["Account", "withdraw"]),
    ]
    unwind = frames[-2]
    assert unwind["event"] == "unwind"
    assert "exception" in unwind and "arg" not in unwind
    assert "insufficient funds" in str(unwind["exception"])
    assert frames[-1] == frames[-1] | {"event": "return", "co_name": "bank", "arg": 7}


def make_counter():
    count = 0

    def increment(step):
        nonlocal count
        count += step
        return count

    return increment


def closures():
    counter = make_counter()
    counter(2)
    return counter(3)


def test_closures_record_their_cells(record):
    frames = record(closures).frames
    increments = [f for f in frames if f["co_name"] == "increment"]
    assert [f["event"] for f in increments] == ["call", "return", "call", "return"]
    assert increments[0]["qualname"].endswith("make_counter.<locals>.increment")
    assert increments[0]["locals"] == {"step": 2, "count": 0}
    assert increments[3]["arg"] == 5


def countdown(n):
    while n:
        yield n
        n -= 1


def consume():
    return list(countdown(2))


def test_generator_yields_and_resumes(record):
    frames = [f for f in record(consume).frames if f["co_name"] == "countdown"]
    assert [f["event"] for f in frames] == ["call", "yield", "resume", "yield", "resume", "return"]
    assert [f["arg"] for f in frames if f["event"] == "yield"] == [2, 1]
    # A resume gets a new id; its yield or return carries that id.
    assert frames[0]["frame_id"] == frames[1]["frame_id"]
    assert frames[2]["frame_id"] == frames[3]["frame_id"] != frames[0]["frame_id"]
    assert frames[4]["frame_id"] == frames[5]["frame_id"]


async def fetch(n):
    await asyncio.sleep(0)
    return n * 2


async def gather():
    return sum(await asyncio.gather(fetch(1), fetch(2)))


def test_async_code(record):
    frames = record(asyncio.run, gather()).frames
    names = {f["co_name"] for f in frames}
    assert names <= {"gather", "fetch"}  # no asyncio frames
    fetches = [f for f in frames if f["co_name"] == "fetch"]
    assert [f["event"] for f in fetches].count("call") == 2
    assert {f["arg"] for f in fetches if f["event"] == "return"} == {2, 4}
    assert [f for f in frames if f["co_name"] == "gather"][-1]["arg"] == 6


def fail():
    raise KeyError("missing")


def test_uncaught_exception_unwinds(record):
    recorded = record(fail, expect=KeyError)
    assert recorded.events() == [("call", "fail"), ("unwind", "fail")]


def interrupted():
    raise KeyboardInterrupt


def test_keyboard_interrupt_passes_through(record):
    recorded = record(interrupted, expect=KeyboardInterrupt)
    assert recorded.events() == [("call", "interrupted"), ("unwind", "interrupted")]


def worker(results, n):
    results.append(fib(n))


def threaded():
    results = []
    threads = [threading.Thread(target=worker, args=(results, n), name=f"w{n}") for n in (2, 3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sorted(results)


def test_threads_get_their_own_records(record):
    recorded = record(threaded)
    names = {thread["thread_id"]: thread["name"] for thread in recorded.trace.threads}
    assert sorted(names.values()) == ["MainThread", "w2", "w3"]
    for key, name in names.items():
        frames = recorded.by_thread[key]
        if name == "MainThread":
            assert recorded.events(frames) == [("call", "threaded"), ("return", "threaded")]
        else:
            assert recorded.events(frames)[0] == ("call", "worker")
            calls = sum(1 for f in frames if f["event"] == "call" and f["co_name"] == "fib")
            assert calls == {"w2": 3, "w3": 5}[name]


def marked_worker(results):
    _vexa.set_current_thread_vexa_worker(True)
    results.append(fib(3))


def test_worker_marked_thread_records_nothing(record):
    def run():
        results = []
        thread = threading.Thread(target=marked_worker, args=(results,), name="marked")
        thread.start()
        thread.join()

    recorded = record(run)
    marked = [t for t in recorded.trace.threads if t["name"] == "marked"]
    # The thread's first event (the call of marked_worker) comes before the mark.
    for thread in marked:
        assert [f["co_name"] for f in recorded.by_thread[thread["thread_id"]]] == ["marked_worker"]


def uses_library():
    import json

    for _ in range(3):
        json.dumps({"a": 1})
    return os.path.join("a", "b")


def test_library_code_is_switched_off_after_its_first_event(record):
    recorded = record(uses_library)
    assert {f["co_name"] for f in recorded.frames} == {"uses_library"}
    assert all("lib/python" not in f["path"] for f in recorded.frames)
    assert recorded.monitor.code_metadata_cache_size >= 2
    assert recorded.monitor.full_code_metadata_cache_size >= 1
    assert recorded.monitor._python_serializer_code_paths == []


def test_disable_is_answered_for_library_code_only(make_monitor):
    monitor = make_monitor()
    monitor.set_active(True)
    library_code = logging.getLogger.__code__
    assert monitor.monitor_pystart(library_code, 0) is sys.monitoring.DISABLE
    assert monitor.monitor_pyunwind(library_code, 0, ValueError()) is None  # UNWIND cannot be disabled
    monitor.set_active(False)
    assert monitor.monitor_pystart(library_code, 0) is None
    with pytest.raises(TypeError, match="'code'"):
        monitor.monitor_pystart("not code", 0)


def test_build_trace_twice_holds_only_later_frames(make_monitor):
    monitor = make_monitor()
    assert monitoring.activate_monitoring(monitor)
    try:
        fib(1)
        first = monitor.build_trace()
        fib(2)
    finally:
        monitoring.deactivate_monitoring(monitor)
    second = monitor.build_trace()
    decode = lambda data: [(f["event"], f["locals"]) for _, f in reader.open_trace(data).iter_frames()]
    assert decode(first) == [("call", {"n": 1}), ("return", {"n": 1})]
    assert [event for event, _ in decode(second)] == ["call", "call", "return", "call", "return", "return"]
    first_id = reader.open_trace(first).metadata["trace_id"]
    assert reader.open_trace(second).metadata["trace_id"] != first_id
    assert reader.open_trace(second).metadata["root_trace_id"] == first_id


def test_save_streams_the_trace_and_registers_it(make_monitor, db_path):
    from vexa.store import db

    monitor = make_monitor()
    trace_id = monitor.trace_id
    assert monitoring.activate_monitoring(monitor)
    try:
        fib(4)
    finally:
        monitoring.deactivate_monitoring(monitor)
    assert monitor.save() is None
    entry = db.find_trace(None, db_path)
    assert entry.trace_id == trace_id
    trace = reader.open_trace(entry.path)
    assert trace.metadata["trace_id"] == trace_id
    assert sum(1 for _ in trace.iter_frames()) == 18
    assert not [p for p in entry.path.parent.iterdir() if p.name.startswith(".")]  # no snapshot left behind


@pytest.mark.parametrize(
    "breakage, message",
    [
        ("database", "Failed to register trace {id}: file is not a database"),
        ("raw directory", "Failed to save trace {id} to file: "),  # the file work itself fails
    ],
)
def test_save_that_fails_logs_and_returns_none(make_monitor, db_path, caplog, breakage, message):
    db_path.parent.mkdir(parents=True)
    if breakage == "database":
        db_path.write_bytes(b"not a database" * 200)
    else:
        (db_path.parent / "raw").write_text("a file where the trace directory should be")
    monitor = make_monitor()
    trace_id = monitor.trace_id
    assert monitoring.activate_monitoring(monitor)
    try:
        fib(2)
    finally:
        monitoring.deactivate_monitoring(monitor)
    with caplog.at_level(logging.WARNING, logger="vexa"):
        assert monitor.save() is None
    assert message.format(id=trace_id) in caplog.text
    assert monitor.panicked is False


def test_forked_child_records_its_own_trace(make_monitor, tmp_path):
    monitor = make_monitor()
    parent_id = monitor.trace_id
    assert monitoring.activate_monitoring(monitor)
    try:
        fib(1)
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: record a little, build its trace, report, leave at once
            status = 1
            try:
                _vexa._reset_thread_hooks_after_fork()
                fib(2)
                data = monitor.build_trace()
                os.write(write_end, data)
                status = 0
            finally:
                os._exit(status)
        os.close(write_end)
        chunks = []
        while chunk := os.read(read_end, 1 << 16):
            chunks.append(chunk)
        os.close(read_end)
        _, status = os.waitpid(pid, 0)
        fib(0)
    finally:
        monitoring.deactivate_monitoring(monitor)
    assert status == 0
    child = reader.open_trace(b"".join(chunks))
    assert child.metadata["trace_id"] != parent_id
    assert child.metadata["root_trace_id"] == child.metadata["trace_id"]
    # The parent's trace is untouched by the child and still complete.
    parent = reader.open_trace(monitor.build_trace())
    assert parent.metadata["trace_id"] == parent_id
    assert [f["locals"]["n"] for _, f in parent.iter_frames() if f["event"] == "call"] == [1, 0]


def checkout(items):
    return sum(fib(n) for n in items)


def checkout_fails():
    checkout([1])
    raise RuntimeError("payment declined")


def test_on_return_trace_point_saves_the_target_records(make_monitor, db_path):
    from vexa.store import db

    monitor = make_monitor({"trace_points": {"on_return": ["checkout"]}})
    assert monitor.has_trace_points
    assert monitoring.activate_monitoring(monitor)
    try:
        fib(1)
        checkout([2])
        with pytest.raises(RuntimeError):
            checkout_fails()
    finally:
        monitoring.deactivate_monitoring(monitor)
    saved = db.list_traces(db_path)
    assert len(saved) == 2  # one per normal return of the target; none for the failing call itself
    for entry in saved:
        trace = reader.open_trace(entry.path, ext_hook=serialize.ext_hook)
        assert trace.metadata["trace_name"] == "checkout"
        assert trace.metadata["root_trace_id"] == monitor.trace_id
        frames = [frame for _, frame in trace.iter_frames()]
        assert (frames[0]["event"], frames[0]["co_name"]) == ("call", "checkout")
        assert (frames[-1]["event"], frames[-1]["co_name"]) == ("return", "checkout")
        assert frames[0]["frame_id"] == frames[-1]["frame_id"]
    # Recording went on: the whole trace still has everything.
    whole = [(f["event"], f["co_name"]) for _, f in reader.open_trace(monitor.build_trace()).iter_frames()]
    assert whole[:2] == [("call", "fib"), ("return", "fib")]
    assert ("unwind", "checkout_fails") in whole


def test_deep_recursion_near_the_end_of_the_stack(make_monitor):
    # A thread with a small stack recursing through C calls: the deepest
    # calls are not recorded (nor their returns), and nothing crashes.
    monitor = make_monitor()
    depth_reached = []

    from vexa import _vexa_testing

    def dive(n):
        # Through map, so that every level also uses C stack; down to about
        # 100 KiB from the end of the stack (the interpreter's own limits
        # differ between versions).
        if _vexa_testing.remaining_stack() < 100_000:
            depth_reached.append(n)
            return n
        return list(map(dive, [n + 1]))[0]

    threading.stack_size(512 * 1024)
    try:
        assert monitoring.activate_monitoring(monitor)
        try:
            thread = threading.Thread(target=dive, args=(0,))
            thread.start()
            thread.join()
        finally:
            monitoring.deactivate_monitoring(monitor)
    finally:
        threading.stack_size(0)
    assert depth_reached
    frames = [frame for _, frame in reader.open_trace(monitor.build_trace()).iter_frames() if frame["co_name"] == "dive"]
    calls = [frame["locals"]["n"] for frame in frames if frame["event"] == "call"]
    returns = [frame for frame in frames if frame["event"] == "return"]
    assert calls == list(range(len(calls))) and 0 < len(calls) < depth_reached[0]
    assert len(returns) == len(calls)  # every recorded call has its return, no more


def locals_holder(value):
    result = value * 2
    return result


def test_omit_return_locals(record):
    frames = record(locals_holder, 4, config={"omit_return_locals": True}).frames
    assert frames[0]["locals"] == {"value": 4}
    assert frames[1]["locals"] is None and frames[1]["arg"] == 8


def test_module_level_code_never_loses_its_builtins(record):
    namespace = {"__builtins__": __builtins__, "__name__": "scratch"}
    code = compile("answer = 6 * 7\n", os.path.join(os.path.dirname(__file__), "scratch_module.py"), "exec")
    recorded = record(exec, code, namespace)
    module_frames = [f for f in recorded.frames if f["co_name"] == "<module>"]
    assert [f["event"] for f in module_frames] == ["call", "return"]
    assert "__builtins__" not in module_frames[1]["locals"]
    assert module_frames[1]["locals"]["answer"] == 42
    assert module_frames[1]["qualname"] == "scratch.<module>"
    assert "__builtins__" in namespace


def test_thread_tokens_start_at_one(record):
    recorded = record(fib, 1)
    assert [thread["thread_token"] for thread in recorded.trace.threads] == [1]


def test_traces_taken_while_another_thread_records(make_monitor):
    # Finishing traces on one thread while another keeps recording: every
    # record lands in exactly one trace, whole and in order.
    monitor = make_monitor()
    stop = threading.Event()
    calls = []

    def busy():
        n = 0
        # Bounded: on a slow machine the five traces may take long, and an
        # unbounded worker would record gigabytes meanwhile.
        while not stop.is_set() and n < 50_000:
            fib(3)
            n += 1
        calls.append(n)

    assert monitoring.activate_monitoring(monitor)
    try:
        worker_thread = threading.Thread(target=busy, name="busy")
        worker_thread.start()
        containers = []
        for _ in range(5):
            containers.append(monitor.build_trace())
        stop.set()
        worker_thread.join()
    finally:
        monitoring.deactivate_monitoring(monitor)
    containers.append(monitor.build_trace())
    fib_calls = 0
    for data in containers:
        trace = reader.open_trace(data)
        for thread in trace.threads:
            if thread["name"] != "busy":
                continue
            frames = trace.frames(thread["thread_id"])
            fib_calls += sum(1 for frame in frames if frame["co_name"] == "fib" and frame["event"] == "call")
    # fib(3) makes 5 calls; the recorded calls are exactly the calls made.
    assert fib_calls == 5 * calls[0]


def test_set_timestamp_before_and_after_the_first_record(make_monitor):
    monitor = make_monitor()
    monitor.set_timestamp(1234.5)  # nothing recorded yet: the capture itself starts then
    first = reader.open_trace(monitor.build_trace())
    assert first.metadata["timestamp"] == 1234.5
    assert first.header["timestamp"] == 1234.5

    assert monitoring.activate_monitoring(monitor)
    try:
        fib(1)
        monitor.set_timestamp(99.0)  # frames already recorded keep their capture
    finally:
        monitoring.deactivate_monitoring(monitor)
    second = reader.open_trace(monitor.build_trace())
    assert second.metadata["timestamp"] == 99.0
    # The frames recorded before the change are still in the trace.
    assert [f["event"] for _, f in second.iter_frames()] == ["call", "return"]
    with pytest.raises(TypeError, match="'value'"):
        monitor.set_timestamp("soon")


class Resource:
    pass


def releases_on_del():
    resource = Resource()
    ref = weakref.ref(resource)
    yield "held"
    del resource
    yield ref() is None


def test_recording_locals_keeps_no_object_alive(record):
    # Untraced, the object is gone once its only name is deleted; reading a
    # suspended frame's locals must not keep a reference behind.
    results = []
    recorded = record(lambda: results.extend(releases_on_del()))
    assert results == ["held", True]
    yields = [f for f in recorded.frames if f["co_name"] == "releases_on_del" and f["event"] == "yield"]
    assert [sorted(f["locals"]) for f in yields] == [["ref", "resource"], ["ref"]]


def writes_through_f_locals():
    value = 1
    sys._getframe().f_locals["extra"] = 2
    return value


def test_locals_written_through_f_locals_are_recorded(record):
    frames = record(writes_through_f_locals).frames
    assert frames[-1]["event"] == "return"
    assert frames[-1]["locals"] == {"value": 1, "extra": 2}


def shadows_builtins():
    __builtins__ = "a local"  # noqa: F841
    kept = 1
    return kept


def test_a_local_named_builtins_is_left_out(record):
    frames = record(shadows_builtins).frames
    assert [f["locals"] for f in frames] == [{}, {"kept": 1}]


def plain_locals_over_the_cap():
    text = "x" * 300
    number = 7
    return number


def test_locals_past_the_byte_cap_are_cut_item_by_item(record):
    # 100 bytes: the whole mapping does not fit, each local is then capped on its own.
    frames = record(plain_locals_over_the_cap, config={"max_value_mb": 100 / (1024 * 1024)}).frames
    returned = frames[-1]["locals"]
    assert list(returned) == ["text", "number"]
    assert returned["number"] == 7
    assert returned["text"].startswith("str exceeded max_value_mb (100 bytes)")


def _takes(value):
    return None


def test_default_reprs_follow_a_class_renamed_while_recording(record):
    """The thread's encoder remembers class names; renaming a class (its
    __qualname__ or __module__) or creating a new one must show in the next
    record, exactly as repr() prints it then."""
    expected = []

    def program():
        cls = type("Renamed", (), {})
        for step in range(4):
            if step == 1:
                cls.__qualname__ = "Outer.Renamed"
            elif step == 2:
                cls.__module__ = "elsewhere"
            elif step == 3:
                cls = type("Renamed", (), {})  # maybe at the freed class's address
            instance = cls()
            expected.append((repr(instance), repr(cls)))
            _takes(instance)
            _takes(cls)

    recorded = record(program)
    seen = [frame["locals"]["value"] for frame in recorded.frames
            if frame["co_name"] == "_takes" and frame["event"] == "call"]
    assert all(isinstance(text, serialize.ReprText) for text in seen)
    assert list(zip(seen[::2], seen[1::2])) == expected
