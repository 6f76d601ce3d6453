"""Neural trees: the B-spline basis and node walker of the linear-leaf extractors, the soft-tree models,
and their functional-ANOVA decomposition into spline main effects and purified interactions."""
import pickle
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import torch
from scipy.interpolate import BSpline
from sklearn.base import clone

from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.models.workspace_model_zoo import WorkspaceModelZoo
from velkor.models.wrappers.builtin import VkNnTreeClassifier, VkNnTreeRegressor
from velkor.vazuzovod.interpret.fanova.ensemble_trees import InterpretEnsembleTree
from velkor.vazuzovod.interpret.fanova.tree_linear.extractor.nn_tree import InterpretNnTree
from velkor.vazuzovod.interpret.fanova.tree_linear.utils import create_basis, search_nodes_glmtree
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

NAMES = ["a", "b", "c", "d"]
TYPES = ["numerical"] * 4


def knots(lo, hi, degree=2, inner=10):
    return np.r_[[lo] * (degree + 1), np.linspace(lo, hi, inner + 2)[1:-1], [hi] * (degree + 1)]


# ------------------------------------------------------------ basis and walker
def test_basis_matches_the_b_spline_design_matrix_and_continues_flat_outside():
    kv = knots(-1.0, 3.0)
    x = np.linspace(-1, 3, 57)
    B = create_basis(x.reshape(-1, 1), 2, kv)
    np.testing.assert_allclose(B, BSpline.design_matrix(x, kv, 2).toarray(), atol=1e-14)
    assert B.shape == (57, 13)
    np.testing.assert_allclose(B.sum(axis=1), 1.0)
    outside = create_basis(np.array([[-5.0], [9.0]]), 2, kv)
    np.testing.assert_array_equal(outside, create_basis(np.array([[-1.0], [3.0]]), 2, kv))
    assert np.isnan(create_basis(np.array([[np.nan]]), 2, kv)).all()


def test_basis_of_a_constant_feature_is_a_constant_curve():
    B = create_basis(np.array([[4.0], [4.0], [7.0]]), 2, np.full(16, 4.0))
    np.testing.assert_array_equal(B[:, 0], 1.0)
    np.testing.assert_array_equal(B[:, 1:], 0.0)


@pytest.mark.parametrize("x, degree, kv, error, text", [
    (np.zeros((3, 2)), 2, knots(0, 1), ValueError, "one column"),
    (np.zeros((3, 1)), 2, [0, 1, 0.5, 2], ValueError, "must not decrease"),
    (np.zeros((3, 1)), 3, [0, 1, 2, 3], ValueError, "degree \\+ 2"),
    (np.zeros((3, 1)), 2.0, knots(0, 1), TypeError, "integer"),
    (np.zeros((3, 1)), 2, [0, 0, np.inf, 1, 1], ValueError, "finite"),
])
def test_basis_refuses_bad_arguments(x, degree, kv, error, text):
    with pytest.raises(error, match=text):
        create_basis(x, degree, kv)


def node_table(coef, intercept, threshold, feature, left, right):
    return {"coef": np.asarray(coef, float), "intercept": np.asarray(intercept, float), "threshold": threshold,
            "feature": feature, "children_left": left, "children_right": right}


def test_walker_gives_the_leaves_with_their_boxes_scaled_by_lr():
    # root splits feature 1 at 0.5; its right child splits feature 0 at -1.
    table = node_table([[0, 0], [1, 2], [0, 0], [3, 4], [5, 6]], [0, 1, 0, 2, 3], [0.5, -2, -1.0, -2, -2],
                       [1, -2, 0, -2, -2], [1, -2, 3, -2, -2], [2, -2, 4, -2, -2])
    recs = search_nodes_glmtree(tree=table, node_id=0, rule={}, lr=2.0)
    assert [r["splits"] for r in recs] == [
        {"f1": {"lower": -np.inf, "upper": 0.5}},
        {"f1": {"lower": 0.5, "upper": np.inf}, "f0": {"lower": -np.inf, "upper": -1.0}},
        {"f1": {"lower": 0.5, "upper": np.inf}, "f0": {"lower": -1.0, "upper": np.inf}},
    ]
    np.testing.assert_array_equal([r["coef"] for r in recs], [[2, 4], [6, 8], [10, 12]])
    assert [r["intercept"] for r in recs] == [2.0, 4.0, 6.0]


