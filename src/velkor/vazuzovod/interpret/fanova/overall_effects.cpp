// Effect curves and interaction maps of a functional-ANOVA interpreter.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(overall_effects, m) {
    kit::ClassBuilder b(m, "OverallEffects", {},
                        R"doc(Mix-in of a functional-ANOVA interpreter: the effect curves (`run_effects`).

The host supplies `dataset`, `model` and `calculate_ei`.
)doc");
    pending::pending_method(b, "run_effects", {arg("features", nullptr).type("Union[str, Tuple]"),
                                                arg("dataset", "test").type("str"),
                                                arg("grid_size", 200).type("int")},
        R"doc(Show the model's functional-ANOVA effects: main-effect curves and interaction maps.

A main effect is drawn as a curve over a grid of a numerical feature (bars over the
categories of a categorical feature); a pairwise interaction as a heat map over the
grids of its two features. Each chart is titled with the effect's share of the
model's effect importance on the chosen split.

Parameters
----------
features : str or tuple, default=None
    One feature name (its main effect), a tuple of two names (their interaction),
    or a tuple of one-name tuples (several main effects at once; interactions have
    no batch form). None shows every main effect.
dataset : str, default="test"
    The data split used for the grids and the importances: "main", "train" or "test".
grid_size : int, default=200
    The number of grid points of a numerical feature.

Returns
-------
ValidationResult
    key : "interpret_effect"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name", "Value" (the grid) and "Effect" (the effect values) of one
        effect, or a dict of them by effect name
    table : data frame of the grid and the effect values
    options : the effect's chart, or a dict of charts by effect name (`plot` takes the
        name)
)doc");
    b.finish();
}
