"""`vexa run` records the program's Python child processes, each as a trace linked to its parent."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from vexa.format import reader
from vexa.store import db

PROGRAM = textwrap.dedent(
    """
    import multiprocessing, subprocess, sys
    from concurrent.futures import ProcessPoolExecutor

    def square(x):
        return x * x

    def main(how):
        if how == "subprocess":
            done = subprocess.run([sys.executable, "tool.py", "7"], capture_output=True, text=True)
            print("tool said", done.stdout.strip(), "and ended with", done.returncode)
        elif how == "executor":
            with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as executor:
                print(sorted(executor.map(square, range(8))))
        elif how == "terminate":
            # Leaving the block terminates the workers (SIGTERM) as soon as the work is done.
            with multiprocessing.get_context("fork").Pool(4) as pool:
                print(pool.map(square, range(8), chunksize=1))
        else:
            pool = multiprocessing.get_context(how).Pool(4)
            print(pool.map(square, range(8), chunksize=1))
            pool.close()
            pool.join()
        return 3

    if __name__ == "__main__":
        sys.exit(main(sys.argv[1]))
    """
)

TOOL = textwrap.dedent(
    """
    import os, sys

    def double(x):
        return 2 * x

    os.chdir(os.path.dirname(os.getcwd()))  # the store is found all the same
    print(double(int(sys.argv[1])))
    sys.exit(5)
    """
)


def python(cwd, *args, env=None, timeout=120):
    env = dict(os.environ if env is None else env, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, env=env, timeout=timeout)


def store(tmp_path):
    return tmp_path / ".vexa" / "db.sqlite3"


def calls(entry, name):
    trace = reader.open_trace(entry.path)
    return [frame for _, frame in trace.iter_frames() if frame["co_name"] == name and frame["event"] == "call"]


def wait_for_traces(tmp_path, count, timeout=20.0):
    """The store's traces once it holds ``count``: children may save after their parent ended."""
    deadline = time.monotonic() + timeout
    while True:
        entries = db.list_traces(store(tmp_path))
        if len(entries) >= count or time.monotonic() > deadline:
            return entries
        time.sleep(0.1)


@pytest.fixture
def program(tmp_path):
    (tmp_path / "prog.py").write_text(PROGRAM)
    (tmp_path / "tool.py").write_text(TOOL)
    return tmp_path


# (how the children start, the function they run, how many calls of it, how many child traces: the
# forkserver is a child too; terminated pool workers that had not started recording leave none)
CASES = [
    ("spawn", "square", 8, 4),
    ("forkserver", "square", 8, 5),
    ("fork", "square", 8, 4),
    ("terminate", "square", 8, None),
    ("executor", "square", 8, 2),
    ("subprocess", "double", 1, 1),
]


@pytest.mark.parametrize("how, function, count, children", CASES, ids=[case[0] for case in CASES])
def test_every_child_is_recorded_and_linked_to_its_parent(program, how, function, count, children):
    plain = python(program, "prog.py", how)
    traced = python(program, "-m", "vexa", "run", "prog.py", how)
    assert (traced.stdout, traced.returncode) == (plain.stdout, plain.returncode)
    assert plain.returncode == 3 and plain.stdout
    root_id = traced.stderr.split("vexa: trace ")[1].split()[0]

    # Pool workers and the forkserver may still be saving when the parent has ended.
    entries = wait_for_traces(program, 1 + (children or 1))
    by_id = {entry.trace_id: entry for entry in entries}
    links = db.process_links(store(program))
    assert root_id in by_id and root_id not in links
    recorded = 0
    for entry in entries:
        if entry.trace_id == root_id:
            assert calls(entry, "main") and not calls(entry, function)
            continue
        link = links[entry.trace_id]
        process = reader.open_trace(entry.path).metadata["process"]
        assert process["pid"] == link.pid and process["parent_trace_id"] == link.parent_trace_id
        assert process["lineage"][0] == root_id and link.parent_trace_id in by_id
        assert process["command_line"] and process["started_by"] in ("exec", "fork")
        if how == "fork":
            assert link.parent_trace_id == root_id and process["started_by"] == "fork"
            pool_line = PROGRAM.splitlines().index("        pool = multiprocessing.get_context(how).Pool(4)") + 1
            assert process["site"]["path"].endswith(f"prog.py:{pool_line}") and process["site"]["qualname"] == "main"
        recorded += len(calls(entry, function))
    assert recorded == count
    if children is not None:
        time.sleep(0.3)  # nothing more comes
        assert len(db.list_traces(store(program))) == 1 + children

    listing = python(program, "-m", "vexa", "traces").stdout.splitlines()
    root_line = next(index for index, line in enumerate(listing) if line.startswith(root_id))
    assert all(line.lstrip().startswith("└ trc_") for line in listing[root_line + 1 :])
    shown = python(program, "-m", "vexa", "show", root_id).stdout
    for trace_id in links:
        if links[trace_id].parent_trace_id == root_id:
            assert f"trace {trace_id}" in shown


