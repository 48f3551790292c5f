"""What a ``launch`` request names: a trace of the store, or a program to record first.

A program is recorded by ``python -m vexa run`` in a child process, in the
launch's directory and store, with no standard input (in stdio mode the
adapter's own input is the protocol). Its output is handed to ``output`` as it
comes, so the editor's console shows it; the trace replayed is the one that run
saved (the newest of them, for a run of pytest that saves one per test).
"""

from __future__ import annotations

import codecs
import os
import subprocess
import sys
import threading
from collections.abc import Callable
from pathlib import Path

from vexa.store import db, inventory

# (text, category) for the client's console.
Output = Callable[[str, str], None]


class LaunchError(Exception):
    """A launch that cannot give a trace; the message says why, in one line."""


def find_trace(reference: str | None, base: str, db_path: Path, output: Output) -> tuple[str, Path]:
    """The trace named by an id, a unique prefix or a file path (relative to
    ``base``), the newest by default: (its name, its file)."""
    if reference is not None and (os.sep in reference or reference.endswith(".vexa")):
        path = Path(base, reference)
        if path.is_file():
            return reference, path
    try:
        trace, database_error = inventory.find(reference, db_path)
    except (LookupError, ValueError, db.TraceDatabaseError) as error:
        raise LaunchError(str(error)) from None
    if database_error is not None:
        output(f"vexa: {database_error}\n", "console")
    return trace.trace_id, trace.path


def record(program: str, arguments: list[str], base: str, db_path: Path, output: Output) -> tuple[str, Path]:
    """Records ``program`` with ``arguments`` through ``vexa run``: (the trace's id, its file)."""
    before = _saved(db_path)
    command = [sys.executable, "-m", "vexa", "--db", str(db_path), "run", program, *arguments]
    try:
        process = subprocess.Popen(command, cwd=base, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
    except OSError as error:
        raise LaunchError(f"cannot start {sys.executable}: {error.strerror or error}") from None
    forwarders = [threading.Thread(target=_forward, args=(stream, category, output), daemon=True)
                  for stream, category in ((process.stdout, "stdout"), (process.stderr, "stderr"))]
    for forwarder in forwarders:
        forwarder.start()
    status = process.wait()
    for forwarder in forwarders:
        forwarder.join()
    output(f"{program} ended with exit status {status}\n", "console")
    try:
        children = set(db.process_links(db_path))
        new = [entry for entry in db.list_traces(db_path) if entry.trace_id not in before | children]
    except db.TraceDatabaseError as error:
        raise LaunchError(f"cannot read the trace of {program}: {error}") from None
    if not new:
        raise LaunchError(f"the run of {program} saved no trace")
    return new[0].trace_id, new[0].path


def _saved(db_path: Path) -> set[str]:
    try:
        return {entry.trace_id for entry in db.list_traces(db_path)}
    except db.TraceDatabaseError:
        return set()


def _forward(stream, category: str, output: Output) -> None:
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    while True:
        data = stream.read1(65536)
        text = decoder.decode(data, final=not data)
        if text:
            output(text, category)
        if not data:
            stream.close()
            return

