#include <velkor/core/colstats.h>

#include "hash.h"

#include <velkor/core/charts.h>
#include <velkor/core/parallel.h>
#include <velkor/core/segments.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

// Sums and products must round exactly as separate operations (no fused
// multiply-add) to give the array library's values.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace velkor::core::colstats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Texts live in separate heap blocks: walking a column fetches the ones a
// few positions ahead into the cache.
constexpr size_t kAhead = 16;
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void) p;
#endif
}

inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline double double_of(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Bits of a double under the equality used for distinct values: one NaN,
// -0.0 folded into 0.0.
inline uint64_t key_of(double v) {
    if (v != v) return 0x7ff8000000000000ULL;
    if (v == 0.0) return 0;
    return bits_of(v);
}

size_t table_capacity(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    return cap;
}

// Dense ids for 64-bit keys, in order of first insertion; open addressing.
class KeyIds {
public:
    // presize: room for `expected` keys from the start (else the table grows).
    explicit KeyIds(size_t expected = 8, bool presize = false) {
        reset(table_capacity(presize ? expected : std::min<size_t>(expected, 1 << 12)));
    }

    // The id of `key`, a new one (== size() before the call) when unseen.
    size_t id(uint64_t key) {
        if (key == kEmpty) {
            if (empty_key_id_ == kNone) empty_key_id_ = count_++;
            return empty_key_id_;
        }
        size_t i = mix64(key) & mask_;
        for (;;) {
            Slot& s = slots_[i];
            if (s.key == key) return s.id;
            if (s.key == kEmpty) {
                s.key = key;
                s.id = count_++;
                if (++used_ * 2 > slots_.size()) grow();
                return count_ - 1;
            }
            i = (i + 1) & mask_;
        }
    }
    size_t size() const { return count_; }

private:
    static constexpr uint64_t kEmpty = ~0ULL;
    static constexpr size_t kNone = ~(size_t) 0;
    struct Slot {
        uint64_t key;
        size_t id;
    };
    void reset(size_t cap) {
        slots_.assign(cap, Slot{kEmpty, 0});
        mask_ = cap - 1;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        reset(old.size() * 2);
        for (const Slot& s : old) {
            if (s.key == kEmpty) continue;
            size_t i = mix64(s.key) & mask_;
            while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0, used_ = 0, count_ = 0;
    size_t empty_key_id_ = kNone;
};

// Set of 64-bit keys sized for `expected` distinct keys up front.
class KeySet {
public:
    explicit KeySet(size_t expected) { reset(expected); }
    // Empty again, sized for `expected` keys (the memory already held is reused).
    void reset(size_t expected) {
        size_t cap = table_capacity(expected);
        slots_.assign(cap, kEmpty);
        mask_ = cap - 1;
        used_ = 0;
        has_empty_key_ = false;
    }
    void insert(uint64_t key) {
        if (key == kEmpty) {
            has_empty_key_ = true;
            return;
        }
        size_t i = mix64(key) & mask_;
        for (;;) {
            uint64_t s = slots_[i];
            if (s == key) return;
            if (s == kEmpty) {
                slots_[i] = key;
                if (++used_ * 2 > slots_.size()) grow();
                return;
            }
            i = (i + 1) & mask_;
        }
    }
    size_t size() const { return used_ + (has_empty_key_ ? 1 : 0); }
    bool contains(uint64_t key) const {
        if (key == kEmpty) return has_empty_key_;
        size_t i = mix64(key) & mask_;
        for (;;) {
            uint64_t s = slots_[i];
            if (s == key) return true;
            if (s == kEmpty) return false;
            i = (i + 1) & mask_;
        }
    }

private:
    static constexpr uint64_t kEmpty = ~0ULL;
    void grow() {
        std::vector<uint64_t> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, kEmpty);
        mask_ = slots_.size() - 1;
        for (uint64_t k : old) {
            if (k == kEmpty) continue;
            size_t i = mix64(k) & mask_;
            while (slots_[i] != kEmpty) i = (i + 1) & mask_;
            slots_[i] = k;
        }
    }
    std::vector<uint64_t> slots_;
    size_t mask_ = 0, used_ = 0;
    bool has_empty_key_ = false;
};

// ---------------------------------------------------------------------------
// Pairwise summation as np.add.reduce does it (8 accumulators in blocks of at
// most 128 values, halves split at multiples of 8).
// ---------------------------------------------------------------------------

// The summation of a block of at most 128 values.
constexpr size_t kPairwiseBlock = 128;

template <typename F>
double pairwise_block(const double* a, size_t n, const F& f) {
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) res += f(a[i]);
        return res;
    }
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = f(a[j]);
    size_t i = 8;
    for (; i < n - (n % 8); i += 8)
        for (int j = 0; j < 8; ++j) r[j] += f(a[i + j]);
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += f(a[i]);
    return res;
}

template <typename F>
double pairwise(const double* a, size_t n, const F& f) {
    if (n <= kPairwiseBlock) return pairwise_block(a, n, f);
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2, f) + pairwise(a + n2, n - n2, f);
}

// The same summation of n values that `next` hands out in order, block by
// block (`next(buffer, m)` writes the next m values), without the values
// being stored together anywhere; every block, once summed, is also given to
// `seen(buffer, m)`.
template <typename F, typename Next, typename Seen>
double pairwise_stream(size_t n, const F& f, Next& next, Seen& seen) {
    if (n <= kPairwiseBlock) {
        double block[kPairwiseBlock];
        next(block, n);
        const double res = pairwise_block(block, n, f);
        seen(block, n);
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    const double left = pairwise_stream(n2, f, next, seen);
    return left + pairwise_stream(n - n2, f, next, seen);
}

struct Identity {
    double operator()(double v) const { return v; }
};

struct SquaredDeviation {
    double mean;
    double operator()(double v) const {
        double d = v - mean;
        return d * d;
    }
};

inline double lerp(double a, double b, double t) {
    double diff = b - a;
    if (t >= 0.5) return b - diff * (1.0 - t);
    return a + diff * t;
}

// ---------------------------------------------------------------------------
// Text hashing
// ---------------------------------------------------------------------------

inline uint64_t hash_text(const Text& t) {
    const unsigned char* p = static_cast<const unsigned char*>(t.data);
    size_t len = (size_t) t.length * t.width;
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ (len * 0xC2B2AE3D27D4EB4FULL) ^ t.width;
    while (len >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ (w * 0x9FB21C651E98DF25ULL)) * 0xC2B2AE3D27D4EB4FULL;
        h ^= h >> 29;
        p += 8;
        len -= 8;
    }
    if (len) {
        uint64_t w = 0;
        std::memcpy(&w, p, len);
        h = (h ^ (w * 0x9FB21C651E98DF25ULL)) * 0xC2B2AE3D27D4EB4FULL;
    }
    return mix64(h);
}

