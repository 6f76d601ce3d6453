"""The compare family end to end from the test suite: every comparison runs the
single-model test for each model and shows them side by side, and the segment
reliability comparison with its arguments, shared bins and errors."""
import json
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import velkor.vazuzovod.compare.slice_reliability as slice_reliability_module
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.wrappers.sklearn import VkSKLearnClassifier, VkSKLearnRegressor
from velkor.vazuzovod.compare.slice_reliability import CompareSliceReliability
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

N = 1200


class Linear(BaseEstimator, RegressorMixin):
    def fit(self, X, y):
        self.fitted_ = True
        return self

    def predict(self, X):
        return np.asarray(X, dtype=float) @ np.array([1.0, 0.3, 0.0])


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    patch = pytest.MonkeyPatch()
    patch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
    yield
    patch.undo()


def make_dataset(classification):
    rng = np.random.default_rng(0)
    a, b, c = rng.normal(size=N), rng.integers(0, 3, N), rng.uniform(0, 10, N)
    signal = a + 0.3 * b + np.sin(c)
    y = (signal + rng.normal(size=N) > 0.3).astype(int) if classification else signal + rng.normal(size=N) * (1 + a ** 2)
    ds = WorkspaceDataset("cls" if classification else "reg")
    ds.load_dataframe(pd.DataFrame({"A": a, "B": b, "C": c, "y": y}))
    ds.set_feature_type("B", "categorical")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


@pytest.fixture(scope="module")
def regression(store):
    ds = make_dataset(False)
    X, y, _ = ds.get_X_y_data(dataset="train")
    models = [VkSKLearnRegressor(estimator=Linear(), name="linear").fit(X, y),
              VkSKLearnRegressor(estimator=DecisionTreeRegressor(max_depth=4, random_state=0), name="tree").fit(X, y)]
    return ds, models, WorkspaceVazuZovod(ds, models=models, name="compare-tests")


@pytest.fixture(scope="module")
def classification(store):
    ds = make_dataset(True)
    X, y, _ = ds.get_X_y_data(dataset="train")
    models = [VkSKLearnClassifier(estimator=DecisionTreeClassifier(max_depth=d, random_state=0), name="depth-%d" % d)
              .fit(X, y) for d in (2, 5)]
    return ds, models, WorkspaceVazuZovod(ds, models=models, name="compare-tests")


def segment_scores(key):
    return lambda value: [row[key] for row in value]


# comparison, its keywords, the single-model test, what of a value is compared
CASES = [
    ("compare_accuracy_table", {}, "diagnose_accuracy_table", lambda v: v),
    ("compare_slicing_accuracy", {"features": "A"}, "diagnose_slicing_accuracy", segment_scores("MSE")),
    ("compare_slice_overfit", {"features": "B"}, "diagnose_slice_overfit", segment_scores("GAP")),
    ("compare_slice_reliability", {"features": "C"}, "diagnose_slice_reliability", segment_scores("Width")),
    ("compare_slice_robustness", {"features": "A", "n_repeats": 3}, "diagnose_slice_robustness",
     segment_scores("MSE")),
    ("compare_robustness", {"noise_levels": (0.1, 0.3), "n_repeats": 3}, "diagnose_robustness",
     lambda v: {k: e["mean"] for k, e in v.items()}),
    ("compare_reliability", {}, "diagnose_reliability", lambda v: (v["coverage"], v["avg_width"])),
    ("compare_resilience", {}, "diagnose_resilience", lambda v: {k: e["score"] for k, e in v.items()}),
]


@pytest.mark.parametrize("method, kwargs, single, part", CASES, ids=[c[0] for c in CASES])
def test_one_series_per_model_with_each_models_own_values(regression, method, kwargs, single, part):
    ds, models, suite = regression
    result = getattr(suite, method)(**kwargs)
    names = ["linear", "tree"]
    assert (result.key, result.data, result.model) == (method, "reg", names)
    assert list(result.value) == names
    for model in models:
        own = getattr(WorkspaceVazuZovod(ds, model, name="compare-tests"), single)(**kwargs)
        got, expected = part(result.value[model.name]), part(own.value)
        assert json.dumps(got, default=float, sort_keys=True) == json.dumps(expected, default=float, sort_keys=True)
    # One table, with every model in it, and one chart with a series per model.
    table = result.table
    labels = set(table.index) | set(table.columns.get_level_values(0))
    assert set(names) <= labels
    series = [s["name"] for s in result.options["series"] if s.get("name")]
    assert series == names
    suite.register(method, result)


