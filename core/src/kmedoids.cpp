/*
 * Clusters n rows around k of the rows themselves, working only from a dense n by n distance
 * matrix stored row by row. One function builds such a matrix from per-tree leaf ids; the two
 * clusterers take any matrix of that layout and read it without changing it. Both pick starting
 * medoids one at a time, then alternate between refreshing each row's nearest medoid and improving
 * the medoids, until nothing improves or max_iter is reached. Labels are positions in the medoid
 * list, not row numbers.
 */
#include "velkor/core/kmedoids.h"

#include "velkor/core/parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace velkor::core::kmedoids {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows per piece of work of the pairwise loops.
constexpr size_t kRowsPerPiece = 64;

// Entry j of each vector belongs to row j. With a single medoid d2 stays infinite, so a minimum
// taken against it yields the other operand.
struct Nearest {
    std::vector<double> d1, d2;
    std::vector<int32_t> near;
};

// Every row's nearest and second-nearest medoid distance, and the position of
// its nearest medoid (ties: the earlier medoid).
Nearest nearest_of(const double* d, size_t n, const std::vector<int64_t>& medoids) {
    Nearest r{std::vector<double>(n, kInf), std::vector<double>(n, kInf), std::vector<int32_t>(n, 0)};
    for (size_t m = 0; m < medoids.size(); ++m) {
        const double* row = d + (size_t) medoids[m] * n;
        for (size_t j = 0; j < n; ++j) {
            const double v = row[j];
            // The strict test keeps the earlier medoid on a tie: with distances 0.4 and 0.4, the
            // second fails here and lands in d2, giving d1 = d2 = 0.4.
            if (v < r.d1[j]) {
                r.d2[j] = r.d1[j];
                r.d1[j] = v;
                r.near[j] = (int32_t) m;
            } else if (v < r.d2[j]) {
                r.d2[j] = v;
            }
        }
    }
    return r;
}

double total(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

// A candidate of -1 means no swap found yet. The candidate is a row number, while medoid is a
// position in the medoid list.
struct Swap {
    double delta = 0;
    int64_t candidate = -1;
    int32_t medoid = -1;
};

// Ties on delta fall to the lower row and then the lower medoid position, so the winner doesn't
// depend on the order in which swaps are compared.
bool better(const Swap& a, const Swap& b) {
    if (a.candidate < 0) return false;
    if (b.candidate < 0) return true;
    if (a.delta != b.delta) return a.delta < b.delta;
    if (a.candidate != b.candidate) return a.candidate < b.candidate;
    return a.medoid < b.medoid;
}

}  // namespace

// Distance is the share of trees in which two rows land in different leaves: with 4 trees and 3
// matches, 1 - 3 * 0.25 = 0.25. The ids of one row are contiguous, trees per row. With no trees
// every distance is 0.
void forest_distance(const int64_t* leaves, size_t n, size_t trees, double* d) {
    const Blocks blocks(n, kRowsPerPiece);
    const double scale = trees ? 1.0 / (double) trees : 0.0;
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t) {
        for (size_t i = b0; i < b1; ++i) {
            const int64_t* a = leaves + i * trees;
            d[i * n + i] = 0.0;
            for (size_t j = i + 1; j < n; ++j) {
                const int64_t* b = leaves + j * trees;
                size_t same = 0;
                for (size_t t = 0; t < trees; ++t) same += a[t] == b[t];
                d[i * n + j] = trees ? 1.0 - (double) same * scale : 0.0;
            }
        }
    });
    // Mirrors the upper triangle into the lower one. It has to follow the first pass, since column
    // j reads entries written by other blocks.
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t) {
        for (size_t j = b0; j < b1; ++j)
            for (size_t i = 0; i < j; ++i) d[j * n + i] = d[i * n + j];
    });
}

