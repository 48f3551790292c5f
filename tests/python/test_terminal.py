"""What Vexa shows on a terminal: the live status line of a recording, the
progress of a long command, and Ctrl-C. Driven through tmux, a real terminal."""

import os
import shlex
import shutil
import subprocess
import sys
import time
import uuid

import pytest

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed (scripts/test.sh installs it)")

# Six seconds of a few calls a millisecond: a small trace, a long recording.
SLOW = """
import time

def step(i):
    time.sleep(0.001)
    return i * 2

deadline = time.monotonic() + 6
i = 0
while time.monotonic() < deadline:
    step(i)
    i += 1
print("done")
"""


class Terminal:
    """A tmux session running one shell command; its screen is read with capture-pane."""

    def __init__(self, cwd, command):
        self.name = f"vexa-test-{uuid.uuid4().hex[:8]}"
        self.status_file = cwd / f"{self.name}.status"
        env = f"PYTHONDONTWRITEBYTECODE=1 PATH={shlex.quote(os.environ['PATH'])}"
        shell = f"cd {shlex.quote(str(cwd))} && {env} {command}; echo $? > {shlex.quote(str(self.status_file))}; sleep 600"
        subprocess.run(["tmux", "new-session", "-d", "-s", self.name, "-x", "200", "-y", "50", shell], check=True)

    def screen(self):
        return subprocess.run(["tmux", "capture-pane", "-p", "-t", self.name], capture_output=True, text=True).stdout

    def wait_for(self, text, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if text in screen:
                return screen
            time.sleep(0.2)
        raise AssertionError(f"{text!r} never appeared on the screen:\n{self.screen()}")

    def press(self, key):
        subprocess.run(["tmux", "send-keys", "-t", self.name, key], check=True)

    def status(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.status_file.exists() and self.status_file.read_text().strip():
                return int(self.status_file.read_text())
            time.sleep(0.2)
        raise AssertionError(f"the command did not end:\n{self.screen()}")

    def close(self):
        subprocess.run(["tmux", "kill-session", "-t", self.name], capture_output=True)


@pytest.fixture
def terminal():
    opened = []

    def open_terminal(cwd, command):
        opened.append(Terminal(cwd, command))
        return opened[-1]

    yield open_terminal
    for term in opened:
        term.close()


def test_a_recording_shows_its_status_on_a_terminal_only(tmp_path, terminal):
    (tmp_path / "slow.py").write_text(SLOW)
    term = terminal(tmp_path, f"{shlex.quote(sys.executable)} -m vexa run slow.py")
    screen = term.wait_for("vexa: recording: ")
    status = next(line for line in screen.splitlines() if "vexa: recording: " in line)
    # "vexa: recording: 1,234,567 events, 12.3 MiB, 4 s"
    events, size, elapsed = status.split("vexa: recording: ", 1)[1].split(", ")
    assert int(events.split()[0].replace(",", "")) >= 0 and size.split()[1] in ("bytes", "KiB", "MiB")
    assert elapsed.endswith(" s")
    assert term.status() == 0
    final = term.screen()
    assert "done" in final and "saved; show it with" in final
    assert "vexa: recording: " not in final  # cleared when recording ended
    # Not a terminal: no status line at all.
    piped = subprocess.run([sys.executable, "-m", "vexa", "run", "slow.py"], cwd=tmp_path, capture_output=True,
                           text=True, timeout=120)
    assert "recording:" not in piped.stderr and "\r" not in piped.stderr


def test_ctrl_c_stops_an_export_with_one_line_and_no_file(million_event_trace, tmp_path, terminal):
    output = tmp_path / "out.json"
    command = (f"{shlex.quote(sys.executable)} -m vexa --db {shlex.quote(str(million_event_trace.db_path))} "
               f"export {million_event_trace.trace_id} -o {shlex.quote(str(output))}")
    term = terminal(tmp_path, command)
    screen = term.wait_for("vexa: export: ")  # the progress line, after a second of work
    assert "% of " in screen
    term.press("C-c")
    assert term.status() == 130
    screen = term.screen()
    assert "vexa: export interrupted; nothing was written" in screen
    assert "Traceback" not in screen and "KeyboardInterrupt" not in screen
    assert list(tmp_path.glob("*out.json*")) == []
