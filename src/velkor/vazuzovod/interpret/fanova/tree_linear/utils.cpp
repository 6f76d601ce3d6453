// Helpers of the linear-leaf extractors: the node walkers that turn one tree
// (a LightGBM model dump, or a node table of a GLM or soft tree) into linear
// leaf records, and the B-spline basis that the purifications fit.
#include "../extract_common.h"

#include <velkor/core/soft_tree.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace fv = velkor::fanova;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// One feature's interval on the path to a node. With x <= threshold going left, it reads lo < x <=
// hi, and an infinite end means no split has bounded that side yet.
struct Box {
    long feature;
    double lo, hi;
};

// Walks the nested dicts with an explicit stack, so a deep tree cannot exhaust the call stack.
// Leaves are first gathered in C++ form and turned into Python records afterwards, because the
// length of the coefficient vectors may be known only once the whole tree has been seen.
object search_nodes_lgbm(Call& c) {
    handle root = c[0];
    double lr = fv::to_double(c["lr"]);
    long n_features = -1;
    // -1 stands for "not given" and is replaced after the walk; a negative argument ends up
    // treated the same way.
    if (!c["n_features"].is_none()) n_features = nb::cast<long>(kit::builtin("int")(c["n_features"]));

    // Constraints from the caller become ordinary boxes, so splits below tighten them and they
    // appear in the records of the leaves. With no splits at all, the single leaf carries exactly
    // these.
    std::vector<Box> start;
    if (!c["rule"].is_none())
        for (auto [key, b] : nb::borrow<nb::dict>(c["rule"]))
            start.push_back({fv::key_index(key), fv::to_double(b["lower"]), fv::to_double(b["upper"])});

    struct Item {
        object node;
        std::vector<Box> boxes;
        size_t depth;
    };
    struct Leaf {
        std::vector<Box> boxes;
        std::vector<long> features;
        std::vector<double> coeffs;
        double constant;
    };
    std::vector<Leaf> leaves;
    std::vector<Item> stack;
    stack.push_back({nb::borrow(root), start, 0});
    long widest = -1;
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        // A dict that contains itself would otherwise be walked without end; the cap turns that
        // into an error.
        if (it.depth > 100000) kit::raise(PyExc_ValueError, "The tree is too deep to walk.");
        nb::dict node = nb::borrow<nb::dict>(it.node);
        // A node is a leaf when it has no "split_feature", so a tree that is one bare leaf also
        // passes through here and gives one record.
        if (!node.contains("split_feature")) {
            Leaf leaf;
            leaf.boxes = std::move(it.boxes);
            object get = node.attr("get");
            // "leaf_const" wins when present and not None. "leaf_value" is the fallback for a leaf
            // without a linear model, whose missing feature and coefficient lists then default to
            // empty.
            object value = get("leaf_const", nb::none());
            if (value.is_none()) value = node["leaf_value"];
            leaf.constant = fv::to_double(value);
            object feats = get("leaf_features", nb::list()), coeffs = get("leaf_coeff", nb::list());
            // The second loop below pairs features[k] with coeffs[k] by position, so unequal
            // lengths must stop here, before anything is indexed.
            if (nb::len(feats) != nb::len(coeffs))
                kit::raise(PyExc_ValueError, "A leaf lists a different number of features and coefficients.");
            for (handle f : feats) {
                long j = nb::cast<long>(kit::builtin("int")(f));
                leaf.features.push_back(j);
                // Features used in leaf models count towards the width as well as split features,
                // since a leaf may use a feature that no split tests.
                widest = std::max(widest, j);
            }
            for (handle v : coeffs) leaf.coeffs.push_back(fv::to_double(v));
            leaves.push_back(std::move(leaf));
            continue;
        }
        // A node without "decision_type" is taken as a numerical "<=" split. Any other type
        // raises, since an interval per feature cannot describe it.
        std::string decision = nb::cast<std::string>(nb::str(node.attr("get")("decision_type", "<=")));
        if (decision != "<=")
            kit::raise(PyExc_ValueError, "The model has a categorical split ('" + decision +
                                             "'); only numerical splits can be decomposed.");
        long f = nb::cast<long>(kit::builtin("int")(node["split_feature"]));
        double t = fv::to_double(node["threshold"]);
        widest = std::max(widest, f);
        // The left child copies the boxes before the right child takes them by move. Swapping the
        // two declarations' copy and move would leave the left child with no constraints from its
        // ancestors.
        Item left{node["left_child"], it.boxes, it.depth + 1}, right{node["right_child"], std::move(it.boxes), it.depth + 1};
        // Intersects the feature's interval with the split, adding an unbounded interval on first
        // use. Example: going left at 5 and then right at 3 on the same feature gives lo = 3, hi =
        // 5. A looser split changes nothing: left at 8 after left at 5 keeps hi = min(5, 8) = 5.
        // The search before the insert keeps one box per feature, which the keyed "splits" dict
        // relies on.
        auto narrow = [f, t](std::vector<Box>& boxes, bool is_left) {
            auto b = std::find_if(boxes.begin(), boxes.end(), [f](const Box& x) { return x.feature == f; });
            if (b == boxes.end()) {
                boxes.push_back({f, -fv::inf(), fv::inf()});
                b = boxes.end() - 1;
            }
            if (is_left)
                b->hi = std::min(b->hi, t);
            else
                b->lo = std::max(b->lo, t);
        };
        narrow(left.boxes, true);
        narrow(right.boxes, false);
        // The stack is last in, first out: pushing right before left makes the left subtree come
        // out first, which gives the left-to-right order of the records.
        stack.push_back(std::move(right));
        stack.push_back(std::move(left));
    }
    // If the largest index named is 4, vectors get length 5. A lone constant leaf leaves widest at
    // -1, so the length is 0 and its coefficient array is empty.
    if (n_features < 0) n_features = widest + 1;

    nb::list out;
    for (const Leaf& leaf : leaves) {
        std::vector<double> coef((size_t) n_features, 0.0);
        for (size_t k = 0; k < leaf.features.size(); ++k) {
            // Guards the write below against a caller's n_features that is too small and against
            // negative indices. Features that appear only in splits are not checked, as they index
            // nothing here.
            if (leaf.features[k] < 0 || leaf.features[k] >= n_features)
                kit::raise(PyExc_ValueError, "A leaf's linear model uses feature " + std::to_string(leaf.features[k]) +
                                                 " of " + std::to_string(n_features) + ".");
            // Adds instead of assigning, so a feature listed twice in a leaf sums its slopes: 0.5
            // and 0.25 with lr = 0.1 give 0.075.
            coef[(size_t) leaf.features[k]] += leaf.coeffs[k] * lr;
        }
        nb::dict splits;
        for (const Box& b : leaf.boxes) {
            nb::dict bd;
            bd["upper"] = nb::float_(b.hi);
            bd["lower"] = nb::float_(b.lo);
            splits[fv::split_key(b.feature)] = bd;
        }
        nb::dict rec;
        rec["splits"] = splits;
        rec["coef"] = kit::to_numpy(std::move(coef));
        rec["intercept"] = nb::float_(leaf.constant * lr);
        out.append(rec);
    }
    return out;
}


