// Local linear surrogates of a model around one sample (LIME): perturbed
// copies of the sample, their proximity weights, and the weighted linear fit
// of the model's scores on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core {

// Mean and population standard deviation of the finite values of x[0..n)
// (NaN for both without finite values).
void finite_moments(const double* x, size_t n, double& mean, double& sd);

// Share of the rows in each of the k categories (codes in 0..k-1; other codes
// are not counted), accumulated: out[c] = share of codes <= c; out[k-1] = 1.
std::vector<double> cumulative_shares(const int64_t* codes, size_t n, size_t k);

// Numerical columns of n perturbed samples: out[r][j] = x0[j] + scale[j] *
// eps[r][j] (row-major n x q); row 0 is the sample itself.
void perturb_numeric(size_t n, const double* x0, const double* scale, size_t q, const double* eps, double* out);

// Categorical columns: every column j draws its category code from the
// uniform u[r][j] against the cumulative frequencies cum[offset[j] ..
// offset[j+1]) (ascending, last 1); row 0 keeps the sample's codes x0.
void perturb_categorical(size_t n, const int64_t* x0, const double* cum, const size_t* offset, size_t q,
                         const double* u, int64_t* out);

// Design and proximity of the perturbed samples.  Design row r: the numerical
// values, then for every categorical column 1 when the code equals the
// sample's code, else 0.  The squared distance to the sample adds eps^2 of
// every numerical column with a positive scale and 1 per differing category;
// the weight is sqrt(exp(-d^2 / width^2)).
void surrogate_design(size_t n, const double* num, const double* eps, const double* scale, size_t q_num,
                      const int64_t* codes, const int64_t* x0_codes, size_t q_cat, double width, double* design,
                      double* weight);

// Rows of the perturbed samples in the table's layout (n x p, row-major):
// numerical column num_cols[j] takes num[r][j], categorical column
// cat_cols[j] the value levels[offset[j] + code] of its code.
void fill_surrogate_rows(size_t n, size_t p, const size_t* num_cols, const double* num, size_t q_num,
                         const size_t* cat_cols, const int64_t* codes, size_t q_cat, const double* levels,
                         const size_t* offset, double* out);

struct LinearFit {
    double intercept = 0.0;
    std::vector<double> coef;  // one per design column; 0 for a column without weighted variance
    double r2 = 0.0;           // weighted coefficient of determination of the fit
};

// Weighted least squares of y on the n x q design with an intercept
// (standardised columns, a ridge of 1e-10 times their count for stability).
LinearFit weighted_linear_fit(const double* design, size_t n, size_t q, const double* y, const double* w);

}  // namespace velkor::core
