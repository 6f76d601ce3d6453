// Bin edges: np.nanmin / np.nanmax, np.linspace and np.nanquantile of a column
// (dates: NaT left out).
#include "common.h"

namespace velkor::core::segments {

namespace {

// The bounds and the count of the values of x[b0, b1) that are not NaN.  NaN
// fails every comparison and so never replaces a bound; of equal values the
// first in row order is kept (+0.0 and -0.0 compare equal).
struct Bounds {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    size_t count = 0;
};

Bounds bounds_strided(const double* x, size_t b0, size_t b1, size_t stride) {
    Bounds r;
    for (size_t i = b0; i < b1; ++i) {
        double v = x[i * stride];
        r.lo = v < r.lo ? v : r.lo;
        r.hi = v > r.hi ? v : r.hi;
        r.count += v == v;
    }
    return r;
}

// Consecutive values: lanes side by side, so that no bound waits on the one
// before.  The lanes see the rows out of order, so a zero bound is taken
// again as the first zero in row order.  `lanes_end` is where the lanes
// stopped; the rows after it are left to the caller.
size_t bounds_lanes_sse2(const double* x, size_t b0, size_t b1, Bounds& r) {
    size_t i = b0;
#if defined(__SSE2__)
    __m128d lo0 = _mm_set1_pd(r.lo), lo1 = lo0, hi0 = _mm_set1_pd(r.hi), hi1 = hi0;
    __m128d missing0 = _mm_setzero_pd(), missing1 = missing0;
    const __m128d one = _mm_set1_pd(1.0);
    for (; i + 4 <= b1; i += 4) {
        read_ahead(x, i, b1);
        const __m128d a = _mm_loadu_pd(x + i), b = _mm_loadu_pd(x + i + 2);
        lo0 = _mm_min_pd(a, lo0);  // a < lo ? a : lo
        lo1 = _mm_min_pd(b, lo1);
        hi0 = _mm_max_pd(a, hi0);  // a > hi ? a : hi
        hi1 = _mm_max_pd(b, hi1);
        missing0 = _mm_add_pd(missing0, _mm_and_pd(_mm_cmpunord_pd(a, a), one));
        missing1 = _mm_add_pd(missing1, _mm_and_pd(_mm_cmpunord_pd(b, b), one));
    }
    alignas(16) double lo[4], hi[4], missing[4];
    _mm_store_pd(lo, lo0);
    _mm_store_pd(lo + 2, lo1);
    _mm_store_pd(hi, hi0);
    _mm_store_pd(hi + 2, hi1);
    _mm_store_pd(missing, missing0);
    _mm_store_pd(missing + 2, missing1);
    for (size_t j = 0; j < 4; ++j) {
        r.lo = lo[j] < r.lo ? lo[j] : r.lo;
        r.hi = hi[j] > r.hi ? hi[j] : r.hi;
    }
    r.count = (i - b0) - (size_t) (missing[0] + missing[1] + missing[2] + missing[3]);
#endif
    return i;
}

#if VELKOR_SEGMENTS_AVX2
// The same, eight rows at a time; the missing values are counted in
// integer lanes (a compare's all-ones is -1).
__attribute__((target("avx2"))) size_t bounds_lanes_avx2(const double* x, size_t b0, size_t b1, Bounds& r) {
    size_t i = b0;
    __m256d lo0 = _mm256_set1_pd(r.lo), lo1 = lo0, hi0 = _mm256_set1_pd(r.hi), hi1 = hi0;
    __m256i missing0 = _mm256_setzero_si256(), missing1 = missing0;
    for (; i + 8 <= b1; i += 8) {
        read_ahead(x, i, b1);
        const __m256d a = _mm256_loadu_pd(x + i), b = _mm256_loadu_pd(x + i + 4);
        lo0 = _mm256_min_pd(a, lo0);  // a < lo ? a : lo
        lo1 = _mm256_min_pd(b, lo1);
        hi0 = _mm256_max_pd(a, hi0);  // a > hi ? a : hi
        hi1 = _mm256_max_pd(b, hi1);
        missing0 = _mm256_sub_epi64(missing0, _mm256_castpd_si256(_mm256_cmp_pd(a, a, _CMP_UNORD_Q)));
        missing1 = _mm256_sub_epi64(missing1, _mm256_castpd_si256(_mm256_cmp_pd(b, b, _CMP_UNORD_Q)));
    }
    alignas(32) double lo[8], hi[8];
    alignas(32) int64_t missing[8];
    _mm256_store_pd(lo, lo0);
    _mm256_store_pd(lo + 4, lo1);
    _mm256_store_pd(hi, hi0);
    _mm256_store_pd(hi + 4, hi1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(missing), missing0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(missing + 4), missing1);
    int64_t m = 0;
    for (size_t j = 0; j < 8; ++j) {
        r.lo = lo[j] < r.lo ? lo[j] : r.lo;
        r.hi = hi[j] > r.hi ? hi[j] : r.hi;
        m += missing[j];
    }
    r.count = (i - b0) - (size_t) m;
    return i;
}
#endif

Bounds bounds_contiguous(const double* x, size_t b0, size_t b1) {
    Bounds r;
#if VELKOR_SEGMENTS_AVX2
    const size_t i = has_avx2() ? bounds_lanes_avx2(x, b0, b1, r) : bounds_lanes_sse2(x, b0, b1, r);
#else
    const size_t i = bounds_lanes_sse2(x, b0, b1, r);
#endif
    const Bounds tail = bounds_strided(x, i, b1, 1);
    r.lo = tail.lo < r.lo ? tail.lo : r.lo;
    r.hi = tail.hi > r.hi ? tail.hi : r.hi;
    r.count += tail.count;
    auto first_zero = [&](double& bound) {
        if (bound != 0.0) return;
        for (size_t k = b0; k < b1; ++k)
            if (x[k] == 0.0) {
                bound = x[k];
                return;
            }
    };
    first_zero(r.lo);
    first_zero(r.hi);
    return r;
}

}  // namespace

Range value_range(const double* x, size_t n, size_t stride) {
    // Blocks of rows on the call's workers; the smallest and largest of the
    // blocks' bounds, taken in block order, are those of one pass in row order.
    const Blocks blocks(n, kRowGrain);
    const size_t nb = std::max<size_t>(blocks.count(), 1);
    std::vector<Bounds> parts(nb);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
        parts[b] = stride == 1 ? bounds_contiguous(x, b0, b1) : bounds_strided(x, b0, b1, stride);
    });
    Bounds all;
    for (const Bounds& part : parts) {
        all.lo = part.lo < all.lo ? part.lo : all.lo;
        all.hi = part.hi > all.hi ? part.hi : all.hi;
        all.count += part.count;
    }
    if (!all.count) return Range{kNaN, kNaN, 0};
    return Range{all.lo, all.hi, all.count};
}

