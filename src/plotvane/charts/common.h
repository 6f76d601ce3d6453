// What the parts of the module plotvane.charts share: the module-wide
// handles, the helpers that make and read option dicts, and what each part
// offers the others, listed by the file that holds it (charts.cpp, the
// module itself, says which part holds what).
#pragma once
#include <velkor/array.h>
#include <velkor/core/charts.h>
#include <velkor/kit.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace plotvane::charts {

// The parts call nanobind, the binding kit (qualified, but for the four
// names every part uses) and the core's chart kernels.
namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core::charts;
using kit::arg, kit::Call, kit::handle, kit::object;

// ---------------------------------------------------------------------------
// Module-wide handles (set when the module loads)
// ---------------------------------------------------------------------------

struct Handles {
    handle np, pd, option_dict, chart_cls, figure_cls, subplots_cls, ndarray, np_generic, mapping, config,
        local_server, datetime_cls, date_cls;
};
extern Handles handles;

inline object np_attr(const char* name) { return handles.np.attr(name); }

// list(value) and dict(value) of Python.
inline nb::list to_list(handle v) {
    PyObject* l = PySequence_List(v.ptr());
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

inline nb::dict to_dict(handle v) { return nb::borrow<nb::dict>(kit::builtin("dict")(v)); }

// A value that must already be a list (a chart's series or axes, read or
// extended in place): anything else, set by hand on a chart, is refused
// before it is walked.
inline nb::list as_list(handle v) {
    if (!PyList_Check(v.ptr()))
        kit::raise(PyExc_TypeError, std::string("plotvane: expected a list, got ") + Py_TYPE(v.ptr())->tp_name);
    return nb::borrow<nb::list>(v);
}

// ---------------------------------------------------------------------------
// OptionDict helpers
// ---------------------------------------------------------------------------

inline object option_dict() { return handles.option_dict(); }

inline object option_dict(std::initializer_list<std::pair<const char*, handle>> items) {
    object d = option_dict();
    for (auto& kv : items) d[kv.first] = kv.second;
    return d;
}

// Python values of C++ ones; a float that is NaN or infinite becomes None.
inline object py_str(const char* s) { return nb::str(s); }
inline object float_or_none(double v) { return std::isfinite(v) ? object(nb::float_(v)) : object(nb::none()); }
inline object py_int(long v) { return nb::int_(v); }
inline object py_bool(bool v) { return nb::bool_(v); }

inline bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }

inline object get(handle d, const char* key, object fallback = nb::none()) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? nb::borrow(v) : fallback;
}

inline bool has(handle d, const char* key) { return PyDict_GetItemString(d.ptr(), key) != nullptr; }

// dict[key] as an OptionDict, created when missing or not a dict.
inline object sub(handle d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    if (v && PyDict_Check(v)) return nb::borrow(v);
    object o = option_dict();
    d[key] = o;
    return o;
}

inline object attr(handle o, const char* name) { return nb::getattr(o, name); }
inline void set_attr(handle o, const char* name, handle v) { nb::setattr(o, name, v); }

// ---------------------------------------------------------------------------
// plain.cpp: JSON-safe copies
// ---------------------------------------------------------------------------

object plain(handle o, bool strip_private = true);
object plain_taken(handle o);

// ---------------------------------------------------------------------------
// columns.cpp: reading columns, sizing axis labels
// ---------------------------------------------------------------------------

object asarray(handle v);
std::string dtype_kind(handle arr);
bool numeric(handle arr);

// The one rule by which the builders read a column.  A column holds
//   numbers -- numeric dtypes, and objects or texts that all read as numbers
//              (missing values allowed);
//   dates   -- datetime64, datetime/date objects, and texts that all read as
//              ISO 8601 dates ("2024-03-01", "2024-03-01 12:00:00");
//   text    -- anything else: categories, drawn on a category axis.
// Texts are never guessed at as dates in any other layout: a column of
// category names must not turn into a column of missing dates.
enum class Kind { Number, Time, Text };

struct ColumnRead {
    Kind kind = Kind::Number;
    object values;   // float64: the numbers, milliseconds since the epoch, or category codes
    nb::list names;  // text: the categories in ascending order
};

ColumnRead read_column(handle values);
object as_float(handle values, const char* what);
object text_array(handle values);
nb::list text_list(handle values);

// Groups of a label column in order of first appearance: codes (int64) and
// the group names as text.
struct Groups {
    object codes;
    nb::list names;
    size_t count = 0;
};

Groups factorize(handle labels);
Groups sorted_groups(handle values);
bool is_label_column(handle label);
object label_name(handle label);
Groups label_groups(handle label, size_t n, const char* mismatch);
size_t length_of(handle values);

long value_label_chars(double lo, double hi);
double nice_ceil(double v);
void nice_range(double& lo, double& hi);
long text_label_chars(handle labels);
void set_value_axis_hint(handle axis, handle values, bool from_zero = false);

// ---------------------------------------------------------------------------
// chart.cpp: chart construction, the chart methods, the chart classes
// ---------------------------------------------------------------------------

