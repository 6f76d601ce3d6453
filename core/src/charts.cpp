/*
 * Computes the numbers behind charts: ranges, bin counts, density curves, box summaries, fitted
 * trends, row samples, rounding and a 3D projection. Non-finite values are skipped, or give NaN
 * points in the projection. The functions that take group codes and fit or summarise first collect
 * the row numbers of each group, then write group g at its own offset in the caller's arrays,
 * which must already have room. For a histogram, the result of finite_range can go to
 * even_bin_edges and the edges from there to add_bin_counts.
 */
#include <velkor/core/charts.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <utility>

namespace velkor::core::charts {

namespace {

constexpr double kInvSqrt2Pi = 0.3989422804014327;

std::vector<double> finite_sorted(const double* x, size_t n) {
    std::vector<double> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) v.push_back(x[i]);
    std::sort(v.begin(), v.end());
    return v;
}

// Rows of each group (finite x only, codes in range).
std::vector<std::vector<size_t>> group_rows(const double* x, const double* y, const int64_t* codes, size_t n,
                                            size_t groups) {
    std::vector<std::vector<size_t>> rows(groups);
    for (size_t i = 0; i < n; ++i) {
        int64_t g = codes ? codes[i] : 0;
        if (g < 0 || (size_t) g >= groups) continue;
        if (!std::isfinite(x[i])) continue;
        if (y && !std::isfinite(y[i])) continue;
        rows[(size_t) g].push_back(i);
    }
    return rows;
}

double sd_of(const std::vector<double>& v) {
    size_t n = v.size();
    // Too few values for the n - 1 divisor; the 0 makes kde_groups draw a spike.
    if (n < 2) return 0.0;
    double mean = std::accumulate(v.begin(), v.end(), 0.0) / (double) n;
    double ss = 0.0;
    for (double a : v) ss += (a - mean) * (a - mean);
    return std::sqrt(ss / (double) (n - 1));
}

// Solve the dense system a * c = b (k x k, row-major) by Gaussian
// elimination with partial pivoting.  False when singular.
bool solve(std::vector<double>& a, std::vector<double>& b, size_t k) {
    // Works in place: a is destroyed and b ends up holding the solution. Taking the largest
    // remaining entry as pivot keeps the factors f at most 1 in size, which limits the growth of
    // rounding errors.
    for (size_t col = 0; col < k; ++col) {
        size_t piv = col;
        for (size_t r = col + 1; r < k; ++r)
            if (std::fabs(a[r * k + col]) > std::fabs(a[piv * k + col])) piv = r;
        if (std::fabs(a[piv * k + col]) < 1e-12) return false;
        if (piv != col) {
            for (size_t c = 0; c < k; ++c) std::swap(a[col * k + c], a[piv * k + c]);
            std::swap(b[col], b[piv]);
        }
        for (size_t r = col + 1; r < k; ++r) {
            double f = a[r * k + col] / a[col * k + col];
            if (f == 0.0) continue;
            for (size_t c = col; c < k; ++c) a[r * k + c] -= f * a[col * k + c];
            b[r] -= f * b[col];
        }
    }
    for (size_t r = k; r-- > 0;) {
        double s = b[r];
        for (size_t c = r + 1; c < k; ++c) s -= a[r * k + c] * b[c];
        b[r] = s / a[r * k + r];
    }
    return true;
}

// Legendre polynomials P_0..P_order at t (in [-1, 1]): a well-conditioned
// basis for the least-squares fit.
void legendre(double t, int order, double* p) {
    p[0] = 1.0;
    if (order >= 1) p[1] = t;
    // Each term comes from the two before it: at t = 0.5, P_2 = (3 * 0.5 * 0.5 - 1) / 2 = -0.125.
    // p needs room for order + 1 values.
    for (int j = 2; j <= order; ++j) p[j] = ((2.0 * j - 1.0) * t * p[j - 1] - (j - 1.0) * p[j - 2]) / (double) j;
}

}  // namespace

Range finite_range(const double* x, size_t n) {
    Range r;
    size_t i = 0;
    while (i < n && !std::isfinite(x[i])) ++i;
    if (i == n) return r;
    double lo = x[i], hi = x[i];
    size_t count = 0;
    for (; i < n; ++i) {
        const double v = x[i];
        const bool finite = v - v == 0.0;  // false for NaN and the infinities
        count += finite;
        lo = finite && v < lo ? v : lo;
        hi = finite && v > hi ? v : hi;
    }
    r.lo = lo;
    r.hi = hi;
    r.count = count;
    return r;
}

