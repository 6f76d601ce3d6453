// Effect contributions to one prediction of a functional-ANOVA interpreter.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(pointwise_ei, m) {
    kit::ClassBuilder b(m, "LocalEffectImportance", {},
                        R"doc(Mix-in of a functional-ANOVA interpreter: the effect contributions of one sample
(`run_pointwise_ei`).
)doc");
    pending::abstract_primitive(b, "calculate_pointwise_ei", {arg("X")},
        R"doc(Return the effect names, the values shown, their contributions to the prediction of one row, and the prediction.

Supplied by the interpreter that lists this class among its bases.

Parameters
----------
X
    A one-row feature table.

Returns
-------
tuple
    (names, values, contributions, prediction).
)doc");
    pending::pending_method(b, "run_pointwise_ei", {arg("dataset", "test").type("str"),
                                                     arg("sample_index", 0).type("int")},
        R"doc(Calculate and visualize the effect contributions to the prediction of one sample.

Every main effect and pairwise interaction contributes its value at the sample; the
chart sets the prediction beside the sample's actual response.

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
    value : dict with "Name", "Values" and "Scores"
    table : data frame of the names, values and scores
    options : horizontal bar-stem plot of the contributions
)doc");
    b.finish();
}
