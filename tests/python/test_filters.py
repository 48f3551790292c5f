"""Frame filters: which code objects are recorded."""

import sys
import types

import pytest

from vexa import _vexa_testing as testing
from vexa._layout import HOST_PACKAGE_FILES

NO_FILTERS = {}


@pytest.mark.parametrize(
    "name, filters, included",
    [
        ("/usr/lib/python3.12/json/__init__.py", NO_FILTERS, False),
        ("/venv/lib/python3.12/site-packages/django/db/models.py", {"include_frames": ["site-packages/django/"]}, True),
        ("/venv/lib/python3.12/site-packages/django/db/models.py", {"include_frames": ["django/"], "ignore_frames": ["django"]}, True),
        ("/home/u/proj/app.py", {"ignore_frames": [""]}, False),
        ("/usr/lib/python3.12/os.py", {"include_frames": [""]}, True),
        ("/home/u/proj/tests/test_app.py", {"ignore_frames": ["/tests/"]}, False),
        ("/home/u/src/vexa/monitoring.py", NO_FILTERS, False),
        ("/home/u/src/vexa/myapp.py", NO_FILTERS, True),
        ("<pytest match expression>", NO_FILTERS, False),
        ("<attrs generated init a.B>", NO_FILTERS, False),
        ("/home/u/proj/app.py", NO_FILTERS, True),
    ],
)
def test_include_frame(name, filters, included):
    assert testing.include_frame(name, filters) is included


@pytest.mark.parametrize("filters", [None, {}, [], {"ignore_frames": ["x"]}, 5])
def test_absent_or_unusable_filters_mean_no_patterns(filters):
    assert testing.load_filters_count(filters, "include_frames") == 0


@pytest.mark.parametrize("value", ["app", [1], 5, None])
def test_pattern_lists_must_be_sequences_of_strings(make_monitor, value):
    with pytest.raises(TypeError, match="include_frames"):
        make_monitor({"filters": {"include_frames": value}})
    assert testing.load_filters_count({"include_frames": ("a", "b")}, "include_frames") == 2


def _call_from(filename, function, *args):
    # Runs `function(*args)` from a frame whose code has the given file name.
    code = compile("result = function(*args)", filename, "exec")
    namespace = {"function": function, "args": args}
    exec(code, namespace)
    return namespace["result"]


def test_empty_file_name_is_attrs_code_when_called_from_the_factory():
    # The monitor asks about the frame of code without a file name that is
    # just starting: its caller is frame 1.
    generated = compile("verdict = check('', {})", "", "exec")

    def verdict_when_called_from(*filenames):
        # Runs the generated code below frames with these file names, innermost caller first.
        namespace = {"check": testing.include_frame}
        inner = (generated, namespace)
        for filename in filenames:
            inner = (compile("exec(*inner)", filename, "exec"), {"inner": inner})
        exec(*inner)
        return namespace["verdict"]

    assert verdict_when_called_from("/venv/site-packages/attr/_make.py") is False
    assert verdict_when_called_from("/home/u/app.py") is True
    assert verdict_when_called_from("", "/venv/site-packages/attr/_make.py") is False
    assert verdict_when_called_from("", "/home/u/app.py") is True


def test_profiler_attrs_test_walks_the_callers():
    def frame_called_from(filename):
        return _call_from(filename, sys._getframe)

    assert testing.attrs_filter("<attrs generated repr x.A>", sys._getframe()) is True
    assert testing.attrs_filter("", _call_from("/x/attr/_make.py", lambda: sys._getframe(0))) is True
    assert testing.attrs_filter("", _call_from("/x/app.py", lambda: sys._getframe(0))) is False
    assert testing.attrs_filter("app.py", frame_called_from("/x/attr/_make.py")) is False


def test_native_list_is_the_host_package_list():
    assert testing.host_package_files() == list(HOST_PACKAGE_FILES)
