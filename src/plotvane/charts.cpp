// Chart objects of plotvane and the builders that make them.
//
// A chart keeps its ECharts settings as attributes (`series`, `xAxis`,
// `yAxis`, `grid`, `title`, `tooltip`, `legend`, `visualMap`, ...), each an
// OptionDict: a dict whose entries are also attributes, so callers may write
// `chart.xAxis[0].axisLine = {"show": False}` or `chart.series[0]["data"]`.
// `render()` turns them into a plain, JSON-safe ECharts 5 option dict (NaN
// and infinities become None) with a few entries of the package's own
// ("chart_id", "figsize", "auto_size", "style", "event") that ECharts ignores.
//
// Statistics (histograms, densities, box statistics, trend curves, sampling,
// the 3-D view) are computed by the C++ core on whole columns.
#include <velkor/array.h>
#include <velkor/core/charts.h>
#include <velkor/core/parallel.h>
#include <velkor/kit.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace core = velkor::core::charts;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// ---------------------------------------------------------------------------
// Module-wide handles
// ---------------------------------------------------------------------------

struct Refs {
    handle np, pd, option_dict, chart_cls, figure_cls, subplots_cls, ndarray, np_generic, mapping, config,
        local_server, datetime_cls, date_cls;
};
Refs R;

object np_attr(const char* name) { return R.np.attr(name); }

// list(value) and dict(value) of Python.
nb::list to_list(handle v) {
    PyObject* l = PySequence_List(v.ptr());
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

nb::dict to_dict(handle v) { return nb::borrow<nb::dict>(kit::builtin("dict")(v)); }

// A value that must already be a list (a chart's series or axes, read or
// extended in place): anything else, set by hand on a chart, is refused
// before it is walked.
nb::list as_list(handle v) {
    if (!PyList_Check(v.ptr()))
        kit::raise(PyExc_TypeError, std::string("plotvane: expected a list, got ") + Py_TYPE(v.ptr())->tp_name);
    return nb::borrow<nb::list>(v);
}

// ---------------------------------------------------------------------------
// OptionDict helpers
// ---------------------------------------------------------------------------

object OD() { return R.option_dict(); }

object OD(std::initializer_list<std::pair<const char*, handle>> items) {
    object d = OD();
    for (auto& kv : items) d[kv.first] = kv.second;
    return d;
}

object S(const char* s) { return nb::str(s); }
object F(double v) { return std::isfinite(v) ? object(nb::float_(v)) : object(nb::none()); }
object I(long v) { return nb::int_(v); }
object B(bool v) { return nb::bool_(v); }

bool truthy(handle v) { return PyObject_IsTrue(v.ptr()) == 1; }

object get(handle d, const char* key, object fallback = nb::none()) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? nb::borrow(v) : fallback;
}

bool has(handle d, const char* key) { return PyDict_GetItemString(d.ptr(), key) != nullptr; }

// dict[key] as an OptionDict, created when missing or not a dict.
object sub(handle d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    if (v && PyDict_Check(v)) return nb::borrow(v);
    object o = OD();
    d[key] = o;
    return o;
}

object attr(handle o, const char* name) { return nb::getattr(o, name); }
void set_attr(handle o, const char* name, handle v) { nb::setattr(o, name, v); }

// ---------------------------------------------------------------------------
// JSON-safe copies
// ---------------------------------------------------------------------------

object plain(handle o, bool strip_private = true);

// The key of an options entry: a text as it is (false, to leave the entry out,
// for a private one "_..." when `strip`), anything else the text of its plain
// form ("null" for None).
bool option_key(PyObject* k, bool strip, bool strip_private, object& key) {
    if (PyUnicode_Check(k)) {
        if (strip && PyUnicode_GetLength(k) > 0 && PyUnicode_READ_CHAR(k, 0) == '_') return false;
        key = nb::borrow(k);
        return true;
    }
    object pk = plain(k, strip_private);
    key = pk.is_none() ? object(nb::str("null")) : object(nb::str(pk));
    return true;
}

object plain_float_array(handle arr) {
    // Contiguous float64 copy walked in C++; NaN and infinities become None.
    object a = np_attr("ascontiguousarray")(arr, nb::arg("dtype") = "float64");
    nb::tuple shape = nb::borrow<nb::tuple>(a.attr("shape"));
    size_t nd = nb::len(shape);
    auto flat = kit::column<double>(a.attr("reshape")(-1));
    std::vector<size_t> dims(nd);
    for (size_t i = 0; i < nd; ++i) dims[i] = nb::cast<size_t>(shape[i]);
    if (nd == 0) return F(flat.data[0]);
    size_t pos = 0;
    auto build = [&](auto& self, size_t level) -> object {
        const size_t n = dims[level];
        PyObject* list = PyList_New((Py_ssize_t) n);
        if (!list) throw nb::python_error();
        object hold = nb::steal(list);
        if (level + 1 == nd) {
            for (size_t i = 0; i < n; ++i) {
                const double v = flat.data[pos++];
                PyObject* item = std::isfinite(v) ? PyFloat_FromDouble(v) : (Py_INCREF(Py_None), Py_None);
                if (!item) throw nb::python_error();
                PyList_SET_ITEM(list, (Py_ssize_t) i, item);
            }
        } else {
            for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, (Py_ssize_t) i, self(self, level + 1).release().ptr());
        }
        return hold;
    };
    return build(build, 0);
}

object plain(handle o, bool strip_private) {
    PyObject* p = o.ptr();
    if (o.is_none() || PyBool_Check(p)) return nb::borrow(o);
    if (PyLong_Check(p)) return PyLong_CheckExact(p) ? nb::borrow(o) : nb::steal(PyNumber_Long(p));
    if (PyFloat_Check(p)) {
        // A finite float is kept as it is (floats cannot change); NaN and
        // infinities become None.
        double v = PyFloat_AS_DOUBLE(p);
        return std::isfinite(v) && PyFloat_CheckExact(p) ? nb::borrow(o) : F(v);
    }
    if (PyUnicode_Check(p)) return PyUnicode_CheckExact(p) ? nb::borrow(o) : object(nb::str(o));
    if (PyDict_Check(p)) {
        kit::NestingGuard guard(o, " while converting chart options");
        bool strip = strip_private && !PyDict_CheckExact(p) && PyObject_IsInstance(p, R.option_dict.ptr()) == 1;
        nb::dict out;
        // A snapshot of the entries: converting a value may run code that
        // changes the dict.
        PyObject* snap = PyDict_Copy(p);
        if (!snap) throw nb::python_error();
        object hold_snap = nb::steal(snap);
        Py_ssize_t at = 0;
        PyObject *k, *v;
        while (PyDict_Next(snap, &at, &k, &v)) {
            object key;
            if (!option_key(k, strip, strip_private, key)) continue;
            out[key] = plain(v, strip_private);
        }
        return out;
    }
    if (PyTuple_Check(p)) {
        kit::NestingGuard guard(o, " while converting chart options");
        Py_ssize_t n = PyTuple_GET_SIZE(p);
        PyObject* list = PyList_New(n);
        if (!list) throw nb::python_error();
        object hold = nb::steal(list);
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, plain(PyTuple_GET_ITEM(p, i), strip_private).release().ptr());
        return hold;
    }
    if (PyList_Check(p)) {
        kit::NestingGuard guard(o, " while converting chart options");
        // Item by item, each held while it is converted: converting an item
        // may change the list, which then ends where it ends.
        PyObject* list = PyList_New(0);
        if (!list) throw nb::python_error();
        object hold = nb::steal(list);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
            object item = nb::borrow(PyList_GET_ITEM(p, i));
            object converted = plain(item, strip_private);
            if (PyList_Append(list, converted.ptr()) != 0) throw nb::python_error();
        }
        return hold;
    }
    if (PyObject_IsInstance(p, R.ndarray.ptr()) == 1) {
        std::string kind = nb::cast<std::string>(o.attr("dtype").attr("kind"));
        if (kind == "f") return plain_float_array(o);
        return plain(o.attr("tolist")(), strip_private);
    }
    if (PyObject_IsInstance(p, R.np_generic.ptr()) == 1) return plain(o.attr("item")(), strip_private);
    if (PyObject_IsInstance(p, R.datetime_cls.ptr()) == 1 || PyObject_IsInstance(p, R.date_cls.ptr()) == 1)
        return o.attr("isoformat")();
    // Conversions that make a new container: each is one more level.
    kit::NestingGuard guard(o, " while converting chart options");
    if (PyObject_IsInstance(p, R.mapping.ptr()) == 1) return plain(to_dict(o), strip_private);
    if (nb::hasattr(o, "tolist")) return plain(o.attr("tolist")(), strip_private);
    if (PyAnySet_Check(p)) return plain(to_list(o), strip_private);
    return nb::str(o);
}

// The holders of an object: one means that only the container it sits in
// (or the caller, for the outermost one) reaches it.  (The modules are
// compiled for size; this and the plainness checks below run on every value
// of a chart's points, so they are inlined all the same.)
[[gnu::always_inline]] inline bool sole(PyObject* p) { return Py_REFCNT(p) == 1; }

bool has_weakrefs(PyObject* p) {
    static handle count = kit::keep(kit::import_attr("weakref", "getweakrefcount"));
    return nb::cast<long>(count(handle(p))) > 0;
}

