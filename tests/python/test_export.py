"""``vexa export``: Chrome Trace Event JSON for Perfetto, and JSON lines."""

import gzip
import json
import stat

import pytest

from traced_programs import EXAMPLE, record, vexa_cli
from vexa.format import reader
from vexa.reading.show import short


def export(trace, tmp_path, name, *args):
    output = tmp_path / name
    result = vexa_cli(tmp_path, "export", str(trace.path), "-o", str(output), *args)
    assert result.returncode == 0, result.stderr
    return output, result


def spans_from_records(path):
    """Per thread token: (depth, name, entry event) of every span, in entry order, straight from the records."""
    trace = reader.open_trace(path)
    spans = {}
    for token in trace.thread_tokens():
        stack, rows = [], spans.setdefault(token, [])
        for record in trace.frames(token):
            if record.get("type") != "frame":
                continue
            if record["event"] in ("call", "resume", "throw"):
                rows.append((len(stack), record["co_name"], record["event"]))
                stack.append(record["frame_id"])
            elif record["event"] in ("return", "yield", "unwind"):
                stack.pop()
    return spans


def nesting(events):
    """(depth, event) of complete events in start order, nested by their time ranges."""
    rows, stack = [], []
    for event in sorted(events, key=lambda e: (e["ts"], -e["dur"])):
        # A parent's end is its start plus its rounded duration: a sibling
        # that starts right where the previous call ended may compare a float
        # error below it.
        while stack and event["ts"] >= stack[-1]["ts"] + stack[-1]["dur"] - 1e-6 and not (
                event["dur"] == 0 and event["ts"] == stack[-1]["ts"] + stack[-1]["dur"] == stack[-1]["ts"]):
            stack.pop()
        if stack:  # nested: the event ends within its parent
            assert event["ts"] + event["dur"] <= stack[-1]["ts"] + stack[-1]["dur"] + 1e-6
        rows.append((len(stack), event))
        stack.append(event)
    return rows


def test_perfetto_events_nest_as_the_calls_did(example_trace, tmp_path):
    output, result = export(example_trace, tmp_path, "orders.json")
    assert "wrote" in result.stderr and str(output) in result.stderr
    assert stat.S_IMODE(output.stat().st_mode) == 0o600  # traces hold secrets
    document = json.loads(output.read_text())
    events = document["traceEvents"]
    names = {(e["name"], e["args"].get("name")) for e in events if e["ph"] == "M"}
    assert ("thread_name", f"MainThread ({reader.open_trace(example_trace.path).threads[0]['thread_id']})") in names
    assert any(name == "process_name" and "orders.py" in label for name, label in names)

    for token, expected in spans_from_records(example_trace.path).items():
        complete = [e for e in events if e["ph"] == "X" and e["tid"] == token]
        got = [(depth, e["args"]["function"].rpartition(".")[2], e["name"]) for depth, e in nesting(complete)]
        assert [(d, n) for d, n, _ in got] == [(d, n) for d, n, _ in expected]
        assert [name.endswith("(resume)") for _, _, name in got] == [event == "resume" for _, _, event in expected]

    by_name = {}
    for event in events:
        if event["ph"] == "X":
            by_name.setdefault(event["name"], []).append(event["args"])
    quantities = by_name["parse_quantity"]
    assert [args["arguments"] for args in quantities] == [{"text": repr(t)} for t in ("12", "x", "4", "4")]
    assert quantities[0]["return"] == "12" and quantities[0]["call site"].startswith("read_items at ")
    assert quantities[1]["exception"].startswith("ValueError(\"invalid literal for int() with base 10: 'x'\")")
    assert [args.get("yielded") for args in by_name["read_items"]][:1] == [
        "Item(name='apple', price=0.5, quantity=12)"]
    assert by_name["read_items (resume)"][-1]["return"] == "None"
    # Events are written as calls end: the outermost fib comes last.
    assert by_name["fib"][-1]["arguments"] == {"n": "7"} and by_name["fib"][-1]["return"] == "13"


def test_assignments_are_instant_events_of_their_frame(tmp_path):
    traced = record(tmp_path / "run", EXAMPLE, config="line_events = true\n")
    output, _ = export(traced, tmp_path, "lines.json", "--function", "make_tax")
    events = json.loads(output.read_text())["traceEvents"]
    (call,) = [e for e in events if e["ph"] == "X"]
    (store,) = [e for e in events if e["ph"] == "i"]
    assert store["name"].startswith("tax = <function make_tax.<locals>.tax at 0x")
    assert store["args"]["at"].endswith("orders.py:47") and store["tid"] == call["tid"]
    assert call["ts"] <= store["ts"] <= call["ts"] + call["dur"]


