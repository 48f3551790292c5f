"""Repr reuse: a workload that passes user objects with moderately expensive
__repr__s through many calls, recorded with reuse on and off, in CPU time (min
of several runs, each in a fresh process), against the same workload
untraced; and the hit rate, overall and per class (from a run with the
per-type statistics on). The objects are real-style classes: dataclasses
(one holding a named tuple and an enum), hand-written reprs, a class whose
repr calls a helper method and uses len() and isinstance(), one that formats
properties, an ORM-like model whose repr formats str(self), and enum members
held by a plain container.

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
import collections, dataclasses, enum, json, os, sys, time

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

Point = collections.namedtuple("Point", "lat lon")

class Status(enum.Enum):
    ACTIVE = "active"
    CLOSED = "closed"

class Priority(enum.IntEnum):
    LOW = 1
    HIGH = 2

@dataclasses.dataclass
class Shipment:
    origin: Point
    target: Point
    status: Status
    priority: Priority

class Invoice:
    def __init__(self, number, amounts):
        self.number = number
        self.amounts = amounts

    def summary(self):
        return f"{len(self.amounts)} lines"

    def __repr__(self):
        return f"Invoice(#{self.number}, {self.summary()}, list={isinstance(self.amounts, list)})"

class Account:
    def __init__(self, owner, balance):
        self._owner = owner
        self._balance = balance

    @property
    def owner(self):
        return self._owner

    @property
    def balance(self):
        return self._balance

    def __repr__(self):
        return f"Account(owner={self.owner!r}, balance={self.balance:.2f})"

class Model:
    def __init__(self, id, name):
        self.id = id
        self.name = name

    @property
    def pk(self):
        return self.id

    def __str__(self):
        return "%s object (%s)" % (self.__class__.__name__, self.pk)

    def __repr__(self):
        return "<%s: %s>" % (self.__class__.__name__, self)

class Holder:
    def __init__(self, *items):
        self.items = items

    def __repr__(self):
        return f"Holder{self.items!r}"

def customer(i):
    return Customer(f"customer {i}", f"c{i}@example.com", Address(f"{i} Main Street", "Springfield", f"{10000 + i}"),
                    [f"tag{j}" for j in range(8)], {f"k{j}": j * 1.5 for j in range(8)})

orders = [Order(i, customer(i), [(f"item {j}", Money(j * 3.25, "EUR")) for j in range(6)]) for i in range(4)]
money = Money(12.5, "EUR")
others = [Shipment(Point(52.5, 13.4), Point(48.1, 11.6), Status.ACTIVE, Priority.HIGH),
          Invoice(7, [1.5, 2.5, 3.5]), Account("ada", 12.75), Model(42, "answer"),
          Holder(Status.CLOSED, Priority.LOW)]

def price(order, total, other):
    return total

def handle(order, money, other):
    return price(order, money, other)

def workload():
    for i in range(calls):
        handle(orders[i % len(orders)], money, others[i % len(others)])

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
    for name in ("VEXA_REPR_REUSE", "VEXA_REPR_REUSE_STATS", "VEXA_REPR_REUSE_VERIFY"):
        env.pop(name, None)
    if mode == "off":
        env["VEXA_REPR_REUSE"] = "0"
    if mode == "stats":
        env["VEXA_REPR_REUSE_STATS"] = "1"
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
    per_type = run(args.calls, "stats")["stats"]
    requests = stats["python_reprs"]
    print(f"{args.calls} calls, CPU seconds (best of {args.runs}):")
    print(f"  untraced        {best['untraced']:.4f}")
    print(f"  reuse off       {best['off']:.4f}  ({best['off'] / best['untraced']:.1f}x untraced)")
    print(f"  reuse on        {best['on']:.4f}  ({best['on'] / best['untraced']:.1f}x untraced)")
    print(f"  on / off        {best['on'] / best['off']:.3f}")
    print(f"  hit rate        {stats['hits']}/{requests} = {100 * stats['hits'] / max(requests, 1):.1f}% of Python reprs")
    refused = per_type["uncertifiable_reasons"]
    print(f"  refusals        {dict(sorted(refused.items(), key=lambda item: -item[1])) or 'none'}")
    # Per class: [hits, ns, deopts, ns, records, ns, plain, ns, -, -, saved ns].
    print("  per class (a separate run with timings on): hits / requests, ms in reprs, ms saved")
    for name, row in sorted(per_type["per_type"].items()):
        asked = row[0] + row[2] + row[4] + row[6]
        spent = (row[1] + row[3] + row[5] + row[7]) / 1e6
        print(f"    {name:14} {row[0]:6}/{asked:<6} {100 * row[0] / max(asked, 1):5.1f}%  {spent:8.2f}  {row[10] / 1e6:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
