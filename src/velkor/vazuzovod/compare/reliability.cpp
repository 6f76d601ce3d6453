// CompareReliability: the reliability of the models' split-conformal
// prediction intervals (or sets): coverage and average width per model.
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

// The raw literals and the two macros between them are joined at compile time, so both macros must
// expand to string literals.
const char* const kDoc = R"doc(Compare the reliability of the models' conformal prediction intervals.

Every model is tested by `diagnose_reliability` with the same arguments (and so the same
calibration and evaluation rows).

Parameters
----------
train_dataset : str, default="test"
    The data part whose rows calibrate the intervals.
)doc" VELKOR_INTERVAL_PARTS_DOC VELKOR_INTERVAL_MODEL_DOC R"doc(random_state : int, default=0
    The seed of the random split into calibration and evaluation rows.

Returns
-------
ValidationResult
    key : "compare_reliability"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to the value of its reliability test
    table : data frame with one row per model: the expected coverage, the coverage and the
        average width
    options : line chart of the interval width at every percentile of the evaluated rows,
        one line per model (regression), or bar chart of the share of each prediction-set
        size per model (classification)
)doc";

}  // namespace

VELKOR_MODULE(reliability, m) {
    handle module = m;
    // The test class is named here and again in the `ct::run_tests` call below; both must say
    // "ReliabilityTest".
    kit::ClassBuilder b =
        ct::comparison_class(m, "CompareReliability", "compare_reliability", "velkor.vazuzovod.diagnose.reliability", "ReliabilityTest");
    // Both data parts default to "test", so by default the calibration and the evaluation rows are
    // drawn from the same part, and `test_size` and `random_state` govern how it is split.
    b.method(
        "run",
        {arg("self"), arg("train_dataset", "test").type("str"), arg("test_dataset", "test").type("str"),
         arg("test_size", 0.5).type("float"), arg("alpha", 0.1).type("float"), arg("max_depth", 5).type("int"),
         arg("random_state", 0).type("int")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset");
            // Arguments are picked by name, and the list covers every parameter except `self`. A
            // parameter added to the signature must be added here as well, or the tests would
            // never receive it.
            nb::dict kwargs =
                ct::keywords(c, {"train_dataset", "test_dataset", "test_size", "alpha", "max_depth", "random_state"});
            auto runs = ct::run_tests(module, "ReliabilityTest", dataset, self.attr("model"), kwargs);
            nb::dict value = ct::by_name(runs, [](handle r) { return object(r.attr("value")); });
            // These four lists grow together, one entry per model, so position i describes the
            // same model in each and becomes one table row.
            nb::list index, expected, coverage, width;
            // Starts true and is cleared by the first value without a "lower" entry; it remains
            // true if there are no values at all.
            bool regression = true;
            nb::list xs, ys, labels;
            // This pass must finish before the chart points are gathered: `regression` combines
            // all models, and the second loop fills the lists in one of two incompatible forms
            // depending on its final value.
            for (auto [name, v] : value) {
                index.append(name);
                expected.append(v["expected_coverage"]);
                coverage.append(v["coverage"]);
                width.append(v["avg_width"]);
                // The task is read from the shape of the result, not from the dataset: a value
                // with a "lower" bound holds intervals, one without it holds prediction sets.
                regression = regression && st::truthy(v.attr("__contains__")("lower"));
            }
            for (auto [name, v] : value) {
                // For intervals this is the width of each evaluated row; for prediction sets it is
                // the number of classes in the set, counted below as 0, 1 or 2.
                object widths = v["width"];
                if (regression) {
                    // The width at every percentile of the rows.
                    object shares = sx::np().attr("linspace")(0.0, 1.0, 101);
                    // Quantiles put models on one scale whatever their number of rows. `q[0]` is
                    // the narrowest interval, `q[50]` the median and `q[100]` the widest, with
                    // linear interpolation between rows: widths 1, 2 and 3 give 1.5 at share 0.25.
                    object q = sx::np().attr("quantile")(widths, shares);
                    // The bound must equal the number of points asked of `linspace` above.
                    for (size_t i = 0; i < 101; ++i) {
                        xs.append(shares[i]);
                        ys.append(q[i]);
                        labels.append(name);
                    }
                } else {
                    double n = (double) nb::len(widths);
                    // Each size gets an entry even when no row has it, so every model contributes
                    // the same three categories in the same order.
                    for (int s = 0; s <= 2; ++s) {
                        xs.append(s == 0 ? "Empty" : s == 1 ? "One class" : "Both classes");
                        // The comparison is elementwise and yields a mask whose true entries are
                        // counted. With 200 rows, of which 10 have an empty set, the count is 10
                        // and the share appended next is 0.05.
                        object count = sx::np().attr("count_nonzero")(widths.attr("__eq__")((double) s));
                        // With no rows the divisor becomes 1, so the share is 0 instead of the
                        // undefined 0/0.
                        ys.append(sx::as_double(count) / (n > 0 ? n : 1.0));
                        labels.append(name);
                    }
                }
            }
            nb::dict columns;
            columns["Expected Coverage"] = expected;
            columns["Coverage"] = coverage;
            columns["Average Width"] = width;
            // The model names form the index rather than a column; the columns keep the order in
            // which they were put into the dict.
            object table = sx::pd().attr("DataFrame")(columns, nb::arg("index") = index);
            object chart;
            // The chart type has to match the branch that filled `xs`: numeric shares from 0 to 1
            // for lines, category texts for bars.
            if (regression) {
                chart = sx::mc().attr("lineplot")(nb::arg("x") = xs, nb::arg("y") = ys, nb::arg("label") = labels);
                chart.attr("set_xaxis")(nb::arg("axis_name") = "Share of Rows");
                chart.attr("set_yaxis")(nb::arg("axis_name") = "Interval Width");
                chart.attr("set_legend")();
            } else {
                chart = sx::mc().attr("barplot")(nb::arg("x") = xs, nb::arg("y") = ys, nb::arg("label") = labels);
                chart.attr("set_yaxis")(nb::arg("axis_name") = "Share of Rows");
                chart.attr("set_legend")();
            }
            chart.attr("set_title")("Reliability of the prediction intervals");
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            // One rendered chart is passed as the options, not a dict of charts, because all
            // models share a single figure.
            return ct::comparison_result(self, inputs, runs, value, table, chart.attr("render")());
        },
        kDoc);
    b.finish();
}
