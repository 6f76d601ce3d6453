// The base of the extractors of tree ensembles with constant leaves: the
// leaves that an extractor reads from its model are grouped into main
// effects and pairwise interactions, purified on a sample of the feature
// table and evaluated on rows.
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

// This text becomes the class's docstring through the ClassBuilder at the end of the file. The
// record layout it describes is what effect_records writes and add_effect reads back, so the three
// have to change together.
const char* const kClassDoc = R"doc(Base of the functional-ANOVA extractors of tree ensembles with constant leaves.

A subclass reads its model's trees in `_leaf_flatting`, which returns the pair
(leaf records, intercept): every reachable leaf of every tree as
{"splits": {"f<j>": {"upper": u, "lower": l}}, "values": v}, v already weighted as the
leaf enters the ensemble's raw sum.  `fit` groups the records by the features they
constrain into main effects (one feature) and pairwise interactions (two features)
and, with `purification`, moves every interaction's marginal means into the main
effects and every main effect's mean into the intercept, weighted by a sample of
`sample_size` rows of the table given to `fit`.  The intercept plus the sum of all
effects is the model's raw output (its margin) at every point, purified or not.

The class flags say how the trees compare: with `RIGHT_INCLUDE` a leaf box holds
lower < x <= upper (the trees send x <= t to the left), otherwise lower <= x < upper;
with `FLOAT32` (split points held in single precision) or `INPUT_FLOAT32` (values
rounded to single precision before they meet split points kept as stored, as
scikit-learn's trees and CatBoost do) a value is compared in its single-precision
rounding.  An open side holds its infinity.  A missing value lies in a box as the
model routes it; a box whose interval holds no number but the missing values (a
split on "missing or not" below another split of the same feature) adds its value
where the feature is missing.

A value meets the trees as the model reads it, after what the extractor noted when it
read the model: `missing_marker_` (a value whose single-precision rounding is the
marker's counts as missing, as XGBoost reads it), `zero_threshold_` (a value of at most
this size counts as 0, as LightGBM reads it), and `refuses_infinite_` /
`refuses_missing_`: a row holding a value infinite in single precision, or a missing
value, that the model itself refuses to predict (scikit-learn) is refused by
`_predict_effect` and `_predict_raw_effects` too, with a ValueError naming the row and
the feature.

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
tolerance : float, default=0.001
    Purification stops when the largest mean moved in a sweep is at most this share of
    the interaction's largest absolute value.
sample_size : int, default=1000
    The number of rows of the table given to `fit` that the purification weighs (a
    fixed-seed sample when the table has more rows).

Attributes
----------
effects_ : dict
    {"main_effect": {name: record}, "interaction": {name: record}}.  A main-effect
    record holds "fidx" ([j]), "type", "splits" ([edges]: the feature's split points
    between -inf and +inf), "values" (one value per interval between the edges) and
    "missing_value" (the value at a missing x).  An interaction record holds "fidx"
    ([j, k], j < k), "type", "splits" ([edges_j, edges_k]) and "values", an array of
    (m_j + 1) x (m_k + 1) values: the intervals of both features plus, in the last
    row and column, the values where feature j or k is missing.  Interactions are named
    "<name j> & <name k>".
intercept_ : float
    The constant of the decomposition.
)doc";

