"""The model tuning panel driven headless as the browser would: its settings, the candidate values of a numeric
parameter, the tuned and fixed parameter rows, a grid and a random search with their leaderboard, the registration
of a candidate, the selectors, and runs that fail (bad input, a failed search, a failed training)."""

import itertools

import numpy as np
import pandas as pd
import pytest

from ipywidgets.widgets.widget import _instances

from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import TuningView, config
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor
from velkor.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

_count = itertools.count()


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("tuning_panel_store")))
        yield


def experiment(classification=False):
    rng = np.random.default_rng(1)
    df = pd.DataFrame(rng.normal(size=(200, 3)), columns=["x0", "x1", "x2"])
    y = 2 * df.x0 + df.x1 ** 2 + 0.2 * rng.normal(size=200)
    df["y"] = (y > y.median()).astype(int) if classification else y
    ds = WorkspaceDataset(f"toy{next(_count)}")
    ds.load_dataframe(df)
    if classification:
        ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    exp = Experiment(f"tune{next(_count)}")
    exp.data_load(ds)
    return exp


@pytest.fixture(scope="module")
def regression():
    return experiment()


class Tab:
    """The widgets of the tune tab on display."""

    def __init__(self, panel):
        params, tune_row, out_card, card = panel.switch_dict["tune"]["output_area"]
        self.panel = panel
        self.area = params.children[1].children[0]
        self.add = params.children[2].children[0]
        self.area2 = params.children[5].children[0]
        self.add2 = params.children[6].children[0]
        self.progress = params.children[7].children[0]
        self.tune_btn = tune_row.children[0].children[0]
        self.name = tune_row.children[1].children[0]
        self.out = out_card.children[0].children[0]
        self.card = card

    def tuned(self, name, *values):
        """Add a tuned row for `name` with its editor values (scale, min, max, grid) or chosen categories."""
        self.add.fire_event("click", None)
        row = self.area.children[-1]
        select = row.children[0].children[0]
        select.v_model = name
        select.fire_event("change", name)
        if len(row.children) == 6:
            for col, value in zip(row.children[1:5], values):
                col.children[0].v_model = value
        else:
            row.children[1].children[0].v_model = list(values)
        return row

    def fixed(self, name, value):
        self.add2.fire_event("click", None)
        row = self.area2.children[-1]
        select = row.children[0].children[0]
        select.v_model = name
        select.fire_event("change", name)
        row.children[1].children[0].v_model = value
        return row

    def run(self):
        self.tune_btn.fire_event("click", None)

    def alerts(self):
        found = []
        for shown in self.out.outputs:
            ref = shown.get("data", {}).get("application/vnd.jupyter.widget-view+json")
            widget = ref and _instances.get(ref["model_id"])
            if widget is not None and getattr(widget, "type", None) == "error":
                found.append(widget.children[0])
        return found


def open_panel(exp):
    panel = TuningView(experiment=exp)
    panel.show_panel()
    return panel, Tab(panel)


def hidden(widget):
    return "d-none" in (widget.class_ or "")


# ---- construction ------------------------------------------------------------------------------


