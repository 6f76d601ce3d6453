"""The test suite facade: construction, tracking-store binding, engines, guards
and the forwarding of every test method to its engine."""
import importlib
import inspect
import re
from collections import OrderedDict
from types import SimpleNamespace

import mlflow
import pytest
from mlflow import MlflowClient

import velkor
import velkor.vazuzovod.workspace_vazuzovod as wv
from velkor.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel
from velkor.utils.helper import hash_list_dict
from velkor.data.workspace_dataset import WorkspaceDataset
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

REQUIRED = inspect.Parameter.empty
XGB = "**xgb_kwargs"

EMPTY_DATASET = ("Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset "
                 "using load_dataset.")
EMPTY_MODEL = "Model cannot be empty. Set the model using set_model or load registered model using load_model."
NO_COMPARE = "Please enable model comparison by running the compare_models function."

RESID_CLUSTER = [("dataset", "test"), ("response_type", "abs_residual"), ("metric", None), ("n_clusters", 10),
                 ("cluster_method", "pam"), ("sample_size", 2000), ("rf_n_estimators", 100), ("rf_max_depth", 5),
                 ("random_state", 0), ("n_repeats", 10), ("perturb_features", None), ("perturb_method", "normal"),
                 ("noise_level", 0.1), ("alpha", 0.1)]

