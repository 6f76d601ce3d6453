"""Column type detection and data checks (velkor.data.utils.checks)."""
import decimal
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest

import summary_reference as ref
from velkor.data.utils import checks
from velkor.data.utils.checks import check_duplicate, check_inf, check_nan, check_type, is_date_column, is_numeric
from velkor.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL


@pytest.fixture(autouse=True)
def _quiet_date_parser():
    # The date parser of the data-frame library warns when it cannot guess a
    # format; that is its own message, the same with or without velkor.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Could not infer format")
        yield


def outcome(fn, *args):
    """Result of a call, or the type of the error it raises."""
    try:
        return fn(*args)
    except Exception as err:  # noqa: BLE001 - the error type is the outcome
        return type(err)


# Texts whose reading as a number differs between readers or is easy to get
# wrong: blanks, underscores, signs, infinity and NaN spellings, exponents,
# non-ASCII digits and blanks, overflow, embedded NUL, surrogates.
TRICKY_TEXTS = [
    "1.5", " 1.5", "1.5 ", "\t1.5\n", "\x0b1\x0c", "\x1c1", "1_000", "1__0", "_1", "1_", "1_.5", "1._5", "1e1_0",
    "1_e5", "in_f", "1e5", "1E5", "1e", "1e+", "1.5e", "1e-5", "-.5e-3", "1e0001", ".5", "5.", ".", "+.5", "-", "+",
    "--1", "+-1", "-0", "00012", "", " ", "inf", "-inf", "+inf", "Inf", "INFINITY", "-Infinity", "+infinity",
    " inf", "inf ", "infinit", "infinityx", "nan", "NaN", "-nan", "+NAN", " nan ", "nan(1)", "0x10", "0b1", "1,5",
    "1 000", "1e5.5", "abc", "١٢٣", "１２３", "𝟏.𝟓", "1٠", "\u00a01.5\u00a0", "\u20031", "\u22121", "²", "½",
    "１．５", "1e309", "9e308", "1.7976931348623157e308", "1e400", "-1e400", "1e-400", "4e-320", "1" * 30,
    "1" * 310, "1e99999999999999999999", "1e-99999999999999999999", "1e-99999999999999999", "0." + "0" * 400 + "1",
    "1\x00", "1\x00abc", "1.5\x00abc", "inf\x00x", "1\ud800", "1\x00\ud800", "12345678901234567890", "é1",
]


@pytest.mark.parametrize("text", TRICKY_TEXTS, ids=[repr(t)[:30] for t in TRICKY_TEXTS])
def test_number_texts_read_as_both_references(text):
    # float() for the number test of one value and of a whole column...
    assert is_numeric(text) == ref.is_numeric(text)
    frame = pd.DataFrame({"c": np.array([text, "zz", 1.5], dtype=object)})
    assert check_type(frame) == ref.check_type(frame)
    # ...and to_numeric(errors="coerce") for the type rules: a text that the
    # frame library reads as a number makes [text, "1.5"] all numeric.
    frame = pd.DataFrame({"c": np.array([text, "1.5"], dtype=object)})
    expected = ref.check_type(frame)
    assert check_type(frame) == expected
    assert expected[0] == [CATEGORICAL if pd.notna(pd.to_numeric(pd.Series([text], dtype=object), errors="coerce")[0]) else MIXED]


OTHER_VALUES = [1, -7, 2.5, True, np.float32(2.5), np.int64(3), decimal.Decimal("1.5"), decimal.Decimal("nan"),
                b"1.5", b"abc", bytearray(b"2"), 10 ** 400, 1 + 2j, None, [1], pd.Timestamp("2024-01-01")]


@pytest.mark.parametrize("value", OTHER_VALUES, ids=[repr(v)[:30] for v in OTHER_VALUES])
def test_number_test_of_other_values(value):
    assert outcome(is_numeric, value) == outcome(ref.is_numeric, value)


def test_number_test_refuses_none():
    assert is_numeric("1e3") and is_numeric("nan") and not is_numeric("abc")
    with pytest.raises(TypeError):
        is_numeric(None)


