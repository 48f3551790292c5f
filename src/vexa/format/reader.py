"""Reading version 3 trace containers (``raw/<trace id>.vexa``).

A container is a file header, self-describing records (frame chunks, published
values, thread descriptions, the trace metadata), an index record and a footer.
``open_trace`` checks all of it (the footer, the index, every header and payload
CRC, that the index names exactly the records present) and gives the decoded
header, metadata, thread records, published values and each thread's frame
records in order. ``recover_records`` reads a recovered prefix (a file the
writer left when its circuit breaker opened: a valid header followed by whole
records, without index or footer) record by record.

Damage is reported as ``ContainerError`` (a ``ValueError``) naming what is
wrong and the file offset where it was found.
"""

from __future__ import annotations

import errno
import os
import stat
import struct
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, NamedTuple

import msgpack

__all__ = [
    "ContainerError",
    "Record",
    "Trace",
    "open_trace",
    "recover_records",
    "read_file_header",
    "read_summary",
    "TraceStream",
    "FrameSpan",
    "frame_table",
    "stream_trace",
    "KIND_FRAME_CHUNK",
    "KIND_THREAD",
    "KIND_METADATA",
    "KIND_INDEX",
    "KIND_VALUE",
]

FILE_MAGIC = b"VEXATRC3"
RECORD_MAGIC = b"VR3\x00"
FOOTER_MAGIC = b"VEXAEND3"
# Why a file without its footer cannot be read whole, in the user's words.
NO_FOOTER = "no footer: the trace was not finished (python -m vexa recover completes it)"
FILE_HEADER_SIZE = 24
RECORD_HEADER_SIZE = 40
FOOTER_SIZE = 32

KIND_FRAME_CHUNK = 1
KIND_THREAD = 2
KIND_METADATA = 3
KIND_INDEX = 4
KIND_VALUE = 5
_KINDS = {KIND_FRAME_CHUNK, KIND_THREAD, KIND_METADATA, KIND_INDEX, KIND_VALUE}

EXT_VALUE_REFERENCE = 9

_FILE_HEADER = struct.Struct("<8sHBBIII")
_RECORD_HEADER = struct.Struct("<4sB3sIQIIIII")
_FOOTER = struct.Struct("<8sQQII")

ExtHook = Callable[[int, bytes], Any]


class ContainerError(ValueError):
    """A container that is damaged or not a container at all."""

    def __init__(self, message: str, offset: int | None = None):
        self.message = message
        self.offset = offset
        super().__init__(message if offset is None else f"{message} at offset {offset}")


@dataclass(frozen=True)
class Record:
    """One record of a container, checked."""

    kind: int
    offset: int  # of the record's header
    thread_token: int
    sequence: int
    count: int
    payload: bytes

    @property
    def end(self) -> int:
        return self.offset + RECORD_HEADER_SIZE + len(self.payload)


def _crc(data: bytes | memoryview) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


def error_reason(error: BaseException) -> str:
    """Why decoding failed, never empty (some of msgpack's errors carry no text)."""
    text = str(error)
    if text:
        return text
    if isinstance(error, msgpack.OutOfData):
        return "the data ends inside a value"
    if isinstance(error, msgpack.FormatError):
        return "a byte that starts no MessagePack value"
    return type(error).__name__


def _unpack(payload: bytes | memoryview, what: str, offset: int, **options: Any) -> Any:
    try:
        return msgpack.unpackb(payload, raw=False, strict_map_key=False, **options)
    except Exception as error:  # msgpack raises several types for bad data
        raise ContainerError(f"{what} is not valid MessagePack ({error_reason(error)})", offset) from error


