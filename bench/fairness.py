"""Fairness: the probability cut-off sweep of unfairness mitigation by thresholds against NumPy,
and the adverse impact ratio against fairlearn.

Workload: 1,000,000 rows (a class-1 probability, a binary group, a binary target), 1,000
cut-offs; fairness metric AIR (protected group 1, reference group 0), performance metric ACC.

velkor: `MitigateUnFairThresholds.run` on a dataset and a model whose `predict_proba` returns
the probability column: the probabilities are predicted once, sorted once, and every cut-off's
group rates and accuracy are read from cumulative sums over the sorted rows.  The whole run is
timed: reading the data part, predicting, parsing the groups, the sweep, the tables and charts.

NumPy (what one would write): for every cut-off, the labels `p > c`, each group's share of
favourable labels, their ratio, and the accuracy `(labels == y).mean()`.
Floor: the model's own `predict_proba` on the rows plus one read pass over the columns.

fairlearn: `MetricFrame(metrics=selection_rate, ..., sensitive_features=group)` per cut-off,
AIR = rate of group 1 / rate of group 0.  It is timed on `--fairlearn-cutoffs` cut-offs and the
time per cut-off is reported with its extrapolation to the whole grid.

Checks: every cut-off's AIR and accuracy identical to NumPy's (bit for bit), and the AIR and the
selection rates of every group agree with fairlearn's on the cut-offs it ran.  Runs alternate
(`--repeat` rounds) and medians are reported.

Run:  PYTHONPATH=src python bench/fairness.py [--rows 1000000] [--cutoffs 1000] [--repeat 3]
"""
import argparse
import statistics
import time
import warnings

import numpy as np
import pandas as pd

from velkor import DataSet
from velkor.models.wrappers.api import velkor_arbitrary_classifier
from velkor.vazuzovod.diagnose.mitigate_unfair_thresholds import MitigateUnFairThresholds

GROUPS = {"G": {"feature": "g", "protected": 1, "reference": 0}}


def make_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    g = rng.integers(0, 2, rows)
    # the protected group's scores sit a little lower
    p = np.clip(rng.beta(2, 2, rows) - 0.08 * g, 0, 1).round(6)
    y = (rng.random(rows) < p).astype(int)
    return pd.DataFrame({"p": p, "g": g, "y": y})


def numpy_sweep(p, g, y, cutoffs):
    protected, reference = g == 1, g == 0
    air, acc = np.empty(len(cutoffs)), np.empty(len(cutoffs))
    for j, c in enumerate(cutoffs):
        labels = p > c
        air[j] = labels[protected].mean() / labels[reference].mean()
        acc[j] = (labels == y).mean()
    return air, acc


def fairlearn_sweep(p, g, y, cutoffs):
    from fairlearn.metrics import MetricFrame, selection_rate

    rates = []
    for c in cutoffs:
        frame = MetricFrame(metrics=selection_rate, y_true=y, y_pred=(p > c).astype(int), sensitive_features=g)
        rates.append(frame.by_group)
    return rates


def timed(fn, *args):
    start = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - start, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cutoffs", type=int, default=1000)
    parser.add_argument("--fairlearn-cutoffs", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    frame = make_data(args.rows)
    ds = DataSet(name="fairness-bench")
    ds.load_dataframe(frame)
    model = velkor_arbitrary_classifier(lambda X: np.column_stack([1 - X[:, 0], X[:, 0]]), name="scores")
    test = MitigateUnFairThresholds(ds, model)
    p, g, y = (frame[c].to_numpy() for c in ("p", "g", "y"))
    grid = np.linspace(0, 1, args.cutoffs + 2)[1:-1]

    def run_velkor():
        return test.run(GROUPS, dataset="main", proba_cutoff=args.cutoffs)

    def floor():
        X, yy, _ = ds.get_X_y_data("main")
        return model.predict_proba(X), X.sum(axis=0), np.sum(yy)

    run_velkor()  # load what the first call loads
    times = {"velkor": [], "numpy": [], "floor": []}
    for _ in range(args.repeat):
        t, result = timed(run_velkor)
        times["velkor"].append(t)
        t, (air, acc) = timed(numpy_sweep, p, g, y, grid)
        times["numpy"].append(t)
        t, _ = timed(floor)
        times["floor"].append(t)
    fair_cut = np.linspace(0.05, 0.95, args.fairlearn_cutoffs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t_fairlearn, rates = timed(fairlearn_sweep, p, g, y, fair_cut)
    check = test.run(GROUPS, dataset="main", proba_cutoff=tuple(fair_cut))

    ours_air = result.table["Fairness"]["G"].to_numpy()
    ours_acc = result.table["Performance"]["ACC"].to_numpy()
    identical = np.array_equal(ours_air, air) and np.array_equal(ours_acc, acc)
    fl_air = np.array([r.loc[1] / r.loc[0] for r in rates])
    ours_fl = check.table["Fairness"]["G"].to_numpy()
    agree_air = np.allclose(ours_fl, fl_air, rtol=1e-12, atol=0)
    # selection rates per group, from the same sweep's sums: AIR times the reference rate
    ref_rates = np.array([(p[g == 0] > c).mean() for c in fair_cut])
    agree_rates = np.allclose(ours_fl * ref_rates, [r.loc[1] for r in rates], rtol=1e-12) and np.allclose(
        ref_rates, [r.loc[0] for r in rates], rtol=1e-12)

    med = {k: statistics.median(v) for k, v in times.items()}
    per_cut = t_fairlearn / len(fair_cut)
    print(f"rows: {args.rows:,}  cut-offs: {args.cutoffs}  groups: 1  metrics: AIR and ACC  (medians of {args.repeat})")
    print(f"floor (predict_proba + one read pass):      {med['floor']:8.3f} s")
    print(f"velkor MitigateUnFairThresholds.run:        {med['velkor']:8.3f} s")
    print(f"NumPy, every cut-off's rates recomputed:    {med['numpy']:8.3f} s   velkor {med['numpy'] / med['velkor']:6.1f}x faster")
    print(f"fairlearn MetricFrame(selection_rate):      {per_cut:8.3f} s per cut-off, {per_cut * args.cutoffs:8.1f} s "
          f"for {args.cutoffs} (extrapolated from {len(fair_cut)})")
    print(f"velkor over the floor: {med['velkor'] / med['floor']:5.2f}x")
    print(f"AIR and accuracy identical to NumPy at every cut-off: {identical}")
    print(f"AIR and selection rates agree with fairlearn on {len(fair_cut)} cut-offs: {agree_air and agree_rates}")


if __name__ == "__main__":
    main()
