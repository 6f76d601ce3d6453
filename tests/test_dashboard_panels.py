"""The data summary panel and the data processing panel, driven headless as the browser would: their tables,
tabs and charts, the feature table and its settings, and the run that registers a processed dataset."""

import itertools

import numpy as np
import pandas as pd
import pytest

from velkor.dashboard.experiment import Experiment
from velkor.dashboard.panels import PrepView, SummaryView
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.utils.results import ValidationResult

_count = itertools.count()


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("panels_store")))
        yield


def frame(rows=120, y_categorical=False):
    rng = np.random.default_rng(3)
    df = pd.DataFrame({
        "a": rng.normal(size=rows),
        "b": rng.choice(["u", "v", "w"], size=rows, p=[0.5, 0.3, 0.2]),
        "w": rng.uniform(0.5, 1.5, size=rows),
        "y": rng.normal(size=rows),
    })
    df.loc[:4, "a"] = np.nan
    if y_categorical:
        df["y"] = np.where(df["y"] > 0, "yes", "no")
    return df


def experiment_with(df, name=None):
    """An experiment whose working dataset is `df`, registered under `name` (default: a new "credit<n>")."""
    ds = WorkspaceDataset(name or f"credit{next(_count)}")
    ds.load_dataframe(df)
    exp = Experiment(f"demo{next(_count)}")
    exp.data_load(ds)
    return exp


# ---------------------------------------------------------------------------
# Data processing panel
# ---------------------------------------------------------------------------

class Recording(WorkspaceDataset):
    """A dataset that records the pipeline steps asked of it; encoding runs for real."""

    def impute_missing(self, **kw):
        self.steps.append(("impute_missing", kw))

    def bin_numerical(self, **kw):
        self.steps.append(("bin_numerical", kw))

    def scale_numerical(self, **kw):
        self.steps.append(("scale_numerical", kw))

    def encode_categorical(self, **kw):
        self.steps.append(("encode_categorical", kw))
        return super().encode_categorical(**kw)


def recording_panel(df, name=None):
    ds = Recording(name or f"credit{next(_count)}")
    ds.steps = []
    ds.load_dataframe(df)
    exp = Experiment(f"demo{next(_count)}")
    exp.data_load(ds)
    panel = PrepView(experiment=exp)
    panel.show_panel()
    return panel, ds


def rows(table):
    return [(r["name"], r["type"]) for r in table]


@pytest.mark.parametrize("y_categorical, task", [(False, "Regression"), (True, "Classification")])
def test_a_chosen_dataset_fills_the_card(y_categorical, task):
    df = frame(y_categorical=y_categorical)[["a", "b", "y"]]
    exp = experiment_with(df)
    panel = PrepView(experiment=exp)
    assert panel.dp.used_rows == [] and list(panel.switch_dict) == ["processing"]
    root = panel.show_panel()
    dp = panel.dp
    assert dp.target_features == ["a", "b", "y"] and dp.sample_weights == ["a", "b"]
    assert (dp.target_feature, dp.task_type, dp.sample_weight) == ("y", task, None)
    assert dp.settings == {"target_feature": "y", "task_type": task, "sample_weight": None}
    y_type = "categorical" if y_categorical else "numerical"
    assert rows(dp.rows) == rows(dp.used_rows) == [("a", "numerical"), ("b", "categorical"), ("y", y_type)]
    assert dp.rows[0] == {"name": "a", "missing": 5, "unique": 115, "type": "numerical", "imputation": "-",
                          "binning": "-", "encoding": "-", "scaling": "-"}
    assert dp.status == "init" and dp.other_setting_widget.disabled is True
    assert dp.other_setting_widget.register_name == panel.ds.name + "_pp"
    # Every later initialisation keeps the one card in the tab.
    panel.dataset_select.fire_event("change", panel.ds.name)
    panel.initialize_panel()
    assert panel.switch_dict["processing"]["output_area"] == [dp]
    assert root.children[1].children[1].children == [dp]


