"""velkor's methods side by side with the best library a user would otherwise pick, and the floor.

Every case runs velkor and its peers alternately (`--repeat` rounds), on the same rows and models,
and reports medians.  The floor of a method is the model's own `predict` on the rows the method
must score, plus one read pass over the columns it reads (a sum of every column); no method that
scores the model on those rows can be faster.  The PDP and PFI cases also show the floor's predict
in calls of 16 MB (their batch size; ALE's batches hold 128 MB), which tells the model's own cost per
call apart.

Cases (the scaling cases run at every size of `--sizes`):
- slicing: the suite's `diagnose_slicing_accuracy` (20 features x 10 uniform bins, MSE, every
  feature alone, data part "main", predict included) against a NumPy/pandas peer that builds the
  same outputs from the same predictions (the segment rows with their "Sample_ID" row positions,
  the table sorted weakest first, every feature's 1000-point step line; checked equal), and beside
  it NumPy `bincount` and polars (one `collect_all` of the 20 features' lazy group_bys) computing the
  segment sizes and MSE only, at every size of
  `--slicing-sizes`; peak memory above the data at the largest, each side in a fresh process
  (`--memory`), with the row positions velkor's result (and the same-outputs peer's) holds and the
  peak beside them.  Every call starts with the thread pools idle (a pause of 0.25 s before it):
  each side calls the model, whose pool would otherwise spin on every CPU through the next side's
  call at all cores.
- summary: the dataset's `summary` of a mixed table (20 columns: 10 float with missing values, 3
  integer, 4 text categories, one mixed, one date, the target) against polars and pandas computing
  the same figures (missing, infinite and distinct values, mean, standard deviation, extremes and
  quartiles of the numeric columns, value counts of the other columns, repeated rows): polars in
  one `select` of every column's figures, which it runs on all its threads, and the frame's
  `is_duplicated` for the repeated rows (checked equal to the summary's),
  pandas with `describe` and the other figures; and polars `describe` alone.  The floor is one read
  pass over the columns.  Sizes `--summary-sizes` (pandas only up to 1e6 rows).
- pdp: partial dependence of one feature (scikit-learn brute method, run with `assume_finite` as
  velkor runs the model on a finite table), at every size of `--sizes`, and the tree model at
  100,000 rows, where scikit-learn's default `recursion` method runs too: it answers a different
  question (the trees' leaves weighted by the training rows that reached them, not the mean
  prediction over the rows given), so its values differ and only brute's are compared.
- pfi: permutation importance, 10 repeats, 5,000 rows (scikit-learn `permutation_importance`;
  dalex `model_parts` with the same number of permutations), a linear and a tree regressor and a
  logistic-regression classifier.
- ale: accumulated local effects of one feature, 20 intervals, at every size of `--ale-sizes`, by
  velkor's routine and through the suite (`explain_ale` on the dataset's rows, the same effects)
  (PyALE; alibi's `ALE` with 20 intervals, where it runs: the line says why it did not); the
  prediction function takes a table like X, so velkor, PyALE and the floor hand the model data
  frames.  velkor's grid is NumPy's linear quantiles of the column, PyALE's other quantiles: the
  line says how far apart they and the effects are.  Every call starts with the thread pools idle
  (a pause of 0.25 s before it).
- lime: one local surrogate, 5,000 perturbed samples (lime's `LimeTabularExplainer`).
- dataset: `DataSet.load_dataframe` of a caller's table of N x 50 float64 columns (one C-ordered
  block, as read_csv and parquet readers give them; N from `--dataset-sizes`) against the floor of
  one copy, `frame.copy()`: resident memory and peak above the caller's table after the call, and
  the time of the call, each side in a fresh process per round (at least 9 rounds for one block),
  each side first in every other, each call after a pause of 3 s in which the memory earlier
  processes freed goes back to the host (a size whose table and one copy do not fit in the
  available memory is skipped).  Two layouts: one C-ordered block, and a column in a
  block of its own (a frame built column by column), whose `frame.copy()` merges the blocks.
- split: `DataSet.set_random_split` (a fifth of the rows to test) at every size of `--split-sizes`
  against its floor: the permutation scikit-learn's `train_test_split` draws and the two gathers of
  its parts.
- pfi_memory: peak memory above the data of permutation importance (linear model, 3 repeats,
  every row) at every size of `--pfi-memory-sizes` x 20 features, velkor and scikit-learn's
  `permutation_importance` each in a fresh process, beside the rows one predict call is handed.

Threads: `--threads N` limits velkor's workers (OMP_NUM_THREADS), BLAS/OpenMP (threadpoolctl) and
polars (POLARS_MAX_THREADS) to N threads; `--threads 0` leaves all of them at the machine's cores.
`--settings 1,4,0` runs the whole benchmark once per setting, each in its own process, and ends with a
table of velkor's time in every case at each setting beside its time at 4 threads (`--both`: the
settings 1 and 0).
At all cores, OpenBLAS keeps its threads spinning for a while (about 0.1 s by default) after every
call, so work on many threads right after a model's predict shares the cores with them.  velkor's
kernels start workers at once only on CPUs nothing runs on, and on busy ones only when the work left
is long enough to pay for the wait; polars' threads share the cores as they are.  OpenBLAS reads
OPENBLAS_THREAD_TIMEOUT when it loads; setting it (for example to 4) before a run shows the figures
without that contention.

Run:  PYTHONPATH=src python bench/peers.py [--settings 1,4,0 | --both] [--cases slicing,summary,...]
      [--sizes 10000,100000,1000000] [--dataset-sizes 1000000,10000000] [--ale-sizes 100000,10000000]
"""
import argparse
import os
import subprocess
import sys
import time
import warnings

CASES = ("slicing", "summary", "pdp", "pfi", "ale", "lime", "dataset", "split", "pfi_memory")


