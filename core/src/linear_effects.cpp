/*
 * Adds the contribution of single model terms to a running output, one value per row, and averages
 * a column. The effect functions add into out and never clear it, so the caller sets the start
 * values and can apply several terms in turn. In both categorical forms position 0 is the
 * reference level, and its coefficient is never read.
 */
#include <velkor/core/linear_effects.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace velkor::core {

void add_numeric_effect(const double* x, size_t n, size_t stride, double coef, double* out) {
    for (size_t i = 0; i < n; ++i) out[i] += coef * x[i * stride];
}

void add_categorical_effect(const double* x, size_t n, size_t stride, const double* cats, size_t k,
                            const double* coefs, double* out) {
    // Sorted (value, category position) pairs of the non-NaN categories.
    std::vector<double> keys;
    std::vector<size_t> pos;
    long nan_cat = -1;
    {
        std::vector<size_t> order;
        for (size_t c = 0; c < k; ++c) {
            if (std::isnan(cats[c])) {
                if (nan_cat < 0) nan_cat = (long) c;
            } else {
                order.push_back(c);
            }
        }
        // NaN must stay out of this sort because it breaks the ordering that operator< has to
        // give. Stability keeps equal categories in input order, which the duplicate check below
        // relies on.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cats[a] < cats[b]; });
        for (size_t c : order) {
            if (!keys.empty() && keys.back() == cats[c]) continue;  // first of equal categories wins
            keys.push_back(cats[c]);
            pos.push_back(c);
        }
    }
    const double nan_add = (nan_cat > 0) ? coefs[nan_cat] : 0.0;
    const size_t m = keys.size();
    for (size_t i = 0; i < n; ++i) {
        const double v = x[i * stride];
        if (std::isnan(v)) {
            out[i] += nan_add;
            continue;
        }
        size_t lo = 0, hi = m;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (keys[mid] < v) lo = mid + 1; else hi = mid;
        }
        // With cats {3, 1, 2}, keys is {1, 2, 3} and pos is {1, 2, 0}: v = 2 adds coefs[2], while
        // v = 3 (the reference) and v = 2.5 (no such category) add nothing.
        if (lo < m && keys[lo] == v && pos[lo] > 0) out[i] += coefs[pos[lo]];
    }
}

void add_coded_effect(const int64_t* codes, size_t n, const double* coefs, size_t k, double* out) {
    for (size_t i = 0; i < n; ++i) {
        const int64_t c = codes[i];
        if (c >= 1 && (size_t) c < k) out[i] += coefs[c];
    }
}

double mean(const double* x, size_t n) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // Pairwise blocks keep the rounding error small on long columns.
    double total = 0.0;
    const size_t block = 4096;
    for (size_t start = 0; start < n; start += block) {
        const size_t end = std::min(n, start + block);
        double s = 0.0;
        for (size_t i = start; i < end; ++i) s += x[i];
        total += s;
    }
    return total / (double) n;
}

}  // namespace velkor::core