// plain(o) for an object that nothing but its caller reaches: its lists and
// dicts (and theirs, as far as each is reached through one reference only)
// are converted in place and handed out instead of copied.  A dict of a
// subclass still becomes a new dict; anything reached through more than one
// reference is copied by plain(), so the result shares no container with
// anything else.
// A container that only its holder reaches is in no cycle (a cycle would
// hold it too), so the walk only counts its depth.
struct Depth {
    Depth() {
        if (Py_EnterRecursiveCall(" while converting chart options")) throw nb::python_error();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

// Values that plain() keeps as they are.
[[gnu::always_inline]] inline bool plain_already(PyObject* v) {
    if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || v == Py_None || PyBool_Check(v);
}

PyObject* take(PyObject* p);

// What replaces the value `v` of a container being taken (a new reference),
// or nullptr when `v` stays.
PyObject* take_value(PyObject* v) {
    if (plain_already(v)) return nullptr;
    if (sole(v) && (PyList_CheckExact(v) || PyDict_Check(v))) return take(v);
    object converted = plain(v);
    return converted.ptr() == v ? nullptr : converted.release().ptr();
}

// Whether `v`, which only its container reaches, is already plain as a
// whole without going deeper than a list of plain values: a list of plain
// values, or a dict with text keys whose values are plain or such lists (the
// points of a line or a scatter).  Read only; anything else is for take().
[[gnu::always_inline]] inline bool plain_list_of_values(PyObject* v) {
    if (!PyList_CheckExact(v) || !sole(v)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
        if (!plain_already(PyList_GET_ITEM(v, i))) return false;
    return true;
}

[[gnu::always_inline]] inline bool plain_point(PyObject* v) {
    if (plain_list_of_values(v)) return true;
    if (!PyDict_CheckExact(v) || !sole(v)) return false;
    Py_ssize_t at = 0;
    PyObject *k, *item;
    while (PyDict_Next(v, &at, &k, &item))
        if (!PyUnicode_CheckExact(k) || !(plain_already(item) || plain_list_of_values(item))) return false;
    return true;
}

// `p` (a list or dict that only its holder reaches) converted in place; a new
// reference to what replaces it, or nullptr when `p` itself is the result.
PyObject* take(PyObject* p) {
    if (PyList_CheckExact(p)) {
        Depth depth;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
            PyObject* v = PyList_GET_ITEM(p, i);
            if (plain_already(v) || plain_point(v)) continue;
            if (PyObject* r = take_value(v)) PyList_SetItem(p, i, r);
        }
        return nullptr;
    }
    Py_ssize_t at = 0;
    PyObject *k, *v;
    if (PyDict_CheckExact(p)) {
        Depth depth;
        bool text_keys = true;
        // Replacing the value of a key keeps the walk valid.
        while (PyDict_Next(p, &at, &k, &v)) {
            if (!PyUnicode_Check(k)) text_keys = false;
            if (PyObject* r = take_value(v)) {
                int failed = PyDict_SetItem(p, k, r);
                Py_DECREF(r);
                if (failed) throw nb::python_error();
            }
        }
        // Keys that are not texts become texts: a new dict (of plain values).
        return text_keys ? nullptr : plain(p).release().ptr();
    }
    // A dict of a subclass becomes a dict; one that others may reach by a
    // weak reference is copied whole.
    if (has_weakrefs(p)) return plain(p).release().ptr();
    Depth depth;
    bool strip = PyObject_IsInstance(p, R.option_dict.ptr()) == 1;
    nb::dict out;
    while (PyDict_Next(p, &at, &k, &v)) {
        object key;
        if (!option_key(k, strip, true, key)) continue;
        PyObject* r = take_value(v);
        object value = r ? nb::steal(r) : nb::borrow(v);
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
    }
    return out.release().ptr();
}

// plain(o) for an object that nothing but its caller reaches, who drops it
// after this call: its lists and dicts (and theirs, as far as each is reached
// through one reference only) are converted in place and handed out instead
// of copied; a dict of a subclass still becomes a new dict, and anything
// reached through more than one reference is copied by plain(), so the result
// shares no container with anything else.
object plain_taken(handle o) {
    if (!sole(o.ptr()) || !(PyList_CheckExact(o.ptr()) || PyDict_Check(o.ptr()))) return plain(o);
    PyObject* r = take(o.ptr());
    return r ? nb::steal(r) : nb::borrow(o);
}

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

object asarray(handle v) {
    if (nb::hasattr(v, "to_numpy") && !nb::hasattr(v, "__array_interface__")) return v.attr("to_numpy")();
    return np_attr("asarray")(v);
}

std::string dtype_kind(handle arr) { return nb::cast<std::string>(arr.attr("dtype").attr("kind")); }

bool numeric(handle arr) {
    std::string k = dtype_kind(arr);
    return k == "f" || k == "i" || k == "u" || k == "b";
}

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

object datetime_ms(handle dt64) {
    object ns = dt64.attr("astype")("datetime64[ns]").attr("astype")("int64").attr("astype")("float64");
    object nat = np_attr("isnat")(dt64);
    ns = np_attr("where")(nat, np_attr("nan"), ns);
    return ns.attr("__truediv__")(1.0e6);
}

// Count of the values that are not missing (None, NaN, NaT).
size_t present_count(handle missing) {
    return nb::cast<size_t>(nb::int_(np_attr("count_nonzero")(np_attr("logical_not")(missing))));
}

ColumnRead read_column(handle values) {
    ColumnRead out;
    object a = asarray(values).attr("reshape")(-1);
    std::string k = dtype_kind(a);
    if (k == "f" || k == "i" || k == "u" || k == "b") {
        out.values = a.attr("astype")("float64");
        return out;
    }
    if (k == "M") {
        out.kind = Kind::Time;
        out.values = datetime_ms(a);
        return out;
    }
    if (k == "m") {
        out.values = a.attr("astype")("timedelta64[ns]").attr("astype")("int64").attr("astype")("float64");
        return out;
    }
    object missing = np_attr("asarray")(R.pd.attr("isna")(a), nb::arg("dtype") = "bool");
    size_t present = present_count(missing);
    // Numbers: every present value converts.
    try {
        object num = np_attr("asarray")(R.pd.attr("to_numeric")(a, nb::arg("errors") = "coerce"),
                                        nb::arg("dtype") = "float64");
        if (present_count(np_attr("isnan")(num)) == present) {
            out.values = num;
            return out;
        }
    } catch (nb::python_error&) {
    }
    // Dates: date objects, or texts in the ISO 8601 layout, all of them.
    std::string inferred = nb::cast<std::string>(
        R.pd.attr("api").attr("types").attr("infer_dtype")(a, nb::arg("skipna") = true));
    object dt = nb::none();
    try {
        if (inferred == "datetime64" || inferred == "datetime" || inferred == "date")
            dt = R.pd.attr("to_datetime")(a, nb::arg("errors") = "coerce");
        else if (inferred == "string")
            dt = R.pd.attr("to_datetime")(a, nb::arg("errors") = "coerce", nb::arg("format") = "ISO8601");
    } catch (nb::python_error&) {
        dt = nb::none();
    }
    if (!dt.is_none()) {
        object arr = nb::none();
        try {
            arr = np_attr("asarray")(dt.attr("tz_localize")(nb::none()), nb::arg("dtype") = "datetime64[ns]");
        } catch (nb::python_error&) {
            arr = nb::none();  // dates of several time zones: not one axis of dates
        }
        if (!arr.is_none() && present_count(np_attr("isnat")(arr)) == present) {
            out.kind = Kind::Time;
            out.values = datetime_ms(arr);
            return out;
        }
    }
    // Text: categories in ascending order of their text.
    out.kind = Kind::Text;
    object text = a.attr("astype")("str");
    object res = np_attr("unique")(text, nb::arg("return_inverse") = true);
    out.values = np_attr("asarray")(res[1], nb::arg("dtype") = "float64").attr("reshape")(-1);
    out.names = nb::borrow<nb::list>(res[0].attr("tolist")());
    return out;
}

// Values that must be numbers (or dates, as milliseconds): `what` names the
// argument in the error raised for a column of text.
object as_float(handle values, const char* what) {
    ColumnRead col = read_column(values);
    if (col.kind == Kind::Text)
        kit::raise(PyExc_ValueError, std::string(what) + " must hold numbers or dates, not text (for example " +
                                         kit::repr_of(col.names[0]) + ")");
    return col.values;
}

// Text of every value (NumPy's str conversion; missing values read "nan").
object text_array(handle values) {
    object a = asarray(values).attr("reshape")(-1);
    std::string k = dtype_kind(a);
    if (k == "U") return a;
    if (k == "f") {
        // whole floats read as integers ("3", not "3.0") when every value is whole
        object finite = np_attr("isfinite")(a);
        bool all_whole = truthy(np_attr("all")(np_attr("equal")(np_attr("floor")(a), a).attr("__or__")(
            np_attr("logical_not")(finite))));
        if (all_whole && truthy(np_attr("all")(finite))) return a.attr("astype")("int64").attr("astype")("str");
    }
    return a.attr("astype")("str");
}

nb::list text_list(handle values) { return as_list(text_array(values).attr("tolist")()); }

// Groups of a label column in order of first appearance: codes (int64) and
// the group names as text.
struct Groups {
    object codes;
    nb::list names;
    size_t count = 0;
};

Groups factorize(handle labels) {
    object text = text_array(labels);
    object res = R.pd.attr("factorize")(text, nb::arg("sort") = false);
    Groups g;
    g.codes = np_attr("asarray")(res[0], nb::arg("dtype") = "int64");
    g.names = as_list(res[1].attr("tolist")());
    g.count = nb::len(g.names);
    return g;
}

// Groups in ascending order of the values themselves (numbers numerically).
Groups sorted_groups(handle values) {
    object a = asarray(values).attr("reshape")(-1);
    if (!numeric(a) && dtype_kind(a) != "U") a = text_array(a);
    object res = np_attr("unique")(a, nb::arg("return_inverse") = true);
    Groups g;
    g.codes = np_attr("asarray")(res[1], nb::arg("dtype") = "int64").attr("reshape")(-1);
    g.names = text_list(res[0]);
    g.count = nb::len(g.names);
    return g;
}

bool is_scalar_label(handle label) {
    return PyUnicode_Check(label.ptr()) || nb::cast<long>(np_attr("ndim")(label)) == 0;
}

size_t length_of(handle values) { return nb::cast<size_t>(asarray(values).attr("size")); }

// ---------------------------------------------------------------------------
// Sizes of axis labels (to place axis names clear of them)
// ---------------------------------------------------------------------------

long value_label_chars(double lo, double hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return 4;
    double m = std::max(std::fabs(lo), std::fabs(hi));
    long int_digits = m >= 1.0 ? (long) std::floor(std::log10(m)) + 1 : 1;
    // The ticks of one value (a single bar) step by a fraction of its size.
    double step = hi > lo ? (hi - lo) / 5.0 : m / 5.0;
    long decimals = step >= 1.0 || !(step > 0.0) ? 0 : (long) std::ceil(-std::log10(step));
    long chars = int_digits + (int_digits - 1) / 3 + (decimals ? decimals + 1 : 0) + (lo < 0 ? 1 : 0);
    return std::clamp(chars, 1L, 14L);
}

// A round number at or beyond v (away from zero): 1, 2, 2.5 or 5 times a
// power of ten, so that axis ends read well.
double nice_ceil(double v) {
    if (!(v > 0.0) || !std::isfinite(v)) return v;
    double p = std::pow(10.0, std::floor(std::log10(v)));
    for (double f : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (f * p >= v * (1.0 - 1e-12)) return f * p;
    return 10.0 * p;
}

// Axis ends on multiples of a round step that enclose [lo, hi], written
// with the step's decimals (0.6, not 0.6000000000000001).
// Ends whose span or rounding leaves the doubles (values near +-1e308) stay
// as they are.
void nice_range(double& lo, double& hi) {
    if (!(hi > lo)) return;
    double step = nice_ceil((hi - lo) / 8.0);
    if (!std::isfinite(step) || !(step > 0.0)) return;
    double a = std::floor(lo / step + 1e-9) * step, b = std::ceil(hi / step - 1e-9) * step;
    int decimals = std::clamp(2 - (int) std::clamp(std::floor(std::log10(step)), -400.0, 400.0), 0, 15);
    double scale = std::pow(10.0, decimals);
    a = std::round(a * scale) / scale;
    b = std::round(b * scale) / scale;
    if (!std::isfinite(a) || !std::isfinite(b)) return;
    lo = a;
    hi = b;
}

long text_label_chars(handle labels) {
    long longest = 1;
    for (handle l : labels) longest = std::max(longest, (long) nb::len(nb::str(l)));
    return std::min(longest, 30L);
}

// `from_zero`: the axis starts at zero (bars), whose ticks reach from it.
void set_value_axis_hint(handle axis, handle values, bool from_zero = false) {
    auto c = kit::column<double>(values);
    core::Range r = core::finite_range(c.data, c.size);
    double lo = r.lo, hi = r.hi;
    if (from_zero && r.count) {
        lo = std::min(lo, 0.0);
        hi = std::max(hi, 0.0);
    }
    axis["_label_chars"] = I(value_label_chars(lo, hi));
}

// ---------------------------------------------------------------------------
// Chart construction
// ---------------------------------------------------------------------------

std::string new_chart_id() {
    static std::mt19937_64 rng(
        (uint64_t) std::chrono::high_resolution_clock::now().time_since_epoch().count() ^ 0x9e3779b97f4a7c15ULL);
    char buf[32];
    std::snprintf(buf, sizeof buf, "chart_%012llx", (unsigned long long) (rng() & 0xffffffffffffULL));
    return buf;
}

object value_axis() {
    return OD({{"type", S("value")}, {"name", S("")}, {"nameLocation", S("middle")}, {"scale", B(true)},
               {"axisLabel", OD({{"hideOverlap", B(true)}})}});
}

object category_axis(handle categories) {
    object a = OD({{"type", S("category")}, {"name", S("")}, {"nameLocation", S("middle")}, {"data", categories},
                   {"axisLabel", OD({{"hideOverlap", B(true)}})}});
    a["_label_chars"] = I(text_label_chars(categories));
    return a;
}

void init_chart(handle self, const char* kind) {
    set_attr(self, "kind", S(kind));
    set_attr(self, "chart_id", nb::str(new_chart_id().c_str()));
    set_attr(self, "series", nb::list());
    nb::list xs, ys;
    xs.append(value_axis());
    ys.append(value_axis());
    set_attr(self, "xAxis", xs);
    set_attr(self, "yAxis", ys);
    set_attr(self, "grid", OD());
    set_attr(self, "title", nb::none());
    set_attr(self, "legend", nb::none());
    set_attr(self, "visualMap", nb::none());
    set_attr(self, "toolbox", nb::none());
    set_attr(self, "event", nb::none());
    set_attr(self, "graphic", nb::list());
    set_attr(self, "tooltip", OD({{"show", B(true)}, {"trigger", S("item")}, {"precision", I(4)}, {"confine", B(true)}}));
    object cfg = nb::borrow(R.config);
    set_attr(self, "figsize", OD({{"width", cfg.attr("DEFAULT_WIDTH")}, {"height", cfg.attr("DEFAULT_HEIGHT")}}));
    set_attr(self, "_precision_set", B(false));
    set_attr(self, "_figsize_set", B(false));
}

object new_chart(const char* kind) {
    object c = R.chart_cls(kind);
    return c;
}

nb::list palette() { return as_list(R.config.attr("DEFAULT_PALETTE")); }

object palette_colour(size_t i) {
    nb::list p = palette();
    return p[i % nb::len(p)];
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

// Bounds of the sizes a builder is asked for: beyond them a chart could not
// be drawn, and the memory asked for would fail.
constexpr long long kMaxBins = 1000000;
constexpr long long kMaxGrid = 1000000;
constexpr long long kMaxOrder = 100;
constexpr long long kMaxAxes = 1000;

long symbol_size(handle v, const char* builder) {
    return (long) kit::to_integer(nb::int_(v), (std::string(builder) + ": symbol_size").c_str(), 0, 10000);
}

object grouped_legend(handle names) {
    return OD({{"show", B(true)}, {"type", S("scroll")}, {"orient", S("vertical")}, {"right", I(10)},
               {"top", S("middle")}, {"data", names}});
}

object bar_item(handle value) { return OD({{"value", value}, {"itemStyle", OD()}}); }

object build_barplot(Call& c) {
    object x = nb::borrow(c["x"]), y = nb::borrow(c["y"]), label = nb::borrow(c["label"]);
    std::string orient = nb::cast<std::string>(nb::str(c["orient"]));
    bool horizontal = orient == "horizontal" || orient == "h";
    object chart = new_chart("bar");
    object yv = as_float(y, "barplot: y");
    nb::list series = as_list(attr(chart, "series"));
    nb::list categories;
    if (label.is_none() || is_scalar_label(label)) {
        // One bar per entry, in the order given.
        categories = text_list(x);
        nb::list data;
        nb::list values = as_list(plain(yv));
        if (nb::len(values) != nb::len(categories))
            kit::raise(PyExc_ValueError, "barplot: x and y must have the same length");
        for (handle v : values) data.append(bar_item(v));
        object s = OD({{"type", S("bar")}, {"name", label.is_none() ? object(S("")) : object(nb::str(label))},
                       {"x_value", categories}, {"data", data}});
        series.append(s);
    } else {
        // One series per label; categories in order of first appearance.
        Groups cat = factorize(x), lab = factorize(label);
        categories = cat.names;
        size_t nc = cat.count, nl = lab.count;
        auto cc = kit::column<int64_t>(cat.codes);
        auto lc = kit::column<int64_t>(lab.codes);
        auto yc = kit::column<double>(yv);
        if (cc.size != yc.size || lc.size != yc.size)
            kit::raise(PyExc_ValueError, "barplot: x, y and label must have the same length");
        std::vector<double> table(nc * nl, std::nan(""));
        for (size_t i = 0; i < yc.size; ++i)
            if (cc.data[i] >= 0 && lc.data[i] >= 0) table[(size_t) lc.data[i] * nc + (size_t) cc.data[i]] = yc.data[i];
        std::string multiple = nb::cast<std::string>(nb::str(c["multiple"]));
        for (size_t l = 0; l < nl; ++l) {
            nb::list data;
            for (size_t k = 0; k < nc; ++k) data.append(bar_item(F(table[l * nc + k])));
            object s = OD({{"type", S("bar")}, {"name", lab.names[l]}, {"x_value", categories}, {"data", data}});
            if (multiple == "stack" || multiple == "fill") s["stack"] = S("total");
            series.append(s);
        }
    }
    if (!c["bar_width"].is_none())
        for (handle s : series) s["barWidth"] = c["bar_width"];
    if (!c["color"].is_none())
        for (handle s : series) sub(s, "itemStyle")["color"] = c["color"];
    if (truthy(c["show_label"]))
        for (handle s : series) s["label"] = OD({{"show", B(true)}, {"position", S(horizontal ? "right" : "top")}});
    object cat_axis = category_axis(categories);
    object val_axis = value_axis();
    val_axis["scale"] = B(false);
    set_value_axis_hint(val_axis, yv, true);
    nb::list xs, ys;
    xs.append(horizontal ? val_axis : cat_axis);
    ys.append(horizontal ? cat_axis : val_axis);
    set_attr(chart, "xAxis", xs);
    set_attr(chart, "yAxis", ys);
    sub(attr(chart, "tooltip"), "axisPointer")["type"] = S("shadow");
    attr(chart, "tooltip")["trigger"] = S("axis");
    set_attr(chart, "_orient", S(horizontal ? "horizontal" : "vertical"));
    return chart;
}

// The text of every entry of a 1-D NumPy array of texts (kind "U"), as
// tolist() gives them, but equal texts share one object: the points of a
// step line are named by a few segments.
nb::list text_objects(handle arr) {
    auto fallback = [&] { return as_list(arr.attr("tolist")()); };
    if (dtype_kind(arr) != "U" || !truthy(arr.attr("dtype").attr("isnative"))) return fallback();
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return fallback();
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.ndim != 1 || view.itemsize % 4 != 0 || view.strides[0] % 4 != 0 ||
        reinterpret_cast<uintptr_t>(view.buf) % alignof(Py_UCS4) != 0)
        return fallback();
    const size_t n = (size_t) view.shape[0], width = (size_t) view.itemsize / 4;
    const char* base = static_cast<const char*>(view.buf);
    PyObject* list = PyList_New((Py_ssize_t) n);
    if (!list) throw nb::python_error();
    nb::list out = nb::steal<nb::list>(list);
    std::unordered_map<std::string_view, object> made;
    std::string_view last;
    PyObject* last_text = nullptr;
    for (size_t i = 0; i < n; ++i) {
        const Py_UCS4* chars = reinterpret_cast<const Py_UCS4*>(base + (Py_ssize_t) i * view.strides[0]);
        size_t len = width;
        while (len > 0 && chars[len - 1] == 0) --len;  // NumPy pads texts with NULs
        std::string_view key(reinterpret_cast<const char*>(chars), len * 4);
        if (!last_text || key != last) {
            auto found = made.find(key);
            if (found == made.end()) {
                PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, (Py_ssize_t) len);
                if (!text) throw nb::python_error();
                found = made.emplace(key, nb::steal(text)).first;
            }
            last = key;
            last_text = found->second.ptr();
        }
        Py_INCREF(last_text);
        PyList_SET_ITEM(list, (Py_ssize_t) i, last_text);
    }
    return out;
}

inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The number v as a Python float (None when not finite): a new reference.
// `last` holds the previous one; the same value again (bit for bit) shares
// its object, as the many points of one step of a step line do.
PyObject* number_object(double v, object& last) {
    if (!std::isfinite(v)) {
        Py_INCREF(Py_None);
        return Py_None;
    }
    if (last.is_valid() && bits_of(PyFloat_AS_DOUBLE(last.ptr())) == bits_of(v))
        return last.inc_ref().ptr();
    PyObject* f = PyFloat_FromDouble(v);
    if (!f) throw nb::python_error();
    last = nb::borrow(f);
    return f;
}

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

PyObject* number_point(double x, double y, object& last_x, object& last_y, PyObject* text, PyObject* x_object) {
    PyObject* point = PyList_New(text ? 3 : 2);
    if (!point) throw nb::python_error();
    PyObject_GC_UnTrack(point);
    for (int k = 0; k < 2; ++k) {
        PyObject* item;
        if (k == 0 && x_object) {
            Py_INCREF(x_object);
            item = x_object;
        } else {
            try {
                item = number_object(k == 0 ? x : y, k == 0 ? last_x : last_y);
            } catch (...) {
                Py_DECREF(point);
                throw;
            }
        }
        PyList_SET_ITEM(point, k, item);
    }
    if (text) {
        Py_INCREF(text);
        PyList_SET_ITEM(point, 2, text);
    }
    return point;
}

// The objects of the x values of the last line drawn (as number_object
// makes them), kept for the next line over the same x: the step lines of a
// test's features share one grid, and floats cannot change.
struct SharedX {
    std::vector<double> values;
    std::vector<PyObject*> objects;  // owned
};

const std::vector<PyObject*>* shared_x(const double* x, size_t n) {
    constexpr size_t kFewest = 64, kMost = size_t(1) << 16;
    if (n < kFewest || n > kMost) return nullptr;
    static SharedX* last = new SharedX();  // kept for the process
    if (last->values.size() == n && std::memcmp(last->values.data(), x, n * sizeof(double)) == 0) return &last->objects;
    std::vector<PyObject*> objects;
    objects.reserve(n);
    try {
        object prev;
        for (size_t i = 0; i < n; ++i) objects.push_back(number_object(x[i], prev));
    } catch (...) {
        for (PyObject* o : objects) Py_DECREF(o);
        throw;
    }
    for (PyObject* o : last->objects) Py_DECREF(o);
    last->values.assign(x, x + n);
    last->objects = std::move(objects);
    return &last->objects;
}

object build_lineplot(Call& c) {
    object x = nb::borrow(c["x"]), y = nb::borrow(c["y"]), label = nb::borrow(c["label"]);
    object chart = new_chart("line");
    ColumnRead xr = read_column(x);
    bool categorical = xr.kind == Kind::Text;
    bool time = xr.kind == Kind::Time;
    // Categories of a line keep the order of the points.
    object xv = categorical ? object(text_array(x)) : xr.values;
    object yv = as_float(y, "lineplot: y");
    const size_t n = length_of(yv);
    if (length_of(xv) != n) kit::raise(PyExc_ValueError, "lineplot: x and y must have the same length");
    // Pairs [x, y] of all points: categories with their numbers, or the two
    // columns of numbers (x as numbers also for dates).
    object pairs = categorical ? object(np_attr("column_stack")(nb::make_tuple(xv.attr("astype")("object"), yv)))
                               : object(nb::none());
    kit::Column<double> xc, yc;
    if (!categorical) {
        xc = kit::column<double>(xv);
        yc = kit::column<double>(yv);
    }
    nb::list series = as_list(attr(chart, "series"));
    object texts = nb::none();
    if (!c["names"].is_none()) {
        // A list of texts names the points as it is (the text of a text is
        // itself); anything else through NumPy's text conversion.
        handle given = c["names"];
        bool texts_already = PyList_CheckExact(given.ptr());
        for (Py_ssize_t i = 0; texts_already && i < PyList_GET_SIZE(given.ptr()); ++i)
            texts_already = PyUnicode_CheckExact(PyList_GET_ITEM(given.ptr(), i));
        object point_names = texts_already ? nb::borrow(given) : text_array(given);
        if ((texts_already ? (size_t) PyList_GET_SIZE(given.ptr()) : length_of(point_names)) != n)
            kit::raise(PyExc_ValueError, "lineplot: names must have the same length as x and y");
        texts = texts_already ? point_names : object(text_objects(point_names));
    }
    // Points of the rows `rows` (in order) as [x, y], or [x, y, name] with
    // names (the series then names its item-name column, see make_series):
    // plain lists, a point has no settings of its own to reach by attribute.
    const bool named = !texts.is_none();
    auto points = [&](const std::vector<size_t>& rows) -> object {
        object pts;
        if (categorical) {
            object idx = kit::to_numpy(std::vector<int64_t>(rows.begin(), rows.end()));
            pts = plain(pairs.attr("__getitem__")(idx));
            if (named)
                for (size_t i = 0; i < rows.size(); ++i)
                    if (PyList_Append(PyList_GET_ITEM(pts.ptr(), (Py_ssize_t) i),
                                      PyList_GET_ITEM(texts.ptr(), (Py_ssize_t) rows[i])) != 0)
                        throw nb::python_error();
            return pts;
        }
        PyObject* list = PyList_New((Py_ssize_t) rows.size());
        if (!list) throw nb::python_error();
        pts = nb::steal(list);
        object last_x, last_y;
        CollectorPaused paused;
        const std::vector<PyObject*>* xs = shared_x(xc.data, n);
        for (size_t i = 0; i < rows.size(); ++i) {
            PyObject* text = named ? PyList_GET_ITEM(texts.ptr(), (Py_ssize_t) rows[i]) : nullptr;
            PyList_SET_ITEM(list, (Py_ssize_t) i,
                            number_point(xc.data[rows[i]], yc.data[rows[i]], last_x, last_y, text,
                                         xs ? (*xs)[rows[i]] : nullptr));
        }
        PyObject_GC_UnTrack(list);  // its points only (see number_point)
        return pts;
    };
    auto make_series = [&](const std::vector<size_t>& rows, object name) {
        object s = OD({{"type", S("line")}, {"name", name}, {"data", points(rows)}, {"showSymbol", B(false)},
                       {"connectNulls", B(false)}});
        if (named) s["encode"] = OD({{"x", I(0)}, {"y", I(1)}, {"itemName", I(2)}, {"tooltip", I(1)}});
        if (!c["symbol"].is_none()) {
            s["symbol"] = c["symbol"];
            s["showSymbol"] = B(true);
        }
        if (!c["color"].is_none()) sub(s, "itemStyle")["color"] = c["color"];
        if (truthy(c["smooth"])) s["smooth"] = B(true);
        if (truthy(c["fill_area"])) s["areaStyle"] = OD({{"opacity", F(0.3)}});
        series.append(s);
    };
    if (label.is_none() || is_scalar_label(label)) {
        std::vector<size_t> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = i;
        make_series(all, label.is_none() ? object(S("")) : object(nb::str(label)));
    } else {
        Groups g = factorize(label);
        if (length_of(g.codes) != n) kit::raise(PyExc_ValueError, "lineplot: label must have the same length as x and y");
        auto codes = kit::column<int64_t>(g.codes);
        std::vector<std::vector<size_t>> rows(g.count);
        for (size_t i = 0; i < n; ++i)
            if (codes.data[i] >= 0 && (size_t) codes.data[i] < g.count) rows[(size_t) codes.data[i]].push_back(i);
        for (size_t i = 0; i < g.count; ++i) make_series(rows[i], g.names[i]);
    }
    nb::list xs, ys;
    if (categorical) {
        Groups cat = factorize(xv);
        xs.append(category_axis(cat.names));
    } else {
        object a = value_axis();
        if (time) a["type"] = S("time");
        set_value_axis_hint(a, xv);
        xs.append(a);
    }
    object ya = value_axis();
    set_value_axis_hint(ya, yv);
    ys.append(ya);
    set_attr(chart, "xAxis", xs);
    set_attr(chart, "yAxis", ys);
    attr(chart, "tooltip")["trigger"] = S("axis");
    return chart;
}

object visual_map_for(handle values, handle series_index, int dimension) {
    auto v = kit::column<double>(values);
    core::Range r = core::finite_range(v.data, v.size);
    double lo = r.count ? r.lo : 0.0, hi = r.count ? r.hi : 1.0;
    if (!(hi > lo)) {
        lo -= 0.5;
        hi += 0.5;
    }
    int digits;
    {
        kit::nogil release;
        digits = core::round_digits(v.data, v.size);
    }
    bool diverging = lo < 0.0 && hi > 0.0;
    // Values on both sides of zero: the middle colour of the diverging
    // palette stands for zero, the ends for the same size either way.
    if (diverging) {
        double m = std::max(-lo, hi);
        lo = -m;
        hi = m;
    }
    object colours = R.config.attr(diverging ? "DEFAULT_DIVERGING_PALETTE" : "DEFAULT_SQUENCIAL_PALETTE");
    return OD({{"type", S("continuous")},
               {"show", B(true)},
               {"min", F(lo)},
               {"max", F(hi)},
               {"calculable", B(true)},
               {"precision", I(digits)},
               {"dimension", I(dimension)},
               {"seriesIndex", series_index},
               {"orient", S("vertical")},
               {"right", I(10)},
               {"top", S("middle")},
               {"inRange", OD({{"color", to_list(colours)}})}});
}

nb::list range_list(size_t n) {
    nb::list l;
    for (size_t i = 0; i < n; ++i) l.append(I((long) i));
    return l;
}

nb::list extent_labels(double a, double b, size_t n) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = n > 1 ? a + (b - a) * (double) i / (double) (n - 1) : a;
    int digits = core::round_digits(v.data(), v.size());
    nb::list out;
    char buf[64];
    for (double d : v) {
        std::snprintf(buf, sizeof buf, "%.*f", digits, d);
        out.append(nb::str(buf));
    }
    return out;
}

object build_heatmap(Call& c) {
    object data = nb::borrow(c["data"]);
    object rows = nb::borrow(c["row_names"]), cols = nb::borrow(c["col_names"]);
    if (nb::hasattr(data, "columns") && nb::hasattr(data, "index")) {
        if (rows.is_none()) rows = data.attr("index");
        if (cols.is_none()) cols = data.attr("columns");
        data = data.attr("to_numpy")();
    }
    object m = np_attr("asarray")(data, nb::arg("dtype") = "float64");
    if (nb::cast<long>(m.attr("ndim")) == 1) m = m.attr("reshape")(1, -1);
    if (nb::cast<long>(m.attr("ndim")) != 2) kit::raise(PyExc_ValueError, "heatmap: data must be a 2-D array");
    auto mat = kit::matrix<double>(m);
    size_t nr = mat.rows, nc = mat.cols;
    nb::list xlab, ylab;
    object extent = nb::borrow(c["extent"]);
    nb::list e;
    if (!extent.is_none()) {
        e = to_list(extent);
        if (nb::len(e) != 4) kit::raise(PyExc_ValueError, "heatmap: extent must hold four numbers (x0, x1, y0, y1)");
    }
    if (!rows.is_none()) {
        xlab = text_list(rows);
    } else if (!extent.is_none()) {
        xlab = extent_labels(nb::cast<double>(kit::to_float(e[0])), nb::cast<double>(kit::to_float(e[1])), nr);
    } else {
        xlab = text_list(np_attr("arange")(nr));
    }
    if (!cols.is_none()) {
        ylab = text_list(cols);
    } else if (!extent.is_none()) {
        ylab = extent_labels(nb::cast<double>(kit::to_float(e[2])), nb::cast<double>(kit::to_float(e[3])), nc);
    } else {
        ylab = text_list(np_attr("arange")(nc));
    }
    if (nb::len(xlab) != nr || nb::len(ylab) != nc)
        kit::raise(PyExc_ValueError, "heatmap: row and column names must match the shape of data");
    // Cell names (one text per cell, data's shape) head the cells' tooltips.
    nb::list cell_names;
    if (!c["names"].is_none()) {
        object na = np_attr("asarray")(c["names"]);
        if (nb::cast<long>(na.attr("ndim")) == 1 && nr == 1) na = na.attr("reshape")(1, -1);
        if (nb::cast<long>(na.attr("ndim")) != 2 || nb::cast<size_t>(na.attr("shape")[0]) != nr ||
            nb::cast<size_t>(na.attr("shape")[1]) != nc)
            kit::raise(PyExc_ValueError, "heatmap: names must have the shape of data");
        cell_names = text_list(na.attr("reshape")(-1));
    }
    // Row i of the matrix runs along the x axis, column j along the y axis.
    PyObject* items = PyList_New((Py_ssize_t) (nr * nc));
    object hold = nb::steal(items);
    for (size_t i = 0; i < nr; ++i)
        for (size_t j = 0; j < nc; ++j) {
            nb::list it;
            it.append(I((long) i));
            it.append(I((long) j));
            it.append(F(mat.data[i * nc + j]));
            object item = it;
            if (nb::len(cell_names)) item = OD({{"value", it}, {"name", cell_names[i * nc + j]}});
            PyList_SET_ITEM(items, (Py_ssize_t) (i * nc + j), item.release().ptr());
        }
    object chart = new_chart("heatmap");
    object s = OD({{"type", S("heatmap")}, {"name", S("")}, {"data", hold},
                   {"emphasis", OD({{"itemStyle", OD({{"borderColor", S("#333")}, {"borderWidth", I(1)}})}})}});
    as_list(attr(chart, "series")).append(s);
    nb::list xs, ys;
    object xa = category_axis(xlab), ya = category_axis(ylab);
    xa["splitArea"] = OD({{"show", B(true)}});
    ya["splitArea"] = OD({{"show", B(true)}});
    xs.append(xa);
    ys.append(ya);
    set_attr(chart, "xAxis", xs);
    set_attr(chart, "yAxis", ys);
    nb::list idx;
    idx.append(I(0));
    object vm = visual_map_for(m.attr("reshape")(-1), idx, 2);
    if (!c["color"].is_none()) sub(vm, "inRange")["color"] = to_list(c["color"]);
    set_attr(chart, "visualMap", vm);
    return chart;
}

// finite_range over blocks of rows on the call's workers, combined in block
// order: the first smallest and first largest value, as one pass finds them.
core::Range finite_range_blocks(const double* x, size_t n) {
    velkor::core::Blocks blocks(n, velkor::core::kRowGrain);
    std::vector<core::Range> part(blocks.count());
    velkor::core::parallel_blocks(blocks, [&](size_t lo, size_t hi, size_t b) { part[b] = core::finite_range(x + lo, hi - lo); });
    core::Range r;
    for (const core::Range& p : part) {
        if (!p.count) continue;
        if (!r.count) {
            r = p;
            continue;
        }
        r.lo = std::min(r.lo, p.lo);
        r.hi = std::max(r.hi, p.hi);
        r.count += p.count;
    }
    return r;
}

// Gives `chart` the x axis `xa` and a y axis of values from 0 (its labels
// sized for `ymax`), with tooltips on `trigger`.
object with_value_axes(object chart, object xa, double ymax, const char* trigger) {
    object ya = value_axis();
    ya["scale"] = B(false);
    ya["_label_chars"] = I(value_label_chars(0.0, ymax));
    nb::list xs, ys;
    xs.append(xa);
    ys.append(ya);
    set_attr(chart, "xAxis", xs);
    set_attr(chart, "yAxis", ys);
    attr(chart, "tooltip")["trigger"] = S(trigger);
    return chart;
}

// The histogram chart of counts[g * bins + b] (ng groups of bins counts) of
// the bins between `edges`: bars named by their range, stacked per group.
object histogram_chart(const std::vector<double>& edges, const std::vector<double>& counts, size_t ng, bool grouped,
                       const Groups& g, handle label, handle color, bool show_label) {
    const size_t nbins = edges.size() - 1;
    object chart = new_chart("hist");
    nb::list series = as_list(attr(chart, "series"));
    int digits = core::round_digits(edges.data(), edges.size());
    digits = std::max(digits, 1);
    char buf[128];
    for (size_t gi = 0; gi < ng; ++gi) {
        nb::list data;
        for (size_t b = 0; b < nbins; ++b) {
            nb::list value;
            value.append(F(0.5 * (edges[b] + edges[b + 1])));
            value.append(F(counts[gi * nbins + b]));
            std::snprintf(buf, sizeof buf, "[%.*f, %.*f%s", digits, edges[b], digits, edges[b + 1],
                          b + 1 == nbins ? "]" : ")");
            data.append(OD({{"value", value}, {"name", nb::str(buf)}, {"itemStyle", OD()}}));
        }
        object name = grouped ? object(g.names[gi]) : (label.is_none() ? object(S("")) : object(nb::str(label)));
        object s = OD({{"type", S("bar")}, {"name", name}, {"data", data}, {"barWidth", S("100%")},
                       {"itemStyle", OD({{"borderColor", S("#ffffff")}, {"borderWidth", F(0.5)}})}});
        if (grouped) s["stack"] = S("hist");
        if (!color.is_none()) sub(s, "itemStyle")["color"] = color;
        if (show_label)
            s["label"] = OD({{"show", B(true)}, {"position", S("top")}, {"formatter", S("{@[1]}")}});
        series.append(s);
    }
    if (grouped) set_attr(chart, "legend", grouped_legend(g.names));
    object xa = value_axis();
    xa["scale"] = B(false);
    double axis_lo = edges.front(), axis_hi = edges.back();
    nice_range(axis_lo, axis_hi);
    xa["min"] = F(axis_lo);
    xa["max"] = F(axis_hi);
    xa["_label_chars"] = I(value_label_chars(axis_lo, axis_hi));
    double maxc = counts.empty() ? 1.0 : *std::max_element(counts.begin(), counts.end());
    return with_value_axes(chart, xa, maxc, "item");
}

object build_histplot(Call& c) {
    // Float64 values are only read here: taken as they are, without the copy
    // the general reading makes.
    object xv = asarray(c["x"]).attr("reshape")(-1);
    if (dtype_kind(xv) != "f" || nb::cast<size_t>(xv.attr("dtype").attr("itemsize")) != 8)
        xv = as_float(c["x"], "histplot: x");
    auto x = kit::column<double>(xv);
    object bins = nb::borrow(c["bins"]);
    std::vector<double> edges;
    bool even = false;  // edges evenly spaced from the smallest to the largest value
    core::Range r;
    {
        kit::nogil release;
        r = finite_range_blocks(x.data, x.size);
    }
    if (!bins.is_none() && !PyUnicode_Check(bins.ptr()) && nb::cast<long>(np_attr("ndim")(bins)) == 1) {
        auto e = kit::column<double>(as_float(bins, "histplot: bins"));
        edges.assign(e.data, e.data + e.size);
        if (edges.size() < 2) kit::raise(PyExc_ValueError, "histplot: bins needs at least two edges");
        for (size_t i = 0; i < edges.size(); ++i)
            if (!std::isfinite(edges[i]) || (i > 0 && edges[i] < edges[i - 1]))
                kit::raise(PyExc_ValueError, "histplot: bin edges must be finite and increase monotonically");
    } else {
        size_t nb_ = 0;
        if (bins.is_none() || PyUnicode_Check(bins.ptr())) {
            kit::nogil release;
            nb_ = core::auto_bins(x.data, x.size);
        } else {
            nb_ = (size_t) kit::to_integer(bins, "histplot: bins", 1, kMaxBins);
        }
        edges.resize(nb_ + 1);
        core::even_bin_edges(r, nb_, edges.data());
        even = true;
    }
    size_t nbins = edges.size() - 1;
    object label = nb::borrow(c["label"]);
    Groups g;
    bool grouped = !label.is_none() && !is_scalar_label(label);
    if (grouped) {
        g = factorize(label);
        if (length_of(g.codes) != x.size) kit::raise(PyExc_ValueError, "histplot: label must have the same length as x");
    }
    size_t ng = grouped ? g.count : 1;
    std::vector<double> counts(ng * nbins, 0.0);
    {
        std::vector<int64_t> codes;
        const int64_t* cd = nullptr;
        if (grouped) {
            auto cc = kit::column<int64_t>(g.codes);
            codes.assign(cc.data, cc.data + cc.size);
            cd = codes.data();
        }
        kit::nogil release;
        // Bin of each value: the last edge at or below it (see add_bin_counts).
        auto count_rows = [&](size_t from, size_t to, double* out) {
            core::add_bin_counts(x.data + from, to - from, edges.data(), nbins, even, cd ? cd + from : nullptr, ng, out);
        };
        // Blocks of rows counted on the call's workers and added up in block
        // order (whole counts: the sums are exact).
        velkor::core::Blocks blocks(x.size, velkor::core::kRowGrain);
        if (blocks.count() > 1 && counts.size() <= (size_t(1) << 14)) {
            std::vector<std::vector<double>> part(blocks.count());
            velkor::core::parallel_blocks(blocks, [&](size_t from, size_t to, size_t b) {
                part[b].assign(counts.size(), 0.0);
                count_rows(from, to, part[b].data());
            });
            for (const std::vector<double>& p : part)
                for (size_t k = 0; k < counts.size(); ++k) counts[k] += p[k];
        } else {
            count_rows(0, x.size, counts.data());
        }
    }
    if (truthy(c["density"])) {
        for (size_t gi = 0; gi < ng; ++gi) {
            double total = 0.0;
            for (size_t b = 0; b < nbins; ++b) total += counts[gi * nbins + b];
            for (size_t b = 0; b < nbins; ++b)
                counts[gi * nbins + b] = total > 0 ? counts[gi * nbins + b] / (total * (edges[b + 1] - edges[b])) : 0.0;
        }
    }
    return histogram_chart(edges, counts, ng, grouped, g, label, c["color"], truthy(c["show_label"]));
}

object build_kdeplot(Call& c) {
    object xv = as_float(c["x"], "kdeplot: x");
    auto x = kit::column<double>(xv);
    object label = nb::borrow(c["label"]);
    bool grouped = !label.is_none() && !is_scalar_label(label);
    Groups g;
    std::vector<int64_t> codes(x.size, 0);
    size_t ng = 1;
    if (grouped) {
        g = factorize(label);
        auto cc = kit::column<int64_t>(g.codes);
        if (cc.size != x.size) kit::raise(PyExc_ValueError, "kdeplot: label must have the same length as x");
        codes.assign(cc.data, cc.data + cc.size);
        ng = g.count;
    }
    double adjust = nb::cast<double>(kit::to_float(c["bw_adjust"]));
    size_t m = (size_t) kit::to_integer(c["grid_size"], "kdeplot: grid_size", 2, kMaxGrid);
    std::vector<double> grid(m), dens(ng * m);
    std::vector<size_t> counts(ng);
    {
        kit::nogil release;
        core::Range r = core::finite_range(x.data, x.size);
        double h = core::scott_bandwidth(x.data, x.size) * adjust;
        double lo = r.count ? r.lo - 3.0 * h : 0.0, hi = r.count ? r.hi + 3.0 * h : 1.0;
        if (!(hi > lo)) {
            lo -= 0.5;
            hi += 0.5;
        }
        for (size_t j = 0; j < m; ++j) grid[j] = lo + (hi - lo) * (double) j / (double) (m - 1);
        core::kde_groups(x.data, codes.data(), x.size, ng, adjust, grid.data(), m, dens.data(), counts.data());
    }
    bool common_norm = truthy(c["common_norm"]);
    size_t total = 0;
    for (size_t k : counts) total += k;
    object chart = new_chart("kde");
    nb::list series = as_list(attr(chart, "series"));
    double ymax = 0.0;
    for (size_t gi = 0; gi < ng; ++gi) {
        double scale = common_norm && total ? (double) counts[gi] / (double) total : 1.0;
        nb::list data;
        for (size_t j = 0; j < m; ++j) {
            nb::list p;
            p.append(F(grid[j]));
            p.append(F(dens[gi * m + j] * scale));
            ymax = std::max(ymax, dens[gi * m + j] * scale);
            data.append(p);
        }
        object name = grouped ? object(g.names[gi]) : (label.is_none() ? object(S("")) : object(nb::str(label)));
        object s = OD({{"type", S("line")}, {"name", name}, {"data", data}, {"showSymbol", B(false)},
                       {"smooth", B(true)}});
        if (truthy(c["fill_area"])) s["areaStyle"] = OD({{"opacity", F(0.3)}});
        if (!c["color"].is_none()) sub(s, "itemStyle")["color"] = c["color"];
        series.append(s);
    }
    if (grouped) set_attr(chart, "legend", grouped_legend(g.names));
    object xa = value_axis();
    xa["_label_chars"] = I(value_label_chars(grid.front(), grid.back()));
    return with_value_axes(chart, xa, ymax, "axis");
}

object build_boxplot(Call& c) {
    std::string orient = nb::cast<std::string>(nb::str(c["orient"]));
    bool horizontal = orient == "horizontal" || orient == "h";
    object yv = as_float(c["y"], "boxplot: y");
    Groups g = sorted_groups(c["x"]);
    auto y = kit::column<double>(yv);
    auto codes = kit::column<int64_t>(g.codes);
    if (codes.size != y.size) kit::raise(PyExc_ValueError, "boxplot: x and y must have the same length");
    double whis = nb::cast<double>(kit::to_float(c["whis"]));
    std::vector<core::BoxStats> stats(g.count);
    std::vector<size_t> outliers;
    bool want_outliers = truthy(c["outliers"]);
    {
        kit::nogil release;
        core::box_stats(y.data, codes.data, y.size, g.count, whis, stats.data(), want_outliers ? &outliers : nullptr);
    }
    nb::list boxes;
    for (const auto& s : stats) {
        nb::list b;
        b.append(F(s.low));
        b.append(F(s.q1));
        b.append(F(s.median));
        b.append(F(s.q3));
        b.append(F(s.high));
        boxes.append(b);
    }
    object chart = new_chart("box");
    nb::list series = as_list(attr(chart, "series"));
    series.append(OD({{"type", S("boxplot")}, {"name", S("")}, {"x_value", g.names}, {"data", boxes},
                      {"itemStyle", OD({{"color", S("#c6dbef")}, {"borderColor", palette_colour(0)}})}}));
    if (want_outliers) {
        nb::list pts;
        for (size_t i : outliers) {
            nb::list p;
            if (horizontal) {
                p.append(F(y.data[i]));
                p.append(I((long) codes.data[i]));
            } else {
                p.append(I((long) codes.data[i]));
                p.append(F(y.data[i]));
            }
            pts.append(p);
        }
        series.append(OD({{"type", S("scatter")}, {"name", S("outliers")}, {"data", pts}, {"symbolSize", I(5)},
                          {"itemStyle", OD({{"color", palette_colour(0)}, {"opacity", F(0.6)}})}}));
    }
    object cat_axis = category_axis(g.names);
    cat_axis["boundaryGap"] = B(true);
    object val_axis = value_axis();
    set_value_axis_hint(val_axis, yv);
    nb::list xs, ys;
    xs.append(horizontal ? val_axis : cat_axis);
    ys.append(horizontal ? cat_axis : val_axis);
    set_attr(chart, "xAxis", xs);
    set_attr(chart, "yAxis", ys);
    set_attr(chart, "_orient", S(horizontal ? "horizontal" : "vertical"));
    return chart;
}

// Rows of a scatter kept for drawing: all of them, or a fixed-seed sample of
// at most `cap` when sampling is asked for.
object kept_rows(size_t n, bool sample, size_t cap) {
    if (!sample || n <= cap) return nb::none();
    std::vector<size_t> idx;
    {
        kit::nogil release;
        idx = core::sample_rows(n, cap, 0);
    }
    std::vector<int64_t> out(idx.begin(), idx.end());
    return kit::to_numpy(std::move(out));
}

object take(handle arr, handle rows) { return rows.is_none() ? nb::borrow(arr) : arr.attr("__getitem__")(rows); }

object build_scatterplot(Call& c) {
    ColumnRead xr = read_column(c["x"]), yr = read_column(c["y"]);
    object xv = xr.values, yv = yr.values;
    size_t n = length_of(xv);
    if (length_of(yv) != n) kit::raise(PyExc_ValueError, "scatterplot: x and y must have the same length");
    object label = nb::borrow(c["label"]), colour = nb::borrow(c["samples_color"]);
    bool allow_large = truthy(c["allow_large"]);
    size_t cap = (size_t) kit::to_integer(c["max_points"].is_none() ? R.config.attr("MAX_SCATTER_POINTS") : c["max_points"],
                                          "scatterplot: max_points", 1);
    // Without the large-data mode every point is drawn on its own (colours,
    // hover), which the browser can afford for a bounded number of points.
    object rows = kept_rows(n, !allow_large, cap);
    object chart = new_chart("scatter");
    nb::list series = as_list(attr(chart, "series"));
    // A point's coordinate on a category axis is its category's name.
    auto coords = [&](const ColumnRead& r) -> object {
        object v = take(r.values, rows);
        if (r.kind != Kind::Text) return v;
        object names = np_attr("asarray")(r.names, nb::arg("dtype") = "object");
        return names.attr("__getitem__")(v.attr("astype")("int64"));
    };
    object px = coords(xr), py = coords(yr);
    size_t shown = length_of(px);
    long symbol = shown > 5000 ? 3 : shown > 1000 ? 5 : 8;
    if (!c["symbol_size"].is_none()) symbol = symbol_size(c["symbol_size"], "scatterplot");
    auto scatter_series = [&](object points, object name, size_t count) {
        object s = OD({{"type", S("scatter")}, {"name", name}, {"data", points}, {"symbolSize", I(symbol)}});
        if (allow_large && count > 2000) {
            s["large"] = B(true);
            s["largeThreshold"] = I(2000);
        }
        series.append(s);
        return s;
    };
    object cv;
    Groups g;
    bool grouped = !label.is_none() && !is_scalar_label(label);
    if (!colour.is_none()) {
        cv = take(as_float(colour, "scatterplot: samples_color"), rows);
        if (length_of(cv) != shown) kit::raise(PyExc_ValueError, "scatterplot: samples_color must match x");
        scatter_series(np_attr("column_stack")(nb::make_tuple(px, py, cv)), S(""), shown);
        nb::list idx;
        idx.append(I(0));
        set_attr(chart, "visualMap", visual_map_for(cv, idx, 2));
    } else if (grouped) {
        g = factorize(take(asarray(label).attr("reshape")(-1), rows));
        if (length_of(g.codes) != shown) kit::raise(PyExc_ValueError, "scatterplot: label must match x");
        object pts = np_attr("column_stack")(nb::make_tuple(px, py));
        for (size_t i = 0; i < g.count; ++i) {
            object mask = g.codes.attr("__eq__")(I((long) i));
            object s = scatter_series(pts.attr("__getitem__")(mask), g.names[i], nb::cast<size_t>(mask.attr("sum")()));
            // Each group keeps its colour: its trend curve is drawn in it.
            s["itemStyle"] = OD({{"color", palette_colour(i)}});
        }
        set_attr(chart, "legend", OD({{"show", B(true)}, {"type", S("scroll")}, {"orient", S("vertical")},
                                      {"right", I(10)}, {"top", S("middle")}, {"data", to_list(g.names)}}));
    } else {
        scatter_series(np_attr("column_stack")(nb::make_tuple(px, py)),
                       label.is_none() ? object(S("")) : object(nb::str(label)), shown);
    }
    object order = nb::borrow(c["smoother_order"]);
    if (!order.is_none() && xr.kind != Kind::Text && yr.kind != Kind::Text) {
        // Trend curves: least-squares polynomials of the given order, per
        // colour group when the points are grouped, on all rows (not only
        // the drawn sample).
        long ord = (long) kit::to_integer(nb::int_(order), "scatterplot: smoother_order", 0, kMaxOrder);
        auto xc = kit::column<double>(xv);
        auto yc = kit::column<double>(yv);
        size_t ng = 1;
        std::vector<int64_t> codes(n, 0);
        nb::list names;
        if (grouped) {
            Groups all = factorize(label);
            auto cc = kit::column<int64_t>(all.codes);
            codes.assign(cc.data, cc.data + cc.size);
            ng = all.count;
            names = all.names;
        }
        const size_t m = 100;
        std::vector<double> gx(ng * m), gy(ng * m);
        std::vector<uint8_t> ok(ng);
        {
            kit::nogil release;
            core::trend_groups(xc.data, yc.data, codes.data(), n, ng, (int) ord, m, gx.data(), gy.data(), ok.data());
        }
        // A group's curve in its points' colour (groups are matched by name:
        // the drawn sample may meet them in another order), listed in the
        // legend after the groups.
        nb::dict group_colour;
        size_t next_colour = 0;
        if (grouped)
            for (size_t i = 0; i < g.count; ++i) group_colour[nb::str(g.names[i])] = palette_colour(next_colour++);
        object legend = nb::getattr(chart, "legend", nb::none());
        for (size_t gi = 0; gi < ng; ++gi) {
            if (!ok[gi]) continue;
            nb::list data;
            for (size_t j = 0; j < m; ++j) {
                nb::list p;
                p.append(F(gx[gi * m + j]));
                p.append(F(gy[gi * m + j]));
                data.append(p);
            }
            object name = grouped ? object(nb::str(names[gi]) + nb::str(" trend")) : object(S("Trend"));
            object s = OD({{"type", S("line")}, {"name", name}, {"data", data}, {"showSymbol", B(false)},
                           {"smooth", B(true)}, {"z", I(5)},
                           {"lineStyle", OD({{"width", I(2)}})},
                           {"tooltip", OD({{"show", B(false)}})}, {"_trend", B(true)}});
            if (!grouped) {
                sub(s, "lineStyle")["color"] = S("#d62728");
            } else {
                nb::str group = nb::str(names[gi]);
                if (!group_colour.contains(group)) group_colour[group] = palette_colour(next_colour++);
                object colour = group_colour[group];
                sub(s, "lineStyle")["color"] = colour;
                s["itemStyle"] = OD({{"color", colour}});
                if (!legend.is_none()) as_list(get(legend, "data")).append(name);
            }
            series.append(s);
        }
    }
    nb::list xs, ys;
    auto axis_for = [](const ColumnRead& r) -> object {
        if (r.kind == Kind::Text) return category_axis(r.names);
        object a = value_axis();
        if (r.kind == Kind::Time) a["type"] = S("time");
        set_value_axis_hint(a, r.values);
        return a;
    };
    object xa = axis_for(xr), ya = axis_for(yr);
    xs.append(xa);
    ys.append(ya);
    set_attr(chart, "xAxis", xs);
    set_attr(chart, "yAxis", ys);
    set_attr(chart, "_rows_drawn", I((long) shown));
    return chart;
}

object build_scatter3d(Call& c) {
    ColumnRead xr = read_column(c["x"]), yr = read_column(c["y"]), zr = read_column(c["z"]);
    object xv = xr.values, yv = yr.values, zv = zr.values;
    size_t n = length_of(xv);
    if (length_of(yv) != n || length_of(zv) != n)
        kit::raise(PyExc_ValueError, "scatter3Dplot: x, y and z must have the same length");
    size_t cap = (size_t) kit::to_integer(c["max_points"].is_none() ? R.config.attr("MAX_SCATTER3D_POINTS") : c["max_points"],
                                          "scatter3Dplot: max_points", 1);
    object rows = kept_rows(n, truthy(c["sampling"]), cap);
    object pts = np_attr("column_stack")(nb::make_tuple(take(xv, rows), take(yv, rows), take(zv, rows)));
    object chart = new_chart("scatter3D");
    nb::list series = as_list(attr(chart, "series"));
    object label = nb::borrow(c["label"]), colour = nb::borrow(c["samples_color"]);
    long symbol = n > 2000 ? 4 : 7;
    if (!c["symbol_size"].is_none()) symbol = symbol_size(c["symbol_size"], "scatter3Dplot");
    auto add = [&](object points, object name, object colours) {
        object s = OD({{"type", S("scatter3D")}, {"name", name}, {"symbolSize", I(symbol)}, {"_xyz", points},
                       {"_c", colours}});
        series.append(s);
    };
    if (!colour.is_none()) {
        object cv = take(as_float(colour, "scatter3Dplot: samples_color"), rows);
        if (length_of(cv) != nb::len(pts)) kit::raise(PyExc_ValueError, "scatter3Dplot: samples_color must match x");
        add(pts, S(""), cv);
        nb::list idx;
        idx.append(I(0));
        set_attr(chart, "visualMap", visual_map_for(cv, idx, 5));
    } else if (!label.is_none() && !is_scalar_label(label)) {
        Groups g = factorize(take(asarray(label).attr("reshape")(-1), rows));
        for (size_t i = 0; i < g.count; ++i) add(pts.attr("__getitem__")(g.codes.attr("__eq__")(I((long) i))), g.names[i], nb::none());
        set_attr(chart, "legend", OD({{"show", B(true)}, {"type", S("scroll")}, {"orient", S("vertical")},
                                      {"right", I(10)}, {"top", S("middle")}, {"data", g.names}}));
    } else {
        add(pts, label.is_none() ? object(S("")) : object(nb::str(label)), nb::none());
    }
    // A column of text is placed by category (0, 1, ...) and its axis
    // labelled with the category names.
    auto axis3d = [](const char* name, const ColumnRead& r) -> object {
        object a = OD({{"name", S(name)}});
        if (r.kind == Kind::Text) {
            a["type"] = S("category");
            a["data"] = r.names;
        }
        return a;
    };
    nb::list xs, ys, zs;
    xs.append(axis3d("x", xr));
    ys.append(axis3d("y", yr));
    zs.append(axis3d("z", zr));
    set_attr(chart, "xAxis", xs);
    set_attr(chart, "yAxis", ys);
    set_attr(chart, "zAxis", zs);
    set_attr(chart, "grid", OD({{"boxWidth", I(100)}, {"boxHeight", I(100)}, {"boxDepth", I(100)},
                                {"top", S("10%")}, {"left", S("5%")}, {"right", S("15%")}, {"bottom", S("5%")},
                                {"viewControl", OD({{"alpha", I(20)}, {"beta", I(40)}})}}));
    set_attr(chart, "_rows_drawn", I((long) nb::len(pts)));
    return chart;
}

// A number as a label beside a bar: four significant digits ("52.17",
// "0.7031"), large values whole ("123457").
std::string short_number(double v) {
    char buf[64];
    if (std::isfinite(v) && std::fabs(v) >= 1e4 && std::fabs(v) < 1e15)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else
        std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// A value shown beside a bar, its numbers written short: a number, a
// sequence of values, or a text of values joined by ", " (each part that
// reads whole as a number is shortened, other text stays).
nb::str short_value_text(handle v) {
    if ((PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) && !PyBool_Check(v.ptr()))
        return nb::str(short_number(nb::cast<double>(kit::to_float(v))).c_str());
    if (PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) {
        std::string out;
        for (handle part : v) out += (out.empty() ? "" : ", ") + kit::str_of(short_value_text(part));
        return nb::str(out.c_str());
    }
    std::string text = kit::str_of(nb::str(v)), out;
    size_t at = 0;
    while (true) {
        size_t end = text.find(", ", at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Decimal numerals only (no "inf", no hexadecimal).
        bool numeral = !part.empty() && part.find_first_not_of("0123456789+-.eE") == std::string::npos &&
                       part.find_first_of("0123456789") != std::string::npos;
        char* stop = nullptr;
        double d = numeral ? std::strtod(part.c_str(), &stop) : 0.0;
        bool number = numeral && stop && *stop == '\0' && std::isfinite(d);
        out += number ? short_number(d) : part;
        if (end == std::string::npos) break;
        out += ", ";
        at = end + 2;
    }
    return nb::str(out.c_str());
}

object build_barstemplot(Call& c) {
    std::string orient = nb::cast<std::string>(nb::str(c["orient"]));
    bool horizontal = !(orient == "vertical" || orient == "v");
    nb::list names = text_list(c["x"]);
    object yv = as_float(c["y"], "barstemplot: y");
    size_t n = nb::len(names);
    if (length_of(yv) != n) kit::raise(PyExc_ValueError, "barstemplot: x and y must have the same length");
    object chart = new_chart("barstem");
    nb::list series = as_list(attr(chart, "series"));
    nb::list values = as_list(plain(yv));
    nb::list data;
    object shown_values = nb::borrow(c["value"]);
    nb::list value_texts;
    if (!shown_values.is_none()) {
        object va = asarray(shown_values).attr("reshape")(-1);
        if (nb::cast<size_t>(va.attr("size")) != n)
            kit::raise(PyExc_ValueError, "barstemplot: value must have the same length as x");
        if (numeric(va)) {
            auto vc = kit::column<double>(va.attr("astype")("float64"));
            for (size_t i = 0; i < n; ++i) value_texts.append(nb::str(short_number(vc.data[i]).c_str()));
        } else {
            // Mixed values (numbers, texts, the pairs of an interaction as a
            // text "52.774267678558765, 0.7031492297948334" or a tuple): each
            // number in them written short.
            for (handle v : as_list(va.attr("tolist")())) value_texts.append(short_value_text(v));
        }
    }
    auto yc = kit::column<double>(yv);
    double ymax = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(yc.data[i])) ymax = std::max(ymax, std::fabs(yc.data[i]));
    for (size_t i = 0; i < n; ++i) {
        object item = bar_item(values[i]);
        bool negative = std::isfinite(yc.data[i]) && yc.data[i] < 0;
        item["itemStyle"]["color"] = S(negative ? "#1f77b4" : "#d62728");
        if (!shown_values.is_none())
            item["label"] = OD({{"show", B(true)},
                                {"position", S(horizontal ? (negative ? "left" : "right") : (negative ? "bottom" : "top"))},
                                {"formatter", nb::str("= ") + nb::str(value_texts[i])},
                                {"color", S("#555")}, {"fontSize", I(10)}});
        data.append(item);
    }
    series.append(OD({{"type", S("bar")}, {"name", S("Contribution")}, {"x_value", names}, {"data", data},
                      {"barWidth", S("60%")}}));
    object stem = nb::borrow(c["stem_value"]);
    double smax = 0.0;
    if (!stem.is_none()) {
        object sv = as_float(stem, "barstemplot: stem_value");
        if (length_of(sv) != n) kit::raise(PyExc_ValueError, "barstemplot: stem_value must have the same length as x");
        auto sc = kit::column<double>(sv);
        for (size_t i = 0; i < n; ++i) {
            if (std::isfinite(sc.data[i])) smax = std::max(smax, std::fabs(sc.data[i]));
            // One stem per bar: from zero to the stem value, at the bar's
            // position (the second coordinate, or the first when vertical).
            nb::list p0, p1, pts;
            if (horizontal) {
                p0.append(F(0.0));
                p0.append(I((long) i));
                p1.append(F(sc.data[i]));
                p1.append(I((long) i));
            } else {
                p0.append(I((long) i));
                p0.append(F(0.0));
                p1.append(I((long) i));
                p1.append(F(sc.data[i]));
            }
            pts.append(p0);
            pts.append(p1);
            series.append(OD({{"type", S("line")}, {"name", S("Coefficient")}, {"data", pts},
                              {"xAxisIndex", I(horizontal ? 1 : 0)}, {"yAxisIndex", I(horizontal ? 0 : 1)},
                              {"symbol", S("circle")}, {"symbolSize", I(6)}, {"showSymbol", B(true)},
                              {"lineStyle", OD({{"color", S("#555")}, {"width", I(1)}, {"type", S("dashed")}})},
                              {"itemStyle", OD({{"color", S("#555")}})}, {"z", I(5)}}));
        }
    }
    // Symmetric value axes keep zero of the bars and of the stems aligned.
    // Value labels ("= 3.14") sit beyond the bar ends: the axis leaves them
    // room, the more the longer they are.
    size_t longest = 0;
    for (handle t : value_texts) longest = std::max(longest, (size_t) nb::len(t) + 2);
    double room = longest ? 1.1 + std::min(0.6, 0.035 * (double) longest) : 1.1;
    double lim = ymax > 0 ? nice_ceil(ymax * room) : 1.0;
    object va = value_axis();
    va["scale"] = B(false);
    va["min"] = F(-lim);
    va["max"] = F(lim);
    va["_label_chars"] = I(value_label_chars(-lim, lim));
    object ca = category_axis(names);
    nb::list value_axes;
    value_axes.append(va);
    if (!stem.is_none()) {
        double slim = smax > 0 ? nice_ceil(smax * 1.1) : 1.0;
        object sa = value_axis();
        sa["scale"] = B(false);
        sa["min"] = F(-slim);
        sa["max"] = F(slim);
        sa["name"] = S("Coefficient");
        sa["position"] = S(horizontal ? "top" : "right");
        sa["splitLine"] = OD({{"show", B(false)}});
        sa["_label_chars"] = I(value_label_chars(-slim, slim));
        value_axes.append(sa);
    }
    nb::list cats;
    cats.append(ca);
    set_attr(chart, "xAxis", horizontal ? value_axes : cats);
    set_attr(chart, "yAxis", horizontal ? cats : value_axes);
    set_attr(chart, "_orient", S(horizontal ? "horizontal" : "vertical"));
    return chart;
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------

nb::list axis_list(handle self, const char* which) {
    object l = nb::getattr(self, which, nb::none());
    if (l.is_none() || !PyList_Check(l.ptr())) {
        nb::list fresh;
        fresh.append(value_axis());
        set_attr(self, which, fresh);
        return fresh;
    }
    return as_list(l);
}

object axis_at(handle self, const char* which, handle index) {
    long idx = (long) kit::to_integer(index, "axis_idx", 0, kMaxAxes);
    nb::list l = axis_list(self, which);
    while ((long) nb::len(l) <= idx) {
        object a = value_axis();
        a["position"] = S(which[0] == 'x' ? "top" : "right");
        a["splitLine"] = OD({{"show", B(false)}});
        l.append(a);
    }
    return l[idx];
}

void apply_axis(handle axis, Call& c) {
    if (!c["axis_name"].is_none()) axis["name"] = nb::str(c["axis_name"]);
    if (!c["axis_label_rotate"].is_none()) sub(axis, "axisLabel")["rotate"] = c["axis_label_rotate"];
    object lim = nb::borrow(c["lim"]);
    if (!lim.is_none()) {
        nb::list l = to_list(lim);
        if (nb::len(l) != 2) kit::raise(PyExc_ValueError, "lim must hold two values (low, high)");
        for (int k = 0; k < 2; ++k) {
            const char* key = k == 0 ? "min" : "max";
            if (l[k].is_none()) {
                if (has(axis, key)) PyDict_DelItemString(axis.ptr(), key);
            } else {
                axis[key] = plain(l[k]);
            }
        }
    }
    if (!c["show"].is_none()) axis["show"] = B(truthy(c["show"]));
    if (!c["axis_type"].is_none()) axis["type"] = c["axis_type"];
    if (!c["name_location"].is_none()) axis["nameLocation"] = c["name_location"];
    if (!c["name_gap"].is_none()) axis["nameGap"] = c["name_gap"];
    if (!c["split_number"].is_none()) axis["splitNumber"] = c["split_number"];
    if (!c["label_show"].is_none()) sub(axis, "axisLabel")["show"] = B(truthy(c["label_show"]));
    if (!c["data"].is_none()) {
        nb::list labels = text_list(c["data"]);
        axis["data"] = labels;
        axis["type"] = S("category");
        axis["_label_chars"] = I(text_label_chars(labels));
    }
    // Shares (fractions of 1) on an axis named in per cent read as per
    // cent: the drawing script writes the labels and the tooltip values
    // times 100 ("25%"); the values themselves stay shares.
    if (!c["percent"].is_none()) {
        if (truthy(c["percent"])) {
            axis["percent"] = B(true);
        } else if (has(axis, "percent")) {
            PyDict_DelItemString(axis.ptr(), "percent");
        }
    }
}

kit::Params axis_params() {
    return {arg("self"),          arg("axis_name", nullptr),  arg("axis_label_rotate", nullptr), arg("lim", nullptr),
            arg("show", nullptr), arg("axis_type", nullptr),  arg("name_location", nullptr),
            arg("name_gap", nullptr), arg("split_number", nullptr), arg("data", nullptr),
            arg("label_show", nullptr), arg("axis_idx", 0), arg("percent", nullptr)};
}

object hosting_series(handle self) {
    nb::list series = as_list(attr(self, "series"));
    if (nb::len(series) == 0)
        series.append(OD({{"type", S("line")}, {"name", S("")}, {"data", nb::list()}}));
    return series[0];
}

void add_mark_line(handle self, const char* key, handle value, Call& c) {
    object s = hosting_series(self);
    object ml = sub(s, "markLine");
    if (!has(ml, "symbol")) {
        nb::list none2;
        none2.append(S("none"));
        none2.append(S("none"));
        ml["symbol"] = none2;
        ml["silent"] = B(true);
    }
    object data = get(ml, "data");
    if (data.is_none()) {
        data = nb::list();
        ml["data"] = data;
    }
    object style = OD({{"type", c["line_type"]}});
    if (!c["color"].is_none()) style["color"] = c["color"];
    if (!c["width"].is_none()) style["width"] = c["width"];
    object item = OD({{key, plain(value)}, {"lineStyle", style}});
    if (c["label"].is_none())
        item["label"] = OD({{"show", B(false)}});
    else
        item["label"] = OD({{"show", B(true)}, {"formatter", nb::str(c["label"])}, {"position", S("end")}});
    as_list(data).append(item);
}

// Names of the drawn series for a legend, trend curves left out.
nb::list legend_names(handle series_list) {
    nb::list names;
    std::vector<std::string> seen;
    for (handle s : series_list) {
        if (!PyDict_Check(s.ptr())) continue;
        if (truthy(get(s, "_trend", B(false)))) continue;
        object name = get(s, "name", S(""));
        if (name.is_none()) continue;
        std::string text = nb::cast<std::string>(nb::str(name));
        if (text.empty() || std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
        seen.push_back(text);
        names.append(nb::str(name));
    }
    return names;
}

// The names a legend lists: read from the series when asked, or read before
// a final render moved the series out (see render_final).
struct SeriesNames {
    object series = nb::none();
    object names = nb::none();
    static SeriesNames of(handle series) { return {nb::borrow(series), nb::none()}; }
    static SeriesNames read_now(handle series) { return {nb::none(), legend_names(series)}; }
    nb::list get() const { return names.is_none() ? legend_names(series) : to_list(names); }
};

void set_default_legend(handle self, handle title) {
    object legend = nb::getattr(self, "legend", nb::none());
    if (legend.is_none()) {
        legend = OD({{"show", B(true)}, {"type", S("scroll")}, {"orient", S("vertical")}, {"right", I(10)},
                     {"top", S("middle")}});
        set_attr(self, "legend", legend);
    }
    legend["show"] = B(true);
    if (!title.is_none()) legend["_title"] = nb::str(title);
}

// ---------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------

bool has_visible(handle d, const char* key) {
    object v = get(d, key);
    if (v.is_none() || !PyDict_Check(v.ptr())) return false;
    return truthy(get(v, "show", B(true)));
}

// Pixels from an axis to its name in the middle: past labels of `chars`
// characters turned by `rotate` degrees.
long name_gap(long chars, double rotate, bool vertical_axis) {
    double rad = std::fabs(rotate) * 3.14159265358979 / 180.0;
    double width = 7.0 * (double) chars;
    long gap;
    if (vertical_axis)
        gap = (long) (std::cos(rad) * width + std::sin(rad) * 12.0 + 14.0);
    else
        gap = (long) (std::sin(rad) * width + std::cos(rad) * 12.0 + 16.0);
    return std::clamp(gap, 20L, 160L);
}

// Name gap of an axis whose name sits in the middle: clear of its labels.
// Axes stay at the edge of the plot rather than crossing at zero.
void place_axis_name(handle axis, bool vertical_axis) {
    object line = get(axis, "axisLine");
    if (line.is_none() || !PyDict_Check(line.ptr())) {
        line = OD();
        axis["axisLine"] = line;
    } else {
        line = to_dict(line);
        axis["axisLine"] = line;
    }
    if (!has(line, "onZero")) line["onZero"] = B(false);
    if (has(axis, "nameGap")) return;
    std::string loc = nb::cast<std::string>(nb::str(get(axis, "nameLocation", S("middle"))));
    if (loc != "middle" && loc != "center") {
        axis["nameGap"] = I(10);
        return;
    }
    long chars = nb::cast<long>(get(axis, "_label_chars", I(4)));
    double rotate = 0.0;
    object al = get(axis, "axisLabel");
    if (!al.is_none() && PyDict_Check(al.ptr()) && !get(al, "rotate").is_none())
        rotate = nb::cast<double>(kit::to_float(get(al, "rotate")));
    axis["nameGap"] = I(name_gap(chars, rotate, vertical_axis));
}

// Rotation of an axis's labels, in degrees.
double label_rotation(handle axis) {
    object al = get(axis, "axisLabel");
    if (al.is_none() || !PyDict_Check(al.ptr()) || get(al, "rotate").is_none()) return 0.0;
    return nb::cast<double>(kit::to_float(get(al, "rotate")));
}

bool labels_shown(handle axis) {
    if (!truthy(get(axis, "show", B(true)))) return false;
    object al = get(axis, "axisLabel");
    return al.is_none() || !PyDict_Check(al.ptr()) || truthy(get(al, "show", B(true)));
}

bool category_axis_of(handle axis) {
    return kit::str_of(get(axis, "type", S("value"))) == "category" && PyList_Check(get(axis, "data").ptr());
}

// Longest label of a category axis, in characters (not capped).
long longest_label(handle axis) {
    long longest = 0;
    for (handle l : nb::borrow<nb::list>(get(axis, "data"))) longest = std::max(longest, (long) nb::len(nb::str(l)));
    return longest;
}

// Long category names take the room of the plot: beside a y axis they are
// shown to 30 characters, standing under an x axis (labels rotated) to a
// third of the chart's height (10 to 20 characters), shortened in the
// middle by the drawing script ("customer_mon…balance_00", which keeps
// what tells similar names apart); the tooltip names the item whole.  The
// axis's label size follows, for the name placed beside it.
constexpr long kSideLabelChars = 30;
constexpr long kStandingLabelChars = 20;

long standing_label_chars(double height_px) {
    return std::clamp((long) std::lround(height_px / 3.0 / 7.0), 10L, kStandingLabelChars);
}

// The height a chart is drawn at, in pixels, when its size says it
// (numbers up to 50 are hundreds of pixels); `fallback` otherwise.
double height_px(handle figsize, double fallback) {
    object h = get(figsize, "height");
    if (h.is_none() || PyBool_Check(h.ptr()) || !(PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()))) return fallback;
    double v = nb::cast<double>(kit::to_float(h));
    if (!std::isfinite(v) || v <= 0) return fallback;
    return v <= 50.0 ? v * 100.0 : v;
}
// Pixels of a line of category labels (12 px text and its spacing), and the
// most a chart grows to (a canvas past it fails to draw): beyond about a
// thousand rows the axis shows every few labels.
constexpr long kLabelRowPx = 18;
constexpr long kMostLabelledHeight = 20000;

void shorten_category_labels(handle axis, bool vertical_axis, double chart_height) {
    if (!category_axis_of(axis)) return;
    long cap = vertical_axis ? kSideLabelChars
                             : (std::fabs(label_rotation(axis)) >= 30.0 ? standing_label_chars(chart_height) : 0);
    if (cap == 0 || longest_label(axis) <= cap) return;
    object al = get(axis, "axisLabel");
    nb::dict label = al.is_none() || !PyDict_Check(al.ptr()) ? nb::dict() : nb::borrow<nb::dict>(to_dict(al));
    label["shorten"] = I(cap);
    axis["axisLabel"] = label;
    axis["_label_chars"] = I(cap);
}

// A margin of the grid: pixels, or a share of the chart's height.
void add_margin(handle v, double& px, double& share, double fallback_share) {
    if (v.is_none()) {
        share += fallback_share;
    } else if (PyUnicode_Check(v.ptr())) {
        std::string t = nb::cast<std::string>(v);
        bool pct = !t.empty() && t.back() == '%';
        if (pct) t.pop_back();
        double d = 0.0;
        try {
            d = std::stod(t);
        } catch (const std::exception&) {
            d = 0.0;
        }
        (pct ? share : px) += pct ? d / 100.0 : d;
    } else if (PyNumber_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        px += nb::cast<double>(kit::to_float(v));
    }
}

// Height in pixels that a chart of one grid needs to give each label of its
// y category axes a line of its own, besides its margins and the labels and
// name of its x axes; 0 for a chart without such an axis.
long labelled_height(const nb::dict& grid, const std::vector<object>& xs, const std::vector<object>& ys) {
    size_t rows = 0;
    for (const object& a : ys)
        if (category_axis_of(a) && labels_shown(a)) rows = std::max(rows, (size_t) nb::len(get(a, "data")));
    if (rows == 0) return 0;
    double px = (double) rows * kLabelRowPx, share = 0.0;
    for (const object& a : xs) {
        if (!truthy(get(a, "show", B(true)))) continue;
        double rad = std::fabs(label_rotation(a)) * 3.14159265358979 / 180.0;
        double chars = (double) nb::cast<long>(get(a, "_label_chars", I(4)));
        if (labels_shown(a)) px += std::sin(rad) * 7.0 * chars + std::cos(rad) * 14.0 + 8.0;
        std::string name = kit::str_of(get(a, "name", S("")));
        std::string loc = kit::str_of(get(a, "nameLocation", S("middle")));
        if (!name.empty() && (loc == "middle" || loc == "center"))
            px += nb::cast<double>(kit::to_float(get(a, "nameGap", I(20)))) + 10.0;
    }
    add_margin(get(grid, "top"), px, share, 0.1);
    add_margin(get(grid, "bottom"), px, share, 0.1);
    share = std::min(share, 0.6);
    return std::min((long) std::ceil(px / (1.0 - share)), kMostLabelledHeight);
}

object title_dict(handle self) {
    object t = nb::getattr(self, "title", nb::none());
    if (t.is_none()) return OD({{"text", S("")}, {"left", S("center")}});
    return t;
}

bool title_shown(handle self) {
    object t = nb::getattr(self, "title", nb::none());
    return !t.is_none() && PyDict_Check(t.ptr()) && nb::len(nb::str(get(t, "text", S("")))) > 0;
}

nb::dict common_entries(handle self) {
    nb::dict d;
    d["chart_id"] = attr(self, "chart_id");
    d["figsize"] = plain(attr(self, "figsize"));
    d["auto_size"] = B(!truthy(attr(self, "_figsize_set")));
    d["style"] = nb::dict();
    object title = plain(title_dict(self));
    d["title"] = title;
    d["tooltip"] = plain(attr(self, "tooltip"));
    return d;
}

void finish_entries(handle self, nb::dict& d, const SeriesNames& names, nb::list extra_graphic = nb::list()) {
    object legend = nb::getattr(self, "legend", nb::none());
    nb::list graphic = as_list(plain(nb::getattr(self, "graphic", nb::list())));
    for (handle g : extra_graphic) graphic.append(g);
    if (!legend.is_none()) {
        d["legend"] = plain(legend);
        nb::dict ld0 = nb::borrow<nb::dict>(d["legend"]);
        if (!has(ld0, "data")) ld0["data"] = names.get();
        object lt = get(legend, "_title");
        if (!lt.is_none()) {
            // The legend's title: a text just above the legend.
            nb::dict style;
            style["text"] = lt;
            style["fontWeight"] = S("bold");
            style["fill"] = S("#333");
            nb::dict g;
            g["type"] = S("text");
            g["right"] = I(10);
            g["top"] = S("12%");
            g["style"] = style;
            graphic.append(g);
            nb::dict ld = nb::borrow<nb::dict>(d["legend"]);
            if (nb::cast<std::string>(nb::str(get(ld, "top", S("")))) == "middle") ld["top"] = S("17%");
        }
    }
    if (nb::len(graphic)) d["graphic"] = graphic;
    object tb = nb::getattr(self, "toolbox", nb::none());
    if (!tb.is_none()) d["toolbox"] = plain(tb);
    object ev = nb::getattr(self, "event", nb::none());
    if (!ev.is_none()) d["event"] = plain(ev);
}

object render_plain_chart(handle self, bool final = false);
object render_3d(handle self);

// A value axis whose range the chart lets ECharts choose still shows every
// marked line drawn against it (a threshold above every segment's score):
// such an axis gets a range over its series' values and the lines, on round
// ends.  Works on rendered options (plain dicts), single charts and layouts.
double finite_or_nan(handle v) {
    if (v.is_none() || PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()))) return NAN;
    double d = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyLong_AsDouble(v.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return NAN;
    }
    return std::isfinite(d) ? d : NAN;
}

// Dict keys read once per point of a series: made once.
PyObject* key(const char* text) {
    PyObject* k = PyUnicode_InternFromString(text);
    if (!k) throw nb::python_error();
    return k;
}

// d[k] (borrowed), None when missing or d is not a dict; `k` an interned key.
handle item_of(handle d, PyObject* k) {
    PyObject* v = PyDict_Check(d.ptr()) ? PyDict_GetItem(d.ptr(), k) : nullptr;
    return v ? handle(v) : handle(Py_None);
}

void fit_axes_to_marked_lines(nb::dict& d) {
    static PyObject* const k_series = key("series");
    static PyObject* const k_markline = key("markLine");
    static PyObject* const k_data = key("data");
    static PyObject* const k_value = key("value");
    static PyObject* const k_type = key("type");
    static PyObject* const k_dims[2] = {key("xAxis"), key("yAxis")};
    static PyObject* const k_index[2] = {key("xAxisIndex"), key("yAxisIndex")};
    handle series = item_of(d, k_series);
    if (!PyList_Check(series.ptr())) return;
    auto axis_of = [&](handle s, int dim) -> long {
        handle i = item_of(s, k_index[dim]);
        return PyLong_Check(i.ptr()) ? nb::cast<long>(i) : 0;
    };
    for (int dim = 0; dim < 2; ++dim) {
        object axes = nb::borrow(item_of(d, k_dims[dim]));
        if (!PyList_Check(axes.ptr())) continue;
        size_t n_axes = nb::len(axes);
        std::vector<double> lo(n_axes, INFINITY), hi(n_axes, -INFINITY), line_lo(n_axes, INFINITY),
            line_hi(n_axes, -INFINITY);
        // The marked lines first: only an axis with a line may need a range,
        // and only its series' values are read then.
        for (handle s : nb::borrow<nb::list>(series)) {
            if (!PyDict_Check(s.ptr())) continue;
            long ai = axis_of(s, dim);
            if (ai < 0 || (size_t) ai >= n_axes) continue;
            handle ml = item_of(s, k_markline);
            handle items = item_of(ml, k_data);
            if (!PyList_Check(items.ptr())) continue;
            for (handle item : nb::borrow<nb::list>(items)) {
                if (!PyDict_Check(item.ptr())) continue;
                double v = finite_or_nan(item_of(item, k_dims[dim]));
                if (std::isnan(v)) continue;
                line_lo[ai] = std::min(line_lo[ai], v);
                line_hi[ai] = std::max(line_hi[ai], v);
            }
        }
        std::vector<char> open(n_axes, 0);
        bool any_open = false;
        for (size_t ai = 0; ai < n_axes; ++ai) {
            if (!(line_lo[ai] <= line_hi[ai])) continue;
            handle axis = axes[ai];
            if (!PyDict_Check(axis.ptr()) || has(axis, "min") || has(axis, "max")) continue;
            if (kit::str_of(get(axis, "type", S("value"))) != "value") continue;
            open[ai] = 1;
            any_open = true;
        }
        if (!any_open) continue;
        for (handle s : nb::borrow<nb::list>(series)) {
            if (!PyDict_Check(s.ptr())) continue;
            long ai = axis_of(s, dim);
            if (ai < 0 || (size_t) ai >= n_axes || !open[ai]) continue;
            // Values that reach past the lines on both sides settle it: the
            // axis keeps its own range whatever the other values are.
            if (lo[ai] <= line_lo[ai] && hi[ai] >= line_hi[ai]) continue;
            // The series' values along this dimension: [x, y] pairs, or one
            // value per item along the axis that is not the category axis.
            long other = axis_of(s, 1 - dim);
            handle other_axes = item_of(d, k_dims[1 - dim]);
            bool other_is_category = PyList_Check(other_axes.ptr()) && other >= 0 &&
                                     other < (long) PyList_GET_SIZE(other_axes.ptr()) &&
                                     kit::str_of(get(PyList_GET_ITEM(other_axes.ptr(), other), "type", S("value"))) ==
                                         "category";
            handle data = item_of(s, k_data);
            if (!PyList_Check(data.ptr())) continue;
            double a = lo[ai], b = hi[ai];
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(data.ptr()); ++j) {
                handle item = PyList_GET_ITEM(data.ptr(), j);
                handle v = PyDict_Check(item.ptr()) ? item_of(item, k_value) : item;
                double x = NAN;
                if (PyList_Check(v.ptr())) {
                    if (PyList_GET_SIZE(v.ptr()) >= 2) x = finite_or_nan(PyList_GET_ITEM(v.ptr(), dim));
                } else if (other_is_category) {
                    x = finite_or_nan(v);
                }
                if (std::isnan(x)) continue;
                a = std::min(a, x);
                b = std::max(b, x);
                if (a <= line_lo[ai] && b >= line_hi[ai]) break;
            }
            lo[ai] = a;
            hi[ai] = b;
        }
        for (size_t ai = 0; ai < n_axes; ++ai) {
            if (!open[ai] || !(lo[ai] <= hi[ai])) continue;
            handle axis = axes[ai];
            // An axis that is not scaled reaches zero of itself: a line
            // between zero and the values is already shown.
            if (!truthy(get(axis, "scale", B(false)))) {
                lo[ai] = std::min(lo[ai], 0.0);
                hi[ai] = std::max(hi[ai], 0.0);
            }
            if (line_lo[ai] >= lo[ai] && line_hi[ai] <= hi[ai]) continue;
            double a = std::min(lo[ai], line_lo[ai]), b = std::max(hi[ai], line_hi[ai]);
            double pad = (b - a) * 0.05;
            if (line_hi[ai] > hi[ai]) b += pad;
            if (line_lo[ai] < lo[ai]) a -= pad;
            nice_range(a, b);
            axis["min"] = F(a);
            axis["max"] = F(b);
            // The ticks of the wider range may be longer than the values':
            // a name beside them moves clear.
            object gap = get(axis, "nameGap");
            std::string loc = kit::str_of(get(axis, "nameLocation", S("middle")));
            if (PyLong_Check(gap.ptr()) && (loc == "middle" || loc == "center")) {
                object al = get(axis, "axisLabel");
                double rotate = !al.is_none() && PyDict_Check(al.ptr()) && !get(al, "rotate").is_none()
                                    ? nb::cast<double>(kit::to_float(get(al, "rotate")))
                                    : 0.0;
                long wanted = name_gap(value_label_chars(a, b), rotate, dim == 1);
                if (wanted > nb::cast<long>(gap)) axis["nameGap"] = I(wanted);
            }
        }
    }
}

