// Functional-ANOVA extractor of neural-tree models (soft depth-one trees
// with linear leaves).  The linear-leaf base's fit runs the three steps:
// the soft trees become leaf records weighted by the output layer; the
// leaves of each split feature are spread over the pairs (split feature,
// other feature) as raw interactions; each raw interaction is purified by a
// two-feature B-spline surrogate fitted at pseudo-inputs, whose centred curves
// become main-effect components and whose residual is the purified
// interaction.  Soft gates, spline bases and their sums run in the core.
#include "../../extract_common.h"

#include <velkor/core/soft_tree.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace fv = velkor::fanova;
namespace core = velkor::core;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Borrowed handle to this extension module, set first thing in the module initialiser. The
// functions reach their helpers and constants through it, so none of them may run before that
// assignment.
handle g_mod;

// Looked up by name at call time rather than cached, so an attribute replaced on the module takes
// effect at the next call.
object mod_attr(const char* name) { return g_mod.attr(name); }

// The (key, value) pairs of a mapping, through its `items` (a record that is
// not a mapping fails with the interpreter's attribute error).
object items_of(handle mapping) { return mapping.attr("items")(); }

// PyObject_Call returns a new reference, which steal takes over without another increment, or null
// with an interpreter error pending, which python_error picks up and carries through the C++
// frames.
object call_kw(handle fn, handle kw) {
    PyObject* r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// fn(inputs=rows, **set): the set's keys become keywords beside the rows.
object spread(handle fn, handle rows, handle set) {
    // The rows go in first, so a set that itself carries "inputs" meets the duplicate check below
    // instead of silently replacing them.
    nb::dict kw;
    kw["inputs"] = rows;
    for (handle kv : items_of(set)) {
        object k = kv[0], v = kv[1];
        // A plain dict assignment would overwrite the earlier value; the check gives the TypeError
        // that Python raises for f(inputs=a, **{"inputs": b}).
        if (kw.contains(k))
            kit::raise(PyExc_TypeError, kit::str_of(fn.attr("__name__")) + "() got multiple values for keyword argument '" +
                                            kit::str_of(k) + "'");
        kw[k] = v;
    }
    return call_kw(fn, kw);
}

kit::Matrix<double> rows_of(handle X) { return fv::table_of(X); }

// Gives a flat, contiguous float64 vector whatever the shape: a scalar becomes one entry, and an n
// x 1 table such as intercept_all becomes n entries.
object float_vec(handle v) {
    return fv::np().attr("ascontiguousarray")(fv::np().attr("asarray")(v, nb::arg("dtype") = "float64").attr("reshape")(-1));
}

kit::FunctionDef fdef_for(const char* name, kit::Params params) {
    kit::FunctionDef f;
    f.name = name;
    f.params = std::move(params);
    return f;
}

// Goes through Python's int(), so numpy integers and numeric strings are accepted and a float is
// truncated towards zero: 2.0 and 2.9 both give 2.
long index_of(handle v) { return nb::cast<long>(kit::builtin("int")(v)); }

// ------------------------------------------------------------ evaluation

object pred_func_nn_tree(Call& c) {
    // Evaluates one raw keyword set. All shape and range checks come before the core call, which
    // receives bare pointers and sizes and runs without the interpreter lock. The same feature may
    // stand twice in fidx; the one-feature case of leaf_rearrangement relies on that.
    kit::Matrix<double> M = rows_of(c["inputs"]);
    object f = kit::builtin("list")(c["fidx"]);
    if (nb::len(f) != 2) kit::raise(PyExc_ValueError, "fidx must hold the two features of the pair.");
    long a = index_of(f[0]), b = index_of(f[1]), s = index_of(c["split_fidx"]);
    // The indices are cast to size_t for the core call, where a negative one would become a huge
    // offset, so they are checked against the column count while still signed.
    for (long j : {a, b, s}) fv::check_column(j, M.cols);
    handle split = c["split_all"];
    object lower, upper;
    // A data frame, as leaf_rearrangement builds it, is read by column name, so its column order
    // does not matter. Another input is read by position as (lower, upper) rows: the flat list
    // [-inf, 0.5, 0.5, inf] becomes two leaves.
    if (nb::hasattr(split, "iloc")) {
        lower = float_vec(split["lower"]);
        upper = float_vec(split["upper"]);
    } else {
        object arr = fv::np().attr("asarray")(split, nb::arg("dtype") = "float64").attr("reshape")(-1, 2);
        lower = float_vec(arr[nb::make_tuple(kit::builtin("slice")(nb::none()), 0)]);
        upper = float_vec(arr[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)]);
    }
    object coef = fv::np().attr("ascontiguousarray")(fv::np().attr("asarray")(c["coef_all"], nb::arg("dtype") = "float64"));
    // A one-dimensional coefficient vector is taken as the single row of a one-leaf set.
    if (nb::cast<int>(coef.attr("ndim")) == 1) coef = coef.attr("reshape")(1, -1);
    kit::Matrix<double> C = kit::matrix<double>(coef);
    object icpt = float_vec(c["intercept_all"]);
    auto lo = fv::floats(lower), hi = fv::floats(upper), B = fv::floats(icpt);
    const size_t leaves = C.rows;
    if (lo.size != leaves || hi.size != leaves || B.size != leaves)
        kit::raise(PyExc_ValueError, "split_all, coef_all and intercept_all must hold one row per leaf.");
    // Coefficient rows span every input column, not just the pair's two, so that a and b index the
    // rows of inputs and the coefficient table alike.
    if (C.cols != M.cols)
        kit::raise(PyExc_ValueError, "coef_all has " + std::to_string(C.cols) + " coefficients per leaf; inputs have " +
                                         std::to_string(M.cols) + " columns.");
    // A depth-one split leaves one side open: (-inf, 0.5) and (0.5, inf) pass, while (0.2, 0.5) is
    // refused because it would need two gates.
    for (size_t l = 0; l < leaves; ++l)
        if (lo.data[l] != -fv::inf() && hi.data[l] != fv::inf())
            kit::raise(PyExc_ValueError, "A leaf bounded on both sides has no soft gate: only depth-one trees are served.");
    double temperature = fv::to_double(c["temperature"]);
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(temperature > 0)) kit::raise(PyExc_ValueError, "The temperature must be positive.");
    object dl = kit::builtin("list")(c["denominator_list"]);
    if (nb::len(dl) != 3) kit::raise(PyExc_ValueError, "denominator_list must hold three divisors.");
    double d[3];
    // The divisors follow the order of fidx: the first feature's term, the second feature's term,
    // then the intercept.
    for (int k = 0; k < 3; ++k) d[k] = fv::to_double(dl[k]);
    std::vector<double> out(M.rows);
    {
        // The lock is released in a block of its own, since to_numpy below creates a Python object
        // and must have the lock back. Inside the block just raw pointers and plain numbers are
        // used.
        kit::nogil release;
        core::soft_tree_pair(M.data, M.rows, M.cols, (size_t) a, (size_t) b, (size_t) s, lo.data, hi.data, C.data, B.data,
                             leaves, temperature, d, out.data());
    }
    return kit::to_numpy(std::move(out));
}