def parse():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=1, help="N: N threads everywhere; 0: all cores")
    ap.add_argument("--both", action="store_true", help="run at one thread, then at all cores")
    ap.add_argument("--settings", default=None,
                    help="thread settings to run one after the other, each in its own process (e.g. 1,4,0)")
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--sizes", default="10000,100000,1000000", help="rows of the scaling cases")
    ap.add_argument("--slicing-sizes", default="10000,100000,1000000,10000000", help="rows of the slicing case")
    ap.add_argument("--summary-sizes", default="10000,100000,1000000,10000000", help="rows of the summary case")
    ap.add_argument("--dataset-sizes", default="1000000,10000000", help="rows of the dataset case (50 columns)")
    ap.add_argument("--ale-sizes", default="100000,10000000", help="rows of the ALE case")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--memory", default=None, help=argparse.SUPPRESS)  # internal: one peak-memory probe
    ap.add_argument("--rows", type=int, default=1_000_000, help=argparse.SUPPRESS)
    ap.add_argument("--dataset-probe", default=None, help=argparse.SUPPRESS)  # internal: one dataset load
    ap.add_argument("--layout", default="block", help=argparse.SUPPRESS)  # internal: the dataset probe's frame
    ap.add_argument("--split-sizes", default="10000,1000000,10000000", help="rows of the split case")
    ap.add_argument("--pfi-memory-sizes", default="1000000,10000000", help="rows of the pfi_memory case")
    ap.add_argument("--pfi-probe", default=None, help=argparse.SUPPRESS)  # internal: one PFI memory probe
    return ap.parse_args()


