// Shared pieces of the explanation tests: the feature table as the model sees
// it, row samples, the prediction function of a task, the scoring of grid
// plans in large batches, the `features` argument of the effect tests, and
// the inputs record of a run.
#pragma once

#include <velkor/data_view.h>
#include <velkor/array.h>
#include <velkor/core/core.h>
#include <velkor/core/grid_effects.h>
#include <velkor/core/parallel.h>
#include <velkor/kit.h>
#include <velkor/limits.h>
#include <velkor/model_threads.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor::explain {

namespace nb = nanobind;
namespace core = velkor::core;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

inline object np() {
    static handle m = kit::keep(kit::import("numpy"));
    return nb::borrow(m);
}

inline object pd() {
    static handle m = kit::keep(kit::import("pandas"));
    return nb::borrow(m);
}

inline object constant(const char* name) { return kit::import_attr("velkor.utils.constants", name); }

inline bool truthy(handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// list(v): a new list of the items of any iterable (nb::list of a temporary
// object would take the object as it is).
inline nb::list as_list(handle v) {
    PyObject* l = PySequence_List(v.ptr());
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

inline std::string text(handle v) { return nb::cast<std::string>(nb::str(v)); }

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
inline std::string positional_count_message(const char* func, const char* how, size_t expected, size_t given) {
    return std::string(func).substr(0, 200) + "() takes " + std::string(how).substr(0, 8) + " " +
           std::to_string(expected) + " positional argument" + (expected == 1 ? "" : "s") + " (" +
           std::to_string(given) + " given)";
}

// The inputs record: every argument but `self`, keys in alphabetical order.
inline nb::dict inputs_record(const Call& c) {
    std::vector<std::pair<std::string, size_t>> names;
    const kit::Params& ps = c.params();
    for (size_t i = 0; i < ps.size(); ++i)
        if (ps[i].name != "self") names.emplace_back(ps[i].name, i);
    std::sort(names.begin(), names.end());
    nb::dict d;
    for (auto& [name, i] : names) d[name.c_str()] = c[i];
    return d;
}

// ---------------------------------------------------------------------------
// Feature table
// ---------------------------------------------------------------------------

// A 2-D table of features as the model takes it: numeric tables are read as
// float64 (batches are built in the core), others stay NumPy object arrays
// (batches are assembled from row and grid indices).
struct Table {
    object array;                // the 2-D NumPy array
    bool numeric = false;
    kit::Matrix<double> values;  // when numeric
    size_t rows = 0, cols = 0;

    // A numeric table without NaN or infinity (read once, when first asked).
    bool finite() const {
        if (finite_ < 0) {
            bool yes = false;
            if (numeric) {
                kit::nogil release;
                yes = core::all_finite(values.data, rows * cols);
            }
            finite_ = yes ? 1 : 0;
        }
        return finite_ == 1;
    }

    static Table of(handle X) {
        Table t;
        object a = nb::borrow(X);
        if (nb::hasattr(a, "to_numpy") && !nb::hasattr(a, "__array_interface__")) a = a.attr("to_numpy")();
        a = np().attr("asarray")(a);
        if (nb::cast<int>(a.attr("ndim")) != 2) kit::raise(PyExc_ValueError, "The feature table must be two-dimensional.");
        std::string kind = nb::cast<std::string>(a.attr("dtype").attr("kind"));
        t.numeric = kind == "f" || kind == "i" || kind == "u" || kind == "b";
        if (t.numeric) {
            t.values = kit::matrix<double>(a);
            t.array = t.values.owner;
        } else {
            t.array = a;
        }
        nb::tuple shape = nb::borrow<nb::tuple>(t.array.attr("shape"));
        t.rows = nb::cast<size_t>(shape[0]);
        t.cols = nb::cast<size_t>(shape[1]);
        return t;
    }

    // Column j as an object (a 1-D NumPy array).
    object column(size_t j) const {
        static handle all = kit::keep(kit::builtin("slice")(nb::none()));
        return array[nb::make_tuple(all, j)];
    }

private:
    mutable int finite_ = -1;
};

// A new 1-D NumPy array of n values of T, not initialised, and its data
// (NumPy's large arrays take huge pages: scratch memory of many rows is
// faulted in fast).
template <class T>
std::pair<object, T*> scratch(size_t n) {
    object a = np().attr("empty")(n, nb::arg("dtype") = kit::numpy_dtype_name<T>());
    return {a, nb::cast<nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(a, false).data()};
}

// A column as float64, or an invalid object when its values are not numbers.
inline object float_column(handle column) {
    try {
        return np().attr("ascontiguousarray")(column, nb::arg("dtype") = "float64");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return object();
    }
}

// Category codes (0..k-1 in the categories' sorted order when they sort;
// -1 for a missing value) and the categories.
struct Categories {
    std::vector<int64_t> codes;
    object levels;  // 1-D NumPy array of the categories
    size_t size() const { return (size_t) nb::len(levels); }
};

inline Categories categories_of(handle column) {
    object factorize = pd().attr("factorize");
    object res;
    try {
        res = factorize(column, nb::arg("sort") = true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        res = factorize(column);
    }
    Categories c;
    auto codes = kit::column<int64_t>(res[0]);
    c.codes.assign(codes.data, codes.data + codes.size);
    c.levels = np().attr("asarray")(res[1]);
    return c;
}

// Row sample: when the table has more than `sample_size` rows, numpy's global
// generator is seeded with `random_state` and `sample_size` distinct rows are
// drawn, in the order drawn; otherwise every row, in order.
inline object sample_rows(handle X, handle sample_size, handle random_state) {
    size_t n = nb::len(X);
    if (!sample_size.is_none() && (long long) n > kit::to_integer(sample_size, "sample_size")) {
        object random = np().attr("random");
        random.attr("seed")(random_state);
        object idx = random.attr("choice")(n, sample_size, nb::arg("replace") = false);
        return nb::borrow(X)[idx];
    }
    return nb::borrow(X);
}

// The score of every row: the prediction for regression, the class-1
// probability (or its log-odds) for classification.
inline object prediction_function(handle dataset, handle model, handle response_method) {
    object task = dataset.attr("task_type");
    if (task.equal(constant("REGRESSION"))) return model.attr("predict");
    if (task.equal(constant("CLASSIFICATION")))
        return kit::import_attr("velkor.vazuzovod.utils.metric_tools", "get_predict_func")(
            nb::arg("model") = model, nb::arg("task_type") = constant("CLASSIFICATION"),
            nb::arg("response_method") = response_method);
    kit::raise(PyExc_ValueError, "Only regression and classification tasks can be explained, not " +
                                     kit::repr_of(task) + ".");
}

// ---------------------------------------------------------------------------
// Scoring plans in batches
// ---------------------------------------------------------------------------

// Rows per batch: about 2^21 cells (16 MB of float64), whole rows.
inline size_t batch_rows(size_t cols) { return std::max<size_t>(1024, (size_t(1) << 21) / std::max<size_t>(1, cols)); }

// A rows x p float64 array to fill batches into.  The module keeps the last
// one (up to 2^21 cells, 16 MB) and hands it out again while nobody else holds it or
// a view of it, so that repeated explanations do not fault in fresh pages;
// a batch a model kept a reference to is never written again.
inline object batch_buffer(size_t rows, size_t p) {
    static PyObject* cache = nullptr;  // a 1-D float64 array owned by the module
    const size_t need = rows * p;
    if (cache && Py_REFCNT(cache) == 1 && (size_t) PyObject_Length(cache) >= need) {
        object flat = nb::borrow(cache)[nb::slice((Py_ssize_t) 0, (Py_ssize_t) need, (Py_ssize_t) 1)];
        return flat.attr("reshape")(nb::make_tuple(rows, p));
    }
    object fresh = np().attr("empty")(need, nb::arg("dtype") = "float64");
    if (need <= (size_t(1) << 21)) {
        Py_XDECREF(cache);
        cache = fresh.inc_ref().ptr();
    }
    return fresh.attr("reshape")(nb::make_tuple(rows, p));
}

// Filling a batch is a copy bound by memory bandwidth, which a few threads
// saturate: it runs in blocks of about 1 MB (rows of p columns) on at most
// kFillWorkers workers.
constexpr size_t kFillWorkers = 4;

inline size_t fill_grain(size_t p) { return std::max<size_t>(1024, (size_t(1) << 17) / std::max<size_t>(1, p)); }

// Runs fill(a, b) over the blocks [a, b) of m rows of a batch p columns wide.
inline void fill_in_blocks(size_t m, size_t p, const std::function<void(size_t, size_t)>& fill) {
    core::parallel_blocks(core::Blocks(m, fill_grain(p)), [&fill](size_t a, size_t b, size_t) { fill(a, b); },
                          kFillWorkers);
}

// The scores of a batch of m rows; with `finite` (every value of the batch
// known to be finite) without the model's input check.
inline kit::Column<double> batch_scores(const std::function<object(object)>& score, const object& batch, size_t m,
                                        bool finite) {
    object pred;
    kit::ModelThreads threads;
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

// Rows of the plan per batch: about 2^21 cells; a cartesian plan over a table
// that fits a batch takes whole copies of the table.
inline size_t plan_batch_rows(const Table& t, const core::GridPlan& plan) {
    size_t step = std::min(plan.size(), batch_rows(t.cols));
    if (plan.cartesian && plan.n_rows > 0 && plan.n_rows <= step) step = (step / plan.n_rows) * plan.n_rows;
    return step;
}

// Scores every row of the plan with `score` (a batch table -> one number per
// row), batch by batch, handing each batch's scores to `consume(pred, start,
// end)`.  A numeric table's batches are filled in the core into one reused
// buffer; an object table's batches are taken row-wise and column-wise by
// NumPy from the plan's indices.  The scores of a cartesian plan may come in
// pieces that each lie within one grid combination, every combination's rows
// in order (the pieces of different combinations may interleave).
inline void score_plan(const Table& t, const core::GridPlan& plan, const PlanColumns& pc,
                       const std::function<object(object)>& score,
                       const std::function<void(const double*, size_t, size_t)>& consume) {
    const size_t total = plan.size();
    if (total == 0) return;
    size_t step = plan_batch_rows(t, plan);
    // A cartesian plan over a table that fits a batch is scored in batches of
    // whole table copies: after the first batch only the perturbed columns
    // change.
    const bool whole_copies = plan.cartesian && plan.n_rows > 0 && plan.n_rows <= step;
    // Over a larger numeric table, a block of its rows is copied once and
    // scored at every grid combination, only the perturbed columns rewritten
    // from one to the next.  The block is the whole table up to 2^25 cells
    // (256 MB, the one copy scikit-learn makes too), so that the model is
    // called once per combination: each call of a model can cost a fixed
    // time of its own (BLAS threads starting, input checks).
    const bool row_blocks = t.numeric && plan.cartesian && plan.n_rows > step;
    const size_t p = t.cols;
    if (row_blocks) step = std::min(plan.n_rows, std::max(step, (size_t(1) << 25) / std::max<size_t>(1, p)));
    object buffer;
    double* buf = nullptr;
    if (t.numeric) {
        buffer = batch_buffer(step, p);
        buf = nb::cast<nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(buffer).data();
    }
    // A batch of a finite table with its grid values is finite: the model's
    // input check is left out.
    const bool finite = t.numeric && core::all_finite(pc.grid[0].data(), pc.grid[0].size()) &&
                        core::all_finite(pc.grid[1].data(), pc.grid[1].size()) && t.finite();
    static handle all = kit::keep(kit::builtin("slice")(nb::none()));
    if (row_blocks) {
        const size_t n = plan.n_rows, combos = plan.n_combos();
        const double* grids[2] = {pc.grid[0].data(), pc.grid[1].data()};
        for (size_t r0 = 0; r0 < n; r0 += step) {
            const size_t m = std::min(n, r0 + step) - r0;
            object batch = m == step ? buffer : buffer[nb::slice((Py_ssize_t) 0, (Py_ssize_t) m, (Py_ssize_t) 1)];
            for (size_t c = 0; c < combos; ++c) {
                const size_t start = c * n + r0;
                {
                    kit::nogil release;
                    fill_in_blocks(m, p, [&](size_t a, size_t b) {
                        core::fill_batch(t.values.data, p, plan, pc.col, grids, start + a, start + b, buf + a * p,
                                         c > 0);
                    });
                }
                auto y = batch_scores(score, batch, m, finite);
                kit::nogil release;
                consume(y.data, start, start + m);
            }
        }
        return;
    }
    for (size_t start = 0; start < total; start += step) {
        size_t end = std::min(total, start + step);
        size_t m = end - start;
        object batch;
        if (t.numeric) {
            const double* grids[2] = {pc.grid[0].data(), pc.grid[1].data()};
            {
                kit::nogil release;
                const bool columns_only = whole_copies && start > 0;
                fill_in_blocks(m, p, [&](size_t a, size_t b) {
                    core::fill_batch(t.values.data, p, plan, pc.col, grids, start + a, start + b, buf + a * p,
                                     columns_only);
                });
            }
            batch = m == step ? buffer : buffer[nb::slice((Py_ssize_t) 0, (Py_ssize_t) m, (Py_ssize_t) 1)];
        } else {
            std::vector<int64_t> src(m), a(m), b(m);
            core::plan_indices(plan, start, end, src.data(), a.data(), b.data());
            batch = t.array.attr("take")(kit::to_numpy(std::move(src)), nb::arg("axis") = 0);
            batch[nb::make_tuple(all, pc.col[0])] = pc.levels[0].attr("take")(kit::to_numpy(std::move(a)));
            if (plan.n_cols == 2)
                batch[nb::make_tuple(all, pc.col[1])] = pc.levels[1].attr("take")(kit::to_numpy(std::move(b)));
        }
        auto y = batch_scores(score, batch, m, finite);
        {
            kit::nogil release;
            consume(y.data, start, end);
        }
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

// Scores of V variants of the rows of a numeric table that differ in one
// column, batch by batch.  fill(v, a, m, out) writes rows [a, a + m) of
// variant v into out (m x p) and returns whether every value it wrote is
// finite; it runs on the call's workers, so it touches no Python object.
// consume(a, m, scores) takes the scores of rows [a, a + m), scores[v] those of
// variant v, without the interpreter lock.
//
// A batch holds every variant of its rows, one after the other, so that the
// model is called once per batch.  While the model scores one batch, workers
// fill the next one into a second buffer: the copies add no time of their
// own.  A buffer the model kept a reference to (or returned a view of) is
// never written again.  A table whose variants fit one batch is scored in one
// call, in the module's kept buffer when it is small (see batch_buffer).
using VariantFill = std::function<bool(size_t v, size_t a, size_t m, double* out)>;
using VariantScores = std::function<void(size_t a, size_t m, const double* const* scores)>;

inline double* buffer_data(handle buffer) {
    return nb::cast<nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(buffer).data();
}

inline void score_column_variants(size_t n, size_t p, size_t V, const VariantFill& fill,
                                  const std::function<object(object)>& score, const VariantScores& consume) {
    if (n == 0 || V == 0) return;
    // Batches of about 2^24 cells (128 MB), two of them at a time: a model
    // called on many rows at once pays its own cost per call (BLAS threads
    // starting, input checks) seldom.
    constexpr size_t kCells = size_t(1) << 24;
    const size_t step = std::min(n, std::max<size_t>(1, kCells / std::max<size_t>(1, p) / V));
    // The rows [a, a + m) of every variant into out, in pieces of the fill's
    // blocks of each variant (the rows of a piece are read once from the table
    // and then from the cache); finite[b] tells whether piece b wrote finite
    // values only.
    auto pieces = [&fill, p, V](size_t a, size_t m, double* out, std::vector<char>& finite) {
        const core::Blocks blocks(m, fill_grain(p));
        finite.assign(blocks.count(), 1);
        return std::make_pair(blocks.count(), std::function<void(size_t)>([&fill, &finite, blocks, a, m, out, p,
                                                                             V](size_t b) {
            const size_t b0 = blocks.begin(b), len = blocks.end(b) - b0;
            bool ok = true;
            for (size_t v = 0; v < V; ++v) ok &= fill(v, a + b0, len, out + (v * m + b0) * p);
            finite[b] = ok;
        }));
    };
    auto all_of = [](const std::vector<char>& f) { return std::find(f.begin(), f.end(), 0) == f.end(); };
    std::vector<const double*> scores(V);
    auto score_batch = [&](object batch, size_t a, size_t m, bool finite) {
        auto y = batch_scores(score, batch, m * V, finite);
        for (size_t v = 0; v < V; ++v) scores[v] = y.data + v * m;
        kit::nogil release;
        consume(a, m, scores.data());
    };
    std::vector<char> finite;
    if (n == step) {
        object buffer = batch_buffer(n * V, p);
        auto [count, body] = pieces(0, n, buffer_data(buffer), finite);
        {
            kit::nogil release;
            core::parallel_for(count, body, kFillWorkers);
        }
        score_batch(buffer, 0, n, all_of(finite));
        return;
    }
    object buffers[2];
    double* data[2];
    auto fresh = [&](size_t s) {
        buffers[s] = np().attr("empty")(nb::make_tuple(V * step, p), nb::arg("dtype") = "float64");
        data[s] = buffer_data(buffers[s]);
    };
    fresh(0);
    fresh(1);
    {
        auto [count, body] = pieces(0, step, data[0], finite);
        kit::nogil release;
        core::parallel_for(count, body, kFillWorkers);
    }
    std::vector<char> next_finite;
    for (size_t a = 0, s = 0; a < n; a += step, s ^= 1) {
        const size_t m = std::min(n, a + step) - a;
        // The next batch, filled beside the model's call on this one.
        std::optional<core::ParallelTask> next;
        if (a + step < n) {
            auto [count, body] = pieces(a + step, std::min(n, a + 2 * step) - (a + step), data[s ^ 1], next_finite);
            next.emplace(count, std::move(body), kFillWorkers);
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

// ---------------------------------------------------------------------------
// Partial dependence
// ---------------------------------------------------------------------------

// The grid of one feature: its categories (sorted when they sort), or for a
// numerical feature the points of core::pdp_grid.
struct FeatureGrid {
    size_t col = 0;
    bool categorical = false;
    std::vector<double> grid;      // numeric tables: the grid values as numbers
    object levels;                 // the grid values as a 1-D NumPy array
    // With `with_nearest` only: per row its category, or the nearest grid
    // point; -1 when missing.
    std::vector<int64_t> nearest;
    size_t size() const { return (size_t) nb::len(levels); }
};

inline FeatureGrid feature_grid(const Table& t, size_t col, bool categorical, double lo, double hi, size_t resolution,
                                bool with_nearest = false) {
    FeatureGrid g;
    g.col = col;
    object column = t.column(col);
    object as_float = categorical ? object() : float_column(column);
    g.categorical = !as_float.is_valid();
    if (g.categorical) {
        Categories cats = categories_of(column);
        g.levels = cats.levels;
        if (with_nearest) g.nearest = std::move(cats.codes);
        if (t.numeric) {
            auto lv = kit::column<double>(cats.levels);
            g.grid.assign(lv.data, lv.data + lv.size);
        }
    } else {
        auto x = kit::column<double>(as_float);
        if (with_nearest) g.nearest.assign(x.size, -1);
        bool too_close = false;
        {
            kit::nogil release;
            g.grid = core::pdp_grid(x.data, x.size, lo, hi, resolution);
            // Points between two percentiles that coincide make no grid (a
            // grid of `resolution` points comes from the percentiles).
            too_close = g.grid.size() >= 2 && g.grid.size() == resolution &&
                        std::fabs(g.grid.front() - g.grid.back()) <= 1e-8 + 1e-5 * std::fabs(g.grid.back());
            if (with_nearest && !too_close) core::nearest_grid(x.data, x.size, g.grid.data(), g.grid.size(), g.nearest.data());
        }
        if (too_close)
            kit::raise(PyExc_ValueError, "percentiles are too close to each other, unable to build the grid. Please "
                                         "choose percentiles that are further apart.");
        g.levels = kit::to_numpy(std::vector<double>(g.grid));
    }
    if (g.size() == 0) kit::raise(PyExc_ValueError, "Column " + std::to_string(col) + " has no values to make a grid of.");
    return g;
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

// `percentiles`: two numbers 0 <= low < high <= 1.
inline std::pair<double, double> parse_percentiles(handle p) {
    const char* msg = "percentiles must hold two numbers between 0 and 1, the first below the second.";
    if (nb::len(p) != 2) kit::raise(PyExc_ValueError, msg);
    double lo, hi;
    try {
        lo = nb::cast<double>(kit::to_float(nb::borrow(p)[0]));
        hi = nb::cast<double>(kit::to_float(nb::borrow(p)[1]));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        kit::raise(PyExc_ValueError, msg);
    }
    if (!(lo >= 0.0 && hi <= 1.0 && lo < hi)) kit::raise(PyExc_ValueError, msg);
    return {lo, hi};
}

// The size of an effect's grid, checked against its bound: the points of
// one feature's grid, or the points along each feature of a pair's.  With
// `scored`, the model scores every row at every point of the grid (partial
// dependence); else the grid's points and effects are only held and drawn
// (ALE).
inline long long grid_size(handle value, const char* name, bool pair, bool scored) {
    if (pair) {
        const std::string cells = std::to_string(limits::kMaxPairGrid) + " x " + std::to_string(limits::kMaxPairGrid);
        return limits::count(value, name, limits::kMaxPairGrid,
                             scored ? "the model scores every row in every cell of a pair's grid, " + cells + " at most"
                                    : "the effect of a pair is computed in every cell of its grid, " + cells + " at most");
    }
    return limits::count(value, name, limits::kMaxFeatureGrid,
                         scored ? "the model scores every row at every point of the grid"
                                : "the grid's points and their effects are held and drawn");
}

// The grid arguments of the partial-dependence methods: `percentiles` and
// `grid_resolution`, within the bound of one feature's grid or, with `pair`,
// of a pair's.
struct GridSettings {
    double lo, hi;
    size_t resolution;
};

inline GridSettings grid_settings(handle percentiles, handle grid_resolution, bool pair) {
    auto [lo, hi] = parse_percentiles(percentiles);
    long long res = grid_size(grid_resolution, "grid_resolution", pair, true);
    return {lo, hi, (size_t) res};
}

// The rows a test scores: the input features of its data part, sampled as the
// call asks, and the model's prediction function for its response method.
struct ScoredRows {
    object X, predict;
};

inline ScoredRows scored_rows(handle dataset, handle model, const Call& c) {
    object X = kit::X_y_view(dataset, c["dataset"])[0];
    X = sample_rows(X, c["sample_size"], c["random_state"]);
    return {X, prediction_function(dataset, model, c["response_method"])};
}

// The result of an explanation of `model` on `dataset` (`result_cls` the
// result class).
inline object explanation_result(handle result_cls, handle self, handle dataset, handle model, handle inputs,
                                 handle value, handle table, handle options) {
    return result_cls(nb::arg("key") = self.attr("key"), nb::arg("data") = dataset.attr("name"),
                      nb::arg("model") = nb::getattr(model, "name", nb::none()), nb::arg("inputs") = inputs,
                      nb::arg("value") = value, nb::arg("table") = table, nb::arg("options") = options);
}

// ---------------------------------------------------------------------------
// The `features` argument of the effect tests
// ---------------------------------------------------------------------------

// One explanation (one name or a pair), or several one-feature explanations.
struct FeatureRequest {
    bool single = false;
    std::vector<size_t> idx;  // single: positions, ascending; several: one position per entry
};

inline long position_of(const std::vector<std::string>& names, const std::string& name) {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : (long) (it - names.begin());
}

[[noreturn]] inline void invalid_argument(const std::string& message) {
    kit::raise(kit::import_attr("velkor.exceptions", "InvalidArgument"), message);
}

inline size_t require_feature(const std::vector<std::string>& names, handle name) {
    if (!PyUnicode_Check(name.ptr())) invalid_argument("Invalid type " + kit::type_name_of(name) + " in features tuple.");
    long at = position_of(names, nb::cast<std::string>(name));
    if (at < 0) invalid_argument("Feature '" + text(name) + "' is not in the provided feature_names list.");
    return (size_t) at;
}

// None: every feature alone.  A name: that feature.  A tuple or list of one
// or two names: one explanation of them (a pair in the table's column order).
// A sequence of entries (each a sequence whose first element names the
// feature, such as one-element tuples): one explanation per entry.  Every
// name must be a feature name; a text is never read as a sequence of
// letters.
inline FeatureRequest parse_features(handle features, const std::vector<std::string>& names) {
    FeatureRequest r;
    if (features.is_none()) {
        for (size_t i = 0; i < names.size(); ++i) r.idx.push_back(i);
        return r;
    }
    if (PyUnicode_Check(features.ptr())) {
        r.single = true;
        r.idx.push_back(require_feature(names, features));
        return r;
    }
    nb::list entries = as_list(features);  // TypeError for what is not a sequence
    bool all_text = true;
    for (handle e : entries)
        if (!PyUnicode_Check(e.ptr())) all_text = false;
    if (all_text) {
        r.single = true;
        if (nb::len(entries) < 1 || nb::len(entries) > 2) invalid_argument("features tuple must contain 1 or 2 elements.");
        for (handle e : entries) r.idx.push_back(require_feature(names, e));
        std::sort(r.idx.begin(), r.idx.end());
        if (r.idx.size() == 2 && r.idx[0] == r.idx[1]) invalid_argument("A pair of features needs two different names.");
        return r;
    }
    for (handle e : entries) {
        if (PyUnicode_Check(e.ptr())) {
            r.idx.push_back(require_feature(names, e));
            continue;
        }
        object first = nb::borrow(e)[0];  // TypeError / IndexError for an entry without a first element
        r.idx.push_back(require_feature(names, first));
        for (handle rest : as_list(nb::borrow(e))) require_feature(names, rest);
    }
    return r;
}

inline std::vector<std::string> names_of(handle list) {
    std::vector<std::string> out;
    for (handle n : list) out.push_back(text(n));
    return out;
}

// The parameters of the partial-dependence tests' `run`: `features` of the
// declared type `features_type`, grids of `grid_resolution` points by default.
inline kit::Params grid_run_params(const char* features_type, int grid_resolution) {
    using kit::arg;
    return {arg("self"),
            arg("features", nullptr).type(features_type),
            arg("dataset", "test").type("str"),
            arg("sample_size", 5000).type("int"),
            arg("percentiles", nb::make_tuple(0, 1)).type("tuple"),
            arg("grid_resolution", grid_resolution).type("int"),
            arg("response_method", "auto").type("str"),
            arg("random_state", 0).type("int")};
}

// What a partial-dependence test reads before its features: the record of the
// call, the grid settings, the dataset and the model, and the dataset's
// feature names and types.
struct GridRun {
    nb::dict inputs;
    GridSettings grid;
    object dataset, model, types;
    std::vector<std::string> names;

    // `grid_resolution` checked against the bound of one feature's grid or,
    // with `pair`, of a pair's.
    void resolve(handle grid_resolution, bool pair) {
        grid.resolution = (size_t) grid_size(grid_resolution, "grid_resolution", pair, true);
    }

    // The grid of feature `i` of the table `t`.
    FeatureGrid grid_of(const Table& t, size_t i, handle categorical_text, bool with_nearest = false) const {
        return feature_grid(t, i, types[i].equal(categorical_text), grid.lo, grid.hi, grid.resolution, with_nearest);
    }
};

// The grid's resolution is set once the features tell whether a pair is
// explained (GridRun::resolve).
inline GridRun grid_run(Call& c) {
    kit::check_declared(c);
    handle self = c.self();
    GridRun r;
    r.inputs = inputs_record(c);
    auto [lo, hi] = parse_percentiles(c["percentiles"]);
    r.grid = {lo, hi, 0};
    r.dataset = self.attr("dataset");
    r.model = self.attr("model");
    r.names = names_of(r.dataset.attr("feature_names"));
    r.types = r.dataset.attr("feature_types");
    return r;
}

// A run method with a required first argument `first` whose absence raises
// "run() takes at least 2 positional arguments (1 given)": it is bound with a
// private default that marks it missing, while its signature and defaults
// show it required.
inline object marker() {
    static handle m = kit::keep(kit::builtin("object")());
    return nb::borrow(m);
}

inline void show_required(handle fn, const kit::Params& shown) {
    nb::setattr(fn, "__signature__", kit::detail::signature_of(shown));
    nb::list defaults;
    for (const kit::Param& p : shown)
        if (p.kind == kit::Kind::Normal && p.has_default) defaults.append(p.default_value);
    nb::setattr(fn, "__defaults__", nb::len(defaults) ? object(nb::tuple(defaults)) : object(nb::none()));
}

// Rounded values for axis labels.
inline nb::list label_texts(handle values) {
    nb::list out;
    object rounded = nb::borrow(values);
    std::string kind = nb::cast<std::string>(np().attr("asarray")(values).attr("dtype").attr("kind"));
    if (kind == "f") rounded = np().attr("round")(np().attr("asarray")(values), 4);
    for (handle v : rounded) {
        if (kind == "f") {
            double d = nb::cast<double>(v);
            if (d == (double) (long long) d && std::fabs(d) < 1e15) {
                out.append(nb::str(std::to_string((long long) d).c_str()));
                continue;
            }
            out.append(nb::str(nb::float_(d)));
        } else {
            out.append(nb::str(v));
        }
    }
    return out;
}

}  // namespace velkor::explain
