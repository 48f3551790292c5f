"""What recording a child process costs it: wall time of a short Python child, as a ratio to the same child
started without Vexa.

    .venv-3.12/bin/python benchmarks/children_startup.py --rounds 20

Modes, interleaved round by round:
  plain      the child with no VEXA_CHILDREN in its environment (the start-up hook costs one lookup)
  no-site    the child with `python -S` (no start-up hooks at all): the floor
  outsider   VEXA_CHILDREN copied into a process that does not descend from the recording: it checks and records
             nothing
  recorded   the child recorded by this process (which follows its children as `vexa run` does): start-up,
             recording and the save of its trace at exit, until the process has ended
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

CHILD = "def work(n):\n    return sum(range(n))\n\nfor i in range(100):\n    work(i)\n"


def timed(argv: list[str], env: dict[str, str]) -> float:
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()

    from vexa import config
    from vexa.recording import children, monitoring

    with tempfile.TemporaryDirectory() as directory:
        script = os.path.join(directory, "child.py")
        with open(script, "w") as file:
            file.write(CHILD)
        db_path = os.path.join(directory, ".vexa", "db.sqlite3")
        base = {key: value for key, value in os.environ.items() if key != children.ENV_VAR}

        monitor = monitoring.create_monitor(db_path, config.DEFAULT_CONFIG, "children_startup")
        assert monitoring.activate_monitoring(monitor)
        children.follow(monitor, db_path, config.DEFAULT_CONFIG)
        recorded_env = dict(os.environ)
        # The same variable, but as if the recording root were another (long gone) process.
        outsider_env = dict(recorded_env)
        outsider_env[children.ENV_VAR] = recorded_env[children.ENV_VAR].replace(":", ":1", 1)

        modes = {
            "plain": ([sys.executable, script], base),
            "no-site": ([sys.executable, "-S", script], base),
            "outsider": ([sys.executable, script], outsider_env),
            "recorded": ([sys.executable, script], recorded_env),
        }
        times: dict[str, list[float]] = {mode: [] for mode in modes}
        for mode, (argv, env) in modes.items():  # warm-up: caches, the store's files
            timed(argv, env)
        for _ in range(args.rounds):
            for mode, (argv, env) in modes.items():
                times[mode].append(timed(argv, env))
        children.end(monitor)
        monitoring.deactivate_monitoring(monitor)

    plain = statistics.median(times["plain"])
    print(f"{'mode':<10} {'median ms':>10} {'ratio to plain':>15}")
    for mode, values in times.items():
        median = statistics.median(values)
        print(f"{mode:<10} {median * 1e3:>10.1f} {median / plain:>15.2f}")
    added = statistics.median(times["recorded"]) - plain
    print(f"each recorded child takes {added * 1e3:.1f} ms more than without Vexa")


if __name__ == "__main__":
    main()
