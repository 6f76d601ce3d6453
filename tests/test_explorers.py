"""Variable and dimension-reduction exploration: one-, two- and three-variable charts, the correlation heat map
(with calculate_corr and clean_nan_inf behind it), and the PCA and UMAP projections with their scatter."""
import json

import numpy as np
import pandas as pd
import pytest
import scipy.stats as st
from sklearn.decomposition import PCA
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

import plotvane as mc

from velkor.data.exploration.explore1d import Explore1D
from velkor.data.exploration.explore2d import Explore2D
from velkor.data.exploration.explore3d import Explore3D
from velkor.data.exploration.explore_correlation import ExploreCorrelation
from velkor.data.exploration.explore_pca import ExplorePCA
from velkor.data.exploration.explore_umap import ExploreUMAP
from velkor.data.utils.correlation import calculate_corr
from velkor.data.utils.preprocess import clean_nan_inf
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.utils.constants import CATEGORICAL, DATE, NUMERICAL

pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")


@pytest.fixture(scope="module")
def frame():
    rng = np.random.RandomState(0)
    n = 120
    x1 = rng.normal(size=n)
    df = pd.DataFrame({
        "x1": x1,
        "x2": 2.0 * x1 + rng.normal(scale=0.5, size=n),
        "grade": rng.choice(["b", "a", "c"], size=n).astype(object),
        "when": pd.date_range("2020-01-01", periods=n, freq="D").astype(object),
        "y": rng.uniform(size=n),
        "shop": rng.choice(["north", "south"], size=n).astype(object),
    })
    df.loc[[4, 9], "x2"] = np.nan
    df.loc[[7], "shop"] = None
    return df


@pytest.fixture(scope="module")
def ds(frame):
    d = WorkspaceDataset("toy")
    d.load_dataframe(frame)
    assert d.all_feature_types == [NUMERICAL, NUMERICAL, CATEGORICAL, DATE, NUMERICAL, CATEGORICAL]
    return d


def strict_json(options):
    return json.loads(json.dumps(options, allow_nan=False))


def series(options):
    return [(s["type"], s.get("name")) for s in options["series"]]


def global_state():
    return np.random.get_state()[1].copy()


# ---------------------------------------------------------------------------
# calculate_corr and clean_nan_inf
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def numbers():
    rng = np.random.RandomState(3)
    X = rng.normal(size=(400, 4))
    X[:, 1] += X[:, 0]
    X[:, 2] = np.round(X[:, 2])  # ties
    X[:, 3] = X[:, 0] ** 2 + rng.normal(scale=0.1, size=400)
    X[[3, 30], 0] = np.nan
    X[[5], 1] = np.inf
    return X


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall"])
def test_correlations_equal_the_data_frame_library(numbers, method):
    names = ["a", "b", "c", "d"]
    got = calculate_corr(numbers, feature_names=names, method=method)
    ref = pd.DataFrame(numbers, columns=names).replace(np.inf, np.nan).corr(method=method)
    np.testing.assert_allclose(got.to_numpy(), ref.to_numpy(), atol=1e-12)
    assert list(got.index) == names and list(got.columns) == names
    # Without missing values the blocked pass gives the same numbers.
    clean = numbers[np.isfinite(numbers).all(axis=1)]
    np.testing.assert_allclose(calculate_corr(clean, feature_names=names, method=method).to_numpy(),
                               pd.DataFrame(clean, columns=names).corr(method=method).to_numpy(), atol=1e-12)


@pytest.mark.skipif(not hasattr(st, "chatterjeexi"), reason="scipy without chatterjeexi")
def test_xi_correlation_equals_scipy(numbers):
    clean = numbers[np.isfinite(numbers).all(axis=1)]
    got = calculate_corr(clean, features=["a", "d", "c"], feature_names=["a", "b", "c", "d"], method="xicor")
    assert got.loc["a", "d"] == pytest.approx(st.chatterjeexi(clean[:, 0], clean[:, 3]).statistic, abs=1e-12)
    assert got.loc["d", "a"] == pytest.approx(st.chatterjeexi(clean[:, 3], clean[:, 0]).statistic, abs=1e-12)
    assert got.loc["a", "c"] == pytest.approx(st.chatterjeexi(clean[:, 0], clean[:, 2]).statistic, abs=1e-12)
    assert got.loc["a", "d"] > 0.7 > abs(got.loc["d", "c"])  # x -> x**2 is a function, the converse is not