// The grid of a chart alone: margins clear of the title, legend and colour
// bar.  A chart of category rows (bars or cells named beside the y axis)
// grows with its rows: its margins are pixels, as many as at the default
// height.  Labels standing under an x axis without a name need little room
// below them.
nb::dict default_grid(handle self, const nb::dict& d, const std::vector<object>& xs, const std::vector<object>& ys) {
    nb::dict g;
    bool side = has_visible(d, "legend") || (!get(d, "visualMap").is_none() && truthy(get(get(d, "visualMap"), "show", B(true))));
    bool rows = false, standing = false, x_named = false;
    for (const object& a : ys) rows = rows || (category_axis_of(a) && labels_shown(a));
    for (const object& a : xs) {
        if (!truthy(get(a, "show", B(true)))) continue;
        standing = standing || (labels_shown(a) && std::fabs(label_rotation(a)) >= 30.0);
        x_named = x_named || !kit::str_of(get(a, "name", S(""))).empty();
    }
    g["left"] = S("6%");
    g["right"] = S(side ? "18%" : "6%");
    if (rows) {
        g["top"] = I(title_shown(self) ? 60 : 40);
        g["bottom"] = I(x_named ? 48 : 24);
    } else {
        g["top"] = S(title_shown(self) ? "15%" : "10%");
        g["bottom"] = S(standing && !x_named ? "4%" : "12%");
    }
    g["containLabel"] = B(true);
    return g;
}

