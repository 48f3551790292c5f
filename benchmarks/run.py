"""Vexa's benchmark harness (run on demand, not in CI).

Runs each workload untraced, with a no-op sys.monitoring callback written in C
(the floor: what the interpreter charges per event) and one written in Python,
with Vexa's no-op profile hook, under cProfile, under VizTracer (with and
without argument and return logging, when it is installed) and under Vexa,
with line_events on ("vexa-lines": every assignment recorded too; its ratio
to "vexa" is the cost of line events) and with the profile-hook tracer
("vexa-profile", which records the same frames through the C profile hook),
interleaved over several rounds in fresh
interpreters. Times are CPU seconds of the measured process (all its threads),
which other load on a shared machine barely moves. Prints, per workload,
the median time of each as a ratio to the untraced run and to the C no-op
callback, and the nanoseconds each adds per recorded event, both by the whole
process's CPU time and by the program's own thread's (what the program waits for
when a spare core takes Vexa's writer thread); then a summary with
Vexa's overhead as a fraction of VizTracer-with-args's and the trace bytes per
event.

    python benchmarks/run.py [--rounds 3] [--workloads fib,richards,...]
    python benchmarks/run.py --scale [--scale-events 1000000,10000000,100000000]

The C no-op callback lives in the test-only extension: install Vexa with
-Ccmake.define.VEXA_TESTING=ON. VizTracer: pip install -r benchmarks/requirements.txt.
--scale records that many events with Vexa, each count in a fresh interpreter,
and prints the resident memory after recording, the C heap still in use once the
trace writer has caught up (what recording keeps, without its bounded queue of
chunks not yet written; glibc only), the trace size and the save time.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import mmap
import os
import platform
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WORKLOADS = ["fib", "richards", "raytracer", "stdlib_heavy", "accumulator", "asyncio_tasks", "threaded"]
SCALE_EVENTS = [1_000_000, 10_000_000, 100_000_000]
MIB = 1024 * 1024


def available_modes() -> list[str]:
    modes = ["untraced"]
    if importlib.util.find_spec("vexa._vexa_testing") is not None:
        modes.append("noop-c")
    modes += ["noop-python", "noop-profiler", "cprofile"]
    if importlib.util.find_spec("viztracer") is not None:
        modes += ["viztracer", "viztracer-args"]
    return modes + ["vexa", "vexa-lines", "vexa-profile"]


def run_measure(*arguments: str, time_limit: float | None = None) -> dict | None:
    """One measurement in a fresh interpreter; None when it ran past ``time_limit`` seconds."""
    try:
        completed = subprocess.run(
            [sys.executable, os.path.join(HERE, "measure.py"), *arguments],
            capture_output=True, text=True, cwd=HERE, timeout=time_limit,
        )
    except subprocess.TimeoutExpired:
        return None
    if completed.returncode != 0:
        raise SystemExit(f"measure.py {' '.join(arguments)} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


SETTLE_BYTES = 3 * 1024 * MIB


def settle_memory() -> None:
    """Touches and frees a few GiB before a measurement. On a virtual machine
    whose freed memory goes back to the host, the first process to touch it
    again pays the host's page faults: a run right after VizTracer (1.6 GiB)
    took twice the CPU time of the same run after another, all of it in the
    kernel. Settling first charges that to no measurement."""
    with mmap.mmap(-1, SETTLE_BYTES) as memory:
        page = b"\x01" * MIB
        for offset in range(0, SETTLE_BYTES, MIB):
            memory[offset:offset + MIB] = page


def bench_workload(workload: str, modes: list[str], rounds: int, time_limit: float) -> dict:
    events = run_measure(workload, "count-events")["events"]
    times: dict[str, list[float]] = {mode: [] for mode in modes}
    thread_times: dict[str, list[float]] = {mode: [] for mode in modes}
    over_limit: set[str] = set()
    saves: list[float] = []
    sizes: list[int] = []
    for _ in range(rounds):  # interleaved, so drift hits every mode alike
        for mode in modes:
            if mode in over_limit:
                continue
            # A tracer that runs past the limit once is not run again for this workload.
            settle_memory()
            result = run_measure(workload, mode, time_limit=None if mode == "untraced" else time_limit)
            if result is None:
                over_limit.add(mode)
                continue
            times[mode].append(result["seconds"])
            thread_times[mode].append(result["thread_seconds"])
            if mode == "vexa":
                saves.append(result["save_seconds"])
                sizes.append(result["trace_bytes"])
    def medians_of(samples: dict[str, list[float]]) -> dict[str, float | None]:
        return {mode: statistics.median(values) if mode not in over_limit else None for mode, values in samples.items()}

    return {
        "events": events,
        "medians": medians_of(times),
        "thread_medians": medians_of(thread_times),
        "time_limit": time_limit,
        "save": statistics.median(saves) if saves else None,
        "trace_bytes": max(sizes) if sizes else None,
    }


def added_ns(result: dict, mode: str, medians: str = "medians") -> float | None:
    """Nanoseconds ``mode`` adds per recorded event, by the process's CPU time
    (``medians``) or by the program thread's alone (``thread_medians``)."""
    median = result[medians].get(mode)
    if not result["events"] or median is None:
        return None
    return (median - result[medians]["untraced"]) / result["events"] * 1e9


