"""The driver of the profile-hook tracer.

It records the same frames as the monitoring tracer (``vexa.recording.monitoring``)
through the interpreter's C profile hook instead of ``sys.monitoring``, so a
program can be recorded while another tool (a debugger, a coverage tool,
another tracer) holds Vexa's monitoring tool id. It is slower, and it sees a
little less: a generator's or coroutine's resume and throw arrive as calls,
its yields as returns, and a frame that ends with an exception returns None
(the hook is not told the exception).

The profiler hooks every thread that runs when it starts and, through
``threading.setprofile``, every thread started later. A program that calls
``sys.setprofile`` (or ``threading.setprofile``) itself replaces the hook on
that thread (or for later threads): the program's own profiler works, and
Vexa stops recording where it was replaced.
"""

from __future__ import annotations

import sys
import threading
from pathlib import Path
from typing import Any

from vexa import _vexa
from vexa.format import container
from vexa.recording import monitoring  # noqa: F401 - resets a forked child's thread hooks (at-fork handler)


# The profiler recording now, if any: one at a time, since each hooks every thread.
_active: Profiler | None = None


def active_profiler() -> Profiler | None:
    """The profiler that records now (started and not stopped), if any."""
    return _active


class Profiler:
    """The host profiler object of one recording: its settings, read by the native profiler.

    ``start`` installs the native hook (the native ``VexaProfiler`` is then
    ``native_profiler``), ``stop`` removes it, ``save`` stores the trace.
    """

    def __init__(
        self,
        db_path: str | Path,
        config: dict[str, Any],
        source: str,
        *,
        one_trace_per_test: bool = False,
        name: str | None = None,
    ) -> None:
        self.config = dict(config, threading=True)  # threads started later are recorded too
        self.db_path = str(db_path)
        self.source = source
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = container.new_trace_id()
        self.trace_name = name
        self.current_thread = threading.current_thread
        self.native_profiler: Any = None

    def __call__(self, frame: Any, event: str, arg: Any) -> None:
        # As a profile function (``sys.setprofile(profiler)``): the native
        # hook takes over the thread at its first event.
        if self.native_profiler is not None:
            self.native_profiler.register_threading_profiler(frame, event, arg)

    def start(self) -> bool:
        """Hooks every thread (those started later too) and records from here on."""
        global _active
        if self.native_profiler is not None:
            raise RuntimeError("this profiler has been started already")
        if _active is not None:
            raise RuntimeError("another Vexa profiler records already; stop it first")
        _vexa.register_profiler(self)
        _active = self
        return True

    def stop(self) -> None:
        """Stops recording: no thread is recorded any more; the trace can still be saved."""
        global _active
        native = self.native_profiler
        if native is None:
            return
        if _active is self:
            _active = None
        if threading.getprofile() == native.register_threading_profiler:
            threading.setprofile(None)
        native.stop()
        native.release_repr_reuse()

    def save(self) -> None:
        """Stores what was recorded (failures to store are logged on the "vexa" logger)."""
        if self.native_profiler is not None:
            self.native_profiler.save()

    def build_trace(self) -> bytes:
        """The container of what was recorded, without storing it."""
        if self.native_profiler is None:
            raise RuntimeError("the profiler has not been started")
        return self.native_profiler.build_trace()

    # The trace ids, as a monitor's: the current trace and the first one saved.
    @property
    def root_trace_id(self) -> str:
        return self.native_profiler.root_trace_id if self.native_profiler is not None else self.trace_id

    @property
    def panicked(self) -> bool:
        return self.native_profiler is not None and self.native_profiler.panicked


def create_profiler(
    db_path: str | Path,
    config: dict[str, Any],
    source: str,
    *,
    one_trace_per_test: bool = False,
    name: str | None = None,
) -> Profiler:
    """A new profiler that will record into the database at ``db_path`` once started."""
    return Profiler(db_path, config, source, one_trace_per_test=one_trace_per_test, name=name)


def holder_of_tool() -> str | None:
    """The name of the tool holding Vexa's sys.monitoring tool id, when another tool holds it."""
    holder = sys.monitoring.get_tool(monitoring.TOOL_ID)
    if holder is None or (holder == monitoring.TOOL_NAME and _vexa.vexa_tool_is_idle()):
        return None
    return holder
