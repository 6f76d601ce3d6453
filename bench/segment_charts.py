"""The fixed cost of a slicing test's charts: one segment chart per feature, whatever the data size.

Times the segment chart builders (a step line of 1,000 points above the segment sizes, or bars) against
the floor of the step line alone: plotvane's line builder on the same 1,000 points, and its render.
Medians of many calls, with the garbage collector paused (as the slicing tests run them) and running.

Run: PYTHONPATH=src python bench/segment_charts.py
"""

import gc
import statistics
import time

import numpy as np

import plotvane as mc
from velkor.vazuzovod.utils.slice_base import SlicingTestBase as S

CALLS = 400


def median_ms(fn, collector):
    for _ in range(20):
        fn()
    times = []
    if not collector:
        gc.disable()
    try:
        for _ in range(CALLS):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    finally:
        gc.enable()
    return statistics.median(times) * 1e3


def main():
    rng = np.random.default_rng(0)
    k = 10
    scores = rng.random(k)
    edges = np.linspace(0, 1, k + 1)
    ticks = np.array([f"[{a:.2f}, {b:.2f})" for a, b in zip(edges[:-1], edges[1:])])
    counts = rng.integers(10, 1000, size=k)
    labels = {"m1": np.array(["m1"] * k), "m2": np.array(["m2"] * k)}
    two = {"m1": scores, "m2": scores[::-1].copy()}
    x = np.linspace(0, 1, 1000)
    idx = np.digitize(x, edges[1:-1])
    line = mc.lineplot(x, scores[idx], names=ticks[idx])
    rows = [
        ("segment chart, numerical (1,000-point step line)",
         lambda: S._visualize_1D_numerical(scores, ticks, counts, "x0", "name", threshold=0.5, metric="MSE")),
        ("segment chart, categorical (bars)",
         lambda: S._visualize_1D_categorical(scores, ticks, counts, "x0", "name", threshold=0.5, metric="MSE")),
        ("segment chart, numerical, two models",
         lambda: S._visualize_1D_numerical_multi(two, ticks, counts, labels, "x0", "name", threshold=0.5,
                                                 metric="MSE")),
        ("floor: lineplot of the 1,000 points", lambda: mc.lineplot(x, scores[idx], names=ticks[idx])),
        ("floor: render of that line", line.render),
    ]
    print(f"{'chart':52s} {'GC paused':>12s} {'GC running':>12s}")
    for name, fn in rows:
        print(f"{name:52s} {median_ms(fn, False):9.3f} ms {median_ms(fn, True):9.3f} ms")


if __name__ == "__main__":
    main()
