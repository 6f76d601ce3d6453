// Select features by their correlation with the target.
#include <velkor/analysis.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(correlation, m) {
    kit::pending_analysis(
        m, "FeatureSelectCORR", "data_fs_corr",
        {arg("dataset", "train").type("str"),
         arg("method", "pearson").type("str"),
         arg("threshold", 0.2).type("float"),
         arg("random_state", 0).type("int")},
        "Select features by their correlation with the target.\n\nParameters\n----------\ndataset : str, default=\"train\"\n    The data part.\nmethod : str, default=\"pearson\"\n    \"pearson\", \"spearman\" or \"kendall\".\nthreshold : float, default=0.2\n    The smallest absolute correlation of a selected feature.\nrandom_state : int, default=0\n    The random seed.\n\nReturns\n-------\nValidationResult\n");
}
