// Association matrix of the columns of a table, for the correlation heat map.
//
// Two numerical columns are measured by the chosen method ("pearson",
// "spearman", "kendall" or "xicor"), two categorical columns by the symmetric
// Theil's U and a numerical and a categorical column by the correlation
// ratio.  Each pair uses the rows where both of its columns hold a value
// (missing and infinite values left out), like the data-frame library's own
// correlation.  The measures run in the core on whole columns, without the
// interpreter lock; when no selected numerical column misses a value, pearson
// and spearman take every pair in one blocked pass.  Columns, pairs and
// blocks of rows are spread over the call's worker threads; the matrix is the
// same at any thread count.
#include <velkor/array.h>
#include <velkor/core/assoc.h>
#include <velkor/core/parallel.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace assoc = velkor::core::assoc;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// Filled in by the module initialiser at the end of the file. compute_matrix runs without the
// interpreter lock, so neither it nor anything it calls may touch these.
handle np, pd, NUMERICAL, CATEGORICAL;

const char* kDoc = R"doc(Association matrix of the features of a table.

Two numerical features are measured by `method`; two categorical features by
the symmetric Theil's U (twice their mutual information over the sum of their
entropies, 0 to 1); a numerical and a categorical feature by the correlation
ratio (the square root of the share of the numerical feature's variance that
lies between the category means, 0 to 1). Each pair uses the rows where both
features hold a value; missing and infinite values are left out.

Parameters
----------
data : np.ndarray of shape (n_samples, n_columns)
    The rows; column j holds the feature `feature_names[j]`.
features : list of str, default=None
    The features of the matrix, in its row and column order (a name may repeat);
    None means every name of `feature_names`.
feature_names : list of str, default=None
    The name of each column of `data`; None names them X0, X1, ...
feature_types : list of str, default=None
    The type of each column ("numerical" or "categorical"); None takes every
    column as numerical. Features of another type cannot be measured.
method : str, default="pearson"
    "pearson": linear relationship, -1 to 1.
    "spearman": monotonic relationship (pearson of the average ranks), -1 to 1.
    "kendall": Kendall's tau-b, the balance of concordant and discordant pairs,
    -1 to 1.
    "xicor": Chatterjee's xi, linear and nonlinear dependence, typically 0 to 1
    (a negative value means nothing beyond being close to 0). It is not
    symmetric: row a, column b holds xi of b on a (how far b is a function of a);
    rows are ordered by a with ties kept in row order.

Returns
-------
pd.DataFrame
    The square matrix, indexed and labelled by `features`; NaN where a pair has
    fewer than two rows or a feature does not vary.
)doc";

enum class Method { Pearson, Spearman, Kendall, Xicor };

// One feature of the matrix: numbers (NaN where missing) or category codes
// (-1 where missing).  Numbers are read in place when the column already is
// contiguous float64 without a missing or infinite value.
struct Feature {
    // Decides which fields mean anything: x, own and keep for numbers, codes and categories
    // otherwise.
    bool numeric = true;
    // Points either into the array held by keep or into own. Moving a Feature leaves both buffers
    // where they are, so x stays valid; a copy would still point into the source's own.
    const double* x = nullptr;
    std::vector<double> own;  // the numbers when they had to be converted
    object keep;              // keeps the viewed column alive
    std::vector<int64_t> codes;
    // Distinct values in the whole column, so codes run from 0 to categories - 1. The rows left
    // for one pair may use fewer of them.
    size_t categories = 0;
    size_t n = 0;
    // False as soon as one row is missing. Two complete features are measured in place, without
    // copying rows, and only complete numerical ones may join the blocked pass.
    bool complete = true;
};

