"""Hyper-parameter tuners: grid, random, particle-swarm and optuna searches, their result tables and charts."""
import json
import logging
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import scipy.stats as st
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import FitFailedWarning

from velkor import DataSet
from velkor.models.glmtree import VkGLMTreesBoostClassifier, VkGLMTreesBoostRegressor
from velkor.models.tune import (ModelTuneGridSweep, ModelTuneOptuna, ModelTunePSO, ModelTuneRandomSweep,
                                OptunaSearchCV, PSOSearchCV)
from velkor.models.tune.utils import METRIC_DICT, visualize_parallel_plot
from velkor.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

SRC = Path(__file__).resolve().parents[1] / "src"


class Slope(RegressorMixin, BaseEstimator):
    """Predicts a * x0 (or a * |x0| with kind "abs"); with y = 2.5 * x0 the best setting is a = 2.5, "lin"."""

    def __init__(self, a=1.0, kind="lin", name="slope"):
        self.a, self.kind, self.name = a, kind, name

    def fit(self, X, y, sample_weight=None):
        if not np.isfinite(self.a) or self.a < 0:
            raise ValueError("a must be a finite number >= 0")
        self.fitted_ = True
        return self

    def predict(self, X):
        x = np.asarray(X)[:, 0]
        return self.a * (x if self.kind == "lin" else np.abs(x))


@pytest.fixture(scope="module")
def slope_data():
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(300, 2)), columns=["x0", "x1"])
    df["y"] = 2.5 * df["x0"]
    ds = DataSet(name="slope")
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds


@pytest.fixture(scope="module")
def binary_data():
    rng = np.random.default_rng(1)
    df = pd.DataFrame(rng.normal(size=(600, 3)), columns=["a", "b", "c"])
    df["y"] = (df["a"] + 0.5 * rng.normal(size=600) > 0).astype(int)
    ds = DataSet(name="binary")
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds


def axes_of(chart):
    return {a["name"]: a for a in chart["parallelAxis"]}


# ------------------------------------------------------------------------------------- grid sweep

def test_grid_sweep_result_table_and_charts(slope_data):
    model = Slope()
    grid = {"a": [1.0, 2.5, 4.0], "kind": ["lin", "abs"]}
    result = ModelTuneGridSweep(slope_data, model).run(grid, metric=["MSE", "MAE"], cv=3)
    assert (result.key, result.data, result.model) == ("model_tune_grid_sweep", "slope", "slope")
    assert list(result.inputs) == ["cv", "dataset", "error_score", "metric", "n_jobs", "param_grid"]
    assert result.inputs["param_grid"] is grid and np.isnan(result.inputs["error_score"])
    table = result.table
    assert list(table.columns) == ["a", "kind", "MSE", "MAE", "MSE_rank", "MAE_rank", "Time"]
    assert table.iloc[0][["a", "kind"]].tolist() == [2.5, "lin"] and table["MSE"].iloc[0] == pytest.approx(0)
    assert list(table["MSE_rank"]) == sorted(table["MSE_rank"])
    # the table reads losses as positive, the raw results keep the scorers' sign; row labels are candidate numbers
    np.testing.assert_allclose(table["MSE"].sort_index(), -result.value["mean_test_MSE"])
    assert sorted(table.index) == list(range(6)) and result.value["params"][table.index[0]] == {"a": 2.5, "kind": "lin"}
    assert list(result.options) == [("a", "MSE"), ("a", "MAE"), ("kind", "MSE"), ("kind", "MAE"), "parallel"]
    assert result.options[("a", "MSE")]["title"]["text"] == "HPO (Grid Search)"
    axes = axes_of(result.options["parallel"])
    assert axes["kind"]["type"] == "category" and axes["kind"]["data"] == ["lin", "abs"]
    assert axes["a"]["type"] == "value" and axes["a"]["min"] is None and axes["a"]["scale"]
    assert not hasattr(model, "fitted_")  # the search fitted clones only


def test_grid_sweep_default_and_single_metric(slope_data):
    tuner = ModelTuneGridSweep(slope_data, Slope())
    default = tuner.run({"a": [2.0, 3.0]}, cv=2)
    assert list(default.table.columns) == ["a", "MSE", "MSE_rank", "Time"] and default.inputs["metric"] is None
    named = tuner.run({"a": [2.0, 3.0]}, metric="MSE", cv=2)
    listed = tuner.run({"a": [2.0, 3.0]}, metric=["MSE"], cv=2)
    pd.testing.assert_frame_equal(named.table.drop(columns="Time"), listed.table.drop(columns="Time"))


