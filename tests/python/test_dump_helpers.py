"""The standalone dump helpers: `_native_dump_msgpack`, `_count_plain_containers`
and the capped dump used for plugin data."""

import msgpack
import pytest

from vexa import _vexa, _vexa_testing
from vexa.serialize import TruncatedValue, decode_value

SUFFIX = "; raise max_value_mb in .vexa/config.toml or set it to false"


def test_native_dump_msgpack_arguments():
    assert _vexa._native_dump_msgpack({"a": 1}) == b"\x81\xa1a\x01"
    assert _vexa._native_dump_msgpack(value=[], lightweight_repr=True) == b"\x90"
    with pytest.raises(TypeError, match="lightweight_repr"):
        _vexa._native_dump_msgpack(1, lightweight_repr=1)
    with pytest.raises(TypeError):
        _vexa._native_dump_msgpack()


SHARED = []


@pytest.mark.parametrize(
    "value, limit, expected",
    [
        (5, 10, 0),
        ((1, []), 10, 0),
        ([[], {}], 10, 3),
        ([SHARED, SHARED], 10, 3),
        ([[] for _ in range(100)], 10, 10),
        ({"k": [{}], ("t",): 1}, 10, 3),
        ([(), {1, 2}, "s"], 10, 1),
        ([], 0, 1),
        ({1: {2: {3: {}}}}, 2**64 - 1, 4),
    ],
)
def test_count_plain_containers(value, limit, expected):
    assert _vexa._count_plain_containers(value, limit) == expected


def test_count_plain_containers_stops_at_the_limit_on_cycles():
    cycle = []
    cycle.append(cycle)
    assert _vexa._count_plain_containers(cycle, 1024) == 1024


@pytest.mark.parametrize("limit", [-1, "10", 2**64])
def test_count_plain_containers_rejects_bad_limits(limit):
    with pytest.raises(TypeError, match="'limit'"):
        _vexa._count_plain_containers([], limit)


def test_capped_dict_keeps_identifying_values_whole():
    data = {"frame_id": "f" * 3000, "big": "b" * 3000, "small": 1}
    decoded = decode_value(_vexa_testing.dump_capped(data, 1000))
    assert decoded["frame_id"] == "f" * 3000
    assert decoded["big"] == "str exceeded max_value_mb (1000 bytes)" + SUFFIX
    assert isinstance(decoded["big"], TruncatedValue)
    assert decoded["small"] == 1
    assert list(decoded) == ["frame_id", "big", "small"]


def test_capped_values_that_fit_are_unchanged():
    data = {"a": [1, 2, 3]}
    assert _vexa_testing.dump_capped(data, 1000) == msgpack.packb(data)
    assert _vexa_testing.dump_capped(data, None) == msgpack.packb(data)


def test_capped_non_dict_is_only_its_marker():
    decoded = decode_value(_vexa_testing.dump_capped(["x" * 2000], 100))
    assert decoded == "list exceeded max_value_mb (100 bytes)" + SUFFIX


def test_max_depth_follows_msgpack_version():
    major, minor = msgpack.version[:2]
    expected = 1024 if (major > 1 or (major == 1 and minor > 1)) else 511
    assert _vexa_testing.serializer_max_depth() == expected