inline uint32_t code_point(const Text& t, size_t i) {
    switch (t.width) {
        case 1: return static_cast<const uint8_t*>(t.data)[i];
        case 2: return static_cast<const uint16_t*>(t.data)[i];
        default: return static_cast<const uint32_t*>(t.data)[i];
    }
}

template <typename T, typename KeyFn, typename LessFn>
Counts count_keys(const T* x, size_t n, KeyFn key_fn, LessFn less, bool (*skip)(T)) {
    KeyIds ids(n);
    Counts c;
    for (size_t i = 0; i < n; ++i) {
        if (skip && skip(x[i])) continue;
        size_t id = ids.id(key_fn(x[i]));
        if (id == c.first.size()) {
            c.first.push_back(i);
            c.count.push_back(0);
        }
        ++c.count[id];
    }
    std::vector<size_t> order(c.first.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(x[c.first[a]], x[c.first[b]]); });
    Counts sorted;
    sorted.first.reserve(order.size());
    sorted.count.reserve(order.size());
    for (size_t k : order) {
        sorted.first.push_back(c.first[k]);
        sorted.count.push_back(c.count[k]);
    }
    return sorted;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cell masks
// ---------------------------------------------------------------------------

void flag_nan(const double* x, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = x[i] != x[i];
}

void flag_inf(const double* x, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = std::isinf(x[i]);
}

