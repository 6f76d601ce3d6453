// Slicing helpers: the segment bins of the features of a data part
// ("uniform", "quantile", "auto-xgb1", "precompute"), the boosted-stump fit
// behind "auto-xgb1", and the weak-segment sample sets of a segment result.
//
// Missing values (NaN, NaT, None) take part in no bin edge and are counted in
// no bin: the segment tests put such rows into a segment "Missing" of their
// own.
#include "segment_columns.h"

#include <velkor/limits.h>

#include <velkor/core/parallel.h>

#include <algorithm>
#include <cmath>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace seg = velkor::core::segments;
namespace sl = velkor::slicing;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Works out, per column of a data part, the segment edges or categories and, when wanted, the rows
// in each segment. Both bin functions run slicing_bins, which fills in default names and types,
// checks the method, and then handles the columns one by one, turning each into an Entry that goes
// into the result dicts. For "auto-xgb1" it first calls fit_xgb1 through the module and reads the
// split points from the fitted model. get_data_info stands apart and only regroups finished
// segment rows. The handles below are shared by these functions and are filled by the module
// initialiser, which must run first.
handle g_np, g_pd, g_numerical, g_categorical, g_date;

const char* const kMethodError = "'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or 'precompute'.";
const char* const kXgbError = "Got a runtime error for 'auto-xgb1', please try other two methods.";

object float_array(std::vector<double> v) { return kit::to_numpy(std::move(v)); }

// The view reinterprets the 64-bit integers as nanosecond dates without converting them, so the
// values must already be nanoseconds since the epoch.
object date_array(std::vector<int64_t> v) { return kit::to_numpy(std::move(v)).attr("view")("datetime64[ns]"); }

// Counts of the regular segments, up to the last one that holds a row.
object trimmed_counts(const sl::FeatureSegments& fs) {
    // One past the last segment that holds a row: counts 3, 0, 2, 0 give 3 and the result 3, 0, 2.
    // Inner zeros stay, so position k still means bin k, but the result can be shorter than the
    // number of bins, and it is empty when no regular segment holds a row.
    size_t last = 0;
    for (size_t k = 0; k < (size_t) fs.n_regular; ++k)
        if (fs.counts[k] > 0) last = k + 1;
    return kit::to_numpy(std::vector<int64_t>(fs.counts.begin(), fs.counts.begin() + (long) last));
}

