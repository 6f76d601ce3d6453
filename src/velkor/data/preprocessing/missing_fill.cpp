// Impute missing and special values of columns, adding indicator columns.
#include <velkor/analysis.h>

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(missing_fill, m) {
    kit::pending_analysis(
        m, "DataImputation", "data_preprocess_imputing",
        {arg("features", nullptr),
         arg("dataset", "main").type("str"),
         arg("method", "mean").type("str"),
         arg("fill_value", nullptr),
         arg("missing_values", nb::float_(NAN)),
         arg("special_values", nullptr),
         arg("add_indicators", true).type("bool")},
        "Impute missing and special values of columns, adding indicator columns.\n\nParameters\n----------\nfeatures : str or tuple, default=None\n    The columns to impute; None means every column with missing values.\ndataset : str, default=\"main\"\n    The data part on which the imputers are fitted.\nmethod : str, default=\"mean\"\n    \"mean\", \"median\", \"most_frequent\" or \"constant\".\nfill_value : int, float or str, default=None\n    The value used by the \"constant\" method.\nmissing_values : int, float or str, default=np.nan\n    The value that marks a missing entry.\nspecial_values : int, float, str, list or tuple, default=None\n    Further values treated as missing.\nadd_indicators : bool, default=True\n    Whether to add one indicator column per imputed column.\n\nReturns\n-------\nValidationResult\n", true);
}
