"""Work split over threads inside a call gives the one-thread result bit for bit; data parts are read
through the dataset's cached read-only arrays; permutation importance is scored in batches with
scikit-learn's own values."""
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.inspection import permutation_importance
from sklearn.linear_model import LinearRegression, LogisticRegression

from velkor import DataSet, VazuZovod
from velkor.data.utils.checks import check_inf, check_nan
from velkor.models.wrappers.api import (velkor_arbitrary_regressor, velkor_sklearn_classifier,
                                        velkor_sklearn_regressor)
from velkor.vazuzovod.explain.lime import LIMEExplainer
from velkor.vazuzovod.explain.pdp import partial_dependence
from velkor.vazuzovod.explain.pfi import PFIExplainer
from velkor.vazuzovod.explain.PyALE import ale

ROWS = 150_000  # several row blocks of the kernels


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(3)
    df = pd.DataFrame({f"x{j}": rng.normal(size=ROWS) for j in range(4)})
    df.loc[rng.random(ROWS) < 0.01, "x1"] = np.nan
    df["c"] = rng.integers(0, 5, ROWS)
    df["w"] = rng.random(ROWS) + 0.5
    df["y"] = df["x0"] * 2 + df["c"] + rng.normal(size=ROWS)
    ds = DataSet(name="big")
    ds.load_dataframe(df)
    ds.set_feature_type("c", "categorical")
    ds.set_sample_weight("w")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    est = LinearRegression().fit(np.nan_to_num(X), y)
    model = velkor_arbitrary_regressor(lambda X: est.predict(np.nan_to_num(np.asarray(X, float))), name="lin")
    return ds, model


def slicing_rows(ds, model, **kwargs):
    rows = VazuZovod(ds, model, name="threads").diagnose_slicing_accuracy(**kwargs).value
    return [(r.get("Feature", (r.get("Feature1"), r.get("Feature2"))), r["Size"], r[kwargs["metric"]], r["Sample_ID"],
             r["Threshold"]) for r in rows]


@pytest.mark.parametrize("kwargs", [
    {"dataset": "main", "metric": "MSE"},
    {"dataset": "test", "metric": "MAE", "method": "quantile", "bins": 7},
    {"dataset": "main", "metric": "R2", "features": ("x0", "c")},
])
def test_slicing_gives_the_one_thread_result_at_any_thread_count(big, monkeypatch, tmp_path, kwargs):
    ds, model = big
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    results = {}
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        results[threads] = slicing_rows(ds, model, **kwargs)
    one = results["1"]
    assert sum(size for _, size, *_ in one) > 0
    for threads, rows in results.items():
        assert len(rows) == len(one)
        for (f, size, score, ids, thr), (f1, size1, score1, ids1, thr1) in zip(rows, one):
            assert (f, size) == (f1, size1), threads
            # bit for bit, NaN included
            assert np.array_equal(np.float64(score), np.float64(score1), equal_nan=True), (threads, f)
            assert np.array_equal(np.float64(thr), np.float64(thr1), equal_nan=True)
            np.testing.assert_array_equal(ids, ids1)
            assert np.all(np.diff(ids) > 0)  # row positions ascending


def test_slicing_on_busy_cpus_without_a_thread_count_gives_the_one_thread_result(big, monkeypatch, tmp_path):
    # Every CPU busy: workers are held back and start in the middle of the call, if at all.
    ds, model = big
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    kwargs = {"dataset": "main", "metric": "MSE", "bins": 30}
    one = slicing_rows(ds, model, **kwargs)
    monkeypatch.delenv("OMP_NUM_THREADS")
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]
    try:
        time.sleep(0.2)
        busy = slicing_rows(ds, model, **kwargs)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    assert len(busy) == len(one)
    for (f, size, score, ids, thr), (f1, size1, score1, ids1, thr1) in zip(busy, one):
        assert (f, size) == (f1, size1)
        assert np.array_equal(np.float64(score), np.float64(score1), equal_nan=True)
        np.testing.assert_array_equal(ids, ids1)


