#include <velkor/core/core.h>
#include <velkor/core/parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velkor::core {

namespace {

// A NaN's bits less the sign exceed the infinity's: adding the mantissa's
// ones then carries into the sign bit.
constexpr uint64_t kMagnitude = 0x7FFFFFFFFFFFFFFFULL, kMantissa = 0x000FFFFFFFFFFFFFULL;

// Copies the doubles [a, b) and returns the NaN test's carries.  Whole
// words, so that the loop runs in vector registers.
uint64_t copy_words(double* to, const double* from, size_t a, size_t b) {
    uint64_t carried = 0;
    for (size_t i = a; i < b; ++i) {
        uint64_t bits;
        std::memcpy(&bits, from + i, sizeof bits);
        std::memcpy(to + i, &bits, sizeof bits);
        carried |= (bits & kMagnitude) + kMantissa;
    }
    return carried;
}

// Copies n doubles and tells whether one of them is NaN.
bool copy_noting_nan(double* to, const double* from, size_t n) { return (copy_words(to, from, 0, n) >> 63) != 0; }

#if defined(__x86_64__)
// The same for a copy larger than the caches: the values go to memory
// without a read of the lines they overwrite (streaming stores, as the C
// library's copy of a large block does), and each is looked at in the
// register it was loaded into.  `to` is 8-byte aligned.
__attribute__((target("avx2"))) bool stream_noting_nan(double* to, const double* from, size_t n) {
    size_t i = 0;
    while (i < n && (reinterpret_cast<uintptr_t>(to + i) & 31) != 0) ++i;
    uint64_t carried = copy_words(to, from, 0, i);
    const __m256i magnitude = _mm256_set1_epi64x(static_cast<long long>(kMagnitude));
    const __m256i mantissa = _mm256_set1_epi64x(static_cast<long long>(kMantissa));
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 4));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 8));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 12));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i + 4), b);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i + 8), c);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i + 12), d);
        acc0 = _mm256_or_si256(acc0, _mm256_add_epi64(_mm256_and_si256(a, magnitude), mantissa));
        acc1 = _mm256_or_si256(acc1, _mm256_add_epi64(_mm256_and_si256(b, magnitude), mantissa));
        acc0 = _mm256_or_si256(acc0, _mm256_add_epi64(_mm256_and_si256(c, magnitude), mantissa));
        acc1 = _mm256_or_si256(acc1, _mm256_add_epi64(_mm256_and_si256(d, magnitude), mantissa));
    }
    // Streaming stores are ordered only by a fence: the values are in place
    // before the workers are joined.
    _mm_sfence();
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_or_si256(acc0, acc1));
    carried |= lanes[0] | lanes[1] | lanes[2] | lanes[3] | copy_words(to, from, i, n);
    return (carried >> 63) != 0;
}
#endif

// A copy larger than the caches: streamed where the processor has AVX2.
bool large_copy_noting_nan(double* to, const double* from, size_t n) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && (reinterpret_cast<uintptr_t>(to) & 7) == 0) return stream_noting_nan(to, from, n);
#endif
    return copy_noting_nan(to, from, n);
}

// Past this many bytes a copy is larger than the caches, and its values are
// read from memory afterwards anyway.
constexpr size_t kStreamBytes = size_t(16) << 20;

}  // namespace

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
    const bool stream = rows * n * sizeof(double) >= kStreamBytes;
    std::vector<char> found(rows * per_run, 0);
    parallel_for(rows * per_run, [&](size_t piece) {
        const size_t r = piece / per_run, a = (piece % per_run) * kPiece, b = std::min(n, a + kPiece);
        const double* from = src + r * n + a;
        double* to = dst + r * n + a;
        found[piece] = stream ? large_copy_noting_nan(to, from, b - a) : copy_noting_nan(to, from, b - a);
    }, memory_bound(2 * rows * n * sizeof(double), src, rows * n * sizeof(double)));
    for (size_t r = 0; r < rows; ++r) {
        char any = 0;
        for (size_t k = 0; k < per_run; ++k) any |= found[r * per_run + k];
        has_nan[r] = any;
    }
}

}  // namespace velkor::core
