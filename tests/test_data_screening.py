"""Data screening: the column distances and the two-sample drift test, cluster-based outlier detection (CBLOF)
and feature selection by permutation importance."""
import copy
import inspect
import json

import numpy as np
import pandas as pd
import pytest
import xgboost
from scipy.stats import ks_2samp, wasserstein_distance
from sklearn.cluster import KMeans
from sklearn.inspection import permutation_importance
from sklearn.mixture import GaussianMixture

from velkor.data.data_tests.drift_check import DriftCheckTest
from velkor.data.feature_selection.rcit import FeatureSelectRCIT
from velkor.data.feature_selection.xgbperm import FeatureSelectXGBPERM
from velkor.data.outlier_detection.cblof import ODCBLOF
from velkor.data.utils.preprocess import preprocess_data
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models import VkXGBClassifier, VkXGBRegressor
from velkor.utils.constants import CATEGORICAL, NUMERICAL
from velkor.utils.helper import NumpyEncoder
from velkor.vazuzovod.utils.distance_utils import get_data_distance


def strict_json(options):
    return json.loads(json.dumps(options, allow_nan=False))


@pytest.mark.parametrize("cls, method", [
    (FeatureSelectRCIT, "feature_select_rcit"), (FeatureSelectXGBPERM, "feature_select_xgbperm"),
    (ODCBLOF, "detect_outlier_cblof"), (DriftCheckTest, "drift_check_test"),
])
def test_entry_points_carry_the_run_signature_and_documentation(cls, method):
    run, entry = inspect.signature(cls.run), inspect.signature(getattr(WorkspaceDataset, method))
    assert list(run.parameters)[1:] == list(entry.parameters)[1:]
    assert [p.default for p in run.parameters.values()][1:] == [p.default for p in entry.parameters.values()][1:]
    assert getattr(WorkspaceDataset, method).__doc__ == cls.run.__doc__ and "Returns" in cls.run.__doc__


# ---------------------------------------------------------------------------
# Column distances
# ---------------------------------------------------------------------------

def hand_psi(a, b, method="uniform", bins=10):
    a, b = a[np.isfinite(a)], b[np.isfinite(b)]
    pooled = np.concatenate([a, b])
    if method == "uniform":
        edges = np.linspace(pooled.min(), pooled.max(), bins + 1)
    else:
        edges = np.unique(np.quantile(pooled, np.linspace(0, 1, bins + 1)))
    inner = edges[1:-1]
    p = np.bincount(np.searchsorted(inner, a, side="right"), minlength=len(inner) + 1) / len(a)
    q = np.bincount(np.searchsorted(inner, b, side="right"), minlength=len(inner) + 1) / len(b)
    p, q = np.where(p == 0, 1e-4, p), np.where(q == 0, 1e-4, q)
    return np.sum((p - q) * np.log(p / q))


def shares_psi(a, b):
    cats = sorted(set(a) | set(b))
    p = np.array([np.mean(np.asarray(a) == c) for c in cats])
    q = np.array([np.mean(np.asarray(b) == c) for c in cats])
    p, q = np.where(p == 0, 1e-4, p), np.where(q == 0, 1e-4, q)
    return np.sum((p - q) * np.log(p / q))


@pytest.fixture(scope="module")
def samples():
    rng = np.random.default_rng(3)
    n1, n2 = 400, 300
    x_num = rng.normal(size=n1)
    y_num = rng.normal(0.4, 1.3, size=n2)
    x_num[[4, 9]] = [np.nan, np.inf]
    x_int = rng.integers(0, 30, size=n1).astype(float)
    y_int = rng.integers(5, 40, size=n2).astype(float)
    x_txt = rng.choice(["a", "b", "c"], size=n1, p=[0.5, 0.3, 0.2]).astype(object)
    y_txt = rng.choice(["a", "b", "d"], size=n2, p=[0.2, 0.3, 0.5]).astype(object)
    x_txt[0] = None
    x_code = rng.choice([2, 10], size=n1, p=[0.7, 0.3]).astype(object)
    y_code = rng.choice([2, 10], size=n2, p=[0.4, 0.6]).astype(object)
    X = np.column_stack([x_num, x_int, x_txt, x_code, np.full(n1, np.nan)]).astype(object)
    Y = np.column_stack([y_num, y_int, y_txt, y_code, rng.normal(size=n2)]).astype(object)
    names = ["num", "int", "txt", "code", "empty"]
    types = [NUMERICAL, NUMERICAL, CATEGORICAL, CATEGORICAL, NUMERICAL]
    return X, Y, names, types


