"""Chart statistics of plotvane against what a user would otherwise call, side by side in one run.

Run: PYTHONPATH=src python bench/plotvane_stats.py
"""

import time

import numpy as np
from scipy.stats import gaussian_kde

import plotvane as mc


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rng = np.random.default_rng(0)
    x = rng.gamma(2.0, size=200_000)
    y = 2 * x + rng.normal(size=x.size)
    groups = rng.integers(0, 10, size=x.size).astype(str)
    grid = np.linspace(x.min(), x.max(), 200)
    rows = [
        ("kernel density, 200k points, 200-point grid",
         lambda: mc.kdeplot(x=x).render(),
         lambda: gaussian_kde(x)(grid)),
        ("histogram, 200k points, auto bins",
         lambda: mc.histplot(x).render(),
         lambda: np.histogram(x, bins="auto")),
        ("box statistics, 200k points in 10 groups",
         lambda: mc.boxplot(x=groups, y=y).render(),
         lambda: [np.percentile(y[groups == g], [0, 25, 50, 75, 100]) for g in np.unique(groups)]),
        ("cubic trend, 200k points",
         lambda: mc.scatterplot(x=x, y=y, smoother_order=3, allow_large=False).render(),
         lambda: np.polyval(np.polyfit(x, y, 3), grid)),
    ]
    print(f"{'task':48s} {'plotvane (chart incl.)':>24s} {'numpy/scipy (numbers only)':>28s}")
    for name, ours, theirs in rows:
        print(f"{name:48s} {best_of(ours) * 1e3:21.1f} ms {best_of(theirs) * 1e3:25.1f} ms")


if __name__ == "__main__":
    main()
