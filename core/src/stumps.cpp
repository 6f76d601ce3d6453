#include <velkor/core/stumps.h>

#include <algorithm>
#include <cmath>

namespace velkor::core {

StumpCurve build_stump_curve(const float* thresholds, const double* left, const double* right,
                             const uint8_t* default_left, size_t n) {
    StumpCurve curve;
    curve.thresholds.assign(thresholds, thresholds + n);
    std::sort(curve.thresholds.begin(), curve.thresholds.end());
    curve.thresholds.erase(std::unique(curve.thresholds.begin(), curve.thresholds.end()), curve.thresholds.end());
    const size_t k = curve.thresholds.size();

    // Step i holds t[i-1] <= x < t[i]: every stump whose threshold rank is
    // below i sends x right, every other stump sends it left.
    std::vector<double> left_at(k, 0.0), right_at(k, 0.0);
    for (size_t s = 0; s < n; ++s) {
        size_t r = (size_t) (std::lower_bound(curve.thresholds.begin(), curve.thresholds.end(), thresholds[s]) -
                             curve.thresholds.begin());
        left_at[r] += left[s];
        right_at[r] += right[s];
        curve.missing += default_left[s] ? left[s] : right[s];
    }
    // values[i] = (left leaves of ranks >= i) + (right leaves of ranks < i)
    curve.values.assign(k + 1, 0.0);
    double suffix_left = 0.0;
    for (size_t i = k; i-- > 0;) {
        suffix_left += left_at[i];
        curve.values[i] = suffix_left;
    }
    double prefix_right = 0.0;
    for (size_t i = 1; i <= k; ++i) {
        prefix_right += right_at[i - 1];
        curve.values[i] += prefix_right;
    }
    return curve;
}

void eval_stump_curve(const float* thresholds, size_t k, const double* values, double missing,
                      double missing_marker, const double* x, size_t n, size_t stride, double* out) {
    const float marker = (float) missing_marker;  // NaN equals nothing
    for (size_t i = 0; i < n; ++i) {
        const double v = x[i * stride];
        const float f = (float) v;
        if (std::isnan(v) || f == marker) {
            out[i] = missing;
            continue;
        }
        out[i] = values[std::upper_bound(thresholds, thresholds + k, f) - thresholds];
    }
}

}  // namespace velkor::core
