// SlicingTestBase: the base of the segment tests.  It cuts the rows of a data
// part into the segments of one feature or the cells of a feature pair,
// scores every segment, flags the weak ones against a threshold, tabulates
// them worst first and draws the segment charts.
//
// Rows are put into segments in one pass and grouped by one counting sort
// (velkor/core/segments.h).  A score function made by
// `_get_metric_score_func` from one of the package's metric scorers is
// evaluated for all segments at once in the core; any other score function is
// called once per segment through `_evaluate_segment`.
//
// Rows whose sliced value is missing (and, for a categorical feature, rows of
// a category that is not among its categories) form one more segment,
// "Missing", after the feature's own segments, whenever there are such rows.
#include "../diagnose/slice_common.h"
#include "../test_class.h"
#include "segment_columns.h"
#include <velkor/records_table.h>

#include <velkor/core/parallel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace seg = velkor::core::segments;
namespace sl = velkor::slicing;
namespace st = velkor::slice_tests;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kMissing = "Missing";

handle g_mc, g_render_final, g_scores_over_sizes, g_np, g_ndarray, g_numerical, g_categorical, g_date;

nb::list as_list(handle seq) { return nb::list(kit::builtin("list")(seq)); }

object float_list(std::initializer_list<double> v) {
    nb::list l;
    for (double x : v) {
        if (x == std::floor(x)) l.append(nb::int_((long) x));
        else l.append(nb::float_(x));
    }
    return l;
}

// [[a, b], [c, d]] and the like.
object spans(std::initializer_list<std::initializer_list<double>> v) {
    nb::list l;
    for (auto& pair : v) l.append(float_list(pair));
    return l;
}

void check_metric(handle metric) { kit::check_str(metric, "metric", true); }

void hide(handle chart, const char* axis) { nb::setattr(chart.attr(axis)[0], "show", nb::bool_(false)); }

// The options of a chart built here: nothing else holds it, so its series
// move into the options rather than being copied.
object render_final(handle chart) { return g_render_final(chart); }

// The size panel below a score panel: one bar per segment.
object size_panel(handle ticks, handle counts, handle feature_name, bool split_number) {
    object d = g_mc.attr("barplot")(nb::arg("x") = ticks, nb::arg("y") = counts, nb::arg("orient") = "vertical");
    d.attr("set_xaxis")(nb::arg("axis_name") = feature_name, nb::arg("axis_label_rotate") = 20);
    if (split_number)
        d.attr("set_yaxis")(nb::arg("axis_name") = "Counts", nb::arg("split_number") = 2);
    else
        d.attr("set_yaxis")(nb::arg("axis_name") = "Counts");
    d.attr("set_tooltip")(nb::arg("precision") = 0);
    return d;
}

object score_over_size(handle main, handle dens) {
    nb::list charts, grid, positions;
    charts.append(main);
    charts.append(dens);
    grid.append(10);
    grid.append(10);
    positions.append(spans({{0, 10}, {0, 6}}));
    positions.append(spans({{0, 10}, {6.5, 9}}));
    return g_mc.attr("SubPlots")(charts, nb::arg("subplots_grid") = grid, nb::arg("subplots_position") = positions);
}

// The y axis of a score panel: named after the metric, its line hidden; no x
// axis (the size panel below carries the segment labels).
void score_axes(handle main, handle metric) {
    main.attr("set_yaxis")(nb::arg("axis_name") = metric);
    hide(main, "xAxis");
    nb::dict line;
    line["show"] = false;
    nb::setattr(main.attr("yAxis")[0], "axisLine", line);
}

void threshold_line(handle main, handle threshold) {
    if (!threshold.is_none())
        main.attr("add_hline")(threshold, nb::arg("line_type") = "dashed", nb::arg("color") = "red");
}

// The x axis of a step line: [0, 1], every segment of equal width.
void unit_x_axis(handle main) {
    nb::list lim;
    lim.append(0);
    lim.append(1);
    main.attr("set_xaxis")(nb::arg("lim") = lim);
}

// The chart of one score panel `main` above the size of every segment, titled
// `name` and rendered (the arguments of a one-series chart builder).
object one_series_chart(handle main, Call& c) {
    score_axes(main, c["metric"]);
    threshold_line(main, c["threshold"]);
    main.attr("set_tooltip")(nb::arg("precision") = 4);
    object dens = size_panel(c["ticks"], c["counts"], c["feature_name"], true);
    object combine = score_over_size(main, dens);
    combine.attr("set_title")(c["name"]);
    return render_final(combine);
}

// The end of every segment chart builder's documentation.
#define VELKOR_SCORE_CHART_DOC_END                                                               \
    "threshold : float or int, default=None\n    Score of a dashed red line; None draws none.\n" \
    "metric : str, default=None\n    Axis name of the scores.\n\n"                               \
    "Returns\n-------\ndict\n    The chart options."

// Positions along [0, 1] of a step line of k equal steps: the step of every
// one of grid_size points, i.e. the count of inner cuts j/k at or below it (a
// point on a cut belongs to the step on its right).  The cuts are those of
// numpy.linspace(0, 1, k + 1), value for value.
std::vector<int64_t> step_index(handle grids_x, size_t k) {
    auto x = kit::column<double>(grids_x);
    std::vector<double> cuts;
    if (k >= 2) {
        const double step = 1.0 / (double) k;
        for (size_t j = 1; j < k; ++j) cuts.push_back((double) j * step + 0.0);
    }
    std::vector<int64_t> idx(x.size);
    for (size_t i = 0; i < x.size; ++i)
        idx[i] = std::upper_bound(cuts.begin(), cuts.end(), x.data[i]) - cuts.begin();
    return idx;
}

// numpy.linspace(0, 1, grid_size), value for value; sizes it refuses (or
// could not hold) are left to it, for its error.
object new_grid(handle grid_size) {
    constexpr long long kMostPoints = 10000000;
    long long n = PyLong_AsLongLong(grid_size.ptr());
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    if (n < 0 || n > kMostPoints) return g_np.attr("linspace")(0, 1, grid_size);
    std::vector<double> x((size_t) n, 0.0);
    if (n > 1) {
        const double step = 1.0 / (double) (n - 1);
        for (long long i = 0; i < n - 1; ++i) x[(size_t) i] = (double) i * step + 0.0;
        x[(size_t) n - 1] = 1.0;
    }
    return kit::to_numpy(std::move(x));
}

// "hr [0.00, 2.30) | temp [1.40, 6.10)" for every cell of a pair's heat map
// (rows: segments of the first feature); None when the labels do not fit.
object cell_names(handle ticks, handle feature_names, handle scores) {
    object m = g_np.attr("asarray")(scores);
    if (nb::cast<long>(m.attr("ndim")) != 2) return nb::none();
    size_t nr = nb::cast<size_t>(m.attr("shape")[0]), nc = nb::cast<size_t>(m.attr("shape")[1]);
    nb::list rows = as_list(ticks[0]), cols = as_list(ticks[1]);
    if (nb::len(rows) != nr || nb::len(cols) != nc) return nb::none();
    std::string f1 = kit::str_of(feature_names[0]), f2 = kit::str_of(feature_names[1]);
    nb::list out;
    for (size_t i = 0; i < nr; ++i) {
        nb::list row;
        std::string a = f1 + " " + kit::str_of(rows[i]) + " | " + f2 + " ";
        for (size_t j = 0; j < nc; ++j) row.append(nb::str((a + kit::str_of(cols[j])).c_str()));
        out.append(row);
    }
    return out;
}

