"""The model interface and the adapters: scikit-learn estimators, prediction functions, stored predictions."""
import copy
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from velkor.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor
from velkor.models.wrappers import api
from velkor.models.wrappers.arbitrary import VkClassifier, VkRegressor
from velkor.models.wrappers.scored import VkScoredClassifier, VkScoredRegressor
from velkor.models.wrappers.sklearn import VkSKLearnClassifier, VkSKLearnRegressor
from velkor.utils.constants import CLASSIFICATION, REGRESSION
from velkor.vazuzovod.utils.metric_tools import get_scorer_funcs


@pytest.fixture(scope="module")
def reg_data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(120, 3))
    y = 2 * X[:, 0] - X[:, 1] + rng.normal(scale=0.3, size=120)
    return X, y, rng.uniform(0.2, 3.0, size=120)


@pytest.fixture(scope="module")
def cls_data():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(150, 3))
    y = (X[:, 0] + 0.5 * X[:, 2] + rng.normal(scale=0.5, size=150) > 0).astype(int)
    return X, y, rng.uniform(0.2, 3.0, size=150)


# --------------------------------------------------------------------------- module-level callables
# (module level so that adapters holding them pickle)


def linear_fit(X, y, sample_weight, alpha=0.0, store=None):
    store["coef"] = np.linalg.lstsq(X, y, rcond=None)[0] * (1 - alpha)


def linear_predict(X, alpha=0.0, store=None):
    return X @ store["coef"]


def shifted_predict(X, shift=0.0):
    return X[:, 0] + shift


def ignore_fit(X, y, sample_weight, **kwargs):
    pass


def logistic_proba(X):
    p = 1 / (1 + np.exp(-X[:, 0]))
    return np.column_stack([1 - p, p])


# --------------------------------------------------------------------------- model bases


class MeanModel(RegressorMixin, ModelBaseRegressor):
    """A minimal user model on the regressor base: the weighted mean target."""

    def __init__(self, name=None, shift=0.0):
        self.name = name
        self.shift = shift

    def fit(self, X, y, sample_weight=None):
        X, y, w = self._validate_fit_inputs(X, y, sample_weight)
        self.mean_ = float(np.average(y, weights=w)) + self.shift
        return self

    def _predict(self, X):
        return np.full(len(X), self.mean_)


class FixedProba(ModelBaseClassifier):
    """A classifier on the classifier base with given probabilities and labels."""

    def __init__(self, proba, classes=None):
        self.proba = proba
        self.classes = classes
        self.is_fitted_ = True
        if classes is not None:
            self.classes_ = classes

    def _predict_proba(self, X):
        return np.asarray(self.proba)


def test_bases_and_task_types():
    assert issubclass(ModelBase, BaseEstimator)
    assert issubclass(ModelBaseRegressor, ModelBase) and issubclass(ModelBaseClassifier, ModelBase)
    assert ModelBaseRegressor.task_type == REGRESSION and ModelBaseClassifier.task_type == CLASSIFICATION
    assert not hasattr(ModelBaseRegressor, "predict_proba")  # a regressor offers no probabilities
    for cls, mixin, base in [(VkSKLearnRegressor, "RegressorMixin", ModelBaseRegressor),
                             (VkSKLearnClassifier, "ClassifierMixin", ModelBaseClassifier),
                             (VkRegressor, "RegressorMixin", ModelBaseRegressor),
                             (VkClassifier, "ClassifierMixin", ModelBaseClassifier),
                             (VkScoredRegressor, "RegressorMixin", ModelBaseRegressor),
                             (VkScoredClassifier, "ClassifierMixin", ModelBaseClassifier)]:
        assert [b.__name__ for b in cls.__bases__] == [mixin, base.__name__]


