// The metric of every group as scikit-learn's scorer gives it on the group's
// rows, in the array library's arithmetic (pairwise sums).
#include "terms.h"

namespace velkor::core::segments {

namespace {

double sum(const double* v, size_t n) { return colstats::pairwise_sum(v, n); }

// Weighted average as the array library's average does it: sum(a * w) /
// sum(w), or the mean when there are no weights.
double average(const double* a, const double* w, size_t m, std::vector<double>& tmp) {
    if (!w) return sum(a, m) / (double) m;
    tmp.resize(m);
    for (size_t i = 0; i < m; ++i) tmp[i] = a[i] * w[i];
    return sum(tmp.data(), m) / sum(w, m);
}

// One group: y, p and w (null: no weights) of its m rows, in row order.
void score_one(Metric metric, const double* y, const double* p, const double* w, size_t m, Scratch& s, double* out,
               uint8_t* status) {
    *status = kScored;
    *out = kNaN;
    // Non-finite targets or predictions make the scorer fail.
    for (size_t i = 0; i < m; ++i)
        if (!std::isfinite(y[i]) || !std::isfinite(p[i])) return;
    if (metric == Metric::R2 && m < 2) return;  // not defined for fewer than two rows
    if (w) {
        // Weights that are not finite, negative or all zero: the scorer decides.
        bool ok = true;
        for (size_t i = 0; i < m && ok; ++i) ok = std::isfinite(w[i]) && w[i] >= 0.0;
        if (!ok || sum(w, m) == 0.0) {
            *status = kDeferred;
            return;
        }
    }
    auto defer_unless = [&](bool labels_ok) {
        if (!labels_ok) *status = kDeferred;
        return labels_ok;
    };
    std::vector<double>& t = s.t;
    t.resize(m);
    switch (metric) {
        case Metric::MSE:
            for (size_t i = 0; i < m; ++i) {
                double d = y[i] - p[i];
                t[i] = d * d;
            }
            *out = average(t.data(), w, m, s.tmp);
            return;
        case Metric::MAE:
            for (size_t i = 0; i < m; ++i) t[i] = std::fabs(y[i] - p[i]);
            *out = average(t.data(), w, m, s.tmp);
            return;
        case Metric::R2: {
            for (size_t i = 0; i < m; ++i) {
                double d = y[i] - p[i];
                t[i] = d * d;
                if (w) t[i] = w[i] * t[i];
            }
            double num = sum(t.data(), m);
            double mean = average(y, w, m, s.tmp);
            for (size_t i = 0; i < m; ++i) {
                double d = y[i] - mean;
                t[i] = d * d;
                if (w) t[i] = w[i] * t[i];
            }
            double den = sum(t.data(), m);
            if (num == 0.0) *out = 1.0;
            else if (den == 0.0) *out = 0.0;
            else *out = 1.0 - num / den;
            return;
        }
        case Metric::ACC: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(y[i]) && is_label(p[i]);
            if (!defer_unless(ok)) return;
            for (size_t i = 0; i < m; ++i) t[i] = y[i] == p[i] ? 1.0 : 0.0;
            *out = average(t.data(), w, m, s.tmp);
            return;
        }
        case Metric::F1: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(y[i]) && is_label(p[i]);
            if (!defer_unless(ok)) return;
            // Confusion counts summed in row order, as a weighted bincount does.
            double tp = 0.0, true_sum = 0.0, pred_sum = 0.0;
            for (size_t i = 0; i < m; ++i) {
                double wi = w ? w[i] : 1.0;
                if (y[i] == 1.0) true_sum += wi;
                if (p[i] == 1.0) pred_sum += wi;
                if (y[i] == 1.0 && p[i] == 1.0) tp += wi;
            }
            double denom = 1.0 * true_sum + pred_sum;
            *out = denom == 0.0 ? 0.0 : (2.0 * tp) / denom;
            return;
        }
        case Metric::LogLoss: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(y[i]) && p[i] >= 0.0 && p[i] <= 1.0;
            if (!defer_unless(ok)) return;
            const double eps = std::numeric_limits<double>::epsilon();
            const double hi = 1.0 - eps;
            for (size_t i = 0; i < m; ++i) {
                double q = y[i] == 1.0 ? p[i] : 1.0 - p[i];
                q = std::min(std::max(q, eps), hi);
                t[i] = -std::log(q);
            }
            *out = average(t.data(), w, m, s.tmp);
            return;
        }
        case Metric::Brier: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(y[i]) && p[i] >= 0.0 && p[i] <= 1.0;
            if (!defer_unless(ok)) return;
            // Both columns of the one-hot target against (1 - p, p), halved.
            for (size_t i = 0; i < m; ++i) {
                double a = (1.0 - y[i]) - (1.0 - p[i]);
                double b = y[i] - p[i];
                t[i] = a * a + b * b;
            }
            *out = average(t.data(), w, m, s.tmp) * 0.5;
            return;
        }
        case Metric::AUC: {
            bool ok = true, pos = false, neg = false;
            for (size_t i = 0; i < m && ok; ++i) {
                ok = is_label(y[i]);
                (y[i] == 1.0 ? pos : neg) = true;
            }
            if (!defer_unless(ok)) return;
            if (!pos || !neg) return;  // one class: not defined
            // Area under the ROC curve as a rank statistic: every positive-negative
            // pair counts 1 when the positive scores higher and 1/2 on a tie.
            std::vector<int64_t>& idx = s.idx;
            idx.resize(m);
            std::iota(idx.begin(), idx.end(), 0);
            std::sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) { return p[a] < p[b]; });
            double neg_below = 0.0, area = 0.0, area_c = 0.0, pos_total = 0.0;
            for (size_t i = 0; i < m;) {
                size_t j = i;
                double pw = 0.0, nw = 0.0;
                for (; j < m && p[idx[j]] == p[idx[i]]; ++j) {
                    double wi = w ? w[idx[j]] : 1.0;
                    (y[idx[j]] == 1.0 ? pw : nw) += wi;
                }
                // Neumaier-compensated sum of the pair counts.
                double term = pw * (neg_below + 0.5 * nw);
                double t2 = area + term;
                area_c += std::fabs(area) >= std::fabs(term) ? (area - t2) + term : (term - t2) + area;
                area = t2;
                neg_below += nw;
                pos_total += pw;
                i = j;
            }
            if (pos_total == 0.0 || neg_below == 0.0) {
                *status = kDeferred;
                return;
            }
            *out = (area + area_c) / (pos_total * neg_below);
            return;
        }
    }
}

