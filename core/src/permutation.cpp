#include <velkor/core/permutation.h>
#include <velkor/core/colstats.h>
#include <velkor/core/parallel.h>

#include <cmath>
#include <algorithm>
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

void permuted_states(const double* x, size_t n, const int64_t* perms, size_t R, double* out) {
    // The values are read in the permutation's order: a copy read in their
    // own order first brings them close, where reads in any order are cheap.
    thread_local std::vector<double> near;
    near.assign(x, x + n);
    const double* prev = near.data();
    for (size_t r = 0; r < R; ++r) {
        const int64_t* perm = perms + r * n;
        double* cur = out + r * n;
        for (size_t i = 0; i < n; ++i) cur[i] = prev[perm[i]];
        prev = cur;
    }
}

void fill_replaced_columns(const double* X, size_t n, size_t p, const size_t* cols, const double* const* values,
                           size_t nb, double* out) {
    // Copies are bound by memory bandwidth: a worker per 32 MB at most.
    const size_t bytes = nb * n * p * sizeof(double);
    const size_t workers = std::max<size_t>(1, bytes >> 25);
    parallel_for(nb, [&](size_t b) {
        double* block = out + b * n * p;
        std::memcpy(block, X, n * p * sizeof(double));
        const size_t c = cols[b];
        const double* v = values[b];
        for (size_t i = 0; i < n; ++i) block[i * p + c] = v[i];
    }, workers);
}

void refill_replaced_columns(const double* X, size_t n, size_t p, const size_t* cols, const double* const* values,
                             size_t nb, double* out, size_t* current) {
    size_t whole = 0;
    for (size_t b = 0; b < nb; ++b) whole += current[b] == SIZE_MAX;
    const size_t workers = std::max<size_t>(1, (whole * n * p * sizeof(double)) >> 25);
    parallel_for(nb, [&](size_t b) {
        double* block = out + b * n * p;
        const size_t c = cols[b];
        if (current[b] == SIZE_MAX) std::memcpy(block, X, n * p * sizeof(double));
        else if (current[b] != c) set_column(block, n, p, current[b], X + current[b], p);
        set_column(block, n, p, c, values[b]);
        current[b] = c;
    }, workers);
}

// Compiled with PREFETCHW, so that the lines come in owned, ready for the
// store: the threads of a model's predict have just read them, and a line
// fetched for reading would then be asked for again for the write.  (A
// processor without the instruction takes it as a no-op.)
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("prfchw")))
#endif
void set_column(double* out, size_t n, size_t p, size_t col, const double* values, size_t stride) {
    // Every store lands on a line of its own: the lines a few rows ahead are
    // fetched for writing while these are stored.
    constexpr size_t kAhead = 64;
    size_t i = 0;
    for (; i + kAhead < n; ++i) {
        __builtin_prefetch(out + (i + kAhead) * p + col, 1);
        out[i * p + col] = values[i * stride];
    }
    for (; i < n; ++i) out[i * p + col] = values[i * stride];
}

R2Targets r2_targets(const double* y, size_t n) {
    R2Targets t;
    for (size_t i = 0; i < n && t.finite; ++i) t.finite = std::isfinite(y[i]);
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

double r2_score(const double* y, const double* p, size_t n, const R2Targets& t) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (n < 2 || !t.finite) return nan;
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) return nan;
    thread_local std::vector<double> d;
    d.resize(n);
    for (size_t i = 0; i < n; ++i) {
        double e = y[i] - p[i];
        d[i] = e * e;
    }
    const double sse = colstats::pairwise_sum(d.data(), n);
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
        whole &= std::isfinite(a) && std::isfinite(b) && a == std::floor(a) && b == std::floor(b);
        same += a == b;
    }
    return whole ? (double) same / (double) n : nan;
}

}  // namespace velkor::core
