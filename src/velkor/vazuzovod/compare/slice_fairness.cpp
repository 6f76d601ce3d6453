// CompareSliceFairness: compare the models' fairness on the segments of one feature.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(slice_fairness, m) {
    pending::pending_test(
        m, "CompareSliceFairness", "compare_slice_fairness", "Slicing Fairness Comparison",
        {arg("group_config"),
         arg("features").type("str"),
         arg("favorable_label", 1).type("int"),
         arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"),
         arg("method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]"),
         arg("n_estimators", 1000).type("int"),
         arg("threshold", nullptr).type("Union[float, int]")},
        R"doc(Compare the models' fairness on the segments of one feature.

Parameters
----------
group_config : object
    The protected and reference groups: a dict from group name to its definition,
    for example {"Gender": {"feature": "Sex", "protected": "F", "reference": "M"}}.
features : str
    The one feature whose segments are compared.
favorable_label : int, default=1
    The favourable outcome label of the target.
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
metric : str, default=None
    The fairness metric: "AIR", "SMD", "PR" or "RR"; None means the default of the task type.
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
    The fairness value at or beyond which a segment counts as weak.

Returns
-------
ValidationResult
    key : "compare_slice_fairness"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its segment rows per group
    table : data frame of the segments of every model
    options : segment charts by group
)doc");
}