def test_one_column_of_all_tricky_values():
    values = TRICKY_TEXTS + [v for v in OTHER_VALUES if not isinstance(v, (list, complex, pd.Timestamp))] + ["zz", "zz"]
    frame = pd.DataFrame({"c": np.array(values, dtype=object)})
    assert outcome(check_type, frame) == outcome(ref.check_type, frame)
    frame = pd.DataFrame({"c": np.array([v for v in values if v is None or not isinstance(v, int) or abs(v) < 1e300],
                                        dtype=object)})
    result = check_type(frame)
    assert result == ref.check_type(frame)
    assert result[0] == [MIXED] and "zz" in result[1]["c"]


@pytest.mark.parametrize("bad", [[1, "a"], 1 + 2j, pd.Timestamp("2024-01-01")], ids=["list", "complex", "timestamp"])
def test_mixed_column_with_unconvertible_object_raises_like_float(bad):
    # float() of the object fails with TypeError, which check_type lets through.
    frame = pd.DataFrame({"c": np.array(["a", "1", bad], dtype=object)})
    assert outcome(check_type, frame) == TypeError


@pytest.mark.parametrize("before", [[7.0, 8.0, 9.0, 1j], [np.nan, np.nan, np.nan, 1j]], ids=["numbers", "nan"])
def test_texts_beside_a_complex_number_are_read_as_texts_whatever_ran_before(before):
    # pandas' to_numeric of texts mixed with complex numbers gives the texts
    # read before the first complex number whatever its buffer held (here: a
    # conversion run just before); each value counts as it converts alone.
    pd.to_numeric(pd.Series(np.array(before, dtype=object)), errors="coerce")
    assert outcome(check_type, pd.DataFrame({"c": np.array(["a", "b", "c", 1 + 2j], dtype=object)})) == TypeError
    pd.to_numeric(pd.Series(np.array(before, dtype=object)), errors="coerce")
    assert check_type(pd.DataFrame({"c": np.array(["1", "2", 1 + 2j], dtype=object)}))[0] == [CATEGORICAL]
    assert check_type(pd.DataFrame({"c": np.array(["a", "b", complex("nan")], dtype=object)}))[0] == [CATEGORICAL]


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1, 2, 3, 4, 5, 1], CATEGORICAL),
        ([1, 2, 3, 4, 5, 6], NUMERICAL),
        ([True, False, True], CATEGORICAL),
        ([1.0, 2.0, np.nan], NUMERICAL),
        ([1.0, 2.0, 1.0], CATEGORICAL),
        (np.array(["a", "b", "c"], dtype=object), CATEGORICAL),
        (np.array(["1", "2", "3", "4", "5", "6"], dtype=object), NUMERICAL),
        (np.array(["1", 1, 1.0, True], dtype=object), CATEGORICAL),
        (pd.to_datetime(["2024-01-01", None, "2024-03-01"]), DATE),
        (np.array(["2024-01-01", "2024-02-01"], dtype=object), DATE),
        (np.array(["2024-01-01", None], dtype=object), CATEGORICAL),
        (np.array(["now", "2024-01-01", "2024-02-01"], dtype=object), DATE),
        (np.array(["2024-01-01", "01/02/2024"], dtype=object), CATEGORICAL),
        (np.array([1, 2, "x"], dtype=object), MIXED),
        (pd.Series([1, 2, None], dtype="Int64"), NUMERICAL),
        (pd.Series(["a", "b", "a"], dtype="category"), CATEGORICAL),
        (pd.Series(["a", None, "b"] * 5, dtype="category"), CATEGORICAL),
        (pd.Series(["a", "1", "b"], dtype="category"), MIXED),
        (pd.Series(range(12), dtype="category"), NUMERICAL),
        (pd.Series(["1", "2", "1"], dtype="string"), CATEGORICAL),
        (pd.Series([1.5, 2.5], dtype="float32"), CATEGORICAL),
        (pd.to_datetime(["2024-01-01", "2024-01-02"]).tz_localize("UTC"), DATE),
    ],
)
def test_column_types(values, expected):
    frame = pd.DataFrame({"c": values})
    types, _ = check_type(frame)
    assert types == [expected]
    assert check_type(frame) == ref.check_type(frame)


def test_mixed_values_columns():
    frame = pd.DataFrame({
        "num": [1, 2, 3, 4, 5, 6],
        "mix": np.array(["a", "b", "1", "a", "b", 2], dtype=object),
        "no_entry": np.array(["1", "2", None, "3", "4", "5"], dtype=object),
        "cat": ["x", "y", "x", "y", "x", "y"],
        "mix2": np.array(["2.5", "é", "x", "é", 7, None], dtype=object),
    })
    types, mixed = check_type(frame)
    assert types == [NUMERICAL, MIXED, MIXED, CATEGORICAL, MIXED]
    assert mixed == {"mix": ["a", "b"], "mix2": ["é", "x"]}
    assert list(mixed) == ["mix", "mix2"]


