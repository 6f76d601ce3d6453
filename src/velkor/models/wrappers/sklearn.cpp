// Adapters that give an estimator following scikit-learn's conventions the
// package's model interface.  The adapter keeps the estimator object it is
// given (no copy), fits it in place, hands prediction to it and answers every
// attribute it lacks itself from it.  They are also the bases of the built-in
// models.
#include <velkor/kit.h>
#include <velkor/model_threads.h>

#include <string>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

handle g_check_is_fitted;

// Whether the estimator's `fit` could have taken the weights it was given: it
// names `sample_weight` or takes **kwargs.  A signature that cannot be read
// counts as not taking them.
bool fit_takes_weights(handle fit) {
    static handle signature = kit::keep(kit::import_attr("inspect", "signature"));
    static handle var_keyword = kit::keep(kit::import_attr("inspect", "Parameter").attr("VAR_KEYWORD"));
    object params;
    try {
        params = signature(fit).attr("parameters").attr("values")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    for (handle p : params) {
        if (nb::cast<std::string>(p.attr("name")) == "sample_weight") return true;
        if (p.attr("kind").equal(var_keyword)) return true;
    }
    return false;
}

struct Flavour {
    const char* cls;
    const char* mixin;
    const char* base;
    const char* kind;  // "regressor" / "classifier"
};

void define_adapter(nb::module_& m, const Flavour& f) {
    std::string doc = std::string("A template wrapper for scikit-learn ") + f.kind +
                      "s.\n\n"
                      "Parameters\n----------\n"
                      "estimator : object\n    The scikit-learn " + f.kind + " to wrap.\n"
                      "name : str, optional\n    The name of the model.";
    kit::ClassBuilder b(m, f.cls, {m.attr(f.mixin), m.attr(f.base)}, doc.c_str());
    const bool classifier = std::string(f.kind) == "classifier";

    b.method("__init__", {arg("self"), arg("estimator"), arg("name", nullptr).ann("str")}, [](Call& c) -> object {
        kit::check_str(c["name"], "name", true);
        nb::setattr(c.self(), "name", c["name"]);
        nb::setattr(c.self(), "estimator", c["estimator"]);
        return nb::none();
    });

    b.method("__getattr__", {arg("self"), arg("attr")}, [](Call& c) -> object {
        handle self = c.self(), attr = c["attr"];
        // Copying must copy the adapter, not hand the estimator's own copy
        // protocol (CatBoost's, for one) an adapter to stand in for.
        if (PyUnicode_Check(attr.ptr())) {
            std::string name = nb::cast<std::string>(attr);
            if (name == "__deepcopy__" || name == "__copy__")
                kit::raise(PyExc_AttributeError,
                           "'" + kit::type_name_of(self) + "' object has no attribute '" + name + "'");
        }
        // The estimator by plain lookup: an instance not yet holding one
        // (during copying or unpickling) must not come back here.
        PyObject* est = PyObject_GenericGetAttr(self.ptr(), nb::str("estimator").ptr());
        if (!est) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            kit::raise(PyExc_AttributeError,
                       "'" + kit::type_name_of(self) + "' object has no attribute '" + kit::str_of(attr) + "'");
        }
        return nb::getattr(nb::steal(est), attr);
    });

    b.method("__sklearn_is_fitted__", {arg("self")}, [](Call& c) -> object {
        try {
            g_check_is_fitted(nb::getattr(c.self(), "estimator"));
            return nb::bool_(true);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return nb::bool_(false);
        }
    });

    b.method("get_params", {arg("self"), arg("deep", true)}, [](Call& c) -> object {
        nb::dict params;
        params["name"] = nb::getattr(c.self(), "name");
        params["estimator"] = nb::getattr(c.self(), "estimator");
        return params;
    },
             "Get parameters for this estimator.\n\n"
             "Parameters\n----------\n"
             "deep : bool, default=True\n    Accepted for compatibility; the estimator's own parameters are not listed.\n\n"
             "Returns\n-------\nparams : dict\n    The name and the wrapped estimator.");

    b.method("set_params", {arg("self"), kit::varkw("params")}, [](Call& c) -> object {
        nb::dict params = nb::borrow<nb::dict>(c["params"]);
        if (params.contains("name")) {
            nb::setattr(c.self(), "name", params["name"]);
            PyDict_DelItemString(params.ptr(), "name");
        }
        if (params.contains("estimator")) {
            nb::setattr(c.self(), "estimator", params["estimator"]);
            PyDict_DelItemString(params.ptr(), "estimator");
        }
        nb::getattr(c.self(), "estimator").attr("set_params")(**params);
        return nb::borrow(c.self());
    },
             "Set the parameters of this estimator.\n\n"
             "Parameters\n----------\n"
             "**params : dict\n"
             "    `name` and `estimator` set the adapter's own attributes; every other keyword goes to the\n"
             "    wrapped estimator's set_params.\n\n"
             "Returns\n-------\nself : object\n    The adapter.");

    b.method("fit", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)}, [](Call& c) -> object {
        object est = nb::getattr(c.self(), "estimator");
        object fit = est.attr("fit");
        // The estimator's thread pools take the CPUs the package's own workers would.
        kit::ModelThreads threads(true);
        kit::OwnPoolFit own_pool(est);
        // No weights means an unweighted fit: not passing them keeps
        // estimators that refuse unrouted keywords (pipelines) usable.
        if (c["sample_weight"].is_none()) {
            fit(nb::arg("X") = c["X"], nb::arg("y") = c["y"]);
            return nb::borrow(c.self());
        }
        try {
            fit(nb::arg("X") = c["X"], nb::arg("y") = c["y"], nb::arg("sample_weight") = c["sample_weight"]);
        } catch (nb::python_error& e) {
            // Only an estimator that cannot take weights is fitted without
            // them; a TypeError of one that can is a genuine error.
            if (!e.matches(PyExc_TypeError) || fit_takes_weights(fit)) throw;
            fit(nb::arg("X") = c["X"], nb::arg("y") = c["y"]);
        }
        return nb::borrow(c.self());
    },
             "Fits the estimator to the provided data.\n\n"
             "The estimator is fitted in place.  Weights, when given, are passed as `sample_weight`; an\n"
             "estimator whose `fit` takes neither `sample_weight` nor arbitrary keywords is fitted without\n"
             "them.\n\n"
             "Parameters\n----------\n"
             "X : array-like of shape (n_samples, n_features)\n    Input features.\n"
             "y : array-like of shape (n_samples,)\n    Target values.\n"
             "sample_weight : array-like of shape (n_samples,), default=None\n    Per-row weights.\n\n"
             "Returns\n-------\nself : object\n    Fitted model instance.");

    if (classifier)
        b.method("_predict_proba", {arg("self"), arg("X")}, [](Call& c) -> object {
            object est = nb::getattr(c.self(), "estimator");
            return est.attr("predict_proba")(c["X"], **kit::own_pool_predict_kwargs(est, "predict_proba"));
        },
                 "Predicts class probabilities for the given input data.\n\n"
                 "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Input features.\n\n"
                 "Returns\n-------\narray-like of shape (n_samples, n_classes)\n"
                 "    The estimator's class probabilities, every column in its order.");
    else
        b.method("_predict", {arg("self"), arg("X")}, [](Call& c) -> object {
            object est = nb::getattr(c.self(), "estimator");
            return est.attr("predict")(c["X"], **kit::own_pool_predict_kwargs(est, "predict"));
        },
                 "Makes predictions using the fitted model.\n\n"
                 "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Input features.\n\n"
                 "Returns\n-------\narray-like of shape (n_samples,)\n    The estimator's predictions.");
    b.finish();
}

}  // namespace

VELKOR_MODULE(sklearn, m) {
    object sk_base = kit::import("sklearn.base");
    m.attr("RegressorMixin") = sk_base.attr("RegressorMixin");
    m.attr("ClassifierMixin") = sk_base.attr("ClassifierMixin");
    m.attr("check_is_fitted") = sk_base.attr("check_is_fitted");
    g_check_is_fitted = kit::keep(sk_base.attr("check_is_fitted"));
    object base = kit::import("velkor.models.base");
    m.attr("ModelBaseRegressor") = base.attr("ModelBaseRegressor");
    m.attr("ModelBaseClassifier") = base.attr("ModelBaseClassifier");

    define_adapter(m, {"VkSKLearnRegressor", "RegressorMixin", "ModelBaseRegressor", "regressor"});
    define_adapter(m, {"VkSKLearnClassifier", "ClassifierMixin", "ModelBaseClassifier", "classifier"});
}
