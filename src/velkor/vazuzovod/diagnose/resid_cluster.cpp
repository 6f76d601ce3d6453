// ResidClusterTest: cluster the data points by the model's residual and explain the clusters.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(resid_cluster, m) {
    pending::pending_test(
        m, "ResidClusterTest", "diagnose_resid_cluster", nullptr,
        {arg("dataset", "test").type("str"),
         arg("response_type", "abs_residual").type("str"),
         arg("metric", nullptr).type("str"),
         arg("n_clusters", 10).type("int"),
         arg("cluster_method", "pam").type("str"),
         arg("sample_size", 2000).type("int"),
         arg("rf_n_estimators", 100).type("int"),
         arg("rf_max_depth", 5).type("int"),
         arg("random_state", 0).type("int"),
         arg("n_repeats", 10).type("int"),
         arg("perturb_features", nullptr).type("Union[str, Tuple]"),
         arg("perturb_method", "normal").type("str"),
         arg("noise_level", 0.1).type("Union[float, int]"),
         arg("alpha", 0.1).type("float")},
        R"doc(Cluster the data points by the model's residual and explain the clusters.

The rows are clustered on a response derived from the model (the residual, its
perturbed counterpart or the width of prediction intervals); a random forest of the
response gives the importance of each feature.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
response_type : str, default="abs_residual"
    "abs_residual" (absolute residual), "sq_residual" (squared residual),
    "abs_residual_perturb" and "sq_residual_perturb" (the same after the features are
    perturbed), or "pi_width" (width of the prediction intervals).
metric : str, default=None
    The performance metric; None means the default of the task type, "MSE" for
    regression and "AUC" for classification.
n_clusters : int, default=10
    The number of clusters.
cluster_method : str, default="pam"
    "pam" (more accurate) or "alternate" (faster).
sample_size : int, default=2000
    The largest number of rows clustered.
rf_n_estimators : int, default=100
    The number of trees of the random-forest residual model.
rf_max_depth : int, default=5
    The depth of the trees of the random-forest residual model.
random_state : int, default=0
    The seed of the random number generator.
n_repeats : int, default=10
    The number of perturbed copies (perturbation responses only).
perturb_features : str or tuple, default=None
    The features to perturb: one name or a tuple of names; None perturbs every feature.
perturb_method : str, default="normal"
    How numerical features are perturbed: "normal" (Gaussian noise scaled by the
    feature's standard deviation) or "quantile" (uniform noise in quantile space).
    Categorical features are resampled.
noise_level : float or int, default=0.1
    The perturbation level (perturbation responses only).
alpha : float, default=0.1
    The miscoverage level of the prediction intervals ("pi_width" only).

Returns
-------
ValidationResult
    key : "diagnose_resid_cluster"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the clusters' rows, responses, labels and the feature importances
    table : data frame of the response, metric and size of each cluster
    options : charts of the cluster responses, performance and feature importances
)doc");
}
