// The model interface.  Every model of the package derives from ModelBase
// through ModelBaseRegressor or ModelBaseClassifier (behind scikit-learn's
// RegressorMixin / ClassifierMixin).  A concrete model supplies `fit` and the
// prediction hooks `_predict` (regressors) or `_predict_proba` (classifiers,
// optionally `_decision_function`); the bases supply the public `predict`,
// `predict_proba`, `decision_function`, `save`, the fitted-state test, the
// input check used by `fit`, and scikit-learn's `get_params` / `set_params`
// for models that define none.
#include <velkor/kit.h>
#include <velkor/array.h>
#include <velkor/core/probability.h>

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Defines scikit-learn-style base classes that split work between public methods and overridable
// hooks. A public prediction call first runs require_fitted, which leads through scikit-learn back
// to __sklearn_is_fitted__, and then calls the hook on self, so a subclass's version answers. On
// the training side, _validate_fit_inputs checks the data and records n_features_in_, and for
// classifiers also classes_, which predict later uses to turn column positions into labels. The
// handles here are filled at module initialisation, before any method can run, and are shared by
// the helpers and methods.
handle g_np, g_check_is_fitted, g_check_X_y;

// Bounds of probabilities before their logarithm: keeps decision values finite.
constexpr double kLogLow = 1e-15;
// This is still distinct from 1.0 in a double, whereas 1 - 1e-17 would round to 1.0 and make the
// log-odds infinite. With these limits log-odds stay within about plus or minus 34.5, the natural
// logarithm of 1e15.
constexpr double kLogHigh = 1.0 - 1e-15;

// check_is_fitted consults __sklearn_is_fitted__ on the model and raises NotFittedError when the
// answer is false.
void require_fitted(handle self) { g_check_is_fitted(self); }

// The model's attribute, or an empty object when it has none.
object optional_attr(handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return nb::steal(r);
    // Only a missing attribute counts as absent. Another error, such as a property that fails
    // while computing, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    // The pending AttributeError must be cleared, or later Python calls would run with an error
    // set.
    PyErr_Clear();
    // Callers tell this apart from an attribute set to None through is_valid().
    return object();
}

// sklearn's rule for models that neither answer `__sklearn_is_fitted__` nor
// set `is_fitted_`: fitted once an attribute ends with "_" (and does not start
// with "__").
bool has_fitted_attribute(handle self) {
    // Only the instance's own dictionary is scanned, so class attributes and properties do not
    // count, and an object without a dictionary is reported as not fitted.
    object d = optional_attr(self, "__dict__");
    if (!d.is_valid() || !PyDict_Check(d.ptr())) return false;
    for (auto [key, value] : nb::borrow<nb::dict>(d)) {
        (void) value;
        if (!PyUnicode_Check(key.ptr())) continue;
        std::string k = nb::cast<std::string>(key);
        // For example, coef_ and _state_ count, while name and __x_ do not.
        if (k.size() >= 1 && k.back() == '_' && k.rfind("__", 0) != 0) return true;
    }
    return false;
}

// One weight per row: ones when none are given.
object weights_for(handle sample_weight, size_t n_rows) {
    if (sample_weight.is_none()) return g_np.attr("ones")(n_rows, nb::arg("dtype") = "float64");
    object w = g_np.attr("asarray")(sample_weight, nb::arg("dtype") = "float64");
    // A single number is spread over the rows: 2 with three rows gives [2.0, 2.0, 2.0].
    if (nb::cast<int>(w.attr("ndim")) == 0) return g_np.attr("full")(n_rows, w, nb::arg("dtype") = "float64");
    // A column of shape (n, 1) is refused like a wrong length. The dimension test comes first, so
    // the length is read only from a one-dimensional array.
    if (nb::cast<int>(w.attr("ndim")) != 1 || nb::len(w) != n_rows)
        kit::raise(PyExc_ValueError, "sample_weight.shape == " + kit::str_of(w.attr("shape")) + ", expected (" +
                                         std::to_string(n_rows) + ",)!");
    return w;
}

// (X, y) checked as scikit-learn checks them; n_features_in_ recorded.
nb::tuple checked_X_y(handle self, handle X, handle y) {
    // check_X_y raises on non-finite features or differing lengths, so nothing is recorded on the
    // model until both arrays have passed.
    nb::tuple xy = nb::borrow<nb::tuple>(g_check_X_y(X, y));
    // The name ends with an underscore, so from here on has_fitted_attribute finds it. A model
    // that needs a stricter sign of being fitted sets is_fitted_, which takes precedence.
    nb::setattr(self, "n_features_in_", xy[0].attr("shape")[1]);
    return xy;
}

