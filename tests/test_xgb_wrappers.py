"""The package's XGBoost models: fit and prediction on xgboost, parameters, and the main effects
of depth-one ensembles (the split points that segment bins read)."""
import pickle
import types

import numpy as np
import pandas as pd
import pytest
import xgboost
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV

from velkor.data.utils.loading import load_builtin_data
from velkor.models import VkXGBClassifier, VkXGBRegressor
from velkor.models.wrappers.builtin.anova_model_base import FANOVATreeInterpretBase
from velkor.models.wrappers.sklearn import VkSKLearnClassifier, VkSKLearnRegressor
from velkor.utils.constants import NUMERICAL


@pytest.fixture(scope="module")
def housing():
    data = load_builtin_data("CaliforniaHousing").iloc[:4000]
    names = [c for c in data.columns if c != "MedHouseVal"]
    return data[names].to_numpy(dtype=float), data["MedHouseVal"].to_numpy(), names, [NUMERICAL] * len(names)


@pytest.fixture(scope="module")
def lending():
    data = load_builtin_data("MockLending").iloc[:4000]
    names = [c for c in data.columns if c != "Default"]
    return data[names].to_numpy(dtype=float), data["Default"].to_numpy(), names, [NUMERICAL] * len(names)


def stump_thresholds(model, feature):
    """The split points of one feature as xgboost's own tree table lists them."""
    trees = model.estimator.get_booster().trees_to_dataframe()
    return np.unique(trees.loc[trees["Feature"] == feature, "Split"].to_numpy(dtype=float))


def margin(model, X):
    return model.estimator.predict(X, output_margin=True)


# --------------------------------------------------------------------------- fit, predict, parameters


def test_regressor_fits_and_predicts_like_xgboost(housing):
    X, y, _, _ = housing
    w = np.linspace(0.5, 2.0, len(y))
    model = VkXGBRegressor("xgb", n_estimators=30, random_state=0).fit(X, y, w)
    reference = xgboost.XGBRegressor(max_depth=2, n_estimators=30, random_state=0).fit(X, y, sample_weight=w)
    np.testing.assert_array_equal(model.predict(X), reference.predict(X))
    unweighted = VkXGBRegressor(n_estimators=30, random_state=0).fit(X, y)
    assert not np.array_equal(unweighted.predict(X), model.predict(X))
    assert model.name == "xgb" and model.get_params()["max_depth"] == 2
    assert isinstance(model, VkSKLearnRegressor) and isinstance(model, FANOVATreeInterpretBase)


def test_classifier_labels_probabilities_and_margin(lending):
    X, y, _, _ = lending
    labels = np.where(y == 1, "default", "repaid")
    model = VkXGBClassifier(n_estimators=20).fit(X, labels)
    reference = xgboost.XGBClassifier(max_depth=2, n_estimators=20).fit(X, (labels == "repaid").astype(int))
    np.testing.assert_array_equal(model.classes_, ["default", "repaid"])
    np.testing.assert_array_equal(model.predict_proba(X), reference.predict_proba(X))
    np.testing.assert_array_equal(model.predict(X), np.where(reference.predict(X) == 1, "repaid", "default"))
    p = model.predict_proba(X)[:, 1]
    np.testing.assert_allclose(model.decision_function(X), np.log(p / (1 - p)), rtol=1e-4, atol=1e-4)
    assert isinstance(model, VkSKLearnClassifier)

    three = VkXGBClassifier(n_estimators=5).fit(X, np.arange(len(y)) % 3 + 10)
    np.testing.assert_array_equal(three.classes_, [10, 11, 12])
    assert three.predict_proba(X).shape == (len(y), 3)
    assert set(three.predict(X)) <= {10, 11, 12}


def test_construction_and_keywords():
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        VkXGBRegressor(3)
    model = VkXGBRegressor(max_depth=1, n_estimators=7, max_bin=10, tree_method="hist", monotone_constraints=(1, 0))
    params = model.get_params()
    assert (params["max_depth"], params["n_estimators"], params["max_bin"], params["tree_method"]) == (1, 7, 10, "hist")
    assert params["monotone_constraints"] == (1, 0) and "name" not in params
    assert VkXGBClassifier().get_params()["max_depth"] == 2
    model.set_params(n_estimators=3, name="renamed")
    assert model.estimator.n_estimators == 3 and model.name == "renamed"


