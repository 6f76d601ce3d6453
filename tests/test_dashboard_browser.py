"""The dashboard in a real JupyterLab page (headless Chromium): file upload through the chunk protocol, a
row-selectable table, the data-processing popups and dialog, and an `Experiment` opening a panel."""

import hashlib
import json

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


CHART = """() => {
    const areas = document.querySelectorAll('.plotvane-area');
    if (!window.echarts || areas.length !== 1) return null;
    const chart = window.echarts.getInstanceByDom(areas[0].firstElementChild);
    if (!chart) return null;
    const opt = chart.getOption();
    const values = opt.series[0].data.map(d => {
        const v = d !== null && typeof d === 'object' && 'value' in d ? d.value : d;
        return Array.isArray(v) ? v[1] : v;
    });
    return JSON.stringify({title: opt.title[0].text, values: values});
}"""


def chart_of(notebook, title):
    """Waits until the one chart on the page is titled `title`; returns its first series' values."""
    notebook.page.wait_for_function(
        f"(t) => {{ const c = ({CHART})(); return c !== null && JSON.parse(c).title === t; }}", arg=title,
        timeout=60_000)
    return json.loads(notebook.page.evaluate(CHART))["values"]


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
    notebook.find_text("samples", within=out).wait_for()
    assert out.locator(".v-select__selection").filter(has_text="Demo-TwCredit").count() == 1
    # The overview of the main part: one row per attribute.
    assert notebook.find_text("15000", within=out).is_visible()
    notebook_browser.ARTIFACTS.mkdir(exist_ok=True)
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-panel.png"))
    # The numeric tab: its table and the histogram of the first feature; a click on a row charts that feature.
    notebook.click_text("Numeric", within=out)
    notebook.find_text("LIMIT_BAL", within=out).wait_for()
    assert out.locator("tbody tr").first.get_attribute("class") == "selected"
    chart_of(notebook, "Histogram of LIMIT_BAL")
    notebook.click_text("AGE", within=out)
    assert "selected" in out.locator("tbody tr").nth(1).get_attribute("class")
    bars = chart_of(notebook, "Histogram of AGE")
    # The charted row is the one marked; the pointer leaves the table, so no hover shade misleads.
    notebook.page.mouse.move(0, 0)
    shades = out.locator("tbody tr").evaluate_all("rows => rows.slice(0, 3).map(r => getComputedStyle(r).backgroundColor)")
    assert shades[1] == "rgb(227, 242, 253)" and shades[0] == shades[2] != shades[1]
    assert len(bars) == 10 and sum(bars) == 15000
    assert out.locator(".v-alert").count() == 0
    notebook.settle(1000)  # the bars have grown
    notebook.shot("summary-numeric")
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-summary-numeric.png"))
    # The categorical tab: the shares of the first category column.
    notebook.click_text("Categorical", within=out)
    notebook.find_text("EDUCATION", within=out).wait_for()
    shares = chart_of(notebook, "Histogram of SEX")
    assert abs(sum(shares) - 1) < 1e-9
    assert out.locator(".v-alert").count() == 0
    notebook.settle(1000)
    notebook.shot("summary-categorical")
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-summary-categorical.png"))
    index = notebook.run("exp.model_train()")
    out = notebook.output(index)
    notebook.find_text("Model Training", within=out).wait_for()
    # In single-dataset mode the model zoo's dataset selector is locked.
    assert out.locator(".v-select.v-input--is-disabled").count() == 1
    notebook.shot("panels")


