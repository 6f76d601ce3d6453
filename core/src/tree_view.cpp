/*
 * Helps to lay out a binary tree stored as child index arrays with node 0 as root. tree_depths
 * checks the structure and fills the depths and parents that display_depth and root_path work
 * from, so it should succeed first. unit_scale is separate and maps values to [0, 1].
 */
#include <velkor/core/tree_view.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velkor::core {

bool tree_depths(const int64_t* left, const int64_t* right, size_t n, int64_t* depth, int64_t* parent) {
    if (n == 0) return false;
    std::fill(depth, depth + n, int64_t(-1));
    std::fill(parent, parent + n, int64_t(-1));
    std::vector<int64_t> stack{0};
    depth[0] = 0;
    size_t reached = 1;
    while (!stack.empty()) {
        int64_t k = stack.back();
        stack.pop_back();
        int64_t l = left[k], r = right[k];
        // A node has two children or none; a negative index means no child.
        if ((l < 0) != (r < 0)) return false;
        if (l < 0) continue;
        for (int64_t c : {l, r}) {
            // Refusing a child that already has a depth means no node is pushed twice, so cycles
            // and shared children end the walk.
            if ((size_t) c >= n || c == 0 || depth[c] >= 0) return false;
            depth[c] = depth[k] + 1;
            parent[c] = k;
            ++reached;
            stack.push_back(c);
        }
    }
    // Nodes not reachable from the root also make the tree invalid.
    return reached == n;
}

int64_t display_depth(const int64_t* depth, size_t n, size_t budget, int64_t cap) {
    int64_t deepest = 0;
    for (size_t i = 0; i < n; ++i) deepest = std::max(deepest, depth[i]);
    std::vector<size_t> per_level((size_t) deepest + 1, 0);
    for (size_t i = 0; i < n; ++i)
        if (depth[i] >= 0) ++per_level[(size_t) depth[i]];
    int64_t best = 0;
    size_t total = 0;
    for (int64_t d = 0; d <= std::min(deepest, cap); ++d) {
        total += per_level[(size_t) d];
        // Level sizes 1, 2, 4, 8 with a budget of 10 give depth 2, as 7 nodes fit and 15 do not.
        // Depth 0 is the least returned.
        if (total > budget) break;
        best = d;
    }
    return best;
}

size_t root_path(const int64_t* parent, size_t n, int64_t node, int64_t* out) {
    if (node < 0 || (size_t) node >= n) return 0;
    size_t len = 0;
    // The len < n test keeps the walk within n entries of out even if parent loops.
    for (int64_t k = node; k >= 0 && len < n; k = parent[k]) out[len++] = k;
    std::reverse(out, out + len);
    return len;
}

void unit_scale(const double* v, size_t n, double* out) {
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(v[i])) {
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
        }
    const double span = hi - lo;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i]))
            out[i] = NAN;
        else
            out[i] = span > 0 ? (v[i] - lo) / span : 0.5;
    }
}

}  // namespace velkor::core
