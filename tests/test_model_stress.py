"""The model stress tests end to end from the test suite: robustness to perturbed inputs,
conformal reliability (whole part and per segment) and resilience on the worst samples,
on fixtures whose noise is known and on the built-in data sets."""
import json

import numpy as np
import pandas as pd
import pytest
from scipy.special import expit
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_squared_error, roc_auc_score
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.wrappers.sklearn import VkSKLearnClassifier, VkSKLearnRegressor
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

DATA_INFO_KEYS = ["dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2"]


class FirstColumn(BaseEstimator, RegressorMixin):
    """The true mean of the fixtures: reads column 0 only."""

    def fit(self, X, y):
        self.fitted_ = True
        return self

    def predict(self, X):
        return np.asarray(X)[:, 0].astype(float)


class FirstColumnProba(BaseEstimator, ClassifierMixin):
    """The true class-1 probability of the classification fixture, expit(2 x0)."""

    def fit(self, X, y):
        self.classes_ = np.array([0, 1])
        return self

    def predict_proba(self, X):
        p = expit(2 * np.asarray(X)[:, 0].astype(float))
        return np.column_stack([1 - p, p])

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)


class Recorder(BaseEstimator, RegressorMixin):
    """Keeps every matrix it is asked to predict."""

    def fit(self, X, y):
        self.seen_ = []
        return self

    def predict(self, X):
        self.seen_.append(np.array(X, copy=True))
        return np.nan_to_num(np.asarray(X)[:, 0].astype(float))


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    patch = pytest.MonkeyPatch()
    patch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
    yield
    patch.undo()


def noisy_frame(n, seed=0):
    """y = x0 + noise whose spread grows with |x1| (0.5 at x1 = 0, 2 at |x1| = 1)."""
    rng = np.random.default_rng(seed)
    x0, x1 = rng.uniform(-2, 2, n), rng.uniform(-1, 1, n)
    return pd.DataFrame({"x0": x0, "x1": x1, "y": x0 + rng.normal(size=n) * (0.5 + 1.5 * np.abs(x1))})


def dataset_of(frame, name, test_ratio=0.5):
    ds = WorkspaceDataset(name)
    ds.load_dataframe(frame)
    ds.set_random_split(test_ratio=test_ratio, random_state=0)
    return ds


@pytest.fixture(scope="module")
def noisy(store):
    ds = dataset_of(noisy_frame(40000), "noisy")
    model = VkSKLearnRegressor(estimator=FirstColumn(), name="truth").fit(*ds.get_X_y_data(dataset="train")[:2])
    return ds, model, WorkspaceVazuZovod(ds, model, name="stress-tests")


@pytest.fixture(scope="module")
def small(store):
    ds = dataset_of(noisy_frame(2000, seed=1), "small")
    model = VkSKLearnRegressor(estimator=FirstColumn(), name="truth").fit(*ds.get_X_y_data(dataset="train")[:2])
    return ds, model, WorkspaceVazuZovod(ds, model, name="stress-tests")


@pytest.fixture(scope="module")
def binary(store):
    rng = np.random.default_rng(2)
    n = 40000
    x0, x1 = rng.normal(size=n), rng.normal(size=n)
    y = (rng.random(n) < expit(2 * x0)).astype(int)
    ds = dataset_of(pd.DataFrame({"x0": x0, "x1": x1, "y": y}), "binary")
    assert ds.task_type == "Classification"
    model = VkSKLearnClassifier(estimator=FirstColumnProba(), name="truth").fit(*ds.get_X_y_data(dataset="train")[:2])
    return ds, model, WorkspaceVazuZovod(ds, model, name="stress-tests")


def check_data_info(info, part, first, universe):
    assert list(info) == DATA_INFO_KEYS
    assert info["dataset1"] == info["dataset2"] == part and info["name1"] != info["name2"]
    idx1, idx2 = info["sample_idx1"], info["sample_idx2"]
    assert all(isinstance(i, int) for i in idx1 + idx2)
    assert len(idx1) == first and set(idx1).isdisjoint(idx2) and sorted(idx1 + idx2) == sorted(universe)
    json.dumps(info)


