"""Runs CPython's own regression tests untraced and under `vexa run`, and compares the results.

The test modules' own code counts as user code (`include_frames`), so every call, return and exception of the
tests is recorded while they check the interpreter's behaviour: any difference (a failure, an error, a changed
environment such as a thread kept alive, a different count) is a change the tracer made to the program.

    python scripts/cpython_regression.py [module ...]

test_monitoring is not among the modules: it claims and checks every `sys.monitoring` tool id, Vexa's own
included, so it cannot pass with a monitoring tool already registered.

Exit status 0 when every module gives the same result both ways; 1 otherwise.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

MODULES = [
    "test_json",
    "test_re",
    "test_generators",
    "test_contextlib",
    "test_functools",
    "test_exceptions",
    "test_sys_settrace",
    "test_threading",
    "test_descr",
    "test_with",
    "test_weakref",
]
# Tests left out of both runs: they check what a recorded child process can notice by design (Vexa's
# modules, threading among them, imported at its start-up; the thread of Vexa's that saves the trace on
# SIGTERM, which a fork at start-up finds). The README lists these differences.
EXCLUDED = {
    "test_threading": ["test_import_from_another_thread", "test_main_thread_after_fork"],
}
TIMEOUT = 900
# The lines of regrtest's summary that describe the outcome (not timings).
SUMMARY = re.compile(r"^(Total tests:.*|Result:.*|.*env changed.*|.*failed.*|.*\bskipped\b.*\d+.*)$", re.M)


def summary(output: str) -> list[str]:
    lines = [line.strip() for line in SUMMARY.findall(output)]
    return [line for line in lines if not line.startswith(("Total duration", "0:"))]


def run(module: str, traced: bool) -> tuple[int, list[str], str, float]:
    with tempfile.TemporaryDirectory(prefix=f"vexa-regrtest-{module}-") as work:
        vexa_dir = Path(work) / ".vexa"
        vexa_dir.mkdir()
        (vexa_dir / "config.toml").write_text(
            f'[filters]\ninclude_frames = ["{os.sep}test{os.sep}{module}"]\n'
        )
        command = [sys.executable, "-m", "vexa", "run"] if traced else [sys.executable]
        command += ["-m", "test", module]
        for test in EXCLUDED.get(module, []):
            command += ["--ignore", test]
        started = time.monotonic()
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        try:
            result = subprocess.run(command, cwd=work, capture_output=True, text=True, timeout=TIMEOUT, env=env)
        except subprocess.TimeoutExpired as expired:
            output = (expired.stdout or b"").decode(errors="replace") if isinstance(expired.stdout, bytes) else ""
            return -1, [f"timed out after {TIMEOUT} s"], output, time.monotonic() - started
        output = result.stdout + result.stderr
        return result.returncode, summary(result.stdout), output, time.monotonic() - started


def compare(module: str) -> tuple[bool, str]:
    plain_code, plain, _, plain_time = run(module, traced=False)
    traced_code, traced, traced_output, traced_time = run(module, traced=True)
    same = plain_code == traced_code and plain == traced
    line = f"{module:20} untraced {plain_time:6.1f} s, traced {traced_time:6.1f} s: {'same' if same else 'DIFFERENT'}"
    if not same:
        line += f"\n  untraced: exit {plain_code}, {plain}\n  traced:   exit {traced_code}, {traced}\n"
        line += "  traced output (end):\n" + "\n".join("    " + l for l in traced_output.splitlines()[-40:])
    return same, line


def main(argv: list[str]) -> int:
    modules = argv or MODULES
    print(f"CPython regression tests on {sys.version.split()[0]}, untraced and traced", flush=True)
    workers = int(os.environ.get("VEXA_REGRTEST_JOBS", "2"))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(compare, modules))
    for _, line in results:
        print(line, flush=True)
    return 0 if all(same for same, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
