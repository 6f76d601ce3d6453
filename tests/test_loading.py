"""The built-in example data sets and their loader."""
import importlib
import inspect
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

import velkor.data.utils.loading as loading
from velkor.data.utils.loading import load_builtin_data
from velkor.exceptions import CorruptedBuiltInDataset

REPO = pathlib.Path(__file__).resolve().parents[1]
GENERATORS = REPO / "tools" / "datasets"

# name, rows, columns (target last), float columns (all others int64), task, generator module
SETS = {
    "BikeSharing": (
        17389,
        ["season", "yr", "mnth", "hr", "holiday", "weekday", "workingday", "weathersit", "temp", "atemp", "hum",
         "windspeed", "cnt"],
        {"temp", "atemp", "windspeed"},
        "regression",
        "make_bike_sharing",
    ),
    "TaiwanCredit": (
        15000,
        ["LIMIT_BAL", "SEX", "EDUCATION", "MARRIAGE", "AGE"] + [f"PAY_{k}" for k in range(1, 7)]
        + [f"BILL_AMT{k}" for k in range(1, 7)] + [f"PAY_AMT{k}" for k in range(1, 7)] + ["FlagDefault"],
        set(),
        "classification",
        "make_taiwan_credit",
    ),
    "MockLending": (
        15000,
        ["Age", "Gender", "Race", "Income", "EmploymentYears", "HomeOwnership", "CreditScore", "CreditHistoryYears",
         "NumCreditLines", "Delinquencies2y", "RevolvingUtilization", "DebtToIncome", "LoanAmount", "LoanTerm",
         "LoanPurpose", "Default"],
        {"Income", "CreditHistoryYears", "RevolvingUtilization", "DebtToIncome", "LoanAmount"},
        "classification",
        "make_mock_lending",
    ),
    "CaliforniaHousing": (
        20000,
        ["MedInc", "HouseAge", "AveRooms", "AveBedrms", "Population", "AveOccup", "Latitude", "Longitude",
         "MedHouseVal"],
        {"MedInc", "AveRooms", "AveBedrms", "AveOccup", "Latitude", "Longitude", "MedHouseVal"},
        "regression",
        "make_california_housing",
    ),
}

MESSAGE_TYPE = "Argument 'name' has incorrect type (expected str, got {})"


@pytest.fixture
def data_home(tmp_path, monkeypatch):
    """Make the loader look for its files in tmp_path/data/dataset, as if installed under tmp_path."""
    (tmp_path / "data" / "utils").mkdir(parents=True)
    folder = tmp_path / "data" / "dataset"
    folder.mkdir()
    monkeypatch.setattr(loading, "__file__", str(tmp_path / "data" / "utils" / "loading.so"))
    monkeypatch.setattr(loading, "BUILTIN_DATASETS", list(loading.BUILTIN_DATASETS))
    return folder


def write_rows(path, rows):
    pd.DataFrame({"x": np.arange(rows), "y": np.arange(rows) % 2}).to_csv(path, index=False)


def test_module_surface():
    assert loading.BUILTIN_DATASETS == ["BikeSharing", "TaiwanCredit", "MockLending", "CaliforniaHousing"]
    assert type(loading.BUILTIN_DATASETS) is list
    assert list(SETS) == loading.BUILTIN_DATASETS
    sig = inspect.signature(load_builtin_data)
    assert list(sig.parameters) == ["name"]
    assert sig.parameters["name"].annotation is str
    assert sig.parameters["name"].default is inspect.Parameter.empty
    assert load_builtin_data.__doc__ is None


@pytest.mark.parametrize("name", list(SETS))
def test_shipped_set(name):
    rows, columns, floats, task, _ = SETS[name]
    data = load_builtin_data(name)
    assert isinstance(data, pd.DataFrame)
    assert data.shape == (rows, len(columns))
    assert list(data.columns) == columns
    assert data.index.equals(pd.RangeIndex(rows))
    assert {c: str(t) for c, t in data.dtypes.items()} == {c: "float64" if c in floats else "int64" for c in columns}
    assert not data.isna().any().any()
    assert np.isfinite(data.to_numpy(dtype=float)).all()

    target = data[columns[-1]]
    if task == "classification":
        # both classes present, and a 0/1 column is typed categorical
        assert sorted(target.unique()) == [0, 1]
        assert 0.1 < target.mean() < 0.4
    else:
        # a regression target must have far more values than the categorical limit
        assert target.nunique() > 100
        assert (target > 0).all()


def test_protected_attributes_for_fairness():
    lending = load_builtin_data("MockLending")
    assert set(lending["Gender"].unique()) == {0, 1} and set(lending["Race"].unique()) == {0, 1}
    assert lending.groupby("Race")["Default"].mean().nunique() == 2
    credit = load_builtin_data("TaiwanCredit")
    assert set(credit["SEX"].unique()) == {1, 2}
    assert credit["AGE"].between(21, 79).all()


