/*
 * Row-wise arithmetic for boosting binary classifiers: moving scores, turning them into
 * probabilities and deriving the weights and targets of the next fit.
 */
#include <velkor/core/boosting.h>

#include <algorithm>
#include <cmath>

namespace velkor::core {

void add_scaled(double* acc, const double* add, size_t n, double factor) {
    for (size_t i = 0; i < n; ++i) acc[i] += factor * add[i];
}

bool gather(const double* src, size_t n_src, const int64_t* index, size_t n, double* out) {
    for (size_t i = 0; i < n; ++i) {
        // The sign is tested before the cast; on failure the entries before i have already been
        // written.
        if (index[i] < 0 || (uint64_t) index[i] >= n_src) return false;
        out[i] = src[index[i]];
    }
    return true;
}

void clipped_logistic(const double* score, size_t n, double bound, double* proba) {
    for (size_t i = 0; i < n; ++i) {
        double s = std::min(std::max(score[i], -bound), bound);
        proba[i] = 1.0 / (1.0 + std::exp(-s));
    }
}

void log_loss_newton(const double* label, const double* p, const double* w, size_t n, double bound, double floor,
                     double* z, double* sw) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sw[i] = w[i] * p[i] * (1.0 - p[i]);
        sum += sw[i];
    }
    for (size_t i = 0; i < n; ++i) {
        double v = sum > 0 ? sw[i] / sum : 0.0;
        // Floored after normalising, so the weights may add up to more than 1.
        sw[i] = v < floor ? floor : v;
        // This is (y - p) / (p * (1 - p)) reduced per label: p = 0.25 with label 1 gives 0.75 /
        // 0.1875 = 4 = 1 / p.
        double t = label[i] != 0 ? 1.0 / p[i] : -1.0 / (1.0 - p[i]);
        z[i] = std::isnan(t) ? t : std::min(std::max(t, -bound), bound);
    }
}

void binary_probabilities(const double* d, size_t n, double* out) {
    for (size_t i = 0; i < n; ++i) {
        const double v = d[i];
        // Both branches take exp of a number that is not positive, so it cannot overflow into inf
        // / inf.
        if (v >= 0) {
            const double e = std::exp(-v);
            out[2 * i] = e / (1.0 + e);
            out[2 * i + 1] = 1.0 / (1.0 + e);
        } else {
            const double e = std::exp(v);
            out[2 * i] = 1.0 / (1.0 + e);
            out[2 * i + 1] = e / (1.0 + e);
        }
    }
}

}  // namespace velkor::core
