"""Values bounded by max_value_items: recorded for real, decoded with the reader, msgpack and vexa show."""

import threading

import msgpack
import pytest

from conftest import run_traced
from vexa import serialize
from vexa.format import reader
from vexa.reading.show import render_trace, short
from vexa.recording import monitoring
from vexa.serialize import TruncatedContainer


def take(value):
    return len(value) if hasattr(value, "__len__") else value


def record_call(db_path, value, config):
    """The decoded locals and the raw record of the call `take(value)`."""
    monitor = monitoring.create_monitor(db_path, config, "test")
    run_traced(monitor, take, value)
    data = monitor.build_trace()
    trace = reader.open_trace(data, ext_hook=serialize.ext_hook)
    key = f"native_{threading.get_native_id()}"
    raws = trace.raw_frames(key)
    frames = trace.frames(key)
    (index,) = [i for i, f in enumerate(frames) if f["co_name"] == "take" and f["event"] == "call"]
    return frames[index]["locals"]["value"], raws[index], data


class Item:
    def __repr__(self):
        return "Item()"


BIG_DICT = {f"k{i}": i for i in range(1000)}
NESTED = {f"region-{r}": {f"cust-{r}-{c}" for c in range(50)} for r in range(40)}


@pytest.mark.parametrize(
    "value, bound, kept, length",
    [
        (list(range(1000)), 10, list(range(10)), 1000),
        (tuple(range(1000)), 3, (0, 1, 2), 1000),
        (BIG_DICT, 4, {"k0": 0, "k1": 1, "k2": 2, "k3": 3}, 1000),
        ([Item()] * 20, 2, [serialize.ReprText("Item()")] * 2, 20),
        (list(range(5)), 0, [], 5),
    ],
)
def test_a_container_past_the_bound_keeps_its_first_items_and_its_length(db_path, value, bound, kept, length):
    recorded, _, _ = record_call(db_path, value, {"max_value_items": bound})
    assert recorded == TruncatedContainer(kept, length)
    assert type(recorded.kept) is type(kept)
    assert recorded.missing == length - len(kept)


def test_sets_keep_items_of_the_set_itself(db_path):
    value = set(range(100))
    recorded, _, _ = record_call(db_path, value, {"max_value_items": 7})
    assert recorded.length == 100 and len(recorded.kept) == 7
    assert type(recorded.kept) is set and recorded.kept <= value
    frozen, _, _ = record_call(db_path, frozenset(range(30)), {"max_value_items": 30})
    assert frozen == frozenset(range(30))  # exactly at the bound: complete


def test_nested_containers_share_what_the_outer_one_leaves(db_path):
    # 40 entries take 40 items of 100; the first sets share the other 60 in order.
    recorded, _, _ = record_call(db_path, NESTED, {"max_value_items": 100})
    assert isinstance(recorded, dict) and list(recorded) == list(NESTED)
    sizes = [(len(v.kept), v.length) if isinstance(v, TruncatedContainer) else (len(v), len(v)) for v in recorded.values()]
    assert sizes[0] == (50, 50)
    assert sizes[1] == (10, 50)
    assert sizes[2:] == [(0, 50)] * 38
    first = recorded["region-0"]
    assert first == NESTED["region-0"]  # complete sets come back as they were


def test_values_within_the_bound_and_the_unbounded_key_are_byte_identical(db_path):
    small = {"a": [1, 2, 3], "b": (4, 5), "c": {6}}
    _, bounded, _ = record_call(db_path, small, {"max_value_items": 9})
    _, unbounded, _ = record_call(db_path, small, {"max_value_items": False})

    def without_ids(raw):
        record = msgpack.unpackb(raw, raw=False, strict_map_key=False)
        for key in ("frame_id", "timestamp", "user_code_call_site"):
            record.pop(key)
        return record

    assert without_ids(bounded) == without_ids(unbounded)
    full, _, _ = record_call(db_path, NESTED, {"max_value_items": False})
    assert full == NESTED


def test_without_the_key_values_are_written_whole_and_the_host_config_bounds_them(db_path):
    from vexa import config

    value = list(range(100))
    recorded, raw, _ = record_call(db_path, value, {})
    assert recorded == value
    assert msgpack.unpackb(raw, raw=False, strict_map_key=False)["locals"]["value"] == value
    bound = config.DEFAULT_CONFIG["max_value_items"]
    assert bound == 32
    recorded, _, _ = record_call(db_path, value, {"max_value_items": bound})
    assert recorded == TruncatedContainer(list(range(32)), 100)


def test_each_local_has_the_whole_bound(db_path):
    def two(first, second):
        return first, second

    monitor = monitoring.create_monitor(db_path, {"max_value_items": 5}, "test")
    run_traced(monitor, two, list(range(8)), list(range(3)))
    trace = reader.open_trace(monitor.build_trace(), ext_hook=serialize.ext_hook)
    (call,) = [f for f in trace.frames(f"native_{threading.get_native_id()}") if f["co_name"] == "two" and f["event"] == "call"]
    assert call["locals"] == {"first": TruncatedContainer([0, 1, 2, 3, 4], 8), "second": [0, 1, 2]}


def test_the_encoding_is_ext_13_with_the_length_then_the_kept_container(db_path):
    _, raw, _ = record_call(db_path, list(range(300)), {"max_value_items": 2})
    record = msgpack.unpackb(raw, raw=False, strict_map_key=False)
    ext = record["locals"]["value"]
    assert ext == msgpack.ExtType(14, b"\xcd\x01\x2c" + b"\x92\x00\x01")  # uint16 300, then [0, 1]
    assert serialize.decode_value(msgpack.packb(ext)) == TruncatedContainer([0, 1], 300)


def test_a_cycle_in_a_truncated_container_is_still_a_marker(db_path):
    loop = [1, 2, 3]
    loop.append(loop)
    loop.extend(range(10))
    recorded, _, _ = record_call(db_path, loop, {"max_value_items": 6})
    assert recorded.length == 14
    assert recorded.kept[:3] == [1, 2, 3]
    assert recorded.kept[3] in (serialize.ReprText("[...]"), TruncatedContainer([], 14))


@pytest.mark.parametrize(
    "value, shown",
    [
        (TruncatedContainer([1, 2, 3], 1000), "[1, 2, 3, …997 not recorded]"),
        (TruncatedContainer({"a": 1}, 300), "{'a': 1, …299 not recorded}"),
        (TruncatedContainer((7,), 2), "(7, …1 not recorded)"),
        (TruncatedContainer(set(), 50), "{…50 not recorded}"),
        (TruncatedContainer(frozenset({1}), 3), "frozenset({1, …2 not recorded})"),
        (TruncatedContainer([], 5), "[…5 not recorded]"),
        ({"totals": TruncatedContainer({"x": TruncatedContainer(set(), 9)}, 40)},
         "{'totals': {'x': {…9 not recorded}, …39 not recorded}}"),
    ],
)
def test_show_says_how_much_was_not_recorded(value, shown):
    assert short(value) == shown


def test_show_renders_a_recorded_truncation(db_path, tmp_path):
    _, _, data = record_call(db_path, list(range(1000)), {"max_value_items": 3})
    path = tmp_path / "t.vexa"
    path.write_bytes(data)
    assert "take(value=[0, 1, 2, …997 not recorded])" in render_trace(path)


def test_a_damaged_payload_stays_an_ext_value():
    assert serialize.ext_hook(14, b"\xcd\x01") == msgpack.ExtType(14, b"\xcd\x01")
    assert serialize.ext_hook(14, b"\x05\x07") == msgpack.ExtType(14, b"\x05\x07")
