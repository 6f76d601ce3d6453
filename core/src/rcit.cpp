#include <velkor/core/colstats.h>
#include <velkor/core/parallel.h>
#include <velkor/core/rcit.h>
#include <velkor/core/symeig.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// The k-th smallest (0-based) of the differences v[i] - v[j], i > j, of the
// ascending values v (m of them, all finite): the smallest difference t with
// more than k differences at or below it, found by bisecting the ordered bit
// patterns of the non-negative doubles (each step counts in one sweep).
double kth_difference(const std::vector<double>& v, size_t k) {
    const size_t m = v.size();
    auto count_at_most = [&](double t) {
        size_t c = 0, j = 0;
        for (size_t i = 0; i < m; ++i) {
            while (v[i] - v[j] > t) ++j;
            c += i - j;
        }
        return c;
    };
    uint64_t lo = 0, hi;
    double top = v[m - 1] - v[0];
    std::memcpy(&hi, &top, sizeof hi);
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        double t;
        std::memcpy(&t, &mid, sizeof t);
        if (count_at_most(t) > k)
            hi = mid;
        else
            lo = mid + 1;
    }
    double t;
    std::memcpy(&t, &lo, sizeof t);
    return t;
}

// Median of the absolute differences between the pairs of the m values of
// one column (the mean of the two middle ones for an even count).
double median_difference(const double* x, size_t m) {
    std::vector<double> v(x, x + m);
    std::sort(v.begin(), v.end());
    size_t M = m * (m - 1) / 2, mid = M / 2;
    double upper = kth_difference(v, mid);
    if (M % 2 == 1) return upper;
    return (kth_difference(v, mid - 1) + upper) / 2.0;
}

// Median of the pairwise distances of the first m rows of the column-major
// matrix cols (d columns of stride n).
double median_distance_colmajor(const double* cols, size_t n, size_t d) {
    size_t m = std::min(n, kBandwidthRows);
    if (m < 2) return kNaN;
    if (d == 1) return median_difference(cols, m);
    std::vector<double> dist;
    dist.reserve(m * (m - 1) / 2);
    {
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

// sqrt(2) * cos(v[i]) for every value, in place.  The arguments are reduced
// by multiples of pi/2 (a three-part pi/2, exact for the multiples used) and
// cos or sin of the remainder in [-pi/4, pi/4] comes from its Taylor
// polynomial (terms up to the 16th and 17th power, below 1e-17), so that the
// loop runs without calls and branches.  Arrays holding a value that is not
// finite or beyond 1e5 in magnitude take std::cos throughout.
void sqrt2_cos_inplace(double* v, size_t n) {
    bool plain = true;
    for (size_t i = 0; i < n; ++i)
        if (!(std::fabs(v[i]) <= 1e5)) plain = false;
    if (!plain) {
        for (size_t i = 0; i < n; ++i) v[i] = kSqrt2 * std::cos(v[i]);
        return;
    }
    constexpr double kTwoOverPi = 0.6366197723675814;
    constexpr double kP1 = 1.5707963267341256, kP2 = 6.077100506303966e-11, kP3 = 2.0222662487959506e-21;
    constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    // (-1)^k / (2k)! and (-1)^k / (2k + 1)!
    constexpr double c1 = -0.5, c2 = 1.0 / 24, c3 = -1.0 / 720, c4 = 1.0 / 40320, c5 = -1.0 / 3628800,
                     c6 = 1.0 / 479001600, c7 = -1.0 / 87178291200.0, c8 = 1.0 / 20922789888000.0;
    constexpr double s1 = -1.0 / 6, s2 = 1.0 / 120, s3 = -1.0 / 5040, s4 = 1.0 / 362880, s5 = -1.0 / 39916800,
                     s6 = 1.0 / 6227020800.0, s7 = -1.0 / 1307674368000.0, s8 = 1.0 / 355687428096000.0;
    for (size_t i = 0; i < n; ++i) {
        double x = v[i];
        double t = x * kTwoOverPi + kShift;
        uint64_t tb;
        std::memcpy(&tb, &t, sizeof tb);
        double k = t - kShift;
        double r = ((x - k * kP1) - k * kP2) - k * kP3;
        double z = r * r;
        double c = 1.0 + z * (c1 + z * (c2 + z * (c3 + z * (c4 + z * (c5 + z * (c6 + z * (c7 + z * c8)))))));
        double sn = r + r * z * (s1 + z * (s2 + z * (s3 + z * (s4 + z * (s5 + z * (s6 + z * (s7 + z * s8)))))));
        // quadrant q = k mod 4: cos, -sin, -cos, sin
        uint64_t q = tb & 3u;
        uint64_t use_sin = 0 - (q & 1u);
        uint64_t negate = ((q + 1u) >> 1 & 1u) << 63;
        uint64_t cb, sb;
        std::memcpy(&cb, &c, sizeof cb);
        std::memcpy(&sb, &sn, sizeof sb);
        uint64_t rb = ((cb & ~use_sin) | (sb & use_sin)) ^ negate;
        double out;
        std::memcpy(&out, &rb, sizeof out);
        v[i] = kSqrt2 * out;
    }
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
            for (size_t i = 0; i < n; ++i) o[i] = cols[i] * w + b;
        } else {
            std::fill(o, o + n, 0.0);
            for (size_t l = 0; l < d; ++l) {
                double w = inv * dr.normal[j * d + l];
                const double* c = cols + l * n;
                for (size_t i = 0; i < n; ++i) o[i] += c[i] * w;
            }
            for (size_t i = 0; i < n; ++i) o[i] += b;
        }
        sqrt2_cos_inplace(o, n);
    }
}

