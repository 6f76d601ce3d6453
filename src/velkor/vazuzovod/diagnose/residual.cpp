// ResidualAnalysis: plot the model's residuals against a feature or against the prediction.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(residual, m) {
    pending::pending_test(
        m, "ResidualAnalysis", "diagnose_residual_analysis", nullptr,
        {arg("features", nullptr).type("str"),
         arg("use_prediction", false).type("bool"),
         arg("dataset", "test").type("str"),
         arg("sample_size", 2000).type("int"),
         arg("random_state", 0).type("int")},
        R"doc(Plot the model's residuals against a feature or against the prediction.

Parameters
----------
features : str, default=None
    The feature on the x-axis; None uses the first feature.
use_prediction : bool, default=False
    Whether the prediction, not a feature, goes on the x-axis.
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=2000
    The largest number of rows used; a larger data part is sampled at random.
random_state : int, default=0
    The seed of the row sample.

Returns
-------
ValidationResult
    key : "diagnose_residual_analysis"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict of the x values and the residuals
    options : scatter chart of the residuals
)doc");
}
