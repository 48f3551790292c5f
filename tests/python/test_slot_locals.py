"""The locals of function bodies are written straight from the frame's slots,
without building a dict, and events read the running interpreter frame
without making a frame object. These tests record the same programs through
the other route (monitors created with the environment variable
VEXA_LOCALS_THROUGH_DICT=1: locals through a dict read from the slots;
VEXA_FRAME_OBJECTS=1: every event through its frame object) and through the
direct one, and compare the records byte for byte (frame ids, timestamps and
addresses masked) together with the published values."""

import gc
import os
import sys
import threading

import msgpack
import pytest

import record_programs
from conftest import run_traced
from test_record_references import masked
import vexa._vexa_testing as t
from vexa import serialize
from vexa.format import reader
from vexa.recording import monitoring

THIS_FILE = os.path.basename(__file__).encode()
SLOTS_WRITTEN_DIRECTLY = sys.version_info[:2] in ((3, 12), (3, 13))
THROUGH_DICT = "VEXA_LOCALS_THROUGH_DICT"
FRAME_OBJECTS = "VEXA_FRAME_OBJECTS"


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def moved(self, dx):
        return Point(self.x + dx, self.y)

    def __repr__(self):
        return f"Point({self.x}, {self.y})"


class Fresh:
    def __repr__(self):
        return "Fresh()"


class Rebinder:
    """Its repr rebinds (and so frees) another local of the frame being recorded."""

    rebind = None

    def __repr__(self):
        if self.rebind is not None:
            self.rebind()
            gc.collect()
        return "Rebinder()"


class Appender:
    """Its repr grows a list held by another local."""

    target = None

    def __repr__(self):
        if self.target is not None:
            self.target.append(Fresh())
        return "Appender()"


class Broken:
    def __repr__(self):
        raise ValueError("no repr")


class Endless:
    def __repr__(self):
        return repr(self)


class Renamed(dict):
    pass


class Text(str):
    pass


def objects():
    point = Point(1, 2)
    label = "p"
    moved = point.moved(3)
    pair = (point, moved)
    return pair, label


def shared_containers():
    # Past 1023 containers a repeated one is written as a back-reference.
    many = [[i, i] for i in range(1100)]
    again = many[1050]
    twice = [again, again]
    same = many
    # The first container recorded: the 1024th of the value, counting the
    # locals' own map and `many` before it.
    first_recorded = many[1021]
    return len(many) + len(twice) + len(same) + len(first_recorded)


def rebinding_repr():
    holder = Rebinder()
    # A cycle after the holder: the first pass runs the holder's repr, fails
    # at the cycle, and the careful retry encodes everything again.
    cycle = []
    cycle.append(cycle)
    appender = Appender()  # grows a list written after it
    grows = []
    appender.target = grows
    victim = Fresh()  # a cell, written after the plain locals

    def rebind():
        nonlocal victim
        victim = None

    holder.rebind = rebind
    return None  # the return value must not run the holder's repr first


def raising_reprs():
    broken = Broken()
    endless = Endless()
    fine = Point(0, 0)
    return broken, endless, fine


def huge_locals():
    small = 1
    text = "x" * 3000
    objects_list = [Fresh() for _ in range(300)]
    tail = Point(9, 9)
    return small, text, objects_list, tail


def plain_but_huge():
    first = "y" * 3000
    second = 2
    return first, second


def items_bound():
    numbers = list(range(50))
    points = [Point(i, 0) for i in range(10)]
    nested = {"a": [1, 2, 3, 4, 5], "b": {"c": list(range(10))}}
    point = Point(1, 1)
    return numbers, points, nested, point


def cells_and_unbound():
    def outer(arg):
        captured = Point(arg, 0)
        gone = Fresh()
        del gone

        def inner():
            return captured, later, arg

        yield inner  # `later` is an empty cell here
        later = Fresh()
        yield inner()

    generator = outer(5)
    first = next(generator)
    second = next(generator)
    return first, second


def generator_frames():
    def produce(limit):
        total = Point(0, 0)
        for n in range(limit):
            received = yield Point(n, total.x)
            total = total.moved(received or 1)
        return total

    generator = produce(3)
    values = [next(generator), generator.send(2), generator.send(None)]
    try:
        next(generator)
    except StopIteration as stop:
        values.append(stop.value)
    return values


async def awaiting(n):
    point = Point(n, n)
    return point


async def coroutine_body():
    results = [await awaiting(1), await awaiting(2)]
    return results


def coroutines():
    coroutine = coroutine_body()
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value


def class_body():
    class Body:
        member = Point(1, 2)
        listed = [member, member]

        def method(self):
            return self.member

    return Body().method()