def test_weight_selection_and_type_changes_rebuild_the_rows():
    panel, _ = recording_panel(frame())
    dp = panel.dp
    dp.vue_set_sample_weight("a")
    assert [r["name"] for r in dp.rows] == ["a", "b", "w", "y"]
    assert [r["name"] for r in dp.used_rows] == list(panel.summary_table["name"]) == ["b", "w", "y"]
    assert dp.settings["sample_weight"] == "a"
    dp.vue_set_sample_weight(None)

    by_name = {r["name"]: r for r in dp.used_rows}
    dp.vue_select_features([by_name["b"], by_name["a"]])
    assert panel.active_features == ["b", "a", "y"]
    assert [r["name"] for r in dp.impute_widget.features] == [r["name"] for r in dp.scaling_widget.features] == ["b", "a"]
    assert [r["name"] for r in dp.binning_widget.features] == ["a"]
    assert [r["name"] for r in dp.encoding_widget.features] == ["b"]
    assert dp.other_setting_widget.disabled is False
    dp.vue_set_sample_weight("w")
    dp.vue_select_features([])
    assert panel.active_features == ["y", "w"] and dp.other_setting_widget.disabled is True
    assert all(w.features == [] for w in (dp.impute_widget, dp.binning_widget, dp.encoding_widget, dp.scaling_widget))

    panel._set_preprocess_("encoding", {"b": "Ordinal"})
    dp.vue_change_to_categorical(by_name["a"])
    assert rows(dp.used_rows)[:2] == [("a", "categorical"), ("b", "categorical")]
    assert dp.used_rows[1]["encoding"] == "-"
    with pytest.raises(Exception):
        dp.vue_change_to_numerical(by_name["b"])  # "u", "v", "w" are no numbers
    assert rows(dp.used_rows)[1] == ("b", "categorical")


def test_the_dialog_says_what_a_run_processes_with_the_target_and_the_weight_of_now():
    panel, _ = recording_panel(frame())
    dp = panel.dp
    note = lambda: dp.other_setting_widget.features_note
    assert note() == "" and not hasattr(panel, "active_features")
    dp.vue_set_target("y")  # nothing ticked yet: nothing to say, nothing active
    assert note() == "" and not hasattr(panel, "active_features")
    by_name = {r["name"]: r for r in dp.used_rows}
    dp.vue_select_features(list(by_name.values()))  # every row ticked, the target's too
    assert note() == "3 features will be processed: a, b, w; the target: y."
    assert panel.active_features == ["a", "b", "w", "y", "y"]
    # A new target after the ticks: the run sets it and keeps the earlier one among the active columns.
    dp.vue_set_target("a")
    assert note() == "3 features will be processed: b, w, y; the target: a."
    dp.vue_set_sample_weight("w")
    assert note() == "2 features will be processed: b, y; the target: a; the sample weight: w."
    assert panel.active_features == ["a", "b", "w", "y", "y"]
    dp.vue_select_features([by_name["b"]])
    assert note() == "1 feature will be processed: b; the target: a; the sample weight: w."
    dp.vue_select_features([])
    assert note() == "" and panel.active_features == ["a", "w"]


def test_popup_texts_go_into_the_table_but_a_categorical_target_is_never_onehot_or_scaled():
    df = frame(y_categorical=True)
    panel, _ = recording_panel(df)
    dp = panel.dp
    cells = lambda col: dict(zip(panel.summary_table["name"], panel.summary_table[col]))

    dp.encoding_widget.features = [r for r in dp.used_rows if r["type"] == "categorical"]
    dp.encoding_widget.all, dp.encoding_widget.encoding_method = True, "Onehot"
    dp.encoding_widget.vue_set()
    assert cells("encoding") == {"a": "-", "b": "Onehot", "w": "-", "y": "-"}
    panel._set_preprocess_("encoding", {"y": "Ordinal", "gone": "Ordinal"})
    assert cells("encoding")["y"] == "Ordinal" and "gone" not in cells("encoding")
    panel._set_preprocess_("scaling", {"a": "Minmax: [0, 1]", "y": "Standardize"})
    assert cells("scaling") == {"a": "Minmax: [0, 1]", "b": "-", "w": "-", "y": "-"}
    panel._set_preprocess_("imputation", {"a": "Mean", "y": "Most frequent"})
    panel._set_preprocess_("imputation", {"a": "-"})
    assert cells("imputation") == {"a": "-", "b": "-", "w": "-", "y": "Most frequent"}
    assert dp.used_rows == panel.summary_table.to_dict("records")
    panel._process_()
    with pytest.raises(ValueError, match="kind"):
        panel._set_preprocess_("scale", {"a": "Standardize"})

    # A numerical target takes every kind; a rebuilt table starts from "-" and the popup's earlier entries come back.
    dp.vue_set_target("a")
    assert cells("encoding")["b"] == "-"
    panel._set_preprocess_("scaling", {"a": "Standardize"})
    assert cells("scaling")["a"] == "Standardize"
    dp.encoding_widget.vue_set()
    assert cells("encoding")["b"] == "Onehot"