def test_subprocess_child_output_and_status_pass_through(program):
    traced = python(program, "-m", "vexa", "run", "prog.py", "subprocess")
    assert traced.stdout == "tool said 14 and ended with 5\n"
    child = [entry for entry in db.list_traces(store(program)) if calls(entry, "double")]
    assert len(child) == 1
    metadata = reader.open_trace(child[0].path).metadata
    assert metadata["process"]["command_line"][1:] == ["tool.py", "7"]
    assert metadata["command_line_args"] == ["tool.py", "7"]


def test_no_children_records_only_the_parent(program):
    traced = python(program, "-m", "vexa", "run", "--no-children", "prog.py", "subprocess")
    assert traced.returncode == 3 and "tool said 14" in traced.stdout
    time.sleep(0.5)
    assert len(db.list_traces(store(program))) == 1
    assert db.process_links(store(program)) == {}


ENDINGS = textwrap.dedent(
    """
    import os, signal, subprocess, sys, time

    def child_work(how):
        return how

    if len(sys.argv) > 1:
        child_work(sys.argv[1])
        if sys.argv[1] == "os_exit":
            os._exit(4)
        print("ready", flush=True)
        time.sleep(60)

    def main():
        quick = subprocess.run([sys.executable, __file__, "os_exit"])
        slow = subprocess.Popen([sys.executable, __file__, "terminated"], stdout=subprocess.PIPE, text=True)
        assert slow.stdout.readline() == "ready\\n"
        slow.terminate()
        print(quick.returncode, slow.wait())

    main()
    """
)


def test_children_ending_by_os_exit_or_sigterm_save_their_traces(tmp_path):
    (tmp_path / "endings.py").write_text(ENDINGS)
    plain = python(tmp_path, "endings.py")
    traced = python(tmp_path, "-m", "vexa", "run", "endings.py")
    assert traced.stdout == plain.stdout == f"4 {-signal.SIGTERM}\n"
    entries = db.list_traces(store(tmp_path))
    ways = sorted(frame["locals"]["how"] for entry in entries for frame in calls(entry, "child_work"))
    assert ways == ["os_exit", "terminated"]
    assert len(db.process_links(store(tmp_path))) == 2


LEAK = textwrap.dedent(
    """
    import json, os, sys, time

    def parent_work():
        return 1

    parent_work()
    with open("environment.json", "w") as file:
        json.dump(dict(os.environ), file)
    # Wait while the test starts an unrelated interpreter with this environment.
    deadline = time.time() + 60
    while not os.path.exists("go") and time.time() < deadline:
        time.sleep(0.05)
    """
)

OUTSIDER = "def outsider():\n    return 2\n\noutsider()\n"


def test_an_unrelated_process_with_the_same_environment_records_nothing(tmp_path):
    (tmp_path / "leak.py").write_text(LEAK)
    (tmp_path / "outsider.py").write_text(OUTSIDER)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    recorder = subprocess.Popen([sys.executable, "-m", "vexa", "run", "leak.py"], cwd=tmp_path, env=env)
    try:
        deadline = time.monotonic() + 60
        while not (tmp_path / "environment.json").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        copied = json.loads((tmp_path / "environment.json").read_text())
        assert "VEXA_CHILDREN" in copied
        # While the run is live, and after it has ended.
        assert python(tmp_path, "outsider.py", env=copied).returncode == 0
        (tmp_path / "go").write_text("")
        assert recorder.wait(timeout=60) == 0
        assert python(tmp_path, "outsider.py", env=copied).returncode == 0
    finally:
        recorder.kill()
    entries = db.list_traces(store(tmp_path))
    assert len(entries) == 1 and calls(entries[0], "parent_work")
    assert not any(calls(entry, "outsider") for entry in entries)


