"""Runs one workload once under one tracing mode and prints a JSON line with the timing.

Used by run.py, which starts a fresh interpreter for every measurement so that
tracers never see each other.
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
    EVENTS.PY_START | EVENTS.PY_RETURN | EVENTS.PY_UNWIND | EVENTS.PY_RESUME | EVENTS.PY_YIELD | EVENTS.PY_THROW
)
TOOL = 4  # not Vexa's own tool id, so the no-op and counting modes never collide with it
# Vexa's modes and their configurations ("vexa-lines": every assignment recorded too).
VEXA_CONFIGS = {"vexa": {}, "vexa-lines": {"line_events": True}}


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def with_monitoring_callback(callback, run):
    sys.monitoring.use_tool_id(TOOL, "bench")
    for event in (EVENTS.PY_START, EVENTS.PY_RETURN, EVENTS.PY_UNWIND, EVENTS.PY_RESUME, EVENTS.PY_YIELD, EVENTS.PY_THROW):
        sys.monitoring.register_callback(TOOL, event, callback)
    sys.monitoring.set_events(TOOL, FRAME_EVENTS)
    try:
        return timed(run)
    finally:
        sys.monitoring.set_events(TOOL, 0)
        sys.monitoring.free_tool_id(TOOL)


def measure(mode: str, run, workload_file: str) -> dict:
    result: dict = {"mode": mode}
    if mode == "untraced":
        result["seconds"] = timed(run)
    elif mode == "noop-monitoring":
        result["seconds"] = with_monitoring_callback(lambda *args: None, run)
    elif mode == "count-events":
        # The events Vexa records: those of code in the workload's own file.
        count = 0

        def counter(code, *args):
            nonlocal count
            if code.co_filename == workload_file:
                count += 1
            else:
                return sys.monitoring.DISABLE if len(args) <= 2 else None

        result["seconds"] = with_monitoring_callback(counter, run)
        result["events"] = count
    elif mode == "noop-profiler":
        from vexa import _vexa

        _vexa.register_noop_profiler()
        try:
            result["seconds"] = timed(run)
        finally:
            sys.setprofile(None)
    elif mode == "cprofile":
        import cProfile

        profiler = cProfile.Profile()
        profiler.enable()
        try:
            result["seconds"] = timed(run)
        finally:
            profiler.disable()
    elif mode.startswith("viztracer"):
        from viztracer import VizTracer

        with_args = mode == "viztracer-args"
        tracer = VizTracer(verbose=0, log_func_args=with_args, log_func_retval=with_args, max_stack_depth=-1, tracer_entries=5_000_000)
        tracer.start()
        try:
            result["seconds"] = timed(run)
        finally:
            tracer.stop()
    elif mode in VEXA_CONFIGS:
        from vexa import monitoring

        with tempfile.TemporaryDirectory() as directory:
            monitor = monitoring.create_monitor(os.path.join(directory, "db.sqlite3"), VEXA_CONFIGS[mode], "benchmark")
            monitoring.activate_monitoring(monitor)
            try:
                result["seconds"] = timed(run)
            finally:
                monitoring.deactivate_monitoring(monitor)
            start = time.perf_counter()
            monitor.save()
            result["save_seconds"] = time.perf_counter() - start
    else:
        raise SystemExit(f"unknown mode {mode}")
    return result


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("workload")
    parser.add_argument("mode")
    args = parser.parse_args()
    module = importlib.import_module(f"workloads.{args.workload}")
    print(json.dumps(measure(args.mode, module.run, module.__file__)))


if __name__ == "__main__":
    main()
