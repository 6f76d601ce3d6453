#include <velkor/core/probability.h>

#include <cmath>

namespace velkor::core {

namespace {

// NaN compares false both ways and so passes through unchanged.
inline double clip(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

void clipped_log_odds(const double* p, size_t n, double lo, double hi, double* out) {
    for (size_t i = 0; i < n; ++i) {
        double q = clip(p[i], lo, hi);
        out[i] = std::log(q / (1.0 - q));
    }
}

void clipped_log(const double* p, size_t n, double lo, double hi, double* out) {
    for (size_t i = 0; i < n; ++i) out[i] = std::log(clip(p[i], lo, hi));
}

}  // namespace velkor::core
