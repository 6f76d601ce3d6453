// The package's neural trees: a network of soft depth-one trees with linear
// leaves, trained with PyTorch on the CPU.  Tree t splits one feature s_t at
// a threshold c_t; a row goes right with the gate sigma((x_s - c_t) / T) and
// left with 1 - that gate (T the temperature, in the units of the features),
// each leaf is a linear model of all features, and an output layer without a
// bias weighs the trees:
//
//     f(x) = sum_t o_t * ((1 - g_t) * (w_{2t} . x + b_{2t}) + g_t * (w_{2t+1} . x + b_{2t+1}))
//
// Split features and starting thresholds come from boosted stumps; leaves,
// thresholds and tree weights are then trained together.  The fitted network
// (`net_`) holds float64 tensors on the raw feature scale, so the
// functional-ANOVA extraction reads exactly the function that predicts.
#include <velkor/array.h>
#include <velkor/core/soft_tree.h>
#include <velkor/kit.h>

#include "net_common.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;
namespace model = velkor::builtin_model;
using model::as_long;
using model::as_double;
using model::with;

namespace {

// Set once in VELKOR_MODULE, before the classes are defined. The functions below use it without a
// check, so none of them may run earlier.
handle g_np;

const char* const kParamsDoc =
    "Parameters\n----------\n"
    "name : str, default=None\n    Identifier for the model instance.\n"
    "n_estimators : int, default=20\n    Number of soft trees.\n"
    "max_depth : int, default=1\n    Depth of every soft tree; only depth 1 is built.\n"
    "nn_temperature : float, default=0.1\n"
    "    Temperature of the soft splits, in the units of the features: smaller is sharper.\n"
    "max_epochs : int, default=100\n    Largest number of passes over the training rows.\n"
    "learning_rate : float, default=0.01\n    Step size of the Adam optimiser.\n"
    "batch_size : int, default=500\n    Rows per optimisation step.\n"
    "val_ratio : float, default=0.2\n"
    "    Share of the training rows held out to stop early (0: no hold-out, every epoch runs).\n"
    "n_epoch_no_change : int, default=10\n    Patience of the early stop, in epochs.\n"
    "monotone_constraints : sequence of int, default=None\n"
    "    One entry per feature: 1 increasing, -1 decreasing, 0 free.  A constrained feature is\n"
    "    never split on and its leaf coefficients keep their sign, so the model is monotone in it.\n"
    "random_state : int, default=0\n    Seed of the stumps, the weights, the hold-out and the batches.\n\n"
    "Attributes\n----------\n"
    "net_ : torch.nn.Module\n"
    "    The fitted network: `w` (features x 2 * n_estimators: the leaves' coefficients, tree t's\n"
    "    in columns 2t and 2t+1), `b` (the leaves' intercepts), `split_threshold`,\n"
    "    `split_feature_indice_list_` and `output_layer` (the trees' weights, no bias).\n"
    "estimator : object\n"
    "    The trees' structure: `estimators_[t].tree_` maps node ids 1 (the split), 2 and 3 (the\n"
    "    leaves) to {\"is_leaf\", \"left_child_id\", \"right_child_id\"}.\n"
    "mono_increasing_list_index_, mono_decreasing_list_index_ : list of int\n"
    "    Positions of the features constrained as increasing and as decreasing.\n"
    "n_iter_ : int\n    Epochs run.\n";

// The parameters of init_params without self and name. define_init gets both lists, so a parameter
// added or renamed in one has to change in the other and in kParamsDoc.
const char* const kParamNames[] = {"n_estimators", "max_depth", "nn_temperature", "max_epochs", "learning_rate",
                                   "batch_size", "val_ratio", "n_epoch_no_change", "monotone_constraints",
                                   "random_state"};

double num(handle v) { return nb::cast<double>(kit::to_float(v)); }

// Per feature: 1, -1 or 0, from `monotone_constraints` (None: all 0).
std::vector<int> monotone_of(handle given, size_t p) {
    // None returns this vector as it stands, so an unconstrained model takes the same path through
    // fit as a constrained one.
    std::vector<int> out(p, 0);
    if (given.is_none()) return out;
    object seq = kit::builtin("list")(given);
    if (nb::len(seq) != p)
        kit::raise(PyExc_ValueError, "monotone_constraints has " + std::to_string(nb::len(seq)) +
                                         " entries; the data has " + std::to_string(p) + " features.");
    for (size_t j = 0; j < p; ++j) {
        // The lower limit -1 is handed to as_long and the upper one is tested on the next line,
        // which leaves exactly -1, 0 and 1 for the cast to int.
        long v = as_long(seq[j], "Every entry of monotone_constraints", -1);
        if (v > 1) kit::raise(PyExc_ValueError, "Every entry of monotone_constraints must be 1, -1 or 0.");
        out[j] = (int) v;
    }
    return out;
}

// Neither asarray nor ascontiguousarray copies a float64 array that is already contiguous, so the
// result can share memory with the tensor. Copy it before writing to it, as fit does with the tree
// weights. The contiguous layout matters because callers index the data through plain pointers.
object to_numpy64(handle tensor) {
    return g_np.attr("ascontiguousarray")(
        g_np.attr("asarray")(tensor.attr("detach")().attr("cpu")().attr("numpy")(), nb::arg("dtype") = "float64"));
}

// The fitted network, read for the core.
struct Net {
    object w, b, thr, out_w, feat;
    kit::Matrix<double> W;
    kit::Column<double> B, Thr, O;
    kit::Column<int64_t> F;
    size_t T = 0, p = 0;
    double temperature = 1.0;
};

// Reads the network back from the Python attributes at each call and checks its shapes, because
// the core receives bare pointers with T and p and no array lengths. The number of trees comes
// from the length of `estimators_`, not from the width of `w`.
Net net_of(handle self) {
    kit::import_attr("sklearn.utils.validation", "check_is_fitted")(self);
    object net = self.attr("net_");
    Net n;
    n.w = to_numpy64(net.attr("w"));
    n.b = to_numpy64(net.attr("b")).attr("reshape")(-1);
    n.thr = to_numpy64(net.attr("split_threshold")).attr("reshape")(-1);
    n.out_w = to_numpy64(net.attr("output_layer").attr("weight")).attr("reshape")(-1);
    n.feat = g_np.attr("asarray")(net.attr("split_feature_indice_list_"), nb::arg("dtype") = "int64");
    n.W = kit::matrix<double>(n.w);
    n.B = kit::column<double>(n.b);
    n.Thr = kit::column<double>(n.thr);
    n.O = kit::column<double>(n.out_w);
    n.F = kit::column<int64_t>(n.feat);
    n.T = nb::len(object(self.attr("estimator").attr("estimators_")));
    n.p = n.W.rows;
    // Arrays larger than needed are accepted and the surplus is ignored: with 3 listed trees, `w`
    // needs at least 6 columns and `b` at least 6 entries, while the other arrays need 3.
    if (n.W.cols < 2 * n.T || n.B.size < 2 * n.T || n.Thr.size < n.T || n.O.size < n.T || n.F.size < n.T)
        kit::raise(PyExc_ValueError, "The network holds fewer trees than the model lists.");
    // These indices pick a column of the input rows, so they are bounded by p here, before the
    // core runs with them.
    for (size_t t = 0; t < n.T; ++t)
        if (n.F.data[t] < 0 || (size_t) n.F.data[t] >= n.p)
            kit::raise(PyExc_ValueError, "A tree splits on a feature the network does not take.");
    // The temperature is not stored in `net_`; it is read from the constructor parameter, the same
    // attribute fit trains with.
    n.temperature = nb::cast<double>(kit::to_float(self.attr("nn_temperature")));
    // Written as a negation so that NaN, which compares false with everything, is refused along
    // with zero and negative values.
    if (!(n.temperature > 0)) kit::raise(PyExc_ValueError, "nn_temperature must be positive.");
    return n;
}

// Gives one number per row, the weighted sum of the trees: the prediction for a regressor, the
// log-odds of the second class for a classifier. define_network_predict receives it as the source
// of the predictions.
object raw_output(handle self, handle X) {
    Net n = net_of(self);
    object arr = model::float_rows(g_np, X);
    arr = g_np.attr("ascontiguousarray")(arr);
    kit::Matrix<double> M = kit::matrix<double>(arr);
    // The core is told p, not the column count of X. A table of another width would be read with
    // the wrong row stride, hence the error.
    if (M.cols != n.p)
        kit::raise(PyExc_ValueError,
                   "X has " + std::to_string(M.cols) + " features, but the model takes " + std::to_string(n.p) + ".");
    // The network's columns for the first T trees, contiguous for the core.
    std::vector<double> W(n.p * 2 * n.T);
    // Source and copy have different row strides. With 40 columns in `w` and T = 3, feature j
    // starts at 40j in the source and at 6j in the copy, and its first 6 values are taken. When
    // both widths agree this is a plain copy.
    for (size_t j = 0; j < n.p; ++j)
        for (size_t c = 0; c < 2 * n.T; ++c) W[j * 2 * n.T + c] = n.W.data[j * n.W.cols + c];
    std::vector<double> out(M.rows);
    {
        // The interpreter lock is released until the end of this block, so nothing in it may touch
        // a Python object. The arrays behind the pointers stay alive through arr and n, which
        // outlive the block.
        kit::nogil release;
        core::soft_tree_forward(M.data, M.rows, n.p, W.data(), n.B.data, n.Thr.data, n.F.data, n.O.data, n.T,
                                n.temperature, out.data());
    }
    return kit::to_numpy(std::move(out));
}

// The extraction a model keeps from one interpretation to the next: the key
// of the inputs it was made on and its three results.  A fit drops it.
const char* const kKept = "_velkor_extraction_";

// Looks the key up before deleting it, since deleting a missing key would raise KeyError; a model
// without a kept extraction passes through unchanged. Fit and extract_model_info both call this
// before they compute anything, so a failure in either leaves no old entry behind.
void drop_kept(handle self) {
    object d = self.attr("__dict__");
    if (PyDict_GetItemString(d.ptr(), kKept) && PyDict_DelItemString(d.ptr(), kKept) != 0) throw nb::python_error();
}

// The inputs of an extraction as one comparable value: the table's shape and
// a digest of its values, the feature names and the feature types; None when
// the table has no numeric form (the extraction is then made every time).
object extraction_key(handle X, handle names, handle types) {
    // Static, so hashlib is looked up on the first call and the reference is reused afterwards.
    static handle blake2b = kit::keep(kit::import_attr("hashlib", "blake2b"));
    try {
        // A table with `iloc` is taken as a DataFrame and converted first. Since everything
        // becomes float64, a DataFrame, an integer array and a float array with equal values lead
        // to the same key.
        object arr = g_np.attr("ascontiguousarray")(nb::hasattr(X, "iloc") ? X.attr("to_numpy")() : object(nb::borrow(X)),
                                                    nb::arg("dtype") = "float64");
        // Hashes the raw bytes, which needs the contiguous array made above. Equality is therefore
        // bitwise: NaNs with the same bits match, while 0.0 and -0.0 differ.
        object digest = blake2b(arr.attr("data").attr("cast")("B"), nb::arg("digest_size") = 32).attr("hexdigest")();
        // Turning the names and types into tuples lets a list and a tuple with the same entries
        // compare equal, and detaches the key from a list the caller may change later.
        auto as_tuple = [](handle v) { return v.is_none() ? object(nb::none()) : object(kit::builtin("tuple")(v)); };
        // The shape has to be part of the key because the digest sees bytes alone: a 2 x 3 and a 3
        // x 2 table holding the same six numbers in order have the same digest.
        return nb::make_tuple(kit::builtin("tuple")(arr.attr("shape")), digest, as_tuple(names), as_tuple(types));
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on to the
        // caller instead of being taken for a table without a numeric form.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

// Puts a one-entry cache in front of the mixin's extraction. The key describes the inputs alone;
// the network's side is covered by fit, which drops the entry. A call with other inputs replaces
// the entry, so alternating between two tables computes each time.
object extract_model_info(handle mixin, Call& c) {
    handle self = c.self();
    // The order fixes the layout of the kept tuple: the key sits at position 0 and results[i] at
    // position i + 1.
    static const char* const results[] = {"velkor_effects_", "velkor_intercept_", "predict_effect"};
    object key = extraction_key(c["X"], c["feature_names"], c["feature_types"]);
    object d = self.attr("__dict__");
    PyObject* kept = PyDict_GetItemString(d.ptr(), kKept);
    // The kept value must be a tuple of the key and three results before its items are read
    // without bounds checks. A None key skips the comparison, so such a table is never matched.
    if (!key.is_none() && kept && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 4) {
        // The comparison has three outcomes: 1 for equal, 0 for different and -1 when it raised,
        // in which case the Python error is passed on.
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(kept, 0), key.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same) {
            // `kept` is a borrowed reference into the very dictionary that setattr writes to, so
            // an owned reference is taken before the attributes are set.
            object k = nb::borrow(kept);
            for (int i = 0; i < 3; ++i) nb::setattr(self, results[i], k[i + 1]);
            return nb::none();
        }
    }
    // Dropped before the computation, so that if the extraction raises, the model does not keep an
    // entry for the former inputs.
    drop_kept(self);
    // Called on the mixin class with self passed explicitly. Calling it through self would find
    // the override defined below and recurse.
    mixin.attr("extract_model_info")(self, c["X"], c["feature_names"], c["feature_types"]);
    // The tuple refers to the same objects as the three attributes, not to copies, so a change
    // made in place to one of them shows up again on the next hit.
    if (!key.is_none())
        d[kKept] = nb::make_tuple(key, self.attr(results[0]), self.attr(results[1]), self.attr(results[2]));
    return nb::none();
}

// Checks the inputs, takes starting splits from stumps, trains on standardised data, converts the
// result to the raw scale and stores it on self. The attributes are set at the very end, so a fit
// that fails on the way leaves the former `net_` in place, though the kept extraction is already
// gone.
object fit(Call& c, bool classifier) {
    handle self = c.self();
    drop_kept(self);
    model::FitInputs in = model::fit_inputs(g_np, c, classifier, "neural-tree", true);
    object X = in.X, y = in.y, w = in.w;
    // A single NaN would make its column's mean NaN, then the whole standardised column, and
    // through the leaves, which use all features, the output of every row.
    if (nb::cast<bool>(kit::builtin("bool")(g_np.attr("isnan")(X).attr("any")())))
        kit::raise(PyExc_ValueError, "X holds missing values; the neural tree needs complete numerical inputs.");
    const size_t n = nb::len(X), p = nb::cast<size_t>(X.attr("shape")[1]);
    long T = as_long(self.attr("n_estimators"), "n_estimators", 1);
    long depth = as_long(self.attr("max_depth"), "max_depth", 1);
    if (depth != 1) kit::raise(PyExc_ValueError, "Only soft trees of depth 1 are built: max_depth must be 1.");
    double temperature = nb::cast<double>(kit::to_float(self.attr("nn_temperature")));
    // The negated comparison refuses NaN, zero and negative values, and isfinite refuses infinity,
    // which would set each gate to one half.
    if (!(temperature > 0) || !std::isfinite(temperature))
        kit::raise(PyExc_ValueError, "nn_temperature must be a positive number.");
    long epochs = as_long(self.attr("max_epochs"), "max_epochs", 1);
    long batch = as_long(self.attr("batch_size"), "batch_size", 1);
    long patience = as_long(self.attr("n_epoch_no_change"), "n_epoch_no_change", 1);
    long seed = as_long(self.attr("random_state"), "random_state", 0);
    double lr = as_double(self.attr("learning_rate"), "learning_rate");
    double val_ratio = as_double(self.attr("val_ratio"), "val_ratio");
    if (val_ratio >= 1) kit::raise(PyExc_ValueError, "val_ratio must be below 1.");
    std::vector<int> mono = monotone_of(self.attr("monotone_constraints"), p);
    nb::list inc, dec, free_cols;
    // Sorts the columns into three lists of positions. With constraints (0, 1, 0, -1), free_cols
    // is [0, 2], inc is [1] and dec is [3].
    for (size_t j = 0; j < p; ++j) {
        if (mono[j] == 1) inc.append(j);
        else if (mono[j] == -1) dec.append(j);
        else free_cols.append(j);
    }