// Equivalent to data[:, j]; on an array this is a view, so writing to the result would change the
// caller's data.
object column_of(handle data, size_t j) {
    return data[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
}

// Reads a column as float64 and settles where x points: straight into the column's buffer when
// every value is finite, else into a private copy with NaN for each non-finite value. Later steps
// therefore need to test for NaN only.
Feature numeric_feature(handle col) {
    object v;
    std::string kind = nb::cast<std::string>(col.attr("dtype").attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
        // With copy=False a column that is float64 already comes back as it is, which is what
        // allows reading it in place.
        v = col.attr("astype")("float64", nb::arg("copy") = false);
    } else {
        // Objects and texts are parsed one by one: "2.5" becomes 2.5, while "abc" is coerced to
        // NaN instead of raising. The na_value covers pandas' own missing marker, which has no
        // float form.
        v = pd.attr("to_numeric")(pd.attr("Series")(col, nb::arg("dtype") = "object"), nb::arg("errors") = "coerce")
                .attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
    }
    kit::Column<double> c = kit::column<double>(v);
    Feature f;
    f.n = c.size;
    bool finite = true;
    // Stops at the first non-finite value, since a single one is enough to require the copy.
    for (size_t i = 0; i < c.size && finite; ++i) finite = std::isfinite(c.data[i]);
    if (finite) {
        f.x = c.data;
        // x is borrowed from this owner; without the reference the buffer could be freed before
        // compute_matrix reads it.
        f.keep = c.owner;
        return f;
    }
    // The replacement works on a copy so that the caller's infinities stay untouched. For example,
    // [1, inf, 3] gives own = [1, NaN, 3] and complete = false.
    f.own.assign(c.data, c.data + c.size);
    for (double& d : f.own) {
        if (!std::isfinite(d)) {
            d = std::numeric_limits<double>::quiet_NaN();
            f.complete = false;
        }
    }
    // Taken only after own has its final size, because a later reallocation would leave x
    // dangling.
    f.x = f.own.data();
    return f;
}

// Numbers the distinct values in order of first appearance, with -1 for a missing one: ["b", "a",
// None, "b"] gives codes [0, 1, -1, 0] and 2 categories. The numbering carries no order of the
// values themselves.
Feature categorical_feature(handle col) {
    std::string kind = nb::cast<std::string>(col.attr("dtype").attr("kind"));
    object values = nb::borrow(col);
    if (kind == "f") {  // infinite numbers are missing, as for numerical features
        // The column may be a view of the caller's data, so the infinities are overwritten in a
        // copy.
        values = values.attr("copy")();
        values[np.attr("isinf")(values)] = np.attr("nan");
    }
    object res = pd.attr("factorize")(values);
    kit::Column<int64_t> c = kit::column<int64_t>(res[0]);
    Feature f;
    f.numeric = false;
    f.n = c.size;
    f.codes.assign(c.data, c.data + c.size);
    f.categories = nb::len(object(res[1]));
    for (int64_t code : f.codes)
        if (code < 0) f.complete = false;
    return f;
}

// The rows where both features hold a value, as copies.
struct PairRows {
    // One vector is filled per feature: x or a for the first, y or b for the second, by its kind.
    // The two filled vectors have equal length and matching rows.
    std::vector<double> x, y;
    std::vector<int64_t> a, b;
};

// Both features must have the same number of rows. With numbers [1, NaN, 3] and codes [0, 1, -1],
// only row 0 survives, giving x = [1] and b = [0].
PairRows present_rows(const Feature& f, const Feature& g) {
    PairRows p;
    for (size_t i = 0; i < f.n; ++i) {
        // NaN differs from itself, so the comparison is false exactly for a missing number;
        // infinities became NaN when the feature was read.
        bool ok_f = f.numeric ? f.x[i] == f.x[i] : f.codes[i] >= 0;
        bool ok_g = g.numeric ? g.x[i] == g.x[i] : g.codes[i] >= 0;
        if (!ok_f || !ok_g) continue;
        if (f.numeric) p.x.push_back(f.x[i]);
        else p.a.push_back(f.codes[i]);
        if (g.numeric) p.y.push_back(g.x[i]);
        else p.b.push_back(g.codes[i]);
    }
    return p;
}

// Expects values without NaN. The order of x and y matters for xicor, where x is the feature that
// orders the rows.
double numeric_pair(const double* x, const double* y, size_t n, Method m) {
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    switch (m) {
        case Method::Kendall: return assoc::kendall_tau(x, y, n);
        case Method::Xicor: return assoc::xi_correlation(x, y, n);
        default: break;
    }
    double r[4];
    if (m == Method::Spearman) {
        // Ranks are taken over the rows passed in, not the whole column: dropping a row for one
        // pair shifts the ranks of the others, so they cannot be shared between incomplete pairs.
        std::vector<double> rx(n), ry(n);
        assoc::average_ranks(x, n, rx.data());
        assoc::average_ranks(y, n, ry.data());
        const double* cols[2] = {rx.data(), ry.data()};
        assoc::pearson_matrix(cols, n, 2, r, 1);  // pairs already run on the workers
    } else {
        const double* cols[2] = {x, y};
        assoc::pearson_matrix(cols, n, 2, r, 1);
    }
    // r is the 2 by 2 matrix of the pair; entry 1 is row 0, column 1, the correlation between the
    // two columns.
    return r[1];
}

// Codes must lie in 0 to ka - 1 and 0 to kb - 1, with no -1 left; pair_value ensures this by
// passing complete features or filtered rows.
double category_pair(const int64_t* a, size_t ka, const int64_t* b, size_t kb, size_t n) {
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    return assoc::theil_u(a, ka, b, kb, n);
}

// Takes the codes first and the numbers second, whichever of the two features is the matrix row.
double mixed_pair(const int64_t* codes, size_t k, const double* y, size_t n) {
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    return assoc::correlation_ratio(codes, k, y, n);
}

// Entry (i, j) of the matrix: over every row when both features are
// complete, else over the pair's present rows.
double pair_value(const Feature& f, const Feature& g, Method m) {
    if (f.complete && g.complete) {
        size_t n = f.n;
        if (f.numeric && g.numeric) return numeric_pair(f.x, g.x, n, m);
        if (!f.numeric && !g.numeric) return category_pair(f.codes.data(), f.categories, g.codes.data(), g.categories, n);
        // One of the two is categorical here, so c is that one and the other supplies the numbers.
        const Feature& c = f.numeric ? g : f;
        return mixed_pair(c.codes.data(), c.categories, (f.numeric ? f : g).x, n);
    }
    PairRows p = present_rows(f, g);
    if (f.numeric && g.numeric) return numeric_pair(p.x.data(), p.y.data(), p.x.size(), m);
    if (!f.numeric && !g.numeric) return category_pair(p.a.data(), f.categories, p.b.data(), g.categories, p.a.size());
    // x and a belong to f, y and b to g. With f numerical and g categorical, the codes are
    // therefore in b and the numbers in x.
    const std::vector<int64_t>& codes = f.numeric ? p.b : p.a;
    const std::vector<double>& y = f.numeric ? p.x : p.y;
    return mixed_pair(codes.data(), f.numeric ? g.categories : f.categories, y.data(), y.size());
}

// Fills the k by k matrix out, row by row. It is called without the interpreter lock, so it may
// read the features' buffers but must not create, copy or release a Python object, which includes
// copying a Feature.
void compute_matrix(const std::vector<Feature>& feats, Method m, double* out) {
    size_t k = feats.size();
    // Pearson and spearman of complete numerical features: one blocked pass.
    std::vector<size_t> block;
    if (m == Method::Pearson || m == Method::Spearman)
        for (size_t i = 0; i < k; ++i)
            if (feats[i].numeric && feats[i].complete) block.push_back(i);
    // One flag per matrix entry, set once the entry is filled or assigned to a queued pair.
    std::vector<char> done(k * k, 0);
    // A lone complete feature gains nothing from the pass; its diagonal entry is left to the pair
    // loop.
    if (block.size() > 1) {
        size_t n = feats[block[0]].n;
        std::vector<std::vector<double>> ranks;
        std::vector<const double*> cols;
        if (m == Method::Spearman) {
            // Sized before the workers start, so each writes to its own vector and none is
            // reallocated. Each column is ranked once here, instead of once per pair.
            ranks.resize(block.size(), std::vector<double>(n));
            velkor::core::parallel_for(block.size(), [&](size_t b) {
                assoc::average_ranks(feats[block[b]].x, n, ranks[b].data());
            });
            for (auto& r : ranks) cols.push_back(r.data());
        } else {
            for (size_t i : block) cols.push_back(feats[i].x);
        }
        std::vector<double> r(block.size() * block.size());
        assoc::pearson_matrix(cols.data(), n, block.size(), r.data());
        for (size_t a = 0; a < block.size(); ++a)
            for (size_t b = 0; b < block.size(); ++b) {
                // Maps a position in the block back to the full matrix. With k = 3 and block = {0,
                // 2}, a = 0 and b = 1 copy r[1] to out[2], which is row 0, column 2.
                out[block[a] * k + block[b]] = r[a * block.size() + b];
                done[block[a] * k + block[b]] = 1;
            }
    }
    // The remaining pairs, each measured on one of the call's workers.  Only xi
    // of two numerical features depends on the order of the pair.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = 0; j < k; ++j) {
            if (done[i * k + j]) continue;
            // For two features, kendall queues (0,0), (0,1) and (1,1), while xicor on two
            // numerical ones queues (1,0) as well.
            bool symmetric = m != Method::Xicor || !(feats[i].numeric && feats[j].numeric);
            pairs.emplace_back(i, j);
            done[i * k + j] = 1;
            // Flagging the mirrored entry keeps (j, i) from being queued later, so no two pairs
            // write the same entry and the workers need no lock.
            if (symmetric) done[j * k + i] = 1;
        }
    }
    velkor::core::parallel_for(pairs.size(), [&](size_t p) {
        auto [i, j] = pairs[p];
        double v = pair_value(feats[i], feats[j], m);
        out[i * k + j] = v;
        // Must stay the same condition as symmetric above: mirroring an xi value would race with
        // the pair (j, i), which writes that entry itself.
        if (m != Method::Xicor || !(feats[i].numeric && feats[j].numeric)) out[j * k + i] = v;
    });
}

}  // namespace

