"""The per-run size guard: past max_trace_mb, recording stops, the program goes
on, and the trace so far is saved and says it was cut."""

import subprocess
import sys

from vexa.format import reader
from vexa.store import db

# Megabytes of calls for a second, a pause, then one more call.
BUSY = """
import time

def step(i):
    return i * 2

def after_the_pause():
    return "late"

deadline = time.monotonic() + 1
i = 0
while time.monotonic() < deadline:
    step(i)
    i += 1
time.sleep(3)
after_the_pause()
print("done")
"""


def test_a_trace_past_its_size_limit_is_cut_and_says_so(tmp_path):
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text("max_trace_mb = 2\n")
    (tmp_path / "busy.py").write_text(BUSY)
    result = subprocess.run([sys.executable, "-m", "vexa", "run", "busy.py"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "done\n")
    told = [line for line in result.stderr.splitlines() if "max_trace_mb" in line]
    assert len(told) == 1 and told[0].startswith("vexa: the trace reached max_trace_mb (2.0 MiB): recording stopped")
    assert "raise max_trace_mb in .vexa/config.toml (false: no limit)" in told[0]
    (entry,) = db.list_traces(tmp_path / ".vexa" / "db.sqlite3")
    summary = reader.read_summary(entry.path)
    assert summary.metadata["cut"]["reason"] == "the trace reached max_trace_mb (2.0 MiB)"
    assert 0 < summary.metadata["cut"]["after_seconds"] < 4
    # Recording stopped before the program's end: the last call is not in the trace.
    names = {frame.get("co_name") for _, frame in reader.open_trace(entry.path).iter_frames()}
    assert "step" in names and "after_the_pause" not in names
    shown = subprocess.run([sys.executable, "-m", "vexa", "show", "--limit", "3"], cwd=tmp_path, capture_output=True,
                           text=True, timeout=120)
    assert "cut short: the trace reached max_trace_mb (2.0 MiB)" in shown.stdout
