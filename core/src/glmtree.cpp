#include <velkor/core/glmtree.h>
#include <velkor/core/parallel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace velkor::core {

namespace {

// Rows per block of the row sums: small enough that a node of a few tens of
// thousands of rows still spreads over the workers.
constexpr size_t kGrain = 4096;
// Quantile thresholds of a larger node are taken from this many of its rows;
// a node whose share of its parent's sampled rows falls below kSampleFloor
// draws its own.
constexpr size_t kQuantileRows = 10000;
constexpr size_t kSampleFloor = 2000;
// Relative ridge of the least-squares fits that rank splits (keeps collinear
// columns solvable without moving the fit).
constexpr double kSearchRidge = 1e-8;
// Relative ridge of a leaf's least-squares fit when it has no L1 penalty.
constexpr double kLeafRidge = 1e-10;
// Relative variance below which a column counts as constant.
constexpr double kConstant = 1e-10;

// ------------------------------------------------------------- dense algebra

// A fit of targets on k centred columns from their weighted cross-products:
// A (k x k, row-major) = sum w (x - m)(x - m)', b = sum w (x - m)(z - zm),
// zz = sum w (z - zm)^2.  Column j takes part when A[j][j] > floor[j].
struct Fit {
    std::vector<double> beta;
    double sse = 0;
};

double fit_sse(const double* A, const double* b, double zz, size_t k, const std::vector<double>& beta) {
    double s = zz;
    for (size_t j = 0; j < k; ++j) {
        if (beta[j] == 0) continue;
        double row = 0;
        for (size_t l = 0; l < k; ++l) row += A[j * k + l] * beta[l];
        s += beta[j] * (row - 2 * b[j]);
    }
    return s > 0 ? s : 0;
}

// Active columns and their scales (square roots of their diagonal entries).
std::vector<size_t> active_columns(const double* A, size_t k, const double* floor, std::vector<double>& scale) {
    std::vector<size_t> act;
    scale.assign(k, 0.0);
    for (size_t j = 0; j < k; ++j) {
        double d = A[j * k + j];
        if (std::isfinite(d) && d > floor[j] && d > 0) {
            act.push_back(j);
            scale[j] = std::sqrt(d);
        }
    }
    return act;
}

// Least squares with a small ridge on the standardised columns.
Fit least_squares(const double* A, const double* b, double zz, size_t k, const double* floor, double ridge) {
    Fit f;
    f.beta.assign(k, 0.0);
    std::vector<double> scale;
    std::vector<size_t> act = active_columns(A, k, floor, scale);
    const size_t q = act.size();
    if (q > 0) {
        std::vector<double> L(q * q), y(q);
        for (int attempt = 0; attempt < 8; ++attempt, ridge = std::max(ridge * 100, 1e-12)) {
            // correlation matrix of the active columns, ridge on the diagonal
            for (size_t a = 0; a < q; ++a) {
                for (size_t c = 0; c <= a; ++c)
                    L[a * q + c] = A[act[a] * k + act[c]] / (scale[act[a]] * scale[act[c]]);
                L[a * q + a] = 1.0 + ridge;
                y[a] = b[act[a]] / scale[act[a]];
            }
            bool ok = true;
            for (size_t a = 0; a < q && ok; ++a) {  // Cholesky, lower triangle in place
                for (size_t c = 0; c <= a; ++c) {
                    double s = L[a * q + c];
                    for (size_t t = 0; t < c; ++t) s -= L[a * q + t] * L[c * q + t];
                    if (c == a) {
                        if (!(s > 0)) {
                            ok = false;
                            break;
                        }
                        L[a * q + a] = std::sqrt(s);
                    } else {
                        L[a * q + c] = s / L[c * q + c];
                    }
                }
            }
            if (!ok) continue;
            for (size_t a = 0; a < q; ++a) {  // forward
                double s = y[a];
                for (size_t t = 0; t < a; ++t) s -= L[a * q + t] * y[t];
                y[a] = s / L[a * q + a];
            }
            for (size_t a = q; a-- > 0;) {  // backward
                double s = y[a];
                for (size_t t = a + 1; t < q; ++t) s -= L[t * q + a] * y[t];
                y[a] = s / L[a * q + a];
            }
            bool finite = true;
            for (size_t a = 0; a < q; ++a) finite = finite && std::isfinite(y[a]);
            if (!finite) continue;
            for (size_t a = 0; a < q; ++a) f.beta[act[a]] = y[a] / scale[act[a]];
            break;
        }
    }
    f.sse = fit_sse(A, b, zz, k, f.beta);
    return f;
}

double soft_threshold(double u, double t) { return u > t ? u - t : (u < -t ? u + t : 0.0); }

// Lasso by cyclic coordinate descent on the standardised columns:
// minimises (1 / 2W) sum w (z - zm - x'beta)^2 + lambda * sum |beta_j * sd_j|.
Fit lasso(const double* A, const double* b, double zz, double W, size_t k, const double* floor, double lambda) {
    Fit f;
    f.beta.assign(k, 0.0);
    std::vector<double> scale;
    std::vector<size_t> act = active_columns(A, k, floor, scale);
    const size_t q = act.size();
    if (q > 0 && W > 0) {
        std::vector<double> R(q * q), g(q), beta(q, 0.0);
        for (size_t a = 0; a < q; ++a) {
            for (size_t c = 0; c < q; ++c) R[a * q + c] = A[act[a] * k + act[c]] / (scale[act[a]] * scale[act[c]]);
            g[a] = b[act[a]] / scale[act[a]] / std::sqrt(W);  // gradient at beta = 0
        }
        // In these units the columns have unit variance and the penalty on a
        // standardised coefficient is lambda.
        const double tol = 1e-8 * std::sqrt(std::max(zz / W, 1e-300));
        for (int sweep = 0; sweep < 2000; ++sweep) {
            double change = 0;
            for (size_t a = 0; a < q; ++a) {
                double old = beta[a];
                double next = soft_threshold(g[a] + old, lambda);  // R[a][a] == 1
                if (next != old) {
                    double delta = next - old;
                    for (size_t c = 0; c < q; ++c) g[c] -= delta * R[c * q + a];
                    beta[a] = next;
                    change = std::max(change, std::fabs(delta));
                }
            }
            if (change <= tol) break;
        }
        for (size_t a = 0; a < q; ++a) f.beta[act[a]] = beta[a] * std::sqrt(W) / scale[act[a]];
    }
    f.sse = fit_sse(A, b, zz, k, f.beta);
    return f;
}

// -------------------------------------------------------------- row sums

// Up to kChunk rows of a node, column by column: the features, the target and
// the weights; rows past `len` are zero (weight 0), so whole-chunk loops need
// no tail.
constexpr size_t kChunk = 64;

struct Chunk {
    size_t p, len = 0;
    std::vector<double> col;  // (p + 1) x kChunk: the features, then the target
    std::vector<double> w;
    explicit Chunk(size_t p_) : p(p_), col((p_ + 1) * kChunk, 0.0), w(kChunk, 0.0) {}
    const double* x(size_t j) const { return &col[j * kChunk]; }
    const double* z() const { return &col[p * kChunk]; }
    void load(const double* X, const double* zv, const double* wv, const size_t* rows, size_t n) {
        load(X, zv, wv, rows, 0, n);
    }
    // rows null: the consecutive rows first, first + 1, ...; zv null: no target.
    void load(const double* X, const double* zv, const double* wv, const size_t* rows, size_t first, size_t n) {
        len = n;
        for (size_t r = 0; r < n; ++r) {
            const size_t i = rows ? rows[r] : first + r;
            const double* xi = X + i * p;
            for (size_t j = 0; j < p; ++j) col[j * kChunk + r] = xi[j];
            col[p * kChunk + r] = zv ? zv[i] : 0.0;
            w[r] = wv[i];
        }
        for (size_t r = n; r < kChunk; ++r) {
            for (size_t j = 0; j <= p; ++j) col[j * kChunk + r] = 0;
            w[r] = 0;
        }
    }
};

// Sums over a node's rows about a reference point (ref: p features, then the
// target): the weighted cross-products G of the K = p + 2 columns
// [1, x - ref, z - zref], the row count, the plain sum of the targets and
// the ranges.  Sums of two disjoint row sets about one reference add up, so
// one child's sums are the parent's minus the other child's.
struct Raw {
    size_t count = 0;
    double zsum = 0;
    std::vector<double> G;  // K x K, upper triangle filled
    std::vector<double> xmin, xmax;
    double zmin = 0, zmax = 0;
};

// Kernels built twice on x86-64, for AVX2 with FMA and for the baseline; the
// loader picks the one the processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELKOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELKOR_CLONES
#endif

// Adds one chunk to the cross-products G (K x K, upper triangle) of the
// columns [1, x - ref, z - zref] weighted by w (without the target column
// unless with_target), and widens the ranges lo/hi (the features, then the
// target).  Each product is summed in
// eight running sums, in a fixed order.
VELKOR_CLONES
void chunk_gram(const Chunk& ch, const double* ref, bool with_target, double* g, double* wg, double* G, double* lo,
                double* hi) {
    const size_t p = ch.p, cols = with_target ? p + 1 : p, K = cols + 1, len = ch.len;
    for (size_t r = 0; r < kChunk; ++r) g[r] = 1.0;
    for (size_t j = 0; j < cols; ++j) {
        const double* v = &ch.col[j * kChunk];
        double* out = &g[(j + 1) * kChunk];
        double l = lo[j], h = hi[j];
        for (size_t r = 0; r < len; ++r) {
            l = std::min(l, v[r]);
            h = std::max(h, v[r]);
        }
        lo[j] = l;
        hi[j] = h;
        const double rj = ref[j];
        for (size_t r = 0; r < kChunk; ++r) out[r] = v[r] - rj;
    }
    for (size_t a = 0; a < K; ++a)
        for (size_t r = 0; r < kChunk; ++r) wg[a * kChunk + r] = ch.w[r] * g[a * kChunk + r];
    for (size_t a = 0; a < K; ++a) {
        const double* wa = &wg[a * kChunk];
        for (size_t b = a; b < K; ++b) {
            const double* gb = &g[b * kChunk];
            double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (size_t r = 0; r < kChunk; r += 8)
                for (size_t k = 0; k < 8; ++k) acc[k] += wa[r + k] * gb[r + k];
            G[a * K + b] += ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
        }
    }
}

// The sums of Raw over the rows of a node; with_target false leaves the
// target out (G is then (p + 1) x (p + 1)).
Raw raw_sums(const double* X, size_t p, const double* z, const double* w, const size_t* rows, size_t m,
             const std::vector<double>& ref, bool with_target = true) {
    const size_t K = with_target ? p + 2 : p + 1;
    const Blocks blocks(m, kGrain);
    const size_t nb = blocks.count();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> partG(nb * K * K, 0.0), pz(nb, 0.0), plo(nb * (p + 1), inf), phi(nb * (p + 1), -inf);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t blk) {
        Chunk ch(p);
        std::vector<double> g((p + 2) * kChunk), wg((p + 2) * kChunk);
        double* G = &partG[blk * K * K];
        double* lo = &plo[blk * (p + 1)];
        double* hi = &phi[blk * (p + 1)];
        for (size_t c0 = b0; c0 < b1; c0 += kChunk) {
            const size_t len = std::min(kChunk, b1 - c0);
            ch.load(X, z, w, rows ? rows + c0 : nullptr, c0, len);
            chunk_gram(ch, ref.data(), with_target, g.data(), wg.data(), G, lo, hi);
            if (with_target)
                for (size_t r = 0; r < len; ++r) pz[blk] += ch.col[p * kChunk + r];
        }
    });
    Raw raw;
    raw.count = m;
    raw.G.assign(K * K, 0.0);
    raw.xmin.assign(p, inf);
    raw.xmax.assign(p, -inf);
    raw.zmin = inf;
    raw.zmax = -inf;
    for (size_t blk = 0; blk < nb; ++blk) {
        for (size_t t = 0; t < K * K; ++t) raw.G[t] += partG[blk * K * K + t];
        raw.zsum += pz[blk];
        for (size_t j = 0; j < p; ++j) {
            raw.xmin[j] = std::min(raw.xmin[j], plo[blk * (p + 1) + j]);
            raw.xmax[j] = std::max(raw.xmax[j], phi[blk * (p + 1) + j]);
        }
        raw.zmin = std::min(raw.zmin, plo[blk * (p + 1) + p]);
        raw.zmax = std::max(raw.zmax, phi[blk * (p + 1) + p]);
    }
    return raw;
}