double sorted_quantile(const double* sorted, size_t n, double q) {
    if (n == 0) return std::nan("");
    // The place between two neighbours, interpolated linearly: 1, 2, 3, 4 at q = 0.25 give place
    // 0.75 and value 1.75. q must lie in [0, 1].
    double pos = q * (double) (n - 1);
    size_t lo = (size_t) std::floor(pos);
    if (lo + 1 >= n) return sorted[n - 1];
    double frac = pos - (double) lo;
    return sorted[lo] + (sorted[lo + 1] - sorted[lo]) * frac;
}

size_t auto_bins(const double* x, size_t n) {
    std::vector<double> v = finite_sorted(x, n);
    size_t m = v.size();
    if (m < 2 || v.front() == v.back()) return 1;
    double range = v.back() - v.front();
    double sturges_width = range / (std::log2((double) m) + 1.0);
    double iqr = sorted_quantile(v.data(), m, 0.75) - sorted_quantile(v.data(), m, 0.25);
    double fd_width = 2.0 * iqr * std::pow((double) m, -1.0 / 3.0);
    // The narrower width wins, unless the quartiles coincide and fd_width is 0. For the values 0
    // to 7 the widths are 3.5 and 1.75, which gives 7 / 1.75 = 4 bins.
    double width = fd_width > 0.0 ? std::min(fd_width, sturges_width) : sturges_width;
    double bins = std::ceil(range / width);
    if (!std::isfinite(bins) || bins < 1.0) return 1;
    return (size_t) std::min(bins, 1.0e5);
}

void histogram(const double* x, size_t n, size_t bins, double lo, double hi, double* counts) {
    std::fill(counts, counts + bins, 0.0);
    if (bins == 0) return;
    double width = hi - lo;
    for (size_t i = 0; i < n; ++i) {
        double v = x[i];
        if (!std::isfinite(v) || v < lo || v > hi) continue;
        size_t b = width > 0.0 ? (size_t) ((v - lo) / width * (double) bins) : 0;
        // v == hi lands on index bins and belongs to the last bin, which is closed at both ends.
        if (b >= bins) b = bins - 1;
        counts[b] += 1.0;
    }
}

void even_bin_edges(const Range& r, size_t bins, double* edges) {
    double lo = r.count ? r.lo : 0.0, hi = r.count ? r.hi : 1.0;
    // A single value gets a span of width 1 around it: 3 gives [2.5, 3.5].
    if (!(hi > lo)) {
        lo -= 0.5;
        hi += 0.5;
    }
    const double span = hi - lo;
    for (size_t i = 0; i <= bins; ++i) {
        const double t = (double) i / (double) bins;
        // When hi - lo overflows, a weighted mean of the two ends is used, as neither of its terms
        // leaves the finite range.
        edges[i] = std::isfinite(span) ? lo + span * (double) i / (double) bins : lo * (1.0 - t) + hi * t;
    }
    // Set exactly, so that rounding cannot leave the extreme values outside the edges, where
    // add_bin_counts would drop them.
    edges[0] = lo;
    edges[bins] = hi;
}

