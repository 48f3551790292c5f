"""The pytest plugin: each test recorded as a trace of its own, named after it.

Registered through the ``pytest11`` entry point and off unless asked:

    pytest --vexa                      record every test; keep every trace
    pytest --vexa-keep=failed          record every test; keep only the failed ones' traces

``python -m vexa run -m pytest [args]`` records the same way without the
option; this plugin then reports the traces of the run that Vexa records.
A test's trace covers its whole protocol (fixtures' setup, the call and the
teardown); calls made between tests belong to no trace. The suite's own
result is unchanged: Vexa writes only to stderr, after pytest's report.

Under pytest-xdist (``-n 4``) the tests run in worker processes: the
controller records nothing itself and hands each worker the store's path and
the keep setting; each worker records its own tests into that one store and
sends back what it saved, which the controller reports once. A worker is
never recorded as a whole (``vexa run`` does not follow a test run's child
processes), so each test has exactly one trace.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

KEEP_CHOICES = ("all", "failed")


@dataclass
class _Attached:
    monitor: Any
    db_path: Path
    reported: bool = False


# The monitor of `python -m vexa run -m pytest`, which records the whole run.
_attached: _Attached | None = None


def attach(monitor: Any, db_path: Path) -> None:
    """Lets the plugin report the test traces that ``monitor`` saves."""
    global _attached
    _attached = _Attached(monitor, Path(db_path))


def detach() -> bool:
    """Forgets the attached monitor; returns whether the plugin reported its traces."""
    global _attached
    attached, _attached = _attached, None
    return attached is not None and attached.reported


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("vexa", "Vexa execution tracing")
    group.addoption("--vexa", action="store_true", default=False, help="record each test as its own Vexa trace")
    group.addoption(
        "--vexa-keep",
        choices=KEEP_CHOICES,
        default=None,
        help="which test traces to keep: all (default) or failed (implies --vexa)",
    )


def pytest_configure(config: pytest.Config) -> None:
    keep = config.getoption("vexa_keep")
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        # An xdist worker records when its controller says so, into the controller's store.
        settings = workerinput.get("vexa")
        if settings is None:
            return
        recorder = _Recorder.for_run(config, settings["keep"], Path(settings["db_path"]), worker=True)
    elif _attached is not None:
        recorder = _Recorder(_attached.monitor, _attached.db_path, keep or "all", owned=False)
    elif config.getoption("vexa") or keep is not None:
        recorder = _Recorder.for_run(config, keep or "all")
    else:
        return
    config.pluginmanager.register(recorder, "vexa-recorder")


def _command(db_path: Path, *words: str) -> str:
    from vexa.config import default_db_path

    db = [] if db_path.resolve() == default_db_path().resolve() else ["--db", str(db_path)]
    return " ".join(["python -m vexa", *db, *words])


class _Recorder:
    def __init__(self, monitor: Any, db_path: Path, keep: str, *, owned: bool, worker: bool = False) -> None:
        self.monitor = monitor
        self.db_path = db_path
        self.keep = keep
        self.owned = owned
        self.worker = worker
        self.active = False
        self.traces: dict[str, str] = {}  # nodeid -> trace id, in run order
        self.failed: set[str] = set()
        self.deleted = 0

    @classmethod
    def for_run(cls, config: pytest.Config, keep: str, db_path: Path | None = None, *,
                worker: bool = False) -> _Recorder:
        from vexa import config as vexa_config
        from vexa.recording import monitoring, selection

        try:
            settings = selection.load_config()
        except vexa_config.ConfigError as error:
            raise pytest.UsageError(f"vexa: {error}") from None
        if db_path is None:
            vexa_config.write_default_config()
            db_path = vexa_config.default_db_path()
        source = " ".join(["pytest", *config.invocation_params.args])
        monitor = monitoring.create_monitor(db_path, settings, source, one_trace_per_test=True)
        return cls(monitor, db_path, keep, owned=True, worker=worker)

    # Only the test loop is recorded: collection (importing the test modules)
    # would be discarded at the first test anyway. An xdist controller runs
    # no test: its workers record.
    @pytest.hookimpl(wrapper=True)
    def pytest_runtestloop(self, session: pytest.Session):
        if self.owned and not session.config.pluginmanager.has_plugin("dsession"):
            from vexa.recording import tracers

            self.active = tracers.start(self.monitor)
        try:
            return (yield)
        finally:
            self._stop()

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_protocol(self, item: pytest.Item, nextitem: pytest.Item | None):
        before = self.monitor.root_trace_id
        try:
            return (yield)
        finally:
            # A test's trace is saved when its protocol ends, under the id
            # that its start gave the monitor.
            trace_id = self.monitor.root_trace_id
            if trace_id != before:
                self._finished(item.nodeid, trace_id)

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        if report.failed:
            self.failed.add(report.nodeid)

    def _finished(self, nodeid: str, trace_id: str) -> None:
        from vexa.store import db

        if self.keep == "failed" and nodeid not in self.failed:
            if db.delete_trace(trace_id, self.db_path):
                self.deleted += 1
            return
        self.traces[nodeid] = trace_id

    def _stop(self) -> None:
        if self.active:
            from vexa.recording import tracers

            # The calls after the last test belong to no test: not saved.
            tracers.stop(self.monitor)
            self.active = False

    # --- pytest-xdist: the controller's side, then the worker's ---------------

    @pytest.hookimpl(optionalhook=True)
    def pytest_configure_node(self, node: Any) -> None:
        node.workerinput["vexa"] = {"db_path": str(self.db_path.resolve()), "keep": self.keep}

    @pytest.hookimpl(optionalhook=True)
    def pytest_testnodedown(self, node: Any, error: Any) -> None:
        told = getattr(node, "workeroutput", {}).get("vexa")
        if told:
            self.traces.update(told["traces"])
            self.failed.update(told["failed"])
            self.deleted += told["deleted"]

    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionfinish(self, session: pytest.Session) -> None:
        # Sent to the controller with the worker's last message.
        if self.worker:
            self._stop()
            session.config.workeroutput["vexa"] = {"traces": self.traces, "failed": sorted(self.failed),
                                                   "deleted": self.deleted}

    def pytest_unconfigure(self, config: pytest.Config) -> None:
        self._stop()
        if self.worker:
            return
        from vexa.store import db

        saved = {nodeid: trace_id for nodeid, trace_id in self.traces.items() if _exists(db, trace_id, self.db_path)}
        lines = []
        for nodeid, trace_id in saved.items():
            if nodeid in self.failed:
                lines.append(f"vexa: {nodeid} failed; show its trace with: {_command(self.db_path, 'show', trace_id)}")
        count = len(saved)
        traces = f"{count} test trace{'' if count == 1 else 's'}"
        if self.keep == "failed":
            lines.append(f"vexa: kept {traces} of failed tests; deleted {self.deleted} of tests that did not fail")
        elif count:
            lines.append(f"vexa: {traces} saved; list them with: {_command(self.db_path, 'traces')}")
        else:
            lines.append("vexa: no test trace was saved")
        sys.stderr.write("".join(line + "\n" for line in lines))
        sys.stderr.flush()
        if _attached is not None and _attached.monitor is self.monitor:
            _attached.reported = True


def _exists(db: Any, trace_id: str, db_path: Path) -> bool:
    try:
        return db.trace_file_path(trace_id, db_path).is_file()
    except ValueError:
        return False
