// Adapters that turn plain callables (a prediction function, optionally a fit
// function) into a model of the package's model interface.  Further keyword
// arguments are the model's hyperparameters: passed to the fit function on
// every fit, listed by get_params and changed by set_params, so that cloning
// and the tuners treat the adapter like any estimator.
#include <velkor/kit.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// The numpy module, set during module initialisation and read by the classifier's fit. A handle
// owns no reference, so the module object has to be kept alive separately.
handle g_np;

// Everything that differs between the regressor and the classifier adapter. The mixin and base
// fields are attribute names looked up on the module, not the classes themselves.
struct Flavour {
    const char* cls;
    const char* mixin;
    const char* base;
    const char* predictor;  // attribute and parameter of the prediction callable
    bool classifier;
    const char* doc;
    const char* predictor_doc;
};

// Builds one adapter class on the module from a flavour. Constructor, get_params, set_params and
// fit are shared; the prediction method is chosen by the classifier flag.
void define_adapter(nb::module_& m, const Flavour& f) {
    std::string doc = std::string(f.doc) +
                      "\n\nParameters\n----------\n" + f.predictor + " : callable\n    " + f.predictor_doc +
                      "\nfit_function : callable, default=None\n"
                      "    Callable function for fitting the model. It takes X, y, sample_weights, and hyperparameters "
                      "as inputs and trains the model.\n"
                      "name : str, default=None\n    Optional name for the model.\n"
                      "**kwargs : dict\n"
                      "    Hyperparameters of the model, passed to the fit function and kept for scikit-learn "
                      "hyperparameter tuning.";
    // Both bases are fetched from the module by name, so they must already be set there. The mixin
    // is listed ahead of the model base, which in Python's method lookup gives it precedence.
    kit::ClassBuilder b(m, f.cls, {m.attr(f.mixin), m.attr(f.base)}, doc.c_str());
    // The method lambdas run long after this call has returned, when the flavour no longer exists.
    // They therefore capture these copies and must not capture f.
    const std::string predictor = f.predictor;
    const bool classifier = f.classifier;

    b.method("__init__",
             {arg("self"), arg(f.predictor), arg("fit_function", nullptr), arg("name", nullptr), kit::varkw("kwargs")},
             [predictor, classifier](Call& c) -> object {
        handle self = c.self();
        nb::setattr(self, "name", c["name"]);
        // Index 1 because self is argument 0; the name of this parameter varies with the flavour.
        // Callability is not checked here but when the function is used.
        nb::setattr(self, predictor.c_str(), c[1]);
        nb::setattr(self, "fit_function", c["fit_function"]);
        // Hyperparameters stay together in one dict rather than becoming separate attributes.
        // get_params, set_params, fit and the regressor's prediction all work on this dict.
        nb::setattr(self, "hyperparameters", c["kwargs"]);
        if (classifier) {
            nb::setattr(self, "is_fitted_", nb::bool_(true));
            nb::list classes;
            classes.append(0);
            classes.append(1);
            // Binary labels serve as the default until fit replaces them with the labels found in
            // y.
            nb::setattr(self, "classes_", classes);
        } else if (c["fit_function"].is_none()) {
            // Without a fit function there is nothing to train, so the regressor counts as fitted
            // from the start. With one, the flag is not set until fit succeeds.
            nb::setattr(self, "is_fitted_", nb::bool_(true));
        }
        return nb::none();
    });

    // The keys match the constructor's keywords, so calling the class with the returned dict
    // recreates the adapter. scikit-learn's clone does this and checks that each parameter comes
    // back as the same object, which is why the constructor stores values unchanged.
    b.method("get_params", {arg("self"), arg("deep", true)}, [predictor](Call& c) -> object {
        nb::dict params;
        params[predictor.c_str()] = nb::getattr(c.self(), predictor.c_str());
        params["fit_function"] = nb::getattr(c.self(), "fit_function");
        params["name"] = nb::getattr(c.self(), "name");
        // Merged flat rather than nested under one key, so a tuner sees alpha directly and the
        // constructor takes it back through its extra keywords.
        params.attr("update")(nb::getattr(c.self(), "hyperparameters"));
        return params;
    },
             "Get parameters for this estimator.\n\n"
             "Parameters\n----------\n"
             "deep : bool, default=True\n    Accepted for compatibility; nothing nested is listed.\n\n"
             "Returns\n-------\nparams : dict\n"
             "    The prediction and fit functions, the name and every hyperparameter, keyed like the\n"
             "    constructor's keywords.");

    // Keys are sorted into attributes and hyperparameters: set_params(name="m", alpha=0.1) sets
    // the name attribute and writes alpha into the dict. No key is rejected, so a misspelled one
    // becomes a new hyperparameter and is passed to the callables that receive them.
    b.method("set_params", {arg("self"), kit::varkw("params")}, [predictor](Call& c) -> object {
        handle self = c.self();
        for (auto [key, value] : nb::borrow<nb::dict>(c["params"])) {
            std::string k = nb::cast<std::string>(key);
            if (k == predictor || k == "fit_function" || k == "name")
                nb::setattr(self, key, value);
            else
                nb::getattr(self, "hyperparameters")[key] = value;
        }
        return nb::borrow(self);
    },
             "Set the parameters of this estimator.\n\n"
             "Parameters\n----------\n"
             "**params : dict\n"
             "    The prediction function, `fit_function` and `name` set those attributes; every other\n"
             "    keyword is stored as a hyperparameter.\n\n"
             "Returns\n-------\nself : object\n    The adapter.");

    b.method("fit", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)}, [classifier](Call& c) -> object {
        handle self = c.self();
        object fit = nb::getattr(self, "fit_function");
        // fit_function defaults to None, so calling fit on a prediction-only adapter raises
        // ValueError here, before any state has changed.
        if (!PyCallable_Check(fit.ptr())) kit::raise(PyExc_ValueError, "The provided fit function is not callable.");
        nb::dict hyper = nb::borrow<nb::dict>(nb::getattr(self, "hyperparameters"));
        // The weights go in as the third positional argument even when they are None, so the
        // function must accept them but may name them freely. With alpha=0.1 stored, the call is
        // fit(X, y, None, alpha=0.1). The return value is dropped; training has to leave its
        // result where the prediction function can find it.
        fit(c["X"], c["y"], c["sample_weight"], **hyper);
        // Comes after the call, so an exception from the user's function leaves this flag and
        // classes_ as they were.
        nb::setattr(self, "is_fitted_", nb::bool_(true));
        // unique returns the distinct labels in sorted order: y of [1, 0, 1] gives [0, 1].
        if (classifier) nb::setattr(self, "classes_", g_np.attr("unique")(c["y"]));
        return nb::borrow(self);
    },
             "Fits the model using the provided data.\n\n"
             "Parameters\n----------\n"
             "X : array-like\n    Input features.\n"
             "y : array-like\n    Target values.\n"
             "sample_weight : array-like, default=None\n    Optional weights for the samples.\n\n"
             "Returns\n-------\nself : object\n    Fitted instance of the model.");

    // Each flavour defines one prediction hook: class probabilities for the classifier, plain
    // predictions for the regressor.
    if (classifier)
        b.method("_predict_proba", {arg("self"), arg("X")}, [](Call& c) -> object {
            // Looked up on every call, so a function replaced through set_params is used from the
            // next prediction on.
            object f = nb::getattr(c.self(), "predict_proba_function");
            if (!PyCallable_Check(f.ptr())) kit::raise(PyExc_ValueError, "The provided predict proba function is not callable.");
            // Only X is passed here. A classifier's hyperparameters reach user code through the
            // fit function alone, unlike the regressor's below.
            return f(c["X"]);
        },
                 "Predicts class probabilities for the input features.\n\n"
                 "Parameters\n----------\nX : array-like\n    Input features.\n\n"
                 "Returns\n-------\narray-like\n    The predicted probabilities.");
    else
        b.method("_predict", {arg("self"), arg("X")}, [](Call& c) -> object {
            object f = nb::getattr(c.self(), "predict_function");
            if (!PyCallable_Check(f.ptr())) kit::raise(PyExc_ValueError, "The provided predict function is not callable.");
            nb::dict hyper = nb::borrow<nb::dict>(nb::getattr(c.self(), "hyperparameters"));
            // The prediction function must accept every stored hyperparameter as a keyword, just
            // as the fit function must. Values are read at call time, so a change made by
            // set_params applies without a new fit.
            return f(c["X"], **hyper);
        },
                 "Makes predictions using the fitted model.\n\n"
                 "Parameters\n----------\nX : array-like\n    Input features.\n\n"
                 "Returns\n-------\narray-like\n    The predicted values.");
    b.finish();
}

}  // namespace