def configure_threads(threads):
    # Before numpy, polars and velkor load.
    if threads > 0:
        for var in ("OMP_NUM_THREADS", "POLARS_MAX_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            os.environ[var] = str(threads)


def setting_name(threads):
    return "all cores" if threads == 0 else f"{threads} thread{'s' if threads > 1 else ''}"


# A line a run prints for the table at the end of `--settings`: the case and velkor's seconds.
RECORD = "@@velkor "


def run_settings(settings):
    """The benchmark once per thread setting, each in its own process, then velkor's time of every case at
    each setting, and at all cores against 4 threads."""
    here = os.path.abspath(__file__)
    rest, skip = [], False
    for a in sys.argv[1:]:
        if skip:
            skip = False
        elif a == "--settings":
            skip = True
        elif a != "--both" and not a.startswith("--settings="):
            rest.append(a)
    code, seen = 0, {}
    for threads in settings:
        print(f"\n######## threads: {setting_name(threads)}", flush=True)
        proc = subprocess.Popen([sys.executable, here, "--threads", str(threads)] + rest, stdout=subprocess.PIPE,
                                text=True)
        for line in proc.stdout:
            if line.startswith(RECORD):
                case, seconds = line[len(RECORD):].rstrip("\n").rsplit(" ", 1)
                seen.setdefault(case, {})[threads] = float(seconds)
            else:
                print(line, end="", flush=True)
        code |= proc.wait()
    print(f"\n######## velkor at each setting (ms){'; all cores / 4 threads' if {0, 4} <= set(settings) else ''}")
    for case, times in seen.items():
        cells = [f"{setting_name(t)} {times[t] * 1e3:9.1f}" if t in times else f"{setting_name(t)} {'-':>9}"
                 for t in settings]
        if 0 in times and 4 in times:
            cells.append(f"all / 4: {times[0] / times[4]:4.2f}")
        print(f"{case:<52} " + " | ".join(cells), flush=True)
    return code


ARGS = parse()
if ARGS.settings or ARGS.both:
    sys.exit(run_settings([int(v) for v in ARGS.settings.split(",")] if ARGS.settings else [1, 0]))
configure_threads(ARGS.threads)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

try:
    import polars as pl
except ImportError:  # the bench extra is not installed
    pl = None


def medians(repeat, named, settle=None):
    """Run every function of `named` once per round, in turn; median seconds and last output of each.

    One untimed round comes first: a process's first calls also pay for the memory it grows into and
    the code it loads, on every side alike, which is not the methods' own cost.  With `settle`, an
    untimed call of it comes before every timed call: a call pays for the state the one before it
    leaves (caches full of another table, a BLAS's threads still spinning), which is then the same
    for every method."""
    times = {k: [] for k in named}
    out = {k: fn() for k, fn in named.items()}
    for _ in range(repeat):
        for k, fn in named.items():
            if settle:
                settle()
            start = time.perf_counter()
            out[k] = fn()
            times[k].append(time.perf_counter() - start)
    return {k: float(np.median(v)) for k, v in times.items()}, out


def pools_idle():
    """Waits until a BLAS pool's threads have stopped spinning after its last call (OpenBLAS's default
    is about 0.1 s)."""
    time.sleep(0.25)


def rounds_for(rows, repeat):
    """The rounds of a case at `rows`: `repeat`, and at most 3 from ten million rows on."""
    return repeat if rows < 10_000_000 else min(repeat, 3)


def report(case, times, floor=None, notes="", batched=None):
    ours = times["velkor"]
    cells = []
    for k, t in times.items():
        cell = f"{k} {t * 1e3:8.1f} ms"
        if k != "velkor":
            cell += f" ({t / ours:4.2f}x velkor)"
        cells.append(cell)
    if floor:
        cells.append(f"floor {floor * 1e3:7.1f} ms (velkor {ours / floor:4.2f}x floor)")
    if batched:
        cells.append(f"floor in 16 MB calls {batched * 1e3:7.1f} ms")
    print(f"{case:<34} " + " | ".join(cells) + (f"  {notes}" if notes else ""), flush=True)
    record(case, ours)


def record(case, seconds):
    """velkor's time of a case, for the table of `--settings`."""
    print(f"{RECORD}{' '.join(case.split())} {seconds}", flush=True)


def read_pass(X):
    return np.asarray(X).sum(axis=0)


def batched_floor(predict, rows):
    """The floor's predict over the same rows in calls of 2**21 cells (16 MB of float64), the batch
    size of velkor's explainers: at all cores a model's own cost per call (BLAS threads starting
    and joining) shows as the difference to the one-call floor."""
    step = max(1, (1 << 21) // rows.shape[1])
    chunks = [rows[i:i + step] for i in range(0, len(rows), step)]
    return lambda: [predict(c) for c in chunks]


# ---------------------------------------------------------------- slicing

N_FEATURES, BINS = 20, 10


def slicing_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    names = [f"x{j}" for j in range(N_FEATURES)]
    X = rng.normal(size=(rows, N_FEATURES))
    y = X @ rng.normal(size=N_FEATURES) + np.sin(3 * X[:, 1]) + rng.normal(scale=0.5, size=rows)
    frame = pd.DataFrame(X, columns=names)
    frame["y"] = y
    return frame, names


def slicing_setup(rows):
    from sklearn.linear_model import LinearRegression

    from velkor import DataSet, VazuZovod
    from velkor.models.wrappers.api import velkor_sklearn_regressor

    frame, names = slicing_data(rows)
    ds = DataSet(name="bench")
    ds.load_dataframe(frame)
    est = LinearRegression().fit(frame[names].to_numpy()[:10_000], frame["y"].to_numpy()[:10_000])
    model = velkor_sklearn_regressor(est, name="linear")
    suite = VazuZovod(ds, model, name="bench")
    suite.bench_dataset = ds
    return frame, names, est, suite


def slicing_velkor(suite):
    return suite.diagnose_slicing_accuracy(dataset="main", method="uniform", bins=BINS, metric="MSE")


def slicing_numpy(X, y, est):
    pred = est.predict(X)
    sq = (y - pred) ** 2
    out = []
    for j in range(X.shape[1]):
        x = X[:, j]
        lo, hi = x.min(), x.max()
        # Bins by arithmetic (twice as fast as `searchsorted` on the edges).
        idx = ((x - lo) * (BINS / (hi - lo))).astype(np.intp)
        np.minimum(idx, BINS - 1, out=idx)
        size = np.bincount(idx, minlength=BINS)
        total = np.bincount(idx, weights=sq, minlength=BINS)
        with np.errstate(invalid="ignore", divide="ignore"):
            out.append((size, total / size))
    return out


SLICING_TABLE = ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]
STEP_POINTS = np.linspace(0, 1, 1000)


def slicing_same_outputs(X, y, est, names):
    """What the suite's result holds, built with NumPy and pandas: a row per segment with its "Sample_ID"
    (the ascending row positions of the segment, int32, views of one array per feature), the table of the
    rows weakest first, and each feature's 1000-point step line of the segments' MSE."""
    pred = est.predict(X)
    sq = (y - pred) ** 2
    threshold = float(sq.mean())
    rows, lines = [], {}
    for j, name in enumerate(names):
        x = X[:, j]
        lo, hi = x.min(), x.max()
        edges = np.linspace(lo, hi, BINS + 1)
        idx = ((x - lo) * (BINS / (hi - lo))).astype(np.uint8)
        np.minimum(idx, BINS - 1, out=idx)
        size = np.bincount(idx, minlength=BINS)
        with np.errstate(invalid="ignore", divide="ignore"):
            mse = np.bincount(idx, weights=sq, minlength=BINS) / size
        # A stable sort of one-byte keys is a radix sort: the positions of every bin, ascending.
        ids = np.split(np.argsort(idx, kind="stable").astype(np.int32), np.cumsum(size)[:-1])
        labels = [f"[{edges[k]:.2f}, {edges[k + 1]:.2f}{']' if k == BINS - 1 else ')'}" for k in range(BINS)]
        for k in range(BINS):
            rows.append({"Feature": name, "Segment": labels[k], "Size": int(size[k]), "MSE": float(mse[k]),
                         "Sample_ID": ids[k], "Sample_Dataset": "main",
                         "Segment_Info": {name: {"type": "numerical", "lower": edges[k], "upper": edges[k + 1]}},
                         "Threshold": threshold, "Weak": bool(mse[k] > threshold)})
        at = np.minimum((STEP_POINTS * BINS).astype(np.intp), BINS - 1)
        lines[name] = [[float(a), float(mse[k]), labels[k]] for a, k in zip(STEP_POINTS, at)]
    table = pd.DataFrame(rows, columns=SLICING_TABLE).sort_values("MSE", ascending=False, kind="stable",
                                                                  ignore_index=True)
    return rows, table, lines


def same_slicing_outputs(result, peer):
    """Whether velkor's result and the same-outputs peer hold the same segments (sizes, row positions,
    labels, weak flags), MSE values within 1e-12, the table in the same order and the same step lines."""
    rows, table, lines = peer
    mine = result.value
    ok = len(mine) == len(rows)
    worst = 0.0
    for a, b in zip(mine, rows):
        ok &= (a["Feature"], a["Segment"], a["Size"], a["Weak"]) == (b["Feature"], b["Segment"], b["Size"], b["Weak"])
        ok &= np.array_equal(a["Sample_ID"], b["Sample_ID"])
        if a["Size"]:
            worst = max(worst, abs(a["MSE"] - b["MSE"]) / max(1.0, abs(b["MSE"])))
    ok &= list(result.table["Feature"] + result.table["Segment"]) == list(table["Feature"] + table["Segment"])
    for name, points in lines.items():
        drawn = result.options[name]["series"][0]["data"]
        ok &= [p[2] for p in drawn] == [p[2] for p in points] and np.allclose([p[1] for p in drawn],
                                                                             [p[1] for p in points], rtol=1e-12)
    return bool(ok and worst <= 1e-12)


def slicing_polars(frame_pl, names, X, est):
    """Segment sizes and MSE of every feature: the 20 group_bys as lazy queries run by one `collect_all`
    (polars' fastest form: the queries share its threads and the frame's columns)."""
    pred = est.predict(X)
    df = frame_pl.with_columns(sq=(pl.col("y") - pl.Series(pred)) ** 2)
    ranges = df.select([pl.col(name).min().alias(f"{name}|lo") for name in names] +
                       [pl.col(name).max().alias(f"{name}|hi") for name in names]).row(0, named=True)
    lazy = df.lazy()
    queries = []
    for name in names:
        lo, hi = ranges[f"{name}|lo"], ranges[f"{name}|hi"]
        step = (hi - lo) / BINS
        b = ((pl.col(name) - lo) / step).floor().clip(0, BINS - 1).cast(pl.Int32).alias("bin")
        queries.append(lazy.group_by(b).agg(pl.len().alias("size"), pl.col("sq").mean().alias("mse")).sort("bin"))
    return pl.collect_all(queries)


def run_slicing(sizes, repeat):
    for rows in sizes:
        frame, names, est, suite = slicing_setup(rows)
        X = suite.bench_dataset.get_X_y_data("main")[0]
        y = frame["y"].to_numpy()
        slicing_velkor(suite)  # first call: loads what it loads, builds the data part's views
        named = {"velkor": lambda: slicing_velkor(suite),
                 "numpy/pandas same outputs": lambda: slicing_same_outputs(X, y, est, names),
                 "numpy bincount": lambda: slicing_numpy(X, y, est)}
        if pl is not None:
            frame_pl = pl.from_pandas(frame)
            named["polars"] = lambda: slicing_polars(frame_pl, names, X, est)
        named["floor"] = lambda: (est.predict(X), read_pass(X))
        # Every call starts with the thread pools idle, as in the ALE case: each side calls the model,
        # and at all cores its BLAS pool then spins on every CPU for about 0.1 s, which the side after it
        # would pay for (velkor the floor's, polars velkor's), at all cores and not at fewer threads.
        times, out = medians(rounds_for(rows, repeat), named, settle=pools_idle)
        floor = times.pop("floor")
        # The same segment table on every side.
        rows_v = out["velkor"].value
        worst = 0.0
        same_sizes = True
        for j, name in enumerate(names):
            mine = [r for r in rows_v if r["Feature"] == name]
            size, mse = out["numpy bincount"][j]
            same_sizes &= [r["Size"] for r in mine] == list(size)
            a = np.array([r["MSE"] for r in mine], float)
            ok = ~np.isnan(a)
            worst = max(worst, float(np.max(np.abs(a[ok] - mse[ok]) / np.maximum(1, np.abs(mse[ok])))))
        same = same_slicing_outputs(out["velkor"], out["numpy/pandas same outputs"])
        report(f"slicing 20x10 + predict, {rows:>9,} rows", times, floor,
               f"same outputs as numpy/pandas: {same}; bincount: same sizes {same_sizes}, largest MSE difference"
               f" {worst:.1e}")
        if ARGS.memory is None and rows == max(sizes):
            sides = ("velkor", "same outputs", "numpy", "polars" if pl else None)
            peaks = {side: memory_probe(side, rows) for side in sides if side}
            held = peaks["velkor"][1]
            print(f"{'':<34} peak memory above the data: " +
                  ", ".join(f"{k} +{v[0]:.0f} MiB" for k, v in peaks.items()) +
                  f"; the results of velkor and of the same-outputs peer hold {held:.0f} MiB of row positions"
                  f" (+{peaks['velkor'][0] - held:.0f} and +{peaks['same outputs'][0] - peaks['same outputs'][1]:.0f}"
                  f" MiB beside them); the columns sliced take {rows * N_FEATURES * 8 / 2**20:.0f} MiB", flush=True)


def memory_probe(side, rows):
    """Peak resident memory of one call above what the process held before it, in a fresh process."""
    cmd = [sys.executable, os.path.abspath(__file__), "--threads", str(ARGS.threads), "--memory", side,
           "--rows", str(rows)]
    out = subprocess.run(cmd, capture_output=True, text=True, env=os.environ)
    try:
        peak, held = out.stdout.strip().splitlines()[-1].split()
        return float(peak), float(held)
    except (IndexError, ValueError):
        sys.stderr.write(out.stderr)
        return float("nan"), float("nan")


def proc_mib(path, field):
    """A figure of /proc in kB (as "VmRSS:" of /proc/self/status gives it), in MiB."""
    with open(path) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    return float("nan")


def rss_mib():
    return proc_mib("/proc/self/status", "VmRSS:")


def peak_mib():
    return proc_mib("/proc/self/status", "VmHWM:")


def run_memory_probe(side, rows):
    frame, names, est, suite = slicing_setup(rows)
    X = frame[names].to_numpy()
    y = frame["y"].to_numpy()
    pred_small = est.predict(X[:100])  # load what predict loads
    if side == "velkor":
        slicing_velkor(slicing_setup(1000)[3])  # load what the first call loads
        fn = lambda: slicing_velkor(suite)  # noqa: E731
    elif side == "same outputs":
        fn = lambda: slicing_same_outputs(X, y, est, names)  # noqa: E731
    elif side == "numpy":
        fn = lambda: slicing_numpy(X, y, est)  # noqa: E731
    else:
        frame_pl = pl.from_pandas(frame)
        fn = lambda: slicing_polars(frame_pl, names, X, est)  # noqa: E731
    del pred_small
    # Reset the high-water mark to the current resident size, then one call.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = rss_mib()
    result = fn()
    peak = peak_mib() - before
    # The row positions the result keeps: each segment's "Sample_ID" is a view of one array per feature.
    bases = {}
    if side in ("velkor", "same outputs"):
        for row in (result.value if side == "velkor" else result[0]):
            ids = row["Sample_ID"]
            base = ids.base if ids.base is not None else ids
            bases[id(base)] = base.nbytes
    print(peak, sum(bases.values()) / 2**20)
    del result


# ---------------------------------------------------------------- summary


def summary_table(n, seed=0):
    rng = np.random.default_rng(seed)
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


def run_summary(sizes, repeat):
    from velkor.data.workspace_dataset import WorkspaceDataset

    for rows in sizes:
        frame = summary_table(rows)
        ds = WorkspaceDataset("bench")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds.load_dataframe(frame)
        ds.summary()

        # The peers compute the figures the summary gives: the description of every column, infinite
        # and distinct values of the numeric columns, the value counts of the others (categories,
        # mixed, dates) and the repeated rows.  The summary's charts have no counterpart on their side.
        numeric = [c for c in frame.columns if frame[c].dtype.kind in "fiu"]
        others = [c for c in frame.columns if c not in numeric]

        def with_pandas():
            frame.describe(include="all")
            [(np.isinf(frame[c]).sum() if frame[c].dtype.kind == "f" else 0, frame[c].nunique()) for c in numeric]
            [frame[c].value_counts() for c in others]
            return int(frame.duplicated(keep=False).sum())

        named = {"velkor": ds.summary}
        if rows <= 1_000_000:
            named["pandas"] = with_pandas
        if pl is not None:
            # polars has no mixed-type column: the mixed column is read as text.
            frame_pl = pl.from_pandas(frame.assign(mixed=frame["mixed"].astype(str)))

            # Every column's figures in one `select`, which polars runs on all its threads at once (eager
            # `value_counts` one column after another take four times as long), and the repeated rows
            # by the frame's own `is_duplicated` (as an expression over a struct of every column in
            # that select it takes fifteen times as long).
            figures = polars_summary_figures(frame, numeric, others)
            named["polars one select"] = lambda: (frame_pl.select(figures), int(frame_pl.is_duplicated().sum()))
            named["polars describe"] = frame_pl.describe
        named["floor"] = lambda: [frame[c].to_numpy().sum() if frame[c].dtype.kind in "fiu" else len(frame[c])
                                  for c in frame.columns]
        times, out = medians(rounds_for(rows, repeat), named, settle=pools_idle)
        notes = summary_agrees(out["velkor"], frame)
        if pl is not None:
            notes += polars_agrees(out["velkor"], out["polars one select"], numeric, others)
        report(f"summary 20 mixed columns, {rows:>10,} rows", times, times.pop("floor"), notes=notes)
        del ds, frame


def polars_summary_figures(frame, numeric, others):
    """The summary's figures as polars expressions: missing, infinite and distinct values, mean, standard
    deviation, minimum, linear quartiles and maximum of the numeric columns; missing and distinct values
    and the value counts of the others (the range of the date)."""
    exprs = []
    for c in numeric:
        col = pl.col(c)
        exprs += [col.null_count().alias(f"{c}|missing"), col.n_unique().alias(f"{c}|unique"),
                  col.mean().alias(f"{c}|mean"), col.std().alias(f"{c}|std"), col.min().alias(f"{c}|min"),
                  col.max().alias(f"{c}|max")]
        exprs += [col.quantile(q, interpolation="linear").alias(f"{c}|{k}")
                  for q, k in ((0.25, "25%"), (0.5, "median"), (0.75, "75%"))]
        if frame[c].dtype.kind == "f":
            exprs.append(col.is_infinite().sum().alias(f"{c}|inf"))
    for c in others:
        col = pl.col(c)
        exprs += [col.null_count().alias(f"{c}|missing"), col.n_unique().alias(f"{c}|unique")]
        if frame[c].dtype.kind == "M":
            exprs += [col.min().alias(f"{c}|min"), col.max().alias(f"{c}|max")]
        else:
            exprs.append(col.drop_nulls().value_counts(sort=True).implode().alias(f"{c}|counts"))
    return exprs


def polars_agrees(result, figures, numeric, others):
    """Whether polars' figures equal the summary's: counts exactly, the quartiles, extremes and mean within
    1e-12 (the quartiles of its linear rule, the mean of its own summation order)."""
    value, row = result.value, figures[0].row(0, named=True)
    ok = figures[1] == value["summary"]["duplicated"]
    worst = 0.0
    for c in numeric:
        rec = value["numerical"][c]
        ok &= (row[f"{c}|missing"], row[f"{c}|unique"] - (row[f"{c}|missing"] > 0)) == (rec["missing"], rec["unique"])
        for k in ("mean", "min", "25%", "median", "75%", "max"):
            worst = max(worst, abs(row[f"{c}|{k}"] - rec[k]) / max(1.0, abs(rec[k])))
    for c in others:
        rec = value["categorical"].get(c)
        if rec is not None:
            counts = {d[c]: d["count"] for d in row[f"{c}|counts"]}
            ok &= counts == dict(zip(rec["categories"], rec["counts"].tolist()))
    ok &= worst <= 1e-12
    return f" (polars: {'same figures' if ok else 'FIGURES DIFFER'}, largest difference {worst:.1e})"


def summary_agrees(result, frame):
    """Whether the summary's figures equal pandas' on the same table: missing and distinct values,
    minimum, quartiles and maximum of the numeric columns (NumPy's linear quantiles of the values),
    category counts and repeated rows."""
    value = result.value
    ok = value["summary"]["duplicated"] == int(frame.duplicated(keep=False).sum())
    for name, rec in value["numerical"].items():
        x = frame[name].to_numpy(dtype="float64")
        kept = x[np.isfinite(x)]
        q = np.quantile(kept, [0, 0.25, 0.5, 0.75, 1])
        ok &= rec["missing"] == int(np.isnan(x).sum()) and rec["unique"] == frame[name].nunique()
        ok &= [rec[k] for k in ("min", "25%", "median", "75%", "max")] == list(q)
        ok &= rec["mean"] == np.mean(kept)
    for name, rec in value["categorical"].items():
        counts = frame[name].value_counts()
        ok &= dict(zip(rec["categories"], rec["counts"].tolist())) == counts.to_dict()
        ok &= rec["missing"] == int(frame[name].isna().sum())
    return "(same figures as pandas)" if ok else "(FIGURES DIFFER from pandas)"


# ---------------------------------------------------------------- explainers


def explain_setup(rows, features=20, seed=0, task="regression", fit_rows=None):
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.tree import DecisionTreeRegressor

    from velkor import DataSet
    from velkor.models.wrappers.api import velkor_sklearn_classifier, velkor_sklearn_regressor

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, features))
    y = X @ rng.normal(size=features) + np.sin(2 * X[:, 0]) * X[:, 1] + rng.normal(scale=0.3, size=rows)
    if task == "classification":
        y = (y > np.median(y)).astype(np.int64)
    names = [f"x{j}" for j in range(features)]
    frame = pd.DataFrame(X, columns=names)
    frame["y"] = y
    ds = DataSet(name="bench")
    ds.load_dataframe(frame)  # integer labels: a classification task
    fit = slice(0, fit_rows)
    models = {}
    if task == "classification":
        est = LogisticRegression(max_iter=1000).fit(X[fit], y[fit])
        models["logistic"] = (est, velkor_sklearn_classifier(est, name="logistic"))
        return ds, X, y, names, models
    for label, est in (("linear", LinearRegression()), ("tree", DecisionTreeRegressor(max_depth=10, random_state=0))):
        est.fit(X[fit], y[fit])
        models[label] = (est, velkor_sklearn_regressor(est, name=label))
    return ds, X, y, names, models


