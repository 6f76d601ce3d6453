"""Exploration and preprocessing against what a user would otherwise call, side by side in one run.

1. Values: binning against scikit-learn's KBinsDiscretizer, imputation against SimpleImputer(add_indicator=True),
   pearson/spearman/kendall against DataFrame.corr, xi against scipy.stats.chatterjeexi (where installed).
2. Correlation heat map of 1,000,000 rows x 30 numerical features (the dataset's `explore_correlation`: rows
   read, cleaned, the matrix and the chart) against DataFrame.corr, and against the fastest plain calls
   (np.corrcoef, scipy.stats.spearmanr, polars corr where installed), with the floor of one read pass over
   the columns.
3. One-variable exploration of a 1,000,000-row column (the dataset's `explore_1d`: histogram, density, category
   bars) against pandas cut + value_counts + np.histogram, and value_counts for a categorical column (polars
   hist and value_counts where installed).

Runs alternate between the contenders; the figures are medians.  One thread (OMP_NUM_THREADS=1 unless set)
for the BLAS and for the package's kernels; the correlation is also timed with its kernels on every CPU.

Run: PYTHONPATH=src python bench/exploration.py [rows] [repeats]
"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "POLARS_MAX_THREADS"):
    os.environ.setdefault(_var, "1")

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import scipy.stats as st  # noqa: E402
from sklearn.impute import SimpleImputer  # noqa: E402
from sklearn.preprocessing import KBinsDiscretizer  # noqa: E402

from velkor.data.preprocessing.binning import NumericalBinning  # noqa: E402
from velkor.data.preprocessing.missing_fill import IndicatorImputer  # noqa: E402
from velkor.data.utils.correlation import calculate_corr  # noqa: E402
from velkor.data.workspace_dataset import WorkspaceDataset  # noqa: E402

try:  # a peer of the `bench` extra
    import polars as pl  # noqa: E402
except ImportError:  # pragma: no cover
    pl = None


def dataset(frame, name):
    ds = WorkspaceDataset(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds.load_dataframe(frame)
    return ds


def alternate(contenders, repeat):
    """Median seconds of each contender, the runs alternating between them."""
    times = {name: [] for name in contenders}
    for _ in range(repeat):
        for name, fn in contenders.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def report(task, times, ours, peer):
    print(f"\n{task}")
    for name, t in times.items():
        mark = ""
        if name != ours:
            mark = f"  ({t / times[ours]:.1f}x ours)"
        print(f"  {name:56s} {t * 1e3:9.1f} ms{mark}")
    print(f"  -> {ours} is {times[peer] / times[ours]:.1f}x faster than {peer}")


def all_cores(fn):
    """fn run with the package's kernels on every CPU (the BLAS of the peers stays at one thread)."""
    def run():
        before = os.environ.get("OMP_NUM_THREADS")
        os.environ["OMP_NUM_THREADS"] = str(len(os.sched_getaffinity(0)))
        try:
            fn()
        finally:
            os.environ["OMP_NUM_THREADS"] = before
    return run


def check_values():
    rng = np.random.default_rng(1)
    n = 20000
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.gamma(2.0, size=n), "c": np.round(rng.normal(size=n), 1)})
    frame["d"] = frame["a"] * 2 + rng.normal(size=n)
    ds = dataset(frame, "values")
    for method in ("uniform", "quantile"):
        step = NumericalBinning(ds)
        step.run(features=["a", "b"], method=method, bins=8)
        ours = np.column_stack([step.transform(frame)[c][c] for c in ("a", "b")])
        kw = {"quantile_method": "linear"} if method == "quantile" else {}
        ref = KBinsDiscretizer(n_bins=8, encode="ordinal", strategy=method, subsample=None, **kw)
        theirs = ref.fit_transform(frame[["a", "b"]])
        print(f"binning {method:8s} equals KBinsDiscretizer: {np.array_equal(ours, theirs)}")
    X = frame[["a", "b"]].to_numpy().copy()
    X[rng.random(n) < 0.1, 0] = np.nan
    ours = IndicatorImputer().fit(X).transform(X).to_numpy()
    theirs = SimpleImputer(add_indicator=True).fit_transform(X)
    print(f"imputation equals SimpleImputer(add_indicator=True): max |diff| {np.abs(ours - theirs).max():.1e}")
    for method in ("pearson", "spearman", "kendall"):
        ours = calculate_corr(frame.to_numpy(), feature_names=list(frame.columns), method=method).to_numpy()
        diff = np.abs(ours - frame.corr(method=method).to_numpy()).max()
        print(f"{method:8s} equals DataFrame.corr: max |diff| {diff:.1e}")
    if hasattr(st, "chatterjeexi"):
        ours = calculate_corr(frame[["a", "d"]].to_numpy(), method="xicor").to_numpy()[0, 1]
        print(f"xi equals scipy.stats.chatterjeexi: |diff| {abs(ours - st.chatterjeexi(frame['a'], frame['d']).statistic):.1e}")


