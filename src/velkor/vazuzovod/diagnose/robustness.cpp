// RobustnessTest: measure the model's performance under perturbed inputs.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(robustness, m) {
    pending::pending_test(
        m, "RobustnessTest", "diagnose_robustness", nullptr,
        {arg("dataset", "test").type("str"),
         arg("threshold", 0.1).type("float"),
         arg("metric", nullptr).type("str"),
         arg("n_repeats", 10).type("int"),
         arg("perturb_features", nullptr).type("Union[str, Tuple]"),
         arg("perturb_method", "normal").type("str"),
         arg("noise_levels", 0.1).type("Union[float, int, Tuple]"),
         arg("random_state", 0).type("int")},
        R"doc(Measure the model's performance under perturbed inputs.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
threshold : float, default=0.1
    The noise level marked on the chart.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
n_repeats : int, default=10
    The number of perturbed copies of the data part.
perturb_features : str or tuple, default=None
    The features to perturb: one name or a tuple of names; None perturbs every feature.
perturb_method : str, default="normal"
    How numerical features are perturbed: "normal" (Gaussian noise scaled by the
    feature's standard deviation) or "quantile" (uniform noise in quantile space).
    Categorical features are resampled.
noise_levels : float, int or tuple, default=0.1
    One perturbation level or a tuple of levels.
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "diagnose_robustness"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from noise level to the scores and predictions of the perturbed copies
    table : data frame of the metric at each noise level
    options : box chart of the scores by noise level
)doc");
}
