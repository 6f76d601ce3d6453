// Functional-ANOVA extractor of the boosted GLM-tree models (and of a single
// GLM tree).  A leaf of a GLM tree holds a linear model of every feature, so
// in a tree that splits on feature j the leaf's constant and its slope on j
// make a piecewise linear main effect of j, and its slope on any other
// feature k an interaction of j and k (a slope on k that steps with x_j).  A
// tree without a split adds its slopes to the main effects.  The linear-leaf
// base then purifies these effects on the rows given to `fit`; their sum is
// the model's raw output at every point.
#include "../../extract_common.h"

#include <unordered_map>
#include <unordered_set>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cf = velkor::core::fanova;
namespace fv = velkor::fanova;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kClassDoc = R"doc(Functional-ANOVA extractor of boosted GLM-tree models (VkGLMTreesBoostRegressor,
VkGLMTreesBoostClassifier) of depth 1, or of one GLM tree (VkGLMTreeRegressor).

Every leaf of a GLM tree holds a linear model of all features.  In a tree that splits
on feature j, the leaves' constants and slopes on j add up to a piecewise linear main
effect of j, and their slopes on another feature k to an interaction of j and k: a
slope on k that changes where x_j crosses the split point.  The slopes of a tree
without a split add to the main effects.  Each tree enters with its learning rate, so
the intercept plus all effects is the model's raw output (the regressor's prediction,
the classifier's log-odds) at every point; with `clip_predict` the model's clipped
leaves are decomposed without the clipping.  Trees that split on two or more features
along a path are refused unless their leaves have slopes on the split features only.

Parameters
----------
model : object
    The fitted model: a boosted GLM-tree model (`is_boost` True) or a
    VkGLMTreeRegressor (`is_boost` False).
feature_names : list of str
    Names of the model's input columns.
feature_types : list of str
    Types of the model's input columns.
purification : bool, default=True
    Whether to purify the effects.
sample_size : int, default=1000
    The number of rows the purification weighs.
is_boost : bool, default=False
    Whether the model is a boosted ensemble of GLM trees.
)doc";

// Goes by Python truthiness, so a NumPy bool or an integer 1 counts as well as True.
bool truth(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }

// operator.index accepts Python and NumPy integers but raises on a float such as 1.0, so a
// malformed node id or feature index stops the extraction instead of being truncated. int() then
// gives the cast a plain Python int.
long as_long(handle v) { return nb::cast<long>(kit::builtin("int")(kit::import_attr("operator", "index")(v))); }

// The interval that a branch leaves open for one feature. A feature without a box is unbounded on
// that branch, and a box only ever narrows as the walk goes down.
struct Box {
    long feature;
    double lo, hi;
};

