// Transforms of class probabilities: log-odds and clipped logarithms.
#pragma once

#include <cstddef>

namespace velkor::core {

// out[i] = ln(q / (1 - q)) with q = p[i] clipped to [lo, hi]; NaN stays NaN.
// `out` may alias `p`.
void clipped_log_odds(const double* p, size_t n, double lo, double hi, double* out);

// out[i] = ln(q) with q = p[i] clipped to [lo, hi]; NaN stays NaN.
void clipped_log(const double* p, size_t n, double lo, double hi, double* out);

}  // namespace velkor::core
