"""Repr reuse: kept __repr__ texts are never stale, refusals are repr'd normally,
and the statistics and settings behave as documented.

Each scenario is recorded for real: a traced function takes the object again
and again while the object is mutated between calls (with the thread marked
as a worker, so the mutation and the expected repr() are not traced); the
texts decoded from the trace must equal repr() at that moment."""

import collections
import ctypes
import dataclasses
import enum
import functools
import os
import subprocess
import sys
import textwrap
import threading

import msgpack
import pytest

from conftest import run_traced
from vexa import _vexa
from vexa.format import reader
from vexa.recording import monitoring, profiling

pytestmark = pytest.mark.skipif(not _vexa._repr_reuse_stats()["enabled"], reason="repr reuse is off here")

PREFIX = "p"


@dataclasses.dataclass
class Point:
    x: int
    y: list


@dataclasses.dataclass
class Outer:
    inner: Point
    tags: dict


class Labelled:
    kind = "k"

    def __init__(self):
        self.a = 1
        self.items = {1, 2}

    def __repr__(self):
        return f"{type(self).__name__}(a={self.a!r}, kind={self.kind:>3}, items={self.items})"


class OtherLabelled(Labelled):
    def __repr__(self):
        return "Other(%r)" % (self.a,)


class Prefixed:
    def __init__(self):
        self.name = "n"

    def __repr__(self):
        return PREFIX + ":" + self.name + "/" + self.__class__.__qualname__


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self):
        self.a = 1
        self.b = "two"

    def __repr__(self):
        return "Slotted({!r}, {})".format(self.a, self.b)


class Swappable:
    def __init__(self):
        self.a = 1

    def __repr__(self):
        return f"Swappable({self.a})"


class Named:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "N:" + self.name


class WithProperty:
    def __init__(self):
        self._v = 1
        self.inner = Point(1, [])

    @property
    def v(self):
        return self._v

    @property
    def label(self):
        return f"<{self.inner.x}>"

    def __repr__(self):
        return f"WithProperty({self.v}, {self.label})"


def other_getter(self):
    return -1


def own_property(cls):
    cls.v = property(WithProperty.v.fget)
    return cls


class Chain:
    def __init__(self):
        self.child = Point(1, [2])

    def __repr__(self):
        return f"Chain({self.child.x}, {self.child!r})"


class WithHelper:
    def __init__(self):
        self.a = 1
        self.items = [1, 2]

    def describe(self):
        return f"{self.a}/{len(self.items)}"

    def __repr__(self):
        return f"WithHelper({self.describe()}, {isinstance(self.items, list)})"


def other_describe(self):
    return "other"


def swap_helper_code(cls):
    cls.describe.__code__ = other_describe.__code__


class Model:
    """An ORM-style model: the repr formats str(self), whose __str__ reads a property."""

    def __init__(self, id):
        self.id = id

    @property
    def pk(self):
        return self.id

    def __str__(self):
        return "%s object (%s)" % (self.__class__.__name__, self.pk)

    def __repr__(self):
        return "<%s: %s>" % (self.__class__.__name__, self)


Pair = collections.namedtuple("Pair", "left right")


@dataclasses.dataclass
class HoldsPair:
    pair: Pair


class ReadsPair:
    def __init__(self):
        self.pair = Pair(1, [2])

    def __repr__(self):
        return f"ReadsPair({self.pair.left}, {self.pair.right!r})"


def fresh_pair_class():
    return collections.namedtuple("Pair", "left right")


def fresh_enum():
    return enum.Enum("Colour", [("RED", 1), ("GREEN", [2])])


def fresh_int_enum():
    return enum.IntEnum("Level", [("LOW", 1), ("HIGH", 2)])


class EnumNames(enum.Enum):
    A = 1

    def __repr__(self):
        return f"{self.name}={self.value}"


class Functions:
    def __init__(self):
        self.holder = Named("n")
        self.method = self.holder.__sizeof__  # a built-in method bound to a user object
        self.bound = WithHelper().describe

    def __repr__(self):
        return f"Functions({self.method!r}, {self.bound!r}, {len!r})"


def set_template(cls, template):
    cls.__repr__.__closure__[0].cell_contents = template


def replace_repr(cls):
    cls.__repr__ = lambda self: "replaced"


def swap_code(cls):
    def other(self):
        return "swapped"

    cls.__repr__.__code__ = other.__code__


