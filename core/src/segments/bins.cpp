// Segment numbers of numbers and dates, np.searchsorted(inner, x, side="right")
// with missing values apart, and their np.bincount; even edges take vector forms.
#include "common.h"

namespace velkor::core::segments {

namespace {

// Few edges: count them (no branch per edge); many: binary search.
template <typename T>
inline int32_t bin_of(T v, const T* inner, size_t k) {
    if (k <= 16) {
        int32_t c = 0;
        for (size_t j = 0; j < k; ++j) c += inner[j] <= v;
        return c;
    }
    return (int32_t) (std::upper_bound(inner, inner + k, v) - inner);
}

// counts[s] += the rows of segment s; four tallies in turn, so that rows of
// one segment in a row do not wait for each other.
template <typename S>
void count_segments_into(const S* seg, size_t n, int64_t* counts) {
    int32_t top = 0;
    for (size_t i = 0; i < n; ++i) top = std::max(top, (int32_t) seg[i]);
    std::vector<int64_t> tally(4 * ((size_t) top + 1), 0);
    const size_t width = (size_t) top + 1;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++tally[(size_t) seg[i]];
        ++tally[width + (size_t) seg[i + 1]];
        ++tally[2 * width + (size_t) seg[i + 2]];
        ++tally[3 * width + (size_t) seg[i + 3]];
    }
    for (; i < n; ++i) ++tally[(size_t) seg[i]];
    for (size_t s = 0; s < width; ++s) counts[s] += tally[s] + tally[width + s] + tally[2 * width + s] + tally[3 * width + s];
}

// Segments of rows [i0, i1) of one column, with their tally when `tally` is
// given.  Every input is a local of this function, so that the stores to
// `seg` and the tally cannot be taken for stores to the edges: the loop keeps
// its constants in registers.  Evenly spaced edges (as equal-width bins have
// them): the bin follows from the value's distance to the first edge, checked
// against the edges themselves, so the result is the edges' own.
template <bool Even, bool Tally, typename S>
void bin_block(const double* __restrict x, size_t i0, size_t i1, size_t stride, const double* __restrict inner,
               size_t k, int32_t missing, double first, double inv, S* __restrict seg,
               int64_t* __restrict tally_out, size_t width) {
    // Small tallies are kept four in turn, so that equal neighbours do not
    // wait on one counter.
    int64_t tally[4][256];
    if (Tally) std::memset(tally, 0, sizeof(int64_t) * 4 * 256);
    const int32_t kk = (int32_t) k;
    for (size_t i = i0; i < i1; ++i) {
        const double v = x[i * stride];
        int32_t c;
        if (v != v) {
            c = missing;
        } else if (Even) {
            const double f = (v - first) * inv + 1.0;
            c = f <= 0.0 ? 0 : f >= (double) kk ? kk : (int32_t) f;
            while (c < kk && inner[c] <= v) ++c;
            while (c > 0 && inner[c - 1] > v) --c;
        } else {
            c = bin_of(v, inner, k);
        }
        seg[i] = (S) c;
        if (Tally) ++tally[i & 3][c];
    }
    if (Tally)
        for (size_t s = 0; s < width; ++s) tally_out[s] = tally[0][s] + tally[1][s] + tally[2][s] + tally[3][s];
}

// The bin of one value against evenly spaced edges, looked up in the edges
// themselves (the value's distance to the first edge only gives the start).
inline int32_t even_bin_exact(double v, const double* inner, int32_t kk, int32_t missing, double first, double inv) {
    if (v != v) return missing;
    const double f = (v - first) * inv + 1.0;
    int32_t c = f <= 0.0 ? 0 : f >= (double) kk ? kk : (int32_t) f;
    while (c < kk && inner[c] <= v) ++c;
    while (c > 0 && inner[c - 1] > v) --c;
    return c;
}

// Evenly spaced edges over consecutive values, `margin` the edges' largest
// distance from the even grid in steps plus a bound on the rounding of f:
// a value whose f = (v - first) * inv + 1 lies more than `margin` inside a
// bin c (c < f - margin, f + margin < c + 1) has exactly c edges at or below
// it, so its bin needs no look at the edges.  f is clamped to [0, top] first:
// a value below the edges, NaN (taken as 0 by the clamp) and a value just
// past an edge all leave a fraction of at most `margin`, and a value far above
// the last edge lands in the last bin, which is its own.  The bins of a chunk
// of rows follow from that arithmetic alone; the rows it leaves open (near an
// edge, below the edges, missing) are binned one by one.
struct EvenGrid {
    const double* inner;
    int32_t kk, missing;
    double first, inv, margin, top;
};

constexpr size_t kChunk = 256;


// The same for the lines of x[c0, c0 + len).
inline void read_chunk_ahead(const double* x, size_t c0, size_t len, size_t end) {
    for (size_t q = 0; q < len; q += 8) read_ahead(x, c0 + q, end);
}

// The bins of xs[0, len) into bins: by the arithmetic where it settles a
// row, else from the edges.  Rows left open are rare (a value at an end of
// the range, near an edge, or missing), so they are binned on the spot.
template <typename S>
inline void even_chunk_sse2(const double* __restrict xs, size_t len, const EvenGrid& g, S* __restrict bins) {
    size_t j = 0;
#if defined(__SSE2__)
    const __m128d vfirst = _mm_set1_pd(g.first), vinv = _mm_set1_pd(g.inv), one = _mm_set1_pd(1.0),
                  zero = _mm_setzero_pd(), vmargin = _mm_set1_pd(g.margin), vtop = _mm_set1_pd(g.top),
                  vinner = _mm_set1_pd(1.0 - g.margin);
    for (; j + 2 <= len; j += 2) {
        const __m128d f = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(xs + j), vfirst), vinv), one);
        const __m128d fc = _mm_min_pd(_mm_max_pd(f, zero), vtop);  // NaN: 0
        const __m128i c = _mm_cvttpd_epi32(fc);
        const __m128d frac = _mm_sub_pd(fc, _mm_cvtepi32_pd(c));
        const __m128d ok = _mm_and_pd(_mm_cmpgt_pd(frac, vmargin), _mm_cmplt_pd(frac, vinner));
        if constexpr (sizeof(S) == 4) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(bins + j), c);
        } else {
            bins[j] = (S) _mm_cvtsi128_si32(c);
            bins[j + 1] = (S) _mm_cvtsi128_si32(_mm_srli_si128(c, 4));
        }
        const int settled = _mm_movemask_pd(ok);
        if (settled != 3)
            for (size_t h = 0; h < 2; ++h)
                if (!(settled >> h & 1))
                    bins[j + h] = (S) even_bin_exact(xs[j + h], g.inner, g.kk, g.missing, g.first, g.inv);
    }
