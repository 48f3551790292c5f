"""Segment flushing: with a small flush_subtree_mb, runs of closed calls are cut
out of a thread's records, saved as traces of their own (segments) and replaced
by one "subtree_flushed" marker. Read back through the markers (the host's
call tree reader), the trace holds every call exactly once, in order."""

import logging

import msgpack
import pytest

from conftest import run_traced
from vexa.reading import calltree, show

# 0.05 MiB: about 200 small calls per segment; below 1 MiB tracking is always armed.
from vexa.format import reader
from vexa.recording import profiling
from vexa.store import db, inventory as store

SMALL = {"flush_subtree_mb": 0.05, "max_value_items": False}


def step(i, text):
    return i * 2


def loop(n):
    total = 0
    for i in range(n):
        total += step(i, "v%d" % i)
    return total


def saved_traces(db_path):
    return {path.stem: path for path in (db_path.parent / "raw").glob("*.vexa")}


def followed_records(path):
    """The main thread's records of the trace at ``path``, segments read in place."""
    with calltree.open_stream(path)[0] as stream:
        [token] = stream.thread_tokens()
        return list(calltree.records(stream, token, follow_segments=True))


def calls_of(records, name):
    return [r for r in records if calltree.is_frame(r) and r["co_name"] == name]


def main_trace(db_path):
    segments = db.segment_links(db_path)
    [main] = [path for trace_id, path in saved_traces(db_path).items() if trace_id not in segments]
    return main, segments


@pytest.fixture(params=["monitor", "profile"])
def recorded(request, make_monitor, db_path):
    """record(config, function, *args) -> the tracer that recorded function(*args), with either tracer; the
    trace is still to be saved."""

    def record(config, function, *args, name=None):
        if request.param == "monitor":
            monitor = make_monitor(config, name=name)
            run_traced(monitor, function, *args)
            return monitor
        profiler = profiling.create_profiler(db_path, config, "test", name=name)
        profiler.start()
        try:
            function(*args)
        finally:
            profiler.stop()
        return profiler

    return record


def test_segments_read_back_as_one_tree(recorded, db_path):
    monitor = recorded(SMALL, loop, 3000)
    monitor.save()
    main, segments = main_trace(db_path)
    assert len(segments) >= 10
    # The main trace holds markers, not the calls themselves.
    parent = reader.open_trace(main)
    raw = [r for _, r in parent.iter_frames()]
    markers = [r for r in raw if r.get("type") == "subtree_flushed"]
    assert markers and all(m["flushed_trace_id"] in segments for m in markers)
    assert sum(m["flushed_segment_count"] for m in markers) <= 3000
    assert len(calls_of(raw, "step")) < 6000
    assert set(segments.values()) == {parent.trace_id}
    # Followed, every call appears once, in order, with its values.
    records = followed_records(main)
    steps = calls_of(records, "step")
    assert [(r["event"], r["locals"]["i"]) for r in steps] == [(e, i) for i in range(3000) for e in ("call", "return")]
    assert all(r["locals"]["text"] == "v%d" % r["locals"]["i"] for r in steps)
    assert [r["arg"] for r in steps if r["event"] == "return"] == [2 * i for i in range(3000)]
    # One tree: loop's call and return enclose every step.
    steps_walked = [s for s in calltree.walk(records) if s.kind != calltree.NOTE and s.record is not None]
    assert steps_walked[0].record["co_name"] == "loop" and steps_walked[-1].record["co_name"] == "loop"
    assert {s.depth for s in steps_walked if s.record["co_name"] == "step"} == {1}
    # vexa show reads the same tree, with a note at each segment.
    lines = show.render_trace(main).splitlines()
    assert sum("→ step(" in line for line in lines) == 3000
    notes = [line for line in lines if "⋯ segment trc_" in line]
    assert len(notes) >= len(markers) and all("calls of step" in line for line in notes)
    # Each segment is a valid trace of its own: one thread, the loop's calls, a name-free metadata record.
    segment = reader.open_trace(saved_traces(db_path)[next(iter(segments))])
    assert segment.metadata["root_trace_id"] == monitor.root_trace_id
    assert {r["co_name"] for _, r in segment.iter_frames() if r.get("type") == "frame"} == {"step"}


def test_marker_record_bytes(recorded, db_path):
    recorded(SMALL, loop, 1000).save()
    main, segments = main_trace(db_path)
    parent = reader.open_trace(main)
    [token] = parent.thread_tokens()
    raw = next(r for r in parent.raw_frames(token) if b"subtree_flushed" in r)
    marker = msgpack.unpackb(raw)
    assert list(marker) == ["type", "frame_id", "co_name", "flushed_trace_id", "flushed_bytes",
                            "flushed_segment_count", "timestamp"]
    assert raw[0] == 0x87
    assert marker["co_name"] == "step" and len(marker["frame_id"]) == 30 and marker["frame_id"].startswith("frm_")
    assert raw[-9] == 0xCB  # float 64 timestamp
    # The bytes given are the sub-trees' bytes in the segment.
    segment = reader.open_trace(saved_traces(db_path)[marker["flushed_trace_id"]])
    assert marker["flushed_bytes"] == sum(len(r) for r in segment.raw_frames(segment.thread_tokens()[0]))
    assert marker["flushed_segment_count"] == len(segment.raw_frames(segment.thread_tokens()[0])) // 2


