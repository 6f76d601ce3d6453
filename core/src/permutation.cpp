/*
 * Composes row orders, builds row-major copies of a sample with one column replaced, and scores
 * predictions by R squared or accuracy. Sample values are addressed through X.row and the strides
 * of SampleRows, so both memory layouts work. A composed order can drive permuted_column, whose
 * output can serve as a block's values in refill_replaced_columns. That function keeps a record in
 * `current` from call to call, so an already filled block needs just its changed columns written.
 */
#include <velkor/core/permutation.h>
#include <velkor/core/colstats.h>
#include <velkor/core/parallel.h>

#include "set_column.h"

#include <cmath>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// Sums and products must round exactly as separate operations (no fused
// multiply-add) to give the array library's values.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace velkor::core {

namespace {

// Rows [a, b) of the sample into the row-major table `out`.
void fill_sample_rows(const SampleRows& X, size_t a, size_t b, double* out) {
    const size_t p = X.p;
    if (X.col_stride == 1) {
        // Rows lie in the table's memory one after the other.
        for (size_t i = a; i < b; ++i)
            std::memcpy(out + i * p, X.data + X.row(i) * X.row_stride, p * sizeof(double));
        return;
    }
    // Columns lie one after the other: tiles of rows, read column by column.
    constexpr size_t kTile = kTransposeTile;
    for (size_t t0 = a; t0 < b; t0 += kTile) {
        const size_t t1 = std::min(b, t0 + kTile);
        for (size_t c = 0; c < p; ++c) {
            const double* col = X.data + (int64_t) c * X.col_stride;
            // The offset uses the absolute row i, so callers filling disjoint ranges share one
            // table: with p = 3, row 2 and column 1 land at out[7].
            for (size_t i = t0; i < t1; ++i) out[i * p + c] = col[X.row(i) * X.row_stride];
        }
    }
}

}  // namespace

// Computes out[i] = prev[step[i]], a null prev standing for the identity: prev {2, 0, 1} with step
// {1, 2, 0} gives {0, 1, 2}. out must not overlap prev, which is read in arbitrary order. When the
// result is false, out may be partly written.
bool compose_permutation(const RowPosition* prev, const int64_t* step, size_t n, RowPosition* out) {
    std::atomic<bool> ok{true};
    parallel_blocks(Blocks(n, kRowGrain), [&](size_t a, size_t b, size_t) {
        for (size_t i = a; i < b; ++i) {
            const int64_t at = step[i];
            if (at < 0 || (size_t) at >= n) {
                // Leaves this block alone; other blocks may still run and set the flag too, hence
                // the atomic.
                ok = false;
                return;
            }
            out[i] = prev ? prev[at] : (RowPosition) at;
        }
    }, memory_bound(n * (sizeof(int64_t) + 2 * sizeof(RowPosition))));
    return ok;
}

// perm holds positions within the sample, before X.row maps them to storage, and each must be
// below n.
void permuted_column(const SampleRows& X, size_t c, const RowPosition* perm, double* out) {
    const size_t n = X.n;
    const double* column = X.data + (int64_t) c * X.col_stride;
    std::vector<double> near;
    if (X.at || X.row_stride != 1) {
        // The values are read in the permutation's order: a copy of the
        // column read in their own order first brings them close, where
        // reads in any order are cheap.
        near.resize(n);
        parallel_blocks(Blocks(n, kRowGrain), [&](size_t a, size_t b, size_t) {
            for (size_t i = a; i < b; ++i) near[i] = column[X.row(i) * X.row_stride];
        }, memory_bound(n * (64 + sizeof(double))));
        column = near.data();
    }
    parallel_blocks(Blocks(n, kRowGrain), [&](size_t a, size_t b, size_t) {
        for (size_t i = a; i < b; ++i) out[i] = column[perm[i]];
    }, memory_bound(n * (2 * sizeof(double) + sizeof(RowPosition))));
}

