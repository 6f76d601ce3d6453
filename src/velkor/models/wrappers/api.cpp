// Factory functions that wrap a user's estimator or prediction functions into
// the package's model interface.
#include <velkor/kit.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::object;

// Imports the two adapter modules, republishes their four classes under this module, then
// registers four factory functions in two loops, one loop for each adapter family. The factories
// hold no logic of their own: each passes its arguments on to an adapter class and returns the new
// instance.
VELKOR_MODULE(api, m) {
    object sk = kit::import("velkor.models.wrappers.sklearn");
    object arbitrary = kit::import("velkor.models.wrappers.arbitrary");
    m.attr("VkSKLearnRegressor") = sk.attr("VkSKLearnRegressor");
    m.attr("VkSKLearnClassifier") = sk.attr("VkSKLearnClassifier");
    m.attr("VkRegressor") = arbitrary.attr("VkRegressor");
    m.attr("VkClassifier") = arbitrary.attr("VkClassifier");

    // Registers velkor_sklearn_regressor and velkor_sklearn_classifier; the kind supplies the name
    // suffix, the adapter class and the docstring wording.
    for (const char* kind : {"regressor", "classifier"}) {
        const bool reg = std::string(kind) == "regressor";
        // The class is looked up once, at registration, and the lambda below captures it by value.
        // Rebinding the module attribute later therefore does not change what the factory builds.
        object adapter = reg ? sk.attr("VkSKLearnRegressor") : sk.attr("VkSKLearnClassifier");
        std::string name = std::string("velkor_sklearn_") + kind;
        std::string doc = std::string("Wrap a scikit-learn ") + kind +
                          " into the package's model interface.\n\n"
                          "Parameters\n----------\n"
                          "estimator : object\n    The " + kind + "; it is held by reference, not copied.\n"
                          "name : str, default=None\n    The name of the model.\n\n"
                          "Returns\n-------\n" + (reg ? "VkSKLearnRegressor" : "VkSKLearnClassifier") +
                          "\n    The wrapped model.";
        kit::def(m, name.c_str(), {arg("estimator"), arg("name", nullptr).ann("str")}, [adapter](Call& c) -> object {
            return adapter(c["estimator"], nb::arg("name") = c["name"]);
        }, doc.c_str());
    }

    // Same scheme for velkor_arbitrary_regressor and velkor_arbitrary_classifier, except that the
    // name of the first parameter also depends on the kind.
    for (const char* kind : {"regressor", "classifier"}) {
        const bool reg = std::string(kind) == "regressor";
        object adapter = reg ? arbitrary.attr("VkRegressor") : arbitrary.attr("VkClassifier");
        // Has to match the parameter name the adapter class uses, so that callers can use the same
        // keyword with the factory and with the class.
        const char* predictor = reg ? "predict_function" : "predict_proba_function";
        std::string name = std::string("velkor_arbitrary_") + kind;
        std::string doc =
            std::string("Wrap prediction functions into a ") + kind +
            " of the package's model interface.\n\n"
            "Parameters\n----------\n" + predictor + " : callable\n" +
            (reg ? "    Takes a 2D array of features (and the hyperparameters as keywords) and returns one\n"
                   "    prediction per row.\n"
                 : "    Takes a 2D array of features and returns a row of class probabilities per sample,\n"
                   "    column 1 the positive class.\n") +
            "fit_function : callable, default=None\n"
            "    Called with X, y, the sample weights and the hyperparameters as keywords; trains the state\n"
            "    the prediction function uses.\n"
            "name : str, default=None\n    The name of the model.\n"
            "**kwargs : dict\n    Hyperparameters of the model.\n\n"
            "Returns\n-------\n" + (reg ? "VkRegressor" : "VkClassifier") + "\n    The wrapped model.";
        kit::def(m, name.c_str(),
                 {arg(predictor), arg("fit_function", nullptr), arg("name", nullptr), kit::varkw("kwargs")},
                 [adapter](Call& c) -> object {
            // The first argument is read by position because its name varies with the kind. The
            // extra keywords are unpacked again, so the adapter collects them as its own
            // hyperparameters: velkor_arbitrary_regressor(f, alpha=2) becomes VkRegressor(f, None,
            // None, alpha=2).
            return adapter(c[0], c["fit_function"], c["name"], **nb::borrow<nb::dict>(c["kwargs"]));
        }, doc.c_str());
    }
}