// In place: each value is read before it is overwritten.
void normalize_colmajor(double* cols, size_t n, size_t d) {
    for (size_t l = 0; l < d; ++l) normalize_column(cols + l * n, n, cols + l * n);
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

#if defined(__GNUC__) || defined(__clang__)
typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sum of a[i] * b[i] in eight interleaved partial sums (two-lane vectors), so
// that the products stream through the vector units.
double dot(const double* a, const double* b, size_t n) {
    v2d s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        s0 += load2(a + i) * load2(b + i);
        s1 += load2(a + i + 2) * load2(b + i + 2);
        s2 += load2(a + i + 4) * load2(b + i + 4);
        s3 += load2(a + i + 6) * load2(b + i + 6);
    }
    v2d s = (s0 + s1) + (s2 + s3);
    double total = s[0] + s[1];
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}
#else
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
#endif

// Rows per block of the column products below: the block's slices of every
// column stay in cache while all pairs are formed.
constexpr size_t kRowBlock = 512;

// Sample covariances of centred columns, block by block of rows:
// out[a * kb + b] = sum(A_a * B_b) / (n - 1).  With `same` (B is A, ka = kb)
// one triangle is formed and mirrored.
void cov_blocks(const double* A, size_t ka, const double* B, size_t kb, size_t n, double* out, bool same = false) {
    std::fill(out, out + ka * kb, 0.0);
    for (size_t i0 = 0; i0 < n; i0 += kRowBlock) {
        size_t len = std::min(kRowBlock, n - i0);
        for (size_t a = 0; a < ka; ++a)
            for (size_t b = same ? a : 0; b < kb; ++b) out[a * kb + b] += dot(A + a * n + i0, B + b * n + i0, len);
    }
    double f = 1.0 / (double) (n - 1);
    for (size_t a = 0; a < ka; ++a)
        for (size_t b = same ? a : 0; b < kb; ++b) {
            out[a * kb + b] *= f;
            if (same) out[b * kb + a] = out[a * kb + b];
        }
}

void cross_cov(const double* A, size_t ka, const double* B, size_t kb, size_t n, double* out) {
    cov_blocks(A, ka, B, kb, n, out);
}

void self_cov(const double* A, size_t k, size_t n, double* out) { cov_blocks(A, k, A, k, n, out, true); }

// out_c += sign * sum_b F_b * W[b * w_stride + c * w_step] for the k_out
// columns of out (all columns of stride n), block by block of rows; four
// output columns at a time share each read of an input column.
void add_products(const double* F, size_t k_in, size_t n, const double* W, size_t w_stride, size_t w_step, size_t k_out,
                  double* out, double sign) {
    for (size_t i0 = 0; i0 < n; i0 += kRowBlock) {
        size_t len = std::min(kRowBlock, n - i0);
        size_t c = 0;
        for (; c + 4 <= k_out; c += 4) {
            double* __restrict o0 = out + c * n + i0;
            double* __restrict o1 = o0 + n;
            double* __restrict o2 = o1 + n;
            double* __restrict o3 = o2 + n;
            for (size_t b = 0; b < k_in; ++b) {
                const double* wb = W + b * w_stride + c * w_step;
                double w0 = sign * wb[0], w1 = sign * wb[w_step], w2 = sign * wb[2 * w_step], w3 = sign * wb[3 * w_step];
                const double* __restrict f = F + b * n + i0;
                for (size_t i = 0; i < len; ++i) {
                    double v = f[i];
                    o0[i] += v * w0;
                    o1[i] += v * w1;
                    o2[i] += v * w2;
                    o3[i] += v * w3;
                }
            }
        }
        for (; c < k_out; ++c) {
            double* __restrict o = out + c * n + i0;
            for (size_t b = 0; b < k_in; ++b) {
                double w = sign * W[b * w_stride + c * w_step];
                const double* __restrict f = F + b * n + i0;
                for (size_t i = 0; i < len; ++i) o[i] += f[i] * w;
            }
        }
    }
}

