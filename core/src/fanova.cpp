/*
 * Turns tree leaves, seen as boxes on at most two features, into an intercept, step functions of
 * one feature and grids over two, then moves mass between these parts without changing their sum.
 * walk_tree flattens a node tree into path leaves, add_leaves files them in a LeafTable,
 * group_leaves sums them per feature set, purify rebalances the result over data rows, and the
 * eval functions read it back. The linear functions do the same for leaves that carry slopes. One
 * BinRule has to serve throughout, since it decides which side of an edge a value falls on.
 * Constant effects keep missing values in a slot of their own, whereas linear effects leave them
 * out.
 */
#include <velkor/core/fanova.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <utility>

namespace velkor::core::fanova {

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Rounding can carry a value across an edge: as a float, 0.1 becomes slightly larger than the
// double 0.1, so with an edge at 0.1 and right_include it lands in the step above. Every lookup
// has to round the same way or the effects and the leaves disagree.
inline double as_rule(double x, const BinRule& rule) { return rule.float32 ? (double) (float) x : x; }

// Index of an edge equal to v (the edges hold every bound of the leaves).
inline size_t edge_index(const std::vector<double>& edges, double v) {
    // This is an exact lookup only for a v that went into edges_of; any other value would silently
    // yield the next larger edge.
    return (size_t) (std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
}

// The distinct bounds with -inf and +inf, ascending.
std::vector<double> edges_of(std::vector<double> bounds) {
    // Both infinities are added whatever the input, so the result has at least two edges and every
    // effect at least one step. Callers rely on this when they subtract 1 or 2 from the size.
    bounds.push_back(-kInf);
    bounds.push_back(kInf);
    // NaN has to go before the sort, because it breaks the strict ordering std::sort requires.
    bounds.erase(std::remove_if(bounds.begin(), bounds.end(), [](double v) { return std::isnan(v); }), bounds.end());
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
}

// With kNanAsLargest a missing value counts as lying beyond every number, so it belongs to exactly
// those boxes that are open at the top. Otherwise the flag alone decides, whatever the interval.
inline bool nan_inside(int8_t flag, double hi) { return flag == kNanAsLargest ? hi == kInf : flag == kNanIn; }

// Step of one value against inner edges [0, k): the number of inner edges
// below x (right_include) or at most x (branch-free binary search).
inline size_t step_of(const double* inner, size_t k, const BinRule& rule, double x) {
    x = as_rule(x, rule);
    const double* base = inner;
    size_t n = k;
    if (rule.right_include) {
        while (n > 1) {
            size_t half = n / 2;
            // The range left always holds the first edge that fails the test, or its last edge if
            // none fails, so the single edge that remains is settled by the final comparison.
            base = base[half - 1] < x ? base + half : base;
            n -= half;
        }
        return (size_t) (base - inner) + (n == 1 && base[0] < x);
    }
    while (n > 1) {
        size_t half = n / 2;
        base = base[half - 1] <= x ? base + half : base;
        n -= half;
    }
    return (size_t) (base - inner) + (n == 1 && base[0] <= x);
}

// Steps of many values against many inner edges: a table of equal-width
// buckets over the edges' range gives each value a starting step, corrected
// by a short walk; few edges are searched directly.
class Locator {
public:
    Locator(const double* inner, size_t k, const BinRule& rule) : inner_(inner), k_(k), rule_(rule) {
        // An empty start_ is the signal to search directly. It also stays empty when the span is
        // zero, overflows or is not a number, as no usable bucket width exists then.
        if (k_ < 32) return;
        lo_ = inner_[0];
        double span = inner_[k_ - 1] - lo_;
        if (!(span > 0) || !std::isfinite(span)) return;
        const size_t buckets = 2 * k_;
        // For 33 edges at 0, 1, ..., 32 there are 66 buckets and the scale is 2.0625. The value
        // 10.3 falls into bucket 21, whose left end is about 10.18; eleven edges lie below that,
        // which is already the right step.
        scale_ = (double) buckets / span;
        start_.resize(buckets + 1);
        size_t j = 0;
        for (size_t b = 0; b <= buckets; ++b) {
            double edge = lo_ + (double) b / scale_;
            while (j < k_ && inner_[j] < edge) ++j;
            // Holds the number of inner edges below the bucket's left end. j is never reset, so
            // the whole table costs one pass over the edges.
            start_[b] = (uint32_t) j;
        }
    }
    size_t operator()(double x) const {
        if (start_.empty()) return step_of(inner_, k_, rule_, x);
        x = as_rule(x, rule_);
        double pos = (x - lo_) * scale_;
        size_t j;
        // Values at or below the first edge, including -inf, start from step 0.
        if (!(pos > 0)) {
            j = 0;
        } else {
            // The comparison comes before the cast, because converting a double too large for
            // size_t, such as +inf, is undefined. Everything past the last edge shares the final
            // entry.
            size_t b = pos >= (double) (start_.size() - 1) ? start_.size() - 1 : (size_t) pos;
            j = start_[b];
        }
        // The start is only a guess: rounding in pos or in the bucket ends can put it on either
        // side, hence a walk down and then one up. The result depends on the edge comparisons
        // alone and so equals that of step_of, however good the guess was.
        if (rule_.right_include) {
            while (j > 0 && !(inner_[j - 1] < x)) --j;
            while (j < k_ && inner_[j] < x) ++j;
        } else {
            while (j > 0 && !(inner_[j - 1] <= x)) --j;
            while (j < k_ && inner_[j] <= x) ++j;
        }
        return j;
    }

private:
    // The edges are borrowed, not copied, so the array must outlive the Locator and stay
    // unchanged, or the table no longer matches it.
    const double* inner_;
    size_t k_;
    BinRule rule_;
    double lo_ = 0.0, scale_ = 0.0;
    std::vector<uint32_t> start_;
};

// For every interval of the fine edges, the interval of the coarse edges
// (a subset of the fine ones) that contains it: one walk over both.
std::vector<size_t> coarse_of(const std::vector<double>& fine, const std::vector<double>& coarse) {
    std::vector<size_t> map(fine.size() - 1);
    size_t j = 0;
    // Capping j at the last interval keeps coarse[j + 1] inside the array.
    const size_t last = coarse.size() - 2;
    for (size_t k = 0; k + 1 < fine.size(); ++k) {
        while (j < last && coarse[j + 1] <= fine[k]) ++j;
        map[k] = j;
    }
    return map;
}

// Both inputs must be ascending. Shared edges, the two infinities among them, end up adjacent
// after the merge and collapse to one.
std::vector<double> merged(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    out.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A SplitMix64 generator: the state moves by a fixed step and the output is a mix of it, so the
// same seed repeats the same sequence and a seed of zero works like any other.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

}  // namespace

// Stores a leaf in one canonical form: the smaller feature first, and a lone feature always in the
// first slot. Leaves on (5, 2) and (2, 5) thus share a key when they are grouped. A leaf without
// features keeps a negative f1, which readers take as a constant.
void LeafTable::add(int32_t fa, double loa, double hia, int8_t nana, int32_t fb, double lob, double hib, int8_t nanb,
                    double v) {
    if (fa >= 0 && fb >= 0 && fb < fa) {
        std::swap(fa, fb);
        std::swap(loa, lob);
        std::swap(hia, hib);
        std::swap(nana, nanb);
    } else if (fa < 0 && fb >= 0) {
        fa = fb;
        loa = lob;
        hia = hib;
        nana = nanb;
        // The second slot's bounds keep their old numbers; readers have to check f2 before using
        // them.
        fb = -1;
    }
    f1.push_back(fa);
    f2.push_back(fb);
    lo1.push_back(loa);
    hi1.push_back(hia);
    lo2.push_back(lob);
    hi2.push_back(hib);
    nan1.push_back(nana);
    nan2.push_back(nanb);
    value.push_back(v);
}

// ---------------------------------------------------------------------------
// Grouping
// ---------------------------------------------------------------------------

Effects group_leaves(const LeafTable& L, double intercept, const BinRule&) {
    Effects out;
    out.intercept = intercept;
    std::map<std::pair<int32_t, int32_t>, std::vector<size_t>> groups;
    for (size_t i = 0; i < L.size(); ++i) {
        if (L.f1[i] < 0) {
            // A leaf without features applies to every row, so it is simply part of the intercept.
            out.intercept += L.value[i];
            continue;
        }
        groups[{L.f1[i], L.f2[i]}].push_back(i);
    }
    for (auto& [key, idx] : groups) {
        if (key.second < 0) {
            MainEffect e;
            e.feature = key.first;
            std::vector<double> b;
            for (size_t i : idx) {
                b.push_back(L.lo1[i]);
                b.push_back(L.hi1[i]);
            }
            e.edges = edges_of(std::move(b));
            // m edges' intervals need m + 1 differences, because a leaf open at the top subtracts
            // at the index of +inf, which the running sum never reaches.
            const size_t m = e.edges.size() - 1;
            // Each leaf adds its value to the steps [a, z): differences, then sums.
            std::vector<double> diff(m + 1, 0.0);
            for (size_t i : idx) {
                // A box without numbers (a split on "missing or not" below a
                // split of the same feature) still holds the missing values.
                if (nan_inside(L.nan1[i], L.hi1[i])) e.missing += L.value[i];
                if (!(L.lo1[i] <= L.hi1[i])) continue;
                // With edges -inf, 1, 3, inf, a leaf of 2 below 3 and a leaf of 5 above 1 leave
                // differences 2, 5, -2, -5, whose running sums are the steps 2, 7, 5. The cost per
                // leaf does not depend on how many steps it spans.
                diff[edge_index(e.edges, L.lo1[i])] += L.value[i];
                diff[edge_index(e.edges, L.hi1[i])] -= L.value[i];
            }
            e.values.assign(m, 0.0);
            double run = 0.0;
            for (size_t k = 0; k < m; ++k) e.values[k] = (run += diff[k]);
            out.mains.push_back(std::move(e));
            continue;
        }
        PairEffect e;
        e.f1 = key.first;
        e.f2 = key.second;
        std::vector<double> b1, b2;
        for (size_t i : idx) {
            b1.push_back(L.lo1[i]);
            b1.push_back(L.hi1[i]);
            b2.push_back(L.lo2[i]);
            b2.push_back(L.hi2[i]);
        }
        e.edges1 = edges_of(std::move(b1));
        e.edges2 = edges_of(std::move(b2));
        // w is the row width including the column for a missing second feature. The same layout,
        // with row m1 for a missing first feature, is what eval_pair and purify index.
        const size_t m1 = e.edges1.size() - 1, m2 = e.edges2.size() - 1, w = m2 + 1;
        // Rectangles of steps as two-dimensional differences: the grid of
        // intervals (m1 + 1 by m2 + 1 corners), the missing row and column
        // as one-dimensional ones, and the corner where both are missing.
        std::vector<double> diff((m1 + 1) * (m2 + 1), 0.0), row_diff(m2 + 1, 0.0), col_diff(m1 + 1, 0.0);
        double both = 0.0;
        for (size_t i : idx) {
            // On each feature the box holds an interval of numbers (possibly
            // none) and maybe the missing values.
            const bool x1 = L.lo1[i] <= L.hi1[i], x2 = L.lo2[i] <= L.hi2[i];
            const bool n1 = nan_inside(L.nan1[i], L.hi1[i]), n2 = nan_inside(L.nan2[i], L.hi2[i]);
            const double v = L.value[i];
            size_t a1 = 0, z1 = 0, a2 = 0, z2 = 0;
            if (x1) a1 = edge_index(e.edges1, L.lo1[i]), z1 = edge_index(e.edges1, L.hi1[i]);
            if (x2) a2 = edge_index(e.edges2, L.lo2[i]), z2 = edge_index(e.edges2, L.hi2[i]);
            if (x1 && x2) {
                // The four corners make the two-dimensional running sum equal v inside the
                // rectangle and cancel to zero to the right of it, below it and past both ends.
                diff[a1 * w + a2] += v;
                diff[a1 * w + z2] -= v;
                diff[z1 * w + a2] -= v;
                diff[z1 * w + z2] += v;
            }
            if (n1 && x2) {
                // row_diff runs along the second feature for boxes that take a missing first
                // feature; col_diff is its mirror image. Keeping them apart stops the missing
                // slots from leaking into the sums over numbers.
                row_diff[a2] += v;
                row_diff[z2] -= v;
            }
            if (x1 && n2) {
                col_diff[a1] += v;
                col_diff[z1] -= v;
            }
            if (n1 && n2) both += v;
        }
        e.values.assign((m1 + 1) * w, 0.0);
        for (size_t r = 0; r < m1; ++r) {
            double run = 0.0;
            for (size_t c = 0; c < m2; ++c) {
                run += diff[r * w + c];
                // run sums the differences of this row and the cell above already holds the sum of
                // the rows before it, so rows have to be filled from the top.
                e.values[r * w + c] = run + (r ? e.values[(r - 1) * w + c] : 0.0);
            }
        }
        double run = 0.0;
        for (size_t c = 0; c < m2; ++c) e.values[m1 * w + c] = (run += row_diff[c]);
        run = 0.0;
        for (size_t r = 0; r < m1; ++r) e.values[r * w + m2] = (run += col_diff[r]);
        e.values[m1 * w + m2] = both;
        out.pairs.push_back(std::move(e));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

void locate(const double* edges, size_t n_edges, const BinRule& rule, const double* x, size_t n, size_t stride,
            int64_t* out) {
    // Step m, one past the last interval, stands for a missing value. Callers compare with the
    // number of steps to recognise it.
    const size_t m = n_edges >= 1 ? n_edges - 1 : 0;
    // The outer edges are infinite and decide nothing, so only the m - 1 edges between them are
    // searched.
    const Locator step(edges + 1, m >= 1 ? m - 1 : 0, rule);
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        out[i] = std::isnan(v) ? (int64_t) m : (int64_t) step(v);
    }
}

// Needs at least two edges, as edges_of provides; with fewer, m - 1 would wrap around.
void eval_main(const double* edges, size_t n_edges, const double* values, double missing, const BinRule& rule,
               const double* x, size_t n, size_t stride, double* out) {
    const size_t m = n_edges - 1;
    const Locator step(edges + 1, m - 1, rule);
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        out[i] = std::isnan(v) ? missing : values[step(v)];
    }
}

void eval_pair(const double* edges1, size_t n1, const double* edges2, size_t n2, const double* values,
               const BinRule& rule, const double* x1, const double* x2, size_t n, size_t stride, double* out) {
    const size_t m1 = n1 - 1, m2 = n2 - 1, w = m2 + 1;
    const Locator step1(edges1 + 1, m1 - 1, rule), step2(edges2 + 1, m2 - 1, rule);
    for (size_t i = 0; i < n; ++i) {
        double a = x1[i * stride], b = x2[i * stride];
        // A missing value picks the extra last row or column, so the lookup below needs no special
        // case, even if both are missing.
        size_t r = std::isnan(a) ? m1 : step1(a);
        size_t c = std::isnan(b) ? m2 : step2(b);
        out[i] = values[r * w + c];
    }
}

// Draws k distinct rows by a partial Fisher-Yates shuffle and returns them ascending. If k covers
// all n rows they come back in full and the seed plays no part.
std::vector<size_t> sample_rows(size_t n, size_t k, uint64_t seed) {
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    if (n <= k) return idx;
    Rng rng{seed};
    for (size_t i = 0; i < k; ++i) {
        // Position i swaps only with itself or a later one, so rows already drawn stay fixed and
        // none is drawn twice. Since i < k < n, the divisor is at least 2.
        size_t j = i + (size_t) (rng.next() % (uint64_t) (n - i));
        std::swap(idx[i], idx[j]);
    }
    idx.resize(k);
    std::sort(idx.begin(), idx.end());
    return idx;
}

// ---------------------------------------------------------------------------
// Purification
// ---------------------------------------------------------------------------

namespace {

// Union of the edges of every effect of each feature.
std::map<int32_t, std::vector<double>> union_edges(const Effects& e) {
    std::map<int32_t, std::vector<double>> out;
    auto add = [&out](int32_t f, const std::vector<double>& edges) {
        auto it = out.find(f);
        if (it == out.end())
            out.emplace(f, edges);
        else
            it->second = merged(it->second, edges);
    };
    for (const MainEffect& m : e.mains) add(m.feature, m.edges);
    for (const PairEffect& p : e.pairs) {
        add(p.f1, p.edges1);
        add(p.f2, p.edges2);
    }
    return out;
}

}  // namespace

// Moves the row and column means of each pair, weighted by the rows of X, into the main effects,
// and the means of those into the intercept. Whatever one part loses another gains, so the total
// at any point stays the same up to rounding. X is row-major with p columns.
void purify(Effects& E, const double* X, size_t n, size_t p, const BinRule& rule, double tolerance,
            size_t max_sweeps) {
    // Without rows there are no weights to average by, so the effects stay as they are.
    if (n == 0) return;
    // Main effects on the union edges of their features.
    std::map<int32_t, std::vector<double>> edges = union_edges(E);
    std::map<int32_t, MainEffect> mains;
    for (auto& [f, ed] : edges) {
        // Each main starts at zero, so a feature found only in pairs also gets a main effect to
        // receive their offsets.
        MainEffect m;
        m.feature = f;
        m.edges = ed;
        m.values.assign(ed.size() - 1, 0.0);
        mains.emplace(f, std::move(m));
    }
    for (const MainEffect& old : E.mains) {
        MainEffect& m = mains[old.feature];
        std::vector<size_t> map = coarse_of(m.edges, old.edges);
        // The values are assigned, not added, which counts on one main effect per feature, as
        // group_leaves produces.
        for (size_t k = 0; k < map.size(); ++k) m.values[k] = old.values[map[k]];
        m.missing = old.missing;
    }
    // Steps of every row on each feature's union edges.
    std::map<int32_t, std::vector<int64_t>> steps;
    for (auto& [f, m] : mains) {
        std::vector<int64_t> s(n);
        if ((size_t) f < p) locate(m.edges.data(), m.edges.size(), rule, X + f, n, p, s.data());
        steps.emplace(f, std::move(s));
    }

    for (PairEffect& P : E.pairs) {
        MainEffect& A = mains[P.f1];
        MainEffect& B = mains[P.f2];
        const size_t m1 = P.edges1.size() - 1, m2 = P.edges2.size() - 1, w = m2 + 1;
        // Fine steps of the mains -> rows / columns of the grid (missing -> last).
        std::vector<size_t> map1 = coarse_of(A.edges, P.edges1), map2 = coarse_of(B.edges, P.edges2);
        map1.push_back(m1);
        map2.push_back(m2);
        const std::vector<int64_t>& s1 = steps[P.f1];
        const std::vector<int64_t>& s2 = steps[P.f2];
        std::vector<double> W((m1 + 1) * w, 0.0);
        // Rows with missing values count too: their step indexes the entry just pushed onto each
        // map and so reaches the last row or column.
        for (size_t i = 0; i < n; ++i) W[map1[(size_t) s1[i]] * w + map2[(size_t) s2[i]]] += 1.0;
        // The cells that hold rows; the grid's values change only by row and
        // column offsets, applied once at the end.
        struct Cell {
            size_t r, c;
            double w, v;
        };
        std::vector<Cell> cells;
        std::vector<double> Wr(m1 + 1, 0.0), Wc(m2 + 1, 0.0);
        double scale = 0.0;
        for (size_t r = 0; r <= m1; ++r)
            for (size_t c = 0; c <= m2; ++c) {
                double wt = W[r * w + c];
                if (wt <= 0) continue;
                cells.push_back({r, c, wt, P.values[r * w + c]});
                Wr[r] += wt;
                Wc[c] += wt;
                scale = std::max(scale, std::fabs(P.values[r * w + c]));
            }
        // All occupied cells are zero, so there is nothing to move, and a relative tolerance would
        // have no scale to refer to.
        if (scale == 0.0) continue;
        const double stop = tolerance * scale;
        // R and C are the offsets found so far. Each half sweep solves one of them exactly with
        // the other held fixed, and stops mattering once neither changes by more than the
        // tolerance.
        std::vector<double> R(m1 + 1, 0.0), C(m2 + 1, 0.0), acc_r(m1 + 1), acc_c(m2 + 1);
        for (size_t sweep = 0; sweep < max_sweeps; ++sweep) {
            double moved = 0.0;
            std::fill(acc_r.begin(), acc_r.end(), 0.0);
            for (const Cell& x : cells) acc_r[x.r] += x.w * (x.v - C[x.c]);
            for (size_t r = 0; r <= m1; ++r) {
                if (Wr[r] == 0.0) continue;
                // The quotient is the new offset itself; subtracting the old one gives the change,
                // used for the stopping test. With one row in each cell of (1, 3), (5, 7), the
                // first sweep gives R = 2, 6 and C = -1, 1, and the second moves nothing: the grid
                // was purely additive.
                double mu = acc_r[r] / Wr[r] - R[r];
                R[r] += mu;
                moved = std::max(moved, std::fabs(mu));
            }
            std::fill(acc_c.begin(), acc_c.end(), 0.0);
            for (const Cell& x : cells) acc_c[x.c] += x.w * (x.v - R[x.r]);
            for (size_t c = 0; c <= m2; ++c) {
                // A column no row falls into keeps offset zero, which also avoids a division by
                // zero.
                if (Wc[c] == 0.0) continue;
                double mu = acc_c[c] / Wc[c] - C[c];
                C[c] += mu;
                moved = std::max(moved, std::fabs(mu));
            }
            if (moved <= stop) break;
        }
        for (size_t r = 0; r <= m1; ++r)
            for (size_t c = 0; c <= m2; ++c) P.values[r * w + c] -= R[r] + C[c];
        for (size_t k = 0; k < A.values.size(); ++k) A.values[k] += R[map1[k]];
        A.missing += R[m1];
        for (size_t k = 0; k < B.values.size(); ++k) B.values[k] += C[map2[k]];
        B.missing += C[m2];
        // What is left of the mean (within the tolerance) goes to the intercept.
        double s = 0.0, sv = 0.0;
        for (const Cell& x : cells) {
            s += x.w;
            sv += x.w * P.values[x.r * w + x.c];
        }
        double mu = sv / s;
        for (double& v : P.values) v -= mu;
        E.intercept += mu;
    }

    // Main effects centred on the rows.
    E.mains.clear();
    for (auto& [f, m] : mains) {
        const std::vector<int64_t>& s = steps[f];
        double sum = 0.0;
        const size_t k = m.values.size();
        // The step that equals the number of values is the missing one, so missing rows take part
        // in the mean and shift with it.
        for (size_t i = 0; i < n; ++i) sum += (size_t) s[i] == k ? m.missing : m.values[(size_t) s[i]];
        double mu = sum / (double) n;
        for (double& v : m.values) v -= mu;
        m.missing -= mu;
        E.intercept += mu;
        E.mains.push_back(std::move(m));
    }
}

// ---------------------------------------------------------------------------
// Linear leaves
// ---------------------------------------------------------------------------

LinearEffects group_linear_leaves(const LinearLeafTable& L, double intercept) {
    LinearEffects out;
    out.intercept = intercept;
    std::map<std::pair<int32_t, int32_t>, std::vector<size_t>> groups;
    for (size_t i = 0; i < L.size(); ++i) {
        if (L.f1[i] < 0) {
            out.intercept += L.d[i];
            continue;
        }
        groups[{L.f1[i], L.f2[i]}].push_back(i);
    }
    for (auto& [key, idx] : groups) {
        if (key.second < 0) {
            LinearMain e;
            e.feature = key.first;
            std::vector<double> b;
            for (size_t i : idx) {
                b.push_back(L.lo1[i]);
                b.push_back(L.hi1[i]);
            }
            e.edges = edges_of(std::move(b));
            e.coef.assign(e.edges.size() - 1, 0.0);
            e.intercept.assign(e.edges.size() - 1, 0.0);
            for (size_t i : idx) {
                for (size_t k = edge_index(e.edges, L.lo1[i]), z = edge_index(e.edges, L.hi1[i]); k < z; ++k) {
                    e.coef[k] += L.c1[i];
                    e.intercept[k] += L.d[i];
                }
            }
            out.mains.push_back(std::move(e));
            continue;
        }
        LinearPair e;
        e.f1 = key.first;
        e.f2 = key.second;
        std::vector<double> b1, b2;
        for (size_t i : idx) {
            b1.push_back(L.lo1[i]);
            b1.push_back(L.hi1[i]);
            b2.push_back(L.lo2[i]);
            b2.push_back(L.hi2[i]);
        }
        e.edges1 = edges_of(std::move(b1));
        e.edges2 = edges_of(std::move(b2));
        const size_t m1 = e.edges1.size() - 1, m2 = e.edges2.size() - 1;
        e.coef1.assign(m1 * m2, 0.0);
        e.coef2.assign(m1 * m2, 0.0);
        e.intercept.assign(m1 * m2, 0.0);
        for (size_t i : idx) {
            size_t r0 = edge_index(e.edges1, L.lo1[i]), r1 = edge_index(e.edges1, L.hi1[i]);
            size_t c0 = edge_index(e.edges2, L.lo2[i]), c1 = edge_index(e.edges2, L.hi2[i]);
            for (size_t r = r0; r < r1; ++r)
                for (size_t c = c0; c < c1; ++c) {
                    e.coef1[r * m2 + c] += L.c1[i];
                    e.coef2[r * m2 + c] += L.c2[i];
                    e.intercept[r * m2 + c] += L.d[i];
                }
        }
        out.pairs.push_back(std::move(e));
    }
    return out;
}

// Works like purify, but moves a line per step instead of a constant: a slope and an offset go
// from the pair to its main effect. Rows with a missing value are left out of the weights, and the
// sum of all parts is kept for every non-missing input.
void purify_linear(LinearEffects& E, const double* X, size_t n, size_t p, const BinRule& rule, double tolerance,
                   size_t max_sweeps) {
    if (n == 0) return;
    std::map<int32_t, std::vector<double>> edges;
    auto add = [&edges](int32_t f, const std::vector<double>& ed) {
        auto it = edges.find(f);
        if (it == edges.end())
            edges.emplace(f, ed);
        else
            it->second = merged(it->second, ed);
    };
    for (const LinearMain& m : E.mains) add(m.feature, m.edges);
    for (const LinearPair& q : E.pairs) {
        add(q.f1, q.edges1);
        add(q.f2, q.edges2);
    }
    std::map<int32_t, LinearMain> mains;
    for (auto& [f, ed] : edges) {
        LinearMain m;
        m.feature = f;
        m.edges = ed;
        m.coef.assign(ed.size() - 1, 0.0);
        m.intercept.assign(ed.size() - 1, 0.0);
        mains.emplace(f, std::move(m));
    }
    for (const LinearMain& old : E.mains) {
        LinearMain& m = mains[old.feature];
        std::vector<size_t> map = coarse_of(m.edges, old.edges);
        for (size_t k = 0; k < map.size(); ++k) {
            m.coef[k] = old.coef[map[k]];
            m.intercept[k] = old.intercept[map[k]];
        }
    }
    std::map<int32_t, std::vector<int64_t>> steps;
    for (auto& [f, m] : mains) {
        // The default is the missing step, so a feature beyond the columns of X is skipped below
        // before X would be read at it.
        std::vector<int64_t> s(n, (int64_t) (m.edges.size() - 1));
        if ((size_t) f < p) locate(m.edges.data(), m.edges.size(), rule, X + f, n, p, s.data());
        steps.emplace(f, std::move(s));
    }

    for (LinearPair& P : E.pairs) {
        LinearMain& A = mains[P.f1];
        LinearMain& B = mains[P.f2];
        const size_t m1 = P.edges1.size() - 1, m2 = P.edges2.size() - 1;
        std::vector<size_t> map1 = coarse_of(A.edges, P.edges1), map2 = coarse_of(B.edges, P.edges2);
        const std::vector<int64_t>& s1 = steps[P.f1];
        const std::vector<int64_t>& s2 = steps[P.f2];
        // Rows in each cell, and the sums of their two feature values.
        std::vector<double> W(m1 * m2, 0.0), S1(m1 * m2, 0.0), S2(m1 * m2, 0.0);
        double scale = 0.0, reach1 = 0.0, reach2 = 0.0;
        for (size_t i = 0; i < n; ++i) {
            if ((size_t) s1[i] >= map1.size() || (size_t) s2[i] >= map2.size()) continue;  // missing
            size_t r = map1[(size_t) s1[i]], c = map2[(size_t) s2[i]], cell = r * m2 + c;
            double a = X[i * p + P.f1], b = X[i * p + P.f2];
            W[cell] += 1.0;
            S1[cell] += a;
            S2[cell] += b;
            // The scale is the largest pair output over the rows, not a coefficient, so the
            // tolerance is in the units of the prediction.
            scale = std::max(scale, std::fabs(P.coef1[cell] * a + P.coef2[cell] * b + P.intercept[cell]));
            reach1 = std::max(reach1, std::fabs(a));
            reach2 = std::max(reach2, std::fabs(b));
        }
        if (scale == 0.0) continue;
        const double stop = tolerance * scale;
        std::vector<double> rc(m1), rk(m1), cc(m2), ck(m2);
        for (size_t sweep = 0; sweep < max_sweeps; ++sweep) {
            double moved = 0.0;
            for (size_t r = 0; r < m1; ++r) {
                // The row's mean slope, and its mean over its rows less that slope at their mean.
                double s = 0.0, sc = 0.0, sx = 0.0, sv = 0.0;
                for (size_t c = 0; c < m2; ++c) {
                    size_t cell = r * m2 + c;
                    s += W[cell];
                    sc += W[cell] * P.coef1[cell];
                    sx += S1[cell];
                    // The cell sums S1 and S2 are enough to total a linear function over the
                    // cell's rows, so the sweeps never go back to X.
                    sv += P.coef1[cell] * S1[cell] + P.coef2[cell] * S2[cell] + P.intercept[cell] * W[cell];
                }
                rc[r] = rk[r] = 0.0;
                if (s == 0.0) continue;
                rc[r] = sc / s;
                // Two cells of one row each, slopes 1 and 3 at x1 = 2 and 4, other terms zero: the
                // mean slope is 2 and the offset (14 - 2 * 6) / 2 = 1. Slopes -1 and 1 with offset
                // -1 remain, giving -3 and 3, which average to zero.
                rk[r] = (sv - rc[r] * sx) / s;
                for (size_t c = 0; c < m2; ++c) {
                    // The cells change at once, unlike in purify, because the column pass has to
                    // see the row pass's result. That pass leaves coef1 alone, so the mean row
                    // slopes stay zero after the first sweep, apart from rounding, and later
                    // sweeps mainly settle offsets.
                    P.coef1[r * m2 + c] -= rc[r];
                    P.intercept[r * m2 + c] -= rk[r];
                }
                // Slope and offset changes are combined into a bound on how far the output can
                // move for a value within the largest magnitude seen, which makes them comparable
                // with stop.
                moved = std::max(moved, std::fabs(rc[r]) * reach1 + std::fabs(rk[r]));
            }
            for (size_t k = 0; k < A.coef.size(); ++k) {
                // rc and rk hold this sweep's change only, so the main effect has to take them in
                // every sweep, before the next one overwrites them.
                A.coef[k] += rc[map1[k]];
                A.intercept[k] += rk[map1[k]];
            }
            for (size_t c = 0; c < m2; ++c) {
                double s = 0.0, sc = 0.0, sx = 0.0, sv = 0.0;
                for (size_t r = 0; r < m1; ++r) {
                    size_t cell = r * m2 + c;
                    s += W[cell];
                    sc += W[cell] * P.coef2[cell];
                    sx += S2[cell];
                    sv += P.coef1[cell] * S1[cell] + P.coef2[cell] * S2[cell] + P.intercept[cell] * W[cell];
                }
                cc[c] = ck[c] = 0.0;
                if (s == 0.0) continue;
                cc[c] = sc / s;
                ck[c] = (sv - cc[c] * sx) / s;
                for (size_t r = 0; r < m1; ++r) {
                    P.coef2[r * m2 + c] -= cc[c];
                    P.intercept[r * m2 + c] -= ck[c];
                }
                moved = std::max(moved, std::fabs(cc[c]) * reach2 + std::fabs(ck[c]));
            }
            for (size_t k = 0; k < B.coef.size(); ++k) {
                B.coef[k] += cc[map2[k]];
                B.intercept[k] += ck[map2[k]];
            }
            if (moved <= stop) break;
        }
    }

    E.mains.clear();
    for (auto& [f, m] : mains) {
        const std::vector<int64_t>& s = steps[f];
        const size_t k = m.coef.size();
        double sum = 0.0, cnt = 0.0;
        for (size_t i = 0; i < n; ++i) {
            // Missing rows have no linear value and count neither in the sum nor in cnt; if none
            // remains, the main effect is left uncentred.
            if ((size_t) s[i] >= k) continue;
            double x = X[i * p + f];
            sum += m.coef[(size_t) s[i]] * x + m.intercept[(size_t) s[i]];
            cnt += 1.0;
        }
        if (cnt > 0) {
            double mu = sum / cnt;
            // Only the offsets move; subtracting the mean from them centres the effect without
            // touching its slopes.
            for (double& v : m.intercept) v -= mu;
            E.intercept += mu;
        }
        E.mains.push_back(std::move(m));
    }
}

void eval_linear_main(const double* edges, size_t n_edges, const double* coef, const double* intercept,
                      const BinRule& rule, const double* x, size_t n, size_t stride, double* out) {
    const size_t m = n_edges - 1;
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        if (std::isnan(v)) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        // The step is chosen from the value as the rule rounds it, while the slope below
        // multiplies the unrounded value.
        size_t k = step_of(edges + 1, m - 1, rule, v);
        out[i] = coef[k] * v + intercept[k];
    }
}

void eval_linear_pair(const double* edges1, size_t n1, const double* edges2, size_t n2, const double* coef1,
                      const double* coef2, const double* intercept, const BinRule& rule, const double* x1,
                      const double* x2, size_t n, size_t stride, double* out) {
    const size_t m1 = n1 - 1, m2 = n2 - 1;
    for (size_t i = 0; i < n; ++i) {
        double a = x1[i * stride], b = x2[i * stride];
        if (std::isnan(a) || std::isnan(b)) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        size_t cell = step_of(edges1 + 1, m1 - 1, rule, a) * m2 + step_of(edges2 + 1, m2 - 1, rule, b);
        out[i] = coef1[cell] * a + coef2[cell] * b + intercept[cell];
    }
}

// ---------------------------------------------------------------------------
// Node trees
// ---------------------------------------------------------------------------

bool walk_tree(const NodeTree& T, int64_t root, double weight, std::vector<PathLeaf>& out, std::string& error) {
    if (T.n_nodes == 0) return true;
    struct Item {
        int64_t node;
        std::vector<Bound> bounds;
        size_t depth;
    };
    std::vector<Item> stack;
    stack.push_back({root, {}, 0});
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        if (it.node < 0 || (size_t) it.node >= T.n_nodes) {
            error = "node " + std::to_string(it.node) + " is out of range for a tree of " + std::to_string(T.n_nodes) +
                    " nodes";
            return false;
        }
        // A path without repeats has a depth below n_nodes, so going deeper proves that some node
        // was visited twice. The check also ends the walk, which would not stop in a cycle.
        if (it.depth > T.n_nodes) {
            error = "the tree's children form a cycle";
            return false;
        }
        size_t node = (size_t) it.node;
        if (T.left[node] < 0 || T.right[node] < 0) {
            // A leaf that no value reaches (an empty interval that missing
            // values do not reach either) gets no record.
            if (std::any_of(it.bounds.begin(), it.bounds.end(),
                            [](const Bound& b) { return b.hi < b.lo && !b.nan_in; }))
                continue;
            PathLeaf leaf;
            leaf.bounds = std::move(it.bounds);
            leaf.value = T.value[node] * weight;
            out.push_back(std::move(leaf));
            continue;
        }
        int64_t f = T.feature[node];
        if (f < 0 || f > (int64_t) INT32_MAX) {
            error = "node " + std::to_string(node) + " splits on the invalid feature " + std::to_string(f);
            return false;
        }
        double t = T.threshold[node];
        // Without a default_left array, missing values go right at every split.
        bool nan_left = T.default_left && T.default_left[node];
        // left is built first and copies the bounds; only then may right take them over by move.
        // In the other order left would copy from a moved-from vector.
        Item left{T.left[node], it.bounds, it.depth + 1}, right{T.right[node], std::move(it.bounds), it.depth + 1};
        auto narrow = [f, t](Item& child, bool is_left, bool nan_goes) {
            auto b = std::find_if(child.bounds.begin(), child.bounds.end(),
                                  [f](const Bound& x) { return x.feature == (int32_t) f; });
            if (b == child.bounds.end()) {
                child.bounds.push_back(Bound{(int32_t) f, -kInf, kInf, true});
                // push_back may reallocate, so the iterator is taken afresh.
                b = child.bounds.end() - 1;
            }
            // Repeated splits on a feature tighten the same interval: going left at 5, left at 3
            // and right at 1 leaves 1 to 3. Contradictory splits give hi < lo, which the leaf test
            // above looks for.
            if (is_left)
                b->hi = std::min(b->hi, t);
            else
                b->lo = std::max(b->lo, t);
            // Missing values reach a node only if every split on the feature along the path sends
            // them this way, so the flag can be cleared but never set again.
            b->nan_in = b->nan_in && nan_goes;
        };
        narrow(left, true, nan_left);
        narrow(right, false, !nan_left);
        // Depth first, left before right.
        stack.push_back(std::move(right));
        stack.push_back(std::move(left));
    }
    return true;
}

