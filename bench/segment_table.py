"""The table of segment rows: velkor's weak-flag step against pandas building the same table.

Workload: the rows one slicing writes (10 segments of one feature: label texts, sizes, MSE
scores with ties and a NaN, the threshold), and the rows of a batch of 20 features (200 rows).

velkor: `SlicingTestBase._identify_segment` (flags the weak rows, then tabulates them worst
first).  Reference: what the weak-flag step would write with pandas, the flags set by a loop
and `pd.DataFrame(rows, columns=...).sort_values(metric, ascending=False,
na_position="last")`.  Both tables must be equal, dtypes and index included.

Run:  PYTHONPATH=src python bench/segment_table.py [--repeat 2000]
"""
import argparse
import time

import numpy as np
import pandas as pd

from velkor.vazuzovod.utils.slice_base import SlicingTestBase

COLUMNS = ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]


def segment_rows(features, seed=0):
    rng = np.random.default_rng(seed)
    rows = []
    for f in range(features):
        scores = np.round(rng.random(10), 2)
        scores[3] = np.nan
        for k in range(10):
            rows.append({"Feature": f"x{f}", "Segment": f"[{k}.00, {k + 1}.00)", "Size": int(rng.integers(0, 500)),
                         "MSE": float(scores[k]), "Sample_ID": np.arange(3), "Sample_Dataset": "main",
                         "Segment_Info": {f"x{f}": {"type": "numerical", "lower": k, "upper": k + 1}},
                         "Threshold": 0.5})
    return rows


def pandas_table(rows, threshold=0.5):
    for row in rows:
        row["Weak"] = bool(row["MSE"] >= threshold)
    return pd.DataFrame(rows, columns=COLUMNS).sort_values("MSE", ascending=False, na_position="last")


def velkor_table(rows):
    return SlicingTestBase._identify_segment(rows, -1, 0.5, "MSE")


def timed(fn, make, repeat):
    lists = [make() for _ in range(repeat)]
    start = time.perf_counter()
    for rows in lists:
        fn(rows)
    return (time.perf_counter() - start) / repeat * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=2000)
    args = parser.parse_args()
    for features in (1, 20):
        make = lambda: segment_rows(features)  # noqa: E731
        pd.testing.assert_frame_equal(velkor_table(make()), pandas_table(make()), check_exact=True,
                                      check_index_type=True)
        v, p = [], []
        for _ in range(5):  # alternating rounds, medians
            v.append(timed(velkor_table, make, max(args.repeat // features, 20)))
            p.append(timed(pandas_table, make, max(args.repeat // features, 20)))
        v, p = np.median(v), np.median(p)
        print(f"segment table, {features:>2} feature(s) x 10 segments: velkor {v:.3f} ms | "
              f"pandas DataFrame + sort_values {p:.3f} ms ({p / v:.1f}x velkor)  same table: True")


if __name__ == "__main__":
    main()
