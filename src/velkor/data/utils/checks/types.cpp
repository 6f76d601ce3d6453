// The feature type of every column of a frame (`check_type`): numerical,
// categorical, mixed or date, by the number and date tests and the count of
// distinct values; and the non-numeric values of each mixed column.
#include "common.h"

namespace velkor::data::checks {

namespace {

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
        object converted = call_kw(lib.to_numeric, col, "errors", nb::str("coerce"));
        return as_size(converted.attr("isna")().attr("sum")());
    }
    size_t k = c.missing + unreadable_table_texts(c) + complex_nan;
    if (!rest.empty()) {
        object part = lib.Series(arr.attr("take")(positions_array(rest)));
        k += as_size(call_kw(lib.to_numeric, part, "errors", nb::str("coerce")).attr("isna")().attr("sum")());
    }
    return k;
}

// The type rules run with the library's own operations (columns of unusual
// dtypes, or selections that are not one column).
object library_type(handle col, size_t nrows, long max_categories, nb::module_& consts) {
    if (is_date_column_impl(col)) return consts.attr("DATE");
    object converted = call_kw(lib.to_numeric, col, "errors", nb::str("coerce"));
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

// The type of a float column of n values `x`: numerical when one is NaN,
// else categorical when at most max_categories values are distinct.
// `nan_free`: the caller has read every value and found no NaN.
object float_type(const double* x, size_t n, bool nan_free, long max_categories, nb::module_& consts) {
    const size_t limit = max_categories < 0 ? 0 : (size_t) max_categories;
    bool any_nan = false, within = false;
    {
        kit::nogil release;
        if (!nan_free)
            for (size_t i = 0; i < n; ++i) any_nan |= x[i] != x[i];
        if (!any_nan) within = cs::at_most_distinct(x, n, limit);
    }
    return consts.attr(!any_nan && within && max_categories >= 0 ? "CATEGORICAL" : "NUMERICAL");
}

// The rows of the frame's own float64 blocks laid out row-major, by the
// position of their column, for the columns flagged in `nan_free` (null
// elsewhere, and everywhere when the frame's blocks cannot be read).  The
// arrays go into `keep`, which holds them while the rows are read.
std::vector<const double*> nan_free_rows(handle df, size_t columns, size_t rows, const std::vector<char>& nan_free,
                                         nb::list& keep) {
    std::vector<const double*> at(columns, nullptr);
    static handle ndarray = kit::keep(kit::import_attr("numpy", "ndarray"));
    static handle float64 = kit::keep(lib.np_dtype("float64"));
    try {
        object mgr = nb::getattr(df, "_mgr", nb::none());
        if (mgr.is_none() || !nb::hasattr(mgr, "blocks")) return at;
        for (handle block : mgr.attr("blocks")) {
            object values = nb::getattr(block, "values", nb::none());
            if (!nb::isinstance(values, ndarray) || !object(values.attr("dtype")).equal(float64) ||
                nb::len(object(values.attr("shape"))) != 2 || !truthy(values.attr("flags").attr("c_contiguous")) ||
                as_size(values.attr("shape")[1]) != rows)
                continue;
            const double* data = static_cast<const double*>(buffer_of(values));
            size_t k = 0;
            for (handle loc : block.attr("mgr_locs").attr("as_array")) {
                const size_t j = as_size(loc);
                if (j < columns && j < nan_free.size() && nan_free[j]) at[j] = data + k * rows;
                ++k;
            }
            keep.append(values);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::vector<const double*>(columns, nullptr);
    }
    return at;
}

object column_type(handle col, size_t nrows, long max_categories, nb::module_& consts,
                   std::unique_ptr<MixedScan>* keep = nullptr, bool nan_free = false) {
    if (PyObject_IsInstance(col.ptr(), lib.Series.ptr()) != 1) return library_type(col, nrows, max_categories, consts);
    // A categorical column is typed by its values in their own dtype: texts
    // as a column of objects (so categories of texts are categorical, never
    // numerical for a dtype that is not "object"), numbers as numbers.
    if (PyObject_IsInstance(nb::getattr(col, "dtype").ptr(), lib.CategoricalDtype.ptr()) == 1) {
        object values = kit::import_attr("numpy", "asarray")(col);
        return column_type(lib.Series(values, nb::arg("index") = col.attr("index"), nb::arg("name") = col.attr("name")),
                           nrows, max_categories, consts, keep);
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
        case Kind::Float: return float_type(c.floats(), c.n, nan_free, max_categories, consts);
        case Kind::Int:
        case Kind::UInt: {
            bool within;
            {
                kit::nogil release;
                within = cs::at_most_distinct(c.ints(), c.n, limit);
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

    Cells cells = scan_cells(c.objects(), c.n);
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
    return lib.pd_unique(c.arr.attr("take")(positions_array(pos))).attr("tolist")();
}

object mixed_values(handle col) {
    Column c = read_values(col);
    if (c.kind != Kind::Object) {
        // A column whose values are not objects: each present value is tested.
        c.arr = object_values(col.attr("to_numpy")());
        c.ptr = buffer_of(c.arr);
        c.n = nb::len(c.arr);
    }
    Cells cells = scan_cells(c.objects(), c.n);
    return mixed_values_of(c, cells);
}

}  // namespace

object column_types(handle df, long max_categories, nb::module_& consts, const std::vector<char>* nan_free) {
    object columns = df.attr("columns");
    // With unique labels, the mixed columns' reading is kept for
    // the second pass (which otherwise selects each column again).
    bool unique_labels = truthy(nb::getattr(columns, "is_unique", nb::bool_(false)));
    std::vector<std::unique_ptr<MixedScan>> kept;
    nb::dict type_map;
    const size_t rows = nb::len(df);
    // The float columns known to hold no NaN are typed from their blocks,
    // without a series made for each.
    nb::list blocks_read;
    const std::vector<const double*> known_rows =
        nan_free && unique_labels ? nan_free_rows(df, nb::len(columns), rows, *nan_free, blocks_read)
                                  : std::vector<const double*>();
    size_t at = 0;
    for (handle col : columns) {
        kept.emplace_back();
        if (at < known_rows.size() && known_rows[at]) {
            type_map[col] = float_type(known_rows[at], rows, true, max_categories, consts);
        } else {
            const bool known = nan_free && unique_labels && at < nan_free->size() && (*nan_free)[at];
            type_map[col] = column_type(df[col], rows, max_categories, consts,
                                        unique_labels ? &kept.back() : nullptr, known);
        }
        ++at;
    }
    nb::list ordered;
    for (handle col : columns) ordered.append(type_map[col]);
    nb::dict mixed;
    size_t position = 0;
    for (auto [col, type] : type_map) {
        size_t at = position++;
        if (!nb::borrow(type).equal(lib.MIXED)) continue;
        object values = unique_labels && kept[at] ? mixed_values_of(kept[at]->column, kept[at]->cells)
                                                  : mixed_values(df[col]);
        if (!values.is_none()) mixed[col] = values;
    }
    return nb::make_tuple(ordered, mixed);
}

}  // namespace velkor::data::checks