def test_theils_u_and_correlation_ratio():
    rng = np.random.RandomState(5)
    a = rng.choice(["p", "q", "r"], size=300)
    b = np.where(rng.uniform(size=300) < 0.8, a, rng.choice(["p", "q", "r"], size=300))
    v = (a == "q") * 2.0 + rng.normal(size=300)
    data = np.column_stack([a, b, v]).astype(object)
    data[:, 2] = v
    data[0, 1] = None
    got = calculate_corr(data, feature_names=["a", "b", "v"], feature_types=[CATEGORICAL, CATEGORICAL, NUMERICAL])

    def entropy(*cols):
        _, counts = np.unique(np.column_stack(cols), axis=0, return_counts=True)
        p = counts / counts.sum()
        return -(p * np.log(p)).sum()

    ka, kb = a[1:], b[1:].astype(str)
    ha, hb = entropy(ka), entropy(kb)
    assert got.loc["a", "b"] == pytest.approx(2 * (ha + hb - entropy(ka, kb)) / (ha + hb))
    means = pd.Series(v).groupby(a).transform("mean")
    eta = np.sqrt(((means - v.mean()) ** 2).sum() / ((v - v.mean()) ** 2).sum())
    assert got.loc["a", "v"] == pytest.approx(eta) and got.loc["v", "a"] == pytest.approx(eta)
    assert got.loc["a", "a"] == 1.0 and got.loc["v", "v"] == 1.0


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall", "xicor"])
def test_correlation_is_the_same_at_any_thread_count(monkeypatch, method):
    rng = np.random.RandomState(9)
    n = 150_000  # several blocks of rows
    X = rng.normal(size=(n, 4)).astype(object)
    X[:, 1] = np.round(X[:, 0].astype(float) + rng.normal(size=n), 1)
    X[rng.rand(n) < 0.01, 2] = np.nan
    X[:, 3] = rng.choice(["p", "q", "r"], size=n)
    kw = dict(feature_names=list("abcd"), feature_types=[NUMERICAL] * 3 + [CATEGORICAL], method=method)
    results = {}
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        results[threads] = calculate_corr(X, **kw).to_numpy()
    for got in results.values():
        np.testing.assert_array_equal(got, results["1"])


def test_correlation_edge_cases():
    X = np.column_stack([np.arange(5.0), np.ones(5), np.arange(5.0)[::-1]])
    got = calculate_corr(X, features=["X0", "X1", "X2", "X0"])
    assert got.loc["X1"].isna().all().all() and got.iloc[0, 2] == -1.0
    assert list(got.columns) == ["X0", "X1", "X2", "X0"]
    assert calculate_corr(X[:1]).isna().all().all()
    with pytest.raises(ValueError, match='method must be "pearson", "spearman", "kendall" or "xicor"'):
        calculate_corr(X, method="Pearson")
    with pytest.raises(ValueError, match="only numerical and categorical features can be correlated"):
        calculate_corr(X, feature_types=[NUMERICAL, DATE, NUMERICAL])


def test_clean_nan_inf_keeps_rows_and_columns_in_place():
    X = np.array([[1.0, np.nan, 3.0], [4.0, 5.0, np.inf], [7.0, 8.0, 9.0]])
    np.testing.assert_array_equal(clean_nan_inf(X, clean_features=[0, 1]), X[[1, 2]])
    np.testing.assert_array_equal(clean_nan_inf(X, clean_features=[-1]), X[[0, 2]])
    assert clean_nan_inf(X, clean_features=[0]) is X
    np.testing.assert_array_equal(clean_nan_inf(X), X[[2]])
    O = np.array([[1, "a", None], [2.0, "b", 3], [np.inf, "c", pd.NaT], [4, np.nan, 5]], dtype=object)
    assert clean_nan_inf(O, clean_features=[0, 1])[:, 1].tolist() == ["a", "b"]
    assert clean_nan_inf(O, clean_features=[1, 2])[:, 0].tolist() == [2.0]
    with pytest.raises(IndexError, match="Column position 3 is out of range for 3 columns"):
        clean_nan_inf(X, clean_features=[3])
    with pytest.raises(ValueError, match="two-dimensional"):
        clean_nan_inf(X[0])


