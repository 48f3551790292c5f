"""The profile-hook tracer (``--tracer profile``): the same frames as the
monitoring tracer, apart from what the profile hook cannot see; recording
while another tool holds the monitoring tool id; threads and forks."""

import functools
import inspect
import os
import subprocess
import sys
import textwrap
import threading

import msgpack
import pytest

import record_programs
from conftest import run_traced
from test_record_references import masked, of_programs
from traced_programs import vexa_cli
from vexa import _vexa

# What the profile hook reports for each monitoring event: generators and
from vexa.format import reader
from vexa.recording import monitoring, profiling
from vexa.store import db
# coroutines resume and are thrown into through a CALL, and suspend through a
# RETURN; a frame that ends with an exception RETURNs without its exception.
PROFILE_HOOK_EVENT = {
    "call": "call",
    "return": "return",
    "resume": "call",
    "throw": "call",
    "yield": "return",
    "unwind": "return",
}


def as_the_profile_hook_sees_it(record):
    record = dict(record)
    event = record["event"]
    record["event"] = PROFILE_HOOK_EVENT[event]
    if "exception" in record:  # throw and unwind
        del record["exception"]
        record["arg"] = None
    return record


def threads_of(trace):
    """Thread name -> the decoded records of record_programs.py, ids numbered, timestamps and addresses masked."""
    main = f"native_{threading.get_native_id()}"
    out = {}
    for thread in trace.threads:
        key = thread["thread_id"]
        records = [raw for raw in trace.raw_frames(key) if of_programs(raw)]
        if records:
            name = "main" if key == main else thread["name"]
            out[name] = [msgpack.unpackb(raw, raw=False, strict_map_key=False) for raw in masked(records)]
    return out


def run_profiled(profiler, function, expect=None):
    profiler.start()
    try:
        if expect is None:
            function()
        else:
            with pytest.raises(expect):
                function()
    finally:
        profiler.stop()


def both_traces(db_path, name):
    function, expected = record_programs.PROGRAMS[name]
    config = {"max_value_items": False}
    monitor = monitoring.create_monitor(db_path, config, "test")
    run_traced(monitor, function, expect=expected)
    profiler = profiling.create_profiler(db_path, config, "test")
    run_profiled(profiler, function, expected)
    return reader.open_trace(monitor.build_trace()), reader.open_trace(profiler.build_trace())


@pytest.mark.parametrize("name", sorted(record_programs.PROGRAMS))
def test_same_frames_as_the_monitoring_tracer(db_path, name):
    monitored, profiled = both_traces(db_path, name)
    expected = {thread: [as_the_profile_hook_sees_it(r) for r in records]
                for thread, records in threads_of(monitored).items()}
    got = threads_of(profiled)
    assert sorted(got) == sorted(expected)
    for thread, records in expected.items():
        assert got[thread] == records, thread
    # Large values are published once per trace by both tracers alike.
    assert {key: repr(value) for key, value in profiled.values.items()} == {
        key: repr(value) for key, value in monitored.values.items()}
    assert profiled.metadata["meta"]["config"]["use_monitoring"] is False
    assert monitored.metadata["meta"]["config"]["use_monitoring"] is True


# Program -> the monitoring events that the profile hook reports otherwise.
HIDDEN_EVENTS = {
    "generators": {"resume", "yield", "throw", "unwind"},
    "async": {"resume", "yield", "unwind"},
    "exceptions_caught": {"unwind"},
    "exceptions_uncaught": {"unwind"},
    "recursion": set(),
    "methods": set(),
}


@pytest.mark.parametrize("name", sorted(HIDDEN_EVENTS))
def test_the_profile_hook_sees_only_calls_and_returns(db_path, name):
    monitored, profiled = both_traces(db_path, name)
    monitored_events = {r["event"] for records in threads_of(monitored).values() for r in records}
    profiled_records = [r for records in threads_of(profiled).values() for r in records]
    assert monitored_events - {"call", "return"} == HIDDEN_EVENTS[name]
    assert {r["event"] for r in profiled_records} == {"call", "return"}
    # An exception is never a value of the profiler's records.
    assert not any("exception" in r for r in profiled_records)


