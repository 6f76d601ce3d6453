// The node walker of the LightGBM linear-leaf extractor: one tree of a
// LightGBM model dump becomes the linear leaf records of its leaves.
#include "../extract_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace fv = velkor::fanova;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

struct Box {
    long feature;
    double lo, hi;
};

object search_nodes_lgbm(Call& c) {
    handle root = c[0];
    double lr = fv::to_double(c["lr"]);
    long n_features = -1;
    if (!c["n_features"].is_none()) n_features = nb::cast<long>(kit::builtin("int")(c["n_features"]));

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
        if (it.depth > 100000) kit::raise(PyExc_ValueError, "The tree is too deep to walk.");
        nb::dict node = nb::borrow<nb::dict>(it.node);
        if (!node.contains("split_feature")) {
            Leaf leaf;
            leaf.boxes = std::move(it.boxes);
            object get = node.attr("get");
            object value = get("leaf_const", nb::none());
            if (value.is_none()) value = node["leaf_value"];
            leaf.constant = fv::to_double(value);
            object feats = get("leaf_features", nb::list()), coeffs = get("leaf_coeff", nb::list());
            if (nb::len(feats) != nb::len(coeffs))
                kit::raise(PyExc_ValueError, "A leaf lists a different number of features and coefficients.");
            for (handle f : feats) {
                long j = nb::cast<long>(kit::builtin("int")(f));
                leaf.features.push_back(j);
                widest = std::max(widest, j);
            }
            for (handle v : coeffs) leaf.coeffs.push_back(fv::to_double(v));
            leaves.push_back(std::move(leaf));
            continue;
        }
        std::string decision = nb::cast<std::string>(nb::str(node.attr("get")("decision_type", "<=")));
        if (decision != "<=")
            kit::raise(PyExc_ValueError, "The model has a categorical split ('" + decision +
                                             "'); only numerical splits can be decomposed.");
        long f = nb::cast<long>(kit::builtin("int")(node["split_feature"]));
        double t = fv::to_double(node["threshold"]);
        widest = std::max(widest, f);
        Item left{node["left_child"], it.boxes, it.depth + 1}, right{node["right_child"], std::move(it.boxes), it.depth + 1};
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
        stack.push_back(std::move(right));
        stack.push_back(std::move(left));
    }
    if (n_features < 0) n_features = widest + 1;

    nb::list out;
    for (const Leaf& leaf : leaves) {
        std::vector<double> coef((size_t) n_features, 0.0);
        for (size_t k = 0; k < leaf.features.size(); ++k) {
            if (leaf.features[k] < 0 || leaf.features[k] >= n_features)
                kit::raise(PyExc_ValueError, "A leaf's linear model uses feature " + std::to_string(leaf.features[k]) +
                                                 " of " + std::to_string(n_features) + ".");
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

}  // namespace

VELKOR_MODULE(utils, m) {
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
}
