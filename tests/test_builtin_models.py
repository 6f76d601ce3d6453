"""Built-in models: linear models with in-model encoding and their effects, decision trees,
gradient boosting, and the interfaces of the functional-ANOVA interpreter and dispatcher."""
import pickle
import sys
import types

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import ElasticNet, LogisticRegression
from sklearn.model_selection import GridSearchCV
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from velkor.data.utils.loading import load_builtin_data
from velkor.models.base import ModelBase
from velkor.models.wrappers.builtin.anova_model_base import FANOVATreeInterpretBase
from velkor.models.wrappers.builtin.dec_tree import VkDecTreeClassifier, VkDecTreeRegressor
from velkor.models.wrappers.builtin.gradboosting import VkGradBoostingClassifier, VkGradBoostingRegressor
from velkor.models.wrappers.builtin.lin_model import (
    VkElasticNet,
    VkLinModelBase,
    VkLogisticRegression,
    wrapper_func,
)
from velkor.models.wrappers.sklearn import VkSKLearnClassifier, VkSKLearnRegressor
from velkor.utils.constants import CATEGORICAL, NUMERICAL

TYPE_ERROR = "Argument 'name' has incorrect type (expected str, got {})"


class StandInDataset:
    """The members of the dataset that the models' `interpret` reads."""

    def __init__(self, train_x, feature_names, feature_types):
        self.train_x = train_x
        self.feature_names = feature_names
        self.feature_types = feature_types


@pytest.fixture
def interpreter_module(monkeypatch):
    """Installs a stand-in interpreter class under a module path; returns the calls it saw."""

    def install(module_path, class_name):
        calls = []

        class Interpreter:
            def __init__(self, **kwargs):
                calls.append(kwargs)
                self.kwargs = kwargs

        module = types.ModuleType(module_path)
        setattr(module, class_name, Interpreter)
        monkeypatch.setitem(sys.modules, module_path, module)
        return calls

    return install


@pytest.fixture(scope="module")
def bike():
    """BikeSharing with three categorical columns (codes that do not start at 0)."""
    data = load_builtin_data("BikeSharing").iloc[:3000]
    names = [c for c in data.columns if c != "cnt"]
    types_ = [CATEGORICAL if c in ("season", "weathersit", "mnth") else NUMERICAL for c in names]
    return data[names].to_numpy(dtype=float), data["cnt"].to_numpy(dtype=float), names, types_


@pytest.fixture(scope="module")
def credit():
    """TaiwanCredit with categorical columns whose first category is 0 or that have no 0, binary target."""
    data = load_builtin_data("TaiwanCredit").iloc[:3000]
    names = ["LIMIT_BAL", "SEX", "EDUCATION", "MARRIAGE", "AGE", "PAY_1", "BILL_AMT1", "PAY_AMT1"]
    types_ = [CATEGORICAL if c in ("SEX", "EDUCATION", "MARRIAGE") else NUMERICAL for c in names]
    X = data[names].to_numpy(dtype=float)
    X[:, [0, 6, 7]] /= 1e5  # a scale the solver converges on
    return X, data["FlagDefault"].to_numpy(), names, types_


@pytest.fixture
def small():
    """Numerical column, a categorical column with categories 1, 2, 3 and a numerical column."""
    rng = np.random.default_rng(3)
    n = 300
    cat = rng.integers(1, 4, size=n).astype(float)
    X = np.column_stack([rng.normal(size=n), cat, rng.normal(size=n)])
    y = 2 * X[:, 0] + np.array([0.0, 0.0, 1.5, -2.0])[cat.astype(int)] - X[:, 2] + rng.normal(scale=0.1, size=n)
    return X, y, ["a", "c", "b"], [NUMERICAL, CATEGORICAL, NUMERICAL]


def reference_effect(model, fidx, X):
    """A feature's contribution as defined: a zero table holding only its column, encoded, times coef_."""
    Z = np.zeros_like(X)
    Z[:, fidx] = X[:, fidx]
    return np.asarray(wrapper_func(model.encoders_)(Z), dtype=float) @ model.coef_


