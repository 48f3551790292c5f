"""The "path" value of frame records (relative path and line), the per-code
path cache, line tables, and the line-table check, which must end as
unsupported on interpreters whose code type has another size (3.12, 3.13):
lines then come from the interpreter."""

import dis
import os
import sys
import types

import pytest

import vexa._vexa_testing as t

FRAME_PATH_SOURCE = "result = t.frame_path(sys._getframe())\n"


def run_frame_path(filename, **replace):
    code = compile(FRAME_PATH_SOURCE, filename, "exec")
    if replace:
        code = code.replace(**replace)
    namespace = {"t": t, "sys": sys}
    exec(code, namespace)
    return namespace["result"]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert t.path_cache_reset() == str(tmp_path)
    return tmp_path


def test_relative_paths_of_real_code(workdir):
    up = "../" * len(workdir.parts[1:])
    cases = [
        (str(workdir / "app.py"), "app.py"),
        (str(workdir / "pkg" / "mod.py"), "pkg/mod.py"),
        (str(workdir), "."),
        (str(workdir / "pkg" / ".." / "app.py"), "app.py"),
        ("", "."),
        ("<string>", "<string>"),
        ("a/../../b.py", "../b.py"),
        ("/x/../../y.py", up + "y.py"),
        ("/usr/lib/x.py", os.path.relpath("/usr/lib/x.py", workdir)),
        (os.fsdecode(os.fsencode(str(workdir)) + b"/caf\xe9.py"), "caf\ufffd.py"),
    ]
    for filename, expected in cases:
        path, code, eligible = run_frame_path(filename)
        assert path == expected + ":1", filename
        assert code.co_filename == filename
        assert eligible is True


@pytest.mark.parametrize(
    "replace, suffix",
    [({}, ":1"), ({"co_linetable": b""}, ":None"), ({"co_firstlineno": 0}, ":0")],
    ids=["line", "no-line", "line-zero"],
)
def test_line_part_of_the_path(workdir, replace, suffix):
    assert run_frame_path(str(workdir / "m.py"), **replace)[0] == "m.py" + suffix


def test_cache_is_per_code_object_and_keeps_its_base(workdir, tmp_path_factory):
    first = compile(FRAME_PATH_SOURCE, str(workdir / "same.py"), "exec")
    second = compile("\n" + FRAME_PATH_SOURCE, str(workdir / "same.py"), "exec")
    namespace = {"t": t, "sys": sys}
    exec(first, namespace)
    first_code = namespace["result"][1]
    exec(second, namespace)
    assert namespace["result"][0] == "same.py:2"
    assert t.path_cache_size() == 2

    t.path_cache_mark_unsupported(first_code)
    t.path_cache_mark_unsupported(compile("", "never-seen.py", "exec"))  # no entry: no effect
    exec(first, namespace)
    assert namespace["result"][2] is False
    exec(second, namespace)
    assert namespace["result"][2] is True
    assert t.path_cache_size() == 2

    # The working directory is read once, when the cache is made.
    os.chdir(tmp_path_factory.mktemp("elsewhere"))
    exec(first, namespace)
    assert namespace["result"][0] == "same.py:1"
    assert t.path_cache_relative(str(workdir / "x.py")) == "x.py"


def test_line_table_matches_the_instructions():
    def sample(a, b):
        total = (a +
                 b)
        for i in range(3):
            total += i
        return total

    first_line, table = t.code_lines_table(sample.__code__)
    assert first_line == sample.__code__.co_firstlineno
    assert len(table) == len(sample.__code__.co_code) // 2
    checked = 0
    for instruction in dis.get_instructions(sample):
        line = instruction.positions.lineno
        if line is not None:
            assert table[instruction.offset // 2] == line, instruction
            checked += 1
    assert checked > 5


def test_frame_lines_come_from_the_interpreter():
    frame = sys._getframe()
    # Both sides are read while the frame runs the same line.
    assert t.frame_line_number(frame) == frame.f_lineno
    assert t.frame_line_number_i32_with(frame, frame.f_code) == frame.f_lineno
    assert t.frame_line_number_i32_with(frame, None) == frame.f_lineno
    # The table alone never answers while the check is not supported.
    assert t.code_lines_frame_line(frame.f_code, frame) is None


def test_lines_of_a_frame_without_line():
    code = compile("result = t.frame_line_number(sys._getframe()), "
                   "t.frame_line_number_i32_with(sys._getframe(), None)\n", "m.py", "exec")
    namespace = {"t": t, "sys": sys}
    exec(code.replace(co_linetable=b""), namespace)
    assert namespace["result"] == (None, None)


@pytest.mark.skipif(types.CodeType.__basicsize__ == 208, reason="the check accepts this layout")
def test_line_table_check_ends_unsupported_on_other_code_layouts():
    assert t.line_table_check_verdict() == "unsupported"
    assert t.run_line_table_check(0) is False
    assert t.line_table_check_state() == (3, 0)
    # Final: neither a first run nor a retry after an inconclusive one runs again.
    assert t.run_line_table_check(0) is False
    assert t.run_line_table_check(4) is False
    assert t.line_table_check_state() == (3, 0)
    frame = sys._getframe()
    assert t.code_lines_frame_line(frame.f_code, frame) is None


def test_probe_script_is_the_exact_text():
    script = t.line_table_probe_script()
    assert len(script.encode()) == 487
    assert script.count("\n") == 7
    namespace = {}
    exec(script, namespace)
    assert namespace["probe"].co_qualname == "vexa.line_table_probe"
    assert {"monitoring", "probe", "tool", "ambient_line"} <= namespace.keys()


@pytest.fixture
def no_ambient_tracing():
    if sys.gettrace() is not None:
        pytest.skip("a trace function is installed")


def test_probe_prelude_goes_on_when_a_tool_is_free(no_ambient_tracing):
    assert t.line_table_probe_prelude() is None


def test_probe_prelude_with_every_tool_taken_is_unsupported(no_ambient_tracing):
    taken = [tool for tool in range(6) if sys.monitoring.get_tool(tool) is None]
    for tool in taken:
        sys.monitoring.use_tool_id(tool, "occupied")
    try:
        assert t.line_table_probe_prelude() == "unsupported"
    finally:
        for tool in taken:
            sys.monitoring.free_tool_id(tool)


@pytest.mark.parametrize("ambient", ["settrace", "line-events"])
def test_probe_prelude_with_line_tracing_on_is_inconclusive(no_ambient_tracing, ambient):
    if ambient == "settrace":
        sys.settrace(lambda *args: None)
        try:
            verdict = t.line_table_probe_prelude()
        finally:
            sys.settrace(None)
    else:
        tool = next(i for i in range(6) if sys.monitoring.get_tool(i) is None)
        sys.monitoring.use_tool_id(tool, "line watcher")
        sys.monitoring.register_callback(tool, sys.monitoring.events.LINE, lambda *a: None)
        sys.monitoring.set_events(tool, sys.monitoring.events.LINE)
        try:
            verdict = t.line_table_probe_prelude()
        finally:
            sys.monitoring.set_events(tool, 0)
            sys.monitoring.register_callback(tool, sys.monitoring.events.LINE, None)
            sys.monitoring.free_tool_id(tool)
    assert verdict == "inconclusive"
