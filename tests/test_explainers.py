"""The explanation tests of the suite: permutation importance, accumulated local
effects (and the `ale` routine), SHAP, partial dependence, the H-statistic and
LIME, checked on models whose answers are known."""
import hashlib
import os
import re
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn
from scipy.stats.mstats import mquantiles
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.tree import DecisionTreeRegressor

from velkor import DataSet, VazuZovod
from velkor.exceptions import InvalidArgument
from velkor.models.wrappers.api import (velkor_arbitrary_classifier, velkor_arbitrary_regressor,
                                        velkor_sklearn_classifier, velkor_sklearn_regressor)
from velkor.utils.results import ValidationResult
from velkor.vazuzovod.explain.ale import ALEExplainer
from velkor.vazuzovod.explain.hstatistic import HStatistics
from velkor.vazuzovod.explain.lime import LIMEExplainer
from velkor.vazuzovod.explain.pdp import PDPExplainer, partial_dependence
from velkor.vazuzovod.explain.pfi import PFIExplainer
from velkor.vazuzovod.explain.PyALE import ale
from velkor.vazuzovod.explain.shap import SHAPExplainer

W = np.array([2.0, -1.5, 0.0, 0.5])  # x3 is unused; c (a category code) counts 0.5 per level
NAMES = ["x1", "x2", "x3", "c"]