// One column of a node table as integers.
std::vector<long> ints_of(handle v) {
    std::vector<long> out;
    // Conversion goes through Python's int(), so array scalars and floats are accepted, with
    // floats truncated towards zero.
    for (handle h : v) out.push_back(nb::cast<long>(kit::builtin("int")(h)));
    return out;
}

// The same depth-first walk as search_nodes_lgbm, but over parallel columns indexed by node
// position. The width of the coefficients is fixed by the table, so records are built during the
// walk and no second pass is needed.
object search_nodes_glmtree(Call& c) {
    handle tree = c["tree"];
    double lr = fv::to_double(c["lr"]);
    std::vector<long> left = ints_of(tree["children_left"]);
    std::vector<long> right = ints_of(tree["children_right"]);
    std::vector<long> feature = ints_of(tree["feature"]);
    std::vector<double> threshold;
    for (handle h : tree["threshold"]) threshold.push_back(fv::to_double(h));
    object coef = fv::np().attr("asarray")(tree["coef"], nb::arg("dtype") = "float64");
    if (nb::cast<int>(coef.attr("ndim")) != 2) kit::raise(PyExc_ValueError, "The node table's \"coef\" must be 2-D.");
    kit::Matrix<double> C = kit::matrix<double>(coef);
    // Flattening lets the intercepts come as a column of shape (nodes, 1) as well as a flat list.
    auto B = fv::floats(fv::np().attr("asarray")(tree["intercept"], nb::arg("dtype") = "float64").attr("reshape")(-1));
    const size_t nodes = left.size();
    // Only the two children lists are compared up front. The other columns are checked at the node
    // that reads them, leaf data at leaves and split data at splits.
    if (right.size() != nodes) kit::raise(PyExc_ValueError, "The node table's children lists differ in length.");
    long start = nb::cast<long>(kit::builtin("int")(c["node_id"]));