// Returns 0 on success, or the feature count of the first leaf that needs more than two. All
// leaves are checked before any is added, so on refusal the table is untouched.
size_t add_leaves(const std::vector<PathLeaf>& leaves, LeafTable& table) {
    for (const PathLeaf& leaf : leaves)
        if (leaf.bounds.size() > 2) return leaf.bounds.size();
    for (const PathLeaf& leaf : leaves) {
        const auto& b = leaf.bounds;
        if (b.empty()) {
            // A tree that is a single leaf has no bounds; the negative features mark its value as
            // a constant.
            table.add(-1, 0, 0, 0, -1, 0, 0, 0, leaf.value);
        } else if (b.size() == 1) {
            table.add(b[0].feature, b[0].lo, b[0].hi, b[0].nan_in ? kNanIn : kNanOut, -1, 0, 0, 0, leaf.value);
        } else {
            table.add(b[0].feature, b[0].lo, b[0].hi, b[0].nan_in ? kNanIn : kNanOut, b[1].feature, b[1].lo, b[1].hi,
                      b[1].nan_in ? kNanIn : kNanOut, leaf.value);
        }
    }
    return 0;
}

namespace {

// Tests one side of a box directly, with the same rounding and the same closed end as the step
// search, so that a sum over boxes and a lookup in the grouped effects pick the same leaves.
inline bool holds(double lo, double hi, int8_t nan, const BinRule& rule, double x) {
    if (std::isnan(x)) return nan_inside(nan, hi);
    double a = as_rule(x, rule);
    // An open side holds the infinity on it, as the effects' first and last
    // steps do.
    return rule.right_include ? ((lo < a || lo == -kInf) && a <= hi) : (lo <= a && (a < hi || hi == kInf));
}

}  // namespace

// Adds up the leaves that contain x, at a cost that grows with the size of the table. x is indexed
// by feature number and must reach the largest one in use. A negative feature sets no condition,
// so constant leaves always count, but the intercept passed to group_leaves is not part of the
// result.
double box_sum(const LeafTable& L, const BinRule& rule, const double* x) {
    double total = 0.0;
    for (size_t i = 0; i < L.size(); ++i) {
        if (L.f1[i] >= 0 && !holds(L.lo1[i], L.hi1[i], L.nan1[i], rule, x[L.f1[i]])) continue;
        if (L.f2[i] >= 0 && !holds(L.lo2[i], L.hi2[i], L.nan2[i], rule, x[L.f2[i]])) continue;
        total += L.value[i];
    }
    return total;
}

}  // namespace velkor::core::fanova
