"""The effect and importance views of a decomposed model, the ReLU networks with their local linear
models and the views of those, reached through the test suite where a user reaches them."""
import pickle

import numpy as np
import pandas as pd
import pytest

from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.exceptions import InvalidArgument
from velkor.models.wrappers.builtin import VkReLUDNNClassifier, VkReLUDNNRegressor, VkXGBRegressor
from velkor.utils.results import ValidationResult
from velkor.vazuzovod.interpret.fanova.base import InterpretFANOVA
from velkor.vazuzovod.interpret.fanova.overall_ei import GlobalEffectImportance
from velkor.vazuzovod.interpret.fanova.overall_fi import GlobalFeatureImportance
from velkor.vazuzovod.interpret.kalindra.base import InterpretReLUDNN
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

TYPE_ERROR = r"^Argument '{}' has incorrect type \(expected {}, got {}\)$"


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("fanova_store")))
        yield


@pytest.fixture(scope="module")
def dataset():
    """Eleven numerical features (x2 and x10 act together) and a categorical grade."""
    rng = np.random.default_rng(3)
    n = 1500
    frame = pd.DataFrame({f"x{j}": rng.normal(size=n) for j in range(11)})
    frame["grade"] = rng.integers(0, 4, n)
    frame["y"] = (2 * frame.x0 + np.sin(2 * frame.x1) + 1.5 * frame.x2 * frame.x10 + 0.5 * frame.grade
                  + rng.normal(scale=0.1, size=n))
    ds = WorkspaceDataset("views")
    ds.load_dataframe(frame)
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


@pytest.fixture(scope="module")
def boosted(dataset, store):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = VkXGBRegressor("xgb", n_estimators=80, n_jobs=1).fit(X, y)
    return model, WorkspaceVazuZovod(dataset=dataset, model=model, name="fanova-views")


@pytest.fixture(scope="module")
def interpreter(boosted, dataset):
    return boosted[0].interpret(dataset)


def test_suite_runs_every_view_of_a_boosted_model(boosted, dataset):
    model, suite = boosted
    expected = {"interpret_effects": "interpret_effect", "interpret_ei": "interpret_ei", "interpret_fi": "interpret_fi",
                "interpret_pointwise_fi": "interpret_fi_local", "interpret_pointwise_ei": "interpret_pointwise_ei"}
    for method, key in expected.items():
        result = getattr(suite, method)()
        assert isinstance(result, ValidationResult)
        assert (result.key, result.data, result.model) == (key, "views", "xgb")
    assert suite.get_main_effects() == list(model.velkor_effects_["main_effect"])
    assert "x2 & x10" in suite.get_interactions()
    # what the dashboard's explainability helper restyles: bars with item styles, a plot grid, titles
    options = suite.interpret_fi().options
    assert "itemStyle" in options["series"][0]["data"][-1] and "grid" in options
    for method in ("interpret_pointwise_fi", "interpret_pointwise_ei"):
        options = getattr(suite, method)(sample_index=2).options
        assert "grid" in options and options["title"]["text"].startswith("Predicted: ")


# ------------------------------------------------------------------ effect curves


@pytest.mark.parametrize("grid_size, message", [
    (10 ** 9, "grid_size must be at most 1000, got 1000000000"),  # a grid of 10 ** 9 points, squared for a pair
    (0, "grid_size must be at least 1, got 0"),
])
def test_an_effect_grid_is_bounded(interpreter, grid_size, message):
    for features in ("x0", ("x2", "x10")):
        with pytest.raises(ValueError, match="^%s$" % message):
            interpreter.run_effects(features=features, grid_size=grid_size)


