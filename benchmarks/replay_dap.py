"""``vexa dap`` as an editor sees it: launch time and the latency of each move with what a stop shows.

    python benchmarks/replay_dap.py [--rows 250000] [--moves 200] [--trace PATH]

Records (python -m vexa run, in a temporary directory, assignments included) a
loop calling a small function per row, four events a row, unless --trace names a trace file to
use (benchmarks/replay_index.py --keep DIR leaves a large one). Then starts
``python -m vexa dap`` over pipes and measures, over the wire:

- launch: initialize + launch + configurationDone until the first stop (the
  index is built or read then);
- moves (stepIn, next, stepOut, stepBack), a round of each --moves times
  through the loop: the move and what an editor asks at each stop
  (stackTrace, scopes, variables of each scope); median and worst per kind;
- continue to a function breakpoint at the last row, and reverseContinue back to
  the previous hit: the breakpoint search over the whole thread.
"""

from __future__ import annotations

import argparse
import functools
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

print = functools.partial(print, flush=True)  # noqa: A001 - figures show as they come

WORKLOAD = '''
import sys

def check(index, name):
    return len(name) + index

def last(total):
    return total

def main(count):
    total = 0
    for index in range(count):
        total += check(index, "row")
    return last(total) + last(-1)

main(int(sys.argv[1]))
'''


class Client:
    def __init__(self, process: subprocess.Popen) -> None:
        self.process = process
        self.seq = 0

    def _read(self) -> dict:
        header = self.process.stdout.readline()
        self.process.stdout.readline()
        return json.loads(self.process.stdout.read(int(header.split(b":")[1])))

    def request(self, command: str, **arguments) -> dict:
        self.seq += 1
        body = json.dumps({"seq": self.seq, "type": "request", "command": command, "arguments": arguments}).encode()
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.process.stdin.flush()
        while True:
            message = self._read()
            if message["type"] == "response" and message["request_seq"] == self.seq:
                if not message["success"]:
                    raise RuntimeError(f"{command}: {message['message']}")
                return message.get("body", {})

    def event(self, name: str) -> dict:
        while True:
            message = self._read()
            if message["type"] == "event" and message["event"] == name:
                return message.get("body") or {}

    def stop_view(self) -> None:
        frames = self.request("stackTrace", threadId=1)["stackFrames"]
        for scope in self.request("scopes", frameId=frames[0]["id"])["scopes"]:
            self.request("variables", variablesReference=scope["variablesReference"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=250_000)
    parser.add_argument("--moves", type=int, default=200)
    parser.add_argument("--trace", type=Path, default=None)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        trace = options.trace
        if trace is None:
            (Path(directory) / "loop.py").write_text(WORKLOAD)
            (Path(directory) / ".vexa").mkdir()
            (Path(directory) / ".vexa" / "config.toml").write_text("line_events = true\n")
            subprocess.run([sys.executable, "-m", "vexa", "run", "loop.py", str(options.rows)], cwd=directory,
                           check=True, capture_output=True)
            (trace,) = (Path(directory) / ".vexa" / "raw").glob("*.vexa")
        print(f"trace: {trace} ({trace.stat().st_size / 1e6:.1f} MB)")
        process = subprocess.Popen([sys.executable, "-m", "vexa", "dap"], cwd=directory, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        client = Client(process)
        started = time.perf_counter()
        client.request("initialize", adapterID="vexa")
        client.request("launch", trace=str(trace.resolve()), stopOnEntry=True)
        client.request("configurationDone")
        client.event("stopped")
        print(f"launch to the first stop: {time.perf_counter() - started:.2f} s")
        times: dict[str, list[float]] = {command: [] for command in ("stepIn", "next", "stepOut", "stepBack")}
        # Into the loop (at a call of check), then one row at a time: to check's return, out to the
        # assignment of total, back over the call, forward over it, to the next row's call.
        client.request("setFunctionBreakpoints", breakpoints=[{"name": "check"}])
        client.request("continue", threadId=1)
        client.event("stopped")
        client.request("setFunctionBreakpoints", breakpoints=[])
        for _ in range(options.moves):
            for command in ("next", "stepOut", "stepBack", "next", "next", "stepIn"):
                started = time.perf_counter()
                client.request(command, threadId=1)
                client.event("stopped")
                client.stop_view()
                times[command].append(time.perf_counter() - started)
        for command, taken in times.items():
            print(f"{command:<9} + stop view: median {statistics.median(taken) * 1e3:.1f} ms, "
                  f"worst {max(taken) * 1e3:.1f} ms ({len(taken)} moves)")
        if options.trace is None:
            client.request("setFunctionBreakpoints", breakpoints=[{"name": "last"}])
            for command in ("continue", "continue", "reverseContinue"):
                started = time.perf_counter()
                client.request(command, threadId=1)
                client.event("stopped")
                print(f"{command} to a breakpoint: {(time.perf_counter() - started) * 1e3:.0f} ms")
        client.request("disconnect")
        process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
