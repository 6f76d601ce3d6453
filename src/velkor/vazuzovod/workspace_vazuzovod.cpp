// The test suite: the one object through which a dataset's models are
// explained, diagnosed, compared and interpreted.  It holds the dataset, the
// model and an optional list of models, builds the four test engines on them,
// guards every call against a missing dataset, model or model list, and
// forwards each test method by keyword to the engine method of the same name.
#include <velkor/kit.h>

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

enum class Family { Explain, Diagnose, Compare, Interpret };

// One public test method: its parameters after `self` (names, order,
// defaults, declared types), the arguments it passes through
// `hash_list_dict`, and the method whose documentation it carries.
struct TestMethod {
    const char* name;
    Family family;
    kit::Params params;
    std::vector<const char*> hashed;
    const char* doc_class;
    const char* doc_method;
};

std::vector<TestMethod> explain_methods() {
    return {
        {"explain_pfi", Family::Explain,
         {arg("dataset", "test").type("str"),
          arg("sample_size", 5000).type("int"),
          arg("n_repeats", 10).type("int"),
          arg("random_state", 0).type("int")},
         {}, "PFIExplainer", "run"},
        {"explain_hstatistic", Family::Explain,
         {arg("features", nullptr).type("Union[Tuple, List]"),
          arg("dataset", "test").type("str"),
          arg("sample_size", 5000).type("int"),
          arg("percentiles", nb::make_tuple(0, 1)).type("tuple"),
          arg("grid_resolution", 10).type("int"),
          arg("response_method", "auto").type("str"),
          arg("random_state", 0).type("int")},
         {}, "HStatistics", "run"},
        {"explain_pdp", Family::Explain,
         {arg("features", nullptr).type("Union[str, Tuple[str]]"),
          arg("dataset", "test").type("str"),
          arg("sample_size", 5000).type("int"),
          arg("percentiles", nb::make_tuple(0, 1)).type("tuple"),
          arg("grid_resolution", 20).type("int"),
          arg("response_method", "auto").type("str"),
          arg("random_state", 0).type("int")},
         {}, "PDPExplainer", "run"},
        {"explain_ale", Family::Explain,
         {arg("features", nullptr).type("Union[str, Tuple[str]]"),
          arg("dataset", "test").type("str"),
          arg("sample_size", 5000).type("int"),
          arg("grid_resolution", 20).type("int"),
          arg("response_method", "auto").type("str"),
          arg("random_state", 0).type("int")},
         {}, "ALEExplainer", "run"},
        {"explain_lime", Family::Explain,
         {arg("dataset", "test").type("str"),
          arg("sample_index", 0).type("int"),
          arg("centered", true).type("bool"),
          arg("random_state", 0).type("int")},
         {}, "LIMEExplainer", "run"},
        {"explain_shap", Family::Explain,
         {arg("dataset", "test").type("str"),
          arg("sample_index", 0).type("int"),
          arg("baseline_dataset", "train").type("str"),
          arg("baseline_sample_index", nullptr).type("int"),
          arg("baseline_sample_size", 500).type("int"),
          arg("random_state", 0).type("int")},
         {}, "SHAPExplainer", "run"},
    };
}

