// What the parts of the module velkor.data.utils.checks share: the library
// objects, a column as a typed buffer, the cells of an object column, and
// what each part offers the others, listed by the file that holds it.
#pragma once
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

namespace velkor::data::checks {

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cs = velkor::core::colstats;
namespace nt = velkor::core::numtext;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

// ---------------------------------------------------------------------------
// Library objects, fetched once when the module loads (checks.cpp)
// ---------------------------------------------------------------------------

struct Lib {
    handle DataFrame, Series, to_numeric, to_datetime, pd_unique, factorize, is_datetime64_any_dtype,
        is_numeric_dtype, checknull, CategoricalDtype, NaT, NA, np_dtype, ascontiguousarray, object_dtype, inf_list;
    handle MIXED;
    Py_hash_t hash_inf = 0;
    std::vector<std::string> nat_texts;
};
extern Lib lib;

inline bool truthy(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// ---------------------------------------------------------------------------
// cells.cpp: one column as a typed buffer, the cells of an object column
// ---------------------------------------------------------------------------

object call_kw(handle f, handle a, const char* key, handle value);
const void* buffer_of(handle arr);
// An int64 array of the default integer dtype.
object int64_array(std::vector<int64_t>&& v);
size_t as_size(handle o);
object bool_mask(std::vector<uint8_t>&& flags);
object positions_array(const std::vector<size_t>& pos);
// The values as a contiguous 1-D object array.
object object_values(handle values);

enum class Kind { Float, Int, UInt, Bool, Ticks, Object, Other };

struct Column {
    Kind kind = Kind::Other;
    object series;  // the column as the frame gives it
    object arr;     // contiguous array the pointer reads (kept alive here)
    const void* ptr = nullptr;
    size_t n = 0;
    const double* floats() const { return static_cast<const double*>(ptr); }
    const int64_t* ints() const { return static_cast<const int64_t*>(ptr); }
    PyObject* const* objects() const { return static_cast<PyObject* const*>(ptr); }
};

// Values of a column (a Series, or an array) as the kernels read them.
Column read_values(handle values_or_series);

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

Cells scan_cells(PyObject* const* obj, size_t n);

// Whether one object is missing, with the same classification as scan_cells.
inline bool cell_missing(PyObject* o) {
    if (o == Py_None) return true;
    if (PyUnicode_CheckExact(o)) return false;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyBool_Check(o) || PyLong_CheckExact(o)) return false;
    if (o == lib.NaT.ptr() || o == lib.NA.ptr()) return true;
    return truthy(lib.checknull(handle(o)));
}

// Whether an object that is neither text nor a plain number equals +-inf the
// way the library's membership test finds it (equal hash, then ==).
bool object_is_inf(PyObject* o);

inline bool cell_is_inf(const Cells& c, size_t i) {
    if (c.tag[i] == kNumber) return std::isinf(c.num[i]);
    if (c.tag[i] == kOther) return object_is_inf(c.obj[i]);
    return false;
}

// The code points of a text (an exact str of at most UINT32_MAX of them).
cs::Text text_of(PyObject* o);

// ---------------------------------------------------------------------------
// numbers.cpp: texts and objects read as numbers
// ---------------------------------------------------------------------------

// Number of texts that to_numeric(errors="coerce") makes NaN.
size_t unreadable_table_texts(const Cells& c);
// float() of every text cell: ok and (when wanted) value per cell (other
// cells: ok 0).
void parse_float_cells(const Cells& c, std::vector<uint8_t>& ok, std::vector<double>& value, bool values = true);
// float() of an object that is neither text nor a plain number: 1 with its
// value, 0 when float() raises ValueError; any other error propagates.
int float_of_object(PyObject* o, double* value);
// Raise the error float() gives for this object.
[[noreturn]] void raise_float_error(PyObject* o);
// Whether a text reads as a number the way the cells of a column are read
// (`value`, when given, takes the number).
bool text_reads_as_number(PyObject* o, double* value);
bool is_numeric_impl(handle value);

// ---------------------------------------------------------------------------
// dates.cpp: the date test
// ---------------------------------------------------------------------------

// Whether every value of an object column reads as a date.
bool object_dates(const Cells& c, handle values);
bool is_date_column_impl(handle series);

// ---------------------------------------------------------------------------
// types.cpp: the feature type of every column of a frame
// ---------------------------------------------------------------------------

// check_type's (ordered types, mixed values) of `df`.
// `nan_free`: null, or a flag per column position, set where the caller
// knows a float column holds no NaN (it has just read every value).
object column_types(handle df, long max_categories, nb::module_& consts, const std::vector<char>* nan_free = nullptr);

// ---------------------------------------------------------------------------
// missing.cpp: missing and infinite cells of a table
// ---------------------------------------------------------------------------

// check_nan's and check_inf's masks of the table built from `data`.
object missing_mask(handle data);
object infinite_mask(handle data);
// (cells, missing, infinite) of the table built from `data`.
object cell_counts(handle data, handle known);

// ---------------------------------------------------------------------------
// duplicates.cpp: repeated rows
// ---------------------------------------------------------------------------

object duplicated_rows(handle data);
size_t duplicated_count(handle data);

// ---------------------------------------------------------------------------
// summaries.cpp: object cells read once for the statistics module
// ---------------------------------------------------------------------------

object float_cells(handle values);
object split_cells(handle values);
object split_few_cells(handle values);
object count_cells(handle values);
object count_cells_many(handle values_list);
object distinct_cells(handle values);

}  // namespace velkor::data::checks
