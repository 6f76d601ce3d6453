"""Mixtures of experts: the models, and their interpretation per expert, by gating weights and by clusters."""
import pickle
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.exceptions import InvalidArgument
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin import VkMoEClassifier, VkMoERegressor
from velkor.vazuzovod.interpret.moe import InterpretMoeFANOVA
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

TYPE_ERROR = r"^Argument '{}' has incorrect type \(expected {}, got {}\)$"
NAMES = ["a", "b", "c", "d"]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("moe_store")))
        yield


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(0)
    n = 700
    frame = pd.DataFrame({k: rng.normal(size=n) for k in NAMES})
    frame["y"] = 2 * frame.a + np.sin(2 * frame.b) + frame.c * (frame.d > 0) + rng.normal(scale=0.1, size=n)
    ds = WorkspaceDataset("moe")
    ds.load_dataframe(frame)
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


@pytest.fixture(scope="module")
def boosted(dataset, store):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = VkMoERegressor("moe", n_estimators=30).fit(X, y)
    return model, WorkspaceVazuZovod(dataset=dataset, model=model, name="moe")


@pytest.fixture(scope="module")
def linear(dataset, store):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = VkMoERegressor("moe-lin", expert_type="linear", cluster_features=[1, 2, 3], feature_names=NAMES).fit(X, y)
    return model, WorkspaceVazuZovod(dataset=dataset, model=model, name="moe-lin")


# ------------------------------------------------------------ models
def test_regressor_fits_pickles_clones_and_reports_its_experts(boosted, dataset):
    model, _ = boosted
    X, y, _ = dataset.get_X_y_data(dataset="test")
    p = model.predict(X)
    assert 1 - np.mean((p - y) ** 2) / np.var(y) > 0.8
    assert list(model.estimators_) == list(model.pr_estimators_) == ["0", "1", "2"]
    assert model.get_params()["n_clusters"] == 3 and model.centroids_scaled_.shape == (3, 4)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(model)).predict(X), p)
    np.testing.assert_array_equal(clone(model).fit(*dataset.get_X_y_data(dataset="train")[:2]).predict(X), p)
    weights, ids = model.get_pr_weight(X=X[:1])
    assert ids == ["0", "1", "2"] and weights.shape == (3,) and weights.sum() == pytest.approx(1.0)
    mixed = sum(weights[k] * model.estimators_[str(k)].predict(X[:1]) for k in range(3))
    assert p[0] == pytest.approx(mixed[0])


@pytest.mark.parametrize("expert_type", ["boosting", "linear"])
def test_classifier_mixes_the_experts_log_odds(dataset, expert_type):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    labels = np.where(y > 0, "high", "low")
    model = VkMoEClassifier(n_clusters=2, n_estimators=20, expert_type=expert_type).fit(X, labels)
    assert np.mean(model.predict(X) == labels) > 0.8
    weights, _ = model.get_pr_weight(X=X[:5])
    z = sum(weights[:, k] * model.estimators_[str(k)].decision_function(X[:5]) for k in range(2))
    np.testing.assert_allclose(model.predict_proba(X[:5])[:, 1], 1 / (1 + np.exp(-z)))


def test_monotone_constraints_reach_the_experts_and_keep_the_gate_off(dataset):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = VkMoERegressor(n_estimators=20, monotone_constraints=(1, 0, 0, -1)).fit(X, y)
    assert model.cluster_features_index_ == [1, 2]
    assert model.estimators_["0"].get_params()["monotone_constraints"] == (1, 0, 0, -1)
    rows = np.repeat(X[:20], 100, axis=0)
    for j, sign in ((0, 1), (3, -1)):
        grid = rows.copy()
        grid[:, j] = np.tile(np.linspace(-3, 3, 100), 20)
        assert (sign * np.diff(model.predict(grid).reshape(20, 100), axis=1) >= -1e-9).all()


@pytest.mark.parametrize("kwargs, text", [
    ({"expert_type": "linear", "monotone_constraints": (1, 0, 0, 0)}, "boosting experts"),
    ({"cluster_features": [0], "monotone_constraints": (1, 0, 0, 0)}, "cannot be a cluster feature"),
    ({"expert_type": "tree"}, "expert_type"),
    ({"monotone_constraints": (1, 0)}, "2 entries"),
    ({"cluster_features": [9]}, "column 9"),
])
def test_models_refuse_bad_settings(dataset, kwargs, text):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    with pytest.raises(ValueError, match=text):
        VkMoERegressor(n_estimators=5, **kwargs).fit(X, y)