// `final`: the caller drops the chart after this render (see render_final),
// so its series move into the options instead of being copied.
object render_plain_chart(handle self, bool final) {
    std::string kind = nb::cast<std::string>(attr(self, "kind"));
    if (kind == "scatter3D") return render_3d(self);
    nb::dict d = common_entries(self);
    object vm = nb::getattr(self, "visualMap", nb::none());
    d["visualMap"] = vm.is_none() ? object(nb::none()) : plain(vm);
    object legend = nb::getattr(self, "legend", nb::none());
    if (!legend.is_none()) d["legend"] = plain(legend);
    std::vector<object> x_axes, y_axes;
    double drawn_height = height_px(attr(self, "figsize"), 400.0);
    for (handle a : axis_list(self, "xAxis")) {
        object a2 = R.option_dict(a);
        shorten_category_labels(a2, false, drawn_height);
        place_axis_name(a2, false);
        x_axes.push_back(a2);
    }
    for (handle a : axis_list(self, "yAxis")) {
        object a2 = R.option_dict(a);
        shorten_category_labels(a2, true, drawn_height);
        place_axis_name(a2, true);
        y_axes.push_back(a2);
    }
    nb::dict grid = default_grid(self, d, x_axes, y_axes);
    object own = plain(attr(self, "grid"));
    for (auto kv : nb::borrow<nb::dict>(own)) grid[kv.first] = kv.second;
    d["grid"] = grid;
    if (!d["visualMap"].is_none()) {
        nb::dict v = nb::borrow<nb::dict>(d["visualMap"]);
        if (nb::cast<std::string>(nb::str(get(v, "top", S("")))) == "middle") v["top"] = get(grid, "top");
    }
    long labelled = labelled_height(grid, x_axes, y_axes);
    nb::list xs, ys;
    for (const object& a : x_axes) xs.append(plain(a));
    for (const object& a : y_axes) ys.append(plain(a));
    d["xAxis"] = xs;
    d["yAxis"] = ys;
    SeriesNames names;
    object series = attr(self, "series");
    if (final) {
        // The chart keeps an empty list; what it held is ours alone unless
        // someone else holds it too (plain_taken copies what others reach).
        if (!legend.is_none()) names = SeriesNames::read_now(series);
        set_attr(self, "series", nb::list());
        d["series"] = plain_taken(series);
    } else {
        names = SeriesNames::of(series);
        d["series"] = plain(series);
    }
    fit_axes_to_marked_lines(d);
    // Each label of a vertical category axis gets its line (28 pairs of an
    // H-statistic, hundreds of effects of a one-hot table all readable): a
    // chart of the default size grows to it, and every chart says the height
    // it needs ("min_height"), which the drawing area and the report give it
    // whatever size a panel sets.
    if (labelled > 0) {
        d["min_height"] = I(labelled);
        nb::dict fs = nb::borrow<nb::dict>(d["figsize"]);
        object h = get(fs, "height");
        if (!truthy(attr(self, "_figsize_set")) && PyLong_Check(h.ptr()) && nb::cast<long>(h) < labelled)
            fs["height"] = I(labelled);
    }
    finish_entries(self, d, names);
    return d;
}