Clustering pam(const double* d, size_t n, size_t k, size_t max_iter) {
    Clustering out;
    if (n == 0 || k == 0) return out;
    // Capping k at n guarantees that the loop below finds an unused row each time.
    k = std::min(k, n);
    std::vector<char> is_medoid(n, 0);

    // BUILD: the row of least total distance, then, one at a time, the row
    // that lowers the total distance most.
    {
        std::vector<double> sums(n, 0.0);
        const Blocks blocks(n, kRowsPerPiece);
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t) {
            for (size_t i = b0; i < b1; ++i) {
                double s = 0;
                for (size_t j = 0; j < n; ++j) s += d[i * n + j];
                sums[i] = s;
            }
        });
        size_t first = 0;
        for (size_t i = 1; i < n; ++i)
            if (sums[i] < sums[first]) first = i;
        out.medoids.push_back((int64_t) first);
        is_medoid[first] = 1;
        // Distance from each row to its nearest medoid so far, starting as the first medoid's
        // matrix row.
        std::vector<double> d1(d + first * n, d + first * n + n);
        std::vector<double> gain(n);
        while (out.medoids.size() < k) {
            parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t) {
                for (size_t c = b0; c < b1; ++c) {
                    if (is_medoid[c]) {
                        gain[c] = -1.0;
                        continue;
                    }
                    double g = 0;
                    // Only rows that would move closer count: with d1 = 0.5, a candidate at 0.2
                    // gains 0.3 and one at 0.7 gains nothing.
                    for (size_t j = 0; j < n; ++j) g += std::max(d1[j] - d[c * n + j], 0.0);
                    gain[c] = g;
                }
            });
            size_t best = n;
            for (size_t c = 0; c < n; ++c)
                if (!is_medoid[c] && (best == n || gain[c] > gain[best])) best = c;
            out.medoids.push_back((int64_t) best);
            is_medoid[best] = 1;
            for (size_t j = 0; j < n; ++j) d1[j] = std::min(d1[j], d[best * n + j]);
        }
    }

    // SWAP: the change of cost of replacing medoid m by row c is
    //   sum_o min(d(o,c) - D1(o), 0)
    //   + sum_{o nearest to m} [min(d(o,c), D2(o)) - D1(o) - min(d(o,c) - D1(o), 0)].
    Nearest nr = nearest_of(d, n, out.medoids);
    double cost = total(nr.d1);
    const Blocks blocks(n, kRowsPerPiece);
    // One slot per block, so the blocks share no result while they run; the slots are merged
    // afterwards.
    std::vector<Swap> best_of(blocks.count());
    for (out.iterations = 0; out.iterations < max_iter; ++out.iterations) {
        parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
            Swap best;
            std::vector<double> per(k);
            for (size_t c = b0; c < b1; ++c) {
                if (is_medoid[c]) continue;
                const double* row = d + c * n;
                double shared = 0;
                std::fill(per.begin(), per.end(), 0.0);
                for (size_t o = 0; o < n; ++o) {
                    const double doc = row[o], d1 = nr.d1[o];
                    const double join = std::min(doc - d1, 0.0);
                    shared += join;
                    // Corrects the shared term for the case where o loses its own medoid. With D1
                    // = 0.2, D2 = 0.5 and d(o,c) = 0.3, join is 0 and the correction is 0.1; with
                    // d(o,c) = 0.1, join is -0.1 and the correction is 0. One pass over the rows
                    // thus prices c against all k medoids.
                    per[(size_t) nr.near[o]] += std::min(doc, nr.d2[o]) - d1 - join;
                }
                for (size_t m = 0; m < k; ++m) {
                    Swap s{shared + per[m], (int64_t) c, (int32_t) m};
                    if (better(s, best)) best = s;
                }
            }
            best_of[b] = best;
        });
        Swap best;
        for (const Swap& s : best_of)
            if (better(s, best)) best = s;
        // The gain must exceed a tolerance relative to the cost, so rounding noise can't keep
        // swaps going: at cost 50 the threshold is 5e-11. When k equals n there is no candidate
        // and the loop ends at once.
        if (best.candidate < 0 || !(best.delta < -1e-12 * std::max(1.0, cost))) break;
        // The outgoing row's flag is cleared before its slot is overwritten, as the slot is the
        // only record of which row it was.
        is_medoid[(size_t) out.medoids[(size_t) best.medoid]] = 0;
        out.medoids[(size_t) best.medoid] = best.candidate;
        is_medoid[(size_t) best.candidate] = 1;
        nr = nearest_of(d, n, out.medoids);
        cost = total(nr.d1);
    }
    out.labels = nr.near;
    out.cost = cost;
    return out;
}