    std::vector<Box> boxes;
    if (!c["rule"].is_none())
        for (handle kb : c["rule"].attr("items")())
            boxes.push_back({fv::key_index(kb[0]), fv::to_double(kb[1]["lower"]), fv::to_double(kb[1]["upper"])});
    struct Item {
        long node;
        std::vector<Box> boxes;
        size_t depth;
    };
    nb::list out;
    std::vector<Item> stack{{start, boxes, 0}};
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        // Covers the caller's node_id as well as child positions read from the table, and must run
        // before n indexes any column.
        if (it.node < 0 || (size_t) it.node >= nodes)
            kit::raise(PyExc_ValueError, "Node " + std::to_string(it.node) + " is not in the node table of " +
                                             std::to_string(nodes) + " nodes.");
        // A path that repeats no node has depth at most nodes - 1, so a greater depth than nodes
        // proves a repeat. With 3 nodes, the error comes at depth 4.
        if (it.depth > nodes) kit::raise(PyExc_ValueError, "The node table's children form a cycle.");
        size_t n = (size_t) it.node;
        // The left child alone decides: -2 marks a leaf. A table that marks leaves with -1 does
        // not match here and goes on to the split branch.
        if (left[n] == -2) {
            if (n >= C.rows || n >= B.size)
                kit::raise(PyExc_ValueError, "Leaf " + std::to_string(n) + " has no row in \"coef\" or \"intercept\".");
            // Copies row n of the row-major matrix: with 3 columns, node 2 takes elements 6 to 8.
            // Working on a copy keeps the scaling by lr out of the table's coefficients.
            std::vector<double> row(C.data + n * C.cols, C.data + (n + 1) * C.cols);
            for (double& v : row) v *= lr;
            nb::dict splits;
            for (const Box& b : it.boxes) {
                nb::dict bd;
                bd["lower"] = nb::float_(b.lo);
                bd["upper"] = nb::float_(b.hi);
                splits[fv::split_key(b.feature)] = bd;
            }
            nb::dict rec;
            rec["splits"] = splits;
            rec["coef"] = kit::to_numpy(std::move(row));
            rec["intercept"] = nb::float_(B.data[n] * lr);
            out.append(rec);
            continue;
        }
        // Checked only for split nodes, since a leaf's feature entry of -2 is legitimate and is
        // not read.
        if (n >= feature.size() || n >= threshold.size() || feature[n] < 0)
            kit::raise(PyExc_ValueError, "Split node " + std::to_string(n) + " has no feature or threshold.");
        long f = feature[n];
        double t = threshold[n];
        // Copy first, move second, as in the other walker; the order of these two initializers
        // matters.
        Item l{left[n], it.boxes, it.depth + 1}, r{right[n], std::move(it.boxes), it.depth + 1};
        // Same interval rule as in search_nodes_lgbm; a change to the meaning of the bounds has to
        // be made in both.
        auto narrow = [f, t](std::vector<Box>& bs, bool is_left) {
            auto b = std::find_if(bs.begin(), bs.end(), [f](const Box& x) { return x.feature == f; });
            if (b == bs.end()) {
                bs.push_back({f, -fv::inf(), fv::inf()});
                b = bs.end() - 1;
            }
            if (is_left)
                b->hi = std::min(b->hi, t);
            else
                b->lo = std::max(b->lo, t);
        };
        narrow(l.boxes, true);
        narrow(r.boxes, false);
        stack.push_back(std::move(r));
        stack.push_back(std::move(l));
    }
    return out;
}

