"""The segment tests end to end from the test suite: slicing accuracy, segment overfit,
accuracy table and residual analysis, on built-in data sets and on small tables with
missing values and categories the training part never saw."""
import json
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn
import xgboost
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.dummy import DummyRegressor
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.linear_model import LinearRegression
from sklearn.metrics import (accuracy_score, brier_score_loss, f1_score, log_loss, mean_absolute_error,
                             mean_squared_error, r2_score, roc_auc_score)

from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.exceptions import InvalidArgument
from velkor.models.wrappers.sklearn import VkSKLearnClassifier, VkSKLearnRegressor
from velkor.vazuzovod.diagnose.slicing_accuracy import SlicingAccuracy
from velkor.vazuzovod.utils.metric_tools import get_scorer_funcs
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

METHOD_ERROR = "'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or 'precompute'."


def strict(options):
    return json.loads(json.dumps(options, allow_nan=False))


class Memorizer(BaseEstimator, RegressorMixin):
    """A linear model that recites the training targets of the rows whose column
    `column` lies below `below`: it overfits exactly there."""

    def __init__(self, column=3, below=2.3):
        self.column = column
        self.below = below

    def fit(self, X, y):
        X = np.asarray(X, dtype=float)
        self.base_ = LinearRegression().fit(X, y)
        keep = X[:, self.column] < self.below
        self.memory_ = {row.tobytes(): t for row, t in zip(X[keep], np.asarray(y, dtype=float)[keep])}
        return self

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        out = self.base_.predict(X)
        for i in np.flatnonzero(X[:, self.column] < self.below):
            out[i] = self.memory_.get(X[i].tobytes(), out[i])
        return out


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    # One tracking store for the module's suites (each new store costs time).
    patch = pytest.MonkeyPatch()
    patch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
    yield
    patch.undo()


@pytest.fixture(scope="module")
def bike(store):
    ds = WorkspaceDataset("bike")
    ds.load("BikeSharing")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    hr = ds.feature_names.index("hr")
    model = VkSKLearnRegressor(estimator=Memorizer(column=hr, below=2.3), name="memorizer").fit(X, y)
    return ds, model, WorkspaceVazuZovod(ds, model, name="slicing-tests")


@pytest.fixture(scope="module")
def credit(store):
    ds = WorkspaceDataset("credit")
    ds.load("TaiwanCredit")
    ds.set_random_split(test_ratio=0.3, random_state=1)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = VkSKLearnClassifier(estimator=HistGradientBoostingClassifier(max_iter=30, random_state=0),
                                name="hgb").fit(X, y)
    return ds, model, WorkspaceVazuZovod(ds, model, name="slicing-tests")


@pytest.fixture(scope="module")
def synthetic(store):
    """Missing numbers, a category only the test part has, a feature too narrow for its labels, dates."""
    rng = np.random.default_rng(5)
    n = 600
    cat = rng.choice(["a", "b", "c"], n).astype(object)
    cat[rng.random(n) < 0.05] = None
    train, test = np.arange(0, 400), np.arange(400, n)
    cat[test[:30]] = "D"
    num = rng.normal(size=n)
    num[rng.random(n) < 0.1] = np.nan
    when = pd.Series(pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 365, n), unit="D"))
    when[rng.random(n) < 0.05] = pd.NaT
    frame = pd.DataFrame({"num": num, "cat": cat, "tiny": rng.uniform(0, 0.001, n),
                          "when": when, "y": rng.normal(size=n) + np.nan_to_num(num)})
    ds = WorkspaceDataset("synthetic")
    ds.load_dataframe(frame)
    assert ds.all_feature_types == ["numerical", "categorical", "numerical", "date", "numerical"]
    ds.set_train_idx(train)
    ds.set_test_idx(test)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = VkSKLearnRegressor(estimator=DummyRegressor(), name="dummy").fit(X, y)
    return ds, model, WorkspaceVazuZovod(ds, model, name="slicing-tests")


# ---------------------------------------------------------------------------
# Segment overfit
# ---------------------------------------------------------------------------