@pytest.mark.parametrize("run", [
    lambda ds, model: VazuZovod(ds, model, name="threads").diagnose_slicing_accuracy(dataset="main", metric="MSE"),
    # every shuffled copy scored in a call of its own, the shuffles and refills between the calls
    lambda ds, model: PFIExplainer(ds, model).run(dataset="main", sample_size=ROWS, n_repeats=2),
], ids=["slicing", "pfi"])
def test_model_calls_leave_the_passes_between_them_cpus_of_their_own(big, monkeypatch, tmp_path, run):
    # A model's thread pool keeps spinning on its CPUs for a while after the call; without a thread
    # count set, the model is called on a share of the CPUs that leaves the passes over the rows
    # after it room, not on every CPU.
    from threadpoolctl import threadpool_info
    ds, _ = big
    cpus = len(os.sched_getaffinity(0))
    if cpus < 2:
        pytest.skip("one CPU: the model and the passes take turns on it")
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    seen = []

    def predict(X):
        seen.append(max([pool["num_threads"] for pool in threadpool_info()] or [1]))
        return np.nan_to_num(np.asarray(X, float))[:, 0] * 2

    run(ds, velkor_arbitrary_regressor(predict, name="noted"))
    assert seen and max(seen) <= cpus - 1, (seen, cpus)


@pytest.mark.parametrize("faster", ["one thread", "many threads"])
def test_partial_dependence_keeps_the_model_on_the_threads_that_run_its_loop_faster(monkeypatch, faster):
    # 20 calls on batches the cache holds (one copy of 60,000 x 20 rows each): after a trial of both,
    # the model stays on one thread when its loop runs faster there, and on the split's threads when
    # they are faster; a thread count the user set is every call's.
    from threadpoolctl import threadpool_info
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    X = np.random.default_rng(2).normal(size=(60_000, 20))
    seen = []

    def predict(B):
        threads = max([pool["num_threads"] for pool in threadpool_info()] or [1])
        seen.append(threads)
        time.sleep(0.02 if (threads > 1) == (faster == "one thread") else 0)
        return B[:, 0] * 2 + B[:, 1]

    expected = partial_dependence(X, lambda B: B[:, 0] * 2 + B[:, 1], [0], grid_resolution=20)
    got = partial_dependence(X, predict, [0], grid_resolution=20)
    assert np.array_equal(got["average"], expected["average"])
    assert len(seen) == 20
    many = seen[1]
    if many == 1:
        pytest.skip("the machine's CPUs are busy: the model gets one thread in any case")
    assert seen[1:5] == [many, 1, many, 1]
    assert set(seen[5:]) == {1 if faster == "one thread" else many}, seen
    monkeypatch.setenv("OMP_NUM_THREADS", "3")
    seen.clear()
    partial_dependence(X, predict, [0], grid_resolution=20)
    assert seen == [3] * 20


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("kwargs", [
    {"metric": "MSE"},
    {"metric": "MAE", "method": "quantile", "bins": 7},
])
def test_features_sliced_together_give_each_feature_sliced_alone(monkeypatch, tmp_path, threads, kwargs):
    # A several-feature test bins and scores its numerical features together, one per worker;
    # each feature's rows must be those of a test of that feature alone.
    rng = np.random.default_rng(5)
    n = 140_000
    df = pd.DataFrame({f"x{j}": rng.normal(size=n) for j in range(5)})
    df.loc[rng.random(n) < 0.02, "x2"] = np.nan
    df["x4"] = np.round(df["x4"])  # few distinct values
    df["w"] = rng.random(n) + 0.5
    df["y"] = df["x0"] - df["x3"] + rng.normal(size=n)
    ds = DataSet(name="together")
    ds.load_dataframe(df)
    ds.set_sample_weight("w")
    est = LinearRegression().fit(np.nan_to_num(ds.get_X_y_data("main")[0]), df["y"])
    model = velkor_arbitrary_regressor(lambda X: est.predict(np.nan_to_num(np.asarray(X, float))), name="lin")
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    monkeypatch.setenv("OMP_NUM_THREADS", threads)
    together = slicing_rows(ds, model, dataset="main", **kwargs)
    alone = [row for f in ds.feature_names for row in slicing_rows(ds, model, dataset="main", features=f, **kwargs)]
    assert [r[:2] for r in together] == [r[:2] for r in alone]
    for (f, _, score, ids, thr), (_, _, score1, ids1, thr1) in zip(together, alone):
        assert np.array_equal(np.float64(score), np.float64(score1), equal_nan=True), f
        assert thr == thr1
        np.testing.assert_array_equal(ids, ids1)