// The B-spline basis of column j of the rows (n x k).
std::vector<double> basis_of(const kit::Matrix<double>& M, long j, long degree, handle knot_vector, size_t& k) {
    // Column j is read in place from the row-major table: the core gets the address of its first
    // entry and the column count as stride. The number of basis columns goes back to the caller
    // through k, which sizes and checks the coefficients with it.
    fv::check_column(j, M.cols);
    object kv = float_vec(knot_vector);
    auto knots = fv::floats(kv);
    // The sign test comes first, because a negative degree cast to size_t would wrap round. At
    // least degree + 2 knots guarantees one basis column or more.
    if (degree < 0 || knots.size < (size_t) degree + 2)
        kit::raise(PyExc_ValueError, "The knot vector needs at least degree + 2 knots.");
    // Equal neighbours are allowed, as the repeated boundary knots need them; the negated
    // comparison also turns away NaN.
    for (size_t i = 1; i < knots.size; ++i)
        if (!(knots.data[i] >= knots.data[i - 1])) kit::raise(PyExc_ValueError, "The knots must not decrease.");
    // With the 16 knots and degree 2 that effects_purification uses, k = 16 - 2 - 1 = 13 columns.
    k = knots.size - (size_t) degree - 1;
    std::vector<double> out(M.rows * k);
    // Declared after kv, so on return it is destroyed first: the lock is held again before kv
    // drops its Python reference.
    kit::nogil release;
    core::bspline_basis(M.data + j, M.rows, M.cols, knots.data, knots.size, (int) degree, out.data());
    return out;
}

// Adds basis * coef plus a constant to out instead of overwriting it, which lets callers stack
// several curves. The row count is taken from out; basis must hold that many rows of k values, row
// after row, and coef at least k entries. Despite its name, scale_shift is purely additive.
void add_product(const std::vector<double>& basis, size_t k, const double* coef, double scale_shift,
                 std::vector<double>& out) {
    const size_t n = out.size();
    for (size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (size_t c = 0; c < k; ++c) v += basis[i * k + c] * coef[c];
        out[i] += v + scale_shift;
    }
}

// Value of one centred spline component: the curve at column fidx minus the stored mean, which
// effects_purification took over its pseudo-inputs.
object predict_func_1d_gam(Call& c) {
    kit::Matrix<double> M = rows_of(c["inputs"]);
    long degree = index_of(c["degree"]);
    size_t k = 0;
    std::vector<double> basis = basis_of(M, index_of(c["fidx"]), degree, c["knot_vector"], k);
    object coef = float_vec(c["coef"]);
    auto cf_ = fv::floats(coef);
    // add_product reads k coefficients without a bounds check, so the lengths must agree before it
    // is called.
    if (cf_.size != k)
        kit::raise(PyExc_ValueError, "coef has " + std::to_string(cf_.size) + " entries; the basis has " +
                                         std::to_string(k) + " columns.");
    std::vector<double> out(M.rows, 0.0);
    add_product(basis, k, cf_.data, -fv::to_double(c["mean"]), out);
    return kit::to_numpy(std::move(out));
}

// Residual of a purified pair: the sum of its raw soft-tree sets minus the fitted surrogate, that
// is the surrogate's intercept and both uncentred curves. The means are not removed here because
// effects_purification moves them into the model's intercept.
object predict_func_2d_gam(Call& c) {
    handle self = c.self();
    object inputs = nb::borrow(c["inputs"]);
    kit::Matrix<double> M = rows_of(inputs);
    std::vector<double> out(M.rows, 0.0);
    // Fetched from the instance, so an override of the raw evaluator in a subclass is honoured
    // here too.
    object raw_fn = self.attr("_pred_func_nn_tree");
    for (handle set : c["func_kwargs_nn_tree"]) {
        auto v = fv::floats(float_vec(spread(raw_fn, inputs, set)));
        for (size_t i = 0; i < M.rows; ++i) out[i] += v.data[i];
    }
    object f = kit::builtin("list")(c["fidx"]);
    long degree = index_of(c["degree"]);
    size_t k1 = 0, k2 = 0;
    std::vector<double> b1 = basis_of(M, index_of(f[0]), degree, c["knot_vector1"], k1);
    std::vector<double> b2 = basis_of(M, index_of(f[1]), degree, c["knot_vector2"], k2);
    object coef = float_vec(c["coef"]);
    auto cf_ = fv::floats(coef);
    // coef holds the first feature's k1 entries followed by the second's k2, without the
    // intercept. With 13 columns each it must have 26 entries, and the second curve starts at
    // entry 13.
    if (cf_.size != k1 + k2)
        kit::raise(PyExc_ValueError, "coef has " + std::to_string(cf_.size) + " entries; the two bases have " +
                                         std::to_string(k1 + k2) + " columns.");
    std::vector<double> surrogate(M.rows, 0.0);
    // The intercept belongs to the surrogate as a whole, so it is added with the first curve and
    // the second gets a shift of zero.
    add_product(b1, k1, cf_.data, fv::to_double(c["intercept"]), surrogate);
    add_product(b2, k2, cf_.data + k1, 0.0, surrogate);
    for (size_t i = 0; i < M.rows; ++i) out[i] -= surrogate[i];
    return kit::to_numpy(std::move(out));
}

