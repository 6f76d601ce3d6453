// The diagnose engine of the test suite: runs the diagnosis tests on one model.
#include "../engine.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using kit::kwonly;
using nb::handle;
using nb::object;

using velkor::engine::call_with;
namespace engine = velkor::engine;

VELKOR_MODULE(base, m) {
    // The test classes, looked up among the module's globals at every call.
    m.attr("AccuracyTable") = kit::import_attr("velkor.vazuzovod.diagnose.accuracy", "AccuracyTable");
    m.attr("ResidualAnalysis") = kit::import_attr("velkor.vazuzovod.diagnose.residual", "ResidualAnalysis");
    m.attr("ResidInterpret") = kit::import_attr("velkor.vazuzovod.diagnose.resid_interpret", "ResidInterpret");
    m.attr("ResidClusterTest") = kit::import_attr("velkor.vazuzovod.diagnose.resid_cluster", "ResidClusterTest");
    m.attr("SlicingAccuracy") = kit::import_attr("velkor.vazuzovod.diagnose.slicing_accuracy", "SlicingAccuracy");
    m.attr("SliceOverfit") = kit::import_attr("velkor.vazuzovod.diagnose.slice_overfit", "SliceOverfit");
    m.attr("SliceReliability") = kit::import_attr("velkor.vazuzovod.diagnose.slice_reliability", "SliceReliability");
    m.attr("SliceRobustness") = kit::import_attr("velkor.vazuzovod.diagnose.slice_robustness", "SliceRobustness");
    m.attr("SliceFairness") = kit::import_attr("velkor.vazuzovod.diagnose.slice_fairness", "SliceFairness");
    m.attr("RobustnessTest") = kit::import_attr("velkor.vazuzovod.diagnose.robustness", "RobustnessTest");
    m.attr("ReliabilityTest") = kit::import_attr("velkor.vazuzovod.diagnose.reliability", "ReliabilityTest");
    m.attr("ResilienceTest") = kit::import_attr("velkor.vazuzovod.diagnose.resilience", "ResilienceTest");
    m.attr("FairnessTest") = kit::import_attr("velkor.vazuzovod.diagnose.fairness", "FairnessTest");
    m.attr("MitigateUnFairThresholds") = kit::import_attr("velkor.vazuzovod.diagnose.mitigate_unfair_thresholds", "MitigateUnFairThresholds");
    m.attr("MitigateUnFairBins") = kit::import_attr("velkor.vazuzovod.diagnose.mitigate_unfair_bins", "MitigateUnFairBins");

    handle module = m;
    kit::ClassBuilder b(m, "Diagnoser", {},
                        R"doc(The diagnose engine of the test suite.

Each method constructs the test of its name on the dataset and the model, runs it with
the keywords it receives and returns the test's result.

Parameters
----------
dataset : WorkspaceDataset
    The dataset the tests read.
model : ModelBase
    The model diagnosed.
)doc");
    b.method("__init__", {arg("self"), arg("dataset").ann("WorkspaceDataset"), arg("model")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 nb::setattr(c.self(), "model", c["model"]);
                 return nb::none();
             });
    engine::test_method(b, module, "diagnose_accuracy_table", "AccuracyTable",
        {kwonly("train_dataset", "train").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("Union[str, Tuple]")});
    engine::test_method(b, module, "diagnose_residual_analysis", "ResidualAnalysis",
        {kwonly("features", nullptr).ann("str"),
          kwonly("use_prediction", false).ann("bool"),
          kwonly("dataset", "test").ann("str"),
          kwonly("sample_size", 2000).ann("int"),
          kwonly("random_state", 0).ann("int")});
    b.method_doc_from(
        "diagnose_resid_interpret", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("n_estimators", 100).ann("int"),
          kwonly("max_depth", 2).ann("int"),
          kwonly("xgb_kwargs", nullptr)},
        [module](Call& c) -> object {
            // The extra keywords arrive gathered in one dict; the test takes them
            // as keywords of their own.
            object test = module.attr("ResidInterpret")(c.self().attr("dataset"), c.self().attr("model"));
            nb::dict kwargs;
            kwargs["dataset"] = c["dataset"];
            kwargs["n_estimators"] = c["n_estimators"];
            kwargs["max_depth"] = c["max_depth"];
            if (!c["xgb_kwargs"].is_none()) {
                for (handle item : c["xgb_kwargs"].attr("items")()) {
                    object k = item[0], v = item[1];
                    if (PyDict_Contains(kwargs.ptr(), k.ptr()) == 1)
                        kit::raise(PyExc_TypeError, "diagnose_resid_interpret() got multiple values for argument '" +
                                                        kit::str_of(k) + "'");
                    kwargs[k] = v;
                }
            }
            return call_with(test.attr("run"), kwargs);
        },
        module.attr("ResidInterpret").attr("run"));
    engine::test_method(b, module, "diagnose_resid_cluster", "ResidClusterTest",
        {kwonly("dataset", "test").ann("str"),
          kwonly("response_type", "abs_residual").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("n_clusters", 10).ann("int"),
          kwonly("cluster_method", "pam").ann("str"),
          kwonly("sample_size", 2000).ann("int"),
          kwonly("rf_n_estimators", 100).ann("int"),
          kwonly("rf_max_depth", 5).ann("int"),
          kwonly("random_state", 0).ann("int"),
          kwonly("n_repeats", 10).ann("int"),
          kwonly("perturb_features", nullptr).ann("Union[str, Tuple]"),
          kwonly("perturb_method", "normal").ann("str"),
          kwonly("noise_level", 0.1).ann("Union[float, int]"),
          kwonly("alpha", 0.1).ann("float")});
    engine::test_method(b, module, "diagnose_slicing_accuracy", "SlicingAccuracy",
        {kwonly("features", nullptr).ann("Union[str, Tuple]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]")});
    engine::test_method(b, module, "diagnose_slice_overfit", "SliceOverfit",
        {kwonly("features", nullptr).ann("Union[str, Tuple]"),
          kwonly("train_dataset", "train").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]")});
    engine::test_method(b, module, "diagnose_slice_reliability", "SliceReliability",
        {kwonly("features", nullptr).ann("Union[str, Tuple]"),
          kwonly("train_dataset", "test").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("test_size", 0.5).ann("float"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]"),
          kwonly("metric", "width").ann("str"),
          kwonly("alpha", 0.1).ann("float"),
          kwonly("max_depth", 5).ann("int"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "diagnose_slice_robustness", "SliceRobustness",
        {kwonly("features", nullptr).ann("Union[str, Tuple]"),
          kwonly("dataset", "test").ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]"),
          kwonly("n_repeats", 10).ann("int"),
          kwonly("perturb_features", nullptr).ann("Union[str, Tuple]"),
          kwonly("perturb_method", "normal").ann("str"),
          kwonly("noise_levels", 0.1).ann("Union[float, int]"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "diagnose_slice_fairness", "SliceFairness",
        {kwonly("group_config"),
          kwonly("features", nullptr).ann("Union[str, Tuple]"),
          kwonly("favorable_label", 1).ann("int"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]")});
    engine::test_method(b, module, "diagnose_robustness", "RobustnessTest",
        {kwonly("dataset", "test").ann("str"),
          kwonly("threshold", 0.1).ann("float"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("n_repeats", 10).ann("int"),
          kwonly("perturb_features", nullptr).ann("Union[str, Tuple]"),
          kwonly("perturb_method", "normal").ann("str"),
          kwonly("noise_levels", 0.1).ann("Union[float, int, Tuple]"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "diagnose_reliability", "ReliabilityTest",
        {kwonly("train_dataset", "test").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("test_size", 0.5).ann("float"),
          kwonly("alpha", 0.1).ann("float"),
          kwonly("max_depth", 5).ann("int"),
          kwonly("width_threshold", 0.1).ann("float"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "diagnose_resilience", "ResilienceTest",
        {kwonly("dataset", "test").ann("str"),
          kwonly("method", "worst-sample").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("alphas", nullptr).ann("tuple"),
          kwonly("n_clusters", 10).ann("int"),
          kwonly("random_state", 0).ann("int")});
    engine::test_method(b, module, "diagnose_fairness", "FairnessTest",
        {kwonly("group_config"),
          kwonly("favorable_label", 1).ann("int"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("threshold", nullptr).ann("Union[float, int]")});
    b.method_doc_from(
        "diagnose_mitigate_unfair_thresholds", {arg("self"),
          kwonly("group_config"),
          kwonly("favorable_label", 1).ann("int"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("performance_metric", nullptr).ann("str"),
          kwonly("proba_cutoff", nullptr).ann("Union[int, Tuple]")},
        [module](Call& c) -> object {
            // No cut-offs given: the test's own grid applies.
            object test = module.attr("MitigateUnFairThresholds")(c.self().attr("dataset"), c.self().attr("model"));
            nb::dict kwargs = c.as_kwargs();
            if (c["proba_cutoff"].is_none()) PyDict_DelItemString(kwargs.ptr(), "proba_cutoff");
            return call_with(test.attr("run"), kwargs);
        },
        module.attr("MitigateUnFairThresholds").attr("run"));
    engine::test_method(b, module, "diagnose_mitigate_unfair_bins", "MitigateUnFairBins",
        {kwonly("group_config"),
          kwonly("favorable_label", 1).ann("int"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("performance_metric", nullptr).ann("str"),
          kwonly("binning_features", nullptr).ann("Union[str, Tuple]"),
          kwonly("binning_method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]")});
    b.finish();
}
