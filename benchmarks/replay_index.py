"""The replay index on a large generator-heavy trace: first open, reopen, step latency, memory.

    python benchmarks/replay_index.py [--gigabytes 1.05] [--steps 2000] [--keep DIR]

Records (python -m vexa run, in a temporary directory) a program whose
generator yields rows while its frame holds two dozen 40-character strings,
and whose consumer calls a small function per row: about 3.3 KB of records per
four events, until the trace is at least --gigabytes GB. Then, each in a fresh
interpreter:

- first open: ``Replay(path)`` building the index and keeping it beside the trace;
- reopen: ``Replay(path)`` reading the kept index;
- steps: at --steps random positions, one each of step, reverse step, next,
  reverse next, return (the span's exit), reverse return (its entry), with what
  the terminal debugger shows at a stop (the record, the stack, the locals);
  median and worst latency per kind;
- peak resident memory (ru_maxrss) of each process.

Goals (per 2.26 million events): first open <= 10 s, reopen <= 1 s, every step
<= 50 ms, memory <= 200 MB. The trace and its index are deleted afterwards
unless --keep names a directory to record into.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

WORKLOAD = '''
import sys

def rows(count, names):
    index = 0
    while index < count:
        name = names[index % len(names)]
        yield index, name
        index += 1

def check(index, name):
    return len(name) + index

def main(count):
    names = ["%02d-" % i + "n" * 37 for i in range(24)]
    total = 0
    for index, name in rows(count, names):
        total += check(index, name)
    return total

main(int(sys.argv[1]))
'''

# Records per row: resume and yield of rows (about 1.5 KiB each: its locals
# hold the 24 names), call and return of check (small).
BYTES_PER_ROW = 3270


def _child(code: str, *args: str) -> dict:
    """Runs ``code`` (this module's measuring functions) in a fresh interpreter; its last line is JSON."""
    result = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, check=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


_MEASURE_OPEN = '''
import json, resource, sys, time
from vexa.reading.replay import Replay
started, cpu = time.perf_counter(), time.process_time()
with Replay(sys.argv[1]) as replay:
    opened, cpu = time.perf_counter() - started, time.process_time() - cpu
    events = sum(t.events for t in replay.threads)
    print(json.dumps({"seconds": opened, "cpu": cpu, "events": events, "warnings": replay.warnings,
                      "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
'''

_MEASURE_STEPS = '''
import json, random, resource, statistics, sys, time
from vexa.reading.replay import Replay

def stop(line, at):
    # What the terminal debugger reads at a stop.
    line.record(at)
    line.stack(at)
    line.locals_at(at)

with Replay(sys.argv[1]) as replay:
    line = replay.timeline(replay.main_thread)
    rng = random.Random(7)
    moves = {
        "step": lambda at: at + 1 if at + 1 < len(line) else None,
        "reverse step": lambda at: at - 1 if at > 0 else None,
        "next": line.next_in_frame,
        "reverse next": line.previous_in_frame,
        "return": line.exit,
        "reverse return": line.entry,
    }
    times = {name: [] for name in moves}
    for _ in range(int(sys.argv[2])):
        at = rng.randrange(len(line))
        for name, move in moves.items():
            started = time.perf_counter()
            target = move(at)
            if target is not None:
                stop(line, target)
            times[name].append(time.perf_counter() - started)
    print(json.dumps({name: {"median_ms": statistics.median(values) * 1e3, "worst_ms": max(values) * 1e3}
                      for name, values in times.items()} | {
                      "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
'''


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--gigabytes", type=float, default=1.05)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--keep", default=None, help="record into this directory and keep what is there")
    args = parser.parse_args()
    directory = args.keep or tempfile.mkdtemp(prefix="vexa-replay-bench-")
    try:
        script = os.path.join(directory, "workload.py")
        with open(script, "w") as file:
            file.write(WORKLOAD)
        raw = os.path.join(directory, ".vexa", "raw")
        traces = [name for name in os.listdir(raw) if name.endswith(".vexa")] if os.path.isdir(raw) else []
        if not traces:
            rows = int(args.gigabytes * 1e9 / BYTES_PER_ROW)
            started = time.perf_counter()
            subprocess.run([sys.executable, "-m", "vexa", "run", "--no-children", script, str(rows)], cwd=directory,
                           check=True, stdout=subprocess.DEVNULL)
            print(f"recorded {rows:,} rows in {time.perf_counter() - started:.1f} s")
            traces = [name for name in os.listdir(raw) if name.endswith(".vexa")]
        [trace] = traces
        path = os.path.join(raw, trace)
        for stale in (path + ".idx",):
            if os.path.exists(stale):
                os.unlink(stale)
        size = os.path.getsize(path)
        first = _child(_MEASURE_OPEN, path)
        again = _child(_MEASURE_OPEN, path)
        steps = _child(_MEASURE_STEPS, path, str(args.steps))
        events = first["events"]
        scale = 2.26e6 / events
        print(f"trace: {size / 1e9:.2f} GB, {events:,} events ({size / events:,.0f} bytes an event); "
              f"index {os.path.getsize(path + '.idx') / 1e6:.1f} MB")
        print(f"first open: {first['seconds']:.2f} s, CPU {first['cpu']:.2f} s "
              f"({first['seconds'] * scale:.2f} s, CPU {first['cpu'] * scale:.2f} s per 2.26 M events), "
              f"peak RSS {first['rss_mb']:.0f} MB")
        print(f"reopen:     {again['seconds']:.2f} s, CPU {again['cpu']:.2f} s, peak RSS {again['rss_mb']:.0f} MB")
        print(f"steps at {args.steps} random positions (record, stack and locals read at each stop), "
              f"peak RSS {steps.pop('rss_mb'):.0f} MB:")
        for name, figures in steps.items():
            print(f"  {name:<15} median {figures['median_ms']:7.3f} ms   worst {figures['worst_ms']:7.2f} ms")
    finally:
        if args.keep is None:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
