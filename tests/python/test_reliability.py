"""Running under Vexa changes nothing the program can see, and trouble costs at most what it touches.

Hostile values, odd threads, subinterpreters, looping or exiting reprs, pending signals and an unwritable
trace file, each against a real monitor (in this process, or a real `vexa run` in a child process).
"""

import gc
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from conftest import run_traced
from vexa import _vexa
from vexa import _vexa_testing as testing
from vexa import serialize
from vexa.format import reader
from vexa.recording import monitoring
from vexa.store import db

MAIN_KEY = f"native_{threading.get_native_id()}"


@pytest.fixture
def record(db_path, caplog):
    """Runs a function under a fresh monitor; returns the decoded frames of this thread and asserts that the
    tracer logged nothing."""

    def run(function, *args, config=None):
        monitor = monitoring.create_monitor(db_path, config or {}, "test")
        with caplog.at_level(logging.WARNING, logger="vexa"):
            run_traced(monitor, function, *args)
            data = monitor.build_trace()
        assert [r for r in caplog.records if r.name == "vexa"] == []
        trace = reader.open_trace(data, ext_hook=serialize.ext_hook)
        return trace, trace.frames(MAIN_KEY)

    return run


def events(frames, name):
    return [f for f in frames if f["co_name"] == name]


def run_cli(cwd, program, *, env=None, preexec_fn=None, timeout=120):
    (cwd / "prog.py").write_text(textwrap.dedent(program))
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))
    return subprocess.run([sys.executable, "-m", "vexa", "run", "prog.py"], cwd=cwd, capture_output=True,
                          text=True, env=environment, timeout=timeout, preexec_fn=preexec_fn)


# --- values that cannot be recorded ------------------------------------------------------------------------


class RaisingAttributes:
    def __getattribute__(self, name):
        raise RuntimeError("no attributes here")


class Target:
    pass


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def dead_proxy():
    target = Target()
    proxy = weakref.proxy(target)
    del target
    return proxy


FAILING_VALUES = {
    "nested 100,000 deep": (lambda: nested(100_000), "list could not be recorded: ValueError"),
}


def take(value):
    inner = value
    return 7


def after():
    return 8


@pytest.mark.parametrize("make, marker", FAILING_VALUES.values(), ids=FAILING_VALUES.keys())
def test_a_value_that_cannot_be_recorded_becomes_a_marker(record, capfd, make, marker):
    value = make()

    def program():
        take(value)
        after()

    # Every item recorded: a bounded encoding would stop long before the failure.
    _, frames = record(program, config={"max_value_items": False})
    assert [(f["event"], f["co_name"]) for f in frames] == [
        ("call", "program"), ("call", "take"), ("return", "take"), ("call", "after"), ("return", "after"),
        ("return", "program"),
    ]
    call, back = events(frames, "take")
    for recorded in (call["locals"]["value"], back["locals"]["inner"]):
        assert isinstance(recorded, serialize.UnrecordedValue) and marker in recorded
    assert back["arg"] == 7
    assert capfd.readouterr() == ("", "")


LOOKUPS = []


class Logged:
    def __getattribute__(self, name):
        LOOKUPS.append(name)
        return object.__getattribute__(self, name)


class LoggedWithRepr(Logged):
    def __repr__(self):
        return "LoggedWithRepr()"


class LoggedDict(Logged, dict):
    pass


class LoggedTuple(Logged, tuple):
    pass


class LoggedInt(Logged, int):
    pass


class ClaimsToBeADict(Logged):
    __class__ = dict  # what isinstance() would believe


class LoggedModule(type(sys)):
    def __getattribute__(self, name):
        LOOKUPS.append(name)
        return type(sys).__getattribute__(self, name)


def lazy_module():
    module = type(sys)("lazy")
    module.__getattr__ = lambda name: LOOKUPS.append(name) or "loaded"  # a module's own hook for missing names
    return module


