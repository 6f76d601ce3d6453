// Fairness helpers of the tests: the protected and reference groups of a
// group configuration, and the fairness metrics between them.
//
// A group configuration maps a group name to one of three definitions:
//   numerical feature   {"feature": name, "protected": bounds, "reference": bounds},
//                       bounds a dict of "lower", "lower_inclusive", "upper",
//                       "upper_inclusive" (an absent bound is open-ended;
//                       inclusive by default below, exclusive above);
//   categorical feature {"feature": name, "protected": category, "reference": category}
//                       (a list or tuple of categories takes any of them);
//   probabilistic       {"by_weights": True, "protected": column, "reference": column},
//                       the columns holding the probability of belonging to each group.
// Every group becomes two membership weights per row (0/1, or the
// probabilities), which the metrics read.  The arithmetic is the core's
// (velkor/core/fairness.h).
#include <velkor/array.h>
#include <velkor/core/fairness.h>
#include <velkor/kit.h>

#include "fairness_inputs.h"

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace fair = velkor::core::fairness;
namespace fi = velkor::fairness_inputs;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Ends the error messages for a definition that is no dict, lacks a side or names no feature, so
// each of them shows the accepted shapes in the same words.
const char* const kForms =
    "{\"feature\": name, \"protected\": ..., \"reference\": ...} or {\"by_weights\": True, \"protected\": column, "
    "\"reference\": column}";

// Truth of a Python value as an `if` would see it. PyObject_IsTrue returns -1 with a Python error
// pending when the value cannot be judged, as with an array of several elements; that error is
// thrown on instead of being read as true.
bool truthy(handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Asks the mapping's own `__contains__`. The code below calls it before it subscripts an optional
// key, because a missing key would raise KeyError instead of taking the default.
bool has(handle mapping, const char* key) { return truthy(mapping.attr("__contains__")(key)); }

// Names a group in error messages. The repr is cut to 200 bytes so that a huge key cannot flood
// the message.
std::string group_text(handle name) { return "group " + kit::repr_of(name).substr(0, 200); }

// The position of a column name among the protected data's names.
long column_index(handle names, handle name, handle group) {
    // `pos` stays None until a name matches, which is how the check after the loop tells "not
    // found" from position 0. With names ["age", "sex"], "sex" gives 1; when a name occurs twice,
    // its first position wins.
    object pos = nb::none();
    long i = 0;
    for (handle n : names) {
        if (n.equal(name)) {
            pos = nb::int_(i);
            break;
        }
        ++i;
    }
    if (pos.is_none())
        kit::raise(PyExc_ValueError, "The " + group_text(group) + " names the column " + kit::repr_of(name).substr(0, 200) +
                                         ", which is not among the protected features.");
    return nb::cast<long>(pos);
}

// Equivalent of table[:, j]. It needs the two-dimensional array that parse_group_config has
// prepared, because a DataFrame would not take this index.
object column(handle table, long j) {
    return table[nb::make_tuple(kit::builtin("slice")(nb::none()), j)];
}

// Reads a column that is about to be compared with bounds. An object column converts as long as
// each value can become a float; text such as "north" cannot, and the error then points the user
// to the categorical form.
std::vector<double> numbers_of(handle values, handle group, handle feature) {
    object arr;
    try {
        arr = fi::numpy().attr("asarray")(values, nb::arg("dtype") = "float64");
    } catch (nb::python_error& e) {
        // Only the two errors a failed conversion gives are reworded. Anything else, such as
        // MemoryError or KeyboardInterrupt, goes on unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        kit::raise(PyExc_ValueError, "The " + group_text(group) + " bounds the column " + kit::repr_of(feature).substr(0, 200) +
                                         ", whose values are not numbers; name its categories instead.");
    }
    auto col = kit::column<double>(arr);
    // The values leave as a copy, so the caller can use them for both sides without keeping `col`
    // alive.
    return std::vector<double>(col.data, col.data + col.size);
}

