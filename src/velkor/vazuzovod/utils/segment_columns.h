// Columns of a data part read for slicing, and the segment of every row of
// one feature: shared by the slicing helpers (bins and their row counts) and
// the slicing base (segment rows).  The row-by-row work is the core's
// (velkor/core/segments.h); this layer turns Python columns into the core's
// number, nanosecond and hash-key views.
#pragma once

#include <velkor/array.h>
#include <velkor/core/segments.h>
#include <velkor/kit.h>

#include <climits>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace velkor::slicing {

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace seg = velkor::core::segments;
using nb::handle;
using nb::object;

inline handle numpy() {
    static handle m = kit::keep(kit::import("numpy"));
    return m;
}
inline handle pandas() {
    static handle m = kit::keep(kit::import("pandas"));
    return m;
}

// `_kernel_lanes(most=None)`, for tests: the lanes of doubles the module's own
// binning and bounds run on (each module links its own copy of the kernels).
inline void def_kernel_lanes(nb::module_& m) {
    kit::def(
        m, "_kernel_lanes", {kit::arg("most", nullptr)}, [](kit::Call& c) -> object {
            if (!c["most"].is_none()) seg::set_kernel_lanes((int) kit::to_integer(c["most"], "most", -1));
            return nb::int_(seg::kernel_lanes());
        },
        "The lanes of doubles this module's binning and bounds run on (2, 4 or 8); `most` caps them\n"
        "(-1: as many as the processor has).  Every form gives the same results: for tests.");
}

