// Interpreter of the built-in linear models: the coefficients of the fitted
// model, and the local linear coefficients of one sample for the local
// importance view.
//
// The model's fitted state says which coefficients belong to which feature:
// `encoders_` lists the features in order (a numerical feature owns one
// column of `coef_`, a categorical feature one column per category, the first
// category being the reference level whose column is always zero).
#include <velkor/array.h>
#include <velkor/kit.h>

#include "../chart_text.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace text = velkor::interpret_text;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// These are filled once in the module block at the end of the file, before any method of the class
// can be called. A handle owns no reference by itself, which is why each object goes through
// `kit::keep`.
handle g_np, g_pd, g_check_is_fitted, g_invalid_argument;

// The chart package and the result class are imported at first use: the
// chart package's own modules load the package, which loads this module.
handle barplot() {
    // A function-local static is initialised on the first call only, and later calls reuse the
    // handle. If the import throws, the static stays uninitialised and the next call tries again.
    static handle h = kit::keep(kit::import_attr("plotvane", "barplot"));
    return h;
}
handle result_class() {
    static handle h = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    return h;
}

const char* const kPositiveColour = "#1f77b4";
const char* const kNegativeColour = "#ff7f0e";

// One feature of the fitted model and its slice of coef_.
struct Slot {
    object name;
    // `fidx` is the position in a raw input row, while `offset` is the position in the encoded
    // coefficients. The two differ as soon as a categorical feature comes earlier: after one with
    // three categories at position 0, the feature at position 1 has `fidx` 1 but `offset` 3.
    long fidx = 0;
    size_t offset = 0, width = 0;
    object categories;  // None for a numerical feature
};

// The slots lie end to end in `coef`: each starts where the previous one stops, and together they
// cover it exactly. `read_model` checks this, and the methods below index `coef.data` directly on
// the strength of it.
struct Fitted {
    std::vector<Slot> slots;
    kit::Column<double> coef;
    double intercept = 0.0;
};

// Walks `encoders_` in its stored order and adds up the widths to find where each feature's
// coefficients start. For a numerical feature followed by one with three categories, the offsets
// are 0 and 1 and the total is 4. The order of the dict therefore has to match the column order of
// `coef_`.
Fitted read_model(handle model) {
    g_check_is_fitted(model);
    Fitted f;
    size_t offset = 0;
    for (auto [name, entry] : nb::borrow<nb::dict>(model.attr("encoders_"))) {
        Slot s;
        s.name = nb::borrow(name);
        s.fidx = nb::cast<long>(entry["fidx"]);
        s.offset = offset;
        s.width = nb::len(object(entry["feature_names_out"]));
        object encoder = entry["encoder"];
        // `categories_` holds one array per encoded column. Each encoder here serves a single
        // feature, so the first array is the whole list of its categories.
        s.categories = encoder.is_none() ? object(nb::none()) : object(encoder.attr("categories_")[0]);
        // The width has to be added before the slot is moved into the vector on the next line.
        offset += s.width;
        f.slots.push_back(std::move(s));
    }
    f.coef = kit::column<double>(model.attr("coef_"));
    // This check is what keeps the later reads of `coef.data` in range. A model with 4 encoded
    // columns and three sets of coefficients would arrive here with 12 values against 4 and be
    // refused.
    if (f.coef.size != offset)
        kit::raise(PyExc_ValueError,
                   "The coefficient views need one coefficient per encoded column: the model has " +
                       std::to_string(f.coef.size) + " coefficients for " + std::to_string(offset) +
                       " columns (a classifier of more than two classes has one set per class).");
    auto intercept = kit::column<double>(model.attr("intercept_"));
    // An empty `intercept_` counts as 0; of several values only the first is used.
    f.intercept = intercept.size ? intercept.data[0] : 0.0;
    return f;
}

[[noreturn]] void refuse(const std::string& message) { kit::raise(g_invalid_argument, message); }