# Each value as the untraced program's own repr() shows it; recording must run none of its attribute hooks.
HOOKED_VALUES = {
    "plain": (Logged, None),
    "own repr": (LoggedWithRepr, "LoggedWithRepr()"),
    "dict subclass": (lambda: LoggedDict(a=1), {"a": 1}),
    "tuple subclass": (lambda: LoggedTuple((1, 2)), (1, 2)),
    "int subclass": (lambda: LoggedInt(5), 5),
    "claims another class": (ClaimsToBeADict, None),
    "dead weak proxy": (dead_proxy, None),
    "every attribute raises": (RaisingAttributes, None),
    "module subclass": (lambda: LoggedModule("logged"), "<module 'logged'>"),
    "module with __getattr__": (lazy_module, "<module 'lazy'>"),
}


@pytest.mark.parametrize("lightweight", [False, True], ids=["repr", "lightweight"])
@pytest.mark.parametrize("make, shown", HOOKED_VALUES.values(), ids=HOOKED_VALUES.keys())
def test_recording_a_value_runs_none_of_its_attribute_hooks(record, make, shown, lightweight):
    value = make()
    LOOKUPS.clear()
    _, frames = record(take, value, config={"lightweight_repr": lightweight})
    assert LOOKUPS == []
    recorded = events(frames, "take")[0]["locals"]["value"]
    if shown is None:  # the default repr, or in lightweight mode the type's name
        shown = f"<{type(value).__qualname__} object {id(value)}>" if lightweight else repr(value)
    elif lightweight and isinstance(shown, str):
        shown = f"<{type(value).__qualname__} object {id(value)}>"
    assert recorded == shown
    # The host's own encoder, byte for byte the same, asks no more of the value.
    assert serialize.dump_msgpack(value, lightweight) == _vexa._native_dump_msgpack(value, lightweight)
    assert LOOKUPS == []


def test_show_renders_the_marker():
    from vexa.reading import show

    value = serialize.ext_hook(13, b"list could not be recorded: ValueError: recursion limit exceeded.")
    assert show.short(value) == "<list could not be recorded: ValueError: recursion limit exceeded.>"


# --- reprs that loop, exit or meet a signal ------------------------------------------------------------------


class Looping:
    calls = 0

    def __repr__(self):
        type(self).calls += 1
        while True:
            pass


def test_a_looping_repr_is_abandoned_and_its_type_remembered(record):
    previous = testing.set_repr_time_budget(0.3)
    try:
        started = time.monotonic()
        _, frames = record(take, Looping())
        record(take, Looping())
        elapsed = time.monotonic() - started
    finally:
        testing.set_repr_time_budget(previous)
    call, back = events(frames, "take")
    assert isinstance(call["locals"]["value"], serialize.FailedRepr)
    assert call["locals"]["value"] == f"{__name__}.Looping"
    assert Looping.calls == 1  # the second value of the type is not repr'd again
    assert elapsed < 5


class Exiting:
    def __init__(self, error):
        self.error = error

    def __repr__(self):
        raise self.error


@pytest.mark.parametrize("error", [SystemExit(3), KeyboardInterrupt()], ids=["SystemExit", "KeyboardInterrupt"])
def test_a_repr_raising_a_base_exception_is_only_that_repr_failing(record, error):
    _, frames = record(take, Exiting(error))
    call, back = events(frames, "take")
    assert call["locals"]["value"] == f"{__name__}.Exiting"
    assert isinstance(call["locals"]["value"], serialize.FailedRepr)
    assert back["arg"] == 7


# --- object lifetimes ------------------------------------------------------------------------------------------


def work():
    return 1


def test_a_finished_thread_is_not_kept_alive(db_path):
    monitor = monitoring.create_monitor(db_path, {}, "test")

    def program():
        thread = threading.Thread(target=work, name="short-lived")
        thread.start()
        thread.join()
        return weakref.ref(thread)

    refs = []
    run_traced(monitor, lambda: refs.append(program()))
    gc.collect()
    assert refs[0]() is None
    trace = reader.open_trace(monitor.build_trace())
    (record_,) = [t for t in trace.threads if t["name"] == "short-lived"]
    assert record_["is_alive"] is False and record_["ident"] is not None


