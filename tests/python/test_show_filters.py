"""``vexa show`` filters and streaming, on traces of real programs."""

import re
import subprocess
import sys

import pytest

from traced_programs import vexa_cli
from vexa.format import reader
from vexa.reading.show import ShowOptions, render_trace


def tree(text):
    """The call-tree lines of ``show`` output, without the two-space margin."""
    return [line[2:] for line in text.splitlines() if line.startswith("  ") and line[2:3] in "→←✗⇠↻⚡│•·⋯"]


def span_depths(path):
    """(depth, event, co_name) of every frame event, computed straight from the container."""
    rows, stack = [], []
    for _, record in reader.open_trace(path).iter_frames():
        if record["event"] in ("call", "resume", "throw"):
            rows.append((len(stack), record["event"], record["co_name"]))
            stack.append(record["frame_id"])
        else:
            stack.pop()
            rows.append((len(stack), record["event"], record["co_name"]))
    return rows


def test_function_shows_exactly_the_subtrees_of_matching_calls(example_trace):
    lines = tree(render_trace(example_trace.path, ShowOptions(function="parse_quantity")))
    expected = [(e, n) for _, e, n in span_depths(example_trace.path) if n == "parse_quantity"]
    assert len(expected) == 8
    assert [line.split()[0] for line in lines] == ["→" if e == "call" else "←" if e == "return" else "✗"
                                                    for e, _ in expected]
    assert all(not line.startswith("│") for line in lines)  # each sub-tree is shown from its root
    assert "✗ parse_quantity raised ValueError(\"invalid literal for int() with base 10: 'x'\")" in "\n".join(lines)

    # A pattern matches qualified names, and a sub-tree keeps everything inside it.
    fib = tree(render_trace(example_trace.path, ShowOptions(function="Order.*")))
    assert fib[0].startswith("→ Order.__init__(") and any(line.startswith("│ ⇠ Order.total.<locals>.<genexpr>")
                                                          for line in fib)


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_depth_keeps_the_calls_nested_at_most_that_deep(example_trace, depth):
    lines = tree(render_trace(example_trace.path, ShowOptions(depth=depth)))
    expected = [d for d, _, _ in span_depths(example_trace.path) if d < depth]
    assert [line.count("│ ") for line in lines] == expected


def test_grep_shows_matching_calls_with_their_callers(example_trace):
    lines = tree(render_trace(example_trace.path, ShowOptions(grep="'x'")))
    names = [re.sub(r"\s{2,}.*", "", line) for line in lines]
    assert names == [
        "→ <module>()",
        "│ → main()",
        "│ │ ↻ read_items",
        "│ │ │ → parse_quantity(text='x')",
        "│ │ │ ✗ parse_quantity raised ValueError(\"invalid literal for int() with base 10: 'x'\")",
        "│ │ ⇠ read_items yielded Item(name='melon', price=3.0, quantity=4)",
        "│ ← main = None",
        "← <module> = None",
    ]
    # A return value matches too; its call line comes out with it.
    returned = tree(render_trace(example_trace.path, ShowOptions(grep="23.6", function="main")))
    assert [re.sub(r"\s{2,}.*", "", line) for line in returned] == [
        "→ main()", "│ → make_tax.<locals>.tax(amount=118.0, rate=0.2)", "│ ← make_tax.<locals>.tax = 23.6",
        "← main = None"]


def test_limit_no_values_and_threads(example_trace):
    text = render_trace(example_trace.path, ShowOptions(limit=5, values=False))
    lines = tree(text)
    assert [re.sub(r"\s{2,}.*", "", line) for line in lines] == [
        "→ <module>()", "│ → Item()", "│ ← Item", "│ → Order()", "│ ← Order"]
    assert text.rstrip().endswith("(stopped after 5 lines; narrow the output with --thread, --function, --grep "
                                  "or --depth)")
    assert "✗ parse_quantity raised  " in render_trace(example_trace.path, ShowOptions(values=False))

    assert tree(render_trace(example_trace.path, ShowOptions(threads=("Main*",)))) == tree(
        render_trace(example_trace.path))
    assert "(no thread matches --thread)" in render_trace(example_trace.path, ShowOptions(threads=("worker",)))