# --------------------------------------------------------------------------- linear models: encoding


def test_linear_encoding_layout(small):
    X, y, names, types_ = small
    model = VkElasticNet("en", names, types_, alpha=1e-4).fit(X, y)
    assert model.n_features_in_ == 3
    assert model.feature_names_ == names and model.feature_names_ is not names
    assert model.feature_names_out_list_ == [["a"], ["c_1.0", "c_2.0", "c_3.0"], ["b"]]
    assert model.categories_list_ == [None, [1.0, 2.0, 3.0], None]
    assert list(model.encoders_) == names
    assert [e["fidx"] for e in model.encoders_.values()] == [0, 1, 2]
    assert model.encoders_["a"]["encoder"] is None
    assert model.coef_.shape == (5,) and model.intercept_.shape == (1,)

    encoded = wrapper_func(model.encoders_)(X)
    assert list(encoded.columns) == ["a", "c_1.0", "c_2.0", "c_3.0", "b"]
    assert (encoded["c_1.0"] == 0).all()  # the first category is the reference level
    np.testing.assert_allclose(model.predict(X), encoded.to_numpy() @ model.coef_ + model.intercept_[0])
    # the model recovers the category effects relative to category 1
    np.testing.assert_allclose(model.coef_[2:4], [1.5, -2.0], atol=0.05)

    # an unseen category predicts like the first category
    X_new = X[:4].copy()
    X_new[:, 1] = [1.0, 7.0, 1.0, 7.0]
    p = model.predict(X_new)
    assert p[0] - X_new[0, [0, 2]] @ model.coef_[[0, 4]] == pytest.approx(p[1] - X_new[1, [0, 2]] @ model.coef_[[0, 4]])


def test_linear_without_names_or_types(small):
    X, y, _, _ = small
    model = VkElasticNet(alpha=1e-4).fit(X, y)
    assert model.name is None
    assert model.feature_names_ == ["X0", "X1", "X2"]
    assert model.feature_types_ == [NUMERICAL] * 3
    assert model.coef_.shape == (3,)
    assert all(e["encoder"] is None for e in model.encoders_.values())
    np.testing.assert_allclose(model.predict(X), ElasticNet(alpha=1e-4).fit(X, y).predict(X))


def test_linear_short_feature_lists_ignore_trailing_columns(small):
    X, y, names, types_ = small
    model = VkElasticNet(None, names[:2], types_, alpha=1e-4).fit(X, y)
    assert list(model.encoders_) == ["a", "c"]
    assert model.coef_.shape == (4,)
    X_changed = X.copy()
    X_changed[:, 2] = 1e6
    np.testing.assert_array_equal(model.predict(X), model.predict(X_changed))


def test_linear_string_categories(small):
    X, y, names, types_ = small
    X_obj = X.astype(object)
    X_obj[:, 1] = np.array(["low", "mid", "high"])[X[:, 1].astype(int) - 1]
    model = VkElasticNet("en", names, types_, alpha=1e-4).fit(X_obj, y)
    assert model.categories_list_[1] == ["high", "low", "mid"]
    numeric = VkElasticNet("en", names, types_, alpha=1e-4).fit(X, y)
    # the same fit up to the reference level ("high" instead of 1)
    np.testing.assert_allclose(model.predict(X_obj), numeric.predict(X), atol=1e-2)
    model.extract_model_info(X_obj)
    total = sum(model.predict_effect(j, X_obj) for j in range(3)) + model.intercept_[0]
    np.testing.assert_allclose(total, model.predict(X_obj), atol=1e-8)
    for fidx in range(3):
        np.testing.assert_allclose(model.predict_effect(fidx, X_obj), reference_effect(model, fidx, X_obj))


