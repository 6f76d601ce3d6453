// Column type detection and data checks: missing, infinite and repeated
// cells of a table, the number test of one value, the date test of one
// column, and the feature type of every column of a frame.
//
// Columns are read as NumPy buffers.  Object columns are walked once at C
// level (no Python call per value for texts, numbers and None); the texts are
// read as numbers by the core readers that follow float() and the data-frame
// library's to_numeric(errors="coerce").  Values of unusual types are handed
// to the interpreter's or the library's own operation, just those values.
#include <velkor/kit.h>
#include <velkor/array.h>
#include <velkor/core/colstats.h>
#include <velkor/core/numtext.h>
#include <velkor/core/parallel.h>
#include <velkor/core/segments.h>

#include <cmath>
#include <cstring>
#include <climits>
#include <deque>
#include <memory>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cs = velkor::core::colstats;
namespace nt = velkor::core::numtext;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// ---------------------------------------------------------------------------
// Library objects, fetched once when the module loads
// ---------------------------------------------------------------------------

struct Lib {
    handle DataFrame, Series, to_numeric, to_datetime, pd_unique, factorize, is_datetime64_any_dtype,
        is_numeric_dtype, checknull, CategoricalDtype, NaT, NA, np_dtype, ascontiguousarray, object_dtype, inf_list;
    handle MIXED;
    Py_hash_t hash_inf = 0;
    std::vector<std::string> nat_texts;
} L;

object call_kw(handle f, handle a, const char* key, handle value) {
    nb::dict kw;
    kw[key] = value;
    return f(a, **kw);
}

const void* buffer_of(handle arr) {
    object data = arr.attr("__array_interface__")["data"];
    return reinterpret_cast<const void*>(nb::cast<uintptr_t>(data[0]));
}

// An int64 array of the default integer dtype.
object int64_array(std::vector<int64_t>&& v) { return kit::to_numpy(std::move(v)).attr("view")("int64"); }

bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

size_t as_size(handle o) { return nb::cast<size_t>(nb::int_(o)); }

object bool_mask(std::vector<uint8_t>&& flags) {
    static handle bool_type = kit::keep(kit::import_attr("numpy", "bool_"));
    return kit::to_numpy(std::move(flags)).attr("view")(bool_type);
}

object positions_array(const std::vector<size_t>& pos) {
    std::vector<int64_t> idx(pos.begin(), pos.end());
    return kit::to_numpy(std::move(idx));
}

// ---------------------------------------------------------------------------
// One column as a typed buffer
// ---------------------------------------------------------------------------

enum class Kind { Float, Int, UInt, Bool, Ticks, Object, Other };

struct Column {
    Kind kind = Kind::Other;
    object series;  // the column as the frame gives it
    object arr;     // contiguous array the pointer reads (kept alive here)
    const void* ptr = nullptr;
    size_t n = 0;
    const double* f() const { return static_cast<const double*>(ptr); }
    const int64_t* i() const { return static_cast<const int64_t*>(ptr); }
    PyObject* const* o() const { return static_cast<PyObject* const*>(ptr); }
};

// Values of a column (a Series, or an array) as the kernels read them.
Column read_values(handle values_or_series) {
    Column c;
    c.series = nb::borrow(values_or_series);
    object dtype = nb::getattr(values_or_series, "dtype", nb::none());
    if (dtype.is_none() || !PyObject_TypeCheck(dtype.ptr(), (PyTypeObject*) L.np_dtype.ptr())) return c;
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    size_t itemsize = as_size(dtype.attr("itemsize"));
    object values = nb::hasattr(values_or_series, "to_numpy") && !nb::hasattr(values_or_series, "__array_interface__")
                        ? object(values_or_series.attr("to_numpy")())
                        : nb::borrow(values_or_series);
    if (nb::len(object(values.attr("shape"))) != 1) values = values.attr("reshape")(-1);
    auto contiguous = [&](const char* as) { return call_kw(L.ascontiguousarray, values, "dtype", nb::str(as)); };
    switch (kind[0]) {
        case 'f':
            if (itemsize > 8) return c;
            c.kind = Kind::Float;
            c.arr = contiguous("float64");
            break;
        case 'i':
            c.kind = Kind::Int;
            c.arr = contiguous("int64");
            break;
        case 'u':
            c.kind = itemsize < 8 ? Kind::Int : Kind::UInt;
            c.arr = contiguous(itemsize < 8 ? "int64" : "uint64");
            break;
        case 'b':
            c.kind = Kind::Bool;
            c.arr = contiguous("bool");
            break;
        case 'M':
            c.kind = Kind::Ticks;
            c.arr = L.ascontiguousarray(values).attr("view")("int64");
            break;
        case 'O':
            c.kind = Kind::Object;
            c.arr = call_kw(L.ascontiguousarray, values, "dtype", L.object_dtype);
            break;
        default: return c;
    }
    c.ptr = buffer_of(c.arr);
    c.n = nb::len(c.arr);
    return c;
}

// ---------------------------------------------------------------------------
// Object cells
// ---------------------------------------------------------------------------

enum Tag : uint8_t {
    kMissing,  // None, NaN, NaT, NA and whatever else the library takes as missing
    kNumber,   // float (and subclasses), bool, int that fits a float
    kText,     // str
    kOther     // any other object
};

// The cells of an object column.  Each text is referenced while the Cells
// live, so the kernels can read the code points without the interpreter lock
// whatever other threads do to the column meanwhile.  Created and destroyed
// with the lock held.
struct Cells {
    PyObject* const* obj = nullptr;
    size_t n = 0;
    std::vector<uint8_t> tag;
    // Row-sized arrays from the core's block cache (a long column's cells are
    // read again and again): the value of a kNumber cell (only those are
    // read), and the code points of a kText cell (width 0 otherwise).
    velkor::core::segments::Buffer<double> num;
    velkor::core::segments::Buffer<cs::Text> text;
    std::vector<PyObject*> held;  // the texts referenced
    size_t missing = 0, numbers = 0, texts = 0, others = 0;

    // Numbers are stored only once a column has one.
    void set_number(size_t i, double v) {
        if (!num.data()) num = velkor::core::segments::Buffer<double>(n);
        num[i] = v;
    }

    Cells() = default;
    Cells(Cells&&) = default;
    Cells& operator=(Cells&&) = default;
    Cells(const Cells&) = delete;
    Cells& operator=(const Cells&) = delete;
    ~Cells() {
        for (PyObject* o : held) Py_DECREF(o);
    }
};

// How far ahead object headers and texts are fetched into the cache while a
// column is walked (values of a column are separate heap objects).
constexpr size_t kAhead = 16;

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
            c.set_number(i, v);
        } else if (PyBool_Check(o)) {
            t = kNumber;
            c.set_number(i, o == Py_True ? 1.0 : 0.0);
        } else if (PyLong_CheckExact(o)) {
            double v = PyLong_AsDouble(o);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // too large for a float: left to the library's own operations
                t = kOther;
            } else {
                t = kNumber;
                c.set_number(i, v);
            }
        } else if (o == L.NaT.ptr() || o == L.NA.ptr()) {
            t = kMissing;
        } else {
            t = truthy(L.checknull(handle(o))) ? kMissing : kOther;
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

// Whether one object is missing, with the same classification as scan_cells.
bool cell_missing(PyObject* o) {
    if (o == Py_None) return true;
    if (PyUnicode_CheckExact(o)) return false;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyBool_Check(o) || PyLong_CheckExact(o)) return false;
    if (o == L.NaT.ptr() || o == L.NA.ptr()) return true;
    return truthy(L.checknull(handle(o)));
}

