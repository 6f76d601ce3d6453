"""The model zoo panel and the dashboard's model catalogue: construction and settings, parameter forms,
training with naming and the trained leaderboard, registration, the registered leaderboard and deletion, and
the model-type and dataset changes. Handlers are called as the browser would call them."""

import itertools
import warnings

import numpy as np
import pandas as pd
import pytest

from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import config
from velkor.dashboard.panels.zoo_view import ZooView
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.wrappers.builtin import VkDecTreeRegressor

_count = itertools.count()


def unique(prefix="zoo"):
    return f"{prefix}-{next(_count)}"


def frame(n=240, seed=0, classify=False):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.uniform(size=n), "c": rng.integers(0, 3, n)})
    y = 2 * df.x1 - df.x2 + (df.c == 1) + rng.normal(scale=0.3, size=n)
    df["y"] = (y > 0).astype(int) if classify else y
    return df


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    """One store for the module, with a regression and a classification dataset registered split."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("zoo_panel_store")))
        for name, classify in (("zreg", False), ("zclf", True)):
            ds = WorkspaceDataset()
            ds.load_dataframe(frame(classify=classify))
            ds.set_random_split()
            ds.register(name=name)
        Experiment(unique())  # registers the example data sets once
        yield


def fresh_dataset(classify=False):
    """A newly registered split dataset, for tests whose registered models must not meet others'."""
    name = unique("zset")
    ds = WorkspaceDataset()
    ds.load_dataframe(frame(classify=classify))
    ds.set_random_split()
    ds.register(name=name)
    return name


def experiment(data="zreg", pp=()):
    exp = Experiment(unique("exp"))
    if data:
        exp.data_load(data)
    for name in pp:
        exp.link_dataset(name, pp=True)
    return exp


def opened(exp):
    panel = ZooView(experiment=exp, data_select_disable=True)
    panel.show_panel()
    return panel


def tab(panel):
    """The training tab's widgets: (Train button, trained table, trained card, progress bar)."""
    area = panel.switch_dict["train"]["output_area"]
    return (area[1].children[1].children[0], area[3].children[1].children[0], area[3], area[2].children[0])


def choose(panel, model_type):
    panel.model_type_select.v_model = model_type
    panel.model_type_select.fire_event("change", model_type)


def train(panel, name, model_type=None, **values):
    if model_type:
        choose(panel, model_type)
    keys = list(panel.model_param_dict[panel.model_obj])
    for key, value in values.items():
        panel.initial_params[keys.index(key)].v_model = value
    panel.name_wid.v_model = name
    tab(panel)[0].fire_event("click", None)


def alerts(panel):
    return [w.children[0] for w in panel.message_area.children if type(w).__name__ == "Alert"]


# ---- the catalogue ------------------------------------------------------------------------------------

def test_catalogue_tables_agree_and_display_names_are_usable_model_names():
    names = list(config.MODEL_NAME_GENERAL.values())
    assert "XGBoost" in names and len(set(names)) == len(names)
    assert all(" " not in n and "," not in n and ":" not in n for n in names)
    classes = [c for key in config.MODEL_NAME_GENERAL for c in config.MODEL_NAME_DICT[key]]
    assert sorted(classes) == sorted(config.MODEL_PARAM_DICT) == sorted(config.MODEL_DICT)
    for cls, specs in config.MODEL_PARAM_DICT.items():
        assert config.MODEL_DICT[cls].__name__ == cls
        for key, spec in specs.items():
            assert spec["type"] in (str, int, float, list) and isinstance(spec["default"], str) and spec["label"]
            assert isinstance(spec["info"], (list, dict))
        mono = [k for k, s in specs.items() if s["type"] is list]
        assert mono in ([], ["mono_increasing_list", "mono_decreasing_list"])
        assert not mono or list(specs)[-2:] == mono


