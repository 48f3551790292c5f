"""``vexa show`` and ``vexa traces`` on traces made of hand-written frame records."""

import os
import re
import subprocess
import sys
import time

import msgpack
import pytest

from vexa.format import container
from vexa.reading.show import render_trace, short
from vexa.serialize import FailedRepr, ReprText, TruncatedValue
from vexa.store import db

TRACE_ID = "trc_01ARYZ6S410000000000000000"
CLOCK = iter(range(1000))


def repr_ext(text):
    return msgpack.ExtType(0, text.encode())


def record(event, name, line, frame_id, *, value=None, exception=None, local_values=None, **extra):
    data = {
        "path": f"src/shop/orders.py:{line}",
        "co_name": name,
        "qualname": f"shop.orders.{name}",
        "event": event,
        "frame_id": f"frm_{frame_id:026d}",
    }
    if exception is not None:
        data["exception"] = repr_ext(exception)
    else:
        data["arg"] = value
    data["locals"] = local_values
    data["timestamp"] = 1700000000.0 + next(CLOCK) / 1000
    data["type"] = "frame"
    data["user_code_call_site"] = None
    data.update(extra)
    return msgpack.packb(data)


MAIN = [
    record("call", "main", 10, 1, local_values={}),
    msgpack.packb({"frame_id": "frm_" + "9" * 26, "timestamp": 1.0, "user_code_call_site": None,
                   "type": "django_request", "method": "GET", "path_info": "/orders"}),
    record("call", "load", 20, 2, local_values={"path": "orders.csv", "shared": msgpack.ExtType(9, bytes(4))}),
    record("return", "load", 24, 2, value=[repr_ext("Order(id=1)"), 2], local_values={}),
    record("call", "items", 30, 3, local_values={}),
    record("yield", "items", 31, 3, value=repr_ext("Item('apple')")),
    record("resume", "items", 31, 3),
    record("return", "items", 32, 3, value=None),
    record("call", "parse", 40, 4, local_values={"text": "x"}),
    record("unwind", "parse", 41, 4, exception="ValueError('bad quantity')"),
    msgpack.packb({"path": "src/shop/orders.py:12", "co_name": "main", "qualname": "shop.orders.main",
                   "event": "line", "frame_id": "frm_" + "1".zfill(26), "timestamp": 2.0, "type": "frame",
                   "assign": msgpack.ExtType(6, msgpack.packb(["total", 42]))}),
    msgpack.packb({"type": "subtree_flushed", "frame_id": "frm_" + "8" * 26, "co_name": "tick",
                   "flushed_trace_id": "trc_01ARYZ6S41FLUSHED000000000", "flushed_bytes": 123456,
                   "flushed_segment_count": 3, "timestamp": 3.0}),
    record("return", "main", 14, 1, value=None, values_omitted="stack_limit", local_values={}),
]
WORKER = [
    record("call", "work", 50, 5, local_values={"n": 3}),
    record("return", "work", 51, 5, value=9),
]


def thread_record(key, name, token):
    return token, msgpack.packb({"thread_id": key, "name": name, "ident": token, "native_id": token,
                                 "daemon": False, "is_alive": True})


def build_trace():
    metadata = container.metadata_payload(
        trace_id=TRACE_ID, trace_name="checkout", current_thread_id="native_1", timestamp=1700000000.0,
        root_trace_id=TRACE_ID, source="python -m vexa run shop.py", config={},
    )
    return container.build_container(
        TRACE_ID, 1700000000.0, {"native_1": MAIN, "native_2": WORKER},
        values=[(0, msgpack.packb("a long shared string"))],
        thread_records=[thread_record("native_1", "MainThread", 1), thread_record("native_2", "worker-1", 2)],
        metadata=metadata,
    )


@pytest.fixture
def trace_file(tmp_path):
    path = tmp_path / f"{TRACE_ID}.vexa"
    path.write_bytes(build_trace())
    return path


def line_of(text, start):
    (match,) = [line for line in text.splitlines() if line.lstrip("│ ").startswith(start)]
    return match


def test_render_trace(trace_file):
    text = render_trace(trace_file)
    lines = text.splitlines()
    assert lines[0].startswith(f"Trace {TRACE_ID} 'checkout'  recorded ")
    assert "  python -m vexa run shop.py" in lines
    main_at, worker_at = lines.index("Thread MainThread (native_1)"), lines.index("Thread worker-1 (native_2)")
    assert main_at < worker_at
    main_section = "\n".join(lines[main_at:worker_at])

    assert re.search(r"→ main\(\) +src/shop/orders\.py:10$", line_of(main_section, "→ main"))
    assert "load(path='orders.csv', shared='a long shared string')" in line_of(main_section, "→ load")
    assert line_of(main_section, "→ load").startswith("  │ → ")  # nested one level under main
    returned = line_of(main_section, "← load")
    assert re.search(r"← load = \[Order\(id=1\), 2\] +src/shop/orders\.py:24 +1\.000 ms$", returned)
    assert "⇠ items yielded Item('apple')" in main_section
    assert line_of(main_section, "↻ items").endswith("src/shop/orders.py:31")
    assert re.search(r"✗ parse raised ValueError\('bad quantity'\) +src/shop/orders\.py:41 +1\.000 ms", main_section)
    assert "• django_request: method='GET', path_info='/orders'" in main_section
    assert "· total = 42" in main_section
    assert "⋯ 3 calls of tick moved to trace trc_01ARYZ6S41FLUSHED000000000, 123,456 bytes" in main_section
    assert re.search(r"← main = None  \(values omitted: stack limit\) +src/shop/orders\.py:14", main_section)
    assert re.search(r"← work = 9 +src/shop/orders\.py:51", "\n".join(lines[worker_at:]))

    # The file:line column lines up across the thread's frame records.
    columns = {line.index("orders.py:") for line in lines[main_at:worker_at] if "orders.py:" in line}
    assert len(columns) == 1


