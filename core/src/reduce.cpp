#include <velkor/core/core.h>
#include <velkor/core/parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
        // A value is NaN or infinite when its exponent bits are all ones:
        // adding one to the exponent then carries into the sign bit.  Whole
        // words, so that the loop runs in vector registers.
        constexpr uint64_t kExponent = 0x7FF0000000000000ULL, kOne = 0x0010000000000000ULL;
        uint64_t carried = 0;
        for (size_t i = b0; i < b1; ++i) {
            uint64_t bits;
            std::memcpy(&bits, x + i, sizeof bits);
            carried |= (bits & kExponent) + kOne;
        }
        ok[b] = (carried >> 63) == 0;
    }, memory_bound(n * sizeof(double), x, n * sizeof(double)));
    for (char c : ok)
        if (!c) return false;
    return true;
}

void copy_bytes(void* dst, const void* src, size_t n) {
    // Blocks of 1 MB: a fixed split, and whole huge pages for the most part.
    const Blocks blocks(n, size_t(1) << 20);
    parallel_blocks(blocks, [&](size_t a, size_t b, size_t) {
        std::memcpy(static_cast<char*>(dst) + a, static_cast<const char*>(src) + a, b - a);
    }, memory_bound(2 * n, src, n));
}

void copy_doubles_noting_nan(double* dst, const double* src, size_t rows, size_t n, char* has_nan) {
    // Pieces of 1 MB within one run each.
    constexpr size_t kPiece = (size_t(1) << 20) / sizeof(double);
    const size_t per_run = n == 0 ? 0 : (n + kPiece - 1) / kPiece;
    std::vector<char> found(rows * per_run, 0);
    parallel_for(rows * per_run, [&](size_t piece) {
        const size_t r = piece / per_run, a = (piece % per_run) * kPiece, b = std::min(n, a + kPiece);
        const double* from = src + r * n + a;
        double* to = dst + r * n + a;
        std::memcpy(to, from, (b - a) * sizeof(double));
        // A NaN's bits less the sign exceed the infinity's: adding the
        // mantissa's ones then carries into the sign bit.  Whole words, so
        // that the loop runs in vector registers.
        constexpr uint64_t kMagnitude = 0x7FFFFFFFFFFFFFFFULL, kMantissa = 0x000FFFFFFFFFFFFFULL;
        uint64_t carried = 0;
        for (size_t i = 0; i < b - a; ++i) {
            uint64_t bits;
            std::memcpy(&bits, to + i, sizeof bits);
            carried |= (bits & kMagnitude) + kMantissa;
        }
        found[piece] = (carried >> 63) != 0;
    }, memory_bound(2 * rows * n * sizeof(double), src, rows * n * sizeof(double)));
    for (size_t r = 0; r < rows; ++r) {
        char any = 0;
        for (size_t k = 0; k < per_run; ++k) any |= found[r * per_run + k];
        has_nan[r] = any;
    }
}

}  // namespace velkor::core
