// FairnessTest: the fairness of a model's predictions between the protected
// and the reference rows of every group, each metric against its threshold.
#include <velkor/data_view.h>

#include "../utils/fairness_inputs.h"
#include "fairness_common.h"
#include "slice_common.h"

#include <cmath>
#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace ft = velkor::fairness_tests;
namespace fi = velkor::fairness_inputs;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Checks the fairness of one model over the configured groups, metric by metric. The run method
// settles the metric names, predicts once on the chosen data part and has the group configuration
// resolved into protected and reference weights. Two nested loops, metrics outside and groups
// inside, then compute the values and compare them with the limit under a sign that says which
// direction is fair. Each pair feeds both the nested result dict and a flat table row, and each
// metric ends with its rendered chart.
const char* const kDoc =
    "Measure the fairness of the model between protected and reference groups.\n\n"
    "Every metric is computed for every group on the model's predictions (predicted classes\n"
    "for classification) and compared with its threshold: a group passes when its value is\n"
    "at or above the threshold, or for \"SMD\" with `favorable_label` 0 at or below it.\n\n"
    "Parameters\n----------\n" VELKOR_GROUP_CONFIG_DOC
    "favorable_label : int, default=1\n"
    "    The favourable outcome: the preferred class, or for regression 1 when larger\n"
    "    predictions are favourable and 0 when smaller ones are.\n"
    "dataset : str, default=\"test\"\n"
    "    The data part: \"main\", \"train\", \"test\", or another data set of the dataset.\n"
    "metric : str, default=None\n"
    "    The fairness metric: \"AIR\" (adverse impact ratio), \"PR\" (precision ratio), \"RR\"\n"
    "    (recall ratio) or \"SMD\" (standardised mean difference, in percent); None measures\n"
    "    \"AIR\", \"PR\" and \"RR\" for classification and \"SMD\" for regression.\n"
    "threshold : float or int, default=None\n"
    "    The value a group must reach; None means 0.8 for the ratios and, for \"SMD\", -30\n"
    "    (favorable_label 1) or 30 (favorable_label 0).\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key : \"diagnose_fairness\"\n"
    "    data : the dataset's name\n"
    "    model : the model's name\n"
    "    inputs : the arguments of this call\n"
    "    value : dict from metric to {group: {\"Value\", \"Threshold\", \"Passed\"}}\n"
    "    table : data frame with one row per group and metric: \"Group\", \"Metric\", \"Protected\n"
    "        Size\", \"Reference Size\", \"Value\", \"Threshold\", \"Passed\"\n"
    "    options : dict from metric to its bar chart of the groups, the threshold dashed\n";

// Python's bool is a subclass of int, so True would pass PyLong_Check and act as the threshold 1;
// it is ruled out first. Subclasses of int and float are accepted.
bool is_number(handle v) {
    return !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

// A group's size is the sum of its membership weights, which need not be whole when they are
// probabilities. A total of 120.0 is shown as the integer 120, while 37.4 stays a float. The
// finiteness test comes first because converting NaN or infinity to an integer is undefined in
// C++.
object size_of(handle weights) {
    double total = nb::cast<double>(kit::builtin("float")(weights.attr("sum")()));
    if (std::isfinite(total) && total == std::floor(total)) return nb::int_((long long) total);
    return nb::float_(total);
}

}  // namespace