object render_3d(handle self) {
    nb::dict d = common_entries(self);
    object grid3d = attr(self, "grid");
    core::View3D view;
    view.box[0] = nb::cast<double>(kit::to_float(get(grid3d, "boxWidth", I(100))));
    view.box[1] = nb::cast<double>(kit::to_float(get(grid3d, "boxDepth", I(100))));
    view.box[2] = nb::cast<double>(kit::to_float(get(grid3d, "boxHeight", I(100))));
    object vc = get(grid3d, "viewControl");
    if (!vc.is_none() && PyDict_Check(vc.ptr())) {
        view.alpha = nb::cast<double>(kit::to_float(get(vc, "alpha", I(20))));
        view.beta = nb::cast<double>(kit::to_float(get(vc, "beta", I(40))));
    }
    nb::list series = as_list(attr(self, "series"));
    const char* axes[3] = {"xAxis", "yAxis", "zAxis"};
    nb::list names;
    object categories[3] = {nb::none(), nb::none(), nb::none()};
    for (int k = 0; k < 3; ++k) {
        // Range of each coordinate over all series, unless the axis has one.
        double lo = INFINITY, hi = -INFINITY;
        for (handle s : series) {
            object xyz = get(s, "_xyz");
            if (xyz.is_none()) continue;
            auto col = kit::column<double>(np_attr("ascontiguousarray")(xyz.attr("T").attr("__getitem__")(I(k))));
            core::Range r = core::finite_range(col.data, col.size);
            if (r.count) {
                lo = std::min(lo, r.lo);
                hi = std::max(hi, r.hi);
            }
        }
        object axis = axis_at(self, axes[k], nb::int_(0));
        object cats = get(axis, "data");
        if (PyList_Check(cats.ptr()) && nb::len(cats) > 0) {
            categories[k] = cats;
            lo = -0.5;
            hi = (double) nb::len(cats) - 0.5;
        }
        if (!get(axis, "min").is_none()) lo = nb::cast<double>(kit::to_float(get(axis, "min")));
        if (!get(axis, "max").is_none()) hi = nb::cast<double>(kit::to_float(get(axis, "max")));
        if (!std::isfinite(lo) || !std::isfinite(hi)) {
            lo = 0.0;
            hi = 1.0;
        }
        if (!(hi > lo)) {
            lo -= 0.5;
            hi += 0.5;
        }
        view.lo[k] = lo;
        view.hi[k] = hi;
        names.append(nb::str(get(axis, "name", S(""))));
    }
    nb::list out_series;
    nb::list visible_idx;
    double extent = 0.0;
    for (handle s : series) {
        object xyz = get(s, "_xyz");
        if (xyz.is_none()) continue;
        auto m = kit::matrix<double>(np_attr("ascontiguousarray")(xyz, nb::arg("dtype") = "float64"));
        size_t n = m.rows;
        std::vector<double> xs(n), ys(n), zs(n), px(n), py(n);
        for (size_t i = 0; i < n; ++i) {
            xs[i] = m.data[i * 3];
            ys[i] = m.data[i * 3 + 1];
            zs[i] = m.data[i * 3 + 2];
        }
        {
            kit::nogil release;
            core::project3d(view, xs.data(), ys.data(), zs.data(), n, px.data(), py.data());
        }
        object colours = get(s, "_c");
        std::vector<double> cv;
        if (!colours.is_none()) {
            auto cc = kit::column<double>(colours);
            cv.assign(cc.data, cc.data + cc.size);
        }
        PyObject* data = PyList_New((Py_ssize_t) n);
        object hold = nb::steal(data);
        for (size_t i = 0; i < n; ++i) {
            if (std::isfinite(px[i])) extent = std::max(extent, std::max(std::fabs(px[i]), std::fabs(py[i])));
            nb::list p;
            p.append(F(px[i]));
            p.append(F(py[i]));
            const double coord[3] = {xs[i], ys[i], zs[i]};
            for (int k = 0; k < 3; ++k) {
                // The tooltip shows a category by its name.
                double code = coord[k];
                if (!categories[k].is_none() && std::isfinite(code) && code >= 0 &&
                    (size_t) code < nb::len(categories[k]))
                    p.append(categories[k][(size_t) code]);
                else
                    p.append(F(code));
            }
            if (!cv.empty()) p.append(F(cv[i]));
            PyList_SET_ITEM(data, (Py_ssize_t) i, p.release().ptr());
        }
        nb::list dims;
        dims.append(S("px"));
        dims.append(S("py"));
        for (handle nm : names) dims.append(nm);
        nb::list tip;
        tip.append(I(2));
        tip.append(I(3));
        tip.append(I(4));
        if (!cv.empty()) {
            object vm = nb::getattr(self, "visualMap", nb::none());
            object t = vm.is_none() ? object(nb::none()) : get(vm, "_title");
            dims.append(t.is_none() ? object(S("colour")) : object(nb::str(t)));
            tip.append(I(5));
        }
        nb::dict encode;
        encode["x"] = I(0);
        encode["y"] = I(1);
        encode["tooltip"] = tip;
        nb::dict o;
        o["type"] = S("scatter");
        o["name"] = get(s, "name", S(""));
        o["data"] = hold;
        o["dimensions"] = dims;
        o["encode"] = encode;
        o["symbolSize"] = get(s, "symbolSize", I(6));
        for (auto kv : nb::borrow<nb::dict>(plain(s)))
            if (!has(o, nb::cast<std::string>(nb::str(kv.first)).c_str()) &&
                nb::cast<std::string>(nb::str(kv.first)) != "type")
                o[kv.first] = kv.second;
        visible_idx.append(I((long) nb::len(out_series)));
        out_series.append(o);
    }
    // The box: its 12 edges, tick labels on three edges and the axis names.
    double cx[8], cy[8], cz[8], qx[8], qy[8];
    for (int k = 0; k < 8; ++k) {
        cx[k] = (k & 1) ? view.hi[0] : view.lo[0];
        cy[k] = (k & 2) ? view.hi[1] : view.lo[1];
        cz[k] = (k & 4) ? view.hi[2] : view.lo[2];
    }
    core::project3d(view, cx, cy, cz, 8, qx, qy);
    for (int k = 0; k < 8; ++k) extent = std::max(extent, std::max(std::fabs(qx[k]), std::fabs(qy[k])));
    nb::list edges;
    for (int a = 0; a < 8; ++a)
        for (int b = a + 1; b < 8; ++b) {
            int diff = a ^ b;
            if (diff != 1 && diff != 2 && diff != 4) continue;
            nb::list c1, c2, coords;
            c1.append(F(qx[a]));
            c1.append(F(qy[a]));
            c2.append(F(qx[b]));
            c2.append(F(qy[b]));
            coords.append(c1);
            coords.append(c2);
            nb::dict e;
            e["coords"] = coords;
            edges.append(e);
        }
    nb::dict edge_series;
    edge_series["type"] = S("lines");
    edge_series["name"] = S("");
    edge_series["coordinateSystem"] = S("cartesian2d");
    edge_series["silent"] = B(true);
    edge_series["data"] = edges;
    nb::dict ls;
    ls["color"] = S("#aaaaaa");
    ls["width"] = I(1);
    edge_series["lineStyle"] = ls;
    nb::dict no_tip;
    no_tip["show"] = B(false);
    edge_series["tooltip"] = no_tip;
    nb::list labels;
    // Ticks on three edges of the box's outline (as the default view shows
    // it): x along the front edge (y low, z low), y along the front-left
    // edge (x low, z low), z along the left vertical edge (x low, y high).
    // Each edge's texts stand outside the box, across the edge away from the
    // box's centre (which the projection puts at the origin): the tick
    // labels just beyond it, written away from it, the axis name beyond
    // them.  A corner that two edges share is labelled by x or z, not by y.
    auto across = [](double ax, double ay, double bx, double by, double& ux, double& uy) {
        double dx = bx - ax, dy = by - ay, len = std::hypot(dx, dy);
        double mx = 0.5 * (ax + bx), my = 0.5 * (ay + by);
        if (len > 0) {
            ux = -dy / len;
            uy = dx / len;
            if (ux * mx + uy * my < 0) {
                ux = -ux;
                uy = -uy;
            }
        }
        if (!(len > 0) || std::fabs(ux * mx + uy * my) < 1e-9 * std::hypot(mx, my)) {
            double r = std::hypot(mx, my);
            ux = r > 0 ? mx / r : 0.0;
            uy = r > 0 ? my / r : -1.0;
        }
    };
    auto placed = [](double ux, double uy, double distance) {
        nb::dict lab;
        nb::list offset;
        offset.append(F(ux * distance));
        offset.append(F(-uy * distance));  // screen pixels run downwards
        lab["position"] = S("inside");
        lab["offset"] = offset;
        lab["align"] = S(ux > 0.38 ? "left" : ux < -0.38 ? "right" : "center");
        lab["verticalAlign"] = S(uy > 0.38 ? "bottom" : uy < -0.38 ? "top" : "middle");
        return lab;
    };
    for (int k = 0; k < 3; ++k) {
        // Five even ticks, or one per category (every few on a crowded axis).
        bool by_category = !categories[k].is_none();
        size_t n_cat = by_category ? nb::len(categories[k]) : 0;
        size_t cat_step = n_cat > 12 ? (n_cat + 11) / 12 : 1;
        const int ticks = by_category ? (int) ((n_cat + cat_step - 1) / cat_step) : 5;
        std::vector<double> vals(ticks), tx(ticks), ty(ticks), tz(ticks), sx(ticks), sy(ticks);
        for (int t = 0; t < ticks; ++t) {
            double v = by_category ? (double) ((size_t) t * cat_step)
                                   : view.lo[k] + (view.hi[k] - view.lo[k]) * t / (ticks - 1);
            vals[t] = v;
            tx[t] = k == 0 ? v : view.lo[0];
            ty[t] = k == 1 ? v : (k == 0 ? view.lo[1] : view.hi[1]);
            tz[t] = k == 2 ? v : view.lo[2];
        }
        core::project3d(view, tx.data(), ty.data(), tz.data(), ticks, sx.data(), sy.data());
        // The edge from its low end to its high end.
        std::vector<double> ex = {k == 0 ? view.lo[0] : tx[0], k == 0 ? view.hi[0] : tx[0]};
        std::vector<double> ey = {k == 1 ? view.lo[1] : ty[0], k == 1 ? view.hi[1] : ty[0]};
        std::vector<double> ez = {k == 2 ? view.lo[2] : tz[0], k == 2 ? view.hi[2] : tz[0]};
        double qx2[2], qy2[2], ux = 0.0, uy = -1.0;
        core::project3d(view, ex.data(), ey.data(), ez.data(), 2, qx2, qy2);
        across(qx2[0], qy2[0], qx2[1], qy2[1], ux, uy);
        int digits = core::round_digits(vals.data(), ticks);
        char buf[64];
        long widest = 1;
        for (int t = 0; t < ticks; ++t) {
            std::snprintf(buf, sizeof buf, "%.*f", digits, vals[t]);
            object text = by_category ? object(nb::str(categories[k][(size_t) t * cat_step])) : object(nb::str(buf));
            widest = std::max(widest, (long) nb::len(text));
            // y's low end is x's low end, its high end z's low end.
            if (k == 1 && (t == 0 || t == ticks - 1)) continue;
            nb::dict item;
            nb::list v;
            v.append(F(sx[t]));
            v.append(F(sy[t]));
            item["value"] = v;
            item["name"] = text;
            item["label"] = placed(ux, uy, 6.0);
            labels.append(item);
        }
        // The name beyond the tick labels (past their width sideways, their
        // height up or down): across the middle of a floor edge, above the
        // top of the vertical one; a long name is shortened in the middle.
        nb::str name = nb::str(names[k]);
        if ((long) nb::len(name) > kSideLabelChars) {
            long head = kSideLabelChars / 2, tail = kSideLabelChars - 1 - head;
            name = nb::str(name.attr("__getitem__")(nb::slice(nb::none(), nb::int_(head), nb::none())) + nb::str("\u2026") +
                           name.attr("__getitem__")(nb::slice(nb::int_(-tail), nb::none(), nb::none())));
        }
        double nx = k == 2 ? qx2[1] : 0.5 * (qx2[0] + qx2[1]), ny = k == 2 ? qy2[1] : 0.5 * (qy2[0] + qy2[1]);
        double wx = k == 2 ? 0.0 : ux, wy = k == 2 ? 1.0 : uy;
        double beyond = k == 2 ? 16.0
                               : 14.0 + std::fabs(wx) * 6.5 * (double) std::min(widest, kSideLabelChars) +
                                     std::fabs(wy) * 14.0;
        nb::dict item;
        nb::list v;
        v.append(F(nx));
        v.append(F(ny));
        item["value"] = v;
        item["name"] = name;
        nb::dict lab = placed(wx, wy, beyond);
        if (k != 2) lab["align"] = S("center");
        lab["fontWeight"] = S("bold");
        item["label"] = lab;
        labels.append(item);
    }
    nb::dict label_series;
    label_series["type"] = S("scatter");
    label_series["name"] = S("");
    label_series["symbolSize"] = I(0);
    label_series["silent"] = B(true);
    label_series["data"] = labels;
    nb::dict lab;
    lab["show"] = B(true);
    lab["formatter"] = S("{b}");
    lab["color"] = S("#666");
    lab["fontSize"] = I(10);
    label_series["label"] = lab;
    label_series["tooltip"] = no_tip;
    out_series.append(edge_series);
    out_series.append(label_series);
    double lim = extent > 0 ? extent * 1.3 : 1.0;
    nb::list xs, ys;
    for (int k = 0; k < 2; ++k) {
        nb::dict a;
        a["type"] = S("value");
        a["show"] = B(false);
        a["min"] = F(-lim);
        a["max"] = F(lim);
        (k == 0 ? xs : ys).append(a);
    }
    d["xAxis"] = xs;
    d["yAxis"] = ys;
    d["series"] = out_series;
    object vm = nb::getattr(self, "visualMap", nb::none());
    d["visualMap"] = vm.is_none() ? object(nb::none()) : plain(vm);
    nb::dict g3 = nb::borrow<nb::dict>(plain(grid3d));
    d["grid3D"] = g3;
    nb::dict grid;
    for (const char* key : {"top", "left", "right", "bottom"})
        if (has(g3, key)) grid[key] = get(g3, key);
    grid["containLabel"] = B(false);
    d["grid"] = grid;
    if (!d["visualMap"].is_none()) {
        nb::dict v = nb::borrow<nb::dict>(d["visualMap"]);
        if (nb::cast<std::string>(nb::str(get(v, "top", S("")))) == "middle") v["top"] = get(grid, "top", S("10%"));
    }
    finish_entries(self, d, SeriesNames::of(attr(self, "series")));
    return d;
}

