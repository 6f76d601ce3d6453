// Summary table of the local linear models of a ReLU network.
#include "../fanova/view_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::views;
using nb::handle;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(llm_digest, m) {
    m.attr("ValidationResult") = kit::import_attr("velkor.utils.results", "ValidationResult");
    kit::ClassBuilder b(m, "LLMDigest", {},
                        R"doc(Mix-in of the ReLU-network interpreter: the digest of its local linear models
(`run_llm_digest`). The host supplies `dataset`, `model` and `summarize`.
)doc");
    b.method("run_llm_digest", {arg("self"), arg("dataset", "test").type("str")}, [](Call& c) -> object {
        // The type check runs first, so the name is checked before it is recorded in `inputs` or
        // used to pick a split.
        kit::check_str(c["dataset"], "dataset");
        handle self = c.self();
        nb::dict inputs;
        inputs["dataset"] = c["dataset"];
        // The parts come back in a fixed order. `run_cluster_analysis` in moe.cpp reads the same
        // three positions as the features, the response and the sample weights, so the order must
        // be kept when they are handed on.
        std::vector<object> split = vw::split_of(self, c["dataset"]);
        // `summarize` is looked up on the instance at call time. This class has no bases and does
        // not define it, so an instance of the class alone would fail here with an AttributeError.
        object table = self.attr("summarize")(split[0], split[1], split[2]);
        // The result carries a table but no "value" or "options" entry, so there is no chart
        // behind this digest.
        return vw::result({{"key", nb::str("llm_digest")},
                           {"data", self.attr("dataset").attr("name")},
                           {"model", self.attr("model").attr("name")},
                           {"inputs", inputs},
                           {"table", table}});
    },
             R"doc(This method generates a table populated with unwrapper summary statistics.

The statistics are the count, the response mean, the response standard deviation and
the local and global MSE/AUC of the selected top local linear models.

Parameters
----------
dataset : str, default="test"
    The data set used for calculating the explanation results; one of
    {"main", "train", "test"}.

Returns
-------
ValidationResult
    key : "llm_digest"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    table : data frame of summary statistics: "count", "response mean", "response
        standard deviation", "local MSE/AUC" and "global MSE/AUC"
)doc");
    b.finish();
}
