// Correlation table and heat map of columns.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(explore_correlation, m) {
    kit::pending_analysis(
        m, "ExploreCorrelation", "data_explore_correlation",
        {arg("features", nullptr),
         arg("dataset", "main").type("str"),
         arg("method", "pearson").type("str"),
         arg("sample_size", nullptr).type("int"),
         arg("random_state", 0).type("int")},
        "Correlation table and heat map of columns.\n\nParameters\n----------\nfeatures : tuple or list, default=None\n    The columns; None means every column.\ndataset : str, default=\"main\"\n    The data part.\nmethod : str, default=\"pearson\"\n    \"pearson\", \"spearman\" or \"kendall\".\nsample_size : int, default=None\n    Rows to sample; None uses every row.\nrandom_state : int, default=0\n    The seed of the row sample.\n\nReturns\n-------\nValidationResult\n");
}