// The target's part of the root's sums, over all n rows: Raw of the root
// from the features' part G_x ((p + 1) x (p + 1), about ref) and a pass over
// the targets.
Raw root_sums(const double* X, size_t n, size_t p, const double* z, const double* w, const std::vector<double>& ref,
              const std::vector<double>& Gx, const std::vector<double>& xmin, const std::vector<double>& xmax) {
    const size_t K = p + 2, S = p + 2;  // sums: w e, w e (x - ref) per feature, w e e
    const Blocks blocks(n, kGrain);
    const size_t nb = blocks.count();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> part(nb * S, 0.0), pz(nb, 0.0), plo(nb, inf), phi(nb, -inf);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t blk) {
        double* acc = &part[blk * S];
        std::vector<double> lane(S, 0.0);
        double zs = 0, lo = inf, hi = -inf;
        const double zref = ref[p];
        for (size_t i = b0; i < b1; ++i) {
            const double* x = X + i * p;
            const double e = z[i] - zref, we = w[i] * e;
            lane[0] += we;
            for (size_t j = 0; j < p; ++j) lane[1 + j] += we * (x[j] - ref[j]);
            lane[p + 1] += we * e;
            zs += z[i];
            lo = std::min(lo, z[i]);
            hi = std::max(hi, z[i]);
        }
        std::copy(lane.begin(), lane.end(), acc);
        pz[blk] = zs;
        plo[blk] = lo;
        phi[blk] = hi;
    });
    Raw raw;
    raw.count = n;
    raw.G.assign(K * K, 0.0);
    for (size_t a = 0; a <= p; ++a)
        for (size_t b = a; b <= p; ++b) raw.G[a * K + b] = Gx[a * (p + 1) + b];
    raw.xmin = xmin;
    raw.xmax = xmax;
    raw.zmin = inf;
    raw.zmax = -inf;
    for (size_t blk = 0; blk < nb; ++blk) {
        for (size_t a = 0; a <= p + 1; ++a) raw.G[a * K + p + 1] += part[blk * S + a];
        raw.zsum += pz[blk];
        raw.zmin = std::min(raw.zmin, plo[blk]);
        raw.zmax = std::max(raw.zmax, phi[blk]);
    }
    return raw;
}

