"""The trace store as a user meets it: killed runs, database trouble, privacy, untrusted rows."""

import os
import signal
import sqlite3
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from vexa.format import reader
from vexa.store import db, inventory as store

TRACE_A = "trc_01JAAAAAAAAAAAAAAAAAAAAAAA"


def run(cwd, *args, env=None, **options):
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONIOENCODING="utf-8", **(env or {}))
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, env=environment,
                          timeout=120, **options)


def vexa(cwd, *args, **options):
    return run(cwd, "-m", "vexa", *args, **options)


def assert_clean_failure(result, *needles):
    """One "vexa:" line naming the problem, no traceback."""
    assert "Traceback" not in result.stderr, result.stderr
    lines = result.stderr.splitlines()
    assert lines and all(line.startswith("vexa") for line in lines), result.stderr
    for needle in needles:
        assert needle in result.stderr, result.stderr


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


# A program that records enough for the writer to stream chunks, then ends
# without saving.
KILLED = textwrap.dedent(
    """
    import os, signal, time

    def work(i):
        return i * 2

    for i in range(40000):
        work(i)
    time.sleep(1.0)  # let the writer put the sealed chunks on disk
    {ending}
    """
)
ENDINGS = {
    "SIGKILL": ("os.kill(os.getpid(), signal.SIGKILL)", -signal.SIGKILL),
    "SIGTERM": ("os.kill(os.getpid(), signal.SIGTERM)", -signal.SIGTERM),
    "os._exit": ("os._exit(3)", 3),
}


def killed_run(tmp_path, ending):
    code, status = ENDINGS[ending]
    (tmp_path / "prog.py").write_text(KILLED.format(ending=code))
    result = vexa(tmp_path, "run", "prog.py")
    assert result.returncode == status, result.stderr
    (snapshot,) = (tmp_path / ".vexa" / "raw").glob(".trc_*.tmp")
    return snapshot


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_a_killed_run_is_listed_shown_and_recovered(tmp_path, ending):
    snapshot = killed_run(tmp_path, ending)
    trace_id = snapshot.name[1:31]
    assert mode(snapshot) == 0o600
    prefix = reader.recover_records(snapshot.read_bytes())
    calls = [f for _, f in prefix.iter_frames() if f.get("co_name") == "work" and f["event"] == "call"]
    assert calls

    listing = vexa(tmp_path, "traces")
    assert listing.returncode == 0, listing.stderr
    head, incomplete = listing.stdout.split("Incomplete", 1)
    assert trace_id not in head and trace_id in incomplete

    shown = vexa(tmp_path, "show", trace_id[:20])
    assert shown.returncode == 0, shown.stderr
    assert "incomplete trace" in shown.stderr and "work(i=0)" in shown.stdout

    recovered = vexa(tmp_path, "recover")
    assert recovered.returncode == 0, recovered.stderr
    assert f"recovered trace {trace_id}" in recovered.stdout
    entry = db.find_trace(trace_id, tmp_path / ".vexa" / "db.sqlite3")
    trace = reader.open_trace(entry.path)  # complete now: footer, index and metadata
    assert trace.metadata["trace_id"] == trace_id and "recovered" in trace.metadata["meta"]["source"]
    assert {t: trace.raw_frames(t) for t in trace.thread_tokens()} == {
        t: prefix.raw_frames(t) for t in prefix.thread_tokens()
    }
    assert trace.values == prefix.values
    assert not list((tmp_path / ".vexa" / "raw").glob(".*.tmp"))
    assert mode(entry.path) == 0o600
    again = vexa(tmp_path, "traces")
    assert "Incomplete" not in again.stdout and trace_id in again.stdout
    assert "Nothing to recover" in vexa(tmp_path, "recover").stdout


