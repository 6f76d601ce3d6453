// Summary table of the local linear models of a ReLU network.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(llm_digest, m) {
    kit::ClassBuilder b(m, "LLMDigest", {},
                        R"doc(Mix-in of the ReLU-network interpreter: the digest of its local linear models
(`run_llm_digest`). The host supplies `dataset`, `model` and `summarize`.
)doc");
    pending::pending_method(b, "run_llm_digest", {arg("dataset", "test").type("str")},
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