class Dict(dict):
    pass


@pytest.mark.parametrize("args, message", [
    ({"param_grid": Dict(a=[1.0])}, "'param_grid' has incorrect type (expected dict, got Dict)"),
    ({"param_grid": [{"a": [1.0]}]}, "'param_grid' has incorrect type (expected dict, got list)"),
    ({"param_grid": {"a": [1.0]}, "dataset": None}, "'dataset' has incorrect type (expected str, got NoneType)"),
    ({"param_grid": {"a": [1.0]}, "n_jobs": True}, "'n_jobs' has incorrect type (expected int, got bool)"),
])
def test_grid_sweep_checks_argument_types(slope_data, args, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ModelTuneGridSweep(slope_data, Slope()).run(**args)


def test_grid_sweep_errors_and_error_score(slope_data):
    tuner = ModelTuneGridSweep(slope_data, Slope())
    with pytest.raises(KeyError, match="RMSLE"):
        tuner.run({"a": [1.0]}, metric="RMSLE")
    with pytest.raises(ValueError, match="a must be a finite number"):
        tuner.run({"a": [1.0, -1.0]}, cv=2, error_score="raise")
    with pytest.warns(FitFailedWarning):
        scored = tuner.run({"a": [2.5, -1.0]}, cv=2, error_score=-7.0)
    assert scored.value["mean_test_MSE"][1] == -7.0 and scored.table.loc[1, "MSE"] == 7.0


# ----------------------------------------------------------------------------------- random sweep

def test_random_sweep_samples_with_its_seed(slope_data):
    tuner = ModelTuneRandomSweep(slope_data, Slope())
    space = {"a": st.uniform(0, 5), "kind": ["lin", "abs"]}
    first = tuner.run(space, n_iter=12, cv=2)
    again = tuner.run(space, n_iter=12, cv=2)
    assert first.key == "model_tune_random_sweep" and len(first.table) == 12
    pd.testing.assert_frame_equal(first.table.drop(columns="Time"), again.table.drop(columns="Time"))
    assert list(first.inputs) == ["cv", "dataset", "error_score", "metric", "n_iter", "n_jobs", "param_distributions",
                                  "random_state"]
    axes = axes_of(first.options["parallel"])
    assert axes["a"]["type"] == "value" and axes["kind"]["type"] == "category"
    best = first.table.iloc[0]
    assert best["kind"] == "lin" and abs(best["a"] - 2.5) < 0.6
    assert first.options[("a", "MSE")]["title"]["text"] == "HPO (Random Search)"
    with pytest.raises(ValueError):
        tuner.run({"a": [2.5, -1.0]}, n_iter=2, cv=2, error_score="raise")


@pytest.mark.parametrize("args, name, got", [
    ({"n_iter": None}, "n_iter", "NoneType"), ({"n_iter": 10.0}, "n_iter", "float"),
    ({"random_state": None}, "random_state", "NoneType"), ({"n_iter": np.int64(3)}, "n_iter", "numpy.int64"),
])
def test_random_sweep_checks_argument_types(slope_data, args, name, got):
    with pytest.raises(TypeError, match=rf"'{name}' has incorrect type \(expected int, got {got}\)"):
        ModelTuneRandomSweep(slope_data, Slope()).run({"a": [1.0]}, **args)


# ---------------------------------------------------------------------------------- particle swarm

def test_pso_box_layout_and_decoding():
    search = PSOSearchCV(Slope(), {"max_depth": [1, 5], "eta": [0.01, 1.0], "tree_method": ["exact", "approx", "hist"]},
                         param_types={"max_depth": "int", "tree_method": "categorical"})
    assert search.dimensions == 3 and [list(i) for i in search.index_list] == [[0], [1], [2]]
    np.testing.assert_array_equal(search.bounds[0], [1, 0.01, -0.5])
    np.testing.assert_array_equal(search.bounds[1], [5, 1.0, 2.5])
    assert search.options == {"c1": 0.3, "c2": 0.5, "w": 0.9}
    rows = np.array([[5.7, 0.5, -3], [2.5, 2.0, 0.5], [3.5, 0.3, 1.5], [0.2, 0.3, 7]])
    decoded = search._get_params(rows)
    assert [d["max_depth"] for d in decoded] == [5, 2, 4, 1] and type(decoded[0]["max_depth"]) is int
    assert [d["tree_method"] for d in decoded] == ["exact", "exact", "hist", "hist"]
    assert decoded[1]["eta"] == 1.0 and type(decoded[0]["eta"]) is float
    two = PSOSearchCV(Slope(), {"c": ["a", "b"], "v": [1, 2.5]}, param_types={"c": "categorical", "v": "categorical"})
    assert [d["c"] for d in two._get_params(np.array([[1.5, 0], [9, 0], [0.5, 0]]))] == ["b", "b", "a"]
    assert [d["v"] for d in two._get_params(np.array([[0, 0.0], [0, 1.0]]))] == [1.0, 2.5]
    vec = PSOSearchCV(Slope(), {"w": [np.zeros(6), np.ones(6)], "n": [np.zeros(1), np.full(1, 9)]},
                      param_types={"n": "int"})
    assert vec.dimensions == 7 and vec.param_types == {"n": "int"}
    out = vec._get_params(np.full((1, 7), 3.3))[0]
    assert out["w"].shape == (6,) and (out["w"] == 1).all() and out["n"] == 3
    assert PSOSearchCV(Slope(), {"a": [100, 200]}).param_types == {}
    assert PSOSearchCV(Slope(), {"a": [100, 200]})._get_params(np.array([[250.0]]))[0]["a"] == 200.0
    assert PSOSearchCV(Slope(), {"a": [0, 1]}, param_types={"a": "float"})._get_params(np.array([[0.25]]))[0]["a"] == 0.25
    with pytest.raises(ValueError, match="the types are \"float\", \"int\" and \"categorical\""):
        PSOSearchCV(Slope(), {"a": [0, 1]}, param_types={"a": "double"})


def test_pso_search_evaluates_two_blocks_per_iteration(capsys):
    X = np.random.default_rng(2).normal(size=(60, 1))
    search = PSOSearchCV(Slope(), {"a": [0.0, 5.0]}, n_iter=3, n_particles=4, scoring={"MSE": METRIC_DICT["MSE"]},
                         refit=False, cv=2, random_state=0, verbose=1)
    search.fit(X, 2.5 * X[:, 0])
    params = search.cv_results_["params"]
    assert len(params) == 24 and params[4:8] == params[0:4]
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("PSO")]
    assert lines == ["PSO iteration 0.", "PSO iteration 1.", "PSO iteration 2."]
    again = PSOSearchCV(Slope(), {"a": [0.0, 5.0]}, n_iter=3, n_particles=4, scoring={"MSE": METRIC_DICT["MSE"]},
                        refit=False, cv=2, random_state=0).fit(X, 2.5 * X[:, 0])
    assert again.cv_results_["params"] == params


