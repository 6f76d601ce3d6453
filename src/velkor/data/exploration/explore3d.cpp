// Chart three variables in a 3-D scatter.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(explore3d, m) {
    kit::pending_analysis(
        m, "Explore3D", "data_explore_3d",
        {arg("feature_x").type("str"),
         arg("feature_y").type("str"),
         arg("feature_z").type("str"),
         arg("feature_color", nullptr).type("str"),
         arg("dataset", "main").type("str"),
         arg("sample_method", "random").type("str"),
         arg("sample_size", 1000).type("int"),
         arg("random_state", 0).type("int")},
        "Chart three variables in a 3-D scatter.\n\nParameters\n----------\nfeature_x : str\n    The column on the x axis.\nfeature_y : str\n    The column on the y axis.\nfeature_z : str\n    The column on the z axis.\nfeature_color : str, default=None\n    A column whose values colour the points.\ndataset : str, default=\"main\"\n    The data part.\nsample_method : str, default=\"random\"\n    Only \"random\" is supported.\nsample_size : int, default=1000\n    Rows to sample.\nrandom_state : int, default=0\n    The seed of the row sample.\n\nReturns\n-------\nValidationResult\n");
}
