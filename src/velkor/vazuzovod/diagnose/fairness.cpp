// FairnessTest: measure the fairness of the model between protected and reference groups.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(fairness, m) {
    pending::pending_test(
        m, "FairnessTest", "diagnose_fairness", nullptr,
        {arg("group_config"),
         arg("favorable_label", 1).type("int"),
         arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"),
         arg("threshold", nullptr).type("Union[float, int]")},
        R"doc(Measure the fairness of the model between protected and reference groups.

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
    The fairness metric: "AIR", "SMD", "PR" or "RR"; None means "AIR" for
    classification and "SMD" for regression.
threshold : float or int, default=None
    The fairness value below which a group counts as treated unfairly.

Returns
-------
ValidationResult
    key : "diagnose_fairness"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from group to its fairness value
    table : data frame of the groups' fairness values
    options : bar chart of the fairness values
)doc");
}
