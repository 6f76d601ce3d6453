"""Dataset tables, data parts, splits, extra data, preprocessing pipeline and registration."""
import os
import subprocess
import sys

import mlflow
import numpy as np
import pandas as pd
import pytest

from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.utils.constants import CATEGORICAL, CLASSIFICATION, NUMERICAL, REGRESSION, VELKOR_DATASET_TAG


@pytest.fixture
def frame():
    rng = np.random.RandomState(0)
    n = 40
    return pd.DataFrame({
        "x1": rng.normal(size=n),
        "x2": rng.uniform(size=n),
        "color": rng.choice(["red", "green", "blue"], size=n),
        "w": rng.uniform(1, 2, size=n),
        "y": rng.normal(size=n),
    })


@pytest.fixture
def ds(frame):
    d = WorkspaceDataset("toy")
    d.load_dataframe(frame)
    return d


def test_load_dataframe_infers_types_and_target(ds, frame):
    assert ds.all_feature_names == list(frame.columns)
    assert ds.all_feature_types == [NUMERICAL, NUMERICAL, CATEGORICAL, NUMERICAL, NUMERICAL]
    assert ds.target_feature_name == "y" and ds.task_type == REGRESSION
    assert ds.feature_names == ["x1", "x2", "color", "w"] and ds.n_features == 4
    assert ds.get_data_list() == ["main"]
    assert ds.shape == frame.shape
    pd.testing.assert_frame_equal(ds.to_df(raw_data=True), frame)
    frame.loc[0, "x1"] = 99.0  # the dataset holds its own copy
    assert ds.to_df().loc[0, "x1"] != 99.0


@pytest.mark.parametrize("layout", ["one block", "by column"])
@pytest.mark.parametrize("n", [300_000, 300_001])
def test_float_columns_are_typed_as_check_type_types_them(layout, n):
    # The load notes which float columns hold a NaN while it copies them, a piece of a column at a
    # time: a NaN at the first or last row of a piece, of either sign, types its column as check_type does.
    # Three pieces of a column; with an odd number of rows, every other column of the block starts
    # half-way into 16 bytes.
    from velkor.data.utils.checks import check_type
    few = np.resize([0.0, 1.0, 2.0], n)
    columns = {"continuous": np.random.default_rng(0).normal(size=n), "few": few}
    for name, at in (("at_piece_start", 131_072), ("at_piece_end", 131_071), ("last_row", n - 1), ("first_row", 0),
                     ("second_row", 1), ("eighth_row", 7), ("next_to_last_row", n - 2)):
        x = few.copy()
        x[at] = np.nan
        columns[name] = x
    negative = few.copy()
    negative[200_000] = -np.nan
    columns["negative_nan"] = negative
    signalling = few.copy()
    signalling.view(np.uint64)[5] = 0x7FF0000000000001
    columns["signalling_nan"] = signalling
    columns["infinity"] = np.where(np.arange(n) == 7, np.inf, few)
    columns["y"] = np.arange(n, dtype=float)
    if layout == "one block":
        frame = pd.DataFrame(np.column_stack(list(columns.values())), columns=list(columns))
        assert frame._mgr.nblocks == 1
    else:
        frame = pd.DataFrame(columns)
    d = WorkspaceDataset("types")
    d.load_dataframe(frame)
    expected = check_type(frame)[0]
    assert d.all_feature_types == list(expected)
    types = dict(zip(d.all_feature_names, d.all_feature_types))
    assert types["few"] == CATEGORICAL and types["continuous"] == NUMERICAL
    assert all(types[name] == NUMERICAL for name in columns if "nan" in name or "piece" in name or "row" in name)
    # Every bit of every value is copied, the NaNs' signs and payloads with them.
    for name, values in columns.items():
        assert np.array_equal(d.raw_data[name].to_numpy().view(np.uint64), values.view(np.uint64)), name


def test_parts_need_a_split(ds):
    with pytest.raises(ValueError, match="has no 'train' part"):
        ds.get_X_y_data(dataset="train")
    with pytest.raises(ValueError, match="Unknown data part 'nope'"):
        ds.get_data(dataset="nope")


def test_get_data_and_get_X_y_data_agree(ds, frame):
    ds.set_sample_weight("w")
    X, y, w = ds.get_X_y_data(dataset="main")
    assert ds.feature_names == ["x1", "x2", "color"]
    assert X.shape == (40, 3) and y.shape == (40,) and w.dtype == np.float64
    np.testing.assert_array_equal(y, frame["y"].to_numpy())
    full = ds.get_data(dataset="main")
    assert full.shape == (40, 5)
    np.testing.assert_array_equal(full[:, 0].astype(float), frame["x1"].to_numpy())
    assert ds.get_data(dataset="main", active_feature=True).shape == (40, 3)
    ds.set_sample_weight(None)
    assert ds.get_X_y_data(dataset="main")[2] is None


def test_random_split_and_active_samples(ds):
    ds.set_random_split(test_ratio=0.25, random_state=3)
    assert ds.get_data_list() == ["main", "train", "test"]
    train = ds.column_meta.raw_train_idx
    test = ds.column_meta.raw_test_idx
    assert len(test) == 10 and len(train) == 30 and not set(train) & set(test)
    again = WorkspaceDataset()
    again.load_dataframe(ds.to_df(raw_data=True))
    again.set_random_split(test_ratio=0.25, random_state=3)
    np.testing.assert_array_equal(again.column_meta.raw_test_idx, test)

    ds.set_active_samples(sample_idx=list(range(20)))
    assert ds.get_X_y_data(dataset="main")[0].shape[0] == 20
    n_train = ds.get_X_y_data(dataset="train")[0].shape[0]
    n_test = ds.get_X_y_data(dataset="test")[0].shape[0]
    assert n_train + n_test == 20
    assert ds.get_data(dataset="train", active_sample=False).shape[0] == 30
    np.testing.assert_array_equal(ds.train_x, ds.get_X_y_data(dataset="train")[0])


