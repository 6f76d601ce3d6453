// CompareResilience: compare the models' performance on their worst-performing subsets of the data.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(resilience, m) {
    pending::pending_test(
        m, "CompareResilience", "compare_resilience", nullptr,
        {arg("dataset", "test").type("str"),
         arg("method", "worst-sample").type("str"),
         arg("metric", nullptr).type("str"),
         arg("alphas", nullptr).type("tuple"),
         arg("n_clusters", 10).type("int"),
         arg("random_state", 0).type("int")},
        R"doc(Compare the models' performance on their worst-performing subsets of the data.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
method : str, default="worst-sample"
    "worst-sample", "worst-cluster", "outer-sample" or "hard-sample".
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
alphas : tuple, default=None
    The shares of worst samples evaluated; None uses 0.1, 0.2, ... 1.0.
n_clusters : int, default=10
    The number of clusters of the "worst-cluster" method.
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "compare_resilience"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    value : dict from model name to its metric at each share
    table : data frame of the metric of every model at each share
    options : line chart by model
)doc");
}
