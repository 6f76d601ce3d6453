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


class UsersImputation(DataImputation):
    """A step class of the user's own, fitted and saved like the package's."""


def _canonical(obj):
    """The pickle of `obj` without its memo: equal values give equal bytes, whichever objects they share."""
    import io

    out = io.BytesIO()
    pickler = pickle._Pickler(out, protocol=4)
    pickler.fast = True
    pickler.dump(obj)
    return out.getvalue()


def _states(ds):
    """The pipeline's steps as a file holds them."""
    return [(type(s), {k: v for k, v in vars(s).items() if k != "dataset"}) for s in ds.get_preprocessor().steps]


@pytest.mark.parametrize("form", ["as saved", "protocol 5", "NumPy 1 names"])
def test_a_saved_pipeline_of_every_step_kind_loads_and_transforms_identically(mlflow_home, tmp_path, form):
    import zoneinfo

    rng = np.random.RandomState(3)
    n = 80
    hours = pd.to_timedelta(rng.randint(0, 6, size=n), unit="h")
    frame = pd.DataFrame({
        "x": rng.normal(3.0, 2.0, size=n), "z": rng.uniform(0, 10, size=n), "k": rng.choice([1.0, 2.0, 9.0], size=n),
        "c": rng.choice(["b", "a", "c"], size=n).astype(object), "u": rng.choice(["é", "日本", "ü"], size=n).astype(object),
        "cat": pd.Categorical(rng.choice(["p", "q"], size=n)),
        "t": pd.Timestamp("2024-03-30") + hours,
        "tz": (pd.Timestamp("2024-03-30") + hours).tz_localize("Europe/Berlin"),
        "tzd": (pd.Timestamp("2024-03-30") + hours).tz_localize("dateutil/Europe/Berlin"),
        "tzi": (pd.Timestamp("2024-03-30") + hours).tz_localize(zoneinfo.ZoneInfo("America/New_York")),
        "tzu": (pd.Timestamp("2024-03-30") + hours).tz_localize("UTC"),
        "y": rng.normal(size=n),
    })
    frame.loc[[2, 5], "x"] = np.nan
    frame.loc[[3], "c"] = None

    def dataset():
        d = WorkspaceDataset("toy")
        d.load_dataframe(frame)
        d.set_target("y")
        d.set_feature_type("tzu", "categorical")
        return d

    ds = dataset()
    ds.impute_missing(features=["x", "c", "t", "tz", "tzd", "tzi"], method="most_frequent")
    ds.impute_missing(features=["z"], method="constant", fill_value=1.5, special_values=[9.0])
    ds.scale_numerical(features=["x"], method="standardize")
    ds.scale_numerical(features=["z"], method="quantile", n_quantiles=20)
    ds.scale_numerical(features=["k"], method="log1p")
    ds.scale_numerical(features=["k"], method="square")
    ds.scale_numerical(features=["z"], method="minmax")
    ds.bin_numerical(features="x", bins=4)
    ds.encode_categorical(features="c", method="onehot")
    ds.encode_categorical(features=("u", "tzu"), method="ordinal")
    ds.encode_categorical(features="cat", method="target")
    own = UsersImputation(dataset=ds)
    own.run(features=["k"], method="median")
    ds.get_preprocessor().steps.append(own)
    ds.preprocess()
    client = ds.mlflow_client
    path = str(tmp_path / "pp")
    ds.save_preprocessing(path, client.create_run(client.create_experiment("pp")).info.run_id)
    path += ".pkl"
    if form != "as saved":  # the same steps as another release writes them
        with open(path, "rb") as f:
            saved = pickle.load(f)  # our own file, just written
        data = pickle.dumps(saved, protocol=5 if form == "protocol 5" else 3)
        if form == "NumPy 1 names":
            assert b"cnumpy._core.multiarray\n" in data
            data = data.replace(b"cnumpy._core.multiarray\n", b"cnumpy.core.multiarray\n")
        with open(path, "wb") as f:
            f.write(data)

    other = dataset()
    other.load_preprocessing(path)
    assert [type(s) for s in other.get_preprocessor().steps][-1] is UsersImputation
    assert _canonical(_states(other)) == _canonical(_states(ds))  # every attribute as it was saved
    other.preprocess()
    pd.testing.assert_frame_equal(other.data, ds.data)
    pd.testing.assert_frame_equal(other.transform(frame), ds.transform(frame))
    pd.testing.assert_frame_equal(other.inverse_transform(ds.data), ds.inverse_transform(ds.data))


