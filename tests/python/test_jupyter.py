"""The IPython extension: `%load_ext vexa` in a real kernel, cells run by nbclient as Jupyter runs them."""

import re

import pytest

nbclient = pytest.importorskip("nbclient")
nbformat = pytest.importorskip("nbformat")

from vexa import serialize  # noqa: E402
from vexa.format import reader  # noqa: E402
from vexa.store import db  # noqa: E402


def run_notebook(directory, *sources):
    """Executes the cells in a fresh kernel whose working directory is ``directory``; gives the cells."""
    notebook = nbformat.v4.new_notebook()
    notebook.cells = [nbformat.v4.new_code_cell(source) for source in sources]
    nbclient.NotebookClient(notebook, timeout=180, kernel_name="python3",
                            resources={"metadata": {"path": str(directory)}}).execute()
    return notebook.cells


def outputs(cell, kind):
    return [output for output in cell.outputs if output.output_type == kind]


def calls(path):
    trace = reader.open_trace(path, ext_hook=serialize.ext_hook)
    return trace.metadata["trace_name"], [(r["co_name"], dict(r.get("locals") or {})) for _, r in trace.iter_frames()
                                          if r.get("type") == "frame" and r["event"] == "call"
                                          and r["co_name"] != "<module>"]


def test_recorded_cells_are_traces_beside_the_notebook_shown_in_their_output(tmp_path):
    cells = run_notebook(
        tmp_path,
        "%load_ext vexa",
        "%%vexa\ndef area(w, h):\n    return w * h\narea(3, 4)",
        "%vexa on",
        "def twice(v):\n    return 2 * v\ntwice(21)",
        "%vexa off",
        "twice(5)",
    )
    store = tmp_path / ".vexa" / "db.sqlite3"
    saved = {entry.trace_id: calls(entry.path) for entry in db.list_traces(store)}
    assert sorted(saved.values()) == [
        ("In [2]", [("area", {"w": 3, "h": 4})]),
        ("In [4]", [("twice", {"v": 21})]),
    ]
    # The cells' own results are untouched; a recorded cell also shows its trace.
    for number, result in ((1, "12"), (3, "42"), (5, "10")):
        assert [output.data["text/plain"] for output in outputs(cells[number], "execute_result")] == [result]
    assert not outputs(cells[5], "display_data") and not any(outputs(cell, "stream") for cell in cells)
    for number in (1, 3):
        (shown,) = outputs(cells[number], "display_data")
        trace_id = re.search(db.TRACE_ID_PATTERN, shown.data["text/plain"]).group(0)
        assert saved[trace_id][0] == f"In [{number + 1}]"
        page = shown.data["text/html"]
        assert page.startswith('<details class="vexa-trace" open><summary>Vexa trace <code>' + trace_id)
        # The viewer inlined in a sandboxed frame, its trace included; nothing fetched from anywhere.
        assert '<iframe sandbox="allow-scripts" srcdoc="&lt;!DOCTYPE html&gt;' in page
        assert "id=&quot;vexa-nodes&quot;" in page and "id=&quot;tree&quot;" in page
        assert "area" in page if number == 1 else "twice" in page
        assert not re.search(r"https?:|src=|url\(", page)
        assert len(page) < 100_000


def test_a_cell_that_cannot_be_recorded_runs_unrecorded_with_one_warning(tmp_path):
    (tmp_path / ".vexa").write_text("not a store")
    cells = run_notebook(tmp_path, "%load_ext vexa", "%%vexa\nsum([1, 2])")
    assert [output.data["text/plain"] for output in outputs(cells[1], "execute_result")] == ["3"]
    (warning,) = outputs(cells[1], "stream")
    assert warning.name == "stderr" and warning.text.startswith("vexa: cannot record In [2] (")
    assert warning.text.endswith("; it runs unrecorded\n") and warning.text.count("\n") == 1
    assert not outputs(cells[1], "display_data")
