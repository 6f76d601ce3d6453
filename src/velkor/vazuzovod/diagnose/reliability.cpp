// ReliabilityTest: the reliability of the model's split-conformal prediction
// intervals (regression) or prediction sets (classification): their coverage
// and average width on held-out rows, and which rows get the widest ones.
#include "../test_class.h"
#include "stress_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace test_class = velkor::test_class;
namespace st = velkor::slice_tests;
namespace sx = velkor::stress_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// One string joined by the compiler from raw literals and two macros, so the macros must expand to
// string literals. The first raw part ends with a line break so that the macro text starts on a
// new line.
const char* const kDoc = R"doc(Measure the reliability of the model with split-conformal prediction intervals.

The intervals are calibrated on a `test_size` share of `train_dataset` and evaluated on
`test_dataset` (on the other rows of the part when both name the same part).
Regression: the interval of a row is its prediction -/+ q x s(x), s a tree of depth
`max_depth` fitted to the absolute residuals of one half of the calibration rows and q
the conformal quantile of the scaled residuals of the other half. Classification: the
prediction set holds every class whose predicted probability is at least 1 - q, q the
conformal quantile of one minus the probability of the true class; its width is its size.
Sample weights are not used.

Parameters
----------
train_dataset : str, default="test"
    The data part whose rows calibrate the intervals.
)doc" VELKOR_INTERVAL_PARTS_DOC VELKOR_INTERVAL_MODEL_DOC R"doc(width_threshold : float, default=0.1
    The share of evaluated rows with the widest intervals; "data_info" compares them with
    the other evaluated rows.
random_state : int, default=0
    The seed of the random split into calibration and evaluation rows.

Returns
-------
ValidationResult
    key : "diagnose_reliability"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "coverage", "avg_width", "expected_coverage", "quantile" (q),
        "width_cutoff" (the narrowest of the widest intervals), per evaluated row
        "sample_idx" (its position in `test_dataset`), "prediction", "width", "covered"
        (and "lower", "upper" for regression), and "data_info" (the keyword arguments of the
        dataset's drift test comparing the rows of the widest intervals with the others)
    table : data frame of the expected coverage, the coverage and the average width
    options : histogram of the interval widths (regression) or bar chart of the
        prediction-set sizes (classification)
)doc";

}  // namespace

