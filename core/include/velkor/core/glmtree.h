// GLM trees: regression trees whose leaves hold weighted linear models.
//
// A node is split on one feature at one threshold (rows with x <= threshold go
// left).  The split is chosen in two stages: every feature is first screened
// on a coarse grid of quantile thresholds with the partial-linear criterion
// (the node's linear fit in all features, plus a separate line in the split
// feature on each side), then the best-screened features are searched on a
// finer quantile grid, either with the same criterion (`simplified`) or with a
// full linear fit in all features on each side.  Thresholds are quantiles of,
// and the screening runs on, a sample of the node's rows: all rows of a tree
// of at most 10,000 rows, else a seeded draw of 10,000 of them shared down the
// tree (a node left with fewer than 2,000 of them draws its own); the fine
// search runs on all of the node's rows.  The gain of a split is the
// drop of the weighted sum of squared residuals.  Every leaf then fits a
// weighted lasso on standardised features (plain least squares when the L1
// strength is 0).
//
// Sums over rows are taken over fixed blocks of rows and combined in block
// order, so a fit is the same at any number of worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::core {

struct GLMTreeSettings {
    long max_depth = 1;               // negative: no limit
    size_t min_samples_leaf = 1;      // rows on each side of a split, at least
    double min_impurity_decrease = 0; // gain / total weight of the tree's rows, at least
    size_t n_screen_grid = 1;         // thresholds per feature in screening
    size_t n_feature_search = 5;      // features searched after screening; 0: every feature
    size_t n_split_grid = 20;         // thresholds per feature in the fine search
    double reg_lambda = 0;            // L1 strength of the leaves (relative to the targets' spread)
    bool simplified = true;           // partial-linear criterion in the fine search too
    uint64_t seed = 0;                // draws the rows of large nodes that thresholds come from
    // Per feature, the caller's split points (ascending, distinct); an empty
    // list leaves the feature to the quantile grid.  Empty, or one per feature.
    std::vector<std::vector<double>> custom_splits;
};

struct GLMTreeNode {
    long parent = -1, left = -1, right = -1;  // node positions; -1: none
    long feature = -1;                        // split feature; -1 for a leaf
    long depth = 0;
    double threshold = 0;                     // rows with x[feature] <= threshold go left
    size_t n_samples = 0;
    double weight = 0;                        // sum of the node's sample weights
    double impurity = 0;                      // weighted mean squared residual of the node's least-squares fit
    double intercept = 0;                     // leaves: the constant of the linear model
    double low = 0, high = 0;                 // range of the targets of the node's rows
};

struct GLMTree {
    size_t n_features = 0;
    std::vector<GLMTreeNode> nodes;  // breadth first: children come after their parent
    std::vector<double> coef;        // nodes x n_features; zero for split nodes
};

// Grows a tree on the n x p row-major table X with targets z and weights w
// (finite, w >= 0 with a positive sum: the caller checks).
GLMTree fit_glm_tree(const double* X, size_t n, size_t p, const double* z, const double* w, const GLMTreeSettings& s);

// A fitted tree as flat arrays, one entry per node.
struct GLMTreeView {
    size_t n_nodes = 0, n_features = 0;
    const int64_t* feature = nullptr;  // -1 (any negative) for a leaf
    const double* threshold = nullptr;
    const int64_t* left = nullptr;
    const int64_t* right = nullptr;
    const double* coef = nullptr;      // n_nodes x n_features
    const double* intercept = nullptr;
    const double* low = nullptr;
    const double* high = nullptr;
};

// Empty when the view is a well-formed tree rooted at node 0 (every child of
// a split node lies after it and inside the table, every split feature is a
// column), else what is wrong.
std::string check_glm_tree(const GLMTreeView& t);

// out[i] = the prediction of row i of the n x n_features row-major table X;
// with `clip` each leaf's prediction is limited to [low, high].
void predict_glm_tree(const GLMTreeView& t, const double* X, size_t n, bool clip, double* out);

}  // namespace velkor::core
