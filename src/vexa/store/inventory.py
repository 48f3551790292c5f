"""Every trace in a store, listed or not, and how it is repaired and tidied.

A store is the directory of the database (``.vexa/``). Its ``raw/`` holds

- ``trc_<ULID>.vexa``: a complete container. *Saved* when the database lists
  it, *unregistered* when it does not (the database was locked, damaged or
  replaced when the trace was saved);
- ``.trc_<ULID>.vexa.<pid>.<n>.tmp`` (and the host's ``.trc_<ULID>.vexa.<pid>.tmp``):
  the snapshot a process writes while it records. While that process runs the
  trace is *recording*; once it is gone (killed, or ended by ``os._exit``
  before saving) the snapshot is an *incomplete* trace: its records up to the
  last whole one are readable, and ``recover`` completes them into a container.

A database row whose file is gone is listed as *missing*. Only names of these
shapes inside ``raw/`` are ever opened, completed or removed.
"""

from __future__ import annotations

import argparse
import fcntl
import os
import re
import stat
import struct
import time
import zlib
from collections.abc import Iterable
from dataclasses import dataclass, field
from pathlib import Path

from vexa.store import db

SAVED, UNREGISTERED, INCOMPLETE, RECORDING, MISSING = "saved", "unregistered", "incomplete", "recording", "missing"
# How long past the database's busy time-out an unregistered file counts as
# still being saved: its saver may be waiting for the database to add its row.
_SAVE_MARGIN = 10.0

_COMPLETE_NAME = re.compile(f"^({db.TRACE_ID_PATTERN}){re.escape(db.TRACE_SUFFIX)}$")
_SNAPSHOT_NAME = re.compile(rf"^\.({db.TRACE_ID_PATTERN}){re.escape(db.TRACE_SUFFIX)}\.(\d+)(?:\.\d+)?\.tmp$")


@dataclass(frozen=True)
class StoredTrace:
    trace_id: str
    state: str
    path: Path
    size: int
    recorded_at: float | None
    # The process that wrote a snapshot.
    pid: int | None = None

    # When the file was last renamed or changed (an unregistered file only).
    changed_at: float | None = None

    @property
    def removable(self) -> bool:
        return self.state != RECORDING


@dataclass
class Scan:
    traces: list[StoredTrace]
    # Why the database could not be read, when it could not.
    database_error: str | None = None
    # Segment trace id -> the trace it was cut out of.
    segments: dict[str, str] = field(default_factory=dict)
    # How long a saver waits for the database (the time-out the scan used).
    busy_timeout: float = 60

    def being_saved(self, trace: StoredTrace, now: float) -> bool:
        """Whether an unregistered file may still get its row: renaming a file into
        place sets its change time, and its saver then waits at most the busy
        time-out for the database."""
        return (trace.state == UNREGISTERED and trace.changed_at is not None
                and now - trace.changed_at < self.busy_timeout + _SAVE_MARGIN)

    def segments_of(self, trace_ids: Iterable[str]) -> set[str]:
        """The segments cut out of these traces (of their segments too, should one hold any)."""
        below: dict[str, list[str]] = {}
        for segment, parent in self.segments.items():
            below.setdefault(parent, []).append(segment)
        found: set[str] = set()
        pending = list(trace_ids)
        while pending:
            for segment in below.get(pending.pop(), []):
                if segment not in found:
                    found.add(segment)
                    pending.append(segment)
        return found

    def by_state(self, *states: str) -> list[StoredTrace]:
        return [trace for trace in self.traces if trace.state in states]


def raw_dir(db_path: Path) -> Path:
    return db_path.parent / db.RAW_DIR_NAME


