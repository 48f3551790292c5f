"""Reprs written by the encoder's leaf fallback: native default reprs, bound methods,
the lightweight form, the repr memo, typed leaves and the error fallbacks."""

import collections
import datetime as dt
import enum
import sys

import msgpack
import pytest

from vexa import _vexa, _vexa_testing, serialize
from vexa.serialize import FailedRepr, ReprText, decode_value


def native(value, lightweight=False):
    return _vexa._native_dump_msgpack(value, lightweight_repr=lightweight)


class Plain:
    class Nested:
        pass

    def method(self):
        pass


def function():
    pass


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


BuiltinsModuleClass = type("BuiltinsModuleClass", (), {"__module__": "builtins"})
NonStrModuleClass = type("NonStrModuleClass", (), {"__module__": 42})

NATIVE_REPRS = [
    Plain(),
    Plain.Nested(),
    BuiltinsModuleClass(),
    NonStrModuleClass(),
    NonStrModuleClass,
    object(),
    function,
    lambda: None,
    Plain.method,
    len,
    sys.getrecursionlimit,
    [].append,
    "".join,
    Plain,
    Plain.Nested,
    int,
    dt.datetime,
    collections.OrderedDict,
    WithMeta,
    BuiltinsModuleClass,
]


@pytest.mark.parametrize("value", NATIVE_REPRS, ids=lambda v: repr(v)[:40])
def test_default_reprs_are_native_and_exact(value):
    text, written_natively = _vexa_testing.encoder_repr(value)
    assert text == repr(value)
    assert written_natively
    assert decode_value(native([value])) == [repr(value)]


def test_plain_objects_met_again_give_the_same_bytes():
    # A class's later instances, and an instance met again, take the
    # encoder's shortcut for plain objects: the text is still the repr, the
    # byte cap still holds, and one encoder shares the texts across values.
    first, second = Plain(), Plain()
    assert decode_value(native([first, second, first, [second, {"k": first}]])) == [
        repr(first), repr(second), repr(first), [repr(second), {"k": repr(first)}]]
    buffer, flags, _, error = _vexa_testing.encode_many([first, second, first])
    assert error is None and flags == [False] * 3
    assert buffer == b"".join(msgpack.packb(msgpack.ExtType(0, repr(v).encode())) for v in (first, second, first))
    buffer, flags, _, error = _vexa_testing.encode_many([[first, second] * 50], max_bytes=200)
    assert error is None and flags == [True]
    assert b"list exceeded max_value_mb (200 bytes)" in buffer


def test_an_object_keeps_its_first_text_within_an_encode():
    class Renamed:
        pass

    class Renamer:
        def __repr__(self):
            Renamed.__qualname__ = "Renamed.after"
            return "renamer"

    kept, fresh = Renamed(), Renamed()
    texts = [repr(kept), repr(fresh)]
    decoded = decode_value(native([kept, fresh, Renamer(), kept, fresh, Renamed()]))
    assert decoded[:3] == texts + ["renamer"]
    assert decoded[3:5] == texts  # remembered, not recomputed
    assert "Renamed.after object at" in decoded[5]


def test_default_reprs_run_no_python_code():
    calls = []

    def profile(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_name)

    values = [v for v in NATIVE_REPRS if not isinstance(v, type)] + [Plain, int]
    sys.setprofile(profile)
    try:
        data = _vexa._native_dump_msgpack(values)
    finally:
        sys.setprofile(None)
    assert calls == []
    assert decode_value(data) == [repr(v) for v in values]


def test_pointer_format_is_known():
    assert _vexa_testing.pointer_format() is not None


def test_bound_method_repr():
    class Named:
        def __repr__(self):
            return "Named()"

        def go(self):
            pass

    bound = Named().go
    text, written_natively = _vexa_testing.encoder_repr(bound)
    assert text == repr(bound) == f"<bound method {Named.go.__qualname__} of Named()>"
    assert written_natively
    plain_bound = Plain().method
    assert decode_value(native(plain_bound)) == repr(plain_bound)


def test_lightweight_repr_never_calls_repr():
    calls = []

    class Loud:
        def __repr__(self):
            calls.append(1)
            return "loud"

    value = Loud()
    decoded = decode_value(native(value, lightweight=True))
    assert decoded == f"<{Loud.__qualname__} object {id(value)}>"
    assert isinstance(decoded, ReprText)
    assert calls == []


def test_repr_is_computed_once_per_encoder():
    calls = []

    class Counted:
        def __repr__(self):
            calls.append(1)
            return f"counted #{len(calls)}"

    value = Counted()
    assert decode_value(native([value, {"again": value}])) == ["counted #1", {"again": "counted #1"}]
    buffer, _, _, error = _vexa_testing.encode_many([value, value])
    assert error is None
    assert buffer.count(b"counted #2") == 2  # one more call for the new encoder, shared by both values
    assert len(calls) == 2


class Failing:
    def __repr__(self):
        raise ValueError("broken")


def test_failing_repr_gives_class_name_and_keeps_exc_info():
    try:
        raise KeyError("outer")
    except KeyError:
        before = sys.exc_info()
        decoded = decode_value(native(Failing()))
        assert sys.exc_info() == before
    assert decoded == f"{__name__}.Failing" and isinstance(decoded, FailedRepr)
    assert sys.exc_info() == (None, None, None)


