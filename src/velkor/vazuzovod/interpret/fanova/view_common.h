// What the interpretation views share: the modules they use, unpacking with
// the interpreter's texts, the exact-type checks of their arguments and the
// one-sample chart.
#pragma once

#include <velkor/array.h>
#include <velkor/kit.h>

#include "../../test_class.h"

#include <cstdio>
#include <string>
#include <vector>

namespace velkor::views {

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

inline object np() {
    static handle m = kit::keep(kit::import("numpy"));
    return nb::borrow(m);
}

inline object pd() {
    static handle m = kit::keep(kit::import("pandas"));
    return nb::borrow(m);
}

// The chart package and the result class, imported at first use (the chart
// package's own modules load the binding kit, which this package provides).
inline object plotvane() {
    static handle m = kit::keep(kit::import("plotvane"));
    return nb::borrow(m);
}

inline object result_class() {
    static handle h = kit::keep(kit::import_attr("velkor.utils.results", "ValidationResult"));
    return nb::borrow(h);
}

// Unpacks an iterable into exactly `n` items, with the interpreter's texts.
inline std::vector<object> unpack(handle iterable, size_t n) {
    std::vector<object> items;
    for (handle item : nb::iter(iterable)) {
        if (items.size() == n)
            kit::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(nb::borrow(item));
    }
    if (items.size() < n)
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                         std::to_string(items.size()) + ")");
    return items;
}

// The split's (X, y, sample_weight).
inline std::vector<object> split_of(handle host, handle dataset) {
    return unpack(host.attr("dataset").attr("get_X_y_data")(nb::arg("dataset") = dataset), 3);
}

inline object call_kw(handle fn, const nb::dict& kw) {
    PyObject* r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// "0.4f" of a number given as an array scalar, a one-element array or a
// plain number.
inline std::string fixed4(handle v) {
    object item = np().attr("asarray")(v).attr("reshape")(-1)[0].attr("item")();
    double d = nb::cast<double>(kit::to_float(item));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", d);
    return buf;
}

inline std::string title_of(handle prediction, handle target) {
    return "Predicted: " + fixed4(prediction) + " | Actual: " + fixed4(target);
}

// The result built with keywords, in the order given.
inline object result(std::initializer_list<std::pair<const char*, object>> kw) {
    nb::dict d;
    for (auto& [k, v] : kw) d[k] = v;
    return call_kw(result_class(), d);
}

}  // namespace velkor::views