def rebind_prefix():
    global PREFIX
    PREFIX = "q"


def fresh(cls):
    # A subclass per scenario, so that class-level mutations stay local.
    return type(cls.__name__, (cls,), {"__module__": cls.__module__, "__qualname__": cls.__qualname__})


# (name, make object, mutation)
NEVER_STALE = [
    ("attribute set", lambda: Point(1, [2]), lambda o: setattr(o, "x", 5)),
    ("attribute deleted", lambda: fresh(Labelled)(), lambda o: delattr(o, "a")),
    ("nested object mutated", lambda: Outer(Point(1, [2]), {"a": 1}), lambda o: setattr(o.inner, "x", 7)),
    ("nested list mutated", lambda: Outer(Point(1, [2]), {"a": 1}), lambda o: o.inner.y.append(3)),
    ("nested list item replaced", lambda: Point(1, [2, 3]), lambda o: o.y.__setitem__(0, 9)),
    ("dict value set", lambda: Outer(Point(1, [2]), {"a": 1}), lambda o: o.tags.__setitem__("a", 2)),
    ("dict key added", lambda: Outer(Point(1, [2]), {"a": 1}), lambda o: o.tags.__setitem__("b", 2)),
    ("dict reordered", lambda: Outer(Point(1, [2]), {"a": 1, "b": 2}),
     lambda o: o.tags.__setitem__("a", o.tags.pop("a"))),
    ("set member added", lambda: fresh(Labelled)(), lambda o: o.items.add(3)),
    ("class attribute rebound", lambda: fresh(Labelled)(), lambda o: setattr(type(o), "kind", "z")),
    ("class attribute shadowed", lambda: fresh(Labelled)(), lambda o: setattr(o, "kind", "inst")),
    ("class renamed", lambda: fresh(Labelled)(), lambda o: setattr(type(o), "__name__", "Renamed")),
    ("qualname changed", lambda: fresh(Prefixed)(), lambda o: setattr(type(o), "__qualname__", "Q")),
    ("global rebound", lambda: fresh(Prefixed)(), lambda o: rebind_prefix()),
    ("__class__ reassigned", lambda: fresh(Labelled)(), lambda o: setattr(o, "__class__", OtherLabelled)),
    ("__repr__ replaced", lambda: fresh(Labelled)(), lambda o: replace_repr(type(o))),
    ("slot set", lambda: fresh(Slotted)(), lambda o: setattr(o, "b", "three")),
    ("slot deleted", lambda: fresh(Slotted)(), lambda o: delattr(o, "a")),
    ("property source changed", lambda: WithProperty(), lambda o: setattr(o, "_v", 2)),
    ("property text source changed", lambda: WithProperty(), lambda o: setattr(o.inner, "x", 2)),
    ("property replaced", lambda: fresh(WithProperty)(), lambda o: setattr(type(o), "v", property(other_getter))),
    ("property getter re-initialised", lambda: own_property(fresh(WithProperty))(),
     lambda o: type(o).__dict__["v"].__init__(other_getter)),
    ("attribute path changed", lambda: Chain(), lambda o: setattr(o.child, "x", 3)),
    ("attribute path rebound", lambda: Chain(), lambda o: setattr(o, "child", Point(4, []))),
    ("nested repr replaced", lambda: Outer(fresh(Labelled)(), {}), lambda o: replace_repr(type(o.inner))),
    ("becomes recursive", lambda: Point(1, []), lambda o: o.y.append(o)),
    ("__repr__ code swapped", Swappable, lambda o: swap_code(type(o))),
    ("helper code swapped", lambda: fresh(WithHelper)(), lambda o: swap_helper_code(type(o))),
    ("helper replaced on the class", lambda: fresh(WithHelper)(), lambda o: setattr(type(o), "describe", other_describe)),
    ("helper shadowed by the instance", lambda: fresh(WithHelper)(), lambda o: setattr(o, "describe", lambda: "own")),
    ("helper input changed", lambda: fresh(WithHelper)(), lambda o: setattr(o, "a", 2)),
    ("length changed", lambda: fresh(WithHelper)(), lambda o: o.items.append(3)),
    ("isinstance answer changed", lambda: fresh(WithHelper)(), lambda o: setattr(o, "items", (1, 2))),
    ("str property source changed", lambda: Model(1), lambda o: setattr(o, "id", 2)),
    ("__str__ replaced", lambda: fresh(Model)(1), lambda o: setattr(type(o), "__str__", lambda self: "plain")),
    ("named tuple item mutated", lambda: HoldsPair(Pair(1, [2])), lambda o: o.pair.right.append(3)),
    ("named tuple replaced", lambda: HoldsPair(Pair(1, [2])), lambda o: setattr(o, "pair", Pair(1, [3]))),
    ("named tuple template changed", lambda: HoldsPair(fresh_pair_class()(1, 2)),
     lambda o: set_template(type(o.pair), "(l=%r, r=%r)")),
    ("named tuple class renamed", lambda: HoldsPair(fresh_pair_class()(1, 2)),
     lambda o: setattr(type(o.pair), "__name__", "Renamed")),
    ("named tuple field read", lambda: ReadsPair(), lambda o: o.pair.right.append(3)),
    ("named tuple field getter replaced", lambda: ReadsPair(),
     lambda o: setattr(o, "pair", fresh_pair_class()(5, [6]))),
    ("enum member value changed", lambda: fresh_enum().RED, lambda o: setattr(o, "_value_", 9)),
    ("enum member value mutated", lambda: fresh_enum().GREEN, lambda o: o.value.append(3)),
    ("enum value repr changed", lambda: fresh_enum().RED, lambda o: setattr(type(o), "_value_repr_", str)),
    ("enum renamed", lambda: fresh_enum().RED, lambda o: setattr(type(o), "__name__", "Other")),
    ("int enum member renamed", lambda: Holder(fresh_int_enum().LOW), lambda o: setattr(o.value, "_name_", "BOTTOM")),
    ("enum property source changed", lambda: EnumNames.A, lambda o: setattr(o, "_value_", 2)),
    ("built-in method's class renamed", Functions, lambda o: setattr(type(o.holder), "__name__", "Renamed")),
    ("bound method's object changed", Functions, lambda o: setattr(o.bound.__self__, "a", 5)),
]


