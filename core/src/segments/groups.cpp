// Rows grouped by segment, order = np.argsort(seg, kind="stable"): a counting
// sort whose blocks of rows run on the call's workers.
#include "grouping.h"

namespace velkor::core::segments {

namespace {

template <typename S, typename I>
void place_rows(const S* seg, const Blocks& blocks, size_t n_seg, std::vector<int64_t>& next, I* order) {
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
        I* __restrict out = order;
        place_in_order(seg, b0, b1, next.data() + b * n_seg, [&](size_t i, size_t pos) { out[pos] = (I) i; });
    });
}

}  // namespace

Groups group_rows(const int32_t* seg, size_t n, size_t n_seg, const int64_t* counts, const BlockCounts* per_block) {
    Groups g;
    g.offsets = offsets_of(seg, n, n_seg, counts);
    const Blocks blocks(n, kRowGrain);
    std::vector<int64_t> next = block_starts(seg, blocks, n_seg, g.offsets, per_block);
    if (narrow_positions(n)) {
        g.order32 = Buffer<int32_t>(n);
        place_rows(seg, blocks, n_seg, next, g.order32.data());
    } else {
        g.order64 = Buffer<int64_t>(n);
        place_rows(seg, blocks, n_seg, next, g.order64.data());
    }
    return g;
}

}  // namespace velkor::core::segments
