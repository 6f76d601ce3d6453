"""The data analyses behind the dataset's entry points: summary, categorical encoding (a pipeline step),
correlation feature selection, PCA and isolation-forest outlier detection, random subsampling; and the
numeric encoding of feature matrices they share."""
import copy
import json
import math
import pickle

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.ensemble import IsolationForest
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import TargetEncoder

from velkor.data.exploration.summary import DataSummary
from velkor.data.feature_selection.correlation import FeatureSelectCORR
from velkor.data.outlier_detection.isolation_forest import ODIsolationForest
from velkor.data.outlier_detection.pca import ODPCA
from velkor.data.preprocessing.encoding import CategoricalEncoding
from velkor.data.subsampling.random import SubsampleRandom
from velkor.data.utils.preprocess import preprocess_data
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.utils.constants import NUMERICAL
from velkor.utils.helper import NumpyEncoder
from velkor.utils.results import ValidationResult

pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")


def strict_json(options):
    return json.loads(json.dumps(options, allow_nan=False))


def charts_of(options):
    """Every chart's options in a (possibly nested) dict of charts."""
    if "series" in options:
        return [options]
    return [c for v in options.values() for c in charts_of(v)]


@pytest.fixture
def frame():
    rng = np.random.RandomState(0)
    n = 80
    x1 = rng.normal(size=n)
    df = pd.DataFrame({
        "x1": x1,
        "x2": 2.0 * x1 + rng.normal(scale=0.5, size=n),
        "noise": rng.uniform(size=n),
        "color": rng.choice(["red", "green", "blue"], size=n).astype(object),
        "size": rng.choice(["S", "M", "L", "XL"], size=n).astype(object),
        "y": np.where(x1 + rng.normal(scale=0.5, size=n) > 0, "yes", "no").astype(object),
    })
    df.loc[[3, 7], "color"] = np.nan
    df.loc[[5], "x2"] = np.nan
    return df


@pytest.fixture
def ds(frame):
    d = WorkspaceDataset("toy")
    d.load_dataframe(frame)
    return d


@pytest.fixture(scope="module")
def lending():
    d = WorkspaceDataset("lending")
    d.load("MockLending")
    d.set_random_split(test_ratio=0.2, random_state=0)
    return d


def reference_encoding(X, types):
    """Standardised numbers and standardised text-order codes; missing values 0."""
    cols = []
    for j, t in enumerate(types):
        s = pd.Series(X[:, j], dtype=object)
        if t == NUMERICAL:
            v = pd.to_numeric(s, errors="coerce").astype(float).replace([np.inf, -np.inf], np.nan)
        else:
            txt = s.map(lambda x: None if pd.isna(x) else str(x))
            cats = sorted(set(txt.dropna()))
            v = txt.map({c: float(i) for i, c in enumerate(cats)}).astype(float)
        sd = v.std(ddof=0)
        cols.append(((v - v.mean()) / (sd if sd > 0 else 1.0)).fillna(0.0).to_numpy())
    return np.column_stack(cols)


# ---------------------------------------------------------------------------
# Common result structure of every analysis
# ---------------------------------------------------------------------------

