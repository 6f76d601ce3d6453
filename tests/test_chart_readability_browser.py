"""Charts a user can read, in a real JupyterLab page: data that crowds a chart (23 features with long names, a
one-hot table of a few hundred columns, three groups) drawn by the exploration, test, tuning, explainability and
fairness panels, and by the exported report. Each case measures the drawn chart in the page (its plot area, the
texts that overlap, its size, its colours and labels) and keeps a screenshot of its card under
test-artifacts/readability-*.png."""

import functools
import http.server
import json
import re
import threading

import pytest

import notebook_browser

pytestmark = pytest.mark.browser

# 21 numerical features with long names and two categorical ones (three segments, two channels): 23 features and
# a numerical target; without the text columns for a model that takes numbers only.
LONG_NAMES = """
import numpy as np, pandas as pd
from velkor.dashboard.experiment import Experiment
from velkor.data.workspace_dataset import WorkspaceDataset
rng = np.random.default_rng(3)
n = 600
names = [f'{w}_monthly_average_account_balance_{i:02d}' for i, w in
         enumerate(['customer', 'household', 'merchant', 'retail', 'corporate', 'premium', 'savings'] * 3)]
base = rng.normal(size=(n, 4))
X = np.column_stack([base[:, i % 4] * (1 + i / 10) + rng.normal(scale=0.8, size=n) for i in range(len(names))])
df = pd.DataFrame(X, columns=names)
df['segment'] = rng.choice(['retail', 'business', 'private'], size=n)
df['channel'] = rng.choice(['branch', 'online'], size=n, p=[0.3, 0.7])
shift = df['segment'].map({'retail': 0.0, 'business': 3.0, 'private': -3.0})
df['target'] = 2 * X[:, 0] + X[:, 1] ** 2 + shift * X[:, 0] + rng.normal(size=n)
if not TEXT_COLUMNS:
    df = df.drop(columns=['segment', 'channel'])
ds = WorkspaceDataset('NAME')
ds.load_dataframe(df)
if TEXT_COLUMNS:
    ds.set_feature_type('segment', 'categorical')
    ds.set_feature_type('channel', 'categorical')
ds.set_random_split(test_ratio=0.3, random_state=0)
exp = Experiment('NAME')
exp.data_load(ds)
"""

# A model of the experiment: a shallow tree on the long-named features.
TREE = """
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
zoo = WorkspaceModelZoo(exp.ds, experiment_name=f'{exp.ds.name}:{exp.name}')
zoo.add_model(VkDecTreeRegressor(name='tree', max_depth=4))
zoo.train('tree')
exp.register_model(name='tree', modelzoo=zoo)
"""

# A one-hot encoded table: 150 regions and 80 shops as 0/1 columns beside two numbers (232 features), and a
# boosted model of depth 2 (main effects and pairs) on it.
ONE_HOT = """
import numpy as np, pandas as pd
from velkor.dashboard.experiment import Experiment
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.xgb_model import VkXGBRegressor
rng = np.random.default_rng(0)
n = 1500
region, shop = rng.integers(0, 150, n), rng.integers(0, 80, n)
df = pd.get_dummies(pd.DataFrame({'region': region.astype(str), 'shop': shop.astype(str)}), dtype=float)
df['income'] = rng.normal(50, 10, n)
df['share'] = rng.uniform(0, 1, n)
df['y'] = 0.1 * df['income'] + (region % 7) + 3 * df['share'] + rng.normal(size=n)
ds = WorkspaceDataset('one-hot')
ds.load_dataframe(df)
ds.set_random_split(test_ratio=0.3, random_state=0)
exp = Experiment('one-hot-explain')
exp.data_load(ds)
zoo = WorkspaceModelZoo(exp.ds, experiment_name=f'{exp.ds.name}:{exp.name}')
zoo.add_model(VkXGBRegressor(name='xgb', max_depth=2, n_estimators=100))
zoo.train('xgb')
exp.register_model(name='xgb', modelzoo=zoo)
"""