def test_a_test_stopped_by_an_error_leaves_the_next_one_whole(big, monkeypatch, tmp_path):
    # The features sliced ahead on the workers are dropped (the workers joined) when the
    # test ends with an error; the next test slices afresh.
    from velkor.vazuzovod.diagnose.slicing_accuracy import SlicingAccuracy

    ds, model = big
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    monkeypatch.setenv("OMP_NUM_THREADS", "8")
    charts = []

    class Failing(SlicingAccuracy):
        @staticmethod
        def _visualize_1D_numerical(*args, **kwargs):
            charts.append(kwargs["feature_name"])
            if len(charts) == 2:
                raise RuntimeError("chart failed")
            return SlicingAccuracy._visualize_1D_numerical(*args, **kwargs)

    with pytest.raises(RuntimeError, match="chart failed"):
        Failing(ds, model).run(dataset="main", metric="MSE")
    again = SlicingAccuracy(ds, model).run(dataset="main", metric="MSE").value
    alone = SlicingAccuracy(ds, model).run(features="x3", dataset="main", metric="MSE").value
    mine = [r for r in again if r["Feature"] == "x3"]
    assert [r["Size"] for r in mine] == [r["Size"] for r in alone]
    for a, b in zip(mine, alone):
        np.testing.assert_array_equal(a["Sample_ID"], b["Sample_ID"])
        assert a["MSE"] == b["MSE"]


def test_segment_rows_of_a_part_of_many_row_blocks_are_the_rows_of_the_bin(big, monkeypatch, tmp_path):
    # The rows are grouped block by block from the binning's own tallies.
    ds, model = big
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    rows = VazuZovod(ds, model, name="blocks").diagnose_slicing_accuracy(features="x1", dataset="main",
                                                                         metric="MSE", bins=6).value
    x = ds.get_data("main")[:, ds.all_feature_names.index("x1")].astype(float)
    edges = np.linspace(np.nanmin(x), np.nanmax(x), 7)
    expected = np.where(np.isnan(x), 6, np.searchsorted(edges[1:-1], x, side="right"))
    assert [r["Segment"] for r in rows][-1] == "Missing"
    for k, r in enumerate(rows):
        np.testing.assert_array_equal(r["Sample_ID"], np.flatnonzero(expected == k))
        assert r["Size"] == len(r["Sample_ID"])


def test_cached_views_match_the_public_arrays_and_follow_every_change():
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(50, 4)), columns=["a", "b", "c", "y"])
    ds = DataSet(name="views")
    ds.load_dataframe(df)

    def check(part="main"):
        X, y, w = ds._get_X_y_view(part)
        X2, y2, w2 = ds.get_X_y_data(part)
        np.testing.assert_array_equal(X, X2)
        np.testing.assert_array_equal(y, y2)
        assert (w is None) == (w2 is None)
        data = ds._get_data_view(part)
        np.testing.assert_array_equal(data, ds.get_data(part))
        assert not X.flags.writeable and not data.flags.writeable
        assert X2.flags.writeable  # the public arrays stay the caller's own
        return X

    X = check()
    # The whole main part of a one-block table is the table itself, not a copy.
    assert np.shares_memory(X, ds.data._mgr.blocks[0].values)
    assert ds._get_X_y_view("main")[0] is X  # kept between calls
    with pytest.raises(ValueError, match="read-only"):
        X[0, 0] = 1.0

    ds.set_random_split(test_ratio=0.3, random_state=1)
    for part in ("train", "test"):
        assert len(check(part)) == len(ds.get_X_y_data(part)[0])
    ds.set_active_samples(np.arange(10, 50))
    assert len(check()) == 40
    ds.set_target("a")
    assert check().shape == (40, 3)
    ds.set_inactive_features(["b"])
    assert check().shape == (40, 2)
    ds.data = ds.data * 2.0
    check()
    with pytest.raises(ValueError, match="Unknown data part 'nope'"):
        ds._get_X_y_view("nope")


