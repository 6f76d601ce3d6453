// The model tuning panel: pick a built-in model type, list the parameters to
// tune (a range or a set of categories each) and the parameters to fix, run a
// grid or random search on the training part with one hold-out split, and
// register a candidate of the leaderboard as a trained model of the
// experiment.
//
// The tab is rebuilt after every change of dataset or model type; its
// handlers are closures over the widgets of their own build. A search or a
// training that fails writes its error in the tuning output area: a failed
// search leaves no earlier result behind, a failed training registers nothing.
#include <velkor/kit.h>

#include "handled.h"
#include "model_params.h"
#include "selection.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Kept for the life of the process (never released after shutdown).
handle g_v, g_widgets, g_np, g_deepcopy, g_decimal, g_split, g_mc, g_model_dict, g_param_dict, g_name_dict,
    g_name_general, g_get_param_widget, g_custom_snackbar, g_get_param_tune_widget, g_table, g_grid, g_random,
    g_reg_metrics, g_cls_metrics, g_suite, g_zoo, g_parallel_plot, g_result, g_weakref;

// Widget arguments such as children and items need a real Python list. The elements are owning
// objects, so a borrowed handle has to be wrapped in object(...) or nb::borrow before it goes in.
nb::list list_of(std::initializer_list<object> xs) {
    nb::list l;
    for (const object& x : xs) l.append(x);
    return l;
}

// The length is passed along, so the Python string does not stop at an embedded zero byte.
object text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// Brings the answers of __contains__ and __gt__ back to C++. It applies Python's truth rules
// rather than comparing with Py_True, so a numpy bool from a table cell works as well as a Python
// one.
bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }

// The type check comes first, so None or a number simply compares as different instead of being
// converted to text.
bool is_text(handle v, const char* s) { return PyUnicode_Check(v.ptr()) && kit::str_of(v) == s; }

// Compares identity, not inheritance: a spec whose type is bool does not match "int", although
// bool is a subclass of int in Python.
bool is_type(handle t, const char* name) { return t.ptr() == kit::builtin(name).ptr(); }

object as_str(handle v) { return kit::builtin("str")(v); }

// An exception raised without arguments has an empty text, and an alert without words would tell
// the user nothing. In that case the class name stands in: a bare AssertionError is reported as
// "AssertionError".
std::string message_of(nb::python_error& e) {
    std::string why = kit::str_of(kit::builtin("str")(e.value()));
    if (why.empty()) why = kit::str_of(e.type().attr("__name__"));
    return why;
}

// The class key of model type `type` for the task: regression first, classification second.
object class_key(handle type, handle task) {
    // The name table holds a pair per model type. For "Regression" index 0 is taken, and any other
    // task text falls to index 1. The result is the key under which both the model classes and the
    // parameter specs are looked up.
    object pair = nb::borrow(g_name_dict)[type];
    return pair[is_text(task, "Regression") ? 0 : 1];
}

object zoo_for(handle self) {
    // The zoo is named after the dataset and the experiment together, so dataset "bike" in
    // experiment "demo" gives "bike:demo". The name is fixed when the zoo is made, which is why
    // choosing another dataset has to build a new one.
    object name = as_str(self.attr("ds").attr("name")) + nb::str(":") + as_str(self.attr("experiment").attr("name"));
    return nb::borrow(g_zoo)(self.attr("ds"), nb::arg("experiment_name") = name);
}

// ---- the output areas --------------------------------------------------------------------

// Append `widget` to what the output area shows; written directly, so it
// works with or without a kernel.
void show_in(handle out, handle widget) {
    // Builds the record a notebook front end stores for a displayed object: an output type, the
    // MIME bundle and the metadata. The current outputs are copied to a list, extended, and
    // assigned back as a new tuple. The assignment is what makes the widget notice and send the
    // change, so appending in place would not do.
    nb::dict shown;
    shown["output_type"] = "display_data";
    shown["data"] = widget.attr("_repr_mimebundle_")();
    shown["metadata"] = nb::dict();
    nb::list outputs = nb::borrow<nb::list>(kit::builtin("list")(out.attr("outputs")));
    outputs.append(shown);
    nb::setattr(out, "outputs", nb::tuple(outputs));
}

// Empties the area by assignment, the counterpart of the direct write in show_in, so the two take
// effect in the order they are called.
void clear(handle out) { nb::setattr(out, "outputs", nb::tuple()); }

// The alert is of the error kind whatever is passed; cls carries only the CSS classes that set its
// spacing.
object alert(const std::string& why, const char* cls) {
    return g_v.attr("Alert")(nb::arg("class_") = cls, nb::arg("children") = list_of({text(why)}),
                             nb::arg("type") = "error", nb::arg("dense") = true, nb::arg("dismissible") = true);
}

