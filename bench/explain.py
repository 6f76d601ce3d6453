"""Grid-based explanations: accumulated local effects and partial dependence, side by side.

ALE.  velkor's `ale` routine (velkor.vazuzovod.explain.PyALE) against a straightforward
NumPy/pandas implementation of the same definition, written below (`reference_ale`): the
quantile grid of the feature, each row scored at both ends of its interval (two copies of
the table), the mean difference per interval, accumulated and centred.  It is written the
way pandas-based ALE packages (PyALE, alibi) compute it; those packages are not dependencies
of velkor and are not installed here, so they are not timed.  Both score the same model on
data frames, on the same grid; their values must agree to 1e-9 on the linear model.

PDP.  velkor's `partial_dependence` (velkor.vazuzovod.explain.pdp) against scikit-learn's
`partial_dependence` with method="brute", same grid (percentiles (0, 1), same resolution);
values must agree.

Floor.  The time of one call of the model's `predict` on as many rows as the method must
score (2 x rows per feature for ALE, rows x grid points for PDP): no method that scores the
model on those rows can be faster.  "x floor" says how far each method is from it.

Threads.  The numeric libraries (BLAS, OpenMP) run on one thread by default (--threads), so
that the comparison does not depend on how busy the machine is: on a loaded machine a
multi-threaded matrix product of a few thousand rows can take ten times as long as on one
thread, whoever calls it.

Run:  PYTHONPATH=src python bench/explain.py [--rows 100000] [--features 20] [--repeat 3] [--threads 1]
"""
import argparse
import time

import numpy as np
import pandas as pd
from sklearn.inspection import partial_dependence as sk_partial_dependence
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor
from threadpoolctl import threadpool_limits

from velkor.vazuzovod.explain.pdp import partial_dependence
from velkor.vazuzovod.explain.PyALE import ale

try:  # compared with when installed; not a dependency of velkor
    from PyALE import ale as pyale
except ImportError:
    pyale = None

GRID = 20


def make_data(rows, features, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, features))
    beta = rng.normal(size=features)
    y = X @ beta + np.sin(2 * X[:, 0]) * X[:, 1] + rng.normal(scale=0.3, size=rows)
    return pd.DataFrame(X, columns=[f"x{j}" for j in range(features)]), y


def reference_ale(df, predict, feature, grid_size):
    """One numerical feature's ALE by its definition, with NumPy and pandas."""
    x = df[feature]
    grid = np.unique(np.quantile(x, np.linspace(0, 1, grid_size + 1)))
    interval = np.clip(np.searchsorted(grid, x.to_numpy(), side="left"), 1, len(grid) - 1)
    lower, upper = df.copy(), df.copy()
    lower[feature] = grid[interval - 1]
    upper[feature] = grid[interval]
    delta = pd.Series(predict(upper) - predict(lower))
    local = delta.groupby(interval).agg(["mean", "size"]).reindex(range(1, len(grid)), fill_value=0)
    effect = np.concatenate([[0.0], local["mean"].cumsum().to_numpy()])
    size = local["size"].to_numpy()
    centre = np.sum(size * (effect[:-1] + effect[1:]) / 2) / size.sum()
    return pd.DataFrame({"eff": effect - centre}, index=pd.Index(grid, name=feature))


def best_of(repeat, fn):
    best, out = np.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def side_by_side(repeat, ours, theirs):
    """Best times of both, run alternately so that both meet the same machine load."""
    best = [np.inf, np.inf]
    out = [None, None]
    for _ in range(repeat):
        for k, fn in enumerate((ours, theirs)):
            start = time.perf_counter()
            out[k] = fn()
            best[k] = min(best[k], time.perf_counter() - start)
    return best[0], out[0], best[1], out[1]


def floor_time(predict, df, rows, repeat):
    """predict on `rows` rows (copies of df's rows), the table built beforehand."""
    take = np.resize(np.arange(len(df)), rows)
    table = df.iloc[take].reset_index(drop=True)
    return best_of(repeat, lambda: predict(table))[0]