TimeRange time_range(const int64_t* x, size_t n, size_t stride) {
    TimeRange r{kNaT, kNaT, 0};
    for (size_t i = 0; i < n; ++i) {
        int64_t v = x[i * stride];
        if (v == kNaT) continue;
        if (r.count++ == 0) {
            r.lo = r.hi = v;
        } else {
            r.lo = std::min(r.lo, v);
            r.hi = std::max(r.hi, v);
        }
    }
    return r;
}

void linspace(double start, double stop, size_t num, double* out) {
    if (num == 0) return;
    if (num == 1) {
        out[0] = start;
        return;
    }
    const double div = (double) (num - 1);
    const double delta = stop - start;
    const double step = delta / div;
    for (size_t i = 0; i < num; ++i) {
        // A zero step (equal or tiny ends) is computed as (i / div) * delta.
        out[i] = (step == 0.0 ? ((double) i / div) * delta : (double) i * step) + start;
    }
    out[num - 1] = stop;
}

void quantiles(const double* x, size_t n, size_t stride, const double* q, size_t nq, double* out) {
    std::vector<double> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (x[i * stride] == x[i * stride]) v.push_back(x[i * stride]);
    colstats::quantiles(v.data(), v.size(), q, nq, out);
}

void time_quantiles(const int64_t* x, size_t n, size_t stride, const double* q, size_t nq, int64_t* out) {
    std::vector<int64_t> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (x[i * stride] != kNaT) v.push_back(x[i * stride]);
    const size_t m = v.size();
    if (m == 0) {
        std::fill(out, out + nq, kNaT);
        return;
    }
    std::sort(v.begin(), v.end());
    const double last = (double) (m - 1);
    for (size_t k = 0; k < nq; ++k) {
        double h = last * q[k];
        if (h >= last) {
            out[k] = v[m - 1];
            continue;
        }
        if (h <= 0.0) {
            out[k] = v[0];
            continue;
        }
        double f = std::floor(h);
        size_t lo = (size_t) f;
        long double gamma = (long double) h - (long double) f;
        long double step = (long double) (v[lo + 1] - v[lo]) * gamma;
        out[k] = v[lo] + (int64_t) step;
    }
}

}  // namespace velkor::core::segments
