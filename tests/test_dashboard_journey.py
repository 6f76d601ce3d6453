"""The whole dashboard in one JupyterLab session on a fresh store: a user creates an experiment, loads a built-in
data set, and goes through every panel in turn (summary, processing, zoo, tuning, tests, explainability, weakness,
leaderboard, registry) up to the experiment's report; then reopens the experiment in a new kernel, where its
models come back, beside a second experiment on the same processed table whose models stay its own. Each step is
drawn in the page, checked there for console errors, and leaves a screenshot under test-artifacts/."""

import pytest

import notebook_browser

pytestmark = pytest.mark.browser

LOAD = """
from velkor.dashboard.experiment import Experiment
from velkor.data.workspace_dataset import WorkspaceDataset
exp = Experiment('journey')
print(sorted(WorkspaceDataset().list_registered_data()['Name'].tolist()))
ds = WorkspaceDataset()
ds.load_registered_data('Demo-CalHouse')
ds.set_random_split(test_ratio=0.3, random_state=0)
ds.name = 'calhouse'  # the split copy, registered under its own name
exp.data_load(ds)

def pick(select, name):
    # A panel opens on the working dataset and on one of its models: the journey picks the processed set, and
    # the first model trained for the explanation and the diagnosis.
    if select.v_model != name:
        select.v_model = name
        select.fire_event('change', name)
"""

# The tuning panel's rows: a grid of two points over the depth and the learning rate, with fewer trees.
TUNE_ROWS = """
params, _, _, _ = tune.switch_dict['tune']['output_area']
area, area2 = params.children[1].children[0], params.children[5].children[0]
for row, name in zip(area.children, ('max_depth', 'learning_rate')):
    select = row.children[0].children[0]
    select.v_model = name
    select.fire_event('change', name)
for row, lo, hi in zip(area.children, ('1', '0.1'), ('3', '0.3')):
    row.children[2].children[0].v_model = lo
    row.children[3].children[0].v_model = hi
    row.children[4].children[0].v_model = '2'
area2.children[0].children[1].children[0].v_model = '20'
print([r.children[0].children[0].v_model for r in area.children], area2.children[0].children[0].children[0].v_model)
"""


def row_of(out, text):
    return out.locator("tbody tr").filter(has=out.page.get_by_text(text, exact=True))


def register_as(notebook, out, name):
    """The panel's Register button, the name typed in its dialog, and the panel's confirmation."""
    out.get_by_text("Register", exact=True).locator("visible=true").first.click()
    notebook.settle()
    dialog = notebook.page.locator(".v-dialog__content--active")
    notebook.type_into("Register Name", name, within=dialog)
    dialog.get_by_text("Register", exact=True).locator("visible=true").first.click()
    notebook.settle(1000)
    notebook.find_text(f"Registered as {name}", within=out).wait_for(timeout=60_000)


def step(notebook, out, name):
    """The end of a step: the panel in view, a screenshot, and a clean console."""
    out.evaluate("el => el.scrollIntoView({block: 'start'})")
    notebook.settle(800)
    notebook.shot(name)
    notebook.assert_clean()