// Reads one bound as a double. The key must be present and not None, which in_bounds makes sure of
// before it calls.
double bound_value(handle bounds, const char* key, handle group, const char* side) {
    object v = bounds[key];
    // The bool test has to come first: bool is a subclass of int in Python, so True would
    // otherwise pass PyLong_Check and become the bound 1.0. Text is refused even when it looks
    // like a number, since str has no `__float__`: "30" raises here although float("30") would
    // work.
    if (PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) || nb::hasattr(v, "__float__")))
        kit::raise(PyExc_ValueError, "The " + std::string(side) + " bound '" + key + "' of the " + group_text(group) +
                                         " must be a number, got " + kit::repr_of(v).substr(0, 200) + ".");
    // Python's float() does the conversion, so any object with `__float__`, such as a NumPy
    // scalar, is accepted. An int too large for a double raises OverflowError.
    return nb::cast<double>(kit::builtin("float")(v));
}

// Membership of a numerical bounds dict.
std::vector<double> in_bounds(const std::vector<double>& x, handle bounds, handle group, const char* side) {
    // All keys are checked before a bound is read. Without this a misspelt key such as "uper"
    // would go unnoticed and leave that end of the interval open. A key that is not a str is
    // refused as well.
    for (handle k : bounds) {
        std::string key = PyUnicode_Check(k.ptr()) ? nb::cast<std::string>(k) : std::string();
        if (key != "lower" && key != "lower_inclusive" && key != "upper" && key != "upper_inclusive")
            kit::raise(PyExc_ValueError, "The " + std::string(side) + " bounds of the " + group_text(group) +
                                             " take 'lower', 'lower_inclusive', 'upper' and 'upper_inclusive', not " +
                                             kit::repr_of(k).substr(0, 200) + ".");
    }
    // A missing key and an explicit None both mean an open end. The flag travels to the core
    // beside the value, so the 0.0 that fills in for an absent bound can be told from a real bound
    // of 0.
    bool has_lower = has(bounds, "lower") && !object(bounds["lower"]).is_none();
    bool has_upper = has(bounds, "upper") && !object(bounds["upper"]).is_none();
    double lower = has_lower ? bound_value(bounds, "lower", group, side) : 0.0;
    double upper = has_upper ? bound_value(bounds, "upper", group, side) : 0.0;
    // The defaults describe a half-open interval: {"lower": 30, "upper": 40} takes 30 but not 40,
    // so a neighbour starting at 40 shares no row with it. Here None is not the same as a missing
    // key: it is falsy and makes the end exclusive.
    bool lower_inclusive = has(bounds, "lower_inclusive") ? truthy(bounds["lower_inclusive"]) : true;
    bool upper_inclusive = has(bounds, "upper_inclusive") ? truthy(bounds["upper_inclusive"]) : false;
    std::vector<double> in(x.size());
    {
        // Everything needed from Python has been read by now; within this scope only plain C++
        // values may be touched, because the interpreter lock is released.
        kit::nogil release;
        fair::interval_membership(x.data(), x.size(), has_lower, lower, lower_inclusive, has_upper, upper,
                                  upper_inclusive, in.data());
    }
    return in;
}

// Membership of a category, or of any category of a list or tuple.  Numbers
// against a column of numbers are compared in the core; anything else by
// pandas' `isin`.
object in_categories(handle values, handle category) {
    static handle pd = kit::keep(kit::import("pandas"));
    // A single category is wrapped in a list so that the rest handles one shape. Only a list or
    // tuple is unpacked: the text "FM" stays one category instead of becoming "F" and "M", and a
    // set would count as one category too.
    nb::list wanted;
    if (PyList_Check(category.ptr()) || PyTuple_Check(category.ptr()))
        for (handle c : category) wanted.append(c);
    else
        wanted.append(category);
    std::vector<double> numbers;
    bool numeric = true;
    for (handle c : wanted) {
        // Once one category is not a plain number, `numeric` stays false and the partly filled
        // `numbers` is not used. Bools are excluded although they are ints in Python, so True is
        // left to `isin` rather than compared as 1.0.
        numeric = numeric && !PyBool_Check(c.ptr()) && (PyLong_Check(c.ptr()) || PyFloat_Check(c.ptr()));
        if (numeric) numbers.push_back(nb::cast<double>(kit::builtin("float")(c)));
    }
    if (numeric) {
        object arr = fi::numpy().attr("asarray")(values);
        std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
        // The column must hold floats or integers as well. A text or object column goes on to
        // `isin` even when each wanted category is a number.
        if (kind == "f" || kind == "i" || kind == "u") {
            auto x = kit::column<double>(arr);
            std::vector<double> in(x.size);
            {
                kit::nogil release;
                fair::category_membership(x.data, x.size, numbers.data(), numbers.size(), in.data());
            }
            return kit::to_numpy(std::move(in));
        }
    }
    // `isin` gives booleans, and the cast brings them to the same float weights as the numeric
    // path: the column ["F", "M", "F"] with category "F" becomes [1.0, 0.0, 1.0].
    object hit = pd.attr("Series")(values).attr("isin")(wanted).attr("to_numpy")();
    return hit.attr("astype")("float64");
}

