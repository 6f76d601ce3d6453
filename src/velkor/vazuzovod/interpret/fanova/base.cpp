// Interpreter of models with functional-ANOVA effects: the primitives that
// the effect and importance views call, computed from the model's effects
// dictionary (`velkor_effects_`) and effect function (`predict_effect`).
//
// Effect importance is the variance of an effect over the rows, as a share
// of the variances of all effects.  A feature's importance, and its
// contribution to one prediction, is its main effect plus half of every
// interaction it takes part in, so that the features' shares add up to one
// and their contributions to the prediction less the intercept.
#include "view_common.h"

#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vw = velkor::views;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// One entry of the model's decomposition. `name` owns a reference to the dictionary key, so it
// stays valid after the loop that read it, and `fidx` holds column positions: one for a main
// effect, several for an interaction.
struct Effect {
    object name;
    std::vector<long> fidx;
};

// Accepts both forms a record's "fidx" can take: a bare integer becomes a one-element vector, and
// any other value is iterated. Going through `__index__` lets integer-like objects such as numpy
// integers pass, not just Python ints. Thus 3 gives {3} and (0, 3) gives {0, 3}.
std::vector<long> positions(handle fidx) {
    std::vector<long> out;
    if (PyIndex_Check(fidx.ptr())) {
        out.push_back(nb::cast<long>(nb::steal(PyNumber_Index(fidx.ptr()))));
        return out;
    }
    for (handle v : fidx) out.push_back(nb::cast<long>(nb::steal(PyNumber_Index(v.ptr()))));
    return out;
}

// The model's effects: main effects, then interactions, in the order of its
// effects dictionary.
std::vector<Effect> effects_of(handle model) {
    std::vector<Effect> out;
    object effects = model.attr("velkor_effects_");
    // This order fixes the order of every result built from the list, so shares, names and scores
    // can be matched by index. A kind absent from the dictionary adds nothing.
    for (const char* kind : {"main_effect", "interaction"}) {
        object group = effects.attr("get")(kind, nb::dict());
        for (auto [name, record] : nb::borrow<nb::dict>(group))
            out.push_back({nb::borrow(name), positions(record["fidx"])});
    }
    return out;
}

// Reverses `positions` for the call to `predict_effect`: {3} is passed as the integer 3, {0, 3} as
// the list [0, 3].
object fidx_arg(const std::vector<long>& f) {
    if (f.size() == 1) return nb::int_(f[0]);
    nb::list l;
    for (long j : f) l.append(nb::int_(j));
    return l;
}

// One effect's values at the rows of X (float64, one per row).
kit::Column<double> values_of(handle model, handle X, const Effect& e, size_t rows) {
    // Flattening to one dimension lets the model answer with shape (n,) or (n, 1) alike.
    object v = model.attr("predict_effect")(nb::arg("X") = X, nb::arg("fidx") = fidx_arg(e.fidx));
    auto col = kit::column<double>(vw::np().attr("asarray")(v, nb::arg("dtype") = "float64").attr("reshape")(-1));
    // Callers index the column up to `rows` without testing again, so a result of any other length
    // has to stop here.
    if (col.size != rows)
        kit::raise(PyExc_ValueError, "predict_effect gave " + std::to_string(col.size) + " values for " +
                                         std::to_string(rows) + " rows.");
    return col;
}

// Uses `np.shape` rather than an attribute of X, so nested lists work as well as arrays.
size_t rows_of(handle X) { return nb::cast<size_t>(vw::np().attr("shape")(X)[0]); }