# Every ECharts instance drawn under `root` (a cell's output, or the whole page for index -1), in page order, with
# what a reader sees of it: its size, its plot areas, the texts drawn (each with its box in the chart, at least
# its font's height) and the pairs of texts that overlap.
CHARTS = """(index) => {
    const root = index < 0 ? document : document.querySelectorAll('.jp-Notebook .jp-Cell')[index];
    const out = [];
    root.querySelectorAll('div').forEach((el) => {
        const chart = window.echarts && window.echarts.getInstanceByDom(el);
        if (!chart) return;
        const box = el.getBoundingClientRect();
        const grids = [];
        chart.getModel().eachComponent('grid', (g) => {
            const r = g.coordinateSystem.getRect();
            grids.push({x: r.x, y: r.y, width: r.width, height: r.height});
        });
        chart.getModel().eachComponent('parallel', (p) => {
            const r = p.coordinateSystem.getRect();
            grids.push({x: r.x, y: r.y, width: r.width, height: r.height});
        });
        const texts = [];
        chart.getZr().storage.getDisplayList(true).forEach((d) => {
            if (d.type !== 'tspan' && d.type !== 'text') return;
            if (d.invisible || d.ignore || !d.style || !d.style.text || d.style.opacity === 0) return;
            const r = d.getBoundingRect().clone();
            const size = parseFloat((String(d.style.font || '').match(/([0-9.]+)px/) || [0, 12])[1]);
            if (r.height < size) { r.y -= (size - r.height) / 2; r.height = size; }
            if (d.transform) r.applyTransform(d.transform);
            texts.push({text: String(d.style.text), x: r.x, y: r.y, width: r.width, height: r.height});
        });
        const overlaps = [];
        for (let i = 0; i < texts.length; i++)
            for (let j = i + 1; j < texts.length; j++) {
                const a = texts[i], b = texts[j];
                const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
                const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
                if (w > 1 && h > 1) overlaps.push([a.text, b.text]);
            }
        const option = JSON.parse(JSON.stringify(chart.getOption(), (k, v) => typeof v === 'function' ? undefined : v));
        out.push({width: box.width, height: box.height, shown: box.width > 0 && box.height > 0, grids: grids,
                  texts: texts, overlaps: overlaps, option: option});
    });
    return out;
}"""

# The centre of bar `i` of the first series of a chart (by its title), in page pixels.
BAR_CENTRE = """([index, title, i]) => {
    const root = document.querySelectorAll('.jp-Notebook .jp-Cell')[index];
    for (const el of root.querySelectorAll('div')) {
        const chart = window.echarts && window.echarts.getInstanceByDom(el);
        if (!chart || el.getBoundingClientRect().width === 0) continue;
        const o = chart.getOption();
        if (!o.title || !o.title.length || o.title[0].text !== title) continue;
        const rect = chart.getModel().getSeriesByIndex(0).getData().getItemLayout(i);
        const r = el.getBoundingClientRect();
        return [r.x + rect.x + rect.width / 2, r.y + rect.y + rect.height / 2];
    }
    return null;
}"""


def charts_in(notebook, index):
    return [c for c in notebook.page.evaluate(CHARTS, index) if c["shown"]]


def titled(charts, title):
    found = [c for c in charts if c["option"].get("title") and c["option"]["title"][0].get("text") == title]
    assert found, [c["option"].get("title") for c in charts]
    return found[0]


def card_shot(notebook, locator, name):
    """A screenshot of one card (or any element) of the page."""
    notebook_browser.ARTIFACTS.mkdir(exist_ok=True)
    locator.scroll_into_view_if_needed()
    notebook.page.wait_for_timeout(400)
    path = notebook_browser.ARTIFACTS / f"readability-{name}.png"
    locator.screenshot(path=str(path))
    return path


def choose(notebook, panel, tab, setting, item):
    """Pick `item` in a setting of the panel's tab, as the page's select does (a long list of features is drawn
    a screenful at a time, so the item is set on the widget rather than found in the menu)."""
    notebook.run(f"w = {panel}.setting_widgets[{tab!r}][{setting!r}]\nw.v_model = {item!r}\nw.fire_event('change', {item!r})",
                 timeout=180)
    notebook.settle(800)


