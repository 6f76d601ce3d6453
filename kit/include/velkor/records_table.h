// Tables of rows of dicts, built in one step as pandas tabulates them.
//
// `records_frame`: `DataFrame(rows, columns=columns, index=index)`, a column
// a row lacks missing (NaN) in that row.  A small table built this way takes
// a fraction of the time pandas' own path takes to infer its columns.
//
// `sorted_table`, the table of segment rows: a list of row dicts as pandas
// tabulates it with `DataFrame(rows, columns=columns).sort_values(key,
// ascending=..., na_position="last")`, built in one step.  The rows' values are gathered
// column by column, converted by pandas' own rules for rows of dicts (or
// recognised as the plain texts, whole numbers, numbers and truth values
// those rules keep or turn into str objects, int64, float64 and bool), put
// in the order that the single-key sort gives, and handed to pandas as its
// blocks, with each row's former position as the index.  `sorted_table`
// gives an invalid object for anything it does not build exactly this way
// (rows that are not dicts or lack a column, values other than plain
// scalars, a key column that is not numbers, pandas without the parts read
// here); the caller then takes pandas' own path.
#pragma once

#include <velkor/array.h>
#include <velkor/kit.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velkor::records_table {

namespace nb = nanobind;
namespace kit = velkor::kit;
using nb::handle;
using nb::object;

// The parts of pandas read here (null when one is missing).
struct PandasParts {
    bool ok = false;
    object np, convert_objects, infer_datetimelike, numpy_block, placement, manager, from_mgr, index_new, range_index,
        text_inference, number, bool_;
};

inline const PandasParts& pandas_parts() {
    static PandasParts* parts = [] {
        auto* p = new PandasParts();
        try {
            p->np = kit::import("numpy");
            object pd = kit::import("pandas");
            p->convert_objects = kit::import_attr("pandas._libs.lib", "maybe_convert_objects");
            p->infer_datetimelike = kit::import_attr("pandas.core.dtypes.cast", "maybe_infer_to_datetimelike");
            // A block of a NumPy dtype other than dates and durations, as
            // pandas' new_block_2d makes it for such values.
            p->numpy_block = kit::import_attr("pandas.core.internals.blocks", "NumpyBlock");
            p->placement = kit::import_attr("pandas._libs.internals", "BlockPlacement");
            p->manager = kit::import_attr("pandas.core.internals.managers", "BlockManager");
            p->from_mgr = pd.attr("DataFrame").attr("_from_mgr");
            p->index_new = pd.attr("Index").attr("_simple_new");
            p->range_index = pd.attr("RangeIndex");
            object config = kit::import("pandas._config");
            if (nb::hasattr(config, "using_string_dtype")) {
                p->text_inference = config.attr("using_string_dtype");
            } else {
                object get_option = pd.attr("get_option");
                get_option("future.infer_string");
                p->text_inference = kit::import_attr("functools", "partial")(get_option, "future.infer_string");
            }
            p->number = p->np.attr("number");
            p->bool_ = p->np.attr("bool_");
            p->ok = true;
        } catch (nb::python_error&) {
            p->ok = false;  // another pandas: its own path
        }
        return p;
    }();
    return *parts;
}

// What one column holds, as pandas stores it.
enum class Kind { Object, Bool, Int, Float };

struct Column {
    Kind kind = Kind::Object;
    std::vector<PyObject*> objects;  // Object: borrowed from `keep`
    std::vector<double> numbers;     // Float
    std::vector<int64_t> ints;       // Int
    std::vector<bool> truth;         // Bool
    object keep;                     // owner of converted values
    const char* dtype() const {
        switch (kind) {
            case Kind::Bool: return "bool";
            case Kind::Int: return "int64";
            case Kind::Float: return "float64";
            default: return "object";
        }
    }
};

enum Seen : unsigned { kNone = 1, kBool = 2, kInt = 4, kFloat = 8, kText = 16, kNumpy = 32, kBigInt = 64 };

