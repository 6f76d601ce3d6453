"""The slicing engine: segment rows of one feature or a pair against an independent pandas
computation, per-segment metrics against the scorers, weak flags, the segment table and
the segment charts."""
import json
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error

import plotvane as mc
from velkor.vazuzovod.utils import metric_tools as mt
from velkor.vazuzovod.utils.slice_base import SlicingTestBase, _drop_prepared_segments, _prepare_segments
from velkor.vazuzovod.utils.slice_utils import get_slicing_bins

NUM, CAT, DATE, MIXED = "numerical", "categorical", "date", "mixed"


def engine(names, types):
    test = SlicingTestBase(SimpleNamespace(all_feature_names=names, all_feature_types=types), None)
    test.name = "Engine"
    return test


def strict(options):
    return json.loads(json.dumps(options, allow_nan=False))


def plain_score_func(scorer):
    """The same scoring as the engine's metric score function, one scorer call per segment."""
    def score(sample_idx, y, prediction, sample_weight=None):
        w = None if sample_weight is None else sample_weight[sample_idx]
        return scorer(y[sample_idx], prediction[sample_idx], sample_weight=w)
    return score


def cut(values, edges):
    """Segment labels by pandas: bins closed on the left, the outer bins open-ended."""
    inner = np.asarray(edges, float)[1:-1]
    codes = pd.cut(pd.Series(values, dtype=float), np.r_[-np.inf, inner, np.inf], right=False, labels=False)
    return codes.astype("Int64")


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    n = 400
    X = np.empty((n, 3), dtype=object)
    x = rng.normal(size=n) * 3
    x[[3, 50, 51]] = np.nan
    X[:, 0] = x
    X[:, 1] = rng.choice(["a", "b", "c", "z"], n).astype(object)  # "z" is not among the categories
    X[[10, 11], 1] = None
    X[:, 2] = rng.integers(0, 5, n)
    y = rng.normal(size=n)
    p = y + rng.normal(size=n) * (1 + np.abs(np.nan_to_num(x.astype(float))) / 3)
    w = rng.uniform(0.5, 2, n)
    return X, y, p, w


# ---------------------------------------------------------------------------
# Segment rows against pandas
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("weighted", [False, True])
def test_one_numerical_feature_against_pandas(data, weighted):
    X, y, p, w = data
    w = w if weighted else None
    edges = np.array([-4.0, -2.0, 0.0, 2.0, 4.0])  # values outside count in the outer segments
    test = engine(["x", "c", "k"], [NUM, CAT, NUM])
    score = test._get_metric_score_func(mt.safe_mean_squared_error)
    rows, table, chart = test._run(X=X, dataset="test", features=("x",), bins_dict={"x": edges}, metric="MSE",
                                   threshold=1.5, score_sign=-1, score_func=score, y=y, prediction=p, sample_weight=w)

    frame = pd.DataFrame({"seg": cut(X[:, 0], edges), "y": y, "p": p, "w": w if weighted else 1.0})
    frame["seg"] = frame["seg"].fillna(4)  # missing values: the segment after the four bins
    assert [r["Segment"] for r in rows] == ["[-4.00, -2.00)", "[-2.00, 0.00)", "[0.00, 2.00)", "[2.00, 4.00]",
                                           "Missing"]
    for k, row in enumerate(rows):
        group = frame[frame["seg"] == k]
        assert row["Feature"] == "x" and row["Sample_Dataset"] == "test" and row["Threshold"] == 1.5
        np.testing.assert_array_equal(row["Sample_ID"], group.index.to_numpy())
        assert row["Size"] == len(group)
        expected = mean_squared_error(group["y"], group["p"], sample_weight=group["w"] if weighted else None)
        assert row["MSE"] == pytest.approx(expected, rel=1e-12)
        assert row["Weak"] == (row["MSE"] >= 1.5)
    assert sum(r["Size"] for r in rows) == len(y)
    assert rows[1]["Segment_Info"] == {"x": {"type": NUM, "lower": -2.0, "upper": 0.0}}
    assert rows[-1]["Segment_Info"] == {"x": {"type": NUM, "missing": True}}

    # the table: bookkeeping columns dropped, worst (highest MSE) first, index = row position
    assert list(table.columns) == ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]
    assert list(table.index) == list(np.argsort([-r["MSE"] for r in rows], kind="stable"))
    assert strict(chart)["title"]["text"] == "Engine"


