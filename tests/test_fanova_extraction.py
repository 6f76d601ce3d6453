"""Functional-ANOVA extraction of tree ensembles: the decomposition of every supported model family
reproduces the model's raw output, purification leaves interactions without marginal means, the
dispatcher's choices and refusals, the leaf walkers and the linear-leaf rearrangement."""
import json
import pickle
import re

import numpy as np
import pandas as pd
import pytest
import xgboost
from sklearn.dummy import DummyClassifier, DummyRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression

from velkor.models.wrappers.builtin import (
    VkCatBoostClassifier,
    VkCatBoostRegressor,
    VkGradBoostingClassifier,
    VkGradBoostingRegressor,
    VkLGBMClassifier,
    VkLGBMRegressor,
    VkRandForestClassifier,
    VkRandForestRegressor,
    VkXGBClassifier,
    VkXGBRegressor,
)
from velkor.data.utils.loading import load_builtin_data
from velkor.models.glmtree import VkGLMTreesBoostRegressor
from velkor.utils.constants import NUMERICAL
from velkor.vazuzovod.interpret.fanova import ensemble_trees
from velkor.vazuzovod.interpret.fanova.constants import EFFECT_NAME
from velkor.vazuzovod.interpret.fanova.tree_constant.utils import search_nodes
from velkor.vazuzovod.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear
from velkor.vazuzovod.interpret.fanova.tree_linear.utils import search_nodes_lgbm

P = 12
NAMES = [f"x{j}" for j in range(P)]
TYPES = [NUMERICAL] * P


def make_data(rows, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, P))
    # Pairs of features that act together, two of them past column 9.
    y = 2 * X[:, 0] + np.sin(X[:, 1]) + X[:, 0] * X[:, 1] + 1.5 * X[:, 2] * X[:, 10] + X[:, 3] * X[:, 11]
    return X, y + rng.normal(scale=0.1, size=rows) + 5


@pytest.fixture(scope="module")
def data():
    X, y = make_data(1600, 0)
    X_new, _ = make_data(400, 1)
    return X[:800], y[:800], X_new


MODELS = {
    "random forest regressor": (VkRandForestRegressor, dict(n_estimators=25, random_state=0), "value"),
    "random forest classifier": (VkRandForestClassifier, dict(n_estimators=25, random_state=0), "proba"),
    "gradient boosting regressor": (VkGradBoostingRegressor, dict(max_depth=2, n_estimators=40), "value"),
    "gradient boosting classifier": (VkGradBoostingClassifier, dict(max_depth=2, n_estimators=40), "margin"),
    "xgboost regressor": (VkXGBRegressor, dict(n_estimators=40, n_jobs=1), "xgb"),
    "xgboost classifier": (VkXGBClassifier, dict(n_estimators=40, n_jobs=1), "xgb"),
    "lightgbm regressor": (VkLGBMRegressor, dict(n_estimators=40, n_jobs=1), "lgbm"),
    "lightgbm classifier": (VkLGBMClassifier, dict(n_estimators=40, n_jobs=1), "lgbm"),
    "lightgbm linear depth 1": (VkLGBMRegressor, dict(n_estimators=30, max_depth=1, linear_tree=True,
                                                      learning_rate=0.3, n_jobs=1), "lgbm"),
    "lightgbm linear depth 2": (VkLGBMRegressor, dict(n_estimators=30, linear_trees=True, n_jobs=1), "lgbm"),
    "catboost regressor": (VkCatBoostRegressor, dict(iterations=40, thread_count=1, random_seed=0), "catboost"),
    "catboost classifier": (VkCatBoostClassifier, dict(iterations=40, thread_count=1, random_seed=0), "catboost"),
}


def xgb_base(model):
    """The base margin: the base score through the objective's link."""
    doc = json.loads(model.estimator.get_booster().save_raw(raw_format="json"))["learner"]
    base = np.float32(doc["learner_model_param"]["base_score"].strip("[]"))
    if doc["objective"]["name"] == "binary:logistic":
        base = -np.log(np.float32(1) / base - np.float32(1))  # in single precision, as XGBoost links it
    return float(base)


def xgb_leaf_sum(model, X):
    """The trees' leaves a row reaches, summed in double precision, plus the base margin."""
    booster = model.estimator.get_booster()
    doc = json.loads(booster.save_raw(raw_format="json"))["learner"]
    leaves = booster.predict(xgboost.DMatrix(X), pred_leaf=True).astype(int)
    values = [np.asarray(t["split_conditions"], dtype=np.float32).astype(float)
              for t in doc["gradient_booster"]["model"]["trees"]]
    return xgb_base(model) + sum(values[t][leaves[:, t]] for t in range(len(values)))


def raw_output(model, kind, X):
    est = model.estimator
    if kind == "value":
        return est.predict(X)
    if kind == "proba":
        return est.predict_proba(X)[:, 1]
    if kind == "margin":
        return est.decision_function(X)
    if kind == "xgb":
        return xgb_leaf_sum(model, X)
    if kind == "lgbm":
        return est.predict(X, raw_score=True)
    return est.predict(X, prediction_type="RawFormulaVal")


def effect_sum(model, X):
    total = np.full(len(X), model.velkor_intercept_)
    for group in model.velkor_effects_.values():
        for record in group.values():
            total += model.predict_effect(X=X, fidx=record["fidx"])
    return total


