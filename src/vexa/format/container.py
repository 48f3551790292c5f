"""Writing version 3 trace containers in pure Python.

This is the write half of ``vexa.format.reader``: ``build_container`` lays out the
same bytes the native core writes when it builds a container in memory (file
header, value records, frame chunks of at most 512 KiB per thread, thread
records, the trace metadata, the index and the footer). ``metadata_payload``
and ``thread_record_payload`` encode the two descriptive records the way the
native core does, so that a trace saved from Python (an on-return trace point)
reads exactly like one the tracer saved itself.
"""

from __future__ import annotations

import os
import struct
import sys
import threading
import time
import zlib
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import msgpack

from vexa import environment

__all__ = [
    "ContainerWriteError",
    "build_container",
    "encode_header_payload",
    "metadata_payload",
    "config_map",
    "thread_key",
    "thread_record_payload",
    "new_ulid",
    "new_trace_id",
]

# The replay index a reader keeps beside a trace file: "<trace file>.idx".
REPLAY_INDEX_SUFFIX = ".idx"

FILE_MAGIC = b"VEXATRC3"
RECORD_MAGIC = b"VR3\x00"
FOOTER_MAGIC = b"VEXAEND3"
FORMAT_VERSION = 3
RECORD_HEADER_SIZE = 40
FOOTER_SIZE = 32
# A thread's frame records are cut into chunks once a chunk holds this many bytes.
CHUNK_SEAL_THRESHOLD = 524_288
# Thread tokens count from 1 within a container, as the tracers number them.
FIRST_THREAD_TOKEN = 1

KIND_FRAME_CHUNK = 1
KIND_THREAD = 2
KIND_METADATA = 3
KIND_INDEX = 4
KIND_VALUE = 5

_U32_MAX = 0xFFFFFFFF
_U64_MAX = 0xFFFFFFFFFFFFFFFF

# Configuration keys that steer the tracer itself and are not stored with a trace.
TRACER_ONLY_CONFIG_KEYS = frozenset({"filters", "auto_emit", "processors", "trace_points", "flush_subtree_mb"})


class ContainerWriteError(ValueError):
    """A container that cannot be written: a field overflows its width, or a thread has no token."""


def _field_width_error() -> ContainerWriteError:
    return ContainerWriteError("v3 field exceeds its declared width")


def _crc(data: bytes | bytearray | memoryview) -> int:
    return zlib.crc32(data) & _U32_MAX


def _u32(value: int) -> int:
    if not 0 <= value <= _U32_MAX:
        raise _field_width_error()
    return value


# --- file layout --------------------------------------------------------------


def encode_header_payload(trace_id: str, timestamp: float) -> bytes:
    """The file header's payload: the map {"trace_id", "timestamp"} (always float 64)."""
    return msgpack.packb({"trace_id": trace_id, "timestamp": float(timestamp)})


def _record_header(kind: int, token: int, sequence: int, count: int, length: int, payload_crc: int) -> bytes:
    head = struct.pack(
        "<4sB3sIQIIII", RECORD_MAGIC, kind, b"\x00\x00\x00", token, sequence, _u32(count), _u32(length),
        _u32(length), payload_crc,
    )
    return head + struct.pack("<I", _crc(head))


