/*
 * Computes weighted group metrics for two groups, p and r, either from given scores or for many
 * probability cut-offs at once. Both routes reduce the rows to weighted sums and turn these into a
 * ratio or a standardised mean difference, with NaN where a denominator is zero. The sweep sorts
 * the rows by probability once, so each cut-off becomes a count of leading rows labelled 0 and its
 * sums are prefix sums in that order. The membership functions produce 0/1 columns from intervals
 * or category lists.
 */
#include "velkor/core/fairness.h"

#include "velkor/core/segments.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace velkor::core::fairness {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Makes an undefined share NaN rather than infinity, so callers have one value to test for.
double quotient(double a, double b) { return b == 0.0 ? kNaN : a / b; }

}  // namespace

double ratio(Metric metric, const Sums& p, const Sums& r) {
    double vp, vr;
    switch (metric) {
        case Metric::AIR:
            vp = quotient(p.s, p.n);
            vr = quotient(r.s, r.n);
            break;
        case Metric::PR:
            vp = quotient(p.sy, p.s);
            vr = quotient(r.sy, r.s);
            break;
        case Metric::RR:
            vp = quotient(p.sy, p.y);
            vr = quotient(r.sy, r.y);
            break;
        default:
            return kNaN;
    }
    if (std::isnan(vp) || std::isnan(vr)) return kNaN;
    return quotient(vp, vr);
}

namespace {

// The spread is taken around the mean of both groups together, so it includes the distance between
// them. For x = {1, 3} with one row of weight 1 in each group, the means are 1 and 3, the
// deviation is 1 and the result is -200. A row with weight in both groups counts in both.
double smd(const double* x, const double* wp, const double* wr, size_t n) {
    double np = 0, nr = 0, sp = 0, sr = 0;
    for (size_t i = 0; i < n; ++i) {
        np += wp[i];
        nr += wr[i];
        sp += wp[i] * x[i];
        sr += wr[i] * x[i];
    }
    if (np == 0.0 || nr == 0.0) return kNaN;
    const double mp = sp / np, mr = sr / nr;
    const double nu = np + nr, mu = (sp + sr) / nu;
    double ss = 0;
    for (size_t i = 0; i < n; ++i) {
        const double u = wp[i] + wr[i];
        if (u == 0.0) continue;
        const double d = x[i] - mu;
        ss += u * d * d;
    }
    const double sd = std::sqrt(ss / nu);
    if (std::isnan(sd)) return kNaN;
    // Without spread the difference cannot be scaled: equal means give 0, anything else NaN.
    if (sd == 0.0) return mp == mr ? 0.0 : kNaN;
    return 100.0 * (mp - mr) / sd;
}

double smd_from_label_sums(double np, double nr, double onep, double oner) {
    // Predictions are 0/1 labels: the mean of each group is its share of
    // ones, and the variance over both groups m (1 - m).
    if (np == 0.0 || nr == 0.0) return kNaN;
    const double mp = onep / np, mr = oner / nr;
    const double m = (onep + oner) / (np + nr);
    const double var = m - m * m;
    // Written as a negation so that it catches NaN as well as a variance that rounding has pushed
    // to zero or just below. With 8 and 2 ones in groups of weight 10, m is 0.5, the variance 0.25
    // and the result 120.
    if (!(var > 0.0)) return mp == mr ? 0.0 : kNaN;
    return 100.0 * (mp - mr) / std::sqrt(var);
}

}  // namespace

double metric_value(Metric metric, const double* score, const double* target, const double* wp, const double* wr,
                    size_t n) {
    if (metric == Metric::SMD) return smd(score, wp, wr, n);
    Sums p, r;
    // AIR needs only the group weights and scores, so its target is never read and may be null.
    const bool with_target = metric != Metric::AIR && target != nullptr;
    for (size_t i = 0; i < n; ++i) {
        const double s = score[i];
        p.n += wp[i];
        r.n += wr[i];
        p.s += wp[i] * s;
        r.s += wr[i] * s;
        if (with_target) {
            const double y = target[i];
            p.y += wp[i] * y;
            r.y += wr[i] * y;
            p.sy += wp[i] * s * y;
            r.sy += wr[i] * s * y;
        }
    }
    return ratio(metric, p, r);
}

