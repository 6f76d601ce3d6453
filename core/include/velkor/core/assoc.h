// velkor core: association measures between columns and the column-wise
// helpers of the preprocessing steps and the explorers.
//
// Every measure works on whole columns given as pointer and length; rows with
// a missing value are the caller's to remove first (the functions below do
// not skip NaN unless they say so).  Orders are found by a stable radix sort,
// so equal values keep their row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core::assoc {

// Row positions ordered by x ascending; equal values keep their row order;
// -0.0 equals 0.0; NaN values come last.
std::vector<uint32_t> argsort(const double* x, size_t n);

// Average ranks (1-based; tied values share the mean of their positions),
// written to ranks[0..n).
void average_ranks(const double* x, size_t n, double* ranks);

// Pearson correlation of every pair of the k columns cols[0..k), each of n
// rows, into out (k * k, row-major, symmetric).  A column that does not vary
// (or fewer than two rows) has NaN with every column, itself included; the
// diagonal of a varying column is 1 and every value lies in [-1, 1].  The
// rows are summed in fixed blocks over the call's workers (the same result at
// any thread count); max_workers bounds the threads (0: no bound of the
// caller's, 1: this thread alone).
void pearson_matrix(const double* const* cols, size_t n, size_t k, double* out, size_t max_workers = 0);

// Kendall's tau-b of two columns (ties counted in both); NaN when either
// column does not vary.
double kendall_tau(const double* x, const double* y, size_t n);

// Chatterjee's xi coefficient of y on x: how far y is a function of x (0 for
// independence, 1 for a function).  Rows are ordered by x, ties in x kept in
// row order; ties in y are counted.  NaN when y does not vary or n < 2.
double xi_correlation(const double* x, const double* y, size_t n);

// Symmetric uncertainty (symmetric Theil's U) of two coded columns: twice
// their mutual information over the sum of their entropies, in [0, 1].
// Codes lie in [0, ka) and [0, kb).  NaN when neither column varies.
double theil_u(const int64_t* a, size_t ka, const int64_t* b, size_t kb, size_t n);

// Correlation ratio (eta) of a numeric column y over the groups given by
// codes in [0, k): the square root of the share of y's variance that lies
// between the group means, in [0, 1].  NaN when y does not vary.
double correlation_ratio(const int64_t* codes, size_t k, const double* y, size_t n);

// Bin numbers: out[i] = number of the m ascending edges that are <= x[i]
// (a bin closed on the left); a NaN gets m.
void bin_numbers(const double* x, size_t n, const double* edges, size_t m, int64_t* out);

// bad[i] |= 1 where x[i * stride] is NaN or infinite.
void flag_nonfinite(const double* x, size_t n, size_t stride, uint8_t* bad);

}  // namespace velkor::core::assoc