#endif
    for (; j < len; ++j) {
        const double f = (xs[j] - g.first) * g.inv + 1.0;
        const double fc = std::min(f > 0.0 ? f : 0.0, g.top);
        const int32_t c = (int32_t) fc;
        const double frac = fc - (double) c;
        bins[j] = (S) (frac > g.margin && frac < 1.0 - g.margin
                           ? c
                           : even_bin_exact(xs[j], g.inner, g.kk, g.missing, g.first, g.inv));
    }
}

// Small tallies are kept four in turn, so that equal neighbours do not wait
// on one counter.
template <typename S>
inline void tally_chunk_scalar(const S* bins, size_t len, size_t at, int64_t (*tally)[256]) {
    for (size_t r = 0; r < len; ++r) ++tally[(at + r) & 3][bins[r]];
}

#if VELKOR_SEGMENTS_AVX2
// The same as even_chunk_sse2, four rows at a time, with fewer steps: f in
// one fused multiply-add (one rounding instead of two, well inside the
// margin), f only clamped from above (a value below the edges leaves a
// fraction at or below 0 and a NaN a NaN fraction: both are left open), and
// its whole part taken in the floating unit, converted once for the store.
template <typename S>
__attribute__((target("avx2,fma"))) void even_chunk_avx2(const double* __restrict xs, size_t len, const EvenGrid& g,
                                                         S* __restrict bins) {
    const __m256d vfirst = _mm256_set1_pd(g.first), vinv = _mm256_set1_pd(g.inv), one = _mm256_set1_pd(1.0),
                  vmargin = _mm256_set1_pd(g.margin), vtop = _mm256_set1_pd(g.top),
                  vinner = _mm256_set1_pd(1.0 - g.margin);
    size_t j = 0;
    for (; j + 4 <= len; j += 4) {
        const __m256d f = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_loadu_pd(xs + j), vfirst), vinv, one);
        const __m256d fc = _mm256_min_pd(vtop, f);  // NaN stays NaN (the second operand is taken)
        const __m256d whole = _mm256_round_pd(fc, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d frac = _mm256_sub_pd(fc, whole);
        const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(frac, vmargin, _CMP_GT_OQ), _mm256_cmp_pd(frac, vinner, _CMP_LT_OQ));
        const __m128i c = _mm256_cvttpd_epi32(whole);
        if constexpr (sizeof(S) == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bins + j), c);
        } else {
            // Every bin is below 256: the four fit in four bytes.
            const int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(c, c), c));
            std::memcpy(bins + j, &four, 4);
        }
        const int settled = _mm256_movemask_pd(ok);
        if (__builtin_expect(settled != 15, 0))
            for (size_t h = 0; h < 4; ++h)
                if (!(settled >> h & 1))
                    bins[j + h] = (S) even_bin_exact(xs[j + h], g.inner, g.kk, g.missing, g.first, g.inv);
    }
    if (j < len) even_chunk_sse2(xs + j, len - j, g, bins + j);
}