// The decomposition's constant: the extracted intercept, or the linear
// models' own intercept.
double intercept_of(handle model) {
    object v = nb::getattr(model, "velkor_intercept_", nb::none());
    // An absent attribute and one set to None are treated alike: both fall through to
    // `intercept_`, and if that is missing too the constant is 0.
    if (v.is_none()) {
        v = nb::getattr(model, "intercept_", nb::none());
        if (v.is_none()) return 0.0;
        // `intercept_` may be a scalar or an array. Flattening covers both, the first element is
        // taken, and an empty array counts as 0.
        object flat = vw::np().attr("asarray")(v, nb::arg("dtype") = "float64").attr("reshape")(-1);
        return nb::len(flat) ? nb::cast<double>(kit::to_float(flat[0])) : 0.0;
    }
    return nb::cast<double>(kit::to_float(v));
}

// Calls `predict_effect` once per effect on all rows, then normalises the variances. The result
// runs parallel to `effects`. For example, an effect with values 1 and 3 has mean 2, squared
// deviations adding up to 2 and variance 1; beside an effect of variance 3 its share is 0.25.
std::vector<double> shares_of(handle model, handle X, const std::vector<Effect>& effects) {
    size_t n = rows_of(X);
    std::vector<double> var(effects.size(), 0.0);
    double total = 0.0;
    for (size_t k = 0; k < effects.size(); ++k) {
        // With no rows there is no mean to divide by; every variance stays 0 and the model is not
        // called.
        if (n == 0) break;
        auto v = values_of(model, X, effects[k], n);
        double mean = 0.0, ss = 0.0;
        for (size_t i = 0; i < n; ++i) mean += v.data[i];
        mean /= (double) n;
        for (size_t i = 0; i < n; ++i) ss += (v.data[i] - mean) * (v.data[i] - mean);
        // A NaN or infinite value in one effect makes its sum of squares non-finite. Counting that
        // effect as 0 keeps it from turning the total, and with it every other share, into NaN.
        var[k] = std::isfinite(ss) ? ss / (double) n : 0.0;
        total += var[k];
    }
    // When no effect varies the total is 0, and the test gives zeros instead of 0/0.
    for (double& v : var) v = total > 0 ? v / total : 0.0;
    return var;
}

// Builds a new list on each call, so callers own what they return and the dataset's own names are
// not handed out.
nb::list feature_names(handle self) { return nb::borrow<nb::list>(kit::builtin("list")(self.attr("dataset").attr("feature_names"))); }

object calculate_ei(Call& c) {
    handle self = c.self();
    object model = self.attr("model");
    std::vector<Effect> effects = effects_of(model);
    std::vector<double> shares = shares_of(model, c["X"], effects);
    nb::list names;
    for (const Effect& e : effects) names.append(e.name);
    object numpy = vw::np();
    // Starting from an object array and then converting turns names that are not strings into text
    // one by one.
    return nb::make_tuple(numpy.attr("array")(names, nb::arg("dtype") = "object").attr("astype")("str"),
                          kit::to_numpy(std::move(shares)));
}

object calculate_fi(Call& c) {
    handle self = c.self();
    object model = self.attr("model");
    nb::list names = feature_names(self);
    std::vector<Effect> effects = effects_of(model);
    // `fi` has one slot per dataset feature, so a feature that takes part in no effect keeps
    // importance 0.
    std::vector<double> shares = shares_of(model, c["X"], effects), fi(nb::len(names), 0.0);
    // Splits each share evenly among the effect's features. With shares 0.5 for feature 0, 0.2 for
    // feature 1 and 0.3 for their interaction, the result is 0.65 and 0.35. A position outside the
    // dataset's names is skipped, and its part of the share is then credited to no feature.
    for (size_t k = 0; k < effects.size(); ++k)
        for (long j : effects[k].fidx)
            if (j >= 0 && (size_t) j < fi.size()) fi[(size_t) j] += shares[k] / (double) effects[k].fidx.size();
    return nb::make_tuple(vw::np().attr("array")(names), kit::to_numpy(std::move(fi)));
}

