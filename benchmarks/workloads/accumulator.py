"""A CSV report script that passes its growing accumulator to a helper for every row.

The accumulator is a dict of a few hundred keys holding sets of strings; by the
end it holds 20,000 distinct strings. Each of the 20,000 rows goes through
`add_row(totals, row)`, so a tracer that records arguments sees the whole
accumulator on every call.
"""

import csv
import datetime
import io
import re

ROWS = 20_000
REGIONS = 300
ORDER = re.compile(r"ord-(\d{6})")


def make_csv():
    out = io.StringIO()
    writer = csv.writer(out)
    writer.writerow(["order", "date", "region", "customer", "amount"])
    start = datetime.date(2024, 1, 1)
    for i in range(ROWS):
        writer.writerow([
            f"ord-{i:06d}",
            (start + datetime.timedelta(days=i % 366)).isoformat(),
            f"region-{(i * 7919) % REGIONS:03d}",
            f"cust-{i:05d}",
            f"{(i % 997) * 1.25:.2f}",
        ])
    return out.getvalue()


# The input file, made once at import so that the timed run is the report itself.
CSV_TEXT = make_csv()


def add_row(totals, row):
    region = row["region"].strip().lower()
    customers = totals.setdefault(region, set())
    customers.add(row["customer"].strip())
    return len(customers)


def report(totals, revenue, months):
    lines = [f"{region},{len(customers)},{revenue[region]:.2f}" for region, customers in sorted(totals.items())]
    lines.extend(f"{month},{count}" for month, count in sorted(months.items()))
    return "\n".join(lines)


def run():
    totals = {}
    revenue = {}
    months = {}
    for row in csv.DictReader(io.StringIO(CSV_TEXT)):
        if ORDER.fullmatch(row["order"]) is None:
            continue
        add_row(totals, row)
        month = datetime.date.fromisoformat(row["date"]).strftime("%Y-%m")
        months[month] = months.get(month, 0) + 1
        region = row["region"].strip().lower()
        revenue[region] = revenue.get(region, 0.0) + float(row["amount"].replace(",", ""))
    return report(totals, revenue, months)
