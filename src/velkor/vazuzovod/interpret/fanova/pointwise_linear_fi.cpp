// Local linear feature importance of one sample.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(pointwise_linear_fi, m) {
    kit::ClassBuilder b(m, "LocalLinearFeatureImportance", {},
                        R"doc(Mix-in of interpreters that give the local linear coefficients of a sample
(`run_pointwise_linear_fi`).
)doc");
    pending::abstract_primitive(b, "calculate_pointwise_linear_fi", {arg("X")},
        R"doc(Return the feature names, their scores, the local linear coefficients of one row and the prediction.

Supplied by the interpreter that lists this class among its bases.

Parameters
----------
X
    One row of features.

Returns
-------
tuple
    (names, scores, coefficients, prediction).
)doc");
    pending::pending_method(b, "run_pointwise_linear_fi", {arg("dataset", "test").type("str"),
                                                            arg("sample_index", 0).type("int"),
                                                            arg("centered", true).type("bool")},
        R"doc(Calculate and visualize local feature importance for a specific data sample using linear approximation.

The local feature importance scores of a sample of the chosen split are computed with
the sample's local linear model (coefficient times feature value) and shown beside the
sample's feature values and the coefficients.

Parameters
----------
dataset : str, default="test"
    Specifies which dataset partition to use for the analysis; one of
    {"main", "train", "test"}.
sample_index : int, default=0
    Index of the specific sample in the selected dataset to analyze.
centered : bool, default=True
    If True, features are centered by subtracting their mean values before
    calculating importance scores.

Returns
-------
ValidationResult
    key : "interpret_pointwise_linear_fi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name" (list of feature names), "Importance" (feature importance
        scores), "Values" (original feature values) and "Coefficients" (linear
        coefficients)
    table : data frame of the feature names, scores, values and coefficients
    options : horizontal bar-stem plot with the importance on the x-axis and the feature
        names on the y-axis, drawn by `results.plot()`

Notes
-----
See the example galleries of the GLM and ReLU-network models.
)doc");
    b.finish();
}