def test_user_model_on_the_base(reg_data, tmp_path):
    X, y, w = reg_data
    model = MeanModel(name="mean")
    with pytest.raises(NotFittedError):
        model.predict(X)
    model.fit(X, y, sample_weight=w)
    assert model.mean_ == pytest.approx(np.average(y, weights=w))
    assert model.n_features_in_ == 3
    np.testing.assert_array_equal(model.predict(X[:3]), [model.mean_] * 3)
    path = tmp_path / "m.pkl"
    assert model.save(str(path)) is None
    with open(path, "rb") as f:
        loaded = pickle.load(f)
    assert type(loaded) is MeanModel and loaded.name == "mean"
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    search = GridSearchCV(MeanModel(), {"shift": [0.0, 5.0]}, cv=3).fit(X, y)
    assert search.best_params_ == {"shift": 0.0}


def test_validate_fit_inputs():
    X = [[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]]
    Xv, yv, wv = MeanModel()._validate_fit_inputs(X, [1, 2, 3])
    assert Xv.shape == (3, 2) and yv.dtype == np.float64
    np.testing.assert_array_equal(wv, [1.0, 1.0, 1.0])
    clf = FixedProba([[1, 0]])
    _, yc, wc = clf._validate_fit_inputs(X, [5, 2, 5], [1, 2, 3])
    np.testing.assert_array_equal(clf.classes_, [2, 5])
    np.testing.assert_array_equal(yc, [1.0, 0.0, 1.0])  # positions of the labels, as floats
    np.testing.assert_array_equal(wc, [1.0, 2.0, 3.0])
    _, y01, _ = clf._validate_fit_inputs(X, [0, 1, 1])
    np.testing.assert_array_equal(y01, [0.0, 1.0, 1.0])  # labels 0 and 1 are kept as they are
    with pytest.raises(ValueError, match="sample_weight"):
        MeanModel()._validate_fit_inputs(X, [1, 2, 3], [1.0, 2.0])
    with pytest.raises(ValueError):
        MeanModel()._validate_fit_inputs(X, [1, 2])


@pytest.mark.parametrize(
    "proba, classes, labels",
    [
        ([[0.9, 0.1], [0.4, 0.6]], ["no", "yes"], ["no", "yes"]),
        ([[0.9, 0.1], [0.4, 0.6]], None, [0, 1]),  # no classes_: class positions
        ([[0.2, 0.3, 0.5], [0.6, 0.3, 0.1]], [3, 7, 9], [9, 3]),
    ],
)
def test_classifier_base_predict_labels(proba, classes, labels):
    assert FixedProba(proba, classes).predict(None).tolist() == labels


def test_classifier_base_decision_function():
    binary = FixedProba([[0.5, 0.5], [0.2, 0.8], [1.0, 0.0]])
    d = binary.decision_function(None)
    assert d.shape == (3,)
    np.testing.assert_allclose(d[:2], [0.0, np.log(4)])
    assert np.isfinite(d[2]) and d[2] < -30
    multi = FixedProba([[0.2, 0.3, 0.5]])
    np.testing.assert_allclose(multi.decision_function(None), np.log([[0.2, 0.3, 0.5]]))


def test_fitted_flag_and_missing_hooks():
    model = FixedProba([[1.0, 0.0]])
    model.is_fitted_ = False  # the flag's value counts, not only its presence
    with pytest.raises(NotFittedError):
        model.predict_proba(None)

    class NoHook(ModelBaseRegressor):
        pass

    bare = NoHook()
    bare.is_fitted_ = True
    with pytest.raises(NotImplementedError, match="_predict"):
        bare.predict(None)
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        NoHook(name=1)


# --------------------------------------------------------------------------- scikit-learn adapter


