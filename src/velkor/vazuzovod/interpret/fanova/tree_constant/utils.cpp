// The node walker of the constant-leaf extractors: one tree given as node
// arrays becomes the leaf records of its reachable leaves.
#include "../extract_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cf = velkor::core::fanova;
namespace fv = velkor::fanova;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

object search_nodes(Call& c) {
    handle tree = c["tree"];
    if (!PyDict_Check(tree.ptr())) kit::raise_arg_type("tree", "dict", tree);
    auto left = kit::column<int64_t>(tree["children_left"]);
    auto right = kit::column<int64_t>(tree["children_right"]);
    auto feature = kit::column<int64_t>(tree["feature"]);
    auto threshold = kit::column<double>(tree["threshold"]);
    const size_t n = left.size;
    if (right.size != n || feature.size != n || threshold.size != n)
        kit::raise(PyExc_ValueError, "The node arrays of the tree differ in length.");
    // One value per node: regression trees store (nodes, 1, 1).
    object value = fv::np().attr("asarray")(tree["value"], nb::arg("dtype") = "float64");
    if (nb::cast<size_t>(value.attr("size")) != n)
        kit::raise(PyExc_ValueError, "The tree's value must hold one number per node (" + std::to_string(n) + " nodes).");
    auto values = kit::column<double>(value.attr("reshape")(-1));
    kit::Column<uint8_t> missing_left;
    bool has_missing = PyDict_GetItemString(tree.ptr(), "missing_go_to_left") != nullptr;
    if (has_missing) {
        missing_left = kit::column<uint8_t>(fv::np().attr("asarray")(tree["missing_go_to_left"]).attr("astype")("uint8"));
        if (missing_left.size != n) kit::raise(PyExc_ValueError, "missing_go_to_left must hold one flag per node.");
    }
    long root = nb::cast<long>(kit::builtin("int")(c["node_id"]));
    double lr = fv::to_double(c["lr"]);

    // The constraints the walk starts from.
    std::vector<cf::Bound> start;
    std::vector<int8_t> start_flags;
    if (!c["rule"].is_none()) {
        for (auto [key, b] : nb::borrow<nb::dict>(c["rule"])) {
            cf::Bound bd;
            bd.feature = (int32_t) fv::key_index(key);
            bd.lo = fv::to_double(b["lower"]);
            bd.hi = fv::to_double(b["upper"]);
            object miss = nb::borrow<nb::dict>(b).attr("get")("missing", nb::none());
            bd.nan_in = miss.is_none() || nb::cast<bool>(kit::builtin("bool")(miss));
            start.push_back(bd);
            start_flags.push_back(miss.is_none() ? cf::kNanAsLargest : 0);
        }
    }

    cf::NodeTree T;
    T.left = left.data;
    T.right = right.data;
    T.feature = feature.data;
    T.threshold = threshold.data;
    T.default_left = has_missing ? missing_left.data : nullptr;
    T.value = values.data;
    T.n_nodes = n;
    std::vector<cf::PathLeaf> leaves;
    std::string error;
    bool ok;
    {
        kit::nogil release;
        ok = cf::walk_tree(T, root, lr, leaves, error);
    }
    if (!ok) kit::raise(PyExc_ValueError, "Invalid tree: " + error + ".");

    nb::list out;
    for (cf::PathLeaf& leaf : leaves) {
        // The starting constraints come first, narrowed by the path.
        std::vector<cf::Bound> bounds = start;
        std::vector<bool> known(start.size(), false);
        for (size_t s = 0; s < start.size(); ++s) known[s] = start_flags[s] != cf::kNanAsLargest;
        for (const cf::Bound& b : leaf.bounds) {
            auto it = std::find_if(bounds.begin(), bounds.end(), [&](const cf::Bound& x) { return x.feature == b.feature; });
            if (it == bounds.end()) {
                bounds.push_back(b);
                known.push_back(has_missing);
            } else {
                it->lo = std::max(it->lo, b.lo);
                it->hi = std::min(it->hi, b.hi);
                it->nan_in = it->nan_in && b.nan_in;
                known[(size_t) (it - bounds.begin())] = known[(size_t) (it - bounds.begin())] || has_missing;
            }
        }
        nb::dict splits;
        for (size_t k = 0; k < bounds.size(); ++k)
            splits[fv::split_key(bounds[k].feature)] =
                fv::bounds_dict(bounds[k].lo, bounds[k].hi, known[k] ? (bounds[k].nan_in ? cf::kNanIn : cf::kNanOut)
                                                                      : cf::kNanAsLargest);
        nb::dict rec;
        rec["splits"] = splits;
        rec["values"] = nb::float_(leaf.value);
        out.append(rec);
    }
    return out;
}

}  // namespace

VELKOR_MODULE(utils, m) {
    kit::def(m, "search_nodes", {arg("tree"), arg("node_id", 0), arg("rule", nullptr), arg("lr", 1.0)}, search_nodes,
             R"doc(Leaf records of one tree given as node arrays.

Parameters
----------
tree : dict
    The tree's node arrays: "value" (one number per node; the leaves' values are
    read), "feature" and "threshold" (the split of each node), "children_left" and
    "children_right" (child node ids, -1 at leaves), and optionally
    "missing_go_to_left" (where each node sends a missing value; without it a missing
    value is taken as larger than every split point).  A node sends x to the left
    child when x <= threshold.
node_id : int, default=0
    The node the walk starts at.
rule : dict, default=None
    Constraints the walk starts from (split key -> {"upper", "lower"}); None for none.
lr : float, default=1.0
    The tree's weight: every leaf value is multiplied by it.

Returns
-------
list of dict
    One record per reachable leaf, depth first, left before right:
    {"splits": {"f<j>": {"upper": u, "lower": l}, ...}, "values": value * lr}; the box
    on feature j is l < x <= u, an open side is an infinity.  With
    "missing_go_to_left" each bounds dict also says whether missing values reach the
    leaf ("missing"); a leaf that only missing values reach (u < l, "missing" True)
    keeps its record, a leaf that no value reaches gets none.
)doc");
}
