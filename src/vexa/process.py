"""How this process was started, when it is a recorded child of a recorded program
(or how the task it records was enqueued, on a Celery worker), and whether its
recording was cut short.

The child recording (``vexa.recording.children``) sets the first, the watch
over a recording's size (``vexa.recording.watch``) the second; the trace
metadata (written by the native core and by ``vexa.format.container``) and the
store's process table read them. It lives apart from the recording so that
those readers need nothing above them.
"""

from __future__ import annotations

import os

# The encoded "process" entry of this process's trace metadata (a MessagePack
# map), or None in a process that is not a recorded child. The native core
# reads it whenever it writes trace metadata.
PROCESS_METADATA: bytes | None = None

# The encoded "cut" entry of the trace metadata (a MessagePack map: why and
# when recording stopped before the program ended), or None. The native core
# reads it whenever it writes trace metadata.
RECORDING_CUT: bytes | None = None

# (trace id, pid, link) of this process's own child trace.
_link: tuple[str, int, dict] | None = None


def set_link(trace_id: str, link: dict) -> None:
    """Records how the process recording ``trace_id`` was started."""
    import msgpack

    global PROCESS_METADATA, _link
    _link = (trace_id, os.getpid(), link)
    PROCESS_METADATA = msgpack.packb(link)


def drop_link() -> None:
    """A new recording in this process: it has no link until one is set."""
    global _link
    _link = None


def forget() -> None:
    """Drops the link and the cut: one inherited from a forked parent was the
    parent's, and a Celery task's belongs to that task's trace alone."""
    global PROCESS_METADATA, RECORDING_CUT, _link
    _link = None
    PROCESS_METADATA = None
    RECORDING_CUT = None


def process_link(trace_id: str) -> dict | None:
    """How the process whose trace is ``trace_id`` was started, when it is this process's child trace."""
    link = _link
    if link is None or link[0] != trace_id or link[1] != os.getpid():
        return None
    return link[2]


def set_cut(details: dict | None) -> None:
    """Marks the traces saved from now on as cut short, for the reason in ``details`` (None: not cut)."""
    import msgpack

    global RECORDING_CUT
    RECORDING_CUT = msgpack.packb(details) if details is not None else None
