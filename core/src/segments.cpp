#include <velkor/core/segments.h>
#include <velkor/core/colstats.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

// Sums and products must round exactly as separate operations (no fused
// multiply-add) to give the array library's values.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace velkor::core::segments {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline uint64_t mix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// Few edges: count them (no branch per edge); many: binary search.
template <typename T>
inline int32_t bin_of(T v, const T* inner, size_t k) {
    if (k <= 16) {
        int32_t c = 0;
        for (size_t j = 0; j < k; ++j) c += inner[j] <= v;
        return c;
    }
    return (int32_t) (std::upper_bound(inner, inner + k, v) - inner);
}

double sum(const std::vector<double>& v) { return colstats::pairwise_sum(v.data(), v.size()); }

// Weighted average as the array library's average does it: sum(a * w) /
// sum(w), or the mean when there are no weights.
double average(const std::vector<double>& a, const std::vector<double>& w, bool weighted, std::vector<double>& tmp) {
    if (!weighted) return sum(a) / (double) a.size();
    tmp.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) tmp[i] = a[i] * w[i];
    return sum(tmp) / sum(w);
}

inline bool is_label(double v) { return v == 0.0 || v == 1.0; }

struct Scratch {
    std::vector<double> y, p, w, t, tmp;
    std::vector<int64_t> idx;
};

// One group: y, p, w of its rows gathered in row order.
void score_one(Metric metric, Scratch& s, bool weighted, double* out, uint8_t* status) {
    const size_t m = s.y.size();
    *status = kScored;
    *out = kNaN;
    // Non-finite targets or predictions make the scorer fail.
    for (size_t i = 0; i < m; ++i)
        if (!std::isfinite(s.y[i]) || !std::isfinite(s.p[i])) return;
    if (metric == Metric::R2 && m < 2) return;  // not defined for fewer than two rows
    if (weighted) {
        // Weights that are not finite, negative or all zero: the scorer decides.
        bool ok = true;
        for (size_t i = 0; i < m && ok; ++i) ok = std::isfinite(s.w[i]) && s.w[i] >= 0.0;
        if (!ok || sum(s.w) == 0.0) {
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
                double d = s.y[i] - s.p[i];
                t[i] = d * d;
            }
            *out = average(t, s.w, weighted, s.tmp);
            return;
        case Metric::MAE:
            for (size_t i = 0; i < m; ++i) t[i] = std::fabs(s.y[i] - s.p[i]);
            *out = average(t, s.w, weighted, s.tmp);
            return;
        case Metric::R2: {
            for (size_t i = 0; i < m; ++i) {
                double d = s.y[i] - s.p[i];
                t[i] = d * d;
                if (weighted) t[i] = s.w[i] * t[i];
            }
            double num = sum(t);
            double mean = average(s.y, s.w, weighted, s.tmp);
            for (size_t i = 0; i < m; ++i) {
                double d = s.y[i] - mean;
                t[i] = d * d;
                if (weighted) t[i] = s.w[i] * t[i];
            }
            double den = sum(t);
            if (num == 0.0) *out = 1.0;
            else if (den == 0.0) *out = 0.0;
            else *out = 1.0 - num / den;
            return;
        }
        case Metric::ACC: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(s.y[i]) && is_label(s.p[i]);
            if (!defer_unless(ok)) return;
            for (size_t i = 0; i < m; ++i) t[i] = s.y[i] == s.p[i] ? 1.0 : 0.0;
            *out = average(t, s.w, weighted, s.tmp);
            return;
        }
        case Metric::F1: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(s.y[i]) && is_label(s.p[i]);
            if (!defer_unless(ok)) return;
            // Confusion counts summed in row order, as a weighted bincount does.
            double tp = 0.0, true_sum = 0.0, pred_sum = 0.0;
            for (size_t i = 0; i < m; ++i) {
                double wi = weighted ? s.w[i] : 1.0;
                if (s.y[i] == 1.0) true_sum += wi;
                if (s.p[i] == 1.0) pred_sum += wi;
                if (s.y[i] == 1.0 && s.p[i] == 1.0) tp += wi;
            }
            double denom = 1.0 * true_sum + pred_sum;
            *out = denom == 0.0 ? 0.0 : (2.0 * tp) / denom;
            return;
        }
        case Metric::LogLoss: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(s.y[i]) && s.p[i] >= 0.0 && s.p[i] <= 1.0;
            if (!defer_unless(ok)) return;
            const double eps = std::numeric_limits<double>::epsilon();
            const double hi = 1.0 - eps;
            for (size_t i = 0; i < m; ++i) {
                double q = s.y[i] == 1.0 ? s.p[i] : 1.0 - s.p[i];
                q = std::min(std::max(q, eps), hi);
                t[i] = -std::log(q);
            }
            *out = average(t, s.w, weighted, s.tmp);
            return;
        }
        case Metric::Brier: {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i) ok = is_label(s.y[i]) && s.p[i] >= 0.0 && s.p[i] <= 1.0;
            if (!defer_unless(ok)) return;
            // Both columns of the one-hot target against (1 - p, p), halved.
            for (size_t i = 0; i < m; ++i) {
                double a = (1.0 - s.y[i]) - (1.0 - s.p[i]);
                double b = s.y[i] - s.p[i];
                t[i] = a * a + b * b;
            }
            *out = average(t, s.w, weighted, s.tmp) * 0.5;
            return;
        }
        case Metric::AUC: {
            bool ok = true, pos = false, neg = false;
            for (size_t i = 0; i < m && ok; ++i) {
                ok = is_label(s.y[i]);
                (s.y[i] == 1.0 ? pos : neg) = true;
            }
            if (!defer_unless(ok)) return;
            if (!pos || !neg) return;  // one class: not defined
            // Area under the ROC curve as a rank statistic: every positive-negative
            // pair counts 1 when the positive scores higher and 1/2 on a tie.
            std::vector<int64_t>& idx = s.idx;
            idx.resize(m);
            std::iota(idx.begin(), idx.end(), 0);
            std::sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) { return s.p[a] < s.p[b]; });
            double neg_below = 0.0, area = 0.0, area_c = 0.0, pos_total = 0.0;
            for (size_t i = 0; i < m;) {
                size_t j = i;
                double pw = 0.0, nw = 0.0;
                for (; j < m && s.p[idx[j]] == s.p[idx[i]]; ++j) {
                    double wi = weighted ? s.w[idx[j]] : 1.0;
                    (s.y[idx[j]] == 1.0 ? pw : nw) += wi;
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

}  // namespace

// ---------------------------------------------------------------------------
// Segment numbers
// ---------------------------------------------------------------------------

void assign_bins(const double* x, size_t n, size_t stride, const double* inner, size_t k, int32_t missing,
                 int32_t* seg) {
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        seg[i] = v != v ? missing : bin_of(v, inner, k);
    }
}