def test_overfit_flags_the_segment_the_model_memorised(bike):
    ds, model, suite = bike
    result = suite.diagnose_slice_overfit(features="hr")
    assert (result.key, result.data, result.model) == ("diagnose_slice_overfit", "bike", "memorizer")
    worst = result.table.iloc[0]
    assert worst["Segment"] == "[0.00, 2.30)" and bool(worst["Weak"])
    assert worst["train-MSE"] < 1e-6 * worst["test-MSE"]
    assert worst["GAP"] == result.table["GAP"].max()

    # the default threshold is the gap over the whole parts, which the accuracy table also gives
    gap = suite.diagnose_accuracy_table(metric="MSE").value["GAP"]["MSE"]
    rows = result.value
    assert rows[0]["Threshold"] == pytest.approx(gap, rel=1e-12)
    assert list(rows[0]) == ["Feature", "Segment", "train-Size", "train-MSE", "test-Size", "test-MSE", "Sample_ID",
                             "Sample_Dataset", "Segment_Info", "GAP", "Threshold", "Weak"]
    for r in rows:
        assert r["GAP"] == r["test-MSE"] - r["train-MSE"]
        assert r["Weak"] == (r["GAP"] >= r["Threshold"])
        assert r["Sample_Dataset"] == "test" and len(r["Sample_ID"]) == r["test-Size"]
    assert sum(r["train-Size"] for r in rows) == len(ds.get_X_y_data(dataset="train")[1])
    assert list(result.table.columns) == ["Feature", "Segment", "train-Size", "train-MSE", "test-Size", "test-MSE",
                                          "GAP", "Threshold", "Weak"]
    assert result.inputs == {"bins": 10, "features": "hr", "method": "uniform", "metric": None, "n_estimators": 1000,
                             "test_dataset": "test", "threshold": None, "train_dataset": "train"}
    options = strict(result.options)
    assert options["title"]["text"] == "Slicing Overfit Test" and options["yAxis"][0]["name"] == "MSE GAP"


def test_overfit_batch_pairs_and_given_threshold(bike):
    ds, model, suite = bike
    batch = suite.diagnose_slice_overfit(threshold=0.0, bins=4)
    assert list(batch.options) == ds.feature_names
    features = [r["Feature"] for r in batch.value]
    assert sorted(set(features), key=features.index) == ds.feature_names  # feature after feature
    assert all(r["Threshold"] == 0.0 for r in batch.value)
    assert list(batch.table.index[:3]) != [0, 1, 2] and set(batch.table.index) == set(range(len(batch.value)))
    memorised = [r for r in batch.value if r["Feature"] == "hr" and r["Segment"].startswith("[0.00,")]
    assert len(memorised) == 1 and memorised[0]["Weak"] and memorised[0]["GAP"] > 0
    for chart in batch.options.values():
        strict(chart)

    pair = suite.diagnose_slice_overfit(features=("hr", "temp"), method="quantile", bins=3, metric="MAE")
    assert {(r["Feature1"], r["Feature2"]) for r in pair.value} == {("hr", "temp")}
    heat = strict(pair.options)
    assert heat["series"][0]["type"] == "heatmap" and heat["title"]["text"] == "Slicing Overfit Test with Metric MAE GAP"
    assert pair.table.iloc[0]["Segment1"].startswith("[0.00,")


def test_overfit_argument_errors(bike):
    _, _, suite = bike
    with pytest.raises(ValueError) as info:
        suite.diagnose_slice_overfit(method="bogus")
    assert str(info.value) == METHOD_ERROR
    with pytest.raises(ValueError, match="must name two different data parts; both are 'test'"):
        suite.diagnose_slice_overfit(train_dataset="test")
    with pytest.raises(TypeError, match="'n_estimators' has incorrect type"):
        suite.diagnose_slice_overfit(n_estimators=True)
    with pytest.raises(InvalidArgument, match="features tuple must contain 1 or 2 elements."):
        suite.diagnose_slice_overfit(features=("hr", "temp", "hum"))
    with pytest.raises(InvalidArgument, match="Feature 'cnt' is not in the provided feature_names list."):
        suite.diagnose_slice_overfit(features="cnt", method="auto-xgb1")