// The same, eight rows at a time.
template <typename S>
__attribute__((target("avx512f,avx2,fma"))) void even_chunk_avx512(const double* __restrict xs, size_t len,
                                                                   const EvenGrid& g, S* __restrict bins) {
    const __m512d vfirst = _mm512_set1_pd(g.first), vinv = _mm512_set1_pd(g.inv), one = _mm512_set1_pd(1.0),
                  vmargin = _mm512_set1_pd(g.margin), vtop = _mm512_set1_pd(g.top),
                  vinner = _mm512_set1_pd(1.0 - g.margin);
    size_t j = 0;
    for (; j + 8 <= len; j += 8) {
        const __m512d f = _mm512_fmadd_pd(_mm512_sub_pd(_mm512_loadu_pd(xs + j), vfirst), vinv, one);
        const __m512d fc = _mm512_min_pd(vtop, f);  // NaN stays NaN (the second operand is taken)
        const __m512d whole = _mm512_roundscale_pd(fc, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512d frac = _mm512_sub_pd(fc, whole);
        const __mmask8 settled = _mm512_cmp_pd_mask(frac, vmargin, _CMP_GT_OQ) & _mm512_cmp_pd_mask(frac, vinner, _CMP_LT_OQ);
        const __m256i c = _mm512_cvttpd_epi32(whole);
        if constexpr (sizeof(S) == 4)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(bins + j), c);
        else  // every bin is below 256: the eight fit in eight bytes
            _mm_storel_epi64(reinterpret_cast<__m128i*>(bins + j), _mm512_cvtepi32_epi8(_mm512_castsi256_si512(c)));
        if (__builtin_expect(settled != 0xFF, 0))
            for (size_t h = 0; h < 8; ++h)
                if (!(settled >> h & 1))
                    bins[j + h] = (S) even_bin_exact(xs[j + h], g.inner, g.kk, g.missing, g.first, g.inv);
    }
    if (j < len) even_chunk_avx2(xs + j, len - j, g, bins + j);
}

