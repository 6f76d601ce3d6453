// The compare engine of the test suite: runs the comparison tests on a list of models.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using kit::kwonly;
using nb::handle;
using nb::object;

namespace {

// Calls `method` with the keywords as its only arguments.
object call_with(handle method, const nb::dict& kwargs) {
    PyObject* r = PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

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
    b.method_doc_from(
        "compare_accuracy_table", {arg("self"),
          kwonly("train_dataset", "train").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("Union[str, Tuple]")},
        [module](Call& c) -> object {
            object test = module.attr("CompareAccuracyTable")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareAccuracyTable").attr("run"));
    b.method_doc_from(
        "compare_slicing_accuracy", {arg("self"),
          kwonly("features").ann("str"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]")},
        [module](Call& c) -> object {
            object test = module.attr("CompareSlicingAccuracy")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareSlicingAccuracy").attr("run"));
    b.method_doc_from(
        "compare_slice_overfit", {arg("self"),
          kwonly("features").ann("str"),
          kwonly("train_dataset", "train").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]")},
        [module](Call& c) -> object {
            object test = module.attr("CompareSliceOverfit")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareSliceOverfit").attr("run"));
    b.method_doc_from(
        "compare_slice_reliability", {arg("self"),
          kwonly("features").ann("str"),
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
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("CompareSliceReliability")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareSliceReliability").attr("run"));
    b.method_doc_from(
        "compare_slice_robustness", {arg("self"),
          kwonly("features").ann("str"),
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
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("CompareSliceRobustness")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareSliceRobustness").attr("run"));
    b.method_doc_from(
        "compare_slice_fairness", {arg("self"),
          kwonly("group_config"),
          kwonly("features").ann("str"),
          kwonly("favorable_label", 1).ann("int"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("method", "uniform").ann("str"),
          kwonly("bins", 10).ann("Union[int, Dict]"),
          kwonly("n_estimators", 1000).ann("int"),
          kwonly("threshold", nullptr).ann("Union[float, int]")},
        [module](Call& c) -> object {
            object test = module.attr("CompareSliceFairness")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareSliceFairness").attr("run"));
    b.method_doc_from(
        "compare_robustness", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("n_repeats", 10).ann("int"),
          kwonly("perturb_features", nullptr).ann("Union[str, Tuple]"),
          kwonly("perturb_method", "normal").ann("str"),
          kwonly("noise_levels", 0.1).ann("Union[float, int, Tuple]"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("CompareRobustness")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareRobustness").attr("run"));
    b.method_doc_from(
        "compare_reliability", {arg("self"),
          kwonly("train_dataset", "test").ann("str"),
          kwonly("test_dataset", "test").ann("str"),
          kwonly("test_size", 0.5).ann("float"),
          kwonly("alpha", 0.1).ann("float"),
          kwonly("max_depth", 5).ann("int"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("CompareReliability")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareReliability").attr("run"));
    b.method_doc_from(
        "compare_resilience", {arg("self"),
          kwonly("dataset", "test").ann("str"),
          kwonly("method", "worst-sample").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("alphas", nullptr).ann("tuple"),
          kwonly("n_clusters", 10).ann("int"),
          kwonly("random_state", 0).ann("int")},
        [module](Call& c) -> object {
            object test = module.attr("CompareResilience")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareResilience").attr("run"));
    b.method_doc_from(
        "compare_resid_cluster", {arg("self"),
          kwonly("dataset", "test").ann("str"),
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
          kwonly("alpha", 0.1).ann("float")},
        [module](Call& c) -> object {
            object test = module.attr("CompareResidCluster")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareResidCluster").attr("run"));
    b.method_doc_from(
        "compare_fairness", {arg("self"),
          kwonly("group_config"),
          kwonly("favorable_label", 1).ann("int"),
          kwonly("dataset", "test").ann("str"),
          kwonly("metric", nullptr).ann("str"),
          kwonly("threshold", nullptr).ann("Union[float, int]")},
        [module](Call& c) -> object {
            object test = module.attr("CompareFairness")(c.self().attr("dataset"), c.self().attr("models"));
            return call_with(test.attr("run"), c.as_kwargs());
        },
        module.attr("CompareFairness").attr("run"));
    b.finish();
}
