"""Imputation, scaling and binning: the steps of the dataset's preprocessing pipeline, and the imputer behind
the imputation step."""
import os
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import KBinsDiscretizer, MinMaxScaler, QuantileTransformer, StandardScaler

from velkor.data.preprocessing.binning import NumericalBinning
from velkor.data.preprocessing.missing_fill import DataImputation, IndicatorImputer
from velkor.data.preprocessing.scaling import NumericalScaling
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.utils.results import ValidationResult


@pytest.fixture
def frame():
    rng = np.random.RandomState(0)
    n = 60
    df = pd.DataFrame({
        "x": rng.normal(3.0, 2.0, size=n),
        "c": rng.choice(["b", "a", "c"], size=n).astype(object),
        "z": rng.uniform(0, 10, size=n),
        "k": rng.choice([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 999.0], size=n),
    })
    df.loc[[2, 5, 11], "x"] = np.nan
    return df


@pytest.fixture
def ds(frame):
    d = WorkspaceDataset("toy")
    d.load_dataframe(frame)
    return d


# ---------------------------------------------------------------------------
# IndicatorImputer
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("strategy, fill", [("mean", None), ("median", None), ("most_frequent", None),
                                            ("constant", -7.0)])
def test_imputer_equals_scikit_learn_with_indicators(strategy, fill):
    rng = np.random.RandomState(1)
    X = np.round(rng.normal(size=(40, 3)), 1)
    X[[0, 3, 9], 0] = np.nan
    X[[4], 2] = np.nan
    ours = IndicatorImputer(strategy=strategy, fill_value=fill).fit(X)
    ref = SimpleImputer(strategy=strategy, fill_value=fill, add_indicator=True).fit(X)
    out = ours.transform(X)
    np.testing.assert_allclose(out.to_numpy(), ref.transform(X))
    assert list(out.columns) == [0, 1, 2, "0_missing_nan", "2_missing_nan"]
    assert list(ours.get_feature_names_out()) == list(out.columns)
    assert ours.indicator_columns_ == {0: ["0_missing_nan"], 2: ["2_missing_nan"]}


def test_special_values_and_markers_are_matched_when_transforming():
    df = pd.DataFrame({"code": [1.0, 999.0, np.nan, 4.0, -1.0, 999.0],
                       "tag": ["u", "n/a", "v", "u", "v", "u"]})
    imp = IndicatorImputer(strategy="most_frequent", missing_values=-1.0, special_values=[999, "n/a"]).fit(df)
    assert imp.indicator_columns_ == {"code": ["code_missing_-1.0", "code_special_999"],
                                      "tag": ["tag_special_n/a"]}
    out = imp.transform(df)
    # A numeric special value is found again; the marker and NaN cells are both missing.
    assert out["code_special_999"].tolist() == [False, True, False, False, False, True]
    assert out["code_missing_-1.0"].tolist() == [0, 0, 1, 0, 1, 0]
    assert out["tag_special_n/a"].tolist() == [False, True, False, False, False, False]
    assert out["code"].tolist() == [1.0, 1.0, 1.0, 4.0, 1.0, 1.0]  # smallest most frequent of 1 and 4
    assert out["tag"].tolist() == ["u", "u", "v", "u", "v", "u"]