inline bool truthy(handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The core's code of the metric of one of the package's metric scorers
// (velkor.vazuzovod.utils.metric_tools); false for any other function.
inline bool scorer_code(handle scorer, seg::Metric& out) {
    static handle tools = kit::keep(kit::import("velkor.vazuzovod.utils.metric_tools"));
    static const char* names[] = {"safe_mean_squared_error", "safe_mean_absolute_error", "safe_r2_score",
                                  "safe_accuracy_score",     "safe_f1_score",            "safe_log_loss",
                                  "safe_brier_score_loss",   "safe_roc_auc_score"};
    static const seg::Metric codes[] = {seg::Metric::MSE, seg::Metric::MAE,     seg::Metric::R2,
                                        seg::Metric::ACC, seg::Metric::F1,      seg::Metric::LogLoss,
                                        seg::Metric::Brier, seg::Metric::AUC};
    for (size_t i = 0; i < 8; ++i)
        if (scorer.is(tools.attr(names[i]))) {
            out = codes[i];
            return true;
        }
    return false;
}

// The inputs of a metric score function whose metric the core computes.
struct Native {
    seg::Metric metric = seg::Metric::MSE;
    kit::Column<double> y, p, w;
    bool weighted = false;
    size_t n = 0;
};

inline bool one_dimensional(handle v, object& arr) {
    arr = numpy().attr("asarray")(v);
    return nb::cast<int>(arr.attr("ndim")) == 1;
}

// True when `score_func` scores with one of the package's metric scorers and
// the keywords are exactly its targets, 1-D predictions and weights.
inline bool native_inputs(handle score_func, const nb::dict& kwargs, Native& in) {
    object scoring = nb::getattr(score_func, "_velkor_scoring_func", nb::none());
    if (scoring.is_none()) return false;
    seg::Metric code;
    if (!scorer_code(scoring, code)) return false;
    for (auto [k, v] : kwargs) {
        (void) v;
        std::string key = nb::cast<std::string>(nb::str(k));
        if (key != "y" && key != "prediction" && key != "sample_weight") return false;
    }
    if (!kwargs.contains("y") || !kwargs.contains("prediction")) return false;
    try {
        object y, p, w;
        if (!one_dimensional(kwargs["y"], y) || !one_dimensional(kwargs["prediction"], p)) return false;
        in.y = kit::column<double>(y);
        in.p = kit::column<double>(p);
        in.weighted = kwargs.contains("sample_weight") && !handle(kwargs["sample_weight"]).is_none();
        if (in.weighted) {
            if (!one_dimensional(kwargs["sample_weight"], w)) return false;
            in.w = kit::column<double>(w);
            if (in.w.size != in.y.size) return false;
        }
    } catch (nb::python_error&) {
        return false;  // not numbers: the scorer decides what that gives
    }
    if (in.p.size != in.y.size) return false;
    in.metric = code;
    in.n = in.y.size;
    return true;
}

// The metric of all n rows of a score function's inputs, as `score_groups`
// gives it for the positions 0 .. n-1 (no position array is made).  False
// when the core leaves the rows to the scorer.
inline bool score_whole(const Native& in, double& value) {
    int64_t offsets[2] = {0, (int64_t) in.n};
    uint8_t status;
    {
        kit::nogil release;
        seg::score_groups(in.metric, in.y.data, in.p.data, in.weighted ? in.w.data : nullptr, nullptr, offsets, 1,
                          &value, &status);
    }
    return status == seg::kScored;
}

// Column j of a 2-D table (an array, or a data frame read by position).
inline object column_of(handle X, long j) {
    nb::slice all = nb::slice(nb::none(), nb::none(), nb::none());
    if (nb::hasattr(X, "iloc")) return X.attr("iloc")[nb::make_tuple(all, j)].attr("to_numpy")();
    return X[nb::make_tuple(all, j)];
}

// Most bins of "uniform" and "quantile": more than any data part has rows to
// fill, and few enough that the edges and counts of a feature fit in memory.
constexpr long long kMaxBins = 1000000;

// The number of bins B of "uniform" and "quantile" plus one: B + 1 edges.
// B is a whole number (an int or an array library's integer; not a truth
// value, a float or a text) from 1 to kMaxBins, checked before anything is
// allocated for it.
inline size_t edge_count(handle bins) {
    if (PyBool_Check(bins.ptr()) || PyFloat_Check(bins.ptr()) || !PyIndex_Check(bins.ptr()))
        kit::raise_arg_type("bins", "int", bins);
    long long count = kit::to_integer(bins, "bins", LLONG_MIN, kMaxBins);
    if (count < 1) kit::raise(PyExc_ValueError, "bins must be at least 1, got " + std::to_string(count));
    return (size_t) count + 1;
}

// The `num` equal-width edges of a column's range, from its smallest value to
// its largest; none for a column without values.
inline std::vector<double> uniform_edges(const seg::Range& r, size_t num) {
    std::vector<double> edges;
    if (r.count) {
        edges.resize(num);
        seg::linspace(r.lo, r.hi, num, edges.data());
    }
    return edges;
}

// Numbers of one column: x[i * stride], i < n; NaN marks a missing value.
struct Numbers {
    const double* data = nullptr;
    size_t n = 0, stride = 1;
    object owner;
};

// Any sequence of numbers (None and NaN missing) as float64.
inline object as_float64(handle values) {
    object arr = numpy().attr("asarray")(values);
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b") return numpy().attr("asarray")(arr, nb::arg("dtype") = "float64");
    try {
        return arr.attr("astype")("float64");
    } catch (nb::python_error&) {
        // Texts of numbers and other number-like objects, as the table library reads them.
        return pandas().attr("to_numeric")(arr.attr("ravel")()).attr("astype")("float64");
    }
}

inline Numbers numbers_from(handle values) {
    auto c = kit::column<double>(as_float64(values));
    return Numbers{c.data, c.size, 1, c.owner};
}

// Column j of X; a float64 X is read in place, whatever its layout.
// Column j of a float64 table read in place; false (and nothing read) for
// any other table or a column out of range.
inline bool float64_column(handle X, long j, Numbers& out) {
    nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> view;
    if (nb::hasattr(X, "iloc") || !nb::try_cast(X, view, false) || view.stride(0) < 0 || view.stride(1) < 0) return false;
    if (j < 0 || (size_t) j >= view.shape(1)) return false;
    out = Numbers{view.data() + j * view.stride(1), view.shape(0), (size_t) view.stride(0), nb::borrow(X)};
    return true;
}

inline Numbers numbers_of(handle X, long j) {
    nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> view;
    if (!nb::hasattr(X, "iloc") && nb::try_cast(X, view, false) && view.stride(0) >= 0 && view.stride(1) >= 0) {
        if (j < 0 || (size_t) j >= view.shape(1))
            kit::raise(PyExc_IndexError, "index " + std::to_string(j) + " is out of bounds for axis 1 with size " +
                                             std::to_string(view.shape(1)));
        return Numbers{view.data() + j * view.stride(1), view.shape(0), (size_t) view.stride(0), nb::borrow(X)};
    }
    return numbers_from(column_of(X, j));
}

// Dates as 64-bit nanoseconds since the epoch (seg::kNaT for a missing
// date), parsed by the table library's default rules.
inline object nanoseconds_of(handle values) {
    object parsed = pandas().attr("to_datetime")(values);
    object index = pandas().attr("DatetimeIndex")(parsed);
    return index.attr("as_unit")("ns").attr("asi8");
}

// A core buffer handed to NumPy as a 1-D array, without a copy.
template <typename T>
inline object numpy_of(seg::Buffer<T>&& buffer) {
    size_t n = buffer.size();
    T* data = buffer.take();
    if (!data) return kit::to_numpy(std::vector<T>());
    nb::capsule owner(data, [](void* p) noexcept { seg::release(p); });
    size_t shape[1] = {n};
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, 1, shape, owner));
}

