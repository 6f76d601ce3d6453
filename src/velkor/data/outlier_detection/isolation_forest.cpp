// Detect outliers with an isolation forest.
#include <velkor/analysis.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(isolation_forest, m) {
    kit::pending_analysis(
        m, "ODIsolationForest", "data_outlier_isolation_forest",
        {arg("dataset", "main").type("str"),
         arg("threshold", 0.99).type("float"),
         arg("n_estimators", 100).type("int")},
        "Detect outliers with an isolation forest.\n\nParameters\n----------\ndataset : str, default=\"main\"\n    The data part.\nthreshold : float, default=0.99\n    The score quantile above which a row is an outlier.\nn_estimators : int, default=100\n    The number of trees.\n\nReturns\n-------\nValidationResult\n");
}