def test_threads_started_before_and_after_the_profiler_are_recorded(db_path):
    go = threading.Event()

    def early():
        go.wait()
        return record_programs.fib(3)

    before = threading.Thread(target=early, name="started-before")
    before.start()
    profiler = profiling.create_profiler(db_path, {}, "test")

    def program():
        after = threading.Thread(target=record_programs.fib, args=(2,), name="started-after")
        after.start()
        after.join()
        go.set()
        before.join()

    run_profiled(profiler, program)
    trace = reader.open_trace(profiler.build_trace())
    names = {thread["thread_id"]: thread["name"] for thread in trace.threads}
    calls = {}
    for key, name in names.items():
        calls[name] = [(r["event"], r["co_name"]) for r in trace.frames(key) if r["co_name"] == "fib"]
    # fib(3) calls fib(2), fib(1) and fib(2) calls fib(1), fib(0): five calls.
    assert calls["started-before"].count(("call", "fib")) == 5
    assert calls["started-after"] == [("call", "fib"), ("call", "fib"), ("return", "fib"),
                                      ("call", "fib"), ("return", "fib"), ("return", "fib")]
    # The early thread's own frame began before the profiler: its return is not
    # recorded without its call.
    assert [r["co_name"] for r in trace.frames([k for k, n in names.items() if n == "started-before"][0])
            if r["co_name"] == "early"] == []


def test_stop_unhooks_every_thread_and_save_stores_the_trace(db_path):
    profiler = profiling.create_profiler(db_path, {}, "test")
    run_profiled(profiler, record_programs.recursion)
    assert sys.getprofile() is None
    assert threading.getprofile() is None
    trace_id = profiler.root_trace_id
    profiler.save()
    trace = reader.open_trace(db.trace_file_path(trace_id, db_path))
    assert {r["co_name"] for _, r in trace.iter_frames()} == {"recursion", "fib"}
    record_programs.recursion()  # after stop: nothing more is recorded
    assert list(reader.open_trace(profiler.build_trace()).iter_frames()) == []


def test_register_profiler_hooks_only_the_calling_thread_without_threading(db_path):
    class Host(profiling.Profiler):
        pass

    host = Host(db_path, {}, "test")
    host.config = {}  # no "threading" item
    assert _vexa.register_profiler(host) is None
    try:
        assert type(host.native_profiler).__name__ == "VexaProfiler"
        assert threading.getprofile() is None
        assert "VexaProfiler" not in dir(_vexa)
        methods = {name: getattr(type(host.native_profiler), name) for name in ("save", "build_trace", "release_repr_reuse")}
        assert {name: str(inspect.signature(method)) for name, method in methods.items()} == dict.fromkeys(methods, "(self, /)")
        assert methods["release_repr_reuse"].__doc__ == (
            "Free cached reprs once profiling has stopped (and the program objects\ntheir guards keep alive)."
        )
    finally:
        host.stop()


PROGRAM = textwrap.dedent(
    """
    import os
    import sys
    import threading

    def work(n):
        return n * 2

    def profiled(frame, event, arg):
        seen.append(event)

    seen = []

    def main():
        thread = threading.Thread(target=work, args=(5,), name="worker")
        thread.start()
        thread.join()
        pid = os.fork()
        if pid == 0:
            work(99)
            os._exit(0)
        os.waitpid(pid, 0)
        sys.setprofile(profiled)  # the program's own profiler replaces Vexa's hook
        work(7)
        sys.setprofile(None)
        print("own profiler saw", sorted(set(seen)))
        return work(3)

    main()
    """
)

HOLD_TOOL_ID = textwrap.dedent(
    """
    import sys
    sys.monitoring.use_tool_id(3, "some-debugger")
    from vexa.cli.main import main
    sys.exit(main(sys.argv[1:]))
    """
)


def records_by_thread(path):
    trace = reader.open_trace(path)
    names = {thread["thread_id"]: thread["name"] for thread in trace.threads}
    return trace, {names[key]: [(r["event"], r["co_name"], r.get("arg")) for r in trace.frames(key)] for key in names}


