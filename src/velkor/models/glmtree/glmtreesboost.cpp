// Boosted GLM trees: the shared driver `BaseGLMTreesBooster` and the
// regression and binary-classification models.  Every boosting round fits one
// GLM tree (`VkGLMTreeRegressor`): the regressor to the residuals, the
// classifier to the Newton targets of the log loss.  A share of the training
// rows is held back; training stops when their loss stops falling and keeps
// the rounds up to the best one.
#include <velkor/kit.h>
#include <velkor/array.h>
#include <velkor/core/boosting.h>

#include <cfloat>
#include <limits>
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

// Python callables and modules shared by the lambdas below, filled once at module initialisation.
// The learner and interpreter classes are deliberately not among them: those are looked up on the
// module at each call.
handle g_np, g_time, g_print, g_split, g_check_array, g_check_is_fitted;

// Keywords of the driver, in its constructor's order.
const char* kDriver[] = {"n_estimators",  "learning_rate",    "n_epoch_no_change", "max_depth",
                         "min_samples_leaf", "min_impurity_decrease", "split_custom", "n_screen_grid",
                         "n_feature_search", "n_split_grid",  "reg_lambda",        "clip_predict",
                         "verbose",       "val_ratio",        "random_state"};

// Keywords every round's GLM tree is built with, read from the model.
const char* kLearner[] = {"max_depth",    "min_samples_leaf", "min_impurity_decrease", "split_custom",
                          "n_screen_grid", "n_feature_search", "n_split_grid",         "reg_lambda",
                          "clip_predict",  "simplified",       "random_state"};

// What `fit` sets; a fit that fails puts these back as they were.
const char* kFitted[] = {"estimators_", "learning_rates_", "tr_idx_", "val_idx_", "time_cost_", "is_fitted_",
                         "classes_",    "n_features_in_"};
// The interpretation of an earlier ensemble, dropped by a successful fit.
const char* kEffects[] = {"velkor_effects_", "velkor_intercept_", "predict_effect"};

