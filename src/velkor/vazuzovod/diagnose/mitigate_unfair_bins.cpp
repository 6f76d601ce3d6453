// MitigateUnFairBins: mitigate unfairness by coarsening features into bins.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(mitigate_unfair_bins, m) {
    pending::pending_test(
        m, "MitigateUnFairBins", "diagnose_mitigate_unfair_bins", nullptr,
        {arg("group_config"),
         arg("favorable_label", 1).type("int"),
         arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"),
         arg("performance_metric", nullptr).type("str"),
         arg("binning_features", nullptr).type("Union[str, Tuple]"),
         arg("binning_method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]")},
        R"doc(Mitigate unfairness by coarsening features into bins.

Each listed feature is replaced by its bin values in turn, and the fairness of every group
and the performance of the model are measured on the coarsened data.

Parameters
----------
group_config : object
    The protected and reference groups: a dict from group name to its definition,
    for example {"Gender": {"feature": "Sex", "protected": "F", "reference": "M"}}.
favorable_label : int, default=1
    The favourable outcome label of the target.
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
metric : str, default=None
    The fairness metric; None means the default of the task type.
performance_metric : str, default=None
    The performance metric reported beside the fairness metric; None means "ACC".
binning_features : str or tuple, default=None
    The features to coarsen: a name, a tuple or a list; None uses every feature.
binning_method : str, default="uniform"
    How the bins are cut: "uniform", "quantile", "auto-xgb1" or "precompute".
bins : int or dict, default=10
    The number of bins per feature, or with the method "precompute" a dict from feature
    name to its bin edges (its categories for a categorical feature).

Returns
-------
ValidationResult
    key : "diagnose_mitigate_unfair_bins"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from feature to the fairness and performance after its binning
    table : dict of data frames of the fairness and performance
    options : dict of charts by group
)doc");
}
