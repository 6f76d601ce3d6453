// Built-in gradient boosting: the scikit-learn adapter with a gradient-boosting
// estimator built from the model's own constructor arguments, plus the
// functional-ANOVA mix-in (`extract_model_info`, `interpret`).
#include <velkor/kit.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Holds the class to create and the module attribute names of its adapter base and its
// scikit-learn estimator. Initialisers are positional, so the order of the fields is part of the
// contract with the calls at the end of the module.
struct Twin {
    const char* cls;
    const char* adapter;
    const char* estimator;
};

// Creates one boosting wrapper on the module, looking up its two bases and the estimator class
// there by name.
void define_boosting(nb::module_& m, const Twin& t) {
    std::string doc = std::string("A lightweight wrapper of :class:`sklearn.ensemble.") + t.estimator + "`.\n\n" +
                      "Parameters\n----------\n"
                      "name : str, default=None\n    Identifier for the model instance.\n"
                      "*args\n    Variable length argument list passed to the underlying " + t.estimator + " model.\n"
                      "**kwargs\n    Arbitrary keyword arguments passed to the underlying " + t.estimator + " model.";
    object adapter = m.attr(t.adapter);
    object est_cls = m.attr(t.estimator);
    // The adapter comes before the mix-in, so Python resolves a name that both define to the
    // adapter's version. The methods added below take precedence over both bases.
    kit::ClassBuilder b(m, t.cls, {adapter, m.attr("FANOVATreeInterpretBase")}, doc.c_str());
    b.method("__init__", {arg("self"), arg("name", nullptr).ann("str"), kit::varargs("args"), kit::varkw("kwargs")},
             [adapter, est_cls](Call& c) -> object {
                 kit::check_str(c["name"], "name", true);
                 // The estimator is built first, so arguments it rejects raise before the
                 // adapter's constructor runs. With n_estimators=50 as a keyword, for example, the
                 // value passes through kwargs unchanged.
                 object est = nb::steal(PyObject_Call(est_cls.ptr(), c["args"].ptr(), c["kwargs"].ptr()));
                 if (!est.is_valid()) throw nb::python_error();
                 // Only the adapter's constructor is called by hand, as the mix-in built in
                 // anova_model_base defines none of its own.
                 adapter.attr("__init__")(c.self(), nb::arg("name") = c["name"], nb::arg("estimator") = est);
                 return nb::none();
             });
    b.method("get_params", {arg("self"), arg("deep", true)}, [](Call& c) -> object {
        // The values are read from the current estimator at each call, so changes made to it are
        // reflected. The wrapper's name is not part of the result.
        return nb::getattr(c.self(), "estimator").attr("get_params")(nb::arg("deep") = c["deep"]);
    },
             "Get parameters for this estimator.\n\n"
             "Parameters\n----------\n"
             "deep : bool, default=True\n"
             "    If True, will return the parameters for this estimator and contained subobjects that are\n"
             "    estimators.\n\n"
             "Returns\n-------\nparams : dict\n    Parameter names mapped to their values (the estimator's parameters).");
    b.finish();
}

}  // namespace

VELKOR_MODULE(gradboosting, m) {
    object ensemble = kit::import("sklearn.ensemble");
    m.attr("GradientBoostingRegressor") = ensemble.attr("GradientBoostingRegressor");
    m.attr("GradientBoostingClassifier") = ensemble.attr("GradientBoostingClassifier");
    // The mix-in has to be a module attribute before define_boosting runs, because it is fetched
    // from there as the second base class.
    m.attr("FANOVATreeInterpretBase") =
        kit::import_attr("velkor.models.wrappers.builtin.anova_model_base", "FANOVATreeInterpretBase");
    object adapters = kit::import("velkor.models.wrappers.sklearn");
    m.attr("VkSKLearnRegressor") = adapters.attr("VkSKLearnRegressor");
    m.attr("VkSKLearnClassifier") = adapters.attr("VkSKLearnClassifier");

    // Both calls share one definition, so a change to define_boosting affects the regressor and
    // the classifier alike.
    define_boosting(m, {"VkGradBoostingRegressor", "VkSKLearnRegressor", "GradientBoostingRegressor"});
    define_boosting(m, {"VkGradBoostingClassifier", "VkSKLearnClassifier", "GradientBoostingClassifier"});
}
