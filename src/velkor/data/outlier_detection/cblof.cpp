// Detect outliers by the cluster-based local outlier factor.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(cblof, m) {
    kit::pending_analysis(
        m, "ODCBLOF", "data_outlier_cblof",
        {arg("dataset", "main").type("str"),
         arg("threshold", 0.99).type("float"),
         arg("method", "kmeans").type("str"),
         arg("n_clusters", 10).type("int"),
         arg("cluster_threshold", 0.1).type("float"),
         arg("use_weights", false).type("bool"),
         arg("random_state", 0).type("int")},
        "Detect outliers by the cluster-based local outlier factor.\n\nParameters\n----------\ndataset : str, default=\"main\"\n    The data part.\nthreshold : float, default=0.99\n    The score quantile above which a row is an outlier.\nmethod : str, default=\"kmeans\"\n    \"kmeans\" or \"gmm\".\nn_clusters : int, default=10\n    The number of clusters.\ncluster_threshold : float, default=0.1\n    The share below which a cluster is small.\nuse_weights : bool, default=False\n    Weight scores by cluster size.\nrandom_state : int, default=0\n    The random seed.\n\nReturns\n-------\nValidationResult\n");
}