std::vector<TestMethod> diagnose_methods() {
    return {
        {"diagnose_accuracy_table", Family::Diagnose,
         {arg("train_dataset", "train").type("str"),
          arg("test_dataset", "test").type("str"),
          arg("metric", nullptr).type("Union[str, Tuple]")},
         {}, "AccuracyTable", "run"},
        {"diagnose_residual_analysis", Family::Diagnose,
         {arg("features", nullptr).type("str"),
          arg("use_prediction", false).type("bool"),
          arg("dataset", "test").type("str"),
          arg("sample_size", 2000).type("int"),
          arg("random_state", 0).type("int")},
         {}, "ResidualAnalysis", "run"},
        {"diagnose_resid_interpret", Family::Diagnose,
         {arg("dataset", "test").type("str"),
          arg("n_estimators", 100).type("int"),
          arg("max_depth", 2).type("int"),
          kit::varkw("xgb_kwargs")},
         {"xgb_kwargs"}, "ResidInterpret", "run"},
        {"diagnose_resid_cluster", Family::Diagnose,
         {arg("dataset", "test").type("str"),
          arg("response_type", "abs_residual").type("str"),
          arg("metric", nullptr).type("str"),
          arg("n_clusters", 10).type("int"),
          arg("cluster_method", "pam").type("str"),
          arg("sample_size", 2000).type("int"),
          arg("rf_n_estimators", 100).type("int"),
          arg("rf_max_depth", 5).type("int"),
          arg("random_state", 0).type("int"),
          arg("n_repeats", 10).type("int"),
          arg("perturb_features", nullptr).type("Union[str, Tuple]"),
          arg("perturb_method", "normal").type("str"),
          arg("noise_level", 0.1).type("Union[float, int]"),
          arg("alpha", 0.1).type("float")},
         {}, "ResidClusterTest", "run"},
        {"diagnose_slicing_accuracy", Family::Diagnose,
         {arg("features", nullptr).type("Union[str, Tuple]"),
          arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]")},
         {"features", "bins"}, "SlicingAccuracy", "run"},
        {"diagnose_slice_overfit", Family::Diagnose,
         {arg("features", nullptr).type("Union[str, Tuple]"),
          arg("train_dataset", "train").type("str"),
          arg("test_dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]")},
         {"features", "bins"}, "SliceOverfit", "run"},
        {"diagnose_slice_reliability", Family::Diagnose,
         {arg("features", nullptr).type("Union[str, Tuple]"),
          arg("train_dataset", "test").type("str"),
          arg("test_dataset", "test").type("str"),
          arg("test_size", 0.5).type("float"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]"),
          arg("metric", "width").type("str"),
          arg("alpha", 0.1).type("float"),
          arg("max_depth", 5).type("int"),
          arg("random_state", 0).type("int")},
         {"features", "bins"}, "SliceReliability", "run"},
        {"diagnose_slice_robustness", Family::Diagnose,
         {arg("features", nullptr).type("Union[str, Tuple]"),
          arg("dataset", "test").type("str"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("metric", nullptr).type("str"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]"),
          arg("n_repeats", 10).type("int"),
          arg("perturb_features", nullptr).type("Union[str, Tuple]"),
          arg("perturb_method", "normal").type("str"),
          arg("noise_levels", 0.1).type("Union[float, int]"),
          arg("random_state", 0).type("int")},
         {"features", "bins", "perturb_features", "noise_levels"}, "SliceRobustness", "run"},
        {"diagnose_slice_fairness", Family::Diagnose,
         {arg("group_config"),
          arg("features", nullptr).type("Union[str, Tuple]"),
          arg("favorable_label", 1).type("int"),
          arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]")},
         {"features", "group_config"}, "SliceFairness", "run"},
        {"diagnose_robustness", Family::Diagnose,
         {arg("dataset", "test").type("str"),
          arg("threshold", 0.1).type("float"),
          arg("metric", nullptr).type("str"),
          arg("n_repeats", 10).type("int"),
          arg("perturb_features", nullptr).type("Union[str, Tuple]"),
          arg("perturb_method", "normal").type("str"),
          arg("noise_levels", 0.1).type("Union[float, int, Tuple]"),
          arg("random_state", 0).type("int")},
         {"perturb_features", "noise_levels"}, "RobustnessTest", "run"},
        {"diagnose_reliability", Family::Diagnose,
         {arg("train_dataset", "test").type("str"),
          arg("test_dataset", "test").type("str"),
          arg("test_size", 0.5).type("float"),
          arg("alpha", 0.1).type("float"),
          arg("max_depth", 5).type("int"),
          arg("width_threshold", 0.1).type("float"),
          arg("random_state", 0).type("int")},
         {}, "ReliabilityTest", "run"},
        {"diagnose_resilience", Family::Diagnose,
         {arg("dataset", "test").type("str"),
          arg("method", "worst-sample").type("str"),
          arg("metric", nullptr).type("str"),
          arg("alphas", nullptr).type("tuple"),
          arg("n_clusters", 10).type("int"),
          arg("random_state", 0).type("int")},
         {}, "ResilienceTest", "run"},
        {"diagnose_fairness", Family::Diagnose,
         {arg("group_config"),
          arg("favorable_label", 1).type("int"),
          arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("threshold", nullptr).type("Union[float, int]")},
         {"group_config"}, "FairnessTest", "run"},
        {"diagnose_mitigate_unfair_thresholds", Family::Diagnose,
         {arg("group_config"),
          arg("favorable_label", 1).type("int"),
          arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("performance_metric", nullptr).type("str"),
          arg("proba_cutoff", nullptr).type("Union[int, Tuple]")},
         {"group_config", "proba_cutoff"}, "MitigateUnFairThresholds", "run"},
        {"diagnose_mitigate_unfair_bins", Family::Diagnose,
         {arg("group_config"),
          arg("favorable_label", 1).type("int"),
          arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("performance_metric", nullptr).type("str"),
          arg("binning_features", nullptr).type("Union[str, Tuple]"),
          arg("binning_method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]")},
         {"group_config", "bins"}, "MitigateUnFairBins", "run"},
    };
}

std::vector<TestMethod> compare_methods() {
    return {
        {"compare_accuracy_table", Family::Compare,
         {arg("train_dataset", "train").type("str"),
          arg("test_dataset", "test").type("str"),
          arg("metric", nullptr).type("Union[str, Tuple]")},
         {"metric"}, "CompareAccuracyTable", "run"},
        {"compare_slicing_accuracy", Family::Compare,
         {arg("features").type("str"),
          arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]")},
         {"bins"}, "CompareSlicingAccuracy", "run"},
        {"compare_slice_overfit", Family::Compare,
         {arg("features").type("str"),
          arg("train_dataset", "train").type("str"),
          arg("test_dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]")},
         {"bins"}, "CompareSliceOverfit", "run"},
        {"compare_slice_reliability", Family::Compare,
         {arg("features").type("str"),
          arg("train_dataset", "test").type("str"),
          arg("test_dataset", "test").type("str"),
          arg("test_size", 0.5).type("float"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]"),
          arg("metric", "width").type("str"),
          arg("alpha", 0.1).type("float"),
          arg("max_depth", 5).type("int"),
          arg("random_state", 0).type("int")},
         {"bins"}, "CompareSliceReliability", "run"},
        {"compare_slice_robustness", Family::Compare,
         {arg("features").type("str"),
          arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]"),
          arg("n_repeats", 10).type("int"),
          arg("perturb_features", nullptr).type("Union[str, Tuple]"),
          arg("perturb_method", "normal").type("str"),
          arg("noise_levels", 0.1).type("Union[float, int]"),
          arg("random_state", 0).type("int")},
         {"bins", "perturb_features", "noise_levels"}, "CompareSliceRobustness", "run"},
        {"compare_slice_fairness", Family::Compare,
         {arg("group_config"),
          arg("features").type("str"),
          arg("favorable_label", 1).type("int"),
          arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("method", "uniform").type("str"),
          arg("bins", 10).type("Union[int, Dict]"),
          arg("n_estimators", 1000).type("int"),
          arg("threshold", nullptr).type("Union[float, int]")},
         {"group_config", "bins"}, "CompareSliceFairness", "run"},
        {"compare_robustness", Family::Compare,
         {arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("n_repeats", 10).type("int"),
          arg("perturb_features", nullptr).type("Union[str, Tuple]"),
          arg("perturb_method", "normal").type("str"),
          arg("noise_levels", 0.1).type("Union[float, int, Tuple]"),
          arg("random_state", 0).type("int")},
         {"perturb_features", "noise_levels"}, "CompareRobustness", "run"},
        {"compare_reliability", Family::Compare,
         {arg("train_dataset", "test").type("str"),
          arg("test_dataset", "test").type("str"),
          arg("test_size", 0.5).type("float"),
          arg("alpha", 0.1).type("float"),
          arg("max_depth", 5).type("int"),
          arg("random_state", 0).type("int")},
         {}, "CompareReliability", "run"},
        {"compare_resilience", Family::Compare,
         {arg("dataset", "test").type("str"),
          arg("method", "worst-sample").type("str"),
          arg("metric", nullptr).type("str"),
          arg("alphas", nullptr).type("tuple"),
          arg("n_clusters", 10).type("int"),
          arg("random_state", 0).type("int")},
         {}, "CompareResilience", "run"},
        {"compare_resid_cluster", Family::Compare,
         {arg("dataset", "test").type("str"),
          arg("response_type", "abs_residual").type("str"),
          arg("metric", nullptr).type("str"),
          arg("n_clusters", 10).type("int"),
          arg("cluster_method", "pam").type("str"),
          arg("sample_size", 2000).type("int"),
          arg("rf_n_estimators", 100).type("int"),
          arg("rf_max_depth", 5).type("int"),
          arg("random_state", 0).type("int"),
          arg("n_repeats", 10).type("int"),
          arg("perturb_features", nullptr).type("Union[str, Tuple]"),
          arg("perturb_method", "normal").type("str"),
          arg("noise_level", 0.1).type("Union[float, int]"),
          arg("alpha", 0.1).type("float")},
         {}, "CompareResidCluster", "run"},
        {"compare_fairness", Family::Compare,
         {arg("group_config"),
          arg("favorable_label", 1).type("int"),
          arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str"),
          arg("threshold", nullptr).type("Union[float, int]")},
         {"group_config"}, "CompareFairness", "run"},
    };
}