def test_recovered_prefix_renders_with_a_warning(tmp_path):
    data = build_trace()
    path = tmp_path / "prefix.vexa"
    # Cut the container inside its thread records: no metadata, index or footer.
    cut = data.index(b"VR3\x00\x02") + 10
    path.write_bytes(data[:cut])
    text = render_trace(path)
    assert text.startswith("warning: incomplete trace (no footer")
    assert "warning: the last record, at offset" in text
    assert f"Trace {TRACE_ID}  recorded " in text
    assert "Thread ? (token 1)" in text and "← load = [Order(id=1), 2]" in text


@pytest.mark.parametrize(
    "value, shown",
    [
        (ReprText("Order(id=1)"), "Order(id=1)"),
        ([ReprText("A()"), "b"], "[A(), 'b']"),
        (FailedRepr("shop.Broken"), "<shop.Broken object (its repr failed)>"),
        (TruncatedValue("list exceeded max_value_mb (1048576 bytes); raise max_value_mb ..."),
         "<list exceeded max_value_mb (1048576 bytes)>"),
        (ReprText("multi\nline"), "multi\\nline"),  # a repr stays on one line
    ],
)
def test_short_values(value, shown):
    assert short(value) == shown


class Broken:
    def __repr__(self):
        raise RuntimeError("no repr")


class Point:
    def __repr__(self):
        return "Point(1, 2)"


def test_values_from_the_native_encoder_render_readably(tmp_path):
    from datetime import date

    from vexa import _vexa

    pair = [1, 2]
    local_values = {
        "point": Point(), "broken": Broken(), "when": date(2024, 5, 1), "tags": (1, "a"), "huge": 2**70,
        "repeated": [pair] * 1100,  # past the encoder's container count: later copies are back-references
    }
    fields = [("path", "app.py:3"), ("co_name", "f"), ("qualname", "app.f"), ("event", "call"),
              ("frame_id", "frm_" + "1" * 26), ("arg", None), ("locals", _vexa._native_dump_msgpack(local_values)),
              ("timestamp", 1.0), ("type", "frame"), ("user_code_call_site", None)]
    raw = b"\x8a" + b"".join(msgpack.packb(k) + (v if isinstance(v, bytes) else msgpack.packb(v)) for k, v in fields)
    assert msgpack.ExtType(11, (0).to_bytes(4, "big")) in msgpack.unpackb(raw)["locals"]["repeated"]
    path = tmp_path / "t.vexa"
    path.write_bytes(container.build_container(TRACE_ID, 1.0, {"native_1": [raw]}, metadata=b"\x80"))
    call = line_of(render_trace(path), "→ f(")
    assert "point=Point(1, 2)" in call
    assert f"broken=<{__name__}.Broken object (its repr failed)>" in call
    assert "when=datetime.date(2024, 5, 1), tags=(1, 'a'), huge=1180591620717411303424" in call
    assert "repeated=[[1, 2], [1, 2], [1, 2], [1, 2], [1, 2], [1, 2], ...]" in call


def run_cli(db_path, *args):
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, "-m", "vexa", "--db", str(db_path), *args], capture_output=True,
                          text=True, env=env, timeout=60)


def test_cli_traces_and_show(db_path):
    db.save_v3_trace_chunks(TRACE_ID, (build_trace(),), db_path=db_path, ignore_errors=True, timeout=5)

    listing = run_cli(db_path, "traces")
    assert listing.returncode == 0, listing.stderr
    (row,) = [line for line in listing.stdout.splitlines() if line.startswith(TRACE_ID)]
    assert "2023-11-1" in row  # recorded at the container's start time (local time zone)
    assert row.split()[-2:] == ["2", "checkout"]

    shown = run_cli(db_path, "show", TRACE_ID[:12])
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout == render_trace(db.find_trace(TRACE_ID, db_path).path)

    (db_path.parent / "raw" / f"{TRACE_ID}.vexa").write_bytes(b"not a trace")
    broken = run_cli(db_path, "show")
    assert broken.returncode == 1 and "cannot read trace" in broken.stderr
    listing = run_cli(db_path, "traces")  # an unreadable file is still listed, without name or threads
    assert listing.returncode == 0 and listing.stdout.splitlines()[1].split()[0] == TRACE_ID


def test_lines_stream_out_before_the_alignment_window_is_full(monkeypatch):
    from vexa.reading import show

    pulled = []

    def rows():
        # A filter that finds a row, then reads on for a long time before the next.
        for index in range(5):
            pulled.append(index)
            yield (f"→ f{index}()", f"pkg/mod.py:{index}", "")
            if index == 1:
                time.sleep(0.5)

    monkeypatch.setattr(show, "_ALIGN_WAIT", 0.1)
    lines = show._align(rows())
    assert next(lines).startswith("→ f0()") and pulled == [0, 1, 2]  # not all five
    assert len(list(show._align(rows(), window=2))) == 5


@pytest.mark.parametrize("recorded, shown", [
    ("app/models.py:12", "app/models.py:12"),
    ("/venv/lib/python3.12/site-packages/black/linegen.py:40", "black/linegen.py:40"),
    ("/usr/lib/python3.12/json/__init__.py:231", "json/__init__.py:231"),
    ("/srv/other/tool.py:3", "/srv/other/tool.py:3"),
])
def test_files_are_shown_so_that_they_can_be_told_apart(recorded, shown):
    from vexa.reading import show

    assert show._short_path(recorded) == shown