// Turns the computed effects into the nested dict that fit stores as `effects_`. The names serve
// only as dict keys: find_record and predict_raw_effects go by "fidx", so a record must keep its
// positions in step with its edges and values.
object effect_records(const cf::Effects& E, handle names, handle types) {
    nb::dict mains, pairs;
    for (const cf::MainEffect& e : E.mains) {
        nb::dict rec;
        nb::list fidx;
        fidx.append(nb::int_(e.feature));
        rec["fidx"] = fidx;
        rec["type"] = fv::feature_type(types, e.feature);
        nb::list splits;
        splits.append(fv::vec(e.edges));
        rec["splits"] = splits;
        // One value per interval, so one fewer than the edges: edges -inf, 2.5, 7, inf give three
        // values. The value at a missing x is kept apart in "missing_value", unlike in an
        // interaction, whose array holds it.
        rec["values"] = fv::vec(e.values);
        rec["missing_value"] = nb::float_(e.missing);
        mains[fv::feature_name(names, e.feature)] = rec;
    }
    for (const cf::PairEffect& e : E.pairs) {
        nb::dict rec;
        nb::list fidx, type, splits;
        fidx.append(nb::int_(e.f1));
        fidx.append(nb::int_(e.f2));
        type.append(fv::feature_type(types, e.f1));
        type.append(fv::feature_type(types, e.f2));
        splits.append(fv::vec(e.edges1));
        splits.append(fv::vec(e.edges2));
        rec["fidx"] = fidx;
        rec["type"] = type;
        rec["splits"] = splits;
        // An axis with n edges has n - 1 intervals plus one last slot for the missing value, which
        // makes n again; hence the edge counts serve directly as the shape. Edges -inf, 1, inf and
        // -inf, 0, 4, inf give a 3 x 4 array whose first 2 x 3 entries are the real intervals.
        rec["values"] = fv::array_of(e.values.data(), e.values.size(), (long) e.edges1.size(), (long) e.edges2.size());
        pairs[fv::pair_name(names, e.f1, e.f2)] = rec;
    }
    nb::dict effects;
    effects["main_effect"] = mains;
    effects["interaction"] = pairs;
    return effects;
}

// The rows of X as the model reads them (its missing-value marker, values it
// reads as zero); rows the model refuses raise.
kit::Matrix<double> rows_of(handle self, handle X) { return fv::model_rows(self, fv::table_of(X), true); }

// Adds the effect of `record` at the rows of M to out.
void add_effect(handle record, const std::vector<long>& fidx, const kit::Matrix<double>& M, const cf::BinRule& rule,
                std::vector<double>& out) {
    // The evaluators fill this buffer and the loop at the end adds it to out, so that calls for
    // several records accumulate. That loop needs out to hold M.rows entries already.
    std::vector<double> tmp(M.rows);
    object splits = record["splits"];
    if (fidx.size() == 1) {
        auto edges = fv::floats(splits[0]);
        auto values = fv::floats(record["values"]);
        // The evaluator gets the values as a bare pointer and takes its count from the edges, so
        // the sizes must agree before the call. Records live in a Python dict that callers can
        // edit, which is why this is checked on every evaluation and not only in fit.
        if (edges.size < 2 || values.size != edges.size - 1)
            kit::raise(PyExc_ValueError, "Malformed main-effect record: 'values' needs one entry per interval.");
        // A record without this key adds 0 where the feature is missing.
        double missing = fv::to_double(nb::borrow<nb::dict>(record).attr("get")("missing_value", 0.0));
        // The column must be known to exist before its number is added to M.data. The evaluator
        // then starts at that column and steps by M.cols: with 4 columns, feature 2 is read at
        // positions 2, 6, 10 and so on.
        fv::check_column(fidx[0], M.cols);
        {
            kit::nogil release;
            cf::eval_main(edges.data, edges.size, values.data, missing, rule, M.data + fidx[0], M.rows, M.cols,
                          tmp.data());
        }
    } else {
        auto e1 = fv::floats(splits[0]), e2 = fv::floats(splits[1]);
        // Flattened row by row, so the value for interval a of the first feature and interval b of
        // the second sits at a * e2.size + b. The last row and column, for missing values, are
        // part of this layout.
        auto values = fv::floats(fv::np().attr("asarray")(record["values"], nb::arg("dtype") = "float64").attr("reshape")(-1));
        if (e1.size < 2 || e2.size < 2 || values.size != e1.size * e2.size)
            kit::raise(PyExc_ValueError, "Malformed interaction record: 'values' needs (m1 + 1) x (m2 + 1) entries.");
        fv::check_column(fidx[0], M.cols);
        fv::check_column(fidx[1], M.cols);
        {
            kit::nogil release;
            cf::eval_pair(e1.data, e1.size, e2.data, e2.size, values.data, rule, M.data + fidx[0], M.data + fidx[1],
                          M.rows, M.cols, tmp.data());
        }
    }
    for (size_t i = 0; i < M.rows; ++i) out[i] += tmp[i];
}

