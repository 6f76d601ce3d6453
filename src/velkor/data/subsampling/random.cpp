// Draw a random subsample of rows.
#include <velkor/analysis.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(random, m) {
    kit::pending_analysis(
        m, "SubsampleRandom", "data_subsample_random",
        {arg("dataset", "main").type("str"),
         arg("sample_size", 0.2),
         arg("shuffle", true).type("bool"),
         arg("stratify", nullptr).type("str"),
         arg("random_state", 0).type("int")},
        "Draw a random subsample of rows.\n\nParameters\n----------\ndataset : str, default=\"main\"\n    The data part.\nsample_size : int or float, default=0.2\n    A number of rows, or a share of the rows.\nshuffle : bool, default=True\n    Shuffle the rows before sampling.\nstratify : str, default=None\n    A column whose classes keep their shares.\nrandom_state : int, default=0\n    The random seed.\n\nReturns\n-------\nValidationResult\n");
}
