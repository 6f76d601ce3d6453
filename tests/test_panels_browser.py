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


def explorations_built():
    """Whether the variable explorations that the exploration panels draw with are built (not placeholders)."""
    from velkor.data.exploration.explore2d import Explore2D
    try:
        Explore2D(None).run("a", "b")
    except NotImplementedError:
        return False
    except Exception:
        pass
    return True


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


def charts(out):
    return out.locator("canvas")


def into_view(out):
    """Scroll so that the bottom of the cell output (the charts) is on screen."""
    out.evaluate("el => el.scrollIntoView({block: 'end'})")
    out.page.wait_for_timeout(300)


def choose(notebook, out, label, item):
    """Pick `item` in the select labelled `label`."""
    out.locator(".v-select").filter(has=notebook.page.get_by_text(label, exact=True)).locator("visible=true").first.click()
    notebook.settle()
    notebook.page.locator(".menuable__content__active").get_by_text(item, exact=True).first.click()
    notebook.settle()


@pytest.mark.skipif(not explorations_built(), reason="the variable explorations are not available in this build")
def test_exploration_panels_draw_their_charts(notebook):
    notebook.run(SETUP.format(name="eda-journey"), timeout=300)
    # Two variables: a scatter of the first feature and the target, then against a feature made categorical.
    out = notebook.output(notebook.run("exp.explore_2d()", timeout=180))
    charts(out).first.wait_for()
    notebook.find_text("Smoother Order", within=out).wait_for()
    into_view(out)
    notebook.shot("2d-scatter")
    choose(notebook, out, "Coordinate-Y", "HouseAge")
    out.locator("button").filter(has_text="Feature Types").click()
    notebook.settle()
    menu = notebook.page.locator(".menuable__content__active")
    row = menu.locator("div.d-flex").filter(has=notebook.page.get_by_text("HouseAge", exact=True))
    assert row.count() == 1
    row.get_by_text("categorical", exact=True).click()
    notebook.settle()
    notebook.page.mouse.click(20, 600)
    notebook.settle()
    notebook.find_text("Smoother Order", within=out).wait_for(state="hidden")
    charts(out).first.wait_for()
    types = notebook.cell_text(notebook.run("print(dict(zip(exp.ds.all_feature_names, exp.ds.all_feature_types)))"))
    assert "'HouseAge': 'categorical'" in types and "'MedInc': 'numerical'" in types
    # The box plots are drawn on the sample of the hidden sampling controls, and a note under them says so.
    rows = int(notebook.cell_text(notebook.run("print(len(exp.ds.data))")))
    note = notebook.find_text("rows, sampled", within=out, exact=False)
    assert note.inner_text() == f"{int(rows * 0.01):,} of {rows:,} rows, sampled"
    chart = charts(out).first.bounding_box()
    assert note.bounding_box()["y"] >= chart["y"] + chart["height"] - 1
    note.scroll_into_view_if_needed()
    notebook.shot("2d-boxes")
    # Three variables, coloured by a fourth (a colour scale).
    out = notebook.output(notebook.run("exp.explore_3d()", timeout=180))
    charts(out).first.wait_for()
    choose(notebook, out, "Color", "MedInc")
    charts(out).first.wait_for()
    into_view(out)
    notebook.shot("3d-scatter")
    # Multivariate: correlation, PCA, and UMAP on the test part.
    out = notebook.output(notebook.run("exp.eda_multivariate()", timeout=180))
    charts(out).first.wait_for()
    into_view(out)
    notebook.shot("correlation")
    choose(notebook, out, "Data", "test")
    notebook.click_text("PCA", within=out)
    out.locator(".v-card .v-card canvas").nth(1).wait_for(timeout=120_000)
    into_view(out)
    notebook.shot("pca")
    # The UMAP tab computes from its second showing; its first says so.
    notebook.click_text("UMAP", within=out)
    notebook.find_text("open this tab again", within=out, exact=False).wait_for()
    into_view(out)
    notebook.shot("umap-first")
    notebook.click_text("Correlation", within=out)
    # The progress indicator shows while the embedding is computed, and goes when it is drawn.
    notebook.find_text("UMAP", within=out).click()
    out.locator(".v-progress-circular").first.wait_for(timeout=60_000)
    notebook.shot("umap-computing")
    charts(out).first.wait_for(timeout=300_000)
    notebook.settle()
    assert out.locator(".v-progress-circular").count() == 0
    into_view(out)
    notebook.shot("umap")


def test_exploration_panels_without_data_show_the_notice(notebook):
    notebook.run("from velkor.dashboard.experiment import Experiment\nexp = Experiment('eda-empty')", timeout=180)
    for launcher in ("explore_2d", "eda_multivariate"):
        out = notebook.output(notebook.run(f"exp.{launcher}()", timeout=180))
        notebook.find_text("No dataset is loaded", within=out, exact=False).wait_for()
    into_view(out)
    notebook.shot("notice")
