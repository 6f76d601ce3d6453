/*
 * Makes randomly perturbed copies of a data matrix, and turns scores into thresholds, intervals,
 * label sets and averages. Copies are filled in parallel, one block of rows of one copy at a time,
 * and the random numbers depend on seed, copy, column and block, not on the thread that runs the
 * block. quantile_positions produces sorted values and row positions in the form the Quantile
 * perturbation reads. conformal_quantile gives a threshold of the kind that the interval and
 * label-set functions take as q.
 */
#include <velkor/core/stress.h>
#include <velkor/core/parallel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velkor::core::stress {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows of one random stream: a copy's column is drawn block by block.
constexpr size_t kBlock = 2048;

inline uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// xoshiro256+ seeded from one 64-bit key.
struct Stream {
    uint64_t s[4];
    explicit Stream(uint64_t key) {
        // splitmix advances the local key on each call, so the four state words come from four
        // successive steps.
        for (auto& v : s) v = splitmix(key);
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        const uint64_t result = s[0] + s[3];
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // Uniform in [0, 1).
    double uniform() { return (double) (next() >> 11) * 0x1.0p-53; }
    // Uniform integer in [0, n).
    uint64_t below(uint64_t n) { return (uint64_t) (((unsigned __int128) next() * n) >> 64); }
};

// Folds in one coordinate at a time with a full mix in between, so swapping the copy and column
// numbers is not the same key by construction.
uint64_t stream_key(uint64_t seed, uint64_t copy, uint64_t column, uint64_t block) {
    uint64_t s = seed;
    uint64_t k = splitmix(s);
    s = k ^ copy;
    k = splitmix(s);
    s = k ^ column;
    k = splitmix(s);
    s = k ^ block;
    return splitmix(s);
}

// count standard normal numbers (Marsaglia's polar method).
void normals(Stream& r, double* out, size_t count) {
    size_t i = 0;
    while (i < count) {
        double u, v, s;
        do {
            u = 2.0 * r.uniform() - 1.0;
            v = 2.0 * r.uniform() - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        // The loop above rejects s = 0 because log(s) / s needs s > 0. One accepted pair yields
        // two numbers; an odd count drops the second of the last pair.
        double f = std::sqrt(-2.0 * std::log(s) / s);
        out[i++] = u * f;
        if (i < count) out[i++] = v * f;
    }
}

// The value at quantile position u of ascending values s[0..k).
inline double value_at(const double* s, size_t k, double u) {
    // k must be at least 1. With k = 4 and u = 0.5, at is 1.5 and the result lies midway between
    // s[1] and s[2].
    if (k == 1) return s[0];
    double at = u * (double) (k - 1);
    size_t lo = (size_t) at;
    // u = 1 lands on the last value, where s[lo + 1] would be past the end.
    if (lo >= k - 1) return s[k - 1];
    double frac = at - (double) lo;
    return s[lo] + frac * (s[lo + 1] - s[lo]);
}

}  // namespace

void perturb_copies(const double* x, size_t n, size_t m, const ColumnPlan* plans, uint64_t seed, size_t copy_begin,
                    size_t n_copies, double* out) {
    // Rounded up: n = 5000 gives 3 blocks, the last with 904 rows.
    const size_t blocks = (n + kBlock - 1) / kBlock;
    const size_t tasks = n_copies * blocks;
    // Pieces: one block of rows of one copy; each has its own random streams.
    velkor::core::parallel_for(tasks, [&](size_t t) {
        const size_t c = t / blocks, b = t % blocks;
        const size_t begin = b * kBlock, end = std::min(n, begin + kBlock), rows = end - begin;
        double* dst = out + c * n * m;
        // Unperturbed columns and the positions of the rows come first.
        for (size_t i = begin; i < end; ++i) std::copy(x + i * m, x + (i + 1) * m, dst + i * m);
        std::vector<double> noise(rows);
        for (size_t j = 0; j < m; ++j) {
            const ColumnPlan& p = plans[j];
            if (p.kind == Perturb::Keep) continue;
            // copy_begin + c is the copy's number across calls, so producing ten copies in one
            // call or in two batches gives the same values.
            Stream r(stream_key(seed, copy_begin + c, j, b));
            switch (p.kind) {
                case Perturb::Normal:
                    normals(r, noise.data(), rows);
                    for (size_t i = 0; i < rows; ++i) dst[(begin + i) * m + j] += p.scale * noise[i];
                    break;
                case Perturb::Quantile:
                    for (size_t i = 0; i < rows; ++i) {
                        // Drawn before the skip, so a missing value does not shift the random
                        // numbers of later rows.
                        double u = r.uniform();
                        double pos = p.position[begin + i];
                        if (std::isnan(pos) || p.n_sorted == 0) continue;
                        double q = std::min(1.0, std::max(0.0, pos + p.scale * (2.0 * u - 1.0)));
                        dst[(begin + i) * m + j] = value_at(p.sorted, p.n_sorted, q);
                    }
                    break;
                case Perturb::Resample:
                    for (size_t i = 0; i < rows; ++i) {
                        // Both draws are made whether or not the row is replaced, so scale, the
                        // replacement probability, does not change which donor a row gets. Donors
                        // are read from x, not dst, so replaced values are not passed on.
                        double u = r.uniform();
                        uint64_t k = r.below(n);
                        if (u < p.scale) dst[(begin + i) * m + j] = x[k * m + j];
                    }
                    break;
                default:
                    break;
            }
        }
    });
}

void quantile_positions(const double* x, size_t n, size_t stride, std::vector<double>& sorted, double* position) {
    sorted.clear();
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        if (!std::isnan(v)) sorted.push_back(v);
    }
    std::sort(sorted.begin(), sorted.end());
    const size_t k = sorted.size();
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        if (std::isnan(v)) {
            position[i] = kNaN;
            continue;
        }
        // A single value has no spread, and k - 1 would be a zero divisor below.
        if (k <= 1) {
            position[i] = 0.0;
            continue;
        }
        size_t lo = (size_t) (std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
        size_t hi = (size_t) (std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
        // Ties share their average rank, scaled to [0, 1]. For 1, 2, 2, 3 the value 2 has lo = 1
        // and hi = 3, so its rank is 1.5 and its position 0.5.
        position[i] = 0.5 * (double) (lo + hi - 1) / (double) (k - 1);
    }
}

double nan_std(const double* x, size_t n, size_t stride) {
    double mean = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        if (std::isnan(v)) continue;
        ++count;
        // A running mean avoids building one large sum; count is already raised, so the first
        // value sets the mean.
        mean += (v - mean) / (double) count;
    }
    if (count < 2) return 0.0;
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        if (!std::isnan(v)) ss += (v - mean) * (v - mean);
    }
    // Divides by count, not count - 1: this is the population form.
    return std::sqrt(ss / (double) count);
}

