"""The model test panel in a real JupyterLab page: the four tests on a registered model, a click on the distance
chart drawing a feature's density, and a registered result appearing in the experiment's report."""

import pytest

import notebook_browser

pytestmark = pytest.mark.browser

SETUP = """
import numpy as np, pandas as pd
from plotvane.render.local_server.utils import get_resource
from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import ModelTestsView
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
rng = np.random.default_rng(1)
df = pd.DataFrame(rng.normal(size=(400, 3)), columns=['x0', 'x1', 'x2'])
df['y'] = 2 * df.x0 + df.x1 ** 2 + 0.2 * rng.normal(size=400)
ds = WorkspaceDataset('toy-tests')
ds.load_dataframe(df)
ds.set_random_split(test_ratio=0.3, random_state=0)
exp = Experiment('model-tests')
exp.data_load(ds)
zoo = WorkspaceModelZoo(exp.ds, experiment_name=f'{exp.ds.name}:{exp.name}')
zoo.add_model(VkDecTreeRegressor(name='tree', max_depth=3))
zoo.train('tree')
exp.register_model(name='tree', modelzoo=zoo)
"""

# The point of the bar named `n` in the first chart of the output (the distance chart of the tab on display).
BAR_POINT = """([index, n]) => {
    const out = document.querySelectorAll('.jp-Notebook .jp-Cell')[index];
    const el = out.querySelectorAll('.plotvane-area')[0].firstElementChild;
    const chart = window.echarts.getInstanceByDom(el);
    const opt = chart.getOption();
    const names = opt.xAxis[0].data;
    const i = names.indexOf(n), v = opt.series[0].data[i];
    const value = typeof v === 'object' ? v.value : v;
    const p = chart.convertToPixel({seriesIndex: 0}, [n, value / 2]);
    const r = el.getBoundingClientRect();
    return [r.x + p[0], r.y + p[1]];
}"""

# The legend of the chart drawn in the linked area (None until one is drawn).
LINKED_TITLE = """([index, id]) => {
    const out = document.querySelectorAll('.jp-Notebook .jp-Cell')[index];
    const area = out.querySelector('[id="' + id + '"]');
    if (!window.echarts || !area) return null;
    const el = area.querySelector('div');
    const chart = el && window.echarts.getInstanceByDom(el);
    return chart ? JSON.stringify(chart.getOption().title) : null;
}"""


