// PDPExplainer: calculate partial dependence plots for one or two features.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(pdp, m) {
    pending::pending_test(
        m, "PDPExplainer", "explain_pdp", nullptr,
        {arg("features", nullptr).type("Union[str, Tuple[str]]"),
         arg("dataset", "test").type("str"),
         arg("sample_size", 5000).type("int"),
         arg("percentiles", nb::make_tuple(0, 1)).type("tuple"),
         arg("grid_resolution", 20).type("int"),
         arg("response_method", "auto").type("str"),
         arg("random_state", 0).type("int")},
        R"doc(Calculate partial dependence plots for one or two features.

The partial dependence is the model's mean response when the feature (or pair) is set
to each grid value for every row of the data part.

Parameters
----------
features : str or tuple of str, default=None
    One feature name or a tuple of one or two names; None draws every feature alone.
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=5000
    The largest number of rows used; a larger data part is sampled at random.
percentiles : tuple, default=(0, 1)
    The lower and upper percentiles of each feature's values that bound the grid.
grid_resolution : int, default=20
    The number of grid points per feature.
response_method : str, default="auto"
    How a classifier's output is read: "auto", "predict_proba" or "decision_function".
    Unused for regression.
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "explain_pdp"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Value" (the grid values) and "Effect" (the partial dependence)
    table : data frame of the grid values and their partial dependence
    options : line, bar or heat-map chart of the partial dependence
)doc");
}
