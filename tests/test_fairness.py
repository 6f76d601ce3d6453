"""Fairness: groups and metrics, the segment fairness test, mitigation by thresholds and by
binning, the fairness test and the fairness comparisons, on small tables with a planted
unfair segment whose values are known by construction."""
import inspect
import json

import numpy as np
import pandas as pd
import pytest

from velkor import DataSet, VazuZovod
from velkor.exceptions import InvalidArgument
from velkor.models.wrappers.api import velkor_arbitrary_classifier, velkor_arbitrary_regressor
from velkor.vazuzovod.diagnose.fairness import FairnessTest
from velkor.vazuzovod.diagnose.mitigate_unfair_bins import MitigateUnFairBins
from velkor.vazuzovod.diagnose.mitigate_unfair_thresholds import MitigateUnFairThresholds
from velkor.vazuzovod.diagnose.slice_fairness import SliceFairness
from velkor.vazuzovod.utils.fairness_utils import calculate_metric, parse_group_config

GROUPS = {"G": {"feature": "g", "protected": 1, "reference": 0}}
PLANTED = ["[6.00, 7.00)", "[7.00, 8.00)"]


def strict(options):
    return json.loads(json.dumps(options, allow_nan=False, default=str))


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    patch = pytest.MonkeyPatch()
    patch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
    yield
    patch.undo()