def rebinds(argument, probe):
    argument = weakref.ref(argument)
    gc.collect()
    probe.append(argument() is None)


def test_an_argument_rebound_by_its_function_is_freed(record):
    probe = []
    record(lambda: rebinds(Target(), probe))
    assert probe == [True]


# --- threads ---------------------------------------------------------------------------------------------------


class DeniesLife(threading.Thread):
    def is_alive(self):
        raise RuntimeError("thread is not alive")


def test_an_odd_thread_costs_at_most_its_own_record(db_path):
    monitor = monitoring.create_monitor(db_path, {}, "test")

    def program():
        thread = DeniesLife(target=work, name="odd")
        thread.start()
        thread.join()
        done = threading.Event()
        import _thread

        _thread.start_new_thread(lambda: (work(), done.set()), ())  # a foreign thread: a _DummyThread
        done.wait()
        time.sleep(0.05)
        return thread

    kept = []
    run_traced(monitor, lambda: kept.append(program()))
    trace = reader.open_trace(monitor.build_trace())
    names = {t["name"]: t for t in trace.threads}
    assert names["odd"]["is_alive"] is False
    assert len(trace.threads) == 3


# --- the process as a whole ------------------------------------------------------------------------------------

SUBINTERPRETER = """
    try:
        import _interpreters as interpreters
        run = interpreters.exec
    except ImportError:
        import _xxsubinterpreters as interpreters
        run = interpreters.run_string

    def work(x):
        return x

    interpreter = interpreters.create()
    run(interpreter, "x = 1")
    interpreters.destroy(interpreter)
    work(1)
    print("done")
"""


def test_a_program_with_a_subinterpreter_is_saved(tmp_path):
    result = run_cli(tmp_path, SUBINTERPRETER)
    assert (result.returncode, result.stdout) == (0, "done\n"), result.stderr
    (entry,) = db.list_traces(tmp_path / ".vexa" / "db.sqlite3")
    trace = reader.open_trace(entry.path)
    assert ["work"] == [f["co_name"] for _, f in trace.iter_frames() if f["event"] == "call" and f["co_name"] == "work"]


MANY_CALLS = """
    import sys

    def step(i):
        return i

    for i in range(200_000):
        step(i)
    print("finished", file=sys.stderr)
    print("done")
"""


def limit_file_size():
    import resource

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (300_000, 300_000))


def test_an_unwritable_trace_file_is_told_once_and_stops_recording(tmp_path):
    # The program's own stderr is a pipe, which the file-size limit does not touch.
    result = run_cli(tmp_path, MANY_CALLS, preexec_fn=limit_file_size)
    assert (result.returncode, result.stdout) == (0, "done\n")
    lines = result.stderr.splitlines()
    assert "finished" in lines
    assert len(lines) <= 5, result.stderr[:2000]
    stopped = [line for line in lines if "stopped recording" in line]
    assert len(stopped) == 1 and "File too large" in stopped[0]
    assert "Unexpected exception" not in result.stderr


