"""Segment bins ("uniform", "quantile", "auto-xgb1", "precompute"), the boosted-stump fit
and the weak-segment sample sets."""
import numpy as np
import pandas as pd
import pytest
import xgboost

from velkor.vazuzovod.utils.slice_utils import (_get_slicing_edges, fit_xgb1, get_data_info,
                                                 get_slicing_bins)

NUM, CAT, DATE, MIXED = "numerical", "categorical", "date", "mixed"


@pytest.fixture(autouse=True)
def one_thread_stumps():
    # The stump fits are tiny: one thread keeps them quick on a busy machine.
    with xgboost.config_context(nthread=1):
        yield


def column(values, dtype=object):
    return np.array(values, dtype=dtype).reshape(-1, 1)


def bins_of(values, ftype=NUM, **kw):
    b, d = get_slicing_bins(X=column(values), feature_names=["f"], feature_types=[ftype], **kw)
    return b.get("f"), d.get("f")


# ---------------------------------------------------------------------------
# Uniform and quantile bins with known edges and counts
# ---------------------------------------------------------------------------

def test_defaults_name_and_type_every_column():
    b, d = get_slicing_bins(np.arange(12.0).reshape(4, 3))
    assert list(b) == ["X0", "X1", "X2"] == list(d)
    np.testing.assert_array_equal(b["X1"], np.linspace(1, 10, 11))


@pytest.mark.parametrize("values, method, bins, edges, counts", [
    # a row at the maximum lies in the last segment
    (np.arange(101.0), "uniform", 10, np.linspace(0, 100, 11), [10] * 9 + [11]),
    # a constant column: eleven equal edges, every row in the last segment
    ([3.0] * 5, "uniform", 10, [3.0] * 11, [0] * 9 + [5]),
    ([3.0] * 5, "quantile", 10, [3.0], [5]),
    # quantile edges are np.quantile's, repeats collapsed
    ([1.0] * 6 + [2.0, 3.0, 4.0, 5.0], "quantile", 4, [1.0, 2.75, 5.0], [7, 3]),
    (np.arange(10.0), "quantile", 3, np.quantile(np.arange(10.0), np.linspace(0, 1, 4)), [3, 3, 4]),
])
def test_number_bins(values, method, bins, edges, counts):
    e, c = bins_of(np.asarray(values, float), method=method, bins=bins)
    np.testing.assert_array_equal(e, edges)
    assert e.dtype == np.float64 and list(c) == counts and c.dtype == np.int64


@pytest.mark.parametrize("edges", [
    np.linspace(-3.0, 7.0, 11),
    np.linspace(0.1, 0.7, 7),  # steps with no exact binary value
    np.linspace(1e6, 1e6 + 1e-3, 9),  # narrow bins far from zero
    np.linspace(0.0, 1.0, 11) + np.r_[0.0, 3e-13, 0.0, -2e-13, 0.0, 0.0, 0.0, 0.0, 1e-13, 0.0, 0.0],  # a hair off
    np.r_[0.0, 1.0, 2.1, 3.0, 4.0],  # off an even grid
    np.linspace(-1.0, 1.0, 4),  # few segments ...
    np.linspace(-1.0, 1.0, 16),  # ... up to the most the vector tally counts ...
    np.linspace(-1.0, 1.0, 31),  # ... and more
])
def test_every_value_lies_in_the_bin_its_edges_give(edges, kernel_form):
    rng = np.random.default_rng(3)
    step = (edges[-1] - edges[0]) / (len(edges) - 1)
    near = np.concatenate([edges, np.nextafter(edges, -np.inf), np.nextafter(edges, np.inf)]
                          + [edges + d * step for d in (-1e-9, -1e-11, -1e-14, 1e-14, 1e-11, 1e-9)])
    x = np.concatenate([near, rng.uniform(edges[0] - step, edges[-1] + step, 70_000),
                        [np.nan, np.inf, -np.inf, 1e300, -1e300, 0.0, -0.0]])
    rng.shuffle(x)
    _, counts = bins_of(x, method="precompute", bins={"f": edges})
    expected = np.bincount(np.searchsorted(edges[1:-1], x[~np.isnan(x)], side="right"), minlength=len(edges) - 1)
    assert list(counts) == list(expected[:len(counts)]) and not expected[len(counts):].any()