@pytest.fixture(scope="module")
def extracted(data):
    X, y, _ = data
    out = {}
    for key, (cls, kwargs, kind) in MODELS.items():
        target = (y > 5).astype(int) if "classifier" in key else y
        model = cls(key, **kwargs).fit(X, target)
        model.extract_model_info(X=X, feature_names=NAMES, feature_types=TYPES)
        out[key] = model
    return out


def odd_rows(X_new, value):
    """Rows holding `value` (a missing value or an infinity): in one feature of the planted effects a row,
    and in both features of the pair (x0, x1) every fifth row."""
    Z = X_new[:60].copy()
    for i, j in enumerate([0, 1, 2, 3, 10, 11]):
        Z[i::6, j] = value
    Z[::5, :2] = value
    return Z


# How each family takes rows holding a missing value and rows holding an infinity: "exact" (the decomposition
# adds up to the model's output there too, the value routed as the model routes it), "model refuses" (the
# model itself refuses such rows) or "refused" (linear leaves: the decomposition refuses such rows, naming
# the feature, where LightGBM gives a leaf's constant or an infinite sum).
ODD = {"random forest regressor": ("exact", "model refuses"), "random forest classifier": ("exact", "model refuses"),
       "gradient boosting regressor": ("model refuses", "model refuses"),
       "gradient boosting classifier": ("model refuses", "model refuses"),
       "lightgbm linear depth 1": ("refused", "refused"), "lightgbm linear depth 2": ("refused", "refused")}


def check_odd_rows(model, kind, X_new, nan="exact", inf="exact"):
    for value in (np.nan, np.inf, -np.inf):
        Z = odd_rows(X_new, value)
        how = nan if np.isnan(value) else inf
        if how == "model refuses":
            with pytest.raises(ValueError):
                raw_output(model, kind, Z)
            continue
        if how == "refused":
            with pytest.raises(ValueError, match="in feature 'x0', which linear leaves of the model use"):
                effect_sum(model, Z)
            continue
        got = effect_sum(model, Z)
        if kind == "xgb" and np.isinf(value):  # the leaf reader (DMatrix) refuses infinities; the model does not
            want, atol = model.estimator.predict(Z, output_margin=True), 1e-5  # summed in single precision
        else:
            want, atol = raw_output(model, kind, Z), 1e-8
        np.testing.assert_allclose(got, want, rtol=0, atol=atol, err_msg=f"rows holding {value}")


@pytest.mark.parametrize("key", list(MODELS))
def test_decomposition_reproduces_the_raw_output(key, extracted, data):
    X, _, X_new = data
    model = extracted[key]
    np.testing.assert_allclose(effect_sum(model, X_new), raw_output(model, MODELS[key][2], X_new), rtol=0, atol=1e-8)
    check_odd_rows(model, MODELS[key][2], X_new, *ODD.get(key, ()))
    effects = model.velkor_effects_
    assert list(effects) == ["main_effect", "interaction"]
    # names follow the features' columns, pairs in column order
    for name, record in effects["main_effect"].items():
        assert name == NAMES[record["fidx"][0]]
    for name, record in effects["interaction"].items():
        a, b = record["fidx"]
        assert a < b and name == f"{NAMES[a]} & {NAMES[b]}"


# ------------------------------------------------ the identity on a built-in data set

def housing_tables():
    """CaliforniaHousing: the first 2,000 rows to fit on, the other 18,000 held out, as (fit rows, held-out
    rows) per table: as loaded; with a tenth of two columns missing (NaN, or XGBoost's own markers -999 and
    0 in their place), and then another tenth of the first column at -inf; with the first column (MedInc) as
    2**24 + integers, closer together than six printed digits tell apart; and with it centred on zero,
    a tenth of it exactly zero."""
    frame = load_builtin_data("CaliforniaHousing")
    X, y = frame.iloc[:, :-1].to_numpy(float), frame.iloc[:, -1].to_numpy(float)
    fit, y_fit, held_out = X[:2000], y[:2000], X[2000:]
    holes = fit.copy()
    holes[::10, 0] = np.nan
    holes[3::10, 5] = np.nan
    infinite = holes.copy()
    infinite[5::10, 0] = -np.inf

    def column_0(table, change):
        out = table.copy()
        out[:, 0] = change(out[:, 0])
        return out

    def big_integers(x):
        return 2.0 ** 24 + np.round(x * 300)

    def centred(x):
        return x - np.median(fit[:, 0])

    zeros = column_0(fit, centred)
    zeros[::10, 0] = 0.0
    tables = {
        "finite": (fit, held_out), "nan": (holes, held_out), "nan, -inf": (infinite, held_out),
        "nan as -999": (np.where(np.isnan(holes), -999.0, holes), held_out),
        "nan as 0": (np.where(np.isnan(holes), 0.0, holes), held_out),
        "MedInc as 2**24 + integers": (column_0(fit, big_integers), column_0(held_out, big_integers)),
        "MedInc as 2**24 + integers, nan, -inf": (column_0(infinite, big_integers),
                                                  column_0(held_out, big_integers)),
        "MedInc centred, zeros": (zeros, column_0(held_out, centred)),
    }
    return list(frame.columns[:-1]), tables, y_fit


