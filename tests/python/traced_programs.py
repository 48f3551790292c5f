"""Traces of real programs recorded with ``python -m vexa run``, made once per test session.

``example_trace``: examples/orders.py. ``million_event_trace``: a program of
about a million frame events (half a million calls), with one distinctive
call deep inside. ``vexa_cli`` runs the command line.
"""

import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "orders.py"

# A small program the replay debugger and the DAP server are driven over.
SHOP = '''\
def price(item, qty):
    cost = item["unit"] * qty
    if item.get("discount"):
        cost = cost - item["discount"]
    return cost


def checkout(items):
    total = 0
    for item in items:
        total = total + price(item, item["qty"])
    return total


def main():
    items = [{"unit": 5, "qty": 2}, {"unit": 3, "qty": 1, "discount": 10}, {"unit": 7, "qty": 3}]
    result = checkout(items)
    print("total", result)


main()
'''

# 5 rounds of 1000 batches of 49 calls of leaf(): with their batch() calls and
# the rest, 250,013 calls: 500,026 call and return events, plus the generator's
# yield and resume events, about a million in all.
MILLION = textwrap.dedent(
    """
    import sys

    def leaf(i, tag):
        return i * 2 + len(tag)

    def batch(round_, index, size):
        total = 0
        for i in range(size):
            total += leaf(i, "t")
        if round_ == 3 and index == 777:
            needle(round_, "needle-" + sys.argv[1])
        return total

    def needle(round_, label):
        return label.upper()

    def numbers(count):
        for i in range(count):
            yield i

    def main():
        grand = 0
        for round_ in range(5):
            for index in range(1000):
                grand += batch(round_, index, 49)
        for value in numbers(250000):
            grand += value
        return grand

    main()
    """
)


@dataclass(frozen=True)
class Recorded:
    path: Path  # the trace file
    db_path: Path
    trace_id: str


def vexa_cli(cwd, *args, timeout=1800, **kwargs):
    env = dict(os.environ, PYTHONIOENCODING="utf-8", PYTHONDONTWRITEBYTECODE="1", NO_COLOR="")
    env.pop("NO_COLOR")
    return subprocess.run([sys.executable, "-m", "vexa", *args], cwd=cwd, capture_output=True, text=True, env=env,
                          timeout=timeout, **kwargs)


def record(directory: Path, script: Path, *args: str, config: str = "") -> Recorded:
    """Runs ``script`` under Vexa in ``directory`` (with ``config`` as its
    .vexa/config.toml, when given) and gives the trace it saved."""
    from vexa.store import db

    directory.mkdir(parents=True, exist_ok=True)
    if config:
        (directory / ".vexa").mkdir(exist_ok=True)
        (directory / ".vexa" / "config.toml").write_text(config)
    db_path = directory / ".vexa" / "db.sqlite3"
    before = {entry.trace_id for entry in db.list_traces(db_path)} if db_path.exists() else set()
    result = vexa_cli(directory, "run", str(script), *args)
    assert result.returncode == 0, result.stderr
    (entry,) = [entry for entry in db.list_traces(db_path) if entry.trace_id not in before]
    return Recorded(entry.path, db_path, entry.trace_id)


@pytest.fixture(scope="session")
def example_trace(tmp_path_factory):
    return record(tmp_path_factory.mktemp("example"), EXAMPLE)


@pytest.fixture(scope="session")
def million_event_trace(tmp_path_factory):
    directory = tmp_path_factory.mktemp("million")
    script = directory / "million.py"
    script.write_text(MILLION)
    return record(directory, script, "in-the-haystack")
