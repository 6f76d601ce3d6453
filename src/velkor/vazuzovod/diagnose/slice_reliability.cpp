// SliceReliability: find the segments where the model's prediction intervals are wide or miss their coverage.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(slice_reliability, m) {
    pending::pending_test(
        m, "SliceReliability", "diagnose_slice_reliability", "Slicing Reliability Test",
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
        R"doc(Find the segments where the model's prediction intervals are wide or miss their coverage.

Conformal prediction intervals are calibrated on one part and evaluated per segment on the other.

Parameters
----------
features : str or tuple, default=None
    The feature to slice by, a tuple of one or two features (one slicing over that
    feature or pair), or a tuple of one-feature tuples (each feature sliced alone);
    None slices by every feature, one at a time.
train_dataset : str, default="test"
    The data part on which the model was trained.
test_dataset : str, default="test"
    The data part on which the model is tested.
test_size : float, default=0.5
    The share of the data held out to calibrate the prediction intervals when both
    data parts are the same.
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
    The width (or coverage) at or beyond which a segment counts as weak; None uses
    the value on the whole data part.
metric : str, default="width"
    "width" (mean interval width) or "coverage" (interval coverage rate).
alpha : float, default=0.1
    The miscoverage level of the prediction intervals (0.1 gives 90% intervals).
max_depth : int, default=5
    The depth of the trees of the interval model.
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "diagnose_slice_reliability"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the list of segment rows (feature, segment, size, score, threshold and the weak
        flag of each segment)
    table : data frame of the segments, worst first
    options : segment chart, or a dict of charts by feature name
)doc");
}
