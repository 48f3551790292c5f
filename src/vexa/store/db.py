"""The trace database: an SQLite index of the traces under ``raw/``.

Every trace is a version 3 container file ``raw/<trace id>.vexa`` beside the
database file; the ``traces`` table records which traces exist, when they were
made and where their file is. The native tracer calls two functions here:
``save_v3_trace_chunks`` with a finished container held in memory, and
``_save_trace_metadata`` for a container it has already streamed into place.

Traces hold the program's argument and local values, so the store is private:
its directory is created 0700 (with a ``.gitignore`` that keeps it out of
version control) and its files 0600. Rows are not trusted: a row names a
trace only when its path is exactly ``raw/<its trace id>.vexa``, so nothing
outside ``raw/`` is ever opened because the database says so. Database trouble
(a damaged file, a lock held past the time-out) is raised as
``TraceDatabaseError`` with a one-line message saying what is wrong.
"""

from __future__ import annotations

import atexit
import json
import logging
import os
import re
import sqlite3
import stat
import threading
import time
import urllib.parse
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from vexa.config import UntrustedStoreError, check_store, default_db_path
from vexa.format.container import REPLAY_INDEX_SUFFIX
from vexa.store import durability

logger = logging.getLogger("vexa")

RAW_DIR_NAME = "raw"
TRACE_SUFFIX = ".vexa"
TRACE_ID_PATTERN = r"trc_[0-9A-HJKMNP-TV-Z]{26}"
_TRACE_ID = re.compile(f"^{TRACE_ID_PATTERN}$")
# What may name a trace on the command line: the whole id or a leading part of it.
_TRACE_ID_PREFIX = re.compile(r"^(?:t|tr|trc|trc_[0-9A-HJKMNP-TV-Z]{0,26})$")
# sqlite waits at most 2**31 - 1 milliseconds for a lock.
MAX_BUSY_TIMEOUT = 2_147_483
GITIGNORE_TEXT = "# Vexa's traces hold the traced programs' values: keep them out of version control.\n*\n"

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

# Segments: sub-trees that a long trace cut out and saved as traces of their
# own (its "subtree_flushed" records point to them). One row per segment,
# naming the trace it was cut from.
_SEGMENT_SCHEMA = """
CREATE TABLE IF NOT EXISTS segments (
    trace_id        TEXT PRIMARY KEY,
    parent_trace_id TEXT NOT NULL
)
"""


# Databases whose schema and journal mode this process has already set up
# (known by path and inode, so that one removed and made again is set up
# again): a save then costs one small transaction and no schema statements.
_prepared: set[tuple[Path, int]] = set()


# The connection each database's saves use in this process, kept open: closing
# the last connection of a database in write-ahead-log mode copies the log
# back with a sync, which would make every save wait for the disk again.
_savers: dict[tuple[Path, int, int], sqlite3.Connection] = {}
_savers_lock = threading.Lock()
# Set once the process closes its saving connections at exit: a save after
# that (a child process saving at its exit) closes its own connection.
_savers_closed = False


def _close_savers() -> None:
    # An open connection left to the interpreter's shutdown would warn the
    # program ("unclosed database"). Connections inherited across a fork
    # belong to the parent and are left alone.
    global _savers_closed
    with _savers_lock:
        _savers_closed = True
        for key in [key for key in _savers if key[2] == os.getpid()]:
            _savers.pop(key).close()


atexit.register(_close_savers)


class TraceDatabaseError(sqlite3.DatabaseError):
    """The trace database cannot be used: damaged, locked past the time-out, or unreadable."""


def display_path(path: str | os.PathLike[str]) -> str:
    """``path`` relative to the working directory when it lies inside it, for messages."""
    path = Path(path)
    try:
        return str(path.absolute().relative_to(Path.cwd()))
    except (ValueError, OSError):
        return str(path)


def shown_id(text: object) -> str:
    """A trace id (or anything given as one) quoted for a message, cut short when long."""
    if isinstance(text, str) and len(text) > 40:
        return f"{text[:32]!r}… ({len(text):,} characters)"
    return repr(text)