def test_zoo_trains_registers_and_loads_a_mixture(dataset, store):
    zoo = WorkspaceModelZoo(dataset, name="moe-zoo")
    zoo.add_model(VkMoERegressor("mix", n_clusters=2, n_estimators=10, monotone_constraints=(0, 0, 0, 0)))
    zoo.train_all(silent=True)
    zoo.register("mix")
    X, _, _ = dataset.get_X_y_data(dataset="test")
    np.testing.assert_array_equal(zoo.load_registered_model("mix").predict(X), zoo.get_model("mix").predict(X))


def test_suite_interprets_a_mixture_classifier(dataset, store):
    frame = dataset.data.copy()
    frame["y"] = (frame["y"] > 0).astype(int)
    binary = WorkspaceDataset("moe-binary")
    binary.load_dataframe(frame)
    binary.set_random_split(test_ratio=0.3, random_state=0)
    X, y, _ = binary.get_X_y_data(dataset="train")
    model = VkMoEClassifier("moe-clf", n_clusters=2, n_estimators=15).fit(X, y)
    suite = WorkspaceVazuZovod(dataset=binary, model=model, name="moe-clf")
    assert list(suite.interpret_pointwise_ei(sample_index=2).options) == ["0", "1"]
    clusters = suite.interpret_moe_cluster_analysis()
    assert list(clusters.table.columns) == ["AUC", "Size"]
    average = suite.interpret_effects_moe_average(features="a", grid_size=12)
    assert np.asarray(average.value["Effect"]).shape == (12,) and np.isfinite(average.value["Effect"]).all()
    for method in (suite.interpret_effects, suite.interpret_effects_moe_average):  # grids of 10 ** 9 points
        with pytest.raises(ValueError, match="^grid_size must be at most 1000, got 1000000000$"):
            method(features="a", grid_size=10 ** 9)
    assert suite.interpret_local_moe_weights(dataset="train").value["weight"].sum() == pytest.approx(1.0)


# ------------------------------------------------------------ per-expert views
@pytest.mark.parametrize("method, key, kwargs, inputs, columns", [
    ("interpret_ei", "interpret_ei", {}, {"dataset": "test"}, ["Name", "Importance"]),
    ("interpret_fi", "interpret_fi", {"dataset": "train"}, {"dataset": "train"}, ["Name", "Score"]),
    ("interpret_pointwise_fi", "interpret_pointwise_fi", {"sample_index": 3},
     {"centered": True, "dataset": "test", "sample_index": 3}, ["Name", "Importance", "Values"]),
    ("interpret_pointwise_ei", "interpret_pointwise_ei", {}, {"dataset": "test", "sample_index": 0},
     ["Name", "Importance", "Values"]),
])
def test_importance_views_run_on_every_expert(boosted, method, key, kwargs, inputs, columns):
    model, suite = boosted
    result = getattr(suite, method)(**kwargs)
    assert result.key == key and result.model == "moe" and result.data == "moe"
    assert result.inputs == inputs and list(result.inputs) == sorted(inputs)
    assert list(result.value) == list(result.table) == list(result.options) == ["0", "1", "2"]
    for k in result.value:
        assert list(result.table[k].columns) == columns and "series" in result.options[k]


def test_effect_curves_per_expert_with_an_overlay_of_main_effects(boosted, dataset):
    _, suite = boosted
    one = suite.interpret_effects(features="b", grid_size=25)
    assert list(one.options) == ["0", "1", "2", "all"] and one.inputs["features"] == "b"
    overlay = one.options["all"]
    assert overlay["title"]["text"] == "b" and len(overlay["series"]) == 3
    assert same_charts(suite.interpret_effects(features=("b",), grid_size=25).options, one.options)
    pair = suite.interpret_effects(features=("d", "c"), grid_size=10)
    assert list(pair.options) == ["0", "1", "2"] and pair.inputs["features"] == ("d", "c")
    assert np.asarray(pair.value["0"]["Effect"]).shape == (10, 10)
    with pytest.raises(InvalidArgument, match="is not in the provided feature_names list"):
        suite.interpret_effects(features="zz")