def test_pair_against_pandas(data):
    X, y, p, _ = data
    test = engine(["x", "c", "k"], [NUM, CAT, NUM])
    bins = {"c": np.array(["a", "b", "c"], dtype=object), "x": np.array([-5.0, 0.0, 5.0])}
    score = test._get_metric_score_func(mt.safe_mean_absolute_error)
    rows, table, chart = test._run(X=X, dataset="train", features=["c", "x"], bins_dict=bins, metric="MAE",
                                   threshold=0.9, score_sign=-1, score_func=score, y=y, prediction=p)

    # rows not in the categories (unseen "z" or missing) and missing numbers go to "Missing"
    cat = pd.Series(X[:, 1]).map({"a": 0, "b": 1, "c": 2}).fillna(3).astype(int)
    num = cut(X[:, 0], bins["x"]).fillna(2).astype(int)
    ticks1, ticks2 = ["a", "b", "c", "Missing"], ["[-5.00, 0.00)", "[0.00, 5.00]", "Missing"]
    assert len(rows) == 12 and sum(r["Size"] for r in rows) == len(y)
    for r, (i, j) in zip(rows, [(i, j) for i in range(4) for j in range(3)]):
        idx = np.flatnonzero((cat == i) & (num == j))
        assert (r["Feature1"], r["Segment1"], r["Feature2"], r["Segment2"]) == ("c", ticks1[i], "x", ticks2[j])
        np.testing.assert_array_equal(r["Sample_ID"], idx)
        assert r["Size"] == len(idx)
        if len(idx):
            assert r["MAE"] == pytest.approx(np.mean(np.abs(y[idx] - p[idx])), rel=1e-12)
            assert r["Weak"] == (r["MAE"] >= 0.9)
        else:
            assert np.isnan(r["MAE"]) and r["Weak"] is False
    assert rows[4]["Segment_Info"] == {"c": {"type": CAT, "value": 1},
                                       "x": {"type": NUM, "lower": 0.0, "upper": 5.0}}
    assert rows[-1]["Segment_Info"] == {"c": {"type": CAT, "missing": True}, "x": {"type": NUM, "missing": True}}
    assert list(table.columns) == ["Feature1", "Segment1", "Feature2", "Segment2", "Size", "MAE", "Threshold", "Weak"]

    options = strict(chart)
    heat = options["series"][0]
    assert heat["type"] == "heatmap" and options["title"]["text"] == "Engine with Metric MAE"
    scores = np.array([r["MAE"] for r in rows]).reshape(4, 3)
    assert options["visualMap"]["max"] == pytest.approx(np.nanmax(scores) + 0.1)
    assert options["visualMap"]["min"] == pytest.approx(0.9)
    assert heat["data"][1]["value"] == [0, 1, rows[1]["MAE"]]  # cell (0, 1) of the score matrix
    # each cell's tooltip is headed by its two segments
    assert heat["data"][1]["name"] == "c %s | x %s" % (rows[1]["Segment1"], rows[1]["Segment2"])
    # marginal sizes: the second feature to the left, the first below
    left, bottom = options["series"][1:]
    assert left["x_value"] == ticks2 and bottom["x_value"] == ticks1
    assert [d["value"] for d in bottom["data"]] == [float(np.sum(cat == i)) for i in range(4)]
    assert sum(d["value"] for d in left["data"]) == len(y)


def test_categorical_feature_rows(data):
    X, y, p, _ = data
    test = engine(["x", "c", "k"], [NUM, CAT, CAT])
    calls = []

    def score(idx, y, prediction):
        calls.append(idx)
        return float(np.mean(prediction[idx] - y[idx]))

    bins = {"k": np.array([4, 3, 0, 9])}  # given order kept; 9 occurs nowhere; 1 and 2 are not listed
    rows, table, chart = test._run(X=X, dataset="test", features="k", bins_dict=bins, metric="Bias", threshold=0.0,
                                   score_sign=1, score_func=score, y=y, prediction=p)
    k = X[:, 2].astype(int)
    assert [r["Segment"] for r in rows] == [4, 3, 0, 9, "Missing"]
    assert [r["Size"] for r in rows] == [np.sum(k == 4), np.sum(k == 3), np.sum(k == 0), 0, np.sum((k == 1) | (k == 2))]
    assert rows[3]["Sample_ID"].size == 0 and np.isnan(rows[3]["Bias"]) and rows[3]["Weak"] is False
    assert len(calls) == 4  # the empty segment is never scored
    assert [r["Segment_Info"] for r in rows] == [{"k": 4}, {"k": 3}, {"k": 0}, {"k": 9}, {"k": None}]
    options = strict(chart)
    scores, sizes = options["series"]
    assert scores["x_value"] == sizes["x_value"] == ["4", "3", "0", "9", "Missing"]
    assert [d["value"] for d in sizes["data"]] == [r["Size"] for r in rows]
    assert scores["data"][3]["value"] is None and scores["markLine"]["data"][0]["yAxis"] == 0.0


def test_date_feature_rows():
    X = np.array([["2021-03-01"], ["2021-03-15"], [None], ["2021-04-02"], ["2021-02-01"]], dtype=object)
    test = engine(["d"], [DATE])
    edges = pd.to_datetime(["2021-03-01", "2021-04-01", "2021-05-01"]).to_numpy()
    rows, _, chart = test._run(X=X, dataset="main", features=["d"], bins_dict={"d": edges}, metric="N",
                               threshold=None, score_sign=1, score_func=lambda idx: float(len(idx)))
    assert [r["Segment"] for r in rows] == ["[2021-03-01, 2021-04-01)", "[2021-04-01, 2021-05-01]", "Missing"]
    assert [list(r["Sample_ID"]) for r in rows] == [[0, 1, 4], [3], [2]]  # a date before the first edge: first
    assert rows[0]["Segment_Info"]["d"]["lower"] == edges[0] and rows[0]["Segment_Info"]["d"]["type"] == DATE
    assert all(r["Weak"] for r in rows)  # no threshold: every segment is weak
    strict(chart)


@pytest.mark.parametrize("values, edges, labels, members", [
    ([0, 4.9, 5, 9.9, 10, 12, -3], [0, 5, 10], ["[0.00, 5.00)", "[5.00, 10.00]"], [[0, 1, 6], [2, 3, 4, 5]]),
    ([0.2, 0.7], [0, 1], ["[0.00, 1.00]"], [[0, 1]]),
    ([1.0, 2.0], [1.5], ["[1.50, 1.50]"], [[0, 1]]),  # one edge: one segment of every value
    ([0.1, 0.2, 0.3], [0.2, 0.201, 0.202], ["[0.20, 0.20)", "[0.20, 0.20]"], [[0, 1], [2]]),
])
def test_labels_and_membership(values, edges, labels, members):
    test = engine(["v"], [NUM])
    rows, _, _ = test._run(X=np.array(values, float).reshape(-1, 1), dataset="d", features=["v"],
                           bins_dict={"v": np.array(edges, float)}, metric="S", threshold=None, score_sign=1,
                           score_func=lambda idx: 1.0)
    assert [r["Segment"] for r in rows] == labels
    assert [list(r["Sample_ID"]) for r in rows] == members