@pytest.mark.parametrize("cls", sorted(config.MODEL_DICT))
def test_every_catalogue_class_trains_from_its_defaults_and_reports_its_keys(cls):
    classify = cls in [pair[1] for pair in config.MODEL_NAME_DICT.values()]
    df = frame(n=120, classify=classify)
    specs = config.MODEL_PARAM_DICT[cls]
    kwargs = {k: (None if s["default"] == "None" else s["type"](s["default"])) for k, s in specs.items()
              if s["type"] is not list}
    model = config.MODEL_DICT[cls](**kwargs)
    params = model.get_params()
    assert set(kwargs) <= set(params) and all(params[k] == v for k, v in kwargs.items())
    if "n_jobs" in params and cls != "VkLogisticRegression":  # (where the setting still acts)
        model.set_params(n_jobs=1)  # a loaded machine makes many threads crawl
    model.fit(df[["x1", "x2", "c"]].to_numpy(), df["y"].to_numpy())
    assert len(model.predict(df[["x1", "x2", "c"]].to_numpy())) == len(df)
    assert config.MODEL_DICT[cls]().get_params() is not None  # constructed without arguments too


# ---- construction ---------------------------------------------------------------------------------------

def test_construction_settings_and_own_parameter_table():
    exp = experiment()
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type \\(expected dict, got list\\)"):
        ZooView(experiment=exp, param_dict=[])
    panel = ZooView(experiment=exp)
    assert panel.param_dict == {"train": {}} and panel.model_zoo.experiment_name == f"zreg:{exp.name}"
    assert panel.model_type == "xgboost" and panel.model_obj == "VkXGBRegressor" and panel.model_name == "XGBoost"
    assert panel.model_type_select.items == list(config.MODEL_NAME_GENERAL.values())
    assert panel.name_wid.v_model == "XGBoost" and panel.repeated_model_dict == {}
    assert panel.leaderboard_out.desserts == [] and panel.leaderboard_out.headers == []
    assert panel.switch_dict["train"]["display_name"] == "Training" and panel.switch_dict["train"]["output_area"] == []
    for specs in panel.model_param_dict.values():
        assert all("output" in s and "label" in s for s in specs.values())
    xgb = panel.model_param_dict["VkXGBRegressor"]
    assert xgb["mono_increasing_list"]["info"] == ["x1", "x2", "c"]
    assert xgb["mono_increasing_list"]["info"] is xgb["mono_decreasing_list"]["info"]
    assert xgb["max_depth"]["output"] == 2 and xgb["mono_increasing_list"]["output"] is None
    # Each panel has its own table: a panel on another dataset leaves this one's choices, and the catalogue's.
    given = {"train": {}}
    other = ZooView(experiment=experiment(None), param_dict=given)
    assert other.param_dict is given and other.model_obj == "VkXGBClassifier"
    assert other.model_param_dict["VkXGBClassifier"]["mono_increasing_list"]["info"] == []
    assert xgb["mono_increasing_list"]["info"] == ["x1", "x2", "c"]
    assert config.MODEL_PARAM_DICT["VkXGBRegressor"]["mono_increasing_list"]["info"] == []
    assert "output" not in config.MODEL_PARAM_DICT["VkXGBRegressor"]["max_depth"]
    assert ZooView(experiment=experiment("zclf")).model_obj == "VkXGBClassifier"


# ---- parameter forms ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("increasing, decreasing, expected", [
    ("None", "None", (0, 0, 0)),
    (["x1"], ["c"], (1, 0, -1)),
    (["x1", "x2"], ["x2"], (1, 1, 0)),  # chosen in both lists: increasing
])
def test_monotone_choices_become_one_constraint_per_feature(increasing, decreasing, expected):
    panel = opened(experiment())
    panel.initial_params[-2].v_model, panel.initial_params[-1].v_model = increasing, decreasing
    record = panel._render_params()
    assert record["monotone_constraints"] == expected and isinstance(record["monotone_constraints"], tuple)
    assert "mono_increasing_list" not in record and "mono_decreasing_list" not in record
    assert record["max_depth"] == 2 and record["learning_rate"] == 0.3