@pytest.mark.parametrize("metric, method, bins", [("PSI", "uniform", 10), ("PSI", "quantile", 7), ("KS", "uniform", 10),
                                                  ("WD1", "uniform", 10)])
def test_distances_against_scipy_and_a_hand_psi(samples, metric, method, bins):
    X, Y, names, types = samples
    dist, options = get_data_distance(X=X, Y=Y, x_name="ref", y_name="new", feature_names=names,
                                      feature_types=types, distance_metric=metric, psi_method=method, psi_bins=bins)
    num = lambda A, j: A[:, j].astype(float)  # noqa: E731
    # categorical columns: by category (PSI) or by the category's position in ascending order (KS, WD1)
    pos_txt = {"a": 0, "b": 1, "c": 2, "d": 3}
    txt = lambda A: np.array([pos_txt[v] for v in A[:, 2] if v is not None], dtype=float)  # noqa: E731
    code = lambda A: (A[:, 3].astype(int) == 10).astype(float)  # noqa: E731  (2 before 10, as numbers)
    if metric == "PSI":
        expected = {"num": hand_psi(num(X, 0), num(Y, 0), method, bins), "int": hand_psi(num(X, 1), num(Y, 1), method, bins),
                    "txt": shares_psi([v for v in X[:, 2] if v is not None], list(Y[:, 2])),
                    "code": shares_psi(list(X[:, 3]), list(Y[:, 3]))}
    else:
        fn = (lambda a, b: ks_2samp(a, b).statistic) if metric == "KS" else wasserstein_distance
        fin = lambda v: v[np.isfinite(v)]  # noqa: E731
        expected = {"num": fn(fin(num(X, 0)), num(Y, 0)), "int": fn(num(X, 1), num(Y, 1)), "txt": fn(txt(X), txt(Y)),
                    "code": fn(code(X), code(Y))}
    for k, v in expected.items():
        np.testing.assert_allclose(dist[k], v, rtol=1e-12, err_msg=k)
    assert np.isnan(dist["empty"])  # no value in the first sample
    ranked = sorted(expected, key=lambda k: -expected[k])
    assert list(dist) == ranked + ["empty"]  # largest first, NaN last
    assert list(options) == ["summary", "density"] and list(options["density"]) == list(dist)
    summary = options["summary"]
    assert summary["yAxis"][0]["data"] == list(reversed(list(dist)))  # the largest bar on top
    for name, chart in options["density"].items():
        assert chart["title"]["text"] == name and isinstance(chart["style"], dict)
        assert chart["legend"]["data"] == (["new"] if name == "empty" else ["ref", "new"])
    assert [s["type"] for s in options["density"]["txt"]["series"]] == ["bar", "bar"]
    assert options["density"]["txt"]["xAxis"][0]["data"] == ["a", "b", "c", "d"]
    assert options["density"]["code"]["xAxis"][0]["data"] == ["2", "10"]
    strict_json(options)