// The leaf records of one GLM tree (its `tree_`: node id -> node record, the
// root listed first), depth first, left before right, scaled by `lr`.
void tree_records(handle tree, double lr, size_t p, nb::list& out) {
    if (!PyDict_Check(tree.ptr())) kit::raise(PyExc_TypeError, "A GLM tree's tree_ must be a dict of node records.");
    nb::dict nodes = nb::borrow<nb::dict>(tree);
    // A tree without nodes adds no record and raises no error.
    if (nb::len(nodes) == 0) return;
    std::unordered_map<long, object> by_id;
    long root = 0;
    bool first = true;
    // The root is whichever key the dict yields first, so ids need not start at 0 or be
    // consecutive, but the insertion order of `tree_` matters.
    for (auto [key, node] : nodes) {
        long id = as_long(key);
        if (first) root = id;
        first = false;
        by_id.emplace(id, nb::borrow(node));
    }
    // A node still to visit, with its own copy of the boxes on the path to it, so that narrowing
    // one child leaves its sibling untouched.
    struct Item {
        long id;
        std::vector<Box> boxes;
    };
    std::vector<Item> stack{{root, {}}};
    // Each node may be reached once. Without this check a child id that points back to an ancestor
    // would keep the loop running forever, and a shared child would be counted twice.
    std::unordered_set<long> seen;
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        auto found = by_id.find(it.id);
        if (found == by_id.end())
            kit::raise(PyExc_ValueError, "A GLM tree names node " + std::to_string(it.id) + ", which it does not hold.");
        if (!seen.insert(it.id).second)
            kit::raise(PyExc_ValueError, "A GLM tree reaches node " + std::to_string(it.id) + " twice.");
        handle node = found->second;
        if (!truth(node["is_leaf"])) {
            // The index is checked here because it later selects a slope from the leaf's
            // coefficient array.
            const long f = as_long(node["feature"]);
            if (f < 0 || (size_t) f >= p)
                kit::raise(PyExc_ValueError, "A GLM tree splits on feature " + std::to_string(f) + " of " +
                                                 std::to_string(p) + ".");
            const double t = fv::to_double(node["threshold"]);
            Item left{as_long(node["left_child_id"]), it.boxes}, right{as_long(node["right_child_id"]), it.boxes};
            // Cuts the box of f at t, creating it as unbounded on the first split on f. Splitting
            // at 5 and then, in the left child, at 3 gives hi = min(5, 3) = 3 on the left and lo =
            // 3, hi = 5 on the right. A repeated feature reuses its box, so the number of boxes is
            // the number of distinct features on the path, which leaf_rearrangement relies on.
            auto narrow = [f, t](std::vector<Box>& boxes, bool is_left) {
                auto b = std::find_if(boxes.begin(), boxes.end(), [f](const Box& x) { return x.feature == f; });
                if (b == boxes.end()) {
                    boxes.push_back({f, -fv::inf(), fv::inf()});
                    // push_back may move the vector's storage, so the iterator is taken again.
                    b = boxes.end() - 1;
                }
                if (is_left)
                    b->hi = std::min(b->hi, t);
                else
                    b->lo = std::max(b->lo, t);
            };
            narrow(left.boxes, true);
            narrow(right.boxes, false);
            // The stack is last in, first out: the right child goes on first so that the left
            // subtree is finished before it.
            stack.push_back(std::move(right));
            stack.push_back(std::move(left));
            continue;
        }
        auto coef = fv::floats(node["coef"]);
        if (coef.size != p)
            kit::raise(PyExc_ValueError, "A GLM tree's leaf holds " + std::to_string(coef.size) + " coefficients for " +
                                             std::to_string(p) + " features.");
        std::vector<double> scaled(p);
        // The rate scales the slopes here and the constant below, but not the bounds, which are in
        // units of the feature. With lr = 0.1, a slope of 2 and a constant of 5 become 0.2 and
        // 0.5.
        for (size_t j = 0; j < p; ++j) scaled[j] = coef.data[j] * lr;
        // Keyed through split_key, which leaf_rearrangement undoes with key_index. A tree that is
        // a single leaf leaves this dict empty, and that marks its record as having no split.
        nb::dict splits;
        for (const Box& b : it.boxes) {
            nb::dict bd;
            bd["upper"] = nb::float_(b.hi);
            bd["lower"] = nb::float_(b.lo);
            splits[fv::split_key(b.feature)] = bd;
        }
        nb::dict rec;
        rec["splits"] = splits;
        rec["coef"] = kit::to_numpy(std::move(scaled));
        rec["intercept"] = nb::float_(fv::to_double(node["intercept"]) * lr);
        out.append(rec);
    }
}

// Collects the records of all trees in one flat list. Nothing in a record tells which tree it came
// from: the effects are sums over trees, so only the scaled leaves matter.
object leaf_flatting(Call& c) {
    handle self = c.self();
    object model = self.attr("model");
    const long width = as_long(self.attr("n_features_in_"));
    if (width < 0) kit::raise(PyExc_ValueError, "n_features_in_ must not be negative.");
    const size_t p = (size_t) width;
    nb::list records;
    if (truth(self.attr("is_boost"))) {
        object trees = kit::builtin("list")(model.attr("estimators_"));
        object rates = kit::builtin("list")(model.attr("learning_rates_"));
        // Checked before the loop, since each tree takes the rate at its own position. Surplus
        // rates are ignored.
        if (nb::len(rates) < nb::len(trees))
            kit::raise(PyExc_ValueError, "The model has " + std::to_string(nb::len(trees)) + " trees but " +
                                             std::to_string(nb::len(rates)) + " learning rates.");
        size_t t = 0;
        for (handle tree : trees) tree_records(tree.attr("tree_"), fv::to_double(rates[t++]), p, records);
    } else {
        // A single tree has no learning rate, so its leaves enter unscaled.
        tree_records(model.attr("tree_"), 1.0, p, records);
    }
    return nb::make_tuple(records, 0);
}