// Raises the pending Python error when an object has no truth value, so a bad `verbose` fails the
// fit instead of counting as true.
bool truth(handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// Compares through Python, so any mix of ints, floats and NumPy scalars works. A comparison with
// NaN is false, which the early stopping below depends on.
bool less_than(handle a, handle b) {
    int t = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (t < 0) throw nb::python_error();
    return t == 1;
}

bool greater_than(handle a, handle b) { return less_than(b, a); }

// Gives access to the instance's attribute dict, so that fitted attributes can be tested for,
// restored and removed by key.
object dict_of(handle self) { return nb::borrow(PyObject_GenericGetDict(self.ptr(), nullptr)); }

// Removes a key if it is there. A missing key is the normal case and its KeyError is cleared; any
// other error is passed on.
void drop(handle d, const char* key) {
    if (PyDict_DelItemString(d.ptr(), key) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
}

// Reads the tree settings from the model by name. `simplified` is among them but is not set by the
// driver's own constructor, so a class built on the driver has to set it before its boosting loop
// calls this.
nb::dict learner_kwargs(handle self) {
    nb::dict kw;
    for (const char* k : kLearner) kw[k] = self.attr(k);
    return kw;
}

// Copies the split positions out of NumPy, so the loops can use them without touching Python
// objects.
std::vector<int64_t> positions(handle idx) {
    auto v = kit::column<int64_t>(idx);
    return std::vector<int64_t>(v.data, v.data + v.size);
}

// Picks src[idx[i]] for each i, in the order of idx: src {5, 6, 7} with idx {2, 0} gives {7, 5}.
// core::gather reports a position outside src by returning false, which becomes an IndexError
// here.
std::vector<double> gathered(const std::vector<double>& src, const std::vector<int64_t>& idx) {
    std::vector<double> out(idx.size());
    if (!core::gather(src.data(), src.size(), idx.data(), idx.size(), out.data()))
        kit::raise(PyExc_IndexError, "a row position of the validation split lies outside the training rows");
    return out;
}

// The vector is copied on purpose. The loops go on changing their residuals and weights, and an
// array handed to a tree or a loss must not change along with them.
object as_numpy(const std::vector<double>& v) { return kit::to_numpy(std::vector<double>(v)); }

// A learner's predictions, one per row.
kit::Column<double> predictions(handle est, handle X, size_t n) {
    auto p = kit::column<double>(est.attr("predict")(X));
    if (p.size != n)
        kit::raise(PyExc_ValueError, "a base learner returned " + std::to_string(p.size) + " predictions for " +
                                         std::to_string(n) + " rows");
    return p;
}

// Uses Python's print rather than C++ streams, so progress follows sys.stdout when it is
// redirected, as in notebooks.
void say(const std::string& line) { g_print(nb::str(line.c_str())); }

// Rounds are counted from 0 in the loops and shown from 1: i = 0 with loss 0.25 prints "Iteration
// 1 with validation loss 0.25000".
std::string iteration_line(long i, handle loss) {
    return "Iteration " + std::to_string(i + 1) + " with validation loss " +
           nb::cast<std::string>(kit::builtin("format")(loss, "0.5f"));
}

// The shape is preferred to len() because SciPy sparse matrices have a shape but raise on len().
// Plain lists have no shape and fall through to len().
size_t rows_of(handle x) {
    object shape = nb::getattr(x, "shape", nb::none());
    if (!shape.is_none()) return nb::cast<size_t>(shape[0]);
    return nb::len(x);
}

const char* const kParamsDoc =
    "n_estimators : int, default=100\n    Maximum number of boosting rounds (trees).\n"
    "max_depth : int, default=1\n    Maximum depth of each tree; the model is most interpretable at depth 1.\n"
    "learning_rate : float, default=1.0\n    Shrinkage of each tree's contribution after the first.\n"
    "n_epoch_no_change : int, default=5\n"
    "    Training stops when the validation loss has not decreased for more than this many rounds in a\n"
    "    row; the model keeps the rounds up to the one of lowest validation loss.\n"
    "min_samples_leaf : int, default=50\n    Minimum samples in a leaf.\n"
    "min_impurity_decrease : float, default=0\n    Minimum decrease of impurity for a split.\n"
    "split_custom : dict, default=None\n    Custom split points per feature, {column position: thresholds}.\n"
    "n_screen_grid : int, default=1\n    Grid size of the first screening of split points.\n"
    "n_feature_search : int, default=5\n    Number of features searched after screening.\n"
    "n_split_grid : int, default=20\n    Grid size of the fine split-point search.\n"
    "reg_lambda : float, default=0.1\n    L1 regularisation strength of the leaves' linear models.\n"
    "clip_predict : bool, default=False\n    Clip predictions to the range seen in training.\n"
    "simplified : bool, default=True\n    Use the simplified partial linear regression to rank splits.\n"
    "verbose : bool, default=False\n    Print training progress.\n"
    "val_ratio : float, default=0.2\n    Share of the training rows held out to measure the validation loss.\n"
    "random_state : int, default=0\n    Random seed of the validation split and of each tree.\n";

const char* const kFittedDoc =
    "\nAttributes\n----------\n"
    "estimators_ : list of VkGLMTreeRegressor\n    The trees of the kept rounds, in round order.\n"
    "learning_rates_ : list\n    The weight of each round: 1, then learning_rate.\n"
    "tr_idx_, val_idx_ : ndarray\n    Row positions used to fit the trees and held out for validation.\n"
    "time_cost_ : float\n    Seconds taken by fit.\n"
    "n_features_in_ : int\n    Number of input features.\n";

}  // namespace

VELKOR_MODULE(glmtreesboost, m) {
    g_np = kit::keep(kit::import("numpy"));
    g_time = kit::keep(kit::import_attr("time", "time"));
    g_print = kit::keep(kit::builtin("print"));
    g_split = kit::keep(kit::import_attr("sklearn.model_selection", "train_test_split"));
    g_check_array = kit::keep(kit::import_attr("sklearn.utils.validation", "check_array"));
    g_check_is_fitted = kit::keep(kit::import_attr("sklearn.utils.validation", "check_is_fitted"));
    object sk = kit::import("sklearn.base");
    object model_base = kit::import("velkor.models.base");
    // The class is published as an attribute of this module, and both boosting loops fetch it from
    // there. Replacing the attribute changes the learner used by the next fit.
    m.attr("VkGLMTreeRegressor") = kit::import_attr("velkor.models.glmtree.glmtree", "VkGLMTreeRegressor");
    m.attr("InterpretBGLMTree") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_linear.extractor.glmtreesboost", "InterpretBGLMTree");
    m.attr("InterpretFANOVA") = kit::import_attr("velkor.vazuzovod.interpret.fanova.base", "InterpretFANOVA");
    // Module globals are read at every call, as a Python module's would be.
    object mod = nb::borrow(m);

    // ------------------------------------------------------------ the driver
    kit::ClassBuilder d(m, "BaseGLMTreesBooster", {sk.attr("BaseEstimator")},
                        "Driver shared by the boosted GLM-tree models: hyper-parameters, the fit around the\n"
                        "model's boosting loop `_fit`, the raw output of the ensemble and its functional-ANOVA\n"
                        "interpretation.");
    // These defaults differ from those of the two models: here reg_lambda is None and clip_predict
    // and verbose are true. The models pass all fifteen values themselves, so the defaults matter
    // only to classes that call this constructor with fewer.
    d.method("__init__",
             {arg("self"), arg("n_estimators", 100), arg("learning_rate", 1.0), arg("n_epoch_no_change", 5),
              arg("max_depth", 1), arg("min_samples_leaf", 50), arg("min_impurity_decrease", 0),
              arg("split_custom", nullptr), arg("n_screen_grid", 1), arg("n_feature_search", 5),
              arg("n_split_grid", 20), arg("reg_lambda", nullptr), arg("clip_predict", true), arg("verbose", true),
              arg("val_ratio", 0.2), arg("random_state", 0)},
             [](Call& c) -> object {
                 for (const char* k : kDriver) nb::setattr(c.self(), k, c[k]);
                 return nb::none();
             });

    // Wraps the model's own loop: snapshot the fitted state, validate, prepare rates and split,
    // run `_fit`, then commit or restore. `_validate_fit_inputs` and `_fit` are looked up on self,
    // so a concrete class supplies or overrides them.
    d.method("fit", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)}, [](Call& c) -> object {
        handle self = c.self();
        // Taken before validation, so time_cost_ covers checking the inputs as well as boosting.
        object start = g_time();
        object state = dict_of(self);
        nb::dict before;
        // The snapshot keeps references, not copies. An attribute that does not exist yet is left
        // out, which later tells the restore step to delete it.
        for (const char* k : kFitted) {
            PyObject* v = PyDict_GetItemString(state.ptr(), k);
            if (v) before[k] = nb::borrow(v);
        }
        try {
            nb::tuple v = nb::borrow<nb::tuple>(self.attr("_validate_fit_inputs")(c["X"], c["y"], c["sample_weight"]));
            if (nb::len(v) != 3) kit::raise(PyExc_ValueError, "_validate_fit_inputs must return (X, y, sample_weight)");
            object X = v[0], y = v[1], w = v[2];
            // A new list is assigned rather than the old one cleared. The snapshot still points to
            // the earlier list, which the coming appends must not alter.
            nb::setattr(self, "estimators_", nb::list());
            nb::list first;
            first.append(nb::int_(1));
            object n_est = self.attr("n_estimators");
            // Builds [1] + [learning_rate] * (n_estimators - 1) with Python's own operators: 4
            // rounds at 0.5 give [1, 0.5, 0.5, 0.5]. For n_estimators = 0 the repeat count is -1,
            // which Python turns into an empty list, leaving [1]. A float n_estimators raises
            // TypeError in the multiplication, before any tree is fitted.
            object rest = nb::steal(PyNumber_Subtract(n_est.ptr(), nb::int_(1).ptr()));
            if (!rest.is_valid()) throw nb::python_error();
            nb::list shrunk;
            shrunk.append(self.attr("learning_rate"));
            object tail = nb::steal(PyNumber_Multiply(shrunk.ptr(), rest.ptr()));
            if (!tail.is_valid()) throw nb::python_error();
            nb::setattr(self, "learning_rates_", first + tail);
            // Row positions are split instead of the data, so features, targets and weights can
            // all be cut with the same two index arrays. With 10 rows and val_ratio 0.2, 8
            // positions go to training and 2 to validation.
            object idx = g_np.attr("arange")(rows_of(X));
            nb::sequence parts = nb::borrow<nb::sequence>(g_split(idx, nb::arg("test_size") = self.attr("val_ratio"),
                                                                  nb::arg("random_state") = self.attr("random_state")));
            nb::setattr(self, "tr_idx_", parts[0]);
            nb::setattr(self, "val_idx_", parts[1]);
            // `_fit` receives just the data and reads estimators_, learning_rates_, tr_idx_ and
            // val_idx_ from the instance, so all four must be set before this call.
            self.attr("_fit")(X, y, w);
            nb::setattr(self, "time_cost_", kit::builtin("float")(g_time() - start));
            nb::setattr(self, "is_fitted_", nb::bool_(true));
        } catch (...) {
            // The model stays as it was before this fit.
            for (const char* k : kFitted) {
                // Attributes present before the fit get their old value back, and the others are
                // removed. Removal matters because scikit-learn's check_is_fitted, called without
                // names, takes any attribute ending in an underscore as proof of a fit; a leftover
                // tr_idx_ would make an unfitted model look fitted.
                PyObject* v = PyDict_GetItemString(before.ptr(), k);
                if (v) {
                    PyDict_SetItemString(state.ptr(), k, v);
                } else if (PyDict_DelItemString(state.ptr(), k) < 0) {
                    // The fit may have failed before setting this attribute, so a key that is not
                    // there is no error.
                    PyErr_Clear();
                }
            }
            // Rethrows the exception that stopped the fit, so the caller sees its cause unchanged.
            throw;
        }
        // Done only after success. The stored effects describe the previous trees, and after a
        // failed fit those trees are back and the effects still belong to them.
        for (const char* k : kEffects) drop(state, k);
        return nb::borrow(self);
    },
             "Fit the model.\n\n"
             "The rows are split into a fitting part and a validation part (`val_ratio`), the model's\n"
             "boosting loop runs, and the fitted state replaces the previous one only when the whole fit\n"
             "succeeds; the interpretation of an earlier fit (`velkor_effects_`, `velkor_intercept_`,\n"
             "`predict_effect`) is dropped.\n\n"
             "Parameters\n----------\n"
             "X : array-like of shape (n_samples, n_features)\n    Features.\n"
             "y : array-like of shape (n_samples,)\n    Target.\n"
             "sample_weight : array-like of shape (n_samples,), default=None\n"
             "    Row weights; None weighs every row alike.\n\n"
             "Returns\n-------\nself : object\n    The fitted model.");

    // Adds up rate times prediction over the trees. Two trees predicting 2 and 4 for a row, with
    // rates 1 and 0.5, give 2 + 2 = 4.
    d.method("get_raw_output", {arg("self"), arg("x")}, [](Call& c) -> object {
        handle self = c.self();
        object ests = self.attr("estimators_"), rates = self.attr("learning_rates_");
        const size_t n = rows_of(c["x"]);
        std::vector<double> acc(n, 0.0);
        size_t i = 0;
        for (handle est : ests) {
            auto p = predictions(est, c["x"], n);
            // Rates are matched to trees by position. learning_rates_ can be longer than
            // estimators_ after early stopping, but trees are only cut from the end, so the
            // leading rates still belong to the kept trees.
            const double r = nb::cast<double>(kit::to_float(rates[i++]));
            // The lock is given up until the end of this loop body and taken back before the next
            // tree's predict, which needs Python.
            kit::nogil release;
            core::add_scaled(acc.data(), p.data, n, r);
        }
        return kit::to_numpy(std::move(acc));
    },
             "The raw additive output of the ensemble: the sum over the trees of each tree's prediction\n"
             "times its learning rate (zeros for a model without trees).\n\n"
             "Parameters\n----------\nx : ndarray of shape (n_samples, n_features)\n    Features.\n\n"
             "Returns\n-------\nndarray of shape (n_samples,)\n"
             "    Regression: the prediction; classification: the decision value.");

    d.method("extract_model_info", {arg("self"), arg("X"), arg("feature_names"), arg("feature_types")},
             [mod](Call& c) -> object {
                 handle self = c.self();
                 object ex = mod.attr("InterpretBGLMTree")(nb::arg("model") = self,
                                                          nb::arg("feature_names") = c["feature_names"],
                                                          nb::arg("feature_types") = c["feature_types"],
                                                          nb::arg("purification") = true, nb::arg("is_boost") = true);
                 // Runs before the first assignment below, so an extraction that fails here leaves
                 // an earlier interpretation untouched.
                 ex.attr("fit")(c["X"]);
                 nb::setattr(self, "velkor_effects_", ex.attr("effects_"));
                 nb::setattr(self, "velkor_intercept_", ex.attr("intercept_"));
                 // Stores a callable on the instance. It is one of the attributes that a
                 // successful refit drops, so code using it must extract again after fitting.
                 nb::setattr(self, "predict_effect", ex.attr("_predict_effect"));
                 return nb::none();
             },
             "Extract the functional-ANOVA decomposition of the fitted model on X.\n\n"
             "Sets `velkor_effects_`, `velkor_intercept_` and `predict_effect`.\n\n"
             "Parameters\n----------\n"
             "X : np.ndarray\n    Feature table.\n"
             "feature_names : list of str\n    Names of the columns of X.\n"
             "feature_types : list of str\n    Types of the columns of X.");

    // Recomputes the effects on the dataset's training features on every call, even if some are
    // already stored, and replaces those. The interpreter is created afterwards, with the effects
    // already on the model.
    d.method("interpret", {arg("self"), arg("dataset")}, [mod](Call& c) -> object {
        handle self = c.self(), ds = c["dataset"];
        self.attr("extract_model_info")(nb::arg("X") = ds.attr("train_x"), nb::arg("feature_names") = ds.attr("feature_names"),
                                        nb::arg("feature_types") = ds.attr("feature_types"));
        return mod.attr("InterpretFANOVA")(nb::arg("model") = self, nb::arg("dataset") = ds);
    },
             "Interpret the model on a dataset with the functional-ANOVA framework.\n\n"
             "Parameters\n----------\ndataset : WorkspaceDataset\n    The dataset; the effects are computed on its "
             "training features.\n\n"
             "Returns\n-------\nInterpretFANOVA\n    The interpreter of this model on the dataset.");
    // The finished class is needed as an object from here on: it is a base of both models, and
    // their constructor calls its __init__.
    object driver = d.finish();

    // The models' common constructor: `name`, the driver's fifteen keywords, `simplified`.
    auto model_init = [driver](Call& c) -> object {
        kit::check_str(c["name"], "name", true);
        nb::setattr(c.self(), "name", c["name"]);
        nb::dict kw;
        for (const char* k : kDriver) kw[k] = c[k];
        // Calls the driver's constructor directly, not through super(), so no other base class's
        // __init__ runs here.
        driver.attr("__init__")(c.self(), **kw);
        // Set separately because the driver's constructor has no such argument, while
        // learner_kwargs reads the attribute in every fit.
        nb::setattr(c.self(), "simplified", c["simplified"]);
        return nb::none();
    };
    // Returns the method body for `_more_tags`, with the flag captured by value. The listed check
    // is expected to fail because a row of weight 0 still takes a place in the random training and
    // validation split, so removing the row changes that split.
    auto loss_tags = [](bool binary) {
        return [binary](Call&) -> object {
            nb::dict tags, xfail;
            if (binary) tags["binary_only"] = nb::bool_(true);
            xfail["check_sample_weights_invariance"] = "zero sample_weight is not equivalent to removing samples";
            tags["_xfail_checks"] = xfail;
            return tags;
        };
    };

    // ----------------------------------------------------------- regressor
    std::string reg_doc = std::string("Boosted GLM-tree regressor: GLM trees fitted one after another to the residuals,\n"
                                      "with early stopping on a validation part of the training rows.\n\n"
                                      "Parameters\n----------\n"
                                      "name : str, default=None\n    Model identifier name for reference.\n") +
                          kParamsDoc + kFittedDoc;
    // The driver stands before the model base, so a method defined by both, such as a `fit`,
    // resolves to the driver's.
    kit::ClassBuilder r(m, "VkGLMTreesBoostRegressor",
                        {sk.attr("RegressorMixin"), driver, model_base.attr("ModelBaseRegressor")}, reg_doc.c_str());
    r.method("__init__",
             {arg("self"), arg("name", nullptr).ann("str"), arg("n_estimators", 100), arg("max_depth", 1),
              arg("learning_rate", 1.0), arg("n_epoch_no_change", 5), arg("min_samples_leaf", 50),
              arg("min_impurity_decrease", 0), arg("split_custom", nullptr), arg("n_screen_grid", 1),
              arg("n_feature_search", 5), arg("n_split_grid", 20), arg("reg_lambda", 0.1), arg("clip_predict", false),
              arg("simplified", true), arg("verbose", false), arg("val_ratio", 0.2), arg("random_state", 0)},
             model_init);
    r.method("_more_tags", {arg("self")}, loss_tags(false));
    // The boosting loop below does not call this one: it scores each round with the `_get_loss` of
    // the tree it has just fitted.
    r.staticmethod("_get_loss", {arg("label"), arg("pred"), arg("sample_weight", nullptr)}, [](Call& c) -> object {
        object diff = g_np.attr("subtract")(c["label"], c["pred"]);
        return g_np.attr("average")(g_np.attr("square")(diff), nb::arg("axis") = 0, nb::arg("weights") = c["sample_weight"]);
    },
                   "Weighted mean squared error along the first axis.");
    // Keeps one residual per row in z for training and validation rows alike, so z is y minus the
    // ensemble's output at any time. With y = 10, a first tree predicting 8 at rate 1 leaves 2; a
    // second predicting 1.6 at rate 0.5 leaves 1.2.
    r.method("_fit", {arg("self"), arg("X"), arg("y"), arg("sample_weight")}, [mod](Call& c) -> object {
        handle self = c.self(), X = c["X"];
        const size_t n = rows_of(X);
        auto yv = kit::column<double>(c["y"]);
        if (yv.size != n) kit::raise(PyExc_ValueError, "y must hold one target per row of X");
        // z is a copy because the loop subtracts predictions from it in place, and the caller's y
        // must stay as it is.
        std::vector<double> z(yv.data, yv.data + yv.size);
        auto wv = kit::column<double>(c["sample_weight"]);
        std::vector<double> w(wv.data, wv.data + wv.size);
        if (w.size() != n) kit::raise(PyExc_ValueError, "sample_weight must hold one weight per row of X");
        object tr = self.attr("tr_idx_"), val = self.attr("val_idx_");
        std::vector<int64_t> tri = positions(tr), vali = positions(val);
        // The features do not change between rounds, so the training rows are cut out once,
        // outside the loop.
        object X_tr = X[tr];
        object w_tr = as_numpy(gathered(w, tri)), w_val = as_numpy(gathered(w, vali));
        // The validation loss compares the residuals with these zeros, which equals comparing the
        // targets with the ensemble's predictions.
        object zeros = g_np.attr("zeros")(vali.size());
        // ests is the very list stored as estimators_, so the appends and the final cut act
        // directly on the model.
        object rates = self.attr("learning_rates_"), ests = self.attr("estimators_");
        object cls = mod.attr("VkGLMTreeRegressor");
        nb::dict kw = learner_kwargs(self);
        const bool verbose = truth(self.attr("verbose"));
        // Left as a Python object and compared through Python, so a float such as infinity works
        // and switches early stopping off.
        object patience = self.attr("n_epoch_no_change");
        // Starting from infinity makes the first finite loss an improvement. A NaN loss never is
        // one, because comparisons with NaN are false.
        object loss_opt = nb::float_(std::numeric_limits<double>::infinity());
        long stale = 0;
        size_t best = 0;
        bool stopped = false;
        // Going through operator.index refuses a float number of rounds instead of truncating it.
        const long rounds = nb::cast<long>(kit::builtin("int")(kit::import_attr("operator", "index")(self.attr("n_estimators"))));
        if (verbose) say("#### VkGLMTreesBoost Training ####");
        for (long i = 0; i < rounds; ++i) {
            object est = cls(**kw);
            // The targets are gathered afresh each round, since z has changed since the last tree.
            est.attr("fit")(X_tr, as_numpy(gathered(z, tri)), w_tr);
            // Predicts all rows, not just the training part, because the validation residuals must
            // move forward too.
            auto p = predictions(est, X, n);
            const double rate = nb::cast<double>(kit::to_float(rates[i]));
            {
                kit::nogil release;
                // The negative rate makes this a subtraction: z becomes z - rate * prediction. The
                // loss below has to be measured after it in order to include this round's tree.
                core::add_scaled(z.data(), p.data, n, -rate);
            }
            object loss = est.attr("_get_loss")(as_numpy(gathered(z, vali)), zeros, w_val);
            if (verbose) say(iteration_line(i, loss));
            // The loss must fall strictly; an equal loss counts as a stale round.
            const bool improved = greater_than(loss_opt, loss);
            if (improved) {
                loss_opt = loss;
                stale = 0;
            } else {
                ++stale;
            }
            // Stops when the stale count exceeds the patience, so n_epoch_no_change = 5 ends
            // training at the sixth round in a row without improvement. The tree of that round is
            // not appended.
            if (greater_than(nb::int_(stale), patience)) {
                if (verbose) say("Training is terminated as validation loss stops decreasing.");
                stopped = true;
                break;
            }
            ests.attr("append")(est);
            // Records a length, not an index: the number of trees to keep, including the one just
            // appended.
            if (improved) best = nb::len(ests);
        }
        if (!stopped && verbose) say("Training is terminated as max_epoch is reached.");
        // keep the rounds up to the lowest validation loss
        if (PySequence_DelSlice(ests.ptr(), (Py_ssize_t) best, PY_SSIZE_T_MAX) < 0) throw nb::python_error();
        return nb::none();
    },
             "The boosting loop: one GLM tree per round on the residuals of the training rows.");
    // The input is validated before the fitted check, so on an unfitted model a malformed X is
    // reported first.
    r.method("_predict", {arg("self"), arg("X")}, [](Call& c) -> object {
        object X = g_check_array(c["X"]);
        g_check_is_fitted(c.self());
        return c.self().attr("get_raw_output")(X);
    },
             "Predictions: the raw output of the ensemble.");
    r.finish();

    // ---------------------------------------------------------- classifier
    std::string cls_doc = std::string("Boosted GLM-tree binary classifier: GLM trees fitted one after another to the\n"
                                      "Newton targets of the log loss, with early stopping on a validation part of the\n"
                                      "training rows.  Any two labels are accepted (kept in `classes_`); column 1 of\n"
                                      "`predict_proba` is the second label.\n\n"
                                      "Parameters\n----------\n"
                                      "name : str, default=None\n    Model identifier name for reference.\n") +
                          kParamsDoc + kFittedDoc + "classes_ : ndarray\n    The two class labels.\n";
    kit::ClassBuilder k(m, "VkGLMTreesBoostClassifier",
                        {sk.attr("ClassifierMixin"), driver, model_base.attr("ModelBaseClassifier")}, cls_doc.c_str());
    k.method("__init__",
             {arg("self"), arg("name", nullptr).ann("str"), arg("n_estimators", 100), arg("learning_rate", 1.0),
              arg("n_epoch_no_change", 5), arg("max_depth", 1), arg("min_samples_leaf", 50),
              arg("min_impurity_decrease", 0), arg("split_custom", nullptr), arg("n_screen_grid", 1),
              arg("n_feature_search", 5), arg("n_split_grid", 20), arg("reg_lambda", 0.1), arg("clip_predict", false),
              arg("simplified", true), arg("verbose", false), arg("val_ratio", 0.2), arg("random_state", 0)},
             model_init);
    k.method("_more_tags", {arg("self")}, loss_tags(true));
    // Expects labels coded 0 and 1 and probabilities of class 1. For a prediction of 0.8, label 1
    // costs -log(0.8), about 0.223, and label 0 costs -log(0.2), about 1.609.
    k.staticmethod("_get_loss", {arg("label"), arg("pred"), arg("sample_weight", nullptr)}, [](Call& c) -> object {
        const double eps = 1e-7;
        object guard = g_np.attr("errstate")(nb::arg("divide") = "ignore", nb::arg("over") = "ignore");
        // C++ has no with statement, so the NumPy error-state context is entered and left by hand.
        // It must be left on the normal path and on an exception alike, or the changed settings
        // would leak into the caller's code.
        guard.attr("__enter__")();
        object out;
        try {
            // Clipping keeps both logarithms finite. A fully confident wrong prediction costs
            // about -log(1e-7) = 16.1 instead of infinity, so one row cannot make the whole loss
            // infinite.
            object p = g_np.attr("clip")(c["pred"], eps, 1 - eps);
            object label = g_np.attr("asarray")(c["label"]);
            object one = nb::float_(1.0);
            object l = label * g_np.attr("log")(p) + (one - label) * g_np.attr("log")(one - p);
            out = -g_np.attr("average")(l, nb::arg("axis") = 0, nb::arg("weights") = c["sample_weight"]);
        } catch (...) {
            guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
        return out;
    },
                   "Weighted mean log loss of the positive-class probabilities `pred` (clipped to\n"
                   "[1e-7, 1 - 1e-7]) along the first axis.");
    // Keeps a running decision value for the training and the validation rows, turns it into
    // probabilities after each tree, and derives the next tree's targets and weights from the
    // training part. The stopping rule and the final cut work as in the regressor.
    k.method("_fit", {arg("self"), arg("X"), arg("y"), arg("sample_weight")}, [mod](Call& c) -> object {
        handle self = c.self(), X = c["X"];
        const size_t n = rows_of(X);
        auto yv = kit::column<double>(c["y"]);
        if (yv.size != n) kit::raise(PyExc_ValueError, "y must hold one target per row of X");
        std::vector<double> y(yv.data, yv.data + yv.size);
        // Binary only: the labels come as positions 0 and 1 in classes_.
        bool zero = false, one = false, other = false;
        // The flags record which values occur. NaN equals neither 0 nor 1 and so lands in `other`.
        for (double v : y) {
            if (v == 0) zero = true;
            else if (v == 1) one = true;
            else other = true;
        }
        // Both classes must be present: a target of zeros only is refused just as one with a third
        // value is.
        if (other || !zero || !one) {
            object classes = nb::getattr(self, "classes_", nb::none());
            // The message shows the caller's own labels from classes_ when they are stored, and
            // otherwise the distinct values of y.
            object shown = classes.is_none() ? object(g_np.attr("unique")(c["y"])) : classes;
            kit::raise(PyExc_ValueError, "VkGLMTreesBoostClassifier is a binary classifier: the target must hold exactly "
                                         "two classes, got " + std::to_string(nb::len(shown)) + ": " + kit::str_of(shown) + ".");
        }
        auto wv = kit::column<double>(c["sample_weight"]);
        std::vector<double> w(wv.data, wv.data + wv.size);
        if (w.size() != n) kit::raise(PyExc_ValueError, "sample_weight must hold one weight per row of X");
        object tr = self.attr("tr_idx_"), val = self.attr("val_idx_");
        std::vector<int64_t> tri = positions(tr), vali = positions(val);
        object X_tr = X[tr], X_val = X[val];
        std::vector<double> y_tr = gathered(y, tri), y_val = gathered(y, vali);
        std::vector<double> w_tr = gathered(w, tri);
        object y_val_np = as_numpy(y_val), w_val_np = as_numpy(gathered(w, vali));
        const size_t ntr = tri.size(), nval = vali.size();
        // sw begins as the caller's weights, and the decision values begin at 0, which is a
        // probability of 0.5 for every row. proba_tr and proba_val are filled in each round before
        // they are read.
        std::vector<double> z(ntr), sw(w_tr), pred_tr(ntr, 0.0), pred_val(nval, 0.0), proba_tr(ntr), proba_val(nval);
        // Gives -2 for class 0 and +2 for class 1. This is the Newton step (y - p) / (p * (1 - p))
        // at the starting probability p = 0.5: for y = 1 it is 0.5 / 0.25 = 2.
        for (size_t i = 0; i < ntr; ++i) z[i] = y_tr[i] * 4 - 2;
        object rates = self.attr("learning_rates_"), ests = self.attr("estimators_");
        object cls = mod.attr("VkGLMTreeRegressor");
        nb::dict kw = learner_kwargs(self);
        const bool verbose = truth(self.attr("verbose"));
        object patience = self.attr("n_epoch_no_change");
        object loss_opt = nb::float_(std::numeric_limits<double>::infinity());
        long stale = 0;
        size_t best = 0;
        const long rounds = nb::cast<long>(kit::builtin("int")(kit::import_attr("operator", "index")(self.attr("n_estimators"))));
        for (long i = 0; i < rounds; ++i) {
            object est = cls(**kw);
            // z and sw are passed as copies, because both are overwritten at the end of the round.
            est.attr("fit")(X_tr, as_numpy(z), as_numpy(sw));
            const double rate = nb::cast<double>(kit::to_float(rates[i]));
            // Training and validation rows are predicted separately, as their decision values are
            // kept in two vectors that follow tr_idx_ and val_idx_.
            auto pt = predictions(est, X_tr, ntr);
            auto pv = predictions(est, X_val, nval);
            {
                kit::nogil release;
                core::add_scaled(pred_tr.data(), pt.data, ntr, rate);
                // Probabilities come from the decision value summed over all rounds so far, not
                // from the last tree alone, so the addition has to come first.
                core::clipped_logistic(pred_tr.data(), ntr, 8.0, proba_tr.data());
                core::add_scaled(pred_val.data(), pv.data, nval, rate);
                core::clipped_logistic(pred_val.data(), nval, 8.0, proba_val.data());
            }
            // Looked up on the model itself, unlike in the regressor, because the trees' own
            // `_get_loss` is a squared error and not the log loss. A subclass can override it to
            // stop on another measure.
            object loss = self.attr("_get_loss")(y_val_np, as_numpy(proba_val), w_val_np);
            if (verbose) say(iteration_line(i, loss));
            const bool improved = greater_than(loss_opt, loss);
            if (improved) {
                loss_opt = loss;
                stale = 0;
            } else {
                ++stale;
            }
            // The check comes before the append, so the round that ends training adds no tree.
            if (greater_than(nb::int_(stale), patience)) {
                if (verbose) say("Early stop as validation loss does not decrease for certain iterations.");
                break;
            }
            ests.attr("append")(est);
            if (improved) best = nb::len(ests);
            // the next round's Newton step, weighted by the caller's weights too
            kit::nogil release;
            // Overwrites z and sw for the next round. It starts from the original w_tr and not
            // from the current sw; otherwise the weights would build up from round to round. The
            // interpreter lock is released up to the end of the loop body, so no Python call may
            // follow in it.
            core::log_loss_newton(y_tr.data(), proba_tr.data(), w_tr.data(), ntr, 8.0, 2 * DBL_EPSILON, z.data(), sw.data());
        }
        // Drops the trees added after the round of lowest validation loss. If no round improved,
        // all are dropped and each decision value is 0.
        if (PySequence_DelSlice(ests.ptr(), (Py_ssize_t) best, PY_SSIZE_T_MAX) < 0) throw nb::python_error();
        return nb::none();
    },
             "The boosting loop: one GLM tree per round on the Newton targets of the log loss.");
    k.method("_decision_function", {arg("self"), arg("X")}, [](Call& c) -> object {
        object X = g_check_array(c["X"]);
        g_check_is_fitted(c.self());
        return c.self().attr("get_raw_output")(X);
    },
             "Decision values: the raw output of the ensemble (larger means class 1).");
    // The buffer holds two values per row side by side, so row i fills out[2 * i] and out[2 * i +
    // 1], matching the row-major (n, 2) array returned. A decision value of 0 gives 0.5 in both
    // columns, and 2 gives about 0.119 and 0.881.
    k.method("_predict_proba", {arg("self"), arg("X")}, [](Call& c) -> object {
        auto d = kit::column<double>(c.self().attr("_decision_function")(c["X"]));
        std::vector<double> out(2 * d.size);
        {
            kit::nogil release;
            core::binary_probabilities(d.data, d.size, out.data());
        }
        return kit::to_numpy(std::move(out), d.size, 2);
    },
             "Class probabilities: the logistic function of the decision value in column 1, its\n"
             "complement in column 0.");
    k.finish();
}