def test_a_random_split_keeps_its_rows():
    # The rows of a split are fixed by its random_state: a stored split, or one drawn again from the
    # same seed, picks exactly these rows.
    ds = WorkspaceDataset("seeded")
    ds.load_dataframe(pd.DataFrame({"a": np.arange(10.0), "y": np.arange(10.0)}))
    ds.set_random_split(test_ratio=0.3, random_state=0)
    assert ds.column_meta.raw_train_idx.tolist() == [0, 1, 3, 5, 6, 7, 9]
    assert ds.column_meta.raw_test_idx.tolist() == [2, 4, 8]
    ds.set_active_samples(sample_idx=[9, 1, 1, 4, 7, 0, 2])
    ds.set_random_split(test_ratio=0.5, random_state=7)
    meta = ds.column_meta
    assert (meta.raw_train_idx.tolist(), meta.raw_test_idx.tolist()) == ([1, 2, 7], [0, 4, 9])
    assert meta.inactive_sample_idx.tolist() == [3, 5, 6, 8]


@pytest.mark.parametrize("n, ratio, seed, active", [
    (40, 0.25, 3, None),                       # a share that is a whole number of rows
    (10, 0.3, 0, None),                        # 0.3 * 10 rounds up to 4 test rows
    (1001, 0.5, 12345, None),
    (1000, 0.001, 1, None),                    # a single test row
    (1000, 0.999, 1, None),                    # a single train row
    (5000, 0.2, 2 ** 32 - 1, "every third"),   # the largest seed, on the active rows only
    (300, 0.4, 9, "shuffled with repeats"),
])
def test_a_random_split_draws_the_rows_of_train_test_split(n, ratio, seed, active):
    from sklearn.model_selection import train_test_split

    ds = WorkspaceDataset("split")
    ds.load_dataframe(pd.DataFrame({"x": np.arange(n) * 0.5, "y": np.zeros(n)}))
    if active == "every third":
        ds.set_active_samples(sample_idx=np.arange(0, n, 3))
    elif active == "shuffled with repeats":
        ds.set_active_samples(sample_idx=np.random.default_rng(0).integers(0, n, size=n))
    rows = np.arange(n) if active is None else np.setdiff1d(np.arange(n), ds.column_meta.inactive_sample_idx)
    ds.set_random_split(test_ratio=ratio, random_state=seed)
    train, test = train_test_split(rows, test_size=ratio, random_state=seed)
    meta = ds.column_meta
    for got, want in [(meta.raw_train_idx, np.sort(train)), (meta.raw_test_idx, np.sort(test)),
                      (meta.inactive_sample_idx, np.setdiff1d(np.arange(n), rows))]:
        assert got.dtype == np.int64 and got.tolist() == want.tolist()
    assert meta.inactive_sample_idx_train.tolist() == meta.inactive_sample_idx_test.tolist() == []
    assert len(ds.get_X_y_data("train")[0]) == len(train) and len(ds.get_X_y_data("test")[0]) == len(test)


def test_a_split_that_leaves_no_train_row_is_refused():
    ds = WorkspaceDataset("tiny")
    ds.load_dataframe(pd.DataFrame({"x": [1.0, 2.0], "y": [0.0, 1.0]}))
    with pytest.raises(ValueError, match="the resulting train set will be empty"):
        ds.set_random_split(test_ratio=0.9, random_state=0)
    assert ds.get_data_list() == ["main"]


@pytest.mark.parametrize("kwargs, message", [
    ({"test_ratio": "0.3"}, "Argument 'test_ratio' has incorrect type (expected float, got str)"),
    ({"test_ratio": None}, "Argument 'test_ratio' has incorrect type (expected float, got NoneType)"),
    ({"test_ratio": [0.3]}, "Argument 'test_ratio' has incorrect type (expected float, got list)"),
    ({"test_ratio": 0.3, "random_state": "0"}, "Argument 'random_state' has incorrect type (expected int, got str)"),
])
def test_split_arguments_of_a_wrong_type_are_named(ds, kwargs, message):
    with pytest.raises(TypeError) as info:
        ds.set_random_split(**kwargs)
    assert str(info.value) == message
    assert ds.get_data_list() == ["main"]


def test_split_ratio_takes_any_real_number(ds):
    for ratio in (np.float32(0.25), 0.25, __import__("fractions").Fraction(1, 4)):
        ds.set_random_split(test_ratio=ratio, random_state=3)
        assert len(ds.column_meta.raw_test_idx) == 10


@pytest.mark.parametrize("bad", [[0, 40], [-1], [5, 100]])
def test_split_positions_are_checked(ds, bad):
    with pytest.raises(ValueError, match="outside 0..39"):
        ds.set_train_idx(train_idx=bad)


def test_explicit_split(ds):
    ds.set_train_idx(train_idx=np.arange(30))
    ds.set_test_idx(test_idx=np.arange(30, 40))
    assert ds.get_X_y_data(dataset="test")[0].shape == (10, 4)