def test_density_of_large_samples_keeps_its_shape():
    # samples beyond 10,000 values are drawn from evenly spaced order statistics with the whole sample's bandwidth
    import plotvane as mc
    rng = np.random.default_rng(4)
    a, b = rng.gamma(2.0, size=30_000), rng.normal(3, 1, size=12_000)
    _, options = get_data_distance(a[:, None], b[:, None], "a", "b", ["g"], [NUMERICAL])
    full = mc.kdeplot(np.r_[a, b], label=np.repeat(np.array(["a", "b"], dtype=object), [30_000, 12_000]),
                      common_norm=False).render()
    for drawn, exact in zip(options["density"]["g"]["series"], full["series"]):
        d, e = np.array(drawn["data"]), np.array(exact["data"])
        assert (d[0, 0], d[-1, 0]) == pytest.approx((e[0, 0], e[-1, 0]), rel=1e-2)
        assert np.abs(np.interp(d[:, 0], e[:, 0], e[:, 1]) - d[:, 1]).max() < 0.01 * e[:, 1].max()


@pytest.mark.parametrize("kw, exc, message", [
    ({"distance_metric": "psi"}, ValueError, 'distance_metric must be "PSI", "WD1" or "KS"'),
    ({"psi_method": "equal"}, ValueError, 'psi_method must be "uniform" or "quantile"'),
    ({"psi_bins": 0}, ValueError, "psi_bins must be at least 1"),
    ({"psi_bins": 10 ** 12}, ValueError, "psi_bins must be at most 1000000; got 1000000000000."),  # was out of memory
    ({"psi_bins": 2 ** 63}, ValueError, "psi_bins must be at most 9223372036854775807"),
    ({"psi_bins": 10.0}, TypeError, "Argument 'psi_bins' has incorrect type (expected int, got float)"),
    ({"feature_names": ["a"]}, ValueError, "one column per name"),
])
def test_distance_argument_errors(samples, kw, exc, message):
    X, Y, names, types = samples
    args = dict(X=X, Y=Y, x_name="a", y_name="b", feature_names=names, feature_types=types)
    args.update(kw)
    with pytest.raises(exc) as err:
        get_data_distance(**args)
    assert message in str(err.value)


# ---------------------------------------------------------------------------
# Drift test through the dataset
# ---------------------------------------------------------------------------

@pytest.fixture
def shop():
    rng = np.random.default_rng(5)
    n = 240
    df = pd.DataFrame({
        "price": rng.gamma(2.0, 3.0, size=n),
        "visits": rng.poisson(4, size=n).astype(float),
        "region": rng.choice(["north", "south", "east"], size=n).astype(object),
        "sold": rng.integers(0, 2, size=n),
    })
    df.loc[5, "price"] = np.nan
    d = WorkspaceDataset("shop")
    d.load_dataframe(df)
    d.set_random_split(test_ratio=0.25, random_state=0)
    return d


def stacked(d, part, idx=None):
    X, y, _ = d.get_X_y_data(dataset=part)
    M = np.column_stack([X, np.asarray(y).reshape(len(y), -1)])
    return M if idx is None else M[np.asarray(idx, dtype=int)]


def expected_distances(d, A, B, **kw):
    names = d.feature_names + [d.target_feature_name]
    types = d.feature_types + [d.target_feature_type]
    return get_data_distance(X=A, Y=B, x_name="a", y_name="b", feature_names=names, feature_types=types, **kw)[0]


def test_drift_check_defaults(shop, monkeypatch):
    result = shop.drift_check_test()
    assert result.key == "drift_check" and result.data == "shop"
    assert result.inputs == {"dataset1": "train", "dataset2": "test", "distance_metric": "PSI", "name1": None,
                             "name2": None, "psi_bins": 10, "psi_method": "uniform", "sample_idx1": None,
                             "sample_idx2": None}
    assert list(result.inputs) == sorted(result.inputs)
    scores = result.value["Distance_Scores"]
    assert list(result.value) == ["Distance_Scores"]
    assert scores == expected_distances(shop, stacked(shop, "train"), stacked(shop, "test"))
    assert set(scores) == {"price", "visits", "region", "sold"}  # the active features and the target
    assert list(result.table.columns) == ["Name", "Distance_Scores"] and result.table.index[0] == 0
    assert list(result.table["Name"]) == list(scores)
    assert result.options["density"]["price"]["legend"]["data"] == ["train", "test"]
    strict_json(result.options)
    json.dumps(result.value, cls=NumpyEncoder)
    copy.deepcopy(result)
    monkeypatch.setenv("OMP_NUM_THREADS", "1")  # columns measured on one thread give the same values
    assert shop.drift_check_test().value == result.value