// The terms of rows [b0, b1) of an unweighted MSE or MAE over rows in their
// own order; kNonFinite when a term is not finite (the rows then say why:
// a target or prediction that is not finite, or a term too large).
template <Metric M>
uint8_t plain_terms(const double* __restrict y, const double* __restrict p, size_t b0, size_t b1,
                    double* __restrict a) {
    bool finite = true;
    for (size_t j = b0; j < b1; ++j) {
        double t = row_term(M, y[j], p[j]);
        finite &= t <= std::numeric_limits<double>::max();
        a[j] = t;
    }
    return finite ? 0 : kNonFinite;
}

}  // namespace

Collected make_collected(Metric m, size_t n, size_t n_groups, bool weighted) {
    Collected c;
    c.a = Buffer<double>(n);
    if (additive_metric(m)) {
        if (weighted) c.b = Buffer<double>(n);
        c.flags.assign(n_groups, 0);
    } else {
        c.b = Buffer<double>(n);
        if (weighted) c.c = Buffer<double>(n);
    }
    return c;
}

void finish_sums(Metric metric, uint8_t f, size_t m, bool weighted, double total, double weight_sum,
                 bool weight_not_finite, double* out, uint8_t* status) {
    *out = kNaN;
    *status = kScored;
    if (f & kNonFinite) return;  // the scorer fails
    double scale = (double) m;
    if (weighted) {
        if ((f & kBadWeight) && !regression(metric)) {
            *status = kDeferred;
            return;
        }
        // The regression scorers weigh with the array library's average:
        // negative weights count as they are, and a weight that is not
        // finite, or weights summing to zero, give no score.
        if (weight_not_finite) return;
        scale = weight_sum;
        if (scale == 0.0) {
            if (!regression(metric)) *status = kDeferred;
            return;
        }
    }
    if (f & kBadInput) {
        *status = kDeferred;
        return;
    }
    *out = total / scale;
    if (metric == Metric::Brier) *out = *out * 0.5;
}

void finish(Metric metric, Collected& c, size_t g, size_t begin, size_t m, bool weighted, Scratch& s, double* out,
            uint8_t* status) {
    if (m == 0) {
        *out = kNaN;
        *status = kScored;
        return;
    }
    if (!additive_metric(metric)) {
        score_one(metric, c.a.data() + begin, c.b.data() + begin, weighted ? c.c.data() + begin : nullptr, m, s, out,
                  status);
        return;
    }
    const uint8_t f = c.flags[g];
    if (f & kNonFinite) {
        finish_sums(metric, f, m, weighted, kNaN, kNaN, false, out, status);
        return;
    }
    bool weight_not_finite = false;
    if (weighted && (f & kBadWeight))
        for (size_t i = 0; i < m && !weight_not_finite; ++i) weight_not_finite = !std::isfinite(c.b.data()[begin + i]);
    finish_sums(metric, f, m, weighted, sum(c.a.data() + begin, m), weighted ? sum(c.b.data() + begin, m) : 0.0,
                weight_not_finite, out, status);
}