// Positive eigenvalues, descending, of (1/n) R^T R where R holds the
// products of every pair of a column of rx (kx columns) with a column of ry
// (ky columns), all of stride n; product p pairs x column p mod kx with y
// column p div kx.  Entry (p, q) is sum(rx_a rx_a' ry_b ry_b'), so it is
// formed as the dot of the product rx_a rx_a' with ry_b ry_b' (a <= a',
// b <= b'): fewer products than pairs of R's columns.
std::vector<double> null_weights(const double* rx, size_t kx, const double* ry, size_t ky, size_t n) {
    const size_t m = kx * ky;
    const size_t nx = kx * (kx + 1) / 2, ny = ky * (ky + 1) / 2;
    auto tri = [](size_t a, size_t b, size_t k) {  // index of the pair a <= b among k columns
        if (a > b) std::swap(a, b);
        return a * k - a * (a + 1) / 2 + b;
    };
    std::vector<double> G(nx * ny, 0.0);
    thread_local std::vector<double> XX, YY;  // reused: large, allocated once per thread
    XX.resize(nx * kBlock);
    YY.resize(ny * kBlock);
    for (size_t start = 0; start < n; start += kBlock) {
        size_t len = std::min(kBlock, n - start);
        for (size_t a = 0; a < kx; ++a)
            for (size_t a2 = a; a2 < kx; ++a2) {
                const double* u = rx + a * n + start;
                const double* v = rx + a2 * n + start;
                double* o = XX.data() + tri(a, a2, kx) * kBlock;
                for (size_t i = 0; i < len; ++i) o[i] = u[i] * v[i];
            }
        for (size_t b = 0; b < ky; ++b)
            for (size_t b2 = b; b2 < ky; ++b2) {
                const double* u = ry + b * n + start;
                const double* v = ry + b2 * n + start;
                double* o = YY.data() + tri(b, b2, ky) * kBlock;
                for (size_t i = 0; i < len; ++i) o[i] = u[i] * v[i];
            }
        for (size_t x = 0; x < nx; ++x)
            for (size_t y = 0; y < ny; ++y) G[x * ny + y] += dot(XX.data() + x * kBlock, YY.data() + y * kBlock, len);
    }
    double f = 1.0 / (double) n;
    std::vector<double> C(m * m);
    for (size_t p = 0; p < m; ++p)
        for (size_t q = p; q < m; ++q) {
            size_t a = p % kx, b = p / kx, a2 = q % kx, b2 = q / kx;
            C[p * m + q] = C[q * m + p] = f * G[tri(a, a2, kx) * ny + tri(b, b2, ky)];
        }
    std::vector<double> lam(m);
    symmetric_eigen(C.data(), m, lam.data(), nullptr);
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
            out[i * k + j] = s + kTwoPi * uniform[j];
        }
    }
    sqrt2_cos_inplace(out, n * k);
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
    add_products(f_z.data(), kz, n, iczz.data(), kz, 1, kz, t.z_i_czz.data(), 1.0);
    // res_y = f_y - z_i_czz . czy ; iczz_czy = iczz . czy
    t.res_y = f_y;
    add_products(t.z_i_czz.data(), kz, n, czy.data(), k2, 1, k2, t.res_y.data(), -1.0);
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
    // Per-thread scratch columns, reused from test to test (no fresh pages).
    thread_local std::vector<double> xc, xs, f_x, fxc;
    xc.resize(n);
    for (size_t i = 0; i < n; ++i) xc[i] = x[i * stride];
    if (!(variance(xc.data(), n) > 0.0) || t.degenerate) {
        out.early = true;
        return out;
    }
    xs.resize(n);
    f_x.resize(k2 * n);
    fxc.resize(k2 * n);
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
    add_products(t.z_i_czz.data(), kz, n, cxz.data(), 1, kz, k2, res_x.data(), -1.0);
    out.weights = null_weights(res_x.data(), k2, t.res_y.data(), k2, n);
    return out;
}

void test_columns(const Target& t, const double* X, size_t stride, const size_t* cols, size_t m, Draws dx,
                  Outcome* out) {
    parallel_for(m, [&](size_t j) { out[j] = test(t, X + cols[j], stride, dx); });
}

}  // namespace velkor::core::rcit
