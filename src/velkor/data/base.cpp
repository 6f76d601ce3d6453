// DataSetBase: the table, its column metadata, data parts, extra data sets and
// the registration of datasets in the tracking store.
//
// Data parts: "main" is every active row of the main table, "train" and
// "test" the active rows of the split (once one is set), and every extra data
// set is a part of its own name.  Row positions (split and active samples)
// refer to the main table as loaded.
//
// Registered datasets are runs of the experiment named VELKOR_DATASET_TAG: one
// run per name, with the tags "data_splits" and "splitted" (plus the caller's
// tags) and the artifacts "column_meta.json", "raw_data.pkl", "data.pkl" and,
// per extra data set, "extra/<name>.raw.pkl" and "extra/<name>.pkl".
#include <velkor/array.h>
#include <velkor/core/core.h>
#include <velkor/core/positions.h>
#include <velkor/kit.h>
#include "../utils/store_write.h"

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

handle np, pd, g_meta_cls, g_dataset_tag;

const char* const kParts[] = {"main", "train", "test"};

nb::list list_of(std::initializer_list<handle> items) {
    nb::list l;
    for (handle h : items) l.append(h);
    return l;
}

bool truthy(handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

object attr(handle o, const char* name) { return nb::getattr(o, name); }

object meta_of(handle self) { return attr(self, "column_meta"); }

void require_data(handle self) {
    if (attr(self, "raw_data").is_none())
        kit::raise(PyExc_ValueError, "The dataset holds no data; load a table first (load or load_dataframe).");
}

// Positions as an int64 array.
object positions(handle idx) { return np.attr("asarray")(idx, nb::arg("dtype") = "int64").attr("reshape")(-1); }

// The rows of a table of n rows that the positions `set` do not hold,
// ascending (np.setdiff1d(np.arange(n), set)).
object rows_left_out(handle set, size_t n) {
    auto held = kit::column<int64_t>(positions(set));
    std::vector<int64_t> out;
    {
        kit::nogil release;
        out = velkor::core::missing_positions(held.data, held.size, n);
    }
    return kit::to_numpy(std::move(out));
}

// The positions `rows` (of a table of n rows) that `set` holds (`held`) or
// does not hold, in their order (rows[np.isin(rows, set, invert=not held)]).
object rows_in(handle rows, handle set, size_t n, bool held) {
    auto r = kit::column<int64_t>(positions(rows)), s = kit::column<int64_t>(positions(set));
    std::vector<int64_t> out;
    {
        kit::nogil release;
        out = velkor::core::select_positions(r.data, r.size, s.data, s.size, n, held);
    }
    return kit::to_numpy(std::move(out));
}

// pandas' extension dtypes that the dataset holds in their NumPy or object
// form, so that a frame of them (from read_csv's dtype_backend, or
// convert_dtypes) is typed, summarised, split and fitted as the same frame in
// NumPy dtypes: texts (`string` of any storage, Arrow strings) become object
// columns with NaN where a value is missing; whole numbers (nullable `Int64`
// and kin, Arrow integers) stay whole numbers of their width, or become
// float64 with NaN when one is missing; floats (`Float64`, Arrow floats) keep
// their width with NaN; booleans (`boolean`, Arrow booleans) stay bool, or
// become objects True/False/NaN when one is missing, as read_csv reads them;
// Arrow timestamps become datetime64 of their unit (with their time zone).
// Other extension dtypes (categories, periods, intervals, ...) stay.
struct Twin {
    object dtype;  // invalid: the column stays as it is
    object na = nb::none();  // the missing value's marker (None: the conversion's own)
    bool zoned = false;
};

Twin twin_of(handle values) {
    static handle string_dtype = kit::keep(pd.attr("StringDtype")), arrow_dtype = kit::keep(pd.attr("ArrowDtype"));
    static handle masked = kit::keep(nb::make_tuple(pd.attr("arrays").attr("IntegerArray"),
                                                    pd.attr("arrays").attr("FloatingArray"),
                                                    pd.attr("arrays").attr("BooleanArray")));
    static handle nan = kit::keep(np.attr("nan"));
    object dtype = values.attr("dtype");
    Twin t;
    char kind = 0;  // 'O' text, 'b' booleans, 'i' / 'u' / 'f' numbers, 'M' timestamps
    object numbers;
    object arrow;
    if (nb::isinstance(dtype, string_dtype)) {
        kind = 'O';
    } else if (nb::isinstance(dtype, arrow_dtype)) {
        static handle types = kit::keep(kit::import("pyarrow.types"));
        arrow = dtype.attr("pyarrow_dtype");
        auto is = [&](const char* test) { return nb::hasattr(types, test) && truthy(types.attr(test)(arrow)); };
        if (is("is_string") || is("is_large_string") || is("is_string_view")) kind = 'O';
        else if (is("is_boolean")) kind = 'b';
        else if (is("is_integer") || is("is_floating")) numbers = dtype.attr("numpy_dtype");
        else if (is("is_timestamp")) kind = 'M';
    } else if (PyObject_IsInstance(values.ptr(), masked.ptr()) == 1) {
        numbers = dtype.attr("numpy_dtype");
    }
    if (numbers.is_valid()) kind = nb::cast<std::string>(numbers.attr("kind"))[0];
    if (!kind) return t;
    auto missing = [&] { return truthy(values.attr("isna")().attr("any")()); };
    switch (kind) {
    case 'O':
        t.dtype = np.attr("dtype")("object");
        t.na = nb::borrow(nan);
        break;
    case 'b':
        if (missing()) {
            t.dtype = np.attr("dtype")("object");
            t.na = nb::borrow(nan);
        } else {
            t.dtype = np.attr("dtype")("bool");
        }
        break;
    case 'i':
    case 'u':
        if (missing()) {
            t.dtype = np.attr("dtype")("float64");
            t.na = nb::borrow(nan);
        } else {
            t.dtype = numbers;
        }
        break;
    case 'f':
        t.dtype = numbers;
        t.na = nb::borrow(nan);
        break;
    case 'M': {
        std::string unit = nb::cast<std::string>(arrow.attr("unit"));
        object tz = arrow.attr("tz");
        if (tz.is_none()) {
            t.dtype = np.attr("dtype")(("datetime64[" + unit + "]").c_str());
        } else {
            t.dtype = pd.attr("DatetimeTZDtype")(nb::arg("unit") = unit.c_str(), nb::arg("tz") = tz);
            t.zoned = true;
        }
        break;
    }
    default:
        break;
    }
    return t;
}

// The values of an extension array in their twin's form, in memory of their
// own: a 1-D NumPy array, or a DatetimeArray for a time zone.
object twin_values(handle values, const Twin& t) {
    if (t.zoned) return values.attr("astype")(t.dtype).attr("copy")();
    nb::dict kw;
    kw["dtype"] = t.dtype;
    kw["copy"] = true;
    if (!t.na.is_none()) kw["na_value"] = t.na;
    return values.attr("to_numpy")(**kw);
}

// A deep copy of a block, as Block.copy gives it: a row-major block of
// numbers copied on the workers.  The frame positions of the columns of a
// float64 block that hold no NaN go into `nan_free` (looked at while copied).
object copied_block(handle block, handle new_block_2d, nb::list& nan_free) {
    object values = block.attr("values");
    if (!nb::isinstance(values, np.attr("ndarray")) || truthy(values.attr("dtype").attr("hasobject")) ||
        nb::cast<int>(values.attr("ndim")) != 2 || !truthy(values.attr("flags").attr("c_contiguous")))
        return block.attr("copy")(nb::arg("deep") = true);
    object out = np.attr("empty_like")(values, nb::arg("order") = "C");
    const size_t bytes = nb::cast<size_t>(values.attr("nbytes"));
    const void* from = (const void*) nb::cast<uintptr_t>(values.attr("ctypes").attr("data"));
    void* to = (void*) nb::cast<uintptr_t>(out.attr("ctypes").attr("data"));
    if (object(values.attr("dtype")).equal(np.attr("dtype")("float64"))) {
        const size_t rows = nb::cast<size_t>(values.attr("shape")[0]), n = nb::cast<size_t>(values.attr("shape")[1]);
        std::vector<char> has_nan(rows, 1);
        {
            kit::nogil release;
            velkor::core::copy_doubles_noting_nan(static_cast<double*>(to), static_cast<const double*>(from), rows, n,
                                                  has_nan.data());
        }
        object locs = block.attr("mgr_locs").attr("as_array");
        for (size_t r = 0; r < rows; ++r)
            if (!has_nan[r]) nan_free.append(locs[r]);
    } else {
        kit::nogil release;
        velkor::core::copy_bytes(to, from, bytes);
    }
    return new_block_2d(out, nb::arg("placement") = block.attr("mgr_locs"));
}

// The dataset's own copy of a caller's frame, extension columns in their
// twins' form (twin_of).  pandas copies a frame whose columns of one dtype
// lie in several blocks (a frame built column by column, or joined from
// others) block by block and then merges each dtype's blocks into one,
// holding three copies of those columns at the end; here each dtype's
// columns are copied straight into their one block (a converted column
// written there as soon as it is converted), so that a load never holds more
// than one copy of the table and one column.  Without extension columns the
// result is the frame pandas' own copy gives (the same blocks, dtypes and
// columns); pandas' own copy is taken where this pandas lacks the parts read
// here (converting its extension columns one by one after it).  A block of
// numbers (no objects) laid out row-major is copied on the call's workers,
// which fault its fresh memory in side by side; `nan_free` gets the
// positions of the float64 columns so copied that hold no NaN.
object own_copy(handle df, nb::list& nan_free) {
    struct Parts {
        object manager, new_block_2d, placement;
        bool ok = false;
    };
    static Parts* parts = [] {
        auto* p = new Parts();
        try {
            p->manager = kit::import_attr("pandas.core.internals.managers", "BlockManager");
            p->new_block_2d = kit::import_attr("pandas.core.internals.blocks", "new_block_2d");
            p->placement = kit::import_attr("pandas._libs.internals", "BlockPlacement");
            p->ok = true;
        } catch (nb::python_error&) {
            p->ok = false;
        }
        return p;
    }();
    object mgr = nb::getattr(df, "_mgr", nb::none());
    if (!parts->ok || !nb::isinstance(mgr, parts->manager) || !nb::hasattr(df, "_constructor_from_mgr")) {
        object copy = df.attr("copy")();
        const size_t cols = nb::len(object(copy.attr("columns")));
        for (size_t i = 0; i < cols; ++i) {
            object values = copy.attr("iloc")[nb::make_tuple(kit::builtin("slice")(nb::none()), i)].attr("array");
            Twin t = twin_of(values);
            if (t.dtype.is_valid()) copy.attr("isetitem")(i, twin_values(values, t));
        }
        return copy;
    }
    nb::list blocks;
    auto frame_of = [&]() {
        nb::list axes;
        for (handle axis : mgr.attr("axes")) axes.append(axis.attr("view")());
        object copied = parts->manager(nb::tuple(blocks), axes);
        return df.attr("_constructor_from_mgr")(copied, nb::arg("axes") = copied.attr("axes"))
            .attr("__finalize__")(df, nb::arg("method") = "copy");
    };
    // The twin of every extension block (invalid where the block stays).
    static handle np_dtype = kit::keep(np.attr("dtype"));
    std::vector<Twin> twin_of_block;
    bool twins = false;
    for (handle block : mgr.attr("blocks")) {
        Twin t;
        if (!nb::isinstance(block.attr("dtype"), np_dtype) && truthy(block.attr("is_extension")))
            t = twin_of(block.attr("values"));
        twins = twins || t.dtype.is_valid();
        twin_of_block.push_back(std::move(t));
    }
    if (!twins && truthy(mgr.attr("is_consolidated")())) {
        for (handle block : mgr.attr("blocks")) blocks.append(copied_block(block, parts->new_block_2d, nan_free));
        return frame_of();
    }
    // The blocks pandas would merge: those of one consolidation key whose
    // dtype is NumPy's (numbers, objects, dates without a time zone), and the
    // extension columns whose twin is such a dtype.  Every other block is
    // copied as it is.
    struct Member {
        object block;
        Twin twin;  // of an extension column
    };
    struct Group {
        object dtype;
        std::vector<Member> members;
    };
    std::vector<Group> groups;
    nb::dict group_of;  // consolidation key -> index into groups
    size_t index = 0;
    for (handle block : mgr.attr("blocks")) {
        object dtype = block.attr("dtype");
        Member member{nb::borrow(block), twin_of_block[index++]};
        object key;
        if (!nb::isinstance(dtype, np_dtype) && truthy(block.attr("is_extension"))) {
            if (member.twin.dtype.is_valid()) {
                dtype = member.twin.dtype;
                if (!member.twin.zoned) key = nb::make_tuple(true, dtype.attr("name"));
            }
        } else {
            key = block.attr("_consolidate_key");
            if (!truthy(key[0]) || !nb::isinstance(dtype, np_dtype)) key = object();
        }
        if (!key.is_valid()) {
            if (member.twin.dtype.is_valid())
                blocks.append(parts->new_block_2d(
                    twin_values(block.attr("values"), member.twin).attr("reshape")(1, -1),
                    nb::arg("placement") = block.attr("mgr_locs")));
            else
                blocks.append(block.attr("copy")(nb::arg("deep") = true));
            continue;
        }
        if (!group_of.contains(key)) {
            group_of[key] = nb::int_(groups.size());
            groups.push_back(Group{dtype, {}});
        }
        groups[nb::cast<size_t>(group_of[key])].members.push_back(std::move(member));
    }
    const size_t rows = nb::cast<size_t>(df.attr("shape")[0]);
    for (Group& group : groups) {
        if (group.members.size() == 1 && !group.members[0].twin.dtype.is_valid()) {
            blocks.append(copied_block(group.members[0].block, parts->new_block_2d, nan_free));
            continue;
        }
        nb::list locs;
        for (const Member& m : group.members) locs.append(m.block.attr("mgr_locs").attr("as_array"));
        object sorted = np.attr("sort")(np.attr("concatenate")(locs));
        object values = np.attr("empty")(nb::make_tuple(nb::len(sorted), rows), nb::arg("dtype") = group.dtype);
        for (size_t b = 0; b < group.members.size(); ++b) {
            Member& m = group.members[b];
            object at = np.attr("searchsorted")(sorted, locs[b]);
            if (m.twin.dtype.is_valid()) {
                // One column: its converted values go in at once.
                nb::dict kw;
                kw["dtype"] = m.twin.dtype;
                if (!m.twin.na.is_none()) kw["na_value"] = m.twin.na;
                values[at] = m.block.attr("values").attr("to_numpy")(**kw);
            } else {
                values[at] = np.attr("asarray")(m.block.attr("values"));
            }
        }
        blocks.append(parts->new_block_2d(values, nb::arg("placement") = parts->placement(sorted)));
    }
    return frame_of();
}

// The feature types of a table's columns (check_type).  A column whose
// values cannot be typed (a list, a dict or a date among texts and numbers)
// is named in the error, which keeps check_type's type and text.
object column_types(handle df, handle nan_free) {
    static handle check_type = kit::keep(kit::import_attr("velkor.data.utils.checks", "check_type"));
    static handle check_type_known = kit::keep(kit::import_attr("velkor.data.utils.checks", "_check_type_known"));
    try {
        return (nb::len(nan_free) ? check_type_known(df, nan_free) : check_type(df))[0];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        object columns = df.attr("columns");
        static handle every_row = kit::keep(kit::builtin("slice")(nb::none()));
        for (size_t i = 0; i < nb::len(columns); ++i) {
            try {
                check_type(df.attr("iloc")[nb::make_tuple(every_row, list_of({nb::int_(i)}))]);
            } catch (nb::python_error& one) {
                if (!one.matches(PyExc_Exception)) throw;
                const std::string text = "Column " + kit::repr_of(columns[i]) + " cannot be typed: " + kit::str_of(one.value());
                nb::raise_from(e, one.type(), "%s", text.c_str());
            }
        }
        throw;
    }
}

// Rows of the main table that are active, in stored order.
object active_positions(handle self) {
    const size_t n = nb::len(attr(self, "raw_data"));
    object inactive = attr(meta_of(self), "inactive_sample_idx");
    if (inactive.is_none() || nb::len(inactive) == 0) return np.attr("arange")(n);
    return rows_left_out(inactive, n);
}

bool has_split(handle self) {
    object meta = meta_of(self);
    return !meta.is_none() && !attr(meta, "raw_train_idx").is_none() && !attr(meta, "raw_test_idx").is_none();
}

// Row positions (into the main table) of one data part of the main table.
object part_rows(handle self, const std::string& part, bool active_sample) {
    require_data(self);
    object meta = meta_of(self);
    object rows;
    if (part == "main") {
        if (!active_sample) return np.attr("arange")(nb::len(attr(self, "raw_data")));
        return active_positions(self);
    }
    if (!has_split(self))
        kit::raise(PyExc_ValueError, "The dataset has no '" + part +
                                         "' part: set a split first (set_random_split, or set_train_idx and set_test_idx).");
    rows = positions(attr(meta, part == "train" ? "raw_train_idx" : "raw_test_idx"));
    if (!active_sample) return rows;
    object inactive = attr(meta, "inactive_sample_idx");
    if (inactive.is_none() || nb::len(inactive) == 0) return rows;
    return rows_in(rows, inactive, nb::len(attr(self, "raw_data")), false);
}

bool is_main_part(const std::string& part) {
    for (const char* p : kParts)
        if (part == p) return true;
    return false;
}

// The processed table of one data part (rows of that part, all columns).
object part_frame(handle self, handle dataset, bool active_sample) {
    kit::check_str(dataset, "dataset");
    std::string part = nb::cast<std::string>(dataset);
    if (is_main_part(part)) {
        object rows = part_rows(self, part, active_sample);
        return attr(self, "data").attr("iloc")[rows];
    }
    object extra = attr(self, "extra_data");
    if (!truthy(extra.attr("__contains__")(dataset)))
        kit::raise(PyExc_ValueError, "Unknown data part '" + part + "'; the dataset has " +
                                         kit::str_of(self.attr("get_data_list")()) + ".");
    return extra[dataset];
}

// A table as a 2-D array; numeric tables stay numeric, mixed ones are object.
object to_array(handle frame) { return frame.attr("to_numpy")(); }

// ---------------------------------------------------------------------------
// Cached read-only arrays of the data parts
// ---------------------------------------------------------------------------
//
// The package's own methods read a data part through `_get_data_view` and
// `_get_X_y_view`: the same values as get_data / get_X_y_data, as read-only
// arrays that are built once and kept until the table, the metadata (roles,
// active features, split, active samples) or the extra data set change.  Where
// the columns asked for lie in one block of the table, in order, the arrays
// are views of the table itself; other parts are copied once.  The cache is
// held beside the dataset (weakly keyed), not in its state: pickles and
// copies of a dataset do not carry it.

handle g_view_cache;  // weakref.WeakKeyDictionary: dataset -> {kind: (key, value)}

object read_only(object arr) {
    if (arr.is_none()) return arr;
    object v = arr.attr("view")();
    nb::setattr(v.attr("flags"), "writeable", nb::bool_(false));
    return v;
}

// What a part's arrays depend on: objects compared by identity (held, so
// that their ids cannot be reused) and values compared by equality.
nb::tuple view_state(handle self, const std::string& part) {
    object data = attr(self, "data");
    object mgr = nb::getattr(data, "_mgr", nb::none());
    object blocks = mgr.is_none() ? object(nb::none()) : nb::getattr(mgr, "blocks", nb::none());
    object meta = meta_of(self);
    nb::list same;
    same.append(data);
    same.append(mgr);
    same.append(blocks);
    same.append(nb::getattr(data, "columns", nb::none()));
    same.append(meta);
    for (const char* f : {"raw_train_idx", "raw_test_idx", "inactive_sample_idx"}) same.append(attr(meta, f));
    same.append(is_main_part(part) ? object(nb::none()) : attr(self, "extra_data").attr("get")(part.c_str()));
    nb::list equal;
    equal.append(nb::tuple(attr(meta, "feature_names")));
    equal.append(nb::tuple(attr(meta, "all_feature_names")));
    equal.append(attr(meta, "target_feature_name"));
    equal.append(attr(meta, "sample_weight_name"));
    return nb::make_tuple(nb::tuple(same), nb::tuple(equal));
}

bool same_state(handle a, handle b) {
    nb::tuple x = nb::borrow<nb::tuple>(a[0]), y = nb::borrow<nb::tuple>(b[0]);
    if (nb::len(x) != nb::len(y)) return false;
    for (size_t i = 0; i < nb::len(x); ++i)
        if (!x[i].is(y[i])) return false;
    return a[1].equal(b[1]);
}

// Columns `names` of the main table as a view of one of its blocks, when
// they all lie in one NumPy block at evenly spaced positions, ascending;
// otherwise an invalid object.
object block_view(handle frame, handle names) {
    object mgr = nb::getattr(frame, "_mgr", nb::none());
    if (mgr.is_none() || nb::len(names) == 0) return object();
    object blknos, blklocs, blocks;
    try {
        blknos = mgr.attr("blknos");
        blklocs = mgr.attr("blklocs");
        blocks = mgr.attr("blocks");
    } catch (nb::python_error&) {
        return object();
    }
    object columns = attr(frame, "columns");
    long blk = -1, first = 0, step = 0, prev = 0;
    size_t k = 0;
    for (handle name : names) {
        object at = columns.attr("get_indexer")(list_of({name}))[0];
        long pos = nb::cast<long>(at);
        if (pos < 0) return object();
        long b = nb::cast<long>(blknos[pos]), loc = nb::cast<long>(blklocs[pos]);
        if (k == 0) {
            blk = b;
            first = loc;
        } else {
            if (b != blk) return object();
            if (k == 1) step = loc - prev;
            if (step <= 0 || loc - prev != step) return object();
        }
        prev = loc;
        ++k;
    }
    object values = nb::getattr(blocks[blk], "values");
    if (!nb::isinstance(values, np.attr("ndarray")) || nb::cast<int>(values.attr("ndim")) != 2) return object();
    std::string kind = nb::cast<std::string>(values.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return object();
    if (step == 0) step = 1;
    object rows = kit::builtin("slice")(first, first + step * (long) (k - 1) + 1, step);
    return values[rows].attr("T");
}

// The main table's active rows are all of its rows, in order.
bool whole_main(handle self, const std::string& part) {
    if (part != "main") return false;
    object inactive = attr(meta_of(self), "inactive_sample_idx");
    return inactive.is_none() || nb::len(inactive) == 0;
}

// The rows of one data part as read from its table, without copying the
// table: the processed main table with the positions of the part's rows, or
// an extra data set's table.  `rows` is None when the part is every row of
// the table, in order.
struct PartTable {
    object table;
    object rows;
};

PartTable part_table(handle self, handle dataset, bool active_sample) {
    kit::check_str(dataset, "dataset");
    std::string part = nb::cast<std::string>(dataset);
    if (!is_main_part(part)) return {part_frame(self, dataset, active_sample), nb::none()};
    require_data(self);
    object data = attr(self, "data");
    bool every_row = part == "main" && (!active_sample || whole_main(self, part)) &&
                     nb::len(data) == nb::len(attr(self, "raw_data"));
    if (every_row) return {data, nb::none()};
    return {data, part_rows(self, part, active_sample)};
}

// Columns `names` of a part as a new 2-D array: the values, dtype and memory
// order of `table.iloc[rows][names].to_numpy()`.  Only the named columns are
// copied: a part of rows whose columns lie in one C-ordered numeric block is
// taken from that block at once, other parts select the columns of the rows.
object part_columns(const PartTable& p, handle names) {
    if (p.rows.is_none()) return to_array(p.table[names]);
    object v = block_view(p.table, names);
    if (v.is_valid()) {
        object by_column = v.attr("T");  // one row per column, as the block holds them
        nb::tuple strides = nb::borrow<nb::tuple>(by_column.attr("strides"));
        if (nb::cast<long>(strides[1]) == nb::cast<long>(by_column.attr("itemsize")))
            return by_column.attr("take")(p.rows, nb::arg("axis") = 1).attr("T");
    }
    return to_array(p.table.attr("iloc")[p.rows][names]);
}

// Column `name` of a part as an array (`to_numpy` of the column at the part's
// rows, with `dtype` unless None).  A `fresh` array never shares memory with
// the table; otherwise every row of the table gives the column's own values.
object part_column(const PartTable& p, handle name, const char* dtype, bool fresh) {
    object col = p.table[name];
    if (!p.rows.is_none()) col = col.attr("iloc")[p.rows];
    nb::dict kw;
    if (dtype) kw["dtype"] = dtype;
    if (fresh && p.rows.is_none()) kw["copy"] = true;
    return col.attr("to_numpy")(**kw);
}

// (X, y, sample_weight) of a part: X the active features, y the target and
// sample_weight the weight column as float64 (None without that role).
nb::tuple part_X_y(handle self, const PartTable& p, bool fresh) {
    object meta = meta_of(self);
    object X = part_columns(p, meta.attr("feature_names"));
    object target = meta.attr("target_feature_name");
    object y = target.is_none() ? object(nb::none()) : part_column(p, target, nullptr, fresh);
    object weight = meta.attr("sample_weight_name");
    object w = weight.is_none() ? object(nb::none()) : part_column(p, weight, "float64", fresh);
    return nb::make_tuple(X, y, w);
}

object build_view(handle self, const std::string& part, const std::string& kind) {
    nb::str dataset(part.c_str());
    object meta = meta_of(self);
    if (kind == "data") {
        object names = meta.attr("all_feature_names");
        if (whole_main(self, part)) {
            object v = block_view(attr(self, "data"), names);
            if (v.is_valid()) return read_only(v);
        }
        return read_only(part_columns(part_table(self, dataset, true), names));
    }
    // (X, y, w) as get_X_y_data gives them.
    if (whole_main(self, part)) {
        object frame = attr(self, "data");
        object names = meta.attr("feature_names");
        object X = block_view(frame, names);
        if (!X.is_valid()) X = to_array(frame[names]);
        object target = meta.attr("target_feature_name");
        object y = target.is_none() ? object(nb::none()) : frame[target].attr("to_numpy")();
        object weight = meta.attr("sample_weight_name");
        object w = weight.is_none() ? object(nb::none()) : frame[weight].attr("to_numpy")(nb::arg("dtype") = "float64");
        return nb::make_tuple(read_only(X), read_only(y), read_only(w));
    }
    nb::tuple xyw = part_X_y(self, part_table(self, dataset, true), false);
    return nb::make_tuple(read_only(xyw[0]), read_only(xyw[1]), read_only(xyw[2]));
}

object cached_view(handle self, handle dataset, const std::string& kind) {
    kit::check_str(dataset, "dataset");
    std::string part = nb::cast<std::string>(dataset);
    require_data(self);
    if (is_main_part(part)) {
        if (part != "main") part_rows(self, part, true);  // the error of a missing split
    } else {
        part_frame(self, dataset, true);  // the error of an unknown part
    }
    object state = view_state(self, part);
    object per_dataset;
    try {
        per_dataset = g_view_cache.attr("get")(self);
        if (per_dataset.is_none()) {
            per_dataset = nb::dict();
            g_view_cache[self] = per_dataset;
        }
    } catch (nb::python_error&) {
        return build_view(self, part, kind);  // a dataset that cannot be weakly referenced: no cache
    }
    nb::str key((part + "\x1f" + kind).c_str());
    object entry = per_dataset.attr("get")(key);
    if (!entry.is_none() && same_state(entry[0], state)) return entry[1];
    // Entries of an older state go as soon as one is rebuilt.
    nb::list stale;
    for (auto [k, v] : nb::borrow<nb::dict>(per_dataset))
        if (!same_state(nb::borrow(v)[0], state)) stale.append(k);
    for (handle k : stale) per_dataset.attr("pop")(k);
    object value = build_view(self, part, kind);
    per_dataset[key] = nb::make_tuple(state, value);
    return value;
}

// Keep the active/inactive split of the inactive rows in the metadata in line.
void store_inactive(handle self, object inactive) {
    object meta = meta_of(self);
    meta.attr("set_inactive_sample_idx")(inactive);
    if (has_split(self)) {
        for (const char* part : {"train", "test"}) {
            object rows = positions(attr(meta, std::string("raw_").append(part).append("_idx").c_str()));
            object sub = rows_in(rows, inactive, nb::len(attr(self, "raw_data")), true);
            meta.attr((std::string("set_inactive_sample_idx_") + part).c_str())(sub);
        }
    } else {
        meta.attr("set_inactive_sample_idx_train")(nb::none());
        meta.attr("set_inactive_sample_idx_test")(nb::none());
    }
}

object check_positions(handle self, handle idx, const char* what) {
    require_data(self);
    object p = positions(idx);
    long n = (long) nb::len(attr(self, "raw_data"));
    if (nb::len(p) > 0) {
        long lo = nb::cast<long>(p.attr("min")()), hi = nb::cast<long>(p.attr("max")());
        if (lo < 0 || hi >= n)
            kit::raise(PyExc_ValueError, std::string(what) + " holds row positions outside 0.." + std::to_string(n - 1) + ".");
    }
    return p;
}

// Names that become run names and file names stay inside their folder.
void check_register_name(handle name) {
    kit::check_str(name, "name");
    std::string s = nb::cast<std::string>(name);
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
        s.find('\0') != std::string::npos)
        kit::raise(PyExc_ValueError, "Invalid dataset name '" + s + "': it must be non-empty and contain no path separator.");
    kit::import_attr("velkor.utils.store", "check_register_name")(name, "dataset name");
}

// The file whose presence (in a finished run) makes a registration complete.
const char* const kMetaFile = "column_meta.json";

// ---------------------------------------------------------------------------
// Tracking store
// ---------------------------------------------------------------------------

// The tracking store's address and artifact folder, read when the dataset
// connected.
object tracking_uri(handle self) {
    object uri = nb::getattr(self, "_mlflow_tracking_uri", nb::none());
    if (uri.is_none()) {
        object config = kit::import_attr("velkor.utils.mlflow", "get_mlflow_config")();
        uri = config[1];
        nb::setattr(self, "_mlflow_tracking_uri", uri);
        nb::setattr(self, "_mlflow_artifact_root", config[2]);
    }
    return uri;
}

bool store_read_only(handle self) {
    static handle is_read_only = kit::keep(kit::import_attr("velkor.utils.store", "is_read_only"));
    return truthy(is_read_only(tracking_uri(self)));
}

object artifact_root(handle self) {
    object root = nb::getattr(self, "_mlflow_artifact_root", nb::none());
    if (root.is_none() || nb::getattr(self, "_mlflow_tracking_uri", nb::none()).is_none()) {
        nb::setattr(self, "_mlflow_tracking_uri", nb::none());
        tracking_uri(self);
        root = nb::getattr(self, "_mlflow_artifact_root");
    }
    return root;
}

// A new experiment named `name`; its id.  Another process may create one of
// that name between a look-up and this creation: its experiment is then the
// one used.
object create_experiment(handle client, handle name) {
    static handle create = kit::keep(kit::import_attr("velkor.utils.store", "create_experiment"));
    return create(client, name);
}

// The experiment named `experiment_name`, created when the store has none of
// that name and restored when it was deleted; its id.  A store that cannot
// be written (read-only, or without space for the experiment) is only read:
// without an active experiment of that name the id is None.
object bind_experiment(handle self, handle client) {
    object name = self.attr("experiment_name");
    object exp = client.attr("get_experiment_by_name")(name);
    bool deleted = !exp.is_none() && nb::cast<std::string>(attr(exp, "lifecycle_stage")) == "deleted";
    if ((exp.is_none() || deleted) && store_read_only(self)) return nb::none();
    try {
        if (exp.is_none()) return create_experiment(client, name);
        object id = attr(exp, "experiment_id");
        if (deleted) client.attr("restore_experiment")(id);
        return id;
    } catch (nb::python_error& e) {
        if (!velkor::is_disk_full(e.value(), client.attr("tracking_uri"))) throw;
        return nb::none();
    }
}

// The client is made on first use: opening a store can mean creating its
// database, which a dataset that never registers anything need not pay for.
// It connects under the dataset's experiment (`experiment_name`), which is
// bound then: created or reused, its id kept as `experiment_id`.
object client_of(handle self) {
    object client = nb::getattr(self, "_mlflow_client", nb::none());
    if (client.is_none()) {
        object uri = tracking_uri(self);
        kit::import_attr("velkor.utils.store", "open_store")(uri);
        kit::QuietStore quiet;
        client = kit::import_attr("mlflow", "MlflowClient")(nb::arg("tracking_uri") = uri);
        nb::setattr(self, "_mlflow_experiment_id", bind_experiment(self, client));
        nb::setattr(self, "_mlflow_client", client);
    }
    return client;
}

// The dataset registry's experiment id, created (or restored) when asked to.
object registry_experiment(handle client, bool create) {
    object exp = client.attr("get_experiment_by_name")(g_dataset_tag);
    if (exp.is_none()) {
        if (!create) return nb::none();
        return create_experiment(client, g_dataset_tag);
    }
    if (nb::cast<std::string>(attr(exp, "lifecycle_stage")) == "deleted") {
        if (!create) return nb::none();
        client.attr("restore_experiment")(attr(exp, "experiment_id"));
    }
    return attr(exp, "experiment_id");
}

// Complete registrations of the registry (finished runs holding their
// files), newest first; filtered by name in Python so that no name ever
// becomes part of a search expression.  A run of an interrupted registration
// is never one of them.
nb::list registered_runs(handle self, handle client, handle exp_id, handle name) {
    nb::list out;
    if (exp_id.is_none()) return out;
    static handle is_complete = kit::keep(kit::import_attr("velkor.utils.store", "is_complete_run"));
    object root = artifact_root(self);
    object runs = client.attr("search_runs")(list_of({exp_id}), nb::arg("max_results") = 50000,
                                             nb::arg("order_by") = list_of({nb::str("attributes.start_time DESC")}));
    for (handle run : runs) {
        if (!name.is_none() && !attr(attr(run, "info"), "run_name").equal(name)) continue;
        if (!truthy(is_complete(run, root, kMetaFile))) continue;
        out.append(run);
    }
    return out;
}

// The artifact folder of a run: <artifact folder>/<experiment id>/<run id>/
// "artifacts", as the store lays it out; never a place outside the store,
// whatever the run's recorded address says.
object local_artifact_dir(handle self, handle run) {
    static handle artifact_path = kit::keep(kit::import_attr("velkor.utils.store", "artifact_path"));
    object info = attr(run, "info");
    return artifact_path(artifact_root(self), kit::builtin("str")(attr(info, "experiment_id")), attr(info, "run_id"),
                         "artifacts");
}

void delete_runs(handle self, handle client, nb::list runs) {
    object shutil = kit::import("shutil");
    object os_path = kit::import("os").attr("path");
    for (handle run : runs) {
        object info = attr(run, "info");
        object run_dir;
        try {
            run_dir = os_path.attr("dirname")(local_artifact_dir(self, run));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // files outside the store are never touched
        }
        client.attr("delete_run")(attr(info, "run_id"));  // the run goes first, then its files
        if (run_dir.is_valid()) shutil.attr("rmtree")(run_dir, nb::arg("ignore_errors") = true);
    }
}

object split_sizes(handle self) {
    nb::dict sizes;
    for (handle part : self.attr("get_data_list")()) {
        PartTable p = part_table(self, part, true);
        sizes[part] = p.rows.is_none() ? nb::len(p.table) : nb::len(p.rows);
    }
    return sizes;
}


// The registration itself, while the store's registration lock is held.
void register_locked(handle s, Call& c, handle client) {
    object exp_id = registry_experiment(client, true);
    nb::list existing = registered_runs(s, client, exp_id, c["name"]);
    if (nb::len(existing) && !truthy(c["override"]))
        kit::raise(PyExc_ValueError, "A dataset named '" + nb::cast<std::string>(c["name"]) +
                                         "' is already registered; use override=True to replace it.");

    object copy = kit::import("copy");
    object meta = copy.attr("deepcopy")(meta_of(s));
    if (!c["tags"].is_none()) meta.attr("set_tags")(copy.attr("deepcopy")(c["tags"]));
    meta.attr("set_name")(c["name"]);

    nb::dict run_tags;
    run_tags["data_splits"] = nb::str(split_sizes(s));
    run_tags["splitted"] = has_split(s) ? "True" : "False";
    object run = client.attr("create_run")(exp_id, nb::arg("run_name") = c["name"], nb::arg("tags") = run_tags);
    object run_id = attr(attr(run, "info"), "run_id");
    object tmp;
    try {
        object os_path = kit::import("os").attr("path");
        tmp = kit::import("tempfile").attr("TemporaryDirectory")();
        object dir = tmp.attr("name");
        object json = kit::import("json");
        object pickle = kit::import("pickle");
        object io_open = kit::builtin("open");
        auto write = [&](object path, const char* mode, auto&& fill) {
            object f = io_open(path, mode);
            try {
                fill(f);
            } catch (...) {
                try {
                    f.attr("close")();
                } catch (nb::python_error&) {
                }
                throw;
            }
            f.attr("close")();
        };
        auto dump_pickle = [&](object obj, object path) {
            write(path, "wb", [&](handle f) { pickle.attr("dump")(obj, f, nb::arg("protocol") = 4); });
        };
        write(os_path.attr("join")(dir, kMetaFile), "w", [&](handle f) {
            json.attr("dump")(meta.attr("to_dict")(), f, nb::arg("cls") = kit::import_attr("velkor.utils.helper", "NumpyEncoder"));
        });
        dump_pickle(attr(s, "raw_data"), os_path.attr("join")(dir, "raw_data.pkl"));
        dump_pickle(attr(s, "data"), os_path.attr("join")(dir, "data.pkl"));
        object extra_dir = os_path.attr("join")(dir, "extra");
        kit::import("os").attr("makedirs")(extra_dir);
        nb::list order;
        for (auto [k, v] : nb::borrow<nb::dict>(attr(s, "raw_extra_data"))) {
            order.append(k);
            std::string idx = std::to_string(nb::len(order) - 1);
            dump_pickle(nb::borrow(v), os_path.attr("join")(extra_dir, (idx + ".raw.pkl").c_str()));
            dump_pickle(attr(s, "extra_data").attr("get")(k, v), os_path.attr("join")(extra_dir, (idx + ".pkl").c_str()));
        }
        write(os_path.attr("join")(extra_dir, "names.json"), "w", [&](handle f) { json.attr("dump")(order, f); });
        client.attr("log_artifacts")(run_id, dir);
        // The finished run marks the registration complete.
        client.attr("set_terminated")(run_id);
        tmp.attr("cleanup")();
    } catch (...) {
        // No run is left without its files, and no file without its run: the
        // files written so far go (a part-written one too, which frees what
        // the failed write used up), then the run, ended as failed.  The
        // clean-up is best effort: the error shown is still the one that
        // stopped the registration (a run left unfinished is never listed or
        // loaded).
        try {
            if (tmp.is_valid()) tmp.attr("cleanup")();
        } catch (nb::python_error&) {
        }
        velkor::discard_run(client, run_id, "FAILED");
        throw;
    }
    // Replaced registrations go once the new one is complete.
    if (nb::len(existing)) delete_runs(s, client, existing);
}

}  // namespace

