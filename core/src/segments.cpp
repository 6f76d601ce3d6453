#include <velkor/core/segments.h>
#include <velkor/core/colstats.h>
#include <velkor/core/parallel.h>

#include "hash.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Kernels with a four-lane form for processors that have it, chosen when
// the kernel runs.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELKOR_SEGMENTS_AVX2 1
#include <immintrin.h>
#else
#define VELKOR_SEGMENTS_AVX2 0
#endif

// Sums and products must round exactly as separate operations (no fused
// multiply-add) to give the array library's values.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace velkor::core::segments {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

double sum(const double* v, size_t n) { return colstats::pairwise_sum(v, n); }

// Weighted average as the array library's average does it: sum(a * w) /
// sum(w), or the mean when there are no weights.
double average(const double* a, const double* w, size_t m, std::vector<double>& tmp) {
    if (!w) return sum(a, m) / (double) m;
    tmp.resize(m);
    for (size_t i = 0; i < m; ++i) tmp[i] = a[i] * w[i];
    return sum(tmp.data(), m) / sum(w, m);
}

inline bool is_label(double v) { return v == 0.0 || v == 1.0; }

struct Scratch {
    std::vector<double> y, p, w, t, tmp;
    std::vector<int64_t> idx;
};

// One group: y, p and w (null: no weights) of its m rows, in row order.
void score_one(Metric metric, const double* y, const double* p, const double* w, size_t m, Scratch& s, double* out,
               uint8_t* status) {
    *status = kScored;
    *out = kNaN;
    // Non-finite targets or predictions make the scorer fail.
    for (size_t i = 0; i < m; ++i)
        if (!std::isfinite(y[i]) || !std::isfinite(p[i])) return;
    if (metric == Metric::R2 && m < 2) return;  // not defined for fewer than two rows
    if (w) {
        // Weights that are not finite, negative or all zero: the scorer decides.
        bool ok = true;
        for (size_t i = 0; i < m && ok; ++i) ok = std::isfinite(w[i]) && w[i] >= 0.0;
        if (!ok || sum(w, m) == 0.0) {
            *status = kDeferred;
            return;
        }
    }
    auto defer_unless = [&](bool labels_ok) {
        if (!labels_ok) *status = kDeferred;
        return labels_ok;
    };
    std::vector<double>& t = s.t;
    t.resize(m);
    switch (metric) {
        case Metric::MSE:
            for (size_t i = 0; i < m; ++i) {
                double d = y[i] - p[i];
                t[i] = d * d;
            }
            *out = average(t.data(), w, m, s.tmp);
            return;
        case Metric::MAE:
            for (size_t i = 0; i < m; ++i) t[i] = std::fabs(y[i] - p[i]);
            *out = average(t.data(), w, m, s.tmp);
            return;
        case Metric::R2: {
            for (size_t i = 0; i < m; ++i) {
                double d = y[i] - p[i];
                t[i] = d * d;
                if (w) t[i] = w[i] * t[i];
            }
            double num = sum(t.data(), m);
            double mean = average(y, w, m, s.tmp);
            for (size_t i = 0; i < m; ++i) {
                double d = y[i] - mean;
                t[i] = d * d;
                if (w) t[i] = w[i] * t[i];
            }
            double den = sum(t.data(), m);
            if (num == 0.0) *out = 1.0;
            else if (den == 0.0) *out = 0.0;
            else *out = 1.0 - num / den;
            return;
        }
        case Metric::ACC: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(y[i]) && is_label(p[i]);
            if (!defer_unless(ok)) return;
            for (size_t i = 0; i < m; ++i) t[i] = y[i] == p[i] ? 1.0 : 0.0;
            *out = average(t.data(), w, m, s.tmp);
            return;
        }
        case Metric::F1: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(y[i]) && is_label(p[i]);
            if (!defer_unless(ok)) return;
            // Confusion counts summed in row order, as a weighted bincount does.
            double tp = 0.0, true_sum = 0.0, pred_sum = 0.0;
            for (size_t i = 0; i < m; ++i) {
                double wi = w ? w[i] : 1.0;
                if (y[i] == 1.0) true_sum += wi;
                if (p[i] == 1.0) pred_sum += wi;
                if (y[i] == 1.0 && p[i] == 1.0) tp += wi;
            }
            double denom = 1.0 * true_sum + pred_sum;
            *out = denom == 0.0 ? 0.0 : (2.0 * tp) / denom;
            return;
        }
        case Metric::LogLoss: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(y[i]) && p[i] >= 0.0 && p[i] <= 1.0;
            if (!defer_unless(ok)) return;
            const double eps = std::numeric_limits<double>::epsilon();
            const double hi = 1.0 - eps;
            for (size_t i = 0; i < m; ++i) {
                double q = y[i] == 1.0 ? p[i] : 1.0 - p[i];
                q = std::min(std::max(q, eps), hi);
                t[i] = -std::log(q);
            }
            *out = average(t.data(), w, m, s.tmp);
            return;
        }
        case Metric::Brier: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(y[i]) && p[i] >= 0.0 && p[i] <= 1.0;
            if (!defer_unless(ok)) return;
            // Both columns of the one-hot target against (1 - p, p), halved.
            for (size_t i = 0; i < m; ++i) {
                double a = (1.0 - y[i]) - (1.0 - p[i]);
                double b = y[i] - p[i];
                t[i] = a * a + b * b;
            }
            *out = average(t.data(), w, m, s.tmp) * 0.5;
            return;
        }
        case Metric::AUC: {
            bool ok = true, pos = false, neg = false;
            for (size_t i = 0; i < m && ok; ++i) {
                ok = is_label(y[i]);
                (y[i] == 1.0 ? pos : neg) = true;
            }
            if (!defer_unless(ok)) return;
            if (!pos || !neg) return;  // one class: not defined
            // Area under the ROC curve as a rank statistic: every positive-negative
            // pair counts 1 when the positive scores higher and 1/2 on a tie.
            std::vector<int64_t>& idx = s.idx;
            idx.resize(m);
            std::iota(idx.begin(), idx.end(), 0);
            std::sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) { return p[a] < p[b]; });
            double neg_below = 0.0, area = 0.0, area_c = 0.0, pos_total = 0.0;
            for (size_t i = 0; i < m;) {
                size_t j = i;
                double pw = 0.0, nw = 0.0;
                for (; j < m && p[idx[j]] == p[idx[i]]; ++j) {
                    double wi = w ? w[idx[j]] : 1.0;
                    (y[idx[j]] == 1.0 ? pw : nw) += wi;
                }
                // Neumaier-compensated sum of the pair counts.
                double term = pw * (neg_below + 0.5 * nw);
                double t2 = area + term;
                area_c += std::fabs(area) >= std::fabs(term) ? (area - t2) + term : (term - t2) + area;
                area = t2;
                neg_below += nw;
                pos_total += pw;
                i = j;
            }
            if (pos_total == 0.0 || neg_below == 0.0) {
                *status = kDeferred;
                return;
            }
            *out = (area + area_c) / (pos_total * neg_below);
            return;
        }
    }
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