// The segment label of every point of a step line: the labels at its
// segment positions, as texts (no label when there are fewer labels).
object segment_names(handle ticks, const std::vector<int64_t>& idx) {
    // A list of texts is its own labels (none may end in a null character,
    // which NumPy's texts drop).
    bool plain = PyList_CheckExact(ticks.ptr());
    for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(ticks.ptr()); ++i) {
        PyObject* t = PyList_GET_ITEM(ticks.ptr(), i);
        plain = PyUnicode_CheckExact(t) &&
                !(PyUnicode_GET_LENGTH(t) > 0 && PyUnicode_READ_CHAR(t, PyUnicode_GET_LENGTH(t) - 1) == 0);
    }
    nb::list texts = plain ? nb::borrow<nb::list>(ticks)
                           : nb::borrow<nb::list>(g_np.attr("asarray")(ticks).attr("astype")("str").attr("reshape")(-1).attr("tolist")());
    const size_t k = nb::len(texts);
    if (k == 0) return nb::none();
    // One text object per label, shared by the points of its segment.
    PyObject* out = PyList_New((Py_ssize_t) idx.size());
    if (!out) throw nb::python_error();
    nb::list names = nb::steal<nb::list>(out);
    for (size_t p = 0; p < idx.size(); ++p) {
        PyObject* text = PyList_GET_ITEM(texts.ptr(), (Py_ssize_t) std::clamp<int64_t>(idx[p], 0, (int64_t) k - 1));
        Py_INCREF(text);
        PyList_SET_ITEM(out, (Py_ssize_t) p, text);
    }
    return names;
}

// ---------------------------------------------------------------------------
// Scoring segments
// ---------------------------------------------------------------------------

// Keywords for `_evaluate_segment`: score_func and sample_idx, then the extra
// keywords, none of which may repeat the first two.
nb::dict evaluate_kwargs(handle score_func, handle sample_idx, const nb::dict& extra) {
    nb::dict d;
    d["score_func"] = score_func;
    d["sample_idx"] = sample_idx;
    for (auto [k, v] : extra) {
        if (d.contains(k))
            kit::raise(PyExc_TypeError, "_evaluate_segment() got multiple values for keyword argument '" +
                                            kit::str_of(k) + "'");
        d[k] = v;
    }
    return d;
}

