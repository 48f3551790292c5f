"""One trace per test: a small suite run with `python -m vexa run -m pytest` and with `pytest --vexa`."""

import re
import subprocess
import sys
import textwrap

import pytest

from vexa.format import reader
from vexa.store import db

SUITE = textwrap.dedent(
    """
    import pytest

    def plain_helper():
        return "plain"

    def method_helper():
        return "method"

    def total_helper(a, b):
        return a + b

    def failing_helper():
        return 41

    def fixture_helper():
        return "made"

    def used_helper(value):
        return value.upper()

    def test_plain():
        assert plain_helper() == "plain"

    class TestCart:
        def test_add(self):
            assert method_helper() == "method"

    @pytest.mark.parametrize("a,b", [(3, 4), (1, 1)])
    def test_total(a, b):
        assert total_helper(a, b) == a + b

    def test_fails():
        assert failing_helper() == 42

    @pytest.fixture
    def made():
        return fixture_helper()

    def test_with_fixture(made):
        assert used_helper(made) == "MADE"
    """
)

# Test name -> (outcome, the helpers its trace holds).
EXPECTED = {
    "test_plain": ("passed", {"plain_helper"}),
    "TestCart.test_add": ("passed", {"method_helper"}),
    "test_total[3-4]": ("passed", {"total_helper"}),
    "test_total[1-1]": ("passed", {"total_helper"}),
    "test_fails": ("failed", {"failing_helper"}),
    "test_with_fixture": ("passed", {"fixture_helper", "used_helper", "made"}),
}
HELPERS = {"plain_helper", "method_helper", "total_helper", "failing_helper", "fixture_helper", "used_helper", "made"}


@pytest.fixture
def suite(tmp_path):
    (tmp_path / "test_suite.py").write_text(SUITE)
    return tmp_path


