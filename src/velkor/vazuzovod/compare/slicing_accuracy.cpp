// CompareSlicingAccuracy: compare the models' performance metric on the segments of one feature.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

// Registers the CompareSlicingAccuracy test in its module through a single pending_test call. What
// the code supplies is the public face of the test: class name, key, readable title, run
// parameters with defaults and type labels, and the docstring. No scoring, binning or charting
// takes place in this module body.
VELKOR_MODULE(slicing_accuracy, m) {
    // The key "compare_slicing_accuracy" is repeated in the Returns section of the docstring, and
    // the defaults in its Parameters section, so a change to one needs the same change in the
    // other. "features" carries no default and is therefore the one required argument. A nullptr
    // default stands for Python's None, as the text says for "metric" and "threshold".
    pending::pending_test(
        m, "CompareSlicingAccuracy", "compare_slicing_accuracy", "Slicing Accuracy Comparison",
        {arg("features").type("str"),
         arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"),
         arg("method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]"),
         arg("n_estimators", 1000).type("int"),
         arg("threshold", nullptr).type("Union[float, int]")},
        R"doc(Compare the models' performance metric on the segments of one feature.

Parameters
----------
features : str
    The one feature whose segments are compared.
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
method : str, default="uniform"
    How the segments are cut: "uniform" (equal-width bins), "quantile" (equal-count
    bins), "auto-xgb1" (the split points of boosted stumps) or "precompute" (the edges
    given in `bins`).
bins : int or dict, default=10
    The number of bins per feature, or with the method "precompute" a dict from feature
    name to its bin edges (its categories for a categorical feature).
n_estimators : int, default=1000
    The number of boosting rounds of the "auto-xgb1" bins.
threshold : float or int, default=None
    The score at or beyond which a segment counts as weak, in the metric's sense;
    None lets the test choose it (the score on the whole data part).

Returns
-------
ValidationResult
    key : "compare_slicing_accuracy"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its segment rows
    table : data frame of the segments of every model
    options : multi-series segment chart
)doc");
}