    if (nb::len(free_cols) == 0)
        kit::raise(PyExc_ValueError, "Every feature is monotone-constrained: the neural tree needs a free feature to split on.");
    // Split features and thresholds of boosted stumps on the unconstrained features.
    std::vector<long> feat((size_t) T, 0);
    // One starting threshold per tree, on the raw feature scale, parallel to feat.
    std::vector<double> thr((size_t) T, 0.0);
    {
        // One stump per tree, fitted as a regression for classifiers too. Just the root's feature
        // and threshold are read from each stump; its leaf values are not used, since the linear
        // leaves are trained from random weights.
        object stumps = kit::import_attr("sklearn.ensemble", "GradientBoostingRegressor")(
            nb::arg("n_estimators") = T, nb::arg("max_depth") = 1, nb::arg("learning_rate") = 0.3,
            nb::arg("random_state") = seed);
        object cols = free_cols;
        // The stumps see the free columns alone, which is what keeps a constrained feature out of
        // the gates. Their feature numbers therefore count within Xf, not within X.
        object Xf = X[nb::make_tuple(kit::builtin("slice")(nb::none()), cols)];
        stumps.attr("fit")(Xf, y, nb::arg("sample_weight") = w);
        object ests = stumps.attr("estimators_");
        for (long t = 0; t < T; ++t) {
            object tree = ests[nb::make_tuple(t, 0)].attr("tree_");
            // Node 0 is the root. scikit-learn marks a node without a split by a negative feature
            // number, which happens for instance when the target is constant.
            long f = nb::cast<long>(kit::builtin("int")(tree.attr("feature")[0]));
            if (f < 0) {  // no split found: the median of the first usable column
                feat[t] = nb::cast<long>(cols[0]);
                thr[t] = num(g_np.attr("median")(X[nb::make_tuple(kit::builtin("slice")(nb::none()), feat[t])]));
            } else {
                // Translates the stump's column number back to X: with free_cols = [0, 2, 3], f =
                // 1 means feature 2.
                feat[t] = nb::cast<long>(cols[f]);
                thr[t] = num(tree.attr("threshold")[0]);
            }
        }
    }