double conformal_quantile(const double* scores, size_t n, double alpha) {
    std::vector<double> s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (!std::isnan(scores[i])) s.push_back(scores[i]);
    const size_t count = s.size();
    // The small subtraction keeps rounding noise just above an integer from raising the rank. Nine
    // scores with alpha = 0.1 give k = 9, the largest score; eight give ceil(8.1) = 9, more than
    // there are, so the result is infinite.
    double k = std::ceil((double) (count + 1) * (1.0 - alpha) - 1e-12);
    if (k > (double) count) return kInf;
    if (count == 0) return kInf;
    size_t rank = k < 1.0 ? 0 : (size_t) k - 1;
    // Only the element at rank has to be in its sorted place, so a full sort is not needed.
    std::nth_element(s.begin(), s.begin() + (long) rank, s.end());
    return s[rank];
}

void regression_intervals(const double* y, const double* pred, const double* sigma, size_t n, double q, double* lower,
                          double* upper, double* width, double* covered) {
    for (size_t i = 0; i < n; ++i) {
        double h = q * sigma[i];
        lower[i] = pred[i] - h;
        upper[i] = pred[i] + h;
        width[i] = upper[i] - lower[i];
        // A NaN bound or target makes a comparison false, so such a row counts as not covered.
        covered[i] = (lower[i] <= y[i] && y[i] <= upper[i]) ? 1.0 : 0.0;
    }
}

void classification_sets(const double* y, const double* p, size_t n, double q, double* width, double* covered) {
    for (size_t i = 0; i < n; ++i) {
        // A label enters the set when one minus its probability is at most q. With p = 0.7, q =
        // 0.4 keeps only label 1, q = 0.2 gives an empty set and q = 0.8 keeps both.
        bool has1 = 1.0 - p[i] <= q, has0 = p[i] <= q;
        width[i] = (double) has1 + (double) has0;
        covered[i] = (y[i] == 1.0 ? has1 : has0) ? 1.0 : 0.0;
    }
}

double mean_at(const double* v, const int64_t* idx, size_t k) {
    if (k == 0) return kNaN;
    double s = 0.0;
    for (size_t i = 0; i < k; ++i) s += v[idx[i]];
    return s / (double) k;
}

void mean_abs_change(const double* P, size_t n, size_t r, const double* base, double* out) {
    std::fill(out, out + n, 0.0);
    for (size_t j = 0; j < r; ++j) {
        // P is stored column by column, n values for each of the r columns; with r = 0 the zeros
        // written above remain.
        const double* col = P + j * n;
        for (size_t i = 0; i < n; ++i) out[i] += std::fabs(col[i] - base[i]);
    }
    if (r)
        for (size_t i = 0; i < n; ++i) out[i] /= (double) r;
}

}  // namespace velkor::core::stress