// Weighted moments of a node's rows.
struct Moments {
    size_t count = 0;
    double W = 0, zmean = 0, zmin = 0, zmax = 0;
    std::vector<double> mean, xmin, xmax;  // per feature
    std::vector<double> A;                 // p x p centred cross-products
    std::vector<double> b;                 // p
    double zz = 0;
    std::vector<double> floor;             // per feature: A[j][j] at or below it is a constant column
};

Moments moments_of(const Raw& raw, const std::vector<double>& ref, size_t p) {
    const size_t K = p + 2;
    auto G = [&](size_t a, size_t b) { return a <= b ? raw.G[a * K + b] : raw.G[b * K + a]; };
    Moments mo;
    mo.count = raw.count;
    mo.W = G(0, 0);
    mo.xmin = raw.xmin;
    mo.xmax = raw.xmax;
    mo.zmin = raw.zmin;
    mo.zmax = raw.zmax;
    std::vector<double> m(p + 1, 0.0);  // means about the reference
    if (mo.W > 0)
        for (size_t j = 0; j <= p; ++j) m[j] = G(0, j + 1) / mo.W;
    mo.mean.resize(p);
    for (size_t j = 0; j < p; ++j) mo.mean[j] = ref[j] + m[j];
    // rows without weight: the plain mean of the targets
    mo.zmean = mo.W > 0 ? ref[p] + m[p] : (raw.count ? raw.zsum / (double) raw.count : 0.0);
    mo.A.assign(p * p, 0.0);
    mo.b.assign(p, 0.0);
    for (size_t j = 0; j < p; ++j) {
        for (size_t l = j; l < p; ++l) mo.A[j * p + l] = mo.A[l * p + j] = G(j + 1, l + 1) - mo.W * m[j] * m[l];
        mo.b[j] = G(j + 1, p + 1) - mo.W * m[j] * m[p];
    }
    mo.zz = std::max(G(p + 1, p + 1) - mo.W * m[p] * m[p], 0.0);
    mo.floor.assign(p, 0.0);
    for (size_t j = 0; j < p; ++j) {
        // rounding of the sums leaves about this much in a constant column
        const double span = 1e-12 * (std::fabs(mo.xmin[j] - ref[j]) + std::fabs(mo.xmax[j] - ref[j]));
        mo.floor[j] = !(mo.xmin[j] < mo.xmax[j]) ? std::numeric_limits<double>::infinity()
                                                 : std::max(mo.W * span * span, kConstant * G(j + 1, j + 1));
    }
    return mo;
}

// ------------------------------------------------------------- thresholds

