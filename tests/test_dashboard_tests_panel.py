"""The model test panel driven headless as the browser would: its settings, the four tests on a registered model,
the linked distribution-shift views, the registration of a tab's result with the clicked feature, the selectors,
and a failed run that leaves nothing stale to register."""

import itertools

import numpy as np
import pandas as pd
import pytest

from plotvane.render.local_server.utils import get_resource
from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import ModelTestsView
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeClassifier, VkDecTreeRegressor
from velkor.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

_count = itertools.count()


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("tests_panel_store")))
        yield


def frame(classification=False, rows=300):
    rng = np.random.default_rng(1)
    df = pd.DataFrame(rng.normal(size=(rows, 3)), columns=["x0", "x1", "x2"])
    y = 2 * df.x0 + df.x1 ** 2 + 0.2 * rng.normal(size=rows)
    df["y"] = (y > y.median()).astype(int) if classification else y
    return df


def register(exp, ds, model_name, classification=False):
    zoo = WorkspaceModelZoo(ds, experiment_name=f"{ds.name}:{exp.name}")
    cls = VkDecTreeClassifier if classification else VkDecTreeRegressor
    zoo.add_model(cls(name=model_name, max_depth=3))
    zoo.train(model_name)
    exp.register_model(name=model_name, modelzoo=zoo)


def experiment(classification=False, model_name="credit-gbm", registered=True):
    ds = WorkspaceDataset(f"toy{next(_count)}")
    ds.load_dataframe(frame(classification))
    if classification:
        ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    exp = Experiment(f"tests{next(_count)}")
    exp.data_load(ds)
    if registered:
        register(exp, exp.ds, model_name, classification)
    return exp


@pytest.fixture(scope="module")
def regression():
    return experiment()


def open_panel(exp):
    panel = ModelTestsView(experiment=exp)
    panel.show_panel()
    return panel


def show_tab(panel, key):
    panel.selected_item.fire_event("change", list(panel.switch_dict).index(key))


def latest(panel, key):
    return panel.switch_dict[key]["latest_result"]


def errors(panel):
    return [str(w.children[0]) for w in panel.message_area.children if getattr(w, "type", None) == "error"]


def register_dialog(panel):
    return panel.navigator_bar.children[-1].children[0].children[0]


class Recording:
    """The panel's suite with its test calls recorded; the tests run for real."""

    def __init__(self, ts):
        self.ts, self.calls = ts, []

    def __getattr__(self, name):
        attr = getattr(self.ts, name)
        if not name.startswith("diagnose_"):
            return attr

        def call(**kwargs):
            self.calls.append((name, kwargs))
            return attr(**kwargs)
        return call


# ---------------------------------------------------------------------------
# Construction and settings
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("classification", [False, True])
def test_settings_follow_the_task_and_the_model_gets_its_registered_name_back(classification):
    exp = experiment(classification)
    panel = ModelTestsView(experiment=exp)
    metrics = CLASSIFICATION_METRICS if classification else REGRESSION_METRICS
    pd_ = panel.param_dict
    assert list(pd_) == ["performance", "reliability", "robustness", "resilience"]
    assert pd_["performance"]["residual_feature"]["info"] == ["y", "x0", "x1", "x2"]
    assert pd_["performance"]["metric"]["default"] == metrics[0]
    assert all(pd_[tab]["metric"]["info"] is metrics for tab in ("performance", "robustness", "resilience"))
    assert pd_["reliability"]["alpha"]["disabled"] is classification
    assert pd_["reliability"]["alpha"]["default"] == "0.9" and pd_["robustness"]["random_state"]["info"] == {
        "step": 1, "min": 0, "max": 10000}
    assert pd_["robustness"]["perturb_features"]["info"] == ["All Features", "x0", "x1", "x2"]
    assert pd_["resilience"]["alpha"]["info"] == ["0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"]
    assert pd_["resilience"]["alpha"]["type"] is str and pd_["reliability"]["alpha"]["type"] is float
    assert list(panel.switch_dict) == ["performance", "reliability", "robustness", "resilience"]
    assert [e["display_name"] for e in panel.switch_dict.values()] == ["Performance", "Reliability", "Robustness",
                                                                      "Resilience"]
    assert panel.data_select.v_model == "test" and panel.target_model_select.v_model == "credit-gbm"
    assert panel.target_model.name == "credit-gbm" and panel.ts.get_model() is panel.target_model
    assert panel.reliability_event_id is None and panel.resilience_event_id is None


def test_param_dict_is_checked_and_a_given_one_is_kept(regression):
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        ModelTestsView(regression, param_dict=[])
    given = {"performance": {}}
    panel = ModelTestsView(regression, param_dict=given)
    assert panel.param_dict is given and len(panel.switch_dict) == 4


def test_without_a_registered_model_the_tabs_say_so_and_hold_nothing():
    panel = open_panel(experiment(registered=False))
    assert panel.target_model_select.v_model is None and not hasattr(panel, "ts")
    assert errors(panel) == ["No registered model of this dataset is selected: register a model in the model zoo "
                             "panel first."]
    assert latest(panel, "performance") is None