# method -> (family, parameters after self with their defaults, hashed arguments in order,
#            documentation source (module under velkor.vazuzovod, class, method))
METHODS = OrderedDict([
    ("explain_pfi", ("explain", [("dataset", "test"), ("sample_size", 5000), ("n_repeats", 10), ("random_state", 0)],
                     [], ("explain.pfi", "PFIExplainer", "run"))),
    ("explain_hstatistic", ("explain", [("features", None), ("dataset", "test"), ("sample_size", 5000),
                                        ("percentiles", (0, 1)), ("grid_resolution", 10), ("response_method", "auto"),
                                        ("random_state", 0)], [], ("explain.hstatistic", "HStatistics", "run"))),
    ("explain_pdp", ("explain", [("features", None), ("dataset", "test"), ("sample_size", 5000),
                                 ("percentiles", (0, 1)), ("grid_resolution", 20), ("response_method", "auto"),
                                 ("random_state", 0)], [], ("explain.pdp", "PDPExplainer", "run"))),
    ("explain_ale", ("explain", [("features", None), ("dataset", "test"), ("sample_size", 5000),
                                 ("grid_resolution", 20), ("response_method", "auto"), ("random_state", 0)],
                     [], ("explain.ale", "ALEExplainer", "run"))),
    ("explain_lime", ("explain", [("dataset", "test"), ("sample_index", 0), ("centered", True), ("random_state", 0)],
                      [], ("explain.lime", "LIMEExplainer", "run"))),
    ("explain_shap", ("explain", [("dataset", "test"), ("sample_index", 0), ("baseline_dataset", "train"),
                                  ("baseline_sample_index", None), ("baseline_sample_size", 500),
                                  ("random_state", 0)], [], ("explain.shap", "SHAPExplainer", "run"))),
    ("diagnose_accuracy_table", ("diagnose", [("train_dataset", "train"), ("test_dataset", "test"), ("metric", None)],
                                 [], ("diagnose.accuracy", "AccuracyTable", "run"))),
    ("diagnose_residual_analysis", ("diagnose", [("features", None), ("use_prediction", False), ("dataset", "test"),
                                                 ("sample_size", 2000), ("random_state", 0)],
                                    [], ("diagnose.residual", "ResidualAnalysis", "run"))),
    ("diagnose_resid_interpret", ("diagnose", [("dataset", "test"), ("n_estimators", 100), ("max_depth", 2),
                                               (XGB, REQUIRED)],
                                  ["xgb_kwargs"], ("diagnose.resid_interpret", "ResidInterpret", "run"))),
    ("diagnose_resid_cluster", ("diagnose", RESID_CLUSTER, [],
                                ("diagnose.resid_cluster", "ResidClusterTest", "run"))),
    ("diagnose_slicing_accuracy", ("diagnose", [("features", None), ("dataset", "test"), ("metric", None),
                                                ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                                ("threshold", None)],
                                   ["features", "bins"], ("diagnose.slicing_accuracy", "SlicingAccuracy", "run"))),
    ("diagnose_slice_overfit", ("diagnose", [("features", None), ("train_dataset", "train"), ("test_dataset", "test"),
                                             ("metric", None), ("method", "uniform"), ("bins", 10),
                                             ("n_estimators", 1000), ("threshold", None)],
                                ["features", "bins"], ("diagnose.slice_overfit", "SliceOverfit", "run"))),
    ("diagnose_slice_reliability", ("diagnose", [("features", None), ("train_dataset", "test"),
                                                 ("test_dataset", "test"), ("test_size", 0.5), ("method", "uniform"),
                                                 ("bins", 10), ("n_estimators", 1000), ("threshold", None),
                                                 ("metric", "width"), ("alpha", 0.1), ("max_depth", 5),
                                                 ("random_state", 0)],
                                    ["features", "bins"], ("diagnose.slice_reliability", "SliceReliability", "run"))),
    ("diagnose_slice_robustness", ("diagnose", [("features", None), ("dataset", "test"), ("method", "uniform"),
                                                ("bins", 10), ("metric", None), ("n_estimators", 1000),
                                                ("threshold", None), ("n_repeats", 10), ("perturb_features", None),
                                                ("perturb_method", "normal"), ("noise_levels", 0.1),
                                                ("random_state", 0)],
                                   ["features", "bins", "perturb_features", "noise_levels"],
                                   ("diagnose.slice_robustness", "SliceRobustness", "run"))),
    ("diagnose_slice_fairness", ("diagnose", [("group_config", REQUIRED), ("features", None), ("favorable_label", 1),
                                              ("dataset", "test"), ("metric", None), ("method", "uniform"),
                                              ("bins", 10), ("n_estimators", 1000), ("threshold", None)],
                                 ["features", "group_config"], ("diagnose.slice_fairness", "SliceFairness", "run"))),
    ("diagnose_robustness", ("diagnose", [("dataset", "test"), ("threshold", 0.1), ("metric", None),
                                          ("n_repeats", 10), ("perturb_features", None), ("perturb_method", "normal"),
                                          ("noise_levels", 0.1), ("random_state", 0)],
                             ["perturb_features", "noise_levels"], ("diagnose.robustness", "RobustnessTest", "run"))),
    ("diagnose_reliability", ("diagnose", [("train_dataset", "test"), ("test_dataset", "test"), ("test_size", 0.5),
                                           ("alpha", 0.1), ("max_depth", 5), ("width_threshold", 0.1),
                                           ("random_state", 0)], [], ("diagnose.reliability", "ReliabilityTest", "run"))),
    ("diagnose_resilience", ("diagnose", [("dataset", "test"), ("method", "worst-sample"), ("metric", None),
                                          ("alphas", None), ("n_clusters", 10), ("random_state", 0)],
                             [], ("diagnose.resilience", "ResilienceTest", "run"))),
    ("diagnose_fairness", ("diagnose", [("group_config", REQUIRED), ("favorable_label", 1), ("dataset", "test"),
                                        ("metric", None), ("threshold", None)],
                           ["group_config"], ("diagnose.fairness", "FairnessTest", "run"))),
    ("diagnose_mitigate_unfair_thresholds", ("diagnose", [("group_config", REQUIRED), ("favorable_label", 1),
                                                          ("dataset", "test"), ("metric", None),
                                                          ("performance_metric", None), ("proba_cutoff", None)],
                                             ["group_config", "proba_cutoff"],
                                             ("diagnose.mitigate_unfair_thresholds", "MitigateUnFairThresholds", "run"))),
    ("diagnose_mitigate_unfair_bins", ("diagnose", [("group_config", REQUIRED), ("favorable_label", 1),
                                                    ("dataset", "test"), ("metric", None),
                                                    ("performance_metric", None), ("binning_features", None),
                                                    ("binning_method", "uniform"), ("bins", 10)],
                                       ["group_config", "bins"],
                                       ("diagnose.mitigate_unfair_bins", "MitigateUnFairBins", "run"))),
    ("compare_accuracy_table", ("compare", [("train_dataset", "train"), ("test_dataset", "test"), ("metric", None)],
                                ["metric"], ("compare.accuracy", "CompareAccuracyTable", "run"))),
    ("compare_slicing_accuracy", ("compare", [("features", REQUIRED), ("dataset", "test"), ("metric", None),
                                              ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                              ("threshold", None)],
                                  ["bins"], ("compare.slicing_accuracy", "CompareSlicingAccuracy", "run"))),
    ("compare_slice_overfit", ("compare", [("features", REQUIRED), ("train_dataset", "train"),
                                           ("test_dataset", "test"), ("metric", None), ("method", "uniform"),
                                           ("bins", 10), ("n_estimators", 1000), ("threshold", None)],
                               ["bins"], ("compare.slice_overfit", "CompareSliceOverfit", "run"))),
    ("compare_slice_reliability", ("compare", [("features", REQUIRED), ("train_dataset", "test"),
                                               ("test_dataset", "test"), ("test_size", 0.5), ("method", "uniform"),
                                               ("bins", 10), ("n_estimators", 1000), ("threshold", None),
                                               ("metric", "width"), ("alpha", 0.1), ("max_depth", 5),
                                               ("random_state", 0)],
                                   ["bins"], ("compare.slice_reliability", "CompareSliceReliability", "run"))),
    ("compare_slice_robustness", ("compare", [("features", REQUIRED), ("dataset", "test"), ("metric", None),
                                              ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                              ("threshold", None), ("n_repeats", 10), ("perturb_features", None),
                                              ("perturb_method", "normal"), ("noise_levels", 0.1),
                                              ("random_state", 0)],
                                  ["bins", "perturb_features", "noise_levels"],
                                  ("compare.slice_robustness", "CompareSliceRobustness", "run"))),
    ("compare_slice_fairness", ("compare", [("group_config", REQUIRED), ("features", REQUIRED),
                                            ("favorable_label", 1), ("dataset", "test"), ("metric", None),
                                            ("method", "uniform"), ("bins", 10), ("n_estimators", 1000),
                                            ("threshold", None)],
                                ["group_config", "bins"], ("compare.slice_fairness", "CompareSliceFairness", "run"))),
    ("compare_robustness", ("compare", [("dataset", "test"), ("metric", None), ("n_repeats", 10),
                                        ("perturb_features", None), ("perturb_method", "normal"),
                                        ("noise_levels", 0.1), ("random_state", 0)],
                            ["perturb_features", "noise_levels"], ("compare.robustness", "CompareRobustness", "run"))),
    ("compare_reliability", ("compare", [("train_dataset", "test"), ("test_dataset", "test"), ("test_size", 0.5),
                                         ("alpha", 0.1), ("max_depth", 5), ("random_state", 0)],
                             [], ("compare.reliability", "CompareReliability", "run"))),
    ("compare_resilience", ("compare", [("dataset", "test"), ("method", "worst-sample"), ("metric", None),
                                        ("alphas", None), ("n_clusters", 10), ("random_state", 0)],
                            [], ("compare.resilience", "CompareResilience", "run"))),
    ("compare_resid_cluster", ("compare", RESID_CLUSTER, [], ("compare.resid_cluster", "CompareResidCluster", "run"))),
    ("compare_fairness", ("compare", [("group_config", REQUIRED), ("favorable_label", 1), ("dataset", "test"),
                                      ("metric", None), ("threshold", None)],
                          ["group_config"], ("compare.fairness", "CompareFairness", "run"))),
    ("get_main_effects", ("interpret", [], [], ("interpret.fanova.base", "InterpretFANOVA", "get_main_effects"))),
    ("get_interactions", ("interpret", [], [], ("interpret.fanova.base", "InterpretFANOVA", "get_interactions"))),
    ("interpret_effects", ("interpret", [("features", None), ("dataset", "test"), ("grid_size", 200)],
                           ["features"], ("interpret.fanova.base", "InterpretFANOVA", "run_effects"))),
    ("interpret_ei", ("interpret", [("dataset", "test")], [], ("interpret.fanova.base", "InterpretFANOVA", "run_ei"))),
    ("interpret_pointwise_ei", ("interpret", [("dataset", "test"), ("sample_index", 0)], [],
                                ("interpret.fanova.base", "InterpretFANOVA", "run_pointwise_ei"))),
    ("interpret_coef", ("interpret", [("features", None)], ["features"],
                        ("interpret.lin_model.base", "InterpretLinModel", "run_coef"))),
    ("interpret_fi", ("interpret", [("dataset", "test")], [],
                      ("interpret.fanova.overall_fi", "GlobalFeatureImportance", "run_fi"))),
    ("interpret_pointwise_fi", ("interpret", [("dataset", "test"), ("sample_index", 0), ("centered", True)], [],
                                ("interpret.fanova.pointwise_fi", "LocalFeatureImportance", "run_pointwise_fi"))),
    ("interpret_pointwise_linear_fi", ("interpret", [("dataset", "test"), ("sample_index", 0), ("centered", True)],
                                       [], ("interpret.fanova.pointwise_linear_fi", "LocalLinearFeatureImportance",
                                            "run_pointwise_linear_fi"))),
    ("interpret_llm_digest", ("interpret", [("dataset", "test")], [],
                              ("interpret.kalindra.base", "InterpretReLUDNN", "run_llm_digest"))),
    ("interpret_llm_pc", ("interpret", [("dataset", "test")], [],
                          ("interpret.kalindra.base", "InterpretReLUDNN", "run_llm_pc"))),
    ("interpret_llm_profile", ("interpret", [("feature", None), ("dataset", "test")], [],
                               ("interpret.kalindra.base", "InterpretReLUDNN", "run_llm_profile"))),
    ("interpret_llm_violin", ("interpret", [("feature", None), ("dataset", "test")], [],
                              ("interpret.kalindra.base", "InterpretReLUDNN", "run_llm_violin"))),
    ("interpret_global_tree", ("interpret", [], [], ("interpret.dec_tree", "InterpretDecTree", "run_global_tree"))),
    ("interpret_local_tree", ("interpret", [("dataset", "test"), ("sample_index", 0)], [],
                              ("interpret.dec_tree", "InterpretDecTree", "run_local_tree"))),
    ("interpret_local_moe_weights", ("interpret", [("dataset", "test"), ("sample_index", 0)], [],
                                     ("interpret.moe", "InterpretMoeFANOVA", "run_local_moe_weights"))),
    ("interpret_effects_moe_average", ("interpret", [("features", REQUIRED), ("dataset", "test"), ("grid_size", 100),
                                                     ("sample_size", 5000), ("random_state", 0)], [],
                                       ("interpret.moe", "InterpretMoeFANOVA", "run_effects_moe_average"))),
    ("interpret_moe_cluster_analysis", ("interpret", [("dataset", "test"), ("metric", None)], [],
                                        ("interpret.moe", "InterpretMoeFANOVA", "run_cluster_analysis"))),
])
ENGINE_ATTR = {"explain": "_WorkspaceVazuZovod__explainer", "diagnose": "_WorkspaceVazuZovod__diagnoser",
               "compare": "_WorkspaceVazuZovod__comparer", "interpret": "_WorkspaceVazuZovod__interpreter"}
