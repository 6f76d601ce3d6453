"""The model zoo and exploration panels in a real JupyterLab page (headless Chromium): a user's journey
through each panel, with a screenshot per step."""

import pytest

pytestmark = pytest.mark.browser

SETUP = (
    "from velkor.dashboard.experiment import Experiment\n"
    "from velkor.data.workspace_dataset import WorkspaceDataset\n"
    "ds = WorkspaceDataset()\n"
    "ds.load('CaliforniaHousing')\n"
    "ds.set_random_split()\n"
    "if 'cal_split' not in ds.list_registered_data()['Name'].tolist():\n"
    "    ds.register(name='cal_split')\n"
    "exp = Experiment('{name}')\n"
    "exp.data_load('cal_split')"
)


def row_of(out, text):
    return out.locator("tbody tr").filter(has=out.page.get_by_text(text, exact=True))


def test_zoo_panel_trains_ranks_registers_and_deletes(notebook):
    notebook.run(SETUP.format(name="zoo-journey"), timeout=300)
    index = notebook.run("exp.model_train()", timeout=180)
    out = notebook.output(index)
    notebook.find_text("Model Parameters", within=out).wait_for()
    notebook.shot("opened")
    # XGBoost, the initial type, with fewer trees; then a decision tree.
    notebook.type_into("Num of Estimators", "20", within=out)
    notebook.click_text("Train", within=out)
    trained = out.locator(".v-card").filter(has=notebook.page.get_by_text("Trained Model Leaderboard")).last
    row_of(trained, "XGBoost").wait_for(timeout=120_000)
    out.locator(".v-select").filter(has=notebook.page.get_by_text("Model Type", exact=True)).click()
    notebook.settle()
    notebook.click_text("DecisionTree")
    notebook.find_text("Max Depth", within=out).wait_for()
    assert "DecisionTree" in out.locator("input").evaluate_all("els => els.map(e => e.value)")  # the model name
    notebook.click_text("Train", within=out)
    row_of(trained, "DecisionTree").wait_for(timeout=120_000)
    headers = trained.locator("thead th").all_inner_texts()
    assert headers[:7] == ["Model", "Start Time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert trained.locator("tbody tr").count() == 2
    notebook.shot("trained-two")
    # The parameter dialog of a trained model.
    row_of(trained, "DecisionTree").locator("td").nth(7).locator("button").click()
    notebook.settle()
    dialog = notebook.page.locator(".v-dialog__content--active")
    notebook.find_text("Model Parameters:", within=dialog).wait_for()
    assert "max_depth" in dialog.inner_text() and "criterion" in dialog.inner_text()
    notebook.shot("parameters")
    notebook.page.mouse.click(20, 600)  # outside the dialog
    dialog.wait_for(state="hidden")
    # Register the tree: it appears in the registered leaderboard with its scores.
    row_of(trained, "DecisionTree").locator("td").nth(8).locator("button").click()
    registered = out.locator(".v-card").filter(has=notebook.page.get_by_text("Registered Model Leaderboard")).last
    row_of(registered, "DecisionTree").wait_for(timeout=60_000)
    assert registered.locator("thead th").all_inner_texts()[:5] == ["Model", "train MSE", "test MSE", "train MAE",
                                                                     "test MAE"]
    notebook.find_text("Model Registered").wait_for()
    registered.scroll_into_view_if_needed()
    notebook.shot("registered")
    # Delete it: the row goes and the card hides.
    row_of(registered, "DecisionTree").locator("td").last.locator("button").click()
    notebook.settle()
    registered.wait_for(state="hidden")
    listed = notebook.cell_text(notebook.run("print(exp.mz.list_registered_models()['Name'].tolist())"))
    assert "DecisionTree" not in listed
    notebook.shot("deleted")
