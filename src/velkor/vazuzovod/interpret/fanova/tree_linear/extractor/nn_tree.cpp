// Functional-ANOVA extractor of neural trees.  Only its interface exists so far:
// constructing one raises NotImplementedError.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::object;

namespace {

object not_available(Call&) {
    kit::raise(PyExc_NotImplementedError, "The functional-ANOVA extractor of neural trees is not available yet.");
}

void define(nb::module_& m, const char* name, const char* doc, bool tolerance, bool is_boost) {
    kit::Params init = {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"),
                        arg("purification", true)};
    if (tolerance) init.push_back(arg("tolerance", 0.001));
    init.push_back(arg("sample_size", 1000));
    if (is_boost) init.push_back(arg("is_boost", false));
    kit::ClassBuilder b(m, name, {}, doc);
    b.method("__init__", init, not_available);
    b.method("fit", {arg("self"), arg("X")}, not_available,
             "Extract the functional-ANOVA effects of the model.\n\n"
             "Parameters\n----------\nX : np.ndarray\n    Feature table used for purification.\n\n"
             "Returns\n-------\nself : object\n    The extractor, with `effects_` and `intercept_` set.");
    b.method("_predict_effect", {arg("self"), arg("X"), arg("fidx")}, not_available,
             "Contribution of one effect to the prediction of every row of X.\n\n"
             "Parameters\n----------\n"
             "X : np.ndarray\n    Feature table.\n"
             "fidx : int or list of int\n    The feature position(s) of the effect.\n\n"
             "Returns\n-------\nnp.ndarray\n    One value per row.");
    b.finish();
}

}  // namespace

VELKOR_MODULE(nn_tree, m) {
    define(m, "InterpretNnTree", "Functional-ANOVA extractor of neural trees of depth at most 1.", false, false);
}