class Blank(Slope):
    def predict(self, X):
        return np.full(len(X), np.nan)


def test_pso_search_survives_scores_that_are_not_numbers():
    X = np.random.default_rng(3).normal(size=(40, 1))
    search = PSOSearchCV(Blank(), {"a": [1.0, 5.0]}, n_iter=2, n_particles=3, scoring={"MSE": METRIC_DICT["MSE"]},
                         refit=False, cv=2, random_state=0)
    with pytest.warns(UserWarning, match="Scoring failed"):  # every candidate scores NaN: no best position
        search.fit(X, X[:, 0])
    assert len(search.cv_results_["params"]) == 12 and np.isnan(search.cv_results_["mean_test_MSE"]).all()


def test_pso_tuner_table_and_charts(slope_data):
    result = ModelTunePSO(slope_data, Slope()).run({"a": [0.0, 5.0], "kind": ["lin", "abs"]}, {"kind": "categorical"},
                                                  n_iter=25, n_particles=8, metric="MAE", cv=2)
    assert result.key == "model_tune_pso" and result.inputs["metric"] == "MAE"
    assert list(result.inputs) == ["cv", "dataset", "error_score", "metric", "n_iter", "n_jobs", "n_particles",
                                   "param_bounds", "param_types", "random_state"]
    assert list(result.table.columns) == ["a", "kind", "MAE", "MAE_rank", "mean_fit_time"]
    best = result.table.iloc[0]
    assert best["kind"] == "lin" and abs(best["a"] - 2.5) < 0.1 and result.table.index[0] in range(400)
    assert list(result.options) == [("a", "MAE"), ("kind", "MAE"), "parallel"]
    assert axes_of(result.options["parallel"])["kind"]["data"] == ["lin", "abs"]
    with pytest.raises(TypeError, match=r"'n_particles' has incorrect type \(expected int, got numpy.int64\)"):
        ModelTunePSO(slope_data, Slope()).run({"a": [0.0, 5.0]}, n_particles=np.int64(3))


