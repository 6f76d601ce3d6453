"""The example notebooks: valid files of the current notebook format that run top to bottom in a real Jupyter
kernel and register each result in the suite of its own data set."""
import json
import os
import pathlib
import re
import warnings

import nbformat
import pytest
from nbclient import NotebookClient

EXAMPLES = sorted((pathlib.Path(__file__).parent.parent / "examples").glob("*.ipynb"))


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.stem for p in EXAMPLES])
def test_notebook_file_is_valid_with_an_id_per_cell(path):
    # A cell without an id makes the Jupyter server warn when it opens the notebook (and nbformat will refuse it).
    raw = json.loads(path.read_text(encoding="utf-8"))
    assert (raw["nbformat"], raw["nbformat_minor"]) >= (4, 5)
    ids = [cell.get("id") for cell in raw["cells"]]
    assert [i for i, cell_id in enumerate(ids) if not cell_id] == []
    assert len(set(ids)) == len(ids)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nbformat.validate(nbformat.from_dict(raw))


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
    # a suite's report holds only results of its own data set, and a comparison of several models stands only
    # in the comparison's suite
    for name in suites:
        vz = WorkspaceVazuZovod(name=name)
        results = [vz.load_registered_test(n) for n in vz.list_registered_tests()["Name"].unique()]
        assert len({r["data"] for r in results}) <= 1, name
        assert len({isinstance(r["model"], list) for r in results if r["model"] is not None}) <= 1, name