@pytest.mark.parametrize("features", ["x0", ("x0",), ("x0", "x0")])
def test_one_main_effect(interpreter, dataset, features):
    model = interpreter.model
    result = interpreter.run_effects(features=features, dataset="test", grid_size=25)
    assert result.key == "interpret_effect" and result.inputs == {"features": features, "dataset": "test",
                                                                   "grid_size": 25}
    X = dataset.get_X_y_data(dataset="test")[0]
    grid = np.linspace(X[:, 0].min(), X[:, 0].max(), 25)
    np.testing.assert_array_equal(result.value["Value"], grid)
    pseudo = np.zeros((25, dataset.n_features))
    pseudo[:, 0] = grid
    np.testing.assert_array_equal(result.value["Effect"], model.predict_effect(X=pseudo, fidx=0))
    assert list(result.table.columns) == ["Value", "Effect"] and len(result.table) == 25
    names, shares = interpreter.calculate_ei(X)
    share = shares[names.tolist().index("x0")]
    assert result.options["title"]["text"] == f"x0 ({share * 100:0.1f} %)"
    assert result.options["series"][0]["type"] == "line"
    # the details are the model's records, handed out as copies
    details = result.value["Details"]
    assert details.keys() == model.velkor_effects_["main_effect"].keys()
    details["x0"]["values"][:] = 0
    assert np.any(model.velkor_effects_["main_effect"]["x0"]["values"] != 0)


@pytest.mark.parametrize("features", [("x2", "x10"), ("x10", "x2")])
def test_an_interaction_map(interpreter, dataset, features):
    model = interpreter.model
    result = interpreter.run_effects(features=features, grid_size=6)
    X = dataset.get_X_y_data(dataset="test")[0]
    g1, g2 = (np.linspace(X[:, j].min(), X[:, j].max(), 6) for j in (2, 10))
    assert [list(g) for g in result.value["Value"]] == [list(g1), list(g2)]
    matrix = result.value["Effect"]
    # row c at g1[c]; column r at the second grid from its largest point down
    at = np.zeros((1, dataset.n_features))
    at[0, 2], at[0, 10] = g1[4], g2[5 - 1]
    assert matrix.shape == (6, 6) and matrix[4, 1] == model.predict_effect(X=at, fidx=[2, 10])[0]
    assert result.options["title"]["text"].startswith("x2 & x10 (") and result.options["title"]["text"] != "x2 & x10 (0.0 %)"
    assert result.table.index.name == "x2" and result.table.columns.name == "x10"
    np.testing.assert_array_equal(result.table.to_numpy(), matrix[:, ::-1])
    # the heat map draws the second grid upwards: its cells sit at the labels of their own points
    options = result.options
    assert options["xAxis"][0]["name"] == "x2" and options["yAxis"][0]["name"] == "x10"
    labels = [float(v) for v in options["yAxis"][0]["data"]]
    assert labels == sorted(labels)
    cell = {(i, j): v for i, j, v in options["series"][0]["data"]}
    assert cell[(4, 4)] == pytest.approx(model.predict_effect(X=at, fidx=[2, 10])[0])


def test_effects_of_every_feature_and_of_a_batch(interpreter):
    model = interpreter.model
    result = interpreter.run_effects(grid_size=10)
    names = interpreter.dataset.feature_names
    assert list(result.options) == names and len(result.value) == len(result.table) == len(names)
    for name, value, options in zip(names, result.value, result.options.values()):
        if name not in model.velkor_effects_["main_effect"]:  # a feature the trees never split alone
            np.testing.assert_array_equal(value["Effect"], 0.0)
            assert options["title"]["text"] == f"{name} (0.0 %)"
    grade = result.value[names.index("grade")]
    np.testing.assert_array_equal(grade["Value"], [0, 1, 2, 3])  # a category's grid: its values
    assert result.options["grade"]["series"][0]["type"] == "bar"
    batch = interpreter.run_effects(features=(("x1",), ("x0",)), grid_size=10)
    assert list(batch.options) == ["x1", "x0"] and len(batch.value) == 2
    once = interpreter.run_effects(features=(("x1",), ("x1",)), grid_size=10)
    assert list(once.options) == ["x1"] and len(once.value) == len(once.table) == 1
    missing = interpreter.run_effects(features=("x3", "x4"), grid_size=4)  # a pair without interaction
    np.testing.assert_array_equal(missing.value["Effect"], np.zeros((4, 4)))
    assert missing.options["title"]["text"] == "x3 & x4 (0.0 %)"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"features": ["x0"]}, InvalidArgument, "^features must be a string, tuple, or None.$"),
    ({"features": "nope"}, InvalidArgument, "^Feature 'nope' is not in the provided feature_names list.$"),
    ({"features": ("x0", ("x1",))}, ValueError, "tuple of one-name tuples"),
    ({"features": ()}, (InvalidArgument, ValueError), None),  # names no feature
    ({"grid_size": True}, TypeError, TYPE_ERROR.format("grid_size", "int", "bool")),
    ({"dataset": None}, TypeError, TYPE_ERROR.format("dataset", "str", "NoneType")),
])
def test_effect_arguments_are_checked(interpreter, kwargs, error, message):
    with pytest.raises(error, match=message):
        interpreter.run_effects(**kwargs)


