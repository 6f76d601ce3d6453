// The core's 64-bit hash of a key: the finalizer of MurmurHash3, which
// spreads every input bit over the whole word (hash tables take its low bits,
// radix partitions its high byte).
#pragma once

#include <cstdint>

namespace velkor::core {

inline uint64_t mix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace velkor::core
