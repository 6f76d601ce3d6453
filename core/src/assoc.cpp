/*
 * Measures how strongly two columns go together, for numeric pairs, pairs of integer codes and
 * codes against numbers, with helpers that rank, bin and flag values. The rank-based measures turn
 * doubles into unsigned keys, sort these together with their row numbers, and walk the runs of
 * equal keys to treat ties. The sort is stable, which the two-key ordering in kendall_tau depends
 * on. A measure whose denominator is not positive comes back as NaN.
 */
#include <velkor/core/assoc.h>
#include <velkor/core/colstats.h>
#include <velkor/core/parallel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace velkor::core::assoc {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An unsigned key whose order is the order of the doubles: -0.0 folded into
// 0.0, every NaN above +inf.
inline uint64_t sort_key(double v) {
    if (v != v) return ~(uint64_t) 0;
    if (v == 0.0) v = 0.0;
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    // Read as integers, positive doubles already ascend, so the top bit lifts them above the
    // negatives; negative doubles descend, so their bits are flipped. 1.0 becomes
    // 0xBFF0000000000000, -1.0 becomes 0x400FFFFFFFFFFFFF and -2.0 becomes 0x3FFFFFFFFFFFFFFF.
    return (b >> 63) ? ~b : (b | 0x8000000000000000ULL);
}

// Stable sort of (keys, idx) by keys.  Short inputs use a comparison sort,
// long ones a least-significant-digit radix sort of 11-bit digits that skips
// the digits all keys share.
void sort_by_key(std::vector<uint64_t>& keys, std::vector<uint32_t>& idx) {
    size_t n = keys.size();
    if (n < 2) return;
    if (n < 4096) {
        std::vector<uint32_t> pos(n);
        for (size_t i = 0; i < n; ++i) pos[i] = (uint32_t) i;
        std::stable_sort(pos.begin(), pos.end(), [&keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        std::vector<uint64_t> k2(n);
        std::vector<uint32_t> i2(n);
        for (size_t i = 0; i < n; ++i) {
            k2[i] = keys[pos[i]];
            i2[i] = idx[pos[i]];
        }
        keys.swap(k2);
        idx.swap(i2);
        return;
    }
    constexpr int kBits = 11;
    constexpr size_t kBuckets = (size_t) 1 << kBits;
    constexpr int kPasses = (64 + kBits - 1) / kBits;
    // The digits of all passes are counted in one read; the counts stay valid because a pass only
    // reorders the keys.
    std::vector<uint32_t> hist(kBuckets * kPasses, 0);
    for (size_t i = 0; i < n; ++i) {
        uint64_t k = keys[i];
        for (int p = 0; p < kPasses; ++p) ++hist[p * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
    }
    std::vector<uint64_t> k2(n);
    std::vector<uint32_t> i2(n);
    for (int p = 0; p < kPasses; ++p) {
        uint32_t* h = hist.data() + p * kBuckets;
        uint64_t first = (keys[0] >> (p * kBits)) & (kBuckets - 1);
        if (h[first] == n) continue;  // every key has this digit
        uint32_t sum = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            uint32_t c = h[b];
            h[b] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; ++i) {
            uint64_t k = keys[i];
            // Reading in order and filling each bucket upwards keeps equal digits in their earlier
            // order; without that, a pass would undo the work of the lower digits.
            uint32_t dst = h[(k >> (p * kBits)) & (kBuckets - 1)]++;
            k2[dst] = k;
            i2[dst] = idx[i];
        }
        keys.swap(k2);
        idx.swap(i2);
    }
}

// Runs of equal keys in sorted keys: calls f(start, end) for each.
template <typename F>
void for_runs(const std::vector<uint64_t>& keys, F f) {
    size_t n = keys.size(), s = 0;
    // i goes one past the last key so that the final run is closed too. Keys 3, 3, 7 give f(0, 2)
    // and f(2, 3); empty input gives no call.
    for (size_t i = 1; i <= n; ++i) {
        if (i == n || keys[i] != keys[s]) {
            f(s, i);
            s = i;
        }
    }
}

inline double pairs_of(double t) { return t * (t - 1.0) / 2.0; }

// Number of pairs i < j with v[i] > v[j] (merge sort; v is sorted in place).
uint64_t count_inversions(std::vector<uint32_t>& v) {
    size_t n = v.size();
    std::vector<uint32_t> buf(n);
    uint64_t inv = 0;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi) {
                if (v[j] < v[i]) {
                    // The rest of the left half is sorted and starts above v[j], so each of its
                    // mid - i elements forms an inversion with v[j]. Merging {2, 5} with {3} adds
                    // 1, for the 5. Ties go to the other branch and add nothing.
                    inv += mid - i;
                    buf[o++] = v[j++];
                } else {
                    buf[o++] = v[i++];
                }
            }
            while (i < mid) buf[o++] = v[i++];
            while (j < hi) buf[o++] = v[j++];
        }
        v.swap(buf);
    }
    return inv;
}