# ---------------------------------------------------------------------------
# Robustness
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("perturb_method", ["normal", "quantile"])
def test_robustness_falls_with_noise_on_a_used_feature_and_stays_flat_on_an_ignored_one(small, perturb_method):
    ds, model, suite = small
    levels = (0.1, 0.2, 0.3, 0.4)
    X, y, _ = ds.get_X_y_data(dataset="test")
    clean = mean_squared_error(y, X[:, 0])
    used = suite.diagnose_robustness(perturb_features="x0", perturb_method=perturb_method, noise_levels=levels)
    means = used.table.set_index("Noise Level")["MSE"]
    assert list(means.index) == [0.0, *levels] and means[0.0] == pytest.approx(clean)
    assert np.all(np.diff(means.to_numpy()) > 0)
    ignored = suite.diagnose_robustness(perturb_features=("x1",), perturb_method=perturb_method, noise_levels=levels)
    assert np.allclose(ignored.table["MSE"], clean, rtol=0, atol=1e-12)
    assert np.allclose(ignored.table["Std"], 0)


def test_robustness_value_holds_every_copy_and_its_metric(small):
    ds, model, suite = small
    X, y, _ = ds.get_X_y_data(dataset="test")
    result = suite.diagnose_robustness(threshold=0.25, n_repeats=4, noise_levels=(0.5, 0.2))
    assert (result.key, result.data, result.model) == ("diagnose_robustness", "small", "truth")
    assert list(result.value) == [0.5, 0.2]
    for level, entry in result.value.items():
        assert list(entry) == ["score", "metric_values", "mean", "std", "data_info"]
        frame = pd.DataFrame(entry["score"])
        assert list(frame) == ["Pred 0", "Pred 1", "Pred 2", "Pred 3"] and len(frame) == len(y)
        scores = [mean_squared_error(y, frame[c]) for c in frame]
        assert entry["metric_values"] == pytest.approx(scores)
        assert (entry["mean"], entry["std"]) == pytest.approx((np.mean(scores), np.std(scores)))
        # The least robust quarter: the rows whose predictions moved the most.
        change = np.abs(frame.to_numpy() - X[:, [0]]).mean(axis=1)
        info = entry["data_info"]
        check_data_info(info, "test", round(0.25 * len(y)), range(len(y)))
        assert change[info["sample_idx1"]].min() >= change[info["sample_idx2"]].max()
    assert result.table["Noise Level"].tolist() == [0.0, 0.2, 0.5]
    assert result.options["series"]
    json.dumps(result.value, cls=__import__("velkor.utils.helper", fromlist=["NumpyEncoder"]).NumpyEncoder)


def test_robustness_is_reproducible_by_its_seed(small):
    _, _, suite = small
    a, b = (suite.diagnose_robustness(n_repeats=3, random_state=7).value[0.1]["score"] for _ in range(2))
    c = suite.diagnose_robustness(n_repeats=3, random_state=8).value[0.1]["score"]
    assert all(np.array_equal(a[k], b[k]) for k in a)
    assert not np.array_equal(a["Pred 0"], c["Pred 0"])


def test_robustness_on_classification_lowers_the_auc(binary):
    ds, model, suite = binary
    result = suite.diagnose_robustness(perturb_features="All Features", noise_levels=(0.5, 1.0), n_repeats=3)
    aucs = result.table.set_index("Noise Level")["AUC"]
    X, y, _ = ds.get_X_y_data(dataset="test")
    assert aucs[0.0] == pytest.approx(roc_auc_score(y, expit(2 * X[:, 0])))
    assert aucs[0.0] > aucs[0.5] > aucs[1.0]


@pytest.fixture
def recorded(store):
    """A part with a missing number, a categorical column of numbers and one of texts."""
    rng = np.random.default_rng(3)
    n = 4000
    num = rng.normal(5, 2, n)
    num[:40] = np.nan
    frame = pd.DataFrame({"num": num, "code": rng.integers(0, 3, n), "text": rng.choice(["a", "b", "c"], n),
                          "other": rng.normal(size=n), "y": rng.normal(size=n)})
    ds = WorkspaceDataset("recorded")
    ds.load_dataframe(frame)
    ds.set_feature_type("code", "categorical")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