void add_bin_counts(const double* x, size_t n, const double* e, size_t bins, bool even, const int64_t* codes,
                    size_t groups, double* counts) {
    if (bins == 0 || n == 0) return;
    const double lo = e[0], hi = e[bins];
    const double scale = even && hi > lo ? (double) bins / (hi - lo) : 0.0;
    const double top = (double) bins;
    auto bin_of = [&](double v) -> size_t {
        size_t b;
        if (scale > 0.0) {
            const double q = (v - lo) * scale;  // NaN or beyond the bins on a span of a few denormals
            // The product is only a guess, clamped before the cast because converting an
            // out-of-range double is undefined. The loops below then move it until v lies between
            // e[b] and e[b + 1], so rounding in scale cannot put a value on the wrong side of an
            // edge.
            b = q >= 0.0 && q < top ? (size_t) q : q >= top ? bins - 1 : 0;
            while (b > 0 && v < e[b]) --b;
            while (b + 1 < bins && v >= e[b + 1]) ++b;
        } else {
            b = (size_t) (std::upper_bound(e, e + bins + 1, v) - e);
            b = b == 0 ? 0 : b - 1;
            if (b >= bins) b = bins - 1;
        }
        return b;
    };
    // Whole counts: kept as integers, in four interleaved tables for one
    // group (neighbouring values often share a bin), and added at the end.
    const size_t lanes = codes ? 1 : 4;
    const size_t cells = codes ? groups * bins : bins;
    std::vector<uint64_t> count(lanes * cells, 0);
    uint64_t* c = count.data();
    // lo and hi are finite: a NaN or an infinity fails the test below.
    if (codes) {
        for (size_t i = 0; i < n; ++i) {
            const double v = x[i];
            // A negative code drops the row; other codes index the table directly and must be
            // below groups.
            if (!(v >= lo && v <= hi) || codes[i] < 0) continue;
            ++c[(size_t) codes[i] * bins + bin_of(v)];
        }
    } else {
        size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (size_t k = 0; k < 4; ++k) {
                const double v = x[i + k];
                if (v >= lo && v <= hi) ++c[k * bins + bin_of(v)];
            }
        for (; i < n; ++i) {
            const double v = x[i];
            if (v >= lo && v <= hi) ++c[bin_of(v)];
        }
    }
    // Added to what counts already holds, so data can be passed in pieces once the caller has
    // zeroed the array.
    for (size_t l = 0; l < lanes; ++l)
        for (size_t k = 0; k < cells; ++k) counts[k] += (double) c[l * cells + k];
}

double scott_bandwidth(const double* x, size_t n) {
    std::vector<double> v;  // the finite values in row order (the spread needs no sorting)
    v.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) v.push_back(x[i]);
    if (v.size() < 2) return 0.0;
    double sd = sd_of(v);
    // The factor n^(-1/5) narrows the bandwidth as values are added: 32 values give half the
    // standard deviation.
    return sd * std::pow((double) v.size(), -0.2);
}

void kde_groups(const double* x, const int64_t* codes, size_t n, size_t groups, double bw_adjust,
                const double* grid, size_t m, double* out, size_t* counts) {
    std::fill(out, out + groups * m, 0.0);
    auto rows = group_rows(x, nullptr, codes, n, groups);
    for (size_t g = 0; g < groups; ++g) {
        const auto& r = rows[g];
        counts[g] = r.size();
        if (r.empty() || m == 0) continue;
        std::vector<double> v(r.size());
        for (size_t i = 0; i < r.size(); ++i) v[i] = x[r[i]];
        double h = sd_of(v) * std::pow((double) v.size(), -0.2) * bw_adjust;
        double* dst = out + g * m;
        if (!(h > 0.0)) {
            // A constant group: all its mass at one point, drawn as a spike on
            // the nearest grid point.
            size_t best = 0;
            for (size_t j = 1; j < m; ++j)
                if (std::fabs(grid[j] - v[0]) < std::fabs(grid[best] - v[0])) best = j;
            // A height of 1 / step makes height times step equal 1, the area of a density. The
            // step is read from the first two points, so the grid should be evenly spaced.
            double step = m > 1 ? std::fabs(grid[1] - grid[0]) : 1.0;
            dst[best] = step > 0.0 ? 1.0 / step : 1.0;
            continue;
        }
        double lo = grid[0], hi = grid[m - 1];
        const size_t kBins = 4096;
        double bin_width = (hi - lo) / (double) (kBins - 1);
        // The direct sum costs one kernel per value and grid point, the binned one at most 4096
        // per grid point. Binning is avoided when the bandwidth is under two bins, where moving
        // values onto bin points would distort the curve, and when the grid has no positive width.
        bool direct = (double) v.size() * (double) m <= 2.0e7 || !(bin_width > 0.0) || h < 2.0 * bin_width;
        double norm = kInvSqrt2Pi / (h * (double) v.size());
        if (direct) {
            for (size_t j = 0; j < m; ++j) {
                double s = 0.0, gj = grid[j];
                for (double a : v) {
                    double u = (gj - a) / h;
                    if (u > -9.0 && u < 9.0) s += std::exp(-0.5 * u * u);
                }
                dst[j] = s * norm;
            }
        } else {
            // Linear binning onto a fine grid, then the kernel sum over bins.
            std::vector<double> w(kBins, 0.0);
            for (double a : v) {
                double pos = (a - lo) / bin_width;
                // Values beyond the grid gather at its ends, so the weights still add up to the
                // number of values.
                if (pos <= 0.0) {
                    w[0] += 1.0;
                } else if (pos >= (double) (kBins - 1)) {
                    w[kBins - 1] += 1.0;
                } else {
                    size_t b = (size_t) pos;
                    double f = pos - (double) b;
                    // The value is shared by nearness: place 2.25 gives 0.75 to bin 2 and 0.25 to
                    // bin 3, which keeps the total weight and the mean place. b + 1 is in range
                    // because pos < kBins - 1.
                    w[b] += 1.0 - f;
                    w[b + 1] += f;
                }
            }
            for (size_t j = 0; j < m; ++j) {
                double s = 0.0, gj = grid[j];
                for (size_t b = 0; b < kBins; ++b) {
                    if (w[b] == 0.0) continue;
                    double u = (gj - (lo + (double) b * bin_width)) / h;
                    if (u > -9.0 && u < 9.0) s += w[b] * std::exp(-0.5 * u * u);
                }
                dst[j] = s * norm;
            }
        }
    }
}

