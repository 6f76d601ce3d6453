#include <velkor/core/core.h>

#include <cmath>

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

}  // namespace velkor::core