def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def linear(X):
    return np.asarray(X, dtype=float) @ W + 1.0


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """One temporary tracking store for the suites of this module."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("explain_store")))
        yield


def frame(n=600, seed=0, target="regression"):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n), "x3": rng.normal(size=n),
                       "c": rng.integers(0, 3, n)})
    X = df[NAMES].to_numpy(float)
    if target == "regression":
        df["y"] = linear(X) + 0.01 * rng.normal(size=n)
    else:
        df["y"] = (rng.random(n) < sigmoid(X @ W)).astype(int)
    return df


def dataset(df, name):
    ds = DataSet(name=name)
    ds.load_dataframe(df)
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


@pytest.fixture(scope="module")
def reg_data():
    ds = dataset(frame(), "reg")
    assert ds.feature_types == ["numerical", "numerical", "numerical", "categorical"]
    return ds


@pytest.fixture(scope="module")
def clf_data():
    ds = dataset(frame(target="classification"), "clf")
    assert ds.task_type == "Classification"
    return ds


@pytest.fixture(scope="module")
def lin_model():
    return velkor_arbitrary_regressor(linear, name="linear")


@pytest.fixture(scope="module")
def logit_model():
    return velkor_arbitrary_classifier(lambda X: np.column_stack([1 - sigmoid(np.asarray(X, float) @ W),
                                                                  sigmoid(np.asarray(X, float) @ W)]), name="logit")


def chart_points(options):
    return options["series"][0]["data"]


# ---------------------------------------------------------------- the suite


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_every_explain_method_runs_from_the_suite(store, reg_data, clf_data, task):
    ds = reg_data if task == "regression" else clf_data
    X, y, _ = ds.get_X_y_data(dataset="train")
    est = LinearRegression() if task == "regression" else LogisticRegression()
    wrap = velkor_sklearn_regressor if task == "regression" else velkor_sklearn_classifier
    model = wrap(est.fit(X, y), name="sk")
    suite = VazuZovod(ds, model, name="explain-suite")
    calls = {"explain_pfi": {}, "explain_ale": {"features": "x1"}, "explain_shap": {"baseline_sample_size": 20},
             "explain_pdp": {"features": ("x1", "c")}, "explain_hstatistic": {"features": ["x1", "x2"]},
             "explain_lime": {}}
    for method, kwargs in calls.items():
        result = getattr(suite, method)(**kwargs)
        assert isinstance(result, ValidationResult) and result.key == method, method
        assert (result.data, result.model) == (ds.name, "sk")
        assert result.options and isinstance(result.table, pd.DataFrame), method


# ---------------------------------------------------------------- permutation importance


def test_pfi_unused_feature_is_zero_and_the_driving_one_positive(reg_data, lin_model):
    result = PFIExplainer(reg_data, lin_model).run()
    imp = dict(zip(result.value["Name"], result.value["Importance"]))
    assert imp["x3"] == 0.0 and imp["x1"] > imp["x2"] > imp["c"] > 0
    assert list(result.table["Name"]) == NAMES  # the dataset's order
    bars = result.options["series"][0]
    assert result.options["title"]["text"] == "Permutation Feature Importance"
    values = [d["value"] if isinstance(d, dict) else d for d in bars["data"]]
    assert values == sorted(values)  # the chart: ascending
    assert result.inputs == {"dataset": "test", "n_repeats": 10, "random_state": 0, "sample_size": 5000}


def test_pfi_row_sample_is_seeded(reg_data, lin_model):
    # The part has 300 rows; a smaller sample repeats under the same seed,
    # whatever the state of numpy's global generator.
    test = PFIExplainer(reg_data, lin_model)
    np.random.seed(1)
    first = test.run(sample_size=100, n_repeats=2, random_state=7).value["Importance"]
    np.random.seed(2)
    again = test.run(sample_size=100, n_repeats=2, random_state=7).value["Importance"]
    other = test.run(sample_size=100, n_repeats=2, random_state=8).value["Importance"]
    np.testing.assert_array_equal(first, again)
    assert not np.array_equal(first, other)


@pytest.mark.parametrize("keep", [lambda T: T, lambda T: T[:, :2]], ids=["table", "view"])
@pytest.mark.parametrize("sample_size", [5000, 120], ids=["every-row", "sample"])
def test_pfi_leaves_the_baseline_rows_the_model_kept_as_it_was_handed_them(reg_data, lin_model, keep, sample_size):
    # A model that keeps what it predicts on (a cache, a log): the unshuffled rows it scored first are
    # never written afterwards (the shuffled copies may be).
    kept = []

    def f(T):
        kept.append((keep(T), np.array(keep(T))))  # what it holds, and a copy of it as it was handed over
        return linear(T)

    result = PFIExplainer(reg_data, velkor_arbitrary_regressor(f, name="keeps")).run(sample_size=sample_size,
                                                                                      n_repeats=3)
    held, as_handed = kept[0]
    assert len(held) == min(sample_size, 300)
    np.testing.assert_array_equal(held, as_handed)
    if sample_size == 5000:
        np.testing.assert_array_equal(held, keep(np.asarray(reg_data.get_X_y_data(dataset="test")[0])))
    # the importances are those of a model that keeps nothing
    plain = PFIExplainer(reg_data, lin_model).run(sample_size=sample_size, n_repeats=3)
    np.testing.assert_array_equal(result.value["Importance"], plain.value["Importance"])


@pytest.mark.parametrize("kwargs, arg, expected, got", [
    ({"dataset": None}, "dataset", "str", "NoneType"),
    ({"sample_size": 5000.0}, "sample_size", "int", "float"),
    ({"sample_size": True}, "sample_size", "int", "bool"),
])
def test_pfi_argument_types(reg_data, lin_model, kwargs, arg, expected, got):
    with pytest.raises(TypeError, match=r"^Argument '%s' has incorrect type \(expected %s, got %s\)$" % (arg, expected, got)):
        PFIExplainer(reg_data, lin_model).run(**kwargs)


ONE_ALE = "the grid's points and their effects are held and drawn"
ONE_PDP = "the model scores every row at every point of the grid"
PAIR_ALE = "the effect of a pair is computed in every cell of its grid, 100 x 100 at most"
PAIR_PDP = "the model scores every row in every cell of a pair's grid, 100 x 100 at most"


@pytest.mark.parametrize("run, message", [
    (lambda suite: suite.explain_pfi(n_repeats=10 ** 9), "n_repeats must be at most 10000, got 1000000000"),
    (lambda suite: suite.explain_pfi(n_repeats=2 ** 63), "n_repeats must be at most 10000, got 9223372036854775808"),
    (lambda suite: suite.explain_pfi(n_repeats=0), "n_repeats must be at least 1, got 0"),
    # Grids: one feature's points, or the points along each feature of a pair.
    (lambda suite: suite.explain_ale(features="x1", grid_resolution=10 ** 9),
     f"grid_resolution must be at most 10000, got 1000000000 ({ONE_ALE})"),
    (lambda suite: suite.explain_ale(features="x1", grid_resolution=10001),
     f"grid_resolution must be at most 10000, got 10001 ({ONE_ALE})"),
    (lambda suite: suite.explain_ale(features=("x1", "x2"), grid_resolution=101),
     f"grid_resolution must be at most 100, got 101 ({PAIR_ALE})"),
    (lambda suite: suite.explain_ale(features="x1", grid_resolution=0), "grid_resolution must be at least 1, got 0"),
    (lambda suite: suite.explain_pdp(features="x1", grid_resolution=2 ** 63),
     f"grid_resolution must be at most 10000, got 9223372036854775808 ({ONE_PDP})"),
    (lambda suite: suite.explain_pdp(features=("x1", "x2"), grid_resolution=101),
     f"grid_resolution must be at most 100, got 101 ({PAIR_PDP})"),
    # Every grid of the H-statistic is a pair's: 10 ** 9 ran for minutes.
    (lambda suite: suite.explain_hstatistic(features=["x1", "x2"], grid_resolution=10 ** 9),
     f"grid_resolution must be at most 100, got 1000000000 ({PAIR_PDP})"),
    (lambda suite: suite.explain_hstatistic(features=["x1", "x2"], grid_resolution=0),
     "grid_resolution must be at least 1, got 0"),
])
def test_counts_that_set_the_memory_of_an_explanation_are_bounded(reg_data, lin_model, run, message):
    """Each was out of memory (std::bad_alloc), ran for minutes or was an error of the library underneath."""
    with pytest.raises(ValueError, match="^%s$" % re.escape(message)):
        run(VazuZovod(reg_data, lin_model, name="explain-sizes"))


@pytest.mark.parametrize("run, points", [
    (lambda suite: suite.explain_ale(features="x1", grid_resolution=10000).value["Value"], 10001),
    (lambda suite: suite.explain_ale(features=("x1", "x2"), grid_resolution=100).value["Value"][1], 101),
    (lambda suite: suite.explain_pdp(features="x1", grid_resolution=10000).value["Value"], 300),
    (lambda suite: suite.explain_pdp(features=("x1", "x2"), grid_resolution=100).value["Value"][1], 100),
    (lambda suite: suite.explain_hstatistic(features=["x1", "x2"], grid_resolution=100).value["H-statistic"], 1),
])
def test_grids_at_their_bounds_run(reg_data, lin_model, run, points):
    # One feature's grid of 10,000 intervals (quantiles between the 300 rows' values; partial dependence
    # takes the values themselves), a pair's of 100 x 100; ALE refused 1001.
    assert len(run(VazuZovod(reg_data, lin_model, name="explain-grids"))) == points


# ---------------------------------------------------------------- accumulated local effects


def reference_ale(X, f, j, K):
    """ALE of column j by its definition, written plainly."""
    x = X[:, j]
    z = np.unique(np.quantile(x, np.linspace(0, 1, K + 1)))
    k = np.clip(np.searchsorted(z, x, side="left"), 1, len(z) - 1)
    lo, hi = X.copy(), X.copy()
    lo[:, j], hi[:, j] = z[k - 1], z[k]
    d = f(hi) - f(lo)
    n = np.bincount(k, minlength=len(z)).astype(float)
    s = np.bincount(k, weights=d, minlength=len(z))
    local = np.divide(s, n, out=np.zeros_like(s), where=n > 0)
    acc = np.cumsum(local)
    return z, acc - np.sum(n[1:] * (acc[:-1] + acc[1:]) / 2) / n.sum()


def test_ale_of_a_linear_model_is_a_straight_line_with_its_slope(reg_data, lin_model):
    result = ALEExplainer(reg_data, lin_model).run("x1")
    grid, effect = result.value["Value"], result.value["Effect"]
    assert len(grid) == 21
    np.testing.assert_allclose(np.diff(effect) / np.diff(grid), W[0], rtol=1e-12)
    # Centred: the row-weighted mean of the interval midpoints is 0.
    X = reg_data.get_X_y_data(dataset="test")[0]
    k = np.clip(np.searchsorted(grid, X[:, 0]), 1, len(grid) - 1)
    assert abs(np.mean((effect[k - 1] + effect[k]) / 2)) < 1e-12
    assert list(result.table.columns) == ["Value", "Effect"] and np.array_equal(result.table["Effect"], effect)
    o = result.options
    assert o["title"]["text"] == "Accumulated Local Effects" and o["xAxis"][0]["name"] == "x1"
    assert o["yAxis"][0]["axisLine"]["show"] is False and o["tooltip"]["precision"] == 4
    assert [p[1] for p in chart_points(o)] == list(np.round(effect, 4))
    assert result.inputs == {"dataset": "test", "features": "x1", "grid_resolution": 20, "random_state": 0,
                             "response_method": "auto", "sample_size": 5000}


def test_ale_of_a_classifier_reads_the_response_method(clf_data, logit_model):
    test = ALEExplainer(clf_data, logit_model)
    logodds = test.run("x1", response_method="decision_function").value
    np.testing.assert_allclose(np.diff(logodds["Effect"]) / np.diff(logodds["Value"]), W[0], rtol=1e-9)
    proba = test.run("x1").value
    X = clf_data.get_X_y_data(dataset="test")[0]
    z, effect = reference_ale(X, lambda T: sigmoid(T @ W), 0, 20)
    np.testing.assert_allclose(proba["Value"], z)
    np.testing.assert_allclose(proba["Effect"], effect, atol=1e-12)


def test_ale_of_a_categorical_feature_draws_bars(reg_data, lin_model):
    result = ALEExplainer(reg_data, lin_model).run(["c"])
    np.testing.assert_array_equal(result.value["Value"], [0, 1, 2])
    np.testing.assert_allclose(np.diff(result.value["Effect"]), W[3], rtol=1e-12)
    assert result.options["series"][0]["type"] == "bar"


def test_ale_of_a_pair_is_the_pure_interaction(reg_data):
    product = velkor_arbitrary_regressor(lambda X: np.asarray(X, float)[:, 0] * np.asarray(X, float)[:, 1], name="p")
    result = ALEExplainer(reg_data, product).run(("x2", "x1"), grid_resolution=5)
    g1, g2 = result.value["Value"]
    effect = result.value["Effect"]
    assert effect.shape == (len(g1), len(g2)) and result.table.index.name == "x1" and result.table.columns.name == "x2"
    # Second differences of x1 * x2 on every cell are the cell's area.
    second = np.diff(np.diff(effect, axis=0), axis=1)
    np.testing.assert_allclose(second, np.outer(np.diff(g1), np.diff(g2)), rtol=1e-9)
    o = result.options
    assert o["series"][0]["type"] == "heatmap" and (o["xAxis"][0]["name"], o["yAxis"][0]["name"]) == ("x1", "x2")
    assert o["xAxis"][0]["data"][0] == str(round(g1[0], 4))  # the axes name the grid points
    additive = velkor_arbitrary_regressor(lambda X: np.sin(np.asarray(X, float)[:, 0]) + np.asarray(X, float)[:, 1] ** 2)
    assert np.abs(ALEExplainer(reg_data, additive).run(("x1", "x2")).value["Effect"]).max() < 1e-12
    with pytest.raises(ValueError, match=r"^2D ALE does not support categorical features\.$"):
        ALEExplainer(reg_data, product).run(("x1", "c"))


def test_ale_of_every_feature(reg_data, lin_model):
    test = ALEExplainer(reg_data, lin_model)
    every = test.run(None)
    assert every.inputs["features"] is None
    assert len(every.value) == len(every.table) == 4 and list(every.options) == NAMES
    listed = test.run([("x1",), ("x2",), ("x3",), ("c",)])
    for a, b in zip(every.value, listed.value):
        np.testing.assert_array_equal(a["Effect"], b["Effect"])
    # An entry holding a pair is one feature of the several form.
    assert list(test.run([("x1", "x2")]).options) == ["x1"]


@pytest.mark.parametrize("features, message", [
    ("x", "Feature 'x' is not in the provided feature_names list."),
    ("x12", "Feature 'x12' is not in the provided feature_names list."),  # not read as "x1"
    (("x1", "zz"), "Feature 'zz' is not in the provided feature_names list."),
    (["x1", "zz"], "Feature 'zz' is not in the provided feature_names list."),
    (("x1", "x2", "x3"), "features tuple must contain 1 or 2 elements."),
    ((), "features tuple must contain 1 or 2 elements."),
    ([("x1",), "x9"], "Feature 'x9' is not in the provided feature_names list."),
])
def test_ale_refuses_names_that_are_no_features(reg_data, lin_model, features, message):
    with pytest.raises(InvalidArgument) as info:
        ALEExplainer(reg_data, lin_model).run(features)
    assert str(info.value) == message


def test_ale_argument_errors(reg_data, lin_model):
    test = ALEExplainer(reg_data, lin_model)
    with pytest.raises(TypeError, match=r"^run\(\) takes at least 2 positional arguments \(1 given\)$"):
        test.run()
    with pytest.raises(TypeError, match=r"^Argument 'grid_resolution' has incorrect type \(expected int, got bool\)$"):
        test.run("x1", grid_resolution=True)
    with pytest.raises(IndexError):
        test.run([()])


def test_ale_row_sample(reg_data, lin_model):
    test = ALEExplainer(reg_data, lin_model)
    state = np.random.get_state()
    test.run("x1", sample_size=300)  # the whole part: the generator is untouched
    assert np.array_equal(np.random.get_state()[1], state[1])
    np.random.seed(5)
    a = test.run("x1", sample_size=50, random_state=3).value["Value"]
    b = test.run("x1", sample_size=50, random_state=3).value["Value"]
    np.random.seed(3)
    rows = np.random.choice(300, 50, replace=False)
    X = reg_data.get_X_y_data(dataset="test")[0][rows]
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, np.unique(np.quantile(X[:, 0], np.linspace(0, 1, 21))))


def test_ale_routine_agrees_with_the_definition():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(500, 3))
    X[:, 2] = np.round(X[:, 2])  # ties

    def f(T):
        T = np.asarray(T, float)
        return np.sin(T[:, 0]) * T[:, 1] + T[:, 2] ** 2

    df = pd.DataFrame(X, columns=["a", "b", "c"])
    for j, name in enumerate(df.columns):
        res = ale(X=df, predict_func=f, feature=[name], feature_type="numerical", grid_size=10)
        z, effect = reference_ale(X, f, j, 10)
        np.testing.assert_allclose(res.index.to_numpy(), z, rtol=0, atol=0)
        np.testing.assert_allclose(res["eff"].to_numpy(), effect, rtol=0, atol=1e-12)
        assert res.index.name == name and res["size"].sum() == 500
    ci = ale(X=df, predict_func=f, feature=["a"], include_CI=True, C=0.9)
    assert list(ci.columns) == ["eff", "size", "lowerCI_90%", "upperCI_90%"]
    assert np.all(ci["lowerCI_90%"] <= ci["eff"]) and np.all(ci["eff"] <= ci["upperCI_90%"])


def awkward_column(kind, rng, n=30_000):
    """A long column of one awkward kind of values, 1 % of them missing."""
    x = {"normal": lambda: rng.normal(size=n),
         "ties": lambda: np.round(rng.normal(size=n), 1),
         # every value in one bucket of leading bits
         "narrow": lambda: 1.0 + 1e-9 * rng.normal(size=n),
         "narrow, apart": lambda: 1.0 + 1e-3 * rng.random(size=n),
         "wide": lambda: rng.normal(size=n) * 10.0 ** rng.integers(-30, 30, size=n),
         "signed zeros": lambda: rng.choice([-0.0, 0.0, -1.5, 2.0, 1e-300], size=n),
         "signed zeros among many": lambda: rng.choice([-0.0, 0.0, -1.5, 2.0, 1e-300] + list(rng.normal(size=40)), size=n),
         "two values": lambda: rng.choice([3.0, 4.0], size=n),
         "with infinities": lambda: np.where(rng.random(n) < 0.02, np.inf, rng.normal(size=n))}[kind]()
    x[rng.random(n) < 0.01] = np.nan
    return x


@pytest.mark.parametrize("kind", ["normal", "ties", "narrow", "wide", "signed zeros", "two values"])
def test_ale_grid_is_numpys_quantiles_on_large_columns(kind):
    rng = np.random.default_rng(7)
    n = 30_000
    x = awkward_column(kind, rng, n)
    X = np.column_stack([x, rng.normal(size=n)])
    for K in (9, 20, 64):
        res = ale(X=X, predict_func=lambda T: np.asarray(T, float)[:, 1], feature=[0], grid_size=K)
        expected = np.unique(np.quantile(x[~np.isnan(x)], np.linspace(0, 1, K + 1)))
        np.testing.assert_array_equal(res.index.to_numpy(), expected)


def wide_table(rows, seed):
    """A table of 64 columns; column 0 has ties and 1 % missing values."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 64))
    X[:, 0] = np.round(X[:, 0], 1)
    X[rng.random(rows) < 0.01, 0] = np.nan
    return X


