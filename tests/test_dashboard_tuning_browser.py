"""The model tuning panel in a real JupyterLab page: a grid search over two parameters runs, its leaderboard
shows, and a candidate is registered as a model of the experiment."""

import pytest

import notebook_browser

pytestmark = pytest.mark.browser

SETUP = """
import numpy as np, pandas as pd
from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import TuningView
from velkor.data.workspace_dataset import WorkspaceDataset
rng = np.random.default_rng(1)
df = pd.DataFrame(rng.normal(size=(300, 3)), columns=['x0', 'x1', 'x2'])
df['y'] = 2 * df.x0 + df.x1 ** 2 + 0.2 * rng.normal(size=300)
ds = WorkspaceDataset('toy-tune')
ds.load_dataframe(df)
ds.set_random_split(test_ratio=0.3, random_state=0)
exp = Experiment('model-tune')
exp.data_load(ds)
"""

# The rows the page added: the second tunes the learning rate; each gets a range of two points.
ROWS = """
params, _, _, _ = p.switch_dict['tune']['output_area']
area, area2 = params.children[1].children[0], params.children[5].children[0]
for row, name in zip(area.children, ('max_depth', 'learning_rate')):
    select = row.children[0].children[0]
    select.v_model = name
    select.fire_event('change', name)
for row, lo, hi in zip(area.children, ('1', '0.1'), ('3', '0.3')):
    row.children[2].children[0].v_model = lo
    row.children[3].children[0].v_model = hi
    row.children[4].children[0].v_model = '2'
fixed = area2.children[0]
fixed.children[1].children[0].v_model = '20'
print([r.children[0].children[0].v_model for r in area.children], fixed.children[0].children[0].v_model)
"""


def test_a_grid_search_runs_and_registers_the_tuned_model(notebook):
    notebook.run(SETUP, timeout=300)
    index = notebook.run("p = TuningView(experiment=exp)\np.show_panel()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("Tuning Parameters", within=out).wait_for(timeout=120_000)
    adds = out.get_by_text("ADD", exact=True).locator("visible=true")
    adds.nth(0).click()
    notebook.settle()
    adds.nth(0).click()
    notebook.settle()
    adds.nth(1).click()
    notebook.settle()
    rows = notebook.cell_text(notebook.run(ROWS)).strip()
    assert rows == "['max_depth', 'learning_rate'] n_estimators"
    notebook.settle(600)
    notebook.shot("rows")
    notebook.click_text("Tune", within=out)
    notebook.find_text("Tuning Leaderboard", within=out).wait_for(timeout=180_000)
    out.locator(".plotvane-area").first.wait_for(timeout=60_000)
    notebook.settle(1500)
    notebook.shot("leaderboard")
    table = notebook.cell_text(notebook.run("print(len(p.result_table.items), p.result_table.sort_metric)")).strip()
    assert table == "4 MSE"
    icons = out.locator(".mdi-file-edit-outline")
    assert icons.count() == 4
    icons.first.scroll_into_view_if_needed()
    icons.first.click()
    notebook.find_text("Model Registered", exact=True).wait_for(timeout=180_000)
    notebook.settle(800)
    notebook.shot("registered")
    notebook_browser.ARTIFACTS.mkdir(exist_ok=True)
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-tuning.png"))
    tags = notebook.cell_text(notebook.run("print(exp.get_mlflow_experiment().tags['models'])")).strip()
    assert "toy-tune:XGBoost-Tuned" in tags.split(",")