// The features asked for, in the caller's order without repeats: None for
// all, one name, or a tuple or list of names.
std::vector<std::string> wanted_features(handle features, const Fitted& f) {
    // `known` follows the slot order, so passing None gives the features in the order of the
    // model's encoders.
    std::vector<std::string> known, out;
    for (const Slot& s : f.slots) known.push_back(kit::str_of(s.name));
    if (features.is_none()) return known;
    std::vector<std::string> asked;
    // The string case has to be handled on its own: one name is a single request, not a sequence
    // of characters.
    if (PyUnicode_Check(features.ptr())) {
        asked.push_back(nb::cast<std::string>(features));
    } else if (PyTuple_Check(features.ptr()) || PyList_Check(features.ptr())) {
        for (handle e : features) {
            if (!PyUnicode_Check(e.ptr()))
                refuse("Invalid element " + kit::repr_of(e) + " in features: feature names are strings.");
            asked.push_back(nb::cast<std::string>(e));
        }
        // An empty tuple or list is refused rather than read as "all"; only None has that meaning.
        if (asked.empty()) refuse("features must name at least one feature.");
    } else {
        refuse("features must be a string, a tuple or list of strings, or None.");
    }
    for (const std::string& a : asked) {
        if (std::find(known.begin(), known.end(), a) == known.end())
            refuse("Feature '" + a + "' is not in the provided feature_names list.");
        // The linear search keeps the order of first mention while dropping repeats: ("b", "a",
        // "b") gives b, a. A set would lose the caller's order, which the table and the chart
        // follow.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

// Negative zero compares equal to zero and so also gives "zero".
const char* sign_of(double v) { return v > 0 ? "positive" : v < 0 ? "negative" : "zero"; }

// Builds five parallel lists, one entry per coefficient, and from them the table, the value dict
// and the chart. `values` repeats the coefficients as plain doubles, so that the chart code can
// read them without going back through Python objects. Every append to one list needs its partner
// in the others, or the rows shift against each other.
object run_coef(Call& c) {
    handle self = c.self();
    object model = self.attr("model"), dataset = self.attr("dataset");
    nb::dict inputs;
    inputs["features"] = c["features"];
    Fitted f = read_model(model);
    std::vector<std::string> wanted = wanted_features(c["features"], f);

    nb::list names, feats, levels, coefs, signs;
    std::vector<double> values;
    // The outer loop runs over the requested names and the inner one over the slots, so the rows
    // follow the caller's order and not the model's.
    for (const std::string& want : wanted) {
        for (const Slot& s : f.slots) {
            if (kit::str_of(s.name) != want) continue;
            // A numerical feature gives one row, whose "Level" is None and whose "Name" is the
            // plain feature name.
            if (s.categories.is_none()) {
                double v = f.coef.data[s.offset];
                names.append(s.name);
                feats.append(s.name);
                levels.append(nb::none());
                coefs.append(nb::float_(v));
                signs.append(nb::str(sign_of(v)));
                values.push_back(v);
                continue;
            }
            nb::list cats = nb::borrow<nb::list>(s.categories.attr("tolist")());
            // The loop stops at the shorter of the slot's width and the category list, so it reads
            // neither past this feature's coefficients nor past the categories.
            for (size_t j = 0; j < s.width && j < nb::len(cats); ++j) {
                double v = f.coef.data[s.offset + j];
                // With the categories red and blue of a feature colour, the labels are "colour =
                // red (reference)" and "colour = blue", given that `label_of` returns the plain
                // text.
                std::string label = want + " = " + text::label_of(cats[j]) + (j == 0 ? " (reference)" : "");
                names.append(nb::str(label.c_str()));
                feats.append(s.name);
                levels.append(cats[j]);
                coefs.append(nb::float_(v));
                signs.append(nb::str(sign_of(v)));
                values.push_back(v);
            }
        }
    }
    nb::dict table_columns;
    table_columns["Name"] = names;
    table_columns["Feature"] = feats;
    table_columns["Level"] = levels;
    table_columns["Coefficient"] = coefs;
    table_columns["Sign"] = signs;
    object table = g_pd.attr("DataFrame")(table_columns);
    // `dict(...)` makes a shallow copy, so "Intercept" is added to the value alone and
    // `table_columns` keeps only its equally long columns. The lists themselves are shared by both
    // dicts.
    nb::dict value = nb::borrow<nb::dict>(kit::builtin("dict")(table_columns));
    value["Intercept"] = nb::float_(f.intercept);

    // Horizontal bars, the first coefficient at the top; positive and
    // negative coefficients in two colours.
    size_t n = values.size();
    nb::list bar_names, bar_values;
    // Counts down from n - 1 to 0 with an unsigned index: the test reads `i` before the decrement,
    // so the loop stops after 0 and does not run at all when n is 0.
    for (size_t i = n; i-- > 0;) {
        bar_names.append(names[i]);
        bar_values.append(nb::float_(values[i]));
    }
    object chart = barplot()(nb::arg("x") = bar_names, nb::arg("y") = bar_values, nb::arg("orient") = "horizontal");
    // Borrowing takes a new reference to the chart's own list instead of a copy, so the colours
    // set below land in the chart. This has to happen before `render`.
    nb::list items = nb::borrow<nb::list>(nb::borrow<nb::list>(chart.attr("series"))[0]["data"]);
    // The bars were added in reverse, so bar i belongs to value n - 1 - i. With three
    // coefficients, bar 0 shows `values[2]`. A zero coefficient gets the positive colour.
    for (size_t i = 0; i < nb::len(items); ++i)
        items[i]["itemStyle"]["color"] = values[n - 1 - i] < 0 ? kNegativeColour : kPositiveColour;
    chart.attr("set_title")("Coefficients", "intercept: " + text::number(f.intercept, 6));
    chart.attr("set_xaxis")(nb::arg("axis_name") = "Coefficient");
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    // Beyond 16 bars the height grows by 24 per bar: 17 bars give 528 and 20 give 600. The cap of
    // 4000 takes effect from 162 bars, where the formula would give 4008.
    if (n > 16) chart.attr("set_figsize")(nb::arg("height") = std::min<long>(120 + 24 * (long) n, 4000));
    object options = chart.attr("render")();

    return result_class()(nb::arg("key") = "interpret_coef", nb::arg("data") = dataset.attr("name"),
                    nb::arg("model") = model.attr("name"), nb::arg("inputs") = inputs, nb::arg("value") = value,
                    nb::arg("table") = table, nb::arg("options") = options);
}

// The local linear model of one row: for a numerical feature its
// coefficient, for a categorical feature the coefficient of the row's
// category (0 for the reference level and for unseen values).
object calculate_pointwise_linear_fi(Call& c) {
    handle self = c.self();
    object model = self.attr("model");
    Fitted f = read_model(model);
    // Flattening lets the caller pass a row of shape (p,) or (1, p) alike. More than one row would
    // also be flattened, so the caller has to pass just one.
    object row = g_np.attr("asarray")(c["X"]).attr("reshape")(-1);
    size_t p = nb::cast<size_t>(row.attr("shape")[0]);
    std::string kind = nb::cast<std::string>(row.attr("dtype").attr("kind"));
    // Boolean, integer and float rows are converted to doubles in one go. Any other kind, such as
    // an object row mixing numbers and strings, is read value by value below, so a text category
    // is not put through a float conversion.
    bool numeric = kind == "b" || kind == "i" || kind == "u" || kind == "f";
    kit::Column<double> x;
    if (numeric) x = kit::column<double>(row);

    nb::list names;
    std::vector<double> coefs, scores;
    for (const Slot& s : f.slots) {
        // The explicit test is needed because `x.data` is read without a bounds check, and because
        // a negative index into the NumPy row would silently count from the end.
        if (s.fidx < 0 || (size_t) s.fidx >= p)
            kit::raise(PyExc_IndexError, "index " + std::to_string(s.fidx) + " is out of bounds for axis 0 with size " +
                                             std::to_string(p));
        names.append(s.name);
        if (s.categories.is_none()) {
            double xv = numeric ? x.data[s.fidx] : nb::cast<double>(kit::builtin("float")(row[nb::int_(s.fidx)]));
            double b = f.coef.data[s.offset];
            coefs.push_back(b);
            // The contribution is coefficient times value: 0.5 at a value of 3 gives 1.5. The
            // intercept is not part of any contribution.
            scores.push_back(b * xv);
            continue;
        }
        nb::list one;
        one.append(row[nb::int_(s.fidx)]);
        // `get_indexer` returns the position of the value among the categories, or -1 when it is
        // not there. It takes a list of targets, hence the one-element list.
        long code = nb::cast<long>(g_pd.attr("Index")(s.categories).attr("get_indexer")(one)[nb::int_(0)]);
        // Testing for `code > 0` covers both zero cases at once: -1 is an unseen value and 0 the
        // reference level. With categories a, b, c and coefficients 0, 0.7, -0.2, a row holding c
        // has code 2 and gets -0.2.
        double b = code > 0 && (size_t) code < s.width ? f.coef.data[s.offset + (size_t) code] : 0.0;
        coefs.push_back(b);
        // The indicator of the row's own category is 1, so the contribution equals the
        // coefficient.
        scores.push_back(b);
    }
    // The model's prediction methods take a two-dimensional array, so the row goes back to shape
    // (1, p).
    object row2d = row.attr("reshape")(1, -1);
    object prediction;
    if (nb::hasattr(model, "predict_proba")) {
        object proba = g_np.attr("asarray")(model.attr("predict_proba")(row2d));
        // This is `proba[:, -1]`, the last probability column. For a two-class model that is the
        // positive class, and the slice keeps the result a one-element array like the regression
        // branch.
        prediction = proba[nb::make_tuple(kit::builtin("slice")(nb::none()), -1)];
    } else {
        prediction = g_np.attr("asarray")(model.attr("predict")(row2d)).attr("reshape")(-1);
    }
    // The contributions come before the coefficients in the tuple. Both are arrays of the same
    // length, so a caller that swapped them would get no error.
    return nb::make_tuple(names, kit::to_numpy(std::move(scores)), kit::to_numpy(std::move(coefs)), prediction);
}

}  // namespace

VELKOR_MODULE(base, m) {
    // The four handles have to be set here, because the functions above use them without testing
    // for null.
    g_np = kit::keep(kit::import("numpy"));
    g_pd = kit::keep(kit::import("pandas"));
    g_check_is_fitted = kit::keep(kit::import_attr("sklearn.utils.validation", "check_is_fitted"));
    g_invalid_argument = kit::keep(kit::import_attr("velkor.exceptions", "InvalidArgument"));
    // The functional-ANOVA views apply to linear models too (main effects
    // only: the model's effects records, means and predict_effect); the
    // local linear view reads the coefficients given here.
    object fanova = kit::import_attr("velkor.vazuzovod.interpret.fanova.base", "InterpretFANOVA");
    object linear = kit::import_attr("velkor.vazuzovod.interpret.fanova.pointwise_linear_fi", "LocalLinearFeatureImportance");
    kit::ClassBuilder b(m, "InterpretLinModel", {fanova, linear},
                        R"doc(Interpreter of the built-in linear models: coefficients and local linear importance,
besides the effect views of functional-ANOVA models (a linear model has main effects only).

Parameters
----------
model : ModelBase
    The model to interpret: a fitted built-in linear model.
dataset : WorkspaceDataset
    The dataset it is interpreted on.
)doc");
    // The local coefficient of a categorical feature is its category's: the
    // local view counts the feature as the indicator of the sample's category.
    b.attr("_categorical_as_indicator", nb::bool_(true));
    // Only the two references are stored; nothing is read from the model yet. Both methods below
    // call `read_model` on each call, so a model refitted in place is seen with its new
    // coefficients.
    b.method("__init__", {arg("self"), arg("model").ann("ModelBase"), arg("dataset").ann("WorkspaceDataset")},
             [](Call& c) -> object {
                 nb::setattr(c.self(), "model", c["model"]);
                 nb::setattr(c.self(), "dataset", c["dataset"]);
                 return nb::none();
             });
    b.method("run_coef", {arg("self"), arg("features", nullptr).ann("Union[str, Tuple[str]]")}, run_coef,
             R"doc(Show the coefficients of the linear model.

Categorical features show one coefficient per category; the first category is the
reference level, whose coefficient is zero.

Parameters
----------
features : str or tuple of str, default=None
    One feature name or a tuple (or list) of names; None shows every feature. The
    coefficients follow the order given.

Returns
-------
ValidationResult
    key : "interpret_coef"
    data : the dataset's name
    model : the model's name
    inputs : the arguments of this call
    value : dict with the table's columns as lists and "Intercept"
    table : data frame of the coefficients: "Name" (the feature, or "feature = level" for
        a category), "Feature", "Level" (the category, None for numerical features),
        "Coefficient" and "Sign" ("positive", "negative" or "zero")
    options : horizontal bar chart of the coefficients
)doc");
    b.method("calculate_pointwise_linear_fi", {arg("self"), arg("X")}, calculate_pointwise_linear_fi,
             R"doc(Return the feature names, their contributions, the local linear coefficients of one row and
the prediction.

The coefficient of a numerical feature is the model's; a categorical feature takes the
coefficient of the row's category (0 for the reference level and for unseen values).

Parameters
----------
X : array-like of shape (n_features,)
    One row of raw features.

Returns
-------
tuple
    (names, contributions to the linear predictor, coefficients, prediction), the
    prediction a one-element array: the predicted value, or a classifier's probability
    of the positive class.
)doc");
    b.finish();
}