def test_imputer_edge_cases():
    empty = pd.DataFrame({"e": [np.nan, np.nan], "t": ["b", "a"]})
    for strategy in ("mean", "median"):
        out = IndicatorImputer(strategy=strategy).fit(empty[["e"]]).transform(empty[["e"]])
        assert out["e"].tolist() == [0.0, 0.0] and out["e_missing_nan"].tolist() == [1.0, 1.0]
    with pytest.raises(TypeError, match="Imputation strategy 'median' is not supported for non-numeric data types."):
        IndicatorImputer(strategy="median").fit(empty[["t"]])
    with pytest.raises(ValueError, match=r"`fill_value` must be specified when `strategy='constant'`\."):
        IndicatorImputer(strategy="constant").fit(empty)
    imp = IndicatorImputer(strategy="mode")
    with pytest.raises(ValueError, match='strategy must be "mean", "median", "most_frequent" or "constant"'):
        imp.fit(empty)
    assert not hasattr(imp, "imputation_values_")
    with pytest.raises(TypeError, match=r"Argument 'special_values' has incorrect type \(expected list or tuple, got int\)"):
        IndicatorImputer(special_values=999).fit(empty)
    with pytest.raises(NotFittedError):
        IndicatorImputer().transform(empty)

    quiet = IndicatorImputer(add_indicators=False).fit(empty[["e"]])
    assert quiet.indicator_columns_ == {"e": ["e_missing_nan"]}
    assert list(quiet.get_feature_names_out()) == ["e"] and list(quiet.transform(empty[["e"]]).columns) == ["e"]


def test_imputer_clones_and_pickles():
    X = pd.DataFrame({"a": [1.0, np.nan, 3.0]})
    imp = IndicatorImputer(strategy="median", special_values=[3.0]).fit(X)
    assert clone(imp).get_params() == imp.get_params()
    back = pickle.loads(pickle.dumps(imp))
    pd.testing.assert_frame_equal(back.transform(X), imp.transform(X))
    pd.testing.assert_frame_equal(imp.fit_transform(X), imp.transform(X))


# ---------------------------------------------------------------------------
# DataImputation
# ---------------------------------------------------------------------------

def test_imputation_step_run_and_transform(ds, frame):
    step = DataImputation(ds)
    assert step.fitted_ is False and step.key == "data_preprocess_imputing"
    result = step.run()
    assert isinstance(result, ValidationResult) and result.key == "data_preprocess_imputing" and result.data == "toy"
    assert result.value is step.config and result.table is None and result.options is None
    assert list(result.inputs) == ["add_indicators", "dataset", "features", "fill_value", "method", "missing_values",
                                   "special_values"]
    assert step.fitted_ is True
    assert step.all_feature_names_in_ == ["x", "c", "z", "k"]
    assert step.all_feature_names_out_ == ["x", "x_missing_nan", "c", "z", "k"]
    assert list(step.config) == ["x", "c", "z", "k"]
    assert [r["fidx"] for r in step.config.values()] == [0, 1, 2, 3]
    assert step.config["c"]["imputer"].strategy == "most_frequent"  # categorical under "mean"
    assert step.config["x"]["feature_names_out"] == ["x", "x_missing_nan"]

    mode = frame["c"].mode()[0]
    frame.loc[0, "c"] = np.nan
    out = step.transform(frame)
    assert list(out["x"].columns) == ["x", "x_missing_nan"]
    assert out["x"]["x"].iloc[2] == pytest.approx(frame["x"].mean())
    assert out["x"]["x_missing_nan"].tolist() == frame["x"].isna().astype(float).tolist()
    assert list(out["c"].columns) == ["c"] and out["c"]["c"].iloc[0] == mode  # no indicator: nothing was missing
    # A plain array holds the step's input columns (not its outputs).
    arr = step.transform(frame.to_numpy())
    pd.testing.assert_frame_equal(arr["x"], out["x"])
    with pytest.raises(ValueError, match="expects a data frame, or a 2-D array of 4 columns"):
        step.transform(np.zeros((3, 5)))
    assert step.inverse_transform(frame) == {} and DataImputation(ds).inverse_transform(None) == {}


