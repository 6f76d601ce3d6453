// The base of the extractors whose leaves hold linear models (LightGBM with
// linear leaves, and the tree models built on soft or GLM trees): the fit
// runs the extractor's steps in order, and the base evaluates and purifies
// piecewise linear effects.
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

const char* const kClassDoc = R"doc(Base of the functional-ANOVA extractors of trees with linear leaves.

`fit(X)` runs, in order: it sets `n_features_in_` (the columns of X) and, per
feature, `min_`, `max_` (ignoring missing values) and `unique_` (the distinct
values), creates `effects_` = {"main_effect": {}, "interaction": {}} and `intercept_`;
it calls the extractor's `_leaf_flatting`, which returns (leaf records, intercept),
keeps the records as `leaf_nodes_` and adds the intercept to `intercept_`; it calls
the extractor's `_leaf_rearrangement`, which fills `effects_`; and, with
`purification`, it calls `_effects_purification`.

The base's own `_effects_purification`, `_predict_effect` and `_predict_raw_effects`
serve piecewise linear effects: a main-effect record {"fidx": [j], "splits": edges,
"coef", "intercept"} is coef[k] * x + intercept[k] on the k-th interval between the
edges; an interaction record {"fidx": [j, l], "splits1", "splits2", "coef1", "coef2",
"intercept"} is coef1 * x_j + coef2 * x_l + intercept on each cell of the grid of
its two features' intervals.  With `RIGHT_INCLUDE` an interval holds lower < x <=
upper.  The purification weighs a sample of `sample_size` rows of the table given
to `fit`: within every interval of an interaction's first feature the mean slope and
offset over the rows move to that feature's main effect, then the same for the
second feature, until what moves is at most 0.001 of the interaction's size; main
effects are then centred on the rows, their means going to `intercept_`.

Parameters
----------
model : object
    The fitted model.
feature_names : list of str
    Names of the model's input columns; they name the effects.
feature_types : list of str
    Types of the model's input columns.
purification : bool, default=True
    Whether to purify the effects.
sample_size : int, default=1000
    The number of rows the purification weighs.
)doc";

const double kTolerance = 1e-3;

// Per column: smallest and largest value without NaN (NaN when none), and
// the distinct values (NaN last, once).
void column_summaries(handle self, const kit::Matrix<double>& M) {
    std::vector<double> lo(M.cols, std::numeric_limits<double>::quiet_NaN()), hi = lo;
    nb::list uniques;
    for (size_t j = 0; j < M.cols; ++j) {
        std::vector<double> col;
        bool has_nan = false;
        col.reserve(M.rows);
        for (size_t i = 0; i < M.rows; ++i) {
            double v = M.data[i * M.cols + j];
            if (std::isnan(v))
                has_nan = true;
            else
                col.push_back(v);
        }
        std::sort(col.begin(), col.end());
        col.erase(std::unique(col.begin(), col.end()), col.end());
        if (!col.empty()) {
            lo[j] = col.front();
            hi[j] = col.back();
        }
        if (has_nan) col.push_back(std::numeric_limits<double>::quiet_NaN());
        uniques.append(kit::to_numpy(std::move(col)));
    }
    nb::setattr(self, "min_", kit::to_numpy(std::move(lo)));
    nb::setattr(self, "max_", kit::to_numpy(std::move(hi)));
    nb::setattr(self, "unique_", uniques);
}

std::vector<double> copy_of(handle v) {
    auto c = fv::floats(fv::np().attr("asarray")(v, nb::arg("dtype") = "float64").attr("reshape")(-1));
    return std::vector<double>(c.data, c.data + c.size);
}