@pytest.mark.parametrize("left, right, text", [
    ([1, 0, -2], [2, -2, -2], "cycle"),
    ([1, -2, -2], [7, -2, -2], "not in the node table"),
])
def test_walker_refuses_broken_tables(left, right, text):
    table = node_table(np.zeros((3, 2)), np.zeros(3), [0.0, 0.0, -2], [0, 1, -2], left, right)
    with pytest.raises(ValueError, match=text):
        search_nodes_glmtree(tree=table, node_id=0, rule={}, lr=1.0)


# ------------------------------------------------------------ models
@pytest.fixture(scope="module")
def data():
    rng = np.random.RandomState(0)
    X = rng.uniform(-1, 1, (600, 4))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * (X[:, 2] > 0) + 0.5 * X[:, 3] + 0.1 * rng.randn(600)
    return X, y


@pytest.fixture(scope="module")
def regressor(data):
    return VkNnTreeRegressor("nt", n_estimators=6, max_epochs=15, batch_size=64).fit(*data)


@pytest.fixture(scope="module")
def monotone(data):
    return VkNnTreeRegressor("mono", n_estimators=6, max_epochs=15, batch_size=64, monotone_constraints=(0, 0, -1, 1)).fit(*data)


def test_regressor_learns_pickles_clones_and_keeps_its_parameters(regressor, data):
    X, y = data
    p = regressor.predict(X)
    assert 1 - np.mean((p - y) ** 2) / np.var(y) > 0.7
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(regressor)).predict(X), p)
    twin = clone(regressor)
    assert twin.get_params() == regressor.get_params() and not hasattr(twin, "net_")
    np.testing.assert_array_equal(twin.fit(X, y).predict(X), p)  # seeded training
    net = regressor.net_
    assert net.w.shape == (4, 12) and net.b.shape == (12,) and net.output_layer.bias is None
    assert len(regressor.estimator.estimators_) == 6 and set(net.split_feature_indice_list_) <= {0, 1, 2, 3}


def test_classifier_predicts_labels_and_probabilities(data):
    X, y = data
    labels = np.where(y > 0, "up", "down")
    model = VkNnTreeClassifier(n_estimators=4, max_epochs=10).fit(X, labels)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert set(model.predict(X)) <= {"up", "down"} and np.mean(model.predict(X) == labels) > 0.8
    with pytest.raises(ValueError, match="two classes"):
        VkNnTreeClassifier(max_epochs=1).fit(X, np.arange(600) % 3)


def test_monotone_features_are_never_split_and_keep_the_prediction_monotone(monotone, data):
    X, _ = data
    assert monotone.mono_increasing_list_index_ == [3] and monotone.mono_decreasing_list_index_ == [2]
    assert not {2, 3} & set(monotone.net_.split_feature_indice_list_)
    for j, sign in ((3, 1), (2, -1)):
        rows = np.repeat(X[:25], 200, axis=0)
        rows[:, j] = np.tile(np.linspace(-1.5, 1.5, 200), 25)
        steps = np.diff(monotone.predict(rows).reshape(25, 200), axis=1)
        assert (sign * steps >= -1e-12).all()


@pytest.mark.parametrize("kwargs, error, text", [
    ({"max_depth": 2}, ValueError, "max_depth must be 1"),
    ({"monotone_constraints": (1, 0)}, ValueError, "2 entries"),
    ({"monotone_constraints": (1, 1, -1, 1)}, ValueError, "free feature"),
    ({"nn_temperature": 0}, ValueError, "positive"),
    ({"n_estimators": 0}, ValueError, "at least 1"),
])
def test_models_refuse_bad_settings(data, kwargs, error, text):
    with pytest.raises(error, match=text):
        VkNnTreeRegressor(max_epochs=1, **kwargs).fit(*data)


