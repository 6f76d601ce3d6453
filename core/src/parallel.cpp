#include <velkor/core/parallel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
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

// The runnable threads of the machine that the kernel counts in
// /proc/loadavg (the calling one among them); SIZE_MAX where it does not tell.
size_t threads_running() {
#if defined(__linux__)
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SIZE_MAX;
    char text[128];
    ssize_t len = read(fd, text, sizeof text - 1);
    close(fd);
    if (len <= 0) return SIZE_MAX;
    text[len] = 0;
    // "0.52 0.58 0.59 3/467 12345": the fourth field is running/total.
    const char* p = text;
    for (int field = 0; field < 3 && p; ++field) {
        p = std::strchr(p, ' ');
        if (p) ++p;
    }
    if (!p) return SIZE_MAX;
    char* end = nullptr;
    long running = std::strtol(p, &end, 10);
    if (end == p || *end != '/' || running < 1) return SIZE_MAX;
    return (size_t) running;
#else
    return SIZE_MAX;
#endif
}

long cpus_online() {
#if defined(__linux__)
    static const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online;
#else
    return -1;
#endif
}

// The CPUs of the machine that no thread is running on right now: the online
// CPUs less the runnable threads (the calling one among them).  Threads another
// library keeps spinning after its own work (a BLAS waiting for its next call,
// say) hold CPUs that a worker started now would have to wait for, for
// milliseconds at a time.  Without the count (another system), every CPU
// counts as free.
size_t cpus_free() {
    const long online = cpus_online();
    const size_t running = threads_running();
    if (online <= 0 || running == SIZE_MAX) return SIZE_MAX;
    return running >= (size_t) online ? 0 : (size_t) online - running;
}

// The name of the package's worker threads, by which they are told apart from
// the other threads of the process.
constexpr const char* kWorkerName = "velkor-worker";

void name_worker() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), kWorkerName);
#endif
}

// A worker thread with a stack of kWorkerStack bytes.  The C library keeps
// the stacks of finished threads for the next ones up to a total (40 MB by
// default): at the default 8 MB of a thread's stack that is five, so a call
// on fifteen workers would map ten fresh stacks and unmap them again at every
// pass (each unmap stops every CPU the process runs on to drop its pages from
// their translation caches).  The workers' kernels keep their data on the
// heap and recurse no deeper than a sort does, well within the size here.
constexpr size_t kWorkerStack = size_t(2) << 20;

class Worker {
public:
    explicit Worker(std::function<void()> run) : run_(new std::function<void()>(std::move(run))) {
#if defined(__linux__)
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category());
        pthread_attr_setstacksize(&attr, kWorkerStack);
        rc = pthread_create(&id_, &attr, &Worker::start, run_.get());
        pthread_attr_destroy(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category());
#else
        thread_ = std::thread(*run_);
#endif
    }
    Worker(Worker&& o) noexcept : run_(std::move(o.run_)) {
#if defined(__linux__)
        id_ = o.id_;
        joinable_ = o.joinable_;
        o.joinable_ = false;
#else
        thread_ = std::move(o.thread_);
#endif
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    Worker& operator=(Worker&&) = delete;
    ~Worker() { join(); }

    void join() {
#if defined(__linux__)
        if (joinable_) pthread_join(id_, nullptr);
        joinable_ = false;
#else
        if (thread_.joinable()) thread_.join();
#endif
    }

private:
#if defined(__linux__)
    static void* start(void* run) {
        (*static_cast<std::function<void()>*>(run))();
        return nullptr;
    }
    pthread_t id_{};
    bool joinable_ = true;
#else
    std::thread thread_;
#endif
    std::unique_ptr<std::function<void()>> run_;
};