# family: (class, settings, raw output, training table, how the family takes a missing value, how an
# infinity, how a finite value beyond single precision): "exact" (the decomposition equals the raw output
# there too), "model refuses" (the model's own prediction refuses such rows, and so does the decomposition,
# naming the feature), "refused" (the decomposition refuses the row, naming its feature) or None (not
# compared: linear leaves times 1e308 leave no digits to compare, and the GLM trees take such values).
FAMILIES = {
    "xgboost regressor": (VkXGBRegressor, dict(n_estimators=40, max_depth=2, n_jobs=1), "xgb margin", "nan",
                          "exact", "exact", "exact"),
    "xgboost classifier": (VkXGBClassifier, dict(n_estimators=40, max_depth=2, n_jobs=1), "xgb margin", "nan",
                           "exact", "exact", "exact"),
    "xgboost missing=-999": (VkXGBRegressor, dict(n_estimators=40, max_depth=2, missing=-999.0, n_jobs=1),
                             "xgb margin", "nan as -999", "exact", "exact", "exact"),
    "xgboost missing=0": (VkXGBRegressor, dict(n_estimators=40, max_depth=2, missing=0.0, n_jobs=1), "xgb margin",
                          "nan as 0", "exact", "exact", "exact"),
    "lightgbm regressor": (VkLGBMRegressor, dict(n_estimators=40, max_depth=2, n_jobs=1), "lgbm", "nan",
                           "exact", "exact", "exact"),
    "lightgbm classifier": (VkLGBMClassifier, dict(n_estimators=40, max_depth=2, n_jobs=1), "lgbm", "finite",
                            "exact", "exact", "exact"),
    "lightgbm regressor, splits at zero": (VkLGBMRegressor, dict(n_estimators=40, max_depth=2, n_jobs=1), "lgbm",
                                           "MedInc centred, zeros", "exact", "exact", "exact"),
    "lightgbm linear depth 1": (VkLGBMRegressor, dict(n_estimators=30, max_depth=1, linear_tree=True, n_jobs=1),
                                "lgbm", "nan", "refused", "refused", None),
    "lightgbm linear depth 2": (VkLGBMRegressor, dict(n_estimators=30, max_depth=2, linear_tree=True, n_jobs=1),
                                "lgbm", "nan", "refused", "refused", None),
    "lightgbm linear, splits at zero": (VkLGBMRegressor, dict(n_estimators=30, max_depth=2, linear_tree=True,
                                                              n_jobs=1), "lgbm", "MedInc centred, zeros",
                                        "refused", "refused", None),
    "catboost nan_mode Min": (VkCatBoostRegressor, dict(iterations=40, depth=2, nan_mode="Min", thread_count=1,
                                                        random_seed=0), "catboost", "nan, -inf", "exact", "exact",
                              "exact"),
    "catboost nan_mode Max": (VkCatBoostRegressor, dict(iterations=40, depth=2, nan_mode="Max", thread_count=1,
                                                        random_seed=0), "catboost", "nan, -inf", "exact", "exact",
                              "exact"),
    "catboost classifier": (VkCatBoostClassifier, dict(iterations=40, depth=2, thread_count=1, random_seed=0),
                            "catboost", "nan, -inf", "exact", "exact", "exact"),
    "catboost border_count=1024": (VkCatBoostRegressor, dict(iterations=80, depth=2, border_count=1024,
                                                             thread_count=1, random_seed=0), "catboost",
                                   "MedInc as 2**24 + integers", "exact", "exact", "exact"),
    "catboost border_count=1024, -inf in training": (
        VkCatBoostRegressor, dict(iterations=80, depth=2, border_count=1024, thread_count=1, random_seed=0),
        "catboost", "MedInc as 2**24 + integers, nan, -inf", "exact", "exact", "exact"),
    "random forest regressor": (VkRandForestRegressor, dict(max_depth=2, n_estimators=30, random_state=0), "value",
                                "nan", "exact", "model refuses", "model refuses"),
    "random forest classifier": (VkRandForestClassifier, dict(max_depth=2, n_estimators=30, random_state=0),
                                 "proba", "nan", "exact", "model refuses", "model refuses"),
    "glm tree": (VkGLMTreesBoostRegressor, dict(n_estimators=20, max_depth=1), "glm", "finite", "model refuses",
                 "model refuses", None),
}

# Set-ups the decomposition cannot hold, refused when the model is decomposed, with what the message names.
REFUSED = {
    # the split's exact border is in the model's JSON form, which CatBoost cannot write with a border at -inf
    "catboost border_count=1024, -inf in training": "borders of feature 'MedInc' lie closer together than the "
                                                    "split text",
}

# Gradient boosting with each kind of init (None: the mean or the prior): the raw output is the init's
# prediction plus the trees', one number for every row or, for an init that predicts from the features,
# refused by name.
for _cls, _kind, _inits in (
        (VkGradBoostingRegressor, "value", [None, "zero", DummyRegressor(strategy="median"), LinearRegression()]),
        (VkGradBoostingClassifier, "margin", [None, "zero", DummyClassifier(strategy="uniform"),
                                              DummyClassifier(strategy="stratified", random_state=0),
                                              LogisticRegression()])):
    for _init in _inits:
        _family = ("gradient boosting classifier" if _kind == "margin" else "gradient boosting regressor") + (
            "" if _init is None else f", init={_init!r}")
        FAMILIES[_family] = (_cls, dict(max_depth=2, n_estimators=40, init=_init), _kind, "finite", "model refuses",
                             "model refuses", "model refuses")
        if isinstance(_init, (LinearRegression, LogisticRegression)) or "stratified" in repr(_init):
            REFUSED[_family] = re.escape(f"init={_init!r} gives each row an initial prediction of its own")