STEPS = [
    ("imputation", "Mean", ("impute_missing", {"method": "mean", "fill_value": None})),
    ("imputation", "Median", ("impute_missing", {"method": "median", "fill_value": None})),
    ("imputation", "Most frequent", ("impute_missing", {"method": "most_frequent", "fill_value": None})),
    ("imputation", "Constant: a b", ("impute_missing", {"method": "constant", "fill_value": "ab"})),
    ("imputation", "Constant: 12:30", ("impute_missing", {"method": "constant", "fill_value": "12"})),
    ("binning", "Quantile: 7", ("bin_numerical", {"method": "quantile", "bins": 7})),
    ("encoding", "Ordinal", ("encode_categorical", {"method": "ordinal"})),
    ("scaling", "Standardize", ("scale_numerical", {"method": "standardize", "minmax_range": None})),
    ("scaling", "Minmax: [-1, 1]", ("scale_numerical", {"method": "minmax", "minmax_range": (-1, 1)})),
]


@pytest.mark.parametrize("kind, cell, call", STEPS)
def test_each_cell_text_becomes_one_step_for_its_feature(kind, cell, call):
    panel, ds = recording_panel(frame())
    feature = "b" if kind == "encoding" else "a"
    by_name = {r["name"]: r for r in panel.dp.used_rows}
    panel.dp.vue_select_features([by_name["a"], by_name["b"], by_name["y"]])
    # The numerical target's cell is set too (select-all then apply; the encoding popup offers categorical
    # columns only): it takes its step like every row, as the recipe records.
    settings = {feature: cell} if kind == "encoding" else {feature: cell, "y": cell}
    panel._set_preprocess_(kind, settings)
    panel._split_({"register": {"name": "credit_pp"}})
    assert panel.dp.status == "success", panel.dp.msg
    method, kw = call
    assert ds.steps == [(method, dict(features=[name], **kw)) for name in settings]


@pytest.mark.parametrize("kind, cell, message", [
    ("scaling", "Minmax: [0.5, 1]", "The lower min-max bound of a must be a whole number, got '0.5'"),
    ("binning", "Uniform: ", "The number of bins of a must be a whole number, got ''"),
    ("binning", "Uniform", "The number of bins of a is missing"),
    ("scaling", "Minmax: [1]", "The min-max range of a needs two bounds"),
])
def test_a_cell_that_cannot_be_read_fails_the_run_and_says_why(kind, cell, message):
    panel, ds = recording_panel(frame())
    panel.dp.vue_select_features(panel.dp.used_rows[:1])
    panel._set_preprocess_(kind, {"a": cell})
    panel._split_({"register": {"name": "faulty_pp"}})
    assert panel.dp.status == "fail" and panel.dp.msg.startswith(message)
    assert "faulty_pp" not in (panel.experiment.get_mlflow_experiment().tags.get("pp_datasets") or "")
    # The card stays usable: a readable cell runs.
    panel._set_preprocess_(kind, {"a": "-"})
    panel._split_({"register": {"name": "faulty_pp"}})
    assert panel.dp.status == "success" and panel.dp.msg is None


def test_the_run_registers_the_processed_dataset_with_its_record():
    panel, ds = recording_panel(frame())
    dp, exp = panel.dp, panel.experiment
    dp.vue_set_sample_weight("w")
    by_name = {r["name"]: r for r in dp.used_rows}
    dp.vue_select_features([by_name["a"], by_name["b"]])
    panel._set_preprocess_("encoding", {"b": "Onehot"})
    table_rows = panel.summary_table.to_dict("records")
    record = {"split": {"ratio": "0.25", "random_state": "1"},
              "sample": {"method": "Random", "ratio": "0.5", "random_state": "0"},
              "register": {"name": "credit_pp"}}
    panel._split_(record)
    assert dp.status == "success" and dp.other_setting_widget.dialog is False
    assert list(record) == ["split", "sample", "register", "target_feature", "task_type", "sample_weight", "active"]
    assert record["active"] == ["a", "b", "y", "w"] and record["sample_weight"] == "w"
    assert list(ds.data.columns) == ["a", "b_u", "b_v", "b_w", "w", "y"]
    assert len(ds.get_sample_idx("main")) == 60 and len(ds.get_sample_idx("test")) == 15

    back = WorkspaceDataset()
    back.load_registered_data(f"credit_pp_{exp.name}")
    tag = back.column_meta.tags["preprocessing"]
    assert tag["features"][:-1] == table_rows
    assert tag["features"][-1] == {"name": "w", "missing": 0, "unique": 60, "type": "numerical", "imputation": "-",
                                   "binning": "-", "encoding": "-", "scaling": "-"}
    assert tag["global_settings"] == record
    assert list(back.data.columns) == ["a", "b_u", "b_v", "b_w", "w", "y"]

    # Again: the same name, listed once.
    panel._split_({"register": {"name": "credit_pp"}})
    assert dp.status == "success"
    listed = exp.get_mlflow_experiment().tags["pp_datasets"].split(",")
    assert listed.count(f"credit_pp_{exp.name}") == 1