def test_the_processing_panel_imputes_encodes_splits_and_registers(notebook):
    notebook.run("from velkor.dashboard.experiment import Experiment\nExperiment('first')", timeout=300)
    # The lending demo with gaps in a number and in a category.
    notebook.run(
        "import numpy as np\n"
        "from velkor.data.workspace_dataset import WorkspaceDataset\n"
        "demo = WorkspaceDataset()\n"
        "demo.load_registered_data('Demo-MockLending')\n"
        "df = demo.data.copy()\n"
        "income_gaps, purpose_gaps = df.index[::9], df.index[::13]\n"
        "df.loc[income_gaps, 'Income'] = np.nan\n"
        "df.loc[purpose_gaps, 'LoanPurpose'] = np.nan\n"
        "ds = WorkspaceDataset('LendingGaps')\n"
        "ds.load_dataframe(df)\n"
        "ds.set_feature_type('LoanPurpose', 'categorical')",
        timeout=120,
    )
    index = notebook.run(
        'exp = Experiment("lending-prep")\n'
        "exp.data_load(ds)\n"
        "exp.data_process()",
        timeout=300,
    )
    out = notebook.output(index)
    notebook.find_text("Task Setting", within=out).wait_for()
    notebook.find_text("Age", within=out).wait_for()
    # All rows on one page, every row selected; the target stays as it is whatever the popups say.
    out.locator(".v-data-footer__select .v-select").first.click()
    notebook.click_text("All", within=notebook.page.locator(".menuable__content__active").last)
    notebook.find_text("CreditScore", within=out).wait_for()
    assert out.locator("tbody tr").filter(has_text="Income").locator("td").nth(4).inner_text().strip() == "1667"
    out.locator("thead .v-simple-checkbox").first.click()
    notebook.settle()

    def popup(icon):
        out.locator("thead .v-icon").filter(has_text=icon).or_(out.locator(f"thead .{icon}")).first.click()
        notebook.settle()

    def choose(label, item):
        notebook.find_text(label).click()
        notebook.click_text(item, within=notebook.page.locator(".menuable__content__active").last)

    # Imputation: the most frequent category, the mean of a number.
    popup("mdi-basket-fill")
    choose("Imputation Method", "Most frequent")
    notebook.click_text("Apply to all categorical features")
    notebook.click_text("Set")
    popup("mdi-basket-fill")
    notebook.shot("imputation")
    choose("Imputation Method", "Mean")
    notebook.click_text("Apply to all numerical features")
    notebook.click_text("Set")
    assert out.locator("tbody td").filter(has_text="Mean").count() == 10
    assert out.locator("tbody td").filter(has_text="Most frequent").count() == 6  # five features and the target
    popup("mdi-clipboard-list-outline")
    choose("Encoding Method", "Onehot")
    notebook.click_text("Apply to all categorical features")
    notebook.click_text("Set")
    assert out.locator("tbody td").filter(has_text="Onehot").count() == 5  # the categorical target keeps "-"
    # A number of bins that is no number: the run fails and says why.
    popup("mdi-chart-histogram")
    notebook.type_into("Bins", "ten")
    notebook.click_text("Apply to all numerical features")
    notebook.click_text("Set")
    notebook.click_text("Process and register", within=out)
    notebook.click_text("Run")
    notebook.find_text("Processing failed.", within=out, exact=False).wait_for()
    assert "must be a whole number, got 'ten'" in notebook.find_text("Processing failed.", within=out, exact=False).inner_text()
    notebook.shot("failed")
    # No binning after all: the run goes through.
    popup("mdi-chart-histogram")
    choose("Binning Method", "None")
    notebook.click_text("Apply to all numerical features")
    notebook.click_text("Set")
    notebook.click_text("Process and register", within=out)
    notebook.shot("dialog")
    notebook.click_text("Run")
    notebook.find_text("Processing done.", within=out).wait_for(timeout=120_000)
    notebook_browser.ARTIFACTS.mkdir(exist_ok=True)
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-processing.png"))
    text = notebook.cell_text(notebook.run(
        "back = WorkspaceDataset()\n"
        "back.load_registered_data('LendingGaps_pp_lending-prep')\n"
        "got, tag = back.data, back.column_meta.tags['preprocessing']\n"
        "cells = {r['name']: (r['imputation'], r['encoding']) for r in tag['features']}\n"
        "print(cells['Income'], cells['LoanPurpose'], cells['Default'])\n"
        "print(tag['global_settings']['split'], tag['global_settings']['target_feature'])\n"
        "print(back.get_data_list(), int(got.isna().sum().sum()), len(got) == len(df))\n"
        "print(got.loc[income_gaps, 'Income'].eq(df['Income'].mean()).all(), got['Income_missing_nan'].sum() == len(income_gaps))\n"
        "mode = df['LoanPurpose'].mode()[0]\n"
        "print(sorted(c for c in got.columns if c.startswith('LoanPurpose')))\n"
        "print(got.loc[purpose_gaps, f'LoanPurpose_{mode}'].eq(1).all(), got['LoanPurpose_missing_nan'].sum() == len(purpose_gaps))\n"
        # The target takes its recorded imputation too; it has no gap, so its values stay.
        "print(bool((got['Default'] == df['Default']).all()), exp.get_mlflow_experiment().tags['pp_datasets'])"
    ))
    assert "('Mean', '-') ('Most frequent', 'Onehot') ('Most frequent', '-')" in text
    assert "{'ratio': '0.2', 'random_state': '0'} Default" in text
    assert "['main', 'train', 'test'] 0 True" in text
    assert "True True\n['LoanPurpose_0.0', 'LoanPurpose_1.0', 'LoanPurpose_2.0', 'LoanPurpose_3.0', 'LoanPurpose_4.0', " \
           "'LoanPurpose_missing_nan']\nTrue True" in text
    assert "True LendingGaps_pp_lending-prep" in text