def test_recover_keeps_whole_records_of_a_snapshot_cut_anywhere(tmp_path):
    from vexa.format.container import build_container

    frames = [bytes([0x81, 0xA1, 0x6B, i]) for i in range(100)]
    whole = build_container(TRACE_A, 5.0, {"native_1": frames}, values=[(0, b"\xa3abc")], metadata=b"\x80")
    index_at = whole.rindex(reader.RECORD_MAGIC)  # the index record: a snapshot never has one
    metadata_at = whole.rindex(reader.RECORD_MAGIC, 0, index_at)
    raw = tmp_path / ".vexa" / "raw"
    raw.mkdir(parents=True)
    header_end = 24 + int.from_bytes(whole[16:20], "little")
    for cut in (metadata_at, metadata_at - 3, header_end + 20, header_end, header_end - 5, 10):
        snapshot = raw / f".{TRACE_A}.vexa.999999999.0.tmp"
        snapshot.write_bytes(whole[:cut])
        if cut < header_end:
            with pytest.raises(store.RecoveryError, match="nothing to recover"):
                store.complete_snapshot(snapshot, "test")
            continue
        expected = reader.recover_records(whole[:cut])
        trace_id, dropped = store.complete_snapshot(snapshot, "test")
        completed = reader.open_trace(snapshot)
        assert trace_id == TRACE_A and completed.values == expected.values
        assert [completed.raw_frames(t) for t in completed.thread_tokens()] == [
            expected.raw_frames(t) for t in expected.thread_tokens()
        ]
        assert dropped == cut - (expected.records[-1].end if expected.records else header_end)


def test_traces_lists_unregistered_recording_and_missing_traces(tmp_path):
    from vexa.format.container import build_container

    db_path = tmp_path / ".vexa" / "db.sqlite3"
    saved, lost, unregistered = (f"trc_01JAAAAAAAAAAAAAAAAAAAAAA{c}" for c in "BCD")
    for trace_id in (saved, lost):
        db.save_v3_trace_chunks(trace_id, (build_container(trace_id, 1.0, {}, metadata=b"\x80"),), db_path=db_path)
    db.trace_file_path(lost, db_path).unlink()
    db.trace_file_path(unregistered, db_path).write_bytes(build_container(unregistered, 2.0, {}, metadata=b"\x80"))
    # A snapshot of this very process, which is running.
    (db_path.parent / "raw" / f".{TRACE_A}.vexa.{os.getpid()}.0.tmp").write_bytes(b"")

    found = store.scan(db_path)
    assert {t.trace_id: t.state for t in found.traces} == {
        saved: store.SAVED, lost: store.MISSING, unregistered: store.UNREGISTERED, TRACE_A: store.RECORDING
    }
    listing = vexa(tmp_path, "traces").stdout
    sections = listing.split("\n\n")
    assert saved in sections[0] and unregistered not in sections[0]
    assert [s.split("\n")[0].split(":")[0] for s in sections[1:]] == [
        "Not in the database (register them with", "Being recorded by a running process",
        "Listed in the database but their file is gone (python -m vexa clean removes them)",
    ]
    assert vexa(tmp_path, "show", unregistered).returncode == 0


# --- clean -----------------------------------------------------------------------


@pytest.fixture
def full_store(tmp_path):
    """A saved trace recorded long ago, a fresh one, an incomplete one and one being recorded."""
    from vexa.format.container import build_container

    db_path = tmp_path / ".vexa" / "db.sqlite3"
    old, new = "trc_01JAAAAAAAAAAAAAAAAAAAADDD", "trc_01JAAAAAAAAAAAAAAAAAAAANEW"
    db.save_v3_trace_chunks(old, (build_container(old, time.time() - 40 * 86400, {}, metadata=b"\x80"),),
                            db_path=db_path)
    db.save_v3_trace_chunks(new, (build_container(new, time.time(), {}, metadata=b"\x80"),), db_path=db_path)
    raw = db_path.parent / "raw"
    (raw / f".{TRACE_A}.vexa.999999999.0.tmp").write_bytes(b"")
    (raw / f".trc_01JAAAAAAAAAAAAAAAAAAAAREC.vexa.{os.getpid()}.0.tmp").write_bytes(b"")
    return tmp_path


def remaining(tmp_path):
    return sorted(t.trace_id[-3:] for t in store.scan(tmp_path / ".vexa" / "db.sqlite3").traces)