# ---------------------------------------------------------------------------
# Metrics per segment: the engine's values are the scorers' values
# ---------------------------------------------------------------------------

def metric_fixture(seed=3):
    rng = np.random.default_rng(seed)
    n = 2000
    g = rng.integers(0, 12, n).astype(float)
    y_reg = rng.normal(size=n) * 2
    p_reg = y_reg + rng.normal(size=n)
    y_cls = (rng.random(n) < 0.4).astype(float)
    proba = np.clip(0.6 * rng.random(n) + 0.4 * y_cls, 0, 1)
    labels = (proba > 0.5).astype(float)
    w = rng.uniform(0, 3, n)
    first = {k: np.flatnonzero(g == k)[0] for k in range(12)}
    g[(g == 1) & (np.arange(n) != first[1])] = 0            # segment 1: a single row
    y_reg[g == 2] = 0.1                                      # segment 2: constant targets
    y_cls[g == 3] = 0.0                                      # segment 3: one class
    w[g == 4] = 0.0                                          # segment 4: weights all zero
    y_cls[np.flatnonzero(g == 5)[:2]] = 2.0                  # segment 5: a label outside 0 / 1
    p_reg[np.flatnonzero(g == 6)[0]] = np.nan                # segment 6: a missing prediction
    proba[np.flatnonzero(g == 6)[0]] = np.nan
    labels[np.flatnonzero(g == 6)[0]] = np.nan
    proba[g == 7] = np.round(proba[g == 7], 1)               # segment 7: tied scores
    p_reg[g == 8] = y_reg[g == 8]                            # segment 8: perfect predictions
    w[np.flatnonzero(g == 9)[0]] = -1.0                      # segment 9: a negative weight
    X = g.reshape(-1, 1)
    return X, {"reg": (y_reg, p_reg), "proba": (y_cls, proba), "labels": (y_cls, labels)}, w


METRICS = [("MSE", "reg"), ("MAE", "reg"), ("R2", "reg"), ("ACC", "labels"), ("F1", "labels"),
           ("LogLoss", "proba"), ("Brier", "proba"), ("AUC", "proba")]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("metric, kind", METRICS)
def test_metric_per_segment_equals_the_scorer(metric, kind, weighted):
    X, inputs, w = metric_fixture()
    y, p = inputs[kind]
    w = w if weighted else None
    scorer = mt.get_scorer_funcs(SimpleNamespace(predict=None), metric)[1]
    test = engine(["g"], [CAT])
    kw = dict(X=X, dataset="d", features=["g"], bins_dict={"g": np.arange(12.0)}, metric=metric, threshold=None,
              score_sign=1, y=y, prediction=p, sample_weight=w)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the scorers' own warnings on ill-defined segments
        native, _, _ = test._run(score_func=test._get_metric_score_func(scorer), **kw)
        plain, _, _ = test._run(score_func=plain_score_func(scorer), **kw)
    a = np.array([r[metric] for r in native], float)
    b = np.array([r[metric] for r in plain], float)
    np.testing.assert_array_equal(np.isnan(a), np.isnan(b))
    ok = ~np.isnan(b)
    np.testing.assert_allclose(a[ok], b[ok], rtol=1e-12, atol=1e-12)
    if metric == "AUC":
        assert np.isnan(a[3])  # one class: the scorer fails, the score is NaN
    if metric == "R2":
        assert np.isnan(a[1])  # a single row


def test_whole_part_score_and_empty_segments():
    rng = np.random.default_rng(0)
    y, p = rng.normal(size=50), rng.normal(size=50)
    score = SlicingTestBase._get_metric_score_func(mt.safe_r2_score)
    count, value = SlicingTestBase._evaluate_segment(score, np.arange(50), y=y, prediction=p)
    assert count == 50 and value == mt.safe_r2_score(y, p)
    calls = []
    count, value = SlicingTestBase._evaluate_segment(lambda idx: calls.append(idx), np.array([], dtype=int))
    assert count == 0 and np.isnan(value) and calls == []
    # a score function's result is returned as it is
    assert SlicingTestBase._evaluate_segment(lambda idx, k: (k, len(idx)), [3, 1], k="x") == (2, ("x", 2))


def test_any_other_score_function_gets_every_segment_with_the_extra_keywords(data):
    X, y, p, w = data
    seen = []

    def score(sample_idx, **kwargs):
        seen.append((sample_idx, sorted(kwargs)))
        return 0.5

    test = engine(["x", "c", "k"], [NUM, CAT, NUM])
    rows, _, _ = test._run(X=X, dataset="d", features=["x"], bins_dict={"x": np.array([-1.0, 0.0, 1.0])},
                           metric="S", threshold=0.5, score_sign=1, score_func=score, y=y, prediction=p, other=1)
    assert [kw for _, kw in seen] == [["other", "prediction", "y"]] * 3
    for (idx, _), row in zip(seen, rows):
        np.testing.assert_array_equal(idx, row["Sample_ID"])
        assert np.all(np.diff(idx) > 0)
    assert all(r["Weak"] for r in rows)  # equal to the threshold: weak