@pytest.mark.parametrize("texts", [False, True])
@pytest.mark.parametrize("perturb_method", ["normal", "quantile"])
def test_perturbed_copies(recorded, texts, perturb_method):
    ds = recorded
    if not texts:
        ds.set_inactive_features(["text"])
    X, y, _ = ds.get_X_y_data(dataset="test")
    assert (X.dtype == object) == texts
    model = VkSKLearnRegressor(estimator=Recorder(), name="recorder").fit(X, y)
    level, repeats = 0.3, 5
    WorkspaceVazuZovod(ds, model, name="stress-tests").diagnose_robustness(
        perturb_features=("num", "code") + (("text",) if texts else ()), perturb_method=perturb_method,
        noise_levels=level, n_repeats=repeats)
    seen = model.estimator.seen_
    assert pd.DataFrame(seen[0]).equals(pd.DataFrame(X))  # the unperturbed part first
    copies = np.concatenate(seen[1:])
    assert len(copies) == repeats * len(y)
    names = ds.feature_names
    original = np.tile(X, (repeats, 1))
    col = {name: names.index(name) for name in names}
    num, base = copies[:, col["num"]].astype(float), original[:, col["num"]].astype(float)
    assert np.array_equal(np.isnan(num), np.isnan(base))  # missing values stay missing
    shift = (num - base)[~np.isnan(base)]
    if perturb_method == "normal":
        assert np.std(shift) == pytest.approx(level * np.nanstd(X[:, col["num"]].astype(float)), rel=0.05)
    else:
        assert np.nanmin(num) >= np.nanmin(base) and np.nanmax(num) <= np.nanmax(base)
        assert np.mean(shift != 0) > 0.9
    for name in ("code", "text") if texts else ("code",):
        values, before = copies[:, col[name]], original[:, col[name]]
        assert set(values) == set(before)  # levels are resampled, never invented
        assert 0.1 < np.mean(values != before) < level
    assert np.array_equal(copies[:, col["other"]].astype(float), original[:, col["other"]].astype(float))
    ds.set_active_features(names + (["text"] if not texts else []))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"perturb_method": "uniform"}, ValueError, "perturb_method should be 'normal' or 'quantile'"),
    ({"threshold": 1.5}, ValueError, "threshold must lie in [0, 1]"),
    ({"threshold": None}, TypeError, "must be real number"),
    ({"noise_levels": -0.1}, ValueError, "A noise level must be a finite number of at least 0"),
    ({"noise_levels": ()}, ValueError, "noise_levels holds no level"),
    ({"noise_levels": "0.1"}, ValueError, "noise_levels must be a number or a tuple of numbers"),
    ({"perturb_features": "nope"}, ValueError, "perturb_features names 'nope'"),
    ({"n_repeats": 0}, ValueError, "n_repeats must be at least 1"),
    ({"n_repeats": 2 ** 63}, ValueError, "n_repeats must be at most 10000"),  # was a bad cast
    ({"n_repeats": 10 ** 9}, ValueError, "n_repeats must be at most 10000, got 1000000000"),  # was out of memory
    ({"n_repeats": True}, TypeError, "Argument 'n_repeats' has incorrect type (expected int, got bool)"),
    ({"metric": "RMSE"}, ValueError, "Invalid metric name encountered."),
])
def test_robustness_errors(small, kwargs, error, message):
    with pytest.raises(error) as info:
        small[2].diagnose_robustness(**kwargs)
    assert message in str(info.value)


# ---------------------------------------------------------------------------
# Reliability
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("alpha", [0.1, 0.2])
def test_conformal_coverage_on_known_noise(noisy, alpha):
    ds, model, suite = noisy
    result = suite.diagnose_reliability(alpha=alpha)
    value = result.value
    assert abs(value["coverage"] - (1 - alpha)) < 0.02
    assert value["expected_coverage"] == pytest.approx(1 - alpha)
    X, y, _ = ds.get_X_y_data(dataset="test")
    rows = value["sample_idx"]
    # Calibration and evaluation rows split the part; every interval is centred on the prediction.
    assert len(rows) == len(y) - round(0.5 * len(y)) and np.all(np.diff(rows) > 0)
    assert np.allclose((value["lower"] + value["upper"]) / 2, X[rows, 0])
    covered = (value["lower"] <= y[rows]) & (y[rows] <= value["upper"])
    assert np.array_equal(covered, value["covered"] == 1) and value["coverage"] == pytest.approx(covered.mean())
    # The intervals follow the noise: wider where |x1| is large.
    wide = np.abs(X[rows, 1]) > 0.5
    assert value["width"][wide].mean() > 1.4 * value["width"][~wide].mean()
    table = result.table.iloc[0]
    assert (table["Coverage"], table["Average Width"]) == pytest.approx((value["coverage"], value["width"].mean()))