@pytest.mark.parametrize("idx1, idx2", [
    ([3, 1, 1, 7], list(range(10, 40))),     # lists, as the segment and cluster analyses give them
    ((0, 2, 4), np.arange(20)),              # a tuple of positions, an integer array
    (np.array([5, 6]), None),                # the whole second part
    (None, [0, 1, 2, 3, 4]),                 # only the second sample chosen
])
def test_drift_check_of_chosen_rows(shop, idx1, idx2):
    result = shop.drift_check_test(dataset1="test", dataset2="train", sample_idx1=idx1, sample_idx2=idx2,
                                   name1="Worst", name2="Base", distance_metric="KS")
    expected = expected_distances(shop, stacked(shop, "test", idx1), stacked(shop, "train", idx2),
                                  distance_metric="KS")
    assert result.value["Distance_Scores"] == expected
    assert result.inputs["sample_idx1"] is idx1 and result.inputs["sample_idx2"] is idx2
    assert result.options["density"]["region"]["legend"]["data"] == ["Worst", "Base"]


def test_drift_check_with_a_segment_data_info(shop):
    # what the distribution-shift view passes: a sample description with its names replaced
    info = {"dataset1": "test", "dataset2": "test", "sample_idx1": [0, 3, 5], "sample_idx2": [1, 2, 4, 6, 7],
            "name1": "Weak Segments", "name2": "Remaining"}
    info.update(name1="Worst", name2="Base")
    result = shop.drift_check_test(distance_metric="PSI", **info)
    assert list(result.value["Distance_Scores"]) == list(result.options["density"])


@pytest.mark.parametrize("kw, exc, message", [
    ({"name1": "test"}, ValueError, "name1 and name2 should be different."),
    ({"dataset2": "train", "name2": None, "name1": "train"}, ValueError, "name1 and name2 should be different."),
    ({"sample_idx1": []}, ValueError, "The first sample (train) has no rows"),
    ({"sample_idx2": [10_000]}, IndexError, ""),
    ({"distance_metric": "Wasserstein"}, ValueError, 'distance_metric must be "PSI", "WD1" or "KS"'),
    ({"psi_bins": True}, TypeError, "Argument 'psi_bins' has incorrect type (expected int, got bool)"),
    ({"psi_bins": np.int64(10)}, TypeError, "Argument 'psi_bins' has incorrect type (expected int, got numpy.int64)"),
    ({"name1": 5}, TypeError, "Argument 'name1' has incorrect type (expected str, got int)"),
    ({"dataset2": "nope"}, ValueError, "nope"),
])
def test_drift_check_errors(shop, kw, exc, message):
    with pytest.raises(exc) as err:
        shop.drift_check_test(**kw)
    assert message in str(err.value)


# ---------------------------------------------------------------------------
# Cluster-based outlier detection
# ---------------------------------------------------------------------------

@pytest.fixture
def blobs():
    rng = np.random.default_rng(11)
    X = np.vstack([rng.normal(size=(150, 2)), rng.normal(size=(100, 2)) * 0.7 + [6, 0],
                   rng.normal(size=(12, 2)) * 0.3 + [0, 8], [[3.0, -6.0], [10.0, 7.0]]])
    df = pd.DataFrame(X, columns=["u", "v"])
    df["kind"] = rng.choice(["p", "q"], size=len(df)).astype(object)
    df["y"] = rng.normal(size=len(df))
    d = WorkspaceDataset("blobs")
    d.load_dataframe(df)
    return d


