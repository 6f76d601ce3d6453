// Distances between the distributions of the columns of two data samples,
// with a bar chart of the distances and one density comparison per column.
//
// Numerical columns are compared on their numbers (missing and infinite
// values left out); every other column on its categories (missing values left
// out), ordered by value when every category is a number and by text
// otherwise.  The distances themselves are computed in the core
// (velkor/core/distances.h documents PSI, KS and WD1 exactly).
#include <velkor/array.h>
#include <velkor/core/distances.h>
#include <velkor/kit.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace cd = velkor::core::distances;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// These handles own no reference themselves. The module body at the end fills them through
// kit::keep, and the helpers here use them without a check, so none may run before that body has.
handle np, pd, mc, NUMERICAL;

// Column j of a 2-D array.
object column_of(handle X, size_t j) { return X[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)]; }

// Returns numpy's one-letter kind code, so the argument must already be an array with a numpy
// dtype.
std::string dtype_kind(handle a) { return nb::cast<std::string>(a.attr("dtype").attr("kind")); }

// Numbers of a column as float64 (NaN where missing or not a number).
object numbers_of(handle col) {
    // Two paths lead to float64: bool, integer and float arrays are cast directly (True becomes
    // 1.0), while everything else, such as an object or string column, is parsed by pandas.
    std::string kind = dtype_kind(col);
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f")
        return np.attr("ascontiguousarray")(col, nb::arg("dtype") = "float64");
    // With errors="coerce" a value that does not parse becomes NaN instead of raising: "3.5" gives
    // 3.5 and "abc" gives NaN.
    object s = pd.attr("to_numeric")(pd.attr("Series")(col), nb::arg("errors") = "coerce");
    // A column cut from a row-major table is strided. The contiguous copy puts its doubles next to
    // each other, which suits the plain pointer and length that the core receives.
    return np.attr("ascontiguousarray")(s.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan")));
}

// Whole numbers lose their decimal part: 3.0 is labelled "3", while 2.5 goes through Python's
// float text. The 1e15 bound keeps the cast to long long in range and exact, and the isfinite test
// keeps infinities away from it.
std::string category_label(double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string((long long) v);
    return kit::str_of(nb::float_(v));
}

// Category codes (float64, NaN where missing) of the two samples of one
// column, and the category labels in code order.
struct Categories {
    object codes_x, codes_y;
    nb::list labels;
};

// Both samples are coded together, so that a code means the same category in each. For x = ["b",
// "a"] and y = ["c", None] the sorted categories are a, b, c, giving codes_x = [1, 0], codes_y =
// [2, NaN] and labels a, b, c.
Categories categories_of(handle cx, handle cy) {
    size_t nx = nb::len(cx);
    // Object dtype keeps each value as it is. Left to itself, numpy would turn the numbers into
    // text when one sample holds numbers and the other strings.
    object pooled = pd.attr("Series")(np.attr("concatenate")(nb::make_tuple(np.attr("asarray")(cx, nb::arg("dtype") = "object"),
                                                                           np.attr("asarray")(cy, nb::arg("dtype") = "object"))),
                                      nb::arg("dtype") = "object");
    object missing = pooled.attr("isna")().attr("to_numpy")();
    object present = pooled[np.attr("logical_not")(missing)];
    // Parsed here both to decide whether the column is numeric and, if it is, to serve as the sort
    // keys.
    object nums = pd.attr("to_numeric")(present, nb::arg("errors") = "coerce");
    Categories out;
    object keys, uniq;
    // Numbers (not flags) order by value; everything else by text.
    bool flags = nb::cast<std::string>(pd.attr("api").attr("types").attr("infer_dtype")(present)) == "boolean";
    // One present value that does not parse sends the whole column down the text path, as does a
    // column with nothing present. The choice shows in the order: "10", "9", "2" sort as 2, 9, 10
    // by value but as "10", "2", "9" by text.
    bool numeric = !flags && nb::len(present) > 0 && PyObject_IsTrue(nums.attr("isna")().attr("any")().ptr()) == 0;
    if (numeric) {
        keys = nums.attr("to_numpy")(nb::arg("dtype") = "float64");
        // The result is sorted and free of duplicates, so a category's position in it can be its
        // code. Keys are compared as numbers, so "1" and "1.0" fall into one category.
        uniq = np.attr("unique")(keys);
        for (handle u : uniq) out.labels.append(nb::str(category_label(nb::cast<double>(u)).c_str()));
    } else {
        // Values are told apart by their text alone here, so the number 1 and the string "1" share
        // a category when another value makes the column non-numeric.
        keys = present.attr("astype")("str").attr("to_numpy")();
        uniq = np.attr("unique")(keys);
        for (handle u : uniq) out.labels.append(nb::str(u));
    }
    // Starting from NaN leaves the missing rows marked without a further step, and is why the
    // codes are floats rather than integers.
    object codes = np.attr("full")(nb::len(pooled), np.attr("nan"));
    // Every key occurs in uniq, so searchsorted returns its exact position. The keys were taken
    // with the same mask and in the same row order, which is what lines them up with the rows
    // assigned here.
    codes[np.attr("logical_not")(missing)] = np.attr("searchsorted")(uniq, keys).attr("astype")("float64");
    // The pooled rows are x followed by y, so cutting at nx gives each sample its codes back in
    // its own row order.
    out.codes_x = np.attr("ascontiguousarray")(codes[nb::slice(nb::none(), nb::int_(nx), nb::none())]);
    out.codes_y = np.attr("ascontiguousarray")(codes[nb::slice(nb::int_(nx), nb::none(), nb::none())]);
    return out;
}

// Gives one label per plotted value: nx = 3 and ny = 2 yield x_name three times, then y_name
// twice. Callers must concatenate their values in that same order, x first.
object sample_labels(handle x_name, handle y_name, size_t nx, size_t ny) {
    nb::list names;
    names.append(x_name);
    names.append(y_name);
    object arr = np.attr("array")(names, nb::arg("dtype") = "object");
    return np.attr("repeat")(arr, nb::make_tuple(nx, ny));
}

// Values per sample drawn in a density chart: larger samples are thinned to
// evenly spaced order statistics (their shape is kept) and the kernel
// bandwidth is adjusted to that of the whole sample.
constexpr double kDensityValues = 10000;

// m evenly spaced order statistics of v, the smallest and the largest value
// included (ranks round(i (n - 1) / (m - 1))).
object thinned(handle v, size_t m) {
    size_t n = nb::len(v);
    // A sample that is already small enough comes back as it is, unsorted; only a thinned one is
    // sorted.
    if (m >= n) return nb::borrow(v);
    // A single rank would be 0 alone and lose the largest value, so at least two are taken.
    if (m < 2) m = 2;
    object sorted = np.attr("sort")(v);
    // For n = 10 and m = 4 the ranks are 0, 3, 6 and 9.
    object ranks = np.attr("rint")(np.attr("linspace")(0, n - 1, m)).attr("astype")("int64");
    return sorted[ranks];
}

object density_numbers(handle name, handle x, handle y, handle x_name, handle y_name) {
    object fx = x[np.attr("isfinite")(x)], fy = y[np.attr("isfinite")(y)];
    double n1 = (double) nb::len(fx), n2 = (double) nb::len(fy);
    // The larger sample sets one factor for both, which keeps their relative sizes: 40000 and 5000
    // values give f = 0.25, hence 10000 and 1250. The inner maximum avoids a division by zero when
    // both samples are empty.
    double f = std::min(1.0, kDensityValues / std::max(1.0, std::max(n1, n2)));
    if (f < 1.0) {
        // The lower bound of 1 matters for a small sample beside a huge one: 20 values at f = 0.01
        // would round to 0. An empty sample passes through unchanged, since thinned returns its
        // input when m >= n.
        fx = thinned(fx, (size_t) std::max(1.0, std::round(f * n1)));
        fy = thinned(fy, (size_t) std::max(1.0, std::round(f * n2)));
    }
    object values = np.attr("concatenate")(nb::make_tuple(fx, fy));
    // Rule-of-thumb bandwidths shrink as n^(-1/5), so a sample cut to f * n values would get one
    // wider by f^(-0.2). Multiplying by f^0.2 cancels that: about 0.76 for f = 0.25, and exactly 1
    // without thinning.
    object chart = mc.attr("kdeplot")(values, nb::arg("label") = sample_labels(x_name, y_name, nb::len(fx), nb::len(fy)),
                                      nb::arg("common_norm") = false, nb::arg("bw_adjust") = std::pow(f, 0.2));
    chart.attr("set_title")(nb::str(name));
    chart.attr("set_xaxis")(nb::arg("axis_name") = nb::str(name));
    chart.attr("set_yaxis")(nb::arg("axis_name") = "Density");
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    return chart.attr("render")();
}

// Shares are relative to the non-missing rows: codes [0, 2, NaN, 2] with k = 3 give counts [1, 0,
// 2] and shares [1/3, 0, 2/3].
object shares_of(handle codes, size_t k) {
    object ok = codes[np.attr("isfinite")(codes)].attr("astype")("int64");
    // minlength pads the result to k entries, so categories absent from this sample still get a
    // zero and both samples' shares line up with the same labels.
    object counts = np.attr("bincount")(ok, nb::arg("minlength") = k).attr("astype")("float64");
    size_t n = nb::len(ok);
    // With no present value the zero counts are returned as they are, which avoids 0/0.
    return n ? object(counts / nb::float_((double) n)) : counts;
}

object density_categories(handle name, const Categories& c, handle x_name, handle y_name) {
    size_t k = nb::len(c.labels);
    nb::list cats;
    // The chart data is in long form: all k categories for x, then the same k for y, matching the
    // order of the shares and of the sample labels below.
    for (int rep = 0; rep < 2; ++rep)
        for (handle l : c.labels) cats.append(l);
    object shares = np.attr("concatenate")(nb::make_tuple(shares_of(c.codes_x, k), shares_of(c.codes_y, k)));
    object chart = mc.attr("barplot")(nb::arg("x") = cats, nb::arg("y") = shares,
                                      nb::arg("label") = sample_labels(x_name, y_name, k, k));
    chart.attr("set_legend")();
    chart.attr("set_title")(nb::str(name));
    chart.attr("set_xaxis")(nb::arg("axis_name") = nb::str(name));
    chart.attr("set_yaxis")(nb::arg("axis_name") = "Share");
    chart.attr("set_tooltip")(nb::arg("precision") = 4);
    return chart.attr("render")();
}

object as_table(handle v, const char* what) {
    // A data frame with mixed column types becomes one object array here, so even its numeric
    // columns then take the parsing path of numbers_of.
    object a = np.attr("asarray")(v);
    if (nb::cast<int>(a.attr("ndim")) != 2)
        kit::raise(PyExc_ValueError, std::string(what) + " must be a two-dimensional array (rows x columns); got shape " +
                                         kit::repr_of(a.attr("shape")) + ".");
    return a;
}

const char* kDoc = R"doc(Distances between the distributions of every column of two data samples.

Parameters
----------
X, Y : array-like of shape (n_samples, n_columns)
    The two samples, columns in the order of `feature_names`.
x_name, y_name : str
    The names of the two samples (the legends of the density charts).
feature_names : list of str
    One name per column.
feature_types : list
    One type per column: NUMERICAL columns are compared on their numbers,
    every other column on its categories.
distance_metric : str, default="PSI"
    "PSI" (population stability index), "WD1" (Wasserstein-1 distance) or
    "KS" (Kolmogorov-Smirnov statistic).
psi_method : str, default="uniform"
    Bins of the PSI of a numerical column, on both samples together:
    "uniform" (equal width) or "quantile" (equal counts).
psi_bins : int, default=10
    The number of PSI bins of a numerical column.

Returns
-------
distances : dict
    The distance of every column, by name, largest first (columns without a
    value in one of the samples have NaN and come last).
options : dict
    "summary": horizontal bar chart of the distances; "density": the
    comparison of the two samples per column, by name (density curves of a
    numerical column, category shares of the others).
)doc";

}  // namespace