@pytest.mark.parametrize("kind", ["regression", "classification"])
def test_sklearn_adapter_fit_predict(kind, reg_data, cls_data):
    X, y, w = reg_data if kind == "regression" else cls_data
    make = DecisionTreeRegressor if kind == "regression" else DecisionTreeClassifier
    estimator = make(max_depth=3, random_state=0)
    model = (VkSKLearnRegressor if kind == "regression" else VkSKLearnClassifier)(estimator, name="tree")
    assert not model.__sklearn_is_fitted__()
    with pytest.raises(NotFittedError):
        model.predict(X)
    assert model.fit(X, y, sample_weight=w) is model
    assert model.__sklearn_is_fitted__()
    assert model.estimator is estimator and hasattr(estimator, "tree_")  # fitted in place
    reference = make(max_depth=3, random_state=0).fit(X, y, sample_weight=w)  # weights were used
    np.testing.assert_array_equal(model.predict(X), reference.predict(X))
    if kind == "classification":
        np.testing.assert_array_equal(model.predict_proba(X), reference.predict_proba(X))
        assert model._predict_proba(X).shape == (len(X), 2)  # both columns
        np.testing.assert_array_equal(model.classes_, reference.classes_)
    assert vars(model).keys() == {"name", "estimator"}  # nothing else of its own


def test_sklearn_adapter_string_labels(cls_data):
    X, y, _ = cls_data
    labels = np.where(y == 1, "bad", "good")
    model = VkSKLearnClassifier(LogisticRegression()).fit(X, labels)
    np.testing.assert_array_equal(model.predict(X), model.estimator.predict(X))
    _, scorer, predict = get_scorer_funcs(model, "AUC")  # column 1 is the class "good"
    assert scorer((labels == "good").astype(int), predict(X)) > 0.8


def test_sklearn_adapter_params_and_errors():
    tree = DecisionTreeRegressor()
    model = VkSKLearnRegressor(tree)
    assert model.name is None
    assert model.get_params() == model.get_params(deep=False) == {"name": None, "estimator": tree}
    assert list(model.get_params()) == ["name", "estimator"] and model.get_params()["estimator"] is tree
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        VkSKLearnRegressor(tree, 3)
    with pytest.raises(TypeError):
        VkSKLearnRegressor()
    with pytest.raises(TypeError):
        VkSKLearnRegressor(tree, "a", 1)


def test_sklearn_adapter_set_params():
    old, new = DecisionTreeRegressor(max_depth=1), DecisionTreeRegressor()
    model = VkSKLearnRegressor(old, name="a")
    assert model.set_params() is model and model.set_params(name="b") is model and model.name == "b"
    model.set_params(estimator=new, max_depth=4)
    assert model.estimator is new and new.max_depth == 4 and old.max_depth == 1
    with pytest.raises(ValueError):  # the estimator refuses; name already changed
        model.set_params(name="c", bogus=1)
    assert model.name == "c"


def test_sklearn_adapter_attribute_forwarding():
    tree = DecisionTreeClassifier()
    model = VkSKLearnClassifier(tree)
    assert model.max_depth is None and model.criterion == "gini"
    with pytest.raises(AttributeError, match="DecisionTreeClassifier"):
        model.classes_  # unfitted: the estimator's own error
    with pytest.raises(AttributeError, match="DecisionTreeClassifier"):
        model.no_such_thing
    assert VkSKLearnClassifier(object()).__sklearn_is_fitted__() is False
    bare = VkSKLearnClassifier.__new__(VkSKLearnClassifier)  # no estimator yet: no endless lookup
    with pytest.raises(AttributeError):
        bare.anything


class CountingFit:
    """An estimator-like object whose fit records its calls and may fail."""

    def __init__(self, error=None, signature="weights"):
        self.calls, self.error, self.signature = [], error, signature

    def get_params(self, deep=True):
        return {}


class NoWeights(CountingFit):
    def fit(self, X, y):
        self.calls.append("no weights")
        if self.error:
            raise self.error
        self.fitted_ = True


class WithWeights(CountingFit):
    def fit(self, X, y, sample_weight=None):
        self.calls.append(sample_weight)
        if self.error:
            raise self.error
        self.fitted_ = True


class WithKwargs(CountingFit):
    def fit(self, X, y, **params):
        self.calls.append(params)
        if self.error:
            raise self.error


class OtherNames(CountingFit):
    def fit(self, data, target):
        self.calls.append("called")