def _database_error(error: sqlite3.Error, path: Path, timeout: float) -> TraceDatabaseError:
    # sqlite's own words first, then what they mean here and what to do.
    where = display_path(path)
    text = str(error)
    if isinstance(error, sqlite3.OperationalError) and "locked" in text:
        detail = (f"another process holds the trace database {where}; gave up after {timeout:g} s "
                  "(sqlite_busy_timeout in .vexa/config.toml)")
    elif isinstance(error, sqlite3.OperationalError) and "unable to open" in text:
        detail = f"cannot open the trace database {where}"
    elif type(error) is sqlite3.DatabaseError or "malformed" in text or "not a database" in text:
        detail = (f"the trace database {where} is damaged; move it away and run "
                  "'python -m vexa recover' to register the trace files again")
    else:
        detail = f"the trace database {where} failed"
    return TraceDatabaseError(f"{text} ({detail})")


def _sqlite_timeout(timeout: float) -> float:
    return min(max(float(timeout), 0.0), float(MAX_BUSY_TIMEOUT))


def check_trusted(directory: str | os.PathLike[str]) -> None:
    """Raises TraceDatabaseError when the store is not the user's own or others
    may write to it (see ``vexa.config.check_store``)."""
    try:
        check_store(directory)
    except UntrustedStoreError as error:
        raise TraceDatabaseError(str(error)) from None


def _refuse_link(path: Path) -> None:
    # sqlite follows links: a planted one would put Vexa's tables into another
    # application's database.
    if path.is_symlink():
        raise TraceDatabaseError(
            f"the trace database {display_path(path)} is a symbolic link; Vexa uses only a file of its own there"
        )


def _gitignore_intact(path: Path) -> bool:
    """Whether ``path`` is a regular file (not a link) with a line that ignores everything."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return False
    with os.fdopen(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
            return False
        text = file.read(1 << 16)
    return b"*" in (line.strip() for line in text.splitlines())


def _ensure_gitignore(directory: Path) -> None:
    """Writes the store's ``.gitignore`` when it is missing, empty or no longer
    ignores everything; through a temporary file renamed into place, so that a
    full disk or a kill never leaves an empty one behind."""
    path = directory / ".gitignore"
    if _gitignore_intact(path):
        return
    temporary = directory / f".gitignore.{os.getpid()}.tmp"
    try:
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(descriptor, "wb") as file:
            file.write(GITIGNORE_TEXT.encode())
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def prepare_store(directory: str | os.PathLike[str]) -> Path:
    """Makes ``directory`` (the one holding the database) and its ``raw/`` ready to write.

    A directory created here is private to the user and gets a ``.gitignore``
    ignoring everything in it; so does a ``.vexa`` directory that has none.
    Existing directories keep their permissions. Raises OSError when the
    store cannot be made or written.
    """
    directory = Path(directory)
    check_trusted(directory)
    created = False
    if not directory.is_dir():
        directory.parent.mkdir(parents=True, exist_ok=True)
        try:
            directory.mkdir(mode=0o700)
            created = True
        except FileExistsError:
            pass
    if created or directory.name == ".vexa":
        _ensure_gitignore(directory)
    raw = directory / RAW_DIR_NAME
    raw.mkdir(mode=0o700, exist_ok=True)
    if not os.access(raw, os.W_OK | os.X_OK):
        raise PermissionError(f"cannot write to {raw}")
    return directory


def _create_private_file(path: Path, data: bytes = b"") -> bool:
    """Creates ``path`` (0600) holding ``data`` unless something, even a dangling link, is there."""
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except FileExistsError:
        return False
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)
    return True


@dataclass(frozen=True)
class TraceEntry:
    trace_id: str
    created_at: float | None
    saved_at: float
    path: Path
    size: int


@dataclass(frozen=True)
class ProcessLink:
    """How the process of a child trace was started (see ``vexa.process``)."""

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


def connect(
    db_path: str | os.PathLike[str] | None = None, timeout: float = 60, *, readonly: bool = False
) -> sqlite3.Connection:
    """Opens the database. For writing, it is created when needed (private, with
    its schema); ``readonly`` opens an existing database without changing it.

    Raises TraceDatabaseError when it cannot be opened or is damaged, OSError
    when its directory cannot be made.
    """
    path = _resolve_db_path(db_path)
    check_trusted(path.parent)
    _refuse_link(path)
    try:
        if readonly:
            uri = "file:" + urllib.parse.quote(os.fspath(path.absolute())) + "?mode=ro"
            return sqlite3.connect(uri, uri=True, timeout=_sqlite_timeout(timeout))
        prepare_store(path.parent)
        _create_private_file(path)
        connection = sqlite3.connect(path, timeout=_sqlite_timeout(timeout))
        try:
            # In write-ahead-log mode a commit appends to the log without a sync; the log is synced
            # when it is copied back into the database (a checkpoint). A commit thus survives a crash
            # of the program at once, and a crash of the machine once the log was last synced.
            connection.execute("PRAGMA synchronous=NORMAL")
            known = (path, os.stat(path).st_ino)
            if known not in _prepared:
                try:
                    connection.execute("PRAGMA journal_mode=WAL")  # kept in the file: set once per database
                except sqlite3.OperationalError:
                    pass  # another connection keeps it from switching now; a later one will switch it
                with connection:
                    connection.execute(_SCHEMA)
                    connection.execute(_PROCESS_SCHEMA)
                    connection.execute(_SEGMENT_SCHEMA)
                _prepared.add(known)
        except BaseException:
            connection.close()
            raise
        return connection
    except sqlite3.Error as error:
        raise _database_error(error, path, timeout) from None


def _saver_key(db_path: Path) -> tuple[Path, int, int] | None:
    try:
        return db_path, os.stat(db_path).st_ino, os.getpid()
    except OSError:
        return None


@contextmanager
def _saving(db_path: Path, timeout: float) -> Iterator[sqlite3.Connection]:
    """One transaction on the process's saving connection to ``db_path``, one save at a time."""
    with _savers_lock:
        connection = _savers.get(_saver_key(db_path))
        if connection is None:
            connect(db_path, timeout).close()  # the database now exists, with its schema, in WAL mode
            try:
                connection = sqlite3.connect(db_path, timeout=_sqlite_timeout(timeout), check_same_thread=False)
                connection.execute("PRAGMA synchronous=NORMAL")
            except sqlite3.Error as error:
                raise _database_error(error, db_path, timeout) from None
            if not _savers_closed:
                _savers[_saver_key(db_path)] = connection
        try:
            connection.execute(f"PRAGMA busy_timeout={int(_sqlite_timeout(timeout) * 1000)}")
            with connection:
                yield connection
        except sqlite3.Error as error:
            raise _database_error(error, db_path, timeout) from None
        finally:
            if _savers_closed:
                connection.close()


