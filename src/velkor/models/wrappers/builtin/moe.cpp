// The package's mixtures of experts: k-means clusters of the standardised
// cluster features make the gate, one interpretable expert per cluster (the
// package's linear model, or its depth-2 boosted trees) makes the output.
//
// The gate of expert k is a logistic classifier of "in cluster k" on the
// cluster features; a row's weights are the classifiers' probabilities
// normalised to add up to one (equal weights where they are all zero).
// Expert k is trained on every row, weighted by the row's gate weight for k.
// The prediction is the gate-weighted sum of the experts' outputs: a
// regressor's predictions, a classifier's log-odds.
#include <velkor/kit.h>

#include "net_common.h"

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;
namespace model = velkor::builtin_model;
using model::as_long;

namespace {

// An nb::handle holds no reference of its own, so numpy has to be kept alive by other means. The
// module's init assigns it before it defines the classes; every function here that touches arrays
// relies on that.
handle g_np;

// Both classes append this text to their docstring. The defaults are written out by hand here,
// while the working ones sit in init_params, so a changed default has to be edited in both places.
const char* const kParamsDoc =
    "Parameters\n----------\n"
    "name : str, default=None\n    Identifier for the model instance.\n"
    "n_clusters : int, default=3\n    Number of clusters, one expert each.\n"
    "cluster_features : list of int, default=None\n"
    "    Positions of the features that the gate clusters on; None: every feature without a\n"
    "    monotone constraint.\n"
    "expert_type : str, default=\"boosting\"\n"
    "    \"boosting\": boosted trees of depth 2 (VkXGB...); \"linear\": the linear model\n"
    "    (VkElasticNet / VkLogisticRegression).\n"
    "n_estimators : int, default=100\n    Trees of a boosting expert.\n"
    "learning_rate : float, default=0.1\n    Learning rate of a boosting expert.\n"
    "alpha : float, default=0.001\n    Penalty of a linear regression expert (a classifier uses C = 1 / alpha).\n"
    "monotone_constraints : sequence of int, default=None\n"
    "    One entry per feature: 1 increasing, -1 decreasing, 0 free; passed to the boosting\n"
    "    experts.  Constrained features are kept out of the gate, so the mixture is monotone\n"
    "    in them too.\n"
    "feature_names, feature_types : list of str, default=None\n"
    "    Names and types of the features, handed to linear experts (which encode categorical\n"
    "    features and name their effects by them); None: a data frame's columns, else X0, X1, ...\n"
    "random_state : int, default=0\n    Seed of the clustering and the experts.\n\n"
    "Attributes\n----------\n"
    "estimators_ : dict\n    Expert id (\"0\", \"1\", ...) -> fitted expert.\n"
    "pr_estimators_ : dict\n"
    "    Expert id -> gating classifier; its predict_proba on the cluster features gives the\n"
    "    probability of its cluster in the last column.\n"
    "cluster_features_index_ : list of int\n    Positions of the cluster features.\n"
    "scaler_ : StandardScaler\n    Standardisation of the cluster features.\n"
    "centroids_scaled_, centroids_ : ndarray of shape (n_clusters, n_cluster_features)\n"
    "    Cluster centres, standardised and on the features' scale.\n"
    "mono_increasing_list_index_, mono_decreasing_list_index_ : list of int\n"
    "    Positions of the constrained features.\n";

// define_init looks up each of these in the call's arguments and stores it under the same name, so
// every entry must also appear in init_params. `name` is missing because define_init checks and
// stores it separately. The generated `__init__` captures this array by reference, which is why it
// has static storage and must not become a local.
const char* const kParamNames[] = {"n_clusters", "cluster_features", "expert_type", "n_estimators", "learning_rate",
                                   "alpha", "monotone_constraints", "feature_names", "feature_types",
                                   "random_state"};

// Calls `fn` with keyword arguments only, for callers whose set of keywords is decided at run
// time. PyObject_Call returns a new reference, which steal takes over without a second increment;
// null means a Python error is pending, and python_error carries it on.
object call_kw(handle fn, const nb::dict& kw) {
    PyObject* r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// float_rows has already turned a vector into a table of one row, so the check on the dimensions
// catches what is left: a scalar or an array of three or more.
object as_table(handle X) {
    object arr = model::float_rows(g_np, X);
    if (nb::cast<int>(arr.attr("ndim")) != 2) kit::raise(PyExc_ValueError, "X must be a 2-D table of features.");
    return arr;
}

// X[:, idx]. With a list as `idx`, numpy copies the columns in the list's order and keeps two
// dimensions even for a single column, the shape that the scaler and the gating classifiers need.
object columns(handle X, handle idx) { return X[nb::make_tuple(kit::builtin("slice")(nb::none()), idx)]; }

// Gate weights (rows x experts) of a feature table: each row the gating
// classifiers' last-column probabilities over their sum; a row that sums
// to zero gets equal weights.
object gate_weights(handle self, handle X) {
    object Xc = columns(X, self.attr("cluster_features_index_"));
    nb::list cols;
    // The dict is walked in insertion order, so column k of the result belongs to the k-th gate
    // that fit stored.
    for (handle pair : self.attr("pr_estimators_").attr("items")()) {
        object gate = pair[1];
        object p = g_np.attr("asarray")(gate.attr("predict_proba")(Xc), nb::arg("dtype") = "float64");
        cols.append(p[nb::make_tuple(kit::builtin("slice")(nb::none()), -1)]);
    }
    object P = g_np.attr("column_stack")(cols);
    object s = P.attr("sum")(nb::arg("axis") = 1, nb::arg("keepdims") = true);
    size_t k = nb::len(cols);
    object equal = g_np.attr("full_like")(P, 1.0 / (double) k);
    // The inner `where` swaps a zero sum for 1, so the division is defined on every row before the
    // outer one picks the equal weights. Two gates giving 0.6 and 0.2 sum to 0.8 and yield weights
    // 0.75 and 0.25; two zeros yield 0.5 and 0.5.
    return g_np.attr("where")(s.attr("__gt__")(0.0), P / g_np.attr("where")(s.attr("__gt__")(0.0), s, 1.0), equal);
}

// Serves both classes: it checks the column count, computes the gate weights once and adds up the
// experts' outputs column by column. The gate picks its own columns out of the table, while the
// experts take the whole of it, as they did in training.
object mixed_output(handle self, handle X, bool classifier) {
    kit::import_attr("sklearn.utils.validation", "check_is_fitted")(self);
    object T = as_table(X);
    long p = nb::cast<long>(kit::builtin("int")(self.attr("n_features_in_")));
    if (nb::cast<long>(T.attr("shape")[1]) != p)
        kit::raise(PyExc_ValueError, "X has " + std::to_string(nb::cast<long>(T.attr("shape")[1])) +
                                         " features, but the model takes " + std::to_string(p) + ".");
    object W = gate_weights(self, T);
    object out = g_np.attr("zeros")(T.attr("shape")[0]);
    // Counts along with the loop to pair an expert with its weight column. This holds because fit
    // fills `estimators_` and `pr_estimators_` in the same order, 0 to K - 1; reordering either
    // dict would give experts the wrong weights.
    long k = 0;
    for (handle pair : self.attr("estimators_").attr("items")()) {
        object expert = pair[1];
        object f = classifier ? expert.attr("decision_function")(T) : expert.attr("predict")(T);
        // Flattened to one value per row: an output of shape (n, 1) times weights of shape (n,)
        // would broadcast to an n x n table.
        f = g_np.attr("asarray")(f, nb::arg("dtype") = "float64").attr("reshape")(-1);
        // With weights 0.75 and 0.25 and expert outputs 2 and -2, a row ends at 1.5 - 0.5 = 1.
        out = out + W[nb::make_tuple(kit::builtin("slice")(nb::none()), k)] * f;
        ++k;
    }
    return out;
}

// Checks every setting first, then clusters, fits the gates, computes the gate weights and trains
// the experts with them. The order matters: the gates learn the cluster labels, and the experts'
// sample weights come from the fitted gates.
object fit(Call& c, bool classifier) {
    handle self = c.self();
    model::FitInputs in = model::fit_inputs(g_np, c, classifier, "mixture-of-experts", true);
    object X = in.X, y = in.y, w = in.w;
    const size_t n = nb::len(X), p = nb::cast<size_t>(X.attr("shape")[1]);
    long K = as_long(self.attr("n_clusters"), "n_clusters", 1);
    if ((size_t) K > n) kit::raise(PyExc_ValueError, "n_clusters is larger than the number of training rows.");
    long seed = as_long(self.attr("random_state"), "random_state", 0);
    long n_est = as_long(self.attr("n_estimators"), "n_estimators", 1);
    double lr = nb::cast<double>(kit::to_float(self.attr("learning_rate")));
    double alpha = nb::cast<double>(kit::to_float(self.attr("alpha")));
    // Written as a negation so that NaN is refused too. The check also runs for boosting experts,
    // which do not use alpha.
    if (!(alpha > 0)) kit::raise(PyExc_ValueError, "alpha must be positive.");
    object kind = self.attr("expert_type");
    kit::check_str(kind, "expert_type");
    std::string expert_type = nb::cast<std::string>(kind);
    if (expert_type != "boosting" && expert_type != "linear")
        kit::raise(PyExc_ValueError, "expert_type must be \"boosting\" or \"linear\".");

