"""Column statistics behind the data summary (velkor.data.utils.statistics)."""
import datetime
import inspect
import math
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import summary_reference as ref
from velkor.data.utils import checks, statistics
from velkor.data.utils.statistics import (analyze_categorical, analyze_date, analyze_mixed, analyze_numerical,
                                          analyze_overview)
from velkor.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

NUMBER_KEYS = ["unique", "mean", "std", "min", "25%", "median", "75%", "max"]


@pytest.fixture(autouse=True)
def _quiet_library_warnings():
    # The reference computations warn about empty selections and unguessable
    # date formats; velkor's own results are checked to be warning-free below.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=RuntimeWarning)
        warnings.filterwarnings("ignore", message="Could not infer format")
        yield


def assert_same(got, expected):
    """Same keys in the same order, values equal (NaN equal to NaN, arrays
    equal with the same dtype)."""
    assert list(got) == list(expected)
    for key, value in expected.items():
        if isinstance(value, np.ndarray):
            assert got[key].dtype == value.dtype, key
            np.testing.assert_array_equal(got[key], value)
        elif isinstance(value, float) and math.isnan(value):
            assert isinstance(got[key], float) and math.isnan(got[key]), key
        else:
            assert got[key] == value, key
            assert type(got[key]) is type(value) or isinstance(value, (int, float)), key


# --- the worked examples ------------------------------------------------------------------------


def test_overview_example():
    data = pd.DataFrame({"a": [1.0, 1.0, 3.0], "b": [2.0, 2.0, np.nan]})
    got = analyze_overview(data, [NUMERICAL, NUMERICAL])
    assert got == {
        "samples": 3, "features": 2, "numerical": 2, "categorical": 0, "mixed": 0, "date": 0, "duplicated": 2,
        "missing cells": 1, "missing cells (%)": 1 / 6, "infinite cells": 0, "infinite cells (%)": 0.0,
    }
    assert list(got) == list(ref.analyze_overview(data, [NUMERICAL, NUMERICAL]))


def test_numerical_example():
    got = analyze_numerical("x", np.array([1, 2, np.nan, np.inf, 3]))
    assert got == {
        "type": NUMERICAL, "name": "x", "missing": 1, "inf": 1, "unique": 3, "mean": 2.0,
        "std": math.sqrt(2 / 3), "min": 1.0, "25%": 1.5, "median": 2.0, "75%": 2.5, "max": 3.0,
    }
    assert analyze_numerical("x", np.array([1, -np.inf, 3]))["inf"] == 1


def test_categorical_example():
    got = analyze_categorical("c", np.array(["a", "b", "b", "c", "c", None], dtype=object))
    assert_same(got, ref.analyze_categorical("c", np.array(["a", "b", "b", "c", "c", None], dtype=object)))
    assert (got["missing"], got["unique"]) == (1, 3)
    np.testing.assert_array_equal(got["percentage"], [0.2, 0.4, 0.4])
    assert [got[k] for k in ("top1", "top1-counts", "top2", "top2-counts", "top3", "top3-counts")] == \
        ["c", 2, "b", 2, "a", 1]


def test_categorical_without_enough_categories():
    two = analyze_categorical("c", pd.Series(["a", "b", "a"]))
    assert "top2" in two and "top3" not in two and "top3-counts" not in two
    empty = analyze_categorical("c", pd.Series([None, np.nan], dtype=object))
    assert empty["unique"] == 0 and empty["missing"] == 2 and not any(k.startswith("top") for k in empty)
    assert all(len(empty[k]) == 0 for k in ("categories", "counts", "percentage"))


def test_mixed_example():
    data = np.array([1, "x", "2", None, "x"], dtype=object)
    got = analyze_mixed("m", data)
    assert_same(got, ref.analyze_mixed("m", data))
    assert [got[k] for k in ("missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max")] == \
        [1, 0, 2, 1.5, 0.5, 1.0, 1.25, 1.5, 1.75, 2.0]
    assert list(got["categories"]) == ["x"] and list(got["counts"]) == [2] and list(got["percentage"]) == [1.0]