// Percent value of "12%" (or a number taken as percent).
double percent_of(handle v, double fallback) {
    if (v.is_none()) return fallback;
    if (PyUnicode_Check(v.ptr())) {
        std::string s = nb::cast<std::string>(v);
        if (!s.empty() && s.back() == '%') s.pop_back();
        try {
            return std::stod(s);
        } catch (const std::exception&) {
            return fallback;
        }
    }
    return nb::cast<double>(kit::to_float(v));
}

std::string pct(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g%%", v);
    return buf;
}

bool same_span(handle a, handle b) {
    return nb::cast<double>(kit::to_float(a[0])) == nb::cast<double>(kit::to_float(b[0])) &&
           nb::cast<double>(kit::to_float(a[1])) == nb::cast<double>(kit::to_float(b[1]));
}

bool share_mode(handle v, const char* group) {
    if (v.is_none()) return false;
    if (PyBool_Check(v.ptr())) return truthy(v);
    std::string s = nb::cast<std::string>(nb::str(v));
    return s == "all" || s == group;
}

// Pixels a chart drawn at the left edge of a layout needs left of its plot:
// its y axis labels and name, and the first label of its x axis (which a
// rotation swings to the left).  Read from the chart's own axes (their label
// sizes) and its rendered axes (names, gaps, rotation, visibility).
double left_room_px(handle child, handle rendered) {
    auto label_chars = [&](const char* which, size_t k) -> long {
        object own = nb::getattr(child, which, nb::none());
        if (own.is_none() || !PyList_Check(own.ptr()) || k >= nb::len(own)) return 4;
        return nb::cast<long>(get(own[k], "_label_chars", I(4)));
    };
    auto labels_shown = [](handle axis) {
        object al = get(axis, "axisLabel");
        return al.is_none() || !PyDict_Check(al.ptr()) || truthy(get(al, "show", B(true)));
    };
    double room = 0.0;
    size_t k = 0;
    for (handle a : as_list(rendered["yAxis"])) {
        size_t idx = k++;
        if (!truthy(get(a, "show", B(true)))) continue;
        if (kit::str_of(get(a, "position", S("left"))) == "right") continue;
        double labels = labels_shown(a) ? 7.0 * (double) label_chars("yAxis", idx) + 8.0 : 0.0;
        double need = labels;
        std::string loc = kit::str_of(get(a, "nameLocation", S("middle")));
        object axis_name = get(a, "name", S(""));
        if (!axis_name.is_none() && !kit::str_of(axis_name).empty() && (loc == "middle" || loc == "center")) {
            object gap = get(a, "nameGap", I(20));
            double g = PyNumber_Check(gap.ptr()) ? nb::cast<double>(kit::to_float(gap)) : 20.0;
            need = std::max(labels, g + 16.0);
        }
        room = std::max(room, need);
    }
    k = 0;
    for (handle a : as_list(rendered["xAxis"])) {
        size_t idx = k++;
        if (!truthy(get(a, "show", B(true))) || !labels_shown(a)) continue;
        double rotate = 0.0;
        object al = get(a, "axisLabel");
        if (!al.is_none() && PyDict_Check(al.ptr()) && !get(al, "rotate").is_none())
            rotate = nb::cast<double>(kit::to_float(get(al, "rotate")));
        double chars = (double) label_chars("xAxis", idx);
        object data = get(a, "data");
        if (PyList_Check(data.ptr()) && nb::len(data) > 0) chars = (double) kit::str_of(data[0]).size();
        if (!al.is_none() && PyDict_Check(al.ptr()) && PyLong_Check(get(al, "shorten").ptr()))
            chars = std::min(chars, (double) nb::cast<long>(get(al, "shorten")));
        double rad = std::fabs(rotate) * 3.14159265358979 / 180.0;
        // A rotated label ends at its tick: it reaches left by its length.
        double reach = rotate > 0.0 ? 6.5 * chars * std::cos(rad) : 3.5 * chars;
        room = std::max(room, reach);
    }
    return std::max(room + 10.0, 30.0);
}

bool plain_chart_type(handle chart) {
    PyObject* t = (PyObject*) Py_TYPE(chart.ptr());
    return t == R.chart_cls.ptr() || t == R.figure_cls.ptr();
}

// The series of all charts of a layout, for its legend.
nb::list child_series_of(const nb::list& charts) {
    nb::list out;
    for (handle ch : charts)
        for (handle s : as_list(nb::getattr(ch, "series", nb::list()))) out.append(s);
    return out;
}

// `final`: the caller drops the layout and its charts after this render (see
// render_final); charts of the package's own types then give their series up
// to the options.
object render_subplots(handle self, bool final = false) {
    nb::list charts = as_list(attr(self, "charts"));
    size_t n = nb::len(charts);
    for (handle ch : charts)
        if (!plain_chart_type(ch)) final = false;
    // Read before the charts give their series up.
    SeriesNames names;
    if (final) names = SeriesNames::read_now(child_series_of(charts));
    nb::list grid_spec = to_list(attr(self, "subplots_grid"));
    if (nb::len(grid_spec) != 2) kit::raise(PyExc_ValueError, "subplots_grid must hold two numbers");
    double gx = nb::cast<double>(kit::to_float(grid_spec[0])), gy = nb::cast<double>(kit::to_float(grid_spec[1]));
    object positions = attr(self, "subplots_position");
    nb::list pos;
    if (positions.is_none()) {
        // Row by row over the cells of the grid.
        long across = std::max(1L, (long) gx);
        for (size_t i = 0; i < n; ++i) {
            long cxi = (long) i % across, cyi = (long) i / across;
            nb::list a, b, p;
            a.append(F((double) cxi));
            a.append(F((double) cxi + 1));
            b.append(F((double) cyi));
            b.append(F((double) cyi + 1));
            p.append(a);
            p.append(b);
            pos.append(p);
        }
    } else {
        pos = to_list(positions);
        if (nb::len(pos) != n) kit::raise(PyExc_ValueError, "SubPlots: subplots_position needs one position per chart");
    }
    nb::dict d = common_entries(self);
    object frame = attr(self, "grid");
    nb::list rendered;
    bool named_y = false, colour_scale = !nb::getattr(self, "visualMap", nb::none()).is_none();
    for (size_t i = 0; i < n; ++i) {
        object cd = final ? render_plain_chart(charts[i], true) : object(nb::borrow(charts[i]).attr("render")());
        rendered.append(cd);
        for (handle a : as_list(cd["yAxis"]))
            if (truthy(get(a, "show", B(true))) && nb::len(nb::str(get(a, "name", S("")))) > 0) named_y = true;
        if (!cd["visualMap"].is_none()) colour_scale = true;
    }
    // Margins of the whole layout: room for axis names on the left and for
    // a colour scale on the right.
    double L = percent_of(get(frame, "left"), named_y ? 12.0 : 8.0);
    // Without a left margin of the caller's, cells at the left edge get one in
    // pixels, room for their labels and axis names at any drawn width.
    bool left_in_px = get(frame, "left").is_none();
    double left_px = 0.0;
    if (left_in_px)
        for (size_t i = 0; i < n; ++i) {
            object p = pos[i];
            if (nb::cast<double>(kit::to_float(p[0][0])) == 0.0)
                left_px = std::max(left_px, left_room_px(charts[i], rendered[i]));
        }
    double Rr = percent_of(get(frame, "right"), colour_scale ? 14.0 : 8.0);
    double T = percent_of(get(frame, "top"), title_shown(self) ? 12.0 : 8.0), Bm = percent_of(get(frame, "bottom"), 10.0);
    bool contain = truthy(get(frame, "containLabel", B(false)));
    double fw = 100.0 - L - Rr, fh = 100.0 - T - Bm;
    long labelled = 0;
    nb::list grids, xs, ys, series, graphic;
    object vm_out = nb::none();
    bool legend_any = false;
    bool all_axis = true;
    object composite_precision = get(attr(self, "tooltip"), "precision", I(4));
    object sharex = attr(self, "sharex"), sharey = attr(self, "sharey");
    for (size_t i = 0; i < n; ++i) {
        object child = charts[i];
        object cd = rendered[i];
        object p = pos[i];
        double x0 = nb::cast<double>(kit::to_float(p[0][0])), x1 = nb::cast<double>(kit::to_float(p[0][1]));
        double y0 = nb::cast<double>(kit::to_float(p[1][0])), y1 = nb::cast<double>(kit::to_float(p[1][1]));
        nb::dict g;
        if (left_in_px && x0 == 0.0) {
            g["left"] = I(std::lround(left_px));
            g["right"] = nb::str(pct(100.0 - (L + x1 / gx * fw)).c_str());
        } else {
            g["left"] = nb::str(pct(L + x0 / gx * fw).c_str());
            g["width"] = nb::str(pct((x1 - x0) / gx * fw).c_str());
        }
        g["top"] = nb::str(pct(T + y0 / gy * fh).c_str());
        g["height"] = nb::str(pct((y1 - y0) / gy * fh).c_str());
        g["containLabel"] = B(contain);
        // A cell of category rows needs a line per label: the layout is as
        // high as its densest cell asks.
        double share = (y1 - y0) / gy * fh / 100.0;
        for (handle a : as_list(cd["yAxis"]))
            if (share > 0.0 && category_axis_of(a) && labels_shown(a))
                labelled = std::max(labelled, std::min(kMostLabelledHeight,
                                                       (long) std::ceil((double) nb::len(get(a, "data")) * kLabelRowPx / share)));
        size_t gi = nb::len(grids);
        grids.append(g);
        size_t xoff = nb::len(xs), yoff = nb::len(ys), soff = nb::len(series);
        // Shared axes: a chart that is not the first of its row (column)
        // keeps its y (x) axis but shows no labels or name there.
        bool hide_y = false, hide_x = false;
        for (size_t j = 0; j < i; ++j) {
            if (share_mode(sharey, "row") && same_span(pos[j][1], p[1])) hide_y = true;
            if (share_mode(sharex, "col") && same_span(pos[j][0], p[0])) hide_x = true;
        }
        for (handle a : as_list(cd["xAxis"])) {
            a["gridIndex"] = I((long) gi);
            if (hide_x) {
                a["name"] = S("");
                sub(a, "axisLabel")["show"] = B(false);
            }
            xs.append(a);
        }
        for (handle a : as_list(cd["yAxis"])) {
            a["gridIndex"] = I((long) gi);
            if (hide_y) {
                a["name"] = S("");
                sub(a, "axisLabel")["show"] = B(false);
            }
            ys.append(a);
        }
        bool explicit_precision = truthy(nb::getattr(child, "_precision_set", B(false)));
        object child_precision = explicit_precision ? get(cd["tooltip"], "precision", I(4)) : composite_precision;
        std::string trig = nb::cast<std::string>(nb::str(get(cd["tooltip"], "trigger", S("item"))));
        if (trig != "axis") all_axis = false;
        for (handle s : as_list(cd["series"])) {
            s["xAxisIndex"] = I(nb::cast<long>(get(s, "xAxisIndex", I(0))) + (long) xoff);
            s["yAxisIndex"] = I(nb::cast<long>(get(s, "yAxisIndex", I(0))) + (long) yoff);
            nb::dict tip = has(s, "tooltip") && PyDict_Check(get(s, "tooltip").ptr()) ? nb::borrow<nb::dict>(get(s, "tooltip"))
                                                                                      : nb::dict();
            if (!has(tip, "precision")) tip["precision"] = child_precision;
            s["tooltip"] = tip;
            series.append(s);
        }
        object cvm = cd["visualMap"];
        if (!cvm.is_none() && vm_out.is_none()) {
            nb::list idx;
            object own = get(cvm, "seriesIndex");
            if (!own.is_none()) {
                for (handle k : to_list(own)) idx.append(I(nb::cast<long>(k) + (long) soff));
            } else {
                for (size_t k = soff; k < nb::len(series); ++k) idx.append(I((long) k));
            }
            cvm["seriesIndex"] = idx;
            vm_out = cvm;
        }
        if (has(cd, "legend")) legend_any = true;
        // A chart's own title sits above its grid.
        std::string own_title = nb::cast<std::string>(nb::str(get(cd["title"], "text", S(""))));
        if (!own_title.empty() && truthy(get(cd["title"], "show", B(true)))) {
            object composite_title = nb::getattr(self, "title", nb::none());
            bool same = !composite_title.is_none() &&
                        nb::cast<std::string>(nb::str(get(composite_title, "text", S("")))) == own_title;
            if (!same) {
                nb::dict st;
                st["text"] = nb::str(own_title.c_str());
                st["fontSize"] = I(13);
                st["fill"] = S("#333");
                nb::dict gr;
                gr["type"] = S("text");
                gr["left"] = g["left"];
                gr["top"] = nb::str(pct(std::max(0.0, T + y0 / gy * fh - 4.0)).c_str());
                gr["style"] = st;
                graphic.append(gr);
            }
        }
        if (has(cd, "graphic"))
            for (handle gr : as_list(cd["graphic"])) graphic.append(gr);
    }
    object vm_own = nb::getattr(self, "visualMap", nb::none());
    if (!vm_own.is_none()) {
        if (vm_out.is_none()) {
            // No chart has a colour scale: one over all series of the layout.
            nb::dict v;
            v["type"] = S("continuous");
            v["show"] = B(true);
            v["calculable"] = B(true);
            v["orient"] = S("vertical");
            nb::dict in_range;
            in_range["color"] = to_list(R.config.attr("DEFAULT_SQUENCIAL_PALETTE"));
            v["inRange"] = in_range;
            for (auto kv : nb::borrow<nb::dict>(plain(vm_own))) v[kv.first] = kv.second;
            vm_out = v;
        } else {
            for (auto kv : nb::borrow<nb::dict>(plain(vm_own))) vm_out[kv.first] = kv.second;
        }
    }
    if (!vm_out.is_none()) {
        vm_out["right"] = I(10);
        vm_out["top"] = nb::str(pct(T).c_str());
    }
    d["visualMap"] = vm_out;
    nb::dict frame_out;
    frame_out["left"] = nb::str(pct(L).c_str());
    frame_out["right"] = nb::str(pct(Rr).c_str());
    frame_out["top"] = nb::str(pct(T).c_str());
    frame_out["bottom"] = nb::str(pct(Bm).c_str());
    frame_out["containLabel"] = B(contain);
    d["grid"] = frame_out;
    // ECharts takes several grids as a list; the top-level "grid" stays the
    // frame of the whole layout (a mapping, as single charts have), and the
    // grids of the cells come through the default media option, which
    // ECharts merges over it.
    nb::dict media_option;
    media_option["grid"] = grids;
    nb::dict media;
    media["option"] = media_option;
    nb::list medias;
    medias.append(media);
    d["media"] = medias;
    d["xAxis"] = xs;
    d["yAxis"] = ys;
    d["series"] = series;
    fit_axes_to_marked_lines(d);
    if (labelled > 0) d["min_height"] = I(labelled);
    nb::dict tip = nb::borrow<nb::dict>(d["tooltip"]);
    if (!truthy(attr(self, "_trigger_set"))) tip["trigger"] = S(all_axis ? "axis" : "item");
    if (!final) names = SeriesNames::of(child_series_of(charts));
    object legend = nb::getattr(self, "legend", nb::none());
    if (legend.is_none() && legend_any) {
        d["legend"] = plain(OD({{"show", B(true)}, {"type", S("scroll")}, {"orient", S("vertical")},
                                {"right", I(10)}, {"top", S("middle")}, {"data", names.get()}}));
    }
    finish_entries(self, d, names, graphic);
    return d;
}