// The record of the effect on the given positions, or None.
object find_record(handle effects, std::vector<long> fidx) {
    // Any number of positions other than one searches the interactions.
    const char* kind = fidx.size() == 1 ? "main_effect" : "interaction";
    object group = nb::borrow<nb::dict>(effects).attr("get")(kind, nb::dict());
    // Both sides are put in ascending order before they are compared, so {5, 2} finds the record
    // of {2, 5}. The vector is a copy, and the caller's order stays as it was.
    if (fidx.size() == 2 && fidx[0] > fidx[1]) std::swap(fidx[0], fidx[1]);
    for (auto [name, record] : nb::borrow<nb::dict>(group)) {
        (void) name;
        std::vector<long> r = fv::record_fidx(record);
        if (r.size() == 2 && r[0] > r[1]) std::swap(r[0], r[1]);
        if (r == fidx) return nb::borrow(record);
    }
    return nb::none();
}

// Reads the leaves through the subclass, groups them, purifies them if asked, and stores the
// result. `effects_` and `intercept_` are set only after all the computing, so an error on the way
// leaves those of an earlier fit in place.
object fit(Call& c) {
    handle self = c.self();
    kit::Matrix<double> M = fv::table_of(c["X"]);
    nb::setattr(self, "n_features_in_", nb::int_(M.cols));
    cf::LeafTable table;
    double intercept = 0.0;
    // An extractor may supply its leaves as arrays instead of dict records, and this form wins
    // when both exist. A subclass that overrides only `_leaf_flatting` of such an extractor would
    // therefore not be asked for it.
    if (nb::hasattr(self, "_leaf_arrays")) {
        object got = self.attr("_leaf_arrays")();
        table = fv::table_from_arrays(got[0]);
        intercept = fv::to_double(got[1]);
    } else {
        object got = self.attr("_leaf_flatting")();
        if (nb::len(got) != 2) kit::raise(PyExc_ValueError, "_leaf_flatting must return (records, intercept).");
        table = fv::table_from_records(got[0]);
        intercept = fv::to_double(got[1]);
    }
    for (size_t i = 0; i < table.size(); ++i) {
        // A negative entry marks an unused slot, as in a leaf that constrains a single feature.
        // With 3 columns in X, features 0 to 2 pass. The test comes before the purification, which
        // looks the features up in rows of M.cols values.
        for (int32_t f : {table.f1[i], table.f2[i]})
            if (f >= 0 && (size_t) f >= M.cols)
                kit::raise(PyExc_ValueError, "The model splits on feature " + std::to_string(f) + ", but X has " +
                                                 std::to_string(M.cols) + " columns.");
    }
    // The same rule must serve the grouping, the purification and the later evaluation, or a value
    // lying exactly on a split point would fall into different intervals.
    cf::BinRule rule = fv::rule_of(self);
    bool purify = nb::cast<bool>(kit::builtin("bool")(self.attr("purification")));
    double tolerance = fv::to_double(self.attr("tolerance"));
    std::vector<double> sample;
    if (purify) {
        // This has to follow the reading of the leaves, since the extractor notes the marker and
        // the zero threshold while it reads the model. The flag is false here, whereas rows_of
        // passes true so that rows the model refuses raise.
        kit::Matrix<double> R = fv::model_rows(self, M, false);
        sample = fv::sample_of(R, self.attr("sample_size"));
    }
    cf::Effects E;
    {
        // Everything needed from Python objects has been copied into C++ values by now; nothing
        // inside this block may touch a Python object.
        kit::nogil release;
        E = cf::group_leaves(table, intercept, rule);
        // The sample is one flat run of rows, so its row count is size / columns: 3000 values in 3
        // columns are 1000 rows. A table without columns counts as no rows, which avoids a
        // division by zero.
        if (purify) cf::purify(E, sample.data(), M.cols ? sample.size() / M.cols : 0, M.cols, rule, tolerance);
    }
    nb::setattr(self, "effects_", effect_records(E, self.attr("feature_names"), self.attr("feature_types")));
    // Taken from E and not from the local variable, because purification moves the means of the
    // main effects into E's intercept.
    nb::setattr(self, "intercept_", nb::float_(E.intercept));
    return nb::borrow(self);
}