// MSE and MAE: weighted means of a term every finite pair of numbers has.
bool regression(Metric m) { return m == Metric::MSE || m == Metric::MAE; }

enum Flag : uint8_t { kNonFinite = 1, kBadWeight = 2, kBadInput = 4 };

// What makes one row's inputs unusable for an additive metric.
inline uint8_t row_flags(Metric m, double y, double p, const double* w, size_t r) {
    uint8_t f = 0;
    if (!std::isfinite(y) || !std::isfinite(p)) f |= kNonFinite;
    if (w && !(std::isfinite(w[r]) && w[r] >= 0.0)) f |= kBadWeight;
    if (m == Metric::ACC) {
        if (!is_label(y) || !is_label(p)) f |= kBadInput;
    } else if (m == Metric::LogLoss || m == Metric::Brier) {
        if (!is_label(y) || !(p >= 0.0 && p <= 1.0)) f |= kBadInput;
    }
    return f;
}

// One row's term of an additive metric, as the scorer computes it.
inline double row_term(Metric m, double y, double p) {
    switch (m) {
        case Metric::MSE: {
            double d = y - p;
            return d * d;
        }
        case Metric::MAE:
            return std::fabs(y - p);
        case Metric::ACC:
            return y == p ? 1.0 : 0.0;
        case Metric::LogLoss: {
            const double eps = std::numeric_limits<double>::epsilon();
            double q = y == 1.0 ? p : 1.0 - p;
            q = std::min(std::max(q, eps), 1.0 - eps);
            return -std::log(q);
        }
        case Metric::Brier: {
            double a = (1.0 - y) - (1.0 - p);
            double b = y - p;
            return a * a + b * b;
        }
        default:
            return 0.0;
    }
}

// The rows' values laid out group after group, each group in row order:
// additive metrics keep their terms (times the weight) and the weights,
// the others the targets, predictions and weights.
struct Collected {
    Buffer<double> a, b, c;
    std::vector<uint8_t> flags;  // per group, additive metrics only
    bool any_flag = false;       // some row of an additive metric has a flag (its group not yet known)
};