def wide_model(T):
    T = np.asarray(T, float)
    return np.sin(np.nan_to_num(T[:, 0])) * T[:, 1] + T[:, 2] ** 2 - T[:, 63]


# 64 columns: every row's two scores fit the module's kept buffer, one call of a buffer of its own, or
# batches of 131,072 rows (two, the last one short).
@pytest.mark.parametrize("rows", [5_000, 20_000, 140_000])
def test_ale_routine_on_a_wide_table_scores_every_row_kept_twice_in_batches(rows):
    X = wide_table(rows, rows)
    scored = []

    def f(T):
        scored.append(len(T))
        return wide_model(T)

    df = pd.DataFrame(X, columns=[f"c{j}" for j in range(64)])
    for j in (0, 63):
        scored.clear()
        res = ale(X=df, predict_func=f, feature=[f"c{j}"], feature_type="numerical", grid_size=20)
        kept = ~np.isnan(X[:, j])  # a row whose value is missing has no interval
        assert sum(scored) == 2 * kept.sum() and res["size"].sum() == kept.sum()
        z, effect = reference_ale(X[kept], wide_model, j, 20)
        np.testing.assert_array_equal(res.index.to_numpy(), z)
        np.testing.assert_allclose(res["eff"].to_numpy(), effect, rtol=0, atol=1e-12)


