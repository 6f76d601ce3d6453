// ReliabilityTest: measure the reliability of the model with conformal prediction intervals.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(reliability, m) {
    pending::pending_test(
        m, "ReliabilityTest", "diagnose_reliability", nullptr,
        {arg("train_dataset", "test").type("str"),
         arg("test_dataset", "test").type("str"),
         arg("test_size", 0.5).type("float"),
         arg("alpha", 0.1).type("float"),
         arg("max_depth", 5).type("int"),
         arg("width_threshold", 0.1).type("float"),
         arg("random_state", 0).type("int")},
        R"doc(Measure the reliability of the model with conformal prediction intervals.

Parameters
----------
train_dataset : str, default="test"
    The data part on which the model was trained.
test_dataset : str, default="test"
    The data part on which the model is tested.
test_size : float, default=0.5
    The share of the data held out to calibrate the prediction intervals when both
    data parts are the same.
alpha : float, default=0.1
    The miscoverage level of the prediction intervals (0.1 gives 90% intervals).
max_depth : int, default=5
    The depth of the trees of the interval model.
width_threshold : float, default=0.1
    The interval width above which a sample counts as unreliable.
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "diagnose_reliability"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict of the interval bounds, widths and coverage
    table : data frame of the average width and the coverage
    options : chart of the interval widths
)doc");
}
