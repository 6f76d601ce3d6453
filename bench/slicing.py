"""Slicing one model's predictions: velkor's slicing engine against pandas cut + groupby.

Workload: 1,000,000 rows x 20 numeric features, 10 uniform bins per feature, metric MSE;
every feature sliced alone, then one feature pair (10 x 10 cells).

velkor: what the slicing-accuracy test runs: the uniform edges of every feature
(`_get_slicing_edges`), the whole-part MSE (the threshold), then `SlicingTestBase._run` per
slicing with the MSE scorer made a segment score function; the engine gives every row its
segment in one pass, groups the rows by a counting sort while scoring all segments, and builds
the segment rows (sample positions included), the weak-segment table and the chart.  The data
part is the table's values as the dataset hands them over (`DataFrame.to_numpy`).

Reference (what one would write with pandas): per feature `pd.cut` at the same equal-width
edges with `right=False` (the last edge closed by moving it just above the maximum), then
`groupby` and scikit-learn's `mean_squared_error` per group (the pair: `groupby` on both cuts),
grouping the target and prediction columns; a second timing groups the whole table, as the
shortest code does (`frame.groupby(cut).apply(...)`).

Both sides must give identical segment sizes and MSE values.  The time of the model's own
`predict` on the same rows is reported beside them.

Run:  PYTHONPATH=src python bench/slicing.py [--rows 1000000] [--repeat 3]
"""
import argparse
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.metrics import mean_squared_error

from velkor.vazuzovod.utils.metric_tools import safe_mean_squared_error
from velkor.vazuzovod.utils.slice_base import SlicingTestBase
from velkor.vazuzovod.utils.slice_utils import _get_slicing_edges

N_FEATURES = 20
BINS = 10
PAIR = ("x0", "x1")


def make_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    names = [f"x{j}" for j in range(N_FEATURES)]
    # A data part as the dataset hands it over: its table's values (DataFrame.to_numpy).
    X = pd.DataFrame({name: rng.normal(size=rows) for name in names}).to_numpy()
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + X[:, 2] * X[:, 3] + rng.normal(scale=0.5, size=rows)
    return X, y, names


def velkor_slicing(X, y, prediction, names):
    ds = SimpleNamespace(all_feature_names=names, all_feature_types=["numerical"] * len(names))
    test = SlicingTestBase(ds, None)
    test.name = "Slicing benchmark"
    bins = _get_slicing_edges(X=X, feature_names=names, feature_types=ds.all_feature_types, method="uniform",
                              bins=BINS)
    score_func = test._get_metric_score_func(safe_mean_squared_error)
    threshold = test._evaluate_segment(score_func, np.arange(len(y)), y=y, prediction=prediction)[1]
    out = {}
    for features in [[n] for n in names] + [list(PAIR)]:
        rows, table, chart = test._run(X=X, dataset="bench", features=features, bins_dict=bins, metric="MSE",
                                       threshold=threshold, score_sign=-1, score_func=score_func, y=y,
                                       prediction=prediction, sample_weight=None)
        out[tuple(features)] = ([r["Size"] for r in rows], [r["MSE"] for r in rows])
    return out


def reference_slicing(X, y, prediction, names):
    frame = pd.DataFrame(X, columns=names)
    frame["y"] = y
    frame["pred"] = prediction
    cuts = {}
    for name in names:
        col = frame[name]
        edges = np.linspace(col.min(), col.max(), BINS + 1)
        edges[-1] = np.nextafter(edges[-1], np.inf)  # close the last bin
        cuts[name] = pd.cut(col, edges, right=False)

    def mse(group):
        return mean_squared_error(group["y"], group["pred"]) if len(group) else np.nan

    out = {}
    for features in [[n] for n in names] + [list(PAIR)]:
        groups = frame.groupby([cuts[f] for f in features], observed=False)[["y", "pred"]]
        sizes = groups.size()
        scores = groups.apply(mse).reindex(sizes.index)  # empty groups: NaN
        out[tuple(features)] = (list(sizes.to_numpy()), list(scores.to_numpy()))
    return out


def reference_whole_frame(X, y, prediction, names):
    frame = pd.DataFrame(X, columns=names)
    frame["y"] = y
    frame["pred"] = prediction

    def mse(group):
        return mean_squared_error(group["y"], group["pred"]) if len(group) else np.nan

    for features in [[n] for n in names] + [list(PAIR)]:
        cuts = []
        for name in features:
            edges = np.linspace(frame[name].min(), frame[name].max(), BINS + 1)
            edges[-1] = np.nextafter(edges[-1], np.inf)
            cuts.append(pd.cut(frame[name], edges, right=False))
        frame.groupby(cuts, observed=False).apply(mse, include_groups=False)


def timed(fn, *args, repeat=1):
    best, out = np.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    X, y, names = make_data(args.rows)
    model = HistGradientBoostingRegressor(max_iter=100, random_state=0).fit(X[:50_000], y[:50_000])
    t_predict, prediction = timed(model.predict, X, repeat=args.repeat)

    velkor_slicing(X[:1000], y[:1000], prediction[:1000], names)  # load what the first call loads
    t_velkor, ours = timed(velkor_slicing, X, y, prediction, names, repeat=args.repeat)
    t_ref, ref = timed(reference_slicing, X, y, prediction, names, repeat=1)
    t_whole, _ = timed(reference_whole_frame, X, y, prediction, names, repeat=1)

    identical = True
    worst = 0.0
    for key in ref:
        sizes, scores = ours[key]
        ref_sizes, ref_scores = ref[key]
        a, b = np.asarray(scores, float), np.asarray(ref_scores, float)
        identical &= sizes == [int(s) for s in ref_sizes] and np.array_equal(np.isnan(a), np.isnan(b))
        both = ~np.isnan(a)
        if both.any():
            worst = max(worst, float(np.max(np.abs(a[both] - b[both]) / np.maximum(1.0, np.abs(b[both])))))
            identical &= bool(np.all(a[both] == b[both]))

    print(f"rows: {args.rows:,}  features: {N_FEATURES}  bins: {BINS}  slicings: {N_FEATURES} single + 1 pair")
    print(f"model predict (HistGradientBoostingRegressor, 100 trees): {t_predict:8.3f} s")
    print(f"velkor slicing engine:                                  {t_velkor:8.3f} s")
    print(f"pandas cut + groupby(y, pred) + sklearn MSE per group: {t_ref:8.3f} s   speed-up {t_ref / t_velkor:5.1f}x")
    print(f"pandas cut + groupby(whole table) + sklearn MSE:       {t_whole:8.3f} s   speed-up {t_whole / t_velkor:5.1f}x")
    print(f"predict's share of predict + velkor slicing: {t_predict / (t_predict + t_velkor):6.1%}")
    print(f"segment sizes and MSE values identical: {identical} (largest relative difference {worst:.1e})")


if __name__ == "__main__":
    main()
