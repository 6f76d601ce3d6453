// What the functional-ANOVA extraction modules share: feature tables as
// float64 views, leaf records and leaf arrays in and out of the core's leaf
// table, effect records, and the extractor's comparison rule.
#pragma once

#include <velkor/array.h>
#include <velkor/core/fanova.h>
#include <velkor/kit.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <limits>
#include <string>
#include <vector>

namespace velkor::fanova {

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cf = velkor::core::fanova;
using nb::handle;
using nb::object;

inline double inf() { return std::numeric_limits<double>::infinity(); }

inline handle np() {
    static handle h = kit::keep(kit::import("numpy"));
    return h;
}

// The values as a float64 array, or an invalid object (the error cleared)
// when they do not read as numbers; other errors propagate.
inline object try_floats(handle values, std::string* error = nullptr) {
    nb::dict kw;
    kw["dtype"] = "float64";
    PyObject* got = PyObject_Call(np().attr("asarray").ptr(), nb::make_tuple(values).ptr(), kw.ptr());
    if (got) return nb::steal(got);
    nb::python_error e;
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw e;
    if (error) *error = kit::str_of(e.value());
    return object();
}

// Refuses a table with a column that does not read as numbers (a pandas
// `category` or text column), naming the column: the trees' categorical
// splits have no decomposition into effects of numbers.
[[noreturn]] inline void refuse_text_column(handle X, handle arr, const std::string& error) {
    bool frame = nb::hasattr(X, "columns");
    long cols = nb::cast<long>(arr.attr("shape")[1]);
    std::string which = "A feature";
    for (long j = 0; j < cols; ++j) {
        if (try_floats(arr[nb::make_tuple(kit::builtin("slice")(nb::none()), j)]).is_valid()) continue;
        which = frame ? "Feature '" + kit::str_of(X.attr("columns")[nb::int_(j)]) + "'"
                      : "Column " + std::to_string(j);
        break;
    }
    kit::raise(PyExc_ValueError, which + " does not read as numbers (" + error +
                                     "): categorical splits are not decomposed, so only a model of numerical "
                                     "features can be.");
}

// A feature table (array, data frame, nested lists) as a row-major float64
// matrix; one row given as a 1-D array is one row of a matrix.
inline kit::Matrix<double> table_of(handle X) {
    object arr = nb::hasattr(X, "iloc") ? X.attr("to_numpy")() : object(nb::borrow(X));
    arr = np().attr("asarray")(arr);
    if (nb::cast<int>(arr.attr("ndim")) == 1) arr = arr.attr("reshape")(1, -1);
    if (nb::cast<int>(arr.attr("ndim")) != 2)
        kit::raise(PyExc_ValueError, "X must be a 2-D table of features, one row per sample.");
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b") {
        // Object columns holding numbers convert; text does not.
        std::string error;
        object conv = try_floats(arr, &error);
        if (!conv.is_valid()) refuse_text_column(X, arr, error);
        arr = conv;
    }
    return kit::matrix<double>(arr);
}

// The name of feature j: its given name, or "X<j>" past the given names.
inline object feature_name(handle names, long j) {
    if (!names.is_none() && (long) nb::len(names) > j) return nb::borrow(names[nb::int_(j)]);
    return nb::str(("X" + std::to_string(j)).c_str());
}