Collected make_collected(Metric m, size_t n, size_t n_groups, bool weighted) {
    Collected c;
    c.a = Buffer<double>(n);
    if (additive(m)) {
        if (weighted) c.b = Buffer<double>(n);
        c.flags.assign(n_groups, 0);
    } else {
        c.b = Buffer<double>(n);
        if (weighted) c.c = Buffer<double>(n);
    }
    return c;
}

// Row r of the input goes to position `at`, in group g.
inline void put(Metric m, Collected& c, size_t at, size_t g, size_t r, const double* y, const double* p,
                const double* w) {
    if (additive(m)) {
        c.flags[g] |= row_flags(m, y[r], p[r], w, r);
        double t = row_term(m, y[r], p[r]);
        if (w) {
            c.a[at] = t * w[r];
            c.b[at] = w[r];
        } else {
            c.a[at] = t;
        }
    } else {
        c.a[at] = y[r];
        c.b[at] = p[r];
        if (w) c.c[at] = w[r];
    }
}

// The metric of an additive group of m > 0 rows from its flags and sums:
// `total`, the sum of its terms (times the weights), and `weight_sum`;
// `weight_not_finite` when one of its weights is not finite.
void finish_sums(Metric metric, uint8_t f, size_t m, bool weighted, double total, double weight_sum,
                 bool weight_not_finite, double* out, uint8_t* status) {
    *out = kNaN;
    *status = kScored;
    if (f & kNonFinite) return;  // the scorer fails
    double scale = (double) m;
    if (weighted) {
        if ((f & kBadWeight) && !regression(metric)) {
            *status = kDeferred;
            return;
        }
        // The regression scorers weigh with the array library's average:
        // negative weights count as they are, and a weight that is not
        // finite, or weights summing to zero, give no score.
        if (weight_not_finite) return;
        scale = weight_sum;
        if (scale == 0.0) {
            if (!regression(metric)) *status = kDeferred;
            return;
        }
    }
    if (f & kBadInput) {
        *status = kDeferred;
        return;
    }
    *out = total / scale;
    if (metric == Metric::Brier) *out = *out * 0.5;
}

// The metric of the group at positions [begin, begin + m).
void finish(Metric metric, Collected& c, size_t g, size_t begin, size_t m, bool weighted, Scratch& s, double* out,
            uint8_t* status) {
    if (m == 0) {
        *out = kNaN;
        *status = kScored;
        return;
    }
    if (!additive(metric)) {
        score_one(metric, c.a.data() + begin, c.b.data() + begin, weighted ? c.c.data() + begin : nullptr, m, s, out,
                  status);
        return;
    }
    const uint8_t f = c.flags[g];
    if (f & kNonFinite) {
        finish_sums(metric, f, m, weighted, kNaN, kNaN, false, out, status);
        return;
    }
    bool weight_not_finite = false;
    if (weighted && (f & kBadWeight))
        for (size_t i = 0; i < m && !weight_not_finite; ++i) weight_not_finite = !std::isfinite(c.b.data()[begin + i]);
    finish_sums(metric, f, m, weighted, sum(c.a.data() + begin, m), weighted ? sum(c.b.data() + begin, m) : 0.0,
                weight_not_finite, out, status);
}