def correlation(n, repeat):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 30))
    X[:, 1:10] += X[:, :1]
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(30)])
    ds = dataset(frame, "corr")
    block = frame.to_numpy()
    for method in ("pearson", "spearman"):
        contenders = {
            f"velkor explore_correlation ({method})": lambda: ds.explore_correlation(method=method),
            f"velkor explore_correlation ({method}), all cores": all_cores(lambda: ds.explore_correlation(method=method)),
            f"pandas DataFrame.corr ({method})": lambda: frame.corr(method=method),
            "floor: one read pass over the columns": lambda: block.sum(axis=0),
        }
        if method == "pearson":
            contenders["numpy corrcoef (no missing values only)"] = lambda: np.corrcoef(block, rowvar=False)
        else:
            contenders["scipy spearmanr (no missing values only)"] = lambda: st.spearmanr(block)
        if pl is not None:
            pf = pl.from_pandas(frame)
            cols = list(frame.columns)
            exprs = [pl.corr(a, b, method=method).alias(f"{a}|{b}") for i, a in enumerate(cols) for b in cols[i + 1:]]
            contenders[f"polars corr of every pair ({method})"] = lambda: pf.select(exprs)
        times = alternate(contenders, repeat)
        report(f"correlation heat map, {n:,} rows x 30 numerical features, {method}", times,
               f"velkor explore_correlation ({method})", f"pandas DataFrame.corr ({method})")


def one_variable(n, repeat):
    rng = np.random.default_rng(2)
    cats = np.array(["north", "south", "east", "west"], dtype=object)
    frame = pd.DataFrame({"x": rng.normal(size=n), "c": cats[rng.integers(0, 4, size=n)], "y": rng.normal(size=n)})
    ds = dataset(frame, "one")
    x, c = frame["x"], frame["c"]

    def pandas_numeric():
        pd.cut(x, 10).value_counts()
        np.histogram(x, 10)

    numeric = {
        "velkor explore_1d (histogram, 10 bins)": lambda: ds.explore_1d("x", plot_type="histogram"),
        "velkor explore_1d (density)": lambda: ds.explore_1d("x"),
        "pandas cut + value_counts + np.histogram": pandas_numeric,
        "np.histogram alone": lambda: np.histogram(x, 10),
        "floor: one read pass over the column": lambda: x.to_numpy().sum(),
    }
    categorical = {
        "velkor explore_1d (category bars)": lambda: ds.explore_1d("c"),
        "pandas value_counts": lambda: c.value_counts(),
        "floor: one read pass over the column": lambda: len(c.to_numpy()),
    }
    if pl is not None:
        px, pc = pl.Series(x.to_numpy()), pl.Series(c.to_numpy().astype(str))
        numeric["polars hist (10 bins)"] = lambda: px.hist(bin_count=10)
        categorical["polars value_counts (of a polars string column)"] = lambda: pc.value_counts()
    times = alternate(numeric, repeat)
    report(f"one-variable exploration, numerical column of {n:,} rows", times,
           "velkor explore_1d (histogram, 10 bins)", "pandas cut + value_counts + np.histogram")
    times = alternate(categorical, repeat)
    report(f"one-variable exploration, categorical column of {n:,} rows (4 categories)", times,
           "velkor explore_1d (category bars)", "pandas value_counts")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    check_values()
    one_variable(n, repeat * 3)
    correlation(n, repeat)


if __name__ == "__main__":
    main()
