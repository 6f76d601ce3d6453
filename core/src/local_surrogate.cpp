/*
 * Provides the steps of a local linear surrogate around one row: column moments and category
 * shares, random variations of the row, a design matrix with proximity weights, and a weighted
 * least squares fit. Row 0 of the perturbed blocks is the original row itself, and
 * surrogate_design gives it no numeric distance for that reason. Matrices are row-major with one
 * row per sample. Categorical columns lie end to end in cum and levels, and offset[j] marks where
 * column j starts.
 */
#include <velkor/core/local_surrogate.h>

#include <algorithm>
#include <cmath>

namespace velkor::core {

void finite_moments(const double* x, size_t n, double& mean, double& sd) {
    double s = 0.0;
    size_t m = 0;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) {
            s += x[i];
            ++m;
        }
    if (m == 0) {
        mean = sd = std::nan("");
        return;
    }
    mean = s / (double) m;
    double q = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) q += (x[i] - mean) * (x[i] - mean);
    // Divides by the finite count, not by one less, so a single finite value gives 0. For {1, 3,
    // NaN} the mean is 2 and sd is 1.
    sd = std::sqrt(q / (double) m);
}

std::vector<double> cumulative_shares(const int64_t* codes, size_t n, size_t k) {
    std::vector<double> out(k, 0.0);
    double total = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (codes[i] >= 0 && (size_t) codes[i] < k) {
            out[(size_t) codes[i]] += 1.0;
            total += 1.0;
        }
    double acc = 0.0;
    for (size_t c = 0; c < k; ++c) {
        acc += out[c];
        // Codes {0, 2, 2, -1} with k = 3 give counts 1, 0, 2 and shares 1/3, 1/3, 1. If no code is
        // in range, the shares are uniform.
        out[c] = total > 0 ? acc / total : (double) (c + 1) / (double) k;
    }
    // Rounding could leave the last share just under 1, so it is set exactly.
    if (k > 0) out[k - 1] = 1.0;
    return out;
}

void perturb_numeric(size_t n, const double* x0, const double* scale, size_t q, const double* eps, double* out) {
    for (size_t r = 0; r < n; ++r)
        for (size_t j = 0; j < q; ++j)
            out[r * q + j] = r == 0 ? x0[j] : x0[j] + scale[j] * eps[r * q + j];
}

void perturb_categorical(size_t n, const int64_t* x0, const double* cum, const size_t* offset, size_t q,
                         const double* u, int64_t* out) {
    for (size_t r = 0; r < n; ++r)
        for (size_t j = 0; j < q; ++j) {
            if (r == 0) {
                out[j] = x0[j];
                continue;
            }
            const double* lo = cum + offset[j];
            const double* hi = cum + offset[j + 1];
            // Inverts the cumulative shares: the result is the first category whose share exceeds
            // u. With {0.2, 0.5, 1.0}, u = 0.5 gives code 2. A category with no count repeats the
            // share before it and so is not drawn.
            int64_t c = (int64_t) (std::upper_bound(lo, hi, u[r * q + j]) - lo);
            // A draw of 1.0 or more finds no larger share and falls back to the last category.
            // Each column needs at least one category, otherwise the code becomes -1.
            if (c >= (int64_t) (hi - lo)) c = (int64_t) (hi - lo) - 1;
            out[r * q + j] = c;
        }
}

void surrogate_design(size_t n, const double* num, const double* eps, const double* scale, size_t q_num,
                      const int64_t* codes, const int64_t* x0_codes, size_t q_cat, double width, double* design,
                      double* weight) {
    const size_t q = q_num + q_cat;
    for (size_t r = 0; r < n; ++r) {
        double d2 = 0.0;
        double* row = design + r * q;
        for (size_t j = 0; j < q_num; ++j) {
            row[j] = num[r * q_num + j];
            // The raw draw eps already measures the shift in units of scale. A column with zero
            // scale did not move, so its draw must not add distance.
            if (r > 0 && scale[j] > 0) d2 += eps[r * q_num + j] * eps[r * q_num + j];
        }
        for (size_t j = 0; j < q_cat; ++j) {
            bool same = codes[r * q_cat + j] == x0_codes[j];
            row[q_num + j] = same ? 1.0 : 0.0;
            if (!same) d2 += 1.0;
        }
        // The root makes this exp(-d2 / (2 width^2)): d2 = 2 with width = 1 gives about 0.37.
        // width must not be zero.
        weight[r] = std::sqrt(std::exp(-d2 / (width * width)));
    }
}

void fill_surrogate_rows(size_t n, size_t p, const size_t* num_cols, const double* num, size_t q_num,
                         const size_t* cat_cols, const int64_t* codes, size_t q_cat, const double* levels,
                         const size_t* offset, double* out) {
    for (size_t r = 0; r < n; ++r) {
        double* row = out + r * p;
        for (size_t j = 0; j < q_num; ++j) row[num_cols[j]] = num[r * q_num + j];
        // Turns the code back into the column's level value. The code is not checked here, so it
        // must be a valid position within column j.
        for (size_t j = 0; j < q_cat; ++j) row[cat_cols[j]] = levels[offset[j] + (size_t) codes[r * q_cat + j]];
    }
}