def row(case, ours, theirs, floor, diff):
    print(f"{case:<44} {ours:9.4f} {theirs:10.4f} {theirs / ours:8.1f}x {ours / floor:8.2f} {theirs / floor:8.2f}"
          f" {diff:10.1e}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=1, help="threads of BLAS and OpenMP (0: the libraries' default)")
    args = ap.parse_args()
    if args.threads > 0:
        with threadpool_limits(args.threads):
            run(args)
    else:
        run(args)


def run(args):
    df, y = make_data(args.rows, args.features)
    n, p = args.rows, args.features
    models = {
        "linear": LinearRegression().fit(df, y),
        "tree": DecisionTreeRegressor(max_depth=10, random_state=0).fit(df, y),
    }
    print(f"{n} rows, {p} features, grid {GRID}; best of {args.repeat}; threads {args.threads or 'default'}; "
          "times in seconds")
    print("reference: ALE - the NumPy/pandas implementation below, and PyALE when it is installed"
          f" ({'installed' if pyale is not None else 'not installed'});"
          " PDP - scikit-learn's partial_dependence (brute)")
    print("x floor: time / (one predict call on the rows the method scores)")
    print(f"{'case':<44} {'velkor':>9} {'reference':>10} {'speed-up':>9} {'x floor':>8} {'ref x fl':>8}"
          f" {'max |diff|':>10}")
    for label, est in models.items():
        predict = est.predict
        # ALE of one feature.
        t_ours, ours, t_ref, ref = side_by_side(
            args.repeat, lambda: ale(X=df, predict_func=predict, feature=["x0"], feature_type="numerical", grid_size=GRID),
            lambda: reference_ale(df, predict, "x0", GRID))
        assert np.array_equal(ours.index.to_numpy(), ref.index.to_numpy())
        diff = np.max(np.abs(ours["eff"].to_numpy() - ref["eff"].to_numpy()))
        if label == "linear":
            assert diff < 1e-9, diff
        fl = floor_time(predict, df, 2 * n, args.repeat)
        row(f"ALE x0, {label} model (reference: NumPy/pandas)", t_ours, t_ref, fl, diff)

        # ALE of every feature, one after the other.
        names = list(df.columns)
        reps = max(1, args.repeat - 1)
        t_ours, ours, t_ref, ref = side_by_side(
            reps, lambda: [ale(X=df, predict_func=predict, feature=[f], feature_type="numerical", grid_size=GRID)
                           for f in names],
            lambda: [reference_ale(df, predict, f, GRID) for f in names])
        diff = max(np.max(np.abs(a["eff"].to_numpy() - b["eff"].to_numpy())) for a, b in zip(ours, ref))
        if label == "linear":
            assert diff < 1e-9, diff
        row(f"ALE all {p} features, {label} model", t_ours, t_ref, p * fl, diff)

        # PyALE itself, when it is installed (it is not a dependency of velkor).
        if pyale is not None:
            def theirs_one(feature):
                return pyale(X=df, model=est, feature=[feature], feature_type="continuous", grid_size=GRID,
                             include_CI=False, plot=False)
            t_ours, ours, t_ref, ref = side_by_side(
                args.repeat, lambda: ale(X=df, predict_func=predict, feature=["x0"], feature_type="numerical",
                                         grid_size=GRID),
                lambda: theirs_one("x0"))
            diff = (np.max(np.abs(ours["eff"].to_numpy() - ref["eff"].to_numpy()))
                    if len(ours) == len(ref) else float("nan"))
            row(f"ALE x0, {label} model (reference: PyALE)", t_ours, t_ref, fl, diff)
            t_ours, _, t_ref, _ = side_by_side(
                reps, lambda: [ale(X=df, predict_func=predict, feature=[f], feature_type="numerical", grid_size=GRID)
                               for f in names],
                lambda: [theirs_one(f) for f in names])
            row(f"ALE all {p} features, {label} (PyALE)", t_ours, t_ref, p * fl, float("nan"))

        # Partial dependence of one feature and of a pair (on fewer rows: 400 grid points each).
        for feats, points in ((["x0"], GRID), (["x0", "x1"], GRID * GRID)):
            sub = df.iloc[: min(n, 4_000_000 // points)]
            t_ours, ours, t_sk, theirs = side_by_side(
                args.repeat, lambda: partial_dependence(sub, predict, feats, grid_resolution=GRID),
                lambda: sk_partial_dependence(est, sub, feats, grid_resolution=GRID, percentiles=(0, 1), method="brute"))
            for a, b in zip(ours["grid_values"], theirs["grid_values"]):
                assert np.allclose(a, b, rtol=1e-12, atol=0)
            diff = np.max(np.abs(ours["average"] - theirs["average"][0]))
            assert diff < 1e-9 * max(1.0, np.max(np.abs(theirs["average"]))), diff
            fl = floor_time(predict, sub, len(sub) * points, args.repeat)
            row(f"PDP {', '.join(feats)} ({len(sub)} rows), {label} (ref: sklearn)", t_ours, t_sk, fl, diff)


if __name__ == "__main__":
    main()