def planted_table(target):
    """x on a grid of 1000 values .005 apart (uniform bins cut it into [k, k+1)), g the group
    (2000 rows each), z alternating, so every (bin, group) cell has 200 rows, half of them z=1."""
    i = np.arange(4000)
    return pd.DataFrame({"x": (i % 1000) / 100 + 0.005, "g": (i // 1000) % 2, "z": i % 2, "y": target(i)})


def unfair(X):
    """Rows of the protected group with 6 <= x < 8."""
    return (X[:, 1] == 1) & (X[:, 0] >= 6) & (X[:, 0] < 8)


def classification_case(favorable):
    """Predicts the favourable label where z=1, except for the planted rows, which always get
    the other label."""
    ds = DataSet(name="planted-cls")
    ds.load_dataframe(planted_table(lambda i: i % 2))

    def proba(X):
        X = np.asarray(X, float)
        label = np.where(unfair(X), 1 - favorable, np.where(X[:, 2] == 1, favorable, 1 - favorable))
        p1 = np.where(label == 1, 0.9, 0.1)
        return np.column_stack([1 - p1, p1])

    return ds, velkor_arbitrary_classifier(proba, name="planted")


def regression_case(favorable):
    """Predicts 10 + 2z, moved by 4 to the unfavourable side on the planted rows."""
    ds = DataSet(name="planted-reg")
    ds.load_dataframe(planted_table(lambda i: (i % 7).astype(float)))
    worse = -4.0 if favorable == 1 else 4.0

    def predict(X):
        X = np.asarray(X, float)
        return 10 + 2 * X[:, 2] + np.where(unfair(X), worse, 0.0)

    return ds, velkor_arbitrary_regressor(predict, name="planted")


# ---------------------------------------------------------------------------
# Groups and metrics
# ---------------------------------------------------------------------------

DATA = np.array([[1, 25.0, 0.9], [2, 40.0, 0.2], [2, 61.0, 0.5], [1, 60.0, 0.0], [2, 30.0, 1.0]])
NAMES = ["SEX", "AGE", "P"]


@pytest.mark.parametrize("definition, protected, reference", [
    ({"feature": "SEX", "protected": 2, "reference": 1}, [0, 1, 1, 0, 1], [1, 0, 0, 1, 0]),
    ({"feature": "SEX", "protected": [1, 2], "reference": 3}, [1, 1, 1, 1, 1], None),
    ({"feature": "AGE", "protected": {"lower": 60}, "reference": {"upper": 60}}, [0, 0, 1, 1, 0], [1, 1, 0, 0, 1]),
    ({"feature": "AGE", "protected": {"lower": 60, "lower_inclusive": False},
      "reference": {"lower": 30, "upper": 60, "upper_inclusive": True}}, [0, 0, 1, 0, 0], [0, 1, 0, 1, 1]),
    ({"by_weights": True, "protected": "P", "reference": "SEX", "Threshold": 0.8},
     [0.9, 0.2, 0.5, 0.0, 1.0], [1, 2, 2, 1, 2]),
])
def test_group_forms(definition, protected, reference):
    if reference is None:  # no row of the reference category
        with pytest.raises(ValueError, match="No row of the data belongs to the reference side of the group 'G'"):
            parse_group_config(data=DATA, feature_names=NAMES, group_config={"G": definition})
        return
    groups = parse_group_config(data=DATA, feature_names=NAMES, group_config={"G": definition, "H": definition})
    assert list(groups) == ["G", "H"]
    np.testing.assert_array_equal(groups["G"]["protected"], protected)
    np.testing.assert_array_equal(groups["G"]["reference"], reference)
    # also from a data frame with object columns
    frame = pd.DataFrame(DATA, columns=NAMES).astype(object)
    again = parse_group_config(data=frame, feature_names=NAMES, group_config={"G": definition})
    np.testing.assert_array_equal(again["G"]["protected"], protected)


@pytest.mark.parametrize("config, message", [
    (None, "group_config must be a dict from group name to group definition, got NoneType."),
    ({}, "group_config defines no group."),
    ({"G": ["SEX"]}, "The definition of the group 'G' must be a dict"),
    ({"G": {"feature": "SEX", "protected": 2}}, "The definition of the group 'G' has no 'reference'"),
    ({"G": {"protected": 2, "reference": 1}}, "names no 'feature' \\(nor 'by_weights'\\)"),
    ({"G": {"feature": "RACE", "protected": 2, "reference": 1}}, "names the column 'RACE', which is not among"),
    ({"G": {"feature": "AGE", "protected": {"lower": 60}, "reference": 1}}, "must give bounds \\(dicts\\) for both"),
    ({"G": {"feature": "AGE", "protected": {"lower": "60"}, "reference": {"upper": 60}}},
     "The protected bound 'lower' of the group 'G' must be a number"),
    ({"G": {"feature": "AGE", "protected": {"from": 60}, "reference": {"upper": 60}}}, "not 'from'"),
    ({"G": {"by_weights": True, "protected": "AGE", "reference": "X"}}, "names the column 'X'"),
])
def test_group_errors(config, message):
    with pytest.raises(ValueError, match=message):
        parse_group_config(data=DATA, feature_names=NAMES, group_config=config)


def test_metrics_by_hand():
    y = np.array([1, 0, 1, 1, 0, 1, 0, 0])
    labels = np.array([1, 0, 0, 1, 1, 1, 0, 1])
    wp = np.array([1, 1, 1, 1, 0, 0, 0, 0], float)
    wr = 1 - wp

    def ratio(fav, f):
        return f(wp, fav) / f(wr, fav)

    def rate(w, fav):
        return np.sum(w * (labels == fav)) / np.sum(w)

    def precision(w, fav):
        return np.sum(w * (labels == fav) * (y == fav)) / np.sum(w * (labels == fav))

    def recall(w, fav):
        return np.sum(w * (labels == fav) * (y == fav)) / np.sum(w * (y == fav))

    for fav in (0, 1):
        args = dict(y=y, prediction=labels, protected=wp, reference=wr, favorable_label=fav)
        assert calculate_metric(metric="AIR", **args) == pytest.approx(ratio(fav, rate))
        assert calculate_metric(metric="PR", **args) == pytest.approx(ratio(fav, precision))
        assert calculate_metric(metric="RR", **args) == pytest.approx(ratio(fav, recall))

    # probabilities count as the chance of the favourable label
    p = np.array([0.9, 0.2, 0.4, 0.7, 0.5, 0.8, 0.1, 0.6])
    expected = (p[:4].mean() / p[4:].mean(), (1 - p[:4]).mean() / (1 - p[4:]).mean())
    for fav in (1, 0):
        assert calculate_metric("AIR", y, p, wp, wr, fav) == pytest.approx(expected[1 - fav])
    # soft membership weights the rows
    w = np.array([0.5, 1, 0, 1, 0.2, 0, 1, 1])
    assert calculate_metric("AIR", y, labels, w, 1 - w) == pytest.approx(
        np.sum(w * labels) / w.sum() / (np.sum((1 - w) * labels) / (1 - w).sum()))

    # SMD: percent of the standard deviation over both groups; the sign does not follow the label
    x = np.array([3.0, 5.0, 4.0, 6.0, 1.0, 2.0, 2.0, 3.0])
    both = x[(wp + wr) > 0]
    smd = 100 * (x[:4].mean() - x[4:].mean()) / both.std()
    for fav in (0, 1):
        assert calculate_metric("SMD", y, x, wp, wr, fav) == pytest.approx(smd)
    assert calculate_metric("SMD", y, np.full(8, 2.0), wp, wr) == 0.0

    # undefined values are NaN
    assert np.isnan(calculate_metric("AIR", y, np.zeros(8), wp, wr))  # reference rate 0
    assert np.isnan(calculate_metric("RR", np.zeros(8), labels, wp, wr))  # no favourable target


@pytest.mark.parametrize("metric, prediction, message", [
    ("air", [1, 0], "Unknown fairness metric 'air'; use one of 'AIR', 'SMD', 'PR' or 'RR'."),
    (None, [1, 0], "Unknown fairness metric None"),
    ("AIR", [2.5, 7.1], "compares predicted labels or class probabilities, and the predictions are neither"),
    ("SMD", [1, 0, 1], "must have one value per row each"),
])
def test_metric_errors(metric, prediction, message):
    with pytest.raises(ValueError, match=message):
        calculate_metric(metric, [1, 0], prediction, [1.0, 0.0], [0.0, 1.0])


# ---------------------------------------------------------------------------
# Segment fairness
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("task, metric", [("classification", "AIR"), ("regression", "SMD")])
@pytest.mark.parametrize("favorable", [1, 0])
def test_slice_fairness_flags_the_planted_segment(store, task, metric, favorable):
    ds, model = (classification_case if task == "classification" else regression_case)(favorable)
    config = {"G": dict(GROUPS["G"])}
    result = SliceFairness(ds, model).run(config, features="x", favorable_label=favorable, dataset="main",
                                          metric=metric)
    assert (result.key, result.data, result.model) == ("diagnose_slice_fairness", ds.name, "planted")
    table = result.table["G"]
    assert sorted(table.loc[table["Weak"], "Segment"]) == PLANTED
    # the whole part's fairness is the threshold, written into the caller's configuration
    X, y, _ = ds.get_X_y_data("main")
    groups = parse_group_config(ds.get_protected_data("main"), ds.protected_feature_names, GROUPS)["G"]
    whole = calculate_metric(metric, y, model.predict(X), groups["protected"], groups["reference"], favorable)
    assert config["G"]["Threshold"] == pytest.approx(whole)
    assert (table["Threshold"] == config["G"]["Threshold"]).all()
    # the least fair segments first: lowest, or for SMD with favourable label 0 highest
    assert list(table["Segment"][:2]) in (PLANTED, PLANTED[::-1])
    assert table.columns.tolist() == ["Feature", "Segment", "Size", metric, "Threshold", "Weak"]
    rows = {r["Segment"]: r for r in result.value["G"]}
    expected = 0.0 if metric == "AIR" else None
    if expected is not None:
        assert rows[PLANTED[0]][metric] == expected and rows["[1.00, 2.00)"][metric] == 1.0
    strict(result.options)


def test_default_metric_reads_on_the_side_of_the_metric_computed(store):
    # regression, favourable label 0: the default SMD reads higher as less fair
    ds, model = regression_case(0)
    default = SliceFairness(ds, model).run({"G": dict(GROUPS["G"])}, features="x", favorable_label=0, dataset="main")
    explicit = SliceFairness(ds, model).run({"G": dict(GROUPS["G"])}, features="x", favorable_label=0, dataset="main",
                                            metric="SMD")
    assert default.inputs["metric"] is None
    pd.testing.assert_frame_equal(default.table["G"], explicit.table["G"])
    assert sorted(default.table["G"].loc[default.table["G"]["Weak"], "Segment"]) == PLANTED


def test_slice_fairness_forms(store):
    ds, model = classification_case(1)
    two = {"G": dict(GROUPS["G"]), "Z": {"feature": "z", "protected": 0, "reference": 1}}
    test = SliceFairness(ds, model)
    # a batch (every active feature alone): keyed by feature, then group; one table per group
    batch = test.run(two, dataset="main", threshold=0.8)
    assert list(batch.value) == ["x", "g", "z"] and list(batch.value["x"]) == ["G", "Z"]
    assert list(batch.table) == ["G", "Z"] and list(batch.options["x"]) == ["G", "Z"]
    table = batch.table["G"]
    assert list(table.index) == list(range(len(table))) and table["AIR"].dropna().is_monotonic_increasing
    assert set(table["Feature"]) == {"x", "g", "z"} and (table["Threshold"] == 0.8).all()
    assert two["G"]["Threshold"] == 0.8 and two["Z"]["Threshold"] == 0.8
    # a pair: one 2-D slicing per group; a repeated name slices once
    pair = test.run(two, features=("x", "z"), dataset="main")
    assert list(pair.value) == ["G", "Z"] and "Feature1" in pair.value["G"][0]
    single = test.run(two, features=("x", "x"), dataset="main")
    assert list(single.table["G"]["Feature"].unique()) == ["x"]
    assert two["G"]["Threshold"] == pytest.approx(0.8)  # this run's own whole-data value
    assert (single.table["Z"]["Threshold"] == two["Z"]["Threshold"]).all()


def test_a_favourable_label_beyond_64_bits_is_a_value_error():
    ones = np.ones(4)
    with pytest.raises(ValueError, match="^favorable_label must be at most 9223372036854775807, got 9223372036854775808$"):
        calculate_metric(metric="AIR", y=ones, prediction=ones, protected=ones, reference=ones, favorable_label=2 ** 63)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, r"^run\(\) takes at least 2 positional arguments \(1 given\)$"),
    ((GROUPS,) + (None,) * 9, {}, TypeError, r"^run\(\) takes at most 10 positional arguments \(11 given\)$"),
    ((GROUPS,), {"favorable_label": True}, TypeError, "Argument 'favorable_label' has incorrect type"),
    ((GROUPS,), {"dataset": None}, TypeError, "Argument 'dataset' has incorrect type"),
    ((GROUPS,), {"n_estimators": 10.0}, TypeError, "Argument 'n_estimators' has incorrect type"),
    ((GROUPS,), {"features": ["x"]}, InvalidArgument, "features must be a string, tuple, or None."),
    ((GROUPS,), {"features": (("x", "z"),)}, InvalidArgument, "Invalid element"),
    ((GROUPS,), {"other": 1}, TypeError, "unexpected keyword argument 'other'"),
])
def test_slice_fairness_argument_errors(store, args, kwargs, error, message):
    ds, model = classification_case(1)
    with pytest.raises(error, match=message):
        SliceFairness(ds, model).run(*args, **kwargs)