def test_imputation_step_selection_and_errors(ds):
    step = DataImputation(ds)
    step.run(features="x", add_indicators=False)
    assert list(step.config) == ["x"] and step.all_feature_names_out_ == ["x", "c", "z", "k"]
    step.run(features=[])
    assert step.config == {} and step.fitted_ and step.transform(ds.data) == {}

    fresh = DataImputation(ds)
    for kwargs, exc, message in [
        ({"features": ["x", "nope"]}, ValueError, "Unknown feature 'nope'"),
        ({"method": "avg"}, ValueError, 'strategy must be "mean", "median", "most_frequent" or "constant"'),
        ({"method": "constant"}, ValueError, "`fill_value` must be specified"),
        ({"method": None}, TypeError, r"Argument 'method' has incorrect type \(expected str, got NoneType\)"),
        ({"dataset": 1}, TypeError, r"Argument 'dataset' has incorrect type \(expected str, got int\)"),
        ({"features": "c", "method": "constant", "fill_value": "zz", "special_values": "a"}, TypeError,
         "expected list or tuple, got str"),
    ]:
        with pytest.raises(exc, match=message):
            fresh.run(**kwargs)
    assert fresh.fitted_ is False and not hasattr(fresh, "config")
    with pytest.raises(ValueError, match="not fitted yet"):
        fresh.transform(ds.data)


def test_imputation_constant_and_special_values_through_the_dataset(frame):
    frame.loc[[0, 1], "c"] = None
    d = WorkspaceDataset("toy")
    d.load_dataframe(frame)
    d.impute_missing(features=["c"], method="constant", fill_value="missing")
    d.impute_missing(features=("k",), method="median", special_values=[999.0])
    d.preprocess()
    assert list(d.data.columns) == ["x", "c", "c_missing_nan", "z", "k", "k_special_999.0"]
    assert d.data["c"].tolist()[:2] == ["missing", "missing"]
    assert d.data["c_missing_nan"].tolist()[:3] == [1, 1, 0]
    expected = frame["k"].where(frame["k"] != 999.0).median()
    assert (d.data["k"][frame["k"] == 999.0] == expected).all()
    assert d.data["k_special_999.0"].tolist() == (frame["k"] == 999.0).tolist()


# ---------------------------------------------------------------------------
# NumericalScaling
# ---------------------------------------------------------------------------

SCALERS = {
    "standardize": (StandardScaler, {}),
    "minmax": (MinMaxScaler, {"feature_range": (-1, 2)}),
    "quantile": (QuantileTransformer, {"n_quantiles": 30, "random_state": 0}),
}


@pytest.mark.parametrize("method", list(SCALERS))
def test_scaling_equals_scikit_learn(ds, frame, method):
    cls, kw = SCALERS[method]
    step = NumericalScaling(ds)
    result = step.run(method=method, minmax_range=(-1, 2), n_quantiles=30)
    assert list(step.config) == ["x", "z", "k"] and step.all_feature_names_out_ == step.all_feature_names_in_
    assert result.inputs == {"dataset": "main", "features": None, "method": method, "minmax_range": (-1, 2),
                             "n_quantiles": 30}
    out = step.transform(frame)
    for col in ("x", "z"):
        ref = cls(**kw).fit(frame[[col]]).transform(frame[[col]])
        np.testing.assert_allclose(out[col][col].to_numpy(), ref[:, 0], equal_nan=True)
        back = step.inverse_transform(pd.concat([out.get(c, frame[[c]]) for c in step.all_feature_names_out_], axis=1))
        np.testing.assert_allclose(back[col][col].to_numpy(), frame[col].to_numpy(), equal_nan=True, atol=1e-9)