def test_construction_settings_and_own_parameter_registry(regression):
    before = {k: {p: dict(s) for p, s in v.items()} for k, v in config.MODEL_PARAM_DICT.items()}
    panel, tab = open_panel(regression)
    other = TuningView(experiment=experiment(classification=True))
    key = config.MODEL_NAME_DICT[panel.model_type]
    assert (panel.model_type_select.v_model, panel.model_obj, panel.model_name) == ("XGBoost", key[0], "XGBoost")
    assert (panel.method_select.v_model, panel.metric_select.v_model) == ("Grid", [REGRESSION_METRICS[0]])
    assert panel.metric_select.items == list(REGRESSION_METRICS)
    assert panel.grid_select.v_model == 5 and hidden(panel.grid_select)
    assert (other.model_obj, other.metric_select.v_model) == (key[1], [CLASSIFICATION_METRICS[0]])
    assert panel.model_zoo.experiment_name == f"{regression.ds.name}:{regression.name}"
    assert panel.param_dict == {"tune": {}} and list(panel.switch_dict) == ["tune"]
    assert panel.switch_dict["tune"]["display_name"] == "Training"
    assert panel.fixed_height == TuningView.__mro__[1](experiment=regression).fixed_height + 150
    # Every panel adjusts its own copy: the catalogue is left as the package defines it.
    assert {k: {p: dict(s) for p, s in v.items()} for k, v in config.MODEL_PARAM_DICT.items()} == before
    assert panel.model_param_dict is not other.model_param_dict
    mono = panel.model_param_dict[panel.model_obj]["mono_increasing_list"]
    assert mono["info"] == ["x0", "x1", "x2"] and mono["output"] is None
    assert panel.model_param_dict[panel.model_obj]["max_depth"]["output"] == 2
    assert all("output" in s and "label" in s for specs in panel.model_param_dict.values() for s in specs.values())
    given = {"tune": {}}
    assert TuningView(experiment=regression, param_dict=given).param_dict is given
    with pytest.raises(TypeError, match="param_dict"):
        TuningView(experiment=regression, param_dict=[1])


def test_model_tune_opens_the_panel(regression):
    root = regression.model_tune()
    assert root.children[0].children[-1].children == ["Model Registered"]


# ---- candidate values ----------------------------------------------------------------------------


@pytest.mark.parametrize("args, expected", [
    ((0, 1, 5), [0.0, 0.25, 0.5, 0.75, 1.0]),
    ((0, 1, 4), [0.0, 0.3333333333333333, 0.6666666666666666, 1.0]),
    ((1, 10, 4, "Grid", True), [1, 4, 7, 10]),
    ((1, 10, 5, "Grid", True), [1, 3, 5, 7, 9]),
    ((0, 4, 5, "Grid", True), [0, 1, 2, 3, 4]),
    # Decimals come from the bounds as well as the step: no point leaves the range or repeats.
    ((0.05, 0.45, 5), [0.05, 0.15, 0.25, 0.35, 0.45]),
    ((0.25, 0.25, 3), [0.25, 0.25, 0.25]),
    ((1, 1000, 4, "Grid", True, "Logarithmic"), [1, 10, 100, 1000]),
    # A grid of one keeps the parameter's type.
    ((3.0, 9.0, 1, "Grid", True), [3]),
    ((5.0, 1.0, 1, "Grid", False, "Nope"), [5.0]),
])
def test_search_space_values(regression, args, expected):
    got = TuningView._get_search_space(None, *args)
    assert got == expected and [type(x) for x in got] == [type(x) for x in expected]


def test_search_space_scales_and_random_default(regression):
    space = TuningView._get_search_space
    assert np.allclose(space(None, 0.001, 1, 4, transform="Logarithmic"), [0.001, 0.01, 0.1, 1.0])
    assert np.isclose(space(None, 0, 1, 3, transform="Logarithmic")[0], 1e-16)
    assert np.allclose(space(None, 0, 1, 3, transform="Exponential"), [0.0, np.log10(5.5), 1.0])
    assert len(space(None, 0, 9.99, 3, transform="Exponential")) == 3
    many = space(None, 0, 1, None, method="Random")
    assert len(many) == 10000 and many[1] == round(1 / 9999, 20) and many[-1] == 1.0


@pytest.mark.parametrize("kwargs, message", [
    ({"grid_": None, "integer": True, "method": "Random"}, "n_grid cannot be None when type is integer"),
    ({"grid_": None}, "n_grid cannot be None when method is grid"),
    ({"grid_": 0}, "n_grid must larger than 0"),
    ({"min_": 2, "max_": 1}, "Min value cannot be larger than max value"),
    ({"max_": 3, "integer": True}, r"n_grid of integer should be less than \(max-min\)"),
    ({"min_": -1, "transform": "Logarithmic"}, "Logarithm scale only allows value larger than 0"),
    ({"max_": 10, "transform": "Exponential"}, r"Exponential scale only allows range \[0,10\)"),
    ({"transform": "Cubic"}, "Linear, Logarithmic or Exponential"),
])
def test_search_space_refusals(kwargs, message):
    args = {"min_": 0, "max_": 1, "grid_": 5} | kwargs
    with pytest.raises(ValueError, match=message):
        TuningView._get_search_space(None, **args)


