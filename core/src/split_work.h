// Private to the core: run body(i) for i in [0, m) on up to `workers`
// threads (the caller's among them), joined before returning.  Items are
// handed out one at a time; each item's result must depend on that item
// only, so that any split gives the results of one thread.  The first
// exception thrown by a body is rethrown after the join.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace velkor::core::detail {

template <typename Body>
void split_work(size_t m, size_t workers, Body&& body) {
    workers = std::max<size_t>(1, std::min(workers, m));
    if (workers == 1) {
        for (size_t i = 0; i < m; ++i) body(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    auto work = [&]() {
        try {
            for (size_t i = next++; i < m && !failed; i = next++) body(i);
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velkor::core::detail