# ---------------------------------------------------------------------------
# One variable
# ---------------------------------------------------------------------------

def test_one_variable_charts(ds, frame):
    before = global_state()
    r = ds.explore_1d("x1")
    assert r.key == "data_explore_1d" and r.data == "toy" and r.table is None and r.value is None
    assert r.inputs == {"bins": 10, "dataset": "main", "feature": "x1", "plot_type": "density", "random_state": 0,
                        "sample_size": None}
    assert series(r.options) == [("line", "")] and r.options["title"]["text"] == "Density of x1"
    assert r.options["yAxis"][0]["name"] == "Density" and r.options["yAxis"][0]["axisLine"]["show"] is False
    assert r.options["xAxis"][0]["axisLabel"]["rotate"] == 20
    assert (global_state() == before).all()  # nothing sampled, generator untouched

    h = Explore1D(ds).run("x2", plot_type="histogram", bins=4)
    counts, _ = np.histogram(frame["x2"].dropna(), bins=4)
    assert [d["value"][1] for d in h.options["series"][0]["data"]] == counts.tolist()
    assert h.options["title"]["text"] == "Histogram of x2" and h.options["yAxis"][0]["name"] == "Counts"

    c = ds.explore_1d("shop", plot_type="histogram", bins=3)
    shares = frame["shop"].value_counts(normalize=True).sort_index()
    assert c.options["xAxis"][0]["data"] == list(shares.index)  # missing value is no category
    np.testing.assert_allclose([d["value"] for d in c.options["series"][0]["data"]], shares.to_numpy())
    assert c.options["yAxis"][0]["name"] == "Percentage" and c.options["title"]["text"] == "Histogram of shop"
    strict_json(c.options)


def test_category_shares_of_a_long_column_merge_equal_values():
    # Cells of one category are mostly one shared object; equal texts held by other objects, None and NaN
    # must still count right.
    rng = np.random.RandomState(2)
    shared = np.array(["b", "a", "c"], dtype=object)[rng.randint(0, 3, size=6000)]
    shared[::7] = ["".join(["a"]) for _ in range(len(shared[::7]))]
    shared[::11] = None
    shared[::13] = np.nan
    d = WorkspaceDataset("long")
    d.load_dataframe(pd.DataFrame({"c": shared, "v": rng.normal(size=6000)}))
    r = Explore1D(d).run("c")
    expected = pd.Series(shared).value_counts(normalize=True).sort_index()
    assert r.options["xAxis"][0]["data"] == ["a", "b", "c"]
    np.testing.assert_allclose([p["value"] for p in r.options["series"][0]["data"]], expected.to_numpy())


def test_one_variable_sample_and_errors(ds):
    a = ds.explore_1d("x1", plot_type="histogram", sample_size=30, random_state=4)
    b = ds.explore_1d("x1", plot_type="histogram", sample_size=30, random_state=4)
    assert a.options["series"] == b.options["series"]
    assert sum(d["value"][1] for d in a.options["series"][0]["data"]) == 30
    assert ds.explore_1d("x1", sample_size=500).options["series"] == ds.explore_1d("x1").options["series"]
    for call, exc, message in [
        (lambda: ds.explore_1d("when"), ValueError, "when is of type date, which cannot be visualized using explore_1d."),
        (lambda: ds.explore_1d("x1", plot_type="violin"), ValueError, 'plot_type must be "density" or "histogram"'),
        (lambda: ds.explore_1d("nope"), ValueError, "'nope' is not in list"),
        (lambda: Explore1D(ds).run("x1", bins=10.0), TypeError, r"'bins' has incorrect type \(expected int, got float\)"),
        (lambda: Explore1D(ds).run("x1", random_state=True), TypeError, r"'random_state' .* got bool"),
        (lambda: ds.explore_1d("x1", dataset="train"), ValueError, "no 'train' part"),
    ]:
        with pytest.raises(exc, match=message):
            call()