@pytest.mark.parametrize("kwargs, message", [
    ({"features": ("x", ("z",))}, "features must be one or two feature names"),
    ({"features": "x", "method": "equal"}, "'method' should be one of"),
])
def test_slice_fairness_fails_after_storing_thresholds(store, kwargs, message):
    ds, model = classification_case(1)
    config = {"G": dict(GROUPS["G"])}
    with pytest.raises(ValueError, match=message):
        SliceFairness(ds, model).run(config, dataset="main", **kwargs)
    assert config["G"]["Threshold"] == pytest.approx(0.8)


def test_score_function():
    calls = []
    score = SliceFairness._get_score_func(lambda **kw: calls.append(kw) or 7, "RR")
    idx = np.array([2, 0])
    assert score(idx, np.arange(4), np.arange(4) * 2, np.ones(4), np.zeros(4)) == 7
    (kw,) = calls
    assert list(kw) == ["metric", "y", "prediction", "protected", "reference", "favorable_label"]
    assert kw["metric"] == "RR" and kw["favorable_label"] == 1 and list(kw["prediction"]) == [4, 0]
    with pytest.raises(TypeError, match=r"^_score_func\(\) takes at least 5 positional arguments \(4 given\)$"):
        score(idx, 1, 2, 3)
    with pytest.raises(TypeError, match=r"^_score_func\(\) takes at most 6 positional arguments \(7 given\)$"):
        score(idx, 1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError, match="Argument 'favorable_label' has incorrect type"):
        score(idx, 1, 2, 3, 4, favorable_label=True)
    assert list(inspect.signature(SliceFairness.run).parameters)[:3] == ["self", "group_config", "features"]


