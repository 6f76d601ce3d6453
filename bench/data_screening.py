"""Data screening side by side: RCIT feature selection, the drift test's column distances and CBLOF outlier scores.

1. RCIT feature selection on 20,000 rows x 30 features (a chain, a collider and a fork among noise): the
   dataset's `feature_select_rcit` (threshold 1e-6; the search, the status table and the heat map) against a
   straightforward NumPy/SciPy version of the same search (tests/rcit_reference.py: every test computed afresh
   with whole-array NumPy calls), with the default threads and with one thread each.  Both must take the same
   decisions.  Then the recovery anchor: on 1,000-row
   structures with known conditional independence the selection must keep exactly the parents of the target in
   at least 9 of 10 seeds.
2. Column distances of two samples (100,000 and 50,000 rows x 30 numeric columns): velkor's `get_data_distance`
   (PSI, KS, WD1; it also builds the bar chart and 30 density charts) against SciPy's `ks_2samp` and
   `wasserstein_distance` per column and a NumPy PSI (histogram on pooled equal-width edges).  The values must
   agree.
3. CBLOF on 50,000 rows x 10 features (four blobs of unequal size): velkor's `detect_outlier_cblof` against
   pyod's CBLOF given the same encoded matrix and the same k-means clustering.  The scores must rank the rows
   alike.  pyod is a peer of the `bench` extra; the comparison is skipped when it is not installed.

Timings alternate the two sides and report medians; the machine may be shared, so read them as rough.

Run:  PYTHONPATH=src python bench/data_screening.py [--repeat 3]
"""
import argparse
import os
import pathlib
import sys
import time
import warnings

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp, spearmanr, wasserstein_distance
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import rcit_reference  # noqa: E402

from velkor.data.feature_selection.rcit import FeatureSelectRCIT  # noqa: E402
from velkor.data.utils.preprocess import preprocess_data  # noqa: E402
from velkor.data.workspace_dataset import WorkspaceDataset  # noqa: E402
from velkor.utils.constants import NUMERICAL  # noqa: E402
from velkor.vazuzovod.utils.distance_utils import get_data_distance  # noqa: E402


def alternate(fns, repeat):
    """Run the callables in turn `repeat` times; medians of their times and their last results."""
    times = {k: [] for k in fns}
    out = {}
    for _ in range(repeat):
        for k, fn in fns.items():
            start = time.perf_counter()
            out[k] = fn()
            times[k].append(time.perf_counter() - start)
    return {k: float(np.median(v)) for k, v in times.items()}, out


