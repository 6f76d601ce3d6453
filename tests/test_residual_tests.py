"""Residual analysis: residual interpretation, residual clusters and their comparison across
models, on a table whose residuals are large exactly where one feature is high."""
import json

import numpy as np
import pandas as pd
import pytest

from velkor import DataSet, VazuZovod
from velkor.models.wrappers.api import velkor_arbitrary_classifier, velkor_arbitrary_regressor
from velkor.vazuzovod.compare.resid_cluster import CompareResidCluster
from velkor.vazuzovod.diagnose import resid_interpret
from velkor.vazuzovod.diagnose.resid_cluster import ResidClusterTest
from velkor.vazuzovod.diagnose.resid_interpret import ResidInterpret
from velkor.vazuzovod.interpret.fanova.base import InterpretFANOVA
from velkor.vazuzovod.interpret.fanova.overall_fi import GlobalFeatureImportance


def strict(options):
    return json.loads(json.dumps(options, allow_nan=False, default=str))


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    patch = pytest.MonkeyPatch()
    patch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
    yield
    patch.undo()


def planted_frame(n=3000, seed=0):
    """y = x1 + x2 + noise; the noise is 20 times larger where x2 > 0.7."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": rng.random(n), "x2": rng.random(n), "x3": rng.random(n)})
    scale = np.where(frame["x2"] > 0.7, 1.0, 0.05)
    frame["y"] = frame["x1"] + frame["x2"] + rng.normal(size=n) * scale
    return frame


def truth(X):
    X = np.asarray(X, float)
    return X[:, 0] + X[:, 1]


@pytest.fixture(scope="module")
def planted(store):
    ds = DataSet(name="planted")
    ds.load_dataframe(planted_frame())
    ds.set_random_split(test_ratio=0.4, random_state=0)
    return ds, velkor_arbitrary_regressor(truth, name="truth")


class StandIn:
    """A functional-ANOVA interpreter that reports fixed importances."""

    def __init__(self, model, dataset):
        self.model, self.dataset = model, dataset

    def calculate_fi(self, X):
        return np.array(["x1", "x2", "x3"]), np.array([0.2, -0.5, 0.1])

    def calculate_ei(self, X):
        return np.array(["x1", "x2 & x3"]), np.array([0.7, 0.3])


# ---------------------------------------------------------------------------
# Residual interpretation
# ---------------------------------------------------------------------------

@pytest.mark.skipif(InterpretFANOVA.calculate_fi is GlobalFeatureImportance.calculate_fi,
                    reason="the functional-ANOVA interpreter's importances are not available in this build")
def test_resid_interpret_ranks_the_feature_that_drives_the_error_first(planted):
    ds, model = planted
    result = VazuZovod(ds, model, name="residual-tests").diagnose_resid_interpret()
    fi = result.value["Feature Importance"]
    assert fi["Name"][int(np.argmax(fi["Importance"]))] == "x2"
    ei = result.value["Effect Importance"]
    assert "x2" in str(ei["Name"][int(np.argmax(ei["Importance"]))])
    strict(result.options)


def test_resid_interpret_builds_the_residual_dataset_and_suite(planted, monkeypatch):
    ds, model = planted
    ds.set_raw_extra_data(name="later", data=planted_frame(200, seed=9))
    monkeypatch.setattr(resid_interpret, "InterpretFANOVA", StandIn)
    try:
        result = ResidInterpret(ds, model).run("train", 20, 1, learning_rate=0.3)
        later_X, later_y, _ = ds.get_X_y_data("later")
    finally:
        ds.delete_extra_data("later")
    assert (result.key, result.data, result.model, result.table) == ("diagnose_resid_interpret", "planted", "truth", None)
    assert result.inputs == {"dataset": "train", "max_depth": 1, "n_estimators": 20, "xgb_kwargs": {"learning_rate": 0.3}}
    residual_model = result.value["Model"]
    params = residual_model.get_params()
    assert (params["n_estimators"], params["max_depth"], params["learning_rate"]) == (20, 1, 0.3)
    # the residual dataset: the train rows, then the test rows, the absolute residual as target
    residual = result.value["DataSet"]
    assert residual.target_feature_name == "abs.res" and residual.feature_names == ["x1", "x2", "x3"]
    parts = {}
    for part in ("train", "test", "later"):
        X, y, _ = ds.get_X_y_data(part) if part != "later" else (later_X, later_y, None)
        parts[part] = np.column_stack([X, np.abs(y - truth(X))])
    assert residual.get_data_list() == ["main", "train", "test", "later"]
    np.testing.assert_allclose(residual.get_data("main"), np.vstack([parts["train"], parts["test"]]))
    for part in ("train", "test", "later"):
        np.testing.assert_allclose(residual.get_data(part), parts[part])
    suite = result.value["VazuZovod"]
    assert isinstance(suite, VazuZovod)
    # the importances as the interpreter gives them; the charts by ascending absolute value
    assert list(result.value["Feature Importance"]["Name"]) == ["x1", "x2", "x3"]
    chart = strict(result.options["feature_importance"])
    assert chart["yAxis"][0]["data"] == ["x3", "x1", "x2"]
    assert list(result.options) == ["feature_importance", "effect_importance"]


@pytest.mark.parametrize("names, expected", [
    (["abs.res", "b"], "abs.res_1"),
    (["abs.res", "abs.res_1"], "abs.res_2"),
    (["abs.res_1", "b"], "abs.res"),
])
def test_residual_column_name(store, monkeypatch, names, expected):
    monkeypatch.setattr(resid_interpret, "InterpretFANOVA", StandIn)
    frame = planted_frame(300)
    frame.columns = names + ["c", "y"]
    ds = DataSet(name="names")
    ds.load_dataframe(frame)
    ds.set_random_split(random_state=1)
    model = velkor_arbitrary_regressor(lambda X: np.asarray(X, float)[:, 0], name="first")
    result = ResidInterpret(ds, model).run(n_estimators=5, max_depth=1)
    assert result.value["DataSet"].target_feature_name == expected


def test_resid_interpret_classification_residual_and_errors(store, monkeypatch):
    monkeypatch.setattr(resid_interpret, "InterpretFANOVA", StandIn)
    frame = planted_frame(400)
    frame["y"] = (frame["y"] > 1).astype(int)
    ds = DataSet(name="labels")
    ds.load_dataframe(frame)
    ds.set_random_split(random_state=2)
    model = velkor_arbitrary_classifier(lambda X: np.column_stack([1 - np.asarray(X)[:, 0], np.asarray(X)[:, 0]]),
                                        name="p")
    result = ResidInterpret(ds, model).run(n_estimators=5, max_depth=1)
    X, y, _ = ds.get_X_y_data("test")
    test_rows = result.value["DataSet"].get_data("test")
    np.testing.assert_allclose(test_rows[:, -1], np.where(y == 1, 1 - X[:, 0], X[:, 0]))
    for kwargs, name in [({"n_estimators": True}, "n_estimators"), ({"max_depth": np.int64(2)}, "max_depth"),
                         ({"dataset": None}, "dataset")]:
        with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
            ResidInterpret(ds, model).run(**kwargs)
    with pytest.raises(ValueError, match="^n_estimators must be at most 100000, got 1000000000$"):  # ran without end
        ResidInterpret(ds, model).run(n_estimators=10 ** 9)


# ---------------------------------------------------------------------------
# Residual clusters
# ---------------------------------------------------------------------------

def test_clusters_gather_the_rows_where_the_model_errs(planted, monkeypatch):
    ds, model = planted
    result = VazuZovod(ds, model, name="residual-tests").diagnose_resid_cluster(n_clusters=4)
    value, table = result.value, result.table
    assert result.key == "diagnose_resid_cluster" and list(table.columns) == ["MSE", "abs_residual", "size"]
    assert list(table.index) == [0, 1, 2, 3] and table["size"].sum() == len(value["cluster_labels"]) == 1200
    assert table["abs_residual"].is_monotonic_decreasing  # numbered by mean response, the highest first
    X = value["cluster_X"]
    worst = value["cluster_labels"] == 0
    assert (X[worst, 1] > 0.7).mean() > 0.9  # the worst cluster is the high-x2 region
    assert int(np.argmax(value["feature_importance"])) == 1
    np.testing.assert_allclose(value["response"], np.abs(value["cluster_y"] - truth(X)))
    for cluster in range(4):
        rows = value["cluster_labels"] == cluster
        assert table.loc[cluster, "abs_residual"] == pytest.approx(value["response"][rows].mean())
        assert table.loc[cluster, "MSE"] == pytest.approx(np.mean((value["cluster_y"] - truth(X))[rows] ** 2))
    strict(result.options)
    # the same clusters at any number of threads, for both searches
    for method in ("pam", "alternate"):
        labels = []
        for threads in ("1", "4"):
            monkeypatch.setenv("OMP_NUM_THREADS", threads)
            labels.append(ResidClusterTest(ds, model).run(n_clusters=5, cluster_method=method, sample_size=600)
                          .value["cluster_labels"])
        np.testing.assert_array_equal(*labels)


@pytest.mark.parametrize("response", ["sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width"])
def test_cluster_responses(planted, response):
    ds, model = planted
    result = ResidClusterTest(ds, model).run(response_type=response, n_clusters=3, sample_size=500, noise_level=0.0,
                                             n_repeats=2, perturb_features=("x1", "x2"), alpha=0.2)
    value = result.value
    resid = value["cluster_y"] - truth(value["cluster_X"])
    if response == "pi_width":
        # the other half of the test part calibrates: on these rows the intervals cover about 80%
        assert len(value["sample_idx"]) == 500 and (value["response"] > 0).all()
        assert np.mean(np.abs(resid) <= value["response"] / 2) == pytest.approx(0.8, abs=0.06)
    else:
        # without noise a perturbed copy is the data itself
        expected = resid ** 2 if response.startswith("sq") else np.abs(resid)
        np.testing.assert_allclose(value["response"], expected)
    assert list(result.table.columns) == ["MSE", response, "size"]


def test_perturbation_and_classification_intervals(store):
    frame = planted_frame(1500)
    frame["c"] = np.arange(1500) % 3
    frame["y"] = (frame["y"] > 1).astype(int)
    frame = frame[["x1", "x2", "x3", "c", "y"]]
    ds = DataSet(name="cls-clusters")
    ds.load_dataframe(frame)
    ds.set_feature_type("c", "categorical")
    ds.set_random_split(test_ratio=0.5, random_state=3)
    model = velkor_arbitrary_classifier(
        lambda X: np.column_stack([1 - np.clip(truth(X) / 2, 0, 1), np.clip(truth(X) / 2, 0, 1)]), name="p")
    widths = ResidClusterTest(ds, model).run(response_type="pi_width", n_clusters=3, metric="ACC")
    assert set(np.unique(widths.value["response"])) <= {0.0, 1.0, 2.0}
    assert list(widths.table.columns) == ["ACC", "pi_width", "size"]
    noisy = ResidClusterTest(ds, model).run(response_type="abs_residual_perturb", n_clusters=3, noise_level=0.5,
                                            perturb_method="quantile", n_repeats=3)
    plain = ResidClusterTest(ds, model).run(n_clusters=3)
    assert not np.allclose(noisy.value["response"], plain.value["response"])
    assert list(plain.table.columns) == ["AUC", "abs_residual", "size"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"response_type": "residual"}, ValueError, "response_type must be one of"),
    ({"cluster_method": "kmeans"}, ValueError, "cluster_method must be 'pam' or 'alternate'"),
    ({"perturb_method": "uniform"}, ValueError, "perturb_method must be 'normal' or 'quantile'"),
    ({"n_clusters": 0}, ValueError, "n_clusters must be at least 1"),
    ({"response_type": "abs_residual_perturb", "perturb_features": "x9"}, ValueError, "'x9' to perturb"),
    ({"metric": "Accuracy"}, ValueError, "Invalid metric name encountered."),
    ({"n_clusters": True}, TypeError, "Argument 'n_clusters' has incorrect type"),
    # counts that set the work of the call (they ran without end)
    ({"response_type": "abs_residual_perturb", "n_repeats": 10 ** 9}, ValueError,
     "^n_repeats must be at most 10000, got 1000000000$"),
    ({"rf_n_estimators": 10 ** 9}, ValueError, "^rf_n_estimators must be at most 100000, got 1000000000$"),
    ({"alpha": "0.1"}, TypeError, "must be real number"),
])
def test_cluster_errors(planted, kwargs, error, message):
    ds, model = planted
    with pytest.raises(error, match=message):
        ResidClusterTest(ds, model).run(**kwargs)


# ---------------------------------------------------------------------------
# Residual clusters across models
# ---------------------------------------------------------------------------

def test_compare_measures_every_model_on_the_first_models_clusters(planted):
    ds, model = planted
    flat = velkor_arbitrary_regressor(lambda X: np.full(len(X), 1.0), name="flat")
    result = VazuZovod(ds, models=[model, flat], name="residual-tests").compare_resid_cluster(
        n_clusters=4, response_type="sq_residual", alpha=1)
    assert (result.key, result.model, result.value) == ("compare_resid_cluster", ["truth", "flat"], None)
    assert result.inputs["alpha"] == 1.0 and result.inputs["metric"] is None
    assert list(result.table.columns) == [(m, c) for m in ("truth", "flat") for c in ("MSE", "sq_residual", "size")]
    clusters = ResidClusterTest(ds, model).run(n_clusters=4, response_type="sq_residual", metric="MSE")
    X, y, labels = (clusters.value[k] for k in ("cluster_X", "cluster_y", "cluster_labels"))
    for name, prediction in (("truth", truth(X)), ("flat", np.ones(len(X)))):
        block = result.table[name]
        for cluster in clusters.table.index:
            rows = labels == cluster
            # the "sq_residual" column holds the mean absolute residual
            assert block.loc[cluster, "sq_residual"] == pytest.approx(np.abs(y - prediction)[rows].mean())
            assert block.loc[cluster, "MSE"] == pytest.approx(np.mean((y - prediction)[rows] ** 2))
            assert block.loc[cluster, "size"] == rows.sum()
    options = strict(result.options)
    assert list(options) == ["cluster_residual", "cluster_performance", "feature_importance"]
    assert len(options["cluster_residual"]["series"]) >= 2


def test_compare_classification_same_names_and_errors(store):
    frame = planted_frame(1200)
    frame.insert(3, "w", np.linspace(0.5, 1.5, 1200))
    frame["y"] = (frame["y"] > 1).astype(int)
    ds = DataSet(name="cls-compare")
    ds.load_dataframe(frame)
    ds.set_sample_weight("w")
    ds.set_random_split(test_ratio=0.5, random_state=4)

    def scores(shift):
        return lambda X: np.column_stack([1 - np.clip(truth(X) / 2 + shift, 0, 1), np.clip(truth(X) / 2 + shift, 0, 1)])

    first, second = velkor_arbitrary_classifier(scores(0), name="m"), velkor_arbitrary_classifier(scores(0.2), name="m")
    result = CompareResidCluster(ds, [first, second]).run(n_clusters=3)
    assert result.model == ["m", "m"] and list(result.table.columns.get_level_values(0).unique()) == ["m"]
    clusters = ResidClusterTest(ds, first).run(n_clusters=3)
    X, y, w, labels = (clusters.value[k] for k in ("cluster_X", "cluster_y", "cluster_sample_weight",
                                                     "cluster_labels"))
    from sklearn.metrics import roc_auc_score
    classes = second.predict(X)  # the later model of the same name holds the block
    for cluster in clusters.table.index:
        rows = labels == cluster
        expected = roc_auc_score(y[rows], classes[rows], sample_weight=w[rows]) if len(set(y[rows])) > 1 else np.nan
        np.testing.assert_allclose(result.table["m"].loc[cluster, "AUC"], expected)
        assert result.table["m"].loc[cluster, "abs_residual"] == pytest.approx(np.abs(y - classes)[rows].mean())
    assert len(strict(result.options["cluster_residual"])["series"][0]["data"]) >= 3
    with pytest.raises(IndexError):
        CompareResidCluster(ds, []).run()
    with pytest.raises(TypeError, match="Argument 'sample_size' has incorrect type"):
        CompareResidCluster(ds, [first]).run(sample_size=2000.0)


def test_cluster_sample_is_bounded(store):
    ds = DataSet(name="large")
    ds.load_dataframe(planted_frame(20_001))
    model = velkor_arbitrary_regressor(truth, name="truth")
    with pytest.raises(ValueError, match="sample_size must be at most 20000"):
        ResidClusterTest(ds, model).run(dataset="main", sample_size=50_000)
