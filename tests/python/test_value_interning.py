"""Large str and bytes values recurring from record to record are stored once per
trace (a published value) and written as EXT 9 references: decoded with the
host reader and with msgpack, checked against the values the program held."""

import os

import msgpack
import pytest

from conftest import run_traced
from vexa.format import reader

REFERENCE = b"\xd6\x09"


def passes(value, times):
    def take(x):
        return len(x)

    def run():
        for _ in range(times):
            take(value)

    return run


def take_records(trace):
    """The records of ``take`` as the tracer wrote them, with their decoded form."""
    out = []
    for token in trace.thread_tokens():
        for raw, record in zip(trace.raw_frames(token), trace.frames(token)):
            if record.get("co_name") == "take":
                out.append((raw, record))
    return out


def holding(trace, value):
    """Every record with ``value`` among its locals, raw and decoded, in order."""
    out = []
    for token in trace.thread_tokens():
        for raw, record in zip(trace.raw_frames(token), trace.frames(token)):
            if any(v == value for v in (record.get("locals") or {}).values()):
                out.append((raw, record))
    return out


def value_records(trace):
    return [record for record in trace.iter_records() if record.kind == reader.KIND_VALUE]


def test_a_value_is_inline_twice_then_a_reference(make_monitor):
    monitor = make_monitor({"max_value_items": False})
    text = "x" * 10240
    run_traced(monitor, passes(text, 3))
    trace = reader.open_trace(monitor.build_trace())
    records = holding(trace, text)
    # run's call and return, take's three calls and returns.
    assert [(record["co_name"], record["event"]) for _, record in records] == (
        [("run", "call")] + [("take", "call"), ("take", "return")] * 3 + [("run", "return")]
    )
    # First sighting inline, second inline (and cached), then references.
    assert [REFERENCE + b"\x00\x00\x00\x00" in raw for raw, _ in records] == [False, False] + [True] * 6
    [published] = value_records(trace)
    assert published.sequence == 0
    assert msgpack.unpackb(published.payload) == text
    # A plain msgpack reader sees the reference itself.
    raw = records[3][0]
    plain = msgpack.unpackb(raw, raw=False, strict_map_key=False)
    assert plain["locals"]["x"] == msgpack.ExtType(9, b"\x00\x00\x00\x00")


@pytest.mark.parametrize(
    ("value", "interned"),
    [
        ("y" * 4095, False),
        ("y" * 4096, True),
        (b"\x01" * 4095, False),
        (b"\x01" * 4096, True),
        ("é" * 2048, True),  # 4096 bytes of UTF-8: the payload's size counts, not the length
        # Cached and published values cost their encoding plus the payload: a
        # value of more than 2 MiB never fits the 4 MiB of pending bytes.
        ("z" * (3 << 20), False),
    ],
    ids=["str-4095", "str-4096", "bytes-4095", "bytes-4096", "utf8-4096", "str-3MiB"],
)
def test_which_values_are_interned(make_monitor, value, interned):
    monitor = make_monitor({"max_value_items": False, "max_value_mb": 8})
    run_traced(monitor, passes(value, 3))
    trace = reader.open_trace(monitor.build_trace())
    records = take_records(trace)
    assert len(records) == 6
    assert all(record["locals"]["x"] == value for _, record in records)
    assert bool(value_records(trace)) is interned
    assert any(REFERENCE + b"\x00" * 4 in raw for raw, _ in records) is interned


def test_a_large_value_passed_down_a_call_chain_is_stored_once(make_monitor, db_path):
    monitor = make_monitor({"max_value_items": False, "max_value_mb": 4})
    payload = "p" * (1 << 20)

    def chain(text, depth):
        if depth:
            return chain(text, depth - 1) + 1
        return len(text)

    def run():
        for _ in range(10):
            chain(payload, 100)

    run_traced(monitor, run)
    data = monitor.build_trace()
    # 2,020 records hold the value; it is written twice inline and once published.
    assert len(data) < 4 * (1 << 20)
    trace = reader.open_trace(data)
    records = [r for _, r in trace.iter_frames() if r.get("co_name") == "chain"]
    assert len(records) == 2020
    assert all(record["locals"]["text"] == payload for record in records)
    assert len(value_records(trace)) == 1


def test_a_full_table_stops_interning_for_good(make_monitor):
    monitor = make_monitor({"max_value_items": False})
    # Each 4 KiB value costs about 8 KiB in the table, whose 16 MiB hold 2,046.
    values = [b"%08d" % i * 512 for i in range(2100)]

    def take(x):
        return len(x)

    def run():
        for value in values:
            for _ in range(3):
                take(value)
        for _ in range(3):
            take(later)

    later = b"L" * 5000
    run_traced(monitor, run)
    trace = reader.open_trace(monitor.build_trace())
    published = value_records(trace)
    assert 2000 < len(published) < 2100
    assert [record.sequence for record in published] == list(range(len(published)))
    # Nothing is lost: every value decodes, interned or not.
    seen = [record["locals"]["x"] for _, record in take_records(trace) if record["event"] == "call"]
    assert seen == [value for value in values for _ in range(3)] + [later] * 3
    raws = [raw for raw, record in take_records(trace) if record["locals"]["x"] == later]
    assert not any(REFERENCE in raw for raw in raws)


def test_a_failed_publish_writes_the_value_inline(tmp_path, make_monitor):
    # The trace's directory cannot be made, so the capture cannot take the
    # value: interning stops and the value stays inline.
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("")
    from vexa import _vexa

    monitor = _vexa.register_monitor(str(blocker / ".vexa" / "db.sqlite3"), {"max_value_items": False}, "test", False, None)
    text = "q" * 8192
    run_traced(monitor, passes(text, 4))
    trace = reader.open_trace(monitor.build_trace())
    records = take_records(trace)
    assert len(records) == 8
    assert all(record["locals"]["x"] == text for _, record in records)
    assert not any(REFERENCE in raw for raw, _ in records)
    assert not value_records(trace)


def test_published_values_reach_the_next_trace_and_a_saved_file(make_monitor, db_path):
    monitor = make_monitor({"max_value_items": False})
    text = "s" * 6000
    run_traced(monitor, passes(text, 3))
    monitor.save()
    run_traced(monitor, passes(text, 1))
    monitor.save()
    files = sorted((db_path.parent / "raw").glob("*.vexa"), key=os.path.getmtime)
    assert len(files) == 2
    for path, calls in zip(files, (3, 1)):
        trace = reader.open_trace(path)
        records = take_records(trace)
        assert len(records) == 2 * calls
        assert all(record["locals"]["x"] == text for _, record in records)
    # The second trace refers to the value published in the first: it carries it too.
    second = reader.open_trace(files[1])
    assert any(REFERENCE in raw for raw, _ in take_records(second))
    assert [msgpack.unpackb(r.payload) for r in value_records(second)] == [text]
