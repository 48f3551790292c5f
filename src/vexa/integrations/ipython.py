"""Vexa in IPython and Jupyter: ``%load_ext vexa``, then

    %%vexa [name]    records this cell as a trace of its own
    %vexa on         records every cell that follows, each as a trace of its own
    %vexa off        stops recording every cell

Traces are saved in ``.vexa/`` in the kernel's working directory (beside the
notebook). A recorded cell's output ends with the trace's id and a foldable
view of its call tree: the HTML viewer's page, inlined in a sandboxed frame
(no network). A trace whose page would be too large for a cell shows the
command that writes it to a file instead. One recording at a time: a cell is
not recorded while a ``vexa.record`` block or the whole kernel is.
"""

from __future__ import annotations

import html
import io
import logging
import sys
from typing import Any

logger = logging.getLogger("vexa")

# Above this a trace's page is not put into the notebook, which it would bloat.
PAGE_LIMIT = 2 << 20
_FRAME_HEIGHT = 360


class TraceView:
    """A recorded cell's trace as a notebook output: its id as text, the viewer as HTML."""

    def __init__(self, trace_id: str, name: str, page: str | None, command: str) -> None:
        self.trace_id = trace_id
        self.name = name
        self.page = page
        self.command = command

    def __repr__(self) -> str:
        return f"Vexa trace {self.trace_id} ({self.name}): {self.command}"

    def _repr_html_(self) -> str:
        heading = (f"<summary>Vexa trace <code>{html.escape(self.trace_id)}</code> "
                   f"{html.escape(self.name)}</summary>")
        if self.page is None:
            body = (f"<p>The trace is too large to show here; write its viewer with "
                    f"<code>{html.escape(self.command)}</code></p>")
        else:
            # A frame of its own: the viewer's ids, style and script stay out of the notebook's page.
            body = (f'<iframe sandbox="allow-scripts" srcdoc="{html.escape(self.page, quote=True)}" '
                    f'style="width:100%;height:{_FRAME_HEIGHT}px;border:1px solid #d6d9df"></iframe>')
        return f'<details class="vexa-trace" open>{heading}{body}</details>'


def _view(trace_id: str, db_path: Any) -> TraceView:
    from vexa.reading import calltree
    from vexa.reading.html_view import write_html
    from vexa.store import db

    path = db.trace_file_path(trace_id, db_path)
    stream, warnings = calltree.open_stream(path)
    with stream:
        name = (stream.metadata or {}).get("trace_name") or ""
        page = io.StringIO()
        write_html(stream, page, warnings=warnings)
    text = page.getvalue()
    return TraceView(trace_id, str(name), text if len(text) <= PAGE_LIMIT else None,
                     f"python -m vexa html {trace_id} -o {trace_id}.html")


def _cell_name(shell: Any) -> str:
    # The number the notebook shows beside the running cell (IPython has counted it up already or not,
    # by version; its display hook knows which).
    count = getattr(getattr(shell, "displayhook", None), "prompt_count", None)
    return f"In [{count if isinstance(count, int) else shell.execution_count}]"


def _warn(text: str) -> None:
    print(f"vexa: {text}", file=sys.stderr)


class _Cell:
    """The recording of one cell: begun, then ended, saved and shown."""

    def __init__(self, name: str) -> None:
        from vexa.recording import api as recording

        self.session = None
        if not recording._session_lock.acquire(blocking=False):
            _warn("Vexa is already recording a block in this kernel; the cell runs unrecorded")
            return
        try:
            if recording.vexa_is_recording():
                _warn("the whole kernel is being recorded; the cell is part of that trace")
            else:
                session = recording.Session(name=name, source=f"IPython {name}")
                self.session = session if session.recording else None
        except Exception as error:  # noqa: BLE001 - the cell runs all the same
            _warn(f"cannot record {name} ({error}); it runs unrecorded")
        if self.session is None:
            recording._session_lock.release()

    def finish(self) -> None:
        from IPython.display import display

        from vexa.recording import api as recording

        session, self.session = self.session, None
        if session is None:
            return
        try:
            trace_id = session.finish()
            if trace_id is None:
                return  # storing failed, which the "vexa" logger told
            display(_view(trace_id, session.db_path))
        except Exception as error:  # noqa: BLE001 - the cell's own output stands
            _warn(f"cannot save or show the cell's trace ({error})")
        finally:
            recording._session_lock.release()


class _EveryCell:
    """``%vexa on``: each cell that runs is recorded, by the shell's cell events."""

    def __init__(self, shell: Any) -> None:
        self.shell = shell
        self.cell: _Cell | None = None

    def before(self, info: Any) -> None:
        from vexa.recording import api as recording

        raw = (getattr(info, "raw_cell", "") or "").lstrip()
        # A %%vexa cell records itself; %vexa off is not part of the work.
        if raw.startswith(("%%vexa", "%vexa")) or recording._session_lock.locked():
            return
        self.cell = _Cell(_cell_name(self.shell))

    def after(self, result: Any) -> None:
        cell, self.cell = self.cell, None
        if cell is not None:
            cell.finish()


def _magics_class():
    from IPython.core.magic import Magics, line_cell_magic, magics_class

    @magics_class
    class VexaMagics(Magics):
        every: _EveryCell | None = None

        @line_cell_magic
        def vexa(self, line: str, cell: str | None = None) -> None:
            """%%vexa [name]: record this cell. %vexa on|off: record every cell, or stop."""
            if cell is not None:
                return self._record_cell(line.strip() or _cell_name(self.shell), cell)
            words = line.split()
            if words == ["on"]:
                self._every(True)
            elif words == ["off"]:
                self._every(False)
            else:
                _warn("usage: %vexa on | %vexa off | %%vexa [name] (as a cell's first line)")
            return None

        def _record_cell(self, name: str, cell: str) -> None:
            recorded = _Cell(name)
            try:
                self.shell.run_cell(cell)
            finally:
                recorded.finish()

        def _every(self, on: bool) -> None:
            events = self.shell.events
            if on and VexaMagics.every is None:
                VexaMagics.every = _EveryCell(self.shell)
                events.register("pre_run_cell", VexaMagics.every.before)
                events.register("post_run_cell", VexaMagics.every.after)
            elif not on and VexaMagics.every is not None:
                events.unregister("pre_run_cell", VexaMagics.every.before)
                events.unregister("post_run_cell", VexaMagics.every.after)
                VexaMagics.every = None

    return VexaMagics


def load_ipython_extension(shell: Any) -> None:
    try:
        magics = _magics_class()
    except ImportError:
        raise ImportError("vexa's notebook magics need IPython: pip install 'vexa[jupyter]'") from None
    shell.register_magics(magics)