def test_one_run_imputes_bins_scales_and_encodes_the_real_dataset():
    # The popups and the dialog as the browser drives them, on a dataset with gaps in a number and a category.
    df = frame().assign(c=np.linspace(0.0, 11.9, 120)[::-1])[["a", "b", "c", "w", "y"]]
    df.loc[5:7, "b"] = np.nan
    exp = experiment_with(df)
    panel = PrepView(experiment=exp)
    panel.show_panel()
    dp = panel.dp
    by_name = {r["name"]: r for r in dp.used_rows}
    assert (by_name["a"]["missing"], by_name["b"]["missing"]) == (5, 3)
    dp.vue_select_features([by_name[n] for n in "abcw"] + [by_name["y"]])
    imp, binn, sca, enc = dp.impute_widget, dp.binning_widget, dp.scaling_widget, dp.encoding_widget
    imp.impute_method, imp.impute_features = "Most frequent", ["b"]
    imp.vue_set()
    imp.impute_method, imp.numerical_only = "Mean", True
    imp.vue_set()
    binn.binning_method, binn.number_bins, binn.selected_features = "Quantile", "4", ["c"]
    binn.vue_set()
    sca.scaling_method, sca.selected_features = "Standardize", ["a"]
    sca.vue_set()
    sca.scaling_method, sca.scale_min, sca.scale_max, sca.selected_features = "Minmax", 0, 2, ["w"]
    sca.vue_set()
    enc.encoding_method, enc.all = "Onehot", True
    enc.vue_set()
    cells = {r["name"]: [r[k] for k in ("imputation", "binning", "encoding", "scaling")] for r in dp.used_rows}
    assert cells == {"a": ["Mean", "-", "-", "Standardize"], "b": ["Most frequent", "-", "Onehot", "-"],
                     "c": ["Mean", "Quantile: 4", "-", "-"], "w": ["Mean", "-", "-", "Minmax: [0, 2]"],
                     "y": ["Mean", "-", "-", "-"]}
    dialog = dp.other_setting_widget
    dialog.vue_process()
    dialog.vue_split_func()
    assert dp.status == "success", dp.msg

    back = WorkspaceDataset()
    back.load_registered_data(f"{exp.register_name}_pp_{exp.name}")
    got = back.data
    assert list(got.columns) == ["a", "a_missing_nan", "b_u", "b_v", "b_w", "b_missing_nan", "c", "w", "y"]
    assert not got.isna().any().any()
    # The mean fills the gaps of a, then a is standardized: the filled rows sit at 0.
    assert got["a_missing_nan"].tolist() == [1.0] * 5 + [0.0] * 115
    np.testing.assert_allclose(got["a"][:5], 0.0, atol=1e-12)
    filled = df["a"].fillna(df["a"].mean())
    np.testing.assert_allclose(got["a"], (filled - filled.mean()) / filled.std(ddof=0), atol=1e-12)
    # The most frequent category fills b before it is one-hot encoded.
    mode = df["b"].mode()[0]
    assert got["b_missing_nan"].tolist() == [0] * 5 + [1] * 3 + [0] * 112
    assert (got.loc[5:7, f"b_{mode}"] == 1).all()
    np.testing.assert_array_equal(got[["b_u", "b_v", "b_w"]].sum(axis=1), 1)
    # Quartile bins of a falling column; w scaled onto [0, 2]; the target as it was.
    assert got["c"].tolist() == [3] * 30 + [2] * 30 + [1] * 30 + [0] * 30
    np.testing.assert_allclose(got["w"], 2 * (df["w"] - df["w"].min()) / (df["w"].max() - df["w"].min()), atol=1e-12)
    np.testing.assert_array_equal(got["y"], df["y"])
    assert back.get_data_list() == ["main", "train", "test"] and len(back.get_sample_idx("test")) == 24
    tag = back.column_meta.tags["preprocessing"]
    assert {r["name"]: r["binning"] for r in tag["features"]}["c"] == "Quantile: 4"


