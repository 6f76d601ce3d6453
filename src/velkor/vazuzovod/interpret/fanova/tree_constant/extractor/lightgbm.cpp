// Functional-ANOVA extractor of LightGBM models with constant leaves.
#include "../../extract_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cf = velkor::core::fanova;
namespace fv = velkor::fanova;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Functional-ANOVA extractor of LightGBM models with constant leaves
(VkLGBMRegressor, VkLGBMClassifier) of depth 2 at most.

The decomposition is of the raw score (the log-odds of a binary classifier).  A split
sends x <= t to the left; a missing value follows the split's default direction, or
is taken as 0 where the model treats no value as missing.  As LightGBM does, a value
of at most 1e-35 in size (its zero threshold, in single precision) is read as 0.
Categorical splits and zero-as-missing models cannot be decomposed.
)doc";

std::pair<cf::LeafTable, double> read_dump(handle self) {
    object model = self.attr("model");
    object booster = model.attr("booster_");
    object dump = booster.attr("dump_model")();
    size_t p = nb::cast<size_t>(kit::builtin("int")(dump["max_feature_idx"])) + 1;
    if (nb::cast<long>(kit::builtin("int")(dump.attr("get")("num_tree_per_iteration", 1))) != 1)
        kit::raise(PyExc_ValueError, "The model has one tree per class: only regression and two-class models can be "
                                     "decomposed.");
    cf::LeafTable table;
    struct Item {
        object node;
        std::vector<cf::Bound> bounds;
        size_t depth;
    };
    for (handle tree : dump["tree_info"]) {
        std::vector<cf::PathLeaf> leaves;
        std::vector<Item> stack;
        stack.push_back({tree["tree_structure"], {}, 0});
        while (!stack.empty()) {
            Item it = std::move(stack.back());
            stack.pop_back();
            if (it.depth > 100000) kit::raise(PyExc_ValueError, "A tree of the model is too deep to walk.");
            nb::dict node = nb::borrow<nb::dict>(it.node);
            if (!node.contains("split_feature")) {
                object coeff = node.attr("get")("leaf_coeff", nb::list());
                if (nb::len(coeff) > 0)
                    kit::raise(PyExc_ValueError, "The model has linear leaves: it is decomposed by InterpretLGBMLinear.");
                cf::PathLeaf leaf;
                leaf.bounds = std::move(it.bounds);
                leaf.value = fv::to_double(node["leaf_value"]);
                leaves.push_back(std::move(leaf));
                continue;
            }
            std::string decision = nb::cast<std::string>(nb::str(node.attr("get")("decision_type", "<=")));
            if (decision != "<=")
                kit::raise(PyExc_ValueError, "The model has a categorical split ('" + decision +
                                                 "'); only numerical splits can be decomposed.");
            std::string missing = nb::cast<std::string>(nb::str(node.attr("get")("missing_type", "None")));
            if (missing == "Zero")
                kit::raise(PyExc_ValueError, "The model treats zeros as missing values, which cannot be decomposed.");
            long f = nb::cast<long>(kit::builtin("int")(node["split_feature"]));
            double t = fv::to_double(node["threshold"]);
            bool default_left = nb::cast<bool>(kit::builtin("bool")(node.attr("get")("default_left", true)));
            // Where a missing value goes: the default direction, or as 0 when
            // the model has no missing values at this split.
            bool nan_left = missing == "NaN" ? default_left : 0.0 <= t;
            Item left{node["left_child"], it.bounds, it.depth + 1}, right{node["right_child"], std::move(it.bounds), it.depth + 1};
            auto narrow = [f, t](std::vector<cf::Bound>& bounds, bool is_left, bool nan_goes) {
                auto b = std::find_if(bounds.begin(), bounds.end(), [f](const cf::Bound& x) { return x.feature == (int32_t) f; });
                if (b == bounds.end()) {
                    bounds.push_back(cf::Bound{(int32_t) f, -fv::inf(), fv::inf(), true});
                    b = bounds.end() - 1;
                }
                if (is_left)
                    b->hi = std::min(b->hi, t);
                else
                    b->lo = std::max(b->lo, t);
                b->nan_in = b->nan_in && nan_goes;
            };
            narrow(left.bounds, true, nan_left);
            narrow(right.bounds, false, !nan_left);
            stack.push_back(std::move(right));
            stack.push_back(std::move(left));
        }
        size_t deep = cf::add_leaves(leaves, table);
        if (deep) fv::too_deep(deep);
    }
    fv::check_features(table, p);
    nb::setattr(self, "zero_threshold_", nb::float_(fv::lightgbm_zero_threshold()));
    object probe = fv::zeros_row(p);
    object raw = booster.attr("predict")(probe, nb::arg("raw_score") = true);
    double at_probe = fv::to_double(fv::np().attr("asarray")(raw, nb::arg("dtype") = "float64").attr("reshape")(-1)[0]);
    std::vector<double> zero(p, 0.0);
    double intercept = at_probe - cf::box_sum(table, cf::BinRule{true, false}, zero.data());
    return {std::move(table), intercept};
}

}  // namespace

VELKOR_MODULE(lightgbm, m) {
    m.attr("InterpretConstantTreeBase") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_constant.base", "InterpretConstantTreeBase");
    fv::define_constant_extractor(m, "InterpretLGBM", kDoc, true, false, false, read_dump);
}