// A record's value at the rows: the sum over its keyword sets, raw soft-tree
// sets (they carry "split_fidx") by the soft-tree evaluator, spline
// components by the spline evaluator; a purified interaction by its set.
void add_record(handle self, handle rec, handle X, bool purified, std::vector<double>& out) {
    // The record's shape decides the route: after purification a pair holds one "func_kwargs"
    // dict, while main effects and unpurified pairs hold a "func_kwargs_list" whose values add up.
    // The result is added to out, so the caller sets the starting value.
    std::vector<long> f = fv::record_fidx(rec);
    auto add = [&](object v) {
        auto col = fv::floats(float_vec(v));
        if (col.size != out.size()) kit::raise(PyExc_ValueError, "An effect gave a value count unlike the rows'.");
        for (size_t i = 0; i < out.size(); ++i) out[i] += col.data[i];
    };
    // One call covers the whole pair, since its raw sets are nested in func_kwargs and summed by
    // the two-feature evaluator.
    if (purified && f.size() == 2) {
        add(spread(self.attr("_predict_func_2d_gam"), X, rec["func_kwargs"]));
        return;
    }
    // Under purification a record of neither one nor two features contributes nothing.
    if (purified && f.size() != 1) return;
    for (handle set : rec["func_kwargs_list"]) {
        // On a dict this tests the keys. A result of -1 means that the test itself raised, so the
        // pending error is passed on.
        int has = PySequence_Contains(set.ptr(), nb::str("split_fidx").ptr());
        if (has < 0) throw nb::python_error();
        // The key has to be examined set by set: a one-feature model's main effect is still a raw
        // soft-tree set after purification, because there was no pair to purify, and it must not
        // reach the spline evaluator.
        bool raw = !purified || has == 1;
        add(spread(self.attr(raw ? "_pred_func_nn_tree" : "_predict_func_1d_gam"), X, set));
    }
}

bool purified_of(handle self) { return nb::cast<bool>(kit::builtin("bool")(self.attr("purification"))); }

// Looks for the record whose feature tuple equals the request and returns its values alone,
// without the intercept. Order counts: pairs are stored ascending, so (0, 2) finds a pair that (2,
// 0) does not.
object predict_effect(Call& c) {
    handle self = c.self();
    object fidx = nb::borrow(c["fidx"]);
    // Stored indices are compared as tuples, so 3 becomes (3,) and [0, 2] becomes (0, 2). Booleans
    // also count as integers in Python and are kept out of the first branch, so that True does not
    // stand for feature 1.
    if (PyIndex_Check(fidx.ptr()) && !PyBool_Check(fidx.ptr()))
        fidx = nb::make_tuple(nb::steal(PyNumber_Index(fidx.ptr())));
    else if (PyList_Check(fidx.ptr()))
        fidx = kit::builtin("tuple")(fidx);
    object X = nb::borrow(c["X"]);
    size_t n = nb::cast<size_t>(fv::np().attr("shape")(X)[0]);
    std::vector<double> out(n, 0.0);
    bool purified = purified_of(self);
    for (handle kg : items_of(self.attr("effects_"))) {
        for (handle nr : items_of(kg[1])) {
            object rec = nr[1];
            object f = kit::builtin("tuple")(rec["fidx"]);
            if (!fidx.equal(f)) continue;
            add_record(self, rec, X, purified, out);
            return kit::to_numpy(std::move(out));
        }
    }
    // No record matched: the effect is zero at every row, not an error.
    return kit::to_numpy(std::move(out));
}

// Starts each row at intercept_ and adds every record. After purification this gives the raw sum
// back, because what is taken out of a pair reappears in the main effects and the intercept.
object predict_raw_effects(Call& c) {
    handle self = c.self();
    object X = nb::borrow(c["X"]);
    size_t n = nb::cast<size_t>(fv::np().attr("shape")(X)[0]);
    std::vector<double> out(n, fv::to_double(self.attr("intercept_")));
    bool purified = purified_of(self);
    for (handle kg : items_of(self.attr("effects_"))) {
        for (handle nr : items_of(kg[1])) {
            add_record(self, nr[1], X, purified, out);
        }
    }
    return kit::to_numpy(std::move(out));
}

// ------------------------------------------------------------ fit steps

object to_array(handle tensor, bool detach_first) {
    // A tensor that requires gradients or lives on another device refuses numpy(), so both calls
    // are needed; the flag just chooses their order.
    object t = detach_first ? object(tensor.attr("detach")().attr("cpu")()) : object(tensor.attr("cpu")().attr("detach")());
    return t.attr("numpy")();
}

