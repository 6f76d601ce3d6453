#include <velkor/core/glmtree.h>
#include <velkor/core/parallel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace velkor::core {

namespace {

// Rows per block of the row sums: small enough that a node of a few tens of
// thousands of rows still spreads over the workers.
constexpr size_t kGrain = 4096;
// Quantile thresholds of a larger node are taken from this many of its rows.
constexpr size_t kQuantileRows = 20000;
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
        const double tol = 1e-10 * std::sqrt(std::max(zz / W, 1e-300));
        for (int sweep = 0; sweep < 10000; ++sweep) {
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

Moments node_moments(const double* X, size_t p, const double* z, const double* w, const size_t* rows, size_t m) {
    Moments mo;
    mo.count = m;
    const Blocks blocks(m, kGrain);
    const size_t nb = blocks.count();
    // pass 1: sums, ranges
    const size_t s1 = 2 * p + 3;  // W, sum w x (p), sum w z, sum z, sum x (p)
    std::vector<double> part1(nb * s1, 0.0), pmin(nb * (p + 1)), pmax(nb * (p + 1));
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t blk) {
        double* s = &part1[blk * s1];
        double* lo = &pmin[blk * (p + 1)];
        double* hi = &pmax[blk * (p + 1)];
        std::fill(lo, lo + p + 1, std::numeric_limits<double>::infinity());
        std::fill(hi, hi + p + 1, -std::numeric_limits<double>::infinity());
        for (size_t r = b0; r < b1; ++r) {
            const size_t i = rows[r];
            const double* x = X + i * p;
            const double wi = w[i];
            s[0] += wi;
            for (size_t j = 0; j < p; ++j) {
                s[1 + j] += wi * x[j];
                s[3 + p + j] += x[j];
                lo[j] = std::min(lo[j], x[j]);
                hi[j] = std::max(hi[j], x[j]);
            }
            s[1 + p] += wi * z[i];
            s[2 + p] += z[i];
            lo[p] = std::min(lo[p], z[i]);
            hi[p] = std::max(hi[p], z[i]);
        }
    });
    std::vector<double> tot(s1, 0.0);
    mo.xmin.assign(p, std::numeric_limits<double>::infinity());
    mo.xmax.assign(p, -std::numeric_limits<double>::infinity());
    mo.zmin = std::numeric_limits<double>::infinity();
    mo.zmax = -std::numeric_limits<double>::infinity();
    for (size_t blk = 0; blk < nb; ++blk) {
        for (size_t t = 0; t < s1; ++t) tot[t] += part1[blk * s1 + t];
        for (size_t j = 0; j < p; ++j) {
            mo.xmin[j] = std::min(mo.xmin[j], pmin[blk * (p + 1) + j]);
            mo.xmax[j] = std::max(mo.xmax[j], pmax[blk * (p + 1) + j]);
        }
        mo.zmin = std::min(mo.zmin, pmin[blk * (p + 1) + p]);
        mo.zmax = std::max(mo.zmax, pmax[blk * (p + 1) + p]);
    }
    mo.W = tot[0];
    mo.mean.assign(p, 0.0);
    if (mo.W > 0) {
        for (size_t j = 0; j < p; ++j) mo.mean[j] = tot[1 + j] / mo.W;
        mo.zmean = tot[1 + p] / mo.W;
    } else if (m > 0) {  // rows without weight: plain means
        for (size_t j = 0; j < p; ++j) mo.mean[j] = tot[3 + p + j] / (double) m;
        mo.zmean = tot[2 + p] / (double) m;
    }
    // pass 2: centred cross-products (upper triangle)
    const size_t tri = p * (p + 1) / 2;
    const size_t s2 = tri + p + 1;
    std::vector<double> part2(nb * s2, 0.0);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t blk) {
        double* s = &part2[blk * s2];
        std::vector<double> d(p);
        for (size_t r = b0; r < b1; ++r) {
            const size_t i = rows[r];
            const double* x = X + i * p;
            const double wi = w[i];
            const double e = z[i] - mo.zmean;
            for (size_t j = 0; j < p; ++j) d[j] = x[j] - mo.mean[j];
            size_t t = 0;
            for (size_t j = 0; j < p; ++j) {
                const double wd = wi * d[j];
                for (size_t l = j; l < p; ++l) s[t++] += wd * d[l];
                s[tri + j] += wd * e;
            }
            s[tri + p] += wi * e * e;
        }
    });
    std::vector<double> tot2(s2, 0.0);
    for (size_t blk = 0; blk < nb; ++blk)
        for (size_t t = 0; t < s2; ++t) tot2[t] += part2[blk * s2 + t];
    mo.A.assign(p * p, 0.0);
    size_t t = 0;
    for (size_t j = 0; j < p; ++j)
        for (size_t l = j; l < p; ++l) mo.A[j * p + l] = mo.A[l * p + j] = tot2[t++];
    mo.b.assign(tot2.begin() + tri, tot2.begin() + tri + p);
    mo.zz = tot2[tri + p];
    mo.floor.assign(p, 0.0);
    for (size_t j = 0; j < p; ++j) {
        double span = 1e-12 * (std::fabs(mo.xmin[j]) + std::fabs(mo.xmax[j]));
        mo.floor[j] = mo.xmin[j] == mo.xmax[j] ? std::numeric_limits<double>::infinity() : mo.W * span * span;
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

// Thresholds of feature j: the quantiles at levels k / (G + 1) of the sampled
// values (linear interpolation between order statistics), or the caller's
// points, kept where both sides of the node get rows.
std::vector<double> thresholds_of(const double* X, size_t p, size_t j, const std::vector<size_t>& sample, size_t G,
                                  const std::vector<double>* custom, double lo, double hi) {
    std::vector<double> t;
    if (!(lo < hi)) return t;
    if (custom && !custom->empty()) {
        for (double c : *custom)
            if (c >= lo && c < hi) t.push_back(c);
        return t;
    }
    std::vector<double> v(sample.size());
    for (size_t r = 0; r < sample.size(); ++r) v[r] = X[sample[r] * p + j];
    std::sort(v.begin(), v.end());
    const size_t s = v.size();
    for (size_t k = 1; k <= G; ++k) {
        double pos = (double) k / (double) (G + 1) * (double) (s - 1);
        size_t i = (size_t) pos;
        double frac = pos - (double) i;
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
    const Blocks blocks(rows.size(), kGrain);
    const size_t nb = blocks.count();
    std::vector<double> part(nb * total, 0.0);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t blk) {
        double* acc = &part[blk * total];
        for (size_t r = b0; r < b1; ++r) {
            const size_t i = rows[r];
            const double* x = X + i * p;
            const double wi = w[i];
            double res = z[i] - mo.zmean;
            for (size_t j = 0; j < p; ++j)
                if (beta[j] != 0) res -= beta[j] * (x[j] - mo.mean[j]);
            const double wr = wi * res;
            for (const FeatureGrid& g : grids) {
                const double xv = x[g.feature];
                const double d = xv - mo.mean[g.feature];
                double* s = acc + g.offset + bin_of(g.t, xv) * kLine;
                s[0] += 1;
                s[1] += wi;
                s[2] += wi * d;
                s[3] += wi * d * d;
                s[4] += wr;
                s[5] += wr * d;
                s[6] += wr * res;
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
        std::vector<double> all(kLine, 0.0), suffix((nbins + 1) * kLine, 0.0);
        for (size_t k = nbins; k-- > 0;)
            for (size_t c = 0; c < kLine; ++c) suffix[k * kLine + c] = suffix[(k + 1) * kLine + c] + bins[k * kLine + c];
        for (size_t c = 0; c < kLine; ++c) all[c] = suffix[c];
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

}  // namespace

// --------------------------------------------------------------------- fit

GLMTree fit_glm_tree(const double* X, size_t n, size_t p, const double* z, const double* w, const GLMTreeSettings& s) {
    GLMTree tree;
    tree.n_features = p;
    struct Pending {
        size_t node;
        std::vector<size_t> rows;
    };
    std::vector<Pending> queue;
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    tree.nodes.emplace_back();
    tree.nodes[0].n_samples = n;
    queue.push_back({0, std::move(all)});
    double root_weight = 0;
    const double inf = std::numeric_limits<double>::infinity();

    for (size_t q = 0; q < queue.size(); ++q) {
        std::vector<size_t> rows = std::move(queue[q].rows);
        const size_t id = queue[q].node;
        Moments mo = node_moments(X, p, z, w, rows.data(), rows.size());
        if (id == 0) root_weight = mo.W;
        GLMTreeNode& nd = tree.nodes[id];
        nd.n_samples = rows.size();
        nd.weight = mo.W;
        nd.low = rows.empty() ? 0 : mo.zmin;
        nd.high = rows.empty() ? 0 : mo.zmax;

        const Fit node_fit = least_squares(mo.A.data(), mo.b.data(), mo.zz, p, mo.floor.data(), kSearchRidge);
        nd.impurity = mo.W > 0 ? node_fit.sse / mo.W : 0;

        Candidate chosen;
        const bool may_split = (s.max_depth < 0 || nd.depth < s.max_depth) && mo.W > 0 &&
                               rows.size() >= 2 * std::max<size_t>(s.min_samples_leaf, 1) && mo.zz > 0;
        if (may_split) {
            std::vector<size_t> sample = quantile_rows(rows, s.seed, id);
            std::vector<size_t> features;
            for (size_t j = 0; j < p; ++j)
                if (mo.xmin[j] < mo.xmax[j]) features.push_back(j);
            auto grids_for = [&](const std::vector<size_t>& fs, size_t G) {
                std::vector<FeatureGrid> grids(fs.size());
                parallel_for(fs.size(), [&](size_t f) {
                    const size_t j = fs[f];
                    const std::vector<double>* custom = s.custom_splits.size() == p ? &s.custom_splits[j] : nullptr;
                    grids[f].feature = j;
                    grids[f].t = thresholds_of(X, p, j, sample, G, custom, mo.xmin[j], mo.xmax[j]);
                });
                std::vector<FeatureGrid> kept;
                for (FeatureGrid& g : grids)
                    if (!g.t.empty()) kept.push_back(std::move(g));
                return kept;
            };
            // screening: keep the n_feature_search features whose best coarse split gains most
            std::vector<size_t> searched = features;
            const size_t keep = s.n_feature_search == 0 ? features.size() : s.n_feature_search;
            if (keep < features.size()) {
                std::vector<FeatureGrid> coarse = grids_for(features, std::max<size_t>(s.n_screen_grid, 1));
                std::vector<Candidate> best =
                    search_partial(X, p, z, w, rows, mo, node_fit.beta, coarse, s.min_samples_leaf);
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
            std::vector<size_t> left, right;
            for (size_t i : rows) (X[i * p + chosen.feature] <= chosen.threshold ? left : right).push_back(i);
            rows.clear();
            rows.shrink_to_fit();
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
                tree.nodes[l + c].depth = me.depth + 1;
            }
            queue.push_back({l, std::move(left)});
            queue.push_back({l + 1, std::move(right)});
            continue;
        }

        // a leaf: its linear model
        std::vector<double> coef(p, 0.0);
        double intercept = mo.zmean;
        if (mo.W > 0) {
            Fit f = s.reg_lambda > 0
                        ? lasso(mo.A.data(), mo.b.data(), mo.zz, mo.W, p, mo.floor.data(),
                                s.reg_lambda * std::sqrt(std::max(mo.zz / mo.W, 0.0)))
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

bool all_finite(const double* x, size_t n) {
    const Blocks blocks(n, kRowGrain);
    std::vector<char> ok(blocks.count(), 1);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
        bool good = true;
        for (size_t i = b0; i < b1; ++i) good &= std::isfinite(x[i]);
        ok[b] = good;
    }, 4);
    for (char c : ok)
        if (!c) return false;
    return true;
}

}  // namespace velkor::core