// ---------------------------------------------------------------------------
// Sums fed one value at a time
// ---------------------------------------------------------------------------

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
std::vector<StreamSum> segment_sums(const std::vector<int64_t>& offsets, size_t n_seg) {
    std::vector<StreamSum> out(n_seg);
    for (size_t k = 0; k < n_seg; ++k) out[k].start((size_t) (offsets[k + 1] - offsets[k]), offsets[k]);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Segment numbers
// ---------------------------------------------------------------------------

namespace {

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

// A column is read much faster when the values a few pages ahead are asked
// for while the ones at hand are worked on: left to the processor's own
// prefetching, the reads of a column wait on memory.
constexpr size_t kReadAhead = 512;  // values (4 KB)

inline void read_ahead(const double* x, size_t i, size_t end) {
    if (i + kReadAhead < end) __builtin_prefetch(x + i + kReadAhead);
}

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

// The lanes of the widest form the processor has.  The eight-lane form is
// left to the AVX-512 processors from Ice Lake on (the ones with VBMI2):
// the earlier ones lower the core's clock for a while after 512-bit
// arithmetic, which the rest of the work would pay for.
int cpu_lanes() {
    static const int lanes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                     __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx2") &&
                                     __builtin_cpu_supports("fma")
                                 ? 8
                             : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 4
                                                                                                : 2;
    return lanes;
}

std::atomic<int> g_most_lanes{-1};  // -1: as the processor allows

int lanes() {
    const int most = g_most_lanes.load(std::memory_order_relaxed);
    return most < 0 ? cpu_lanes() : std::min(most, cpu_lanes());
}

bool has_avx2() { return lanes() >= 4; }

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

void number_keys(const double* x, size_t n, size_t stride, uint64_t* keys, uint8_t* absent) {
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        absent[i] = v != v;
        if (v == 0.0) v = 0.0;  // -0.0 equals 0.0
        std::memcpy(&keys[i], &v, sizeof v);
    }
}

void assign_categories(const uint64_t* keys, const uint8_t* absent, size_t n, const uint64_t* c, size_t k,
                       int32_t missing, int32_t* seg, int64_t* counts) {
    // Open addressing: slot -> category position + 1 (0: empty).
    size_t cap = 16;
    while (cap < 2 * k) cap <<= 1;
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

void combine_cells(const int32_t* a, const int32_t* b, size_t n, int32_t len2, int32_t dropped, int32_t* cell) {
    for (size_t i = 0; i < n; ++i) cell[i] = (a[i] < 0 || b[i] < 0) ? dropped : a[i] * len2 + b[i];
}

void count_segments(const int32_t* seg, size_t n, size_t n_seg, int64_t* counts) {
    std::fill(counts, counts + n_seg, 0);
    for (size_t i = 0; i < n; ++i) ++counts[seg[i]];
}

namespace {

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

}  // namespace

namespace {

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
// order, the positions taken four rows at a time.
template <typename S, typename Place>
inline void place_in_order(const S* seg, size_t i0, size_t i1, int64_t* next, Place&& place) {
    size_t i = i0;
    for (size_t at[4]; i + 4 <= i1; i += 4) {
        next_positions4(seg, i, next, at);
        for (size_t h = 0; h < 4; ++h) place(i + h, at[h]);
    }
    for (; i < i1; ++i) place(i, (size_t) next[seg[i]]++);
}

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

// ---------------------------------------------------------------------------
// Bin edges
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Metrics
// ---------------------------------------------------------------------------

namespace {

// The terms of rows [b0, b1) of an unweighted MSE or MAE over rows in their
// own order; kNonFinite when a term is not finite (the rows then say why:
// a target or prediction that is not finite, or a term too large).
template <Metric M>
uint8_t plain_terms(const double* __restrict y, const double* __restrict p, size_t b0, size_t b1,
                    double* __restrict a) {
    bool finite = true;
    for (size_t j = b0; j < b1; ++j) {
        double t = row_term(M, y[j], p[j]);
        finite &= t <= std::numeric_limits<double>::max();
        a[j] = t;
    }
    return finite ? 0 : kNonFinite;
}

}  // namespace

void score_groups(Metric metric, const double* y, const double* p, const double* w, const int64_t* order,
                  const int64_t* offsets, size_t n_groups, double* out, uint8_t* status) {
    const size_t first = (size_t) offsets[0], total = (size_t) offsets[n_groups] - first;
    Collected c = make_collected(metric, total, n_groups, w != nullptr);
    if (n_groups == 1 && additive(metric)) {
        // One large group (a whole part): its rows are gathered block by block
        // on the call's workers, the flags of the blocks joined afterwards.
        const Blocks blocks(total, kRowGrain);
        std::vector<uint8_t> flags(std::max<size_t>(blocks.count(), 1), 0);
        const bool plain = !order && !w && regression(metric);
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            if (plain) {
                flags[b] = metric == Metric::MSE ? plain_terms<Metric::MSE>(y + first, p + first, b0, b1, c.a.data())
                                                 : plain_terms<Metric::MAE>(y + first, p + first, b0, b1, c.a.data());
                return;
            }
            uint8_t f = 0;
            for (size_t j = b0; j < b1; ++j) {
                size_t r = order ? (size_t) order[first + j] : first + j;
                f |= row_flags(metric, y[r], p[r], w, r);
                double t = row_term(metric, y[r], p[r]);
                if (w) {
                    c.a[j] = t * w[r];
                    c.b[j] = w[r];
                } else {
                    c.a[j] = t;
                }
            }
            flags[b] = f;
        });
        for (uint8_t f : flags) c.flags[0] |= f;
        if (plain && c.flags[0]) {
            c.flags[0] = 0;
            for (size_t j = first; j < first + total; ++j) c.flags[0] |= row_flags(metric, y[j], p[j], nullptr, j);
        }
    } else {
        for (size_t g = 0; g < n_groups; ++g)
            for (int64_t j = offsets[g]; j < offsets[g + 1]; ++j)
                put(metric, c, (size_t) j - first, g, order ? (size_t) order[j] : (size_t) j, y, p, w);
    }
    Scratch s;
    for (size_t g = 0; g < n_groups; ++g)
        finish(metric, c, g, (size_t) offsets[g] - first, (size_t) (offsets[g + 1] - offsets[g]), w != nullptr, s,
               &out[g], &status[g]);
}

namespace {

// The scatter of the rows of an additive metric, its term inlined; the flags
// of all rows are gathered in one value, and per segment only when a row has
// one (then found again from the segment's rows).
template <Metric M, typename S, typename I>
uint8_t scatter_terms(const S* __restrict seg, size_t i0, size_t i1, int64_t* __restrict next,
                      I* __restrict order, const double* __restrict y, const double* __restrict p,
                      const double* __restrict w, Collected& c) {
    uint8_t any = 0;
    double* __restrict a = c.a.data();
    double* __restrict b = c.b.data();
    if (!w && (M == Metric::MSE || M == Metric::MAE)) {
        // A target or prediction that is not finite makes the term not finite.
        bool finite = true;
        auto place = [&](size_t i, size_t at) {
            order[at] = (I) i;
            double t = row_term(M, y[i], p[i]);
            finite &= t <= std::numeric_limits<double>::max();
            a[at] = t;
        };
        place_in_order(seg, i0, i1, next, place);
        return finite ? 0 : kNonFinite;
    }
    auto place = [&](size_t i, size_t at) {
        order[at] = (I) i;
        double t = row_term(M, y[i], p[i]);
        any |= row_flags(M, y[i], p[i], w, i);
        if (w) {
            a[at] = t * w[i];
            b[at] = w[i];
        } else {
            a[at] = t;
        }
    };
    place_in_order(seg, i0, i1, next, place);
    return any;
}

// The scatter of the rows of an additive metric whose terms were taken
// already (`t`: term times weight, `w`: the weights or null).
template <typename S, typename I>
void scatter_known(const S* __restrict seg, size_t i0, size_t i1, int64_t* __restrict next,
                   I* __restrict order, const double* __restrict t, const double* __restrict w, Collected& c) {
    double* __restrict a = c.a.data();
    if (!w) {
        place_in_order(seg, i0, i1, next, [&](size_t i, size_t at) {
            order[at] = (I) i;
            a[at] = t[i];
        });
        return;
    }
    double* __restrict b = c.b.data();
    place_in_order(seg, i0, i1, next, [&](size_t i, size_t at) {
        order[at] = (I) i;
        a[at] = t[i];
        b[at] = w[i];
    });
}

}  // namespace

namespace {

// The rows of every segment placed in order with their metric terms.
template <typename S, typename I>
void place_and_collect(Metric metric, const S* seg, const Blocks& blocks, size_t n_seg, std::vector<int64_t>& next,
                       I* order, const double* y, const double* p, const double* w, Collected& c,
                       const RowTerms* known) {
    if (known) {
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            scatter_known(seg, b0, b1, next.data() + b * n_seg, order, known->terms.data(), w, c);
        });
        c.any_flag = known->any_flag;
    } else if (additive(metric)) {
        std::vector<uint8_t> block_any(std::max<size_t>(blocks.count(), 1), 0);
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            int64_t* at = next.data() + b * n_seg;
            uint8_t& any = block_any[b];
            switch (metric) {
                case Metric::MSE: any = scatter_terms<Metric::MSE>(seg, b0, b1, at, order, y, p, w, c); break;
                case Metric::MAE: any = scatter_terms<Metric::MAE>(seg, b0, b1, at, order, y, p, w, c); break;
                case Metric::ACC: any = scatter_terms<Metric::ACC>(seg, b0, b1, at, order, y, p, w, c); break;
                case Metric::LogLoss: any = scatter_terms<Metric::LogLoss>(seg, b0, b1, at, order, y, p, w, c); break;
                default: any = scatter_terms<Metric::Brier>(seg, b0, b1, at, order, y, p, w, c); break;
            }
        });
        for (uint8_t f : block_any) c.any_flag |= f != 0;
    } else {
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            place_in_order(seg, b0, b1, next.data() + b * n_seg, [&](size_t i, size_t pos) {
                order[pos] = (I) i;
                put(metric, c, pos, (size_t) seg[i], i, y, p, w);
            });
        });
    }
}

}  // namespace