def test_overfit_with_stump_bins(bike):
    ds, _, suite = bike
    with xgboost.config_context(nthread=1):
        result = suite.diagnose_slice_overfit(features="hr", method="auto-xgb1", n_estimators=40)
    assert sum(r["train-Size"] for r in result.value) == len(ds.get_X_y_data(dataset="train")[1])
    assert result.table.iloc[0]["Segment"].startswith("[0.00, ")  # a split near the memorised hours


# ---------------------------------------------------------------------------
# Missing values, unseen categories, narrow bins
# ---------------------------------------------------------------------------

def test_missing_values_and_unseen_categories_form_a_missing_segment(synthetic):
    ds, model, suite = synthetic
    test_rows = len(ds.get_X_y_data(dataset="test")[1])
    for feature in ("num", "cat", "when"):
        result = suite.diagnose_slicing_accuracy(features=feature)
        assert result.value[-1]["Segment"] == "Missing"
        assert sum(r["Size"] for r in result.value) == test_rows
        strict(result.options)
    cat = suite.diagnose_slicing_accuracy(features="cat")
    assert [r["Segment"] for r in cat.value] == ["D", "a", "b", "c", "Missing"]  # the test part's own categories
    data = ds.get_data(dataset="test")
    np.testing.assert_array_equal(cat.value[-1]["Sample_ID"], np.flatnonzero(pd.isna(data[:, 1])))

    # cut on the training part, the test part's new category joins its missing values
    unseen = np.flatnonzero(pd.isna(data[:, 1]) | (data[:, 1] == "D"))
    overfit = suite.diagnose_slice_overfit(features="cat")
    assert [r["Segment"] for r in overfit.value] == ["a", "b", "c", "Missing"]
    np.testing.assert_array_equal(overfit.value[-1]["Sample_ID"], unseen)
    assert overfit.value[-1]["train-Size"] == np.sum(pd.isna(ds.get_data(dataset="train")[:, 1]))

    # the pair test no longer fails on the category the training part never saw
    pair = suite.diagnose_slice_overfit(features=("cat", "num"))
    missing = [r for r in pair.value if r["Segment1"] == "Missing"]
    assert sum(r["test-Size"] for r in missing) == len(unseen)
    assert sum(r["test-Size"] for r in pair.value if r["test-Size"] == r["test-Size"]) == test_rows
    strict(pair.options)


def test_overfit_matches_segments_not_labels(synthetic):
    ds, model, suite = synthetic
    result = suite.diagnose_slice_overfit(features="tiny")
    labels = [r["Segment"] for r in result.value]
    assert len(labels) == 10 and len(set(labels)) < 10  # narrow bins share their "0.2f" labels
    # every gap row pairs the same bin of both parts
    bins = {"tiny": np.array([r["Segment_Info"]["tiny"]["lower"] for r in result.value] +
                             [result.value[-1]["Segment_Info"]["tiny"]["upper"]])}
    parts = {}
    for part in ("train", "test"):
        parts[part] = SlicingAccuracy(ds, model).run(features=("tiny",), dataset=part, method="precompute",
                                                     bins=bins, metric="MSE").value
    for k, r in enumerate(result.value):
        assert r["train-Size"] == parts["train"][k]["Size"] and r["test-Size"] == parts["test"][k]["Size"]
        np.testing.assert_equal(r["GAP"], parts["test"][k]["MSE"] - parts["train"][k]["MSE"])


def test_residual_analysis_draws_text_categories_on_a_category_axis_and_dates_in_time(synthetic):
    _, _, suite = synthetic
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no guessing at dates in the text
        on_text = strict(suite.diagnose_residual_analysis(features="cat").options)
        on_dates = strict(suite.diagnose_residual_analysis(features="when").options)
    axis = on_text["xAxis"][0]
    assert axis["type"] == "category" and axis["data"] == ["D", "None", "a", "b", "c"]
    points = on_text["series"][0]["data"]
    assert len(points) == 200 and {p[0] for p in points} == set(axis["data"])
    assert on_dates["xAxis"][0]["type"] == "time"
    assert sum(p[0] is not None for p in on_dates["series"][0]["data"]) > 180  # all but the missing dates


