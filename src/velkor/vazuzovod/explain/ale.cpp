// ALEExplainer: calculate Accumulated Local Effects (ALE) plots for one or two features.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(ale, m) {
    pending::pending_test(
        m, "ALEExplainer", "explain_ale", nullptr,
        {arg("features").type("Union[str, Tuple[str]]"),
         arg("dataset", "test").type("str"),
         arg("sample_size", 5000).type("int"),
         arg("grid_resolution", 20).type("int"),
         arg("response_method", "auto").type("str"),
         arg("random_state", 0).type("int")},
        R"doc(Calculate Accumulated Local Effects (ALE) plots for one or two features.

The local effect of a feature is the mean change of the model's response across each
interval of the feature's grid; the effects are accumulated over the grid and centred.

Parameters
----------
features : str or tuple of str
    One feature name, or a tuple or list of one or two names (one explanation), or a
    sequence of one-name tuples (one explanation per feature); None explains every
    feature alone.
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=5000
    The largest number of rows used; a larger data part is sampled at random.
grid_resolution : int, default=20
    The number of grid intervals per feature.
response_method : str, default="auto"
    How a classifier's output is read: "auto", "predict_proba" or "decision_function".
    Unused for regression.
random_state : int, default=0
    The seed of the row sample.

Returns
-------
ValidationResult
    key : "explain_ale"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Value" (the grid values: one array, or a list of two for a pair)
        and "Effect" (the effect values: one array, or a two-dimensional array)
    table : data frame of the grid values and their effects
    options : the line, bar or heat-map options, shown all together or one by name

Notes
-----
A pair that contains a categorical feature raises ValueError.
)doc");
}