def bar_colours(chart):
    return [(d.get("itemStyle") or {}).get("color") if isinstance(d, dict) else None
            for d in chart["option"]["series"][0]["data"]]


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def report_charts(notebook, file):
    """Export the experiment's registered results into the notebook's folder, with the packaged ECharts beside
    the page (the offline way), and open it served from 127.0.0.1; the charts drawn there."""
    notebook.run(
        "import os, shutil\nfrom plotvane.render.utils import static_path\n"
        f"os.environ['VELKOR_ECHARTS_URL'] = 'echarts.min.js'\nos.environ['VELKOR_ECHARTS_INTEGRITY'] = ''\n"
        "shutil.copyfile(static_path('echarts/echarts.min.js'), 'echarts.min.js')\n"
        f"exp.export_report({file!r})", timeout=180)
    served = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietFiles, directory=str(notebook.lab.root)))
    threading.Thread(target=served.serve_forever, daemon=True).start()
    page = notebook.context.new_page()
    try:
        page.goto(f"http://127.0.0.1:{served.server_address[1]}/{file}")
        page.wait_for_function("() => window.echarts && document.querySelectorAll('canvas').length > 0", timeout=60_000)
        page.wait_for_timeout(1500)
        charts = page.evaluate(CHARTS, -1)
        blocks = page.locator("#tests > div")
        notebook_browser.ARTIFACTS.mkdir(exist_ok=True)
        blocks.first.screenshot(path=str(notebook_browser.ARTIFACTS / f"readability-{file.replace('.html', '')}.png"))
        return charts
    finally:
        page.close()
        served.shutdown()
        served.server_close()


def test_the_exploration_charts_of_23_long_named_features_are_readable(notebook):
    notebook.run(LONG_NAMES.replace("NAME", "eda-readable").replace("TEXT_COLUMNS", "True"), timeout=300)

    # Multivariate panel: the correlation heat map, then the PCA loadings.
    index = notebook.run("multi = exp.eda_multivariate()\nmulti", timeout=300)
    out = notebook.output(index)
    out.locator("canvas").first.wait_for(timeout=120_000)
    notebook.settle(1000)
    corr = titled(charts_in(notebook, index), "Correlation Heatmap")
    card_shot(notebook, out, "correlation")
    out.locator(".plotvane-area").first.evaluate("el => el.scrollIntoView({block: 'end'})")
    card_shot(notebook, out, "correlation-names")  # the panel scrolled to the names under the map
    notebook.click_text("PCA", within=out)
    out.locator(".v-card .v-card canvas").nth(1).wait_for(timeout=120_000)
    notebook.settle(1000)
    loadings = titled(charts_in(notebook, index), "PCA Loadings")
    card_shot(notebook, out, "pca")

    # Three dimensions: two long-named features against the target.
    index = notebook.run("exp.explore_3d()", timeout=300)
    out = notebook.output(index)
    out.locator("canvas").first.wait_for(timeout=120_000)
    notebook.settle(1000)
    (scatter3d,) = charts_in(notebook, index)
    card_shot(notebook, out, "3d")

    # Two dimensions: every row, coloured by the three segments, with their trend curves; then the shares of the
    # segment and channel pairs.
    index = notebook.run("from velkor.dashboard.panels import Explore2DView\n"
                         "view2d = Explore2DView(exp)\nview2d.show_panel()", timeout=300)
    out = notebook.output(index)
    out.locator("canvas").first.wait_for(timeout=120_000)
    choose(notebook, "view2d", "explore2d", "sample_method", "None")
    choose(notebook, "view2d", "explore2d", "feature_color", "segment")
    out.locator("canvas").first.wait_for(timeout=120_000)
    notebook.settle(1000)
    (groups,) = charts_in(notebook, index)
    card_shot(notebook, out, "2d-groups")
    choose(notebook, "view2d", "explore2d", "feature_x", "segment")
    choose(notebook, "view2d", "explore2d", "feature_y", "channel")
    out.locator("canvas").first.wait_for(timeout=120_000)
    notebook.settle(1000)
    (shares,) = charts_in(notebook, index)
    x, y = notebook.page.evaluate(BAR_CENTRE, [index, "", 0])
    notebook.page.mouse.move(x, y)
    notebook.settle(800)
    tooltip = out.locator(".plotvane-area").first.inner_text()
    card_shot(notebook, out, "2d-shares")

    # The heat map gives each of its 23 rows a readable line, writes no label over another, and its colour scale
    # runs from -1 to 1 (white at 0).
    assert corr["grids"][0]["height"] >= 23 * 14, corr["grids"]
    assert corr["overlaps"] == [], corr["overlaps"][:5]
    assert (corr["option"]["visualMap"][0]["min"], corr["option"]["visualMap"][0]["max"]) == (-1, 1)
    assert loadings["overlaps"] == [], loadings["overlaps"][:5]
    assert scatter3d["overlaps"] == [], scatter3d["overlaps"][:5]
    # Each segment's trend curve is drawn in its points' colour and listed in the legend.
    series = {s["name"]: s for s in groups["option"]["series"]}
    legend = groups["option"]["legend"][0]["data"]
    for segment in ("retail", "business", "private"):
        points, trend = series[segment], series[f"{segment} trend"]
        assert trend["lineStyle"]["color"] == points["itemStyle"]["color"], (segment, trend, points)
        assert f"{segment} trend" in legend and segment in legend
    # The "Percentage" axis reads in per cent: its labels end in "%" and reach past 1.
    assert shares["option"]["yAxis"][0]["name"] == "Percentage"
    ticks = [t["text"] for t in shares["texts"] if re.fullmatch(r"[0-9.]+%", t["text"])]
    assert ticks and max(float(t[:-1]) for t in ticks) >= 10, [t["text"] for t in shares["texts"]]
    assert re.search(r"branch\s+[0-9]+\.[0-9]{2}%", tooltip), tooltip  # the hovered pair's share, in per cent