@pytest.mark.parametrize("kwargs, message", [
    ({"n_iter": 0}, "n_iter must be at least 1, got 0"),  # was an IndexError of an empty search
    ({"n_particles": 0}, "n_particles must be at least 1, got 0"),
    ({"n_particles": 10 ** 9}, "n_particles must be at most 10000, got 1000000000"),
    ({"n_iter": 2 ** 63}, "n_iter must be at most 10000, got 9223372036854775808"),
])
def test_pso_swarm_sizes_are_checked(slope_data, kwargs, message):
    with pytest.raises(ValueError, match="^%s$" % message):
        ModelTunePSO(slope_data, Slope()).run({"a": [0.0, 5.0]}, cv=2, **kwargs)
    X = np.random.default_rng(2).normal(size=(20, 1))
    with pytest.raises(ValueError, match="^%s$" % message):
        PSOSearchCV(Slope(), {"a": [0.0, 5.0]}, scoring={"MSE": METRIC_DICT["MSE"]}, refit=False, cv=2,
                    **kwargs).fit(X, X[:, 0])


def test_pso_tuner_skips_charts_of_vector_parameters(slope_data):
    class Vector(Slope):
        def __init__(self, a=1.0, kind="lin", name="slope", w=None):
            super().__init__(a, kind, name)
            self.w = w

    result = ModelTunePSO(slope_data, Vector()).run({"a": [0.0, 5.0], "w": [np.zeros(2), np.ones(2)]}, n_iter=1,
                                                   n_particles=2, cv=2)
    assert list(result.options) == [("a", "MSE"), "parallel"]


def run_python(code, cwd):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True,
                          env={"PYTHONPATH": str(SRC), "PATH": "/usr/bin:/bin", "MLFLOW_HOME": str(cwd / "store")})
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.parametrize("existing", [True, False])
def test_pso_module_leaves_logging_and_the_working_folder_alone(tmp_path, existing):
    if existing:
        (tmp_path / "report.log").write_text("the user's own log\n")
    done = run_python("""
        import logging, numpy as np
        mine = logging.getLogger("mine")
        handler = logging.StreamHandler()
        handler.name = "file_default"
        logging.getLogger().addHandler(handler)
        from velkor.models.tune.pso import PSOSearchCV
        from velkor.models.tune.utils import METRIC_DICT
        from sklearn.linear_model import Ridge
        X = np.arange(40.0).reshape(20, 2)
        PSOSearchCV(Ridge(), {"alpha": [0.1, 1.0]}, n_iter=1, n_particles=2, scoring={"MSE": METRIC_DICT["MSE"]},
                    refit=False, cv=2).fit(X, X[:, 0])
        root = logging.getLogger()
        assert root.handlers == [handler], root.handlers
        assert root.level == logging.WARNING and not mine.disabled
        print("ok")
    """, tmp_path)
    assert done.stdout.strip() == "ok" and done.stderr == ""
    assert (tmp_path / "report.log").exists() is existing
    if existing:
        assert (tmp_path / "report.log").read_text() == "the user's own log\n"


# ------------------------------------------------------------------------------------------ optuna

def test_optuna_search_suggestions():
    optuna = pytest.importorskip("optuna")
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    X = np.random.default_rng(4).normal(size=(50, 1))
    space = {"a": st.uniform(0, 5), "kind": ["lin", "abs"], "n": st.randint(1, 10), "lr": st.loguniform(1e-4, 1.0)}

    class Extra(Slope):
        def __init__(self, a=1.0, kind="lin", name="slope", n=1, lr=0.1):
            super().__init__(a, kind, name)
            self.n, self.lr = n, lr

    search = OptunaSearchCV(Extra(), space, optuna.samplers.RandomSampler(seed=0), n_iter=12,
                            scoring={"MSE": METRIC_DICT["MSE"], "MAE": METRIC_DICT["MAE"]}, refit=False, cv=2)
    assert (search.study, search.best_params_, search.best_score_) == (None, None, None)
    search.fit(X, 2.5 * X[:, 0])
    params = search.cv_results_["params"]
    assert len(params) == 12 and all(1e-5 <= p["a"] <= 5 * 0.99999 for p in params)
    assert {type(p["n"]) for p in params} == {int} and all(1 <= p["n"] <= 9 for p in params)
    assert search.best_score_ == pytest.approx(np.nanmax(search.cv_results_["mean_test_MSE"]))
    distributions = search.study.trials[0].distributions
    assert distributions["lr"].log and not distributions["a"].log  # log-uniform on the log scale
    first = search.study
    search.fit(X, 2.5 * X[:, 0])
    assert search.study is not first
    with pytest.raises(ValueError, match=r"Unsupported parameter type for a: <class 'tuple'>"):
        OptunaSearchCV(Slope(), {"a": (1.0, 2.0)}, optuna.samplers.RandomSampler(), n_iter=2,
                       scoring={"MSE": METRIC_DICT["MSE"]}, refit=False, cv=2).fit(X, X[:, 0])


