#include <velkor/core/colstats.h>
#include <velkor/core/parallel.h>
#include <velkor/core/rcit.h>
#include <velkor/core/symeig.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkor::core::rcit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kRidge = 1e-10;  // added to the diagonal of the conditioning covariance before inverting
constexpr size_t kBlock = 256;    // rows per block of the product covariance

bool all_finite(const double* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

bool all_equal(const double* x, size_t n) {
    for (size_t i = 1; i < n; ++i)
        if (!(x[i] == x[0])) return false;
    return true;
}

// Standardises one contiguous column (see normalize).
void normalize_column(const double* x, size_t n, double* out) {
    if (n == 0) return;
    if (!all_finite(x, n)) {
        std::fill(out, out + n, kNaN);
        return;
    }
    if (all_equal(x, n)) {
        std::fill(out, out + n, 0.0);
        return;
    }
    double mean, sd;
    colstats::mean_std(x, n, &mean, &sd);
    if (sd == 0.0) sd = 1.0;
    for (size_t i = 0; i < n; ++i) out[i] = (x[i] - mean) / sd;
}

double mean_of(const double* x, size_t n) { return n ? colstats::pairwise_sum(x, n) / (double) n : kNaN; }

// Median of the pairwise distances of the first m rows of the column-major
// matrix cols (d columns of stride n).
double median_distance_colmajor(const double* cols, size_t n, size_t d) {
    size_t m = std::min(n, kBandwidthRows);
    if (m < 2) return kNaN;
    std::vector<double> dist;
    dist.reserve(m * (m - 1) / 2);
    if (d == 1) {
        for (size_t i = 1; i < m; ++i)
            for (size_t j = 0; j < i; ++j) dist.push_back(std::fabs(cols[i] - cols[j]));
    } else {
        std::vector<double> acc(m);
        for (size_t i = 1; i < m; ++i) {
            std::fill(acc.begin(), acc.begin() + i, 0.0);
            for (size_t l = 0; l < d; ++l) {
                const double* c = cols + l * n;
                double ci = c[i];
                for (size_t j = 0; j < i; ++j) {
                    double t = ci - c[j];
                    acc[j] += t * t;
                }
            }
            for (size_t j = 0; j < i; ++j) dist.push_back(std::sqrt(acc[j]));
        }
    }
    size_t M = dist.size(), mid = M / 2;
    std::nth_element(dist.begin(), dist.begin() + mid, dist.end());
    double upper = dist[mid];
    if (M % 2 == 1) return upper;
    double lower = *std::max_element(dist.begin(), dist.begin() + mid);
    return (lower + upper) / 2.0;
}

// Random Fourier features of the column-major matrix cols (d columns of
// stride n) into out (k columns of stride n).
void features_colmajor(const double* cols, size_t n, size_t d, Draws dr, size_t k, double sigma, double* out) {
    if (sigma == 0.0) sigma = 1.0;
    double inv = 1.0 / sigma;
    for (size_t j = 0; j < k; ++j) {
        double* o = out + j * n;
        double b = kTwoPi * dr.uniform[j];
        if (d == 1) {
            double w = inv * dr.normal[j];
            for (size_t i = 0; i < n; ++i) o[i] = kSqrt2 * std::cos(cols[i] * w + b);
            continue;
        }
        std::fill(o, o + n, 0.0);
        for (size_t l = 0; l < d; ++l) {
            double w = inv * dr.normal[j * d + l];
            const double* c = cols + l * n;
            for (size_t i = 0; i < n; ++i) o[i] += c[i] * w;
        }
        for (size_t i = 0; i < n; ++i) o[i] = kSqrt2 * std::cos(o[i] + b);
    }
}

void normalize_colmajor(double* cols, size_t n, size_t d) {
    std::vector<double> tmp(n);
    for (size_t l = 0; l < d; ++l) {
        double* c = cols + l * n;
        normalize_column(c, n, tmp.data());
        std::copy(tmp.begin(), tmp.end(), c);
    }
}

// Subtracts each column's mean (column-major, d columns of stride n).
void center_colmajor(const double* cols, size_t n, size_t d, double* out) {
    for (size_t l = 0; l < d; ++l) {
        const double* c = cols + l * n;
        double m = mean_of(c, n);
        double* o = out + l * n;
        for (size_t i = 0; i < n; ++i) o[i] = c[i] - m;
    }
}

double dot(const double* a, const double* b, size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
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

// Sample covariance block of centred columns: out[a * kb + b] =
// sum(A_a * B_b) / (n - 1).
void cross_cov(const double* A, size_t ka, const double* B, size_t kb, size_t n, double* out) {
    double f = 1.0 / (double) (n - 1);
    for (size_t a = 0; a < ka; ++a)
        for (size_t b = 0; b < kb; ++b) out[a * kb + b] = dot(A + a * n, B + b * n, n) * f;
}

// Sample covariance matrix of centred columns (k x k), one triangle computed.
void self_cov(const double* A, size_t k, size_t n, double* out) {
    double f = 1.0 / (double) (n - 1);
    for (size_t a = 0; a < k; ++a)
        for (size_t b = a; b < k; ++b) out[a * k + b] = out[b * k + a] = dot(A + a * n, A + b * n, n) * f;
}

// Positive eigenvalues, descending, of (1/n) R^T R where R holds the
// products of every pair of a column of rx (kx columns) with a column of ry
// (ky columns), all of stride n.
std::vector<double> null_weights(const double* rx, size_t kx, const double* ry, size_t ky, size_t n) {
    size_t m = kx * ky;
    std::vector<double> acc(m * m, 0.0), P(m * kBlock);
    for (size_t start = 0; start < n; start += kBlock) {
        size_t len = std::min(kBlock, n - start);
        for (size_t p = 0; p < m; ++p) {
            const double* a = rx + (p % kx) * n + start;
            const double* b = ry + (p / kx) * n + start;
            double* o = P.data() + p * kBlock;
            for (size_t i = 0; i < len; ++i) o[i] = a[i] * b[i];
        }
        for (size_t p = 0; p < m; ++p)
            for (size_t q = p; q < m; ++q) acc[p * m + q] += dot(P.data() + p * kBlock, P.data() + q * kBlock, len);
    }
    double f = 1.0 / (double) n;
    for (size_t p = 0; p < m; ++p)
        for (size_t q = p; q < m; ++q) acc[p * m + q] = acc[q * m + p] = f * acc[p * m + q];
    std::vector<double> lam(m);
    symmetric_eigen(acc.data(), m, lam.data(), nullptr);
    std::vector<double> w;
    for (size_t j = m; j-- > 0;)
        if (lam[j] > 0.0) w.push_back(lam[j]);
    return w;
}

}  // namespace

double variance(const double* x, size_t n) {
    if (n == 0 || !all_finite(x, n)) return kNaN;
    if (all_equal(x, n)) return 0.0;
    double m = mean_of(x, n), ss = 0.0;
    for (size_t i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
    return ss / (double) n;
}

void normalize(const double* x, size_t n, size_t d, double* out) {
    std::vector<double> col(n), res(n);
    for (size_t l = 0; l < d; ++l) {
        for (size_t i = 0; i < n; ++i) col[i] = x[i * d + l];
        normalize_column(col.data(), n, res.data());
        for (size_t i = 0; i < n; ++i) out[i * d + l] = res[i];
    }
}

double median_pair_distance(const double* x, size_t n, size_t d) {
    size_t m = std::min(n, kBandwidthRows);
    std::vector<double> cols(m * d);
    for (size_t i = 0; i < m; ++i)
        for (size_t l = 0; l < d; ++l) cols[l * m + i] = x[i * d + l];
    return median_distance_colmajor(cols.data(), m, d);
}

void fourier_features(const double* x, size_t n, size_t d, const double* normal, const double* uniform, size_t k,
                      double sigma, double* out) {
    if (sigma == 0.0) sigma = 1.0;
    double inv = 1.0 / sigma;
    std::vector<double> w(k * d);
    for (size_t j = 0; j < k * d; ++j) w[j] = inv * normal[j];
    for (size_t i = 0; i < n; ++i) {
        const double* row = x + i * d;
        for (size_t j = 0; j < k; ++j) {
            double s = 0.0;
            for (size_t l = 0; l < d; ++l) s += row[l] * w[j * d + l];
            out[i * k + j] = kSqrt2 * std::cos(s + kTwoPi * uniform[j]);
        }
    }
}

std::vector<size_t> usable_columns(const double* z, size_t n, size_t d) {
    std::vector<size_t> keep;
    std::vector<double> col(n);
    for (size_t l = 0; l < d; ++l) {
        for (size_t i = 0; i < n; ++i) col[i] = z[i * d + l];
        double v = variance(col.data(), n);
        if (v > 0.0) keep.push_back(l);
    }
    return keep;
}

Target make_target(const double* y, size_t n, size_t k2, Draws dy) {
    Target t;
    t.n = n;
    t.k2 = k2;
    if (!(variance(y, n) > 0.0)) {
        t.degenerate = true;
        return t;
    }
    std::vector<double> ys(n), four(k2 * n);
    normalize_column(y, n, ys.data());
    double sigma = median_distance_colmajor(ys.data(), n, 1);
    features_colmajor(ys.data(), n, 1, dy, k2, sigma, four.data());
    normalize_colmajor(four.data(), n, k2);
    t.fy.resize(k2 * n);
    center_colmajor(four.data(), n, k2, t.fy.data());
    t.res_y = t.fy;
    return t;
}

Target make_target(const double* y, size_t n, const double* z, size_t d, size_t k2, size_t kz, Draws dy, Draws dz) {
    Target t;
    t.n = n;
    t.k2 = k2;
    t.kz = kz;
    if (!(variance(y, n) > 0.0)) {
        t.degenerate = true;
        return t;
    }
    // Standardised y joined with the standardised z, column-major.
    std::vector<double> yj((1 + d) * n);
    normalize_column(y, n, yj.data());
    std::vector<double> col(n);
    for (size_t l = 0; l < d; ++l) {
        for (size_t i = 0; i < n; ++i) col[i] = z[i * d + l];
        normalize_column(col.data(), n, yj.data() + (1 + l) * n);
    }
    const double* zs = yj.data() + n;
    double sigma_y = median_distance_colmajor(yj.data(), n, 1 + d);
    double sigma_z = median_distance_colmajor(zs, n, d);

    std::vector<double> f_z(kz * n), f_y(k2 * n);
    features_colmajor(zs, n, d, dz, kz, sigma_z, f_z.data());
    features_colmajor(yj.data(), n, 1 + d, dy, k2, sigma_y, f_y.data());
    normalize_colmajor(f_z.data(), n, kz);
    normalize_colmajor(f_y.data(), n, k2);

    t.fz.resize(kz * n);
    t.fy.resize(k2 * n);
    center_colmajor(f_z.data(), n, kz, t.fz.data());
    center_colmajor(f_y.data(), n, k2, t.fy.data());

    std::vector<double> czz(kz * kz), czy(kz * k2), iczz(kz * kz);
    self_cov(t.fz.data(), kz, n, czz.data());
    cross_cov(t.fz.data(), kz, t.fy.data(), k2, n, czy.data());
    for (size_t j = 0; j < kz; ++j) czz[j * kz + j] += kRidge;
    symmetric_pinv(czz.data(), kz, iczz.data());

    // z_i_czz = f_z . i_czz (column c of the result is sum_b f_z[b] * iczz[b][c]).
    t.z_i_czz.assign(kz * n, 0.0);
    for (size_t c = 0; c < kz; ++c) {
        double* o = t.z_i_czz.data() + c * n;
        for (size_t b = 0; b < kz; ++b) {
            double w = iczz[b * kz + c];
            const double* f = f_z.data() + b * n;
            for (size_t i = 0; i < n; ++i) o[i] += f[i] * w;
        }
    }
    // res_y = f_y - z_i_czz . czy ; iczz_czy = iczz . czy
    t.res_y = f_y;
    for (size_t b = 0; b < k2; ++b) {
        double* o = t.res_y.data() + b * n;
        for (size_t c = 0; c < kz; ++c) {
            double w = czy[c * k2 + b];
            const double* f = t.z_i_czz.data() + c * n;
            for (size_t i = 0; i < n; ++i) o[i] -= f[i] * w;
        }
    }
    t.iczz_czy.assign(kz * k2, 0.0);
    for (size_t a = 0; a < kz; ++a)
        for (size_t b = 0; b < k2; ++b) {
            double s = 0.0;
            for (size_t c = 0; c < kz; ++c) s += iczz[a * kz + c] * czy[c * k2 + b];
            t.iczz_czy[a * k2 + b] = s;
        }
    return t;
}

Outcome test(const Target& t, const double* x, size_t stride, Draws dx) {
    Outcome out;
    const size_t n = t.n, k2 = t.k2, kz = t.kz;
    std::vector<double> xc(n);
    for (size_t i = 0; i < n; ++i) xc[i] = x[i * stride];
    if (!(variance(xc.data(), n) > 0.0) || t.degenerate) {
        out.early = true;
        return out;
    }
    std::vector<double> xs(n), f_x(k2 * n), fxc(k2 * n);
    normalize_column(xc.data(), n, xs.data());
    double sigma = median_distance_colmajor(xs.data(), n, 1);
    features_colmajor(xs.data(), n, 1, dx, k2, sigma, f_x.data());
    normalize_colmajor(f_x.data(), n, k2);
    center_colmajor(f_x.data(), n, k2, fxc.data());

    std::vector<double> cxy(k2 * k2);
    cross_cov(fxc.data(), k2, t.fy.data(), k2, n, cxy.data());
    if (kz == 0) {
        double ss = 0.0;
        for (double v : cxy) ss += v * v;
        out.stat = (double) n * ss;
        out.weights = null_weights(fxc.data(), k2, t.res_y.data(), k2, n);
        return out;
    }
    std::vector<double> cxz(k2 * kz);
    cross_cov(fxc.data(), k2, t.fz.data(), kz, n, cxz.data());
    // Cxy_z = Cxy - Cxz . (i_Czz . Czy)
    double ss = 0.0;
    for (size_t a = 0; a < k2; ++a)
        for (size_t b = 0; b < k2; ++b) {
            double s = 0.0;
            for (size_t c = 0; c < kz; ++c) s += cxz[a * kz + c] * t.iczz_czy[c * k2 + b];
            double v = cxy[a * k2 + b] - s;
            ss += v * v;
        }
    out.stat = (double) n * ss;
    // res_x = f_x - z_i_czz . Cxz^T
    std::vector<double>& res_x = f_x;
    for (size_t a = 0; a < k2; ++a) {
        double* o = res_x.data() + a * n;
        for (size_t c = 0; c < kz; ++c) {
            double w = cxz[a * kz + c];
            const double* f = t.z_i_czz.data() + c * n;
            for (size_t i = 0; i < n; ++i) o[i] -= f[i] * w;
        }
    }
    out.weights = null_weights(res_x.data(), k2, t.res_y.data(), k2, n);
    return out;
}

void test_columns(const Target& t, const double* X, size_t stride, const size_t* cols, size_t m, Draws dx,
                  Outcome* out) {
    parallel_for(m, [&](size_t j) { out[j] = test(t, X + cols[j], stride, dx); });
}

}  // namespace velkor::core::rcit
