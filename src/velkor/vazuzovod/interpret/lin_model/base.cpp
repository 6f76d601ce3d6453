// Interpreter of the built-in linear models.
#include "../../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(base, m) {
    object linear = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_linear_fi", "LocalLinearFeatureImportance");
    kit::ClassBuilder b(m, "InterpretLinModel", {linear},
                        R"doc(Interpreter of the built-in linear models: coefficients and local linear importance.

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
    pending::pending_method(b, "run_coef", {arg("features", nullptr).type("Union[str, Tuple[str]]")},
        R"doc(Show the coefficients of the linear model.

Categorical features show one coefficient per category.

Parameters
----------
features : str or tuple of str, default=None
    One feature name or a tuple of names; None shows every feature.

Returns
-------
ValidationResult
    key : "interpret_coef"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name" and "Coefficient"
    table : data frame of the coefficients
    options : horizontal bar chart of the coefficients
)doc");
    b.finish();
}
