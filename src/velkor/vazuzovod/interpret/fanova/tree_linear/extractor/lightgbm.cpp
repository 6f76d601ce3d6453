// Functional-ANOVA extractor of LightGBM models with linear leaves: every leaf
// of every tree becomes a linear leaf record, and the records of the leaves
// that split on the same feature (or the same pair of features) add up to a
// piecewise linear main effect (or a grid of linear cells).
#include "../../extract_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cf = velkor::core::fanova;
namespace fv = velkor::fanova;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

const char* const kClassDoc = R"doc(Functional-ANOVA extractor of LightGBM models trained with linear leaves.

Every leaf of a LightGBM linear tree holds a linear model of the numerical features
its branch splits on.  The leaves whose branch splits on one feature add up to a
piecewise linear main effect of that feature; those whose branch splits on two
features to an interaction: a grid of cells over the two features' intervals, each
with its own two slopes and constant.  As LightGBM does, a value of at most 1e-35 in
size (its zero threshold, in single precision) is read as 0.  Trees must split on at most two features
along each path (a depth of at most 2).

Parameters
----------
model : VkLGBMRegressor or VkLGBMClassifier
    A fitted model with linear leaves.
feature_names : list of str
    Names of the model's input columns.
feature_types : list of str
    Types of the model's input columns.
purification : bool, default=True
    Whether to purify the effects.
sample_size : int, default=1000
    The number of rows the purification weighs.
)doc";

// Leaves the descent through each tree to the Python helper `search_nodes_lgbm` and joins the
// records it returns into one list.
object leaf_flatting(handle module, Call& c) {
    handle self = c.self();
    object walker = module.attr("search_nodes_lgbm");
    object dump = self.attr("model").attr("booster_").attr("dump_model")();
    // LightGBM reads a value of at most its zero threshold in size as 0.
    nb::setattr(self, "zero_threshold_", nb::float_(fv::lightgbm_zero_threshold()));
    nb::list records;
    for (handle tree : dump["tree_info"]) {
        // LightGBM stores every leaf's output with the tree's shrinkage already
        // applied: the records take the stored values as they are.
        (void) fv::to_double(tree["shrinkage"]);
        // A rate of 1.0 keeps the stored leaf values. Applying a shrinkage of 0.1 a second time
        // would turn a stored 0.5 into 0.05. Each tree starts from a new empty rule dict, so no
        // split conditions carry over from the tree before.
        object got = walker(tree["tree_structure"], nb::arg("rule") = nb::dict(), nb::arg("lr") = 1.0,
                            nb::arg("n_features") = self.attr("n_features_in_"));
        for (handle r : got) records.append(r);
    }
    return nb::make_tuple(records, 0);
}