namespace {

// One pass over the rows in row order: every row placed with its segment's
// rows, its term (times its weight) and its weight kept in its segment's
// rings, and the leaves they complete summed every kCheckEvery rows.  The
// flags of all rows are gathered in one value, as scatter_terms does.
template <Metric M, typename S, typename I>
uint8_t stream_terms(const S* __restrict seg, size_t n, size_t n_seg, int64_t* __restrict next,
                     I* __restrict order, const double* __restrict y, const double* __restrict p,
                     const double* __restrict w, double* __restrict rings, double* __restrict weight_rings,
                     StreamSum* terms, StreamSum* weights) {
    const bool plain = !w && (M == Metric::MSE || M == Metric::MAE);
    bool finite = true;
    uint8_t any = 0;
    // Where each segment's current leaf ends: its sums are due once the
    // segment's rows reach it.
    std::vector<int64_t> due(n_seg);
    std::vector<double*> ring(n_seg), weight_ring(n_seg);
    for (size_t k = 0; k < n_seg; ++k) {
        due[k] = terms[k].due();
        ring[k] = rings + k * kPitch;
        weight_ring[k] = w ? weight_rings + k * kPitch : nullptr;
    }
    double* const* __restrict rk = ring.data();
    double* const* __restrict wk = weight_ring.data();
    for (size_t b0 = 0; b0 < n; b0 += kCheckEvery) {
        const size_t b1 = std::min(n, b0 + kCheckEvery);
        if (plain) {
            auto place = [&](size_t r, size_t at) {
                const size_t k = (size_t) seg[r];
                order[at] = (I) r;
                const double t = row_term(M, y[r], p[r]);
                finite &= t <= std::numeric_limits<double>::max();
                rk[k][at & (kRing - 1)] = t;
            };
            place_in_order(seg, b0, b1, next, place);
        } else {
            auto place = [&](size_t r, size_t at) {
                const size_t k = (size_t) seg[r];
                order[at] = (I) r;
                const double t = row_term(M, y[r], p[r]);
                any |= row_flags(M, y[r], p[r], w, r);
                if (w) {
                    rk[k][at & (kRing - 1)] = t * w[r];
                    wk[k][at & (kRing - 1)] = w[r];
                } else {
                    rk[k][at & (kRing - 1)] = t;
                }
            };
            place_in_order(seg, b0, b1, next, place);
        }
        for (size_t k = 0; k < n_seg; ++k) {
            if (next[k] < due[k]) continue;
            terms[k].flush(ring[k], next[k]);
            if (w) weights[k].flush(weight_ring[k], next[k]);
            due[k] = terms[k].due();
        }
    }
    if (plain) return finite ? 0 : kNonFinite;
    return any;
}

template <typename S, typename I>
uint8_t stream_all(Metric metric, const S* seg, size_t n, size_t n_seg, int64_t* next, I* order,
                   const double* y, const double* p, const double* w, double* rings, double* weight_rings,
                   StreamSum* terms, StreamSum* weights) {
#define VELKOR_STREAM(M) stream_terms<M>(seg, n, n_seg, next, order, y, p, w, rings, weight_rings, terms, weights)
    switch (metric) {
        case Metric::MSE: return VELKOR_STREAM(Metric::MSE);
        case Metric::MAE: return VELKOR_STREAM(Metric::MAE);
        case Metric::ACC: return VELKOR_STREAM(Metric::ACC);
        case Metric::LogLoss: return VELKOR_STREAM(Metric::LogLoss);
        default: return VELKOR_STREAM(Metric::Brier);
    }
#undef VELKOR_STREAM
}

// group_and_score of an additive metric with `stream_sums`: the segments'
// sums are taken as the rows are placed, so that no term is stored.
template <typename S>
void group_and_stream(Metric metric, const S* seg, size_t n, size_t n_seg, const double* y, const double* p,
                      const double* w, double* out, uint8_t* status, Groups& g) {
    const bool weighted = w != nullptr;
    std::vector<StreamSum> terms = segment_sums(g.offsets, n_seg),
                           weights = weighted ? segment_sums(g.offsets, n_seg) : std::vector<StreamSum>();
    std::vector<double> rings(n_seg * kPitch), weight_rings(weighted ? n_seg * kPitch : 0);
    std::vector<int64_t> next(g.offsets.begin(), g.offsets.end() - 1);
    uint8_t any;
    if (narrow_positions(n)) {
        g.order32 = Buffer<int32_t>(n);
        any = stream_all(metric, seg, n, n_seg, next.data(), g.order32.data(), y, p, w, rings.data(),
                         weight_rings.data(), terms.data(), weights.data());
    } else {
        g.order64 = Buffer<int64_t>(n);
        any = stream_all(metric, seg, n, n_seg, next.data(), g.order64.data(), y, p, w, rings.data(),
                         weight_rings.data(), terms.data(), weights.data());
    }
    for (size_t k = 0; k < n_seg; ++k) {
        const size_t m = (size_t) (g.offsets[k + 1] - g.offsets[k]);
        if (m == 0) {
            out[k] = kNaN;
            status[k] = kScored;
            continue;
        }
        // A row with a flag: its segment's flags are found again from its rows.
        uint8_t f = 0;
        bool weight_not_finite = false;
        if (any)
            for (int64_t j = g.offsets[k]; j < g.offsets[k + 1]; ++j) {
                const size_t r = (size_t) g.row((size_t) j);
                f |= row_flags(metric, y[r], p[r], w, r);
                weight_not_finite |= weighted && !std::isfinite(w[r]);
            }
        finish_sums(metric, f, m, weighted, terms[k].total(), weighted ? weights[k].total() : 0.0, weight_not_finite,
                    &out[k], &status[k]);
    }
}

}  // namespace

