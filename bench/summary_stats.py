"""Data-summary statistics of a 1,000,000 x 20 table: velkor against pandas.

velkor: the table overview (`analyze_overview`) and one statistics dict per
column (`analyze_numerical`, `analyze_categorical`, `analyze_mixed`,
`analyze_date`) chosen by the column's type, as the data summary computes
them; timed once with the types given and once with the type detection
(`check_type`) included.

pandas: what a user would otherwise run for the same picture,
`DataFrame.describe(include="all")` plus `value_counts()` of every column.

Run: PYTHONPATH=src python bench/summary_stats.py [--rows N] [--repeat R]
"""
import argparse
import time
import warnings

import numpy as np
import pandas as pd

from velkor.data.utils.checks import check_type
from velkor.data.utils.statistics import (analyze_categorical, analyze_date, analyze_mixed, analyze_numerical,
                                          analyze_overview)
from velkor.utils.constants import CATEGORICAL, MIXED, NUMERICAL


def make_frame(n, seed=0):
    rng = np.random.default_rng(seed)

    def with_missing(x, share):
        x = x.astype(float)
        x[rng.random(n) < share] = np.nan
        return x

    def texts(prefix, k, missing=0.0):
        pool = np.array([f"{prefix}_{i}" for i in range(k)] + [None], dtype=object)
        idx = rng.integers(0, k, n)
        idx[rng.random(n) < missing] = k
        return pool[idx]

    lognormal = rng.lognormal(size=n)
    lognormal[rng.random(n) < 0.001] = np.inf
    numeric_texts = np.round(rng.normal(50, 10, n), 2).astype(str).astype(object)
    numeric_texts[rng.random(n) < 0.05] = "n/a"
    floats_and_codes = rng.normal(size=n).astype(object)
    floats_and_codes[rng.random(n) < 0.1] = "code_x"
    codes = np.array([str(i) for i in range(90)] + ["A7", "B2", "C9", "unknown"], dtype=object)[rng.integers(0, 94, n)]
    stamps = pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 3_000_000_00, n), unit="s")
    stamps = pd.Series(stamps).mask(rng.random(n) < 0.02)
    days = pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 9000, n), unit="D")
    return pd.DataFrame({
        "num_normal": with_missing(rng.normal(size=n), 0.02),
        "num_lognormal": with_missing(lognormal, 0.01),
        "num_uniform": rng.random(n),
        "num_price": np.round(rng.gamma(2.0, 50.0, n), 2),
        "num_int": rng.integers(0, 1_000_000, n),
        "num_age": rng.integers(18, 90, n),
        "num_float32": rng.normal(size=n).astype(np.float32),
        "num_count": rng.poisson(3.0, n),
        "cat_code": rng.integers(0, 5, n),
        "cat_flag": rng.random(n) < 0.3,
        "cat_color": texts("color", 6, missing=0.01),
        "cat_city": texts("city", 200),
        "cat_id": texts("id", 50_000),
        "cat_grade": texts("grade", 4, missing=0.05),
        "mix_numeric_texts": numeric_texts,
        "mix_floats_and_codes": floats_and_codes,
        "mix_codes": codes,
        "date_stamp": stamps,
        "date_day": days,
        "date_text": np.asarray(days.strftime("%Y-%m-%d"), dtype=object),
    })


def velkor_summary(df, types=None):
    if types is None:
        types, _ = check_type(df)
    overview = analyze_overview(df, types)
    stats = [overview]
    for name, kind in zip(df.columns, types):
        column = df[name]
        if kind == NUMERICAL:
            stats.append(analyze_numerical(name, column))
        elif kind == CATEGORICAL:
            stats.append(analyze_categorical(name, column))
        elif kind == MIXED:
            stats.append(analyze_mixed(name, column.to_numpy()))
        else:
            stats.append(analyze_date(name, column))
    return types, stats


def pandas_summary(df):
    described = df.describe(include="all")
    counts = [df[name].value_counts() for name in df.columns]
    return described, counts


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    # The date parser's format-guess notice (both sides) and pandas' own
    # overflow notices while describing the column with infinities.
    warnings.filterwarnings("ignore", message="Could not infer format")
    warnings.filterwarnings("ignore", category=RuntimeWarning)
    df = make_frame(args.rows)
    types, _ = velkor_summary(df)
    print(f"table: {df.shape[0]:,} rows x {df.shape[1]} columns; detected types: "
          + ", ".join(f"{t} {types.count(t)}" for t in sorted(set(types))))

    t_stats = best_of(lambda: velkor_summary(df, types), args.repeat)
    t_velkor = best_of(lambda: velkor_summary(df), args.repeat)
    t_pandas = best_of(lambda: pandas_summary(df), args.repeat)
    print(f"velkor  analyze_overview + analyze_* of every column       : {t_stats:8.3f} s"
          f"   speed-up {t_pandas / t_stats:5.2f} x")
    print(f"velkor  the same with check_type (the whole data summary)  : {t_velkor:8.3f} s"
          f"   speed-up {t_pandas / t_velkor:5.2f} x")
    print(f"pandas  describe(include='all') + value_counts per column  : {t_pandas:8.3f} s")


if __name__ == "__main__":
    main()
