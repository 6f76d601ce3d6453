// SliceOverfit: find the segments where the model overfits: the gap between its test and training metric per segment.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(slice_overfit, m) {
    pending::pending_test(
        m, "SliceOverfit", "diagnose_slice_overfit", "Slicing Overfit Test",
        {arg("features", nullptr).type("Union[str, Tuple]"),
         arg("train_dataset", "train").type("str"),
         arg("test_dataset", "test").type("str"),
         arg("metric", nullptr).type("str"),
         arg("method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]"),
         arg("n_estimators", 1000).type("int"),
         arg("threshold", nullptr).type("Union[float, int]")},
        R"doc(Find the segments where the model overfits: the gap between its test and training metric per segment.

The segments are cut on the training part and both parts are scored on the same
segments. A batch of feature pairs is not supported.

Parameters
----------
features : str or tuple, default=None
    The feature to slice by, a tuple of one or two features (one slicing over that
    feature or pair), or a tuple of one-feature tuples (each feature sliced alone);
    None slices by every feature, one at a time.
train_dataset : str, default="train"
    The data part that is cut into segments; the subtrahend of every gap.
test_dataset : str, default="test"
    The data part on which the model is tested.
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
    The gap at or beyond which a segment counts as weak; None uses the gap on the
    whole data.

Returns
-------
ValidationResult
    key : "diagnose_slice_overfit"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the list of segment rows with their train and test metrics, the gap and
        the weak flag
    table : data frame of the gaps, worst first
    options : gap chart, or a dict of charts by feature name for several features
)doc");
}
