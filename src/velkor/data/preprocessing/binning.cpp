// Bin numerical columns.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(binning, m) {
    kit::pending_analysis(
        m, "NumericalBinning", "data_preprocess_binning",
        {arg("features", nullptr),
         arg("dataset", "main").type("str"),
         arg("method", "uniform").type("str"),
         arg("bins", 10)},
        "Bin numerical columns.\n\nParameters\n----------\nfeatures : str or tuple, default=None\n    The columns to bin; None means every numerical column.\ndataset : str, default=\"main\"\n    The data part on which the bin edges are computed.\nmethod : str, default=\"uniform\"\n    \"uniform\", \"quantile\" or \"precompute\".\nbins : int or dict, default=10\n    The number of bins, or for \"precompute\" a dict of edges per column.\n\nReturns\n-------\nValidationResult\n", true);
}
