// Interpretation of mixture-of-experts models: per-expert views and the mixture's own.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(moe, m) {
    kit::ClassBuilder b(m, "InterpretMoeFANOVA", {kit::import_attr("velkor.vazuzovod.base", "TestBase")});
    auto interpreters = b.mangled("__interpreter");
    // One interpreter per expert, built once, in the order of the model's experts.
    b.method("__init__", {arg("self"), arg("dataset").ann("WorkspaceDataset"), arg("model").ann("ModelBase")},
             [cls = b.cls(), interpreters](Call& c) -> object {
                 kit::super(cls, c.self()).attr("__init__")(c["dataset"], c["model"]);
                 nb::dict experts;
                 nb::setattr(c.self(), interpreters.c_str(), experts);
                 object items = c.self().attr("model").attr("estimators_").attr("items")();
                 for (nb::handle pair : items) {
                     object expert_id = pair[0];
                     experts[expert_id] = pair[1].attr("interpret")(c["dataset"]);
                 }
                 return nb::none();
             });
    pending::pending_method(b, "run_ei", {arg("dataset", "test").type("str")},
        R"doc(Calculate and visualize the global effect importance of every expert.

Runs the effect-importance test of each expert's interpreter and gathers the results
under the expert ids.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_ei"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart
)doc");
    pending::pending_method(b, "run_fi", {arg("dataset", "test").type("str")},
        R"doc(Calculate and visualize the global feature importance of every expert.

Runs the feature-importance test of each expert's interpreter and gathers the results
under the expert ids.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".

Returns
-------
ValidationResult
    key : "interpret_fi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart
)doc");
    pending::pending_method(b, "run_pointwise_fi", {arg("dataset", "test").type("str"),
                                                     arg("sample_index", 0).type("int"),
                                                     arg("centered", true).type("bool")},
        R"doc(Calculate and visualize every expert's feature contributions to the prediction of one sample.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split.
centered : bool, default=True
    If True, each contribution is centred on the feature's average main effect.

Returns
-------
ValidationResult
    key : "interpret_pointwise_fi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart
)doc");
    pending::pending_method(b, "run_pointwise_ei", {arg("dataset", "test").type("str"),
                                                     arg("sample_index", 0).type("int")},
        R"doc(Calculate and visualize every expert's effect contributions to the prediction of one sample.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split.

Returns
-------
ValidationResult
    key : "interpret_pointwise_ei"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart
)doc");
    pending::pending_method(b, "run_effects", {arg("features").type("Union[str, Tuple]"),
                                                arg("dataset", "test").type("str"),
                                                arg("grid_size", 100).type("int")},
        R"doc(Show how one feature, or one pair of features, moves the output of every expert.

Each expert's interpreter draws its effect curve (or interaction map); for a main effect
one more chart, "all", overlays the curves of all experts.

Parameters
----------
features : str or tuple
    One feature name (a main effect) or a tuple of two names (an interaction).
dataset : str, default="test"
    The data split: "main", "train" or "test".
grid_size : int, default=100
    The number of grid points of a numerical feature.

Returns
-------
ValidationResult
    key : "interpret_effects"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from expert id to that expert's value
    table : dict from expert id to that expert's table
    options : dict from expert id to that expert's chart, and "all" for a main effect
)doc");
    pending::pending_method(b, "run_effects_moe_average", {arg("features").type("Union[str, Tuple]"),
                                                            arg("dataset", "test").type("str"),
                                                            arg("grid_size", 100).type("int"),
                                                            arg("sample_size", 5000).type("int"),
                                                            arg("random_state", 0).type("int")},
        R"doc(Calculate one effect of the whole mixture: the experts' effects averaged by their gating weights.

Every expert that has the effect gives its curve on a common grid; the model's gate,
read on a sample of the data part, gives each expert's weight, and the weighted average
is taken at each grid point. An expert without the effect counts as zero.

Parameters
----------
features : str or tuple
    One feature name (a main effect) or a tuple of two names (an interaction).
dataset : str, default="test"
    The data split: "main", "train" or "test".
grid_size : int, default=100
    The number of grid points of a numerical feature.
sample_size : int, default=5000
    The largest number of rows on which the gating weights are read; None uses every row.
random_state : int, default=0
    The seed of the row sample.

Returns
-------
ValidationResult
    key : "interpret_effects_moe_average"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with the grid, the averaged effect and the experts' weights
    table : data frame of the grid and the averaged effect
    options : chart of the averaged effect
)doc");
    pending::pending_method(b, "run_local_moe_weights", {arg("dataset", "test").type("str"),
                                                          arg("sample_index", 0).type("int")},
        R"doc(Show the weights that the model's gate gives each expert for one sample.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
sample_index : int, default=0
    Index of the sample in the selected split.

Returns
-------
ValidationResult
    key : "interpret_local_moe_weights"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict of the experts' gating weights and the sample's feature values
    table : data frame of the gating weights
    options : bar chart of the weights
)doc");
    pending::pending_method(b, "run_cluster_analysis", {arg("dataset", "test").type("str"),
                                                         arg("metric", nullptr).type("str")},
        R"doc(Describe the clusters of the mixture: size, performance and centre of each cluster.

Every row is assigned to the cluster whose scaled centroid is nearest to the row's
scaled cluster features.

Parameters
----------
dataset : str, default="test"
    The data split: "main", "train" or "test".
metric : str, default=None
    The performance metric; None means "MSE" for regression and "AUC" for
    classification.

Returns
-------
ValidationResult
    key : "interpret_cluster_analysis"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict from cluster to its size, score, centre and row sets
    table : data frame of the score and size of each cluster
    options : chart of the cluster scores, worst first, against the score on the whole data
        part, with the cluster sizes
)doc");
    b.finish();
}