VELKOR_MODULE(correlation, m) {
    m.doc() = "Association matrix of the columns of a table: correlation, Theil's U and the correlation ratio.";
    np = kit::keep(kit::import("numpy"));
    pd = kit::keep(kit::import("pandas"));
    NUMERICAL = kit::keep(kit::import_attr("velkor.utils.constants", "NUMERICAL"));
    CATEGORICAL = kit::keep(kit::import_attr("velkor.utils.constants", "CATEGORICAL"));

    kit::def(
        m, "calculate_corr",
        {arg("data"), arg("features", nullptr), arg("feature_names", nullptr), arg("feature_types", nullptr),
         arg("method", "pearson").type("str")},
        [](Call& c) -> object {
            kit::check_declared(c);
            std::string ms = nb::cast<std::string>(c["method"]);
            Method method;
            if (ms == "pearson") method = Method::Pearson;
            else if (ms == "spearman") method = Method::Spearman;
            else if (ms == "kendall") method = Method::Kendall;
            else if (ms == "xicor") method = Method::Xicor;
            else
                kit::raise(PyExc_ValueError, "method must be \"pearson\", \"spearman\", \"kendall\" or \"xicor\"; got " +
                                                 kit::repr_of(c["method"]) + ".");

            object data = nb::borrow(c["data"]);
            // A frame with mixed column types turns into an object array, so its numerical columns
            // then go through the parsing branch of numeric_feature.
            if (nb::hasattr(data, "iloc")) data = data.attr("to_numpy")();
            if (!nb::isinstance(data, np.attr("ndarray"))) data = np.attr("asarray")(data);
            if (nb::len(object(data.attr("shape"))) != 2)
                kit::raise(PyExc_ValueError, "data must be a two-dimensional array.");
            size_t n = nb::cast<size_t>(data.attr("shape")[0]);
            size_t p = nb::cast<size_t>(data.attr("shape")[1]);
            if (n >= ((size_t) 1 << 32)) kit::raise(PyExc_ValueError, "data has too many rows.");

            nb::list names;
            if (c["feature_names"].is_none()) {
                for (size_t j = 0; j < p; ++j) names.append(nb::str(("X" + std::to_string(j)).c_str()));
            } else {
                names = nb::list(c["feature_names"]);
            }
            nb::list types;
            if (c["feature_types"].is_none()) {
                // One type per name, not per column of data, so the length check below holds by
                // construction in this case.
                for (size_t j = 0; j < nb::len(names); ++j) types.append(NUMERICAL);
            } else {
                types = nb::list(c["feature_types"]);
            }
            if (nb::len(types) != nb::len(names))
                kit::raise(PyExc_ValueError, "feature_types has " + std::to_string(nb::len(types)) + " entries for " +
                                                 std::to_string(nb::len(names)) + " feature names.");
            nb::list features = c["features"].is_none() ? nb::list(names) : nb::list(c["features"]);

            std::vector<Feature> feats;
            for (handle f : features) {
                // The first match wins, so when feature_names repeats a name, its later columns
                // cannot be selected.
                object pos = names.attr("index")(f);  // an unknown name raises the list's ValueError
                size_t j = nb::cast<size_t>(pos);
                // There may be more names than columns: with 3 names and 2 columns, choosing the
                // third gives j = 2 and is refused, while leaving it out is accepted.
                if (j >= p)
                    kit::raise(PyExc_ValueError, "The feature " + kit::repr_of(f) + " has no column in data (" +
                                                     std::to_string(p) + " columns).");
                object type = nb::borrow(types[j]);
                object col = column_of(data, j);
                // The temporary is moved into the vector, which keeps x valid. A name listed twice
                // is read twice, as two separate features.
                if (type.equal(NUMERICAL)) feats.push_back(numeric_feature(col));
                else if (type.equal(CATEGORICAL)) feats.push_back(categorical_feature(col));
                else
                    kit::raise(PyExc_ValueError, "The feature " + kit::repr_of(f) + " is of type " + kit::str_of(type) +
                                                     "; only numerical and categorical features can be correlated.");
            }
            size_t k = feats.size();
            std::vector<double> out(k * k, std::numeric_limits<double>::quiet_NaN());
            {
                // The braces bound the release: the lock is held again before the Python objects
                // below are made.
                kit::nogil release;
                compute_matrix(feats, method, out.data());
            }
            object matrix = kit::to_numpy(std::move(out), k, k);
            object index = pd.attr("Index")(features, nb::arg("dtype") = "object");
            // The columns get their own copy of the index, so that naming one axis of the result
            // does not name the other too.
            return pd.attr("DataFrame")(matrix, nb::arg("index") = index, nb::arg("columns") = index.attr("copy")());
        },
        kDoc);
}
