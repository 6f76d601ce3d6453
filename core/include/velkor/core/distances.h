// velkor core: distances between the distributions of one column in two
// samples, and the distances of points to cluster centres.
//
// Column values arrive as float64: numbers for a numerical column, category
// codes 0 .. K-1 for a categorical one; NaN (and, for numbers, +-inf) marks a
// missing value, which takes no part.  Every distance is NaN when a sample has
// no value left.
//
//   PSI  population stability index sum_b (p_b - q_b) ln(p_b / q_b) over bins
//        b, p and q the shares of the two samples in the bin (a share of 0
//        counts as 1e-4).  Numerical columns are binned on both samples
//        together: `bins` equal-width bins between their smallest and largest
//        value ("uniform") or bins between their quantiles at the levels
//        i / bins ("quantile", repeated edges merged); a value belongs to the
//        bin numbered by the count of inner edges at or below it.  Categorical
//        columns: one bin per category.
//   KS   Kolmogorov-Smirnov statistic: the largest absolute difference of the
//        two empirical distribution functions (over category positions for a
//        categorical column).
//   WD1  Wasserstein-1 distance: the integral of the absolute difference of
//        the two empirical distribution functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core::distances {

enum class Metric { PSI, KS, WD1 };
enum class Binning { Uniform, Quantile };

// Share given to an empty bin.
constexpr double kEmptyShare = 1e-4;

struct ColumnPair {
    const double* x = nullptr;
    size_t nx = 0;
    const double* y = nullptr;
    size_t ny = 0;
    bool categorical = false;
    size_t n_categories = 0;  // categorical: codes lie in [0, n_categories)
};

double column_distance(const ColumnPair& c, Metric metric, Binning binning, size_t bins);

// out[j] = column_distance(cols[j], ...) for the m columns, spread over the
// call's workers (parallel.h; the same values as one thread).
void column_distances(const ColumnPair* cols, size_t m, Metric metric, Binning binning, size_t bins, double* out);

// Cluster-based outlier scores of the n rows of T (n x p, row-major) with
// their cluster labels: a row of a large cluster scores its Euclidean
// distance to its own centre, a row of a small cluster the distance to the
// nearest centre of a large cluster; with `weighted` the score is multiplied
// by the size of the row's own cluster.  kind[c] is 1 for a large cluster, 0
// for a small one and -1 for neither (such rows score 0); centres are k x p.
// Returns false when a small row has no large centre to measure against.
bool cluster_scores(const double* T, size_t n, size_t p, const int64_t* labels, const double* centres, size_t k,
                    const int64_t* kind, const double* sizes, bool weighted, double* out);

}  // namespace velkor::core::distances
