"""The GLM tree (a regression tree with weighted linear leaves) and the boosted GLM-tree models."""
import io
import math
import pickle
from contextlib import redirect_stdout

import numpy as np
import pytest
from sklearn.base import clone

from velkor.models.glmtree import (BaseGLMTreesBooster, VkGLMTreeRegressor, VkGLMTreesBoostClassifier,
                                   VkGLMTreesBoostRegressor)
from velkor.models.glmtree import glmtreesboost

KINK = 0.3


def piecewise(n, seed=0, noise=0.01):
    """y is linear in x0 with a kink at KINK, plus 0.5 * x1; x2 is noise."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n, 3))
    y = np.where(X[:, 0] <= KINK, 1 + 2 * X[:, 0], 1 + 2 * KINK - 3 * (X[:, 0] - KINK)) + 0.5 * X[:, 1]
    return X, y + rng.normal(0, noise, n)


def leaves(tree):
    return [node for node in tree.tree_.values() if node["is_leaf"]]


# ------------------------------------------------------------------------------------- the GLM tree

def test_glm_tree_recovers_a_piecewise_linear_truth():
    X, y = piecewise(4000)
    # with the kink among the split points the tree finds it and each leaf its line
    exact = VkGLMTreeRegressor(max_depth=1, reg_lambda=0, split_custom={0: [-1.0, KINK, 1.0]}).fit(X, y)
    root = exact.tree_[1]
    assert (root["feature"], root["threshold"]) == (0, KINK)
    left, right = (exact.tree_[root["left_child_id"]], exact.tree_[root["right_child_id"]])
    np.testing.assert_allclose(left["coef"], [2, 0.5, 0], atol=2e-3)
    np.testing.assert_allclose(right["coef"], [-3, 0.5, 0], atol=2e-3)
    assert left["intercept"] == pytest.approx(1, abs=5e-3) and right["intercept"] == pytest.approx(1 + 5 * KINK, abs=5e-3)
    # on the quantile grid alone, both criteria split x0 near the kink and fit far better than a line
    for simplified in (True, False):
        tree = VkGLMTreeRegressor(max_depth=2, reg_lambda=0, simplified=simplified).fit(X, y)
        assert tree.tree_[1]["feature"] == 0 and abs(tree.tree_[1]["threshold"] - KINK) < 0.25
        assert np.mean((tree.predict(X) - y) ** 2) < 0.01
    line = VkGLMTreeRegressor(max_depth=0, reg_lambda=0).fit(X, y)
    assert len(line.tree_) == 1 and np.mean((line.predict(X) - y) ** 2) > 0.5


def test_tree_records_and_prediction_route():
    X, y = piecewise(3000)
    tree = VkGLMTreeRegressor(max_depth=2, min_samples_leaf=100).fit(X, y)
    ids = list(tree.tree_)
    assert ids == list(range(1, len(ids) + 1)) and tree.n_features_in_ == 3
    for node_id, node in tree.tree_.items():
        assert node["node_id"] == node_id
        if node["is_leaf"]:
            assert node["left_child_id"] is None and node["feature"] is None and node["n_samples"] >= 100
        else:
            kids = [tree.tree_[node["left_child_id"]], tree.tree_[node["right_child_id"]]]
            assert all(k["parent_id"] == node_id and k["depth"] == node["depth"] + 1 for k in kids)
            assert sum(k["n_samples"] for k in kids) == node["n_samples"]
            assert not node["coef"].any()
    # every row gets the linear model of the leaf its values lead to
    expected = []
    for x in X[:50]:
        node = tree.tree_[1]
        while not node["is_leaf"]:
            node = tree.tree_[node["left_child_id"] if x[node["feature"]] <= node["threshold"] else node["right_child_id"]]
        expected.append(node["intercept"] + node["coef"] @ x)
    np.testing.assert_allclose(tree.predict(X[:50]), expected, rtol=1e-12)


def test_weights_act_like_repeated_rows_and_change_the_fit():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(500, 2))
    y = X @ [1.0, -2.0] + rng.normal(size=500)
    w = rng.integers(0, 4, 500).astype(float)
    weighted = VkGLMTreeRegressor(max_depth=0, reg_lambda=0).fit(X, y, w)
    repeated = VkGLMTreeRegressor(max_depth=0, reg_lambda=0).fit(np.repeat(X, w.astype(int), 0), np.repeat(y, w.astype(int)))
    np.testing.assert_allclose(weighted.tree_[1]["coef"], repeated.tree_[1]["coef"], rtol=1e-9)
    assert weighted.tree_[1]["intercept"] == pytest.approx(repeated.tree_[1]["intercept"], abs=1e-9)
    plain = VkGLMTreeRegressor(max_depth=0, reg_lambda=0).fit(X, y)
    assert not np.allclose(plain.tree_[1]["coef"], weighted.tree_[1]["coef"])


def test_lasso_leaves_shrink_and_clip_limits_extrapolation():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(200, 4))
    y = 3 * X[:, 0] + 0.05 * X[:, 1] + rng.normal(0, 0.1, 200)
    coef = [VkGLMTreeRegressor(max_depth=0, reg_lambda=lam).fit(X, y).tree_[1]["coef"] for lam in (0, 20, 1e6)]
    assert abs(coef[1][0]) < abs(coef[0][0]) and coef[1][2] == 0 and coef[1][3] == 0
    assert not coef[2].any()  # a penalty far above the data leaves only the intercept
    far = np.array([[50.0, 0, 0, 0]])
    clipped = VkGLMTreeRegressor(max_depth=0, clip_predict=True).fit(X, y)
    assert clipped.predict(far)[0] == pytest.approx(y.max())
    assert VkGLMTreeRegressor(max_depth=0).fit(X, y).predict(far)[0] > 100


@pytest.mark.parametrize("setting, message", [
    ({"max_depth": -1}, "max_depth must be at least 0"),
    ({"max_depth": 1.5}, "max_depth must be an integer or None"),
    ({"min_samples_leaf": 0}, "min_samples_leaf must be at least 1"),
    ({"n_split_grid": True}, "n_split_grid must be an integer"),
    ({"reg_lambda": -0.1}, "reg_lambda must be a finite number >= 0"),
    ({"min_impurity_decrease": "a"}, "min_impurity_decrease must be a number"),
    ({"split_custom": [1, 2]}, "split_custom must be a dict"),
    ({"split_custom": {"x0": [0.0]}}, "split_custom keys must be column positions"),
    ({"split_custom": {5: [0.0]}}, "split_custom names column 5, but X has 3 columns"),
    ({"split_custom": {0: [np.nan]}}, "split_custom points must be finite"),
])
def test_settings_are_checked_at_fit(setting, message):
    X, y = piecewise(100)
    with pytest.raises(ValueError, match=message):
        VkGLMTreeRegressor(**setting).fit(X, y)


@pytest.mark.parametrize("weights, message", [
    (-np.ones(100), "finite weights >= 0"),
    (np.zeros(100), "positive sum"),
    (np.ones(7), "one weight per row"),
])
def test_bad_weights_are_refused(weights, message):
    X, y = piecewise(100)
    with pytest.raises(ValueError, match=message):
        VkGLMTreeRegressor().fit(X, y, weights)


def test_prediction_checks_its_input_and_refuses_a_broken_tree():
    X, y = piecewise(500)
    tree = VkGLMTreeRegressor(max_depth=1).fit(X, y)
    with pytest.raises(ValueError, match="X has 2 features, but VkGLMTreeRegressor is expecting 3"):
        tree.predict(X[:, :2])
    with pytest.raises(ValueError, match="NaN"):
        tree.predict(np.full((2, 3), np.nan))
    # a child that points back to its parent would loop for ever: refused before any row is read
    tree.tree_[1]["left_child_id"] = 1
    with pytest.raises(ValueError, match="tree_ is not a valid tree: node 0 has the child 0"):
        tree.predict(X)
    with pytest.raises(Exception, match="not fitted"):
        VkGLMTreeRegressor().predict(X)


def test_fit_is_the_same_at_any_thread_count_and_after_other_fits(monkeypatch):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30_000, 6))  # several row blocks and a sampled root
    y = np.abs(X[:, 0]) + X[:, 1] * (X[:, 2] > 0) + rng.normal(0, 0.1, 30_000)
    w = rng.uniform(0.5, 2, 30_000)

    def fit(X, y, w=None):
        return VkGLMTreeRegressor(max_depth=3, min_samples_leaf=20).fit(X, y, w).tree_

    def same(a, b):
        assert list(a) == list(b)
        for k in a:
            for key, value in a[k].items():
                np.testing.assert_array_equal(value, b[k][key], err_msg=f"node {k} {key}")

    results = {}
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        results[threads] = fit(X, y, w)
    same(results["1"], results["3"])
    same(results["1"], results["8"])
    # the root's work kept from the previous fit of this table gives the fresh result
    fit(X[:5000] * 2, y[:5000])
    same(fit(X, y, w), results["1"])
    same(fit(X, y, w), results["1"])
    # other weights or a table changed in place are seen
    other = fit(X, y)
    assert other[1]["weight"] == 30_000
    X[:, 0] *= -1
    changed = fit(X, y, w)
    same(changed, fit(X.copy(), y.copy(), w.copy()))
    assert changed[1]["threshold"] != results["1"][1]["threshold"] or changed[1]["feature"] != results["1"][1]["feature"]


def test_tree_pickles_clones_and_scores_its_loss():
    X, y = piecewise(600)
    tree = VkGLMTreeRegressor(max_depth=2, reg_lambda=0.5, random_state=4).fit(X, y)
    again = pickle.loads(pickle.dumps(tree))
    np.testing.assert_array_equal(again.predict(X), tree.predict(X))
    assert clone(tree).get_params() == tree.get_params() and not hasattr(clone(tree), "tree_")
    assert VkGLMTreeRegressor._get_loss(np.array([1.0, 2.0]), np.array([1.0, 0.0])) == 2.0
    assert VkGLMTreeRegressor._get_loss(np.array([1.0, 2.0]), np.array([1.0, 0.0]), np.array([3.0, 1.0])) == 1.0


# ------------------------------------------------------------------------------ the boosted models

KEYWORDS = {
    "name": None, "n_estimators": 100, "max_depth": 1, "learning_rate": 1.0, "n_epoch_no_change": 5,
    "min_samples_leaf": 50, "min_impurity_decrease": 0, "split_custom": None, "n_screen_grid": 1,
    "n_feature_search": 5, "n_split_grid": 20, "reg_lambda": 0.1, "clip_predict": False, "simplified": True,
    "verbose": False, "val_ratio": 0.2, "random_state": 0,
}


@pytest.mark.parametrize("cls, order", [
    (VkGLMTreesBoostRegressor, ["name", "n_estimators", "max_depth", "learning_rate", "n_epoch_no_change"]),
    (VkGLMTreesBoostClassifier, ["name", "n_estimators", "learning_rate", "n_epoch_no_change", "max_depth"]),
])
def test_model_keywords_defaults_and_name_check(cls, order):
    model = cls()
    params = model.get_params()
    assert params == KEYWORDS
    assert type(params["min_impurity_decrease"]) is int and type(params["learning_rate"]) is float
    assert list(cls.__init__.__signature__.parameters)[1:6] == order
    assert cls.__mro__[2] is BaseGLMTreesBooster
    assert "fit" not in vars(cls) and cls.fit is BaseGLMTreesBooster.fit
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        cls(name=3)
    assert cls(name="m").name == "m"
    tags = model._more_tags()
    assert tags["_xfail_checks"] == {"check_sample_weights_invariance":
                                     "zero sample_weight is not equivalent to removing samples"}
    assert tags.get("binary_only", False) is (cls is VkGLMTreesBoostClassifier)


def test_driver_defaults_differ_from_the_models():
    driver = BaseGLMTreesBooster()
    assert (driver.reg_lambda, driver.clip_predict, driver.verbose) == (None, True, True)


def additive(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n, 4))
    f = np.where(X[:, 0] <= KINK, 2 * X[:, 0], 2 * KINK - 3 * (X[:, 0] - KINK)) + np.abs(X[:, 1]) + 0.5 * X[:, 2]
    return X, f, rng


def test_boosted_regressor_learns_an_additive_piecewise_linear_truth():
    X, f, rng = additive(6000)
    y = f + rng.normal(0, 0.05, len(f))
    model = VkGLMTreesBoostRegressor(n_estimators=60, learning_rate=0.5).fit(X, y)
    Xt, ft, _ = additive(2000, seed=1)
    assert 1 - np.mean((model.predict(Xt) - ft) ** 2) / np.var(ft) > 0.99
    assert model.learning_rates_ == [1] + [0.5] * 59 and type(model.learning_rates_[0]) is int
    raw = sum(rate * est.predict(Xt) for rate, est in zip(model.learning_rates_, model.estimators_))
    np.testing.assert_allclose(model.predict(Xt), raw, rtol=1e-12)
    assert set(model.tr_idx_).isdisjoint(model.val_idx_) and len(model.tr_idx_) + len(model.val_idx_) == 6000
    assert len(model.val_idx_) == 1200 and model.time_cost_ > 0 and model.is_fitted_
    again = VkGLMTreesBoostRegressor(n_estimators=60, learning_rate=0.5).fit(X, y)
    np.testing.assert_array_equal(again.tr_idx_, model.tr_idx_)
    np.testing.assert_array_equal(again.predict(Xt), model.predict(Xt))


def losses_and_lines(model, X, y, **kw):
    out = io.StringIO()
    with redirect_stdout(out):
        model.fit(X, y, **kw)
    lines = out.getvalue().splitlines()
    losses = [float(line.rsplit(" ", 1)[1]) for line in lines if line.startswith("Iteration ")]
    return losses, lines


@pytest.mark.parametrize("cls", [VkGLMTreesBoostRegressor, VkGLMTreesBoostClassifier])
def test_early_stopping_keeps_the_rounds_up_to_the_best_one(cls):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(600, 5))
    y = X[:, 0] + rng.normal(0, 2, 600)  # mostly noise: the validation loss soon turns up
    if cls is VkGLMTreesBoostClassifier:
        y = (y > 0).astype(int)
    model = cls(n_estimators=200, max_depth=2, min_samples_leaf=10, reg_lambda=0, verbose=True, n_epoch_no_change=3)
    losses, lines = losses_and_lines(model, X, y)
    best = int(np.argmin(losses))
    assert len(losses) < 200 and losses[best] < losses[-1]
    assert len(losses) - 1 - best == 4  # stopped in the fourth round in a row without a lower loss
    assert len(model.estimators_) == best + 1
    stop = ("Training is terminated as validation loss stops decreasing." if cls is VkGLMTreesBoostRegressor
            else "Early stop as validation loss does not decrease for certain iterations.")
    assert lines[-1] == stop
    assert lines[-2] == f"Iteration {len(losses)} with validation loss {losses[-1]:0.5f}"


def test_progress_lines_without_an_early_stop():
    X, y = piecewise(400)
    losses, lines = losses_and_lines(VkGLMTreesBoostRegressor(n_estimators=3, verbose=True), X, y)
    assert lines[0] == "#### VkGLMTreesBoost Training ####" and len(lines) == 5
    assert lines[-1] == "Training is terminated as max_epoch is reached."
    losses, lines = losses_and_lines(VkGLMTreesBoostClassifier(n_estimators=3, verbose=True), X, y > 1)
    assert len(lines) == 3 and all(line.startswith("Iteration ") for line in lines)
    _, lines = losses_and_lines(VkGLMTreesBoostRegressor(n_estimators=3), X, y)
    assert lines == []


@pytest.mark.parametrize("kw", [{"n_estimators": 0}, {"n_epoch_no_change": -1}])
def test_a_model_without_trees_answers_one_row_per_row(kw):
    X, y = piecewise(300)
    reg = VkGLMTreesBoostRegressor(**kw).fit(X, y)
    assert reg.estimators_ == [] and len(reg.learning_rates_) == (1 if kw.get("n_estimators") == 0 else 100)
    np.testing.assert_array_equal(reg.predict(X[:4]), np.zeros(4))
    clf = VkGLMTreesBoostClassifier(**kw).fit(X, y > 1)
    np.testing.assert_array_equal(clf.predict_proba(X[:4]), np.full((4, 2), 0.5))


def test_classifier_maps_any_two_labels_and_refuses_more():
    rng = np.random.default_rng(6)
    X = rng.normal(size=(1500, 3))
    labels = np.where(X[:, 0] + 0.3 * rng.normal(size=1500) > 0, "yes", "no")
    model = VkGLMTreesBoostClassifier(n_estimators=20).fit(X, labels)
    assert list(model.classes_) == ["no", "yes"]
    assert np.mean(model.predict(X) == labels) > 0.9
    proba = model.predict_proba(X[:5])
    np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-model.decision_function(X[:5]))), rtol=1e-12)
    with pytest.raises(ValueError, match=r"binary classifier: the target must hold exactly two classes, got 3"):
        VkGLMTreesBoostClassifier().fit(X, rng.integers(0, 3, 1500))
    with pytest.raises(ValueError, match="got 1"):
        VkGLMTreesBoostClassifier().fit(X, np.ones(1500))


def test_classifier_probabilities_and_loss_values():
    model = VkGLMTreesBoostClassifier()
    model._decision_function = lambda X: np.array([0.0, 2.0, 1000.0, -1000.0])
    proba = model._predict_proba(None)
    np.testing.assert_allclose(proba[:2], [[0.5, 0.5], [0.11920292202211755, 0.8807970779778823]], rtol=1e-12)
    np.testing.assert_array_equal(proba[2:], [[0.0, 1.0], [1.0, 0.0]])
    loss = VkGLMTreesBoostClassifier._get_loss
    assert loss(np.array([1, 0]), np.array([0.5, 0.5])) == pytest.approx(math.log(2))
    assert loss(np.array([1, 0]), np.array([0.8, 0.4])) == pytest.approx(0.3669845875401002, rel=1e-14)
    assert loss(np.array([1, 0]), np.array([0.8, 0.4]), np.array([3, 1])) == pytest.approx(0.29506406942715496)
    assert loss(np.array([1]), np.array([0.0])) == pytest.approx(16.11809565095832)
    assert VkGLMTreesBoostRegressor._get_loss(np.array([1, 2]), np.array([1, 0]), np.array([3, 1])) == 1.0


class Recorder(VkGLMTreeRegressor):
    """A GLM tree that records what each round fits."""
    calls = []

    def fit(self, X, y, sample_weight=None):
        Recorder.calls.append((np.array(y), np.array(sample_weight)))
        return super().fit(X, y, sample_weight)


@pytest.fixture
def recorder(monkeypatch):
    Recorder.calls = []
    monkeypatch.setattr(glmtreesboost, "VkGLMTreeRegressor", Recorder)
    return Recorder.calls


def test_every_round_fits_with_the_callers_weights(recorder):
    rng = np.random.default_rng(7)
    X = rng.normal(size=(800, 3))
    y = (X[:, 0] + rng.normal(size=800) > 0).astype(int)
    w = rng.uniform(0.2, 3, 800)
    model = VkGLMTreesBoostClassifier(n_estimators=3, n_epoch_no_change=10).fit(X, y, sample_weight=w)
    tr = model.tr_idx_
    z1, w1 = recorder[0]
    np.testing.assert_array_equal(z1, np.where(y[tr] == 1, 2.0, -2.0))
    np.testing.assert_array_equal(w1, w[tr])
    # round two: Newton weights p(1 - p) times the caller's weights, summing to 1
    p = 1 / (1 + np.exp(-np.clip(model.estimators_[0].predict(X[tr]), -8, 8)))
    expected = w[tr] * p * (1 - p)
    np.testing.assert_allclose(recorder[1][1], expected / expected.sum(), rtol=1e-10)
    np.testing.assert_allclose(recorder[1][0], np.clip(np.where(y[tr] == 1, 1 / p, -1 / (1 - p)), -8, 8), rtol=1e-10)
    # the regressor fits residuals with the caller's weights in every round
    recorder.clear()
    reg = VkGLMTreesBoostRegressor(n_estimators=2, n_epoch_no_change=10).fit(X, X[:, 0] * 2, sample_weight=w)
    np.testing.assert_array_equal(recorder[0][0], X[reg.tr_idx_, 0] * 2)
    np.testing.assert_allclose(recorder[1][0], X[reg.tr_idx_, 0] * 2 - reg.estimators_[0].predict(X[reg.tr_idx_]))
    assert all(np.array_equal(call[1], w[reg.tr_idx_]) for call in recorder)


def test_weights_change_the_boosted_fit():
    rng = np.random.default_rng(8)
    X = rng.uniform(-1, 1, (2000, 2))
    group = X[:, 1] > 0
    y = np.where(group, 3 * X[:, 0], -3 * X[:, 0])  # two groups that disagree
    w = np.where(group, 20.0, 1.0)
    plain = VkGLMTreesBoostRegressor(n_estimators=1, max_depth=0).fit(X, y)
    heavy = VkGLMTreesBoostRegressor(n_estimators=1, max_depth=0).fit(X, y, sample_weight=w)
    slope = lambda m: m.estimators_[0].tree_[1]["coef"][0]
    assert abs(slope(plain)) < 0.5 and slope(heavy) > 2


class Failing(VkGLMTreeRegressor):
    rounds = 0

    def fit(self, X, y, sample_weight=None):
        Failing.rounds += 1
        if Failing.rounds == 3:
            raise RuntimeError("learner failed")
        return super().fit(X, y, sample_weight)


def test_a_failed_refit_leaves_the_model_as_it_was(monkeypatch):
    X, y = piecewise(500)
    model = VkGLMTreesBoostRegressor(n_estimators=4, n_epoch_no_change=10).fit(X, y)
    before = dict(vars(model))
    kept = list(model.estimators_)
    expected = model.predict(X)
    model.velkor_effects_, model.velkor_intercept_, model.predict_effect = {}, 0.0, print
    Failing.rounds = 0
    monkeypatch.setattr(glmtreesboost, "VkGLMTreeRegressor", Failing)
    with pytest.raises(RuntimeError, match="learner failed"):
        model.fit(X, -y)
    for key in ("estimators_", "learning_rates_", "tr_idx_", "val_idx_", "time_cost_", "is_fitted_"):
        assert vars(model)[key] is before[key]
    assert all(a is b for a, b in zip(model.estimators_, kept)) and len(model.estimators_) == len(kept)
    assert model.velkor_effects_ == {}
    np.testing.assert_array_equal(model.predict(X), expected)
    fresh = VkGLMTreesBoostRegressor(n_estimators=4)
    Failing.rounds = 0
    with pytest.raises(RuntimeError):
        fresh.fit(X, y)
    assert not any(hasattr(fresh, k) for k in ("estimators_", "is_fitted_", "tr_idx_", "n_features_in_"))
    # a successful refit drops the interpretation of the earlier ensemble
    monkeypatch.undo()
    model.fit(X, -y)
    assert not any(hasattr(model, k) for k in ("velkor_effects_", "velkor_intercept_", "predict_effect"))


def test_fit_refuses_a_zero_validation_share_before_any_round(recorder):
    X, y = piecewise(200)
    model = VkGLMTreesBoostRegressor(val_ratio=0)
    with pytest.raises(ValueError):
        model.fit(X, y)
    assert recorder == [] and not hasattr(model, "is_fitted_")
    with pytest.raises(TypeError):
        VkGLMTreesBoostRegressor(n_estimators=2.0).fit(X, y)


def test_boosted_models_clone_pickle_and_refuse_bad_input():
    X, y = piecewise(400)
    model = VkGLMTreesBoostClassifier(n_estimators=5, name="clf").fit(X, y > 1)
    copy = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(copy.predict_proba(X), model.predict_proba(X))
    assert clone(model).get_params() == model.get_params()
    with pytest.raises(ValueError, match="NaN"):
        model.predict_proba(np.full((1, 3), np.nan))
    with pytest.raises(Exception, match="not fitted"):
        VkGLMTreesBoostRegressor().predict(X)