@pytest.mark.parametrize("method", ["ale", "pdp"])
def test_the_suite_reads_the_datasets_column_major_block_in_place(method):
    # A dataset's data part is its frame's block, column after column: the suite's effects read it as it is
    # (no row-major copy of the table beside the batches) and give the routine's values on a row-major copy.
    import tracemalloc
    rng = np.random.default_rng(8)
    n, p = 120_000, 20
    names = [f"länge_{j}" for j in range(p)]
    X = rng.normal(size=(n, p))
    X[rng.random(n) < 0.01, 3] = np.nan
    df = pd.DataFrame(X, columns=names)
    df["y"] = X[:, 0] - 2 * X[:, 1] + rng.normal(size=n)
    ds = dataset(df, "column-major")
    model = velkor_arbitrary_regressor(lambda T: np.sin(T[:, 0]) - 2 * T[:, 1] * T[:, 2], name="model")
    view = ds._get_X_y_view("main")[0]
    assert view.flags["F_CONTIGUOUS"] and not view.flags["C_CONTIGUOUS"]
    table = X.nbytes
    if method == "ale":
        explainer = ALEExplainer(ds, model)
        run = lambda: explainer.run(features=(names[0],), dataset="main", sample_size=n)  # noqa: E731
        routine = ale(X=np.ascontiguousarray(view), predict_func=model.predict, feature=[0], feature_type="numerical")
        expected = routine["eff"].to_numpy()
        beside = 2 * table  # the batch: every row at both ends of its interval
    else:
        explainer = PDPExplainer(ds, model)
        run = lambda: explainer.run(features=names[0], dataset="main", sample_size=n)  # noqa: E731
        expected = partial_dependence(np.ascontiguousarray(view), model.predict, [0])["average"]
        beside = table  # the block of rows scored at every grid point
    run()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        result = run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(result.value["Effect"], expected)
    assert peak < beside + table / 2, (peak / 2 ** 20, beside / 2 ** 20)