std::vector<TestMethod> interpret_methods() {
    return {
        {"get_main_effects", Family::Interpret,
         {},
         {}, "InterpretFANOVA", "get_main_effects"},
        {"get_interactions", Family::Interpret,
         {},
         {}, "InterpretFANOVA", "get_interactions"},
        {"interpret_effects", Family::Interpret,
         {arg("features", nullptr).type("Union[str, Tuple]"),
          arg("dataset", "test").type("str"),
          arg("grid_size", 200).type("int")},
         {"features"}, "InterpretFANOVA", "run_effects"},
        {"interpret_ei", Family::Interpret,
         {arg("dataset", "test").type("str")},
         {}, "InterpretFANOVA", "run_ei"},
        {"interpret_pointwise_ei", Family::Interpret,
         {arg("dataset", "test").type("str"),
          arg("sample_index", 0).type("int")},
         {}, "InterpretFANOVA", "run_pointwise_ei"},
        {"interpret_coef", Family::Interpret,
         {arg("features", nullptr).type("Union[str, Tuple[str]]")},
         {"features"}, "InterpretLinModel", "run_coef"},
        {"interpret_fi", Family::Interpret,
         {arg("dataset", "test").type("str")},
         {}, "GlobalFeatureImportance", "run_fi"},
        {"interpret_pointwise_fi", Family::Interpret,
         {arg("dataset", "test").type("str"),
          arg("sample_index", 0).type("int"),
          arg("centered", true).type("bool")},
         {}, "LocalFeatureImportance", "run_pointwise_fi"},
        {"interpret_pointwise_linear_fi", Family::Interpret,
         {arg("dataset", "test").type("str"),
          arg("sample_index", 0).type("int"),
          arg("centered", true).type("bool")},
         {}, "LocalLinearFeatureImportance", "run_pointwise_linear_fi"},
        {"interpret_llm_digest", Family::Interpret,
         {arg("dataset", "test").type("str")},
         {}, "InterpretReLUDNN", "run_llm_digest"},
        {"interpret_llm_pc", Family::Interpret,
         {arg("dataset", "test").type("str")},
         {}, "InterpretReLUDNN", "run_llm_pc"},
        {"interpret_llm_profile", Family::Interpret,
         {arg("feature", nullptr).type("str"),
          arg("dataset", "test").type("str")},
         {}, "InterpretReLUDNN", "run_llm_profile"},
        {"interpret_llm_violin", Family::Interpret,
         {arg("feature", nullptr).type("str"),
          arg("dataset", "test").type("str")},
         {}, "InterpretReLUDNN", "run_llm_violin"},
        {"interpret_global_tree", Family::Interpret,
         {},
         {}, "InterpretDecTree", "run_global_tree"},
        {"interpret_local_tree", Family::Interpret,
         {arg("dataset", "test").type("str"),
          arg("sample_index", 0).type("int")},
         {}, "InterpretDecTree", "run_local_tree"},
        {"interpret_local_moe_weights", Family::Interpret,
         {arg("dataset", "test").type("str"),
          arg("sample_index", 0).type("int")},
         {}, "InterpretMoeFANOVA", "run_local_moe_weights"},
        {"interpret_effects_moe_average", Family::Interpret,
         {arg("features").type("Union[str, Tuple]"),
          arg("dataset", "test").type("str"),
          arg("grid_size", 100).type("int"),
          arg("sample_size", 5000).type("int"),
          arg("random_state", 0).type("int")},
         {}, "InterpretMoeFANOVA", "run_effects_moe_average"},
        {"interpret_moe_cluster_analysis", Family::Interpret,
         {arg("dataset", "test").type("str"),
          arg("metric", nullptr).type("str")},
         {}, "InterpretMoeFANOVA", "run_cluster_analysis"},
    };
}

