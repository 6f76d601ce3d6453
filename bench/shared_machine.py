"""The demo's costliest step on a machine kept busy by another process.

The demo trains a zoo whose `HistGradientBoostingRegressor` fits 20,000 rows of California housing
data (the demo's data set).  On a machine whose other CPUs are taken by other processes, a model
library that starts one OpenMP thread per core spins its threads against them.  The package limits
a model library's thread pools, while it calls the model, to the CPUs its own workers would take
(`OMP_NUM_THREADS` when set, else the calling thread and the CPUs nothing runs on).

The script keeps all CPUs but one busy with spinning processes (`--busy`), then times the zoo's
training of that model and the same fit called directly with the library's default thread pool
(what a fit of the package did before the limit), each in a fresh process, medians of `--repeat`;
a fit still running `--limit` seconds after its process started is stopped.

Run:  PYTHONPATH=src python bench/shared_machine.py [--busy N] [--repeat 3]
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


def fit_once(mode):
    """One fit in this process: through the package's zoo, or the library called directly."""
    warnings.filterwarnings("ignore")
    from sklearn.ensemble import HistGradientBoostingRegressor

    from velkor import DataSet
    from velkor.models.workspace_model_zoo import WorkspaceModelZoo
    from velkor.models.wrappers.api import velkor_sklearn_regressor

    ds = DataSet("CaliforniaHousing")
    ds.load("CaliforniaHousing")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    zoo = WorkspaceModelZoo(ds, name="bench-busy")
    zoo.add_model(velkor_sklearn_regressor(HistGradientBoostingRegressor(random_state=0), name="HGBR"))
    start = time.perf_counter()
    if mode == "package":
        zoo.train("HGBR")
    else:
        HistGradientBoostingRegressor(random_state=0).fit(X, y)
    print(f"{len(X)} {time.perf_counter() - start}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--busy", type=int, default=max(1, (os.cpu_count() or 2) - 1),
                    help="spinning processes kept running beside the fit")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--limit", type=float, default=120.0, help="seconds after which a fit is stopped")
    ap.add_argument("--fit", default=None, help=argparse.SUPPRESS)  # internal: one fit in a child process
    args = ap.parse_args()
    if args.fit:
        fit_once(args.fit)
        return

    stop = multiprocessing.Event()
    spinners = [multiprocessing.Process(target=spin, args=(stop,), daemon=True) for _ in range(args.busy)]
    for p in spinners:
        p.start()
    rows = "?"
    times = {"library's default threads": [], "through the package": []}
    try:
        time.sleep(1.0)  # the spinners show in the run queue
        for _ in range(args.repeat):
            for label, mode in (("through the package", "package"), ("library's default threads", "direct")):
                # Each fit in a fresh process (the data set's loading is not timed).
                cmd = [sys.executable, os.path.abspath(__file__), "--fit", mode]
                try:
                    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.limit)
                    rows, seconds = out.stdout.split()[-2:]
                    times[label].append(float(seconds))
                except subprocess.TimeoutExpired:
                    times[label].append(float("inf"))
    finally:
        stop.set()
        for p in spinners:
            p.join()
    print(f"HistGradientBoostingRegressor fit, {rows} rows, {args.busy} of {os.cpu_count()} CPUs kept busy "
          f"(load {os.getloadavg()[0]:.1f}); medians of {args.repeat}:")
    for label, values in times.items():
        m = float(np.median(values))
        print(f"  {label:<28} " + (f"{m:8.2f} s" if np.isfinite(m) else f"stopped after {args.limit:.0f} s"))


if __name__ == "__main__":
    main()
