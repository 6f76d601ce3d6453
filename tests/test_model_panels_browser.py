"""The explainability, weakness and leaderboard panels in a real JupyterLab page, on an experiment with two
registered models: charts drawn side by side, a click on an importance bar, a segment row, a registration and a
leaderboard deletion."""

import pytest

pytestmark = pytest.mark.browser

SETUP = (
    "import numpy as np, pandas as pd\n"
    "from velkor.dashboard.experiment import Experiment\n"
    "from velkor.data.workspace_dataset import WorkspaceDataset\n"
    "from velkor.models.workspace_model_zoo import WorkspaceModelZoo\n"
    "from velkor.models.wrappers.builtin import VkDecTreeRegressor, VkElasticNet\n"
    "rng = np.random.default_rng(0)\n"
    "df = pd.DataFrame({'income': rng.normal(size=400), 'age': rng.normal(size=400), 'debt': rng.normal(size=400)})\n"
    "df['y'] = 2 * df.income + df.age ** 2 + rng.normal(size=400) * 0.1\n"
    "ds = WorkspaceDataset('{name}'); ds.load_dataframe(df); ds.set_random_split(); ds.register(name='{name}')\n"
    "exp = Experiment('{name}-exp'); exp.data_load('{name}')\n"
    "zoo = WorkspaceModelZoo(exp.ds, experiment_name='{name}:{name}-exp')\n"
    "zoo.add_model(VkElasticNet(name='linear')); zoo.add_model(VkDecTreeRegressor(name='tree', max_depth=3))\n"
    "zoo.train_all(silent=True)\n"
    "exp.register_model('linear', modelzoo=zoo); exp.register_model('tree', modelzoo=zoo)"
)


def test_explainability_panel(notebook):
    notebook.run(SETUP.replace("{name}", "explain"), timeout=240)
    index = notebook.run("from velkor.dashboard.panels import ExplainView\n"
                         "panel = ExplainView(exp)\n"
                         "root = panel.show_panel()\n"
                         "if panel.model.name != 'linear':\n"
                         "    panel.model_select.v_model = 'linear'\n"
                         "    panel.model_select.fire_event('change', 'linear')\n"
                         "root", timeout=180)
    out = notebook.output(index)
    notebook.find_text("Model Explainability", within=out).wait_for()
    out.locator("canvas").nth(1).wait_for()
    notebook.settle(1000)
    notebook.shot("global")
    # A click on the first importance bar redraws the linked effect chart.
    box = out.locator("canvas").first.bounding_box()
    notebook.page.mouse.click(box["x"] + box["width"] * 0.4, box["y"] + box["height"] * 0.25)
    notebook.settle(1000)
    notebook.shot("clicked")
    notebook.click_text("Local", within=out)
    out.locator("canvas").first.wait_for()
    notebook.settle(1000)
    notebook.shot("local")
    notebook.assert_clean()


def test_weakness_panel(notebook):
    notebook.run(SETUP.replace("{name}", "weak"), timeout=240)
    index = notebook.run("from velkor.dashboard.panels import WeakSpotView\n"
                         "panel = WeakSpotView(exp)\npanel.show_panel()", timeout=180)
    out = notebook.output(index)
    notebook.find_text("Model Weakness", within=out).wait_for()
    out.locator("tbody tr").nth(2).wait_for()
    out.locator("canvas").first.wait_for()
    notebook.settle(1000)
    notebook.shot("diagnosis")
    out.locator("tbody tr").nth(2).click()
    notebook.settle(1000)
    assert "selected" in out.locator("tbody tr").nth(2).get_attribute("class")
    notebook.shot("third-segment")
    text = notebook.cell_text(notebook.run(
        "r = panel.switch_dict['diagnose']['latest_result']\n"
        "print(r.inputs['segment_id'] == panel.segmented_analysis.result.table.index[2])"))
    assert text.strip() == "True"
    notebook.assert_clean()


def test_leaderboard_panel(notebook):
    notebook.run(SETUP.replace("{name}", "rank"), timeout=240)
    index = notebook.run("from velkor.dashboard.panels import ModelRankingView\n"
                         "panel = ModelRankingView(exp)\npanel.show_panel()", timeout=180)
    out = notebook.output(index)
    notebook.find_text("Registered Model Leaderboard", within=out).wait_for()
    notebook.find_text("test MSE", within=out).wait_for()
    notebook.shot("leaderboard")
    row = out.locator("tr", has_text="linear")
    row.locator(".v-icon", has_text="").last.click()  # the red delete icon
    notebook.settle(1000)
    assert out.locator("tr", has_text="linear").count() == 0
    notebook.shot("deleted")
    notebook.assert_clean()
