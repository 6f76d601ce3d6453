"""The segment robustness test: feature forms, the perturbed prediction matrix it reads,
its threshold, segment scores, batch results and errors.  Most cases run it on a stand-in
perturbation test whose prediction matrix is known."""
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.metrics import mean_squared_error, roc_auc_score

import velkor.vazuzovod.diagnose.slice_robustness as module
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.exceptions import InvalidArgument
from velkor.models.wrappers.sklearn import VkSKLearnClassifier, VkSKLearnRegressor
from velkor.vazuzovod.diagnose.robustness import RobustnessTest
from velkor.vazuzovod.diagnose.slice_robustness import SliceRobustness
from velkor.vazuzovod.utils.metric_tools import safe_mean_squared_error, safe_roc_auc_score
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

N = 300


class Linear(BaseEstimator, RegressorMixin):
    def fit(self, X, y):
        self.fitted_ = True
        return self

    def predict(self, X):
        return np.asarray(X, dtype=float) @ np.array([1.0, 0.5, 0.0])


class Logistic(BaseEstimator, ClassifierMixin):
    def fit(self, X, y):
        self.classes_ = np.array([0, 1])
        return self

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-np.asarray(X, dtype=float)[:, 0]))
        return np.column_stack([1 - p, p])

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    patch = pytest.MonkeyPatch()
    patch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
    yield
    patch.undo()


def frame(classification):
    rng = np.random.default_rng(0)
    a, c = rng.normal(size=N), rng.uniform(0, 10, N)
    b = rng.integers(0, 3, N)
    y = (rng.random(N) < 1 / (1 + np.exp(-2 * a))).astype(int) if classification else a + rng.normal(size=N)
    return pd.DataFrame({"A": a, "B": b, "C": c, "y": y})


@pytest.fixture(scope="module")
def regression(store):
    ds = WorkspaceDataset("reg")
    ds.load_dataframe(frame(False))
    ds.set_feature_type("B", "categorical")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = VkSKLearnRegressor(estimator=Linear(), name="linear").fit(*ds.get_X_y_data(dataset="train")[:2])
    return ds, model


@pytest.fixture(scope="module")
def classification(store):
    ds = WorkspaceDataset("cls")
    ds.load_dataframe(frame(True))
    ds.set_feature_type("B", "categorical")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = VkSKLearnClassifier(estimator=Logistic(), name="logistic").fit(*ds.get_X_y_data(dataset="train")[:2])
    return ds, model


class Perturbation:
    """Stands in for the perturbation test: hands back a known prediction matrix with ten
    columns (and one more that is not a prediction)."""
    calls = []
    matrix = None

    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model

    def run(self, **kwargs):
        Perturbation.calls.append(kwargs)
        score = {"Pred %d" % j: Perturbation.matrix[:, j] for j in range(Perturbation.matrix.shape[1])}
        score["label"] = np.zeros(len(Perturbation.matrix))
        return SimpleNamespace(value={kwargs["noise_levels"]: {"score": score}})


@pytest.fixture
def stand_in(monkeypatch):
    def install(ds, model, columns=10, seed=1):
        X, y, _ = ds.get_X_y_data(dataset="test")
        rng = np.random.default_rng(seed)
        base = model.predict_proba(X)[:, 1] if ds.task_type == "Classification" else model.predict(X)
        Perturbation.matrix = base[:, None] + rng.normal(scale=0.3, size=(len(y), columns))
        Perturbation.calls = []
        monkeypatch.setattr(module, "RobustnessTest", Perturbation)
        return X, y, Perturbation.matrix
    return install


def expected_score(scorer, y, matrix, rows, columns, weight=None):
    w = None if weight is None else weight[rows]
    return np.mean([scorer(y[rows], matrix[rows, j], sample_weight=w) for j in range(columns)])


