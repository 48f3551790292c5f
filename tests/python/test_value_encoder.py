"""The native value encoder: exact bytes, round trips, caps, cycles, shared containers,
and agreement with the pure-Python reference serializer."""

import dataclasses
import datetime as dt
import struct
from decimal import Decimal

import msgpack
import pytest

from vexa import _vexa, _vexa_testing, serialize
from vexa.serialize import FailedRepr, ReprText, TruncatedValue, decode_value

SUFFIX = "; raise max_value_mb in .vexa/config.toml or set it to false"


def native(value, lightweight=False):
    return _vexa._native_dump_msgpack(value, lightweight_repr=lightweight)


def f64(value):
    return b"\xcb" + struct.pack(">d", value)


def self_list():
    items = [1]
    items.append(items)
    return items


def self_dict():
    mapping = {"k": 1}
    mapping["self"] = mapping
    return mapping


def tuple_cycle():
    holder = []
    holder.append((1, holder))
    return holder


VECTORS = [
    (None, b"\xc0"),
    (True, b"\xc3"),
    (False, b"\xc2"),
    (1.5, f64(1.5)),
    (-0.0, f64(-0.0)),
    (0, b"\x00"),
    (127, b"\x7f"),
    (128, b"\xcc\x80"),
    (255, b"\xcc\xff"),
    (256, b"\xcd\x01\x00"),
    (65535, b"\xcd\xff\xff"),
    (65536, b"\xce\x00\x01\x00\x00"),
    (2**32 - 1, b"\xce\xff\xff\xff\xff"),
    (2**32, b"\xcf\x00\x00\x00\x01\x00\x00\x00\x00"),
    (2**63 - 1, b"\xcf\x7f" + b"\xff" * 7),
    (2**63, b"\xcf\x80" + b"\x00" * 7),
    (2**64 - 1, b"\xcf" + b"\xff" * 8),
    (2**64, b"\xc7\x0a\x04\x00\x01" + b"\x00" * 8),
    (-1, b"\xff"),
    (-32, b"\xe0"),
    (-33, b"\xd0\xdf"),
    (-128, b"\xd0\x80"),
    (-129, b"\xd1\xff\x7f"),
    (-32768, b"\xd1\x80\x00"),
    (-32769, b"\xd2\xff\xff\x7f\xff"),
    (-(2**31), b"\xd2\x80\x00\x00\x00"),
    (-(2**31) - 1, b"\xd3\xff\xff\xff\xff\x7f\xff\xff\xff"),
    (-(2**63), b"\xd3\x80" + b"\x00" * 7),
    (-(2**63) - 1, b"\xc7\x09\x04\xff\x7f" + b"\xff" * 7),
    ("", b"\xa0"),
    ("x" * 31, b"\xbf" + b"x" * 31),
    ("x" * 32, b"\xd9\x20" + b"x" * 32),
    ("é", b"\xa2\xc3\xa9"),
    ("a\udc80b", b"\xc7\x05\x0aa\xed\xb2\x80b"),
    (b"", b"\xc4\x00"),
    (bytearray(b"ab"), b"\xc4\x02ab"),
    ([], b"\x90"),
    (list(range(16)), b"\xdc\x00\x10" + bytes(range(16))),
    ({"a": 1}, b"\x81\xa1a\x01"),
    ({i: None for i in range(16)}, b"\xde\x00\x10" + b"".join(bytes((i, 0xC0)) for i in range(16))),
    ((1, 2), b"\xc7\x03\x06\x92\x01\x02"),
    ((), b"\xd4\x06\x90"),
    ((1, 2, 3), b"\xd6\x06\x93\x01\x02\x03"),
    (frozenset([3]), b"\xd5\x08\x91\x03"),
    (msgpack.ExtType(5, b"zz"), b"\xd5\x05zz"),
    (self_list(), b"\x92\x01\xc7\x05\x00[...]"),
    (self_dict(), b"\x82\xa1k\x01\xa4self\xc7\x05\x00{...}"),
    (tuple_cycle(), b"\x91\xc7\x0a\x06\x92\x01\xc7\x05\x00[...]"),
]


@pytest.mark.parametrize("value, expected", VECTORS, ids=lambda v: repr(v)[:40] if not isinstance(v, bytes) else "")
def test_exact_bytes(value, expected):
    assert native(value) == expected
    assert serialize.dump_msgpack(value) == expected