def test_linear_refit_replaces_everything(small):
    X, y, names, types_ = small
    model = VkElasticNet("en", names, types_, alpha=1e-4).fit(X, y)
    X2 = X.copy()
    X2[:, 1] = np.where(X[:, 1] == 3, 5.0, X[:, 1])
    model.fit(X2, y)
    assert model.categories_list_[1] == [1.0, 2.0, 5.0]
    assert model.feature_names_out_list_[1] == ["c_1.0", "c_2.0", "c_5.0"]


def test_linear_logistic_predictions(credit):
    X, y, names, types_ = credit
    model = VkLogisticRegression("lr", names, types_, max_iter=2000).fit(X, y)
    encoded = wrapper_func(model.encoders_)(X)
    reference = LogisticRegression(max_iter=2000).fit(encoded, y)
    np.testing.assert_allclose(model.predict_proba(X), reference.predict_proba(encoded))
    np.testing.assert_allclose(model.decision_function(X), reference.decision_function(encoded))
    np.testing.assert_array_equal(model.predict(X), reference.predict(encoded))
    np.testing.assert_array_equal(model.classes_, [0, 1])
    assert model.intercept_.shape == (1,)


@pytest.mark.parametrize("cls, sk_cls", [(VkElasticNet, ElasticNet), (VkLogisticRegression, LogisticRegression)])
def test_linear_construction(cls, sk_cls):
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        cls(3)

    class Text(str):
        pass

    with pytest.raises(TypeError, match="got Text"):
        cls(Text("m"))
    with pytest.raises(TypeError):
        cls(no_such_parameter=1)
    bare = cls()
    assert bare.name is None and bare.feature_names is None and bare.feature_types is None
    assert bare.get_params() == {"feature_names": None, "feature_types": None, **sk_cls().get_params()}
    assert isinstance(bare, (VkSKLearnRegressor, VkSKLearnClassifier)) and isinstance(bare, VkLinModelBase)
    assert cls.__mro__.index(VkLinModelBase) > cls.__mro__.index(ModelBase)
    assert "one-hot encoded inside the wrapper" in cls.__doc__ and sk_cls.__name__ in cls.__doc__


def test_linear_extra_positional_goes_to_the_estimator():
    assert VkElasticNet("m", ["a"], [NUMERICAL], 0.5).estimator.alpha == 0.5


def test_linear_before_fit():
    model = VkElasticNet("en", ["a"], [NUMERICAL])
    with pytest.raises(NotFittedError):
        model.predict(np.zeros((2, 1)))
    with pytest.raises(AttributeError):
        model._predict(np.zeros((2, 1)))
    with pytest.raises(AttributeError):
        model.predict_effect(0, np.zeros((2, 1)))
    # with both lists given the encoders can be fitted without a fit
    encoders, outs, cats = model._encode_categorical(np.zeros((2, 1)))
    assert list(encoders) == ["a"] and outs == [["a"]] and cats == [None]


def test_linear_duplicate_feature_names(small):
    X, y, _, types_ = small
    with pytest.raises(ValueError, match="'a' names more than one column"):
        VkElasticNet(None, ["a", "c", "a"], types_).fit(X, y)


# --------------------------------------------------------------------------- linear models: parameters


def test_linear_clone_keeps_categorical_encoding(bike):
    X, y, names, types_ = bike
    model = VkElasticNet("en", names, types_, alpha=0.01)
    params = model.get_params()
    assert params["feature_names"] is names and params["feature_types"] is types_
    assert "name" not in params and params["alpha"] == 0.01

    copy_ = clone(model)
    assert copy_.name is None and copy_.feature_types == types_
    model.fit(X, y)
    copy_.fit(X, y)
    assert copy_.categories_list_ == model.categories_list_
    np.testing.assert_array_equal(copy_.predict(X), model.predict(X))
    loaded = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    assert loaded.name == "en" and loaded.encoders_.keys() == model.encoders_.keys()

    model.set_params(feature_types=[NUMERICAL] * len(names), alpha=0.5, name="renamed")
    assert model.feature_types == [NUMERICAL] * len(names)
    assert model.estimator.alpha == 0.5 and model.name == "renamed"