# ---------------------------------------------------------------------------
# Mitigation by thresholds
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def cutoff_case(store):
    """Reference rows: p 0.6 (y 1) and 0.4 (y 0); protected rows: p 0.45 (y 0) and 0.3 (y 1),
    500 rows each.  At 0.5 the protected get no favourable label (AIR 0, ACC 0.75); below 0.45
    they get half of them (AIR 1) at the cost of a quarter of the accuracy (ACC 0.5)."""
    p = np.repeat([0.6, 0.4, 0.45, 0.3], 500)
    frame = pd.DataFrame({"p": p, "g": np.repeat([0, 0, 1, 1], 500), "y": np.repeat([1, 0, 0, 1], 500)})
    ds = DataSet(name="cutoffs")
    ds.load_dataframe(frame)
    model = velkor_arbitrary_classifier(lambda X: np.column_stack([1 - X[:, 0], X[:, 0]]), name="scores")
    return ds, model


def test_thresholds_trade_fairness_for_accuracy(cutoff_case):
    ds, model = cutoff_case
    result = MitigateUnFairThresholds(ds, model).run(GROUPS, dataset="main")
    assert result.key == "diagnose_mitigate_unfair_thresholds"
    assert result.inputs == {"dataset": "main", "favorable_label": 1, "group_config": GROUPS, "metric": None,
                             "performance_metric": None, "proba_cutoff": 20}
    grid = np.linspace(0, 1, 22)[1:-1]
    assert list(result.value) == list(grid)
    fairness, performance = result.table["Fairness"], result.table["Performance"]
    assert fairness.index.name == performance.index.name == "Threshold"
    assert list(fairness.columns) == ["G"] and list(performance.columns) == ["ACC"]
    # 9/21 ~ 0.43 lies between 0.4 and 0.45, 10/21 ~ 0.48 between 0.45 and 0.5
    assert fairness.loc[grid[8], "G"] == 1.0 and performance.loc[grid[8], "ACC"] == 0.5
    assert fairness.loc[grid[9], "G"] == 0.0 and performance.loc[grid[9], "ACC"] == 0.75
    best = fairness.index[(fairness["G"] >= 0.8).to_numpy()].max()
    assert best == grid[8]
    chart = strict(result.options["G"])
    assert chart["title"]["text"] == "G" and chart["xAxis"][0]["name"] == "Cut-off Value"
    assert [a["name"] for a in chart["yAxis"]] == ["AIR", "ACC"]
    fair_line, perf_line = chart["series"]
    assert perf_line["yAxisIndex"] == 1 and fair_line["data"][8] == [grid[8], 1.0]