F32_MAX = float(np.finfo(np.float32).max)
# Values the model reads as zero or as its missing-value marker, and their neighbours: subnormals, 1e-46
# (zero in single precision) beside the smallest single-precision subnormal, LightGBM's zero threshold
# 1e-35f and the doubles beside it, and the single-precision neighbours of XGBoost's markers -999 and 0.
SMALL = [-0.0, 5e-324, -5e-324, -1e-310, 1e-46, float(np.float32(1.4e-45)), -float(np.float32(1.4e-45))]
for _z in (float(np.float32(1e-35)), -float(np.float32(1e-35))):
    SMALL += [_z, np.nextafter(_z, -np.inf), np.nextafter(_z, np.inf)]
MARKERS = [-999.0, np.nextafter(-999.0, np.inf), np.nextafter(-999.0, -np.inf), -999.00001, -998.99999,
           float(np.nextafter(np.float32(-999), np.float32(0))), float(np.nextafter(np.float32(-999), np.float32(-1e9)))]
# Values at the end of single precision (the largest single and the double above it, which rounds to it)
# and beyond it (rounding to an infinity in single precision).
AT_F32_MAX = [F32_MAX, np.nextafter(F32_MAX, np.inf), -F32_MAX]
BEYOND_F32 = [3.5e38, 1e39, -1e39, 1e308, -1e308]


@pytest.fixture(scope="module")
def housing():
    return housing_tables()


def family_output(model, kind, X):
    if kind == "xgb margin":
        return model.estimator.predict(X, output_margin=True)
    if kind == "glm":
        return model.get_raw_output(X)
    return raw_output(model, kind, X)


def threshold_rows(model, base):
    """For every split point t of the fitted model (the edges of its effects) a row at t and rows at its
    float64 neighbours on either side, the other features taken from held-out rows."""
    rows = []
    for group in model.velkor_effects_.values():
        for record in group.values():
            if "splits1" in record:  # linear leaves: an interaction
                splits = [record["splits1"], record["splits2"]]
            else:  # a list of edges per feature, or the edges of a linear main effect
                splits = [record["splits"]] if "coef" in record else record["splits"]
            for j, edges in zip(record["fidx"], splits):
                for t in np.asarray(edges, dtype=float)[1:-1]:
                    for x in (np.nextafter(t, -np.inf), t, np.nextafter(t, np.inf)):
                        row = base[len(rows) % len(base)].copy()
                        row[j] = x
                        rows.append(row)
    return np.array(rows)


def odd_value_rows(base, value, split_features):
    """Rows holding `value` in one split feature each, and one row holding it in all of them."""
    Z = np.repeat(base[:len(split_features) + 1], 1, axis=0).copy()
    for i, j in enumerate(split_features):
        Z[i, j] = value
    Z[-1, split_features] = value
    return Z


def odd_values(nan, inf, beyond):
    """(value, how the family takes it) for every odd value the identity is checked on."""
    yield from ((np.nan, nan), (np.inf, inf), (-np.inf, inf))
    yield from ((v, "exact") for v in SMALL + MARKERS)
    if beyond is not None:  # a model that refuses what is beyond single precision takes what is at its end
        yield from ((v, "exact") for v in AT_F32_MAX)
        yield from ((v, beyond) for v in BEYOND_F32)


@pytest.mark.parametrize("family", list(FAMILIES))
def test_the_effects_equal_the_raw_output_on_every_row(family, housing):
    names, tables, y_fit = housing
    cls, settings, kind, table, nan, inf, beyond = FAMILIES[family]
    X, held_out = tables[table]
    target = (y_fit > np.median(y_fit)).astype(int) if "classifier" in family else y_fit
    model = (cls(**settings) if family == "glm tree" else cls(family, **settings)).fit(X, target)
    if family in REFUSED:
        with pytest.raises(ValueError, match=REFUSED[family]):
            model.extract_model_info(X=X, feature_names=names, feature_types=[NUMERICAL] * len(names))
        assert "velkor_effects_" not in vars(model)
        return
    model.extract_model_info(X=X, feature_names=names, feature_types=[NUMERICAL] * len(names))
    tolerance = dict(rtol=1e-5, atol=1e-6) if kind == "xgb margin" else dict(rtol=0, atol=1e-9)
    at_thresholds = threshold_rows(model, held_out)
    assert len(at_thresholds) > 30
    if "splits at zero" in family:  # the set-up shows LightGBM's zero threshold only where a split lies next to 0
        assert {-float(np.float32(1e-35)), float(np.float32(1e-35))} & set(at_thresholds[:, 0])
    for what, rows in (("held-out rows", held_out), ("rows at the split points", at_thresholds)):
        np.testing.assert_allclose(effect_sum(model, rows), family_output(model, kind, rows), **tolerance,
                                   err_msg=f"{family}: {what}")
    split = sorted({j for group in model.velkor_effects_.values() for r in group.values() for j in r["fidx"]})
    for value, how in odd_values(nan, inf, beyond):
        rows = odd_value_rows(held_out, value, split)
        if how == "model refuses":
            for i, j in enumerate(split):
                with pytest.raises(ValueError), np.errstate(over="ignore"):  # its cast to single precision
                    family_output(model, kind, rows[i:i + 1])
                with pytest.raises(ValueError, match=f"in feature '{names[j]}'"):
                    effect_sum(model, rows[i:i + 1])
        elif how == "refused":
            for i, j in enumerate(split):
                with pytest.raises(ValueError, match=f"'{names[j]}'"):
                    effect_sum(model, rows[i:i + 1])
        else:
            np.testing.assert_allclose(effect_sum(model, rows), family_output(model, kind, rows), **tolerance,
                                       err_msg=f"{family}: rows holding {value!r}")


