"""Error classification, logging on the "vexa" logger and its fallbacks, and
the reporting of failed internal invariants."""

import logging
import subprocess
import sys
import textwrap

import pytest

import vexa._vexa_testing as t


@pytest.fixture
def unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    return reports


@pytest.fixture
def internal_error_type(unraisable):
    t.report_panic("probe")
    return unraisable.pop().exc_type


class ProgramSignal(BaseException):
    pass


@pytest.mark.parametrize(
    "error, reaches",
    [
        (ValueError("x"), False),
        (Exception("x"), False),
        (RecursionError(), False),
        (KeyboardInterrupt(), True),
        (SystemExit(1), True),
        (GeneratorExit(), True),
        (ProgramSignal(), True),
    ],
)
def test_reaches_program(error, reaches):
    assert t.reaches_program(error) is reaches


def test_internal_error_is_a_base_exception_that_stays_with_the_tracer(internal_error_type):
    assert issubclass(internal_error_type, BaseException)
    assert not issubclass(internal_error_type, Exception)
    assert t.reaches_program(internal_error_type("x")) is False


def test_log_warning_goes_to_the_vexa_logger_with_exc_info(caplog):
    error = ValueError("bad")
    with caplog.at_level(logging.WARNING, logger="vexa"):
        t.log_warning(("value %s of %d", "x", 3), error)
        t.log_error(error)
        t.log_warning(("no error",))
    records = [r for r in caplog.records if r.name == "vexa"]
    assert [r.getMessage() for r in records] == [
        "value x of 3",
        "Unexpected exception in native code.",
        "no error",
    ]
    assert records[0].exc_info[1] is error
    assert records[1].exc_info[1] is error
    assert not records[2].exc_info


def test_profiler_log_error_shows_code_event_and_locals(caplog):
    error = RuntimeError("boom")

    def traced(a, b=2):
        return sys._getframe()

    frame = traced(1)

    class FrameWithoutLocals:
        @property
        def f_locals(self):
            raise KeyError("gone")

    with caplog.at_level(logging.WARNING, logger="vexa"):
        t.log_profiler_error(error, frame, "return", "app.py", "traced")
        t.log_profiler_error(error, FrameWithoutLocals(), "call", "app.py", "traced")
    first, second = [r for r in caplog.records if r.name == "vexa"]
    assert first.getMessage() == (
        "Unexpected exception in native code.\n    co_filename: app.py\n    co_name: traced\n"
        "    event: return\n    frame locals: {'a': 1, 'b': 2}\n"
    )
    assert first.exc_info[1] is error
    assert second.getMessage().endswith("frame locals: <unavailable: 'gone'>\n")


class RaisingHandler(logging.Handler):
    def handle(self, record):
        raise RuntimeError("handler broke")


@pytest.mark.parametrize(
    "args, label",
    [
        (("first line\r\nsecond line %s", "x"), "Vexa: first line"),
        (("only line",), "Vexa: only line"),
        ((42,), "Vexa: "),
    ],
)
def test_failing_logger_gives_one_unraisable_report(unraisable, args, label):
    logger = logging.getLogger("vexa")
    handler = RaisingHandler()
    logger.addHandler(handler)
    try:
        t.log_warning(args, ValueError("original"))
    finally:
        logger.removeHandler(handler)
    assert len(unraisable) == 1
    assert unraisable[0].object == label
    assert unraisable[0].exc_type is RuntimeError


def test_exhausted_stack_writes_one_line_to_standard_error():
    script = textwrap.dedent(
        """
        import sys
        import vexa._vexa_testing as t

        def depth():
            frame, n = sys._getframe(), 0
            while frame is not None:
                frame, n = frame.f_back, n + 1
            return n

        def log_at_the_limit():
            limit = sys.getrecursionlimit()
            sys.setrecursionlimit(depth() + 3)
            try:
                t.log_warning(("x",), None)
            finally:
                sys.setrecursionlimit(limit)

        log_at_the_limit()
        log_at_the_limit()
        print(t.recursion_reported())
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True"
    line = ("Vexa: an internal error could not be logged because the stack is nearly exhausted; "
            "further such errors are not reported.\n")
    assert done.stderr == line


@pytest.mark.parametrize("payload, message", [("invariant broke", "invariant broke"),
                                              (None, "unknown panic")])
def test_report_panic(unraisable, internal_error_type, payload, message):
    t.report_panic(payload)
    (report,) = unraisable
    assert report.object == "Vexa stopped tracing after an internal error"
    assert report.exc_type is internal_error_type
    assert str(report.exc_value) == message


def test_panic_boundary_reports_the_first_failure_once(unraisable):
    results, panicked, disable_calls = t.run_callbacks([None, "first", "second", False, None])
    # Every failing callback answers None and leaves no exception behind.
    assert results == ["ok", None, None, None, "ok"]
    assert panicked is True
    assert disable_calls == 1
    assert [str(r.exc_value) for r in unraisable] == ["first"]
    assert unraisable[0].object == "Vexa stopped tracing after an internal error"


def test_panic_without_payload_reports_unknown_panic(unraisable):
    t.run_callbacks([False])
    assert [str(r.exc_value) for r in unraisable] == ["unknown panic"]