@pytest.mark.parametrize("first", [-0.0, 0.0])
def test_a_zero_last_edge_keeps_the_sign_of_the_first_largest_value(first, kernel_form):
    # The two zeros sit at rows read side by side, the later one first.
    x = np.r_[-np.ones(6), first, -1.0, -1.0, -first, -np.ones(10)]
    e, _ = bins_of(x, method="uniform", bins=4)
    assert e[-1] == 0.0 and np.signbit(e[-1]) == np.signbit(first)


def test_counts_end_at_the_last_filled_segment():
    e, c = bins_of(np.array([0.0, 1.0, 10.0]), method="precompute", bins={"f": [0, 5, 10, 20]})
    np.testing.assert_array_equal(e, [0, 5, 10, 20])
    assert list(c) == [2, 0, 1]  # 10.0 lies in [10, 20]; [5, 10) holds nothing
    _, c = bins_of(np.array([0.0, 1.0, 1.5]), method="precompute", bins={"f": [0, 5, 10, 20]})
    assert list(c) == [3]


@pytest.mark.parametrize("method", ["uniform", "quantile"])
@pytest.mark.parametrize("rows", [12, 1003])
def test_missing_numbers_take_no_part_in_edges_or_counts(method, rows, kernel_form):
    values = np.random.default_rng(rows).permutation(np.r_[np.arange(rows - 2.0), np.nan, np.nan])
    e, c = bins_of(values, method=method, bins=5)
    e_clean, c_clean = bins_of(values[~np.isnan(values)], method=method, bins=5)
    np.testing.assert_array_equal(e, e_clean)
    assert list(c) == list(c_clean) and c.sum() == rows - 2


def test_all_missing_numbers_give_no_edges():
    e, c = bins_of(np.full(4, np.nan), bins=3)
    assert len(e) == 0 and len(c) == 0


def test_date_bins():
    dates = ["2021-01-01", "2021-01-11", None, "2021-01-21", "2021-01-21", "2021-01-21"]
    e, c = bins_of(dates, DATE, bins=2)
    assert e.dtype == "datetime64[ns]"
    assert list(e.astype(str)) == ["2021-01-01T00:00:00.000000000", "2021-01-11T00:00:00.000000000",
                                   "2021-01-21T00:00:00.000000000"]
    assert list(c) == [1, 4]  # the missing date is counted nowhere
    # quantiles of many equal dates keep their repeats; a segment between equal edges is empty
    e, c = bins_of(dates, DATE, method="quantile", bins=4)
    assert len(e) == 5 and e[2] == e[3] == e[4] and list(c) == [1, 1, 0, 3]


def test_category_bins():
    e, c = bins_of(["b", "a", None, "b", np.nan, "c"], CAT)
    assert list(e) == ["a", "b", "c"] and list(c) == [1, 2, 1]
    # bins are not read for categories, so a dict does no harm
    e, _ = bins_of([2, 1, 2], CAT, bins={"x": 1})
    assert list(e) == [1, 2]


def test_mixed_features_get_no_bins():
    for method in ("uniform", "quantile", "precompute"):
        b, d = get_slicing_bins(X=column([1, "a"]), feature_names=["m"], feature_types=[MIXED], method=method,
                                bins={} if method == "precompute" else 10)
        assert b == {} and d == {}


# ---------------------------------------------------------------------------
# "precompute"
# ---------------------------------------------------------------------------