cf::LinearEffects read_linear(handle effects) {
    cf::LinearEffects E;
    nb::dict d = nb::borrow<nb::dict>(effects);
    for (auto [name, rec] : nb::borrow<nb::dict>(d.attr("get")("main_effect", nb::dict()))) {
        (void) name;
        cf::LinearMain m;
        m.feature = (int32_t) fv::record_fidx(rec)[0];
        m.edges = copy_of(rec["splits"]);
        m.coef = copy_of(rec["coef"]);
        m.intercept = copy_of(rec["intercept"]);
        if (m.edges.size() < 2 || m.coef.size() != m.edges.size() - 1 || m.intercept.size() != m.coef.size())
            kit::raise(PyExc_ValueError, "Malformed main-effect record: one slope and one constant per interval.");
        E.mains.push_back(std::move(m));
    }
    for (auto [name, rec] : nb::borrow<nb::dict>(d.attr("get")("interaction", nb::dict()))) {
        (void) name;
        cf::LinearPair q;
        std::vector<long> f = fv::record_fidx(rec);
        if (f.size() != 2) kit::raise(PyExc_ValueError, "Malformed interaction record: 'fidx' needs two features.");
        q.f1 = (int32_t) f[0];
        q.f2 = (int32_t) f[1];
        q.edges1 = copy_of(rec["splits1"]);
        q.edges2 = copy_of(rec["splits2"]);
        q.coef1 = copy_of(rec["coef1"]);
        q.coef2 = copy_of(rec["coef2"]);
        q.intercept = copy_of(rec["intercept"]);
        size_t cells = (q.edges1.size() - 1) * (q.edges2.size() - 1);
        if (q.edges1.size() < 2 || q.edges2.size() < 2 || q.coef1.size() != cells || q.coef2.size() != cells ||
            q.intercept.size() != cells)
            kit::raise(PyExc_ValueError, "Malformed interaction record: one slope pair and constant per cell.");
        if (q.f1 > q.f2) {
            // Keep the lower feature first (the grid transposed).
            size_t m1 = q.edges1.size() - 1, m2 = q.edges2.size() - 1;
            auto t = [m1, m2](const std::vector<double>& v) {
                std::vector<double> o(v.size());
                for (size_t r = 0; r < m1; ++r)
                    for (size_t c = 0; c < m2; ++c) o[c * m1 + r] = v[r * m2 + c];
                return o;
            };
            std::swap(q.f1, q.f2);
            std::swap(q.edges1, q.edges2);
            std::vector<double> c1 = t(q.coef2), c2 = t(q.coef1);
            q.coef1 = c1;
            q.coef2 = c2;
            q.intercept = t(q.intercept);
        }
        E.pairs.push_back(std::move(q));
    }
    return E;
}

}  // namespace