uint64_t splitmix64(uint64_t& state) {
    uint64_t x = (state += 0x9E3779B97F4A7C15ULL);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The rows that quantiles are read from: all of a small node, a seeded draw
// of kQuantileRows rows of a large one.
std::vector<size_t> quantile_rows(const std::vector<size_t>& rows, uint64_t seed, size_t node) {
    if (rows.size() <= kQuantileRows) return rows;
    std::vector<size_t> pool(rows);
    uint64_t state = seed ^ (0xD1B54A32D192ED03ULL * (node + 1));
    for (size_t i = 0; i < kQuantileRows; ++i) {
        size_t j = i + (size_t) (splitmix64(state) % (uint64_t) (pool.size() - i));
        std::swap(pool[i], pool[j]);
    }
    pool.resize(kQuantileRows);
    return pool;
}

// Puts the order statistics at the sorted positions need[0..k) of v[lo, hi)
// in place: select the middle one, then each half within its own range.
void multiselect(std::vector<double>& v, size_t lo, size_t hi, const size_t* need, size_t k) {
    if (k == 0 || hi - lo < 2) return;
    const size_t mid = k / 2, at = need[mid];
    std::nth_element(v.begin() + (ptrdiff_t) lo, v.begin() + (ptrdiff_t) at, v.begin() + (ptrdiff_t) hi);
    multiselect(v, lo, at, need, mid);
    multiselect(v, at + 1, hi, need + mid + 1, k - mid - 1);
}

// Thresholds of feature j: the quantiles at levels k / (G + 1) of the sampled
// values (linear interpolation between order statistics), or the caller's
// points, kept where both sides of the node get rows.
std::vector<double> thresholds_of(const double* values, size_t count, size_t G, const std::vector<double>* custom,
                                  double lo, double hi) {
    std::vector<double> t;
    if (!(lo < hi) || count == 0) return t;
    if (custom && !custom->empty()) {
        for (double c : *custom)
            if (c >= lo && c < hi) t.push_back(c);
        return t;
    }
    std::vector<double> v(values, values + count);
    // Order statistics at the grid's positions only (no full sort).
    const size_t s = v.size();
    std::vector<double> pos(G);
    std::vector<size_t> need;
    for (size_t k = 1; k <= G; ++k) {
        pos[k - 1] = (double) k / (double) (G + 1) * (double) (s - 1);
        size_t i = (size_t) pos[k - 1];
        need.push_back(i);
        if (i + 1 < s) need.push_back(i + 1);
    }
    std::sort(need.begin(), need.end());
    need.erase(std::unique(need.begin(), need.end()), need.end());
    multiselect(v, 0, s, need.data(), need.size());
    for (size_t k = 0; k < G; ++k) {
        size_t i = (size_t) pos[k];
        double frac = pos[k] - (double) i;
        double q = (i + 1 < s && frac > 0) ? v[i] + frac * (v[i + 1] - v[i]) : v[i];
        if (q >= lo && q < hi && (t.empty() || q > t.back())) t.push_back(q);
    }
    return t;
}

// ------------------------------------------------------------ split search

struct Candidate {
    double gain = -std::numeric_limits<double>::infinity();
    long feature = -1;
    double threshold = 0;
};

// Better gain; ties go to the lower feature, then the lower threshold.
bool better(const Candidate& a, const Candidate& b) {
    if (a.feature < 0) return false;
    if (b.feature < 0) return true;
    if (a.gain != b.gain) return a.gain > b.gain;
    if (a.feature != b.feature) return a.feature < b.feature;
    return a.threshold < b.threshold;
}

size_t bin_of(const std::vector<double>& t, double x) {
    return (size_t) (std::lower_bound(t.begin(), t.end(), x) - t.begin());
}

// Sum of squared residuals of a weighted line through the residuals r in the
// centred split feature d, from (count, W, sum wd, sum wd^2, sum wr, sum wdr, sum wr^2).
constexpr size_t kLine = 7;
double line_sse(const double* s) {
    const double W = s[1];
    if (!(W > 0)) return 0;
    const double dm = s[2] / W, rm = s[4] / W;
    const double vdd = s[3] - W * dm * dm, vdr = s[5] - W * dm * rm, vrr = s[6] - W * rm * rm;
    double sse = vrr;
    if (vdd > kConstant * s[3] && vdd > 0) sse -= vdr * vdr / vdd;
    return sse > 0 ? sse : 0;
}

struct FeatureGrid {
    size_t feature;
    std::vector<double> t;
    size_t offset;  // of its bins in the accumulator
};

// A feature's thresholds padded with +inf to 2^k - 1 entries, for a
// branch-free binary search.
struct Search {
    std::vector<double> t;
    size_t half = 0;  // 2^(k-1)
    explicit Search(const std::vector<double>& thresholds) {
        size_t size = 1;
        while (size - 1 < thresholds.size()) size *= 2;
        t.assign(size - 1, std::numeric_limits<double>::infinity());
        std::copy(thresholds.begin(), thresholds.end(), t.begin());
        half = size / 2;
    }
};

// Bin of each row of a chunk: the number of thresholds below x (rows with
// x <= t[k] lie in bins 0..k).
void bins_of(const Search& s, const double* x, size_t len, uint32_t* bin) {
    const double* t = s.t.data();
    for (size_t r = 0; r < len; ++r) {
        size_t pos = 0;
        for (size_t step = s.half; step > 0; step >>= 1) pos += t[pos + step - 1] < x[r] ? step : 0;
        bin[r] = (uint32_t) pos;
    }
}

// Partial-linear criterion: every feature's best split among its thresholds.
std::vector<Candidate> search_partial(const double* X, size_t p, const double* z, const double* w,
                                      const std::vector<size_t>& rows, const Moments& mo,
                                      const std::vector<double>& beta, std::vector<FeatureGrid>& grids,
                                      size_t min_leaf) {
    size_t total = 0;
    for (FeatureGrid& g : grids) {
        g.offset = total;
        total += (g.t.size() + 1) * kLine;
    }
    std::vector<size_t> used;  // features of the node's linear fit
    for (size_t j = 0; j < p; ++j)
        if (beta[j] != 0) used.push_back(j);
    std::vector<Search> search;
    for (const FeatureGrid& g : grids) search.emplace_back(g.t);
    const Blocks blocks(rows.size(), kGrain);
    const size_t nb = blocks.count();
    std::vector<double> part(nb * total, 0.0);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t blk) {
        double* acc = &part[blk * total];
        Chunk ch(p);
        std::vector<double> res(kChunk), wr(kChunk), d(kChunk);
        std::vector<uint32_t> bin(kChunk);
        for (size_t c0 = b0; c0 < b1; c0 += kChunk) {
            const size_t len = std::min(kChunk, b1 - c0);
            ch.load(X, z, w, rows.data() + c0, len);
            const double* zc = ch.z();
            for (size_t r = 0; r < kChunk; ++r) res[r] = zc[r] - mo.zmean;
            for (size_t j : used) {
                const double* xj = ch.x(j);
                const double bj = beta[j], mj = mo.mean[j];
                for (size_t r = 0; r < kChunk; ++r) res[r] -= bj * (xj[r] - mj);
            }
            for (size_t r = 0; r < kChunk; ++r) wr[r] = ch.w[r] * res[r];
            for (size_t f = 0; f < grids.size(); ++f) {
                const FeatureGrid& g = grids[f];
                const double* xj = ch.x(g.feature);
                const double mj = mo.mean[g.feature];
                for (size_t r = 0; r < kChunk; ++r) d[r] = xj[r] - mj;
                bins_of(search[f], xj, len, bin.data());
                double* base = acc + g.offset;
                for (size_t r = 0; r < len; ++r) {
                    double* st = base + bin[r] * kLine;
                    const double wi = ch.w[r], dr = d[r];
                    st[0] += 1;
                    st[1] += wi;
                    st[2] += wi * dr;
                    st[3] += wi * dr * dr;
                    st[4] += wr[r];
                    st[5] += wr[r] * dr;
                    st[6] += wr[r] * res[r];
                }
            }
        }
    });
    std::vector<double> acc(total, 0.0);
    for (size_t blk = 0; blk < nb; ++blk)
        for (size_t t = 0; t < total; ++t) acc[t] += part[blk * total + t];
    std::vector<Candidate> best(grids.size());
    for (size_t f = 0; f < grids.size(); ++f) {
        const FeatureGrid& g = grids[f];
        const size_t nbins = g.t.size() + 1;
        const double* bins = &acc[g.offset];
        std::vector<double> suffix((nbins + 1) * kLine, 0.0);
        for (size_t k = nbins; k-- > 0;)
            for (size_t c = 0; c < kLine; ++c) suffix[k * kLine + c] = suffix[(k + 1) * kLine + c] + bins[k * kLine + c];
        const double* all = &suffix[0];
        const double parent = all[1] > 0 ? std::max(all[6] - all[4] * all[4] / all[1], 0.0) : 0.0;
        std::vector<double> left(kLine, 0.0);
        for (size_t k = 0; k < g.t.size(); ++k) {
            for (size_t c = 0; c < kLine; ++c) left[c] += bins[k * kLine + c];
            const double* right = &suffix[(k + 1) * kLine];
            if (left[0] < (double) min_leaf || right[0] < (double) min_leaf) continue;
            Candidate cand{parent - line_sse(left.data()) - line_sse(right), (long) g.feature, g.t[k]};
            if (better(cand, best[f])) best[f] = cand;
        }
    }
    return best;
}

