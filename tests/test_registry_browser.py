"""The registry panel in a real JupyterLab page: the dataset list and a dataset's pages, a CSV upload through
the dialog, and the experiment list with its pages and a deletion."""

import pytest

pytestmark = pytest.mark.browser


def test_registry_pages_upload_and_deletion(notebook, tmp_path):
    notebook.run(
        "import numpy as np, pandas as pd\n"
        "from velkor.dashboard.experiment import Experiment\n"
        "from velkor.dashboard.panels import RegistryView\n"
        "from velkor.data.workspace_dataset import WorkspaceDataset\n"
        "from velkor.utils.results import ValidationResult\n"
        "rng = np.random.default_rng(0)\n"
        "ds = WorkspaceDataset('regloans')\n"
        "ds.load_dataframe(pd.DataFrame({'income': rng.normal(size=30).round(3), 'age': rng.integers(20, 60, 30),"
        " 'y': rng.normal(size=30).round(3)}))\n"
        "ds.register(name='regloans')\n"
        "exp = Experiment('regtour')\n"
        "exp.data_load('regloans')\n"
        "exp.register_vazuzovod('accuracy', ValidationResult(key='acc', data='regloans', model='tree',"
        " inputs={'dataset': 'test'}))\n"
        "panel = RegistryView()",
        timeout=240,
    )
    index = notebook.run("panel.show_panel()")
    out = notebook.output(index)
    notebook.find_text("Registry Hub", within=out).wait_for()
    notebook.find_text("regloans", within=out).wait_for()
    notebook.shot("datasets")

    # A dataset's detail page and the preview of its main data.
    out.locator("tr").filter(has=notebook.page.get_by_text("regloans", exact=True)).locator("button").first.click()
    notebook.settle()
    notebook.find_text("Data Details", within=out).wait_for()
    notebook.shot("dataset-detail")
    out.locator("tr", has_text="main").locator("button").first.click()
    notebook.settle()
    notebook.find_text("Preview", within=out).wait_for()
    notebook.find_text("income", within=out).wait_for()
    notebook.shot("preview")
    notebook.click_text("All", within=out)
    notebook.find_text("Registered Datasets", within=out).wait_for()

    # Upload a CSV file as a new dataset.
    path = tmp_path / "sales.csv"
    path.write_text("price,units\n1.5,3\n2.0,4\n2.5,1\n")
    notebook.click_text("Upload Data", within=out)
    dialog = notebook.page.locator(".v-dialog__content--active")
    dialog.locator("input[type=file]").first.set_input_files(str(path))
    notebook.settle()
    notebook.shot("upload-dialog")
    notebook.click_text("Register", within=dialog)
    notebook.find_text("Data Registered").wait_for()
    notebook.shot("registered")
    notebook.page.mouse.click(1400, 950)  # outside the dialog closes it
    notebook.settle()
    dialog.wait_for(state="hidden")
    notebook.find_text("sales", within=out).wait_for()

    # The Experiment tab: the experiment's results, then its deletion.
    notebook.click_text("Experiment", within=out)
    row = out.locator("tr").filter(has=notebook.page.get_by_text("regtour", exact=True))
    row.wait_for()
    notebook.shot("experiments")
    row.locator("button").nth(3).click()  # Detail, Processing, Model, Vazuzovod, Delete
    notebook.settle()
    notebook.find_text("accuracy", within=out).wait_for()
    notebook.shot("results")
    notebook.click_text("All", within=out)
    row.locator("button").nth(4).click()
    notebook.settle()
    row.wait_for(state="detached")
    notebook.shot("experiment-deleted")
    text = notebook.cell_text(notebook.run(
        "names = WorkspaceDataset().list_registered_data()['Name'].tolist()\n"
        "print('regloans' in names, 'sales' in names, 'regtour' in [e['name'] for e in panel.exps])"))
    assert text.strip() == "True True False"