object call_kwargs(handle f, const nb::dict& kwargs) {
    PyObject* r = PyObject_Call(f.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

struct Scored {
    std::vector<int64_t> size;
    std::vector<object> score, ids;
};

// The reported segments of grouped rows, in order: sizes, "Sample_ID"
// slices of one array of row positions, and scores (`values`/`status` from
// the core where it scored a segment, else `_evaluate_segment`).
Scored scored_groups(handle self, handle score_func, const nb::dict& kwargs, seg::Groups&& g, bool native,
                     const std::vector<double>& values, const std::vector<uint8_t>& status,
                     const std::vector<int32_t>& report) {
    std::vector<int64_t> offsets = g.offsets;
    object all_ids = sl::numpy_of(std::move(g));
    Scored out;
    for (int32_t b : report) {
        int64_t begin = offsets[(size_t) b], end = offsets[(size_t) b + 1];
        out.size.push_back(end - begin);
        out.ids.push_back(all_ids[nb::slice((Py_ssize_t) begin, (Py_ssize_t) end, (Py_ssize_t) 1)]);
    }
    object evaluate = self.attr("_evaluate_segment");
    for (size_t i = 0; i < report.size(); ++i) {
        size_t b = (size_t) report[i];
        if (native && status[b] == seg::kScored) {
            out.score.push_back(nb::float_(values[b]));
            continue;
        }
        object pair = call_kwargs(evaluate, evaluate_kwargs(score_func, out.ids[i], kwargs));
        out.score.push_back(pair[1]);
    }
    return out;
}

// float(v) and int(v), as the host converts them.
double as_double(handle v) {
    object f = nb::steal(PyNumber_Float(v.ptr()));
    if (!f.is_valid()) throw nb::python_error();
    return PyFloat_AS_DOUBLE(f.ptr());
}

long as_long(handle v) {
    object i = nb::steal(PyNumber_Long(v.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    return nb::cast<long>(i);
}

// Groups the rows by segment and scores the reported segments, in order.
// Every segment's "Sample_ID" is a slice of one array of row positions.
Scored score_segments(handle self, handle score_func, const nb::dict& kwargs, const int32_t* seg_of_row, size_t n_rows,
                      size_t n_buckets, const std::vector<int32_t>& report, const int64_t* counts = nullptr,
                      const seg::BlockCounts* per_block = nullptr) {
    sl::Native in;
    bool native = sl::native_inputs(score_func, kwargs, in) && in.n == n_rows;
    seg::Groups g;
    std::vector<double> values(n_buckets);
    std::vector<uint8_t> status(n_buckets);
    {
        kit::nogil release;
        if (native)
            g = seg::group_and_score(in.metric, seg_of_row, n_rows, n_buckets, in.y.data, in.p.data,
                                     in.weighted ? in.w.data : nullptr, values.data(), status.data(), counts, per_block);
        else
            g = seg::group_rows(seg_of_row, n_rows, n_buckets, counts, per_block);
    }
    return scored_groups(self, score_func, kwargs, std::move(g), native, values, status, report);
}

// ---------------------------------------------------------------------------
// Numerical features sliced ahead
// ---------------------------------------------------------------------------

// A test over several numerical features bins, groups and scores all of them
// on worker threads (`_prepare_segments`, one feature per worker) while its
// evaluators run feature by feature on the calling thread, building rows and
// charts.  The evaluator of a feature takes the prepared segments when its
// inputs are exactly the ones they are made of (the same column, edges,
// targets, predictions, weights and metric), waiting for them if need be, and
// slices again otherwise.  The test drops what is left when it ends, which
// waits for the workers.
struct Prepared {
    // Inputs, set before the work starts and never changed.
    const double* x = nullptr;
    size_t n = 0, stride = 0;
    std::vector<double> edges;
    seg::Metric metric = seg::Metric::MSE;
    const double *y = nullptr, *p = nullptr, *w = nullptr;
    bool stream_sums = false;  // several features at once: no metric terms stored
    const seg::RowTerms* terms = nullptr;  // the rows' metric terms, taken once for every feature
    // Results, read once `done` is set.
    sl::FeatureSegments fs;  // without the segment of every row
    seg::Groups g;
    std::vector<double> values;
    std::vector<uint8_t> status;
    std::mutex lock;
    std::condition_variable ready;
    bool done = false, failed = false;
};

struct Ahead {
    std::vector<std::unique_ptr<Prepared>> jobs;  // a job taken by its evaluator leaves a null
    std::unique_ptr<velkor::core::ParallelTask> task;
    std::vector<object> owners;  // the arrays the workers read, kept alive until they are done
    seg::RowTerms terms;         // the metric terms of the rows, which every feature reads
    size_t keep_bytes = 0;       // memory blocks kept for later calls once the work is done
};

Ahead& ahead() {
    static Ahead* a = new Ahead();  // never destroyed
    return *a;
}

// Waits for the workers, then forgets every job.
void drop_ahead() {
    Ahead& a = ahead();
    if (a.task) {
        kit::nogil release;
        try {
            a.task->join();
        } catch (...) {
            // A job's failure is its own (`failed`); nothing else is thrown.
        }
    }
    a.task.reset();
    a.jobs.clear();
    a.owners.clear();
    a.terms = seg::RowTerms();
    // Keep the memory of one feature's work (and of the rows' terms) for
    // later calls, as one feature at a time would have.
    if (a.keep_bytes) seg::keep_cached_at_most(a.keep_bytes);
    a.keep_bytes = 0;
}

// The segments of one feature grouped and scored, on a worker.
void prepare_one(Prepared& pr) {
    bool failed = false;
    try {
        const size_t m = pr.edges.size();
        sl::FeatureSegments& f = pr.fs;
        f.n_regular = m >= 2 ? (int32_t) (m - 1) : (int32_t) m;
        f.counts.assign(f.n_buckets(), 0);
        pr.values.assign(f.n_buckets(), 0.0);
        pr.status.assign(f.n_buckets(), 0);
        const double* inner = m >= 2 ? pr.edges.data() + 1 : pr.edges.data();
        size_t k = m >= 2 ? m - 2 : 0;
        auto group = [&](auto* seg_of_row) {
            pr.g = seg::group_and_score(pr.metric, seg_of_row, pr.n, f.n_buckets(), pr.y, pr.p, pr.w,
                                        pr.values.data(), pr.status.data(), f.counts.data(), &f.per_block,
                                        pr.stream_sums, pr.terms);
        };
        if (m > 0 && f.n_buckets() <= 256) {
            // Segment numbers of one byte: a quarter of the memory to write
            // and to read again as the rows are grouped.
            seg::Buffer<uint8_t> seg_of_row(pr.n);
            seg::assign_bins(pr.x, pr.n, pr.stride, inner, k, f.missing_id(), seg_of_row.data(), f.counts.data(),
                             &f.per_block);
            group(seg_of_row.data());
        } else {
            f.seg = seg::Buffer<int32_t>(pr.n);
            seg::assign_bins(pr.x, pr.n, pr.stride, inner, k, f.missing_id(), f.seg.data(), f.counts.data(),
                             &f.per_block);
            if (m == 0) sl::drop_values_without_edges(f);
            group(f.seg.data());
            f.seg = seg::Buffer<int32_t>();
        }
        f.per_block = seg::BlockCounts();
    } catch (...) {
        failed = true;  // out of memory: the evaluator slices this feature itself
    }
    // Notified under the lock: once the evaluator sees `done` it may free the
    // job, and the worker touches it no more.
    std::lock_guard<std::mutex> guard(pr.lock);
    pr.failed = failed;
    pr.done = true;
    pr.ready.notify_all();
}

// The prepared segments of a feature whose inputs are exactly these, taken
// out of the store once they are ready; null when there are none.
std::unique_ptr<Prepared> take_prepared(const sl::Numbers& x, const std::vector<double>& edges, const sl::Native& in) {
    for (auto& job : ahead().jobs) {
        if (!job) continue;
        Prepared& pr = *job;
        if (pr.x == x.data && pr.n == x.n && pr.stride == x.stride && pr.edges == edges && pr.metric == in.metric &&
            pr.y == in.y.data && pr.p == in.p.data && pr.w == (in.weighted ? in.w.data : nullptr) && in.n == x.n) {
            {
                kit::nogil release;
                std::unique_lock<std::mutex> guard(pr.lock);
                pr.ready.wait(guard, [&] { return pr.done; });
            }
            std::unique_ptr<Prepared> out = std::move(job);
            if (out->failed) return nullptr;
            return out;
        }
    }
    return nullptr;
}

std::string format_edge(handle edge, bool date) {
    static handle format = kit::keep(kit::builtin("format"));
    if (date) return nb::cast<std::string>(format(nb::str(edge), ">.10"));
    return nb::cast<std::string>(format(edge, "0.2f"));
}

// Labels of the segments of edges e[0..m]: "[lower, upper)", the last one
// closed by "]"; a single edge makes one segment "[e, e]".
std::vector<std::string> edge_labels(handle edges, bool date) {
    kit::Array1<double> numbers;
    if (!date && PyObject_TypeCheck(edges.ptr(), (PyTypeObject*) g_ndarray.ptr()) &&
        nb::try_cast<kit::Array1<double>>(edges, numbers, false)) {
        // A float64 array: its numbers written here, as format(number, "0.2f")
        // writes them (both exact).
        const size_t m = numbers.shape(0);
        std::vector<std::string> text(m), labels;
        for (size_t k = 0; k < m; ++k) {
            const double v = numbers.data()[k];
            if (!std::isfinite(v)) {
                text[k] = v != v ? "nan" : v > 0 ? "inf" : "-inf";
                continue;
            }
            int len = std::snprintf(nullptr, 0, "%.2f", v);
            text[k].resize((size_t) len + 1);
            std::snprintf(&text[k][0], (size_t) len + 1, "%.2f", v);
            text[k].resize((size_t) len);
        }
        if (m == 1) {
            labels.push_back("[" + text[0] + ", " + text[0] + "]");
            return labels;
        }
        for (size_t k = 0; k + 1 < m; ++k) labels.push_back("[" + text[k] + ", " + text[k + 1] + (k + 2 < m ? ")" : "]"));
        return labels;
    }
    size_t m = nb::len(edges);
    std::vector<std::string> labels;
    if (m == 1) {
        std::string e = format_edge(edges[0], date);
        labels.push_back("[" + e + ", " + e + "]");
        return labels;
    }
    std::vector<std::string> text;
    for (size_t k = 0; k < m; ++k) text.push_back(format_edge(edges[k], date));
    for (size_t k = 0; k + 1 < m; ++k) labels.push_back("[" + text[k] + ", " + text[k + 1] + (k + 2 < m ? ")" : "]"));
    return labels;
}

// Lower and upper edge of regular segment k.
std::pair<object, object> segment_edges(handle edges, size_t k) {
    if (nb::len(edges) == 1) return {edges[0], edges[0]};
    return {edges[k], edges[k + 1]};
}

// One feature sliced: its segments, their labels and their machine-readable
// descriptions.
struct Sliced {
    sl::FeatureSegments fs;
    object type;
    bool categorical = false;
    object bins;  // categories or edges
    std::vector<std::string> labels;
};

Sliced slice_feature(handle X, handle feature, long fidx, handle type, handle bins_dict) {
    Sliced s;
    s.type = nb::borrow(type);
    if (!type.equal(g_categorical) && !type.equal(g_date) && !type.equal(g_numerical))
        kit::raise(PyExc_ValueError, "The feature '" + kit::str_of(feature) + "' has the type '" + kit::str_of(type) +
                                         "', which cannot be sliced.");
    s.bins = bins_dict[feature];
    if (type.equal(g_categorical)) {
        s.categorical = true;
        s.fs = sl::category_segments(sl::column_of(X, fidx), s.bins);
    } else if (type.equal(g_date)) {
        s.fs = sl::time_segments(sl::int64_vector(sl::nanoseconds_of(sl::column_of(X, fidx))), sl::time_edges(s.bins),
                                 feature);
        s.labels = edge_labels(s.bins, true);
    } else if (type.equal(g_numerical)) {
        s.fs = sl::number_segments(sl::numbers_of(X, fidx), sl::number_edges(s.bins), feature);
        s.labels = edge_labels(s.bins, false);
    }
    return s;
}

std::vector<int32_t> reported(const sl::FeatureSegments& fs) {
    std::vector<int32_t> r;
    for (int32_t k = 0; k < fs.n_reported(); ++k) r.push_back(k);
    return r;
}

// A dict key made once, for the many rows of a slicing.
struct Key {
    PyObject* text;
    explicit Key(const char* s) : text(PyUnicode_InternFromString(s)) {
        if (!text) throw nb::python_error();
    }
    void set(nb::dict& d, handle v) const {
        if (PyDict_SetItem(d.ptr(), text, v.ptr()) != 0) throw nb::python_error();
    }
};

// "Segment_Info" entry of a numerical or date segment, or of "Missing".
object range_info(const Sliced& s, size_t k) {
    static const Key k_type("type"), k_missing("missing"), k_lower("lower"), k_upper("upper");
    nb::dict d;
    k_type.set(d, s.type);
    if ((int32_t) k == s.fs.n_regular) {
        k_missing.set(d, nb::bool_(true));
        return d;
    }
    auto [lo, hi] = segment_edges(s.bins, k);
    k_lower.set(d, lo);
    k_upper.set(d, hi);
    return d;
}

handle nan_object() {
    static handle v = kit::keep(nb::float_(kNaN));
    return v;
}

object chart_name(handle self, handle name) { return name.is_none() ? object(self.attr("name")) : nb::borrow(name); }

// The segment rows of a one-feature evaluator (`call` its arguments) and the
// series of its chart, segment by segment.
struct OneFeatureRows {
    nb::list rows, segments, sizes, scores;

    // Segment `i` of `sc`: `segment` its label, `bounds` what "Segment_Info"
    // holds for the feature.
    void add(Call& call, handle feature, handle segment, const Scored& sc, size_t i, handle bounds) {
        static const Key k_feature("Feature"), k_segment("Segment"), k_size("Size"), k_ids("Sample_ID"),
            k_part("Sample_Dataset"), k_info("Segment_Info"), k_threshold("Threshold");
        nb::dict row;
        nb::int_ size(sc.size[i]);
        k_feature.set(row, feature);
        k_segment.set(row, segment);
        k_size.set(row, size);
        row[call["metric"]] = sc.score[i];
        k_ids.set(row, sc.ids[i]);
        k_part.set(row, call["dataset"]);
        nb::dict info;
        info[feature] = bounds;
        k_info.set(row, info);
        k_threshold.set(row, call["threshold"]);
        rows.append(row);
        segments.append(segment);
        sizes.append(size);
        scores.append(sc.score[i]);
    }

    // The rows and the chart drawn by the chart builder `builder`.  Scores
    // that are all floats and the sizes go as float64 arrays.
    nb::tuple result(handle self, Call& call, const char* builder, handle feature, handle ticks) const {
        bool floats = true;
        for (handle v : scores) floats = floats && PyFloat_CheckExact(v.ptr());
        object score_array;
        if (floats) {
            std::vector<double> v;
            v.reserve(nb::len(scores));
            for (handle x : scores) v.push_back(PyFloat_AS_DOUBLE(x.ptr()));
            score_array = kit::to_numpy(std::move(v));
        } else {
            score_array = g_np.attr("array")(scores);
        }
        std::vector<double> size_values;
        for (handle v : sizes) size_values.push_back((double) nb::cast<int64_t>(v));
        object chart = self.attr(builder)(
            nb::arg("scores") = score_array, nb::arg("ticks") = ticks,
            nb::arg("counts") = kit::to_numpy(std::move(size_values)), nb::arg("threshold") = call["threshold"],
            nb::arg("feature_name") = feature, nb::arg("name") = chart_name(self, call["name"]),
            nb::arg("metric") = call["metric"]);
        return nb::make_tuple(rows, chart);
    }
};

bool positive(handle v) {
    int r = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// a * b <= c * d with the host's arithmetic.
bool at_or_below(handle score, handle sign, handle threshold) {
    object l = nb::steal(PyNumber_Multiply(score.ptr(), sign.ptr()));
    if (!l.is_valid()) throw nb::python_error();
    object r = nb::steal(PyNumber_Multiply(threshold.ptr(), sign.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    int res = PyObject_RichCompareBool(l.ptr(), r.ptr(), Py_LE);
    if (res < 0) throw nb::python_error();
    return res == 1;
}

// Every row gets "Weak": True without a threshold, else whether its score
// is at or worse than the threshold (score * sign <= threshold * sign).
void flag_weak(handle rows, handle sign, handle threshold, handle key) {
    for (handle row : rows) {
        bool weak = threshold.is_none() ? true : at_or_below(row[key], sign, threshold);
        row["Weak"] = nb::bool_(weak);
    }
}

// The segment rows and the chart of one feature or a pair (the evaluator's
// result), for the driver's arguments `c`.
object evaluate(Call& c) {
    handle self = c.self();
    nb::list feats;
    if (PyUnicode_Check(c["features"].ptr()))
        feats.append(c["features"]);
    else
        for (handle f : c["features"])
            if (!sl::truthy(feats.attr("__contains__")(f))) feats.append(f);
    object dataset = self.attr("dataset");
    object all_names = dataset.attr("all_feature_names");
    nb::list idx;
    for (handle f : feats)
        if (!f.is_none()) idx.append(all_names.attr("index")(f));
    size_t n = nb::len(feats);
    if (n != 1 && n != 2)
        kit::raise(PyExc_ValueError,
                   "A segment test slices by one feature or by a pair of features; got " + std::to_string(n) + ".");
    nb::dict kw;
    kw["X"] = c["X"];
    kw["dataset"] = c["dataset"];
    kw["features"] = feats;
    kw["features_idx"] = idx;
    kw["bins_dict"] = c["bins_dict"];
    kw["metric"] = c["metric"];
    kw["threshold"] = c["threshold"];
    kw["score_func"] = c["score_func"];
    const char* evaluator;
    if (n == 1) {
        object type = dataset.attr("all_feature_types")[idx[0]];
        if (type.equal(g_categorical))
            evaluator = "_eval_1D_categorical";
        else if (type.equal(g_numerical) || type.equal(g_date))
            evaluator = "_eval_1D_numerical";
        else
            kit::raise(PyExc_ValueError, "The feature '" + kit::str_of(feats[0]) + "' has the type '" + kit::str_of(type) +
                                             "', which cannot be sliced.");
    } else {
        evaluator = "_eval_2D";
        kw["score_sign"] = c["score_sign"];
    }
    for (auto [k, v] : nb::borrow<nb::dict>(c["score_func_kwargs"])) {
        if (kw.contains(k))
            kit::raise(PyExc_TypeError, std::string(evaluator) + "() got multiple values for keyword argument '" +
                                            kit::str_of(k) + "'");
        kw[k] = v;
    }
    return call_kwargs(self.attr(evaluator), kw);
}

kit::Params driver_params() {
    return {arg("self"),      arg("X"),          arg("dataset"),    arg("features"), arg("bins_dict"),
            arg("metric"),    arg("threshold"),  arg("score_sign"), arg("score_func"), kit::varkw("score_func_kwargs")};
}

kit::Params evaluator_params(bool with_sign) {
    kit::Params p = {arg("self"),     arg("X"),       arg("dataset"),   arg("features"), arg("features_idx"),
                     arg("bins_dict"), arg("metric"), arg("threshold")};
    if (with_sign) p.push_back(arg("score_sign"));
    p.push_back(arg("score_func"));
    p.push_back(arg("name", nullptr).ann("str"));
    p.push_back(kit::varkw("score_func_kwargs"));
    return p;
}

}  // namespace

VELKOR_MODULE(slice_base, m) {
    object typing = kit::import("typing");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("List") = typing.attr("List");
    m.attr("Union") = typing.attr("Union");
    g_mc = kit::keep(kit::import("plotvane"));
    g_render_final = kit::keep(kit::import_attr("plotvane.charts", "_render_final"));
    g_scores_over_sizes = kit::keep(kit::import_attr("plotvane.charts", "_scores_over_sizes"));
    m.attr("mc") = g_mc;
    g_np = kit::keep(kit::import("numpy"));
    g_ndarray = kit::keep(g_np.attr("ndarray"));
    m.attr("np") = g_np;
    m.attr("pd") = kit::import("pandas");
    sl::def_kernel_lanes(m);
    object test_base = kit::import_attr("velkor.vazuzovod.base", "TestBase");
    m.attr("TestBase") = test_base;
    m.attr("WorkspaceDataset") = kit::import_attr("velkor.data.workspace_dataset", "WorkspaceDataset");
    m.attr("ModelBase") = kit::import_attr("velkor.models.base", "ModelBase");
    object constants = kit::import("velkor.utils.constants");
    g_numerical = kit::keep(constants.attr("NUMERICAL"));
    g_categorical = kit::keep(constants.attr("CATEGORICAL"));
    g_date = kit::keep(constants.attr("DATE"));
    m.attr("NUMERICAL") = g_numerical;
    m.attr("CATEGORICAL") = g_categorical;
    m.attr("DATE") = g_date;

    kit::def(
        m, "_prepare_segments",
        {arg("X"), arg("features_idx"), arg("bins"), arg("score_func"), kit::varkw("score_func_kwargs")},
        [](Call& c) -> object {
            // Only what an evaluator would slice from these very buffers: a
            // column that needs converting is left to the evaluator.
            nb::dict kwargs = nb::borrow<nb::dict>(c["score_func_kwargs"]);
            sl::Native in;
            drop_ahead();
            if (!sl::native_inputs(c["score_func"], kwargs, in)) return nb::none();
            if (!in.y.owner.is(kwargs["y"]) || !in.p.owner.is(kwargs["prediction"]) ||
                (in.weighted && !in.w.owner.is(kwargs["sample_weight"])))
                return nb::none();
            handle X = c["X"];
            std::vector<std::unique_ptr<Prepared>> jobs;
            const size_t count = nb::len(c["features_idx"]);
            if (nb::len(c["bins"]) != count) kit::raise(PyExc_ValueError, "one list of edges per feature is needed");
            for (size_t j = 0; j < count; ++j) {
                long fidx = as_long(c["features_idx"][j]);
                sl::Numbers x = sl::numbers_of(X, fidx);
                if (!x.owner.is(X) || x.n != in.n) continue;
                std::vector<double> edges = sl::number_edges(c["bins"][j]);
                if (!seg::ascending(edges.data(), edges.size())) continue;
                auto pr = std::make_unique<Prepared>();
                pr->x = x.data;
                pr->n = x.n;
                pr->stride = x.stride;
                pr->edges = std::move(edges);
                pr->metric = in.metric;
                pr->y = in.y.data;
                pr->p = in.p.data;
                pr->w = in.weighted ? in.w.data : nullptr;
                jobs.push_back(std::move(pr));
            }
            // As many features at once as keep the working memory within what the
            // columns sliced take (8 bytes a row each): less the row lists the
            // result keeps, and room for two features' work besides (the
            // call's other buffers).  Each feature at work holds its segment
            // numbers (4 bytes a row at most), and its metric terms or its
            // targets, predictions and weights in segment order (8 bytes a row each)
            // unless the sums of a metric of row terms are taken as the rows
            // are placed (few segments, several features at once).
            const size_t f = jobs.size();
            const bool additive = seg::additive(in.metric);
            bool few = true;
            for (auto& pr : jobs) few = few && pr->edges.size() + 1 <= seg::kMaxStreamedSegments;
            const size_t stored = additive ? 1 + (in.weighted ? 1 : 0) : 2 + (in.weighted ? 1 : 0);
            const size_t kept = seg::narrow_positions(in.n) ? 4 : 8;
            const size_t room = f * (8 - kept);
            auto features_at_once = [&](size_t per_feature, size_t shared) {
                const size_t left = room > shared ? room - shared : 0;
                return left > 3 * per_feature ? left / per_feature - 2 : 1;
            };
            const bool stream = additive && few && velkor::core::planned_workers(f, features_at_once(4, 0)) > 1;
            // Otherwise the metric terms of the rows, which every feature reads,
            // are taken once beforehand (8 bytes a row): a feature then reads
            // one array where it read the targets and the predictions.  (With
            // the sums streamed, the workers would wait for that pass.)
            const bool shared_terms = additive && f >= 2 && !stream;
            const size_t per_feature = stream ? 4 : 4 + 8 * stored;
            const size_t at_once = features_at_once(per_feature, shared_terms ? 8 : 0);
            Ahead& a = ahead();
            if (shared_terms) {
                kit::nogil release;
                try {
                    a.terms = seg::row_terms(in.metric, in.y.data, in.p.data, in.weighted ? in.w.data : nullptr, in.n);
                } catch (const std::bad_alloc&) {
                    a.terms = seg::RowTerms();  // out of memory: each feature takes its own terms
                }
            }
            for (auto& pr : jobs) {
                pr->stream_sums = stream;
                pr->terms = shared_terms && a.terms.terms.size() == in.n ? &a.terms : nullptr;
            }
            // The score of all the rows follows from the same terms.
            object whole = nb::none();
            if (shared_terms && a.terms.terms.size() == in.n) {
                double value;
                uint8_t status;
                {
                    kit::nogil release;
                    seg::score_all_rows(in.metric, a.terms, in.y.data, in.p.data, in.weighted ? in.w.data : nullptr,
                                        in.n, &value, &status);
                }
                if (status == seg::kScored) whole = nb::float_(value);
            }
            std::vector<Prepared*> work;
            for (auto& pr : jobs) work.push_back(pr.get());
            a.jobs = std::move(jobs);
            a.owners = {nb::borrow(X), in.y.owner, in.p.owner};
            if (in.weighted) a.owners.push_back(in.w.owner);
            // The next call takes the same blocks again: the rows' terms as well.
            a.keep_bytes = (per_feature + (a.terms.terms.size() == in.n ? 8 : 0)) * in.n;
            a.task = std::make_unique<velkor::core::ParallelTask>(
                f, [work](size_t j) { prepare_one(*work[j]); }, at_once);
            if (!a.task->started()) {
                // One thread: the features are sliced here and now.
                kit::nogil release;
                a.task->join();
            }
            return whole;
        },
        "Bin, group and score numerical features on worker threads, one feature per worker,\n"
        "while a test that slices by each of them in turn runs its evaluators.  An evaluator\n"
        "takes a feature's segments when its inputs are exactly these (same column buffer,\n"
        "edges, targets, predictions, weights and metric), waiting for them if need be, and\n"
        "slices again otherwise; features whose column or scorer the evaluators would convert\n"
        "are left to them.  `_drop_prepared_segments` ends the work.\n\n"
        "Returns the score of all the rows when the rows' metric terms were taken for the\n"
        "features together (the score `score_func` gives every row), else None.");
    kit::def(
        m, "_drop_prepared_segments", {}, [](Call&) -> object {
            drop_ahead();
            return nb::none();
        },
        "Wait for the workers of `_prepare_segments` and forget the segments no evaluator took.");

    kit::ClassBuilder b(m, "SlicingTestBase", {test_base},
                        R"doc(Base class of the segment tests.

A segment test cuts the rows of a data part into the segments of one feature (its
categories, or bins of its numbers or dates) or into the cells of a pair of features,
scores the model on every segment, flags as weak the segments whose score is at or
worse than a threshold, and charts the scores.  Rows whose value of a sliced feature
is missing form one more segment, "Missing", after the feature's own segments.

Parameters
----------
dataset : WorkspaceDataset
    The dataset the test reads.
model : ModelBase, or list of ModelBase
    The model under test, or the models compared.
)doc");

    // ---- constructor -------------------------------------------------------
    {
        object init = kit::function(
            b.fdef("__init__", {arg("self"), kit::varargs("args"), kit::varkw("kwargs")}, nullptr),
            [test_base](Call& c) -> object {
                velkor::test_class::DatasetModel given = velkor::test_class::dataset_and_model(c);
                test_base.attr("__init__")(c.self(), nb::arg("dataset") = given.dataset, nb::arg("model") = given.model);
                return nb::none();
            });
        nb::setattr(init, "__signature__",
                    kit::detail::signature_of({arg("self"), arg("dataset").ann("WorkspaceDataset"),
                                               arg("model").ann("Union[ModelBase, Tuple, List]")}));
        b.attr("__init__", init);
    }

    // ---- chart builders ----------------------------------------------------
    b.staticmethod(
        "_visualize_1D_categorical",
        {arg("scores"), arg("ticks"), arg("counts"), arg("feature_name"), arg("name"),
         arg("threshold", nullptr).ann("Union[float, int]"), arg("metric", nullptr).ann("str")},
        [](Call& c) -> object {
            check_metric(c["metric"]);
            object main = g_mc.attr("barplot")(nb::arg("x") = c["ticks"], nb::arg("y") = c["scores"],
                                               nb::arg("orient") = "vertical");
            return one_series_chart(main, c);
        },
        "Chart of one score per category (bars) above the size of every category.\n\n"
        "Parameters\n----------\n"
        "scores, ticks, counts : array\n    Score, label and size of every segment, in segment order.\n"
        "feature_name : str\n    Axis name of the size chart.\nname : str\n    Title.\n"
        VELKOR_SCORE_CHART_DOC_END);

    b.staticmethod(
        "_visualize_1D_numerical",
        {arg("scores"), arg("ticks"), arg("counts"), arg("feature_name"), arg("name"), arg("grid_size", 1000).ann("int"),
         arg("threshold", nullptr).ann("Union[float, int]"), arg("metric", nullptr).ann("str")},
        [](Call& c) -> object {
            kit::check_int(c["grid_size"], "grid_size");
            check_metric(c["metric"]);
            object grids_x = new_grid(c["grid_size"]);
            std::vector<int64_t> idx = step_index(grids_x, nb::len(c["scores"]));
            object grids_y;
            kit::Array1<double> scores;
            if (PyObject_TypeCheck(c["scores"].ptr(), (PyTypeObject*) g_ndarray.ptr()) &&
                nb::try_cast<kit::Array1<double>>(c["scores"], scores, false) && scores.shape(0) > 0) {
                // scores[idx], taken here
                std::vector<double> y(idx.size());
                for (size_t p = 0; p < idx.size(); ++p) y[p] = scores.data()[idx[p]];
                grids_y = kit::to_numpy(std::move(y));
            } else {
                grids_y = c["scores"][kit::to_numpy(std::vector<int64_t>(idx))];
            }
            // Every point of the step line is named by its segment, which heads
            // its tooltip (its position along [0, 1] means nothing to a reader).
            object names = segment_names(c["ticks"], idx);
            if (!names.is_none())
                // The layout below, made in one step.
                return g_scores_over_sizes(grids_x, grids_y, names, c["ticks"], c["counts"], c["feature_name"],
                                           c["name"], c["threshold"], c["metric"]);
            object main = g_mc.attr("lineplot")(grids_x, grids_y, nb::arg("names") = names);
            unit_x_axis(main);
            return one_series_chart(main, c);
        },
        "Chart of one score per ordered segment (a step line, every segment of equal width)\n"
        "above the size of every segment.\n\n"
        "Parameters\n----------\n"
        "scores : numpy.ndarray\n    Score of every segment, in segment order.\n"
        "ticks, counts : array\n    Label and size of every segment.\n"
        "feature_name : str\n    Axis name of the size chart.\nname : str\n    Title.\n"
        "grid_size : int, default=1000\n    Number of points of the step line.\n"
        VELKOR_SCORE_CHART_DOC_END);

    b.staticmethod(
        "_visualize_2D",
        {arg("scores"), arg("ticks"), arg("counts"), arg("feature_names"), arg("name"),
         arg("map_range", nullptr).ann("Union[List, Tuple]"), arg("metric", nullptr).ann("str")},
        [](Call& c) -> object {
            check_metric(c["metric"]);
            handle ticks = c["ticks"], counts = c["counts"], names = c["feature_names"];
            object fig = g_mc.attr("Figure")();
            // Every cell is named by its two segments, which head its tooltip.
            object main = g_mc.attr("heatmap")(nb::arg("data") = c["scores"],
                                               nb::arg("names") = cell_names(ticks, names, c["scores"]));
            nb::list colors = as_list(g_mc.attr("plot").attr("config").attr("DEFAULT_SQUENCIAL_PALETTE"));
            colors.append("#eeeeee");
            main.attr("set_visualmap")(nb::arg("color") = colors, nb::arg("calculable") = true);
            fig.attr("add")(main);
            hide(fig, "xAxis");
            hide(fig, "yAxis");
            fig.attr("set_visualmap")(nb::arg("calculable") = true, nb::arg("map_range") = c["map_range"]);
            fig.attr("set_tooltip")(nb::arg("precision") = 4);
            object bottom = g_mc.attr("barplot")(nb::arg("x") = ticks[0], nb::arg("y") = counts[0],
                                                 nb::arg("orient") = "vertical", nb::arg("bar_width") = "100%");
            bottom.attr("set_xaxis")(nb::arg("axis_name") = names[0], nb::arg("axis_label_rotate") = 20);
            hide(bottom, "yAxis");
            bottom.attr("set_tooltip")(nb::arg("precision") = 0);
            object left = g_mc.attr("barplot")(nb::arg("x") = ticks[1], nb::arg("y") = counts[1],
                                               nb::arg("orient") = "horizontal", nb::arg("bar_width") = "100%");
            left.attr("set_yaxis")(nb::arg("axis_name") = names[1], nb::arg("name_location") = "start",
                                   nb::arg("name_gap") = 5);
            hide(left, "xAxis");
            left.attr("set_tooltip")(nb::arg("precision") = 0);
            nb::list charts;
            charts.append(fig);
            charts.append(left);
            charts.append(bottom);
            nb::list grid, positions;
            grid.append(10);
            grid.append(10);
            positions.append(spans({{3.5, 10}, {0, 6.5}}));
            positions.append(spans({{1, 3}, {0, 6.5}}));
            positions.append(spans({{3.5, 10}, {7, 9}}));
            object combine = g_mc.attr("SubPlots")(charts, nb::arg("subplots_grid") = grid,
                                                   nb::arg("subplots_position") = positions);
            combine.attr("set_title")(nb::str(c["name"]) + nb::str(" with Metric ") + nb::str(c["metric"]));
            return render_final(combine);
        },
        "Heat map of the cell scores of a feature pair, with the segment sizes of the first\n"
        "feature below it and those of the second to its left.\n\n"
        "Parameters\n----------\n"
        "scores : numpy.ndarray\n    Cell scores, one row per segment of the first feature.\n"
        "ticks, counts : pair of arrays\n    Labels and sizes of the segments of each feature.\n"
        "feature_names : pair of str\n    The two features.\nname : str\n    Leading text of the title.\n"
        "map_range : list or tuple, default=None\n    Range of the colour scale.\n"
        "metric : str, default=None\n    The metric, named in the title.\n\n"
        "Returns\n-------\ndict\n    The chart options.");

    auto multi = [](Call& c, bool numerical) -> object {
        if (numerical) kit::check_int(c["grid_size"], "grid_size");
        check_metric(c["metric"]);
        handle scores = c["scores"], labels = c["labels"], ticks = c["ticks"];
        nb::list xs, ys, ls, ns;
        object items = scores.attr("items")();
        for (handle item : items) {
            object key = item[0], series = item[1];
            object series_labels = labels[key];
            if (numerical) {
                object grids_x = new_grid(c["grid_size"]);
                std::vector<int64_t> idx = step_index(grids_x, nb::len(series));
                object positions = kit::to_numpy(std::vector<int64_t>(idx));
                xs.append(grids_x);
                ys.append(series[positions]);
                ls.append(series_labels[positions]);
                ns.append(segment_names(ticks, idx));
            } else {
                xs.append(ticks);
                ys.append(series);
                ls.append(series_labels);
            }
        }
        auto flat = [](handle l) { return g_np.attr("array")(l).attr("flatten")(); };
        object main;
        if (numerical) {
            main = g_mc.attr("lineplot")(flat(xs), flat(ys), nb::arg("label") = flat(ls), nb::arg("names") = flat(ns));
            unit_x_axis(main);
        } else {
            main = g_mc.attr("barplot")(nb::arg("x") = flat(xs), nb::arg("y") = flat(ys), nb::arg("label") = flat(ls),
                                        nb::arg("orient") = "vertical");
        }
        score_axes(main, c["metric"]);
        main.attr("set_tooltip")(nb::arg("precision") = 4);
        threshold_line(main, c["threshold"]);
        object dens = size_panel(ticks, c["counts"], c["feature_name"], false);
        object combine = score_over_size(main, dens);
        combine.attr("set_title")(c["name"]);
        combine.attr("set_legend")();
        combine.attr("set_grid")(nb::arg("contain_label") = false, nb::arg("right") = "20%");
        return render_final(combine);
    };
    b.staticmethod(
        "_visualize_1D_categorical_multi",
        {arg("scores"), arg("ticks"), arg("counts"), arg("labels"), arg("feature_name"), arg("name"),
         arg("threshold", nullptr).ann("Union[float, int]"), arg("metric", nullptr).ann("str")},
        [multi](Call& c) { return multi(c, false); },
        "Chart of several series of scores per category (one series per model), above the\n"
        "size of every category.\n\n"
        "Parameters\n----------\n"
        "scores : dict\n    Series name to its score per segment.\n"
        "ticks, counts : array\n    Label and size of every segment.\n"
        "labels : dict\n    Series name to its label per segment.\n"
        "feature_name : str\n    Axis name of the size chart.\nname : str\n    Title.\n"
        VELKOR_SCORE_CHART_DOC_END);
    b.staticmethod(
        "_visualize_1D_numerical_multi",
        {arg("scores"), arg("ticks"), arg("counts"), arg("labels"), arg("feature_name"), arg("name"),
         arg("grid_size", 1000).ann("int"), arg("threshold", nullptr).ann("Union[float, int]"),
         arg("metric", nullptr).ann("str")},
        [multi](Call& c) { return multi(c, true); },
        "Step lines of several series of scores over the ordered segments (one series per\n"
        "model), above the size of every segment.\n\n"
        "Parameters\n----------\n"
        "scores : dict\n    Series name to its score per segment (numpy arrays).\n"
        "ticks, counts : array\n    Label and size of every segment.\n"
        "labels : dict\n    Series name to its label per segment (numpy arrays).\n"
        "feature_name : str\n    Axis name of the size chart.\nname : str\n    Title.\n"
        "grid_size : int, default=1000\n    Number of points of each step line.\n"
        VELKOR_SCORE_CHART_DOC_END);

    // ---- one segment ---------------------------------------------------------
    b.staticmethod(
        "_evaluate_segment", {arg("score_func"), arg("sample_idx"), kit::varkw("score_func_kwargs")},
        [](Call& c) -> object {
            handle score_func = c["score_func"], sample_idx = c["sample_idx"];
            nb::dict kwargs = nb::borrow<nb::dict>(c["score_func_kwargs"]);
            object shape = g_np.attr("shape")(sample_idx);
            size_t count = nb::len(shape) ? nb::cast<size_t>(shape[0]) : 0;
            if (count == 0) return nb::make_tuple(nb::int_(0), nb::float_(kNaN));
            sl::Native in;
            if (sl::native_inputs(score_func, kwargs, in)) {
                object idx;
                bool ok = sl::one_dimensional(sample_idx, idx) &&
                          nb::cast<std::string>(idx.attr("dtype").attr("kind")).find_first_of("iu") == 0;
                if (ok) {
                    auto rows = kit::column<int64_t>(idx);
                    for (size_t i = 0; i < rows.size && ok; ++i) ok = rows.data[i] >= 0 && (size_t) rows.data[i] < in.n;
                    if (ok) {
                        int64_t offsets[2] = {0, (int64_t) rows.size};
                        double v;
                        uint8_t st;
                        {
                            kit::nogil release;
                            seg::score_groups(in.metric, in.y.data, in.p.data, in.weighted ? in.w.data : nullptr,
                                              rows.data, offsets, 1, &v, &st);
                        }
                        if (st == seg::kScored) return nb::make_tuple(nb::int_(count), nb::float_(v));
                    }
                }
            }
            PyObject* r = PyObject_Call(score_func.ptr(), nb::make_tuple(sample_idx).ptr(),
                                        PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr);
            if (!r) throw nb::python_error();
            return nb::make_tuple(nb::int_(count), nb::steal(r));
        },
        "Size and score of one segment.\n\n"
        "Parameters\n----------\n"
        "score_func : callable\n    Called with the segment's row positions and the keywords.\n"
        "sample_idx : array of int\n    The segment's row positions.\n"
        "**score_func_kwargs\n    Passed to `score_func`.\n\n"
        "Returns\n-------\ntuple\n    (number of rows, score); the score is NaN, and `score_func` is not called, for\n"
        "    a segment without rows.");

    // ---- evaluators ----------------------------------------------------------
    b.method(
        "_eval_1D_categorical", evaluator_params(false),
        [](Call& c) -> object {
            kit::check_str(c["name"], "name", true);
            handle self = c.self();
            nb::dict kwargs = nb::borrow<nb::dict>(c["score_func_kwargs"]);
            object feature = c["features"][0];
            long fidx = as_long(c["features_idx"][0]);
            object categories = c["bins_dict"][feature];
            sl::FeatureSegments fs = sl::category_segments(sl::column_of(c["X"], fidx), categories);
            std::vector<int32_t> report = reported(fs);
            Scored sc = score_segments(self, c["score_func"], kwargs, fs.seg.data(), fs.seg.size(), fs.n_buckets(), report,
                                       fs.counts.data());
            OneFeatureRows out;
            for (size_t i = 0; i < report.size(); ++i) {
                bool missing = report[i] == fs.n_regular;
                object value = missing ? object(nb::str(kMissing)) : object(categories[(size_t) report[i]]);
                out.add(c, feature, value, sc, i, missing ? object(nb::none()) : value);
            }
            object ticks = g_np.attr("array")(out.segments, nb::arg("dtype") = "object").attr("astype")("str");
            return out.result(self, c, "_visualize_1D_categorical", feature, ticks);
        },
        "Segment rows and chart of one categorical feature: one segment per category of\n"
        "`bins_dict`, then \"Missing\" for rows of a missing or unlisted value, if any.\n\n"
        "Returns\n-------\ntuple\n    (rows, chart options).");

    b.method(
        "_eval_1D_numerical", evaluator_params(false),
        [](Call& c) -> object {
            kit::check_str(c["name"], "name", true);
            handle self = c.self();
            nb::dict kwargs = nb::borrow<nb::dict>(c["score_func_kwargs"]);
            object feature = c["features"][0];
            long fidx = as_long(c["features_idx"][0]);
            object own_type = self.attr("dataset").attr("all_feature_types")[fidx];
            object type = own_type.equal(g_date) ? own_type : object(nb::borrow(g_numerical));
            std::unique_ptr<Prepared> taken;
            if (!ahead().jobs.empty() && type.equal(g_numerical)) {
                sl::Numbers x = sl::numbers_of(c["X"], fidx);
                sl::Native in;
                if (sl::native_inputs(c["score_func"], kwargs, in))
                    taken = take_prepared(x, sl::number_edges(c["bins_dict"][feature]), in);
            }
            Sliced s;
            Scored sc;
            std::vector<int32_t> report;
            if (taken) {
                s.bins = c["bins_dict"][feature];
                s.labels = edge_labels(s.bins, false);
                s.fs = std::move(taken->fs);
                report = reported(s.fs);
                sc = scored_groups(self, c["score_func"], kwargs, std::move(taken->g), true, taken->values, taken->status,
                                   report);
            } else {
                s = slice_feature(c["X"], feature, fidx, type, c["bins_dict"]);
                report = reported(s.fs);
                sc = score_segments(self, c["score_func"], kwargs, s.fs.seg.data(), s.fs.seg.size(), s.fs.n_buckets(),
                                    report, s.fs.counts.data(), &s.fs.per_block);
            }
            s.type = own_type;
            OneFeatureRows out;
            for (size_t i = 0; i < report.size(); ++i) {
                size_t k = (size_t) report[i];
                bool missing = report[i] == s.fs.n_regular;
                object label = nb::str(missing ? kMissing : s.labels[k].c_str());
                out.add(c, feature, label, sc, i, range_info(s, k));
            }
            return out.result(self, c, "_visualize_1D_numerical", feature, out.segments);
        },
        "Segment rows and chart of one numerical or date feature cut at its edges in\n"
        "`bins_dict` (segment k holds e[k] <= x < e[k+1]; values below the first edge count in\n"
        "the first segment, values above the last edge in the last), then \"Missing\" for rows\n"
        "of a missing value, if any.\n\n"
        "Returns\n-------\ntuple\n    (rows, chart options).");

    b.method(
        "_eval_2D", evaluator_params(true),
        [](Call& c) -> object {
            kit::check_str(c["name"], "name", true);
            handle self = c.self();
            nb::dict kwargs = nb::borrow<nb::dict>(c["score_func_kwargs"]);
            handle features = c["features"];
            object types = self.attr("dataset").attr("all_feature_types");
            Sliced s[2];
            object names[2], ticks[2];
            for (int f = 0; f < 2; ++f) {
                names[f] = features[f];
                long fidx = as_long(c["features_idx"][f]);
                s[f] = slice_feature(c["X"], names[f], fidx, types[fidx], c["bins_dict"]);
                nb::list t;
                if (s[f].categorical) {
                    object text = g_np.attr("asarray")(s[f].bins).attr("astype")("str");
                    for (handle v : text) t.append(v);
                } else {
                    for (auto& l : s[f].labels) t.append(nb::str(l.c_str()));
                }
                if (s[f].fs.n_missing() > 0) t.append(kMissing);
                ticks[f] = s[f].categorical ? object(g_np.attr("array")(t)) : object(t);
            }
            const int32_t len1 = s[0].fs.n_reported(), len2 = s[1].fs.n_reported();
            const size_t n_cells = (size_t) len1 * (size_t) len2;
            // Compact segment numbers: regular, then "Missing" when reported; -1 for
            // a row that no segment takes.
            const size_t n_rows = s[0].fs.seg.size();
            seg::Buffer<int32_t> cells(n_rows);
            {
                kit::nogil release;
                int32_t* a = s[0].fs.seg.data();
                int32_t* bb = s[1].fs.seg.data();
                for (size_t i = 0; i < n_rows; ++i) {
                    if (a[i] >= len1) a[i] = -1;
                    if (bb[i] >= len2) bb[i] = -1;
                }
                seg::combine_cells(a, bb, n_rows, len2, (int32_t) n_cells, cells.data());
            }
            std::vector<int32_t> report(n_cells);
            for (size_t i = 0; i < n_cells; ++i) report[i] = (int32_t) i;
            Scored sc = score_segments(self, c["score_func"], kwargs, cells.data(), n_rows, n_cells + 1, report);

            auto info_of = [&](int f, int32_t k) -> object {
                if (!s[f].categorical) return range_info(s[f], (size_t) k);
                nb::dict d;
                d["type"] = s[f].type;
                if (k == s[f].fs.n_regular)
                    d["missing"] = true;
                else
                    d["value"] = nb::int_(k);
                return d;
            };
            std::vector<double> matrix(n_cells, kNaN);
            nb::list rows;
            for (int32_t i = 0; i < len1; ++i) {
                for (int32_t j = 0; j < len2; ++j) {
                    size_t cell = (size_t) i * (size_t) len2 + (size_t) j;
                    object score = sc.score[cell];
                    matrix[cell] = as_double(score);
                    nb::dict row;
                    row["Feature1"] = names[0];
                    row["Segment1"] = ticks[0][i];
                    row["Feature2"] = names[1];
                    row["Segment2"] = ticks[1][j];
                    row["Size"] = nb::int_(sc.size[cell]);
                    row[c["metric"]] = score;
                    row["Sample_ID"] = sc.ids[cell];
                    row["Sample_Dataset"] = c["dataset"];
                    nb::dict info;
                    info[names[0]] = info_of(0, i);
                    info[names[1]] = info_of(1, j);
                    row["Segment_Info"] = info;
                    row["Threshold"] = c["threshold"];
                    rows.append(row);
                }
            }
            object map_range = nb::none();
            if (!c["threshold"].is_none())
                map_range = st::heat_map_range(c["threshold"], positive(c["score_sign"]), matrix);
            nb::list tick_pair, count_pair;
            for (int f = 0; f < 2; ++f) {
                std::vector<double> counts;
                for (int32_t k = 0; k < s[f].fs.n_reported(); ++k) counts.push_back((double) s[f].fs.counts[(size_t) k]);
                tick_pair.append(ticks[f]);
                count_pair.append(kit::to_numpy(std::move(counts)));
            }
            object scores = kit::to_numpy(std::move(matrix), (size_t) len1, (size_t) len2);
            object chart = self.attr("_visualize_2D")(
                nb::arg("scores") = scores, nb::arg("ticks") = tick_pair, nb::arg("counts") = count_pair,
                nb::arg("map_range") = map_range, nb::arg("feature_names") = features,
                nb::arg("name") = chart_name(self, c["name"]), nb::arg("metric") = c["metric"]);
            return nb::make_tuple(rows, chart);
        },
        "Segment rows and heat map of a feature pair: one row per cell (segment i of the first\n"
        "feature and segment j of the second), in the order of i, then j; each feature's\n"
        "segments as in the one-feature evaluators, \"Missing\" included.\n\n"
        "Returns\n-------\ntuple\n    (rows, chart options).");

    // ---- weak segments -------------------------------------------------------
    b.staticmethod(
        "_identify_segment", {arg("res_value"), arg("score_sign"), arg("threshold"), arg("score_key")},
        [](Call& c) -> object {
            handle rows = c["res_value"], sign = c["score_sign"], threshold = c["threshold"], key = c["score_key"];
            flag_weak(rows, sign, threshold, key);
            // Columns in the order the keys first appear, the bookkeeping ones left out.
            static handle pd = kit::keep(kit::import("pandas"));
            nb::list columns;
            nb::set seen;
            for (handle row : rows)
                for (handle k : row) {
                    if (seen.contains(k)) continue;
                    seen.add(k);
                    std::string name = PyUnicode_Check(k.ptr()) ? nb::cast<std::string>(k) : std::string();
                    if (name != "Sample_ID" && name != "Sample_Dataset" && name != "Segment_Info") columns.append(k);
                }
            bool ascending = positive(sign);
            object fast = velkor::records_table::sorted_table(rows, columns, key, ascending, false);
            if (fast.is_valid()) return fast;
            object table = nb::len(columns) ? pd.attr("DataFrame")(rows, nb::arg("columns") = columns)
                                            : pd.attr("DataFrame")(rows);
            return table.attr("sort_values")(key, nb::arg("ascending") = ascending, nb::arg("na_position") = "last");
        },
        "Flag the weak segments and tabulate them, worst first.\n\n"
        "Every row gets \"Weak\": True without a threshold, else whether score * score_sign <=\n"
        "threshold * score_sign (a NaN score is never weak).\n\n"
        "Returns\n-------\npandas.DataFrame\n"
        "    The rows without \"Sample_ID\", \"Sample_Dataset\" and \"Segment_Info\", sorted by the\n"
        "    score (ascending when score_sign > 0, else descending; NaN last); its index gives\n"
        "    each row's position in `res_value`.");

    // ---- driver --------------------------------------------------------------
    b.method(
        "_run", driver_params(),
        [](Call& c) -> object {
            kit::GcPause building_rows;
            handle self = c.self();
            object pair = evaluate(c);
            object rows = pair[0], chart = pair[1];
            object table = self.attr("_identify_segment")(nb::arg("res_value") = rows,
                                                          nb::arg("score_sign") = c["score_sign"],
                                                          nb::arg("threshold") = c["threshold"],
                                                          nb::arg("score_key") = c["metric"]);
            return nb::make_tuple(rows, table, chart);
        },
        "Slice a data part by one feature or a pair, score every segment, flag the weak ones.\n\n"
        "Parameters\n----------\n"
        "X : numpy.ndarray\n    The data part, one column per name of the dataset's all_feature_names.\n"
        "dataset : str\n    Name of the data part.\n"
        "features : list or tuple\n    One or two feature names (repeats dropped).\n"
        "bins_dict : dict\n    Feature name to its bin edges or categories.\n"
        "metric : str\n    Key of the score in the rows.\n"
        "threshold : float or None\n    Weak-segment threshold; None flags every segment.\n"
        "score_sign : int\n    1 when a higher score is better, -1 when a lower one is.\n"
        "score_func : callable\n    Score of the rows at the given positions.\n"
        "**score_func_kwargs\n    Passed to every call of `score_func` (`name` titles the chart).\n\n"
        "Returns\n-------\ntuple\n    (segment rows, table of the segments worst first, chart options).");

    b.method(
        "_run_segments", driver_params(),
        [](Call& c) -> object {
            kit::GcPause building_rows;
            object pair = evaluate(c);
            object rows = pair[0], chart = pair[1];
            flag_weak(rows, c["score_sign"], c["threshold"], c["metric"]);
            return nb::make_tuple(rows, chart);
        },
        "The segment rows, weak ones flagged, and the chart of `_run`, without the table: for a test that\n"
        "tabulates the rows of several features together.\n\n"
        "Returns\n-------\ntuple\n    (segment rows, chart options).");

    b.staticmethod(
        "_get_metric_score_func", {arg("scoring_func")},
        [](Call& c) -> object {
            object scoring = nb::borrow(c["scoring_func"]);
            kit::FunctionDef fdef;
            fdef.name = "_score_func";
            fdef.qualname = "SlicingTestBase._get_metric_score_func.<locals>._score_func";
            fdef.module = "velkor.vazuzovod.utils.slice_base";
            fdef.params = {arg("sample_idx"), arg("y"), arg("prediction"), arg("sample_weight", nullptr)};
            fdef.doc = "The metric of the rows at `sample_idx` of `y` and `prediction` (weighted by `sample_weight`).";
            fdef.has_doc = true;
            object f = kit::function(std::move(fdef), [scoring](Call& s) -> object {
                handle idx = s["sample_idx"];
                object w = s["sample_weight"].is_none() ? object(nb::none()) : object(s["sample_weight"][idx]);
                return scoring(s["y"][idx], s["prediction"][idx], nb::arg("sample_weight") = w);
            });
            nb::setattr(f, "_velkor_scoring_func", scoring);
            return f;
        },
        "Segment score function of a metric scorer: `_score_func(sample_idx, y, prediction,\n"
        "sample_weight=None)` scores the rows at `sample_idx`.  When the scorer is one of the\n"
        "package's metric scorers, the segments of a slicing are scored together in one pass.\n\n"
        "Parameters\n----------\nscoring_func : callable\n"
        "    A scorer taking (y, prediction, sample_weight=...).\n\n"
        "Returns\n-------\ncallable\n    The segment score function.");

    b.finish();
}
