"""What the commands say of a trace's links: the child processes and tasks it
started, and the wait the configuration allows for a locked database. Shared by
the command line and the DAP server, below both."""

from __future__ import annotations

import os
from pathlib import Path

from vexa import config as vexa_config
from vexa.store import db


def task_of(link: db.ProcessLink) -> dict | None:
    """The Celery task a linked trace recorded, if it is one."""
    task = link.details.get("task")
    return task if link.details.get("started_by") == "celery" and isinstance(task, dict) else None


def child_label(link: db.ProcessLink) -> str:
    task = task_of(link)
    if task is not None:
        return f"task {task.get('name', '?')} [{task.get('id', '?')}] on {task.get('host', '?')}"
    if link.details.get("started_by") == "fork":
        return f"pid {link.pid}, a fork of pid {link.details.get('parent_pid', '?')}"
    command = link.details.get("command_line")
    text = " ".join(os.path.basename(arg) if index == 0 else arg for index, arg in enumerate(command or []))
    if len(text) > 60:
        text = text[:57] + "..."
    return f"pid {link.pid}: {text}" if text else f"pid {link.pid}"


def child_traces(trace_id: str, db_path: Path) -> list[tuple[str, str, str]]:
    """(trace id, file, label) of the child processes' traces of a trace, in the order they started."""
    try:
        links = db.process_links(db_path, timeout=busy_timeout())
    except db.TraceDatabaseError:
        return []
    children = sorted((link for link in links.values() if link.parent_trace_id == trace_id),
                      key=lambda link: link.started_at or 0.0)
    return [(link.trace_id, str(db.trace_file_path(link.trace_id, db_path)), child_label(link)) for link in children]


def busy_timeout() -> float:
    """The configured wait for a locked database (the default when the configuration cannot be read)."""
    try:
        return vexa_config.load_config()["sqlite_busy_timeout"]
    except vexa_config.ConfigError:
        return vexa_config.DEFAULT_CONFIG["sqlite_busy_timeout"]