// Whether an object that is neither text nor a plain number equals +-inf the
// way the library's membership test finds it (equal hash, then ==).
bool object_is_inf(PyObject* o) {
    Py_hash_t h = PyObject_Hash(o);
    if (h == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (h != L.hash_inf && h != -L.hash_inf) return false;
    for (double v : {HUGE_VAL, -HUGE_VAL}) {
        object f = nb::float_(v);
        int r = PyObject_RichCompareBool(o, f.ptr(), Py_EQ);
        if (r < 0) {
            PyErr_Clear();
            continue;
        }
        if (r) return true;
    }
    return false;
}

bool cell_is_inf(const Cells& c, size_t i) {
    if (c.tag[i] == kNumber) return std::isinf(c.num[i]);
    if (c.tag[i] == kOther) return object_is_inf(c.obj[i]);
    return false;
}

// Whether a text of 1-byte code points is plain ASCII below DEL.
bool plain_ascii(const cs::Text& t) {
    if (t.width != 1) return false;
    const unsigned char* p = static_cast<const unsigned char*>(t.data);
    for (uint32_t k = 0; k < t.length; ++k)
        if (p[k] >= 127) return false;
    return true;
}

// Texts as float() reads them: ASCII texts as they are; other texts mapped
// to ASCII the way the interpreter maps them (Unicode decimal digits to
// '0'..'9', Unicode blanks to ' '); a text with any other character at or
// above DEL cannot be read (empty reference).  Only the held code points are
// read, never the column's current objects.
std::vector<nt::TextRef> float_refs(const Cells& c, std::deque<std::string>& store) {
    std::vector<nt::TextRef> refs(c.n);
    for (size_t i = 0; i < c.n; ++i) {
        if (c.tag[i] != kText) continue;
        const cs::Text& t = c.text[i];
        if (plain_ascii(t)) {
            refs[i] = nt::TextRef{static_cast<const char*>(t.data), t.length};
            continue;
        }
        std::string s(t.length, '\0');
        bool readable = true;
        for (uint32_t k = 0; k < t.length && readable; ++k) {
            Py_UCS4 ch = PyUnicode_READ(t.width, t.data, k);
            if (ch < 127) {
                s[k] = (char) ch;
            } else if (Py_UNICODE_ISSPACE(ch)) {
                s[k] = ' ';
            } else {
                int d = Py_UNICODE_TODECIMAL(ch);
                if (d < 0)
                    readable = false;
                else
                    s[k] = (char) ('0' + d);
            }
        }
        if (!readable) continue;
        store.push_back(std::move(s));
        refs[i] = nt::TextRef{store.back().data(), store.back().size()};
    }
    return refs;
}

// Texts as the library's to_numeric reads them: their UTF-8 bytes as a C
// string.  A non-ASCII character before the first NUL ends the number, so
// such a text is unreadable, and so is a text that cannot be encoded
// (surrogates); otherwise the ASCII prefix up to and with the first NUL.
std::vector<nt::TextRef> table_refs(const Cells& c, std::deque<std::string>& store) {
    std::vector<nt::TextRef> refs(c.n);
    for (size_t i = 0; i < c.n; ++i) {
        if (c.tag[i] != kText) continue;
        const cs::Text& t = c.text[i];
        if (t.width == 1) {  // the bytes themselves: one above 127 is no part of a number either
            refs[i] = nt::TextRef{static_cast<const char*>(t.data), t.length};
            continue;
        }
        bool readable = true;
        for (uint32_t k = 0; k < t.length && readable; ++k) {
            Py_UCS4 ch = PyUnicode_READ(t.width, t.data, k);
            if (ch >= 0xD800 && ch <= 0xDFFF) readable = false;
        }
        std::string s;
        for (uint32_t k = 0; k < t.length && readable; ++k) {
            Py_UCS4 ch = PyUnicode_READ(t.width, t.data, k);
            if (ch >= 128) {
                readable = false;
            } else {
                s.push_back((char) ch);
                if (ch == 0) break;
            }
        }
        if (!readable) continue;
        store.push_back(std::move(s));
        refs[i] = nt::TextRef{store.back().data(), store.back().size()};
    }
    return refs;
}

// Number of texts that to_numeric(errors="coerce") makes NaN.  Texts of
// 1-byte code points are read in place (a byte above 127 can be no part of a
// number, as in their UTF-8 form); wider texts through their UTF-8 prefix.
size_t unreadable_table_texts(const Cells& c) {
    size_t unreadable = 0;
    std::vector<size_t> wide;
    for (size_t i = 0; i < c.n; ++i)
        if (c.tag[i] == kText && c.text[i].width > 1) wide.push_back(i);
    if (!wide.empty()) {
        std::deque<std::string> store;
        std::vector<nt::TextRef> refs = table_refs(c, store);
        for (size_t i : wide) unreadable += !nt::table_text(refs[i].data, refs[i].size);
    }
    kit::nogil release;
    velkor::core::Blocks blocks(c.n, velkor::core::kRowGrain);
    std::vector<size_t> per_block(blocks.count(), 0);
    velkor::core::parallel_blocks(blocks, [&](size_t lo, size_t hi, size_t b) {
        size_t k = 0;
        for (size_t i = lo; i < hi; ++i) {
            const cs::Text& t = c.text[i];
            if (c.tag[i] == kText && t.width == 1) k += !nt::table_text(static_cast<const char*>(t.data), t.length);
        }
        per_block[b] = k;
    });
    for (size_t k : per_block) unreadable += k;
    return unreadable;
}

// float() of every text cell: ok and (when wanted) value per cell (other
// cells: ok 0).
void parse_float_cells(const Cells& c, std::vector<uint8_t>& ok, std::vector<double>& value, bool values = true) {
    std::deque<std::string> store;
    std::vector<nt::TextRef> refs = float_refs(c, store);
    ok.assign(c.n, 0);
    value.assign(values ? c.n : 0, 0.0);
    kit::nogil release;
    // Blocks of rows on the call's workers (each cell is read on its own).
    velkor::core::parallel_blocks(velkor::core::Blocks(c.n, velkor::core::kRowGrain), [&](size_t lo, size_t hi, size_t) {
        nt::float_texts(refs.data() + lo, hi - lo, ok.data() + lo, values ? value.data() + lo : nullptr);
    });
}

// float() of an object that is neither text nor a plain number: 1 with its
// value, 0 when float() raises ValueError; any other error propagates.
int float_of_object(PyObject* o, double* value) {
    PyObject* f = PyNumber_Float(o);
    if (!f) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return 0;
        }
        throw nb::python_error();
    }
    *value = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return 1;
}

// Raise the error float() gives for this object.
[[noreturn]] void raise_float_error(PyObject* o) {
    PyObject* f = PyNumber_Float(o);
    Py_XDECREF(f);
    if (!PyErr_Occurred()) kit::raise(PyExc_ValueError, "could not convert value to float");
    throw nb::python_error();
}

bool text_is(const cs::Text& t, const std::string& s) {
    return t.width == 1 && t.length == s.size() && std::memcmp(t.data, s.data(), s.size()) == 0;
}

// ---------------------------------------------------------------------------
// Date test
// ---------------------------------------------------------------------------

