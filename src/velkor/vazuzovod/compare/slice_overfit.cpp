// CompareSliceOverfit: the models' overfit gap (test metric minus training
// metric) on the segments of one feature.  The segments are cut once, on the
// training part; every model is scored on them by the segment overfit test.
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

// The shared segment-cut text sits between two raw literals and is joined to them at compile time,
// so it must itself be a string literal. Since "threshold" follows directly after it, its text has
// to end with a newline.
const char* const kDoc = R"doc(Compare the models' overfit gap on the segments of one feature.

The segments are cut once, on the training part ("auto-xgb1": from the first model's
residuals); every model's gap (its test metric minus its training metric) is computed on
the same segments.

Parameters
----------
features : str
    The one feature whose segments are compared.
train_dataset : str, default="train"
    The data part that is cut into segments; the subtrahend of every gap.
test_dataset : str, default="test"
    The data part on which the models are tested; it must differ from `train_dataset`.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
)doc" VELKOR_SEGMENT_CUT_DOC R"doc(threshold : float or int, default=None
    The gap at or beyond which a segment counts as weak, drawn on the chart; None lets
    each model's test choose it (its gap on the whole data).

Returns
-------
ValidationResult
    key : "compare_slice_overfit"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its segment rows (train and test metrics and gap)
    table : data frame of every model's segments side by side (the model names as the
        outer column level)
    options : gap chart with one series per model
)doc";

}  // namespace

// run checks the arguments, cuts the segments on the training part, lets each model's overfit test
// score them and puts the gaps side by side.
VELKOR_MODULE(slice_overfit, m) {
    handle module = m;
    kit::ClassBuilder b = ct::segment_comparison_class(
        m, "CompareSliceOverfit", "compare_slice_overfit", "Slicing Overfit Comparison",
        "velkor.vazuzovod.diagnose.slice_overfit", "SliceOverfit");
    b.method(
        "run",
        {arg("self"), arg("features").type("str"), arg("train_dataset", "train").type("str"),
         arg("test_dataset", "test").type("str"), arg("metric", nullptr).type("str"),
         arg("method", "uniform").type("str"), arg("bins", 10).type("Union[int, Dict]"),
         arg("n_estimators", 1000).type("int"), arg("threshold", nullptr).type("Union[float, int]")},
        [module](Call& c) -> object {
            kit::check_declared(c);
            // The method and the pair of data parts are checked before segment_call, so a wrong
            // argument fails before the work of cutting segments begins.
            st::check_method(c["method"]);
            st::check_two_parts(c);
            // The second argument names the parameter of run that holds the part to cut, not the
            // part itself. Giving "test_dataset" here would move the segment edges to the test
            // data.
            ct::SegmentCall s = ct::segment_call(c, "train_dataset");
            // Only the arguments that still matter after the cut are copied. The method, bins and
            // n_estimators stay out because the segments are already fixed, and s, passed
            // alongside, carries the shared results of the cut.
            nb::dict kwargs = ct::keywords(c, {"train_dataset", "test_dataset", "threshold"});
            // The overfit test gets its features as a tuple, so "age" becomes ("age",). The
            // comparison below still uses the plain name from c.
            kwargs["features"] = nb::make_tuple(c["features"]);
            auto runs = ct::run_segment_tests(module, "SliceOverfit", s, kwargs);
            // The size entry is named after the training part: with the default train_dataset it
            // is "train-Size". With the metric "AUC" the chart's metric title becomes "AUC GAP",
            // while the score itself is read under the fixed name "GAP".
            return ct::segment_comparison(c.self(), s.inputs, runs, c["features"], "GAP",
                                          kit::str_of(c["train_dataset"]) + "-Size", c["threshold"],
                                          nb::str(s.metric) + nb::str(" GAP"));
        },
        kDoc);
    b.finish();
}