void fill_sample(const SampleRows& X, double* out) {
    // Wider rows give smaller blocks, about kRowGrain values each. The inner max avoids dividing
    // by zero when p is 0, the outer one keeps at least one row.
    const size_t grain = std::max<size_t>(1, kRowGrain / std::max<size_t>(1, X.p));
    parallel_blocks(Blocks(X.n, grain), [&](size_t a, size_t b, size_t) { fill_sample_rows(X, a, b, out); },
                    memory_bound(2 * X.n * X.p * sizeof(double)));
}

// Block b, n * p doubles long, becomes the sample with column cols[b] taken from values[b]. X must
// hold the same sample between calls, because the previously replaced column is restored from it.
void refill_replaced_columns(const SampleRows& X, const size_t* cols, const double* const* values, size_t nb,
                             double* out, size_t* current) {
    const size_t n = X.n, p = X.p;
    size_t whole = 0;
    for (size_t b = 0; b < nb; ++b) whole += current[b] == kNeverFilled;
    // Whole blocks read and written, the others a line per row for each of
    // their one or two columns.
    const size_t workers = memory_bound(whole * 2 * n * p * sizeof(double) + (nb - whole) * n * 2 * 2 * 64);
    parallel_for(nb, [&](size_t b) {
        double* block = out + b * n * p;
        const size_t c = cols[b], was = current[b];
        // If current[b] is 3 and cols[b] is 5, column 3 is restored and then 5 overwritten. When
        // both are the same column, restoring is skipped since the write below covers it.
        if (was == kNeverFilled) fill_sample(X, block);
        else if (was != kSampleAsIs && was != c)
            set_column(block, n, p, was, X.data + (int64_t) was * X.col_stride, X.row_stride, X.at);
        set_column(block, n, p, c, values[b], 1);
        current[b] = c;
    }, workers);
}

R2Targets r2_targets(const double* y, size_t n) {
    R2Targets t;
    for (size_t i = 0; i < n && t.finite; ++i) t.finite = std::isfinite(y[i]);
    // sst stays unset here; r2_score returns NaN in both cases before reading it.
    if (!t.finite || n == 0) return t;
    std::vector<double> d(n);
    const double mean = colstats::pairwise_sum(y, n) / (double) n;
    for (size_t i = 0; i < n; ++i) {
        double e = y[i] - mean;
        d[i] = e * e;
    }
    t.sst = colstats::pairwise_sum(d.data(), n);
    return t;
}

// t must come from the same y and n; it can be reused across many predictions. For y {1, 2, 3} and
// p {1, 2, 4}, sst is 2 and sse 1, giving 0.5.
double r2_score(const double* y, const double* p, size_t n, const R2Targets& t) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (n < 2 || !t.finite) return nan;
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) return nan;
    const double sse = colstats::pairwise_sum_squared_differences(y, p, n);
    // Tested before sst so that constant targets score 1 when predicted exactly and 0 otherwise,
    // without a division by zero.
    if (sse == 0.0) return 1.0;
    if (t.sst == 0.0) return 0.0;
    return 1.0 - sse / t.sst;
}

double r2_score(const double* y, const double* p, size_t n) { return r2_score(y, p, n, r2_targets(y, n)); }

double accuracy_score(const int64_t* y, const int64_t* p, size_t n) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    size_t same = 0;
    for (size_t i = 0; i < n; ++i) same += y[i] == p[i];
    return (double) same / (double) n;
}

double accuracy_score(const double* y, const double* p, size_t n) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (n == 0) return nan;
    size_t same = 0;
    bool whole = true;
    for (size_t i = 0; i < n; ++i) {
        const double a = y[i], b = p[i];
        // A single fractional or non-finite value on either side turns the whole score into NaN.
        // The finite test is needed because infinity equals its own floor.
        whole &= std::isfinite(a) && std::isfinite(b) && a == std::floor(a) && b == std::floor(b);
        same += a == b;
    }
    return whole ? (double) same / (double) n : nan;
}

}  // namespace velkor::core