def _process_started_after(pid: int, moment: float) -> bool:
    """Whether process ``pid`` started after ``moment`` (so it is not the one that wrote then)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            fields = file.read().rsplit(b")", 1)[1].split()
        with open("/proc/stat", "rb") as file:
            boot = next(int(line.split()[1]) for line in file if line.startswith(b"btime "))
        return boot + int(fields[19]) / os.sysconf("SC_CLK_TCK") > moment + 1
    except (OSError, ValueError, IndexError, StopIteration):
        return False


def _locked_by_writer(path: Path) -> bool:
    """Whether a live writer holds the snapshot's lock (it takes it when it creates the file)."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(descriptor)
    return False


def _process_running(pid: int, last_written: float) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    except OverflowError:
        return False
    # A process id can be reused: one that began after the file was last
    # written did not write it.
    return not _process_started_after(pid, last_written)


def _recorded_at(path: Path) -> float | None:
    try:
        from vexa.format.reader import read_file_header

        timestamp = read_file_header(path)["timestamp"]
    except Exception:  # noqa: BLE001 - a file without a readable header has no recording time
        return None
    return timestamp if isinstance(timestamp, float) else None


def scan(db_path: Path, *, timeout: float = 60) -> Scan:
    """Every trace of the store at ``db_path``, newest first.

    A database that cannot be read does not hide the files: they are listed as
    unregistered and ``database_error`` says what is wrong.
    """
    result = Scan([], busy_timeout=timeout)
    try:
        entries = db.list_traces(db_path, timeout=timeout)
        result.segments = db.segment_links(db_path, timeout=timeout)
    except db.TraceDatabaseError as error:
        entries, result.database_error = [], str(error)
    registered = {entry.trace_id for entry in entries}
    found: set[str] = set()
    try:
        listing = list(os.scandir(raw_dir(db_path)))
    except (FileNotFoundError, NotADirectoryError):
        listing = []
    for item in listing:
        try:
            info = item.stat(follow_symlinks=False)
        except OSError:
            continue
        if not stat.S_ISREG(info.st_mode):
            continue
        path = Path(item.path)
        if match := _COMPLETE_NAME.match(item.name):
            trace_id = match[1]
            found.add(trace_id)
            if trace_id not in registered:
                result.traces.append(
                    StoredTrace(trace_id, UNREGISTERED, path, info.st_size, _recorded_at(path), changed_at=info.st_ctime)
                )
        elif match := _SNAPSHOT_NAME.match(item.name):
            pid = int(match[2])
            running = _locked_by_writer(path) or _process_running(pid, info.st_mtime)
            state = RECORDING if running else INCOMPLETE
            recorded = _recorded_at(path) or info.st_mtime
            result.traces.append(StoredTrace(match[1], state, path, info.st_size, recorded, pid))
    for entry in entries:
        state = SAVED if entry.trace_id in found else MISSING
        result.traces.append(
            StoredTrace(entry.trace_id, state, entry.path, entry.size, entry.created_at or entry.saved_at)
        )
    result.traces.sort(key=lambda trace: (trace.recorded_at or 0.0, trace.trace_id), reverse=True)
    return result


def _matching(traces: Iterable[StoredTrace], trace_id: str) -> list[StoredTrace]:
    db.check_trace_id_prefix(trace_id)
    return [trace for trace in traces if trace.trace_id.startswith(trace_id)]


def find(trace_id: str | None, db_path: Path, *, timeout: float = 60) -> tuple[StoredTrace, str | None]:
    """The trace to show: by id or unique prefix, the newest saved one by default.

    Looks in the database first and then at the files, so an unregistered or
    incomplete trace is found too, and a database that cannot be read only
    costs the listing order. Returns the trace and the database's trouble, if
    any. Raises LookupError when nothing or more than one trace matches.
    """
    if trace_id is not None:
        db.check_trace_id_prefix(trace_id)
    database_error = None
    try:
        entry = db.find_trace(trace_id, db_path, timeout=timeout)
        return StoredTrace(entry.trace_id, SAVED, entry.path, entry.size, entry.created_at), None
    except LookupError:
        pass
    except db.TraceDatabaseError as error:
        database_error = str(error)
    traces = [trace for trace in scan(db_path, timeout=0).traces if trace.state != MISSING]
    if trace_id is None:
        readable = [trace for trace in traces if trace.state in (SAVED, UNREGISTERED)]
        if not readable:
            raise LookupError(f"no traces recorded in {db.display_path(db_path)}")
        return readable[0], database_error
    matches = _matching(traces, trace_id)
    exact = [trace for trace in matches if trace.trace_id == trace_id]
    if len({trace.trace_id for trace in matches}) > 1 and not exact:
        raise LookupError(f"{trace_id!r} matches more than one trace; give more of the id")
    if not matches:
        raise LookupError(f"no trace {trace_id!r} in {db.display_path(db_path)}")
    # A complete file before a snapshot of the same id.
    return sorted(exact or matches, key=lambda trace: trace.state not in (SAVED, UNREGISTERED))[0], database_error