void assign_bins(const int64_t* x, size_t n, size_t stride, const int64_t* inner, size_t k, int32_t missing,
                 int32_t* seg) {
    for (size_t i = 0; i < n; ++i) {
        int64_t v = x[i * stride];
        seg[i] = v == kNaT ? missing : bin_of(v, inner, k);
    }
}

bool ascending(const double* e, size_t k) {
    for (size_t i = 1; i < k; ++i)
        if (!(e[i - 1] <= e[i])) return false;
    return true;
}

bool ascending(const int64_t* e, size_t k) {
    for (size_t i = 1; i < k; ++i)
        if (e[i - 1] > e[i]) return false;
    return true;
}

void number_keys(const double* x, size_t n, size_t stride, uint64_t* keys, uint8_t* absent) {
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        absent[i] = v != v;
        if (v == 0.0) v = 0.0;  // -0.0 equals 0.0
        std::memcpy(&keys[i], &v, sizeof v);
    }
}

void assign_categories(const uint64_t* keys, const uint8_t* absent, size_t n, const uint64_t* c, size_t k,
                       int32_t missing, int32_t* seg) {
    // Open addressing: slot -> category position + 1 (0: empty).
    size_t cap = 16;
    while (cap < 2 * k) cap <<= 1;
    const size_t mask = cap - 1;
    std::vector<uint64_t> slot_key(cap);
    std::vector<int32_t> slot_pos(cap, 0);
    for (size_t j = 0; j < k; ++j) {
        size_t i = mix64(c[j]) & mask;
        while (slot_pos[i] && slot_key[i] != c[j]) i = (i + 1) & mask;
        slot_key[i] = c[j];
        slot_pos[i] = (int32_t) j + 1;  // a repeated category keeps its later position
    }
    for (size_t r = 0; r < n; ++r) {
        if (absent && absent[r]) {
            seg[r] = missing;
            continue;
        }
        size_t i = mix64(keys[r]) & mask;
        int32_t found = 0;
        while (slot_pos[i]) {
            if (slot_key[i] == keys[r]) {
                found = slot_pos[i];
                break;
            }
            i = (i + 1) & mask;
        }
        seg[r] = found ? found - 1 : missing;
    }
}

void combine_cells(const int32_t* a, const int32_t* b, size_t n, int32_t len2, int32_t dropped, int32_t* cell) {
    for (size_t i = 0; i < n; ++i) cell[i] = (a[i] < 0 || b[i] < 0) ? dropped : a[i] * len2 + b[i];
}

