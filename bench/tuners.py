"""Tuners: the best cross-validated score reached for a fixed budget of candidates, against the peers a user would
otherwise run.

Workload: an RBF support-vector regressor on 2,000 standardised rows of the built-in CaliforniaHousing set, with
three parameters, log10 C in [-2, 3], log10 gamma in [-4, 0] and epsilon in [0.01, 1]; 3-fold CV (shuffled, seed 0),
metric MSE; a budget of 40 candidates (120 fits) per search.

  random  velkor ModelTuneRandomSweep (n_iter 40)       vs scikit-learn RandomizedSearchCV (n_iter 40)
  optuna  velkor ModelTuneOptuna, TPE (n_iter 40)       vs optuna's own loop: TPESampler, cross_val_score per trial
  PSO     velkor ModelTunePSO (5 particles, 4 rounds)   vs pyswarms GlobalBestPSO (5 particles, 8 rounds, same
          c1 0.3, c2 0.5, w 0.9); velkor's search scores every particle's personal best again in each round, so
          its 40 candidates cover 4 moves of the swarm where pyswarms' cover 8.

For each seed (`--seeds`) every search runs once; the table gives the median over the seeds of the best CV MSE
found and of the wall time.  Same seeds give the random searches the same candidates, so their scores must agree.

Run:  PYTHONPATH=src python bench/tuners.py [--seeds 5] [--rows 2000]
"""
import argparse
import logging
import os
import statistics
import tempfile
import time

import numpy as np
import pandas as pd
import scipy.stats as st
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.model_selection import KFold, RandomizedSearchCV, cross_val_score
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR

from velkor import DataSet
from velkor.data.utils.loading import load_builtin_data
from velkor.models.tune import ModelTuneOptuna, ModelTunePSO, ModelTuneRandomSweep
from velkor.models.tune.utils import METRIC_DICT

BUDGET = 40
LOW = np.array([-2.0, -4.0, 0.01])
HIGH = np.array([3.0, 0.0, 1.0])


class LogSVR(RegressorMixin, BaseEstimator):
    """SVR with C and gamma given by their base-10 logarithms."""

    def __init__(self, log_C=0.0, log_gamma=-1.0, epsilon=0.1, name="svr"):
        self.log_C, self.log_gamma, self.epsilon, self.name = log_C, log_gamma, epsilon, name

    def fit(self, X, y, sample_weight=None):
        self.svr_ = SVR(C=10 ** self.log_C, gamma=10 ** self.log_gamma, epsilon=self.epsilon)
        self.svr_.fit(X, y, sample_weight=sample_weight)
        return self

    def predict(self, X):
        return self.svr_.predict(X)


def data(rows):
    df = load_builtin_data("CaliforniaHousing").sample(rows, random_state=0).reset_index(drop=True)
    target = df.columns[-1]
    df[df.columns[:-1]] = StandardScaler().fit_transform(df[df.columns[:-1]])
    ds = DataSet(name="svr")
    ds.load_dataframe(df)
    ds.set_target(target)
    ds.set_random_split(test_ratio=0.01, random_state=0)  # the tuners search the "main" part
    X, y, _ = ds.get_X_y_data("main")
    return ds, np.asarray(X), np.asarray(y).ravel()


def best_mse(result):
    return float(result.table["MSE"].min())


def run(seed, ds, X, y):
    cv = KFold(3, shuffle=True, random_state=0)
    model = LogSVR()
    space = {"log_C": st.uniform(-2, 5), "log_gamma": st.uniform(-4, 4), "epsilon": st.uniform(0.01, 0.99)}
    out = {}

    def clock(label, fn):
        start = time.perf_counter()
        score = fn()
        out[label] = (score, time.perf_counter() - start)

    clock("random: velkor ModelTuneRandomSweep", lambda: best_mse(
        ModelTuneRandomSweep(ds, model).run(space, dataset="main", n_iter=BUDGET, cv=cv, random_state=seed)))
    clock("random: scikit-learn RandomizedSearchCV", lambda: -RandomizedSearchCV(
        model, space, n_iter=BUDGET, scoring=METRIC_DICT["MSE"], cv=cv, refit=False,
        random_state=seed).fit(X, y).cv_results_["mean_test_score"].max())

    import optuna
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    clock("optuna: velkor ModelTuneOptuna (TPE)", lambda: best_mse(
        ModelTuneOptuna(ds, model).run(space, dataset="main", n_iter=BUDGET, sampler="tpe",
                                       sampler_args={"seed": seed}, cv=cv)))

    def optuna_loop():
        def objective(trial):
            m = LogSVR(trial.suggest_float("log_C", -2, 3), trial.suggest_float("log_gamma", -4, 0),
                       trial.suggest_float("epsilon", 0.01, 1))
            return cross_val_score(m, X, y, cv=cv, scoring=METRIC_DICT["MSE"]).mean()

        study = optuna.create_study(direction="maximize", sampler=optuna.samplers.TPESampler(seed=seed))
        study.optimize(objective, n_trials=BUDGET)
        return -study.best_value

    clock("optuna: optuna's own TPE loop", optuna_loop)

    clock("PSO: velkor ModelTunePSO", lambda: best_mse(
        ModelTunePSO(ds, model).run({"log_C": [-2.0, 3.0], "log_gamma": [-4.0, 0.0], "epsilon": [0.01, 1.0]},
                                    dataset="main", n_iter=BUDGET // 10, n_particles=5, cv=cv, random_state=seed)))

    def pyswarms_loop():
        from pyswarms.single import GlobalBestPSO  # its reporter's logging is kept quiet by main()

        def cost(positions):
            return np.array([-cross_val_score(LogSVR(*p), X, y, cv=cv, scoring=METRIC_DICT["MSE"]).mean()
                             for p in positions])

        np.random.seed(seed)
        optimizer = GlobalBestPSO(n_particles=5, dimensions=3, options={"c1": 0.3, "c2": 0.5, "w": 0.9},
                                  bounds=(LOW, HIGH))
        best, _ = optimizer.optimize(cost, iters=BUDGET // 5, verbose=False)
        return best

    clock("PSO: pyswarms GlobalBestPSO", pyswarms_loop)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--rows", type=int, default=2000)
    args = parser.parse_args()
    # pyswarms' optimisers configure and write logging (a "report.log" in the working folder): point their
    # reporter at an empty configuration and keep the run's output to the table
    config = tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False)
    config.write("version: 1\nincremental: true\n")
    config.close()
    os.environ.setdefault("LOG_CFG", config.name)
    logging.getLogger("pyswarms").setLevel(logging.ERROR)
    ds, X, y = data(args.rows)
    runs = [run(seed, ds, X, y) for seed in range(args.seeds)]
    print(f"SVR on {len(y)} CaliforniaHousing rows, 3-fold CV, {BUDGET} candidates per search, {args.seeds} seeds")
    print(f"  {'search':42s} {'best CV MSE (median)':>21s} {'wall s (median)':>16s}")
    for label in runs[0]:
        scores = [r[label][0] for r in runs]
        times = [r[label][1] for r in runs]
        print(f"  {label:42s} {statistics.median(scores):21.4f} {statistics.median(times):16.2f}")
    same = all(abs(r["random: velkor ModelTuneRandomSweep"][0] - r["random: scikit-learn RandomizedSearchCV"][0]) < 1e-12
               for r in runs)
    print(f"  random searches agree on every seed: {same}")
    os.remove(config.name)


if __name__ == "__main__":
    main()
