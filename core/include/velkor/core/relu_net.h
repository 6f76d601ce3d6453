// Fully connected ReLU networks: the forward pass and the local linear model
// that the network is at each input.  Every hidden unit is max(0, w x + b),
// the output unit is linear, so for one input the active units (its
// activation pattern) make the network an affine function of the input:
// f(z) = coef . z + intercept for every z with the same pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::core {

struct ReluNet {
    // sizes[0] inputs, sizes[1..L-1] hidden units, sizes[L] = 1 output.
    std::vector<size_t> sizes;
    // weights[l]: sizes[l + 1] x sizes[l], row-major (out x in); biases[l]: sizes[l + 1].
    std::vector<const double*> weights, biases;
};

// Output of every row of X (n x sizes[0]).
void relu_forward(const ReluNet& net, const double* X, size_t n, double* out);

// Local linear model of every row: coef (n x sizes[0]), intercept (n), and
// the id of the row's activation pattern (0, 1, ... in order of first
// appearance).  Returns the number of distinct patterns.
size_t relu_local_linear(const ReluNet& net, const double* X, size_t n, double* coef, double* intercept,
                         int64_t* pattern);

}  // namespace velkor::core