// np.unique of float64 values, NaN left out.
std::vector<double> distinct(std::vector<double> v) {
    // Only NaN differs from itself. It has to go before the sort, because NaN breaks the strict
    // ordering that std::sort relies on. Infinities stay.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x != x; }), v.end());
    // std::unique drops only neighbouring duplicates, so the sort must come first: 3, 1, 3 becomes
    // 1, 3, 3 and then 1, 3.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The same for dates as nanoseconds, where a missing date is the integer kNaT and would otherwise
// pass as an ordinary edge.
std::vector<int64_t> distinct(std::vector<int64_t> v) {
    v.erase(std::remove(v.begin(), v.end(), seg::kNaT), v.end());
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

using sl::edge_count;

// Quantile levels from 0 to 1 in even steps: num = 5 gives 0, 0.25, 0.5, 0.75 and 1, so the
// smallest and largest values are among the edges.
std::vector<double> levels(size_t num) {
    std::vector<double> q(num);
    seg::linspace(0.0, 1.0, num, q.data());
    return q;
}

struct Column {
    object values;  // the column as it is
    handle feature;
};

// A column's distinct non-missing values (its categories) and their counts.
// Distinct values found by hashing, then sorted as the array library sorts.
object categories_of(handle values) {
    object mask = g_pd.attr("isna")(values);
    // Missing entries are dropped before sorting, since None or NaN among texts cannot be ordered
    // against them and np.sort would raise.
    object present = g_np.attr("asarray")(values)[g_np.attr("logical_not")(mask)];
    return g_np.attr("sort")(g_pd.attr("unique")(present));
}

// Result for one column. density is None when no counts were asked for, a dict for given
// categories that were counted, and otherwise an array of counts.
struct Entry {
    object bins, density;
    bool set = false;
};

// Categories of a column and, when wanted, the rows holding each.
Entry categorical_from_data(handle values, bool density) {
    object cats = categories_of(values);
    if (!density) return {cats, nb::none(), true};
    sl::FeatureSegments fs = sl::category_segments(values, cats);
    // Counts are cut at n_regular but not trimmed, so they line up one to one with the categories.
    return {cats, kit::to_numpy(std::vector<int64_t>(fs.counts.begin(), fs.counts.begin() + fs.n_regular)), true};
}

// The edges must come in ascending order; the callers see to that before the call. Without density
// the rows are not gone through at all.
Entry numbers_by_edges(const sl::Numbers& x, std::vector<double> edges, handle feature, bool density) {
    if (!density) return {float_array(std::move(edges)), nb::none(), true};
    // The rows are counted before the edges are moved into the array, as the vector may not be
    // relied on after the move.
    sl::FeatureSegments fs = sl::number_segments(x, edges, feature);
    return {float_array(std::move(edges)), trimmed_counts(fs), true};
}

Entry times_by_edges(const std::vector<int64_t>& x, std::vector<int64_t> edges, handle feature, bool density) {
    if (!density) return {date_array(std::move(edges)), nb::none(), true};
    sl::FeatureSegments fs = sl::time_segments(x, edges, feature);
    return {date_array(std::move(edges)), trimmed_counts(fs), true};
}

std::vector<int64_t> nanoseconds(handle values) { return sl::int64_vector(sl::nanoseconds_of(values)); }

// `known`: the column's range when it was taken already.
Entry uniform_numbers(const sl::Numbers& x, size_t num, handle feature, bool density, const seg::Range* known = nullptr) {
    // A known range saves a second pass over the column; slicing_bins passes one for columns whose
    // ranges were taken in parallel.
    seg::Range r = known ? *known : seg::value_range(x.data, x.n, x.stride);
    return numbers_by_edges(x, sl::uniform_edges(r, num), feature, density);
}

Entry uniform_times(const std::vector<int64_t>& x, size_t num, handle feature, bool density) {
    seg::TimeRange r = seg::time_range(x.data(), x.size(), 1);
    std::vector<int64_t> edges;
    // A column without any date, or a request for no edges, leaves the edge list empty.
    if (r.count && num) {
        std::vector<double> e(num);
        // A double holds whole numbers exactly only up to 2^53, about 9.0e15. Present-day dates
        // are near 1.7e18 nanoseconds, where neighbouring doubles lie 256 apart, so the computed
        // ends can miss the true first and last date; they are put back below.
        seg::linspace((double) r.lo, (double) r.hi, num, e.data());
        // The cast cuts off the fraction: 0 to 10 with four edges gives 0, 3, 6 and 10.
        for (double v : e) edges.push_back((int64_t) v);
        edges.front() = r.lo;  // the ends are the earliest and the latest date themselves
        // With a single edge, front and back are the same element, and this test keeps the
        // earliest date from being overwritten by the latest.
        if (num > 1) edges.back() = r.hi;
    }
    return times_by_edges(x, std::move(edges), feature, density);
}

Entry quantile_numbers(const sl::Numbers& x, size_t num, handle feature, bool density) {
    std::vector<double> q = levels(num), e(num);
    seg::quantiles(x.data, x.n, x.stride, q.data(), num, e.data());
    // Quantiles that coincide are merged, so there can be fewer bins than asked for: values 0, 0,
    // 0, 0, 5 at five levels give 0, 0, 0, 0, 5 and leave the edges 0 and 5.
    return numbers_by_edges(x, distinct(std::move(e)), feature, density);
}

Entry quantile_times(const std::vector<int64_t>& x, size_t num, handle feature, bool density) {
    std::vector<double> q = levels(num);
    std::vector<int64_t> e(num);
    seg::time_quantiles(x.data(), x.size(), 1, q.data(), num, e.data());
    // The first quantile being kNaT stands for a column of missing dates only; its edges are
    // emptied so that kNaT never becomes an edge. The emptiness test comes first because e[0] does
    // not exist when num is 0.
    if (!e.empty() && e[0] == seg::kNaT) e.clear();  // no date at all
    return times_by_edges(x, std::move(e), feature, density);
}

// The smallest and the largest value, missing values left out.
std::vector<double> ends(const sl::Numbers& x) {
    seg::Range r = seg::value_range(x.data, x.n, x.stride);
    if (!r.count) return {};
    // A constant column gives the same value twice; callers that need strictly rising edges pass
    // the result through distinct.
    return {r.lo, r.hi};
}

std::vector<int64_t> ends(const std::vector<int64_t>& x) {
    seg::TimeRange r = seg::time_range(x.data(), x.size(), 1);
    if (!r.count) return {};
    return {r.lo, r.hi};
}

// "precompute" of a categorical feature with given categories: the distinct
// categories, and a dict from every given category (given order) to its rows.
Entry given_categories(handle values, handle given, bool density) {
    // np.unique returns the categories sorted, so their order in the bins can differ from the
    // given order, which only the dict below keeps.
    object cats = g_np.attr("unique")(g_np.attr("asarray")(given));
    if (!density) return {cats, nb::none(), true};
    sl::FeatureSegments rows = sl::category_segments(values, cats);
    // Running the given categories through the same lookup yields the position of each in cats.
    // For given b, a, b, cats is a, b and the positions are 1, 0, 1.
    sl::FeatureSegments where = sl::category_segments(given, cats);
    nb::dict rows_of;
    // A plain list is indexed by position, whereas a pandas Series would take i as a label.
    object given_list = kit::builtin("list")(given);
    for (size_t i = 0; i < nb::len(given_list); ++i) {
        object v = given_list[i];
        // A repeated category keeps its first place in the dict and is not looked up again.
        if (rows_of.contains(v)) continue;
        int32_t pos = where.seg[i];
        // A position outside the regular segments has no count of its own here and is reported as
        // 0 rows.
        rows_of[v] = nb::int_(pos < rows.n_regular ? rows.counts[(size_t) pos] : 0);
    }
    return {cats, rows_of, true};
}

// A feature table of numbers for the stump fit: dates as nanoseconds,
// categories of text as their positions among the sorted categories; missing
// values NaN.
object fit_matrix(handle X, handle names, handle types) {
    const long n_features = (long) nb::len(names);
    nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu> view;
    // Fast path for a table that is already a row-major float64 array: the false forbids
    // conversion, so other types and layouts fall through to the column-wise build. Data frames
    // are recognised by iloc and also go that way.
    if (!nb::hasattr(X, "iloc") && nb::try_cast(X, view, false)) {
        bool plain = true;
        // One date column is enough to leave the fast path, since its missing dates must be turned
        // into NaN first.
        for (long j = 0; j < n_features; ++j) plain = plain && !object(types[j]).equal(g_date);
        // Slicing gives a view without copying and cuts off columns beyond the named ones.
        if (plain) return X[nb::make_tuple(kit::builtin("slice")(nb::none()), kit::builtin("slice")(nb::none(), n_features))];
    }
    nb::list columns;
    for (long j = 0; j < n_features; ++j) {
        object col = sl::column_of(X, j);
        object type = types[j];
        object numbers;
        if (type.equal(g_date)) {
            object ns = sl::nanoseconds_of(col);
            // A missing date is a sentinel integer here; left as a number, it would reach the fit
            // as a real and extreme date instead of a missing value.
            numbers = g_np.attr("where")(ns.attr("__eq__")(nb::int_(seg::kNaT)), g_np.attr("nan"), ns.attr("astype")("float64"));
        } else if (sl::number_like(g_np.attr("asarray")(col))) {
            numbers = sl::as_float64(col);
        } else {
            // With sort, the codes follow the sorted categories, and a missing value gets -1: b,
            // a, None gives 1, 0, -1, which the next step turns into 1, 0, NaN.
            object codes = g_pd.attr("factorize")(col, nb::arg("sort") = true)[0].attr("astype")("float64");
            numbers = g_np.attr("where")(codes.attr("__lt__")(0), g_np.attr("nan"), codes);
        }
        columns.append(numbers);
    }
    // np.column_stack raises on an empty list, so a table without features is built directly with
    // the right number of rows.
    if (n_features == 0) return g_np.attr("empty")(nb::make_tuple(nb::len(X), 0));
    return g_np.attr("column_stack")(columns);
}

// The split points of a main-effect record: element 0 of its "splits"
// without its first and its last value.
std::vector<double> split_points(handle record) {
    object splits = record["splits"][0];
    size_t n = nb::len(splits);
    std::vector<double> out;
    // Written as i + 1 < n because n is unsigned and n - 1 would wrap around for an empty list.
    // Splits -inf, 2.5, 7, inf give 2.5 and 7; two or fewer values give nothing.
    for (size_t i = 1; i + 1 < n; ++i) out.push_back(nb::cast<double>(kit::builtin("float")(splits[i])));
    return out;
}

// Edges of a feature without a main effect: its smallest and largest value,
// kept in the column's own number type.
Entry range_in_own_type(handle values, const sl::Numbers& x, handle feature, bool density) {
    // A constant column ends up with a single edge here, and one without values with none.
    std::vector<double> e = distinct(ends(x));
    object counts = nb::none();
    // Counting uses the float64 edges, before any conversion to the column's type.
    if (density) counts = trimmed_counts(sl::number_segments(x, e, feature));
    object arr = float_array(e);
    object col = g_np.attr("asarray")(values);
    std::string kind = nb::cast<std::string>(col.attr("dtype").attr("kind"));
    // Only signed and unsigned integer columns get their type back: an int32 column from 3 to 9
    // has the int32 edges 3 and 9. Other kinds keep float64 edges.
    if (kind == "i" || kind == "u") arr = arr.attr("astype")(col.attr("dtype"));
    return {arr, counts, true};
}

object slicing_bins(handle module, Call& c, bool density) {
    kit::check_declared(c);
    handle X = c["X"];
    object names = nb::borrow(c["feature_names"]), types = nb::borrow(c["feature_types"]);
    if (names.is_none() || types.is_none()) {
        // The table's shape is read only when names or types are missing, and it must then have
        // two dimensions.
        long cols = nb::cast<long>(kit::import_attr("numpy", "shape")(X)[1]);
        if (names.is_none()) {
            nb::list l;
            for (long j = 0; j < cols; ++j) l.append(nb::str(("X" + std::to_string(j)).c_str()));
            names = l;
        }
        if (types.is_none()) {
            nb::list l;
            for (long j = 0; j < cols; ++j) l.append(g_numerical);
            types = l;
        }
    }
    nb::dict bins_dict, density_dict;
    // The method is checked before any column is touched, and before the costly fit.
    std::string method = nb::cast<std::string>(c["method"]);
    if (method != "uniform" && method != "quantile" && method != "auto-xgb1" && method != "precompute")
        kit::raise(PyExc_ValueError, kMethodError);
    // What bins means depends on the method: a number for "uniform" and "quantile", the max_bin
    // setting of the fit for "auto-xgb1", and a dict by feature name for "precompute".
    handle bins = c["bins"];

    object main_effects;
    if (method == "auto-xgb1") {
        velkor::limits::count(c["n_estimators"], "n_estimators", velkor::limits::kMaxTrees);
        // The sign is dropped so that the stumps look for regions of large error in either
        // direction: residuals -2 and 1 become the targets 2 and 1.
        object y = g_np.attr("abs")(c["residuals"].attr("flatten")());
        object model = module.attr("fit_xgb1")(
            nb::arg("X") = fit_matrix(X, names, types), nb::arg("y") = y,
            nb::arg("sample_weight") = c["sample_weight"], nb::arg("feature_names") = names,
            nb::arg("feature_types") = types, nb::arg("n_estimators") = c["n_estimators"],
            nb::arg("max_bin") = bins, nb::arg("tree_method") = "hist");
        object effects = model.attr("velkor_effects_");
        // Without a "main_effect" entry there are no split points to take edges from, so the call
        // ends with an error instead of falling back to plain ranges.
        if (!sl::truthy(effects.attr("__contains__")("main_effect"))) kit::raise(PyExc_ValueError, kXgbError);
        main_effects = effects["main_effect"];
    }

    // The names decide how many columns are handled; types must have at least as many entries.
    const size_t n_features = nb::len(names);
    // "uniform" on several numerical columns of a float64 table: their ranges
    // are taken at once, one column per worker.
    std::vector<seg::Range> ranges(n_features);
    // Marks the columns whose entry in ranges is filled. The main loop may read ranges[j] only
    // where this is 1.
    std::vector<char> ranged(n_features, 0);
    if (method == "uniform" && n_features > 1) {
        std::vector<sl::Numbers> cols;
        std::vector<size_t> at;
        for (size_t j = 0; j < n_features; ++j) {
            sl::Numbers x;
            // Columns that do not qualify are left out here and have their range taken later, in
            // uniform_numbers.
            if (handle(types[j]).equal(g_numerical) && sl::float64_column(X, (long) j, x)) {
                cols.push_back(std::move(x));
                at.push_back(j);
            }
        }
        if (cols.size() > 1) {
            kit::nogil release;
            // The interpreter lock is released, so the body must touch no Python object. Each
            // worker writes only its own element, since the indices in at are distinct, and no
            // lock is needed.
            velkor::core::parallel_for(cols.size(), [&](size_t i) {
                ranges[at[i]] = seg::value_range(cols[i].data, cols[i].n, cols[i].stride);
            });
        }
        // The flags are set only when the parallel pass ran. If columns 0 and 2 of three qualify,
        // ranged becomes 1, 0, 1; if just one qualifies, nothing was computed and it stays 0.
        if (cols.size() > 1)
            for (size_t j : at) ranged[j] = 1;
    }
    for (size_t j = 0; j < n_features; ++j) {
        object name = names[j];
        object type = types[j];
        bool categorical = type.equal(g_categorical), numerical = type.equal(g_numerical),
             date = type.equal(g_date);
        // A column of any other type is skipped without an error and has no key in either dict.
        if (!categorical && !numerical && !date) continue;
        object values = sl::column_of(X, (long) j);
        Entry e;
        if (method == "uniform" || method == "quantile") {
            if (categorical) {
                e = categorical_from_data(values, density);
            } else {
                // Reached only for numbers and dates, so bins plays no part for categorical
                // columns under these two methods.
                size_t num = edge_count(bins);
                bool uniform = method == "uniform";
                if (numerical) {
                    sl::Numbers x = sl::numbers_of(X, (long) j);
                    e = uniform ? uniform_numbers(x, num, name, density, ranged[j] ? &ranges[j] : nullptr)
                                : quantile_numbers(x, num, name, density);
                } else {
                    std::vector<int64_t> x = nanoseconds(values);
                    e = uniform ? uniform_times(x, num, name, density) : quantile_times(x, num, name, density);
                }
            }
        } else if (method == "auto-xgb1") {
            // None means that the model has no main effect for this feature; its edges are then
            // just the ends of its range.
            object record = nb::none();
            if (sl::truthy(main_effects.attr("__contains__")(name))) record = main_effects[name];
            if (categorical) {
                // Categories are their own segments, with or without a main effect.
                e = categorical_from_data(values, density);
            } else if (numerical) {
                sl::Numbers x = sl::numbers_of(X, (long) j);
                if (record.is_none()) {
                    e = range_in_own_type(values, x, name, density);
                } else {
                    std::vector<double> edges = split_points(record), lim = ends(x);
                    // The ends are appended out of order, and distinct below sorts and merges
                    // them: splits 2.5 and 7 on values from 1 to 9 give 1, 2.5, 7, 9.
                    edges.insert(edges.end(), lim.begin(), lim.end());
                    e = numbers_by_edges(x, distinct(std::move(edges)), name, density);
                }
            } else {
                // Dates were fitted as nanoseconds: split points are nanoseconds too.
                std::vector<int64_t> x = nanoseconds(values);
                std::vector<int64_t> edges = ends(x);
                // Casting an infinity or NaN to a 64-bit integer is undefined in C++, hence the
                // finiteness test. Fractions of a nanosecond are cut off.
                if (!record.is_none())
                    for (double v : split_points(record))
                        if (std::isfinite(v)) edges.push_back((int64_t) v);
                e = times_by_edges(x, distinct(std::move(edges)), name, density);
            }
        } else {  // precompute
            int found = PySequence_Contains(bins.ptr(), name.ptr());  // "in", as the host tests membership
            // A negative answer means that a Python exception is already set, which has to be
            // passed on rather than read as "not given".
            if (found < 0) throw nb::python_error();
            bool given = found == 1;
            if (categorical) {
                e = given ? given_categories(values, bins[name], density) : categorical_from_data(values, density);
            } else if (numerical) {
                sl::Numbers x = sl::numbers_of(X, (long) j);
                // Given edges may come unsorted or repeated: 5, 1, 5 is used as 1, 5.
                e = numbers_by_edges(x, given ? distinct(sl::number_edges(bins[name])) : ends(x), name, density);
            } else {
                std::vector<int64_t> x = nanoseconds(values);
                std::vector<int64_t> edges;
                if (given) {
                    edges = sl::time_edges(bins[name]);
                    // Missing dates are taken out before sorting, so none can become an edge.
                    // Repeated dates stay, unlike repeated edges of a numerical feature.
                    edges.erase(std::remove(edges.begin(), edges.end(), seg::kNaT), edges.end());
                    std::stable_sort(edges.begin(), edges.end());
                } else {
                    edges = ends(x);
                }
                e = times_by_edges(x, std::move(edges), name, density);
            }
        }
        // Results are keyed by name, so when two columns share a name the later one replaces the
        // earlier.
        bins_dict[name] = e.bins;
        if (density) density_dict[name] = e.density;
    }
    // The pair is returned in both modes; without density the second dict is empty, and
    // _get_slicing_edges takes only the first.
    return nb::make_tuple(bins_dict, density_dict);
}

}  // namespace

VELKOR_MODULE(slice_utils, m) {
    object typing = kit::import("typing");
    m.attr("Union") = typing.attr("Union");
    m.attr("Dict") = typing.attr("Dict");
    // A handle owns no reference, so the imported module has to be kept alive separately for as
    // long as the global is used.
    g_np = kit::keep(kit::import("numpy"));
    g_pd = kit::keep(kit::import("pandas"));
    m.attr("np") = g_np;
    m.attr("pd") = g_pd;
    object constants = kit::import("velkor.utils.constants");
    g_numerical = kit::keep(constants.attr("NUMERICAL"));
    g_categorical = kit::keep(constants.attr("CATEGORICAL"));
    g_date = kit::keep(constants.attr("DATE"));
    m.attr("NUMERICAL") = g_numerical;
    m.attr("CATEGORICAL") = g_categorical;
    m.attr("DATE") = g_date;
    // The functions below capture this non-owning handle; capturing an owning object would tie the
    // module and its own functions into a reference cycle.
    handle module = m;

    kit::def(m, "fit_xgb1",
             {arg("X"), arg("y"), arg("sample_weight"), arg("feature_names"), arg("feature_types"), kit::varkw("kwargs")},
             [](Call& c) -> object {
                 object cls = kit::import_attr("velkor.models", "VkXGBRegressor");
                 nb::dict kw;
                 // Depth one lets each tree split on a single feature, so its contribution is a
                 // pure main effect. As the key is set first, a max_depth among the keyword
                 // arguments is refused with a TypeError instead of overriding it.
                 kw["max_depth"] = 1;
                 for (auto [k, v] : nb::borrow<nb::dict>(c["kwargs"])) {
                     if (kw.contains(k))
                         kit::raise(PyExc_TypeError,
                                    "fit_xgb1() got multiple values for keyword argument '" + kit::str_of(k) + "'");
                     kw[k] = v;
                 }
                 PyObject* r = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kw.ptr());
                 if (!r) throw nb::python_error();
                 // PyObject_Call returns a new reference, which steal takes over without raising
                 // the count again.
                 object model = nb::steal(r);
                 model.attr("fit")(c["X"], c["y"], c["sample_weight"]);
                 // Must follow the fit, as the effects are extracted from the fitted trees.
                 // slicing_bins reads velkor_effects_ from the model returned here.
                 model.attr("extract_model_info")(nb::arg("X") = c["X"], nb::arg("feature_names") = c["feature_names"],
                                                  nb::arg("feature_types") = c["feature_types"]);
                 return model;
             },
             "Fit boosted depth-one trees (stumps) and extract their main effects.\n\n"
             "Parameters\n----------\n"
             "X : numpy.ndarray\n    Feature table.\n"
             "y : numpy.ndarray\n    Target, one value per row.\n"
             "sample_weight : numpy.ndarray or None\n    Per-row weights.\n"
             "feature_names, feature_types : list\n    Names and types of the columns of X.\n"
             "**kwargs\n    Further settings of the regressor (n_estimators, max_bin, tree_method, ...);\n"
             "    the depth is always 1.\n\n"
             "Returns\n-------\nVkXGBRegressor\n"
             "    The fitted model; its `velkor_effects_[\"main_effect\"]` holds, per split feature, the\n"
             "    split points between -inf and inf in item 0 of \"splits\".");

    kit::def(
        m, "get_slicing_bins",
        {arg("X"), arg("residuals", nullptr), arg("sample_weight", nullptr), arg("feature_names", nullptr),
         arg("feature_types", nullptr), arg("method", "uniform").type("str"),
         arg("bins", 10).ann("Union[int, Dict]"), arg("n_estimators", 1000).type("int")},
        [module](Call& c) -> object { return slicing_bins(module, c, true); },
        R"doc(Segment bins of the features of a data part.

Parameters
----------
X : numpy.ndarray
    The data part, one column per name of `feature_names` (further columns are ignored).
residuals : numpy.ndarray, default=None
    The model's residuals, one per row; read by "auto-xgb1" only.
sample_weight : numpy.ndarray, default=None
    Per-row weights of the "auto-xgb1" fit.
feature_names : list of str, default=None
    Names of the columns; None names them X0, X1, ...
feature_types : list of str, default=None
    Types of the columns; None takes every column as numerical.  Columns of another type
    than numerical, categorical or date get no bins.
method : str, default="uniform"
    "uniform" (`bins` equal-width bins), "quantile" (`bins` equal-count bins),
    "auto-xgb1" (edges at the split points of boosted stumps fitted to the absolute
    residuals, `bins` histogram bins per feature) or "precompute" (the edges or
    categories given in the dict `bins`; a feature not in it is binned from its smallest
    to its largest value).
bins : int or dict, default=10
    Number of bins (1 to 1000000 with "uniform" and "quantile"), or with "precompute" a
    dict from feature name to edges or categories.
n_estimators : int, default=1000
    Number of stumps of "auto-xgb1", from 1 to 100000.

Returns
-------
tuple
    (bins_dict, density_dict): per feature its ascending edges (the distinct categories of a
    categorical feature), and its number of rows per bin (for given categories a dict from
    category to rows).  A row lies in bin k when e[k] <= x < e[k+1], in the first bin below
    e[1] and in the last one from e[-2] on; missing values lie in no bin and take no part in
    the edges.
)doc");

    kit::def(
        m, "_get_slicing_edges",
        {arg("X"), arg("residuals", nullptr), arg("sample_weight", nullptr), arg("feature_names", nullptr),
         arg("feature_types", nullptr), arg("method", "uniform").type("str"),
         arg("bins", 10).ann("Union[int, Dict]"), arg("n_estimators", 1000).type("int")},
        [module](Call& c) -> object { return slicing_bins(module, c, false)[0]; },
        "The bins dictionary of get_slicing_bins alone (same arguments), without counting the rows\n"
        "of every bin: what a segment test needs to cut its data part.");

    sl::def_kernel_lanes(m);

    kit::def(m, "get_data_info", {arg("res_value")}, [](Call& c) -> object {
        // One record per segment row: feature key, samples, data part, weak flag.
        nb::list keys, ids, parts, weak;
        for (handle row : c["res_value"]) {
            // Rows of a one-feature test carry "Feature"; rows sliced by a pair carry "Feature1"
            // and "Feature2" and are keyed by the tuple of both.
            if (sl::truthy(row.attr("__contains__")("Feature")))
                keys.append(row["Feature"]);
            else
                keys.append(nb::make_tuple(row["Feature1"], row["Feature2"]));
            ids.append(row["Sample_ID"]);
            parts.append(row["Sample_Dataset"]);
            weak.append(row["Weak"]);
        }
        // An empty result has no data part to name, so it raises a KeyError.
        if (nb::len(keys) == 0) kit::raise(PyExc_KeyError, "Dataset");
        // The first data part in sorted order; rows without samples (a missing part) are left out.
        nb::list named;
        for (handle p : parts)
            if (!sl::truthy(g_pd.attr("isna")(p)) && !sl::truthy(named.attr("__contains__")(p))) named.append(p);
        // With the parts "train" and "test", "test" is chosen and the "train" rows add no samples.
        // When no row names a part, the choice is None.
        object chosen = nb::len(named) ? object(kit::builtin("sorted")(named)[0]) : object(nb::none());
        // Sorting needs keys of one kind: single names and pairs mixed in one result cannot be
        // compared and would raise.
        object distinct_keys = kit::builtin("sorted")(kit::builtin("set")(keys));
        nb::dict out;
        for (handle key : distinct_keys) {
            nb::list weak_ids, other_ids;
            for (size_t i = 0; i < nb::len(keys); ++i) {
                // Only the chosen part counts. A feature with no matching row still gets its
                // entry, with both sample lists empty.
                if (!object(keys[i]).equal(key) || chosen.is_none() || !object(parts[i]).equal(chosen)) continue;
                nb::list& target = sl::truthy(weak[i]) ? weak_ids : other_ids;
                // NumPy scalars are turned into plain Python values through item(); anything
                // without that method is added as it is.
                for (handle v : kit::builtin("list")(ids[i]))
                    target.append(nb::hasattr(v, "item") ? v.attr("item")() : nb::borrow(v));
            }
            nb::dict entry;
            // Both sides name the same data part, because the comparison is between weak and
            // remaining samples within it.
            entry["dataset1"] = chosen;
            entry["dataset2"] = chosen;
            entry["sample_idx1"] = weak_ids;
            entry["sample_idx2"] = other_ids;
            entry["name1"] = "Weak Segments";
            entry["name2"] = "Remaining";
            out[key] = entry;
        }
        return out;
    },
             R"doc(Samples of the weak segments and of the other segments, per sliced feature.

Parameters
----------
res_value : list of dict
    The segment rows of a segment test's result (with "Weak").

Returns
-------
dict
    Feature name (or pair of names) to the keyword arguments of the dataset's drift test:
    "dataset1" and "dataset2" (the data part), "sample_idx1" (samples of the weak segments),
    "sample_idx2" (samples of the others), "name1" ("Weak Segments") and "name2" ("Remaining").
)doc");
}
