"""The dataset facade: construction, entry-point forwarding, pipeline methods."""
import inspect
import math

import numpy as np
import pytest

from velkor.data import workspace_dataset as wd
from velkor.data.workspace_dataset import WorkspaceDataset


class Recorder:
    """Stands in for a delegate: records every call and returns a marker."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ("result", name)

        return method


DELEGATES = ["__explorer", "__preprocessing", "__feature_selection", "__outlier_detection", "__subsampling",
             "__data_testing"]


@pytest.fixture
def ds(mlflow_home):
    d = WorkspaceDataset()
    d.recorders = {}
    for attr in DELEGATES:
        rec = Recorder()
        setattr(d, "_WorkspaceDataset" + attr, rec)
        d.recorders[attr] = rec
    return d


# entry point -> (delegate, method called, doc class, returns None, required args, expected defaults)
ENTRIES = {
    "summary": ("__explorer", "summary", "DataSummary", False, {}, {"dataset": "main"}),
    "explore_1d": ("__explorer", "explore_1d", "Explore1D", False, {"feature": "x"},
                   {"feature": "x", "dataset": "main", "plot_type": "density", "bins": 10, "sample_size": None,
                    "random_state": 0}),
    "explore_2d": ("__explorer", "explore_2d", "Explore2D", False, {"feature_x": "x", "feature_y": "y"},
                   {"feature_x": "x", "feature_y": "y", "feature_color": None, "dataset": "main", "sample_size": None,
                    "smoother_order": None, "random_state": 0}),
    "explore_3d": ("__explorer", "explore_3d", "Explore3D", False, {"feature_x": "x", "feature_y": "y", "feature_z": "z"},
                   {"feature_x": "x", "feature_y": "y", "feature_z": "z", "feature_color": None, "dataset": "main",
                    "sample_size": 1000, "random_state": 0}),
    "explore_correlation": ("__explorer", "explore_correlation", "ExploreCorrelation", False, {},
                            {"features": None, "dataset": "main", "method": "pearson", "sample_size": None,
                             "random_state": 0}),
    "explore_pca": ("__explorer", "explore_pca", "ExplorePCA", False, {},
                    {"features": None, "n_components": None, "dataset": "main", "sample_size": None,
                     "categorical_encoding": "ordinal", "random_state": 0}),
    "explore_umap": ("__explorer", "explore_umap", "ExploreUMAP", False, {},
                     {"features": None, "n_neighbors": 15, "n_components": 2, "metric": "euclidean", "dataset": "main",
                      "sample_size": None, "categorical_encoding": "ordinal", "random_state": 0}),
    "impute_missing": ("__preprocessing", "impute_missing", "DataImputation", True, {},
                       {"features": None, "dataset": "main", "method": "mean", "fill_value": None,
                        "missing_values": "NAN", "special_values": None, "add_indicators": True}),
    "scale_numerical": ("__preprocessing", "scale_numerical", "NumericalScaling", True, {},
                        {"features": None, "dataset": "main", "method": "minmax", "minmax_range": (0, 1),
                         "n_quantiles": 1000}),
    "bin_numerical": ("__preprocessing", "bin_numerical", "NumericalBinning", True, {},
                      {"features": None, "dataset": "main", "method": "uniform", "bins": 10}),
    "encode_categorical": ("__preprocessing", "encode_categorical", "CategoricalEncoding", True, {},
                           {"features": None, "dataset": "main", "method": "ordinal", "target": None}),
    "feature_select_corr": ("__feature_selection", "feature_select_corr", "FeatureSelectCORR", False, {},
                            {"dataset": "train", "method": "pearson", "threshold": 0.2, "random_state": 0}),
    "feature_select_xgbperm": ("__feature_selection", "feature_select_xgbperm", "FeatureSelectXGBPERM", False, {},
                               {"dataset": "train", "n_repeats": 10, "threshold": 0.1, "random_state": 0}),
    "feature_select_rcit": ("__feature_selection", "feature_select_rcit", "FeatureSelectRCIT", False, {},
                            {"dataset": "train", "threshold": 1e-6, "n_fourier": 25, "n_fourier2": 5, "n_forwards": 2,
                             "random_state": 0}),
    "detect_outlier_pca": ("__outlier_detection", "detect_outlier_pca", "ODPCA", False, {},
                           {"dataset": "main", "threshold": 0.99, "cumulative_variance_threshold": 0.9,
                            "method": "mahalanobis", "sparse_pca": False, "alpha": 1.0, "random_state": 0}),
    "detect_outlier_isolation_forest": ("__outlier_detection", "detect_outlier_isolation_forest", "ODIsolationForest",
                                        False, {}, {"dataset": "main", "threshold": 0.99, "n_estimators": 100}),
    "detect_outlier_cblof": ("__outlier_detection", "detect_outlier_cblof", "ODCBLOF", False, {},
                             {"dataset": "main", "threshold": 0.99, "method": "kmeans", "n_clusters": 10,
                              "cluster_threshold": 0.1, "use_weights": False, "random_state": 0}),
    "subsample_random": ("__subsampling", "subsample_random", "SubsampleRandom", False, {},
                         {"dataset": "main", "sample_size": 0.2, "shuffle": True, "stratify": None, "random_state": 0}),
    "drift_check_test": ("__data_testing", "run", "DriftCheckTest", False, {},
                         {"dataset1": "train", "dataset2": "test", "sample_idx1": None, "sample_idx2": None,
                          "name1": None, "name2": None, "distance_metric": "PSI", "psi_method": "uniform",
                          "psi_bins": 10}),
}


@pytest.mark.parametrize("entry", list(ENTRIES))
def test_entry_points_forward_every_argument(ds, entry):
    delegate, method, doc_class, returns_none, required, expected = ENTRIES[entry]
    result = getattr(ds, entry)(**required)
    (name, args, kwargs), = ds.recorders[delegate].calls
    assert name == method and args == ()
    if "missing_values" in expected:
        assert kwargs.pop("missing_values") is WorkspaceDataset.impute_missing.__defaults__[4]
        expected = {k: v for k, v in expected.items() if k != "missing_values"}
    assert kwargs == expected
    assert list(kwargs) == list(expected)
    assert result is None if returns_none else result == ("result", method)
    fn = getattr(WorkspaceDataset, entry)
    assert fn.__doc__ == getattr(wd, doc_class).run.__doc__ and fn.__doc__
    assert all(isinstance(a, str) for a in fn.__annotations__.values())


def test_missing_values_default_is_one_nan_object():
    d = WorkspaceDataset.impute_missing.__defaults__[4]
    assert isinstance(d, float) and math.isnan(d)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.explore_1d(None), "Argument 'feature' has incorrect type (expected str, got NoneType)"),
        (lambda d: d.explore_1d(np.str_("x")), "Argument 'feature' has incorrect type (expected str, got numpy.str_)"),
        (lambda d: d.explore_1d("x", random_state=True), "Argument 'random_state' has incorrect type (expected int, got bool)"),
        (lambda d: d.explore_1d("x", random_state=np.int64(1)), "Argument 'random_state' has incorrect type (expected int, got numpy.int64)"),
        (lambda d: d.explore_3d("x", "y", "z", sample_size=None), "Argument 'sample_size' has incorrect type (expected int, got NoneType)"),
        (lambda d: d.scale_numerical(minmax_range=[0, 1]), "Argument 'minmax_range' has incorrect type (expected tuple, got list)"),
        (lambda d: d.feature_select_corr(threshold="0.2"), "must be real number, not str"),
        (lambda d: d.feature_select_corr(threshold=None), "must be real number, not NoneType"),
        (lambda d: d.detect_outlier_pca(dataset=1, alpha="x"), "must be real number, not str"),
        (lambda d: d.explore_2d("x", "y", sample_method="random"), "WorkspaceDataset.explore_2d() got an unexpected keyword argument 'sample_method'"),
    ],
)
def test_entry_point_type_errors_call_nothing(ds, call, message):
    with pytest.raises(TypeError) as err:
        call(ds)
    assert str(err.value) == message
    assert not any(r.calls for r in ds.recorders.values())


def test_float_arguments_are_converted_and_others_pass_untested(ds):
    ds.feature_select_corr(threshold=1)
    assert ds.recorders["__feature_selection"].calls[0][2]["threshold"] == 1.0
    assert type(ds.recorders["__feature_selection"].calls[0][2]["threshold"]) is float
    ds.bin_numerical(bins={"x": [0, 1]})
    ds.subsample_random(sample_size=500)
    ds.scale_numerical(minmax_range=None)
    assert ds.recorders["__preprocessing"].calls[0][2]["bins"] == {"x": [0, 1]}
    assert ds.recorders["__subsampling"].calls[0][2]["sample_size"] == 500


@pytest.mark.parametrize("args, message", [
    ((None,), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ((1, 2), "Argument 'name' has incorrect type (expected str, got int)"),
    (("a", None), "Argument 'experiment_name' has incorrect type (expected str, got NoneType)"),
    ((np.str_("a"),), "Argument 'name' has incorrect type (expected str, got numpy.str_)"),
])
def test_constructor_type_errors(mlflow_home, args, message):
    with pytest.raises(TypeError) as err:
        WorkspaceDataset(*args)
    assert str(err.value) == message


def test_construction(mlflow_home):
    a, b = WorkspaceDataset(), WorkspaceDataset("credit", "exp")
    assert (a.name, a.experiment_name) == ("dataset", "default")
    assert (b.name, b.experiment_name) == ("credit", "exp")
    assert a.get_preprocessor() is a.get_preprocessor()
    assert a.get_preprocessor() is not b.get_preprocessor()
    assert a.plot == a.explore_1d
    assert a._WorkspaceDataset__data_testing.dataset is a and a._WorkspaceDataset__data_testing.key == "drift_check"
    assert a.mlflow_client is not None
    assert WorkspaceDataset.__doc__ is None
    assert WorkspaceDataset.transform.__doc__.startswith("Convert raw data to preprocessed data.")

    class Sub(WorkspaceDataset):
        def explore_1d(self, *args, **kwargs):
            return "sub"

    assert Sub().plot() == "sub"


def test_the_tracking_client_connects_under_the_named_experiment_on_first_use(mlflow_home):
    from mlflow import MlflowClient
    ds = WorkspaceDataset("credit", "credit-work")
    assert not (mlflow_home / "velkor.db").exists()  # nothing opened before the client is used
    client = ds.mlflow_client
    experiment = client.get_experiment(ds.experiment_id)
    assert experiment.name == "credit-work" and experiment.lifecycle_stage == "active"
    # a second dataset of that experiment reuses it, also after the experiment was deleted
    MlflowClient(tracking_uri="sqlite:///%s/velkor.db" % mlflow_home).delete_experiment(ds.experiment_id)
    again = WorkspaceDataset("other", "credit-work")
    assert again.experiment_id == ds.experiment_id
    assert again.mlflow_client.get_experiment(ds.experiment_id).lifecycle_stage == "active"
    assert WorkspaceDataset().experiment_id != ds.experiment_id  # "default"


def test_setters_of_roles_and_types_are_documented():
    for name in ("set_target", "set_task_type", "set_feature_type", "set_sample_weight", "set_prediction",
                 "set_prediction_proba", "set_active_features", "set_inactive_features"):
        doc = getattr(WorkspaceDataset, name).__doc__
        assert doc and "Parameters" in doc, name
    assert "regression" in WorkspaceDataset.set_target.__doc__


def test_drift_check_names_must_differ(mlflow_home):
    with pytest.raises(ValueError, match="^name1 and name2 should be different.$"):
        WorkspaceDataset().drift_check_test(name1="a", name2="a")


def test_pipeline_methods_forward(ds):
    rec = ds.recorders["__preprocessing"]
    assert ds.transform("t") == ("result", "transform")
    assert ds.inverse_transform("p") == ("result", "inverse_transform")
    ds.load_preprocessing("f.pkl")
    assert rec.calls[-1] == ("load", ("f.pkl",), {})
    with pytest.raises(TypeError, match=r"Argument 'run_id' has incorrect type \(expected str, got NoneType\)"):
        ds.save_preprocessing("out/pp", None)
    assert all(c[0] != "save" for c in rec.calls)


def test_save_preprocessing_file_names(ds, tmp_path, monkeypatch):
    logged = []
    ds.mlflow_client = type("Client", (), {"tracking_uri": "sqlite:///%s/velkor.db" % tmp_path,
                                           "log_artifact": lambda self, run, path: logged.append((run, path))})()
    monkeypatch.chdir(tmp_path)
    ds.save_preprocessing(None, "r1")
    ds.save_preprocessing("out/pp", "r2")
    ds.save_preprocessing("out/pp.pkl", "r3")
    saves = [c[1][0] for c in ds.recorders["__preprocessing"].calls if c[0] == "save"]
    assert saves == ["./dataset.pkl", "out/pp.pkl", "out/pp.pkl.pkl"]
    assert logged == [("r1", "./dataset.pkl"), ("r2", "out/pp.pkl"), ("r3", "out/pp.pkl.pkl")]


@pytest.mark.parametrize("name", ["../escape", "a/b", ".."])
def test_default_preprocessing_file_stays_in_its_folder(mlflow_home, name):
    d = WorkspaceDataset(name)
    with pytest.raises(ValueError, match="cannot be used as a file name"):
        d.save_preprocessing(None, "run")