def hand_cblof(E, model, threshold, use_weights):
    labels = model.predict(E)
    centres = model.cluster_centers_ if hasattr(model, "cluster_centers_") else model.means_
    sizes = np.bincount(labels, minlength=len(centres))
    large = np.flatnonzero(sizes / len(E) > threshold)
    scores = np.empty(len(E))
    for i, (row, lab) in enumerate(zip(E, labels)):
        if lab in large:
            scores[i] = np.linalg.norm(row - centres[lab])
        else:
            scores[i] = min(np.linalg.norm(row - centres[c]) for c in large)
    return scores * sizes[labels] if use_weights else scores


@pytest.mark.parametrize("method, n_clusters, use_weights", [("kmeans", 4, False), ("gmm", 3, True), ("kmeans", 3, 1)])
def test_cblof_against_a_hand_computation(blobs, method, n_clusters, use_weights):
    result = blobs.detect_outlier_cblof(method=method, n_clusters=n_clusters, use_weights=use_weights, threshold=0.97)
    X = blobs.get_X_y_data(dataset="main")[0]
    E = preprocess_data(X, feature_types=blobs.feature_types)[0]
    model = (KMeans(n_clusters=n_clusters, random_state=0) if method == "kmeans"
             else GaussianMixture(n_components=n_clusters, random_state=0)).fit(E)
    scores = hand_cblof(E, model, 0.1, bool(use_weights))
    np.testing.assert_allclose(result.func(X), scores, rtol=1e-10)
    cutoff = np.quantile(scores, 0.97)
    outliers = np.flatnonzero(scores > cutoff)
    assert list(result.table) == ["outliers", "non-outliers"]
    assert list(result.table["outliers"].index) == list(outliers)
    assert len(result.table["non-outliers"]) == len(X) - len(outliers)
    pd.testing.assert_frame_equal(result.table["outliers"],
                                  pd.DataFrame(X[outliers], columns=blobs.feature_names, index=outliers))
    assert result.options["series"][0]["markLine"]["data"][0]["xAxis"] == pytest.approx(cutoff)
    assert result.options["yAxis"][0]["axisLine"]["show"] is False
    assert result.value is None and result.key == "data_outlier_cblof"
    np.testing.assert_allclose(result.func(X[:3]), scores[:3], rtol=1e-10)
    strict_json(result.options)


def test_cblof_finds_the_planted_outliers(blobs):
    # the small blob (rows 250 to 261) forms a small cluster: its rows and the two planted rows lie farthest
    # from the large centres
    result = blobs.detect_outlier_cblof(n_clusters=3, threshold=0.948)
    assert list(result.table["outliers"].index) == list(range(250, 264))
    assert result.inputs == {"cluster_threshold": 0.1, "dataset": "main", "method": "kmeans", "n_clusters": 3,
                             "random_state": 0, "threshold": 0.948, "use_weights": False}
    assert result.func.__qualname__ == "ODCBLOF._wrapper_func.<locals>.decision_function"
    copy.deepcopy(result)
    none = blobs.detect_outlier_cblof(n_clusters=3, threshold=1)
    assert none.inputs["threshold"] == 1.0 and len(none.table["outliers"]) == 0
    assert list(none.table["outliers"].columns) == blobs.feature_names


class FixedModel:
    """A fitted clustering stand-in that predicts given labels."""

    def __init__(self, labels):
        self.labels = np.asarray(labels)

    def predict(self, T):
        return self.labels[: len(T)]


CENTRES = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])
ROWS = np.array([[0.0, 0.5], [9.0, 0.0], [1.0, 9.0], [0.0, 0.0]])