// One row of the leaf table: a cell of feature f1 (and f2) with slopes c1
// (and c2) and constant d; f1 < f2 when both are set.
void add_row(cf::LinearLeafTable& t, long f1, double lo1, double hi1, double c1, long f2, double lo2, double hi2,
             double c2, double d) {
    // The bounds and slopes must move with their feature. A leaf that splits on feature 4 and has
    // a slope on feature 1 arrives as (4, 1) and is stored as (1, 4), the same pair that a split
    // on 1 with a slope on 4 gives. With f2 = -1 the test fails, so a main effect stays in the
    // first slot.
    if (f2 >= 0 && f2 < f1) {
        std::swap(f1, f2);
        std::swap(lo1, lo2);
        std::swap(hi1, hi2);
        std::swap(c1, c2);
    }
    t.f1.push_back((int32_t) f1);
    t.f2.push_back((int32_t) f2);
    t.lo1.push_back(lo1);
    t.hi1.push_back(hi1);
    t.lo2.push_back(lo2);
    t.hi2.push_back(hi2);
    t.c1.push_back(c1);
    t.c2.push_back(c2);
    t.d.push_back(d);
}

// Breaks each leaf record into table rows that add up to the leaf's linear model, groups the rows
// into effects and writes them to `effects_`. It needs `leaf_nodes_` filled, and `effects_` and
// `intercept_` already present.
object leaf_rearrangement(handle module, Call& c) {
    handle self = c.self();
    object leaves = self.attr("leaf_nodes_");
    // Without leaves, `effects_` and `intercept_` are left as they are.
    if (nb::len(leaves) == 0) return nb::none();
    const double inf = fv::inf();
    cf::LinearLeafTable t;
    for (handle rec : leaves) {
        nb::dict splits = nb::borrow<nb::dict>(rec["splits"]);
        // A feature of -1 means an empty slot, and infinite bounds mean no restriction.
        long f[2] = {-1, -1};
        double lo[2] = {-inf, -inf}, hi[2] = {inf, inf};
        size_t k = 0;
        for (auto [key, b] : splits) {
            // The arrays have two slots. A third split feature is not read here but is refused
            // below, where the full length of `splits` is tested.
            if (k == 2) break;
            f[k] = fv::key_index(key);
            lo[k] = fv::to_double(b["lower"]);
            hi[k] = fv::to_double(b["upper"]);
            ++k;
        }
        auto coef = fv::floats(rec["coef"]);
        const size_t p = coef.size;
        for (size_t i = 0; i < k; ++i)
            if (f[i] < 0 || (size_t) f[i] >= p)
                kit::raise(PyExc_ValueError, "A leaf record has no slope for feature " + std::to_string(f[i]) + ".");
        const double d = fv::to_double(rec["intercept"]);
        // A row has room for two features. With two split features, a nonzero slope on a third
        // would need a three-way term, so such a leaf is refused, while one whose other slopes are
        // all exactly zero passes.
        if (nb::len(splits) > 2 || (k == 2 && [&] {
                for (size_t j = 0; j < p; ++j)
                    if ((long) j != f[0] && (long) j != f[1] && coef.data[j] != 0.0) return true;
                return false;
            }()))
            kit::raise(PyExc_ValueError,
                       "A leaf of the model splits on " + std::to_string(nb::len(splits)) +
                           " features and has slopes on others: only main effects and pairwise interactions can be "
                           "extracted, so every GLM tree must split on one feature along each path (max_depth 1).");
        if (k == 2) {
            // Both slopes and the constant fit in a single cell, so one row holds the whole leaf.
            add_row(t, f[0], lo[0], hi[0], coef.data[f[0]], f[1], lo[1], hi[1], coef.data[f[1]], d);
            continue;
        }
        if (k == 0) {
            // a tree without a split: its constant, and its slopes as main effects
            add_row(t, -1, -inf, inf, 0.0, -1, -inf, inf, 0.0, d);
            // The constant already has its own row, so these rows carry 0 for it. Zero slopes add
            // nothing and are skipped.
            for (size_t j = 0; j < p; ++j)
                if (coef.data[j] != 0.0) add_row(t, (long) j, -inf, inf, coef.data[j], -1, -inf, inf, 0.0, 0.0);
            continue;
        }
        // one split feature: the constant and its own slope on the leaf's
        // interval, each other slope an interaction with it
        const long s = f[0];
        // For a leaf with x0 below 3, slopes [2, 0, 5] and constant 1, this row holds x0 on (-inf,
        // 3) with slope 2 and constant 1. The loop then adds one row for the pair (0, 2) with
        // slope 0 on x0, slope 5 on x2 and constant 0. The constant and the slope on x0 must not
        // be repeated there, or they would count twice.
        add_row(t, s, lo[0], hi[0], coef.data[s], -1, -inf, inf, 0.0, d);
        for (size_t j = 0; j < p; ++j)
            if ((long) j != s && coef.data[j] != 0.0)
                add_row(t, s, lo[0], hi[0], 0.0, (long) j, -inf, inf, coef.data[j], 0.0);
    }
    cf::LinearEffects E;
    {
        // The grouping works on plain C++ data, so other Python threads may run meanwhile. The
        // scope ends before the dicts are built, because that needs the interpreter lock again.
        kit::nogil release;
        E = cf::group_linear_leaves(t, 0.0);
    }
    nb::dict mains, pairs;
    fv::linear_records(E, self.attr("feature_names"), mains, pairs);
    object names = module.attr("EFFECT_NAME");
    object effects = self.attr("effects_");
    // Both entries are written even when a dict is empty, replacing what was stored under these
    // names.
    effects[names[1]] = mains;
    effects[names[2]] = pairs;
    // Added to the present value, so the intercept that the object started with is kept.
    if (E.intercept != 0.0)
        nb::setattr(self, "intercept_", nb::float_(fv::to_double(self.attr("intercept_")) + E.intercept));
    return nb::none();
}

}  // namespace