@pytest.mark.parametrize(
    "arguments, left",
    [
        (["--incomplete"], ["DDD", "NEW", "REC"]),
        (["--older-than", "30d"], ["AAA", "NEW", "REC"]),
        (["trc_01JAAAAAAAAAAAAAAAAAAAAN"], ["AAA", "DDD", "REC"]),
        (["--all"], ["REC"]),  # never what a running process is writing
    ],
)
def test_clean_removes_what_is_asked(full_store, arguments, left):
    result = vexa(full_store, "clean", "--yes", *arguments)
    assert result.returncode == 0, result.stderr
    assert remaining(full_store) == left
    assert "Removed" in result.stdout


def test_clean_asks_before_removing(full_store):
    everything = remaining(full_store)
    unconfirmed = vexa(full_store, "clean", "--all", stdin=subprocess.DEVNULL)
    assert unconfirmed.returncode == 1 and "--yes" in unconfirmed.stderr
    dry = vexa(full_store, "clean", "--all", "--dry-run")
    assert dry.returncode == 0 and "DDD" in dry.stdout
    assert remaining(full_store) == everything
    nothing = vexa(full_store, "clean", "--yes")
    assert nothing.returncode == 2 and "say what to remove" in nothing.stderr
    bad_age = vexa(full_store, "clean", "--older-than", "soon")
    assert bad_age.returncode == 2 and "not an age" in bad_age.stderr
    assert remaining(full_store) == everything


# --- database trouble ------------------------------------------------------------------

SCRIPT = "def f(x):\n    return x + 1\n\nprint(f(1))\n"


def test_a_damaged_database_costs_no_trace(tmp_path):
    (tmp_path / "p.py").write_text(SCRIPT)
    first = vexa(tmp_path, "run", "p.py")
    first_id = first.stderr.split()[2]
    db_path = tmp_path / ".vexa" / "db.sqlite3"
    db_path.write_bytes(b"this is not a database" * 100)

    listing = vexa(tmp_path, "traces")
    assert listing.returncode == 0 and first_id in listing.stdout
    assert_clean_failure(listing, "damaged", "file is not a database")

    traced = vexa(tmp_path, "run", "p.py")
    assert traced.returncode == 0 and traced.stdout == "2\n"
    assert "saved;" not in traced.stderr and "Traceback" not in traced.stderr
    (last,) = traced.stderr.splitlines()
    assert "not registered" in last and "file is not a database" in last
    second_id = last.split()[2]
    assert (tmp_path / ".vexa" / "raw" / f"{second_id}.vexa").is_file()
    shown = vexa(tmp_path, "show", second_id)
    assert shown.returncode == 0 and "f(x=1)" in shown.stdout

    db_path.rename(tmp_path / "damaged.sqlite3")
    recovered = vexa(tmp_path, "recover")
    assert recovered.returncode == 0, recovered.stderr
    assert {e.trace_id for e in db.list_traces(db_path)} == {first_id, second_id}


def test_a_locked_database_waits_as_configured(tmp_path):
    (tmp_path / "p.py").write_text(SCRIPT)
    assert vexa(tmp_path, "run", "p.py").returncode == 0
    config = tmp_path / ".vexa" / "config.toml"
    config.write_text(config.read_text().replace("sqlite_busy_timeout = 60", "sqlite_busy_timeout = 1"))
    holder = sqlite3.connect(tmp_path / ".vexa" / "db.sqlite3")
    holder.execute("BEGIN EXCLUSIVE")
    try:
        # In write-ahead-log mode readers never wait for a writer; a save waits, then says why it gave up.
        for command in (["traces"], ["show"]):
            result = vexa(tmp_path, *command)
            assert result.returncode == 0 and "locked" not in result.stderr, (command, result.stderr)
        started = time.monotonic()
        result = vexa(tmp_path, "run", "p.py")
        assert time.monotonic() - started < 20
        assert "database is locked (another process holds" in result.stderr
        assert "Traceback" not in result.stderr, result.stderr
    finally:
        holder.rollback()
        holder.close()


@pytest.mark.parametrize("stored_path", ["../../outside.vexa", "/dev/zero", f"raw/{TRACE_A}.vexa/../../x"])
def test_paths_in_the_database_are_not_trusted(tmp_path, stored_path):
    db_path = tmp_path / ".vexa" / "db.sqlite3"
    db.connect(db_path).close()
    (tmp_path / "outside.vexa").write_bytes(b"secret")
    with sqlite3.connect(db_path) as connection:
        connection.execute("INSERT INTO traces VALUES (?, 1.0, 1.0, ?, 6)", (TRACE_A, stored_path))
    assert db.list_traces(db_path) == []
    shown = vexa(tmp_path, "show", TRACE_A)
    assert shown.returncode == 1 and "secret" not in shown.stdout
    assert_clean_failure(shown, "no trace")


