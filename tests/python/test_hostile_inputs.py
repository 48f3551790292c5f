"""Readers and the store given what an attacker or a hostile program leaves: shared values, crafted
sizes, escape sequences, planted links, foreign stores."""

import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import time

import msgpack
import pytest

from vexa.format import container, reader
from vexa.store import db, inventory

TRACE_ID = "trc_01ARYZ6S410000000000000000"
OTHER_ID = "trc_01ARYZ6S41000000000000000B"
# Below what the readers took before bounding their work (gigabytes).
MEMORY_LIMIT = 1 << 30
UNSAFE = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


def vexa(cwd, *args, memory=None, timeout=120):
    """Runs the command line in a subprocess, its address space capped at ``memory`` bytes."""
    prelude = ""
    if memory is not None:
        prelude = f"import resource; resource.setrlimit(resource.RLIMIT_AS, ({memory}, {memory})); "
    code = prelude + "import sys; from vexa.cli.main import main; sys.exit(main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, PYTHONIOENCODING="utf-8"))


def frame(event, name, frame_id, *, qualname=None, path="app.py:3", **fields):
    data = {"path": path, "co_name": name, "qualname": qualname or f"__main__.{name}", "event": event,
            "frame_id": f"frm_{frame_id:026d}", **fields, "timestamp": 1700000000.0 + frame_id, "type": "frame"}
    return msgpack.packb(data)


def thread(key, name, token):
    return token, msgpack.packb({"thread_id": key, "name": name, "ident": token, "native_id": token})


def trace_bytes(frames, *, trace_id=TRACE_ID, name="t", thread_name="MainThread"):
    metadata = container.metadata_payload(
        trace_id=trace_id, trace_name=name, current_thread_id="native_1", timestamp=1700000000.0,
        root_trace_id=trace_id, source="test", config={},
    )
    return container.build_container(trace_id, 1700000000.0, {"native_1": frames},
                                     thread_records=[thread("native_1", thread_name, 1)], metadata=metadata)


def save(tmp_path, data, trace_id=TRACE_ID):
    db.save_v3_trace_chunks(trace_id, (data,), db_path=tmp_path / ".vexa" / "db.sqlite3")
    return db.trace_file_path(trace_id, tmp_path / ".vexa" / "db.sqlite3")


# --- shared values ------------------------------------------------------------------

# a = [0]; 30 times: a = [a, a]. Each level's second item is a back-reference to the level
# completed just before: 2**30 paths through 218 bytes.
DOUBLING = b"\x92" * 30 + b"\x91\x00" + b"\xd6\x0b\x00\x00\x00\x00" * 30


def doubling_trace():
    placeholder = msgpack.packb(msgpack.ExtType(99, b"\x00"))
    call = frame("call", "f", 1, locals={"a": msgpack.ExtType(99, b"\x00")}).replace(placeholder, DOUBLING)
    return trace_bytes([call, frame("return", "f", 1, arg=None)])


@pytest.mark.parametrize("command", [
    ["show"], ["show", "--grep", "no such text"], ["export", "--format", "jsonl", "-o", "out.jsonl"],
    ["html", "-o", "out.html"], ["diff", TRACE_ID, TRACE_ID],
])
def test_a_value_naming_one_container_many_times_costs_what_its_bytes_do(tmp_path, command):
    save(tmp_path, doubling_trace())
    result = vexa(tmp_path, *command, memory=MEMORY_LIMIT, timeout=60)
    assert result.returncode == 0, result.stderr
    if command == ["show"]:
        assert "<repeated list of 2 items>" in result.stdout
    if command[0] == "export":
        (line, _) = (tmp_path / "out.jsonl").read_text().splitlines()
        assert "<repeated list of 2 items>" in line


def test_the_tree_decoder_marks_every_repeat_and_keeps_the_rest():
    from vexa import serialize

    value = serialize.decode_tree(DOUBLING)
    for _ in range(29):
        assert value[1] == serialize.Repeated("list", 2)
        value = value[0]
    assert value == [[0], serialize.Repeated("list", 1)]
    shared = serialize.decode_tree(msgpack.packb([msgpack.ExtType(9, bytes(4))] * 2), {0: [1, 2]})
    assert shared == [[1, 2], serialize.Repeated("list", 2)]


# --- escapes ----------------------------------------------------------------------------

HOSTILE = "\x1b[2J\x07\x00\u202e\r"


