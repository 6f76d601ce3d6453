// Select features by the permutation importance of a boosted-tree model.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(xgbperm, m) {
    kit::pending_analysis(
        m, "FeatureSelectXGBPERM", "data_fs_xgbperm",
        {arg("dataset", "train").type("str"),
         arg("n_repeats", 10).type("int"),
         arg("threshold", 0.1).type("float"),
         arg("random_state", 0).type("int")},
        "Select features by the permutation importance of a boosted-tree model.\n\nParameters\n----------\ndataset : str, default=\"train\"\n    The data part.\nn_repeats : int, default=10\n    Permutations per feature.\nthreshold : float, default=0.1\n    The cumulative importance kept.\nrandom_state : int, default=0\n    The random seed.\n\nReturns\n-------\nValidationResult\n");
}
