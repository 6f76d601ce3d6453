// Functional-ANOVA extractor of the boosted GLM-tree models.  It stands on the
// linear-leaf base; reading the GLM trees themselves is not available in this
// version: fitting raises NotImplementedError.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::object;

VELKOR_MODULE(glmtreesboost, m) {
    m.attr("InterpretLinearTreeBase") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_linear.base", "InterpretLinearTreeBase");
    kit::ClassBuilder b(m, "InterpretBGLMTree", {m.attr("InterpretLinearTreeBase")},
                        "Functional-ANOVA extractor of boosted GLM-tree models (VkGLMTreesBoostRegressor,\n"
                        "VkGLMTreesBoostClassifier) of depth 1.\n\n"
                        "Parameters\n----------\n"
                        "model : object\n    The fitted GLM-tree model.\n"
                        "feature_names : list of str\n    Names of the model's input columns.\n"
                        "feature_types : list of str\n    Types of the model's input columns.\n"
                        "purification : bool, default=True\n    Whether to purify the effects.\n"
                        "sample_size : int, default=1000\n    The number of rows the purification weighs.\n"
                        "is_boost : bool, default=False\n    Whether the model is a boosted ensemble of GLM trees.");
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("sample_size", 1000), arg("is_boost", false)},
             [cls = b.cls()](Call& c) -> object {
                 kit::super(cls, c.self()).attr("__init__")(
                     nb::arg("model") = c["model"], nb::arg("feature_names") = c["feature_names"],
                     nb::arg("feature_types") = c["feature_types"], nb::arg("purification") = c["purification"],
                     nb::arg("sample_size") = c["sample_size"]);
                 nb::setattr(c.self(), "is_boost", c["is_boost"]);
                 return nb::none();
             });
    auto pending = [](Call&) -> object {
        kit::raise(PyExc_NotImplementedError,
                   "The functional-ANOVA extraction of GLM-tree models is not available in this version of velkor.");
    };
    b.method("_leaf_flatting", {arg("self")}, pending, "Leaf records of the GLM trees (not available yet).");
    b.method("_leaf_rearrangement", {arg("self")}, pending, "Effects of the GLM trees' leaves (not available yet).");
    b.finish();
}