FAMILY_ORDER = [m for fam in ("explain", "diagnose", "compare", "interpret") for m in METHODS if METHODS[m][0] == fam]


def doc_source(method):
    module, cls, meth = METHODS[method][3]
    return getattr(importlib.import_module("velkor.vazuzovod." + module), cls), meth


def required_args(method, group_config=None, features="a"):
    """Values for the required parameters of a method."""
    args = {}
    for name, default in METHODS[method][1]:
        if default is REQUIRED and name != XGB:
            args[name] = group_config if name == "group_config" else features
    return args


class RecordingEngine:
    """Stands in for an engine: records the calls of every method."""

    def __init__(self, *args):
        self.args = args
        self.calls = []
        self.result = object()

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result

        return method


class Hashed:
    def __init__(self, value):
        self.value = value


class HashRecorder:
    """Stands in for hash_list_dict and records what it was given, in order."""

    def __init__(self):
        self.seen = []

    def __call__(self, value):
        self.seen.append(value)
        return Hashed(value)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """One temporary tracking store for the suites shared by this module's tests."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("suite_store")))
        yield


@pytest.fixture(scope="module")
def dataset():
    return SimpleNamespace(name="data")


@pytest.fixture(scope="module")
def model():
    return SimpleNamespace(name="model")


@pytest.fixture(scope="module")
def full_suite(store, dataset, model):
    return WorkspaceVazuZovod(dataset, model, [model], "suite-full")


@pytest.fixture
def recorded(full_suite, monkeypatch):
    """The full suite with recording engines and a recording hash_list_dict."""
    engines = {fam: RecordingEngine() for fam in ENGINE_ATTR}
    for fam, attr in ENGINE_ATTR.items():
        monkeypatch.setattr(full_suite, attr, engines[fam])
    hasher = HashRecorder()
    monkeypatch.setattr(wv, "hash_list_dict", hasher)
    return full_suite, engines, hasher


# ---------------------------------------------------------------- catalogue


def test_catalogue_is_complete_and_in_class_order():
    members = [k for k in WorkspaceVazuZovod.__dict__ if k in METHODS or k == "_WorkspaceVazuZovod__check_compare"]
    diagnose_end = FAMILY_ORDER.index("diagnose_mitigate_unfair_bins") + 1
    assert members == FAMILY_ORDER[:diagnose_end] + ["_WorkspaceVazuZovod__check_compare"] + FAMILY_ORDER[diagnose_end:]
    public = [k for k in WorkspaceVazuZovod.__dict__ if re.fullmatch(r"(explain|diagnose|compare|interpret)_\w+|get_(main_effects|interactions)", k)]
    assert sorted(public) == sorted(METHODS)


@pytest.mark.parametrize("method", list(METHODS))
def test_signature_defaults_and_documentation(method):
    func = getattr(WorkspaceVazuZovod, method)
    params = list(inspect.signature(func).parameters.values())
    assert params[0].name == "self"
    expected = METHODS[method][1]
    got = [("**" + p.name if p.kind is p.VAR_KEYWORD else p.name, p.default) for p in params[1:]]
    assert [n for n, _ in got] == [n for n, _ in expected]
    for (name, default), (_, value) in zip(expected, got):
        assert value == default and type(value) is type(default), name
    for p in params[1:]:
        assert p.kind in (p.POSITIONAL_OR_KEYWORD, p.VAR_KEYWORD)
    defaults = tuple(d for n, d in expected if d is not REQUIRED)
    assert func.__defaults__ == (defaults or None)
    if defaults:
        assert [type(d) for d in func.__defaults__] == [type(d) for d in defaults]
    # The documentation is the one of the test the engine runs.
    cls, meth = doc_source(method)
    assert getattr(wv, cls.__name__) is cls
    assert func.__doc__ and func.__doc__ == getattr(cls, meth).__doc__


def test_declared_types_are_visible():
    sig = inspect.signature(WorkspaceVazuZovod.explain_hstatistic)
    assert sig.parameters["features"].annotation == "Union[Tuple, List]"
    assert sig.parameters["percentiles"].annotation == "tuple"
    assert inspect.signature(WorkspaceVazuZovod.diagnose_robustness).parameters["threshold"].annotation == "float"
    assert inspect.signature(WorkspaceVazuZovod.diagnose_slice_fairness).parameters["group_config"].annotation \
        is inspect.Parameter.empty
    assert inspect.signature(WorkspaceVazuZovod.compare_resid_cluster).parameters \
        == inspect.signature(WorkspaceVazuZovod.diagnose_resid_cluster).parameters


# ---------------------------------------------------------------- forwarding


@pytest.mark.parametrize("method", list(METHODS))
def test_forwards_every_parameter_by_keyword(recorded, method):
    suite, engines, hasher = recorded
    family, params, hashed, _ = METHODS[method]
    group_config = {"g": {"feature": "sex", "protected": 0, "reference": 1}}
    features = ["a", "b"] if method == "interpret_effects_moe_average" else "a"
    given = required_args(method, group_config, features)
    result = getattr(suite, method)(**given)

    engine = engines[family]
    assert result is engine.result
    assert [c[0] for c in engine.calls] == [method]
    assert all(not e.calls for f, e in engines.items() if f != family)
    _, args, kwargs = engine.calls[0]
    assert args == ()
    names = ["xgb_kwargs" if n == XGB else n for n, _ in params]
    assert sorted(kwargs) == sorted(names)
    for name, default in params:
        name = "xgb_kwargs" if name == XGB else name
        value = kwargs[name]
        if name in hashed:
            assert isinstance(value, Hashed), name
            value = value.value
        if name in given:
            assert value is given[name], name
        else:
            expected = {} if name == "xgb_kwargs" else default
            assert value == expected and type(value) is type(expected), name
    # Hashed in the listed order, nothing else.
    assert len(hasher.seen) == len(hashed)
    assert all(kwargs[h].value is seen for h, seen in zip(hashed, hasher.seen))


def test_every_test_calls_the_model_on_the_cpus_the_packages_workers_would_take(full_suite, monkeypatch):
    # On a busy machine a model library's pool of one thread per core spins against the other processes: a
    # test's fits and predictions get the package's own share (OMP_NUM_THREADS here).
    from threadpoolctl import threadpool_info

    seen = {}

    class Noting:
        def __getattr__(self, name):
            if name.startswith("__"):
                raise AttributeError(name)

            def method(**kwargs):
                seen[name] = {pool["num_threads"] for pool in threadpool_info()}

            return method

    for attr in ENGINE_ATTR.values():
        monkeypatch.setattr(full_suite, attr, Noting())
    group_config = {"g": {"feature": "sex", "protected": 0, "reference": 1}}
    first_of_each = [next(m for m in FAMILY_ORDER if METHODS[m][0] == family) for family in ENGINE_ATTR]
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    for method in first_of_each:
        getattr(full_suite, method)(**required_args(method, group_config, "a"))
    assert seen == {method: {1} for method in first_of_each}


def test_forwarded_values_keep_their_identity_unless_hashed(recorded):
    suite, engines, hasher = recorded
    features, bins, groups = ["a", "b"], {"a": [0, 1, 2]}, {"g": {}}
    suite.diagnose_slice_fairness(groups, features, bins=bins)
    suite.diagnose_slice_overfit(features, bins=bins)
    suite.diagnose_mitigate_unfair_bins(groups, binning_features=features, bins=bins)
    suite.explain_ale(features=features)
    suite.interpret_effects_moe_average(features)
    fairness, overfit, mitigate = (c[2] for c in engines["diagnose"].calls)
    assert fairness["bins"] is bins and fairness["features"].value is features
    assert overfit["bins"].value is bins and overfit["features"].value is features
    assert mitigate["binning_features"] is features and mitigate["bins"].value is bins
    assert engines["explain"].calls[0][2]["features"] is features
    assert engines["interpret"].calls[0][2]["features"] is features
    assert [type(v) for v in hasher.seen[:2]] == [list, dict]  # features, then group_config


def test_resid_interpret_gathers_extra_keywords(recorded):
    suite, engines, hasher = recorded
    suite.diagnose_resid_interpret(learning_rate=0.1, subsample=0.8)
    suite.diagnose_resid_interpret("train", 50, 3)
    first, second = (c[2] for c in engines["diagnose"].calls)
    assert first["dataset"] == "test" and first["n_estimators"] == 100 and first["max_depth"] == 2
    assert first["xgb_kwargs"].value == {"learning_rate": 0.1, "subsample": 0.8}
    assert list(first["xgb_kwargs"].value) == ["learning_rate", "subsample"]
    assert (second["dataset"], second["n_estimators"], second["max_depth"]) == ("train", 50, 3)
    assert second["xgb_kwargs"].value == {}


@pytest.mark.parametrize("method, args, expected", [
    ("diagnose_slice_robustness", (None, "test", "quantile", 5, "MAE"),
     {"dataset": "test", "method": "quantile", "metric": "MAE"}),
    ("compare_slice_robustness", ("a", "test", "quantile"), {"features": "a", "metric": "quantile", "method": "uniform"}),
    ("compare_fairness", ("G", 0, "train"), {"favorable_label": 0, "dataset": "train", "metric": None}),
    ("interpret_pointwise_linear_fi", ("train", 5, False), {"dataset": "train", "sample_index": 5, "centered": False}),
    ("diagnose_reliability", (), {"train_dataset": "test", "test_dataset": "test", "test_size": 0.5, "alpha": 0.1,
                                  "max_depth": 5, "width_threshold": 0.1, "random_state": 0}),
])
def test_positional_binding(recorded, method, args, expected):
    suite, engines, _ = recorded
    getattr(suite, method)(*args)
    kwargs = engines[METHODS[method][0]].calls[0][2]
    assert {k: kwargs[k] for k in expected} == expected


@pytest.mark.parametrize("method, kwargs, name", [
    ("diagnose_resid_cluster", {"alpha": 1}, "alpha"),
    ("diagnose_robustness", {"threshold": 1}, "threshold"),
    ("diagnose_reliability", {"test_size": 1, "alpha": True}, "test_size"),
    ("compare_reliability", {"test_size": 1}, "test_size"),
    ("compare_slice_reliability", {"features": "a", "alpha": 0}, "alpha"),
])
def test_float_arguments_arrive_as_floats(recorded, method, kwargs, name):
    suite, engines, _ = recorded
    getattr(suite, method)(**kwargs)
    value = engines[METHODS[method][0]].calls[0][2][name]
    assert type(value) is float and value == float(kwargs[name])


def test_real_hash_list_dict_gives_hashable_equal_values(full_suite, monkeypatch):
    engine = RecordingEngine()
    monkeypatch.setattr(full_suite, ENGINE_ATTR["diagnose"], engine)
    full_suite.diagnose_slice_overfit(features=["a", "b"], bins={"a": [1, 2]})
    kwargs = engine.calls[0][2]
    assert kwargs["features"] == ["a", "b"] and kwargs["bins"] == {"a": [1, 2]}
    hash(kwargs["features"]), hash(kwargs["bins"])


# ---------------------------------------------------------------- type checks

# The declared types that are enforced: s exactly str, i exactly int, t exactly tuple
# (None only where the default is None), f converted to float.  Every other
# parameter is forwarded as given.
_RC = "dataset s response_type s metric s n_clusters i cluster_method s sample_size i rf_n_estimators i " \
      "rf_max_depth i random_state i n_repeats i perturb_method s alpha f"
TYPED = {m: dict(zip(text.split()[::2], text.split()[1::2])) for m, text in {
    "explain_pfi": "dataset s sample_size i n_repeats i random_state i",
    "explain_hstatistic": "dataset s sample_size i percentiles t grid_resolution i response_method s random_state i",
    "explain_pdp": "dataset s sample_size i percentiles t grid_resolution i response_method s random_state i",
    "explain_ale": "dataset s sample_size i grid_resolution i response_method s random_state i",
    "explain_lime": "dataset s sample_index i random_state i",
    "explain_shap": "dataset s sample_index i baseline_dataset s baseline_sample_index i baseline_sample_size i "
                    "random_state i",
    "diagnose_accuracy_table": "train_dataset s test_dataset s",
    "diagnose_residual_analysis": "features s dataset s sample_size i random_state i",
    "diagnose_resid_interpret": "dataset s n_estimators i max_depth i",
    "diagnose_resid_cluster": _RC,
    "diagnose_slicing_accuracy": "dataset s metric s method s n_estimators i",
    "diagnose_slice_overfit": "train_dataset s test_dataset s metric s method s n_estimators i",
    "diagnose_slice_reliability": "train_dataset s test_dataset s test_size f method s n_estimators i metric s "
                                  "alpha f max_depth i random_state i",
    "diagnose_slice_robustness": "dataset s method s metric s n_estimators i n_repeats i perturb_method s "
                                 "random_state i",
    "diagnose_slice_fairness": "favorable_label i dataset s metric s method s n_estimators i",
    "diagnose_robustness": "dataset s threshold f metric s n_repeats i perturb_method s random_state i",
    "diagnose_reliability": "train_dataset s test_dataset s test_size f alpha f max_depth i width_threshold f "
                            "random_state i",
    "diagnose_resilience": "dataset s method s metric s alphas t n_clusters i random_state i",
    "diagnose_fairness": "favorable_label i dataset s metric s",
    "diagnose_mitigate_unfair_thresholds": "favorable_label i dataset s metric s performance_metric s",
    "diagnose_mitigate_unfair_bins": "favorable_label i dataset s metric s performance_metric s binning_method s",
    "compare_accuracy_table": "train_dataset s test_dataset s",
    "compare_slicing_accuracy": "features s dataset s metric s method s n_estimators i",
    "compare_slice_overfit": "features s train_dataset s test_dataset s metric s method s n_estimators i",
    "compare_slice_reliability": "features s train_dataset s test_dataset s test_size f method s n_estimators i "
                                 "metric s alpha f max_depth i random_state i",
    "compare_slice_robustness": "features s dataset s metric s method s n_estimators i n_repeats i "
                                "perturb_method s random_state i",
    "compare_slice_fairness": "features s favorable_label i dataset s metric s method s n_estimators i",
    "compare_robustness": "dataset s metric s n_repeats i perturb_method s random_state i",
    "compare_reliability": "train_dataset s test_dataset s test_size f alpha f max_depth i random_state i",
    "compare_resilience": "dataset s method s metric s alphas t n_clusters i random_state i",
    "compare_resid_cluster": _RC,
    "compare_fairness": "favorable_label i dataset s metric s",
    "get_main_effects": "", "get_interactions": "", "interpret_coef": "", "interpret_global_tree": "",
    "interpret_effects": "dataset s grid_size i",
    "interpret_ei": "dataset s", "interpret_fi": "dataset s", "interpret_llm_digest": "dataset s",
    "interpret_llm_pc": "dataset s",
    "interpret_pointwise_ei": "dataset s sample_index i",
    "interpret_pointwise_fi": "dataset s sample_index i",
    "interpret_pointwise_linear_fi": "dataset s sample_index i",
    "interpret_llm_profile": "feature s dataset s", "interpret_llm_violin": "feature s dataset s",
    "interpret_local_tree": "dataset s sample_index i", "interpret_local_moe_weights": "dataset s sample_index i",
    "interpret_effects_moe_average": "dataset s grid_size i sample_size n random_state i",
    "interpret_moe_cluster_analysis": "dataset s metric s",
}.items()}
# "n": an int or None
WRONG = {"s": (1, "str", "int"), "i": (True, "int", "bool"), "n": (True, "int", "bool"), "t": ([0, 1], "tuple", "list")}


@pytest.mark.parametrize("method", list(METHODS))
def test_declared_types_are_enforced(recorded, method):
    suite, engines, _ = recorded
    call = getattr(suite, method)
    base = required_args(method, {}, "a")
    defaults = dict(METHODS[method][1])
    assert set(TYPED[method]) <= set(defaults)
    for name, code in TYPED[method].items():
        if code == "f":
            call(**{**base, name: 1})
            value = engines[METHODS[method][0]].calls[-1][2][name]
            assert type(value) is float and value == 1.0
            with pytest.raises(TypeError, match="must be real number, not str"):
                call(**{**base, name: "1"})
            continue
        wrong, expected, got = WRONG[code]
        if code == "n":
            call(**{**base, name: None})
            assert engines[METHODS[method][0]].calls[-1][2][name] is None
        for value, got in [(wrong, got)] + ([] if defaults[name] is None or code == "n" else [(None, "NoneType")]):
            with pytest.raises(TypeError) as info:
                call(**{**base, name: value})
            assert str(info.value) == "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
    # Parameters not listed are forwarded whatever their value.
    for name in defaults:
        if name != XGB and name not in TYPED[method]:
            marker = object()
            call(**{**base, name: marker})
            forwarded = engines[METHODS[method][0]].calls[-1][2][name]
            assert marker in (forwarded, getattr(forwarded, "value", None))


TYPE_ERRORS = [
    ("explain_pfi", {"dataset": None}, "dataset", "str", "NoneType"),
    ("explain_pfi", {"sample_size": 5000.0}, "sample_size", "int", "float"),
    ("explain_pfi", {"random_state": True}, "random_state", "int", "bool"),
    ("explain_hstatistic", {"percentiles": [0, 1]}, "percentiles", "tuple", "list"),
    ("explain_pdp", {"percentiles": [0, 1]}, "percentiles", "tuple", "list"),
    ("explain_shap", {"baseline_sample_index": 3.0}, "baseline_sample_index", "int", "float"),
    ("diagnose_residual_analysis", {"features": ("a", "b")}, "features", "str", "tuple"),
    ("diagnose_resid_interpret", {"n_estimators": 100.0, "foo": [1]}, "n_estimators", "int", "float"),
    ("diagnose_resid_cluster", {"cluster_method": None}, "cluster_method", "str", "NoneType"),
    ("diagnose_slice_reliability", {"metric": None}, "metric", "str", "NoneType"),
    ("diagnose_slicing_accuracy", {"metric": "quantile", "method": 5}, "method", "str", "int"),
    ("diagnose_resilience", {"alphas": [0.1]}, "alphas", "tuple", "list"),
    ("diagnose_fairness", {"group_config": {}, "favorable_label": True}, "favorable_label", "int", "bool"),
    ("diagnose_slice_overfit", {"n_estimators": 1000.0}, "n_estimators", "int", "float"),
    ("compare_slicing_accuracy", {"features": ["a", "b"]}, "features", "str", "list"),
    ("compare_slicing_accuracy", {"features": ("a", "b")}, "features", "str", "tuple"),
    ("compare_slice_reliability", {"features": "a", "metric": None}, "metric", "str", "NoneType"),
    ("compare_reliability", {"max_depth": True}, "max_depth", "int", "bool"),
    ("compare_resid_cluster", {"sample_size": 2000.0}, "sample_size", "int", "float"),
    ("compare_resilience", {"alphas": [0.1]}, "alphas", "tuple", "list"),
    ("interpret_llm_profile", {"feature": 1, "dataset": None}, "feature", "str", "int"),
    ("interpret_moe_cluster_analysis", {"metric": 1}, "metric", "str", "int"),
    ("interpret_local_tree", {"sample_index": 1.0}, "sample_index", "int", "float"),
    ("interpret_effects_moe_average", {"features": "a", "sample_size": 50.0}, "sample_size", "int", "float"),
]


@pytest.mark.parametrize("method, kwargs, name, expected, got", TYPE_ERRORS)
def test_type_errors_come_before_the_guards(store, method, kwargs, name, expected, got):
    suite = WorkspaceVazuZovod(name="suite-empty")  # no dataset, model or models
    message = "Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got)
    with pytest.raises(TypeError) as info:
        getattr(suite, method)(**kwargs)
    assert str(info.value) == message


def test_numpy_integer_is_no_int(store):
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError, match=re.escape("(expected int, got numpy.int64)")):
        WorkspaceVazuZovod(name="suite-empty").explain_pfi(random_state=np.int64(0))


@pytest.mark.parametrize("method, kwargs", [
    ("diagnose_robustness", {"threshold": None}),
    ("diagnose_reliability", {"test_size": "0.5", "max_depth": True}),
    ("diagnose_slice_reliability", {"test_size": "0.5", "train_dataset": 1}),
    ("compare_reliability", {"test_size": "0.5"}),
    ("diagnose_resid_cluster", {"alpha": "x", "dataset": None}),
])
def test_float_conversion_fails_first(store, method, kwargs):
    with pytest.raises(TypeError, match="must be real number"):
        getattr(WorkspaceVazuZovod(name="suite-empty"), method)(**kwargs)


@pytest.mark.parametrize("method, args, kwargs", [
    ("compare_slicing_accuracy", (), {}),
    ("compare_slice_fairness", ({},), {}),
    ("diagnose_slice_fairness", (), {}),
    ("diagnose_fairness", (), {}),
    ("diagnose_mitigate_unfair_thresholds", (), {}),
    ("interpret_effects_moe_average", (), {}),
    ("get_main_effects", (1,), {}),
    ("interpret_global_tree", (), {"dataset": "test"}),
    ("explain_pfi", ("test", 1, 2, 3, 4), {}),
    ("explain_pfi", ("test",), {"dataset": "test"}),
])
def test_binding_errors(store, method, args, kwargs):
    with pytest.raises(TypeError, match=r"WorkspaceVazuZovod\.%s\(\)" % method):
        getattr(WorkspaceVazuZovod(name="suite-empty"), method)(*args, **kwargs)


# ---------------------------------------------------------------- guards


@pytest.fixture(scope="module")
def partial_suites(store, dataset, model):
    return {
        "nothing": WorkspaceVazuZovod(name="suite-empty"),
        "dataset": WorkspaceVazuZovod(dataset, name="suite-partial"),
        "model": WorkspaceVazuZovod(model=model, models=[model], name="suite-partial"),
        "dataset+models": WorkspaceVazuZovod(dataset, models=[model], name="suite-partial"),
    }


@pytest.mark.parametrize("method", list(METHODS))
def test_guards(partial_suites, method):
    args = required_args(method, {}, "a")
    compare = METHODS[method][0] == "compare"
    for given, suite in partial_suites.items():
        if compare and given == "dataset+models":
            # The comparison engine runs the test (which needs a real dataset).
            with pytest.raises(Exception) as info:
                getattr(suite, method)(**args)
            assert not isinstance(info.value, ComparisonNotEnable)
            assert method in AVAILABLE or isinstance(info.value, NotImplementedError)
            continue
        if compare:
            error, message = ComparisonNotEnable, NO_COMPARE
        elif given in ("nothing", "model"):
            error, message = EmptyDataset, EMPTY_DATASET
        else:
            error, message = EmptyModel, EMPTY_MODEL
        with pytest.raises(error) as info:
            getattr(suite, method)(**args)
        assert str(info.value) == message, given


def test_missing_comparer_error_has_the_failed_read_as_context(partial_suites):
    with pytest.raises(ComparisonNotEnable) as info:
        partial_suites["dataset"].compare_accuracy_table()
    assert isinstance(info.value.__context__, AttributeError)


def test_guard_failure_hashes_nothing(partial_suites, monkeypatch):
    hasher = HashRecorder()
    monkeypatch.setattr(wv, "hash_list_dict", hasher)
    with pytest.raises(EmptyModel):
        partial_suites["dataset"].diagnose_slice_overfit(features=["a"])
    with pytest.raises(ComparisonNotEnable):
        partial_suites["dataset"].compare_slice_fairness({}, "a")
    assert hasher.seen == []


def test_hash_failure_ends_the_call(full_suite, monkeypatch):
    engine = RecordingEngine()
    monkeypatch.setattr(full_suite, ENGINE_ATTR["diagnose"], engine)
    seen = []

    def failing(value):
        seen.append(value)
        if len(seen) == 2:
            raise RuntimeError("cannot hash")
        return value

    monkeypatch.setattr(wv, "hash_list_dict", failing)
    with pytest.raises(RuntimeError, match="cannot hash"):
        full_suite.diagnose_slice_robustness(features="a", bins=5, perturb_features="p", noise_levels=0.2)
    assert seen == ["a", 5] and engine.calls == []


# ---------------------------------------------------------------- engines


@pytest.fixture
def recording_engine_classes(monkeypatch):
    """Replaces the four engine classes of the module by recording ones."""
    built = []

    def make(family):
        class Engine(RecordingEngine):
            def __init__(self, *args):
                super().__init__(*args)
                built.append((family, self))
        return Engine

    for family, cls in [("explain", "Explainer"), ("diagnose", "Diagnoser"), ("interpret", "Interpreter"),
                        ("compare", "Comparer")]:
        monkeypatch.setattr(wv, cls, make(family))
    return built


def engines_of(suite):
    return {fam: getattr(suite, attr, None) for fam, attr in ENGINE_ATTR.items()}


@pytest.mark.parametrize("given, built", [
    ({}, []),
    ({"dataset": "D"}, []),
    ({"model": "M", "models": ["M"]}, []),
    ({"dataset": "D", "model": "M"}, ["explain", "diagnose", "interpret"]),
    ({"dataset": "D", "models": []}, ["compare"]),
    ({"dataset": "D", "model": "M", "models": ["M"]}, ["explain", "diagnose", "interpret", "compare"]),
])
def test_construction_builds_the_engines_its_arguments_allow(store, recording_engine_classes, given, built):
    suite = WorkspaceVazuZovod(name="suite-engines", **given)
    assert [fam for fam, _ in recording_engine_classes] == built
    for fam, engine in recording_engine_classes:
        second = given["models"] if fam == "compare" else given["model"]
        assert engine.args[0] == "D" and engine.args[1] is second
    assert [f for f, e in engines_of(suite).items() if e is not None] == sorted(built, key=list(ENGINE_ATTR).index)


def test_set_dataset_and_set_model_rebuild_the_engines(store, recording_engine_classes):
    suite = WorkspaceVazuZovod(models=["A", "B"], name="suite-engines")
    assert recording_engine_classes == [] and suite.get_dataset() is None and suite.get_model() is None
    assert suite.set_dataset("D") is None
    assert [f for f, _ in recording_engine_classes] == ["compare"]
    suite.set_model("M")
    assert [f for f, _ in recording_engine_classes][1:] == ["explain", "diagnose", "interpret", "compare"]
    assert suite.get_dataset() == "D" and suite.get_model() == "M"
    before = engines_of(suite)

    # A model of None rebuilds only the comparison engine; the others stay.
    suite.set_model(None)
    after = engines_of(suite)
    assert all(after[f] is before[f] for f in ("explain", "diagnose", "interpret"))
    assert after["compare"] is not before["compare"] and after["compare"].args == ("D", ["A", "B"])
    with pytest.raises(EmptyModel):
        suite.explain_pfi()
    suite.compare_accuracy_table()

    # A dataset of None rebuilds nothing: comparisons keep running on the old engine.
    suite.set_dataset(None)
    assert engines_of(suite) == after
    with pytest.raises(EmptyDataset):
        suite.explain_pfi()
    assert suite.compare_reliability() is after["compare"].result


def test_engine_construction_error_propagates(store, recording_engine_classes, monkeypatch):
    suite = WorkspaceVazuZovod("D", "M", name="suite-engines")
    old = engines_of(suite)

    class Broken:
        def __init__(self, *args):
            raise ValueError("broken engine")

    monkeypatch.setattr(wv, "Diagnoser", Broken)
    with pytest.raises(ValueError, match="broken engine"):
        suite.set_model("N")
    now = engines_of(suite)
    assert suite.get_model() == "N"
    assert now["explain"] is not old["explain"] and now["explain"].args == ("D", "N")
    assert now["diagnose"] is old["diagnose"] and now["interpret"] is old["interpret"]
    with pytest.raises(ValueError, match="broken engine"):
        WorkspaceVazuZovod("D", "M", name="suite-engines")


# ---------------------------------------------------------------- the real engines


class RecordingTest:
    """Stands in for a test class inside an engine module."""
    built = []

    def __init__(self, dataset, model):
        self.dataset, self.model, self.calls = dataset, model, []
        RecordingTest.built.append(self)

    def run(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self


ENGINE_MODULES = {"explain": "velkor.vazuzovod.explain.base", "diagnose": "velkor.vazuzovod.diagnose.base",
                  "compare": "velkor.vazuzovod.compare.base"}


# Tests whose run is available (their own test modules run them end to end).
AVAILABLE = {"diagnose_accuracy_table", "diagnose_residual_analysis", "diagnose_slicing_accuracy",
             "diagnose_slice_overfit", "diagnose_slice_reliability", "diagnose_slice_robustness", "diagnose_robustness",
             "diagnose_reliability", "diagnose_resilience", "compare_accuracy_table", "compare_slicing_accuracy",
             "compare_slice_overfit", "compare_slice_reliability", "compare_slice_robustness", "compare_robustness",
             "compare_reliability", "compare_resilience",
             "diagnose_slice_fairness", "diagnose_fairness",
             "diagnose_mitigate_unfair_thresholds", "diagnose_mitigate_unfair_bins", "diagnose_resid_interpret",
             "diagnose_resid_cluster", "compare_fairness", "compare_slice_fairness", "compare_resid_cluster"}


@pytest.mark.parametrize("method", [m for m in METHODS if METHODS[m][0] != "interpret"])
def test_engine_runs_the_documented_test(full_suite, dataset, model, monkeypatch, method):
    family, params, _, _ = METHODS[method]
    cls, run = doc_source(method)
    group_config = {"g": {}}
    args = required_args(method, group_config, "a")
    # With the package's test classes the engine reaches the named test's run
    # (the explanation tests run in tests/test_explainers.py).
    if family != "explain" and method not in AVAILABLE:
        with pytest.raises(NotImplementedError, match=r"^%s\.run is not available" % cls.__name__):
            getattr(full_suite, method)(**args)

    # The test is built on the suite's dataset and model (models) and runs with the forwarded keywords.
    RecordingTest.built = []
    monkeypatch.setattr(importlib.import_module(ENGINE_MODULES[family]), cls.__name__, RecordingTest)
    result = getattr(full_suite, method)(**args)
    (test,) = RecordingTest.built
    assert result is test and test.dataset is dataset
    assert test.model is (full_suite._WorkspaceVazuZovod__models if family == "compare" else model)
    (call_args, kwargs), = test.calls
    expected = {n: d for n, d in params if n != XGB}
    expected.update({k: v for k, v in args.items()})
    if method == "diagnose_mitigate_unfair_thresholds":
        del expected["proba_cutoff"]  # the test's own grid of cut-offs applies
    assert call_args == () and sorted(kwargs) == sorted(expected)
    for name, value in expected.items():
        assert kwargs[name] == value, name


def test_diagnoser_hands_extra_keywords_and_cutoffs_to_the_tests(full_suite, monkeypatch):
    module = importlib.import_module("velkor.vazuzovod.diagnose.base")
    monkeypatch.setattr(module, "ResidInterpret", RecordingTest)
    monkeypatch.setattr(module, "MitigateUnFairThresholds", RecordingTest)
    RecordingTest.built = []
    full_suite.diagnose_resid_interpret("train", learning_rate=0.1, subsample=[1, 2])
    full_suite.diagnose_mitigate_unfair_thresholds({}, proba_cutoff=(0.2, 0.5))
    interpret, thresholds = RecordingTest.built
    assert interpret.calls[0][1] == {"dataset": "train", "n_estimators": 100, "max_depth": 2,
                                     "learning_rate": 0.1, "subsample": [1, 2]}
    assert thresholds.calls[0][1]["proba_cutoff"] == (0.2, 0.5)


class Host:
    """An interpreter stand-in offering every topic method."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if not (name.startswith("run_") or name.startswith("get_")):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return (name, kwargs)

        return method