def test_form_values_none_conversion_and_the_extra_arguments():
    panel = opened(experiment())
    choose(panel, "GLM")
    assert panel.model_obj == "VkElasticNet"
    keys = list(panel.model_param_dict["VkElasticNet"])
    panel.initial_params[keys.index("alpha")].v_model = "None"
    panel.initial_params[keys.index("max_iter")].v_model = "50"
    record = panel._render_params()
    assert list(record)[:2] == ["feature_names", "feature_types"]
    assert record["feature_types"] == ["numerical", "numerical", "categorical"]
    assert record["alpha"] is None and record["max_iter"] == 50 and record["l1_ratio"] == 0.5
    panel.initial_params[keys.index("max_iter")].v_model = "many"
    with pytest.raises(ValueError):
        panel._render_params()
    panel.initial_params[keys.index("max_iter")].v_model = "50"
    panel.model_type = "lgbm"
    assert list(panel._render_params().items())[-1] == ("verbose", -1)
    panel.model_type = "catboost"
    assert list(panel._render_params().items())[-1] == ("silent", True)



@pytest.mark.parametrize("model_type, expected", [
    ("LightGBM", {"verbose": -1, "monotone_constraints": (1, 0, 0)}),
    ("CatBoost", {"silent": True}),
    ("GLMTreeBoost", {"max_depth": 1}),
])
def test_families_train_through_the_panel_with_their_extra_arguments(model_type, expected):
    panel = opened(experiment())
    choose(panel, model_type)
    if "monotone_constraints" in expected:
        panel.initial_params[-2].v_model = ["x1"]
    train(panel, model_type)
    assert alerts(panel) == []
    params = panel.model_zoo.get_model(model_type).get_params()
    assert {k: params[k] for k in expected} == expected
    assert tab(panel)[1].desserts[0][0] == model_type

def test_model_type_change_rebuilds_the_form_and_resets_the_name():
    panel = opened(experiment("zclf"))
    panel.name_wid.v_model = "typed"
    panel.model = "something"
    panel.model_type_select.fire_event("change", "DecisionTree")
    assert (panel.model_type, panel.model_obj, panel.model_name) == ("tree", "VkDecTreeClassifier", "DecisionTree")
    assert panel.model is None and panel.name_wid.v_model == "DecisionTree"
    assert [w.v_model for w in panel.initial_params] == ["3", "1", "gini", "0"]
    assert [c.children[0] for c in panel.param_row.children] == panel.initial_params


# ---- training ---------------------------------------------------------------------------------------------------

def test_training_names_leaderboard_and_parameter_views():
    panel = opened(experiment())
    _, table, card, progress = tab(panel)
    assert "d-none" in card.class_
    for depth in ("1", "4", "2"):
        train(panel, "m", "DecisionTree", max_depth=depth)
    train(panel, "m_v2", "DecisionTree", max_depth="3")
    assert panel.model_zoo.list_model_names() == ["m", "m_v2", "m_v3", "m_v2_v2"]
    assert panel.repeated_model_dict == {"m": 3, "m_v2": 2}
    assert table.headers == ["Model", "Start Time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"]
    scores = [row[4] for row in table.desserts]
    assert scores == sorted(scores) and len(table.desserts) == 4
    lb = panel.model_zoo.leaderboard()
    first = table.desserts[0]
    assert first[3] == round(lb.loc[first[0], "train MSE"], 4) and first[2] == round(lb.loc[first[0], "Duration"], 4)
    assert "d-none" not in card.class_ and "d-none" in progress.class_
    view = table.item_to_edit["m"]
    assert view["headers"] == ["Parameter", "Value"]
    assert view["desserts"] == [["criterion", "squared_error"], ["max_depth", "1"], ["min_samples_leaf", "1"],
                                ["random_state", "0"]]
    assert panel.model is panel.model_zoo.get_model("m_v2_v2")


