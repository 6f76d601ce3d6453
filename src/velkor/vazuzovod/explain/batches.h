// Scoring in batches: the rows a model scores (copies of the table's rows
// with a column or two set to grid values, or shuffled) are filled into batch
// tables on the call's workers and handed to the model batch by batch.
#pragma once

#include "explain_common.h"

#include <velkor/core/grid_effects.h>
#include <velkor/core/parallel.h>
#include <velkor/model_threads.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace velkor::explain {

// The batch rule.  A batch holds about kBatchCells values (16 MB of float64)
// in whole rows: a buffer the module keeps, which stays in the cache from its
// fill to the model's read; a plan is scored in such batches, a cartesian
// plan over a table that fits one in batches of whole table copies (only
// the perturbed columns rewritten from one to the next).  Work past one
// batch holds up to kCallCells values at once (256 MB, the one copy of the
// table that scikit-learn's partial dependence makes too), so that a
// model's own cost per call (BLAS threads starting, input checks) is paid
// seldom: a block of a larger table's rows scored at every grid combination,
// or two buffers of half that size filled in turn (every variant of a row).
constexpr size_t kBatchCells = size_t(1) << 21;
constexpr size_t kCallCells = size_t(1) << 25;

// Rows per batch of p columns (at least 1024).
inline size_t batch_rows(size_t p) { return std::max<size_t>(1024, kBatchCells / std::max<size_t>(1, p)); }

// Rows of kCallCells values (at least 1).
inline size_t call_rows(size_t p) { return std::max<size_t>(1, kCallCells / std::max<size_t>(1, p)); }

// A rows x p float64 array to fill batches into.  The module keeps the last
// one of at most kBatchCells values and hands it out again while nobody else
// holds it or a view of it, so that repeated explanations do not fault in
// fresh pages; a batch a model kept a reference to is never written again.
inline object batch_buffer(size_t rows, size_t p) {
    static PyObject* cache = nullptr;  // a 1-D float64 array owned by the module
    const size_t need = rows * p;
    if (cache && Py_REFCNT(cache) == 1 && (size_t) PyObject_Length(cache) >= need) {
        object flat = nb::borrow(cache)[nb::slice((Py_ssize_t) 0, (Py_ssize_t) need, (Py_ssize_t) 1)];
        return flat.attr("reshape")(nb::make_tuple(rows, p));
    }
    object fresh = np().attr("empty")(need, nb::arg("dtype") = "float64");
    if (need <= kBatchCells) {
        Py_XDECREF(cache);
        cache = fresh.inc_ref().ptr();
    }
    return fresh.attr("reshape")(nb::make_tuple(rows, p));
}

inline double* buffer_data(handle buffer) {
    return nb::cast<nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(buffer).data();
}

// A rows x p float64 array laid out column by column (column c at c * rows),
// from the same memory as batch_buffer.
inline object batch_buffer_by_column(size_t rows, size_t p) {
    return batch_buffer(p, rows).attr("T");
}

inline double* buffer_data_by_column(handle buffer) {
    return nb::cast<nb::ndarray<double, nb::ndim<2>, nb::f_contig, nb::device::cpu>>(buffer).data();
}

// Fills run in blocks of about 1 MB (rows of p columns).
inline size_t fill_grain(size_t p) { return std::max<size_t>(1024, (size_t(1) << 17) / std::max<size_t>(1, p)); }

// The bytes a fill of m rows of p columns moves: whole rows read and written,
// or, with `columns_only`, a line of memory per row.
inline size_t fill_bytes(size_t m, size_t p, bool columns_only) {
    return m * (columns_only ? 2 * 64 : 2 * p * sizeof(double));
}

// The workers a fill of m rows of p columns taken from `source` keeps busy:
// those its memory traffic takes.
inline size_t fill_workers(size_t m, size_t p, bool columns_only, const core::TableView& source) {
    return core::memory_bound(fill_bytes(m, p, columns_only), source.data,
                              source.rows * source.cols * sizeof(double));
}