def test_the_whole_dashboard_journey(notebook, tmp_path, jupyter_lab, chromium_browser):
    # A new experiment on a fresh store (the server's store holds the other browser tests' work) registers the
    # built-in data sets; one of them is loaded, split.
    notebook.run(f"import os\nos.environ['MLFLOW_HOME'] = {str(tmp_path / 'store')!r}")
    index = notebook.run(LOAD, timeout=300)
    assert notebook.cell_text(index).strip() == "['Demo-BikeShare', 'Demo-CalHouse', 'Demo-MockLending', 'Demo-TwCredit']"
    step(notebook, notebook.output(index), "experiment")

    # Summary panel.
    out = notebook.output(notebook.run("exp.data_summary()", timeout=300))
    notebook.find_text("samples", within=out).wait_for(timeout=120_000)
    assert out.locator(".v-select__selection").first.inner_text().strip() == "calhouse"
    notebook.find_text("20000", within=out).wait_for()
    assert out.locator(".v-alert").count() == 0
    step(notebook, out, "summary")

    # Processing panel: every feature selected, mean imputation, then processed and registered.
    out = notebook.output(notebook.run("exp.data_process()", timeout=300))
    notebook.find_text("Task Setting", within=out).wait_for(timeout=120_000)
    notebook.find_text("MedInc", within=out).wait_for()
    out.locator(".v-data-footer__select .v-select").first.click()
    notebook.click_text("All", within=notebook.page.locator(".menuable__content__active").last)
    notebook.find_text("Longitude", within=out).wait_for()
    out.locator("thead .v-simple-checkbox").first.click()
    notebook.settle()
    out.locator("thead .v-icon").filter(has_text="mdi-basket-fill").or_(out.locator("thead .mdi-basket-fill")).first.click()
    notebook.settle()
    notebook.click_text("Apply to all numerical features")
    notebook.click_text("Set")
    notebook.click_text("Process and register", within=out)
    notebook.shot("processing-dialog")
    notebook.click_text("Run")
    notebook.find_text("Processing done.", within=out).wait_for(timeout=180_000)
    text = notebook.cell_text(notebook.run(
        "pp = exp.get_mlflow_experiment().tags['pp_datasets']\n"
        "back = WorkspaceDataset()\nback.load_registered_data(pp)\nprint(pp, back.get_data_list())"))
    pp = "calhouse_pp_journey"
    assert text.strip() == f"{pp} ['main', 'train', 'test']"
    step(notebook, out, "processing")

    # Zoo panel: XGBoost and a decision tree trained on the processed set, both registered (the registry lists an
    # experiment's models of its processed set).
    # The panels are opened as a user opens them, through the experiment's launchers, which keep only the root
    # widget: a garbage collection before the clicks must leave them working. The processed set is the
    # experiment's working table now, first in the selectors.
    out = notebook.output(notebook.run("exp.model_train()", timeout=300))
    notebook.find_text("Model Parameters", within=out).wait_for(timeout=120_000)
    notebook.run("import gc\ngc.collect()")
    assert out.locator(".v-select__selection").first.inner_text().strip() == pp
    notebook.type_into("Num of Estimators", "20", within=out)
    notebook.click_text("Train", within=out)
    trained = out.locator(".v-card").filter(has=notebook.page.get_by_text("Trained Model Leaderboard")).last
    row_of(trained, "XGBoost").wait_for(timeout=180_000)
    out.locator(".v-select").filter(has=notebook.page.get_by_text("Model Type", exact=True)).click()
    notebook.settle()
    notebook.click_text("DecisionTree")
    notebook.find_text("Max Depth", within=out).wait_for()
    notebook.click_text("Train", within=out)
    row_of(trained, "DecisionTree").wait_for(timeout=180_000)
    registered = out.locator(".v-card").filter(has=notebook.page.get_by_text("Registered Model Leaderboard")).last
    for name in ("XGBoost", "DecisionTree"):
        row_of(trained, name).locator("td").nth(8).locator("button").click()
        row_of(registered, name).wait_for(timeout=120_000)
        notebook.settle()
    assert registered.locator("tbody tr").count() == 2
    step(notebook, out, "zoo")

    # Tuning panel: a grid search, and its best candidate registered.
    out = notebook.output(notebook.run(
        "from velkor.dashboard.panels import TuningView\ntune = TuningView(experiment=exp)\nroot = tune.show_panel()\n"
        f"pick(tune.dataset_select, {pp!r})\nroot", timeout=300))
    notebook.find_text("Tuning Parameters", within=out).wait_for(timeout=120_000)
    adds = out.get_by_text("ADD", exact=True).locator("visible=true")
    for i in (0, 0, 1):
        adds.nth(i).click()
        notebook.settle()
    assert notebook.cell_text(notebook.run(TUNE_ROWS)).strip() == "['max_depth', 'learning_rate'] n_estimators"
    notebook.click_text("Tune", within=out)
    notebook.find_text("Tuning Leaderboard", within=out).wait_for(timeout=300_000)
    out.locator(".plotvane-area").first.wait_for(timeout=60_000)
    icons = out.locator(".mdi-file-edit-outline")
    assert icons.count() == 4
    icons.first.scroll_into_view_if_needed()
    icons.first.click()
    notebook.find_text("Model Registered", exact=True).wait_for(timeout=180_000)
    models = notebook.cell_text(notebook.run("print(sorted(exp.get_mlflow_experiment().tags['models'].split(',')))"))
    assert eval(models) == [f'{pp}:DecisionTree', f'{pp}:XGBoost', f'{pp}:XGBoost-Tuned']
    step(notebook, out, "tuning")

    # Test panel: the performance and robustness tests run, each registered under a name.
    index = notebook.run("exp.model_test()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("GAP", within=out).wait_for(timeout=180_000)
    notebook.run("gc.collect()")

    def register(name):
        register_as(notebook, out, name)

    register("performance-run")
    notebook.click_text("Robustness", within=out)
    out.locator(".plotvane-area").nth(2).wait_for(timeout=180_000)
    notebook.settle(800)
    register("robustness-run")
    listed = notebook.cell_text(notebook.run("print(sorted(exp.list_vazuzovod()['Name'].tolist()))"))
    assert listed.strip() == "['performance-run', 'robustness-run']"
    step(notebook, out, "tests")

    # Explainability panel: global importance and effect, then a local explanation.
    out = notebook.output(notebook.run(
        "from velkor.dashboard.panels import ExplainView\nexplain = ExplainView(exp)\nroot = explain.show_panel()\n"
        f"pick(explain.dataset_select, {pp!r})\n"
        "pick(explain.model_select, 'XGBoost')\nroot", timeout=300))
    notebook.find_text("Model Explainability", within=out).wait_for(timeout=120_000)
    out.locator("canvas").nth(1).wait_for(timeout=120_000)
    step(notebook, out, "explain-global")
    notebook.click_text("Local", within=out)
    out.locator("canvas").first.wait_for(timeout=120_000)
    step(notebook, out, "explain-local")

    # Weakness panel: the segments of the weakest region, the first one marked.
    out = notebook.output(notebook.run(
        "from velkor.dashboard.panels import WeakSpotView\nweak = WeakSpotView(exp)\nroot = weak.show_panel()\n"
        f"pick(weak.dataset_select, {pp!r})\n"
        "pick(weak.target_model_select, 'XGBoost')\nroot", timeout=300))
    notebook.find_text("Model Weakness", within=out).wait_for(timeout=120_000)
    out.locator("tbody tr").first.wait_for(timeout=180_000)
    out.locator("canvas").first.wait_for(timeout=120_000)
    assert out.locator("thead th").last.inner_text().strip() == "Weak"
    assert out.locator("tbody tr").first.locator("td").last.inner_text().strip() == "true"
    picked = notebook.cell_text(notebook.run("print(weak.target_model.name, explain.model.name)"))
    assert picked.strip() == "XGBoost XGBoost"
    step(notebook, out, "weakness")

    # Leaderboard: the three registered models.
    out = notebook.output(notebook.run("exp.model_leaderboard()", timeout=300))
    notebook.find_text("Registered Model Leaderboard", within=out).wait_for(timeout=120_000)
    notebook.find_text("test MSE", within=out).wait_for()
    for name in ("XGBoost", "DecisionTree", "XGBoost-Tuned"):
        row_of(out, name).wait_for()
    step(notebook, out, "leaderboard")

    # Registry panel: the datasets, the experiment with its models and results; one result deleted.
    out = notebook.output(notebook.run(
        "from velkor.dashboard.panels import RegistryView\nregistry = RegistryView()\nregistry.show_panel()", timeout=300))
    notebook.find_text("Registry Hub", within=out).wait_for(timeout=120_000)
    out.locator(".v-data-footer__select .v-select").first.click()
    notebook.click_text("All", within=notebook.page.locator(".menuable__content__active").last)
    # The dataset tab lists the data sets that are not split (the built-in ones); the experiment's split copy
    # and its processed set are reached from the experiment's row.
    for name in ("Demo-BikeShare", "Demo-CalHouse", "Demo-MockLending", "Demo-TwCredit"):
        row_of(out, name).wait_for()
    step(notebook, out, "registry-datasets")
    notebook.click_text("Experiment", within=out)
    row = out.locator("tr").filter(has=notebook.page.get_by_text("journey", exact=True))
    row.wait_for()
    assert row.get_by_text("calhouse", exact=True).count() == 1
    step(notebook, out, "registry-experiments")
    row.locator("button").nth(1).click()  # Detail, Processing, Model, Vazuzovod, Delete
    notebook.settle()
    notebook.find_text("Processing", within=out).wait_for()
    assert out.locator("tbody td").filter(has_text="Mean").count() == 9  # the eight features and the target
    step(notebook, out, "registry-processing")
    notebook.click_text("All", within=out)
    row.locator("button").nth(2).click()
    notebook.settle()
    for name in ("XGBoost", "DecisionTree", "XGBoost-Tuned"):
        row_of(out, name).wait_for()
    step(notebook, out, "registry-models")
    notebook.click_text("All", within=out)
    row.locator("button").nth(3).click()
    notebook.settle()
    row_of(out, "robustness-run").wait_for()
    row_of(out, "performance-run").locator("button").last.click()
    notebook.settle(1000)
    row_of(out, "performance-run").wait_for(state="detached")
    row_of(out, "robustness-run").wait_for()
    step(notebook, out, "registry-result-deleted")

    # The report shows the remaining result, and the exported page holds it.
    out = notebook.output(notebook.run("exp.report()", timeout=300))
    notebook.find_text("robustness-run", within=out, exact=False).wait_for(timeout=120_000)
    assert out.get_by_text("performance-run").count() == 0
    step(notebook, out, "report")
    path = tmp_path / "journey-report.html"
    text = notebook.cell_text(notebook.run(
        f"exp.export_report({str(path)!r})\n"
        f"page = open({str(path)!r}).read()\n"
        "print(sorted(exp.list_vazuzovod()['Name'].tolist()), 'robustness-run' in page, 'performance-run' in page)",
        timeout=300))
    assert text.strip().splitlines() == [f"Report written to {path}", "['robustness-run'] True False"]

    reopened_in_a_new_kernel(notebook, tmp_path, jupyter_lab, chromium_browser, pp)


SECOND = """
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
other = Experiment('journey-b')
other.data_load({pp!r})  # the journey's processed table, linked as this experiment's working dataset
other.link_dataset({pp!r}, pp=True)
zoo = WorkspaceModelZoo(other.ds, experiment_name={pp!r} + ':journey-b')
zoo.add_model(VkDecTreeRegressor(name='XGBoost', max_depth=2))  # the name of one of the journey's models
zoo.train('XGBoost')
other.register_model('XGBoost', modelzoo=zoo)
"""


def reopened_in_a_new_kernel(first, tmp_path, jupyter_lab, chromium_browser, pp):
    """The experiment opened again in a new kernel gives back its models; a second experiment on the same
    processed table registers a model under a name the journey uses, and each lists, shows and deletes its own."""
    page = notebook_browser.NotebookPage(jupyter_lab, chromium_browser, first.name + "-reopened")
    try:
        page.run(f"import os\nos.environ['MLFLOW_HOME'] = {str(tmp_path / 'store')!r}")
        page.run("from velkor.dashboard.experiment import Experiment\nexp = Experiment('journey')", timeout=300)
        out = page.output(page.run("exp.model_test()", timeout=300))
        page.find_text("GAP", within=out).wait_for(timeout=180_000)
        assert out.locator(".v-alert").count() == 0
        assert out.locator(".v-select__selection").first.inner_text().strip() == pp
        step(page, out, "reopened-tests")
        # On the model the journey explained (the registered models come back in no set order).
        out = page.output(page.run(
            "from velkor.dashboard.panels import ExplainView\nview = ExplainView(exp)\nroot = view.show_panel()\n"
            "if view.model.name != 'XGBoost':\n"
            "    view.model_select.v_model = 'XGBoost'\n    view.model_select.fire_event('change', 'XGBoost')\n"
            "root", timeout=300))
        page.find_text("Model Explainability", within=out).wait_for(timeout=120_000)
        out.locator("canvas").first.wait_for(timeout=120_000)
        page.settle(800)
        assert out.locator(".v-alert").count() == 0
        step(page, out, "reopened-explain")

        page.run(SECOND.format(pp=pp), timeout=300)
        mine = page.output(page.run("exp.model_leaderboard()", timeout=300))
        page.find_text("test MSE", within=mine).wait_for(timeout=120_000)
        for name in ("XGBoost", "DecisionTree", "XGBoost-Tuned"):
            row_of(mine, name).wait_for()
        theirs = page.output(page.run("other.model_leaderboard()", timeout=300))
        page.find_text("test MSE", within=theirs).wait_for(timeout=120_000)
        assert theirs.locator("tbody tr").count() == 1
        step(page, theirs, "second-experiment")
        # The second experiment deletes its "XGBoost": the journey's model of that name stays.
        row_of(theirs, "XGBoost").locator("button").last.click()
        page.settle(1000)
        row_of(theirs, "XGBoost").wait_for(state="detached")
        kept = page.cell_text(page.run("print(sorted(exp.get_models().list_model_names()), "
                                       "type(exp.get_models().get_model('XGBoost')).__name__)"))
        assert kept.strip() == "['DecisionTree', 'XGBoost', 'XGBoost-Tuned'] VkXGBRegressor"
        step(page, theirs, "second-experiment-deleted")
    finally:
        page.shot("end")
        page.close()
    page.assert_clean()


CHOICES = """
import numpy as np
import pandas as pd
from velkor.dashboard.experiment import Experiment
from velkor.data.workspace_dataset import WorkspaceDataset
rng = np.random.default_rng(0)
n = 2000
df = pd.DataFrame({'Crédit score (€ pts)': rng.normal(600, 50, n), 'region': rng.choice(['nord', 'sud', 'est'], n),
                   'age': rng.integers(18, 80, n).astype(float)})
df.loc[::13, 'Crédit score (€ pts)'] = np.nan
df['default'] = (df['age'] + rng.normal(0, 10, n) > 50).astype(float)
ds = WorkspaceDataset('LoansUX4')
ds.load_dataframe(df)
ds.set_random_split(test_ratio=0.3, random_state=0)
exp = Experiment('choices')
exp.data_load(ds)
"""

# Two models of the processed table, registered as the zoo panel registers them.
TWO_MODELS = """
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeClassifier, VkDecTreeRegressor
tree = VkDecTreeClassifier if exp.ds.task_type == 'Classification' else VkDecTreeRegressor
zoo = WorkspaceModelZoo(exp.ds, experiment_name=exp.ds.name + ':' + exp.name)
for depth, name in ((3, 'Tree'), (6, 'Tree-Tuned')):
    zoo.add_model(tree(name=name, max_depth=depth))
    zoo.train(name)
    exp.register_model(name, modelzoo=zoo)
print(sorted(exp.get_mlflow_experiment().tags['models'].split(',')))
"""


def selection(out, label):
    """The text a selector of the panel shows."""
    select = out.locator(".v-select").filter(has=out.page.get_by_text(label, exact=True)).first
    return select.locator(".v-select__selection").first.inner_text().strip()


def choose(notebook, out, label, item):
    out.locator(".v-select").filter(has=out.page.get_by_text(label, exact=True)).first.click()
    notebook.settle()
    menu = notebook.page.locator(".menuable__content__active").last
    notebook.click_text(item, within=menu)
    notebook.settle(800)


def test_the_selectors_name_what_the_tabs_show_and_what_register_stores(notebook, tmp_path):
    """Panels opened before "Process and register" follow the processed table whole, and a model deleted from the
    leaderboard, then chosen in the model test panel, leaves the selector, the tabs and Register on the model in
    use."""
    notebook.run(f"import os\nos.environ['MLFLOW_HOME'] = {str(tmp_path / 'store')!r}")
    notebook.run(CHOICES, timeout=300)
    summary = notebook.output(notebook.run("exp.data_summary()", timeout=300))
    notebook.find_text("samples", within=summary).wait_for(timeout=120_000)
    notebook.click_text("Categorical", within=summary)
    row_of(summary, "region").wait_for(timeout=60_000)
    assert selection(summary, "Dataset") == "LoansUX4"
    step(notebook, summary, "summary-before")
    explore = notebook.output(notebook.run("exp.explore_2d()", timeout=300))
    explore.locator("canvas").first.wait_for(timeout=120_000)
    step(notebook, explore, "explore-2d-before")

    # The user's processing: the gaps filled with the mean, "region" one-hot encoded, processed and registered.
    out = notebook.output(notebook.run("exp.data_process()", timeout=300))
    notebook.find_text("Task Setting", within=out).wait_for(timeout=120_000)
    notebook.find_text("region", within=out).wait_for()
    out.locator("thead .v-simple-checkbox").first.click()
    notebook.settle()
    out.locator("thead .mdi-basket-fill").first.click()
    notebook.settle()
    notebook.click_text("Apply to all numerical features")
    notebook.click_text("Set")
    out.locator("thead .mdi-clipboard-list-outline").first.click()
    notebook.settle()
    menu = notebook.page.locator(".menuable__content__active").last
    menu.locator(".v-select").filter(has=notebook.page.get_by_text("Encoding Method", exact=True)).click()
    notebook.settle()
    notebook.click_text("Onehot", within=notebook.page.locator(".menuable__content__active").last)
    notebook.click_text("Apply to all categorical features", within=menu)
    notebook.click_text("Set", within=menu)
    notebook.click_text("Process and register", within=out)
    notebook.click_text("Run")
    notebook.find_text("Processing done.", within=out).wait_for(timeout=180_000)
    pp = "LoansUX4_pp_choices"
    assert notebook.cell_text(notebook.run("print(exp.ds.name, list(exp.ds.data.columns))")).strip() == (
        f"{pp} ['Crédit score (€ pts)', 'Crédit score (€ pts)_missing_nan', 'region_est', 'region_nord', "
        "'region_sud', 'age', 'default']")
    step(notebook, out, "processed")

    # The summary opened before names the processed table; its lists and its charts come from it.
    summary.get_by_text(pp, exact=True).first.wait_for(timeout=120_000)
    assert selection(summary, "Dataset") == pp
    row_of(summary, "region_nord").wait_for(timeout=120_000)
    assert row_of(summary, "region").count() == 0
    row_of(summary, "region_nord").click()
    notebook.settle(1500)
    summary.locator("canvas").first.wait_for(timeout=60_000)
    assert summary.get_by_text("could not be drawn", exact=False).count() == 0
    step(notebook, summary, "summary-followed")
    # So does the 2-D panel: Coordinate-X offers the encoded columns, and one of them is charted.
    assert selection(explore, "Dataset") == pp
    explore.locator(".v-select").filter(has=notebook.page.get_by_text("Coordinate-X", exact=True)).first.click()
    notebook.settle()
    menu = notebook.page.locator(".menuable__content__active").last
    assert menu.get_by_text("region", exact=True).count() == 0
    notebook.click_text("region_sud", within=menu)
    notebook.settle(1500)
    assert selection(explore, "Coordinate-X") == "region_sud"
    explore.locator("canvas").first.wait_for(timeout=60_000)
    assert explore.locator(".v-alert").count() == 0
    step(notebook, explore, "explore-2d-followed")

    # Two models; the model test panel opens on the first; the leaderboard deletes the other.
    models = notebook.cell_text(notebook.run(TWO_MODELS, timeout=300))
    assert eval(models) == [f"{pp}:Tree", f"{pp}:Tree-Tuned"]
    tests = notebook.output(notebook.run("exp.model_test()", timeout=300))
    notebook.find_text("GAP", within=tests).wait_for(timeout=180_000)
    # The registered models come back in no set order: the panel opens on one of them.
    in_use = selection(tests, "Select Model")
    (gone,) = {"Tree", "Tree-Tuned"} - {in_use}
    assert selection(tests, "Dataset") == pp
    board = notebook.output(notebook.run("exp.model_leaderboard()", timeout=300))
    row_of(board, gone).wait_for(timeout=120_000)
    row_of(board, gone).locator("button").last.click()
    notebook.settle(1000)
    row_of(board, gone).wait_for(state="detached", timeout=60_000)
    step(notebook, board, "leaderboard-deleted")

    # Back in the model test panel, the deleted model, still offered, is chosen: refused, the selector names the
    # model in use again, whose table stays.
    tests.evaluate("el => el.scrollIntoView({block: 'start'})")
    choose(notebook, tests, "Select Model", gone)
    notebook.find_text("Cannot find registered", within=tests, exact=False).wait_for(timeout=60_000)
    assert selection(tests, "Select Model") == in_use
    notebook.find_text("GAP", within=tests).wait_for()
    step(notebook, tests, "model-refused")
    register_as(notebook, tests, "kept performance")
    stored = notebook.cell_text(notebook.run(
        "row = exp.list_vazuzovod().set_index('Name').loc['kept performance']\n"
        "print(row['Tags']['model'], row['Tags']['dataset'])"))
    assert stored.strip() == f"{in_use} {pp}"
    assert (selection(tests, "Dataset"), selection(tests, "Select Model")) == (pp, in_use)
    step(notebook, tests, "registered")