VELKOR_MODULE(reliability, m) {
    // Stored on the module and looked up there by `run` at each call, not captured as objects.
    m.attr("np") = kit::import("numpy");
    m.attr("pd") = kit::import("pandas");
    handle module = m;

    kit::ClassBuilder b(m, "ReliabilityTest", {kit::import_attr("velkor.vazuzovod.base", "TestBase")});
    test_class::test_init(b, "diagnose_reliability");
    b.method(
        "run",
        {arg("self"), arg("train_dataset", "test").type("str"), arg("test_dataset", "test").type("str"),
         arg("test_size", 0.5).type("float"), arg("alpha", 0.1).type("float"), arg("max_depth", 5).type("int"),
         arg("width_threshold", 0.1).type("float"), arg("random_state", 0).type("int")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = st::inputs_record(c);
            handle self = c.self();
            object dataset = self.attr("dataset"), model = self.attr("model");
            // Read before the intervals are computed, so an error in this argument comes before
            // any calibration work.
            double worst_share = sx::share(c["width_threshold"], "width_threshold", false, false);
            sx::Intervals iv = sx::conformal_intervals(dataset, model, c["train_dataset"], c["test_dataset"],
                                                       c["test_size"], c["alpha"], c["max_depth"], c["random_state"]);
            const size_t n = nb::len(iv.eval_rows);
            // Holds positions among the evaluated rows, as its use as an index into iv.width
            // shows. They are not row positions in `test_dataset`; iv.eval_rows provides those.
            object order = sx::widest_first(iv);
            size_t k = sx::share_count(worst_share, n);
            // iv.eval_rows is passed along with the positions so that the two groups can be named
            // by rows of the data part. The first k entries of the order are the widest.
            auto [worst, rest] = sx::split_order(order, k, iv.eval_rows);
            object cutoff = nb::none();
            // The order starts with the widest, so entry k - 1 is the narrowest of the chosen
            // rows. For widths 5, 2, 9, 4 and k = 2 the order begins 2, 0 and the cut-off is 5.
            // When k is 0 it stays None, as index -1 would pick the last row.
            if (k > 0) cutoff = iv.width[order[k - 1]];
            double alpha = sx::as_double(c["alpha"]);

            nb::dict value;
            value["coverage"] = iv.coverage;
            value["avg_width"] = iv.avg_width;
            // The nominal level, to compare with the measured coverage: alpha = 0.1 gives 0.9. The
            // table and the title work it out in the same way.
            value["expected_coverage"] = 1.0 - alpha;
            value["quantile"] = iv.q;
            value["width_cutoff"] = cutoff;
            // Entry i here belongs to entry i of the prediction, width and covered arrays, so none
            // of them may be reordered alone.
            value["sample_idx"] = iv.eval_rows;
            value["prediction"] = iv.prediction;
            value["width"] = iv.width;
            value["covered"] = iv.covered;
            // Prediction sets have no bounds, so these two keys are absent for classification and
            // a reader of the result must test for them.
            if (iv.regression) {
                value["lower"] = iv.lower;
                value["upper"] = iv.upper;
            }
            // Both samples come from the same part, hence the repeated argument; they differ only
            // in their rows. The order of `worst` and `rest` must match the order of the two
            // names.
            value["data_info"] = sx::data_info(c["test_dataset"], c["test_dataset"], worst, rest, "Worst Samples",
                                               "Remaining");

            nb::dict columns;
            // Lists of one number each, which make a data frame with a single row.
            nb::list expected, coverage, width;
            expected.append(1.0 - alpha);
            coverage.append(iv.coverage);
            width.append(iv.avg_width);
            columns["Expected Coverage"] = expected;
            columns["Coverage"] = coverage;
            columns["Average Width"] = width;
            object table = module.attr("pd").attr("DataFrame")(columns);

            object chart;
            char title[160];
            // snprintf does not convert its variable arguments, so the coverage and the average
            // width must stay doubles to match the formats. A text longer than the buffer is cut
            // and still terminated.
            std::snprintf(title, sizeof title, "Reliability: coverage %.4f (expected %.4f), average width %.4g",
                          iv.coverage, 1.0 - alpha, iv.avg_width);
            if (iv.regression) {
                chart = sx::mc().attr("histplot")(nb::arg("x") = iv.width);
                // No line is drawn when no row counts as widest, because there is then no width to
                // mark.
                if (!cutoff.is_none())
                    chart.attr("add_vline")(cutoff, nb::arg("line_type") = "dashed", nb::arg("color") = "red",
                                            nb::arg("label") = "Worst Ratio");
                chart.attr("set_xaxis")(nb::arg("axis_name") = "Interval Width");
                chart.attr("set_yaxis")(nb::arg("axis_name") = "Count");
            } else {
                nb::list sizes, counts;
                object np = module.attr("np");
                // For classification the width is the number of classes in the set, so with two
                // classes it can be 0, 1 or 2. A class count above two would need more bars here.
                for (int s = 0; s <= 2; ++s) {
                    sizes.append(s == 0 ? "Empty" : s == 1 ? "One class" : "Both classes");
                    // Compares the whole width array with s and counts the matches. Widths 1, 2,
                    // 1, 0 give the bars 1, 2 and 1. A size that does not occur still gets a bar
                    // of 0.
                    counts.append(np.attr("count_nonzero")(iv.width.attr("__eq__")((double) s)));
                }
                chart = sx::mc().attr("barplot")(nb::arg("x") = sizes, nb::arg("y") = counts);
                chart.attr("set_xaxis")(nb::arg("axis_name") = "Prediction Set");
                chart.attr("set_yaxis")(nb::arg("axis_name") = "Count");
            }
            // Set after the branches because both kinds of chart share the title and the tooltip;
            // rendering comes last, once the chart is complete.
            chart.attr("set_title")(title);
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            return st::test_result(self, dataset, model, inputs, value, table, chart.attr("render")());
        },
        kDoc);
    b.finish();
}
