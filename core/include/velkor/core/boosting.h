// Per-round arithmetic of boosting: running scores, the logistic link and
// the Newton step of the log loss.  Plain loops over one call's arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::core {

// acc[i] += factor * add[i]
void add_scaled(double* acc, const double* add, size_t n, double factor);

// out[i] = src[index[i]]; false when an index lies outside [0, n_src).
bool gather(const double* src, size_t n_src, const int64_t* index, size_t n, double* out);

// proba[i] = 1 / (1 + exp(-s)), s = score[i] clipped to [-bound, bound].
void clipped_logistic(const double* score, size_t n, double bound, double* proba);

// One Newton step of the log loss at the probabilities p: the targets
// z[i] = 1 / p[i] for a non-zero label, -1 / (1 - p[i]) for label 0, clipped
// to [-bound, bound], and the weights sw[i] = w[i] * p[i] * (1 - p[i])
// divided by their sum, raised to at least `floor`.
void log_loss_newton(const double* label, const double* p, const double* w, size_t n, double bound, double floor,
                     double* z, double* sw);

// Class probabilities of decision values: out[2i] = 1 / (1 + e^d),
// out[2i + 1] = 1 / (1 + e^-d), computed without overflow.
void binary_probabilities(const double* d, size_t n, double* out);

}  // namespace velkor::core