BAR_POINT = """(n) => {
    const el = document.querySelectorAll('.plotvane-area')[0].firstElementChild;
    const chart = window.echarts.getInstanceByDom(el);
    const opt = chart.getOption(), horizontal = opt.yAxis[0].type === 'category';
    const names = (horizontal ? opt.yAxis[0] : opt.xAxis[0]).data;
    const i = names.indexOf(n), v = opt.series[0].data[i];
    const value = typeof v === 'object' ? v.value : v;
    const p = chart.convertToPixel({seriesIndex: 0}, horizontal ? [value / 2, n] : [n, value / 2]);
    const r = el.getBoundingClientRect();
    return [r.x + p[0], r.y + p[1]];
}"""

LINKED_DATA = """() => {
    const areas = document.querySelectorAll('.plotvane-area');
    if (!window.echarts || areas.length < 2) return null;
    const el = areas[1].firstElementChild;
    const chart = window.echarts.getInstanceByDom(el);
    return chart ? JSON.stringify(chart.getOption().series[0].data) : null;
}"""


def test_a_click_on_an_importance_bar_draws_the_linked_effect(notebook):
    notebook.run(
        "import json, numpy as np, pandas as pd, plotvane as mc\n"
        "from sklearn.linear_model import LinearRegression\n"
        "from velkor.dashboard.utils import Explainability\n"
        "from velkor.data.workspace_dataset import WorkspaceDataset\n"
        "from velkor.models.wrappers.sklearn import VkSKLearnRegressor\n"
        "from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod\n"
        "rng = np.random.default_rng(0)\n"
        "X = rng.normal(size=(300, 3))\n"
        "df = pd.DataFrame(X, columns=['x0', 'x1', 'x2'])\n"
        "df['y'] = 3 * X[:, 0] + X[:, 1] ** 2 + 0.1 * rng.normal(size=300)\n"
        "ds = WorkspaceDataset('linked')\n"
        "ds.load_dataframe(df)\n"
        "ds.set_random_split(test_ratio=0.3, random_state=0)\n"
        "Xt, yt, _ = ds.get_X_y_data('train')\n"
        "model = VkSKLearnRegressor(estimator=LinearRegression(), name='linear').fit(Xt, yt)\n"
        "ts = WorkspaceVazuZovod(dataset=ds, model=model)\n"
        "helper = Explainability(ts, model_name='VkSKLearnRegressor')\n"
        "imp = helper.explain_overall_fi('effect-area', dataset='train', figsize=(560, 300))\n"
        "names = imp.options['series'][0]['x_value']\n"
        "eff = helper.explain_gloabl_effect(names[-1], 'effect-area', dataset='train', figsize=(560, 300))",
        timeout=180,
    )
    index = notebook.run("mc.plotvane_plot(imp.options)\nmc.plotvane_plot(eff.options)")
    notebook.page.wait_for_function(f"() => ({LINKED_DATA})() !== null", timeout=60_000)
    before = notebook.page.evaluate(LINKED_DATA)
    names = eval(notebook.cell_text(notebook.run("print(names)")))
    x, y = notebook.page.evaluate(BAR_POINT, names[0])
    notebook.page.mouse.click(x, y)
    notebook.settle(800)
    after = notebook.page.evaluate(LINKED_DATA)
    assert after != before
    expected = notebook.cell_text(notebook.run(
        "print(json.dumps(ts.explain_pdp(features=names[0], dataset='train').options['series'][0]['data']))"))
    assert json.loads(after) == json.loads(expected)
    notebook_browser.ARTIFACTS.mkdir(exist_ok=True)
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-linked-effect.png"))


