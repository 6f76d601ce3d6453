"""Robustness test against its floor and a pandas/NumPy loop; conformal coverage of the
reliability test on the built-in regression sets.

Workload: 100,000 rows x 20 numeric features, a histogram gradient-boosting regressor,
`diagnose_robustness` with 10 repeats at 4 noise levels (0.1, 0.2, 0.3, 0.4), "normal"
noise on every feature, metric MSE.

- velkor: `WorkspaceVazuZovod.diagnose_robustness` end to end (the unperturbed prediction,
  40 perturbed copies made in the core, predicted a few copies per call, every copy's MSE
  from one prediction matrix per level, the least robust rows, the table and the chart).
- floor: the model's own `predict` on the same 40 perturbed copies (made beforehand, not
  timed) plus one read pass over the part.
- loop: what one would write with NumPy: per level and repeat, add Gaussian noise scaled by
  each column's standard deviation, predict, score with scikit-learn's mean_squared_error.

The three run alternately; medians are reported.  The model's own threads (OpenMP) are
limited to one throughout (the machine is shared; the same predict is in all three
timings), so the ratios compare the work around the predictions.

Coverage: `diagnose_reliability` (alpha 0.1 and 0.2, calibration on half of the test part,
evaluation on the other half) for a gradient-boosting model and a linear model on
BikeSharing and CaliforniaHousing, over five random splits; the mean coverage must lie
within 2 points of 1 - alpha.

Run:  PYTHONPATH=src python bench/robustness.py [--rows 100000] [--repeat 3]
"""
import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_squared_error
from threadpoolctl import threadpool_limits

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="velkor-bench-"))

from velkor.data.workspace_dataset import WorkspaceDataset  # noqa: E402
from velkor.models.wrappers.sklearn import VkSKLearnRegressor  # noqa: E402
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod  # noqa: E402

N_FEATURES = 20
LEVELS = (0.1, 0.2, 0.3, 0.4)
REPEATS = 10


def make_suite(rows):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2 * rows, N_FEATURES))
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + X[:, 2] * X[:, 3] + rng.normal(scale=0.5, size=2 * rows)
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(N_FEATURES)])
    frame["y"] = y
    ds = WorkspaceDataset("bench")
    ds.load_dataframe(frame)
    ds.set_train_idx(np.arange(rows))
    ds.set_test_idx(np.arange(rows, 2 * rows))
    Xtr, ytr, _ = ds.get_X_y_data(dataset="train")
    model = VkSKLearnRegressor(estimator=HistGradientBoostingRegressor(max_iter=100, random_state=0), name="hgb")
    model.fit(Xtr, ytr)
    return ds, model, WorkspaceVazuZovod(ds, model, name="bench-robustness")


def velkor_run(suite):
    return suite.diagnose_robustness(n_repeats=REPEATS, noise_levels=LEVELS).table


def copies_of(X, seed=0):
    rng = np.random.default_rng(seed)
    sd = X.std(axis=0)
    return [X + rng.normal(size=X.shape) * sd * level for level in LEVELS for _ in range(REPEATS)]


def floor_run(model, X, copies):
    X.sum()
    for copy in copies:
        model.predict(copy)


def loop_run(model, X, y, seed=0):
    rng = np.random.default_rng(seed)
    sd = X.std(axis=0)
    out = {}
    for level in LEVELS:
        scores = []
        for _ in range(REPEATS):
            perturbed = X + rng.normal(size=X.shape) * sd * level
            scores.append(mean_squared_error(y, model.predict(perturbed)))
        out[level] = (np.mean(scores), np.std(scores))
    return out


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def robustness(rows, repeat):
    ds, model, suite = make_suite(rows)
    X, y, _ = ds.get_X_y_data(dataset="test")
    copies = copies_of(X)
    times = {"velkor": [], "floor": [], "loop": []}
    table = velkor_run(suite)
    loop = loop_run(model, X, y)
    for _ in range(repeat):
        times["velkor"].append(timed(lambda: velkor_run(suite)))
        times["floor"].append(timed(lambda: floor_run(model, X, copies)))
        times["loop"].append(timed(lambda: loop_run(model, X, y)))
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"diagnose_robustness, {rows:,} rows x {N_FEATURES} features, {REPEATS} repeats x {len(LEVELS)} levels")
    for level in LEVELS:
        ours = table.set_index("Noise Level").loc[level]
        print(f"  level {level}: MSE velkor {ours['MSE']:.4f} (sd {ours['Std']:.4f}), "
              f"NumPy loop {loop[level][0]:.4f} (sd {loop[level][1]:.4f})")
    for k in ("velkor", "floor", "loop"):
        print(f"  {k:7s} median {med[k]:.3f} s   (runs: {', '.join(f'{t:.3f}' for t in times[k])})")
    print(f"  velkor / floor = {med['velkor'] / med['floor']:.2f}   velkor / NumPy loop = "
          f"{med['velkor'] / med['loop']:.2f}")


def coverage():
    print("diagnose_reliability coverage on held-out rows (mean over 5 splits; calibration half of the test part)")
    for name in ("BikeSharing", "CaliforniaHousing"):
        ds = WorkspaceDataset(name)
        ds.load(name)
        ds.set_random_split(test_ratio=0.3, random_state=0)
        X, y, _ = ds.get_X_y_data(dataset="train")
        for estimator in (HistGradientBoostingRegressor(max_iter=100, random_state=0), LinearRegression()):
            model = VkSKLearnRegressor(estimator=estimator, name=type(estimator).__name__).fit(X, y)
            suite = WorkspaceVazuZovod(ds, model, name="bench-reliability")
            for alpha in (0.1, 0.2):
                values = [suite.diagnose_reliability(alpha=alpha, random_state=s).value for s in range(5)]
                cov = np.mean([v["coverage"] for v in values])
                width = np.mean([v["avg_width"] for v in values])
                ok = "within 2 points" if abs(cov - (1 - alpha)) <= 0.02 else "OUTSIDE 2 points"
                print(f"  {name:17s} {model.name:29s} alpha {alpha}: coverage {cov:.4f} "
                      f"(target {1 - alpha:.2f}, {ok}), average width {width:.4g}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with threadpool_limits(1):
        robustness(args.rows, args.repeat)
        coverage()


if __name__ == "__main__":
    main()
