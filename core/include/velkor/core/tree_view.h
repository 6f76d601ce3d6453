// Structure of a fitted binary decision tree held as child arrays (node 0 is
// the root, -1 marks a missing child, as scikit-learn stores its trees), for
// drawing the tree and following one sample's path through it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core {

// Depth and parent of every node (the root has depth 0 and parent -1).
// Returns false, leaving the outputs unspecified, when the arrays do not form
// one binary tree rooted at node 0: a child out of range, a node with exactly
// one child, a node reached twice, or a node not reached from the root.
bool tree_depths(const int64_t* left, const int64_t* right, size_t n, int64_t* depth, int64_t* parent);

// The deepest level d, 0 <= d <= cap, such that the nodes of depth <= d number
// at most `budget` (0 when even the root and its children exceed it).
int64_t display_depth(const int64_t* depth, size_t n, size_t budget, int64_t cap);

// The nodes from the root down to `node`, root first, written to out (room
// for depth[node] + 1 entries, at most n); returns their number, 0 when
// `node` is out of range.
size_t root_path(const int64_t* parent, size_t n, int64_t node, int64_t* out);

// out[i] = (v[i] - lo) / (hi - lo) over the finite values' range [lo, hi];
// 0.5 when that range is a single value, NaN for values that are not finite.
void unit_scale(const double* v, size_t n, double* out);

}  // namespace velkor::core