// The runnable threads of this process other than the package's workers, the
// calling one among them (at least 1).  A model library's own pool spinning
// after its last call counts here: those threads take its next call at once.
size_t own_threads_running() {
#if defined(__linux__)
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 1;
    size_t count = 0;
    const size_t name_len = std::strlen(kWorkerName);
    char path[64], text[512];
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%.20s/stat", entry->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t len = read(fd, text, sizeof text - 1);
        close(fd);
        if (len <= 0) continue;
        text[len] = 0;
        // "tid (name) S ...": the state follows the last ')'.
        const char* name = std::strchr(text, '(');
        const char* close_paren = std::strrchr(text, ')');
        if (!name || !close_paren || close_paren[1] != ' ' || close_paren[2] != 'R') continue;
        if (std::strncmp(name + 1, kWorkerName, name_len) == 0) continue;
        ++count;
    }
    closedir(dir);
    return count ? count : 1;
#else
    return 1;
#endif
}

// Set on every thread while it runs pieces of a parallel_for: a kernel called
// from a piece (one feature of several, say) then runs its own pieces on that
// thread instead of starting threads of its own.
thread_local bool t_in_piece = false;

struct InPiece {
    bool outer = t_in_piece;
    InPiece() { t_in_piece = true; }
    ~InPiece() { t_in_piece = outer; }
};

// The cap of the calling thread's WorkerCap scopes (0: none).
thread_local size_t t_cap = 0;

size_t capped(size_t workers) { return t_cap && t_cap < workers ? t_cap : workers; }

// Seconds of work left on one thread that make a worker worth starting on a
// busy CPU.
constexpr double kWorthWaiting = 0.008;

// The memory probe reads 64 MB: more than the last-level cache of most
// processors, so that its passes come from memory.
constexpr size_t kProbeBytes = size_t(64) << 20;

// Seconds of the fastest of three read passes over `data` on `k` threads
// started beforehand (the calling thread among them).  The words are summed
// as integers: the time of a pass never depends on the values.
double timed_read(const unsigned char* data, size_t n, size_t k) {
    std::atomic<size_t> ready{0};
    std::atomic<int> round{0};
    std::atomic<size_t> done{0};
    std::vector<uint64_t> sums(k, 0);
    auto pass = [&](size_t w) {
        const size_t a = n * w / k, b = n * (w + 1) / k;
        uint64_t s[4] = {0, 0, 0, 0};
        for (size_t i = a; i + 4 <= b; i += 4)
            for (int j = 0; j < 4; ++j) {
                uint64_t v;
                std::memcpy(&v, data + (i + j) * sizeof v, sizeof v);
                s[j] += v;
            }
        sums[w] += s[0] + s[1] + s[2] + s[3];
    };
    constexpr int kRounds = 3;
    std::vector<std::thread> threads;
    try {
        for (size_t w = 1; w < k; ++w)
            threads.emplace_back([&, w] {
                ready.fetch_add(1);
                for (int r = 1; r <= kRounds; ++r) {
                    while (round.load(std::memory_order_acquire) < r) std::this_thread::yield();
                    pass(w);
                    done.fetch_add(1, std::memory_order_acq_rel);
                }
            });
    } catch (...) {
        k = threads.size() + 1;  // no more threads: the passes that could start
    }
    while (ready.load() < threads.size()) std::this_thread::yield();
    double best = 1e300;
    for (int r = 1; r <= kRounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        round.store(r, std::memory_order_release);
        pass(0);
        while (done.load(std::memory_order_acquire) < (size_t) r * threads.size()) std::this_thread::yield();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    for (std::thread& t : threads) t.join();
    volatile uint64_t sink = 0;
    for (uint64_t v : sums) sink = sink + v;
    return best;
}

// The probe: read passes at 1, 2, 4, ... workers and at all of them; the
// fewest within a tenth of the fastest (each count's best of three passes,
// so that a pass another process slowed down counts little).
size_t probe_memory_workers(const unsigned char* data) {
    const size_t cpus = cpus_available();
    const size_t n = kProbeBytes / sizeof(uint64_t);
    std::vector<std::pair<size_t, double>> times;
    for (size_t k = 1;; k = std::min(2 * k, cpus)) {
        times.emplace_back(k, timed_read(data, n, k));
        if (k == cpus) break;
    }
    double fastest = times[0].second;
    for (auto& [k, t] : times) fastest = std::min(fastest, t);
    for (auto& [k, t] : times)
        if (t <= fastest * 1.1) return k;
    return cpus;
}

}  // namespace

