"""The frame records of small programs (record_programs.py) are compared, byte
for byte, with reference recordings kept in record_references/<python version>.json.

Frame ids, timestamps and object addresses differ from run to run; they are
masked in place (same length, so every MessagePack header stays as written):
ids are numbered by first appearance, timestamps become zero, addresses 0x0...

To write the references again after an intended change of the record bytes:
    cd tests && VEXA_WRITE_RECORD_REFERENCES=1 python -m pytest python/test_record_references.py
"""

import json
import os
import re
import sys
import threading

import msgpack
import pytest

import record_programs
from conftest import run_traced
from vexa.format import reader
from vexa.recording import monitoring

REFERENCES = os.path.join(os.path.dirname(__file__), "record_references", f"{sys.version_info[0]}.{sys.version_info[1]}.json")
WRITE = os.environ.get("VEXA_WRITE_RECORD_REFERENCES") == "1"
PROGRAM_FILE = os.path.basename(record_programs.__file__).encode()

FRAME_ID = re.compile(rb"frm_[0-9A-Z]{26}")
TIMESTAMP = re.compile(rb"\xa9timestamp\xcb.{8}", re.DOTALL)
ADDRESS = re.compile(rb"0x[0-9a-f]{6,16}")


def masked(records):
    """The records with ids numbered in order of first appearance, timestamps zero and addresses masked."""
    numbers = {}

    def frame_id(match):
        number = numbers.setdefault(match.group(0), len(numbers) + 1)
        return b"frm_" + b"%026d" % number

    out = []
    for raw in records:
        raw = FRAME_ID.sub(frame_id, raw)
        raw = TIMESTAMP.sub(b"\xa9timestamp\xcb" + bytes(8), raw)
        raw = ADDRESS.sub(lambda m: b"0x" + b"0" * (len(m.group(0)) - 2), raw)
        out.append(raw)
    return out


def of_programs(record):
    """Whether a record belongs to code of record_programs.py."""
    path = msgpack.unpackb(record, raw=True, strict_map_key=False, ext_hook=lambda code, data: None)[b"path"]
    return path.rsplit(b":", 1)[0].endswith(PROGRAM_FILE)


def recording(db_path, name):
    function, expected = record_programs.PROGRAMS[name]
    # Every item of every value, as the reference recordings were made.
    monitor = monitoring.create_monitor(db_path, {"max_value_items": False}, "test")
    run_traced(monitor, function, expect=expected)
    trace = reader.open_trace(monitor.build_trace())
    main = f"native_{threading.get_native_id()}"
    names = {thread["thread_id"]: thread["name"] for thread in trace.threads}
    threads = {}
    for key, thread_name in names.items():
        records = [raw for raw in trace.raw_frames(key) if of_programs(raw)]
        if records:
            threads["main" if key == main else thread_name] = [raw.hex() for raw in masked(records)]
    values = {str(value_id): repr(value) for value_id, value in sorted(trace.values.items())}
    return {"threads": threads, "values": values}


def decoded(hex_records):
    return [msgpack.unpackb(bytes.fromhex(raw), raw=False, strict_map_key=False) for raw in hex_records]


@pytest.fixture(scope="module")
def references():
    if WRITE:
        written = {}
        yield written
        os.makedirs(os.path.dirname(REFERENCES), exist_ok=True)
        with open(REFERENCES, "w") as out:
            json.dump(written, out, indent=1, sort_keys=True)
            out.write("\n")
        return
    if not os.path.exists(REFERENCES):
        pytest.skip(f"no reference recordings for Python {sys.version_info[0]}.{sys.version_info[1]}")
    with open(REFERENCES) as source:
        yield json.load(source)


@pytest.mark.parametrize("name", sorted(record_programs.PROGRAMS))
def test_records_match_the_reference_recording(references, db_path, name):
    got = recording(db_path, name)
    if WRITE:
        references[name] = got
        return
    expected = references[name]
    assert sorted(got["threads"]) == sorted(expected["threads"])
    for thread, records in expected["threads"].items():
        # Decoded first, for a readable difference; then the bytes themselves.
        assert decoded(got["threads"][thread]) == decoded(records), thread
        assert got["threads"][thread] == records, thread
    assert got["values"] == expected["values"]