@pytest.mark.parametrize("kwargs", [
    {"metric": "AIR", "favorable_label": 0},
    {"metric": "PR", "performance_metric": "F1"},
    {"metric": "RR", "favorable_label": 0, "performance_metric": "Brier"},
    {"metric": "SMD", "performance_metric": "AUC"},
    {"metric": "AIR", "favorable_label": 2},  # no 0/1 label is favourable: the metric functions per cut-off
])
def test_thresholds_equal_the_metric_functions_at_every_cutoff(store, kwargs):
    rng = np.random.default_rng(1)
    n = 3000
    frame = pd.DataFrame({"p": rng.random(n).round(2), "g": rng.integers(0, 2, n), "w": rng.random(n) + 0.5,
                          "y": rng.integers(0, 2, n)})
    ds = DataSet(name="random-cutoffs")
    ds.load_dataframe(frame)
    ds.set_sample_weight("w")
    ds.set_inactive_features(["g"])
    model = velkor_arbitrary_classifier(lambda X: np.column_stack([1 - X[:, 0], X[:, 0]]), name="scores")
    from velkor.vazuzovod.utils.metric_tools import get_scorer_funcs

    cutoffs = [0.5, 0.1, 0.37, 0.5, 1.0, 0.0, 0.93]
    result = MitigateUnFairThresholds(ds, model).run(GROUPS, dataset="main", proba_cutoff=cutoffs, **kwargs)
    assert list(result.value) == [0.5, 0.1, 0.37, 1.0, 0.0, 0.93]  # a repeated cut-off keeps its first place
    groups = parse_group_config(ds.get_protected_data("main"), ds.protected_feature_names, GROUPS)["G"]
    perf_name = kwargs.get("performance_metric", "ACC")
    scorer = get_scorer_funcs(model, perf_name)[1]
    for c, entry in result.value.items():
        labels = (frame["p"].to_numpy() > c).astype(int)
        fair = calculate_metric(kwargs["metric"], frame["y"], labels, groups["protected"], groups["reference"],
                                kwargs.get("favorable_label", 1))
        np.testing.assert_allclose(entry["Fairness"]["G"], fair, rtol=1e-12)
        np.testing.assert_allclose(entry["Performance"][perf_name], scorer(frame["y"], labels, frame["w"]), rtol=1e-12)