void flag_equal(const int64_t* x, size_t n, int64_t value, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = x[i] == value;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

double pairwise_sum(const double* x, size_t n) { return 0.0 + pairwise(x, n, Identity{}); }

double pairwise_partial(const double* x, size_t n) { return pairwise(x, n, Identity{}); }

double pairwise_sum_squared_differences(const double* a, const double* b, size_t n) {
    // The differences are handed out a leaf at a time, in order.
    size_t at = 0;
    auto next = [&](double* out, size_t m) {
        for (size_t i = 0; i < m; ++i, ++at) {
            const double e = a[at] - b[at];
            out[i] = e * e;
        }
    };
    auto nothing = [](const double*, size_t) {};
    return 0.0 + pairwise_stream(n, Identity{}, next, nothing);
}

void mean_std(const double* x, size_t n, double* mean, double* std) {
    if (n == 0) {
        *mean = *std = kNaN;
        return;
    }
    double m = pairwise_sum(x, n) / (double) n;
    double ss = 0.0 + pairwise(x, n, SquaredDeviation{m});
    *mean = m;
    *std = std::sqrt(ss / (double) n);
}

namespace {

// Put the order statistics at the sorted positions first..last (ascending,
// all within [0, n)) in place, from left to right: each selection leaves
// nothing greater before its position, so the next works on the rest.  A
// position at the start of the rest or at the very end is a minimum or
// maximum search.
void select_order_statistics(double* x, size_t n, const size_t* first, const size_t* last) {
    size_t lo = 0;
    for (const size_t* p = first; p != last; ++p) {
        size_t idx = *p;
        if (idx == lo)
            std::iter_swap(x + lo, std::min_element(x + lo, x + n));
        else if (idx == n - 1)
            std::iter_swap(x + idx, std::max_element(x + lo, x + n));
        else
            std::nth_element(x + lo, x + idx, x + n);
        lo = idx + 1;
    }
}

}  // namespace

namespace {

// np.quantile of x (no NaN, n > 0) by selection; x is reordered and the
// selected sorted positions are returned (ascending).
std::vector<size_t> select_quantiles(double* x, size_t n, const double* q, size_t nq, double* out) {
    // Neighbouring positions of each level and its interpolation weight, as
    // the array library derives them (a level at or past the last position
    // takes the last value, its weight counted from position -1).
    std::vector<size_t> prev(nq), next(nq), wanted;
    std::vector<double> gamma(nq);
    const double last = (double) (n - 1);
    for (size_t k = 0; k < nq; ++k) {
        double h = last * q[k];
        if (h >= last) {
            prev[k] = next[k] = n - 1;
            gamma[k] = h - (-1.0);
        } else {
            double f = std::floor(h);
            prev[k] = (size_t) f;
            next[k] = prev[k] + 1;
            gamma[k] = h - f;
        }
        wanted.push_back(prev[k]);
        wanted.push_back(next[k]);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    select_order_statistics(x, n, wanted.data(), wanted.data() + wanted.size());
    for (size_t k = 0; k < nq; ++k) out[k] = lerp(x[prev[k]], x[next[k]], gamma[k]);
    return wanted;
}

}  // namespace

void quantiles(double* x, size_t n, const double* q, size_t nq, double* out) {
    if (n == 0 || std::any_of(x, x + n, [](double v) { return v != v; })) {
        std::fill(out, out + nq, kNaN);
        return;
    }
    select_quantiles(x, n, q, nq, out);
}

namespace {

// Below this many keys a single table of distinct keys stays in the cache.
constexpr size_t kSpread = 1 << 16;

// A long input of at most this many distinct keys is counted in one table
// as it is read (64 KB, in a core's own cache).
constexpr size_t kFewKeys = 1 << 12;

// Number of distinct keys key(i) (i in [0, n) where key(i, &k) is true).
// Large inputs are counted in one small table while they hold few distinct
// keys; past kFewKeys they are first spread by the top byte of their hash
// into 256 parts held in `scratch`: equal keys fall in one part, and each
// part is counted in a table that fits the cache.
template <typename KeyFn>
size_t distinct_keys(size_t n, KeyFn key, std::vector<uint64_t>& scratch) {
    if (n < kSpread) {
        KeySet set(n);
        for (size_t i = 0; i < n; ++i) {
            uint64_t k;
            if (key(i, &k)) set.insert(k);
        }
        return set.size();
    }
    {
        KeySet few(kFewKeys);
        for (size_t i = 0; i < n && few.size() <= kFewKeys; ++i) {
            uint64_t k;
            if (key(i, &k)) few.insert(k);
        }
        if (few.size() <= kFewKeys) return few.size();
    }
    size_t offset[257] = {0};
    for (size_t i = 0; i < n; ++i) {
        uint64_t k;
        if (key(i, &k)) ++offset[(mix64(k) >> 56) + 1];
    }
    for (size_t b = 0; b < 256; ++b) offset[b + 1] += offset[b];
    if (scratch.size() < offset[256]) scratch.resize(offset[256]);
    size_t at[256];
    std::copy(offset, offset + 256, at);
    for (size_t i = 0; i < n; ++i) {
        uint64_t k;
        if (key(i, &k)) scratch[at[mix64(k) >> 56]++] = k;
    }
    size_t largest = 0;
    for (size_t b = 0; b < 256; ++b) largest = std::max(largest, offset[b + 1] - offset[b]);
    KeySet set(largest);
    size_t total = 0;
    for (size_t b = 0; b < 256; ++b) {
        if (offset[b + 1] == offset[b]) continue;
        set.reset(offset[b + 1] - offset[b]);
        for (size_t i = offset[b]; i < offset[b + 1]; ++i) set.insert(scratch[i]);
        total += set.size();
    }
    return total;
}

template <typename KeyFn>
size_t distinct_keys(size_t n, KeyFn key) {
    std::vector<uint64_t> scratch;
    return distinct_keys(n, key, scratch);
}

}  // namespace

size_t count_distinct(const double* x, size_t n) {
    return distinct_keys(n, [x](size_t i, uint64_t* k) {
        *k = key_of(x[i]);
        return true;
    });
}

namespace {

template <typename KeyFn>
bool at_most_distinct_keys(size_t n, size_t limit, KeyFn key) {
    KeySet set(std::min<size_t>(limit + 1, 1 << 12));
    for (size_t i = 0; i < n; ++i) {
        set.insert(key(i));
        if (set.size() > limit) return false;
    }
    return true;
}

}  // namespace

bool at_most_distinct(const double* x, size_t n, size_t limit) {
    return at_most_distinct_keys(n, limit, [x](size_t i) { return key_of(x[i]); });
}

bool at_most_distinct(const int64_t* x, size_t n, size_t limit) {
    return at_most_distinct_keys(n, limit, [x](size_t i) { return (uint64_t) x[i]; });
}

size_t count_distinct(const int64_t* x, size_t n, bool skip_value, int64_t skip) {
    return distinct_keys(n, [=](size_t i, uint64_t* k) {
        *k = (uint64_t) x[i];
        return !(skip_value && x[i] == skip);
    });
}

namespace {

// Unsigned key in the order of the numbers (not NaN), -0.0 taken as 0.0.
inline uint64_t order_key(double v) {
    const uint64_t b = bits_of(v == 0.0 ? 0.0 : v);
    return (b >> 63) ? ~b : (b | (1ULL << 63));
}

// The number of an order key.
inline double number_of(uint64_t k) { return double_of((k >> 63) ? (k & ~(1ULL << 63)) : ~k); }

// Quantiles (levels 0, .25, .5, .75, 1) and distinct count of n numbers
// without NaN, by value ranges: the numbers are spread over at most 2^16
// ranges of their order (one pass to count, one to place them into `w`), the
// order statistics are selected inside the few ranges that hold them, and the
// distinct values are counted range by range (equal values share a range), so
// every table stays in the cache whatever the length of the column.
// Value ranges of a column: 2^16 (measured against 2^8 to 2^12, which place
// the values into fewer streams but leave larger ranges to select and count in).
constexpr unsigned kRangeBits = 16;

// Ranges of the order keys lo..hi, at most 2^bits of them: key k falls in
// range (k - lo) >> shift.
struct KeyRanges {
    uint64_t lo = 0;
    unsigned shift = 0;
    size_t count = 1;
    KeyRanges(uint64_t lo_, uint64_t hi, unsigned bits = kRangeBits) : lo(lo_) {
        while (((hi - lo) >> shift) >= (uint64_t(1) << bits)) ++shift;
        count = (size_t) ((hi - lo) >> shift) + 1;
    }
    size_t of(double v) const { return (size_t) ((order_key(v) - lo) >> shift); }
};

// Equal widths a long column is first spread over: 2^10 (the streams its
// values are placed into stay few enough for the cache; measured against 2^8
// and 2^12).
constexpr unsigned kValueRangeBits = 10;

// Ranges of equal width between the smallest and the largest number, lo and
// hi (finite, their difference too): number v falls in range
// floor((v - lo) * scale), at most the last one, which keeps the order of the
// numbers (equal numbers, -0.0 and 0.0 too, share their range).  Numbers of
// a column spread over equal widths far more evenly than over equal spans of
// their keys, which give every power of two the same room.
struct ValueRanges {
    double lo = 0, scale = 0;
    size_t count = 1;
    ValueRanges(double lo_, double hi, unsigned bits = kRangeBits) : lo(lo_) {
        if (hi > lo) {
            count = size_t(1) << bits;
            scale = (double) count / (hi - lo);
            if (!std::isfinite(scale)) scale = 0, count = 1;
        }
    }
    size_t of(double v) const {
        const double q = (v - lo) * scale;
        return q < (double) count ? (size_t) q : count - 1;
    }
};

// Runs of at most this many values are counted in one table (of twice as
// many slots, 1 MB); longer ones are split first.  A table past a core's own
// cache still counts faster than a split: its inserts do not wait on each
// other, so their misses overlap, while a split reads and writes the run
// twice more (at ten million values, whose central ranges hold tens of
// thousands, a column took a fifth less time than with tables of 2^14 slots).
constexpr size_t kRunTable = 1 << 16;
// The parts a long run is split into, by its own range of keys.
constexpr unsigned kRunSplitBits = 10;

// Distinct values of a run of numbers (no NaN) whose equal values all lie in
// it.  A long run is spread over parts of its own range of keys (in
// `scratch[depth]`), each counted the same way; `set` and `scratch` are
// reused from run to run.
constexpr size_t kRunDepth = 4;  // splits of a run at most (a deeper part is counted in one table)

size_t distinct_in_run(const double* v, size_t m, KeySet& set, std::vector<std::vector<double>>& scratch,
                       size_t depth = 0) {
    if (m <= kRunTable || depth >= kRunDepth) {
        set.reset(m);
        for (size_t i = 0; i < m; ++i) set.insert(key_of(v[i]));
        return set.size();
    }
    uint64_t lo = ~0ULL, hi = 0;
    for (size_t i = 0; i < m; ++i) {
        const uint64_t k = order_key(v[i]);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    if (lo == hi) return 1;
    const KeyRanges r(lo, hi, kRunSplitBits);
    std::vector<size_t> offset(r.count + 1, 0);
    for (size_t i = 0; i < m; ++i) ++offset[r.of(v[i]) + 1];
    for (size_t b = 0; b < r.count; ++b) offset[b + 1] += offset[b];
    scratch.resize(kRunDepth);  // one buffer a depth, made before any is in use
    std::vector<double>& w = scratch[depth];
    if (w.size() < m) w.resize(m);
    {
        std::vector<size_t> at(offset.begin(), offset.end() - 1);
        for (size_t i = 0; i < m; ++i) w[at[r.of(v[i])]++] = v[i];
    }
    size_t unique = 0;
    for (size_t b = 0; b < r.count; ++b)
        if (offset[b + 1] > offset[b])
            unique += distinct_in_run(w.data() + offset[b], offset[b + 1] - offset[b], set, scratch, depth + 1);
    return unique;
}

// Quantiles and distinct count of the n numbers of `w`, placed range by range
// (range b holds w[offset[b]..offset[b + 1])): the order statistics are
// selected inside the few ranges that hold them, the distinct values counted
// range by range.  w is reordered inside its ranges.
// The neighbouring sorted positions of each level 0, .25, .5, .75, 1 among n
// values and its interpolation weight, as select_quantiles takes them.
void summary_positions(size_t n, size_t prev[5], size_t next[5], double gamma[5]) {
    static const double levels[5] = {0.0, 0.25, 0.5, 0.75, 1.0};
    const double last = (double) (n - 1);
    for (size_t k = 0; k < 5; ++k) {
        double h = last * levels[k];
        if (h >= last) {
            prev[k] = next[k] = n - 1;
            gamma[k] = h - (-1.0);
        } else {
            double f = std::floor(h);
            prev[k] = (size_t) f;
            next[k] = prev[k] + 1;
            gamma[k] = h - f;
        }
    }
}

void quantiles_distinct_of_ranges(double* w, const std::vector<size_t>& offset, size_t n, Summary& s) {
    const size_t ranges = offset.size() - 1;
    size_t prev[5], next[5];
    double gamma[5];
    summary_positions(n, prev, next, gamma);
    std::vector<size_t> wanted;
    for (size_t k = 0; k < 5; ++k) {
        wanted.push_back(prev[k]);
        wanted.push_back(next[k]);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // The positions in each range, selected inside it.
    for (size_t i = 0; i < wanted.size();) {
        const size_t b = (size_t) (std::upper_bound(offset.begin(), offset.end(), wanted[i]) - offset.begin()) - 1;
        size_t j = i;
        std::vector<size_t> local;
        while (j < wanted.size() && wanted[j] < offset[b + 1]) local.push_back(wanted[j++] - offset[b]);
        select_order_statistics(w + offset[b], offset[b + 1] - offset[b], local.data(), local.data() + local.size());
        i = j;
    }
    for (size_t k = 0; k < 5; ++k) s.q[k] = lerp(w[prev[k]], w[next[k]], gamma[k]);
    KeySet set(16);
    std::vector<std::vector<double>> scratch;
    size_t unique = 0;
    for (size_t b = 0; b < ranges; ++b)
        if (offset[b + 1] > offset[b]) unique += distinct_in_run(w + offset[b], offset[b + 1] - offset[b], set, scratch);
    s.unique = unique;
}

// Quantiles (levels 0, .25, .5, .75, 1) and distinct count of n numbers
// without NaN, by value ranges: the numbers are spread over at most 2^16
// ranges of their order (one pass to count, one to place them into another
// buffer), the order statistics are selected inside the few ranges that hold
// them, and the distinct values are counted range by range (equal values
// share a range), so every table stays in the cache whatever the length of
// the column.  (2^16 ranges: measured against 2^8 to 2^12, which place the
// values into fewer streams but leave larger ranges to select and count in.)
void ranged_quantiles_distinct(const double* v, size_t n, Summary& s) {
    uint64_t lo = ~0ULL, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = order_key(v[i]);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    const KeyRanges r(lo, hi);
    std::vector<size_t> offset(r.count + 1, 0);
    for (size_t i = 0; i < n; ++i) ++offset[r.of(v[i]) + 1];
    for (size_t b = 0; b < r.count; ++b) offset[b + 1] += offset[b];
    segments::Buffer<double> w(n);  // every place written below
    {
        std::vector<size_t> at(offset.begin(), offset.end() - 1);
        for (size_t i = 0; i < n; ++i) w[at[r.of(v[i])]++] = v[i];
    }
    quantiles_distinct_of_ranges(w.data(), offset, n, s);
}

// The summary of a long column read straight from its buffer, without a
// copy of the values it summarises: one pass counts them (and the missing
// and infinite ones) and takes the range of their order keys, the sum of the
// values counts them into their ranges, the sum of the squared deviations
// places them into one buffer range by range, where the quantiles and the
// distinct values are found (as ranged_quantiles_distinct does).  `next`
// hands out the summarised values in row order (see pairwise_stream);
// `reset` starts it again from the first row.
// Adds to counts[0..bins) the counts of the n numbers of `w`, placed range by
// range of `r` (range j holds w[offset[j]..offset[j + 1])), in the bins
// between the ascending edges e[0..bins], which enclose every number: a
// number's bin is the number of inner edges at or below it (the bin
// charts::add_bin_counts finds).  `r` keeps the order of the numbers, so the
// numbers of a range that holds no inner edge all share a bin (every range
// below that of an edge holds numbers below it, every range above numbers at
// or above it): only the few ranges of the edges are read.
template <typename Ranges>
void bin_counts_of_ranges(const Ranges& r, const double* w, const std::vector<size_t>& offset, const double* e,
                          size_t bins, double* counts) {
    std::vector<size_t> edge_range(bins - 1);  // ascending, as the edges are
    for (size_t b = 1; b < bins; ++b) edge_range[b - 1] = std::min(r.of(e[b]), r.count - 1);
    std::vector<uint64_t> c(bins, 0);
    size_t below = 0;  // inner edges in ranges below the current one
    for (size_t j = 0; j < r.count; ++j) {
        while (below < edge_range.size() && edge_range[below] < j) ++below;
        const size_t from = offset[j], to = offset[j + 1];
        if (below < edge_range.size() && edge_range[below] == j) {
            for (size_t i = from; i < to; ++i) ++c[(size_t) (std::upper_bound(e + 1, e + bins, w[i]) - (e + 1))];
        } else {
            c[below] += to - from;
        }
    }
    for (size_t b = 0; b < bins; ++b) counts[b] += (double) c[b];
}

// Quantiles, distinct count and histogram counts of n numbers whose every
// range of `r` holds copies of one value only: value[j] is that of range j,
// whose numbers are offset[j]..offset[j + 1] of the sorted order (the ranges
// keep the order of the numbers).
void summary_of_range_values(const std::vector<uint64_t>& value, const std::vector<size_t>& offset, size_t n,
                             Summary& s) {
    size_t prev[5], next[5];
    double gamma[5];
    summary_positions(n, prev, next, gamma);
    auto at = [&](size_t pos) {
        const size_t j = (size_t) (std::upper_bound(offset.begin(), offset.end(), pos) - offset.begin()) - 1;
        return double_of(value[j]);
    };
    for (size_t k = 0; k < 5; ++k) s.q[k] = lerp(at(prev[k]), at(next[k]), gamma[k]);
    size_t unique = 0;
    const double* e = s.edges.empty() ? nullptr : s.edges.data();
    const size_t bins = s.counts.size();
    for (size_t j = 0; j + 1 < offset.size(); ++j) {
        const size_t m = offset[j + 1] - offset[j];
        if (m == 0) continue;
        ++unique;
        if (e) s.counts[(size_t) (std::upper_bound(e + 1, e + bins, double_of(value[j])) - (e + 1))] += (double) m;
    }
    s.unique = unique;
}

template <typename Ranges, typename Next>
void streamed_summary(size_t n, const Ranges& r, Next& next, Summary& s) {
    s.count = n;
    std::vector<size_t> offset(r.count + 1, 0);
    // The bits of the first value of each range, and whether every range
    // holds copies of one value only (a column of few distinct values, -0.0
    // and 0.0 told apart).
    constexpr uint64_t kNone = ~0ULL;  // the bits of no finite number
    std::vector<uint64_t> first(r.count, kNone);
    bool one_each = true;
    auto count_ranges = [&](const double* b, size_t m) {
        for (size_t i = 0; i < m; ++i) {
            const size_t j = r.of(b[i]);
            ++offset[j + 1];
            const uint64_t k = bits_of(b[i]);
            if (first[j] != k) {
                one_each = one_each && first[j] == kNone;
                first[j] = k;
            }
        }
    };
    next.reset();
    const double mean = (0.0 + pairwise_stream(n, Identity{}, next, count_ranges)) / (double) n;
    for (size_t b = 0; b < r.count; ++b) offset[b + 1] += offset[b];
    if (one_each) {
        // Nothing to place: the figures come from the ranges' values.
        auto nothing = [](const double*, size_t) {};
        next.reset();
        const double ss = 0.0 + pairwise_stream(n, SquaredDeviation{mean}, next, nothing);
        s.mean = mean;
        s.std = std::sqrt(ss / (double) n);
        summary_of_range_values(first, offset, n, s);
        return;
    }
    segments::Buffer<double> w(n);  // every place written below
    std::vector<size_t> at(offset.begin(), offset.end() - 1);
    auto place = [&](const double* b, size_t m) {
        for (size_t i = 0; i < m; ++i) w[at[r.of(b[i])]++] = b[i];
    };
    next.reset();
    const double ss = 0.0 + pairwise_stream(n, SquaredDeviation{mean}, next, place);
    s.mean = mean;
    s.std = std::sqrt(ss / (double) n);
    if (!s.edges.empty()) bin_counts_of_ranges(r, w.data(), offset, s.edges.data(), s.counts.size(), s.counts.data());
    quantiles_distinct_of_ranges(w.data(), offset, n, s);
}

// streamed_summary over equal widths of the numbers when they have a finite
// span, else over spans of their keys lo..hi.
template <typename Next>
void ranged_summary(size_t n, uint64_t lo, uint64_t hi, Next& next, Summary& s) {
    const double a = number_of(lo), b = number_of(hi);
    if (std::isfinite(b - a))
        streamed_summary(n, ValueRanges(a, b, kValueRangeBits), next, s);
    else
        streamed_summary(n, KeyRanges(lo, hi), next, s);
}

// The finite values of a float column, in row order.
struct FiniteValues {
    const double* x;
    size_t at = 0;
    void reset() { at = 0; }
    void operator()(double* out, size_t m) {
        size_t k = 0;
        while (k < m) {
            const double v = x[at++];
            out[k] = v;
            k += v - v == 0.0;  // false for NaN and the infinities
        }
    }
};

// The values of an integer column as float64, in row order.
struct IntegerValues {
    const int64_t* x;
    size_t at = 0;
    void reset() { at = 0; }
    void operator()(double* out, size_t m) {
        for (size_t k = 0; k < m; ++k) out[k] = (double) x[at + k];
        at += m;
    }
};

}  // namespace

Summary summarize_values(double* v, size_t n) {
    static const double levels[5] = {0.0, 0.25, 0.5, 0.75, 1.0};
    Summary s;
    s.count = n;
    mean_std(v, n, &s.mean, &s.std);
    if (n == 0 || std::any_of(v, v + n, [](double x) { return x != x; })) {
        s.unique = count_distinct(v, n);
        quantiles(v, n, levels, 5, s.q);
        return s;
    }
    if (n >= kSpread) {
        ranged_quantiles_distinct(v, n, s);
        return s;
    }
    // The selection leaves the values in value-ordered parts between the
    // selected positions: a value found in two parts can only be a selected
    // value, so the distinct values are counted part by part in small tables.
    std::vector<size_t> at = select_quantiles(v, n, levels, 5, s.q);
    KeySet selected(at.size());
    for (size_t p : at) selected.insert(key_of(v[p]));
    size_t unique = selected.size();
    for (size_t j = 0; j + 1 < at.size(); ++j) {
        size_t lo = at[j] + 1, hi = at[j + 1];
        if (lo >= hi) continue;
        KeySet part(hi - lo);
        for (size_t i = lo; i < hi; ++i) part.insert(key_of(v[i]));
        size_t d = part.size();
        uint64_t left = key_of(v[at[j]]), right = key_of(v[at[j + 1]]);
        d -= part.contains(left);
        if (right != left) d -= part.contains(right);
        unique += d;
    }
    s.unique = unique;
    return s;
}

namespace {

// The histogram's edges (and counts, at zero) of `bins` even bins over the
// finite values lo..hi, when asked for and there are values.
void start_histogram(Summary& s, size_t bins, double lo, double hi, size_t kept) {
    if (bins == 0 || kept == 0) return;
    charts::Range r;
    r.lo = lo;
    r.hi = hi;
    r.count = kept;
    s.edges.resize(bins + 1);
    charts::even_bin_edges(r, bins, s.edges.data());
    s.counts.assign(bins, 0.0);
}

// From this many values on, a column is summarised by value ranges (see
// ranged_summary); shorter ones are selected and counted in place.
constexpr size_t kRangedColumn = 4096;

// The summary of values already in `valid` (n < kRangedColumn), with the histogram
// started in `s`.
Summary summarize_short(double* valid, size_t n, Summary&& s) {
    if (!s.edges.empty())
        charts::add_bin_counts(valid, n, s.edges.data(), s.counts.size(), true, nullptr, 1, s.counts.data());
    Summary out = summarize_values(valid, n);
    out.edges = std::move(s.edges);
    out.counts = std::move(s.counts);
    return out;
}

}  // namespace

Summary summarize_column(const int64_t* x, size_t n, size_t bins) {
    uint64_t lo = ~0ULL, hi = 0;
    double vlo = n ? (double) x[0] : 0.0, vhi = vlo;
    for (size_t i = 0; i < n; ++i) {
        const double v = (double) x[i];
        const uint64_t k = order_key(v);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
        vlo = v < vlo ? v : vlo;
        vhi = v > vhi ? v : vhi;
    }
    Summary s;
    start_histogram(s, bins, vlo, vhi, n);
    if (n >= kRangedColumn) {
        IntegerValues values{x};
        ranged_summary(n, lo, hi, values, s);
        return s;
    }
    segments::Buffer<double> valid(n);
    for (size_t i = 0; i < n; ++i) valid[i] = (double) x[i];
    return summarize_short(valid.data(), n, std::move(s));
}

Summary summarize_column(const double* x, size_t n, size_t bins) {
    size_t missing = 0, inf = 0, kept = 0;
    uint64_t lo = ~0ULL, hi = 0;
    // The finite range as charts::finite_range takes it (the first of equal
    // extremes, so -0.0 or 0.0 as it comes).
    size_t first = 0;
    while (first < n && !(x[first] - x[first] == 0.0)) ++first;
    double vlo = first < n ? x[first] : 0.0, vhi = vlo;
    for (size_t i = 0; i < n; ++i) {
        const double v = x[i];
        const bool finite = v - v == 0.0;
        missing += v != v;
        kept += finite;
        const uint64_t k = finite ? order_key(v) : lo;
        lo = std::min(lo, k);
        hi = std::max(hi, finite ? k : hi);
        vlo = finite && v < vlo ? v : vlo;
        vhi = finite && v > vhi ? v : vhi;
    }
    inf = n - missing - kept;
    Summary s;
    start_histogram(s, bins, vlo, vhi, kept);
    if (kept >= kRangedColumn) {
        FiniteValues values{x};
        ranged_summary(kept, lo, hi, values, s);
    } else {
        segments::Buffer<double> valid(kept);
        FiniteValues values{x};
        values(valid.data(), kept);
        s = summarize_short(valid.data(), kept, std::move(s));
    }
    s.missing = missing;
    s.inf = inf;
    return s;
}

// ---------------------------------------------------------------------------
// Categories
// ---------------------------------------------------------------------------

Counts count_values(const double* x, size_t n, bool skip_nan) {
    auto less = [](double a, double b) {
        if (a != a) return false;  // NaN last
        if (b != b) return true;
        return a < b;
    };
    return count_keys<double>(x, n, key_of, less, skip_nan ? +[](double v) { return v != v; } : nullptr);
}

Counts count_values(const int64_t* x, size_t n) {
    return count_keys<int64_t>(x, n, [](int64_t v) { return (uint64_t) v; }, [](int64_t a, int64_t b) { return a < b; },
                               nullptr);
}

Counts count_values(const uint64_t* x, size_t n) {
    return count_keys<uint64_t>(x, n, [](uint64_t v) { return v; }, [](uint64_t a, uint64_t b) { return a < b; }, nullptr);
}

bool text_equal(const Text& a, const Text& b) {
    if (a.width != b.width || a.length != b.length) return false;
    if (a.width == 0) return true;
    return std::memcmp(a.data, b.data, (size_t) a.length * a.width) == 0;
}

bool text_less(const Text& a, const Text& b) {
    size_t m = std::min(a.length, b.length);
    if (a.width == 1 && b.width == 1) {
        int c = std::memcmp(a.data, b.data, m);
        if (c != 0) return c < 0;
        return a.length < b.length;
    }
    for (size_t i = 0; i < m; ++i) {
        uint32_t ca = code_point(a, i), cb = code_point(b, i);
        if (ca != cb) return ca < cb;
    }
    return a.length < b.length;
}

namespace {

// The first 16 bytes of a text, zero padded.
inline void text_head(const Text& t, size_t bytes, uint64_t head[2]) {
    head[0] = head[1] = 0;
    std::memcpy(head, t.data, bytes < 16 ? bytes : 16);
}

}  // namespace

TextIndex::TextIndex(size_t expected) {
    size_t cap = table_capacity(std::min<size_t>(expected, 1 << 12));
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
}

namespace {

// Length and width of a text in one word (the length only filters: texts
// longer than 16 bytes are compared in full).
inline uint32_t shape_of(const Text& t) {
    size_t len = t.length < (1u << 29) ? t.length : (1u << 29);
    return (uint32_t) (len << 3 | t.width);
}

}  // namespace

size_t TextIndex::id(const Text& t) {
    // Columns often repeat the very same text objects: a text at the address
    // (and of the shape) of one seen recently is that text.
    uint32_t shape = shape_of(t);
    uintptr_t addr = reinterpret_cast<uintptr_t>(t.data);
    Recent& r = recent_[(addr * 0x9E3779B97F4A7C15ULL) >> (64 - kRecentBits)];
    if (r.data == t.data && r.shape == shape && t.data) return r.id;
    size_t found = lookup(t, shape);
    r.data = t.data;
    r.shape = shape;
    r.id = (uint32_t) found;
    return found;
}

size_t TextIndex::lookup(const Text& t, uint32_t shape) {
    uint64_t h = hash_text(t);
    size_t bytes = (size_t) t.length * t.width;
    uint64_t head[2];
    text_head(t, bytes, head);
    size_t i = h & mask_;
    for (;;) {
        Slot& s = slots_[i];
        if (s.id == kNone) {
            s.hash = h;
            s.id = (uint32_t) reps_.size();
            s.shape = shape;
            s.head[0] = head[0];
            s.head[1] = head[1];
            reps_.push_back(t);
            if (reps_.size() * 2 > slots_.size()) grow();
            return reps_.size() - 1;
        }
        // Equal hash, length, width and first 16 bytes; longer texts are then
        // compared in full.
        if (s.hash == h && s.shape == shape && s.head[0] == head[0] && s.head[1] == head[1] &&
            (bytes <= 16 || text_equal(reps_[s.id], t)))
            return s.id;
        i = (i + 1) & mask_;
    }
}

void TextIndex::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.id == kNone) continue;
        size_t i = s.hash & mask_;
        while (slots_[i].id != kNone) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

namespace {

// Each distinct text (width 0 skipped) with the position of its first
// occurrence and its count, in order of first appearance.
void distinct_texts(const Text* t, size_t n, std::vector<size_t>& first, std::vector<int64_t>& count) {
    first.clear();
    count.clear();
    TextIndex ids(n);
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch(t[i + kAhead].data);
        if (t[i].width == 0) continue;
        size_t id = ids.id(t[i]);
        if (id == count.size()) {
            count.push_back(0);
            first.push_back(i);
        }
        ++count[id];
    }
}

}  // namespace

Counts count_texts(const Text* t, size_t n) {
    std::vector<size_t> first;
    std::vector<int64_t> count;
    distinct_texts(t, n, first, count);
    std::vector<Text> texts(first.size());
    for (size_t k = 0; k < first.size(); ++k) texts[k] = t[first[k]];
    return order_text_counts(texts.data(), first, count);
}

Counts order_text_counts(const Text* texts, const std::vector<size_t>& first, const std::vector<int64_t>& count) {
    // Sort keys: for 1-byte texts the first 16 bytes read big-endian order
    // like the code points; ties and wider texts are compared in full.
    struct Key {
        uint64_t hi, lo;
        Text text;
        size_t k;
    };
    std::vector<Key> order(first.size());
    for (size_t k = 0; k < first.size(); ++k) {
        const Text& x = texts[k];
        uint64_t head[2] = {0, 0};
        if (x.width == 1) text_head(x, x.length, head);
        order[k] = Key{__builtin_bswap64(head[0]), __builtin_bswap64(head[1]), x, k};
    }
    std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
        if (a.text.width == 1 && b.text.width == 1 && (a.hi != b.hi || a.lo != b.lo))
            return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
        return text_less(a.text, b.text);
    });
    Counts c;
    c.first.reserve(order.size());
    c.count.reserve(order.size());
    for (const Key& entry : order) {
        c.first.push_back(first[entry.k]);
        c.count.push_back(count[entry.k]);
    }
    return c;
}