def test_classification_leaderboard_is_ranked_by_test_auc():
    panel = opened(experiment("zclf"))
    _, table, _, _ = tab(panel)
    train(panel, "shallow", "DecisionTree", max_depth="1")
    train(panel, "deeper", "DecisionTree", max_depth="3")
    assert table.headers == ["Model", "Start Time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC"]
    assert [row[4] for row in table.desserts] == sorted((row[4] for row in table.desserts), reverse=True)


@pytest.mark.parametrize("name", ["a b", " a", "a "])
def test_a_name_with_a_space_is_refused_with_the_alert(name):
    panel = opened(experiment())
    train(panel, name, "DecisionTree")
    assert alerts(panel) == ["There can not be space in model name"]
    alert = panel.message_area.children[-1]
    assert alert.dense and alert.dismissible and alert.type == "error"
    assert panel.model_zoo.list_model_names() == [] and "d-none" in tab(panel)[3].class_
    assert isinstance(panel.model, VkDecTreeRegressor)  # built before the name is tested


def test_a_failing_training_shows_its_error_in_the_panel():
    panel = opened(experiment())
    train(panel, "bad", "DecisionTree", criterion="no-such-criterion")
    (message,) = alerts(panel)
    assert "criterion" in message and "d-none" in tab(panel)[3].class_
    assert tab(panel)[1].desserts == []
    train(panel, "bad", "DecisionTree", max_depth="deep")  # the form cannot be read
    assert len(alerts(panel)) == 2 and "d-none" in tab(panel)[3].class_


def warning_alerts(panel):
    return [w.children[0] for w in panel.message_area.children if type(w).__name__ == "Alert" and w.type == "warning"]


def test_the_models_warnings_of_a_training_show_in_the_panel():
    panel = opened(experiment("zclf"))
    with warnings.catch_warnings(record=True) as elsewhere:
        warnings.simplefilter("default")
        train(panel, "glm", "GLM", max_iter="1")
    (shown,) = warning_alerts(panel)
    assert shown.startswith("glm trained with warnings:\nConvergenceWarning: lbfgs failed to converge")
    assert shown.count("ConvergenceWarning") == 1
    assert not [w for w in elsewhere if "converge" in str(w.message)]  # not left for the page's log console
    assert tab(panel)[1].desserts[0][0] == "glm"  # the model is trained all the same
    train(panel, "glm", "GLM", max_iter="1000")
    assert len(warning_alerts(panel)) == 1 and [r[0] for r in tab(panel)[1].desserts].count("glm_v2") == 1


# ---- registration, registered leaderboard, deletion ------------------------------------------------------

def test_register_rank_and_delete_registered_models():
    data = fresh_dataset()
    exp = experiment(data)
    panel = opened(exp)
    _, table, _, _ = tab(panel)
    train(panel, "reg-a", "DecisionTree", max_depth="1")
    train(panel, "regb", "GLM")
    for row in table.desserts:
        table.vue_click_btn(row)
    assert panel.snackbar.v_model is True and table.disable_click is False
    assert panel.snackbar in panel.message_area.children
    board = panel.leaderboard_out
    assert board.headers == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert sorted(r[0] for r in board.desserts) == ["reg-a", "regb"]  # "reg-a-1" is shown as "reg-a"
    assert [r[2] for r in board.desserts] == sorted(r[2] for r in board.desserts)
    assert board.item_to_edit["regb"]["desserts"][0] == ["alpha", "0.01"]
    assert sorted(exp.get_mlflow_experiment().tags["models"].split(",")) == [f"{data}:reg-a", f"{data}:regb"]
    assert "d-none" not in panel.register_card.class_
    # A second panel of the experiment ranks them when it opens; another dataset's panel does not.
    assert sorted(opened(exp).leaderboard_out.desserts) == sorted(board.desserts)
    assert opened(experiment("zclf")).leaderboard_out.desserts == []
    board.vue_click_btn(["regb", 0, 0, 0, 0])
    assert [r[0] for r in board.desserts] == ["reg-a"] and "d-none" not in panel.register_card.class_
    assert "regb" not in panel.model_zoo.list_registered_models()["Name"].tolist()
    board.vue_click_btn(["reg-a", 0, 0, 0, 0])
    assert board.desserts == [] and "d-none" in panel.register_card.class_
    assert "d-none" in tab(panel)[3].class_  # the progress bar of the registrations and deletions is gone