def test_precompute_uses_the_given_edges_and_categories():
    X = np.empty((3, 3), dtype=object)
    X[:, 0] = [-20.0, 5.0, 30.0]
    X[:, 1] = ["A", "A", "D"]
    X[:, 2] = ["2021-01-05", "2021-02-05", "2021-03-05"]
    b, d = get_slicing_bins(X=X, feature_names=["n", "c", "d"], feature_types=[NUM, CAT, DATE], method="precompute",
                            bins={"n": [50, 0, 100, 50], "c": ["A", "B", "C", "A"],
                                  "d": ["2021-03-01", "2021-01-01", "2021-02-01"]})
    np.testing.assert_array_equal(b["n"], [0, 50, 100])  # distinct and ascending; no min or max added
    assert list(d["n"]) == [3]  # -20 counts in the first segment, 30 too
    assert list(b["c"]) == ["A", "B", "C"] and d["c"] == {"A": 2, "B": 0, "C": 0}  # "D" counted nowhere
    assert list(b["d"].astype(str)) == ["2021-01-01T00:00:00.000000000", "2021-02-01T00:00:00.000000000",
                                        "2021-03-01T00:00:00.000000000"]
    assert list(d["d"]) == [1, 2]


def test_precompute_without_given_bins_spans_the_column():
    X = np.empty((3, 3), dtype=object)
    X[:, 0] = [4.0, 4.0, np.nan]
    X[:, 1] = ["b", "a", "b"]
    X[:, 2] = ["2021-01-05", None, "2021-03-05"]
    b, d = get_slicing_bins(X=X, feature_names=["n", "c", "d"], feature_types=[NUM, CAT, DATE], method="precompute",
                            bins={})
    np.testing.assert_array_equal(b["n"], [4.0, 4.0])
    assert list(d["n"]) == [2]
    assert list(b["c"]) == ["a", "b"] and list(d["c"]) == [1, 2]
    assert list(b["d"].astype(str)) == ["2021-01-05T00:00:00.000000000", "2021-03-05T00:00:00.000000000"]
    assert list(d["d"]) == [2]


def test_bins_handed_back_with_precompute_reproduce_the_segments():
    rng = np.random.default_rng(0)
    X = np.empty((200, 3), dtype=object)
    X[:, 0] = rng.normal(size=200)
    X[:, 1] = rng.choice(["x", "y", "z"], size=200)
    X[:, 2] = pd.date_range("2020-01-01", periods=200, freq="D").astype(str)
    kw = dict(X=X, feature_names=["n", "c", "d"], feature_types=[NUM, CAT, DATE])
    for method in ("uniform", "quantile"):
        b, d = get_slicing_bins(method=method, bins=7, **kw)
        b2, d2 = get_slicing_bins(method="precompute", bins=b, **kw)
        for name in b:
            np.testing.assert_array_equal(b[name], b2[name])
        for name in ("n", "d"):
            np.testing.assert_array_equal(d[name], d2[name])
        assert d2["c"] == dict(zip(b["c"], d["c"]))


def test_edges_alone_equal_the_bins_of_get_slicing_bins():
    X = np.empty((5, 2), dtype=object)
    X[:, 0] = [1.0, 2.0, np.nan, 4.0, 5.0]
    X[:, 1] = ["a", "b", "a", None, "c"]
    kw = dict(X=X, feature_names=["n", "c"], feature_types=[NUM, CAT], bins=3)
    for method in ("uniform", "quantile"):
        edges = _get_slicing_edges(method=method, **kw)
        bins, _ = get_slicing_bins(method=method, **kw)
        assert list(edges) == list(bins)
        for name in bins:
            np.testing.assert_array_equal(edges[name], bins[name])


# ---------------------------------------------------------------------------
# "auto-xgb1" and the stump fit
# ---------------------------------------------------------------------------