# ---- tab and rows -----------------------------------------------------------------------------------


def test_tab_rows_and_method_switch(regression):
    panel, tab = open_panel(regression)
    assert len(panel.switch_dict["tune"]["output_area"]) == 4 and hidden(tab.card) and hidden(tab.progress)
    assert tab.name.v_model == "XGBoost-Tuned" and tab.name.disabled
    tab.add.fire_event("click", None)
    tab.add.fire_event("click", None)
    first, second = tab.area.children
    items = first.children[0].children[0].items
    assert "random_state" not in items and "mono_increasing_list" not in items and items[0] == "n_estimators"
    assert first.children[0].children[0].label == "Parameter: Integer" and len(first.children) == 6
    panel.method_select.v_model = "Random"
    panel.method_select.fire_event("change", "Random")
    assert not hidden(panel.grid_select)
    row = tab.tuned("learning_rate")
    assert row.children[0].children[0].label == "Parameter: Continuous" and row.children[4].children[0].v_model == ""
    assert first.children[4].children[0].v_model == "5"
    panel.method_select.v_model = "Grid"
    panel.method_select.fire_event("change", "Grid")
    assert hidden(panel.grid_select)
    # Remove the middle row: the others keep their order.
    second.children[-1].children[0].fire_event("click", None)
    assert list(tab.area.children) == [first, row]
    # Fixed rows: every non-list parameter is offered, "random_state" too; a removed row stays empty.
    fixed = tab.fixed("random_state", "3")
    offered = fixed.children[0].children[0].items
    assert "random_state" in offered and "mono_increasing_list" not in offered
    assert fixed.children[0].children[0].label == "Parameter: Integer" and fixed.children[1].children[0].v_model == "3"
    fixed.children[-1].children[0].fire_event("click", None)
    assert len(tab.area2.children) == 1 and list(tab.area2.children[0].children) == []


def test_categorical_row_turns_six_columns_into_three(regression):
    panel, tab = open_panel(regression)
    panel.model_type_select.fire_event("change", "DecisionTree")
    tab = Tab(panel)
    row = tab.tuned("criterion", "squared_error", "absolute_error")
    assert len(row.children) == 3 and row.children[0].children[0].label == "Parameter: Categorical"
    select = row.children[0].children[0]
    select.v_model = "max_depth"
    select.fire_event("change", "max_depth")
    assert len(row.children) == 6


# ---- the run and the registration -------------------------------------------------------------------


def test_grid_search_leaderboard_and_registration(regression):
    panel, tab = open_panel(regression)
    panel.metric_select.v_model = ["MSE", "MAE"]
    tab.tuned("max_depth", "Linear", "1", "3", "2")
    tab.tuned("learning_rate", "Linear", "0.1", "0.3", "2")
    tab.fixed("n_estimators", "10")
    tab.run()
    table = panel.result_table
    assert [h["value"] for h in table.headers] == ["index", "max_depth", "learning_rate", "n_estimators", "MSE",
                                                   "MAE", "register"]
    assert len(table.items) == 4 and table.sort_metric == "MSE"
    mse = [row["MSE"] for row in table.items]
    assert mse == sorted(mse) and table.sort_asc is False
    assert {(r["max_depth"], r["learning_rate"]) for r in table.items} == {(1, 0.1), (1, 0.3), (3, 0.1), (3, 0.3)}
    assert all(r["MSE"] == round(r["MSE"], 4) for r in table.items)
    assert not hidden(tab.card) and hidden(tab.progress) and not tab.name.disabled and tab.alerts() == []
    latest = panel.switch_dict["tune"]["latest_result"]
    assert (latest.key, latest.data, latest.model) == ("tune", regression.ds.name, panel.model.name)
    axes = {a["name"]: a for a in latest.options["parallelAxis"]}
    assert axes["max_depth"]["min"] is None and axes["max_depth"]["max"] is None
    assert latest.options["style"]["overflow"] == "hidden"
    # Register the candidate of the last row shown.
    pick = table.items[-1]
    tab.name.v_model = "xgb-best"
    table.vue_click_btn(pick)
    assert panel.snackbar.v_model is True and table.disable_btn is False and hidden(tab.progress)
    model = panel.model_zoo.get_model("xgb-best")
    params = model.get_params()
    assert (params["max_depth"], params["learning_rate"], params["n_estimators"]) == (
        pick["max_depth"], pick["learning_rate"], 10)
    assert f"{regression.ds.name}:xgb-best" in regression.get_mlflow_experiment().tags["models"].split(",")