namespace {

// group_and_score of an unweighted additive metric whose row terms were taken
// already, on the calling thread: the rows move into segment order with their
// terms, and each segment's leaves are summed as soon as they are complete,
// while their values are still at hand.
template <typename S, typename I>
void place_known_sums(const S* seg, size_t n, size_t n_seg, const double* t, I* order, double* a,
                      int64_t* next, StreamSum* sums) {
    constexpr size_t kChunk = 1024;  // rows placed between looks at the segments' leaves
    std::vector<int64_t> due(n_seg);
    for (size_t k = 0; k < n_seg; ++k) due[k] = sums[k].due();
    for (size_t b0 = 0; b0 < n; b0 += kChunk) {
        const size_t b1 = std::min(n, b0 + kChunk);
        place_in_order(seg, b0, b1, next, [&](size_t i, size_t at) {
            order[at] = (I) i;
            a[at] = t[i];
        });
        for (size_t k = 0; k < n_seg; ++k) {
            if (next[k] < due[k]) continue;
            sums[k].flush_placed(a, next[k]);
            due[k] = sums[k].due();
        }
    }
}

template <typename S>
void place_known_and_sum(Metric metric, const S* seg, size_t n, size_t n_seg, const RowTerms& known,
                         const double* y, const double* p, double* out, uint8_t* status, Groups& g) {
    std::vector<StreamSum> sums = segment_sums(g.offsets, n_seg);
    Buffer<double> a(n);
    std::vector<int64_t> next(g.offsets.begin(), g.offsets.end() - 1);
    if (narrow_positions(n)) {
        g.order32 = Buffer<int32_t>(n);
        place_known_sums(seg, n, n_seg, known.terms.data(), g.order32.data(), a.data(), next.data(), sums.data());
    } else {
        g.order64 = Buffer<int64_t>(n);
        place_known_sums(seg, n, n_seg, known.terms.data(), g.order64.data(), a.data(), next.data(), sums.data());
    }
    for (size_t k = 0; k < n_seg; ++k) {
        const size_t m = (size_t) (g.offsets[k + 1] - g.offsets[k]);
        if (m == 0) {
            out[k] = kNaN;
            status[k] = kScored;
            continue;
        }
        // A row with a flag: its segment's flags are found again from its rows.
        uint8_t f = 0;
        if (known.any_flag)
            for (int64_t j = g.offsets[k]; j < g.offsets[k + 1]; ++j) {
                const size_t r = (size_t) g.row((size_t) j);
                f |= row_flags(metric, y[r], p[r], nullptr, r);
            }
        finish_sums(metric, f, m, false, sums[k].total(), 0.0, false, &out[k], &status[k]);
    }
}

}  // namespace

