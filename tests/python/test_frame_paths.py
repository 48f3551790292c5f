"""The "path" value of frame records (relative path and line), the per-code
path cache, line tables, and the line-table check: it knows the code layout
of each supported interpreter version (the table then answers, exactly as the
interpreter would) and ends as unsupported on any other layout (lines then
come from the interpreter)."""

import dis
import os
import sys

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


KNOWN_LAYOUT = sys.version_info[:2] in ((3, 12), (3, 13), (3, 14))


def test_frame_lines_agree_with_the_interpreter():
    frame = sys._getframe()
    # Both sides are read while the frame runs the same line.
    assert t.frame_line_number(frame) == frame.f_lineno
    assert t.frame_line_number_i32_with(frame, frame.f_code) == frame.f_lineno
    assert t.frame_line_number_i32_with(frame, None) == frame.f_lineno
    # The table alone answers only while the check says it may.
    supported = t.line_table_check_state()[0] == 2
    assert t.code_lines_frame_line(frame.f_code, frame) == (frame.f_lineno if supported else None)


@pytest.mark.skipif(not KNOWN_LAYOUT, reason="no code layout is known for this version")
def test_line_table_check_accepts_this_versions_layout(no_ambient_tracing):
    assert t.line_table_check_verdict() == "supported"
    assert t.run_line_table_check(0) is True
    frame = sys._getframe()
    line = frame.f_lineno + 1
    assert t.code_lines_frame_line(frame.f_code, frame) == line


@pytest.mark.skipif(not KNOWN_LAYOUT, reason="no code layout is known for this version")
def test_table_steps_aside_while_another_tool_watches_lines(no_ambient_tracing):
    def sample(lines):
        frame = sys._getframe()
        lines.append((t.code_lines_frame_line(frame.f_code, frame), frame.f_lineno))

    tool = next(i for i in range(6) if sys.monitoring.get_tool(i) is None)
    sys.monitoring.use_tool_id(tool, "line watcher")
    sys.monitoring.register_callback(tool, sys.monitoring.events.LINE, lambda *a: None)
    sys.monitoring.set_local_events(tool, sample.__code__, sys.monitoring.events.LINE)
    try:
        lines = []
        sample(lines)
    finally:
        sys.monitoring.set_local_events(tool, sample.__code__, 0)
        sys.monitoring.register_callback(tool, sys.monitoring.events.LINE, None)
        sys.monitoring.free_tool_id(tool)
    # Line instrumentation on the code: the caller is sent to the interpreter.
    assert lines == [(None, sample.__code__.co_firstlineno + 2)]


def test_lines_of_a_frame_without_line():
    code = compile("result = t.frame_line_number(sys._getframe()), "
                   "t.frame_line_number_i32_with(sys._getframe(), None)\n", "m.py", "exec")
    namespace = {"t": t, "sys": sys}
    exec(code.replace(co_linetable=b""), namespace)
    assert namespace["result"] == (None, None)


@pytest.mark.skipif(KNOWN_LAYOUT, reason="the check knows this version's layout")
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