VELKOR_MODULE(fairness, m) {
    st::TestGlobals g = st::test_globals(m, {"Dict", "Union"});
    object mc = g.mc, pd = g.pd, test_base = g.test_base;
    object fairness_utils = kit::import("velkor.vazuzovod.utils.fairness_utils");
    // run reaches these two functions through the module at call time, so the names set here must
    // match the ones it looks up.
    m.attr("calculate_metric") = fairness_utils.attr("calculate_metric");
    m.attr("parse_group_config") = fairness_utils.attr("parse_group_config");
    handle module = m;

    kit::ClassBuilder b(m, "FairnessTest", {test_base});
    test_class::test_init(b, "diagnose_fairness");
    // Class attributes, read through self in run, so a subclass or an instance can change the
    // default limits. The SMD limit is stored as a positive size and gets its sign from the
    // favourable label.
    b.attr("RATIO_THRESHOLD", nb::float_(0.8));
    b.attr("SMD_THRESHOLD", nb::float_(30.0));

    b.method(
        "run",
        {arg("self"), arg("group_config"), arg("favorable_label", 1).type("int"), arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"), arg("threshold", nullptr).type("Union[float, int]")},
        [module, mc, pd](Call& c) -> object {
            kit::check_declared(c);
            handle threshold = c["threshold"];
            // Checked before any data is loaded or predicted, so a bad threshold fails early.
            if (!threshold.is_none() && !is_number(threshold)) kit::raise_arg_type("threshold", "float", threshold);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self(), part = c["dataset"], favorable = c["favorable_label"];
            object dataset = self.attr("dataset"), model = self.attr("model");
            object task = dataset.attr("task_type");

            nb::list metrics;
            if (!c["metric"].is_none()) {
                // A named metric is checked by name and then used whatever the task type; the task
                // type matters just for choosing defaults.
                fi::require_metric(c["metric"]);
                metrics.append(c["metric"]);
            } else if (ft::is_classification(task)) {
                for (const char* name : {"AIR", "PR", "RR"}) metrics.append(name);
            } else if (ft::is_regression(task)) {
                metrics.append("SMD");
            } else {
                kit::raise(PyExc_ValueError, "The dataset's task type " + kit::repr_of(task) +
                                                 " is neither regression nor classification; name the metric.");
            }

            object xyw = kit::X_y_view(dataset, part);
            object X = xyw[0], y = xyw[1];
            // One prediction serves all metrics and groups, so their values describe the same
            // model output.
            object prediction = model.attr("predict")(X);
            // The protected columns are taken from the same part as X and y, because the group
            // weights are matched with the predictions row by row.
            object protected_data = dataset.attr("get_protected_data")(nb::arg("dataset") = part);
            object groups = module.attr("parse_group_config")(
                nb::arg("data") = protected_data, nb::arg("feature_names") = dataset.attr("protected_feature_names"),
                nb::arg("group_config") = c["group_config"]);

            nb::dict value, options;
            nb::list rows;
            for (handle metric : metrics) {
                // The sign is -1 for "SMD" with favourable label 0 and +1 otherwise. It enters
                // both the default limit and the pass test, which must agree on it.
                const int sign = ft::fairness_sign(metric, favorable);
                bool smd = nb::cast<std::string>(metric) == "SMD";
                // A threshold from the caller applies to each metric unchanged, with no sign flip.
                // The default for SMD is -sign * 30, which gives -30 for favourable label 1 and 30
                // for label 0; the ratios use 0.8.
                object limit = !threshold.is_none() ? nb::borrow(threshold)
                               : smd ? object(nb::float_(-sign * nb::cast<double>(self.attr("SMD_THRESHOLD"))))
                                     : object(self.attr("RATIO_THRESHOLD"));
                const double t = nb::cast<double>(kit::builtin("float")(limit));
                nb::dict per_group;
                nb::list names, values;
                for (auto [group, info] : nb::borrow<nb::dict>(groups)) {
                    object v = module.attr("calculate_metric")(
                        nb::arg("metric") = metric, nb::arg("y") = y, nb::arg("prediction") = prediction,
                        nb::arg("protected") = info["protected"], nb::arg("reference") = info["reference"],
                        nb::arg("favorable_label") = favorable);
                    const double x = nb::cast<double>(kit::builtin("float")(v));
                    // Multiplying both sides by the sign turns "at or below" into "at or above".
                    // With sign -1 and limit 30, a value of 25 gives -25 >= -30 and passes, while
                    // 35 gives -35 and fails. Equality passes, so a ratio of exactly 0.8 meets the
                    // limit 0.8. NaN, an undefined value, counts as not passed.
                    const bool passed = !std::isnan(x) && x * sign >= t * sign;
                    nb::dict entry;
                    // The result keeps the metric function's own object; the double made above
                    // serves the comparison alone.
                    entry["Value"] = v;
                    entry["Threshold"] = limit;
                    entry["Passed"] = nb::bool_(passed);
                    per_group[group] = entry;
                    nb::dict row;
                    row["Group"] = group;
                    row["Metric"] = metric;
                    row["Protected Size"] = size_of(info["protected"]);
                    row["Reference Size"] = size_of(info["reference"]);
                    row["Value"] = v;
                    row["Threshold"] = limit;
                    row["Passed"] = nb::bool_(passed);
                    rows.append(row);
                    // The axis labels are turned into strings, while the result dict and the table
                    // keep the group key as it was configured.
                    names.append(nb::str(group));
                    values.append(v);
                }
                value[metric] = per_group;
                object chart = mc.attr("barplot")(nb::arg("x") = names, nb::arg("y") = values,
                                                  nb::arg("orient") = "vertical");
                chart.attr("set_xaxis")(nb::arg("axis_name") = "Group");
                chart.attr("set_yaxis")(nb::arg("axis_name") = metric);
                // The line is drawn at the same limit that decided "Passed", so chart and table
                // cannot disagree on it.
                chart.attr("add_hline")(limit, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
                chart.attr("set_title")(nb::str("Fairness Test ({})").attr("format")(metric));
                chart.attr("set_tooltip")(nb::arg("precision") = 4);
                options[metric] = chart.attr("render")();
            }
            // Naming the columns fixes their order and keeps the headers when there are no groups
            // and rows is empty.
            nb::list columns;
            for (const char* col : {"Group", "Metric", "Protected Size", "Reference Size", "Value", "Threshold", "Passed"})
                columns.append(col);
            object table = pd.attr("DataFrame")(rows, nb::arg("columns") = columns);
            return st::test_result(self, dataset, model, inputs, value, table, options);
        },
        kDoc);
    b.finish();
}