def figure(value: float | None, format_spec: str, over: str = "–") -> str:
    return over if value is None else format(value, format_spec)


def print_workload(workload: str, result: dict) -> None:
    medians = result["medians"]
    base = medians["untraced"]
    floor = medians.get("noop-c")
    print(f"### {workload}: {result['events']:,} recorded events, untraced {base * 1e3:.1f} ms\n")
    print("| mode | median ms | × untraced | × C no-op | added ns/event | on the program's thread |")
    print("|---|---:|---:|---:|---:|---:|")
    limit = result["time_limit"]
    for mode, median in medians.items():
        if median is None:
            print(f"| {mode} | stopped after {limit:.0f} s (wall) | – | – | – | – |")
            continue
        over_floor = f"{median / floor:.2f}" if floor else "–"
        print(
            f"| {mode} | {median * 1e3:.1f} | {median / base:.2f} | {over_floor} | "
            f"{figure(added_ns(result, mode), '.0f')} | {figure(added_ns(result, mode, 'thread_medians'), '.0f')} |"
        )
    if medians.get("vexa") is not None and medians.get("vexa-lines") is not None:
        print(f"\nline_events: vexa-lines / vexa = {medians['vexa-lines'] / medians['vexa']:.3f}")
    if medians.get("vexa") is not None and medians.get("vexa-profile") is not None:
        print(f"\nprofile hook: vexa-profile / vexa = {medians['vexa-profile'] / medians['vexa']:.3f}")
    if result["trace_bytes"] is not None:
        print(f"\nVexa's trace: {result['trace_bytes'] / MIB:.1f} MiB, saved in {result['save'] * 1e3:.1f} ms")
    print()


def print_summary(results: dict[str, dict]) -> None:
    print("### Summary\n")
    print(
        "| workload | events | Vexa × untraced | Vexa ns/event | on the program's thread | C no-op ns/event "
        "| Vexa / VizTracer-args overhead | trace bytes/event |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for workload, result in results.items():
        medians = result["medians"]
        base = medians["untraced"]
        vexa, peer_time = medians.get("vexa"), medians.get("viztracer-args")
        peer = "–"
        if "viztracer-args" in medians and peer_time is None:
            peer = "VizTracer stopped"
        elif vexa is not None and peer_time is not None and peer_time > base:
            peer = f"{(vexa - base) / (peer_time - base):.2f}"
        per_event = None
        if result["events"] and result["trace_bytes"] is not None:
            per_event = result["trace_bytes"] / result["events"]
        print(
            f"| {workload} | {result['events']:,} | {figure(vexa and vexa / base, '.2f', 'stopped')} | "
            f"{figure(added_ns(result, 'vexa'), '.0f')} | {figure(added_ns(result, 'vexa', 'thread_medians'), '.0f')} | "
            f"{figure(added_ns(result, 'noop-c'), '.0f')} | "
            f"{peer} | {figure(per_event, '.0f')} |"
        )
    print()


def run_scale(counts: list[int]) -> None:
    print("### Scale: Vexa recording a tiny function in a loop\n")
    print("| events | RSS after recording MiB | peak RSS MiB | heap kept MiB | trace MiB | bytes/event | record s | save s |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for events in counts:
        result = run_measure("--scale", str(events))
        print(
            f"| {events:,} | {result['rss'] / MIB:.1f} | {result['peak_rss'] / MIB:.1f} | "
            f"{figure(result['settled_heap'] and result['settled_heap'] / MIB, '.1f')} | "
            f"{result['trace_bytes'] / MIB:.1f} | {result['trace_bytes'] / events:.0f} | "
            f"{result['seconds']:.1f} | {result['save_seconds']:.2f} |",
            flush=True,
        )
    print()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workloads", default=",".join(WORKLOADS))
    parser.add_argument("--modes", help="comma-separated modes to run besides untraced (default: all available)")
    parser.add_argument(
        "--time-limit", type=float, default=120.0,
        help="wall-clock seconds after which a traced run is stopped and reported as slower than that",
    )
    parser.add_argument("--scale", action="store_true", help="measure memory and trace size at scale instead")
    parser.add_argument("--scale-events", default=",".join(map(str, SCALE_EVENTS)))
    args = parser.parse_args()
    print(
        f"Python {platform.python_version()}, {args.rounds} interleaved rounds, medians of CPU time, "
        f"runs stopped after {args.time_limit:.0f} s wall\n"
    )
    if args.scale:
        run_scale([int(float(count)) for count in args.scale_events.split(",")])
        return
    available = available_modes()
    modes = available
    if args.modes:
        modes = ["untraced"] + [mode for mode in args.modes.split(",") if mode in available and mode != "untraced"]
    # Told only of what the installation lacks, not of modes left out on purpose.
    if "noop-c" not in available:
        print("(the C no-op callback needs Vexa built with -Ccmake.define.VEXA_TESTING=ON)\n")
    if "viztracer" not in available:
        print("(VizTracer is not installed: pip install -r benchmarks/requirements.txt to compare with it)\n")
    results = {}
    for workload in args.workloads.split(","):
        results[workload] = bench_workload(workload, modes, args.rounds, args.time_limit)
        print_workload(workload, results[workload])
        sys.stdout.flush()
    print_summary(results)


if __name__ == "__main__":
    main()