# ------------------------------------------------------------ extraction
def decomposed(extractor, X):
    total = np.full(len(X), float(extractor.intercept_))
    for group in extractor.effects_.values():
        for rec in group.values():
            total += extractor._predict_effect(fidx=rec["fidx"], X=X)
    return total


@pytest.mark.parametrize("purification", [True, False])
def test_intercept_and_effects_add_up_to_the_model(regressor, data, purification):
    X, _ = data
    ext = InterpretEnsembleTree(regressor, NAMES, TYPES, purification=purification)
    ext.fit(X)
    assert isinstance(ext.__unp__, InterpretNnTree)
    p = regressor.predict(X)
    np.testing.assert_allclose(decomposed(ext, X), p, atol=1e-8)
    np.testing.assert_allclose(ext._predict_raw_effects(X), p, atol=1e-8)
    mains = list(ext.effects_["main_effect"])
    assert (mains == []) != purification
    assert all(" & " in k for k in ext.effects_["interaction"])


def test_purified_effects_are_centred_monotone_and_deterministic(monotone, data):
    X, _ = data
    first = InterpretEnsembleTree(monotone, NAMES, TYPES)
    first.fit(X)
    np.random.seed(5)
    second = InterpretEnsembleTree(monotone, NAMES, TYPES)
    second.fit(X)
    assert second.intercept_ == first.intercept_
    grid = np.zeros((400, 4))
    grid[:, 2] = grid[:, 3] = np.linspace(-1, 1, 400)
    for j, sign in ((3, 1), (2, -1)):
        values = first._predict_effect(fidx=j, X=grid)
        np.testing.assert_array_equal(second._predict_effect(fidx=[j], X=grid), values)
        assert (sign * np.diff(values) >= -1e-6).all() and np.ptp(values) > 0.05
    # main effects average to zero over the pseudo inputs' uniform law
    uniform = np.random.RandomState(1).uniform(X.min(0), X.max(0), (20000, 4))
    for j in range(4):
        assert abs(first._predict_effect(fidx=j, X=uniform).mean()) < 0.05
    np.testing.assert_allclose(decomposed(first, X), monotone.predict(X), atol=1e-8)


def test_effect_lookup_by_index_forms(regressor, data):
    X, _ = data
    ext = InterpretNnTree(regressor, NAMES, TYPES)
    ext.fit(X)
    j = next(iter(ext.effects_["main_effect"].values()))["fidx"][0]
    ref = ext._predict_effect(fidx=j, X=X[:20])
    for form in ([j], (j,), np.int64(j)):
        np.testing.assert_array_equal(ext._predict_effect(fidx=form, X=X[:20]), ref)
    pair = next(iter(ext.effects_["interaction"].values()))["fidx"]
    assert ext._predict_effect(fidx=list(pair), X=X[:5]).any()
    np.testing.assert_array_equal(ext._predict_effect(fidx=pair[::-1], X=X[:5]), np.zeros(5))
    np.testing.assert_array_equal(ext._predict_effect(fidx=(0, 1, 2), X=X[:5]), np.zeros(5))


def test_malformed_records_raise_instead_of_crashing(regressor, data):
    X, _ = data
    ext = InterpretNnTree(regressor, NAMES, TYPES)
    ext.fit(X)
    pair = next(iter(ext.effects_["interaction"].values()))
    raw_set = pair["func_kwargs"]["func_kwargs_nn_tree"][0]
    with pytest.raises(TypeError, match="multiple values for keyword argument 'inputs'"):
        ext._predict_func_2d_gam(X[:3], **dict(pair["func_kwargs"], func_kwargs_nn_tree=[dict(raw_set, inputs=1)]))
    with pytest.raises(ValueError, match="bounded on both sides"):
        ext._pred_func_nn_tree(X[:3], **dict(raw_set, split_all=pd.DataFrame({"lower": [0.0], "upper": [1.0]}),
                                             coef_all=np.zeros((1, 4)), intercept_all=[0.0]))
    with pytest.raises(IndexError):
        ext._pred_func_nn_tree(X[:3], **dict(raw_set, fidx=[0, 7]))
    ext.effects_ = {"main_effect": None}
    with pytest.raises(AttributeError):
        ext._predict_effect(fidx=0, X=X[:3])
    ext.effects_ = None
    with pytest.raises(AttributeError):
        ext._predict_raw_effects(X[:3])


