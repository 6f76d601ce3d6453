// The GLM tree: a regression tree whose leaves hold weighted linear models,
// grown and evaluated by the core (velkor/core/glmtree.h).  It is the base
// learner of the boosted GLM-tree models and a scikit-learn regressor of its
// own.
//
// The fitted tree is kept in `tree_`, a dict from node id (1 for the root,
// then breadth first) to the node's record, so that the model pickles,
// copies and clones like any estimator and can be read node by node.
#include <velkor/kit.h>
#include <velkor/array.h>
#include <velkor/core/core.h>
#include <velkor/core/glmtree.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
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

// Borrowed handles to Python objects that the functions below use without importing again. They
// are filled once when the module is initialised, each through kit::keep, because a nanobind
// handle owns no reference of its own. None of the helpers can run before that initialisation.
handle g_np, g_check_X_y, g_check_array, g_check_is_fitted, g_ndarray, g_float64;

const char* const kParamsDoc =
    "max_depth : int or None, default=3\n"
    "    Maximum depth of the tree; 0 fits one linear model, None grows until the leaves cannot be\n"
    "    split.\n"
    "min_samples_leaf : int, default=50\n"
    "    Minimum number of rows on each side of a split.\n"
    "min_impurity_decrease : float, default=0\n"
    "    A split is made only when it lowers the weighted sum of squared residuals, divided by the\n"
    "    total weight of the training rows, by at least this much.\n"
    "split_custom : dict or None, default=None\n"
    "    Split points per feature, {column position: list of thresholds}, used in place of the\n"
    "    quantile grid for that feature.\n"
    "n_screen_grid : int, default=1\n"
    "    Number of quantile thresholds per feature in the first screening of split points.\n"
    "n_feature_search : int or None, default=5\n"
    "    Number of best-screened features searched on the fine grid; None searches every feature\n"
    "    (and skips the screening).\n"
    "n_split_grid : int, default=20\n"
    "    Number of quantile thresholds per feature in the fine split-point search.\n"
    "reg_lambda : float or None, default=0.1\n"
    "    L1 penalty on the standardised coefficients of the leaves' linear models, added to the leaf's\n"
    "    weighted sum of squared residuals with the weights scaled to average 1 and the targets to\n"
    "    unit spread: it weighs about as much as reg_lambda rows, so it steadies small leaves and\n"
    "    fades in large ones.  0 or None fits plain least squares.\n"
    "clip_predict : bool, default=False\n"
    "    Clip each leaf's predictions to the range of the targets it saw in training.\n"
    "simplified : bool, default=True\n"
    "    Rank the fine split candidates by the simplified partial linear regression (the node's\n"
    "    linear model plus a line in the split feature on each side); False refits the linear model\n"
    "    in every feature on each side of every candidate.\n"
    "random_state : int, default=0\n"
    "    Seed of the 10,000 rows that split thresholds are read from, and features screened on, in\n    larger nodes.\n";

// __init__ looks up each of these names in its call arguments and stores it on the instance under
// the same name. A new hyper-parameter therefore has to be added both here and to the argument
// list of __init__.
const char* kKeywords[] = {"max_depth",   "min_samples_leaf", "min_impurity_decrease", "split_custom",
                           "n_screen_grid", "n_feature_search", "n_split_grid",        "reg_lambda",
                           "clip_predict",  "simplified",       "random_state"};