namespace {

object fit(Call& c) {
    handle self = c.self();
    kit::Matrix<double> M = fv::table_of(c["X"]);
    nb::setattr(self, "n_features_in_", nb::int_(M.cols));
    column_summaries(self, M);
    nb::dict effects;
    effects["main_effect"] = nb::dict();
    effects["interaction"] = nb::dict();
    nb::setattr(self, "effects_", effects);
    object got = self.attr("_leaf_flatting")();
    if (nb::len(got) != 2) kit::raise(PyExc_ValueError, "_leaf_flatting must return (records, intercept).");
    nb::setattr(self, "leaf_nodes_", kit::builtin("list")(got[0]));
    nb::setattr(self, "intercept_", nb::float_(fv::to_double(got[1])));
    bool purify = nb::cast<bool>(kit::builtin("bool")(self.attr("purification")));
    // The rows the purification weighs, kept only while fitting.
    std::vector<double> sample = fv::sample_of(fv::model_rows(self, M, false), self.attr("sample_size"));
    size_t rows = M.cols ? sample.size() / M.cols : 0;
    nb::setattr(self, "_purification_rows", kit::to_numpy(std::move(sample), rows, M.cols));
    try {
        self.attr("_leaf_rearrangement")();
        if (purify) self.attr("_effects_purification")();
    } catch (...) {
        PyObject_DelAttrString(self.ptr(), "_purification_rows");
        PyErr_Clear();
        throw;
    }
    if (PyObject_DelAttrString(self.ptr(), "_purification_rows") != 0) throw nb::python_error();
    return nb::borrow(self);
}

object effects_purification(Call& c) {
    handle self = c.self();
    object rows = nb::getattr(self, "_purification_rows", nb::none());
    if (rows.is_none())
        kit::raise(PyExc_RuntimeError, "The effects are purified while fitting: call fit.");
    kit::Matrix<double> S = kit::matrix<double>(rows);
    cf::LinearEffects E = read_linear(self.attr("effects_"));
    for (const cf::LinearMain& m : E.mains) fv::check_column(m.feature, S.cols);
    for (const cf::LinearPair& q : E.pairs) {
        fv::check_column(q.f1, S.cols);
        fv::check_column(q.f2, S.cols);
    }
    E.intercept = fv::to_double(self.attr("intercept_"));
    cf::BinRule rule = fv::rule_of(self);
    {
        kit::nogil release;
        cf::purify_linear(E, S.data, S.rows, S.cols, rule, kTolerance);
    }
    nb::dict mains, pairs;
    fv::linear_records(E, self.attr("feature_names"), mains, pairs);
    object effects = self.attr("effects_");
    effects["main_effect"] = mains;
    effects["interaction"] = pairs;
    nb::setattr(self, "intercept_", nb::float_(E.intercept));
    return nb::none();
}

// Refuses a row whose value of feature j is not a number: a linear leaf is
// a linear model of finite values, and LightGBM gives a leaf's constant
// where one of the leaf's features is missing, which piecewise linear
// effects cannot hold.
void check_finite(handle names, const kit::Matrix<double>& M, long j) {
    size_t bad = M.rows;
    {
        kit::nogil release;
        for (size_t i = 0; i < M.rows; ++i)
            if (!std::isfinite(M.data[i * M.cols + (size_t) j])) {
                bad = i;
                break;
            }
    }
    if (bad == M.rows) return;
    double v = M.data[bad * M.cols + (size_t) j];
    std::string what = std::isnan(v) ? "a missing value" : (v > 0 ? "inf" : "-inf");
    kit::raise(PyExc_ValueError,
               "Row " + std::to_string(bad) + " holds " + what + " in feature '" +
                   kit::str_of(fv::feature_name(names, j)) +
                   "', which linear leaves of the model use: their effects are linear in finite values only (a "
                   "LightGBM leaf gives its constant where one of its features is missing), so such a row cannot be "
                   "decomposed.");
}

void add_linear(handle self, handle rec, std::vector<long> f, const kit::Matrix<double>& M, const cf::BinRule& rule,
                std::vector<double>& out) {
    std::vector<double> tmp(M.rows);
    for (long j : f) {
        fv::check_column(j, M.cols);
        check_finite(self.attr("feature_names"), M, j);
    }
    if (f.size() == 1) {
        fv::check_column(f[0], M.cols);
        std::vector<double> e = copy_of(rec["splits"]), k = copy_of(rec["coef"]), b = copy_of(rec["intercept"]);
        if (e.size() < 2 || k.size() != e.size() - 1 || b.size() != k.size())
            kit::raise(PyExc_ValueError, "Malformed main-effect record: one slope and one constant per interval.");
        kit::nogil release;
        cf::eval_linear_main(e.data(), e.size(), k.data(), b.data(), rule, M.data + f[0], M.rows, M.cols, tmp.data());
    } else {
        cf::LinearEffects one;
        nb::dict holder, inter;
        inter["x"] = rec;
        holder["interaction"] = inter;
        one = read_linear(holder);
        const cf::LinearPair& q = one.pairs[0];
        fv::check_column(q.f1, M.cols);
        fv::check_column(q.f2, M.cols);
        kit::nogil release;
        cf::eval_linear_pair(q.edges1.data(), q.edges1.size(), q.edges2.data(), q.edges2.size(), q.coef1.data(),
                             q.coef2.data(), q.intercept.data(), rule, M.data + q.f1, M.data + q.f2, M.rows, M.cols,
                             tmp.data());
    }
    for (size_t i = 0; i < M.rows; ++i) out[i] += tmp[i];
}

object predict_effect(Call& c) {
    handle self = c.self();
    std::vector<long> fidx = fv::positions_of(c["fidx"]);
    kit::Matrix<double> M = fv::model_rows(self, fv::table_of(c["X"]), true);
    for (long j : fidx) fv::check_column(j, M.cols);
    std::vector<double> out(M.rows, 0.0);
    std::vector<long> want = fidx;
    if (want.size() == 2 && want[0] > want[1]) std::swap(want[0], want[1]);
    const char* kind = want.size() == 1 ? "main_effect" : "interaction";
    object group = nb::borrow<nb::dict>(self.attr("effects_")).attr("get")(kind, nb::dict());
    for (auto [name, rec] : nb::borrow<nb::dict>(group)) {
        (void) name;
        std::vector<long> r = fv::record_fidx(rec);
        if (r.size() == 2 && r[0] > r[1]) std::swap(r[0], r[1]);
        if (r != want) continue;
        add_linear(self, rec, r, M, fv::rule_of(self), out);
        break;
    }
    return kit::to_numpy(std::move(out));
}

object predict_raw_effects(Call& c) {
    handle self = c.self();
    kit::Matrix<double> M = fv::model_rows(self, fv::table_of(c["X"]), true);
    std::vector<double> out(M.rows, fv::to_double(self.attr("intercept_")));
    cf::BinRule rule = fv::rule_of(self);
    for (const char* kind : {"main_effect", "interaction"}) {
        object group = nb::borrow<nb::dict>(self.attr("effects_")).attr("get")(kind, nb::dict());
        for (auto [name, rec] : nb::borrow<nb::dict>(group)) {
            (void) name;
            add_linear(self, rec, fv::record_fidx(rec), M, rule, out);
        }
    }
    return kit::to_numpy(std::move(out));
}

}  // namespace