// Runs fill(a, b) over the blocks [a, b) of m rows of a batch p columns wide
// taken from the table `source`, on the workers its memory traffic takes and
// at most `max_workers` of them.
inline void fill_in_blocks(size_t m, size_t p, bool columns_only, const core::TableView& source,
                           size_t max_workers, const std::function<void(size_t, size_t)>& fill) {
    const size_t workers = std::min(fill_workers(m, p, columns_only, source), max_workers);
    core::parallel_blocks(core::Blocks(m, fill_grain(p)), [&fill](size_t a, size_t b, size_t) { fill(a, b); },
                          workers);
}

// The scores of a batch of m rows; with `finite` (every value of the batch
// known to be finite) without the model's input check; the model on at most
// `model_threads` threads, counted once by the caller's loop.
inline kit::Column<double> batch_scores(const std::function<object(object)>& score, const object& batch, size_t m,
                                        bool finite, size_t model_threads) {
    object pred;
    kit::ModelThreads threads(false, model_threads);
    if (finite) {
        kit::AssumeFinite scope;
        pred = score(batch);
    } else {
        pred = score(batch);
    }
    auto y = kit::column<double>(pred);
    if (y.size != m)
        kit::raise(PyExc_ValueError, "The prediction function returned " + std::to_string(y.size) + " values for " +
                                         std::to_string(m) + " rows.");
    return y;
}

struct PlanColumns {
    size_t col[2] = {0, 0};
    std::vector<double> grid[2];  // numeric tables
    object levels[2];             // object tables: the grid values as a 1-D NumPy array
};

// The model's threads over a loop of many calls on batches alike, each one
// the cache holds.  The split's count is what the package gives a model; but
// a model bound by memory on such a batch (a linear model's BLAS, say) can
// make the loop slower on many threads than on one: its threads leave the
// batch and the predictions in their own caches, and the fill and the sums
// that follow each call on the calling thread fetch them back line by line.
// With enough calls to pay for a trial, the second to fifth calls (the first
// pays for cold caches and pools starting) alternate the split's count and
// one thread, and each is timed from its start to the start of the next call
// (the fill it leaves behind included); the rest take the count of the
// faster pair.  A thread count the user set (OMP_NUM_THREADS) is kept.
class ModelThreadTrial {
public:
    ModelThreadTrial(size_t split_threads, bool alike_calls, size_t calls)
        : many_(split_threads), chosen_(split_threads),
          trial_(split_threads > 1 && alike_calls && calls >= kTrialCalls && !core::thread_count_set()) {}

    // At the start of a call: the threads it takes.
    size_t begin() {
        const auto now = std::chrono::steady_clock::now();
        if (trial_ && call_ >= 2 && call_ <= 5) {
            const double seconds = std::chrono::duration<double>(now - last_).count();
            double& best = (call_ - 1) % 2 ? best_many_ : best_one_;
            best = std::min(best, seconds);
            if (call_ == 5) chosen_ = best_one_ < best_many_ ? 1 : many_;
        }
        last_ = now;
        const size_t k = call_++;
        if (!trial_ || k == 0 || k > 4) return chosen_;
        return k % 2 ? many_ : 1;
    }

    // Calls a loop makes at least for a trial to pay for itself.
    static constexpr size_t kTrialCalls = 10;

private:
    size_t many_, chosen_;
    bool trial_;
    size_t call_ = 0;
    std::chrono::steady_clock::time_point last_;
    double best_many_ = 1e300, best_one_ = 1e300;
};

// Rows of the plan per call of the model: a batch, of whole table copies for
// a cartesian plan over a table that fits one; a block of a call's rows of a
// larger numeric table, copied once and scored at every grid combination.
inline size_t plan_batch_rows(const Table& t, const core::GridPlan& plan) {
    size_t step = std::min(plan.size(), batch_rows(t.cols));
    if (plan.cartesian && plan.n_rows > 0 && plan.n_rows <= step) return (step / plan.n_rows) * plan.n_rows;
    if (t.numeric && plan.cartesian && plan.n_rows > step) return std::min(plan.n_rows, call_rows(t.cols));
    return step;
}