@pytest.mark.parametrize(
    "how",
    [
        pytest.param(["-m", "vexa", "run", "--tracer", "profile"], id="asked-for"),
        pytest.param(["-c", HOLD_TOOL_ID, "run"], id="auto-while-the-tool-id-is-held"),
    ],
)
def test_a_program_with_threads_and_a_fork_is_recorded_with_the_profile_hook(tmp_path, how):
    (tmp_path / "program.py").write_text(PROGRAM)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    result = subprocess.run([sys.executable, *how, "program.py"], cwd=tmp_path, capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "own profiler saw ['c_call', 'c_return', 'call', 'return']\n"
    notice = "vexa: sys.monitoring tool id 3 is held by 'some-debugger'; recording with the slower profile-hook tracer\n"
    assert (notice in result.stderr) == ("-c" in how)
    assert result.stderr.count(notice) <= 1
    db_path = tmp_path / ".vexa" / "db.sqlite3"
    entries = sorted(db.list_traces(db_path), key=lambda entry: entry.trace_id)
    assert len(entries) == 2  # the program's and its forked child's
    by_id = {}
    for entry in entries:
        trace, threads = records_by_thread(entry.path)
        assert trace.metadata["meta"]["config"]["use_monitoring"] is False
        by_id[entry.trace_id] = threads
    parent, child = sorted(by_id.values(), key=len, reverse=True)
    assert parent["worker"] == [("call", "work", None), ("return", "work", 10)]
    # The program's own sys.setprofile replaced Vexa's hook on its thread for
    # good: neither work(7) nor work(3) after it, nor main's return, is recorded.
    assert [record for record in parent["MainThread"] if record[1] in ("main", "work")] == [("call", "main", None)]
    (child_records,) = child.values()
    assert ("return", "work", 198) in child_records


def test_a_program_that_holds_the_tool_id_with_monitoring_asked_for_runs_untraced(tmp_path):
    (tmp_path / "program.py").write_text("print('ran')\n")
    result = subprocess.run([sys.executable, "-c", HOLD_TOOL_ID, "run", "--tracer", "monitoring", "program.py"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0
    assert result.stdout == "ran\n"
    assert "recording with the slower profile-hook tracer" not in result.stderr
    assert "already in use by 'some-debugger'" in result.stderr


HERE = os.path.basename(__file__)


def watched(x):
    return x * 2


def watch(monkeypatch, process):
    """Makes ``process`` the only plugin, watching ``watched`` of this file."""
    from vexa.integrations import plugins

    entry = {"co_names": ["watched"], "path_fragment": HERE, "call_type": "watched_call",
             "return_type": "watched_return", "events": ["call", "return"], "process": process}
    monkeypatch.setattr(plugins, "PLUGINS", (entry,))


def recorded_here(profiler):
    trace = reader.open_trace(profiler.build_trace())
    records = trace.frames(f"native_{threading.get_native_id()}")
    return [(r["type"], r["event"], r["arg"]) if r["type"] == "frame" else r["type"]
            for r in records if r.get("co_name") == "watched" or r["type"] != "frame"]


def test_plugin_records_surround_the_frame_records(db_path, monkeypatch):
    watch(monkeypatch, lambda frame, event, arg, context: {"x": frame.f_locals["x"]})
    profiler = profiling.create_profiler(db_path, {}, "test")
    run_profiled(profiler, lambda: watched(2))
    assert recorded_here(profiler) == ["watched_call", ("frame", "call", None), ("frame", "return", 4), "watched_return"]


def test_a_plugin_error_of_the_program_fails_the_call_and_its_return_is_not_recorded(db_path, monkeypatch):
    raised = []

    def process(frame, event, arg, context):
        if event == "call" and not raised:
            raised.append(event)
            raise KeyboardInterrupt
        return {}

    watch(monkeypatch, process)
    profiler = profiling.create_profiler(db_path, {}, "test")

    def program():
        with pytest.raises(KeyboardInterrupt):
            watched(1)
        assert watched(3) == 6

    run_profiled(profiler, program)
    # Nothing of the failed call, not even its return's plugin record.
    assert recorded_here(profiler) == ["watched_call", ("frame", "call", None), ("frame", "return", 6), "watched_return"]


def test_a_plugin_error_of_the_tracer_is_logged_and_the_frame_still_recorded(db_path, monkeypatch, caplog):
    def process(frame, event, arg, context):
        raise ValueError("plugin broke")

    watch(monkeypatch, process)
    profiler = profiling.create_profiler(db_path, {}, "test")
    with caplog.at_level("WARNING", logger="vexa"):
        run_profiled(profiler, lambda: watched(5))
    assert recorded_here(profiler) == [("frame", "call", None), ("frame", "return", 10)]
    assert [record.exc_info[1].args for record in caplog.records] == [("plugin broke",)] * 2


def test_excluded_code_is_pinned_only_up_to_the_cap_and_stays_excluded_past_it(db_path):
    generated = []
    for i in range(4200):
        namespace = {}
        exec(compile("def f():\n    return 1\n", f"<excluded-{i}>", "exec"), namespace)
        generated.append(namespace["f"])
    profiler = profiling.create_profiler(db_path, {"filters": {"ignore_frames": ["<excluded-"]}}, "test")

    def program():
        for function in generated:
            function()
            function()

    run_profiled(profiler, program)
    cached = profiler.native_profiler.code_metadata_cache_size
    assert 4096 <= cached < 4096 + 10  # the cap, and the few included code objects of this test
    trace = reader.open_trace(profiler.build_trace())
    assert not [r for _, r in trace.iter_frames() if "excluded" in r["path"]]
    assert [r["co_name"] for _, r in trace.iter_frames()] == ["program", "program"]


def recurring(value):
    def take(x):
        return len(x)

    for _ in range(3):
        take(value)


def test_a_recurring_large_value_is_published_once_as_the_monitor_does(db_path):
    text = "x" * 10240
    monitor = monitoring.create_monitor(db_path, {}, "test")
    run_traced(monitor, recurring, text)
    profiler = profiling.create_profiler(db_path, {}, "test")
    run_profiled(profiler, functools.partial(recurring, text))
    shapes = []
    for trace in (reader.open_trace(monitor.build_trace()), reader.open_trace(profiler.build_trace())):
        key = f"native_{threading.get_native_id()}"
        takes = [(raw, record) for raw, record in zip(trace.raw_frames(key), trace.frames(key))
                 if record["co_name"] == "take"]
        assert all(record["locals"]["x"] == text for _, record in takes)
        assert list(trace.values.values()) == [text]
        shapes.append([b"\xd6\x09" in raw for raw, _ in takes])
    assert shapes[0] == shapes[1]
    assert shapes[1].count(True) > 0


BLOCK = textwrap.dedent(
    """
    import sys
    sys.monitoring.use_tool_id(3, "some-debugger")
    import vexa

    def work(n):
        return n + 1

    with vexa.record("block") as first:
        work(1)
    with vexa.record("again") as second:
        work(2)
    print(first.trace_id is not None, second.trace_id is not None, first.trace_id != second.trace_id)
    print(sys.getprofile())
    """
)


def test_vexa_record_uses_the_profile_hook_while_the_tool_id_is_held(tmp_path):
    (tmp_path / "program.py").write_text(BLOCK)
    result = subprocess.run([sys.executable, "program.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True True True\nNone\n"
    entries = db.list_traces(tmp_path / ".vexa" / "db.sqlite3")
    works = {}
    for entry in entries:
        trace, threads = records_by_thread(entry.path)
        assert trace.metadata["meta"]["config"]["use_monitoring"] is False
        works[trace.metadata["trace_name"]] = [record for record in threads["MainThread"] if record[1] == "work"]
    assert works == {"block": [("call", "work", None), ("return", "work", 2)],
                     "again": [("call", "work", None), ("return", "work", 3)]}


def test_a_block_inside_a_profiled_run_is_part_of_the_run_trace(tmp_path):
    (tmp_path / "program.py").write_text(BLOCK)
    result = subprocess.run([sys.executable, "-m", "vexa", "run", "--tracer", "profile", "program.py"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("False False False\n")  # the blocks were no traces of their own
    (entry,) = db.list_traces(tmp_path / ".vexa" / "db.sqlite3")
    _, threads = records_by_thread(entry.path)
    assert [record for record in threads["MainThread"] if record[1] == "work"] == [
        ("call", "work", None), ("return", "work", 2), ("call", "work", None), ("return", "work", 3)]


def test_a_flush_threshold_splits_a_profiled_run_into_segments(tmp_path):
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text("flush_subtree_mb = 0.05\n")
    (tmp_path / "program.py").write_text("def work(i):\n    return i * 2\n\nfor i in range(2000):\n    work(i)\n")
    result = subprocess.run([sys.executable, "-m", "vexa", "run", "--tracer", "profile", "program.py"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "flush_subtree_mb" not in result.stderr
    db_path = tmp_path / ".vexa" / "db.sqlite3"
    segments = db.segment_links(db_path)
    [main] = [entry for entry in db.list_traces(db_path) if entry.trace_id not in segments]
    assert len(segments) >= 2 and set(segments.values()) == {main.trace_id}
    markers = [r for _, r in reader.open_trace(main.path).iter_frames() if r.get("type") == "subtree_flushed"]
    assert {marker["flushed_trace_id"] for marker in markers} == set(segments)