def test_function_scalings_and_their_inverse(frame):
    frame["s"] = np.linspace(-2.0, 2.0, len(frame))
    d = WorkspaceDataset("toy")
    d.load_dataframe(frame)
    step = NumericalScaling(d)
    step.run(features=["z"], method="log1p")
    np.testing.assert_allclose(step.transform(frame)["z"]["z"], np.log1p(frame["z"]))
    np.testing.assert_allclose(step.inverse_transform(frame.assign(z=np.log1p(frame["z"])))["z"]["z"], frame["z"])
    with pytest.warns(UserWarning, match="not strictly inverse"):  # scikit-learn's own check of the pair
        step.run(features="s", method="square")
    assert step.config["s"]["feature_names_out"] == ["s"]
    squared = step.transform(frame)["s"]["s"]
    np.testing.assert_allclose(squared, frame["s"] ** 2)
    back = step.inverse_transform(frame.assign(s=squared))["s"]["s"]
    np.testing.assert_allclose(back, frame["s"].abs())
    # The step, function transformers included, survives the pipeline's pickling.
    restored = pickle.loads(pickle.dumps(step.config))
    np.testing.assert_allclose(restored["s"]["scaler"].transform(frame[["s"]]).to_numpy()[:, 0], squared)


def test_scaling_selection_range_and_errors(ds, frame):
    step = NumericalScaling(ds)
    step.run(features=("z",))
    assert list(step.config) == ["z"]
    out = step.transform(frame[["k", "z", "c", "x"]])  # columns are found by name
    assert out["z"]["z"].min() == 0.0 and out["z"]["z"].max() == 1.0
    later = step.transform(frame.assign(z=frame["z"].max() * 2))["z"]["z"]
    assert (later > 1.0).all()
    q = NumericalScaling(ds)
    with pytest.warns(UserWarning, match="n_quantiles"):  # scikit-learn lowers 1000 to the number of rows
        q.run(method="quantile")
    assert q.config["x"]["scaler"].n_quantiles_ == 60
    again = NumericalScaling(ds)
    with pytest.warns(UserWarning, match="n_quantiles"):
        again.run(method="quantile")
    np.testing.assert_array_equal(again.config["z"]["scaler"].quantiles_, q.config["z"]["scaler"].quantiles_)

    for kwargs, exc, message in [
        ({"minmax_range": [0, 1]}, TypeError, r"Argument 'minmax_range' has incorrect type \(expected tuple, got list\)"),
        ({"n_quantiles": True}, TypeError, r"Argument 'n_quantiles' has incorrect type \(expected int, got bool\)"),
        ({"n_quantiles": 1000.0}, TypeError, r"expected int, got float"),
        ({"method": "Minmax"}, ValueError, 'method must be "standardize", "minmax", "quantile", "log1p" or "square"'),
        ({"features": ["z", "nope"]}, ValueError, "Unknown feature 'nope'"),
        ({"features": "c"}, ValueError, "only numerical columns can be scaled"),
    ]:
        fresh = NumericalScaling(ds)
        with pytest.raises(exc, match=message):
            fresh.run(**kwargs)
        assert fresh.fitted_ is False
    fresh = NumericalScaling(ds)
    fresh.run(features=[])
    assert fresh.config == {} and fresh.fitted_ and fresh.transform(frame) == {}


@pytest.mark.parametrize("minmax_range", [(np.nan, 1), (0, np.inf), (-np.inf, 0), (1, 0), (2, 2), (0, 1, 2), (0,),
                                          ("0", 1)])
def test_a_minmax_range_must_be_finite_and_ascending(ds, minmax_range):
    # (nan, 1) turned every value into NaN without a word
    fresh = NumericalScaling(ds)
    with pytest.raises(ValueError, match=r"^minmax_range must be a pair \(min, max\) of finite numbers with min < max; "
                                         r"got %s\.$" % re.escape(repr(minmax_range))):
        fresh.run(minmax_range=minmax_range)
    assert fresh.fitted_ is False and not hasattr(fresh, "config")
    with pytest.raises(ValueError, match="minmax_range must be a pair"):
        ds.scale_numerical(minmax_range=minmax_range)
    assert ds.get_preprocessor().steps == []
    NumericalScaling(ds).run(method="standardize", minmax_range=minmax_range)  # only "minmax" reads it