# ---------------------------------------------------------------------------
# Slicing accuracy
# ---------------------------------------------------------------------------

def test_slicing_accuracy_against_pandas(bike):
    ds, model, suite = bike
    result = suite.diagnose_slicing_accuracy(features="temp", dataset="test")
    data = ds.get_data(dataset="test")
    X, y, _ = ds.get_X_y_data(dataset="test")
    temp = pd.Series(data[:, ds.all_feature_names.index("temp")].astype(float))
    edges = np.linspace(temp.min(), temp.max(), 11)
    segments = pd.cut(temp, np.r_[-np.inf, edges[1:-1], np.inf], right=False, labels=False)
    prediction = model.predict(X)
    whole = mean_squared_error(y, prediction)
    assert len(result.value) == 10
    for k, row in enumerate(result.value):
        idx = np.flatnonzero(segments == k)
        assert row["Size"] == len(idx)
        np.testing.assert_array_equal(row["Sample_ID"], idx)
        expected = mean_squared_error(y[idx], prediction[idx]) if len(idx) else np.nan
        np.testing.assert_allclose(row["MSE"], expected, rtol=1e-12)
        assert row["Threshold"] == pytest.approx(whole, rel=1e-12)
        assert row["Weak"] == (row["MSE"] >= whole)
    table = result.table
    assert list(table["MSE"].dropna()) == sorted(table["MSE"].dropna(), reverse=True)


def test_slicing_accuracy_batch_table_and_classification(credit):
    ds, model, suite = credit
    features = tuple((f,) for f in ds.feature_names[:3])
    result = suite.diagnose_slicing_accuracy(features=features, bins=5)
    X, y, _ = ds.get_X_y_data(dataset="test")
    whole = roc_auc_score(y, model.predict_proba(X)[:, 1])
    assert result.value[0]["Threshold"] == pytest.approx(whole, rel=1e-12)
    assert list(result.options) == list(ds.feature_names[:3])
    assert list(result.table.columns) == ["Feature", "Segment", "Size", "AUC", "Threshold", "Weak"]
    assert list(result.table.index) == list(range(len(result.value)))
    auc = result.table["AUC"].dropna().to_numpy()
    assert np.all(np.diff(auc) >= 0)  # lowest AUC first

    overfit = suite.diagnose_slice_overfit(features=ds.feature_names[1], metric="ACC")
    assert overfit.table.iloc[0]["GAP"] == overfit.table["GAP"].min()  # ACC: the most negative gap first


@pytest.mark.parametrize("fixture, metric", [("synthetic", "MAE"), ("bike", "MSE"), ("credit", "AUC")])
def test_slicing_accuracy_batch_table_is_the_table_pandas_makes(request, fixture, metric):
    ds, model, suite = request.getfixturevalue(fixture)
    features = tuple((f,) for f in ds.all_feature_names[:4])
    result = suite.diagnose_slicing_accuracy(features=features, metric=metric, bins=4)
    columns = ["Feature", "Segment", "Size", metric, "Threshold", "Weak"]
    ascending = metric == "AUC"
    want = (pd.DataFrame(result.value, columns=columns).sort_values(metric, ascending=ascending, na_position="last")
            .reset_index(drop=True))
    pd.testing.assert_frame_equal(result.table, want, check_exact=True, check_index_type=True,
                                  check_column_type=True)


def whole_part_case(store, task, weighted):
    rng = np.random.default_rng(11)
    n = 300
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    signal = frame["a"] - 0.5 * frame["b"] + rng.normal(scale=0.7, size=n)
    if weighted:
        frame["w"] = rng.uniform(0, 3, n)
    frame["y"] = (signal > 0).astype(float) if task == "classification" else signal
    ds = WorkspaceDataset(f"whole-{task}-{weighted}")
    ds.load_dataframe(frame)
    if weighted:
        ds.set_sample_weight("w")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    if task == "classification":
        model = VkSKLearnClassifier(estimator=HistGradientBoostingClassifier(max_iter=10, random_state=0), name="m")
    else:
        model = VkSKLearnRegressor(estimator=LinearRegression(), name="m")
    return ds, model.fit(X, y)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("task, metrics", [("regression", ["MSE", "MAE", "R2"]),
                                           ("classification", ["ACC", "F1", "LogLoss", "Brier", "AUC"])])
