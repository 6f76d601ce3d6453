// The JSON-safe copy of chart options: `plain` copies any value into dicts,
// lists, texts, numbers, booleans and None (NaN and infinities become None,
// private entries of OptionDicts are left out); `plain_taken` converts in
// place what nothing else reaches, for a chart that its caller drops.
#include "common.h"

namespace plotvane::charts {

namespace {

// The key of an options entry: a text as it is (false, to leave the entry out,
// for a private one "_..." when `strip`), anything else the text of its plain
// form ("null" for None).
bool plain_key(PyObject* k, bool strip, bool strip_private, object& key) {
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
    if (nd == 0) return float_or_none(flat.data[0]);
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

}  // namespace

object plain(handle o, bool strip_private) {
    PyObject* p = o.ptr();
    if (o.is_none() || PyBool_Check(p)) return nb::borrow(o);
    if (PyLong_Check(p)) return PyLong_CheckExact(p) ? nb::borrow(o) : nb::steal(PyNumber_Long(p));
    if (PyFloat_Check(p)) {
        // A finite float is kept as it is (floats cannot change); NaN and
        // infinities become None.
        double v = PyFloat_AS_DOUBLE(p);
        return std::isfinite(v) && PyFloat_CheckExact(p) ? nb::borrow(o) : float_or_none(v);
    }
    if (PyUnicode_Check(p)) return PyUnicode_CheckExact(p) ? nb::borrow(o) : object(nb::str(o));
    if (PyDict_Check(p)) {
        kit::NestingGuard guard(o, " while converting chart options");
        bool strip = strip_private && !PyDict_CheckExact(p) && PyObject_IsInstance(p, handles.option_dict.ptr()) == 1;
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
            if (!plain_key(k, strip, strip_private, key)) continue;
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
    if (PyObject_IsInstance(p, handles.ndarray.ptr()) == 1) {
        std::string kind = nb::cast<std::string>(o.attr("dtype").attr("kind"));
        if (kind == "f") return plain_float_array(o);
        return plain(o.attr("tolist")(), strip_private);
    }
    if (PyObject_IsInstance(p, handles.np_generic.ptr()) == 1) return plain(o.attr("item")(), strip_private);
    if (PyObject_IsInstance(p, handles.datetime_cls.ptr()) == 1 || PyObject_IsInstance(p, handles.date_cls.ptr()) == 1)
        return o.attr("isoformat")();
    // Conversions that make a new container: each is one more level.
    kit::NestingGuard guard(o, " while converting chart options");
    if (PyObject_IsInstance(p, handles.mapping.ptr()) == 1) return plain(to_dict(o), strip_private);
    if (nb::hasattr(o, "tolist")) return plain(o.attr("tolist")(), strip_private);
    if (PyAnySet_Check(p)) return plain(to_list(o), strip_private);
    return nb::str(o);
}

namespace {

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
    bool strip = PyObject_IsInstance(p, handles.option_dict.ptr()) == 1;
    nb::dict out;
    while (PyDict_Next(p, &at, &k, &v)) {
        object key;
        if (!plain_key(k, strip, true, key)) continue;
        PyObject* r = take_value(v);
        object value = r ? nb::steal(r) : nb::borrow(v);
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
    }
    return out.release().ptr();
}

}  // namespace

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

}  // namespace plotvane::charts