SMALL_PFI_CALLS = ({"n_repeats": 4, "random_state": 3}, {"n_repeats": 2, "random_state": 11, "sample_size": 200})
# 100,000 rows scored: the shuffled copies take several batches of one reused buffer.
LARGE_PFI_CALLS = ({"n_repeats": 3, "random_state": 5, "sample_size": 10 ** 6},)


@pytest.mark.parametrize("task, n, calls", [("regression", 900, SMALL_PFI_CALLS),
                                            ("classification", 900, SMALL_PFI_CALLS),
                                            ("regression", 200_000, LARGE_PFI_CALLS),
                                            ("classification", 200_000, LARGE_PFI_CALLS)])
def test_batched_permutation_importance_gives_scikit_learns_values(task, n, calls):
    rng = np.random.default_rng(1)
    df = pd.DataFrame({f"x{j}": rng.normal(size=n) for j in range(5)})
    z = df["x0"] * 2 - df["x1"] + 0.3 * df["x2"]
    df["y"] = z + rng.normal(size=n) if task == "regression" else (z + rng.normal(size=n) > 0).astype(int)
    ds = DataSet(name="pfi")
    ds.load_dataframe(df)
    ds.set_random_split(test_ratio=0.5, random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    est = LinearRegression() if task == "regression" else LogisticRegression()
    wrap = velkor_sklearn_regressor if task == "regression" else velkor_sklearn_classifier
    model = wrap(est.fit(X, y), name="m")
    Xt, yt, _ = ds.get_X_y_data("test")
    for kwargs in calls:
        got = PFIExplainer(ds, model).run(**kwargs).value["Importance"]
        if kwargs.get("sample_size", 5000) < len(Xt):
            np.random.seed(kwargs["random_state"])
            idx = np.random.choice(len(Xt), kwargs["sample_size"], replace=False)
        else:
            idx = np.arange(len(Xt))
        ref = permutation_importance(model, Xt[idx], yt[idx].ravel(), n_repeats=kwargs["n_repeats"],
                                     random_state=kwargs["random_state"]).importances_mean
        np.testing.assert_array_equal(got, np.clip(ref, 0, np.inf))


LAYOUTS = {
    "the table's own columns": lambda X: X,
    "rows one after the other": np.ascontiguousarray,
    "every other column of a wider table": lambda X: np.repeat(X, 2, axis=1)[:, ::2],
    "rows in reverse order": lambda X: np.ascontiguousarray(X[::-1])[::-1],
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("sample_size", [5000, 700])
def test_permutation_importance_reads_the_rows_in_place_in_any_layout(monkeypatch, layout, sample_size):
    # The sample is read where the part's array holds it, whatever its strides: the importances are
    # scikit-learn's on the same rows.
    rng = np.random.default_rng(6)
    df = pd.DataFrame({f"x{j}": rng.normal(size=2000) for j in range(4)})
    df["y"] = df["x0"] * 2 - df["x3"] + rng.normal(size=2000)
    ds = DataSet(name="layouts")
    ds.load_dataframe(df)
    X, y, w = ds.get_X_y_data("main")
    model = velkor_sklearn_regressor(LinearRegression().fit(X, y), name="m")
    held = LAYOUTS[layout](X.copy())
    np.testing.assert_array_equal(held, X)
    monkeypatch.setattr(ds, "_get_X_y_view", lambda dataset: (held, y, w), raising=False)
    got = PFIExplainer(ds, model).run(dataset="main", sample_size=sample_size, n_repeats=3, random_state=2)
    idx = np.arange(len(X))
    if sample_size < len(X):
        np.random.seed(2)
        idx = np.random.choice(len(X), sample_size, replace=False)
    ref = permutation_importance(model, X[idx], y[idx].ravel(), n_repeats=3, random_state=2).importances_mean
    np.testing.assert_array_equal(got.value["Importance"], np.clip(ref, 0, np.inf))


PFI_MEMORY_PROBE = """
import gc, sys
import numpy as np, pandas as pd
from sklearn.linear_model import LinearRegression
from velkor import DataSet
from velkor.models.wrappers.api import velkor_sklearn_regressor
from velkor.vazuzovod.explain.pfi import PFIExplainer

def mib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field)) / 1024

rows, sample, p = (int(v) for v in sys.argv[1:4])
rng = np.random.default_rng(0)
X = rng.normal(size=(rows, p))
frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(p)])
frame["y"] = X @ rng.normal(size=p) + rng.normal(size=rows)
ds = DataSet("probe")
ds.load_dataframe(frame)
model = velkor_sklearn_regressor(LinearRegression().fit(X[:10000], frame["y"][:10000]), name="m")
small = DataSet("small")
small.load_dataframe(frame.iloc[:1000])
PFIExplainer(small, model).run(dataset="main", n_repeats=2)  # load what the first call loads
del X, frame
ds._get_X_y_view("main")
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from what the process holds now
before = mib("VmRSS:")
PFIExplainer(ds, model).run(dataset="main", sample_size=sample, n_repeats=3)
print(mib("VmHWM:") - before)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="reads the peak memory of a Linux process")
@pytest.mark.parametrize("rows, sample", [(400_000, 400_000), (800_000, 400_000)], ids=["every row", "a sample"])
def test_permutation_importance_holds_one_batch_and_a_few_columns_beyond_the_data(rows, sample):
    # Beyond the dataset's table, a call holds the rows it hands the model at once (here one shuffled
    # copy of the sample) and a few columns of the sample's length: the shuffled column, the
    # permutations, the targets and the model's predictions.  No copy of the sample, nor a shuffle
    # state of every feature, nor every shuffle's permutation at once.  In a fresh process.
    p = 20
    out = subprocess.run([sys.executable, "-c", PFI_MEMORY_PROBE, str(rows), str(sample), str(p)],
                         capture_output=True, text=True, env=os.environ, timeout=600)
    assert out.returncode == 0, out.stderr
    peak = float(out.stdout.split()[-1])
    batch, column = sample * p * 8 / 2 ** 20, sample * 8 / 2 ** 20
    assert peak < batch + 12 * column, (peak, batch, column)


@pytest.mark.parametrize("labels", [np.array([0.0, 1.0]), np.array([False, True]), np.array([-3, 7], dtype=np.int32),
                                    np.array(["no", "yes"], dtype=object)])
def test_classifier_importances_of_each_label_kind_are_scikit_learns(labels):
    # Whole-number labels are compared in the core; other labels (texts) go to
    # accuracy_score: the same importances either way.
    rng = np.random.default_rng(2)
    df = pd.DataFrame({f"x{j}": rng.normal(size=600) for j in range(4)})
    df["y"] = labels[(df["x0"] - df["x1"] + rng.normal(size=600) * 0.5 > 0).astype(int)]
    ds = DataSet(name="labels")
    ds.load_dataframe(df)
    X, y, _ = ds.get_X_y_data("main")
    model = velkor_sklearn_classifier(LogisticRegression().fit(X, y.ravel()), name="m")
    got = PFIExplainer(ds, model).run(dataset="main", n_repeats=3, random_state=4).value["Importance"]
    ref = permutation_importance(model, X, y.ravel(), n_repeats=3, random_state=4).importances_mean
    np.testing.assert_array_equal(got, np.clip(ref, 0, np.inf))
    assert got[0] > 0 and got[1] > 0


class ConfigSeen(LinearRegression):
    """A linear model that notes scikit-learn's assume_finite setting at every predict."""

    seen = []

    def predict(self, X):
        ConfigSeen.seen.append(sklearn.get_config()["assume_finite"])
        return super().predict(X)


@pytest.mark.parametrize("hole", [None, np.nan, np.inf, -np.inf])
def test_permutation_importance_skips_the_input_check_only_on_a_finite_table(hole):
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"a": rng.normal(size=400), "b": rng.normal(size=400)})
    df["y"] = df["a"] - df["b"] + rng.normal(size=400) * 0.1
    ds = DataSet(name="holes")
    ds.load_dataframe(df)
    est = ConfigSeen().fit(df[["a", "b"]].to_numpy(), df["y"])
    if hole is not None:
        df.loc[5, "a"] = hole
        ds = DataSet(name="holes")
        ds.load_dataframe(df)
    model = velkor_sklearn_regressor(est, name="m")
    ConfigSeen.seen = []
    if hole is not None:
        # The model's own check still answers for a table with a missing or infinite value.
        with pytest.raises(ValueError, match="Input X contains (NaN|infinity)"):
            PFIExplainer(ds, model).run(dataset="main", n_repeats=2)
        assert ConfigSeen.seen == [False]
    else:
        got = PFIExplainer(ds, model).run(dataset="main", n_repeats=2).value["Importance"]
        ref = permutation_importance(model, ds.get_X_y_data("main")[0], df["y"].to_numpy(), n_repeats=2,
                                     random_state=0).importances_mean
        np.testing.assert_array_equal(got, np.clip(ref, 0, np.inf))
        assert ConfigSeen.seen[:2] == [True, True]
    assert sklearn.get_config()["assume_finite"] is False  # the setting is the caller's again


