"""``vexa replay`` driven in a real terminal (tmux): breakpoints with conditions, stepping back, history, find, where."""

import os
import re
import shutil
import subprocess
import sys
import time
import uuid

import pytest
from traced_programs import SHOP

PROMPT = "(vexa) "

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed (scripts/test.sh installs it)")


class Terminal:
    """A tmux session on a private server running one command; ``run`` types a line and gives what it printed."""

    def __init__(self, command, cwd):
        self.socket = f"vexa-test-{uuid.uuid4().hex[:8]}"
        self._tmux("new-session", "-d", "-s", "replay", "-x", "160", "-y", "60", "-c", str(cwd),
                   " ".join(command) + "; sleep 30")
        self.seen = 0

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True, text=True).stdout

    def screen(self):
        return self._tmux("capture-pane", "-p", "-J", "-S", "-2000", "-t", "replay")

    def wait_for(self, text, count, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if screen.count(text) >= count:
                return screen
            time.sleep(0.05)
        raise AssertionError(f"{text!r} did not appear {count} times; the screen:\n{self.screen()}")

    def start(self):
        screen = self.wait_for(PROMPT, 1)
        self.seen = 1
        return screen.rpartition(PROMPT)[0]

    def run(self, line):
        """Types ``line`` and Enter; gives the output up to the next prompt."""
        self._tmux("send-keys", "-t", "replay", "-l", line)
        self._tmux("send-keys", "-t", "replay", "Enter")
        self.seen += 1
        screen = self.wait_for(PROMPT, self.seen)
        return screen.split(PROMPT)[self.seen - 1].split("\n", 1)[1] if "\n" in screen.split(PROMPT)[self.seen - 1] else ""

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


@pytest.fixture
def recorded(tmp_path):
    (tmp_path / "shop.py").write_text(SHOP)
    (tmp_path / ".vexa").mkdir()
    (tmp_path / ".vexa" / "config.toml").write_text("line_events = true\n")
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    subprocess.run([sys.executable, "-m", "vexa", "run", "shop.py"], cwd=tmp_path, check=True, env=env,
                   capture_output=True)
    return tmp_path


@pytest.fixture
def terminal(recorded):
    terminal = Terminal([sys.executable, "-m", "vexa", "replay", "--color", "never"], recorded)
    yield terminal
    terminal.close()


def test_a_debugging_session(terminal, recorded):
    opening = terminal.start()
    assert "Replaying trace trc_" in opening and "thread MainThread" in opening
    assert re.search(r"--Call-- <module>\(.*\)  \[event 1 of \d+\]", opening)
    assert "> shop.py(?)<module>()" in opening  # the script's path as it was run; no line at its start

    out = terminal.run("b price if qty == 1")
    assert "Breakpoint 1 at price if qty == 1" in out
    out = terminal.run("c")
    assert "--Call-- price(item={'discount': 10, 'qty': 1, 'unit': 3}, qty=1)" in out
    assert "> shop.py(1)price()" in out and "-> def price(item, qty):" in out

    out = terminal.run("w")
    frames = re.findall(r"^([ >]) \S+\((\d+)\)(\w+|<module>)\(\)$", out, re.M)
    assert frames == [(" ", "21", "<module>"), (" ", "17", "main"), (" ", "11", "checkout"), (">", "1", "price")]
    assert "-> total = total + price(item, item[\"qty\"])" in out

    out = terminal.run("r")
    assert "--Return-- price -> -7" in out and "-> return cost" in out
    out = terminal.run("n")
    assert "--Assign-- total = 3" in out
    # Back one event: price's return again; in checkout's frame total still held its previous value.
    out = terminal.run("rs")
    assert "--Return-- price -> -7" in out
    assert terminal.run("u").strip().startswith("> shop.py(11)checkout()")
    assert terminal.run("p total").strip() == "10"
    assert terminal.run("p total * 2 + len(items)").strip() == "23"
    out = terminal.run("p open('x')")
    assert out.strip().startswith("*** only len, abs, min, max")

    out = terminal.run("history total")
    values = re.findall(r"^([ >]) event \d+ +line (\d+) +assign +total = (-?\d+)$", out, re.M)
    assert values == [(" ", "9", "0"), (">", "11", "10"), (" ", "11", "3"), (" ", "11", "24")]

    out = terminal.run("find total > 20")
    assert "--Assign-- total = 24" in out
    # Back to the latest event where total held 3: the loop taking its last item.
    out = terminal.run("rfind total < 5 and total > 0")
    assert "--Assign-- item = {'qty': 3, 'unit': 7}" in out
    out = terminal.run("rc")
    assert "--Call-- price(item={'discount': 10, 'qty': 1, 'unit': 3}, qty=1)" in out

    # r, then Enter repeats it: out of price, then out of checkout.
    terminal.run("r")
    terminal.run("r")
    out = terminal.run("")
    assert "--Return-- checkout -> 24" in out
    out = terminal.run("n")
    assert "--Assign-- result = 24" in out
    out = terminal.run("where-from result")
    assert "result came from __main__.checkout, which returned it at event" in out

    terminal._tmux("send-keys", "-t", "replay", "q", "Enter")
    # The debugger ends: the pane goes on to the shell's sleep, with no new prompt.
    deadline = time.monotonic() + 20
    while terminal._tmux("list-panes", "-t", "replay", "-F", "#{pane_current_command}").strip() != "sleep":
        assert time.monotonic() < deadline, terminal.screen()
        time.sleep(0.05)
    assert terminal.screen().count(PROMPT) == terminal.seen


def session(trace_dir, commands, monkeypatch, capsys, *arguments):
    """Runs ``vexa replay`` in this process on the store in ``trace_dir`` with ``commands`` as its input."""
    import io

    from vexa.cli.main import main

    monkeypatch.chdir(trace_dir)
    monkeypatch.setattr(sys, "stdin", io.StringIO("".join(line + "\n" for line in commands)))
    status = main(["replay", "--color", "never", *arguments])
    return status, capsys.readouterr()


def chunks(output):
    """What each command printed, in order (the opening first)."""
    return output.split(PROMPT)


def test_commands_beyond_the_session(recorded, monkeypatch, capsys):
    # The source changed after the recording: said once, however often it is shown.
    later = time.time() + 100
    os.utime(recorded / "shop.py", (later, later))
    status, printed = session(recorded, [
        "tbreak shop.py:4", "b", "c", "b", "c",                       # 1-5: a temporary line breakpoint, used up
        "b checkout", "b price", "disable 2", "c", "enable 2", "c",    # 6-11
        "cl 3", "b", "display cost", "unt", "a", "retval",             # 12-17
        "ll", "threads", "thread 9", "children", "frobnicate", "p nothere", "q",  # 18-24
    ], monkeypatch, capsys)
    assert status == 0 and printed.err == ""
    assert printed.out.count("note: shop.py was modified after the recording; its lines may differ from what ran") == 1
    out = chunks(printed.out)
    assert out[1].startswith("Temporary breakpoint 1 at shop.py:4")
    assert "1   breakpoint   del  yes   at shop.py:4" in out[2]
    assert "Deleted breakpoint 1 at shop.py:4" in out[3] and "--Assign-- cost = -7" in out[3]
    assert "> shop.py(4)price()" in out[3]
    assert out[4] == "" and "No breakpoints set." in out[5]
    assert "Disabled breakpoint 2 at checkout" in out[8]
    assert "--Call-- price(item={'qty': 3, 'unit': 7}, qty=3)" in out[9]  # checkout's call was passed over
    assert "--Call-- price(" not in out[11] and "End of the recording" in out[11]
    assert "Deleted breakpoint 3 at price" in out[12] and "at checkout" in out[13] and "at price" not in out[13]
    assert "display cost: *** 'cost' is not recorded here" in out[14]
    # until: on to a later line of the frame (cost assigned at line 2).
    assert "--Assign-- cost = " in out[15] and "display cost: " in out[15]
    assert out[16].strip().splitlines()[0].startswith("item = ")
    assert out[17].strip() == "21"
    assert "   1 -> def price(item, qty):" in out[18] or "   1    def price(item, qty):" in out[18]
    assert "   5        return cost" in out[18] and "   6" not in out[18]
    assert out[19].strip().startswith("* 1  MainThread (native_") and "main): " in out[19]
    assert "*** no thread '9'" in out[20]
    assert "no child process traces recorded for this trace" in out[21]
    assert "*** unknown command 'frobnicate'" in out[22]
    assert "*** 'nothere' is not recorded here" in out[23]


CHILD_SHOP = '''\
import subprocess
import sys


def spawn():
    return subprocess.run([sys.executable, "child.py"], check=True).returncode


spawn()
'''
CHILD = '''\
def square(x):
    return x * x


square(7)
'''


def test_a_child_process_trace_opens(tmp_path, monkeypatch, capsys):
    (tmp_path / "parent.py").write_text(CHILD_SHOP)
    (tmp_path / "child.py").write_text(CHILD)
    subprocess.run([sys.executable, "-m", "vexa", "run", "parent.py"], cwd=tmp_path, check=True, capture_output=True)
    raw = tmp_path / ".vexa" / "raw"
    from vexa.store import db

    links = db.process_links(tmp_path / ".vexa" / "db.sqlite3")
    [child] = links.values()
    status, printed = session(tmp_path, ["children", "open 1", "b square", "c", "r", "q"], monkeypatch, capsys,
                              child.parent_trace_id)
    assert status == 0
    out = chunks(printed.out)
    assert f"1  {child.trace_id}  pid {child.pid}: python child.py" in out[1] or (
        out[1].strip().startswith(f"1  {child.trace_id}  pid {child.pid}"))
    assert f"Replaying trace {child.trace_id}" in out[2]
    assert "--Call-- square(x=7)" in out[4] and "--Return-- square -> 49" in out[5]
    assert (raw / f"{child.trace_id}.vexa.idx").exists()