def test_date_examples():
    data = np.array(["2024-01-01", "2024-01-03", "no date", None], dtype=object)
    got = analyze_date("d", data)
    assert got == {"type": DATE, "name": "d", "missing": 2, "unique": 2, "min": pd.Timestamp("2024-01-01"),
                   "max": pd.Timestamp("2024-01-03"), "range_days": 2}
    assert analyze_date("d", pd.Series(["2024-01-01 00:00", "2024-01-02 18:00"]))["range_days"] == 1
    none = analyze_date("d", pd.Series(["nope", None]))
    assert none == {"type": DATE, "name": "d", "missing": 2, "unique": 0, "min": None, "max": None, "range_days": None}


# --- numbers equal the array library's ----------------------------------------------------------


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 127, 128, 129, 255, 256, 1000, 4097, 100003])
def test_numbers_equal_numpy(n):
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n) * 10.0 ** rng.integers(-6, 7, n)
    repeated = rng.random(n) < 0.3
    x[repeated] = np.round(x[repeated])
    got = analyze_numerical("x", x)
    expected = ref.analyze_numerical("x", x)
    assert_same(got, expected)


def _long(kind, n=70_000):
    rng = np.random.default_rng(len(kind))
    return {
        "spread": lambda: rng.standard_normal(n) * 10.0 ** rng.integers(-300, 300, n),
        "narrow": lambda: 1.6e9 + rng.integers(0, 5000, n) * 1.0,
        "eps-steps": lambda: 1.0 + rng.integers(0, 3, n) * np.finfo(float).eps,
        "signed-zeros": lambda: np.concatenate([np.zeros(n // 3), -np.zeros(n // 3), rng.standard_normal(n // 3)]),
        "one-heavy-value": lambda: np.concatenate([np.full(n - 500, 1.0), rng.standard_normal(500)]),
        "subnormal": lambda: rng.integers(-100, 100, n) * 5e-324,
        "with-infinities": lambda: np.concatenate([rng.standard_normal(n), [np.inf, -np.inf] * 7, [np.nan] * 3]),
        "constant": lambda: np.full(n, -2.5),
        # Few distinct values, one to a range: summarised from the ranges' values.
        "few-integers": lambda: rng.integers(-500, 500, n) * 1.0,
        "few-halves": lambda: rng.integers(-8, 8, n) * 0.5,
        # Every value but one in the first of the ranges, all of them distinct.
        "one-dense-range": lambda: np.concatenate([rng.random(2 * n) * 1e-3, [1e3]]),
        "int64-wide": lambda: rng.integers(-2**62, 2**62, n),
        "int64-few": lambda: rng.integers(0, 1000, n),
    }[kind]()


# From a few thousand values on, a column is summarised by value ranges: the smallest such length, one just
# below it and a long one.
@pytest.mark.parametrize("n", [4095, 4096, 70_000])
@pytest.mark.parametrize("kind", ["spread", "narrow", "eps-steps", "signed-zeros", "one-heavy-value", "subnormal",
                                  "with-infinities", "constant", "few-integers", "few-halves", "one-dense-range",
                                  "int64-wide", "int64-few"])
def test_long_columns_equal_numpy(kind, n):
    # Order statistics and distinct values whatever the spread of the values over the ranges.
    x = _long(kind, n)
    assert_same(analyze_numerical("x", x), ref.analyze_numerical("x", x))
    shuffled = np.random.default_rng(0).permutation(x)
    assert_same(analyze_numerical("x", shuffled), ref.analyze_numerical("x", shuffled))


@pytest.mark.parametrize(
    "data",
    [
        np.array([3, 1, 2, 2, 7], dtype=np.int64),
        np.array([3, 1, 2, 2, 7], dtype=np.uint8),
        np.array([2**63 + 5, 1, 2**63 + 5], dtype=np.uint64),
        np.array([True, False, True]),
        np.array([1.5, np.nan, -0.0, 0.0, np.inf], dtype=np.float32),
        np.array([-0.0, 0.0, 1e308, -1e308, 5e-324]),
        np.repeat([1.0, 2.0, 3.0, -0.0, 0.0], [500, 3, 500, 200, 300]),
        np.full(1001, 7.5),
        np.random.default_rng(1).integers(0, 4, 100000).astype(float),
        pd.Series([1.0, None, 3.0, 3.0]),
        pd.Series([1, None, 4], dtype="Int64"),
        np.array([1, "2.5", " 3 ", "1_0", None, np.nan, np.inf, "nan", "١٢"], dtype=object),
        np.array([1.5, 2, True, np.float32(4.5), -np.inf, pd.NaT], dtype=object),
    ],
    ids=["int64", "uint8", "uint64", "bool", "float32", "extremes", "ties", "constant", "few-values", "series", "nullable",
         "object", "object-numbers"],
)
def test_numerical_of_each_input_kind(data):
    assert_same(analyze_numerical("v", data), ref.analyze_numerical("v", data))


def test_numerical_text_that_is_no_number_raises_like_astype():
    with pytest.raises(ValueError, match="could not convert string to float: 'abc'"):
        analyze_numerical("v", np.array([1.0, "abc", "x"], dtype=object))


# --- the fault: nothing to summarise ------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, data",
    [
        (analyze_numerical, np.array([np.nan, np.nan])),
        (analyze_numerical, np.array([np.inf, np.nan, -np.inf])),
        (analyze_numerical, np.array([], dtype=float)),
        (analyze_numerical, np.array([None, np.nan], dtype=object)),
        (analyze_mixed, np.array(["a", None, "b"], dtype=object)),
        (analyze_mixed, np.array([None, np.inf], dtype=object)),
    ],
)
def test_all_missing_column_does_not_crash(fn, data):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = fn("empty", data)
    assert got["unique"] == 0
    assert all(math.isnan(got[k]) for k in NUMBER_KEYS[1:])
    if fn is analyze_mixed:
        assert got["missing"] == sum(v is None for v in data)


# --- mixed columns --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data",
    [
        np.array(["1.5", "x", "inf", "-Infinity", "nan", "y", "x", 3, np.inf, None, " 2 ", "1_000", "２"], dtype=object),
        np.array([1.0, 2.0, np.nan, np.inf], dtype=float),
        np.array([1, 2, 3]),
        np.array(["b", "a", "b", "é", "ä", "𝟏x", "10", "9"], dtype=object),
        np.array([b"a", b"1", b"a", 2], dtype=object),
    ],
    ids=["texts", "floats", "ints", "unicode-order", "bytes"],
)
def test_mixed_matches_reference(data):
    assert_same(analyze_mixed("m", data), ref.analyze_mixed("m", data))


def test_mixed_of_random_columns():
    rng = np.random.default_rng(11)
    pool = np.array(["a", "b", "ab", "1.5", " 2", "3_0", "inf", "nan", "", "1e400", "١٢", None, np.nan, 4, 2.5,
                     True, np.inf, -np.inf, "Ω", "x" * 10], dtype=object)
    for _ in range(30):
        data = pool[rng.integers(0, len(pool), int(rng.integers(1, 300)))]
        assert_same(analyze_mixed("m", data), ref.analyze_mixed("m", data))


def _separate(texts):
    # Equal texts as separate objects (a reader may or may not share them).
    return np.array(["".join(list(t)) if t is not None else None for t in texts], dtype=object)


@pytest.mark.parametrize(
    "data",
    [
        np.append(_separate(["ab", "ab", None, "cd", "ab", "cd"] * 50), 1),
        np.array([f"t{k % 5000}" for k in range(12000)] + ["x", None, 1], dtype=object),
        np.array([float(k) + 0.5 for k in range(6000)] + ["x", "x", None, "2"], dtype=object),
        np.array(["x", 2, "y"] * 100 + [Decimal("1.5"), Decimal("NaN")], dtype=object),
    ],
    ids=["equal-texts-apart", "many-texts", "many-numbers", "other-objects"],
)
def test_columns_of_few_or_many_distinct_objects_match_reference(data):
    # Columns of a few distinct objects are read in one pass, others cell by
    # cell: both give the same records.
    assert_same(analyze_mixed("m", data), ref.analyze_mixed("m", data))
    texts = data[[isinstance(v, str) or v is None for v in data]]
    assert_same(analyze_categorical("c", texts), ref.analyze_categorical("c", texts))


def test_mixed_categories_that_cannot_be_ordered_raise():
    with pytest.raises(TypeError):
        analyze_mixed("m", np.array(["a", b"b", 1], dtype=object))


# --- categories -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data",
    [
        np.array([3, 1, 3, 2, 1, 3], dtype=np.int32),
        np.array([2**64 - 1, 0, 2**64 - 1], dtype=np.uint64),
        np.array([True, False, False]),
        np.array([1.5, np.nan, -np.inf, 1.5, 0.0, -0.0], dtype=np.float32),
        pd.Series(["z", "a", None, "é", "a", "Z", "Ω", "𝟏"]),
        pd.Series(["a", "b", "a"], dtype="category"),
        np.array(["x", "y", "x"]),
        np.array([1, 1.0, True, 2, None], dtype=object),
        pd.to_datetime(pd.Series(["2024-01-02", None, "2024-01-01", "2024-01-02"])),
    ],
    ids=["int32", "uint64", "bool", "float32", "texts", "category", "unicode-array", "object-numbers", "dates"],
)
def test_categorical_matches_reference(data):
    assert_same(analyze_categorical("c", data), ref.analyze_categorical("c", data))


