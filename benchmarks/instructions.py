"""Instructions Vexa adds per recorded event, counted by callgrind: a precise
before/after figure for changes to the event path, unaffected by other load
on the machine (wall-clock ratios are run.py's job).

Each workload runs at two sizes, untraced and recorded; fixed costs (start-up,
imports) cancel out in the differences, and the process leaves right after
recording (finishing the trace is not part of the per-event cost):

    added per event = ((vexa(large) - vexa(small)) - (untraced(large) - untraced(small)))
                      / (events(large) - events(small))

    python benchmarks/instructions.py [--workloads fib,methods]   (needs valgrind)
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile

CHILD = r"""
import os, sys
workload, size, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

class Vector:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def add(self, other):
        return Vector(self.x + other.x, self.y + other.y)

def methods(n):
    total = Vector(0, 0)
    step = Vector(1, 2)
    for _ in range(n):
        total = total.add(step)
    return total

run = {"fib": lambda: fib(size), "methods": lambda: methods(size)}[workload]
from vexa.config import merge_config
from vexa.recording import monitoring
# The parent's temporary directory, removed by the parent. The configuration
# `vexa run` starts from, so that the count is what a user pays.
monitor = monitoring.create_monitor(os.path.join(os.path.dirname(__file__), "db.sqlite3"),
                                    merge_config({}, "benchmark"), "benchmark")
if mode == "vexa":
    monitoring.activate_monitoring(monitor)
run()
if mode == "vexa":
    monitoring.deactivate_monitoring(monitor)
os._exit(0)
"""

# workload -> (small size, large size, events recorded at a size)
WORKLOADS = {
    "fib": (15, 20, lambda n: 2 * (2 * fibonacci(n + 1) - 1)),
    "methods": (2000, 12000, lambda n: 2 + 4 * n + 2 * 2),
}


def fibonacci(n: int) -> int:
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a


def instructions(workload: str, size: int, mode: str) -> int:
    with tempfile.TemporaryDirectory() as directory:
        script = os.path.join(directory, "child.py")
        with open(script, "w") as out:
            out.write(CHILD)
        completed = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, script, workload,
             str(size), mode],
            capture_output=True, text=True, check=True,
        )
    found = re.search(r"Collected : (\d+)", completed.stderr)
    if not found:
        raise SystemExit(completed.stderr)
    return int(found.group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workloads", default="fib,methods")
    args = parser.parse_args()
    for workload in args.workloads.split(","):
        small, large, events = WORKLOADS[workload]
        counts = {(mode, size): instructions(workload, size, mode) for mode in ("untraced", "vexa") for size in (small, large)}
        added = (counts["vexa", large] - counts["vexa", small]) - (counts["untraced", large] - counts["untraced", small])
        print(f"{workload}: {added / (events(large) - events(small)):.0f} instructions added per recorded event "
              f"(Python {sys.version_info[0]}.{sys.version_info[1]})")


if __name__ == "__main__":
    main()
