"""`python -m vexa run`: the program behaves as it does without Vexa."""

import os
import subprocess
import sys
import textwrap

import pytest

PROGRAMS = {
    "ok": "import sys\nprint('args', sys.argv)\nprint('main', __name__)\n",
    "exit_code": "import sys\nprint('bye')\nsys.exit(3)\n",
    "exit_message": "raise SystemExit('bad input')\n",
    "uncaught": textwrap.dedent(
        """
        def inner():
            raise ValueError("boom")

        def outer():
            inner()

        print("before")
        outer()
        """
    ),
    "path0": "import sys, os\nprint(os.path.basename(sys.path[0]))\n",
}


def run(cwd, *args):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, env=env, timeout=60)


def without_vexa_lines(stderr):
    return "".join(line for line in stderr.splitlines(keepends=True) if not line.startswith("vexa:"))


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_script_runs_as_without_vexa(tmp_path, name):
    (tmp_path / "prog").mkdir()
    script = tmp_path / "prog" / "script.py"
    script.write_text(PROGRAMS[name])
    plain = run(tmp_path, "prog/script.py", "a", "--flag")
    traced = run(tmp_path, "-m", "vexa", "run", "prog/script.py", "a", "--flag")
    assert traced.stdout == plain.stdout
    assert traced.returncode == plain.returncode
    assert without_vexa_lines(traced.stderr) == plain.stderr
    # Vexa's lines come last, after the program's traceback or exit message.
    lines = traced.stderr.splitlines()
    first = next(index for index, line in enumerate(lines) if line.startswith("vexa: trace "))
    assert all(line.startswith("vexa: ") for line in lines[first:]), traced.stderr
    assert (tmp_path / ".vexa" / "config.toml").is_file()


def test_module_runs_as_with_python_dash_m(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "tool.py").write_text("import sys\nprint(__name__, sys.argv[1:])\nraise SystemExit(4)\n")
    plain = run(tmp_path, "-m", "pkg.tool", "x")
    traced = run(tmp_path, "-m", "vexa", "run", "-m", "pkg.tool", "x")
    assert (traced.stdout, traced.returncode) == (plain.stdout, plain.returncode) == ("__main__ ['x']\n", 4)


def test_usage_errors(tmp_path):
    missing = run(tmp_path, "-m", "vexa", "run", "nope.py")
    assert missing.returncode == 2 and "nope.py" in missing.stderr
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text("max_value_mb = true\n")
    (tmp_path / "s.py").write_text("print('never')\n")
    bad_config = run(tmp_path, "-m", "vexa", "run", "s.py")
    assert bad_config.returncode == 2 and "max_value_mb" in bad_config.stderr and bad_config.stdout == ""


def test_traces_on_an_empty_directory(tmp_path):
    listing = run(tmp_path, "-m", "vexa", "traces")
    assert listing.returncode == 0 and "No traces" in listing.stdout


def test_a_forking_program_leaves_a_trace_per_process(tmp_path):
    from vexa.format import reader
    from vexa.store import db

    (tmp_path / "forker.py").write_text(
        "import os\n\ndef work(who):\n    return who\n\n"
        "pid = os.fork()\nif pid == 0:\n    work('child')\nelse:\n    os.waitpid(pid, 0)\n    work('parent')\n"
    )
    result = run(tmp_path, "-m", "vexa", "run", "forker.py")
    assert result.returncode == 0, result.stderr
    entries = db.list_traces(tmp_path / ".vexa" / "db.sqlite3")
    assert len(entries) == 2
    workers = set()
    for entry in entries:
        trace = reader.open_trace(entry.path)
        calls = [f["locals"]["who"] for _, f in trace.iter_frames() if f["co_name"] == "work" and f["event"] == "call"]
        workers.update(calls)
        assert len(calls) == 1
        assert entry.trace_id in result.stderr  # each process named the trace it saved
    assert workers == {"child", "parent"}


def test_repr_stats_are_printed_to_stderr_at_exit(tmp_path):
    (tmp_path / "script.py").write_text(textwrap.dedent(
        """
        import dataclasses

        @dataclasses.dataclass
        class Point:
            x: int

        class Loud:
            def __repr__(self):
                print("loud")
                return "Loud()"

        def f(p, loud):
            return p.x

        points, loud = [Point(i) for i in range(3)], Loud()
        for _ in range(50):
            for p in points:
                f(p, loud)
        print("done")
        """
    ))
    traced = run(tmp_path, "-m", "vexa", "run", "--repr-stats", "script.py")
    assert traced.returncode == 0
    assert "done" in traced.stdout.splitlines()
    lines = traced.stderr.splitlines()
    table = lines[lines.index("vexa repr reuse:") + 1:]
    rows = {line.rsplit("  ", 1)[0].strip(): line.rsplit("  ", 1)[1] for line in table if "  " in line.strip()}
    hits = int(table[1].split()[-2])
    assert hits > 200 and table[1].endswith("%")
    assert int(rows["refused"]) + int(rows["repr'd without trying"]) >= 1  # Loud prints: never reused
    assert rows["time of the reprs avoided"].endswith(" ms")
    plain = run(tmp_path, "-m", "vexa", "run", "script.py")
    assert "vexa repr reuse:" not in plain.stderr