@pytest.mark.parametrize("labels, small, large, use_weights, expected", [
    ([0, 1, 2, 0], [2], [0, 1], False, [0.5, 1.0, np.hypot(1, 9), 0.0]),         # small row: nearest large centre
    ([0, 1, 2, 0], [], [0, 1, 2], False, [0.5, 1.0, np.sqrt(2), 0.0]),           # every cluster large
    ([0, 1, 2, 0], [2], [0, 1], "yes", [20.0, 5.0, 3 * np.hypot(1, 9), 0.0]),    # weighted by cluster sizes
    ([0, 1, 2, 0], [2], [0, 1], "", [0.5, 1.0, np.hypot(1, 9), 0.0]),
    ([0, 1, 2, 0], [2], [0, 1], None, [0.5, 1.0, np.hypot(1, 9), 0.0]),
])
def test_scoring_function(labels, small, large, use_weights, expected):
    func = ODCBLOF._wrapper_func(lambda X: np.asarray(X, dtype=float), FixedModel(labels), np.array(small),
                                 np.array(large), CENTRES, np.array([40, 5, 3]), use_weights)
    np.testing.assert_allclose(func(ROWS), expected)
    np.testing.assert_allclose(func(data=ROWS[:1]), expected[:1])


def test_scoring_function_without_a_large_cluster():
    func = ODCBLOF._wrapper_func(np.asarray, FixedModel([0, 1]), np.array([0, 1]), np.array([], dtype=int),
                                 CENTRES[:2], np.array([1, 1]), False)
    with pytest.raises(ValueError, match="no large cluster"):
        func(ROWS[:2])


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_cblof_clusters_without_rows_and_without_a_large_cluster():
    # ten equal clusters hold exactly the default share each: no cluster is large
    d = WorkspaceDataset("grid")
    d.load_dataframe(pd.DataFrame({"a": np.repeat(np.arange(10.0), 10), "y": np.zeros(100)}))
    with pytest.raises(ValueError, match=r"No cluster holds more than cluster_threshold=0\.1 of the rows \(the "
                                         r"largest holds 0\.1\).*lower cluster_threshold or n_clusters"):
        d.detect_outlier_cblof()
    assert len(d.detect_outlier_cblof(cluster_threshold=0.05).table["outliers"]) == 0
    # four distinct rows and five clusters: one cluster gets no row; it counts as small, with size 0
    d = WorkspaceDataset("dup")
    d.load_dataframe(pd.DataFrame({"a": np.repeat([0.0, 1.0, 0.0, 4.0], [50, 30, 15, 5]),
                                   "b": np.repeat([0.0, 0.0, 5.0, 4.0], [50, 30, 15, 5]), "y": np.zeros(100)}))
    result = d.detect_outlier_cblof(n_clusters=5, use_weights=True, threshold=0.5)
    X = d.get_X_y_data(dataset="main")[0]
    E, transform = preprocess_data(X, feature_types=d.feature_types)
    model = KMeans(n_clusters=5, random_state=0).fit(E)
    assert (np.bincount(model.predict(E), minlength=5) == 0).any()
    scores = hand_cblof(E, model, 0.1, True)
    np.testing.assert_allclose(result.func(X), scores)
    assert list(result.table["outliers"].index) == list(np.flatnonzero(scores > np.quantile(scores, 0.5)))


@pytest.mark.parametrize("kw, exc, message", [
    ({"method": "KMeans"}, ValueError, 'method must be "kmeans" or "gmm"'),
    ({"n_clusters": 10.0}, TypeError, "Argument 'n_clusters' has incorrect type (expected int, got float)"),
    ({"method": None}, TypeError, "Argument 'method' has incorrect type (expected str, got NoneType)"),
    ({"threshold": 1.5}, ValueError, ""),
    ({"n_clusters": 500}, ValueError, ""),
])
def test_cblof_errors(blobs, kw, exc, message):
    with pytest.raises(exc) as err:
        blobs.detect_outlier_cblof(**kw)
    assert message in str(err.value)


# ---------------------------------------------------------------------------
# Permutation-importance feature selection
# ---------------------------------------------------------------------------

@pytest.fixture
def one_thread_boosting():
    # 500 boosted trees on a few hundred rows: one thread keeps the fits quick (and clear of OpenMP
    # barrier stalls) on a busy machine.
    with xgboost.config_context(nthread=1):
        yield