def test_reliability_worst_ratio_names_the_widest_intervals(noisy):
    ds, model, suite = noisy
    value = suite.diagnose_reliability(width_threshold=0.2, train_dataset="train", test_dataset="test").value
    n = len(ds.get_X_y_data(dataset="test")[1])
    assert np.array_equal(value["sample_idx"], np.arange(n))  # another part: all of it is evaluated
    info = value["data_info"]
    check_data_info(info, "test", round(0.2 * n), range(n))
    width = value["width"]
    assert width[info["sample_idx1"]].min() >= width[info["sample_idx2"]].max()
    assert value["width_cutoff"] == width[info["sample_idx1"]].min()


def test_reliability_prediction_sets_for_classification(binary):
    ds, model, suite = binary
    value = suite.diagnose_reliability(alpha=0.1).value
    assert abs(value["coverage"] - 0.9) < 0.02
    assert set(np.unique(value["width"])) <= {0.0, 1.0, 2.0} and "lower" not in value
    p = value["prediction"]
    both = value["width"] == 2
    # The widest sets are the most uncertain probabilities.
    info = value["data_info"]
    closeness = np.minimum(p, 1 - p)
    position = {r: i for i, r in enumerate(value["sample_idx"])}
    worst = [position[r] for r in info["sample_idx1"]]
    rest = [position[r] for r in info["sample_idx2"]]
    assert closeness[worst].min() >= closeness[rest].max()
    assert both.any() or value["width"].max() == 1


@pytest.mark.parametrize("kwargs, message", [
    ({"alpha": 0.0}, "alpha must lie in (0, 1)"),
    ({"test_size": 1}, "test_size must lie in (0, 1)"),
    ({"max_depth": 0}, "max_depth must be at least 1"),
    ({"max_depth": 2 ** 64}, "max_depth must be at most 9223372036854775807"),
    ({"width_threshold": -0.1}, "width_threshold must lie in [0, 1]"),
    ({"alpha": 0.0001}, "Too few calibration rows"),
])
def test_reliability_errors(small, kwargs, message):
    with pytest.raises(ValueError) as info:
        small[2].diagnose_reliability(**kwargs)
    assert message in str(info.value)


def test_slice_reliability_flags_the_noisy_segments(noisy):
    ds, model, suite = noisy
    bins = {"x1": [-1.0, -0.5, 0.0, 0.5, 1.0]}
    whole = suite.diagnose_reliability().value
    result = suite.diagnose_slice_reliability(features="x1", method="precompute", bins=bins)
    rows = result.value
    assert [r["Segment"] for r in rows] == ["[-1.00, -0.50)", "[-0.50, 0.00)", "[0.00, 0.50)", "[0.50, 1.00]"]
    assert [r["Weak"] for r in rows] == [True, False, False, True]
    assert rows[0]["Threshold"] == pytest.approx(whole["avg_width"])
    # Segments hold the evaluated rows, named by their position in the test part.
    ids = np.concatenate([r["Sample_ID"] for r in rows])
    assert np.array_equal(np.sort(ids), whole["sample_idx"])
    position = {r: i for i, r in enumerate(whole["sample_idx"])}
    for row in rows:
        at = [position[i] for i in row["Sample_ID"]]
        assert row["Width"] == pytest.approx(whole["width"][at].mean()) and row["Size"] == len(at)
    assert list(result.table.columns) == ["Feature", "Segment", "Size", "Width", "Threshold", "Weak"]
    assert result.table["Segment"].tolist() == [r["Segment"] for r in rows]  # segment order

    coverage = suite.diagnose_slice_reliability(metric="coverage")
    assert set(coverage.options) == {"x0", "x1"}
    assert all(abs(r["Coverage"] - 0.9) < 0.08 for r in coverage.value if r["Size"] > 500)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"metric": "Width"}, ValueError, "metric should be 'width' or 'coverage'"),
    ({"method": "bad"}, ValueError, "'method' should be one of"),
    ({"metric": None}, TypeError, "Argument 'metric' has incorrect type (expected str, got NoneType)"),
])
def test_slice_reliability_errors(small, kwargs, error, message):
    with pytest.raises(error) as info:
        small[2].diagnose_slice_reliability(**kwargs)
    assert message in str(info.value)