// Full criterion: a least-squares fit in every feature on each side.
Candidate search_full(const double* X, size_t p, const double* z, const double* w, const std::vector<size_t>& rows,
                      const Moments& mo, double parent_sse, std::vector<FeatureGrid>& grids, size_t min_leaf) {
    const size_t K = p + 1;                 // a constant and the p centred features
    const size_t tri = K * (K + 1) / 2;
    const size_t stride = 1 + tri + K + 1;  // count, cross-products, with target, target^2
    size_t total = 0;
    for (FeatureGrid& g : grids) {
        g.offset = total;
        total += (g.t.size() + 1) * stride;
    }
    const Blocks blocks(rows.size(), kGrain);
    const size_t nb = blocks.count();
    std::vector<double> part(nb * total, 0.0);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t blk) {
        double* acc = &part[blk * total];
        std::vector<double> gx(K), row(stride);
        for (size_t r = b0; r < b1; ++r) {
            const size_t i = rows[r];
            const double* x = X + i * p;
            const double wi = w[i];
            const double e = z[i] - mo.zmean;
            gx[0] = 1;
            for (size_t j = 0; j < p; ++j) gx[j + 1] = x[j] - mo.mean[j];
            row[0] = 1;
            size_t t = 1;
            for (size_t a = 0; a < K; ++a) {
                const double wa = wi * gx[a];
                for (size_t c = a; c < K; ++c) row[t++] = wa * gx[c];
            }
            for (size_t a = 0; a < K; ++a) row[1 + tri + a] = wi * gx[a] * e;
            row[1 + tri + K] = wi * e * e;
            for (const FeatureGrid& g : grids) {
                double* s = acc + g.offset + bin_of(g.t, x[g.feature]) * stride;
                for (size_t c = 0; c < stride; ++c) s[c] += row[c];
            }
        }
    });
    std::vector<double> acc(total, 0.0);
    for (size_t blk = 0; blk < nb; ++blk)
        for (size_t t = 0; t < total; ++t) acc[t] += part[blk * total + t];

    // Sum of squared residuals of a side, from its sums.
    std::vector<double> A(p * p), b(p), floor(p);
    auto side_sse = [&](const double* s) -> double {
        auto at = [&](size_t a, size_t c) {  // cross-product (a <= c) in the upper triangle
            return s[1 + a * K - a * (a - 1) / 2 + (c - a)];
        };
        const double W = at(0, 0);
        if (!(W > 0)) return 0;
        const double zm = s[1 + tri] / W;
        for (size_t j = 0; j < p; ++j) {
            const double mj = at(0, j + 1) / W;
            for (size_t l = j; l < p; ++l) {
                const double ml = at(0, l + 1) / W;
                A[j * p + l] = A[l * p + j] = at(j + 1, l + 1) - W * mj * ml;
            }
            b[j] = s[1 + tri + 1 + j] - W * mj * zm;
            floor[j] = kConstant * at(j + 1, j + 1);
        }
        const double zz = s[1 + tri + K] - W * zm * zm;
        return least_squares(A.data(), b.data(), zz, p, floor.data(), kSearchRidge).sse;
    };

    Candidate best;
    for (const FeatureGrid& g : grids) {
        const size_t nbins = g.t.size() + 1;
        const double* bins = &acc[g.offset];
        std::vector<double> suffix((nbins + 1) * stride, 0.0);
        for (size_t k = nbins; k-- > 0;)
            for (size_t c = 0; c < stride; ++c) suffix[k * stride + c] = suffix[(k + 1) * stride + c] + bins[k * stride + c];
        std::vector<double> left(stride, 0.0);
        for (size_t k = 0; k < g.t.size(); ++k) {
            for (size_t c = 0; c < stride; ++c) left[c] += bins[k * stride + c];
            const double* right = &suffix[(k + 1) * stride];
            if (left[0] < (double) min_leaf || right[0] < (double) min_leaf) continue;
            Candidate cand{parent_sse - side_sse(left.data()) - side_sse(right), (long) g.feature, g.t[k]};
            if (better(cand, best)) best = cand;
        }
    }
    return best;
}