def run_pdp(repeat, sizes):
    from sklearn import config_context
    from sklearn.inspection import partial_dependence as sk_pdp

    from velkor.vazuzovod.explain.pdp import partial_dependence

    grid = 20
    # velkor calls the model with scikit-learn's `assume_finite` on a finite table: scikit-learn runs
    # with the same setting.
    def sklearn_pdp(est, X, method="brute"):
        with config_context(assume_finite=True):
            return sk_pdp(est, X, [0], grid_resolution=grid, percentiles=(0, 1), method=method)

    cases = [(rows, "linear") for rows in sizes] + [(100_000, "tree")]
    for rows, label in cases:
        ds, X, y, names, models = explain_setup(rows, fit_rows=100_000)
        est, model = models[label]
        # The rows every grid point scores in one call; past 2 GiB, the table scored once per grid point.
        big = np.tile(X, (grid, 1)) if X.nbytes * grid <= 2 ** 31 else None
        floor = ((lambda: (est.predict(big), read_pass(X))) if big is not None else
                 (lambda: ([est.predict(X) for _ in range(grid)], read_pass(X))))
        named = {
            "velkor": lambda: partial_dependence(X, est.predict, [0], grid_resolution=grid),
            "sklearn": lambda: sklearn_pdp(est, X),
        }
        if label == "tree":
            # scikit-learn's default for a tree: no rows scored at all.
            named["sklearn recursion"] = lambda: sklearn_pdp(est, X, "recursion")
        named["floor"] = floor
        if big is not None:
            named["batched"] = batched_floor(est.predict, big)
        # Every call comes right after the floor's one large predict, whatever ran before.
        times, out = medians(rounds_for(rows, repeat), named, settle=floor)
        same = np.array_equal(out["velkor"]["average"], out["sklearn"]["average"][0])
        close = np.allclose(out["velkor"]["average"], out["sklearn"]["average"][0], rtol=1e-12, atol=1e-12)
        notes = f"same values as sklearn brute: {'bit for bit' if same else 'within 1e-12' if close else 'NO'}"
        if label == "tree":
            apart = np.max(np.abs(out["velkor"]["average"] - out["sklearn recursion"]["average"][0]))
            notes += ("; recursion answers another question: each tree's leaves weighted by the training rows that"
                      f" reached them, not the mean over these rows (up to {apart:.1e} apart)")
        report(f"PDP x0, {label}, {rows:,} rows", times, times.pop("floor"), notes, batched=times.pop("batched", None))
        del big