// Per row and feature: the main effect plus half of each interaction.
std::vector<double> contributions(handle model, handle X, size_t n, size_t p, double* total) {
    std::vector<double> out(n * p, 0.0);
    for (const Effect& e : effects_of(model)) {
        auto v = values_of(model, X, e, n);
        double share = 1.0 / (double) e.fidx.size();
        for (size_t i = 0; i < n; ++i) {
            // The total takes the whole effect once, outside the loop over features, so it does
            // not depend on how the effect is split or on whether its positions are below p.
            if (total) total[i] += v.data[i];
            for (long j : e.fidx)
                if (j >= 0 && (size_t) j < p) out[i * p + (size_t) j] += share * v.data[i];
        }
    }
    return out;
}

object as_row_table(handle X) {
    object arr = vw::np().attr("asarray")(X);
    // A single sample given as a flat vector of k values becomes a table of shape (1, k); input of
    // any other dimension keeps its shape.
    if (nb::cast<int>(arr.attr("ndim")) == 1) arr = arr.attr("reshape")(1, -1);
    return arr;
}

object calculate_pointwise_fi(Call& c) {
    handle self = c.self();
    object model = self.attr("model");
    nb::list names = feature_names(self);
    object row = as_row_table(c["X"]);
    size_t p = nb::len(names);
    double total = intercept_of(model);
    // The row count is fixed at 1, which is why the address of one double is enough for `total`,
    // and `values_of` rejects an effect that yields more values. With intercept 0.5, main effects
    // 1.0 and -0.2 and an interaction of 0.4, the scores are 1.2 and 0.0 and the prediction is
    // 1.7.
    std::vector<double> scores = contributions(model, row, 1, p, &total);
    std::vector<double> prediction{total};
    return nb::make_tuple(names, kit::to_numpy(std::move(scores)), kit::to_numpy(std::move(prediction)));
}

object predict_main_effect(Call& c) {
    handle self = c.self();
    size_t p = nb::len(feature_names(self));
    size_t n = rows_of(c["X"]);
    // No total is requested, so the intercept is not read and appears nowhere in the result;
    // adding it to a row's sum gives the prediction.
    std::vector<double> out = contributions(self.attr("model"), c["X"], n, p, nullptr);
    return kit::to_numpy(std::move(out), n, p);
}

object calculate_pointwise_ei(Call& c) {
    handle self = c.self();
    object model = self.attr("model");
    object row = as_row_table(c["X"]);
    // Tested before anything is computed, because the values shown are read from row 0 alone.
    if (rows_of(row) != 1) kit::raise(PyExc_ValueError, "calculate_pointwise_ei takes one row.");
    std::vector<Effect> effects = effects_of(model);
    nb::list names, shown;
    std::vector<double> scores;
    double total = intercept_of(model);
    object first = row[nb::int_(0)];
    for (const Effect& e : effects) {
        auto v = values_of(model, row, e, 1);
        names.append(e.name);
        scores.push_back(v.data[0]);
        total += v.data[0];
        if (e.fidx.size() == 1) {
            shown.append(first[nb::int_(e.fidx[0])]);
        } else {
            // An interaction has no single feature value, so its values are joined as text with ",
            // " between them, in the order of `fidx`. A main effect keeps its value as an object,
            // hence the object dtype of the returned array.
            std::string t;
            for (size_t k = 0; k < e.fidx.size(); ++k)
                t += (k ? ", " : "") + kit::str_of(first[nb::int_(e.fidx[k])]);
            shown.append(nb::str(t.c_str()));
        }
    }
    object numpy = vw::np();
    std::vector<double> prediction{total};
    return nb::make_tuple(numpy.attr("array")(names, nb::arg("dtype") = "object").attr("astype")("str"),
                          numpy.attr("array")(shown, nb::arg("dtype") = "object"), kit::to_numpy(std::move(scores)),
                          kit::to_numpy(std::move(prediction)));
}

// Listing a dictionary yields its keys, which are the effect names. Unlike `effects_of`, this
// tolerates a model without `velkor_effects_` and returns an empty list.
object names_of(handle model, const char* kind) {
    object effects = nb::getattr(model, "velkor_effects_", nb::none());
    if (effects.is_none()) return nb::list();
    return kit::builtin("list")(effects.attr("get")(kind, nb::dict()));
}

}  // namespace

