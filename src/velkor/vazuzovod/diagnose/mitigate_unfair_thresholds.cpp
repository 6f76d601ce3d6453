// MitigateUnFairThresholds: mitigate unfairness by moving the model's probability cut-off.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(mitigate_unfair_thresholds, m) {
    pending::pending_test(
        m, "MitigateUnFairThresholds", "diagnose_mitigate_unfair_thresholds", nullptr,
        {arg("group_config"),
         arg("favorable_label", 1).type("int"),
         arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"),
         arg("performance_metric", nullptr).type("str"),
         arg("proba_cutoff", 20).type("Union[int, Tuple]")},
        R"doc(Mitigate unfairness by moving the model's probability cut-off.

For each cut-off the model's labels are recomputed and both the fairness of every group
and the performance are measured. Binary classification only.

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
    The fairness metric; None means "AIR".
performance_metric : str, default=None
    The performance metric reported beside the fairness metric; None means "ACC".
proba_cutoff : int or tuple, default=20
    The number of cut-offs of an even grid on [0, 1], or the cut-offs themselves.

Returns
-------
ValidationResult
    key : "diagnose_mitigate_unfair_thresholds"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from cut-off to its "Performance" and "Fairness" scores
    table : dict of two data frames, "Fairness" and "Performance", one row per cut-off
    options : dict from group name to its chart
)doc");
}