# ---------------------------------------------------------------------------
# Resilience
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"])
def test_resilience_worst_samples_score_below_the_whole_part(small, method):
    ds, model, suite = small
    X, y, _ = ds.get_X_y_data(dataset="test")
    whole = mean_squared_error(y, X[:, 0])
    result = suite.diagnose_resilience(method=method)
    assert list(result.value) == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert result.value[0.3] is result.value[float("0.3")]
    n = len(y)
    for share, entry in result.value.items():
        rows = entry["data_info"]["sample_idx1"]
        check_data_info(entry["data_info"], "test", round(share * n), range(n))
        assert entry["size"] == len(rows)
        assert entry["score"] == pytest.approx(mean_squared_error(y[rows], X[rows, 0]))
    assert result.value[0.1]["score"] > 1.3 * whole
    table = result.table.set_index("Worst Ratio")["MSE"]
    assert table[1.0] == pytest.approx(whole) and len(table) == 10
    if method == "worst-sample":
        assert np.all(np.diff(table.to_numpy()) < 0)


def test_resilience_on_classification_and_given_shares(binary):
    ds, model, suite = binary
    X, y, _ = ds.get_X_y_data(dataset="test")
    result = suite.diagnose_resilience(alphas=(0.25, 1))
    assert list(result.value) == [0.25, 1.0]
    assert result.value[0.25]["score"] < roc_auc_score(y, expit(2 * X[:, 0])) == pytest.approx(
        result.value[1.0]["score"])
    assert result.table["Worst Ratio"].tolist() == [0.25, 1.0]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"method": "best-sample"}, ValueError, "method should be one of 'worst-sample'"),
    ({"alphas": [0.1]}, TypeError, "Argument 'alphas' has incorrect type (expected tuple, got list)"),
    ({"alphas": (0,)}, ValueError, "Every share of alphas must lie in (0, 1]"),
    ({"n_clusters": 0}, ValueError, "n_clusters must be at least 1"),
    ({"n_clusters": 2 ** 63}, ValueError, "n_clusters must be at most 9223372036854775807"),
])
def test_resilience_errors(small, kwargs, error, message):
    with pytest.raises(error) as info:
        small[2].diagnose_resilience(**kwargs)
    assert message in str(info.value)


# ---------------------------------------------------------------------------
# The built-in data sets
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module", params=["BikeSharing", "MockLending"])
def builtin(request, store):
    ds = WorkspaceDataset(request.param)
    ds.load(request.param)
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    if ds.task_type == "Regression":
        model = VkSKLearnRegressor(estimator=DecisionTreeRegressor(max_depth=6, random_state=0), name="tree")
    else:
        model = VkSKLearnClassifier(estimator=DecisionTreeClassifier(max_depth=6, random_state=0), name="tree")
    model.fit(X, y)
    return ds, WorkspaceVazuZovod(ds, model, name="stress-tests")


@pytest.mark.parametrize("method, kwargs", [
    ("diagnose_robustness", {"noise_levels": (0.1, 0.2), "n_repeats": 3}),
    ("diagnose_reliability", {}),
    ("diagnose_resilience", {"method": "hard-sample"}),
    ("diagnose_slice_reliability", {"features": ("hr",)}),
    ("diagnose_slice_robustness", {"n_repeats": 2}),
])
def test_builtin_data_sets(builtin, method, kwargs):
    ds, suite = builtin
    if kwargs.get("features") == ("hr",) and "hr" not in ds.feature_names:
        kwargs = {"features": ds.feature_names[0]}
    result = getattr(suite, method)(**kwargs)
    assert result.key == method and result.data == ds.name and len(result.table)
    json.dumps(result.options, default=float)
    suite.register(method, result)


@pytest.mark.parametrize("perturb_method", ["normal", "quantile"])
def test_perturbed_copies_do_not_depend_on_the_thread_count(noisy, monkeypatch, perturb_method):
    _, _, suite = noisy
    scores = {}
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        value = suite.diagnose_robustness(n_repeats=3, perturb_method=perturb_method, noise_levels=0.2).value[0.2]
        scores[threads] = np.column_stack(list(value["score"].values()))
    assert all(np.array_equal(scores["1"], s) for s in scores.values())