// Validates its arguments and brings them to flat float64 buffers while Python is available, then
// computes on raw pointers.
object create_basis(Call& c) {
    object x = fv::np().attr("asarray")(c["x"], nb::arg("dtype") = "float64");
    int ndim = nb::cast<int>(x.attr("ndim"));
    if (ndim == 2 && nb::cast<size_t>(x.attr("shape")[1]) != 1)
        kit::raise(PyExc_ValueError, "x must be one column: an array of shape (n_samples, 1).");
    if (ndim > 2) kit::raise(PyExc_ValueError, "x must be one column: an array of shape (n_samples, 1).");
    // A column sliced from a wider array is strided; the contiguous copy is what lets the basis
    // code read it through a plain pointer.
    x = fv::np().attr("ascontiguousarray")(x.attr("reshape")(-1));
    handle deg = c["degree"];
    // Accepts Python and NumPy integers through __index__ and refuses 2.0. Booleans need their own
    // test because bool is a subclass of int and would pass as 0 or 1.
    if (!PyIndex_Check(deg.ptr()) || PyBool_Check(deg.ptr()))
        kit::raise(PyExc_TypeError, "degree must be an integer.");
    long degree = nb::cast<long>(nb::steal(PyNumber_Index(deg.ptr())));
    if (degree < 0 || degree > 20) kit::raise(PyExc_ValueError, "degree must be between 0 and 20.");
    object kv = fv::np().attr("ascontiguousarray")(
        fv::np().attr("asarray")(c["knot_vector"], nb::arg("dtype") = "float64").attr("reshape")(-1));
    auto knots = fv::floats(kv);
    // Ensures at least one basis function. With fewer knots the unsigned subtraction that computes
    // k below would give 0 or wrap around to a huge size.
    if (knots.size < (size_t) degree + 2)
        kit::raise(PyExc_ValueError, "The knot vector needs at least degree + 2 knots.");
    for (size_t j = 0; j < knots.size; ++j) {
        // Finiteness is tested before order because comparisons with NaN are false, so a NaN would
        // slip through the order test. Equal neighbours pass, as repeated end knots need.
        if (!std::isfinite(knots.data[j])) kit::raise(PyExc_ValueError, "The knots must be finite numbers.");
        if (j && knots.data[j] < knots.data[j - 1]) kit::raise(PyExc_ValueError, "The knots must not decrease.");
    }
    auto col = fv::floats(x);
    // Number of basis functions: knots 0, 0, 0, 1, 2, 3, 3, 3 with degree 2 give 8 - 2 - 1 = 5
    // columns.
    const size_t k = knots.size - (size_t) degree - 1;
    std::vector<double> out(col.size * k);
    {
        // The interpreter lock is released for this block, so nothing in it may touch Python
        // objects. The locals x and kv hold the arrays meanwhile, and the output is allocated
        // beforehand.
        kit::nogil release;
        velkor::core::bspline_basis(col.data, col.size, 1, knots.data, knots.size, (int) degree, out.data());
    }
    return kit::to_numpy(std::move(out), col.size, k);
}

}  // namespace

VELKOR_MODULE(utils, m) {
    // The walker reads the tree by position, as c[0], and the others by name, so "tree_structure"
    // has to stay the first argument.
    kit::def(m, "search_nodes_lgbm",
             {arg("tree_structure"), arg("rule", nullptr), arg("lr", 1.0), arg("n_features", nullptr)},
             search_nodes_lgbm,
             R"doc(Linear leaf records of one tree of a LightGBM model dump.

Parameters
----------
tree_structure : dict
    The tree's nested nodes, as the "tree_structure" of an entry of the dump's
    "tree_info": split nodes with "split_feature", "threshold", "decision_type" ("<=";
    x <= threshold goes to "left_child") and the two children; leaves with
    "leaf_const" (or "leaf_value"), "leaf_features" and "leaf_coeff".
rule : dict, default=None
    Constraints the walk starts from (split key -> {"upper", "lower"}); None for none.
lr : float, default=1.0
    Factor of every coefficient and constant.
n_features : int, default=None
    Length of every record's coefficient vector; None: one past the largest feature
    index the tree names.

Returns
-------
list of dict
    One record per leaf, depth first, left before right: {"splits": {"f<j>": {"upper",
    "lower"}}, "coef": array of n_features slopes (feature j at position j),
    "intercept": the leaf's constant}, both times lr.
)doc");
    kit::def(m, "search_nodes_glmtree", {arg("tree"), arg("node_id", 0), arg("rule", nullptr), arg("lr", 1.0)},
             search_nodes_glmtree,
             R"doc(Linear leaf records of one tree given as a node table.

Parameters
----------
tree : dict
    The node table: "coef" (nodes x features: each node's linear coefficients),
    "intercept" (one per node), "threshold" and "feature" (the split of each node, -2
    for a leaf), "children_left" and "children_right" (child positions, -2 for a leaf).
    Rows with x[feature] <= threshold go left.
node_id : int, default=0
    The position the walk starts from (the root).
rule : dict, default=None
    Constraints the walk starts from (split key -> {"lower", "upper"}); None for none.
lr : float, default=1.0
    Factor of every coefficient and intercept.

Returns
-------
list of dict
    One record per leaf, depth first, left before right: {"splits": {"f<j>": {"lower",
    "upper"}}, "coef": the leaf's coefficients times lr, "intercept": its intercept
    times lr}.
)doc");
    kit::def(m, "create_basis", {arg("x"), arg("degree"), arg("knot_vector")}, create_basis,
             R"doc(B-spline design matrix of one feature.

Parameters
----------
x : array-like of shape (n_samples, 1)
    The feature's values (a 1-D array is taken as the column).
degree : int
    Degree of the splines (2: quadratic).
knot_vector : array-like
    Non-decreasing knots; repeat the end knots degree + 1 times for a curve that is
    free at both ends.

Returns
-------
np.ndarray of shape (n_samples, len(knot_vector) - degree - 1)
    The basis functions at every value.  Values outside the knots are evaluated at
    the nearer end knot; when all knots are equal (a feature with one value) the
    first column is 1 and the others 0, so every curve is a constant.
)doc");
}