def test_extra_data_sets(ds, frame):
    holdout = frame.iloc[:5][list(reversed(frame.columns))]
    ds.set_raw_extra_data(name="holdout", data=holdout)
    assert ds.get_data_list() == ["main", "holdout"] and ds.get_extra_data_list() == ["holdout"]
    assert list(ds.raw_extra_data["holdout"].columns) == list(frame.columns)  # reordered like the main table
    assert ds.get_X_y_data(dataset="holdout")[0].shape == (5, 4)
    with pytest.raises(ValueError, match="lacks the columns \\['w'\\]"):
        ds.set_raw_extra_data(name="bad", data=frame.drop(columns="w"))
    with pytest.raises(ValueError, match="cannot name an extra data set"):
        ds.set_raw_extra_data(name="train", data=frame)
    with pytest.raises(ValueError, match="cannot be deleted"):
        ds.delete_extra_data("main")
    ds.delete_extra_data("holdout")
    assert ds.get_data_list() == ["main"]


def test_roles_follow_the_metadata(ds):
    ds.set_target("color")
    assert ds.task_type == CLASSIFICATION and ds.target_feature_type == CATEGORICAL
    with pytest.raises(ValueError):
        ds.set_sample_weight("color")
    assert ds.target_feature_name == "color"


@pytest.mark.parametrize("odd", [[1, 2], {"k": 1}, __import__("datetime").date(2024, 1, 2), 1 + 2j],
                         ids=["list", "dict", "date", "complex"])
def test_a_column_whose_values_cannot_be_typed_is_named(odd):
    # Texts and numbers with a value that is neither: the load names the column; check_type itself keeps
    # the conversion's error.
    from velkor.data.utils.checks import check_type

    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "r\u00e9gion mix": ["a", 2.5, odd, b"bytes"], "y": [1.0, 2, 3, 4]})
    with pytest.raises(TypeError) as direct:
        check_type(frame)
    ds = WorkspaceDataset("odd")
    with pytest.raises(TypeError) as info:
        ds.load_dataframe(frame)
    assert str(info.value) == "Column 'r\u00e9gion mix' cannot be typed: " + str(direct.value)
    assert str(direct.value).startswith("float() argument must be a string or a real number")
    assert ds.raw_data is None


@pytest.mark.parametrize("index", [
    pd.Index([7, 7, 3, 3, 7]),
    pd.Index(["e", "d", "c", "b", "a"]),
    pd.MultiIndex.from_tuples([("a", 1), ("a", 2), ("b", 1), ("b", 1), ("c", 9)]),
    pd.date_range("2024-01-01", periods=5, freq="D")[::-1],
], ids=["repeated labels", "texts", "MultiIndex", "dates"])
def test_loading_numbers_the_rows_in_their_order(index):
    frame = pd.DataFrame({"x": [5.0, 4.0, 3.0, 2.0, 1.0], "y": [0.0, 1.0, 0.0, 1.0, 1.0]}, index=index)
    ds = WorkspaceDataset("labels")
    ds.load_dataframe(frame)
    pd.testing.assert_frame_equal(ds.raw_data, frame.reset_index(drop=True))
    ds.set_train_idx(train_idx=[1, 2, 3])
    ds.set_test_idx(test_idx=[0, 4])
    np.testing.assert_array_equal(ds.get_X_y_data("test")[0][:, 0], [5.0, 1.0])  # positions, not labels


def test_duplicate_column_names_are_refused():
    d = WorkspaceDataset()
    bad = pd.DataFrame([[1, 2, 3]], columns=["a", "a", "b"])
    with pytest.raises(ValueError, match="Duplicate"):
        d.load_dataframe(bad)


def test_builtin_and_csv_loading(tmp_path):
    d = WorkspaceDataset()
    d.load("MockLending")
    assert d.target_feature_name == "Default" and d.task_type == CLASSIFICATION
    assert d.get_data_list() == ["main"]
    path = tmp_path / "t.csv"
    pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [0.5, 0.1, 0.2]}).to_csv(path, index=False)
    d.load(str(path))
    assert d.all_feature_names == ["a", "b"]


# ---- one copy of the table ------------------------------------------------
#
# The dataset keeps one copy of the caller's table: the processed table
# shares the columns of the unprocessed one until processing replaces them
# (pandas runs without copy-on-write here, so nothing may write into them).

def table_with_gaps():
    rng = np.random.RandomState(1)
    n = 60
    df = pd.DataFrame({
        "x1": rng.normal(size=n),
        "x2": rng.uniform(1, 5, size=n),
        "color": rng.choice(["red", "green", "blue"], size=n).astype(object),
        "k": rng.randint(0, 4, size=n),
        "w": rng.uniform(1, 2, size=n),
        "y": rng.normal(size=n),
    })
    df.loc[[3, 7, 20], "x1"] = np.nan
    df.loc[[5], "color"] = None
    return df


def numeric_columns(frame):
    return [c for c in frame.columns if frame[c].dtype.kind in "fiub"]


def assert_shares_columns(processed, raw):
    for col in numeric_columns(raw):
        assert np.shares_memory(processed[col].to_numpy(), raw[col].to_numpy()), col