class InterpretableModel:
    name = "interpretable"

    def __init__(self):
        self.hosts = []

    def interpret(self, dataset):
        self.hosts.append((dataset, Host()))
        return self.hosts[-1][1]


@pytest.mark.parametrize("method", [m for m in METHODS if METHODS[m][0] == "interpret"])
def test_interpreter_runs_the_topic_method_of_the_models_interpreter(store, dataset, method):
    model = InterpretableModel()
    suite = WorkspaceVazuZovod(dataset, model, name="suite-interpret")
    args = required_args(method, None, ("a",))
    topic = METHODS[method][3][2]
    name, kwargs = getattr(suite, method)(**args)
    assert name == topic
    expected = {n: d for n, d in METHODS[method][1]}
    expected.update(args)
    assert kwargs == expected
    (seen_dataset, host), = model.hosts
    assert seen_dataset is dataset and host.calls == [(topic, (), kwargs)]


def test_interpreter_of_mixture_of_experts_models(store, dataset):
    class VkMoERegressor:
        name = "moe"
        estimators_ = {2: InterpretableModel(), 0: InterpretableModel()}

    model = VkMoERegressor()
    suite = WorkspaceVazuZovod(dataset, model, name="suite-interpret")
    # The mixture's own tests read the dataset's features and the model's gate, which these
    # stand-ins lack: the engine reached them.
    with pytest.raises(AttributeError):
        suite.interpret_effects_moe_average(("a",))
    with pytest.raises(AttributeError):
        suite.interpret_moe_cluster_analysis()
    # Every expert handed itself to its interpreter, once per call.
    assert [len(e.hosts) for e in model.estimators_.values()] == [2, 2]
    with pytest.raises(ValueError, match="interpret_coef is not available for this model"):
        suite.interpret_coef()