def test_failing_repr_with_unencodable_names_is_escaped():
    cls = type("Odd", (Failing,), {"__module__": "mod\udc80ule"})
    assert decode_value(native(cls())) == "mod\\udc80ule.Odd"


def test_failing_payload_in_lightweight_mode_is_an_error():
    class BadTime(dt.datetime):
        def isoformat(self):
            raise ValueError("no time")

    with pytest.raises(ValueError, match="no time"):
        native(BadTime(2024, 1, 1), lightweight=True)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_from_repr_are_that_reprs_failure(error):
    # Untraced the repr would never run: its SystemExit or KeyboardInterrupt must not end the program.
    class Interrupting:
        def __repr__(self):
            raise error

    (decoded,) = decode_value(native([Interrupting()]))
    assert isinstance(decoded, FailedRepr) and decoded.endswith(".Interrupting")
    assert _vexa._native_encode_in_progress() is False
    assert serialize.IN_VEXA_PROFILER is False


def test_database_guard_uses_the_query_free_repr():
    class Model:
        def __repr__(self):
            raise serialize.DatabaseAccessBlocked("query")

    value = Model()
    assert decode_value(native(value)) == serialize._query_free_repr(value)
    assert decode_value(native(value, lightweight=True)) == f"<{Model.__qualname__} object {id(value)}>"


class Level(enum.IntEnum):
    HIGH = 3


class Moment(dt.date):
    pass


def ext(code, payload):
    fixed = {1: 0xD4, 2: 0xD5, 4: 0xD6, 8: 0xD7, 16: 0xD8}
    head = bytes((fixed[len(payload)],)) if len(payload) in fixed else bytes((0xC7, len(payload)))
    return head + bytes((code,)) + payload


@pytest.mark.parametrize(
    "value, code, payload",
    [
        (Level.HIGH, 4, b"\x00\x03"),
        (Moment(2024, 2, 29), 2, b"2024-02-29"),
        (dt.time(1, 2, 3, 4), 3, b"01:02:03.000004"),
        (serialize.Decimal("-0.5"), 5, b"-0.5"),
    ],
    ids=["int-subclass", "date-subclass", "time", "decimal"],
)
def test_typed_leaves(value, code, payload):
    assert native(value) == ext(code, payload)


class FakeQuerySet:
    """Stands in for Django's QuerySet (Django is not needed to recognise one)."""

    def __init__(self, model, result_cache=None):
        self.model = model
        self._result_cache = result_cache

    def __repr__(self):
        return f"<FakeQuerySet {self._result_cache!r}>"


@pytest.fixture
def fake_django(monkeypatch):
    module = type(sys)("django.db.models.query")
    module.QuerySet = FakeQuerySet
    monkeypatch.setitem(sys.modules, "django.db.models.query", module)
    monkeypatch.setattr(serialize, "_QuerySet_checked", False)
    monkeypatch.setattr(serialize, "_QuerySet", None)


def test_querysets(fake_django):
    native(object())  # a plain class seen before Django loads must not stay cached as "unmatched"
    assert decode_value(native(FakeQuerySet("Book"))) == "Unevaluated queryset for: Book"
    assert serialize._QuerySet is FakeQuerySet
    assert decode_value(native(FakeQuerySet("Book", [1]))) == "<FakeQuerySet [1]>"
    assert serialize.dump_msgpack(FakeQuerySet("Book")) == native(FakeQuerySet("Book"))


@pytest.fixture
def django_not_loaded(monkeypatch):
    monkeypatch.delitem(sys.modules, "django.db.models.query", raising=False)
    monkeypatch.setattr(serialize, "_QuerySet_checked", False)
    monkeypatch.setattr(serialize, "_QuerySet", None)


def test_queryset_found_once_django_loads(django_not_loaded, monkeypatch):
    # The finder is not run while Django's query module is absent; its
    # answer must still follow the module once it is there.
    assert decode_value(native(FakeQuerySet("Book"))) == "<FakeQuerySet None>"
    module = type(sys)("django.db.models.query")
    module.QuerySet = FakeQuerySet
    monkeypatch.setitem(sys.modules, "django.db.models.query", module)
    assert decode_value(native(FakeQuerySet("Book"))) == "Unevaluated queryset for: Book"


def test_replaced_queryset_finder_is_asked(django_not_loaded, monkeypatch):
    asked = []
    monkeypatch.setattr(serialize, "_get_queryset_class", lambda: asked.append(1) or FakeQuerySet)
    assert decode_value(native(FakeQuerySet("Book"))) == "Unevaluated queryset for: Book"
    assert decode_value(native(Plain())).startswith("<")
    assert len(asked) == 2


def test_missing_global_gives_class_name(monkeypatch):
    # A queryset finder of the program's own sends every class through the whole ladder.
    monkeypatch.setattr(serialize, "_QuerySet_checked", False)
    monkeypatch.setattr(serialize, "_get_queryset_class", lambda: None)
    monkeypatch.delattr(serialize, "Decimal")
    decoded = decode_value(native(Plain()))
    assert decoded == f"{__name__}.Plain" and isinstance(decoded, FailedRepr)