inline double dot(const double* a, const double* b, size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

double entropy_of_counts(const std::vector<double>& counts, double n) {
    double h = 0.0;
    for (double c : counts)
        if (c > 0) h -= (c / n) * std::log(c / n);
    return h;
}

}  // namespace

std::vector<uint32_t> argsort(const double* x, size_t n) {
    std::vector<uint64_t> keys(n);
    std::vector<uint32_t> idx(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = sort_key(x[i]);
        idx[i] = (uint32_t) i;
    }
    sort_by_key(keys, idx);
    return idx;
}

void average_ranks(const double* x, size_t n, double* ranks) {
    std::vector<uint64_t> keys(n);
    std::vector<uint32_t> idx(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = sort_key(x[i]);
        idx[i] = (uint32_t) i;
    }
    sort_by_key(keys, idx);
    for_runs(keys, [&](size_t s, size_t e) {
        // The run fills the 1-based places s + 1 to e, whose mean is (s + e + 1) / 2. In 10, 20,
        // 20 the equal values are the run [1, 3) and both get 2.5.
        double r = (double) (s + e + 1) / 2.0;
        for (size_t i = s; i < e; ++i) ranks[idx[i]] = r;
    });
}

void pearson_matrix(const double* const* cols, size_t n, size_t k, double* out, size_t max_workers) {
    std::vector<double> mean(k), sums(k * k, 0.0);
    parallel_for(k, [&](size_t j) { mean[j] = n ? colstats::pairwise_sum(cols[j], n) / (double) n : 0.0; }, max_workers);
    // Centred products over fixed blocks of rows (each summed on one worker,
    // the block sums added in block order: the same value at any thread
    // count).  Within a block, rows are taken a cache-sized stretch at a time
    // so that the stretch of every column stays cached while all pairs are
    // summed over it.
    const size_t kStretch = 1024;
    Blocks blocks(n, kRowGrain);
    // Each block adds into its own k x k table, so workers never write to the same cell.
    std::vector<double> partial(blocks.count() * k * k, 0.0);
    parallel_blocks(blocks, [&](size_t begin, size_t end, size_t b) {
        double* acc = partial.data() + b * k * k;
        std::vector<double> stretch(k * kStretch);
        for (size_t r0 = begin; r0 < end; r0 += kStretch) {
            size_t len = std::min(kStretch, end - r0);
            for (size_t j = 0; j < k; ++j) {
                const double* src = cols[j] + r0;
                double* dst = stretch.data() + j * kStretch;
                double m = mean[j];
                for (size_t i = 0; i < len; ++i) dst[i] = src[i] - m;
            }
            for (size_t a = 0; a < k; ++a) {
                const double* ca = stretch.data() + a * kStretch;
                for (size_t c = a; c < k; ++c) acc[a * k + c] += dot(ca, stretch.data() + c * kStretch, len);
            }
        }
    }, max_workers);
    for (size_t b = 0; b < blocks.count(); ++b)
        for (size_t i = 0; i < k * k; ++i) sums[i] += partial[b * k * k + i];
    for (size_t a = 0; a < k; ++a) {
        for (size_t b = a; b < k; ++b) {
            double va = sums[a * k + a], vb = sums[b * k + b];
            double r;
            // Written as !(v > 0) so that a NaN sum of squares is caught along with the zero of a
            // constant column; the diagonal entry of such a column is NaN too.
            if (n < 2 || !(va > 0.0) || !(vb > 0.0))
                r = kNaN;
            else if (a == b)
                r = 1.0;
            else
                r = std::max(-1.0, std::min(1.0, sums[a * k + b] / std::sqrt(va * vb)));
            out[a * k + b] = out[b * k + a] = r;
        }
    }
}

