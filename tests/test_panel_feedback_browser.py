"""Feedback of the dashboard in a real JupyterLab page: the progress indicator of work that takes a while (a
panel's opening, a tab's computation, training, tuning, registrations and deletions), shown while the work runs
and gone once it ends or fails; the warnings a training gives; the upload dialog; a wide table and an error alert
that stay readable; and the line export_report prints."""

import pytest

pytestmark = pytest.mark.browser

# A classification table of `rows` rows, registered with a split, and an experiment on it.
DATA = (
    "import numpy as np, pandas as pd\n"
    "from velkor.dashboard.experiment import Experiment\n"
    "from velkor.data.workspace_dataset import WorkspaceDataset\n"
    "rng = np.random.default_rng(0)\n"
    "n = {rows}\n"
    "df = pd.DataFrame({{'income': rng.normal(size=n), 'age': rng.normal(size=n) * 100, 'debt': rng.normal(size=n),"
    " 'score': rng.uniform(size=n)}})\n"
    "df['y'] = ((2 * df.income - df.debt + rng.normal(size=n)) > 0).astype(int)\n"
    "ds = WorkspaceDataset('{name}'); ds.load_dataframe(df); ds.set_random_split(); ds.register(name='{name}')\n"
    "exp = Experiment('{name}-exp'); exp.data_load('{name}')\n"
)

# A table as a user's own file has it: column names with spaces, accents and a currency sign, amounts in the
# thousands beside fractions; registered with a split, and an experiment on it.
USER_DATA = (
    "import numpy as np, pandas as pd\n"
    "from velkor.dashboard.experiment import Experiment\n"
    "from velkor.data.workspace_dataset import WorkspaceDataset\n"
    "rng = np.random.default_rng(3)\n"
    "n = {rows}\n"
    "df = pd.DataFrame({{'Crédit score (€ pts)': rng.normal(650, 90, n).round(1),"
    " 'monthly income': rng.lognormal(8, 0.6, n).round(2), 'debt to income': rng.uniform(0, 1.5, n),"
    " 'years at job': rng.integers(0, 40, n).astype(float)}})\n"
    "df['default'] = ((df['debt to income'] - df['Crédit score (€ pts)'] / 700 + rng.normal(0, 0.4, n)) > 0)"
    ".astype(int)\n"
    "ds = WorkspaceDataset('{name}'); ds.load_dataframe(df); ds.set_random_split(); ds.register(name='{name}')\n"
    "exp = Experiment('{name}-exp'); exp.data_load('{name}')\n"
)

# Registered models of that experiment: `forest`, a large forest whose predictions take a while, or a linear
# model and a tree.
FOREST = (
    "from velkor.models.workspace_model_zoo import WorkspaceModelZoo\n"
    "from velkor.models.wrappers.builtin import VkRandForestClassifier\n"
    "zoo = WorkspaceModelZoo(exp.ds, experiment_name='{name}:{name}-exp')\n"
    "zoo.add_model(VkRandForestClassifier(name='forest', n_estimators=300, max_depth=10))\n"
    "zoo.train_all(silent=True)\n"
    "exp.register_model('forest', modelzoo=zoo)\n"
)
TWO_MODELS = (
    "from velkor.models.workspace_model_zoo import WorkspaceModelZoo\n"
    "from velkor.models.wrappers.builtin import VkDecTreeClassifier, VkLogisticRegression\n"
    "zoo = WorkspaceModelZoo(exp.ds, experiment_name='{name}:{name}-exp')\n"
    "zoo.add_model(VkLogisticRegression(name='linear')); zoo.add_model(VkDecTreeClassifier(name='tree', max_depth=6))\n"
    "zoo.train_all(silent=True)\n"
    "exp.register_model('tree', modelzoo=zoo); exp.register_model('linear', modelzoo=zoo)\n"
)

SPINNER = ".v-progress-circular"  # the panel's indicator in place of a tab's content
BAR = ".v-progress-linear"  # the progress bars of the zoo, the tuning panel and the tables
LOADER = ".v-btn__loader"  # a button that turns while its work runs

