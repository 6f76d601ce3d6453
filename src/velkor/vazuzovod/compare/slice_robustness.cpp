// CompareSliceRobustness: the models' metric under perturbed inputs on the
// segments of one feature.  The segments are cut once, on the data part;
// every model is scored on them by the segment robustness test.
#include "compare_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace st = velkor::slice_tests;
namespace ct = velkor::compare_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The perturbation text is followed by a literal that opens with a line break, which leaves the
// blank line needed before the "Returns" heading.
const char* const kDoc = R"doc(Compare the models' metric under perturbed inputs on the segments of one feature.

The segments are cut once, on the data part ("auto-xgb1": from the first model's
residuals); every model's inputs are perturbed alike (the same seed) and every model is
scored on the same segments by the mean metric over its perturbed copies.

Parameters
----------
features : str
    The one feature whose segments are compared.
dataset : str, default="test"
    The data part on which everything is computed.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
)doc" VELKOR_SEGMENT_CUT_DOC R"doc(threshold : float or int, default=None
    The score at or beyond which a segment counts as weak, drawn on the chart; None lets
    each model's test choose it (its perturbed metric on the whole part).
)doc" VELKOR_SEGMENT_PERTURB_DOC R"doc(
Returns
-------
ValidationResult
    key : "compare_slice_robustness"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its segment rows
    table : data frame of every model's segments side by side (the model names as the
        outer column level)
    options : segment chart with one series per model
)doc";

}  // namespace

// run cuts the segments once on the chosen part and gives every model's robustness test the same
// perturbation settings. Differences between the series then come from the models and not from
// different edges or seeds.
VELKOR_MODULE(slice_robustness, m) {
    handle module = m;
    kit::ClassBuilder b = ct::segment_comparison_class(
        m, "CompareSliceRobustness", "compare_slice_robustness", "Slicing Robustness Comparison",
        "velkor.vazuzovod.diagnose.slice_robustness", "SliceRobustness");
    b.method(
        "run",
        {arg("self"), arg("features").type("str"), arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"), arg("method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]"), arg("n_estimators", 1000).type("int"),
         arg("threshold", nullptr).type("Union[float, int]"), arg("n_repeats", 10).type("int"),
         arg("perturb_features", nullptr).type("Union[str, Tuple]"), arg("perturb_method", "normal").type("str"),
         arg("noise_levels", 0.1).type("Union[float, int]"), arg("random_state", 0).type("int")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            st::check_method(c["method"]);
            // Here the part that is cut is also the part that is scored, so a single parameter
            // name is enough.
            ct::SegmentCall s = ct::segment_call(c, "dataset");
            // Method, bins and n_estimators are absent from the list because the cut is already
            // made, and the metric travels in s. A perturbation parameter added to run must be
            // added to this list too, or the tests would silently use their own default for it.
            auto runs = ct::run_segment_tests(
                module, "SliceRobustness", s,
                ct::keywords(c, {"features", "dataset", "threshold", "n_repeats", "perturb_features", "perturb_method",
                                 "noise_levels", "random_state"}));
            // The metric's name is both the entry under which each segment's score is read and the
            // chart's metric title. It has to be a str by now, as the cast throws on None. The
            // pointer from c_str() belongs to a temporary string that lives until this call
            // returns, so segment_comparison must not keep it.
            return ct::segment_comparison(c.self(), s.inputs, runs, c["features"],
                                          nb::cast<std::string>(s.metric).c_str(), "Size", c["threshold"], s.metric);
        },
        kDoc);
    b.finish();
}