# The catalogue offers the monotone lists for XGBoost, which takes them as one constraint per feature.
@pytest.mark.filterwarnings("error::UserWarning")
def test_random_search_with_a_list_fixed_parameter(regression):
    panel, tab = open_panel(regression)
    panel.method_select.v_model = "Random"
    panel.method_select.fire_event("change", "Random")
    panel.grid_select.v_model = "3"
    tab.tuned("learning_rate", "Linear", "0.05", "0.5", "")
    tab.fixed("n_estimators", "5")
    tab.fixed("mono_increasing_list", ["x0"])
    tab.run()
    assert len(panel.result_table.items) == 3 and tab.alerts() == []
    assert all(p["mono_increasing_list"] == "['x0']" for p in panel.new_search_result["params"])
    constraints = [1 if f == "x0" else 0 for f in regression.ds.feature_names]
    assert panel.model.get_params()["monotone_constraints"] == tuple(constraints)
    assert "mono_increasing_list" not in panel.model.get_params()
    assert all(0.05 <= r["learning_rate"] <= 0.5 for r in panel.result_table.items)
    tab.name.v_model = "xgb-mono"
    panel.result_table.vue_click_btn(panel.result_table.items[0])
    assert panel.snackbar.v_model is True
    assert panel.model_zoo.get_model("xgb-mono").get_params()["monotone_constraints"] == tuple(constraints)


def test_input_errors_are_shown_and_keep_the_previous_result(regression):
    panel, tab = open_panel(regression)
    tab.tuned("max_depth", "Linear", "1", "2", "2")
    tab.fixed("n_estimators", "5")
    tab.run()
    items = panel.result_table.items
    cases = []
    # Repeated numeric row.
    tab.tuned("max_depth", "Linear", "1", "2", "2")
    tab.run()
    cases.append(tab.alerts())
    tab.area.children[-1].children[-1].children[0].fire_event("click", None)
    # Min above max, a grid count that is no number, a fixed row of a tuned parameter.
    tab.area.children[0].children[2].children[0].v_model = "5"
    tab.run()
    cases.append(tab.alerts())
    tab.area.children[0].children[2].children[0].v_model = "1"
    tab.area.children[0].children[4].children[0].v_model = "two"
    tab.run()
    cases.append(tab.alerts())
    tab.area.children[0].children[4].children[0].v_model = "2"
    tab.fixed("max_depth", "3")
    tab.run()
    cases.append(tab.alerts())
    assert cases[0] == ["Repeated tuning parameters are not allowed"]
    assert cases[1] == ["Min value cannot be larger than max value"]
    assert len(cases[2]) == 1 and "two" in cases[2][0]
    assert cases[3] == ["Same parameter cannot be tuned and fixed at the same time"]
    assert panel.result_table.items == items and hidden(tab.progress)
    # Nothing to search.
    panel2, tab2 = open_panel(regression)
    tab2.fixed("mono_increasing_list", ["x0"])
    tab2.run()
    assert tab2.alerts() == ["No parameter is set"] and not hidden(tab2.card) and hidden(tab2.progress)