// The bins of rows [i0, i1) in the four-lane form with their tally when
// there are at most W <= 16 bins (`tally_out`, W entries): every 32 bins
// of a chunk packed to bytes, one byte counter per bin in each of 32 lanes,
// a compare per bin adding one where the byte is that bin.  A lane counts at
// most one row per round, so the counters are summed (and cleared) before a
// 255th round.
template <int W, typename S>
__attribute__((target("avx2,fma"))) void bin_block_wide(const double* __restrict x, size_t i0, size_t i1,
                                                        const EvenGrid& g, S* __restrict seg,
                                                        int64_t* __restrict tally_out) {
    __m256i count[W];
    for (int b = 0; b < W; ++b) count[b] = _mm256_setzero_si256();
    int64_t total[W] = {};
    int rounds = 0;
    auto sum_counts = [&]() __attribute__((target("avx2"))) {
        for (int b = 0; b < W; ++b) {
            const __m256i s = _mm256_sad_epu8(count[b], _mm256_setzero_si256());
            const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
            total[b] += _mm_cvtsi128_si64(t) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t));
            count[b] = _mm256_setzero_si256();
        }
    };
    for (size_t c0 = i0; c0 < i1; c0 += kChunk) {
        const size_t len = std::min(kChunk, i1 - c0);
        S* bins = seg + c0;
        read_chunk_ahead(x, c0, len, i1);
        even_chunk_avx2(x + c0, len, g, bins);
        size_t r = 0;
        for (; r + 32 <= len; r += 32) {
            const __m256i* at = reinterpret_cast<const __m256i*>(bins + r);
            __m256i v;
            if constexpr (sizeof(S) == 1)
                v = _mm256_loadu_si256(at);
            else  // bytes in an order of their own (the packs work per 128-bit half): only their number counts
                v = _mm256_packs_epi16(_mm256_packs_epi32(_mm256_loadu_si256(at), _mm256_loadu_si256(at + 1)),
                                       _mm256_packs_epi32(_mm256_loadu_si256(at + 2), _mm256_loadu_si256(at + 3)));
            for (int b = 0; b < W; ++b) count[b] = _mm256_sub_epi8(count[b], _mm256_cmpeq_epi8(v, _mm256_set1_epi8((char) b)));
            if (++rounds == 255) {
                sum_counts();
                rounds = 0;
            }
        }
        for (; r < len; ++r) ++total[bins[r]];
    }
    sum_counts();
    for (int b = 0; b < W; ++b) tally_out[b] = total[b];
}

// The same in the eight-lane form, its tally 64 rows a round.
template <int W, typename S>
__attribute__((target("avx512f,avx512bw,avx2,fma"))) void bin_block_wide512(const double* __restrict x, size_t i0,
                                                                            size_t i1, const EvenGrid& g,
                                                                            S* __restrict seg,
                                                                            int64_t* __restrict tally_out) {
    __m512i count[W];
    for (int b = 0; b < W; ++b) count[b] = _mm512_setzero_si512();
    int64_t total[W] = {};
    int rounds = 0;
    auto sum_counts = [&]() __attribute__((target("avx512f,avx512bw"))) {
        for (int b = 0; b < W; ++b) {
            total[b] += _mm512_reduce_add_epi64(_mm512_sad_epu8(count[b], _mm512_setzero_si512()));
            count[b] = _mm512_setzero_si512();
        }
    };
    const __m512i one = _mm512_set1_epi8(1);
    for (size_t c0 = i0; c0 < i1; c0 += kChunk) {
        const size_t len = std::min(kChunk, i1 - c0);
        S* bins = seg + c0;
        read_chunk_ahead(x, c0, len, i1);
        even_chunk_avx512(x + c0, len, g, bins);
        size_t r = 0;
        for (; r + 64 <= len; r += 64) {
            const __m512i* at = reinterpret_cast<const __m512i*>(bins + r);
            __m512i v;
            if constexpr (sizeof(S) == 1)
                v = _mm512_loadu_si512(at);
            else  // bytes in an order of their own (the packs work per 128-bit lane): only their number counts
                v = _mm512_packs_epi16(_mm512_packs_epi32(_mm512_loadu_si512(at), _mm512_loadu_si512(at + 1)),
                                       _mm512_packs_epi32(_mm512_loadu_si512(at + 2), _mm512_loadu_si512(at + 3)));
            for (int b = 0; b < W; ++b)
                count[b] = _mm512_mask_add_epi8(count[b], _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8((char) b)), count[b], one);
            if (++rounds == 255) {
                sum_counts();
                rounds = 0;
            }
        }
        for (; r < len; ++r) ++total[bins[r]];
    }
    sum_counts();
    for (int b = 0; b < W; ++b) tally_out[b] = total[b];
}