def test_optuna_tuner_finds_the_optimum_and_checks_its_samplers(slope_data):
    optuna = pytest.importorskip("optuna")
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    tuner = ModelTuneOptuna(slope_data, Slope())
    args = {"seed": 0}
    space = {"a": st.uniform(0, 5), "kind": ["lin", "abs"]}
    result = tuner.run(space, n_iter=25, sampler="tpe", sampler_args=args, cv=2)
    assert args == {"seed": 0} and result.inputs["sampler_args"] is args and result.key == "model_tune_optuna"
    assert list(result.table.columns) == ["a", "kind", "MSE", "MSE_rank", "mean_fit_time"]
    best = result.table.iloc[0]
    assert best["kind"] == "lin" and abs(best["a"] - 2.5) < 0.3
    again = tuner.run(space, n_iter=25, sampler="tpe", sampler_args={"seed": 0}, cv=2)
    pd.testing.assert_frame_equal(result.table.drop(columns="mean_fit_time"), again.table.drop(columns="mean_fit_time"))
    grid = tuner.run({"a": [1.0, 2.5]}, sampler="grid", sampler_args={"search_space": {"a": [1.0, 2.5]}}, cv=2)
    assert sorted(grid.table["a"]) == [1.0, 2.5]  # the grid is exhausted after its two points
    with pytest.raises(ValueError, match=r"The \"grid\" sampler needs its search space"):
        tuner.run({"a": [1.0]}, sampler="grid")
    with pytest.raises(ValueError, match="Unknown sampler 'annealing'"):
        tuner.run({"a": [1.0]}, sampler="annealing")
    with pytest.raises(TypeError, match=r"'sampler' has incorrect type \(expected str, got NoneType\)"):
        tuner.run({"a": [1.0]}, sampler=None)
    with pytest.raises(TypeError, match=r"'sampler_args' has incorrect type \(expected dict, got Dict\)"):
        tuner.run({"a": [1.0]}, sampler_args=Dict())


@pytest.mark.parametrize("sampler, args", [
    ("grid", {"search_space": {"a": [1.0, 2.5, 4.0]}}),
    ("random", {"seed": 0}),
    ("tpe", {"seed": 0}),
    ("cma-es", {"seed": 0}),  # needs the cmaes package
    ("gp", {"seed": 0}),
    ("qmc", {"seed": 0}),
])
def test_every_sampler_runs_its_trials(slope_data, sampler, args):
    optuna = pytest.importorskip("optuna")
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    result = ModelTuneOptuna(slope_data, Slope()).run({"a": st.uniform(0, 5)} if sampler != "grid" else
                                                      {"a": [1.0, 2.5, 4.0]}, n_iter=3, sampler=sampler,
                                                      sampler_args=args, cv=2)
    assert len(result.table) == 3 and result.table["a"].between(0, 5).all()


def test_optuna_missing_prints_its_line_and_returns_none(slope_data, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "optuna", None)  # the import fails
    tuner = ModelTuneOptuna(slope_data, Slope())
    with pytest.raises(TypeError):
        tuner.run({"a": [1.0]}, n_iter=True)
    assert capsys.readouterr().out == ""
    assert tuner.run({"a": [1.0]}) is None
    assert capsys.readouterr().out == 'This API requires optuna. Please run "pip install optuna" in terminal.\n'


# ------------------------------------------------------------------------------ utilities, models

def test_metric_table_covers_the_task_metrics_with_their_signs(binary_data):
    assert set(REGRESSION_METRICS + CLASSIFICATION_METRICS) <= set(METRIC_DICT)
    signs = {name: METRIC_DICT[name]._sign for name in METRIC_DICT}
    assert signs == {"MSE": -1, "MAE": -1, "R2": 1, "AUC": 1, "ACC": 1, "F1": 1, "LogLoss": -1, "Brier": -1}
    X, y, _ = binary_data.get_X_y_data("test")
    model = VkGLMTreesBoostClassifier(n_estimators=5).fit(*binary_data.get_X_y_data("train")[:2])
    assert 0.5 < METRIC_DICT["AUC"](model, X, y) <= 1 and METRIC_DICT["LogLoss"](model, X, y) < 0