bool additive(Metric m) {
    return m == Metric::MSE || m == Metric::MAE || m == Metric::ACC || m == Metric::LogLoss || m == Metric::Brier;
}

RowTerms row_terms(Metric metric, const double* y, const double* p, const double* w, size_t n) {
    RowTerms r;
    if (!additive(metric)) return r;
    r.terms = Buffer<double>(n);
    double* __restrict t = r.terms.data();
    const Blocks blocks(n, kRowGrain);
    std::vector<uint8_t> block_any(std::max<size_t>(blocks.count(), 1), 0);
    const bool plain = !w && regression(metric);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
        uint8_t any = 0;
        bool finite = true;
        for (size_t i = b0; i < b1; ++i) {
            // As the scatter of the rows takes them: a term that is not
            // finite stands for a target or prediction that is not.
            const double v = row_term(metric, y[i], p[i]);
            if (plain) {
                finite &= v <= std::numeric_limits<double>::max();
                t[i] = v;
            } else {
                any |= row_flags(metric, y[i], p[i], w, i);
                t[i] = w ? v * w[i] : v;
            }
        }
        block_any[b] = any | (finite ? 0 : kNonFinite);
    });
    for (uint8_t f : block_any) r.any_flag |= f != 0;
    return r;
}

void score_all_rows(Metric metric, const RowTerms& terms, const double* y, const double* p, const double* w, size_t n,
                    double* out, uint8_t* status) {
    if (n == 0) {
        *out = kNaN;
        *status = kScored;
        return;
    }
    // The rows' flags, found again from the rows when the terms saw one.
    uint8_t f = 0;
    if (terms.any_flag)
        for (size_t j = 0; j < n; ++j) f |= row_flags(metric, y[j], p[j], w, j);
    if (f & kNonFinite) {
        finish_sums(metric, f, n, w != nullptr, kNaN, kNaN, false, out, status);
        return;
    }
    bool weight_not_finite = false;
    if (w && (f & kBadWeight))
        for (size_t j = 0; j < n && !weight_not_finite; ++j) weight_not_finite = !std::isfinite(w[j]);
    finish_sums(metric, f, n, w != nullptr, sum(terms.terms.data(), n), w ? sum(w, n) : 0.0, weight_not_finite, out,
                status);
}