def test_gzip_and_filters(example_trace, tmp_path):
    plain, _ = export(example_trace, tmp_path, "all.json")
    packed, _ = export(example_trace, tmp_path, "all.json.gz")
    assert json.loads(gzip.decompress(packed.read_bytes())) == json.loads(plain.read_text())
    only, _ = export(example_trace, tmp_path, "fib.json", "--function", "fib")
    calls = [e for e in json.loads(only.read_text())["traceEvents"] if e["ph"] == "X"]
    assert len(calls) == 41 and {e["name"] for e in calls} == {"fib"}


def test_a_cut_export_is_valid_and_says_what_was_left_out(example_trace, tmp_path):
    output, result = export(example_trace, tmp_path, "cut.json", "--max-events", "12")
    document = json.loads(output.read_text())
    complete = [e for e in document["traceEvents"] if e["ph"] == "X"]
    assert len(document["traceEvents"]) <= 12 and complete
    nesting(complete)  # still nested
    assert "left out" in result.stderr and "--function PATTERN" in result.stderr and "--max-events" in result.stderr
    # The outermost calls were open when the budget ran out: they are still written.
    assert {"<module>", "main"} <= {e["name"] for e in complete}


def test_jsonl_decodes_back_to_the_records(example_trace, tmp_path):
    output, _ = export(example_trace, tmp_path, "orders.jsonl")
    lines = [json.loads(line) for line in output.read_text().splitlines()]
    trace = reader.open_trace(example_trace.path)
    key = trace.threads[0]["thread_id"]
    records = trace.frames(trace.thread_tokens()[0])
    assert len(lines) == len(records)
    for line, record in zip(lines, records):
        assert line.pop("thread") == key
        assert list(line) == list(record)
        for field in ("path", "co_name", "qualname", "event", "frame_id", "timestamp", "type"):
            assert line[field] == record[field]
        if record["event"] == "call" and record["co_name"] == "parse_quantity":
            assert line["locals"] == record["locals"]  # plain values stay JSON values
    tax = next(line for line in lines if line["co_name"] == "make_tax" and line["event"] == "return")
    assert tax["arg"].startswith("<function make_tax.<locals>.tax at 0x")  # a repr where JSON has no form
    items = next(line for line in lines if line["co_name"] == "__init__" and line["event"] == "call")
    assert items["locals"]["items"][0] == "Item(name='apple', price=0.5, quantity=12)"


def test_jsonl_of_non_json_values():
    from datetime import date
    from decimal import Decimal

    from vexa.reading.export import to_json
    from vexa.serialize import FailedRepr, ReprText, TruncatedValue

    cases = [
        ((1, "a"), [1, "a"]), ({1: "x"}, {"1": "x"}), (float("nan"), "nan"), (2**70, 2**70),
        (date(2024, 5, 1), "2024-05-01"), (Decimal("1.10"), "1.10"), (b"\x00", "b'\\x00'"),
        (ReprText("Point(1, 2)"), "Point(1, 2)"), (FailedRepr("m.C"), "<m.C object (its repr failed)>"),
        (TruncatedValue("list exceeded max_value_mb; raise it"), "<list exceeded max_value_mb>"),
    ]
    assert [to_json(value) for value, _ in cases] == [expected for _, expected in cases]
    assert short(ReprText("x")) == "x"


def test_errors_are_told_once(example_trace, tmp_path):
    missing = vexa_cli(tmp_path, "export", "trc_nope", "-o", str(tmp_path / "x.json"))
    assert missing.returncode == 1 and missing.stderr.count("vexa:") == 1 and not (tmp_path / "x.json").exists()
    unwritable = vexa_cli(tmp_path, "export", str(example_trace.path), "-o", str(tmp_path / "no" / "x.json"))
    assert unwritable.returncode == 1 and "cannot write" in unwritable.stderr and "wrote" not in unwritable.stderr


@pytest.mark.slow
def test_million_events_cut_cleanly(million_event_trace, tmp_path):
    output, result = export(million_event_trace, tmp_path, "big.json.gz", "--max-events", "100000")
    document = json.loads(gzip.decompress(output.read_bytes()))
    complete = [e for e in document["traceEvents"] if e["ph"] == "X"]
    assert 99_000 < len(complete) <= 100_000
    assert "Thread MainThread (native_" in result.stderr and "): 400,007 of 500,004)" in result.stderr