// Python's bool is a subclass of int and passes the index check, so it is excluded by hand:
// max_depth=True must not quietly mean 1. NumPy integers pass, since they implement __index__.
bool is_int(handle v) { return PyIndex_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// operator.index accepts Python and NumPy integers but raises TypeError on floats, so 2.5 is never
// truncated to 2.
long as_long(handle v) { return nb::cast<long>(kit::builtin("int")(kit::import_attr("operator", "index")(v))); }

// PyObject_IsTrue answers -1 when the object cannot be judged, as with a NumPy array of several
// elements. The pending Python error is then rethrown instead of being read as true.
bool truth(handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// Every ValueError of this file's own checks goes out through here, except those raised directly
// in flatten. Being noreturn, it lets callers continue without an else branch.
[[noreturn]] void bad(const std::string& text) { kit::raise(PyExc_ValueError, text); }

long int_setting(handle self, const char* name, long min, bool none_ok, long none_value) {
    object v = self.attr(name);
    if (v.is_none() && none_ok) return none_value;
    if (!is_int(v) || PyBool_Check(v.ptr()))
        bad(std::string(name) + " must be an integer" + (none_ok ? " or None" : "") + ", got " + kit::repr_of(v) + ".");
    long x = as_long(v);
    if (x < min) bad(std::string(name) + " must be at least " + std::to_string(min) + ", got " + std::to_string(x) + ".");
    return x;
}

// Reads a number that must be finite and not negative; None, where allowed, counts as 0. An error
// raised by the Python conversion is replaced by a message naming the parameter.
double float_setting(handle self, const char* name, bool none_ok) {
    object v = self.attr(name);
    if (v.is_none() && none_ok) return 0.0;
    double x;
    try {
        x = nb::cast<double>(kit::to_float(v));
    } catch (nb::python_error&) {
        bad(std::string(name) + " must be a number, got " + kit::repr_of(v) + ".");
    }
    // NaN has to be caught by isfinite, because NaN < 0 is false and the second test alone would
    // let it through.
    if (!std::isfinite(x) || x < 0) bad(std::string(name) + " must be a finite number >= 0, got " + kit::repr_of(v) + ".");
    return x;
}

// The settings of the instance, checked.
core::GLMTreeSettings settings_of(handle self, size_t p) {
    core::GLMTreeSettings s;
    // None becomes -1 rather than 0, as 0 is a valid depth of its own: a single linear model with
    // no split.
    s.max_depth = int_setting(self, "max_depth", 0, true, -1);
    s.min_samples_leaf = (size_t) int_setting(self, "min_samples_leaf", 1, false, 0);
    s.min_impurity_decrease = float_setting(self, "min_impurity_decrease", false);
    s.n_screen_grid = (size_t) int_setting(self, "n_screen_grid", 1, false, 0);
    // 0 can stand for None here because the minimum of 1 keeps a caller from passing 0 directly.
    s.n_feature_search = (size_t) int_setting(self, "n_feature_search", 1, true, 0);
    s.n_split_grid = (size_t) int_setting(self, "n_split_grid", 1, false, 0);
    s.reg_lambda = float_setting(self, "reg_lambda", true);
    s.simplified = truth(self.attr("simplified"));
    object seed = self.attr("random_state");
    // None is given the fixed seed 0, so two fits with random_state=None use the same seed.
    if (seed.is_none()) {
        s.seed = 0;
    } else {
        if (!is_int(seed) || PyBool_Check(seed.ptr())) bad("random_state must be an integer or None, got " + kit::repr_of(seed) + ".");
        // Negative seeds are accepted and wrap around in the unsigned conversion: -1 becomes 2^64
        // - 1.
        s.seed = (uint64_t) nb::cast<long long>(kit::builtin("int")(seed));
    }
    object custom = self.attr("split_custom");
    if (!custom.is_none()) {
        if (!PyDict_Check(custom.ptr()))
            bad("split_custom must be a dict {column position: list of split points} or None, got " +
                kit::type_name_of(custom) + ".");
        // One list per column, all empty at first. A column that is not named in the dict and one
        // named with an empty list therefore look the same to the core.
        s.custom_splits.assign(p, {});
        for (auto [key, points] : nb::borrow<nb::dict>(custom)) {
            if (!is_int(key) || PyBool_Check(key.ptr()))
                bad("split_custom keys must be column positions (integers), got " + kit::repr_of(key) + ".");
            long j = as_long(key);
            // Columns are not counted from the end as in Python indexing: with p = 4, keys 0 to 3
            // pass while -1 and 4 are refused. The test also guards the indexed write into
            // custom_splits below.
            if (j < 0 || (size_t) j >= p)
                bad("split_custom names column " + std::to_string(j) + ", but X has " + std::to_string(p) + " columns.");
            // ravel flattens whatever shape was given, so a bare number becomes a list of one
            // threshold.
            auto v = kit::column<double>(g_np.attr("asarray")(points, nb::arg("dtype") = "float64").attr("ravel")());
            std::vector<double> t(v.data, v.data + v.size);
            // Finiteness is tested before sorting because NaN breaks the strict ordering that
            // std::sort relies on.
            for (double x : t)
                if (!std::isfinite(x)) bad("split_custom points must be finite numbers.");
            std::sort(t.begin(), t.end());
            // std::unique removes only neighbouring repeats, hence the sort before it: {3, 1, 3}
            // becomes {1, 3, 3} and then {1, 3}.
            t.erase(std::unique(t.begin(), t.end()), t.end());
            s.custom_splits[(size_t) j] = std::move(t);
        }
    }
    return s;
}

// A float64 NumPy array of the given dimension, C-contiguous, of finite values.
bool plain_finite(handle a, int ndim) {
    // The type must be ndarray exactly. Subclasses such as masked arrays or np.matrix have their
    // own semantics and take the full validation.
    if (Py_TYPE(a.ptr()) != (PyTypeObject*) g_ndarray.ptr()) return false;
    PyObject* dt = PyObject_GetAttrString(a.ptr(), "dtype");
    if (!dt) throw nb::python_error();
    bool f64 = nb::borrow(dt).equal(g_float64);
    Py_DECREF(dt);
    if (!f64 || nb::cast<int>(a.attr("ndim")) != ndim || !truth(a.attr("flags")["C_CONTIGUOUS"])) return false;
    // Empty arrays are turned away so that scikit-learn reports them with its usual message.
    if (nb::cast<size_t>(a.attr("size")) == 0) return false;
    if (ndim == 2) {
        auto m = kit::matrix<double>(a);
        // Declared after the view, so it is destroyed first and the interpreter lock is held again
        // by the time the view goes away.
        kit::nogil release;
        return core::all_finite(m.data, m.rows * m.cols);
    }
    auto c = kit::column<double>(a);
    kit::nogil release;
    return core::all_finite(c.data, c.size);
}

// X as a C-contiguous float64 table of finite values (scikit-learn's check,
// skipped for arrays that already are one).
object checked_table(handle X) {
    if (plain_finite(X, 2)) return nb::borrow(X);
    return g_check_array(X, nb::arg("dtype") = "float64", nb::arg("order") = "C");
}

// One weight per row, finite and non-negative, with a positive sum.
object weights_of(handle sample_weight, size_t n) {
    if (sample_weight.is_none()) return g_np.attr("ones")(n);
    object w = g_np.attr("ascontiguousarray")(sample_weight, nb::arg("dtype") = "float64");
    if (nb::cast<int>(w.attr("ndim")) == 0) w = g_np.attr("full")(n, w);
    if (nb::cast<int>(w.attr("ndim")) != 1 || nb::len(w) != n)
        bad("sample_weight must hold one weight per row: " + std::to_string(n) + " expected, got shape " +
            kit::str_of(w.attr("shape")) + ".");
    auto v = kit::column<double>(w);
    double sum = 0;
    for (size_t i = 0; i < v.size; ++i) {
        // The finiteness test is needed next to the sign test, since NaN < 0 is false and a NaN
        // would otherwise spoil the sum.
        if (!std::isfinite(v.data[i]) || v.data[i] < 0) bad("sample_weight must hold finite weights >= 0.");
        sum += v.data[i];
    }
    // Reached with a zero sum when all weights are 0. Impurities are divided by the total weight,
    // which has no meaning in that case.
    if (!(sum > 0)) bad("sample_weight must have a positive sum.");
    return w;
}

template <typename T>
object array_of(std::vector<T>&& v) {
    return kit::to_numpy(std::move(v));
}

// `tree_` as flat arrays (node positions in the dict's order).
struct Flat {
    std::vector<int64_t> feature, left, right;
    std::vector<double> threshold, coef, intercept, low, high;
    // The view only borrows the vectors' storage. The Flat must outlive it and must not grow while
    // the view is in use.
    core::GLMTreeView view(size_t p) const {
        core::GLMTreeView v;
        v.n_nodes = feature.size();
        v.n_features = p;
        v.feature = feature.data();
        v.threshold = threshold.data();
        v.left = left.data();
        v.right = right.data();
        v.coef = coef.data();
        v.intercept = intercept.data();
        v.low = low.data();
        v.high = high.data();
        return v;
    }
};

// Converts the dict into arrays in two passes. Ids are mapped to positions first, because a parent
// comes before its children in breadth-first order and refers to ids not yet visited. For ids 1,
// 2, 3 the positions are 0, 1, 2, so a root with left_child_id 2 gets left = 1.
Flat flatten(handle tree, size_t p) {
    if (!PyDict_Check(tree.ptr())) kit::raise(PyExc_TypeError, "tree_ must be a dict of node records.");
    Flat f;
    std::map<long, int64_t> position;
    int64_t k = 0;
    for (auto [key, node] : nb::borrow<nb::dict>(tree)) {
        (void) node;
        position[as_long(key)] = k++;
    }
    // An id that no record carries becomes -1, leaving it to the tree check at the end to judge
    // the link.
    auto child = [&](handle id) -> int64_t {
        auto it = position.find(as_long(id));
        return it == position.end() ? -1 : it->second;
    };
    for (auto [key, node] : nb::borrow<nb::dict>(tree)) {
        bool leaf = truth(node["is_leaf"]);
        // A leaf's feature, threshold and children are None in its record, so they are not
        // converted. The core recognises a leaf by feature -1.
        f.feature.push_back(leaf ? -1 : as_long(node["feature"]));
        f.threshold.push_back(leaf ? 0.0 : nb::cast<double>(kit::to_float(node["threshold"])));
        f.left.push_back(leaf ? -1 : child(node["left_child_id"]));
        f.right.push_back(leaf ? -1 : child(node["right_child_id"]));
        auto c = kit::column<double>(node["coef"]);
        // Coefficients are stored end to end with a stride of p. One record of another length
        // would shift the coefficients of the nodes after it.
        if (c.size != p)
            kit::raise(PyExc_ValueError, "node " + kit::str_of(key) + " holds " + std::to_string(c.size) +
                                             " coefficients for " + std::to_string(p) + " features.");
        f.coef.insert(f.coef.end(), c.data, c.data + c.size);
        f.intercept.push_back(nb::cast<double>(kit::to_float(node["intercept"])));
        f.low.push_back(nb::cast<double>(kit::to_float(node["target_min"])));
        f.high.push_back(nb::cast<double>(kit::to_float(node["target_max"])));
    }
    // tree_ is an ordinary dict that can be edited or unpickled between fit and predict, so its
    // structure is checked on each call before the core walks it.
    std::string problem = core::check_glm_tree(f.view(p));
    if (!problem.empty()) kit::raise(PyExc_ValueError, "tree_ is not a valid tree: " + problem + ".");
    return f;
}

// Builds the Python record of node i. The keys written here are the ones flatten reads back, so a
// renamed key has to change in both places.
object node_record(const core::GLMTree& t, size_t i) {
    const core::GLMTreeNode& nd = t.nodes[i];
    const size_t p = t.n_features;
    nb::dict r;
    // The core numbers nodes from 0 and marks an absent link with a negative number, while the
    // dict counts from 1 and uses None. Position 0 thus becomes id 1, and the root's negative
    // parent becomes None.
    auto id = [](long pos) -> object { return pos < 0 ? object(nb::none()) : object(nb::int_(pos + 1)); };
    const bool leaf = nd.feature < 0;
    r["node_id"] = nb::int_(i + 1);
    r["parent_id"] = id(nd.parent);
    r["depth"] = nb::int_(nd.depth);
    r["is_leaf"] = nb::bool_(leaf);
    r["left_child_id"] = id(nd.left);
    r["right_child_id"] = id(nd.right);
    r["feature"] = leaf ? object(nb::none()) : object(nb::int_(nd.feature));
    r["threshold"] = leaf ? object(nb::none()) : object(nb::float_(nd.threshold));
    r["n_samples"] = nb::int_(nd.n_samples);
    r["weight"] = nb::float_(nd.weight);
    r["impurity"] = nb::float_(nd.impurity);
    // Node i owns the values from i * p up to (i + 1) * p: with p = 3, node 2 takes entries 6, 7
    // and 8. The record gets its own copy, independent of the core's tree.
    r["coef"] = kit::to_numpy(std::vector<double>(t.coef.begin() + i * p, t.coef.begin() + (i + 1) * p));
    r["intercept"] = nb::float_(nd.intercept);
    r["target_min"] = nb::float_(nd.low);
    r["target_max"] = nb::float_(nd.high);
    return r;
}

}  // namespace

VELKOR_MODULE(glmtree, m) {
    g_np = kit::keep(kit::import("numpy"));
    object validation = kit::import("sklearn.utils.validation");
    g_check_X_y = kit::keep(validation.attr("check_X_y"));
    g_check_array = kit::keep(validation.attr("check_array"));
    g_check_is_fitted = kit::keep(validation.attr("check_is_fitted"));
    g_ndarray = kit::keep(kit::import_attr("numpy", "ndarray"));
    g_float64 = kit::keep(g_np.attr("dtype")("float64"));
    object sklearn_base = kit::import("sklearn.base");

    std::string doc = std::string(
        "GLM tree regressor: a regression tree whose leaves hold weighted linear models.\n\n"
        "Each split is chosen in two stages: every feature is screened on `n_screen_grid` quantile\n"
        "thresholds, then the `n_feature_search` best features are searched on `n_split_grid` quantile\n"
        "thresholds (or the points of `split_custom`); rows with x <= threshold go left.  Every leaf\n"
        "fits a weighted lasso of its targets on all features.\n\n"
        "Parameters\n----------\n") + kParamsDoc +
        "\nAttributes\n----------\n"
        "tree_ : dict\n"
        "    Node id (1 for the root, then breadth first) -> node record with \"node_id\", \"parent_id\",\n"
        "    \"depth\", \"is_leaf\", \"left_child_id\", \"right_child_id\", \"feature\", \"threshold\",\n"
        "    \"n_samples\", \"weight\", \"impurity\", \"coef\" (one coefficient per feature; zero for split\n"
        "    nodes), \"intercept\", \"target_min\" and \"target_max\".\n"
        "n_features_in_ : int\n    Number of features seen in fit.";
    // The mixin is listed before BaseEstimator so that its methods take precedence in Python's
    // method resolution order, as scikit-learn expects.
    kit::ClassBuilder b(m, "VkGLMTreeRegressor",
                        {sklearn_base.attr("RegressorMixin"), sklearn_base.attr("BaseEstimator")}, doc.c_str());

    b.method("__init__",
             {arg("self"), arg("max_depth", 3), arg("min_samples_leaf", 50), arg("min_impurity_decrease", 0),
              arg("split_custom", nullptr), arg("n_screen_grid", 1), arg("n_feature_search", 5),
              arg("n_split_grid", 20), arg("reg_lambda", 0.1), arg("clip_predict", false), arg("simplified", true),
              arg("random_state", 0)},
             [](Call& c) -> object {
                 // Arguments are stored exactly as passed and checked only in fit. scikit-learn's
                 // clone requires that a constructor keep its parameters unchanged.
                 for (const char* k : kKeywords) nb::setattr(c.self(), k, c[k]);
                 return nb::none();
             });

    b.method("fit", {arg("self"), arg("X"), arg("y"), arg("sample_weight", nullptr)}, [](Call& c) -> object {
        handle self = c.self();
        nb::tuple xy;
        // The shortcut also needs equal lengths, since otherwise only check_X_y would notice that
        // X and y disagree. Its failure sends the data through check_X_y, which converts or
        // raises.
        if (plain_finite(c["X"], 2) && plain_finite(c["y"], 1) && nb::len(c["X"]) == nb::len(c["y"]))
            xy = nb::make_tuple(c["X"], c["y"]);
        else
            xy = nb::borrow<nb::tuple>(g_check_X_y(c["X"], c["y"], nb::arg("dtype") = "float64", nb::arg("order") = "C",
                                                   nb::arg("y_numeric") = true));
        auto X = kit::matrix<double>(xy[0]);
        auto y = kit::column<double>(xy[1]);
        if (X.cols == 0) bad("X has no feature column.");
        // Settings are read after X, because the number of columns is needed to check the keys of
        // split_custom.
        core::GLMTreeSettings s = settings_of(self, X.cols);
        auto w = kit::column<double>(weights_of(c["sample_weight"], X.rows));
        core::GLMTree tree;
        {
            // The core works on raw pointers and plain settings, so other Python threads may run
            // meanwhile. No Python object may be touched in this block; xy keeps the training
            // arrays alive until the function returns.
            kit::nogil release;
            tree = core::fit_glm_tree(X.data, X.rows, X.cols, y.data, w.data, s);
        }
        nb::dict nodes;
        for (size_t i = 0; i < tree.nodes.size(); ++i) nodes[nb::int_(i + 1)] = node_record(tree, i);
        // The instance is first written to here, after growing the tree and building its records
        // have succeeded. A fit that fails earlier leaves the previous tree in place.
        nb::setattr(self, "n_features_in_", nb::int_(X.cols));
        nb::setattr(self, "tree_", nodes);
        return nb::borrow(self);
    },
             "Grow the tree.\n\n"
             "Parameters\n----------\n"
             "X : array-like of shape (n_samples, n_features)\n    Training features (numeric, finite).\n"
             "y : array-like of shape (n_samples,)\n    Targets.\n"
             "sample_weight : array-like of shape (n_samples,), default=None\n"
             "    Non-negative row weights with a positive sum; None weighs every row 1.\n\n"
             "Returns\n-------\nself : VkGLMTreeRegressor\n    The fitted tree.");

    b.method("predict", {arg("self"), arg("X")}, [](Call& c) -> object {
        handle self = c.self();
        g_check_is_fitted(self, "tree_");
        object arr = checked_table(c["X"]);
        auto X = kit::matrix<double>(arr);
        const size_t p = nb::cast<size_t>(self.attr("n_features_in_"));
        // Must come before the tree is evaluated: the core is given one feature count, p, for both
        // the coefficients and the rows of X.
        if (X.cols != p)
            bad("X has " + std::to_string(X.cols) + " features, but VkGLMTreeRegressor is expecting " + std::to_string(p) +
                " features as input.");
        // The arrays are rebuilt from tree_ on every call, so edits to the dict take effect at the
        // next predict. The cost grows with the number of nodes, whatever the number of rows.
        Flat f = flatten(self.attr("tree_"), p);
        // Clipping is read at prediction time and is not part of the fit settings, so changing
        // clip_predict on a fitted tree works without a new fit.
        bool clip = truth(self.attr("clip_predict"));
        std::vector<double> out(X.rows);
        {
            kit::nogil release;
            core::predict_glm_tree(f.view(p), X.data, X.rows, clip, out.data());
        }
        return kit::to_numpy(std::move(out));
    },
             "Predict the target of every row of X.\n\n"
             "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Features.\n\n"
             "Returns\n-------\nndarray of shape (n_samples,)\n    The leaf model's prediction of each row.");

    // With labels {1, 3}, predictions {0, 1} and weights {1, 3}, the squares are 1 and 4 and the
    // loss is (1 * 1 + 3 * 4) / 4 = 3.25. np.average raises ZeroDivisionError when the weights sum
    // to 0.
    b.staticmethod("_get_loss", {arg("label"), arg("pred"), arg("sample_weight", nullptr)}, [](Call& c) -> object {
        object diff = g_np.attr("subtract")(c["label"], c["pred"]);
        return g_np.attr("average")(g_np.attr("square")(diff), nb::arg("axis") = 0, nb::arg("weights") = c["sample_weight"]);
    },
                   "Weighted mean squared error, sum w * (label - pred)**2 / sum w, along the first axis.\n\n"
                   "Parameters\n----------\n"
                   "label : array-like\n    Targets.\npred : array-like\n    Predictions.\n"
                   "sample_weight : array-like, default=None\n    Weights; None weighs every row alike.\n\n"
                   "Returns\n-------\nfloat or ndarray\n    The loss (one per column of two-dimensional inputs).");
    b.finish();
}
