// AccuracyTable: tabulate the model's performance metrics on the training and the test data part.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(accuracy, m) {
    pending::pending_test(
        m, "AccuracyTable", "diagnose_accuracy_table", nullptr,
        {arg("train_dataset", "train").type("str"),
         arg("test_dataset", "test").type("str"),
         arg("metric", nullptr).type("Union[str, Tuple]")},
        R"doc(Tabulate the model's performance metrics on the training and the test data part.

Parameters
----------
train_dataset : str, default="train"
    The data part on which the model was trained.
test_dataset : str, default="test"
    The data part on which the model is tested.
metric : str or tuple, default=None
    One metric name or a tuple of names; None gives every metric of the task type.

Returns
-------
ValidationResult
    key : "diagnose_accuracy_table"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from data part to its metric values
    table : data frame of the metrics (columns) on each data part (rows), with their gap
)doc");
}