LinearFit weighted_linear_fit(const double* design, size_t n, size_t q, const double* y, const double* w) {
    LinearFit fit;
    fit.coef.assign(q, 0.0);
    double W = 0, ybar = 0;
    for (size_t r = 0; r < n; ++r) {
        W += w[r];
        ybar += w[r] * y[r];
    }
    // Without positive total weight, or with a NaN total, there is nothing to divide by, and the
    // coefficients stay zero.
    if (!(W > 0)) return fit;
    ybar /= W;
    std::vector<double> mean(q, 0.0), sd(q, 0.0);
    for (size_t r = 0; r < n; ++r)
        for (size_t j = 0; j < q; ++j) mean[j] += w[r] * design[r * q + j];
    for (size_t j = 0; j < q; ++j) mean[j] /= W;
    for (size_t r = 0; r < n; ++r)
        for (size_t j = 0; j < q; ++j) {
            double d = design[r * q + j] - mean[j];
            sd[j] += w[r] * d * d;
        }
    std::vector<size_t> used;
    for (size_t j = 0; j < q; ++j) {
        sd[j] = std::sqrt(sd[j] / W);
        // Columns that are constant up to rounding are left out, since standardising would divide
        // by almost zero; their coefficients stay 0. The threshold grows with the mean: 1e-9 for a
        // mean of 1000.
        if (sd[j] > 1e-12 * std::max(1.0, std::fabs(mean[j]))) used.push_back(j);
    }
    const size_t k = used.size();
    // Normal equations of the standardised columns: (A + ridge I) beta = b.
    std::vector<double> A(k * k, 0.0), b(k, 0.0), z(k);
    for (size_t r = 0; r < n; ++r) {
        for (size_t u = 0; u < k; ++u) z[u] = (design[r * q + used[u]] - mean[used[u]]) / sd[used[u]];
        double yr = y[r] - ybar;
        for (size_t u = 0; u < k; ++u) {
            b[u] += w[r] * z[u] * yr;
            for (size_t v = 0; v <= u; ++v) A[u * k + v] += w[r] * z[u] * z[v];
        }
    }
    for (size_t u = 0; u < k; ++u) {
        // A standardised column has a diagonal of about W, so scaling the ridge by W keeps its
        // relative size the same for any weights. It keeps duplicate columns solvable.
        A[u * k + u] += 1e-10 * W;
        for (size_t v = 0; v < u; ++v) A[v * k + u] = A[u * k + v];
    }
    // Cholesky factorisation A = L L^T in place (lower triangle).
    for (size_t j = 0; j < k; ++j) {
        double s = A[j * k + j];
        for (size_t m = 0; m < j; ++m) s -= A[j * k + m] * A[j * k + m];
        // Rounding can push a pivot to zero or below when columns are nearly dependent; the tiny
        // floor keeps the root and the division defined.
        if (!(s > 0)) s = 1e-300;
        A[j * k + j] = std::sqrt(s);
        for (size_t i = j + 1; i < k; ++i) {
            double t = A[i * k + j];
            for (size_t m = 0; m < j; ++m) t -= A[i * k + m] * A[j * k + m];
            A[i * k + j] = t / A[j * k + j];
        }
    }
    std::vector<double> beta(b);
    for (size_t i = 0; i < k; ++i) {
        double t = beta[i];
        for (size_t m = 0; m < i; ++m) t -= A[i * k + m] * beta[m];
        beta[i] = t / A[i * k + i];
    }
    // Back substitution with the transpose of L, read from the lower triangle as A[m * k + ii].
    // The loop test decrements first because an unsigned index cannot go below zero.
    for (size_t ii = k; ii-- > 0;) {
        double t = beta[ii];
        for (size_t m = ii + 1; m < k; ++m) t -= A[m * k + ii] * beta[m];
        beta[ii] = t / A[ii * k + ii];
    }
    fit.intercept = ybar;
    for (size_t u = 0; u < k; ++u) {
        // Returns to the units of the original column; the intercept then gives up c times the
        // column mean, because the fit was centred.
        double c = beta[u] / sd[used[u]];
        fit.coef[used[u]] = c;
        fit.intercept -= c * mean[used[u]];
    }
    double ss_res = 0, ss_tot = 0;
    for (size_t r = 0; r < n; ++r) {
        double pred = fit.intercept;
        for (size_t j = 0; j < q; ++j) pred += fit.coef[j] * design[r * q + j];
        ss_res += w[r] * (y[r] - pred) * (y[r] - pred);
        ss_tot += w[r] * (y[r] - ybar) * (y[r] - ybar);
    }
    // A constant y has no variation to explain, so r2 is set to 1 instead of dividing by zero.
    fit.r2 = ss_tot > 0 ? 1.0 - ss_res / ss_tot : 1.0;
    return fit;
}

}  // namespace velkor::core