std::vector<size_t> first_texts(const Text* t, size_t n) {
    std::vector<size_t> first;
    std::vector<int64_t> count;
    distinct_texts(t, n, first, count);
    return first;
}

bool at_most_distinct_texts(const Text* t, size_t n, size_t limit) {
    TextIndex ids(std::min<size_t>(limit + 1, 1 << 12));
    for (size_t i = 0; i < n; ++i) {
        if (t[i].width == 0) continue;
        ids.id(t[i]);
        if (ids.size() > limit) return false;
    }
    return true;
}

std::vector<size_t> rank_by_count(const int64_t* counts, size_t n) {
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] < counts[b]; });
    std::reverse(order.begin(), order.end());
    return order;
}

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

namespace {

inline uint64_t cell_hash(const KeyColumn& c, size_t r) {
    switch (c.kind) {
        case KeyColumn::Float: return key_of(c.f[r]);
        case KeyColumn::Int: return (uint64_t) c.i[r];
        default: return c.t[r].width == 0 ? 0x5bd1e9955bd1e995ULL : hash_text(c.t[r]);
    }
}

inline bool cell_equal(const KeyColumn& c, size_t a, size_t b) {
    switch (c.kind) {
        case KeyColumn::Float: {
            double x = c.f[a], y = c.f[b];
            return x == y || (x != x && y != y);
        }
        case KeyColumn::Int: return c.i[a] == c.i[b];
        default: return text_equal(c.t[a], c.t[b]);
    }
}

inline bool row_equal(const KeyColumn* cols, size_t ncols, size_t a, size_t b) {
    for (size_t j = 0; j < ncols; ++j)
        if (!cell_equal(cols[j], a, b)) return false;
    return true;
}

// Hash of each row over the given columns, column by column; blocks of rows
// on the call's workers (each row's hash depends on that row only).
std::vector<uint64_t> row_hashes(const KeyColumn* cols, size_t ncols, size_t nrows) {
    std::vector<uint64_t> h(nrows, 0x243F6A8885A308D3ULL);
    parallel_blocks(Blocks(nrows, kRowGrain), [&](size_t lo, size_t hi, size_t) {
        for (size_t j = 0; j < ncols; ++j) {
            const KeyColumn& c = cols[j];
            for (size_t r = lo; r < hi; ++r) {
                if (c.kind == KeyColumn::Texts && r + kAhead < hi) prefetch(c.t[r + kAhead].data);
                uint64_t x = h[r] ^ mix64(cell_hash(c, r) + 0x9E3779B97F4A7C15ULL * (j + 1));
                h[r] = (x << 23 | x >> 41) * 0xC2B2AE3D27D4EB4FULL;
            }
        }
    });
    return h;
}

// One of 256 parts of row hashes: the top byte of the mixed hash, which
// equal hashes share.
inline size_t hash_part(uint64_t h) { return (size_t) (mix64(h) >> 56); }

// offset[b]..offset[b + 1]: the places of part b when the hashes `h` are
// spread into their parts, part by part.
void hash_part_offsets(const std::vector<uint64_t>& h, size_t offset[257]) {
    std::fill(offset, offset + 257, 0);
    for (uint64_t v : h) ++offset[hash_part(v) + 1];
    for (size_t b = 0; b < 256; ++b) offset[b + 1] += offset[b];
}

}  // namespace

