/*
 * Evaluates B-spline bases and the smooth predictions of small trees whose splits are logistic
 * gates instead of hard steps. The two tree functions work row by row on a row-major X, weigh
 * linear leaf models by their gates and write one number per row. Both rest on logistic, one of
 * them through gate, and divide by temperature, so a smaller positive value brings the gates
 * closer to a hard split. The spline basis stands apart and shares nothing with them.
 */
#include <velkor/core/soft_tree.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velkor::core {

double logistic(double z) {
    // Each branch takes exp of a number that is not positive, so it cannot overflow: z = -1000
    // gives 0 / 1 = 0, where the first form would need exp(1000).
    if (z >= 0) return 1.0 / (1.0 + std::exp(-z));
    double e = std::exp(z);
    return e / (1.0 + e);
}

void bspline_basis(const double* x, size_t n, size_t stride, const double* knots, size_t m, int degree, double* out) {
    // Needs m >= degree + 1, or the unsigned subtraction wraps; 8 knots of degree 3 give 4
    // columns.
    const size_t k = m - (size_t) degree - 1;
    const double lo = knots[0], hi = knots[m - 1];
    // The last non-empty interval, which holds the right end.
    size_t last = m;
    for (size_t j = m - 1; j-- > 0;)
        if (knots[j] < knots[j + 1]) {
            last = j;
            break;
        }
    std::vector<double> N(m);
    for (size_t i = 0; i < n; ++i) {
        double* row = out + i * k;
        double v = x[i * stride];
        if (std::isnan(v)) {
            for (size_t c = 0; c < k; ++c) row[c] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        if (last == m) {  // all knots equal
            for (size_t c = 0; c < k; ++c) row[c] = c == 0 ? 1.0 : 0.0;
            continue;
        }
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        // Degree 0: the interval holding v.
        for (size_t j = 0; j + 1 < m; ++j) N[j] = 0.0;
        // The search below uses half-open intervals, so v == hi would match none and leave a row
        // of zeros.
        if (v >= knots[last]) {
            N[last] = 1.0;
        } else {
            for (size_t j = 0; j + 1 < m; ++j)
                if (knots[j] <= v && v < knots[j + 1]) {
                    N[j] = 1.0;
                    break;
                }
        }
        // Cox-de Boor: raise the degree, an empty span contributing nothing.
        for (int d = 1; d <= degree; ++d) {
            // Works in place: j must ascend, because N[j + 1] still has to hold the lower degree.
            // Knots 0, 0, 1, 1 with degree 1 and v = 0.25 give 0.75, 0.25.
            for (size_t j = 0; j + (size_t) d + 1 < m; ++j) {
                double left = 0.0, right = 0.0;
                double w1 = knots[j + d] - knots[j];
                if (w1 > 0) left = (v - knots[j]) / w1 * N[j];
                double w2 = knots[j + d + 1] - knots[j + 1];
                if (w2 > 0) right = (knots[j + d + 1] - v) / w2 * N[j + 1];
                N[j] = left + right;
            }
        }
        for (size_t c = 0; c < k; ++c) row[c] = N[c];
    }
}

namespace {

// The upper bound is read only when lower is minus infinity; with both infinite the gate is 1.
inline double gate(double v, double lower, double upper, double temperature) {
    if (lower == -std::numeric_limits<double>::infinity()) return 1.0 - logistic((v - upper) / temperature);
    return logistic((v - lower) / temperature);
}

}  // namespace

void soft_tree_pair(const double* X, size_t n, size_t p, size_t a, size_t b, size_t s, const double* lower,
                    const double* upper, const double* coef, const double* intercept, size_t leaves, double temperature,
                    const double* d, double* out) {
    for (size_t i = 0; i < n; ++i) {
        const double* row = X + i * p;
        double ca = 0.0, cb = 0.0, bb = 0.0;
        for (size_t l = 0; l < leaves; ++l) {
            double g = gate(row[s], lower[l], upper[l], temperature);
            ca += g * coef[l * p + a];
            cb += g * coef[l * p + b];
            bb += g * intercept[l];
        }
        // The three gated sums have their own divisors in d, none of which may be zero.
        out[i] = ca / d[0] * row[a] + cb / d[1] * row[b] + bb / d[2];
    }
}

void soft_tree_forward(const double* X, size_t n, size_t p, const double* w, const double* b, const double* threshold,
                       const int64_t* feature, const double* out_w, size_t T, double temperature, double* out) {
    const size_t cols = 2 * T;
    for (size_t i = 0; i < n; ++i) {
        const double* row = X + i * p;
        double total = 0.0;
        for (size_t t = 0; t < T; ++t) {
            double gr = logistic((row[feature[t]] - threshold[t]) / temperature), gl = 1.0 - gr;
            double zl = b[2 * t], zr = b[2 * t + 1];
            for (size_t j = 0; j < p; ++j) {
                // Weights have one row per feature, a left and right column per tree: t = 1 reads
                // columns 2 and 3.
                zl += w[j * cols + 2 * t] * row[j];
                zr += w[j * cols + 2 * t + 1] * row[j];
            }
            total += out_w[t] * (gl * zl + gr * zr);
        }
        out[i] = total;
    }
}

}  // namespace velkor::core