def _open_file(path: str | os.PathLike[str]):
    """Opens a trace file for reading; anything but a regular file (a device such
    as /dev/zero, a FIFO, a directory) is refused before a byte is read, and a
    symbolic link is not followed: a link planted in a store would show
    another file under this one's name."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise ContainerError(f"{os.fspath(path)} is a symbolic link, not a trace file") from None
        raise
    file = os.fdopen(descriptor, "rb")
    if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
        file.close()
        raise ContainerError(f"{os.fspath(path)} is not a regular file")
    return file


def _read_source(source: str | os.PathLike[str] | bytes | bytearray | memoryview) -> bytes:
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    with _open_file(source) as file:
        return file.read()


def _parse_file_header(data: bytes) -> tuple[dict[str, Any], int]:
    if len(data) < FILE_HEADER_SIZE:
        raise ContainerError(f"file of {len(data)} bytes is too short for a container header", 0)
    magic, version, _b10, _b11, _zero, length, crc = _FILE_HEADER.unpack_from(data, 0)
    if magic != FILE_MAGIC:
        raise ContainerError(f"bad file magic {magic!r} (expected {FILE_MAGIC!r})", 0)
    if version != 3:
        raise ContainerError(f"unsupported container version {version}", 8)
    end = FILE_HEADER_SIZE + length
    if end > len(data):
        raise ContainerError(f"file header payload of {length} bytes runs past the end of the file", 16)
    payload = data[FILE_HEADER_SIZE:end]
    if _crc(payload) != crc:
        raise ContainerError("file header CRC mismatch", 20)
    header = _unpack(payload, "file header payload", FILE_HEADER_SIZE)
    if not isinstance(header, dict) or list(header) != ["trace_id", "timestamp"]:
        raise ContainerError("file header payload is not the map {trace_id, timestamp}", FILE_HEADER_SIZE)
    return header, end


def _parse_record_header(data: bytes | memoryview, offset: int, limit: int) -> tuple[int, int, int, int, int, int]:
    """Checks the record header at ``offset`` of ``data`` (the file's bytes from
    some point on; ``offset`` and ``limit`` are file offsets of the same frame)
    and gives (kind, thread token, sequence, count, payload length, payload CRC)."""
    if offset < 0 or limit - offset < RECORD_HEADER_SIZE or len(data) < RECORD_HEADER_SIZE:
        raise ContainerError("truncated record header", offset)
    magic, kind, pad, token, sequence, count, length, length2, payload_crc, header_crc = (
        _RECORD_HEADER.unpack_from(data, 0)
    )
    if magic != RECORD_MAGIC:
        raise ContainerError(f"bad record magic {magic!r}", offset)
    if _crc(data[:36]) != header_crc:
        raise ContainerError("record header CRC mismatch", offset)
    if kind not in _KINDS:
        raise ContainerError(f"unknown record kind {kind}", offset)
    if pad != b"\x00\x00\x00":
        raise ContainerError("nonzero padding in record header", offset)
    if length != length2:
        raise ContainerError(f"record payload lengths differ ({length} and {length2})", offset)
    if length > limit - offset - RECORD_HEADER_SIZE:
        raise ContainerError(f"record payload of {length} bytes runs past its end", offset)
    if kind == KIND_FRAME_CHUNK and payload_crc != 0:
        raise ContainerError("frame chunk record carries a payload CRC", offset)
    return kind, token, sequence, count, length, payload_crc


def _parse_record(data: bytes, offset: int, limit: int) -> Record:
    """The record at ``offset``, which must end at or before ``limit``."""
    if offset < 0 or limit - offset < RECORD_HEADER_SIZE:
        raise ContainerError("truncated record header", offset)
    kind, token, sequence, count, length, payload_crc = _parse_record_header(
        memoryview(data)[offset : offset + RECORD_HEADER_SIZE], offset, limit
    )
    start = offset + RECORD_HEADER_SIZE
    payload = data[start : start + length]
    if kind != KIND_FRAME_CHUNK and _crc(payload) != payload_crc:
        raise ContainerError("record payload CRC mismatch", offset)
    return Record(kind, offset, token, sequence, count, payload)


def frame_table(payload: bytes, count: int, offset: int = 0) -> tuple[int, list[int]]:
    """A frame chunk payload's LEB128 length table: where the first frame record
    starts and the length of each of the ``count`` records (``offset``, of the
    chunk's record, names it in errors)."""
    lengths = []
    pos = 0
    for _ in range(count):
        value = shift = 0
        while True:
            if pos >= len(payload):
                raise ContainerError("frame chunk length table runs past its payload", offset)
            byte = payload[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
            if shift > 63:
                raise ContainerError("frame chunk length overflows 64 bits", offset)
        lengths.append(value)
    if pos + sum(lengths) != len(payload):
        raise ContainerError(
            f"frame chunk lengths add up to {pos + sum(lengths)} bytes but its payload has {len(payload)}", offset
        )
    return pos, lengths


def _chunk_frames(record: Record) -> list[bytes]:
    """The frame records of a chunk, split by its LEB128 length table."""
    payload = record.payload
    pos, lengths = frame_table(payload, record.count, record.offset)
    frames = []
    for length in lengths:
        frames.append(payload[pos : pos + length])
        pos += length
    return frames


# A chunk up to this size is read whole; a larger one (the writer seals at 512
# KiB, so only a huge record or a crafted file makes one) is read a frame at a
# time, so that what a file declares never decides how much memory is taken.
_WHOLE_CHUNK = 4 << 20
_BLOCK = 1 << 20
_CONTINUATION_BYTES = bytes(range(0x80, 0x100))
_CLOSING_BYTES = bytes(range(0x80))


def _table_end(read_at: Callable[[int, int], bytes], offset: int, length: int, count: int) -> int:
    """Where the frames of a chunk begin: after its length table's ``count``-th
    closing byte (high bit clear), found a block at a time."""
    if count > length:  # every frame takes at least its one byte of the table
        raise ContainerError(f"frame chunk declares {count} frames in {length} bytes", offset)
    start = offset + RECORD_HEADER_SIZE
    end = start + length
    table_end, remaining = start, count
    while remaining:
        if table_end >= end:
            raise ContainerError("frame chunk length table runs past its payload", offset)
        block = read_at(table_end, min(_BLOCK, end - table_end))
        closing = len(block.translate(None, _CONTINUATION_BYTES))
        if closing < remaining:
            remaining -= closing
            table_end += len(block)
            continue
        for position, byte in enumerate(block):
            if byte < 0x80:
                remaining -= 1
                if not remaining:
                    table_end += position + 1
                    break
    return table_end


def check_chunk_lengths(read_at: Callable[[int, int], bytes], offset: int, length: int, count: int) -> None:
    """Checks that the frame lengths of the chunk at ``offset`` add up to its
    payload, as reading all its frames would, a block of its length table at a
    time: a block of one-byte lengths is summed at once, so a chunk of millions
    of small frames costs what its table's bytes do. Raises ContainerError."""
    start = offset + RECORD_HEADER_SIZE
    table_end = _table_end(read_at, offset, length, count)
    total = value = shift = 0
    for at in range(start, table_end, _BLOCK):
        block = read_at(at, min(_BLOCK, table_end - at))
        if not shift and not block.translate(None, _CLOSING_BYTES):
            total += sum(block)
        else:
            for byte in block:
                value |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    total, value, shift = total + value, 0, 0
                elif shift > 63:
                    raise ContainerError("frame chunk length overflows 64 bits", offset)
    if table_end - start + total != length:
        raise ContainerError(
            f"frame chunk lengths add up to {table_end - start + total} bytes but its payload has {length}", offset
        )


def streamed_crc(read_at: Callable[[int, int], bytes], offset: int, length: int) -> int:
    """The CRC of ``length`` bytes at ``offset``, read a block at a time."""
    crc = 0
    for at in range(offset, offset + length, _BLOCK):
        crc = zlib.crc32(read_at(at, min(_BLOCK, offset + length - at)), crc)
    return crc & 0xFFFFFFFF


def chunk_frame_spans(
    read_at: Callable[[int, int], bytes], offset: int, length: int, count: int, first: int = 0, wanted: int | None = None
) -> Iterator[tuple[int, int]]:
    """(file offset, length) of frames ``first`` to ``first + wanted`` of the
    frame chunk whose record is at ``offset`` (payload ``length`` bytes,
    ``count`` frames), reading its length table a block at a time through
    ``read_at(offset, length)``. Raises ContainerError as the whole-chunk
    reading does, when the damage is reached."""
    start = offset + RECORD_HEADER_SIZE
    end = start + length
    wanted = count - first if wanted is None else wanted
    table_end = _table_end(read_at, offset, length, count)
    table = b""
    table_at = 0  # position in ``table``, which holds the table's bytes from ``table_from``
    table_from = start
    frame_at = table_end
    for index in range(min(count, first + wanted)):
        value = shift = 0
        while True:
            if table_at >= len(table):
                table_from += len(table)
                table = read_at(table_from, min(_BLOCK, table_end - table_from))
                table_at = 0
            byte = table[table_at]
            table_at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
            if shift > 63:
                raise ContainerError("frame chunk length overflows 64 bits", offset)
        if value > end - frame_at:
            raise ContainerError(
                f"frame chunk lengths add up to more than the {length} bytes of its payload", offset
            )
        if index >= first:
            yield frame_at, value
        frame_at += value
    if first + wanted >= count and frame_at != end:
        raise ContainerError(
            f"frame chunk lengths add up to {frame_at - start} bytes but its payload has {length}", offset
        )


@dataclass
class Trace:
    """A decoded container.

    ``header`` is the file header map; ``metadata`` the trace metadata map (None
    in a recovered prefix that lacks it); ``threads`` the thread records in
    order, each a dict with an added ``"thread_token"``; ``values`` the
    published values by value id. ``frames(thread)`` gives one thread's frame
    records, decoded, with references to published values resolved.
    """

    header: dict[str, Any]
    metadata: dict[str, Any] | None
    threads: list[dict[str, Any]]
    values: dict[int, Any]
    records: list[Record]
    recovered: bool = False
    # Where a recovered prefix stopped: the offset of a cut-off last record, else None.
    truncated_at: int | None = None
    _raw_frames: dict[int, list[bytes]] = field(default_factory=dict, repr=False)
    _ext_hook: ExtHook | None = field(default=None, repr=False)

    @property
    def trace_id(self) -> str:
        return self.header["trace_id"]

    def thread_tokens(self) -> list[int]:
        """Tokens of the threads that have frame records, in ascending order."""
        return sorted(self._raw_frames)

    def token_of(self, thread: int | str) -> int:
        """The token of a thread given by token or by thread key ("native_12")."""
        if isinstance(thread, int):
            return thread
        for record in self.threads:
            if record.get("thread_id") == thread:
                return record["thread_token"]
        raise KeyError(f"no thread record for {thread!r}")

    def raw_frames(self, thread: int | str) -> list[bytes]:
        """One thread's frame records as the bytes the tracer wrote."""
        return list(self._raw_frames.get(self.token_of(thread), []))

    def frames(self, thread: int | str) -> list[Any]:
        """One thread's frame records, decoded."""
        return [self._decode_frame(raw) for raw in self.raw_frames(thread)]

    def iter_frames(self) -> Iterator[tuple[int, Any]]:
        """(thread token, decoded frame record) for every thread in token order."""
        for token in self.thread_tokens():
            for raw in self._raw_frames[token]:
                yield token, self._decode_frame(raw)

    def iter_records(self) -> Iterator[Record]:
        """Every record in file order (the index record included)."""
        return iter(self.records)

    def _decode_frame(self, raw: bytes) -> Any:
        values = self.values
        user_hook = self._ext_hook

        def ext_hook(code: int, data: bytes) -> Any:
            if code == EXT_VALUE_REFERENCE and len(data) == 4:
                value_id = int.from_bytes(data, "big")
                if value_id not in values:
                    raise ContainerError(f"frame record refers to unpublished value {value_id}")
                return values[value_id]
            if user_hook is not None:
                return user_hook(code, data)
            return msgpack.ExtType(code, data)

        try:
            return msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=ext_hook)
        except ContainerError:
            raise
        except Exception as error:
            raise ContainerError(f"frame record is not valid MessagePack ({error_reason(error)})") from error


def _decode_records(
    header: dict[str, Any],
    records: list[Record],
    spans: dict[int, list[list[int]]] | None,
    ext_hook: ExtHook | None,
    recovered: bool,
) -> Trace:
    metadata = None
    threads: list[dict[str, Any]] = []
    values: dict[int, Any] = {}
    chunks: dict[tuple[int, int], Record] = {}
    chunk_order: dict[int, list[Record]] = {}
    for record in records:
        if record.kind == KIND_METADATA:
            if metadata is not None:
                raise ContainerError("second trace metadata record", record.offset)
            metadata = _unpack(record.payload, "trace metadata", record.offset)
            if not isinstance(metadata, dict):
                raise ContainerError("trace metadata is not a map", record.offset)
        elif record.kind == KIND_THREAD:
            thread = _unpack(record.payload, "thread record", record.offset)
            if not isinstance(thread, dict):
                raise ContainerError("thread record is not a map", record.offset)
            thread["thread_token"] = record.thread_token
            threads.append(thread)
        elif record.kind == KIND_VALUE:
            if record.sequence in values:
                raise ContainerError(f"value {record.sequence} is published twice", record.offset)
            values[record.sequence] = _unpack(record.payload, "published value", record.offset)
        elif record.kind == KIND_FRAME_CHUNK:
            key = (record.thread_token, record.sequence)
            if key in chunks:
                raise ContainerError(
                    f"thread {record.thread_token} has two chunks numbered {record.sequence}", record.offset
                )
            chunks[key] = record
            chunk_order.setdefault(record.thread_token, []).append(record)

    raw_frames: dict[int, list[bytes]] = {}
    split = {key: _chunk_frames(record) for key, record in chunks.items()}
    if spans is None:
        # A recovered prefix has no index: each thread's chunks in sequence order.
        for token, ordered in chunk_order.items():
            ordered.sort(key=lambda r: r.sequence)
            raw_frames[token] = [frame for r in ordered for frame in split[(token, r.sequence)]]
    else:
        for token, thread_spans in spans.items():
            frames = raw_frames.setdefault(token, [])
            for sequence, first, count in thread_spans:
                chunk = split.get((token, sequence))
                if chunk is None:
                    raise ContainerError(f"index names missing chunk {sequence} of thread {token}")
                if first + count > len(chunk):
                    raise ContainerError(
                        f"index span [{first}, {first + count}) exceeds the {len(chunk)} frames of chunk "
                        f"{sequence} of thread {token}",
                        chunks[(token, sequence)].offset,
                    )
                frames.extend(chunk[first : first + count])
    return Trace(header, metadata, threads, values, records, recovered, None, raw_frames, ext_hook)


def _uint_list(entry: Any, size: int) -> bool:
    return (
        isinstance(entry, list)
        and len(entry) == size
        and all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in entry)
    )


