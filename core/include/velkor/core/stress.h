// velkor core: the model stress tests' arithmetic.
//
// Perturbed copies of a data part (robustness), conformal quantiles and
// interval statistics (reliability), and the small reductions the tests apply
// to prediction matrices.  Random numbers come from streams keyed by
// (seed, copy, column, block of rows), so a perturbed copy is the same
// whatever the number of worker threads that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core::stress {

// ---------------------------------------------------------------------------
// Perturbed copies
// ---------------------------------------------------------------------------

enum class Perturb : int {
    Keep = 0,      // the column is copied as it is
    Normal = 1,    // x + N(0, scale^2)
    Quantile = 2,  // the value at the column's quantile position moved by U(-scale, scale), clipped to [0, 1]
    Resample = 3,  // with probability scale, the value of a row drawn uniformly from the column
};

// How one column of a copy is made.
struct ColumnPlan {
    Perturb kind = Perturb::Keep;
    double scale = 0.0;
    // Quantile only: the column's non-missing values ascending (n_sorted of
    // them) and every row's quantile position in [0, 1] (NaN for a missing
    // value, which stays missing).
    const double* sorted = nullptr;
    size_t n_sorted = 0;
    const double* position = nullptr;
};

// Copies copy_begin .. copy_begin + n_copies - 1 of x (n rows by m columns,
// row-major), each perturbed column by column as `plans` (m entries) says,
// written one after the other into out (n_copies * n * m values).  Missing
// values (NaN) stay missing.  Blocks of rows of the copies are made on the
// call's workers (core/parallel.h).
void perturb_copies(const double* x, size_t n, size_t m, const ColumnPlan* plans, uint64_t seed, size_t copy_begin,
                    size_t n_copies, double* out);

// Quantile positions of a column (every stride-th value of x, n of them):
// sorted receives the non-missing values ascending, position[i] the middle of
// the ranks that x[i] takes among them divided by (count - 1) (0 when there
// is one value; NaN for a missing value).
void quantile_positions(const double* x, size_t n, size_t stride, std::vector<double>& sorted, double* position);

// Standard deviation (divisor n) of the non-missing values; 0 for fewer than two.
double nan_std(const double* x, size_t n, size_t stride);

// ---------------------------------------------------------------------------
// Conformal prediction
// ---------------------------------------------------------------------------

// The conformal quantile of n calibration scores at miscoverage alpha: the
// k-th smallest score, k = ceil((n + 1) * (1 - alpha)); +infinity when k > n,
// the smallest score when k < 1.  NaN scores are left out (n counts the rest).
double conformal_quantile(const double* scores, size_t n, double alpha);

// Regression intervals of every row: pred -/+ q * sigma; width 2 q sigma;
// covered 1 when lower <= y <= upper.
void regression_intervals(const double* y, const double* pred, const double* sigma, size_t n, double q, double* lower,
                          double* upper, double* width, double* covered);

// Binary prediction sets from the class-1 probability p: class c is in the
// set when 1 - p_c <= q.  width = the set's size (0, 1 or 2), covered 1 when
// the true class (y == 1 is class 1, anything else class 0) is in the set.
void classification_sets(const double* y, const double* p, size_t n, double q, double* width, double* covered);

// ---------------------------------------------------------------------------
// Reductions
// ---------------------------------------------------------------------------

// Mean of v at the k positions idx (NaN for k == 0).
double mean_at(const double* v, const int64_t* idx, size_t k);

// out[i] = mean over the r columns of |P[i, j] - base[i]|, P column-major
// (column j at P + j * n).
void mean_abs_change(const double* P, size_t n, size_t r, const double* base, double* out);

}  // namespace velkor::core::stress