// Scores every row of the plan with `score` (a batch table -> one number per
// row), batch by batch, handing each batch's scores to `consume(pred, start,
// end)`.  A numeric table's batches are filled in the core into one reused
// buffer, only the perturbed columns rewritten after a batch of whole table
// copies or of a row block; an object table's batches are taken by NumPy from
// the plan's indices.  The scores of a cartesian plan may come in pieces
// that each lie within one grid combination, every combination's rows in
// order (the pieces of different combinations may interleave).
inline void score_plan(const Table& t, const core::GridPlan& plan, const PlanColumns& pc,
                       const std::function<object(object)>& score,
                       const std::function<void(const double*, size_t, size_t)>& consume) {
    const size_t total = plan.size();
    if (total == 0) return;
    const size_t step = plan_batch_rows(t, plan);
    const bool row_blocks = t.numeric && plan.cartesian && plan.n_rows > batch_rows(t.cols);
    const bool whole_copies = plan.cartesian && !row_blocks && plan.n_rows > 0 && plan.n_rows <= step;
    const size_t p = t.cols;
    object buffer;
    double* buf = nullptr;
    if (t.numeric) {
        buffer = batch_buffer(step, p);
        buf = buffer_data(buffer);
    }
    // A batch of a finite table with its grid values is finite: the model's
    // input check is left out.
    const bool finite = t.numeric && core::all_finite(pc.grid[0].data(), pc.grid[0].size()) &&
                        core::all_finite(pc.grid[1].data(), pc.grid[1].size()) && t.finite();
    const core::TableView view = t.view();
    const double* grids[2] = {pc.grid[0].data(), pc.grid[1].data()};
    // The CPUs split once for the plan between the model and the fills that
    // alternate with its calls (a batch's fill of whole rows the most any of
    // them takes): a count at every call would look at the threads of the
    // process while the model's own pool still spins from the call before
    // (most of a millisecond each time), and fills on the CPUs that pool
    // spins on wait for it.
    const core::ModelFillSplit split =
        t.numeric ? core::split_model_and_fill(fill_workers(step, p, false, view))
                  : core::ModelFillSplit{core::model_threads(), 1};
    // Batches the cache holds, of which a plan makes enough calls alike (a
    // larger table's row blocks are copied afresh, past the cache).
    ModelThreadTrial model_threads(split.model, !row_blocks && step * p <= kBatchCells, (total + step - 1) / step);
    // A rewrite of the perturbed columns of a batch the cache holds (one of
    // at most kBatchCells values, just read by the model) runs on the calling
    // thread: it takes a fraction of a millisecond there, less than starting
    // the workers it would share it with.
    auto fill = [&](size_t start, size_t m, bool columns_only) {
        kit::nogil release;
        const size_t workers = columns_only && m * p <= kBatchCells ? 1 : split.fill;
        fill_in_blocks(m, p, columns_only, view, workers, [&](size_t a, size_t b) {
            core::fill_batch(view, plan, pc.col, grids, start + a, start + b, buf + a * p, columns_only);
        });
    };
    auto part = [&](size_t m) {
        return m == step ? buffer : buffer[nb::slice((Py_ssize_t) 0, (Py_ssize_t) m, (Py_ssize_t) 1)];
    };
    auto model_scores = [&](const object& batch, size_t m) {
        return batch_scores(score, batch, m, finite, model_threads.begin());
    };
    if (row_blocks) {
        const size_t n = plan.n_rows, combos = plan.n_combos();
        for (size_t r0 = 0; r0 < n; r0 += step) {
            const size_t m = std::min(n, r0 + step) - r0;
            object batch = part(m);
            for (size_t c = 0; c < combos; ++c) {
                const size_t start = c * n + r0;
                fill(start, m, c > 0);
                auto y = model_scores(batch, m);
                kit::nogil release;
                consume(y.data, start, start + m);
            }
        }
        return;
    }
    static handle all = kit::keep(kit::builtin("slice")(nb::none()));
    for (size_t start = 0; start < total; start += step) {
        size_t end = std::min(total, start + step);
        size_t m = end - start;
        object batch;
        if (t.numeric) {
            fill(start, m, whole_copies && start > 0);
            batch = part(m);
        } else {
            std::vector<int64_t> src(m), a(m), b(m);
            core::plan_indices(plan, start, end, src.data(), a.data(), b.data());
            batch = t.array.attr("take")(kit::to_numpy(std::move(src)), nb::arg("axis") = 0);
            batch[nb::make_tuple(all, pc.col[0])] = pc.levels[0].attr("take")(kit::to_numpy(std::move(a)));
            if (plan.n_cols == 2)
                batch[nb::make_tuple(all, pc.col[1])] = pc.levels[1].attr("take")(kit::to_numpy(std::move(b)));
        }
        auto y = model_scores(batch, m);
        kit::nogil release;
        consume(y.data, start, end);
    }
}