// The classes of value gathered here; false for any other object.
inline bool classify(PyObject* v, unsigned& seen, const PandasParts& pd) {
    if (v == Py_None) seen |= kNone;
    else if (PyBool_Check(v)) seen |= kBool;
    else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        seen |= overflow ? kBigInt : kInt;
    } else if (PyFloat_Check(v)) seen |= kFloat;
    else if (PyUnicode_Check(v)) seen |= kText;
    else {
        int a = PyObject_IsInstance(v, pd.number.ptr());
        if (a < 0) throw nb::python_error();
        int b = a ? 0 : PyObject_IsInstance(v, pd.bool_.ptr());
        if (b < 0) throw nb::python_error();
        if (!a && !b) return false;
        seen |= kNumpy;
    }
    return true;
}

// Column values in row order, as pandas keeps them; false when the converted
// column is something other than an object, bool, int64 or float64 array.
inline bool fill_column(std::vector<PyObject*>& values, Column& col, const PandasParts& pd) {
    unsigned seen = 0;
    for (PyObject* v : values)
        if (!classify(v, seen, pd)) return false;
    const size_t n = values.size();
    if (seen == kText) {
        col.kind = Kind::Object;
        col.objects = values;
        return true;
    }
    if (seen == kBool) {
        col.kind = Kind::Bool;
        for (PyObject* v : values) col.truth.push_back(v == Py_True);
        return true;
    }
    if (seen == kInt) {
        col.kind = Kind::Int;
        for (PyObject* v : values) col.ints.push_back(PyLong_AsLongLong(v));
        return true;
    }
    if ((seen & kFloat) && (seen & ~(unsigned) (kFloat | kNone)) == 0) {
        col.kind = Kind::Float;
        col.numbers.resize(n);
        for (size_t i = 0; i < n; ++i) {
            double d = values[i] == Py_None ? std::nan("") : PyFloat_AsDouble(values[i]);
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
            col.numbers[i] = d;
        }
        return true;
    }
    // Anything else: pandas' own conversion of the column.
    nb::list items;
    for (PyObject* v : values) items.append(handle(v));
    object arr = pd.np.attr("empty")(n, nb::arg("dtype") = "object");
    arr[kit::builtin("slice")(nb::none())] = items;
    object out = pd.convert_objects(arr);
    if (nb::cast<std::string>(out.attr("dtype").attr("kind")) == "O") out = pd.infer_datetimelike(out);
    if (!nb::isinstance(out, pd.np.attr("ndarray"))) return false;
    std::string dtype = nb::cast<std::string>(out.attr("dtype").attr("name"));
    if (dtype == "object") {
        col.kind = Kind::Object;
        col.keep = out.attr("tolist")();
        for (size_t i = 0; i < n; ++i) col.objects.push_back(PyList_GET_ITEM(col.keep.ptr(), (Py_ssize_t) i));
    } else if (dtype == "float64") {
        col.kind = Kind::Float;
        auto c = kit::column<double>(out);
        col.numbers.assign(c.data, c.data + c.size);
    } else if (dtype == "int64") {
        col.kind = Kind::Int;
        auto c = kit::column<int64_t>(out);
        col.ints.assign(c.data, c.data + c.size);
    } else if (dtype == "bool") {
        col.kind = Kind::Bool;
        auto c = kit::column<int64_t>(out.attr("astype")("int64"));
        for (size_t i = 0; i < c.size; ++i) col.truth.push_back(c.data[i] != 0);
    } else {
        return false;
    }
    return col.objects.size() + col.numbers.size() + col.ints.size() + col.truth.size() == n;
}

// The rows of `kept` ordered by their scores; false when two scores are
// equal (then only the sort that pandas runs gives the order of the tie).
template <typename T>
bool distinct_order(const std::vector<T>& values, const std::vector<int64_t>& kept, std::vector<int64_t>& order) {
    order = kept;
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return values[(size_t) a] < values[(size_t) b]; });
    for (size_t j = 1; j < order.size(); ++j)
        if (!(values[(size_t) order[j - 1]] < values[(size_t) order[j]])) return false;
    return true;
}