def test_dispatcher_refuses_deeper_trees(regressor):
    deep = clone(regressor).set_params(max_depth=2)
    with pytest.raises(ValueError, match=r"^Does not support max_depth > 1\.$"):
        InterpretEnsembleTree(deep, NAMES, TYPES)


# ------------------------------------------------------------ the steps on hand-made networks
def fake_model(w, b, thr, feats, out, temperature=1.0, inc=(), dec=()):
    net = torch.nn.Module()
    net.w = torch.nn.Parameter(torch.tensor(w, dtype=torch.float64), requires_grad=False)
    net.b = torch.nn.Parameter(torch.tensor(b, dtype=torch.float64), requires_grad=False)
    net.split_threshold = torch.nn.Parameter(torch.tensor(thr, dtype=torch.float64), requires_grad=False)
    net.output_layer = torch.nn.Linear(len(out), 1, bias=False, dtype=torch.float64)
    net.output_layer.weight = torch.nn.Parameter(torch.tensor([out], dtype=torch.float64))
    net.split_feature_indice_list_ = list(feats)
    tree = {1: {"is_leaf": False, "left_child_id": 2, "right_child_id": 3},
            2: {"is_leaf": True, "left_child_id": -1, "right_child_id": -1},
            3: {"is_leaf": True, "left_child_id": -1, "right_child_id": -1}}
    trees = [SimpleNamespace(tree_=dict(tree)) for _ in out]
    return SimpleNamespace(net_=net, estimator=SimpleNamespace(estimators_=trees), nn_temperature=temperature,
                           mono_increasing_list_index_=list(inc), mono_decreasing_list_index_=list(dec))


def test_flattening_scales_each_trees_leaves_by_its_output_weight():
    w = np.arange(16.0).reshape(4, 4)
    model = fake_model(w, [1, 2, 3, 4], [0.5, -0.5], [2, 0], [2.0, 0.0])
    ext = InterpretNnTree(model, NAMES, TYPES)
    ext.n_features_in_ = 4
    leaves, constant = ext._leaf_flatting()
    assert constant == 0 and type(constant) is int and len(leaves) == 4
    np.testing.assert_array_equal(leaves[0]["coef"], 2 * w[:, 0])
    np.testing.assert_array_equal(leaves[1]["coef"], 2 * w[:, 1])
    assert (leaves[0]["intercept"], leaves[1]["intercept"]) == (2.0, 4.0)
    assert leaves[0]["splits"] == {"f2": {"lower": -np.inf, "upper": 0.5}}
    assert leaves[3]["splits"] == {"f0": {"lower": -0.5, "upper": np.inf}}
    assert not leaves[2]["coef"].any() and leaves[3]["intercept"] == 0.0


