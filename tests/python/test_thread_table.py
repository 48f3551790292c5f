"""The threads a trace lists: exactly those that recorded in it, whichever tracer recorded it, however many
traces one process saves and however many threads ended before."""

import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import run_traced
from vexa.format import reader
from vexa.recording import monitoring, profiling
from vexa.store import db


def work(n):
    return n + 1


def run_threads(names):
    threads = [threading.Thread(target=work, args=(1,), name=name) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def listed(trace):
    return {thread["name"] for thread in trace.threads}


def recorded_work(trace):
    """Thread name -> how many times it recorded a call of work()."""
    out = {}
    for thread in trace.threads:
        calls = [r for r in trace.frames(thread["thread_id"]) if r.get("co_name") == "work" and r["event"] == "call"]
        if calls:
            out[thread["name"]] = len(calls)
    return out


@pytest.fixture(params=["monitor", "profile"])
def tracer(request, db_path):
    """(build_trace, record): the profiler records from its start to the test's end; the monitor only inside
    record()."""
    if request.param == "monitor":
        monitor = monitoring.create_monitor(db_path, {}, "test")
        yield monitor.build_trace, lambda function: run_traced(monitor, function)
        return
    profiler = profiling.create_profiler(db_path, {}, "test")
    profiler.start()
    try:
        yield profiler.build_trace, lambda function: function()
    finally:
        profiler.stop()


def test_each_trace_lists_only_the_threads_that_recorded_in_it(tracer):
    build_trace, record = tracer
    main = threading.current_thread().name
    rounds = [["first-a", "first-b"], [], ["third-a"]]
    for names in rounds:
        record(lambda names=names: (work(0), run_threads(names)))
        trace = reader.open_trace(build_trace())
        assert listed(trace) == {main, *names}
        assert recorded_work(trace) == {main: 1, **{name: 1 for name in names}}
    # A thread that outlives a trace and records again is listed again, once.
    gate, done = threading.Event(), threading.Event()

    def long_lived():
        work(1)
        gate.wait()
        work(2)
        done.set()

    record(lambda: (threading.Thread(target=long_lived, name="long").start(), work(0)))
    first = reader.open_trace(build_trace())
    record(lambda: (gate.set(), done.wait(), work(0)))
    second = reader.open_trace(build_trace())
    assert listed(first) == listed(second) == {main, "long"}
    assert [thread["name"] for thread in second.threads].count("long") == 1


SUITE = textwrap.dedent(
    """
    import threading

    def work(n):
        return n + 1

    def run_threads(prefix, count):
        threads = [threading.Thread(target=work, args=(i,), name=f"{prefix}-{i}") for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def test_many():
        run_threads("many", 5)

    def test_alone():
        assert work(1) == 2

    def test_few():
        run_threads("few", 2)
    """
)


@pytest.mark.parametrize(
    "command",
    [["-m", "vexa", "run"], ["-m", "vexa", "run", "--tracer", "profile"]],
    ids=["monitor", "profile-hook"],
)
def test_a_test_trace_lists_the_threads_of_its_own_test(tmp_path, command):
    (tmp_path / "test_suite.py").write_text(SUITE)
    result = subprocess.run([sys.executable, *command, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_suite.py"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    threads = {}
    for entry in db.list_traces(tmp_path / ".vexa" / "db.sqlite3"):
        trace = reader.open_trace(entry.path)
        threads[trace.metadata["trace_name"]] = listed(trace)
    assert threads == {
        "test_many": {"MainThread", *(f"many-{i}" for i in range(5))},
        "test_alone": {"MainThread"},
        "test_few": {"MainThread", "few-0", "few-1"},
    }