# ---------------------------------------------------------------------------
# A pipeline file is data: hostile files, each judged in a fresh process
# ---------------------------------------------------------------------------

class Forged:
    """Pickles as `func(*args)`, then BUILD with `state` when given: the parts of a hostile file, written by the
    pickler without the forged object ever being made here."""

    def __init__(self, func, args, *state):
        self.reduced = (func, args, *state)

    def __reduce__(self):
        return self.reduced


def _text(s):
    """SHORT_BINUNICODE of protocol 4."""
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b


def _global(module, name):
    return _text(module) + _text(name) + b"\x93"


def _forged_dtype(fields, flags):
    """A structured dtype of 8 bytes whose state gives its fields and flags as the file likes."""
    return Forged(np.dtype, ("V8", False, True), (3, "|", None, tuple(fields), fields, 8, 1, flags))


def _forged_array(dtype, raw=b"AAAAAAAA"):
    from numpy._core.multiarray import _reconstruct

    return Forged(_reconstruct, (np.ndarray, (0,), b"b"), (1, (1,), dtype, False, raw))


def _in_step(value):
    return pickle.dumps([(DataImputation, {"config": {}, "v": value})])


def _function_step_opening(scaling_state):
    """A scaling step whose function transformer calls pandas.Timestamp with a time zone that is a path."""
    import copy

    state = copy.deepcopy(scaling_state)
    scaler = state["config"]["x"]["scaler"]
    scaler.func, scaler.kw_args = pd.Timestamp, {"tz": "dateutil//etc/passwd"}
    return pickle.dumps([(NumericalScaling, state)])


def _many_arrays_of_one_blob():
    """2,000 arrays whose bytes are one memoized 64 KiB bytes object: 128 MB from a file of about 100 KB."""
    from numpy._core.multiarray import _reconstruct

    state = (1, (8192,), np.dtype("f8"), False, np.arange(8192.0).tobytes())
    return _in_step([Forged(_reconstruct, (np.ndarray, (0,), b"b"), state) for _ in range(2000)])


_OBJECT_FIELD = ({"a": (np.dtype("O"), 0)}, 25)
_NOT_PLAIN = "it makes the NumPy dtype 'V8'; a pipeline file holds only dtypes of numbers, booleans, text, bytes, "
_REWRITE = b"(N(dV%s\n%sstb0(l."  # BUILD with the state (None, {name: value}) on the name before it, then []
# Timestamp(0, tz="dateutil//etc/passwd") and Index(data=range(10**9), dtype="float64") by NEWOBJ_EX
_TIMESTAMP_EX = (_global("pandas._libs.tslibs.timestamps", "Timestamp") + b"K\x00\x85}" + _text("tz") +
                 _text("dateutil//etc/passwd") + b"s\x92")
_INDEX_EX = (_global("pandas.core.indexes.base", "Index") + b")}(" + _text("data") + _global("builtins", "range") +
             b"J\x00\xca\x9a\x3b\x85R" + _text("dtype") + _text("float64") + b"u\x92")


def _named(module, name):
    import importlib

    return getattr(importlib.import_module(module), name)