def test_interpreter_refuses_models_without_interpreter(store, dataset):
    suite = WorkspaceVazuZovod(dataset, SimpleNamespace(name="plain"), name="suite-interpret")
    with pytest.raises(ValueError, match="'SimpleNamespace' cannot be interpreted"):
        suite.interpret_fi()

    class Limited:
        def run_fi(self, dataset):
            return "fi"

    suite.set_model(SimpleNamespace(name="limited", interpret=lambda dataset: Limited()))
    assert suite.interpret_fi() == "fi"
    with pytest.raises(ValueError, match="interpret_local_tree is not available for this model"):
        suite.interpret_local_tree()


# ---------------------------------------------------------------- construction and tracking store


def experiment(name):
    return MlflowClient().get_experiment_by_name(name)


def test_default_construction_binds_a_new_experiment(mlflow_home):
    suite = WorkspaceVazuZovod()
    assert suite.name == "vazuzovod" and suite.experiment_name == "vazuzovod"
    assert all(e is None for e in engines_of(suite).values())
    assert suite.mlflow_tag == "velkor-test" and isinstance(suite.mlflow_client, MlflowClient)
    assert mlflow.get_tracking_uri() == "sqlite:///%s/velkor.db" % mlflow_home
    found = experiment("vazuzovod")
    assert found.experiment_id == suite.experiment_id
    assert found.tags == {"type": "velkor-test", "register_purpose": "True"}
    assert found.artifact_location == "file://%s/mlruns/%s" % (mlflow_home, found.experiment_id)


