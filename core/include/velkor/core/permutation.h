// Permuted copies of a feature table, for permutation importance.
//
// A feature is shuffled several times in a row: shuffle r applies the r-th
// permutation to the column as the shuffle before it left it.  Each shuffled
// state of each feature is one copy of the table with that column replaced;
// many such copies are filled into one batch, so that the model scores them
// in a few large calls.  Tables are row-major n x p arrays of doubles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core {

// out[r * n + i] = the column after shuffle r: x permuted by perms[0], then
// that by perms[1], ... by perms[r] (perms: R arrays of n row positions, one
// after the other; state r = state r-1 taken at perms[r]).
void permuted_states(const double* x, size_t n, const int64_t* perms, size_t R, double* out);

// Blocks b in [0, nb) of `out`: each a copy of the n x p table X with column
// cols[b] replaced by the n values at values[b].  The blocks are filled on the
// call's workers.
void fill_replaced_columns(const double* X, size_t n, size_t p, const size_t* cols, const double* const* values,
                           size_t nb, double* out);

// The same into a buffer that holds such blocks from an earlier fill:
// current[b] is the column block b has replaced (SIZE_MAX: a block never
// filled), updated here.  A filled block only gets the column it replaced
// back from X and the new column written; the others are filled whole.
void refill_replaced_columns(const double* X, size_t n, size_t p, const size_t* cols, const double* const* values,
                             size_t nb, double* out, size_t* current);

// Column `col` of the n x p table `out` set to values[i * stride], i < n
// (stride 1: a plain array; stride p and values = &X[col]: the column of a
// table of the same shape, to put back what a replaced column held).
void set_column(double* out, size_t n, size_t p, size_t col, const double* values, size_t stride = 1);

// The coefficient of determination of predictions p against targets y (n
// values), as scikit-learn's r2_score computes it without weights: 1 when
// the squared error is 0, else 0 when the targets do not vary, else 1 - SSE /
// SST, sums taken as the array library takes them.  NaN when a value is not
// finite or n < 2 (cases the caller leaves to the scorer itself).
double r2_score(const double* y, const double* p, size_t n);

// What r2_score takes from the targets alone, for scoring many predictions of
// the same targets: their squared deviations summed, and whether all are
// finite.
struct R2Targets {
    double sst = 0.0;
    bool finite = true;
};
R2Targets r2_targets(const double* y, size_t n);
// r2_score(y, p, n) with the targets' part given.
double r2_score(const double* y, const double* p, size_t n, const R2Targets& t);

// The share of predicted labels p equal to their targets y (n values), as
// scikit-learn's accuracy_score gives it without weights: the count of equal
// pairs over n.  Labels held as float64 must be finite whole numbers (else
// the targets read as continuous, a case left to the scorer itself: NaN), as
// must every label when n is 0.
double accuracy_score(const int64_t* y, const int64_t* p, size_t n);
double accuracy_score(const double* y, const double* p, size_t n);

}  // namespace velkor::core
