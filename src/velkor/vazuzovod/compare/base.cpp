// The compare engine of the test suite: runs the comparison tests on a list of models.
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
    m.attr("CompareAccuracyTable") = kit::import_attr("velkor.vazuzovod.compare.accuracy", "CompareAccuracyTable");
    m.attr("CompareSlicingAccuracy") = kit::import_attr("velkor.vazuzovod.compare.slicing_accuracy", "CompareSlicingAccuracy");
    m.attr("CompareSliceOverfit") = kit::import_attr("velkor.vazuzovod.compare.slice_overfit", "CompareSliceOverfit");
    m.attr("CompareSliceReliability") = kit::import_attr("velkor.vazuzovod.compare.slice_reliability", "CompareSliceReliability");
    m.attr("CompareSliceRobustness") = kit::import_attr("velkor.vazuzovod.compare.slice_robustness", "CompareSliceRobustness");
    m.attr("CompareSliceFairness") = kit::import_attr("velkor.vazuzovod.compare.slice_fairness", "CompareSliceFairness");
    m.attr("CompareRobustness") = kit::import_attr("velkor.vazuzovod.compare.robustness", "CompareRobustness");
    m.attr("CompareReliability") = kit::import_attr("velkor.vazuzovod.compare.reliability", "CompareReliability");
    m.attr("CompareResilience") = kit::import_attr("velkor.vazuzovod.compare.resilience", "CompareResilience");
    m.attr("CompareResidCluster") = kit::import_attr("velkor.vazuzovod.compare.resid_cluster", "CompareResidCluster");
    m.attr("CompareFairness") = kit::import_attr("velkor.vazuzovod.compare.fairness", "CompareFairness");

    handle module = m;
    kit::ClassBuilder b(m, "Comparer", {},
                        R"doc(The compare engine of the test suite.

Each method constructs the test of its name on the dataset and the list of models, runs it with
the keywords it receives and returns the test's result.

Parameters
----------
dataset : WorkspaceDataset
    The dataset the tests read.
models : list of ModelBase
    The models compared, in the order of comparison.
)doc");
    b.method("__init__", {arg("self"), arg("dataset").ann("WorkspaceDataset"), arg("models")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 nb::setattr(c.self(), "models", c["models"]);
                 return nb::none();
             });
    engine::test_method(b, module, "compare_accuracy_table", "CompareAccuracyTable",
        {kwonly("train_dataset", "train").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("Union[str, Tuple]")}, "models");
    engine::test_method(b, module, "compare_slicing_accuracy", "CompareSlicingAccuracy",
        {kwonly("features").ann("str"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]")}, "models");
    engine::test_method(b, module, "compare_slice_overfit", "CompareSliceOverfit",
        {kwonly("features").ann("str"),
          kwonly("train_dataset", "train").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]")}, "models");
    engine::test_method(b, module, "compare_slice_reliability", "CompareSliceReliability",
        {kwonly("features").ann("str"),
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
          kwonly("random_state", 0).ann("int")}, "models");
    engine::test_method(b, module, "compare_slice_robustness", "CompareSliceRobustness",
        {kwonly("features").ann("str"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]"),
          kwonly("n_repeats", 10).ann("int"),
          kwonly("perturb_features", nullptr).ann("Union[str, Tuple]"),
          kwonly("perturb_method", "normal").ann("str"),
          kwonly("noise_levels", 0.1).ann("Union[float, int]"),
          kwonly("random_state", 0).ann("int")}, "models");
    engine::test_method(b, module, "compare_slice_fairness", "CompareSliceFairness",
        {kwonly("group_config"),
          kwonly("features").ann("str"),
          kwonly("favorable_label", 1).ann("int"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]")}, "models");
    engine::test_method(b, module, "compare_robustness", "CompareRobustness",
        {kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("n_repeats", 10).ann("int"),
          kwonly("perturb_features", nullptr).ann("Union[str, Tuple]"),
          kwonly("perturb_method", "normal").ann("str"),
          kwonly("noise_levels", 0.1).ann("Union[float, int, Tuple]"),
          kwonly("random_state", 0).ann("int")}, "models");
    engine::test_method(b, module, "compare_reliability", "CompareReliability",
        {kwonly("train_dataset", "test").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("test_size", 0.5).ann("float"),
          kwonly("alpha", 0.1).ann("float"),
          kwonly("max_depth", 5).ann("int"),
          kwonly("random_state", 0).ann("int")}, "models");
    engine::test_method(b, module, "compare_resilience", "CompareResilience",
        {kwonly("dataset", "test").ann("str"),
          kwonly("method", "worst-sample").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("alphas", nullptr).ann("tuple"),
          kwonly("n_clusters", 10).ann("int"),
          kwonly("random_state", 0).ann("int")}, "models");
    engine::test_method(b, module, "compare_resid_cluster", "CompareResidCluster",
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
          kwonly("alpha", 0.1).ann("float")}, "models");
    engine::test_method(b, module, "compare_fairness", "CompareFairness",
        {kwonly("group_config"),
          kwonly("favorable_label", 1).ann("int"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("threshold", nullptr).ann("Union[float, int]")}, "models");
    b.finish();
}
