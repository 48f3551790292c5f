"""The container reader against containers written by the native core."""

import os
import struct
import zlib

import msgpack
import pytest

from vexa import _vexa_testing as t
from vexa.format.reader import ContainerError, open_trace, recover_records

TRACE_ID = "trc_01ARYZ6S410000000000000000"


def frame(i, **extra):
    record = {
        "path": f"app.py:{i}",
        "co_name": "f",
        "qualname": "app.f",
        "event": "call",
        "frame_id": "frm_" + "0" * 26,
        "arg": i,
        "locals": {"i": i},
        "timestamp": 1.5,
        "type": "frame",
        "user_code_call_site": None,
    }
    record.update(extra)
    return msgpack.packb(record)


def value_ref(value_id):
    return msgpack.ExtType(9, value_id.to_bytes(4, "big"))


def thread_record(key, name):
    return msgpack.packb(
        {"thread_id": key, "name": name, "ident": 1, "native_id": 2, "daemon": False, "is_alive": True}
    )


METADATA = msgpack.packb({"trace_id": TRACE_ID, "trace_name": None, "frames": {}})
BIG = "x" * 5000


@pytest.fixture
def threads():
    main = [frame(i) for i in range(40)] + [frame(99, arg=value_ref(0), locals={"t": msgpack.ExtType(6, b"\x90")})]
    worker = [frame(1000 + i) for i in range(7)]
    return [("native_1", 1, main), ("native_2", 2, worker)]


def build(threads, values=((0, msgpack.packb(BIG)),)):
    records = [(1, thread_record("native_1", "MainThread")), (2, thread_record("native_2", "worker"))]
    return t.build_container(TRACE_ID, 7.25, threads, list(values), records, METADATA)


def test_in_memory_container_reads_back(threads):
    trace = open_trace(build(threads))
    assert trace.header == {"trace_id": TRACE_ID, "timestamp": 7.25}
    assert trace.metadata == msgpack.unpackb(METADATA)
    assert [(r["thread_id"], r["thread_token"]) for r in trace.threads] == [("native_1", 1), ("native_2", 2)]
    assert trace.values == {0: BIG}
    assert trace.thread_tokens() == [1, 2]
    assert trace.raw_frames("native_1") == threads[0][2]
    assert trace.raw_frames(2) == threads[1][2]
    last = trace.frames("native_1")[-1]
    assert last["arg"] == BIG  # the EXT 9 reference is resolved
    assert last["locals"]["t"] == msgpack.ExtType(6, b"\x90")
    # Kinds in file order: values, chunks, thread records, metadata, index.
    assert [r.kind for r in trace.iter_records()] == [5, 1, 1, 2, 2, 3, 4]

    decoded = open_trace(build(threads), ext_hook=lambda code, data: ("ext", code, data))
    assert decoded.frames(1)[-1]["locals"]["t"] == ("ext", 6, b"\x90")
    assert decoded.frames(1)[-1]["arg"] == BIG


def test_empty_trace_is_metadata_and_index():
    trace = open_trace(t.build_container(TRACE_ID, 1.0, [], [], [], METADATA))
    assert [r.kind for r in trace.iter_records()] == [3, 4]
    assert msgpack.unpackb(trace.records[-1].payload, strict_map_key=False) == {
        "records": [[3, trace.records[0].offset, len(METADATA), 0, 0, 1]],
        "threads": {},
    }
    assert trace.thread_tokens() == []


def test_streamed_file_follows_the_index_spans(tmp_path, threads):
    db = tmp_path / "db.sqlite3"
    values = [(0, msgpack.packb(BIG))]
    records = [(1, thread_record("native_1", "MainThread"))]
    # Small chunks, and records [5, 30) of each thread moved to position 2:
    # the frame order differs from the chunks' order in the file.
    path = t.write_container_file(
        str(db), TRACE_ID, 3.0, threads[:1], values, records, METADATA, seal_threshold=300, move=(5, 30, 2)
    )
    assert path == str(tmp_path / "raw" / f"{TRACE_ID}.vexa")
    assert os.listdir(tmp_path / "raw") == [f"{TRACE_ID}.vexa"]
    trace = open_trace(path)
    main = threads[0][2]
    assert trace.raw_frames(1) == main[:2] + main[5:30] + main[2:5] + main[30:]
    assert sum(1 for r in trace.iter_records() if r.kind == 1) > 5
    assert trace.frames("native_1")[-1]["arg"] == BIG


def record_offsets(data, kind):
    return [r.offset for r in open_trace(data).iter_records() if r.kind == kind]


def flip(data, offset):
    damaged = bytearray(data)
    damaged[offset] ^= 0x40
    return bytes(damaged)