void box_stats(const double* y, const int64_t* codes, size_t n, size_t groups, double whis, BoxStats* out,
               std::vector<size_t>* outliers) {
    auto rows = group_rows(y, nullptr, codes, n, groups);
    for (size_t g = 0; g < groups; ++g) {
        auto& r = rows[g];
        BoxStats s;
        s.count = r.size();
        if (r.empty()) {
            s.low = s.q1 = s.median = s.q3 = s.high = std::nan("");
            out[g] = s;
            continue;
        }
        // Rows rather than values are sorted, so that v[i] can be traced back to row r[i] for the
        // outliers.
        std::sort(r.begin(), r.end(), [y](size_t a, size_t b) { return y[a] < y[b]; });
        std::vector<double> v(r.size());
        for (size_t i = 0; i < r.size(); ++i) v[i] = y[r[i]];
        size_t k = v.size();
        s.q1 = sorted_quantile(v.data(), k, 0.25);
        s.median = sorted_quantile(v.data(), k, 0.5);
        s.q3 = sorted_quantile(v.data(), k, 0.75);
        double iqr = s.q3 - s.q1;
        double lo_fence = s.q1 - whis * iqr, hi_fence = s.q3 + whis * iqr;
        s.low = s.q1;
        s.high = s.q3;
        for (size_t i = 0; i < k; ++i)
            if (v[i] >= lo_fence) {
                // An interpolated quartile can lie below every value inside the fence: 0, 10, 10,
                // 10 has q1 = 7.5 and, at whis = 1.5, a lower fence of 3.75, so the first value
                // inside is 10. The minimum keeps the whisker from ending within the box.
                s.low = std::min(v[i], s.q1);
                break;
            }
        for (size_t i = k; i-- > 0;)
            if (v[i] <= hi_fence) {
                s.high = std::max(v[i], s.q3);
                break;
            }
        // Appended group after group, in ascending order of value; a null pointer skips them.
        if (outliers)
            for (size_t i = 0; i < k; ++i)
                if (v[i] < lo_fence || v[i] > hi_fence) outliers->push_back(r[i]);
        out[g] = s;
    }
}