def test_the_input_check_setting_comes_back_when_the_model_raises():
    class Failing(LinearRegression):
        def predict(self, X):
            raise RuntimeError("broken model")

    rng = np.random.default_rng(5)
    df = pd.DataFrame({"a": rng.normal(size=100), "y": rng.normal(size=100)})
    ds = DataSet(name="fails")
    ds.load_dataframe(df)
    model = velkor_sklearn_regressor(Failing().fit(df[["a"]].to_numpy(), df["y"]), name="m")
    with pytest.raises(RuntimeError, match="broken model"):
        PFIExplainer(ds, model).run(dataset="main", n_repeats=2)
    assert sklearn.get_config()["assume_finite"] is False


def test_permutation_importance_of_a_model_with_its_own_score_goes_through_scikit_learn():
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"a": rng.normal(size=300), "b": rng.normal(size=300)})
    df["y"] = df["a"] + rng.normal(size=300) * 0.1
    ds = DataSet(name="own")
    ds.load_dataframe(df)
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = velkor_arbitrary_regressor(lambda X: np.asarray(X, float)[:, 0], name="f")
    calls = []

    def score(self, X, y):
        calls.append(len(X))
        return -float(np.mean(np.abs(y - self.predict(X))))

    model.score = score.__get__(model)
    imp = PFIExplainer(ds, model).run(n_repeats=3).value["Importance"]
    assert len(calls) == 1 + 2 * 3  # the baseline, then every shuffle on its own
    assert imp[0] > 0 and imp[1] == 0