// bin_block_wide for `width` bins; false (nothing done) above 16.
template <bool Eight, typename S>
bool bin_block_tallied(const double* x, size_t i0, size_t i1, const EvenGrid& g, S* seg, int64_t* t,
                       size_t width) {
    if (Eight) {
        if (width <= 4) bin_block_wide512<4>(x, i0, i1, g, seg, t);
        else if (width <= 8) bin_block_wide512<8>(x, i0, i1, g, seg, t);
        else if (width <= 12) bin_block_wide512<12>(x, i0, i1, g, seg, t);
        else if (width <= 16) bin_block_wide512<16>(x, i0, i1, g, seg, t);
        else return false;
        return true;
    }
    if (width <= 4) bin_block_wide<4>(x, i0, i1, g, seg, t);
    else if (width <= 8) bin_block_wide<8>(x, i0, i1, g, seg, t);
    else if (width <= 12) bin_block_wide<12>(x, i0, i1, g, seg, t);
    else if (width <= 16) bin_block_wide<16>(x, i0, i1, g, seg, t);
    else return false;
    return true;
}
#endif

// The bins of rows [i0, i1) against evenly spaced edges (see EvenGrid), with
// their tally when `tally_out` is given (width <= 256 entries).
template <bool Tally, typename S>
void bin_block_even(const double* __restrict x, size_t i0, size_t i1, const EvenGrid& g, S* __restrict seg,
                    int64_t* __restrict tally_out, size_t width) {
#if VELKOR_SEGMENTS_AVX2
    if (has_avx2()) {
        if (!Tally) {
            const bool eight = lanes() >= 8;
            for (size_t c0 = i0; c0 < i1; c0 += kChunk) {
                read_chunk_ahead(x, c0, std::min(kChunk, i1 - c0), i1);
                if (eight)
                    even_chunk_avx512(x + c0, std::min(kChunk, i1 - c0), g, seg + c0);
                else
                    even_chunk_avx2(x + c0, std::min(kChunk, i1 - c0), g, seg + c0);
            }
            return;
        }
        int64_t t[16];
        const bool tallied = lanes() >= 8 ? bin_block_tallied<true>(x, i0, i1, g, seg, t, width)
                                          : bin_block_tallied<false>(x, i0, i1, g, seg, t, width);
        if (tallied) {
            std::copy(t, t + width, tally_out);
            return;
        }
    }
#endif
    int64_t tally[4][256];
    if (Tally) std::memset(tally, 0, sizeof(int64_t) * 4 * 256);
    for (size_t c0 = i0; c0 < i1; c0 += kChunk) {
        const size_t len = std::min(kChunk, i1 - c0);
        S* bins = seg + c0;
        read_chunk_ahead(x, c0, len, i1);
#if VELKOR_SEGMENTS_AVX2
        if (has_avx2())
            even_chunk_avx2(x + c0, len, g, bins);
        else
            even_chunk_sse2(x + c0, len, g, bins);
#else
        even_chunk_sse2(x + c0, len, g, bins);
#endif
        if (Tally) tally_chunk_scalar(bins, len, c0, tally);
    }
    if (!Tally) return;
    for (size_t s = 0; s < width; ++s) tally_out[s] = tally[0][s] + tally[1][s] + tally[2][s] + tally[3][s];
}

}  // namespace

int kernel_lanes() {
#if VELKOR_SEGMENTS_AVX2
    return lanes();
#else
    return 2;
#endif
}

void set_kernel_lanes(int most) {
#if VELKOR_SEGMENTS_AVX2
    g_most_lanes.store(most < 0 ? -1 : most >= 8 ? 8 : most >= 4 ? 4 : 2, std::memory_order_relaxed);
#else
    (void) most;
#endif
}