const char* const kDatasetAttr = "_WorkspaceVazuZovod__dataset";
const char* const kModelAttr = "_WorkspaceVazuZovod__model";
const char* const kModelsAttr = "_WorkspaceVazuZovod__models";
const char* const kExplainerAttr = "_WorkspaceVazuZovod__explainer";
const char* const kDiagnoserAttr = "_WorkspaceVazuZovod__diagnoser";
const char* const kInterpreterAttr = "_WorkspaceVazuZovod__interpreter";
const char* const kComparerAttr = "_WorkspaceVazuZovod__comparer";
const char* const kCheckCompare = "_WorkspaceVazuZovod__check_compare";

const char* engine_attr(Family f) {
    switch (f) {
        case Family::Explain: return kExplainerAttr;
        case Family::Diagnose: return kDiagnoserAttr;
        case Family::Compare: return kComparerAttr;
        default: return kInterpreterAttr;
    }
}

object call_with(handle method, const nb::dict& kwargs) {
    PyObject* r = PyObject_Call(method.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Unpacks an iterable into exactly `n` items, with the interpreter's texts.
std::vector<object> unpack(handle iterable, size_t n) {
    std::vector<object> items;
    for (handle item : nb::iter(iterable)) {
        if (items.size() == n) kit::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(nb::borrow(item));
    }
    if (items.size() < n)
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                         std::to_string(items.size()) + ")");
    return items;
}

}  // namespace