def _query(path: Path, timeout: float, sql: str, parameters: tuple = ()) -> list[tuple]:
    """The rows of one read-only query; an absent database or table has none."""
    check_trusted(path.parent)
    if not path.exists() and not path.is_symlink():
        return []
    connection = connect(path, timeout, readonly=True)
    try:
        return connection.execute(sql, parameters).fetchall()
    except sqlite3.OperationalError as error:
        if "no such table" in str(error):
            return []
        raise _database_error(error, path, timeout) from None
    except sqlite3.Error as error:
        raise _database_error(error, path, timeout) from None
    finally:
        connection.close()


def _recorded_at(file: Path) -> float | None:
    """The start time written into a container's header, or None when it cannot be read."""
    try:
        from vexa.format.reader import read_file_header

        timestamp = read_file_header(file)["timestamp"]
    except Exception:
        return None
    return timestamp if isinstance(timestamp, float) else None


# The traces this process registered: what it saved stays known to it even if
# another process (a `clean`) removes the trace a moment later.
_REGISTERED: set[str] = set()


def registered_here(trace_id: str) -> bool:
    """Whether this process saved and registered ``trace_id``."""
    return trace_id in _REGISTERED


def _register(trace_id: str, file: Path, created_at: float | None, db_path: Path, timeout: float,
              link: dict | None = None) -> None:
    info = file.lstat()
    if not stat.S_ISREG(info.st_mode):
        raise FileNotFoundError(f"trace file {file} is not a regular file")
    if created_at is None:
        # So that listings show when the trace was recorded, not only when it was saved.
        created_at = _recorded_at(file)
    if link is None:
        from vexa import process

        link = process.process_link(trace_id)
    with _saving(db_path, timeout) as connection:
        connection.execute(
            "INSERT OR REPLACE INTO traces (trace_id, created_at, saved_at, path, size) VALUES (?, ?, ?, ?, ?)",
            (trace_id, created_at, time.time(), f"{RAW_DIR_NAME}/{file.name}", info.st_size),
        )
        if link is not None:
            connection.execute(
                "INSERT OR REPLACE INTO processes (trace_id, parent_trace_id, pid, started_at, link) "
                "VALUES (?, ?, ?, ?, ?)",
                (trace_id, link["parent_trace_id"], link["pid"], link.get("started_at"), json.dumps(link)),
            )
    _REGISTERED.add(trace_id)
    durability.note_saved(db_path.parent)