def test_the_reader_opens_regular_files_only():
    with pytest.raises(reader.ContainerError, match="not a regular file"):
        reader.open_trace("/dev/zero")
    with pytest.raises(reader.ContainerError, match="not a regular file"):
        reader.read_summary("/dev/zero")


@pytest.mark.parametrize("command", ["show", "clean", "recover"])
def test_an_absurd_id_gets_one_clean_line(tmp_path, command):
    (tmp_path / "p.py").write_text(SCRIPT)
    vexa(tmp_path, "run", "p.py")
    result = vexa(tmp_path, command, "trc_" + "A" * 100_000)
    assert result.returncode in (1, 2)
    assert_clean_failure(result, "not a trace id", "100,004 characters")
    assert len(result.stderr) < 300


# --- privacy and the working directory ----------------------------------------------


def test_the_store_is_private_and_ignored_by_git(tmp_path):
    (tmp_path / "p.py").write_text(SCRIPT)
    result = run(tmp_path, "-m", "vexa", "run", "p.py", preexec_fn=lambda: os.umask(0o022))
    assert result.returncode == 0, result.stderr
    store_dir = tmp_path / ".vexa"
    assert mode(store_dir) == mode(store_dir / "raw") == 0o700
    files = [store_dir / "db.sqlite3", store_dir / "config.toml", *(store_dir / "raw").iterdir()]
    assert len(files) == 3 and all(mode(file) == 0o600 for file in files), [(f, oct(mode(f))) for f in files]
    assert (store_dir / ".gitignore").read_text().splitlines()[-1] == "*"


def test_a_read_only_directory_runs_the_program_untraced(tmp_path):
    # /proc admits no new file even for root, unlike a directory without write permission.
    script = tmp_path / "p.py"
    script.write_text("import sys\nprint('out')\nsys.exit(7)\n")
    plain = run("/proc", str(script))
    traced = run("/proc", "-m", "vexa", "run", str(script))
    assert (traced.stdout, traced.returncode) == (plain.stdout, plain.returncode) == ("out\n", 7)
    (line,) = traced.stderr.splitlines()
    assert line.startswith("vexa: cannot record a trace in .vexa (") and line.endswith("the program runs untraced")


def test_show_renders_an_int_beyond_the_conversion_limit(tmp_path):
    (tmp_path / "big.py").write_text("def f(n):\n    return n\n\nf(10 ** 5000)\n")
    assert vexa(tmp_path, "run", "big.py").returncode == 0
    shown = vexa(tmp_path, "show")
    assert shown.returncode == 0, shown.stderr
    assert "f(n=<int of about 5,001 digits>)" in shown.stdout


def test_the_last_line_tells_when_the_trace_was_not_saved(tmp_path):
    import resource

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))

    (tmp_path / "p.py").write_text("def f(x):\n    return x\n\nfor i in range(20000):\n    f(i)\nprint('done')\n")
    result = run(tmp_path, "-m", "vexa", "run", "p.py", preexec_fn=limit_file_size)
    assert (result.stdout, result.returncode) == ("done\n", 0)
    last = result.stderr.splitlines()[-1]
    assert last.startswith("vexa: trace trc_") and "was not saved: " in last, result.stderr[-2000:]
    assert " saved;" not in result.stderr and "Traceback" not in result.stderr
    assert len(result.stderr.splitlines()) <= 4


def test_a_snapshot_locked_by_its_writer_is_never_completed(tmp_path):
    import fcntl

    raw = tmp_path / ".vexa" / "raw"
    raw.mkdir(parents=True)
    # A process id that runs nowhere here, as for a writer in another pid namespace.
    snapshot = raw / f".{TRACE_A}.vexa.999999999.0.tmp"
    snapshot.write_bytes(b"VEXATRC3")
    with open(snapshot, "rb") as writer:
        fcntl.flock(writer, fcntl.LOCK_EX)
        (trace,) = store.scan(tmp_path / ".vexa" / "db.sqlite3").traces
        assert trace.state == store.RECORDING
        with pytest.raises(store.RecoveryError, match="still writing"):
            store.complete_snapshot(snapshot, "test")
    assert snapshot.read_bytes() == b"VEXATRC3"