def test_whole_part_threshold_is_the_score_of_all_its_positions(store, task, metrics, weighted, monkeypatch):
    ds, model = whole_part_case(store, task, weighted)
    X, y, w = ds.get_X_y_data(dataset="test")
    assert (w is not None) == weighted
    for metric in metrics:
        _, scorer, predict = get_scorer_funcs(model, metric)
        score = SlicingAccuracy._get_metric_score_func(scorer)
        _, want = SlicingAccuracy._evaluate_segment(score, np.arange(len(y)), y=y, prediction=predict(X),
                                                    sample_weight=w)
        # One feature; several, sliced together on one thread (the rows' terms then give the whole
        # part's score too) and on workers.
        for features, threads in (("a", "1"), ((("a",), ("b",)), "1"), ((("a",), ("b",)), "4")):
            monkeypatch.setenv("OMP_NUM_THREADS", threads)
            result = SlicingAccuracy(ds, model).run(features=features, metric=metric, bins=3)
            got = result.value[0]["Threshold"]
            assert type(got) is float and (got == want or (np.isnan(got) and np.isnan(want))), (metric, features)


class Scaled(BaseEstimator, RegressorMixin):
    """Predicts the first column times `scale`, NaN for the first row when `missing`."""

    def __init__(self, scale=1.0, missing=False):
        self.scale = scale
        self.missing = missing

    def fit(self, X, y):
        self.n_features_in_ = np.shape(X)[1]
        return self

    def predict(self, X):
        out = np.asarray(X, dtype=float)[:, 0] * self.scale
        if self.missing:
            out[0] = np.nan
        return out


@pytest.mark.parametrize("metric", ["MSE", "MAE"])
@pytest.mark.parametrize("scale, missing", [(1.0, False), (1e200, False), (1.0, True)])
@pytest.mark.parametrize("features", ["b", (("a",), ("b",))])
def test_whole_part_threshold_of_overflowing_or_missing_predictions(store, metric, scale, missing, features,
                                                                    monkeypatch):
    ds, _ = whole_part_case(store, "regression", False)
    X, y, _ = ds.get_X_y_data(dataset="test")
    model = VkSKLearnRegressor(estimator=Scaled(scale, missing), name="scaled").fit(X, y)
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the array library's overflow warnings
        result = SlicingAccuracy(ds, model).run(features=features, metric=metric, bins=3)
        want = get_scorer_funcs(model, metric)[1](y, model.predict(X))
    got = result.value[0]["Threshold"]
    assert got == want or (np.isnan(got) and np.isnan(want))
    assert np.isnan(got) == missing and np.isinf(got) == (scale > 1 and metric == "MSE")


@pytest.mark.parametrize("enabled", [True, False])
def test_slicing_leaves_the_garbage_collector_as_it_found_it(credit, enabled):
    # The rows and charts are built with the collector held off; the caller's
    # setting comes back after a result and after an error alike.
    import gc

    ds, model, suite = credit
    names = list(ds.feature_names[:3])
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        result = suite.diagnose_slicing_accuracy(features=((names[0],), (names[1],)), bins=3)
        assert gc.isenabled() is enabled
        assert result.value[0]["Sample_ID"].dtype.kind == "i"
        test = SlicingAccuracy(ds, model)
        with pytest.raises(ValueError, match="got 3"):
            test._run(X=ds.get_data("test"), dataset="test", features=names, bins_dict={}, metric="AUC",
                      threshold=None, score_sign=1, score_func=None)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


class InputCheckSeen(LinearRegression):
    """A linear model that notes scikit-learn's assume_finite setting at every predict."""

    seen = []

    def predict(self, X):
        InputCheckSeen.seen.append(sklearn.get_config()["assume_finite"])
        return super().predict(X)


