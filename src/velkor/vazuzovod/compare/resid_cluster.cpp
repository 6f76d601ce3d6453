// CompareResidCluster: compare the models on one common set of residual clusters.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(resid_cluster, m) {
    pending::pending_test(
        m, "CompareResidCluster", "compare_resid_cluster", nullptr,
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
        R"doc(Compare the models on one common set of residual clusters.

The clusters are formed from the response of the first model of the list; every model
is then measured cluster by cluster.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
response_type : str, default="abs_residual"
    "abs_residual" (absolute residual), "sq_residual" (squared residual),
    "abs_residual_perturb" and "sq_residual_perturb" (the same after the features are
    perturbed as in the robustness test), or "pi_width" (the width of prediction
    intervals as in the reliability test; with the data part "test" that part is split
    for calibration and the calibration rows are left out of the results).
metric : str, default=None
    The performance metric measured per cluster: "ACC", "AUC", "F1", "LogLoss" or
    "Brier" for classification, "MSE", "MAE" or "R2" for regression; None means the
    default of the task type.
n_clusters : int, default=10
    The number of clusters.
cluster_method : str, default="pam"
    "alternate" (faster) or "pam" (more accurate).
sample_size : int, default=2000
    The largest number of rows clustered.
rf_n_estimators : int, default=100
    The number of trees of the random-forest residual model.
rf_max_depth : int, default=5
    The depth of the trees of the random-forest residual model.
random_state : int, default=0
    The seed of the random number generator.
n_repeats : int, default=10
    The number of perturbation repeats (perturbation responses only).
perturb_features : str or tuple, default=None
    The perturbed features (perturbation responses only); None perturbs every feature.
perturb_method : str, default="normal"
    "normal" (Gaussian noise scaled by each feature's standard deviation) or
    "quantile" (uniform noise in quantile space); perturbation responses only.
noise_level : float or int, default=0.1
    The perturbation level (perturbation responses only).
alpha : float, default=0.1
    The miscoverage level of the prediction intervals ("pi_width" only).

Returns
-------
ValidationResult
    key : "compare_resid_cluster"
    data : the dataset's name
    model : the list of the models' names
    inputs : the arguments of this call
    table : data frame of the mean response, metric and size of every cluster and model
    options : dict of the charts "cluster_residual", "cluster_performance" and
        "feature_importance"
)doc");
}