// All scores of a plan, in plan order.
inline std::vector<double> score_all(const Table& t, const core::GridPlan& plan, const PlanColumns& pc,
                                     const std::function<object(object)>& score) {
    std::vector<double> out(plan.size());
    score_plan(t, plan, pc, score, [&out](const double* y, size_t start, size_t end) {
        std::copy(y, y + (end - start), out.data() + start);
    });
    return out;
}

// Mean score of every grid combination of a cartesian plan.
inline std::vector<double> combo_means(const Table& t, const core::GridPlan& plan, const PlanColumns& pc,
                                       const std::function<object(object)>& score) {
    // Summed in the runs of the plan's batches, whichever order the pieces come in.
    std::vector<double> sums(plan.n_combos(), 0.0), open(plan.n_combos(), 0.0);
    const size_t run = plan_batch_rows(t, plan);
    score_plan(t, plan, pc, score, [&](const double* y, size_t start, size_t end) {
        core::accumulate_combo_pieces(plan, y, start, end, run, sums.data(), open.data());
    });
    double n = (double) plan.n_rows;
    for (double& s : sums) s = n > 0 ? s / n : 0.0;
    return sums;
}

// Mean score over the table's rows with the feature (pair) set to every grid
// point (combination); a pair's result is row-major, the first feature's grid
// along the rows.
inline std::vector<double> partial_dependence(const Table& t, const FeatureGrid& a, const FeatureGrid* b,
                                              const std::function<object(object)>& score) {
    core::GridPlan plan = core::cartesian_plan(t.rows, a.size(), b ? b->size() : 0);
    PlanColumns pc;
    pc.col[0] = a.col;
    pc.grid[0] = a.grid;
    pc.levels[0] = a.levels;
    if (b) {
        pc.col[1] = b->col;
        pc.grid[1] = b->grid;
        pc.levels[1] = b->levels;
    }
    return combo_means(t, plan, pc, score);
}

// Scores of V variants of n rows of the numeric table `source` that differ in
// one column, batch by batch.  fill(v, a, m, out, first, first_finite, ld)
// writes rows [a, a + m) of variant v into out and returns whether every
// value it wrote is finite: with ld 0 rows one after the other (m x p), else
// column by column (value (t, c) at out[c * ld + t]); for v > 0, `first` holds
// the same rows of variant 0 as its fill wrote them (in the same layout) and
// `first_finite` what that fill returned, so that the fill may copy them
// rather than read the table again.  It runs on the call's workers, so it
// touches no Python object.
// consume(a, m, scores) takes the scores of rows [a, a + m), scores[v] those of
// variant v, without the interpreter lock.
//
// A batch holds every variant of its rows, one after the other, so that the
// model is called once per batch.  It takes the layout of the table: a
// column-major table's columns are copied into a batch laid out column by
// column a column at a time, a row-major table's rows into one laid out row
// by row.  While the model scores one batch, workers fill the next one into a
// second buffer: the copies add no time of their own.  A buffer the model
// kept a reference to (or returned a view of) is never written again.
// Variants that fit one batch are scored in one call.
using VariantFill = std::function<bool(size_t v, size_t a, size_t m, double* out, const double* first,
                                       bool first_finite, size_t ld)>;
using VariantScores = std::function<void(size_t a, size_t m, const double* const* scores)>;

