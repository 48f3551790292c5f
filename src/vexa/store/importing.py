"""``vexa import``: traces of another store (a worker's, another machine's) brought into this one.

A source is a store directory (the one holding ``raw/``), its database file,
its ``raw/`` directory, a directory of trace files or a trace file. Each
complete trace is copied into ``raw/`` privately (0600) and registered with
its links: how its process or task was started (the "process" map of its
metadata) and, from the source's database, the trace a segment was cut from.
A trace is known by the id inside its file, never by the file's name; one
already in this store is never overwritten.
"""

from __future__ import annotations

import os
import re
import shutil
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

from vexa.store import db

_COMPLETE_NAME = re.compile(f"^({db.TRACE_ID_PATTERN}){re.escape(db.TRACE_SUFFIX)}$")
_SNAPSHOT_NAME = re.compile(rf"^\.{db.TRACE_ID_PATTERN}{re.escape(db.TRACE_SUFFIX)}\..*\.tmp$")


@dataclass(frozen=True)
class Imported:
    source: Path
    trace_id: str | None
    imported: bool
    message: str


@dataclass(frozen=True)
class _Source:
    files: list[Path]
    database: Path | None  # the source store's database, for its segment links
    snapshots: int  # traces the source holds incomplete, which are not imported


def _store(directory: Path) -> _Source:
    raw = directory / db.RAW_DIR_NAME
    names = sorted(os.listdir(raw))
    database = directory / "db.sqlite3"
    return _Source(
        [raw / name for name in names if _COMPLETE_NAME.match(name)],
        database if database.is_file() else None,
        sum(1 for name in names if _SNAPSHOT_NAME.match(name)),
    )


def _source(path: Path) -> _Source:
    """The trace files ``path`` names; raises OSError when it names none."""
    if path.is_dir():
        if (path / db.RAW_DIR_NAME).is_dir():
            return _store(path)
        if path.name == db.RAW_DIR_NAME and (path.parent / "db.sqlite3").is_file():
            return _store(path.parent)
        files = sorted(file for file in path.iterdir() if file.name.endswith(db.TRACE_SUFFIX) and file.is_file())
        if not files:
            raise FileNotFoundError(f"{path} holds no trace store and no {db.TRACE_SUFFIX} files")
        return _Source(files, None, 0)
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no such file or directory")
    if path.name.endswith(db.TRACE_SUFFIX):
        return _Source([path], None, 0)
    if (path.parent / db.RAW_DIR_NAME).is_dir():
        return _store(path.parent)  # a store's database file
    raise FileNotFoundError(f"{path} is neither a trace file ({db.TRACE_SUFFIX}) nor a store's database")


def _segment_parents(source: _Source, timeout: float) -> tuple[dict[str, str], str | None]:
    if source.database is None:
        return {}, None
    try:
        return db.segment_links(source.database, timeout=timeout), None
    except db.TraceDatabaseError as error:
        return {}, f"its segments are not linked to their traces ({error})"


def _link_of(metadata: dict | None) -> dict | None:
    link = (metadata or {}).get("process")
    if isinstance(link, dict) and isinstance(link.get("parent_trace_id"), str) and isinstance(link.get("pid"), int):
        return link
    return None


def _copy(file: Path, temporary: Path) -> None:
    # The source is read once: what is checked below is what is stored.
    source = os.open(file, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    with os.fdopen(source, "rb") as reading:
        target = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(target, "wb") as writing:
            shutil.copyfileobj(reading, writing, 1 << 20)
            writing.flush()
            os.fsync(writing.fileno())


def _import_file(file: Path, db_path: Path, segments: dict[str, str], timeout: float) -> Imported:
    from vexa.format.reader import ContainerError, read_file_header, read_summary

    try:
        trace_id = read_file_header(file).get("trace_id")
    except (OSError, ContainerError) as error:
        return Imported(file, None, False, f"{file}: not a trace file ({error})")
    if not isinstance(trace_id, str) or not db._TRACE_ID.match(trace_id):
        return Imported(file, None, False, f"{file}: holds no valid trace id ({db.shown_id(trace_id)})")
    named = _COMPLETE_NAME.match(file.name)
    if named and named.group(1) != trace_id:
        return Imported(file, trace_id, False, f"{file}: holds trace {trace_id}, not {named.group(1)}; "
                                               "it was copied or renamed, so it is not imported")
    final = db.trace_file_path(trace_id, db_path)
    if os.path.lexists(final):
        return Imported(file, trace_id, False, f"trace {trace_id} is already in this store; left as it is")
    db.prepare_store(db_path.parent)
    temporary = final.with_name(f".{final.name}.{os.getpid()}.tmp")
    try:
        _copy(file, temporary)
        if read_file_header(temporary).get("trace_id") != trace_id:
            raise ContainerError("it changed while it was copied")
        summary = read_summary(temporary)  # a complete container: footer, index and metadata
        os.link(temporary, final)  # never replaces a file that appeared meanwhile
    except FileExistsError:
        return Imported(file, trace_id, False, f"trace {trace_id} is already in this store; left as it is")
    except (OSError, ContainerError) as error:
        return Imported(file, trace_id, False, f"{file}: cannot import trace {trace_id} ({error})")
    finally:
        temporary.unlink(missing_ok=True)
    try:
        db.register_trace_file(trace_id, db_path, timeout=timeout, link=_link_of(summary.metadata))
        if trace_id in segments:
            db._save_segment_link(trace_id, segments[trace_id], db_path=db_path, timeout=timeout)
    except (OSError, db.TraceDatabaseError) as error:
        return Imported(file, trace_id, False, f"trace {trace_id} is copied but not registered ({error}); "
                                               "python -m vexa recover registers it")
    return Imported(file, trace_id, True, f"imported trace {trace_id}")


def import_traces(paths: Iterable[str | os.PathLike[str]], db_path: Path, *, timeout: float = 60) -> list[Imported]:
    """Imports the traces of each source into the store of ``db_path``; one result per trace or trouble."""
    results = []
    for given in paths:
        path = Path(given)
        try:
            source = _source(path)
        except OSError as error:
            results.append(Imported(path, None, False, str(error)))
            continue
        segments, trouble = _segment_parents(source, timeout)
        if trouble is not None:
            results.append(Imported(path, None, False, f"{path}: {trouble}"))
        if source.snapshots:
            results.append(Imported(path, None, False, (
                f"{path}: {source.snapshots} incomplete trace{'s' if source.snapshots != 1 else ''} not imported "
                "(python -m vexa recover in that store completes them)")))
        for file in source.files:
            results.append(_import_file(file, db_path, segments, timeout))
    return results