@pytest.mark.parametrize(
    "estimator, raised, n_calls",
    [
        # no sample_weight parameter: fitted by the second call, without weights
        # (the first call fails in binding, before fit's body runs)
        (NoWeights(), None, 1),
        # a genuine TypeError of an estimator that takes weights is raised at once, not retried
        (WithWeights(TypeError("bad input")), TypeError, 1),
        (WithKwargs(TypeError("bad input")), TypeError, 1),
        # any other error: once
        (WithWeights(ValueError("bad value")), ValueError, 1),
        # data parameters named otherwise: both calls fail, the second error reaches the caller
        (OtherNames(), TypeError, 0),
        # no weights parameter and a TypeError inside fitting: the retry's error
        (NoWeights(TypeError("inside")), TypeError, 1),
    ],
)
def test_sklearn_adapter_fit_retry_only_without_weight_parameter(estimator, raised, n_calls):
    # n_calls counts the runs of fit's body: a retry of an estimator taking weights would run it twice
    model = VkSKLearnRegressor(estimator)
    if raised is None:
        assert model.fit([[0.0]], [1.0], sample_weight=[2.0]) is model
    else:
        with pytest.raises(raised) as err:
            model.fit([[0.0]], [1.0], sample_weight=[2.0])
        if isinstance(estimator, OtherNames):
            assert "unexpected keyword argument 'X'" in str(err.value)
    assert len(estimator.calls) == n_calls


def test_sklearn_adapter_weights_reach_estimator(cls_data):
    est = WithKwargs()
    VkSKLearnRegressor(est).fit([[0.0]], [1.0], [3.0])
    assert est.calls == [{"sample_weight": [3.0]}]
    est = WithKwargs()
    VkSKLearnRegressor(est).fit([[0.0]], [1.0])
    assert est.calls == [{}]  # no weights: none passed
    # so a pipeline, which refuses unrouted keywords, fits without weights
    X, y, w = cls_data
    pipe = make_pipeline(StandardScaler(), LogisticRegression())
    model = VkSKLearnClassifier(pipe).fit(X, y)
    np.testing.assert_array_equal(model.predict(X), pipe.predict(X))
    with pytest.raises(ValueError, match="sample_weight"):  # weights it cannot take are not dropped silently
        model.fit(X, y, w)


class CopyingEstimator(DecisionTreeRegressor):
    """An estimator with its own copy protocol (as CatBoost models have)."""

    def __deepcopy__(self, memo):
        return DecisionTreeRegressor(**self.get_params())

    def __copy__(self):
        return DecisionTreeRegressor(**self.get_params())


@pytest.mark.parametrize("kind", ["regression", "classification"])
def test_sklearn_adapter_clone_pickle_search(kind, reg_data, cls_data):
    X, y, _ = reg_data if kind == "regression" else cls_data
    make = DecisionTreeRegressor if kind == "regression" else DecisionTreeClassifier
    adapter = VkSKLearnRegressor if kind == "regression" else VkSKLearnClassifier
    model = adapter(make(max_depth=2, random_state=0), name="m").fit(X, y)
    for other in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert type(other) is adapter and other.name == "m" and other.estimator is not model.estimator
        np.testing.assert_array_equal(other.predict(X), model.predict(X))
    c = clone(model)
    assert type(c) is adapter and c.name == "m" and not c.__sklearn_is_fitted__()
    assert c.estimator.max_depth == 2 and c.estimator is not model.estimator
    search = GridSearchCV(adapter(make(random_state=0)), {"max_depth": [1, 4]}, cv=3).fit(X, y)
    assert search.best_params_ == {"max_depth": 4}
    assert search.best_estimator_.estimator.max_depth == 4


def test_sklearn_adapter_copy_is_an_adapter():
    model = VkSKLearnRegressor(CopyingEstimator(max_depth=2), name="c")
    for other in (copy.deepcopy(model), copy.copy(model)):
        assert type(other) is VkSKLearnRegressor and other.name == "c"