def test_the_processed_table_shares_the_columns_of_the_unprocessed_one(ds, frame):
    frame = frame.set_axis(pd.Index(np.arange(40) * 2), axis=0)  # the dataset numbers its rows itself
    ds.load_dataframe(frame)
    assert_shares_columns(ds.data, ds.raw_data)
    for col in numeric_columns(frame):
        assert not np.shares_memory(ds.raw_data[col].to_numpy(), frame[col].to_numpy())
    assert ds.data is not ds.raw_data
    pd.testing.assert_frame_equal(ds.data, ds.raw_data)
    pd.testing.assert_frame_equal(ds.raw_data, frame.reset_index(drop=True))
    assert isinstance(ds.raw_data.index, pd.RangeIndex)
    # Extra data sets alike, in the main table's column order.
    for name, extra in [("same", frame.iloc[:6]), ("reordered", frame.iloc[:6][list(reversed(frame.columns))])]:
        ds.set_raw_extra_data(name=name, data=extra)
        assert_shares_columns(ds.extra_data[name], ds.raw_extra_data[name])
        for col in numeric_columns(frame):
            assert not np.shares_memory(ds.raw_extra_data[name][col].to_numpy(), extra[col].to_numpy())
        pd.testing.assert_frame_equal(ds.raw_extra_data[name], frame.iloc[:6].reset_index(drop=True))
    ds._set_extra_data()
    for name in ("same", "reordered"):
        assert_shares_columns(ds.extra_data[name], ds.raw_extra_data[name])
        pd.testing.assert_frame_equal(ds.extra_data[name], ds.raw_extra_data[name])


def test_loading_and_reading_parts_hold_one_copy_of_the_table():
    import tracemalloc

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(20000, 50)), columns=[f"x{j}" for j in range(50)])
    size = frame.memory_usage(index=False).sum()
    warm = WorkspaceDataset("warm")
    warm.load_dataframe(frame.iloc[:10])
    warm.get_X_y_data("main")
    tracemalloc.start()
    try:
        d = WorkspaceDataset("big")
        d.load_dataframe(frame)
        held, peak = tracemalloc.get_traced_memory()
        assert held < 1.1 * size and peak < 1.1 * size
        # The whole main part: X and y are the only new arrays, and nothing
        # else stays behind them.
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        X, y, w = d.get_X_y_data("main")
        held, peak = (v - before for v in tracemalloc.get_traced_memory())
        assert held < 1.05 * (X.nbytes + y.nbytes) and peak < 1.1 * (X.nbytes + y.nbytes)
        del X, y
        # A part of the rows: its columns are taken from the table at once.
        d.set_random_split(test_ratio=0.5, random_state=0)
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        X, y, w = d.get_X_y_data("train")
        held, peak = (v - before for v in tracemalloc.get_traced_memory())
        assert held < 1.05 * (X.nbytes + y.nbytes) and peak < 1.1 * (X.nbytes + y.nbytes)
    finally:
        tracemalloc.stop()


