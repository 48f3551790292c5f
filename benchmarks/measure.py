"""Runs one workload once under one tracing mode and prints a JSON line with the timing.

Used by run.py, which starts a fresh interpreter for every measurement so that
tracers never see each other.

    python measure.py WORKLOAD MODE
    python measure.py --scale EVENTS      record EVENTS events with Vexa and report memory
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

EVENTS = sys.monitoring.events
FRAME_EVENTS = (
    EVENTS.PY_START, EVENTS.PY_RETURN, EVENTS.PY_UNWIND, EVENTS.PY_RESUME, EVENTS.PY_YIELD, EVENTS.PY_THROW
)
# The interpreter accepts DISABLE only from these; PY_UNWIND and PY_THROW must answer None.
DISABLEABLE = {EVENTS.PY_START, EVENTS.PY_RETURN, EVENTS.PY_RESUME, EVENTS.PY_YIELD}
TOOL = 4  # not Vexa's own tool id, so the no-op and counting modes never collide with it
# Vexa's modes: the tracer and its configuration ("vexa-lines": every
# assignment recorded too; "vexa-profile": the profile-hook tracer).
VEXA_MODES = {
    "vexa": ("monitoring", {}),
    "vexa-lines": ("monitoring", {"line_events": True}),
    "vexa-profile": ("profile", {}),
}


def timed(function) -> dict[str, float]:
    """CPU seconds while ``function`` runs: "seconds" of the whole process (every
    thread, the tracer's writer included) and "thread_seconds" of the program's
    own thread alone, what the program waits for when a spare core takes the
    writer. Unlike wall time, barely moved by other load on a shared machine."""
    start, thread_start = time.process_time(), time.thread_time()
    function()
    return {"seconds": time.process_time() - start, "thread_seconds": time.thread_time() - thread_start}


def with_monitoring_callbacks(callback_for, run) -> dict[str, float]:
    """Times ``run`` with ``callback_for(event)`` registered for every frame event."""
    sys.monitoring.use_tool_id(TOOL, "bench")
    mask = 0
    for event in FRAME_EVENTS:
        sys.monitoring.register_callback(TOOL, event, callback_for(event))
        mask |= event
    sys.monitoring.set_events(TOOL, mask)
    try:
        return timed(run)
    finally:
        sys.monitoring.set_events(TOOL, 0)
        for event in FRAME_EVENTS:
            sys.monitoring.register_callback(TOOL, event, None)
        sys.monitoring.free_tool_id(TOOL)


def counting_callback(workload_file: str, event: int, counts: list[int]):
    """Counts the events Vexa records: those of code in the workload's own file."""
    disable = sys.monitoring.DISABLE if event in DISABLEABLE else None

    def counter(code, *args):
        if code.co_filename == workload_file:
            counts[0] += 1
            return None
        return disable

    return counter


def trace_bytes(directory: str) -> int:
    raw = os.path.join(directory, "raw")
    if not os.path.isdir(raw):
        return 0
    return sum(os.path.getsize(os.path.join(raw, name)) for name in os.listdir(raw))


def resident_bytes() -> dict[str, int]:
    """Current and peak resident memory of this process (Linux)."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return {"rss": fields.get("VmRSS", 0), "peak_rss": fields.get("VmHWM", 0)}


def heap_in_use() -> int | None:
    """Bytes the C heap has handed out and not got back (glibc only).

    Unlike resident memory, this drops when memory is freed: the chunks the
    trace writer has written leave it, while glibc keeps their pages mapped.
    """
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def settled_heap_in_use(timeout: float = 60.0) -> int | None:
    """The heap in use once the trace writer has caught up with recording:
    what recording keeps, without the bounded queue of chunks still to be
    written. Waits until the figure holds still for a second."""
    last = heap_in_use()
    deadline = time.monotonic() + timeout
    while last is not None and time.monotonic() < deadline:
        time.sleep(1.0)
        now = heap_in_use()
        if now is not None and abs(now - last) < 256 * 1024:
            return now
        last = now
    return last


def with_vexa(run, result: dict, config: dict, tracer: str = "monitoring", settle: bool = False) -> None:
    from vexa.config import merge_config
    from vexa.recording import tracers

    with tempfile.TemporaryDirectory(prefix="vexa-bench-") as directory:
        # The configuration `vexa run` starts from, so that the figures are what a user gets.
        settings = merge_config(config, "benchmark")
        monitor = tracers.create(tracer, os.path.join(directory, "db.sqlite3"), settings, "benchmark")
        tracers.start(monitor)
        try:
            result |= timed(run)
        finally:
            tracers.stop(monitor)
        result.update(resident_bytes())
        if settle:
            result["settled_heap"] = settled_heap_in_use()
        start = time.process_time()
        monitor.save()  # failures are logged on the "vexa" logger, not raised
        result["save_seconds"] = time.process_time() - start
        result["trace_bytes"] = trace_bytes(directory)
        if not result["trace_bytes"]:
            raise SystemExit("vexa did not save the trace")


def measure(mode: str, run, workload_file: str) -> dict:
    result: dict = {"mode": mode}
    if mode == "untraced":
        result |= timed(run)
    elif mode == "noop-c":
        from vexa import _vexa_testing

        result |= with_monitoring_callbacks(lambda event: _vexa_testing.noop_monitoring_callback, run)
    elif mode == "noop-python":
        result |= with_monitoring_callbacks(lambda event: (lambda *args: None), run)
    elif mode == "count-events":
        counts = [0]
        result |= with_monitoring_callbacks(lambda event: counting_callback(workload_file, event, counts), run)
        result["events"] = counts[0]
    elif mode == "noop-profiler":
        from vexa import _vexa

        _vexa.register_noop_profiler()
        try:
            result |= timed(run)
        finally:
            sys.setprofile(None)
    elif mode == "cprofile":
        import cProfile

        profiler = cProfile.Profile()
        profiler.enable()
        try:
            result |= timed(run)
        finally:
            profiler.disable()
    elif mode.startswith("viztracer"):
        from viztracer import VizTracer

        with_args = mode == "viztracer-args"
        tracer = VizTracer(verbose=0, log_func_args=with_args, log_func_retval=with_args, max_stack_depth=-1, tracer_entries=5_000_000)
        tracer.start()
        try:
            result |= timed(run)
        finally:
            tracer.stop()
    elif mode in VEXA_MODES:
        tracer, config = VEXA_MODES[mode]
        with_vexa(run, result, config, tracer)
    else:
        raise SystemExit(f"unknown mode {mode}")
    return result


def tick(i):
    return i


def record_events(events: int) -> None:
    # One call and one return event per tick; the loop's own frame adds two more.
    for i in range(events // 2 - 1):
        tick(i)


def measure_scale(events: int) -> dict:
    result: dict = {"mode": "scale", "events": events, **{f"start_{k}": v for k, v in resident_bytes().items()}}
    with_vexa(lambda: record_events(events), result, {}, settle=True)
    return result


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("workload", nargs="?")
    parser.add_argument("mode", nargs="?")
    parser.add_argument("--scale", type=int, metavar="EVENTS")
    args = parser.parse_args()
    if args.scale:
        print(json.dumps(measure_scale(args.scale)))
        return
    module = importlib.import_module(f"workloads.{args.workload}")
    print(json.dumps(measure(args.mode, module.run, module.__file__)))


if __name__ == "__main__":
    main()