// Run `body` with `out` as the current output; the area is left whatever happens.
void inside(handle out, const std::function<void()>& body) {
    out.attr("__enter__")();
    try {
        body();
    } catch (...) {
        // The exit call is told of no exception even though one is in flight. Given the exception,
        // an ipywidgets Output would show the traceback itself and could swallow it. The rethrow
        // below passes the error on, so that tune() or register_candidate() can turn it into a
        // short alert.
        out.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    out.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// ---- candidate values of one numeric parameter ------------------------------------------------

// Decimals of the shortest decimal text of `x` (0.25 -> 2, 2.0 -> 1, 1e-05 -> 5, 1e+20 -> 20).
long decimals_of(double x) {
    // The text from repr matters here: Decimal built directly from the float 0.1 would expand its
    // exact binary value to 55 decimals, while Decimal("0.1") has one. For inf and nan the
    // exponent is a letter instead of an integer, which the next check catches.
    object exponent = g_decimal(kit::builtin("repr")(nb::float_(x))).attr("as_tuple")().attr("exponent");
    if (!PyLong_Check(exponent.ptr())) return 0;  // inf or nan: nothing to round to
    long e = nb::cast<long>(exponent);
    return e < 0 ? -e : e;
}

// numpy's rounding: scale, round half to even, scale back.
double round_to(double x, long decimals) {
    // Removes the noise of repeated addition and multiplication: 0.30000000000000004 with one
    // decimal becomes 3.0000000000000004, then 3, then 0.3. Ties go to the even neighbour under
    // the default floating-point rounding mode.
    double scale = std::pow(10.0, (double) decimals);
    return std::nearbyint(x * scale) / scale;
}

// Raises a Python ValueError, so a Python caller of _get_search_space gets an ordinary exception,
// while tune() catches the same error and shows its text as an alert.
[[noreturn]] void refuse(const char* why) { kit::raise(PyExc_ValueError, why); }

// Turns a range into a list of n candidates. The count is settled first, then the bounds are
// checked, then the points are spaced on the chosen scale, and last they are converted to the
// parameter's type. Bad input raises ValueError at the first check it fails, so the order of the
// checks decides which message the user sees.
object search_space(handle min_h, handle max_h, handle grid, handle method, bool integer, handle transform) {
    long n;
    // A missing count is accepted only for a continuous parameter in a random search. There 10000
    // points stand in for the continuous range: from 0 to 1 they lie 1/9999 apart, and the search
    // samples among them.
    if (grid.is_none()) {
        if (integer) refuse("n_grid cannot be None when type is integer");
        if (is_text(method, "Grid")) refuse("n_grid cannot be None when method is grid");
        n = 10000;
    } else {
        n = nb::cast<long>(kit::builtin("int")(grid));
        // Handled before the general case because the spacing formulas divide by n - 1. The upper
        // bound and the scale are not looked at on this path. An integer bound goes through
        // numpy's round, which takes ties to even, so 2.5 gives 2.
        if (n == 1) {
            // One point: the lower bound, of the parameter's own type.
            nb::list one;
            one.append(integer ? kit::builtin("int")(g_np.attr("round")(min_h)) : nb::borrow(min_h));
            return one;
        }
        if (n < 1) refuse("n_grid must larger than 0");
    }
    // From here n is at least 2, so n - 1 is a valid divisor. Equal bounds pass this check.
    double lo = nb::cast<double>(kit::builtin("float")(min_h)), hi = nb::cast<double>(kit::builtin("float")(max_h));
    if (lo > hi) refuse("Min value cannot be larger than max value");
    std::vector<double> points((size_t) n);
    if (is_text(transform, "Linear")) {
        double step = (hi - lo) / (double) (n - 1);
        if (integer) {
            // The step is cut to a whole number so that the points stay integers and inside the
            // range, which means the last one may stop short of the maximum. From 1 to 10 with 5
            // points the step is 9/4 = 2.25, cut to 2, giving 1, 3, 5, 7, 9. From 1 to 3 with 5
            // points the step would be 0 and repeat one value, so it is refused.
            step = std::floor(step);
            if (step == 0) refuse("n_grid of integer should be less than (max-min)");
        }
        // As many decimals as the finest of the bounds and the step, so that
        // rounding never moves a point out of the range or onto its neighbour.
        long decimals = std::max({decimals_of(step), decimals_of(lo), decimals_of(hi)});
        for (long i = 0; i < n; ++i) points[i] = round_to(lo + (double) i * step, decimals);
    } else if (is_text(transform, "Logarithmic")) {
        if (lo < 0) refuse("Logarithm scale only allows value larger than 0");
        // Spaces the points evenly in the exponent: 0.001 to 10 with 5 points gives exponents -3,
        // -2, -1, 0, 1 and so 0.001, 0.01, 0.1, 1, 10. A bound of zero is lifted to 1e-16 first,
        // because the logarithm of zero is minus infinity and would spoil the whole row of points.
        double a = std::log10(std::max(lo, 1e-16)), b = std::log10(std::max(hi, 1e-16));
        double step = (b - a) / (double) (n - 1);
        for (long i = 0; i < n; ++i) points[i] = std::pow(10.0, a + (double) i * step);
    } else if (is_text(transform, "Exponential")) {
        if (hi >= 10 || lo < 0) refuse("Exponential scale only allows range [0,10)");
        // The reverse of the logarithmic scale: points are even in 10^x, so they crowd towards the
        // upper bound. From 0 to 1 with 4 points, 10^x takes 1, 4, 7, 10 and the values are 0,
        // about 0.602, about 0.845 and 1.
        double a = std::pow(10.0, lo), b = std::pow(10.0, hi);
        double step = (b - a) / (double) (n - 1);
        for (long i = 0; i < n; ++i) points[i] = std::log10(a + (double) i * step);
    } else {
        refuse("The scale must be Linear, Logarithmic or Exponential");
    }
    nb::list values;
    for (double p : points) {
        // Logarithmic and exponential points are seldom whole, so integer parameters are rounded
        // here: 1 to 10 on a logarithmic scale with 5 points is 1, 1.78, 3.16, 5.62, 10 and
        // becomes 1, 2, 3, 6, 10. The values are made Python ints, since a model may reject 3.0
        // where it expects 3.
        if (integer) values.append(nb::int_((long long) std::nearbyint(p)));
        else values.append(nb::float_(p));
    }
    return values;
}

// ---- the rows of the tune tab ---------------------------------------------------------------

const char* type_name(handle type) {
    // These words are more than display text. They end up in the label of a row's parameter
    // selector, and tune() reads "Integer" back from there to choose the rounding. A type without
    // a word here, such as bool, gets an empty text.
    if (is_type(type, "str")) return "Categorical";
    if (is_type(type, "int")) return "Integer";
    if (is_type(type, "float")) return "Continuous";
    if (is_type(type, "list")) return "List";
    return "";
}

object col(const char* sm, object child) {
    return g_v.attr("Col")(nb::arg("class_") = "d-flex py-0", nb::arg("cols") = "14", nb::arg("sm") = sm,
                           nb::arg("children") = list_of({child}));
}

object remove_button() {
    object icon = g_v.attr("Icon")(nb::arg("children") = list_of({nb::str("mdi-window-close")}));
    return g_v.attr("Btn")(nb::arg("color") = "primary", nb::arg("outlined") = true, nb::arg("icon") = true,
                           nb::arg("children") = list_of({icon}));
}

object param_select(object items, object chosen, const char* label) {
    return g_v.attr("Select")(nb::arg("items") = items, nb::arg("v_model") = chosen, nb::arg("label") = label,
                              nb::arg("outlined") = true, nb::arg("required") = true, nb::arg("dense") = true,
                              nb::arg("hide_details") = true);
}

// The editor columns of a tuned row for `entry`: four range parts or one widget.
nb::list tune_editor(handle entry, handle method) {
    // The shape of the editor is a contract with tune(), which tells rows apart by their number of
    // columns. A tuple gives four columns, in the order scale, minimum, maximum, count, so the
    // finished row has six with the selector and the remove button. A single widget gives a row of
    // three.
    object editor = g_get_param_tune_widget(nb::arg("param_value") = entry["default"], nb::arg("param_type") = entry["type"],
                                            nb::arg("param_widget_info") = entry["info"]);
    nb::list cols;
    if (PyTuple_Check(editor.ptr())) {
        size_t parts = nb::len(editor);
        if (parts != 4) kit::raise(PyExc_KeyError, std::to_string(parts).c_str());
        // A random search over a continuous range draws from many points: no grid count.
        if (is_text(method, "Random") && is_type(entry["type"], "float")) nb::setattr(object(editor[parts - 1]), "v_model", nb::str(""));
        for (size_t i = 0; i < parts; ++i) cols.append(col("2", editor[i]));
    } else {
        cols.append(col("8", editor));
    }
    return cols;
}

object fixed_editor(handle entry) {
    // The row handlers expect exactly one column back, which they place between the selector and
    // the remove button; tune() then reads the fixed value from column 1.
    object editor = g_get_param_widget(nb::arg("label") = entry["label"], nb::arg("default") = entry["default"],
                                       nb::arg("type") = entry["type"], nb::arg("info") = entry["info"],
                                       nb::arg("hide_details") = true);
    return col("4", editor);
}

// Relies on col(), which puts exactly one widget in a column. An extra widget placed ahead of the
// input would be read in its stead.
object value_of(handle column) { return column.attr("children")[0].attr("v_model"); }

// Returns a fresh list rather than the widget's own tuple, so callers can append or replace
// entries and then assign the result back, and a loop over it is not disturbed when children
// change.
object children_of(handle widget) { return kit::builtin("list")(widget.attr("children")); }

// The chosen items of a list-kind value ("None" or nothing chosen: an empty list).
object list_value(handle value) {
    // Text has to be caught before the conversion: list("None") would give the four letters N, o,
    // n, e as if they were chosen items.
    if (value.is_none() || PyUnicode_Check(value.ptr())) return nb::list();
    return kit::builtin("list")(value);
}

// A user input error: stops the run with an alert in the tuning output area.
struct Refused {
    std::string why;
    const char* cls;
};

// The tab state one build of the tune tab shares with its handlers.
struct Tab {
    // The handlers share one of these through a shared_ptr, so the widgets live as long as any
    // handler of that build does. Here available maps each tunable parameter name to its spec
    // entry, and area and area2 hold the tuned and the fixed rows.
    object mute_train, tune_out, progress, area, area2, available, new_model_name;
};

// Handlers hold the panel by weak reference, so a callback left on a widget does not keep the
// panel alive. The call gives None once the panel is gone, and each handler checks for that before
// doing anything.
object panel_of(handle ref) { return ref(); }

// ---- the run ----------------------------------------------------------------------------------

// The search results go: the leaderboard and its rows' register icons, and
// the candidates they would register.
void clear_search(handle self) {
    nb::setattr(self, "search_result", nb::none());
    nb::setattr(self, "new_search_result", nb::none());
    self.attr("switch_dict")["tune"]["latest_result"] = nb::none();
    object table = self.attr("result_table");
    nb::setattr(table, "items", nb::list());
    nb::setattr(table, "headers", nb::list());
    // The card comes into being with the first build of the tab, and results may be cleared before
    // that, for instance by a dataset change. Hence the lookup with a default instead of a plain
    // attribute read.
    object card = nb::getattr(self, "register_card", nb::none());
    if (!card.is_none()) card.attr("hide")();
}

void drop_stale_result(handle self, const Tab& tab) {
    // Clearing the stored candidates is what blocks registration: register_candidate() refuses
    // when new_search_result is None. Disabling the name field shows the same state to the user.
    clear_search(self);
    nb::setattr(tab.new_model_name, "disabled", nb::bool_(true));
}

// Works in three stages: read the rows into a search space and a freshly made model, run the
// search, then publish the chart, the leaderboard and the stored candidates. Input errors in the
// first stage return before any stored result is touched, so an earlier leaderboard still matches
// its own model. Errors in the later stages discard the stored results.
void tune(handle self, const Tab& tab) {
    tab.progress.attr("show")();
    object specs = self.attr("model_param_dict")[self.attr("model_obj")];
    // The panel's model becomes this one only with a search of its own: the
    // leaderboard's rows register on the model they were searched with.
    object model = nb::borrow(g_model_dict)[self.attr("model_obj")]();
    clear(tab.tune_out);
    object method = self.attr("method_select").attr("v_model");
    object metrics = kit::builtin("list")(self.attr("metric_select").attr("v_model"));
    nb::dict space, fixed_lists, categorical, monotone;
    // Decided once from the model's own parameter names. It determines whether chosen increasing
    // and decreasing features are merged into one monotone_constraints tuple or set on the model
    // as the lists they are.
    const bool takes_constraints = truthy(model.attr("get_params")().attr("__contains__")("monotone_constraints"));
    try {
        for (handle row : children_of(tab.area)) {
            object cols = children_of(row);
            size_t n = nb::len(cols);
            // A removed row may remain in its area without columns, so an empty row means nothing
            // to read.
            if (n == 0) continue;
            object name = value_of(cols[0]);
            object values;
            // Three columns are selector, value widget and remove button, so the chosen items are
            // the candidates as they stand. The same items go to the chart, which needs to know
            // which axes are categorical.
            if (n == 3) {
                values = value_of(cols[1]);
                categorical[name] = values;
            } else {
                // A range row holds, from column 1 on, the scale, the minimum, the maximum and the
                // count. The number type is recovered from the selector's label: "Parameter:
                // Integer" is cut after its last ": " and leaves "Integer". A change to that label
                // format has to be made here too.
                object label = cols[0].attr("children")[0].attr("label");
                std::string l = kit::str_of(label);
                size_t at = l.rfind(": ");
                bool integer = (at == std::string::npos ? l : l.substr(at + 2)) == "Integer";
                object grid_text = value_of(cols[4]);
                // A blank count becomes None, which search_space treats as "no count given",
                // whereas int("") would raise. Any other text must be readable as an integer; if
                // not, the outer handler reports it.
                object grid = (grid_text.is_none() || is_text(grid_text, "")) ? object(nb::none()) : kit::builtin("int")(grid_text);
                try {
                    values = search_space(kit::builtin("float")(value_of(cols[2])), kit::builtin("float")(value_of(cols[3])),
                                          grid, method, integer, value_of(cols[1]));
                } catch (nb::python_error& e) {
                    throw Refused{message_of(e), "mx-4 my-2"};
                }
                if (space.contains(name)) throw Refused{"Repeated tuning parameters are not allowed", "mx-4 my-2"};
            }
            space[name] = values;
        }
        for (handle row : children_of(tab.area2)) {
            object cols = children_of(row);
            if (nb::len(cols) == 0) continue;
            object name = value_of(cols[0]);
            // Both kinds of row write to the same dictionary, so without this check the fixed
            // value would silently replace the candidates of the tuned row.
            if (space.contains(name)) throw Refused{"Same parameter cannot be tuned and fixed at the same time", "mx-4 my-2"};
            object type = specs[name]["type"];
            object value = value_of(cols[1]);
            if (is_type(type, "list")) {
                object chosen = list_value(value);
                // A list-valued parameter stays out of the search space, where a list means
                // alternatives to try. It is applied to the model directly, and its text form is
                // remembered so that the chart and the candidate records can still show it.
                fixed_lists[name] = as_str(chosen);
                categorical[name] = list_of({as_str(chosen)});
                if (takes_constraints && (is_text(name, "mono_increasing_list") || is_text(name, "mono_decreasing_list"))) {
                    monotone[name] = chosen;
                } else {
                    nb::dict one;
                    one[name] = chosen;
                    model.attr("set_params")(**one);
                }
            } else {
                // A fixed scalar is a search space of one value, so the candidates share it
                // without special handling in the search. Calling the type converts what the input
                // widget returns: text "5" for an int parameter becomes [5].
                space[name] = list_of({type(value)});
            }
        }
        if (nb::len(monotone) != 0) {
            // Models that take their monotone choices as one constraint per
            // feature (as the zoo trains them): +1 increasing, -1 decreasing.
            object inc = monotone.contains("mono_increasing_list") ? object(monotone["mono_increasing_list"]) : object(nb::list());
            object dec = monotone.contains("mono_decreasing_list") ? object(monotone["mono_decreasing_list"]) : object(nb::list());
            nb::list constraints;
            // The tuple follows the dataset's feature order, with 0 for a feature that was not
            // chosen. With features A, B, C, increasing A and decreasing C, it is (1, 0, -1). A
            // feature found in both lists counts as increasing, because that test comes first.
            for (handle f : self.attr("ds").attr("feature_names"))
                constraints.append(nb::int_(truthy(inc.attr("__contains__")(f)) ? 1 : truthy(dec.attr("__contains__")(f)) ? -1 : 0));
            nb::dict one;
            one["monotone_constraints"] = kit::builtin("tuple")(constraints);
            model.attr("set_params")(**one);
        }
        // Fixed scalars count as part of the space, so fixing one parameter is enough to run.
        // List-valued ones were put on the model instead and do not count, so a run with nothing
        // but those stops here.
        if (nb::len(space) == 0) {
            show_in(tab.tune_out, alert("No parameter is set", "mx-4 py-2"));
            tab.progress.attr("hide")();
            self.attr("register_card").attr("show")();
            return;
        }
    } catch (Refused& r) {
        // The bar was shown at the start, so each early return has to hide it. Nothing has been
        // stored on the panel yet at this point.
        show_in(tab.tune_out, alert(r.why, r.cls));
        tab.progress.attr("hide")();
        return;
    } catch (nb::python_error& e) {
        // A value that cannot be read (a grid count or a fixed value of the wrong form).
        show_in(tab.tune_out, alert(message_of(e), "mx-4 my-2"));
        tab.progress.attr("hide")();
        return;
    }

    object ds = self.attr("ds");
    try {
        // Splits row positions rather than the data: 100 training rows give 80 positions to fit on
        // and 20 to score on. The pair is wrapped in a list because cv takes a list of splits,
        // here just one. No seed is passed, so a repeated search may score on different rows.
        object rows = g_np.attr("arange")(ds.attr("train_x").attr("shape")[0]);
        object parts = g_split(rows, nb::arg("test_size") = 0.2);
        nb::list cv = list_of({nb::make_tuple(parts[0], parts[1])});
        object result;
        // What the search prints lands in an output widget that is not part of the tab's layout,
        // which keeps the visible tuning area for the chart and the alerts.
        inside(tab.mute_train, [&] {
            if (is_text(method, "Grid")) {
                result = nb::borrow(g_grid)(ds, model).attr("run")(nb::arg("param_grid") = space, nb::arg("cv") = cv,
                                                                   nb::arg("metric") = metrics);
            } else {
                // The iteration count is read only for a random search; a grid search ignores what
                // the field holds.
                object iterations = kit::builtin("int")(self.attr("grid_select").attr("v_model"));
                result = nb::borrow(g_random)(ds, model).attr("run")(
                    nb::arg("param_distributions") = space, nb::arg("n_iter") = iterations, nb::arg("metric") = metrics,
                    nb::arg("cv") = cv);
            }
        });
        // The result, the model it was searched with and its candidates are stored together,
        // because registration combines them later. If a step further down fails, the handler at
        // the end removes the result and the candidates again.
        nb::setattr(self, "search_result", result);
        nb::setattr(self, "model", model);
        object value = result.attr("value");
        nb::setattr(self, "new_search_result", value);
        if (nb::len(fixed_lists) != 0) {
            // List-valued parameters were set on the model outside the search space, so their text
            // is added to the candidates here, before the chart is drawn from them. The additions
            // go to a deep copy that then replaces the original under "params".
            // register_candidate() has to leave these texts out when it sets the model's
            // parameters.
            object params = g_deepcopy(value["params"]);
            for (handle candidate : params)
                for (auto [k, v] : fixed_lists) candidate[k] = v;
            value["params"] = params;
        }
        // The chart spans its card, however wide the page: one axis per
        // parameter and metric needs the width.
        object width = nb::str("100%");
        object height = nb::float_(nb::cast<double>(kit::builtin("float")(self.attr("flex_height")())) / 100.0);
        object options = g_parallel_plot(nb::arg("search_result") = value, nb::arg("categorical_params_dict") = categorical,
                                         nb::arg("index") = true, nb::arg("metric_list") = metrics,
                                         nb::arg("figsize") = nb::make_tuple(width, height));
        for (handle axis : options["parallelAxis"]) {
            object name = axis["name"];
            // The chart also has axes that are not parameters, such as the metrics, so the name is
            // looked up in the specs before its type is read. Integer axes lose the bounds set by
            // the plot helper.
            if (truthy(specs.attr("__contains__")(name)) && is_type(specs[name]["type"], "int")) {
                axis["min"] = nb::none();
                axis["max"] = nb::none();
            }
        }
        options["style"]["overflow"] = "hidden";
        inside(tab.tune_out, [&] { g_mc.attr("plotvane_plot")(options); });
        self.attr("switch_dict")["tune"]["latest_result"] =
            g_result(nb::arg("key") = "tune", nb::arg("data") = ds.attr("name"), nb::arg("model") = model.attr("name"),
                     nb::arg("options") = options);
        // The name can be edited only once there is something to register, so this comes after the
        // search and the chart have succeeded.
        nb::setattr(tab.new_model_name, "disabled", nb::bool_(false));

        size_t n = nb::len(metrics);
        object frame = result.attr("table");
        // Drops the last n + 1 columns of the result table, n being the number of chosen metrics:
        // with 2 metrics, a table of 9 columns keeps its first 6. The count follows the metric
        // selection, so it cannot be a constant.
        size_t keep = nb::len(object(frame.attr("columns"))) - (n + 1);
        frame = frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                  nb::slice(nb::none(), nb::int_((long) keep), nb::none()))];
        // Moves the table's index into an ordinary column named "index". Registration depends on
        // it: the clicked row is traced back to its candidate by that number, not by its place on
        // the screen.
        frame = frame.attr("reset_index")();
        object first = metrics[0];
        nb::dict digits;
        for (handle metric : metrics) digits[metric] = 4;
        frame = frame.attr("round")(digits);
        // The direction is read off the table itself by comparing the first metric in the first
        // and last rows. Scores running from 0.91 down to 0.74 give true; 0.10 up to 0.35 gives
        // false. An empty table keeps false, since it has no first row to read.
        bool descending = false;
        if (nb::len(frame) > 0) {
            object column = frame[first];
            descending = truthy(column.attr("iloc")[0].attr("__gt__")(column.attr("iloc")[-1]));
        }
        nb::list headers;
        for (handle c : frame.attr("columns")) {
            nb::dict h;
            h["text"] = c;
            h["value"] = c;
            headers.append(h);
        }
        // The records hold no field called "register"; this header adds a column of its own for
        // the register action.
        nb::dict reg;
        reg["text"] = "Register";
        reg["value"] = "register";
        headers.append(reg);
        object table = self.attr("result_table");
        nb::setattr(table, "items", frame.attr("to_dict")(nb::arg("orient") = "records"));
        nb::setattr(table, "headers", headers);
        nb::setattr(table, "sort_metric", first);
        nb::setattr(table, "sort_asc", nb::bool_(descending));
    } catch (nb::python_error& e) {
        // The search (or drawing its result) failed: say why and leave no earlier result behind.
        drop_stale_result(self, tab);
        show_in(tab.tune_out, alert(message_of(e), "mx-4 my-2"));
        tab.progress.attr("hide")();
        return;
    }
    tab.progress.attr("hide")();
    self.attr("register_card").attr("show")();
}