inline void score_column_variants(const core::TableView& source, size_t n, size_t V, const VariantFill& fill,
                                  const std::function<object(object)>& score, const VariantScores& consume) {
    const size_t p = source.cols;
    if (n == 0 || V == 0) return;
    const size_t step = std::min(n, std::max<size_t>(1, call_rows(p) / 2 / V));
    const bool by_column = !source.row_major() && source.row_stride == 1;
    auto buffer_of = [by_column, p](size_t rows) {
        return by_column ? batch_buffer_by_column(rows, p) : batch_buffer(rows, p);
    };
    auto data_of = [by_column](handle buffer) { return by_column ? buffer_data_by_column(buffer) : buffer_data(buffer); };
    // The rows [a, a + m) of every variant into out (of `rows` rows), in
    // pieces of the fill's blocks of each variant (the rows of a piece are
    // read once from the table and then from the cache); finite[b] tells
    // whether piece b wrote finite values only.
    auto pieces = [&fill, p, V, by_column](size_t a, size_t m, double* out, size_t rows, std::vector<char>& finite) {
        const core::Blocks blocks(m, fill_grain(p));
        finite.assign(blocks.count(), 1);
        const size_t ld = by_column ? rows : 0;
        return std::make_pair(blocks.count(), std::function<void(size_t)>([&fill, &finite, blocks, a, m, out, p, V,
                                                                             ld](size_t b) {
            const size_t b0 = blocks.begin(b), len = blocks.end(b) - b0;
            // Row r of the batch starts at out + r * p, or at out + r in a layout by column.
            auto at = [&](size_t r) { return ld ? out + r : out + r * p; };
            double* const first = at(b0);
            const bool first_ok = fill(0, a + b0, len, first, nullptr, true, ld);
            bool ok = first_ok;
            for (size_t v = 1; v < V; ++v) ok &= fill(v, a + b0, len, at(v * m + b0), first, first_ok, ld);
            finite[b] = ok;
        }));
    };
    // The workers a batch's fill takes (whole rows of every variant) and the
    // model's threads, split once for the whole loop.
    const core::ModelFillSplit split = core::split_model_and_fill(core::memory_bound(
        fill_bytes(step * V, p, false), source.data, source.rows * source.cols * sizeof(double)));
    const size_t workers = split.fill;
    auto all_of = [](const std::vector<char>& f) { return std::find(f.begin(), f.end(), 0) == f.end(); };
    std::vector<const double*> scores(V);
    auto score_batch = [&](object batch, size_t a, size_t m, bool finite) {
        auto y = batch_scores(score, batch, m * V, finite, split.model);
        for (size_t v = 0; v < V; ++v) scores[v] = y.data + v * m;
        kit::nogil release;
        consume(a, m, scores.data());
    };
    std::vector<char> finite;
    if (n == step) {
        object buffer = buffer_of(n * V);
        auto [count, body] = pieces(0, n, data_of(buffer), n * V, finite);
        {
            kit::nogil release;
            core::parallel_for(count, body, workers);
        }
        score_batch(buffer, 0, n, all_of(finite));
        return;
    }
    object buffers[2];
    double* data[2];
    auto fresh = [&](size_t s) {
        buffers[s] = by_column ? np().attr("empty")(nb::make_tuple(p, V * step), nb::arg("dtype") = "float64").attr("T")
                               : np().attr("empty")(nb::make_tuple(V * step, p), nb::arg("dtype") = "float64");
        data[s] = data_of(buffers[s]);
    };
    fresh(0);
    fresh(1);
    {
        auto [count, body] = pieces(0, step, data[0], V * step, finite);
        kit::nogil release;
        core::parallel_for(count, body, workers);
    }
    std::vector<char> next_finite;
    for (size_t a = 0, s = 0; a < n; a += step, s ^= 1) {
        const size_t m = std::min(n, a + step) - a;
        // The next batch, filled beside the model's call on this one.
        std::optional<core::ParallelTask> next;
        if (a + step < n) {
            auto [count, body] =
                pieces(a + step, std::min(n, a + 2 * step) - (a + step), data[s ^ 1], V * step, next_finite);
            next.emplace(count, std::move(body), workers);
        }
        // A short last batch: its variants lie one after the other in the
        // buffer's first rows.
        const Py_ssize_t alone = Py_REFCNT(buffers[s].ptr());
        object batch = m == step ? buffers[s]
                                 : buffers[s][nb::slice((Py_ssize_t) 0, (Py_ssize_t) (m * V), (Py_ssize_t) 1)];
        score_batch(batch, a, m, all_of(finite));
        batch = object();
        if (Py_REFCNT(buffers[s].ptr()) > alone) fresh(s);
        if (next) {
            kit::nogil release;
            next->join();
        }
        finite.swap(next_finite);
    }
}

}  // namespace velkor::explain