# name -> (the file's bytes, made from a fitted scaling step's state; what the refusal says after
# "...save_preprocessing: ")
HOSTILE_FILES = {
    # The interpreter crashes (a forged dtype state).
    "object field without the list-pickle flag": (
        lambda _: pickle.dumps({"steps": _forged_array(_forged_dtype(*_OBJECT_FIELD))}), _NOT_PLAIN),
    "that array in a step's state": (lambda _: _in_step(_forged_array(_forged_dtype(*_OBJECT_FIELD))), _NOT_PLAIN),
    "object field with flags 0": (lambda _: _in_step(_forged_array(_forged_dtype({"a": (np.dtype("O"), 0)}, 0))),
                                  _NOT_PLAIN),
    "a scalar of such a dtype": (
        lambda _: _in_step(Forged(_named("numpy._core.multiarray", "scalar"),
                                  (_forged_dtype(*_OBJECT_FIELD), b"AAAAAAAA"))), _NOT_PLAIN),
    "a field offset of 2**40": (
        lambda _: _in_step(_forged_array(_forged_dtype({"a": (np.dtype("f8"), 2 ** 40)}, 0))), _NOT_PLAIN),
    "a field offset of 1 MB": (
        lambda _: _in_step(_forged_array(_forged_dtype({"a": (np.dtype("f8"), 2 ** 20)}, 0))), _NOT_PLAIN),
    "an object dtype without its flags": (
        lambda _: _in_step(_forged_array(Forged(np.dtype, ("O8", False, True), (3, "|", None, None, None, -1, -1, 0)))),
        r"it gives the NumPy dtype 'O8' a state that is not its own \(flags 0 where the dtype has 63\)"),
    # Classes of the running interpreter are rewritten (BUILD on a class or a function).
    "NumericalScaling.transform": (
        lambda _: b"cvelkor.data.preprocessing.scaling\nNumericalScaling\n" + _REWRITE % (b"transform", b"N"),
        r"it changes velkor\.data\.preprocessing\.scaling\.NumericalScaling while it loads, which a file of fitted "
        r"steps never does\."),
    "IndicatorImputer.transform": (
        lambda _: b"cvelkor.data.preprocessing.missing_fill\nIndicatorImputer\n" + _REWRITE % (b"transform", b"N"),
        r"it changes velkor\.data\.preprocessing\.missing_fill\.IndicatorImputer while it loads"),
    "Index.equals": (lambda _: b"cpandas.core.indexes.base\nIndex\n" + _REWRITE % (b"equals", b"N"),
                     r"it changes pandas\.core\.indexes\.base\.Index while it loads"),
    "RangeIndex.__repr__": (lambda _: b"cpandas.core.indexes.range\nRangeIndex\n" + _REWRITE % (b"__repr__", b"N"),
                            r"it changes pandas\.core\.indexes\.range\.RangeIndex while it loads"),
    "_new_Index.__defaults__": (
        lambda _: b"cpandas.core.indexes.base\n_new_Index\n" + _REWRITE % (b"__defaults__", b"(I1\nt"),
        r"it changes pandas\.core\.indexes\.base\._new_Index while it loads"),
    "a step class of the user's own": (lambda _: b"c__main__\nOwnStep\n" + _REWRITE % (b"transform", b"N"),
                                       r"it changes __main__\.OwnStep while it loads"),
    # A file opens a path of its choosing (a time-zone name).
    "DatetimeTZDtype of dateutil//etc/passwd": (
        lambda _: _in_step(Forged(pd.DatetimeTZDtype, ("ns", "dateutil//etc/passwd"))),
        r"it calls pandas\.core\.dtypes\.dtypes\.DatetimeTZDtype while it loads, which a file of fitted steps"),
    "DatetimeTZDtype of dateutil/../..": (
        lambda _: _in_step(Forged(pd.DatetimeTZDtype, ("ns", "dateutil/../../../../../../etc/passwd"))),
        r"it calls pandas\.core\.dtypes\.dtypes\.DatetimeTZDtype while it loads"),
    "Timestamp by NEWOBJ_EX": (lambda _: _in_step_ops(_TIMESTAMP_EX),
                               r"it calls pandas\._libs\.tslibs\.timestamps\.Timestamp while it loads"),
    "a function transformer calling pandas.Timestamp": (
        _function_step_opening,
        r"it holds pandas\._libs\.tslibs\.timestamps\.Timestamp as a value; a name outside what fitted steps hold "
        r"may only be the class of a step\."),
    "a pytz zone that is a path": (
        lambda _: _in_step(Forged(_named("pytz", "_p"), ("../../../../../etc/passwd",))),
        r"its time zone '\.\./\.\./\.\./\.\./\.\./etc/passwd' is not a name of the time-zone database\."),
    "a dateutil zone file that is a path": (
        lambda _: _in_step(Forged(_named("dateutil.tz.tz", "tzfile"), (None, "/etc/passwd"), {})),
        r"its time zone file '/etc/passwd' is not in a time-zone database; a pipeline file names a zone, never a "
        r"path\."),
    # Memory without bound.
    "bytearray(2**33)": (lambda _: _in_step(Forged(bytearray, (2 ** 33,))),
                         r"it calls builtins\.bytearray with an int, where a file of fitted steps gives bytes"),
    "frozenset(range(10**9))": (
        lambda _: _in_step(Forged(frozenset, (range(10 ** 9),))),
        r"it calls builtins\.frozenset with a range, where a file of fitted steps gives a list"),
    "set(range(10**8))": (lambda _: _in_step(Forged(set, (range(10 ** 8),))), r"it calls builtins\.set with a range"),
    "_new_Index of range(10**9)": (
        lambda _: _in_step(Forged(_named("pandas.core.indexes.base", "_new_Index"),
                                  (pd.Index, {"data": range(10 ** 9), "dtype": "float64"}))),
        r"it makes a pandas index of a range, where a pipeline file gives one a NumPy array of one dimension\."),
    "NEWOBJ_EX on Index": (lambda _: _in_step_ops(_INDEX_EX),
                           r"it calls pandas\.core\.indexes\.base\.Index while it loads"),
    "LONG_BINPUT at 2**28": (lambda _: b"\x80\x04Nr\x00\x00\x00\x100].",
                             r"it refers to memo slot 268435456, beyond the 11 slots a file of 11 bytes can fill\."),
    "2000 arrays of one memoized 64 KiB": (
        lambda _: _many_arrays_of_one_blob(),
        r"it would make more than \d+ bytes of objects, the most a file of \d+ bytes may make \(32 per byte of the "
        r"file and 1048576\)\."),
}