def test_empty_frame_and_limit():
    frame = pd.DataFrame({"o": np.array([], dtype=object), "n": np.array([], dtype=float)})
    assert check_type(frame) == ([DATE, CATEGORICAL], {})
    frame = pd.DataFrame({"c": [1, 2, 3]})
    assert check_type(frame, max_categories=2)[0] == [NUMERICAL]
    assert check_type(frame, 3)[0] == [CATEGORICAL]
    frame = pd.DataFrame({"i": [1, 1], "f": [2.0, 2.0], "t": ["1", "1"], "e": np.array([], dtype=float).tolist() + [3.0, 3.0]})
    for limit in (-1, 0, 1, 10 ** 12, 10 ** 30, -10 ** 30):
        assert check_type(frame, limit) == ref.check_type(frame, limit)


@pytest.mark.parametrize("limit, got", [(True, "bool"), (5.0, "float"), (np.int64(5), "numpy.int64"), (None, "NoneType")])
def test_limit_must_be_an_int(limit, got):
    with pytest.raises(TypeError) as err:
        check_type(pd.DataFrame({"c": [1]}), max_categories=limit)
    assert str(err.value) == f"Argument 'max_categories' has incorrect type (expected int, got {got})"


def random_object_column(rng, n):
    pool = np.array(["a", "b", "1.5", " 2", "3_0", "inf", "nan", "", "1e400", "١٢", "2024-01-05", None, np.nan,
                     pd.NaT, 4, 2.5, True, np.inf, -np.inf, "x" * 10], dtype=object)
    return pool[rng.integers(0, len(pool), n)]


def test_random_frames_match_reference():
    rng = np.random.default_rng(7)
    for trial in range(25):
        n = int(rng.integers(1, 80))
        frame = pd.DataFrame({
            "obj": random_object_column(rng, n),
            "obj_small": random_object_column(rng, n)[: n] if trial % 2 else np.array(["a", "b"] * n, dtype=object)[:n],
            "f": np.where(rng.random(n) < 0.2, np.nan, rng.integers(0, 8, n).astype(float)),
            "i": rng.integers(0, 3 + trial, n),
        })
        assert check_type(frame) == ref.check_type(frame), trial
        np.testing.assert_array_equal(check_nan(frame), ref.check_nan(frame))
        np.testing.assert_array_equal(check_inf(frame), ref.check_inf(frame))


def test_date_column_decided_far_into_a_long_column():
    dates = pd.date_range("2000-01-01", periods=20000, freq="h").strftime("%Y-%m-%d %H:%M").to_numpy(dtype=object)
    assert is_date_column(pd.Series(dates)) is True
    for bad in (0, 63, 64, 5000, 19999):
        broken = dates.copy()
        broken[bad] = "not a date"
        assert is_date_column(pd.Series(broken)) is False
    assert is_date_column(pd.Series(dates[::-1].copy())) is True


@pytest.mark.parametrize(
    "values, expected",
    [
        (pd.to_datetime(["2024-01-01", None]), True),
        ([1.0, 2.0], False),
        ([True, False], False),
        (np.array(["2024-01-01", "nat"], dtype=object), False),
        (np.array(["2024-01-01", ""], dtype=object), False),
        (np.array(["2024-01-01", pd.NaT], dtype=object), False),
        (np.array([1, 2], dtype=object), True),
        (np.array([], dtype=object), True),
        (np.array(["today", "2024-01-01 10:00", "2024-01-02 11:30"], dtype=object), True),
        (pd.Series(["2024-01-01", "2024-01-02"], dtype="string"), True),
    ],
)
def test_date_test(values, expected):
    series = pd.Series(values)
    assert is_date_column(series) is expected
    assert ref.is_date_column(series) == expected