def check_identity(trace: StoredTrace) -> None:
    """Raises LookupError unless the file found for a trace holds that very
    trace: a file copied or moved under another trace's name is not shown as it."""
    from vexa.format.reader import ContainerError, read_file_header

    try:
        held = read_file_header(trace.path).get("trace_id")
    except (OSError, ContainerError):
        return  # unreadable: the command reading it says why
    if held != trace.trace_id:
        raise LookupError(
            f"{db.display_path(trace.path)} holds trace {db.shown_id(held)}, not {trace.trace_id}; "
            "it was copied or renamed, so it is not shown as that trace"
        )


# --- recovering ------------------------------------------------------------------

_RECORD_HEADER = struct.Struct("<4sB3sIQIIIII")


def _crc(data: bytes) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


class RecoveryError(Exception):
    pass


def complete_snapshot(path: Path, source: str) -> tuple[str, int]:
    """Turns a snapshot into a complete container, in place.

    Keeps every whole, intact record (a record cut off or damaged ends the
    prefix), then appends trace metadata, an index and a footer. Returns the
    trace id and the number of bytes dropped after the last whole record.
    """
    from vexa.format import container, reader

    descriptor = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(descriptor, "r+b") as file:
        try:
            fcntl.flock(file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise RecoveryError("a running process is still writing it") from None
        size = os.fstat(file.fileno()).st_size
        head = file.read(reader.FILE_HEADER_SIZE)
        if len(head) == reader.FILE_HEADER_SIZE:
            head += file.read(struct.unpack_from("<I", head, 16)[0])
        try:
            header, position = reader._parse_file_header(head)
        except reader.ContainerError as error:
            raise RecoveryError(f"nothing to recover: {error}") from None
        entries: list[list[int]] = []
        spans: dict[int, list[list[int]]] = {}
        has_metadata = False
        # Whether the records end in an index and a footer that close the file: a
        # snapshot finished but not renamed, or one an earlier recover completed.
        # Those bytes are rewritten, not dropped.
        closed = False
        read_at = _reader_at(file.fileno())
        while size - position >= reader.RECORD_HEADER_SIZE:
            raw = read_at(position, reader.RECORD_HEADER_SIZE)
            magic, kind, pad, token, sequence, count, length, length2, payload_crc, header_crc = _RECORD_HEADER.unpack(raw)
            if (kind == reader.KIND_INDEX and magic == reader.RECORD_MAGIC and _crc(raw[:36]) == header_crc
                    and size - position - reader.RECORD_HEADER_SIZE - length == reader.FOOTER_SIZE
                    and read_at(size - reader.FOOTER_SIZE, 8) == reader.FOOTER_MAGIC):
                closed = True
                break
            if (magic != reader.RECORD_MAGIC or _crc(raw[:36]) != header_crc or pad != b"\0\0\0"
                    or length != length2 or kind not in (reader.KIND_FRAME_CHUNK, reader.KIND_VALUE,
                                                         reader.KIND_THREAD, reader.KIND_METADATA)
                    or length > size - position - reader.RECORD_HEADER_SIZE):
                break
            # Checked a block at a time: a record may declare any length up to the file's.
            try:
                if kind == reader.KIND_FRAME_CHUNK:
                    for _ in reader.chunk_frame_spans(read_at, position, length, count):
                        pass
                elif _streamed_crc(read_at, position + reader.RECORD_HEADER_SIZE, length) != payload_crc:
                    break
            except reader.ContainerError:
                break
            if kind == reader.KIND_FRAME_CHUNK:
                spans.setdefault(token, []).append([sequence, 0, count])
            has_metadata |= kind == reader.KIND_METADATA
            entries.append([kind, position, length, token, sequence, count])
            position += reader.RECORD_HEADER_SIZE + length
        trace_id = header["trace_id"]
        if has_metadata:  # finished but never renamed: only the index and footer are missing
            tail = _index_and_footer(position, entries, spans)
        else:
            metadata = container.metadata_payload(
                trace_id=trace_id, trace_name=None, current_thread_id=None, timestamp=header["timestamp"],
                root_trace_id=None, source=source, config={}, command_line_args=[],
            )
            tail = container.completion_records(position, entries, spans, metadata)
        file.truncate(position)
        file.seek(position)
        file.write(tail)
        file.flush()
        os.fchmod(file.fileno(), 0o600)
        os.fsync(file.fileno())
    return trace_id, 0 if closed else size - position


def _reader_at(descriptor: int):
    def read_at(offset: int, length: int) -> bytes:
        data = os.pread(descriptor, length, offset)
        if len(data) != length:
            from vexa.format.reader import ContainerError

            raise ContainerError("unexpected end of file", offset + len(data))
        return data

    return read_at


def _streamed_crc(read_at, offset: int, length: int) -> int:
    crc = 0
    for at in range(offset, offset + length, 1 << 20):
        crc = zlib.crc32(read_at(at, min(1 << 20, offset + length - at)), crc)
    return crc & 0xFFFFFFFF


def _index_and_footer(start: int, entries: list[list[int]], spans: dict[int, list[list[int]]]) -> bytes:
    from vexa.format import container

    index = container._encode_index(entries, {token: sorted(listed) for token, listed in spans.items()})
    out = container._record_header(container.KIND_INDEX, 0, 0, len(entries), len(index), _crc(index)) + index
    footer = struct.pack("<8sQQ", container.FOOTER_MAGIC, start, start + len(out) + container.FOOTER_SIZE)
    return out + footer + struct.pack("<II", _crc(footer), 0)


@dataclass(frozen=True)
class Recovered:
    trace_id: str
    ok: bool
    message: str


def recover(db_path: Path, trace_ids: Iterable[str] = (), *, timeout: float = 60) -> list[Recovered]:
    """Completes the incomplete traces and registers the unregistered ones (all, or those named).

    Each becomes a complete ``raw/<trace id>.vexa`` listed in the database; a
    trace that cannot be registered stays an unregistered file. Traces still
    being recorded are left alone.
    """
    wanted = list(trace_ids)
    for trace_id in wanted:
        db.check_trace_id_prefix(trace_id)
    found = scan(db_path, timeout=timeout)
    if found.database_error is not None:
        raise db.TraceDatabaseError(found.database_error)
    candidates = found.by_state(INCOMPLETE, UNREGISTERED)
    if wanted:
        candidates = [trace for trace in candidates if any(trace.trace_id.startswith(w) for w in wanted)]
    results = []
    for trace in sorted(candidates, key=lambda t: t.state != UNREGISTERED):
        results.append(_recover_one(trace, db_path, timeout))
    return results


def _recover_one(trace: StoredTrace, db_path: Path, timeout: float) -> Recovered:
    final = db.trace_file_path(trace.trace_id, db_path)
    note = ""
    if trace.state == INCOMPLETE:
        if os.path.lexists(final):
            return Recovered(trace.trace_id, False, f"{final.name} already exists; {trace.path.name} is left as it is")
        try:
            trace_id, dropped = complete_snapshot(
                trace.path, f"recovered: process {trace.pid} ended before saving this trace"
            )
        except (OSError, RecoveryError) as error:
            return Recovered(trace.trace_id, False, f"cannot recover {trace.path.name}: {error}")
        if trace_id != trace.trace_id:
            return Recovered(trace.trace_id, False, f"{trace.path.name} holds trace {trace_id}; left as it is")
        os.rename(trace.path, final)
        if dropped:
            note = f" ({dropped:,} bytes of a record cut off when the process ended were dropped)"
    try:
        from vexa.format.reader import read_summary

        read_summary(final)
        db.register_trace_file(trace.trace_id, db_path, timeout=timeout)
    except (OSError, ValueError, db.TraceDatabaseError) as error:
        return Recovered(trace.trace_id, False, f"{final.name} is not registered: {error}")
    what = "recovered" if trace.state == INCOMPLETE else "registered"
    return Recovered(trace.trace_id, True, f"{what} trace {trace.trace_id}{note}")


# --- cleaning ----------------------------------------------------------------------

_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}


