#include <velkor/core/parallel.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace velkor::core {

namespace {

size_t env_threads() {
    const char* v = std::getenv("OMP_NUM_THREADS");
    if (!v) return 0;
    // "4" or "4,2": the first entry counts.
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end == v || n <= 0) return 0;
    return (size_t) n;
}

size_t cpus_available() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return (size_t) n;
    }
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

}  // namespace

size_t worker_count() {
    size_t n = env_threads();
    return n ? n : cpus_available();
}

void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t max_workers) {
    if (n == 0) return;
    size_t workers = worker_count();
    if (max_workers && max_workers < workers) workers = max_workers;
    if (workers > n) workers = n;
    if (workers <= 1) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto run = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(error_lock);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
        for (size_t t = 1; t < workers; ++t) threads.emplace_back(run);
    } catch (...) {
        // No more threads to be had: the ones started and this one do the work.
    }
    run();
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

void parallel_blocks(const Blocks& blocks, const std::function<void(size_t, size_t, size_t)>& body,
                     size_t max_workers) {
    parallel_for(blocks.count(), [&](size_t b) { body(blocks.begin(b), blocks.end(b), b); }, max_workers);
}

}  // namespace velkor::core
