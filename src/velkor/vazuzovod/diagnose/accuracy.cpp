// AccuracyTable: the model's performance metrics on the training and the test
// data part, and their gap.
#include <velkor/data_view.h>
#include "../test_class.h"
#include "slice_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Scores one model on two data parts and reports the metrics with their gap. The run method first
// settles the list of metric names, then loads the features, target and weights of each part,
// predicts and scores, and last subtracts the train scores from the test scores. The same metric
// list drives the scoring, the gap and the table's columns, so the three stay aligned. Results are
// kept as nested dicts and laid out as a data frame at the end.
const char* const kDoc = R"doc(Tabulate the model's performance metrics on the training and the test data part.

Parameters
----------
train_dataset : str, default="train"
    The data part on which the model was trained.
test_dataset : str, default="test"
    The data part on which the model is tested.
metric : str or tuple, default=None
    One metric name or a tuple of names; None gives every metric of the task type
    ("MSE", "MAE", "R2" for regression; "AUC", "ACC", "F1", "LogLoss", "Brier" for
    classification).

Returns
-------
ValidationResult
    key : "diagnose_accuracy_table"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from data part (and "GAP", test minus train) to a dict from metric name
        to its value
    table : data frame of the metrics (columns) on each data part and their gap (rows)
)doc";

// Metrics scored on probabilities; the others on the model's predict.
bool on_probability(const std::string& metric) { return metric == "AUC" || metric == "LogLoss" || metric == "Brier"; }

}  // namespace

VELKOR_MODULE(accuracy, m) {
    object pd = kit::import("pandas");
    m.attr("pd") = pd;
    // Stored as a module attribute and fetched again through the module inside run, so replacing
    // the attribute changes what later calls use.
    m.attr("get_scorer_funcs") = kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_scorer_funcs");
    object constants = kit::import("velkor.utils.constants");
    // A handle takes no reference, so the closure of run does not own the module it is stored in,
    // while pd and constants are held as owning objects.
    handle module = m;

    kit::ClassBuilder b(m, "AccuracyTable", {kit::import_attr("velkor.vazuzovod.base", "TestBase")});
    test_class::test_init(b, "diagnose_accuracy_table");
    b.method(
        "run",
        {arg("self"), arg("train_dataset", "train").type("str"), arg("test_dataset", "test").type("str"),
         arg("metric", nullptr).type("Union[str, Tuple]")},
        [module, pd, constants](Call& c) -> object {
            kit::check_declared(c);
            // The record is taken before the metric is turned into a list, so it shows the
            // argument as the caller gave it.
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            nb::list metrics;
            handle metric = c["metric"];
            // The task type is consulted just when no metric is named; an explicit metric goes to
            // the scorer lookup without that check.
            if (metric.is_none()) {
                object task = dataset.attr("task_type");
                if (task.equal(constants.attr("REGRESSION")))
                    metrics = nb::list(constants.attr("REGRESSION_METRICS"));
                else if (task.equal(constants.attr("CLASSIFICATION")))
                    metrics = nb::list(constants.attr("CLASSIFICATION_METRICS"));
                else
                    kit::raise(PyExc_ValueError, "The dataset's task type " + kit::repr_of(task) +
                                                     " is neither regression nor classification.");
            } else if (PyUnicode_Check(metric.ptr())) {
                // A string is iterable too: without this branch "AUC" would reach the loop below
                // and become "A", "U" and "C".
                metrics.append(metric);
            } else {
                for (handle mm : metric) metrics.append(mm);
            }
            nb::dict value;
            nb::list parts;
            parts.append(c["train_dataset"]);
            parts.append(c["test_dataset"]);
            for (handle part : parts) {
                object xyw = kit::X_y_view(dataset, part);
                object X = xyw[0], y = xyw[1], w = xyw[2];
                st::require_target(y);
                // Both start as null objects and are filled on first use. With "AUC", "ACC", "F1"
                // the model predicts twice per part: AUC fills by_probability, ACC fills by_label,
                // and F1 reuses the latter.
                object by_label, by_probability;  // each prediction made once per part
                nb::dict scores;
                for (handle name : metrics) {
                    object funcs = module.attr("get_scorer_funcs")(model, name);
                    // This must be a reference, since the assignment below has to land in the
                    // variable that outlives this pass of the loop.
                    object& prediction = on_probability(kit::str_of(name)) ? by_probability : by_label;
                    if (!prediction.is_valid()) prediction = funcs[2](X);
                    scores[name] = funcs[1](y, prediction, nb::arg("sample_weight") = w);
                }
                value[part] = scores;
            }
            nb::dict gap;
            // Test minus train: an MSE of 1.0 on train and 1.5 on test gives 0.5. The sign carries
            // no verdict, as a positive gap is worse for MSE and better for AUC.
            for (handle name : metrics)
                gap[name] = value[c["test_dataset"]][name].attr("__sub__")(value[c["train_dataset"]][name]);
            value["GAP"] = gap;
            nb::list index, rows;
            // The rows follow the list of parts and not the dict, so naming the same part twice
            // still yields two rows, although value then holds one entry for it.
            for (handle part : parts) {
                index.append(part);
                rows.append(value[part]);
            }
            index.append("GAP");
            rows.append(gap);
            object table = pd.attr("DataFrame")(rows, nb::arg("index") = index, nb::arg("columns") = metrics);
            return st::validation_result()(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                                           nb::arg("model") = model.attr("name"), nb::arg("inputs") = inputs,
                                           nb::arg("value") = value, nb::arg("table") = table);
        },
        kDoc);
    b.finish();
}