def parse_age(text: str) -> float:
    """Seconds in "30d", "12h", "90m", "45s" or "2w"."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*", text)
    if not match:
        raise argparse.ArgumentTypeError(f"not an age: {text!r} (for example 30d, 12h, 90m, 2w)")
    return float(match[1]) * _UNITS[match[2]]


def select(found: Scan, *, trace_ids: Iterable[str] = (), incomplete: bool = False,
           older_than: float | None = None, everything: bool = False, now: float | None = None) -> list[StoredTrace]:
    """The traces a ``clean`` with these options removes: never one being recorded,
    nor one whose file is in place but whose saver may still be adding its row."""
    now = time.time() if now is None else now
    chosen: dict[Path, StoredTrace] = {}
    candidates = [trace for trace in found.traces if trace.removable and not found.being_saved(trace, now)]
    for trace_id in trace_ids:
        matches = _matching(candidates, trace_id)
        if not matches and _matching([t for t in found.traces if found.being_saved(t, now)], trace_id):
            raise LookupError(f"trace {trace_id!r} is being saved; remove it once it is in the database")
        if not matches:
            raise LookupError(f"no trace {trace_id!r} to remove")
        if len({trace.trace_id for trace in matches}) > 1:
            raise LookupError(f"{trace_id!r} matches more than one trace; give more of the id")
        chosen.update((trace.path, trace) for trace in matches)
    # A trace's segments go with it: without them it cannot be read whole.
    segments = found.segments_of(trace.trace_id for trace in chosen.values())
    chosen.update((trace.path, trace) for trace in candidates if trace.trace_id in segments)
    for trace in candidates:
        if (everything or (incomplete and trace.state == INCOMPLETE)
                or (older_than is not None and (trace.recorded_at or 0.0) < now - older_than)):
            chosen[trace.path] = trace
    return list(chosen.values())


def remove(traces: list[StoredTrace], db_path: Path, *, timeout: float = 60) -> tuple[int, list[str]]:
    """Removes the traces' files and rows; returns how many went and one line per problem."""
    problems = []
    removed = 0
    rows = [trace for trace in traces if trace.state in (SAVED, MISSING)]
    files = [trace for trace in traces if trace.state not in (SAVED, MISSING)]
    if rows:
        try:
            db.remove_entries([trace.trace_id for trace in rows], db_path, timeout=timeout)
        except (db.TraceDatabaseError, OSError) as error:
            problems.append(f"{len(rows)} saved trace{'s' if len(rows) != 1 else ''} kept: {error}")
        else:
            removed += sum(trace.state == MISSING for trace in rows)
            files += [trace for trace in rows if trace.state == SAVED]
    for trace in files:
        if trace.path.parent != raw_dir(db_path):
            continue
        try:
            trace.path.unlink(missing_ok=True)
            db.remove_replay_index(trace.path)
            removed += 1
        except OSError as error:
            problems.append(f"cannot remove {trace.path.name}: {error.strerror or error}")
    return removed, problems
