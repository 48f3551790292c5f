"""Realistic code that spends most of its time in the standard library: json, re, datetime."""

import datetime
import json
import re

LINE = re.compile(r"(?P<day>\d{4}-\d{2}-\d{2}) (?P<level>[A-Z]+) (?P<user>\w+): (?P<message>.*)")


def make_log(lines):
    base = datetime.date(2024, 1, 1)
    levels = ["INFO", "WARN", "ERROR"]
    return [
        f"{base + datetime.timedelta(days=i % 60)} {levels[i % 3]} user{i % 17}: request {i} took {i % 97} ms"
        for i in range(lines)
    ]


def parse(line):
    match = LINE.match(line)
    if match is None:
        return None
    record = match.groupdict()
    record["day"] = datetime.date.fromisoformat(record["day"])
    return record


def summarise(records):
    by_user = {}
    for record in records:
        entry = by_user.setdefault(record["user"], {"errors": 0, "days": set()})
        if record["level"] == "ERROR":
            entry["errors"] += 1
        entry["days"].add(record["day"].isoformat())
    return {user: {"errors": e["errors"], "days": sorted(e["days"])} for user, e in by_user.items()}


def run_once():
    records = [parse(line) for line in make_log(3000)]
    # Summarised in batches, as a log is read: VizTracer-with-args slows down
    # quadratically with the size of one batch, which is not what is measured here.
    batches = [records[i : i + 50] for i in range(0, len(records), 50)]
    reports = [json.dumps(summarise(batch), sort_keys=True) for batch in batches]
    return sum(len(json.loads(report)) for report in reports)


def run():
    # Repeated so that an untraced run lasts well over 100 ms.
    return [run_once() for _ in range(7)]