bool rows_distinct(const KeyColumn* cols, size_t ncols, size_t nrows) {
    if (nrows < 2) return true;
    if (ncols == 0) return false;
    std::vector<uint64_t> h = row_hashes(cols, ncols, nrows);
    if (nrows < kRowGrain) {
        KeySet seen(nrows);
        for (size_t r = 0; r < nrows; ++r) {
            seen.insert(h[r]);
            if (seen.size() != r + 1) return false;
        }
        return true;
    }
    // Equal hashes share their part: the hashes are spread into 256 parts,
    // and each part is searched for a repeat on its own.
    size_t offset[257];
    hash_part_offsets(h, offset);
    std::vector<uint64_t> parts(nrows);
    size_t at[256];
    std::copy(offset, offset + 256, at);
    for (uint64_t v : h) parts[at[hash_part(v)]++] = v;
    std::vector<uint8_t> repeat(256, 0);
    parallel_for(256, [&](size_t b) {
        size_t lo = offset[b], hi = offset[b + 1];
        KeySet seen(std::min<size_t>(hi - lo, kRowGrain));  // grows: a part of few distinct rows stops at its first repeat
        for (size_t r = lo; r < hi; ++r) {
            seen.insert(parts[r]);
            if (seen.size() != r - lo + 1) {
                repeat[b] = 1;
                return;
            }
        }
    });
    return std::find(repeat.begin(), repeat.end(), 1) == repeat.end();
}

