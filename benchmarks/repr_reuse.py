"""Repr reuse: a workload that passes a handful of user objects with moderately
expensive __repr__s (dataclasses and hand-written ones) through many calls,
recorded with reuse on and off, in CPU time (min of several runs, each in a
fresh process), against the same workload untraced; and the hit rate.

    python benchmarks/repr_reuse.py [--calls 4000] [--runs 3]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import dataclasses, json, os, sys, time

calls, mode = int(sys.argv[1]), sys.argv[2]

@dataclasses.dataclass
class Address:
    street: str
    city: str
    zip_code: str

@dataclasses.dataclass
class Customer:
    name: str
    email: str
    address: Address
    tags: list
    scores: dict

class Order:
    def __init__(self, number, customer, lines):
        self.number = number
        self.customer = customer
        self.lines = lines
        self.state = "open"

    def __repr__(self):
        return f"Order(#{self.number}, {self.state}, customer={self.customer!r}, lines={self.lines!r})"

class Money:
    __slots__ = ("amount", "currency")

    def __init__(self, amount, currency):
        self.amount = amount
        self.currency = currency

    def __repr__(self):
        return "Money({:.2f} {})".format(self.amount, self.currency)

def customer(i):
    return Customer(f"customer {i}", f"c{i}@example.com", Address(f"{i} Main Street", "Springfield", f"{10000 + i}"),
                    [f"tag{j}" for j in range(8)], {f"k{j}": j * 1.5 for j in range(8)})

orders = [Order(i, customer(i), [(f"item {j}", Money(j * 3.25, "EUR")) for j in range(6)]) for i in range(4)]
money = Money(12.5, "EUR")

def price(order, total):
    return total

def handle(order, money):
    return price(order, money)

def workload():
    for i in range(calls):
        handle(orders[i % len(orders)], money)

from vexa import _vexa
from vexa.recording import monitoring
monitor = monitoring.create_monitor(os.path.join(os.path.dirname(__file__), "db.sqlite3"), {}, "benchmark")
_vexa._repr_reuse_stats(reset=True)
if mode != "untraced":
    monitoring.activate_monitoring(monitor)
start = time.process_time()
workload()
elapsed = time.process_time() - start
if mode != "untraced":
    monitoring.deactivate_monitoring(monitor)
print(json.dumps({"cpu": elapsed, "stats": _vexa._repr_reuse_stats()}))
os._exit(0)
"""


def run(calls: int, mode: str) -> dict:
    env = dict(os.environ)
    env.pop("VEXA_REPR_REUSE", None)
    if mode == "off":
        env["VEXA_REPR_REUSE"] = "0"
    with tempfile.TemporaryDirectory() as directory:
        script = os.path.join(directory, "child.py")
        with open(script, "w") as out:
            out.write(CHILD)
        completed = subprocess.run([sys.executable, script, str(calls), mode], env=env, capture_output=True, text=True,
                                   check=True)
    return json.loads(completed.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=4000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    best = {}
    stats = None
    for _ in range(args.runs):
        for mode in ("untraced", "off", "on"):
            result = run(args.calls, mode)
            best[mode] = min(best.get(mode, float("inf")), result["cpu"])
            if mode == "on":
                stats = result["stats"]
    requests = stats["python_reprs"]
    print(f"{args.calls} calls, CPU seconds (best of {args.runs}):")
    print(f"  untraced        {best['untraced']:.4f}")
    print(f"  reuse off       {best['off']:.4f}  ({best['off'] / best['untraced']:.1f}x untraced)")
    print(f"  reuse on        {best['on']:.4f}  ({best['on'] / best['untraced']:.1f}x untraced)")
    print(f"  on / off        {best['on'] / best['off']:.3f}")
    print(f"  hit rate        {stats['hits']}/{requests} = {100 * stats['hits'] / max(requests, 1):.1f}% of Python reprs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