void count_segments(const int32_t* seg, size_t n, size_t n_seg, int64_t* counts) {
    std::fill(counts, counts + n_seg, 0);
    for (size_t i = 0; i < n; ++i) ++counts[seg[i]];
}

Groups group_rows(const int32_t* seg, size_t n, size_t n_seg) {
    Groups g;
    g.offsets.assign(n_seg + 1, 0);
    for (size_t i = 0; i < n; ++i) ++g.offsets[(size_t) seg[i] + 1];
    for (size_t s = 0; s < n_seg; ++s) g.offsets[s + 1] += g.offsets[s];
    std::vector<int64_t> next(g.offsets.begin(), g.offsets.end() - 1);
    g.order.resize(n);
    for (size_t i = 0; i < n; ++i) g.order[next[seg[i]]++] = (int64_t) i;
    return g;
}

// ---------------------------------------------------------------------------
// Bin edges
// ---------------------------------------------------------------------------

Range value_range(const double* x, size_t n, size_t stride) {
    Range r{kNaN, kNaN, 0};
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        if (v != v) continue;
        if (r.count++ == 0) {
            r.lo = r.hi = v;
        } else {
            if (v < r.lo) r.lo = v;
            if (v > r.hi) r.hi = v;
        }
    }
    return r;
}

TimeRange time_range(const int64_t* x, size_t n, size_t stride) {
    TimeRange r{kNaT, kNaT, 0};
    for (size_t i = 0; i < n; ++i) {
        int64_t v = x[i * stride];
        if (v == kNaT) continue;
        if (r.count++ == 0) {
            r.lo = r.hi = v;
        } else {
            r.lo = std::min(r.lo, v);
            r.hi = std::max(r.hi, v);
        }
    }
    return r;
}

void linspace(double start, double stop, size_t num, double* out) {
    if (num == 0) return;
    if (num == 1) {
        out[0] = start;
        return;
    }
    const double div = (double) (num - 1);
    const double delta = stop - start;
    const double step = delta / div;
    for (size_t i = 0; i < num; ++i) {
        // A zero step (equal or tiny ends) is computed as (i / div) * delta.
        out[i] = (step == 0.0 ? ((double) i / div) * delta : (double) i * step) + start;
    }
    out[num - 1] = stop;
}

void quantiles(const double* x, size_t n, size_t stride, const double* q, size_t nq, double* out) {
    std::vector<double> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (x[i * stride] == x[i * stride]) v.push_back(x[i * stride]);
    colstats::quantiles(v.data(), v.size(), q, nq, out);
}

void time_quantiles(const int64_t* x, size_t n, size_t stride, const double* q, size_t nq, int64_t* out) {
    std::vector<int64_t> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (x[i * stride] != kNaT) v.push_back(x[i * stride]);
    const size_t m = v.size();
    if (m == 0) {
        std::fill(out, out + nq, kNaT);
        return;
    }
    std::sort(v.begin(), v.end());
    const double last = (double) (m - 1);
    for (size_t k = 0; k < nq; ++k) {
        double h = last * q[k];
        if (h >= last) {
            out[k] = v[m - 1];
            continue;
        }
        if (h <= 0.0) {
            out[k] = v[0];
            continue;
        }
        double f = std::floor(h);
        size_t lo = (size_t) f;
        long double gamma = (long double) h - (long double) f;
        long double step = (long double) (v[lo + 1] - v[lo]) * gamma;
        out[k] = v[lo] + (int64_t) step;
    }
}

// ---------------------------------------------------------------------------
// Metrics
// ---------------------------------------------------------------------------

void score_groups(Metric metric, const double* y, const double* p, const double* w, const int64_t* order,
                  const int64_t* offsets, size_t n_groups, double* out, uint8_t* status) {
    Scratch s;
    const bool weighted = w != nullptr;
    for (size_t g = 0; g < n_groups; ++g) {
        const int64_t begin = offsets[g], end = offsets[g + 1];
        const size_t m = (size_t) (end - begin);
        if (m == 0) {
            out[g] = kNaN;
            status[g] = kScored;
            continue;
        }
        s.y.resize(m);
        s.p.resize(m);
        s.w.resize(weighted ? m : 0);
        for (size_t i = 0; i < m; ++i) {
            int64_t r = order[begin + (int64_t) i];
            s.y[i] = y[r];
            s.p[i] = p[r];
            if (weighted) s.w[i] = w[r];
        }
        score_one(metric, s, weighted, &out[g], &status[g]);
    }
}

}  // namespace velkor::core::segments
