// Encode categorical columns as numbers.
#include <velkor/analysis.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;

VELKOR_MODULE(encoding, m) {
    kit::pending_analysis(
        m, "CategoricalEncoding", "data_preprocess_encoding",
        {arg("features", nullptr),
         arg("dataset", "main").type("str"),
         arg("method", "ordinal").type("str"),
         arg("target", nullptr).type("str")},
        "Encode categorical columns as numbers.\n\nParameters\n----------\nfeatures : str or tuple, default=None\n    The columns to encode; None means every categorical column.\ndataset : str, default=\"main\"\n    The data part on which the encoders are fitted.\nmethod : str, default=\"ordinal\"\n    \"ordinal\", \"onehot\" or \"target\".\ntarget : str, default=None\n    The target column of the \"target\" method; None means the dataset's target.\n\nReturns\n-------\nValidationResult\n", true);
}
