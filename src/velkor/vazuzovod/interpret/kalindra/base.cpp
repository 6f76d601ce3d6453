// Interpreter of ReLU networks by their local linear models.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(base, m) {
    object digest = kit::import_attr("velkor.vazuzovod.interpret.kalindra.llm_digest", "LLMDigest");
    object linear = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_linear_fi", "LocalLinearFeatureImportance");
    kit::ClassBuilder b(m, "InterpretReLUDNN", {digest, linear},
                        R"doc(Interpreter of ReLU neural networks: the local linear models that the network's
activation patterns define.

Parameters
----------
model : ModelBase
    The model to interpret.
dataset : WorkspaceDataset
    The dataset it is interpreted on.
)doc");
    b.method("__init__", {arg("self"), arg("model").ann("ModelBase"), arg("dataset").ann("WorkspaceDataset")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "model", c["model"]);
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 return nb::none();
             });
    pending::pending_method(b, "run_llm_pc", {arg("dataset", "test").type("str")},
        R"doc(Draw the parallel-coordinate plot of the coefficients of the top local linear models.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_llm_pc"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the coefficients of the local linear models
    options : parallel-coordinate chart of the coefficients
)doc");
    pending::pending_method(b, "run_llm_profile", {arg("feature", nullptr).type("str"),
                                                    arg("dataset", "test").type("str")},
        R"doc(Draw the profile of one feature's coefficients across the local linear models.

Parameters
----------
feature : str, default=None
    The feature whose coefficients are drawn; None uses the first feature.
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_llm_profile"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the feature's values and coefficients per local linear model
    options : line chart of the coefficients
)doc");
    pending::pending_method(b, "run_llm_violin", {arg("feature", nullptr).type("str"),
                                                   arg("dataset", "test").type("str")},
        R"doc(Draw the distribution of one feature's coefficients across the local linear models.

Parameters
----------
feature : str, default=None
    The feature whose coefficients are drawn; None draws every feature.
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_llm_violin"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the coefficients per feature
    options : violin chart of the coefficients
)doc");
    b.finish();
}