def test_api_factories():
    tree = DecisionTreeRegressor()
    m = api.velkor_sklearn_regressor(tree, name="t")
    assert type(m) is VkSKLearnRegressor and m.estimator is tree and m.name == "t"
    assert type(api.velkor_sklearn_classifier(DecisionTreeClassifier())) is VkSKLearnClassifier
    r = api.velkor_arbitrary_regressor(shifted_predict, name="s", shift=2.0)
    assert type(r) is VkRegressor and r.hyperparameters == {"shift": 2.0} and r.name == "s"
    c = api.velkor_arbitrary_classifier(logistic_proba, ignore_fit)
    assert type(c) is VkClassifier and c.fit_function is ignore_fit


# --------------------------------------------------------------------------- prediction-function adapter


def test_arbitrary_regressor_states(reg_data):
    X, y, _ = reg_data
    alone = VkRegressor(shifted_predict)
    assert alone.is_fitted_ is True
    with pytest.raises(ValueError, match="^The provided fit function is not callable.$"):
        alone.fit(X, y)
    np.testing.assert_array_equal(alone.predict(X), X[:, 0])
    store = {}
    fitted_later = VkRegressor(linear_predict, linear_fit, store=store)
    assert "is_fitted_" not in vars(fitted_later)
    with pytest.raises(NotFittedError):
        fitted_later.predict(X)
    assert fitted_later.fit(X, y) is fitted_later and fitted_later.is_fitted_ is True
    np.testing.assert_allclose(fitted_later.predict(X), LinearRegression(fit_intercept=False).fit(X, y).predict(X))


def test_arbitrary_calls_and_params():
    calls = []

    def f(X, **kw):
        calls.append(("f", X, kw))
        return [1, 2]  # returned as it came

    def g(*args, **kw):
        calls.append(("g", args, kw))

    def pf(*args, **kw):
        calls.append(("pf", args, kw))
        return np.array([[0.3, 0.7]])

    reg = VkRegressor(f, g, alpha=0.1)
    assert list(reg.get_params().items()) == [("predict_function", f), ("fit_function", g), ("name", None), ("alpha", 0.1)]
    assert reg.get_params(deep=False) == reg.get_params()
    reg.fit("X", "y")
    assert reg._predict("X") == [1, 2]
    assert calls == [("g", ("X", "y", None), {"alpha": 0.1}), ("f", "X", {"alpha": 0.1})]
    calls.clear()
    clf = VkClassifier(pf, g, alpha=0.1)
    clf.fit("X", [2, 1, 2, 3])
    np.testing.assert_array_equal(clf.classes_, [1, 2, 3])
    clf._predict_proba("X")
    assert calls == [("g", ("X", [2, 1, 2, 3], None), {"alpha": 0.1}), ("pf", ("X",), {})]
    assert reg.set_params(name="n", beta=2, est__depth=3) is reg
    assert reg.name == "n" and reg.hyperparameters == {"alpha": 0.1, "beta": 2, "est__depth": 3}
    reg.set_params(predict_proba_function=pf)  # not this adapter's: a hyperparameter
    assert reg.hyperparameters["predict_proba_function"] is pf


def test_arbitrary_classifier_states_and_errors(cls_data):
    X, y, _ = cls_data
    clf = VkClassifier(logistic_proba)
    assert clf.is_fitted_ is True and clf.classes_ == [0, 1]
    np.testing.assert_array_equal(clf.predict(X), (X[:, 0] > 0).astype(int))
    with pytest.raises(ValueError, match="^The provided fit function is not callable.$"):
        clf.fit(X, y)
    with pytest.raises(ValueError, match="^The provided predict function is not callable.$"):
        VkRegressor(3).predict(X)
    with pytest.raises(ValueError, match="^The provided predict proba function is not callable.$"):
        VkClassifier(None).predict_proba(X)
    with pytest.raises(TypeError):
        VkRegressor()
    with pytest.raises(TypeError):
        VkRegressor(shifted_predict, None, None, 4)

    def failing_fit(X, y, w):
        raise RuntimeError("boom")

    clf = VkClassifier(logistic_proba, failing_fit)
    with pytest.raises(RuntimeError):
        clf.fit(X, y)
    assert clf.classes_ == [0, 1]  # unchanged by the failed fit