def _in_step_ops(value_ops):
    """A protocol-4 file of one imputation step whose state's "v" is what the instructions `value_ops` make."""
    return (b"\x80\x04]" + _global("velkor.data.preprocessing.missing_fill", "DataImputation") + b"}" + _text("v") +
            value_ops + b"s\x86a.")


_DRIVER = r'''
import json, os, pickle, resource, sys, tracemalloc
work = sys.argv[1]
with open(os.path.join(work, "cases.json")) as f:
    todo = json.load(f)  # [name, file] pairs
import numpy as np, pandas as pd
import dateutil.tz, zoneinfo
from velkor.data.preprocessing.binning import NumericalBinning
from velkor.data.preprocessing.encoding import CategoricalEncoding
from velkor.data.preprocessing.missing_fill import DataImputation, IndicatorImputer
from velkor.data.preprocessing.scaling import NumericalScaling
from velkor.data.workspace_dataset import WorkspaceDataset
import velkor
from pandas.core.indexes.base import _new_Index

class OwnStep(DataImputation):
    pass

with open(os.path.join(work, "frame.pkl"), "rb") as f:
    frame = pickle.load(f)
ds = WorkspaceDataset("hostile")
ds.load_dataframe(frame)
ds.load_preprocessing(os.path.join(work, "legit.pkl"))   # every lazy import and look-up of a load is done
ds.transform(frame)
watched = [DataImputation, NumericalScaling, NumericalBinning, CategoricalEncoding, IndicatorImputer, OwnStep]
watched += sorted({t for t in vars(pd).values() if isinstance(t, type) and issubclass(t, pd.Index)}, key=str)
def snapshot():
    s = {c.__qualname__: dict(vars(c)) for c in watched}
    s["_new_Index"] = dict(vars(_new_Index), __defaults__=_new_Index.__defaults__,
                           __kwdefaults__=_new_Index.__kwdefaults__, __code__=_new_Index.__code__)
    return s
def changed(before, after):
    return sorted(k for k in before if before[k].keys() != after[k].keys()
                  or any(before[k][n] is not after[k][n] for n in before[k]))
roots = {os.path.dirname(velkor.__file__), sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix,
         *zoneinfo.TZPATH, *dateutil.tz.TZPATHS}
roots = [os.path.realpath(r) for r in roots]
seen, active = [], [False]
def hook(event, args):
    if not active[0]:
        return
    if event == "open" and isinstance(args[0], (str, bytes, os.PathLike)):
        p = os.path.realpath(os.fsdecode(args[0]))
        if p != active[0] and not any(p == r or p.startswith(r + os.sep) for r in roots):
            seen.append("open " + p)
    elif event == "import" or event in ("os.system", "subprocess.Popen", "os.exec", "os.posix_spawn", "os.spawn",
                                        "os.fork", "os.forkpty", "ctypes.dlopen"):
        seen.append(event + " " + str(args[0]))
sys.addaudithook(hook)
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
for name, path in todo:
    print(json.dumps({"start": name}), flush=True)
    steps = list(ds.get_preprocessor().steps)
    before = snapshot()
    del seen[:]
    tracemalloc.start()
    active[0] = os.path.realpath(path)
    error = None
    try:
        ds.load_preprocessing(path)
    except BaseException as e:
        error = [type(e).__name__, str(e)]
    if error is None:  # what a loaded file does when used
        try:
            repr([vars(s) for s in ds.get_preprocessor().steps])
            ds.transform(frame)
        except BaseException as e:
            pass
    active[0] = False
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    same = ds.get_preprocessor().steps == steps
    ds.get_preprocessor().steps[:] = steps
    print(json.dumps({"case": name, "error": error, "seen": seen, "changed": changed(before, snapshot()),
                      "peak": peak, "pipeline_kept": same}), flush=True)
'''

