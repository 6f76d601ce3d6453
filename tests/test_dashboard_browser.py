"""The dashboard in a real JupyterLab page (headless Chromium): file upload through the chunk protocol, a
row-selectable table, the data-processing popups and dialog, and an `Experiment` opening a panel."""

import hashlib

import pytest

import notebook_browser

pytestmark = pytest.mark.browser


def test_a_picked_csv_is_read_in_the_kernel_byte_for_byte(notebook, tmp_path):
    # More than two 2 MiB chunks, so the read spans three chunk messages.
    rows = ["id,value,label"] + [f"{i},{i * 0.5:.3f},row-{i % 97}" for i in range(260_000)]
    path = tmp_path / "big.csv"
    path.write_text("\n".join(rows) + "\n")
    size = path.stat().st_size
    assert size > 2 * 2 * 1024 * 1024
    digest = hashlib.sha256(path.read_bytes()).hexdigest()

    notebook.run(
        "from velkor.dashboard.custom_widgets import VelkorFileInput\n"
        "picked = []\n"
        "w = VelkorFileInput(placeholder='Select a csv file', show_progress=True)\n"
        "w.on_event('change', lambda widget, event, data: picked.append([f['name'] for f in data]))\n"
        "w"
    )
    notebook.widgets().locator("input[type=file]").first.set_input_files(str(path))
    notebook.settle()
    notebook.shot("picked")
    index = notebook.run(
        "import hashlib, io, pandas as pd\n"
        "f = w.get_files()[0]['file_obj']\n"
        "content = f.read()\n"
        "print(picked, len(content), hashlib.sha256(content).hexdigest(), w.total_progress)\n"
        "print(pd.read_csv(io.BytesIO(content)).shape)",
        timeout=180,
    )
    text = notebook.cell_text(index)
    # Output printed after the read stays under the reading cell.
    assert f"[['big.csv']] {size} {digest} 100" in text
    assert "(260000, 3)" in text
    notebook.shot("read")


def test_a_clicked_table_row_is_reported_and_marked(notebook):
    index = notebook.run(
        "from velkor.dashboard.custom_widgets import VelkorRowSelectableTable\n"
        "clicks = []\n"
        "t = VelkorRowSelectableTable(headers=['Feature', 'Missing'], desserts=[['age', 0], ['income', 3], ['city', 1]])\n"
        "def on_row(i):\n"
        "    clicks.append(i)\n"
        "    t.selected_idx = i\n"
        "t.on_click(on_row)\n"
        "t"
    )
    out = notebook.output(index)
    assert "selected" in out.locator("tbody tr").nth(0).get_attribute("class")
    notebook.click_text("income", within=out)
    assert "selected" in out.locator("tbody tr").nth(1).get_attribute("class")
    assert "selected" not in (out.locator("tbody tr").nth(0).get_attribute("class") or "")
    assert notebook.cell_text(notebook.run("print(clicks, t.selected_idx)")).strip() == "[1] 1"


def test_the_processing_popups_and_dialog_hand_their_settings_to_the_owner(notebook):
    index = notebook.run(
        "from velkor.dashboard.custom_widgets import *\n"
        "handed = []\n"
        "imp, enc, sca, binn = ImputationWidget(features=[], disabled=False), EncodingWidget(features=[], disabled=False), "
        "ScalingWidget(features=[], disabled=False), BinningWidget(features=[], disabled=False)\n"
        "dialog = SplitAndSampleWidget()\n"
        "for p in (imp, enc, sca, binn):\n"
        "    p.parent_set_func = lambda kind, settings: handed.append((kind, dict(settings)))\n"
        "dialog.parent_process_func = lambda: handed.append('process')\n"
        "dialog.parent_split_func = lambda settings: handed.append(settings)\n"
        "headers = [{'text': 'Feature', 'value': 'name', 'align': 'start'}, {'text': 'Type', 'value': 'type'},\n"
        "           {'text': 'Unique', 'value': 'unique'}, {'text': 'Missing', 'value': 'missing'}] + [\n"
        "           {'text': k.title(), 'value': k, 'sortable': False} for k in ('imputation', 'binning', 'encoding', 'scaling')]\n"
        "rows = [dict(name=n, type=t, unique=u, missing=0, imputation='-', binning='-', encoding='-', scaling='-')\n"
        "        for n, t, u in (('age', 'numerical', 40), ('income', 'numerical', 90), ('city', 'categorical', 5))]\n"
        "card = DataProcessWidget(headers=headers, rows=rows, impute_widget=imp, binning_widget=binn, encoding_widget=enc,\n"
        "                         scaling_widget=sca, other_setting_widget=dialog, target_features=['age', 'income', 'city'])\n"
        "card.update_table_func = lambda: None\n"
        "def on_select(selected):\n"
        "    imp.features = selected; sca.features = selected\n"
        "    binn.features = [r for r in selected if r['type'] == 'numerical']\n"
        "    enc.features = [r for r in selected if r['type'] == 'categorical']\n"
        "    dialog.disabled = not selected\n"
        "card.handle_select_feature_func = on_select\n"
        "card.used_rows = rows\n"
        "dialog.register_name = 'demo_pp'\n"
        "card"
    )
    out = notebook.output(index)
    notebook.find_text("Task Setting", within=out).wait_for()
    # Select every row, then open the imputation popup and apply the mean to all numerical features.
    out.locator("thead .v-simple-checkbox").first.click()
    notebook.settle()
    out.locator("thead .v-icon").filter(has_text="mdi-basket-fill").or_(out.locator("thead .mdi-basket-fill")).first.click()
    notebook.settle()
    notebook.shot("imputation-open")
    notebook.click_text("Apply to all numerical features")
    notebook.click_text("Set")
    # The dialog: "Process and register", then "Run" with the defaults.
    notebook.click_text("Process and register", within=out)
    notebook.shot("dialog-open")
    notebook.click_text("Run")
    text = notebook.cell_text(notebook.run("print(handed)"))
    assert "('imputation', {'age': 'Mean', 'income': 'Mean'})" in text
    assert "'process', {'split': {'ratio': '0.2', 'random_state': '0'}, 'register': {'name': 'demo_pp'}}" in text


def test_an_experiment_opens_its_panels_in_the_notebook(notebook):
    # The first experiment of the store creates its tables and registers the example data sets.
    notebook.run("from velkor.dashboard.experiment import Experiment\nExperiment('first')", timeout=300)
    # The notebook lines of the README; the cell and its panel are its screenshot.
    index = notebook.run(
        'exp = Experiment("credit-review")\n'
        'exp.data_load("Demo-TwCredit")\n'
        "exp.data_summary()",
        timeout=300,
    )
    out = notebook.output(index)
    notebook.find_text("Data Summary is not available yet.", within=out).wait_for()
    assert out.locator(".v-select__selection").filter(has_text="Demo-TwCredit").count() == 1
    notebook_browser.ARTIFACTS.mkdir(exist_ok=True)
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-panel.png"))
    index = notebook.run("exp.model_train()")
    out = notebook.output(index)
    notebook.find_text("Model Zoo is not available yet.", within=out).wait_for()
    # In single-dataset mode the model zoo's dataset selector is locked.
    assert out.locator(".v-select.v-input--is-disabled").count() == 1
    notebook.shot("panels")
