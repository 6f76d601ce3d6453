"""The example notebooks run top to bottom in a real Jupyter kernel."""
import os
import pathlib
import re

import nbformat
import pytest
from nbclient import NotebookClient

EXAMPLES = sorted((pathlib.Path(__file__).parent.parent / "examples").glob("*.ipynb"))


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.stem for p in EXAMPLES])
def test_notebook_runs_without_error(path, tmp_path, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))
    src = str(pathlib.Path(__file__).parent.parent / "src")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [src, os.environ.get("PYTHONPATH")])))
    notebook = nbformat.read(path, as_version=4)
    client = NotebookClient(notebook, timeout=600, kernel_name="python3", resources={"metadata": {"path": str(tmp_path)}})
    client.execute()  # raises CellExecutionError on the first failing cell
    outputs = [o for cell in notebook.cells if cell.cell_type == "code" for o in cell.get("outputs", [])]
    assert not [o for o in outputs if o.get("output_type") == "error"]
    # nothing printed that the notebook did not ask for (no library notices on stderr)
    assert not [o["text"] for o in outputs if o.get("output_type") == "stream" and o.get("name") == "stderr"]
    # every test suite the notebook made has an experiment of its own, which the suites' listing shows (a
    # suite named like a model zoo would reuse the zoo's experiment and be missing there)
    import mlflow
    from velkor.utils.mlflow import get_mlflow_config
    from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod
    source = "\n".join(cell.source for cell in notebook.cells if cell.cell_type == "code")
    suites = re.findall(r'VazuZovod\(.*name="([^"]+)"', source)
    mlflow.set_tracking_uri(get_mlflow_config()[1])
    assert suites and set(suites) <= set(WorkspaceVazuZovod.list()["Name"])
