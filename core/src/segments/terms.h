// Metric terms per row: what makes a row unusable, its term of an additive
// metric, and rows collected group after group for scoring.
#pragma once

#include "common.h"

namespace velkor::core::segments {

inline bool is_label(double v) { return v == 0.0 || v == 1.0; }

// Buffers that one thread's scoring reuses from group to group.
struct Scratch {
    std::vector<double> y, p, w, t, tmp;
    std::vector<int64_t> idx;
};

// additive(m), inline for the loops over rows.
inline bool additive_metric(Metric m) {
    return m == Metric::MSE || m == Metric::MAE || m == Metric::ACC || m == Metric::LogLoss || m == Metric::Brier;
}

// MSE and MAE: weighted means of a term every finite pair of numbers has.
inline bool regression(Metric m) { return m == Metric::MSE || m == Metric::MAE; }

enum Flag : uint8_t { kNonFinite = 1, kBadWeight = 2, kBadInput = 4 };

// What makes one row's inputs unusable for an additive metric.
inline uint8_t row_flags(Metric m, double y, double p, const double* w, size_t r) {
    uint8_t f = 0;
    if (!std::isfinite(y) || !std::isfinite(p)) f |= kNonFinite;
    if (w && !(std::isfinite(w[r]) && w[r] >= 0.0)) f |= kBadWeight;
    if (m == Metric::ACC) {
        if (!is_label(y) || !is_label(p)) f |= kBadInput;
    } else if (m == Metric::LogLoss || m == Metric::Brier) {
        if (!is_label(y) || !(p >= 0.0 && p <= 1.0)) f |= kBadInput;
    }
    return f;
}

// One row's term of an additive metric, as the scorer computes it.
inline double row_term(Metric m, double y, double p) {
    switch (m) {
        case Metric::MSE: {
            double d = y - p;
            return d * d;
        }
        case Metric::MAE:
            return std::fabs(y - p);
        case Metric::ACC:
            return y == p ? 1.0 : 0.0;
        case Metric::LogLoss: {
            const double eps = std::numeric_limits<double>::epsilon();
            double q = y == 1.0 ? p : 1.0 - p;
            q = std::min(std::max(q, eps), 1.0 - eps);
            return -std::log(q);
        }
        case Metric::Brier: {
            double a = (1.0 - y) - (1.0 - p);
            double b = y - p;
            return a * a + b * b;
        }
        default:
            return 0.0;
    }
}

// The rows' values laid out group after group, each group in row order:
// additive metrics keep their terms (times the weight) and the weights,
// the others the targets, predictions and weights.
struct Collected {
    Buffer<double> a, b, c;
    std::vector<uint8_t> flags;  // per group, additive metrics only
    bool any_flag = false;       // some row of an additive metric has a flag (its group not yet known)
};

Collected make_collected(Metric m, size_t n, size_t n_groups, bool weighted);

// An additive metric's term t of row r at position `at`: times the row's weight,
// the weight beside it, when w is given.
inline void put_term(Collected& c, size_t at, double t, const double* w, size_t r) {
    if (w) {
        c.a[at] = t * w[r];
        c.b[at] = w[r];
    } else {
        c.a[at] = t;
    }
}

// Row r of the input goes to position `at`, in group g.
inline void put(Metric m, Collected& c, size_t at, size_t g, size_t r, const double* y, const double* p,
                const double* w) {
    if (additive_metric(m)) {
        c.flags[g] |= row_flags(m, y[r], p[r], w, r);
        put_term(c, at, row_term(m, y[r], p[r]), w, r);
    } else {
        c.a[at] = y[r];
        c.b[at] = p[r];
        if (w) c.c[at] = w[r];
    }
}

// The metric of an additive group of m > 0 rows from its flags and sums:
// `total`, the sum of its terms (times the weights), and `weight_sum`;
// `weight_not_finite` when one of its weights is not finite.
void finish_sums(Metric metric, uint8_t f, size_t m, bool weighted, double total, double weight_sum,
                 bool weight_not_finite, double* out, uint8_t* status);

// The metric of group g of `c`, its rows at positions [begin, begin + m).
void finish(Metric metric, Collected& c, size_t g, size_t begin, size_t m, bool weighted, Scratch& s, double* out,
            uint8_t* status);

}  // namespace velkor::core::segments