VELKOR_MODULE(base, m) {
    np = kit::keep(kit::import("numpy"));
    pd = kit::keep(kit::import("pandas"));
    g_meta_cls = kit::keep(kit::import_attr("velkor.data.column_meta", "DataColumnMeta"));
    g_dataset_tag = kit::keep(kit::import_attr("velkor.utils.constants", "VELKOR_DATASET_TAG"));
    g_view_cache = kit::keep(kit::import_attr("weakref", "WeakKeyDictionary")());

    kit::ClassBuilder b(m, "DataSetBase", {},
                        "Base of the dataset: the table, its column metadata, data parts, extra data sets and the "
                        "registration of datasets in the tracking store.");

    b.method("__init__", {arg("self"), arg("name", "dataset").type("str"), arg("experiment_name", "default").type("str")},
             [](Call& c) -> object {
                 kit::check_declared(c);
                 handle s = c.self();
                 nb::setattr(s, "name", c["name"]);
                 nb::setattr(s, "experiment_name", c["experiment_name"]);
                 nb::setattr(s, "raw_data", nb::none());
                 nb::setattr(s, "data", nb::none());
                 nb::setattr(s, "column_meta", nb::none());
                 nb::setattr(s, "raw_extra_data", nb::dict());
                 nb::setattr(s, "extra_data", nb::dict());
                 nb::setattr(s, "_mlflow_client", nb::none());
                 nb::setattr(s, "_mlflow_tracking_uri", nb::none());
                 nb::setattr(s, "_mlflow_artifact_root", nb::none());
                 nb::setattr(s, "_mlflow_experiment_id", nb::none());
                 return nb::none();
             });

    b.method("_init_mlflow_settings", {arg("self")}, [](Call& c) -> object {
        // Reads the store's settings; the store is opened, and the dataset's
        // experiment bound, when the client is first used.
        nb::setattr(c.self(), "_mlflow_tracking_uri", nb::none());
        tracking_uri(c.self());
        return nb::none();
    }, "Connect the dataset to the tracking store.");

    b.property("mlflow_client", [](Call& c) -> object { return client_of(c.self()); },
               [](Call& c) -> object {
                   nb::setattr(c.self(), "_mlflow_client", c["value"]);
                   nb::setattr(c.self(), "_mlflow_experiment_id", nb::none());
                   return nb::none();
               },
               "The tracking library's client of the store the dataset connected to, made on first use;\n"
               "it connects under the experiment named `experiment_name` (created when missing).");
    b.property("experiment_id", [](Call& c) -> object {
        kit::QuietStore quiet;
        handle s = c.self();
        object id = nb::getattr(s, "_mlflow_experiment_id", nb::none());
        if (id.is_none()) {
            // A client set from outside: bind the experiment through it.
            id = bind_experiment(s, client_of(s));
            nb::setattr(s, "_mlflow_experiment_id", id);
        }
        return id;
    }, nullptr, "The id of the dataset's tracking-store experiment (named `experiment_name`), bound on first use.");

    // ---- loading --------------------------------------------------------
    b.method("_set_raw_data", {arg("self"), arg("data")}, [](Call& c) -> object {
        handle s = c.self();
        object df = nb::borrow(c["data"]);
        if (!nb::isinstance(df, pd.attr("DataFrame")))
            kit::raise_arg_type("data", "pandas.DataFrame", df);
        // The dataset's own copy, numbered 0, 1, 2, ... (reset_index would copy
        // the table a second time).
        nb::list nan_free;  // float columns the copy found without a NaN
        df = own_copy(df, nan_free);
        df.attr("index") = pd.attr("RangeIndex")(nb::len(df));
        nb::list names;
        for (handle col : df.attr("columns")) names.append(nb::str(col));
        df.attr("columns") = names;
        if (nb::len(names) == 0) kit::raise(PyExc_ValueError, "The table has no columns.");
        {
            nb::list repeated;
            nb::set seen;
            for (handle n : names) {
                if (seen.contains(n) && !truthy(repeated.attr("__contains__")(n))) repeated.append(n);
                seen.add(n);
            }
            if (nb::len(repeated)) {
                std::string msg = "Duplicate feature names are not allowed: ";
                for (size_t i = 0; i < nb::len(repeated); ++i) msg += (i ? ", " : "") + kit::repr_of(repeated[i]);
                kit::raise(PyExc_ValueError, msg);
            }
        }
        object types = column_types(df, nan_free);
        // The metadata, and a second one of its own for the unprocessed
        // table (made as the first is, which costs less than a deep copy).
        auto new_meta = [&] {
            return g_meta_cls(nb::arg("name") = attr(s, "name"), nb::arg("feature_names") = nb::list(names),
                              nb::arg("feature_types") = nb::list(types));
        };
        object meta = new_meta();
        nb::setattr(s, "raw_data", df);
        nb::setattr(s, "column_meta", meta);
        nb::setattr(s, "_raw_column_meta", new_meta());
        nb::setattr(s, "raw_extra_data", nb::dict());
        nb::setattr(s, "extra_data", nb::dict());
        s.attr("_set_data")();
        return nb::none();
    }, "Install `data` (a data frame) as the unprocessed main table; column types are inferred and the last column "
       "becomes the target.");

    b.method("load_dataframe", {arg("self"), arg("data")}, [](Call& c) -> object {
        c.self().attr("_set_raw_data")(c["data"]);
        return nb::none();
    }, "Load a data frame as the dataset's table.\n\n"
       "The dataset keeps a copy of its own.  Its rows are numbered 0..n-1 in the frame's order: the\n"
       "frame's index (repeated labels, texts, a MultiIndex) is not kept, and every row position (a\n"
       "split, the active samples) refers to that order.  Columns of pandas' extension dtypes (`string`,\n"
       "nullable `Int64`, `Float64`, `boolean`, Arrow-backed texts, numbers, booleans and timestamps) are\n"
       "held in their NumPy form: texts as objects with NaN for a missing value, whole numbers as\n"
       "integers (float64 with NaN when one is missing), floats with NaN, booleans as bool (objects\n"
       "True/False/NaN when one is missing), timestamps as datetime64 of their unit and time zone.\n\n"
       "Parameters\n----------\ndata : pandas.DataFrame\n"
       "    The table; the last column becomes the target.\n");

    b.method("load", {arg("self"), arg("name").type("str")}, [](Call& c) -> object {
        kit::check_declared(c);
        std::string n = nb::cast<std::string>(c["name"]);
        object df;
        if (n.size() > 4 && (n.substr(n.size() - 4) == ".csv" || n.substr(n.size() - 4) == ".CSV"))
            df = pd.attr("read_csv")(c["name"]);
        else
            df = kit::import_attr("velkor.data.utils.loading", "load_builtin_data")(c["name"]);
        c.self().attr("_set_raw_data")(df);
        return nb::none();
    }, "Load a built-in example data set by name (\"BikeSharing\", \"TaiwanCredit\", \"MockLending\", "
       "\"CaliforniaHousing\"), or a CSV file by its path (a name ending in \".csv\").");

    b.method("to_df", {arg("self"), arg("raw_data", false)}, [](Call& c) -> object {
        require_data(c.self());
        object df = attr(c.self(), truthy(c["raw_data"]) ? "raw_data" : "data");
        return df.attr("copy")();
    }, "Return a copy of the main table: the unprocessed one when `raw_data` is true, else the processed one.");

    b.method("_set_data", {arg("self")}, [](Call& c) -> object {
        handle s = c.self();
        object raw = attr(s, "raw_data");
        // The columns are shared with the unprocessed table: processing
        // replaces `data` (or columns of it) and never writes into it.
        nb::setattr(s, "data", raw.is_none() ? object(nb::none()) : raw.attr("copy")(nb::arg("deep") = false));
        if (nb::hasattr(s, "_raw_column_meta") && !attr(s, "column_meta").is_none()) {
            // Processing may have changed the columns; an unprocessed table
            // goes with the metadata of its own columns.
            object meta = attr(s, "column_meta");
            if (!meta.attr("all_feature_names").equal(attr(s, "_raw_column_meta").attr("all_feature_names")))
                nb::setattr(s, "column_meta", kit::import_attr("copy", "deepcopy")(attr(s, "_raw_column_meta")));
        }
        return nb::none();
    }, "Make the processed main table the unprocessed one again: a new frame over the same columns.");

    // ---- extra data sets --------------------------------------------------
    b.method("set_raw_extra_data", {arg("self"), arg("name").type("str"), arg("data")}, [](Call& c) -> object {
        kit::check_declared(c);
        handle s = c.self();
        require_data(s);
        std::string n = nb::cast<std::string>(c["name"]);
        if (is_main_part(n) || n.empty())
            kit::raise(PyExc_ValueError, "'" + n + "' cannot name an extra data set.");
        object df = nb::borrow(c["data"]);
        if (!nb::isinstance(df, pd.attr("DataFrame"))) kit::raise_arg_type("data", "pandas.DataFrame", df);
        nb::list unused;
        df = own_copy(df, unused);
        nb::list names;
        for (handle col : df.attr("columns")) names.append(nb::str(col));
        df.attr("columns") = names;
        object wanted = attr(s, "raw_data").attr("columns");
        nb::list missing;
        for (handle col : wanted)
            if (!truthy(names.attr("__contains__")(col))) missing.append(col);
        if (nb::len(missing))
            kit::raise(PyExc_ValueError, "The extra data set '" + n + "' lacks the columns " + kit::str_of(missing) + ".");
        nb::list order(wanted);
        if (!names.equal(order)) df = df[order];
        df.attr("index") = pd.attr("RangeIndex")(nb::len(df));  // as reset_index(drop=True), without its copy
        attr(s, "raw_extra_data")[c["name"]] = df;
        attr(s, "extra_data")[c["name"]] = df.attr("copy")(nb::arg("deep") = false);
        return nb::none();
    }, "Add (or replace) the extra data set `name`: a table with the main table's columns.");

    b.method("_set_extra_data", {arg("self"), arg("name", nullptr), arg("data", nullptr)}, [](Call& c) -> object {
        handle s = c.self();
        if (c["name"].is_none()) {
            nb::dict processed;
            for (auto [k, v] : nb::borrow<nb::dict>(attr(s, "raw_extra_data")))
                processed[k] = v.attr("copy")(nb::arg("deep") = false);
            nb::setattr(s, "extra_data", processed);
        } else {
            attr(s, "extra_data")[c["name"]] = c["data"];
        }
        return nb::none();
    }, "Store `data` as the processed table of the extra data set `name`; without arguments, reset every processed "
       "extra data set to its unprocessed table (a new frame over the same columns).");

    b.method("get_extra_data_list", {arg("self")}, [](Call& c) -> object {
        return nb::list(attr(c.self(), "raw_extra_data"));
    }, "Names of the extra data sets.");

    b.method("delete_extra_data", {arg("self"), arg("name").type("str")}, [](Call& c) -> object {
        kit::check_declared(c);
        handle s = c.self();
        std::string n = nb::cast<std::string>(c["name"]);
        if (is_main_part(n)) kit::raise(PyExc_ValueError, "The data part '" + n + "' is not an extra data set and cannot be deleted.");
        if (!truthy(attr(s, "raw_extra_data").attr("__contains__")(c["name"])))
            kit::raise(PyExc_ValueError, "No extra data set named '" + n + "'.");
        attr(s, "raw_extra_data").attr("pop")(c["name"]);
        attr(s, "extra_data").attr("pop")(c["name"], nb::none());
        return nb::none();
    }, "Remove the extra data set `name`.");

    b.method("get_data_list", {arg("self")}, [](Call& c) -> object {
        nb::list parts;
        handle s = c.self();
        if (attr(s, "raw_data").is_none()) return parts;
        parts.append("main");
        if (has_split(s)) {
            parts.append("train");
            parts.append("test");
        }
        for (handle k : attr(s, "raw_extra_data")) parts.append(k);
        return parts;
    }, "Names of the data parts: \"main\", then \"train\" and \"test\" once split, then the extra data sets.");

    // ---- data access ---------------------------------------------------------
    b.method("get_data", {arg("self"), arg("dataset", "main").type("str"), arg("active_sample", true), arg("active_feature", false)},
             [](Call& c) -> object {
                 PartTable p = part_table(c.self(), c["dataset"], truthy(c["active_sample"]));
                 object meta = meta_of(c.self());
                 return part_columns(p, meta.attr(truthy(c["active_feature"]) ? "feature_names" : "all_feature_names"));
             },
             "Return the rows of a data part as a 2-D array, one column per name of `all_feature_names` (or of "
             "`feature_names` when `active_feature` is true).");

    b.method("get_data_frame", {arg("self"), arg("dataset", "main").type("str"), arg("active_sample", true)},
             [](Call& c) -> object {
                 kit::check_declared(c);
                 return part_frame(c.self(), c["dataset"], truthy(c["active_sample"]));
             },
             "Return the rows of a data part as a data frame with every column of the processed table, in the "
             "order of `all_feature_names`; the columns keep their own dtypes.");

    b.method("get_sample_idx", {arg("self"), arg("dataset", "main").type("str")}, [](Call& c) -> object {
        kit::check_declared(c);
        handle s = c.self();
        std::string part = nb::cast<std::string>(c["dataset"]);
        if (is_main_part(part)) return part_rows(s, part, true);
        return np.attr("arange")(nb::len(part_frame(s, c["dataset"], true)));
    }, "Return the row positions (an int64 array) of the active rows of a data part, in the order `get_data` gives "
       "them: positions in the main table for \"main\", \"train\" and \"test\" (what set_active_samples, "
       "set_train_idx and set_test_idx take), positions in its own table for an extra data set.");

    b.method("_get_data_view", {arg("self"), arg("dataset", "main").type("str")}, [](Call& c) -> object {
        return cached_view(c.self(), c["dataset"], "data");
    }, "The values of get_data(dataset, active_sample=True, active_feature=False) as a read-only array, kept "
       "until the table, the metadata or the split change; a view of the table where its columns allow. For the "
       "package's own methods, which only read.");

    b.method("_get_X_y_view", {arg("self"), arg("dataset", "main").type("str")}, [](Call& c) -> object {
        return cached_view(c.self(), c["dataset"], "xyw");
    }, "The values of get_X_y_data(dataset) as read-only arrays (X, y, sample_weight), kept until the table, the "
       "metadata or the split change; X is a view of the table where its columns allow. For the package's own "
       "methods, which only read.");

    b.method("get_X_y_data", {arg("self"), arg("dataset", "main").type("str")}, [](Call& c) -> object {
        handle s = c.self();
        return part_X_y(s, part_table(s, c["dataset"], true), true);
    }, "Return (X, y, sample_weight) of a data part: X a 2-D array of the active input features in `feature_names` "
       "order, y the target (1-D), sample_weight the weight column or None.");

    b.method("get_protected_data", {arg("self"), arg("dataset", "main").type("str")}, [](Call& c) -> object {
        return part_columns(part_table(c.self(), c["dataset"], true), meta_of(c.self()).attr("all_feature_names"));
    }, "Return every column of a data part (protected attributes included), in `protected_feature_names` order.");

    b.property("protected_feature_names", [](Call& c) -> object { return c.self().attr("all_feature_names"); },
               nullptr, "Names of the columns of get_protected_data.");
    b.property("train_x", [](Call& c) -> object { return c.self().attr("get_X_y_data")(nb::arg("dataset") = "train")[0]; },
               nullptr, "Input features of the train part.");
    b.property("shape", [](Call& c) -> object {
        object d = attr(c.self(), "data");
        return d.is_none() ? object(nb::none()) : attr(d, "shape");
    }, nullptr, "Shape of the processed main table (None without data).");

    // ---- metadata mirrors --------------------------------------------------
    auto mirror = [&b](const char* name, bool is_list) {
        std::string n = name;
        b.property(name, [n, is_list](Call& c) -> object {
            object meta = meta_of(c.self());
            if (meta.is_none()) return is_list ? object(nb::list()) : object(nb::none());
            return nb::getattr(meta, n.c_str());
        });
    };
    for (const char* n : {"all_feature_names", "all_feature_types", "feature_names", "feature_types"}) mirror(n, true);
    for (const char* n : {"task_type", "target_feature_name", "sample_weight_name", "prediction_name", "prediction_proba_name"})
        mirror(n, false);
    b.property("target_feature_type", [](Call& c) -> object {
        object meta = meta_of(c.self());
        return meta.is_none() ? object(nb::none()) : meta.attr("target_feature_type");
    });
    b.property("n_features", [](Call& c) -> object { return nb::int_(nb::len(object(c.self().attr("feature_names")))); });

    auto forward = [&b](const char* name, const char* target, const char* argname, const char* doc) {
        std::string t = target;
        b.method(name, {arg("self"), arg(argname)}, [t](Call& c) -> object {
            require_data(c.self());
            return nb::getattr(meta_of(c.self()), t.c_str())(c[1]);
        }, doc);
    };
    // A column holds at most one role (target, sample weight, prediction,
    // predicted probability), and each role at most one column.
    forward("set_target", "set_target_feature", "feature", R"doc(Set the target column.

The task type follows the column's type: a numerical target makes the task a regression, a
categorical one a classification (any other type leaves the task type as it was).

Parameters
----------
feature : str or None
    The name of the column; None removes the target role from its column.

Raises
------
ValueError
    When the column already holds another role (sample weight, prediction or predicted
    probability), or no data is loaded.

Examples
--------
>>> ds.set_target("cnt")
>>> ds.task_type
'regression'
)doc");
    forward("set_sample_weight", "set_sample_weight", "feature", R"doc(Set the column that holds the sample weights.

Parameters
----------
feature : str or None
    The name of the column; None removes the role from its column.
)doc");
    forward("set_prediction", "set_prediction", "feature", R"doc(Set the column that holds a model's predictions.

Parameters
----------
feature : str or None
    The name of the column; None removes the role from its column.
)doc");
    forward("set_prediction_proba", "set_prediction_proba", "feature", R"doc(Set the column that holds a model's predicted probabilities.

Parameters
----------
feature : str or None
    The name of the column; None removes the role from its column.
)doc");
    forward("set_task_type", "set_task_type", "task_type", R"doc(Set the task type of the dataset.

Setting the target (`set_target`) sets the task type already; use this to overrule it, for
instance for a numerical target of two values that is to be classified.

Parameters
----------
task_type : str
    "regression" or "classification" (the constants REGRESSION and CLASSIFICATION of
    velkor.utils.constants).
)doc");
    forward("set_active_features", "set_active_features", "features", R"doc(Set the columns that take part in the analyses.

The listed columns become active, every other column inactive; the target keeps its role.

Parameters
----------
features : list of str
    The names of the active columns.
)doc");
    forward("set_inactive_features", "set_inactive_features", "features", R"doc(Leave columns out of the analyses.

Parameters
----------
features : list or tuple of str
    The names of the columns to deactivate; the target cannot be one of them.
)doc");
    b.method("set_feature_type", {arg("self"), arg("feature"), arg("feature_type")}, [](Call& c) -> object {
        require_data(c.self());
        return meta_of(c.self()).attr("set_feature_type")(c["feature"], c["feature_type"]);
    }, R"doc(Set the type of a column.

Parameters
----------
feature : str
    The name of the column.
feature_type : str
    "numerical", "categorical" or "mixed" (the constants NUMERICAL, CATEGORICAL and MIXED of
    velkor.utils.constants).

Raises
------
ValueError
    For any other type, or when no data is loaded.

Examples
--------
>>> ds.set_feature_type("season", "categorical")
)doc");

    // ---- splits and active samples -----------------------------------------
    b.method("set_train_idx", {arg("self"), arg("train_idx")}, [](Call& c) -> object {
        meta_of(c.self()).attr("set_train_idx")(check_positions(c.self(), c["train_idx"], "train_idx"));
        return nb::none();
    }, "Set the rows (positions in the main table) of the train part.");
    b.method("set_test_idx", {arg("self"), arg("test_idx")}, [](Call& c) -> object {
        meta_of(c.self()).attr("set_test_idx")(check_positions(c.self(), c["test_idx"], "test_idx"));
        return nb::none();
    }, "Set the rows (positions in the main table) of the test part.");

    b.method("set_random_split", {arg("self"), arg("test_ratio", 0.2).ann("float"), arg("random_state", 0).type("int")},
             [](Call& c) -> object {
                 c.set("test_ratio", kit::to_float_arg(c["test_ratio"], "test_ratio"));
                 kit::check_declared(c);
                 handle s = c.self();
                 require_data(s);
                 double ratio = nb::cast<double>(c["test_ratio"]);
                 if (!(ratio > 0.0 && ratio < 1.0)) kit::raise(PyExc_ValueError, "test_ratio must lie strictly between 0 and 1.");
                 object rows = active_positions(s);
                 if (nb::len(rows) < 2) kit::raise(PyExc_ValueError, "At least two active rows are needed for a split.");
                 // The permutation of scikit-learn's train_test_split (the same
                 // draws for the same random_state); each part's rows are then
                 // taken in ascending order by marking their positions, without
                 // gathering and sorting them.
                 static handle shuffle_split = kit::keep(kit::import_attr("sklearn.model_selection", "ShuffleSplit"));
                 object splitter = shuffle_split(nb::arg("n_splits") = 1, nb::arg("test_size") = c["test_ratio"],
                                                 nb::arg("random_state") = c["random_state"]);
                 object at = kit::builtin("next")(splitter.attr("split")(rows));
                 auto all = kit::column<int64_t>(rows);
                 auto train_at = kit::column<int64_t>(at[0]), test_at = kit::column<int64_t>(at[1]);
                 std::vector<int64_t> train, test;
                 bool ok;
                 {
                     kit::nogil release;
                     ok = velkor::core::split_positions(all.data, all.size, train_at.data, train_at.size, test_at.data,
                                                        test_at.size, train, test);
                 }
                 if (!ok) kit::raise(PyExc_RuntimeError, "The split's positions are not two parts of the active rows.");
                 object meta = meta_of(s);
                 meta.attr("set_train_idx")(kit::to_numpy(std::move(train)));
                 meta.attr("set_test_idx")(kit::to_numpy(std::move(test)));
                 store_inactive(s, rows_left_out(rows, nb::len(object(attr(s, "raw_data")))));
                 return nb::none();
             },
             "Split the active rows at random into \"train\" and \"test\" (a share `test_ratio` of rows to test).");

    b.method("set_active_samples", {arg("self"), arg("sample_idx")}, [](Call& c) -> object {
        handle s = c.self();
        object keep = check_positions(s, c["sample_idx"], "sample_idx");
        store_inactive(s, rows_left_out(keep, nb::len(object(attr(s, "raw_data")))));
        return nb::none();
    }, "Keep only the rows at the given positions of the main table active; the others leave every data part.");

    // ---- registration --------------------------------------------------------
    b.method("register", {arg("self"), arg("name").type("str"), arg("tags", nullptr), arg("override", false)},
             [](Call& c) -> object {
                 kit::check_declared(c);
                 handle s = c.self();
                 check_register_name(c["name"]);
                 require_data(s);
                 if (!c["tags"].is_none()) kit::check_dict(c["tags"], "tags");
                 velkor::store_write(tracking_uri(s), "registering the dataset '" + kit::str_of(c["name"]) + "'", [&] {
                     object client = client_of(s);
                     // From the look-up of the name until the registration is
                     // complete, no other process registers a dataset in the
                     // store: of several registering one new name, exactly one
                     // succeeds.
                     object lock = kit::import_attr("velkor.utils.store", "register_lock")(tracking_uri(s));
                     lock.attr("__enter__")();
                     try {
                         register_locked(s, c, client);
                     } catch (...) {
                         lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
                         throw;
                     }
                     lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
                 });
                 return nb::none();
             },
             "Register the dataset in the tracking store under `name` (its tables, metadata, split and extra data "
             "sets). `tags` become the metadata's tags; an existing registration of that name is replaced only when "
             "`override` is true. Registrations of one store take turns, so of several processes registering one "
             "new name with `override` false exactly one succeeds.");

    b.method("list_registered_data", {arg("self"), arg("name", nullptr).type("str")}, [](Call& c) -> object {
        kit::check_declared(c);
        object client = client_of(c.self());
        object exp_id = registry_experiment(client, false);
        nb::list rows;
        object convert = kit::import_attr("velkor.utils.helper", "convert_timestamp_to_datetime");
        for (handle run : registered_runs(c.self(), client, exp_id, c["name"])) {
            object info = attr(run, "info");
            object t = attr(info, "end_time");
            if (t.is_none()) t = attr(info, "start_time");
            nb::dict tags;
            for (auto [k, v] : nb::borrow<nb::dict>(attr(attr(run, "data"), "tags")))
                if (nb::cast<std::string>(k).rfind("mlflow.", 0) != 0) tags[k] = v;
            nb::dict row;
            row["Name"] = attr(info, "run_name");
            row["Updated Time"] = convert(t);
            row["Tags"] = tags;
            rows.append(row);
        }
        return pd.attr("DataFrame")(rows, nb::arg("columns") = list_of({nb::str("Name"), nb::str("Updated Time"), nb::str("Tags")}));
    }, "List the registered datasets (all, or the one named) as a table with the columns \"Name\", \"Updated Time\" "
       "and \"Tags\".");

    b.method("load_registered_data", {arg("self"), arg("name").type("str")}, [](Call& c) -> object {
        kit::check_declared(c);
        handle s = c.self();
        object client = client_of(s);
        nb::list runs = registered_runs(s, client, registry_experiment(client, false), c["name"]);
        if (!nb::len(runs))
            kit::raise(PyExc_ValueError, "No registered dataset named '" + nb::cast<std::string>(c["name"]) + "'.");
        // Every file is read from inside the store's artifact folder only.
        object info = attr(runs[0], "info");
        object artifact_path = kit::import_attr("velkor.utils.store", "artifact_path");
        object root = artifact_root(s), exp_id = kit::builtin("str")(attr(info, "experiment_id")), run_id = attr(info, "run_id");
        auto file = [&](const char* folder, std::string name) -> object {
            if (folder) return artifact_path(root, exp_id, run_id, "artifacts", folder, name.c_str());
            return artifact_path(root, exp_id, run_id, "artifacts", name.c_str());
        };
        object pickle = kit::import("pickle");
        object io_open = kit::builtin("open");
        auto read_pickle = [&](object path) -> object {
            object f = io_open(path, "rb");
            object v;
            try {
                v = pickle.attr("load")(f);
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
            return v;
        };
        object meta = g_meta_cls.attr("from_json")(file(nullptr, kMetaFile));
        object raw = read_pickle(file(nullptr, "raw_data.pkl"));
        object data = read_pickle(file(nullptr, "data.pkl"));
        object f = io_open(file("extra", "names.json"));
        object names;
        try {
            names = kit::import("json").attr("load")(f);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        nb::dict raw_extra, extra;
        size_t i = 0;
        for (handle n : names) {
            std::string idx = std::to_string(i++);
            raw_extra[n] = read_pickle(file("extra", idx + ".raw.pkl"));
            extra[n] = read_pickle(file("extra", idx + ".pkl"));
        }
        nb::setattr(s, "raw_data", raw);
        nb::setattr(s, "data", data);
        nb::setattr(s, "column_meta", meta);
        nb::setattr(s, "_raw_column_meta", kit::import_attr("copy", "deepcopy")(meta));
        nb::setattr(s, "raw_extra_data", raw_extra);
        nb::setattr(s, "extra_data", extra);
        nb::setattr(s, "name", c["name"]);
        return nb::none();
    }, "Load the dataset registered under `name` into this object, replacing its content.");

    b.method("delete_registered_data", {arg("self"), arg("name").type("str")}, [](Call& c) -> object {
        kit::check_declared(c);
        object client = client_of(c.self());
        nb::list runs = registered_runs(c.self(), client, registry_experiment(client, false), c["name"]);
        if (!nb::len(runs))
            kit::raise(PyExc_ValueError, "No registered dataset named '" + nb::cast<std::string>(c["name"]) + "'.");
        velkor::store_write(tracking_uri(c.self()), "deleting the registered dataset '" + kit::str_of(c["name"]) + "'",
                            [&] { delete_runs(c.self(), client, runs); });
        return nb::none();
    }, "Delete the registered dataset `name` (its run and its files).");

    b.method("__repr__", {arg("self")}, [](Call& c) -> object {
        handle s = c.self();
        object shape = c.self().attr("shape");
        return nb::str("{}(name={!r}, shape={}, task_type={!r})")
            .format(nb::getattr(s.type(), "__name__"), attr(s, "name"), shape, c.self().attr("task_type"));
    });

    b.finish();
}
