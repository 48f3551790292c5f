"""``vexa diff``: the first call where two runs differ."""

import textwrap

import pytest

from traced_programs import record, vexa_cli

PROGRAM = textwrap.dedent(
    """
    import sys

    class Account:  # no __repr__: its repr holds an address that differs between runs
        pass

    def scale(value, factor):
        return value * factor

    def step(depth, account):
        if depth == 4:
            return scale(len(sys.argv[1]), int(sys.argv[2]))
        if depth == 2 and sys.argv[3] == "extra":
            scale(1, 1)
        return step(depth + 1, account)

    def main():
        totals = [step(0, Account()) for _ in range(3)]
        return {"totals": totals, "tags": {"a", "b", "c"}}

    main()
    """
)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("diff")
    script = directory / "program.py"
    script.write_text(PROGRAM)
    return {
        name: record(directory, script, *args)
        for name, args in {"a": ("xy", "3", "-"), "a2": ("xy", "3", "-"), "factor": ("xy", "5", "-"),
                           "extra": ("xy", "3", "extra")}.items()
    }


def diff(runs, a, b, *args):
    return vexa_cli(runs[a].db_path.parent.parent, "diff", runs[a].trace_id, runs[b].trace_id, *args)


def test_the_same_deterministic_program_has_no_difference(runs):
    result = diff(runs, "a", "a2")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("No difference: ") and "same 21 calls" in result.stdout


def test_a_different_argument_deep_in_the_tree_is_named_with_both_values(runs):
    result = diff(runs, "a", "factor")
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    start = lines.index("First difference, in thread MainThread:")
    path = [line.strip().removeprefix("→ ") for line in lines[start + 1:] if line.strip().startswith("→")]
    assert path[:2] == ["<module>", "main"] and path[-6:] == ["step"] * 5 + ["scale"]
    detail = lines[start + 1 + len(path):start + 4 + len(path)]
    assert detail[0] == "  arguments scale:"
    assert detail[1].startswith("    A: factor=3    (program.py:") and detail[2].startswith("    B: factor=5    (")
    # Then the return values up the tree, once per call that returned something different.
    assert "further differences:" in result.stdout
    assert "  return value of scale (in <module> → main → " in result.stdout and ": A 6 | B 10" in result.stdout


def test_a_call_only_one_run_makes_is_reported_and_the_walk_goes_on(runs):
    result = diff(runs, "a", "extra")
    assert result.returncode == 1
    assert "  calls inside step:" in result.stdout
    assert "    A: (no such call)" in result.stdout and "    B: scale(value=1, factor=1)" in result.stdout
    # After the extra call both runs go on in step: nothing else differs but the two other extra calls.
    assert "2 further differences:" in result.stdout


def test_unknown_traces_are_an_error(runs):
    result = vexa_cli(runs["a"].db_path.parent.parent, "diff", runs["a"].trace_id, "trc_ZZZZ")
    assert result.returncode == 2 and "no trace 'trc_ZZZZ'" in result.stderr


LONG_TEXT = textwrap.dedent(
    """
    import sys

    class Node:  # the lightweight form's object ids differ between runs too
        def __repr__(self):
            return f"<Node object {id(self)}>"

    def render(node, text):
        return len(text)

    render(Node(), "x" * 300 + sys.argv[1] + "y" * 300)
    """
)


@pytest.mark.parametrize("ending, differs", [("tail", False), ("TAIL", True)])
def test_long_strings_show_their_difference_and_addresses_never_count(tmp_path, ending, differs):
    script = tmp_path / "long.py"
    script.write_text(LONG_TEXT)
    a, b = record(tmp_path, script, "tail"), record(tmp_path, script, ending)
    result = vexa_cli(tmp_path, "diff", a.trace_id, b.trace_id)
    assert result.returncode == int(differs), result.stdout
    if not differs:
        return
    lines = result.stdout.splitlines()
    a_line = next(line for line in lines if line.startswith("    A: text="))
    b_line = next(line for line in lines if line.startswith("    B: text="))
    # A window around the difference, 30 characters before it, marked as cut at both ends.
    assert a_line.startswith("    A: text=…" + "x" * 30 + "tail" + "y" * 46 + "…    (long.py:")
    assert b_line.startswith("    B: text=…" + "x" * 30 + "TAIL" + "y" * 46 + "…    (long.py:")
