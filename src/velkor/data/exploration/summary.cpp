// Summary statistics of a data part.
#include <velkor/analysis.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(summary, m) {
    kit::pending_analysis(
        m, "DataSummary", "data_summary",
        {arg("dataset", "main").type("str")},
        "Summary statistics of a data part.\n\nParameters\n----------\ndataset : str, default=\"main\"\n    The data part.\n\nReturns\n-------\nValidationResult\n");
}