VELKOR_MODULE(glmtreesboost, m) {
    m.attr("InterpretLinearTreeBase") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_linear.base", "InterpretLinearTreeBase");
    m.attr("EFFECT_NAME") = kit::import_attr("velkor.vazuzovod.interpret.fanova.constants", "EFFECT_NAME");
    handle module = m;
    kit::ClassBuilder b(m, "InterpretBGLMTree", {m.attr("InterpretLinearTreeBase")}, kClassDoc);
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("sample_size", 1000), arg("is_boost", false)},
             [cls = b.cls()](Call& c) -> object {
                 // The base constructor runs first, so `is_boost` is not yet set on the object
                 // while it runs. Only leaf_flatting reads it, to choose between the ensemble and
                 // the single tree.
                 kit::super(cls, c.self()).attr("__init__")(
                     nb::arg("model") = c["model"], nb::arg("feature_names") = c["feature_names"],
                     nb::arg("feature_types") = c["feature_types"], nb::arg("purification") = c["purification"],
                     nb::arg("sample_size") = c["sample_size"]);
                 nb::setattr(c.self(), "is_boost", c["is_boost"]);
                 return nb::none();
             });
    b.method("_leaf_flatting", {arg("self")}, leaf_flatting,
             "Every leaf of every GLM tree as a linear leaf record (trees in the order of `estimators_`, each\n"
             "scaled by its learning rate; depth first, left before right within a tree); returns (records, 0).");
    b.method("_leaf_rearrangement", {arg("self")}, [module](Call& c) { return leaf_rearrangement(module, c); },
             "Group `leaf_nodes_` into piecewise linear main effects (constants and slopes on the split\n"
             "feature, slopes of trees without a split) and interactions (slopes on the other features, by\n"
             "the split feature's interval), in feature order, and write them into `effects_`.  Constants of\n"
             "trees without a split add to `intercept_`.");
    b.finish();
}