// Rebuilds each soft tree as a three-node table (root, left leaf, right leaf) and lets the tree
// walker turn it into leaf records. Threshold and split feature come from the network, not from
// the initial estimator, which supplies just the node structure.
object leaf_flatting(Call& c) {
    handle self = c.self();
    object np = nb::borrow(fv::np());
    object model = self.attr("model");
    object net = model.attr("net_");
    object weights = to_array(net.attr("output_layer").attr("weight"), true).attr("ravel")();
    object w = to_array(net.attr("w"), false);
    object b = to_array(net.attr("b"), false);
    object thr = to_array(net.attr("split_threshold"), false);
    object feats = net.attr("split_feature_indice_list_");
    long p = index_of(self.attr("n_features_in_"));
    object all = kit::builtin("slice")(nb::none());
    nb::list out;
    object walker = mod_attr("search_nodes_glmtree");
    // Position of the tree among the estimators. It also selects the tree's threshold, split
    // feature, output weight and pair of leaf columns, so the estimators must be visited in their
    // stored order.
    long t = 0;
    for (handle est : model.attr("estimator").attr("estimators_")) {
        object tree = est.attr("tree_");
        // tree_ may be a mapping from id to node or a plain sequence of nodes; both are walked in
        // their own order.
        object nodes = nb::hasattr(tree, "values") ? object(tree.attr("values")()) : object(nb::borrow(tree));
        // Each tree owns two neighbouring columns of w, one for each leaf: tree 3 takes columns 6
        // and 7.
        object cols = w[nb::make_tuple(all, kit::builtin("slice")(2 * t, 2 * (t + 1)))];
        // The zero column stands for the root, which has no linear model. After the transpose the
        // table is 3 x p, so a node's row number equals its position in the other lists.
        object coef = np.attr("hstack")(nb::make_tuple(np.attr("zeros")(nb::make_tuple(p, 1)), cols)).attr("T");
        object icpt = np.attr("concatenate")(
            nb::make_tuple(np.attr("zeros")(1), b[kit::builtin("slice")(2 * t, 2 * (t + 1))]));
        // These lists run parallel, one entry for each node. The two leaves have neither threshold
        // nor feature and take the filler -2.
        nb::list threshold, feature, left, right;
        threshold.append(thr[nb::int_(t)]);
        threshold.append(-2);
        threshold.append(-2);
        feature.append(feats[nb::int_(t)]);
        feature.append(-2);
        feature.append(-2);
        for (handle node : nodes) {
            bool leaf = nb::cast<bool>(kit::builtin("bool")(node["is_leaf"]));
            // The estimator's node ids are one higher than positions in the table: children 2 and
            // 3 become rows 1 and 2.
            left.append(leaf ? nb::int_(-2) : object(node["left_child_id"] - nb::int_(1)));
            right.append(leaf ? nb::int_(-2) : object(node["right_child_id"] - nb::int_(1)));
        }
        nb::dict table;
        table["coef"] = coef;
        table["intercept"] = icpt;
        table["threshold"] = threshold;
        table["feature"] = feature;
        table["children_left"] = left;
        table["children_right"] = right;
        // The walk starts at the root with an empty rule, and the tree's output-layer weight is
        // passed as lr.
        object recs = walker(nb::arg("tree") = table, nb::arg("node_id") = 0, nb::arg("rule") = nb::dict(),
                             nb::arg("lr") = weights[nb::int_(t)]);
        for (handle r : recs) out.append(r);
        ++t;
    }
    return nb::make_tuple(out, 0);
}

