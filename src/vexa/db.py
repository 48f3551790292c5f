"""The trace database: an SQLite index of the traces under ``raw/``.

Every trace is a version 3 container file ``raw/<trace id>.vexa`` beside the
database file; the ``traces`` table records which traces exist, when they were
made and where their file is. The native tracer calls two functions here:
``save_v3_trace_chunks`` with a finished container held in memory, and
``_save_trace_metadata`` for a container it has already streamed into place.
"""

from __future__ import annotations

import json
import logging
import os
import re
import sqlite3
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from vexa.config import default_db_path

logger = logging.getLogger("vexa")

RAW_DIR_NAME = "raw"
TRACE_SUFFIX = ".vexa"
_TRACE_ID = re.compile(r"^trc_[0-9A-HJKMNP-TV-Z]{26}$")

_SCHEMA = """
CREATE TABLE IF NOT EXISTS traces (
    trace_id   TEXT PRIMARY KEY,
    created_at REAL,
    saved_at   REAL NOT NULL,
    path       TEXT NOT NULL,
    size       INTEGER NOT NULL
)
"""

# How a recorded child process was started: one row per child trace, written
# with the trace's own row. `link` is the JSON of the trace's "process" map.
_PROCESS_SCHEMA = """
CREATE TABLE IF NOT EXISTS processes (
    trace_id        TEXT PRIMARY KEY,
    parent_trace_id TEXT NOT NULL,
    pid             INTEGER NOT NULL,
    started_at      REAL,
    link            TEXT NOT NULL
)
"""


@dataclass(frozen=True)
class TraceEntry:
    trace_id: str
    created_at: float | None
    saved_at: float
    path: Path
    size: int


@dataclass(frozen=True)
class ProcessLink:
    """How the process of a child trace was started (see ``vexa.children``)."""

    trace_id: str
    parent_trace_id: str
    pid: int
    started_at: float | None
    # The "process" map of the trace metadata: "parent_pid", "lineage" (the
    # recording ancestors' trace ids, root first), "command_line",
    # "started_by" ("exec" or "fork"), "site" (where a forked child was
    # started: "path", "qualname", "thread_id"; or None).
    details: dict


def _check_trace_id(trace_id: str) -> str:
    # The id becomes a file name: anything but "trc_" and a ULID is refused.
    if not isinstance(trace_id, str) or not _TRACE_ID.match(trace_id):
        raise ValueError(f"not a trace id: {trace_id!r}")
    return trace_id


def _resolve_db_path(db_path: str | os.PathLike[str] | None) -> Path:
    return Path(db_path) if db_path is not None else default_db_path()


def trace_file_path(trace_id: str, db_path: str | os.PathLike[str] | None = None) -> Path:
    """Where the container of ``trace_id`` lives: ``raw/<trace id>.vexa`` beside the database."""
    return _resolve_db_path(db_path).parent / RAW_DIR_NAME / (_check_trace_id(trace_id) + TRACE_SUFFIX)


def connect(db_path: str | os.PathLike[str] | None = None, timeout: float = 60) -> sqlite3.Connection:
    """Opens (creating when needed) the database with its schema in place."""
    path = _resolve_db_path(db_path)
    path.parent.mkdir(parents=True, exist_ok=True)
    connection = sqlite3.connect(path, timeout=timeout)
    with connection:
        connection.execute(_SCHEMA)
        connection.execute(_PROCESS_SCHEMA)
    return connection


def _recorded_at(file: Path) -> float | None:
    """The start time written into a container's header, or None when it cannot be read."""
    try:
        from vexa.reader import read_file_header

        timestamp = read_file_header(file)["timestamp"]
    except Exception:
        return None
    return timestamp if isinstance(timestamp, float) else None


def _register(trace_id: str, file: Path, created_at: float | None, db_path: Path, timeout: float) -> None:
    size = file.stat().st_size
    if created_at is None:
        # So that listings show when the trace was recorded, not only when it was saved.
        created_at = _recorded_at(file)
    from vexa import children

    link = children.process_link(trace_id)
    connection = connect(db_path, timeout)
    try:
        with connection:
            connection.execute(
                "INSERT OR REPLACE INTO traces (trace_id, created_at, saved_at, path, size) VALUES (?, ?, ?, ?, ?)",
                (trace_id, created_at, time.time(), f"{RAW_DIR_NAME}/{file.name}", size),
            )
            if link is not None:
                connection.execute(
                    "INSERT OR REPLACE INTO processes (trace_id, parent_trace_id, pid, started_at, link) "
                    "VALUES (?, ?, ?, ?, ?)",
                    (trace_id, link["parent_trace_id"], link["pid"], link.get("started_at"), json.dumps(link)),
                )
    finally:
        connection.close()