@pytest.mark.parametrize("frame", [True, False])
def test_ale_leaves_every_table_the_model_kept_as_it_was_scored(frame):
    # A prediction function that keeps its inputs (a cache, a log): rows written into a batch it still holds
    # would change what it kept.  Three batches of 131,072 rows (two buffers in turn); an array's batch
    # reaches it as it is.
    X = wide_table(270_000, 1)
    kept = []

    def f(T):
        y = wide_model(T)
        kept.append((T, y.copy()))
        return y

    table = pd.DataFrame(X, columns=[f"c{j}" for j in range(64)]) if frame else X
    ale(X=table, predict_func=f, feature=["c1" if frame else 1], grid_size=20)
    assert len(kept) == 3
    for T, y in kept:
        np.testing.assert_array_equal(wide_model(T), y)


def test_ale_routine_on_a_table_with_text_categories():
    rng = np.random.default_rng(2)
    codes = rng.integers(0, 3, 300)
    levels = np.array(["hi", "lo", "mid"])
    num = pd.DataFrame({"a": rng.normal(size=300), "k": codes})
    text = pd.DataFrame({"a": num["a"], "k": levels[codes]})
    value = {"hi": 0.0, "lo": 1.0, "mid": 3.0}

    def f(T):
        k = T["k"].map(value) if T["k"].dtype == object else T["k"].map(dict(enumerate(value.values())))
        return T["a"].to_numpy() * 2 + k.to_numpy()

    for name, kind in [("a", "numerical"), ("k", "categorical")]:
        on_text = ale(X=text, predict_func=f, feature=[name], feature_type=kind)
        on_codes = ale(X=num, predict_func=f, feature=[name], feature_type=kind)
        np.testing.assert_allclose(on_text["eff"], on_codes["eff"], atol=1e-12)
    assert list(on_text.index) == ["hi", "lo", "mid"]
    np.testing.assert_allclose(np.diff(on_text["eff"]), [1.0, 2.0], atol=1e-12)


# ---------------------------------------------------------------- the model's input check


class InputCheckSeen(LinearRegression):
    """A linear model that notes scikit-learn's assume_finite setting at every predict."""

    seen = []

    def predict(self, X):
        InputCheckSeen.seen.append(sklearn.get_config()["assume_finite"])
        return super().predict(X)


@pytest.mark.parametrize("explainer, feature", [(PDPExplainer, "x1"), (ALEExplainer, "x1"), (ALEExplainer, "c")])
@pytest.mark.parametrize("hole", [False, True])
def test_effects_leave_out_the_models_input_check_only_on_a_finite_table(explainer, feature, hole):
    # Batches of a finite table's values and grid points are finite; a table with a missing value
    # still meets the model's own check.
    df = frame()
    est = InputCheckSeen().fit(df[NAMES].to_numpy(float), df["y"])
    if hole:
        df.loc[::7, "x3"] = np.nan
    ds = dataset(df, "holes" if hole else "whole")
    InputCheckSeen.seen = []
    model = velkor_sklearn_regressor(est, name="m")
    if hole:
        with pytest.raises(ValueError, match="Input X contains NaN"):
            explainer(ds, model).run(feature)
        assert InputCheckSeen.seen == [False]
    else:
        explainer(ds, model).run(feature)
        assert InputCheckSeen.seen and all(InputCheckSeen.seen)
    assert sklearn.get_config()["assume_finite"] is False


@pytest.mark.parametrize("layout", ["rows", "columns"])
@pytest.mark.parametrize("row", [1, 2, 2_999])
def test_ale_meets_the_models_input_check_for_one_missing_value_in_either_layout(layout, row):
    # A batch of a column-major table is copied a column at a time, two values at once: one missing
    # value at any row of a column beside the feature's (odd rows and the last one included) keeps
    # the model's input check on.
    rng = np.random.default_rng(4)
    X = rng.normal(size=(3_000, 5))
    X[row, 3] = np.nan
    est = InputCheckSeen().fit(np.nan_to_num(X), X[:, 0])
    df = pd.DataFrame(np.asfortranarray(X) if layout == "columns" else X, columns=list("abcde"))
    InputCheckSeen.seen = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # fitted without feature names
        with pytest.raises(ValueError, match="Input X contains NaN"):
            ale(X=df, predict_func=est.predict, feature=["a"], feature_type="numerical")
    assert InputCheckSeen.seen == [False]


# ---------------------------------------------------------------- partial dependence