// The row positions of grouped rows as one array (32-bit numbers when they
// fit, which halves what the segments' row lists hold).
inline object numpy_of(seg::Groups&& g) {
    return g.wide() ? numpy_of(std::move(g.order64)) : numpy_of(std::move(g.order32));
}

inline std::vector<int64_t> int64_vector(handle arr) {
    auto c = kit::column<int64_t>(arr);
    return std::vector<int64_t>(c.data, c.data + c.size);
}

// Number-like values: numbers of a numeric dtype, or objects that are all
// numbers (missing values aside).
inline bool number_like(handle arr) {
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b") return true;
    if (kind != "O") return false;
    static handle infer = kit::keep(kit::import_attr("pandas.api.types", "infer_dtype"));
    std::string t = nb::cast<std::string>(infer(arr, nb::arg("skipna") = true));
    return t == "integer" || t == "floating" || t == "mixed-integer-float" || t == "boolean" || t == "empty" ||
           t == "decimal";
}

// Hash keys of a column's values and of its categories, under one rule for
// both: numbers by numeric value, anything else by the table library's hash
// of the value.
struct CategoryKeys {
    std::vector<uint64_t> rows, cats;
    std::vector<uint8_t> absent;
};

inline CategoryKeys category_keys(handle values, handle categories) {
    handle np = numpy(), pd = pandas();
    object col = np.attr("asarray")(values);
    if (nb::cast<int>(col.attr("ndim")) != 1) col = col.attr("ravel")();
    object cats = np.attr("asarray")(categories);
    if (nb::cast<int>(cats.attr("ndim")) != 1) cats = cats.attr("ravel")();
    CategoryKeys k;
    const size_t n = nb::len(col), nc = nb::len(cats);
    k.rows.resize(n);
    k.absent.resize(n);
    k.cats.resize(nc);
    if (number_like(col) && number_like(cats)) {
        auto x = kit::column<double>(as_float64(col));
        auto c = kit::column<double>(as_float64(cats));
        std::vector<uint8_t> cat_absent(nc);
        kit::nogil release;
        seg::number_keys(x.data, x.size, 1, k.rows.data(), k.absent.data());
        seg::number_keys(c.data, c.size, 1, k.cats.data(), cat_absent.data());
        return k;
    }
    object hash = pd.attr("util").attr("hash_array");
    object obj = nb::str("object");
    // The 64-bit hashes are read through their signed view.
    auto rows = kit::column<int64_t>(hash(col.attr("astype")(obj), nb::arg("categorize") = true).attr("view")("int64"));
    auto ckeys = kit::column<int64_t>(hash(cats.attr("astype")(obj), nb::arg("categorize") = true).attr("view")("int64"));
    auto na = kit::column<uint8_t>(pd.attr("isna")(col).attr("astype")("uint8"));
    if (n) std::memcpy(k.rows.data(), rows.data, n * sizeof(uint64_t));
    if (nc) std::memcpy(k.cats.data(), ckeys.data, nc * sizeof(uint64_t));
    std::copy(na.data, na.data + n, k.absent.begin());
    return k;
}