# -------------------------------------------------------------- global importance


def test_importances_are_variance_shares(interpreter, dataset):
    model = interpreter.model
    X = dataset.get_X_y_data(dataset="train")[0]
    names, shares = interpreter.calculate_ei(X)
    effects = {**model.velkor_effects_["main_effect"], **model.velkor_effects_["interaction"]}
    assert names.tolist() == list(effects)
    variances = np.array([model.predict_effect(X=X, fidx=r["fidx"]).var() for r in effects.values()])
    np.testing.assert_allclose(shares, variances / variances.sum())
    features, scores = interpreter.calculate_fi(X)
    assert features.tolist() == dataset.feature_names and scores.sum() == pytest.approx(1.0)
    expected = np.zeros(dataset.n_features)
    for share, record in zip(shares, effects.values()):
        expected[record["fidx"]] += share / len(record["fidx"])
    np.testing.assert_allclose(scores, expected)

    ei, fi = interpreter.run_ei(dataset="train"), interpreter.run_fi("train")
    assert ei.inputs == fi.inputs == {"dataset": "train"}
    assert list(ei.table.columns) == ["Name", "Importance"] and list(fi.table.columns) == ["Name", "Score"]
    assert ei.options["title"]["text"] == "Effect Importance" and fi.options["title"]["text"] == "Feature Importance"
    assert fi.options["xAxis"][0]["name"] == "Importance"


class Host(GlobalEffectImportance, GlobalFeatureImportance):
    """A host whose primitives return fixed importances."""

    def __init__(self, names, importances):
        self.dataset = type("Data", (), {"name": "d", "get_X_y_data": lambda self, dataset: (None, None, None)})()
        self.model = type("Model", (), {"name": "m"})()
        self.answer = (names, importances)

    def calculate_ei(self, X):
        return self.answer

    def calculate_fi(self, X):
        return self.answer


def test_importance_chart_orders_by_magnitude_and_table_keeps_the_hosts_order():
    host = Host(["a", "b", "c"], [0.5, -0.7, 0.1])
    result = host.run_ei()
    assert result.value == {"Name": ["a", "b", "c"], "Importance": [0.5, -0.7, 0.1]}
    assert result.table["Name"].tolist() == ["a", "b", "c"]
    series = result.options["series"][0]
    assert [item["value"] for item in series["data"]] == [0.1, 0.5, -0.7]
    assert result.options["yAxis"][0]["data"] == ["c", "a", "b"]
    with pytest.raises(TypeError, match=TYPE_ERROR.format("dataset", "str", "Str")):
        host.run_fi(type("Str", (str,), {})("test"))
    with pytest.raises(ValueError, match="same length"):
        Host(["a"], [1.0, 2.0]).run_fi()


# --------------------------------------------------------------- one sample


