"""Choosing what a run records: --include, --exclude, --all, their config keys,
and the line that points to them when a run recorded (almost) nothing."""

import os
import subprocess
import sys
import textwrap

import msgpack
import pytest

from vexa.format import reader
from vexa.recording import selection
from vexa.store import db

LIBRARY = {
    # An installed distribution "fancylib" with two top-level packages, as
    # black's wheel installs black and blib2to3.
    "fancylib/__init__.py": "from fancyhelper import helper\n\ndef work(n):\n    return helper(n) + 1\n",
    "fancylib/extra.py": "def extra(n):\n    return n * 2\n",
    "fancyhelper/__init__.py": "def helper(n):\n    return n * 10\n",
    "fancylib-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: fancylib\nVersion: 1.0\n",
    "fancylib-1.0.dist-info/RECORD": "fancylib/__init__.py,,\nfancylib/extra.py,,\nfancyhelper/__init__.py,,\n"
                                     "fancylib-1.0.dist-info/METADATA,,\nfancylib-1.0.dist-info/RECORD,,\n",
    # Another package, not part of the distribution.
    "otherlib/__init__.py": "def other(n):\n    return n - 1\n",
}

SCRIPT = textwrap.dedent(
    """
    import json
    import fancylib, fancylib.extra, otherlib

    def main():
        json.dumps([fancylib.work(1), fancylib.extra.extra(2), otherlib.other(3)])

    main()
    """
)


@pytest.fixture
def project(tmp_path):
    site = tmp_path / "venv" / "lib" / "python3.12" / "site-packages"
    for name, text in LIBRARY.items():
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_text(text)
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "main.py").write_text(SCRIPT)
    return tmp_path, site


def run(project, *args, extra_env=None):
    cwd, site = project
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=str(site), **(extra_env or {}))
    return subprocess.run([sys.executable, "-m", "vexa", "run", *args], cwd=cwd / "app", capture_output=True,
                          text=True, env=env, timeout=120)


def recorded_calls(project):
    """The qualnames of the newest trace's calls, decoded with the host reader,
    after checking with msgpack that every frame record is a map."""
    cwd, _ = project
    (entry,) = db.list_traces(cwd / "app" / ".vexa" / "db.sqlite3")
    trace = reader.open_trace(entry.path)
    for thread in trace.thread_tokens():
        for raw in trace.raw_frames(thread):
            assert isinstance(msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=lambda c, d: d), dict)
    return {frame.get("qualname") for _, frame in trace.iter_frames() if frame["event"] == "call"}


OWN = {"__main__.main"}
LIBRARY_CALLS = {"fancylib.work", "fancylib.extra.extra", "fancyhelper.helper"}


@pytest.mark.parametrize("args, config, wanted, unwanted", [
    ((), "", OWN, LIBRARY_CALLS | {"otherlib.other"}),
    (("--include", "fancylib"), "", OWN | LIBRARY_CALLS, {"otherlib.other", "json.dumps"}),
    (("--include", "otherlib", "--include", "fancylib.extra"), "", OWN | {"otherlib.other", "fancylib.extra.extra"},
     {"fancylib.work", "fancyhelper.helper"}),
    (("--include", "fancylib", "--exclude", "fancyhelper", "--exclude", "fancylib.extra"), "",
     OWN | {"fancylib.work"}, {"fancyhelper.helper", "fancylib.extra.extra"}),
    ((), '[filters]\ninclude = ["fancylib"]\n', OWN | LIBRARY_CALLS, {"otherlib.other"}),
    (("--all",), "", OWN | LIBRARY_CALLS | {"otherlib.other", "json.dumps"}, set()),
    (("--all", "--exclude", "otherlib"), "", OWN | LIBRARY_CALLS | {"json.dumps"}, {"otherlib.other"}),
    ((), "[filters]\nall = true\n", OWN | LIBRARY_CALLS | {"json.dumps"}, set()),
], ids=["default", "distribution", "package-and-module", "exclude", "config-include", "all", "all-exclude",
        "config-all"])
def test_what_a_run_records(project, args, config, wanted, unwanted):
    cwd, _ = project
    if config:
        (cwd / "app" / ".vexa").mkdir()
        (cwd / "app" / ".vexa" / "config.toml").write_text(config)
    result = run(project, *args, "main.py")
    assert result.returncode == 0, result.stderr
    calls = recorded_calls(project)
    assert wanted <= calls
    assert not calls & unwanted
    # Vexa's own code stays out even with --all.
    assert not any(str(name).startswith("vexa.") for name in calls)


def test_a_name_that_stands_for_nothing(project):
    result = run(project, "--include", "no_such_thing", "main.py")
    assert result.returncode == 2 and result.stdout == ""
    assert "'no_such_thing' is neither a file, a directory nor an installed package or module" in result.stderr
    cwd, _ = project
    (cwd / "app" / ".vexa").mkdir()
    (cwd / "app" / ".vexa" / "config.toml").write_text('[filters]\nexclude = ["gone"]\n')
    warned = run(project, "main.py")
    assert warned.returncode == 0
    assert [line for line in warned.stderr.splitlines() if "'gone'" in line] == [
        "vexa: warning: .vexa/config.toml: [filters] 'gone' is neither a file, a directory nor an installed "
        "package or module; left out"]


def test_names_resolve_to_paths_without_importing(project):
    _, site = project
    before = set(sys.modules)
    path = [str(site)]
    assert selection.patterns_for("fancyhelper", path) == [str(site / "fancyhelper") + "/"]
    assert selection.patterns_for("fancylib.extra", path) == [str(site / "fancylib" / "extra.py")]
    assert selection.patterns_for(str(site / "otherlib")) == [str(site / "otherlib") + "/"]
    assert selection.patterns_for("fancylib.nothing", path) == []
    assert not {"fancylib", "fancyhelper", "otherlib"} & (set(sys.modules) - before)


def test_a_run_that_recorded_nothing_says_which_flag_helps(project):
    cwd, site = project
    (cwd / "app" / "only_library.py").write_text("import otherlib\nfor i in range(3):\n    otherlib.other(i)\n")
    result = run(project, "only_library.py")
    assert result.returncode == 0
    hints = [line for line in result.stderr.splitlines() if "--include" in line]
    assert hints == ["vexa: no function call was recorded: only your own code is recorded by default, not the standard "
                     "library or installed packages; record them with --include PACKAGE (repeatable) or --all"]
    # A few calls in a long run: the time went elsewhere.
    (cwd / "app" / "slow.py").write_text("import time\n\ndef main():\n    time.sleep(2.2)\n\nmain()\n")
    slow = run(project, "slow.py")
    assert [line for line in slow.stderr.splitlines() if "--include" in line] == [
        line for line in slow.stderr.splitlines() if line.startswith("vexa: only 1 function call recorded in 2.")]
    assert "--include" in slow.stderr
    # A run that recorded plenty says nothing of the kind.
    busy = run(project, "main.py")
    assert "--include" not in busy.stderr


def test_a_missing_module_is_told_and_nothing_is_saved(project):
    cwd, _ = project
    plain = subprocess.run([sys.executable, "-m", "no_such_module"], cwd=cwd / "app", capture_output=True, text=True)
    result = run(project, "-m", "no_such_module")
    assert result.returncode == plain.returncode == 1
    assert result.stderr == "vexa: No module named no_such_module; nothing was run or recorded\n"
    assert not (cwd / "app" / ".vexa" / "raw").exists() or not list((cwd / "app" / ".vexa" / "raw").iterdir())