def test_parallel_chart_reads_the_candidates():
    results = {
        "params": [{"a": 1, "kind": "lin", "fixed": "[1, 2]"}, {"a": 3, "kind": "abs", "fixed": "[1, 2]"},
                   {"a": 2, "kind": "lin", "fixed": "[1, 2]"}],
        "mean_test_MSE": np.array([-1.0, np.nan, -0.5]),
        "mean_test_R2": np.array([0.2, 0.1, 0.9]),
    }
    chart = visualize_parallel_plot(search_result=results, categorical_params_dict={"kind": ["abs", "lin"]},
                                    metric_list=["MSE", "R2"], index=True, figsize=(8, 5))
    json.dumps(chart, allow_nan=False)
    assert [a["name"] for a in chart["parallelAxis"]] == ["index", "a", "kind", "fixed", "MSE", "R2"]
    assert all({"name", "min", "max"} <= set(a) for a in chart["parallelAxis"])
    axes = axes_of(chart)
    assert axes["kind"]["data"] == ["abs", "lin"] and axes["fixed"]["data"] == ["[1, 2]"]
    assert axes["a"]["minInterval"] == 1 and "minInterval" not in axes["MSE"]
    assert (chart["visualMap"]["min"], chart["visualMap"]["max"]) == (0.5, 1.0)
    assert chart["series"][0]["data"] == [[0, 1, "lin", "[1, 2]", 1.0, 0.2], [1, 3, "abs", "[1, 2]", None, 0.1],
                                          [2, 2, "lin", "[1, 2]", 0.5, 0.9]]
    assert chart["visualMap"]["dimension"] == 4 and chart["figsize"] == {"width": 8, "height": 5}
    assert "style" in chart and not chart["auto_size"]
    plain = visualize_parallel_plot(search_result=results, index=False)
    assert [a["name"] for a in plain["parallelAxis"]] == ["a", "kind", "fixed", "MSE", "R2"]


def test_boosted_glm_tree_is_tuned_like_any_model(binary_data):
    model = VkGLMTreesBoostClassifier(name="bglm", n_estimators=5)
    result = ModelTuneGridSweep(binary_data, model).run({"max_depth": [0, 1], "reg_lambda": [0.0, 1.0]}, cv=2)
    assert list(result.table.columns) == ["max_depth", "reg_lambda", "AUC", "AUC_rank", "Time"]
    assert result.model == "bglm" and (result.table["AUC"] > 0.5).all() and not hasattr(model, "estimators_")


class ThreadsNoted(Slope):
    """A Slope that notes the thread counts of the loaded thread pools (BLAS, OpenMP) while it fits."""

    seen = []

    def fit(self, X, y, sample_weight=None):
        from threadpoolctl import threadpool_info

        ThreadsNoted.seen.append({pool["num_threads"] for pool in threadpool_info()})
        return super().fit(X, y, sample_weight=sample_weight)


@pytest.mark.parametrize("tune", [
    lambda ds: ModelTuneGridSweep(ds, ThreadsNoted()).run({"a": [1.0, 2.5]}, cv=2),
    lambda ds: ModelTuneRandomSweep(ds, ThreadsNoted()).run({"a": st.uniform(0, 5)}, n_iter=2, cv=2),
    lambda ds: ModelTunePSO(ds, ThreadsNoted()).run({"a": [0.0, 5.0]}, n_iter=2, n_particles=2, cv=2),
    lambda ds: ModelTuneOptuna(ds, ThreadsNoted()).run({"a": st.uniform(0, 5)}, n_iter=2, cv=2),
], ids=["grid", "random", "pso", "optuna"])
def test_candidates_fit_on_the_cpus_the_packages_workers_would_take(slope_data, monkeypatch, tune):
    # On a busy machine, a library pool of one thread per core spins against the other processes: the
    # candidates' fits get the package's own share (OMP_NUM_THREADS here), and the pools are as they were after.
    from threadpoolctl import threadpool_info

    before = [pool["num_threads"] for pool in threadpool_info()]
    ThreadsNoted.seen = []
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    tune(slope_data)
    assert ThreadsNoted.seen and all(threads == {1} for threads in ThreadsNoted.seen)
    assert [pool["num_threads"] for pool in threadpool_info()] == before