def test_ranking_of_equal_counts():
    # Equal counts: the later category in ascending order ranks first.
    data = np.array(list("aabbccddeffg"), dtype=object)
    got = analyze_categorical("c", data)
    assert [got["top1"], got["top2"], got["top3"]] == ["f", "d", "c"]
    assert_same(got, ref.analyze_categorical("c", data))


def test_categorical_of_mixed_texts_and_numbers_raises():
    with pytest.raises(TypeError):
        analyze_categorical("c", np.array(["a", 1, "b"], dtype=object))


# --- dates ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data",
    [
        pd.Series(pd.to_datetime(["2024-01-05 10:00", None, "2023-12-31 00:00", "2024-01-05 10:00"])),
        pd.to_datetime(["2024-01-05", "2024-03-01"]).tz_localize("Europe/Paris").to_series(),
        np.array(["2024-01-05", "2024-01-05", "bad", "2023-02-01 13:00"], dtype=object),
        np.array(["2024-01-05 10:00", None, "2024-01-05 10:00", "2024-01-03 09:00", "x", "2024-01-03 09:00"] * 40,
                 dtype=object),
        pd.Series(["2024-01-01T00:00+01:00", "2024-01-02T06:00+01:00", "2024-01-01T00:00+01:00"]),
        pd.Series([pd.Timestamp("2024-01-05"), "2024-01-07", datetime.date(2024, 1, 1), None, "2024-01-07"]),
        np.array(["2024-01-05", "2024-03-01"], dtype="datetime64[s]"),
        pd.DataFrame({"d": ["2024-01-05", "2024-02-01", None]}),
        ["2024-01-05", "2024-02-01"],
        pd.Series([None, None], dtype=object),
    ],
    ids=["series", "tz-aware", "texts", "repeated-texts", "offsets", "objects", "seconds", "frame", "list",
         "all-missing"],
)
def test_date_matches_reference(data):
    got = analyze_date("d", data)
    expected = ref.analyze_date("d", data)
    assert got == expected and list(got) == list(expected)
    assert all(type(got[k]) is type(expected[k]) for k in got)