@pytest.mark.parametrize("hole, features, part, skipped, error", [
    (None, ("a", "b"), "main", True, None),  # the columns are views of the table
    (None, "a", "test", True, None),  # the part's own arrays
    ((7, "c"), "a", "main", None, "Input X contains NaN"),  # a missing value in a column not sliced
    ((7, "a"), ("a", "b"), "main", None, "Input X contains infinity"),
])
def test_slicing_predicts_without_the_model_input_check_only_on_a_finite_table(store, hole, features, part,
                                                                                 skipped, error):
    # The ranges of the uniform bins also tell whether the model's input is
    # finite; the model's own check answers for any other table.
    rng = np.random.default_rng(6)
    df = pd.DataFrame({n: rng.normal(size=300) for n in "abc"})
    df["y"] = df["a"] + 2 * df["c"] + rng.normal(size=300) * 0.1
    est = InputCheckSeen().fit(df[["a", "b", "c"]].to_numpy(), df["y"])
    if hole:
        df.loc[hole[0], hole[1]] = np.nan if hole[1] == "c" else np.inf
    ds = WorkspaceDataset(name="holes")
    ds.load_dataframe(df)
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = VkSKLearnRegressor(est, name="m")
    features = tuple((f,) for f in features) if isinstance(features, tuple) else features
    InputCheckSeen.seen = []
    test = SlicingAccuracy(ds, model)
    if error:
        with pytest.raises(ValueError, match=error):
            test.run(features=features, dataset=part, bins=3)
    else:
        result = test.run(features=features, dataset=part, bins=3)
        X, y, _ = ds.get_X_y_data(part)
        assert result.value[0]["Threshold"] == mean_squared_error(y, est.predict(X))
        assert InputCheckSeen.seen[0] is skipped
    assert sklearn.get_config()["assume_finite"] is False


@pytest.mark.parametrize("bins, error, message", [
    (0, ValueError, "bins must be at least 1, got 0"),  # once: every row "Missing"
    (-1, ValueError, "bins must be at least 1, got -1"),
    (2.5, TypeError, r"Argument 'bins' has incorrect type \(expected int, got float\)"),  # once: truncated to 2
    ("10", TypeError, r"Argument 'bins' has incorrect type \(expected int, got str\)"),
])
def test_segment_tests_refuse_counts_of_bins_that_invent_segments(bike, bins, error, message):
    _, _, suite = bike
    with pytest.raises(error, match=message):
        suite.diagnose_slicing_accuracy(features="hr", bins=bins)
    with pytest.raises(error, match=message):
        suite.diagnose_slice_overfit(features="hr", method="quantile", bins=bins)


def test_slicing_accuracy_refuses_an_unknown_method_before_any_work(bike):
    _, _, suite = bike
    with pytest.raises(ValueError) as info:
        suite.diagnose_slicing_accuracy(features="nope", method="bogus")
    assert str(info.value) == METHOD_ERROR


# ---------------------------------------------------------------------------
# Accuracy table and residual analysis
# ---------------------------------------------------------------------------

def test_accuracy_table_regression(bike):
    ds, model, suite = bike
    result = suite.diagnose_accuracy_table()
    assert result.key == "diagnose_accuracy_table" and list(result.table.index) == ["train", "test", "GAP"]
    assert list(result.table.columns) == ["MSE", "MAE", "R2"]
    for part in ("train", "test"):
        X, y, _ = ds.get_X_y_data(dataset=part)
        pred = model.predict(X)
        for name, metric in (("MSE", mean_squared_error), ("MAE", mean_absolute_error), ("R2", r2_score)):
            assert result.value[part][name] == pytest.approx(metric(y, pred), rel=1e-12)
    assert result.value["GAP"]["MSE"] == result.value["test"]["MSE"] - result.value["train"]["MSE"]
    single = suite.diagnose_accuracy_table(metric="MAE")
    assert list(single.table.columns) == ["MAE"] and single.inputs == {"metric": "MAE", "test_dataset": "test",
                                                                        "train_dataset": "train"}