def test_threshold_grid_and_errors(cutoff_case, store):
    ds, model = cutoff_case
    test = MitigateUnFairThresholds(ds, model)
    assert list(test.run(GROUPS, dataset="main", proba_cutoff=3).value) == [0.25, 0.5, 0.75]
    assert list(test.run(GROUPS, dataset="main", proba_cutoff=True).value) == [0.5]
    empty = test.run(GROUPS, dataset="main", proba_cutoff=())
    assert empty.value == {} and len(empty.table["Fairness"]) == 0
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        test.run(GROUPS, dataset="main", proba_cutoff=None)
    # The number of cut-offs is bounded before the grid is made (10 ** 8 was out of memory).
    for too_many, got in [(10 ** 8, "100000000"), (2 ** 63, "9223372036854775808"),
                          (tuple(np.linspace(0, 1, 10001)), "10001 values")]:
        with pytest.raises(ValueError, match="^proba_cutoff must give at most 10000 cut-offs; got %s.$" % got):
            test.run(GROUPS, dataset="main", proba_cutoff=too_many)
    assert len(test.run(GROUPS, dataset="main", proba_cutoff=10000).value) == 10000
    with pytest.raises(TypeError, match="Argument 'metric' has incorrect type"):
        test.run(GROUPS, metric=5)
    ds_reg, reg = regression_case(1)
    with pytest.raises(ValueError, match="^This test is only used for binary classification tasks.$"):
        MitigateUnFairThresholds(ds_reg, reg).run(GROUPS, dataset="main", performance_metric="MSE")
    with pytest.raises(ValueError, match="^Invalid metric name encountered.$"):
        MitigateUnFairThresholds(ds_reg, reg).run(GROUPS, dataset="main", performance_metric="Accuracy")


# ---------------------------------------------------------------------------
# Mitigation by binning
# ---------------------------------------------------------------------------

def test_binning_changes_fairness_as_computed_by_hand(store):
    rng = np.random.default_rng(4)
    n = 2000
    frame = pd.DataFrame({"x": rng.uniform(0, 10, n), "g": rng.integers(0, 2, n), "z": rng.integers(0, 2, n),
                          "y": rng.integers(0, 2, n)})
    ds = DataSet(name="binning")
    ds.load_dataframe(frame)
    ds.set_feature_type("z", "categorical")

    def proba(X):
        X = np.asarray(X, float)
        p1 = np.clip((X[:, 0] / 10) ** 2 * (1 - 0.3 * X[:, 1]) + 0.05 * X[:, 2], 0, 1)
        return np.column_stack([1 - p1, p1])

    model = velkor_arbitrary_classifier(proba, name="curve")
    result = MitigateUnFairBins(ds, model).run(GROUPS, dataset="main", binning_features=("x", "z"))
    assert result.inputs["binning_features"] == ("x", "z") and result.inputs["metric"] is None
    X = frame[["x", "g", "z"]].to_numpy(float)
    groups = parse_group_config(ds.get_protected_data("main"), ds.protected_feature_names, GROUPS)["G"]

    def air(p):
        return np.sum(groups["protected"] * p) / groups["protected"].sum() / (
            np.sum(groups["reference"] * p) / groups["reference"].sum())

    # x: ten equal-width bins, each value replaced by its bin's mean
    edges = np.linspace(X[:, 0].min(), X[:, 0].max(), 11)
    which = np.digitize(X[:, 0], edges[1:-1])
    coarse = X.copy()
    for k in range(10):
        coarse[which == k, 0] = X[which == k, 0].mean()
    # z (two categories): the whole column becomes its mean
    flat = X.copy()
    flat[:, 2] = X[:, 2].mean()
    assert result.value["x"]["Fairness"]["G"] == pytest.approx(air(proba(coarse)[:, 1]), rel=1e-12)
    assert result.value["z"]["Fairness"]["G"] == pytest.approx(air(proba(flat)[:, 1]), rel=1e-12)
    assert result.value["x"]["Fairness"]["G"] != pytest.approx(air(proba(X)[:, 1]))
    from sklearn.metrics import roc_auc_score
    assert result.value["x"]["Performance"]["AUC"] == pytest.approx(roc_auc_score(frame["y"], proba(coarse)[:, 1]))
    assert list(result.table["Fairness"].index) == ["x", "z"] and result.table["Fairness"].index.name == "Features"
    assert list(result.table["Performance"].columns) == ["AUC"]
    chart = strict(result.options["G"])
    assert "No Binning" not in json.dumps(chart)


