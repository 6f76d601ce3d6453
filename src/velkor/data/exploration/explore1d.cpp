// Chart the distribution of one variable.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(explore1d, m) {
    kit::pending_analysis(
        m, "Explore1D", "data_explore_1d",
        {arg("feature").type("str"),
         arg("dataset", "main").type("str"),
         arg("plot_type", "density").type("str"),
         arg("bins", 10).type("int"),
         arg("sample_size", nullptr).type("int"),
         arg("random_state", 0).type("int")},
        "Chart the distribution of one variable.\n\nParameters\n----------\nfeature : str\n    The column to chart.\ndataset : str, default=\"main\"\n    The data part.\nplot_type : str, default=\"density\"\n    \"density\" or \"histogram\" for numerical columns.\nbins : int, default=10\n    The number of histogram bins.\nsample_size : int, default=None\n    Rows to sample; None uses every row.\nrandom_state : int, default=0\n    The seed of the row sample.\n\nReturns\n-------\nValidationResult\n");
}