// Whether every value of an object column reads as a date.  A missing value,
// an empty text or a not-a-time text can never read as one.  Otherwise the
// distinct texts (in order of first appearance) and all other values are
// read by the library's own converter, in growing chunks that each repeat the
// leading values it takes its format guess from; the first chunk with an
// unreadable value decides.
bool object_dates(const Cells& c, handle values) {
    if (c.missing > 0) return false;
    size_t longest_nat = 0;
    for (const std::string& s : L.nat_texts) longest_nat = std::max(longest_nat, s.size());
    for (size_t i = 0; i < c.n; ++i) {
        if (c.tag[i] != kText) continue;
        const cs::Text& t = c.text[i];
        if (t.length == 0) return false;
        if (t.length <= longest_nat)
            for (const std::string& s : L.nat_texts)
                if (text_is(t, s)) return false;
    }
    static const std::string now = "now", today = "today";
    cs::TextIndex seen(c.n);
    std::vector<size_t> prefix, chunk;
    bool prefix_done = false;
    size_t i = 0, target = 8;
    while (i < c.n) {
        chunk = prefix;
        size_t added = 0;
        {
            kit::nogil release;
            for (; i < c.n && added < target; ++i) {
                if (i + kAhead < c.n) __builtin_prefetch(c.text[i + kAhead].data);
                if (c.tag[i] == kText) {
                    size_t before = seen.size();
                    seen.id(c.text[i]);
                    if (seen.size() == before) continue;  // a text already read
                }
                chunk.push_back(i);
                ++added;
                if (!prefix_done) {
                    prefix.push_back(i);
                    prefix_done = !(c.tag[i] == kText && (text_is(c.text[i], now) || text_is(c.text[i], today)));
                }
            }
        }
        if (added == 0) break;
        object part = values.attr("take")(positions_array(chunk));
        object converted = call_kw(L.to_datetime, part, "errors", nb::str("coerce"));
        if (!truthy(converted.attr("notna")().attr("all")())) return false;
        target *= 8;
    }
    return true;
}

bool is_date_column_impl(handle series) {
    if (truthy(L.is_datetime64_any_dtype(series))) return true;
    if (truthy(L.is_numeric_dtype(series))) return false;
    if (PyObject_IsInstance(series.ptr(), L.Series.ptr()) == 1) {
        Column col = read_values(series);
        if (col.kind == Kind::Object) {
            Cells c = scan_cells(col.o(), col.n);
            return object_dates(c, col.arr);
        }
    }
    object converted = call_kw(L.to_datetime, series, "errors", nb::str("coerce"));
    return truthy(converted.attr("notna")().attr("all")());
}

// ---------------------------------------------------------------------------
// Column types
// ---------------------------------------------------------------------------

// The missing values of the library's to_numeric(errors="coerce") of the
// object column `col` (its values `arr`, read into `c`), which holds objects
// other than numbers and texts.  The library converts a column that mixes
// texts and complex numbers wrongly: texts read before its first complex
// number come out as whatever its buffer held before.  A column holding a
// complex number is therefore counted part by part, each value converting as
// it does on its own: a complex number to itself (missing when a part is
// NaN), a text as to_numeric reads texts, the other objects together.
size_t coerced_missing(handle col, handle arr, const Cells& c) {
    std::vector<size_t> rest;
    size_t complex_nan = 0;
    bool any_complex = false;
    for (size_t i = 0; i < c.n; ++i) {
        if (c.tag[i] != kOther) continue;
        PyObject* o = c.obj[i];
        if (PyComplex_Check(o)) {
            any_complex = true;
            const Py_complex z = PyComplex_AsCComplex(o);
            complex_nan += z.real != z.real || z.imag != z.imag;
        } else {
            rest.push_back(i);
        }
    }
    if (!any_complex) {
        object converted = call_kw(L.to_numeric, col, "errors", nb::str("coerce"));
        return as_size(converted.attr("isna")().attr("sum")());
    }
    size_t k = c.missing + unreadable_table_texts(c) + complex_nan;
    if (!rest.empty()) {
        object part = L.Series(arr.attr("take")(positions_array(rest)));
        k += as_size(call_kw(L.to_numeric, part, "errors", nb::str("coerce")).attr("isna")().attr("sum")());
    }
    return k;
}

// The type rules run with the library's own operations (columns of unusual
// dtypes, or selections that are not one column).
object library_type(handle col, size_t nrows, long max_categories, nb::module_& consts) {
    if (is_date_column_impl(col)) return consts.attr("DATE");
    object converted = call_kw(L.to_numeric, col, "errors", nb::str("coerce"));
    size_t k = as_size(converted.attr("isna")().attr("sum")());
    if (k == 0) {
        long unique = nb::cast<long>(nb::int_(col.attr("nunique")()));
        return unique <= max_categories ? consts.attr("CATEGORICAL") : consts.attr("NUMERICAL");
    }
    if (object(col.attr("dtype")).equal(nb::str("object"))) {
        return (k > 0 && k < nrows) ? consts.attr("MIXED") : consts.attr("CATEGORICAL");
    }
    return consts.attr("NUMERICAL");
}

// A mixed object column as read by the type rules, kept for the second pass
// over the mixed columns.
struct MixedScan {
    Column column;
    Cells cells;
};

object column_type(handle col, size_t nrows, long max_categories, nb::module_& consts,
                   std::unique_ptr<MixedScan>* keep = nullptr) {
    if (PyObject_IsInstance(col.ptr(), L.Series.ptr()) != 1) return library_type(col, nrows, max_categories, consts);
    // A categorical column is typed by its values in their own dtype: texts
    // as a column of objects (so categories of texts are categorical, never
    // numerical for a dtype that is not "object"), numbers as numbers.
    if (PyObject_IsInstance(nb::getattr(col, "dtype").ptr(), L.CategoricalDtype.ptr()) == 1) {
        object values = kit::import_attr("numpy", "asarray")(col);
        return column_type(L.Series(values, nb::arg("index") = col.attr("index"), nb::arg("name") = col.attr("name")), nrows,
                           max_categories, consts, keep);
    }
    Column c = read_values(col);
    object CATEGORICAL = consts.attr("CATEGORICAL"), NUMERICAL = consts.attr("NUMERICAL");
    auto by_unique = [&](size_t unique) { return (long) unique <= max_categories ? CATEGORICAL : NUMERICAL; };
    // Only "at most max_categories distinct values" matters: counting stops
    // past the limit (every row has been read by the number test already).
    size_t limit = max_categories < 0 ? 0 : (size_t) max_categories;
    auto by_limit = [&](bool within) { return within && max_categories >= 0 ? CATEGORICAL : NUMERICAL; };
    switch (c.kind) {
        case Kind::Ticks: return consts.attr("DATE");
        case Kind::Float: {
            bool any_nan = false, within = false;
            {
                kit::nogil release;
                const double* x = c.f();
                for (size_t i = 0; i < c.n; ++i) any_nan |= x[i] != x[i];
                if (!any_nan) within = cs::at_most_distinct(x, c.n, limit);
            }
            return any_nan ? NUMERICAL : by_limit(within);
        }
        case Kind::Int:
        case Kind::UInt: {
            bool within;
            {
                kit::nogil release;
                within = cs::at_most_distinct(c.i(), c.n, limit);
            }
            return by_limit(within);
        }
        case Kind::Bool: {
            const uint8_t* b = static_cast<const uint8_t*>(c.ptr);
            bool seen[2] = {false, false};
            for (size_t i = 0; i < c.n; ++i) seen[b[i] != 0] = true;
            return by_unique((size_t) seen[0] + (size_t) seen[1]);
        }
        case Kind::Object: break;
        default: return library_type(col, nrows, max_categories, consts);
    }

    Cells cells = scan_cells(c.o(), c.n);
    if (object_dates(cells, c.arr)) return consts.attr("DATE");
    size_t k;
    if (cells.others > 0) {
        k = coerced_missing(col, c.arr, cells);
    } else {
        k = cells.missing + unreadable_table_texts(cells);
    }
    if (k == 0) {
        if (cells.texts == c.n) {
            bool within;
            {
                kit::nogil release;
                within = cs::at_most_distinct_texts(cells.text.data(), c.n, limit);
            }
            return by_limit(within);
        }
        return by_unique(as_size(col.attr("nunique")()));
    }
    if (k >= nrows) return CATEGORICAL;
    if (keep) *keep = std::make_unique<MixedScan>(MixedScan{std::move(c), std::move(cells)});
    return consts.attr("MIXED");
}