def test_truncation_marker_text():
    buffer, truncated, _, error = _vexa_testing.encode_many([list(range(300_000))], max_bytes=1 << 20)
    assert error is None and truncated == [True]
    text = "list exceeded max_value_mb (1048576 bytes)" + SUFFIX
    assert buffer == b"\xc7" + bytes((len(text),)) + b"\x0c" + text.encode()


def test_values_are_appended_and_errors_cut_back():
    deep = []
    for _ in range(2000):
        deep = [deep]
    buffer, flags, _, error = _vexa_testing.encode_many([1, deep, 2], prefix=b"PRE")
    assert buffer == b"PRE\x01"
    assert flags == [False]
    assert type(error) is ValueError and str(error) == "recursion limit exceeded."


def test_oversized_part_truncates_only_its_value():
    # Each value gets the whole cap; a small value after a big one is intact.
    buffer, flags, _, error = _vexa_testing.encode_many(["x" * 5000, "ok"], max_bytes=1000)
    assert error is None and flags == [True, False]
    unpacker = msgpack.Unpacker(ext_hook=serialize.ext_hook, raw=False)
    unpacker.feed(buffer)
    marker, small = list(unpacker)
    assert marker == "str exceeded max_value_mb (1000 bytes)" + SUFFIX and isinstance(marker, TruncatedValue)
    assert small == "ok"


@pytest.mark.parametrize("levels_over", [0, 1])
def test_container_depth_matches_msgpack(levels_over):
    depth = _vexa_testing.serializer_max_depth()
    value = []
    for _ in range(depth + levels_over):
        value = [value]
    try:
        msgpack.packb(value)
        expected_ok = True
    except ValueError:
        expected_ok = False
    assert expected_ok == (levels_over == 0)
    if expected_ok:
        assert native(value) == msgpack.packb(value)
    else:
        with pytest.raises(ValueError, match=r"^recursion limit exceeded\.$"):
            native(value)


class Plain:
    def __init__(self):
        self.x = 1


@dataclasses.dataclass
class Point:
    x: int
    y: int


class Color(int):
    pass


class Stamp(dt.datetime):
    pass


def shared_list_value():
    inner = [1, 2]
    return [inner] * 2000


PLAIN = Plain()
POINT = Point(1, 2)

# (value, what decode_value gives back)
CORPUS = [
    ({"a": [1, 2.5, None, True], "b": {"c": (1, "x")}}, {"a": [1, 2.5, None, True], "b": {"c": (1, "x")}}),
    ([{1, 2}, frozenset({"f"}), (), ((),)], [{1, 2}, frozenset({"f"}), (), ((),)]),
    ("ünïcødé ☃ 𝄞", "ünïcødé ☃ 𝄞"),
    (["lone \ud800 surrogate", {"k\udfff": 1}], ["lone \ud800 surrogate", {"k\udfff": 1}]),
    ([b"\x00\xff", bytearray(b"ba")], [b"\x00\xff", b"ba"]),
    (
        [dt.datetime(2024, 5, 6, 7, 8, 9, 10), dt.date(2024, 5, 6), dt.time(7, 8, 9)],
        [dt.datetime(2024, 5, 6, 7, 8, 9, 10), dt.date(2024, 5, 6), dt.time(7, 8, 9)],
    ),
    (dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)),
    (Stamp(2020, 2, 2), dt.datetime(2020, 2, 2)),
    ([Decimal("1.10"), Decimal("-Infinity")], [Decimal("1.10"), Decimal("-Infinity")]),
    ([2**100, -(2**100), Color(7)], [2**100, -(2**100), 7]),
    (POINT, repr(POINT)),
    (PLAIN, repr(PLAIN)),
    ({1: "int key", (1, 2): "tuple key", None: 0}, {1: "int key", (1, 2): "tuple key", None: 0}),
    (self_list(), [1, "[...]"]),
    (shared_list_value(), [[1, 2]] * 2000),
]


@pytest.mark.parametrize("value, expected", CORPUS, ids=lambda v: type(v).__name__)
def test_round_trip(value, expected):
    assert decode_value(native(value)) == expected


