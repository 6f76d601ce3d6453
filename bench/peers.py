"""velkor's methods side by side with the best library a user would otherwise pick, and the floor.

Every case runs velkor and its peers alternately (`--repeat` rounds), on the same rows and models,
and reports medians.  The floor of a method is the model's own `predict` on the rows the method
must score, plus one read pass over the columns it reads (a sum of every column); no method that
scores the model on those rows can be faster.  The explainer cases also show the floor's predict
in calls of 16 MB (velkor's batch size), which tells the model's own cost per call apart.

Cases (the scaling cases run at every size of `--sizes`):
- slicing: the suite's `diagnose_slicing_accuracy` (20 features x 10 uniform bins, MSE, every
  feature alone, data part "main", predict included) against NumPy `bincount` and polars computing
  the same segment table (sizes and MSE of every bin) from the same predictions, at every size of
  `--slicing-sizes`; peak memory above the data at the largest, each side in a fresh process
  (`--memory`), with what velkor's result itself holds (the row positions of every segment of
  every feature, which the peers do not give) and the peak beside it.
- summary: the dataset's `summary` of a mixed table (20 columns: 10 float with missing values, 3
  integer, 4 text categories, one mixed, one date, the target) against polars and pandas computing
  the same figures (`describe` with the other figures the summary gives: infinite and distinct
  values of the numeric columns, value counts of the other columns, repeated rows), and polars
  `describe` alone; the floor is one read pass over the columns.  Sizes `--summary-sizes`
  (pandas only up to 1e6 rows).
- pdp: partial dependence of one feature (scikit-learn brute method, run with `assume_finite` as
  velkor runs the model on a finite table), at every size of `--sizes`, and the tree model at
  100,000 rows.
- pfi: permutation importance, 10 repeats, 5,000 rows (scikit-learn `permutation_importance`;
  dalex `model_parts` with the same number of permutations), a linear and a tree regressor and a
  logistic-regression classifier.
- ale: accumulated local effects of one feature, 100,000 rows (PyALE); the prediction function
  takes a table like X, so every side, the floor included, hands the model data frames.
- lime: one local surrogate, 5,000 perturbed samples (lime's `LimeTabularExplainer`).
  alibi is not compared: its releases require NumPy < 2, which the environment cannot go back to.
- dataset: `DataSet.load_dataframe` of a caller's table of N x 50 float64 columns (one C-ordered
  block, as read_csv and parquet readers give them; N from `--dataset-sizes`) against the floor of
  one copy, `frame.copy()`: resident memory and peak above the caller's table after the call, and
  the time of the call, each side in a fresh process per round (a size whose table and one copy do
  not fit in the available memory is skipped).  Two layouts: one C-ordered block, and a column in a
  block of its own (a frame built column by column), whose `frame.copy()` merges the blocks.
- split: `DataSet.set_random_split` (a fifth of the rows to test) at every size of `--split-sizes`
  against its floor: the permutation scikit-learn's `train_test_split` draws and the two gathers of
  its parts.
- pfi_memory: peak memory above the data of permutation importance (linear model, 3 repeats,
  every row) at every size of `--pfi-memory-sizes` x 20 features, velkor and scikit-learn's
  `permutation_importance` each in a fresh process, beside the rows one predict call is handed.

Threads: `--threads 1` limits velkor's workers (OMP_NUM_THREADS), BLAS/OpenMP (threadpoolctl) and
polars (POLARS_MAX_THREADS) to one thread; `--threads 0` leaves all of them at the machine's cores.
`--both` runs the whole benchmark once per setting, each in its own process.
At all cores, OpenBLAS keeps its threads spinning for a while (about 0.1 s by default) after every
call, so work on many threads right after a model's predict shares the cores with them.  velkor's
kernels start workers at once only on CPUs nothing runs on, and on busy ones only when the work left
is long enough to pay for the wait; polars' threads share the cores as they are.  OpenBLAS reads
OPENBLAS_THREAD_TIMEOUT when it loads; setting it (for example to 4) before a run shows the figures
without that contention.

Run:  PYTHONPATH=src python bench/peers.py [--both] [--cases slicing,summary,...] [--sizes 10000,100000,1000000]
      [--dataset-sizes 1000000,10000000]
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
    ap.add_argument("--threads", type=int, default=1, help="1: one thread everywhere; 0: all cores")
    ap.add_argument("--both", action="store_true", help="run at one thread, then at all cores")
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--sizes", default="10000,100000,1000000", help="rows of the scaling cases")
    ap.add_argument("--slicing-sizes", default="10000,100000,1000000,10000000", help="rows of the slicing case")
    ap.add_argument("--summary-sizes", default="10000,100000,1000000,10000000", help="rows of the summary case")
    ap.add_argument("--dataset-sizes", default="1000000,10000000", help="rows of the dataset case (50 columns)")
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


ARGS = parse()
if ARGS.both:
    here = os.path.abspath(__file__)
    rest = [a for a in sys.argv[1:] if a != "--both"]
    code = 0
    for threads in (1, 0):
        print(f"\n######## threads: {'1' if threads else 'all cores'}", flush=True)
        code |= subprocess.call([sys.executable, here, "--threads", str(threads)] + rest)
    sys.exit(code)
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


def report(case, times, floor=None, notes="", batched=None):
    ours = times["velkor"]
    cells = []
    for k, t in times.items():
        cell = f"{k} {t * 1e3:8.1f} ms"
        if k != "velkor":
            cell += f" ({t / ours:4.1f}x velkor)"
        cells.append(cell)
    if floor:
        cells.append(f"floor {floor * 1e3:7.1f} ms (velkor {ours / floor:4.2f}x floor)")
    if batched:
        cells.append(f"floor in 16 MB calls {batched * 1e3:7.1f} ms")
    print(f"{case:<34} " + " | ".join(cells) + (f"  {notes}" if notes else ""), flush=True)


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


def slicing_polars(frame_pl, names, X, est):
    pred = est.predict(X)
    df = frame_pl.with_columns(sq=(pl.col("y") - pl.Series(pred)) ** 2)
    out = []
    for name in names:
        lo, hi = df[name].min(), df[name].max()
        step = (hi - lo) / BINS
        b = ((pl.col(name) - lo) / step).floor().clip(0, BINS - 1).cast(pl.Int32).alias("bin")
        out.append(df.group_by(b).agg(pl.len().alias("size"), pl.col("sq").mean().alias("mse")).sort("bin"))
    return out


def run_slicing(sizes, repeat):
    for rows in sizes:
        frame, names, est, suite = slicing_setup(rows)
        X = suite.bench_dataset.get_X_y_data("main")[0]
        y = frame["y"].to_numpy()
        slicing_velkor(suite)  # first call: loads what it loads, builds the data part's views
        named = {"velkor": lambda: slicing_velkor(suite), "numpy bincount": lambda: slicing_numpy(X, y, est)}
        if pl is not None:
            frame_pl = pl.from_pandas(frame)
            named["polars"] = lambda: slicing_polars(frame_pl, names, X, est)
        named["floor"] = lambda: (est.predict(X), read_pass(X))
        times, out = medians(repeat, named)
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
        report(f"slicing 20x10 + predict, {rows:>9,} rows", times, floor,
               f"same sizes: {same_sizes}, largest MSE difference {worst:.1e}")
        if ARGS.memory is None and rows == max(sizes):
            peaks = {side: memory_probe(side, rows) for side in ("velkor", "numpy", "polars" if pl else None) if side}
            held = peaks["velkor"][1]
            print(f"{'':<34} peak memory above the data: " +
                  ", ".join(f"{k} +{v[0]:.0f} MiB" for k, v in peaks.items()) +
                  f"; velkor's result holds {held:.0f} MiB of row positions (+{peaks['velkor'][0] - held:.0f} MiB"
                  f" beside them); the columns sliced take {rows * N_FEATURES * 8 / 2**20:.0f} MiB", flush=True)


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
    if side == "velkor":
        for row in result.value:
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

            def with_polars():
                frame_pl.describe()
                frame_pl.select([pl.col(c).is_infinite().sum() for c in numeric if frame[c].dtype.kind == "f"]
                                + [pl.col(c).n_unique().alias(f"{c}_unique") for c in numeric])
                [frame_pl[c].value_counts() for c in others]
                return int(frame_pl.is_duplicated().sum())

            named["polars"] = with_polars
            named["polars describe"] = frame_pl.describe
        named["floor"] = lambda: [frame[c].to_numpy().sum() if frame[c].dtype.kind in "fiu" else len(frame[c])
                                  for c in frame.columns]
        times, out = medians(repeat if rows < 10_000_000 else 1, named)
        report(f"summary 20 mixed columns, {rows:>10,} rows", times, times.pop("floor"),
               notes=summary_agrees(out["velkor"], frame))
        del ds, frame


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
    def sklearn_pdp(est, X):
        with config_context(assume_finite=True):
            return sk_pdp(est, X, [0], grid_resolution=grid, percentiles=(0, 1), method="brute")

    cases = [(rows, "linear") for rows in sizes] + [(100_000, "tree")]
    for rows, label in cases:
        ds, X, y, names, models = explain_setup(rows, fit_rows=100_000)
        est, model = models[label]
        big = np.tile(X, (grid, 1))
        floor = lambda: (est.predict(big), read_pass(X))
        named = {
            "velkor": lambda: partial_dependence(X, est.predict, [0], grid_resolution=grid),
            "sklearn": lambda: sklearn_pdp(est, X),
            "floor": floor,
            "batched": batched_floor(est.predict, big),
        }
        # Every call comes right after the floor's one large predict, whatever ran before.
        times, out = medians(repeat, named, settle=floor)
        same = np.array_equal(out["velkor"]["average"], out["sklearn"]["average"][0])
        close = np.allclose(out["velkor"]["average"], out["sklearn"]["average"][0], rtol=1e-12, atol=1e-12)
        report(f"PDP x0, {label}, {rows:,} rows", times, times.pop("floor"),
               f"same values as sklearn: {'bit for bit' if same else 'within 1e-12' if close else 'NO'}",
               batched=times.pop("batched"))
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


def run_ale(repeat):
    from velkor.vazuzovod.explain.PyALE import ale

    try:
        from PyALE import ale as pyale
    except ImportError:
        pyale = None
    rows, grid = 100_000, 20
    ds, X, y, names, models = explain_setup(rows)
    frame = pd.DataFrame(X, columns=names)
    # The rows ALE scores reach the model as a data frame with X's columns (its prediction
    # function takes a table like X), on every side: so does the floor's predict.
    two = pd.DataFrame(np.tile(X, (2, 1)), columns=names)
    for label, (est, model) in models.items():
        named = {"velkor": lambda: ale(X=frame, predict_func=est.predict, feature=["x0"], feature_type="numerical",
                                       grid_size=grid)}
        if pyale is not None:
            named["PyALE"] = lambda: pyale(X=frame, model=est, feature=["x0"], feature_type="continuous",
                                           grid_size=grid, include_CI=False, plot=False)
        named["floor"] = lambda: (est.predict(two), read_pass(X))
        named["batched"] = batched_floor(est.predict, two)
        times, _ = medians(repeat, named)
        report(f"ALE x0, {label}, {rows:,} rows", times, times.pop("floor"), batched=times.pop("batched"))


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
        for _ in range(max(1, repeat)):
            for k, side in sides.items():
                got[k].append(dataset_probe(side, rows, layout))
        med = {k: np.median(np.array(v), axis=0) for k, v in got.items()}
        ours = med["velkor"][2]
        cells = [f"{k}: resident +{m[0]:.0f} MiB, peak +{m[1]:.0f} MiB, {m[2]:.2f} s" +
                 ("" if k == "velkor" else f" (velkor {ours / m[2]:.2f}x)") for k, m in med.items()]
        print(f"{label:<34} table {table:.0f} MiB | " + " | ".join(cells), flush=True)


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
        got = {}
        for side in ("velkor", "sklearn"):
            cmd = [sys.executable, os.path.abspath(__file__), "--threads", str(ARGS.threads), "--pfi-probe", side,
                   "--rows", str(rows)]
            out = subprocess.run(cmd, capture_output=True, text=True, env=os.environ)
            try:
                got[side] = [float(v) for v in out.stdout.strip().splitlines()[-1].split()]
            except (IndexError, ValueError):
                sys.stderr.write(out.stderr)
                got[side] = [float("nan")] * 2
        # At these sizes velkor hands the model one shuffled copy of the rows per call.
        print(f"{label:<34} data {data:.0f} MiB, one predict call's rows {data:.0f} MiB, a column "
              f"{rows * 8 / 2**20:.0f} MiB | " +
              " | ".join(f"{k}: peak +{v[0]:.0f} MiB above the data, {v[1]:.1f} s" for k, v in got.items()),
              flush=True)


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
    print(f"threads: {'1' if ARGS.threads else 'all cores'} (velkor workers up to {workers}, cpus {os.cpu_count()},"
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
                run_summary([int(v) for v in ARGS.summary_sizes.split(",") if v], max(3, ARGS.repeat // 2))
            elif case == "pdp":
                run_pdp(ARGS.repeat, sizes)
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