// The order of pandas' single-key sort with missing values last: the
// positions of the missing scores go last, the others are ordered by NumPy's
// default argsort of the scores (reversed before and after for descending).
// Distinct scores have one order, whichever sort finds it.
inline std::vector<int64_t> sort_order(const Column& key, bool ascending, const PandasParts& pd) {
    const size_t n = key.kind == Kind::Float ? key.numbers.size() : key.ints.size();
    std::vector<int64_t> kept, missing;
    for (size_t i = 0; i < n; ++i)
        (key.kind == Kind::Float && std::isnan(key.numbers[i]) ? missing : kept).push_back((int64_t) i);
    if (!ascending) std::reverse(kept.begin(), kept.end());
    std::vector<int64_t> order;
    bool distinct = key.kind == Kind::Float ? distinct_order(key.numbers, kept, order) : distinct_order(key.ints, kept, order);
    if (!distinct) {
        object values;
        if (key.kind == Kind::Float) {
            std::vector<double> v;
            for (int64_t i : kept) v.push_back(key.numbers[(size_t) i]);
            values = kit::to_numpy(std::move(v));
        } else {
            std::vector<int64_t> v;
            for (int64_t i : kept) v.push_back(key.ints[(size_t) i]);
            values = kit::to_numpy(std::move(v));
        }
        auto ranks = kit::column<int64_t>(values.attr("argsort")(nb::arg("kind") = "quicksort"));
        order.clear();
        for (size_t j = 0; j < ranks.size; ++j) order.push_back(kept[(size_t) ranks.data[j]]);
    }
    if (!ascending) std::reverse(order.begin(), order.end());
    order.insert(order.end(), missing.begin(), missing.end());
    return order;
}

// One block: the columns of one dtype at their positions in the table.
struct Block {
    std::string dtype;
    std::vector<size_t> columns;
};

// The blocks pandas makes of the columns: runs of one dtype; when a dtype
// comes in more than one run, one block per dtype, ordered by dtype name.
inline std::vector<Block> block_layout(const std::vector<Column>& cols) {
    std::vector<Block> runs;
    for (size_t j = 0; j < cols.size(); ++j) {
        if (runs.empty() || runs.back().dtype != cols[j].dtype()) runs.push_back(Block{cols[j].dtype(), {}});
        runs.back().columns.push_back(j);
    }
    std::map<std::string, Block> merged;
    for (const Block& b : runs) {
        Block& m = merged[b.dtype];
        m.dtype = b.dtype;
        m.columns.insert(m.columns.end(), b.columns.begin(), b.columns.end());
    }
    if (merged.size() == runs.size()) return runs;
    std::vector<Block> out;
    for (auto& kv : merged) out.push_back(kv.second);  // std::map: by dtype name
    return out;
}

template <typename T>
object filled_block(const Block& b, const std::vector<Column>& cols, const std::vector<int64_t>& order,
                    const PandasParts& pd, const char* dtype, const std::vector<T> Column::*values) {
    const size_t k = b.columns.size(), n = order.size();
    object arr = pd.np.attr("empty")(nb::make_tuple(k, n), nb::arg("dtype") = dtype);
    auto view = nb::cast<nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(arr, false);
    T* out = view.data();
    for (size_t r = 0; r < k; ++r) {
        const std::vector<T>& v = cols[b.columns[r]].*values;
        for (size_t i = 0; i < n; ++i) out[r * n + i] = v[(size_t) order[i]];
    }
    return arr;
}