object object_values(handle values) {
    return call_kw(L.ascontiguousarray, values, "dtype", L.object_dtype).attr("reshape")(-1);
}

// Non-numeric present values of a column, in row order: the mask of cells
// that are present and that float() refuses with ValueError.
std::vector<uint8_t> non_numeric_mask(const Cells& c) {
    std::vector<uint8_t> ok;
    std::vector<double> value;
    parse_float_cells(c, ok, value, false);
    std::vector<uint8_t> mask(c.n, 0);
    for (size_t i = 0; i < c.n; ++i) {
        switch (c.tag[i]) {
            case kText: mask[i] = !ok[i]; break;
            case kOther: {
                double v;
                mask[i] = !float_of_object(c.obj[i], &v);
                break;
            }
            default: break;
        }
    }
    return mask;
}

// The distinct non-numeric present values of a read object column, in order
// of first appearance (None when there is none).
object mixed_values_of(const Column& c, const Cells& cells) {
    std::vector<uint8_t> mask = non_numeric_mask(cells);
    std::vector<size_t> pos;
    bool all_text = true;
    for (size_t i = 0; i < c.n; ++i)
        if (mask[i]) {
            pos.push_back(i);
            all_text &= cells.tag[i] == kText;
        }
    if (pos.empty()) return nb::none();
    if (all_text) {
        std::vector<cs::Text> texts;
        texts.reserve(pos.size());
        for (size_t p : pos) texts.push_back(cells.text[p]);
        std::vector<size_t> firsts;
        {
            kit::nogil release;
            firsts = cs::first_texts(texts.data(), texts.size());
        }
        std::vector<size_t> take;
        take.reserve(firsts.size());
        for (size_t f : firsts) take.push_back(pos[f]);
        return c.arr.attr("take")(positions_array(take)).attr("tolist")();
    }
    return L.pd_unique(c.arr.attr("take")(positions_array(pos))).attr("tolist")();
}

object mixed_values(handle col) {
    Column c = read_values(col);
    if (c.kind != Kind::Object) {
        // A column whose values are not objects: each present value is tested.
        c.arr = object_values(col.attr("to_numpy")());
        c.ptr = buffer_of(c.arr);
        c.n = nb::len(c.arr);
    }
    Cells cells = scan_cells(c.o(), c.n);
    return mixed_values_of(c, cells);
}

// ---------------------------------------------------------------------------
// Table masks
// ---------------------------------------------------------------------------

// One mask per column of the frame built from `data`, returned as the
// (rows x columns) boolean array, like the library's `.values` of its mask.
template <typename Fill>
object table_mask(handle data, Fill fill) {
    object df = L.DataFrame(data);
    size_t n = nb::len(df);
    size_t m = nb::len(object(df.attr("columns")));
    std::vector<uint8_t> out(n * m, 0);
    size_t j = 0;
    for (handle item : df.attr("items")()) {
        object series = nb::borrow(item)[1];
        fill(series, out.data() + j * n, n);
        ++j;
    }
    return bool_mask(std::move(out)).attr("reshape")(nb::make_tuple(m, n)).attr("T");
}

void copy_mask(handle mask, uint8_t* out, size_t n) {
    object arr = call_kw(L.ascontiguousarray, mask, "dtype", nb::str("bool"));
    std::memcpy(out, buffer_of(arr), n);
}

void nan_flags(handle series, uint8_t* out, size_t n) {
    Column c = read_values(series);
    switch (c.kind) {
        case Kind::Float: {
            kit::nogil release;
            cs::flag_nan(c.f(), n, out);
            break;
        }
        case Kind::Int:
        case Kind::UInt:
        case Kind::Bool: break;
        case Kind::Ticks: {
            kit::nogil release;
            cs::flag_equal(c.i(), n, std::numeric_limits<int64_t>::min(), out);
            break;
        }
        case Kind::Object: {
            PyObject* const* o = c.o();
            for (size_t i = 0; i < n; ++i) {
                if (i + kAhead < n) __builtin_prefetch(o[i + kAhead]);
                out[i] = cell_missing(o[i]);
            }
            break;
        }
        default: copy_mask(series.attr("isna")().attr("to_numpy")(), out, n);
    }
}

void inf_flags(handle series, uint8_t* out, size_t n) {
    Column c = read_values(series);
    switch (c.kind) {
        case Kind::Float: {
            kit::nogil release;
            cs::flag_inf(c.f(), n, out);
            break;
        }
        case Kind::Int:
        case Kind::UInt:
        case Kind::Bool:
        case Kind::Ticks: break;
        case Kind::Object: {
            PyObject* const* o = c.o();
            for (size_t i = 0; i < n; ++i) {
                PyObject* x = o[i];
                if (i + kAhead < n) __builtin_prefetch(o[i + kAhead]);
                if (x == Py_None || PyUnicode_CheckExact(x) || PyBool_Check(x) || PyLong_CheckExact(x))
                    out[i] = 0;
                else if (PyFloat_Check(x))
                    out[i] = std::isinf(PyFloat_AS_DOUBLE(x));
                else
                    out[i] = object_is_inf(x);
            }
            break;
        }
        default: copy_mask(series.attr("isin")(L.inf_list).attr("to_numpy")(), out, n);
    }
}

