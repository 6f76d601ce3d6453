// Tuning utilities: the metric table of the tuners (metric name -> scikit-learn
// scorer, whose `_sign` tells whether larger is better) and the
// parallel-coordinates chart of a search's candidates.
#include <velkor/kit.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <random>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Builds two things when the module loads: the table from metric names to scikit-learn scorers,
// and a function that turns a search's results into an ECharts options dictionary. The function
// gathers one axis and one column of n values per dimension, in the order index, parameters,
// metrics, then turns the columns into one row per candidate. An axis's position in the list, its
// "dim" and its place in a row must stay the same number, since the colour scale picks its
// dimension by it. The scorers' `_sign` links the two parts: it undoes scikit-learn's negation of
// losses. The handles here are filled in by the module's initialisation, which has to run before
// the helpers that read them.
handle g_np, g_metric_dict, g_number, g_integral;

bool truth(handle v) {
    // PyObject_IsTrue gives -1 when the object's own truth test raises. Without the throw that
    // would be read as an ordinary false, with a Python error still pending.
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

bool is_instance(handle v, handle cls) {
    // The result has three values here too: -1 means the check itself raised, and it is turned
    // into an exception and not into "no".
    int t = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// A real number that is not a boolean (Python or NumPy numbers).
bool is_real(handle v) {
    // Python's bool is a subclass of int, so True would pass the number test below. Refusing it
    // here sends a True/False parameter to a category axis, with the labels "True" and "False".
    if (PyBool_Check(v.ptr()) || is_instance(v, g_np.attr("bool_"))) return false;
    // Complex numbers are registered as numbers.Number as well but have no place on an ordered
    // axis, so both Python's and NumPy's are excluded. NaN and infinity still count as real here;
    // plain_number blanks them later.
    return is_instance(v, g_number) && !PyComplex_Check(v.ptr()) && !is_instance(v, g_np.attr("complexfloating"));
}

// A plain float for JSON: None for a missing or non-finite value.
object plain_number(handle v) {
    if (v.is_none()) return nb::none();
    // JSON has no NaN or infinity, so a candidate with such a value keeps its place in the column
    // with None: 0.5 stays 0.5, and NaN becomes None.
    double d = nb::cast<double>(kit::to_float(v));
    return std::isfinite(d) ? object(nb::float_(d)) : object(nb::none());
}

std::string chart_id() {
    // Seeded once, on the first call, and then advanced by each later call, so charts drawn in one
    // process draw successive numbers from one generator.
    static std::mt19937_64 rng(std::random_device{}());
    char buf[32];
    // The mask keeps 48 bits, which is at most 12 hexadecimal digits, and %012 pads shorter values
    // with zeros. The text is therefore 18 characters long, well within the 32 bytes of the
    // buffer.
    std::snprintf(buf, sizeof buf, "chart_%012llx", (unsigned long long) (rng() & 0xffffffffffffULL));
    return buf;
}

// Makes a new dictionary on each call, so a caller can add to one axis without touching another.
// `dim` has to be the index of the matching value in each row, which is why callers pass a counter
// they raise with each axis.
object axis(long dim, handle name, const char* type) {
    nb::dict a;
    a["dim"] = nb::int_(dim);
    a["name"] = name;
    a["type"] = type;
    a["min"] = nb::none();
    a["max"] = nb::none();
    nb::dict label;
    label["hideOverlap"] = nb::bool_(true);
    a["axisLabel"] = label;
    return a;
}

// A value axis: scaled to its data by ECharts (round bounds, "min" and "max"
// left open), whole-number ticks for whole-number values.
void value_axis(object& a, bool whole) {
    // Without "scale" ECharts keeps zero on a value axis, and scores between 0.91 and 0.93 would
    // be squeezed together at one end.
    a["scale"] = nb::bool_(true);
    if (whole) a["minInterval"] = nb::int_(1);
}

// The finite range of a column, (+inf, -inf) when it has none.
std::pair<double, double> finite_range(const std::vector<double>& values) {
    // Starting from the reversed infinities lets the first finite value set both ends. For 0.2,
    // NaN, 0.7 the result is (0.2, 0.7); with no finite value low stays above high, which the
    // colour scale tests for.
    double lo = INFINITY, hi = -INFINITY;
    for (double v : values)
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return {lo, hi};
}

const char* const kVppDoc =
    "Parallel-coordinates chart of the candidates of a search.\n\n"
    "One line per candidate crosses one axis per parameter and one per metric (the mean test score,\n"
    "a loss shown as a positive loss), coloured by the first metric, darkest for the best.\n\n"
    "Parameters\n----------\n"
    "search_result : dict\n"
    "    The search's ``cv_results_``: the candidates' settings under \"params\" and the scores under\n"
    "    \"mean_test_<metric>\".\n"
    "categorical_params_dict : dict, default=None\n"
    "    Parameter name -> its categories (axes in this order); other parameters with values that are\n"
    "    not numbers get category axes too.\n"
    "metric_list : list of str, default=None\n"
    "    The metrics to show; None shows every \"mean_test_\" entry.\n"
    "index : bool, default=True\n    Show the candidate's position as the first axis, \"index\".\n"
    "figsize : tuple, default=None\n    (width, height) of the chart; None fits the width of the output.\n\n"
    "Returns\n-------\ndict\n"
    "    ECharts options, with \"parallelAxis\" (a list of axes, each with \"name\", \"min\" and \"max\") and\n"
    "    \"style\".";

}  // namespace

VELKOR_MODULE(utils, m) {
    // The globals are bare handles, which own no reference in nanobind, so the objects go through
    // kit::keep before they are stored.
    g_np = kit::keep(kit::import("numpy"));
    object numbers = kit::import("numbers");
    g_number = kit::keep(numbers.attr("Number"));
    g_integral = kit::keep(numbers.attr("Integral"));
    object metrics = kit::import("sklearn.metrics");
    object make_scorer = metrics.attr("make_scorer");

    // -------------------------------------------------------------- METRIC_DICT
    nb::dict table;
    // With greater_is_better=False the scorer returns the negated loss and has a `_sign` of -1, so
    // a search can maximise every metric alike. An error of 0.25 is thus scored as -0.25.
    auto loss = [&](const char* fn) {
        return make_scorer(metrics.attr(fn), nb::arg("greater_is_better") = false);
    };
    // These two losses compare predicted probabilities with the true classes, so the scorer has to
    // call predict_proba and not predict.
    auto proba_loss = [&](const char* fn) {
        return make_scorer(metrics.attr(fn), nb::arg("greater_is_better") = false,
                           nb::arg("response_method") = "predict_proba");
    };
    table["MSE"] = loss("mean_squared_error");
    table["MAE"] = loss("mean_absolute_error");
    table["R2"] = make_scorer(metrics.attr("r2_score"));
    // The scorer uses the first of the two methods that the model has, so classifiers without
    // probabilities can still be ranked by their decision values. "ovr" averages
    // one-against-the-rest curves when there are more than two classes.
    table["AUC"] = make_scorer(metrics.attr("roc_auc_score"),
                               nb::arg("response_method") = nb::make_tuple("predict_proba", "decision_function"),
                               nb::arg("multi_class") = "ovr");
    table["ACC"] = make_scorer(metrics.attr("accuracy_score"));
    table["F1"] = make_scorer(metrics.attr("f1_score"));
    table["LogLoss"] = proba_loss("log_loss");
    table["Brier"] = proba_loss("brier_score_loss");
    m.attr("METRIC_DICT") = table;
    // The chart looks up each metric's sign in this table, so a loss added to it without a `_sign`
    // of -1 would be drawn negated and coloured the wrong way round.
    g_metric_dict = kit::keep(table);

    // -------------------------------------------------- visualize_parallel_plot
    kit::def(m, "visualize_parallel_plot",
             {arg("search_result"), arg("categorical_params_dict", nullptr), arg("metric_list", nullptr),
              arg("index", true), arg("figsize", nullptr)},
             [](Call& c) -> object {
                 // Works column by column: index, then parameters, then metrics, each adding one
                 // axis and one column. The rows, and the colour scale that points at the first
                 // metric's dimension, can be built only after that.
                 handle res = c["search_result"];
                 object cats = c["categorical_params_dict"].is_none() ? object(nb::dict()) : object(nb::borrow(c["categorical_params_dict"]));
                 object params = kit::builtin("list")(res["params"]);
                 const size_t n = nb::len(params);

                 // parameter names, in order of first appearance
                 nb::list names;
                 // Candidates need not share the same parameters, as when a search is given
                 // several grids. The candidates {"C": 1} and {"C": 1, "gamma": 0.1} give the axes
                 // C and gamma.
                 for (handle cand : params)
                     for (auto kv : nb::borrow<nb::dict>(cand))
                         if (!truth(names.attr("__contains__")(kv.first))) names.append(kv.first);
                 nb::list metric_names;
                 if (c["metric_list"].is_none()) {
                     for (auto kv : nb::borrow<nb::dict>(res)) {
                         std::string k = nb::cast<std::string>(nb::str(kv.first));
                         // The prefix is 10 characters long, so "mean_test_AUC" gives "AUC".
                         // Entries such as "std_test_AUC" or "rank_test_AUC" do not start with it
                         // and are passed over.
                         if (k.rfind("mean_test_", 0) == 0) metric_names.append(nb::str(k.substr(10).c_str()));
                     }
                 } else {
                     for (handle name : c["metric_list"]) metric_names.append(name);
                 }

                 nb::list axes;
                 std::vector<nb::list> columns;  // one per axis, n values each
                 long dim = 0;
                 if (truth(c["index"])) {
                     object a = axis(dim++, nb::str("index"), "value");
                     nb::list col;
                     for (size_t i = 0; i < n; ++i) col.append(nb::int_(i));
                     value_axis(a, true);
                     axes.append(a);
                     columns.push_back(col);
                 }
                 for (handle name : names) {
                     std::vector<object> values;
                     bool numeric = true;
                     for (handle cand : params) {
                         // The returned reference is borrowed, and null means either a missing key
                         // or a failed lookup, hence the error test. A missing parameter becomes
                         // None, which is not a real number, so the whole column falls to a
                         // category axis with the label "None".
                         PyObject* v = PyDict_GetItemWithError(cand.ptr(), name.ptr());
                         if (!v && PyErr_Occurred()) throw nb::python_error();
                         object value = v ? nb::borrow(v) : object(nb::none());
                         values.push_back(value);
                         if (!is_real(value)) numeric = false;
                     }
                     nb::list col;
                     if (numeric && !truth(cats.attr("__contains__")(name))) {
                         object a = axis(dim++, name, "value");
                         bool integral = true;
                         for (const object& value : values) {
                             // Once one value is not whole, `integral` stays false for the rest of
                             // the column. For 1, 2, 2.5 this pass leaves the integers 1 and 2
                             // followed by a float, so the column is rebuilt below as 1.0, 2.0,
                             // 2.5.
                             integral = integral && is_instance(value, g_integral);
                             col.append(integral ? object(nb::int_(nb::cast<long long>(kit::builtin("int")(value))))
                                                 : plain_number(value));
                         }
                         if (!integral) {  // floats throughout the column
                             col = nb::list();
                             for (const object& value : values) col.append(plain_number(value));
                         }
                         value_axis(a, integral);
                         axes.append(a);
                     } else {
                         object a = axis(dim++, name, "category");
                         nb::list data;
                         // The given categories come first and fix the order on the axis, even
                         // when the candidates meet them in another order or never use some of
                         // them. Comparison is by text, so 1 and "1" share one entry.
                         if (truth(cats.attr("__contains__")(name)))
                             for (handle cat : cats[name]) {
                                 nb::str t = nb::str(cat);
                                 if (!truth(data.attr("__contains__")(t))) data.append(t);
                             }
                         for (const object& value : values) {
                             // A value outside the given categories is added at the end, so each
                             // point's text is found in the axis's "data". Points and categories
                             // must both be text for ECharts to match them.
                             nb::str t = nb::str(value);
                             if (!truth(data.attr("__contains__")(t))) data.append(t);
                             col.append(t);
                         }
                         a["data"] = data;
                         axes.append(a);
                     }
                     columns.push_back(col);
                 }
                 long first_metric = -1;
                 double sign0 = 1.0;
                 std::pair<double, double> first_range{INFINITY, -INFINITY};
                 for (handle name : metric_names) {
                     std::string key = "mean_test_" + nb::cast<std::string>(nb::str(name));
                     // Also a borrowed reference. A requested metric without its column stops the
                     // chart with a KeyError that names the column.
                     PyObject* raw = PyDict_GetItemString(res.ptr(), key.c_str());
                     if (!raw) kit::raise(PyExc_KeyError, "the search result has no column '" + key + "'");
                     double sign = 1.0;
                     // A metric the table does not know is no error: it keeps the sign 1.0 and is
                     // shown as it was scored.
                     PyObject* scorer = PyDict_GetItemWithError(g_metric_dict.ptr(), name.ptr());
                     if (!scorer && PyErr_Occurred()) throw nb::python_error();
                     if (scorer) sign = nb::cast<double>(kit::to_float(nb::handle(scorer).attr("_sign")));
                     object scores = g_np.attr("asarray")(nb::handle(raw), nb::arg("dtype") = "float64");
                     nb::list col;
                     std::vector<double> v;
                     for (size_t i = 0; i < n; ++i) {
                         // Multiplying by the sign turns a negated loss back into a positive one:
                         // -0.25 * -1 = 0.25. Scores with the sign 1 are unchanged.
                         double d = nb::cast<double>(scores[i]) * sign;
                         v.push_back(d);
                         col.append(std::isfinite(d) ? object(nb::float_(d)) : object(nb::none()));
                     }
                     if (first_metric < 0) {
                         // Has to be read before axis() raises `dim`. With the index and two
                         // parameters on dimensions 0 to 2, the first metric gets 3.
                         first_metric = dim;
                         sign0 = sign;
                     }
                     object a = axis(dim++, name, "value");
                     value_axis(a, false);
                     axes.append(a);
                     columns.push_back(col);
                     // `dim` has already moved on by one, so this holds just for the metric that
                     // set first_metric; later metrics do not replace its range.
                     if (first_metric == dim - 1) first_range = finite_range(v);
                 }

                 nb::list rows;
                 for (size_t i = 0; i < n; ++i) {
                     nb::list row;
                     // Turns columns into rows. Each column holds n values in candidate order, so
                     // col[i] belongs to candidate i, and its place in the row equals the axis's
                     // "dim".
                     for (const nb::list& col : columns) row.append(col[i]);
                     rows.append(row);
                 }
                 nb::dict series, line;
                 series["type"] = "parallel";
                 line["width"] = nb::float_(1.5);
                 line["opacity"] = nb::float_(0.55);
                 series["lineStyle"] = line;
                 series["data"] = rows;
                 nb::list all_series;
                 all_series.append(series);

                 nb::dict options;
                 options["chart_id"] = nb::str(chart_id().c_str());
                 nb::dict size;
                 object figsize = nb::borrow(c["figsize"]);
                 if (figsize.is_none()) {
                     size["width"] = nb::int_(600);
                     size["height"] = nb::int_(450);
                 } else {
                     size["width"] = figsize[0];
                     size["height"] = figsize[1];
                 }
                 options["figsize"] = size;
                 // A given figsize switches automatic sizing off; the 600 by 450 above is what the
                 // chart carries when none is given.
                 options["auto_size"] = nb::bool_(figsize.is_none());
                 options["style"] = nb::dict();
                 nb::dict title;
                 title["text"] = "Parallel Coordinates";
                 title["left"] = "center";
                 options["title"] = title;
                 nb::dict tooltip;
                 tooltip["show"] = nb::bool_(true);
                 options["tooltip"] = tooltip;
                 nb::dict layout, axis_default, name_style;
                 layout["left"] = nb::int_(70);
                 layout["right"] = nb::int_(130);
                 layout["top"] = nb::int_(70);
                 layout["bottom"] = nb::int_(40);
                 axis_default["nameLocation"] = "end";
                 axis_default["nameGap"] = nb::int_(14);
                 name_style["fontWeight"] = "bold";
                 axis_default["nameTextStyle"] = name_style;
                 layout["parallelAxisDefault"] = axis_default;
                 options["parallel"] = layout;
                 options["parallelAxis"] = axes;
                 // Stays -1 when there are no metrics, in which case the options carry no colour
                 // scale at all.
                 if (first_metric >= 0) {
                     object a = axes[first_metric];
                     nb::dict vm, in_range;
                     vm["type"] = "continuous";
                     vm["dimension"] = nb::int_(first_metric);
                     // False when the first metric has no finite score, since the range is then
                     // still (+inf, -inf). The scale falls back to 0 to 1, because infinities
                     // could not be written as JSON.
                     const bool any = first_range.first <= first_range.second;
                     vm["min"] = nb::float_(any ? first_range.first : 0.0);
                     vm["max"] = nb::float_(any ? first_range.second : 1.0);
                     // darkest for the best: the highest score, or the lowest loss
                     nb::list colours;
                     for (const char* s : {"#d9e6f5", "#6aa6d8", "#1b4f93"}) colours.append(s);
                     // ECharts gives the first colour to the lowest value. For a loss the lowest
                     // is the best, so the list is turned round to put the dark end there.
                     if (sign0 < 0) colours.reverse();
                     in_range["color"] = colours;
                     vm["inRange"] = in_range;
                     vm["orient"] = "vertical";
                     vm["right"] = nb::int_(10);
                     vm["top"] = "middle";
                     vm["calculable"] = nb::bool_(true);
                     vm["precision"] = nb::int_(4);
                     nb::list text;
                     text.append(nb::str(a["name"]));
                     text.append(nb::str(""));
                     vm["text"] = text;
                     options["visualMap"] = vm;
                 }
                 options["series"] = all_series;
                 return options;
             },
             kVppDoc);
}