// Turns each leaf record into exactly one table row, then groups the rows. The number of split
// features decides what a row means: none gives a constant, one a piece of a main effect, two a
// cell of an interaction.
object leaf_rearrangement(handle module, Call& c) {
    handle self = c.self();
    object leaves = self.attr("leaf_nodes_");
    if (nb::len(leaves) == 0) return nb::none();
    cf::LinearLeafTable t;
    for (handle rec : leaves) {
        object splits = rec["splits"];
        size_t k = nb::len(splits);
        // Must come before the loop below, which writes one slot per split feature into arrays of
        // size two.
        if (k > 2)
            kit::raise(PyExc_ValueError,
                       "A leaf of the model splits on " + std::to_string(k) +
                           " features: only main effects and pairwise interactions can be extracted, so every tree "
                           "must split on at most two features along each path (train with max_depth of 1 or 2).");
        // An index of -1 marks an empty slot. Its bounds stay 0 and its slope is read as 0.
        long f[2] = {-1, -1};
        double lo[2] = {0, 0}, hi[2] = {0, 0};
        size_t i = 0;
        for (auto [key, b] : nb::borrow<nb::dict>(splits)) {
            f[i] = fv::key_index(key);
            lo[i] = fv::to_double(b["lower"]);
            hi[i] = fv::to_double(b["upper"]);
            ++i;
        }
        // Pairs in feature order, whatever order the tree split them in.
        if (i == 2 && f[1] < f[0]) {
            // A branch that splits on 5 and then 2 is stored as (2, 5), like one that splits on 2
            // and then 5, so both add to the same pair. The slopes need no swap, because they are
            // looked up by feature index afterwards.
            std::swap(f[0], f[1]);
            std::swap(lo[0], lo[1]);
            std::swap(hi[0], hi[1]);
        }
        auto coef = fv::floats(rec["coef"]);
        // Returning 0 for an empty slot lets the same push_back lines serve constants, main
        // effects and pairs. An index past the end of the coefficients raises instead of reading
        // outside the array.
        auto slope = [&coef](long j) -> double {
            if (j < 0) return 0.0;
            if ((size_t) j >= coef.size)
                kit::raise(PyExc_ValueError, "A leaf record has no slope for feature " + std::to_string(j) + ".");
            return coef.data[j];
        };
        t.f1.push_back((int32_t) f[0]);
        t.f2.push_back((int32_t) f[1]);
        t.lo1.push_back(lo[0]);
        t.hi1.push_back(hi[0]);
        t.lo2.push_back(lo[1]);
        t.hi2.push_back(hi[1]);
        // Only slopes on the split features enter the row, which relies on a leaf's model using no
        // feature outside its branch. A leaf with x2 between 1 and 4, slope 3 and constant 0.5
        // gives f1 = 2, f2 = -1, c1 = 3, c2 = 0 and d = 0.5.
        t.c1.push_back(slope(f[0]));
        t.c2.push_back(slope(f[1]));
        t.d.push_back(fv::to_double(rec["intercept"]));
    }
    cf::LinearEffects E;
    {
        // No Python object is touched while the lock is released: the table was filled before, and
        // the records are built after the scope closes.
        kit::nogil release;
        E = cf::group_linear_leaves(t, 0.0);
    }
    nb::dict mains, pairs;
    fv::linear_records(E, self.attr("feature_names"), mains, pairs);
    object names = module.attr("EFFECT_NAME");
    object effects = self.attr("effects_");
    // The names are read by position: entry 1 for main effects, entry 2 for interactions. Either
    // dict may be empty and is still stored.
    effects[names[1]] = mains;
    effects[names[2]] = pairs;
    // Leaves of trees without a split are constants.
    if (E.intercept != 0.0)
        nb::setattr(self, "intercept_", nb::float_(fv::to_double(self.attr("intercept_")) + E.intercept));
    return nb::none();
}

}  // namespace

VELKOR_MODULE(lightgbm, m) {
    m.attr("np") = kit::import("numpy");
    m.attr("pd") = kit::import("pandas");
    m.attr("InterpretLinearTreeBase") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_linear.base", "InterpretLinearTreeBase");
    // Stored on the module and fetched from there at each call, so leaf_flatting uses whatever the
    // attribute holds at that moment.
    m.attr("search_nodes_lgbm") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_linear.utils", "search_nodes_lgbm");
    m.attr("EFFECT_NAME") = kit::import_attr("velkor.vazuzovod.interpret.fanova.constants", "EFFECT_NAME");
    handle module = m;

    kit::ClassBuilder b(m, "InterpretLGBMLinear", {m.attr("InterpretLinearTreeBase")}, kClassDoc);
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("sample_size", 1000)},
             [cls = b.cls()](Call& c) -> object {
                 // The class is passed to super explicitly, captured from the builder, so the call
                 // goes to the parent of this class even when the object belongs to a subclass.
                 kit::super(cls, c.self()).attr("__init__")(
                     nb::arg("model") = c["model"], nb::arg("feature_names") = c["feature_names"],
                     nb::arg("feature_types") = c["feature_types"], nb::arg("purification") = c["purification"],
                     nb::arg("sample_size") = c["sample_size"]);
                 return nb::none();
             });
    b.method("_leaf_flatting", {arg("self")}, [module](Call& c) { return leaf_flatting(module, c); },
             "Every leaf of every tree of the model's dump as a linear leaf record (trees in the dump's order); "
             "returns (records, 0).");
    b.method("_leaf_rearrangement", {arg("self")}, [module](Call& c) { return leaf_rearrangement(module, c); },
             "Group `leaf_nodes_` by the features their branches split on into piecewise linear main effects and "
             "interaction grids, in feature order, and write them into `effects_`.  Leaves of trees without a "
             "split add to `intercept_`.");
    b.finish();
}
