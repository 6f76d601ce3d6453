// The metric vocabulary of the tests: metric names resolve to a sign (higher or
// lower is better), a scorer and the prediction function of the model that
// feeds the scorer.  The scorers call scikit-learn's metric functions and are
// guarded by `safe_execute`, so a metric that cannot be computed gives NaN.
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

// Recorded as the module of the closures and scorers built below, so that they report this module
// as their home.
const char* const kModule = "velkor.vazuzovod.utils.metric_tools";

// Bounds of the class-1 probability before it is turned into log-odds.
constexpr double kProbaLow = 1e-05;
// Together with the lower bound this limits the log-odds to about -11.51 to 11.51; a probability
// of exactly 0 or 1 would give an infinite value.
constexpr double kProbaHigh = 0.99999;

// hasattr() that treats any failing lookup as absent.
bool has_attr(handle obj, const char* name) {
    // A successful lookup returns a new reference that has to be released, since only its
    // existence matters here.
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    // Errors outside Exception, such as KeyboardInterrupt, are thrown on rather than read as
    // "attribute absent".
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    // The error has to be cleared, or it would still be pending when the next Python call is made.
    PyErr_Clear();
    return false;
}

// table[:, 1]
object column_one(handle table) {
    static handle all_rows = kit::keep(kit::builtin("slice")(nb::none()));
    return table[nb::make_tuple(all_rows, 1)];
}

// Maps probabilities to log(p / (1 - p)) after clipping: 0.5 gives 0, 0.8 gives about 1.39, and
// 1.0 is first lowered to 0.99999 and gives about 11.51.
object log_odds_of(handle proba_column) {
    auto p = kit::column<double>(proba_column);
    std::vector<double> out(p.size);
    {
        kit::nogil release;
        core::clipped_log_odds(p.data, p.size, kProbaLow, kProbaHigh, out.data());
    }
    return kit::to_numpy(std::move(out));
}

// One score per row from a decision function: a 2-D result (one column per
// class) gives the column of class 1.
object decision_scores(handle model, handle X) {
    static handle asarray = kit::keep(kit::import_attr("numpy", "asarray"));
    // The conversion makes sure that `ndim` and `shape` exist even when the model returns a plain
    // list.
    object scores = asarray(model.attr("decision_function")(X));
    if (nb::cast<int>(scores.attr("ndim")) == 2) {
        long cols = nb::cast<long>(scores.attr("shape")[1]);
        // Shape (n, 3) gives column 1. Shape (n, 1) has no such column and is flattened to n
        // scores instead, and a one-dimensional result passes through unchanged.
        if (cols > 1) return column_one(scores);
        return scores.attr("reshape")(-1);
    }
    return scores;
}

// What a probability score of a model without predict_proba is told: the
// task type (or metric) that asked for it, and the usual cause, a regression
// target that was taken for a classification one.
std::string no_proba_message(handle model, const std::string& asked_by) {
    static handle regression = kit::keep(kit::import_attr("velkor.utils.constants", "REGRESSION"));
    std::string name = kit::type_name_of(model);
    // The model's own `name` is optional. A model of type Booster named "churn" is shown as "churn
    // (Booster)", one without a name just as "Booster".
    object own = nb::getattr(model, "name", nb::none());
    if (!own.is_none()) name = kit::str_of(own) + " (" + name + ")";
    return asked_by + " scores the class-1 probability of a classifier, but the model " + name +
           " has no predict_proba: it is not a classifier. For a regression model use a regression metric (MSE, MAE "
           "or R2); when the dataset's task type was taken as classification because its target has few distinct "
           "values (constant, two-valued or boolean), set it with set_task_type(\"" + kit::str_of(regression) + "\").";
}

// Wraps a C++ body as a Python function of one argument X, which the body reads as f[0]. The
// qualified name makes it look like a function nested in get_predict_func.
object closure(const char* name, kit::Body body, const char* doc) {
    kit::FunctionDef fdef;
    fdef.name = name;
    fdef.qualname = std::string("get_predict_func.<locals>.") + name;
    fdef.module = kModule;
    fdef.params = {arg("X")};
    fdef.doc = doc;
    fdef.has_doc = true;
    return kit::function(std::move(fdef), std::move(body));
}

// One row of the scorer table in the module body. The pointers refer to string literals, so a copy
// held by a scorer stays valid as long as the program runs.
struct Scorer {
    const char* name;         // the module's name of the scorer
    const char* metric;       // scikit-learn's metric function
    const char* prediction;   // the prediction keyword when the signature is unreadable
    bool binary_labels;       // log loss: always score against labels [0, 1]
    const char* doc;
};

