// Permuted copies of a sample of a feature table, for permutation importance.
//
// A feature is shuffled several times in a row: shuffle r applies the r-th
// permutation to the column as the shuffle before it left it, so its values
// after shuffle r are the sample's column taken at one composed permutation
// (the same for every feature).  Each shuffled state of each feature is one
// copy of the sample with that column replaced; many such copies are filled
// into one batch, so that the model scores them in a few large calls.  The
// sample is read in place, from the table it was drawn from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core {

// The rows of a sample of a table of doubles, read in place: value (i, c) of
// the sample is data[row(i) * row_stride + c * col_stride] (strides in
// values), row(i) = at[i], or i when `at` is null.  n rows, p columns.
struct SampleRows {
    const double* data = nullptr;
    int64_t row_stride = 0, col_stride = 0;
    const int64_t* at = nullptr;
    size_t n = 0, p = 0;

    int64_t row(size_t i) const { return at ? at[i] : (int64_t) i; }
    double value(size_t i, size_t c) const { return data[row(i) * row_stride + (int64_t) c * col_stride]; }
};

// Permutations of the rows of a sample of fewer than 2^32 rows are held in
// 32 bits.
using RowPosition = uint32_t;

// out[i] = prev[step[i]], i < n: the permutation `prev` (null: the identity)
// followed by `step`.  False when a value of step lies outside [0, n).  On a
// few of the call's workers.
bool compose_permutation(const RowPosition* prev, const int64_t* step, size_t n, RowPosition* out);

// Column c of the sample taken at the sample positions perm[0..n) (each
// within [0, n)): out[i] = X.value(perm[i], c).  On a few of the call's
// workers.
void permuted_column(const SampleRows& X, size_t c, const RowPosition* perm, double* out);

// The sample as an n x p row-major table.
void fill_sample(const SampleRows& X, double* out);

// Marks of `current` below: a block that holds the sample as it is, and one
// never filled.
constexpr size_t kSampleAsIs = SIZE_MAX - 1;
constexpr size_t kNeverFilled = SIZE_MAX;

// Blocks b in [0, nb) of `out`, each an n x p row-major copy of the sample
// with column cols[b] replaced by the n values at values[b].  current[b] is
// the column block b holds replaced from an earlier fill (or one of the
// marks above), updated here: a filled block only gets the column it
// replaced back from the sample and the new column written; the others are
// filled whole.  The blocks are filled on the call's workers.
void refill_replaced_columns(const SampleRows& X, const size_t* cols, const double* const* values, size_t nb,
                             double* out, size_t* current);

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