// The rows of `df` (a data frame) that have at least one identical row: a
// boolean mask in row order, as `duplicated(keep=False)` gives it.
object duplicated_mask(handle df) {
    size_t n = nb::len(df);
    size_t m = nb::len(object(df.attr("columns")));
    if (n == 0 || m == 0) {
        nb::dict kw;
        kw["keep"] = nb::bool_(false);
        return df.attr("duplicated")(**kw);
    }
    // A single column is compared the way the library compares the values of
    // one column (for objects: Python equality, NaN floats equal, None apart
    // from NaN); only texts without missing values keep to the native path.
    if (m == 1) {
        object series = nb::borrow(*df.attr("items")().begin())[1];
        Column c = read_values(series);
        bool native = c.kind == Kind::Float || c.kind == Kind::Int || c.kind == Kind::UInt || c.kind == Kind::Bool ||
                      c.kind == Kind::Ticks;
        if (c.kind == Kind::Object) {
            Cells cells = scan_cells(c.o(), c.n);
            native = cells.texts == c.n;
        }
        if (!native) {
            nb::dict kw;
            kw["keep"] = nb::bool_(false);
            return series.attr("duplicated")(**kw).attr("to_numpy")();
        }
    }
    // Keep alive everything the keys point into.
    std::vector<Column> cols;
    std::vector<Cells> cells;
    std::vector<object> owned;
    std::vector<cs::KeyColumn> keys;
    cols.reserve(m);
    cells.reserve(m);
    std::vector<object> all_series;
    for (handle item : df.attr("items")()) all_series.push_back(nb::borrow(item)[1]);
    // Number and timestamp columns first: when they already tell every row
    // apart, no row repeats and the other columns need not be read.
    {
        std::vector<Column> cheap;
        std::vector<cs::KeyColumn> cheap_keys;
        for (const object& series : all_series) {
            Column c = read_values(series);
            cs::KeyColumn k;
            if (c.kind == Kind::Float) {
                k.kind = cs::KeyColumn::Float;
                k.f = c.f();
            } else if (c.kind == Kind::Int || c.kind == Kind::UInt || c.kind == Kind::Ticks) {
                k.kind = cs::KeyColumn::Int;
                k.i = c.i();
            } else {
                continue;
            }
            cheap_keys.push_back(k);
            cheap.push_back(std::move(c));
        }
        bool distinct;
        {
            kit::nogil release;
            distinct = cs::rows_distinct(cheap_keys.data(), cheap_keys.size(), n);
        }
        if (distinct) return bool_mask(std::vector<uint8_t>(n, 0));
    }
    for (const object& series : all_series) {
        Column c = read_values(series);
        cs::KeyColumn k;
        switch (c.kind) {
            case Kind::Float:
                k.kind = cs::KeyColumn::Float;
                k.f = c.f();
                break;
            case Kind::Int:
            case Kind::UInt:
            case Kind::Ticks:
                k.kind = cs::KeyColumn::Int;
                k.i = c.i();
                break;
            case Kind::Bool: {
                object as_int = call_kw(L.ascontiguousarray, c.arr, "dtype", nb::str("int64"));
                owned.push_back(as_int);
                k.kind = cs::KeyColumn::Int;
                k.i = static_cast<const int64_t*>(buffer_of(as_int));
                break;
            }
            case Kind::Object: {
                cells.push_back(scan_cells(c.o(), c.n));
                const Cells& cl = cells.back();
                if (cl.numbers == 0 && cl.others == 0) {
                    k.kind = cs::KeyColumn::Texts;
                    k.t = cl.text.data();  // missing cells have width 0: equal to each other
                    break;
                }
                [[fallthrough]];
            }
            default: {
                // Same codes as the library's own duplicate search uses.
                object codes = L.factorize(series.attr("values"))[0];
                codes = call_kw(L.ascontiguousarray, codes, "dtype", nb::str("int64"));
                owned.push_back(codes);
                k.kind = cs::KeyColumn::Int;
                k.i = static_cast<const int64_t*>(buffer_of(codes));
            }
        }
        keys.push_back(k);
        cols.push_back(std::move(c));
    }
    std::vector<uint8_t> flags(n, 0);
    {
        kit::nogil release;
        cs::duplicated_rows(keys.data(), keys.size(), n, flags.data());
    }
    return bool_mask(std::move(flags));
}

object duplicated_rows(handle data) {
    object df = L.DataFrame(data);
    return df.attr("loc")[duplicated_mask(df)];
}

// The number of rows duplicated_rows gives, without selecting them: a table
// of many repeated rows would otherwise be copied whole to be counted.
size_t duplicated_count(handle data) {
    object mask = duplicated_mask(L.DataFrame(data));
    return nb::cast<size_t>(mask.attr("sum")());
}

// The code points of a text (an exact str of at most UINT32_MAX of them).
cs::Text text_of(PyObject* o) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) throw nb::python_error();
#endif
    return cs::Text{PyUnicode_DATA(o), (uint32_t) PyUnicode_GET_LENGTH(o), (uint8_t) PyUnicode_KIND(o)};
}

// Whether a text reads as a number the way the cells of a column are read
// (`value`, when given, takes the number).
bool text_reads_as_number(PyObject* o, double* value) {
    Cells c;  // the caller's reference keeps the text alive
    c.obj = &o;
    c.n = 1;
    c.tag = {kText};
    c.text = velkor::core::segments::Buffer<cs::Text>(1);
    c.text[0] = text_of(o);
    std::deque<std::string> store;
    std::vector<nt::TextRef> refs = float_refs(c, store);
    return nt::float_text(refs[0].data, refs[0].size, value);
}

bool is_numeric_impl(handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) <= (Py_ssize_t) UINT32_MAX)
        return text_reads_as_number(o, nullptr);
    double v;
    return float_of_object(o, &v) == 1;
}

// ---------------------------------------------------------------------------
// Helpers for the statistics module: object cells read once at C level
// ---------------------------------------------------------------------------

// (state, numbers): state 0 for a value summarised (number[i] is float() of
// it), 1 for a missing value, 2 for an infinite one.  A summarised value that
// float() refuses raises float()'s error (the first in row order).
object float_cells(handle values) {
    object arr = object_values(values);
    size_t n = nb::len(arr);
    Cells c = scan_cells(static_cast<PyObject* const*>(buffer_of(arr)), n);
    std::vector<uint8_t> ok;
    std::vector<double> value;
    parse_float_cells(c, ok, value);
    std::vector<uint8_t> state(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (c.tag[i] == kMissing) {
            state[i] = 1;
        } else if (cell_is_inf(c, i)) {
            state[i] = 2;
        } else if (c.tag[i] == kNumber) {
            value[i] = c.num[i];
        } else if (c.tag[i] == kText) {
            if (!ok[i]) raise_float_error(c.obj[i]);
        } else if (!float_of_object(c.obj[i], &value[i])) {
            raise_float_error(c.obj[i]);
        }
    }
    return nb::make_tuple(kit::to_numpy(std::move(state)), kit::to_numpy(std::move(value)));
}

// (missing, infinite, numbers, others): the counts of missing and infinite
// values, float() of the values it reads (row order), and the remaining
// values (row order) as an object array.
object split_cells(handle values) {
    object arr = object_values(values);
    size_t n = nb::len(arr);
    Cells c = scan_cells(static_cast<PyObject* const*>(buffer_of(arr)), n);
    std::vector<uint8_t> ok;
    std::vector<double> value;
    parse_float_cells(c, ok, value);
    size_t missing = 0, inf = 0;
    std::vector<double> numbers;
    std::vector<size_t> others;
    numbers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (c.tag[i] == kMissing) {
            ++missing;
            continue;
        }
        if (cell_is_inf(c, i)) {
            ++inf;
            continue;
        }
        double v;
        switch (c.tag[i]) {
            case kNumber: numbers.push_back(c.num[i]); break;
            case kText:
                if (ok[i])
                    numbers.push_back(value[i]);
                else
                    others.push_back(i);
                break;
            default:
                if (float_of_object(c.obj[i], &v))
                    numbers.push_back(v);
                else
                    others.push_back(i);
        }
    }
    return nb::make_tuple(nb::int_(missing), nb::int_(inf), kit::to_numpy(std::move(numbers)),
                          arr.attr("take")(positions_array(others)));
}