# ---------------------------------------------------------------------------
# Two variables
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("fx, fy, kw, kinds", [
    ("x1", "x2", {}, [("scatter", "")]),
    ("x1", "x2", {"smoother_order": 2}, [("scatter", ""), ("line", "Trend")]),
    ("when", "y", {}, [("scatter", "")]),
    ("x1", "y", {"feature_color": "grade"}, [("scatter", "a"), ("scatter", "b"), ("scatter", "c")]),
    ("grade", "x1", {}, [("boxplot", ""), ("scatter", "outliers")]),
    ("x1", "grade", {}, [("boxplot", ""), ("scatter", "outliers")]),
])
def test_two_variable_chart_follows_the_types(ds, fx, fy, kw, kinds):
    r = ds.explore_2d(fx, fy, **kw)
    assert series(r.options) == kinds
    assert r.options["xAxis"][0]["name"] == fx and r.options["yAxis"][0]["name"] == fy
    assert r.options["xAxis"][0]["axisLine"]["show"] is False and r.options["yAxis"][0]["axisLine"]["show"] is False
    assert list(r.inputs) == ["dataset", "feature_color", "feature_x", "feature_y", "random_state", "sample_method",
                              "sample_size", "smoother_order"]


def test_numerical_colour_and_cleaning(ds, frame):
    r = Explore2D(ds).run("x1", "y", feature_color="x2")
    kept = frame["x2"].notna()
    assert len(r.options["series"][0]["data"]) == kept.sum()  # rows without a colour value are dropped
    assert r.options["visualMap"]["min"] == frame["x2"].min() and r.options["visualMap"]["max"] == frame["x2"].max()
    assert r.options["visualMap"]["text"][0] == "x2"


def test_category_pair_shares_tell_long_names_apart():
    prefix = "a category name that is longer than thirty-two chars "
    df = pd.DataFrame({"u": [prefix + "1", prefix + "2", prefix + "2", "b", "b", "b"],
                       "v": ["p", "p", "q", "q", "q", "p"]}).astype(object)
    d = WorkspaceDataset("pairs")
    d.load_dataframe(df)
    d.set_feature_type("u", CATEGORICAL)
    d.set_feature_type("v", CATEGORICAL)
    r = d.explore_2d("u", "v")
    bars = {s["name"]: dict(zip(s["x_value"], [p["value"] for p in s["data"]])) for s in r.options["series"]}
    assert bars["p"][prefix + "1"] == pytest.approx(1 / 6) and bars["p"][prefix + "2"] == pytest.approx(1 / 6)
    assert bars["q"][prefix + "2"] == pytest.approx(1 / 6) and bars["q"]["b"] == pytest.approx(2 / 6)
    assert sum(x or 0 for v in bars.values() for x in v.values()) == pytest.approx(1.0)
    assert r.options["yAxis"][0]["name"] == "Percentage" and r.options["legend"]["data"] == ["p", "q"]


def test_shares_on_axes_named_in_per_cent_are_drawn_in_per_cent(ds):
    # The values stay shares (fractions of 1); the axis says to write them times 100.
    one = ds.explore_1d("shop").options
    two = ds.explore_2d("grade", "shop").options
    loadings = ExplorePCA(ds).run(features=["x1", "x2", "y"], n_components=2).options
    (variance,) = [a for a in loadings["yAxis"] if a.get("name") == "Explained Variance (%)"]
    for axis, values in [(one["yAxis"][0], [d["value"] for d in one["series"][0]["data"]]),
                         (two["yAxis"][0], [d["value"] for s in two["series"] for d in s["data"]]),
                         (variance, [])]:
        assert axis["percent"] is True
        assert sum(v or 0 for v in values) == pytest.approx(1.0) or not values