def test_linear_grid_search_encodes_categories(bike):
    X, y, names, types_ = bike
    search = GridSearchCV(VkElasticNet("en", names, types_), {"alpha": [0.01, 1.0]}, cv=3).fit(X, y)
    best = search.best_estimator_
    assert best.feature_types == types_
    assert [c is not None for c in best.categories_list_] == [t == CATEGORICAL for t in types_]
    assert best.coef_.size > len(names)
    # the tuned copy scores the same as the original model with the chosen parameters
    direct = VkElasticNet("en", names, types_, alpha=search.best_params_["alpha"]).fit(X, y)
    np.testing.assert_allclose(best.predict(X), direct.predict(X))


def test_logistic_grid_search_and_pickle(credit, tmp_path):
    X, y, names, types_ = credit
    search = GridSearchCV(VkLogisticRegression("lr", names, types_, max_iter=2000), {"C": [0.1, 1.0]}, cv=3)
    search.fit(X, y)
    best = search.best_estimator_
    assert best.encoders_["SEX"]["encoder"] is not None
    path = tmp_path / "lr.pkl"
    best.save(path)
    with open(path, "rb") as f:
        loaded = pickle.load(f)
    np.testing.assert_array_equal(loaded.predict_proba(X), best.predict_proba(X))
    assert loaded.feature_types == types_


# --------------------------------------------------------------------------- linear models: effects


@pytest.mark.parametrize("which", ["regressor", "classifier"])
def test_linear_effects_match_definition_and_add_up(which, bike, credit):
    if which == "regressor":
        X, y, names, types_ = bike
        model = VkElasticNet("m", names, types_, alpha=0.01).fit(X, y)
        linear_predictor = model.predict(X)
    else:
        X, y, names, types_ = credit
        model = VkLogisticRegression("m", names, types_, max_iter=2000).fit(X, y)
        linear_predictor = model.decision_function(X)
    model.extract_model_info(X)
    total = np.full(len(X), model.intercept_[0])
    for fidx in range(len(names)):
        effect = model.predict_effect(fidx, X)
        np.testing.assert_allclose(effect, reference_effect(model, fidx, X), rtol=1e-12, atol=1e-12)
        np.testing.assert_array_equal(model.predict_effect(fidx=[fidx], X=X), effect)
        assert model.main_effect_mean_[fidx] == pytest.approx(effect.mean(), rel=1e-12, abs=1e-12)
        total += effect
    np.testing.assert_allclose(total, linear_predictor, rtol=1e-9, atol=1e-9)
    assert np.sum(model.main_effect_mean_) + model.intercept_[0] == pytest.approx(linear_predictor.mean())
    assert "velkor_intercept_" not in vars(model)


def test_linear_effect_records(small):
    X, y, names, types_ = small
    model = VkElasticNet("en", names, types_, alpha=1e-4).fit(X, y)
    model.extract_model_info(X)
    main = model.velkor_effects_["main_effect"]
    assert list(model.velkor_effects_) == ["main_effect"]
    assert list(main) == names
    assert list(main["c"]) == ["fidx", "type", "categories", "coefs", "feature_names_out"]
    assert main["a"] == {"fidx": [0], "type": NUMERICAL, "categories": None, "coefs": pytest.approx([model.coef_[0]]),
                         "feature_names_out": ["a"]}
    assert main["c"]["categories"] == [1.0, 2.0, 3.0]
    np.testing.assert_array_equal(np.concatenate([r["coefs"] for r in main.values()]), model.coef_)
    # numerical: value times coefficient; categorical: the category's coefficient, 0 for the first
    np.testing.assert_array_equal(model.predict_effect(2, X), X[:, 2] * model.coef_[4])
    cat_effect = model.predict_effect(1, X)
    np.testing.assert_array_equal(cat_effect, np.array([0.0, 0.0, model.coef_[2], model.coef_[3]])[X[:, 1].astype(int)])
    unseen = X[:3].copy()
    unseen[:, 1] = [9.0, np.nan, 2.0]
    np.testing.assert_array_equal(model.predict_effect(1, unseen), [0.0, 0.0, model.coef_[2]])