def same_charts(a, b):
    return {k: v["series"].__repr__() for k, v in a.items()} == {k: v["series"].__repr__() for k, v in b.items()}


@pytest.mark.parametrize("method, kwargs, name, expected, got", [
    ("run_ei", {"dataset": None}, "dataset", "str", "NoneType"),
    ("run_pointwise_fi", {"sample_index": True}, "sample_index", "int", "bool"),
    ("run_pointwise_ei", {"sample_index": np.int64(1)}, "sample_index", "int", "numpy.int64"),
    ("run_effects", {"features": "a", "grid_size": 2.0}, "grid_size", "int", "float"),
    ("run_effects_moe_average", {"features": "a", "sample_size": "5"}, "sample_size", "int", "str"),
    ("run_local_moe_weights", {"dataset": b"test"}, "dataset", "str", "bytes"),
    ("run_cluster_analysis", {"metric": 1}, "metric", "str", "int"),
])
def test_typed_arguments_are_checked_first(boosted, dataset, method, kwargs, name, expected, got):
    test = InterpretMoeFANOVA(dataset, boosted[0])
    with pytest.raises(TypeError, match=TYPE_ERROR.format(name, expected, got)):
        getattr(test, method)(**kwargs)


# ------------------------------------------------------------ hand-made experts and gates
class FakeResult:
    def __init__(self, value):
        self.value, self.table, self.options = value, pd.DataFrame({"x": [1]}), {"series": [value]}


class FakeInterpreter:
    def __init__(self, effects, curve=None):
        self.effects, self.curve, self.calls = effects, curve, []

    def get_main_effects(self):
        return [e for e in self.effects if " & " not in e]

    def get_interactions(self):
        return [e for e in self.effects if " & " in e]

    def run_effects(self, **kwargs):
        self.calls.append(kwargs)
        return FakeResult({"Value": np.arange(3.0), "Effect": np.asarray(self.curve), "Details": None})

    def run_fi(self, **kwargs):
        self.calls.append(kwargs)
        return FakeResult({"Name": ["a"], "Score": [1.0]})


class FakeGate:
    def __init__(self, probabilities):
        self.p = np.asarray(probabilities, float)

    def predict_proba(self, X):
        return np.column_stack([1 - self.p[: len(X)], self.p[: len(X)]])


def fake_model(interpreters, gates, **extra):
    experts = {k: SimpleNamespace(interpret=lambda ds, it=it: it) for k, it in interpreters.items()}
    return SimpleNamespace(name="fake", estimators_=experts, pr_estimators_=gates, cluster_features_index_=[0], **extra)


@pytest.fixture
def tiny(store):
    frame = pd.DataFrame({"a": [0.0, 1.0], "b": [1.0, 2.0], "y": [0.0, 1.0]})
    ds = WorkspaceDataset("tiny")
    ds.load_dataframe(frame)
    return ds


def test_expert_ids_keep_their_order_and_an_empty_mixture_gives_empty_views(tiny):
    its = {2: FakeInterpreter([]), 0: FakeInterpreter([]), 1: FakeInterpreter([])}
    result = InterpretMoeFANOVA(tiny, fake_model(its, {})).run_fi(dataset="main")
    assert list(result.value) == [2, 0, 1] and all(it.calls == [{"dataset": "main"}] for it in its.values())
    empty = InterpretMoeFANOVA(tiny, fake_model({}, {})).run_fi()
    assert empty.value == empty.table == empty.options == {} and empty.inputs == {"dataset": "test"}


def test_an_expert_named_all_keeps_its_chart_beside_the_overlay(tiny):
    its = {"all": FakeInterpreter(["a"], [1, 2, 3]), "x": FakeInterpreter(["a"], [0, 0, 1])}
    result = InterpretMoeFANOVA(tiny, fake_model(its, {})).run_effects(features="a", dataset="main")
    assert result.options["all"] == {"series": [result.value["all"]]}
    assert list(result.options) == ["all", "x", "_all"] and "series" in result.options["_all"]