// Columns of categories repeat a few texts: up to this many distinct texts,
// an array is counted as it is read, without its cells being stored.
constexpr size_t kFewTexts = 1 << 12;

// The counts count_cells gives of an object array whose present values are
// all texts, at most kFewTexts distinct ones, read in one pass (cells are
// classified as scan_cells classifies them).  False, with nothing counted,
// for any other array: it is left to scan_cells and count_texts.
bool count_few_texts(PyObject* const* obj, size_t n, size_t& missing, cs::Counts& out) {
    struct Held {
        std::vector<PyObject*> refs;
        ~Held() {
            for (PyObject* o : refs) Py_DECREF(o);
        }
    } held;  // the texts the index points into stay alive until it is done
    // The texts seen lately, by address, with their ids: most cells are one
    // of them.
    struct Seen {
        PyObject* o = nullptr;
        size_t id = 0;
    } recent[256];
    cs::TextIndex ids;
    std::vector<cs::Text> texts;
    std::vector<size_t> first;
    std::vector<int64_t> count;
    size_t gaps = 0;
    for (size_t i = 0; i < n; ++i) {
        PyObject* o = obj[i];
        Seen& seen = recent[(reinterpret_cast<uintptr_t>(o) * 0x9E3779B97F4A7C15ULL) >> 56];
        if (seen.o == o) {
            ++count[seen.id];
            continue;
        }
        if (o == Py_None) {
            ++gaps;
            continue;
        }
        if (PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) <= (Py_ssize_t) UINT32_MAX) {
            const cs::Text t = text_of(o);
            Py_INCREF(o);
            held.refs.push_back(o);
            const size_t id = ids.id(t);
            if (id == count.size()) {
                if (count.size() == kFewTexts) return false;
                texts.push_back(t);
                first.push_back(i);
                count.push_back(0);
            }
            ++count[id];
            seen.o = o;
            seen.id = id;
            continue;
        }
        if (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o))) {
            ++gaps;
            continue;
        }
        if (PyFloat_Check(o) || PyBool_Check(o) || PyLong_CheckExact(o)) return false;
        if (o == L.NaT.ptr() || o == L.NA.ptr() || truthy(L.checknull(handle(o)))) {
            ++gaps;
            continue;
        }
        return false;
    }
    missing = gaps;
    out = cs::order_text_counts(texts.data(), first, count);
    return true;
}

// split_cells of an object array of at most kFewTexts distinct objects
// (by identity), each None, a float, a bool, an int or a text, in one pass:
// each distinct object is classified once, as scan_cells and split_cells
// classify it, and the texts that float() refuses are counted as count_cells
// counts them.  (missing, infinite, numbers, categories, counts), or None for
// any other array (left to split_cells).
object split_few_cells(handle values) {
    object arr = object_values(values);
    const size_t n = nb::len(arr);
    PyObject* const* obj = static_cast<PyObject* const*>(buffer_of(arr));
    enum : uint8_t { kIsGap, kIsInf, kIsNum, kIsText };
    struct Kind {
        uint8_t what;
        double value;
        size_t text;  // id of a kIsText object's text
    };
    std::vector<Kind> kinds;
    // Open addressing by address: slot -> index in `kinds` + 1 (0: empty).
    constexpr size_t kSlots = 4 * kFewTexts;
    std::vector<PyObject*> key(kSlots, nullptr);
    std::vector<uint32_t> slot(kSlots, 0);
    cs::TextIndex ids;
    std::vector<cs::Text> texts;
    std::vector<size_t> first;
    std::vector<int64_t> count;
    std::vector<double> numbers;
    numbers.reserve(n);
    size_t missing = 0, inf = 0;
    for (size_t i = 0; i < n; ++i) {
        PyObject* o = obj[i];
        size_t h = (size_t) ((reinterpret_cast<uintptr_t>(o) * 0x9E3779B97F4A7C15ULL) >> 50) & (kSlots - 1);
        while (key[h] != o && key[h] != nullptr) h = (h + 1) & (kSlots - 1);
        if (key[h] == nullptr) {
            if (kinds.size() == kFewTexts) return nb::none();
            Kind k{kIsGap, 0.0, 0};
            if (o == Py_None || o == L.NaT.ptr() || o == L.NA.ptr()) {
                k.what = kIsGap;
            } else if (PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) <= (Py_ssize_t) UINT32_MAX) {
                double v = 0.0;
                if (text_reads_as_number(o, &v)) {  // the array's reference keeps the text alive
                    k.what = kIsNum;
                    k.value = v;
                } else {
                    const cs::Text t = text_of(o);
                    k.what = kIsText;
                    k.text = ids.id(t);
                    if (k.text == texts.size()) {
                        texts.push_back(t);
                        first.push_back(i);
                        count.push_back(0);
                    }
                }
            } else if (PyFloat_Check(o)) {
                const double v = PyFloat_AS_DOUBLE(o);
                k.what = v != v ? kIsGap : std::isinf(v) ? kIsInf : kIsNum;
                k.value = v;
            } else if (PyBool_Check(o)) {
                k.what = kIsNum;
                k.value = o == Py_True ? 1.0 : 0.0;
            } else if (PyLong_CheckExact(o)) {
                const double v = PyLong_AsDouble(o);
                if (v == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return nb::none();
                }
                k.what = kIsNum;
                k.value = v;
            } else {
                return nb::none();
            }
            kinds.push_back(k);
            key[h] = o;
            slot[h] = (uint32_t) kinds.size();
        }
        const Kind& k = kinds[slot[h] - 1];
        switch (k.what) {
            case kIsGap: ++missing; break;
            case kIsInf: ++inf; break;
            case kIsNum: numbers.push_back(k.value); break;
            default: ++count[k.text];
        }
    }
    cs::Counts c = cs::order_text_counts(texts.data(), first, count);
    return nb::make_tuple(nb::int_(missing), nb::int_(inf), kit::to_numpy(std::move(numbers)),
                          arr.attr("take")(positions_array(c.first)), int64_array(std::move(c.count)));
}

// (missing, categories, counts) of an object array whose present values are
// all texts: the distinct texts in ascending order and their counts.  None
// for any other array.
object count_cells(handle values) {
    object arr = object_values(values);
    size_t n = nb::len(arr);
    {
        size_t missing = 0;
        cs::Counts counts;
        if (count_few_texts(static_cast<PyObject* const*>(buffer_of(arr)), n, missing, counts))
            return nb::make_tuple(nb::int_(missing), arr.attr("take")(positions_array(counts.first)),
                                  int64_array(std::move(counts.count)));
    }
    Cells c = scan_cells(static_cast<PyObject* const*>(buffer_of(arr)), n);
    if (c.numbers > 0 || c.others > 0) return nb::none();
    cs::Counts counts;
    {
        kit::nogil release;
        counts = cs::count_texts(c.text.data(), n);
    }
    return nb::make_tuple(nb::int_(c.missing), arr.attr("take")(positions_array(counts.first)),
                          int64_array(std::move(counts.count)));
}

