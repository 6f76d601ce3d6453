// Typed, zero-copy views of NumPy arrays and pandas columns, and C++ buffers
// handed back to Python as NumPy arrays.
//
//   auto x = kit::column<double>(series);   // view; converts only when the
//                                           // dtype or layout differs
//   { kit::nogil g; core::something(x.data, x.size); }
//   return kit::to_numpy(std::move(result_vector));
#pragma once

#include <nanobind/ndarray.h>
#include <velkor/kit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::kit {

template <typename T>
using Array1 = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

template <typename T>
using Array2 = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Releases the GIL for the scope.  Touch no Python object inside.
using nogil = nb::gil_scoped_release;

// Holds the cyclic garbage collector off for the scope, while a result of
// many small containers (segment rows, chart points) is built: collecting the
// whole heap part-way through would only walk objects that are all alive.
// The collector's former state comes back at the end of the scope; a scope
// inside another leaves it to the outer one.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

template <typename T>
const char* numpy_dtype_name();
template <> inline const char* numpy_dtype_name<double>() { return "float64"; }
template <> inline const char* numpy_dtype_name<float>() { return "float32"; }
template <> inline const char* numpy_dtype_name<int64_t>() { return "int64"; }
template <> inline const char* numpy_dtype_name<uint64_t>() { return "uint64"; }
template <> inline const char* numpy_dtype_name<int32_t>() { return "int32"; }
template <> inline const char* numpy_dtype_name<uint8_t>() { return "uint8"; }
template <> inline const char* numpy_dtype_name<bool>() { return "bool"; }

// A contiguous 1-D view.  `owner` keeps the viewed memory alive (the caller's
// array itself when no conversion was needed).
template <typename T>
struct Column {
    const T* data = nullptr;
    size_t size = 0;
    object owner;
};

// Read a NumPy array, a pandas Series/Index, or any sequence as T values.
// No copy is made when the data already is a contiguous T array.
template <typename T>
Column<T> column(handle values) {
    object arr = nb::borrow(values);
    if (nb::hasattr(arr, "to_numpy") && !nb::hasattr(arr, "__array_interface__")) arr = arr.attr("to_numpy")();
    Array1<T> view;
    if (!nb::try_cast<Array1<T>>(arr, view, false)) {
        static handle asarray = keep(import_attr("numpy", "ascontiguousarray"));
        arr = asarray(arr, nb::arg("dtype") = numpy_dtype_name<T>());
        if (nb::len(object(arr.attr("shape"))) != 1) arr = arr.attr("reshape")(-1);
        view = nb::cast<Array1<T>>(arr, false);
    }
    return Column<T>{view.data(), view.shape(0), arr};
}

// Row-major 2-D view with the same conversion rule.
template <typename T>
struct Matrix {
    const T* data = nullptr;
    size_t rows = 0, cols = 0;
    object owner;
};

template <typename T>
Matrix<T> matrix(handle values) {
    object arr = nb::borrow(values);
    if (nb::hasattr(arr, "to_numpy") && !nb::hasattr(arr, "__array_interface__")) arr = arr.attr("to_numpy")();
    Array2<T> view;
    if (!nb::try_cast<Array2<T>>(arr, view, false)) {
        static handle asarray = keep(import_attr("numpy", "ascontiguousarray"));
        arr = asarray(arr, nb::arg("dtype") = numpy_dtype_name<T>());
        size_t ndim = nb::len(object(arr.attr("shape")));
        if (ndim != 2)
            raise(PyExc_ValueError, "Expected a 2-D array (rows, columns), got " + std::to_string(ndim) + " dimension" +
                                        (ndim == 1 ? "" : "s"));
        view = nb::cast<Array2<T>>(arr, false);
    }
    return Matrix<T>{view.data(), view.shape(0), view.shape(1), arr};
}

// Arrays read together must agree in length before a kernel walks them:
// ValueError "<what> has <got> values; <want> expected" otherwise.
inline void check_length(size_t got, size_t want, const std::string& what) {
    if (got != want)
        raise(PyExc_ValueError, what + " has " + std::to_string(got) + " values; " + std::to_string(want) + " expected");
}

// Move a C++ vector into a new NumPy array without copying its data.
template <typename T>
object to_numpy(std::vector<T>&& v) {
    auto* heap = new std::vector<T>(std::move(v));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    size_t shape[1] = {heap->size()};
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(heap->data(), 1, shape, owner));
}

template <typename T>
object to_numpy(std::vector<T>&& v, size_t rows, size_t cols) {
    auto* heap = new std::vector<T>(std::move(v));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    size_t shape[2] = {rows, cols};
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<2>>(heap->data(), 2, shape, owner));
}

}  // namespace velkor::kit
