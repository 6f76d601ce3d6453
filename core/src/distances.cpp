/*
 * Measures how far apart two samples of a column lie, and scores rows by their distance to cluster
 * centres. For the column distances, both samples are first reduced to sorted finite values, and
 * the metric then picks a sweep over the two empirical distributions or a comparison of bin
 * shares. The sweeps and the binning rely on that sorting and on both samples being non-empty,
 * which column_distance ensures before it calls them. Cluster scoring stands apart and shares no
 * state with the rest.
 */
#include <velkor/core/colstats.h>
#include <velkor/core/distances.h>
#include <velkor/core/parallel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velkor::core::distances {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Dropping NaN is also what makes the sort valid, since NaN has no place in the ordering std::sort
// needs. Infinities go too, so bin widths and gaps between values start from finite numbers.
std::vector<double> finite_sorted(const double* v, size_t n) {
    std::vector<double> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(v[i])) out.push_back(v[i]);
    std::sort(out.begin(), out.end());
    return out;
}

// Sweeps both sorted samples at once and keeps the largest gap between their cumulative shares.
// For a = {1, 2} and b = {2, 3} the gaps after 1, 2 and 3 are 0.5, 0.5 and 0, so the result is
// 0.5.
double ks(const std::vector<double>& a, const std::vector<double>& b) {
    const double na = (double) a.size(), nb = (double) b.size();
    size_t i = 0, j = 0;
    double best = 0.0;
    while (i < a.size() || j < b.size()) {
        // Takes the smaller head, or the one left when a sample is used up. Both indices then pass
        // every copy of v before the gap is read, so ties within or across samples create no false
        // gap.
        double v = i < a.size() && (j >= b.size() || a[i] <= b[j]) ? a[i] : b[j];
        while (i < a.size() && a[i] <= v) ++i;
        while (j < b.size() && b[j] <= v) ++j;
        best = std::max(best, std::fabs((double) i / na - (double) j / nb));
    }
    return best;
}

// Adds up the area between the two cumulative share curves. For a = {0, 1} and b = {1, 3} the
// terms are 0.5 * 1, 0.5 * 0 and 0.5 * 2, giving 1.5.
double wasserstein(const std::vector<double>& a, const std::vector<double>& b) {
    const double na = (double) a.size(), nb = (double) b.size();
    std::vector<double> all;
    all.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all));
    std::vector<double> terms(all.size() > 0 ? all.size() - 1 : 0);
    size_t i = 0, j = 0;
    for (size_t k = 0; k + 1 < all.size(); ++k) {
        double v = all[k];
        while (i < a.size() && a[i] <= v) ++i;
        while (j < b.size() && b[j] <= v) ++j;
        terms[k] = std::fabs((double) i / na - (double) j / nb) * (all[k + 1] - v);
    }
    return colstats::pairwise_sum(terms.data(), terms.size());
}

// Each term is zero or positive, because the difference and the logarithm have the same sign. An
// empty bin gets kEmptyShare in place of 0, which avoids log(0) and division by zero; a bin empty
// on both sides adds nothing.
double psi_of_counts(const std::vector<double>& ca, double na, const std::vector<double>& cb, double nb) {
    double s = 0.0;
    for (size_t k = 0; k < ca.size(); ++k) {
        double p = ca[k] / na, q = cb[k] / nb;
        if (p == 0.0) p = kEmptyShare;
        if (q == 0.0) q = kEmptyShare;
        s += (p - q) * std::log(p / q);
    }
    return s;
}

// Inner edges of the bins of the pooled values (sorted).
std::vector<double> inner_edges(const std::vector<double>& a, const std::vector<double>& b, Binning binning, size_t bins) {
    std::vector<double> edges;
    if (binning == Binning::Uniform) {
        // With 4 bins over 0 to 8 the step is 2 and the edges are 2, 4 and 6. If all values are
        // equal, the edges coincide and every value lands in the last bin.
        double lo = std::min(a.front(), b.front()), hi = std::max(a.back(), b.back());
        double step = (hi - lo) / (double) bins;
        for (size_t i = 1; i < bins; ++i) edges.push_back((double) i * step + lo);
        return edges;
    }
    std::vector<double> pooled;
    pooled.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(pooled));
    std::vector<double> levels(bins + 1), q(bins + 1);
    double step = 1.0 / (double) bins;
    for (size_t i = 0; i < bins; ++i) levels[i] = (double) i * step;
    levels[bins] = 1.0;
    colstats::quantiles(pooled.data(), pooled.size(), levels.data(), levels.size(), q.data());
    std::sort(q.begin(), q.end());
    // Heavily repeated values give equal quantiles; merging them leaves fewer bins than requested.
    // With two or fewer distinct quantiles there is no inner edge, so a single bin holds
    // everything.
    q.erase(std::unique(q.begin(), q.end()), q.end());
    if (q.size() > 2) edges.assign(q.begin() + 1, q.end() - 1);
    return edges;
}