// ------------------------------------------------------------ root cache

// Boosting fits one tree per round on the same table: what the root needs of
// the table alone (reference point, ranges, the sampled rows and their
// thresholds) and of the table and the weights (the features' sums) is kept
// for the last table seen, found again by a fingerprint of the bytes.  A kept
// value is exactly what a fresh computation gives, so a fit does not depend
// on what ran before it.

uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

uint64_t hash_words(const double* data, size_t n) {
    const Blocks blocks(n, kRowGrain);
    std::vector<uint64_t> part(blocks.count());
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
        uint64_t h[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL, 0x082EFA98EC4E6C89ULL};
        size_t i = b0;
        for (; i + 4 <= b1; i += 4)
            for (size_t k = 0; k < 4; ++k) {
                uint64_t v;
                std::memcpy(&v, data + i + k, 8);
                h[k] = (h[k] ^ v) * 0x9E3779B97F4A7C15ULL;
                h[k] ^= h[k] >> 29;
            }
        for (; i < b1; ++i) {
            uint64_t v;
            std::memcpy(&v, data + i, 8);
            h[0] = mix64(h[0] ^ v);
        }
        part[b] = mix64(h[0] ^ mix64(h[1] ^ mix64(h[2] ^ mix64(h[3]))));
    }, 4);
    uint64_t h = mix64(n);
    for (uint64_t v : part) h = mix64(h ^ v);
    return h;
}

struct RootPrep {
    uint64_t key = 0, wkey = 0;
    std::vector<double> ref;          // p features
    std::vector<double> Gx;           // (p + 1) x (p + 1), for the weights of wkey
    std::vector<double> xmin, xmax;
    std::vector<size_t> sample;       // ascending
    std::vector<double> cols;         // p x sample.size()
    std::mutex lock;                  // guards grids
    std::map<std::pair<size_t, size_t>, std::vector<double>> grids;  // (feature, grid size) -> thresholds
};

std::mutex g_root_lock;
std::shared_ptr<RootPrep> g_root;

std::shared_ptr<RootPrep> root_prep(const double* X, size_t n, size_t p, const double* w, const GLMTreeSettings& s,
                                    std::vector<double>& Gx) {
    uint64_t key = mix64(hash_words(X, n * p) ^ mix64(n * 1000003ULL + p) ^ mix64(s.seed + 0x51ED27));
    for (size_t j = 0; j < s.custom_splits.size(); ++j)
        key = mix64(key ^ hash_words(s.custom_splits[j].data(), s.custom_splits[j].size()) ^ (j + 1));
    const uint64_t wkey = hash_words(w, n);
    std::shared_ptr<RootPrep> prep;
    {
        std::lock_guard<std::mutex> guard(g_root_lock);
        if (g_root && g_root->key == key) prep = g_root;
    }
    const bool fresh = !prep;
    if (fresh) {
        prep = std::make_shared<RootPrep>();
        prep->key = key;
        prep->ref.assign(p, 0.0);
        const size_t k = std::min<size_t>(n, 256);
        for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < p; ++j) prep->ref[j] += X[i * p + j] / (double) k;
        std::vector<size_t> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = i;
        prep->sample = quantile_rows(all, s.seed, 0);
        std::sort(prep->sample.begin(), prep->sample.end());
        const size_t m = prep->sample.size();
        prep->cols.resize(p * m);
        for (size_t j = 0; j < p; ++j)
            for (size_t r = 0; r < m; ++r) prep->cols[j * m + r] = X[prep->sample[r] * p + j];
    }
    if (fresh || prep->wkey != wkey) {
        std::vector<double> ref(prep->ref);
        ref.push_back(0.0);
        Raw rx = raw_sums(X, p, nullptr, w, nullptr, n, ref, false);
        Gx = std::move(rx.G);
        if (fresh) {
            prep->wkey = wkey;
            prep->Gx = Gx;
            prep->xmin = std::move(rx.xmin);
            prep->xmax = std::move(rx.xmax);
            std::lock_guard<std::mutex> guard(g_root_lock);
            g_root = prep;
        }
    } else {
        Gx = prep->Gx;
    }
    return prep;
}

}  // namespace

// --------------------------------------------------------------------- fit