    object torch = kit::import("torch");
    object F = kit::import("torch.nn.functional");
    object mu = X.attr("mean")(nb::arg("axis") = 0);
    object sd = X.attr("std")(nb::arg("axis") = 0);
    // A constant column has a deviation of 0. Dividing by 1 instead turns it into a column of
    // zeros rather than NaN.
    sd = g_np.attr("where")(sd.attr("__gt__")(0.0), sd, 1.0);
    double ym = 0.0, ys = 1.0;
    // A classifier's target stays as it is, because its output is a log-odds and has no scale to
    // undo. For regression the mean is weighted by the row weights and the deviation is not; a
    // constant target keeps ys = 1.
    if (!classifier) {
        ym = num(g_np.attr("average")(y, nb::arg("weights") = w));
        ys = num(y.attr("std")());
        if (!(ys > 0)) ys = 1.0;
    }
    // Z feeds the linear leaves. The gates keep using the raw X, because the temperature is given
    // in the units of the features.
    object Z = (X - mu) / sd;
    object yt_all = classifier ? object(y) : object((y - nb::float_(ym)) / nb::float_(ys));

    model::HoldOut held = model::hold_out(g_np, n, val_ratio, seed);
    const size_t n_val = held.n_val;
    object val_idx = held.val_idx, train_idx = held.train_idx;