# --- overview -------------------------------------------------------------------------------------


def test_overview_of_a_mixed_table_matches_reference():
    rng = np.random.default_rng(5)
    n = 3000
    frame = pd.DataFrame({
        "f": np.where(rng.random(n) < 0.1, np.nan, rng.integers(0, 3, n).astype(float)),
        "inf": np.where(rng.random(n) < 0.05, np.inf, 1.0),
        "s": np.array(["a", "b", None], dtype=object)[rng.integers(0, 3, n)],
        "d": pd.to_datetime(rng.integers(0, 3, n), unit="D"),
    })
    types = checks.check_type(frame)[0]
    got = analyze_overview(frame, types)
    assert got == ref.analyze_overview(frame, types)
    assert got["duplicated"] > 0


@pytest.mark.parametrize("threads", ["1", "4"])
def test_table_of_text_columns_matches_each_column(monkeypatch, threads):
    # The text columns of a table are counted together (one after another on
    # one worker, side by side on several): every record is its column's own.
    monkeypatch.setenv("OMP_NUM_THREADS", threads)
    rng = np.random.default_rng(8)
    n = 5000
    words = np.array([f"w{k}" for k in range(300)], dtype=object)
    frame = pd.DataFrame({
        "few": np.array(["a", "b", None], dtype=object)[rng.integers(0, 3, n)],
        "many": words[rng.integers(0, len(words), n)],
        "one-text": np.array(["only"] + [None] * (n - 1), dtype=object),
        "missing": np.array([None] * n, dtype=object),
        "unicode": np.array(["é", "ü", "日本"], dtype=object)[rng.integers(0, 3, n)],
    })
    names = list(frame.columns)
    records = statistics._summarize_table(frame, names, [CATEGORICAL] * len(names))[1]
    for name, got in zip(names, records):
        assert_same(got, analyze_categorical(name, frame[name]))