@pytest.mark.parametrize("cls", [VkXGBRegressor, VkXGBClassifier])
def test_clone_pickle_and_grid_search(cls, housing, lending, tmp_path):
    X, y = (housing[0], housing[1]) if cls is VkXGBRegressor else (lending[0], lending[1])
    model = cls("m", n_estimators=10, learning_rate=0.2).fit(X, y)
    copy_ = clone(model)
    assert copy_.name is None and copy_.get_params() == model.get_params()
    copy_.fit(X, y)
    np.testing.assert_array_equal(copy_.predict(X), model.predict(X))

    path = tmp_path / "model.pkl"
    model.save(path)
    with open(path, "rb") as f:
        loaded = pickle.load(f)
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    assert loaded.name == "m"

    search = GridSearchCV(cls(n_estimators=10), {"max_depth": [1, 2]}, cv=3).fit(X[:1500], y[:1500])
    assert type(search.best_estimator_) is cls
    assert search.best_estimator_.get_params()["max_depth"] in (1, 2)


# --------------------------------------------------------------------------- effects of depth-one models


@pytest.mark.parametrize("cls", [VkXGBRegressor, VkXGBClassifier])
def test_depth_one_effects_rebuild_the_margin(cls, housing, lending):
    X, y, names, types_ = housing if cls is VkXGBRegressor else lending
    # the call sequence of the segment bins: fit, then extract on the same table
    model = cls(max_depth=1, n_estimators=200, max_bin=10, tree_method="hist")
    model.fit(X, y, None)
    model.extract_model_info(X=X, feature_names=names, feature_types=types_)

    effects = model.velkor_effects_
    assert effects["interaction"] == {}
    total = np.full(len(X), model.velkor_intercept_)
    for j, name in enumerate(names):
        effect = model.predict_effect(X=X, fidx=j)
        total += effect
        if name not in effects["main_effect"]:
            np.testing.assert_array_equal(effect, 0.0)
            continue
        record = effects["main_effect"][name]
        assert record["fidx"] == [j] and record["type"] == NUMERICAL
        edges = record["splits"][0]
        assert edges[0] == -np.inf and edges[-1] == np.inf and np.all(np.diff(edges) > 0)
        np.testing.assert_allclose(edges[1:-1], stump_thresholds(model, f"f{j}"), rtol=1e-6)
        assert len(edges) - 2 <= 9  # at most max_bin - 1 split points
        assert len(record["values"]) == len(edges) - 1
        assert effect.mean() == pytest.approx(0.0, abs=1e-9)  # centred on the table
        np.testing.assert_array_equal(model.predict_effect(X=X, fidx=[j]), effect)
    np.testing.assert_allclose(total, margin(model, X), atol=1e-4)
    assert model.velkor_intercept_ == pytest.approx(margin(model, X).mean(), abs=1e-4)


def test_depth_one_effect_is_a_step_function():
    x = np.repeat(np.arange(1.0, 10.0), 40)
    y = np.select([x < 3.5, x < 7.5], [0.0, 5.0], 2.0)
    model = VkXGBRegressor(max_depth=1, n_estimators=100, learning_rate=0.5).fit(x[:, None], y)
    model.extract_model_info(x[:, None], ["x"], [NUMERICAL])
    record = model.velkor_effects_["main_effect"]["x"]
    # the steps lie between 3 and 4 and between 7 and 8, and nowhere else that changes the fit
    steps = np.asarray(record["splits"][0][1:-1])
    assert np.any((steps > 3) & (steps <= 4)) and np.any((steps > 7) & (steps <= 8))
    effect = model.predict_effect(X=np.array([[2.0], [5.0], [9.0]]), fidx=0) + model.velkor_intercept_
    np.testing.assert_allclose(effect, [0.0, 5.0, 2.0], atol=1e-3)


