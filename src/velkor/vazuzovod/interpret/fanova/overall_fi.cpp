// Global feature importance of a functional-ANOVA interpreter.
#include "global_importance.h"

namespace nb = nanobind;
namespace kit = velkor::kit;

// Defines the per-feature counterpart of the mix-in in overall_ei, using the same helper and the
// same order of arguments. Its own set of names keeps the two apart, so one interpreter can
// inherit both without their methods clashing.
VELKOR_MODULE(overall_fi, m) {
    m.attr("abstractmethod") = kit::import_attr("abc", "abstractmethod");
    // The score column is titled "Score" here, while overall_ei uses "Importance", so code that
    // reads both result tables cannot share one column name. Keep the string in step with the
    // value and table entries of the docstring.
    velkor::views::define_global_importance(m, {
        R"doc(Mix-in of a functional-ANOVA interpreter: the global feature importance (`run_fi`).

The host supplies `dataset`, `model` and `calculate_fi`.
)doc",
        "GlobalFeatureImportance", "calculate_fi",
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
)doc",
        "_visualize_fi", "run_fi", "interpret_fi", "Score", "Feature Importance",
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
)doc"});
}