def test_rearrangement_shares_the_split_feature_evenly_among_its_pairs():
    rng = np.random.RandomState(2)
    model = fake_model(rng.randn(4, 6), rng.randn(6), [0.1, -0.2, 0.3], [2, 2, 0], [1.0, 0.5, 2.0])
    X = rng.uniform(-1, 1, (50, 4))
    ext = InterpretNnTree(model, NAMES, TYPES, purification=False)
    ext.fit(X)
    pairs = ext.effects_["interaction"]
    assert list(pairs) == ["a & b", "a & c", "a & d", "b & c", "c & d"]
    assert [s["denominator_list"] for s in pairs["b & c"]["func_kwargs_list"]] == [[1, 3, 3]]
    assert [s["denominator_list"] for s in pairs["c & d"]["func_kwargs_list"]] == [[3, 1, 3]]
    # both a and c split: their pair holds one set per split feature, a's first
    assert [(s["split_fidx"], s["denominator_list"]) for s in pairs["a & c"]["func_kwargs_list"]] == [
        (0, [3, 1, 3]), (2, [1, 3, 3])]
    assert len(pairs["a & b"]["func_kwargs_list"][0]["coef_all"]) == 2  # tree 2's two leaves
    group = pairs["b & c"]["func_kwargs_list"][0]
    assert len(group["split_all"]) == 4 and list(group["split_all"].columns) == ["lower", "upper"]
    # at the threshold the gates are one half each
    at = np.zeros((1, 4))
    at[0, 0] = 0.3
    gates = ext._pred_func_nn_tree(at, **dict(pairs["a & b"]["func_kwargs_list"][0], denominator_list=[1, 1, 1]))
    leaves = [l for l in ext.leaf_nodes_ if "f0" in l["splits"]]
    half = 0.5 * (leaves[0]["coef"][0] + leaves[1]["coef"][0]) * 0.3 + 0.5 * (leaves[0]["intercept"] + leaves[1]["intercept"])
    assert gates[0] == pytest.approx(half)


def test_single_feature_network_is_one_main_effect():
    model = fake_model([[1.0, -2.0]], [0.5, 1.5], [0.2], [0], [1.5])
    X = np.linspace(-1, 1, 40).reshape(-1, 1)
    for purification in (True, False):
        ext = InterpretNnTree(model, ["a"], ["numerical"], purification=purification)
        ext.fit(X)
        assert list(ext.effects_["main_effect"]) == ["a"] and ext.effects_["interaction"] == {}
        g = 1 / (1 + np.exp(-(X[:, 0] - 0.2)))
        expected = 1.5 * ((1 - g) * (X[:, 0] + 0.5) + g * (-2 * X[:, 0] + 1.5))
        np.testing.assert_allclose(decomposed(ext, X), expected, atol=1e-12)


def test_constant_feature_becomes_a_constant_effect():
    rng = np.random.RandomState(4)
    model = fake_model(rng.randn(4, 4), rng.randn(4), [0.0, 0.1], [0, 1], [1.0, 1.0])
    X = rng.uniform(-1, 1, (80, 4))
    X[:, 3] = 2.5
    ext = InterpretNnTree(model, NAMES, TYPES)
    ext.fit(X)
    assert np.isfinite(ext.intercept_)
    np.testing.assert_allclose(ext._predict_effect(fidx=3, X=X), 0.0, atol=1e-9)
    np.testing.assert_allclose(decomposed(ext, X), ext._predict_raw_effects(X), atol=1e-12)


def test_constrained_fit_orders_the_coefficients_of_monotone_features():
    rng = np.random.RandomState(0)
    x = rng.uniform(0, 1, (300, 2))
    b1, b2 = create_basis(x[:, :1], 2, knots(0, 1, inner=4)), create_basis(x[:, 1:], 2, knots(0, 1, inner=4))
    y = -np.sin(6 * x[:, 0]) + np.cos(5 * x[:, 1])
    ext = InterpretNnTree(None, ["a", "b"], ["numerical"] * 2)
    icpt, coef = ext._fit_bspline_with_constraint(b1, b2, y, monotonic1=1, monotonic2=-1.0)
    assert coef.shape == (14,) and np.isscalar(icpt)
    assert (np.diff(coef[:7]) >= -1e-7).all() and (np.diff(coef[7:]) <= 1e-7).all()
    _, free = ext._fit_bspline_with_constraint(b1, b2, y, 0, None, alpha=0.0)
    assert (np.diff(free[:7]) < -0.1).any()