def test_two_variable_refusals_and_sampling(ds):
    for call, message in [
        (lambda: ds.explore_2d("x1", "when"), "The type of x1 is numerical, and the type of when is date which is not supported."),
        (lambda: ds.explore_2d("x1", "y", feature_color="when"), "Unsupported feature_type for coloring variable when"),
        (lambda: Explore2D(ds).run("x1", "y", sample_method="stratified", sample_size=10), 'sample_method must be "random"'),
        (lambda: ds.explore_2d("x1", "y", feature_color="nope", sample_size=10), "'nope' is not in list"),
    ]:
        with pytest.raises(ValueError, match=message):
            call()
    assert Explore2D(ds).run("x1", "y", sample_method="other").key == "data_explore_2d"  # no sample due
    a = Explore2D(ds).run("x1", "y", sample_size=25, random_state=2)
    assert len(a.options["series"][0]["data"]) == 25
    assert a.options["series"] == Explore2D(ds).run("x1", "y", sample_size=25, random_state=2).options["series"]
    with pytest.raises(TypeError, match=r"'sample_size' has incorrect type \(expected int, got float\)"):
        ds.explore_2d("x1", "y", sample_size=10.0)


# ---------------------------------------------------------------------------
# Three variables
# ---------------------------------------------------------------------------

def test_three_variable_scatter(ds, frame):
    r = ds.explore_3d("x1", "x2", "y", feature_color="shop")
    kept = frame[frame["x2"].notna() & frame["shop"].notna()]
    points = [p for s in r.options["series"] if s["name"] in ("north", "south") for p in s["data"]]
    assert sorted(p[2] for p in points) == sorted(kept["x1"])
    assert r.options["grid3D"]["boxWidth"] == r.options["grid3D"]["boxDepth"] == 120
    assert sorted(r.options["legend"]["data"]) == ["north", "south"]
    assert r.inputs["sample_size"] == 1000

    big = pd.DataFrame({"a": np.arange(1500.0), "b": np.arange(1500.0) % 7, "c": np.sqrt(np.arange(1500.0))})
    d = WorkspaceDataset("big")
    d.load_dataframe(big)
    s = Explore3D(d).run("a", "b", "c", feature_color="a")
    values = [p[2] for p in s.options["series"][0]["data"]]
    assert len(values) == 1000 and len(set(values)) == 1000
    assert s.options["visualMap"]["min"] == min(values) and s.options["visualMap"]["max"] == max(values)
    assert len(Explore3D(d).run("a", "b", "c", sample_size=None).options["series"][0]["data"]) == 1500
    with pytest.raises(ValueError, match="'nope' is not in list"):
        d.explore_3d("a", "nope", "c")
    with pytest.raises(TypeError, match=r"'random_state' has incorrect type \(expected int, got bool\)"):
        d.explore_3d("a", "b", "c", random_state=True)


# ---------------------------------------------------------------------------
# Correlation heat map
# ---------------------------------------------------------------------------