def test_pdp_of_a_linear_model_is_a_straight_line_with_its_slope(reg_data, lin_model):
    result = PDPExplainer(reg_data, lin_model).run("x2", grid_resolution=7, percentiles=(0.1, 0.9))
    grid, effect = result.value["Value"], result.value["Effect"]
    X = reg_data.get_X_y_data(dataset="test")[0]
    np.testing.assert_allclose(grid, np.linspace(*mquantiles(X[:, 1], [0.1, 0.9]), 7))
    np.testing.assert_allclose(np.diff(effect) / np.diff(grid), W[1], rtol=1e-12)
    np.testing.assert_allclose(effect, [linear(np.column_stack([X[:, :1], np.full(300, g), X[:, 2:]])).mean()
                                        for g in grid])
    assert result.options["title"]["text"] == "Partial Dependence"
    assert result.options["series"][0]["type"] == "line"
    bars = PDPExplainer(reg_data, lin_model).run("c")
    np.testing.assert_array_equal(bars.value["Value"], [0, 1, 2])
    assert bars.options["series"][0]["type"] == "bar"


@pytest.mark.parametrize("percentiles, rows", [((0, 1), 401), ((0.05, 0.95), 401), ((0.1, 0.3), 401), ((0.33, 1), 401),
                                               # batches of many table copies, filled in blocks of rows
                                               ((0.05, 0.95), 20_000)])
def test_pdp_matches_scikit_learn(percentiles, rows):
    from sklearn.inspection import partial_dependence as sk_partial_dependence
    rng = np.random.default_rng(3)
    X = rng.normal(size=(rows, 4))
    X[:, 2] = np.round(X[:, 2], 1)  # ties
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2])
    est = DecisionTreeRegressor(max_depth=5, random_state=0).fit(X, y)
    for features in ([0], [1, 2]):
        ours = partial_dependence(X, est.predict, features, grid_resolution=8, percentiles=percentiles)
        theirs = sk_partial_dependence(est, X, features, grid_resolution=8, percentiles=percentiles, method="brute")
        for a, b in zip(ours["grid_values"], theirs["grid_values"]):
            np.testing.assert_array_equal(a, b)  # the same grid, to the last bit
        np.testing.assert_allclose(ours["average"], theirs["average"][0], rtol=1e-10)


@pytest.mark.parametrize("kind", ["normal", "ties", "narrow, apart", "wide", "signed zeros among many", "with infinities"])
def test_pdp_grid_of_a_long_column_is_scipys_plotting_positions(kind):
    # Long columns select the ends of the grid without a copy of the column.
    rng = np.random.default_rng(11)
    x = awkward_column(kind, rng)
    X = np.column_stack([x, rng.normal(size=len(x))])
    finite = x[np.isfinite(x)]
    for percentiles in ((0, 1), (0.05, 0.95), (0.0001, 0.9999)):
        grid = partial_dependence(X, lambda T: T[:, 1], [0], grid_resolution=20, percentiles=percentiles)["grid_values"][0]
        lo, hi = mquantiles(finite, prob=percentiles)
        expected = np.linspace(lo, hi, 20)
        np.testing.assert_array_equal(grid, expected)


@pytest.mark.parametrize("features", [[3], [1, 2]])
def test_pdp_of_a_table_larger_than_a_batch(features):
    # A table past one batch (2,100 x 2,048 cells) is copied once and scored at
    # every grid point in one call each, only the perturbed columns rewritten
    # from one point to the next.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(2_100, 2_048))
    calls = []

    def f(T):
        return T[:, 1] * T[:, 2] + np.sin(T[:, 3]) + T[:, 4]

    def predict(T):
        calls.append(len(T))
        return f(T)

    ours = partial_dependence(X, predict, features, grid_resolution=4)
    grids = ours["grid_values"]
    expected = np.empty([len(g) for g in grids])
    for idx in np.ndindex(*expected.shape):
        Z = X.copy()
        for col, g, k in zip(features, grids, idx):
            Z[:, col] = g[k]
        expected[idx] = np.mean(f(Z))
    np.testing.assert_allclose(ours["average"], expected.reshape(ours["average"].shape), rtol=1e-12)
    assert calls == [len(X)] * expected.size


def test_explanations_call_the_model_on_the_cpus_the_packages_workers_would_take(monkeypatch):
    from threadpoolctl import threadpool_info
    seen = []

    def predict(T):
        seen.append({pool["num_threads"] for pool in threadpool_info()})
        return T.sum(axis=1)

    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    partial_dependence(np.random.default_rng(0).normal(size=(50, 3)), predict, [0], grid_resolution=3)
    assert seen and all(threads <= {1, 2} for threads in seen)


EXPLANATIONS = {
    "pfi": lambda ds, m: PFIExplainer(ds, m).run(n_repeats=2),
    "ale": lambda ds, m: ALEExplainer(ds, m).run("x1"),
    "pdp": lambda ds, m: PDPExplainer(ds, m).run("x2", grid_resolution=4),
    "hstatistic": lambda ds, m: HStatistics(ds, m).run(["x1", "x2"], grid_resolution=3),
    "lime": lambda ds, m: LIMEExplainer(ds, m).run(sample_index=0),
    "shap": lambda ds, m: SHAPExplainer(ds, m).run(sample_index=0, baseline_sample_size=10),
}


@pytest.mark.parametrize("explain", list(EXPLANATIONS))
def test_every_explainer_calls_the_model_on_the_cpus_the_packages_workers_would_take(reg_data, monkeypatch, explain):
    # Run on its own, outside the suite, each explainer calls the model with its library's thread pools
    # (BLAS, OpenMP) at the package's share: OMP_NUM_THREADS, set by the user, is kept as it is.
    from threadpoolctl import threadpool_info
    seen = []

    def predict(X):
        seen.append({pool["num_threads"] for pool in threadpool_info()})
        return linear(X)

    model = velkor_arbitrary_regressor(predict, name="noted")
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    EXPLANATIONS[explain](reg_data, model)
    assert seen and all(threads == {1} for threads in seen), seen


def _threads_of_other_processes_running():
    """Runnable threads on the machine less those of this process, read as the kernel reports them."""
    with open("/proc/loadavg") as f:
        running = int(f.read().split()[3].split("/")[0])
    own = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                own += f.read().rsplit(")", 1)[1].split()[0] == "R"
        except OSError:
            pass
    return max(0, running - own)