VELKOR_MODULE(distance_utils, m) {
    m.doc() = "Distances between the column distributions of two data samples.";
    np = kit::keep(kit::import("numpy"));
    pd = kit::keep(kit::import("pandas"));
    mc = kit::keep(kit::import("plotvane"));
    NUMERICAL = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));

    // The arguments are validated first, then each column is turned into a pair of double arrays,
    // and the core computes all distances in one call. The sorted order of those distances then
    // drives both dictionaries and the summary chart.
    kit::def(
        m, "get_data_distance",
        {arg("X"), arg("Y"), arg("x_name"), arg("y_name"), arg("feature_names"), arg("feature_types"),
         arg("distance_metric", "PSI").type("str"), arg("psi_method", "uniform").type("str"),
         arg("psi_bins", 10).type("int")},
        [](Call& c) -> object {
            kit::check_declared(c);
            std::string metric_name = nb::cast<std::string>(c["distance_metric"]);
            cd::Metric metric;
            if (metric_name == "PSI")
                metric = cd::Metric::PSI;
            else if (metric_name == "WD1")
                metric = cd::Metric::WD1;
            else if (metric_name == "KS")
                metric = cd::Metric::KS;
            else
                kit::raise(PyExc_ValueError, "distance_metric must be \"PSI\", \"WD1\" or \"KS\"; got " +
                                                 kit::repr_of(c["distance_metric"]) + ".");
            // The PSI options are checked whatever the metric, so an unknown psi_method raises
            // even for "KS".
            std::string method = nb::cast<std::string>(c["psi_method"]);
            if (method != "uniform" && method != "quantile")
                kit::raise(PyExc_ValueError, "psi_method must be \"uniform\" or \"quantile\"; got " +
                                                 kit::repr_of(c["psi_method"]) + ".");
            // A count beyond the rows of any sample only adds empty bins: the
            // bound keeps the edges and counts of a column within memory.
            constexpr long long kMaxBins = 1000000;
            // Kept signed until both bounds are checked: a negative count cast to size_t at once
            // would become a huge number instead of being rejected.
            long long bins = kit::to_integer(c["psi_bins"], "psi_bins");
            if (bins < 1) kit::raise(PyExc_ValueError, "psi_bins must be at least 1; got " + std::to_string(bins) + ".");
            if (bins > kMaxBins)
                kit::raise(PyExc_ValueError, "psi_bins must be at most " + std::to_string(kMaxBins) + "; got " +
                                                 std::to_string(bins) + ".");

            object X = as_table(c["X"], "X"), Y = as_table(c["Y"], "Y");
            nb::list names = nb::list(kit::builtin("list")(c["feature_names"]));
            nb::list types = nb::list(kit::builtin("list")(c["feature_types"]));
            size_t p = nb::len(names);
            size_t px = nb::cast<size_t>(X.attr("shape")[1]), py = nb::cast<size_t>(Y.attr("shape")[1]);
            // All later indexing of names, types and table columns runs to p and relies on this
            // check.
            if (nb::len(types) != p || px != p || py != p)
                kit::raise(PyExc_ValueError, "X and Y must have one column per name of feature_names and of feature_types; "
                                             "got " + std::to_string(px) + " and " + std::to_string(py) + " columns for " +
                                                 std::to_string(p) + " names and " + std::to_string(nb::len(types)) + " types.");
            handle x_name = c["x_name"], y_name = c["y_name"];

            // Per column: the values of both samples (kept alive here) and their views.
            std::vector<object> keep;
            std::vector<Categories> cats(p);
            std::vector<cd::ColumnPair> pairs(p);
            std::vector<bool> is_num(p);
            for (size_t j = 0; j < p; ++j) {
                object cx = column_of(X, j), cy = column_of(Y, j);
                cd::ColumnPair& pr = pairs[j];
                // Compared with Python equality; any type that differs from NUMERICAL is handled
                // as categorical.
                is_num[j] = nb::borrow(types[j]).equal(NUMERICAL);
                object ax, ay;
                if (is_num[j]) {
                    ax = numbers_of(cx);
                    ay = numbers_of(cy);
                } else {
                    cats[j] = categories_of(cx, cy);
                    ax = cats[j].codes_x;
                    ay = cats[j].codes_y;
                    pr.categorical = true;
                    pr.n_categories = nb::len(cats[j].labels);
                }
                auto vx = kit::column<double>(ax);
                auto vy = kit::column<double>(ay);
                pr.x = vx.data;
                pr.nx = vx.size;
                pr.y = vy.data;
                pr.ny = vy.size;
                // The pairs hold raw pointers, so the owners must outlive the core call. Exactly
                // two are pushed per column, x before y, which is why the density charts find
                // column j at 2 * j and 2 * j + 1.
                keep.push_back(vx.owner);
                keep.push_back(vy.owner);
            }
            std::vector<double> dist(p);
            cd::Binning binning = method == "quantile" ? cd::Binning::Quantile : cd::Binning::Uniform;
            {
                // The core call gets only raw pointers and plain C++ values, so it can run without
                // the interpreter lock. The enclosing braces end the release before Python objects
                // are used again.
                kit::nogil g;
                cd::column_distances(pairs.data(), p, metric, binning, (size_t) bins, dist.data());
            }
            // Largest first; NaN last; ties keep the column order.
            std::vector<size_t> order(p);
            std::iota(order.begin(), order.end(), size_t{0});
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                // NaN is handled before the comparison because it compares false with everything,
                // which would break the consistent ordering std::stable_sort requires. Distances
                // [0.1, NaN, 0.3, 0.1] give the order [2, 0, 3, 1].
                bool na = std::isnan(dist[a]), nb_ = std::isnan(dist[b]);
                if (na != nb_) return nb_;
                return !na && dist[a] > dist[b];
            });

            nb::dict distances, density;
            nb::list bar_names, bar_values;
            for (size_t r = 0; r < p; ++r) {
                size_t j = order[r];
                // Python dictionaries keep insertion order, so filling this one by rank is what
                // makes it read largest first.
                distances[names[j]] = nb::float_(dist[j]);
            }
            // The bars are listed in reverse rank, NaN columns first and the largest distance
            // last. Testing r before decrementing it keeps the unsigned counter from wrapping
            // inside the body, and p = 0 runs no pass.
            for (size_t r = p; r-- > 0;) {
                size_t j = order[r];
                bar_names.append(nb::str(names[j]));
                bar_values.append(nb::float_(dist[j]));
            }
            for (size_t r = 0; r < p; ++r) {
                size_t j = order[r];
                // The charts reuse the arrays the distances were computed from, so chart and
                // distance rest on the same parsing and category coding.
                density[names[j]] = is_num[j] ? density_numbers(names[j], keep[2 * j], keep[2 * j + 1], x_name, y_name)
                                              : density_categories(names[j], cats[j], x_name, y_name);
            }
            object summary = mc.attr("barplot")(nb::arg("x") = bar_names, nb::arg("y") = bar_values,
                                                nb::arg("orient") = "horizontal");
            summary.attr("set_title")(metric_name + ": " + kit::str_of(x_name) + " vs. " + kit::str_of(y_name));
            summary.attr("set_xaxis")(nb::arg("axis_name") = metric_name);
            summary.attr("set_tooltip")(nb::arg("precision") = 4);
            // Room for every column's label.
            if (p > 12) summary.attr("set_figsize")(nb::arg("height") = nb::int_(120 + 24 * (long) p));
            nb::dict options;
            options["summary"] = summary.attr("render")();
            options["density"] = density;
            return nb::make_tuple(distances, options);
        },
        kDoc);
}