def test_cycles_decode_to_markers():
    decoded = decode_value(native(self_dict()))
    assert decoded == {"k": 1, "self": "{...}"} and isinstance(decoded["self"], ReprText)
    assert decode_value(native(tuple_cycle())) == [(1, "[...]")]


def test_shared_list_becomes_back_references():
    value = shared_list_value()
    data = native(value)
    # Tracking starts at the 1024th container (the outer list and 1023 copies
    # of the inner one); every later occurrence is a 6-byte back-reference.
    assert data.count(b"\xd6\x0b\x00\x00\x00\x00") == 2000 - 1023
    decoded = decode_value(data)
    assert decoded == value
    assert decoded[1021] is not decoded[1022]
    assert all(item is decoded[1022] for item in decoded[1022:])


def test_small_shared_values_are_written_in_full():
    inner = [1, 2]
    data = native([inner] * 100)
    assert b"\xd6\x0b" not in data and data == msgpack.packb([inner] * 100)


@pytest.mark.parametrize("value", [v for v, _ in CORPUS] + [v for v, _ in VECTORS], ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("lightweight", [False, True])
def test_python_serializer_agrees(value, lightweight):
    assert serialize.dump_msgpack(value, lightweight) == native(value, lightweight)


def test_python_serializer_agrees_on_failing_and_subclassed_values():
    class Boom:
        def __repr__(self):
            raise ValueError("no")

    class Mapping(dict):
        pass

    class Pair(tuple):
        pass

    mapping = Mapping(a=1)
    mapping["me"] = mapping
    values = [Boom(), mapping, Pair((1, [2])), {Pair((3,))}, len, Plain, Plain.__init__, PLAIN.__init__]
    assert serialize.dump_msgpack(values) == native(values)


def test_common_values_need_no_fallback():
    _, _, fallback, _ = _vexa_testing.encode_many([{"a": [1, "b", 2.0, None, b"x"]}])
    assert fallback is False
    _, _, fallback, _ = _vexa_testing.encode_many([[PLAIN]])
    assert fallback is True


def test_inert_prefix_does_not_change_bytes():
    # The same simple items are written alike whether or not a later item needs the fallback.
    simple = native({"a": 1, "b": "two"})
    mixed = native({"a": 1, "b": "two", "c": PLAIN})
    assert mixed[1:].startswith(simple[1:])


def test_released_memoryview_and_msgpack_types():
    view = memoryview(b"abc")
    assert native(view) == b"\xc4\x03abc"
    text = repr(view)
    view.release()
    released = repr(view)
    assert released != text
    assert decode_value(native(view)) == released
    stamp = msgpack.Timestamp(1, 2)
    assert native(stamp) == msgpack.packb(stamp)


def test_profiler_flag_and_encode_in_progress():
    seen = []

    class Spy:
        def __repr__(self):
            seen.append((_vexa._native_encode_in_progress(), serialize.IN_VEXA_PROFILER))
            return "spy"

    assert _vexa._native_encode_in_progress() is False
    assert decode_value(native([Spy()])) == ["spy"]
    assert seen == [(True, True)]
    assert _vexa._native_encode_in_progress() is False
    assert serialize.IN_VEXA_PROFILER is False


def test_watcher_ignores_the_profiler_flag():
    before = _vexa_testing.globals_generation()
    if before is None:
        pytest.skip("dict watcher unavailable")
    native(PLAIN)
    serialize.IN_VEXA_PROFILER = False
    assert _vexa_testing.globals_generation() == before
    serialize._unused_global_for_test = 1
    del serialize._unused_global_for_test
    assert _vexa_testing.globals_generation() == before + 2


def test_recursion_error_in_repr_is_retried_carefully():
    class Deep:
        def __repr__(self):
            return repr(self)

    value = [Deep()]
    assert decode_value(native(value)) == [f"{__name__}.{Deep.__qualname__}"]
    assert isinstance(decode_value(native(value))[0], FailedRepr)


def test_deep_tuples_reached_through_lists_still_encode():
    value = []
    node = value
    for _ in range(40):
        inner = []
        node.append((inner,))
        node = inner
    node.append(value)  # a cycle through 40 tuples
    decoded = decode_value(native(value))
    assert decoded == serialize.decode_value(serialize.dump_msgpack(value))