VELKOR_MODULE(base, m) {
    // The view classes are imported when this module loads, so their modules must be importable
    // before `InterpretFANOVA` can exist.
    object effects = kit::import_attr("velkor.vazuzovod.interpret.fanova.overall_effects", "OverallEffects");
    object ei = kit::import_attr("velkor.vazuzovod.interpret.fanova.overall_ei", "GlobalEffectImportance");
    object fi = kit::import_attr("velkor.vazuzovod.interpret.fanova.overall_fi", "GlobalFeatureImportance");
    object pfi = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_fi", "LocalFeatureImportance");
    object pei = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_ei", "LocalEffectImportance");
    kit::ClassBuilder b(m, "InterpretFANOVA", {effects, ei, fi, pfi, pei},
                        R"doc(Interpreter of models with a functional-ANOVA decomposition: main effects,
pairwise interactions and their importances.

The model carries its decomposition: `velkor_effects_` ({"main_effect": {...},
"interaction": {...}}, each record with its "fidx"), `predict_effect(X=..., fidx=...)`
and the constant `velkor_intercept_` (linear models: `intercept_`).  An effect's
importance on a split is its variance over the split's rows as a share of all
effects' variances; a feature's importance is its main effect's share plus half the
share of every interaction it takes part in.  Predictions are on the scale of the
decomposition: a regressor's prediction, a classifier's raw score (log-odds; the
probability for random forests).

Parameters
----------
model : ModelBase
    The model to interpret.
dataset : WorkspaceDataset
    The dataset it is interpreted on.
)doc");
    // Only stores the two objects; nothing is computed or cached. Each method reads them again
    // from self, so assigning a new model or dataset takes effect at the next call.
    b.method("__init__", {arg("self"), arg("model").ann("ModelBase"), arg("dataset").ann("WorkspaceDataset")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "model", c["model"]);
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 return nb::none();
             });
    b.method("get_main_effects", {arg("self")}, [](Call& c) { return names_of(c.self().attr("model"), "main_effect"); },
             R"doc(Return the names of the model's main effects.

Returns
-------
list of str
    One name per main effect: the feature's name.
)doc");
    b.method("get_interactions", {arg("self")}, [](Call& c) { return names_of(c.self().attr("model"), "interaction"); },
             R"doc(Return the names of the model's pairwise interactions.

Returns
-------
list of str
    One name per interaction: the two feature names joined by " & ", the earlier
    column first.
)doc");
    b.method("calculate_ei", {arg("self"), arg("X")}, calculate_ei,
             "Effect names (main effects, then interactions) and their importance shares on the rows of X "
             "(adding up to 1; zeros when no effect varies).");
    b.method("calculate_fi", {arg("self"), arg("X")}, calculate_fi,
             "Feature names (the dataset's) and their importance shares on the rows of X: each feature's main "
             "effect share plus half the share of each of its interactions.");
    b.method("calculate_pointwise_fi", {arg("self"), arg("X")}, calculate_pointwise_fi,
             "For one row: the feature names, each feature's contribution (its main effect plus half of each of "
             "its interactions at the row) and the prediction (intercept plus every effect), a one-element array.");
    // X goes to the model as given, with no reshaping of a flat vector, so a single row has to
    // come as a one-row table.
    b.method("predict_main_effect", {arg("self"), arg("X")}, predict_main_effect,
             "Every feature's contribution (as calculate_pointwise_fi counts it) at every row of X: an array of "
             "rows by features.");
    b.method("calculate_pointwise_ei", {arg("self"), arg("X")}, calculate_pointwise_ei,
             "For a one-row table: the effect names, the values shown beside them (a main effect's feature value, "
             "an interaction's two values), each effect's value at the row and the prediction.");
    b.finish();
}
