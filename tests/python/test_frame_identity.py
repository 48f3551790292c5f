"""Frame and trace identifiers, the per-thread chain of recorded frames and
its call sites, and qualified names."""

import re
import sys
import time

import pytest

import vexa._vexa_testing as t

ULID = "[0-9A-HJKMNP-TV-Z]{26}"
CALL, RETURN, UNWIND, RESUME, YIELD, THROW = range(6)


def test_identifiers_and_timestamp():
    trace_ids = {t.trace_id() for _ in range(3)}
    frame_ids = {t.frame_id() for _ in range(3)}
    assert len(trace_ids) == len(frame_ids) == 3
    assert all(re.fullmatch("trc_" + ULID, i) for i in trace_ids)
    assert all(re.fullmatch("frm_" + ULID, i) for i in frame_ids)
    assert abs(t.timestamp() - time.time()) < 5


@pytest.fixture
def stack():
    """Three live frames: outer calls middle calls inner; each frame's id."""
    t.call_frames_reset()
    frames = {}

    def inner():
        frames["inner"] = sys._getframe()
        return frames

    def middle():
        frames["middle"] = sys._getframe()
        return inner()

    def outer():
        frames["outer"] = sys._getframe()
        return middle()

    outer()
    ids = {name: t.frame_id() for name in frames}
    yield frames, ids
    t.call_frames_reset()


def bound_ids():
    return [frame_id for _, frame_id in t.call_frames_bound()]


def test_call_sites_along_a_stack(stack):
    frames, ids = stack
    outer, middle, inner = frames["outer"], frames["middle"], frames["inner"]
    assert t.call_site(outer, CALL, ids["outer"]) is None  # nothing below
    assert t.call_site(middle, CALL, ids["middle"]) == (ids["outer"], outer.f_lineno)
    # A new frame's caller is the top; the new frame is pushed.
    assert t.call_site(inner, CALL, ids["inner"], True) == (ids["middle"], middle.f_lineno)
    assert bound_ids() == [ids["outer"], ids["middle"], ids["inner"]]
    # On its own exit a frame skips itself: its caller is the entry below.
    assert t.call_site(inner, RETURN, ids["inner"]) == (ids["middle"], middle.f_lineno)
    assert bound_ids() == [ids["outer"], ids["middle"]]
    assert t.call_site(middle, YIELD, ids["middle"]) == (ids["outer"], outer.f_lineno)
    assert bound_ids() == [ids["outer"]]
    # The bound list holds the frame objects themselves.
    assert t.call_frames_bound()[0][0] is outer


def test_exit_of_a_frame_not_on_the_stack_changes_nothing(stack):
    frames, ids = stack
    t.call_site(frames["outer"], CALL, ids["outer"])
    t.call_site(frames["middle"], CALL, ids["middle"])
    stranger = t.frame_id()
    assert t.call_site(frames["inner"], UNWIND, stranger) == (ids["middle"],
                                                              frames["middle"].f_lineno)
    assert bound_ids() == [ids["outer"], ids["middle"]]


def test_exit_pops_everything_above_its_entry(stack):
    frames, ids = stack
    for name in ("outer", "middle", "inner"):
        t.call_site(frames[name], CALL, ids[name])
    t.call_site(frames["middle"], RETURN, ids["middle"])
    assert bound_ids() == [ids["outer"]]


def test_frame_entered_twice_has_no_call_site_on_exit(stack):
    frames, ids = stack
    t.call_site(frames["outer"], CALL, ids["outer"])
    t.call_site(frames["outer"], RESUME, ids["outer"])
    assert t.call_site(frames["outer"], RETURN, ids["outer"]) is None
    assert bound_ids() == [ids["outer"]]


def test_caller_that_is_not_a_frame_is_an_error_and_leaves_the_stack(stack):
    frames, ids = stack
    t.call_site("not a frame", CALL, ids["outer"])
    with pytest.raises(TypeError, match="PyFrame"):
        t.call_site(frames["middle"], CALL, ids["middle"])
    assert bound_ids() == [ids["outer"]]


def test_abandon_removes_the_entry_and_those_above(stack):
    frames, ids = stack
    for name in ("outer", "middle", "inner"):
        t.call_site(frames[name], CALL, ids[name])
    t.call_frames_abandon(t.frame_id())  # unknown: nothing happens
    assert len(bound_ids()) == 3
    t.call_frames_abandon(ids["middle"])
    assert bound_ids() == [ids["outer"]]


# ---- qualified names ---------------------------------------------------------

QUALNAME_SOURCE = '''
import sys

def here():
    return sys._getframe(1)

class Outer:
    def method(self):
        return here()

    @property
    def prop(self):
        return here()

    @classmethod
    def klass(cls):
        return here()

    body = here()

def outer_function():
    def nested():
        return here()
    return nested()

module_frame = sys._getframe()
'''


@pytest.fixture(scope="module")
def qualname_frames():
    namespace = {"__name__": "pkg.mod"}
    exec(compile(QUALNAME_SOURCE, "pkg/mod.py", "exec"), namespace)
    outer = namespace["Outer"]
    return {
        "method": outer().method(),
        "property": outer().prop,
        "classmethod": outer.klass(),
        "class body": outer.body,
        "nested": namespace["outer_function"](),
        "module": namespace["module_frame"],
    }


@pytest.mark.parametrize(
    "which, qualname, inner",
    [
        ("method", "pkg.mod.Outer.method", "pkg.mod.Outer.method"),
        ("property", "pkg.mod.Outer.prop", "pkg.mod.Outer.prop"),
        ("classmethod", "pkg.mod.Outer.klass", "pkg.mod.Outer.klass"),
        ("class body", "pkg.mod.Outer", "pkg.mod.Outer"),
        ("nested", "pkg.mod.outer_function.<locals>.nested",
         "pkg.mod.outer_function.<locals>.nested"),
        ("module", "pkg.mod.<module>", "pkg.mod.<module>"),
    ],
)
def test_qualified_names(qualname_frames, which, qualname, inner):
    frame = qualname_frames[which]
    assert t.get_qualname(frame) == qualname
    # The search used by interpreters without co_qualname finds the same.
    assert t.get_qualname_inner(frame) == inner
    assert t.get_qualname_module(frame) == "pkg.mod"


def test_qualname_search_without_a_match_is_absent():
    namespace = {"__name__": "m", "sys": sys}
    exec("def lonely():\n    return sys._getframe()\n", namespace)
    frame = namespace.pop("lonely")()  # neither the caller nor the globals know it
    assert t.get_qualname_inner(frame) is None
    assert t.get_qualname(frame) == "m.lonely"


def test_qualname_errors_are_returned():
    with pytest.raises(AttributeError):
        t.get_qualname(object())


class RaisingMapping:
    def __getitem__(self, key):
        raise RuntimeError("no items here")


class NamedMapping:
    def __getitem__(self, key):
        return {"__name__": "mapped"}[key]


@pytest.mark.parametrize(
    "globals_, expected",
    [
        ({"__name__": "pkg.mod"}, "pkg.mod"),
        ({}, "<unknown>"),
        ({"__name__": 42}, 42),  # returned as it is; writers convert
        (RaisingMapping(), "<unknown>"),
        (NamedMapping(), "mapped"),
        (None, "<unknown>"),
    ],
)
def test_module_name_from_globals(globals_, expected):
    assert t.module_name_from_globals(globals_) == expected
