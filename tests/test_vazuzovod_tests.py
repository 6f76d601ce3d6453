"""The test classes, interpreters and interpretation mix-ins behind the suite's
engines: construction, keys, declared `run` signatures, and the shared base."""
import importlib
import inspect

import pytest

import velkor.vazuzovod.base as test_base
from velkor.vazuzovod.utils.slice_base import SlicingTestBase
from velkor.vazuzovod.workspace_vazuzovod import WorkspaceVazuZovod

# class -> (module under velkor.vazuzovod, key, display name, suite method whose keywords `run` takes)
TESTS = {
    "PFIExplainer": ("explain.pfi", "explain_pfi", None),
    "HStatistics": ("explain.hstatistic", "explain_hstatistic", None),
    "PDPExplainer": ("explain.pdp", "explain_pdp", None),
    "ALEExplainer": ("explain.ale", "explain_ale", None),
    "LIMEExplainer": ("explain.lime", "explain_lime", None),
    "SHAPExplainer": ("explain.shap", "explain_shap", None),
    "AccuracyTable": ("diagnose.accuracy", "diagnose_accuracy_table", None),
    "ResidualAnalysis": ("diagnose.residual", "diagnose_residual_analysis", None),
    "ResidInterpret": ("diagnose.resid_interpret", "diagnose_resid_interpret", "Residual Interpretation"),
    "ResidClusterTest": ("diagnose.resid_cluster", "diagnose_resid_cluster", None),
    "SlicingAccuracy": ("diagnose.slicing_accuracy", "diagnose_slicing_accuracy", "Slicing Accuracy Test"),
    "SliceOverfit": ("diagnose.slice_overfit", "diagnose_slice_overfit", "Slicing Overfit Test"),
    "SliceReliability": ("diagnose.slice_reliability", "diagnose_slice_reliability", "Slicing Reliability Test"),
    "SliceRobustness": ("diagnose.slice_robustness", "diagnose_slice_robustness", "Slicing Robustness Test"),
    "SliceFairness": ("diagnose.slice_fairness", "diagnose_slice_fairness", "Slicing Fairness Test"),
    "RobustnessTest": ("diagnose.robustness", "diagnose_robustness", None),
    "ReliabilityTest": ("diagnose.reliability", "diagnose_reliability", None),
    "ResilienceTest": ("diagnose.resilience", "diagnose_resilience", None),
    "FairnessTest": ("diagnose.fairness", "diagnose_fairness", None),
    "MitigateUnFairThresholds": ("diagnose.mitigate_unfair_thresholds", "diagnose_mitigate_unfair_thresholds", None),
    "MitigateUnFairBins": ("diagnose.mitigate_unfair_bins", "diagnose_mitigate_unfair_bins", None),
    "CompareAccuracyTable": ("compare.accuracy", "compare_accuracy_table", None),
    "CompareSlicingAccuracy": ("compare.slicing_accuracy", "compare_slicing_accuracy", "Slicing Accuracy Comparison"),
    "CompareSliceOverfit": ("compare.slice_overfit", "compare_slice_overfit", "Slicing Overfit Comparison"),
    "CompareSliceReliability": ("compare.slice_reliability", "compare_slice_reliability",
                                "Slicing Reliability Comparison"),
    "CompareSliceRobustness": ("compare.slice_robustness", "compare_slice_robustness",
                               "Slicing Robustness Comparison"),
    "CompareSliceFairness": ("compare.slice_fairness", "compare_slice_fairness", "Slicing Fairness Comparison"),
    "CompareRobustness": ("compare.robustness", "compare_robustness", None),
    "CompareReliability": ("compare.reliability", "compare_reliability", None),
    "CompareResilience": ("compare.resilience", "compare_resilience", None),
    "CompareResidCluster": ("compare.resid_cluster", "compare_resid_cluster", None),
    "CompareFairness": ("compare.fairness", "compare_fairness", None),
}

# Where a test's own `run` differs from the suite method that forwards to it.
RUN_DIFFERENCES = {
    "ALEExplainer": {"features": inspect.Parameter.empty},  # required on the test
    "MitigateUnFairThresholds": {"proba_cutoff": 20},  # the test's own grid of cut-offs
}


# Tests whose run is available (their own test modules run them end to end:
# tests/test_explainers.py and the slicing tests), and tests on another base
# than TestBase.
BASES = {name: SlicingTestBase for name in ["SlicingAccuracy", "SliceOverfit", "SliceReliability", "SliceRobustness",
                                            "CompareSlicingAccuracy", "CompareSliceOverfit",
                                            "CompareSliceReliability", "CompareSliceRobustness", "SliceFairness"]}


def load(module, name):
    return getattr(importlib.import_module("velkor.vazuzovod." + module), name)


def test_test_base():
    cls = test_base.TestBase
    assert cls.REGRESSION_METRIC_DEFAULT == "MSE" and cls.CLASSIFICATION_METRIC_DEFAULT == "AUC"
    base = test_base.TestBase(model="m", dataset="d")
    assert (base.dataset, base.model) == ("d", "m")