def test_suite_repr_names_the_suite_its_dataset_and_models(store):
    ds = WorkspaceDataset("credit")
    model = SimpleNamespace(name="XGB")
    assert repr(WorkspaceVazuZovod(name="credit-tests")) == (
        "WorkspaceVazuZovod(name='credit-tests', dataset=None, model=None, models=None)")
    suite = WorkspaceVazuZovod(ds, model, models=[model, object()], name="credit-tests")
    assert repr(suite) == ("WorkspaceVazuZovod(name='credit-tests', dataset='credit', model='XGB', "
                           "models=['XGB', 'object'])")


def test_package_offers_its_lazy_exports_to_dir_and_completion():
    import subprocess
    import sys
    code = "import velkor; print(sorted(n for n in dir(velkor) if not n.startswith('_')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "'DataSet'" in out and "'VazuZovod'" in out  # before either was ever used


def test_suites_of_one_name_share_the_experiment(mlflow_home):
    client = MlflowClient(tracking_uri="sqlite:///%s/velkor.db" % mlflow_home)
    other_id = client.create_experiment("shared", tags={"owner": "someone"})  # not a test-suite experiment
    first = WorkspaceVazuZovod(name="shared")
    second = WorkspaceVazuZovod(name="shared")
    assert first.experiment_id == second.experiment_id == other_id
    assert experiment("shared").tags == {"owner": "someone"}  # reused as it is
    with mlflow.start_run() as run:  # the reused experiment became the active one
        assert run.info.experiment_id == other_id
    assert len(client.search_experiments(filter_string="name = 'shared'")) == 1