def test_segment_tables_are_matched_segment_by_segment(regression):
    ds, models, suite = regression
    result = suite.compare_slicing_accuracy("C", method="quantile", bins=4)
    table = result.table
    assert list(table.columns) == [(m, c) for m in ("linear", "tree") for c in ("Feature", "Segment", "Size", "MSE")]
    assert table[("linear", "Segment")].tolist() == table[("tree", "Segment")].tolist()
    for name in ("linear", "tree"):
        assert table[(name, "MSE")].tolist() == [row["MSE"] for row in result.value[name]]


@pytest.mark.parametrize("method, kwargs", [
    ("compare_accuracy_table", {"metric": ("AUC", "ACC")}),
    ("compare_reliability", {}),
    ("compare_resilience", {"method": "outer-sample"}),
    ("compare_slice_reliability", {"features": "B", "metric": "coverage"}),
])
def test_classification(classification, method, kwargs):
    ds, models, suite = classification
    result = getattr(suite, method)(**kwargs)
    assert result.model == ["depth-2", "depth-5"] and list(result.value) == result.model
    assert [s["name"] for s in result.options["series"] if s.get("name")] == result.model
    if method == "compare_reliability":
        assert list(result.table.index) == result.model
        assert set(np.unique(result.value["depth-2"]["width"])) <= {0.0, 1.0, 2.0}


# ---------------------------------------------------------------------------
# Segment reliability comparison
# ---------------------------------------------------------------------------

class StandIn:
    """Stands in for the segment reliability test: records its construction and run."""
    built, runs = [], []

    def __init__(self, dataset=None, model=None):
        StandIn.built.append(model)

    def run(self, **kwargs):
        StandIn.runs.append(kwargs)
        rows = [{"Feature": "C", "Segment": "[0.00, 5.00)", "Size": 3, "Width": 1.0 + len(StandIn.runs),
                 "Weak": True, "Threshold": 1.5},
                {"Feature": "C", "Segment": "[5.00, 10.00]", "Size": 4, "Width": 2.0, "Weak": False, "Threshold": 1.5}]
        return SimpleNamespace(value=rows, table=pd.DataFrame(rows).iloc[::-1])


@pytest.fixture
def stand_in(monkeypatch):
    StandIn.built, StandIn.runs = [], []
    monkeypatch.setattr(slice_reliability_module, "SliceReliability", StandIn)


def test_every_model_runs_on_the_shared_bins(regression, stand_in):
    ds, models, _ = regression
    test = CompareSliceReliability(ds, models)
    assert (test.key, test.name) == ("compare_slice_reliability", "Slicing Reliability Comparison")
    result = test.run("C", test_size=0.3, alpha=1, bins=3)
    assert result.inputs == {"alpha": 1.0, "bins": 3, "features": "C", "max_depth": 5, "method": "uniform",
                             "metric": "width", "n_estimators": 1000, "random_state": 0, "test_dataset": "test",
                             "test_size": 0.3, "threshold": None, "train_dataset": "test"}
    assert isinstance(result.inputs["alpha"], float)
    assert StandIn.built == models
    first, second = StandIn.runs
    assert first["bins"] is second["bins"] and len(first["bins"]["C"]) == 4  # cut once, three bins
    assert first == {"features": ("C",), "train_dataset": "test", "test_dataset": "test", "test_size": 0.3,
                     "method": "precompute", "bins": first["bins"], "threshold": None, "metric": "width",
                     "alpha": 1.0, "max_depth": 5, "random_state": 0}
    # The tables lose "Weak" and "Threshold" and are joined row by row, by position.
    assert list(result.table.columns) == [(m, c) for m in ("linear", "tree") for c in ("Feature", "Segment", "Size",
                                                                                       "Width")]
    assert result.table[("linear", "Width")].tolist() == [2.0, 2.0] and result.table[("tree", "Width")].tolist() == [
        2.0, 3.0]
    assert result.value["linear"][0]["Width"] == 2.0 and result.value["tree"][0]["Width"] == 3.0
    assert [s["name"] for s in result.options["series"] if s.get("name")] == ["linear", "tree"]
    assert "markLine" not in json.dumps(result.options["series"])  # no threshold, no line