def test_lime_statistics_follow_a_table_changed_in_place():
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"a": rng.normal(size=400), "b": rng.normal(size=400)})
    df["y"] = df["a"] - df["b"]
    ds = DataSet(name="lime")
    ds.load_dataframe(df)
    model = velkor_arbitrary_regressor(lambda X: np.asarray(X, float) @ [1.0, -1.0], name="f")
    first = LIMEExplainer(ds, model).run(dataset="main", sample_index=5).value["Effect"]
    again = LIMEExplainer(ds, model).run(dataset="main", sample_index=5).value["Effect"]
    np.testing.assert_array_equal(first, again)
    ds.data.iloc[:200, 0] = ds.data.iloc[:200, 0].to_numpy() + 5.0  # the table changed in place
    fresh = DataSet(name="lime2")
    fresh.load_dataframe(ds.data.copy())
    changed = LIMEExplainer(ds, model).run(dataset="main", sample_index=5).value["Effect"]
    expected = LIMEExplainer(fresh, model).run(dataset="main", sample_index=5).value["Effect"]
    np.testing.assert_array_equal(changed, expected)
    assert not np.array_equal(changed, first)


def same_values(a, b):
    """Equal bit for bit (NaN equal to NaN, the sign of zero kept), through dicts, lists, arrays and frames."""
    assert type(a) is type(b)
    if isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            same_values(a[k], b[k])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            same_values(x, y)
    elif isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_exact=True)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)
    elif isinstance(a, float):
        assert (a != a and b != b) or (a == b and np.signbit(a) == np.signbit(b))
    else:
        assert a == b


