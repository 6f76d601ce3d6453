// Select features by randomized conditional independence tests.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(rcit, m) {
    kit::pending_analysis(
        m, "FeatureSelectRCIT", "data_fs_rcit",
        {arg("dataset", "train").type("str"),
         arg("threshold", 1e-6).type("float"),
         arg("n_fourier", 25).type("int"),
         arg("n_fourier2", 5).type("int"),
         arg("n_forwards", 2).type("int"),
         arg("random_state", 0).type("int")},
        "Select features by randomized conditional independence tests.\n\nParameters\n----------\ndataset : str, default=\"train\"\n    The data part.\nthreshold : float, default=1e-6\n    The p-value threshold.\nn_fourier : int, default=25\n    Random Fourier features of the conditioning set.\nn_fourier2 : int, default=5\n    Random Fourier features of the tested variables.\nn_forwards : int, default=2\n    Forward steps.\nrandom_state : int, default=0\n    The random seed.\n\nReturns\n-------\nValidationResult\n");
}
