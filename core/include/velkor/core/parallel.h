// velkor core: work of one call split over worker threads.
//
// A kernel that has independent pieces of work (features, columns, blocks of
// rows) hands them to `parallel_for`, which starts up to `worker_count()`
// threads, runs every piece on one of them (the calling thread takes pieces
// too) and joins them all before it returns: no thread outlives the call.
// Pieces are taken in any order, so each piece writes only its own outputs,
// and results that combine pieces are combined afterwards, on the calling
// thread, in piece order.  With pieces that do not depend on the number of
// workers (`Blocks` below), a result is then bit for bit the result of one
// thread.
//
// The workers never touch Python: callers release the GIL around the kernel
// and read and write plain buffers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace velkor::core {

// The number of threads a call may use: the value of OMP_NUM_THREADS when it
// is set to a positive number (its first entry for a nested list such as
// "4,2"), else the number of CPUs the process may run on (its affinity mask).
// Read at every call, so a change of the environment applies to the next call.
size_t worker_count();

// Whether OMP_NUM_THREADS sets a thread count (a positive number): a count
// the user set is kept as it is, by the package and for the model.
bool thread_count_set();

// The threads a model library may run while the package calls it (a fit or a
// predict): the value of OMP_NUM_THREADS when it is set, else the CPUs that
// no thread of another process (nor a worker of the package) runs on at the
// time of the call, at least one and at most worker_count().  The threads of
// this process count as the library's own: a pool that keeps spinning after
// the library's last call takes the next one at once.
size_t model_threads();

// A loop that alternates a model's calls with fills of the package's own (or
// runs them side by side) splits the CPUs between the two once, before it
// starts: the fill takes at most half of them and the model the rest, so
// that neither waits on the other's threads (a BLAS pool keeps spinning on
// its CPUs for a while after each call).  With OMP_NUM_THREADS set, both get
// it, as elsewhere.
struct ModelFillSplit {
    size_t model = 1, fill = 1;
};
ModelFillSplit split_model_and_fill(size_t fill_workers);

// While it lives, every parallel_for and ParallelTask the calling thread
// starts runs on at most `workers` threads, the calling one among them (0: no
// cap).  A call that scores its rows with one model call and then passes over
// them keeps those passes to the fill's share of split_model_and_fill, off
// the CPUs the model's pool keeps spinning on.  Caps nest: the smallest
// holds.
class WorkerCap {
public:
    explicit WorkerCap(size_t workers);
    ~WorkerCap();
    WorkerCap(const WorkerCap&) = delete;
    WorkerCap& operator=(const WorkerCap&) = delete;

private:
    size_t outer_;
};

// Runs body(i) for every i in [0, n) over at most min(n, max_workers,
// worker_count()) threads (max_workers 0: no limit of the caller's), the
// calling thread among them, and returns when every piece is done.  Without
// OMP_NUM_THREADS, threads start at once only on CPUs that no thread runs on
// at the time of the call: a thread started on a busy CPU (one a BLAS keeps
// spinning on after a model's predict, say) waits milliseconds for it, longer
// than many kernels run.  The others start once the calling thread's own
// pieces show that the work left is worth that wait.
// Called from inside a piece, it runs its pieces on that thread, in order.
// An exception thrown by a piece stops the handing out of further pieces and
// the first one is rethrown here once all threads are joined.
void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t max_workers = 0);

// The workers of a pass bound by memory that reads and writes `bytes` in
// all, to give parallel_for as its max_workers: one per kMinShare bytes, at
// most memory_workers(); 0 (no limit) with OMP_NUM_THREADS set, whose count
// is kept as it is.  Compute-bound kernels pass no limit and keep every core.
// `readable`: `read_bytes` of memory the pass reads, for memory_workers.
size_t memory_bound(size_t bytes, const void* readable = nullptr, size_t read_bytes = 0);

// Bytes a worker of a memory-bound pass takes at least: less does not pay
// for starting it.
constexpr size_t kMinShare = size_t(1) << 21;

// The workers of compute-bound work over `values` values in all (columns of
// a table, say), to give parallel_for as its max_workers: one per kMinValues
// of them, so that a small table is not spread over threads that cost more
// to start than its work; 0 (no limit) with OMP_NUM_THREADS set.
size_t values_bound(size_t values);

// Values a worker of compute-bound work takes at least.
constexpr size_t kMinValues = size_t(1) << 16;

// The fewest workers at which a read pass over memory runs at its best
// speed: more only wait for the same memory.  Measured once per process, by
// read passes over the first `readable` of at least 64 MB handed in (memory
// a pass reads anyway); every CPU till then.
size_t memory_workers(const void* readable = nullptr, size_t read_bytes = 0);

// The number of threads parallel_for(n, body, max_workers) would run its
// pieces on if called here and now: 1 inside a piece.  A kernel may then pick
// a way of working that suits one thread.
size_t planned_workers(size_t n, size_t max_workers = 0);

// A fixed split of [0, n) into consecutive blocks of `grain` items (the last
// one shorter): the split depends on n and grain only, never on the number of
// workers, so per-block partial results combined in block order give the same
// value whatever the thread count.
struct Blocks {
    size_t n = 0, grain = 1;

    Blocks(size_t n_, size_t grain_) : n(n_), grain(grain_ ? grain_ : 1) {}
    size_t count() const { return n == 0 ? 0 : (n + grain - 1) / grain; }
    size_t begin(size_t b) const { return b * grain; }
    size_t end(size_t b) const { return b * grain + grain < n ? b * grain + grain : n; }
};

// body(begin, end, b) for every block b of `blocks`, as parallel_for runs it.
void parallel_blocks(const Blocks& blocks, const std::function<void(size_t, size_t, size_t)>& body,
                     size_t max_workers = 0);

// Rows per block for row-wise kernels: large enough that starting a thread
// is cheap next to the block's work.
constexpr size_t kRowGrain = size_t(1) << 16;

// parallel_for beside the calling thread: the pieces start at once on
// threads of their own while the calling thread goes on with other work
// (typically work that needs the interpreter), and join() waits for all of
// them and rethrows the first exception of a piece.  With one worker (or one
// piece) nothing starts early: join() runs the pieces on the calling thread.
// The destructor joins as well, so no thread outlives the object; everything
// `body` reads must stay in place until then.
class ParallelTask {
public:
    ParallelTask(size_t n, std::function<void(size_t)> body, size_t max_workers = 0);
    ~ParallelTask();
    ParallelTask(const ParallelTask&) = delete;
    ParallelTask& operator=(const ParallelTask&) = delete;
    void join();
    // Whether the pieces run beside the calling thread (else join() runs them).
    bool started() const;

private:
    struct State;
    State* state_;
};

}  // namespace velkor::core

namespace velkor::core {

// A 64-bit fingerprint of the bit patterns of a rows x cols table of doubles
// read with the given strides (in elements), column by column: any change of
// a value changes it with overwhelming probability.  Tells whether cached
// figures of a table still describe it; columns are hashed on the call's
// workers and combined in column order.
uint64_t fingerprint(const double* data, size_t rows, size_t cols, ptrdiff_t row_stride, ptrdiff_t col_stride);

}  // namespace velkor::core