// Used by the ModelBase version only; the classifier version returns label positions and carries
// its own text.
const char* const kValidateDoc =
    "Check the inputs of `fit`.\n\n"
    "Parameters\n----------\n"
    "X : array-like of shape (n_samples, n_features)\n    Feature matrix; it must be numeric and finite.\n"
    "y : array-like of shape (n_samples,)\n    Target values.\n"
    "sample_weight : array-like of shape (n_samples,), default=None\n    Per-row weights; None gives uniform weights.\n\n"
    "Returns\n-------\ntuple\n"
    "    The validated X (a 2-D float array), y (a 1-D float array) and the weights (one float per row).";

}  // namespace

VELKOR_MODULE(base, m) {
    // A handle owns no reference, so each object goes through keep before its handle is stored;
    // the methods use them long after this function returns.
    g_np = kit::keep(kit::import("numpy"));
    g_check_is_fitted = kit::keep(kit::import_attr("sklearn.utils.validation", "check_is_fitted"));
    g_check_X_y = kit::keep(kit::import_attr("sklearn.utils.validation", "check_X_y"));
    object constants = kit::import("velkor.utils.constants");
    object pickle = kit::import("pickle");

    // ---------------------------------------------------------------- ModelBase
    kit::ClassBuilder b(m, "ModelBase", {kit::import_attr("sklearn.base", "BaseEstimator")},
                        "Base class of every model of the package.\n\n"
                        "Parameters\n----------\n"
                        "name : str, default=None\n    The name of the model.");
    // Stores the argument unchanged under its own parameter name, which scikit-learn's get_params
    // and clone rely on. A concrete model with more parameters has to do the same for each.
    b.method("__init__", {arg("self"), arg("name", nullptr).ann("str")}, [](Call& c) -> object {
        kit::check_str(c["name"], "name", true);
        nb::setattr(c.self(), "name", c["name"]);
        return nb::none();
    });
    // Returns self as scikit-learn expects, so calls can be chained. This version neither checks
    // its input nor marks the model as fitted.
    b.method("fit", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)},
             [](Call& c) -> object { return nb::borrow(c.self()); },
             "Fit the model; a model without trainable state (such as stored predictions) has nothing to fit.\n\n"
             "Parameters\n----------\n"
             "X : array-like of shape (n_samples, n_features)\n    Input features.\n"
             "y : array-like of shape (n_samples,)\n    Target values.\n"
             "sample_weight : array-like of shape (n_samples,), default=None\n    Per-row weights.\n\n"
             "Returns\n-------\nself : object\n    The model itself.");
    b.method("save", {arg("self"), arg("path")}, [pickle](Call& c) -> object {
        // Written whole under a temporary name and renamed over the old file:
        // a failed or interrupted save leaves the file that was there.
        object model = nb::borrow(c.self());
        object dump = pickle.attr("dump");
        // The callback receives the file and pickles the whole model into it, so the model's
        // attributes have to be picklable. It holds its own references to the model and to dump.
        object write = nb::cpp_function([dump, model](handle file) { dump(model, file); });
        kit::import_attr("velkor.utils.store", "replace_file")(c["path"], write);
        return nb::none();
    },
             "Write the model to a pickle file.\n\n"
             "Parameters\n----------\npath : str or path-like\n    The file to write; an existing file is replaced "
             "whole, and a save\n    that fails or is interrupted leaves it as it was.");
    b.method("__sklearn_is_fitted__", {arg("self")}, [](Call& c) -> object {
        // The flag decides alone when present: is_fitted_ = False means not fitted even if coef_
        // exists.
        object flag = optional_attr(c.self(), "is_fitted_");
        if (flag.is_valid()) {
            // Truth testing can itself raise, for example on a NumPy array of several elements,
            // and reports that as -1.
            int truth = PyObject_IsTrue(flag.ptr());
            if (truth < 0) throw nb::python_error();
            return nb::bool_(truth == 1);
        }
        return nb::bool_(has_fitted_attribute(c.self()));
    },
             "Whether the model is fitted: its `is_fitted_` flag when it has one, else whether it has a\n"
             "fitted attribute (a name ending with an underscore).");
    b.method("_validate_fit_inputs", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)},
             [](Call& c) -> object {
        nb::tuple xy = checked_X_y(c.self(), c["X"], c["y"]);
        // Targets become float64 here, so values that cannot be read as numbers raise; the
        // classifier version replaces labels by positions instead.
        object y = g_np.attr("asarray")(xy[1], nb::arg("dtype") = "float64");
        // The row count comes from the validated X, so the weights are matched against the rows
        // that are returned.
        return nb::make_tuple(xy[0], y, weights_for(c["sample_weight"], nb::len(object(xy[0]))));
    }, kValidateDoc);
    // Kept because the regressor and classifier below derive from this class, which has to be
    // finished first.
    object model_base = b.finish();

    // ------------------------------------------------------- ModelBaseRegressor
    kit::ClassBuilder r(m, "ModelBaseRegressor", {model_base},
                        "Base class of the package's regressors: `predict` answers through the model's `_predict`.");
    r.attr("task_type", constants.attr("REGRESSION"));
    r.method("predict", {arg("self"), arg("X")}, [](Call& c) -> object {
        // Tested before the hook, so an unfitted model raises NotFittedError instead of whatever
        // its hook would run into.
        require_fitted(c.self());
        return c.self().attr("_predict")(c["X"]);
    },
             "Predict the target of every row of X.\n\n"
             "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Input features.\n\n"
             "Returns\n-------\narray-like of shape (n_samples,)\n    The predicted values.\n\n"
             "Raises\n------\nNotFittedError\n    When the model is not fitted.");
    // Reached when a concrete regressor has not overridden it; the message names the model's
    // actual class.
    r.method("_predict", {arg("self"), arg("X")}, [](Call& c) -> object {
        kit::raise(PyExc_NotImplementedError,
                   kit::type_name_of(c.self()) + " does not implement _predict, which predict requires.");
    }, "Prediction hook of concrete regressors.");
    r.finish();

    // ------------------------------------------------------ ModelBaseClassifier
    kit::ClassBuilder k(m, "ModelBaseClassifier", {model_base},
                        "Base class of the package's classifiers: `predict_proba` answers through the model's\n"
                        "`_predict_proba` (a row per sample, a column per class, column 1 the positive class of a\n"
                        "binary task), `predict` gives the most probable class of `classes_`, and `decision_function`\n"
                        "answers through `_decision_function`.");
    k.attr("task_type", constants.attr("CLASSIFICATION"));
    k.method("predict", {arg("self"), arg("X")}, [](Call& c) -> object {
        require_fitted(c.self());
        // Calls the hook and not predict_proba, so overriding only the public method does not
        // change predict.
        object proba = g_np.attr("asarray")(c.self().attr("_predict_proba")(c["X"]));
        object index;
        long n_classes;
        if (nb::cast<int>(proba.attr("ndim")) == 1) {  // one column: the class-1 probability
            // Strictly greater: 0.2, 0.5 and 0.7 give positions 0, 0 and 1.
            index = g_np.attr("greater")(proba, 0.5).attr("astype")("int64");
            n_classes = 2;
        } else {
            // argmax returns the first maximum, so equal probabilities go to the lowest column, in
            // line with the tie at 0.5 above.
            index = proba.attr("argmax")(nb::arg("axis") = 1);
            n_classes = nb::cast<long>(proba.attr("shape")[1]);
        }
        object classes = optional_attr(c.self(), "classes_");
        if (classes.is_valid() && !classes.is_none()) {
            object labels = g_np.attr("asarray")(classes);
            // Labels are used only if there is one per class. With classes_ of 3 and 7, positions
            // 0, 1, 1 become 3, 7, 7. On a mismatch the positions are returned, since indexing
            // could pick a wrong label or run past the end.
            if (nb::cast<int>(labels.attr("ndim")) == 1 && (long) nb::len(labels) == n_classes) return labels[index];
        }
        return index;
    },
             "Predict the class label of every row of X: the class of highest probability.\n\n"
             "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Input features.\n\n"
             "Returns\n-------\nndarray of shape (n_samples,)\n    Labels taken from `classes_` (class positions when the model\n"
             "    has no matching `classes_`).\n\n"
             "Raises\n------\nNotFittedError\n    When the model is not fitted.");
    k.method("predict_proba", {arg("self"), arg("X")}, [](Call& c) -> object {
        require_fitted(c.self());
        return c.self().attr("_predict_proba")(c["X"]);
    },
             "Predict the class probabilities of every row of X.\n\n"
             "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Input features.\n\n"
             "Returns\n-------\narray-like of shape (n_samples, n_classes)\n    Column 1 is the positive class of a binary task.\n\n"
             "Raises\n------\nNotFittedError\n    When the model is not fitted.");
    k.method("decision_function", {arg("self"), arg("X")}, [](Call& c) -> object {
        require_fitted(c.self());
        // The default hook below derives its values from _predict_proba, so a model that supplies
        // only that one already answers here.
        return c.self().attr("_decision_function")(c["X"]);
    },
             "Decision values of every row of X.\n\n"
             "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Input features.\n\n"
             "Returns\n-------\nndarray\n    One value per row for a binary task, a column per class otherwise.\n\n"
             "Raises\n------\nNotFittedError\n    When the model is not fitted.");
    // predict, predict_proba and the default _decision_function all depend on this hook, so a
    // classifier without its own version gets this error from each.
    k.method("_predict_proba", {arg("self"), arg("X")}, [](Call& c) -> object {
        kit::raise(PyExc_NotImplementedError,
                   kit::type_name_of(c.self()) + " does not implement _predict_proba, which predict_proba requires.");
    }, "Probability hook of concrete classifiers.");
    k.method("_decision_function", {arg("self"), arg("X")}, [](Call& c) -> object {
        object proba = g_np.attr("asarray")(c.self().attr("_predict_proba")(c["X"]));
        int ndim = nb::cast<int>(proba.attr("ndim"));
        long cols = ndim == 2 ? nb::cast<long>(proba.attr("shape")[1]) : 1;
        // A plain vector and a two-column matrix are both binary and give one value per row; a
        // matrix with more columns gives one value per cell.
        if (ndim == 1 || cols == 2) {
            // Selects proba[:, 1]; slice(None) is the Python form of the colon.
            object p1 = ndim == 1 ? proba : proba[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)];
            auto p = kit::column<double>(p1);
            std::vector<double> out(p.size);
            {
                // Runs without the interpreter lock, so the block may touch only raw buffers. The
                // braces end the release before to_numpy creates a Python object.
                kit::nogil release;
                // For example, 0.8 gives ln(0.8 / 0.2), about 1.386, and 0.5 gives 0, while 0 is
                // first raised to 1e-15 and gives about -34.5.
                core::clipped_log_odds(p.data, p.size, kLogLow, kLogHigh, out.data());
            }
            return kit::to_numpy(std::move(out));
        }
        auto p = kit::matrix<double>(proba);
        std::vector<double> out(p.rows * p.cols);
        {
            kit::nogil release;
            // The cells are treated as one flat run: a row of 0.2, 0.5, 0.3 gives about -1.609,
            // -0.693 and -1.204.
            core::clipped_log(p.data, p.rows * p.cols, kLogLow, kLogHigh, out.data());
        }
        // The flat buffer gets its two dimensions back here.
        return kit::to_numpy(std::move(out), p.rows, p.cols);
    },
             "Decision values derived from the probabilities: the log-odds of class 1 for a binary task,\n"
             "the log-probability of every class otherwise (probabilities clipped to [1e-15, 1 - 1e-15]).\n"
             "Models with a native decision function override it.");
    k.method("_validate_fit_inputs", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)},
             [](Call& c) -> object {
        nb::tuple xy = checked_X_y(c.self(), c["X"], c["y"]);
        // Labels are kept in classes_ and the target becomes their positions,
        // so labels 0 and 1 stay 0 and 1.
        object classes = g_np.attr("unique")(xy[1]);
        // unique returns sorted labels, which searchsorted needs, and each label is present, so
        // the lookup is exact: 7, 3, 7 gives classes 3, 7 and positions 1.0, 0.0, 1.0.
        object y = g_np.attr("searchsorted")(classes, xy[1]).attr("astype")("float64");
        // This order fixes the meaning of the columns: column i of _predict_proba has to belong to
        // classes_[i] for predict to return the right label.
        nb::setattr(c.self(), "classes_", classes);
        return nb::make_tuple(xy[0], y, weights_for(c["sample_weight"], nb::len(object(xy[0]))));
    },
             "Check the inputs of `fit` and record the class labels in `classes_`.\n\n"
             "Parameters\n----------\n"
             "X : array-like of shape (n_samples, n_features)\n    Feature matrix; it must be numeric and finite.\n"
             "y : array-like of shape (n_samples,)\n    Class labels.\n"
             "sample_weight : array-like of shape (n_samples,), default=None\n    Per-row weights; None gives uniform weights.\n\n"
             "Returns\n-------\ntuple\n"
             "    The validated X, y as the positions of the labels in `classes_` (floats: labels 0 and 1\n"
             "    stay 0.0 and 1.0) and the weights (one float per row).");
    k.finish();
}