def module_frame():
    # Globals and locals in one dict, which holds "__builtins__" once run.
    namespace = {"Point": Point}
    exec(compile("point = Point(3, 4)\nlisted = [point]\n", __file__, "exec"), namespace)
    return sorted(namespace)


def names_and_types():
    café = Point(1, 2)
    a_local_name_longer_than_thirty_one_characters = Fresh()
    renamed = Renamed(a=1)
    text = Text("sub")
    number = 2**70
    __builtins__ = "shadowed"  # noqa: F841
    return café, renamed, text, number


def many_locals():
    # More slots than are kept inline.
    v00, v01, v02, v03, v04, v05, v06, v07, v08, v09 = [Point(i, 0) for i in range(10)]
    v10, v11, v12, v13, v14, v15, v16, v17, v18, v19 = range(10)
    v20, v21, v22, v23, v24, v25, v26, v27, v28, v29 = [Fresh() for _ in range(10)]
    return v00, v19, v29


def frames_of_their_own():
    # Frame objects the program makes itself, frames called from C, and a
    # frame whose locals live in a dict the program asked for.
    def current(depth):
        frame = sys._getframe(depth)
        return frame.f_code.co_name, frame.f_lineno

    def suspended():
        here = sys._getframe()
        received = yield here.f_lineno
        caller = here.f_back
        yield received, caller is None

    def with_locals(point):
        seen = locals()
        seen["added"] = Fresh()
        return sorted(seen)

    generator = suspended()
    values = [next(generator), generator.send(Point(1, 1)), current(0), current(1)]
    values += sorted([Point(2, 2), Point(1, 1)], key=lambda point: current(2) and point.x)
    values += list(map(with_locals, [Point(3, 3)]))
    generator.close()
    return values


def long_names():
    # A name of 4096 UTF-8 bytes is a large string, interned like a value.
    namespace = {}
    name = "\U00020000" * 1024
    exec(f"def holder(point):\n    {name} = point\n    return 1\n", namespace)
    holder = namespace.pop("holder")
    del namespace
    holder.__code__ = holder.__code__.replace(co_filename=__file__)
    # Published on its third sighting, then written as a reference.
    return holder(Point(1, 1)) + holder(Fresh()) + holder(Fresh()) + holder(Point(2, 2))


PROGRAMS = {
    "objects": (objects, {}),
    "shared_containers": (shared_containers, {"max_value_items": False}),
    "rebinding_repr": (rebinding_repr, {"max_value_items": False}),
    "raising_reprs": (raising_reprs, {}),
    "huge_locals": (huge_locals, {"max_value_mb": 0.002, "max_value_items": 32}),
    "plain_but_huge": (plain_but_huge, {"max_value_mb": 0.002}),
    "items_bound": (items_bound, {"max_value_items": 3}),
    "cells_and_unbound": (cells_and_unbound, {}),
    "frames_of_their_own": (frames_of_their_own, {}),
    "generator_frames": (generator_frames, {}),
    "coroutines": (coroutines, {}),
    "class_body": (class_body, {}),
    "module_frame": (module_frame, {}),
    "names_and_types": (names_and_types, {}),
    "many_locals": (many_locals, {}),
    "long_names": (long_names, {"max_value_items": False}),
}


def of_file(record, program_file):
    path = msgpack.unpackb(record, raw=True, strict_map_key=False, ext_hook=lambda code, data: None)[b"path"]
    return path.rsplit(b":", 1)[0].endswith(program_file)


def traced(monitor_path, function, config, switch):
    """`function` run under a new monitor made with the environment variable
    `switch` set to 1 (the other route), or with none (the layouts are made
    while it runs)."""
    saved = {name: os.environ.pop(name, None) for name in (THROUGH_DICT, FRAME_OBJECTS)}
    if switch:
        os.environ[switch] = "1"
    try:
        monitor = monitoring.create_monitor(monitor_path, config, "test")
        run_traced(monitor, function)
    finally:
        for name, value in saved.items():
            os.environ.pop(name, None)
            if value is not None:
                os.environ[name] = value
    return monitor


def recording(db_path, function, config, program_file, switch):
    monitor = traced(db_path, function, config, switch)
    trace = reader.open_trace(monitor.build_trace())
    threads = {}
    for thread in trace.threads:
        records = [raw for raw in trace.raw_frames(thread["thread_id"]) if of_file(raw, program_file)]
        if records:
            threads[thread["name"]] = masked(records)
    return threads, {value_id: repr(value) for value_id, value in sorted(trace.values.items())}