def run_pfi(repeat):
    from sklearn import config_context
    from sklearn.inspection import permutation_importance

    from velkor.vazuzovod.explain.pfi import PFIExplainer

    rows, reps = 5_000, 10

    # velkor calls the model with scikit-learn's `assume_finite` on a finite table: scikit-learn runs
    # with the same setting.
    def sklearn_pfi(model, X, y):
        with config_context(assume_finite=True):
            return permutation_importance(model, X, y, n_repeats=reps, random_state=0)

    ds, X, y, names, models = explain_setup(rows)
    cds, cX, cy, _, classifiers = explain_setup(rows, task="classification")
    try:
        import dalex as dx
    except ImportError:
        dx = None
    cases = [(label, est, model, ds, X, y) for label, (est, model) in models.items()]
    cases += [(label, est, model, cds, cX, cy) for label, (est, model) in classifiers.items()]
    for label, est, model, ds, X, y in cases:
        test = PFIExplainer(ds, model)
        big = np.tile(X, (len(names) * reps, 1))
        named = {
            "velkor": lambda: test.run(dataset="main", sample_size=rows, n_repeats=reps),
            "sklearn": lambda: sklearn_pfi(model, X, y),
        }
        if dx is not None:
            explainer = dx.Explainer(est, pd.DataFrame(X, columns=names), y, verbose=False)
            named["dalex"] = lambda: explainer.model_parts(B=reps, N=None, random_state=0)
        # The floor calls the model velkor and scikit-learn call (the wrapper: a classifier's predict
        # takes its probabilities first).
        named["floor"] = lambda: (model.predict(big), read_pass(X))
        named["batched"] = batched_floor(model.predict, big)
        times, out = medians(repeat, named)
        same = np.array_equal(out["velkor"].value["Importance"],
                              np.clip(out["sklearn"].importances_mean, 0, np.inf))
        report(f"PFI 10 repeats, {label}, {rows:,} rows", times, times.pop("floor"),
               f"same importances as sklearn: {same}", batched=times.pop("batched"))


