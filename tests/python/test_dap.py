"""``vexa dap`` driven over the wire, as an editor drives it: the real server process, Content-Length framing,
over stdin/stdout and once over a TCP port; traces of real recorded runs (one thread, threads, a child process),
and a launch that records the program first."""

import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from traced_programs import SHOP

TIMEOUT = 60


class Client:
    """A DAP client over a pair of byte streams. A reader thread takes every message off the wire, failing on
    anything that is not a framed JSON message; ``request`` gives the response, events are kept for ``event``."""

    def __init__(self, reader, writer):
        self._writer = writer
        self._messages = queue.Queue()
        self.events = []  # (name, body) in the order they came
        self._unread = []
        self._seq = 0
        threading.Thread(target=self._read, args=(reader,), daemon=True).start()

    def _read(self, reader):
        try:
            while True:
                header = reader.readline()
                if not header:
                    self._messages.put(None)
                    return
                match = re.fullmatch(rb"Content-Length: (\d+)\r\n", header)
                assert match, f"not a DAP header: {header!r}"
                assert reader.readline() == b"\r\n"
                self._messages.put(json.loads(reader.read(int(match.group(1)))))
        except Exception as error:  # noqa: BLE001 - handed to the test's thread
            self._messages.put(error)

    def _next(self):
        message = self._messages.get(timeout=TIMEOUT)
        if isinstance(message, Exception):
            raise message
        assert message is not None, "the server closed the stream"
        if message["type"] == "event":
            self.events.append((message["event"], message.get("body")))
            self._unread.append((message["event"], message.get("body")))
        return message

    def send(self, command, **arguments):
        self._seq += 1
        body = json.dumps({"seq": self._seq, "type": "request", "command": command, "arguments": arguments}).encode()
        self._writer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self._writer.flush()
        return self._seq

    def request(self, command, *, ok=True, **arguments):
        seq = self.send(command, **arguments)
        while True:
            message = self._next()
            if message["type"] == "response" and message["request_seq"] == seq:
                assert message["command"] == command
                assert message["success"] is ok, message
                return message.get("body", {}) if ok else message["message"]

    def event(self, name):
        """The next event of that name not yet taken (waiting for it)."""
        while True:
            for i, (event, body) in enumerate(self._unread):
                if event == name:
                    del self._unread[: i + 1]
                    return body
            self._next()

    def output(self, category=None):
        return "".join(body["output"] for event, body in self.events
                       if event == "output" and (category is None or body["category"] == category))

    # What an editor asks at each stop.
    def stack(self, thread=1):
        return self.request("stackTrace", threadId=thread)["stackFrames"]

    def scopes(self, frame):
        return {scope["name"]: self.values(scope["variablesReference"])
                for scope in self.request("scopes", frameId=frame["id"])["scopes"]}

    def values(self, reference):
        return {v["name"]: v for v in self.request("variables", variablesReference=reference)["variables"]}

    def evaluate(self, expression, frame, *, ok=True, context="watch"):
        body = self.request("evaluate", ok=ok, expression=expression, frameId=frame["id"], context=context)
        return body["result"] if ok else body