inline double to_double(handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// How the model reads a value before its trees compare it, from what the
// extractor noted when it read the model: `missing_marker_` (XGBoost: a value
// whose single-precision rounding equals the marker's is missing; NaN for
// none), `zero_threshold_` (LightGBM: a value of at most this size is read as
// 0), `refuses_infinite_` (scikit-learn: a row holding a value that is
// infinite in single precision, ±inf or beyond the single-precision range, is
// refused) and `refuses_missing_` (a row holding a missing value is refused).
struct InputRule {
    bool marker = false;
    float mark = 0.0f;
    double zero = 0.0;
    bool refuse_infinite = false, refuse_missing = false;
};

inline InputRule input_rule_of(handle self) {
    InputRule r;
    object mk = nb::getattr(self, "missing_marker_", nb::none());
    if (!mk.is_none()) {
        double m = to_double(mk);
        r.marker = !std::isnan(m);
        // The marker as the model keeps it, in single precision.
        r.mark = (float) m;
    }
    object zero = nb::getattr(self, "zero_threshold_", nb::none());
    if (!zero.is_none()) r.zero = to_double(zero);
    auto flag = [self](const char* name) {
        return nb::cast<bool>(kit::builtin("bool")(nb::getattr(self, name, nb::bool_(false))));
    };
    r.refuse_infinite = flag("refuses_infinite_");
    r.refuse_missing = flag("refuses_missing_");
    return r;
}

// The value as the model reads it (NaN for a missing value).
inline double as_read(const InputRule& r, double v) {
    if (r.marker && (float) v == r.mark) return std::numeric_limits<double>::quiet_NaN();
    if (r.zero > 0 && std::fabs(v) <= r.zero) return 0.0;
    return v;
}

// The rows of X as the model reads them; with `refuse`, a row the model
// refuses raises ValueError naming the row and the feature.
inline kit::Matrix<double> model_rows(handle self, const kit::Matrix<double>& M, bool refuse) {
    const InputRule r = input_rule_of(self);
    const size_t n = M.rows * M.cols;
    if (refuse && (r.refuse_infinite || r.refuse_missing)) {
        size_t bad = n;
        {
            kit::nogil release;
            for (size_t k = 0; k < n; ++k) {
                double v = M.data[k];
                if ((r.refuse_missing && std::isnan(v)) || (r.refuse_infinite && std::isinf((float) v))) {
                    bad = k;
                    break;
                }
            }
        }
        if (bad < n) {
            double v = M.data[bad];
            std::string what = std::isnan(v) ? "a missing value" : kit::str_of(nb::float_(v));
            std::string model_says = std::isnan(v) ? "Input X contains NaN"
                                                   : "Input X contains infinity or a value too large for "
                                                     "dtype('float32')";
            kit::raise(PyExc_ValueError,
                       "Row " + std::to_string(bad / M.cols) + " holds " + what + " in feature '" +
                           kit::str_of(feature_name(self.attr("feature_names"), (long) (bad % M.cols))) +
                           "', which the model refuses (\"" + model_says +
                           "\"): a row the model cannot predict has no decomposition.");
        }
    }
    if (!r.marker && !(r.zero > 0)) return M;
    std::vector<double> copy;
    {
        kit::nogil release;
        copy.assign(M.data, M.data + n);
        for (double& v : copy) v = as_read(r, v);
    }
    size_t rows = M.rows, cols = M.cols;
    return kit::matrix<double>(kit::to_numpy(std::move(copy), rows, cols));
}

// The extractor's comparison rule, from its class flags: `RIGHT_INCLUDE`
// (boxes lower < x <= upper), `FLOAT32` (the trees hold single-precision
// split points and compare in single precision) and `INPUT_FLOAT32` (the
// model rounds every value to single precision before it compares it with a
// split point, which it keeps as stored: scikit-learn's trees, CatBoost).
// Either precision flag compares a value's single-precision rounding with the
// split point as stored.
inline cf::BinRule rule_of(handle self) {
    auto flag = [self](const char* name, bool fallback) {
        return nb::cast<bool>(kit::builtin("bool")(nb::getattr(self, name, nb::bool_(fallback))));
    };
    cf::BinRule r;
    r.right_include = flag("RIGHT_INCLUDE", true);
    r.float32 = flag("FLOAT32", false) || flag("INPUT_FLOAT32", false);
    return r;
}

// The feature index of a split key: the decimal number after its first
// character ("f12" -> 12).
inline long key_index(handle key) {
    std::string k = kit::str_of(key);
    if (k.size() < 2) kit::raise(PyExc_ValueError, "Invalid split key '" + k + "': expected 'f' and a feature index.");
    char* end = nullptr;
    long v = std::strtol(k.c_str() + 1, &end, 10);
    if (*end != '\0' || v < 0) kit::raise(PyExc_ValueError, "Invalid split key '" + k + "': expected 'f' and a feature index.");
    return v;
}

inline object split_key(long f) { return nb::str(("f" + std::to_string(f)).c_str()); }

// "A leaf depends on 3 features ..." for boxes the decomposition cannot hold.
[[noreturn]] inline void too_deep(size_t n_features) {
    kit::raise(PyExc_ValueError,
               "A leaf of the model depends on " + std::to_string(n_features) +
                   " features: only main effects and pairwise interactions can be extracted, so every tree must "
                   "split on at most two features along each path (a depth of at most 2).");
}

// Bounds dict {"upper", "lower"} (and "missing" where the model routes
// missing values) of one feature of a box.
inline object bounds_dict(double lo, double hi, int8_t nan) {
    nb::dict b;
    b["upper"] = nb::float_(hi);
    b["lower"] = nb::float_(lo);
    if (nan != cf::kNanAsLargest) b["missing"] = nb::bool_(nan == cf::kNanIn);
    return b;
}

// Leaf records read into a leaf table: "splits" of one or two features and
// "values".  Bounds without "missing" take missing values as the largest.
inline cf::LeafTable table_from_records(handle records) {
    cf::LeafTable t;
    for (handle rec : records) {
        object splits = rec["splits"];
        double v = to_double(rec["values"]);
        size_t k = nb::len(splits);
        if (k > 2) too_deep(k);
        int32_t f[2] = {-1, -1};
        double lo[2] = {0, 0}, hi[2] = {0, 0};
        int8_t nan[2] = {0, 0};
        size_t i = 0;
        for (auto [key, b] : nb::borrow<nb::dict>(splits)) {
            long idx = key_index(key);
            if (idx > (long) INT32_MAX) kit::raise(PyExc_ValueError, "Feature index out of range in a leaf record.");
            f[i] = (int32_t) idx;
            lo[i] = to_double(b["lower"]);
            hi[i] = to_double(b["upper"]);
            object miss = nb::borrow<nb::dict>(b).attr("get")("missing", nb::none());
            nan[i] = miss.is_none() ? cf::kNanAsLargest : (nb::cast<bool>(kit::builtin("bool")(miss)) ? cf::kNanIn : cf::kNanOut);
            ++i;
        }
        if (i == 2 && f[0] == f[1]) kit::raise(PyExc_ValueError, "A leaf record names one feature twice.");
        t.add(f[0], lo[0], hi[0], nan[0], f[1], lo[1], hi[1], nan[1], v);
    }
    return t;
}

// Leaf records of a leaf table (features of a pair in index order).
inline nb::list records_from_table(const cf::LeafTable& t) {
    nb::list out;
    for (size_t i = 0; i < t.size(); ++i) {
        nb::dict splits;
        if (t.f1[i] >= 0) splits[split_key(t.f1[i])] = bounds_dict(t.lo1[i], t.hi1[i], t.nan1[i]);
        if (t.f2[i] >= 0) splits[split_key(t.f2[i])] = bounds_dict(t.lo2[i], t.hi2[i], t.nan2[i]);
        nb::dict rec;
        rec["splits"] = splits;
        rec["values"] = nb::float_(t.value[i]);
        out.append(rec);
    }
    return out;
}

// A new NumPy array holding a copy of the values (shape (n,), or (rows,
// cols) when given): many small arrays are made faster by NumPy itself than
// through a capsule-owned buffer.
template <typename T>
object array_of(const T* data, size_t n, long rows = -1, long cols = -1) {
    static handle empty = kit::keep(kit::import_attr("numpy", "empty"));
    static handle dtype = kit::keep(kit::import_attr("numpy", kit::numpy_dtype_name<T>()));
    object shape = rows >= 0 ? object(nb::make_tuple(rows, cols)) : object(nb::int_(n));
    object arr = empty(shape, dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    if (n) std::memcpy(view.buf, data, n * sizeof(T));
    PyBuffer_Release(&view);
    return arr;
}

template <typename T>
object vec(const std::vector<T>& v) {
    return array_of(v.data(), v.size());
}

// The leaf table as a dict of arrays (what `_leaf_arrays` hands the base).
inline nb::dict arrays_from_table(const cf::LeafTable& t) {
    nb::dict d;
    d["f1"] = vec(t.f1);
    d["f2"] = vec(t.f2);
    d["lo1"] = vec(t.lo1);
    d["hi1"] = vec(t.hi1);
    d["lo2"] = vec(t.lo2);
    d["hi2"] = vec(t.hi2);
    std::vector<int32_t> n1(t.nan1.begin(), t.nan1.end()), n2(t.nan2.begin(), t.nan2.end());
    d["nan1"] = vec(n1);
    d["nan2"] = vec(n2);
    d["value"] = vec(t.value);
    return d;
}

inline cf::LeafTable table_from_arrays(handle d) {
    auto f1 = kit::column<int32_t>(d["f1"]), f2 = kit::column<int32_t>(d["f2"]);
    auto lo1 = kit::column<double>(d["lo1"]), hi1 = kit::column<double>(d["hi1"]);
    auto lo2 = kit::column<double>(d["lo2"]), hi2 = kit::column<double>(d["hi2"]);
    auto n1 = kit::column<int32_t>(d["nan1"]), n2 = kit::column<int32_t>(d["nan2"]);
    auto v = kit::column<double>(d["value"]);
    size_t n = v.size;
    for (size_t s : {f1.size, f2.size, lo1.size, hi1.size, lo2.size, hi2.size, n1.size, n2.size})
        if (s != n) kit::raise(PyExc_ValueError, "The leaf arrays differ in length.");
    cf::LeafTable t;
    for (size_t i = 0; i < n; ++i)
        t.add(f1.data[i], lo1.data[i], hi1.data[i], (int8_t) n1.data[i], f2.data[i],
              lo2.data[i], hi2.data[i], (int8_t) n2.data[i], v.data[i]);
    return t;
}

inline object feature_type(handle types, long j) {
    if (!types.is_none() && (long) nb::len(types) > j) return nb::borrow(types[nb::int_(j)]);
    return nb::none();
}

inline object pair_name(handle names, long a, long b) {
    return nb::str(feature_name(names, a)) + nb::str(" & ") + nb::str(feature_name(names, b));
}

// The feature positions of an effect: an integer, or a sequence of one or
// two integers.
inline std::vector<long> positions_of(handle fidx) {
    std::vector<long> out;
    if (PyIndex_Check(fidx.ptr())) {
        out.push_back(nb::cast<long>(nb::steal(PyNumber_Index(fidx.ptr()))));
        return out;
    }
    for (handle v : fidx) {
        if (!PyIndex_Check(v.ptr()))
            kit::raise(PyExc_TypeError, "fidx must be a feature position or a sequence of positions.");
        out.push_back(nb::cast<long>(nb::steal(PyNumber_Index(v.ptr()))));
    }
    if (out.empty() || out.size() > 2)
        kit::raise(PyExc_ValueError, "fidx must name one feature (a main effect) or two (an interaction).");
    return out;
}

inline void check_column(long j, size_t cols) {
    if (j < 0 || (size_t) j >= cols)
        kit::raise(PyExc_IndexError,
                   "index " + std::to_string(j) + " is out of bounds for axis 1 with size " + std::to_string(cols));
}

// Reads "fidx" of an effect record as a list of positions.
inline std::vector<long> record_fidx(handle record) {
    object f = record["fidx"];
    return positions_of(f);
}

// A float64 1-D view of an array-like record entry.
inline kit::Column<double> floats(handle v) { return kit::column<double>(v); }

// The rows of X a purification runs on: X itself up to `sample_size` rows,
// else a fixed-seed sample of that many rows.
inline std::vector<double> sample_of(const kit::Matrix<double>& X, handle sample_size) {
    long k = nb::cast<long>(kit::builtin("int")(sample_size));
    if (k < 0) kit::raise(PyExc_ValueError, "sample_size must not be negative.");
    std::vector<size_t> rows = velkor::core::fanova::sample_rows(X.rows, (size_t) k);
    std::vector<double> out(rows.size() * X.cols);
    for (size_t r = 0; r < rows.size(); ++r)
        std::copy(X.data + rows[r] * X.cols, X.data + (rows[r] + 1) * X.cols, out.begin() + (long) (r * X.cols));
    return out;
}


// Effect records of piecewise linear effects (mains in feature order).
inline object linear_records(const cf::LinearEffects& E, handle names, nb::dict& mains, nb::dict& pairs) {
    for (const cf::LinearMain& e : E.mains) {
        nb::dict rec;
        nb::list fidx;
        fidx.append(nb::int_(e.feature));
        rec["fidx"] = fidx;
        rec["splits"] = vec(e.edges);
        rec["coef"] = vec(e.coef);
        rec["intercept"] = vec(e.intercept);
        mains[feature_name(names, e.feature)] = rec;
    }
    for (const cf::LinearPair& e : E.pairs) {
        size_t m1 = e.edges1.size() - 1, m2 = e.edges2.size() - 1;
        nb::dict rec;
        nb::list fidx;
        fidx.append(nb::int_(e.f1));
        fidx.append(nb::int_(e.f2));
        rec["fidx"] = fidx;
        rec["splits1"] = vec(e.edges1);
        rec["splits2"] = vec(e.edges2);
        rec["coef1"] = kit::to_numpy(std::vector<double>(e.coef1), m1, m2);
        rec["coef2"] = kit::to_numpy(std::vector<double>(e.coef2), m1, m2);
        rec["intercept"] = kit::to_numpy(std::vector<double>(e.intercept), m1, m2);
        pairs[pair_name(names, e.f1, e.f2)] = rec;
    }
    return nb::none();
}



// A constant-leaf extractor whose model is read straight into a leaf table:
// the base's fit takes the table from `_leaf_arrays`; `_leaf_flatting`
// gives the same leaves as records.
using TableReader = std::function<std::pair<cf::LeafTable, double>(handle self)>;

inline object define_constant_extractor(nb::module_& m, const char* name, const char* doc, bool right_include,
                                        bool float32, bool input_float32, TableReader reader) {
    using kit::arg;
    using kit::Call;
    kit::ClassBuilder b(m, name, {m.attr("InterpretConstantTreeBase")}, doc);
    b.attr("RIGHT_INCLUDE", nb::bool_(right_include));
    b.attr("FLOAT32", nb::bool_(float32));
    b.attr("INPUT_FLOAT32", nb::bool_(input_float32));
    b.method("__init__",
             {arg("self"), arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
              arg("tolerance", 0.001), arg("sample_size", 1000)},
             [cls = b.cls()](Call& c) -> object {
                 kit::super(cls, c.self()).attr("__init__")(
                     nb::arg("model") = c["model"], nb::arg("feature_names") = c["feature_names"],
                     nb::arg("feature_types") = c["feature_types"], nb::arg("purification") = c["purification"],
                     nb::arg("tolerance") = c["tolerance"], nb::arg("sample_size") = c["sample_size"]);
                 return nb::none();
             });
    b.method("_leaf_arrays", {arg("self")}, [reader](Call& c) -> object {
        auto got = reader(c.self());
        return nb::make_tuple(arrays_from_table(got.first), nb::float_(got.second));
    }, "The model's leaves as arrays (f1, f2, lo1, hi1, lo2, hi2, nan1, nan2, value) and the intercept.");
    b.method("_leaf_flatting", {arg("self")}, [reader](Call& c) -> object {
        auto got = reader(c.self());
        return nb::make_tuple(records_from_table(got.first), nb::float_(got.second));
    }, "The model's leaves as leaf records, with the intercept: (records, intercept).");
    return b.finish();
}

// The first row of zeros of a model with p inputs.
inline object zeros_row(size_t p) { return np().attr("zeros")(nb::make_tuple(1, p)); }

// One row of `value` for a scikit-learn estimator of p inputs: a data frame
// of its feature names when it was fitted on one (so that it does not warn
// about the names), else an array.
inline object probe_row(handle est, size_t p, double value) {
    object row = np().attr("full")(nb::make_tuple(1, p), value);
    object names = nb::getattr(est, "feature_names_in_", nb::none());
    if (names.is_none()) return row;
    static handle frame = kit::keep(kit::import_attr("pandas", "DataFrame"));
    return frame(row, nb::arg("columns") = names);
}

// Notes on the extractor which rows a scikit-learn estimator refuses to
// predict: a value infinite in single precision always (the estimator reads
// its input in single precision and refuses what is not finite there), a
// missing value where the estimator refuses a row of them.
inline void note_refused_rows(handle self, handle est, size_t p) {
    bool refuses_missing = false;
    PyObject* got = PyObject_CallOneArg(est.attr("predict").ptr(),
                                        probe_row(est, p, std::numeric_limits<double>::quiet_NaN()).ptr());
    if (got) {
        Py_DECREF(got);
    } else {
        nb::python_error e;
        if (!e.matches(PyExc_ValueError)) throw e;
        refuses_missing = true;
    }
    nb::setattr(self, "refuses_infinite_", nb::bool_(true));
    nb::setattr(self, "refuses_missing_", nb::bool_(refuses_missing));
}

// LightGBM reads every value of at most this size (its zero threshold,
// 1e-35 in single precision) as 0 before its trees compare it.
inline double lightgbm_zero_threshold() { return (double) 1e-35f; }

// Walks one tree from its root into the table, refusing boxes of more than
// two features.
inline void walk_into(const cf::NodeTree& T, double weight, cf::LeafTable& table) {
    std::vector<cf::PathLeaf> leaves;
    std::string error;
    size_t deep = 0;
    bool ok;
    {
        kit::nogil release;
        ok = cf::walk_tree(T, 0, weight, leaves, error);
        if (ok) deep = cf::add_leaves(leaves, table);
    }
    if (!ok) kit::raise(PyExc_ValueError, "Invalid tree: " + error + ".");
    if (deep) too_deep(deep);
}

inline void check_features(const cf::LeafTable& t, size_t p) {
    for (size_t i = 0; i < t.size(); ++i)
        for (int32_t f : {t.f1[i], t.f2[i]})
            if (f >= 0 && (size_t) f >= p)
                kit::raise(PyExc_ValueError, "A tree splits on feature " + std::to_string(f) + " of a model with " +
                                                 std::to_string(p) + " inputs.");
}

}  // namespace velkor::fanova