CALLS = {
    "summary": (lambda d: d.summary(), "data_summary", {"dataset": "main"}),
    "corr": (lambda d: d.feature_select_corr(dataset="main", method="spearman", threshold=0.3),
             "data_fs_corr", {"dataset": "main", "method": "spearman", "random_state": 0, "threshold": 0.3}),
    "pca": (lambda d: d.detect_outlier_pca(threshold=0.9),
            "data_outlier_pca", {"alpha": 1.0, "cumulative_variance_threshold": 0.9, "dataset": "main",
                                 "method": "mahalanobis", "random_state": 0, "sparse_pca": False, "threshold": 0.9}),
    "iforest": (lambda d: d.detect_outlier_isolation_forest(threshold=1, n_estimators=20),
                "data_outlier_isolation_forest", {"dataset": "main", "n_estimators": 20, "threshold": 1.0}),
    "subsample": (lambda d: d.subsample_random(sample_size=10, stratify="y", random_state=3),
                  "data_subsample_random", {"dataset": "main", "random_state": 3, "sample_size": 10,
                                            "shuffle": True, "stratify": "y"}),
    "encoding": (lambda d: CategoricalEncoding(d).run(features=("color",), method="onehot"),
                 "data_preprocess_encoding", {"dataset": "main", "features": ("color",), "method": "onehot",
                                              "target": None}),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_result_key_inputs_and_strict_chart_options(ds, name):
    call, key, inputs = CALLS[name]
    result = call(ds)
    assert isinstance(result, ValidationResult)
    assert result.key == key and result.data == "toy"
    assert result.inputs == inputs and list(result.inputs) == sorted(inputs)
    assert all(type(result.inputs[k]) is type(v) for k, v in inputs.items())
    assert result.table is not None and result.options
    strict_json(result.options)
    charts = charts_of(result.options)
    assert charts and all(c["tooltip"]["precision"] == 4 for c in charts)
    json.dumps(result.value, cls=NumpyEncoder)  # what registering a result writes


@pytest.mark.parametrize("cls, method, params", [
    (DataSummary, "summary", ["dataset"]),
    (CategoricalEncoding, "encode_categorical", ["features", "dataset", "method", "target"]),
    (FeatureSelectCORR, "feature_select_corr", ["dataset", "method", "threshold", "random_state"]),
    (ODPCA, "detect_outlier_pca", ["dataset", "threshold", "cumulative_variance_threshold", "method", "sparse_pca",
                                   "alpha", "random_state"]),
    (ODIsolationForest, "detect_outlier_isolation_forest", ["dataset", "threshold", "n_estimators"]),
    (SubsampleRandom, "subsample_random", ["dataset", "sample_size", "shuffle", "stratify", "random_state"]),
])
def test_run_signatures_match_the_entry_points(cls, method, params):
    import inspect
    run = inspect.signature(cls.run)
    entry = inspect.signature(getattr(WorkspaceDataset, method))
    assert list(run.parameters)[1:] == params
    for p in params:
        assert run.parameters[p].default == entry.parameters[p].default or (
            isinstance(entry.parameters[p].default, float) and math.isnan(entry.parameters[p].default))
    assert getattr(WorkspaceDataset, method).__doc__ == cls.run.__doc__
    assert "Returns" in cls.run.__doc__


@pytest.mark.parametrize("call, exc, message", [
    (lambda d: d.summary(dataset=None), TypeError, "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
    (lambda d: DataSummary(d).run("nope"), ValueError, "Unknown data part 'nope'"),
    (lambda d: d.feature_select_corr(method=None), TypeError, "Argument 'method' has incorrect type (expected str, got NoneType)"),
    (lambda d: d.feature_select_corr(dataset="main", method="Pearson"), ValueError, 'method must be "pearson", "spearman" or "kendall"'),
    (lambda d: d.feature_select_corr(dataset="main", threshold=1.5), ValueError, "threshold must lie in [0.0, 1.0]"),
    (lambda d: d.feature_select_corr(dataset="main", random_state=True), TypeError, "Argument 'random_state' has incorrect type (expected int, got bool)"),
    (lambda d: d.feature_select_corr(), ValueError, "has no 'train' part"),
    (lambda d: FeatureSelectCORR(d).run(threshold="0.2"), TypeError, "must be real number, not str"),
    (lambda d: d.detect_outlier_pca(threshold=-0.1), ValueError, "threshold must lie in [0.0, 1.0]"),
    (lambda d: d.detect_outlier_pca(cumulative_variance_threshold=0), ValueError, "cumulative_variance_threshold must lie in (0.0, 1.0]"),
    (lambda d: d.detect_outlier_pca(method="cosine"), ValueError, 'method must be "mahalanobis" or "reconstruction"'),
    (lambda d: d.detect_outlier_pca(sparse_pca=True, alpha=-1), ValueError, "alpha must lie in [0.0, inf]"),
    (lambda d: d.detect_outlier_pca(random_state=1.0), TypeError, "Argument 'random_state' has incorrect type (expected int, got float)"),
    (lambda d: d.detect_outlier_isolation_forest(n_estimators=0), ValueError, "n_estimators must be at least 1"),
    (lambda d: d.detect_outlier_isolation_forest(n_estimators=10.0), TypeError, "Argument 'n_estimators' has incorrect type (expected int, got float)"),
    (lambda d: d.detect_outlier_isolation_forest(threshold=2), ValueError, "threshold must lie in [0.0, 1.0]"),
    (lambda d: d.subsample_random(sample_size=0), ValueError, "sample_size must lie between 1 and the number of rows (80)"),
    (lambda d: d.subsample_random(sample_size=81), ValueError, "sample_size must lie between 1 and the number of rows (80)"),
    (lambda d: d.subsample_random(sample_size=2 ** 70), ValueError, "sample_size must lie between 1 and the number of rows (80); got 1180591620717411303424."),
    (lambda d: d.detect_outlier_isolation_forest(n_estimators=2 ** 64), ValueError, "n_estimators must be at most 100000"),
    (lambda d: d.detect_outlier_isolation_forest(n_estimators=10 ** 9), ValueError, "n_estimators must be at most 100000, got 1000000000"),  # ran without end
    (lambda d: d.subsample_random(sample_size=1.5), ValueError, "sample_size as a share must lie in (0, 1]"),
    (lambda d: d.subsample_random(sample_size=0.001), ValueError, "selects no row"),
    (lambda d: d.subsample_random(sample_size=True), TypeError, "Argument 'sample_size' has incorrect type (expected int or float, got bool)"),
    (lambda d: d.subsample_random(sample_size="0.2"), TypeError, "Argument 'sample_size' has incorrect type (expected int or float, got str)"),
    (lambda d: d.subsample_random(stratify="nope"), ValueError, "stratify must name a column of the dataset"),
    (lambda d: d.subsample_random(stratify="y", shuffle=False), ValueError, "A stratified subsample needs shuffle=True."),
    (lambda d: d.subsample_random(stratify=1), TypeError, "Argument 'stratify' has incorrect type (expected str, got int)"),
    (lambda d: d.encode_categorical(method="binary"), ValueError, 'method must be "ordinal", "onehot" or "target"'),
    (lambda d: d.encode_categorical(features=5), TypeError, "Argument 'features' has incorrect type (expected str or tuple, got int)"),
    (lambda d: d.encode_categorical(features=["color", 1]), TypeError, "Argument 'features' has incorrect type (expected str or tuple of str, got int)"),
    (lambda d: d.encode_categorical(features="shade"), ValueError, "Unknown feature 'shade'"),
    (lambda d: d.encode_categorical(target="y"), ValueError, 'target is used by the "target" method only.'),
    (lambda d: d.encode_categorical(method="target", target=3), TypeError, "Argument 'target' has incorrect type (expected str, got int)"),
    (lambda d: d.encode_categorical(method="target", target="nope"), ValueError, "Unknown target 'nope'"),
    (lambda d: d.encode_categorical(features="y", method="target"), ValueError, "The target 'y' cannot encode itself."),
    (lambda d: d.encode_categorical(features="y", method="onehot"), ValueError, "cannot be one-hot encoded"),
])
def test_invalid_arguments(ds, call, exc, message):
    with pytest.raises(exc) as err:
        call(ds)
    assert message in str(err.value)
    assert ds.get_preprocessor().steps == []


# ---------------------------------------------------------------------------
# Data part access on the dataset base
# ---------------------------------------------------------------------------

def test_data_frame_and_sample_positions_of_a_part(ds, frame):
    ds.set_random_split(test_ratio=0.25, random_state=0)
    ds.set_active_samples(sample_idx=np.arange(10, 80))
    for part in ["main", "train", "test"]:
        rows = ds.get_sample_idx(dataset=part)
        assert rows.dtype == np.int64 and (rows >= 10).all()
        part_frame = ds.get_data_frame(dataset=part)
        pd.testing.assert_frame_equal(part_frame, frame.iloc[rows])
        np.testing.assert_array_equal(part_frame.to_numpy(), ds.get_data(dataset=part))
    assert set(ds.get_sample_idx("train")) | set(ds.get_sample_idx("test")) == set(range(10, 80))
    assert len(ds.get_data_frame("main", active_sample=False)) == 80
    ds.set_raw_extra_data(name="holdout", data=frame.iloc[:5])
    np.testing.assert_array_equal(ds.get_sample_idx("holdout"), np.arange(5))
    assert list(ds.get_data_frame("holdout").dtypes) == list(frame.dtypes)


# ---------------------------------------------------------------------------
# Summary
# ---------------------------------------------------------------------------

def test_summary_against_pandas(ds, frame):
    result = ds.summary()
    table = result.table
    assert list(table) == ["summary", "numerical", "categorical"]
    overview = table["summary"]
    assert len(overview) == 1
    assert overview.loc[0, "samples"] == 80 and overview.loc[0, "features"] == 6
    assert (overview.loc[0, "numerical"], overview.loc[0, "categorical"]) == (3, 3)
    assert overview.loc[0, "missing cells"] == 3

    num = table["numerical"]
    assert num.index.name == "name" and list(num.index) == ["x1", "x2", "noise"]
    for name in num.index:
        v = frame[name].dropna().to_numpy()
        assert num.loc[name, "missing"] == frame[name].isna().sum()
        np.testing.assert_allclose(
            num.loc[name, ["min", "25%", "median", "mean", "75%", "max"]].astype(float),
            [v.min(), np.quantile(v, 0.25), np.median(v), v.mean(), np.quantile(v, 0.75), v.max()])
    cat = table["categorical"].reset_index()
    assert list(cat.columns) == ["name", "type", "missing", "unique", "top1", "top1-counts", "top2", "top2-counts",
                                 "top3", "top3-counts"]
    for _, row in cat.iterrows():
        counts = frame[row["name"]].value_counts()
        assert row["missing"] == frame[row["name"]].isna().sum() and row["unique"] == len(counts)
        assert row["top1-counts"] == counts.iloc[0] and counts[row["top1"]] == counts.iloc[0]
    assert list(result.options["features"]) == ["x1", "x2", "noise", "color", "size", "y"]
    assert result.options["missing"]["series"][0]["data"][1]["value"] == 1
    assert set(result.value) == {"summary", "numerical", "categorical", "mixed", "date"}


def test_summary_frame_shapes_without_categories_and_with_empty_columns():
    d = WorkspaceDataset("nums")
    d.load_dataframe(pd.DataFrame({"a": np.arange(20.0), "b": np.full(20, np.nan), "y": np.arange(20.0) % 7}))
    table = d.summary().table
    cat = table["categorical"].reset_index()
    assert len(cat) == 0 and len(cat.columns) == 10 and cat.columns[0] == "name"
    assert table["numerical"].loc["b", "missing"] == 20
    # an all-missing column gets its row but no chart; the options stay strict JSON
    result = d.summary()
    assert "b" not in result.options["features"]
    strict_json(result.options)

    d = WorkspaceDataset("cats")
    d.load_dataframe(pd.DataFrame({"k": ["a", "b"] * 10, "one": ["z"] * 20, "y": np.arange(20.0)}))
    cat = d.summary().table["categorical"].reset_index()
    assert list(cat.columns) == ["name", "type", "missing", "unique", "top1", "top1-counts", "top2", "top2-counts"]
    assert cat.set_index("name").loc["one", "top1"] == "z" and pd.isna(cat.set_index("name").loc["one", "top2"])
    assert len(d.summary().table["numerical"]) == 1


@pytest.mark.parametrize("columns", [
    # one category (its top2 and top3 missing), categories of whole numbers, booleans and of mixed kinds,
    # unicode names, an all-missing number column, numbers with infinities
    {"один": ["a"] * 12, "k": [1, 2, 3] * 4, "b": [True, False] * 6, "m": [1, "x", 2.5, None] * 3,
     "nan": [np.nan] * 12, "z": [1.0, np.inf, -np.inf, 2.0] * 3},
    {"t": pd.Series(["x", "y", None, "x"] * 3, dtype="string[pyarrow]"),
     "n": pd.array([1, None, 3, 4] * 3, dtype="Int64"), "d": pd.date_range("2024-01-01", periods=12)},
])
def test_summary_tables_are_pandas_tables_of_its_records(columns):
    # The tables are built from the records straight into pandas' blocks: each one equals pandas'
    # own tabulation of the records, dtypes included.
    frame = pd.DataFrame(columns)
    frame["y"] = np.arange(len(frame), dtype=float)
    ds = WorkspaceDataset("records")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds.load_dataframe(frame)
    result = ds.summary()
    pd.testing.assert_frame_equal(result.table["summary"], pd.DataFrame([result.value["summary"]]), check_exact=True)
    for part in ("numerical", "categorical"):
        table, records = result.table[part], list(result.value[part].values())
        names = pd.Index([r["name"] for r in records], name="name", dtype="object")
        expected = pd.DataFrame([{c: r[c] for c in table.columns if c in r} for r in records],
                                columns=table.columns, index=names)
        pd.testing.assert_frame_equal(table, expected, check_exact=True)


def test_summary_of_a_category_column_of_texts(frame):
    frame = frame.assign(color=frame["color"].astype("category"))
    ds = WorkspaceDataset(name="categories")
    ds.load_dataframe(frame)
    assert dict(zip(ds.all_feature_names, ds.all_feature_types))["color"] == "categorical"
    result = ds.summary()
    strict_json(result.options)
    assert "color" in json.dumps(result.value, cls=NumpyEncoder)


def test_summary_of_a_part_and_of_mixed_and_date_columns(ds):
    ds.set_random_split(test_ratio=0.25, random_state=0)
    assert ds.summary(dataset="test").table["summary"].loc[0, "samples"] == 20
    d = WorkspaceDataset("other")
    d.load_dataframe(pd.DataFrame({
        "when": pd.date_range("2024-01-01", periods=12).strftime("%Y-%m-%d"),
        "mix": ["1", "x", "2", "y"] * 3,
        "y": np.arange(12.0),
    }))
    d.set_feature_type("mix", "mixed")
    result = d.summary()
    assert result.value["date"]["when"]["range_days"] == 11
    assert result.value["mixed"]["mix"]["mean"] == 1.5
    assert list(result.table["numerical"].index) == ["y"]


def _histogram_columns():
    rng = np.random.default_rng(3)
    long = rng.normal(size=70_000) * 3  # long enough to be summarised by value ranges
    long[rng.random(70_000) < 0.02] = np.nan
    long[[5, 6]] = [np.inf, -np.inf]
    on_edges = np.repeat(np.arange(11.0), 7_000)  # every inner edge a value, many times
    return {
        "short": rng.normal(size=300),
        "zero-first": np.array([0.0, -0.0, 1.0, 2.0, -0.0, 0.0]),
        "minus-zero-first": np.array([-0.0, 0.0, 1.0, 2.0]),
        "one-value": np.full(50, 2.5),
        "integers": rng.integers(-5, 500, 90_000),
        "few-halves": rng.integers(-8, 8, 90_000) * 0.5,
        "long": long,
        "long-on-edges": rng.permutation(on_edges),
        "long-one-heavy": np.concatenate([np.full(80_000, 1.0), rng.normal(size=500) * 1e-3]),
        "long-spread": rng.normal(size=70_000) * 10.0 ** rng.integers(-300, 300, 70_000),
        "long-extremes": np.concatenate([np.full(40_000, -1.5e308), np.full(40_000, 1.5e308), [0.0]]),
    }


@pytest.mark.parametrize("kind", list(_histogram_columns()))
def test_summary_histogram_is_the_histogram_of_the_values(kind):
    # The summary counts its histograms with the column's other figures; the chart is the one histplot
    # draws of the column's finite values.
    import plotvane

    x = _histogram_columns()[kind]
    d = WorkspaceDataset("hist")
    d.load_dataframe(pd.DataFrame({"x": x, "y": np.arange(len(x)) % 3}))
    d.set_feature_type("x", NUMERICAL)
    got = d.summary().options["features"]["x"]
    v = np.asarray(x, dtype=float)
    expected = plotvane.histplot(x=v[np.isfinite(v)], bins=10).render()
    assert got["series"] == expected["series"]
    for key in ("min", "max"):
        assert got["xAxis"][0][key] == expected["xAxis"][0][key], key
    assert got["yAxis"][0]["nameGap"] == expected["yAxis"][0]["nameGap"]


@pytest.mark.parametrize("x", [
    [1.0, 2.0, 3.0, 4.0],            # every row different: no row repeats
    [np.nan, np.nan, 3.0, 4.0],      # missing values are equal to each other
    [np.inf, np.inf, 3.0, 4.0],
    [-0.0, 0.0, 3.0, 4.0],           # -0.0 equals 0.0
    [1.0, 1.0, 3.0, 4.0],
], ids=["distinct", "missing", "infinite", "signed-zeros", "repeated"])
def test_summary_counts_the_repeated_rows(monkeypatch, x):
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    frame = pd.DataFrame({"x": x, "k": [5, 5, 6, 7], "y": ["a", "a", "b", "c"]})
    d = WorkspaceDataset("rows")
    d.load_dataframe(frame)
    assert d.summary().value["summary"]["duplicated"] == int(frame.duplicated(keep=False).sum())


def test_histplot_of_counts_checks_its_input():
    from plotvane.charts import _histplot_of_counts

    for edges, counts, text in [
        ([0.0], [], "at least two"),
        ([0.0, 1.0], [1.0, 2.0], "counts"),
        ([0.0, np.nan], [1.0], "finite and ascending"),
        ([1.0, 0.0], [1.0], "finite and ascending"),
        ([0.0, 1.0], [-1.0], "not negative"),
        ([0.0, 1.0], [np.inf], "not negative"),
    ]:
        with pytest.raises(ValueError, match=text):
            _histplot_of_counts(np.array(edges), np.array(counts))


def test_summary_runs_no_collection_of_the_cyclic_collector_and_leaves_its_state_as_it_was():
    # The summary's records, frames and charts are thousands of small objects: a collection of the
    # whole heap part-way through would only walk objects that are all alive.
    import gc

    rng = np.random.default_rng(4)
    n = 10_000
    frame = pd.DataFrame({f"größe_{j}": rng.normal(size=n) for j in range(8)})
    frame.loc[rng.random(n) < 0.05, "größe_1"] = np.nan
    frame["größe_2"] = frame["größe_2"].astype("float64[pyarrow]")
    for j in range(4):
        frame[f"farbe_{j}"] = rng.choice(["rot", "grün", "blau", None], size=n)
    frame["y"] = rng.normal(size=n)
    d = WorkspaceDataset("gc")
    d.load_dataframe(frame)
    d.summary()
    started, watching = [], [False]

    def note(phase, info):
        if phase == "start" and watching[0]:
            started.append(info["generation"])

    gc.callbacks.append(note)
    try:
        for _ in range(5):
            gc.collect()  # every call starts from an empty young generation
            watching[0] = True
            d.summary()
            watching[0] = False
    finally:
        gc.callbacks.remove(note)
    assert started == []
    assert gc.isenabled()
    gc.disable()
    try:
        d.summary()
        assert not gc.isenabled()  # a collector the caller turned off stays off
    finally:
        gc.enable()
    with pytest.raises(Exception):
        d.summary(dataset="no such part")
    assert gc.isenabled()


def test_summary_of_a_builtin_data_set(lending):
    result = lending.summary(dataset="train")
    frame = lending.get_data_frame("train")
    num = result.table["numerical"]
    np.testing.assert_allclose(num["mean"].astype(float), frame[num.index].mean().to_numpy())
    cat = result.table["categorical"]
    for name in cat.index:
        assert cat.loc[name, "top1-counts"] == frame[name].value_counts().iloc[0]
    strict_json(result.options)


# ---------------------------------------------------------------------------
# Correlation feature selection
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall"])
def test_correlations_against_pandas(ds, frame, method):
    result = ds.feature_select_corr(dataset="main", method=method, threshold=0.3)
    encoded = frame.copy()
    for col in ["color", "size", "y"]:  # ordinal codes in ascending order of the values
        cats = sorted(encoded[col].dropna().unique())
        encoded[col] = encoded[col].map({c: i for i, c in enumerate(cats)}).astype(float)
    expected = encoded[["x1", "x2", "noise", "color", "size"]].corrwith(encoded["y"], method=method)
    got = pd.Series(result.value["correlation"])
    pd.testing.assert_series_equal(got, expected, check_names=False)
    table = result.table
    assert list(table.columns) == ["Feature", "Correlation", "Selected"]
    assert list(table["Feature"]) == list(expected.abs().sort_values(ascending=False, kind="stable").index)
    assert result.value["selected"] == [f for f in expected.index if abs(expected[f]) >= 0.3]
    assert list(table.loc[table["Selected"], "Feature"]) == [f for f in table["Feature"] if abs(expected[f]) >= 0.3]
    chart = result.options
    assert [round(v, 1) for v in (chart["series"][0]["markLine"]["data"][i]["xAxis"] for i in (0, 1))] == [0.3, -0.3]


def test_constant_feature_has_no_correlation(frame):
    frame["flat"] = 1.0
    d = WorkspaceDataset()
    d.load_dataframe(frame[["x1", "flat", "y"]])
    result = d.feature_select_corr(dataset="main", threshold=0.0)
    assert math.isnan(result.value["correlation"]["flat"])
    assert result.value["selected"] == ["x1"]
    assert list(result.table["Feature"]) == ["x1", "flat"]
    strict_json(result.options)


def test_correlation_on_a_builtin_data_set(lending):
    result = lending.feature_select_corr(method="spearman", threshold=0.1)
    frame = lending.get_data_frame("train")
    names = lending.feature_names
    # ordinal codes of integer categories keep their order, so Spearman equals that of the raw values
    expected = frame[names].astype(float).corrwith(frame["Default"].astype(float), method="spearman")
    np.testing.assert_allclose(pd.Series(result.value["correlation"])[names], expected[names])
    assert "CreditScore" in result.value["selected"]


# ---------------------------------------------------------------------------
# Outlier detection
# ---------------------------------------------------------------------------

def test_numeric_encoding_of_feature_matrices(ds):
    X = ds.get_X_y_data()[0]
    types = ds.feature_types
    E, transform = preprocess_data(X, feature_types=types)
    np.testing.assert_allclose(E, reference_encoding(X, types))
    new = X[:3].copy()
    new[0, 3] = "purple"  # unknown category -> the column mean (0)
    new[1, 0] = np.inf
    out = transform(new)
    assert out[0, 3] == 0.0 and out[1, 0] == 0.0
    np.testing.assert_allclose(out[2], E[2])
    with pytest.raises(ValueError, match="X has 2 columns; the encoder was fitted on 5"):
        transform(X[:, :2])
    E2, _ = preprocess_data(np.array([[1.0, 3.0], [2.0, 3.0], [np.nan, 3.0]]))
    np.testing.assert_allclose(E2, [[-1.0, 0.0], [1.0, 0.0], [0.0, 0.0]])
    copy.deepcopy(transform)(new)
    pickle.loads(pickle.dumps(transform))(new)


@pytest.mark.parametrize("method", ["mahalanobis", "reconstruction"])
def test_pca_outliers_against_scikit_learn(ds, method):
    result = ds.detect_outlier_pca(method=method, threshold=0.9, cumulative_variance_threshold=0.8)
    X = ds.get_X_y_data()[0]
    E = reference_encoding(X, ds.feature_types)
    full = PCA().fit(E)
    k = int(np.searchsorted(np.cumsum(full.explained_variance_ratio_), 0.8) + 1)
    pca = PCA(n_components=k).fit(E)
    Z = pca.transform(E)
    if method == "mahalanobis":
        scores = np.sqrt((Z ** 2 / pca.explained_variance_).sum(axis=1))
    else:
        scores = np.linalg.norm(E - pca.inverse_transform(Z), axis=1)
    np.testing.assert_allclose(result.value["scores"], scores, rtol=1e-6)
    cutoff = np.quantile(scores, 0.9)
    outliers = np.flatnonzero(scores > cutoff)
    assert result.value["n_components"] == k and result.value["cutoff"] == pytest.approx(cutoff)
    np.testing.assert_array_equal(result.value["outlier_idx"], outliers)
    assert list(result.table) == ["outliers", "non-outliers"]
    assert list(result.table["outliers"].index) == list(outliers)
    assert list(result.table["outliers"].columns) == ds.feature_names
    assert len(result.table["outliers"]) + len(result.table["non-outliers"]) == 80
    assert result.options["series"][0]["markLine"]["data"][0]["xAxis"] == pytest.approx(cutoff)
    assert result.options["title"]["text"] == "Score Distribution"
    np.testing.assert_allclose(copy.deepcopy(result).func(X), result.value["scores"])


def test_planted_outlier_is_found_by_both_detectors(frame):
    frame.loc[40, ["x1", "x2", "noise"]] = [9.0, -18.0, 5.0]
    d = WorkspaceDataset()
    d.load_dataframe(frame)
    for result in (d.detect_outlier_pca(threshold=0.98), d.detect_outlier_pca(threshold=0.98, sparse_pca=True, alpha=0.5),
                   d.detect_outlier_isolation_forest(threshold=0.98)):
        assert 40 in result.value["outlier_idx"]
        assert int(np.argmax(result.value["scores"])) == 40
    assert d.detect_outlier_pca(threshold=0.98, sparse_pca=True).value["n_components"] >= 1


def test_outlier_positions_within_a_part_and_in_the_main_table(ds):
    ds.set_random_split(test_ratio=0.25, random_state=0)
    result = ds.detect_outlier_isolation_forest(dataset="test", threshold=0.8)
    rows = ds.get_sample_idx("test")
    np.testing.assert_array_equal(result.value["raw_outlier_idx"], rows[result.value["outlier_idx"]])
    assert len(result.table["outliers"]) == int((result.value["scores"] > result.value["cutoff"]).sum())
    none = ds.detect_outlier_pca(threshold=1.0)
    assert none.table["outliers"].empty and list(none.table["outliers"].columns) == ds.feature_names


def test_isolation_forest_against_scikit_learn(ds):
    result = ds.detect_outlier_isolation_forest(threshold=0.95, n_estimators=50)
    X = ds.get_X_y_data()[0]
    E = reference_encoding(X, ds.feature_types)
    expected = -IsolationForest(n_estimators=50, random_state=0).fit(E).score_samples(E)
    np.testing.assert_allclose(result.value["scores"], expected)
    np.testing.assert_array_equal(result.value["outlier_idx"], np.flatnonzero(expected > np.quantile(expected, 0.95)))
    np.testing.assert_allclose(result.func(X), expected)


def test_outliers_on_a_builtin_data_set(lending):
    pca = lending.detect_outlier_pca(dataset="train")
    forest = lending.detect_outlier_isolation_forest(dataset="train", n_estimators=30)
    n = len(lending.get_sample_idx("train"))
    for result in (pca, forest):
        assert abs(len(result.value["outlier_idx"]) - 0.01 * n) <= 1
        assert set(result.value["raw_outlier_idx"]) <= set(lending.column_meta.raw_train_idx)
        strict_json(result.options)
    assert 1 <= pca.value["n_components"] <= len(lending.feature_names)
    assert np.cumsum(pca.value["explained_variance_ratio"])[-1] >= 0.9


def test_outlier_detection_needs_rows_and_features():
    d = WorkspaceDataset()
    d.load_dataframe(pd.DataFrame({"x": [1.0], "y": [2.0]}))
    with pytest.raises(ValueError, match="At least two rows"):
        d.detect_outlier_pca()
    d.load_dataframe(pd.DataFrame({"x": [1.0, 1.0, 1.0], "y": [2.0, 3.0, 4.0]}))
    with pytest.raises(ValueError, match="do not vary"):
        d.detect_outlier_pca()


# ---------------------------------------------------------------------------
# Random subsample
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("size, count", [(0.25, 20), (0.999, 79), (1.0, 80), (7, 7), (np.int64(80), 80), (np.float32(0.5), 40)])
def test_subsample_sizes_against_train_test_split(ds, size, count):
    result = ds.subsample_random(sample_size=size, random_state=5)
    idx = result.value["sample_idx"]
    assert idx.dtype == np.int64 and len(idx) == count and list(idx) == sorted(set(idx))
    if count < 80:
        expected = np.sort(train_test_split(np.arange(80), train_size=count, random_state=5)[0])
        np.testing.assert_array_equal(idx, expected)
    again = ds.subsample_random(sample_size=size, random_state=5).value["sample_idx"]
    np.testing.assert_array_equal(idx, again)


def test_subsample_without_shuffle_takes_the_first_rows(ds):
    idx = ds.subsample_random(sample_size=0.1, shuffle=False).value["sample_idx"]
    np.testing.assert_array_equal(idx, np.arange(8))
    assert not np.array_equal(ds.subsample_random(sample_size=0.1, random_state=1).value["sample_idx"], np.arange(8))


def test_stratified_subsample_keeps_the_class_shares(ds, frame):
    result = ds.subsample_random(sample_size=0.5, stratify="color", random_state=2)
    idx = result.value["sample_idx"]
    shares = frame["color"].fillna("NaN").value_counts()
    got = frame["color"].fillna("NaN").iloc[idx].value_counts()
    for cls, n in shares.items():
        assert abs(got[cls] - n / 2) <= 1
    table = result.table
    assert list(table.columns) == ["Group", "Data Count", "Data Share", "Sample Count", "Sample Share"]
    assert list(table["Group"]) == ["NaN", "blue", "green", "red"]
    assert list(table["Sample Count"]) == [got.get(g, 0) for g in table["Group"]]
    np.testing.assert_allclose(table["Data Share"].sum(), 1.0)


def test_subsample_positions_feed_set_active_samples(ds):
    ds.set_active_samples(sample_idx=np.arange(20, 80))
    idx = ds.subsample_random(sample_size=0.5).value["sample_idx"]
    assert len(idx) == 30 and idx.min() >= 20
    ds.set_random_split(test_ratio=0.5, random_state=0)
    train = ds.subsample_random(dataset="train", sample_size=10).value["sample_idx"]
    assert set(train) <= set(ds.get_sample_idx("train"))
    ds.set_active_samples(sample_idx=train)
    assert len(ds.get_data()) == 10
    assert ds.subsample_random().table["Group"].tolist() == ["no", "yes"]  # a categorical target groups the table


def test_subsample_of_a_builtin_data_set(lending):
    result = lending.subsample_random(sample_size=0.1, stratify="Default", random_state=4)
    table = result.table.set_index("Group")
    assert abs(table.loc["1", "Sample Share"] - table.loc["1", "Data Share"]) < 0.001
    assert len(result.value["sample_idx"]) == 1500
    strict_json(result.options)


# ---------------------------------------------------------------------------
# Categorical encoding, a pipeline step
# ---------------------------------------------------------------------------

def test_ordinal_and_onehot_steps_through_the_dataset(ds, frame):
    ds.encode_categorical(features=["color"], method="ordinal")
    ds.encode_categorical(features=("size",), method="onehot")
    assert ds.preprocess() is None
    data = ds.data
    assert list(data.columns) == ["x1", "x2", "noise", "color", "size_L", "size_M", "size_S", "size_XL", "y"]
    expected_codes = frame["color"].map({"blue": 0.0, "green": 1.0, "red": 2.0})
    pd.testing.assert_series_equal(data["color"], expected_codes, check_names=False)
    np.testing.assert_array_equal(data[["size_L", "size_M", "size_S", "size_XL"]].to_numpy(),
                                  pd.get_dummies(frame["size"]).astype(float).to_numpy())
    assert "size_S" in ds.all_feature_names and "size" not in ds.feature_names
    pd.testing.assert_frame_equal(ds.transform(ds.to_df(raw_data=True)), data)
    pd.testing.assert_frame_equal(ds.inverse_transform(data), frame)
    # the pipeline is applied to extra data sets too; unknown categories are handled
    extra = frame.iloc[:3].copy()
    extra.loc[0, "color"] = "purple"
    extra.loc[1, "size"] = "XXL"
    ds.set_raw_extra_data(name="new", data=extra)
    ds.preprocess()
    new = ds.extra_data["new"]
    assert math.isnan(new.loc[0, "color"])
    assert (new.loc[1, ["size_L", "size_M", "size_S", "size_XL"]] == 0).all()
    back = ds.inverse_transform(new)
    assert pd.isna(back.loc[0, "color"]) and pd.isna(back.loc[1, "size"])
    assert back.loc[2, "size"] == extra.loc[2, "size"]
    # a column of another kind than the fitted one: an all-missing (float) column, numbers among text categories
    ds.set_raw_extra_data(name="odd", data=frame.iloc[:2].assign(color=np.nan, size=[1.0, 2.0]))
    ds.preprocess()
    odd = ds.extra_data["odd"]
    assert odd["color"].isna().all() and (odd[["size_L", "size_M", "size_S", "size_XL"]] == 0).all().all()


def test_step_state_and_result(ds, frame):
    step = CategoricalEncoding(ds)
    assert step.fitted_ is False and step.key == "data_preprocess_encoding"
    with pytest.raises(ValueError, match="not fitted"):
        step.transform(frame)
    result = step.run(method="ordinal")
    assert step.fitted_ is True and list(step.config) == ["color", "size"]  # the categorical input features
    assert step.config["color"]["fidx"] == 3 and step.config["color"]["feature_names_out"] == ["color"]
    assert step.all_feature_names_in_ == list(frame.columns) == step.all_feature_names_out_
    table = result.table
    assert list(table.columns) == ["Feature", "Category", "Count", "Output", "Encoded"]
    color = table[table["Feature"] == "color"]
    assert list(color["Category"]) == ["blue", "green", "red"] and list(color["Encoded"]) == [0.0, 1.0, 2.0]
    assert list(color["Count"]) == [frame["color"].value_counts()[c] for c in ["blue", "green", "red"]]
    assert result.value["size"]["categories"] == ["L", "M", "S", "XL"]
    assert set(result.options) == {"color", "size"}
    # codes that are not categories (out of range, NaN) come back as missing
    codes = pd.DataFrame({"color": [0.0, 2.0000001, 7.0, np.nan, -1.0]})
    restored = step.inverse_transform(codes)["color"]["color"]
    assert list(restored[:2]) == ["blue", "red"] and restored[2:].isna().all()
    with pytest.raises(ValueError, match="lacks the column 'size'"):
        step.transform(frame.drop(columns="size"))


@pytest.mark.parametrize("target", [None, "x1"])
def test_target_encoding_against_scikit_learn(ds, frame, target):
    ds.encode_categorical(features="size", method="target", target=target)
    ds.preprocess()
    y = frame["y"] if target is None else frame["x1"]
    kind = "binary" if target is None else "continuous"
    reference = TargetEncoder(target_type=kind).fit(frame[["size"]].to_numpy(dtype=object), y.to_numpy())
    np.testing.assert_allclose(ds.data["size"], reference.transform(frame[["size"]].to_numpy(dtype=object))[:, 0])
    assert len(np.unique(reference.encodings_[0])) == 4  # distinct encodings restore the column
    pd.testing.assert_frame_equal(ds.inverse_transform(ds.data), frame)
    unknown = ds.transform(frame.assign(size="XXL").iloc[:2])
    np.testing.assert_allclose(unknown["size"], reference.target_mean_)


def test_multiclass_target_encoding_gives_one_column_per_class(frame):
    frame["y"] = np.array(["a", "b", "c", "d"] * 20, dtype=object)
    d = WorkspaceDataset()
    d.load_dataframe(frame)
    result = CategoricalEncoding(d).run(features="color", method="target")
    assert result.value["color"]["feature_names_out"] == ["color_a", "color_b", "color_c", "color_d"]
    step = CategoricalEncoding(d)
    step.run(features="color", method="target")
    d.get_preprocessor().steps.append(step)
    d.preprocess()
    assert ["color_a", "color_b", "color_c", "color_d"] == [c for c in d.data.columns if c.startswith("color")]
    back = d.inverse_transform(d.data)
    assert list(back.columns) == list(frame.columns)
    strict_json(result.options)


def test_a_step_is_fitted_on_what_the_steps_before_it_deliver(ds, frame):
    ds.encode_categorical(features="color", method="onehot")
    ds.encode_categorical(method="ordinal")  # "color" is gone by now: only "size" is encoded
    second = ds.get_preprocessor().steps[1]
    assert list(second.config) == ["size"]
    assert "color_red" in second.all_feature_names_in_
    ds.preprocess()
    pd.testing.assert_frame_equal(ds.inverse_transform(ds.data), frame)


def test_onehot_names_must_not_collide(frame):
    frame.insert(0, "color_red", 0.0)
    d = WorkspaceDataset()
    d.load_dataframe(frame)
    with pytest.raises(ValueError, match=r"several columns the same name: \['color_red'\]"):
        d.encode_categorical(features="color", method="onehot")
    empty = frame.assign(color=np.nan)
    d.load_dataframe(empty)
    with pytest.raises(ValueError, match="The column 'color' has no value"):
        d.encode_categorical(features="color")


def test_pipeline_with_encoding_saved_logged_and_loaded(mlflow_home, ds, frame, tmp_path):
    ds.encode_categorical(features="color", method="onehot")
    ds.encode_categorical(features="size", method="target", target="x1")
    ds.preprocess()
    client = ds.mlflow_client
    assert client.tracking_uri.startswith("sqlite:///" + str(mlflow_home))  # the test's own store
    run = client.create_run(client.create_experiment("pp-test"))
    path = str(tmp_path / "pp")
    ds.save_preprocessing(path, run.info.run_id)
    assert [a.path for a in client.list_artifacts(run.info.run_id)] == ["pp.pkl"]

    other = WorkspaceDataset("copy")
    other.load_dataframe(frame)
    other.load_preprocessing(path + ".pkl")
    steps = other.get_preprocessor().steps
    assert [s.method for s in steps] == ["onehot", "target"] and all(s.dataset is other for s in steps)
    other.preprocess()
    pd.testing.assert_frame_equal(other.data, ds.data)
    pd.testing.assert_frame_equal(other.inverse_transform(other.data), ds.inverse_transform(ds.data))


def test_encoding_a_builtin_data_set(lending):
    d = copy.deepcopy(lending)
    raw = d.to_df(raw_data=True)
    d.encode_categorical(features=("HomeOwnership", "LoanPurpose"), method="onehot", dataset="train")
    d.encode_categorical(method="ordinal")
    d.preprocess()
    assert {"HomeOwnership_0", "LoanPurpose_4"} <= set(d.data.columns)
    assert d.target_feature_name == "Default" and set(d.data["LoanTerm"]) == {0.0, 1.0}
    pd.testing.assert_frame_equal(d.inverse_transform(d.data), raw)
    as_text = raw.iloc[:5].astype({"HomeOwnership": str, "Gender": object})  # numbers read as text still match
    pd.testing.assert_frame_equal(d.transform(as_text), d.data.iloc[:5])
    X, y, _ = d.get_X_y_data(dataset="test")
    assert X.shape[1] == len(d.feature_names) and len(y) == len(lending.get_sample_idx("test"))


def test_chart_package_imports_first_in_a_fresh_interpreter():
    # the analyses reach the chart package and the result class when they run, not when they load,
    # so importing the chart package first does not run into its own partial import
    import subprocess
    import sys
    code = "import plotvane, velkor; from velkor.data.exploration.summary import DataSummary; print('ok')"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
