"""Metric names, scorers and prediction functions."""
import inspect
import math
import warnings

import numpy as np
import pytest
from sklearn import metrics as skm
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.svm import LinearSVC

from velkor.utils.constants import CLASSIFICATION, REGRESSION
from velkor.vazuzovod.utils import metric_tools as mt

RNG = np.random.default_rng(7)
N = 60
Y_REG = RNG.normal(size=N)
PRED_REG = Y_REG + RNG.normal(scale=0.5, size=N)
Y_CLS = RNG.integers(0, 2, size=N)
PROBA = np.clip(0.3 * Y_CLS + RNG.uniform(0, 0.7, size=N), 0, 1)
LABELS = (PROBA > 0.5).astype(int)
WEIGHTS = RNG.uniform(0.1, 3.0, size=N)


def _proba_kw(func):
    # the keyword scikit-learn's installed release uses for the scores
    return list(inspect.signature(func).parameters)[1]


# scorer, scikit-learn reference, true values, prediction
SCORERS = [
    (mt.safe_mean_squared_error, lambda y, p, w: skm.mean_squared_error(y, p, sample_weight=w), Y_REG, PRED_REG),
    (mt.safe_mean_absolute_error, lambda y, p, w: skm.mean_absolute_error(y, p, sample_weight=w), Y_REG, PRED_REG),
    (mt.safe_r2_score, lambda y, p, w: skm.r2_score(y, p, sample_weight=w), Y_REG, PRED_REG),
    (mt.safe_accuracy_score, lambda y, p, w: skm.accuracy_score(y, p, sample_weight=w), Y_CLS, LABELS),
    (mt.safe_f1_score, lambda y, p, w: skm.f1_score(y, p, sample_weight=w), Y_CLS, LABELS),
    (mt.safe_roc_auc_score, lambda y, p, w: skm.roc_auc_score(y, p, sample_weight=w), Y_CLS, PROBA),
    (mt.safe_log_loss,
     lambda y, p, w: skm.log_loss(y, **{_proba_kw(skm.log_loss): p}, sample_weight=w, labels=[0, 1]), Y_CLS, PROBA),
    (mt.safe_brier_score_loss,
     lambda y, p, w: skm.brier_score_loss(y, **{_proba_kw(skm.brier_score_loss): p}, sample_weight=w), Y_CLS, PROBA),
]


@pytest.mark.parametrize("scorer, reference, y, prediction", SCORERS, ids=[s[0].__name__ for s in SCORERS])
def test_scorers_equal_scikit_learn(scorer, reference, y, prediction):
    assert scorer(y, prediction, WEIGHTS) == reference(y.astype(float), prediction.astype(float), WEIGHTS)
    assert scorer(y=y, prediction=prediction) == reference(y.astype(float), prediction.astype(float), None)
    # weights really change the value (they are passed through, not dropped)
    assert scorer(y, prediction, WEIGHTS) != scorer(y, prediction)


def test_scorers_signature_and_no_library_warnings():
    for scorer, *_ in SCORERS:
        assert str(inspect.signature(scorer)) == "(y, prediction, sample_weight=None)"
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # renamed keywords of newer releases would warn here
        for scorer, _, y, prediction in SCORERS:
            assert np.isfinite(scorer(y, prediction, WEIGHTS))


@pytest.mark.parametrize(
    "scorer, y, prediction",
    [
        (mt.safe_roc_auc_score, np.zeros(4), np.array([0.1, 0.2, 0.3, 0.4])),  # one class only
        (mt.safe_mean_squared_error, [1.0, 2.0], np.array([1.0, 2.0])),  # no astype on a list
        (mt.safe_accuracy_score, np.array(["a", "b"]), np.array([0.0, 1.0])),  # text targets
        (mt.safe_mean_absolute_error, np.ones(3), np.ones(4)),  # lengths differ
        (mt.safe_brier_score_loss, np.array([0.0, 1.0]), np.array([0.2, 1.7])),  # not a probability
    ],
)
def test_scorers_give_nan_when_metric_cannot_be_computed(scorer, y, prediction):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # scikit-learn's own notices about undefined metrics
        assert math.isnan(scorer(y, prediction))