def test_a_model_gets_the_cpus_that_threads_of_its_own_process_keep_busy(monkeypatch):
    # A BLAS pool spins for a while after its last call, and those threads take the next call at once: the
    # running threads of the calling process are not other processes' work, and the model keeps their CPUs.
    # Other processes (the suite's other workers) may hold the CPUs for a while: only the calls made while
    # they left two CPUs open say anything, and the test waits for a few of those.
    from threadpoolctl import threadpool_info
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    cpus = len(os.sched_getaffinity(0))
    online = os.sysconf("SC_NPROCESSORS_ONLN")
    if cpus < 2:
        pytest.skip("needs two CPUs")
    stop = threading.Event()
    data = bytes(1 << 28)

    def spin():  # hashing a long buffer runs without the interpreter lock
        while not stop.is_set():
            hashlib.sha256(data)

    seen = []

    def predict(T):
        seen[-1].append(max(pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "blas"))
        seen[-1].append(_threads_of_other_processes_running())
        return T.sum(axis=1)

    spinners = [threading.Thread(target=spin) for _ in range(cpus - 1)]
    for t in spinners:
        t.start()
    quiet = []
    try:
        time.sleep(0.2)
        deadline = time.monotonic() + 20
        while len(quiet) < 5 and time.monotonic() < deadline:
            seen.append([_threads_of_other_processes_running()])
            partial_dependence(np.random.default_rng(0).normal(size=(50, 3)), predict, [0], grid_resolution=3)
            before, threads, after = seen[-1][:3]
            if max(before, after) <= online - 2:
                quiet.append(threads)
    finally:
        stop.set()
        for t in spinners:
            t.join()
    if not quiet:
        pytest.skip("other processes kept all but one CPU busy throughout")
    assert max(quiet) >= 2, (quiet, seen)


def test_pdp_refuses_percentiles_that_meet_as_scikit_learn_does():
    X = np.column_stack([np.r_[np.zeros(300), np.arange(1.0, 101.0)], np.arange(400.0)])
    with pytest.raises(ValueError, match="percentiles are too close to each other"):
        partial_dependence(X, lambda T: T.sum(axis=1), [0], percentiles=(0.1, 0.5))
    assert len(partial_dependence(X, lambda T: T.sum(axis=1), [0], percentiles=(0.1, 0.9))["grid_values"][0]) == 20


def test_pdp_of_a_pair_and_of_every_feature(reg_data, lin_model):
    test = PDPExplainer(reg_data, lin_model)
    pair = test.run(("c", "x1"), grid_resolution=5)
    g1, g2 = pair.value["Value"]
    effect = pair.value["Effect"]
    assert pair.table.index.name == "x1" and len(g2) == 3 and effect.shape == (5, 3)
    # Additive: the surface is the sum of its margins.
    np.testing.assert_allclose(effect - effect[:, :1] - effect[:1, :] + effect[0, 0], 0, atol=1e-12)
    every = test.run()
    assert list(every.options) == NAMES and len(every.value) == 4
    with pytest.raises(ValueError, match="percentiles"):
        test.run("x1", percentiles=(0.9, 0.1))
    with pytest.raises(InvalidArgument):
        test.run("x9")


@pytest.mark.parametrize("call, message", [
    (lambda X, f: partial_dependence(X, f, [0], grid_resolution=2 ** 63), "grid_resolution must be at most"),
    (lambda X, f: partial_dependence(X, f, [0], grid_resolution=0), "grid_resolution must be at least 1, got 0"),
    (lambda X, f: ale(pd.DataFrame(X, columns=["a", "b"]), f, ["a"], grid_size=2 ** 64), "grid_size must be at most"),
    (lambda X, f: ale(pd.DataFrame(X, columns=["a", "b"]), f, ["a"], grid_size=-1), "grid_size must be at least 1"),
    (lambda X, f: ale(pd.DataFrame(X, columns=["a", "b"]), f, ["a", "b"], grid_size=101),
     re.escape(f"grid_size must be at most 100, got 101 ({PAIR_ALE})")),
    (lambda X, f: partial_dependence(X, f, [0, 1], grid_resolution=101),
     re.escape(f"grid_resolution must be at most 100, got 101 ({PAIR_PDP})")),
])
def test_sizes_beyond_64_bits_or_below_one_are_value_errors(call, message):
    """These surfaced as RuntimeError: std::bad_cast."""
    X = np.random.default_rng(0).normal(size=(20, 2))
    with pytest.raises(ValueError, match=message):
        call(X, lambda rows: np.asarray(rows, dtype=float).sum(axis=1))


# ---------------------------------------------------------------- H-statistic


@pytest.fixture(scope="module")
def centred_data():
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"a": rng.uniform(-1, 1, 800), "b": rng.uniform(-1, 1, 800), "d": rng.uniform(-1, 1, 800)})
    df["y"] = df.a * df.b
    return dataset(df, "centred")


@pytest.mark.parametrize("f, expected", [
    (lambda T: T[:, 0] * T[:, 1], {("a", "b"): 1.0, ("a", "d"): 0.0, ("b", "d"): 0.0}),
    (lambda T: np.exp(T[:, 0]) + T[:, 1] ** 3 - T[:, 2], {("a", "b"): 0.0, ("a", "d"): 0.0, ("b", "d"): 0.0}),
])
def test_h_statistic_of_additive_and_product_models(centred_data, f, expected):
    model = velkor_arbitrary_regressor(lambda X: f(np.asarray(X, float)), name="m")
    result = HStatistics(centred_data, model).run()
    pairs = list(zip(result.value["Feature1"], result.value["Feature2"]))
    assert pairs == list(expected)
    np.testing.assert_allclose(result.value["H-statistic"], list(expected.values()), atol=0.05)
    assert list(result.table.columns) == ["Feature1", "Feature2", "H-statistic"]
    assert result.options["title"]["text"] == "Friedman's H-statistic"