# Segment sizes around the blocks of pairwise summation (8 accumulators, blocks of up to 128 values,
# halves split at multiples of 8), in more rows than one block of the kernels' rows.
SUM_SIZES = [1, 7, 8, 9, 64, 127, 128, 129, 136, 255, 1000, 4099, 70_001]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("metric, kind", [("MSE", "reg"), ("MAE", "reg"), ("ACC", "labels"), ("LogLoss", "proba"),
                                          ("Brier", "proba")])
def test_additive_metrics_sum_every_segment_as_the_scorer_however_the_rows_are_grouped(metric, kind, weighted,
                                                                                      monkeypatch):
    rng = np.random.default_rng(11)
    g = rng.permutation(np.repeat(np.arange(len(SUM_SIZES), dtype=float), SUM_SIZES))
    n = len(g)
    X = np.column_stack([g] + [rng.permutation(g) for _ in range(3)])
    scale = 10.0 ** rng.uniform(-6, 6, n)  # terms over many magnitudes: any other order of sums shows
    y_reg = rng.normal(size=n) * scale
    y_cls = (rng.random(n) < 0.4).astype(float)
    inputs = {"reg": (y_reg, y_reg + rng.normal(size=n) * scale),
              "labels": (y_cls, (rng.random(n) < 0.5).astype(float)),
              "proba": (y_cls, rng.random(n))}
    y, p = inputs[kind]
    w = rng.uniform(0, 3, n) * scale if weighted else None
    scorer = mt.get_scorer_funcs(SimpleNamespace(predict=None), metric)[1]
    names = ["g", "h", "i", "j"]
    test = engine(names, [NUM] * 4)
    edges = np.arange(len(SUM_SIZES) + 1.0) - 0.5
    score_func = test._get_metric_score_func(scorer)
    kw = dict(X=X, dataset="d", bins_dict=dict.fromkeys(names, edges), metric=metric, threshold=None, score_sign=1,
              y=y, prediction=p, sample_weight=w)

    def scores(threads, together, score=score_func):
        # One feature at a time, or all sliced together on workers (as a test over several features does).
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        if together:
            _prepare_segments(X, [0, 1, 2, 3], [edges] * 4, score, y=y, prediction=p, sample_weight=w)
        try:
            rows = [r for f in names for r in test._run(features=[f], score_func=score, **kw)[0]]
        finally:
            _drop_prepared_segments()
        assert [r["Size"] for r in rows] == SUM_SIZES * 4
        return np.array([r[metric] for r in rows], float)

    alone = scores("1", False)
    for threads, together in (("4", False), ("1", True), ("4", True)):
        np.testing.assert_array_equal(scores(threads, together), alone)
    plain = scores("1", False, plain_score_func(scorer))
    if metric in ("MSE", "MAE"):
        np.testing.assert_array_equal(alone, plain)
    else:
        np.testing.assert_allclose(alone, plain, rtol=1e-12)


@pytest.mark.parametrize("metric, kind, bad", [
    ("MSE", "reg", "prediction"), ("MAE", "reg", "target"), ("MSE", "reg", "weight"),
    ("ACC", "labels", "prediction"), ("LogLoss", "proba", "prediction"), ("Brier", "proba", "weight")])
def test_rows_the_metric_cannot_use_score_their_segments_alike_however_the_rows_are_grouped(metric, kind, bad,
                                                                                          monkeypatch):
    # Segment 1 of every feature holds the row with a value the metric cannot use (a missing or
    # infinite target or prediction, a prediction outside the metric's range, a negative weight).
    rng = np.random.default_rng(5)
    n = 3000
    X = rng.integers(0, 4, size=(n, 3)).astype(float)
    y = (rng.random(n) < 0.4).astype(float) if kind != "reg" else rng.normal(size=n)
    p = {"reg": y + rng.normal(size=n), "labels": (rng.random(n) < 0.5).astype(float), "proba": rng.random(n)}[kind]
    w = rng.uniform(0.5, 2, n) if bad == "weight" else None
    rows = np.flatnonzero((X == 1).all(axis=1))[:2]
    if bad == "prediction":
        p[rows] = [np.nan, np.inf] if kind == "reg" else [0.5, 1.5]
    elif bad == "target":
        y[rows] = [np.nan, -np.inf]
    else:
        w[rows] = [-1.0, 2.0]
    scorer = mt.get_scorer_funcs(SimpleNamespace(predict=None), metric)[1]
    names = ["a", "b", "c"]
    test = engine(names, [NUM] * 3)
    edges = np.arange(5.0) - 0.5
    score_func = test._get_metric_score_func(scorer)
    kw = dict(X=X, dataset="d", bins_dict=dict.fromkeys(names, edges), metric=metric, threshold=None, score_sign=1,
              y=y, prediction=p, sample_weight=w)

    def scores(threads, together):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        if together:
            _prepare_segments(X, [0, 1, 2], [edges] * 3, score_func, y=y, prediction=p, sample_weight=w)
        try:
            found = [r for f in names for r in test._run(features=[f], score_func=score_func, **kw)[0]]
        finally:
            _drop_prepared_segments()
        return np.array([r[metric] for r in found], float)

    alone = scores("1", False)
    for threads in ("1", "4"):
        np.testing.assert_array_equal(scores(threads, True), alone)


