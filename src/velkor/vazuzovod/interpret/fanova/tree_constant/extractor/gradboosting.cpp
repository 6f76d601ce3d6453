// Functional-ANOVA extractors of scikit-learn gradient boosting: every tree's
// leaves weighted by the learning rate, and the initial raw prediction as the
// intercept.  The trees compare each value rounded to single precision with
// their split points.
#include "../../extract_common.h"

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cf = velkor::core::fanova;
namespace fv = velkor::fanova;
using nb::handle;
using nb::object;

namespace {

// The initial raw prediction must be one number for every row: init "zero",
// or a DummyRegressor or DummyClassifier of a constant strategy (what None
// gives).  Any other init predicts each row its own value, which the trees'
// effects cannot hold.
void check_init(handle est) {
    object init = nb::getattr(est, "init_", nb::none());
    if (PyUnicode_Check(init.ptr()) && kit::str_of(init) == "zero") return;
    static handle regressor = kit::keep(kit::import_attr("sklearn.dummy", "DummyRegressor"));
    static handle classifier = kit::keep(kit::import_attr("sklearn.dummy", "DummyClassifier"));
    handle type = (PyObject*) Py_TYPE(init.ptr());
    if (type.is(regressor)) return;
    if (type.is(classifier)) {
        // "stratified" draws each row's probabilities at random.
        std::string strategy = kit::str_of(nb::getattr(init, "strategy", nb::none()));
        if (strategy == "prior" || strategy == "most_frequent" || strategy == "constant" || strategy == "uniform")
            return;
    }
    std::string given = kit::str_of(kit::builtin("repr")(nb::getattr(est, "init", init)));
    kit::raise(PyExc_ValueError,
               "The model's init=" + given +
                   " gives each row an initial prediction of its own, which main effects and pairwise interactions "
                   "of the trees cannot hold: only a model with init='zero', None or a constant DummyRegressor or "
                   "DummyClassifier can be decomposed.");
}

std::pair<cf::LeafTable, double> read_trees(handle self, bool classifier) {
    object est = self.attr("model").attr("estimator");
    check_init(est);
    object stages = fv::np().attr("asarray")(est.attr("estimators_"), nb::arg("dtype") = "object");
    if (nb::cast<int>(stages.attr("ndim")) == 2 && nb::cast<long>(stages.attr("shape")[1]) != 1)
        kit::raise(PyExc_ValueError,
                   "The model has one tree per class of " + kit::str_of(stages.attr("shape")[1]) +
                       " classes: only regression and two-class models can be decomposed.");
    double lr = fv::to_double(est.attr("learning_rate"));
    size_t p = nb::cast<size_t>(est.attr("n_features_in_"));
    cf::LeafTable table;
    for (handle tree_est : stages.attr("reshape")(-1)) {
        object tree = tree_est.attr("tree_");
        auto left = kit::column<int64_t>(tree.attr("children_left"));
        auto right = kit::column<int64_t>(tree.attr("children_right"));
        auto feature = kit::column<int64_t>(tree.attr("feature"));
        auto threshold = kit::column<double>(tree.attr("threshold"));
        auto value = kit::column<double>(fv::np().attr("asarray")(tree.attr("value"), nb::arg("dtype") = "float64").attr("reshape")(-1));
        kit::Column<uint8_t> missing;
        bool has_missing = nb::hasattr(tree, "missing_go_to_left");
        if (has_missing) missing = kit::column<uint8_t>(fv::np().attr("asarray")(tree.attr("missing_go_to_left")).attr("astype")("uint8"));
        cf::NodeTree T;
        T.n_nodes = left.size;
        if (right.size != T.n_nodes || feature.size != T.n_nodes || threshold.size != T.n_nodes ||
            value.size != T.n_nodes || (has_missing && missing.size != T.n_nodes))
            kit::raise(PyExc_ValueError, "A tree of the model has node arrays of different lengths.");
        T.left = left.data;
        T.right = right.data;
        T.feature = feature.data;
        T.threshold = threshold.data;
        T.default_left = has_missing ? missing.data : nullptr;
        T.value = value.data;
        fv::walk_into(T, lr, table);
    }
    fv::check_features(table, p);
    fv::note_refused_rows(self, est, p);
    // The initial raw prediction: the model's raw output at a row less its trees there.
    object probe = fv::probe_row(est, p, 0.0);
    object raw = classifier ? est.attr("decision_function")(probe) : est.attr("predict")(probe);
    double at_probe = fv::to_double(fv::np().attr("asarray")(raw, nb::arg("dtype") = "float64").attr("reshape")(-1)[0]);
    std::vector<double> zero(p, 0.0);
    double intercept = at_probe - cf::box_sum(table, cf::BinRule{true, true}, zero.data());
    return {std::move(table), intercept};
}

}  // namespace

VELKOR_MODULE(gradboosting, m) {
    m.attr("InterpretConstantTreeBase") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_constant.base", "InterpretConstantTreeBase");
    fv::define_constant_extractor(
        m, "InterpretGBDTRegressor",
        "Functional-ANOVA extractor of the built-in gradient-boosting regressor: the predicted value is the "
        "initial prediction (the intercept) plus every tree's leaf times the learning rate.",
        true, false, true, [](handle self) { return read_trees(self, false); });
    fv::define_constant_extractor(
        m, "InterpretGBDTClassifier",
        "Functional-ANOVA extractor of the built-in gradient-boosting classifier (two classes): the "
        "decomposition is of the raw score, the log-odds of the second class.",
        true, false, true, [](handle self) { return read_trees(self, true); });
}