namespace {

// Flags the rows among rows_of(0), ..., rows_of(m - 1) that equal another of
// them, given every row's hash `h`: rows are chained by equal hashes, and
// inside a chain told apart by their cells (hash collisions between
// different rows).
template <typename RowOf>
void flag_repeats(const KeyColumn* cols, size_t ncols, const uint64_t* h, size_t m, RowOf rows_of, uint8_t* flags) {
    KeyIds ids(m);  // grows with the distinct hashes: few of them keep it small
    constexpr size_t kNone = ~(size_t) 0;
    std::vector<size_t> head, size, next(m, kNone);
    for (size_t k = 0; k < m; ++k) {
        size_t id = ids.id(h[rows_of(k)]);
        if (id == head.size()) {
            head.push_back(k);
            size.push_back(1);
        } else {
            next[k] = head[id];
            head[id] = k;
            ++size[id];
        }
    }
    std::vector<size_t> rows, rest, same;
    for (size_t id = 0; id < head.size(); ++id) {
        if (size[id] < 2) continue;
        rows.clear();
        for (size_t k = head[id]; k != kNone; k = next[k]) rows.push_back(rows_of(k));
        while (rows.size() > 1) {
            size_t rep = rows.back();
            rows.pop_back();
            same.clear();
            rest.clear();
            for (size_t r : rows) (row_equal(cols, ncols, rep, r) ? same : rest).push_back(r);
            if (!same.empty()) {
                flags[rep] = 1;
                for (size_t r : same) flags[r] = 1;
            }
            rows.swap(rest);
        }
    }
}

}  // namespace

