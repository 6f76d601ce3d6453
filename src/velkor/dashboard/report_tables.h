// Tables of registered results as the reports show them: every number
// rounded to 6 decimals, also in columns that mix numbers with texts.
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

}  // namespace velkor::report
