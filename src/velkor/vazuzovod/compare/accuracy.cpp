// CompareAccuracyTable: compare the performance metrics of the models on the training and the test data part.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(accuracy, m) {
    pending::pending_test(
        m, "CompareAccuracyTable", "compare_accuracy_table", nullptr,
        {arg("train_dataset", "train").type("str"),
         arg("test_dataset", "test").type("str"),
         arg("metric", nullptr).type("Union[str, Tuple]")},
        R"doc(Compare the performance metrics of the models on the training and the test data part.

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
    key : "compare_accuracy_table"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its metrics on each data part
    table : data frame of the metrics of every model
    options : bar chart of the metrics
)doc");
}