// The 2-D values of one block, its rows in `order`; invalid when NumPy reads
// the objects of an object block as more than one value each.
inline object block_values(const Block& b, const std::vector<Column>& cols, const std::vector<int64_t>& order,
                           const PandasParts& pd) {
    const size_t k = b.columns.size(), n = order.size();
    if (b.dtype == "object") {
        nb::list outer;
        for (size_t j : b.columns) {
            nb::list inner;
            for (int64_t i : order) inner.append(handle(cols[j].objects[(size_t) i]));
            outer.append(inner);
        }
        object arr = pd.np.attr("array")(outer, nb::arg("dtype") = "object");
        nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
        if (nb::len(shape) != 2 || nb::cast<size_t>(shape[0]) != k || nb::cast<size_t>(shape[1]) != n) return object();
        return arr;
    }
    if (b.dtype == "float64") return filled_block<double>(b, cols, order, pd, "float64", &Column::numbers);
    if (b.dtype == "int64") return filled_block<int64_t>(b, cols, order, pd, "int64", &Column::ints);
    return filled_block<bool>(b, cols, order, pd, "bool", &Column::truth);
}

// The frame of blocks of `cols` (columns named `columns`, their rows in
// `order`) with the row labels `index`; invalid where a block cannot be built.
inline object frame_of_columns(const std::vector<Column>& cols, const nb::list& columns,
                               const std::vector<int64_t>& order, handle index, const PandasParts& pd) {
    const size_t ncol = cols.size();
    nb::list blocks;
    for (const Block& b : block_layout(cols)) {
        object values = block_values(b, cols, order, pd);
        if (!values.is_valid()) return object();
        // Placement: the block's column positions (a range when they follow
        // each other; the same positions either way).
        const size_t first = b.columns.front(), count = b.columns.size();
        bool run = b.columns.back() - first + 1 == count;
        object place = run ? pd.placement(nb::slice((Py_ssize_t) first, (Py_ssize_t) (first + count), (Py_ssize_t) 1))
                           : pd.placement(kit::to_numpy(std::vector<int64_t>(b.columns.begin(), b.columns.end())));
        blocks.append(pd.numpy_block(values, nb::arg("placement") = place, nb::arg("ndim") = 2));
    }
    object labels = pd.np.attr("empty")(ncol, nb::arg("dtype") = "object");
    labels[kit::builtin("slice")(nb::none())] = columns;
    nb::list axes;
    axes.append(pd.index_new(labels));
    axes.append(index);
    object mgr = pd.manager(nb::tuple(blocks), axes, nb::arg("verify_integrity") = false);
    return pd.from_mgr(mgr, nb::arg("axes") = mgr.attr("axes"));
}

// The values of every column of `rows` (a list of dicts), a column a row
// lacks as NaN (what pandas puts there) with `lacking_nan`; false for rows
// that are not plain dicts, columns that are not distinct texts, or (without
// `lacking_nan`) a row that lacks a column.  `hold` keeps the values, against
// a row changed while the table is built.
inline bool gather_records(handle rows, const nb::list& columns, bool lacking_nan,
                           std::vector<std::vector<PyObject*>>& values, nb::list& hold) {
    if (!PyList_CheckExact(rows.ptr())) return false;
    const size_t n = (size_t) PyList_GET_SIZE(rows.ptr()), ncol = nb::len(columns);
    std::vector<PyObject*> names;
    for (size_t j = 0; j < ncol; ++j) {
        PyObject* name = PyList_GET_ITEM(columns.ptr(), (Py_ssize_t) j);
        if (!PyUnicode_CheckExact(name)) return false;
        for (PyObject* other : names)
            if (PyUnicode_Compare(other, name) == 0) return false;
        names.push_back(name);
    }
    static PyObject* nan = nb::float_(std::nan("")).release().ptr();
    values.assign(ncol, std::vector<PyObject*>(n));
    for (size_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), (Py_ssize_t) i);
        if (!PyDict_CheckExact(row)) return false;
        for (size_t j = 0; j < ncol; ++j) {
            PyObject* v = PyDict_GetItemWithError(row, names[j]);
            if (!v) {
                if (PyErr_Occurred()) throw nb::python_error();
                if (!lacking_nan) return false;
                v = nan;
            }
            values[j][i] = v;
            hold.append(handle(v));
        }
    }
    return true;
}

