// Per-feature contributions of a linear model whose categorical features are
// one-hot encoded with a reference category (the first category's column is
// always zero).  Each routine adds one feature's contribution to `out`, row by
// row, reading the feature's column with a stride (a column of a row-major
// table has stride = number of columns).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core {

// out[i] += coef * x[i * stride]
void add_numeric_effect(const double* x, size_t n, size_t stride, double coef, double* out);

// A row whose value equals cats[c] adds coefs[c]; c == 0 (the reference
// category) and values that are none of the k categories add nothing.  The
// categories may come in any order; a NaN category matches NaN values.
void add_categorical_effect(const double* x, size_t n, size_t stride, const double* cats, size_t k,
                            const double* coefs, double* out);

// The same from category codes already looked up: codes[i] in [-1, k), -1 for
// a value that is no category.
void add_coded_effect(const int64_t* codes, size_t n, const double* coefs, size_t k, double* out);

// Arithmetic mean of x[0..n) (NaN when n is 0 or a value is NaN).
double mean(const double* x, size_t n);

}  // namespace velkor::core
