// Segment numbers of categories (a key's position among them), of a feature
// pair's cells (a * len2 + b), and np.bincount of segment numbers.
#include "../hash.h"
#include "common.h"

namespace velkor::core::segments {

// Doubles become keys by their bit patterns, which assign_categories compares exactly; a NaN still
// gets a key, but its absent flag is what marks it.
void number_keys(const double* x, size_t n, size_t stride, uint64_t* keys, uint8_t* absent) {
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        absent[i] = v != v;
        if (v == 0.0) v = 0.0;  // -0.0 equals 0.0
        std::memcpy(&keys[i], &v, sizeof v);
    }
}

// Builds a hash table of the k categories, then looks up each row. With counts given, missing must
// itself be a valid index into it; counts are added to, not cleared.
void assign_categories(const uint64_t* keys, const uint8_t* absent, size_t n, const uint64_t* c, size_t k,
                       int32_t missing, int32_t* seg, int64_t* counts) {
    // Open addressing: slot -> category position + 1 (0: empty).
    size_t cap = 16;
    while (cap < 2 * k) cap <<= 1;
    // The capacity is a power of two, so the mask wraps probes, and at least half the slots stay
    // empty, which ends every search: k = 9 gives 32.
    const size_t mask = cap - 1;
    std::vector<uint64_t> slot_key(cap);
    std::vector<int32_t> slot_pos(cap, 0);
    for (size_t j = 0; j < k; ++j) {
        size_t i = mix64(c[j]) & mask;
        while (slot_pos[i] && slot_key[i] != c[j]) i = (i + 1) & mask;
        slot_key[i] = c[j];
        slot_pos[i] = (int32_t) j + 1;  // a repeated category keeps its later position
    }
    for (size_t r = 0; r < n; ++r) {
        if (absent && absent[r]) {
            seg[r] = missing;
            if (counts) ++counts[missing];
            continue;
        }
        size_t i = mix64(keys[r]) & mask;
        int32_t found = 0;
        while (slot_pos[i]) {
            if (slot_key[i] == keys[r]) {
                found = slot_pos[i];
                break;
            }
            i = (i + 1) & mask;
        }
        seg[r] = found ? found - 1 : missing;
        if (counts) ++counts[seg[r]];
    }
}

// With len2 = 3, the pair (2, 1) becomes cell 7; b must stay below len2 to keep cells distinct.
void combine_cells(const int32_t* a, const int32_t* b, size_t n, int32_t len2, int32_t dropped, int32_t* cell) {
    for (size_t i = 0; i < n; ++i) cell[i] = (a[i] < 0 || b[i] < 0) ? dropped : a[i] * len2 + b[i];
}

// Unlike assign_categories, this clears counts first; every segment number must lie in [0, n_seg).
void count_segments(const int32_t* seg, size_t n, size_t n_seg, int64_t* counts) {
    std::fill(counts, counts + n_seg, 0);
    for (size_t i = 0; i < n; ++i) ++counts[seg[i]];
}

}  // namespace velkor::core::segments
