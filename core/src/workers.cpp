/*
 * Picks a thread count from the CPUs available to the process, which OMP_NUM_THREADS can lower but
 * not raise.
 */
#include <velkor/core/workers.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace velkor::core {

size_t worker_threads() {
    size_t n = std::thread::hardware_concurrency();
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = (size_t) CPU_COUNT(&set);
#endif
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
        long k = std::strtol(env, nullptr, 10);
        if (k >= 1) n = std::min(n, (size_t) k);
    }
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max<size_t>(1, n);
}

}  // namespace velkor::core
