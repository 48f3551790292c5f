"""Plugins as data: the monitor loads its plugin table from vexa.integrations.plugins, and traces are named from plugin records."""

import logging
import os
import threading

import msgpack
import pytest

from conftest import run_traced
from vexa import _vexa, serialize
from vexa.format import reader
from vexa.integrations import plugins

HERE = os.path.basename(__file__)


def handled(x):
    return x * 2


def outer():
    return handled(21)


def view(request):
    return {"status": 201, "body": request}


def entry(**overrides):
    base = {"co_names": ["handled"], "path_fragment": HERE, "call_type": "enter", "return_type": "leave"}
    base.update(overrides)
    return {k: v for k, v in base.items() if v is not DROP}


DROP = object()


@pytest.fixture
def catalogue(monkeypatch):
    """Replaces the host's plugin catalogue for the monitors built in the test."""

    def use(*entries):
        monkeypatch.setattr(plugins, "load_plugin_data", lambda config: list(entries))

    return use


def records_of(monitor):
    trace = reader.open_trace(monitor.build_trace(), ext_hook=serialize.ext_hook)
    return trace, trace.frames(f"native_{threading.get_native_id()}")


def kinds(records):
    return [(r["type"], r.get("event")) if r["type"] != "frame" else (r["event"], r["co_name"]) for r in records]


def test_shipped_catalogue_is_loaded_and_leaves_other_code_on_the_direct_route(make_monitor):
    entries = plugins.load_plugin_data({})
    assert {name for e in entries for name in e["co_names"]} >= {"runtestprotocol", "get_response", "_execute_with_wrappers"}
    monitor = make_monitor()
    run_traced(monitor, outer)
    _, records = records_of(monitor)
    assert kinds(records) == [("call", "outer"), ("call", "handled"), ("return", "handled"), ("return", "outer")]


def test_entry_types_default_from_their_counterparts(make_monitor, catalogue):
    def boom(x):
        raise ValueError(x)

    process = lambda frame, event, arg, ctx: {"event": event}
    catalogue(entry(co_names=["boom"], process=process))
    monitor = make_monitor()
    run_traced(monitor, boom, 1, expect=ValueError)
    _, records = records_of(monitor)
    # No unwind type: the return type labels the unwind.
    assert kinds(records) == [("enter", "call"), ("call", "boom"), ("unwind", "boom"), ("leave", "unwind")]


def test_context_is_built_once_per_entry_and_shared_by_its_names(make_monitor, catalogue):
    built = []

    def build(config):
        built.append(config["marker"])
        return {"seen": []}

    def process(frame, event, arg, ctx):
        ctx["seen"].append(frame.f_code.co_name)
        return {"seen": list(ctx["seen"])}

    catalogue(entry(co_names=["outer", "handled"], build_context=build, process=process, events=["call"]))
    monitor = make_monitor({"marker": "m"})
    run_traced(monitor, outer)
    _, records = records_of(monitor)
    assert built == ["m"]
    assert [r["seen"] for r in records if r["type"] == "enter"] == [["outer"], ["outer", "handled"]]


@pytest.mark.parametrize(
    "entries, error, message",
    [
        ([entry(path_fragment=DROP)], KeyError, "path_fragment"),
        ([entry(subtype=None)], TypeError, "PyString"),
        ([entry(co_names=[3])], TypeError, "PyString"),
        ([entry(co_names=5)], TypeError, "not iterable"),
        ([entry(build_context=lambda config: [])], TypeError, "PyDict"),
        ([entry(build_context=lambda config: 1 / 0)], ZeroDivisionError, "division"),
        (["not a dict"], TypeError, "PyDict"),
        ([entry(), entry(events=[None])], TypeError, "PyString"),
    ],
)
def test_bad_entries_fail_construction(make_monitor, catalogue, entries, error, message):
    catalogue(*entries)
    with pytest.raises(error, match=message):
        make_monitor()


def test_a_catalogue_that_is_not_a_list_is_an_internal_error(make_monitor, monkeypatch):
    monkeypatch.setattr(plugins, "load_plugin_data", lambda config: ())
    with pytest.raises(BaseException, match="load_plugin_data should return a list") as raised:
        make_monitor()
    assert not isinstance(raised.value, Exception)


def test_failing_plugin_is_logged_and_never_reaches_the_program(make_monitor, catalogue, caplog):
    def process(frame, event, arg, ctx):
        raise ValueError("plugin bug")

    catalogue(entry(process=process, events=["return"]))
    monitor = make_monitor()
    results = []
    with caplog.at_level(logging.WARNING, logger="vexa"):
        run_traced(monitor, lambda: results.append(outer()))
    assert results == [42]
    assert any("plugin bug" in str(r.exc_info[1]) for r in caplog.records if r.exc_info)
    # The event whose plugin failed is not stored; recording goes on.
    _, records = records_of(monitor)
    assert kinds(records)[1:-1] == [("call", "outer"), ("call", "handled"), ("return", "outer")]