size_t memory_workers(const void* readable, size_t read_bytes) {
    // 0 until measured.
    static std::atomic<size_t> measured{0};
    static std::once_flag once;
    const size_t known = measured.load(std::memory_order_acquire);
    if (known) return known;
    if (cpus_available() <= 1) return 1;
    // Measured on memory a pass reads anyway; till then, no limit of its own.
    if (!readable || read_bytes < kProbeBytes) return cpus_available();
    std::call_once(once, [&] {
        measured.store(probe_memory_workers(static_cast<const unsigned char*>(readable)), std::memory_order_release);
    });
    return measured.load(std::memory_order_acquire);
}

size_t values_bound(size_t values) {
    if (env_threads()) return 0;
    return std::max<size_t>(1, values / kMinValues);
}

size_t memory_bound(size_t bytes, const void* readable, size_t read_bytes) {
    if (env_threads()) return 0;
    if (t_in_piece) return 1;
    const size_t share = std::max<size_t>(1, bytes / kMinShare);
    // A pass of one or two shares needs no measure.
    if (share <= 2 || cpus_available() <= 2) return std::min(share, cpus_available());
    return std::min(share, memory_workers(readable, read_bytes));
}

bool thread_count_set() { return env_threads() != 0; }

size_t worker_count() {
    size_t n = env_threads();
    return n ? n : cpus_available();
}

size_t model_threads() {
    const size_t all = worker_count();
    if (env_threads() || all <= 1) return all;
    const long online = cpus_online();
    const size_t running = threads_running();
    if (online <= 0 || running == SIZE_MAX) return all;
    // The calling thread and the CPUs no thread runs on are the library's in
    // any case; only when they are fewer than it may take are the threads of
    // this process looked at (a fraction of a millisecond in a process that
    // holds a few pools).
    if ((size_t) online >= running + all - 1) return all;
    // The CPUs other processes (and the package's workers) do not run on.
    const size_t own = own_threads_running();
    const size_t others = running > own ? running - own : 0;
    const size_t open = others < (size_t) online ? (size_t) online - others : 1;
    return std::max<size_t>(1, std::min(all, open));
}

ModelFillSplit split_model_and_fill(size_t fill_workers) {
    ModelFillSplit split;
    if (env_threads()) {
        split.model = model_threads();
        split.fill = fill_workers;
        return split;
    }
    const size_t model = model_threads();
    split.fill = std::max<size_t>(1, std::min(fill_workers, (model + 1) / 2));
    split.model = model > split.fill ? model - split.fill : 1;
    return split;
}

WorkerCap::WorkerCap(size_t workers) : outer_(t_cap) {
    if (workers && (!t_cap || workers < t_cap)) t_cap = workers;
}

WorkerCap::~WorkerCap() { t_cap = outer_; }

size_t planned_workers(size_t n, size_t max_workers) {
    if (n == 0 || t_in_piece) return 1;
    size_t workers = capped(worker_count());
    if (max_workers && max_workers < workers) workers = max_workers;
    return workers > n ? n : workers;
}

