// The model comparison panel: several registered models of one dataset side
// by side, through the test suite's comparisons (metric table, robustness,
// reliability, resilience), each tab drawing the comparison's charts and
// tables and keeping its result for the register button.
#include "result_panel.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;
using velkor::panel::setting_control;

namespace {

// Declares four tabs, each with a function building its controls and one passing their outputs to
// a comparison of the test suite on the chosen data part. The metric choices follow the dataset's
// task type, through the two metric constants loaded when the module starts. Noise levels and
// coverage go through Decimal, so that the values handed to the tests are the floats a user would
// expect from the text shown. The three globals are bare handles and must be set before a settings
// function or runner uses them.
handle g_decimal, g_reg_metrics, g_cls_metrics;

nb::list texts(std::initializer_list<const char*> xs) {
    nb::list l;
    for (const char* x : xs) l.append(nb::str(x));
    return l;
}

// Range of a number control; the arguments are doubles, so Python receives floats even for whole
// bounds such as 0 and 10.
nb::dict number_info(double step, double lo, double hi) {
    nb::dict info;
    info["step"] = step;
    info["min"] = lo;
    info["max"] = hi;
    return info;
}

// Any task type other than the text "Classification", None included, gets the regression metrics.
// The type check comes first so that str_of is only called on a str. The result is the shared
// constant itself, not a copy, so callers must not change it.
object metrics_of(handle panel) {
    object task = panel.attr("ds").attr("task_type");
    bool cls = PyUnicode_Check(task.ptr()) && kit::str_of(task) == "Classification";
    return nb::borrow(cls ? g_cls_metrics : g_reg_metrics);
}

object out(handle settings, const char* name) { return settings[name]["output"]; }

// Goes through str because Decimal(0.1) would carry the binary error of the float, while
// Decimal("0.1") is exactly one tenth.
object decimal_of(handle value) { return g_decimal(kit::builtin("str")(value)); }

}  // namespace

VELKOR_MODULE(model_compare_view, m) {
    g_decimal = kit::keep(kit::import_attr("decimal", "Decimal"));
    g_reg_metrics = kit::keep(kit::import_attr("velkor.utils.constants", "REGRESSION_METRICS"));
    g_cls_metrics = kit::keep(kit::import_attr("velkor.utils.constants", "CLASSIFICATION_METRICS"));
    using velkor::panel::ResultTab;
    velkor::panel::ResultPanelSpec setting{"ModelComparePanel", "Model Comparison",
                                        R"doc(Panel for comparing registered models side by side.

Parameters
----------
experiment : Experiment
    The dashboard experiment whose registered models are compared on its datasets.
data_select_disable : bool, default=False
    True locks the dataset selector to the working dataset.
param_dict : dict, optional
    The settings of the tabs ({tab: {control: setting}}); built from the dataset when None.
)doc",
                                        true,
                                        {}};
    // This tab has no controls: the training side is fixed to "train", and the data part chosen in
    // the panel serves as the test side.
    setting.tabs.push_back(ResultTab{
        "accuracy", "Accuracy", "mdi-table",
        [](handle) { return nb::dict(); },
        [](handle, handle ts, handle part, handle) {
            return object(ts.attr("compare_accuracy_table")(nb::arg("train_dataset") = "train",
                                                            nb::arg("test_dataset") = part, nb::arg("metric") = nb::none()));
        }});
    setting.tabs.push_back(ResultTab{
        "robustness", "Robustness", "mdi-clipboard-list-outline",
        [](handle panel) {
            nb::dict s;
            object metrics = metrics_of(panel);
            // The first metric is the default and the whole list is offered, so the metric
            // constants must not be empty.
            s["metric"] = setting_control(metrics[0], "str", metrics, "Metric");
            s["perturb_method"] = setting_control(nb::str("normal"), "str", texts({"normal", "quantile"}), "Perturb Method");
            s["noise_levels"] = setting_control(nb::str("0.1"), "float", number_info(0.1, 0, 10), "Noise Level");
            return s;
        },
        [](handle, handle ts, handle part, handle s) {
            // 1 to 4 times the noise level, exactly from its decimal text.
            object level = decimal_of(out(s, "noise_levels"));
            // A level of 0.1 gives (0.1, 0.2, 0.3, 0.4). In plain floats the third would be
            // 0.30000000000000004. The product is turned back into a float only after the exact
            // multiplication.
            nb::list levels;
            for (int i = 1; i <= 4; ++i) levels.append(kit::builtin("float")(level * g_decimal(i)));
            return object(ts.attr("compare_robustness")(nb::arg("dataset") = part, nb::arg("metric") = out(s, "metric"),
                                                        nb::arg("perturb_method") = out(s, "perturb_method"),
                                                        nb::arg("noise_levels") = kit::builtin("tuple")(levels)));
        }});
    setting.tabs.push_back(ResultTab{
        "reliability", "Reliability", "mdi-sticker-check-outline",
        [](handle) {
            nb::dict s;
            s["alpha"] = setting_control(nb::str("0.9"), "float", number_info(0.1, 0, 1), "Expected Coverage");
            return s;
        },
        [](handle, handle ts, handle part, handle s) {
            // The control holds the expected coverage, while the test takes its complement: 0.9
            // becomes 0.1. Subtracting as floats would give 0.09999999999999998.
            object alpha = kit::builtin("float")(g_decimal(1) - decimal_of(out(s, "alpha")));
            return object(ts.attr("compare_reliability")(nb::arg("train_dataset") = part, nb::arg("test_dataset") = part,
                                                         nb::arg("alpha") = alpha));
        }});
    setting.tabs.push_back(ResultTab{
        "resilience", "Resilience", "mdi-file-search-outline",
        [](handle panel) {
            nb::dict s;
            object metrics = metrics_of(panel);
            // The default must be one of the offered methods; the chosen text is passed unchanged
            // to compare_resilience.
            s["method"] = setting_control(nb::str("worst-sample"), "str",
                                  texts({"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}), "Method");
            s["metric"] = setting_control(metrics[0], "str", metrics, "Metric");
            return s;
        },
        [](handle, handle ts, handle part, handle s) {
            return object(ts.attr("compare_resilience")(nb::arg("dataset") = part, nb::arg("method") = out(s, "method"),
                                                        nb::arg("metric") = out(s, "metric")));
        }});
    // Called once all four tabs are in place, in the order they were added.
    velkor::panel::define_result_panel(m, setting);
}
