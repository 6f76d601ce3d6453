// Feature contributions to one prediction of a functional-ANOVA interpreter.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(pointwise_fi, m) {
    kit::ClassBuilder b(m, "LocalFeatureImportance", {},
                        R"doc(Mix-in of a functional-ANOVA interpreter: the feature contributions of one sample
(`run_pointwise_fi`).
)doc");
    pending::abstract_primitive(b, "calculate_pointwise_fi", {arg("X")},
        R"doc(Return the feature names, their contributions to the prediction of one row, and the prediction.

Supplied by the interpreter that lists this class among its bases.

Parameters
----------
X
    One row of features.

Returns
-------
tuple
    (names, contributions, prediction).
)doc");
    pending::abstract_primitive(b, "predict_main_effect", {arg("X")},
        R"doc(Return the main-effect values of every row of `X`, one column per feature.

Supplied by the interpreter that lists this class among its bases.

Parameters
----------
X
    A feature table.

Returns
-------
numpy.ndarray
)doc");
    pending::pending_method(b, "run_pointwise_fi", {arg("dataset", "test").type("str"),
                                                     arg("sample_index", 0).type("int"),
                                                     arg("centered", true).type("bool")},
        R"doc(Calculate and visualize the feature contributions to the prediction of one sample.

Each feature's contribution is its main effect at the sample, optionally centred on
the feature's average main effect over the split; the chart sets the prediction beside
the sample's actual response.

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
    key : "interpret_fi_local"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name", "Values" (the sample's feature values) and "Scores"
    table : data frame of the names, values and scores
    options : horizontal bar-stem plot of the contributions
)doc");
    b.finish();
}
