// Memory for row-sized arrays: large pages where the system offers them, and
// large blocks given back kept for the next requests.
#include <velkor/core/segments.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velkor::core::segments {

namespace {

// Large blocks given back are kept for the next request of a similar size:
// on many systems filling fresh memory costs more than the work done in it.
// A block is handed out again for a request at most a quarter smaller, so that
// an array a caller keeps does not hold memory it never uses.
// At most kCacheBlocks blocks and kCacheBytes bytes are kept: room for the
// grouped rows of a segment test of twenty features over a million rows,
// which the same test run again takes back as its last result is dropped.
constexpr size_t kHeader = 64;  // the block's capacity, in front of the data
constexpr size_t kLarge = (size_t) 1 << 20;
constexpr size_t kCacheBlocks = 64;
constexpr size_t kCacheBytes = (size_t) 128 << 20;

struct BlockCache {
    std::mutex lock;
    std::vector<std::pair<size_t, void*>> blocks;  // (capacity, block), oldest first
    size_t bytes = 0;
    int holds = 0;  // open CacheHolds
};

BlockCache& cache() {
    static BlockCache* c = new BlockCache();  // never destroyed: blocks may come back at exit
    return *c;
}

void* fresh_block(size_t capacity) {
    void* p = nullptr;
#if defined(__linux__)
    constexpr size_t kPage = (size_t) 2 << 20;
    if (capacity >= 2 * kPage) {
        size_t rounded = (capacity + kPage - 1) / kPage * kPage;
        if (posix_memalign(&p, kPage, rounded) == 0) {
            madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
            return p;
        }
        p = nullptr;
    }
#endif
    p = std::malloc(capacity);
    if (!p) throw std::bad_alloc();
    return p;
}

// Frees the oldest blocks until at most kCacheBlocks of them hold at most
// `bytes` (headers counted), the lock held.
void trim_locked(BlockCache& c, size_t bytes) {
    while (!c.blocks.empty() && (c.blocks.size() > kCacheBlocks || c.bytes > bytes)) {
        c.bytes -= c.blocks.front().first;
        std::free(c.blocks.front().second);
        c.blocks.erase(c.blocks.begin());
    }
}

}  // namespace

void* allocate(size_t bytes) {
    size_t capacity = bytes + kHeader;
    void* block = nullptr;
    if (capacity >= kLarge) {
        BlockCache& c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        size_t best = c.blocks.size();
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            size_t cap = c.blocks[i].first;
            if (cap >= capacity && cap - capacity <= capacity / 4 && (best == c.blocks.size() || cap < c.blocks[best].first))
                best = i;
        }
        if (best < c.blocks.size()) {
            capacity = c.blocks[best].first;
            block = c.blocks[best].second;
            c.bytes -= capacity;
            c.blocks.erase(c.blocks.begin() + (long) best);
        }
    }
    if (!block) block = fresh_block(capacity);
    std::memcpy(block, &capacity, sizeof capacity);
    return static_cast<char*>(block) + kHeader;
}

CacheHold::CacheHold() {
    BlockCache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    ++c.holds;
}

CacheHold::~CacheHold() {
    BlockCache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    if (--c.holds == 0) trim_locked(c, kCacheBytes);
}

void keep_cached_at_most(size_t bytes) {
    BlockCache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    // `bytes` counts what the blocks hold, not their headers.
    while (!c.blocks.empty() && c.bytes > bytes + kHeader * c.blocks.size()) {
        c.bytes -= c.blocks.front().first;
        std::free(c.blocks.front().second);
        c.blocks.erase(c.blocks.begin());
    }
}

void release(void* p) {
    if (!p) return;
    void* block = static_cast<char*>(p) - kHeader;
    size_t capacity;
    std::memcpy(&capacity, block, sizeof capacity);
    if (capacity >= kLarge) {
        BlockCache& c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        c.blocks.emplace_back(capacity, block);
        c.bytes += capacity;
        size_t limit = kCacheBytes;
        if (c.holds > 0) {
            size_t largest = 0;
            for (const auto& b : c.blocks) largest = std::max(largest, b.first);
            limit += largest;
        }
        trim_locked(c, limit);
        return;
    }
    std::free(block);
}

}  // namespace velkor::core::segments