    // Starts as all zeros, so without constraints the code below treats every feature as free and
    // needs no separate case.
    std::vector<int> mono(p, 0);
    nb::list inc, dec;
    if (!self.attr("monotone_constraints").is_none()) {
        object seq = kit::builtin("list")(self.attr("monotone_constraints"));
        if (nb::len(seq) != p)
            kit::raise(PyExc_ValueError, "monotone_constraints has " + std::to_string(nb::len(seq)) +
                                             " entries; the data has " + std::to_string(p) + " features.");
        for (size_t j = 0; j < p; ++j) {
            // as_long refuses values below -1 as well as bools and floats; the next line refuses
            // those above 1.
            long v = as_long(seq[j], "Every entry of monotone_constraints", -1);
            if (v > 1) kit::raise(PyExc_ValueError, "Every entry of monotone_constraints must be 1, -1 or 0.");
            mono[j] = (int) v;
            if (v == 1) inc.append(j);
            if (v == -1) dec.append(j);
        }
    }
    // A sequence of zeros counts as unconstrained: it is accepted with linear experts and is not
    // passed on to the boosted ones.
    bool constrained = nb::len(inc) + nb::len(dec) > 0;
    if (constrained && expert_type == "linear")
        kit::raise(PyExc_ValueError, "Monotone constraints need the boosting experts (expert_type=\"boosting\").");