def test_without_split_and_sample_the_split_of_the_dataset_stays():
    df = frame()
    panel, ds = recording_panel(df)
    ds.set_random_split(test_ratio=0.3, random_state=4)
    test_idx = list(ds.get_sample_idx("test"))
    panel.dp.vue_select_features(panel.dp.used_rows[:2])
    panel._split_({"register": {"name": "kept"}})
    assert panel.dp.status == "success" and list(ds.get_sample_idx("test")) == test_idx


@pytest.mark.parametrize("entry, message", [
    ({"sample": {"method": "Stratified", "ratio": "0.5", "random_state": "0"}}, "Unknown sampling method 'Stratified'"),
    ({"sample": {"method": "Random", "ratio": "half", "random_state": "0"}}, "The sample ratio must be a number"),
    ({"split": {"ratio": "0.2", "random_state": "1.5"}}, "The split random state must be a whole number"),
])
def test_dialog_settings_that_cannot_be_read_fail_before_the_samples_change(entry, message):
    panel, ds = recording_panel(frame())
    panel.dp.vue_select_features(panel.dp.used_rows[:2])
    panel._split_(dict(entry, register={"name": "x"}))
    assert panel.dp.status == "fail" and panel.dp.msg.startswith(message)
    assert len(ds.get_sample_idx("main")) == 120


def run_dialog(panel, name=None, split=True):
    """Every feature selected, then the dialog's Run: split 30 % and register as "<dataset>_pp"."""
    panel.dp.vue_select_features([r for r in panel.dp.used_rows if r["name"] != panel.dp.target_feature])
    record = {"register": {"name": name or panel.dp.other_setting_widget.register_name}}
    if split:
        record["split"] = {"ratio": "0.3", "random_state": "0"}
    panel._split_(record)
    assert panel.dp.status == "success", panel.dp.msg


def test_a_numerical_target_takes_the_steps_its_row_records():
    df = frame().assign(y=lambda d: d["y"] * 10 + 3)
    exp = experiment_with(df)
    panel = PrepView(experiment=exp)
    panel.show_panel()
    panel._set_preprocess_("scaling", {"y": "Standardize"})
    run_dialog(panel)
    back = WorkspaceDataset()
    back.load_registered_data(f"{exp.register_name}_pp_{exp.name}")
    np.testing.assert_allclose(back.data["y"], (df["y"] - df["y"].mean()) / df["y"].std(ddof=0), atol=1e-12)
    recorded = {r["name"]: r["scaling"] for r in back.column_meta.tags["preprocessing"]["features"]}
    assert recorded["y"] == "Standardize"


def test_the_processed_table_goes_by_its_registered_name_and_its_models_come_back_with_the_experiment():
    from velkor.dashboard.panels import ExplainView, ModelRankingView, ModelTestsView, ZooView
    from velkor.models.wrappers.builtin.dec_tree import VkDecTreeRegressor

    exp = experiment_with(frame())  # the raw table has no split
    raw, pp = exp.register_name, f"{exp.register_name}_pp_{exp.name}"
    panel = PrepView(experiment=exp)
    panel.show_panel()
    panel._set_preprocess_("encoding", {"b": "Ordinal"})
    run_dialog(panel)
    # The experiment's working table is now the processed one, under its registered name.
    assert exp.ds is panel.ds and exp.ds.name == pp
    processed = exp.ds.data.copy()
    # A processing panel opened later starts from the raw table and leaves the working one as it is.
    later = PrepView(experiment=exp)
    later.show_panel()
    assert (later.ds.name, later.dataset_select.v_model) == (raw, raw) and later.ds is not exp.ds
    assert later.dp.other_setting_widget.register_name == f"{raw}_pp"
    pd.testing.assert_frame_equal(exp.ds.data, processed)
    zoo = ZooView(experiment=exp)
    assert zoo.dataset_list[0] == pp and zoo.ds is exp.ds
    zoo.model_zoo.add_model(VkDecTreeRegressor(name="tree", max_depth=2))
    zoo.model_zoo.train("tree")
    exp.register_model("tree", modelzoo=zoo.model_zoo)  # what the panel's register icon does
    assert exp.get_mlflow_experiment().tags["models"] == f"{pp}:tree"

    # Opened again (as in a new kernel): the processed table is the working one again, and the panels on models
    # offer its model.
    again = Experiment(exp.name)
    assert again.ds.name == pp and again.pp_data_name == pp
    pd.testing.assert_frame_equal(again.ds.data, processed)
    assert PrepView(experiment=again).ds.name == raw
    for cls in (ModelTestsView, ExplainView):
        view = cls(experiment=again)
        assert (view.dataset_list, view.ds.name, view.model_list) == ([pp], pp, ["tree"]), cls.__name__
    board = ModelRankingView(again)
    board.show_panel()
    assert [r["Model"] for r in board.leaderboard_out.items] == ["tree"]