# Records, per cell and per selector, whether an element was ever shown (laid out, not hidden) since the
# watch began: the page's own evidence that an indicator showed while the kernel worked.
WATCH = """(selector) => {
    const root = document.querySelector('.jp-Notebook');
    window.__velkorSeen = window.__velkorSeen || {};
    const look = () => root.querySelectorAll('.jp-Cell').forEach((cell, i) => {
        for (const el of cell.querySelectorAll(selector))
            if (el.getClientRects().length) window.__velkorSeen[i + ' ' + selector] = true;
    });
    window.__velkorSeen['watching ' + selector] = true;
    new MutationObserver(look).observe(root, {subtree: true, childList: true, attributes: true});
    look();
}"""


def watch(notebook, selector):
    """Start recording the showings of `selector`; a second call forgets what was recorded."""
    installed = notebook.page.evaluate(
        "(s) => !!(window.__velkorSeen && window.__velkorSeen['watching ' + s])", selector)
    if installed:
        notebook.page.evaluate("(s) => { for (const k of Object.keys(window.__velkorSeen))"
                               " if (k.endsWith(' ' + s) && !k.startsWith('watching')) delete window.__velkorSeen[k]; }",
                               selector)
    else:
        notebook.page.evaluate(WATCH, selector)


def seen(notebook, index, selector):
    return notebook.page.evaluate("([i, s]) => !!window.__velkorSeen[i + ' ' + s]", [index, selector])


def shown(out, selector):
    """How many `selector` elements of a cell output are shown now."""
    return out.locator(selector).evaluate_all("els => els.filter(e => e.getClientRects().length).length")


def into_view(out):
    out.evaluate("el => el.scrollIntoView({block: 'end'})")
    out.page.wait_for_timeout(300)


def choose(notebook, out, label, item):
    out.locator(".v-select").filter(has=notebook.page.get_by_text(label, exact=True)).locator("visible=true").first.click()
    notebook.settle()
    notebook.page.locator(".menuable__content__active").get_by_text(item, exact=True).first.click()
    notebook.settle()


def enter(out, label, value):
    """Type into the field labelled `label` and leave it, without waiting for the work it starts."""
    box = out.locator(f".v-input:has(label:text-is('{label}')) input").locator("visible=true").first
    box.fill(value)
    box.press("Tab")


def while_working(notebook, out, selector, start, step):
    """Start work with `start()` and see `selector` shown in `out` while the kernel works on it; a screenshot
    of it is the step `step`."""
    watch(notebook, selector)
    start()
    out.locator(selector).locator("visible=true").first.wait_for(timeout=60_000)
    assert notebook.page.evaluate("() => window.jupyterapp.shell.currentWidget.sessionContext.session.kernel.status")\
        == "busy"
    notebook.shot(step)


def error_alert(out):
    return out.locator(".v-alert.error--text, .v-alert.error").locator("visible=true")