// count_cells of several arrays, none of a few distinct texts only: the
// cells are read one array after the other, the texts are then counted on
// the call's workers, one array each.
object count_read_cells(nb::list inputs) {
    size_t m = nb::len(inputs);
    auto counted = [](size_t missing, handle array, cs::Counts& c) -> object {
        return nb::make_tuple(nb::int_(missing), array.attr("take")(positions_array(c.first)),
                              int64_array(std::move(c.count)));
    };
    size_t cells_in_all = 0;
    for (handle array : inputs) cells_in_all += nb::len(array);
    const size_t workers = velkor::core::values_bound(cells_in_all);
    if (velkor::core::planned_workers(m, workers) <= 1) {
        // One column after another, each counted as soon as it is read: the
        // memory of a column's cells serves the next one, which reading them
        // all first would have to fill afresh.
        velkor::core::segments::CacheHold hold;
        nb::list out;
        for (size_t k = 0; k < m; ++k) {
            object array = object_values(inputs[k]);
            Cells cells = scan_cells(static_cast<PyObject* const*>(buffer_of(array)), nb::len(array));
            if (cells.numbers != 0 || cells.others != 0) {
                out.append(nb::none());
                continue;
            }
            cs::Counts c;
            {
                kit::nogil release;
                c = cs::count_texts(cells.text.data(), cells.n);
            }
            out.append(counted(cells.missing, array, c));
        }
        return out;
    }
    std::vector<object> arrays(m);
    std::vector<Cells> cells(m);
    std::vector<uint8_t> texts_only(m, 0);
    for (size_t k = 0; k < m; ++k) {
        arrays[k] = object_values(inputs[k]);
        size_t n = nb::len(arrays[k]);
        cells[k] = scan_cells(static_cast<PyObject* const*>(buffer_of(arrays[k])), n);
        texts_only[k] = cells[k].numbers == 0 && cells[k].others == 0;
    }
    std::vector<cs::Counts> counts(m);
    {
        kit::nogil release;
        velkor::core::parallel_for(m, [&](size_t k) {
            if (texts_only[k]) counts[k] = cs::count_texts(cells[k].text.data(), cells[k].n);
        }, workers);
    }
    nb::list out;
    for (size_t k = 0; k < m; ++k) {
        if (!texts_only[k]) {
            out.append(nb::none());
            continue;
        }
        out.append(counted(cells[k].missing, arrays[k], counts[k]));
    }
    return out;
}

// count_cells of several arrays.  Arrays of a few distinct texts are counted
// as they are read; the others go to count_read_cells.
object count_cells_many(handle values_list) {
    nb::list inputs = nb::list(values_list);
    size_t m = nb::len(inputs);
    std::vector<object> done(m);
    nb::list rest;
    for (size_t k = 0; k < m; ++k) {
        object array = object_values(inputs[k]);
        size_t missing = 0;
        cs::Counts c;
        if (count_few_texts(static_cast<PyObject* const*>(buffer_of(array)), nb::len(array), missing, c))
            done[k] = nb::make_tuple(nb::int_(missing), array.attr("take")(positions_array(c.first)),
                                     int64_array(std::move(c.count)));
        else
            rest.append(array);
    }
    object counted = nb::len(rest) ? count_read_cells(rest) : object(nb::list());
    nb::list out;
    for (size_t k = 0, r = 0; k < m; ++k) out.append(done[k].is_valid() ? done[k] : object(counted[r++]));
    return out;
}

// (cells, missing, infinite): the number of cells of the table built from
// `data` and how many of them check_nan and check_inf flag.  Columns of
// floats are counted on the call's workers.  `known` (None, or a dict of
// column positions to (missing, infinite)) gives the counts of columns the
// caller has already read.
object cell_counts(handle data, handle known) {
    object df = L.DataFrame(data);
    size_t n = nb::len(df);
    size_t m = nb::len(object(df.attr("columns")));
    size_t missing = 0, inf = 0;
    std::vector<Column> floats;
    bool have_known = !known.is_none() && nb::len(known) > 0;
    size_t position = 0;
    for (handle item : df.attr("items")()) {
        nb::int_ at(position++);
        if (have_known && truthy(known.attr("__contains__")(at))) {
            object k = known[at];
            missing += as_size(k[0]);
            inf += as_size(k[1]);
            continue;
        }
        object series = nb::borrow(item)[1];
        Column c = read_values(series);
        switch (c.kind) {
            case Kind::Float: floats.push_back(std::move(c)); break;
            case Kind::Int:
            case Kind::UInt:
            case Kind::Bool: break;
            case Kind::Ticks: {
                const int64_t* x = c.i();
                for (size_t i = 0; i < c.n; ++i) missing += x[i] == std::numeric_limits<int64_t>::min();
                break;
            }
            case Kind::Object: {
                PyObject* const* o = c.o();
                for (size_t i = 0; i < c.n; ++i) {
                    PyObject* x = o[i];
                    if (i + kAhead < c.n) __builtin_prefetch(o[i + kAhead]);
                    missing += cell_missing(x);
                    if (x == Py_None || PyUnicode_CheckExact(x) || PyBool_Check(x) || PyLong_CheckExact(x)) {
                    } else if (PyFloat_Check(x)) {
                        inf += std::isinf(PyFloat_AS_DOUBLE(x));
                    } else {
                        inf += object_is_inf(x);
                    }
                }
                break;
            }
            default: {
                object is_nan = series.attr("isna")().attr("to_numpy")();
                object is_inf = series.attr("isin")(L.inf_list).attr("to_numpy")();
                missing += as_size(is_nan.attr("sum")());
                inf += as_size(is_inf.attr("sum")());
            }
        }
    }
    std::vector<size_t> nan_count(floats.size(), 0), inf_count(floats.size(), 0);
    {
        kit::nogil release;
        size_t bytes = 0;
        for (const auto& f : floats) bytes += f.n * sizeof(double);
        velkor::core::parallel_for(floats.size(), [&](size_t k) {
            const double* x = floats[k].f();
            size_t a = 0, b = 0;
            for (size_t i = 0; i < floats[k].n; ++i) {
                a += x[i] != x[i];
                b += std::isinf(x[i]);
            }
            nan_count[k] = a;
            inf_count[k] = b;
        }, velkor::core::memory_bound(bytes));
    }
    for (size_t k = 0; k < floats.size(); ++k) {
        missing += nan_count[k];
        inf += inf_count[k];
    }
    return nb::make_tuple(nb::int_(n * m), nb::int_(missing), nb::int_(inf));
}

// (kept, codes) of an object array, for readers that give equal texts equal
// results: `kept` the positions of the values to read (each distinct text
// once, at its first occurrence, and every other present value), `codes[i]`
// the index in `kept` of the value of row i (-1 for a missing value).
object distinct_cells(handle values) {
    object arr = object_values(values);
    size_t n = nb::len(arr);
    Cells c = scan_cells(static_cast<PyObject* const*>(buffer_of(arr)), n);
    std::vector<int64_t> kept, codes(n, -1), text_code;
    {
        kit::nogil release;
        cs::TextIndex ids(n);
        for (size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(c.text[i + kAhead].data);
            if (c.tag[i] == kMissing) continue;
            if (c.tag[i] == kText) {
                size_t id = ids.id(c.text[i]);
                if (id == text_code.size()) {
                    text_code.push_back((int64_t) kept.size());
                    kept.push_back((int64_t) i);
                }
                codes[i] = text_code[id];
            } else {
                codes[i] = (int64_t) kept.size();
                kept.push_back((int64_t) i);
            }
        }
    }
    return nb::make_tuple(int64_array(std::move(kept)), int64_array(std::move(codes)));
}

const char* kDataDoc =
    "Parameters\n"
    "----------\n"
    "data : np.ndarray or pd.DataFrame\n"
    "    The data to be analyzed.\n";

}  // namespace