def test_the_test_panel_runs_four_tests_links_a_density_and_registers(notebook):
    notebook.run("from velkor.dashboard.experiment import Experiment\nExperiment('first')", timeout=300)
    notebook.run(SETUP, timeout=300)
    index = notebook.run("p = ModelTestsView(experiment=exp)\np.show_panel()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("GAP", within=out).wait_for(timeout=120_000)
    notebook.settle(800)
    notebook.shot("performance")
    for tab in ("Robustness", "Resilience", "Reliability"):
        notebook.click_text(tab, within=out)
        out.locator(".plotvane-area").nth(2).wait_for(timeout=120_000)
        notebook.settle(800)
        notebook.shot(tab.lower())
    state = notebook.cell_text(notebook.run(
        "print(sorted(k for k, e in p.switch_dict.items() if e['latest_result'] is not None), p.message_area.children)"))
    assert state.strip() == "['performance', 'reliability', 'resilience', 'robustness'] []"
    names = eval(notebook.cell_text(notebook.run(
        "print(p.switch_dict['reliability']['latest_result'].options['distance']['xAxis'][0]['data'])")))
    link = notebook.cell_text(notebook.run("print(p.switch_dict['reliability']['latest_result'].options['distrib_shift']['link_id'])")).strip()
    feature = names[-1]
    x, y = notebook.page.evaluate(BAR_POINT, [index, feature])
    notebook.page.mouse.click(x, y)
    notebook.settle(1500)
    selected = notebook.cell_text(notebook.run("print(get_resource(p.reliability_event_id).get('selected'))")).strip()
    assert selected == feature
    notebook.shot("clicked")
    notebook_browser.ARTIFACTS.mkdir(exist_ok=True)
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-model-tests.png"))
    # Register the reliability result under a name.
    out.get_by_text("Register", exact=True).locator("visible=true").first.click()
    notebook.settle()
    dialog = notebook.page.locator(".v-dialog__content--active")
    notebook.type_into("Register Name", "reliability-run", within=dialog)
    dialog.get_by_text("Register", exact=True).locator("visible=true").first.click()
    notebook.settle(1500)
    notebook.find_text("Registered as reliability-run", within=out).wait_for(timeout=60_000)
    notebook.shot("registered")
    feature_kept = notebook.cell_text(notebook.run(
        "r = p.switch_dict['reliability']['latest_result']\n"
        "print(r.inputs['feature'], exp.list_vazuzovod()['Name'].tolist())")).strip()
    assert feature_kept == f"{feature} ['reliability-run']"
    report = notebook.run("exp.report(['reliability-run'])", timeout=180)
    notebook.find_text("reliability-run", within=notebook.output(report), exact=False).wait_for(timeout=120_000)
    notebook.settle(1000)
    notebook.shot("report")
    assert link.startswith("distrib_shift")


COMPARE_SETUP = """
import numpy as np, pandas as pd
from velkor.dashboard.experiment import Experiment
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeClassifier
rng = np.random.default_rng(0)
df = pd.DataFrame(rng.normal(size=(400, 2)), columns=['x0', 'x1'])
df['g'] = rng.choice([1, 2, 3], size=400, p=[0.5, 0.3, 0.2])
df['y'] = ((2 * df.x0 + df.x1 ** 2 + (df.g == 1)) > 1).astype(int)
ds = WorkspaceDataset('toy-fair')
ds.load_dataframe(df)
ds.set_task_type('Classification')
ds.set_random_split(test_ratio=0.3, random_state=0)
exp = Experiment('compare-fair')
exp.data_load(ds)
zoo = WorkspaceModelZoo(exp.ds, experiment_name=f'{exp.ds.name}:{exp.name}')
for name, depth in [('shallow', 2), ('deep', 5), ('mid', 3)]:
    zoo.add_model(VkDecTreeClassifier(name=name, max_depth=depth))
    zoo.train(name)
    exp.register_model(name=name, modelzoo=zoo)
"""


def test_the_compare_and_fairness_panels_run_from_the_experiment(notebook):
    notebook.run("from velkor.dashboard.experiment import Experiment\nExperiment('first')", timeout=300)
    notebook.run(COMPARE_SETUP, timeout=300)
    index = notebook.run("exp.model_compare()", timeout=300)
    out = notebook.output(index)
    out.locator(".plotvane-area").first.wait_for(timeout=120_000)
    notebook.click_text("Robustness", within=out)
    out.locator(".plotvane-area").first.wait_for(timeout=120_000)
    notebook.settle(800)
    assert out.locator(".v-alert").count() == 0
    notebook_browser.ARTIFACTS.mkdir(exist_ok=True)
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-model-compare.png"))
    # Add the third model, then take one away: the tables follow the models chosen in the page.
    notebook.click_text("Accuracy", within=out)
    compared = out.locator("table.dataframe").first
    compared.wait_for(timeout=120_000)
    names = ("shallow", "deep", "mid")
    first_two = [name for name in names if name in compared.inner_text()]
    (third,) = [name for name in names if name not in first_two]
    out.locator(".v-select").filter(has=notebook.page.get_by_text("Models", exact=True)).first.click()
    notebook.settle()
    menu = notebook.page.locator(".menuable__content__active")
    menu.get_by_text(third, exact=True).click()
    notebook.settle(1500)
    shown = out.locator("table.dataframe").first.inner_text()
    assert all(name in shown for name in names), shown
    notebook.shot("compare-three")
    menu.get_by_text(first_two[0], exact=True).click()
    notebook.settle(1500)
    shown = out.locator("table.dataframe").first.inner_text()
    assert first_two[0] not in shown and first_two[1] in shown and third in shown, shown
    notebook.page.keyboard.press("Escape")
    notebook.settle()
    assert out.locator(".v-alert").count() == 0
    notebook.shot("compare-two")
    # A model deleted in the leaderboard, then picked in the comparison: the panel says it cannot be found, its
    # selector goes back to the models in use, on the next tab too, and the model leaves its list.
    gone, kept = first_two[0], sorted([first_two[1], third])
    board = notebook.output(notebook.run("exp.model_leaderboard()", timeout=300))
    board_row = board.locator("tbody tr").filter(has=notebook.page.get_by_text(gone, exact=True))
    board_row.locator(".mdi-delete").click()
    board_row.wait_for(state="detached", timeout=60_000)
    notebook.settle()
    models = out.locator(".v-select").filter(has=notebook.page.get_by_text("Models", exact=True)).first
    chosen = lambda: sorted(models.locator(".v-select__selections").inner_text().split())
    models.scroll_into_view_if_needed()
    models.click()
    notebook.settle()
    menu.get_by_text(gone, exact=True).click()
    notebook.settle(1500)
    notebook.find_text("Cannot find registered", within=out, exact=False).wait_for()
    assert chosen() == kept
    assert menu.get_by_text(gone, exact=True).count() == 0
    assert sorted(menu.locator(".v-list-item__title").all_inner_texts()) == kept
    notebook.shot("compare-deleted")
    notebook.page.keyboard.press("Escape")
    notebook.click_text("Robustness", within=out)
    out.locator(".plotvane-area").first.wait_for(timeout=120_000)
    notebook.settle(800)
    assert chosen() == kept
    index = notebook.run("exp.test_fairness()", timeout=300)
    out = notebook.output(index)
    notebook.find_text("AIR", within=out, exact=False).wait_for(timeout=120_000)
    notebook.settle(800)
    assert out.locator(".v-alert").count() == 0
    notebook.page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
        path=str(notebook_browser.ARTIFACTS / "dashboard-fairness.png"))
    notebook.click_text("Mitigation: Thresholds", within=out)
    out.locator(".plotvane-area").first.wait_for(timeout=120_000)
    notebook.settle(800)
    assert out.locator(".v-alert").count() == 0
    notebook.shot("thresholds")
