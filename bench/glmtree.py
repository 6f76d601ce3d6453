"""Boosted GLM trees against LightGBM's linear trees and scikit-learn's HistGradientBoostingRegressor.

Part 1, accuracy at comparable size: on the built-in regression sets (BikeSharing, CaliforniaHousing; 80/20 split,
seed 0) the test R^2 and the fit time of
  velkor  VkGLMTreesBoostRegressor at depth 1 (its default) and depth 3 (learning rate 0.3, patience 10),
  LightGBM LGBMRegressor(linear_tree=True) with 2 leaves and with 8 leaves (max_depth 3), and at its defaults,
  scikit-learn HistGradientBoostingRegressor with 2 and 8 leaves, and at its defaults.
The velkor models stop early on their own validation share; the peers run their default 100 rounds.

Part 2, fit time on 100,000 rows x 20 features (a synthetic piecewise-linear target): velkor's default model
(depth 1, with early stopping, and with all 100 rounds) against LightGBM's linear-tree fit at its defaults and with
2 leaves, at one thread and at every core.  The floor is one pass of the rows' cross-products per round (NumPy's
X'X, the least work of a round that fits linear leaves) times 100.

Runs alternate between the fitters (`--repeat` rounds) and medians are reported; the machine is shared, so wall
times are noisy and CPU times are given beside them.

Run:  PYTHONPATH=src python bench/glmtree.py [--repeat 3] [--rows 100000]
"""
import argparse
import os
import statistics
import time

import numpy as np

from velkor.data.utils.loading import load_builtin_data
from velkor.models.glmtree import VkGLMTreesBoostRegressor


def timed(fit):
    wall, cpu = time.perf_counter(), time.process_time()
    model = fit()
    return model, time.perf_counter() - wall, time.process_time() - cpu


def r2(pred, y):
    return 1 - np.mean((pred - y) ** 2) / np.var(y)


def accuracy(repeat):
    import lightgbm as lgb
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.model_selection import train_test_split

    models = {
        "velkor GLM-tree boost, depth 1": lambda: VkGLMTreesBoostRegressor(),
        "velkor GLM-tree boost, depth 3": lambda: VkGLMTreesBoostRegressor(max_depth=3, learning_rate=0.3,
                                                                           n_epoch_no_change=10, n_estimators=300),
        "LightGBM linear_tree, 2 leaves": lambda: lgb.LGBMRegressor(linear_tree=True, num_leaves=2, verbose=-1),
        "LightGBM linear_tree, 8 leaves": lambda: lgb.LGBMRegressor(linear_tree=True, num_leaves=8, max_depth=3,
                                                                   verbose=-1),
        "LightGBM linear_tree, defaults": lambda: lgb.LGBMRegressor(linear_tree=True, verbose=-1),
        "HistGradientBoosting, 2 leaves": lambda: HistGradientBoostingRegressor(max_leaf_nodes=2, random_state=0),
        "HistGradientBoosting, 8 leaves": lambda: HistGradientBoostingRegressor(max_leaf_nodes=8, max_depth=3,
                                                                               random_state=0),
        "HistGradientBoosting, defaults": lambda: HistGradientBoostingRegressor(random_state=0),
    }
    for name in ("BikeSharing", "CaliforniaHousing"):
        df = load_builtin_data(name)
        X = df.iloc[:, :-1].to_numpy(float)
        y = df.iloc[:, -1].to_numpy(float)
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.2, random_state=0)
        times = {k: [] for k in models}
        scores = {}
        for _ in range(repeat):
            for label, make in models.items():
                model, wall, _ = timed(lambda: make().fit(Xtr, ytr))
                times[label].append(wall)
                scores[label] = r2(model.predict(Xte), yte)
        print(f"\n{name}: {len(Xtr)} training rows, {X.shape[1]} features")
        print(f"  {'model':34s} {'test R2':>8s} {'fit s':>8s}")
        for label in models:
            print(f"  {label:34s} {scores[label]:8.4f} {statistics.median(times[label]):8.3f}")


def fit_time(rows, repeat):
    import lightgbm as lgb

    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, 20))
    y = (2 * np.sin(X[:, 0]) + np.where(X[:, 1] > 0, X[:, 2], -X[:, 2]) + 0.5 * X[:, 3] * X[:, 4]
         + 0.3 * X[:, 5:10].sum(axis=1) + rng.normal(0, 0.5, rows))
    cores = os.cpu_count() or 1
    for threads in (1, cores):
        os.environ["OMP_NUM_THREADS"] = str(threads)
        fits = {
            "velkor default (early stop)": lambda: VkGLMTreesBoostRegressor().fit(X, y),
            "velkor, all 100 rounds": lambda: VkGLMTreesBoostRegressor(n_epoch_no_change=100).fit(X, y),
            "LightGBM linear_tree, defaults": lambda: lgb.LGBMRegressor(linear_tree=True, verbose=-1,
                                                                        n_jobs=threads).fit(X, y),
            "LightGBM linear_tree, 2 leaves": lambda: lgb.LGBMRegressor(linear_tree=True, num_leaves=2, verbose=-1,
                                                                        n_jobs=threads).fit(X, y),
            "floor: 100 passes of X'X": lambda: [X.T @ X for _ in range(100)],
        }
        wall = {k: [] for k in fits}
        cpu = {k: [] for k in fits}
        rounds = {}
        for _ in range(repeat):
            for label, fit in fits.items():
                model, w, c = timed(fit)
                wall[label].append(w)
                cpu[label].append(c)
                if hasattr(model, "estimators_"):
                    rounds[label] = len(model.estimators_)
        print(f"\n{rows} rows x 20 features, {threads} thread(s)")
        print(f"  {'fit':32s} {'wall s':>8s} {'CPU s':>8s}  trees kept")
        for label in fits:
            print(f"  {label:32s} {statistics.median(wall[label]):8.3f} {statistics.median(cpu[label]):8.3f}  "
                  f"{rounds.get(label, '')}")
        ratio = statistics.median(wall["velkor, all 100 rounds"]) / statistics.median(wall["LightGBM linear_tree, defaults"])
        print(f"  velkor (100 rounds) / LightGBM linear_tree (defaults), wall: {ratio:.2f}x")
    os.environ.pop("OMP_NUM_THREADS", None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args()
    accuracy(args.repeat)
    fit_time(args.rows, args.repeat)


if __name__ == "__main__":
    main()
