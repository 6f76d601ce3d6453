// Functional-ANOVA decomposition of tree ensembles: leaf boxes grouped into
// main effects (one feature) and pairwise interactions (two features), the
// purification that moves each interaction's marginal means into the main
// effects and each main effect's mean into the intercept, and the evaluation
// of effects on rows.
//
// A leaf box constrains at most two features; on each it is an interval
// between two split points.  With `right_include` a box holds lo < x <= hi
// (trees that send x <= t to the left), otherwise lo <= x < hi (trees that
// send x < t to the left); an open side holds its infinity.  With `float32`
// a value is rounded to single precision before it meets the split points,
// which compare as stored (trees that hold single-precision split points, or
// that round their inputs: scikit-learn's, CatBoost's).  A missing value (NaN)
// of a feature lies in the box when the tree's default directions lead there
// (also in a box whose interval holds no number); where the model gives no
// default direction a missing value is taken as larger than every split point.
//
// An effect is a step function on the intervals between its feature's edges
// e[0] = -inf < e[1] < ... < e[m] = +inf, plus one more step for missing
// values.  An interaction is a grid of (m1 + 1) x (m2 + 1) steps, row-major,
// the last row and column holding the rows whose first or second feature is
// missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::core::fanova {

struct BinRule {
    bool right_include = true;
    bool float32 = false;
};

// ---------------------------------------------------------------------------
// Constant leaves
// ---------------------------------------------------------------------------

// Missing values of a feature in a leaf box: inside, outside, or as the
// largest value (no default direction known).
enum : int8_t { kNanOut = 0, kNanIn = 1, kNanAsLargest = -1 };

struct LeafTable {
    // f1 < f2 when both are set; -1 marks an unused slot.  A leaf with no
    // feature is a constant.
    std::vector<int32_t> f1, f2;
    std::vector<double> lo1, hi1, lo2, hi2;
    std::vector<int8_t> nan1, nan2;
    std::vector<double> value;

    size_t size() const { return value.size(); }
    void add(int32_t fa, double loa, double hia, int8_t nana, int32_t fb, double lob, double hib, int8_t nanb,
             double v);
};

struct MainEffect {
    int32_t feature = 0;
    std::vector<double> edges;   // m + 1 edges from -inf to +inf
    std::vector<double> values;  // m steps
    double missing = 0.0;
};

struct PairEffect {
    int32_t f1 = 0, f2 = 0;  // f1 < f2
    std::vector<double> edges1, edges2;
    std::vector<double> values;  // (m1 + 1) x (m2 + 1), row-major, last row / column: missing
};

struct Effects {
    std::vector<MainEffect> mains;  // ascending feature
    std::vector<PairEffect> pairs;  // ascending (f1, f2)
    double intercept = 0.0;
};

// Sums the leaves of every feature and of every pair of features into their
// step functions; constant leaves go to the intercept (added to `intercept`).
Effects group_leaves(const LeafTable& leaves, double intercept, const BinRule& rule);

// Purifies on the rows X (n x p, row-major): each interaction loses the mean
// of every row and of every column of its grid, weighted by the rows of X in
// its cells, to the main effects of its two features, sweep after sweep until
// the largest mean moved is at most `tolerance` times the interaction's
// largest absolute value (or `max_sweeps` sweeps); each main effect then loses
// its mean over the rows to the intercept.  A feature of an interaction
// without a main effect gets one.  The effects' sum is unchanged at every
// point.  Main effects' edges become the union of their features' edges.
void purify(Effects& effects, const double* X, size_t n, size_t p, const BinRule& rule, double tolerance,
            size_t max_sweeps = 1000);

// Step of every value: 0..m-1 for the intervals between the m + 1 edges, m
// for a missing value.
void locate(const double* edges, size_t n_edges, const BinRule& rule, const double* x, size_t n, size_t stride,
            int64_t* out);

// out[i] = the main effect at row i (x[i * stride]).
void eval_main(const double* edges, size_t n_edges, const double* values, double missing, const BinRule& rule,
               const double* x, size_t n, size_t stride, double* out);

// out[i] = the interaction at row i (x1[i * stride], x2[i * stride]).
void eval_pair(const double* edges1, size_t n1, const double* edges2, size_t n2, const double* values,
               const BinRule& rule, const double* x1, const double* x2, size_t n, size_t stride, double* out);