// The flags are only ever cleared, and the scan stops once both are. NaN entries are skipped, so a
// column of NaN alone leaves both flags as they started. Plain 0/1 labels keep both.
PredictionKind prediction_kind(const double* p, size_t n) {
    PredictionKind k;
    for (size_t i = 0; i < n && (k.integral || k.unit); ++i) {
        const double v = p[i];
        if (std::isnan(v)) continue;
        // The finiteness test is needed because infinity equals its own floor and would otherwise
        // pass as a whole number.
        if (k.integral && !(std::isfinite(v) && v == std::floor(v))) k.integral = false;
        if (k.unit && !(v >= 0.0 && v <= 1.0)) k.unit = false;
    }
    return k;
}

// A missing bound leaves that side open, but NaN is outside even with no bounds at all. With an
// inclusive lower bound of 18 and an exclusive upper bound of 65, 18 gives 1 and 65 gives 0.
void interval_membership(const double* x, size_t n, bool has_lower, double lower, bool lower_inclusive, bool has_upper,
                         double upper, bool upper_inclusive, double* in) {
    for (size_t i = 0; i < n; ++i) {
        const double v = x[i];
        bool ok = !std::isnan(v);
        if (ok && has_lower) ok = lower_inclusive ? v >= lower : v > lower;
        if (ok && has_upper) ok = upper_inclusive ? v <= upper : v < upper;
        in[i] = ok ? 1.0 : 0.0;
    }
}

// Matching is by exact equality, so NaN matches nothing, not even a NaN in the list. An empty list
// gives 0 for each row.
void category_membership(const double* x, size_t n, const double* c, size_t k, double* in) {
    for (size_t i = 0; i < n; ++i) {
        bool hit = false;
        for (size_t j = 0; j < k && !hit; ++j) hit = x[i] == c[j];
        in[i] = hit ? 1.0 : 0.0;
    }
}

// ---------------------------------------------------------------------------
// Cut-off sweep
// ---------------------------------------------------------------------------

CutoffSweep::CutoffSweep(const double* proba, size_t n) : n_(n), proba_(proba) {
    // The object owns these two buffers until its destructor releases them. The probabilities are
    // only pointed to, and labels reads them later, so the caller's array must stay alive and
    // unchanged.
    order_ = static_cast<int64_t*>(segments::allocate(n * sizeof(int64_t)));
    keys_ = static_cast<double*>(segments::allocate(n * sizeof(double)));
    std::vector<std::pair<double, int64_t>> pairs(n);
    const double low = -std::numeric_limits<double>::infinity();
    // NaN becomes -inf because it would break the ordering used by the sort. The row index in the
    // pair settles ties, which makes the order of equal probabilities reproducible.
    for (size_t i = 0; i < n; ++i) pairs[i] = {std::isnan(proba[i]) ? low : proba[i], (int64_t) i};
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < n; ++i) {
        keys_[i] = pairs[i].first;
        order_[i] = pairs[i].second;
    }
}

CutoffSweep::~CutoffSweep() {
    segments::release(order_);
    segments::release(keys_);
}

size_t CutoffSweep::zeros_at(double c) const {
    // Label 1 exactly when p > c; a NaN probability (kept as -inf) never is,
    // and at a NaN cut-off no row is.
    if (std::isnan(c)) return n_;
    // Rows exactly at the cut-off count as label 0: with keys 0.2, 0.5, 0.5, 0.9 and c = 0.5 the
    // result is 3.
    return (size_t) (std::upper_bound(keys_, keys_ + n_, c) - keys_);
}

// Sums v over the first zeros[q] rows in sorted order, for each q; a null v counts rows. Cut-offs
// are visited by ascending count, so pos only moves forward and the rows are passed once. With
// sorted values 1, 2, 4 and zeros {3, 1}, the visits give out[1] = 1, then out[0] = 7. No count
// may exceed n_.
void CutoffSweep::sums_below(const double* v, const size_t* zeros, size_t m, double* out) const {
    std::vector<size_t> at(m);
    std::iota(at.begin(), at.end(), size_t(0));
    std::stable_sort(at.begin(), at.end(), [zeros](size_t a, size_t b) { return zeros[a] < zeros[b]; });
    double acc = 0;
    size_t pos = 0;
    for (size_t q : at) {
        const size_t k = zeros[q];
        for (; pos < k; ++pos) acc += v ? v[order_[pos]] : 1.0;
        out[q] = acc;
    }
}