def stump_data(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = np.empty((n, 4), dtype=object)
    x = rng.uniform(0, 10, n)
    X[:, 0] = x
    X[:, 1] = 7.0  # constant: no split, no main effect
    X[:, 2] = rng.choice(["a", "b", "c"], n)
    X[:, 3] = (pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 300, n), unit="D")).astype(str)
    X[5, 0] = np.nan
    X[7, 3] = None
    residuals = np.where(x > 6, 3.0, 0.1) + rng.normal(0, 0.05, n)
    return X, residuals, ["x", "const", "cat", "when"], [NUM, NUM, CAT, DATE]


def test_auto_xgb1_bins():
    X, residuals, names, types = stump_data()
    kw = dict(X=X, residuals=residuals, feature_names=names, feature_types=types, method="auto-xgb1", bins=10,
              n_estimators=30)
    b, d = get_slicing_bins(**kw)
    # numbers: the split points of the stumps fitted to |residuals|, with the column's ends
    x = X[:, 0].astype(float)
    edges = b["x"]
    assert edges[0] == np.nanmin(x) and edges[-1] == np.nanmax(x) and np.all(np.diff(edges) > 0)
    assert np.any((edges > 5.5) & (edges < 6.5))  # the residuals step at 6
    assert d["x"].sum() == len(x) - 1  # the missing value lies in no bin
    # a feature without a main effect: its one value, every row in that segment
    np.testing.assert_array_equal(b["const"], [7.0])
    assert list(d["const"]) == [len(x)]
    # categories and dates still get bins covering every row that has a value
    assert list(b["cat"]) == ["a", "b", "c"] and d["cat"].sum() == len(x)
    assert b["when"].dtype == "datetime64[ns]" and d["when"].sum() == len(x) - 1
    assert b["when"][0] == pd.Timestamp(min(v for v in X[:, 3] if v)).to_datetime64()


def test_auto_xgb1_edges_sit_at_the_split_points_of_the_fit():
    X, residuals, names, types = stump_data()
    num = X[:, :2].astype(float)
    model = fit_xgb1(X=num, y=np.abs(residuals), sample_weight=None, feature_names=names[:2],
                     feature_types=types[:2], n_estimators=30, max_bin=10, tree_method="hist")
    splits = model.velkor_effects_["main_effect"]["x"]["splits"][0][1:-1]
    b, _ = get_slicing_bins(X=num, residuals=residuals, feature_names=names[:2], feature_types=types[:2],
                            method="auto-xgb1", bins=10, n_estimators=30)
    expected = np.unique(np.r_[splits, np.nanmin(num[:, 0]), np.nanmax(num[:, 0])])
    np.testing.assert_array_equal(b["x"], expected)
    assert "const" not in model.velkor_effects_["main_effect"]


def test_fit_xgb1_builds_a_depth_one_model():
    X = np.random.default_rng(1).normal(size=(50, 2))
    model = fit_xgb1(X, np.abs(X[:, 0]), None, ["a", "b"], [NUM, NUM], n_estimators=5, max_bin=8)
    params = model.get_params()
    assert params["max_depth"] == 1 and params["n_estimators"] == 5 and params["max_bin"] == 8
    assert "main_effect" in model.velkor_effects_
    with pytest.raises(TypeError, match="max_depth"):
        fit_xgb1(X, X[:, 0], None, ["a", "b"], [NUM, NUM], max_depth=3)