VELKOR_MODULE(base, m) {
    kit::ClassBuilder b(m, "InterpretLinearTreeBase", {}, kClassDoc);
    b.attr("RIGHT_INCLUDE", nb::bool_(true));
    b.attr("FLOAT32", nb::bool_(false));
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("sample_size", 1000)},
             [](Call& c) -> object {
                 for (const char* k : {"model", "feature_names", "feature_types", "purification", "sample_size"})
                     nb::setattr(c.self(), k, c[k]);
                 return nb::none();
             });
    b.method("_leaf_flatting", {arg("self")}, [](Call& c) -> object {
        kit::raise(PyExc_NotImplementedError,
                   kit::type_name_of(c.self()) + " does not read a model: an extractor supplies _leaf_flatting.");
    }, "Read the model's trees: returns (leaf records, intercept).  Supplied by each extractor.");
    b.method("_leaf_rearrangement", {arg("self")}, [](Call& c) -> object {
        kit::raise(PyExc_NotImplementedError, kit::type_name_of(c.self()) +
                                                  " does not group its leaves: an extractor supplies _leaf_rearrangement.");
    }, "Group `leaf_nodes_` into the effects of `effects_`.  Supplied by each extractor.");
    b.method("fit", {arg("self"), arg("X")}, fit,
             "Extract the functional-ANOVA effects of the model.\n\n"
             "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
             "    Feature table, one column per model input.\n\n"
             "Returns\n-------\nself : object\n    The extractor, with `effects_` and `intercept_` set.");
    b.method("_effects_purification", {arg("self")}, effects_purification,
             "Purify the piecewise linear effects of `effects_` on the rows `fit` weighs (run by `fit`).");
    b.method("_predict_effect", {arg("self"), arg("X"), arg("fidx")}, predict_effect,
             "Contribution of one effect to the model's raw output at every row of X.\n\n"
             "Parameters\n----------\n"
             "X : array-like of shape (n_samples, n_features)\n    Feature table.\n"
             "fidx : int or list of int\n"
             "    The column of a main effect, or the two columns of an interaction (in either order).\n\n"
             "Returns\n-------\nnp.ndarray\n"
             "    One value per row; zeros for an effect the model does not have.  A row whose value of a\n"
             "    feature of the effect is missing or infinite is refused (ValueError naming the feature).");
    b.method("_predict_raw_effects", {arg("self"), arg("X")}, predict_raw_effects,
             "The intercept plus every effect at each row of X: the model's raw output.");
    b.finish();
}