@pytest.mark.parametrize(
    "data",
    [
        np.array([1.0, np.nan, np.inf, -np.inf]),
        np.array([[1.0, np.nan], [np.inf, 2.0], [3.0, -np.inf]]),
        {"a": [1, 2], "b": [np.nan, 1.0]},
        pd.DataFrame({
            "o": np.array([np.inf, "inf", 1, None, np.float32("inf"), decimal.Decimal("Infinity"), -np.inf,
                           complex(np.inf, 0), np.nan, pd.NaT, pd.NA, np.datetime64("NaT"), decimal.Decimal("NaN"),
                           [1]], dtype=object),
            "d": pd.to_datetime(["2024-01-01", None] * 7),
            "i": range(14),
            "b": [True, False] * 7,
            "f32": np.array([np.nan, np.inf] * 7, dtype="float32"),
            "nullable": pd.array([1, None] * 7, dtype="Int64"),
            "cat": pd.Categorical(["a", None] * 7),
            "tz": pd.to_datetime(["2024-01-01", None] * 7).tz_localize("UTC"),
            "td": pd.to_timedelta([1, None] * 7, unit="s"),
        }),
        pd.DataFrame(index=[0, 1]),
    ],
    ids=["1d", "2d", "dict", "many-dtypes", "no-columns"],
)
def test_cell_masks_match_reference(data):
    for fn, expected in ((check_nan, ref.check_nan(data)), (check_inf, ref.check_inf(data))):
        got = fn(data)
        assert got.dtype == bool and got.shape == expected.shape
        np.testing.assert_array_equal(got, expected)


def test_masks_of_one_dimensional_data_have_one_column():
    assert check_nan(np.arange(4.0)).shape == (4, 1)
    np.testing.assert_array_equal(check_inf(np.array([np.nan, np.inf, -np.inf])).ravel(), [False, True, True])


# Missing-like objects: a single column compares them as Python objects, a
# table of several columns takes them all as one missing value.
MISSING_LIKE = np.array([None, None, np.nan, np.nan, pd.NaT, pd.NA, 1, 1.0, True, np.float64("nan"), float("nan")],
                        dtype=object)


@pytest.mark.parametrize(
    "data",
    [
        pd.DataFrame({"a": ["A", "A", "B"], "b": [1, 1, 2]}),
        pd.DataFrame({"a": ["A", "B", "C"]}),
        pd.DataFrame({"f": [0.0, -0.0, np.nan, np.nan, 1.0], "g": [1, 1, 2, 2, 3]}),
        pd.DataFrame({"o": np.array([1, 1.0, True, None, np.nan, "1", "1"], dtype=object)}),
        pd.DataFrame({"o": MISSING_LIKE}),
        pd.DataFrame({"o": MISSING_LIKE, "k": 0}),
        pd.DataFrame({"s": ["é", "é", "e", None, None], "t": ["x", "x", "x", "y", "y"]}, index=[5, 5, 6, 7, 8]),
        pd.DataFrame({"d": pd.to_datetime(["2024-01-01", None, "2024-01-01", None]), "b": [True, False, True, False]}),
        pd.DataFrame({"c": pd.Categorical(["a", "b", "a"]), "n": pd.array([1, None, 1], dtype="Int64")}),
        np.array([[1, 2], [1, 2], [3, 4]]),
        pd.DataFrame({"a": []}),
    ],
    ids=["worked-rows", "distinct", "floats", "objects", "missing-one-column", "missing-two-columns", "texts-dup-index", "dates-bools", "extension", "array", "empty"],
)
def test_duplicates_match_reference(data):
    pd.testing.assert_frame_equal(check_duplicate(data), ref.check_duplicate(data))