// Evaluates one effect without the intercept. An effect the model lacks leaves the zeros that out
// starts with.
object predict_effect(Call& c) {
    handle self = c.self();
    std::vector<long> fidx = fv::positions_of(c["fidx"]);
    kit::Matrix<double> M = rows_of(self, c["X"]);
    // Checked before the lookup, so a position outside X raises even when no such effect exists,
    // instead of returning zeros.
    for (long j : fidx) fv::check_column(j, M.cols);
    std::vector<double> out(M.rows, 0.0);
    object record = find_record(self.attr("effects_"), fidx);
    // add_effect pairs the first position with the first edge list, and records hold the lower
    // feature first. A request for {4, 1} is therefore passed on as {1, 4}; find_record sorted
    // only its own copy.
    if (!record.is_none()) add_effect(record, fidx.size() == 2 && fidx[0] > fidx[1] ? std::vector<long>{fidx[1], fidx[0]} : fidx,
                                      M, fv::rule_of(self), out);
    return kit::to_numpy(std::move(out));
}

object predict_raw_effects(Call& c) {
    handle self = c.self();
    kit::Matrix<double> M = rows_of(self, c["X"]);
    cf::BinRule rule = fv::rule_of(self);
    // Every row starts at the intercept, and each record is added on top, so a model without
    // effects predicts the intercept alone.
    std::vector<double> out(M.rows, fv::to_double(self.attr("intercept_")));
    for (const char* kind : {"main_effect", "interaction"}) {
        object group = nb::borrow<nb::dict>(self.attr("effects_")).attr("get")(kind, nb::dict());
        for (auto [name, record] : nb::borrow<nb::dict>(group)) {
            (void) name;
            // The positions come from the record itself, and add_effect checks them against the
            // columns of X, so a table narrower than the effects need raises.
            std::vector<long> f = fv::record_fidx(record);
            if (f.size() == 2 && f[0] > f[1]) std::swap(f[0], f[1]);
            add_effect(record, f, M, rule, out);
        }
    }
    return kit::to_numpy(std::move(out));
}

}  // namespace

VELKOR_MODULE(base, m) {
    kit::ClassBuilder b(m, "InterpretConstantTreeBase", {}, kClassDoc);
    // These are defaults that an extractor overrides to match its library's comparison; the
    // CatBoost one, for instance, turns INPUT_FLOAT32 on. rule_of is given the instance, so the
    // subclass's values apply.
    b.attr("RIGHT_INCLUDE", nb::bool_(true));
    b.attr("FLOAT32", nb::bool_(false));
    b.attr("INPUT_FLOAT32", nb::bool_(false));
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("tolerance", 0.001), arg("sample_size", 1000)},
             [](Call& c) -> object {
                 // The arguments are stored as given, under their own names. fit converts them
                 // when it runs, so a tolerance or sample_size changed after construction takes
                 // effect at the next fit, and a bad one raises there.
                 for (const char* k : {"model", "feature_names", "feature_types", "purification", "tolerance", "sample_size"})
                     nb::setattr(c.self(), k, c[k]);
                 return nb::none();
             });
    // Reached from fit when a subclass supplies neither form of leaves; the message names the
    // class of the instance, not this base.
    b.method("_leaf_flatting", {arg("self")}, [](Call& c) -> object {
        kit::raise(PyExc_NotImplementedError,
                   kit::type_name_of(c.self()) + " does not read a model: an extractor supplies _leaf_flatting.");
    }, "Read the model's trees: returns (leaf records, intercept).  Supplied by each extractor.");
    b.method("fit", {arg("self"), arg("X")}, fit,
             "Extract the functional-ANOVA effects of the model.\n\n"
             "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
             "    Feature table, one column per model input; the purification weighs its rows.\n\n"
             "Returns\n-------\nself : object\n    The extractor, with `effects_` and `intercept_` set.");
    b.method("_predict_effect", {arg("self"), arg("X"), arg("fidx")}, predict_effect,
             "Contribution of one effect to the model's raw output at every row of X.\n\n"
             "Parameters\n----------\n"
             "X : array-like of shape (n_samples, n_features)\n    Feature table.\n"
             "fidx : int or list of int\n"
             "    The column of a main effect, or the two columns of an interaction (in either order).\n\n"
             "Returns\n-------\nnp.ndarray\n    One value per row; zeros for an effect the model does not have.");
    b.method("_predict_raw_effects", {arg("self"), arg("X")}, predict_raw_effects,
             "The intercept plus every effect at each row of X: the model's raw output.");
    b.finish();
}