# (the forest regressor's trees split x0 twice: it has no interactions)
@pytest.mark.parametrize("key", [k for k in MODELS if "depth 1" not in k and k != "random forest regressor"])
def test_purified_effects_have_no_marginal_means(key, extracted, data):
    """Each interaction averages to zero over every interval of either feature (within the tolerance,
    a share of the interaction's size before purification), each main effect over all rows: the table
    given to the extraction (800 rows, all weighed)."""
    X, _, _ = data
    model = extracted[key]
    linear = "linear" in key
    assert model.velkor_effects_["interaction"], "the model should have interactions"
    raw = ensemble_trees.InterpretEnsembleTree(model, NAMES, TYPES, purification=False).fit(X)
    for record in model.velkor_effects_["main_effect"].values():
        values = model.predict_effect(X=X, fidx=record["fidx"])
        assert abs(values.mean()) < 1e-9
    for record in model.velkor_effects_["interaction"].values():
        values = model.predict_effect(X=X, fidx=record["fidx"])
        scale = np.abs(raw._predict_effect(X=X, fidx=record["fidx"])).max()
        edges = (record["splits1"], record["splits2"]) if linear else record["splits"]
        # XGBoost: lower <= x < upper in single precision; the others: lower < x <= upper
        side, rows = ("right", X.astype(np.float32)) if "xgboost" in key else ("left", X)
        for axis, j in enumerate(record["fidx"]):
            bins = np.searchsorted(np.asarray(edges[axis])[1:-1], rows[:, j], side=side)
            for b in np.unique(bins):
                inside = bins == b
                assert abs(values[inside].mean()) <= 1e-3 * scale + 1e-12
                if linear:  # and no slope on the feature on average over the interval's rows
                    cells = (b, np.searchsorted(edges[1 - axis][1:-1], X[inside, record["fidx"][1 - axis]]))
                    slopes = np.asarray(record[f"coef{axis + 1}"])[cells if axis == 0 else cells[::-1]]
                    assert abs(slopes.mean()) < 1e-9


def test_purification_to_convergence_and_without_it(extracted, data):
    X, _, X_new = data
    model = extracted["xgboost regressor"]
    raw = ensemble_trees.InterpretEnsembleTree(model, NAMES, TYPES, purification=False).fit(X)
    tight = ensemble_trees.InterpretEnsembleTree(model, NAMES, TYPES, tolerance=1e-12).fit(X)
    for extractor in (raw, tight):
        np.testing.assert_allclose(extractor._predict_raw_effects(X_new), effect_sum(model, X_new), atol=1e-9)
    # unpurified: the leaves' own sums, and the base margin as the intercept
    assert raw.intercept_ == xgb_base(model)
    for record in tight.effects_["interaction"].values():
        values = tight._predict_effect(X=X, fidx=record["fidx"])
        for axis, j in enumerate(record["fidx"]):
            bins = np.searchsorted(record["splits"][axis][1:-1], X[:, j].astype(np.float32), side="right")
            for b in np.unique(bins):
                assert abs(values[bins == b].mean()) < 1e-9


# Models trained on a table with missing values (CatBoost with each of its rules for them).
TRAINED_WITH_MISSING = {
    "xgboost regressor": (VkXGBRegressor, dict(n_estimators=30, n_jobs=1), "xgb", "exact"),
    "lightgbm regressor": (VkLGBMRegressor, dict(n_estimators=30, n_jobs=1), "lgbm", "exact"),
    "random forest regressor": (VkRandForestRegressor, dict(n_estimators=10, random_state=0), "value",
                                "model refuses"),
    "random forest classifier": (VkRandForestClassifier, dict(n_estimators=10, random_state=0), "proba",
                                 "model refuses"),
    "catboost nan_mode Min": (VkCatBoostRegressor, dict(iterations=30, thread_count=1, nan_mode="Min"), "catboost",
                              "exact"),
    "catboost nan_mode Max": (VkCatBoostRegressor, dict(iterations=30, thread_count=1, nan_mode="Max"), "catboost",
                              "exact"),
    "catboost classifier nan_mode Max": (VkCatBoostClassifier, dict(iterations=30, thread_count=1, nan_mode="Max"),
                                         "catboost", "exact"),
}


@pytest.mark.parametrize("key", list(TRAINED_WITH_MISSING))
def test_missing_values_are_routed_as_the_model_routes_them(key, data):
    X, y, X_new = data
    X = X.copy()
    X[::5, 0] = np.nan
    X[1::7, 10] = np.nan
    X[2::9, 2] = np.nan
    cls, kwargs, kind, inf = TRAINED_WITH_MISSING[key]
    model = cls("nan", **kwargs).fit(X, (y > 5).astype(int) if "classifier" in key else y)
    model.extract_model_info(X, NAMES, TYPES)
    np.testing.assert_allclose(effect_sum(model, X_new), raw_output(model, kind, X_new), rtol=0, atol=1e-8)
    check_odd_rows(model, kind, X_new, "exact", inf)