# ---------------------------------------------------------------------------
# The four tabs
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def panel(regression):
    return open_panel(regression)


def test_performance_tab_table_chart_and_result(panel):
    table = panel.performance_table
    assert table.headers == ["", "MSE", "MAE", "R2"]
    assert [row[0] for row in table.desserts] == ["train", "test", "GAP"]
    result = latest(panel, "performance")
    accuracy = panel.ts.diagnose_accuracy_table(test_dataset="test").table
    assert result.table["index"].tolist() == ["train", "test", "GAP"]
    assert result.table["MSE"].tolist() == accuracy["MSE"].tolist()
    assert table.desserts[1][1] == round(accuracy["MSE"]["test"], 6)
    assert result.inputs["features"] == "y" and result.options["figsize"] == {
        "height": panel.flex_height(cols=2, rows=2), "width": panel.flex_width()}
    area = panel.switch_dict["performance"]["output_area"]
    assert len(area) == 1 and [c.lg for c in area[0].children] == [12, 12]


@pytest.mark.parametrize("key, settings, expected", [
    ("reliability", {"alpha": 0.9}, ("diagnose_reliability", {"train_dataset": "test", "test_dataset": "test",
                                                               "width_threshold": 0.1, "alpha": 0.1})),
    ("reliability", {"alpha": 0.95, "threshold": 0.2},
     ("diagnose_reliability", {"train_dataset": "test", "test_dataset": "test", "width_threshold": 0.2, "alpha": 0.05})),
    ("robustness", {"noise_levels": 0.1},
     ("diagnose_robustness", {"dataset": "test", "threshold": 0.1, "perturb_features": "All Features",
                              "perturb_method": "quantile", "noise_levels": (0.1, 0.2, 0.3, 0.4), "metric": "MSE",
                              "random_state": 0})),
    ("robustness", {"noise_levels": 2.5, "perturb_features": "x1"},
     ("diagnose_robustness", {"dataset": "test", "threshold": 0.1, "perturb_features": "x1",
                              "perturb_method": "quantile", "noise_levels": (2.5, 5.0, 7.5, 10.0), "metric": "MSE",
                              "random_state": 0})),
    ("resilience", {"method": "worst-cluster", "alpha": "0.3"},
     ("diagnose_resilience", {"dataset": "test", "method": "worst-cluster", "metric": "MSE"})),
])
def test_shift_tabs_run_their_test_and_keep_the_drawn_charts(regression, key, settings, expected):
    panel = open_panel(regression)
    for name, value in settings.items():
        panel.param_dict[key][name]["output"] = value
    panel.ts = Recording(panel.ts)
    show_tab(panel, key)
    assert panel.ts.calls == [expected] and errors(panel) == []
    result = latest(panel, key)
    assert list(result.options) == ["summary", "distance", "distrib_shift"]
    view = getattr(panel, f"{key}_dist_shift")
    first = view.options_all["density"]
    assert any(result.options["distrib_shift"] == chart for chart in first.values())
    assert result.options["distance"]["event"]["event_id"] == getattr(panel, f"{key}_event_id")
    assert result.options["distance"]["style"]["overflow"] == "hidden"
    assert result.options["summary"]["figsize"]["width"] == panel.flex_width()
    area = panel.switch_dict[key]["output_area"]
    assert [c.lg for c in area[0].children] == [6, 6, 12]
    # A second build does not run the test again; a redraw does.
    getattr(panel, f"_{key}_panel")()
    assert len(panel.ts.calls) == 1 and panel.switch_dict[key]["output_area"] is area
    panel.initialize_panel()
    assert len(panel.ts.calls) == 2


def test_a_failed_run_shows_its_error_and_leaves_nothing_to_register(regression):
    panel = open_panel(regression)
    show_tab(panel, "robustness")
    assert latest(panel, "robustness") is not None
    panel.param_dict["robustness"]["random_state"]["output"] = "seven"
    panel.initialize_panel()
    assert latest(panel, "robustness") is None
    assert errors(panel) and "random_state" in errors(panel)[0]
    dialog = register_dialog(panel)
    dialog.name_field.v_model = "stale"
    dialog.confirm_btn.fire_event("click", None)
    assert "stale" not in regression.list_vazuzovod()["Name"].tolist()
    assert errors(panel) == ["There is no result to register in this tab yet."]