// Places numpy and the base classes on the module first, then defines the two adapters. The order
// matters because define_adapter finds the mixin and the model base by name on this same module.
VELKOR_MODULE(arbitrary, m) {
    g_np = kit::keep(kit::import("numpy"));
    m.attr("np") = nb::borrow(g_np);
    object sk_base = kit::import("sklearn.base");
    m.attr("RegressorMixin") = sk_base.attr("RegressorMixin");
    m.attr("ClassifierMixin") = sk_base.attr("ClassifierMixin");
    object base = kit::import("velkor.models.base");
    m.attr("ModelBaseRegressor") = base.attr("ModelBaseRegressor");
    m.attr("ModelBaseClassifier") = base.attr("ModelBaseClassifier");

    // The initialisers follow the field order of Flavour. The predictor name and the classifier
    // flag must agree, since the prediction hooks read predict_function or predict_proba_function
    // by fixed name.
    define_adapter(m, {"VkRegressor", "RegressorMixin", "ModelBaseRegressor", "predict_function", false,
                       "A model wrapper for arbitrary regression models with predict and fit functions.",
                       "Callable function for making predictions. It takes 2D numpy array as inputs and outputs 1D "
                       "numpy array."});
    define_adapter(m, {"VkClassifier", "ClassifierMixin", "ModelBaseClassifier", "predict_proba_function", true,
                       "A model wrapper for arbitrary classification models with predict, predict_proba, and fit "
                       "functions.",
                       "Callable function for predicting probabilities. It takes 2D numpy array as inputs and outputs "
                       "2D numpy array."});
}