GLMTree fit_glm_tree(const double* X, size_t n, size_t p, const double* z, const double* w, const GLMTreeSettings& s) {
    GLMTree tree;
    tree.n_features = p;
    const double inf = std::numeric_limits<double>::infinity();
    const size_t K = p + 2;
    // Every node's sums are taken about one reference point, near the mean
    // of the first rows: sums of sibling nodes then subtract exactly.
    std::vector<double> Gx;
    std::shared_ptr<RootPrep> prep = root_prep(X, n, p, w, s, Gx);
    std::vector<double> ref(prep->ref);
    {
        const size_t k = std::min<size_t>(n, 256);
        double zr = 0;
        for (size_t i = 0; i < k; ++i) zr += z[i] / (double) k;
        ref.push_back(zr);
    }
    // A node's rows, its sums and its share of the root's sampled rows (with
    // their columns; empty for the root, whose come from the preparation).
    struct Pending {
        size_t node;
        std::vector<size_t> rows;
        Raw raw;
        std::vector<size_t> sample;
        std::vector<double> cols;
    };
    std::vector<Pending> queue;
    {
        std::vector<size_t> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = i;
        Raw raw = root_sums(X, n, p, z, w, ref, Gx, prep->xmin, prep->xmax);
        queue.push_back({0, std::move(all), std::move(raw), {}, {}});
    }
    tree.nodes.emplace_back();
    const double root_weight = queue[0].raw.G[0];
    const double mean_weight = n > 0 ? root_weight / (double) n : 1.0;

    for (size_t q = 0; q < queue.size(); ++q) {
        std::vector<size_t> rows = std::move(queue[q].rows);
        Raw raw = std::move(queue[q].raw);
        std::vector<size_t> own_sample = std::move(queue[q].sample);
        std::vector<double> own_cols = std::move(queue[q].cols);
        const size_t id = queue[q].node;
        const Moments mo = moments_of(raw, ref, p);
        {
            GLMTreeNode& nd = tree.nodes[id];
            nd.n_samples = rows.size();
            nd.weight = mo.W;
            nd.low = rows.empty() ? 0 : mo.zmin;
            nd.high = rows.empty() ? 0 : mo.zmax;
        }
        const long depth = tree.nodes[id].depth;
        const Fit node_fit = least_squares(mo.A.data(), mo.b.data(), mo.zz, p, mo.floor.data(), kSearchRidge);
        tree.nodes[id].impurity = mo.W > 0 ? node_fit.sse / mo.W : 0;

        Candidate chosen;
        const bool may_split = (s.max_depth < 0 || depth < s.max_depth) && mo.W > 0 &&
                               rows.size() >= 2 * std::max<size_t>(s.min_samples_leaf, 1) && mo.zz > 0;
        if (may_split) {
            // the rows that thresholds are read from and features screened on (in
            // row order, column by column): the node's share of the root's sample,
            // drawn afresh from the node's rows when that share has become small
            if (id != 0 && own_sample.size() < std::min(rows.size(), kSampleFloor)) {
                own_sample = quantile_rows(rows, s.seed, id);
                std::sort(own_sample.begin(), own_sample.end());
                own_cols.resize(p * own_sample.size());
                for (size_t j = 0; j < p; ++j)
                    for (size_t r = 0; r < own_sample.size(); ++r)
                        own_cols[j * own_sample.size() + r] = X[own_sample[r] * p + j];
            }
            const std::vector<size_t>& sample = id == 0 ? prep->sample : own_sample;
            const std::vector<double>& cols = id == 0 ? prep->cols : own_cols;
            std::vector<size_t> features;
            for (size_t j = 0; j < p; ++j)
                if (mo.xmin[j] < mo.xmax[j]) features.push_back(j);
            auto grids_for = [&](const std::vector<size_t>& fs, size_t G) {
                std::vector<FeatureGrid> grids(fs.size());
                std::vector<char> known(fs.size(), 0);
                if (id == 0) {
                    std::lock_guard<std::mutex> guard(prep->lock);
                    for (size_t f = 0; f < fs.size(); ++f) {
                        auto it = prep->grids.find({fs[f], G});
                        if (it != prep->grids.end()) {
                            grids[f].t = it->second;
                            known[f] = 1;
                        }
                    }
                }
                parallel_for(fs.size(), [&](size_t f) {
                    const size_t j = fs[f];
                    grids[f].feature = j;
                    if (known[f]) return;
                    const std::vector<double>* custom = s.custom_splits.size() == p ? &s.custom_splits[j] : nullptr;
                    grids[f].t = thresholds_of(&cols[j * sample.size()], sample.size(), G, custom, mo.xmin[j], mo.xmax[j]);
                });
                if (id == 0) {
                    std::lock_guard<std::mutex> guard(prep->lock);
                    for (size_t f = 0; f < fs.size(); ++f)
                        if (!known[f]) prep->grids[{fs[f], G}] = grids[f].t;
                }
                std::vector<FeatureGrid> kept;
                for (FeatureGrid& g : grids)
                    if (!g.t.empty()) kept.push_back(std::move(g));
                return kept;
            };
            // screening: keep the n_feature_search features whose best coarse split gains most
            std::vector<size_t> searched = features;
            const size_t keep = s.n_feature_search == 0 ? features.size() : s.n_feature_search;
            if (keep < features.size() && !sample.empty()) {
                std::vector<FeatureGrid> coarse = grids_for(features, std::max<size_t>(s.n_screen_grid, 1));
                const size_t min_sample_leaf = (size_t) std::ceil((double) s.min_samples_leaf *
                                                                  (double) sample.size() / (double) rows.size());
                std::vector<Candidate> best =
                    search_partial(X, p, z, w, sample, mo, node_fit.beta, coarse, min_sample_leaf);
                std::vector<std::pair<double, size_t>> rank;
                std::vector<char> seen(p, 0);
                for (size_t f = 0; f < coarse.size(); ++f) {
                    rank.push_back({best[f].feature >= 0 ? best[f].gain : -inf, coarse[f].feature});
                    seen[coarse[f].feature] = 1;
                }
                for (size_t j : features)
                    if (!seen[j]) rank.push_back({-inf, j});
                std::stable_sort(rank.begin(), rank.end(), [](const auto& a, const auto& b) {
                    return a.first != b.first ? a.first > b.first : a.second < b.second;
                });
                searched.clear();
                for (size_t r = 0; r < keep && r < rank.size(); ++r) searched.push_back(rank[r].second);
                std::sort(searched.begin(), searched.end());
            }
            std::vector<FeatureGrid> fine = grids_for(searched, std::max<size_t>(s.n_split_grid, 1));
            if (!fine.empty()) {
                if (s.simplified) {
                    for (const Candidate& c : search_partial(X, p, z, w, rows, mo, node_fit.beta, fine, s.min_samples_leaf))
                        if (better(c, chosen)) chosen = c;
                } else {
                    chosen = search_full(X, p, z, w, rows, mo, node_fit.sse, fine, s.min_samples_leaf);
                }
            }
            const bool worth = chosen.feature >= 0 && chosen.gain > 1e-12 * mo.zz &&
                               chosen.gain / root_weight >= s.min_impurity_decrease;
            if (!worth) chosen = Candidate();
        }

        if (chosen.feature >= 0) {
            // the two sides, with their ranges; the smaller side's sums are
            // taken afresh and the larger side's are the parent's minus them
            std::vector<size_t> side[2];
            Raw sums[2];
            for (size_t c = 0; c < 2; ++c) {
                side[c].reserve(rows.size());
                sums[c].xmin.assign(p, inf);
                sums[c].xmax.assign(p, -inf);
                sums[c].zmin = inf;
                sums[c].zmax = -inf;
            }
            for (size_t i : rows) {
                const double* x = X + i * p;
                const int c = x[chosen.feature] <= chosen.threshold ? 0 : 1;
                side[c].push_back(i);
                Raw& r = sums[c];
                for (size_t j = 0; j < p; ++j) {
                    r.xmin[j] = std::min(r.xmin[j], x[j]);
                    r.xmax[j] = std::max(r.xmax[j], x[j]);
                }
                r.zmin = std::min(r.zmin, z[i]);
                r.zmax = std::max(r.zmax, z[i]);
            }
            rows.clear();
            rows.shrink_to_fit();
            // the sampled rows of each side, with their columns
            std::vector<size_t> child_sample[2];
            std::vector<double> child_cols[2];
            {
                const std::vector<size_t>& S = id == 0 ? prep->sample : own_sample;
                const std::vector<double>& C = id == 0 ? prep->cols : own_cols;
                const size_t m = S.size();
                const double* xs = C.data() + (size_t) chosen.feature * m;
                std::vector<size_t> at[2];
                for (size_t r = 0; r < m; ++r) at[xs[r] <= chosen.threshold ? 0 : 1].push_back(r);
                for (int c = 0; c < 2; ++c) {
                    const size_t k = at[c].size();
                    child_sample[c].resize(k);
                    child_cols[c].resize(p * k);
                    for (size_t t = 0; t < k; ++t) child_sample[c][t] = S[at[c][t]];
                    for (size_t j = 0; j < p; ++j)
                        for (size_t t = 0; t < k; ++t) child_cols[c][j * k + t] = C[j * m + at[c][t]];
                }
                own_sample.clear();
                own_cols.clear();
            }
            const int small = side[0].size() <= side[1].size() ? 0 : 1, large = 1 - small;
            Raw fresh = raw_sums(X, p, z, w, side[small].data(), side[small].size(), ref);
            sums[small].G = std::move(fresh.G);
            sums[small].zsum = fresh.zsum;
            sums[small].count = side[small].size();
            sums[large].G.resize(K * K);
            for (size_t t = 0; t < K * K; ++t) sums[large].G[t] = raw.G[t] - sums[small].G[t];
            sums[large].zsum = raw.zsum - sums[small].zsum;
            sums[large].count = side[large].size();

            const size_t l = tree.nodes.size();
            tree.nodes.emplace_back();
            tree.nodes.emplace_back();
            GLMTreeNode& me = tree.nodes[id];
            me.feature = chosen.feature;
            me.threshold = chosen.threshold;
            me.left = (long) l;
            me.right = (long) l + 1;
            for (size_t c = 0; c < 2; ++c) {
                tree.nodes[l + c].parent = (long) id;
                tree.nodes[l + c].depth = depth + 1;
                queue.push_back({l + c, std::move(side[c]), std::move(sums[c]), std::move(child_sample[c]),
                                 std::move(child_cols[c])});
            }
            continue;
        }

        // a leaf: its linear model
        std::vector<double> coef(p, 0.0);
        double intercept = mo.zmean;
        if (mo.W > 0) {
            // The penalty is added to the leaf's weighted sum of squares, with the
            // weights scaled to average 1 over the tree's rows and the targets to
            // unit spread: it weighs like reg_lambda rows, whatever the units.
            const double spread = std::sqrt(std::max(mo.zz / mo.W, 0.0));
            const double nrows = mo.W / mean_weight;
            Fit f = s.reg_lambda > 0
                        ? lasso(mo.A.data(), mo.b.data(), mo.zz, mo.W, p, mo.floor.data(), s.reg_lambda * spread / nrows)
                        : least_squares(mo.A.data(), mo.b.data(), mo.zz, p, mo.floor.data(), kLeafRidge);
            coef = f.beta;
            for (size_t j = 0; j < p; ++j) intercept -= coef[j] * mo.mean[j];
            tree.nodes[id].impurity = f.sse / mo.W;
        }
        tree.nodes[id].intercept = intercept;
        if (tree.coef.size() < tree.nodes.size() * p) tree.coef.resize(tree.nodes.size() * p, 0.0);
        std::copy(coef.begin(), coef.end(), tree.coef.begin() + id * p);
    }
    tree.coef.resize(tree.nodes.size() * p, 0.0);
    return tree;
}