// The options that this sequence renders (the step line of a segment test's
// scores above the bars of its segments' sizes), made in one step, without
// the chart objects and the copies their rendering makes:
//   main = lineplot(x, y, names=names); main.set_xaxis(lim=[0, 1])
//   main.set_yaxis(axis_name=metric); main.xAxis[0].show = False
//   main.yAxis[0].axisLine = {"show": False}
//   main.add_hline(threshold, line_type="dashed", color="red")  (a threshold that is not None)
//   main.set_tooltip(precision=4)
//   bars = barplot(x=ticks, y=counts, orient="vertical")
//   bars.set_xaxis(axis_name=feature_name, axis_label_rotate=20)
//   bars.set_yaxis(axis_name="Counts", split_number=2); bars.set_tooltip(precision=0)
//   layout = SubPlots([main, bars], subplots_grid=[10, 10],
//                     subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
//   layout.set_title(title); _render_final(layout)
// `names` is a list of one text per point.
// The keys of the options made in one step, each text made once.
PyObject* option_key(const char* text) {
    static std::unordered_map<const char*, PyObject*>* made = new std::unordered_map<const char*, PyObject*>();
    auto at = made->find(text);
    if (at != made->end()) return at->second;
    PyObject* k = PyUnicode_InternFromString(text);
    if (!k) throw nb::python_error();
    made->emplace(text, k);  // kept for the process
    return k;
}

nb::dict dict_of(std::initializer_list<std::pair<const char*, handle>> items) {
    nb::dict d;
    for (auto& kv : items)
        if (PyDict_SetItem(d.ptr(), option_key(kv.first), kv.second.ptr()) != 0) throw nb::python_error();
    return d;
}

void set_item(nb::dict& d, const char* k, handle v) {
    if (PyDict_SetItem(d.ptr(), option_key(k), v.ptr()) != 0) throw nb::python_error();
}

// The values of a 1-D float64 array as they are (as_float would copy them),
// anything else as as_float reads it.
object float64_values(handle v, const char* what) {
    if (PyObject_TypeCheck(v.ptr(), (PyTypeObject*) R.ndarray.ptr())) {
        kit::Array1<double> view;
        if (nb::try_cast<kit::Array1<double>>(v, view, false)) return nb::borrow(v);
    }
    return as_float(v, what);
}

// Whether text_list(v) is v itself, entry for entry: a list of texts, none
// ending in a null character (which NumPy's texts drop).
bool plain_texts(handle v) {
    if (!PyList_CheckExact(v.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) {
        PyObject* t = PyList_GET_ITEM(v.ptr(), i);
        if (!PyUnicode_CheckExact(t)) return false;
        Py_ssize_t len = PyUnicode_GET_LENGTH(t);
        if (len > 0 && PyUnicode_READ_CHAR(t, len - 1) == 0) return false;
    }
    return true;
}

// plain() of a 1-D float64 column: its numbers, None for the others.
nb::list plain_numbers(const kit::Column<double>& c) {
    PyObject* out = PyList_New((Py_ssize_t) c.size);
    if (!out) throw nb::python_error();
    nb::list l = nb::steal<nb::list>(out);
    for (size_t i = 0; i < c.size; ++i) PyList_SET_ITEM(out, (Py_ssize_t) i, F(c.data[i]).release().ptr());
    return l;
}

// pct(v) as a text object; the few layouts drawn over and over ask for the
// same ones.
handle percent_text(double v) {
    struct Made {
        double v;
        PyObject* text;
    };
    static std::vector<Made>* made = new std::vector<Made>();  // kept for the process
    for (const Made& m : *made)
        if (std::memcmp(&m.v, &v, sizeof v) == 0) return m.text;
    PyObject* t = PyUnicode_FromString(pct(v).c_str());
    if (!t) throw nb::python_error();
    if (made->size() >= 64) {
        Py_DECREF(made->front().text);
        made->erase(made->begin());
    }
    made->push_back(Made{v, t});
    return t;
}

object scores_over_sizes(handle x_in, handle y_in, handle names, handle ticks, handle counts, handle feature_name,
                         handle title, handle threshold, handle metric) {
    auto d_of = [](std::initializer_list<std::pair<const char*, handle>> items) { return dict_of(items); };
    // The line: its points and the hints of its axes, as lineplot takes them.
    object xv = float64_values(x_in, "lineplot: x"), yv = float64_values(y_in, "lineplot: y");
    auto xc = kit::column<double>(xv), yc = kit::column<double>(yv);
    const size_t n = yc.size;
    if (xc.size != n) kit::raise(PyExc_ValueError, "lineplot: x and y must have the same length");
    if (!PyList_CheckExact(names.ptr()) || (size_t) PyList_GET_SIZE(names.ptr()) != n)
        kit::raise(PyExc_ValueError, "lineplot: names must have the same length as x and y");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(names.ptr(), i)))
            kit::raise(PyExc_TypeError, "names must be a list of texts");
    core::Range xr = core::finite_range(xc.data, xc.size), yr = core::finite_range(yc.data, yc.size);
    const long x_chars = value_label_chars(xr.lo, xr.hi), y_chars = value_label_chars(yr.lo, yr.hi);
    PyObject* list = PyList_New((Py_ssize_t) n);
    if (!list) throw nb::python_error();
    object points = nb::steal(list);
    {
        object last_x, last_y;
        CollectorPaused paused;
        const std::vector<PyObject*>* xs = shared_x(xc.data, n);
        for (size_t i = 0; i < n; ++i)
            PyList_SET_ITEM(list, (Py_ssize_t) i,
                            number_point(xc.data[i], yc.data[i], last_x, last_y, PyList_GET_ITEM(names.ptr(), i),
                                         xs ? (*xs)[i] : nullptr));
    }
    PyObject_GC_UnTrack(list);  // its points only (see number_point)
    // The bars, as barplot takes them.
    object cv = float64_values(counts, "barplot: y");
    nb::list categories = plain_texts(ticks) ? to_list(ticks) : text_list(ticks);
    auto cc = kit::column<double>(cv);
    nb::list values = plain_numbers(cc);
    if (nb::len(values) != nb::len(categories)) kit::raise(PyExc_ValueError, "barplot: x and y must have the same length");
    nb::list bars;
    for (handle v : values) bars.append(d_of({{"value", v}, {"itemStyle", nb::dict()}}));
    // The count axis starts at zero, as barplot's hint has it.
    core::Range cr = core::finite_range(cc.data, cc.size);
    if (cr.count) {
        cr.lo = std::min(cr.lo, 0.0);
        cr.hi = std::max(cr.hi, 0.0);
    }
    const long count_chars = value_label_chars(cr.lo, cr.hi), tick_chars = text_label_chars(categories);

    auto label_box = [&]() { return d_of({{"hideOverlap", B(true)}}); };
    auto axis_line = [&](bool shown) {
        nb::dict l;
        if (!shown) set_item(l, "show", B(false));
        set_item(l, "onZero", B(false));
        return l;
    };
    const long line_x_gap = name_gap(x_chars, 0.0, false);
    long line_y_gap = name_gap(y_chars, 0.0, true);
    const long bar_x_gap = name_gap(tick_chars, 20.0, false), bar_y_gap = name_gap(count_chars, 0.0, true);
    object metric_name = metric.is_none() ? nb::borrow(handle(option_key(""))) : object(nb::str(metric));
    object feature = feature_name.is_none() ? nb::borrow(handle(option_key(""))) : object(nb::str(feature_name));

    nb::dict xa0 = d_of({{"type", handle(option_key("value"))}, {"name", handle(option_key(""))}, {"nameLocation", handle(option_key("middle"))}, {"scale", B(true)},
                         {"axisLabel", label_box()}, {"min", I(0)}, {"max", I(1)}, {"show", B(false)},
                         {"axisLine", axis_line(true)}, {"nameGap", I(line_x_gap)}});
    nb::dict ya0 = d_of({{"type", handle(option_key("value"))}, {"name", metric_name}, {"nameLocation", handle(option_key("middle"))}, {"scale", B(true)},
                         {"axisLabel", label_box()}, {"axisLine", axis_line(false)}, {"nameGap", I(line_y_gap)}});
    nb::dict rotated = d_of({{"hideOverlap", B(true)}, {"rotate", I(20)}});
    nb::dict xa1 = d_of({{"type", handle(option_key("category"))}, {"name", feature}, {"nameLocation", handle(option_key("middle"))},
                         {"data", to_list(categories)}, {"axisLabel", rotated}, {"axisLine", axis_line(true)},
                         {"nameGap", I(bar_x_gap)}, {"gridIndex", I(1)}});
    nb::dict ya1 = d_of({{"type", handle(option_key("value"))}, {"name", handle(option_key("Counts"))}, {"nameLocation", handle(option_key("middle"))}, {"scale", B(false)},
                         {"axisLabel", label_box()}, {"splitNumber", I(2)}, {"axisLine", axis_line(true)},
                         {"nameGap", I(bar_y_gap)}, {"gridIndex", I(1)}});

    nb::dict line = d_of({{"type", handle(option_key("line"))}, {"name", handle(option_key(""))}, {"data", points}, {"showSymbol", B(false)},
                          {"connectNulls", B(false)},
                          {"encode", d_of({{"x", I(0)}, {"y", I(1)}, {"itemName", I(2)}, {"tooltip", I(1)}})}});
    if (!threshold.is_none()) {
        nb::list none2;
        none2.append(handle(option_key("none")));
        none2.append(handle(option_key("none")));
        nb::list marks;
        marks.append(d_of({{"yAxis", plain(threshold)},
                           {"lineStyle", d_of({{"type", handle(option_key("dashed"))}, {"color", handle(option_key("red"))}})},
                           {"label", d_of({{"show", B(false)}})}}));
        set_item(line, "markLine", d_of({{"symbol", none2}, {"silent", B(true)}, {"data", marks}}));
    }
    if (!threshold.is_none()) {
        // The score axis stretches to the threshold when the scores do not
        // reach it (fit_axes_to_marked_lines on the line chart's own options,
        // as its rendering does before the layout places it: its values are
        // the finite scores).  Its name moves clear of the ticks of the
        // wider range.
        const double at = finite_or_nan(plain(threshold));
        if (!std::isnan(at) && yr.count > 0 && !(at >= yr.lo && at <= yr.hi)) {
            double a = std::min(yr.lo, at), b = std::max(yr.hi, at);  // a scaled axis: zero need not show
            const double pad = (b - a) * 0.05;
            if (at > yr.hi) b += pad;
            if (at < yr.lo) a -= pad;
            nice_range(a, b);
            set_item(ya0, "min", F(a));
            set_item(ya0, "max", F(b));
            const long wanted = name_gap(value_label_chars(a, b), 0.0, true);
            if (wanted > line_y_gap) {
                line_y_gap = wanted;
                set_item(ya0, "nameGap", I(line_y_gap));
            }
        }
    }
    set_item(xa0, "gridIndex", I(0));
    set_item(ya0, "gridIndex", I(0));
    set_item(line, "xAxisIndex", I(0));
    set_item(line, "yAxisIndex", I(0));
    set_item(line, "tooltip", d_of({{"precision", I(4)}}));
    nb::dict bar = d_of({{"type", handle(option_key("bar"))}, {"name", handle(option_key(""))}, {"x_value", categories}, {"data", bars},
                         {"xAxisIndex", I(1)}, {"yAxisIndex", I(1)}, {"tooltip", d_of({{"precision", I(0)}})}});

    // The layout (render_subplots): every value axis has a name ("Counts").
    object title_text = title.is_none() ? nb::borrow(handle(option_key(""))) : object(nb::str(title));
    const bool titled = !kit::str_of(title_text).empty();
    const double L = 12.0, Rr = 8.0, T = titled ? 12.0 : 8.0, Bm = 10.0, gx = 10.0, gy = 10.0;
    const double fw = 100.0 - L - Rr, fh = 100.0 - T - Bm;
    // Room on the left for the labels and names of the axes of both charts
    // (left_room_px of each).
    auto y_room = [](long chars, bool named, long gap) {
        double labels = 7.0 * (double) chars + 8.0;
        return named ? std::max(labels, (double) gap + 16.0) : labels;
    };
    const double main_room = std::max(y_room(y_chars, !kit::str_of(metric_name).empty(), line_y_gap) + 10.0, 30.0);
    double bar_room = y_room(count_chars, true, bar_y_gap);
    {
        double chars = (double) tick_chars;
        if (nb::len(categories) > 0) chars = (double) kit::str_of(categories[0]).size();
        const double rad = 20.0 * 3.14159265358979 / 180.0;
        bar_room = std::max(bar_room, 6.5 * chars * std::cos(rad));
    }
    bar_room = std::max(bar_room + 10.0, 30.0);
    const double left_px = std::max(std::max(0.0, main_room), bar_room);
    auto cell = [&](double x1, double y0, double y1) {
        return d_of({{"left", I(std::lround(left_px))}, {"right", nb::borrow(percent_text(100.0 - (L + x1 / gx * fw)))},
                     {"top", nb::borrow(percent_text(T + y0 / gy * fh))},
                     {"height", nb::borrow(percent_text((y1 - y0) / gy * fh))}, {"containLabel", B(false)}});
    };
    nb::list grids;
    grids.append(cell(10.0, 0.0, 6.0));
    grids.append(cell(10.0, 6.5, 9.0));

    nb::dict d;
    set_item(d, "chart_id", nb::str(new_chart_id().c_str()));
    object cfg = nb::borrow(R.config);
    set_item(d, "figsize", d_of({{"width", plain(cfg.attr("DEFAULT_WIDTH"))}, {"height", plain(cfg.attr("DEFAULT_HEIGHT"))}}));
    set_item(d, "auto_size", B(true));
    set_item(d, "style", nb::dict());
    set_item(d, "title", d_of({{"text", title_text}, {"left", handle(option_key("center"))}, {"top", I(5)}, {"textStyle", d_of({{"fontSize", I(15)}})}}));
    set_item(d, "tooltip", d_of({{"show", B(true)}, {"trigger", handle(option_key("axis"))}, {"precision", I(4)}, {"confine", B(true)}}));
    set_item(d, "visualMap", nb::none());
    set_item(d, "grid", d_of({{"left", nb::borrow(percent_text(L))}, {"right", nb::borrow(percent_text(Rr))},
                      {"top", nb::borrow(percent_text(T))}, {"bottom", nb::borrow(percent_text(Bm))},
                      {"containLabel", B(false)}}));
    nb::list medias;
    medias.append(d_of({{"option", d_of({{"grid", grids}})}}));
    set_item(d, "media", medias);
    nb::list xs, ys, series;
    xs.append(xa0);
    xs.append(xa1);
    ys.append(ya0);
    ys.append(ya1);
    series.append(line);
    series.append(bar);
    set_item(d, "xAxis", xs);
    set_item(d, "yAxis", ys);
    set_item(d, "series", series);
    return d;
}

}  // namespace