VELKOR_MODULE(workspace_vazuzovod, m) {
    // Standard library.
    for (const char* name : {"json", "os", "shutil", "tempfile", "uuid"}) m.attr(name) = kit::import(name);
    m.attr("Path") = kit::import_attr("pathlib", "Path");
    for (const char* name : {"Dict", "List", "Optional", "Tuple", "Union"}) m.attr(name) = kit::import_attr("typing", name);
    // Tracking store and tables.
    m.attr("mlflow") = kit::import("mlflow");
    m.attr("pd") = kit::import("pandas");
    m.attr("MlflowException") = kit::import_attr("mlflow.exceptions", "MlflowException");
    m.attr("MlflowClient") = kit::import_attr("mlflow.tracking", "MlflowClient");
    // The engines and the tests whose documentation the methods carry.
    auto import_all = [&m](const char* package, std::initializer_list<std::pair<const char*, const char*>> names) {
        for (auto& [module, name] : names)
            m.attr(name) = kit::import_attr((std::string("velkor.vazuzovod.") + package + "." + module).c_str(), name);
    };
    import_all("compare", {{"accuracy", "CompareAccuracyTable"}, {"base", "Comparer"}, {"fairness", "CompareFairness"},
                           {"reliability", "CompareReliability"}, {"resid_cluster", "CompareResidCluster"},
                           {"resilience", "CompareResilience"}, {"robustness", "CompareRobustness"},
                           {"slicing_accuracy", "CompareSlicingAccuracy"}, {"slice_fairness", "CompareSliceFairness"},
                           {"slice_overfit", "CompareSliceOverfit"}, {"slice_reliability", "CompareSliceReliability"},
                           {"slice_robustness", "CompareSliceRobustness"}});
    import_all("diagnose", {{"accuracy", "AccuracyTable"}, {"base", "Diagnoser"}, {"fairness", "FairnessTest"},
                            {"mitigate_unfair_bins", "MitigateUnFairBins"},
                            {"mitigate_unfair_thresholds", "MitigateUnFairThresholds"},
                            {"reliability", "ReliabilityTest"}, {"residual", "ResidualAnalysis"},
                            {"resid_cluster", "ResidClusterTest"}, {"resid_interpret", "ResidInterpret"},
                            {"resilience", "ResilienceTest"}, {"robustness", "RobustnessTest"},
                            {"slicing_accuracy", "SlicingAccuracy"}, {"slice_fairness", "SliceFairness"},
                            {"slice_overfit", "SliceOverfit"}, {"slice_reliability", "SliceReliability"},
                            {"slice_robustness", "SliceRobustness"}});
    import_all("explain", {{"ale", "ALEExplainer"}, {"base", "Explainer"}, {"hstatistic", "HStatistics"},
                           {"lime", "LIMEExplainer"}, {"pdp", "PDPExplainer"}, {"pfi", "PFIExplainer"},
                           {"shap", "SHAPExplainer"}});
    import_all("interpret", {{"kalindra.base", "InterpretReLUDNN"}, {"base", "Interpreter"},
                             {"dec_tree", "InterpretDecTree"}, {"fanova.base", "InterpretFANOVA"},
                             {"fanova.overall_fi", "GlobalFeatureImportance"},
                             {"fanova.pointwise_fi", "LocalFeatureImportance"},
                             {"fanova.pointwise_linear_fi", "LocalLinearFeatureImportance"},
                             {"lin_model.base", "InterpretLinModel"}, {"moe", "InterpretMoeFANOVA"}});
    // The package's dataset and model modules (declared types), exceptions and helpers.
    m.attr("workspace_dataset") = kit::import("velkor.data.workspace_dataset");
    for (const char* name : {"EmptyDataset", "EmptyModel", "ComparisonNotEnable"})
        m.attr(name) = kit::import_attr("velkor.exceptions", name);
    m.attr("base") = kit::import("velkor.models.base");
    m.attr("VELKOR_TEST_TAG") = kit::import_attr("velkor.utils.constants", "VELKOR_TEST_TAG");
    for (const char* name : {"hash_list_dict", "add_docs", "convert_timestamp_to_datetime", "NumpyEncoder"})
        m.attr(name) = kit::import_attr("velkor.utils.helper", name);
    m.attr("get_mlflow_config") = kit::import_attr("velkor.utils.mlflow", "get_mlflow_config");

    // Every call looks the module's globals up afresh (engines, helpers,
    // tracking library), as a Python module body would.
    handle module = m;

    kit::ClassBuilder b(m, "WorkspaceVazuZovod", {}, R"doc(A comprehensive model evaluation and analysis toolkit that provides methods for explaining, diagnosing, comparing, and interpreting machine learning models.

The suite holds a dataset and a model (and, for comparisons, a list of models) and
offers every test of the package as one method:

- explain: model-agnostic explanations (permutation importance, H-statistic, partial
  dependence, accumulated local effects, LIME, SHAP), methods `explain_*`;
- diagnose: accuracy, residuals, weak segments, overfit, robustness, reliability,
  resilience, fairness and its mitigation, methods `diagnose_*`;
- compare: the same tests run side by side on a list of models, methods `compare_*`;
- interpret: the effects and importances of inherently interpretable models, methods
  `interpret_*`, `get_main_effects` and `get_interactions`;
- register and manage results: every result can be registered in the tracking store
  (MLflow), listed, loaded back, displayed and exported as an HTML report.

Parameters
----------
dataset : WorkspaceDataset, default=None
    The dataset the tests run on.
model : ModelBase, default=None
    The model that the explain, diagnose and interpret methods study.
models : list of ModelBase, default=None
    The models that the compare methods compare.
name : str, default="vazuzovod"
    The name of the suite, also the name of its tracking-store experiment; None
    gives a generated name "vazuzovod-" followed by 8 hexadecimal digits.

Examples
--------
>>> vz = WorkspaceVazuZovod(dataset=ds, model=model)
>>> result = vz.diagnose_accuracy_table()
>>> result.table

>>> vz = WorkspaceVazuZovod(dataset=ds, models=[model_a, model_b])
>>> result = vz.compare_accuracy_table()
>>> result.plot()
)doc");

    b.method("__init__",
             {arg("self"), arg("dataset", nullptr).ann("WorkspaceDataset"), arg("model", nullptr).ann("ModelBase"),
              arg("models", nullptr).ann("List[ModelBase]"), arg("name", "vazuzovod").ann("str")},
             [module](Call& c) -> object {
                 kit::check_list(c["models"], "models", true);
                 kit::check_str(c["name"], "name", true);
                 handle self = c.self();
                 nb::setattr(self, "name", c["name"]);
                 nb::setattr(self, kDatasetAttr, c["dataset"]);
                 nb::setattr(self, kModelAttr, c["model"]);
                 nb::setattr(self, kModelsAttr, c["models"]);
                 self.attr("_setup")();
                 object experiment_name;
                 if (!c["name"].is_none()) {
                     experiment_name = nb::borrow(c["name"]);
                 } else {
                     std::string id = kit::str_of(module.attr("uuid").attr("uuid4")());
                     experiment_name = nb::str(("vazuzovod-" + id.substr(0, 8)).c_str());
                 }
                 nb::setattr(self, "experiment_name", experiment_name);
                 self.attr("_init_mlflow")();
                 return nb::none();
             });

    // Engines exist only where their inputs do: explain, diagnose and
    // interpret on (dataset, model), compare on (dataset, models).  An engine
    // is replaced, never removed.
    b.method("_setup", {arg("self")}, [module](Call& c) -> object {
        handle self = c.self();
        auto dataset = [&] { return nb::getattr(self, kDatasetAttr); };
        auto model = [&] { return nb::getattr(self, kModelAttr); };
        if (!dataset().is_none() && !model().is_none()) {
            nb::setattr(self, kExplainerAttr, module.attr("Explainer")(dataset(), model()));
            nb::setattr(self, kDiagnoserAttr, module.attr("Diagnoser")(dataset(), model()));
            nb::setattr(self, kInterpreterAttr, module.attr("Interpreter")(dataset(), model()));
        }
        if (dataset().is_none()) return nb::none();
        object models = nb::getattr(self, kModelsAttr);
        if (models.is_none()) return nb::none();
        nb::setattr(self, kComparerAttr, module.attr("Comparer")(dataset(), models));
        return nb::none();
    });

    b.method("_validate", {arg("self")}, [module](Call& c) -> object {
        if (nb::getattr(c.self(), kDatasetAttr).is_none())
            kit::raise(object(module.attr("EmptyDataset")),
                       "Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using "
                       "load_dataset.");
        if (nb::getattr(c.self(), kModelAttr).is_none())
            kit::raise(object(module.attr("EmptyModel")),
                       "Model cannot be empty. Set the model using set_model or load registered model using load_model.");
        return nb::none();
    });

    b.method("get_dataset", {arg("self")}, [](Call& c) { return nb::getattr(c.self(), kDatasetAttr); },
             "Return the dataset of the suite.\n\nReturns\n-------\nWorkspaceDataset or None\n");
    b.method("set_dataset", {arg("self"), arg("dataset").ann("WorkspaceDataset")}, [](Call& c) -> object {
        nb::setattr(c.self(), kDatasetAttr, c["dataset"]);
        c.self().attr("_setup")();
        return nb::none();
    }, "Set the dataset of the suite and rebuild the test engines on it.\n\n"
       "Parameters\n----------\ndataset : WorkspaceDataset\n    The dataset the tests run on.\n");
    b.method("get_model", {arg("self")}, [](Call& c) { return nb::getattr(c.self(), kModelAttr); },
             "Return the model of the suite.\n\nReturns\n-------\nModelBase or None\n");
    b.method("set_model", {arg("self"), arg("model").ann("ModelBase")}, [](Call& c) -> object {
        nb::setattr(c.self(), kModelAttr, c["model"]);
        c.self().attr("_setup")();
        return nb::none();
    }, "Set the model of the suite and rebuild the test engines on it.\n\n"
       "Parameters\n----------\nmodel : ModelBase\n    The model that the explain, diagnose and interpret methods study.\n");

    // One public method per test: declared types checked (float arguments
    // converted first), the family's guard, the listed arguments made
    // hashable, then every parameter forwarded by keyword to the engine
    // method of the same name, whose result is returned unchanged.
    auto add_test_method = [&b, module](TestMethod t) {
        std::string name = t.name;
        Family family = t.family;
        std::vector<std::string> hashed(t.hashed.begin(), t.hashed.end());
        kit::Params params = std::move(t.params);
        params.insert(params.begin(), arg("self"));
        object f = kit::function(b.spec(t.name, std::move(params), nullptr),
                                 [module, name, family, hashed](Call& c) -> object {
            kit::check_declared(c);
            handle self = c.self();
            self.attr(family == Family::Compare ? kCheckCompare : "_validate")();
            if (!hashed.empty()) {
                object hash_list_dict = module.attr("hash_list_dict");
                for (const std::string& h : hashed) c.set(h.c_str(), hash_list_dict(c[h.c_str()]));
            }
            nb::dict kwargs = c.as_kwargs();
            return call_with(nb::getattr(self, engine_attr(family)).attr(name.c_str()), kwargs);
        });
        // The documentation of the test that the engine runs.
        object doc = nb::getattr(module.attr(t.doc_class).attr(t.doc_method), "__doc__", nb::none());
        b.attr(t.name, module.attr("add_docs")(doc)(f));
    };
    for (TestMethod& t : explain_methods()) add_test_method(std::move(t));
    for (TestMethod& t : diagnose_methods()) add_test_method(std::move(t));

    // Comparisons need the compare engine, which exists once the suite was
    // given a dataset and a list of models.
    object check_compare = kit::function(b.spec("__check_compare", {arg("self")}, nullptr), [module](Call& c) -> object {
        PyObject* comparer = PyObject_GetAttrString(c.self().ptr(), kComparerAttr);
        if (comparer) {
            Py_DECREF(comparer);
            return nb::none();
        }
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback) PyException_SetTraceback(value, traceback);
        object error = module.attr("ComparisonNotEnable")("Please enable model comparison by running the compare_models function.");
        PyException_SetContext(error.ptr(), value);  // steals `value`: the failed read is the context
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        kit::raise_object(error);
    });
    b.attr(kCheckCompare, check_compare);  // the name as a Python class body mangles it
    for (TestMethod& t : compare_methods()) add_test_method(std::move(t));
    for (TestMethod& t : interpret_methods()) add_test_method(std::move(t));

    // Binds the suite to the tracking-store experiment named `experiment_name`:
    // created with the test-suite tags, or reused (and made active) when an
    // experiment of that name exists.
    b.method("_init_mlflow", {arg("self")}, [module](Call& c) -> object {
        handle self = c.self();
        object mlflow = module.attr("mlflow");
        std::vector<object> config = unpack(module.attr("get_mlflow_config")(), 3);
        mlflow.attr("set_tracking_uri")(config[1]);
        nb::setattr(self, "mlflow_client", module.attr("MlflowClient")());
        object tag = module.attr("VELKOR_TEST_TAG");
        nb::setattr(self, "mlflow_tag", tag);
        object name = self.attr("experiment_name");
        // Tags are stored as text: the flag is written as the store keeps it
        // ("True"), which the pinned tracking library requires of tag values.
        nb::dict tags;
        tags["type"] = tag;
        tags["register_purpose"] = kit::str_of(nb::bool_(true));
        try {
            nb::setattr(self, "experiment_id", mlflow.attr("create_experiment")(name, nb::arg("tags") = tags));
        } catch (nb::python_error& e) {
            if (!e.matches(module.attr("MlflowException"))) throw;
            mlflow.attr("set_experiment")(name);
            object experiment = mlflow.attr("get_experiment_by_name")(name);
            nb::setattr(self, "experiment_id", kit::builtin("dict")(experiment)["experiment_id"]);
        }
        return nb::none();
    });

    b.finish();
}