def test_the_robustness_distance_chart_of_long_feature_names_keeps_its_plot(notebook):
    notebook.run(LONG_NAMES.replace("NAME", "tests-readable").replace("TEXT_COLUMNS", "False"), timeout=300)
    notebook.run(TREE, timeout=300)
    index = notebook.run("from velkor.dashboard.panels import ModelTestsView\n"
                         "p = ModelTestsView(experiment=exp)\np.show_panel()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("GAP", within=out).wait_for(timeout=120_000)
    notebook.click_text("Robustness", within=out)
    out.locator(".plotvane-area").nth(2).wait_for(timeout=120_000)
    notebook.settle(1500)
    psi = titled(charts_in(notebook, index), "PSI (Worst vs. Base)")
    card_shot(notebook, out, "robustness")
    # A click on the third bar moves the highlight there.
    x, y = notebook.page.evaluate(BAR_CENTRE, [index, "PSI (Worst vs. Base)", 2])
    notebook.page.mouse.click(x, y)
    notebook.settle(1500)
    notebook.page.mouse.move(5, 5)  # the tooltip goes
    clicked = titled(charts_in(notebook, index), "PSI (Worst vs. Base)")
    card_shot(notebook, out, "robustness-clicked")
    notebook.run("exp.register_vazuzovod(name='robustness-long', test_result=p.switch_dict['robustness']['latest_result'])")
    in_report = titled(report_charts(notebook, "robustness-report.html"), "PSI (Worst vs. Base)")

    # The plot keeps most of the chart's height: the long names are cut short (whole in the tooltip).
    for chart in (psi, in_report):
        assert chart["grids"][0]["height"] >= 0.45 * chart["height"], (chart["grids"], chart["height"])
        assert chart["overlaps"] == [], chart["overlaps"][:5]
    colours = bar_colours(clicked)
    assert colours[2] == "#ff7f0e" and colours.count("#ff7f0e") == 1, colours


def test_the_tuning_chart_fills_its_card(notebook, tmp_path):
    from test_dashboard_tuning_browser import ROWS, SETUP

    # A store of its own: the tuning panel's own browser test registers the same data set in the server's store.
    notebook.run(f"import os\nos.environ['MLFLOW_HOME'] = {str(tmp_path / 'store')!r}")
    notebook.run(SETUP, timeout=300)
    index = notebook.run("from velkor.dashboard.panels import TuningView\np = TuningView(experiment=exp)\np.show_panel()",
                         timeout=300)
    out = notebook.output(index)
    notebook.find_text("Tuning Parameters", within=out).wait_for(timeout=120_000)
    adds = out.get_by_text("ADD", exact=True).locator("visible=true")
    for k in (0, 0, 1):
        adds.nth(k).click()
        notebook.settle()
    notebook.run(ROWS)
    notebook.click_text("Tune", within=out)
    notebook.find_text("Tuning Leaderboard", within=out).wait_for(timeout=180_000)
    out.locator(".plotvane-area").first.wait_for(timeout=60_000)
    notebook.settle(1500)
    (chart,) = charts_in(notebook, index)
    card = out.locator(".plotvane-area").first.locator("xpath=ancestor::div[contains(@class, 'v-card')][1]")
    card_shot(notebook, card, "tuning")
    width = card.evaluate("el => el.getBoundingClientRect().width")
    assert chart["width"] >= 0.9 * width, (chart["width"], width)
    assert chart["grids"][0]["width"] >= 0.6 * width, (chart["grids"], width)
    assert chart["overlaps"] == [], chart["overlaps"][:5]


def test_the_importance_charts_of_a_one_hot_model(notebook):
    notebook.run(ONE_HOT, timeout=300)
    index = notebook.run("from velkor.dashboard.panels import ExplainView\n"
                         "explain = ExplainView(exp)\nexplain.show_panel()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("Model Explainability", within=out).wait_for(timeout=120_000)
    out.locator("canvas").nth(1).wait_for(timeout=180_000)
    notebook.settle(1500)
    # The global importance chart links its bars to the effect chart: the clicked bar takes the highlight.
    (importance,) = [c for c in charts_in(notebook, index) if c["option"].get("series")
                     and c["option"]["series"][0].get("type") == "bar"][:1]
    title = importance["option"]["title"][0]["text"]
    colours = bar_colours(importance)
    target = len(colours) - 3
    x, y = notebook.page.evaluate(BAR_CENTRE, [index, title, target])
    notebook.page.mouse.click(x, y)
    notebook.settle(2000)
    notebook.page.mouse.move(5, 5)
    clicked = titled(charts_in(notebook, index), title)
    card_shot(notebook, out, "importance-clicked")

    # The local effect importance of one row: every effect of the model, a bar each.
    notebook.click_text("Local", within=out)
    notebook.page.wait_for_function(
        f"() => ({CHARTS})({index}).filter(c => c.width > 0 && c.option.title && "
        "/\\(EI\\)$/.test(c.option.title[0].text)).length > 0", timeout=180_000)
    notebook.settle(1500)
    local = [c for c in charts_in(notebook, index) if c["option"].get("title")
             and c["option"]["title"][0]["text"].endswith("(EI)")][0]
    card_shot(notebook, out, "local-effects")
    notebook.run("exp.register_vazuzovod(name='local-ei', "
                 "test_result=explain.switch_dict['local']['latest_result'])")
    in_report = [c for c in report_charts(notebook, "local-report.html")
                 if c["option"]["title"][0]["text"].endswith("(EI)")][0]

    new = bar_colours(clicked)
    assert new[target] == "#ff7f0e" and new.count("#ff7f0e") == 1, (target, new)
    for chart in (local, in_report):
        bars = len(chart["option"]["series"][0]["data"])
        assert bars > 200
        assert chart["grids"][0]["height"] >= 14 * bars, (chart["grids"], bars)
        labels = [d["label"]["formatter"] for d in chart["option"]["series"][0]["data"]]
        numbers = [p for text in labels for p in text[2:].split(", ")]
        long = [p for p in numbers if len(re.sub(r"[^0-9]", "", p).lstrip("0")) > 5]
        assert not long, long[:5]
        assert chart["overlaps"] == [], chart["overlaps"][:5]


FAIR = """
import numpy as np, pandas as pd
from velkor.dashboard.experiment import Experiment
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeClassifier
rng = np.random.default_rng(0)
df = pd.DataFrame(rng.normal(size=(600, 2)), columns=['x0', 'x1'])
df['g'] = rng.choice([1, 2, 3], size=600, p=[0.5, 0.3, 0.2])
df['y'] = ((2 * df.x0 + df.x1 ** 2 + (df.g == 1)) > 1).astype(int)
ds = WorkspaceDataset('fair-readable')
ds.load_dataframe(df)
ds.set_task_type('Classification')
ds.set_random_split(test_ratio=0.3, random_state=0)
exp = Experiment('fair-readable')
exp.data_load(ds)
zoo = WorkspaceModelZoo(exp.ds, experiment_name=f'{exp.ds.name}:{exp.name}')
zoo.add_model(VkDecTreeClassifier(name='tree', max_depth=4))
zoo.train('tree')
exp.register_model(name='tree', modelzoo=zoo)
"""


def test_the_fairness_axis_titles_stand_clear_of_their_ticks(notebook):
    notebook.run(FAIR, timeout=300)
    index = notebook.run("exp.test_fairness()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("AIR", within=out, exact=False).wait_for(timeout=120_000)
    out.locator("canvas").first.wait_for(timeout=120_000)
    notebook.settle(1500)
    charts = charts_in(notebook, index)
    card_shot(notebook, out, "fairness")
    assert charts
    for chart in charts:
        assert chart["overlaps"] == [], chart["overlaps"][:5]