def test_a_running_writer_locks_its_snapshot(tmp_path):
    (tmp_path / "p.py").write_text(
        "import os, sys\n\ndef f(i):\n    return i\n\nfor i in range(20000):\n    f(i)\n"
        "print(os.listdir('.vexa/raw'), flush=True)\nsys.stdin.readline()\n"
    )
    process = subprocess.Popen([sys.executable, "-m", "vexa", "run", "p.py"], cwd=tmp_path, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert ".tmp" in process.stdout.readline()
        (trace,) = store.scan(tmp_path / ".vexa" / "db.sqlite3").traces
        assert trace.state == store.RECORDING
        assert store._locked_by_writer(trace.path)
    finally:
        process.communicate("\n", timeout=60)
    assert process.returncode == 0


# --- import ----------------------------------------------------------------------


def test_import_copies_traces_privately_with_their_links_and_never_overwrites(tmp_path):
    import msgpack

    from vexa.format.container import build_container

    def container(trace_id, metadata):
        return build_container(trace_id, time.time(), {}, metadata=msgpack.packb(metadata))

    parent, child, segment, present = (f"trc_01JAAAAAAAAAAAAAAAAAAAA{tail}" for tail in ("PAR", "CHD", "SEG", "HER"))
    link = {"pid": 42, "parent_pid": 7, "parent_trace_id": parent, "lineage": [parent], "started_by": "celery",
            "started_at": 1.5, "site": None, "task": {"name": "jobs.add", "id": "t-1", "host": "worker-1"}}
    source = tmp_path / "worker" / ".vexa" / "db.sqlite3"
    for trace_id, metadata in ((child, {"trace_name": "jobs.add", "process": link}), (segment, {}), (present, {})):
        db.save_v3_trace_chunks(trace_id, (container(trace_id, metadata),), db_path=source)
    db._save_segment_link(segment, child, db_path=source)
    (source.parent / "raw" / f".{TRACE_A}.vexa.999999999.0.tmp").write_bytes(b"")  # incomplete
    loose = tmp_path / "loose"
    loose.mkdir()
    (loose / f"{parent}.vexa").write_bytes(container(parent, {"trace_name": "enqueue"}))
    (loose / f"{TRACE_A}.vexa").write_bytes(container(child, {}))  # renamed: holds another trace
    (loose / "notes.vexa").write_bytes(b"not a trace")
    home = tmp_path / "home"
    db.save_v3_trace_chunks(present, (container(present, {"trace_name": "mine"}),), db_path=home / ".vexa" / "db.sqlite3")
    mine = db.trace_file_path(present, home / ".vexa" / "db.sqlite3").read_bytes()

    result = vexa(home, "import", str(source), str(loose))
    assert result.returncode == 1
    assert sorted(result.stdout.splitlines()) == sorted(
        [f"imported trace {trace_id}" for trace_id in (parent, child, segment)] + ["3 traces imported into .vexa"])
    problems = result.stderr.splitlines()
    assert len(problems) == 4, result.stderr
    assert_clean_failure(result, f"trace {present} is already in this store; left as it is",
                         "1 incomplete trace not imported (python -m vexa recover in that store completes them)",
                         f"holds trace {child}, not {TRACE_A}; it was copied or renamed",
                         "notes.vexa: not a trace file")
    target = home / ".vexa" / "db.sqlite3"
    assert db.trace_file_path(present, target).read_bytes() == mine
    for trace_id in (parent, child, segment):
        copy = db.trace_file_path(trace_id, target)
        assert mode(copy) == 0o600
        assert reader.read_file_header(copy)["trace_id"] == trace_id
    links = db.process_links(target)
    assert list(links) == [child] and links[child].parent_trace_id == parent and links[child].details == link
    assert db.segment_links(target) == {segment: child}
    listing = vexa(home, "traces").stdout
    assert f"└ {child}" in listing and f"  └ {segment}" in listing
