// Interpreter of the built-in decision trees.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(dec_tree, m) {
    kit::ClassBuilder b(m, "InterpretDecTree", {},
                        R"doc(Interpreter of the built-in decision trees: the whole tree and the decision path of
one sample.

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
    pending::pending_method(b, "run_global_tree", {},
        R"doc(Draw the fitted decision tree.

Returns
-------
ValidationResult
    key : "interpret_global_tree"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the nodes of the tree: split feature, threshold, size and value
    options : tree chart
)doc");
    pending::pending_method(b, "run_local_tree", {arg("dataset", "test").type("str"),
                                                   arg("sample_index", 0).type("int")},
        R"doc(Draw the decision path of one sample through the tree.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split.

Returns
-------
ValidationResult
    key : "interpret_local_tree"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : the nodes on the sample's path
    options : tree chart with the path marked
)doc");
    b.finish();
}