@pytest.mark.parametrize("config", [{"flush_subtree_mb": False}, {"flush_subtree_mb": 500}])
def test_no_segments_without_a_small_threshold(recorded, db_path, config):
    recorded(config, loop, 1000).save()
    assert len(saved_traces(db_path)) == 1
    assert len(calls_of(followed_records(next(iter(saved_traces(db_path).values()))), "step")) == 2000


def test_a_failed_segment_save_keeps_the_records(recorded, db_path, monkeypatch, caplog):
    def refuse(*args, **kwargs):
        raise RuntimeError("database refused the segment")

    monkeypatch.setattr(db, "_save_trace_metadata", refuse)
    with caplog.at_level(logging.WARNING, logger="vexa"):
        monitor = recorded(SMALL, loop, 400)
    monkeypatch.undo()
    assert "database refused the segment" in caplog.text
    data = monitor.build_trace()
    records = [r for _, r in reader.open_trace(data).iter_frames()]
    assert not [r for r in records if r.get("type") == "subtree_flushed"]
    assert [r["locals"]["i"] for r in calls_of(records, "step") if r["event"] == "call"] == list(range(400))


def test_segments_of_a_named_trace_keep_its_name(recorded, db_path):
    recorded(SMALL, loop, 1000, name="nightly").save()
    main, segments = main_trace(db_path)
    assert len(segments) >= 2
    names = {reader.open_trace(path).metadata["trace_name"] for path in saved_traces(db_path).values()}
    assert names == {"nightly"}


def test_segments_are_listed_and_removed_with_their_trace(make_monitor, db_path, capsys):
    from vexa.cli import main as cli

    monitor = make_monitor(SMALL)
    run_traced(monitor, loop, 1000)
    monitor.save()
    main, segments = main_trace(db_path)
    assert cli.main(["--db", str(db_path), "traces"]) == 0
    lines = capsys.readouterr().out.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith(main.stem))
    # The segments follow their trace, indented, oldest first.
    below = lines[at + 1 : at + 1 + len(segments)]
    assert all(line.startswith("\u2514 trc_") and "segment" in line for line in below)
    assert {line.split()[1] for line in below} == set(segments)
    found = store.scan(db_path)
    assert found.segments == segments
    chosen = store.select(found, trace_ids=[main.stem])
    assert {t.trace_id for t in chosen} == {main.stem, *segments}
    removed, problems = store.remove(chosen, db_path)
    assert not problems and removed == 1 + len(segments)
    assert not saved_traces(db_path)
    assert not db.segment_links(db_path)


def test_a_trace_point_reads_whole_through_the_segments_cut_inside_it(make_monitor, db_path):
    monitor = make_monitor({**SMALL, "trace_points": {"on_return": ["loop"]}})

    def outer():
        return loop(1000)

    run_traced(monitor, outer)
    monitor.save()
    segments = db.segment_links(db_path)
    traces = {trace_id: path for trace_id, path in saved_traces(db_path).items() if trace_id not in segments}
    names = {trace_id: reader.read_summary(path).metadata.get("trace_name") for trace_id, path in traces.items()}
    [point] = [traces[trace_id] for trace_id, name in names.items() if name == "loop"]
    [whole] = [traces[trace_id] for trace_id, name in names.items() if name != "loop"]
    for path in (point, whole):
        steps = calls_of(followed_records(path), "step")
        assert [r["locals"]["i"] for r in steps if r["event"] == "call"] == list(range(1000))
    # The trace point's copy was taken before loop's own return could be flushed.
    assert calls_of(followed_records(point), "loop")[-1]["event"] == "return"


def assigning(n):
    total = 0
    for i in range(n):
        total = total + step(i, "v")
    return total


def test_assignments_are_cut_out_with_the_calls_and_read_back_in_order(make_monitor, db_path):
    monitor = make_monitor(dict(SMALL, line_events=True))
    run_traced(monitor, assigning, 2000)
    monitor.save()
    main, segments = main_trace(db_path)
    assert segments
    raw = [r for _, r in reader.open_trace(main).iter_frames()]
    records = followed_records(main)
    totals = [r["assign"][1] for r in records if r.get("event") == "line" and r["co_name"] == "assigning"
              and r["assign"][0] == "total"]
    # Every store of total, once and in order, though most were cut out of the main trace.
    assert totals == [0] + [i * (i + 1) for i in range(2000)]
    assert sum(1 for r in raw if r.get("event") == "line") < len(totals)