LOAD_PROBE = """
import gc, sys
import numpy as np, pandas as pd
from velkor import DataSet

def mib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field)) / 1024

rows, layout = int(sys.argv[1]), sys.argv[2]
rng = np.random.default_rng(0)
names = [f"x{j}" for j in range(20)]
if layout == "one block of rows":
    frame = pd.DataFrame(rng.normal(size=(rows, 20)), columns=names)
elif layout == "one block of columns":
    frame = pd.DataFrame(rng.normal(size=(20, rows)).T, columns=names)
elif layout == "a column each":
    frame = pd.DataFrame({name: rng.normal(size=rows) for name in names}, copy=False)
elif layout in ("Float64 with gaps", "double[pyarrow] with gaps"):  # held as float64 with NaN
    values = rng.normal(size=rows)
    gaps = rng.random(rows) < 0.1
    frame = pd.DataFrame({name: pd.array(np.where(gaps, None, values), dtype=layout.split()[0]) for name in names})
else:  # numbers as column labels, an integer target
    frame = pd.DataFrame(rng.normal(size=(rows, 19)))
    frame[19] = rng.integers(0, 2, rows)
table = frame.memory_usage(index=False).sum() / 2 ** 20
if "gaps" in layout:
    table = rows * 20 * 8 / 2 ** 20  # the table in its NumPy form
DataSet("warm").load_dataframe(frame.iloc[:100])  # load what the first load loads
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from what the process holds now
before = mib("VmRSS:")
ds = DataSet("probe")
ds.load_dataframe(frame)
gc.collect()
print(table, mib("VmRSS:") - before, mib("VmHWM:") - before)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="reads the memory of a Linux process")
@pytest.mark.parametrize("layout", ["one block of rows", "one block of columns", "a column each", "numbered columns",
                                    "Float64 with gaps", "double[pyarrow] with gaps"])
def test_loading_holds_one_copy_of_the_callers_table_at_its_peak_and_after(layout):
    # A float table of 20 columns: the process holds one copy beyond the caller's frame once the load
    # is done, and no more while it loads, whatever the frame's layout (columns of pandas' extension
    # dtypes converted one by one).  In a fresh process, which sees every allocation (the library's and
    # the package's own).
    out = subprocess.run([sys.executable, "-c", LOAD_PROBE, "1000000", layout], capture_output=True, text=True,
                         env=os.environ, timeout=600)
    assert out.returncode == 0, out.stderr
    table, held, peak = (float(v) for v in out.stdout.split()[-3:])
    assert held < 1.1 * table and peak < 1.1 * table, (table, held, peak)


def test_a_frame_built_column_by_column_is_copied_as_pandas_copies_it():
    # Columns added one at a time lie in blocks of their own: the dataset's copy holds the same values,
    # dtypes and column order as pandas' own copy, one block per dtype that pandas merges, and shares
    # no memory with the caller's frame.
    rng = np.random.default_rng(1)
    n = 50
    frame = pd.DataFrame(index=np.arange(n) * 3)
    frame["f1"] = rng.normal(size=n)
    frame["i1"] = rng.integers(0, 9, n)
    frame["when"] = pd.date_range("2024-01-01", periods=n, freq="D")
    frame["f2"] = np.where(rng.random(n) < 0.2, np.nan, rng.normal(size=n))
    frame["text"] = rng.choice(["a", "b c", "ü"], n).astype(object)
    frame["cat"] = pd.Categorical(rng.choice(["x", "y"], n))
    frame["i2"] = rng.integers(-5, 5, n)
    frame["nullable"] = pd.array(rng.integers(0, 3, n), dtype="Int64")
    frame["flag"] = rng.random(n) < 0.5
    frame["when2"] = frame["when"] + pd.Timedelta(hours=5)
    frame["zoned"] = pd.date_range("2024-01-01", periods=n, freq="h", tz="Europe/Paris")
    frame["text2"] = rng.choice(["p", "q"], n).astype(object)
    frame["f3"] = np.full(n, np.inf)
    frame["y"] = rng.normal(size=n)
    assert not frame._mgr.is_consolidated()
    ds = WorkspaceDataset("columns")
    ds.load_dataframe(frame)
    # (the nullable integers, without a gap, in their NumPy form)
    expected = frame.astype({"nullable": "int64"}).copy().reset_index(drop=True)
    pd.testing.assert_frame_equal(ds.raw_data, expected)
    assert sorted(str(b.dtype) for b in ds.raw_data._mgr.blocks) == sorted(str(b.dtype) for b in expected._mgr.blocks)
    for col in frame.columns:
        caller, ours = frame[col].array, ds.raw_data[col].array
        if isinstance(caller, pd.arrays.NumpyExtensionArray):
            assert not np.shares_memory(np.asarray(caller), np.asarray(ours)), col
    frame.loc[frame.index[0], ["f1", "i1", "f2"]] = [99.0, 99, 99.0]
    frame.loc[frame.index[0], "text"] = "changed"
    assert ds.raw_data.loc[0, "f1"] != 99.0 and ds.raw_data.loc[0, "i1"] != 99 and ds.raw_data.loc[0, "text"] != "changed"


def _twin_cases():
    """Columns of pandas' extension dtypes beside their NumPy / object twins: the same values, a missing one
    as NaN (NaT for times), whole numbers with a gap as float64, booleans with a gap as objects (as read_csv
    reads them)."""
    pa = pytest.importorskip("pyarrow")
    texts = ["a", None, "b", "\u00fc x", "a", None, "c", "b"]
    ints = [3, None, 1, 2, 3, 40, 5, 1]
    whole = [3, 7, 1, 2, 3, 40, 5, 1]
    floats = [1.5, None, -2.0, 4.25, None, 0.0, 7.0, 1.5]
    bools = [True, None, False, True, True, False, None, True]
    flags = [True, False, False, True, True, False, True, True]
    times = ["2024-01-01 00:00", None, "2024-02-03 12:00", "2023-12-31 23:59", "2024-01-01 00:00", "2024-03-01 06:30", None,
             "2024-05-05 00:00"]

    def gaps(values, dtype):
        return np.array([np.nan if v is None else v for v in values], dtype=dtype)

    text_twin = gaps(texts, object)
    stamps = pd.to_datetime(pd.Series(times))
    arrow = pd.ArrowDtype
    return {
        "string": (pd.array(texts, dtype="string"), text_twin),
        "string[pyarrow]": (pd.array(texts, dtype="string[pyarrow]"), text_twin),
        "str (NaN as missing)": (pd.array(texts, dtype=pd.StringDtype("pyarrow", na_value=np.nan)), text_twin),
        "arrow string": (pd.array(texts, dtype=arrow(pa.string())), text_twin),
        "arrow large_string": (pd.array(texts, dtype=arrow(pa.large_string())), text_twin),
        "Int64 with a gap": (pd.array(ints, dtype="Int64"), gaps(ints, "float64")),
        "Int64": (pd.array(whole, dtype="Int64"), np.array(whole, "int64")),
        "UInt8": (pd.array(whole, dtype="UInt8"), np.array(whole, "uint8")),
        "Float64": (pd.array(floats, dtype="Float64"), gaps(floats, "float64")),
        "Float32": (pd.array(floats, dtype="Float32"), gaps(floats, "float32")),
        "int64[pyarrow] with a gap": (pd.array(ints, dtype="int64[pyarrow]"), gaps(ints, "float64")),
        "int32[pyarrow]": (pd.array(whole, dtype="int32[pyarrow]"), np.array(whole, "int32")),
        "double[pyarrow]": (pd.array(floats, dtype="double[pyarrow]"), gaps(floats, "float64")),
        "float[pyarrow]": (pd.array(floats, dtype="float[pyarrow]"), gaps(floats, "float32")),
        "boolean with a gap": (pd.array(bools, dtype="boolean"), gaps(bools, object)),
        "boolean": (pd.array(flags, dtype="boolean"), np.array(flags)),
        "bool[pyarrow] with a gap": (pd.array(bools, dtype="bool[pyarrow]"), gaps(bools, object)),
        "bool[pyarrow]": (pd.array(flags, dtype="bool[pyarrow]"), np.array(flags)),
        "timestamp[ns][pyarrow]": (pd.array(stamps, dtype=arrow(pa.timestamp("ns"))), stamps.to_numpy()),
        "timestamp[us, UTC][pyarrow]": (pd.array(stamps.dt.tz_localize("UTC"), dtype=arrow(pa.timestamp("us", "UTC"))),
                                        pd.array(stamps.dt.tz_localize("UTC")).astype("datetime64[us, UTC]")),
    }


def _loaded(frame):
    ds = WorkspaceDataset("twins")
    ds.load_dataframe(frame)
    ds.set_random_split(test_ratio=0.25, random_state=1)
    return ds


def _assert_loaded_alike(ext_frame, twin_frame):
    ours, theirs = _loaded(ext_frame), _loaded(twin_frame)
    assert ours.all_feature_types == theirs.all_feature_types
    pd.testing.assert_frame_equal(ours.raw_data, theirs.raw_data)
    for part in ("main", "train", "test"):
        for got, want in zip(ours.get_X_y_data(part), theirs.get_X_y_data(part)):
            assert (got is None) == (want is None)
            if want is not None:  # the same dtype and values, NaN where the twin has NaN
                assert got.dtype == want.dtype and got.shape == want.shape
                pd.testing.assert_frame_equal(pd.DataFrame(got.reshape(len(got), -1)),
                                              pd.DataFrame(want.reshape(len(want), -1)))
    got, want = ours.summary().table, theirs.summary().table
    assert list(got) == list(want)
    for key in want:
        pd.testing.assert_frame_equal(got[key], want[key])


TWIN_CASES = ["string", "string[pyarrow]", "str (NaN as missing)", "arrow string", "arrow large_string",
              "Int64 with a gap", "Int64", "UInt8", "Float64", "Float32", "int64[pyarrow] with a gap", "int32[pyarrow]",
              "double[pyarrow]", "float[pyarrow]", "boolean with a gap", "boolean", "bool[pyarrow] with a gap",
              "bool[pyarrow]", "timestamp[ns][pyarrow]", "timestamp[us, UTC][pyarrow]"]


@pytest.mark.parametrize("case", TWIN_CASES)
def test_extension_columns_load_as_their_numpy_twins(case):
    # A column of one of pandas' extension dtypes is typed, summarised and split as the same column in
    # NumPy / object dtypes; a text column with a gap is categorical, not numerical.
    ext, twin = _twin_cases()[case]
    rng = np.random.default_rng(0)
    n = 3 * len(ext)
    target = rng.normal(size=n)
    ext_frame = pd.DataFrame({"a": pd.concat([pd.Series(ext)] * 3, ignore_index=True), "x": np.arange(n) * 0.5,
                              "y": target})
    twin_frame = pd.DataFrame({"a": pd.concat([pd.Series(twin)] * 3, ignore_index=True), "x": np.arange(n) * 0.5,
                               "y": target})
    assert ext_frame["a"].dtype != twin_frame["a"].dtype
    _assert_loaded_alike(ext_frame, twin_frame)
    # as a target too
    _assert_loaded_alike(ext_frame[["x", "a"]], twin_frame[["x", "a"]])


def test_a_pandas_string_column_with_a_gap_is_categorical_and_summarised():
    ds = WorkspaceDataset("text")
    ds.load_dataframe(pd.DataFrame({"s": pd.array(["x", None, "z"], dtype="string"), "y": [1.0, 2, 3]}))
    assert ds.all_feature_types == [CATEGORICAL, CATEGORICAL]
    table = ds.summary().table["categorical"]
    assert table.loc["s", "missing"] == 1 and table.loc["s", "unique"] == 2


CSV_TABLE = "s,i,f,b,y\nx,1,1.5,True,1.25\n,,,,2.5\nz,3,2.5,False,3.0\nx,4,,True,0.5\nz,5,8.0,,1.0\nw,6,1.0,False,2.0\n"


@pytest.mark.parametrize("read", [
    lambda text: pd.read_csv(text, dtype_backend="numpy_nullable"),
    lambda text: pd.read_csv(text, dtype_backend="pyarrow"),
    lambda text: pd.read_csv(text).convert_dtypes(),
    lambda text: pd.read_csv(text).convert_dtypes(dtype_backend="pyarrow"),
], ids=["read_csv numpy_nullable", "read_csv pyarrow", "convert_dtypes", "convert_dtypes pyarrow"])
def test_a_table_read_with_extension_dtypes_loads_as_read_with_numpy_dtypes(read):
    import io

    pytest.importorskip("pyarrow")
    ext_frame, twin_frame = read(io.StringIO(CSV_TABLE)), pd.read_csv(io.StringIO(CSV_TABLE))
    assert any(isinstance(t, pd.api.extensions.ExtensionDtype) for t in ext_frame.dtypes)
    _assert_loaded_alike(ext_frame, twin_frame)


def test_extension_columns_are_converted_into_one_block_per_dtype():
    # Converted columns join the NumPy columns of their dtype in one block, as a frame of NumPy
    # columns has them; the caller's frame keeps its dtypes.
    rng = np.random.default_rng(3)
    n = 30
    frame = pd.DataFrame({"f": rng.normal(size=n), "g": pd.array(rng.normal(size=n), dtype="Float64"),
                          "i": pd.array(rng.integers(0, 9, n), dtype="Int64"), "j": rng.integers(0, 9, n),
                          "s": pd.array(rng.choice(["p", "q"], n), dtype="string"), "y": rng.normal(size=n)})
    dtypes = frame.dtypes.copy()
    ds = WorkspaceDataset("blocks")
    ds.load_dataframe(frame)
    assert sorted(str(b.dtype) for b in ds.raw_data._mgr.blocks) == ["float64", "int64", "object"]
    pd.testing.assert_series_equal(frame.dtypes, dtypes)
    assert not np.shares_memory(ds.raw_data["i"].to_numpy(), frame["i"].array._data)


CALLER_CHANGES = {
    "loc": lambda f: f.loc.__setitem__((0, "x1"), 99.0),
    "iloc column": lambda f: f.iloc.__setitem__((slice(None), 1), -1.0),
    "values": lambda f: f["x1"].values.__setitem__(slice(None), 7.0),
    "fillna in place": lambda f: f.fillna(0.0, inplace=True),
    "new column": lambda f: f.__setitem__("x2", 0.0),
    "renamed": lambda f: f.rename(columns={"y": "target"}, inplace=True),
}


@pytest.mark.parametrize("change", list(CALLER_CHANGES))
def test_changing_the_callers_table_after_loading_changes_nothing(change):
    frame = table_with_gaps()
    kept = frame.copy()
    ds = WorkspaceDataset("toy")
    ds.load_dataframe(frame)
    ds.set_raw_extra_data(name="holdout", data=frame)
    CALLER_CHANGES[change](frame)
    for table in (ds.raw_data, ds.data, ds.raw_extra_data["holdout"], ds.extra_data["holdout"]):
        pd.testing.assert_frame_equal(table, kept)


# Every processing step the dataset offers, with the analyses that read the
# processed table: none of them may change the unprocessed table.
PROCESSING = [
    ("impute_missing", dict(features=("x1", "color"), method="mean")),
    ("impute_missing", dict(method="constant", fill_value=0.0, special_values=[0])),
    ("scale_numerical", dict(features=("x1", "x2"), method="standardize")),
    ("scale_numerical", dict(features="x2", method="minmax")),
    ("scale_numerical", dict(features="x2", method="quantile", n_quantiles=10)),
    ("scale_numerical", dict(features="x2", method="log1p")),
    ("bin_numerical", dict(features=("x1", "x2"), method="quantile", bins=4)),
    ("encode_categorical", dict(features="color", method="onehot")),
    ("encode_categorical", dict(features="color", method="ordinal")),
    ("encode_categorical", dict(features="color", method="target", target="y")),
]
ANALYSES = [
    ("summary", {}),
    ("explore_1d", dict(feature="x1")),
    ("explore_2d", dict(feature_x="x1", feature_y="color")),
    ("explore_correlation", {}),
    ("explore_pca", {}),
    ("detect_outlier_pca", {}),
    ("detect_outlier_isolation_forest", dict(n_estimators=10)),
    ("subsample_random", dict(stratify="color")),
    ("feature_select_corr", dict(dataset="main")),
]


def processed_ds(frame):
    ds = WorkspaceDataset("toy")
    ds.load_dataframe(frame)
    ds.set_raw_extra_data(name="holdout", data=frame.iloc[:20])
    return ds


@pytest.mark.parametrize("step, kwargs", PROCESSING, ids=lambda v: v if isinstance(v, str) else "")
def test_processing_steps_leave_the_unprocessed_table_alone(step, kwargs):
    frame = table_with_gaps()
    kept = frame.copy()
    ds = processed_ds(frame)
    getattr(ds, step)(**kwargs)
    ds.preprocess()
    assert not ds.data.equals(ds.raw_data)  # the step did change the processed table
    ds.transform(ds.raw_data)
    ds.inverse_transform(ds.data)
    ds.get_X_y_data("main")[0][:] = 0  # the arrays handed out are the caller's own
    for table in (ds.raw_data, ds.raw_extra_data["holdout"], frame):
        pd.testing.assert_frame_equal(table, kept.iloc[:len(table)])
    ds.reset_preprocess()
    pd.testing.assert_frame_equal(ds.data, ds.raw_data)
    assert_shares_columns(ds.data, ds.raw_data)
    pd.testing.assert_frame_equal(ds.extra_data["holdout"], ds.raw_extra_data["holdout"])


@pytest.mark.parametrize("analysis, kwargs", ANALYSES, ids=lambda v: v if isinstance(v, str) else "")
def test_analyses_leave_the_tables_alone(analysis, kwargs):
    frame = table_with_gaps().drop(columns="k")
    frame["x1"] = frame["x1"].fillna(0.0)  # the explorers refuse no value, some fitters a missing one
    frame["color"] = frame["color"].fillna("red")
    kept = frame.copy()
    ds = processed_ds(frame)
    getattr(ds, analysis)(**kwargs)
    for table in (ds.raw_data, ds.data, frame):
        pd.testing.assert_frame_equal(table, kept)


@pytest.mark.parametrize("part", ["main", "train", "holdout"])
def test_arrays_of_a_part_never_share_the_tables(ds, frame, part):
    ds.set_sample_weight("w")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    ds.set_raw_extra_data(name="holdout", data=frame.iloc[:8])
    tables = [ds.data, ds.raw_data, ds.extra_data["holdout"], ds.raw_extra_data["holdout"]]
    arrays = list(ds.get_X_y_data(part)) + [ds.get_data(part), ds.get_data(part, active_feature=True),
                                            ds.get_protected_data(part), ds.get_data(part, active_sample=False)]
    for arr in arrays:
        assert arr.flags.writeable
        for table in tables:
            for col in numeric_columns(table):
                assert not np.shares_memory(arr, table[col].to_numpy()), col


# ---- preprocessing pipeline, with a step written the way steps are --------

class SquareStep:
    """Adds the square of x1 after x1 (so the columns change)."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_preprocess_square"
        self.fitted_ = False

    def run(self, features=None):
        self.config = {"x1": {"fidx": 0, "feature_names_out": ["x1", "x1_sq"]}}
        self.fitted_ = True
        return "fitted"

    def transform(self, data):
        return {"x1": pd.DataFrame({"x1": data["x1"], "x1_sq": data["x1"] ** 2})}

    def inverse_transform(self, data):
        return {"x1": pd.DataFrame({"x1": data["x1"]})}