def test_scorer_edge_values():
    # log loss of a one-class segment still scores: the labels [0, 1] are always given
    y = np.zeros(3)
    p = np.array([0.1, 0.2, 0.3])
    assert mt.safe_log_loss(y, p) == pytest.approx(-np.mean(np.log(1 - p)))
    # integer / boolean inputs are compared as doubles
    assert mt.safe_accuracy_score(np.array([0, 1]), np.array([0.0, 1.0])) == 1.0
    assert mt.safe_f1_score(np.array([True, False]), np.array([1, 0])) == 1.0


class ProbaModel:
    """A classifier with fixed class probabilities (and optionally a decision function)."""

    def __init__(self, proba, decision=None):
        self.proba = np.asarray(proba, dtype=float)
        if decision is not None:
            self.decision_function = lambda X: np.asarray(decision)

    def predict(self, X):
        return self.proba.argmax(axis=1)

    def predict_proba(self, X):
        return self.proba


class DecisionOnly:
    def __init__(self, scores):
        self.scores = np.asarray(scores, dtype=float)

    def decision_function(self, X):
        return self.scores


@pytest.mark.parametrize(
    "name, sign, scorer, kind",
    [
        ("MSE", -1, "safe_mean_squared_error", "predict"),
        ("MAE", -1, "safe_mean_absolute_error", "predict"),
        ("R2", 1, "safe_r2_score", "predict"),
        ("ACC", 1, "safe_accuracy_score", "predict"),
        ("F1", 1, "safe_f1_score", "predict"),
        ("AUC", 1, "safe_roc_auc_score", "proba"),
        ("LogLoss", -1, "safe_log_loss", "proba"),
        ("Brier", -1, "safe_brier_score_loss", "proba"),
    ],
)
def test_get_scorer_funcs_table(name, sign, scorer, kind):
    model = ProbaModel([[0.7, 0.3], [0.2, 0.8], [0.5, 0.5]])
    result = mt.get_scorer_funcs(model, name)
    assert type(result) is tuple and len(result) == 3
    got_sign, got_scorer, predict_func = result
    assert got_sign == sign and type(got_sign) is int
    assert got_scorer is getattr(mt, scorer)
    if kind == "predict":
        assert predict_func == model.predict
        np.testing.assert_array_equal(predict_func(None), [0, 1, 0])
    else:
        np.testing.assert_array_equal(predict_func(None), [0.3, 0.8, 0.5])


def test_get_scorer_funcs_end_to_end_matches_scikit_learn():
    X = RNG.normal(size=(80, 2))
    y = (X[:, 0] + RNG.normal(scale=0.5, size=80) > 0).astype(int)
    w = RNG.uniform(0.5, 2.0, size=80)
    model = LogisticRegression().fit(X, y)
    _, scorer, predict = mt.get_scorer_funcs(estimator=model, score_name="AUC")
    assert scorer(y, predict(X), w) == skm.roc_auc_score(y, model.predict_proba(X)[:, 1], sample_weight=w)
    reg = LinearRegression().fit(X, X[:, 1])
    _, scorer, predict = mt.get_scorer_funcs(reg, "R2")
    assert scorer(X[:, 1], predict(X)) == skm.r2_score(X[:, 1], reg.predict(X))


@pytest.mark.parametrize("name", ["mse", " MSE", "Logloss", None, "RMSE", 1])
def test_get_scorer_funcs_unknown_name(name):
    with pytest.raises(ValueError, match="^Invalid metric name encountered.$"):
        mt.get_scorer_funcs(ProbaModel([[1, 0]]), name)


def test_get_scorer_funcs_missing_model_functions():
    with pytest.raises(AttributeError):  # predict is fetched at once
        mt.get_scorer_funcs(object(), "MSE")
    # probabilities are only asked for when the function is called; a regressor passes the lookup
    _, _, predict = mt.get_scorer_funcs(LinearRegression(), "AUC")
    with pytest.raises(AttributeError):
        predict(np.zeros((2, 2)))


PROBS = [[1.0, 0.0], [0.5, 0.5], [0.2, 0.8], [0.0, 1.0]]
LOG_ODDS = [-11.512915464920228, 0.0, 1.3862943611198908, 11.512915464920228]


