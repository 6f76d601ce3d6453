"""The functional-ANOVA decomposition of GLM trees and of the boosted GLM-tree models, down to the suite's
interpret methods."""
import pickle

import numpy as np
import pandas as pd
import pytest

from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.glmtree import VkGLMTreeRegressor, VkGLMTreesBoostClassifier, VkGLMTreesBoostRegressor
from velkor.vazuzovod.interpret.fanova.base import InterpretFANOVA
from velkor.vazuzovod.interpret.fanova.ensemble_trees import InterpretEnsembleTree
from velkor.vazuzovod.interpret.fanova.tree_linear.extractor.glmtreesboost import InterpretBGLMTree
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

NAMES = ["x0", "x1", "x2", "x3"]
TYPES = ["numerical"] * 4


def data(n=1500, seed=0):
    """2 x0, a slope on x2 that steps where x1 crosses 0, a bend in x3."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n, 4))
    y = 2 * X[:, 0] + np.where(X[:, 1] > 0, 1.5, -1.0) * X[:, 2] + np.abs(X[:, 3]) + rng.normal(0, 0.05, n)
    return X, y


def effects_sum(model, X):
    total = np.full(len(X), model.velkor_intercept_)
    for kind in ("main_effect", "interaction"):
        for record in model.velkor_effects_[kind].values():
            total += model.predict_effect(X=X, fidx=record["fidx"])
    return total


@pytest.fixture(scope="module")
def fitted():
    X, y = data()
    reg = VkGLMTreesBoostRegressor(n_estimators=40, learning_rate=0.4, reg_lambda=0.001).fit(X, y)
    clf = VkGLMTreesBoostClassifier(n_estimators=25, learning_rate=0.5).fit(X, y > 0.5)
    return X, y, reg, clf


@pytest.mark.parametrize("which", ["reg", "clf"])
def test_the_effects_add_up_to_the_raw_output(fitted, which):
    X, _, reg, clf = fitted
    model = reg if which == "reg" else clf
    assert len(model.estimators_) > 1 and model.learning_rates_[1] != 1
    assert model.extract_model_info(X=X, feature_names=NAMES, feature_types=TYPES) is None
    # on the rows it was purified on, and far outside the training range
    for rows in (X, np.random.default_rng(5).normal(0, 4, (300, 4))):
        np.testing.assert_allclose(effects_sum(model, rows), model.get_raw_output(rows), rtol=0, atol=1e-8)
    assert list(model.velkor_effects_["main_effect"]) == NAMES
    for name, record in model.velkor_effects_["interaction"].items():
        a, b = record["fidx"]
        assert a < b and name == f"{NAMES[a]} & {NAMES[b]}"
    copy = pickle.loads(pickle.dumps(model))  # an interpreted model still pickles, effects and all
    np.testing.assert_array_equal(effects_sum(copy, X), effects_sum(model, X))


def test_the_decomposition_finds_the_truth_and_is_purified(fitted):
    X, _, model, _ = fitted
    model.extract_model_info(X=X[:1000], feature_names=NAMES, feature_types=TYPES)  # all rows are weighed
    rows = X[:1000]
    spread = {}
    for kind in ("main_effect", "interaction"):
        for name, record in model.velkor_effects_[kind].items():
            values = model.predict_effect(X=rows, fidx=record["fidx"])
            spread[name] = values.std()
            if kind == "main_effect":
                assert abs(values.mean()) < 1e-8
    # x0 enters alone and linearly with slope 2; the x1-x2 interaction is the strongest
    grid = np.zeros((5, 4))
    grid[:, 0] = np.linspace(-1.5, 1.5, 5)
    slope = np.diff(model.predict_effect(X=grid, fidx=0)) / np.diff(grid[:, 0])
    np.testing.assert_allclose(slope, 2.0, atol=0.2)
    strongest = max(model.velkor_effects_["interaction"], key=spread.get)
    assert strongest == "x1 & x2" and spread["x1 & x2"] > 0.5
    assert all(v < 0.1 for k, v in spread.items() if "&" in k and "x0" in k)
    # purified: within each side of x1's split the interaction averages out over the rows
    inter = model.predict_effect(X=rows, fidx=[2, 1])
    for side in (rows[:, 1] <= 0, rows[:, 1] > 0):
        assert abs(inter[side].mean()) < 0.05 * spread["x1 & x2"]


def test_one_glm_tree_and_models_without_trees():
    X, y = data(800)
    tree = VkGLMTreeRegressor(max_depth=1, reg_lambda=0).fit(X, y)
    ex = InterpretBGLMTree(model=tree, feature_names=NAMES, feature_types=TYPES).fit(X)
    assert ex.is_boost is False and len(ex.leaf_nodes_) == 2
    np.testing.assert_allclose(ex._predict_raw_effects(X), tree.predict(X), rtol=0, atol=1e-8)
    # unpurified: the leaves' constants and split-feature slopes as they are
    raw = InterpretBGLMTree(model=tree, feature_names=NAMES, feature_types=TYPES, purification=False).fit(X)
    root = tree.tree_[1]
    record = raw.effects_["main_effect"][NAMES[root["feature"]]]
    np.testing.assert_array_equal(record["splits"], [-np.inf, root["threshold"], np.inf])
    left = tree.tree_[root["left_child_id"]]
    assert record["intercept"][0] == left["intercept"] and record["coef"][0] == left["coef"][root["feature"]]
    # a boosted model without trees decomposes to nothing
    empty = VkGLMTreesBoostRegressor(n_estimators=0).fit(X, y)
    empty.extract_model_info(X, NAMES, TYPES)
    assert empty.velkor_effects_ == {"main_effect": {}, "interaction": {}} and empty.velkor_intercept_ == 0
    np.testing.assert_array_equal(empty.predict_effect(X=X, fidx=0), np.zeros(len(X)))


def test_deeper_trees_are_refused():
    X, y = data(1500)
    deep = VkGLMTreesBoostRegressor(n_estimators=3, max_depth=2, min_samples_leaf=20).fit(X, y)
    with pytest.raises(ValueError, match=r"^Does not support max_depth > 1\.$"):
        InterpretEnsembleTree(deep, feature_names=NAMES, feature_types=TYPES)
    ex = InterpretBGLMTree(model=deep, feature_names=NAMES, feature_types=TYPES, is_boost=True)
    with pytest.raises(ValueError, match="must split on one feature along each path"):
        ex.fit(X)
    # through the dispatcher, a depth-1 model gets this extractor, told it is boosted
    shallow = VkGLMTreesBoostRegressor(n_estimators=3).fit(X, y)
    dispatched = InterpretEnsembleTree(shallow, feature_names=NAMES, feature_types=TYPES).fit(X)
    np.testing.assert_allclose(dispatched._predict_raw_effects(X), shallow.predict(X), rtol=0, atol=1e-8)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("glmtree_store")))
        yield


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_interpret_methods_of_the_suite(store, task):
    X, y = data(1200, seed=2)
    frame = pd.DataFrame(X, columns=NAMES)
    frame["y"] = y if task == "regression" else (y > 0.5).astype(int)
    ds = WorkspaceDataset("glm")
    ds.load_dataframe(frame)
    ds.set_task_type(task)
    ds.set_random_split(test_ratio=0.3, random_state=0)
    Xtr, ytr, _ = ds.get_X_y_data(dataset="train")
    cls = VkGLMTreesBoostRegressor if task == "regression" else VkGLMTreesBoostClassifier
    model = cls(name="glm", n_estimators=15).fit(Xtr, ytr)
    interpreter = model.interpret(ds)
    assert isinstance(interpreter, InterpretFANOVA) and interpreter.model is model and interpreter.dataset is ds
    np.testing.assert_allclose(effects_sum(model, ds.train_x), model.get_raw_output(ds.train_x), atol=1e-8)
    suite = WorkspaceVazuZovod(dataset=ds, model=model, name="glm-suite")
    for method, key in {"interpret_effects": "interpret_effect", "interpret_ei": "interpret_ei",
                        "interpret_fi": "interpret_fi", "interpret_pointwise_fi": "interpret_fi_local",
                        "interpret_pointwise_ei": "interpret_pointwise_ei"}.items():
        result = getattr(suite, method)()
        assert (result.key, result.data, result.model) == (key, "glm", "glm")
    ei = suite.interpret_ei()
    assert "x1 & x2" in list(ei.table.iloc[:, 0]) or "x1 & x2" in ei.table.index
    curve = suite.interpret_effects(features=("x1", "x2"))
    assert curve.key == "interpret_effect"