namespace {

template <typename S>
void assign_number_bins(const double* x, size_t n, size_t stride, const double* inner, size_t k, int32_t missing,
                        S* seg, int64_t* counts, BlockCounts* per_block) {
    bool even = k >= 2 && std::isfinite(inner[0]) && std::isfinite(inner[k - 1]) && inner[k - 1] > inner[0];
    const double step = even ? (inner[k - 1] - inner[0]) / (double) (k - 1) : 0.0;
    for (size_t j = 0; even && j < k; ++j) even = std::fabs(inner[j] - (inner[0] + step * (double) j)) < 0.25 * step;
    const double first = even ? inner[0] : 0.0, inv = even ? 1.0 / step : 0.0;
    // The edges' largest distance from the even grid, in steps, measured as
    // the values are: from the first edge, times inv.
    double off_grid = 0.0;
    for (size_t j = 0; even && j < k; ++j) off_grid = std::max(off_grid, std::fabs((inner[j] - first) * inv - (double) j));
    // f = (v - first) * inv + 1 is within a few units of rounding of its exact
    // value, |f| < k + 2 where it counts; 1e-10 bounds that (and the rounding
    // of off_grid) many times over.  Edges far from the grid keep the look at
    // the edges for every value.
    const double margin = off_grid + 1e-10;
    const bool arithmetic = even && stride == 1 && off_grid < 1e-6 && k < 256;
    const EvenGrid grid{inner, (int32_t) k, missing, first, inv, margin, (double) k + 1.0 - margin};
    // The tally is kept as the rows are placed, per block of rows; the blocks
    // run on the call's workers.
    const size_t width = (size_t) std::max<int64_t>((int64_t) k, (int64_t) missing) + 1;
    const bool tally_here = counts && width <= 256;
    const Blocks blocks(n, kRowGrain);
    std::vector<int64_t> block_tally(tally_here ? blocks.count() * width : 0, 0);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
        int64_t* t = tally_here ? block_tally.data() + b * width : nullptr;
        if (arithmetic && tally_here)
            bin_block_even<true>(x, b0, b1, grid, seg, t, width);
        else if (arithmetic)
            bin_block_even<false>(x, b0, b1, grid, seg, t, width);
        else if (even && tally_here)
            bin_block<true, true>(x, b0, b1, stride, inner, k, missing, first, inv, seg, t, width);
        else if (even)
            bin_block<true, false>(x, b0, b1, stride, inner, k, missing, first, inv, seg, t, width);
        else if (tally_here)
            bin_block<false, true>(x, b0, b1, stride, inner, k, missing, first, inv, seg, t, width);
        else
            bin_block<false, false>(x, b0, b1, stride, inner, k, missing, first, inv, seg, t, width);
    });
    if (tally_here) {
        for (size_t b = 0; b < blocks.count(); ++b)
            for (size_t s = 0; s < width; ++s) counts[s] += block_tally[b * width + s];
    } else if (counts) {
        count_segments_into(seg, n, counts);
    }
    if (per_block) {
        *per_block = BlockCounts();
        if (tally_here) {
            per_block->grain = blocks.grain;
            per_block->width = width;
            per_block->counts = std::move(block_tally);
        }
    }
}

}  // namespace

void assign_bins(const double* x, size_t n, size_t stride, const double* inner, size_t k, int32_t missing,
                 int32_t* seg, int64_t* counts, BlockCounts* per_block) {
    assign_number_bins(x, n, stride, inner, k, missing, seg, counts, per_block);
}

void assign_bins(const double* x, size_t n, size_t stride, const double* inner, size_t k, int32_t missing,
                 uint8_t* seg, int64_t* counts, BlockCounts* per_block) {
    if (k > 255 || missing < 0 || missing > 255) throw std::invalid_argument("segment numbers do not fit in a byte");
    assign_number_bins(x, n, stride, inner, k, missing, seg, counts, per_block);
}

void assign_bins(const int64_t* x, size_t n, size_t stride, const int64_t* inner, size_t k, int32_t missing,
                 int32_t* seg, int64_t* counts) {
    parallel_blocks(Blocks(n, kRowGrain), [&](size_t b0, size_t b1, size_t) {
        for (size_t i = b0; i < b1; ++i) {
            int64_t v = x[i * stride];
            seg[i] = v == kNaT ? missing : bin_of(v, inner, k);
        }
    });
    if (counts) count_segments_into(seg, n, counts);
}

bool ascending(const double* e, size_t k) {
    for (size_t i = 1; i < k; ++i)
        if (!(e[i - 1] <= e[i])) return false;
    return true;
}

bool ascending(const int64_t* e, size_t k) {
    for (size_t i = 1; i < k; ++i)
        if (e[i - 1] > e[i]) return false;
    return true;
}

}  // namespace velkor::core::segments
