"""Reading containers a chunk at a time (``vexa.format.reader.stream_trace``) gives what the whole-file reader gives."""

import msgpack
import pytest

from vexa.format import container, reader

TRACE_ID = "trc_01ARYZ6S410000000000000000"


def frame(i, size=0):
    return msgpack.packb({"event": "call", "frame_id": f"frm_{i:026d}", "pad": "x" * size})


def build(frames_by_thread=None):
    if frames_by_thread is None:
        # Thread 1 spans several 512 KiB chunks; thread 2 has a single small one.
        frames_by_thread = {"native_1": [frame(i, 3000) for i in range(600)], "native_2": [frame(i) for i in range(5)]}
    return container.build_container(
        TRACE_ID, 1.5, frames_by_thread,
        values=[(0, msgpack.packb("shared")), (7, msgpack.packb([1, 2]))],
        thread_records=[(1, msgpack.packb({"thread_id": "native_1", "name": "MainThread"})),
                        (2, msgpack.packb({"thread_id": "native_2", "name": "worker"}))],
        metadata=msgpack.packb({"trace_id": TRACE_ID, "trace_name": "t"}),
    )


def same_content(stream, trace):
    assert stream.header == trace.header
    assert stream.metadata == trace.metadata
    assert stream.threads == trace.threads
    assert stream.values == trace.values
    assert stream.thread_tokens() == trace.thread_tokens()
    for token in trace.thread_tokens():
        assert list(stream.raw_frames(token)) == trace.raw_frames(token)
        assert stream.frame_count(token) == len(trace.raw_frames(token))


def test_complete_container_reads_as_open_trace_reads_it(tmp_path):
    data = build()
    path = tmp_path / "t.vexa"
    path.write_bytes(data)
    trace = reader.open_trace(data)
    assert sum(1 for r in trace.records if r.kind == reader.KIND_FRAME_CHUNK) > 2
    with reader.stream_trace(path) as stream:
        same_content(stream, trace)


def test_recorded_trace_reads_as_open_trace_reads_it(example_trace):
    with reader.stream_trace(example_trace.path) as stream:
        same_content(stream, reader.open_trace(example_trace.path))


@pytest.mark.parametrize("cut", [100, 700, 600_000, -40, -1])
def test_recovered_prefix_reads_as_recover_records_reads_it(tmp_path, cut):
    data = build()
    path = tmp_path / "prefix.vexa"
    path.write_bytes(data[:cut])
    trace = reader.recover_records(path)
    with reader.stream_trace(path, recover=True) as stream:
        same_content(stream, trace)
        assert stream.truncated_at == trace.truncated_at


def first_chunk(data):
    return data.index(b"VR3\x00\x01")


def flip(offset):
    def damage(data):
        data[offset(data)] ^= 0x40
    return damage


def truncate(data):
    del data[-10:]


def value_payload(data):
    return data.index(b"VR3\x00\x05") + 40


DAMAGE = {
    "chunk header": flip(lambda d: first_chunk(d) + 20),
    "value payload": flip(value_payload),
    "metadata header": flip(lambda d: d.index(b"VR3\x00\x03") + 8),
    "footer": flip(lambda d: len(d) - 20),
    "missing footer": truncate,
    "file magic": flip(lambda d: 0),
}


@pytest.mark.parametrize("name", sorted(DAMAGE))
def test_damage_is_reported_as_open_trace_reports_it(tmp_path, name):
    data = bytearray(build())
    DAMAGE[name](data)
    path = tmp_path / "bad.vexa"
    path.write_bytes(data)
    with pytest.raises(reader.ContainerError) as expected:
        reader.open_trace(path)
    with pytest.raises(reader.ContainerError) as streamed:
        reader.stream_trace(path)
    assert (streamed.value.message, streamed.value.offset) == (expected.value.message, expected.value.offset)


def test_a_damaged_chunk_length_table_is_reported_when_its_frames_are_read(tmp_path):
    data = bytearray(build({"native_1": [frame(1), frame(2)]}))
    table = first_chunk(data) + 40
    data[table] += 1  # the first frame claims one byte more than there is
    path = tmp_path / "bad.vexa"
    path.write_bytes(data)
    with reader.stream_trace(path) as stream:  # chunk payloads are not read on opening
        with pytest.raises(reader.ContainerError, match="frame chunk lengths add up"):
            list(stream.raw_frames(1))


def test_only_one_chunk_is_held_at_a_time(tmp_path, monkeypatch):
    path = tmp_path / "t.vexa"
    path.write_bytes(build())
    reads = []
    real = reader.os.pread
    monkeypatch.setattr(reader.os, "pread", lambda fd, n, at: reads.append(n) or real(fd, n, at))
    with reader.stream_trace(path) as stream:
        opened = len(reads)
        frames = stream.raw_frames(1)
        next(frames)
        assert len(reads) == opened + 1 and reads[-1] <= 600 * 1024  # one chunk, not the file


def test_decoding_without_back_references_takes_the_short_way_to_the_same_values():
    from vexa import _vexa, serialize

    pair = [1, 2]
    cases = [
        {"a": [1, {"b": (2, 3)}], "s": {1, 2}, "when": msgpack.ExtType(2, b"2024-05-01")},
        "text with \xd6\x0b inside",  # the marker's bytes in a string: the tracking way, same values
        [pair] * 1100,  # past the encoder's container count: later copies are back-references
        msgpack.ExtType(9, (7).to_bytes(4, "big")),
        [msgpack.ExtType(9, (99).to_bytes(4, "big"))],
    ]
    values = {7: "published"}
    for value in cases:
        data = msgpack.packb(value) if isinstance(value, msgpack.ExtType) or (
            isinstance(value, list) and value and isinstance(value[0], msgpack.ExtType)) else _vexa._native_dump_msgpack(value)
        assert serialize.decode_value(data, values) == serialize._decode_tracking(data, values)
    shared = serialize.decode_value(_vexa._native_dump_msgpack([pair] * 1100))
    assert shared[-1] is shared[-2]  # repeated containers still come back shared
    assert serialize.decode_value(msgpack.packb(msgpack.ExtType(9, (7).to_bytes(4, "big"))), values) == "published"