def test_pipeline_changes_columns_and_metadata(ds, frame, tmp_path):
    ds.set_random_split(test_ratio=0.25, random_state=0)
    ds.set_inactive_features(["x2"])
    ds.set_raw_extra_data(name="holdout", data=frame.iloc[:4])
    test_idx = ds.column_meta.raw_test_idx
    pipeline = ds.get_preprocessor()
    step = SquareStep(ds)
    step.run()
    pipeline.steps.append(step)
    assert ds.preprocess() is None
    assert list(ds.data.columns) == ["x1", "x1_sq", "x2", "color", "w", "y"]
    np.testing.assert_allclose(ds.data["x1_sq"], frame["x1"] ** 2)
    assert ds.all_feature_names == ["x1", "x1_sq", "x2", "color", "w", "y"]
    assert ds.target_feature_name == "y" and "x2" not in ds.feature_names
    np.testing.assert_array_equal(ds.column_meta.raw_test_idx, test_idx)
    assert list(ds.extra_data["holdout"].columns) == list(ds.data.columns)
    pd.testing.assert_frame_equal(ds.inverse_transform(ds.data), frame)

    path = str(tmp_path / "pp")
    pipeline.save(path + ".pkl")
    other = WorkspaceDataset()
    other.load_dataframe(frame)
    other.load_preprocessing(path + ".pkl")
    assert other.get_preprocessor().steps[0].dataset is other
    other.preprocess()
    pd.testing.assert_frame_equal(other.data, ds.data)

    ds.reset_preprocess()
    assert pipeline.steps == [] and list(ds.data.columns) == list(frame.columns)
    assert ds.all_feature_names == list(frame.columns)
    pd.testing.assert_frame_equal(ds.extra_data["holdout"], ds.raw_extra_data["holdout"])