def test_batch_of_every_feature(regression, stand_in):
    ds, model = regression
    X, y, matrix = stand_in(ds, model)
    result = SliceRobustness(ds, model).run(n_repeats=4)
    assert (result.key, result.data, result.model) == ("diagnose_slice_robustness", "reg", "linear")
    assert list(result.inputs) == ["bins", "dataset", "features", "method", "metric", "n_estimators", "n_repeats",
                                   "noise_levels", "perturb_features", "perturb_method", "random_state", "threshold"]
    assert result.inputs["features"] is None and result.inputs["metric"] is None
    assert list(result.options) == ["A", "B", "C"]
    features = [row["Feature"] for row in result.value]
    assert features == sorted(features, key="ABC".index) and set(features) == {"A", "B", "C"}
    threshold = expected_score(mean_squared_error, y, matrix, np.arange(len(y)), 4)
    for row in result.value:
        assert row["Threshold"] == pytest.approx(threshold)
        assert row["MSE"] == pytest.approx(expected_score(mean_squared_error, y, matrix, row["Sample_ID"], 4))
        assert row["Weak"] == (row["MSE"] >= row["Threshold"])
    table = result.table
    assert list(table.columns) == ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]
    assert list(table.index) == list(range(len(result.value)))
    scores = table["MSE"].dropna().to_numpy()
    assert np.all(np.diff(scores) <= 0)  # worst (highest MSE) first
    # The perturbation ran once, with seven keywords, the metric already defaulted.
    (call,) = Perturbation.calls
    assert call == {"dataset": "test", "perturb_features": None, "metric": "MSE", "n_repeats": 4,
                    "perturb_method": "normal", "noise_levels": 0.1, "random_state": 0}


@pytest.mark.parametrize("features, kind, sliced", [
    ("A", "one", ["A"]),
    (("A", "C"), "pair", ["A", "C"]),
    (("A", "A"), "one", ["A"]),
    ((("A",), ("B",), ("A",)), "batch", ["A", "B"]),
])
def test_feature_forms(regression, stand_in, features, kind, sliced):
    ds, model = regression
    stand_in(ds, model)
    result = SliceRobustness(ds, model).run(features=features, n_repeats=2)
    if kind == "batch":
        assert list(result.options) == sliced
    elif kind == "pair":
        assert "series" in result.options
        assert {(r["Feature1"], r["Feature2"]) for r in result.value} == {tuple(sliced)}
    else:
        assert "series" in result.options and {r["Feature"] for r in result.value} == set(sliced)


def test_threshold_is_the_mean_perturbed_score_of_the_whole_part(classification, stand_in):
    ds, model = classification
    X, y, matrix = stand_in(ds, model)
    # Columns beyond n_repeats are not read: spoil them.
    matrix[:, 3:] = np.nan
    result = SliceRobustness(ds, model).run(features="A", n_repeats=3, noise_levels=0.2)
    assert Perturbation.calls[0]["noise_levels"] == 0.2 and Perturbation.calls[0]["metric"] == "AUC"
    expected = np.mean([roc_auc_score(y, matrix[:, j]) for j in range(3)])
    assert all(row["Threshold"] == pytest.approx(expected) for row in result.value)
    assert result.table["AUC"].iloc[0] == result.table["AUC"].min()  # lowest AUC first
    given = SliceRobustness(ds, model).run(features="A", n_repeats=3, threshold=0)
    assert all(row["Threshold"] == 0 and row["Weak"] == (row["AUC"] <= 0) for row in given.value)


def test_segment_scorer():
    y = np.array([0.0, 1.0, 2.0, 3.0])
    P = np.array([[0.5, 1.0], [1.0, 1.0], [2.5, np.nan], [3.0, 3.0]])
    w = np.array([1.0, 2.0, 3.0, 4.0])
    score = SliceRobustness._get_score_func(safe_mean_squared_error)
    assert score is not SliceRobustness._get_score_func(safe_mean_squared_error)
    rows = np.array([0, 1, 3])
    assert score(rows, y=y, prediction=P) == pytest.approx(expected_score(mean_squared_error, y, P, rows, 2))
    assert score(rows, y, np.asfortranarray(P), w) == pytest.approx(
        expected_score(mean_squared_error, y, P, rows, 2, w))
    assert np.isnan(score(np.array([1, 2]), y=y, prediction=P))  # one repeat's NaN makes the mean NaN
    assert np.isnan(score(rows, y=y, prediction=np.zeros((4, 0))))
    # Any scorer: called once per column, on the segment's rows.
    seen = []
    plain = SliceRobustness._get_score_func(lambda t, p, sample_weight=None: seen.append(len(t)) or float(p.sum()))
    assert plain(rows, y, P) == pytest.approx((0.5 + 1 + 3 + 1 + 1 + 3) / 2) and seen == [3, 3]
    assert np.isnan(SliceRobustness._get_score_func(safe_roc_auc_score)(rows[:1], y=y, prediction=P))


