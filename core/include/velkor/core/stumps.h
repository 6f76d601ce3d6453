// Main effects of boosted depth-one trees (stumps).  A stump tests one feature:
// a value x goes to the left leaf when (float) x < threshold and to the right
// leaf otherwise; a missing value (NaN) goes to the left leaf when the stump's
// default direction is left.  Summed over the stumps of one feature this is a
// step function of x whose steps lie at the distinct thresholds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core {

struct StumpCurve {
    std::vector<float> thresholds;  // distinct thresholds, ascending
    std::vector<double> values;     // thresholds.size() + 1 step values: values[i] on [t[i-1], t[i])
    double missing = 0.0;           // the value at a missing x
};

// Sums the n stumps of one feature into its step function.
StumpCurve build_stump_curve(const float* thresholds, const double* left, const double* right,
                             const uint8_t* default_left, size_t n);

// out[i] = value of the step that holds x[i * stride] (compared in single
// precision, as the trees compare); `missing` for NaN and for values equal to
// `missing_marker` (pass NaN when only NaN marks a missing value).
void eval_stump_curve(const float* thresholds, size_t k, const double* values, double missing,
                      double missing_marker, const double* x, size_t n, size_t stride, double* out);

}  // namespace velkor::core
