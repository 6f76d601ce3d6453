// What the parts of the segment kernels share: their headers, all included before
// the floating-point contract below, the kernel forms in use, reading ahead.
#pragma once

#include <velkor/core/segments.h>
#include <velkor/core/colstats.h>
#include <velkor/core/parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Kernels with a four-lane form for processors that have it, chosen when
// the kernel runs.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELKOR_SEGMENTS_AVX2 1
#include <immintrin.h>
#else
#define VELKOR_SEGMENTS_AVX2 0
#endif

// Sums and products must round exactly as separate operations (no fused
// multiply-add) to give the array library's values.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace velkor::core::segments {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A column is read much faster when the values a few pages ahead are asked
// for while the ones at hand are worked on: left to the processor's own
// prefetching, the reads of a column wait on memory.
constexpr size_t kReadAhead = 512;  // values (4 KB)

inline void read_ahead(const double* x, size_t i, size_t end) {
    if (i + kReadAhead < end) __builtin_prefetch(x + i + kReadAhead);
}

#if VELKOR_SEGMENTS_AVX2
// The lanes of the widest form the processor has.  The eight-lane form is
// left to the AVX-512 processors from Ice Lake on (the ones with VBMI2):
// the earlier ones lower the core's clock for a while after 512-bit
// arithmetic, which the rest of the work would pay for.
inline int cpu_lanes() {
    static const int lanes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                     __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx2") &&
                                     __builtin_cpu_supports("fma")
                                 ? 8
                             : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 4
                                                                                                : 2;
    return lanes;
}

inline std::atomic<int> g_most_lanes{-1};  // -1: as the processor allows

inline int lanes() {
    const int most = g_most_lanes.load(std::memory_order_relaxed);
    return most < 0 ? cpu_lanes() : std::min(most, cpu_lanes());
}

inline bool has_avx2() { return lanes() >= 4; }
#endif

}  // namespace velkor::core::segments