def test_correlation_heat_map(ds, frame):
    r = ds.explore_correlation()
    assert r.key == "data_explore_correlation"
    assert r.inputs == {"dataset": "main", "features": None, "method": "pearson", "random_state": 0, "sample_size": None}
    names = ["x1", "x2", "grade", "y", "shop"]  # the date column is left out
    assert list(r.table.index) == names and list(r.table.columns) == names
    rows = frame.dropna()  # rows with a missing value anywhere (the date column included) are dropped
    expected = calculate_corr(rows[names].to_numpy(), feature_names=names,
                              feature_types=[NUMERICAL, NUMERICAL, CATEGORICAL, NUMERICAL, CATEGORICAL])
    pd.testing.assert_frame_equal(r.table, expected)
    assert r.options["title"]["text"] == "Correlation Heatmap" and r.options["xAxis"][0]["axisLabel"]["rotate"] == 90
    assert "visualMap" in r.options and "grid" in r.options
    strict_json(r.options)

    # correlations are drawn on a scale from -1 to 1 whose middle colour (white) is no correlation
    assert (r.options["visualMap"]["min"], r.options["visualMap"]["max"]) == (-1, 1)
    palette = r.options["visualMap"]["inRange"]["color"]
    assert palette == mc.plot.config.DEFAULT_DIVERGING_PALETTE and palette[len(palette) // 2] == "#f7f7f7"

    s = ExploreCorrelation(ds).run(features=["x1", "when", "x1"], method="spearman", sample_size=50)
    assert list(s.table.index) == ["x1", "x1"] and s.table.to_numpy().tolist() == [[1.0, 1.0], [1.0, 1.0]]
    with pytest.raises(TypeError, match=r"Argument 'dataset' has incorrect type \(expected str, got NoneType\)"):
        ds.explore_correlation(dataset=None)


# ---------------------------------------------------------------------------
# PCA and UMAP
# ---------------------------------------------------------------------------

def prepared(frame, features, encoding="ordinal"):
    rows = frame[features].dropna()
    cats = [f for f in features if f in ("grade", "shop")]
    nums = [f for f in features if f in ("x1", "x2", "y")]
    blocks = []
    if cats:
        enc = OneHotEncoder(drop="first", sparse_output=False) if encoding == "onehot" else OrdinalEncoder()
        blocks.append(enc.fit_transform(rows[cats]))
    if nums:
        blocks.append(StandardScaler().fit_transform(rows[nums].astype(float)))
    return rows, np.hstack(blocks)


def test_pca_equals_scikit_learn_on_the_prepared_matrix(ds, frame):
    e = ExplorePCA(ds)
    r = e.run(features=["x1", "grade", "x2", "when"], categorical_encoding="onehot")
    rows, M = prepared(frame, ["x1", "grade", "x2"], "onehot")
    ref = PCA(n_components=4, random_state=0).fit(M)
    assert list(r.table.columns) == ["PC1", "PC2", "PC3", "PC4"] and len(r.table) == len(rows)
    np.testing.assert_allclose(np.abs(r.table.to_numpy()), np.abs(ref.transform(M)), atol=1e-9)
    assert r.inputs == {"categorical_encoding": "onehot", "dataset": "main", "features": ["x1", "grade", "x2", "when"],
                        "n_components": None, "random_state": 0, "sample_size": None}
    heat = next(s for s in r.options["series"] if s["type"] == "heatmap")
    bars = next(s for s in r.options["series"] if s["type"] == "bar")
    assert [p["value"] for p in bars["data"]] == pytest.approx(ref.explained_variance_ratio_.tolist())
    assert len(heat["data"]) == 4 * 4  # four components over the columns grade_b, grade_c, x1, x2
    assert e.original_data.shape == (len(rows), 4) and e.original_features == ["x1", "grade", "x2", "when"]
    strict_json(r.options)
    through_dataset = ds.explore_pca(features=["x1", "grade", "x2", "when"], categorical_encoding="onehot")
    assert through_dataset.key == "data_explore_pca"
    pd.testing.assert_frame_equal(through_dataset.table, r.table)

    rows, M = prepared(frame, ["grade", "shop"])  # categorical codes alone, not standardised
    only_codes = ExplorePCA(ds).run(features=["grade", "shop"]).table.to_numpy()
    np.testing.assert_allclose(np.abs(only_codes), np.abs(PCA(n_components=2, random_state=0).fit_transform(M)), atol=1e-9)

    capped = ExplorePCA(ds).run(features=["x1", "y"], n_components=5)
    assert list(capped.table.columns) == ["PC1", "PC2"] and capped.inputs["n_components"] == 5
    sampled = [ExplorePCA(ds).run(sample_size=40, random_state=7).table for _ in range(2)]
    pd.testing.assert_frame_equal(*sampled)


@pytest.mark.parametrize("encoding", ["onehot", "ordinal"])
def test_a_feature_named_twice_is_a_repeated_column(ds, frame, encoding):
    features = ["x1", "grade", "x1", "grade"]
    e = ExplorePCA(ds)
    r = e.run(features=features, categorical_encoding=encoding)
    rows = frame[["x1", "grade"]].dropna()
    cats = rows[["grade", "grade"]].to_numpy()
    enc = OneHotEncoder(drop="first", sparse_output=False) if encoding == "onehot" else OrdinalEncoder()
    M = np.hstack([enc.fit_transform(cats), StandardScaler().fit_transform(rows[["x1", "x1"]].to_numpy())])
    ref = PCA(n_components=4, random_state=0).fit(M)
    bars = next(s for s in r.options["series"] if s["type"] == "bar")
    assert [p["value"] for p in bars["data"]] == pytest.approx(ref.explained_variance_ratio_.tolist(), abs=1e-9)
    heat = next(s for s in r.options["series"] if s["type"] == "heatmap")
    assert len(heat["data"]) == 4 * M.shape[1]  # every repeated column is in the loadings
    assert e.original_data.shape == (len(rows), 4) and e.original_features == features
    u = ExploreUMAP(ds)
    umap = u.run(features=["x1", "x2", "x1"], n_neighbors=10)
    assert umap.table.shape == (len(frame) - 2, 3) and u.original_data.shape == (len(frame) - 2, 3)


def test_projection_refusals(ds):
    e = ExplorePCA(ds)
    for call, exc, message in [
        (lambda: e.run(n_components=True), TypeError, r"'n_components' has incorrect type \(expected int, got bool\)"),
        (lambda: e.run(n_components=np.int64(2)), TypeError, r"expected int, got numpy.int64"),
        (lambda: e.run(categorical_encoding="OneHot"), ValueError, 'categorical_encoding must be "onehot" or "ordinal"'),
        (lambda: e.run(features=["when"]), ValueError, "need at least one array"),
        (lambda: e.run(features=["nope"]), ValueError, "'nope' is not in list"),
        (lambda: ExploreUMAP(ds).run(n_components=None), TypeError, r"'n_components' .* got NoneType"),
        (lambda: ExploreUMAP(ds).run(n_neighbors=np.int32(5)), TypeError, r"'n_neighbors' .* got numpy.int32"),
    ]:
        with pytest.raises(exc, match=message):
            call()
    assert not hasattr(e, "original_data")
    assert e.run(features=["x1", "x2"], categorical_encoding="anything").table.shape[1] == 2
    kept = e.original_data
    with pytest.raises(ValueError, match="n_components"):  # more components than sampled rows
        e.run(features=["x1", "x2"], sample_size=1)
    assert e.original_data is kept
    with pytest.raises(AttributeError):
        ExplorePCA(ds).visualize_pca_scatter(np.zeros((5, 3)), feature_color="x1")
    assert ExplorePCA(ds).visualize_pca_scatter(np.zeros((5, 3))).key == "data_explore_pca"


def test_component_scatter_colours_each_point_with_its_own_row(ds, frame):
    e = ExplorePCA(ds)
    r = e.run(features=["x2", "x1", "shop"])  # cleaning drops rows 4, 7 and 9
    rows = frame[["x2", "x1", "shop"]].dropna()
    scores = r.table.to_numpy()
    s = e.visualize_pca_scatter(scores, 1, 0, 2, feature_color="x1", sample_size=None)
    assert s.key == "data_explore_pca" and s.options["title"]["text"] == "PC Scatter Plot"
    assert list(s.inputs) == ["feature_color", "pca_data", "random_state", "sample_method", "sample_size",
                              "x_component_idx", "x_name", "y_component_idx", "y_name", "z_component_idx", "z_name"]
    assert (s.inputs["x_name"], s.inputs["y_name"], s.inputs["z_name"]) == ("PC2", "PC1", "PC3")
    points = s.options["series"][0]["data"]
    # Each point is (projected x, projected y, PC2, PC1, PC3, colour): the colour is x1 of the same row.
    for p, (score, colour) in zip(points, zip(scores, rows["x1"])):
        assert p[2:5] == pytest.approx([score[1], score[0], score[2]])
        assert p[5] == pytest.approx(colour)
    cat = e.visualize_pca_scatter(scores, feature_color="shop", sample_size=20, random_state=1)
    assert sum(len(x["data"]) for x in cat.options["series"] if x["name"] in ("north", "south")) == 20
    assert sorted(cat.options["legend"]["data"]) == ["north", "south"]
    for call, exc, message in [
        (lambda: e.visualize_pca_scatter(scores, feature_color="y"), ValueError, "was not projected by the last run"),
        (lambda: e.visualize_pca_scatter(scores[:10], feature_color="x1"), ValueError, "pass the values of its table"),
        (lambda: e.visualize_pca_scatter(scores, sample_size=10, sample_method="Random"), ValueError, "sample_method"),
        (lambda: e.visualize_pca_scatter(scores, x_component_idx=1.0), TypeError, r"'x_component_idx' .* got float"),
        (lambda: e.visualize_pca_scatter(scores, 0, 1, 7), IndexError, "out of bounds"),
    ]:
        with pytest.raises(exc, match=message):
            call()


def test_umap_embedding_is_seeded_and_keeps_its_rows(ds, frame):
    e = ExploreUMAP(ds)
    r = e.run(features=["x1", "x2", "y", "grade"], n_neighbors=10)
    assert r.key == "data_explore_umap" and r.options is None
    assert list(r.table.columns) == ["D1", "D2", "D3"] and len(r.table) == len(frame) - 2
    assert r.inputs == {"categorical_encoding": "ordinal", "dataset": "main", "features": ["x1", "x2", "y", "grade"],
                        "metric": "euclidean", "n_components": 3, "n_neighbors": 10, "random_state": 0,
                        "sample_size": None}
    again = ExploreUMAP(ds).run(features=["x1", "x2", "y", "grade"], n_neighbors=10)
    pd.testing.assert_frame_equal(r.table, again.table)
    assert e.original_data.shape == (len(frame) - 2, 4)
    s = e.visualize_umap_scatter(r.table.to_numpy(), feature_color="grade")
    assert s.key == "data_explore_umap" and s.options["title"]["text"] == "Component Scatter Plot"
    assert (s.inputs["x_name"], s.inputs["y_name"], s.inputs["z_name"]) == ("C1", "C2", "C3")
    two = ds.explore_umap(features=["x1", "y"], n_neighbors=10)
    assert list(two.table.columns) == ["D1", "D2"]


@pytest.mark.parametrize("sample_size, got", [(2, "2 rows"), (1, "1 row")])
def test_umap_of_too_few_rows_says_how_many_it_needs(ds, sample_size, got):
    # two rows were a NumPy "zero-size array" error of the spectral start
    with pytest.raises(ValueError, match=r"^UMAP needs at least 3 rows; the data part 'main' has %s to embed" % got):
        ExploreUMAP(ds).run(features=["x1", "y"], sample_size=sample_size)
    assert len(ExploreUMAP(ds).run(features=["x1", "y"], n_neighbors=2, sample_size=3).table) == 3


# The projection's call and the library functions it reaches (umap-learn is imported when first used).
PROJECTIONS = {
    "pca": (lambda d: d.explore_pca(features=["x1", "grade", "x2"]), lambda: [PCA.fit_transform]),
    "umap": (lambda d: d.explore_umap(features=["x1", "x2", "y"], n_neighbors=10),
             lambda: [__import__("umap").UMAP.fit_transform, __import__("umap").UMAP.fit]),
}


@pytest.mark.parametrize("projection", list(PROJECTIONS))
def test_projections_fit_on_the_cpus_the_packages_workers_would_take(ds, pools_at_calls_of, monkeypatch, projection):
    # A library pool of one thread per core spins against the other processes of a busy machine: the
    # projection's fit gets the package's own share (OMP_NUM_THREADS here), and the pools are as they were after.
    from threadpoolctl import threadpool_info

    call, functions = PROJECTIONS[projection]
    functions = functions()
    before = {pool["filepath"]: pool["num_threads"] for pool in threadpool_info()}
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    with pools_at_calls_of(*functions) as seen:
        call(ds)
    assert {f.__qualname__ for f in functions} <= {name for name, _ in seen}
    assert [threads for _, threads in seen] == [{1}] * len(seen), seen
    # A library the call loaded (numba's OpenMP runtime on a first UMAP) keeps its own count.
    after = {pool["filepath"]: pool["num_threads"] for pool in threadpool_info()}
    assert {path: after.get(path) for path in before} == before