def test_opening_a_panel_and_its_tabs_show_the_indicator_while_the_tests_run(notebook):
    notebook.run(DATA.format(name="fbopen", rows=10000) + FOREST.format(name="fbopen"), timeout=300)
    watch(notebook, SPINNER)
    # The test panel runs its first test while the cell opens it: the panel shows at once, its indicator turning.
    index = notebook.start("exp.model_test()")
    out = notebook.output(index)
    # The recorder catches a showing shorter than a poll of the locator (a loaded machine, a fast first test).
    notebook.page.wait_for_function("([i, s]) => !!window.__velkorSeen[i + ' ' + s]", arg=[index, SPINNER],
                                    timeout=60_000)
    notebook.find_text("Model Test", within=out).wait_for()
    notebook.shot("opening")
    notebook.wait_cell(index, timeout=300)
    out.locator("canvas").first.wait_for(timeout=60_000)
    notebook.settle(800)
    assert seen(notebook, index, SPINNER)
    assert shown(out, SPINNER) == 0
    assert out.locator(".velkor-panel").count() == 1  # the early view went when the cell showed the panel
    notebook.shot("opened")
    # Another tab computes its test in a handler: the indicator shows until its charts are drawn.
    while_working(notebook, out, SPINNER, lambda: notebook.find_text("Robustness", within=out).click(), "perturbing")
    out.locator("canvas").first.wait_for(timeout=180_000)
    notebook.settle(800)
    assert seen(notebook, index, SPINNER) and shown(out, SPINNER) == 0
    into_view(out)
    notebook.shot("robustness")
    # A setting the test refuses: the indicator goes and the panel says why.
    watch(notebook, SPINNER)
    notebook.type_into("Worst Ratio", "1.5", within=out)
    error_alert(out).first.wait_for(timeout=120_000)
    notebook.settle(800)
    assert seen(notebook, index, SPINNER) and shown(out, SPINNER) == 0
    assert "threshold" in error_alert(out).first.inner_text()
    notebook.shot("refused")
    # An explanation of the forest computed after a change of method.
    index = notebook.run("exp.test_explainability()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("Model Explainability", within=out).wait_for(timeout=60_000)
    out.locator(".v-select").filter(has=notebook.page.get_by_text("Method", exact=True)).locator("visible=true").first.click()
    notebook.settle()
    item = notebook.page.locator(".menuable__content__active").get_by_text("Post-hoc Explainability", exact=True).first
    while_working(notebook, out, SPINNER, item.click, "explaining")
    out.locator("canvas").nth(1).wait_for(timeout=300_000)
    notebook.settle(800)
    assert seen(notebook, index, SPINNER) and shown(out, SPINNER) == 0
    assert out.locator(".velkor-panel").count() == 1
    notebook.shot("explained")


def test_the_umap_tab_waits_for_a_setting_and_the_indicator_ends_with_a_failure(notebook):
    notebook.run(DATA.format(name="fbmulti", rows=3000), timeout=300)
    index = notebook.run("exp.eda_multivariate()", timeout=180)
    out = notebook.output(index)
    out.locator("canvas").first.wait_for(timeout=60_000)
    # The first showing of UMAP computes nothing: the card says what to change to draw it.
    notebook.click_text("UMAP", within=out)
    notice = notebook.find_text("change one of its settings above", within=out, exact=False)
    notice.wait_for()
    assert out.locator("canvas").count() == 0 and shown(out, SPINNER) == 0
    into_view(out)
    notebook.shot("umap-first")
    # A changed setting draws it; the indicator shows while the embedding is fitted.
    while_working(notebook, out, SPINNER, lambda: enter(out, "Num of Components", "4"), "umap-computing")
    out.locator("canvas").first.wait_for(timeout=300_000)
    notebook.settle(800)
    assert seen(notebook, index, SPINNER) and shown(out, SPINNER) == 0
    into_view(out)
    notebook.shot("umap")
    # Two components and a third coordinate: the scatter fails in its card, and the indicator goes all the same.
    notebook.click_text("PCA", within=out)
    out.locator("canvas").nth(1).wait_for(timeout=60_000)
    watch(notebook, SPINNER)
    notebook.type_into("Num of Components", "2", within=out)
    failure = out.locator(".widget-output [data-mime-type='application/vnd.jupyter.stderr']")
    failure.first.wait_for(timeout=60_000)
    notebook.settle(800)
    assert seen(notebook, index, SPINNER) and shown(out, SPINNER) == 0
    into_view(out)
    notebook.shot("pca-failed")


def test_training_shows_its_progress_its_warnings_and_its_error_above_the_form(notebook):
    notebook.run(DATA.format(name="fbzoo", rows=10000)
                 + "raw = df.copy(); raw['city'] = rng.choice(['north', 'south', None], size=n)\n"
                 "raw.loc[::7, 'income'] = np.nan\n"
                 "ds2 = WorkspaceDataset('fbraw'); ds2.load_dataframe(raw); ds2.set_random_split()\n"
                 "ds2.register(name='fbraw')\n"
                 "exp2 = Experiment('fbraw-exp'); exp2.data_load('fbraw')", timeout=300)
    index = notebook.run("exp.model_train()", timeout=180)
    out = notebook.output(index)
    notebook.find_text("Model Parameters", within=out).wait_for()
    trained = out.locator(".v-card").filter(has=notebook.page.get_by_text("Trained Model Leaderboard")).last
    # A large forest: the bar shows while it trains and goes when it is ranked.
    choose(notebook, out, "Model Type", "RandomForest")
    notebook.type_into("Num of Estimators", "300", within=out)
    notebook.type_into("Max Depth", "10", within=out)
    while_working(notebook, out, BAR, lambda: notebook.find_text("Train", within=out).click(), "training")
    trained.locator("tbody tr").filter(has=notebook.page.get_by_text("RandomForest", exact=True)).wait_for(timeout=300_000)
    notebook.settle()
    assert seen(notebook, index, BAR) and shown(out, BAR) == 0
    # The logistic model stopped after one iteration: its warning shows in the panel, not in the log console.
    choose(notebook, out, "Model Type", "GLM")
    notebook.type_into("Max Iterations", "1", within=out)
    notebook.click_text("Train", within=out)
    warning = out.locator(".v-alert").filter(has_text="trained with warnings")
    warning.wait_for(timeout=120_000)
    assert "GLM trained with warnings" in warning.inner_text() and "ConvergenceWarning" in warning.inner_text()
    notebook.shot("warning")
    # Registering the forest ranks the registered models: the bar shows meanwhile.
    watch(notebook, BAR)
    row = trained.locator("tbody tr").filter(has=notebook.page.get_by_text("RandomForest", exact=True))
    row.locator("td").nth(8).locator("button").click()
    notebook.find_text("Model Registered").wait_for(timeout=120_000)
    notebook.settle()
    assert seen(notebook, index, BAR) and shown(out, BAR) == 0
    # Training on a table with a text column fails: the bar goes, and the error stands above the form's heading.
    index = notebook.run("exp2.model_train()", timeout=180)
    out = notebook.output(index)
    heading = notebook.find_text("Model Parameters", within=out)
    heading.wait_for()
    for width in (1500, 1000):
        notebook.page.set_viewport_size({"width": width, "height": 1000})
        notebook.settle()
        notebook.click_text("Train", within=out)
        error_alert(out).last.wait_for(timeout=120_000)
        notebook.settle()
        assert shown(out, BAR) == 0
        assert error_alert(out).last.bounding_box()["y"] + error_alert(out).last.bounding_box()["height"] \
            <= heading.bounding_box()["y"]
        heading.scroll_into_view_if_needed()
        notebook.shot(f"failed-{width}")


def test_a_tuning_run_shows_its_progress_until_the_leaderboard(notebook):
    notebook.run(DATA.format(name="fbtune", rows=4000), timeout=300)
    index = notebook.run("exp.model_tune()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("Tuning Parameters", within=out).wait_for(timeout=120_000)
    out.get_by_text("ADD", exact=True).locator("visible=true").first.click()
    notebook.settle()
    # Boosted models of 100, 150 and 200 trees.
    for label, value in (("Min", "100"), ("Max", "200"), ("Grid", "3")):
        enter(out, label, value)
        notebook.settle()
    while_working(notebook, out, BAR, lambda: notebook.find_text("Tune", within=out).click(), "tuning")
    notebook.find_text("Tuning Leaderboard", within=out).wait_for(timeout=300_000)
    notebook.settle(1000)
    assert seen(notebook, index, BAR) and shown(out, BAR) == 0
    into_view(out)
    notebook.shot("tuned")


def test_the_upload_dialog_closes_on_success_cancel_and_escape(notebook, tmp_path):
    good, bad = tmp_path / "sales.csv", tmp_path / "binary.csv"
    good.write_text("price,units\n1.5,3\n2.0,4\n2.5,1\n")
    bad.write_bytes(b"\xff\xfe\x00bad")
    index = notebook.run("from velkor.dashboard.panels import RegistryView\nRegistryView().show_panel()", timeout=180)
    out = notebook.output(index)
    notebook.find_text("Registry Hub", within=out).wait_for()
    dialog = notebook.page.locator(".v-dialog__content--active")

    def open_dialog():
        notebook.click_text("Upload Data", within=out)
        dialog.wait_for()

    # Escape right after opening (the opening button holds the focus), and with the focus in the form.
    open_dialog()
    notebook.page.keyboard.press("Escape")
    dialog.wait_for(state="hidden")
    open_dialog()
    dialog.locator("input[type=text]").first.focus()
    notebook.page.keyboard.press("Escape")
    dialog.wait_for(state="hidden")
    open_dialog()
    notebook.shot("dialog")
    notebook.click_text("Cancel", within=dialog)
    dialog.wait_for(state="hidden")
    # A file that cannot be read keeps the dialog open and says why.
    open_dialog()
    dialog.locator("input[type=file]").first.set_input_files(str(bad))
    notebook.settle()
    notebook.click_text("Register", within=dialog)
    notebook.find_text("can't decode", exact=False).wait_for()
    assert dialog.is_visible()
    notebook.shot("refused")
    # A registered file closes it; the tab says so and lists the new dataset.
    dialog.locator("input[type=file]").first.set_input_files(str(good))
    notebook.settle()
    notebook.click_text("Register", within=dialog)
    dialog.wait_for(state="hidden")
    notebook.find_text("Data Registered", within=out).wait_for()
    notebook.find_text("sales", within=out).wait_for()
    notebook.shot("registered")
    # Its deletion shows the table's progress bar until the list is read again.
    watch(notebook, BAR)
    out.locator("tr").filter(has=notebook.page.get_by_text("sales", exact=True)).locator("button").last.click()
    out.locator("tr").filter(has=notebook.page.get_by_text("sales", exact=True)).wait_for(state="detached", timeout=60_000)
    notebook.settle()
    assert seen(notebook, index, BAR) and shown(out, BAR) == 0


def test_the_overfit_table_shows_every_column_and_export_report_says_where_it_wrote(notebook):
    notebook.run(USER_DATA.format(name="fbweak", rows=3000) + TWO_MODELS.format(name="fbweak"), timeout=300)
    # The page as a user has it at 1500 x 1000: the file browser open beside the notebook.
    notebook.page.evaluate("() => window.jupyterapp.shell.expandLeft()")
    index = notebook.run("exp.test_weakness()", timeout=180)
    out = notebook.output(index)
    out.locator("tbody tr").nth(2).wait_for(timeout=60_000)
    choose(notebook, out, "Weakness Type", "Overfit")
    table = out.locator(".v-data-table").first
    table.get_by_text("Weak", exact=True).wait_for(timeout=60_000)
    notebook.settle(1000)
    assert table.locator("th").all_inner_texts() == ["Feature", "Segment", "train-Size", "train-AUC", "test-Size",
                                                     "test-AUC", "GAP", "Threshold", "Weak"]
    assert "Crédit score (€ pts)" in table.locator("tbody").inner_text()
    wrapper = table.locator(".v-data-table__wrapper")
    # At every width from 1280 px up, beside the file browser: nothing cut, nothing to scroll, every column inside
    # the card and its scrolling area, where the user sees it, and no word broken inside.
    for width, height in [(1280, 800), (1920, 1000), (1500, 1000)]:
        notebook.page.set_viewport_size({"width": width, "height": height})
        notebook.settle(800)
        assert wrapper.evaluate("el => el.scrollWidth <= el.clientWidth"), width
        card = out.locator(".v-card").filter(has=notebook.page.locator(".v-data-table")).last.bounding_box()
        seen_box = wrapper.bounding_box()
        right = min(card["x"] + card["width"], seen_box["x"] + seen_box["width"])
        for cell in [table.locator("th").nth(7), table.locator("th").nth(8),
                     table.locator("tbody tr").first.locator("td").last]:
            box = cell.bounding_box()
            assert box["x"] >= card["x"] and box["x"] + box["width"] <= right + 0.5, width
        # A feature name breaks only between its words: no more lines than words.
        broken = table.locator("tbody tr td:first-child").evaluate_all(
            "tds => tds.filter(td => { const r = document.createRange(); r.selectNodeContents(td);"
            " const lines = new Set(Array.from(r.getClientRects()).map(b => Math.round(b.top))).size;"
            " return lines > td.innerText.trim().split(/\\s+/).length; }).map(td => td.innerText)")
        assert broken == [], width
        table.scroll_into_view_if_needed()
        notebook.shot(f"overfit-{width}")
    # The diagnosis registered through the dialog (its opening button turns meanwhile), then the report exported.
    # Escape closes the dialog, also before anything in it has the focus.
    opener = out.get_by_text("Register", exact=True).locator("visible=true").first
    dialog = notebook.page.locator(".v-dialog__content--active")
    opener.click()
    dialog.wait_for()
    notebook.page.keyboard.press("Escape")
    dialog.wait_for(state="hidden")
    opener.click()
    dialog.locator("input").first.fill("overfit-segments")
    notebook.settle()
    watch(notebook, LOADER)
    dialog.get_by_text("Register", exact=True).locator("visible=true").last.click()
    notebook.find_text("Registered as overfit-segments", exact=False).wait_for(timeout=60_000)
    notebook.settle()
    assert seen(notebook, index, LOADER) and shown(out, LOADER) == 0
    text = notebook.cell_text(notebook.run("import os\nexp.export_report('reports/weakness.html')\n"
                                           "print(os.path.abspath('reports/weakness.html'))")).splitlines()
    assert text == [f"Report written to {text[1]}", text[1]]
    notebook.shot("exported")
    # A deletion from the leaderboard shows the table's progress bar until the others are ranked again.
    index = notebook.run("exp.model_leaderboard()", timeout=180)
    out = notebook.output(index)
    rows = out.locator("tbody tr")
    rows.nth(1).wait_for(timeout=60_000)
    watch(notebook, BAR)
    rows.filter(has=notebook.page.get_by_text("tree", exact=True)).locator(".mdi-delete").click()
    rows.filter(has=notebook.page.get_by_text("tree", exact=True)).wait_for(state="detached", timeout=60_000)
    notebook.settle()
    assert seen(notebook, index, BAR) and shown(out, BAR) == 0 and rows.count() == 1
    notebook.shot("deleted")


def test_a_model_s_parameters_open_while_a_cell_runs_and_close_by_escape_and_a_click_outside(notebook):
    notebook.run(DATA.format(name="fbparams", rows=600) + TWO_MODELS.format(name="fbparams"), timeout=300)
    index = notebook.run("exp.model_leaderboard()", timeout=180)
    out = notebook.output(index)
    rows = out.locator("tbody tr")
    rows.nth(1).wait_for(timeout=60_000)
    params = rows.filter(has=notebook.page.get_by_text("tree", exact=True)).locator("td").nth(-2).locator("button")
    dialog = notebook.page.locator(".v-dialog__content--active")
    # A long cell runs: the dialog is the page's own, and opens and closes without the kernel.
    notebook.start("import time\ntime.sleep(120)")
    notebook.page.wait_for_function(
        "() => window.jupyterapp.shell.currentWidget.sessionContext.session.kernel.status === 'busy'")
    params.click()
    dialog.wait_for(timeout=5_000)
    notebook.find_text("Model Parameters:", within=dialog).wait_for(timeout=5_000)
    assert "max_depth" in dialog.inner_text() and "6" in dialog.inner_text()
    notebook.page.wait_for_timeout(400)
    notebook.shot("parameters")
    # Escape with the focus on the dialog's table, and right after it opened.
    dialog.locator("td").first.click()
    notebook.page.keyboard.press("Escape")
    dialog.wait_for(state="hidden", timeout=5_000)
    params.click()
    dialog.wait_for(timeout=5_000)
    notebook.page.keyboard.press("Escape")
    dialog.wait_for(state="hidden", timeout=5_000)
    # A click outside it, after a click on its title.
    params.click()
    dialog.wait_for(timeout=5_000)
    notebook.find_text("Model Parameters:", within=dialog).click()
    notebook.page.mouse.click(8, 500)
    dialog.wait_for(state="hidden", timeout=5_000)
    # Each row has a dialog of its own: the other model's shows its own parameters.
    rows.filter(has=notebook.page.get_by_text("linear", exact=True)).locator("td").nth(-2).locator("button").click()
    dialog.wait_for(timeout=5_000)
    assert "max_depth" not in dialog.inner_text() and "Model Parameters:" in dialog.inner_text()
    notebook.page.keyboard.press("Escape")
    dialog.wait_for(state="hidden", timeout=5_000)
    kernel = "window.jupyterapp.shell.currentWidget.sessionContext.session.kernel"
    assert notebook.page.evaluate(f"() => {kernel}.status") == "busy"  # all of it while the cell ran
    notebook.page.evaluate(f"() => {kernel}.interrupt()")
    notebook.settle()