_PEAK = 64 << 20


@pytest.fixture(scope="module")
def hostile_results(tmp_path_factory):
    """Each hostile file loaded in a fresh process (a child that dies is replaced, from the next file on)."""
    import json
    import subprocess
    import sys

    work = tmp_path_factory.mktemp("hostile")
    frame = pd.DataFrame({"x": np.linspace(0.5, 9.0, 40), "c": list("abcd") * 10})
    ds = WorkspaceDataset("hostile")
    ds.load_dataframe(frame)
    ds.impute_missing(features=["x"])
    ds.scale_numerical(features=["x"], method="log1p")
    ds.get_preprocessor().save(str(work / "legit.pkl"))
    scaling = {k: v for k, v in vars(ds.get_preprocessor().steps[1]).items() if k != "dataset"}
    frame.to_pickle(work / "frame.pkl")
    names = list(HOSTILE_FILES)
    for i, name in enumerate(names):
        (work / ("%d.pkl" % i)).write_bytes(HOSTILE_FILES[name][0](scaling))
    files = {name: str(work / ("%d.pkl" % i)) for i, name in enumerate(names)}
    import velkor

    src = os.path.dirname(os.path.dirname(velkor.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    results, left = {}, names
    while left:
        (work / "cases.json").write_text(json.dumps([[n, files[n]] for n in left]))
        run = subprocess.run([sys.executable, "-c", _DRIVER, str(work)], capture_output=True, text=True, env=env,
                             timeout=600)
        started = None
        for line in run.stdout.splitlines():
            record = json.loads(line)
            if "start" in record:
                started = record["start"]
            else:
                results[record["case"]] = record
                started = None
        if started is None and run.returncode:
            raise AssertionError("the child failed before any file: " + run.stderr[-3000:])
        if started is not None:
            results[started] = {"died": run.returncode, "stderr": run.stderr[-500:]}
        left = [n for n in names if n not in results]
    return results


@pytest.mark.parametrize("name", list(HOSTILE_FILES))
def test_a_hostile_pipeline_file_is_refused_as_data(hostile_results, name):
    """In a fresh process under a memory limit and an audit hook: the process lives, the file opens nothing outside
    the package's, the interpreter's and the time-zone database's folders, imports and runs nothing, changes no
    step class or pandas index class, makes no more than a little memory, and is refused saying why."""
    result, why = hostile_results[name], HOSTILE_FILES[name][1]
    assert "died" not in result, "the process died (%s): %s" % (result.get("died"), result.get("stderr"))
    assert result["seen"] == []
    assert result["changed"] == []
    assert result["pipeline_kept"]
    assert result["peak"] < _PEAK
    assert result["error"] is not None and result["error"][0] == "UnpicklingError", result["error"]
    assert re.match(r".* is not a preprocessing file written by save_preprocessing: %s" % why, result["error"][1]), \
        result["error"][1]
    assert result["error"][1].endswith(" It was not loaded, and the pipeline is as it was.")
