// Sums fed one value at a time as a segment's rows arrive, equal to
// colstats::pairwise_sum of the whole sequence, so that no row term is stored.
#pragma once

#include "common.h"

namespace velkor::core::segments {

// The sum of a sequence of known length, fed one value at a time, with the
// very additions pairwise summation makes over the whole sequence and in the
// same order: the sequence is cut into the leaves of that summation (at most
// 128 values each), each leaf gathered and then summed as pairwise summation
// sums it, and the sum of every pair of halves taken once its right half is
// complete.

// Values of a segment arrive at their positions in the segment order of all
// rows; the last kRing of them are kept in a ring, and every kCheckEvery rows
// the leaves they complete are summed.  A leaf (at most 128 values) and the
// values of kCheckEvery rows fit in the ring together.
// The rings of different segments are kPitch values apart, so that they do
// not all start at the same offset within a page.
constexpr size_t kRing = 256, kCheckEvery = 64, kPitch = kRing + 8;

struct StreamSum {
    // The leaves are found one after the other: the parts of the sequence
    // still to cut, each with the number of pairs of halves its last value
    // completes (a right half completes its pair, and whatever its parent
    // completes), the nearest on top.
    struct Part {
        size_t n;
        uint32_t completes;
    };
    Part parts[64];          // one per level: depth < 64
    uint32_t n_parts = 0;
    size_t len = 0;          // the current leaf's values; 0: no leaf left
    uint32_t combines = 0;   // pairs of halves its last value completes
    int64_t leaf_begin = 0;  // position of the current leaf's first value
    uint32_t top = 0;
    double stack[72];  // one pending left half per level

    // The m values at positions from `begin`.
    void start(size_t m, int64_t begin) {
        leaf_begin = begin;
        top = 0;
        n_parts = 0;
        len = 0;
        if (m == 0) return;
        parts[n_parts++] = Part{m, 0};
        next_leaf();
    }
    // The first leaf of the nearest part: its left halves down to at most
    // 128 values, their right halves kept for later.
    void next_leaf() {
        if (n_parts == 0) {
            len = 0;
            return;
        }
        Part p = parts[--n_parts];
        while (p.n > 128) {
            size_t n2 = p.n / 2;
            n2 -= n2 % 8;
            parts[n_parts++] = Part{p.n - n2, p.completes + 1};
            p = Part{n2, 0};
        }
        len = p.n;
        combines = p.completes;
    }
    // Sums the leaves completed once the values before position `filled` are in `ring`.
    void flush(const double* ring, int64_t filled) {
        double wrapped[128];
        sum_leaves(filled, [&](int64_t begin, size_t n) {
            const size_t at = (size_t) begin & (kRing - 1);
            if (at + n <= kRing) return ring + at;
            std::copy(ring + at, ring + kRing, wrapped);
            std::copy(ring, ring + (at + n - kRing), wrapped + (kRing - at));
            return static_cast<const double*>(wrapped);
        });
    }
    // The same with every value at its own position in `placed`.
    void flush_placed(const double* placed, int64_t filled) {
        sum_leaves(filled, [&](int64_t begin, size_t) { return placed + begin; });
    }
    // `values(begin, n)`: where the n values from position `begin` are.
    template <typename Values>
    void sum_leaves(int64_t filled, Values&& values) {
        while (len != 0 && filled - leaf_begin >= (int64_t) len) {
            stack[top++] = colstats::pairwise_partial(values(leaf_begin, len), len);
            for (uint32_t c = combines; c; --c) {
                --top;
                stack[top - 1] = stack[top - 1] + stack[top];
            }
            leaf_begin += (int64_t) len;
            next_leaf();
        }
    }
    // The position at which the current leaf is complete (none: never).
    int64_t due() const { return len != 0 ? leaf_begin + (int64_t) len : INT64_MAX; }
    // The sum, once every value is in: as colstats::pairwise_sum gives it.
    double total() const { return 0.0 + stack[0]; }
};

// One sum per segment of the rows at `offsets` (n_seg + 1 entries).
inline std::vector<StreamSum> segment_sums(const std::vector<int64_t>& offsets, size_t n_seg) {
    std::vector<StreamSum> out(n_seg);
    for (size_t k = 0; k < n_seg; ++k) out[k].start((size_t) (offsets[k + 1] - offsets[k]), offsets[k]);
    return out;
}

}  // namespace velkor::core::segments