def test_arbitrary_clone_pickle_search(reg_data):
    X, y, _ = reg_data
    model = VkRegressor(shifted_predict, ignore_fit, name="s", shift=1.0).fit(X, y)
    c = clone(model)
    assert type(c) is VkRegressor and c.get_params() == model.get_params() and c.hyperparameters is not model.hyperparameters
    other = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(other.predict(X), model.predict(X))
    search = GridSearchCV(VkRegressor(shifted_predict, ignore_fit), {"shift": [-1.0, 0.0, 3.0]}, cv=3,
                          scoring="neg_mean_squared_error").fit(X, X[:, 0] + 3.0)
    assert search.best_params_ == {"shift": 3.0}
    assert "shift=1.0" in repr(model)


# --------------------------------------------------------------------------- pre-scored adapter


class PartsDataset:
    """Stands in for a dataset: named data parts (tables of every column) with stored prediction columns."""

    def __init__(self, parts, features, prediction_name=None, prediction_proba_name=None):
        self.parts, self.features = parts, features
        self.prediction_name = prediction_name
        self.prediction_proba_name = prediction_proba_name

    @property
    def all_feature_names(self):
        return list(next(iter(self.parts.values())).columns)

    def get_data_list(self):
        return list(self.parts)

    def get_X_y_data(self, dataset):
        part = self.parts[dataset]
        return part[self.features], part["y"], None

    def get_data(self, dataset, active_sample=True, active_feature=False):
        return self.parts[dataset].to_numpy()


@pytest.fixture
def scored_data():
    table = pd.DataFrame({
        "x1": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6],
        "x2": [1.0, 0.0, 1.0, 0.0, 1.0, 0.0],
        "y": [0, 1, 0, 1, 1, 0],
        "pred": [10.0, 11.0, 12.0, 13.0, 14.0, 15.0],
        "proba": [0.2, 0.9, 0.1, 0.7, 0.6, 0.3],
    })
    return PartsDataset({"train": table.iloc[:4], "test": table.iloc[4:]}, ["x1", "x2"], "pred", "proba")


def test_scored_regressor_predicts_stored_column(scored_data):
    model = VkScoredRegressor(scored_data, name="prod")
    assert model.prediction_name == "pred" and model.is_fitted_ is True
    X_test = scored_data.get_X_y_data(dataset="test")[0]
    np.testing.assert_array_equal(model.predict(X_test), [14.0, 15.0])
    np.testing.assert_array_equal(model.predict(scored_data.get_X_y_data(dataset="train")[0]), [10, 11, 12, 13])
    assert model.fit(None, None) is model  # nothing to fit
    explicit = VkScoredRegressor(scored_data, "proba")
    np.testing.assert_array_equal(explicit.predict(X_test), [0.6, 0.3])


def test_scored_classifier_probabilities(scored_data):
    model = VkScoredClassifier(scored_data)
    X_train = scored_data.get_X_y_data(dataset="train")[0]
    np.testing.assert_allclose(model.predict_proba(X_train), [[0.8, 0.2], [0.1, 0.9], [0.9, 0.1], [0.3, 0.7]])
    assert model.classes_ == [0, 1]
    np.testing.assert_array_equal(model.predict(X_train), [0, 1, 0, 1])
    _, scorer, predict = get_scorer_funcs(model, "AUC")
    assert scorer(np.array([0, 1, 0, 1]), predict(X_train)) == 1.0


def test_scored_first_equal_part_wins(scored_data):
    test = scored_data.parts["test"]
    twin = test.assign(pred=[-1.0, -2.0])  # equal features, other stored predictions
    X = test[["x1", "x2"]].copy()
    scored_data.parts = {"train": scored_data.parts["train"], "twin": twin, "test": test}
    model = VkScoredRegressor(scored_data)
    np.testing.assert_array_equal(model.predict(X), [-1.0, -2.0])
    scored_data.parts = {"test": test, "twin": twin}  # the dataset is read live
    np.testing.assert_array_equal(model.predict(X), [14.0, 15.0])