def test_a_chart_drawn_after_the_first_area_left_the_page_still_draws(notebook):
    # The first area on a page asks the kernel for the drawing scripts. The kernel answers once the running
    # cell has finished; by then that area may have been replaced (a panel that redraws in the same cell),
    # and the answer goes to an area no page shows. The areas still waiting must get the scripts all the same.
    index = notebook.run(
        "import time\n"
        "from IPython.display import display\n"
        "import plotvane as mc\n"
        "from plotvane.render.widget import ChartArea\n"
        "options = mc.barplot(x=['a', 'b'], y=[1.0, 2.0]).render()\n"
        "first = ChartArea(options=options)\n"
        "display(first)\n"
        "time.sleep(3)\n"
        "first.close()\n"
        "second = ChartArea(options=options)\n"
        "display(second)"
    )
    out = notebook.output(index)
    out.locator("canvas").first.wait_for(timeout=20_000)
    notebook.settle(500)
    notebook.shot("drawn")
    notebook.assert_clean()


def test_the_header_box_ticks_the_rows_of_every_page_and_the_dialog_says_what_it_processes(notebook):
    # Eight columns, five rows a page: the category and the target are on the second page.
    index = notebook.run(
        "import numpy as np, pandas as pd\n"
        "from velkor.dashboard.experiment import Experiment\n"
        "from velkor.data.workspace_dataset import WorkspaceDataset\n"
        "rng = np.random.default_rng(5)\n"
        "n = 600\n"
        "df = pd.DataFrame({f'x{i}': rng.normal(size=n) for i in range(6)})\n"
        "df['région'] = rng.choice(['North', 'South', 'East'], size=n)\n"
        "df['default'] = (df.x0 + rng.normal(size=n) > 0).astype(int)\n"
        "ds = WorkspaceDataset('ticks'); ds.load_dataframe(df); ds.set_feature_type('région', 'categorical')\n"
        "exp = Experiment('ticks-exp'); exp.data_load(ds)\n"
        "exp.data_process()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("Task Setting", within=out).wait_for()
    encoding = out.locator("thead span").filter(has_text="Encoding").first
    # Only numbers ticked: the encoding icon is off, and says why.
    out.locator("tbody tr").first.locator(".v-simple-checkbox").click()
    notebook.settle()
    encoding.hover()
    hint = notebook.page.locator(".v-tooltip__content").filter(has_text="categorical")
    hint.wait_for()
    assert "tick one in the table" in hint.inner_text()
    notebook.shot("encoding-hint")
    # The header box ticks every row of the table, those of the second page too.
    out.locator("thead .v-simple-checkbox").first.click()
    notebook.settle()
    out.locator(".v-data-footer__icons-after button").click()
    notebook.settle()
    second = out.locator("tbody tr").filter(has=notebook.page.get_by_text("région", exact=True))
    assert second.locator(".mdi-checkbox-marked").count() == 1
    assert out.locator("tbody .mdi-checkbox-blank-outline").count() == 0
    assert "mdi-checkbox-marked" in out.locator("thead .v-simple-checkbox .v-icon").first.get_attribute("class")
    # The dialog says what it will process before it runs.
    notebook.click_text("Process and register", within=out)
    dialog = notebook.page.locator(".v-dialog__content--active")
    note = dialog.get_by_text("features will be processed", exact=False)
    note.wait_for()
    assert note.inner_text() == "7 features will be processed: x0, x1, x2, x3, x4, x5, région; the target: default."
    notebook.shot("dialog")
    notebook.click_text("Run")
    notebook.find_text("Processing done.", within=out).wait_for(timeout=120_000)
    text = notebook.cell_text(notebook.run(
        "back = WorkspaceDataset(); back.load_registered_data('ticks_pp_ticks-exp')\n"
        "print(back.feature_names, back.target_feature_name)"))
    assert text.strip() == "['x0', 'x1', 'x2', 'x3', 'x4', 'x5', 'région'] default"