@pytest.mark.parametrize("cls, kind", [(VkRandForestClassifier, "proba"), (VkRandForestRegressor, "value")])
def test_forest_leaf_that_only_missing_values_reach(cls, kind):
    """A forest trained with missing values can split a feature a second time on "missing or not"
    (threshold +inf, missing values to the right) below a split that sent them left: the leaf that only
    missing values reach has the empty interval (inf, t] and still counts where the feature is missing."""
    rng = np.random.default_rng(6)
    X = rng.normal(size=(1200, 5))
    y = 2 * X[:, 0] + np.sin(2 * X[:, 1]) + 1.5 * X[:, 0] * X[:, 1] + X[:, 2] * X[:, 3] > 0
    for j in (0, 1, 3):
        X[rng.random(1200) < 0.1, j] = np.nan
    if kind == "value":  # a missing x0 lies with the small values, and apart from them
        y = np.where(np.isnan(X[:, 0]), -1.0, np.where(X[:, 0] > 0, 5.0, 0.0))
    model = cls("holes", max_depth=2, n_estimators=30, random_state=0).fit(X, y.astype(float))
    nested = 0
    for tree in (est.tree_ for est in model.estimator.estimators_):
        child = tree.children_left[0]
        nested += tree.feature[child] == tree.feature[0] and tree.threshold[child] == np.inf
    assert nested > 0
    model.extract_model_info(X=X, feature_names=NAMES[:5], feature_types=TYPES[:5])
    holes = X[np.isnan(X).any(axis=1)]
    np.testing.assert_allclose(effect_sum(model, holes), raw_output(model, kind, holes), rtol=0, atol=1e-9)


def test_catboost_missing_values_without_missing_values_in_training(data):
    """nan_mode "Forbidden" and a model that saw no missing value compare a missing value as no number is
    above a border."""
    X, y, X_new = data
    model = VkCatBoostRegressor("forbidden", iterations=30, thread_count=1, nan_mode="Forbidden").fit(X, y)
    model.extract_model_info(X, NAMES, TYPES)
    check_odd_rows(model, "catboost", X_new)


@pytest.mark.parametrize("grow_policy", ["Depthwise", "Lossguide"])
def test_catboost_trees_that_are_not_symmetric_are_refused(grow_policy, data):
    X, y, _ = data
    model = VkCatBoostRegressor("grown", iterations=5, thread_count=1, grow_policy=grow_policy).fit(X, y)
    with pytest.raises(ValueError, match=f"grow_policy='{grow_policy}': only symmetric trees "
                                         r"\(grow_policy='SymmetricTree'\) can be decomposed"):
        model.extract_model_info(X, NAMES, TYPES)
    assert "velkor_effects_" not in vars(model)


def test_catboost_scale_and_bias_are_part_of_the_decomposition(data):
    X, y, X_new = data
    model = VkCatBoostRegressor("cb", iterations=20, thread_count=1).fit(X, y)
    model.estimator.set_scale_and_bias(2.0, -3.0)
    model.extract_model_info(X, NAMES, TYPES)
    np.testing.assert_allclose(effect_sum(model, X_new), raw_output(model, "catboost", X_new), atol=1e-8)


@pytest.mark.parametrize("key", ["xgboost classifier", "lightgbm linear depth 2"])
def test_extracted_model_pickles_with_its_effects(key, extracted, data):
    _, _, X_new = data
    model = extracted[key]
    loaded = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(effect_sum(loaded, X_new), effect_sum(model, X_new))


def test_deeper_lightgbm_trees_are_refused_with_a_message(data):
    X, y, _ = data
    for kwargs in (dict(linear_tree=True), {}):
        model = VkLGBMRegressor("deep", max_depth=-1, num_leaves=16, n_estimators=5, n_jobs=1, **kwargs).fit(X, y)
        with pytest.raises(ValueError, match="at most two features along each path"):
            model.extract_model_info(X, NAMES, TYPES)
        assert "velkor_effects_" not in vars(model)


@pytest.mark.parametrize("cls, settings", [(VkLGBMRegressor, dict(n_jobs=1)),
                                           (VkXGBRegressor, dict(enable_categorical=True, n_jobs=1))])
@pytest.mark.parametrize("codes, message", [
    (False, "^Feature 'grade' does not read as numbers \\(could not convert string to float: '[ab]'\\): categorical "
            "splits are not decomposed"),
    (True, "categorical split"),  # categories that read as numbers: the trees' categorical splits are refused
])
def test_a_category_column_is_refused_by_name(cls, settings, codes, message, data):
    X, y, _ = data
    frame = pd.DataFrame(X[:, :3], columns=NAMES[:3])
    grade = np.where(X[:, 3] > 0, "a", "b")
    frame["grade"] = pd.Categorical(np.where(grade == "a", 1, 2) if codes else grade)
    model = cls("categories", n_estimators=10, **settings).fit(frame, y + 3 * (grade == "a"))
    with pytest.raises(ValueError, match=message):
        model.extract_model_info(frame, list(frame.columns), TYPES[:3] + ["categorical"])
    assert "velkor_effects_" not in vars(model)


# ------------------------------------------------------------------ the dispatcher


def stand_in(class_name, **params):
    """A model of the given class name whose get_params answers `params`."""
    return type(class_name, (), {"get_params": lambda self: dict(params)})()