void CutoffSweep::fairness(Metric metric, const double* cutoffs, size_t m, bool favorable_one, const double* target,
                           const double* wp, const double* wr, double* out) const {
    std::vector<size_t> zeros(m);
    for (size_t j = 0; j < m; ++j) zeros[j] = zeros_at(cutoffs[j]);
    // Totals, and the sums over the rows labelled 0 at every cut-off.
    std::vector<double> all(1);
    const size_t everything[1] = {n_};
    // Uses the same summation order as the partial sums. When every row is labelled 0, total minus
    // partial is therefore exactly 0 for finite sums, and the zero test in quotient works.
    auto total = [&](const double* v) {
        sums_below(v, everything, 1, all.data());
        return all[0];
    };
    std::vector<double> wp0(m), wr0(m);
    sums_below(wp, zeros.data(), m, wp0.data());
    sums_below(wr, zeros.data(), m, wr0.data());
    const double np = total(wp), nr = total(wr);
    std::vector<double> wpy0, wry0;
    double yp = 0, yr = 0;
    // Only PR and RR read target, so the other metrics can pass null.
    const bool with_target = metric == Metric::PR || metric == Metric::RR;
    if (with_target) {
        std::vector<double> wpy(n_), wry(n_);
        for (size_t i = 0; i < n_; ++i) {
            wpy[i] = wp[i] * target[i];
            wry[i] = wr[i] * target[i];
        }
        wpy0.resize(m);
        wry0.resize(m);
        sums_below(wpy.data(), zeros.data(), m, wpy0.data());
        sums_below(wry.data(), zeros.data(), m, wry0.data());
        yp = total(wpy.data());
        yr = total(wry.data());
    }
    for (size_t j = 0; j < m; ++j) {
        // Weight of the rows labelled 1 and 0 in each group.
        const double onep = np - wp0[j], oner = nr - wr0[j];
        // SMD always compares the shares of label 1; favorable_one has no effect on it.
        if (metric == Metric::SMD) {
            out[j] = smd_from_label_sums(np, nr, onep, oner);
            continue;
        }
        Sums p, r;
        p.n = np;
        r.n = nr;
        // When label 0 is the favourable outcome, the prefix sums are used directly; otherwise
        // their complements are.
        p.s = favorable_one ? onep : wp0[j];
        r.s = favorable_one ? oner : wr0[j];
        if (with_target) {
            p.y = yp;
            r.y = yr;
            p.sy = favorable_one ? yp - wpy0[j] : wpy0[j];
            r.sy = favorable_one ? yr - wry0[j] : wry0[j];
        }
        out[j] = ratio(metric, p, r);
    }
}

void CutoffSweep::accuracy(const double* cutoffs, size_t m, const double* y, const double* w, double* out) const {
    std::vector<size_t> zeros(m);
    for (size_t j = 0; j < m; ++j) zeros[j] = zeros_at(cutoffs[j]);
    // Correct rows: label 0 where y is 0, label 1 where y is 1.
    std::vector<double> w0(n_), w1(n_);
    for (size_t i = 0; i < n_; ++i) {
        const double wi = w ? w[i] : 1.0;
        // A y other than 0 or 1 is never counted as correct, but its weight stays in the total.
        w0[i] = y[i] == 0.0 ? wi : 0.0;
        w1[i] = y[i] == 1.0 ? wi : 0.0;
    }
    // Totals summed in the same order as the partial sums, so that the sums
    // over the rows labelled 1 are exact differences.
    const size_t everything[1] = {n_};
    double total, ones;
    sums_below(w, everything, 1, &total);
    sums_below(w1.data(), everything, 1, &ones);
    std::vector<double> zero_right(m), one_missed(m);
    sums_below(w0.data(), zeros.data(), m, zero_right.data());
    sums_below(w1.data(), zeros.data(), m, one_missed.data());
    // Correct weight is the zeros below the cut-off plus the ones above it. For sorted
    // probabilities 0.2, 0.6, 0.9 with y = 0, 0, 1 and a cut-off of 0.5, that is (1 + (1 - 0)) /
    // 3, about 0.67. A zero total gives NaN.
    for (size_t j = 0; j < m; ++j) out[j] = quotient(zero_right[j] + (ones - one_missed[j]), total);
}

// Works on the original array, so out follows the caller's row order. NaN on either side compares
// false and gives 0, in agreement with zeros_at.
void CutoffSweep::labels(double c, double* out) const {
    for (size_t i = 0; i < n_; ++i) out[i] = proba_[i] > c ? 1.0 : 0.0;
}

}  // namespace velkor::core::fairness
