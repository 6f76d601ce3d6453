/*
 * Evaluates a fully connected ReLU network row by row and recovers, for each row, the linear
 * function the network equals around it. Both public functions run the same forward pass; the
 * second then reads the stored activations twice, once to number the row's on/off pattern and once
 * to carry the gradient back. Rows with one pattern therefore share their coefficients.
 */
#include <velkor/core/relu_net.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace velkor::core {

namespace {

// Activations of one row through every layer; `act[l]` holds layer l's
// outputs (l = 0 the input).  Returns the output.
double forward_row(const ReluNet& net, const double* x, std::vector<std::vector<double>>& act) {
    const size_t L = net.weights.size();
    act.resize(L + 1);
    act[0].assign(x, x + net.sizes[0]);
    for (size_t l = 0; l < L; ++l) {
        const size_t in = net.sizes[l], out = net.sizes[l + 1];
        act[l + 1].assign(out, 0.0);
        // Row-major by receiving unit: the weight from input k to unit j is W[j * in + k].
        const double* W = net.weights[l];
        for (size_t j = 0; j < out; ++j) {
            double s = net.biases[l][j];
            const double* w = W + j * in;
            for (size_t k = 0; k < in; ++k) s += w[k] * act[l][k];
            // Hidden layers clamp negatives to zero; the last layer stays linear, so the output
            // may be negative.
            act[l + 1][j] = (l + 1 < L && s < 0.0) ? 0.0 : s;
        }
    }
    return act[L][0];
}

// Collisions cost only time, since the map still compares whole keys.
struct PatternHash {
    size_t operator()(const std::vector<uint64_t>& v) const {
        uint64_t h = 1469598103934665603ULL;
        for (uint64_t w : v) {
            h ^= w + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        }
        return (size_t) h;
    }
};

}  // namespace

void relu_forward(const ReluNet& net, const double* X, size_t n, double* out) {
    std::vector<std::vector<double>> act;
    const size_t p = net.sizes[0];
    for (size_t i = 0; i < n; ++i) out[i] = forward_row(net, X + i * p, act);
}

size_t relu_local_linear(const ReluNet& net, const double* X, size_t n, double* coef, double* intercept,
                         int64_t* pattern) {
    const size_t L = net.weights.size(), p = net.sizes[0];
    size_t hidden = 0;
    for (size_t l = 1; l < L; ++l) hidden += net.sizes[l];
    // Rounded up: 70 hidden units take (70 + 63) / 64 = 2 words, and unit 65 is bit 1 of word 1.
    const size_t words = (hidden + 63) / 64;
    std::unordered_map<std::vector<uint64_t>, int64_t, PatternHash> ids;
    std::vector<std::vector<double>> act;
    std::vector<uint64_t> bits(words);
    std::vector<double> g, h;
    for (size_t i = 0; i < n; ++i) {
        const double* x = X + i * p;
        double y = forward_row(net, x, act);
        // Pattern: which hidden units are active.
        std::fill(bits.begin(), bits.end(), 0);
        // Runs on across layers, giving each hidden unit its own bit.
        size_t u = 0;
        for (size_t l = 1; l < L; ++l)
            for (size_t j = 0; j < net.sizes[l]; ++j, ++u)
                if (act[l][j] > 0.0) bits[u / 64] |= (uint64_t) 1 << (u % 64);
        auto it = ids.find(bits);
        // Ids count up from 0 in order of first appearance.
        if (it == ids.end()) it = ids.emplace(bits, (int64_t) ids.size()).first;
        pattern[i] = it->second;
        // Gradient from the output back to the input through the active units.
        g.assign(net.weights[L - 1], net.weights[L - 1] + net.sizes[L - 1]);
        // Counts down to layer 0 without unsigned wraparound; with a single layer the body never
        // runs and g is already the answer.
        for (size_t l = L - 1; l-- > 0;) {
            const size_t in = net.sizes[l], out = net.sizes[l + 1];
            h.assign(in, 0.0);
            const double* W = net.weights[l];
            for (size_t j = 0; j < out; ++j) {
                if (act[l + 1][j] <= 0.0) continue;  // inactive unit
                double gj = g[j];
                if (gj == 0.0) continue;
                const double* w = W + j * in;
                for (size_t k = 0; k < in; ++k) h[k] += gj * w[k];
            }
            g.swap(h);
        }
        double dot = 0.0;
        for (size_t k = 0; k < p; ++k) {
            coef[i * p + k] = g[k];
            dot += g[k] * x[k];
        }
        // With g = 3, x = 2 and y = 7 the intercept is 1.
        intercept[i] = y - dot;
    }
    return ids.size();
}

}  // namespace velkor::core