@pytest.mark.parametrize("repeated_row", [False, True])
def test_summary_gives_the_one_thread_result_at_any_thread_count(monkeypatch, repeated_row):
    rng = np.random.default_rng(5)
    df = pd.DataFrame({f"x{j}": rng.normal(size=ROWS) * (j + 1) for j in range(6)})
    df.loc[rng.random(ROWS) < 0.02, "x1"] = np.nan
    df.loc[[3, 4, 5], "x2"] = [np.inf, -np.inf, -0.0]
    df["k"] = rng.integers(0, 1000, ROWS)
    df["u"] = rng.integers(0, 4, ROWS).astype(np.uint64)
    cats = np.array([f"c{k}" for k in range(12)], dtype=object)
    df["t"] = cats[rng.integers(0, 12, ROWS)]
    df.loc[rng.random(ROWS) < 0.01, "t"] = None
    mixed = rng.integers(0, 50, ROWS).astype(object)
    mixed[rng.random(ROWS) < 0.2] = "n/a"
    mixed[[7, 8, 9]] = [float("inf"), None, np.nan]
    df["m"] = mixed
    df["d"] = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 900, ROWS), unit="D")
    if repeated_row:
        df.iloc[ROWS - 1] = df.iloc[17]
    ds = DataSet(name="summary threads")
    ds.load_dataframe(df)
    ds.set_feature_type("u", "categorical")
    results = {}
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        r = ds.summary()
        charts = {k: {key: v for key, v in chart.items() if key != "chart_id"}  # a fresh id per chart
                  for k, chart in r.options["features"].items()}
        results[threads] = (r.value, r.table, charts)
    overview = results["1"][0]["summary"]
    assert overview["duplicated"] == (2 if repeated_row else 0)
    # the cells the table's own tests flag, object columns included
    assert overview["missing cells"] == check_nan(ds.data).sum()
    assert overview["infinite cells"] == check_inf(ds.data).sum() == 3
    assert set(results["1"][0]["categorical"]) == {"t", "u"}
    for threads in ("3", "8"):
        same_values(results[threads], results["1"])


def test_ale_gives_the_one_thread_result_at_any_thread_count(monkeypatch):
    # 140,000 rows of 64 columns: several row blocks, and two batches of the two scores of every row.
    rng = np.random.default_rng(6)
    X = rng.normal(size=(140_000, 64))
    X[:, 0] = np.round(X[:, 0], 1)
    X[rng.random(len(X)) < 0.01, 0] = np.nan  # rows left out
    X[rng.random(len(X)) < 0.001, 1] = np.inf  # rows in the end interval
    df = pd.DataFrame(X, columns=[f"c{j}" for j in range(64)])

    def f(T):
        T = np.asarray(T, float)
        return np.sin(np.nan_to_num(T[:, 0])) * np.clip(T[:, 1], -5, 5) + T[:, 2] ** 2 - T[:, 63]

    calls = [{"feature": ["c0"], "include_CI": True}, {"feature": ["c1"], "grid_size": 500},
             {"feature": ["c0", "c2"], "grid_size": 10}, {"feature": ["c2"]}]
    # A frame of one column-major block (its batches laid out by column, past the cache) and one of
    # a row-major block give the same effects.
    by_column = pd.DataFrame(np.asfortranarray(X), columns=df.columns)
    assert by_column._mgr.blocks[0].values.flags["C_CONTIGUOUS"]
    results = {}
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        results[threads] = [ale(X=df, predict_func=f, **kw) for kw in calls]
        results["columns", threads] = [ale(X=by_column, predict_func=f, **kw) for kw in calls]
    assert results["1"][0]["size"].sum() == (~np.isnan(X[:, 0])).sum()
    for threads in ("3", "8", ("columns", "1"), ("columns", "3"), ("columns", "8")):
        for got, one in zip(results[threads], results["1"]):
            pd.testing.assert_frame_equal(got, one, check_exact=True)