@pytest.mark.parametrize("order", ["F", "C"], ids=["columns apart", "columns interleaved"])
@pytest.mark.parametrize("n_edges", [4, 11, 17, 31, 255, 256, 300])
def test_features_sliced_ahead_put_every_row_where_its_edges_do(n_edges, order, kernel_form, monkeypatch):
    # Up to 254 segments (the missing one besides) keep their numbers in one byte, more in four:
    # rows at, beside and between the edges, below and above them and missing, in every kernel form.
    rng = np.random.default_rng(n_edges)
    edges = np.linspace(-2.0, 3.0, n_edges)
    step = edges[1] - edges[0]
    near = np.concatenate([edges, np.nextafter(edges, -np.inf), np.nextafter(edges, np.inf),
                           edges + 1e-13 * step, edges - 1e-13 * step])
    x = np.concatenate([near, rng.uniform(edges[0] - step, edges[-1] + step, 20_000),
                        [np.nan, np.nan, np.inf, -np.inf, 1e300]])
    X = np.asarray(np.column_stack([rng.permutation(x), rng.permutation(x)]), order=order)
    n = len(x)
    y = rng.normal(size=n)
    p = y + rng.normal(size=n)
    names = ["a", "b"]
    test = engine(names, [NUM] * 2)
    score_func = test._get_metric_score_func(mt.get_scorer_funcs(SimpleNamespace(predict=None), "MSE")[1])
    kw = dict(X=X, dataset="d", bins_dict=dict.fromkeys(names, edges), metric="MSE", threshold=None, score_sign=1,
              y=y, prediction=p)

    def rows(threads, together):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        if together:
            _prepare_segments(X, [0, 1], [edges] * 2, score_func, y=y, prediction=p)
        try:
            return [test._run(features=[f], score_func=score_func, **kw)[0] for f in names]
        finally:
            _drop_prepared_segments()

    alone = rows("1", False)
    for j, found in enumerate(alone):
        col = X[:, j]
        codes = np.where(np.isnan(col), n_edges - 1, np.searchsorted(edges[1:-1], col, side="right"))
        assert len(found) == n_edges
        for k, row in enumerate(found):
            np.testing.assert_array_equal(row["Sample_ID"], np.flatnonzero(codes == k))
    for threads in ("1", "4"):
        for mine, theirs in zip(rows(threads, True), alone):
            for a, b in zip(mine, theirs):
                np.testing.assert_array_equal(a["Sample_ID"], b["Sample_ID"])
                assert a["Size"] == b["Size"] and (a["MSE"] == b["MSE"] or np.isnan(a["MSE"]) and np.isnan(b["MSE"]))


class CountingEngine(SlicingTestBase):
    calls = 0

    @staticmethod
    def _evaluate_segment(score_func, sample_idx, **kwargs):
        CountingEngine.calls += 1
        return SlicingTestBase._evaluate_segment(score_func, sample_idx, **kwargs)


@pytest.mark.parametrize("metric", ["MSE", "MAE"])
def test_regression_metrics_score_any_weights_in_the_core_as_the_scorer_does(metric):
    rng = np.random.default_rng(4)
    weights = [[1.0, 2.0, 0.5], [-1.0, 2.0, 3.0], [1.0, 2.0, -3.5], [1.0, -1.0, 0.0], [0.0, 0.0, 0.0],
               [np.nan, 1.0, 1.0], [np.inf, 1.0, 1.0], [-np.inf, 1.0, 1.0], [np.inf, -np.inf, 1.0]]
    w = np.concatenate([np.repeat(v, 2) for v in weights])  # segment k: rows 6k .. 6k+5
    g = np.repeat(np.arange(len(weights), dtype=float), 6)
    y = rng.normal(size=len(g))
    p = y + rng.normal(size=len(g))
    p[7] = y[7]  # a zero term under a weight
    scorer = mt.get_scorer_funcs(SimpleNamespace(predict=None), metric)[1]
    test = CountingEngine(SimpleNamespace(all_feature_names=["g"], all_feature_types=[CAT]), None)
    test.name = "Engine"
    kw = dict(X=g.reshape(-1, 1), dataset="d", features=["g"], bins_dict={"g": np.arange(float(len(weights)))},
              metric=metric, threshold=None, score_sign=-1, y=y, prediction=p, sample_weight=w)
    CountingEngine.calls = 0
    native, _, _ = test._run(score_func=test._get_metric_score_func(scorer), **kw)
    assert CountingEngine.calls == 0  # no segment left to the scorer
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the array library's own warnings on infinite weights
        plain, _, _ = test._run(score_func=plain_score_func(scorer), **kw)
    got = np.array([r[metric] for r in native], float)
    want = np.array([r[metric] for r in plain], float)
    np.testing.assert_array_equal(got, want)
    assert np.isnan(want[3:]).all() and not np.isnan(want[:3]).any()


# ---------------------------------------------------------------------------
# Weak flags and the table
# ---------------------------------------------------------------------------

def score_rows(scores):
    return [{"Feature": "f", "Segment": str(i), "Size": 1, "M": s, "Sample_ID": np.array([i]), "Sample_Dataset": "t",
             "Segment_Info": {}, "Threshold": 0.5} for i, s in enumerate(scores)]


@pytest.mark.parametrize("sign, flags, order", [(1, [True, True, False, False], [0, 1, 2, 3]),
                                                (-1, [False, True, True, False], [2, 1, 0, 3])])
def test_identify_segment(sign, flags, order):
    rows = score_rows([0.4, 0.5, 0.6, np.nan])
    table = SlicingTestBase._identify_segment(rows, sign, 0.5, "M")
    assert [r["Weak"] for r in rows] == flags  # equal is weak; NaN never
    assert list(table.index) == order  # worst first, NaN last
    assert list(table.columns) == ["Feature", "Segment", "Size", "M", "Threshold", "Weak"]
    assert all("Sample_ID" in r and "Segment_Info" in r for r in rows)
    SlicingTestBase._identify_segment(res_value=rows, score_sign=sign, threshold=None, score_key="M")
    assert all(r["Weak"] is True for r in rows)
    with pytest.raises(KeyError):
        SlicingTestBase._identify_segment([], 1, 0.5, "M")