def take(value):
    return None


def expected_text(obj):
    try:
        return repr(obj)
    except Exception as error:
        return error


def run_scenario(db_path, make, mutate, before=3, after=3, monitors=None, tracer="monitor"):
    """Takes the object `before` times, mutates it, takes it `after` times;
    returns (expected texts, recorded values), two values per take (call and return)."""
    obj = make()
    expected = []

    def untraced(action):
        was = _vexa.set_current_thread_vexa_worker(True)
        try:
            return action()
        finally:
            _vexa.set_current_thread_vexa_worker(was)

    def scenario():
        for step in range(before + after):
            if step == before:
                untraced(lambda: mutate(obj))
            text = untraced(lambda: expected_text(obj))
            take(obj)
            expected.extend([text, text])

    if tracer == "profiler":
        profiler = profiling.create_profiler(str(db_path), {}, "test")
        profiler.start()
        try:
            scenario()
        finally:
            profiler.stop()
        trace = reader.open_trace(profiler.build_trace())
    else:
        monitor = monitoring.create_monitor(str(db_path), {}, "test")
        if monitors is not None:
            monitors.append(monitor)
        run_traced(monitor, scenario)
        trace = reader.open_trace(monitor.build_trace())
    recorded = []
    for raw in trace.raw_frames(f"native_{threading.get_native_id()}"):
        record = msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=msgpack.ExtType)
        if record["co_name"] == "take":
            recorded.append(record["locals"]["value"])
    return expected, recorded


def assert_texts(expected, recorded):
    assert len(recorded) == len(expected)
    for want, got in zip(expected, recorded):
        if isinstance(want, Exception):
            assert got.code == 127, got  # the repr raised: recorded as a failed repr
        else:
            assert got == msgpack.ExtType(0, want.encode()), (want, got)


@pytest.mark.parametrize("tracer", ["monitor", "profiler"])
@pytest.mark.parametrize("name, make, mutate", NEVER_STALE, ids=[case[0] for case in NEVER_STALE])
def test_kept_texts_are_never_stale(db_path, name, make, mutate, tracer):
    _vexa._repr_reuse_stats(reset=True)
    expected, recorded = run_scenario(db_path, make, mutate, tracer=tracer)
    assert_texts(expected, recorded)