VELKOR_MODULE(checks, m) {
    m.attr("__doc__") = "Column type detection and data checks.";
    object np = kit::import("numpy");
    object pd = kit::import("pandas");
    nb::module_ consts = nb::borrow<nb::module_>(kit::import("velkor.utils.constants"));
    m.attr("np") = np;
    m.attr("pd") = pd;
    for (const char* name : {"NUMERICAL", "CATEGORICAL", "MIXED", "DATE"}) m.attr(name) = consts.attr(name);

    object types = kit::import("pandas.api.types");
    L.DataFrame = kit::keep(pd.attr("DataFrame"));
    L.Series = kit::keep(pd.attr("Series"));
    L.CategoricalDtype = kit::keep(pd.attr("CategoricalDtype"));
    L.to_numeric = kit::keep(pd.attr("to_numeric"));
    // Reading a text column as dates is a test here: pandas' notice that it
    // could not guess a date format is expected and not shown.
    L.to_datetime = kit::keep(kit::silence_warnings(pd.attr("to_datetime"), "Could not infer format"));
    L.pd_unique = kit::keep(pd.attr("unique"));
    L.factorize = kit::keep(pd.attr("factorize"));
    L.is_datetime64_any_dtype = kit::keep(types.attr("is_datetime64_any_dtype"));
    L.is_numeric_dtype = kit::keep(types.attr("is_numeric_dtype"));
    L.checknull = kit::keep(kit::import_attr("pandas._libs.missing", "checknull"));
    L.NaT = kit::keep(pd.attr("NaT"));
    L.NA = kit::keep(pd.attr("NA"));
    L.np_dtype = kit::keep(np.attr("dtype"));
    L.ascontiguousarray = kit::keep(np.attr("ascontiguousarray"));
    L.object_dtype = kit::keep(np.attr("dtype")("O"));
    nb::list inf_list;
    inf_list.append(nb::float_(HUGE_VAL));
    inf_list.append(nb::float_(-HUGE_VAL));
    L.inf_list = kit::keep(inf_list);
    L.hash_inf = PyObject_Hash(nb::float_(HUGE_VAL).ptr());
    L.MIXED = kit::keep(consts.attr("MIXED"));
    try {
        for (handle s : kit::import_attr("pandas._libs.tslibs.nattype", "nat_strings"))
            L.nat_texts.push_back(nb::cast<std::string>(s));
    } catch (nb::python_error&) {
        L.nat_texts = {"NaT", "nat", "NAT", "nan", "NaN", "NAN"};
    }

    kit::def(m, "check_nan", {arg("data")},
             [](Call& c) -> object { return table_mask(c["data"], nan_flags); },
             (std::string("Check if the data value is nan or None.\n\n") + kDataDoc +
              "\nReturns\n-------\nnp.ndarray\n    Boolean mask, one row per row and one column per column of the data,\n"
              "    true where a cell is missing.\n")
                 .c_str());

    kit::def(m, "check_inf", {arg("data")},
             [](Call& c) -> object { return table_mask(c["data"], inf_flags); },
             (std::string("Check if the data value is infinite.\n\n") + kDataDoc +
              "\nReturns\n-------\nnp.ndarray\n    Boolean mask, true where a cell equals positive or negative infinity.\n")
                 .c_str());

    kit::def(m, "check_duplicate", {arg("data")},
             [](Call& c) -> object { return duplicated_rows(c["data"]); },
             (std::string("Check duplicated samples.\n\n") + kDataDoc +
              "\nReturns\n-------\npd.DataFrame\n    Every row that has at least one identical row, in row order.\n")
                 .c_str());

    kit::def(m, "_count_duplicate", {arg("data")},
             [](Call& c) -> object { return nb::int_(duplicated_count(c["data"])); },
             "The number of rows check_duplicate gives (every row that has an identical row), without "
             "selecting them.");

    kit::def(m, "is_numeric", {arg("value")},
             [](Call& c) -> object { return nb::bool_(is_numeric_impl(c["value"])); });

    kit::def(m, "is_date_column", {arg("series")},
             [](Call& c) -> object { return nb::bool_(is_date_column_impl(c["series"])); });

    kit::def(m, "check_type", {arg("df"), arg("max_categories", 5).ann("int")},
             [consts](Call& c) mutable -> object {
                 kit::check_int(c["max_categories"], "max_categories");
                 int overflow = 0;
                 long long limit = PyLong_AsLongLongAndOverflow(c["max_categories"].ptr(), &overflow);
                 long max_categories = overflow > 0 ? LONG_MAX : overflow < 0 ? LONG_MIN : (long) limit;
                 handle df = c["df"];
                 object columns = df.attr("columns");
                 // With unique labels, the mixed columns' reading is kept for
                 // the second pass (which otherwise selects each column again).
                 bool unique_labels = truthy(nb::getattr(columns, "is_unique", nb::bool_(false)));
                 std::vector<std::unique_ptr<MixedScan>> kept;
                 nb::dict type_map;
                 for (handle col : columns) {
                     object column = df[col];
                     kept.emplace_back();
                     type_map[col] = column_type(column, nb::len(df), max_categories, consts,
                                                 unique_labels ? &kept.back() : nullptr);
                 }
                 nb::list ordered;
                 for (handle col : columns) ordered.append(type_map[col]);
                 nb::dict mixed;
                 size_t position = 0;
                 for (auto [col, type] : type_map) {
                     size_t at = position++;
                     if (!nb::borrow(type).equal(L.MIXED)) continue;
                     object values = unique_labels && kept[at] ? mixed_values_of(kept[at]->column, kept[at]->cells)
                                                               : mixed_values(df[col]);
                     if (!values.is_none()) mixed[col] = values;
                 }
                 return nb::make_tuple(ordered, mixed);
             },
             "Classify the columns in a DataFrame as numeric, categorical, mixed type, or non-informative.\n\n"
             "Parameters\n----------\n"
             "df : pd.DataFrame\n    The data to be classified.\n"
             "max_categories : int, default=5\n"
             "    A column whose values are all numbers is categorical when it has at most this\n"
             "    many distinct values, numerical otherwise.\n\n"
             "Returns\n-------\n"
             "ordered_column_types : list\n    One feature type per column, in column order.\n"
             "mixed_values_columns : dict\n"
             "    For each mixed column with non-numeric values, the list of its distinct\n"
             "    non-numeric values in order of first appearance.\n");

    // Used by velkor.data.utils.statistics.
    kit::def(m, "_float_cells", {arg("values")}, [](Call& c) -> object { return float_cells(c["values"]); });
    kit::def(m, "_split_cells", {arg("values")}, [](Call& c) -> object { return split_cells(c["values"]); });
    kit::def(m, "_count_cells", {arg("values")}, [](Call& c) -> object { return count_cells(c["values"]); });
    kit::def(m, "_split_few_cells", {arg("values")}, [](Call& c) -> object { return split_few_cells(c["values"]); });
    kit::def(m, "_count_cells_many", {arg("values_list")},
             [](Call& c) -> object { return count_cells_many(c["values_list"]); });
    kit::def(m, "_cell_counts", {arg("data"), arg("known", nullptr)},
             [](Call& c) -> object { return cell_counts(c["data"], c["known"]); });
    kit::def(m, "_distinct_cells", {arg("values")}, [](Call& c) -> object { return distinct_cells(c["values"]); });
}