def test_a_message_of_the_panel_replaces_the_last_one_and_leaves_the_snackbar():
    panel = opened(experiment())
    panel.show_failure(ValueError("first"))
    panel.show_failure(ValueError("second"))
    assert alerts(panel) == ["second"] and panel.snackbar in panel.message_area.children


def test_registered_leaderboard_admits_the_experiments_datasets_only():
    exp = experiment(fresh_dataset())
    panel = opened(exp)
    train(panel, "tree", "DecisionTree")
    tab(panel)[1].vue_click_btn(["tree"])
    assert panel._get_registered_leaderboard()["Model"].tolist() == ["tree"]
    # The same dataset seen from an experiment that does not link it.
    stranger = ZooView(experiment=experiment("zclf"))
    stranger.ds = panel.ds
    stranger.model_zoo = panel.model_zoo
    assert stranger._get_registered_leaderboard().empty
    assert stranger._get_trained_leaderboard()["Model"].tolist() == ["tree"]


def test_a_failing_registration_shows_its_error_and_re_enables_the_buttons():
    panel = opened(experiment())
    train(panel, "a:b", "DecisionTree")
    _, table, _, _ = tab(panel)
    table.vue_click_btn(table.desserts[0])
    (message,) = alerts(panel)
    assert "cannot hold ',' or ':'" in message
    assert table.disable_click is False and panel.snackbar.v_model is False
    assert "d-none" in tab(panel)[3].class_  # the progress bar goes with the failure


def test_leaderboard_columns_and_order_from_the_comparison():
    panel = ZooView(experiment=experiment())
    X, y, _ = panel.ds.get_X_y_data(dataset="train")
    models = [VkDecTreeRegressor(name=f"model-a-{d}", max_depth=d).fit(X, y) for d in (1, 3)]
    models.append(VkDecTreeRegressor(name="plain", max_depth=2).fit(X, y))
    board = panel._get_leaderboard(models)
    assert board.columns.tolist() == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert board["Model"].tolist() == ["model-a", "", "model-a"]  # ranked by test MSE: depth 3, 2, 1
    assert board["test MSE"].is_monotonic_increasing


# ---- assembly and dataset change -------------------------------------------------------------------------

def test_show_panel_layout_and_dataset_change():
    exp = experiment(pp=["zclf"])
    exp.support_multiple_datasets()
    panel = ZooView(experiment=exp)
    root = panel.show_panel()
    nav = root.children[0]
    assert nav.children[0].children == ["Model Training"] and nav.children[-2].children[-1] is panel.snackbar
    assert panel.dataset_select.items == ["zreg", "zclf"] and panel.model_type_select in nav.children[1].children
    train(panel, "m", "DecisionTree")
    train(panel, "m", "DecisionTree")
    old_table = tab(panel)[1]
    panel.dataset_select.fire_event("change", "zclf")
    assert panel.ds.name == "zclf" and panel.model_zoo.experiment_name == f"zclf:{exp.name}"
    assert panel.model is None and panel.model_obj == "VkDecTreeClassifier"
    assert panel.model_zoo.list_model_names() == [] and tab(panel)[1] is not old_table
    assert [w.v_model for w in panel.initial_params][2] == "gini"
    train(panel, "m", "DecisionTree")
    train(panel, "m", "DecisionTree")  # the counter lives on: m_v3
    assert panel.model_zoo.list_model_names() == ["m", "m_v3"]
    panel.dataset_select.fire_event("change", "not-registered")  # keeps the dataset, a fresh zoo
    assert panel.ds.name == "zclf" and panel.model_zoo.list_model_names() == []