@pytest.mark.parametrize(
    "model, task, method, expected",
    [
        # regression: predict, whatever text the response method holds
        (ProbaModel(PROBS), REGRESSION, "auto", [0, 0, 1, 1]),
        (ProbaModel(PROBS), REGRESSION, "nonsense", [0, 0, 1, 1]),
        # auto prefers probabilities, also when a decision function exists
        (ProbaModel(PROBS, decision=[9, 9, 9, 9]), CLASSIFICATION, "auto", [0.0, 0.5, 0.8, 1.0]),
        (ProbaModel(PROBS), CLASSIFICATION, "predict_proba", [0.0, 0.5, 0.8, 1.0]),
        # log-odds of the clipped class-1 probability, never infinite
        (ProbaModel(PROBS), CLASSIFICATION, "decision_function", LOG_ODDS),
        (ProbaModel(PROBS, decision=[9, 9, 9, 9]), CLASSIFICATION, "decision_function", LOG_ODDS),
        # a three-class model: only column 1 is read
        (ProbaModel([[0.2, 0.3, 0.5], [0.6, 0.1, 0.3]]), CLASSIFICATION, "auto", [0.3, 0.1]),
        # a model without probabilities is scored by its own decision function
        (DecisionOnly([-2.0, 0.5, 3.0]), CLASSIFICATION, "auto", [-2.0, 0.5, 3.0]),
        (DecisionOnly([-2.0, 0.5, 3.0]), CLASSIFICATION, "decision_function", [-2.0, 0.5, 3.0]),
        (DecisionOnly([[1.0, -1.0, 0.0], [0.0, 2.0, 1.0]]), CLASSIFICATION, "auto", [-1.0, 2.0]),
    ],
)
def test_get_predict_func_choice(model, task, method, expected):
    func = mt.get_predict_func(model, task, method)
    np.testing.assert_allclose(func(np.zeros((len(expected), 2))), expected, rtol=1e-12)


def test_get_predict_func_on_real_models():
    X = RNG.normal(size=(50, 2))
    y = (X[:, 0] > 0).astype(int)
    svc = LinearSVC().fit(X, y)  # decision_function only
    np.testing.assert_array_equal(mt.get_predict_func(svc, CLASSIFICATION)(X), svc.decision_function(X))
    lr = LogisticRegression().fit(X, y)
    np.testing.assert_allclose(
        mt.get_predict_func(model=lr, task_type=CLASSIFICATION, response_method="decision_function")(X),
        lr.decision_function(X), rtol=1e-9, atol=1e-9,
    )
    # the function holds the model itself: a refit shows
    f = mt.get_predict_func(lr, CLASSIFICATION)
    before = f(X)
    lr.fit(X, 1 - y)
    assert not np.allclose(before, f(X))


def test_get_predict_func_errors():
    with pytest.raises(TypeError, match=r"^Argument 'response_method' has incorrect type \(expected str, got NoneType\)$"):
        mt.get_predict_func(ProbaModel(PROBS), REGRESSION, None)
    message = "^Model does not have function predict_proba or decision_function.$"
    # A regression model scored as a classifier is told why.
    with pytest.raises(ValueError, match=r"^Model does not have function predict_proba or decision_function\. The task "
                                         r"type Classification scores the class-1 probability of a classifier, but the "
                                         r"model LinearRegression has no predict_proba.*set_task_type\(\"Regression\"\)"):
        mt.get_predict_func(LinearRegression(), CLASSIFICATION)
    with pytest.raises(ValueError, match=message):
        mt.get_predict_func(ProbaModel(PROBS), CLASSIFICATION, "predict")
    with pytest.raises(UnboundLocalError, match="^local variable 'predict_func' referenced before assignment$"):
        mt.get_predict_func(ProbaModel(PROBS), "Ranking")
    with pytest.raises(TypeError, match=r"takes from 2 to 3 positional arguments but 4 were given"):
        mt.get_predict_func(ProbaModel(PROBS), REGRESSION, "auto", 1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'score_name'"):
        mt.get_scorer_funcs(ProbaModel(PROBS))
    with pytest.raises(TypeError, match=r"get_predict_proba\(\) takes 1 positional argument but 2 were given"):
        mt.get_predict_func(ProbaModel(PROBS), CLASSIFICATION)(1, 2)