class MyDict(dict):
    pass


@pytest.mark.parametrize("cls", [PrepView, SummaryView])
def test_param_dict_must_be_a_dict_or_none(cls):
    exp = experiment_with(frame())
    for bad in ([], MyDict()):
        with pytest.raises(TypeError, match="param_dict"):
            cls(experiment=exp, param_dict=bad)
    cls(experiment=exp, param_dict={}).show_panel()


@pytest.mark.parametrize("cls", [PrepView, SummaryView])
def test_without_a_dataset_the_panel_shows_the_error_then_loads_a_chosen_one(cls):
    later = f"later{next(_count)}"
    experiment_with(frame(), name=later)  # registered, not the working dataset of the next experiment
    exp = Experiment(f"empty{next(_count)}")
    panel = cls(experiment=exp)
    root = panel.show_panel()
    assert [a.children[0] for a in root.children[1].children[0].children][0].startswith("No dataset is loaded")
    panel.dataset_list.append(later)
    panel.dataset_select.fire_event("change", later)
    assert root.children[1].children[0].children == []
    assert panel.ds.name == later
    if cls is PrepView:
        assert panel.dp.target_feature == "y" and panel.dp.other_setting_widget.register_name == later + "_pp"


# ---------------------------------------------------------------------------
# Data summary panel
# ---------------------------------------------------------------------------

class Explorer:
    """Stands in for the variable explorer: records each chart asked and answers with a small bar chart."""

    def __init__(self):
        self.asked = []

    def run(self, feature, **kw):
        import plotvane as mc

        self.asked.append((feature, kw))
        chart = mc.barplot(x=["p", "q"], y=[1.0, 2.0])
        chart.set_title(f"Chart of {feature}")
        return ValidationResult(key="data_explore_1d", data="credit", inputs=dict(kw, feature=feature),
                                value=None, table=None, options=chart.render())


@pytest.fixture()
def summary():
    ds = WorkspaceDataset(f"credit{next(_count)}")
    ds.load_dataframe(frame())
    ds.set_random_split(test_ratio=0.25, random_state=0)
    exp = Experiment(f"demo{next(_count)}")
    exp.data_load(ds)
    panel = SummaryView(experiment=exp)
    root = panel.show_panel()
    panel.eda_obj = Explorer()
    return panel, root


def test_summary_tables_of_the_chosen_data_part(summary):
    panel, root = summary
    overview = dict((row[0], row[1]) for row in panel.overall_table.desserts)
    assert overview["samples"] == 120 and overview["features"] == 4 and overview["missing cells"] == 5
    assert panel.overall_table.headers == ["Attribute", "Count"]
    assert root.children[1].children[1].children[0].children[0].children[0].children[0] is panel.table_out

    num = panel.numerical_table
    assert num.headers == ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"] and num.selected_idx == 0
    assert [r[0] for r in num.desserts] == ["a", "w", "y"] and num.desserts[0][1] == 5
    cat = panel.categorical_table
    assert cat.headers == ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
    counts = pd.Series(frame()["b"]).value_counts()
    assert cat.desserts == [["b", 0, 3] + [f"{k}: {v}" for k, v in counts.items()]]

    overall = panel.switch_dict["overall"]["latest_result"]
    assert list(overall.table.columns) == ["index", 0] and len(overall.table) == len(panel.overall_table.desserts)
    assert list(panel.switch_dict["numerical"]["latest_result"].table["name"]) == ["a", "w", "y"]

    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert dict((r[0], r[1]) for r in panel.overall_table.desserts)["samples"] < 120


