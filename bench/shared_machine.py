"""The demo's costliest step on a machine kept busy by another process.

The demo trains a zoo whose `HistGradientBoostingRegressor` fits 20,000 rows of California housing
data (the demo's data set) and then scores it on its train and test parts (`--library lightgbm`: the
same with LightGBM's `LGBMRegressor`, whose own thread count, every physical core by default, the
package sets while it calls the model, as threadpoolctl cannot reach it).  On a machine whose other
CPUs are taken by other processes, a model library that starts one OpenMP thread per core spins its
threads against them.  The package limits a model library's thread pools, while it calls the model
(its fit and its predictions), to the CPUs its own workers would take (`OMP_NUM_THREADS` when set,
else the calling thread and the CPUs nothing runs on).

The script keeps all CPUs but one busy with spinning processes (`--busy`), then times, each in a
fresh process, medians of `--repeat`:
- the fit: the zoo's, and the same fit called directly with the library's default thread pool
  (what a fit of the package did before the limit);
- the scoring: the zoo's predictions of the train and test parts, and the same two predictions of
  the zoo's fitted model called directly with the library's default thread pool (what the zoo's
  scoring did before its predictions were limited too).
A process still running `--limit` seconds after it started is stopped.

Run:  PYTHONPATH=src python bench/shared_machine.py [--busy N] [--repeat 3] [--library hgb|lightgbm]
"""
import argparse
import multiprocessing
import os
import subprocess
import sys
import time
import warnings

import numpy as np


def spin(stop):
    x = 0
    while not stop.is_set():
        for _ in range(100_000):
            x += 1


def make_model(library):
    if library == "lightgbm":
        from lightgbm import LGBMRegressor
        return LGBMRegressor(random_state=0, verbose=-1)
    from sklearn.ensemble import HistGradientBoostingRegressor
    return HistGradientBoostingRegressor(random_state=0)


def fit_once(mode, library):
    """One run in this process; prints the rows, the fit's and the scoring's seconds (nan: not timed).

    "package": the zoo's fit and scoring; "direct": the library's own fit; "predict": the zoo's fit,
    then the fitted model's own predictions of both parts with the library's default threads."""
    warnings.filterwarnings("ignore")
    from velkor import DataSet
    from velkor.models.workspace_model_zoo import WorkspaceModelZoo
    from velkor.models.wrappers.api import velkor_sklearn_regressor

    ds = DataSet("CaliforniaHousing")
    ds.load("CaliforniaHousing")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    X_test, _, _ = ds.get_X_y_data(dataset="test")
    zoo = WorkspaceModelZoo(ds, name="bench-busy")
    zoo.add_model(velkor_sklearn_regressor(make_model(library), name="HGBR"))
    fit = scoring = float("nan")
    start = time.perf_counter()
    if mode == "direct":
        make_model(library).fit(X, y)
        fit = time.perf_counter() - start
    else:
        zoo.train("HGBR")
        fit = zoo.run_logs["HGBR"]["Duration"]
        scoring = time.perf_counter() - start - fit  # the predictions of both parts and their metrics
        if mode == "predict":
            model = zoo.get_model("HGBR").estimator  # the library's own predict
            start = time.perf_counter()
            model.predict(X)
            model.predict(X_test)
            scoring = time.perf_counter() - start
    print(f"{len(X)} {fit} {scoring}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--busy", type=int, default=max(1, (os.cpu_count() or 2) - 1),
                    help="spinning processes kept running beside the runs")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--limit", type=float, default=120.0, help="seconds after which a run is stopped")
    ap.add_argument("--library", choices=["hgb", "lightgbm"], default="hgb")
    ap.add_argument("--fit", default=None, help=argparse.SUPPRESS)  # internal: one run in a child process
    args = ap.parse_args()
    if args.fit:
        fit_once(args.fit, args.library)
        return

    stop = multiprocessing.Event()
    spinners = [multiprocessing.Process(target=spin, args=(stop,), daemon=True) for _ in range(args.busy)]
    for p in spinners:
        p.start()
    rows = "?"
    package, default, before = "through the package", "library's default threads", "zoo's fit, library's predict"
    runs = {package: "package", default: "direct", before: "predict"}
    times = {label: [] for label in runs}
    try:
        time.sleep(1.0)  # the spinners show in the run queue
        for _ in range(args.repeat):
            for label, mode in runs.items():
                # Each run in a fresh process (the data set's loading is not timed).
                cmd = [sys.executable, os.path.abspath(__file__), "--fit", mode, "--library", args.library]
                try:
                    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.limit)
                    rows, fit, scoring = out.stdout.split()[-3:]
                    times[label].append((float(fit), float(scoring)))
                except subprocess.TimeoutExpired:
                    times[label].append((float("inf"), float("inf")))
    finally:
        stop.set()
        for p in spinners:
            p.join()
    med = {label: np.median(np.array(v), axis=0) for label, v in times.items()}

    def cell(seconds):
        return f"{seconds:8.2f} s" if np.isfinite(seconds) else f"stopped after {args.limit:.0f} s"

    name = "LGBMRegressor" if args.library == "lightgbm" else "HistGradientBoostingRegressor"
    print(f"{name}, {rows} rows, {args.busy} of {os.cpu_count()} CPUs kept busy "
          f"(load {os.getloadavg()[0]:.1f}); medians of {args.repeat}:")
    print(f"  fit                      {package}: {cell(med[package][0])}; {default}: {cell(med[default][0])}")
    print(f"  predictions of 2 parts   {package}: {cell(med[package][1])}; {default} (as the zoo's were "
          f"before): {cell(med[before][1])}")


if __name__ == "__main__":
    main()