// ---- the registration -----------------------------------------------------------------------

void register_candidate(handle self, const Tab& tab, handle data) {
    object table = self.attr("result_table");
    // Blocks further register clicks while training runs. The ways out that are handled in this
    // function, refusals included, switch the buttons back on.
    nb::setattr(table, "disable_btn", nb::bool_(true));
    tab.progress.attr("show")();
    // Undoes the two steps above, the progress bar and the disabled buttons, before showing the
    // reason. Hiding the bar a second time does no harm, which lets the last step below use this
    // too.
    auto refuse_with = [&](const std::string& why) {
        tab.progress.attr("hide")();
        nb::setattr(table, "disable_btn", nb::bool_(false));
        show_in(tab.tune_out, alert(why, "my-0"));
    };
    object name = tab.new_model_name.attr("v_model");
    // A cleared text field can hold None instead of an empty string, and as_str would turn that
    // into the name "None" for the check below.
    std::string name_text = name.is_none() ? std::string() : kit::str_of(as_str(name));
    if (name_text.find(' ') != std::string::npos) {
        refuse_with("There can not be space in model name");
        return;
    }
    object zoo = self.attr("model_zoo");
    object model = self.attr("model");
    try {
        object found = self.attr("new_search_result");
        // Raised inside the try block so that it takes the same route as a failed training: an
        // alert, with the buttons usable again.
        if (found.is_none() || model.is_none()) kit::raise(PyExc_RuntimeError, "Run a search before registering a model.");
        // The index comes from the column that tune() made with reset_index, so sorting the
        // leaderboard on the screen does not change which candidate is taken. The parameters are
        // copied into a new dictionary, and the stored candidate stays as it was.
        long at = nb::cast<long>(kit::builtin("int")(data["index"]));
        nb::dict params = nb::borrow<nb::dict>(kit::builtin("dict")(found["params"][at]));
        // A list-valued fixed parameter is already set on the model; the
        // candidate's record holds only its text.
        object specs = self.attr("model_param_dict")[self.attr("model_obj")];
        // Passing the text "['A', 'B']" to the model would overwrite the real list set during
        // tune() with a string, so list-typed names are filtered out. A name without a spec is
        // passed on unchanged.
        nb::dict settable;
        for (auto [k, v] : params)
            if (!(truthy(specs.attr("__contains__")(k)) && is_type(specs[k]["type"], "list"))) settable[k] = v;
        model.attr("set_params")(**settable);
        // With replace set, registering again under the same name puts the new model in place of
        // the old one in the zoo instead of being turned away as a duplicate.
        zoo.attr("add_model")(model, nb::arg("name") = name, nb::arg("replace") = true);
        inside(tab.mute_train, [&] { zoo.attr("train")(name); });
    } catch (nb::python_error& e) {
        refuse_with(message_of(e));
        return;
    }
    tab.progress.attr("hide")();
    try {
        // Reached only after training has succeeded, so a model that failed to train does not
        // enter the experiment. A refusal by the experiment is reported in the same way as a
        // training error.
        self.attr("experiment").attr("register_model")(nb::arg("name") = name, nb::arg("modelzoo") = zoo);
    } catch (nb::python_error& e) {
        refuse_with(message_of(e));
        return;
    }
    nb::setattr(object(self.attr("snackbar")), "v_model", nb::bool_(true));
    nb::setattr(table, "disable_btn", nb::bool_(false));
}

}  // namespace