def test_summary_tabs_chart_the_clicked_feature_and_keep_their_own_result(summary):
    panel, _ = summary
    explorer = panel.eda_obj
    panel.switch_tab_general(1)
    assert explorer.asked[-1] == ("a", {"plot_type": "histogram", "dataset": "main", "bins": 10})
    kept = panel.switch_dict["numerical"]["latest_result"]
    assert kept.options["title"]["text"] == "Chart of a" and kept.inputs["feature"] == "a"
    assert kept.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height(cols=2, rows=2)}

    panel.numerical_table.vue_click_row(2)
    assert panel.numerical_table.selected_idx == 2 and explorer.asked[-1][0] == "y"
    assert kept.inputs["feature"] == "a"  # the earlier result is not changed
    assert panel.switch_dict["numerical"]["latest_result"].inputs["feature"] == "y"

    spec = panel.param_dict["numerical"]
    assert spec["bins"]["info"]["min"] == 1
    panel._setting_changed("numerical", "plot_type", "Density")
    assert explorer.asked[-1] == ("y", {"plot_type": "density", "dataset": "main"})
    panel._setting_changed("numerical", "plot_type", "Histogram")
    panel._setting_changed("numerical", "bins", "25")
    assert explorer.asked[-1][1]["bins"] == 25

    panel.switch_tab_general(2)
    assert explorer.asked[-1] == ("b", {"dataset": "main"})
    assert panel.switch_dict["categorical"]["latest_result"].inputs["feature"] == "b"

    # A chart that cannot be drawn is reported in the chart area; the tab keeps its last chart.
    explorer.run = lambda feature, **kw: 1 / 0
    panel.switch_tab_general(1)
    assert panel.switch_dict["numerical"]["latest_result"].inputs["feature"] == "y"


def widgets_in(widget):
    """Every widget below `widget` (children and slots)."""
    yield widget
    for child in list(getattr(widget, "children", None) or []) + [
            slot["children"] for slot in (getattr(widget, "v_slots", None) or [])]:
        if hasattr(child, "children"):
            yield from widgets_in(child)


def test_summary_type_change_moves_a_feature_between_tabs(summary):
    panel, root = summary
    panel.switch_tab_general(2)
    radio = next(w for w in widgets_in(root) if type(w).__name__ == "RadioGroup" and getattr(w, "name", None) == "a")
    radio.fire_event("change", "categorical")
    assert panel.ds.all_feature_types[0] == "categorical"
    assert [r[0] for r in panel.numerical_table.desserts] == ["w", "y"]
    assert [r[0] for r in panel.categorical_table.desserts] == ["a", "b"]
    assert panel.eda_obj.asked[-1] == ("a", {"dataset": "main"})


def test_summary_charts_come_from_the_variable_explorer():
    df = frame()
    exp = experiment_with(df)
    panel = SummaryView(experiment=exp)
    panel.show_panel()
    panel.switch_tab_general(1)
    hist = panel.switch_dict["numerical"]["latest_result"]
    assert hist.inputs["feature"] == "a" and hist.options["title"]["text"] == "Histogram of a"
    # Ten bins over the 115 values of a that are there.
    counts = [d["value"][1] for d in hist.options["series"][0]["data"]]
    assert len(counts) == 10 and sum(counts) == 115
    assert counts == np.histogram(df["a"].dropna(), bins=10)[0].tolist()
    panel._setting_changed("numerical", "plot_type", "Density")
    density = panel.switch_dict["numerical"]["latest_result"]
    assert density.options["title"]["text"] == "Density of a"
    assert [s["type"] for s in density.options["series"]] == ["line"]
    # "Register" keeps the tab's chart in the experiment.
    panel.register_test_general()
    assert exp.list_vazuzovod()["Name"].tolist()[-1] == "data_summary"

    panel.switch_tab_general(2)
    bars = panel.switch_dict["categorical"]["latest_result"]
    assert bars.options["title"]["text"] == "Histogram of b"
    shares = df["b"].value_counts(normalize=True).sort_index()
    np.testing.assert_allclose([d["value"] for d in bars.options["series"][0]["data"]], shares.to_numpy())


# ---------------------------------------------------------------------------
# Panels opened before "Process and register"
# ---------------------------------------------------------------------------