    nb::list cluster_idx;
    if (self.attr("cluster_features").is_none()) {
        for (size_t j = 0; j < p; ++j)
            if (mono[j] == 0) cluster_idx.append(j);
    } else {
        // The order given is kept, and so are repeats: a position listed twice becomes two equal
        // columns and weighs double in the clustering distances.
        for (handle h : self.attr("cluster_features")) {
            // The minimum of 0 rules out Python's negative positions, which also keeps the index
            // into `mono` below in range.
            long j = as_long(h, "Every entry of cluster_features", 0);
            if ((size_t) j >= p)
                kit::raise(PyExc_ValueError, "cluster_features names column " + std::to_string(j) + " of " +
                                                 std::to_string(p) + ".");
            // Experts that rise in a feature do not make a rising mixture if the weights shift
            // with that feature too: the row could move towards an expert with a lower output.
            // With weights that do not depend on it, a non-negative weighted sum keeps the
            // experts' direction.
            if (mono[(size_t) j] != 0)
                kit::raise(PyExc_ValueError, "A monotone-constrained feature cannot be a cluster feature: the gate "
                                             "would break the constraint.");
            cluster_idx.append(j);
        }
    }
    // Reached with an empty list, or by default when every feature has a constraint.
    if (nb::len(cluster_idx) == 0) kit::raise(PyExc_ValueError, "The gate needs at least one cluster feature.");

