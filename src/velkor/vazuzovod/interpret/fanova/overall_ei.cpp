// Global effect importance of a functional-ANOVA interpreter.
#include "global_importance.h"

namespace nb = nanobind;
namespace kit = velkor::kit;

// Builds a Python module holding one mix-in class through the shared helper
// define_global_importance. What sets it apart from the feature version in overall_fi is the text
// handed over: class and method names, result key, column title and docstrings. The interpreter
// that inherits the class has to supply the calculating method itself.
VELKOR_MODULE(overall_ei, m) {
    m.attr("abstractmethod") = kit::import_attr("abc", "abstractmethod");
    // These strings are told apart by position alone, so swapping two still compiles and shows up
    // only in Python. "Importance" must agree with the column name promised in the last docstring.
    velkor::views::define_global_importance(m, {
        R"doc(Mix-in of a functional-ANOVA interpreter: the global effect importance (`run_ei`).

The host supplies `dataset`, `model` and `calculate_ei`.
)doc",
        "GlobalEffectImportance", "calculate_ei",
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
)doc",
        "_visualize_ei", "run_ei", "interpret_ei", "Importance", "Effect Importance",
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
)doc"});
}