// Turns a probability column into weights without rescaling it: the values themselves say how much
// a row counts for the group.
object weights_of(handle values, handle group, handle column_name) {
    object arr;
    try {
        arr = fi::numpy().attr("asarray")(values, nb::arg("dtype") = "float64");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        kit::raise(PyExc_ValueError, "The column " + kit::repr_of(column_name).substr(0, 200) + " of the " +
                                         group_text(group) + " must hold membership probabilities (numbers).");
    }
    // A row with unknown membership counts for nothing. A NaN left in place would turn the sum in
    // require_members into NaN and get the whole group refused. NumPy also replaces infinities
    // here, by the largest finite values of the same sign.
    arr = fi::numpy().attr("nan_to_num")(arr, nb::arg("nan") = 0.0);
    // One negative entry refuses the column: [0.7, -0.1] still has a positive sum, so
    // require_members alone would let it pass.
    if (truthy(arr.attr("__lt__")(0).attr("any")()))
        kit::raise(PyExc_ValueError, "The column " + kit::repr_of(column_name).substr(0, 200) + " of the " +
                                         group_text(group) + " holds negative membership weights.");
    return arr;
}

// The array is built from a temporary copy, because the argument is const and cannot be moved
// from.
object to_array(const std::vector<double>& v) { return kit::to_numpy(std::vector<double>(v)); }

// Refuses a group side whose weights add up to nothing. Fractions are enough: [0, 0.3, 0] sums to
// 0.3 and passes.
void require_members(handle weights, handle group, const char* side) {
    double total = nb::cast<double>(kit::builtin("float")(weights.attr("sum")()));
    // Written as "not greater than" so that a NaN total is refused too; `total <= 0.0` would be
    // false for NaN and let it through.
    if (!(total > 0.0))
        kit::raise(PyExc_ValueError, "No row of the data belongs to the " + std::string(side) + " side of the " +
                                         group_text(group) + ".");
}

}  // namespace