def test_weighted_segments(store, stand_in):
    data = frame(False)
    data.insert(3, "w", np.linspace(1, 2, N))
    ds = WorkspaceDataset("weighted")
    ds.load_dataframe(data)
    ds.set_sample_weight("w")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = VkSKLearnRegressor(estimator=Linear(), name="linear").fit(*ds.get_X_y_data(dataset="train")[:2])
    X, y, matrix = stand_in(ds, model)
    weight = ds.get_X_y_data(dataset="test")[2]
    assert weight is not None and np.ptp(weight) > 0.5
    result = SliceRobustness(ds, model).run(features="C", n_repeats=2, method="quantile", bins=4)
    for row in result.value:
        assert row["MSE"] == pytest.approx(expected_score(mean_squared_error, y, matrix, row["Sample_ID"], 2, weight))


def test_end_to_end_matches_the_robustness_test(regression):
    ds, model = regression
    suite = WorkspaceVazuZovod(ds, model, name="slice-robustness")
    result = suite.diagnose_slice_robustness(features="B", n_repeats=3, noise_levels=0.3, random_state=4)
    value = RobustnessTest(ds, model).run(n_repeats=3, noise_levels=0.3, random_state=4).value[0.3]
    matrix = pd.DataFrame(value["score"]).to_numpy()
    y = ds.get_X_y_data(dataset="test")[1]
    assert result.value[0]["Threshold"] == pytest.approx(value["mean"])
    for row in result.value:
        assert row["MSE"] == pytest.approx(expected_score(mean_squared_error, y, matrix, row["Sample_ID"], 3))


@pytest.mark.parametrize("kwargs, argument, expected", [
    ({"n_repeats": 10.0}, "n_repeats", "int"),
    ({"n_repeats": True}, "n_repeats", "int"),
    ({"random_state": True}, "random_state", "int"),
    ({"dataset": None}, "dataset", "str"),
    ({"perturb_method": None}, "perturb_method", "str"),
    ({"n_estimators": np.int64(5)}, "n_estimators", "int"),
])
def test_type_errors_come_first(regression, stand_in, kwargs, argument, expected):
    ds, model = regression
    stand_in(ds, model)
    with pytest.raises(TypeError) as info:
        SliceRobustness(ds, model).run(**kwargs)
    assert str(info.value).startswith("Argument '%s' has incorrect type (expected %s, got " % (argument, expected))
    assert Perturbation.calls == []


class Proxy:
    """The dataset with another task type."""

    def __init__(self, ds):
        self._ds = ds
        self.task_type = "Ranking"

    def __getattr__(self, name):
        return getattr(self._ds, name)


@pytest.mark.parametrize("case, error, message, perturbed", [
    ({"method": "bogus"}, UnboundLocalError, "local variable 'bins_dict' referenced before assignment", True),
    ({"features": ("A", ("B",))}, UnboundLocalError, "local variable 'result' referenced before assignment", True),
    ({"features": "nope"}, InvalidArgument, "Feature 'nope' is not in the provided feature_names list.", False),
    ({"features": ("A", "B", "C")}, InvalidArgument, "features tuple must contain 1 or 2 elements.", False),
    ({"features": ["A"]}, InvalidArgument, "features must be a string, tuple, or None.", False),
    ({"task": "other"}, UnboundLocalError, "local variable 'prediction' referenced before assignment", False),
])
def test_errors(regression, stand_in, case, error, message, perturbed):
    ds, model = regression
    stand_in(ds, model)
    case = dict(case)
    dataset = Proxy(ds) if case.pop("task", None) else ds
    with pytest.raises(error) as info:
        SliceRobustness(dataset, model).run(metric="MSE", n_repeats=2, **case)
    assert str(info.value) == message
    assert len(Perturbation.calls) == int(perturbed)


def test_default_metric_must_be_text(regression, stand_in):
    ds, model = regression
    stand_in(ds, model)

    class Odd(SliceRobustness):
        REGRESSION_METRIC_DEFAULT = 5

    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        Odd(ds, model).run()
