// Missing and infinite cells of a table: check_nan's and check_inf's masks,
// and their counts without the masks (`_cell_counts`, for the data summary).
#include "common.h"

namespace velkor::data::checks {

namespace {

// One mask per column of the frame built from `data`, returned as the
// (rows x columns) boolean array, like the library's `.values` of its mask.
template <typename Fill>
object table_mask(handle data, Fill fill) {
    object df = lib.DataFrame(data);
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
    object arr = call_kw(lib.ascontiguousarray, mask, "dtype", nb::str("bool"));
    std::memcpy(out, buffer_of(arr), n);
}

// Whether the object of a cell equals +-inf, as check_inf finds it.
bool infinite_cell(PyObject* x) {
    if (x == Py_None || PyUnicode_CheckExact(x) || PyBool_Check(x) || PyLong_CheckExact(x)) return false;
    if (PyFloat_Check(x)) return std::isinf(PyFloat_AS_DOUBLE(x));
    return object_is_inf(x);
}

// The flags of one column's missing (or, with `infinite`, infinite) cells:
// number buffers by the core's kernels, objects one by one, columns of other
// dtypes by the library's own mask.
void cell_flags(handle series, uint8_t* out, size_t n, bool infinite) {
    Column c = read_values(series);
    switch (c.kind) {
        case Kind::Float: {
            kit::nogil release;
            if (infinite)
                cs::flag_inf(c.floats(), n, out);
            else
                cs::flag_nan(c.floats(), n, out);
            break;
        }
        case Kind::Int:
        case Kind::UInt:
        case Kind::Bool: break;
        case Kind::Ticks: {
            if (infinite) break;
            kit::nogil release;
            cs::flag_equal(c.ints(), n, std::numeric_limits<int64_t>::min(), out);
            break;
        }
        case Kind::Object: {
            PyObject* const* o = c.objects();
            for (size_t i = 0; i < n; ++i) {
                if (i + kAhead < n) __builtin_prefetch(o[i + kAhead]);
                out[i] = infinite ? infinite_cell(o[i]) : cell_missing(o[i]);
            }
            break;
        }
        default: {
            object mask = infinite ? series.attr("isin")(lib.inf_list) : series.attr("isna")();
            copy_mask(mask.attr("to_numpy")(), out, n);
        }
    }
}

}  // namespace

object missing_mask(handle data) {
    return table_mask(data, [](handle series, uint8_t* out, size_t n) { cell_flags(series, out, n, false); });
}

object infinite_mask(handle data) {
    return table_mask(data, [](handle series, uint8_t* out, size_t n) { cell_flags(series, out, n, true); });
}

// (cells, missing, infinite): the number of cells of the table built from
// `data` and how many of them check_nan and check_inf flag.  Columns of
// floats are counted on the call's workers.  `known` (None, or a dict of
// column positions to (missing, infinite)) gives the counts of columns the
// caller has already read.
object cell_counts(handle data, handle known) {
    // A frame is read as it is (no frame around it); a column is taken out
    // of it only when its counts are not known already.
    object df = Py_TYPE(data.ptr()) == (PyTypeObject*) lib.DataFrame.ptr() ? nb::borrow(data) : lib.DataFrame(data);
    size_t n = nb::len(df);
    size_t m = nb::len(object(df.attr("columns")));
    size_t missing = 0, inf = 0;
    std::vector<Column> floats;
    bool have_known = !known.is_none() && nb::len(known) > 0;
    // Without known counts every column is read, in one walk of the frame's
    // columns.
    object items = have_known ? object() : object(df.attr("items")());
    object iloc = df.attr("iloc");
    object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    for (size_t position = 0; position < m; ++position) {
        nb::int_ at(position);
        if (have_known && truthy(known.attr("__contains__")(at))) {
            object k = known[at];
            missing += as_size(k[0]);
            inf += as_size(k[1]);
            continue;
        }
        object series = have_known ? object(iloc[nb::make_tuple(all_rows, at)])
                                   : object(nb::borrow(items.attr("__next__")())[1]);
        Column c = read_values(series);
        switch (c.kind) {
            case Kind::Float: floats.push_back(std::move(c)); break;
            case Kind::Int:
            case Kind::UInt:
            case Kind::Bool: break;
            case Kind::Ticks: {
                const int64_t* x = c.ints();
                for (size_t i = 0; i < c.n; ++i) missing += x[i] == std::numeric_limits<int64_t>::min();
                break;
            }
            case Kind::Object: {
                PyObject* const* o = c.objects();
                for (size_t i = 0; i < c.n; ++i) {
                    PyObject* x = o[i];
                    if (i + kAhead < c.n) __builtin_prefetch(o[i + kAhead]);
                    missing += cell_missing(x);
                    inf += infinite_cell(x);
                }
                break;
            }
            default: {
                object is_nan = series.attr("isna")().attr("to_numpy")();
                object is_inf = series.attr("isin")(lib.inf_list).attr("to_numpy")();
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
            const double* x = floats[k].floats();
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

}  // namespace velkor::data::checks