# ---- registration in the tracking store ----------------------------------

def test_registry_roundtrip(mlflow_home, ds, frame):
    assert list(ds.list_registered_data().columns) == ["Name", "Updated Time", "Tags"]
    assert ds.list_registered_data().empty
    ds.set_random_split(test_ratio=0.25, random_state=1)
    ds.set_sample_weight("w")
    ds.set_raw_extra_data(name="holdout", data=frame.iloc[:7])
    tags = {"preprocessing": {"features": [{"name": "x1"}]}}
    ds.register(name="toy-reg", tags=tags)
    assert tags == {"preprocessing": {"features": [{"name": "x1"}]}}

    listed = ds.list_registered_data()
    assert list(listed["Name"]) == ["toy-reg"]
    assert listed["Tags"][0]["splitted"] == "True"
    assert listed["Tags"][0]["data_splits"] == str({"main": 40, "train": 30, "test": 10, "holdout": 7})

    client = mlflow.MlflowClient(tracking_uri="sqlite:///" + str(mlflow_home) + "/velkor.db")
    exp = client.get_experiment_by_name(VELKOR_DATASET_TAG)
    run, = client.search_runs([exp.experiment_id])
    assert run.info.run_name == "toy-reg"
    files = {a.path for a in client.list_artifacts(run.info.run_id)}
    assert {"column_meta.json", "raw_data.pkl", "data.pkl", "extra"} <= files

    back = WorkspaceDataset()
    back.load_registered_data("toy-reg")
    assert back.name == "toy-reg"
    pd.testing.assert_frame_equal(back.to_df(raw_data=True), ds.to_df(raw_data=True))
    assert back.column_meta.tags == tags
    assert back.sample_weight_name == "w" and back.get_data_list() == ["main", "train", "test", "holdout"]
    for part in back.get_data_list():
        for a, b in zip(back.get_X_y_data(dataset=part), ds.get_X_y_data(dataset=part)):
            np.testing.assert_array_equal(a, b)

    with pytest.raises(ValueError, match="already registered"):
        ds.register(name="toy-reg")
    ds.register(name="toy-reg", override=True)
    assert len(ds.list_registered_data("toy-reg")) == 1

    art_dir = client.search_runs([exp.experiment_id])[0].info.artifact_uri.replace("file://", "")
    ds.delete_registered_data("toy-reg")
    assert ds.list_registered_data().empty and not os.path.exists(art_dir)
    with pytest.raises(ValueError, match="No registered dataset named 'toy-reg'"):
        back.load_registered_data("toy-reg")


@pytest.mark.parametrize("name", ["../up", "a/b", "a\\b", "..", ""])
def test_register_names_stay_in_their_folder(mlflow_home, ds, name):
    with pytest.raises(ValueError, match="Invalid dataset name"):
        ds.register(name=name)


def test_failed_registration_leaves_no_run(mlflow_home, ds, frame):
    unpicklable = frame.iloc[:3].copy()
    unpicklable["color"] = [lambda: 1] * 3
    ds.set_raw_extra_data(name="bad", data=unpicklable)
    with pytest.raises(Exception):
        ds.register(name="broken")
    assert ds.list_registered_data().empty


def test_registry_names_are_matched_literally(mlflow_home, ds):
    ds.register(name="it's \"quoted\"")
    ds.register(name="plain")
    assert list(ds.list_registered_data("it's \"quoted\"")["Name"]) == ["it's \"quoted\""]
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        ds.load_registered_data(None)