def test_local_contributions_add_up_to_the_prediction(interpreter, dataset):
    model = interpreter.model
    X, y, _ = dataset.get_X_y_data(dataset="test")
    margin = model.estimator.predict(X, output_margin=True)
    raw = interpreter.run_pointwise_fi(sample_index=-1, centered=False)
    assert raw.inputs == {"centered": False, "dataset": "test", "sample_index": -1}
    assert raw.value["Name"] == dataset.feature_names
    np.testing.assert_array_equal(raw.value["Values"], X[-1])
    assert model.velkor_intercept_ + raw.value["Importance"].sum() == pytest.approx(margin[-1], abs=1e-5)
    assert raw.options["title"]["text"] == f"Predicted: {margin[-1]:0.4f} | Actual: {y[-1]:0.4f}"
    bars = [item["value"] for item in raw.options["series"][0]["data"]]
    assert np.all(np.diff(np.abs(bars)) >= 0)  # ascending magnitude
    centred = interpreter.run_pointwise_fi(sample_index=-1)
    np.testing.assert_allclose(centred.value["Importance"],
                               raw.value["Importance"] - interpreter.predict_main_effect(X).mean(axis=0))
    effects = interpreter.run_pointwise_ei(sample_index=-1)
    assert effects.key == "interpret_pointwise_ei" and effects.inputs == {"dataset": "test", "sample_index": -1}
    assert model.velkor_intercept_ + effects.value["Importance"].sum() == pytest.approx(margin[-1], abs=1e-5)
    shown = dict(zip(effects.value["Name"], effects.value["Values"]))
    assert shown["x0"] == X[-1, 0] and shown["x2 & x10"] == f"{X[-1, 2]}, {X[-1, 10]}"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"sample_index": True}, TypeError, TYPE_ERROR.format("sample_index", "int", "bool")),
    ({"sample_index": np.int64(1)}, TypeError, TYPE_ERROR.format("sample_index", "int", r"numpy\.int64")),
    ({"sample_index": 10_000}, IndexError, "out of bounds"),
])
def test_sample_arguments_are_checked(interpreter, kwargs, error, message):
    for run in (interpreter.run_pointwise_fi, interpreter.run_pointwise_ei):
        with pytest.raises(error, match=message):
            run(**kwargs)


# --------------------------------------------------------------- ReLU networks


@pytest.fixture(scope="module")
def networks(dataset, store):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    regressor = VkReLUDNNRegressor("relu", hidden_layer_sizes=(16, 8), max_epochs=40, random_state=1).fit(X, y)
    classifier = VkReLUDNNClassifier("relu-c", hidden_layer_sizes=(8,), max_epochs=20).fit(X, y > 0)
    return regressor, classifier


def test_local_linear_models_are_the_network(networks, dataset):
    X = dataset.get_X_y_data(dataset="test")[0]
    for model, output in ((networks[0], networks[0].predict), (networks[1], networks[1].decision_function)):
        coef, intercept, pattern = model.local_linear_models(X)
        np.testing.assert_allclose((coef * X).sum(axis=1) + intercept, output(X), atol=1e-10)
        # the slope of the network itself at each row (its pattern holds for a tiny step)
        step = np.zeros_like(X)
        step[:, 3] = 1e-7
        np.testing.assert_allclose((output(X + step) - output(X)) / 1e-7, coef[:, 3], atol=1e-5)
        # rows of one pattern share their linear model
        first = {p: i for i, p in reversed(list(enumerate(pattern)))}
        np.testing.assert_array_equal(coef, coef[[first[p] for p in pattern]])
    proba = networks[1].predict_proba(X)
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-networks[1].decision_function(X))))
    assert list(networks[1].classes_) == [False, True]
    loaded = pickle.loads(pickle.dumps(networks[0]))
    np.testing.assert_array_equal(loaded.predict(X), networks[0].predict(X))


def test_network_training_is_seeded_and_checked(dataset):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    a, b = (VkReLUDNNRegressor(hidden_layer_sizes=(4,), max_epochs=3).fit(X[:300], y[:300]) for _ in range(2))
    np.testing.assert_array_equal(a.coefs_[0], b.coefs_[0])
    with pytest.raises(ValueError, match="two classes"):
        VkReLUDNNClassifier(max_epochs=1).fit(X[:300], np.arange(300) % 3)


