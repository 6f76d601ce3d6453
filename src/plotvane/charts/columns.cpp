// Reading the columns a builder is given (numbers, dates or text
// categories; groups of labels) and sizing the labels of the axes they are
// drawn on.
#include "common.h"

namespace plotvane::charts {

// ---------------------------------------------------------------------------
// Columns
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

namespace {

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

}  // namespace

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
    object missing = np_attr("asarray")(handles.pd.attr("isna")(a), nb::arg("dtype") = "bool");
    size_t present = present_count(missing);
    // Numbers: every present value converts.
    try {
        object num = np_attr("asarray")(handles.pd.attr("to_numeric")(a, nb::arg("errors") = "coerce"),
                                        nb::arg("dtype") = "float64");
        if (present_count(np_attr("isnan")(num)) == present) {
            out.values = num;
            return out;
        }
    } catch (nb::python_error&) {
    }
    // Dates: date objects, or texts in the ISO 8601 layout, all of them.
    std::string inferred = nb::cast<std::string>(
        handles.pd.attr("api").attr("types").attr("infer_dtype")(a, nb::arg("skipna") = true));
    object dt = nb::none();
    try {
        if (inferred == "datetime64" || inferred == "datetime" || inferred == "date")
            dt = handles.pd.attr("to_datetime")(a, nb::arg("errors") = "coerce");
        else if (inferred == "string")
            dt = handles.pd.attr("to_datetime")(a, nb::arg("errors") = "coerce", nb::arg("format") = "ISO8601");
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

Groups factorize(handle labels) {
    object text = text_array(labels);
    object res = handles.pd.attr("factorize")(text, nb::arg("sort") = false);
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

namespace {

bool is_scalar_label(handle label) {
    return PyUnicode_Check(label.ptr()) || nb::cast<long>(np_attr("ndim")(label)) == 0;
}

}  // namespace

// A label per row (series per group), not one label or none.
bool is_label_column(handle label) { return !label.is_none() && !is_scalar_label(label); }

// The name of the one series drawn for a label given as one value ("" for
// none).
object label_name(handle label) { return label.is_none() ? object(py_str("")) : object(nb::str(label)); }

// The groups of a label column of one label per row of n rows; `mismatch`
// is the error for a column of another length.
Groups label_groups(handle label, size_t n, const char* mismatch) {
    Groups g = factorize(label);
    if (length_of(g.codes) != n) kit::raise(PyExc_ValueError, mismatch);
    return g;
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
void set_value_axis_hint(handle axis, handle values, bool from_zero) {
    auto c = kit::column<double>(values);
    core::Range r = core::finite_range(c.data, c.size);
    double lo = r.lo, hi = r.hi;
    if (from_zero && r.count) {
        lo = std::min(lo, 0.0);
        hi = std::max(hi, 0.0);
    }
    axis["_label_chars"] = py_int(value_label_chars(lo, hi));
}

}  // namespace plotvane::charts