def test_masking_keeps_lengths_and_numbers_ids_by_first_appearance():
    first, second = b"frm_" + b"0" * 25 + b"A", b"frm_" + b"Z" * 26
    record = msgpack.packb({"frame_id": first.decode(), "timestamp": 1.5, "caller": second.decode(), "again": first.decode(),
                            "repr": "<object at 0x7f1234abcd>"})
    out = masked([record])[0]
    assert len(out) == len(record)
    decoded_out = msgpack.unpackb(out)
    assert decoded_out["frame_id"] == decoded_out["again"] == "frm_" + "0" * 25 + "1"
    assert decoded_out["caller"] == "frm_" + "0" * 25 + "2"
    assert decoded_out["timestamp"] == 0.0
    assert decoded_out["repr"] == "<object at 0x0000000000>"


def test_qualname_follows_the_module_globals(db_path):
    # One code object run under three module namespaces in turn: the record's
    # "module.qualname" must follow the globals of each call, also when the
    # same dict's __name__ changes between calls.
    code = compile("def step(n):\n    return n + 1\n", record_programs.__file__, "exec").co_consts[0]
    first = {"__name__": "first"}
    third = {"__name__": "third"}

    def program():
        function = type(program)(code, first)
        function(1)
        first["__name__"] = "second"
        function(2)
        type(program)(code, third)(3)
        del first["__name__"]
        function(4)

    monitor = monitoring.create_monitor(db_path, {}, "test")
    run_traced(monitor, program)
    trace = reader.open_trace(monitor.build_trace())
    records = [msgpack.unpackb(raw) for key in [t["thread_id"] for t in trace.threads] for raw in trace.raw_frames(key)]
    steps = [(r["event"], r["qualname"], r["arg"]) for r in records if r["co_name"] == "step"]
    assert steps == [("call", "first.step", None), ("return", "first.step", 2),
                     ("call", "second.step", None), ("return", "second.step", 3),
                     ("call", "third.step", None), ("return", "third.step", 4),
                     ("call", "<unknown>.step", None), ("return", "<unknown>.step", 5)]


@pytest.mark.parametrize("value", [7, 2**40, 1.5, True])
def test_returned_scalar_past_the_byte_cap_is_truncated(db_path, value):
    def give():
        return value

    monitor = monitoring.create_monitor(db_path, {"max_value_mb": 0}, "test")
    run_traced(monitor, give)
    trace = reader.open_trace(monitor.build_trace())
    records = [msgpack.unpackb(raw, ext_hook=msgpack.ExtType) for t in trace.threads for raw in trace.raw_frames(t["thread_id"])]
    (returned,) = [r["arg"] for r in records if r["co_name"] == "give" and r["event"] == "return"]
    assert isinstance(returned, msgpack.ExtType) and returned.code == 12


def test_record_head_follows_the_line_of_each_event(db_path):
    # The same code and event kind at alternating lines: each record's path
    # carries the line of its own event, and the bytes before the frame id
    # are those of a record written from scratch.
    def pairs():
        for n in range(3):
            yield n
            yield -n

    def sign(n):
        if n < 0:
            return "negative"
        return "positive"

    def program():
        list(pairs())
        for n in (1, -1, 2, -2):
            sign(n)

    monitor = monitoring.create_monitor(db_path, {}, "test")
    run_traced(monitor, program)
    trace = reader.open_trace(monitor.build_trace())
    raws = [raw for t in trace.threads for raw in trace.raw_frames(t["thread_id"])]
    records = [(raw, msgpack.unpackb(raw)) for raw in raws]
    first_line = pairs.__code__.co_firstlineno
    yields = [int(r["path"].rsplit(":", 1)[1]) - first_line for _, r in records if r["co_name"] == "pairs" and r["event"] == "yield"]
    assert yields == [2, 3] * 3
    first_line = sign.__code__.co_firstlineno
    returns = [(r["arg"], int(r["path"].rsplit(":", 1)[1]) - first_line)
               for _, r in records if r["co_name"] == "sign" and r["event"] == "return"]
    assert returns == [("positive", 3), ("negative", 2), ("positive", 3), ("negative", 2)]
    for raw, record in records:
        head = {key: record[key] for key in ["path", "co_name", "qualname", "event"]}
        expected = msgpack.packb({**head, "frame_id": record["frame_id"]})[1:]
        assert raw[1:].startswith(expected), record