    object f64 = torch.attr("float64");
    auto tensor = [&](object a) {
        return torch.attr("as_tensor")(g_np.attr("ascontiguousarray")(a), nb::arg("dtype") = f64);
    };
    nb::list feat_list, thr_z0;
    for (long t = 0; t < T; ++t) {
        feat_list.append(feat[t]);
        // The thresholds are trained in standardised units, so one learning rate suits columns of
        // very different scales. A raw threshold of 30 in a column with mean 20 and deviation 5
        // starts at 2, and forward turns it back into 20 + 5 * 2 = 30.
        thr_z0.append((thr[t] - num(mu[nb::int_(feat[t])])) / num(sd[nb::int_(feat[t])]));
    }
    object feat_t = torch.attr("as_tensor")(feat_list, nb::arg("dtype") = torch.attr("int64"));
    // These hold one entry per tree, not per feature. For split features [2, 0, 2] mu_s is (mu[2],
    // mu[0], mu[2]), which lines up with the entries of C.
    object mu_s = tensor(mu[object(feat_list)]), sd_s = tensor(sd[object(feat_list)]);
    // The type is given explicitly because PyTorch turns an empty list into a float tensor, which
    // cannot serve as an index.
    object inc_t = torch.attr("as_tensor")(inc, nb::arg("dtype") = torch.attr("int64"));
    object dec_t = torch.attr("as_tensor")(dec, nb::arg("dtype") = torch.attr("int64"));
    bool constrained = nb::len(inc) + nb::len(dec) > 0;

