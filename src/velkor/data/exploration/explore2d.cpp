// Chart two variables against each other.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(explore2d, m) {
    kit::pending_analysis(
        m, "Explore2D", "data_explore_2d",
        {arg("feature_x").type("str"),
         arg("feature_y").type("str"),
         arg("feature_color", nullptr).type("str"),
         arg("dataset", "main").type("str"),
         arg("sample_method", "random").type("str"),
         arg("sample_size", nullptr).type("int"),
         arg("smoother_order", nullptr).type("int"),
         arg("random_state", 0).type("int")},
        "Chart two variables against each other.\n\nParameters\n----------\nfeature_x : str\n    The column on the x axis.\nfeature_y : str\n    The column on the y axis.\nfeature_color : str, default=None\n    A column whose values colour the points.\ndataset : str, default=\"main\"\n    The data part.\nsample_method : str, default=\"random\"\n    Only \"random\" is supported.\nsample_size : int, default=None\n    Rows to sample; None uses every row.\nsmoother_order : int, default=None\n    Order of the trend curve drawn over a scatter.\nrandom_state : int, default=0\n    The seed of the row sample.\n\nReturns\n-------\nValidationResult\n");
}
