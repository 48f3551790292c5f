"""What a user installs: one version everywhere, the child-process start-up hook,
and a clear word when an integration's extra is missing."""

import importlib.metadata
import subprocess
import sys
from pathlib import Path

import pytest

import vexa
from vexa import version
from vexa.format.reader import open_trace
from vexa.store import db


def test_one_version_everywhere(tmp_path):
    assert vexa.__version__ == version.__version__ == importlib.metadata.version("vexa")
    script = Path(sys.executable).with_name("vexa")
    for command in ([sys.executable, "-m", "vexa", "--version"], [str(script), "--version"]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, f"vexa {vexa.__version__}\n", "")

    (tmp_path / "tiny.py").write_text("def f(x):\n    return x + 1\n\nf(1)\n")
    subprocess.run([sys.executable, "-m", "vexa", "run", "tiny.py"], cwd=tmp_path, check=True, timeout=60,
                   capture_output=True)
    (entry,) = db.list_traces(tmp_path / ".vexa" / "db.sqlite3")
    assert open_trace(entry.path).metadata["meta"]["version"] == vexa.__version__


def test_child_process_hook_is_installed():
    files = {str(path) for path in importlib.metadata.files("vexa")}
    assert "vexa-children.pth" in files
    assert "vexa/_vexa_testing" not in {name.split(".")[0] for name in files}


@pytest.mark.parametrize("module, extra", [("vexa.django", "django"), ("vexa.celery", "celery")])
def test_integration_without_its_extra(module, extra):
    # None in sys.modules makes the import of the integration's library fail.
    code = f"import sys; sys.modules[{extra!r}] = None; import {module}"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        f"ImportError: {module} needs {extra.capitalize()}: pip install 'vexa[{extra}]'"
    )
    assert "ModuleNotFoundError" not in done.stderr
