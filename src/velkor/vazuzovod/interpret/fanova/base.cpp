// Interpreter of models with functional-ANOVA effects.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(base, m) {
    object effects = kit::import_attr("velkor.vazuzovod.interpret.fanova.overall_effects", "OverallEffects");
    object ei = kit::import_attr("velkor.vazuzovod.interpret.fanova.overall_ei", "GlobalEffectImportance");
    object fi = kit::import_attr("velkor.vazuzovod.interpret.fanova.overall_fi", "GlobalFeatureImportance");
    object pfi = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_fi", "LocalFeatureImportance");
    object pei = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_ei", "LocalEffectImportance");
    kit::ClassBuilder b(m, "InterpretFANOVA", {effects, ei, fi, pfi, pei},
                        R"doc(Interpreter of models with a functional-ANOVA decomposition: main effects,
pairwise interactions and their importances.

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
    pending::pending_method(b, "get_main_effects", {},
        R"doc(Return the names of the model's main effects.

Returns
-------
list of str
    One name per main effect: the feature's name.
)doc");
    pending::pending_method(b, "get_interactions", {},
        R"doc(Return the names of the model's pairwise interactions.

Returns
-------
list of str
    One name per interaction: the two feature names joined by " & ", the earlier
    column first.
)doc");
    b.finish();
}