@pytest.mark.parametrize(
    "change",
    [
        lambda X: X.assign(x1=X["x1"] + [0.0, 0.01]),  # one value
        lambda X: X.astype({"x2": "float32"}),  # a column type
        lambda X: X.set_axis([7, 8]),  # row labels
        lambda X: X.iloc[::-1],  # row order
        lambda X: X.to_numpy(),  # an array has other labels than the part's frame
    ],
)
def test_scored_unknown_features(scored_data, change):
    X = change(scored_data.get_X_y_data(dataset="test")[0])
    with pytest.raises(ValueError, match="^Prediction for this X not available.$"):
        VkScoredRegressor(scored_data).predict(X)
    with pytest.raises(ValueError, match="^Prediction proba for this X not available.$"):
        VkScoredClassifier(scored_data).predict_proba(X)


def test_scored_constructor_errors(scored_data):
    scored_data.prediction_name = scored_data.prediction_proba_name = None
    with pytest.raises(ValueError, match="^prediction_name is not specified and dataset also does not set prediction_name$"):
        VkScoredRegressor(scored_data)
    with pytest.raises(ValueError, match="^prediction_proba_name is not specified and dataset also does not set "
                                         "prediction_proba_name$"):
        VkScoredClassifier(scored_data)
    assert VkScoredRegressor(scored_data, "pred").prediction_name == "pred"
    with pytest.raises(TypeError, match=r"^Argument 'prediction_name' has incorrect type \(expected str, got int\)$"):
        VkScoredRegressor(scored_data, 1)
    with pytest.raises(TypeError, match=r"^Argument 'prediction_proba_name' has incorrect type"):
        VkScoredClassifier(scored_data, b"proba")
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got float\)$"):
        VkScoredClassifier(scored_data, "proba", 1.5)


def test_scored_clone_pickle_search(scored_data):
    model = VkScoredRegressor(scored_data, name="prod")
    assert model.get_params(deep=False) == {"dataset": scored_data, "name": "prod", "prediction_name": "pred"}
    c = clone(model)
    assert type(c) is VkScoredRegressor and c.prediction_name == "pred" and c.name == "prod"
    other = pickle.loads(pickle.dumps(model))
    X_test = scored_data.get_X_y_data(dataset="test")[0]
    np.testing.assert_array_equal(other.predict(X_test), [14.0, 15.0])
    assert model.set_params(name="other") is model and model.name == "other"
    # a search whose validation fold is a data part scores the stored predictions
    X_all = pd.concat([scored_data.get_X_y_data(dataset="train")[0], X_test])
    y_all = np.arange(10.0, 16.0) + 1.0
    search = GridSearchCV(model, {"name": ["a", "b"]}, cv=[(np.arange(4), np.arange(4, 6))],
                          scoring="neg_mean_squared_error").fit(X_all, y_all)
    assert search.best_score_ == -1.0


def _pool_model(library, kind):
    """A LightGBM or CatBoost model class (they size thread pools of their own), small settings for it, the
    keyword its predict calls take a thread count by and the one of a count the user sets."""
    if library == "lightgbm":
        lgb = pytest.importorskip("lightgbm")
        return ((lgb.LGBMRegressor if kind == "regressor" else lgb.LGBMClassifier),
                dict(n_estimators=5, verbose=-1), "num_threads", {"n_jobs": 3})
    cb = pytest.importorskip("catboost")
    return ((cb.CatBoostRegressor if kind == "regressor" else cb.CatBoostClassifier),
            dict(iterations=5, verbose=False, allow_writing_files=False), "thread_count", {"thread_count": 3})