// Groups the leaves by split feature, then spreads each group over the pairs containing that
// feature. The divisors are chosen so that the sum over the pairs gives the group's full output
// again. The results are written into effects_, which effects_purification reads next.
object leaf_rearrangement(Call& c) {
    handle self = c.self();
    object leaves = self.attr("leaf_nodes_");
    // With no leaves the method returns before touching effects_.
    if (nb::len(leaves) == 0) return nb::none();
    object pd = kit::import("pandas");
    long n = index_of(self.attr("n_features_in_"));
    object names = self.attr("feature_names");
    object temperature = self.attr("model").attr("nn_temperature");
    // Each leaf's split keys, padded with "none" and sorted; the distinct rows in order.
    std::vector<std::pair<std::string, std::string>> rows;
    for (handle leaf : leaves) {
        std::vector<std::string> keys;
        // The key of a depth-one leaf must end up first, since row.first is read as the split
        // feature further down. A numeric key such as "3" does, because digits sort ahead of the
        // letters of "none".
        for (handle k : leaf["splits"]) keys.push_back(kit::str_of(k));
        while (keys.size() < 2) keys.push_back("none");
        std::sort(keys.begin(), keys.end());
        rows.push_back({keys[0], keys[1]});
    }
    std::vector<std::pair<std::string, std::string>> distinct = rows;
    // The sort puts equal rows side by side, which unique needs to drop all repeats. It compares
    // text, so a key "10" would come before "2".
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    struct Group {
        object name;
        long s;
        nb::dict d;
    };
    std::vector<Group> groups;
    for (const auto& row : distinct) {
        long s = fv::key_index(nb::str(row.first.c_str()));
        object gname = names[nb::int_(s)];
        nb::list splits, coefs, icpts;
        // Leaves are gathered in their original order, and the three lists grow together, so row m
        // of the bounds, coefficients and intercepts describes the same leaf.
        for (size_t l = 0; l < rows.size(); ++l) {
            if (rows[l] != row) continue;
            handle leaf = leaves[nb::int_(l)];
            splits.append(leaf["splits"][row.first.c_str()]);
            coefs.append(float_vec(leaf["coef"]));
            icpts.append(leaf["intercept"]);
        }
        nb::list cols;
        cols.append("lower");
        cols.append("upper");
        nb::dict g;
        g["fidx"] = nb::int_(s);
        g["split_all"] = pd.attr("DataFrame")(splits)[cols];
        g["coef_all"] = pd.attr("DataFrame")(fv::np().attr("vstack")(coefs));
        g["intercept_all"] = pd.attr("DataFrame")(fv::np().attr("asarray")(icpts, nb::arg("dtype") = "float64").attr("reshape")(-1, 1));
        g["temperature"] = temperature;
        // Behaves like assignment to an ordered dict: a later group with an equal name takes over
        // the earlier one's slot and keeps its place in the order.
        bool replaced = false;
        for (Group& old : groups)
            if (old.name.equal(gname)) {
                old = {gname, s, g};
                replaced = true;
            }
        if (!replaced) groups.push_back({gname, s, g});
    }
    nb::dict mains, pairs;
    // Builds the keyword set for _pred_func_nn_tree, so the keys must match that method's
    // parameter names. The tables are shared by reference among all pairs of a group; changing one
    // in place would change every pair.
    auto raw_set = [](const nb::dict& g, nb::list pair, long s, nb::list den) {
        nb::dict set;
        set["fidx"] = pair;
        set["split_fidx"] = nb::int_(s);
        set["split_all"] = g["split_all"];
        set["coef_all"] = g["coef_all"];
        set["intercept_all"] = g["intercept_all"];
        set["temperature"] = g["temperature"];
        set["denominator_list"] = den;
        return set;
    };
    for (const Group& g : groups) {
        long s = g.s;
        if (n == 1) {
            // One feature: no pair to share the group with, so the group's whole
            // output is the feature's main effect, (C_s x_s) / 2 twice plus B.
            nb::list pair, den;
            pair.append(s);
            pair.append(s);
            den.append(2);
            den.append(2);
            den.append(1);
            object name = names[nb::int_(s)];
            if (!mains.contains(name)) {
                nb::dict rec;
                nb::list f;
                f.append(s);
                rec["fidx"] = f;
                rec["func_kwargs_list"] = nb::list();
                mains[name] = rec;
            }
            nb::borrow<nb::list>(mains[name]["func_kwargs_list"]).append(raw_set(g.d, pair, s, den));
            continue;
        }
        for (long i = 0; i < n; ++i) {
            if (i == s) continue;
            nb::list den, pair;
            // The split feature's own term and the intercept recur in all n - 1 pairs and are
            // shared out; the other feature's term occurs in one pair and gets divisor 1 below.
            // With n = 4, s = 1 and i = 3 the divisors are [3, 1, 3], so over the three pairs the
            // split feature's term adds up as 3 * 1/3.
            den.append(n - 1);
            den.append(n - 1);
            den.append(n - 1);
            // Pairs are kept in ascending order, so the group of feature 1 with i = 3 and the
            // group of feature 3 with i = 1 land in the same record (1, 3). The unit divisor goes
            // to the side of the feature that is not split.
            if (s < i) {
                pair.append(s);
                pair.append(i);
                den[1] = nb::int_(1);
            } else {
                pair.append(i);
                pair.append(s);
                den[0] = nb::int_(1);
            }
            object name = fv::pair_name(names, index_of(pair[0]), index_of(pair[1]));
            nb::dict set = raw_set(g.d, pair, s, den);
            if (!pairs.contains(name)) {
                nb::dict rec;
                rec["fidx"] = pair;
                nb::list sets;
                sets.append(set);
                rec["func_kwargs_list"] = sets;
                pairs[name] = rec;
            } else {
                // The borrowed list is the one stored in the record, so the append reaches the
                // record directly.
                nb::borrow<nb::list>(pairs[name]["func_kwargs_list"]).append(set);
            }
        }
    }
    object effect_name = mod_attr("EFFECT_NAME");
    object effects = self.attr("effects_");
    // Entry 1 of EFFECT_NAME keys the main effects and entry 2 the pairs. The dict is updated in
    // place, and its other keys stay as they are.
    effects[effect_name[1]] = mains;
    effects[effect_name[2]] = pairs;
    return nb::none();
}

// ------------------------------------------------------------ purification

object fit_bspline_with_constraint(Call& c) {
    // Minimises the squared error plus alpha times the squared spline coefficients over one vector
    // beta, laid out as intercept, coefficients of basis1, coefficients of basis2. The objective,
    // the constraints and the final split all depend on this layout.
    object np = nb::borrow(fv::np());
    object minimize = kit::import_attr("scipy.optimize", "minimize");
    object b1 = np.attr("asarray")(c["basis1"], nb::arg("dtype") = "float64");
    object b2 = np.attr("asarray")(c["basis2"], nb::arg("dtype") = "float64");
    object y = np.attr("asarray")(c["pseudo_response"], nb::arg("dtype") = "float64");
    object ones = np.attr("ones")(nb::make_tuple(b1.attr("shape")[0], 1));
    object basis = np.attr("hstack")(nb::make_tuple(ones, b1, b2));
    double alpha = fv::to_double(c["alpha"]);
    object objective = kit::function(
        fdef_for("objective", {arg("beta")}),
        [basis, y, alpha, np](Call& k) -> object {
            object beta = np.attr("asarray")(k["beta"], nb::arg("dtype") = "float64");
            object resid = basis.attr("__matmul__")(beta) - y;
            double v = fv::to_double(np.attr("sum")(resid * resid));
            // The slice from 1 leaves the intercept out of the penalty, so a constant shift of the
            // response costs nothing.
            double pen = fv::to_double(np.attr("sum")(beta[kit::builtin("slice")(1, nb::none())].attr("__pow__")(2)));
            return nb::float_(v + alpha * pen);
        });
    long n1 = nb::cast<long>(b1.attr("shape")[1]), n2 = nb::cast<long>(b2.attr("shape")[1]);
    nb::list constraints;
    // Adds one inequality for each pair of neighbouring coefficients, count - 1 in total. Ordered
    // coefficients are enough to make a B-spline curve monotone, so the curve itself need not be
    // tested at points.
    auto add = [&](long offset, int sign, long count) {
        for (long i = 0; i + 1 < count; ++i) {
            // The index is bound as a default argument because the solver passes beta alone; each
            // function thus keeps its own i.
            object fn = kit::function(fdef_for("constraint", {arg("beta"), arg("i", i)}),
                                      [offset, sign](Call& k) -> object {
                                          long j = index_of(k["i"]);
                                          object beta = nb::borrow(k["beta"]);
                                          // The extra 1 skips the intercept. For the second basis
                                          // with n1 = 13, i = 0 compares beta[14] and beta[15].
                                          double lo = fv::to_double(beta[nb::int_(offset + j + 1)]);
                                          double hi = fv::to_double(beta[nb::int_(offset + j + 2)]);
                                          // SciPy keeps an "ineq" function non-negative, so the
                                          // difference is turned round for a decreasing feature.
                                          return nb::float_(sign > 0 ? hi - lo : lo - hi);
                                      });
            nb::dict con;
            con["type"] = "ineq";
            con["fun"] = fn;
            constraints.append(con);
        }
    };
    // Values other than 1 and -1, None included, leave the feature unconstrained.
    auto code = [](handle v) -> int {
        if (v.is_none()) return 0;
        if (v.equal(nb::int_(1))) return 1;
        if (v.equal(nb::int_(-1))) return -1;
        return 0;
    };
    int m1 = code(c["monotonic1"]), m2 = code(c["monotonic2"]);
    if (m1) add(0, m1, n1);
    if (m2) add(n1, m2, n2);
    // All zeros satisfies every ordering constraint with equality, so the solver starts from a
    // feasible point.
    object guess = np.attr("zeros")(nb::cast<long>(basis.attr("shape")[1]));
    object res = minimize(objective, guess, nb::arg("constraints") = constraints);
    // A solver that stops without success raises an error instead of handing back a partial fit.
    if (!nb::cast<bool>(kit::builtin("bool")(res.attr("success")))) {
        PyErr_SetObject(PyExc_RuntimeError, nb::make_tuple("Optimization failed:", res.attr("message")).ptr());
        throw nb::python_error();
    }
    object x = res.attr("x");
    (void) n2;
    return nb::make_tuple(x[nb::int_(0)], x[kit::builtin("slice")(1, nb::none())]);
}

