// Scale numerical columns.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(scaling, m) {
    kit::pending_analysis(
        m, "NumericalScaling", "data_preprocess_scaling",
        {arg("features", nullptr),
         arg("dataset", "main").type("str"),
         arg("method", "minmax").type("str"),
         arg("minmax_range", nb::make_tuple(0, 1)).type("Optional[tuple]"),
         arg("n_quantiles", 1000).type("int")},
        "Scale numerical columns.\n\nParameters\n----------\nfeatures : str or tuple, default=None\n    The columns to scale; None means every numerical column.\ndataset : str, default=\"main\"\n    The data part on which the scalers are fitted.\nmethod : str, default=\"minmax\"\n    \"minmax\", \"standardize\", \"quantile\" or \"log1p\".\nminmax_range : tuple, default=(0, 1)\n    The target range of the \"minmax\" method.\nn_quantiles : int, default=1000\n    The number of quantiles of the \"quantile\" method.\n\nReturns\n-------\nValidationResult\n", true);
}