def test_a_later_model_of_the_same_name_replaces_the_entry(regression):
    ds, models, _ = regression
    twin = VkSKLearnRegressor(estimator=DecisionTreeRegressor(max_depth=2, random_state=0), name="linear")
    twin.fit(*ds.get_X_y_data(dataset="train")[:2])
    result = CompareSliceReliability(ds, [models[0], twin]).run(features="B", threshold=1.0)
    assert result.model == ["linear", "linear"] and list(result.value) == ["linear"]
    own = CompareSliceReliability(ds, [twin]).run(features="B", threshold=1.0)
    assert [r["Width"] for r in result.value["linear"]] == [r["Width"] for r in own.value["linear"]]
    assert list(result.table.columns.get_level_values(0).unique()) == ["linear"]
    chart = result.options
    ticks = chart["xAxis"][-1]["data"]
    assert all(isinstance(t, str) for t in ticks)  # categorical segments as text
    assert "markLine" in json.dumps(chart["series"])


class Proxy:
    def __init__(self, ds, task="Ranking"):
        self._ds, self.task_type = ds, task

    def __getattr__(self, name):
        return getattr(self._ds, name)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "run() takes at least 2 positional arguments (1 given)"),
    ((), {"metric": "width"}, TypeError, "run() takes at least 2 positional arguments (1 given)"),
    (("C",) + (1,) * 12, {}, TypeError, "run() takes at most 13 positional arguments (14 given)"),
    ((["A", "C"],), {}, TypeError, "Argument 'features' has incorrect type (expected str, got list)"),
    ((None,), {}, TypeError, "Argument 'features' has incorrect type (expected str, got NoneType)"),
    (("C",), {"n_estimators": True}, TypeError, "Argument 'n_estimators' has incorrect type (expected int, got bool)"),
    (("C",), {"train_dataset": 1, "test_size": "x"}, TypeError, "must be real number, not str"),
    (("C",), {"other": 1}, TypeError, "run() got an unexpected keyword argument 'other'"),
    (("nope",), {}, ValueError, "'nope' is not in list"),
    (("C",), {"metric": "Width"}, ValueError, "metric should be 'width' or 'coverage'; got 'Width'."),
])
def test_argument_errors(regression, args, kwargs, error, message):
    ds, models, _ = regression
    with pytest.raises(error) as info:
        CompareSliceReliability(ds, models).run(*args, **kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize("case, error, message, built, ran", [
    ({"method": "bogus"}, UnboundLocalError, "local variable 'bins_dict' referenced before assignment", 1, 0),
    ({"metric": "bogus"}, UnboundLocalError, "local variable 'metric_name' referenced before assignment", 1, 1),
    ({"models": []}, IndexError, "list index out of range", 0, 0),
    ({"task": True}, UnboundLocalError, "local variable 'prediction' referenced before assignment", 0, 0),
])
def test_unbound_names_after_the_documented_steps(regression, stand_in, case, error, message, built, ran):
    ds, models, _ = regression
    case = dict(case)
    dataset = Proxy(ds) if case.pop("task", None) else ds
    test = CompareSliceReliability(dataset, case.pop("models", models))
    with pytest.raises(error) as info:
        test.run("C", **case)
    assert str(info.value) == message
    assert (len(StandIn.built), len(StandIn.runs)) == (built, ran)


def test_compare_needs_a_model(regression):
    ds, models, _ = regression
    with pytest.raises(ValueError, match="^There is no model to compare.$"):
        WorkspaceVazuZovod(ds, models=[], name="compare-tests").compare_reliability()
