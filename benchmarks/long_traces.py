"""Long and heavy traces: value interning and segment flushing, measured.

    python benchmarks/long_traces.py interning [--rounds 3]
    python benchmarks/long_traces.py flushing [--rounds 3]
    python benchmarks/long_traces.py memory [--events 1000000,10000000]

interning: a 1 MiB string passed down a chain of 100 calls, 10 times (2,020
frame records hold it), recorded with value interning and with it switched off
(vexa._vexa_testing.disable_value_interning), flushing off: trace bytes per
event, CPU time of recording and of saving. The inline run writes 2 GiB.

flushing: the fib workload with segment flushing disabled, at the default
threshold (500 MiB: never armed on this workload) and at 8 MiB (armed from the
start, so every entry and exit is tracked and segments are cut and saved):
CPU time as a ratio to untraced, and the segments written.

memory: a tiny function called in a loop, at each event count, with flushing
at 64 MiB and without; peak resident memory, trace size, record and save time.

Every figure comes from a fresh interpreter; times are CPU seconds (all threads
of the process), medians over the rounds. Needs Vexa built with
-Ccmake.define.VEXA_TESTING=ON.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024


# --- measured in a child interpreter ------------------------------------------------


def chain(text, depth):
    if depth:
        return chain(text, depth - 1) + 1
    return len(text)


def pass_large_string():
    payload = "p" * MIB
    for _ in range(10):
        chain(payload, 100)


def tick(i):
    return i


def ticks(events):
    for i in range(events // 2 - 1):
        tick(i)


def peak_rss() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def record(run, config: dict, interning: bool = True) -> dict:
    from vexa import _vexa_testing
    from vexa.recording import monitoring

    with tempfile.TemporaryDirectory(prefix="vexa-long-") as directory:
        db_path = os.path.join(directory, "db.sqlite3")
        monitor = _vexa_testing.register_monitor(db_path, config, "benchmark", False, None)
        if not interning:
            _vexa_testing.disable_value_interning(monitor)
        monitoring.activate_monitoring(monitor)
        start = time.process_time()
        try:
            run()
        finally:
            seconds = time.process_time() - start
            monitoring.deactivate_monitoring(monitor)
        start = time.process_time()
        monitor.save()
        save_seconds = time.process_time() - start
        raw = os.path.join(directory, "raw")
        files = os.listdir(raw) if os.path.isdir(raw) else []
        return {
            "seconds": seconds,
            "save_seconds": save_seconds,
            "trace_bytes": sum(os.path.getsize(os.path.join(raw, name)) for name in files),
            "traces": len(files),
            "peak_rss": peak_rss(),
        }


def untraced(run) -> dict:
    start = time.process_time()
    run()
    return {"seconds": time.process_time() - start}


def child(kind: str, variant: str, events: int) -> dict:
    if kind == "interning":
        if variant == "untraced":
            return untraced(pass_large_string)
        # Flushing off: the comparison is of interning alone.
        config = {"max_value_mb": 2, "flush_subtree_mb": False}
        return record(pass_large_string, config, interning=variant == "interned")
    if kind == "flushing":
        sys.path.insert(0, HERE)
        from workloads import fib

        if variant == "untraced":
            return untraced(fib.run)
        config = {"off": {"flush_subtree_mb": False}, "default": {}, "8MiB": {"flush_subtree_mb": 8}}[variant]
        return record(fib.run, config)
    if kind == "memory":
        config = {"flush_subtree_mb": 64} if variant == "flush-64MiB" else {"flush_subtree_mb": False}
        return record(lambda: ticks(events), config)
    raise SystemExit(f"unknown measurement {kind}")


# --- the harness --------------------------------------------------------------------


def measure(kind: str, variant: str, events: int = 0) -> dict:
    completed = subprocess.run(
        [sys.executable, __file__, "--child", kind, variant, str(events)], capture_output=True, text=True, cwd=HERE
    )
    if completed.returncode != 0:
        raise SystemExit(f"{kind}/{variant} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def medians(kind: str, variants: list[str], rounds: int) -> dict[str, dict]:
    runs: dict[str, list[dict]] = {variant: [] for variant in variants}
    for _ in range(rounds):  # interleaved, so drift hits every variant alike
        for variant in variants:
            runs[variant].append(measure(kind, variant))
    return {
        variant: {key: statistics.median(run[key] for run in results) for key in results[0]}
        for variant, results in runs.items()
    }


def report_interning(rounds: int) -> None:
    result = medians("interning", ["untraced", "interned", "inline"], rounds)
    events = 2 * 101 * 10 + 2
    print("### A 1 MiB string passed down 100 calls, 10 times\n")
    print("| | CPU ms | × untraced | trace MiB | bytes/event | save ms |")
    print("|---|---:|---:|---:|---:|---:|")
    base = result["untraced"]["seconds"]
    print(f"| untraced | {base * 1e3:.1f} | 1.00 | – | – | – |")
    for variant in ("interned", "inline"):
        r = result[variant]
        print(f"| {variant} | {r['seconds'] * 1e3:.1f} | {r['seconds'] / base:.1f} | {r['trace_bytes'] / MIB:.2f} | "
              f"{r['trace_bytes'] / events:,.0f} | {r['save_seconds'] * 1e3:.1f} |")
    print()


def report_flushing(rounds: int) -> None:
    result = medians("flushing", ["untraced", "off", "default", "8MiB"], rounds)
    base = result["untraced"]["seconds"]
    print("### fib with segment flushing\n")
    print("| flush_subtree_mb | CPU ms | × untraced | × flushing off | traces saved | trace MiB | save ms |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    off = result["off"]["seconds"]
    for variant in ("off", "default", "8MiB"):
        r = result[variant]
        print(f"| {variant} | {r['seconds'] * 1e3:.0f} | {r['seconds'] / base:.2f} | {r['seconds'] / off:.3f} | "
              f"{r['traces']:.0f} | {r['trace_bytes'] / MIB:.1f} | {r['save_seconds'] * 1e3:.0f} |")
    print()


def report_memory(counts: list[int]) -> None:
    print("### A tiny function in a loop: peak resident memory\n")
    print("| events | flushing | peak RSS MiB | traces saved | trace MiB | record s | save s |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for events in counts:
        for variant in ("off", "flush-64MiB"):
            r = measure("memory", variant, events)
            print(f"| {events:,} | {variant} | {r['peak_rss'] / MIB:.1f} | {r['traces']} | "
                  f"{r['trace_bytes'] / MIB:.1f} | {r['seconds']:.1f} | {r['save_seconds']:.2f} |", flush=True)
    print()


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["interning", "flushing", "memory"])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--events", default="1000000,10000000")
    args = parser.parse_args()
    if args.what == "interning":
        report_interning(args.rounds)
    elif args.what == "flushing":
        report_flushing(args.rounds)
    else:
        report_memory([int(float(count)) for count in args.events.split(",")])


if __name__ == "__main__":
    main()