// The sorted table of `rows` (a list of dicts) with the columns `columns`
// (texts), sorted by the column `key`; `renumber` numbers the rows 0 .. n-1
// after sorting (the index of `reset_index(drop=True)`), else each row keeps
// its position in `rows`.  Invalid object: take pandas' own path.
inline object build_sorted_table(handle rows, const nb::list& columns, handle key, bool ascending, bool renumber) {
    const PandasParts& pd = pandas_parts();
    if (!pd.ok || !PyList_CheckExact(rows.ptr())) return object();
    const size_t n = (size_t) PyList_GET_SIZE(rows.ptr()), ncol = nb::len(columns);
    if (n == 0 || ncol == 0 || !PyUnicode_CheckExact(key.ptr())) return object();
    int infer_string = PyObject_IsTrue(pd.text_inference().ptr());
    if (infer_string < 0) throw nb::python_error();
    if (infer_string) return object();
    // Every row a dict holding every column (distinct texts, the key among
    // them): one pass gathers the columns.
    long key_col = -1;
    for (size_t j = 0; j < ncol; ++j) {
        PyObject* name = PyList_GET_ITEM(columns.ptr(), (Py_ssize_t) j);
        if (PyUnicode_CheckExact(name) && PyUnicode_Compare(name, key.ptr()) == 0) key_col = (long) j;
    }
    if (key_col < 0) return object();
    std::vector<std::vector<PyObject*>> values;
    nb::list hold;
    if (!gather_records(rows, columns, false, values, hold)) return object();
    std::vector<Column> cols(ncol);
    for (size_t j = 0; j < ncol; ++j)
        if (!fill_column(values[j], cols[j], pd)) return object();
    const Column& k = cols[(size_t) key_col];
    if (k.kind != Kind::Float && k.kind != Kind::Int) return object();

    std::vector<int64_t> order = sort_order(k, ascending, pd);
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = order[i] == (int64_t) i;
    object index;
    if (same || renumber) {
        index = pd.range_index(n);
    } else {
        object positions = pd.np.attr("empty")(n, nb::arg("dtype") = "int64");
        auto view = nb::cast<nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(positions, false);
        std::copy(order.begin(), order.end(), view.data());
        index = pd.index_new(positions);
    }
    return frame_of_columns(cols, columns, order, index, pd);
}

// `DataFrame(rows, columns=columns, index=index)` for a list of dicts rows
// (a row lacking a column holds NaN there), `index` an Index as long as the
// rows; an invalid object where it is not built this way (no rows or
// columns, rows that are not plain dicts, values other than plain scalars,
// pandas without the parts read here): pandas' own path then builds it.
inline object records_frame(handle rows, const nb::list& columns, handle index) {
    try {
        const PandasParts& pd = pandas_parts();
        if (!pd.ok || !PyList_CheckExact(rows.ptr())) return object();
        const size_t n = (size_t) PyList_GET_SIZE(rows.ptr()), ncol = nb::len(columns);
        if (n == 0 || ncol == 0 || nb::len(index) != n) return object();
        int infer_string = PyObject_IsTrue(pd.text_inference().ptr());
        if (infer_string < 0) throw nb::python_error();
        if (infer_string) return object();
        std::vector<std::vector<PyObject*>> values;
        nb::list hold;
        if (!gather_records(rows, columns, true, values, hold)) return object();
        std::vector<Column> cols(ncol);
        for (size_t j = 0; j < ncol; ++j)
            if (!fill_column(values[j], cols[j], pd)) return object();
        std::vector<int64_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = (int64_t) i;
        return frame_of_columns(cols, columns, order, index, pd);
    } catch (nb::python_error&) {
        return object();  // a pandas whose parts differ: its own path decides
    }
}

// `build_sorted_table`, or an invalid object when pandas' parts refuse the
// call (pandas' own path then builds the table or raises its own error).
inline object sorted_table(handle rows, const nb::list& columns, handle key, bool ascending, bool renumber) {
    try {
        return build_sorted_table(rows, columns, key, ascending, renumber);
    } catch (nb::python_error&) {
        return object();  // a pandas whose parts differ: its own path decides
    }
}

}  // namespace velkor::records_table
