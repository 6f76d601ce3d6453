#include <velkor/core/core.h>
#include <velkor/core/parallel.h>

#include <cmath>
#include <vector>

namespace velkor::core {

FiniteSum finite_sum(const double* x, size_t n) {
    FiniteSum r;
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) {
            r.sum += x[i];
            ++r.count;
        }
    return r;
}

bool all_finite(const double* x, size_t n) {
    const Blocks blocks(n, kRowGrain);
    std::vector<char> ok(blocks.count(), 1);
    parallel_blocks(blocks, [&](size_t b0, size_t b1, size_t b) {
        bool good = true;
        for (size_t i = b0; i < b1; ++i) good &= std::isfinite(x[i]);
        ok[b] = good;
    }, 4);
    for (char c : ok)
        if (!c) return false;
    return true;
}

}  // namespace velkor::core