# ---------------------------------------------------------------------------
# Argument errors
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kw, error, message", [
    ({"method": "Uniform"}, ValueError,
     "'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or 'precompute'."),
    ({"method": None}, TypeError, "Argument 'method' has incorrect type (expected str, got NoneType)"),
    ({"n_estimators": True}, TypeError, "Argument 'n_estimators' has incorrect type (expected int, got bool)"),
    ({"method": "precompute", "bins": 3}, TypeError, None),
    ({"bins": {"f": 1}}, TypeError, "Argument 'bins' has incorrect type (expected int, got dict)"),
    # a count of segments is a whole number of at least 1: nothing truncated, nothing invented
    ({"bins": 2.5}, TypeError, "Argument 'bins' has incorrect type (expected int, got float)"),
    ({"bins": "10", "method": "quantile"}, TypeError, "Argument 'bins' has incorrect type (expected int, got str)"),
    ({"bins": True}, TypeError, "Argument 'bins' has incorrect type (expected int, got bool)"),
    ({"bins": 0}, ValueError, "bins must be at least 1, got 0"),
    ({"bins": -3, "method": "quantile"}, ValueError, "bins must be at least 1, got -3"),
    # a count of bins or stumps is bounded before anything is allocated for it (was out of memory)
    ({"bins": 10 ** 9}, ValueError, "bins must be at most 1000000, got 1000000000"),
    ({"bins": 2 ** 63}, ValueError, "bins must be at most 1000000, got 9223372036854775808"),
    ({"method": "auto-xgb1", "n_estimators": 10 ** 9}, ValueError, "n_estimators must be at most 100000, got 1000000000"),
])
def test_argument_errors(kw, error, message):
    with pytest.raises(error) as info:
        get_slicing_bins(X=column([1.0, 2.0]), feature_names=["f"], **kw)
    if message:
        assert str(info.value) == message


def test_a_numpy_integer_count_of_bins_is_a_whole_number():
    bins, counts = get_slicing_bins(X=column([0.0, 1.0, 2.0, 3.0]), feature_names=["f"], bins=np.int64(3))
    assert len(bins["f"]) == 4 and counts["f"].sum() == 4


def test_given_numerical_edges_are_sorted_and_made_distinct():
    e, _ = bins_of(np.arange(5.0), method="precompute", bins={"f": [4, 1, 2, 4]})
    np.testing.assert_array_equal(e, [1, 2, 4])


# ---------------------------------------------------------------------------
# Weak-segment sample sets
# ---------------------------------------------------------------------------

def row(feature, ids, weak, part="test"):
    key = {"Feature": feature} if isinstance(feature, str) else {"Feature1": feature[0], "Feature2": feature[1]}
    return {**key, "Sample_ID": np.array(ids), "Sample_Dataset": part, "Weak": weak}


def test_data_info_collects_weak_and_remaining_samples_per_feature():
    rows = [row("b", [4, 2], True), row("a", [9], False), row("b", [1], False), row("b", [7], True),
            row("a", [3, 3], True)]
    before = [dict(r) for r in rows]
    info = get_data_info(rows)
    assert list(info) == ["a", "b"]
    assert info["b"] == {"dataset1": "test", "dataset2": "test", "sample_idx1": [4, 2, 7], "sample_idx2": [1],
                         "name1": "Weak Segments", "name2": "Remaining"}
    assert info["a"]["sample_idx1"] == [3, 3] and info["a"]["sample_idx2"] == [9]
    assert all(type(v) is int for v in info["b"]["sample_idx1"])
    assert [r.keys() for r in rows] == [r.keys() for r in before]


def test_data_info_uses_the_first_data_part_and_skips_rows_without_samples():
    rows = [row("a", [1], True, "train"), row("a", [2], True, "test"), row("c", [5], False, "train"),
            {"Feature": "a", "Sample_ID": np.nan, "Sample_Dataset": np.nan, "Weak": False}]
    info = get_data_info(rows)
    assert info["a"]["dataset1"] == info["a"]["dataset2"] == "test"
    assert info["a"]["sample_idx1"] == [2] and info["a"]["sample_idx2"] == []
    assert info["c"]["sample_idx1"] == [] == info["c"]["sample_idx2"]  # all its rows in another part


def test_data_info_of_pairs_and_errors():
    info = get_data_info([row(("age", "income"), [1, 2], True), row(("age", "income"), [3], False)])
    assert list(info) == [("age", "income")] and info[("age", "income")]["sample_idx1"] == [1, 2]
    with pytest.raises(KeyError, match="Dataset"):
        get_data_info([])
    with pytest.raises(TypeError):
        get_data_info([row("a", [1], True), row(("a", "b"), [2], True)])
