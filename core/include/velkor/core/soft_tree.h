// Soft depth-one trees with linear leaves and the B-spline bases that the
// decomposition of such trees fits to their pairwise parts.
//
// A soft tree splits feature s at threshold t with temperature T: a row
// belongs to the right leaf with gate sigma((x_s - t) / T) and to the left
// leaf with 1 - sigma((x_s - t) / T); each leaf is a linear model of all
// features.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core {

// The logistic function, stable for large |z|.
double logistic(double z);

// B-spline design matrix of degree `degree` over the knot vector `knots`
// (m non-decreasing values) at the n values x[i * stride]: out is n x k,
// row-major, k = m - degree - 1.  Values outside the knots' range are
// evaluated at the nearer end (the curve is continued as a constant); the
// last knot belongs to the last non-empty interval.  When all knots are
// equal (a feature with one value) the first column is 1 and the others 0,
// so the curve is a constant.  A NaN value gives a row of NaN.
void bspline_basis(const double* x, size_t n, size_t stride, const double* knots, size_t m, int degree, double* out);

// One pairwise share of the leaves of one split feature (rows X, n x p):
//   out[i] = C_a / d[0] * x_a + C_b / d[1] * x_b + B / d[2],
// C = sum over leaves of gate * coef (leaves x p, row-major), B = sum over
// leaves of gate * intercept.  A leaf with lower = -inf has the left gate on
// its upper bound, otherwise the right gate on its lower bound.
void soft_tree_pair(const double* X, size_t n, size_t p, size_t a, size_t b, size_t s, const double* lower,
                    const double* upper, const double* coef, const double* intercept, size_t leaves, double temperature,
                    const double* d, double* out);

// The network of T soft trees: out[i] = sum_t out_w[t] * (gL (w_{2t} . x + b_{2t}) + gR (w_{2t+1} . x + b_{2t+1})),
// w is p x 2T (row-major, column 2t + side is a leaf's coefficients).
void soft_tree_forward(const double* X, size_t n, size_t p, const double* w, const double* b, const double* threshold,
                       const int64_t* feature, const double* out_w, size_t T, double temperature, double* out);

}  // namespace velkor::core
