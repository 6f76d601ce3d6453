// Lines and areas: lineplot (lines through points over numbers, dates or
// categories, one per label, filled below with `fill_area`), and the
// points of a line, made once per value and shared between lines.
#include "common.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace plotvane::charts {

namespace {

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

}  // namespace

// A point of a line as common.h describes it.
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

namespace {

// The objects of the x values of the last line drawn (as number_object
// makes them), kept for the next line over the same x: the step lines of a
// test's features share one grid, and floats cannot change.
struct SharedX {
    std::vector<double> values;
    std::vector<PyObject*> objects;  // owned
};

}  // namespace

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
        object s = option_dict({{"type", py_str("line")}, {"name", name}, {"data", points(rows)}, {"showSymbol", py_bool(false)},
                       {"connectNulls", py_bool(false)}});
        if (named) s["encode"] = option_dict({{"x", py_int(0)}, {"y", py_int(1)}, {"itemName", py_int(2)}, {"tooltip", py_int(1)}});
        if (!c["symbol"].is_none()) {
            s["symbol"] = c["symbol"];
            s["showSymbol"] = py_bool(true);
        }
        if (!c["color"].is_none()) sub(s, "itemStyle")["color"] = c["color"];
        if (truthy(c["smooth"])) s["smooth"] = py_bool(true);
        if (truthy(c["fill_area"])) s["areaStyle"] = option_dict({{"opacity", float_or_none(0.3)}});
        series.append(s);
    };
    if (!is_label_column(label)) {
        std::vector<size_t> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = i;
        make_series(all, label_name(label));
    } else {
        Groups g = label_groups(label, n, "lineplot: label must have the same length as x and y");
        auto codes = kit::column<int64_t>(g.codes);
        std::vector<std::vector<size_t>> rows(g.count);
        for (size_t i = 0; i < n; ++i)
            if (codes.data[i] >= 0 && (size_t) codes.data[i] < g.count) rows[(size_t) codes.data[i]].push_back(i);
        for (size_t i = 0; i < g.count; ++i) make_series(rows[i], g.names[i]);
    }
    object xa = categorical ? category_axis(factorize(xv).names) : column_axis(xr);
    set_axes(chart, xa, value_axis_over(yv));
    attr(chart, "tooltip")["trigger"] = py_str("axis");
    return chart;
}

}  // namespace plotvane::charts