def structure(seed, n, p=6):
    """x0 -> x1 -> y (chain), x2 -> y <- x3 (collider), x2 -> x4 (fork), noise beyond: y's parents are 1, 2, 3."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    X[:, 1] = np.tanh(X[:, 0]) + 0.5 * rng.normal(size=n)
    X[:, 4] = X[:, 2] ** 2 + 0.5 * rng.normal(size=n)
    y = X[:, 1] + np.sin(X[:, 2]) + 0.7 * X[:, 3] + 0.5 * rng.normal(size=n)
    return X, y


def bench_rcit(repeat):
    print("RCIT feature selection, 20,000 rows x 30 features, threshold 1e-6")
    X, y = structure(0, 20_000, 30)
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(30)])
    frame["y"] = y
    ds = WorkspaceDataset("rcit")
    ds.load_dataframe(frame)
    floor, _ = alternate({"read": lambda: X.sum(axis=0)}, repeat)
    for label, one_thread in (("default threads", False), ("one thread each", True)):
        # one thread: velkor's workers through OMP_NUM_THREADS (read at every call), NumPy's BLAS through
        # threadpoolctl
        saved = os.environ.get("OMP_NUM_THREADS")
        if one_thread:
            os.environ["OMP_NUM_THREADS"] = "1"
        try:
            with threadpool_limits(limits=1 if one_thread else None):
                times, out = alternate({
                    "velkor": lambda: ds.feature_select_rcit(dataset="main", threshold=1e-6),
                    "numpy": lambda: rcit_reference.fbedk(X, y, threshold=1e-6),
                }, repeat)
        finally:
            if saved is None:
                os.environ.pop("OMP_NUM_THREADS", None)
            else:
                os.environ["OMP_NUM_THREADS"] = saved
        logs, (ref_sel, ref_logs) = out["velkor"].value["step_logs"], out["numpy"]
        sel = [int(name[1:]) for name in out["velkor"].value["selected"]]
        same = sel == ref_sel and [r["selected"] for r in logs] == [r["selected"] for r in ref_logs]
        print(f"  {label}: velkor {times['velkor']:.3f} s   NumPy version {times['numpy']:.3f} s   "
              f"speed-up {times['numpy'] / times['velkor']:.1f}x   same decisions at every step: {same}")
        assert same
    print(f"  selected {sel} (NumPy version: {ref_sel});   floor: one read pass {floor['read']:.4f} s")
    kept = 0
    for seed in range(10):
        s, _ = FeatureSelectRCIT.fbedk(*structure(seed, 1_000), threshold=1e-6)
        kept += sorted(s) == [1, 2, 3]
    print(f"  parents of the target kept exactly in {kept} of 10 seeds (1,000 rows each)")
    assert kept >= 9


def hand_psi(a, b, bins=10):
    edges = np.linspace(min(a.min(), b.min()), max(a.max(), b.max()), bins + 1)[1:-1]
    p = np.bincount(np.searchsorted(edges, a, side="right"), minlength=bins) / len(a)
    q = np.bincount(np.searchsorted(edges, b, side="right"), minlength=bins) / len(b)
    p, q = np.where(p == 0, 1e-4, p), np.where(q == 0, 1e-4, q)
    return float(np.sum((p - q) * np.log(p / q)))


def bench_distances(repeat):
    print("Column distances, 100,000 and 50,000 rows x 30 numeric columns")
    rng = np.random.default_rng(1)
    A = rng.normal(size=(100_000, 30))
    B = rng.normal(size=(50_000, 30)) * np.linspace(1, 1.5, 30) + np.linspace(0, 0.3, 30)
    names = [f"c{j}" for j in range(30)]
    types = [NUMERICAL] * 30
    ours = {m: (lambda m=m: get_data_distance(A, B, "a", "b", names, types, distance_metric=m)[0])
            for m in ("PSI", "KS", "WD1")}
    refs = {
        "PSI": lambda: {n: hand_psi(A[:, j], B[:, j]) for j, n in enumerate(names)},
        "KS": lambda: {n: ks_2samp(A[:, j], B[:, j]).statistic for j, n in enumerate(names)},
        "WD1": lambda: {n: wasserstein_distance(A[:, j], B[:, j]) for j, n in enumerate(names)},
    }
    for m in ("PSI", "KS", "WD1"):
        times, out = alternate({"velkor": ours[m], "reference": refs[m]}, repeat)
        worst = max(abs(out["velkor"][n] - out["reference"][n]) / max(abs(out["reference"][n]), 1e-300) for n in names)
        peer = "NumPy PSI" if m == "PSI" else "SciPy"
        print(f"  {m}: velkor {times['velkor']:.3f} s (with 31 charts)   {peer} {times['reference']:.3f} s "
              f"(values only)   largest relative difference {worst:.1e}")
        assert worst < 1e-10
    floor, _ = alternate({"read": lambda: (A.sum(axis=0), B.sum(axis=0))}, repeat)
    print(f"  floor: one read pass of both samples {floor['read']:.4f} s")


def blobs(n, p, seed=2):
    rng = np.random.default_rng(seed)
    sizes = [int(n * 0.45), int(n * 0.3), int(n * 0.2)]
    sizes.append(n - sum(sizes))
    centres = rng.normal(scale=6, size=(4, p))
    X = np.vstack([rng.normal(size=(s, p)) * (0.5 if k == 3 else 1.0) + centres[k] for k, s in enumerate(sizes)])
    return rng.permutation(X)


def bench_cblof(repeat):
    print("CBLOF, 50,000 rows x 10 features, 4 k-means clusters")
    try:
        from pyod.models.cblof import CBLOF
    except ImportError:
        print("  pyod is not installed (pip install pyod, or the bench extra): skipped")
        return
    from sklearn.cluster import KMeans

    X = blobs(50_000, 10)
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(10)])
    frame["y"] = 0.0
    ds = WorkspaceDataset("blobs")
    ds.load_dataframe(frame)
    E = preprocess_data(ds.get_X_y_data(dataset="main")[0], feature_types=ds.feature_types)[0]

    def velkor():
        result = ds.detect_outlier_cblof(n_clusters=4, threshold=0.99)
        return result.func(ds.get_X_y_data(dataset="main")[0])

    def peer():
        model = CBLOF(n_clusters=4, clustering_estimator=KMeans(n_clusters=4, random_state=0), alpha=0.9, beta=5,
                      check_estimator=False, random_state=0)
        return model.fit(E).decision_scores_

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        times, out = alternate({"velkor": velkor, "pyod": peer}, repeat)
    rho = spearmanr(out["velkor"], out["pyod"]).statistic
    k = len(X) // 100
    top = len(set(np.argsort(-out["velkor"])[:k]) & set(np.argsort(-out["pyod"])[:k])) / k
    print(f"  velkor {times['velkor']:.3f} s (encoding, k-means, scores, tables, chart)   pyod {times['pyod']:.3f} s "
          f"(k-means, scores)")
    print(f"  rank correlation of the scores {rho:.6f}; top 1% shared {top:.1%}")
    assert rho > 0.999 and top > 0.99


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    bench_rcit(args.repeat)
    bench_distances(args.repeat)
    bench_cblof(args.repeat)


if __name__ == "__main__":
    main()