def test_generated_names(store):
    first, second = WorkspaceVazuZovod(name=None), WorkspaceVazuZovod(None, None, None, None)
    assert first.name is None
    assert re.fullmatch(r"vazuzovod-[0-9a-f]{8}", first.experiment_name)
    assert first.experiment_name != second.experiment_name
    assert experiment(first.experiment_name).experiment_id == first.experiment_id


def test_positional_construction(store, recording_engine_classes):
    models = ["A"]
    suite = WorkspaceVazuZovod("D", "M", models, "suite-positional")
    assert (suite.get_dataset(), suite.get_model(), suite.name) == ("D", "M", "suite-positional")
    assert suite._WorkspaceVazuZovod__models is models
    assert engines_of(suite)["compare"].args[1] is models


class StrName(str):
    pass


class ListModels(list):
    pass


@pytest.mark.parametrize("kwargs, message", [
    ({"models": ("A", "B")}, "Argument 'models' has incorrect type (expected list, got tuple)"),
    ({"models": ListModels(["A"])}, "Argument 'models' has incorrect type (expected list, got ListModels)"),
    ({"name": 1}, "Argument 'name' has incorrect type (expected str, got int)"),
    ({"name": StrName("x")}, "Argument 'name' has incorrect type (expected str, got StrName)"),
    ({"models": "A", "name": 1}, "Argument 'models' has incorrect type (expected list, got str)"),
])
def test_construction_type_errors_touch_nothing(mlflow_home, recording_engine_classes, kwargs, message):
    with pytest.raises(TypeError) as info:
        WorkspaceVazuZovod("D", "M", **kwargs)
    assert str(info.value) == message
    assert recording_engine_classes == [] and not (mlflow_home / "velkor.db").exists()


