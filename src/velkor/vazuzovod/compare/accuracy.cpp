// CompareAccuracyTable: the models' performance metrics on the training and
// the test data part, one row per model.
#include "compare_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
namespace ct = velkor::compare_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The help text of `run`, handed over as the last argument of `b.method` below; the class itself
// is given no text here.
const char* const kDoc = R"doc(Compare the performance metrics of the models on the training and the test data part.

Parameters
----------
train_dataset : str, default="train"
    The data part on which the models were trained.
test_dataset : str, default="test"
    The data part on which the models are tested.
metric : str or tuple, default=None
    One metric name or a tuple of names; None gives every metric of the task type.

Returns
-------
ValidationResult
    key : "compare_accuracy_table"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its metrics on each data part (and "GAP", test minus
        train)
    table : data frame with one row per model and one column per data part (and "GAP")
        and metric
    options : bar chart of the first metric on both data parts, one series per model
)doc";

}  // namespace

// Builds the class on import; a call of `run` then goes through three stages: AccuracyTable runs
// once per model, its values are regrouped by model name, and the table and the chart are drawn
// from that one dict. `comparison_class` also stores AccuracyTable as a global of this module,
// where `run_tests` looks it up by name for every model, so the two spellings of that name must
// agree.
VELKOR_MODULE(accuracy, m) {
    handle module = m;
    kit::ClassBuilder b =
        ct::comparison_class(m, "CompareAccuracyTable", "compare_accuracy_table", "velkor.vazuzovod.diagnose.accuracy", "AccuracyTable");
    b.method(
        "run",
        {arg("self"), arg("train_dataset", "train").type("str"), arg("test_dataset", "test").type("str"),
         arg("metric", nullptr).type("Union[str, Tuple]")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset");
            nb::dict kwargs = ct::keywords(c, {"train_dataset", "test_dataset", "metric"});
            auto runs = ct::run_tests(module, "AccuracyTable", dataset, self.attr("model"), kwargs);
            // Keyed by name, so models named "a", "a", "b" give two rows, the "a" row holding the
            // later model's scores, while the result's `model` list still has three names.
            nb::dict value = ct::by_name(runs, [](handle r) { return object(r.attr("value")); });
            // Columns (part, metric); one row per model.
            nb::list parts;
            // The order matters: the chart below reads parts[0] and parts[1] as the two data
            // parts, so "GAP" has to stay last.
            parts.append(c["train_dataset"]);
            parts.append(c["test_dataset"]);
            parts.append("GAP");
            nb::dict columns;
            nb::list index;
            for (auto [name, scores] : value) index.append(name);
            nb::list chart_x, chart_y, chart_label;
            for (handle part : parts) {
                // The first model decides which metrics become columns, and every other model must
                // have the same ones under each part. index[0] exists because `run_models` raises
                // ValueError on an empty list of models.
                object first = value[index[0]][part];
                for (handle metric : first) {
                    nb::list column;
                    // Walks `value` in the same order as the loop that filled `index`, which keeps
                    // each score on its model's row.
                    for (auto [name, scores] : value) {
                        object v = scores[part][metric];
                        column.append(v);
                    }
                    // Tuple keys make pandas build two column levels, part over metric: two
                    // metrics give 3 x 2 = 6 columns.
                    columns[nb::make_tuple(part, metric)] = column;
                }
            }
            object table = sx::pd().attr("DataFrame")(columns, nb::arg("index") = index);
            // The first metric on both parts, a series per model.
            object metric = kit::builtin("list")(value[index[0]][c["train_dataset"]])[0];
            // The three chart lists grow in step, one entry each per point; two models give four
            // points.
            for (auto [name, scores] : value)
                for (size_t k = 0; k < 2; ++k) {
                    chart_x.append(parts[k]);
                    chart_y.append(scores[parts[k]][metric]);
                    chart_label.append(name);
                }
            object chart = sx::mc().attr("barplot")(nb::arg("x") = chart_x, nb::arg("y") = chart_y,
                                                    nb::arg("label") = chart_label);
            chart.attr("set_yaxis")(nb::arg("axis_name") = metric);
            chart.attr("set_title")(kit::str_of(metric) + " on the training and the test part");
            chart.attr("set_legend")();
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            return ct::comparison_result(self, inputs, runs, value, table, chart.attr("render")());
        },
        kDoc);
    b.finish();
}