def test_accuracy_table_classification(credit):
    ds, model, suite = credit
    result = suite.diagnose_accuracy_table(metric=("AUC", "ACC", "F1", "LogLoss", "Brier"))
    X, y, _ = ds.get_X_y_data(dataset="test")
    proba, label = model.predict_proba(X)[:, 1], model.predict(X)
    expected = {"AUC": roc_auc_score(y, proba), "ACC": accuracy_score(y, label), "F1": f1_score(y, label),
                "LogLoss": log_loss(y, proba), "Brier": brier_score_loss(y, proba)}
    for name, value in expected.items():
        assert result.value["test"][name] == pytest.approx(value, rel=1e-12)
    assert list(suite.diagnose_accuracy_table().table.columns) == ["AUC", "ACC", "F1", "LogLoss", "Brier"]


def test_residual_analysis(bike):
    ds, model, suite = bike
    result = suite.diagnose_residual_analysis(features="temp", sample_size=500, random_state=3)
    X, y, _ = ds.get_X_y_data(dataset="test")
    idx = result.value["sample_idx"]
    assert len(idx) == 500 and np.all(np.diff(idx) > 0)
    np.testing.assert_allclose(result.value["residuals"], (y - model.predict(X))[idx])
    temp = ds.get_data(dataset="test")[:, ds.all_feature_names.index("temp")]
    np.testing.assert_array_equal(result.value["x_values"], temp[idx].astype(float))
    assert list(result.table.columns) == ["temp", "Residual"] and len(result.table) == 500
    options = strict(result.options)
    assert options["series"][0]["type"] == "scatter" and options["title"]["text"] == "Residuals against temp"
    again = suite.diagnose_residual_analysis(features="temp", sample_size=500, random_state=3)
    np.testing.assert_array_equal(again.value["sample_idx"], idx)

    everything = suite.diagnose_residual_analysis(use_prediction=True, sample_size=100000)
    assert everything.value["x"] == "Prediction" and len(everything.value["sample_idx"]) == len(y)
    on_target = suite.diagnose_residual_analysis(features="cnt")  # any column, the target too
    strict(on_target.options)
    on_category = suite.diagnose_residual_analysis(features="season")
    assert set(on_category.value["x_values"]) == {"1", "2", "3", "4"}  # whole numbers written as such
    with pytest.raises(InvalidArgument):
        suite.diagnose_residual_analysis(features="nope")
    with pytest.raises(TypeError, match="'features' has incorrect type"):
        suite.diagnose_residual_analysis(features=("temp",))


# ---------------------------------------------------------------------------
# A regression model where a classifier's scores are asked for
# ---------------------------------------------------------------------------

def _regression_suite(name, target):
    rng = np.random.RandomState(0)
    frame = pd.DataFrame(rng.normal(size=(120, 2)), columns=["a", "b"])
    frame["y"] = target(frame["a"].to_numpy())
    ds = WorkspaceDataset(name)
    ds.load_dataframe(frame)
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = VkSKLearnRegressor(estimator=LinearRegression().fit(X, y.astype(float)), name="lr")
    return ds, WorkspaceVazuZovod(ds, model, name="task-types")


@pytest.mark.parametrize("target", [lambda a: (a > 0).astype(float), lambda a: np.ones_like(a), lambda a: a > 0],
                         ids=["two-valued", "constant", "bool"])
def test_a_target_taken_for_classification_says_so_in_the_error(store, target):
    ds, suite = _regression_suite("few-values", target)
    assert ds.task_type == "Classification"  # the inference stays as it is
    message = r"The metric AUC scores the class-1 probability .* model lr \(VkSKLearnRegressor\) has no predict_proba.*" \
              r"set it with set_task_type\(\"Regression\"\)"
    with pytest.raises(AttributeError, match=message):
        suite.diagnose_slicing_accuracy(features="a")
    ds.set_task_type("Regression")
    suite.diagnose_slicing_accuracy(features="a")


def test_a_probability_metric_on_a_regression_model_names_the_metric(store):
    ds, suite = _regression_suite("continuous", lambda a: 2.0 * a)
    assert ds.task_type == "Regression"
    with pytest.raises(AttributeError, match=r"^The metric LogLoss scores the class-1 probability of a classifier"):
        suite.diagnose_slicing_accuracy(features="a", metric="LogLoss")