// A value equal to an edge belongs to the bin above it: with edges 2, 4, 6, the value 2 goes to
// bin 1 and 9 to bin 3. The outer bins are open-ended, so no value is lost.
std::vector<double> bin_counts(const std::vector<double>& v, const std::vector<double>& edges) {
    std::vector<double> c(edges.size() + 1, 0.0);
    for (double x : v) c[(size_t) (std::upper_bound(edges.begin(), edges.end(), x) - edges.begin())] += 1.0;
    return c;
}

}  // namespace

double column_distance(const ColumnPair& c, Metric metric, Binning binning, size_t bins) {
    std::vector<double> a = finite_sorted(c.x, c.nx), b = finite_sorted(c.y, c.ny);
    if (a.empty() || b.empty()) return kNaN;
    switch (metric) {
        case Metric::KS:
            return ks(a, b);
        case Metric::WD1:
            return wasserstein(a, b);
        case Metric::PSI:
        default:
            break;
    }
    // Values act as category codes and are truncated to an index. Codes outside 0 to k - 1 enter
    // no count but still count in the sample size.
    if (c.categorical) {
        size_t k = c.n_categories;
        std::vector<double> ca(k, 0.0), cb(k, 0.0);
        for (double v : a)
            if (v >= 0.0 && v < (double) k) ca[(size_t) v] += 1.0;
        for (double v : b)
            if (v >= 0.0 && v < (double) k) cb[(size_t) v] += 1.0;
        return psi_of_counts(ca, (double) a.size(), cb, (double) b.size());
    }
    if (bins < 1) return kNaN;
    std::vector<double> edges = inner_edges(a, b, binning, bins);
    return psi_of_counts(bin_counts(a, edges), (double) a.size(), bin_counts(b, edges), (double) b.size());
}

void column_distances(const ColumnPair* cols, size_t m, Metric metric, Binning binning, size_t bins, double* out) {
    // Each task writes only its own out[j], so the tasks need no locking among themselves.
    parallel_for(m, [&](size_t j) { out[j] = column_distance(cols[j], metric, binning, bins); });
}

// Rows of a kind 1 cluster get the distance to their own centre, rows of a kind 0 cluster the
// distance to the nearest kind 1 centre, and other rows 0. Returns false at the first kind 0 row
// when no kind 1 cluster exists; out is then filled only up to that row.
bool cluster_scores(const double* T, size_t n, size_t p, const int64_t* labels, const double* centres, size_t k,
                    const int64_t* kind, const double* sizes, bool weighted, double* out) {
    std::vector<size_t> large;
    for (size_t c = 0; c < k; ++c)
        if (kind[c] == 1) large.push_back(c);
    auto dist = [&](const double* row, size_t c) {
        const double* ctr = centres + c * p;
        double s = 0.0;
        for (size_t l = 0; l < p; ++l) {
            double t = row[l] - ctr[l];
            s += t * t;
        }
        return std::sqrt(s);
    };
    for (size_t i = 0; i < n; ++i) {
        int64_t lab = labels[i];
        const double* row = T + i * p;
        double s = 0.0;
        // The range check comes before the lookup, so a negative or too large label never indexes
        // kind.
        int64_t kd = lab >= 0 && (size_t) lab < k ? kind[lab] : -1;
        if (kd == 1) {
            s = dist(row, (size_t) lab);
        } else if (kd == 0) {
            if (large.empty()) return false;
            s = std::numeric_limits<double>::infinity();
            for (size_t c : large) s = std::min(s, dist(row, c));
        }
        if (weighted && lab >= 0 && (size_t) lab < k) s *= sizes[lab];
        out[i] = s;
    }
    return true;
}

}  // namespace velkor::core::distances
