"""Vexa's Celery integration: each task run on a worker recorded as a trace of its own.

In the module that makes the Celery app (imported by the worker and by the
code that enqueues tasks)::

    app = Celery("proj", broker="redis://...")
    app.conf.vexa = {                        # every key optional
        "tasks": ["proj.tasks.charge"],      # record only these tasks (default: every task)
        "errors_only": True,                 # keep only traces of failed tasks (default: False)
        "db_path": "/srv/traces/db.sqlite3", # default: .vexa/db.sqlite3 in the worker's working directory
    }
    import vexa.celery
    vexa.celery.record_tasks(app)

Each trace is named after its task. A task enqueued while Vexa records (under
``python -m vexa run``, in a ``vexa.record`` block, a recorded request) carries
that trace's id in its message headers, and its trace is linked to it as a
child process's trace is to its parent's: ``vexa traces`` lists it under that
trace once both are in one store (``vexa import`` brings a worker's traces
from its own store). A worker process records one task at a time; a task
that runs while another is recorded (a thread pool) runs unrecorded, and so
do all tasks while ``python -m vexa run`` records the whole worker. A trace
is saved when its task ends, before the worker takes the next one.
"""

from __future__ import annotations

import logging
import os
import socket
import sys
import threading
import time
from pathlib import Path
from typing import Any

try:
    import celery  # noqa: F401  (the extra's presence, told in one line when missing)
except ImportError:
    raise ImportError("vexa.celery needs Celery: pip install 'vexa[celery]'") from None

logger = logging.getLogger("vexa")

SETTINGS_KEYS = {"tasks", "errors_only", "db_path"}
# The message header holding the enqueuing trace: {"trace_id", "pid", "host"}.
HEADER = "vexa_parent"


class _Options:
    def __init__(self, app: Any) -> None:
        from vexa import config as vexa_config

        options = getattr(app.conf, "vexa", None) or {}
        if not isinstance(options, dict):
            raise TypeError("the Celery setting 'vexa' must be a dict")
        unknown = set(options) - SETTINGS_KEYS
        if unknown:
            raise ValueError(f"the Celery setting 'vexa' has unknown keys: {', '.join(sorted(unknown))} "
                             f"(known: {', '.join(sorted(SETTINGS_KEYS))})")
        tasks = options.get("tasks")
        if tasks is not None and (isinstance(tasks, str) or not all(isinstance(t, str) for t in tasks)):
            raise TypeError("vexa['tasks'] must be a list of task names")
        self.tasks: frozenset[str] | None = frozenset(tasks) if tasks is not None else None
        self.errors_only = options.get("errors_only", False)
        if not isinstance(self.errors_only, bool):
            raise TypeError("vexa['errors_only'] must be True or False")
        db_path = options.get("db_path")
        self.db_path = Path(db_path) if db_path is not None else vexa_config.default_db_path()
        self.config = vexa_config.load_config()


# The apps whose tasks are recorded, by id, with their options (read when the first task runs).
_apps: dict[int, Any] = {}
_connected = False
_lock = threading.Lock()
# The task being recorded or hidden, by task id: (session or None, the thread's previous worker flag).
_running: dict[str, tuple[Any, bool | None]] = {}


def record_tasks(app: Any) -> None:
    """Records each task of ``app`` run by a worker of this process, and links
    tasks enqueued from here to the trace being recorded."""
    global _connected
    from celery import signals

    with _lock:
        _apps[id(app)] = None
        if _connected:
            return
        # Strong references: the handlers are functions of this module.
        signals.before_task_publish.connect(_before_publish, weak=False)
        signals.task_prerun.connect(_before_task, weak=False)
        signals.task_postrun.connect(_after_task, weak=False)
        _connected = True


def _warn(what: str, task_name: str, error: BaseException) -> None:
    logger.warning("vexa: %s task %s: %s; it runs unrecorded", what, task_name, error,
                   exc_info=None if isinstance(error, (OSError, ValueError, TypeError)) else error)


def _before_publish(sender: Any = None, headers: dict | None = None, **_: Any) -> None:
    try:
        from vexa.recording import api as recording

        trace_id = recording.current_trace_id()
        if trace_id is not None and isinstance(headers, dict):
            headers[HEADER] = {"trace_id": trace_id, "pid": os.getpid(), "host": socket.gethostname()}
    except Exception as error:  # noqa: BLE001 - the task is sent all the same
        logger.warning("vexa: cannot link task %s to the trace being recorded: %s", sender, error)


def _options(task: Any) -> Any:
    app_id = id(task.app)
    if app_id not in _apps:
        return None
    options = _apps[app_id]
    if options is None:
        options = _apps[app_id] = _Options(task.app)
    return options


def _parent(task: Any) -> dict | None:
    parent = getattr(task.request, HEADER, None)
    if parent is None and isinstance(getattr(task.request, "headers", None), dict):
        parent = task.request.headers.get(HEADER)
    if isinstance(parent, dict) and isinstance(parent.get("trace_id"), str):
        return parent
    return None


def _link(task: Any, task_id: str, parent: dict) -> dict:
    pid = parent.get("pid")
    argv = getattr(sys, "orig_argv", None) or [sys.executable, *sys.argv]
    return {
        "pid": os.getpid(),
        "parent_pid": pid if isinstance(pid, int) else None,
        "parent_trace_id": parent["trace_id"],
        "lineage": [parent["trace_id"]],
        "command_line": [str(arg) for arg in argv],
        "started_by": "celery",
        "started_at": time.time(),
        "site": None,
        "task": {"name": task.name, "id": task_id, "host": socket.gethostname(),
                 "enqueued_on": parent.get("host") if isinstance(parent.get("host"), str) else None},
    }


def _before_task(sender: Any = None, task_id: str | None = None, task: Any = None, **_: Any) -> None:
    from vexa import _vexa, process
    from vexa.recording import api as recording

    task = task or sender
    name = getattr(task, "name", "?")
    try:
        options = _options(task)
    except Exception as error:  # noqa: BLE001
        _warn("cannot record", name, error)
        return
    if options is None or (options.tasks is not None and name not in options.tasks):
        return
    if not recording._session_lock.acquire(blocking=False):
        # Another task of this process is being recorded: hide this thread from it.
        _running[task_id] = (None, _vexa.set_current_thread_vexa_worker(True))
        return
    try:
        if recording.vexa_is_recording():
            recording._session_lock.release()
            return
        session = recording.Session(name=name, source=f"celery task {name}[{task_id}]",
                                    db_path=options.db_path, config=options.config)
        if not session.recording:
            recording._session_lock.release()
            return
        parent = _parent(task)
        if parent is not None:
            process.set_link(session.trace_id, _link(task, task_id, parent))
        _running[task_id] = (session, None)
    except Exception as error:  # noqa: BLE001
        recording._session_lock.release()
        _warn("cannot record", name, error)


def _after_task(sender: Any = None, task_id: str | None = None, task: Any = None, state: str | None = None,
                **_: Any) -> None:
    from vexa import _vexa, process
    from vexa.recording import api as recording

    session, previous = _running.pop(task_id, (None, None))
    if session is None:
        if previous is not None:
            _vexa.set_current_thread_vexa_worker(previous)
        return
    try:
        options = _options(task or sender)
        # Saved before the worker takes the next task: the link is this trace's alone.
        session.finish(keep=not options.errors_only or state == "FAILURE")
    except Exception as error:  # noqa: BLE001
        _warn("cannot save the trace of", getattr(task, "name", "?"), error)
    finally:
        process.forget()
        recording._session_lock.release()
