"""What a new user meets when recording a dependency: black checking a stdlib
file with black itself recorded (`vexa run --include black`), default
settings otherwise. Each run is a fresh process in a fresh directory; printed
per mode: CPU time (user + system of the process and its children, min of the
runs) as a ratio to the untraced run, peak resident memory, the trace's size
and Vexa's lines on stderr.

    python benchmarks/first_hour.py [--runs 3] [--file PATH] [--modes untraced,default,full]

Modes: "untraced"; "default" (vexa run --include black, the costly-repr guard
on); "full" (the same with [repr] full = ["*"] and no max_trace_mb: every repr
recorded in full, as before the guard); "lightweight" (lightweight_repr = true). black must be the
pure-Python wheel (a mypyc-compiled black runs no Python frames to record):
    pip install -r benchmarks/requirements.txt   (builds black from its sdist, uncompiled)
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

CONFIGS = {
    "default": "",
    "full": 'max_trace_mb = false\n[repr]\nfull = ["*"]\n',
    "lightweight": "lightweight_repr = true\n",
}


def run_once(mode: str, target: Path, limit: float) -> dict:
    with tempfile.TemporaryDirectory(prefix="vexa-first-hour-") as directory:
        work = Path(directory)
        shutil.copy(target, work / target.name)
        command = [sys.executable, "-m", "black", "--check", target.name]
        if mode != "untraced":
            (work / ".vexa").mkdir()
            (work / ".vexa" / "config.toml").write_text(CONFIGS[mode])
            command = [sys.executable, "-m", "vexa", "run", "--include", "black", "-m", *command[2:]]
        env = dict(os.environ, BLACK_CACHE_DIR=str(work / "black-cache"))
        started = time.monotonic()
        with open(work / "stderr", "w+") as stderr:
            child = subprocess.Popen(command, cwd=work, stdout=subprocess.DEVNULL, stderr=stderr, env=env)
            stopped = False
            while True:
                pid, _status, usage = os.wait4(child.pid, os.WNOHANG)
                if pid:
                    break
                if time.monotonic() - started > limit:
                    child.kill()
                    stopped = True
                time.sleep(0.05)
            child.returncode = 0  # reaped by wait4
            stderr.seek(0)
            said = [line.rstrip("\n") for line in stderr if line.startswith("vexa:")]
        wall = time.monotonic() - started
        raw = work / ".vexa" / "raw"
        size = sum(path.stat().st_size for path in raw.iterdir()) if raw.is_dir() else 0
        return {
            "cpu": usage.ru_utime + usage.ru_stime,
            "wall": wall,
            "rss_mb": usage.ru_maxrss / 1024,
            "size": size,
            "stopped": stopped,
            "vexa_lines": said,
        }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--file", type=Path, default=Path(textwrap.__file__))
    parser.add_argument("--modes", default="untraced,default,full")
    parser.add_argument("--time-limit", type=float, default=1800)
    args = parser.parse_args()
    import blib2to3.pytree

    if not blib2to3.pytree.__file__.endswith(".py"):
        print("black is compiled (mypyc): install its pure-Python wheel, see this file's docstring", file=sys.stderr)
        return 2
    modes = args.modes.split(",")
    results: dict[str, list[dict]] = {mode: [] for mode in modes}
    for _ in range(args.runs):
        for mode in modes:  # interleaved, so that the machine's load falls on every mode alike
            results[mode].append(run_once(mode, args.file, args.time_limit))
    base = min(r["cpu"] for r in results["untraced"]) if "untraced" in results else None
    lines = sum(1 for _ in open(args.file, encoding="utf-8"))
    print(f"black --check {args.file.name} ({lines} lines), Python {sys.version.split()[0]}, {args.runs} runs\n")
    print("| mode | CPU s (min) | × untraced | peak RSS MB | trace size | stopped | Vexa's lines on stderr |")
    print("|---|---|---|---|---|---|---|")
    for mode in modes:
        best = min(results[mode], key=lambda r: r["cpu"])
        ratio = f"{best['cpu'] / base:.1f}×" if base else "-"
        said = "<br>".join(line.replace("|", "\\|") for line in best["vexa_lines"]) or "-"
        print(f"| {mode} | {best['cpu']:.2f} | {ratio} | {best['rss_mb']:.0f} | {best['size'] / 1e6:.1f} MB "
              f"| {'yes' if best['stopped'] else 'no'} | {said} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