def test_loads_are_independent_and_by_keyword():
    first = load_builtin_data(name="MockLending")
    second = load_builtin_data("MockLending")
    pd.testing.assert_frame_equal(first, second)
    first.iloc[0, 0] = -999
    first["extra"] = 1
    assert second.iloc[0, 0] != -999 and "extra" not in second
    pd.testing.assert_frame_equal(second, load_builtin_data("MockLending"))


@pytest.mark.parametrize(
    "name, got",
    [(None, "NoneType"), (1, "int"), (b"BikeSharing", "bytes"), (np.str_("BikeSharing"), "numpy.str_"),
     (["BikeSharing"], "list")],
)
def test_name_must_be_exactly_str(name, got):
    with pytest.raises(TypeError) as err:
        load_builtin_data(name)
    assert str(err.value) == MESSAGE_TYPE.format(got)


@pytest.mark.parametrize(
    "name", ["bikesharing", "BIKESHARING", "BikeSharing.csv", "BikeSharing ", "", "Demo-BikeShare",
             "../dataset/BikeSharing", "Other"],
)
def test_unknown_name(name):
    with pytest.raises(RuntimeError) as err:
        load_builtin_data(name)
    assert str(err.value) == "The specified data does not exist."


def test_unlisted_file_is_never_read(data_home):
    write_rows(data_home / "bikesharing.csv", 3)
    write_rows(data_home / "Other.csv", 3)
    for name in ["bikesharing", "Other"]:
        with pytest.raises(RuntimeError, match="^The specified data does not exist.$"):
            load_builtin_data(name)


@pytest.mark.parametrize("rows", [0, 1, 49999, 50000])
def test_row_limit_accepts(data_home, rows):
    write_rows(data_home / "Big.csv", rows)
    loading.BUILTIN_DATASETS.append("Big")
    data = load_builtin_data("Big")
    assert data.shape == (rows, 2) and list(data.columns) == ["x", "y"]
    if rows:
        assert data["x"].iloc[-1] == rows - 1


@pytest.mark.parametrize("rows", [50001, 60000])
def test_row_limit_refuses(data_home, rows):
    write_rows(data_home / "Big.csv", rows)
    loading.BUILTIN_DATASETS.append("Big")
    with pytest.raises(CorruptedBuiltInDataset) as err:
        load_builtin_data("Big")
    assert err.value.args == ("Invalid data shape.",)


def test_listed_name_without_file_raises_pandas_error(data_home):
    loading.BUILTIN_DATASETS.append("Missing")
    with pytest.raises(FileNotFoundError):
        load_builtin_data("Missing")
    # the shipped names now point at the (empty) temporary folder too
    with pytest.raises(FileNotFoundError):
        load_builtin_data("BikeSharing")


def test_list_is_looked_up_at_each_call(data_home, monkeypatch):
    write_rows(data_home / "Fresh.csv", 4)
    with pytest.raises(RuntimeError):
        load_builtin_data("Fresh")
    loading.BUILTIN_DATASETS.append("Fresh")
    assert load_builtin_data("Fresh").shape == (4, 2)
    # a replaced list is honoured as well
    monkeypatch.setattr(loading, "BUILTIN_DATASETS", ["Fresh"])
    with pytest.raises(RuntimeError):
        load_builtin_data("BikeSharing")


def test_relative_module_path_is_made_absolute(tmp_path, monkeypatch):
    folder = tmp_path / "pkg" / "data" / "dataset"
    folder.mkdir(parents=True)
    write_rows(folder / "Rel.csv", 2)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(loading, "__file__", "pkg/data/utils/loading.so")
    monkeypatch.setattr(loading, "BUILTIN_DATASETS", ["Rel"])
    assert load_builtin_data("Rel").shape == (2, 2)


@pytest.fixture(scope="module")
def generators():
    sys.path.insert(0, str(GENERATORS))
    loaded = []

    def load(module):
        loaded.append(module)
        return importlib.import_module(module)

    try:
        yield load
    finally:
        sys.path.remove(str(GENERATORS))
        for module in loaded:
            sys.modules.pop(module, None)


@pytest.mark.parametrize("name", list(SETS))
def test_generator_reproduces_shipped_file(name, generators, tmp_path):
    """The committed file is exactly what its seeded script writes."""
    module = generators(SETS[name][4])
    common = generators("_common")
    written = common.write_csv(module.build(), name, tmp_path)
    shipped = pathlib.Path(loading.__file__).parent.parent / "dataset" / f"{name}.csv"
    assert written.read_bytes() == shipped.read_bytes()