    object Xc = columns(X, cluster_idx);
    // K-means works on Euclidean distances, so without this step the feature with the largest unit
    // would dominate the clusters.
    object scaler = kit::import_attr("sklearn.preprocessing", "StandardScaler")().attr("fit")(Xc);
    object Z = scaler.attr("transform")(Xc);
    // Ten seeded starts, of which scikit-learn keeps the one with the lowest inertia.
    object km = kit::import_attr("sklearn.cluster", "KMeans")(nb::arg("n_clusters") = K, nb::arg("n_init") = 10,
                                                                nb::arg("random_state") = seed);
    {
        // One thread: the clustering is small, and OpenMP teams stall on a busy machine.
        object limits = kit::import_attr("threadpoolctl", "threadpool_limits")(nb::arg("limits") = 1);
        // Entered and left by hand, so `__exit__` has to run on both paths. If a failing fit
        // skipped it, the limit of one thread would stay in force for later work in the process.
        limits.attr("__enter__")();
        try {
            km.attr("fit")(Z, nb::arg("sample_weight") = w);
        } catch (...) {
            limits.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        limits.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
    object labels = km.attr("labels_");
    object centres = km.attr("cluster_centers_");

    nb::setattr(self, "cluster_features_index_", cluster_idx);
    nb::setattr(self, "scaler_", scaler);
    nb::setattr(self, "centroids_scaled_", centres);
    // Undoes the standardisation: a scaled centre of 1.5 on a feature with mean 10 and deviation 2
    // becomes 13.
    nb::setattr(self, "centroids_", scaler.attr("inverse_transform")(centres));
    nb::setattr(self, "mono_increasing_list_index_", inc);
    nb::setattr(self, "mono_decreasing_list_index_", dec);
    nb::setattr(self, "n_features_in_", nb::int_(p));

    // The gate: per cluster, a logistic classifier of membership on the raw
    // cluster features (standardised inside its pipeline).
    object make_pipeline = kit::import_attr("sklearn.pipeline", "make_pipeline");
    object Scaler = kit::import_attr("sklearn.preprocessing", "StandardScaler");
    object Logistic = kit::import_attr("sklearn.linear_model", "LogisticRegression");
    object Dummy = kit::import_attr("sklearn.dummy", "DummyClassifier");
    nb::dict gates;
    for (long k = 0; k < K; ++k) {
        // A 0/1 target: labels 0, 2, 1, 2 give 0, 1, 0, 1 for k = 2. The classifier sorts its
        // classes, so membership is the last column of its predict_proba, the one gate_weights
        // reads.
        object member = labels.attr("__eq__")(k).attr("astype")("int64");
        long count = nb::cast<long>(kit::builtin("int")(member.attr("sum")()));
        object gate;
        // LogisticRegression refuses a target with a single class, which is what a constant
        // membership is. With one cluster, for example, every row is a member.
        if (count == 0 || count == (long) n)
            gate = Dummy(nb::arg("strategy") = "prior");
        else
            gate = make_pipeline(Scaler(), Logistic(nb::arg("C") = 10.0, nb::arg("max_iter") = 1000));
        // Fitted on the unscaled columns, since the pipeline brings its own scaler; gate_weights
        // can therefore pass raw features and never needs `scaler_`. The sample weights are not
        // handed over here and reach the gates only through the cluster labels.
        gate.attr("fit")(Xc, member);
        gates[nb::str(std::to_string(k).c_str())] = gate;
    }
    // Has to be stored before the next line, because gate_weights reads the gates and the cluster
    // positions from `self`. Training thus uses the same weight computation as prediction.
    nb::setattr(self, "pr_estimators_", gates);
    object W = gate_weights(self, X);

    object builtin = kit::import("velkor.models.wrappers.builtin");
    object names = self.attr("feature_names");
    // Read from the caller's X, because the checked copy is a plain array without column names.
    // Names set by the user take precedence.
    if (names.is_none() && nb::hasattr(c["X"], "columns"))
        names = kit::builtin("list")(kit::builtin("map")(kit::builtin("str"), c["X"].attr("columns")));
    nb::dict experts;
    for (long k = 0; k < K; ++k) {
        nb::dict kw;
        object expert;
        if (expert_type == "boosting") {
            kw["max_depth"] = 2;
            kw["n_estimators"] = n_est;
            kw["learning_rate"] = lr;
            kw["random_state"] = seed;
            // One thread per expert; the experts are trained one after another.
            kw["n_jobs"] = 1;
            if (constrained) {
                nb::list mc;
                // One entry per feature, zeros included, since an expert is trained on all columns
                // and not just the constrained ones.
                for (int v : mono) mc.append(v);
                kw["monotone_constraints"] = kit::builtin("tuple")(mc);
            }
            expert = call_kw(builtin.attr(classifier ? "VkXGBClassifier" : "VkXGBRegressor"), kw);
        } else if (classifier) {
            kw["feature_names"] = names;
            kw["feature_types"] = self.attr("feature_types");
            // scikit-learn's C is the inverse of the penalty strength: alpha = 0.001 gives C =
            // 1000.
            kw["C"] = 1.0 / alpha;
            // Newton steps converge on unscaled features, where lbfgs stalls.
            kw["solver"] = "newton-cholesky";
            kw["max_iter"] = 1000;
            expert = call_kw(builtin.attr("VkLogisticRegression"), kw);
        } else {
            kw["feature_names"] = names;
            kw["feature_types"] = self.attr("feature_types");
            kw["alpha"] = alpha;
            // Half of the penalty is L1 and half L2.
            kw["l1_ratio"] = 0.5;
            kw["max_iter"] = 10000;
            expert = call_kw(builtin.attr("VkElasticNet"), kw);
        }
        // A row's gate weights add up to one, so its sample weight is split among the experts: a
        // weight of 2 with gate weights 0.75 and 0.25 counts 1.5 for one expert and 0.5 for the
        // other.
        object weight = w * W[nb::make_tuple(kit::builtin("slice")(nb::none()), k)];
        // For a classifier, y holds positions in `classes_`; taking them from there hands the
        // expert the caller's own labels. A regressor's target passes through unchanged.
        object target = classifier ? object(g_np.attr("take")(self.attr("classes_"), y.attr("astype")("int64"))) : object(y);
        expert.attr("fit")(X, target, nb::arg("sample_weight") = weight);
        experts[nb::str(std::to_string(k).c_str())] = expert;
    }
    nb::setattr(self, "estimators_", experts);
    nb::setattr(self, "is_fitted_", nb::bool_(true));
    return nb::borrow(self);
}

object get_pr_weight(Call& c) {
    handle self = c.self();
    kit::import_attr("sklearn.utils.validation", "check_is_fitted")(self);
    object T = as_table(c["X"]);
    object W = gate_weights(self, T);
    // Drops the row axis for a single row, whether it came as a vector or as a table of one row,
    // so callers get shape (n_experts,) in both cases.
    if (nb::cast<long>(T.attr("shape")[0]) == 1) W = W[nb::int_(0)];
    // Listing a dict gives its keys in insertion order, which is the order of the weight columns.
    // Sorting these strings would break the match from eleven experts on, as "10" sorts before
    // "2".
    return nb::make_tuple(W, kit::builtin("list")(self.attr("estimators_")));
}

// The signature of `__init__` and the source of the defaults. Apart from `self` and `name`, each
// argument needs its entry in kParamNames, or its value would be accepted but not stored.
kit::Params init_params() {
    return {arg("self"),
            arg("name", nullptr).ann("str"),
            arg("n_clusters", 3),
            arg("cluster_features", nullptr),
            arg("expert_type", "boosting"),
            arg("n_estimators", 100),
            arg("learning_rate", 0.1),
            arg("alpha", 0.001),
            arg("monotone_constraints", nullptr),
            arg("feature_names", nullptr),
            arg("feature_types", nullptr),
            arg("random_state", 0)};
}

// Builds one of the two classes; `classifier` selects the texts, the checks in fit and the
// prediction methods. The bases are looked up by name on the module, so import_bases must have run
// before.
void define(nb::module_& m, const char* name, const char* mixin, const char* base, bool classifier) {
    std::string doc = std::string(classifier ? "A mixture-of-experts classifier (two classes).\n\n"
                                             : "A mixture-of-experts regressor.\n\n") +
                      "K-means clusters of the standardised cluster features make the gate; one interpretable\n"
                      "expert per cluster makes the output, the gate-weighted sum of the experts' " +
                      (classifier ? "log-odds" : "predictions") +
                      ".\nThe suite's interpret methods explain it per expert, by its gate and by its clusters.\n\n" +
                      kParamsDoc;
    // The mixin comes before the model base, so Python's method resolution finds the mixin's
    // attributes first.
    kit::ClassBuilder b(m, name, {m.attr(mixin), m.attr(base)}, doc.c_str());
    model::define_init(b, init_params(), kParamNames);
    model::define_fit(b, classifier, fit, "Cluster, fit the gate and train the experts.", "Numerical input features.",
                      "Per-row weights.");
    b.method("get_pr_weight", {arg("self"), arg("X")}, get_pr_weight,
             "The gate's weights of the rows of X and the expert ids.\n\n"
             "Returns\n-------\ntuple\n"
             "    (weights, ids): weights of shape (n_experts,) for one row, (n_samples, n_experts) for\n"
             "    more; they add up to 1 per row.  ids: the keys of `estimators_`, in order.");
    if (classifier) {
        b.method("_decision_function", {arg("self"), arg("X")},
                 [](Call& c) { return mixed_output(c.self(), c["X"], true); },
                 "The gate-weighted sum of the experts' log-odds.");
        // Mixes on the log-odds scale and applies the sigmoid once at the end, which is not the
        // same as averaging the experts' probabilities. A mixed value of 0 gives 0.5 for both
        // classes.
        b.method("_predict_proba", {arg("self"), arg("X")}, [](Call& c) -> object {
            object z = mixed_output(c.self(), c["X"], true);
            return model::two_class_proba(g_np, z);
        }, "Class probabilities: the sigmoid of the mixed log-odds in the second column.");
    } else {
        b.method("_predict", {arg("self"), arg("X")}, [](Call& c) { return mixed_output(c.self(), c["X"], false); },
                 "The gate-weighted sum of the experts' predictions.");
    }
    b.finish();
}

}  // namespace

VELKOR_MODULE(moe, m) {
    // Comes first because the methods defined below use g_np, and import_bases precedes the two
    // define calls because they read the base classes from the module.
    g_np = kit::keep(kit::import("numpy"));
    model::import_bases(m);
    define(m, "VkMoERegressor", "RegressorMixin", "ModelBaseRegressor", false);
    define(m, "VkMoEClassifier", "ClassifierMixin", "ModelBaseClassifier", true);
}
