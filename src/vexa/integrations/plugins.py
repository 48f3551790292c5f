"""The catalogue of plugins that add context records (tests, web requests, queries) to traces.

Each plugin is a data entry: the code names it watches ("co_names"), a text
that must occur in the watched code's file name ("path_fragment"), the record
type of each event and the callables that make the record's data. The native
tracer builds its plugin table from ``load_plugin_data`` when a monitor is
created; for an event of watched code it calls the entry's "call" predicate
(frame, event name, argument, context) and then its "process" callable, whose
mapping is merged into the record.

The callables run inside the traced program's callbacks: they read what the
program already computed and never change it (no attribute that runs code of
the program's, no query). An exception they raise is logged by the tracer on
the "vexa" logger; it never reaches the program.

Records:

- "start_test" / "end_test" around each pytest test (its setup, call and
  teardown): "test_name" (with its parametrization id), "test_class" (test
  methods only), "file", "nodeid", and on "end_test" the "outcome" (passed,
  failed, skipped or error).
- "django_request" / "django_response" around each request Django's handler
  (or Vexa's middleware) serves: "method", "path_info", "query_string";
  "status_code" (int) and "view_name" on the response.
- "http_request" / "http_response" at the end of each request that Vexa's
  ASGI or WSGI middleware recorded (vexa.integrations.web): "method",
  "path_info", "query_string"; "status_code" (int) and "duration" (seconds
  from the request's start) on the response.
- "django_query_start" / "django_query" around each SQL statement the ORM
  runs: "sql", "params", "many", "duration" (seconds) and, when it failed,
  "error", on the second.

Every event of watched code gets a record: an event that no plugin wants
would switch its location off for the rest of the recording.
"""

from __future__ import annotations

import time
from typing import Any

# --- pytest -------------------------------------------------------------------


def _test_fields(item: Any) -> dict[str, Any]:
    fields: dict[str, Any] = {"test_name": str(item.name)}
    cls = getattr(item, "cls", None)
    if cls is not None:
        fields["test_class"] = cls.__qualname__
    location = getattr(item, "location", None)
    if location:
        fields["file"] = str(location[0])
    fields["nodeid"] = str(item.nodeid)
    return fields


def _test_outcome(reports: Any) -> str:
    """The test's outcome from its setup, call and teardown reports."""
    outcome = "passed"
    for report in reports or ():
        if report.failed:
            return "failed" if report.when == "call" else "error"
        if report.skipped:
            # pytest reports an expected failure as skipped, with the reason in wasxfail.
            outcome = "xfailed" if hasattr(report, "wasxfail") else "skipped"
        elif hasattr(report, "wasxfail") and report.when == "call":
            outcome = "xpassed"
    return outcome


def _pytest_test(frame: Any, event: str, arg: Any, context: dict) -> dict[str, Any]:
    fields = _test_fields(frame.f_locals["item"])
    if event == "return":
        fields["outcome"] = _test_outcome(arg)
    elif event == "unwind":
        # The run itself was interrupted (Ctrl-C, pytest.exit): no report.
        fields["outcome"] = "error"
    return fields


# --- Django -------------------------------------------------------------------


def _request_fields(request: Any) -> dict[str, Any]:
    meta = getattr(request, "META", None)
    return {
        "method": str(request.method),
        "path_info": str(request.path_info),
        "query_string": str(meta.get("QUERY_STRING", "")) if isinstance(meta, dict) else "",
    }


def _django_request(frame: Any, event: str, arg: Any, context: dict) -> dict[str, Any]:
    if event == "call":
        return _request_fields(frame.f_locals["request"])
    if event == "unwind":
        return {"exception": f"{type(arg).__module__}.{type(arg).__qualname__}: {arg}"}
    fields: dict[str, Any] = {"status_code": int(arg.status_code)}
    match = getattr(frame.f_locals.get("request"), "resolver_match", None)
    if match is not None:
        fields["view_name"] = str(match.view_name)
    return fields


# --- ASGI and WSGI ----------------------------------------------------------------


def _http_exchange(frame: Any, event: str, arg: Any, context: dict) -> dict[str, Any]:
    local = frame.f_locals
    if event == "call":
        return {"method": local["method"], "path_info": local["path_info"], "query_string": local["query_string"]}
    return {"status_code": int(local["status_code"]), "duration": float(local["duration"])}


def _query_call(frame: Any, event: str, arg: Any, context: dict) -> bool:
    # A query started by Vexa's own value encoder (a repr that reads the
    # database) is not the program's: it gets no record.
    from vexa import _vexa

    return not _vexa._native_encode_in_progress()


def _query(frame: Any, event: str, arg: Any, context: dict) -> dict[str, Any]:
    starts = context["starts"]
    if event == "call":
        if len(starts) > 10_000:  # calls whose end was never seen
            starts.clear()
        starts[id(frame)] = time.perf_counter()
        return {}
    started = starts.pop(id(frame), None)
    local = frame.f_locals
    fields: dict[str, Any] = {
        "sql": local.get("sql"),
        "params": local.get("params"),
        "many": bool(local.get("many")),
        "duration": None if started is None else time.perf_counter() - started,
    }
    if event == "unwind":
        fields["error"] = f"{type(arg).__module__}.{type(arg).__qualname__}: {arg}"
    return fields


def _query_context(config: dict[str, Any]) -> dict[str, Any]:
    return {"starts": {}}


_ENTRY_EVENTS = ["call", "return", "unwind"]

# The plugins, one entry each. Every entry is copied for each monitor.
PLUGINS: tuple[dict[str, Any], ...] = (
    {
        # The whole protocol of one test: fixtures' setup, the call, teardown.
        "co_names": ["runtestprotocol"],
        "path_fragment": "_pytest/runner.py",
        "call_type": "start_test",
        "return_type": "end_test",
        "events": _ENTRY_EVENTS,
        "process": _pytest_test,
    },
    {
        "co_names": ["get_response"],
        "path_fragment": "django/core/handlers/base.py",
        "call_type": "django_request",
        "return_type": "django_response",
        "unwind_type": "django_exception",
        "events": _ENTRY_EVENTS,
        "process": _django_request,
    },
    {
        # The request as Vexa's middleware hands it on (vexa.integrations.django).
        "co_names": ["_recorded_request"],
        "path_fragment": "vexa/integrations/django.py",
        "call_type": "django_request",
        "return_type": "django_response",
        "unwind_type": "django_exception",
        "events": _ENTRY_EVENTS,
        "process": _django_request,
    },
    {
        # A request recorded by Vexa's ASGI or WSGI middleware, told at its end.
        "co_names": ["_http_exchange"],
        "path_fragment": "vexa/integrations/web.py",
        "call_type": "http_request",
        "return_type": "http_response",
        "events": _ENTRY_EVENTS,
        "process": _http_exchange,
    },
    {
        "co_names": ["_execute_with_wrappers"],
        "path_fragment": "django/db/backends/utils.py",
        "call_type": "django_query_start",
        "return_type": "django_query",
        "events": _ENTRY_EVENTS,
        "call": _query_call,
        "process": _query,
        "build_context": _query_context,
    },
)


def load_plugin_data(config: dict[str, Any]) -> list[dict[str, Any]]:
    """The plugin entries for a monitor built with ``config`` (all of them)."""
    return [dict(entry) for entry in PLUGINS]