def loans(rows=200):
    """A split classification table with gaps, a category to one-hot encode (a name with spaces and unicode)
    and one that stays."""
    rng = np.random.default_rng(7)
    df = pd.DataFrame({
        "income": rng.normal(50, 10, size=rows),
        "Région (zone)": rng.choice(["nord", "sud", "est"], size=rows),
        "grade": rng.choice(["A", "B"], size=rows),
        "age": rng.integers(18, 80, size=rows).astype(float),
    })
    df.loc[::17, "income"] = np.nan
    df["y"] = (df["age"] + rng.normal(0, 10, size=rows) > 50).astype(int)
    return df


def summary_features(panel):
    return [r[0] for r in panel.numerical_table.desserts + panel.categorical_table.desserts]


def setting_choices(tab, name):
    return lambda panel: panel.param_dict[tab][name]["info"]


def colour_choices(panel):
    return [n for n in panel.param_dict["pca"]["feature_color"]["info"] if n != "None"]


def table_features(panel):
    return [r["name"] for r in panel.dp.rows]


def monotone_choices(panel):
    return panel.model_param_dict[panel.model_obj]["mono_increasing_list"]["info"]


# Every panel with a feature list: its launcher and what it offers.
FEATURE_LISTS = [
    ("data_summary", summary_features),
    ("explore_2d", setting_choices("explore2d", "feature_x")),
    ("explore_3d", setting_choices("explore3d", "feature_z")),
    ("eda_multivariate", colour_choices),
    ("model_test", lambda panel: panel.param_dict["robustness"]["perturb_features"]["info"][1:]),
    ("test_fairness", setting_choices("fairness", "feature")),
    ("data_process", table_features),
    ("model_train", monotone_choices),
    ("model_tune", monotone_choices),
]


@pytest.mark.parametrize("launcher, offered", FEATURE_LISTS, ids=[case[0] for case in FEATURE_LISTS])
def test_a_panel_opened_before_processing_follows_the_processed_table_whole(launcher, offered, monkeypatch):
    from velkor.dashboard.panels import BasePanel

    opened = []  # every panel the launchers open, as it builds its frame
    frame_of = BasePanel.panel_template
    monkeypatch.setattr(BasePanel, "panel_template", lambda self, nav: opened.append(self) or frame_of(self, nav))
    ds = WorkspaceDataset(f"Loans UX4 {next(_count)}")
    ds.load_dataframe(loans())
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    exp = Experiment(f"demo{next(_count)}")
    exp.data_load(ds)
    raw = exp.ds.name
    getattr(exp, launcher)()
    panel = opened[-1]
    assert "Région (zone)" in offered(panel) and panel.dataset_select.v_model == raw

    exp.data_process()
    prep = opened[-1]
    prep._set_preprocess_("encoding", {"Région (zone)": "Onehot"})
    run_dialog(prep)
    processed = exp.ds
    assert processed.name == f"{raw}_pp_{exp.name}" and "Région (zone)" not in processed.all_feature_names

    # The panel names the processed table, and its lists and charts come from it.
    assert panel.dataset_select.v_model == processed.name and processed.name in panel.dataset_select.items
    assert panel.ds.name == processed.name and list(panel.ds.data.columns) == list(processed.data.columns)
    names = offered(panel)
    assert "Région (zone)" not in names and "Région (zone)_nord" in names
    assert set(names) <= set(panel.ds.all_feature_names)
    alerts = [w.children[0] for w in panel.message_area.children if getattr(w, "type", None) == "error"]
    no_model = "No registered model of this dataset is selected: register a model in the model zoo panel first."
    assert set(alerts) <= {no_model} and panel.circular_progress not in panel.content_area.children
    if launcher == "data_summary":
        panel.switch_tab_general(2)  # the encoded columns are categories
        row = [r[0] for r in panel.categorical_table.desserts].index("Région (zone)_nord")
        panel.categorical_table.vue_click_row(row)
        chart = panel.switch_dict["categorical"]["latest_result"]
        assert chart.inputs["feature"] == "Région (zone)_nord" and "could not be drawn" not in str(panel.plot_out.outputs)
    elif launcher == "explore_2d":
        panel._setting_changed("explore2d", "feature_x", "Région (zone)_sud")
        chart = panel.switch_dict["explore2d"]["latest_result"]
        assert chart.inputs["feature_x"] == "Région (zone)_sud" and chart.options is not None
