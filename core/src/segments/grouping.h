// Rows put in segment order by a counting sort: where each segment's rows
// start, and the placing of rows four at a time, shared by grouping and scoring.
#pragma once

#include "common.h"

namespace velkor::core::segments {

// Where the rows of every segment start in segment order (n_seg + 1 entries),
// from `counts` when the caller has them.
template <typename S>
std::vector<int64_t> offsets_of(const S* seg, size_t n, size_t n_seg, const int64_t* counts) {
    std::vector<int64_t> offsets(n_seg + 1, 0);
    if (counts) {
        for (size_t s = 0; s < n_seg; ++s) offsets[s + 1] = offsets[s] + counts[s];
        return offsets;
    }
    for (size_t i = 0; i < n; ++i) ++offsets[(size_t) seg[i] + 1];
    for (size_t s = 0; s < n_seg; ++s) offsets[s + 1] += offsets[s];
    return offsets;
}

// Where the rows of every block of `blocks` start in each segment: the
// positions after the segment's rows in the blocks before it, so that the
// rows of a segment stay in row order whichever worker places a block.
// next[b * n_seg + s] for block b and segment s.
template <typename S>
std::vector<int64_t> block_starts(const S* seg, const Blocks& blocks, size_t n_seg,
                                  const std::vector<int64_t>& offsets, const BlockCounts* per_block) {
    const size_t nb = blocks.count();
    std::vector<int64_t> next(std::max<size_t>(nb, 1) * n_seg, 0);
    if (nb <= 1) {
        std::copy(offsets.begin(), offsets.end() - 1, next.begin());
        return next;
    }
    if (per_block && per_block->grain == blocks.grain && per_block->width <= n_seg &&
        per_block->counts.size() == nb * per_block->width) {
        const size_t width = per_block->width;
        for (size_t b = 0; b < nb; ++b)
            std::copy(per_block->counts.begin() + (long) (b * width), per_block->counts.begin() + (long) ((b + 1) * width),
                      next.begin() + (long) (b * n_seg));
    } else {
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            int64_t* c = next.data() + b * n_seg;
            for (size_t i = b0; i < b1; ++i) ++c[seg[i]];
        });
    }
    for (size_t s = 0; s < n_seg; ++s) {
        int64_t pos = offsets[s];
        for (size_t b = 0; b < nb; ++b) {
            int64_t m = next[b * n_seg + s];
            next[b * n_seg + s] = pos;
            pos += m;
        }
    }
    return next;
}

#if defined(__SSE2__)
// The segments of rows i .. i + 3 in four 32-bit lanes.
inline __m128i four_segments(const int32_t* seg, size_t i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(seg + i));
}
inline __m128i four_segments(const uint8_t* seg, size_t i) {
    int32_t four;
    std::memcpy(&four, seg + i, 4);
    const __m128i z = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), z), z);
}
#endif

// The positions in segment order of the rows i .. i + 3, `next` (the next free
// position of every segment) advanced past them.  Four rows at a time: rows of
// one segment close together then read its position once, instead of each
// waiting for the one before to store it.
template <typename S>
inline void next_positions4(const S* __restrict seg, size_t i, int64_t* __restrict next, size_t* at) {
    const int32_t k0 = seg[i], k1 = seg[i + 1], k2 = seg[i + 2], k3 = seg[i + 3];
    const int64_t a0 = next[k0];
#if defined(__SSE2__)
    // How many of the rows before it in the four share a row's segment: the
    // four compared with themselves shifted by one, two and three rows (the
    // lanes shifted in hold -1, which is no segment).
    const __m128i v = four_segments(seg, i);
    const __m128i s1 = _mm_or_si128(_mm_slli_si128(v, 4), _mm_setr_epi32(-1, 0, 0, 0));
    const __m128i s2 = _mm_or_si128(_mm_slli_si128(v, 8), _mm_setr_epi32(-1, -1, 0, 0));
    const __m128i s3 = _mm_or_si128(_mm_slli_si128(v, 12), _mm_setr_epi32(-1, -1, -1, 0));
    const __m128i before = _mm_sub_epi32(
        _mm_setzero_si128(),
        _mm_add_epi32(_mm_add_epi32(_mm_cmpeq_epi32(v, s1), _mm_cmpeq_epi32(v, s2)), _mm_cmpeq_epi32(v, s3)));
    const int64_t a1 = next[k1] + _mm_cvtsi128_si32(_mm_srli_si128(before, 4));
    const int64_t a2 = next[k2] + _mm_cvtsi128_si32(_mm_srli_si128(before, 8));
    const int64_t a3 = next[k3] + _mm_cvtsi128_si32(_mm_srli_si128(before, 12));
#else
    const int64_t a1 = next[k1] + (k1 == k0);
    const int64_t a2 = next[k2] + (k2 == k0) + (k2 == k1);
    const int64_t a3 = next[k3] + (k3 == k0) + (k3 == k1) + (k3 == k2);
#endif
    // In row order: of rows of one segment the last store is the largest.
    next[k0] = a0 + 1;
    next[k1] = a1 + 1;
    next[k2] = a2 + 1;
    next[k3] = a3 + 1;
    at[0] = (size_t) a0;
    at[1] = (size_t) a1;
    at[2] = (size_t) a2;
    at[3] = (size_t) a3;
}

// place(i, at) for every row i of [i0, i1), `at` its position in segment
// order, the positions taken four rows at a time.  Flattened, so that the loop
// over the rows stays one piece of code whatever inlining budget its part has.
template <typename S, typename Place>
__attribute__((flatten)) inline void place_in_order(const S* seg, size_t i0, size_t i1, int64_t* next, Place&& place) {
    size_t i = i0;
    for (size_t at[4]; i + 4 <= i1; i += 4) {
        next_positions4(seg, i, next, at);
        for (size_t h = 0; h < 4; ++h) place(i + h, at[h]);
    }
    for (; i < i1; ++i) place(i, (size_t) next[seg[i]]++);
}

}  // namespace velkor::core::segments
