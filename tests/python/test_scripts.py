"""The set-up scripts: a failing build step shows its diagnostics, a passing one stays quiet."""

import subprocess
from pathlib import Path

import pytest

LIB = Path(__file__).resolve().parents[2] / "scripts" / "lib.sh"


@pytest.mark.parametrize("status", [0, 3])
def test_quietly_shows_the_output_of_a_failing_command_only(tmp_path, status):
    command = f'source "{LIB}"; quietly "{tmp_path}/step.log" sh -c "echo error: x.cc:1: expected; exit {status}"'
    result = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60)
    assert result.returncode == status
    assert ("error: x.cc:1: expected" in result.stderr) == (status != 0)
    assert (tmp_path / "step.log").read_text() == "error: x.cc:1: expected\n"