@pytest.mark.parametrize("name", list(TESTS))
def test_test_class(name):
    module, key, display = TESTS[name]
    cls = load(module, name)
    assert cls.__bases__ == (BASES.get(name, test_base.TestBase),) and cls.__module__ == "velkor.vazuzovod." + module
    models = ["a", "b"]
    test = cls("data", models)
    assert (test.dataset, test.model, test.key) == ("data", models, key)
    assert getattr(test, "name", None) == display
    assert cls(model=1, dataset=2).dataset == 2
    assert list(inspect.signature(cls.__init__).parameters) == ["self", "dataset", "model"]

    # Its run takes the keywords of the suite method, with the suite's defaults
    # (where the test declares no other), and is documented.
    run = inspect.signature(cls.run).parameters
    suite = inspect.signature(getattr(WorkspaceVazuZovod, key)).parameters
    assert sorted(run) == sorted(suite)
    for p in suite.values():
        expected = RUN_DIFFERENCES.get(name, {}).get(p.name, p.default)
        assert run[p.name].default == expected and run[p.name].kind == p.kind, p.name
    doc = cls.run.__doc__
    assert "Parameters" in doc and "Returns" in doc and ('key : "%s"' % key) in doc


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "__init__() takes exactly 3 positional arguments (1 given)"),
    (("d",), {}, "__init__() takes exactly 3 positional arguments (2 given)"),
    (("d", "m", "x"), {}, "__init__() takes exactly 3 positional arguments (4 given)"),
    ((), {"dataset": "d"}, "__init__() takes exactly 3 positional arguments (1 given)"),
    (("d",), {"dataset": "d", "model": "m"}, "__init__() got multiple values for argument 'dataset'"),
    (("d", "m"), {"other": 1}, "__init__() got an unexpected keyword argument 'other'"),
])
def test_test_constructor_errors(args, kwargs, message):
    cls = load("diagnose.slice_overfit", "SliceOverfit")
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == message


def test_slice_robustness_takes_metric_before_method():
    params = list(inspect.signature(load("diagnose.slice_robustness", "SliceRobustness").run).parameters)
    assert params[1:5] == ["features", "dataset", "metric", "method"]


MIXINS = {
    "OverallEffects": ("interpret.fanova.overall_effects", [], "run_effects"),
    "GlobalEffectImportance": ("interpret.fanova.overall_ei", ["calculate_ei"], "run_ei"),
    "GlobalFeatureImportance": ("interpret.fanova.overall_fi", ["calculate_fi"], "run_fi"),
    "LocalFeatureImportance": ("interpret.fanova.pointwise_fi", ["calculate_pointwise_fi", "predict_main_effect"],
                               "run_pointwise_fi"),
    "LocalEffectImportance": ("interpret.fanova.pointwise_ei", ["calculate_pointwise_ei"], "run_pointwise_ei"),
    "LocalLinearFeatureImportance": ("interpret.fanova.pointwise_linear_fi", ["calculate_pointwise_linear_fi"],
                                     "run_pointwise_linear_fi"),
    "LLMDigest": ("interpret.kalindra.llm_digest", [], "run_llm_digest"),
}


@pytest.mark.parametrize("name", list(MIXINS))
def test_interpretation_mixin(name):
    module, primitives, run = MIXINS[name]
    cls = load(module, name)
    assert cls.__bases__ == (object,) and type(cls) is type
    mixin = cls()  # the abstract marks document the host's obligation only
    for primitive in primitives:
        assert getattr(cls, primitive).__isabstractmethod__ is True
        assert getattr(mixin, primitive)(X=None) is None
    assert inspect.signature(getattr(cls, run)).parameters["dataset"].default == "test"


@pytest.mark.parametrize("module, name, bases, topics", [
    ("interpret.fanova.base", "InterpretFANOVA",
     ["OverallEffects", "GlobalEffectImportance", "GlobalFeatureImportance", "LocalFeatureImportance",
      "LocalEffectImportance"], ["get_main_effects", "get_interactions", "run_effects", "run_pointwise_ei"]),
    ("interpret.kalindra.base", "InterpretReLUDNN", ["LLMDigest", "LocalLinearFeatureImportance"],
     ["run_llm_digest", "run_llm_pc", "run_llm_profile", "run_llm_violin", "run_pointwise_linear_fi"]),
    # The interpreters' views are tested in test_interpreters.py and test_fanova_views.py.
    ("interpret.lin_model.base", "InterpretLinModel", ["InterpretFANOVA", "LocalLinearFeatureImportance"],
     ["get_main_effects", "run_effects", "run_pointwise_linear_fi"]),
])
def test_interpreters(module, name, bases, topics):
    cls = load(module, name)
    assert [b.__name__ for b in cls.__bases__] == (bases or ["object"])
    host = cls(model="m", dataset="d")
    assert (host.model, host.dataset) == ("m", "d")
    for topic in topics:
        assert getattr(cls, topic).__doc__


def test_mixture_of_experts_interpreter_builds_one_interpreter_per_expert():
    cls = load("interpret.moe", "InterpretMoeFANOVA")
    assert cls.__bases__ == (test_base.TestBase,)

    class Expert:
        def __init__(self, tag):
            self.tag = tag

        def interpret(self, dataset):
            return (self.tag, dataset)

    class Model:
        estimators_ = {2: Expert("two"), 0: Expert("zero"), 1: Expert("one")}

    moe = cls("data", Model())
    interpreters = moe._InterpretMoeFANOVA__interpreter
    assert list(interpreters.items()) == [(2, ("two", "data")), (0, ("zero", "data")), (1, ("one", "data"))]
    assert cls("data", type("Empty", (), {"estimators_": {}})())._InterpretMoeFANOVA__interpreter == {}
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        cls("data", type("Unfitted", (), {"estimators_": None})())
    params = inspect.signature(cls.run_effects_moe_average).parameters
    assert list(params)[1:] == ["features", "dataset", "grid_size", "sample_size", "random_state"]
    assert params["features"].default is inspect.Parameter.empty
    assert list(inspect.signature(cls.run_cluster_analysis).parameters) == ["self", "dataset", "metric"]