@pytest.mark.parametrize("tracer", ["monitor", "profiler"])
def test_the_never_stale_table_exercises_hits_and_deopts(db_path, tracer):
    _vexa._repr_reuse_stats(reset=True)
    for _name, make, mutate in NEVER_STALE:
        run_scenario(db_path, make, mutate, tracer=tracer)
    stats = _vexa._repr_reuse_stats()
    assert stats["hits"] >= len(NEVER_STALE)
    assert stats["deopts"] >= len(NEVER_STALE) // 2


# Real-style reprs that must be certified (and so reused), not only kept fresh.
REUSED = [
    ("dataclass", lambda: Outer(Point(1, [2]), {"a": 1})),
    ("helper method, len and isinstance", WithHelper),
    ("ORM-style model", lambda: Model(3)),
    ("named tuple inside", lambda: HoldsPair(Pair(1, [2]))),
    ("named tuple fields read", ReadsPair),
    ("enum member", lambda: fresh_enum().GREEN),
    ("int enum member", lambda: Holder(fresh_int_enum().HIGH)),
    ("enum properties", lambda: EnumNames.A),
    ("built-in and bound methods", Functions),
    ("property", WithProperty),
]


@pytest.mark.parametrize("tracer", ["monitor", "profiler"])
@pytest.mark.parametrize("name, make", REUSED, ids=[case[0] for case in REUSED])
def test_real_style_reprs_are_certified_and_reused(db_path, name, make, tracer):
    _vexa._repr_reuse_stats(reset=True)
    expected, recorded = run_scenario(db_path, make, lambda o: None, before=6, after=0, tracer=tracer)
    assert_texts(expected, recorded)
    stats = _vexa._repr_reuse_stats()
    assert stats["uncertifiable_reasons"] == {} and stats["negative_skips"] == 0, stats
    assert stats["hits"] >= 6, stats


def test_miss_confirmation_then_hits(db_path):
    run_scenario(db_path, lambda: Named("warm"), lambda o: None, before=1, after=0)  # audits the code
    _vexa._repr_reuse_stats(reset=True)
    expected, recorded = run_scenario(db_path, lambda: Named("n"), lambda o: None, before=5, after=0)
    assert_texts(expected, recorded)
    stats = _vexa._repr_reuse_stats()
    # A miss, a confirmation, then only hits (the scenario's own records repr the object too).
    assert (stats["misses"], stats["confirmations"]) == (1, 1)
    assert stats["hits"] == stats["python_reprs"] - 2 >= 8
    assert stats["inserted"] == 2 and stats["deopts"] == 0


class Printing:
    def __repr__(self):
        print("repr called", file=sys.stderr)
        return "Printing()"


class Random:
    def __repr__(self):
        import random

        return f"Random({random.random()})"


class Clock:
    def __repr__(self):
        import time

        return f"Clock({time.time()})"


class Mutating:
    def __init__(self):
        self.count = 0

    def __repr__(self):
        self.count += 1
        return "Mutating()"


class CachedLabel:
    @functools.cached_property
    def label(self):
        return "label"

    def __repr__(self):
        return f"CachedLabel({self.label})"


@dataclasses.dataclass
class HoldsDeque:
    items: collections.deque


class ShadowedHelper(WithHelper):
    def __init__(self):
        super().__init__()
        self.describe = lambda: "own"


REFUSED = [
    ("I/O", Printing, "uncertified code"),
    ("randomness", Random, "uncertified code"),
    ("time", Clock, "uncertified code"),
    ("a repr that mutates", Mutating, "uncertified code"),
    ("a C repr inside", lambda: HoldsDeque(collections.deque([1])), "C repr"),
    ("a cached property", CachedLabel, "attribute is a method or other descriptor"),
    ("a helper shadowed by the instance", ShadowedHelper, "method shadowed by instance attribute"),
]


