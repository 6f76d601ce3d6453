// One column as the kernels read it: its values as a contiguous NumPy
// buffer (`read_values`), and the cells of an object column walked once at C
// level (`scan_cells`: no Python call per value for texts, numbers and None).
#include "common.h"

namespace velkor::data::checks {

object call_kw(handle f, handle a, const char* key, handle value) {
    nb::dict kw;
    kw[key] = value;
    return f(a, **kw);
}

// Gives only an address and holds no reference, so the caller must keep `arr` alive while reading.
// The address says nothing of strides, so the array has to be contiguous.
const void* buffer_of(handle arr) {
    object data = arr.attr("__array_interface__")["data"];
    return reinterpret_cast<const void*>(nb::cast<uintptr_t>(data[0]));
}

object int64_array(std::vector<int64_t>&& v) { return kit::to_numpy(std::move(v)).attr("view")("int64"); }

// Going through Python's int first lets NumPy integer scalars, such as the sum of a mask, convert
// too.
size_t as_size(handle o) { return nb::cast<size_t>(nb::int_(o)); }

// The bytes are reinterpreted as booleans, not converted, so each flag must be 0 or 1.
object bool_mask(std::vector<uint8_t>&& flags) {
    static handle bool_type = kit::keep(kit::import_attr("numpy", "bool_"));
    return kit::to_numpy(std::move(flags)).attr("view")(bool_type);
}

object positions_array(const std::vector<size_t>& pos) {
    std::vector<int64_t> idx(pos.begin(), pos.end());
    return kit::to_numpy(std::move(idx));
}

object object_values(handle values) {
    return call_kw(lib.ascontiguousarray, values, "dtype", lib.object_dtype).attr("reshape")(-1);
}

// A dtype without a typed buffer comes back as Kind::Other with a null `ptr` and `n` 0, but with
// `series` set. Callers must test `kind` first and leave such columns to the library.
Column read_values(handle values_or_series) {
    Column c;
    c.series = nb::borrow(values_or_series);
    object dtype = nb::getattr(values_or_series, "dtype", nb::none());
    // Extension dtypes are not NumPy dtype instances and stop here as Kind::Other.
    if (dtype.is_none() || !PyObject_TypeCheck(dtype.ptr(), (PyTypeObject*) lib.np_dtype.ptr())) return c;
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    size_t itemsize = as_size(dtype.attr("itemsize"));
    object values = nb::hasattr(values_or_series, "to_numpy") && !nb::hasattr(values_or_series, "__array_interface__")
                        ? object(values_or_series.attr("to_numpy")())
                        : nb::borrow(values_or_series);
    // Other shapes are flattened so that `n` counts cells: (3, 2) gives 6.
    if (nb::len(object(values.attr("shape"))) != 1) values = values.attr("reshape")(-1);
    auto contiguous = [&](const char* as) { return call_kw(lib.ascontiguousarray, values, "dtype", nb::str(as)); };
    switch (kind[0]) {
        case 'f':
            // Wider floats would lose precision as float64, so they stay Kind::Other.
            if (itemsize > 8) return c;
            c.kind = Kind::Float;
            c.arr = contiguous("float64");
            break;
        case 'i':
            c.kind = Kind::Int;
            c.arr = contiguous("int64");
            break;
        case 'u':
            // Unsigned values of up to 32 bits fit int64. 64-bit ones keep their own kind, since
            // 2^63 would turn negative.
            c.kind = itemsize < 8 ? Kind::Int : Kind::UInt;
            c.arr = contiguous(itemsize < 8 ? "int64" : "uint64");
            break;
        case 'b':
            c.kind = Kind::Bool;
            c.arr = contiguous("bool");
            break;
        case 'M':
            c.kind = Kind::Ticks;
            // The ticks keep the column's own unit, and NaT becomes the smallest int64, the value
            // the missing-cell counts look for.
            c.arr = lib.ascontiguousarray(values).attr("view")("int64");
            break;
        case 'O':
            c.kind = Kind::Object;
            c.arr = call_kw(lib.ascontiguousarray, values, "dtype", lib.object_dtype);
            break;
        default: return c;
    }
    c.ptr = buffer_of(c.arr);
    c.n = nb::len(c.arr);
    return c;
}

Cells scan_cells(PyObject* const* obj, size_t n) {
    Cells c;
    c.obj = obj;
    c.n = n;
    c.tag.resize(n);
    c.text = velkor::core::segments::Buffer<cs::Text>(n);
    // Columns repeat the same text objects: one reference per object is
    // enough, and the ones taken lately are remembered.
    PyObject* recent[256] = {nullptr};
    for (size_t i = 0; i < n; ++i) {
        PyObject* o = obj[i];
        if (i + kAhead < n) __builtin_prefetch(obj[i + kAhead]);
        c.text[i] = cs::Text{};
        uint8_t t;
        if (o == Py_None) {
            t = kMissing;
        } else if (PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) <= (Py_ssize_t) UINT32_MAX) {
#if PY_VERSION_HEX < 0x030C0000
            if (PyUnicode_READY(o) < 0) throw nb::python_error();
#endif
            c.text[i] = cs::Text{PyUnicode_DATA(o), (uint32_t) PyUnicode_GET_LENGTH(o), (uint8_t) PyUnicode_KIND(o)};
            // The top 8 bits of the product pick one of 256 slots. A collision only overwrites the
            // slot: the evicted text may be referenced again later, and each entry in `held` is
            // released once.
            PyObject*& seen = recent[(reinterpret_cast<uintptr_t>(o) * 0x9E3779B97F4A7C15ULL) >> 56];
            if (seen != o) {
                Py_INCREF(o);
                c.held.push_back(o);
                seen = o;
            }
            t = kText;
        } else if (PyFloat_Check(o)) {
            double v = PyFloat_AS_DOUBLE(o);
            t = v != v ? kMissing : kNumber;
            // A NaN is stored too, but its tag keeps readers away from it.
            c.set_number(i, v);
        } else if (PyBool_Check(o)) {
            t = kNumber;
            c.set_number(i, o == Py_True ? 1.0 : 0.0);
        } else if (PyLong_CheckExact(o)) {
            double v = PyLong_AsDouble(o);
            // -1.0 is also a valid result, so only a pending error means failure: -1 is a number,
            // while 10**400 overflows and becomes kOther.
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // too large for a float: left to the library's own operations
                t = kOther;
            } else {
                t = kNumber;
                c.set_number(i, v);
            }
        } else if (o == lib.NaT.ptr() || o == lib.NA.ptr()) {
            t = kMissing;
        } else {
            // Subclasses of str and int, and texts too long for a 32-bit length, also end up here.
            t = truthy(lib.checknull(handle(o))) ? kMissing : kOther;
        }
        c.tag[i] = t;
        switch (t) {
            case kMissing: ++c.missing; break;
            case kNumber: ++c.numbers; break;
            case kText: ++c.texts; break;
            default: ++c.others; break;
        }
    }
    return c;
}

bool object_is_inf(PyObject* o) {
    // An unhashable object, such as a list, raises here and counts as not infinite.
    Py_hash_t h = PyObject_Hash(o);
    if (h == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // The cheap hash test spares most objects the comparisons below, which may run Python code.
    if (h != lib.hash_inf && h != -lib.hash_inf) return false;
    for (double v : {HUGE_VAL, -HUGE_VAL}) {
        object f = nb::float_(v);
        int r = PyObject_RichCompareBool(o, f.ptr(), Py_EQ);
        // A failed comparison counts as unequal, and the other sign is still tried.
        if (r < 0) {
            PyErr_Clear();
            continue;
        }
        if (r) return true;
    }
    return false;
}

// Unlike scan_cells, this takes no reference: the result points into `o`, which the caller must
// keep alive.
cs::Text text_of(PyObject* o) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) throw nb::python_error();
#endif
    return cs::Text{PyUnicode_DATA(o), (uint32_t) PyUnicode_GET_LENGTH(o), (uint8_t) PyUnicode_KIND(o)};
}

}  // namespace velkor::data::checks
