// ResidInterpret: explain where the model errs with a shallow boosted-tree model of its absolute residuals.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(resid_interpret, m) {
    pending::pending_test(
        m, "ResidInterpret", "diagnose_resid_interpret", "Residual Interpretation",
        {arg("dataset", "test").type("str"),
         arg("n_estimators", 100).type("int"),
         arg("max_depth", 2).type("int"),
         kit::varkw("xgb_kwargs")},
        R"doc(Explain where the model errs with a shallow boosted-tree model of its absolute residuals.

A boosted-tree regressor is fitted to the absolute residuals of the data part; its
functional-ANOVA feature and effect importances show which features, and which pairs,
drive the error.

Parameters
----------
dataset : str, default="test"
    The data part whose residuals are modelled.
n_estimators : int, default=100
    The number of trees of the residual model.
max_depth : int, default=2
    The depth of the trees of the residual model (1 or 2).
**xgb_kwargs
    Further hyper-parameters of the boosted-tree model.

Returns
-------
ValidationResult
    key : "diagnose_resid_interpret"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "feature_importance" and "effect_importance" of the residual
        model, and the test suite built on it
    options : bar charts of the feature and effect importances
)doc");
}