def _task(kind, reg_data, cls_data):
    """The rows, targets and weights of a task, its adapter and the adapter's prediction hook."""
    X, y, w = reg_data if kind == "regressor" else cls_data
    if kind == "regressor":
        return X, y, w, VkSKLearnRegressor, "predict"
    return X, y, w, VkSKLearnClassifier, "predict_proba"


def _fit_count(est):
    params = est.get_params()
    return params.get("thread_count", params.get("n_jobs"))


def _settings(est):
    """What the user set on a LightGBM or CatBoost model: its parameters and the attributes the library keeps
    them in."""
    own = vars(est)
    return copy.deepcopy({"params": est.get_params(),
                          **{k: own[k] for k in ("n_jobs", "_other_params", "_init_params") if k in own}})


POOL_MODELS = [(library, kind) for library in ("lightgbm", "catboost") for kind in ("regressor", "classifier")]


@pytest.mark.parametrize("library, kind", POOL_MODELS)
def test_models_with_a_pool_of_their_own_run_on_the_threads_the_package_gives(library, kind, reg_data,
                                                                                cls_data, monkeypatch):
    # LightGBM and CatBoost size their own thread pools (every core by default), which threadpoolctl
    # cannot limit: while the model has its library's default, the adapter's calls of the library's own
    # fit and predict give it the package's count (here OMP_NUM_THREADS) and leave the model's settings
    # as they were.
    cls, settings, predict_kw, own_count = _pool_model(library, kind)
    X, y, _, adapter, hook = _task(kind, reg_data, cls_data)
    seen = []
    for name in ("fit", hook):
        # the library's own methods, noting what they are given
        def noted(self, *args, _original=getattr(cls, name), _name=name, **kwargs):
            seen.append((_name, _fit_count(self) if _name == "fit" else kwargs.get(predict_kw)))
            return _original(self, *args, **kwargs)
        monkeypatch.setattr(cls, name, noted)
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    est = cls(**settings)
    before = _settings(est)
    adapter(est, name="m").fit(X, y).predict(X)
    assert seen == [("fit", 2), (hook, 2)]
    assert _settings(est) == before
    # a count the user gave is kept, in fit and predict alike
    est = cls(**settings, **own_count)
    seen.clear()
    adapter(est, name="m").fit(X, y).predict(X)
    assert seen == [("fit", 3), (hook, None)]


@pytest.mark.parametrize("own_fit", [False, True], ids=["library-fit", "own-fit"])
@pytest.mark.parametrize("library, kind", POOL_MODELS)
def test_methods_a_user_wrote_get_plain_arguments_and_the_model_as_the_user_set_it(library, kind, own_fit,
                                                                                     reg_data, cls_data):
    # A user's subclass whose predict takes X alone works through the package; a fit the user wrote sees
    # the model as the user set it; and after every call, also one that raised, the model's settings are
    # the user's.
    base, settings, _, _ = _pool_model(library, kind)
    X, y, w, adapter, hook = _task(kind, reg_data, cls_data)
    seen = []

    class Mine(base):
        def predict(self, X):
            seen.append("predict")
            return super().predict(X)

        def predict_proba(self, X):
            seen.append("predict_proba")
            return super().predict_proba(X)

    class MineFit(Mine):
        def fit(self, X, y, sample_weight=None):
            seen.append(("fit", _settings(self)))
            return super().fit(X, y, sample_weight=sample_weight)

    est = (MineFit if own_fit else Mine)(**settings)
    before = _settings(est)
    model = adapter(est, name="m").fit(X, y, w)
    assert seen == ([("fit", before)] if own_fit else [])
    assert _settings(est) == before
    out = model.predict(X)
    assert seen[-1] == hook
    np.testing.assert_array_equal(out, base.predict(est, X) if kind == "regressor" else
                                  est.classes_[np.argmax(base.predict_proba(est, X), axis=1)])
    assert _settings(est) == before
    with pytest.raises(Exception):
        model.fit(X, y[:5])  # lengths differ
    assert _settings(est) == before
    with pytest.raises(Exception):
        model.predict(X[:, :2])  # a column short
    assert _settings(est) == before