def test_network_views(networks, dataset, store):
    model = networks[0]
    suite = WorkspaceVazuZovod(dataset=dataset, model=model, name="relu-views")
    X, y, _ = dataset.get_X_y_data(dataset="test")
    coef, intercept, pattern = model.local_linear_models(X)

    digest = suite.interpret_llm_digest()
    assert (digest.key, digest.inputs, digest.value, digest.options) == ("llm_digest", {"dataset": "test"}, None, None)
    table = digest.table
    assert list(table.columns) == ["count", "response mean", "response standard deviation", "local MSE",
                                   "global MSE"]
    assert table["count"].is_monotonic_decreasing
    rows = pattern == np.bincount(pattern).argmax()
    first = np.flatnonzero(rows)[0]
    assert table["count"].iloc[0] == rows.sum() and table["response mean"].iloc[0] == pytest.approx(y[rows].mean())
    fitted = X @ coef[first] + intercept[first]
    assert table["global MSE"].iloc[0] == pytest.approx(np.mean((fitted - y) ** 2))
    assert table["local MSE"].iloc[0] == pytest.approx(np.mean((fitted[rows] - y[rows]) ** 2))

    local = suite.interpret_pointwise_linear_fi(sample_index=5)
    assert local.key == "interpret_pointwise_linear_fi"
    np.testing.assert_allclose(local.value["Coefficients"], coef[5])
    np.testing.assert_allclose(local.value["Importance"], coef[5] * (X[5] - X.mean(axis=0)))
    plain = suite.interpret_pointwise_linear_fi(sample_index=5, centered=False)
    np.testing.assert_allclose(plain.value["Importance"], coef[5] * X[5])
    stems = [s for s in local.options["series"] if s["type"] == "line"]
    assert {s["data"][0][1] for s in stems} == set(dataset.feature_names)  # bar labels, not positions
    assert local.options["title"]["text"] == f"Predicted: {model.predict(X[5:6])[0]:0.4f} | Actual: {y[5]:0.4f}"

    pc = suite.interpret_llm_pc()
    assert pc.key == "interpret_llm_pc" and pc.value["Coefficients"].shape == (len(table), dataset.n_features)
    violin = suite.interpret_llm_violin(feature="x0")
    assert violin.value["Name"] == ["x0"] and violin.value["Coefficients"].shape == (len(X), 1)
    profile = suite.interpret_llm_profile()
    assert profile.inputs == {"feature": None, "dataset": "test"} and profile.options is not None
    np.testing.assert_allclose(profile.value["Coefficient"][0], coef[first, 0])
    with pytest.raises(InvalidArgument):
        suite.interpret_llm_profile(feature="nope")
    with pytest.raises(TypeError, match=TYPE_ERROR.format("feature", "str", "int")):
        suite.interpret_llm_profile(feature=3)


def test_profile_of_a_feature_no_model_uses_has_no_chart(networks, dataset):
    model = pickle.loads(pickle.dumps(networks[0]))
    model.coefs_[0][:, 4] = 0.0  # the network ignores x4
    result = InterpretReLUDNN(model=model, dataset=dataset).run_llm_profile(feature="x4")
    assert result.options is None and np.all(result.value["Coefficient"] == 0)


def test_linear_models_views_count_a_category_as_its_indicator(dataset, store):
    from velkor.models.wrappers.builtin.lin_model import VkElasticNet

    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = VkElasticNet("net", dataset.feature_names, dataset.feature_types, alpha=0.001).fit(X, y)
    suite = WorkspaceVazuZovod(dataset=dataset, model=model, name="linear-views")
    test = dataset.get_X_y_data(dataset="test")[0]
    g = dataset.feature_names.index("grade")
    row = int(np.flatnonzero(test[:, g] == 3)[0])
    local = suite.interpret_pointwise_linear_fi(sample_index=row)
    coef = local.value["Coefficients"]
    assert coef[g] != 0  # grade 3, not the reference level
    assert local.value["Importance"][g] == pytest.approx(coef[g] * (1 - np.mean(test[:, g] == 3)))
    assert local.value["Importance"][0] == pytest.approx(coef[0] * (test[row, 0] - test[:, 0].mean()))
    # the decomposition views of a linear model: main effects only, adding up to its prediction
    contributions = suite.interpret_pointwise_fi(sample_index=row, centered=False)
    assert model.intercept_ + contributions.value["Importance"].sum() == pytest.approx(model.predict(test[row:row + 1])[0])
    assert suite.interpret_effects(features="grade").options["series"][0]["type"] == "bar"


# ------------------------------------------- contributions of rows holding infinities or missing values