double kendall_tau(const double* x, const double* y, size_t n) {
    if (n < 2) return kNaN;
    // Order by y, then (stably) by x: the rows in (x, y) order.
    std::vector<uint64_t> keys(n);
    std::vector<uint32_t> idx(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = sort_key(y[i]);
        idx[i] = (uint32_t) i;
    }
    sort_by_key(keys, idx);
    // Dense ranks of y and the pairs tied in y.
    std::vector<uint32_t> yrank(n);
    double tied_y = 0.0;
    uint32_t rank = 0;
    for_runs(keys, [&](size_t s, size_t e) {
        for (size_t i = s; i < e; ++i) yrank[idx[i]] = rank;
        ++rank;
        tied_y += pairs_of((double) (e - s));
    });
    // The keys are rebuilt from x in the order left by the y sort. As the second sort is stable,
    // rows with equal x stay ascending in y and add no inversions below.
    for (size_t i = 0; i < n; ++i) keys[i] = sort_key(x[idx[i]]);
    sort_by_key(keys, idx);
    double tied_x = 0.0, tied_xy = 0.0;
    std::vector<uint32_t> seq(n);
    for (size_t i = 0; i < n; ++i) seq[i] = yrank[idx[i]];
    for_runs(keys, [&](size_t s, size_t e) {
        tied_x += pairs_of((double) (e - s));
        size_t t = s;
        for (size_t i = s + 1; i <= e; ++i) {
            if (i == e || seq[i] != seq[t]) {
                tied_xy += pairs_of((double) (i - t));
                t = i;
            }
        }
    });
    // With rows ascending in x, a pair is discordant exactly when its y ranks are inverted. This
    // call sorts seq, so the joint ties have to be counted before it.
    double discordant = (double) count_inversions(seq);
    double total = pairs_of((double) n);
    // Pairs tied in both columns were subtracted twice and are added back, which leaves concordant
    // plus discordant; taking off twice the discordant gives their difference. x = 1, 2, 3 with y
    // = 1, 3, 2 has 3 pairs, 1 discordant, and yields 1 / 3.
    double numer = total - tied_x - tied_y + tied_xy - 2.0 * discordant;
    double denom = std::sqrt((total - tied_x) * (total - tied_y));
    if (!(denom > 0.0)) return kNaN;
    return std::max(-1.0, std::min(1.0, numer / denom));
}

double xi_correlation(const double* x, const double* y, size_t n) {
    if (n < 2) return kNaN;
    // r: how many y are <= y_i; l: how many are >= y_i.
    std::vector<uint64_t> keys(n);
    std::vector<uint32_t> idx(n);
    for (size_t i = 0; i < n; ++i) {
        keys[i] = sort_key(y[i]);
        idx[i] = (uint32_t) i;
    }
    sort_by_key(keys, idx);
    std::vector<double> r(n);
    double denom = 0.0;
    for_runs(keys, [&](size_t s, size_t e) {
        // The run starts at place s, so n - s values are at least as large as its own, and e
        // values are no larger.
        double l = (double) (n - s);
        for (size_t i = s; i < e; ++i) {
            r[idx[i]] = (double) e;
            denom += l * ((double) n - l);
        }
    });
    if (!(denom > 0.0)) return kNaN;
    std::vector<uint32_t> order = argsort(x, n);
    double diff = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) diff += std::fabs(r[order[i + 1]] - r[order[i]]);
    // For y rising with x over 3 rows, r is 1, 2, 3, diff is 2 and denom is 0 + 2 + 2 = 4, so the
    // result is 1 - 6 / 8 = 0.25: short columns stay well below 1 even in perfect order.
    return 1.0 - (double) n * diff / (2.0 * denom);
}