VELKOR_MODULE(fairness_utils, m) {
    m.attr("np") = fi::numpy();
    m.attr("pd") = kit::import("pandas");

    // Checks the configuration and the table first, then handles the groups one by one. The first
    // group that fails raises, so a caller gets weights for every group or none at all.
    kit::def(m, "parse_group_config", {arg("data"), arg("feature_names"), arg("group_config")}, [](Call& c) -> object {
        handle group_config = c["group_config"], names = c["feature_names"];
        if (!PyDict_Check(group_config.ptr()))
            kit::raise(PyExc_ValueError, "group_config must be a dict from group name to group definition, got " +
                                             kit::type_name_of(group_config) + ".");
        if (PyDict_GET_SIZE(group_config.ptr()) == 0) kit::raise(PyExc_ValueError, "group_config defines no group.");
        object table = nb::borrow(c["data"]);
        // A DataFrame offers `to_numpy` but no `__array_interface__`, while an ndarray has the
        // latter and is left alone. Other inputs, such as nested lists, are left to `asarray`.
        if (nb::hasattr(table, "to_numpy") && !nb::hasattr(table, "__array_interface__")) table = table.attr("to_numpy")();
        table = fi::numpy().attr("asarray")(table);
        if (nb::cast<int>(table.attr("ndim")) != 2)
            kit::raise(PyExc_ValueError, "The protected data must be a table (two dimensions).");
        // column_index turns the position of a name into a column number, which is right only if
        // names and columns match one to one. Three columns with two names are therefore refused.
        if (nb::cast<long>(table.attr("shape")[1]) != (long) nb::len(names))
            kit::raise(PyExc_ValueError, "The protected data has " + kit::str_of(table.attr("shape")[1]) +
                                             " columns and " + std::to_string(nb::len(names)) + " feature names.");

        nb::dict groups;
        // A dict iterates in insertion order, so the result lists the groups as the configuration
        // does.
        for (auto [name, definition] : nb::borrow<nb::dict>(group_config)) {
            if (!PyDict_Check(definition.ptr()))
                kit::raise(PyExc_ValueError, "The definition of the " + group_text(name) + " must be a dict: " + kForms +
                                                 "; got " + kit::type_name_of(definition) + ".");
            for (const char* key : {"protected", "reference"})
                if (!has(definition, key))
                    kit::raise(PyExc_ValueError, "The definition of the " + group_text(name) + " has no '" + key +
                                                     "': " + kForms + ".");
            object protected_w, reference_w;
            // A false "by_weights" counts the same as a missing one, and the definition must then
            // name a feature.
            bool by_weights = has(definition, "by_weights") && truthy(definition["by_weights"]);
            if (by_weights) {
                // The name is resolved to a position, the position to a column and the column to
                // weights. The name is passed along once more only for the error text.
                protected_w = weights_of(column(table, column_index(names, definition["protected"], name)), name,
                                         definition["protected"]);
                reference_w = weights_of(column(table, column_index(names, definition["reference"], name)), name,
                                         definition["reference"]);
            } else {
                if (!has(definition, "feature"))
                    kit::raise(PyExc_ValueError, "The definition of the " + group_text(name) +
                                                     " names no 'feature' (nor 'by_weights'): " + kForms + ".");
                object feature = nb::borrow(definition)["feature"];
                object values = column(table, column_index(names, feature, name));
                handle p = definition["protected"], r = definition["reference"];
                bool p_bounds = PyDict_Check(p.ptr()), r_bounds = PyDict_Check(r.ptr());
                // The kind of "protected" decides below how both sides are read, so a mix such as
                // {"upper": 40} against "F" has to stop here.
                if (p_bounds != r_bounds)
                    kit::raise(PyExc_ValueError, "The " + group_text(name) +
                                                     " must give bounds (dicts) for both 'protected' and 'reference', "
                                                     "or a category for both.");
                if (p_bounds) {
                    // The column is converted once and tested against both sets of bounds. A row
                    // may fall into both or neither; the two sides are computed independently.
                    std::vector<double> x = numbers_of(values, name, feature);
                    protected_w = to_array(in_bounds(x, p, name, "protected"));
                    reference_w = to_array(in_bounds(x, r, name, "reference"));
                } else {
                    // The categorical form passes the raw column, because its values need not be
                    // numbers.
                    protected_w = in_categories(values, p);
                    reference_w = in_categories(values, r);
                }
            }
            // All definition forms meet here, so an interval or category that matches no row is
            // reported by name and side instead of surfacing later as a NaN metric.
            require_members(protected_w, name, "protected");
            require_members(reference_w, name, "reference");
            nb::dict entry;
            entry["protected"] = protected_w;
            entry["reference"] = reference_w;
            groups[name] = entry;
        }
        return groups;
    },
             R"doc(Turn a group configuration into the membership weights of every group.

Parameters
----------
data : numpy.ndarray or pandas.DataFrame
    The protected data of a data part, one column per name of `feature_names`.
feature_names : list of str
    The names of the columns of `data`.
group_config : dict
    Group name to its definition, one of
    {"feature": name, "protected": bounds, "reference": bounds} for a numerical feature
    (bounds: a dict of "lower", "lower_inclusive", "upper", "upper_inclusive"; an absent
    bound is open-ended, the lower one inclusive and the upper one exclusive by default),
    {"feature": name, "protected": category, "reference": category} for a categorical
    feature (a list of categories takes any of them), or
    {"by_weights": True, "protected": column, "reference": column}, whose columns hold
    the probability of belonging to each group.  Other keys (such as "Threshold") are
    ignored.

Returns
-------
dict
    Group name to {"protected": weights, "reference": weights}, one float per row of
    `data` (0 or 1, or the membership probability), in the order of `group_config`.

Raises
------
ValueError
    For a definition of no known form, an unknown column, bounds that are not numbers,
    and a group side to which no row belongs.
)doc");

    // Brings the inputs to flat columns of doubles, checks their lengths, picks the score the
    // metric reads and leaves the arithmetic to the core.
    kit::def(m, "calculate_metric",
             {arg("metric"), arg("y"), arg("prediction"), arg("protected"), arg("reference"), arg("favorable_label", 1)},
             [](Call& c) -> object {
        fair::Metric metric = fi::require_metric(c["metric"]);
        long fav = fi::favourable_label_value(c["favorable_label"]);
        auto p = fi::as_numbers(c["prediction"], "predictions");
        auto wp = fi::as_numbers(c["protected"], "protected weights");
        auto wr = fi::as_numbers(c["reference"], "reference weights");
        // The core gets bare pointers and the single row count p.size, so a shorter array would be
        // read past its end.
        if (wp.size != p.size || wr.size != p.size)
            kit::raise(PyExc_ValueError, "The predictions (" + std::to_string(p.size) + "), protected weights (" +
                                             std::to_string(wp.size) + ") and reference weights (" +
                                             std::to_string(wr.size) + ") must have one value per row each.");
        // Stays default-constructed for AIR and SMD. Those metrics do not look at `y` at all, so
        // it may be None for them.
        kit::Column<double> target;
        if (metric == fair::Metric::PR || metric == fair::Metric::RR) {
            target = fi::favourable_target(c["y"], c["favorable_label"]);
            if (target.size != p.size)
                kit::raise(PyExc_ValueError, "The target has " + std::to_string(target.size) + " values and the predictions " +
                                                 std::to_string(p.size) + ".");
        }
        std::vector<double> score;
        // SMD reads the predictions as they are. For the others `s` is redirected to `score`,
        // which is declared out here so that it outlives the block that fills it.
        const double* s = p.data;
        if (metric != fair::Metric::SMD) {
            // Labels become 1.0 or 0.0, and probabilities are turned towards the favourable label:
            // [0.75, 0.25] with label 0 gives [0.25, 0.75]. The cast of the name cannot fail,
            // because require_metric accepts only a str.
            score = fi::favourable_score(p, fav, nb::cast<std::string>(c["metric"]).c_str());
            s = score.data();
        }
        double value;
        {
            kit::nogil release;
            value = fair::metric_value(metric, s, target.data, wp.data, wr.data, p.size);
        }
        return nb::float_(value);
    },
             R"doc(Return one fairness metric between a protected and a reference group.

Parameters
----------
metric : str
    "AIR" (adverse impact ratio: the share of favourable predictions of the protected
    group over that of the reference group), "PR" (precision ratio), "RR" (recall ratio)
    or "SMD" (standardised mean difference of the predictions in percent:
    100 * (mean protected - mean reference) / standard deviation over both groups).
y : array-like
    The target (read by "PR" and "RR").
prediction : array-like
    The predictions: labels or class probabilities for "AIR", "PR" and "RR" (a
    probability counts as the chance of the favourable label); any numbers for "SMD".
protected, reference : array-like
    The membership weight of every row in each group (see parse_group_config).
favorable_label : int, default=1
    The favourable label; for "SMD" the caller reads the sign (1: larger predictions
    are favourable).

Returns
-------
float
    The metric; NaN where it is undefined (an empty group, a reference rate of 0).

Raises
------
ValueError
    For another metric name, and for "AIR", "PR" or "RR" on predictions that are
    neither labels nor probabilities.
)doc");
}