def test_show_and_traces_escape_what_the_program_wrote(tmp_path):
    frames = [
        frame("call", "f", 1, qualname=f"__main__.f{HOSTILE}", path=f"a{HOSTILE}.py:3",
              locals={"x": msgpack.ExtType(0, f"Obj({HOSTILE})".encode())}),
        frame("unwind", "f", 1, exception=msgpack.ExtType(0, f"ValueError('{HOSTILE}')".encode())),
    ]
    save(tmp_path, trace_bytes(frames, name=f"name{HOSTILE}", thread_name=f"worker{HOSTILE}"))
    for command in (["show"], ["traces"], ["show", "--grep", "Obj"]):
        result = vexa(tmp_path, *command)
        assert result.returncode == 0, result.stderr
        assert not UNSAFE.search(result.stdout), (command, result.stdout)
        assert "\\x1b[2J\\x07\\x00\\u202e\\r" in result.stdout, (command, result.stdout)


# --- crafted sizes ----------------------------------------------------------------------


def crafted(path, chunk_count, chunk_length, table=b"", *, complete=True):
    """A container with one frame chunk declaring ``chunk_count`` frames in ``chunk_length`` bytes, of
    which only ``table`` is written (the rest of the file is a hole)."""
    header = container.encode_header_payload(TRACE_ID, 1700000000.0)
    head = struct.pack("<8sHBBIII", reader.FILE_MAGIC, 3, 0, 0, 0, len(header), reader._crc(header)) + header
    chunk_at = len(head)
    with open(path, "wb") as file:
        file.write(head + container._record_header(reader.KIND_FRAME_CHUNK, 1, 0, chunk_count, chunk_length, 0))
        file.write(table)
        end = chunk_at + reader.RECORD_HEADER_SIZE + chunk_length
        file.truncate(end)
        if complete:
            entries = [[reader.KIND_FRAME_CHUNK, chunk_at, chunk_length, 1, 0, chunk_count]]
            file.seek(end)
            file.write(inventory._index_and_footer(end, entries, {1: [[0, 0, chunk_count]]}))


@pytest.mark.parametrize("command", [
    ["show"], ["show", "--limit", "5"], ["export", "--format", "jsonl", "-o", "out.jsonl"], ["html", "-o", "out.html"],
    ["diff", TRACE_ID, TRACE_ID],
])
def test_a_declared_two_gigabyte_chunk_is_never_read_whole(tmp_path, command):
    raw = tmp_path / ".vexa" / "raw"
    save(tmp_path, trace_bytes([]))  # makes the store and its row
    crafted(raw / f"{TRACE_ID}.vexa", 1, 2 << 30, b"\x00")
    result = vexa(tmp_path, *command, memory=MEMORY_LIMIT, timeout=60)
    assert "Traceback" not in result.stderr and "MemoryError" not in result.stderr, result.stderr
    assert "unexpected end of file" not in result.stderr + result.stdout
    assert "frame chunk lengths add up to 1 bytes but its payload has 2147483648" in result.stderr + result.stdout


def test_recover_checks_a_huge_snapshot_a_block_at_a_time(tmp_path):
    save(tmp_path, trace_bytes([]), OTHER_ID)
    snapshot = tmp_path / ".vexa" / "raw" / f".{TRACE_ID}.vexa.999999999.tmp"
    crafted(snapshot, 1, 2 << 30, b"\x00", complete=False)
    result = vexa(tmp_path, "recover", memory=MEMORY_LIMIT, timeout=60)
    assert result.returncode == 0, result.stderr
    assert f"recovered trace {TRACE_ID}" in result.stdout
    # The damaged chunk is dropped: what is registered is the header and the completion.
    assert db.find_trace(TRACE_ID, tmp_path / ".vexa" / "db.sqlite3").size < 4096