@pytest.mark.parametrize("class_name, params, expected", [
    ("VkRandForestRegressor", {"max_depth": 2}, "InterpretRFRegressor"),
    ("VkRandForestClassifier", {"max_depth": 1}, "InterpretRFClassifier"),
    ("VkRandForestRegressor", {"max_depth": 3}, "Does not support max_depth > 2."),
    ("VkRandForestRegressor", {"max_depth": None}, "Does not support max_depth > 2."),
    ("VkRandForestRegressor", {}, "Does not support max_depth > 2."),
    ("VkGradBoostingRegressor", {"max_depth": 3}, "Does not support max_depth > 2."),
    ("VkGradBoostingClassifier", {"max_depth": 2}, "InterpretGBDTClassifier"),
    ("VkCatBoostClassifier", {"max_depth": 2}, "InterpretCATBoost"),
    ("VkXGBRegressor", {"max_depth": 0}, "InterpretXGBoot"),
    ("VkGLMTreesBoostRegressor", {"max_depth": 2}, "Does not support max_depth > 1."),
    ("VkGLMTreesBoostClassifier", {"max_depth": 1}, "InterpretBGLMTree"),
    ("VkNnTreeClassifier", {"max_depth": 2}, "Does not support max_depth > 1."),
    ("VkNnTreeRegressor", {"max_depth": 1}, "InterpretNnTree"),
    ("VkLGBMRegressor", {"max_depth": -1, "linear_trees": True}, "InterpretLGBMLinear"),
    ("VkLGBMClassifier", {"max_depth": 2, "linear_trees": False}, "InterpretLGBM"),
    ("VkLGBMRegressor", {"max_depth": 2}, "InterpretLGBM"),
    ("VkLGBMRegressor", {"max_depth": 3, "linear_trees": True}, "Does not support max_depth > 2."),
    ("XGBRegressor", {"max_depth": 2}, "Not supported estimator."),
])
def test_dispatcher_picks_the_extractor_by_class_name(class_name, params, expected):
    model = stand_in(class_name, **params)
    if not expected.startswith("Interpret"):
        with pytest.raises(ValueError, match="^" + expected.replace(".", r"\.") + "$"):
            ensemble_trees.InterpretEnsembleTree(model, NAMES, TYPES)
        return
    dispatcher = ensemble_trees.InterpretEnsembleTree(model, NAMES, TYPES, tolerance=0, sample_size=7)
    extractor = dispatcher.__unp__
    assert type(extractor).__name__ == expected
    assert extractor.model is model and extractor.feature_names is NAMES and extractor.sample_size == 7
    # the linear-leaf extractors take no tolerance; only the GLM trees are told they are boosted
    assert hasattr(extractor, "tolerance") == (expected not in ("InterpretLGBMLinear", "InterpretNnTree",
                                                                "InterpretBGLMTree"))
    if hasattr(extractor, "tolerance"):
        assert extractor.tolerance == 0.0 and type(extractor.tolerance) is float
    assert getattr(extractor, "is_boost", None) is (True if expected == "InterpretBGLMTree" else None)
    # reads the dispatcher lacks go to the extractor, writes stay on the dispatcher
    assert dispatcher.fit == extractor.fit and dispatcher.model is model
    dispatcher.extra = 1
    assert not hasattr(extractor, "extra")
    with pytest.raises(AttributeError):
        dispatcher.effects_  # not fitted


def test_dispatcher_checks_its_arguments_first():
    subclass = type("MyXGB", (VkXGBRegressor,), {})()
    with pytest.raises(ValueError, match="^Not supported estimator.$"):
        ensemble_trees.InterpretEnsembleTree(subclass, NAMES, TYPES)
    for bad in (1000.0, True, None, np.int64(5)):
        with pytest.raises(TypeError, match=r"^Argument 'sample_size' has incorrect type \(expected int, got "):
            ensemble_trees.InterpretEnsembleTree(stand_in("VkXGBRegressor", max_depth=2), NAMES, TYPES,
                                                 sample_size=bad)
    orphan = ensemble_trees.InterpretEnsembleTree.__new__(ensemble_trees.InterpretEnsembleTree)
    with pytest.raises(AttributeError):
        orphan.fit


# ------------------------------------------------------------- walkers and records


def test_search_nodes_boxes_and_weights():
    # x1 <= 0.5 ? (x0 <= -1 ? 1 : 2) : 3 ; x1 tested again under the left branch
    tree = {"value": np.array([[[0.0]], [[0.0]], [[1.0]], [[2.0]], [[3.0]]]),
            "feature": np.array([1, 0, -2, -2, -2]), "threshold": np.array([0.5, -1.0, -2, -2, -2]),
            "children_left": np.array([1, 2, -1, -1, -1]), "children_right": np.array([4, 3, -1, -1, -1])}
    records = search_nodes(tree=tree, node_id=0, rule={}, lr=0.25)
    inf = float("inf")
    assert records == [
        {"splits": {"f1": {"upper": 0.5, "lower": -inf}, "f0": {"upper": -1.0, "lower": -inf}}, "values": 0.25},
        {"splits": {"f1": {"upper": 0.5, "lower": -inf}, "f0": {"upper": inf, "lower": -1.0}}, "values": 0.5},
        {"splits": {"f1": {"upper": inf, "lower": 0.5}}, "values": 0.75},
    ]
    assert list(records[0]["splits"]["f1"]) == ["upper", "lower"]
    assert search_nodes(tree=tree, node_id=4, rule={}, lr=1.0) == [{"splits": {}, "values": 3.0}]