def record(directory, script, source, *args):
    (directory / script).write_text(source)
    (directory / ".vexa").mkdir(exist_ok=True)
    (directory / ".vexa" / "config.toml").write_text("line_events = true\n")
    done = subprocess.run([sys.executable, "-m", "vexa", "run", script, *args], cwd=directory, capture_output=True,
                          text=True, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    return re.search(r"trace (trc_\w+) saved", done.stderr).group(1)


@pytest.fixture
def server(tmp_path):
    """Starts ``vexa dap`` over stdio in ``tmp_path``; gives a connected Client; checks the server's end."""
    process = subprocess.Popen([sys.executable, "-m", "vexa", "dap"], cwd=tmp_path, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    client = Client(process.stdout, process.stdin)
    client.process = process
    yield client
    process.stdin.close()
    assert process.wait(timeout=TIMEOUT) == 0
    process.stdout.close()
    process.stderr.close()


def start(client, launch, *, breakpoints=(), functions=(), source=None, stop_on_entry=False):
    """initialize, launch, breakpoints, configurationDone, as an editor does; gives the first stop."""
    capabilities = client.request("initialize", adapterID="vexa", linesStartAt1=True, columnsStartAt1=True)
    for name in ("supportsStepBack", "supportsConditionalBreakpoints", "supportsFunctionBreakpoints",
                 "supportsConfigurationDoneRequest", "supportsEvaluateForHovers"):
        assert capabilities[name] is True
    client.request("launch", **launch, stopOnEntry=stop_on_entry)
    client.event("initialized")
    lines = functions_set = None
    if source is not None:
        lines = client.request("setBreakpoints", source={"path": str(source)}, breakpoints=list(breakpoints))
    if functions:
        functions_set = client.request("setFunctionBreakpoints", breakpoints=list(functions))
    client.request("configurationDone")
    return client.event("stopped"), lines, functions_set


def test_a_debugging_session_over_stdio(server, tmp_path):
    trace_id = record(tmp_path, "shop.py", SHOP)
    shop = tmp_path / "shop.py"
    stopped, lines, functions = start(
        server, {"trace": trace_id[:12], "cwd": str(tmp_path)}, source=shop,
        breakpoints=[{"line": 11, "condition": "total > 5"}, {"line": 6}, {"line": 2, "condition": "total +"}],
        functions=[{"name": "price", "condition": "qty == 1"}, {"name": "nothing_of_that_name"}])
    assert [(b["verified"], b["line"], b.get("message")) for b in lines["breakpoints"]] == [
        (True, 11, None), (False, 6, "nothing was recorded at this line"),
        (False, 2, "condition: invalid expression: invalid syntax")]
    assert [(b["verified"], b.get("message")) for b in functions["breakpoints"]] == [
        (True, None), (False, "no recorded function named 'nothing_of_that_name'")]
    line_point, function_point = lines["breakpoints"][0]["id"], functions["breakpoints"][0]["id"]
    assert server.request("threads")["threads"] == [{"id": 1, "name": "MainThread"}]

    # The first hit: total became 10 in checkout.
    assert (stopped["reason"], stopped["hitBreakpointIds"], stopped["description"]) == (
        "breakpoint", [line_point], "total = 10")
    server.request("continue", threadId=1)
    stopped = server.event("stopped")
    assert (stopped["reason"], stopped["hitBreakpointIds"]) == ("breakpoint", [function_point])
    stack = server.stack()
    assert [(f["name"], f["line"], f["source"].get("path")) for f in stack] == [
        ("__main__.price", 1, str(shop)), ("__main__.checkout", 11, str(shop)), ("__main__.main", 17, str(shop)),
        ("__main__.<module>", 21, str(shop))]
    scopes = server.scopes(stack[0])
    assert list(scopes) == ["Arguments", "Locals", "Return value"]
    assert {name: v["value"] for name, v in scopes["Arguments"].items()} == {
        "item": "{'discount': 10, 'qty': 1, 'unit': 3}", "qty": "1"}
    assert scopes["Return value"]["returned"]["value"] == "-7"  # price's exit, as recorded
    # A container opens; its items can be named again.
    item = server.values(scopes["Arguments"]["item"]["variablesReference"])
    assert {name: (v["value"], v["type"], v["evaluateName"]) for name, v in item.items()} == {
        "'unit'": ("3", "int", "item['unit']"), "'qty'": ("1", "int", "item['qty']"),
        "'discount'": ("10", "int", "item['discount']")}
    assert server.evaluate("item['unit'] * qty - item.discount", stack[0]) == "-7"
    assert server.evaluate("total", stack[1]) == "10"  # the caller's frame, at its call site
    assert server.evaluate("open('x')", stack[0], ok=False).startswith("only len, abs, min, max")
    assert server.evaluate("cost", stack[0], ok=False) == "'cost' is not recorded here"

    # Out to price's exit, on to checkout's next event, then back to the value total held before.
    server.request("stepOut", threadId=1)
    assert server.event("stopped")["description"] == "return of price: -7"
    server.request("next", threadId=1)
    assert server.event("stopped")["description"] == "total = 3"
    frame = server.stack()[0]
    assert server.evaluate("total", frame) == "3"
    old_reference = server.scopes(frame)["Locals"]["items"]["variablesReference"]
    server.request("stepBack", threadId=1)
    stopped = server.event("stopped")
    assert (stopped["reason"], stopped["description"]) == ("step", "item = {'discount': 10, 'qty': 1, 'unit': 3}")
    assert server.evaluate("total", server.stack()[0]) == "10"
    # Handles of an earlier stop are gone, and say so.
    assert "the replay has moved" in server.request("variables", ok=False, variablesReference=old_reference)

    # Forward again from before the call: the same hit as before, then the next one.
    server.request("continue", threadId=1)
    assert server.event("stopped")["hitBreakpointIds"] == [function_point]
    server.request("continue", threadId=1)
    stopped = server.event("stopped")
    assert (stopped["hitBreakpointIds"], stopped["description"]) == ([line_point], "total = 24")
    server.request("reverseContinue", threadId=1)
    stopped = server.event("stopped")
    assert (stopped["reason"], stopped["hitBreakpointIds"]) == ("breakpoint", [function_point])
    assert server.evaluate("qty", server.stack()[0]) == "1"

    # stepIn goes into calls; the source request reads the file as it is now.
    server.request("stepIn", threadId=1)
    assert server.event("stopped")["description"] == "cost = 3"
    assert server.request("source", source={"path": str(shop)})["content"] == SHOP

    # Past the last breakpoint: the end of the recording ends the session.
    server.request("continue", threadId=1)
    assert server.event("stopped")["description"] == "total = 24"
    server.request("continue", threadId=1)
    server.event("terminated")
    assert "End of the recording of thread MainThread." in server.output("console")
    server.request("disconnect")


THREADS = '''\
import threading


def work(n):
    square = n * n
    return square


def main():
    workers = [threading.Thread(target=work, args=(n,), name=f"worker-{n}") for n in (3, 4)]
    for worker in workers:
        worker.start()
        worker.join()
    return work(5) + work(6)


main()
'''


def test_a_trace_with_threads_over_a_tcp_port(tmp_path):
    trace_id = record(tmp_path, "threads.py", THREADS)
    process = subprocess.Popen([sys.executable, "-m", "vexa", "dap", "--port", "0"], cwd=tmp_path,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        listening = process.stderr.readline()
        port = int(re.fullmatch(r"vexa dap: listening on 127\.0\.0\.1:(\d+)\n", listening).group(1))
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as connection, \
                connection.makefile("rb") as reader, connection.makefile("wb") as writer:
            client = Client(reader, writer)
            stopped, _, _ = start(client, {"trace": trace_id}, source=tmp_path / "threads.py",
                                  breakpoints=[{"line": 5, "condition": "n > 3"}], stop_on_entry=True)
            assert (stopped["reason"], stopped["threadId"]) == ("entry", 1)
            threads = client.request("threads")["threads"]
            assert [t["name"] for t in threads] == ["MainThread", "worker-3", "worker-4"]
            worker = threads[2]["id"]

            # The worker runs to its own hit; the main thread stays where it was.
            client.request("continue", threadId=worker)
            stopped = client.event("stopped")
            assert (stopped["reason"], stopped["threadId"], stopped["description"]) == ("breakpoint", worker,
                                                                                        "square = 16")
            (frame,) = client.stack(worker)
            assert (frame["name"], frame["line"]) == ("__main__.work", 5)
            assert {k: v["value"] for k, v in client.scopes(frame)["Locals"].items()} == {"n": "4", "square": "16"}
            assert client.stack(1)[0]["name"] == "__main__.<module>"
            client.request("stepBack", threadId=worker)
            stopped = client.event("stopped")
            assert stopped["threadId"] == worker and stopped["description"].startswith("call of work")
            assert "'square' is not recorded here" == client.evaluate("square", client.stack(worker)[0], ok=False)
            # The main thread's own hits, forward and back again; before the first, its start.
            client.request("continue", threadId=1)
            assert client.event("stopped")["description"] == "square = 25"
            client.request("continue", threadId=1)
            assert client.event("stopped")["description"] == "square = 36"
            client.request("reverseContinue", threadId=1)
            stopped = client.event("stopped")
            assert (stopped["reason"], stopped["threadId"], stopped["description"]) == ("breakpoint", 1, "square = 25")
            assert [f["name"] for f in client.stack(1)] == ["__main__.work", "__main__.main", "__main__.<module>"]
            client.request("reverseContinue", threadId=1)
            assert client.event("stopped")["reason"] == "entry"
            client.request("stepBack", threadId=1)
            assert client.event("stopped")["description"] == "start of the recording"
            client.request("disconnect")
        assert process.poll() is None  # it serves the next client
    finally:
        process.terminate()
        process.wait(timeout=TIMEOUT)
        process.stdout.close()
        process.stderr.close()


PARENT = '''\
import subprocess
import sys


def main():
    done = subprocess.run([sys.executable, "tool.py", "7"], capture_output=True, text=True)
    return int(done.stdout)


main()
'''
TOOL = '''\
import sys


def double(x):
    return 2 * x


print(double(int(sys.argv[1])) + double(1))
'''


def test_a_trace_with_a_child_process(tmp_path):
    (tmp_path / "tool.py").write_text(TOOL)
    parent_id = record(tmp_path, "parent.py", PARENT)

    def session(launch, **breakpoints):
        process = subprocess.Popen([sys.executable, "-m", "vexa", "dap"], cwd=tmp_path, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        client = Client(process.stdout, process.stdin)
        client.process = process
        return client, start(client, launch, **breakpoints)[0]

    parent, stopped = session({"trace": parent_id}, functions=[{"name": "main"}])
    assert parent.stack()[0]["name"] == "__main__.main"
    found = re.search(r"child process trace (trc_\w+) \(pid \d+: python\S* tool\.py 7\)", parent.output("console"))
    assert found, parent.output()
    parent.request("stepOut", threadId=1)
    assert parent.event("stopped")["description"] == "return of main: 16"
    parent.request("disconnect")

    child, stopped = session({"trace": found.group(1), "cwd": str(tmp_path)}, functions=[{"name": "double"}])
    frame = child.stack()[0]
    assert (frame["name"], frame["source"]["path"]) == ("__main__.double", str(tmp_path / "tool.py"))
    assert child.evaluate("x * 3", frame) == "21"
    child.request("stepOut", threadId=1)
    assert child.event("stopped")["description"] == "return of double: 14"
    child.request("continue", threadId=1)
    assert child.event("stopped")["hitBreakpointIds"] and child.evaluate("x", child.stack()[0]) == "1"
    child.request("reverseContinue", threadId=1)
    assert child.event("stopped")["reason"] == "breakpoint" and child.evaluate("x", child.stack()[0]) == "7"
    # Back over the call: the module's own previous event, its start.
    child.request("stepBack", threadId=1)
    assert child.event("stopped")["description"] == "call of <module>"
    child.request("disconnect")
    for client in (parent, child):
        client.process.stdin.close()
        assert client.process.wait(timeout=TIMEOUT) == 0
        client.process.stdout.close()


def test_launch_records_the_program_first(server, tmp_path):
    (tmp_path / "shop.py").write_text(SHOP)
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text("line_events = true\n")
    stopped, lines, _ = start(server, {"program": "shop.py", "args": ["--flag"], "cwd": str(tmp_path)},
                              source=tmp_path / "shop.py", breakpoints=[{"line": 12}])
    # The program's output came as output events; stdout held nothing but protocol messages (the reader checks).
    assert server.output("stdout") == "total 24\n"
    assert "shop.py ended with exit status 0" in server.output("console")
    assert lines["breakpoints"][0]["verified"] and stopped["reason"] == "breakpoint"
    frame = server.stack()[0]
    assert server.scopes(frame)["Return value"]["returned"]["value"] == "24"
    server.request("stepBack", threadId=1)
    assert server.event("stopped")["description"] == "total = 24"
    server.request("disconnect")


@pytest.mark.parametrize("launch, message", [
    ({"trace": "trc_01ZZZZ"}, "no trace 'trc_01ZZZZ' in .vexa/db.sqlite3"),
    ({"trace": "trc_NOSUCH"}, "not a trace id: 'trc_NOSUCH'"),
    ({"program": "missing.py"}, "the run of missing.py saved no trace"),
    ({"trace": None, "cwd": "/nonexistent/dir"}, "cwd '/nonexistent/dir' is not a directory"),
])
def test_a_launch_that_cannot_start_says_why(server, tmp_path, launch, message):
    server.request("initialize", adapterID="vexa")
    assert message in server.request("launch", ok=False, **launch)
    assert "no trace is open" in server.request("configurationDone", ok=False)
    assert "does not support the 'pause' request" in server.request("pause", ok=False, threadId=1)
    server.request("disconnect")


def test_the_editor_files_are_consistent():
    root = Path(__file__).resolve().parents[2] / "editors" / "vscode"
    package = json.loads((root / "package.json").read_text())
    (debugger,) = package["contributes"]["debuggers"]
    assert debugger["type"] == "vexa" and package["main"] == "./extension.js"
    assert "onDebugResolve:vexa" in package["activationEvents"]
    attributes = debugger["configurationAttributes"]["launch"]["properties"]
    assert {"trace", "cwd", "thread", "program", "args", "stopOnEntry"} <= set(attributes)
    extension = (root / "extension.js").read_text()
    if shutil.which("node"):
        subprocess.run(["node", "--check", str(root / "extension.js")], check=True, timeout=TIMEOUT)
    assert "registerDebugAdapterDescriptorFactory('vexa'" in extension
    assert "require(" in extension and all(name in ("vscode",) for name in re.findall(r"require\('([^']+)'\)", extension))