    // The thread count is a setting of the whole process, so it is saved here and put back on both
    // ways out of the training block.
    object saved_threads = torch.attr("get_num_threads")();
    torch.attr("set_num_threads")(1);
    object Wz, Bz, Cz, Oz;
    long epochs_run = 0;
    try {
        // The starting weights are drawn from this generator rather than PyTorch's global one, so
        // they depend on random_state and leave the caller's random stream alone.
        object gen = torch.attr("Generator")();
        gen.attr("manual_seed")(seed);
        object Xr_tr = tensor(X[train_idx]), Z_tr = tensor(Z[train_idx]), y_tr = tensor(yt_all[train_idx]),
               w_tr = tensor(w[train_idx]);
        object Xr_v = tensor(X[val_idx]), Z_v = tensor(Z[val_idx]), y_v = tensor(yt_all[val_idx]), w_v = tensor(w[val_idx]);
        // Dividing by sqrt(p) keeps a leaf's starting output at a spread of about 0.1 whatever the
        // number of features; with p = 25 each coefficient has a deviation of 0.02.
        double scale = 1.0 / std::sqrt((double) p);
        object W = torch.attr("randn")(p, 2 * T, nb::arg("generator") = gen, nb::arg("dtype") = f64) * nb::float_(0.1 * scale);
        object B = torch.attr("zeros")(2 * T, nb::arg("dtype") = f64);
        object C = torch.attr("as_tensor")(thr_z0, nb::arg("dtype") = f64);
        // Each tree starts with weight 1 / T, so the untrained network is the mean of its trees.
        object O = torch.attr("full")(nb::make_tuple(T), 1.0 / (double) T, nb::arg("dtype") = f64);
        nb::list params;
        // The order W, B, C, O decides what best_state[0] to best_state[3] mean after training.
        // Gradients are switched on here, after the tensors are computed, so that W is a leaf
        // tensor an optimiser accepts and not the result of a tracked product.
        for (object* t : {&W, &B, &C, &O}) {
            t->attr("requires_grad_")();
            params.append(*t);
        }
        object index_all = kit::builtin("slice")(nb::none());
        auto forward = [&](object xr, object z) {
            // Gives a matrix of rows x trees: column t is the raw split feature minus the raw
            // threshold, over the temperature. This has to stay the same formula as the one used
            // for prediction.
            object split = (xr[nb::make_tuple(index_all, feat_t)] - (mu_s + sd_s * C)) / nb::float_(temperature);
            object g = torch.attr("sigmoid")(split);
            // Matches the column layout of W: columns 2t and 2t + 1 become entries (t, 0) and (t,
            // 1), the left and right leaf of tree t.
            object leaves = (z.attr("__matmul__")(W) + B).attr("reshape")(-1, T, 2);
            object zl = leaves[nb::make_tuple(index_all, index_all, 0)], zr = leaves[nb::make_tuple(index_all, index_all, 1)];
            object one = nb::float_(1.0);
            return (((one - g) * zl + g * zr) * O).attr("sum")(1);
        };
        auto loss_of = [&](object out, object target, object weight) {
            return model::weighted_loss(F, classifier, out, target, weight);
        };
        // Puts the parameters back inside the monotone constraints. An increasing feature's
        // coefficients are cut at 0 from below, so -0.3 becomes 0, and a decreasing one's from
        // above. The updates are in place because params and forward refer to these same tensors,
        // and they run under no_grad because PyTorch refuses in-place changes to a leaf tensor
        // that records gradients.
        auto project = [&]() {
            if (!constrained) return;
            with(torch.attr("no_grad")(), [&]() {
                if (nb::len(inc)) W.attr("index_copy_")(0, inc_t, W.attr("index_select")(0, inc_t).attr("clamp")(nb::arg("min") = 0.0));
                if (nb::len(dec)) W.attr("index_copy_")(0, dec_t, W.attr("index_select")(0, dec_t).attr("clamp")(nb::arg("max") = 0.0));
                // The slope in a constrained feature is the sum over trees of the tree weight
                // times a gate-weighted mean of two leaf coefficients. A negative tree weight
                // would flip its sign, so clamping the leaves alone would not be enough.
                O.attr("clamp_")(nb::arg("min") = 0.0);
            });
        };
        // The random starting weights have both signs, so they are projected before training sees
        // them.
        project();
        nb::list best_state;
        // The three callbacks are the loss of a batch of row indices, the projection, and the loss
        // on the hold-out rows. The best weights come back through best_state, in the order of
        // params.
        epochs_run = model::train(
            torch, gen, params, lr, nb::len(train_idx), batch, epochs, n_val, patience,
            [&](object idx) { return loss_of(forward(Xr_tr[idx], Z_tr[idx]), y_tr[idx], w_tr[idx]); }, project,
            [&]() { return num(loss_of(forward(Xr_v, Z_v), y_v, w_v).attr("item")()); }, best_state);
        Wz = to_numpy64(best_state[0]);
        Bz = to_numpy64(best_state[1]);
        Cz = to_numpy64(best_state[2]);
        Oz = to_numpy64(best_state[3]);
    } catch (...) {
        // Restores the thread count when training raises or is interrupted, then passes the same
        // exception on.
        torch.attr("set_num_threads")(saved_threads);
        throw;
    }
    torch.attr("set_num_threads")(saved_threads);