def test_linear_effects_ignore_other_features_zero_category():
    """Categories -1, 0, 1 (0 is not the first): no other feature's effect picks up a constant."""
    rng = np.random.default_rng(5)
    n = 400
    X = np.column_stack([rng.normal(size=n), rng.integers(-1, 2, size=n).astype(float)])
    y = X[:, 0] + 3.0 * (X[:, 1] == 0) + rng.normal(scale=0.1, size=n)
    model = VkElasticNet("en", ["x", "k"], [NUMERICAL, CATEGORICAL], alpha=1e-4).fit(X, y)
    model.extract_model_info(X)
    np.testing.assert_array_equal(model.predict_effect(0, X), X[:, 0] * model.coef_[0])
    # encoding a zero table would give "x" the coefficient of category 0 on every row
    shifted = reference_effect(model, 0, X) - X[:, 0] * model.coef_[0]
    np.testing.assert_allclose(shifted, model.coef_[2])
    total = model.predict_effect(0, X) + model.predict_effect(1, X) + model.intercept_[0]
    np.testing.assert_allclose(total, model.predict(X), atol=1e-10)


def test_linear_extraction_lifecycle(small):
    X, y, names, types_ = small
    model = VkElasticNet("en", names, types_, alpha=1e-4).fit(X, y)
    wide = np.column_stack([X, np.ones(len(X))])
    model.extract_model_info(wide)
    assert model.main_effect_mean_.shape == (4,) and model.main_effect_mean_[3] == 0.0
    first = model.velkor_effects_
    model.extract_model_info(X[:50])
    assert model.main_effect_mean_.shape == (3,)
    for name in names:
        np.testing.assert_array_equal(model.velkor_effects_["main_effect"][name]["coefs"], first["main_effect"][name]["coefs"])
    old_coefs = model.velkor_effects_["main_effect"]["a"]["coefs"].copy()
    model.fit(X, -y)  # a refit without extraction keeps the earlier records
    np.testing.assert_array_equal(model.velkor_effects_["main_effect"]["a"]["coefs"], old_coefs)
    with pytest.raises(IndexError):
        model.extract_model_info(X[:, :2])


def test_linear_effects_refuse_three_classes(small):
    X, _, names, types_ = small
    y = (X[:, 1]).astype(int)  # three classes
    model = VkLogisticRegression("lr", names, types_).fit(X, y)
    with pytest.raises(ValueError, match="one coefficient per encoded column"):
        model.extract_model_info(X)
    np.testing.assert_array_equal(model.main_effect_mean_, np.zeros(3))
    assert "velkor_effects_" not in vars(model)
    with pytest.raises(AttributeError):
        VkElasticNet().extract_model_info(X)


def test_linear_interpret(small, interpreter_module):
    X, y, names, types_ = small
    calls = interpreter_module("velkor.vazuzovod.interpret.lin_model.base", "InterpretLinModel")
    model = VkElasticNet("en", names, types_, alpha=1e-4).fit(X, y)
    dataset = StandInDataset(X[:100], names, types_)
    result = model.interpret(dataset)
    assert calls == [{"model": model, "dataset": dataset}] and result.kwargs is calls[0]
    assert model.main_effect_mean_[0] == pytest.approx(np.mean(X[:100, 0] * model.coef_[0]))


# --------------------------------------------------------------------------- trees and gradient boosting

TREES = [
    (VkDecTreeRegressor, DecisionTreeRegressor, VkSKLearnRegressor),
    (VkDecTreeClassifier, DecisionTreeClassifier, VkSKLearnClassifier),
    (VkGradBoostingRegressor, GradientBoostingRegressor, VkSKLearnRegressor),
    (VkGradBoostingClassifier, GradientBoostingClassifier, VkSKLearnClassifier),
]