def seg_rows(scores, metric="M", threshold=0.5, segments=None, sizes=None, **extra):
    """Rows as the one-feature evaluators write them; `extra` adds keys (a list: one value per row)."""
    segments = [f"[{i}.00, {i + 1}.00)" for i in range(len(scores))] if segments is None else segments
    sizes = list(range(len(scores))) if sizes is None else sizes
    rows = []
    for i, s in enumerate(scores):
        row = {"Feature": "f", "Segment": segments[i], "Size": sizes[i], metric: s, "Sample_ID": np.array([i]),
               "Sample_Dataset": "t", "Segment_Info": {"f": {"lower": i, "upper": i + 1}}, "Threshold": threshold}
        for k, v in extra.items():
            if v[i] is not ...:
                row[k] = v[i]
        rows.append(row)
    return rows


def pair_rows(scores):
    return [{"Feature1": "a", "Segment1": str(i % 3), "Feature2": "b", "Segment2": str(i // 3), "Size": i,
             "M": s, "Sample_ID": np.array([i]), "Sample_Dataset": "t", "Segment_Info": {}, "Threshold": 0.5}
            for i, s in enumerate(scores)]


TIES = [1.0, 0.5, 1.0, np.nan, 0.5, 1.0, 0.25, 0.5] * 4
MANY = list(np.round(np.random.default_rng(1).integers(0, 6, 300) / 4, 2))
MANY[7] = MANY[100] = np.nan
DISTINCT = list(np.random.default_rng(2).random(40))
DISTINCT[3] = np.nan

# (rows, sign, threshold): every kind of value the table reads, and sorts the fast path does not take
TABLE_CASES = {
    "ties descending": (lambda: seg_rows(TIES), -1, 0.5),
    "ties ascending": (lambda: seg_rows(TIES), 1, 0.5),
    "many ties": (lambda: seg_rows(MANY), -1, 0.5),
    "many ties ascending": (lambda: seg_rows(MANY), 1, 0.5),
    "distinct scores": (lambda: seg_rows(DISTINCT), -1, 0.5),
    "distinct scores ascending": (lambda: seg_rows(DISTINCT), 1, 0.5),
    "signed zeros": (lambda: seg_rows([0.0, -0.0, 1.0, 0.0, -0.0]), -1, 0.0),
    "already in order": (lambda: seg_rows([0.1, 0.2, 0.3, np.nan]), 1, 0.5),
    "all NaN": (lambda: seg_rows([np.nan] * 5), -1, 0.5),
    "one row": (lambda: seg_rows([0.3]), -1, 0.5),
    "threshold None": (lambda: seg_rows(TIES, threshold=None), -1, None),
    "scores all None": (lambda: seg_rows([None, None, None], threshold=None), -1, None),
    "None among scores": (lambda: seg_rows([0.3, None, 0.1, 0.3], threshold=None), 1, None),
    "whole-number scores": (lambda: seg_rows([3, 1, 2, 1, 3]), -1, 2),
    "whole and decimal scores": (lambda: seg_rows([1, 0.5, 2, 0.5]), 1, 0.5),
    "truth-value scores": (lambda: seg_rows([True, False, True]), 1, None),
    "numpy values": (lambda: seg_rows([np.float64(0.2), np.float64(np.nan), np.float64(0.1)],
                                      segments=[np.int64(3), np.int64(1), np.int64(2)],
                                      sizes=[np.int64(5), np.int64(0), np.int64(2)]), -1, 0.15),
    "numpy float32 scores": (lambda: seg_rows([np.float32(0.2), np.float32(0.1)]), -1, 0.15),
    "numpy texts and truth values": (lambda: seg_rows([0.2, 0.1, 0.3], segments=list(np.array(["b", "a", "c"])),
                                                      Flag=[np.bool_(True), np.bool_(False), np.bool_(True)]), 1, 0.2),
    "mixed segments": (lambda: seg_rows([0.2, 0.1, 0.3], segments=["a", 1, 2.5]), 1, 0.2),
    "huge sizes": (lambda: seg_rows([0.2, 0.1], sizes=[2 ** 70, 1]), 1, 0.2),
    "extra key in every row": (lambda: seg_rows([0.2, 0.1, 0.3], Note=["x", "y", "z"], Flag=[True, False, True]),
                               -1, 0.2),
    "extra key in some rows": (lambda: seg_rows([0.2, 0.1, 0.3], Note=[..., "y", ...]), -1, 0.2),
    "dates in a column": (lambda: seg_rows([0.2, 0.1], When=[pd.Timestamp("2021-01-01"), pd.Timestamp("2022-01-01")]),
                          -1, 0.2),
    "pair rows": (lambda: pair_rows(TIES[:9]), -1, 0.5),
}


def pandas_table(rows, sign, key):
    """The table as pandas makes it from the rows (after their weak flags were set)."""
    columns = []
    for row in rows:
        columns += [k for k in row if k not in columns and k not in ("Sample_ID", "Sample_Dataset", "Segment_Info")]
    return pd.DataFrame(rows, columns=columns).sort_values(key, ascending=sign > 0, na_position="last")


def assert_same_table(got, want):
    pd.testing.assert_frame_equal(got, want, check_dtype=True, check_index_type=True, check_column_type=True,
                                  check_exact=True, check_flags=True)
    layout = lambda t: [(str(b.dtype), list(b.mgr_locs.as_array)) for b in t._mgr.blocks]  # noqa: E731
    assert layout(got) == layout(want)
    for column in want.columns[want.dtypes == object]:
        assert [type(v) for v in got[column]] == [type(v) for v in want[column]]


@pytest.mark.parametrize("case", TABLE_CASES)
def test_segment_table_is_the_table_pandas_makes(case):
    make, sign, threshold = TABLE_CASES[case]
    rows, reference = make(), make()
    key = "M"
    table = SlicingTestBase._identify_segment(rows, sign, threshold, key)
    for row, ref in zip(rows, reference):
        ref["Weak"] = row["Weak"]
    assert_same_table(table, pandas_table(reference, sign, key))


def test_segment_table_with_text_inference_of_pandas():
    rows, reference = seg_rows(TIES), seg_rows(TIES)
    with pd.option_context("future.infer_string", True):
        table = SlicingTestBase._identify_segment(rows, -1, 0.5, "M")
        for row, ref in zip(rows, reference):
            ref["Weak"] = row["Weak"]
        pd.testing.assert_frame_equal(table, pandas_table(reference, -1, "M"), check_exact=True,
                                      check_index_type=True)


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------

def test_driver_errors(data):
    X, y, p, _ = data
    test = engine(["x", "c", "k", "m"], [NUM, CAT, NUM, MIXED])
    kw = dict(X=X, dataset="d", bins_dict={"x": np.array([0.0, 1.0]), "k": np.array([0.0, 1.0])}, metric="S",
              threshold=None, score_sign=1, score_func=lambda idx: 1.0)
    for features in ([], ["x", "c", "k"]):
        with pytest.raises(ValueError, match="one feature or by a pair of features"):
            test._run(features=features, **kw)
    for features in (["m"], ["x", "m"]):
        with pytest.raises(ValueError, match="'m' has the type 'mixed'"):
            test._run(features=features, **kw)
    with pytest.raises(ValueError):
        test._run(features=["nope"], **kw)
    with pytest.raises(KeyError):
        test._run(features=["c"], **kw)  # no categories in bins_dict
    rows, _, _ = test._run(features=("x", "x"), **kw)  # a repeated name: one feature
    assert "Feature" in rows[0]
    with pytest.raises(ValueError, match="must be in ascending order"):
        test._run(features=["x"], **{**kw, "bins_dict": {"x": np.array([2.0, 1.0, 0.0])}})
    with pytest.raises(TypeError, match="multiple values for keyword argument 'features_idx'"):
        test._run(features=["x"], features_idx=[0], **kw)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'sample_idx'"):
        test._run(features=["x"], sample_idx=[0], **kw)
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        test._eval_1D_numerical(X, "d", ["x"], [0], kw["bins_dict"], "S", None, kw["score_func"], name=3)
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 3 positional arguments \(2 given\)"):
        SlicingTestBase("d")


# ---------------------------------------------------------------------------
# Charts
# ---------------------------------------------------------------------------

def test_single_series_charts():
    options = strict(SlicingTestBase._visualize_1D_numerical(np.array([0.3, np.nan, 0.1]), np.array(["a", "b", "c"]),
                                                             [5, 0, 2], "x1", "Chart", threshold=0.2, metric="MSE"))
    line = options["series"][0]
    values = [d["value"] if isinstance(d, dict) else d for d in line["data"]]
    ys = [v[1] if isinstance(v, list) else v for v in values]
    assert line["type"] == "line" and len(ys) == 1000
    assert ys[332] == 0.3 and ys[333] is None and ys[666] == 0.1  # steps at 1/3 and 2/3
    assert line["markLine"]["data"][0]["yAxis"] == 0.2
    assert options["yAxis"][0]["name"] == "MSE" and options["yAxis"][1]["name"] == "Counts"
    assert options["title"]["text"] == "Chart"

    options = strict(SlicingTestBase._visualize_1D_categorical(np.array([0.4, 0.2]), np.array(["a", "b"]), [3, 4],
                                                               "f", "Bars"))
    assert [s["type"] for s in options["series"]] == ["bar", "bar"] and "markLine" not in options["series"][0]

    with pytest.raises(TypeError, match="'grid_size' has incorrect type"):
        SlicingTestBase._visualize_1D_numerical(np.array([1.0]), ["a"], [1], "f", "n", grid_size=True)
    with pytest.raises(TypeError, match="'metric' has incorrect type"):
        SlicingTestBase._visualize_1D_categorical(np.array([1.0]), ["a"], [1], "f", "n", metric=1)


def _step_chart_by_the_chart_objects(scores, ticks, counts, feature_name, name, grid_size=1000, threshold=None,
                                     metric=None):
    """The step-line chart of one numerical feature as the chart objects draw it: the layout that
    _visualize_1D_numerical makes in one step."""
    grids_x = np.linspace(0, 1, grid_size)
    k = len(scores)
    idx = np.searchsorted(np.linspace(0, 1, k + 1)[1:-1], grids_x, side="right")
    labels = np.asarray(ticks).astype(str).reshape(-1).tolist()
    main = mc.lineplot(grids_x, np.asarray(scores)[idx], names=[labels[min(i, len(labels) - 1)] for i in idx])
    main.set_xaxis(lim=[0, 1])
    main.set_yaxis(axis_name=metric)
    main.xAxis[0].show = False
    main.yAxis[0]["axisLine"] = {"show": False}
    if threshold is not None:
        main.add_hline(threshold, line_type="dashed", color="red")
    main.set_tooltip(precision=4)
    bars = mc.barplot(x=ticks, y=counts, orient="vertical")
    bars.set_xaxis(axis_name=feature_name, axis_label_rotate=20)
    bars.set_yaxis(axis_name="Counts", split_number=2)
    bars.set_tooltip(precision=0)
    layout = mc.SubPlots([main, bars], subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
    layout.set_title(name)
    return layout.render()


def _step_chart_cases():
    rng = np.random.default_rng(11)
    yield dict(scores=np.array([0.3, np.nan, 0.1]), ticks=np.array(["a", "b", "c"]), counts=[5, 0, 2],
               feature_name="x1", name="Chart", threshold=0.2, metric="MSE")
    yield dict(scores=np.array([0.1, 0.3, 0.2]), ticks=np.array(["[0.00, 1.00)", "[1.00, 2.00)", "[2.00, 3.00]"]),
               counts=np.array([5, 10, 7]), feature_name="x0", name="m", threshold=5.0, metric="MSE")
    yield dict(scores=np.array([np.nan, 1234567.0, -5.5]), ticks=["low", "middle", "a very long segment label"],
               counts=np.array([0, 123456, 9]), feature_name="feature ü", name="", threshold=-1e9, metric=None)
    yield dict(scores=np.array([2.0]), ticks=np.array(["[1.00, 1.00]"]), counts=[4], feature_name="f", name=None,
               threshold=np.float64(2.0), metric="AUC", grid_size=7)
    yield dict(scores=np.full(4, np.nan), ticks=np.array(["a", "b", "c", "Missing"]), counts=[0, 0, 0, 3],
               feature_name="f", name="all missing", threshold=np.nan, metric="MSE")
    # sizes close together far from zero: the size axis's ticks still start at zero
    yield dict(scores=np.array([0.5, 0.25, 0.75]), ticks=np.array(["u", "v", "w"]), counts=np.array([100, 101, 103]),
               feature_name="f", name="close sizes", threshold=None, metric="AUC")
    for k in (5, 10, 37):
        yield dict(scores=rng.normal(size=k) * 10.0 ** rng.integers(-4, 6), ticks=np.array([f"s{i}" for i in range(k)]),
                   counts=rng.integers(0, 10 ** int(rng.integers(1, 7)), k), feature_name=f"x{k}", name="Suite",
                   threshold=float(rng.normal() * 100), metric="MAE", grid_size=int(rng.integers(50, 1500)))


@pytest.mark.parametrize("case", list(_step_chart_cases()), ids=lambda c: f"{len(c['scores'])}-{c['name']}")
def test_step_chart_is_the_layout_of_the_chart_objects(case):
    got = SlicingTestBase._visualize_1D_numerical(**case)
    expected = _step_chart_by_the_chart_objects(**case)
    got.pop("chart_id"), expected.pop("chart_id")  # a fresh id per chart
    assert json.dumps(got) == json.dumps(expected)  # the same options, keys in the same order
    # nothing shared between the entries of the options (a reader may change one)
    ids = set()

    def walk(v):
        if isinstance(v, (dict, list)):
            assert id(v) not in ids
            ids.add(id(v))
            for item in (v.values() if isinstance(v, dict) else v):
                walk(item)
    walk(got)


def test_heat_map_and_multi_series_charts():
    options = strict(SlicingTestBase._visualize_2D(np.array([[0.1, np.nan], [0.3, 0.4]]), [["a", "b"], ["u", "v"]],
                                                   [[3, 4], [5, 2]], ["f1", "f2"], "Grid"))
    assert options["title"]["text"] == "Grid with Metric None"
    colors = options["visualMap"]["inRange"]["color"]
    assert colors[-1] == "#eeeeee" and len(colors) == len(mc.plot.config.DEFAULT_SQUENCIAL_PALETTE) + 1

    ticks = np.array(["a", "b", "c"])
    scores = {"m1": np.array([0.1, 0.2, 0.3]), "m2": np.array([0.2, 0.1, 0.4])}
    labels = {k: np.array([k] * 3) for k in scores}
    bars = strict(SlicingTestBase._visualize_1D_categorical_multi(scores, ticks, [1, 2, 3], labels, "f", "Multi",
                                                                  threshold=0.25, metric="ACC"))
    assert [s["name"] for s in bars["series"][:2]] == ["m1", "m2"] and "legend" in bars
    lines = strict(SlicingTestBase._visualize_1D_numerical_multi(scores, ticks, [1, 2, 3], labels, "f", "Multi",
                                                                 grid_size=100))
    assert [len(s["data"]) for s in lines["series"] if s["type"] == "line"] == [100, 100]
    assert lines["grid"]["right"] == "20%"
    with pytest.raises(AttributeError):
        SlicingTestBase._visualize_1D_categorical_multi(None, ticks, [1], {}, "f", "n")


def test_bins_from_get_slicing_bins_feed_the_driver(data):
    X, y, p, _ = data
    bins, counts = get_slicing_bins(X=X, feature_names=["x", "c", "k"], feature_types=[NUM, CAT, NUM], bins=4)
    test = engine(["x", "c", "k"], [NUM, CAT, NUM])
    rows, _, _ = test._run(X=X, dataset="d", features=["x"], bins_dict=bins, metric="S", threshold=None,
                           score_sign=1, score_func=lambda idx: 0.0)
    assert [r["Size"] for r in rows[:-1]] == list(counts["x"]) and rows[-1]["Segment"] == "Missing"
    rows, _, _ = test._run(X=X, dataset="d", features=["c"], bins_dict=bins, metric="S", threshold=None,
                           score_sign=1, score_func=lambda idx: 0.0)
    assert [r["Segment"] for r in rows] == ["a", "b", "c", "z", "Missing"]
    assert [r["Size"] for r in rows[:-1]] == list(counts["c"])