void trend_groups(const double* x, const double* y, const int64_t* codes, size_t n, size_t groups, int order,
                  size_t m, double* gx, double* gy, uint8_t* ok) {
    auto rows = group_rows(x, y, codes, n, groups);
    if (order < 0) order = 0;
    size_t k = (size_t) order + 1;
    std::vector<double> p(k);
    for (size_t g = 0; g < groups; ++g) {
        // Cleared first: a group skipped below keeps 0, and its part of gx and gy is not written.
        ok[g] = 0;
        const auto& r = rows[g];
        if (r.empty() || m == 0) continue;
        double lo = x[r[0]], hi = x[r[0]];
        for (size_t i : r) {
            lo = std::min(lo, x[i]);
            hi = std::max(hi, x[i]);
        }
        std::vector<double> xs(r.size());
        for (size_t i = 0; i < r.size(); ++i) xs[i] = x[r[i]];
        std::sort(xs.begin(), xs.end());
        size_t distinct = (size_t) (std::unique(xs.begin(), xs.end()) - xs.begin());
        // A polynomial with k coefficients needs at least k distinct x to be determined.
        if (distinct < k) continue;
        // Maps [lo, hi] onto [-1, 1], the range the Legendre basis is meant for: x from 10 to 20
        // gives mid 15 and half 5. The curve below must use the same mapping as the fit.
        double mid = 0.5 * (lo + hi), half = 0.5 * (hi - lo);
        // One distinct x gets this far at order 0; the 1 avoids dividing 0 by 0.
        if (!(half > 0.0)) half = 1.0;
        std::vector<double> a(k * k, 0.0), b(k, 0.0);
        for (size_t i : r) {
            legendre((x[i] - mid) / half, order, p.data());
            for (size_t u = 0; u < k; ++u) {
                b[u] += p[u] * y[i];
                for (size_t w = u; w < k; ++w) a[u * k + w] += p[u] * p[w];
            }
        }
        for (size_t u = 0; u < k; ++u)
            for (size_t w = 0; w < u; ++w) a[u * k + w] = a[w * k + u];
        if (!solve(a, b, k)) continue;
        for (size_t j = 0; j < m; ++j) {
            double xv = m > 1 ? lo + (hi - lo) * (double) j / (double) (m - 1) : lo;
            legendre((xv - mid) / half, order, p.data());
            double s = 0.0;
            for (size_t u = 0; u < k; ++u) s += b[u] * p[u];
            gx[g * m + j] = xv;
            gy[g * m + j] = s;
        }
        ok[g] = 1;
    }
}

std::vector<size_t> sample_rows(size_t n, size_t k, uint64_t seed) {
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), (size_t) 0);
    if (k >= n) return idx;
    std::mt19937_64 rng(seed);
    // A partial shuffle: step i draws from the places i to n - 1 that are not yet fixed, so no row
    // is drawn twice and k steps are enough.
    for (size_t i = 0; i < k; ++i) {
        std::uniform_int_distribution<size_t> pick(i, n - 1);
        std::swap(idx[i], idx[pick(rng)]);
    }
    idx.resize(k);
    std::sort(idx.begin(), idx.end());
    return idx;
}

int round_digits(const double* x, size_t n) {
    Range r = finite_range(x, n);
    if (r.count == 0) return 0;
    bool whole = true;
    for (size_t i = 0; i < n && whole; ++i)
        if (std::isfinite(x[i]) && x[i] != std::floor(x[i])) whole = false;
    if (whole) return 0;
    double scale = r.hi - r.lo;
    if (!(scale > 0.0)) scale = std::max(std::fabs(r.lo), std::fabs(r.hi));
    if (!(scale > 0.0)) return 0;
    // Keeps about three significant digits of the range: 12.5 gives 2 - 1 = 1 decimal and 0.034
    // gives 2 + 2 = 4.
    int d = 2 - (int) std::floor(std::log10(scale));
    return std::clamp(d, 0, 8);
}

void project3d(const View3D& view, const double* x, const double* y, const double* z, size_t n, double* px,
               double* py) {
    const double kDeg = 3.14159265358979323846 / 180.0;
    double ca = std::cos(view.alpha * kDeg), sa = std::sin(view.alpha * kDeg);
    double cb = std::cos(view.beta * kDeg), sb = std::sin(view.beta * kDeg);
    auto scaled = [&](double v, int axis) {
        double span = view.hi[axis] - view.lo[axis];
        // Centres each axis on 0: lo maps to -box / 2 and hi to box / 2, while an axis without
        // extent stays at 0.
        double t = span > 0.0 ? (v - view.lo[axis]) / span - 0.5 : 0.0;
        return t * view.box[axis];
    };
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(y[i]) || !std::isfinite(z[i])) {
            px[i] = py[i] = std::nan("");
            continue;
        }
        double ux = scaled(x[i], 0), uy = scaled(y[i], 1), uz = scaled(z[i], 2);
        double across = ux * cb - uy * sb;
        double depth = ux * sb + uy * cb;
        px[i] = across;
        // Tilts by alpha: at 0 degrees height alone shows, at 90 the view is from above and depth
        // takes its place. There is no perspective division, so nothing shrinks with distance.
        py[i] = uz * ca + depth * sa;
    }
}

}  // namespace velkor::core::charts