void duplicated_rows(const KeyColumn* cols, size_t ncols, size_t nrows, uint8_t* flags) {
    std::fill(flags, flags + nrows, 0);
    if (nrows < 2) return;
    std::vector<uint64_t> h = row_hashes(cols, ncols, nrows);
    if (nrows < kRowGrain) {
        flag_repeats(cols, ncols, h.data(), nrows, [](size_t k) { return k; }, flags);
        return;
    }
    // Equal rows have equal hashes, which share their part: the rows are
    // spread into 256 parts, and each part is searched on its own, in tables
    // that stay in the cache (one table of every row's hash misses it on
    // nearly every look-up once the rows are many).  A row belongs to one
    // part: the parts' workers flag different rows.
    size_t offset[257];
    hash_part_offsets(h, offset);
    std::vector<size_t> parts(nrows);
    size_t at[256];
    std::copy(offset, offset + 256, at);
    for (size_t r = 0; r < nrows; ++r) parts[at[hash_part(h[r])]++] = r;
    parallel_for(256, [&](size_t b) {
        const size_t* part = parts.data() + offset[b];
        flag_repeats(cols, ncols, h.data(), offset[b + 1] - offset[b], [part](size_t k) { return part[k]; }, flags);
    });
}

// ---------------------------------------------------------------------------
// Timestamps
// ---------------------------------------------------------------------------

DateSummary summarize_dates(const int64_t* x, size_t n) {
    const int64_t nat = std::numeric_limits<int64_t>::min();
    DateSummary d;
    int64_t lo = 0, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t v = x[i];
        if (v == nat) {
            ++d.missing;
            continue;
        }
        if (d.argmin < 0 || v < lo) {
            lo = v;
            d.argmin = (long long) i;
        }
        if (d.argmax < 0 || v > hi) {
            hi = v;
            d.argmax = (long long) i;
        }
    }
    d.unique = count_distinct(x, n, true, nat);
    return d;
}

}  // namespace velkor::core::colstats