VELKOR_MODULE(charts, m) {
    m.doc() = "Chart objects and builders; `render()` gives the ECharts option dict.";
    R.np = kit::keep(kit::import("numpy"));
    R.pd = kit::keep(kit::import("pandas"));
    R.ndarray = kit::keep(R.np.attr("ndarray"));
    R.np_generic = kit::keep(R.np.attr("generic"));
    R.mapping = kit::keep(kit::import_attr("collections.abc", "Mapping"));
    R.datetime_cls = kit::keep(kit::import_attr("datetime", "datetime"));
    R.date_cls = kit::keep(kit::import_attr("datetime", "date"));
    R.config = kit::keep(kit::import("plotvane.plot.config"));
    R.local_server = kit::keep(kit::import("plotvane.render.local_server.utils"));

    // -- OptionDict ---------------------------------------------------------
    {
        kit::ClassBuilder b(m, "OptionDict", {kit::builtin("dict")},
                            "A dict of chart settings whose entries are also attributes.");
        b.method("__getattr__", {arg("self"), arg("name")}, [](Call& c) -> object {
            PyObject* v = PyDict_GetItemWithError(c.self().ptr(), c["name"].ptr());
            if (v) return nb::borrow(v);
            if (PyErr_Occurred()) throw nb::python_error();
            kit::raise(PyExc_AttributeError, "'OptionDict' object has no attribute '" + kit::str_of(c["name"]) + "'");
        });
        b.method("__setattr__", {arg("self"), arg("name"), arg("value")}, [](Call& c) -> object {
            if (PyDict_SetItem(c.self().ptr(), c["name"].ptr(), c["value"].ptr()) != 0) throw nb::python_error();
            return nb::none();
        });
        b.method("__delattr__", {arg("self"), arg("name")}, [](Call& c) -> object {
            if (PyDict_DelItem(c.self().ptr(), c["name"].ptr()) != 0) {
                PyErr_Clear();
                kit::raise(PyExc_AttributeError, kit::str_of(c["name"]));
            }
            return nb::none();
        });
        R.option_dict = kit::keep(b.finish());
    }

    kit::def(m, "to_plain", {arg("value")}, [](Call& c) -> object { return plain(c["value"], true); },
             "A JSON-safe copy: dicts, lists, str, int, float, bool and None only; NaN and infinities become None, "
             "NumPy arrays and scalars become lists and Python numbers, entries of OptionDicts whose names begin "
             "with an underscore are left out.");

    // -- Chart ----------------------------------------------------------------
    kit::ClassBuilder cb(m, "Chart", {}, "A chart: settings as attributes, `render()` gives ECharts options.");
    cb.method("__init__", {arg("self"), arg("kind", "figure")}, [](Call& c) -> object {
        init_chart(c.self(), nb::cast<std::string>(nb::str(c["kind"])).c_str());
        return nb::none();
    });
    cb.method("__repr__", {arg("self")}, [](Call& c) -> object {
        return nb::str("<plotvane chart {} {}>").format(attr(c.self(), "kind"), attr(c.self(), "chart_id"));
    });
    cb.method("set_title", {arg("self"), arg("title", nullptr), arg("subtitle", nullptr), arg("left", "center"),
                            arg("font_size", nullptr)},
              [](Call& c) -> object {
                  object t = OD({{"text", c["title"].is_none() ? object(S("")) : object(nb::str(c["title"]))},
                                 {"left", c["left"]}, {"top", I(5)}});
                  if (!c["subtitle"].is_none()) t["subtext"] = nb::str(c["subtitle"]);
                  if (!c["font_size"].is_none()) t["textStyle"] = OD({{"fontSize", c["font_size"]}});
                  else t["textStyle"] = OD({{"fontSize", I(15)}});
                  set_attr(c.self(), "title", t);
                  return nb::none();
              }, "Title text above the chart (`subtitle` below it).");
    cb.method("set_xaxis", axis_params(), [](Call& c) -> object {
        apply_axis(axis_at(c.self(), "xAxis", c["axis_idx"]), c);
        return nb::none();
    }, "Settings of the x axis `axis_idx`: name, label rotation (degrees), limits [low, high] (None: automatic), "
       "visibility, type, name location and gap, split number, category labels; `percent` shows shares (fractions "
       "of 1) in per cent in its labels and tooltips.");
    cb.method("set_yaxis", axis_params(), [](Call& c) -> object {
        apply_axis(axis_at(c.self(), "yAxis", c["axis_idx"]), c);
        return nb::none();
    }, "Settings of the y axis `axis_idx`, as set_xaxis.");
    cb.method("set_zaxis", axis_params(), [](Call& c) -> object {
        apply_axis(axis_at(c.self(), "zAxis", c["axis_idx"]), c);
        return nb::none();
    }, "Settings of the z axis of a 3-D chart, as set_xaxis.");
    cb.method("set_legend", {arg("self"), arg("title", nullptr), arg("show", true), arg("orient", "vertical"),
                             arg("data", nullptr)},
              [](Call& c) -> object {
                  set_default_legend(c.self(), c["title"]);
                  object legend = attr(c.self(), "legend");
                  legend["show"] = B(truthy(c["show"]));
                  legend["orient"] = c["orient"];
                  if (std::string(nb::cast<std::string>(nb::str(c["orient"]))) == "horizontal") {
                      legend["top"] = I(30);
                      legend["left"] = S("center");
                      PyDict_DelItemString(legend.ptr(), "right");
                  }
                  if (!c["data"].is_none()) legend["data"] = text_list(c["data"]);
                  return nb::none();
              }, "Show a legend of the named series (at the right), with an optional title above it.");
    cb.method("set_tooltip", {arg("self"), arg("precision", 4), arg("trigger", nullptr), arg("show", true)},
              [](Call& c) -> object {
                  object t = attr(c.self(), "tooltip");
                  if (!c["precision"].is_none()) {
                      t["precision"] = nb::int_(c["precision"]);
                      set_attr(c.self(), "_precision_set", B(true));
                  }
                  if (!c["trigger"].is_none()) {
                      t["trigger"] = c["trigger"];
                      set_attr(c.self(), "_trigger_set", B(true));
                  }
                  t["show"] = B(truthy(c["show"]));
                  return nb::none();
              }, "Tooltip: `precision` decimals for its numbers (4 unless set), trigger 'item' or 'axis'.");
    cb.method("set_visualmap",
              {arg("self"), arg("title", nullptr), arg("map_min", nullptr), arg("map_max", nullptr),
               arg("calculable", nullptr), arg("precision", nullptr), arg("color", nullptr), arg("map_range", nullptr),
               arg("show", true), arg("orient", nullptr)},
              [](Call& c) -> object {
                  object vm = nb::getattr(c.self(), "visualMap", nb::none());
                  bool layout = nb::cast<std::string>(attr(c.self(), "kind")) == "subplots";
                  if (vm.is_none() && layout) {
                      // A layout keeps only what is set here and lays it over
                      // the colour scale of its charts when it renders.
                      vm = OD();
                      set_attr(c.self(), "visualMap", vm);
                  } else if (vm.is_none()) {
                      vm = OD({{"type", S("continuous")}, {"show", B(true)}, {"calculable", B(true)},
                               {"orient", S("vertical")}, {"right", I(10)}, {"top", S("middle")},
                               {"inRange", OD({{"color", to_list(R.config.attr("DEFAULT_SQUENCIAL_PALETTE"))}})}});
                      set_attr(c.self(), "visualMap", vm);
                  }
                  if (!c["title"].is_none()) {
                      nb::list text;
                      text.append(nb::str(c["title"]));
                      text.append(S(""));
                      vm["text"] = text;
                      vm["_title"] = nb::str(c["title"]);
                  }
                  object range = nb::borrow(c["map_range"]);
                  if (!range.is_none()) {
                      nb::list r = to_list(range);
                      if (nb::len(r) != 2) kit::raise(PyExc_ValueError, "map_range must hold two values (low, high)");
                      if (!r[0].is_none()) vm["min"] = plain(r[0]);
                      if (!r[1].is_none()) vm["max"] = plain(r[1]);
                  }
                  if (!c["map_min"].is_none()) vm["min"] = plain(c["map_min"]);
                  if (!c["map_max"].is_none()) vm["max"] = plain(c["map_max"]);
                  if (!c["calculable"].is_none()) vm["calculable"] = B(truthy(c["calculable"]));
                  if (!c["precision"].is_none()) vm["precision"] = plain(c["precision"]);
                  if (!c["color"].is_none()) sub(vm, "inRange")["color"] = to_list(c["color"]);
                  if (!c["orient"].is_none()) vm["orient"] = c["orient"];
                  if (!layout || !truthy(c["show"])) vm["show"] = B(truthy(c["show"]));
                  return nb::none();
              }, "Continuous colour scale: title, range (`map_min`/`map_max` or `map_range`), drag handles "
                 "(`calculable`), label precision and colours (low to high).");
    cb.method("set_toolbox", {arg("self"), arg("tool_list", nullptr)}, [](Call& c) -> object {
        object tools = nb::borrow(c["tool_list"]);
        nb::dict feature;
        if (tools.is_none()) {
            feature["saveAsImage"] = nb::dict();
        } else {
            for (handle t : to_list(tools)) {
                std::string name = nb::cast<std::string>(nb::str(t));
                nb::dict opts;
                if (name == "dataView") opts["readOnly"] = B(true);
                feature[name.c_str()] = opts;
            }
        }
        set_attr(c.self(), "toolbox", OD({{"show", B(true)}, {"right", I(20)}, {"top", I(0)}, {"feature", feature}}));
        return nb::none();
    }, "Toolbox with the ECharts tools named in `tool_list` (default ['saveAsImage']).");
    cb.method("set_grid", {arg("self"), arg("contain_label", nullptr), arg("left", nullptr), arg("right", nullptr),
                           arg("top", nullptr), arg("bottom", nullptr)},
              [](Call& c) -> object {
                  object g = attr(c.self(), "grid");
                  if (!c["contain_label"].is_none()) g["containLabel"] = B(truthy(c["contain_label"]));
                  for (const char* k : {"left", "right", "top", "bottom"})
                      if (!c[k].is_none()) g[k] = c[k];
                  return nb::none();
              }, "Margins of the plot area (percent texts or pixels) and whether they include the axis labels.");
    cb.method("set_figsize", {arg("self"), arg("figsize", nullptr), arg("width", nullptr), arg("height", nullptr)},
              [](Call& c) -> object {
                  object fs = attr(c.self(), "figsize");
                  if (!c["figsize"].is_none()) {
                      nb::list f = to_list(c["figsize"]);
                      if (nb::len(f) < 2) kit::raise(PyExc_ValueError, "figsize must hold (width, height)");
                      fs["width"] = plain(f[0]);
                      fs["height"] = plain(f[1]);
                  }
                  if (!c["width"].is_none()) fs["width"] = plain(c["width"]);
                  if (!c["height"].is_none()) fs["height"] = plain(c["height"]);
                  set_attr(c.self(), "_figsize_set", B(true));
                  return nb::none();
              }, "Fixed drawing size (width, height): pixels, or hundreds of pixels for numbers up to 50 "
                 "(figsize=(8, 6) is 800 by 600); a width may be a CSS text such as '99%'.");
    cb.method("set_event",
              {arg("self"), arg("type_", "click"), arg("event_id", nullptr), arg("func", nullptr), arg("link_id", nullptr),
               arg("additional_info", nullptr), arg("task", "singleselect")},
              [](Call& c) -> object {
                  object eid = nb::borrow(c["event_id"]);
                  if (eid.is_none()) eid = R.local_server.attr("new_event_id")();
                  R.local_server.attr("register_event")(eid, c["func"], c["additional_info"]);
                  set_attr(c.self(), "event", OD({{"type_", c["type_"]}, {"event_id", eid}, {"link_id", c["link_id"]},
                                                  {"task", c["task"]}}));
                  return eid;
              }, "Make the chart clickable: a click on an item calls func(click, additional_info) and shows the "
                 "HTML it returns in the figure whose chart id is `link_id`. Returns the event id (one is made "
                 "when none is given).");
    cb.method("add_vline", {arg("self"), arg("x"), arg("line_type", "solid"), arg("color", nullptr),
                            arg("label", nullptr), arg("width", nullptr)},
              [](Call& c) -> object {
                  add_mark_line(c.self(), "xAxis", c["x"], c);
                  return nb::none();
              }, "A vertical line at x (on the first series' axes).");
    cb.method("add_hline", {arg("self"), arg("y"), arg("line_type", "solid"), arg("color", nullptr),
                            arg("label", nullptr), arg("width", nullptr)},
              [](Call& c) -> object {
                  add_mark_line(c.self(), "yAxis", c["y"], c);
                  return nb::none();
              }, "A horizontal line at y (on the first series' axes).");
    cb.method("add", {arg("self"), arg("chart"), arg("yaxis_idx", 0), arg("xaxis_idx", 0)}, [](Call& c) -> object {
        handle self = c.self();
        object other = nb::borrow(c["chart"]);
        object copy = kit::import_attr("copy", "deepcopy");
        nb::list series = as_list(attr(self, "series"));
        if (nb::len(series) == 0) {
            // An empty chart (a Figure) takes the other chart over whole.
            for (const char* k : {"xAxis", "yAxis", "grid", "visualMap", "legend"}) {
                object v = nb::getattr(other, k, nb::none());
                set_attr(self, k, copy(v));
            }
            if (nb::getattr(self, "title", nb::none()).is_none()) set_attr(self, "title", copy(attr(other, "title")));
            if (nb::hasattr(other, "zAxis")) set_attr(self, "zAxis", copy(attr(other, "zAxis")));
            if (nb::hasattr(other, "_orient")) set_attr(self, "_orient", attr(other, "_orient"));
            std::string kind = nb::cast<std::string>(attr(other, "kind"));
            if (kind == "scatter3D") set_attr(self, "kind", S("scatter3D"));
            if (!truthy(attr(self, "_precision_set"))) set_attr(self, "tooltip", copy(attr(other, "tooltip")));
            for (handle s : as_list(attr(other, "series"))) series.append(copy(s));
            return nb::none();
        }
        long yi = (long) kit::to_integer(c["yaxis_idx"], "yaxis_idx", 0, kMaxAxes);
        long xi = (long) kit::to_integer(c["xaxis_idx"], "xaxis_idx", 0, kMaxAxes);
        nb::list ys = axis_list(self, "yAxis");
        if ((long) nb::len(ys) <= yi) {
            nb::list others = as_list(attr(other, "yAxis"));
            object ya = nb::len(others) ? copy(others[0]) : value_axis();
            ya["position"] = S(yi % 2 ? "right" : "left");
            ya["splitLine"] = OD({{"show", B(false)}});
            while ((long) nb::len(ys) < yi) ys.append(copy(ya));
            ys.append(ya);
        }
        (void) axis_at(self, "xAxis", c["xaxis_idx"]);
        for (handle s : as_list(attr(other, "series"))) {
            object s2 = copy(s);
            s2["yAxisIndex"] = I(yi);
            s2["xAxisIndex"] = I(xi);
            series.append(s2);
        }
        object vm = nb::getattr(self, "visualMap", nb::none());
        if (vm.is_none() && !nb::getattr(other, "visualMap", nb::none()).is_none())
            set_attr(self, "visualMap", copy(attr(other, "visualMap")));
        return nb::none();
    }, "Draw another chart's series over this one, against the y axis `yaxis_idx` (a new axis on the right when "
       "it does not exist yet). An empty chart takes the other chart over whole.");
    cb.method("render", {arg("self")}, [](Call& c) -> object { return render_plain_chart(c.self()); },
              "The chart as a plain, JSON-safe ECharts option dict.");
    object chart_cls = cb.finish();
    R.chart_cls = kit::keep(chart_cls);

    // -- Figure -------------------------------------------------------------
    kit::ClassBuilder fb(m, "Figure", {chart_cls},
                         "An empty chart that takes charts with `add`, and a drawing area with a chart id: `show()` "
                         "puts it into the current output, and clicks of linked charts draw into it.");
    fb.method("__init__", {arg("self"), arg("chart_id", nullptr), arg("figsize", nullptr)}, [](Call& c) -> object {
        init_chart(c.self(), "figure");
        if (!c["chart_id"].is_none()) set_attr(c.self(), "chart_id", nb::str(c["chart_id"]));
        if (!c["figsize"].is_none()) {
            nb::list f = to_list(c["figsize"]);
            if (nb::len(f) < 2) kit::raise(PyExc_ValueError, "figsize must hold (width, height)");
            object fs = attr(c.self(), "figsize");
            fs["width"] = plain(f[0]);
            fs["height"] = plain(f[1]);
            set_attr(c.self(), "_figsize_set", B(true));
        }
        return nb::none();
    });
    fb.method("show", {arg("self")}, [](Call& c) -> object {
        kit::import("plotvane.render.utils").attr("show_figure")(c.self());
        return nb::none();
    }, "Put the figure (its charts, or an empty area) into the current output under its chart id.");
    R.figure_cls = kit::keep(fb.finish());

    // -- SubPlots -----------------------------------------------------------
    kit::ClassBuilder sb(m, "SubPlots", {chart_cls},
                         "Several charts on one layout grid. `subplots_grid` = [cells across, cells down]; "
                         "`subplots_position` gives each chart [[left, right], [top, bottom]] in cells (fractions "
                         "allowed); without positions the charts fill the cells row by row.");
    sb.method("__init__", {arg("self"), arg("charts"), arg("subplots_grid", nullptr), arg("subplots_position", nullptr),
                           arg("sharex", nullptr), arg("sharey", nullptr)},
              [](Call& c) -> object {
                  init_chart(c.self(), "subplots");
                  nb::list charts = to_list(c["charts"]);
                  for (handle ch : charts)
                      if (!nb::hasattr(ch, "render")) kit::raise(PyExc_TypeError, "SubPlots takes a list of charts");
                  set_attr(c.self(), "charts", charts);
                  object grid = nb::borrow(c["subplots_grid"]);
                  if (grid.is_none()) {
                      nb::list g;
                      g.append(I((long) std::max<size_t>(1, nb::len(charts))));
                      g.append(I(1));
                      grid = g;
                  }
                  if (nb::len(grid) != 2) kit::raise(PyExc_ValueError, "subplots_grid must hold two numbers");
                  set_attr(c.self(), "subplots_grid", to_list(grid));
                  set_attr(c.self(), "subplots_position", c["subplots_position"]);
                  set_attr(c.self(), "sharex", c["sharex"]);
                  set_attr(c.self(), "sharey", c["sharey"]);
                  set_attr(c.self(), "_trigger_set", B(false));
                  return nb::none();
              });
    auto forward_axis = [](const char* which) {
        return [which](Call& c) -> object {
            // Applies to the axis of every chart; with shared axes the
            // repeated names and labels are left out when rendering.
            for (handle ch : as_list(attr(c.self(), "charts"))) {
                nb::dict kw = c.as_kwargs();
                ch.attr(which)(**kw);
            }
            return nb::none();
        };
    };
    sb.method("set_xaxis", axis_params(), forward_axis("set_xaxis"), "Set the x axes of all charts (as set_xaxis).");
    sb.method("set_yaxis", axis_params(), forward_axis("set_yaxis"), "Set the y axes of all charts (as set_yaxis).");
    sb.method("add", {arg("self"), arg("chart"), arg("position", nullptr)}, [](Call& c) -> object {
        as_list(attr(c.self(), "charts")).append(c["chart"]);
        object pos = attr(c.self(), "subplots_position");
        if (!pos.is_none()) {
            if (c["position"].is_none()) kit::raise(PyExc_ValueError, "SubPlots.add needs a position");
            as_list(pos).append(c["position"]);
        }
        return nb::none();
    }, "Add a chart to the layout (with its position when the layout has positions).");
    sb.method("render", {arg("self")}, [](Call& c) -> object { return render_subplots(c.self()); },
              "The layout as one ECharts option dict.");
    R.subplots_cls = kit::keep(sb.finish());

    kit::def(m, "_render_final", {arg("chart")}, [](Call& c) -> object {
        handle chart = c["chart"];
        if (Py_TYPE(chart.ptr()) == (PyTypeObject*) R.subplots_cls.ptr()) return render_subplots(chart, true);
        if (plain_chart_type(chart)) return render_plain_chart(chart, true);
        return chart.attr("render")();
    }, "The options of a chart that the caller drops after this call: what `render()` gives, but the series "
       "move into the options instead of being copied, and the chart (and the charts of a layout) are left "
       "without series.");

    // -- Builders -----------------------------------------------------------
    kit::def(m, "barplot",
             {arg("x", nullptr), arg("y", nullptr), arg("label", nullptr), arg("orient", "vertical"),
              arg("multiple", "dodge"), arg("bar_width", nullptr), arg("color", nullptr), arg("show_label", false)},
             build_barplot,
             "Bars of y per category x (one bar per entry, in order). With `label` (one per entry) one series per "
             "label, side by side ('dodge') or stacked ('stack'). `orient` 'vertical' or 'horizontal'.");
    kit::def(m, "lineplot",
             {arg("x", nullptr), arg("y", nullptr), arg("label", nullptr), arg("symbol", nullptr), arg("color", nullptr),
              arg("smooth", false), arg("fill_area", false), arg("names", nullptr)},
             build_lineplot,
             "Lines through the points (x, y) in the order given; one line per `label` (per point), or one named "
             "line for a single label text. `names` (one text per point) heads the tooltip of each point, for "
             "positions that stand for something else (a step line over segments): each point is then [x, y, name], "
             "its series encoding the third column as the item name.");
    kit::def(m, "heatmap",
             {arg("data", nullptr), arg("row_names", nullptr), arg("col_names", nullptr), arg("extent", nullptr),
              arg("color", nullptr), arg("names", nullptr)},
             build_heatmap,
             "Heat map of a 2-D array: row i along the x axis, column j along the y axis. Labels from `row_names` "
             "and `col_names`, or evenly spaced numbers over `extent` [x_low, x_high, y_low, y_high]. `names` "
             "(one text per cell, the shape of data) heads each cell's tooltip.");
    kit::def(m, "histplot",
             {arg("x", nullptr), arg("bins", nullptr), arg("label", nullptr), arg("show_label", nullptr),
              arg("density", false), arg("color", nullptr)},
             build_histplot,
             "Histogram of the finite values of x: `bins` a count, a sequence of edges, or None for NumPy's 'auto' "
             "rule; stacked per `label`; counts on the bars with `show_label`.");
    kit::def(m, "_scores_over_sizes",
             {arg("x"), arg("y"), arg("names"), arg("ticks"), arg("counts"), arg("feature_name"), arg("title"),
              arg("threshold", nullptr), arg("metric", nullptr)},
             [](Call& c) -> object {
                 return scores_over_sizes(c["x"], c["y"], c["names"], c["ticks"], c["counts"], c["feature_name"],
                                          c["title"], c["threshold"], c["metric"]);
             },
             "The options of a step line of scores through the points (x, y), each named by its text in `names`, "
             "over x in [0, 1], with a dashed red line at `threshold` and the y axis named `metric`, above the "
             "bars of `counts` over the categories `ticks` (x axis named `feature_name`, y axis \"Counts\"), "
             "titled `title`: what the layout of a lineplot and a barplot so set renders.");
    kit::def(m, "_histplot_of_counts", {arg("edges"), arg("counts")},
             [](Call& c) -> object {
                 // What histplot(x, bins) draws for values whose counts in the bins
                 // between `edges` were taken elsewhere.
                 auto e = kit::column<double>(c["edges"]);
                 auto n = kit::column<double>(c["counts"]);
                 if (e.size < 2) kit::raise(PyExc_ValueError, "_histplot_of_counts: edges needs at least two values");
                 if (e.size - 1 > (size_t) kMaxBins)
                     kit::raise(PyExc_ValueError, "_histplot_of_counts: at most " + std::to_string(kMaxBins) + " bins");
                 kit::check_length(n.size, e.size - 1, "counts");
                 std::vector<double> edges(e.data, e.data + e.size), counts(n.data, n.data + n.size);
                 for (size_t i = 0; i < edges.size(); ++i)
                     if (!std::isfinite(edges[i]) || (i > 0 && edges[i] < edges[i - 1]))
                         kit::raise(PyExc_ValueError, "_histplot_of_counts: edges must be finite and ascending");
                 for (double v : counts)
                     if (!(v >= 0.0) || !std::isfinite(v))
                         kit::raise(PyExc_ValueError, "_histplot_of_counts: counts must be finite and not negative");
                 return histogram_chart(edges, counts, 1, false, Groups(), nb::none(), nb::none(), false);
             },
             "The chart histplot(x, bins) draws, from the counts of x in the bins between `edges` (taken by the "
             "caller, as histplot takes them).");
    kit::def(m, "kdeplot",
             {arg("x", nullptr), arg("label", nullptr), arg("common_norm", true), arg("fill_area", false),
              arg("bw_adjust", 1.0), arg("grid_size", 200), arg("color", nullptr)},
             build_kdeplot,
             "Gaussian kernel density of x (Scott's bandwidth times `bw_adjust`), one curve per `label`; with "
             "`common_norm` the curves of the groups add up to one.");
    kit::def(m, "boxplot",
             {arg("x", nullptr), arg("y", nullptr), arg("orient", "vertical"), arg("outliers", true), arg("whis", 1.5)},
             build_boxplot,
             "Box of the values y per category x (categories in ascending order), whiskers at `whis` inter-quartile "
             "ranges; the points beyond them drawn with `outliers`. 'horizontal' puts the categories on the y axis.");
    kit::def(m, "scatterplot",
             {arg("x", nullptr), arg("y", nullptr), arg("label", nullptr), arg("samples_color", nullptr),
              arg("smoother_order", nullptr), arg("allow_large", true), arg("symbol_size", nullptr),
              arg("max_points", nullptr)},
             build_scatterplot,
             "Points (x, y), grouped by `label` or coloured by the numbers `samples_color`; a polynomial trend of "
             "order `smoother_order` per group. With `allow_large` every point is drawn (ECharts' large mode); "
             "without it at most `max_points` (default 10000) rows, a fixed-seed sample.");
    kit::def(m, "scatter3Dplot",
             {arg("x", nullptr), arg("y", nullptr), arg("z", nullptr), arg("label", nullptr),
              arg("samples_color", nullptr), arg("sampling", true), arg("symbol_size", nullptr),
              arg("max_points", nullptr)},
             build_scatter3d,
             "3-D points in a box, drawn as a fixed view (the grid's viewControl alpha and beta, degrees); grouped "
             "by `label` or coloured by `samples_color`. With `sampling` at most `max_points` (default 5000) rows.");
    kit::def(m, "barstemplot",
             {arg("x", nullptr), arg("y", nullptr), arg("value", nullptr), arg("stem_value", nullptr),
              arg("orient", "horizontal")},
             build_barstemplot,
             "Bars of y per name x with each bar's `value` written beside it and, with `stem_value`, a stem per "
             "bar on a second value axis; every stem is a line series of two points [value, bar position].");
}