def register_trace_file(
    trace_id: str, db_path: str | os.PathLike[str] | None = None, *, timeout: float = 60, created_at: float | None = None,
    link: dict | None = None,
) -> Path:
    """Registers the complete container already at ``raw/<trace id>.vexa``; raises on failure.

    ``link`` is how the trace's process (or task) was started, when another
    process recorded it (its metadata's "process" map)."""
    path = trace_file_path(trace_id, db_path)
    _register(trace_id, path, created_at, _resolve_db_path(db_path), timeout, link)
    return path


def _write_atomically(path: Path, data: bytes) -> None:
    # Complete under its final name at once; on the disk with the store's next sync (vexa.store.durability).
    prepare_store(path.parent.parent)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def _failed(what: str, trace_id: str, error: Exception, ignore_errors: bool) -> None:
    if not ignore_errors:
        raise error
    # A described condition needs no traceback; anything else keeps it for the bug report.
    described = isinstance(error, (TraceDatabaseError, OSError))
    logger.warning("Failed to %s trace %s: %s", what, trace_id, error, exc_info=None if described else error)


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
    except (OSError, TraceDatabaseError, sqlite3.Error, ValueError, TypeError) as error:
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
    except (OSError, TraceDatabaseError, sqlite3.Error, ValueError) as error:
        _failed("register", trace_id, error, ignore_errors)
        return None


_COLUMNS = "SELECT trace_id, created_at, saved_at, path, size FROM traces"


def _number(value: object) -> float | None:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def _names_own_file(trace_id: object, path: object) -> bool:
    """Whether a row names its own trace file, ``raw/<trace id>.vexa``."""
    return isinstance(trace_id, str) and bool(_TRACE_ID.match(trace_id)) and path == f"{RAW_DIR_NAME}/{trace_id}{TRACE_SUFFIX}"


def _entries(rows: list[tuple], db_path: Path) -> list[TraceEntry]:
    """The rows that name a trace file inside ``raw/``; any other row is ignored, with a warning."""
    entries = []
    refused = 0
    for trace_id, created_at, saved_at, path, size in rows:
        if not _names_own_file(trace_id, path):
            refused += 1
            continue
        entries.append(
            TraceEntry(
                trace_id,
                _number(created_at),
                _number(saved_at) or 0.0,
                db_path.parent / RAW_DIR_NAME / (trace_id + TRACE_SUFFIX),
                size if isinstance(size, int) and not isinstance(size, bool) else 0,
            )
        )
    if refused:
        logger.warning(
            "ignored %d row%s of %s that name%s no trace file in raw/ (python -m vexa clean removes %s with "
            "the traces it is asked to remove)",
            refused, "s" if refused != 1 else "", display_path(db_path), "" if refused != 1 else "s",
            "them" if refused != 1 else "it",
        )
    return entries


def list_traces(
    db_path: str | os.PathLike[str] | None = None, limit: int | None = None, *, timeout: float = 60
) -> list[TraceEntry]:
    """The registered traces, newest first. An absent database has none.

    Raises TraceDatabaseError when the database is damaged or stays locked
    for ``timeout`` seconds.
    """
    path = _resolve_db_path(db_path)
    query = _COLUMNS + " ORDER BY saved_at DESC, trace_id DESC"
    rows = _query(path, timeout, query + (" LIMIT ?" if limit else ""), (limit,) if limit else ())
    return _entries(rows, path)


def process_links(
    db_path: str | os.PathLike[str] | None = None, *, timeout: float = 60
) -> dict[str, ProcessLink]:
    """The child traces of the store, by trace id. A store without any has none."""
    path = _resolve_db_path(db_path)
    rows = _query(path, timeout, "SELECT trace_id, parent_trace_id, pid, started_at, link FROM processes")
    links = {}
    for trace_id, parent_trace_id, pid, started_at, text in rows:
        try:
            details = json.loads(text)
        except ValueError:
            details = {}
        links[trace_id] = ProcessLink(trace_id, parent_trace_id, pid, started_at, details if isinstance(details, dict) else {})
    return links


def _save_segment_link(
    trace_id: str, parent_trace_id: str, *, db_path: str | os.PathLike[str] | None = None, timeout: float = 60
) -> None:
    """Records that the segment ``trace_id`` was cut out of ``parent_trace_id``
    (called by the tracer once the segment is saved)."""
    with _saving(_resolve_db_path(db_path), timeout) as connection:
        connection.execute(
            "INSERT OR REPLACE INTO segments (trace_id, parent_trace_id) VALUES (?, ?)", (trace_id, parent_trace_id)
        )