def test_h_statistic_feature_forms(centred_data):
    model = velkor_arbitrary_regressor(lambda X: np.asarray(X, float)[:, 0] * np.asarray(X, float)[:, 1])
    test = HStatistics(centred_data, model)
    one = test.run("b")
    assert list(zip(one.value["Feature1"], one.value["Feature2"])) == [("a", "b"), ("b", "d")]
    explicit = test.run([("d", "a")])
    assert list(zip(explicit.value["Feature1"], explicit.value["Feature2"])) == [("d", "a")]
    with pytest.raises(InvalidArgument):
        test.run(["a", "zz"])


# ---------------------------------------------------------------- SHAP


def test_shap_of_a_linear_model_against_a_baseline_row(reg_data, lin_model):
    result = SHAPExplainer(reg_data, lin_model).run(sample_index=-1, baseline_sample_index=3)
    x = reg_data.get_X_y_data(dataset="test")[0][-1]
    b = reg_data.get_X_y_data(dataset="train")[0][3]
    np.testing.assert_allclose(result.value["Effect"], W * (x - b), atol=1e-10)
    assert result.value["Effect"].sum() == pytest.approx(linear(x[None])[0] - linear(b[None])[0], abs=1e-10)
    np.testing.assert_array_equal(result.value["Value"], x)
    assert list(result.table.columns) == ["Name", "Value", "Effect"]
    bars = result.options["series"][0]
    assert bars["x_value"][-1] == NAMES[int(np.argmax(np.abs(W * (x - b))))]
    assert result.inputs == {"baseline_dataset": "train", "baseline_sample_index": 3, "baseline_sample_size": 500,
                             "dataset": "test", "random_state": 0, "sample_index": -1}


@pytest.mark.parametrize("layout", ["array", "list"])
def test_shap_of_a_classifier_explains_class_one(clf_data, logit_model, monkeypatch, layout):
    import shap
    if layout == "list":  # the layout of shap releases that return one vector per output
        original = shap.KernelExplainer.shap_values

        def per_output(self, X, **kwargs):
            values = np.asarray(original(self, X, **kwargs))
            return [values[:, k] for k in range(values.shape[1])]

        monkeypatch.setattr(shap.KernelExplainer, "shap_values", per_output)
    result = SHAPExplainer(clf_data, logit_model).run(sample_index=5, baseline_sample_index=0)
    x = clf_data.get_X_y_data(dataset="test")[0][5]
    b = clf_data.get_X_y_data(dataset="train")[0][0]
    p = logit_model.predict_proba(np.vstack([x, b]))[:, 1]
    assert result.value["Effect"].sum() == pytest.approx(p[0] - p[1], abs=1e-8)
    assert result.value["Effect"][2] == pytest.approx(0.0, abs=1e-12)  # x3 plays no part


def test_shap_background_sample(reg_data, lin_model):
    test = SHAPExplainer(reg_data, lin_model)
    first = test.run(sample_index=2, baseline_sample_size=40, random_state=1).value["Effect"]
    np.random.seed(9)
    again = test.run(sample_index=2, baseline_sample_size=40, random_state=1).value["Effect"]
    np.testing.assert_allclose(first, again)
    with pytest.raises(IndexError):
        test.run(sample_index=300)
    with pytest.raises(TypeError, match=r"'sample_index' has incorrect type \(expected int, got bool\)"):
        test.run(sample_index=True)


# ---------------------------------------------------------------- LIME


def test_lime_of_a_linear_model_recovers_its_coefficients(reg_data, lin_model):
    numeric = velkor_arbitrary_regressor(lambda X: np.asarray(X, float)[:, :3] @ W[:3] + 1.0, name="numeric")
    test = LIMEExplainer(reg_data, numeric)
    result = test.run(sample_index=4)
    np.testing.assert_allclose(result.value["Coefficient"][:3], W[:3], rtol=1e-6, atol=1e-9)
    assert abs(result.value["Coefficient"][3]) < 1e-9
    X = reg_data.get_X_y_data(dataset="test")[0]
    np.testing.assert_allclose(result.value["Effect"][:3], W[:3] * (X[4, :3] - X[:, :3].mean(axis=0)), rtol=1e-6,
                               atol=1e-9)
    raw = test.run(sample_index=4, centered=False)
    np.testing.assert_allclose(raw.value["Effect"][:3], W[:3] * X[4, :3], rtol=1e-6, atol=1e-9)
    assert list(result.table.columns) == ["Name", "Value", "Coefficient", "Effect"]
    assert result.options["title"]["text"] == "LIME"
    assert result.inputs == {"centered": True, "dataset": "test", "random_state": 0, "sample_index": 4}
    # Seeded: the same call gives the same surrogate.
    cat = LIMEExplainer(reg_data, lin_model)
    np.testing.assert_array_equal(cat.run(random_state=3).value["Coefficient"],
                                  cat.run(random_state=3).value["Coefficient"])


def test_lime_on_a_table_with_text_categories(store):
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"a": rng.normal(size=200), "k": rng.choice(["u", "v"], 200)})
    df["y"] = 3 * df.a + (df.k == "v")
    ds = dataset(df, "text")
    model = velkor_arbitrary_regressor(lambda X: 3 * X[:, 0].astype(float) + (X[:, 1] == "v"), name="m")
    result = LIMEExplainer(ds, model).run(sample_index=0)
    coef = result.value["Coefficient"]
    own = ds.get_X_y_data(dataset="test")[0][0, 1]
    assert coef[0] == pytest.approx(3.0) and coef[1] == pytest.approx(1.0 if own == "v" else -1.0)
    pdp = PDPExplainer(ds, model).run("k")
    np.testing.assert_array_equal(pdp.value["Value"], ["u", "v"])
    assert np.diff(pdp.value["Effect"])[0] == pytest.approx(1.0)
