// Detect outliers in the principal-component space.
#include <velkor/analysis.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(pca, m) {
    kit::pending_analysis(
        m, "ODPCA", "data_outlier_pca",
        {arg("dataset", "main").type("str"),
         arg("threshold", 0.99).type("float"),
         arg("cumulative_variance_threshold", 0.9).type("float"),
         arg("method", "mahalanobis").type("str"),
         arg("sparse_pca", false).type("bool"),
         arg("alpha", 1.0).type("float"),
         arg("random_state", 0).type("int")},
        "Detect outliers in the principal-component space.\n\nParameters\n----------\ndataset : str, default=\"main\"\n    The data part.\nthreshold : float, default=0.99\n    The score quantile above which a row is an outlier.\ncumulative_variance_threshold : float, default=0.9\n    The share of variance the kept components explain.\nmethod : str, default=\"mahalanobis\"\n    \"mahalanobis\" or \"reconstruction\".\nsparse_pca : bool, default=False\n    Use sparse PCA.\nalpha : float, default=1.0\n    The sparsity of sparse PCA.\nrandom_state : int, default=0\n    The random seed.\n\nReturns\n-------\nValidationResult\n");
}