def test_binning_edge_cases(store):
    ds, model = regression_case(1)
    test = MitigateUnFairBins(ds, model)
    none = test.run(GROUPS, dataset="main", binning_features=[])
    assert none.value == {} and len(none.table["Fairness"]) == 0 and len(none.table["Performance"]) == 0
    strict(none.options)
    every = test.run(GROUPS, dataset="main", binning_features=None, performance_metric="MAE")
    assert list(every.value) == ["x", "g", "z"] and "MAE" in every.value["x"]["Performance"]
    assert every.inputs["performance_metric"] == "MAE"
    # the protected group coarsened away: SMD 0
    assert every.value["g"]["Fairness"]["G"] == pytest.approx(0.0, abs=1e-9)
    with pytest.raises(KeyError, match="'w'"):
        test.run(GROUPS, dataset="main", binning_features="w")
    with pytest.raises(TypeError):
        test.run(GROUPS, dataset="main", binning_features=3)
    with pytest.raises(TypeError, match="Argument 'favorable_label' has incorrect type"):
        test.run(GROUPS, favorable_label=True)


# ---------------------------------------------------------------------------
# Fairness test and comparisons, through the suite
# ---------------------------------------------------------------------------

def test_fairness_test_and_comparisons(store):
    ds, unfair_model = classification_case(1)
    fair_model = velkor_arbitrary_classifier(
        lambda X: np.column_stack([1 - np.asarray(X, float)[:, 2], np.asarray(X, float)[:, 2]]), name="fair")
    suite = VazuZovod(ds, unfair_model, models=[unfair_model, fair_model], name="fairness-tests")
    config = {"G": dict(GROUPS["G"]), "Z": {"feature": "z", "protected": 0, "reference": 1}}

    result = suite.diagnose_fairness(config, dataset="main")
    assert result.key == "diagnose_fairness" and list(result.value) == ["AIR", "PR", "RR"]
    table = result.table.set_index(["Group", "Metric"])
    assert table.loc[("G", "AIR"), "Value"] == pytest.approx(0.8)
    assert table.loc[("G", "AIR"), "Threshold"] == 0.8 and bool(table.loc[("G", "AIR"), "Passed"])
    assert table.loc[("G", "AIR"), "Protected Size"] == 2000
    assert table.loc[("Z", "AIR"), "Value"] == 0.0 and not table.loc[("Z", "AIR"), "Passed"]
    strict(result.options)
    strict_fail = suite.diagnose_fairness(config, dataset="main", metric="AIR", threshold=0.81)
    assert not strict_fail.value["AIR"]["G"]["Passed"] and list(strict_fail.value) == ["AIR"]

    compared = suite.compare_fairness(config, dataset="main", metric="AIR")
    assert compared.model == ["planted", "fair"] and list(compared.value) == ["planted", "fair"]
    values = compared.table.set_index(["Model", "Group"])["Value"]
    assert values[("planted", "G")] == pytest.approx(0.8) and values[("fair", "G")] == pytest.approx(1.0)
    strict(compared.options)

    sliced = suite.compare_slice_fairness(config, "x", dataset="main", threshold=0.9)
    assert sliced.key == "compare_slice_fairness" and sliced.model == ["planted", "fair"]
    by_segment = sliced.table["G"].set_index("Segment")
    assert list(by_segment.columns) == ["Feature", "Size", "planted", "fair"]
    assert by_segment.loc[PLANTED[0], "planted"] == 0.0 and by_segment.loc[PLANTED[0], "fair"] == 1.0
    assert list(sliced.value["G"]) == ["planted", "fair"]
    strict(sliced.options)
    with pytest.raises(TypeError, match="Argument 'features' has incorrect type"):
        suite.compare_slice_fairness(config, ("x",))

    # the suite hands the test a hashed copy of the groups: the caller's stays as it was
    suite.diagnose_slice_fairness(config, features="x", dataset="main")
    assert "Threshold" not in config["G"]