def test_overview_counts_only_known_types():
    data = np.array([[1.0, 2.0], [3.0, np.inf]])
    got = analyze_overview(data, (NUMERICAL, "something else"))
    assert (got["numerical"], got["categorical"], got["mixed"], got["date"]) == (1, 0, 0, 0)
    assert got["infinite cells"] == 1 and got["infinite cells (%)"] == 0.25


def test_overview_without_types_counts_the_detected_types():
    frame = pd.DataFrame({"n": range(10), "c": ["a", "b"] * 5, "m": ["1", "x"] * 5})
    got = analyze_overview(frame)
    assert (got["numerical"], got["categorical"], got["mixed"], got["date"]) == (1, 1, 1, 0)


def test_overview_needs_two_dimensions():
    with pytest.raises(IndexError):
        analyze_overview(np.array([1.0, 2.0]), [NUMERICAL])


# --- module ---------------------------------------------------------------------------------------


def test_module_surface():
    docs = {
        analyze_overview: "Analyze the whole dataset.",
        analyze_numerical: "Analyze one numerical feature.",
        analyze_categorical: "Analyze one categorical feature.",
        analyze_mixed: "Analyze one mixed type feature.",
        analyze_date: "Analyze one date feature.",
    }
    for fn, first in docs.items():
        assert fn.__doc__.startswith(first)
    assert str(inspect.signature(analyze_overview)) == "(data, feature_types=None)"
    for fn in (analyze_numerical, analyze_categorical, analyze_mixed, analyze_date):
        assert str(inspect.signature(fn)) == "(name, data)"
        assert "It should be only one feature." in fn.__doc__
    assert statistics.check_nan is checks.check_nan and statistics.is_numeric is checks.is_numeric
    assert statistics.np is np and statistics.pd is pd and statistics.DATE == DATE


def test_inputs_are_left_unchanged():
    x = np.array([3.0, 1.0, np.nan, 2.0])
    s = pd.Series(["b", "a", "b"])
    o = np.array(["1", "x", 2, None], dtype=object)
    x0, s0, o0 = x.copy(), s.copy(), o.copy()
    analyze_numerical("x", x)
    analyze_categorical("s", s)
    analyze_mixed("o", o)
    np.testing.assert_array_equal(x, x0)
    pd.testing.assert_series_equal(s, s0)
    assert list(o) == list(o0)