def test_failed_search_shows_the_error_and_clears_the_stale_result(regression):
    panel, tab = open_panel(regression)
    tab.tuned("max_depth", "Linear", "1", "2", "2")
    tab.fixed("n_estimators", "5")
    tab.run()
    assert panel.result_table.items and panel.switch_dict["tune"]["latest_result"] is not None
    panel.metric_select.v_model = ["NoSuchMetric"]
    tab.run()
    assert len(tab.alerts()) == 1 and "NoSuchMetric" in tab.alerts()[0]
    assert panel.result_table.items == [] and panel.switch_dict["tune"]["latest_result"] is None
    assert panel.search_result is None and hidden(tab.card) and hidden(tab.progress) and tab.name.disabled


def test_failed_training_is_shown_and_nothing_registered(regression):
    panel, tab = open_panel(regression)
    tab.tuned("max_depth", "Linear", "1", "2", "2")
    tab.fixed("n_estimators", "5")
    tab.run()
    panel.model.set_params(subsample=5.0)  # out of range: the fit refuses it
    tab.name.v_model = "xgb-broken"
    panel.result_table.vue_click_btn(panel.result_table.items[0])
    assert len(tab.alerts()) == 1 and "subsample" in tab.alerts()[0]
    assert panel.snackbar.v_model is False and panel.result_table.disable_btn is False and hidden(tab.progress)
    tags = regression.get_mlflow_experiment().tags.get("models", "")
    assert f"{regression.ds.name}:xgb-broken" not in tags.split(",")
    # A name with a space is refused before anything happens.
    tab.name.v_model = "xgb broken"
    panel.result_table.vue_click_btn(panel.result_table.items[0])
    assert tab.alerts()[-1] == "There can not be space in model name"


# ---- the selectors ------------------------------------------------------------------------------------


def test_model_type_and_dataset_callbacks(regression):
    panel, tab = open_panel(regression)
    zoo = panel.model_zoo
    panel.model_type_select.fire_event("change", "DecisionTree")
    assert (panel.model_type, panel.model_name, panel.model) == ("tree", "DecisionTree", None)
    assert panel.model_obj == config.MODEL_NAME_DICT["tree"][0] and panel.model_zoo is zoo
    new = Tab(panel)
    assert new.name.v_model == "DecisionTree-Tuned" and new.area.children == [] and hidden(new.card)
    panel.dataset_select.fire_event("change", None)
    assert panel.model_zoo is not zoo and panel.model_obj == config.MODEL_NAME_DICT["tree"][0]
    assert panel.message_area.children == []


@pytest.mark.parametrize("change", ["model type", "dataset"])
def test_a_change_of_model_type_or_dataset_clears_the_search_results(regression, change):
    panel, tab = open_panel(regression)
    tab.tuned("max_depth", "Linear", "1", "3", "2")
    tab.run()
    stale = panel.result_table.items[0]
    if change == "model type":
        panel.model_type_select.fire_event("change", "DecisionTree")
    else:
        panel.dataset_select.fire_event("change", None)
    tab = Tab(panel)
    assert panel.result_table.items == [] and panel.result_table.headers == []
    assert panel.search_result is None and panel.new_search_result is None and hidden(tab.card)
    assert panel.switch_dict["tune"]["latest_result"] is None
    # Nothing to search: the leaderboard shows, with no row of the earlier search to register.
    tab.run()
    assert tab.alerts() == ["No parameter is set"] and panel.result_table.items == []
    tab.name.v_model = "stale-candidate"
    panel.result_table.vue_click_btn(stale)
    assert tab.alerts()[-1] == "Run a search before registering a model." and panel.snackbar.v_model is False
    assert "stale-candidate" not in regression.get_mlflow_experiment().tags.get("models", "")


def test_leaderboard_ranks_models_by_test_error(regression):
    panel = TuningView(experiment=regression)
    zoo = WorkspaceModelZoo(regression.ds, experiment_name="board")
    models = []
    for name, depth in (("deep-1", 6), ("a-b-stump", 1), ("plain", 3)):
        zoo.add_model(VkDecTreeRegressor(name=name, max_depth=depth))
        zoo.train(name)
        models.append(zoo.get_model(name))
    board = panel._get_leaderboard(models)
    assert list(board.columns) == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert sorted(board["Model"]) == ["", "a-b", "deep"]
    assert list(board["test MSE"]) == sorted(board["test MSE"])