# ---------------------------------------------------------------------------
# NumericalBinning
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_binning_equals_kbins_discretizer(ds, frame, method):
    step = NumericalBinning(ds)
    result = step.run(features=["z", "k"], method=method, bins=4)
    assert result.inputs == {"bins": 4, "dataset": "main", "features": ["z", "k"], "method": method}
    out = step.transform(frame)
    for col in ("z", "k"):
        kw = {"quantile_method": "linear"} if method == "quantile" else {}
        ref = KBinsDiscretizer(n_bins=4, encode="ordinal", strategy=method, subsample=None, **kw)
        expected = ref.fit(frame[[col]]).transform(frame[[col]])[:, 0]
        np.testing.assert_array_equal(out[col][col].to_numpy(), expected.astype(int))
        np.testing.assert_allclose(step.config[col]["bins"], ref.bin_edges_[0])
        assert out[col][col].dtype == np.int64


def bin_ds(values, **columns):
    d = WorkspaceDataset("bins")
    d.load_dataframe(pd.DataFrame({"v": values, **columns}))
    return d


def test_bin_numbers_and_mid_points():
    d = bin_ds(np.arange(11.0), w=np.arange(11.0) * 2)
    step = NumericalBinning(d)
    step.run(features="v", bins=5)
    np.testing.assert_array_equal(step.config["v"]["bins"], [0, 2, 4, 6, 8, 10])
    test = pd.DataFrame({"v": [0, 1.9, 2, 9.9, 10, -3, 12, np.nan], "w": 1.0})
    assert step.transform(test)["v"]["v"].tolist() == [0, 0, 1, 4, 4, 0, 4, 4]
    back = step.inverse_transform(pd.DataFrame({"v": [0, 1, 2, 3, 4, 1.7, np.nan], "w": 1.0}))["v"]["v"]
    np.testing.assert_array_equal(back.to_numpy(), [1, 3, 5, 7, 9, 3, np.nan])
    for bad in (-1, -0.5, 5):
        with pytest.raises(IndexError, match=r"Bin number .* of the column 'v' is out of range: it has 5 bins"):
            step.inverse_transform(pd.DataFrame({"v": [0, bad], "w": 1.0}))

    step.run(method="precompute", bins={"v": [0.9, 0.1, 0.5, 0.5]})
    np.testing.assert_array_equal(step.config["v"]["bins"], [0.1, 0.5, 0.9])
    assert step.transform(pd.DataFrame({"v": [0.05, 0.3, 0.5, 0.7, 2.0], "w": 1.0}))["v"]["v"].tolist() == [0, 0, 1, 1, 1]
    assert step.inverse_transform(pd.DataFrame({"v": [0, 1], "w": 0}))["v"]["v"].tolist() == [0.3, 0.7]
    assert step.transform(test)["w"]["w"].tolist() == [0] * 8  # absent from the dict: one bin, min to max
    assert step.inverse_transform(pd.DataFrame({"v": [0], "w": [0]}))["w"]["w"].tolist() == [10.0]
    assert list(step.config) == ["v", "w"]


def test_constant_column_and_few_distinct_values():
    d = bin_ds([3.0] * 6, q=[1.0, 1.0, 1.0, 1.0, 2.0, 2.0])
    for col in ("v", "q"):
        d.set_feature_type(col, "numerical")
    step = NumericalBinning(d)
    step.run(features="v", bins=4)
    assert step.transform(d.data)["v"]["v"].tolist() == [3] * 6
    assert step.inverse_transform(pd.DataFrame({"v": [3], "q": [0]}))["v"]["v"].tolist() == [3.0]
    step.run(features="q", method="quantile", bins=10)
    assert list(step.config) == ["q"]
    k = len(step.config["q"]["bins"]) - 1
    numbers = step.transform(d.data)["q"]["q"]
    assert k < 10 and numbers.min() == 0 and numbers.max() == k - 1