object effects_purification(Call& c) {
    // Fits an additive surrogate to each raw pair at random pseudo-inputs and splits the pair into
    // two centred curves, a residual and a constant. The split is exact at every row: a raw value
    // 5 with intercept 1, curves 2.5 and 0.5 and means 2 and 0.2 gives residual 1, main effects
    // 0.5 and 0.3 and constant 3.2, again 5 in total.
    handle self = c.self();
    object np = nb::borrow(fv::np());
    object random = np.attr("random");
    // Resets numpy's global generator, so repeated runs draw the same pseudo-inputs. The columns
    // are drawn in feature order from that one stream; reordering or adding draws changes the
    // fitted curves.
    random.attr("seed")(0);
    long p = index_of(self.attr("n_features_in_"));
    long size = index_of(self.attr("sample_size"));
    object types = self.attr("feature_types"), lo = self.attr("min_"), hi = self.attr("max_"), uniq = self.attr("unique_");
    object categorical = mod_attr("CATEGORICAL");
    nb::list columns;
    for (long i = 0; i < p; ++i) {
        // Continuous features are drawn uniformly between their minimum and maximum, categorical
        // ones from their observed values, so no category code is made up.
        if (!types[nb::int_(i)].equal(categorical))
            columns.append(random.attr("uniform")(lo[nb::int_(i)], hi[nb::int_(i)], size));
        else
            columns.append(random.attr("choice")(uniq[nb::int_(i)], size));
    }
    // column_stack fails on an empty list, so a model without features gets an empty table with
    // the right number of rows.
    object X = p ? object(np.attr("column_stack")(columns).attr("astype")("float64"))
                 : object(np.attr("zeros")(nb::make_tuple(size, 0)));
    object effect_name = mod_attr("EFFECT_NAME");
    object effects = self.attr("effects_");
    object main_key = effect_name[1], pair_key = effect_name[2];
    object old_pairs = effects[pair_key];
    // Built aside and stored at the end, so a failure leaves the raw records
    // and the intercept as they were.
    nb::dict mains, pairs;
    // Copies the mapping but not its records, which are still the ones in effects_. Existing main
    // effects, such as those of a one-feature model, are carried over this way.
    for (handle nr : items_of(effects[main_key])) mains[nr[0]] = nr[1];
    object feature_names = self.attr("feature_names");
    object model = self.attr("model");
    object inc = model.attr("mono_increasing_list_index_"), dec = model.attr("mono_decreasing_list_index_");
    object create_basis = mod_attr("create_basis");
    object raw_fn = self.attr("_pred_func_nn_tree");
    const long degree = 2, n_knots = 10;
    object all = kit::builtin("slice")(nb::none());
    object intercept = nb::int_(0);
    auto contains = [](handle container, long j) {
        int r = PySequence_Contains(container.ptr(), nb::int_(j).ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    for (handle ki : items_of(old_pairs)) {
        object key = ki[0], item = ki[1];
        object fidx = item["fidx"];
        long j1 = index_of(fidx[0]), j2 = index_of(fidx[1]);
        // Ten evenly spaced inner knots: 12 points are laid from minimum to maximum and the two
        // ends dropped. A range of 0 to 11 gives 1, 2, up to 10.
        auto knots = [&](long j) {
            object grid = np.attr("linspace")(lo[nb::int_(j)], hi[nb::int_(j)], n_knots + 2);
            return kit::builtin("list")(grid[kit::builtin("slice")(1, -1)]);
        };
        object knots1 = knots(j1), knots2 = knots(j2);
        object key_m1 = feature_names[nb::int_(j1)], key_m2 = feature_names[nb::int_(j2)];
        // Just the pair's two columns are filled and the others stay zero. That suffices for the
        // raw sets, whose split feature is one of the pair.
        object XX = np.attr("zeros")(X.attr("shape"), nb::arg("dtype") = "float64");
        for (long j : {j1, j2}) XX[nb::make_tuple(all, j)] = X[nb::make_tuple(all, j)];
        // Each boundary is repeated degree + 1 times, so the basis covers the range up to its
        // ends: 3 + 10 + 3 = 16 knots.
        auto vector_of = [&](long j, object inner) {
            nb::list parts;
            parts.append(np.attr("repeat")(lo[nb::int_(j)], degree + 1));
            parts.append(np.attr("asarray")(inner, nb::arg("dtype") = "float64"));
            parts.append(np.attr("repeat")(hi[nb::int_(j)], degree + 1));
            return np.attr("concatenate")(parts).attr("astype")("float64");
        };
        object kv1 = vector_of(j1, knots1), kv2 = vector_of(j2, knots2);
        nb::list col1, col2;
        col1.append(j1);
        col2.append(j2);
        // Indexing with a one-element list keeps the column two-dimensional (size x 1), where a
        // bare index would flatten it.
        object basis1 = create_basis(X[nb::make_tuple(all, col1)], degree, kv1);
        object basis2 = create_basis(X[nb::make_tuple(all, col2)], degree, kv2);
        // The scalar start turns into an array with the first addition, so the response becomes
        // the sum of the pair's raw sets at the pseudo-inputs.
        object response = nb::float_(0.0);
        for (handle set : item["func_kwargs_list"]) {
            nb::dict kw;
            for (handle kv : items_of(set)) kw[kv[0]] = kv[1];
            PyObject* r = PyObject_Call(raw_fn.ptr(), nb::make_tuple(XX).ptr(), kw.ptr());
            if (!r) throw nb::python_error();
            response = response + nb::steal(r);
        }
        object lr_intercept, lr_coef;
        // One monotone feature is enough to send the pair to the constrained fit; its partner then
        // gets code 0 and remains free.
        bool mono = contains(inc, j1) || contains(dec, j1) || contains(inc, j2) || contains(dec, j2);
        if (mono) {
            // A feature found in both lists counts as increasing, because that list is tested
            // first.
            auto code = [&](long j) { return contains(inc, j) ? 1 : contains(dec, j) ? -1 : 0; };
            object got = self.attr("_fit_bspline_with_constraint")(basis1, basis2, response,
                                                                   nb::arg("monotonic1") = code(j1),
                                                                   nb::arg("monotonic2") = code(j2),
                                                                   nb::arg("alpha") = 0.01);
            // The fit is called through the instance and may be overridden, so the number of
            // returned values is checked before they are unpacked.
            std::vector<object> two;
            for (handle h : got) two.push_back(nb::borrow(h));
            if (two.size() != 2) kit::raise(PyExc_ValueError, "The constrained fit must return (intercept, coef).");
            lr_intercept = two[0];
            lr_coef = two[1];
        } else {
            // Ridge minimises the same objective as the constrained fit, squared error plus 0.01
            // times the squared coefficients with a free intercept, so the two branches differ
            // just in the ordering constraints.
            object lr = kit::import_attr("sklearn.linear_model", "Ridge")(nb::arg("alpha") = 0.01);
            lr.attr("fit")(np.attr("hstack")(nb::make_tuple(basis1, basis2)), response);
            lr_intercept = lr.attr("intercept_");
            lr_coef = lr.attr("coef_");
        }
        // The fit saw basis1 before basis2, so the first k1 coefficients are the first feature's
        // curve.
        long k1 = nb::cast<long>(basis1.attr("shape")[1]);
        object coef11 = lr_coef[kit::builtin("slice")(nb::none(), k1)];
        object coef22 = lr_coef[kit::builtin("slice")(k1, nb::none())];
        // The mean of the curve over the pseudo-inputs. Subtracting it makes the component average
        // zero there, and the amount is moved to the intercept below.
        object mean1 = kit::builtin("float")(np.attr("mean")(basis1.attr("__matmul__")(coef11)));
        object mean2 = kit::builtin("float")(np.attr("mean")(basis2.attr("__matmul__")(coef22)));
        // The keys are passed on as keywords to _predict_func_1d_gam and must match its
        // parameters.
        auto component = [&](long j, object kv, object coef, object mean) {
            nb::dict set;
            set["fidx"] = nb::int_(j);
            set["degree"] = nb::int_(degree);
            set["knot_vector"] = kv;
            set["coef"] = coef;
            set["mean"] = mean;
            return set;
        };
        for (auto [kname, j, kv, coef, mean] :
             {std::tuple<object, long, object, object, object>{key_m1, j1, kv1, coef11, mean1},
              std::tuple<object, long, object, object, object>{key_m2, j2, kv2, coef22, mean2}}) {
            nb::dict set = component(j, kv, coef, mean);
            // A feature gets one component from each pair it belongs to. They are listed side by
            // side in its record and summed at prediction, not merged into one curve.
            if (!mains.contains(kname)) {
                nb::dict rec;
                nb::list f, sets;
                f.append(j);
                sets.append(set);
                rec["fidx"] = f;
                rec["func_kwargs_list"] = sets;
                mains[kname] = rec;
            } else {
                // A record met before this call is not changed in place: its copy takes the component.
                object rec = mains[kname];
                nb::dict copy = nb::borrow<nb::dict>(kit::builtin("dict")(rec));
                copy["func_kwargs_list"] = kit::builtin("list")(rec["func_kwargs_list"]);
                nb::borrow<nb::list>(copy["func_kwargs_list"]).append(set);
                mains[kname] = copy;
            }
        }
        nb::dict kw;
        // Keeps the raw sets and the uncentred surrogate, so the residual can be computed at new
        // rows. The intercept stored here is the fitted one without the means, as the full curves
        // are subtracted with it.
        kw["func_kwargs_nn_tree"] = item["func_kwargs_list"];
        kw["fidx"] = fidx;
        kw["degree"] = nb::int_(degree);
        kw["knot_vector1"] = kv1;
        kw["knot_vector2"] = kv2;
        kw["coef"] = lr_coef;
        kw["intercept"] = kit::builtin("float")(lr_intercept);
        nb::dict rec;
        rec["fidx"] = fidx;
        rec["func_kwargs"] = kw;
        pairs[key] = rec;
        // The constant collects, over all pairs, the surrogate's intercept and the two means that
        // centring took out of the curves. Leaving one out would shift every prediction by that
        // amount.
        intercept = (kit::builtin("float")(lr_intercept) + mean1) + mean2 + intercept;
    }
    effects[main_key] = mains;
    effects[pair_key] = pairs;
    // The total replaces the former intercept_ and is not added to it; with no pairs it is 0.
    nb::setattr(self, "intercept_", intercept);
    return nb::none();
}

}  // namespace

VELKOR_MODULE(nn_tree, m) {
    // Has to come before the class is registered, since the methods look up their helpers through
    // this handle.
    g_mod = m;
    m.attr("np") = kit::import("numpy");
    m.attr("pd") = kit::import("pandas");
    m.attr("expit") = kit::import_attr("scipy.special", "expit");
    m.attr("Ridge") = kit::import_attr("sklearn.linear_model", "Ridge");
    m.attr("InterpretLinearTreeBase") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_linear.base", "InterpretLinearTreeBase");
    object utils = kit::import("velkor.vazuzovod.interpret.fanova.tree_linear.utils");
    // Bound as module attributes because mod_attr finds them here by name; renaming one breaks the
    // method that asks for it at call time, not at import.
    m.attr("search_nodes_glmtree") = utils.attr("search_nodes_glmtree");
    m.attr("create_basis") = utils.attr("create_basis");
    m.attr("EFFECT_NAME") = kit::import_attr("velkor.vazuzovod.interpret.fanova.constants", "EFFECT_NAME");
    m.attr("CATEGORICAL") = kit::import_attr("velkor.utils.constants", "CATEGORICAL");
    kit::ClassBuilder b(m, "InterpretNnTree", {m.attr("InterpretLinearTreeBase")},
                        R"doc(Unwrap a fitted neural tree into FANOVA.

1. Collect all the segments, with their linear coefficients, intercepts and
   smoothing parameter (the soft trees' leaves, weighted by the output layer).
2. Aggregate them into pairwise interactions: each split feature with each of the
   other features, the split feature's own coefficient and the intercepts shared
   evenly among its pairs.
3. Purify each of the raw interaction into main effects and residual interactions:
   a two-feature additive B-spline surrogate is fitted at pseudo-inputs; its centred
   curves become main effects and the residual the purified interaction.

The effect prediction differs from that of the linear-tree extractors and is
therefore replaced.

Parameters
----------
model : object
    The fitted neural-tree model.
feature_names : list of str
    Names of the model's input columns.
feature_types : list of str
    Types of the model's input columns.
purification : bool, default=True
    Whether to purify the raw interactions.
sample_size : int, default=1000
    The number of pseudo inputs of the purification.
)doc");
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("sample_size", 1000)},
             [cls = b.cls()](Call& c) -> object {
                 // The base initialiser is looked up from the captured class, not from the
                 // instance's type, so a further subclass does not call back into this method
                 // endlessly.
                 kit::super(cls, c.self()).attr("__init__")(
                     nb::arg("model") = c["model"], nb::arg("feature_names") = c["feature_names"],
                     nb::arg("feature_types") = c["feature_types"], nb::arg("purification") = c["purification"],
                     nb::arg("sample_size") = c["sample_size"]);
                 return nb::none();
             });
    // Parameter names are part of the contract with the stored records: raw_set writes these keys,
    // and they come back as keywords at prediction and purification.
    b.method("_pred_func_nn_tree",
             {arg("self"), arg("inputs"), arg("fidx"), arg("split_fidx"), arg("split_all"), arg("coef_all"),
              arg("intercept_all"), arg("temperature"), arg("denominator_list")},
             pred_func_nn_tree,
             "The soft-tree output of one raw soft-tree set at every row of inputs: the gated coefficients of\n"
             "the pair's two features and the gated intercept, each divided by its divisor.");
    b.method("_predict_func_1d_gam",
             {arg("self"), arg("inputs"), arg("fidx"), arg("degree"), arg("knot_vector"), arg("coef"), arg("mean")},
             predict_func_1d_gam, "Internal function for calculating the 1d main effect outputs after purification.");
    // Takes the stored "func_kwargs" of a purified pair as keywords; a parameter added here must
    // also be written by effects_purification or be given a default.
    b.method("_predict_func_2d_gam",
             {arg("self"), arg("inputs"), arg("func_kwargs_nn_tree"), arg("fidx"), arg("degree"), arg("knot_vector1"),
              arg("knot_vector2"), arg("coef"), arg("intercept")},
             predict_func_2d_gam, "Internal function for calculating the 2d interaction outputs after purification.");
    b.method("_predict_effect", {arg("self"), arg("fidx"), arg("X")}, predict_effect,
             "Get the raw prediction of given feature idx.");
    b.method("_predict_raw_effects", {arg("self"), arg("X")}, predict_raw_effects,
             "The intercept plus every effect at each row of X: the unwrapped model's output.");
    // The three fit steps pass their results on through the instance: rearrangement reads
    // leaf_nodes_ and fills effects_, and purification then replaces those entries, so they must
    // run in this order.
    b.method("_leaf_flatting", {arg("self")}, leaf_flatting,
             "Leaf records of every soft tree, scaled by the tree's output-layer weight; returns (records, 0).");
    b.method("_leaf_rearrangement", {arg("self")}, leaf_rearrangement,
             "Group the leaf records by split feature into raw pairwise interactions.");
    b.method("_fit_bspline_with_constraint",
             {arg("self"), arg("basis1"), arg("basis2"), arg("pseudo_response"), arg("monotonic1"), arg("monotonic2"),
              arg("alpha", 0.01)},
             fit_bspline_with_constraint,
             "Penalised least squares of an intercept and two spline bases, the coefficients of a monotone\n"
             "feature kept ordered (1 increasing, -1 decreasing, 0 free); returns (intercept, coef).");
    b.method("_effects_purification", {arg("self")}, effects_purification,
             "Purify every raw interaction into two spline main-effect components, a residual interaction\n"
             "and a constant.");
    b.finish();
}