def open_trace(
    source: str | os.PathLike[str] | bytes | bytearray | memoryview, *, ext_hook: ExtHook | None = None
) -> Trace:
    """Reads and checks a complete container (a path or its bytes).

    ``ext_hook(code, data)`` decodes EXT values inside frame records other than
    references to published values (which are always resolved); without it
    they stay ``msgpack.ExtType``.
    """
    data = _read_source(source)
    header, first_record = _parse_file_header(data)
    if len(data) < first_record + FOOTER_SIZE:
        raise ContainerError(NO_FOOTER, len(data))
    footer_at = len(data) - FOOTER_SIZE
    magic, index_offset, length, crc, zero = _FOOTER.unpack_from(data, footer_at)
    if magic != FOOTER_MAGIC:
        raise ContainerError(NO_FOOTER, footer_at)
    if _crc(data[footer_at : footer_at + 24]) != crc:
        raise ContainerError("footer CRC mismatch", footer_at)
    if length != len(data):
        raise ContainerError(f"footer gives a file length of {length} but the file has {len(data)} bytes", footer_at)
    if zero != 0:
        raise ContainerError("nonzero padding in footer", footer_at)
    if not first_record <= index_offset < footer_at:
        raise ContainerError(f"footer points at index offset {index_offset}, outside the records", footer_at)

    index_record = _parse_record(data, index_offset, footer_at)
    if index_record.kind != KIND_INDEX:
        raise ContainerError(f"footer points at a record of kind {index_record.kind}, not the index", index_offset)
    if index_record.end != footer_at:
        raise ContainerError("bytes between the index record and the footer", index_record.end)
    index = _unpack(index_record.payload, "index", index_offset)
    if not isinstance(index, dict) or list(index) != ["records", "threads"]:
        raise ContainerError("index is not the map {records, threads}", index_offset)
    entries, thread_spans = index["records"], index["threads"]
    if not isinstance(entries, list) or not isinstance(thread_spans, dict):
        raise ContainerError("index has the wrong shape", index_offset)
    if index_record.count != len(entries):
        raise ContainerError(
            f"index record counts {index_record.count} entries but lists {len(entries)}", index_offset
        )

    # Every record between the header and the index, in order, must be exactly
    # the one the index lists at that position.
    records: list[Record] = []
    pos = first_record
    for i, entry in enumerate(entries):
        if not _uint_list(entry, 6):
            raise ContainerError(f"index entry {i} is not six unsigned integers", index_offset)
        kind, offset, length, token, sequence, count = entry
        if offset != pos:
            raise ContainerError(f"index entry {i} names offset {offset} but the next record is at {pos}", pos)
        record = _parse_record(data, offset, index_offset)
        if kind == KIND_INDEX or (record.kind, len(record.payload), record.thread_token, record.sequence,
                                  record.count) != (kind, length, token, sequence, count):
            raise ContainerError(f"record does not match index entry {i} {entry}", offset)
        records.append(record)
        pos = record.end
    if pos != index_offset:
        raise ContainerError("record not listed in the index", pos)
    records.append(index_record)

    spans: dict[int, list[list[int]]] = {}
    for token, listed in thread_spans.items():
        if not isinstance(token, int) or not isinstance(listed, list) or not all(_uint_list(s, 3) for s in listed):
            raise ContainerError(f"index spans of thread {token!r} have the wrong shape", index_offset)
        spans[token] = listed
    return _decode_records(header, records, spans, ext_hook, recovered=False)