@pytest.mark.parametrize("inner_missing_left, reached", [(False, True), (True, False)])
def test_search_nodes_keeps_a_leaf_only_missing_values_reach(inner_missing_left, reached):
    """x0 <= 0.5 (missing values left) ? (x0 <= 2 ? 1 : 2) : 3: the leaf (2, 0.5] holds no number; it keeps
    a record when the inner split sends missing values to it, and gets none when nothing reaches it."""
    tree = {"value": np.array([0.0, 0.0, 1.0, 2.0, 3.0]), "feature": np.array([0, 0, -2, -2, -2]),
            "threshold": np.array([0.5, 2.0, -2, -2, -2]), "children_left": np.array([1, 2, -1, -1, -1]),
            "children_right": np.array([4, 3, -1, -1, -1]),
            "missing_go_to_left": np.array([True, inner_missing_left, False, False, False])}
    records = search_nodes(tree=tree, node_id=0, rule={}, lr=1.0)
    boxes = [(r["splits"]["f0"]["lower"], r["splits"]["f0"]["upper"], r["splits"]["f0"]["missing"], r["values"])
             for r in records]
    inf = float("inf")
    assert boxes == [(-inf, 0.5, inner_missing_left, 1.0)] + [(2.0, 0.5, True, 2.0)] * reached + [(0.5, inf, False, 3.0)]


def test_lightgbm_walker_keeps_one_slope_per_feature():
    tree = {"split_feature": 2, "threshold": 1.5, "decision_type": "<=",
            "left_child": {"leaf_const": 0.5, "leaf_features": [2], "leaf_coeff": [0.25]},
            "right_child": {"split_feature": 2, "threshold": 3.0, "decision_type": "<=",
                            "left_child": {"leaf_value": 1.0},
                            "right_child": {"leaf_const": -1.0, "leaf_features": [0, 2], "leaf_coeff": [2.0, 1.0]}}}
    records = search_nodes_lgbm(tree, rule={}, lr=2.0, n_features=3)
    assert [r["splits"] for r in records] == [
        {"f2": {"upper": 1.5, "lower": -np.inf}}, {"f2": {"upper": 3.0, "lower": 1.5}},
        {"f2": {"upper": np.inf, "lower": 3.0}}]
    np.testing.assert_array_equal(records[2]["coef"], [4.0, 0.0, 2.0])
    assert [r["intercept"] for r in records] == [1.0, 2.0, -2.0]
    with pytest.raises(ValueError, match="categorical split"):
        search_nodes_lgbm({**tree, "decision_type": "=="}, n_features=3)


def linear_leaf(splits, coef, intercept):
    return {"splits": {k: {"upper": u, "lower": lo} for k, (lo, u) in splits.items()},
            "coef": np.asarray(coef, dtype=float), "intercept": intercept}


def rearranged(leaves, names):
    extractor = InterpretLGBMLinear(model=None, feature_names=names, feature_types=[NUMERICAL] * len(names),
                                    purification=False)
    extractor.effects_ = {EFFECT_NAME[1]: {}, EFFECT_NAME[2]: {}}
    extractor.intercept_ = 0.0
    extractor.leaf_nodes_ = leaves
    assert extractor._leaf_rearrangement() is None
    return extractor


def test_linear_rearrangement_worked_example():
    inf = np.inf
    leaves = [linear_leaf({"f0": (-inf, 1.0)}, [0.5], 1.0), linear_leaf({"f0": (1.0, inf)}, [-0.25], 2.0),
              linear_leaf({"f0": (-inf, 3.0)}, [0.125], 0.0), linear_leaf({"f0": (3.0, inf)}, [0.375], -1.0)]
    record = rearranged(leaves, ["x"]).effects_["main_effect"]["x"]
    assert list(record) == ["fidx", "splits", "coef", "intercept"] and record["fidx"] == [0]
    np.testing.assert_array_equal(record["splits"], [-inf, 1.0, 3.0, inf])
    np.testing.assert_array_equal(record["coef"], [0.625, -0.125, 0.125])
    np.testing.assert_array_equal(record["intercept"], [1.0, 2.0, 1.0])
    empty = rearranged([], ["x"])
    assert empty.effects_ == {"main_effect": {}, "interaction": {}}


def test_linear_pairs_are_ordered_by_feature_index():
    """Features 10 and 2 split together: one interaction 'x2 & x10' whose grid rows belong to x2, also
    when the trees split them in either order."""
    inf = np.inf
    names = [f"x{j}" for j in range(11)]
    coef = np.zeros(11)
    coef[2], coef[10] = 1.0, 3.0
    leaves = [linear_leaf({"f10": (-inf, 0.0), "f2": (-inf, 1.0)}, coef, 0.5),
              linear_leaf({"f2": (1.0, inf), "f10": (-inf, inf)}, coef * 2, -0.5)]
    effects = rearranged(leaves, names).effects_
    assert list(effects["interaction"]) == ["x2 & x10"] and effects["main_effect"] == {}
    record = effects["interaction"]["x2 & x10"]
    assert list(record) == ["fidx", "splits1", "splits2", "coef1", "coef2", "intercept"]
    assert record["fidx"] == [2, 10]
    np.testing.assert_array_equal(record["splits1"], [-inf, 1.0, inf])
    np.testing.assert_array_equal(record["splits2"], [-inf, 0.0, inf])
    np.testing.assert_array_equal(record["coef1"], [[1.0, 0.0], [2.0, 2.0]])
    np.testing.assert_array_equal(record["coef2"], [[3.0, 0.0], [6.0, 6.0]])
    np.testing.assert_array_equal(record["intercept"], [[0.5, 0.0], [-0.5, -0.5]])
    deep = [linear_leaf({"f0": (-inf, 0), "f1": (-inf, 0), "f2": (-inf, 0)}, np.zeros(3), 0.0)]
    with pytest.raises(ValueError, match="splits on 3 features"):
        rearranged(deep, names[:3])