def test_a_read_only_trace_directory_is_told_once(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only directories")
    raw = tmp_path / ".vexa" / "raw"
    raw.mkdir(parents=True)
    raw.chmod(0o500)
    try:
        result = run_cli(tmp_path, MANY_CALLS)
    finally:
        raw.chmod(0o700)
    assert (result.returncode, result.stdout) == (0, "done\n")
    assert len(result.stderr.splitlines()) <= 5 and "Permission denied" in result.stderr


FORK_AFTER_A_REPR = """
    import os

    class Shown:
        def __repr__(self):
            return "Shown()"

    def work(value):
        return 1

    work(Shown())
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    print("done")
"""


def test_the_repr_watchdog_is_gone_before_the_program_forks(tmp_path):
    # os.fork warns about every other thread of the process: the watchdog must not be one.
    result = run_cli(tmp_path, FORK_AFTER_A_REPR)
    assert (result.returncode, result.stdout) == (0, "done\n")
    assert "multi-threaded" not in result.stderr


class NeverShown:
    __vexa_repr__ = False

    def __repr__(self):
        raise AssertionError("Vexa called a __repr__ it was told to leave alone")


class AlsoNeverShown(NeverShown):
    pass


@pytest.mark.parametrize("cls", [NeverShown, AlsoNeverShown])
def test_a_class_can_opt_out_of_its_repr(record, cls):
    value = cls()
    _, frames = record(take, value)
    shown = events(frames, "take")[0]["locals"]["value"]
    assert isinstance(shown, serialize.ReprText)
    assert shown == object.__repr__(value)


SIGINT_THEN_RESUME = """
    import _testcapi

    class Holder:
        def generator1(self):
            return (yield from self.generator2())

        def generator2(self):
            try:
                yield
            except KeyboardInterrupt:
                return "PASSED"
            return "FAILED"

    gen = Holder().generator1()
    gen.send(None)
    try:
        _testcapi.raise_SIGINT_then_send_None(gen)  # SIGINT pending while the tracer records the resumes
    except StopIteration as stop:
        print(stop.value)
"""


def test_a_signal_pending_at_an_event_reaches_the_program_where_it_would_untraced(tmp_path):
    pytest.importorskip("_testcapi")
    result = run_cli(tmp_path, SIGINT_THEN_RESUME)
    assert (result.returncode, result.stdout) == (0, "PASSED\n"), result.stderr


# --- interrupts and full disks while saving -----------------------------------------------------------------

WORK_THEN_LAST_LINE = """
    import sys, threading

    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    worker = threading.Thread(target=fib, args=(20,))
    worker.start()
    fib(21)
    worker.join()
    print("last line", flush=True)
"""


@pytest.mark.parametrize("delay_ms", [0, 2, 5, 8])
def test_a_ctrl_c_while_saving_is_held_until_the_trace_is_saved(tmp_path, delay_ms):
    (tmp_path / "prog.py").write_text(textwrap.dedent(WORK_THEN_LAST_LINE))
    process = subprocess.Popen([sys.executable, "-m", "vexa", "run", "prog.py"], cwd=tmp_path, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert process.stdout.readline() == "last line\n"
    time.sleep(delay_ms / 1000)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=120)
    # Delivered after the save, the interrupt ends the run as an uncaught Ctrl-C does (or, arriving once
    # the save is over, as it ends an interpreter that is exiting).
    assert process.returncode in (-signal.SIGINT, 0), stderr
    saved = [line for line in stderr.splitlines() if line.startswith("vexa: trace ")]
    assert len(saved) == 1 and " saved; show it with" in saved[0], stderr
    trace_id = saved[0].split()[2]
    assert db.find_trace(trace_id, tmp_path / ".vexa" / "db.sqlite3").trace_id == trace_id
    assert "vexa" not in stderr.replace(saved[0], "") and "subprocess" not in stderr, stderr


# --- programs that fight back: the same outcome traced as untraced ----------------------------------------

CLOSES_STDERR = """
    import os
    os.close(2)
    print("out")
"""

FINALIZED_AT_SHUTDOWN = """
    import atexit, gc, sys
    gc.set_threshold(1)  # any garbage collection during the save would find an orphaned module

    class Late:
        def __del__(self):
            print("finalized at shutdown:", sys.is_finalizing(), flush=True)

    late = Late()
    atexit.register(print, "atexit ran")
    print("end of program")
"""

RECURSES = """
    import sys

    def down(n):
        return down(n + 1)

    print(sys.getrecursionlimit())
    down(0)
"""

LOOKED_UP = """
    lookups = []

    class Hooked:
        def __getattribute__(self, name):
            lookups.append(name)
            return object.__getattribute__(self, name)

    class HookedDict(Hooked, dict):
        pass

    def take(value, mapping):
        return value

    for _ in range(3):
        take(Hooked(), HookedDict(a=1))
    print(lookups)
"""

AS_UNTRACED = {
    "standard error closed": (CLOSES_STDERR, False),
    "finalized at shutdown": (FINALIZED_AT_SHUTDOWN, False),
    "finalized at shutdown, -m": (FINALIZED_AT_SHUTDOWN, True),
    "recursion depth": (RECURSES, False),
    "recursion depth, -m": (RECURSES, True),
    "attribute hooks": (LOOKED_UP, False),
}


def program_lines(stderr):
    return [line for line in stderr.splitlines() if not line.startswith("vexa: ")]


@pytest.mark.parametrize("program, as_module", AS_UNTRACED.values(), ids=AS_UNTRACED.keys())
def test_the_program_ends_as_it_does_untraced(tmp_path, program, as_module):
    (tmp_path / "prog.py").write_text(textwrap.dedent(program))
    target = ["-m", "prog"] if as_module else ["prog.py"]
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    untraced, traced = (subprocess.run([sys.executable, *vexa, *target], cwd=tmp_path, capture_output=True,
                                       text=True, env=environment, timeout=120)
                        for vexa in ([], ["-m", "vexa", "run"]))
    assert (traced.returncode, traced.stdout) == (untraced.returncode, untraced.stdout), traced.stderr
    # The same traceback, to the count of repeated lines.
    assert program_lines(traced.stderr) == program_lines(untraced.stderr)


def test_standard_error_whose_reader_is_gone_does_not_change_the_exit_status(tmp_path):
    (tmp_path / "prog.py").write_text("print('out')\n")
    statuses = []
    for vexa in ([], ["-m", "vexa", "run"]):
        read, write = os.pipe()
        os.close(read)
        try:
            statuses.append(subprocess.run([sys.executable, *vexa, "prog.py"], cwd=tmp_path, stdout=subprocess.PIPE,
                                           stderr=write, timeout=120).returncode)
        finally:
            os.close(write)
    assert statuses == [0, 0]


def test_a_run_ended_by_os_exit_leaves_a_snapshot_that_recover_completes(tmp_path):
    result = run_cli(tmp_path, """
        import os

        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)

        fib(15)
        os._exit(3)
    """)
    assert (result.returncode, result.stderr) == (3, "")
    (snapshot,) = (tmp_path / ".vexa" / "raw").iterdir()
    assert snapshot.name.endswith(".tmp") and snapshot.stat().st_size > 0
    recovered = subprocess.run([sys.executable, "-m", "vexa", "recover"], cwd=tmp_path, capture_output=True,
                               text=True, timeout=120)
    assert recovered.returncode == 0 and "recovered trace" in recovered.stdout + recovered.stderr, recovered


FILLS_THE_DISK = """
    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    fib(25)  # some 60 MB of trace on a 20 MiB disk
    with open("mine.bin", "wb") as file:
        file.write(b"x" * (4 << 20))
    print("wrote mine.bin")
"""


def on_a_small_disk(tmp_path, *command):
    """Runs ``command`` in a private mount namespace whose working directory is a fresh 20 MiB tmpfs."""
    disk = tmp_path / "disk"
    disk.mkdir(parents=True)
    script = f'mount -t tmpfs -o size=20m tmpfs "{disk}" && cd "{disk}" && exec "$@"'
    return subprocess.run(["unshare", "--map-root-user", "--mount", "sh", "-c", script, "sh", *command],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


def test_a_full_disk_stops_recording_and_gives_the_space_back_at_once(tmp_path):
    probe = subprocess.run(["unshare", "--map-root-user", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.decode().strip()}")
    program = textwrap.dedent(FILLS_THE_DISK)
    untraced = on_a_small_disk(tmp_path / "untraced", sys.executable, "-c", program)
    assert (untraced.returncode, untraced.stdout) == (0, "wrote mine.bin\n"), untraced.stderr
    # The program's own later write finds the space the trace took, and Vexa tells one line.
    traced = on_a_small_disk(tmp_path / "traced", "sh", "-c",
                             f'printf "%s" "$1" > prog.py && "{sys.executable}" -m vexa run prog.py'
                             ' && ls -A .vexa/raw', "sh", program)
    assert traced.returncode == 0, traced.stderr
    assert traced.stdout == "wrote mine.bin\n"  # and nothing is left in .vexa/raw
    lines = traced.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vexa: ") and "No space left on device" in lines[0], lines