def refooter(data, **changes):
    # A footer with consistent CRC but changed fields.
    magic, index, length, _crc, zero = struct.unpack_from("<8sQQII", data, len(data) - 32)
    index = changes.get("index", index)
    length = changes.get("length", length)
    body = struct.pack("<8sQQ", magic, index, length)
    return data[:-32] + body + struct.pack("<II", zlib.crc32(body), zero)


DAMAGE = [
    ("file magic", lambda d: b"XEXATRC3" + d[8:], "bad file magic", lambda d: 0),
    ("header payload", lambda d: flip(d, 30), "file header CRC mismatch", lambda d: 20),
    ("record header", lambda d: flip(d, record_offsets(d, 2)[0] + 12), "record header CRC mismatch",
     lambda d: record_offsets(d, 2)[0]),
    ("value payload", lambda d: flip(d, record_offsets(d, 5)[0] + 100), "record payload CRC mismatch",
     lambda d: record_offsets(d, 5)[0]),
    ("chunk length table", lambda d: flip(d, record_offsets(d, 1)[0] + 40), "frame chunk lengths add up",
     lambda d: record_offsets(d, 1)[0]),
    ("footer CRC", lambda d: flip(d, len(d) - 10), "footer CRC mismatch", lambda d: len(d) - 32),
    ("footer length", lambda d: refooter(d, length=len(d) + 1), "footer gives a file length", lambda d: len(d) - 32),
    ("footer index offset", lambda d: refooter(d, index=record_offsets(d, 3)[0]), "not the index",
     lambda d: record_offsets(d, 3)[0]),
    ("no footer", lambda d: d[:-32], "no footer", lambda d: len(d) - 64),
    ("extra bytes", lambda d: d[:-32] + b"\0" + refooter(d, length=len(d) + 1)[-32:],
     "bytes between the index record and the footer", lambda d: len(d) - 32),
]


@pytest.mark.parametrize("damage, message, offset", [c[1:] for c in DAMAGE], ids=[c[0] for c in DAMAGE])
def test_damage_is_named_with_its_offset(threads, damage, message, offset):
    data = build(threads)
    with pytest.raises(ContainerError) as caught:
        open_trace(damage(data))
    assert message in caught.value.message
    assert caught.value.offset == offset(data)
    assert f"at offset {offset(data)}" in str(caught.value)
    assert isinstance(caught.value, ValueError)


def test_index_must_list_every_record(threads):
    data = build(threads)
    trace = open_trace(data)
    index = trace.records[-1]
    listed = msgpack.unpackb(index.payload, strict_map_key=False)
    listed["records"].pop(0)  # drop the value record from the index
    payload = msgpack.packb(listed)
    header = bytearray(data[index.offset : index.offset + 40])
    struct.pack_into("<III", header, 20, len(listed["records"]), len(payload), len(payload))
    struct.pack_into("<I", header, 32, zlib.crc32(payload))
    struct.pack_into("<I", header, 36, zlib.crc32(bytes(header[:36])))
    body = data[: index.offset] + bytes(header) + payload
    rebuilt = refooter(body + data[-32:], length=len(body) + 32)
    with pytest.raises(ContainerError, match="index entry 0 names offset"):
        open_trace(rebuilt)


def test_circuit_breaker_prefix_reads_record_by_record(tmp_path):
    record = frame(1, locals={"pad": "p" * 1000})
    error, path = t.write_stalled_prefix(str(tmp_path / "db.sqlite3"), TRACE_ID, record, 3,
                                         [(0, msgpack.packb(BIG))])
    assert path is not None and path.endswith(".tmp")
    assert error == (
        "Vexa trace writer circuit breaker opened; the capture was abandoned and a recovered prefix is available "
        f"at {path}. Tracing is disabled until process restart"
    )
    with pytest.raises(ContainerError, match="no footer"):
        open_trace(path)
    trace = recover_records(path)
    assert trace.recovered and trace.truncated_at is None
    assert trace.metadata is None
    assert trace.values == {0: BIG}
    assert [r.kind for r in trace.iter_records()] == [5, 1, 1, 1]
    frames = trace.raw_frames(1)
    assert frames and all(f == record for f in frames)


def test_recovery_stops_at_a_cut_off_record(threads):
    data = build(threads)
    chunks = record_offsets(data, 1)
    trace = recover_records(data[: chunks[1] + 50])
    assert trace.truncated_at == chunks[1]
    assert [r.kind for r in trace.iter_records()] == [5, 1]
    assert trace.raw_frames(1) == threads[0][2]
    assert trace.raw_frames(2) == []
    with pytest.raises(ContainerError, match="record header CRC mismatch"):
        recover_records(flip(data, chunks[1] + 9))
    # A complete container reads the same way (the index and footer are skipped).
    assert recover_records(data).raw_frames(2) == threads[1][2]