OWN_HANDLER = textwrap.dedent(
    """
    import signal, subprocess, sys, time

    def on_term(signum, frame):
        print("child handled", signum, flush=True)
        sys.exit(7)

    if len(sys.argv) > 1:
        signal.signal(signal.SIGTERM, on_term)
        print("ready", flush=True)
        time.sleep(60)
    else:
        child = subprocess.Popen([sys.executable, __file__, "child"], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "ready\\n"
        child.terminate()
        print(child.stdout.read().strip(), child.wait())
    """
)


def test_a_child_with_its_own_sigterm_handler_keeps_it(tmp_path):
    (tmp_path / "own.py").write_text(OWN_HANDLER)
    plain = python(tmp_path, "own.py")
    traced = python(tmp_path, "-m", "vexa", "run", "own.py")
    assert traced.stdout == plain.stdout == f"child handled {int(signal.SIGTERM)} 7\n"
    assert len(wait_for_traces(tmp_path, 2)) == 2  # the child saved at its exit


FORK_FROM_THREAD = textwrap.dedent(
    """
    import multiprocessing, os, sys, threading

    def square(x):
        return x * x

    def forked_work():
        return 6

    main_thread = threading.current_thread()

    def joining():
        main_thread.join()  # the forked child has no running main thread: this returns at once
        print("joined", flush=True)

    def worker():
        with multiprocessing.get_context("fork").Pool(1) as pool:
            print(pool.map(square, [3]), flush=True)
        pid = os.fork()
        if pid:
            os.waitpid(pid, 0)
            return
        forked_work()
        thread = threading.Thread(target=joining)
        thread.start()
        thread.join()
        # The child ends with its last thread, without exit handlers.

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    """
)


def test_a_child_forked_from_a_thread_ends_as_it_would_untraced(tmp_path):
    (tmp_path / "threads.py").write_text(FORK_FROM_THREAD)
    plain = python(tmp_path, "-W", "ignore", "threads.py", timeout=60)
    traced = python(tmp_path, "-W", "ignore", "-m", "vexa", "run", "threads.py", timeout=60)
    assert traced.returncode == plain.returncode == 0
    assert traced.stdout == plain.stdout == "[9]\njoined\n"
    assert traced.stderr.count("forked from a thread other than the main thread") == 1
    entries = wait_for_traces(tmp_path, 2)
    # The pool's worker (it ends with os._exit) is recorded; the bare fork's child is not.
    assert sum(len(calls(entry, "square")) for entry in entries) == 1
    assert not any(calls(entry, "forked_work") for entry in entries)


FORKS = textwrap.dedent(
    """
    import os

    def child_work(n):
        return n

    def main():
        for n in range(2):
            pid = os.fork()
            if pid == 0:
                child_work(n)
                os._exit(0)
            os.waitpid(pid, 0)
        print("forked twice")

    main()
    """
)


def test_a_fork_does_not_find_vexas_writer_threads(tmp_path):
    # The writer threads pause around os.fork: the interpreter's check for a
    # multi-threaded fork (a DeprecationWarning on 3.12+) sees the program's
    # threads only, and the recording goes on after each fork.
    (tmp_path / "forks.py").write_text(FORKS)
    traced = python(tmp_path, "-W", "always::DeprecationWarning", "-m", "vexa", "run", "forks.py", timeout=60)
    assert traced.returncode == 0 and traced.stdout == "forked twice\n"
    assert "multi-threaded" not in traced.stderr
    entries = wait_for_traces(tmp_path, 3)
    assert sorted(frame["locals"]["n"] for entry in entries for frame in calls(entry, "child_work")) == [0, 1]
    assert sum(len(calls(entry, "main")) for entry in entries) == 1
