// Tables of registered results as the reports show them: every number
// rounded to 6 decimals, also in columns that mix numbers with texts, and,
// in the exported page, among the row and column labels.
#pragma once

#include <velkor/kit.h>

#include <cmath>
#include <string>

namespace velkor::report {

namespace nb = nanobind;

// x rounded as numpy.round rounds it (scaled, rounded half to even, scaled
// back), so that mixed and numeric columns agree.
inline double round_like_numpy(double x, int decimals) {
    if (!std::isfinite(x)) return x;
    double scale = std::pow(10.0, decimals);
    return std::nearbyint(x * scale) / scale;
}

// Rounds, in place, the numeric columns of `frame` (numpy's round) and the
// floating-point cells of its columns of objects; texts, integers and other
// cells stay as they are.  Returns the frame.
inline nb::object round_cells(nb::handle frame, int decimals) {
    static nb::handle np = kit::keep(kit::import("numpy"));
    static nb::handle floating = kit::keep(np.attr("floating"));
    nb::object numeric = frame.attr("select_dtypes")(nb::arg("include") = np.attr("number")).attr("columns");
    if (nb::len(numeric) > 0) frame.attr("__setitem__")(numeric, np.attr("round")(frame[numeric], decimals));
    nb::object dtypes = frame.attr("dtypes");
    size_t ncols = nb::len(nb::object(frame.attr("columns")));
    for (size_t j = 0; j < ncols; ++j) {
        if (kit::str_of(nb::object(dtypes.attr("iloc")[nb::int_(j)])) != "object") continue;
        nb::object cells = frame.attr("iloc")[nb::make_tuple(kit::builtin("slice")(nb::none()), nb::int_(j))]
                               .attr("tolist")();
        bool changed = false;
        for (size_t i = 0; i < nb::len(cells); ++i) {
            nb::handle v = nb::borrow<nb::list>(cells)[i];
            if (PyBool_Check(v.ptr())) continue;
            if (PyFloat_Check(v.ptr()) || PyObject_IsInstance(v.ptr(), floating.ptr()) == 1) {
                double d = nb::cast<double>(kit::builtin("float")(v));
                nb::borrow<nb::list>(cells)[i] = nb::float_(round_like_numpy(d, decimals));
                changed = true;
            }
        }
        if (changed) frame.attr("isetitem")(nb::int_(j), np.attr("array")(cells, nb::arg("dtype") = "object"));
    }
    return nb::borrow(frame);
}

// True for the text of a decimal number with a fraction or an exponent
// ("0.047619047619047616", "-1.5e-07"): what a number label of a stored
// table reads as once the table is loaded back.  Whole numbers, names and
// texts such as "nan" or "inf" are not such texts.
inline bool is_fraction_text(const char* s, size_t n) {
    size_t i = 0, digits = 0;
    bool fraction = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
    if (i < n && s[i] == '.') {
        fraction = true;
        for (++i; i < n && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        fraction = true;
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponent = 0;
        for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) ++exponent;
        if (exponent == 0) return false;
    }
    return fraction && i == n;
}

// `label` rounded to `decimals`: a float, or the text of a fraction (which
// becomes the text of the rounded number); None when the label stays as it is.
inline nb::object rounded_label(nb::handle label, int decimals) {
    static nb::handle floating = kit::keep(kit::import_attr("numpy", "floating"));
    if (PyBool_Check(label.ptr())) return nb::none();
    if (PyFloat_Check(label.ptr()) || PyObject_IsInstance(label.ptr(), floating.ptr()) == 1) {
        double d = nb::cast<double>(kit::builtin("float")(label));
        double r = round_like_numpy(d, decimals);
        return r == d ? nb::none() : nb::object(nb::float_(r));
    }
    if (!PyUnicode_Check(label.ptr()) || !PyUnicode_IS_ASCII(label.ptr())) return nb::none();
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(label.ptr(), &n);
    if (!s || !is_fraction_text(s, (size_t) n)) return nb::none();
    double d = nb::cast<double>(kit::builtin("float")(label));
    double r = round_like_numpy(d, decimals);
    if (r == d || !std::isfinite(d)) return nb::none();
    return nb::repr(nb::float_(r));
}

// The labels of `index` with every number rounded (the parts of multi-level
// labels too), or None when none changes.
inline nb::object rounded_labels(nb::handle index, int decimals) {
    nb::list labels = nb::borrow<nb::list>(kit::builtin("list")(index));
    bool changed = false;
    for (size_t i = 0; i < nb::len(labels); ++i) {
        nb::object label = labels[i];
        if (PyTuple_Check(label.ptr())) {
            nb::list parts;
            bool part_changed = false;
            for (nb::handle part : label) {
                nb::object r = rounded_label(part, decimals);
                part_changed |= !r.is_none();
                parts.append(r.is_none() ? nb::borrow(part) : r);
            }
            if (part_changed) labels[i] = nb::tuple(parts);
            changed |= part_changed;
        } else {
            nb::object r = rounded_label(label, decimals);
            if (!r.is_none()) labels[i] = r;
            changed |= !r.is_none();
        }
    }
    return changed ? nb::object(labels) : nb::object(nb::none());
}

// The numbers among the row and column labels of `frame` rounded in place:
// a table stored in the registry brings its number labels (the cut-offs of a
// threshold sweep, say) back as texts of all their digits.  Returns the frame.
inline nb::object round_labels(nb::handle frame, int decimals) {
    static nb::handle pd_index = kit::keep(kit::import_attr("pandas", "Index"));
    for (const char* axis : {"index", "columns"}) {
        nb::object index = frame.attr(axis);
        nb::object labels = rounded_labels(index, decimals);
        if (labels.is_none()) continue;
        nb::object names = index.attr("names");
        nb::object fresh = pd_index(labels, nb::arg("tupleize_cols") = true);
        if (nb::len(names) == nb::len(nb::object(fresh.attr("names")))) nb::setattr(fresh, "names", names);
        nb::setattr(frame, axis, fresh);
    }
    return nb::borrow(frame);
}

}  // namespace velkor::report