def test_registration_carries_the_clicked_feature_and_its_density(regression):
    panel = open_panel(regression)
    show_tab(panel, "reliability")
    before = latest(panel, "reliability")
    get_resource(panel.reliability_event_id)["selected"] = "x2"
    dialog = register_dialog(panel)
    dialog.name_field.v_model = "reliability-x2"
    dialog.confirm_btn.fire_event("click", None)
    after = latest(panel, "reliability")
    assert after is not before and "feature" not in before.inputs
    assert after.inputs["feature"] == "x2"
    assert after.options["distrib_shift"] is panel.reliability_dist_shift.options_all["density"]["x2"]
    table = regression.list_vazuzovod()
    assert "reliability-x2" in table["Name"].tolist()
    # A tab whose chart has no selection registers as drawn.
    show_tab(panel, "resilience")
    drawn = latest(panel, "resilience")
    dialog.name_field.v_model = "resilience-plain"
    dialog.confirm_btn.fire_event("click", None)
    assert latest(panel, "resilience") is drawn and "feature" not in drawn.inputs
    assert "resilience-plain" in regression.list_vazuzovod()["Name"].tolist()


# ---------------------------------------------------------------------------
# Selectors
# ---------------------------------------------------------------------------

def test_data_part_and_model_changes_redraw_with_a_new_suite():
    exp = experiment()
    register(exp, exp.ds, "deep-tree")
    panel = open_panel(exp)
    assert sorted(panel.target_model_select.items) == ["credit-gbm", "deep-tree"]
    other = [m for m in panel.model_list if m != panel.target_model_select.v_model][0]
    first_suite = panel.ts
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert panel.ts is first_suite and latest(panel, "performance").inputs["dataset"] == "train"
    panel.target_model_select.v_model = other
    panel.target_model_select.fire_event("change", other)
    assert panel.ts is not first_suite and panel.ts.get_model().name == other
    assert latest(panel, "performance").model == other


def test_a_dataset_change_rebuilds_the_settings_and_selects_its_first_model():
    exp = experiment()
    panel = open_panel(exp)
    other = WorkspaceDataset(f"cls{next(_count)}")
    other.load_dataframe(frame(True).rename(columns={"x0": "a"}))
    other.set_task_type("Classification")
    other.set_random_split(test_ratio=0.3, random_state=0)
    other.register(name=other.name)
    exp.link_dataset(other.name, pp=True)
    register(exp, other, "cls-tree", classification=True)
    panel.dataset_list = [exp.ds.name, other.name]
    panel.dataset_select.fire_event("change", other.name)
    pd_ = panel.param_dict
    assert panel.ds.name == other.name and errors(panel) == []
    assert pd_["performance"]["metric"]["info"] is CLASSIFICATION_METRICS
    assert pd_["reliability"]["alpha"]["disabled"] is True
    assert pd_["robustness"]["perturb_features"]["info"] == ["All Features", "a", "x1", "x2"]
    assert panel.target_model_select.items is panel.model_list and panel.target_model_select.v_model == "cls-tree"
    assert panel.ts.get_model().name == "cls-tree" and latest(panel, "performance").data == other.name


@pytest.mark.parametrize("change", ["model", "data part", "dataset"])
def test_a_change_of_selection_leaves_no_tab_with_a_result_of_the_earlier_one(change):
    exp = experiment()
    register(exp, exp.ds, "deep-tree")
    panel = open_panel(exp)
    first = panel.target_model_select.v_model
    other = next(m for m in panel.model_list if m != first)
    show_tab(panel, "reliability")
    before = latest(panel, "reliability")
    assert before.model == first
    show_tab(panel, "performance")
    if change == "model":
        # The event carries the choice; the page syncs the selector's value after it.
        panel.target_model_select.fire_event("change", other)
    elif change == "data part":
        panel.data_select.v_model = "train"
        panel.data_select.fire_event("change", "train")
    else:
        panel.dataset_select.fire_event("change", exp.ds.name)
    model = other if change == "model" else first
    part = "train" if change == "data part" else "test"
    assert errors(panel) == []
    assert latest(panel, "performance").model == model and latest(panel, "performance").inputs["dataset"] == part
    assert latest(panel, "reliability") is None  # nothing of the earlier selection to register
    show_tab(panel, "reliability")
    after = latest(panel, "reliability")
    assert after is not before and after.model == model and after.inputs["test_dataset"] == part
    assert panel.content_area.children == panel.switch_dict["reliability"]["output_area"]


def test_the_progress_indicator_shows_while_a_test_runs_and_goes_after(regression, monkeypatch):
    panel = open_panel(regression)
    show_tab(panel, "reliability")
    seen = []
    suite = type(panel.ts)
    run = suite.diagnose_reliability

    def watched(ts, **kwargs):
        seen.append(list(panel.content_area.children))
        return run(ts, **kwargs)

    monkeypatch.setattr(suite, "diagnose_reliability", watched)
    panel.setting_widgets["reliability"]["threshold"].vue_change_func("0.2")
    panel.data_select.fire_event("change", "test")
    panel.target_model_select.fire_event("change", panel.target_model_select.v_model)
    assert seen == [[panel.circular_progress]] * 3
    assert panel.content_area.children == panel.switch_dict["reliability"]["output_area"] and errors(panel) == []
    # A handler that fails ends the indicator too, and says why.
    panel.target_model_select.fire_event("change", "no-such-model")
    assert panel.content_area.children == panel.switch_dict["reliability"]["output_area"]
    assert errors(panel) == ["'no-such-model'"]