@pytest.mark.parametrize("cls, sk_cls, adapter", TREES)
def test_tree_models_construction_and_params(cls, sk_cls, adapter):
    model = cls()
    assert model.name is None and isinstance(model.estimator, sk_cls)
    assert model.get_params() == sk_cls().get_params()
    assert cls.__bases__[0] is adapter
    assert cls.__doc__.startswith(f"A lightweight wrapper of :class:`sklearn.")
    assert sk_cls.__name__ in cls.__doc__

    named = cls("m", max_depth=3)
    assert named.name == "m" and named.get_params()["max_depth"] == 3 and "name" not in named.get_params()
    rebuilt = cls(**named.get_params(deep=False))
    assert rebuilt.name is None and rebuilt.get_params() == named.get_params()
    named.set_params(max_depth=2, name="n")
    assert named.estimator.max_depth == 2 and named.name == "n"

    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        cls(3)
    with pytest.raises(TypeError):
        cls(no_such_parameter=1)


@pytest.mark.parametrize("cls, sk_cls, adapter", TREES)
def test_tree_models_fit_clone_pickle_search(cls, sk_cls, adapter, bike, credit):
    X, y = (credit[0], credit[1]) if adapter is VkSKLearnClassifier else (bike[0], bike[1])
    model = cls("m", max_depth=2, random_state=0).fit(X, y)
    reference = sk_cls(max_depth=2, random_state=0).fit(X, y)
    np.testing.assert_array_equal(model.predict(X), reference.predict(X))
    if adapter is VkSKLearnClassifier:
        np.testing.assert_array_equal(model.predict_proba(X), reference.predict_proba(X))

    copy_ = clone(model)
    assert copy_.get_params() == model.get_params() and copy_.estimator is not model.estimator
    loaded = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    grid = {"max_depth": [1, 2]} if cls in (VkDecTreeRegressor, VkDecTreeClassifier) else {"n_estimators": [5, 10]}
    search = GridSearchCV(cls("m", max_depth=2, random_state=0), grid, cv=3).fit(X[:600], y[:600])
    assert type(search.best_estimator_) is cls
    assert search.best_estimator_.predict(X[:5]).shape == (5,)


@pytest.mark.parametrize("cls", [VkDecTreeRegressor, VkDecTreeClassifier])
def test_decision_tree_interpret(cls, interpreter_module):
    calls = interpreter_module("velkor.vazuzovod.interpret.dec_tree", "InterpretDecTree")
    model = cls("tree")
    dataset = object()
    result = model.interpret(dataset)  # an unfitted model is handed on all the same
    assert calls == [{"dataset": dataset, "model": model}] and result.kwargs is calls[0]
    assert not hasattr(model, "velkor_effects_")


@pytest.mark.parametrize("cls", [VkGradBoostingRegressor, VkGradBoostingClassifier])
def test_gradient_boosting_extraction_goes_to_the_dispatcher(cls, credit):
    X, y = credit[0], credit[1]
    model = cls("gb", max_depth=2, n_estimators=5).fit(X, y)
    assert isinstance(model, FANOVATreeInterpretBase)
    assert cls.__bases__[1] is FANOVATreeInterpretBase
    assert FANOVATreeInterpretBase.__doc__ == "Interpret function for ensemble tree models."
    interpreter = model.interpret(StandInDataset(X, credit[2], credit[3]))
    assert type(interpreter).__name__ == "InterpretFANOVA" and interpreter.model is model
    assert set(model.velkor_effects_) == {"main_effect", "interaction"}
    raw = model.decision_function(X) if cls is VkGradBoostingClassifier else model.predict(X)
    total = model.velkor_intercept_ + sum(
        model.predict_effect(X=X, fidx=record["fidx"]) for group in model.velkor_effects_.values()
        for record in group.values())
    np.testing.assert_allclose(total, raw, atol=1e-10)
    # deeper ensembles are refused before anything is written on the model
    deep = cls("deep", max_depth=3, n_estimators=5).fit(X, y)
    with pytest.raises(ValueError, match=r"^Does not support max_depth > 2\.$"):
        deep.interpret(StandInDataset(X, credit[2], credit[3]))
    for attr in ("velkor_effects_", "velkor_intercept_", "predict_effect"):
        with pytest.raises(AttributeError):
            getattr(deep, attr)


