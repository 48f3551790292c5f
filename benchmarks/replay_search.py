"""The replay engine's searches over a long frame: values at its end, a conditional breakpoint, find, history.

    python benchmarks/replay_search.py [--rows 50000] [--trace PATH]

Records (python -m vexa run, in a temporary directory, assignments included) a
loop of --rows rows in one frame, each assigning ``index`` and ``total`` and
calling a small function, unless --trace names such a trace. Then, after the
index is built (not timed here; benchmarks/replay_index.py times it):

- locals at the frame's last event (first ask, and again after a stop elsewhere);
- a conditional breakpoint at the small function, ``index == rows - 1``, from the start;
- ``find total < 0 or index == rows - 2`` from the start, and ``rfind index == 1`` from the end;
- ``history total`` at the frame's end.

Goal: each <= 50 ms where feasible.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WORKLOAD = '''
import sys

def check(index, name):
    return len(name) + index

def main(count):
    total = 0
    for index in range(count):
        total += check(index, "row")
    return total

main(int(sys.argv[1]))
'''


def timed(label: str, work):
    started = time.perf_counter()
    result = work()
    print(f"{label:<58} {(time.perf_counter() - started) * 1e3:9.1f} ms")
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--trace", type=Path, default=None)
    options = parser.parse_args()
    from vexa.reading.replay import ExpressionError, Replay, evaluate, parse

    with tempfile.TemporaryDirectory() as directory:
        trace = options.trace
        if trace is None:
            (Path(directory) / "loop.py").write_text(WORKLOAD)
            (Path(directory) / ".vexa").mkdir()
            (Path(directory) / ".vexa" / "config.toml").write_text("line_events = true\n")
            subprocess.run([sys.executable, "-m", "vexa", "run", "loop.py", str(options.rows)], cwd=directory,
                           check=True, capture_output=True)
            (trace,) = (Path(directory) / ".vexa" / "raw").glob("*.vexa")
        with Replay(trace) as replay:
            line = replay.timeline(replay.main_thread)
            main_entry = next(at for at in line.positions(0, True) if line.function(at).endswith("main"))
            end = line.exit(main_entry)
            last = line.previous_in_frame(end)
            assigned = sum(1 for at in range(main_entry, end) if line.kind(at) == "assign" and line.entry(at) == main_entry)
            print(f"trace: {trace.stat().st_size / 1e6:.1f} MB, {len(line):,} events, "
                  f"{assigned:,} assignments in main")
            timed("locals at main's last event", lambda: line.locals_at(last))
            line.locals_at(main_entry + 1)
            timed("  again, after a stop at its start", lambda: line.locals_at(last))

            def holding(text):
                tree = parse(text)

                def holds(values):
                    try:
                        return bool(evaluate(tree, values))
                    except ExpressionError:
                        return False
                return holds

            rows = options.rows
            condition = holding(f"index == {rows - 1}")
            calls = line.functions_matching("check")
            hit = timed(f"breakpoint check if index == {rows - 1} (from the start)",
                        lambda: next(at for at in line.scan(0, True, calls=calls) if condition(line.locals_at(at))))
            assert line.locals_at(hit)["index"] == rows - 1
            timed("breakpoint check, unconditional, from the start (its first hit)",
                  lambda: next(line.scan(0, True, calls=calls)))
            timed(f"find total < 0 or index == {rows - 2} (from the start)",
                  lambda: next(line.search(0, True, holding(f"total < 0 or index == {rows - 2}"))))
            timed("rfind index == 1 (from the end)", lambda: next(line.search(len(line) - 1, False, holding("index == 1"))))
            changes = timed("history total (at main's end)", lambda: line.history(last, "total"))
            print(f"  ({len(changes):,} values)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