def _write_atomically(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    directory = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def _failed(what: str, trace_id: str, error: Exception, ignore_errors: bool) -> None:
    if not ignore_errors:
        raise error
    logger.warning("Failed to %s trace %s: %s", what, trace_id, error, exc_info=error)


def save_v3_trace_chunks(
    trace_id: str,
    chunks: Sequence[bytes],
    *,
    db_path: str | os.PathLike[str] | None = None,
    ignore_errors: bool = False,
    timeout: float = 60,
    created_at: float | None = None,
) -> Path | None:
    """Stores a finished container (given as byte chunks, joined in order) and registers it.

    With ``ignore_errors`` a failure is logged on the "vexa" logger and ``None``
    is returned instead of raising.
    """
    try:
        path = trace_file_path(trace_id, db_path)
        _write_atomically(path, b"".join(bytes(chunk) for chunk in chunks))
        _register(trace_id, path, created_at, _resolve_db_path(db_path), timeout)
        return path
    except (OSError, sqlite3.Error, ValueError, TypeError) as error:
        _failed("save", trace_id, error, ignore_errors)
        return None


def _save_trace_metadata(
    trace_id: str,
    *,
    db_path: str | os.PathLike[str] | None = None,
    ignore_errors: bool = False,
    created_at: float | None = None,
    timeout: float = 60,
) -> Path | None:
    """Registers a container that the tracer already wrote to ``raw/<trace id>.vexa``."""
    try:
        path = trace_file_path(trace_id, db_path)
        if not path.is_file():
            raise FileNotFoundError(f"trace file {path} does not exist")
        _register(trace_id, path, created_at, _resolve_db_path(db_path), timeout)
        return path
    except (OSError, sqlite3.Error, ValueError) as error:
        _failed("register", trace_id, error, ignore_errors)
        return None


def _entry(row: tuple, db_path: Path) -> TraceEntry:
    trace_id, created_at, saved_at, path, size = row
    return TraceEntry(trace_id, created_at, saved_at, db_path.parent / path, size)


def list_traces(db_path: str | os.PathLike[str] | None = None, limit: int | None = None) -> list[TraceEntry]:
    """The registered traces, newest first. An absent database has none."""
    path = _resolve_db_path(db_path)
    if not path.exists():
        return []
    connection = connect(path)
    try:
        query = "SELECT trace_id, created_at, saved_at, path, size FROM traces ORDER BY saved_at DESC, trace_id DESC"
        rows = connection.execute(query + (" LIMIT ?" if limit else ""), (limit,) if limit else ()).fetchall()
    finally:
        connection.close()
    return [_entry(row, path) for row in rows]


def process_links(db_path: str | os.PathLike[str] | None = None) -> dict[str, ProcessLink]:
    """The child traces of the store, by trace id. A store without any has none."""
    path = _resolve_db_path(db_path)
    if not path.exists():
        return {}
    connection = connect(path)
    try:
        rows = connection.execute("SELECT trace_id, parent_trace_id, pid, started_at, link FROM processes").fetchall()
    finally:
        connection.close()
    links = {}
    for trace_id, parent_trace_id, pid, started_at, text in rows:
        try:
            details = json.loads(text)
        except ValueError:
            details = {}
        links[trace_id] = ProcessLink(trace_id, parent_trace_id, pid, started_at, details if isinstance(details, dict) else {})
    return links


def find_trace(trace_id: str | None = None, db_path: str | os.PathLike[str] | None = None) -> TraceEntry:
    """The trace with this id or unique id prefix; the newest trace when ``trace_id`` is None.

    Raises LookupError when there is no such trace (or the prefix is ambiguous).
    """
    path = _resolve_db_path(db_path)
    if trace_id is None:
        latest = list_traces(path, limit=1)
        if not latest:
            raise LookupError(f"no traces recorded in {path}")
        return latest[0]
    if not path.exists():
        raise LookupError(f"no traces recorded in {path}")
    connection = connect(path)
    try:
        pattern = trace_id.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
        rows = connection.execute(
            "SELECT trace_id, created_at, saved_at, path, size FROM traces WHERE trace_id LIKE ? ESCAPE '\\' "
            "ORDER BY saved_at DESC LIMIT 2",
            (pattern,),
        ).fetchall()
    finally:
        connection.close()
    exact = [row for row in rows if row[0] == trace_id]
    if exact:
        return _entry(exact[0], path)
    if not rows:
        raise LookupError(f"no trace {trace_id!r} in {path}")
    if len(rows) > 1:
        raise LookupError(f"{trace_id!r} matches more than one trace; give more of the id")
    return _entry(rows[0], path)


def delete_trace(trace_id: str, db_path: str | os.PathLike[str] | None = None, timeout: float = 60) -> bool:
    """Removes a trace's file and its row; returns whether there was anything to remove."""
    path = _resolve_db_path(db_path)
    file = trace_file_path(trace_id, path)
    removed = False
    try:
        file.unlink()
        removed = True
    except FileNotFoundError:
        pass
    if path.exists():
        connection = connect(path, timeout)
        try:
            with connection:
                removed = connection.execute("DELETE FROM traces WHERE trace_id = ?", (trace_id,)).rowcount > 0 or removed
        finally:
            connection.close()
    return removed


def load_trace_bytes(trace_id: str | None = None, db_path: str | os.PathLike[str] | None = None) -> bytes:
    """The container bytes of a registered trace (see ``find_trace``)."""
    return find_trace(trace_id, db_path).path.read_bytes()
