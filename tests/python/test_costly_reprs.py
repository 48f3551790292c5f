"""The costly-repr guard: a type whose __repr__ walks a whole tree is recorded
in the short form after a while, and the run says so once."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from vexa import _vexa
from vexa.format import reader
from vexa.reading import calltree
from vexa.store import db

PROGRAM = textwrap.dedent(
    """
    class Tree:
        def __init__(self, children=(), label="leaf"):
            self.children, self.label = list(children), label

        def __repr__(self):  # the whole subtree, as parse trees print themselves
            return f"Tree({self.label!r}, {self.children!r})"

    class Point:
        def __init__(self, x):
            self.x = x

        def __repr__(self):
            return f"Point({self.x})"

    def build(depth):
        return Tree([build(depth - 1), build(depth - 1)], f"d{depth}") if depth else Tree()

    def visit(node, point):
        return len(node.children) + point.x

    root = build(9)
    total = 0
    for i in range(300):
        total += visit(root, Point(i))
    print("total", total)
    """
)


def run(cwd, *args):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, env=env, timeout=300)


def calls_of(cwd, name, event="call"):
    """The records of ``name``'s calls (or returns), decoded by the host reader."""
    (entry,) = db.list_traces(cwd / ".vexa" / "db.sqlite3")
    with reader.stream_trace(entry.path) as stream:
        return [record for token in stream.thread_tokens() for record in calltree.records(stream, token)
                if record.get("co_name") == name and record.get("event") == event]


def test_a_tree_walking_repr_goes_short_and_is_named_once(tmp_path):
    (tmp_path / "tree.py").write_text(PROGRAM)
    plain = run(tmp_path, "tree.py")
    traced = run(tmp_path, "-m", "vexa", "run", "tree.py")
    assert (traced.stdout, traced.returncode) == (plain.stdout, 0)
    told = [line for line in traced.stderr.splitlines() if "[repr] full" in line]
    assert told == [
        "vexa: the reprs of __main__.Tree took over 20 µs or 4 KiB each, so later values of that type were recorded "
        "in the short form \"<Type object ADDRESS>\"; to record their full reprs, set in .vexa/config.toml: "
        "[repr] full = [\"__main__.Tree\"]"]
    # build() returns the tree bottom up, its subtrees growing; then visit()
    # is given the whole tree 300 times. Full reprs until the type's reprs
    # went over the budget, the short form from then on.
    built = [str(record["arg"]) for record in calls_of(tmp_path, "build", "return")]
    visits = calls_of(tmp_path, "visit")
    assert len(built) == 1023 and len(visits) == 300
    texts = built + [str(call["locals"]["node"]) for call in visits]
    assert texts[0] == "Tree('leaf', [])"
    switched = next(index for index, text in enumerate(texts) if not text.startswith("Tree("))
    assert 0 < switched < len(built) + 100
    assert all(re.fullmatch(r"<Tree object \d+>", text) for text in texts[switched:])
    # A cheap repr keeps being recorded in full.
    assert [str(call["locals"]["point"]) for call in visits] == [f"Point({i})" for i in range(300)]


@pytest.mark.parametrize("full", ['["__main__.Tree"]', '["*"]'])
def test_full_reprs_when_asked_for(tmp_path, full):
    (tmp_path / "tree.py").write_text(PROGRAM)
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text(f"[repr]\nfull = {full}\n")
    traced = run(tmp_path, "-m", "vexa", "run", "tree.py")
    assert traced.returncode == 0 and "[repr] full" not in traced.stderr
    assert all(str(call["locals"]["node"]).startswith("Tree('d9'") for call in calls_of(tmp_path, "visit"))


def test_the_guard_is_told_through_the_module():
    assert _vexa._costly_reprs(full=[]) == {"types": [], "mean_ns": 20_000, "mean_bytes": 4096}
    with pytest.raises(TypeError):
        _vexa._costly_reprs(full=[1])
