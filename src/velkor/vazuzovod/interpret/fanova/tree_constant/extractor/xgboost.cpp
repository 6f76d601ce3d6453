// Functional-ANOVA extractor of the package's XGBoost models: the trees are
// read from the booster's JSON document in one native pass.
#include "../../extract_common.h"

#include <velkor/core/xgb_json.h>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cf = velkor::core::fanova;
namespace fv = velkor::fanova;
using nb::handle;
using nb::object;

namespace {

const char* const kDoc = R"doc(Functional-ANOVA extractor of the package's XGBoost models (VkXGBRegressor,
VkXGBClassifier) of depth 2 at most.

The decomposition is of the raw output (the margin: the log-odds of a binary
classifier).  XGBoost sends x < t to the left and compares in single precision, so
leaf boxes hold lower <= x < upper; missing values follow each split's default
direction, and so does a value whose single-precision rounding is the model's
`missing` marker (XGBoost rounds a value before it compares it with the marker).
)doc";

std::pair<cf::LeafTable, double> read_booster(handle self) {
    object est = self.attr("model").attr("estimator");
    object booster = est.attr("get_booster")();
    object raw = booster.attr("save_raw")(nb::arg("raw_format") = "ubj");
    char* text = nullptr;
    Py_ssize_t size = 0;
    if (PyByteArray_Check(raw.ptr())) {
        text = PyByteArray_AsString(raw.ptr());
        size = PyByteArray_Size(raw.ptr());
    } else if (PyBytes_AsStringAndSize(raw.ptr(), &text, &size) != 0) {
        throw nb::python_error();
    }
    velkor::core::XgbModel model;
    std::string error;
    bool ok;
    cf::LeafTable table;
    size_t deep = 0;
    {
        kit::nogil release;
        ok = velkor::core::read_xgb_ubj(reinterpret_cast<const unsigned char*>(text), (size_t) size, model, error);
        if (ok) {
            for (const velkor::core::XgbTree& t : model.trees) {
                cf::NodeTree T;
                T.left = t.left.data();
                T.right = t.right.data();
                T.feature = t.feature.data();
                T.threshold = t.threshold.data();
                T.default_left = t.default_left.data();
                T.value = t.value.data();
                T.n_nodes = t.left.size();
                std::vector<cf::PathLeaf> leaves;
                if (!cf::walk_tree(T, 0, 1.0, leaves, error)) {
                    ok = false;
                    break;
                }
                deep = cf::add_leaves(leaves, table);
                if (deep) break;
            }
        }
    }
    if (!ok) kit::raise(PyExc_ValueError, "The XGBoost model cannot be decomposed: " + error + ".");
    if (deep) fv::too_deep(deep);
    size_t p = model.n_features;
    fv::check_features(table, p);

    // The model's own missing-value marker (compared in single precision).
    object missing = nb::getattr(est, "missing", nb::none());
    nb::setattr(self, "missing_marker_",
                missing.is_none() ? nb::float_(std::numeric_limits<double>::quiet_NaN()) : nb::float_(fv::to_double(missing)));

    // The base margin: the base score through the objective's link, or,
    // for other objectives, the margin at a row of zeros less the trees'
    // leaves there (margins are single precision).
    double b = model.base_score;
    const std::string& obj = model.objective;
    double base = std::numeric_limits<double>::quiet_NaN();
    if (!std::isnan(b)) {
        // XGBoost keeps the base score in single precision and links it in
        // single precision.
        float bf = (float) b;
        if (obj == "reg:squarederror" || obj == "reg:absoluteerror" || obj == "reg:pseudohubererror" ||
            obj == "reg:quantileerror")
            base = bf;
        else if ((obj == "binary:logistic" || obj == "reg:logistic") && bf > 0 && bf < 1)
            base = (double) (-std::log(1.0f / bf - 1.0f));
        else if ((obj == "count:poisson" || obj == "reg:gamma" || obj == "reg:tweedie") && bf > 0)
            base = (double) std::log(bf);
    }
    if (std::isnan(base)) {
        object probe = fv::zeros_row(p);
        object margin = est.attr("predict")(probe, nb::arg("output_margin") = true);
        double at_probe =
            fv::to_double(fv::np().attr("asarray")(margin, nb::arg("dtype") = "float64").attr("reshape")(-1)[0]);
        std::vector<double> zero(p, 0.0);
        base = at_probe - cf::box_sum(table, cf::BinRule{false, true}, zero.data());
    }
    return {std::move(table), base};
}

}  // namespace

VELKOR_MODULE(xgboost, m) {
    m.attr("InterpretConstantTreeBase") =
        kit::import_attr("velkor.vazuzovod.interpret.fanova.tree_constant.base", "InterpretConstantTreeBase");
    fv::define_constant_extractor(m, "InterpretXGBoot", kDoc, false, true, false, read_booster);
}