def small_table(task):
    rng = np.random.default_rng(2)
    n = 300
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n),
                       "d": rng.normal(size=n)})
    signal = 2 * df["a"] + df["c"] ** 2 + 0.1 * rng.normal(size=n)
    df["y"] = signal if task == "regression" else (signal > signal.median()).astype(int)
    d = WorkspaceDataset(task)
    d.load_dataframe(df)
    d.set_random_split(test_ratio=0.2, random_state=0)
    return d


@pytest.mark.usefixtures("one_thread_boosting")
@pytest.mark.parametrize("task, model_cls", [("regression", VkXGBRegressor), ("classification", VkXGBClassifier)])
def test_permutation_shares_against_scikit_learn(task, model_cls):
    d = small_table(task)
    result = d.feature_select_xgbperm(n_repeats=3, random_state=1)
    X, y, _ = d.get_X_y_data(dataset="train")
    model = model_cls(max_depth=2, n_estimators=500).fit(X, y)
    mean = permutation_importance(model, X, np.ravel(y), n_repeats=3, random_state=1).importances_mean
    shares = np.clip(mean, 0, np.inf) / np.clip(mean, 0, np.inf).sum()
    table = result.table
    assert list(table.columns) == ["Name", "Importance", "Selected"]
    np.testing.assert_allclose(table.sort_index()["Importance"], shares, rtol=1e-12)
    assert list(table.index) == list(np.argsort(-shares, kind="stable"))
    assert result.value == {"selected": [n for n, s in zip(d.feature_names, shares) if s > 0.1]}
    assert {"a", "c"} <= set(result.value["selected"])
    chart = result.options
    assert chart["yAxis"][0]["data"] == list(table["Name"])[::-1]
    assert chart["series"][0]["markLine"]["data"][0]["xAxis"] == pytest.approx(0.1)
    assert chart["title"]["text"] == "Feature Selection (XGB-PERM)"
    # a share equal to the threshold is not selected
    third = float(table["Importance"].iloc[1])
    again = d.feature_select_xgbperm(n_repeats=3, random_state=1, threshold=third)
    assert again.value["selected"] == [table["Name"].iloc[0]] and again.inputs["threshold"] == third
    strict_json(chart)


@pytest.mark.usefixtures("one_thread_boosting")
def test_permutation_selection_without_any_importance():
    rng = np.random.default_rng(0)
    d = WorkspaceDataset("flat")
    d.load_dataframe(pd.DataFrame({"a": rng.normal(size=120), "b": rng.normal(size=120), "y": np.ones(120)}))
    d.set_random_split(test_ratio=0.2, random_state=0)
    result = d.feature_select_xgbperm(n_repeats=2, threshold=0)
    assert result.inputs == {"dataset": "train", "n_repeats": 2, "random_state": 0, "threshold": 0.0}
    assert result.value["selected"] == [] and "No feature has a positive permutation importance" in result.value["note"]
    assert list(result.table["Importance"]) == [0.0, 0.0] and not result.table["Selected"].any()
    strict_json(result.options)


@pytest.mark.parametrize("n_repeats, message", [
    (2 ** 63, "n_repeats must be at most 10000, got 9223372036854775808"),  # ran without end
    (10001, "n_repeats must be at most 10000, got 10001"),
    (0, "n_repeats must be at least 1, got 0"),
])
def test_permutation_selection_bounds_its_shuffles(n_repeats, message):
    d = WorkspaceDataset()
    with pytest.raises(ValueError) as err:
        d.feature_select_xgbperm(n_repeats=n_repeats)
    assert str(err.value) == message


@pytest.mark.parametrize("kw, message", [
    ({"n_repeats": 10.0}, "Argument 'n_repeats' has incorrect type (expected int, got float)"),
    ({"random_state": None}, "Argument 'random_state' has incorrect type (expected int, got NoneType)"),
    ({"dataset": None}, "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
])
def test_permutation_selection_type_errors(kw, message):
    d = WorkspaceDataset()
    with pytest.raises(TypeError) as err:
        d.feature_select_xgbperm(**kw)
    assert str(err.value) == message