namespace {

template <typename S>
Groups group_and_score_as(Metric metric, const S* seg, size_t n, size_t n_seg, const double* y, const double* p,
                          const double* w, double* out, uint8_t* status, const int64_t* counts,
                          const BlockCounts* per_block, bool stream_sums, const RowTerms* terms) {
    Groups g;
    g.offsets = offsets_of(seg, n, n_seg, counts);
    if (stream_sums && additive(metric) && n_seg <= kMaxStreamedSegments) {
        group_and_stream(metric, seg, n, n_seg, y, p, w, out, status, g);
        return g;
    }
    const RowTerms* known = terms && additive(metric) && terms->terms.size() == n ? terms : nullptr;
    const bool weighted = w != nullptr;
    if (known && !weighted && n_seg <= kMaxStreamedSegments && planned_workers(Blocks(n, kRowGrain).count()) <= 1) {
        place_known_and_sum(metric, seg, n, n_seg, *known, y, p, out, status, g);
        return g;
    }
    // The rows' values move into segment order together with their positions,
    // block by block on the call's workers.
    Collected c = make_collected(metric, n, n_seg, weighted);
    const Blocks blocks(n, kRowGrain);
    std::vector<int64_t> next = block_starts(seg, blocks, n_seg, g.offsets, per_block);
    if (narrow_positions(n)) {
        g.order32 = Buffer<int32_t>(n);
        place_and_collect(metric, seg, blocks, n_seg, next, g.order32.data(), y, p, w, c, known);
    } else {
        g.order64 = Buffer<int64_t>(n);
        place_and_collect(metric, seg, blocks, n_seg, next, g.order64.data(), y, p, w, c, known);
    }
    // A row whose term is not finite, or whose weight is not usable: the
    // segments holding such rows are found again from their rows.
    if (additive(metric) && c.any_flag)
        for (size_t k = 0; k < n_seg; ++k)
            for (int64_t j = g.offsets[k]; j < g.offsets[k + 1]; ++j) {
                size_t r = (size_t) g.row((size_t) j);
                c.flags[k] |= row_flags(metric, y[r], p[r], w, r);
            }
    // Every segment is summed over its own rows, in row order: the same value
    // whichever worker takes it.
    parallel_for(n_seg, [&](size_t k) {
        Scratch scratch;
        finish(metric, c, k, (size_t) g.offsets[k], (size_t) (g.offsets[k + 1] - g.offsets[k]), weighted, scratch,
               &out[k], &status[k]);
    }, n >= kRowGrain ? 0 : 1);
    return g;
}

}  // namespace

Groups group_and_score(Metric metric, const int32_t* seg, size_t n, size_t n_seg, const double* y, const double* p,
                       const double* w, double* out, uint8_t* status, const int64_t* counts,
                       const BlockCounts* per_block, bool stream_sums, const RowTerms* terms) {
    return group_and_score_as(metric, seg, n, n_seg, y, p, w, out, status, counts, per_block, stream_sums, terms);
}

Groups group_and_score(Metric metric, const uint8_t* seg, size_t n, size_t n_seg, const double* y, const double* p,
                       const double* w, double* out, uint8_t* status, const int64_t* counts,
                       const BlockCounts* per_block, bool stream_sums, const RowTerms* terms) {
    if (n_seg > 256) throw std::invalid_argument("segment numbers of one byte make at most 256 segments");
    return group_and_score_as(metric, seg, n, n_seg, y, p, w, out, status, counts, per_block, stream_sums, terms);
}

}  // namespace velkor::core::segments