class StandInExtractor:
    """What the dispatcher's forwarding gives: fit, effects_, intercept_, _predict_effect."""

    def __init__(self):
        self.effects_ = {"main_effect": {}, "interaction": {}}
        self.intercept_ = 1.5

    def fit(self, X):
        self.effects_["main_effect"]["f0"] = {"fidx": [0], "rows": len(X)}
        return "ignored"

    def _predict_effect(self, X, fidx):
        return 2.0 * np.asarray(X)[:, fidx]


def test_fanova_mixin_copies_what_the_dispatcher_extracts(monkeypatch):
    """The mix-in's steps, with a stand-in for the dispatcher still to come."""
    from velkor.models.wrappers.builtin import anova_model_base

    built, interpreters = [], []

    def dispatcher(*args, **kwargs):
        built.append((args, kwargs))
        return StandInExtractor()

    def interpreter(**kwargs):
        interpreters.append(kwargs)
        return "interpreter"

    monkeypatch.setattr(anova_model_base, "InterpretEnsembleTree", dispatcher)
    monkeypatch.setattr(anova_model_base, "InterpretFANOVA", interpreter)
    model = VkGradBoostingRegressor("gb", max_depth=5)
    dataset = StandInDataset(np.arange(6.0).reshape(3, 2), ["f0", "f1"], [NUMERICAL, NUMERICAL])

    assert model.interpret(dataset) == "interpreter"
    assert built == [((model,), {"purification": True, "feature_names": ["f0", "f1"],
                                 "feature_types": [NUMERICAL, NUMERICAL]})]
    assert interpreters == [{"model": model, "dataset": dataset}]
    assert model.velkor_effects_["main_effect"]["f0"]["rows"] == 3 and model.velkor_intercept_ == 1.5
    np.testing.assert_array_equal(model.predict_effect(X=dataset.train_x, fidx=1), [2.0, 6.0, 10.0])

    first = model.velkor_effects_
    model.extract_model_info(np.zeros((7, 2)), ["f0", "f1"], [NUMERICAL, NUMERICAL])  # on exactly this table
    assert model.velkor_effects_ is not first and model.velkor_effects_["main_effect"]["f0"]["rows"] == 7


def test_fanova_interfaces_load_and_check_arguments():
    from velkor.vazuzovod.interpret.fanova import ensemble_trees
    from velkor.vazuzovod.interpret.fanova.base import InterpretFANOVA

    for name in ["InterpretCATBoost", "InterpretGBDTRegressor", "InterpretGBDTClassifier", "InterpretLGBM",
                 "InterpretRFRegressor", "InterpretRFClassifier", "InterpretXGBoot", "InterpretBGLMTree",
                 "InterpretLGBMLinear", "InterpretNnTree"]:
        extractor = getattr(ensemble_trees, name)(model=None, feature_names=[], feature_types=[])
        assert extractor.model is None and extractor.purification is True and extractor.sample_size == 1000
    dispatcher = ensemble_trees.InterpretEnsembleTree
    with pytest.raises(TypeError, match=r"Argument 'sample_size' has incorrect type \(expected int, got bool\)"):
        dispatcher(None, [], [], sample_size=True)
    with pytest.raises(TypeError):
        dispatcher(None, [], [], tolerance="small")
    with pytest.raises(ValueError, match="^Not supported estimator.$"):
        dispatcher(object(), [], [])
    interpreter = InterpretFANOVA(model="m", dataset="d")
    assert (interpreter.model, interpreter.dataset) == ("m", "d")
    for method in ("run_effects", "run_ei", "run_pointwise_ei", "get_main_effects", "get_interactions"):
        assert getattr(InterpretFANOVA, method).__doc__