@pytest.mark.parametrize("n", [20000, 150000])  # the larger one is searched part by part
def test_duplicates_of_a_large_table(n):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({
        "f": rng.integers(0, 40, n).astype(float),
        "s": np.array(["u", "v", "w", None], dtype=object)[rng.integers(0, 4, n)],
        "i": rng.integers(0, 30 * n // 20000, n),
    })
    got = check_duplicate(frame)
    pd.testing.assert_frame_equal(got, ref.check_duplicate(frame))
    assert 0 < len(got) < n


@pytest.mark.parametrize(
    "columns",
    [
        # a few distinct rows, each repeated many times
        lambda rng, n: {"a": rng.integers(0, 3, n), "b": rng.integers(0, 3, n)},
        # mostly distinct rows; the repeats come from the missing floats
        lambda rng, n: {"f": np.where(rng.random(n) < 0.05, np.nan, rng.normal(size=n)), "i": rng.integers(0, 3, n)},
        # -0.0 and 0.0, NaN and NaN, None and None are equal cells
        lambda rng, n: {"f": rng.choice([0.0, -0.0, np.nan, 1.5], n),
                        "s": np.array(["x", None, "y"], dtype=object)[rng.integers(0, 3, n)]},
    ],
    ids=["few-distinct", "mostly-distinct", "equal-cells"],
)
def test_repeated_rows_of_a_long_table_are_found_and_counted(columns):
    from velkor.data.utils.statistics import analyze_overview

    rng = np.random.default_rng(11)
    n = 200_000
    frame = pd.DataFrame(columns(rng, n))
    expected = ref.check_duplicate(frame)
    pd.testing.assert_frame_equal(check_duplicate(frame), expected)
    assert analyze_overview(frame)["duplicated"] == len(expected)


def test_functions_and_module_namespace():
    assert str(inspect.signature(check_type)) == "(df, max_categories: int = 5)"
    for fn in (check_nan, check_inf, check_duplicate, is_numeric, is_date_column):
        assert len(inspect.signature(fn).parameters) == 1
    assert check_nan.__doc__.startswith("Check if the data value is nan or None.")
    assert check_inf.__doc__.startswith("Check if the data value is infinite.")
    assert check_duplicate.__doc__.startswith("Check duplicated samples.")
    assert check_type.__doc__.startswith(
        "Classify the columns in a DataFrame as numeric, categorical, mixed type, or non-informative.")
    assert "np.ndarray or pd.DataFrame" in check_nan.__doc__ and "The data to be analyzed." in check_nan.__doc__
    assert is_numeric.__doc__ is None and is_date_column.__doc__ is None
    assert checks.np is np and checks.pd is pd and checks.MIXED == MIXED


def test_arguments_are_left_unchanged():
    frame = pd.DataFrame({"o": np.array(["a", "1", None, "b"], dtype=object), "f": [1.0, np.nan, 2.0, 2.0]})
    before = frame.copy()
    check_type(frame)
    check_nan(frame)
    check_inf(frame)
    check_duplicate(frame)
    pd.testing.assert_frame_equal(frame, before)


def random_number_texts(rng, count):
    pieces = ["1", "2", "0", "9", "٣", "１", ".", "e", "E", "+", "-", "_", " ", "\t", "inf", "nan", "inity", "x",
              "\u00a0", "\x00", "é"]
    return ["".join(rng.choice(pieces, size=int(rng.integers(1, 7)))) for _ in range(count)]


def test_random_texts_read_as_both_references():
    rng = np.random.default_rng(2024)
    texts = random_number_texts(rng, 400)
    for text in texts:
        assert is_numeric(text) == ref.is_numeric(text), repr(text)
    # float() over a whole column, to_numeric per two-row column.
    frame = pd.DataFrame({"all": np.array(texts + ["zz"], dtype=object)})
    assert check_type(frame) == ref.check_type(frame)
    frame = pd.DataFrame({f"c{i}": np.array([text, "1.5"], dtype=object) for i, text in enumerate(texts)})
    assert check_type(frame) == ref.check_type(frame)


@pytest.mark.parametrize("data", [
    pd.DataFrame({"a": [1.0, np.nan, np.inf], "b": ["x", None, float("-inf")],
                  "c": pd.to_datetime(["2020-01-01", None, "2021-05-06"]), "d": [1, 2, 3]}),
    # Columns of one name: each is counted by its position.
    pd.DataFrame([[np.nan, 1.0, "u"], [np.inf, np.nan, None]], columns=["x", "x", "y"]),
    np.array([[1.0, np.nan], [np.inf, -np.inf]]),
], ids=["frame", "repeated-names", "array"])
def test_cell_counts_with_some_columns_known_equal_the_counts_of_every_cell(data):
    # The summary hands over the counts it found itself; the other columns are read from the table.
    frame = pd.DataFrame(data)
    total = (int(check_nan(data).sum()), int(check_inf(data).sum()))
    for known in ({}, {0: (int(frame.iloc[:, 0].isna().sum()), int(frame.iloc[:, 0].isin([np.inf, -np.inf]).sum()))}):
        counts = checks._cell_counts(data, known or None)
        assert (int(counts[1]), int(counts[2])) == total and int(counts[0]) == frame.size
