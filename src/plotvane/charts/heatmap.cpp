// Heat map: heatmap (a 2-D array as cells, labelled by names or by evenly
// spaced numbers over an extent) and the continuous colour scale that heat
// maps and coloured scatters share.
#include "common.h"

#include <cstdio>

namespace plotvane::charts {

// The colour scale of the values of the chart's first series, read from its
// points' coordinate `dimension`.
object visual_map_for(handle values, int dimension) {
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
    object colours = handles.config.attr(diverging ? "DEFAULT_DIVERGING_PALETTE" : "DEFAULT_SQUENCIAL_PALETTE");
    nb::list first_series;
    first_series.append(py_int(0));
    return option_dict({{"type", py_str("continuous")},
               {"show", py_bool(true)},
               {"min", float_or_none(lo)},
               {"max", float_or_none(hi)},
               {"calculable", py_bool(true)},
               {"precision", py_int(digits)},
               {"dimension", py_int(dimension)},
               {"seriesIndex", first_series},
               {"orient", py_str("vertical")},
               {"right", py_int(10)},
               {"top", py_str("middle")},
               {"inRange", option_dict({{"color", to_list(colours)}})}});
}

namespace {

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

}  // namespace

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
    object extent = nb::borrow(c["extent"]);
    nb::list e;
    if (!extent.is_none()) {
        e = to_list(extent);
        if (nb::len(e) != 4) kit::raise(PyExc_ValueError, "heatmap: extent must hold four numbers (x0, x1, y0, y1)");
    }
    // The labels of n rows (columns): their names, numbers evenly spaced over
    // the extent's ends at `end`, or 0, 1, ...
    auto labels = [&](handle names, size_t end, size_t n) -> nb::list {
        if (!names.is_none()) return text_list(names);
        if (!extent.is_none()) {
            double lo = nb::cast<double>(kit::to_float(e[end])), hi = nb::cast<double>(kit::to_float(e[end + 1]));
            return extent_labels(lo, hi, n);
        }
        return text_list(np_attr("arange")(n));
    };
    nb::list xlab = labels(rows, 0, nr);
    nb::list ylab = labels(cols, 2, nc);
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
            it.append(py_int((long) i));
            it.append(py_int((long) j));
            it.append(float_or_none(mat.data[i * nc + j]));
            object item = it;
            if (nb::len(cell_names)) item = option_dict({{"value", it}, {"name", cell_names[i * nc + j]}});
            PyList_SET_ITEM(items, (Py_ssize_t) (i * nc + j), item.release().ptr());
        }
    object chart = new_chart("heatmap");
    object s = option_dict({{"type", py_str("heatmap")}, {"name", py_str("")}, {"data", hold},
                   {"emphasis", option_dict({{"itemStyle", option_dict({{"borderColor", py_str("#333")}, {"borderWidth", py_int(1)}})}})}});
    as_list(attr(chart, "series")).append(s);
    object xa = category_axis(xlab), ya = category_axis(ylab);
    xa["splitArea"] = option_dict({{"show", py_bool(true)}});
    ya["splitArea"] = option_dict({{"show", py_bool(true)}});
    set_axes(chart, xa, ya);
    object vm = visual_map_for(m.attr("reshape")(-1), 2);
    if (!c["color"].is_none()) sub(vm, "inRange")["color"] = to_list(c["color"]);
    set_attr(chart, "visualMap", vm);
    return chart;
}

}  // namespace plotvane::charts
