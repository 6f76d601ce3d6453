// PFIExplainer: calculate the permutation feature importance of the model.
// Declared with its run signature and documentation; the test itself is not
// available in this version.
#include "../pending_test.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace pending = velkor::pending;
using kit::arg;

VELKOR_MODULE(pfi, m) {
    pending::pending_test(
        m, "PFIExplainer", "explain_pfi", nullptr,
        {arg("dataset", "test").type("str"),
         arg("sample_size", 5000).type("int"),
         arg("n_repeats", 10).type("int"),
         arg("random_state", 0).type("int")},
        R"doc(Calculate the permutation feature importance of the model.

Each feature of the data part is shuffled `n_repeats` times; its importance is the
mean drop of the model's score over the shuffles, floored at 0.

Parameters
----------
dataset : str, default="test"
    The data part: "main", "train", "test", or another data set of the dataset.
sample_size : int, default=5000
    The largest number of rows used; a larger data part is sampled at random.
n_repeats : int, default=10
    The number of times each feature is shuffled.
random_state : int, default=0
    The seed of the shuffles.

Returns
-------
ValidationResult
    key : "explain_pfi"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with "Name" (feature names) and "Importance" (mean importances)
    table : data frame of the feature names and their importances
    options : horizontal bar chart of the importances
)doc");
}