def recover_records(
    source: str | os.PathLike[str] | bytes | bytearray | memoryview, *, ext_hook: ExtHook | None = None
) -> Trace:
    """Reads a recovered prefix record by record.

    Every whole record is checked as in ``open_trace``; a last record cut off
    by the end of the file is left out and its offset kept in
    ``Trace.truncated_at``. Each thread's frames come from its chunks in
    sequence order. A complete container reads as well (its index and footer
    are skipped).
    """
    data = _read_source(source)
    header, pos = _parse_file_header(data)
    records: list[Record] = []
    truncated_at = None
    end = len(data)
    if end - pos >= FOOTER_SIZE and data[end - FOOTER_SIZE : end - FOOTER_SIZE + 8] == FOOTER_MAGIC:
        end -= FOOTER_SIZE
    while pos < end:
        if end - pos < RECORD_HEADER_SIZE:
            truncated_at = pos
            break
        if data[pos : pos + 4] != RECORD_MAGIC:
            raise ContainerError(f"bad record magic {data[pos:pos + 4]!r}", pos)
        length = struct.unpack_from("<I", data, pos + 24)[0]
        if length > end - pos - RECORD_HEADER_SIZE and _crc(data[pos : pos + 36]) == struct.unpack_from(
            "<I", data, pos + 36
        )[0]:
            truncated_at = pos
            break
        record = _parse_record(data, pos, end)
        records.append(record)
        pos = record.end
    trace = _decode_records(header, [r for r in records if r.kind != KIND_INDEX], None, ext_hook, recovered=True)
    trace.records = records
    trace.truncated_at = truncated_at
    return trace


