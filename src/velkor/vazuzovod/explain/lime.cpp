// LIMEExplainer: explain one prediction of the model with a local surrogate (LIME).
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(lime, m) {
    pending::pending_test(
        m, "LIMEExplainer", "explain_lime", nullptr,
        {arg("dataset", "test").type("str"),
         arg("sample_index", 0).type("int"),
         arg("centered", true).type("bool"),
         arg("random_state", 0).type("int")},
        R"doc(Explain one prediction of the model with a local surrogate (LIME).

Perturbed copies of the sample are scored by the model and a weighted linear model is
fitted around the sample; its coefficients give each feature's contribution.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_index : int, default=0
    The position of the sample among the rows of the data part.
centered : bool, default=True
    Whether the contributions are centred on the feature means of the data part.
random_state : int, default=0
    The seed of the random number generator.

Returns
-------
ValidationResult
    key : "explain_lime"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict of the feature names, the sample's values and their contributions
    table : data frame of the contributions
    options : bar chart of the contributions
)doc");
}
