// Two-sample drift test between two data parts of a dataset.
#include <velkor/analysis.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(drift_check, m) {
    kit::ClassBuilder b(m, "DriftCheckTest");
    kit::analysis_init(b, "drift_check");
    b.method("run",
             {arg("self"), arg("dataset1", "train").type("str"), arg("dataset2", "test").type("str"),
              arg("sample_idx1", nullptr).type("Union[Tuple[int], np.ndarray]"),
              arg("sample_idx2", nullptr).type("Union[Tuple[int], np.ndarray]"), arg("name1", nullptr).type("str"),
              arg("name2", nullptr).type("str"), arg("distance_metric", "PSI").type("str"),
              arg("psi_method", "uniform").type("str"), arg("psi_bins", 10).type("int")},
             [](Call& c) -> object {
                 kit::check_declared(c);
                 object name1 = c["name1"].is_none() ? nb::borrow(c["dataset1"]) : nb::borrow(c["name1"]);
                 object name2 = c["name2"].is_none() ? nb::borrow(c["dataset2"]) : nb::borrow(c["name2"]);
                 if (name1.equal(name2)) kit::raise(PyExc_ValueError, "name1 and name2 should be different.");
                 kit::raise(PyExc_NotImplementedError, "DriftCheckTest.run is not available in this version of velkor.");
             },
             "Test two samples of the dataset for distribution drift, column by column.\n\n"
             "Parameters\n----------\n"
             "dataset1 : str, default=\"train\"\n    The first data part.\n"
             "dataset2 : str, default=\"test\"\n    The second data part.\n"
             "sample_idx1 : tuple of int or np.ndarray, default=None\n    Row positions of the first sample; None uses every row.\n"
             "sample_idx2 : tuple of int or np.ndarray, default=None\n    Row positions of the second sample; None uses every row.\n"
             "name1 : str, default=None\n    Display name of the first sample; None uses `dataset1`.\n"
             "name2 : str, default=None\n    Display name of the second sample; None uses `dataset2`.\n"
             "distance_metric : str, default=\"PSI\"\n    \"PSI\", \"WD1\" or \"KS\".\n"
             "psi_method : str, default=\"uniform\"\n    Binning of the PSI: \"uniform\" or \"quantile\".\n"
             "psi_bins : int, default=10\n    The number of PSI bins.\n\n"
             "Returns\n-------\nValidationResult\n    Its value holds the per-column distances under \"Distance_Scores\".\n");
    b.finish();
}
