"""The dataset's summary against what a user would otherwise call, side by side in one run.

A 1,000,000-row x 20-column table with numerical, categorical, mixed and date columns: the dataset's
`summary` (statistics of every column, their frames and charts) against pandas `describe(include="all")`
plus `value_counts` of every column (statistics only, no charts).

Run: PYTHONPATH=src python bench/data_summary.py [rows]
"""

import sys
import time
import warnings

import numpy as np
import pandas as pd

from velkor.data.workspace_dataset import WorkspaceDataset


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def make_table(n):
    rng = np.random.default_rng(0)
    cols = {}
    for j in range(10):
        x = rng.normal(size=n) * (j + 1)
        x[rng.random(n) < 0.02] = np.nan
        cols[f"num{j}"] = x
    for j in range(3):
        cols[f"int{j}"] = rng.integers(0, 1000, size=n)
    for j in range(4):
        cats = np.array([f"c{k}" for k in range(5 + 10 * j)], dtype=object)
        c = cats[rng.integers(0, len(cats), size=n)]
        c[rng.random(n) < 0.01] = None
        cols[f"cat{j}"] = c
    mixed = rng.integers(0, 100, size=n).astype(object)
    mixed[rng.random(n) < 0.3] = "unknown"
    cols["mixed"] = mixed
    cols["date"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1500, size=n), unit="D")
    cols["y"] = rng.normal(size=n)
    return pd.DataFrame(cols)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    frame = make_table(n)
    ds = WorkspaceDataset("bench")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds.load_dataframe(frame)
    print("column types:", dict(zip(ds.all_feature_names, ds.all_feature_types)))

    def with_pandas():
        frame.describe(include="all")
        for col in frame.columns:
            frame[col].value_counts()

    ours = best_of(ds.summary)
    theirs = best_of(with_pandas)
    print(f"{'task':60s} {'velkor summary':>16s} {'pandas':>12s} {'ratio':>7s}")
    print(f"{f'summary, {n:,} rows x {frame.shape[1]} columns':60s} {ours * 1e3:13.0f} ms {theirs * 1e3:9.0f} ms "
          f"{theirs / ours:6.1f}x")


if __name__ == "__main__":
    main()