def _leb128(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


class _Writer:
    """Appends records to one output buffer and keeps the index entries."""

    def __init__(self) -> None:
        self.out = bytearray()
        # [kind, offset, payload length, thread token, sequence, count] per record.
        self.entries: list[list[int]] = []

    def record(self, kind: int, token: int, sequence: int, count: int, payload: bytes) -> None:
        offset = len(self.out)
        if offset + RECORD_HEADER_SIZE + len(payload) > _U64_MAX:
            raise _field_width_error()
        self.out += _record_header(kind, token, sequence, count, len(payload), _crc(payload))
        self.out += payload
        if kind != KIND_INDEX:
            self.entries.append([kind, offset, len(payload), token, sequence, count])

    def chunk(self, token: int, sequence: int, frames: Sequence[bytes]) -> None:
        table = b"".join(_leb128(len(frame)) for frame in frames)
        length = len(table) + sum(len(frame) for frame in frames)
        offset = len(self.out)
        # Frame chunks carry no payload CRC: the field is 0.
        self.out += _record_header(KIND_FRAME_CHUNK, token, sequence, len(frames), length, 0)
        self.out += table
        for frame in frames:
            self.out += frame
        self.entries.append([KIND_FRAME_CHUNK, offset, length, token, sequence, len(frames)])


def _chunks(frames: Iterable[bytes]) -> Iterable[list[bytes]]:
    """Groups frame records the way a frame arena seals them: a chunk closes as
    soon as its bytes reach the seal threshold."""
    chunk: list[bytes] = []
    size = 0
    for frame in frames:
        chunk.append(frame)
        size += len(frame)
        if size >= CHUNK_SEAL_THRESHOLD:
            yield chunk
            chunk, size = [], 0
    if chunk:
        yield chunk


def _encode_index(entries: list[list[int]], spans: Mapping[int, list[list[int]]]) -> bytes:
    # Threads are listed by ascending token.
    return msgpack.packb({"records": entries, "threads": {token: spans[token] for token in sorted(spans)}})


def build_container(
    trace_id: str,
    timestamp: float,
    frames_by_thread: Mapping[str, Sequence[bytes | bytearray | memoryview]],
    *,
    thread_tokens: Mapping[str, int] | None = None,
    values: Iterable[tuple[int, bytes]] = (),
    thread_records: Iterable[tuple[int, bytes]] = (),
    metadata: bytes,
) -> bytes:
    """A complete container holding one trace.

    ``frames_by_thread`` gives each thread's encoded frame records in order,
    keyed by thread key ("native_12"); ``thread_tokens`` gives each thread key
    its token (by default 1, 2, ... in the order of ``frames_by_thread``).
    ``values`` are the published values as (value id, encoded value) pairs,
    ``thread_records`` the encoded thread records as (thread token, payload)
    pairs, ``metadata`` the encoded trace metadata map. Records are written in
    the order the native core writes them: values, each thread's chunks,
    thread records, metadata, index.

    Raises ContainerWriteError for a thread without a token or a length or
    count that does not fit its field.
    """
    if thread_tokens is None:
        thread_tokens = {key: FIRST_THREAD_TOKEN + i for i, key in enumerate(frames_by_thread)}
    writer = _Writer()
    header = encode_header_payload(trace_id, timestamp)
    writer.out += struct.pack("<8sHBBIII", FILE_MAGIC, FORMAT_VERSION, 2, 0, 0, _u32(len(header)), _crc(header))
    writer.out += header

    for value_id, encoded in values:
        writer.record(KIND_VALUE, 0, _u32(value_id), 1, bytes(encoded))

    spans: dict[int, list[list[int]]] = {}
    for key, frames in frames_by_thread.items():
        token = thread_tokens.get(key)
        if token is None:
            raise ContainerWriteError(f"missing v3 thread token for {key}")
        token = _u32(token)
        # A thread without records still gets its (empty) entry in the index.
        thread_spans = spans.setdefault(token, [])
        # Sequences number one thread key's chunks; several keys sharing a
        # token (which the tracers never produce) would repeat them.
        for sequence, chunk in enumerate(_chunks(bytes(frame) for frame in frames)):
            writer.chunk(token, sequence, chunk)
            thread_spans.append([sequence, 0, len(chunk)])

    for sequence, (token, payload) in enumerate(thread_records):
        writer.record(KIND_THREAD, _u32(token), sequence, 1, bytes(payload))
    writer.record(KIND_METADATA, 0, 0, 1, bytes(metadata))

    index = _encode_index(writer.entries, spans)
    index_offset = len(writer.out)
    writer.record(KIND_INDEX, 0, 0, len(writer.entries), index)
    length = len(writer.out) + FOOTER_SIZE
    footer = struct.pack("<8sQQ", FOOTER_MAGIC, index_offset, length)
    writer.out += footer + struct.pack("<II", _crc(footer), 0)
    return bytes(writer.out)


# --- descriptive records --------------------------------------------------------


def _is_config_scalar(value: Any) -> bool:
    return value is None or isinstance(value, (str, bool, int, float))


def config_map(config: Mapping[str, Any], use_monitoring: bool) -> dict[str, Any]:
    """The "config" entry of the trace metadata.

    The configuration's scalar entries (None, str, bool, int, float) in order,
    without the tracer-only keys ("filters", "trace_points", ...); an int beyond
    64 bits is stored as a float. Then "use_monitoring" and "use_native" (always
    true). Entries of other types are left out, as the native core leaves them.
    A configuration that already carries "use_monitoring" / "use_native" (the
    one handed over with a trace point) gets them moved to the end.
    """
    result: dict[str, Any] = {}
    for key, value in config.items():
        if not isinstance(key, str) or key in TRACER_ONLY_CONFIG_KEYS or key in ("use_monitoring", "use_native"):
            continue
        if not _is_config_scalar(value):
            continue
        if isinstance(value, str):
            try:
                value.encode("utf-8")
            except UnicodeEncodeError:
                continue
        elif isinstance(value, int) and not isinstance(value, bool):
            if not -(1 << 63) <= value < (1 << 63):
                try:
                    value = float(value)
                except OverflowError:
                    continue
            else:
                value = int(value)
        elif isinstance(value, float):
            value = float(value)
        elif isinstance(value, bool):
            value = bool(value)
        result[key] = value
    result["use_monitoring"] = bool(use_monitoring)
    result["use_native"] = True
    return result


def _environment() -> dict[str, str]:
    return {
        "py_version": environment.python_version(),
        "py_version_full": sys.version,
        "platform": environment.platform(),
        "system": environment.system(),
        "machine": environment.machine(),
        "processor": environment.processor(),
    }


def _array_header(size: int) -> bytes:
    if size < 16:
        return bytes((0x90 | size,))
    if size <= 0xFFFF:
        return b"\xdc" + size.to_bytes(2, "big")
    return b"\xdd" + _u32(size).to_bytes(4, "big")


def metadata_payload(
    *,
    trace_id: str,
    trace_name: str | None,
    current_thread_id: str | None,
    timestamp: float,
    root_trace_id: str | None,
    source: str,
    config: Mapping[str, Any],
    use_monitoring: bool = True,
    frames_of_interest: Sequence[bytes] = (),
    commit_sha: str | None = None,
    version: str | None = None,
    command_line_args: Sequence[str] | None = None,
) -> bytes:
    """The trace metadata map, encoded as the native core encodes it.

    Keys in order: "trace_id", "trace_name", "current_thread_id", "timestamp",
    "current_commit_sha", "root_trace_id", "meta" {"version", "source",
    "environment", "config"}, "command_line_args", "frames_of_interest" (the
    given encoded frame records, copied byte for byte) and "frames" (empty).
    ``commit_sha``, ``version`` and ``command_line_args`` default to
    ``vexa.git.COMMIT_SHA``, ``vexa.version.__version__`` and ``sys.argv``.
    In a recorded child process an entry "process" follows, saying how the
    process was started (``vexa.process.PROCESS_METADATA``); after a recording
    cut short, an entry "cut" saying why (``vexa.process.RECORDING_CUT``).
    """
    if version is None:
        from vexa.version import __version__ as version
    if commit_sha is None:
        from vexa import git

        commit_sha = git.COMMIT_SHA
    if command_line_args is None:
        command_line_args = [arg for arg in sys.argv if isinstance(arg, str)]
    head = {
        "trace_id": trace_id,
        "trace_name": trace_name,
        "current_thread_id": current_thread_id,
        "timestamp": float(timestamp),
        "current_commit_sha": commit_sha,
        "root_trace_id": root_trace_id,
        "meta": {
            "version": version,
            "source": source,
            "environment": _environment(),
            "config": config_map(config, use_monitoring),
        },
        "command_line_args": list(command_line_args),
    }
    # The map is written piecewise so that the frames of interest go in as
    # the very bytes the tracer wrote.
    body = msgpack.packb(head)
    assert body[0] == 0x88  # fixmap of the 8 entries above
    out = bytearray(b"\x8a")  # the whole map has 10
    out += body[1:]
    out += msgpack.packb("frames_of_interest")
    out += _array_header(len(frames_of_interest))
    for frame in frames_of_interest:
        out += frame
    out += msgpack.packb("frames") + b"\x80"
    from vexa import process

    if process.PROCESS_METADATA is not None:
        out[0] += 1
        out += msgpack.packb("process") + process.PROCESS_METADATA
    if process.RECORDING_CUT is not None:
        out[0] += 1
        out += msgpack.packb("cut") + process.RECORDING_CUT
    return bytes(out)


def thread_key(thread: Any) -> str:
    """The key naming a thread in a trace: "native_<native_id>", else "ident_<ident>", else "no_thread_id"."""
    native_id = getattr(thread, "native_id", None)
    if native_id is not None:
        return f"native_{native_id}"
    ident = getattr(thread, "ident", None)
    if ident is not None:
        return f"ident_{ident}"
    return "no_thread_id"


def _thread_number(thread: Any, name: str) -> int | None:
    try:
        value = getattr(thread, name)
    except Exception:
        return None
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= _U64_MAX:
        return int(value)
    return None


def thread_record_payload(key: str, thread: threading.Thread | Any) -> bytes:
    """A thread record: {"thread_id", "name", "ident", "native_id", "daemon", "is_alive"}.

    An ``ident`` or ``native_id`` that cannot be read or is not a non-negative
    integer is stored as nil; failures reading ``name`` or ``daemon`` or calling
    ``is_alive`` propagate.
    """
    name = thread.name
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    daemon = bool(thread.daemon)
    alive = bool(thread.is_alive())
    return msgpack.packb(
        {
            "thread_id": key,
            "name": name,
            "ident": _thread_number(thread, "ident"),
            "native_id": _thread_number(thread, "native_id"),
            "daemon": daemon,
            "is_alive": alive,
        }
    )


# --- identifiers ------------------------------------------------------------------

_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
_ulid_lock = threading.Lock()
_last_ulid = (0, 0)  # (milliseconds, randomness) of the last ULID made


def new_ulid() -> str:
    """A ULID: 48 bits of Unix milliseconds and 80 random bits, 26 Crockford base-32 characters.

    Within one millisecond the random part counts up, so ULIDs made by this
    process sort in the order they were made.
    """
    global _last_ulid
    milliseconds = time.time_ns() // 1_000_000
    with _ulid_lock:
        last_ms, last_random = _last_ulid
        if milliseconds <= last_ms and last_random < (1 << 80) - 1:
            milliseconds, randomness = last_ms, last_random + 1
        else:
            randomness = int.from_bytes(os.urandom(10), "big")
        _last_ulid = (milliseconds, randomness)
    value = ((milliseconds & ((1 << 48) - 1)) << 80) | randomness
    return "".join(_CROCKFORD[(value >> shift) & 31] for shift in range(125, -1, -5))


def new_trace_id() -> str:
    """A fresh trace id: "trc_" and a ULID."""
    return "trc_" + new_ulid()


def completion_records(
    start: int, entries: Sequence[Sequence[int]], spans: Mapping[int, Sequence[Sequence[int]]], metadata: bytes
) -> bytes:
    """The bytes that complete a recovered prefix whose last whole record ends at ``start``.

    ``entries`` are the index entries of the records already there, ``spans``
    each thread's [sequence, first, count] chunk spans. Appends the trace
    metadata record, the index over all of them and the footer, as a finished
    capture ends.
    """
    entries = [list(entry) for entry in entries]
    out = bytearray()
    metadata = bytes(metadata)
    entries.append([KIND_METADATA, start, len(metadata), 0, 0, 1])
    out += _record_header(KIND_METADATA, 0, 0, 1, len(metadata), _crc(metadata)) + metadata
    index_offset = start + len(out)
    ordered = {token: sorted(list(span) for span in listed) for token, listed in spans.items()}
    index = _encode_index(entries, ordered)
    out += _record_header(KIND_INDEX, 0, 0, len(entries), len(index), _crc(index)) + index
    footer = struct.pack("<8sQQ", FOOTER_MAGIC, index_offset, start + len(out) + FOOTER_SIZE)
    out += footer + struct.pack("<II", _crc(footer), 0)
    return bytes(out)
