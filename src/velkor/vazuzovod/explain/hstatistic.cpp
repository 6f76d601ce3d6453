// HStatistics: calculate Friedman's H-statistic of the pairwise feature interactions.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(hstatistic, m) {
    pending::pending_test(
        m, "HStatistics", "explain_hstatistic", nullptr,
        {arg("features", nullptr).type("Union[Tuple, List]"),
         arg("dataset", "test").type("str"),
         arg("sample_size", 5000).type("int"),
         arg("percentiles", nb::make_tuple(0, 1)).type("tuple"),
         arg("grid_resolution", 10).type("int"),
         arg("response_method", "auto").type("str"),
         arg("random_state", 0).type("int")},
        R"doc(Calculate Friedman's H-statistic of the pairwise feature interactions.

The statistic compares the two-feature partial dependence of each pair with the sum
of the two one-feature partial dependences, on a grid of each feature's values.

Parameters
----------
features : tuple or list, default=None
    The features whose pairs are measured; None uses every feature.
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=5000
    The largest number of rows used; a larger data part is sampled at random.
percentiles : tuple, default=(0, 1)
    The lower and upper percentiles of each feature's values that bound the grid.
grid_resolution : int, default=10
    The number of grid points per feature.
response_method : str, default="auto"
    How a classifier's output is read: "auto", "predict_proba" or "decision_function".
    Unused for regression.
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "explain_hstatistic"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the H-statistic of every feature pair
    table : data frame of the feature pairs and their H-statistics
    options : heat map of the H-statistics
)doc");
}