    // Back to the raw feature scale: the leaves' standardisation folded into
    // their coefficients, the thresholds unscaled, a regression target's
    // scale into the leaves and its mean into the heaviest tree's leaves
    // (whose two gates add up to one).
    object Wr = Wz / sd.attr("reshape")(-1, 1);
    // Follows from w * (x - mu) / sd + b. With w = 4, sd = 2, mu = 3 and b = 1 the raw coefficient
    // is 2 and the intercept 1 - 3 * 2 = -5; at x = 5 both forms give 5. It has to use the divided
    // Wr, not Wz.
    object Br = Bz - mu.attr("__matmul__")(Wr);
    object Cr = mu[object(feat_list)] + sd[object(feat_list)] * Cz;
    // Copied because the weights may be edited below, while Oz can share memory with the tensor in
    // best_state.
    object Or = Oz.attr("copy")();
    if (!classifier) {
        Wr = Wr * nb::float_(ys);
        Br = Br * nb::float_(ys);
        // The output layer has no bias, so the target's mean must pass through some tree. The
        // largest absolute weight gives the smallest correction ym / o and avoids dividing by a
        // weight near zero.
        long heavy = nb::cast<long>(kit::builtin("int")(g_np.attr("argmax")(g_np.attr("abs")(Or))));
        double o = num(Or[nb::int_(heavy)]);
        // The largest weight is 0 when all are, so the trained network is constant. The chosen
        // tree gets weight 1 and empty leaves, and with the mean added below the model predicts ym
        // everywhere.
        if (o == 0.0) {
            Or[nb::int_(heavy)] = 1.0;
            o = 1.0;
            Wr[nb::make_tuple(kit::builtin("slice")(nb::none()), kit::builtin("slice")(2 * heavy, 2 * heavy + 2))] = 0.0;
            Br[kit::builtin("slice")(2 * heavy, 2 * heavy + 2)] = 0.0;
        }
        // Both leaves get the same shift, so it does not depend on the gate. With ym = 10 and o =
        // 0.25 each intercept rises by 40, and 0.25 * ((1 - g) * 40 + g * 40) = 10.
        Br[kit::builtin("slice")(2 * heavy, 2 * heavy + 2)] =
            Br[kit::builtin("slice")(2 * heavy, 2 * heavy + 2)] + nb::float_(ym / o);
    }