// The segment of every row of one feature: numbers 0 .. n_regular - 1 for
// the feature's segments, n_regular for a missing value (and for a category
// that is none of the feature's categories), n_regular + 1 for a row that no
// segment can take (a feature without bin edges).
struct FeatureSegments {
    seg::Buffer<int32_t> seg;
    int32_t n_regular = 0;
    std::vector<int64_t> counts;  // n_regular + 2 entries
    seg::BlockCounts per_block;   // rows per segment of every block, when the binning kept them

    int32_t missing_id() const { return n_regular; }
    int64_t n_missing() const { return counts[(size_t) n_regular]; }
    size_t n_buckets() const { return (size_t) n_regular + 2; }
    // Segments reported: the regular ones, then "Missing" when it has rows.
    int32_t n_reported() const { return n_regular + (n_missing() > 0 ? 1 : 0); }
};

[[noreturn]] inline void edges_not_ascending(handle feature) {
    kit::raise(PyExc_ValueError, "The bin edges of feature '" + kit::str_of(feature) + "' must be in ascending order.");
}

// Without any edge the values have no segment to go to.
inline void drop_values_without_edges(FeatureSegments& f) {
    f.per_block = seg::BlockCounts();
    for (size_t i = 0; i < f.seg.size(); ++i)
        if (f.seg[i] != f.missing_id()) f.seg[i] = f.missing_id() + 1;
    std::fill(f.counts.begin(), f.counts.end(), 0);
    seg::count_segments(f.seg.data(), f.seg.size(), f.n_buckets(), f.counts.data());
}

// Numbers cut by edges e[0] <= ... <= e[m]: segment k holds e[k] <= x < e[k+1]
// (the first one also what lies below, the last one also what lies above);
// a single edge makes one segment of every value.
inline FeatureSegments number_segments(const Numbers& x, const std::vector<double>& edges, handle feature) {
    if (!seg::ascending(edges.data(), edges.size())) edges_not_ascending(feature);
    FeatureSegments f;
    const size_t m = edges.size();
    f.n_regular = m >= 2 ? (int32_t) (m - 1) : (int32_t) m;
    f.seg = seg::Buffer<int32_t>(x.n);
    f.counts.assign(f.n_buckets(), 0);
    kit::nogil release;
    const double* inner = m >= 2 ? edges.data() + 1 : edges.data();
    size_t k = m >= 2 ? m - 2 : 0;
    seg::assign_bins(x.data, x.n, x.stride, inner, k, f.missing_id(), f.seg.data(), f.counts.data(), &f.per_block);
    if (m == 0) drop_values_without_edges(f);
    return f;
}

inline FeatureSegments time_segments(const std::vector<int64_t>& x, const std::vector<int64_t>& edges, handle feature) {
    if (!seg::ascending(edges.data(), edges.size())) edges_not_ascending(feature);
    FeatureSegments f;
    const size_t m = edges.size();
    f.n_regular = m >= 2 ? (int32_t) (m - 1) : (int32_t) m;
    f.seg = seg::Buffer<int32_t>(x.size());
    f.counts.assign(f.n_buckets(), 0);
    kit::nogil release;
    const int64_t* inner = m >= 2 ? edges.data() + 1 : edges.data();
    size_t k = m >= 2 ? m - 2 : 0;
    seg::assign_bins(x.data(), x.size(), 1, inner, k, f.missing_id(), f.seg.data(), f.counts.data());
    if (m == 0) drop_values_without_edges(f);
    return f;
}

inline FeatureSegments category_segments(handle values, handle categories) {
    CategoryKeys k = category_keys(values, categories);
    FeatureSegments f;
    f.n_regular = (int32_t) k.cats.size();
    f.seg = seg::Buffer<int32_t>(k.rows.size());
    f.counts.assign(f.n_buckets(), 0);
    kit::nogil release;
    seg::assign_categories(k.rows.data(), k.absent.data(), k.rows.size(), k.cats.data(), k.cats.size(),
                           f.missing_id(), f.seg.data(), f.counts.data());
    return f;
}

// Bin edges as float64 values, in their order.
inline std::vector<double> number_edges(handle edges) {
    if (nb::len(edges) == 0) return {};
    auto c = kit::column<double>(as_float64(edges));
    return std::vector<double>(c.data, c.data + c.size);
}

inline std::vector<int64_t> time_edges(handle edges) {
    if (nb::len(edges) == 0) return {};
    return int64_vector(nanoseconds_of(edges));
}

}  // namespace velkor::slicing