// Bounds of the sizes a builder is asked for: beyond them a chart could not
// be drawn, and the memory asked for would fail.
constexpr long long kMaxBins = 1000000;
constexpr long long kMaxGrid = 1000000;
constexpr long long kMaxOrder = 100;
constexpr long long kMaxAxes = 1000;

std::string new_chart_id();
object value_axis(bool scale = true);
object category_axis(handle categories);
object value_axis_over(handle values);
object column_axis(const ColumnRead& column);
void init_chart(handle self, const char* kind);
object new_chart(const char* kind);
object palette_colour(size_t i);
object grouped_legend(handle names);
bool is_horizontal(handle orient);
void set_axes(handle chart, handle x_axis, handle y_axis);
void set_oriented_axes(handle chart, handle categories, handle values, bool horizontal);

nb::list axis_list(handle self, const char* which);
object axis_at(handle self, const char* which, handle index);
kit::Params axis_params();
nb::list legend_names(handle series_list);

// The names a legend lists: read from the series when asked, or read before
// a final render moved the series out (see render_final).
struct SeriesNames {
    object series = nb::none();
    object names = nb::none();
    static SeriesNames of(handle series) { return {nb::borrow(series), nb::none()}; }
    static SeriesNames read_now(handle series) { return {nb::none(), legend_names(series)}; }
    nb::list get() const { return names.is_none() ? legend_names(series) : to_list(names); }
};

// ---------------------------------------------------------------------------
// render.cpp: rendering a chart
// ---------------------------------------------------------------------------

// Category names beside a y axis are shown to this many characters (see
// shorten_category_labels).
constexpr long kSideLabelChars = 30;
// Pixels of a line of category labels (12 px text and its spacing), and the
// most a chart grows to (a canvas past it fails to draw): beyond about a
// thousand rows the axis shows every few labels.
constexpr long kLabelRowPx = 18;
constexpr long kMostLabelledHeight = 20000;

long name_gap(long chars, double rotate, bool vertical_axis);
double label_rotation(handle axis);
bool labels_shown(handle axis);
bool category_axis_of(handle axis);
bool title_shown(handle self);
nb::dict common_entries(handle self);
void finish_entries(handle self, nb::dict& d, const SeriesNames& names, nb::list extra_graphic = nb::list());
double finite_or_nan(handle v);
void fit_axes_to_marked_lines(nb::dict& d);
object render_plain_chart(handle self, bool final = false);

// ---------------------------------------------------------------------------
// lines.cpp: the points of a line
// ---------------------------------------------------------------------------

// A point of a line over numbers: [x, y], NaN and infinities as None, and
// its name `text` (a str) after them when there is one.
// `x_object`, when given, is the object of x (a float or None).
// The point holds nothing but numbers, None and a text, so it cannot be part
// of a reference cycle: it is left out of the cyclic collector's lists.  A
// chart has thousands of points, which a collection would otherwise walk
// each time it runs while the chart is alive; the list of a line's points,
// which holds nothing but such points, is left out too (a collection would
// still read every point's header through it).  (A point is still freed when
// its last reference goes; only a cycle that a caller later makes through a
// point or that list, by putting a container into it, would not be found.)
PyObject* number_point(double x, double y, object& last_x, object& last_y, PyObject* text = nullptr,
                       PyObject* x_object = nullptr);

// The cyclic collector is paused while the points of a line are made, and
// left as it was found (nothing else runs meanwhile: no code of a caller, the
// lock held).  Every few hundred new lists start a collection, and every tenth of
// those a pass over older objects, which on a full heap walks all the
// process holds: a chart of a thousand points would start a few of them,
// none of which could find a cycle among the points.
struct CollectorPaused {
    int was = PyGC_Disable();
    CollectorPaused() = default;
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;
    ~CollectorPaused() {
        if (was) PyGC_Enable();
    }
};

// The objects of the x values of the last line drawn over these n values,
// or nullptr (see lines.cpp).
const std::vector<PyObject*>* shared_x(const double* x, size_t n);

// ---------------------------------------------------------------------------
// heatmap.cpp and scatter.cpp
// ---------------------------------------------------------------------------

object visual_map_for(handle values, int dimension);
object render_3d(handle self);

// ---------------------------------------------------------------------------
// The classes and functions of the module (charts.cpp adds them)
// ---------------------------------------------------------------------------

void add_option_dict(nb::module_& m);    // chart.cpp: OptionDict
void add_chart_classes(nb::module_& m);  // chart.cpp: Chart, Figure
void add_subplots(nb::module_& m);       // layouts.cpp: SubPlots

object render_final(Call& c);             // layouts.cpp
object build_scores_over_sizes(Call& c);  // layouts.cpp
object build_barplot(Call& c);            // bars.cpp
object build_barstemplot(Call& c);        // bars.cpp
object build_lineplot(Call& c);           // lines.cpp
object build_heatmap(Call& c);            // heatmap.cpp
object build_histplot(Call& c);           // distributions.cpp
object build_histplot_of_counts(Call& c);
object build_kdeplot(Call& c);
object build_boxplot(Call& c);
object build_scatterplot(Call& c);        // scatter.cpp
object build_scatter3d(Call& c);

}  // namespace plotvane::charts