// The keyword under which the metric takes the prediction: its second
// parameter.  scikit-learn renames it between releases (log_loss: y_pred ->
// y_proba, brier_score_loss: y_prob -> y_proba); an outdated name either fails
// or warns, so the installed release decides.
std::string prediction_keyword(handle metric, const char* fallback) {
    // The parameters come in declaration order, so a signature (y_true, y_pred, ...) gives
    // "y_pred". When the signature cannot be read, or has fewer than two parameters, the error is
    // swallowed and the fallback is used.
    try {
        object names = kit::builtin("list")(kit::import_attr("inspect", "signature")(metric).attr("parameters"));
        if (nb::len(names) >= 2) return nb::cast<std::string>(names[1]);
    } catch (nb::python_error&) {
    }
    return fallback;
}

// The plain scorer; the module binds what `safe_execute(np.nan)` makes of it.
object plain_scorer(handle module, const Scorer& s, const std::string& prediction_kw, const std::string& doc) {
    kit::FunctionDef fdef;
    fdef.name = s.name;
    fdef.qualname = s.name;
    fdef.module = kModule;
    fdef.params = {arg("y"), arg("prediction"), arg("sample_weight", nullptr)};
    fdef.doc = doc;
    fdef.has_doc = true;
    object mod = nb::borrow(module);
    // The closure owns a reference to the module and a copy of the table row. The keyword was
    // settled when the scorer was built, whereas the metric function is looked up on each call.
    return kit::function(std::move(fdef), [mod, s, prediction_kw](Call& c) -> object {
        static handle py_float = kit::keep(kit::builtin("float"));
        // Both inputs are cast to float through their own `astype`, so boolean labels [True,
        // False] reach the metric as [1.0, 0.0].
        object y = c["y"].attr("astype")(py_float);
        object prediction = c["prediction"].attr("astype")(py_float);
        nb::dict kwargs;
        kwargs["y_true"] = y;
        kwargs[prediction_kw.c_str()] = prediction;
        kwargs["sample_weight"] = c["sample_weight"];
        // Without explicit labels scikit-learn infers the classes from `y` and refuses a sample
        // that holds only one of them. With [0, 1] a slice of nothing but positives can still be
        // scored.
        if (s.binary_labels) {
            nb::list labels;
            labels.append(0);
            labels.append(1);
            kwargs["labels"] = labels;
        }
        // Fetched from this module rather than from scikit-learn, so replacing the module's
        // attribute changes what the scorer calls.
        return mod.attr(s.metric)(**kwargs);
    });
}

// Appended to the one-line description of each scorer; the leading blank line separates the
// summary from the sections.
const char* const kScorerDoc =
    "\n\nParameters\n----------\n"
    "y : array-like\n    The true target values.\n"
    "prediction : array-like\n    The output of the metric's prediction function.\n"
    "sample_weight : array-like, default=None\n    Per-row weights; None weights every row equally.\n\n"
    "Returns\n-------\nfloat\n    The metric's value, or NaN when it cannot be computed.";

}  // namespace