    object nn = torch.attr("nn");
    // A bare module that serves as a container: it has no forward of its own, and predictions read
    // its tensors through net_of.
    object net = nn.attr("Module")();
    auto param = [&](object a) {
        return nn.attr("Parameter")(torch.attr("as_tensor")(g_np.attr("ascontiguousarray")(a), nb::arg("dtype") = f64),
                                    nb::arg("requires_grad") = false);
    };
    net.attr("w") = param(Wr);
    net.attr("b") = param(Br);
    net.attr("split_threshold") = param(Cr);
    object out_layer = nn.attr("Linear")(T, 1, nb::arg("bias") = false, nb::arg("dtype") = f64);
    // Replaces the weight that Linear initialised itself. The shape is 1 x T, outputs by inputs,
    // and net_of flattens it again.
    out_layer.attr("weight") = param(Or.attr("reshape")(1, -1));
    net.attr("output_layer") = out_layer;
    net.attr("split_feature_indice_list_") = feat_list;

    // Plain namespaces and dictionaries give the trees the nested shape
    // `estimators_[t].tree_[id]`. All trees share one structure: node 1 points to 2 and 3, and the
    // leaves carry -1 for both children. net_of takes the number of trees from this list.
    object ns = kit::import_attr("types", "SimpleNamespace");
    nb::list trees;
    for (long t = 0; t < T; ++t) {
        nb::dict tree;
        for (int id = 1; id <= 3; ++id) {
            nb::dict node;
            node["is_leaf"] = nb::bool_(id != 1);
            node["left_child_id"] = id == 1 ? 2 : -1;
            node["right_child_id"] = id == 1 ? 3 : -1;
            tree[nb::int_(id)] = node;
        }
        trees.append(ns(nb::arg("tree_") = tree));
    }
    nb::setattr(self, "estimator", ns(nb::arg("estimators_") = trees));
    nb::setattr(self, "net_", net);
    nb::setattr(self, "mono_increasing_list_index_", inc);
    nb::setattr(self, "mono_decreasing_list_index_", dec);
    nb::setattr(self, "n_features_in_", nb::int_(p));
    nb::setattr(self, "n_iter_", nb::int_(epochs_run));
    nb::setattr(self, "is_fitted_", nb::bool_(true));
    return nb::borrow(self);
}

// These defaults are repeated as text in kParamsDoc, so the two have to be changed together.
kit::Params init_params() {
    return {arg("self"),
            arg("name", nullptr).ann("str"),
            arg("n_estimators", 20),
            arg("max_depth", 1),
            arg("nn_temperature", 0.1),
            arg("max_epochs", 100),
            arg("learning_rate", 0.01),
            arg("batch_size", 500),
            arg("val_ratio", 0.2),
            arg("n_epoch_no_change", 10),
            arg("monotone_constraints", nullptr),
            arg("random_state", 0)};
}

// Builds either class from the same functions; the flag selects the texts and is passed on to
// fitting and prediction. The base classes are looked up on the module, so they must be set there
// before this runs.
void define(nb::module_& m, const char* name, const char* mixin, const char* base, bool classifier) {
    std::string doc = std::string(classifier ? "A neural-tree classifier (two classes) trained with PyTorch on the CPU.\n\n"
                                             : "A neural-tree regressor trained with PyTorch on the CPU.\n\n") +
                      "A network of soft depth-one trees with linear leaves; tree t sends a row right with\n"
                      "the gate sigmoid((x_s - threshold_t) / nn_temperature) and weighs its leaves' linear\n"
                      "models by the gates; an output layer without a bias adds the trees up" +
                      (classifier ? " (the log-odds of the\nsecond class)" : "") +
                      ".  `interpret` decomposes the model into spline main effects and\n"
                      "purified pairwise interactions.\n\n" + kParamsDoc;
    kit::ClassBuilder b(m, name, {m.attr(mixin), m.attr(base), m.attr("FANOVATreeInterpretBase")}, doc.c_str());
    model::define_init(b, init_params(), kParamNames);
    model::define_fit(b, classifier, fit, "Train the neural tree.", "Numerical input features, without missing values.",
                      "Per-row weights of the loss.");
    model::define_network_predict(b, g_np, classifier, raw_output);
    // Captured by value in the lambda below, so the mixin class stays referenced for as long as
    // the method exists.
    object anova = m.attr("FANOVATreeInterpretBase");
    b.method("extract_model_info", {arg("self"), arg("X"), arg("feature_names"), arg("feature_types")},
             [anova](Call& c) { return extract_model_info(anova, c); },
             "Extract the tree information as functional ANOVA format.\n\n"
             "The decomposition (its monotone splines are fitted by a constrained optimisation) is kept on the\n"
             "model until the next `fit`: a later call on the same X, feature names and types sets the kept\n"
             "`velkor_effects_`, `velkor_intercept_` and `predict_effect` again instead of computing them anew.\n\n"
             "Parameters\n----------\n"
             "X : np.ndarray\n    Feature table.\n"
             "feature_names : list of str\n    Names of the columns of X.\n"
             "feature_types : list of str\n    Types of the columns of X.");
    b.finish();
}

}  // namespace

VELKOR_MODULE(nn_tree, m) {
    // The order matters: define hands g_np to the prediction methods and reads the base classes
    // from m, so NumPy, the imported bases and FANOVATreeInterpretBase have to be in place first.
    g_np = kit::keep(kit::import("numpy"));
    model::import_bases(m);
    m.attr("FANOVATreeInterpretBase") =
        kit::import_attr("velkor.models.wrappers.builtin.anova_model_base", "FANOVATreeInterpretBase");
    define(m, "VkNnTreeRegressor", "RegressorMixin", "ModelBaseRegressor", false);
    define(m, "VkNnTreeClassifier", "ClassifierMixin", "ModelBaseClassifier", true);
}
