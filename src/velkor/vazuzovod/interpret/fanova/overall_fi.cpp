// Global feature importance of a functional-ANOVA interpreter.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(overall_fi, m) {
    kit::ClassBuilder b(m, "GlobalFeatureImportance", {},
                        R"doc(Mix-in of a functional-ANOVA interpreter: the global feature importance (`run_fi`).
)doc");
    pending::abstract_primitive(b, "calculate_fi", {arg("X")},
        R"doc(Return the feature names and their importances on `X`.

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
    pending::pending_method(b, "run_fi", {arg("dataset", "test").type("str")},
        R"doc(Calculate and visualize global feature importance for the model.

The importance of every feature is computed on the chosen data split and drawn as a
horizontal bar plot.

Parameters
----------
dataset : str, default="test"
    The data set used for calculating the explanation results; one of
    {"main", "train", "test"}.

Returns
-------
ValidationResult
    key : "interpret_fi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name" and "Score"
    table : data frame with the columns "Name" and "Score"
    options : horizontal bar plot of the importances (x-axis) by name (y-axis), shown by
        `plot`
)doc");
    b.finish();
}