void score_groups(Metric metric, const double* y, const double* p, const double* w, const int64_t* order,
                  const int64_t* offsets, size_t n_groups, double* out, uint8_t* status) {
    const size_t first = (size_t) offsets[0], total = (size_t) offsets[n_groups] - first;
    Collected c = make_collected(metric, total, n_groups, w != nullptr);
    if (n_groups == 1 && additive_metric(metric)) {
        // One large group (a whole part): its rows are gathered block by block
        // on the call's workers, the flags of the blocks joined afterwards.
        const Blocks blocks(total, kRowGrain);
        std::vector<uint8_t> flags(std::max<size_t>(blocks.count(), 1), 0);
        const bool plain = !order && !w && regression(metric);
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            if (plain) {
                flags[b] = metric == Metric::MSE ? plain_terms<Metric::MSE>(y + first, p + first, b0, b1, c.a.data())
                                                 : plain_terms<Metric::MAE>(y + first, p + first, b0, b1, c.a.data());
                return;
            }
            uint8_t f = 0;
            for (size_t j = b0; j < b1; ++j) {
                size_t r = order ? (size_t) order[first + j] : first + j;
                f |= row_flags(metric, y[r], p[r], w, r);
                put_term(c, j, row_term(metric, y[r], p[r]), w, r);
            }
            flags[b] = f;
        });
        for (uint8_t f : flags) c.flags[0] |= f;
        if (plain && c.flags[0]) {
            c.flags[0] = 0;
            for (size_t j = first; j < first + total; ++j) c.flags[0] |= row_flags(metric, y[j], p[j], nullptr, j);
        }
    } else {
        for (size_t g = 0; g < n_groups; ++g)
            for (int64_t j = offsets[g]; j < offsets[g + 1]; ++j)
                put(metric, c, (size_t) j - first, g, order ? (size_t) order[j] : (size_t) j, y, p, w);
    }
    Scratch s;
    for (size_t g = 0; g < n_groups; ++g)
        finish(metric, c, g, (size_t) offsets[g] - first, (size_t) (offsets[g + 1] - offsets[g]), w != nullptr, s,
               &out[g], &status[g]);
}

bool additive(Metric m) { return additive_metric(m); }

RowTerms row_terms(Metric metric, const double* y, const double* p, const double* w, size_t n) {
    RowTerms r;
    if (!additive_metric(metric)) return r;
    r.terms = Buffer<double>(n);
    double* __restrict t = r.terms.data();
    const Blocks blocks(n, kRowGrain);
    std::vector<uint8_t> block_any(std::max<size_t>(blocks.count(), 1), 0);
    const bool plain = !w && regression(metric);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
        uint8_t any = 0;
        bool finite = true;
        for (size_t i = b0; i < b1; ++i) {
            // As the scatter of the rows takes them: a term that is not
            // finite stands for a target or prediction that is not.
            const double v = row_term(metric, y[i], p[i]);
            if (plain) {
                finite &= v <= std::numeric_limits<double>::max();
                t[i] = v;
            } else {
                any |= row_flags(metric, y[i], p[i], w, i);
                t[i] = w ? v * w[i] : v;
            }
        }
        block_any[b] = any | (finite ? 0 : kNonFinite);
    });
    for (uint8_t f : block_any) r.any_flag |= f != 0;
    return r;
}

void score_all_rows(Metric metric, const RowTerms& terms, const double* y, const double* p, const double* w, size_t n,
                    double* out, uint8_t* status) {
    if (n == 0) {
        *out = kNaN;
        *status = kScored;
        return;
    }
    // The rows' flags, found again from the rows when the terms saw one.
    uint8_t f = 0;
    if (terms.any_flag)
        for (size_t j = 0; j < n; ++j) f |= row_flags(metric, y[j], p[j], w, j);
    if (f & kNonFinite) {
        finish_sums(metric, f, n, w != nullptr, kNaN, kNaN, false, out, status);
        return;
    }
    bool weight_not_finite = false;
    if (w && (f & kBadWeight))
        for (size_t j = 0; j < n && !weight_not_finite; ++j) weight_not_finite = !std::isfinite(w[j]);
    finish_sums(metric, f, n, w != nullptr, sum(terms.terms.data(), n), w ? sum(w, n) : 0.0, weight_not_finite, out,
                status);
}

}  // namespace velkor::core::segments