double theil_u(const int64_t* a, size_t ka, const int64_t* b, size_t kb, size_t n) {
    if (n == 0) return kNaN;
    std::vector<double> ca(ka, 0.0), cb(kb, 0.0);
    for (size_t i = 0; i < n; ++i) {
        // The codes index the tables directly: those of a must lie in [0, ka) and those of b in
        // [0, kb).
        ca[(size_t) a[i]] += 1.0;
        cb[(size_t) b[i]] += 1.0;
    }
    double dn = (double) n, hab = 0.0;
    if (ka * kb <= ((size_t) 1 << 22)) {
        std::vector<double> joint(ka * kb, 0.0);
        for (size_t i = 0; i < n; ++i) joint[(size_t) a[i] * kb + (size_t) b[i]] += 1.0;
        hab = entropy_of_counts(joint, dn);
    } else {
        std::unordered_map<uint64_t, double> joint;
        joint.reserve(std::min(n, ka * kb));
        for (size_t i = 0; i < n; ++i) joint[(uint64_t) a[i] * kb + (uint64_t) b[i]] += 1.0;
        for (auto& kv : joint) hab -= (kv.second / dn) * std::log(kv.second / dn);
    }
    double ha = entropy_of_counts(ca, dn), hb = entropy_of_counts(cb, dn);
    if (!(ha + hb > 0.0)) return kNaN;
    // Twice the mutual information over the sum of the entropies, hence the same with a and b
    // swapped. Identical columns have hab = ha = hb and give 1; independent ones have hab = ha +
    // hb and give 0.
    return std::max(0.0, std::min(1.0, 2.0 * (ha + hb - hab) / (ha + hb)));
}

double correlation_ratio(const int64_t* codes, size_t k, const double* y, size_t n) {
    if (n == 0) return kNaN;
    double mean = colstats::pairwise_sum(y, n) / (double) n;
    std::vector<double> sum(k, 0.0), count(k, 0.0);
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double d = y[i] - mean;
        total += d * d;
        // With deviations from the overall mean, a group's share is simply sum^2 / count. For y =
        // 1, 1, 3, 3 in codes 0, 0, 1, 1 the sums are -2 and 2, between and total are both 4, and
        // the ratio is 1.
        sum[(size_t) codes[i]] += d;
        count[(size_t) codes[i]] += 1.0;
    }
    if (!(total > 0.0)) return kNaN;
    double between = 0.0;
    for (size_t c = 0; c < k; ++c)
        if (count[c] > 0) between += sum[c] * sum[c] / count[c];
    return std::sqrt(std::max(0.0, std::min(1.0, between / total)));
}

void bin_numbers(const double* x, size_t n, const double* edges, size_t m, int64_t* out) {
    for (size_t i = 0; i < n; ++i) {
        double v = x[i];
        // Counts the edges at or below v, with edges ascending: for edges 1, 2 the value 0.5 gives
        // 0 and 1 gives 1. NaN shares number m with the values from the last edge upwards.
        out[i] = v != v ? (int64_t) m : (int64_t) (std::upper_bound(edges, edges + m, v) - edges);
    }
}

void flag_nonfinite(const double* x, size_t n, size_t stride, uint8_t* bad) {
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        // The flag is only ever raised, so calls for several columns can gather into one array,
        // which the caller has to clear first.
        bad[i] |= (uint8_t) !std::isfinite(v);
    }
}

}  // namespace velkor::core::assoc