def assert_same_recordings(db_path, function, config, program_file, switch):
    other_route = recording(db_path, function, config, program_file, switch)
    direct = recording(db_path, function, config, program_file, None)
    assert other_route[0] and sorted(direct[0]) == sorted(other_route[0])
    for thread, records in other_route[0].items():
        decode = lambda raws: [msgpack.unpackb(raw, strict_map_key=False) for raw in raws]  # noqa: E731
        assert decode(direct[0][thread]) == decode(records), thread
        assert direct[0][thread] == records, thread
    assert direct[1] == other_route[1]
    return direct


@pytest.mark.parametrize("switch", [THROUGH_DICT, FRAME_OBJECTS])
@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_programs_match_the_other_routes(db_path, name, switch):
    function, config = PROGRAMS[name]
    assert_same_recordings(db_path, function, config, THIS_FILE, switch)


@pytest.mark.parametrize("switch", [THROUGH_DICT, FRAME_OBJECTS])
@pytest.mark.parametrize("name", sorted(record_programs.PROGRAMS))
def test_reference_programs_match_the_other_routes(db_path, name, switch):
    function, expected = record_programs.PROGRAMS[name]

    def program():
        try:
            function()
        except BaseException as error:  # noqa: BLE001 (the expected failure of some programs)
            if expected is None or not isinstance(error, expected):
                raise

    program_file = os.path.basename(record_programs.__file__).encode()
    assert_same_recordings(db_path, program, {"max_value_items": False}, program_file, switch)


def locals_of(records, co_name, event):
    decoded = [msgpack.unpackb(raw, strict_map_key=False, ext_hook=serialize.ext_hook) for raw in records]
    return [r["locals"] for r in decoded if r["co_name"] == co_name and r["event"] == event]


@pytest.fixture
def recorded(db_path):
    def returned_locals(name, co_name=None):
        """The locals of the last "return" record of `co_name` in a program of the table,
        recorded from the slots, and the published values."""
        function, config = PROGRAMS[name]
        threads, values = recording(db_path, function, config, THIS_FILE, None)
        return locals_of(threads[threading.current_thread().name], co_name or name, "return")[-1], values

    return returned_locals


def test_cases_reach_what_they_are_meant_to(recorded):
    # Guards the table above: each program reaches the behaviour it names.
    shared, _ = recorded("shared_containers")
    assert isinstance(shared["again"], serialize.SharedReference)
    assert all(isinstance(item, serialize.SharedReference) for item in shared["twice"])
    assert isinstance(shared["same"], serialize.SharedReference)
    assert isinstance(shared["first_recorded"], serialize.SharedReference)

    rebound, _ = recorded("rebinding_repr")
    # The value the frame held when the record began, although the holder's
    # repr freed it before the careful retry encoded it again.
    assert rebound["victim"] == "Fresh()" and rebound["cycle"] == ["[...]"]
    assert rebound["grows"] == ["Fresh()"]  # grown by the appender's repr, written just before it

    raising, _ = recorded("raising_reprs")
    assert isinstance(raising["broken"], serialize.FailedRepr) and raising["fine"] == "Point(0, 0)"

    huge, _ = recorded("huge_locals")
    assert huge["small"] == 1 and huge["tail"] == "Point(9, 9)"
    assert isinstance(huge["text"], serialize.TruncatedValue) and huge["text"].startswith("str exceeded")
    assert isinstance(huge["objects_list"], serialize.TruncatedContainer)
    plain, _ = recorded("plain_but_huge")
    assert isinstance(plain["first"], serialize.TruncatedValue) and plain["second"] == 2

    bounded, _ = recorded("items_bound")
    assert bounded["numbers"] == serialize.TruncatedContainer([0, 1, 2], 50) and bounded["point"] == "Point(1, 1)"

    names, _ = recorded("names_and_types")
    assert list(names) == ["café", "a_local_name_longer_than_thirty_one_characters", "renamed", "text", "number"]

    many, _ = recorded("many_locals")
    assert len(many) == 30 and many["v19"] == 9 and many["v29"] == "Fresh()"

    named, values = recorded("long_names", "holder")
    assert list(named) == ["point", serialize.InternedValue(0)] and values == {0: repr("\U00020000" * 1024)}


def test_events_read_interpreter_frames_where_the_layout_is_known():
    # Without a verified layout both routes compared above would be the frame-object one.
    assert t.interpreter_frames_supported() is SLOTS_WRITTEN_DIRECTLY


def test_the_slots_route_builds_no_dict(db_path):
    # While a local's repr runs, no dict holding the frame's locals exists.
    seen = []

    class Probe:
        def __repr__(self):
            seen.append(any(type(r) is dict and r.get("probe") is self for r in gc.get_referrers(self)))
            return "Probe()"

    def program():
        probe = Probe()
        return probe is not None

    for switch in (THROUGH_DICT, None):
        traced(db_path, program, {}, switch).build_trace()
    assert seen == ([True, False] if SLOTS_WRITTEN_DIRECTLY else [True, True])