def test_depth_one_missing_values_and_other_inputs(housing):
    X, y, names, types_ = housing
    X = X.copy()
    X[::7, 0] = np.nan
    model = VkXGBRegressor(max_depth=1, n_estimators=80).fit(X, y)
    frame = pd.DataFrame(X, columns=names)
    model.extract_model_info(frame, names, types_)
    total = model.velkor_intercept_ + sum(model.predict_effect(X=X, fidx=j) for j in range(len(names)))
    np.testing.assert_allclose(total, margin(model, X), atol=1e-4)
    missing = model.velkor_effects_["main_effect"][names[0]]["missing_value"]
    np.testing.assert_array_equal(model.predict_effect(X=X[::7], fidx=0), missing)
    # a pair of features names an interaction, which depth-one trees do not have
    np.testing.assert_array_equal(model.predict_effect(X=X, fidx=[0, 1]), 0.0)
    with pytest.raises(IndexError):
        model.predict_effect(X=X[:, :2], fidx=5)


def test_depth_one_effects_survive_pickling(housing):
    X, y, names, types_ = housing
    model = VkXGBRegressor(max_depth=1, n_estimators=30).fit(X, y)
    model.extract_model_info(X, names, types_)
    loaded = pickle.loads(pickle.dumps(model))
    for j in range(len(names)):
        np.testing.assert_array_equal(loaded.predict_effect(X=X, fidx=j), model.predict_effect(X=X, fidx=j))
    assert loaded.velkor_intercept_ == model.velkor_intercept_


def test_extraction_replaced_by_later_extractions_only(housing):
    X, y, names, types_ = housing
    model = VkXGBRegressor(max_depth=1, n_estimators=30).fit(X, y)
    model.extract_model_info(X, names, types_)
    first = model.velkor_effects_
    model.fit(X, -y)  # a refit does not touch the effects
    assert model.velkor_effects_ is first
    model.extract_model_info(X[:500], names, types_)
    assert model.velkor_effects_ is not first


def test_deeper_models_go_to_the_dispatcher(housing):
    X, y, names, types_ = housing
    model = VkXGBRegressor(n_estimators=10).fit(X, y)  # depth 2
    model.extract_model_info(X, names, types_)
    assert model.velkor_effects_["interaction"]  # pairs of features split together
    total = model.velkor_intercept_ + sum(
        model.predict_effect(X=X, fidx=record["fidx"]) for group in model.velkor_effects_.values()
        for record in group.values())
    np.testing.assert_allclose(total, margin(model, X), atol=1e-4)
    deeper = VkXGBRegressor(max_depth=3, n_estimators=5).fit(X, y)
    with pytest.raises(ValueError, match=r"^Does not support max_depth > 2\.$"):
        deeper.extract_model_info(X, names, types_)
    assert "velkor_effects_" not in vars(deeper)


def test_interpret_extracts_on_the_training_part(housing):
    from velkor.models.wrappers.builtin import anova_model_base

    X, y, names, types_ = housing
    dataset = types.SimpleNamespace(train_x=X[:1000], feature_names=names, feature_types=types_)
    model = VkXGBRegressor(max_depth=1, n_estimators=20).fit(X, y)
    interpreter = model.interpret(dataset)
    assert type(interpreter) is anova_model_base.InterpretFANOVA
    assert interpreter.model is model and interpreter.dataset is dataset
    assert model.velkor_intercept_ == pytest.approx(margin(model, X[:1000]).mean(), abs=1e-4)


def test_depth_one_effects_of_tampered_stumps_are_refused(housing):
    from velkor.models.wrappers.builtin.xgb_model import XGBStumpEffects
    X, y, names, types_ = housing
    model = VkXGBRegressor(max_depth=1, n_estimators=10).fit(X, y)
    effects = XGBStumpEffects(model, names, types_)
    effects.stump_left_ = effects.stump_left_[:-3]  # a stump without its left value would be read past the end
    with pytest.raises(ValueError, match=r"^stump_left_ has \d+ values; \d+ expected$"):
        effects.fit(X)