def run(cwd, *args):
    return subprocess.run(
        [sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=120
    )


def counts(stdout):
    return re.findall(r"(\d+) (passed|failed)", stdout)


def saved_traces(db_path):
    """Name -> (outcome recorded at the test's end, helpers called in the trace, trace id)."""
    traces = {}
    for entry in db.list_traces(db_path):
        trace = reader.open_trace(entry.path)
        records = [frame for _, frame in trace.iter_frames()]
        helpers = {r["co_name"] for r in records if r.get("type") == "frame" and r["co_name"] in HELPERS}
        ends = [r for r in records if r.get("type") == "end_test"]
        starts = [r for r in records if r.get("type") == "start_test"]
        assert len(starts) == len(ends) == 1
        assert records[0] is starts[0]
        traces[trace.metadata["trace_name"]] = (ends[0]["outcome"], helpers, entry.trace_id)
    return traces


PYTEST_ARGS = ["-q", "-p", "no:cacheprovider", "test_suite.py"]


@pytest.mark.parametrize(
    "command",
    [
        ["-m", "vexa", "run", "-m", "pytest", *PYTEST_ARGS],
        ["-m", "vexa", "run", "--tracer", "profile", "-m", "pytest", *PYTEST_ARGS],
        ["-m", "pytest", "--vexa", *PYTEST_ARGS],
    ],
    ids=["vexa-run", "vexa-run-profile-hook", "pytest-vexa"],
)
def test_each_test_is_a_trace_named_after_it(suite, command):
    plain = run(suite, "-m", "pytest", *PYTEST_ARGS)
    traced = run(suite, *command)
    assert (traced.returncode, counts(traced.stdout)) == (plain.returncode, counts(plain.stdout)) == (
        1,
        [("1", "failed"), ("5", "passed")],
    )
    assert "vexa" not in traced.stdout
    traces = saved_traces(suite / ".vexa" / "db.sqlite3")
    assert {name: (outcome, helpers) for name, (outcome, helpers, _) in traces.items()} == EXPECTED
    failed_id = traces["test_fails"][2]
    assert f"test_suite.py::test_fails failed; show its trace with: python -m vexa show {failed_id}" in traced.stderr
    assert "6 test traces saved" in traced.stderr


@pytest.mark.parametrize(
    "command",
    [["-m", "pytest", "--vexa-keep=failed"], ["-m", "vexa", "run", "-m", "pytest", "--vexa-keep=failed"]],
    ids=["pytest", "vexa-run"],
)
def test_keep_failed_keeps_only_the_failing_tests(suite, command):
    traced = run(suite, *command, *PYTEST_ARGS)
    assert traced.returncode == 1
    db_path = suite / ".vexa" / "db.sqlite3"
    traces = saved_traces(db_path)
    assert list(traces) == ["test_fails"]
    assert sorted(p.name for p in (suite / ".vexa" / "raw").iterdir()) == [traces["test_fails"][2] + ".vexa"]
    assert "kept 1 test trace of failed tests; deleted 5 of tests that did not fail" in traced.stderr


XDIST_COMMANDS = [["-m", "pytest", "--vexa", "-n", "4"], ["-m", "vexa", "run", "-m", "pytest", "-n", "4"]]


@pytest.mark.parametrize("command", XDIST_COMMANDS, ids=["pytest", "vexa-run"])
def test_xdist_workers_each_record_their_tests_into_one_store(suite, command):
    pytest.importorskip("xdist")
    traced = run(suite, *command, *PYTEST_ARGS)
    assert (traced.returncode, counts(traced.stdout)) == (1, [("1", "failed"), ("5", "passed")])
    db_path = suite / ".vexa" / "db.sqlite3"
    assert len(db.list_traces(db_path)) == len(EXPECTED)  # no test twice, no worker as a whole
    traces = saved_traces(db_path)
    assert {name: (outcome, helpers) for name, (outcome, helpers, _) in traces.items()} == EXPECTED
    failed_id = traces["test_fails"][2]
    assert f"test_suite.py::test_fails failed; show its trace with: python -m vexa show {failed_id}" in traced.stderr
    assert traced.stderr.count("6 test traces saved") == 1


@pytest.mark.parametrize("command", XDIST_COMMANDS, ids=["pytest", "vexa-run"])
def test_xdist_keep_failed(suite, command):
    pytest.importorskip("xdist")
    traced = run(suite, *command, "--vexa-keep=failed", *PYTEST_ARGS)
    assert traced.returncode == 1
    traces = saved_traces(suite / ".vexa" / "db.sqlite3")
    assert list(traces) == ["test_fails"]
    assert sorted(p.name for p in (suite / ".vexa" / "raw").iterdir()) == [traces["test_fails"][2] + ".vexa"]
    assert "kept 1 test trace of failed tests; deleted 5 of tests that did not fail" in traced.stderr


def test_plugin_is_off_unless_asked(suite):
    plain = run(suite, "-m", "pytest", *PYTEST_ARGS)
    assert plain.returncode == 1
    assert not (suite / ".vexa").exists()
    assert "vexa" not in plain.stderr


def test_module_arguments_belong_to_the_module(tmp_path):
    (tmp_path / "show_args.py").write_text("import sys\nprint(sys.argv[1:])\n")
    result = run(tmp_path, "-m", "vexa", "run", "-m", "show_args", "-q", "--name", "x")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['-q', '--name', 'x']\n"


def test_traces_lists_names_and_filters_by_them(suite):
    run(suite, "-m", "pytest", "--vexa", *PYTEST_ARGS)
    listing = run(suite, "-m", "vexa", "traces", "--name", "test_total")
    assert listing.returncode == 0
    lines = listing.stdout.splitlines()
    assert lines[0].split() == ["TRACE", "ID", "RECORDED", "SIZE", "EVENTS", "THREADS", "NAME"]
    assert sorted(line.split()[-1] for line in lines[1:]) == ["test_total[1-1]", "test_total[3-4]"]
    for line in lines[1:]:
        # "12.3 KiB", an event count, and the one thread that ran the test.
        size, unit, events, threads = line.split()[3:7]
        assert re.fullmatch(r"[\d,]+(\.\d)?", size) and unit in ("bytes", "KiB", "MiB"), line
        assert int(events.replace(",", "")) > 0 and threads == "1", line
    everything = run(suite, "-m", "vexa", "traces").stdout
    assert "TestCart.test_add" in everything and len(everything.splitlines()) == 7
    nothing = run(suite, "-m", "vexa", "traces", "--name", "no such test")
    assert nothing.returncode == 0 and "No trace" in nothing.stdout


def test_a_fixture_that_fails_is_an_error_and_its_trace_is_kept(tmp_path):
    (tmp_path / "test_setup.py").write_text(textwrap.dedent(
        """
        import pytest

        def broken_setup():
            raise RuntimeError("no database")

        @pytest.fixture
        def database():
            broken_setup()

        def test_needs_database(database):
            pass
        """
    ))
    traced = run(tmp_path, "-m", "pytest", "--vexa-keep=failed", "-q", "-p", "no:cacheprovider", "test_setup.py")
    assert traced.returncode == 1 and "1 error" in traced.stdout
    [entry] = db.list_traces(tmp_path / ".vexa" / "db.sqlite3")
    trace = reader.open_trace(entry.path)
    records = [r for _, r in trace.iter_frames()]
    assert trace.metadata["trace_name"] == "test_needs_database"
    assert records[-1]["type"] == "end_test" and records[-1]["outcome"] == "error"
    assert ("call", "broken_setup") in [(r.get("event"), r.get("co_name")) for r in records]


def test_expected_failures_and_skips_are_told_apart(tmp_path):
    (tmp_path / "test_marks.py").write_text(textwrap.dedent(
        """
        import pytest

        @pytest.mark.xfail(reason="known bug")
        def test_known_bug():
            assert 1 == 2

        @pytest.mark.xfail(reason="fixed since")
        def test_fixed_since():
            pass

        @pytest.mark.skip(reason="not here")
        def test_elsewhere():
            pass
        """
    ))
    traced = run(tmp_path, "-m", "pytest", "--vexa", "-q", "-p", "no:cacheprovider", "test_marks.py")
    assert traced.returncode == 0, traced.stdout
    outcomes = {}
    for entry in db.list_traces(tmp_path / ".vexa" / "db.sqlite3"):
        trace = reader.open_trace(entry.path)
        ends = [r for _, r in trace.iter_frames() if r.get("type") == "end_test"]
        outcomes[trace.metadata["trace_name"]] = ends[-1]["outcome"]
    assert outcomes == {"test_known_bug": "xfailed", "test_fixed_since": "xpassed", "test_elsewhere": "skipped"}