def test_binning_refusals(ds):
    step = NumericalBinning(ds)
    step.run(features="z")
    before = step.config
    for kwargs, exc, message in [
        ({"features": "c"}, ValueError, "The column 'c' is categorical; only numerical columns can be binned."),
        ({"features": ["z", "nope"]}, ValueError, "Unknown feature 'nope'"),
        ({"method": "Uniform"}, ValueError, "'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or 'precompute'."),
        ({"method": "auto-xgb1"}, ValueError, "needs model residuals"),
        ({"method": None}, TypeError, r"Argument 'method' has incorrect type \(expected str, got NoneType\)"),
        ({"method": "precompute", "bins": {"z": [1.0]}}, ValueError, "gets 1 bin edge"),
        ({"bins": 10 ** 9}, ValueError, "^bins must be at most 1000000, got 1000000000$"),  # was std::bad_alloc
    ]:
        with pytest.raises(exc, match=message):
            step.run(**kwargs)
        assert step.config is before
    assert NumericalBinning(ds).run(features=[]).value == {}


# ---------------------------------------------------------------------------
# The steps in the dataset's pipeline
# ---------------------------------------------------------------------------

def test_pipeline_runs_inverts_saves_and_loads_every_step(mlflow_home, ds, frame, tmp_path):
    assert ds.impute_missing(features=["x", "c"]) is None
    assert ds.scale_numerical(method="standardize") is None
    ds.bin_numerical(features="z", bins=4)
    steps = ds.get_preprocessor().steps
    # Each step is fitted on what the steps before it deliver.
    assert "x_missing_nan" in steps[1].all_feature_names_in_
    assert list(steps[1].config) == ["x", "z", "k"]
    assert steps[1].config["x"]["scaler"].mean_[0] == pytest.approx(frame["x"].mean())
    ds.preprocess()
    assert list(ds.data.columns) == ["x", "x_missing_nan", "c", "z", "k"]
    assert abs(ds.data["x"].mean()) < 1e-12 and ds.data["z"].isin([0, 1, 2, 3]).all()

    back = ds.inverse_transform(ds.data)
    np.testing.assert_allclose(back["k"], frame["k"])
    np.testing.assert_allclose(back["x"].to_numpy()[~frame["x"].isna()], frame["x"].dropna())
    edges = steps[2].config["z"]["bins"]  # on the standardised values
    mids = steps[1].config["z"]["scaler"].inverse_transform(((edges[:-1] + edges[1:]) / 2).reshape(-1, 1))[:, 0]
    np.testing.assert_allclose(back["z"], mids[ds.data["z"]])

    client = ds.mlflow_client
    run = client.create_run(client.create_experiment("pp-steps"))
    path = str(tmp_path / "pp")
    ds.save_preprocessing(path, run.info.run_id)
    assert [a.path for a in client.list_artifacts(run.info.run_id)] == ["pp.pkl"]
    other = WorkspaceDataset("toy")
    other.load_dataframe(frame)
    other.load_preprocessing(path + ".pkl")
    other.preprocess()
    pd.testing.assert_frame_equal(other.data, ds.data)
    pd.testing.assert_frame_equal(other.transform(frame), ds.transform(frame))


class RunsCode:
    """Unpickling calls `os.mkdir(<marker>)`: a pipeline file must never be able to do such a thing."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        import os

        return os.mkdir, (self.marker,)


class OwnStep(DataImputation):
    """A step class of the user's own: none of its code may run while a step of it is restored."""

    def __new__(cls, *args, **kwargs):
        raise AssertionError("a step is restored without calling its class")

    def __init__(self, *args, **kwargs):
        raise AssertionError("a step is restored without calling its class")

    def __setattr__(self, name, value):
        raise AssertionError("a restored step is given its attributes without running its code")

    def __setstate__(self, state):
        raise AssertionError("a restored step is given its attributes without running its code")


def step_of(cls):
    """The bytes of a pipeline file holding one step of the class `cls` (module and name as given)."""
    return b"(lp0\n(c%s\n%s\n(dtp1\na." % (cls[0].encode(), cls[1].encode())