// Up to `k` distinct rows of 0..n-1 chosen with a fixed seed (all rows, in
// order, when n <= k), ascending.
std::vector<size_t> sample_rows(size_t n, size_t k, uint64_t seed = 0);

// ---------------------------------------------------------------------------
// Linear leaves
// ---------------------------------------------------------------------------

// A leaf whose value is a linear model of its box's one or two features:
// c1 x1 + c2 x2 + d.
struct LinearLeafTable {
    std::vector<int32_t> f1, f2;  // f1 < f2 when both are set
    std::vector<double> lo1, hi1, lo2, hi2;
    std::vector<double> c1, c2, d;
    size_t size() const { return d.size(); }
};

struct LinearMain {
    int32_t feature = 0;
    std::vector<double> edges;              // m + 1
    std::vector<double> coef, intercept;    // m
};

struct LinearPair {
    int32_t f1 = 0, f2 = 0;
    std::vector<double> edges1, edges2;          // m1 + 1, m2 + 1
    std::vector<double> coef1, coef2, intercept;  // m1 x m2, row-major
};

struct LinearEffects {
    std::vector<LinearMain> mains;
    std::vector<LinearPair> pairs;
    double intercept = 0.0;
};

// Sums the leaves into piecewise linear main effects and interaction grids:
// each interval (cell) holds the sums of the slopes and constants of the
// leaves that cover it.  Leaves without a feature go to the intercept.
LinearEffects group_linear_leaves(const LinearLeafTable& leaves, double intercept);

// The linear counterpart of `purify`: within every row interval of an
// interaction the mean slope on the first feature moves to that feature's
// main effect on the interval, together with the constant that takes the
// interaction's mean over the interval's rows to zero; then the same for the
// columns; sweeps repeat until what moves is at most `tolerance` times the
// interaction's largest absolute value at the rows.  Main effects are then
// centred on the rows.  The sum of the effects is unchanged at every point.
void purify_linear(LinearEffects& effects, const double* X, size_t n, size_t p, const BinRule& rule,
                   double tolerance, size_t max_sweeps = 1000);

void eval_linear_main(const double* edges, size_t n_edges, const double* coef, const double* intercept,
                      const BinRule& rule, const double* x, size_t n, size_t stride, double* out);

void eval_linear_pair(const double* edges1, size_t n1, const double* edges2, size_t n2, const double* coef1,
                      const double* coef2, const double* intercept, const BinRule& rule, const double* x1,
                      const double* x2, size_t n, size_t stride, double* out);

// ---------------------------------------------------------------------------
// Binary trees given as node arrays
// ---------------------------------------------------------------------------

// One tree: children -1 (any negative) at leaves; a node sends x to the left
// when x <= t (`right_include`) or x < t; `default_left` (optional, nonzero =
// left, per node) sends a missing value; without it a missing value goes
// right.
struct NodeTree {
    const int64_t* left = nullptr;
    const int64_t* right = nullptr;
    const int64_t* feature = nullptr;
    const double* threshold = nullptr;
    const uint8_t* default_left = nullptr;
    const double* value = nullptr;  // per node; only leaves' values are read
    size_t n_nodes = 0;
};

// The box of a leaf on one feature: lo < x <= hi (or lo <= x < hi), missing
// values inside or not.
struct Bound {
    int32_t feature = 0;
    double lo = 0.0, hi = 0.0;
    bool nan_in = true;
};

struct PathLeaf {
    std::vector<Bound> bounds;  // features in the order the path first tests them
    double value = 0.0;         // the leaf's value times the tree's weight
};

// Every leaf below `root` that some value reaches (a number, or a missing
// value by the default directions), in depth-first order (left before right).
// Returns false (with `error`) for a child or feature out of range, or a
// path longer than the tree has nodes (a cycle).
bool walk_tree(const NodeTree& tree, int64_t root, double weight, std::vector<PathLeaf>& out, std::string& error);

// Adds the leaves to the table.  Returns 0, or the number of features of the
// first leaf whose box constrains more than two (nothing is added then).
size_t add_leaves(const std::vector<PathLeaf>& leaves, LeafTable& table);

// Sum of the values of the leaves whose boxes hold the row x (p values).
double box_sum(const LeafTable& leaves, const BinRule& rule, const double* x);

}  // namespace velkor::core::fanova
