// Functional-ANOVA extractors of random forests: every tree of the forest is
// walked into leaf records weighted 1 / (number of trees), so that the
// records add up to the forest's average.  A missing value follows each
// node's own direction, as the trees send it.
#include "../../extract_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

kit::Params init_params() {
    return {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
            arg("tolerance", 0.001), arg("sample_size", 1000)};
}

// Hands the six values by keyword to the parent class's constructor.
kit::Body forward_init(const kit::ClassHandle& cls) {
    return [cls](Call& c) -> object {
        object parent = kit::super(cls, c.self()).attr("__init__");
        parent(nb::arg("model") = c["model"], nb::arg("feature_names") = c["feature_names"],
               nb::arg("feature_types") = c["feature_types"], nb::arg("purification") = c["purification"],
               nb::arg("tolerance") = c["tolerance"], nb::arg("sample_size") = c["sample_size"]);
        return nb::none();
    };
}

// The leaf records of every tree, in the forest's order.
object flatten(handle module, handle self, bool classifier) {
    object np = module.attr("np");
    object search_nodes = module.attr("search_nodes");
    object model = self.attr("model");
    object forest = nb::getattr(model, "estimator", model);
    object trees = model.attr("estimators_");
    nb::list records;
    size_t count = nb::len(trees);
    if (count == 0) return nb::make_tuple(records, 0);
    // Rows the forest refuses to predict are refused by the effects too.
    velkor::fanova::note_refused_rows(self, forest, nb::cast<size_t>(forest.attr("n_features_in_")));
    double lr = 1.0 / (double) count;
    for (handle est : trees) {
        object tree = est.attr("tree_");
        object value = tree.attr("value");
        if (classifier) {
            // Class-1 share of every node (class weights or fractions alike).
            object v = np.attr("asarray")(value, nb::arg("dtype") = "float64");
            v = v.attr("reshape")(nb::len(v), -1);
            value = v[nb::make_tuple(kit::builtin("slice")(nb::none()), 1)] / v.attr("sum")(nb::arg("axis") = 1);
        }
        nb::dict mapping;
        mapping["value"] = value;
        mapping["feature"] = tree.attr("feature");
        mapping["threshold"] = tree.attr("threshold");
        mapping["children_left"] = tree.attr("children_left");
        mapping["children_right"] = tree.attr("children_right");
        // Where each node sends a missing value (scikit-learn decides it per
        // node, also at nodes that saw no missing value in training).
        object missing_left = nb::getattr(tree, "missing_go_to_left", nb::none());
        if (!missing_left.is_none()) mapping["missing_go_to_left"] = missing_left;
        object got = search_nodes(nb::arg("tree") = mapping, nb::arg("node_id") = 0, nb::arg("rule") = nb::dict(),
                                  nb::arg("lr") = lr);
        for (handle r : got) records.append(r);
    }
    return nb::make_tuple(records, 0);
}

}  // namespace

VELKOR_MODULE(randforest, m) {
    m.attr("np") = kit::import("numpy");
    m.attr("InterpretConstantTreeBase") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_constant.base", "InterpretConstantTreeBase");
    m.attr("search_nodes") = kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_constant.utils", "search_nodes");
    handle module = m;

    kit::ClassBuilder rf(m, "InterpretRF", {m.attr("InterpretConstantTreeBase")},
                         "Common base of the random-forest extractors.");
    rf.attr("RIGHT_INCLUDE", nb::bool_(true));
    rf.attr("FLOAT32", nb::bool_(false));
    // scikit-learn rounds every value to single precision before it compares
    // it with a split point (a double between two single-precision values).
    rf.attr("INPUT_FLOAT32", nb::bool_(true));
    rf.method("__init__", init_params(), forward_init(rf.cls()));
    object base = rf.finish();

    kit::ClassBuilder reg(m, "InterpretRFRegressor", {base},
                          "Functional-ANOVA extractor of random-forest regressors: the forest's predicted value.");
    reg.method("__init__", init_params(), forward_init(reg.cls()));
    reg.method("_leaf_flatting", {arg("self")}, [module](Call& c) { return flatten(module, c.self(), false); },
               "Leaf records of every tree, weighted 1 / (number of trees); the intercept is 0.");
    reg.finish();

    kit::ClassBuilder cls(m, "InterpretRFClassifier", {base},
                          "Functional-ANOVA extractor of random-forest classifiers.  Unlike the other extractors it "
                          "works on the probability level: the forest's predicted probability of class 1.");
    cls.method("__init__", init_params(), forward_init(cls.cls()));
    cls.method("_leaf_flatting", {arg("self")}, [module](Call& c) { return flatten(module, c.self(), true); },
               "Leaf records of every tree, each leaf valued at its class-1 share and weighted 1 / (number of "
               "trees); the intercept is 0.");
    cls.finish();
}