@pytest.mark.parametrize("args, kwargs", [
    (("D", "M", [], "n", "extra"), {}),
    ((), {"unknown": 1}),
    (("D",), {"dataset": "D"}),
])
def test_construction_binding_errors(args, kwargs):
    with pytest.raises(TypeError, match=r"__init__\(\)"):
        WorkspaceVazuZovod(*args, **kwargs)


def test_engine_failure_leaves_the_store_untouched(mlflow_home, monkeypatch):
    class Broken:
        def __init__(self, *args):
            raise RuntimeError("no engine")

    monkeypatch.setattr(wv, "Comparer", Broken)
    with pytest.raises(RuntimeError, match="no engine"):
        WorkspaceVazuZovod("D", models=["A"], name="never")
    assert not (mlflow_home / "velkor.db").exists()


def test_empty_model_list_enables_comparisons(store, recording_engine_classes):
    suite = WorkspaceVazuZovod("D", models=[], name="suite-engines")
    assert engines_of(suite)["compare"].args == ("D", [])
    assert suite.compare_accuracy_table() is engines_of(suite)["compare"].result


def test_accessor_signatures_and_docs():
    for name, params in [("get_dataset", ["self"]), ("set_dataset", ["self", "dataset"]),
                         ("get_model", ["self"]), ("set_model", ["self", "model"]),
                         ("_setup", ["self"]), ("_validate", ["self"])]:
        func = getattr(WorkspaceVazuZovod, name)
        assert list(inspect.signature(func).parameters) == params
    assert WorkspaceVazuZovod.set_model.__doc__.startswith("Set the model")
    assert WorkspaceVazuZovod.__init__.__doc__ is None
    assert WorkspaceVazuZovod.__doc__.startswith(
        "A comprehensive model evaluation and analysis toolkit that provides methods for explaining, "
        "diagnosing, comparing, and interpreting machine learning models.")
    assert WorkspaceVazuZovod.__bases__ == (object,)
    assert velkor.VazuZovod is WorkspaceVazuZovod  # the package's top-level name
    sig = inspect.signature(WorkspaceVazuZovod)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("dataset", None), ("model", None), ("models", None), ("name", "vazuzovod")]