def segment_links(db_path: str | os.PathLike[str] | None = None, *, timeout: float = 60) -> dict[str, str]:
    """The segments of the store: segment trace id -> the trace it was cut from."""
    rows = _query(_resolve_db_path(db_path), timeout, "SELECT trace_id, parent_trace_id FROM segments")
    return {trace_id: parent for trace_id, parent in rows if isinstance(trace_id, str) and isinstance(parent, str)}


def check_trace_id_prefix(trace_id: str) -> None:
    """Raises LookupError unless ``trace_id`` is a trace id or a leading part of one."""
    if not isinstance(trace_id, str) or not _TRACE_ID_PREFIX.match(trace_id):
        raise LookupError(f"not a trace id: {shown_id(trace_id)}")


def find_trace(
    trace_id: str | None = None, db_path: str | os.PathLike[str] | None = None, *, timeout: float = 60
) -> TraceEntry:
    """The trace with this id or unique id prefix; the newest trace when ``trace_id`` is None.

    Raises LookupError when there is no such trace (or the prefix is ambiguous
    or cannot be part of a trace id), TraceDatabaseError as ``list_traces``.
    """
    path = _resolve_db_path(db_path)
    if trace_id is None:
        latest = list_traces(path, limit=1, timeout=timeout)
        if not latest:
            raise LookupError(f"no traces recorded in {display_path(path)}")
        return latest[0]
    check_trace_id_prefix(trace_id)
    if not path.exists():
        raise LookupError(f"no traces recorded in {display_path(path)}")
    pattern = trace_id.replace("_", "\\_") + "%"
    rows = _entries(
        _query(path, timeout, _COLUMNS + " WHERE trace_id LIKE ? ESCAPE '\\' ORDER BY saved_at DESC LIMIT 2", (pattern,)),
        path,
    )
    exact = [entry for entry in rows if entry.trace_id == trace_id]
    if exact:
        return exact[0]
    if not rows:
        raise LookupError(f"no trace {trace_id!r} in {display_path(path)}")
    if len(rows) > 1:
        raise LookupError(f"{trace_id!r} matches more than one trace; give more of the id")
    return rows[0]


def remove_replay_index(trace_file: str | os.PathLike[str]) -> None:
    """Removes the replay index kept beside a trace file, which goes with the trace."""
    try:
        os.unlink(os.fspath(trace_file) + REPLAY_INDEX_SUFFIX)
    except FileNotFoundError:
        pass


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
    remove_replay_index(file)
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


def foreign_rows(db_path: str | os.PathLike[str] | None = None, *, timeout: float = 60) -> list[int]:
    """The row ids of the rows that name no trace file of their own in ``raw/``
    (rows that readers ignore); none when there is no database."""
    path = _resolve_db_path(db_path)
    if not path.exists():
        return []
    rows = _query(path, timeout, "SELECT rowid, trace_id, path FROM traces")
    return [rowid for rowid, trace_id, named in rows if not _names_own_file(trace_id, named)]


def remove_rows(rowids: Sequence[int], db_path: str | os.PathLike[str] | None = None, *, timeout: float = 60) -> None:
    """Deletes these rows of the traces table; no file is touched (they name none of the store's)."""
    path = _resolve_db_path(db_path)
    if not rowids:
        return
    connection = connect(path, timeout)
    try:
        with connection:
            connection.executemany("DELETE FROM traces WHERE rowid = ?", [(rowid,) for rowid in rowids])
    except sqlite3.Error as error:
        raise _database_error(error, path, timeout) from None
    finally:
        connection.close()


def remove_entries(trace_ids: Sequence[str], db_path: str | os.PathLike[str] | None = None, *, timeout: float = 60) -> None:
    """Deletes the rows of these traces (their files are the caller's to remove)."""
    path = _resolve_db_path(db_path)
    if not path.exists() or not trace_ids:
        return
    connection = connect(path, timeout)
    try:
        with connection:
            rows = [(trace_id,) for trace_id in trace_ids]
            connection.executemany("DELETE FROM traces WHERE trace_id = ?", rows)
            connection.executemany("DELETE FROM segments WHERE trace_id = ?", rows)
    except sqlite3.Error as error:
        raise _database_error(error, path, timeout) from None
    finally:
        connection.close()