def test_failed_constrained_fit_leaves_the_raw_effects_untouched(monkeypatch):
    rng = np.random.RandomState(3)
    model = fake_model(rng.randn(4, 4), rng.randn(4), [0.0, 0.1], [0, 1], [1.0, 1.0], inc=[2])
    X = rng.uniform(-1, 1, (60, 4))
    ext = InterpretNnTree(model, NAMES, TYPES, purification=False)
    ext.fit(X)
    raw = {k: dict(v) for k, v in ext.effects_["interaction"].items()}
    calls = []

    def failing(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("Optimization failed:", "Iteration limit reached")
        return InterpretNnTree._fit_bspline_with_constraint(ext, *args, **kwargs)

    monkeypatch.setattr(ext, "_fit_bspline_with_constraint", failing)
    with pytest.raises(RuntimeError) as info:
        ext._effects_purification()
    assert info.value.args == ("Optimization failed:", "Iteration limit reached")
    assert ext.effects_["main_effect"] == {} and ext.intercept_ == 0.0
    assert {k: dict(v) for k, v in ext.effects_["interaction"].items()} == raw


# ------------------------------------------------------------ through the suite and the zoo
@pytest.fixture(scope="module")
def dataset(data):
    X, y = data
    frame = pd.DataFrame(X, columns=NAMES).assign(y=y)
    ds = WorkspaceDataset("nn-tree")
    ds.load_dataframe(frame)
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


@pytest.mark.parametrize("cls", [VkNnTreeRegressor, VkNnTreeClassifier])
def test_suite_interprets_neural_trees(dataset, cls, tmp_path, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    X, y, _ = dataset.get_X_y_data(dataset="train")
    if cls is VkNnTreeClassifier:
        y = (y > np.median(y)).astype(int)
    model = cls("nt", n_estimators=4, max_epochs=8).fit(X, y)
    suite = WorkspaceVazuZovod(dataset=dataset, model=model, name="nn-tree")
    fi = suite.interpret_fi()
    assert sorted(fi.value["Name"]) == NAMES and np.isclose(sum(fi.value["Score"]), 1.0)
    curve = suite.interpret_effects(features="a", grid_size=30)
    assert len(curve.value["Effect"]) == 30
    ext = model.predict_effect.__self__
    assert isinstance(ext, InterpretNnTree) and model.velkor_effects_ is ext.effects_
    test_x, _, _ = dataset.get_X_y_data(dataset="test")
    raw = model.decision_function(test_x) if cls is VkNnTreeClassifier else model.predict(test_x)
    np.testing.assert_allclose(decomposed(ext, test_x), raw, atol=1e-8)


def test_the_extraction_is_kept_until_the_next_fit(dataset, tmp_path, monkeypatch):
    """The monotone splines' constrained fit runs once per fit and table, not once per view."""
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = VkNnTreeRegressor("kept", n_estimators=4, max_epochs=5, monotone_constraints=(0, 0, -1, 1)).fit(X, y)
    suite = WorkspaceVazuZovod(dataset=dataset, model=model, name="nn-tree")
    suite.interpret_fi()
    effects, predict_effect = model.velkor_effects_, model.predict_effect
    suite.interpret_effects(features="d", grid_size=20)
    assert model.velkor_effects_ is effects and model.predict_effect == predict_effect
    model.extract_model_info(X[:100], NAMES, TYPES)  # another table: extracted anew
    assert model.velkor_effects_ is not effects
    suite.interpret_ei()
    model.fit(X, y)  # the same table after a fit: extracted anew
    suite.interpret_fi()
    again = model.velkor_effects_
    assert again is not effects and model.predict_effect.__self__ is not predict_effect.__self__
    loaded = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(decomposed(loaded.predict_effect.__self__, X), decomposed(model.predict_effect.__self__, X))


def test_zoo_trains_registers_and_loads_a_neural_tree(dataset, tmp_path, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    zoo = WorkspaceModelZoo(dataset, name="nn-zoo")
    zoo.add_model(VkNnTreeRegressor("soft", n_estimators=3, max_epochs=5))
    zoo.train_all(silent=True)
    zoo.register("soft")
    loaded = zoo.load_registered_model("soft")
    test_x, _, _ = dataset.get_X_y_data(dataset="test")
    np.testing.assert_array_equal(loaded.predict(test_x), zoo.get_model("soft").predict(test_x))
