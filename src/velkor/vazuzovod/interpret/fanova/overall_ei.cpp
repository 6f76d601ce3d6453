// Global effect importance of a functional-ANOVA interpreter.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(overall_ei, m) {
    kit::ClassBuilder b(m, "GlobalEffectImportance", {},
                        R"doc(Mix-in of a functional-ANOVA interpreter: the global effect importance (`run_ei`).
)doc");
    pending::abstract_primitive(b, "calculate_ei", {arg("X")},
        R"doc(Return the names of the model's effects and their importances on `X`.

Supplied by the interpreter that lists this class among its bases.

Parameters
----------
X
    The feature table of a data split.

Returns
-------
tuple
    (names, importances), of equal length.
)doc");
    pending::pending_method(b, "run_ei", {arg("dataset", "test").type("str")},
        R"doc(Calculate and visualize global effect importance for model features.

The importance of every main effect and pairwise interaction is computed on the
chosen data split and drawn as a horizontal bar plot.

Parameters
----------
dataset : str, default="test"
    Dataset partition to use for calculating effect importance; one of
    {"main", "train", "test"}.

Returns
-------
ValidationResult
    key : "interpret_ei"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name" and "Importance"
    table : data frame with the columns "Name" and "Importance"
    options : horizontal bar plot of the importances (x-axis) by name (y-axis), shown by
        `plot`
)doc");
    b.finish();
}
