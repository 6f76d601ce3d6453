// SliceRobustness: find the segments where the model is least robust: its metric per segment under perturbed inputs.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(slice_robustness, m) {
    pending::pending_test(
        m, "SliceRobustness", "diagnose_slice_robustness", "Slicing Robustness Test",
        {arg("features", nullptr).type("Union[str, Tuple]"),
         arg("dataset", "test").type("str"),
         arg("metric", nullptr).type("str"),
         arg("method", "uniform").type("str"),
         arg("bins", 10).type("Union[int, Dict]"),
         arg("n_estimators", 1000).type("int"),
         arg("threshold", nullptr).type("Union[float, int]"),
         arg("n_repeats", 10).type("int"),
         arg("perturb_features", nullptr).type("Union[str, Tuple]"),
         arg("perturb_method", "normal").type("str"),
         arg("noise_levels", 0.1).type("Union[float, int]"),
         arg("random_state", 0).type("int")},
        R"doc(Find the segments where the model is least robust: its metric per segment under perturbed inputs.

Every feature listed in `perturb_features` is perturbed `n_repeats` times; each segment
is scored by the mean metric over the perturbed copies. A batch of feature pairs is not
supported.

Parameters
----------
features : str or tuple, default=None
    The feature to slice by, a tuple of one or two features (one slicing over that
    feature or pair), or a tuple of one-feature tuples (each feature sliced alone);
    None slices by every feature, one at a time.
dataset : str, default="test"
    The data part on which everything is computed.
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
method : str, default="uniform"
    How the segments are cut: "uniform" (equal-width bins), "quantile" (equal-count
    bins), "auto-xgb1" (the split points of boosted stumps) or "precompute" (the edges
    given in `bins`).
bins : int or dict, default=10
    The number of bins per feature, or with the method "precompute" a dict from feature
    name to its bin edges (its categories for a categorical feature).
n_estimators : int, default=1000
    The number of boosting rounds of the "auto-xgb1" bins.
threshold : float or int, default=None
    The score at or beyond which a segment counts as weak; None uses the perturbed
    metric of the whole data part.
n_repeats : int, default=10
    The number of perturbed copies of the data part.
perturb_features : str or tuple, default=None
    The features to perturb: one name or a tuple of names; None perturbs every feature.
perturb_method : str, default="normal"
    How numerical features are perturbed: "normal" (Gaussian noise scaled by the
    feature's standard deviation) or "quantile" (uniform noise in quantile space).
    Categorical features are resampled.
noise_levels : float or int, default=0.1
    The perturbation level (one level).
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "diagnose_slice_robustness"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the list of segment rows (feature, segment, size, score, threshold and the weak
        flag of each segment)
    table : data frame of the segments, worst first
    options : segment chart for one slicing, or a dict of charts by feature name
)doc");
}
