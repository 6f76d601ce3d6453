// velkor core: randomized (conditional) independence tests on random Fourier
// features of a Gaussian kernel.
//
// Matrices are row-major (n rows of d values).  The random draws of a feature
// map come from the caller (the array library's seeded generator): `normal`
// holds k x d standard normal values, `uniform` k values in [0, 1).
//
// A test of a candidate column x against the target y given the columns z
// splits into the target side, which depends only on y and z and is shared by
// every candidate tested against the same conditioning set, and the candidate
// side.  The target side keeps the standardised features of z and of the
// joined (y, z), the regression of the features on those of z and the
// residuals of y's features; a candidate then costs one feature map of x and
// a few covariance blocks.
#pragma once

#include <cstddef>
#include <vector>

namespace velkor::core::rcit {

// Rows of a data matrix used for the kernel bandwidths.
constexpr size_t kBandwidthRows = 500;

// Population variance of x[0..n): exactly 0 when every value is the same, NaN
// when a value is not finite (or n is 0).
double variance(const double* x, size_t n);

// (x - column mean) / column deviation (population form) for the columns of
// x (n x d) into out; a column whose deviation is 0 (constant) becomes 0, a
// column holding a missing or infinite value becomes NaN.
void normalize(const double* x, size_t n, size_t d, double* out);

// Median of the Euclidean distances between the pairs of different rows
// among the first min(n, kBandwidthRows) rows of x (n x d); NaN without a pair.
double median_pair_distance(const double* x, size_t n, size_t d);

// sqrt(2) * cos(x . w^T + b) into out (n x k), with w = normal / sigma
// (k x d) and b = 2 pi * uniform; a sigma of 0 is taken as 1.
void fourier_features(const double* x, size_t n, size_t d, const double* normal, const double* uniform, size_t k,
                      double sigma, double* out);

// Columns of z (n x d) usable for conditioning: finite, with a positive
// population deviation.
std::vector<size_t> usable_columns(const double* z, size_t n, size_t d);

struct Draws {
    const double* normal = nullptr;   // k x d
    const double* uniform = nullptr;  // k
};

// The target side of the tests against one conditioning set.
struct Target {
    size_t n = 0;
    size_t k2 = 0;            // features of x and of the joined (y, z)
    size_t kz = 0;            // features of z (0: unconditional test)
    bool degenerate = false;  // y has no positive variance: every test gives (1, 0)
    std::vector<double> fy;       // n x k2, the target's features, centred by their means
    std::vector<double> res_y;    // n x k2, residuals of the target's features
    std::vector<double> fz;       // n x kz, the conditioning features, centred by their means
    std::vector<double> z_i_czz;  // n x kz, standardised conditioning features times the inverse covariance
    std::vector<double> iczz_czy; // kz x k2
};

// Unconditional target: y alone (n values), k2 features from `dy` (k2 x 1).
Target make_target(const double* y, size_t n, size_t k2, Draws dy);

// Conditional target: y (n values) joined with the usable conditioning
// columns z (n x d, d >= 1): k2 features of the joined matrix from `dy`
// (k2 x (1 + d)), kz features of z from `dz` (kz x d).
Target make_target(const double* y, size_t n, const double* z, size_t d, size_t k2, size_t kz, Draws dy, Draws dz);

// The outcome of one test before its p-value: `early` when x or y has no
// positive variance (the test's answer is then (1, 0)); otherwise the
// statistic and the positive eigenvalues of the null distribution's
// covariance, in descending order.
struct Outcome {
    bool early = false;
    double stat = 0.0;
    std::vector<double> weights;
};

// Tests the column x (n values, read with the given stride) against the
// target; `dx` holds k2 x 1 draws.
Outcome test(const Target& t, const double* x, size_t stride, Draws dx);

// test() of the columns cols[0..m) of X (row-major, `stride` values a row)
// into out[0..m), the columns spread over the call's workers (parallel.h);
// each column's outcome is the one test() gives alone.
void test_columns(const Target& t, const double* X, size_t stride, const size_t* cols, size_t m, Draws dx,
                  Outcome* out);

}  // namespace velkor::core::rcit