// The seed drives only the choice of starting medoids; the refinement after it draws no random
// numbers.
Clustering alternate(const double* d, size_t n, size_t k, uint64_t seed, size_t max_iter) {
    Clustering out;
    if (n == 0 || k == 0) return out;
    k = std::min(k, n);
    std::mt19937_64 rng(seed);
    std::vector<char> chosen(n, 0);

    // k-medoids++: each next medoid drawn with probability proportional to
    // the squared distance to the nearest medoid so far.
    size_t first = (size_t) (rng() % n);
    out.medoids.push_back((int64_t) first);
    chosen[first] = 1;
    std::vector<double> d1(d + first * n, d + first * n + n);
    while (out.medoids.size() < k) {
        double sum = 0;
        for (size_t j = 0; j < n; ++j)
            if (!chosen[j]) sum += d1[j] * d1[j];
        size_t pick = n;
        // A zero sum means every row left coincides with a medoid, so there are no weights to draw
        // by and the first unchosen row is taken.
        if (sum > 0) {
            double u = std::uniform_real_distribution<double>(0.0, sum)(rng);
            for (size_t j = 0; j < n; ++j) {
                if (chosen[j]) continue;
                u -= d1[j] * d1[j];
                // Set before the test, so if rounding leaves u at or above 0 to the end, the last
                // unchosen row is used. With d1 of 1 and 2 the weights are 1 and 4; a draw of 3
                // passes the first (2 left) and stops at the second.
                pick = j;
                if (u < 0) break;
            }
        } else {
            for (size_t j = 0; j < n && pick == n; ++j)
                if (!chosen[j]) pick = j;
        }
        out.medoids.push_back((int64_t) pick);
        chosen[pick] = 1;
        for (size_t j = 0; j < n; ++j) d1[j] = std::min(d1[j], d[pick * n + j]);
    }

    Nearest nr = nearest_of(d, n, out.medoids);
    for (out.iterations = 0; out.iterations < max_iter; ++out.iterations) {
        // Each cluster's medoid moves to its row of least total distance to the cluster.
        std::vector<std::vector<size_t>> members(k);
        for (size_t j = 0; j < n; ++j) members[(size_t) nr.near[j]].push_back(j);
        std::vector<int64_t> next(k);
        parallel_for(k, [&](size_t m) {
            const std::vector<size_t>& rows = members[m];
            // An empty cluster, possible when two medoids coincide and ties go to the earlier one,
            // keeps its current medoid.
            int64_t best = out.medoids[m];
            double best_sum = kInf;
            for (size_t i : rows) {
                double s = 0;
                for (size_t j : rows) s += d[i * n + j];
                if (s < best_sum || (s == best_sum && (int64_t) i < best)) {
                    best_sum = s;
                    best = (int64_t) i;
                }
            }
            // Written to a separate list, leaving the current medoids intact for the comparison
            // below.
            next[m] = best;
        });
        if (next == out.medoids) break;
        out.medoids = next;
        // Refreshed after each move, so labels and cost match the final medoids even when max_iter
        // ends the loop.
        nr = nearest_of(d, n, out.medoids);
    }
    out.labels = nr.near;
    out.cost = total(nr.d1);
    return out;
}

}  // namespace velkor::core::kmedoids