VELKOR_MODULE(tuning_view, m) {
    // Imports and lookups are done once, when the module loads, so a missing dependency or a
    // renamed attribute shows up at import rather than at the first click.
    g_v = kit::keep(kit::import("ipyvuetify"));
    g_widgets = kit::keep(kit::import("ipywidgets"));
    g_np = kit::keep(kit::import("numpy"));
    object copy_module = kit::import("copy");
    g_deepcopy = kit::keep(copy_module.attr("deepcopy"));
    object decimal_module = kit::import("decimal");
    g_decimal = kit::keep(decimal_module.attr("Decimal"));
    g_split = kit::keep(kit::import_attr("sklearn.model_selection", "train_test_split"));
    g_mc = kit::keep(kit::import("plotvane"));
    object config = kit::import("velkor.dashboard.panels.config");
    g_model_dict = kit::keep(config.attr("MODEL_DICT"));
    g_param_dict = kit::keep(config.attr("MODEL_PARAM_DICT"));
    g_name_dict = kit::keep(config.attr("MODEL_NAME_DICT"));
    g_name_general = kit::keep(config.attr("MODEL_NAME_GENERAL"));
    object base = kit::import_attr("velkor.dashboard.panels.base", "BasePanel");
    object component = kit::import("velkor.dashboard.panels.component");
    g_get_param_widget = kit::keep(component.attr("get_param_widget"));
    g_custom_snackbar = kit::keep(component.attr("custom_snackbar"));
    g_get_param_tune_widget = kit::keep(component.attr("get_param_tune_widget"));
    g_table = kit::keep(kit::import_attr("velkor.dashboard.custom_widgets", "VelkorRegisterDataTable"));
    g_grid = kit::keep(kit::import_attr("velkor.models.tune", "ModelTuneGridSweep"));
    g_random = kit::keep(kit::import_attr("velkor.models.tune", "ModelTuneRandomSweep"));
    g_reg_metrics = kit::keep(kit::import_attr("velkor.utils.constants", "REGRESSION_METRICS"));
    g_cls_metrics = kit::keep(kit::import_attr("velkor.utils.constants", "CLASSIFICATION_METRICS"));
    g_suite = kit::keep(kit::import_attr("velkor.vazuzovod.workspace_vazuzovod", "WorkspaceVazuZovod"));
    g_zoo = kit::keep(kit::import_attr("velkor.models.workspace_model_zoo", "WorkspaceModelZoo"));
    g_parallel_plot = kit::keep(kit::import_attr("velkor.models.tune.utils", "visualize_parallel_plot"));
    g_result = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    g_weakref = kit::keep(kit::import_attr("weakref", "ref"));
    object ipy_display = kit::import("IPython.display");

    // Publishes the same objects as module attributes for Python code that reads them from here.
    // The functions above use the kept handles, so rebinding one of these attributes from Python
    // does not change what the panel calls.
    m.attr("v") = nb::borrow(g_v);
    m.attr("pd") = kit::import("pandas");
    m.attr("copy") = copy_module;
    m.attr("widgets") = nb::borrow(g_widgets);
    m.attr("display") = ipy_display.attr("display");
    m.attr("clear_output") = ipy_display.attr("clear_output");
    m.attr("np") = nb::borrow(g_np);
    m.attr("train_test_split") = nb::borrow(g_split);
    m.attr("Optional") = kit::import_attr("typing", "Optional");
    m.attr("decimal") = decimal_module;
    m.attr("mc") = nb::borrow(g_mc);
    m.attr("MODEL_DICT") = nb::borrow(g_model_dict);
    m.attr("MODEL_PARAM_DICT") = nb::borrow(g_param_dict);
    m.attr("MODEL_NAME_DICT") = nb::borrow(g_name_dict);
    m.attr("MODEL_NAME_GENERAL") = nb::borrow(g_name_general);
    m.attr("BasePanel") = base;
    m.attr("get_param_widget") = nb::borrow(g_get_param_widget);
    m.attr("custom_snackbar") = nb::borrow(g_custom_snackbar);
    m.attr("get_param_tune_widget") = nb::borrow(g_get_param_tune_widget);
    m.attr("VelkorRegisterDataTable") = nb::borrow(g_table);
    m.attr("ModelTuneGridSweep") = nb::borrow(g_grid);
    m.attr("ModelTuneRandomSweep") = nb::borrow(g_random);
    m.attr("REGRESSION_METRICS") = nb::borrow(g_reg_metrics);
    m.attr("CLASSIFICATION_METRICS") = nb::borrow(g_cls_metrics);
    m.attr("VazuZovod") = nb::borrow(g_suite);
    m.attr("ModelZoo") = nb::borrow(g_zoo);
    m.attr("visualize_parallel_plot") = nb::borrow(g_parallel_plot);
    m.attr("ValidationResult") = nb::borrow(g_result);
    // Given to the handlers made below as their module name, together with a dotted path like that
    // of a nested Python function, so they identify themselves as Python handlers would.
    std::string mod = kit::str_of(m.attr("__name__"));

    kit::ClassBuilder b(m, "TuningView", {base}, "Panel for tuning and registering models");

    b.method("__init__",
             {arg("self"), arg("experiment"), arg("data_select_disable", false).ann("bool"),
              arg("param_dict", nullptr).ann("Optional[dict]")},
             [cls = b.cls()](Call& c) -> object {
                 kit::check_dict(c["param_dict"], "param_dict", true);
                 handle self = c.self();
                 kit::super(cls, self).attr("__init__")(nb::arg("experiment") = c["experiment"],
                                                        nb::arg("data_select_disable") = c["data_select_disable"],
                                                        nb::arg("param_dict") = c["param_dict"]);
                 self.attr("get_dataset_select")(nb::arg("splitted") = true);
                 // Needs both the dataset and the experiment on self, so it has to follow the base
                 // class constructor and the setup of the dataset selector.
                 nb::setattr(self, "model_zoo", zoo_for(self));
                 nb::dict inverse;
                 nb::list display_names;
                 // The selector shows display names while the tables are keyed by the internal
                 // type. The inverse dictionary leads back from a chosen name, so display names
                 // must be unique or a later entry would hide an earlier one.
                 for (auto [key, shown] : nb::borrow<nb::dict>(g_name_general)) {
                     inverse[shown] = key;
                     display_names.append(shown);
                 }
                 nb::setattr(self, "inverse_name_dict", inverse);
                 nb::setattr(self, "model_type_select",
                             g_v.attr("Select")(nb::arg("class_") = "my-2", nb::arg("label") = "Model Type",
                                                nb::arg("v_model") = "XGBoost", nb::arg("items") = display_names,
                                                nb::arg("required") = true, nb::arg("dense") = true,
                                                nb::arg("outlined") = true, nb::arg("hide_details") = true));
                 nb::setattr(self, "result_table", nb::borrow(g_table)(nb::arg("items") = nb::list(), nb::arg("headers") = nb::list(),
                                                                    nb::arg("style_") = "width: 100%"));
                 object info = self.attr("experiment").attr("get_dataset_info")();
                 object task = info["task_type"];
                 object features = info["feature_names"];
                 // The selector's initial value has to be one of the display names collected
                 // above; otherwise this lookup raises KeyError and the panel cannot be built.
                 object type = inverse[self.attr("model_type_select").attr("v_model")];
                 nb::setattr(self, "model_type", type);
                 nb::setattr(self, "model_obj", class_key(type, task));
                 nb::setattr(self, "model_name", nb::borrow(g_name_general)[type]);
                 nb::setattr(self, "method_select",
                             g_v.attr("Select")(nb::arg("class_") = "my-2", nb::arg("label") = "Search Method",
                                                nb::arg("v_model") = "Grid", nb::arg("items") = list_of({nb::str("Grid"), nb::str("Random")}),
                                                nb::arg("outlined") = true, nb::arg("required") = true,
                                                nb::arg("dense") = true, nb::arg("hide_details") = true));
                 // The offered metrics follow the task, and the first in the list is preselected
                 // so that a search has a metric from the start. The first chosen metric is also
                 // the one the leaderboard is sorted by.
                 object metrics = nb::borrow(is_text(task, "Regression") ? g_reg_metrics : g_cls_metrics);
                 nb::setattr(self, "metric_select",
                             g_v.attr("Select")(nb::arg("class_") = "my-2", nb::arg("label") = "Search Metrics",
                                                nb::arg("v_model") = list_of({object(metrics[0])}),
                                                nb::arg("items") = kit::builtin("list")(metrics), nb::arg("outlined") = true,
                                                nb::arg("required") = true, nb::arg("dense") = true,
                                                nb::arg("hide_details") = true, nb::arg("multiple") = true));
                 object grid = g_v.attr("TextField")(nb::arg("class_") = "my-2", nb::arg("label") = "Search Iterations",
                                                     nb::arg("v_model") = 5, nb::arg("type") = "number",
                                                     nb::arg("required") = true, nb::arg("hide_details") = true,
                                                     nb::arg("outlined") = true, nb::arg("dense") = true);
                 // Matches the initial search method, "Grid", which has no use for an iteration
                 // count. The method selector's handler brings the field back for "Random".
                 grid.attr("hide")();
                 nb::setattr(self, "grid_select", grid);
                 if (c["param_dict"].is_none()) {
                     nb::dict settings;
                     settings["tune"] = nb::dict();
                     nb::setattr(self, "param_dict", settings);
                     self.attr("sort_out_param")();
                 }
                 // Describes the tab to the base panel. The output area starts as an empty list,
                 // and show_panel() takes that emptiness to mean that the tab has not been drawn
                 // yet.
                 nb::dict tab;
                 tab["display_name"] = "Training";
                 tab["panel_func"] = self.attr("_tune_panel");
                 tab["update_func"] = nb::none();
                 tab["icon"] = "mdi-application";
                 tab["output_area"] = nb::list();
                 tab["latest_result"] = nb::none();
                 nb::dict switch_dict;
                 switch_dict["tune"] = tab;
                 nb::setattr(self, "switch_dict", switch_dict);
                 // Each panel adjusts its own copy: the catalogue stays as the package defines it.
                 object params = g_deepcopy(nb::borrow(g_param_dict));
                 nb::setattr(self, "model_param_dict", params);
                 velkor::panel::offer_monotone_features(self, params, features);
                 // Completes the specs of the model types in this panel's copy, not just those of
                 // the current one, so switching type later needs no further preparation. A
                 // missing label falls back to the parameter name, because fixed_editor() reads
                 // the label without a default.
                 for (auto [key, specs] : nb::borrow<nb::dict>(params)) {
                     for (auto [name, entry] : nb::borrow<nb::dict>(specs)) {
                         entry["output"] = self.attr("render_param")(entry["default"], entry["type"]);
                         if (!truthy(entry.attr("__contains__")("label"))) entry["label"] = name;
                     }
                 }
                 nb::setattr(self, "distribution_msg", nb::none());
                 nb::setattr(self, "repeated_model_dict", nb::dict());
                 nb::setattr(self, "fixed_height", self.attr("fixed_height") + nb::int_(150));
                 return nb::none();
             });

    b.method("_tune_panel", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        // The handlers below capture this weak reference instead of self. Several of them are
        // attached to widgets the panel itself owns, and a strong reference would tie the two into
        // a cycle.
        object ref = g_weakref(self);
        auto tab = std::make_shared<Tab>();
        tab->mute_train = g_widgets.attr("Output")();
        tab->tune_out = g_widgets.attr("Output")();
        tab->progress = g_v.attr("ProgressLinear")(nb::arg("indeterminate") = true,
                                                   nb::arg("style_") = "width: 80%; margin: 20px");
        tab->progress.attr("hide")();
        auto add_btn = [] {
            return g_v.attr("Btn")(nb::arg("class_") = "py-2", nb::arg("color") = "primary", nb::arg("outlined") = true,
                                   nb::arg("children") = list_of({nb::str("ADD")}));
        };
        object add_but = add_btn();
        tab->area = g_v.attr("Col")(nb::arg("class_") = "pb-0", nb::arg("align") = "center", nb::arg("children") = nb::list());
        object specs = self.attr("model_param_dict")[self.attr("model_obj")];
        nb::dict available;
        for (auto [name, entry] : nb::borrow<nb::dict>(specs)) {
            object type = entry["type"];
            // Only text, float and integer parameters can be tuned. random_state is excluded by
            // name, since a seed changes the draw and not the model's design; the fixed rows have
            // no such exclusion by name.
            if ((is_type(type, "str") || is_type(type, "float") || is_type(type, "int")) && !is_text(name, "random_state"))
                available[name] = entry;
        }
        tab->available = available;
        auto html = [](const char* cls, const char* words, const char* style = nullptr) {
            if (style)
                return g_v.attr("Html")(nb::arg("tag") = "div", nb::arg("class_") = cls, nb::arg("style_") = style,
                                        nb::arg("children") = list_of({nb::str(words)}));
            return g_v.attr("Html")(nb::arg("tag") = "div", nb::arg("class_") = cls, nb::arg("children") = list_of({nb::str(words)}));
        };
        object register_card = g_v.attr("Card")(
            nb::arg("class_") = "mb-2 px-4 pt-4 mt-2", nb::arg("style_") = "width: 100%",
            nb::arg("children") = list_of({html("text-subtitle1", "Tuning Leaderboard", "font-size: 20px"),
                                           g_v.attr("Row")(nb::arg("align") = "center",
                                                           nb::arg("children") = list_of({self.attr("result_table")}))}));
        // Hidden until a search ends, as the leaderboard has nothing to show before that. It is
        // stored on self because clear_search() and tune() hide and show it.
        register_card.attr("hide")();
        nb::setattr(self, "register_card", register_card);
        // The suggestion is built from the display name of the current type, for example
        // "XGBoost-Tuned". The field starts disabled and is opened by a successful search.
        tab->new_model_name = g_v.attr("TextField")(
            nb::arg("label") = "Model Name", nb::arg("v_model") = as_str(self.attr("model_name")) + nb::str("-Tuned"),
            nb::arg("required") = true, nb::arg("hide_details") = true, nb::arg("dense") = true,
            nb::arg("outlined") = true, nb::arg("disabled") = true);

        kit::Params three = {arg("widget"), arg("event"), arg("data")};
        std::string q = "TuningView._tune_panel.<locals>.";

        // Tuned rows.
        object add_one_line = kit::function({"add_one_line", q + "add_one_line", mod, three}, [ref, tab, mod, three, q](Call&) -> object {
            object self = panel_of(ref);
            if (self.is_none()) return nb::none();
            object minus_but = remove_button();
            object names = kit::builtin("list")(tab->available);
            // A new row starts with the first tunable parameter, so at least one must exist. The
            // selector's change handler swaps the editor when the user picks another.
            object name = names[0];
            object select = param_select(names, name, "Parameter");
            object entry = tab->available[name];
            // The editor is built for the search method selected at this moment. Switching the
            // method later does not rebuild existing rows, so a count left blank for a random
            // search has to be filled in before a grid search accepts the row.
            nb::list editor = tune_editor(entry, self.attr("method_select").attr("v_model"));
            nb::setattr(select, "label", text(std::string("Parameter: ") + type_name(entry["type"])));
            nb::list cols = list_of({col("3", select)});
            for (handle e : editor) cols.append(e);
            cols.append(col("1", minus_but));
            object row = g_v.attr("Row")(nb::arg("class_") = "py-2", nb::arg("align") = "center", nb::arg("children") = cols);
            // The row's own children hold the handlers below, so a strong reference to the row
            // would make it keep itself alive. A handler that finds the row gone skips the work on
            // it.
            object row_ref = g_weakref(row);
            object related = kit::function({"related_wid", q + "add_one_line.<locals>.related_wid", mod, three},
                                           [ref, tab, row_ref](Call& cc) -> object {
                object self = panel_of(ref);
                object row = row_ref();
                if (self.is_none() || row.is_none()) return nb::none();
                object widget = nb::borrow(cc["widget"]);
                object entry = tab->available[widget.attr("v_model")];
                nb::list editor = tune_editor(entry, self.attr("method_select").attr("v_model"));
                nb::setattr(widget, "label", text(std::string("Parameter: ") + type_name(entry["type"])));
                // Keeps the selector at the front and the remove button at the back, and replaces
                // whatever lies between. The width may change with the kind: going from a
                // categorical to an integer parameter turns three columns into six, which is also
                // how tune() recognises the new kind.
                object old = children_of(row);
                nb::list cols = list_of({object(old[0])});
                for (handle e : editor) cols.append(e);
                cols.append(old[-1]);
                nb::setattr(row, "children", nb::tuple(cols));
                return nb::none();
            });
            object remove = kit::function({"remove_wid", q + "add_one_line.<locals>.remove_wid", mod, three},
                                          [tab, row_ref](Call&) -> object {
                object row = row_ref();
                // Emptying the row marks it as removed. The area is then rebuilt from the rows
                // that still have children, so no comparison of widgets is needed to find the one
                // to drop.
                if (!row.is_none()) nb::setattr(row, "children", nb::tuple());
                nb::list kept;
                for (handle r : children_of(tab->area))
                    if (nb::len(object(r.attr("children"))) != 0) kept.append(r);
                nb::setattr(tab->area, "children", nb::tuple(kept));
                return nb::none();
            });
            select.attr("on_event")("change", related);
            minus_but.attr("on_event")("click", remove);
            object rows = children_of(tab->area);
            rows.attr("append")(row);
            nb::setattr(tab->area, "children", kit::builtin("tuple")(rows));
            return nb::none();
        });
        add_but.attr("on_event")("click", add_one_line);

        // Fixed rows.
        object second_add_but = add_btn();
        tab->area2 = g_v.attr("Col")(nb::arg("class_") = "pb-0", nb::arg("align") = "center", nb::arg("children") = nb::list());
        object add_one_line2 = kit::function({"add_one_line2", q + "add_one_line2", mod, three}, [ref, tab, mod, three, q](Call&) -> object {
            object self = panel_of(ref);
            if (self.is_none()) return nb::none();
            object specs = self.attr("model_param_dict")[self.attr("model_obj")];
            object minus_but = remove_button();
            nb::list offered;
            for (auto [name, entry] : nb::borrow<nb::dict>(specs))
                if (!is_type(entry["type"], "list")) offered.append(name);
            object name = kit::builtin("list")(specs)[0];
            object select = param_select(offered, name, "Fixed Parameter");
            object entry = specs[name];
            // Same label format as in the tuned rows, but tune() takes a fixed value's type from
            // the specs and not from this text.
            nb::setattr(select, "label", text(std::string("Parameter: ") + type_name(entry["type"])));
            object editor = fixed_editor(entry);
            object row = g_v.attr("Row")(nb::arg("class_") = "py-2", nb::arg("align") = "center",
                                         nb::arg("children") = list_of({col("3", select), editor, col("1", minus_but)}));
            object row_ref = g_weakref(row);
            object related = kit::function({"related_wid2", q + "add_one_line2.<locals>.related_wid2", mod, three},
                                           [ref, row_ref](Call& cc) -> object {
                object self = panel_of(ref);
                object row = row_ref();
                if (self.is_none() || row.is_none()) return nb::none();
                object widget = nb::borrow(cc["widget"]);
                object entry = self.attr("model_param_dict")[self.attr("model_obj")][widget.attr("v_model")];
                nb::setattr(widget, "label", text(std::string("Parameter: ") + type_name(entry["type"])));
                object editor = fixed_editor(entry);
                object cols = children_of(row);
                // The columns are selector, editor, remove button, so the second from the end is
                // the editor. The selector with its handler and the button stay in place.
                cols[nb::len(cols) - 2] = editor;
                nb::setattr(row, "children", kit::builtin("tuple")(cols));
                return nb::none();
            });
            object remove = kit::function({"remove_wid", q + "add_one_line2.<locals>.remove_wid", mod, three},
                                          [row_ref](Call&) -> object {
                object row = row_ref();
                // The emptied row stays in the area, where it shows nothing and tune() skips it.
                // The tuned rows, by contrast, are also taken out of their area.
                if (!row.is_none()) nb::setattr(row, "children", nb::tuple());
                return nb::none();
            });
            select.attr("on_event")("change", related);
            minus_but.attr("on_event")("click", remove);
            object rows = children_of(tab->area2);
            rows.attr("append")(row);
            nb::setattr(tab->area2, "children", kit::builtin("tuple")(rows));
            return nb::none();
        });
        second_add_but.attr("on_event")("click", add_one_line2);

        object iter_show = kit::function({"iter_show", q + "iter_show", mod, three}, [ref](Call& cc) -> object {
            object self = panel_of(ref);
            if (self.is_none()) return nb::none();
            handle data = cc["data"];
            // Reacts to the two known methods and leaves the field as it is for any other value.
            if (is_text(data, "Grid")) self.attr("grid_select").attr("hide")();
            else if (is_text(data, "Random")) self.attr("grid_select").attr("show")();
            return nb::none();
        });
        // Tuning and registering show the tab's own progress bar; a failure hides it and says why.
        auto with_progress = [tab](handle self, const std::function<void()>& body) {
            velkor::panel::handled(self, [&] {
                try {
                    body();
                } catch (...) {
                    // Errors that tune() and register_candidate() handle themselves have already
                    // hidden the bar. This catches whatever else escapes, of any C++ or Python
                    // type, and passes it on to the surrounding handler.
                    tab->progress.attr("hide")();
                    throw;
                }
            }, false);
        };
        object tune_model = kit::function({"tune_model", q + "tune_model", mod, three}, [ref, tab, with_progress](Call&) -> object {
            object self = panel_of(ref);
            if (!self.is_none()) with_progress(self, [&] { tune(self, *tab); });
            return nb::none();
        });
        object tune_btn = g_v.attr("Btn")(nb::arg("color") = "primary", nb::arg("style_") = "width: 100%",
                                          nb::arg("children") = list_of({nb::str("Tune")}));
        tune_btn.attr("on_event")("click", tune_model);
        self.attr("method_select").attr("on_event")("change", iter_show);
        // Takes the clicked row's record as its one argument, unlike the widget handlers with
        // their three. The record must still carry the "index" column that register_candidate()
        // looks up.
        object register_model = kit::function({"register_model", q + "register_model", mod, {arg("data")}},
                                              [ref, tab, with_progress](Call& cc) -> object {
            object self = panel_of(ref);
            object data = nb::borrow(cc["data"]);
            if (!self.is_none()) with_progress(self, [&] { register_candidate(self, *tab, data); });
            return nb::none();
        });
        self.attr("result_table").attr("on_click")(register_model);

        auto row_of = [](const char* cls, object child) {
            if (cls)
                return g_v.attr("Row")(nb::arg("class_") = cls, nb::arg("align") = "center", nb::arg("children") = list_of({child}));
            return g_v.attr("Row")(nb::arg("align") = "center", nb::arg("children") = list_of({child}));
        };
        object params_card = g_v.attr("Card")(
            nb::arg("class_") = "px-4 py-4 mb-4", nb::arg("style_") = "width: 100%",
            nb::arg("children") = list_of({row_of(nullptr, html("text-subtitle1", "Tuning Parameters")),
                                           row_of("pb-0", tab->area), row_of("pb-2 pt-0 px-4", add_but),
                                           row_of("py-2", g_v.attr("Divider")()),
                                           row_of(nullptr, html("text-subtitle1", "Fixed Parameters")),
                                           row_of("pb-0", tab->area2), row_of("pb-2 pt-0 px-4", second_add_but),
                                           row_of(nullptr, tab->progress)}));
        auto half = [](object child) {
            return g_v.attr("Col")(nb::arg("class_") = "d-flex py-0", nb::arg("cols") = "12", nb::arg("sm") = "3",
                                   nb::arg("children") = list_of({child}));
        };
        // The tab's widgets flow in the panel's wrapping content area: each takes a full line.
        object tune_row = g_v.attr("Row")(nb::arg("class_") = "mb-2 pb-2 pt-0 px-4", nb::arg("align") = "center",
                                          nb::arg("style_") = "width: 100%",
                                          nb::arg("children") = list_of({half(tune_btn), half(tab->new_model_name)}));
        object out_card = g_v.attr("Card")(
            nb::arg("class_") = "my-2", nb::arg("style_") = "width: 100%",
            nb::arg("children") = list_of({g_v.attr("Html")(nb::arg("tag") = "div", nb::arg("align") = "center",
                                                            nb::arg("children") = list_of({tab->tune_out}))}));
        // This assignment is the method's real result: its return value is None, and the panel
        // picks up the widgets from here. The leaderboard card is part of the list even while
        // hidden, so showing it later needs no new layout.
        self.attr("switch_dict")["tune"]["output_area"] = list_of({params_card, tune_row, out_card, register_card});
        return nb::none();
    }, "Build the tune tab: the tuned and fixed parameter rows, the tune button, the output area and the leaderboard.");

    b.method("_get_search_space",
             {arg("self"), arg("min_"), arg("max_"), arg("grid_", 5), arg("method", "Grid"), arg("integer", false),
              arg("transform", "Linear")},
             [](Call& c) -> object {
                 // The Python entry to the same calculation that tune() uses. tune() calls the C++
                 // function directly, so overriding this method in a subclass does not alter the
                 // candidates of a search.
                 return search_space(c["min_"], c["max_"], c["grid_"], c["method"], truthy(c["integer"]), c["transform"]);
             },
             "The candidate values of one numeric parameter from its range, number of points, scale and type.");

    b.method("show_panel", {arg("self")}, [mod](Call& c) -> object {
        handle self = c.self();
        object container = g_v.attr("Container")(
            nb::arg("class_") = "mb-0", nb::arg("align") = "center",
            nb::arg("children") = list_of({self.attr("method_select"), self.attr("metric_select"), self.attr("grid_select")}));
        object nav = self.attr("navigator")(nb::arg("title") = "Model Tuning",
                                            nb::arg("select_list") = list_of({self.attr("dataset_select"), self.attr("model_type_select")}),
                                            nb::arg("custom_widgets") = list_of({container}));
        self.attr("panel_template")(nav);
        // The frame draws the tab when the dataset holds data; otherwise draw it here.
        if (nb::len(object(self.attr("switch_dict")["tune"]["output_area"])) == 0) self.attr("initialize_panel")();
        object snackbar = g_custom_snackbar("Model Registered");
        // Stored on self because register_candidate() opens it there after a successful
        // registration. It must also be placed among the panel's children below, or opening it
        // would show nothing.
        nb::setattr(self, "snackbar", snackbar);
        object first = self.attr("whole_panel").attr("children")[0];
        nb::list children = nb::borrow<nb::list>(kit::builtin("list")(first.attr("children")));
        children.append(snackbar);
        nb::setattr(first, "children", children);

        object ref = g_weakref(self);
        // Handler errors go to the message area: the panel stays usable.
        auto reported = [ref](const std::function<void(object)>& body) -> object {
            object p = ref();
            if (p.is_none()) return nb::none();
            velkor::panel::handled(p, [&] { body(p); });
            return nb::none();
        };
        kit::Params three = {arg("widget"), arg("event"), arg("data")};
        std::string q = "TuningView.show_panel.<locals>.";
        object connect_data = kit::function({"connect_data", q + "connect_data", mod, three}, [reported](Call& cc) -> object {
            object data = nb::borrow(cc["data"]);
            return reported([&](object p) {
                // The load comes first, since the steps after it read the new dataset from the
                // panel. The old model and search results are dropped before the rebuild, so no
                // candidate found on the previous data can be registered.
                velkor::panel::load_chosen_data(p, p.attr("get_registered_data_name")(data));
                nb::setattr(p, "model_zoo", zoo_for(p));
                nb::setattr(p, "model", nb::none());
                clear_search(p);
                // The new dataset may have another task: going from regression to classification,
                // the same model type moves from the first class key of its pair to the second.
                // The specs used by the rebuilt tab follow from this key.
                nb::setattr(p, "model_obj", class_key(p.attr("model_type"), p.attr("ds").attr("task_type")));
                velkor::panel::offer_monotone_features(p, p.attr("model_param_dict"), p.attr("ds").attr("feature_names"));
                p.attr("initialize_panel")();
            });
        });
        object change_model_type = kit::function({"change_model_type", q + "change_model_type", mod, three},
                                                 [reported](Call& cc) -> object {
            object data = nb::borrow(cc["data"]);
            return reported([&](object p) {
                // Drops the old model and its leaderboard, because registration would otherwise
                // combine candidates of one model type with the specs of another. The name is
                // updated before the rebuild, which takes the suggested model name from it.
                nb::setattr(p, "model", nb::none());
                clear_search(p);
                object type = p.attr("inverse_name_dict")[data];
                nb::setattr(p, "model_type", type);
                nb::setattr(p, "model_obj", class_key(type, p.attr("ds").attr("task_type")));
                nb::setattr(p, "model_name", nb::borrow(g_name_general)[type]);
                p.attr("initialize_panel")();
            });
        });
        self.attr("bind_dataset_select")(connect_data);
        self.attr("model_type_select").attr("on_event")("change", change_model_type);
        return self.attr("whole_panel");
    }, "Get whole model panel");

    b.method("_get_leaderboard", {arg("self"), arg("model_list")}, [](Call& c) -> object {
        handle self = c.self();
        object suite = nb::borrow(g_suite)(self.attr("ds"), nb::arg("models") = c["model_list"]);
        object value = suite.attr("compare_accuracy_table")(nb::arg("train_dataset") = "train", nb::arg("test_dataset") = "test",
                                                            nb::arg("metric") = nb::none()).attr("value");
        nb::list rows, header;
        for (auto [model, metrics] : nb::borrow<nb::dict>(value)) {
            // The header is started anew for each model and filled in step with its row, and the
            // last one names the table's columns. The models are therefore expected to report the
            // same metrics in the same order.
            header = list_of({nb::str("Model")});
            std::string name = kit::str_of(as_str(model));
            // Cuts at the last dash, so dashes inside the name survive: "my-model-3" is listed as
            // "my-model".
            size_t dash = name.rfind('-');
            nb::list row = list_of({text(dash == std::string::npos ? std::string() : name.substr(0, dash))});
            // The comparison lists each model's scores by data part ("train", "test", ...) and then by
            // metric; a table keyed by metric first, each with its "train" and "test" score, reads the same.
            nb::dict by_part = nb::borrow<nb::dict>(metrics);
            // Looks at the value as well as the key. {"train": {"MSE": 0.2}} is keyed by part,
            // while {"MSE": {"train": 0.2}} is keyed by metric. Both give the same pair of cells,
            // train first and then test.
            bool part_first = by_part.contains("train") && PyDict_Check(object(by_part["train"]).ptr());
            object names = part_first ? kit::builtin("list")(by_part["train"]) : kit::builtin("list")(by_part);
            for (handle metric : names) {
                // Keeps the table to these four metrics. The row and the header skip the others
                // together, which keeps the cells under their own titles.
                if (!(is_text(metric, "MSE") || is_text(metric, "MAE") || is_text(metric, "AUC") || is_text(metric, "ACC")))
                    continue;
                if (part_first) {
                    row.append(by_part["train"][metric]);
                    row.append(by_part["test"][metric]);
                } else {
                    row.append(by_part[metric]["train"]);
                    row.append(by_part[metric]["test"]);
                }
                header.append(nb::str("train ") + as_str(metric));
                header.append(nb::str("test ") + as_str(metric));
            }
            rows.append(row);
        }
        object frame = kit::import_attr("pandas", "DataFrame")(rows, nb::arg("columns") = header);
        object columns = kit::builtin("list")(frame.attr("columns"));
        // Puts the best model on top: a lower error is better for MSE, a higher score for AUC.
        // When both are present, MSE decides; with neither, the order of the comparison is kept.
        if (truthy(columns.attr("__contains__")("test MSE")))
            frame = frame.attr("sort_values")("test MSE", nb::arg("ascending") = true);
        else if (truthy(columns.attr("__contains__")("test AUC")))
            frame = frame.attr("sort_values")("test AUC", nb::arg("ascending") = false);
        return frame;
    }, "Rank `model_list` on the panel's dataset by train and test accuracy (test MSE, or test AUC).");

    b.finish();
}