def test_shipped_entries_name_traces_after_tests_and_requests(make_monitor, catalogue):
    # The shipped process functions, driven by stand-ins of pytest's item and Django's request.
    class Item:
        name = "test_total[3-4]"
        nodeid = "tests/test_cart.py::TestCart::test_total[3-4]"
        location = ("tests/test_cart.py", 10, "TestCart.test_total[3-4]")

        class cls:
            pass

    Item.cls.__qualname__ = "TestCart"

    class Report:
        def __init__(self, when, outcome):
            self.when, self.failed, self.skipped = when, outcome == "failed", outcome == "skipped"

    def runtestprotocol(item):
        return [Report("setup", "passed"), Report("call", "failed"), Report("teardown", "passed")]

    class Request:
        method, path_info, META = "POST", "/cart/items/", {"QUERY_STRING": "a=1"}
        resolver_match = None

    class Response:
        status_code = 201

    def get_response(request):
        return Response()

    [test_entry] = [e for e in plugins.PLUGINS if e["co_names"] == ["runtestprotocol"]]
    [request_entry] = [e for e in plugins.PLUGINS if "get_response" in e["co_names"]]
    catalogue(dict(test_entry, path_fragment=HERE), dict(request_entry, path_fragment=HERE))

    monitor = make_monitor()
    run_traced(monitor, runtestprotocol, Item())
    trace, records = records_of(monitor)
    assert trace.metadata["trace_name"] == "TestCart.test_total[3-4]"
    start, end = records[0], records[-1]
    assert (start["type"], start["test_name"], start["test_class"], start["file"]) == (
        "start_test", "test_total[3-4]", "TestCart", "tests/test_cart.py")
    assert (end["type"], end["outcome"]) == ("end_test", "failed")

    monitor = make_monitor()
    run_traced(monitor, get_response, Request())
    trace, records = records_of(monitor)
    assert trace.metadata["trace_name"] == "POST /cart/items/ 201"
    assert (records[0]["method"], records[0]["query_string"], records[-1]["status_code"]) == ("POST", "a=1", 201)


@pytest.mark.parametrize(
    "produced, name",
    [
        ([{"type": "start_test", "test_name": "test_a"}], "test_a"),
        ([{"type": "start_test", "test_name": "test_b", "test_class": "TestX"}], "TestX.test_b"),
        # A start whose name is not text cannot be observed: the records name the trace.
        ([{"type": "start_test", "test_name": 7}, {"type": "django_request", "method": "GET", "path_info": "/"},
          {"type": "django_response", "status_code": 404}], "GET / 404"),
        ([{"type": "django_request", "method": "GET", "path_info": "/"}], None),
        ([{"type": "django_request", "method": "GET", "path_info": "/"},
          {"type": "django_response", "status_code": "200"}], None),
    ],
)
def test_name_at_save_comes_from_the_records(make_monitor, catalogue, produced, name):
    # One entry per record, all at the call of handled(): the records come first in the trace.
    catalogue(*[entry(process=lambda frame, event, arg, ctx, r=r: r, events=["call"]) for r in produced])
    monitor = make_monitor()
    run_traced(monitor, handled, 1)
    trace, records = records_of(monitor)
    assert [r["type"] for r in records[: len(produced)]] == [r["type"] for r in produced]
    assert trace.metadata["trace_name"] == name


def test_a_name_given_by_the_user_wins(make_monitor, catalogue):
    catalogue(entry(process=lambda *a: {"type": "start_test", "test_name": "test_a"}))
    monitor = make_monitor(name="mine")
    run_traced(monitor, outer)
    trace, _ = records_of(monitor)
    assert trace.metadata["trace_name"] == "mine"


def test_query_records_leave_out_queries_of_the_encoder(monkeypatch):
    [query_entry] = [e for e in plugins.PLUGINS if e["co_names"] == ["_execute_with_wrappers"]]
    context = query_entry["build_context"]({})

    def _execute_with_wrappers(sql, params, many):
        import sys

        frame = sys._getframe()
        assert query_entry["call"](frame, "call", None, context) is True
        assert query_entry["process"](frame, "call", None, context) == {}
        monkeypatch.setattr(_vexa, "_native_encode_in_progress", lambda: True)
        assert query_entry["call"](frame, "return", None, context) is False
        monkeypatch.undo()
        return query_entry["process"](frame, "return", None, context)

    fields = _execute_with_wrappers("SELECT 1", (), False)
    assert fields["sql"] == "SELECT 1" and fields["many"] is False and fields["duration"] >= 0
    assert msgpack.packb(fields)
