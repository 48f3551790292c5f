"""The frame record format, written for real frames."""

import sys

import msgpack
import pytest

from vexa import _vexa_testing as testing
from vexa import serialize

CALL, RETURN, UNWIND, RESUME, YIELD, THROW = range(6)
NONE, ARGUMENT, EXCEPTION = range(3)
KEYS = ["path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "timestamp", "type", "user_code_call_site"]


def record_of_this_frame(event, kind=NONE, value=None, without_values=False, omit_return_locals=False):
    secret = "kept"  # noqa: F841 - a local for the record
    frame = sys._getframe(0)
    data = testing.frame_record(frame, event, kind, value, without_values, omit_return_locals)
    return msgpack.unpackb(data, ext_hook=serialize.ext_hook, strict_map_key=False), data


@pytest.mark.parametrize(
    "event, kind, value, key, expected",
    [
        (CALL, NONE, None, "arg", None),
        (RETURN, ARGUMENT, 42, "arg", 42),
        (UNWIND, EXCEPTION, ValueError("bad"), "exception", "ValueError('bad')"),
        (THROW, EXCEPTION, KeyError("k"), "exception", "KeyError('k')"),
    ],
)
def test_value_key_follows_the_kind(event, kind, value, key, expected):
    record, _ = record_of_this_frame(event, kind, value)
    assert list(record) == [k if k != "arg" else key for k in KEYS]
    assert (str(record[key]) if kind == EXCEPTION else record[key]) == expected
    assert record["event"] == ["call", "return", "unwind", "resume", "yield", "throw"][event]
    assert record["type"] == "frame" and record["user_code_call_site"] is None
    assert record["co_name"] == "record_of_this_frame"
    assert record["qualname"] == f"{__name__}.record_of_this_frame"
    assert record["path"].rsplit(":", 1)[1].isdigit()
    assert record["locals"]["secret"] == "kept"


def test_omit_return_locals_applies_to_returns_only():
    assert record_of_this_frame(RETURN, ARGUMENT, 1, omit_return_locals=True)[0]["locals"] is None
    assert record_of_this_frame(CALL, omit_return_locals=True)[0]["locals"]["secret"] == "kept"


def test_values_omitted_record():
    record, data = record_of_this_frame(UNWIND, EXCEPTION, ValueError("x"), without_values=True)
    assert data[0] == 0x8B  # a fixmap of 11 entries
    assert list(record) == [k if k != "arg" else "exception" for k in KEYS] + ["values_omitted"]
    assert record["exception"] is None and record["locals"] == {}
    assert record["values_omitted"] == "stack_limit"