def alibi_ale():
    """alibi's ALE explainer class, or the reason it cannot run here (a trial on 100 rows)."""
    try:
        from alibi.explainers import ALE

        ALE(lambda T: T[:, 0], feature_names=["a", "b"]).explain(np.random.default_rng(0).normal(size=(100, 2)),
                                                                 features=[0])
        return ALE, None
    except Exception as e:  # not installed, or fails on this environment's libraries
        return None, f"{type(e).__name__}: {e}"


def run_ale(repeat, sizes):
    from velkor.vazuzovod.explain.ale import ALEExplainer
    from velkor.vazuzovod.explain.PyALE import ale

    try:
        from PyALE import ale as pyale
    except ImportError:
        pyale = None
    ALE, alibi_failure = alibi_ale()
    if alibi_failure:
        print(f"{'ALE':<34} alibi not run: {alibi_failure}", flush=True)
    grid = 20
    for rows in sizes:
        ds, X, y, names, models = explain_setup(rows, fit_rows=100_000)
        frame = pd.DataFrame(X, columns=names)
        # The rows ALE scores reach the model as a data frame with X's columns (its prediction
        # function takes a table like X), on every side: so does the floor's predict.
        two = pd.DataFrame(np.tile(X, (2, 1)), columns=names)
        for label, (est, model) in models.items():
            # The suite's ALE runs the routine on the dataset's rows (its model's predict, the chart and the
            # result around it).
            suite = ALEExplainer(ds, model)
            named = {"velkor": lambda: ale(X=frame, predict_func=est.predict, feature=["x0"],
                                           feature_type="numerical", grid_size=grid),
                     "velkor through the suite": lambda: suite.run(features=("x0",), dataset="main", sample_size=rows,
                                                                   grid_resolution=grid)}
            if pyale is not None:
                named["PyALE"] = lambda: pyale(X=frame, model=est, feature=["x0"], feature_type="continuous",
                                               grid_size=grid, include_CI=False, plot=False)
            if ALE is not None:
                # 20 intervals of at least rows / 20 rows each.
                explainer = ALE(est.predict, feature_names=names)
                named["alibi"] = lambda: explainer.explain(X, features=[0], min_bin_points=rows // grid)
            named["floor"] = lambda: (est.predict(two), read_pass(X))
            # Every call starts with the model's thread pools idle, as a notebook cell does: without the
            # pause, each side would pay for the spinning threads the side before it left (velkor's routine
            # the floor's, the suite the routine's), a different state for each line.
            times, out = medians(rounds_for(rows, repeat), named, settle=pools_idle)
            # The suite's batches take the layout of the dataset's column-major table, the routine's that of
            # X (row-major): the model's BLAS sums a row in another order, a rounding apart.
            apart = np.max(np.abs(out["velkor"]["eff"].to_numpy() - out["velkor through the suite"].value["Effect"]))
            notes = f"the suite's effects up to {apart:.1e} from the routine's; "
            if pyale is not None:
                # PyALE takes other quantiles of the column for its grid than NumPy's linear ones.
                mine, theirs = out["velkor"], out["PyALE"]
                notes += (f"PyALE: same interval sizes {np.array_equal(mine['size'], theirs['size'])}, grid points up"
                         f" to {np.max(np.abs(mine.index.to_numpy() - theirs.index.to_numpy())):.1e} apart, effects"
                         f" up to {np.max(np.abs(mine['eff'].to_numpy() - theirs['eff'].to_numpy())):.1e}")
            report(f"ALE x0, {label}, {rows:,} rows", times, times.pop("floor"), notes)
            record(f"ALE x0 through the suite, {label}, {rows:,} rows", times["velkor through the suite"])
        del frame, two, X, ds


def run_lime(repeat):
    from velkor.vazuzovod.explain.lime import LIMEExplainer

    try:
        from lime.lime_tabular import LimeTabularExplainer
    except ImportError:
        LimeTabularExplainer = None
    rows, samples = 5_000, 5_000
    ds, X, y, names, models = explain_setup(rows)
    for label, (est, model) in models.items():
        test = LIMEExplainer(ds, model)
        perturbed = np.tile(X, (1, 1))[:samples]
        named = {"velkor": lambda: test.run(dataset="main", sample_index=3)}
        if LimeTabularExplainer is not None:
            def with_lime():
                explainer = LimeTabularExplainer(X, mode="regression", discretize_continuous=False, random_state=0)
                return explainer.explain_instance(X[3], est.predict, num_features=len(names), num_samples=samples)
            named["lime"] = with_lime
            prepared = LimeTabularExplainer(X, mode="regression", discretize_continuous=False, random_state=0)
            named["lime (explainer prepared)"] = lambda: prepared.explain_instance(
                X[3], est.predict, num_features=len(names), num_samples=samples)
        named["floor"] = lambda: (est.predict(perturbed), read_pass(X))
        times, _ = medians(repeat, named)
        report(f"LIME 1 row, {label}, {rows:,} rows", times, times.pop("floor"))


# ---------------------------------------------------------------- dataset

DATASET_COLUMNS = 50
# The pause before a probe's call: memory the previous probe's process freed is given back to the
# host after about two seconds, and a call that faults in memory freed just before runs several
# times faster than one that faults in memory given back.  After the pause both sides fault in
# memory in the same state.
DATASET_SETTLE = 3.0
DATASET_ROUNDS = 9


def dataset_frame(rows, seed=0, layout="block"):
    """A caller's table of `rows` x 50 float64 columns: in one C-ordered block (no copy is made), or
    (layout "columns") each column in a block of its own, as a frame built column by column."""
    values = np.random.default_rng(seed).standard_normal((DATASET_COLUMNS, rows))
    names = [f"x{j}" for j in range(DATASET_COLUMNS)]
    if layout == "columns":
        return pd.DataFrame({name: column for name, column in zip(names, values)}, copy=False)
    return pd.DataFrame(values.T, columns=names)


def available_mib():
    return proc_mib("/proc/meminfo", "MemAvailable:")


def run_dataset_probe(side, rows):
    """One load (or one copy) of a fresh table: resident and peak MiB above the table, and seconds."""
    from velkor import DataSet

    DataSet("warm").load_dataframe(dataset_frame(100, layout=ARGS.layout))  # load what the first load loads
    frame = dataset_frame(rows, layout=ARGS.layout)
    time.sleep(DATASET_SETTLE)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = rss_mib()
    start = time.perf_counter()
    if side == "velkor":
        kept = DataSet("bench")
        kept.load_dataframe(frame)
    else:
        kept = frame.copy()
    seconds = time.perf_counter() - start
    print(f"{rss_mib() - before} {peak_mib() - before} {seconds}")
    del kept


def dataset_probe(side, rows, layout="block"):
    cmd = [sys.executable, os.path.abspath(__file__), "--threads", str(ARGS.threads), "--dataset-probe", side,
           "--rows", str(rows), "--layout", layout]
    out = subprocess.run(cmd, capture_output=True, text=True, env=os.environ)
    try:
        return [float(v) for v in out.stdout.strip().splitlines()[-1].split()]
    except (IndexError, ValueError):
        sys.stderr.write(out.stderr)
        return [float("nan")] * 3


def run_dataset(sizes, repeat, layout="block"):
    sides = {"velkor": "velkor", "frame.copy()": "copy"}
    for rows in sizes:
        table = rows * DATASET_COLUMNS * 8 / 2**20
        label = f"dataset load {rows:>10,} x {DATASET_COLUMNS}" + ("" if layout == "block" else ", by column")
        # The probe holds the table, one copy and the start-up (an older build held two copies; pandas'
        # copy of a frame of a block per column holds three at its end).
        need = (2.3 if layout == "block" else 4.3) * table + 1024
        if available_mib() < need:
            print(f"{label:<34} skipped: {available_mib():.0f} MiB available, about {need:.0f} MiB needed", flush=True)
            continue
        got = {k: [] for k in sides}
        # Each probe faults in fresh memory, whose speed here moves by a tenth from one process to the
        # next: for one block, more rounds than the other cases; each side first in every other round.
        for round_ in range(max(DATASET_ROUNDS if layout == "block" else 1, repeat)):
            for k, side in (list(sides.items()) if round_ % 2 == 0 else reversed(sides.items())):
                got[k].append(dataset_probe(side, rows, layout))
        med = {k: np.median(np.array(v), axis=0) for k, v in got.items()}
        ours = med["velkor"][2]
        cells = [f"{k}: resident +{m[0]:.0f} MiB, peak +{m[1]:.0f} MiB, {m[2]:.2f} s" +
                 ("" if k == "velkor" else f" (velkor {ours / m[2]:.2f}x)") for k, m in med.items()]
        print(f"{label:<34} table {table:.0f} MiB | " + " | ".join(cells), flush=True)
        record(label, ours)


# ---------------------------------------------------------------- split


def run_split(repeat):
    from velkor import DataSet

    for rows in [int(v) for v in ARGS.split_sizes.split(",") if v]:
        ds = DataSet("split")
        ds.load_dataframe(pd.DataFrame({"x": np.zeros(rows), "y": np.zeros(rows)}))
        positions = np.arange(rows)
        test_rows = int(np.ceil(0.2 * rows))

        def ours():
            ds.set_random_split(test_ratio=0.2, random_state=0)
            return ds.column_meta.raw_train_idx, ds.column_meta.raw_test_idx

        def floor():  # train_test_split's permutation and the two gathers of its parts
            perm = np.random.RandomState(0).permutation(rows)
            return positions[perm[test_rows:]], positions[perm[:test_rows]]

        times, out = medians(repeat, {"velkor": ours, "floor": floor})
        same = all(np.array_equal(a, np.sort(b)) for a, b in zip(out["velkor"], out["floor"]))
        report(f"random split, {rows:,} rows", times, times.pop("floor"),
               f"same rows as train_test_split: {same}")


# ---------------------------------------------------------------- PFI memory

PFI_FEATURES = 20


def run_pfi_probe(side, rows):
    """One permutation importance on every row of a fresh table: peak MiB above the data, and seconds."""
    from sklearn import config_context
    from sklearn.inspection import permutation_importance
    from sklearn.linear_model import LinearRegression

    from velkor import DataSet
    from velkor.models.wrappers.api import velkor_sklearn_regressor
    from velkor.vazuzovod.explain.pfi import PFIExplainer

    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, PFI_FEATURES))
    y = X @ rng.normal(size=PFI_FEATURES) + rng.normal(size=rows)
    model = velkor_sklearn_regressor(LinearRegression().fit(X[:100_000], y[:100_000]), name="linear")
    if side == "velkor":
        frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(PFI_FEATURES)])
        frame["y"] = y
        del X, y
        ds = DataSet("pfi")
        ds.load_dataframe(frame)
        del frame
        ds._get_X_y_view("main")  # the data velkor reads
        warm = DataSet("warm")
        warm.load_dataframe(ds.data.iloc[:1000])
        PFIExplainer(warm, model).run(dataset="main", n_repeats=2)  # load what the first call loads
        fn = lambda: PFIExplainer(ds, model).run(dataset="main", sample_size=rows, n_repeats=3)  # noqa: E731
    else:
        with config_context(assume_finite=True):
            permutation_importance(model, X[:1000], y[:1000], n_repeats=2, random_state=0)

        def fn():
            with config_context(assume_finite=True):
                return permutation_importance(model, X, y, n_repeats=3, random_state=0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = rss_mib()
    start = time.perf_counter()
    fn()
    seconds = time.perf_counter() - start
    print(f"{peak_mib() - before} {seconds}")


def run_pfi_memory(repeat):
    for rows in [int(v) for v in ARGS.pfi_memory_sizes.split(",") if v]:
        data = rows * PFI_FEATURES * 8 / 2**20
        label = f"PFI memory, {rows:,} x {PFI_FEATURES}"
        need = 4.5 * data + 1024  # the data, scikit-learn's copy and its predictions, the start-up
        if available_mib() < need:
            print(f"{label:<34} skipped: {available_mib():.0f} MiB available, about {need:.0f} MiB needed", flush=True)
            continue
        runs = {"velkor": [], "sklearn": []}
        for _ in range(rounds_for(rows, repeat)):
            for side, got in runs.items():
                cmd = [sys.executable, os.path.abspath(__file__), "--threads", str(ARGS.threads), "--pfi-probe", side,
                       "--rows", str(rows)]
                out = subprocess.run(cmd, capture_output=True, text=True, env=os.environ)
                try:
                    got.append([float(v) for v in out.stdout.strip().splitlines()[-1].split()])
                except (IndexError, ValueError):
                    sys.stderr.write(out.stderr)
                    got.append([float("nan")] * 2)
        med = {k: np.median(np.array(v), axis=0) for k, v in runs.items()}
        # At these sizes velkor hands the model one shuffled copy of the rows per call.
        print(f"{label:<34} data {data:.0f} MiB, one predict call's rows {data:.0f} MiB, a column "
              f"{rows * 8 / 2**20:.0f} MiB | " +
              " | ".join(f"{k}: peak +{v[0]:.0f} MiB above the data, {v[1]:.2f} s" for k, v in med.items()) +
              f" (medians of {len(runs['velkor'])}, each in a fresh process)", flush=True)
        record(label, med["velkor"][1])


def host_memory():
    """The host's memory speed at the start of a run, as the memory-bound figures see it: one read pass
    over 160 MB of columns, and one column of a C-ordered 100,000 x 20 table rewritten after it (a line
    fetched and written back per row, as a grid column of PDP's batch is).  Medians of five, in GB/s of
    the bytes each moves."""
    X = np.ones((1_000_000, 20), order="F")  # columns one after the other, as a data frame's
    B = np.ones((100_000, 20))
    reads, writes = [], []
    for k in range(5):
        start = time.perf_counter()
        read_pass(X)  # the floor's read pass
        reads.append(time.perf_counter() - start)
        start = time.perf_counter()
        B[:, 0] = k
        writes.append(time.perf_counter() - start)
    lines = B.shape[0] * 64 * 2  # every row's line read and written back
    return X.nbytes / np.median(reads) / 1e9, lines / np.median(writes) / 1e9


def main():
    if ARGS.memory:
        run_memory_probe(ARGS.memory, ARGS.rows)
        return
    if ARGS.dataset_probe:
        run_dataset_probe(ARGS.dataset_probe, ARGS.rows)
        return
    if ARGS.pfi_probe:
        run_pfi_probe(ARGS.pfi_probe, ARGS.rows)
        return
    warnings.filterwarnings("ignore")
    sizes = [int(s) for s in ARGS.sizes.split(",") if s]
    cases = [c for c in ARGS.cases.split(",") if c]
    workers = int(os.environ.get("OMP_NUM_THREADS", "0") or 0) or len(os.sched_getaffinity(0))
    print(f"threads: {setting_name(ARGS.threads)} (velkor workers up to {workers}, cpus {os.cpu_count()},"
          f" load {os.getloadavg()[0]:.1f}); medians of {ARGS.repeat} alternating rounds", flush=True)
    read_speed, column_speed = host_memory()
    print(f"host memory: a read pass {read_speed:.1f} GB/s, a column rewrite {column_speed:.1f} GB/s"
          " (the memory-bound figures move with these between runs)", flush=True)
    limit = threadpool_limits(ARGS.threads) if ARGS.threads > 0 else None
    try:
        for case in cases:
            if case == "slicing":
                run_slicing([int(v) for v in ARGS.slicing_sizes.split(",") if v], ARGS.repeat)
            elif case == "summary":
                run_summary([int(v) for v in ARGS.summary_sizes.split(",") if v], ARGS.repeat)
            elif case == "pdp":
                run_pdp(ARGS.repeat, sizes)
            elif case == "ale":
                run_ale(ARGS.repeat, [int(v) for v in ARGS.ale_sizes.split(",") if v])
            elif case == "dataset":
                for layout in ("block", "columns"):
                    run_dataset([int(v) for v in ARGS.dataset_sizes.split(",") if v], ARGS.repeat, layout)
            else:
                globals()[f"run_{case}"](ARGS.repeat)
    finally:
        if limit is not None:
            limit.unregister() if hasattr(limit, "unregister") else None


if __name__ == "__main__":
    main()