def read_file_header(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The file header map {"trace_id", "timestamp"}, read without loading the rest of the file."""
    with _open_file(path) as file:
        head = file.read(FILE_HEADER_SIZE)
        if len(head) == FILE_HEADER_SIZE:
            length = _FILE_HEADER.unpack_from(head, 0)[5]
            head += file.read(length)
    return _parse_file_header(head)[0]


@dataclass(frozen=True)
class Summary:
    """What a trace listing shows, read through the footer and index alone."""

    header: dict[str, Any]
    metadata: dict[str, Any] | None
    # Threads with a thread record or with frames (a recovered trace may
    # have frames of threads whose records were never written).
    thread_count: int
    # Frame records (events and the records written beside them).
    events: int = 0


def read_summary(path: str | os.PathLike[str]) -> Summary:
    """The file header, the trace metadata and the number of thread records of a complete container.

    Reads only the header, the footer, the index and the metadata record, so a
    large trace is summarised without reading its frames.
    """
    with _open_file(path) as file:
        size = file.seek(0, os.SEEK_END)
        file.seek(0)
        head = file.read(FILE_HEADER_SIZE)
        if len(head) == FILE_HEADER_SIZE:
            head += file.read(_FILE_HEADER.unpack_from(head, 0)[5])
        header, first_record = _parse_file_header(head)

        def read_at(offset: int, length: int) -> bytes:
            file.seek(offset)
            data = file.read(length)
            if len(data) != length:
                raise ContainerError("unexpected end of file", offset)
            return data

        if size < first_record + FOOTER_SIZE:
            raise ContainerError("no footer", size)
        footer_at = size - FOOTER_SIZE
        footer = read_at(footer_at, FOOTER_SIZE)
        magic, index_offset, length, crc, _zero = _FOOTER.unpack(footer)
        if magic != FOOTER_MAGIC or _crc(footer[:24]) != crc or length != size:
            raise ContainerError("no valid footer", footer_at)
        if not first_record <= index_offset <= footer_at - RECORD_HEADER_SIZE:
            raise ContainerError(f"footer points at index offset {index_offset}, outside the records", footer_at)

        def record_at(offset: int, limit: int) -> Record:
            # _parse_record checks offsets against the buffer it is given: hand
            # it a buffer that starts at the record, then restore the offset.
            header_bytes = read_at(offset, RECORD_HEADER_SIZE)
            payload_length = struct.unpack_from("<I", header_bytes, 24)[0]
            if payload_length > limit - offset - RECORD_HEADER_SIZE:
                raise ContainerError("record payload runs past its end", offset)
            data = header_bytes + read_at(offset + RECORD_HEADER_SIZE, payload_length)
            try:
                record = _parse_record(data, 0, len(data))
            except ContainerError as error:
                raise ContainerError(error.message, offset + (error.offset or 0)) from None
            return Record(record.kind, offset, record.thread_token, record.sequence, record.count, record.payload)

        index_record = record_at(index_offset, footer_at)
        if index_record.kind != KIND_INDEX:
            raise ContainerError(f"footer points at a record of kind {index_record.kind}, not the index", index_offset)
        index = _unpack(index_record.payload, "index", index_offset)
        entries = index.get("records") if isinstance(index, dict) else None
        if not isinstance(entries, list):
            raise ContainerError("index has the wrong shape", index_offset)
        metadata = None
        described: set[int] = set()
        framed: set[int] = set()
        events = 0
        for entry in entries:
            if not _uint_list(entry, 6):
                raise ContainerError("index entry is not six unsigned integers", index_offset)
            if entry[0] == KIND_THREAD:
                described.add(entry[3])
            elif entry[0] == KIND_FRAME_CHUNK:
                framed.add(entry[3])
                events += entry[5]
            elif entry[0] == KIND_METADATA and metadata is None:
                record = record_at(entry[1], index_offset)
                if record.kind != KIND_METADATA:
                    raise ContainerError("index entry does not match its record", entry[1])
                metadata = _unpack(record.payload, "trace metadata", record.offset)
                if not isinstance(metadata, dict):
                    raise ContainerError("trace metadata is not a map", record.offset)
    return Summary(header, metadata, len(described | framed), events)


# --- streaming -----------------------------------------------------------------


# Bytes of the streams opened in this process, and bytes read from them: a
# command's progress, shown while it works through a big trace.
_bytes_opened = 0
_bytes_read = 0


def reading_progress() -> tuple[int, int]:
    """(bytes read, bytes of the traces opened) by the streams of this process so far."""
    return _bytes_read, _bytes_opened


@dataclass(frozen=True)
class _ChunkRef:
    """Where a frame chunk's payload lies in the file; read only when its frames are."""

    offset: int  # of the record's header
    count: int
    length: int


class FrameSpan(NamedTuple):
    """A run of one thread's frame records: the ``count`` records from the
    ``first`` of the frame chunk whose record starts at ``offset``."""

    offset: int
    first: int
    count: int


class TraceStream:
    """A container read from its file a chunk at a time.

    Opening reads and checks what ``open_trace`` checks except the frame chunks'
    payloads (the file header, the footer, the index, every record header and
    every descriptive record), so a trace of millions of events opens at once.
    ``raw_frames(thread)`` then reads one chunk after the other: memory stays
    bounded by a chunk, whatever the size of the trace. A chunk whose length
    table is damaged raises ContainerError when it is reached.

    ``header``, ``metadata``, ``threads``, ``values``, ``recovered`` and
    ``truncated_at`` mean what they mean on ``Trace``. Use it as a context
    manager, or ``close()`` it.
    """

    def __init__(self, path: str | os.PathLike[str], *, recover: bool = False) -> None:
        global _bytes_opened
        self._file = _open_file(path)
        self._path = os.fspath(path)
        try:
            self._size = self._file.seek(0, os.SEEK_END)
            _bytes_opened += self._size
            self.metadata: dict[str, Any] | None = None
            self.threads: list[dict[str, Any]] = []
            self.values: dict[int, Any] = {}
            self.recovered = recover
            self.truncated_at: int | None = None
            self._chunks: dict[tuple[int, int], _ChunkRef] = {}
            self._chunk_at: dict[int, _ChunkRef] = {}
            # Per thread token: (chunk sequence, first frame, frame count) in frame order.
            self._spans: dict[int, list[tuple[int, int, int]]] = {}
            head = self._read_at(0, min(FILE_HEADER_SIZE, self._size))
            if len(head) == FILE_HEADER_SIZE:
                length = _FILE_HEADER.unpack_from(head, 0)[5]
                head += self._read_at(FILE_HEADER_SIZE, min(length, self._size - FILE_HEADER_SIZE))
            self.header, first_record = _parse_file_header(head)
            if recover:
                self._scan(first_record)
            else:
                self._index(first_record)
        except BaseException:
            self._file.close()
            raise

    def __enter__(self) -> TraceStream:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        self._file.close()

    @property
    def trace_id(self) -> str:
        return self.header["trace_id"]

    @property
    def path(self) -> str:
        """The file the trace is read from."""
        return self._path

    def thread_tokens(self) -> list[int]:
        """Tokens of the threads that have frame records, in ascending order."""
        return sorted(self._spans)

    def frame_count(self, thread: int) -> int:
        return sum(count for _, _, count in self._spans.get(thread, ()))

    def frame_spans(self, thread: int) -> list[FrameSpan]:
        """Where one thread's frame records lie, in their order: per run of
        records, its chunk record's offset and the run's place in that chunk."""
        spans = []
        for sequence, first, count in self._spans.get(thread, ()):
            chunk = self._chunks.get((thread, sequence))
            if chunk is None:
                raise ContainerError(f"index names missing chunk {sequence} of thread {thread}")
            spans.append(FrameSpan(chunk.offset, first, count))
        return spans

    def chunk_payload(self, offset: int) -> tuple[bytes, int, list[int]]:
        """The payload of the frame chunk whose record is at ``offset``, where
        its first frame record starts and the length of each record."""
        chunk = self._chunk_at.get(offset)
        if chunk is None:
            raise ContainerError("no frame chunk record here", offset)
        payload = self._read_at(offset + RECORD_HEADER_SIZE, chunk.length)
        start, lengths = frame_table(payload, chunk.count, offset)
        return payload, start, lengths

    def raw_frames(self, thread: int) -> Iterator[bytes]:
        """One thread's frame records as the bytes the tracer wrote, read chunk by
        chunk (a chunk too large to hold, frame by frame)."""
        cached: tuple[int, list[bytes]] | None = None
        for sequence, first, count in self._spans.get(thread, ()):
            chunk = self._chunks.get((thread, sequence))
            if chunk is None:
                raise ContainerError(f"index names missing chunk {sequence} of thread {thread}")
            if chunk.length > _WHOLE_CHUNK:
                if first + count > chunk.count:
                    raise ContainerError(
                        f"index span [{first}, {first + count}) exceeds the {chunk.count} frames of chunk "
                        f"{sequence} of thread {thread}",
                        chunk.offset,
                    )
                for at, length in chunk_frame_spans(self._read_at, chunk.offset, chunk.length, chunk.count, first, count):
                    yield self._read_at(at, length)
                continue
            if cached is None or cached[0] != sequence:
                payload = self._read_at(chunk.offset + RECORD_HEADER_SIZE, chunk.length)
                frames = _chunk_frames(Record(KIND_FRAME_CHUNK, chunk.offset, thread, sequence, chunk.count, payload))
                cached = (sequence, frames)
            frames = cached[1]
            if first + count > len(frames):
                raise ContainerError(
                    f"index span [{first}, {first + count}) exceeds the {len(frames)} frames of chunk "
                    f"{sequence} of thread {thread}",
                    self._chunks[(thread, sequence)].offset,
                )
            yield from frames[first : first + count]

    # -- opening --------------------------------------------------------------

    def _read_at(self, offset: int, length: int) -> bytes:
        global _bytes_read
        _bytes_read += length
        data = os.pread(self._file.fileno(), length, offset)
        # One read gives at most about 2 GiB: read on until the length or the end.
        while len(data) < length:
            more = os.pread(self._file.fileno(), length - len(data), offset + len(data))
            if not more:
                raise ContainerError("unexpected end of file", offset + len(data))
            data += more
        return data

    def _take(self, offset: int, limit: int, expected: list[int] | None = None) -> tuple[int, int]:
        """Checks the record at ``offset`` and takes in what it describes; gives its kind and end."""
        kind, token, sequence, count, length, payload_crc = _parse_record_header(
            self._read_at(offset, RECORD_HEADER_SIZE), offset, limit
        )
        if expected is not None and (kind == KIND_INDEX or [kind, offset, length, token, sequence, count] != expected):
            raise ContainerError(f"record does not match index entry {expected}", offset)
        if kind == KIND_FRAME_CHUNK:
            if (token, sequence) in self._chunks:
                raise ContainerError(f"thread {token} has two chunks numbered {sequence}", offset)
            self._chunks[(token, sequence)] = self._chunk_at[offset] = _ChunkRef(offset, count, length)
        elif kind != KIND_INDEX:
            # A large payload is checked a block at a time before it is taken in
            # whole, so a size declared over a hole or garbage costs no memory.
            if length > _WHOLE_CHUNK and streamed_crc(self._read_at, offset + RECORD_HEADER_SIZE, length) != payload_crc:
                raise ContainerError("record payload CRC mismatch", offset)
            payload = self._read_at(offset + RECORD_HEADER_SIZE, length)
            if length <= _WHOLE_CHUNK and _crc(payload) != payload_crc:
                raise ContainerError("record payload CRC mismatch", offset)
            self._describe(Record(kind, offset, token, sequence, count, payload))
        return kind, offset + RECORD_HEADER_SIZE + length

    def _describe(self, record: Record) -> None:
        if record.kind == KIND_METADATA:
            if self.metadata is not None:
                raise ContainerError("second trace metadata record", record.offset)
            metadata = _unpack(record.payload, "trace metadata", record.offset)
            if not isinstance(metadata, dict):
                raise ContainerError("trace metadata is not a map", record.offset)
            self.metadata = metadata
        elif record.kind == KIND_THREAD:
            thread = _unpack(record.payload, "thread record", record.offset)
            if not isinstance(thread, dict):
                raise ContainerError("thread record is not a map", record.offset)
            thread["thread_token"] = record.thread_token
            self.threads.append(thread)
        elif record.kind == KIND_VALUE:
            if record.sequence in self.values:
                raise ContainerError(f"value {record.sequence} is published twice", record.offset)
            self.values[record.sequence] = _unpack(record.payload, "published value", record.offset)

    def _index(self, first_record: int) -> None:
        size = self._size
        if size < first_record + FOOTER_SIZE:
            raise ContainerError(NO_FOOTER, size)
        footer_at = size - FOOTER_SIZE
        footer = self._read_at(footer_at, FOOTER_SIZE)
        magic, index_offset, length, crc, zero = _FOOTER.unpack(footer)
        if magic != FOOTER_MAGIC:
            raise ContainerError(NO_FOOTER, footer_at)
        if _crc(footer[:24]) != crc:
            raise ContainerError("footer CRC mismatch", footer_at)
        if length != size:
            raise ContainerError(f"footer gives a file length of {length} but the file has {size} bytes", footer_at)
        if zero != 0:
            raise ContainerError("nonzero padding in footer", footer_at)
        if not first_record <= index_offset < footer_at:
            raise ContainerError(f"footer points at index offset {index_offset}, outside the records", footer_at)
        kind, token, sequence, count, length, payload_crc = _parse_record_header(
            self._read_at(index_offset, min(RECORD_HEADER_SIZE, footer_at - index_offset)), index_offset, footer_at
        )
        if kind != KIND_INDEX:
            raise ContainerError(f"footer points at a record of kind {kind}, not the index", index_offset)
        if index_offset + RECORD_HEADER_SIZE + length != footer_at:
            raise ContainerError("bytes between the index record and the footer", index_offset + RECORD_HEADER_SIZE + length)
        if length > _WHOLE_CHUNK and streamed_crc(self._read_at, index_offset + RECORD_HEADER_SIZE, length) != payload_crc:
            raise ContainerError("record payload CRC mismatch", index_offset)
        payload = self._read_at(index_offset + RECORD_HEADER_SIZE, length)
        if length <= _WHOLE_CHUNK and _crc(payload) != payload_crc:
            raise ContainerError("record payload CRC mismatch", index_offset)
        index = _unpack(payload, "index", index_offset)
        if not isinstance(index, dict) or list(index) != ["records", "threads"]:
            raise ContainerError("index is not the map {records, threads}", index_offset)
        entries, thread_spans = index["records"], index["threads"]
        if not isinstance(entries, list) or not isinstance(thread_spans, dict):
            raise ContainerError("index has the wrong shape", index_offset)
        if count != len(entries):
            raise ContainerError(f"index record counts {count} entries but lists {len(entries)}", index_offset)
        pos = first_record
        for i, entry in enumerate(entries):
            if not _uint_list(entry, 6):
                raise ContainerError(f"index entry {i} is not six unsigned integers", index_offset)
            if entry[1] != pos:
                raise ContainerError(f"index entry {i} names offset {entry[1]} but the next record is at {pos}", pos)
            _kind, pos = self._take(pos, index_offset, entry)
        if pos != index_offset:
            raise ContainerError("record not listed in the index", pos)
        for token, listed in thread_spans.items():
            if not isinstance(token, int) or not isinstance(listed, list) or not all(_uint_list(s, 3) for s in listed):
                raise ContainerError(f"index spans of thread {token!r} have the wrong shape", index_offset)
            self._spans[token] = [tuple(span) for span in listed]

    def _scan(self, pos: int) -> None:
        """Reads a recovered prefix record by record, as ``recover_records`` does."""
        end = self._size
        if end - pos >= FOOTER_SIZE and self._read_at(end - FOOTER_SIZE, 8) == FOOTER_MAGIC:
            end -= FOOTER_SIZE
        while pos < end:
            if end - pos < RECORD_HEADER_SIZE:
                self.truncated_at = pos
                break
            head = self._read_at(pos, RECORD_HEADER_SIZE)
            if head[:4] != RECORD_MAGIC:
                raise ContainerError(f"bad record magic {head[:4]!r}", pos)
            length = struct.unpack_from("<I", head, 24)[0]
            if length > end - pos - RECORD_HEADER_SIZE and _crc(head[:36]) == struct.unpack_from("<I", head, 36)[0]:
                self.truncated_at = pos
                break
            _kind, pos = self._take(pos, end)
        by_thread: dict[int, list[int]] = {}
        for token, sequence in self._chunks:
            by_thread.setdefault(token, []).append(sequence)
        for token, sequences in by_thread.items():
            self._spans[token] = [(s, 0, self._chunks[(token, s)].count) for s in sorted(sequences)]


class GrowingTrace:
    """A container file that a writer is still appending to, followed from the
    outside: ``update()`` reads the record headers written since the last call
    and gives the frame records and the bytes the file holds so far. A record
    not yet written whole is read at the next call."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = path
        self.events = 0
        self._offset: int | None = None

    def update(self) -> tuple[int, int]:
        with open(self.path, "rb") as file:
            size = os.fstat(file.fileno()).st_size
            if self._offset is None:
                head = os.pread(file.fileno(), FILE_HEADER_SIZE, 0)
                if len(head) < FILE_HEADER_SIZE:
                    return self.events, size
                length = _FILE_HEADER.unpack_from(head, 0)[5]
                if size < FILE_HEADER_SIZE + length:
                    return self.events, size
                _header, self._offset = _parse_file_header(head + os.pread(file.fileno(), length, FILE_HEADER_SIZE))
            while size - self._offset >= RECORD_HEADER_SIZE:
                head = os.pread(file.fileno(), RECORD_HEADER_SIZE, self._offset)
                try:
                    kind, _token, _sequence, count, length, _crc32 = _parse_record_header(head, self._offset, size)
                except ContainerError:
                    break  # not written whole yet
                if kind == KIND_FRAME_CHUNK:
                    self.events += count
                self._offset += RECORD_HEADER_SIZE + length
        return self.events, size


def stream_trace(path: str | os.PathLike[str], *, recover: bool = False) -> TraceStream:
    """Opens a complete container for reading chunk by chunk (``recover=True``:
    a recovered prefix, as ``recover_records`` reads it). Raises ContainerError
    as ``open_trace`` / ``recover_records`` do."""
    return TraceStream(path, recover=recover)