@pytest.mark.parametrize("gates, expected", [
    # rows normalised before they are averaged: (0.25, 0.75) and (0.5, 0.5) -> weights (0.375, 0.625)
    ([[0.2, 0.5], [0.6, 0.5]], 0.375 * 2.0 + 0.625 * 4.0),
    # a row the gate gives nothing weighs the experts equally: (0.5, 0.5) and (0.25, 0.75)
    ([[0.0, 0.1], [0.0, 0.3]], 0.375 * 2.0 + 0.625 * 4.0),
])
def test_average_weights_rows_after_normalising_them(tiny, gates, expected):
    its = {"0": FakeInterpreter(["a"], [2.0, 2.0, 2.0]), "1": FakeInterpreter(["a"], [4.0, 4.0, 4.0])}
    model = fake_model(its, {"0": FakeGate(gates[0]), "1": FakeGate(gates[1])})
    result = InterpretMoeFANOVA(tiny, model).run_effects_moe_average(features="a", dataset="main")
    np.testing.assert_allclose(result.value["Effect"], expected)
    assert list(result.table.columns) == ["Value", "Effect"] and result.options["title"]["text"] == "a"
    assert result.inputs == {"dataset": "main", "features": "a", "grid_size": 100, "random_state": 0,
                             "sample_size": 5000}


def test_average_counts_an_expert_without_the_effect_as_zero(tiny):
    its = {"0": FakeInterpreter(["a"], [2.0] * 3), "1": FakeInterpreter(["b"]), "2": FakeInterpreter(["a"], [1.0] * 3)}
    gates = {k: FakeGate([p, p]) for k, p in zip("012", (0.5, 0.3, 0.2))}
    result = InterpretMoeFANOVA(tiny, fake_model(its, gates)).run_effects_moe_average(features=("a",), dataset="main")
    np.testing.assert_allclose(result.value["Effect"], 1.2)
    assert its["1"].calls == []
    with pytest.raises(ValueError, match=r"^This effect does not exist\.$"):
        InterpretMoeFANOVA(tiny, fake_model(its, gates)).run_effects_moe_average(features=("a", "b"))
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        InterpretMoeFANOVA(tiny, fake_model(its, None)).run_effects_moe_average(features="a", dataset="main")


def test_average_reproduces_the_mixture_where_the_experts_are_additive(linear, dataset):
    model, suite = linear
    result = InterpretMoeFANOVA(dataset, model).run_effects_moe_average(features="a", grid_size=15, sample_size=None)
    grid, avg = np.asarray(result.value["Value"]), np.asarray(result.value["Effect"])
    X, _, _ = dataset.get_X_y_data(dataset="test")
    # the gate does not see feature a, so moving it moves the mixture by the averaged effect
    dependence = []
    for g in grid:
        rows = X.copy()
        rows[:, 0] = g
        dependence.append(model.predict(rows).mean())
    np.testing.assert_allclose(np.diff(dependence), np.diff(avg), atol=1e-9)


def test_average_of_an_interaction_is_tabled_in_column_order(boosted):
    _, suite = boosted
    result = suite.interpret_effects_moe_average(features=("d", "c"), grid_size=8, sample_size=50, random_state=3)
    assert result.table.shape == (8, 8)
    assert (result.table.index.name, result.table.columns.name) == ("c", "d")
    assert result.options["title"]["text"] == "c & d" and result.inputs["features"] == ("d", "c")
    again = suite.interpret_effects_moe_average(features=("c", "d"), grid_size=8, sample_size=50, random_state=3)
    np.testing.assert_array_equal(again.value["Effect"], result.value["Effect"])
    # None (as the help text says) and a size past the rows both use every row
    every = suite.interpret_effects_moe_average(features="c", grid_size=8, sample_size=None)
    assert every.inputs["sample_size"] is None
    np.testing.assert_array_equal(every.value["Effect"], suite.interpret_effects_moe_average(
        features="c", grid_size=8, sample_size=10 ** 9).value["Effect"])


# ------------------------------------------------------------ the gate and the clusters
@pytest.mark.parametrize("index, title", [(0, "Weights for test Data with Index 0"),
                                          (-1, "Weights for test Data with Index -1")])