// ----------------------------------------------------------------- predict

std::string check_glm_tree(const GLMTreeView& t) {
    if (t.n_nodes == 0) return "the tree has no node";
    for (size_t i = 0; i < t.n_nodes; ++i) {
        if (t.feature[i] < 0) continue;
        if ((size_t) t.feature[i] >= t.n_features)
            return "node " + std::to_string(i) + " splits feature " + std::to_string(t.feature[i]) + " of " +
                   std::to_string(t.n_features);
        for (int64_t c : {t.left[i], t.right[i]})
            if (c <= (int64_t) i || (size_t) c >= t.n_nodes)
                return "node " + std::to_string(i) + " has the child " + std::to_string(c) +
                       ", which is not a later node of the tree";
    }
    return std::string();
}

void predict_glm_tree(const GLMTreeView& t, const double* X, size_t n, bool clip, double* out) {
    const size_t p = t.n_features;
    parallel_blocks(Blocks(n, kGrain), [&](size_t b0, size_t b1, size_t) {
        for (size_t r = b0; r < b1; ++r) {
            const double* x = X + r * p;
            size_t node = 0;
            while (t.feature[node] >= 0)
                node = (size_t) (x[t.feature[node]] <= t.threshold[node] ? t.left[node] : t.right[node]);
            const double* c = t.coef + node * p;
            double v = t.intercept[node];
            for (size_t j = 0; j < p; ++j) v += c[j] * x[j];
            if (clip) v = std::min(std::max(v, t.low[node]), t.high[node]);
            out[r] = v;
        }
    });
}

}  // namespace velkor::core