VELKOR_MODULE(metric_tools, m) {
    m.attr("np") = kit::import("numpy");
    // The metric functions are copied onto this module because the scorers find them there by
    // name. The loop further down reads the signatures from scikit-learn's module itself.
    object sk_metrics = kit::import("sklearn.metrics");
    for (const char* name : {"mean_squared_error", "mean_absolute_error", "r2_score", "accuracy_score", "roc_auc_score",
                             "f1_score", "log_loss", "brier_score_loss"})
        m.attr(name) = sk_metrics.attr(name);
    object constants = kit::import("velkor.utils.constants");
    m.attr("REGRESSION") = constants.attr("REGRESSION");
    m.attr("CLASSIFICATION") = constants.attr("CLASSIFICATION");
    // Has to be bound before the scorer loop, which fetches it from the module to build its
    // decorator.
    m.attr("safe_execute") = kit::import_attr("velkor.utils.helper", "safe_execute");

    // An owned reference for the lambdas below, which read the constants and functions from the
    // module at call time.
    object mod = nb::borrow(m);

    // Builds three closures over the model and returns one of them. Building them does not run the
    // model; choosing one only probes which methods it has, and only for classification.
    kit::def(m, "get_predict_func", {arg("model"), arg("task_type"), arg("response_method", "auto").ann("str")},
             [mod](Call& c) -> object {
        kit::check_str(c["response_method"], "response_method");
        object model = nb::borrow(c["model"]);

        // The closure shares ownership of the model and looks up `predict` at each call, so a
        // method replaced later is picked up.
        object get_predict = closure("get_predict", [model](Call& f) -> object {
            return model.attr("predict")(f[0]);
        }, "The model's predictions for X.");
        object task_type = nb::borrow(c["task_type"]);
        object get_predict_proba = closure("get_predict_proba", [model, task_type](Call& f) -> object {
            // Tested when the function is called, not when it is chosen. An explicit
            // "predict_proba" therefore gives a function for any model, and one without the method
            // raises AttributeError on first use.
            if (!has_attr(model, "predict_proba"))
                kit::raise(PyExc_AttributeError, no_proba_message(model, "The task type " + kit::str_of(task_type)));
            return column_one(model.attr("predict_proba")(f[0]));
        }, "The class-1 probability of every row of X (column 1 of the model's predict_proba).");
        object get_decision_function = closure("get_decision_function", [model](Call& f) -> object {
            // A model without probabilities is scored by its own decision
            // function, which already is on the log-odds scale.
            if (!has_attr(model, "predict_proba")) return decision_scores(model, f[0]);
            return log_odds_of(column_one(model.attr("predict_proba")(f[0])));
        }, "The log-odds of the class-1 probability of every row of X, the probability clipped to\n"
           "[1e-05, 0.99999]; a model without predict_proba gives its decision_function instead.");


        if (task_type.equal(mod.attr("REGRESSION"))) return get_predict;
        if (task_type.equal(mod.attr("CLASSIFICATION"))) {
            std::string method = nb::cast<std::string>(c["response_method"]);
            std::string missing = "Model does not have function predict_proba or decision_function.";
            // The text is prepared up front because both error exits below use it. The longer
            // explanation is added only when the model has neither method.
            if (!has_attr(model, "predict_proba") && !has_attr(model, "decision_function"))
                missing += " " + no_proba_message(model, "The task type " + kit::str_of(task_type));
            if (method == "auto") {
                // Probabilities take precedence: a model with both methods gives class-1
                // probabilities, and one with only decision_function gives its scores.
                if (has_attr(model, "predict_proba")) return get_predict_proba;
                if (has_attr(model, "decision_function")) return get_decision_function;
                kit::raise(PyExc_ValueError, missing);
            }
            // A method asked for by name is returned without testing the model, unlike "auto".
            if (method == "decision_function") return get_decision_function;
            if (method == "predict_proba") return get_predict_proba;
            kit::raise(PyExc_ValueError, missing);
        }
        // Reached when the task type equals neither constant. Callers see UnboundLocalError here,
        // not ValueError.
        kit::raise(PyExc_UnboundLocalError, "local variable 'predict_func' referenced before assignment");
    },
             "Return a function of X that gives one score per row of the model's output.\n\n"
             "Parameters\n----------\n"
             "model : object\n    The model; it is held by reference.\n"
             "task_type : str\n    REGRESSION or CLASSIFICATION.\n"
             "response_method : str, default=\"auto\"\n"
             "    For classification: \"predict_proba\" (the class-1 probability), \"decision_function\" (its\n"
             "    log-odds) or \"auto\" (the probability when the model has predict_proba, else the decision\n"
             "    function).\n\n"
             "Returns\n-------\ncallable\n    The prediction function.\n\n"
             "Raises\n------\nValueError\n"
             "    When a classifier offers neither function or the response method is unknown.");

    // The names in the first column become module attributes, and get_scorer_funcs refers to them
    // by the same strings, so a rename has to be made in both tables. The third column counts only
    // when the signature cannot be read.
    static const Scorer scorers[] = {
        {"safe_mean_absolute_error", "mean_absolute_error", "y_pred", false, "Mean absolute error of the predictions."},
        {"safe_mean_squared_error", "mean_squared_error", "y_pred", false, "Mean squared error of the predictions."},
        {"safe_accuracy_score", "accuracy_score", "y_pred", false, "Accuracy of the predicted labels."},
        {"safe_r2_score", "r2_score", "y_pred", false, "Coefficient of determination (R2) of the predictions."},
        {"safe_f1_score", "f1_score", "y_pred", false, "F1 score of the predicted labels (positive label 1)."},
        {"safe_roc_auc_score", "roc_auc_score", "y_score", false, "Area under the ROC curve of the class-1 scores."},
        {"safe_log_loss", "log_loss", "y_pred", true, "Log loss of the class-1 probabilities, for the labels [0, 1]."},
        {"safe_brier_score_loss", "brier_score_loss", "y_prob", false, "Brier score of the class-1 probabilities."},
    };
    for (const Scorer& s : scorers) {
        // Every scorer wraps its plain function in safe_execute(np.nan),
        // both looked up afresh.
        object decorator = mod.attr("safe_execute")(mod.attr("np").attr("nan"));
        // Read once while the module loads, so scoring does not pay for inspecting the signature
        // on each call.
        std::string keyword = prediction_keyword(sk_metrics.attr(s.metric), s.prediction);
        // Only the guarded function is bound to the module; the plain one stays reachable through
        // its wrapper alone.
        m.attr(s.name) = decorator(plain_scorer(m, s, keyword, std::string(s.doc) + kScorerDoc));
    }

    // Finds the row of the metric and combines its sign and scorer with a prediction function that
    // suits the scorer.
    kit::def(m, "get_scorer_funcs", {arg("estimator"), arg("score_name")}, [mod](Call& c) -> object {
        // Ties a metric name to its scorer. The sign lets a caller maximise any metric: an MSE of
        // 4.0 times -1 gives -4.0, which rises as the error falls. `probability` marks the metrics
        // that need class-1 probabilities instead of the output of `predict`.
        struct Row {
            const char* name;
            int sign;
            const char* scorer;
            bool probability;
        };
        static const Row rows[] = {
            {"MSE", -1, "safe_mean_squared_error", false}, {"MAE", -1, "safe_mean_absolute_error", false},
            {"R2", 1, "safe_r2_score", false},             {"ACC", 1, "safe_accuracy_score", false},
            {"AUC", 1, "safe_roc_auc_score", true},        {"F1", 1, "safe_f1_score", false},
            {"LogLoss", -1, "safe_log_loss", true},        {"Brier", -1, "safe_brier_score_loss", true},
        };
        handle estimator = c["estimator"], name = c["score_name"];
        for (const Row& r : rows) {
            // Python equality makes the match exact and case-sensitive: "auc" finds no row and
            // ends in the ValueError below.
            if (!name.equal(nb::str(r.name))) continue;
            object predict_func;
            if (r.probability) {
                // The task type is fixed to CLASSIFICATION whatever the estimator is, because
                // get_predict_func reads the response method only in that branch.
                predict_func = mod.attr("get_predict_func")(nb::arg("model") = estimator,
                                                            nb::arg("task_type") = mod.attr("CLASSIFICATION"),
                                                            nb::arg("response_method") = "predict_proba");
                if (!has_attr(estimator, "predict_proba")) {
                    // Fails when called, as before, saying which metric asked.
                    std::string message = no_proba_message(estimator, std::string("The metric ") + r.name);
                    // Holds just the finished message, so this closure does not keep the estimator
                    // alive.
                    predict_func = closure("get_predict_proba", [message](Call&) -> object {
                        kit::raise(PyExc_AttributeError, message);
                    }, "The class-1 probability of every row of X (column 1 of the model's predict_proba).");
                }
            } else
                predict_func = estimator.attr("predict");
            // For "MSE" this is (-1, safe_mean_squared_error, estimator.predict). That `predict`
            // is the method bound at this moment, and an estimator without one fails here rather
            // than on first use.
            return nb::make_tuple(nb::int_(r.sign), mod.attr(r.scorer), predict_func);
        }
        kit::raise(PyExc_ValueError, "Invalid metric name encountered.");
    },
             "Return (score_sign, scoring_func, predict_func) for a metric name.\n\n"
             "Parameters\n----------\n"
             "estimator : object\n    The model whose prediction function feeds the scorer.\n"
             "score_name : str\n    One of \"MSE\", \"MAE\", \"R2\", \"ACC\", \"AUC\", \"F1\", \"LogLoss\", \"Brier\".\n\n"
             "Returns\n-------\ntuple\n"
             "    The sign (+1 when higher is better, -1 when lower is better), the scorer and the\n"
             "    prediction function (the estimator's predict, or its class-1 probability for AUC,\n"
             "    LogLoss and Brier).\n\n"
             "Raises\n------\nValueError\n    For any other metric name.");
}