def test_local_weights_of_one_sample(boosted, dataset, index, title):
    model, suite = boosted
    result = suite.interpret_local_moe_weights(sample_index=index)
    X, _, _ = dataset.get_X_y_data(dataset="test")
    assert result.key == "interpret_local_moe_weights" and result.inputs == {"dataset": "test", "sample_index": index}
    assert list(result.value) == ["name", "weight", "feature_name", "feature_value"]
    np.testing.assert_allclose(result.value["weight"], model.get_pr_weight(X=X[[index]])[0])
    np.testing.assert_array_equal(result.value["feature_value"], X[index])
    assert result.options["title"]["text"] == title and result.table is None


def test_local_weights_chart_gets_flat_weights(tiny):
    model = fake_model({}, {}, get_pr_weight=lambda X: (np.array([[0.25, 0.75]]), ["0", "1"]))
    result = InterpretMoeFANOVA(tiny, model).run_local_moe_weights(dataset="main")
    assert result.value["weight"].tolist() == [0.25, 0.75]
    assert [p["value"] if isinstance(p, dict) else p for p in result.options["series"][0]["data"]] == [0.25, 0.75]


def test_cluster_analysis_scores_sizes_and_splits_every_cluster(boosted, dataset):
    model, suite = boosted
    result = suite.interpret_moe_cluster_analysis()
    X, y, _ = dataset.get_X_y_data(dataset="test")
    assert result.key == "interpret_cluster_analysis" and result.inputs == {"dataset": "test", "metric": None}
    assert list(result.table.columns) == ["MSE", "Size"] and list(result.value) == [0, 1, 2]
    everything = set(range(len(X)))
    for i, entry in result.value.items():
        info = entry["data_info"]
        assert set(info["sample_idx1"]) | set(info["sample_idx2"]) == everything
        assert entry["size"] == len(info["sample_idx1"]) and info["name1"] == f"Cluster-{i}"
        rows = info["sample_idx1"]
        assert entry["score"] == pytest.approx(np.mean((model.predict(X[rows]) - y[rows]) ** 2))
    assert sum(e["size"] for e in result.value.values()) == len(X)
    labels = result.options["cluster_performance"]["xAxis"][0]["data"]
    worst_first = sorted(result.value, key=lambda i: -result.value[i]["score"])
    assert labels == [str(i) for i in worst_first]


def test_an_empty_cluster_has_no_score(dataset, boosted):
    model, _ = boosted
    far = SimpleNamespace(**{k: getattr(model, k) for k in ("name", "estimators_", "pr_estimators_",
                                                             "cluster_features_index_", "scaler_")})
    far.centroids_scaled_ = np.vstack([model.centroids_scaled_, np.full(4, 1e6)])
    far.centroids_ = model.scaler_.inverse_transform(far.centroids_scaled_)
    far.n_clusters = 4
    far.predict = model.predict
    result = InterpretMoeFANOVA(dataset, far).run_cluster_analysis(metric="MSE")
    assert np.isnan(result.value[3]["score"]) and result.value[3]["size"] == 0
    assert result.options["cluster_performance"]["xAxis"][0]["data"][0] == "3"


@pytest.mark.parametrize("kind", ["moe", "nn_tree"])
def test_catalogue_builds_the_models_from_their_parameter_tables(kind, dataset):
    from velkor.dashboard.panels.config import MODEL_DICT, MODEL_NAME_DICT, MODEL_PARAM_DICT

    for cls_name in MODEL_NAME_DICT[kind]:
        table = MODEL_PARAM_DICT[cls_name]
        kwargs = {k: spec["type"](spec["default"]) for k, spec in table.items() if not k.startswith("mono_")}
        if kind == "moe":
            assert list(table)[-2:] == ["mono_increasing_list", "mono_decreasing_list"]
            kwargs["monotone_constraints"] = (0,) * len(dataset.feature_names)
        model = MODEL_DICT[cls_name](**kwargs)
        assert type(model).__name__ == cls_name and set(kwargs) <= set(model.get_params())


def test_dashboard_explainability_reads_an_expert_by_its_index(boosted):
    from velkor.dashboard.utils.explainability import Explainability

    model, suite = boosted
    helper = Explainability(suite, model_name="VkMoERegressor")
    local = helper.interpret_pointwise_fi(model_idx=1, figsize=(500, 300))
    assert local.options["title"]["text"].endswith(" (FI)") and local.options["figsize"] == {"width": 500, "height": 300}
    overall = helper.interpret_overall_fi("link", dataset="test", model_idx=2)
    assert list(overall.value) == ["Name", "Score"] and "series" in overall.options