def holey_dataset(value):
    """x0 holds `value` in every fifth row, whose response is that of a large x0."""
    rng = np.random.default_rng(8)
    n = 1500
    frame = pd.DataFrame({f"x{j}": rng.normal(size=n) for j in range(3)})
    frame.loc[::5, "x0"] = value
    x0 = frame.x0.where(frame.x0.abs() <= 10, 3.0)
    frame["y"] = 2 * x0 + np.sin(2 * frame.x1) + x0 * frame.x2 + rng.normal(scale=0.1, size=n)
    ds = WorkspaceDataset("holes")
    ds.load_dataframe(frame)
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


# (family, value, the refusal's text for a family that refuses the row, None where the effects add up)
HELD_ROWS = [
    ("catboost", -np.inf, None), ("catboost", np.nan, None), ("xgboost", np.nan, None),
    ("lightgbm linear", np.nan, "holds a missing value in feature 'x0', which linear leaves"),
    # scikit-learn's forests and gradient boosting refuse to predict such rows: so do their effects
    ("random forest", np.inf, "holds inf in feature 'x0', which the model refuses"),
    ("random forest", -1e308, r"holds -1e\+308 in feature 'x0', which the model refuses"),
    ("random forest", 3.5e38, r"holds 3.5e\+38 in feature 'x0', which the model refuses"),
    ("gradient boosting", np.nan, "holds a missing value in feature 'x0', which the model refuses"),
]


@pytest.mark.parametrize("family, value, refusal", HELD_ROWS)
def test_contributions_of_a_row_holding_infinity_or_missing_values(family, value, refusal, store):
    """The effects of a row holding the value add up, with the intercept, to the model's raw output;
    linear leaves, and models that refuse to predict the row, refuse it, naming the feature."""
    from velkor.models.wrappers.builtin import (VkCatBoostRegressor, VkGradBoostingRegressor, VkLGBMRegressor,
                                                VkRandForestRegressor)

    ds = holey_dataset(value)
    X, y, _ = ds.get_X_y_data(dataset="train")
    with np.errstate(over="ignore"):
        odd = ~np.isfinite(X.astype(np.float32))
    if family == "catboost":
        model = VkCatBoostRegressor("cb", iterations=15, depth=2, thread_count=1, random_seed=0).fit(X, y)
        raw = lambda rows: model.estimator.predict(rows, prediction_type="RawFormulaVal")  # noqa: E731
    elif family == "xgboost":
        model = VkXGBRegressor("xgb", n_estimators=20, max_depth=2, n_jobs=1).fit(X, y)
        raw = lambda rows: model.estimator.predict(rows, output_margin=True)  # noqa: E731
    elif family == "lightgbm linear":
        model = VkLGBMRegressor("lgbm", n_estimators=20, max_depth=2, linear_tree=True, n_jobs=1).fit(X, y)
    else:  # trained where the value stands for a large x0
        cls = VkRandForestRegressor if family == "random forest" else VkGradBoostingRegressor
        model = cls("sk", max_depth=2, n_estimators=20).fit(np.where(odd, 3.0, X), y)
    suite = WorkspaceVazuZovod(dataset=ds, model=model, name=f"holes-{family}")
    X_test, _, _ = ds.get_X_y_data(dataset="test")
    with np.errstate(over="ignore"):
        held = np.flatnonzero(~np.isfinite(X_test[:, 0].astype(np.float32)))
    assert len(held) > 10
    for i in held[:5]:
        if refusal:
            with pytest.raises(ValueError, match=refusal):
                suite.interpret_pointwise_ei(sample_index=int(i))
            with pytest.raises(ValueError, match=refusal):
                suite.interpret_pointwise_fi(sample_index=int(i))
            continue
        result = suite.interpret_pointwise_ei(sample_index=int(i))
        want = raw(X_test[i:i + 1])[0]
        total = model.velkor_intercept_ + result.value["Importance"].sum()
        assert total == pytest.approx(want, abs=1e-5 if family == "xgboost" else 1e-9)
        assert result.options["title"]["text"].startswith(f"Predicted: {total:0.4f} |")
    # a row the model takes is shown
    other = int(np.flatnonzero(np.isfinite(X_test).all(axis=1))[0])
    assert suite.interpret_pointwise_ei(sample_index=other).options["title"]["text"].startswith("Predicted: ")