def test_colour_only_when_asked_or_on_a_terminal(example_trace, monkeypatch):
    from vexa.cli import main as cli

    coloured = vexa_cli(example_trace.path.parent, "show", str(example_trace.path), "--color", "always")
    assert "\x1b[32m→\x1b[0m <module>()" in coloured.stdout
    plain = vexa_cli(example_trace.path.parent, "show", str(example_trace.path))  # a pipe, not a terminal
    assert "\x1b[" not in plain.stdout and plain.returncode == 0
    assert re.sub(r"\x1b\[\d+m", "", coloured.stdout) == plain.stdout

    monkeypatch.setattr(sys.stdout, "isatty", lambda: True)
    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("TERM", "xterm")
    assert cli._use_colour("auto")
    monkeypatch.setenv("NO_COLOR", "1")
    assert not cli._use_colour("auto") and cli._use_colour("always")


def test_html_takes_only_the_options_that_choose_what_the_page_holds(example_trace, tmp_path):
    page = tmp_path / "p.html"
    refused = vexa_cli(tmp_path, "show", str(example_trace.path), "--html", str(page), "--grep", "x", "--depth", "2")
    assert refused.returncode == 2 and "--grep, --depth cannot be used with --html" in refused.stderr
    assert not page.exists()
    written = vexa_cli(tmp_path, "show", str(example_trace.path), "--html", str(page), "--function", "fib")
    assert written.returncode == 0, written.stderr
    text = page.read_text()
    assert '"fib"' in text and "parse_quantity" not in text


def test_million_events_stream_in_bounded_memory(million_event_trace):
    path = million_event_trace.path
    first = vexa_cli(path.parent, "show", str(path), "--limit", "10")
    assert first.returncode == 0, first.stderr
    assert len(tree(first.stdout)) == 10 and "(stopped after 10 lines" in first.stdout

    # A whole pass over the trace, in a child whose peak memory is measured.
    script = (
        "import sys\n"
        "from vexa.reading.show import ShowOptions, iter_trace_lines\n"
        "lines = [l for l in iter_trace_lines(sys.argv[1], ShowOptions(grep='needle-in'))]\n"
        "print('\\n'.join(lines))\n"
        # The high-water mark of this process's own memory (ru_maxrss would also
        # count the parent's memory at the fork).
        "print('peak', [int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmHWM')][0])\n"
    )
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=1800)
    assert result.returncode == 0, result.stderr
    *shown, peak = result.stdout.splitlines()
    assert [re.sub(r"\s{2,}.*", "", line) for line in tree("\n".join(shown))] == [
        "→ <module>()",
        "│ → main()",
        "│ │ → batch(round_=3, index=777, size=49)",
        "│ │ │ → needle(round_=3, label='needle-in-the-haystack')",
        "│ │ │ ← needle = 'NEEDLE-IN-THE-HAYSTACK'",
        "│ │ ← batch = 2401",
        "│ ← main = 31261880000",
        "← <module> = None",
    ]
    size = path.stat().st_size
    assert size > 200_000_000
    assert int(peak.split()[1]) < 100_000_000  # the trace is never held whole


def test_the_short_way_for_scalars_renders_what_reprlib_renders():
    import reprlib

    from vexa.reading.html_view import _PageRepr
    from vexa.reading.show import _FullRepr, _ValueRepr

    values = ["", "x" * 57, "x" * 58, "x" * 59, "é\n\x00" * 20, "'\"" * 30, 10**39, 10**40, -(10**39), 2**64,
              1.5, float("nan"), -0.0, 1e300, True, None]
    for renderer in (_ValueRepr(), _FullRepr(), _PageRepr()):
        for value in values:
            assert renderer.repr(value) == reprlib.Repr.repr(renderer, value), (type(renderer), value)
