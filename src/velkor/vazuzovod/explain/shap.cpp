// SHAPExplainer: explain one prediction of the model by the SHAP value of every feature.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(shap, m) {
    pending::pending_test(
        m, "SHAPExplainer", "explain_shap", nullptr,
        {arg("dataset", "test").type("str"),
         arg("sample_index", 0).type("int"),
         arg("baseline_dataset", "train").type("str"),
         arg("baseline_sample_index", nullptr).type("int"),
         arg("baseline_sample_size", 500).type("int"),
         arg("random_state", 0).type("int")},
        R"doc(Explain one prediction of the model by the SHAP value of every feature.

The contributions come from the kernel explainer of the shap library, against background
rows of a second data part.

Parameters
----------
dataset : str, default="test"
    The data part that holds the sample to explain.
sample_index : int, default=0
    The position of the sample among the rows of the data part.
baseline_dataset : str, default="train"
    The data part from which the background rows come.
baseline_sample_index : int, default=None
    The position of the single background row in the baseline part; None uses a
    sample of background rows.
baseline_sample_size : int, default=500
    The largest number of background rows; used when `baseline_sample_index` is None.
random_state : int, default=0
    The seed of the background sample.

Returns
-------
ValidationResult
    key : "explain_shap"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name", "Value" (the sample's feature values) and "Contribution"
    table : data frame of the features, their values and contributions
    options : bar chart of the contributions
)doc");
}