def test_limit_stops_reading_millions_of_frames(tmp_path):
    save(tmp_path, trace_bytes([]))
    crafted(tmp_path / ".vexa" / "raw" / f"{TRACE_ID}.vexa", 20_000_000, 20_000_000, b"\x00" * 20_000_000)
    result = vexa(tmp_path, "show", "--limit", "5", memory=MEMORY_LIMIT // 4, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("<undecodable record of 0 bytes: ") == 5
    assert "(stopped after 5 lines" in result.stdout


# --- the store trusts nothing on disk -------------------------------------------------------


def make_link(path, target):
    path.unlink(missing_ok=True)
    path.symlink_to(target)


@pytest.mark.parametrize("plant, command, needle", [
    (lambda store: os.chmod(store, 0o777), ["traces"], "other users may write to it (mode 777)"),
    (lambda store: os.chmod(store, 0o770), ["show"], "other users may write to it (mode 770)"),
    (lambda store: os.chown(store, 12345, -1), ["traces"], "belongs to user id 12345"),
    (lambda store: make_link(store / "db.sqlite3", store / "other.sqlite3"), ["traces"], "is a symbolic link"),
    (lambda store: make_link(store / "raw" / f"{TRACE_ID}.vexa", store / "raw" / f"{OTHER_ID}.vexa"),
     ["show", TRACE_ID], "is a symbolic link, not a trace file"),
    (lambda store: shutil.copy(store / "raw" / f"{OTHER_ID}.vexa", store / "raw" / f"{TRACE_ID}.vexa"),
     ["show", TRACE_ID], f"holds trace '{OTHER_ID}', not {TRACE_ID}"),
])
def test_a_planted_store_is_refused_in_one_line(tmp_path, plant, command, needle):
    if os.geteuid() != 0 and "chown" in repr(plant.__code__.co_names):
        pytest.skip("giving a directory away needs root")
    save(tmp_path, trace_bytes([], name="mine"))
    save(tmp_path, trace_bytes([], trace_id=OTHER_ID, name="theirs"), OTHER_ID)
    store = tmp_path / ".vexa"
    other = sqlite_file(store / "other.sqlite3")
    before = other.read_bytes()
    plant(store)
    (store / "config.toml").write_text("line_events = 5\n")  # applied, it would fail: it must not be read
    result = vexa(tmp_path, *command)
    assert result.stderr.count("\n") == 1 and needle in result.stderr, result.stderr
    if "db.sqlite3" in repr(plant.__code__.co_consts):
        # Not the database: the files are listed as they are, and the other database is untouched.
        assert result.returncode == 0 and TRACE_ID in result.stdout
    else:
        assert result.returncode == 1 and result.stdout == ""
    assert other.read_bytes() == before


def sqlite_file(path):
    import sqlite3

    connection = sqlite3.connect(path)
    with connection:
        connection.execute("CREATE TABLE IF NOT EXISTS theirs (x)")
    connection.close()
    return path


@pytest.mark.parametrize("damage", [b"", b"# nothing\n", None])
def test_an_empty_or_damaged_gitignore_is_repaired(tmp_path, damage):
    save(tmp_path, trace_bytes([]))
    ignore = tmp_path / ".vexa" / ".gitignore"
    if damage is None:
        make_link(ignore, tmp_path / "elsewhere")
    else:
        ignore.write_bytes(damage)
    save(tmp_path, trace_bytes([], trace_id=OTHER_ID), OTHER_ID)
    assert stat.S_ISREG(os.lstat(ignore).st_mode) and ignore.read_text() == db.GITIGNORE_TEXT
    assert not (tmp_path / "elsewhere").exists()
    assert [p.name for p in ignore.parent.iterdir() if p.name.startswith(".gitignore.")] == []


# --- clean beside saves -----------------------------------------------------------------------


def test_clean_leaves_a_trace_whose_row_is_not_written_yet(tmp_path):
    db_path = tmp_path / ".vexa" / "db.sqlite3"
    save(tmp_path, trace_bytes([], trace_id=OTHER_ID), OTHER_ID)
    # The tracer has renamed the file into place; its saver waits for the database.
    db.trace_file_path(TRACE_ID, db_path).write_bytes(trace_bytes([]))
    result = vexa(tmp_path, "clean", "--older-than", "0s", "--yes")
    assert result.returncode == 0, result.stderr
    assert db.trace_file_path(TRACE_ID, db_path).exists() and not db.trace_file_path(OTHER_ID, db_path).exists()
    result = vexa(tmp_path, "clean", TRACE_ID, "--yes")
    assert result.returncode == 1 and "is being saved" in result.stderr
    found = inventory.scan(db_path, timeout=0)
    later = time.time() + inventory._SAVE_MARGIN + 1
    assert [t.trace_id for t in inventory.select(found, older_than=0, now=later)] == [TRACE_ID]


def test_run_reports_a_saved_trace_as_saved_even_once_removed(tmp_path):
    program = tmp_path / "p.py"
    program.write_text(
        "import atexit, shutil\n"
        "from vexa.store import db\n"
        "real = db._register\n"
        "def register(trace_id, file, *rest):\n"
        "    real(trace_id, file, *rest)\n"
        "    file.unlink()  # a clean running beside, the moment the row is in\n"
        "db._register = register\n"
    )
    result = vexa(tmp_path, "run", str(program))
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[-1].endswith("was saved, and has since been removed from the store")


# --- recover's accounting -----------------------------------------------------------------------


def test_recover_drops_nothing_from_a_finished_snapshot(tmp_path):
    save(tmp_path, trace_bytes([]), OTHER_ID)
    snapshot = tmp_path / ".vexa" / "raw" / f".{TRACE_ID}.vexa.999999999.tmp"
    snapshot.write_bytes(trace_bytes([frame("call", "f", 1, locals={}), frame("return", "f", 1, arg=1)]))
    result = vexa(tmp_path, "recover")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"recovered trace {TRACE_ID}"