void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t max_workers) {
    if (n == 0) return;
    const size_t workers = planned_workers(n, max_workers);
    if (workers <= 1) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    // One piece; false when none is left (or a piece failed).
    auto take = [&]() -> bool {
        if (failed.load(std::memory_order_relaxed)) return false;
        size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return false;
        try {
            body(i);
        } catch (...) {
            std::lock_guard<std::mutex> guard(error_lock);
            if (!error) error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
            return false;
        }
        return true;
    };
    auto run = [&] {
        name_worker();
        InPiece in_piece;
        while (take()) {
        }
    };
    std::vector<Worker> threads;
    threads.reserve(workers - 1);
    auto start = [&](size_t count) {
        try {
            while (count-- > 0) threads.emplace_back(run);
        } catch (...) {
            // No more threads to be had: the ones started and this one do the work.
        }
    };
    // Without a thread count set by the user, workers start at once only on
    // CPUs that are free.  A worker started on a busy CPU waits milliseconds
    // for it (the call would then wait for the worker at the join), so the
    // rest start only once the calling thread has timed its own pieces and
    // the work left is long enough to be worth that wait.
    size_t held_back = 0;
    if (env_threads() == 0) {
        const size_t free = cpus_free();
        if (free < workers - 1) held_back = workers - 1 - free;
    }
    start(workers - 1 - held_back);
    {
        InPiece in_piece;
        const auto t0 = std::chrono::steady_clock::now();
        size_t mine = 0;
        while (take()) {
            ++mine;
            if (held_back == 0) continue;
            const size_t taken = std::min(n, next.load(std::memory_order_relaxed));
            const size_t left = n - taken;
            if (left < 2) continue;
            const double per_piece = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / mine;
            if (per_piece * (double) left >= kWorthWaiting) {
                start(std::min(held_back, left - 1));
                held_back = 0;
            }
        }
    }
    for (Worker& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

void parallel_blocks(const Blocks& blocks, const std::function<void(size_t, size_t, size_t)>& body,
                     size_t max_workers) {
    parallel_for(blocks.count(), [&](size_t b) { body(blocks.begin(b), blocks.end(b), b); }, max_workers);
}

struct ParallelTask::State {
    size_t n = 0, max_workers = 0;
    std::function<void(size_t)> body;
    std::thread thread;
    bool started = false, done = false;
    std::exception_ptr error;
};

ParallelTask::ParallelTask(size_t n, std::function<void(size_t)> body, size_t max_workers) : state_(new State) {
    state_->n = n;
    // The task's thread runs the pieces under the calling thread's cap.
    if (t_cap && (!max_workers || t_cap < max_workers)) max_workers = t_cap;
    state_->max_workers = max_workers;
    state_->body = std::move(body);
    size_t workers = worker_count();
    if (max_workers && max_workers < workers) workers = max_workers;
    if (workers <= 1 || n == 0) return;
    State* st = state_;
    try {
        st->thread = std::thread([st] {
            name_worker();
            try {
                parallel_for(st->n, st->body, st->max_workers);
            } catch (...) {
                st->error = std::current_exception();
            }
        });
        st->started = true;
    } catch (...) {
        // No thread to be had: join() does the work.
    }
}

void ParallelTask::join() {
    State* st = state_;
    if (st->done) return;
    st->done = true;
    if (st->started)
        st->thread.join();
    else
        parallel_for(st->n, st->body, st->max_workers);
    if (st->error) std::rethrow_exception(st->error);
}

bool ParallelTask::started() const { return state_->started; }

ParallelTask::~ParallelTask() {
    if (state_->started && state_->thread.joinable()) state_->thread.join();
    delete state_;
}

}  // namespace velkor::core

namespace velkor::core {

namespace {

inline uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h;
}

}  // namespace

uint64_t fingerprint(const double* data, size_t rows, size_t cols, ptrdiff_t row_stride, ptrdiff_t col_stride) {
    std::vector<uint64_t> per_col(cols, 0);
    const size_t workers = memory_bound(rows * cols * sizeof(double));
    parallel_for(cols, [&](size_t j) {
        const double* col = data + (ptrdiff_t) j * col_stride;
        // Four lanes in turn, so that the multiplications overlap.
        uint64_t h[4] = {1, 2, 3, 4};
        size_t i = 0;
        for (; i + 4 <= rows; i += 4)
            for (int k = 0; k < 4; ++k) {
                uint64_t v;
                std::memcpy(&v, col + (ptrdiff_t) (i + k) * row_stride, sizeof v);
                h[k] = (h[k] ^ v) * 0x100000001b3ULL;
            }
        for (; i < rows; ++i) {
            uint64_t v;
            std::memcpy(&v, col + (ptrdiff_t) i * row_stride, sizeof v);
            h[0] = (h[0] ^ v) * 0x100000001b3ULL;
        }
        per_col[j] = mix(mix(mix(h[0], h[1]), h[2]), h[3]);
    }, workers);
    uint64_t out = mix(rows, cols);
    for (uint64_t v : per_col) out = mix(out, v);
    return out;
}

}  // namespace velkor::core