@pytest.mark.parametrize("content, why", [
    (lambda marker: [RunsCode(marker)], r"it calls (posix|os)\.mkdir while it loads, which a file of fitted steps never does"),
    (lambda marker: [(DataImputation, {"config": RunsCode(marker)})], r"it calls (posix|os)\.mkdir while it loads"),
    (lambda marker: {"steps": []}, "it holds dict, not a list of fitted steps"),
    (lambda marker: [(IndicatorImputer, {})], "one of its entries is not a fitted step"),
    (lambda marker: step_of(("subprocess", "Popen")), "its step class subprocess.Popen is not a step class of your own"),
    (lambda marker: step_of(("no_such_module", "Step")), "its step class no_such_module.Step is not defined in this session"),
    (lambda marker: [(DataImputation, {"imputer": SimpleImputer()})], "it calls sklearn.impute._base.SimpleImputer "
                                                                       "while it loads"),  # no step fits one
    (lambda marker: [(DataImputation, {"scaler": QuantileTransformer(n_quantiles=5).fit(np.arange(9.0)[:, None])})],
     None),  # a transformer a step fits loads
    (lambda marker: [(OwnStep, {"config": {}})], None),  # and so does a step of the user's own
])
def test_loading_a_pipeline_file_runs_nothing_it_names(mlflow_home, ds, tmp_path, content, why):
    marker = str(tmp_path / "ran")
    path = str(tmp_path / "pp.pkl")
    data = content(marker)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else pickle.dumps(data))
    ds.impute_missing(features=["x"])
    steps = list(ds.get_preprocessor().steps)
    if why is None:
        ds.load_preprocessing(path)
        (step,) = ds.get_preprocessor().steps
        assert type(step) is data[0][0] and step.dataset is ds
        assert {k: v for k, v in vars(step).items() if k != "dataset"}.keys() == data[0][1].keys()
        return
    with pytest.raises(pickle.UnpicklingError, match="^%s is not a preprocessing file written by save_preprocessing: %s"
                                                     % (re.escape(repr(path)), why)):
        ds.load_preprocessing(path)
    assert not os.path.exists(marker)  # it was never called
    assert ds.get_preprocessor().steps == steps  # the pipeline is as it was


def calls_in_a_step(module, name):
    """The bytes of a pipeline file whose one imputation step keeps an object made by calling module.name()."""
    return (b"(lp0\n(cvelkor.data.preprocessing.missing_fill\nDataImputation\n(dp1\nVimputer\nc%s\n%s\n)Rstp2\na."
            % (module.encode(), name.encode()))


@pytest.mark.parametrize("module, name", [
    ("sklearn.preprocessing.tests.test_data", "StandardScaler"),  # a test module that imports an admitted class
    ("sklearn.impute.tests.test_impute", "SimpleImputer"),
    ("sklearn.preprocessing._data", "Binarizer"),  # a transformer no step fits, beside those the steps fit
    ("pandas.core.indexes.api", "Index"),  # an admitted class under a name no saved file gives it
])
@pytest.mark.parametrize("held", ["as the step class", "in a step's state"])
def test_a_file_naming_a_class_outside_what_saved_steps_hold_is_refused_before_any_import(ds, tmp_path, module, name,
                                                                                        held):
    import sys

    path = str(tmp_path / "pp.pkl")
    with open(path, "wb") as f:
        f.write(step_of((module, name)) if held == "as the step class" else calls_in_a_step(module, name))
    loaded = module in sys.modules
    why = (r"its step class %s\.%s is not (defined in this session|a step class of your own)" if held == "as the step class"
           else r"it calls %s\.%s while it loads") % (re.escape(module), re.escape(name))
    with pytest.raises(pickle.UnpicklingError, match=why):
        ds.load_preprocessing(path)
    assert (module in sys.modules) == loaded  # the file made nothing be imported