@pytest.mark.parametrize("name, make, reason", REFUSED, ids=[case[0] for case in REFUSED])
def test_what_cannot_be_guarded_is_refused_and_repr_d_normally(db_path, capfd, name, make, reason):
    _vexa._repr_reuse_stats(reset=True)
    obj = make()
    # The first take audits the code; the later ones record and refuse.
    expected, recorded = run_scenario(db_path, lambda: obj, lambda o: None, before=4, after=0)
    if name in ("randomness", "time"):
        assert len(set(recorded)) == len(recorded)  # a new text each time
    else:
        assert_texts(expected, recorded)
    stats = _vexa._repr_reuse_stats()
    assert stats["hits"] == 0
    assert stats["uncertifiable_reasons"].get(reason, 0) + stats["negative_skips"] >= 1, stats
    if reason == "uncertified code":
        assert stats["negative_skips"] >= 1  # later reprs of the type skip the recorder at once
    if isinstance(obj, Mutating):
        assert obj.count == 4 + stats["python_reprs"]  # the test's own four, and every request


def test_verification_mode_reports_a_text_changed_behind_the_guards(db_path, capfd, tmp_path, monkeypatch):
    log = tmp_path / "verify.log"
    monkeypatch.setenv("VEXA_REPR_REUSE_VERIFY_LOG", str(log))
    obj = Named("".join(["abc", "def"]))  # a str of its own, changed in place below
    _vexa._repr_reuse_configure(verify=True)
    try:
        _vexa._repr_reuse_stats(reset=True)

        def change_in_place(o):
            ctypes.memmove(id(o.name) + sys.getsizeof("") - 1, b"XYZ", 3)

        expected, recorded = run_scenario(db_path, lambda: obj, change_in_place, before=3, after=2)
        stats = _vexa._repr_reuse_stats()
    finally:
        _vexa._repr_reuse_configure(verify=False)
    assert stats["verify_checks"] >= 1
    assert stats["verify_mismatches"] >= 1
    assert_texts(expected, recorded)  # the real text was recorded
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("vexa repr reuse MISMATCH ")]
    assert lines and 'cached "N:abcdef" != real "N:XYZdef"' in lines[0]
    assert stats["mismatch_examples"][0] == lines[0][len("vexa repr reuse MISMATCH "):]
    assert log.read_text().splitlines()[0] == lines[0]


def test_stats_reset_and_configure_arguments():
    before = _vexa._repr_reuse_stats(reset=True)
    assert set(before) >= {"hits", "misses", "deopts", "avoided_ns", "enabled", "verify", "uncertifiable_reasons",
                           "mismatch_examples", "per_type"}
    after = _vexa._repr_reuse_stats()
    assert all(after[key] == 0 for key in ("hits", "misses", "python_reprs", "inserted"))
    assert after["uncertifiable_reasons"] == {} and after["per_type"] == {} and after["mismatch_examples"] == []
    for name in ("enabled", "verify", "stats"):
        with pytest.raises(TypeError, match=name):
            _vexa._repr_reuse_configure(**{name: 1})
    assert _vexa._repr_reuse_configure(enabled=None, verify=None, stats=None) is None


def test_timings_fill_the_per_type_table(db_path):
    _vexa._repr_reuse_configure(stats=True)
    try:
        _vexa._repr_reuse_stats(reset=True)
        run_scenario(db_path, lambda: Point(1, [2]), lambda o: None, before=4, after=0)
        stats = _vexa._repr_reuse_stats()
    finally:
        _vexa._repr_reuse_configure(stats=False)
    row = stats["per_type"]["Point"]
    assert len(row) == 11 and row[0] >= 1  # hits
    assert row[8] == row[9] == 0
    assert stats["avoided_ns"] > 0 and stats["hit_validate_ns"] > 0


def test_reuse_switched_off_by_the_environment():
    program = textwrap.dedent(
        """
        from vexa import _vexa
        print(_vexa._repr_reuse_stats()["enabled"])
        """
    )
    env = dict(os.environ, VEXA_REPR_REUSE="0")
    out = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


class Holder:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Holder({self.value!r})"


def test_the_end_of_a_session_drops_what_the_guards_kept(db_path):
    import gc
    import weakref

    held = Named("held")
    alive = weakref.ref(held)
    holder = Holder(held)
    monitors = []  # kept: its caches live as long as it does
    run_scenario(db_path, lambda: holder, lambda o: None, before=3, after=0, monitors=monitors)
    # The kept entry's guards compared `held` by identity; the session is over.
    holder.value = Named("other")
    del held
    gc.collect()
    assert alive() is None
    _vexa._repr_reuse_stats(reset=True)
    run_scenario(db_path, lambda: holder, lambda o: None, before=2, after=0)
    assert _vexa._repr_reuse_stats()["misses"] == 1  # a new session starts from an empty cache
