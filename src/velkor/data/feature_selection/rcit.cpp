// Feature selection by randomized conditional independence tests (RCIT).
//
// The tests map each variable to random Fourier features of a Gaussian
// kernel (bandwidth: the median distance between the first 500 rows), so that
// kernel dependence becomes ordinary covariance.  The statistic is n times the
// sum of the squared (conditional) cross-covariances of the features; its null
// distribution is a weighted sum of chi-square variables whose weights are the
// positive eigenvalues of the covariance of the residual products, and
// momentchi2 gives its distribution function (`lpb4`, `hbe` when `lpb4`
// fails).
//
// The search (`fbedk`) runs forward passes with early dropping, then one
// backward pass.  Within one forward step every candidate is tested against
// the same conditioning set: the target side of those tests (features of z and
// of the joined (y, z), the regression on z's features) is computed once per
// step in the core, and each candidate costs only its own feature map and
// covariance blocks.  The results equal those of `rcit` called per candidate.
#include "../analysis_common.h"

#include <velkor/array.h>
#include <velkor/core/rcit.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = velkor::kit;
namespace vd = velkor::data;
namespace rc = velkor::core::rcit;
using kit::arg;
using kit::Call;
using nb::handle;
using nb::object;

namespace {

// A handle owns no reference. The module body below fills these through kit::keep before it
// registers any method, and the helpers use them without a check.
handle g_np, g_lpb4, g_hbe;

const char* kRunDoc = R"doc(Select features by randomized conditional independence tests (RCIT).

The features of the data part on which the target depends, given the other
features (the target's Markov boundary), are found by a forward-backward search
with early dropping (FBED-K): forward runs add, one at a time, the candidate
that stays most dependent on the target given the features selected so far,
dropping for the rest of a run every candidate whose p-value exceeds
`threshold`; a backward pass then removes every selected feature that has
become independent of the target given the others. Each decision is a
randomized conditional independence test on random Fourier features of a
Gaussian kernel. The features and the target must be numeric and complete:
rows with missing or infinite values are refused.

Parameters
----------
dataset : str, default="train"
    The data part: "main", "train" or "test".
threshold : float, default=1e-6
    The p-value threshold; a p-value at or below it counts as dependent.
n_fourier : int, default=25
    The number of random Fourier features of the conditioning set.
n_fourier2 : int, default=5
    The number of random Fourier features of the tested variables.
n_forwards : int, default=2
    The number of forward runs.
random_state : int, default=0
    The seed of the random features.

Returns
-------
ValidationResult
    key : "data_fs_rcit"
    data : the dataset's name
    inputs : the arguments of this call, keys in alphabetical order
    value : dict with "step_logs" (one record per step of the search, with
        "selected", "p-value" and "statistic") and "selected" (the names of
        the selected features, in the order the search selected them)
    table : the status of every feature ("Selected", "Candidate" or "Pruned")
        at every step, one row per feature and one column per step
    options : heat map of the status table
)doc";

// Most random Fourier features: of the conditioning set (`n_fourier`, whose
// square sets the covariance the test inverts) and of each tested variable
// (`n_fourier2`, whose fourth power sets the null distribution's matrix).
constexpr long long kMaxFourier = 1000;
// At the limit of 50 there are 50 * 50 = 2500 feature products, and their covariance has 2500 *
// 2500 = 6.25 million entries, so raising this bound is costly.
constexpr long long kMaxFourier2 = 50;

// A count given as an integer (TypeError otherwise) from `least` to `most`,
// checked before anything is allocated for it.
size_t as_index(handle v, const char* what, long long least, long long most) {
    // PyNumber_Index accepts Python and numpy integers but raises TypeError for a float, even 5.0,
    // so a count is never rounded silently.
    object i = nb::steal(PyNumber_Index(v.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    int overflow = 0;
    // A number too large for long long sets the overflow flag and raises nothing. That way 10**30
    // ends in the range message below and not in an OverflowError.
    long long k = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is both a possible value and the error mark, so the pending exception decides which one
    // it is.
    if (k == -1 && PyErr_Occurred()) throw nb::python_error();
    // k is compared only without overflow: for 10**30 it holds -1, which would otherwise be
    // reported as too small.
    if (overflow < 0 || (overflow == 0 && k < least))
        kit::raise(PyExc_ValueError, std::string(what) + " must be at least " + std::to_string(least) + "; got " +
                                         kit::repr_of(v) + ".");
    if (overflow > 0 || k > most)
        kit::raise(PyExc_ValueError, std::string(what) + " must be at most " + std::to_string(most) + "; got " +
                                         kit::repr_of(v) + ".");
    return (size_t) k;
}

size_t fourier_count(handle v) { return as_index(v, "n_fourier", 1, kMaxFourier); }
size_t fourier2_count(handle v) { return as_index(v, "n_fourier2", 1, kMaxFourier2); }

// One variable as a contiguous float64 vector (row-major flattening).
object as_vector(handle v) {
    // The core reads raw pointers, so the values must lie without gaps. An input that already fits
    // may be returned without a copy, so the result can share the caller's memory.
    return g_np.attr("ascontiguousarray")(g_np.attr("asarray")(v, nb::arg("dtype") = "float64").attr("reshape")(-1));
}

object as_matrix(handle v, const char* what) {
    // Row-major order is required by the indexing used later, where row i and column c of an n x p
    // matrix is element i * p + c.
    object a = g_np.attr("ascontiguousarray")(v, nb::arg("dtype") = "float64");
    if (nb::cast<int>(a.attr("ndim")) != 2)
        kit::raise(PyExc_ValueError, std::string(what) + " must be a two-dimensional array (rows x columns); got shape " +
                                         kit::repr_of(a.attr("shape")) + ".");
    return a;
}

// Random draws of one feature map: k x d standard normal values, then k
// uniform values, from a generator seeded with `random_state`.
struct DrawSet {
    // The arrays own the memory and view hands out bare pointers into them, so a DrawSet must
    // outlive every rc::Draws taken from it.
    object normal, uniform;
    rc::Draws view() const {
        rc::Draws d;
        d.normal = kit::matrix<double>(normal).data;
        d.uniform = kit::column<double>(uniform).data;
        return d;
    }
};

DrawSet draw(handle random_state, size_t k, size_t d) {
    // default_rng builds a new generator from an integer, but returns a passed generator itself.
    // Repeated calls thus repeat the draws in the first case and move the stream forward in the
    // second.
    object rng = g_np.attr("random").attr("default_rng")(random_state);
    DrawSet s;
    // The normal values are drawn before the uniform ones from the same stream. Swapping the two
    // lines would change every result for a given seed.
    s.normal = g_np.attr("ascontiguousarray")(rng.attr("normal")(0, 1, nb::make_tuple(k, d)), nb::arg("dtype") = "float64");
    s.uniform = g_np.attr("ascontiguousarray")(rng.attr("uniform")(0, 1, k), nb::arg("dtype") = "float64");
    return s;
}

// An integer seed gives the same draws for every map of one shape; any other
// seed (None, a generator) draws afresh at every map.
bool fixed_seed(handle random_state) { return PyLong_Check(random_state.ptr()); }

// (p-value, statistic) of a finished test.
object finish(const rc::Outcome& o) {
    // A test that ended early carries the result "independent": p-value 1 and statistic 0, with no
    // distribution evaluated.
    if (o.early) return nb::make_tuple(1, 0);
    object w = kit::to_numpy(std::vector<double>(o.weights));
    object stat = nb::float_(o.stat);
    object cdf;
    // If lpb4 raises, hbe evaluates the same weights and statistic. KeyboardInterrupt and
    // SystemExit do not derive from Exception, so they pass through and can still stop a long
    // search.
    try {
        cdf = g_lpb4(w, stat);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cdf = g_hbe(w, stat);
    }
    // The p-value is the upper tail. The distribution function is approximated and may come out
    // slightly above 1; a value of 1.0002 would give -0.0002, which is returned as 0.
    double p = 1.0 - nb::cast<double>(nb::float_(cdf));
    if (p < 0.0) return nb::make_tuple(0, stat);
    return nb::make_tuple(nb::float_(p), stat);
}

// The target side of one step's tests (fixed seed) and the draws of the
// candidates' feature maps.
struct Prepared {
    // The target side and the draws dx are shared by all candidates of a step. This is valid only
    // for an integer seed, under which each candidate would draw the same numbers anyway.
    rc::Target target;
    DrawSet dx;
};

// z: the conditioning matrix (n x d, row-major, already reduced to its usable
// columns); d = 0 is the unconditional test with k2 features.
Prepared prepare(const double* y, size_t n, const std::vector<double>& z, size_t d, size_t k2, size_t kz,
                 handle random_state) {
    Prepared p;
    // Without conditioning columns both x and y need k2 x 1 draws. A fixed seed makes those equal,
    // so one set serves both sides, just as in rit_impl.
    if (d == 0) {
        p.dx = draw(random_state, k2, 1);
        rc::Draws dy = p.dx.view();
        {
            // The interpreter lock is released for the numeric work alone. Only raw pointers and
            // C++ values are used in this block, and the lock is held again before Python objects
            // are touched.
            kit::nogil g;
            p.target = rc::make_target(y, n, k2, dy);
        }
        return p;
    }
    // Draws in the order the feature maps use them: z, then x, then (y, z).
    DrawSet dz = draw(random_state, kz, d);
    p.dx = draw(random_state, k2, 1);
    // The joined variable (y, z) has one column for y and d for z, so with k2 = 5 and d = 3 its
    // normal draws form a 5 x 4 matrix.
    DrawSet dy = draw(random_state, k2, 1 + d);
    rc::Draws vz = dz.view(), vy = dy.view();
    {
        kit::nogil g;
        p.target = rc::make_target(y, n, z.data(), d, k2, kz, vy, vz);
    }
    return p;
}

// Gathers the columns `cols` of X (n x p) and keeps those usable for
// conditioning; returns the row-major matrix and its column count.
std::vector<double> conditioning(const double* X, size_t n, size_t p, const std::vector<size_t>& cols, size_t& d) {
    // The chosen columns are copied side by side. With p = 4 and cols = 1, 3, row 2 reads X[9] and
    // X[11] and writes z[4] and z[5].
    std::vector<double> z(n * cols.size());
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < cols.size(); ++j) z[i * cols.size() + j] = X[i * p + cols[j]];
    std::vector<size_t> keep = rc::usable_columns(z.data(), n, cols.size());
    d = keep.size();
    // When no column was dropped the first copy is already the answer. An empty column list also
    // ends here, with d = 0 and an empty matrix.
    if (d == cols.size()) return z;
    std::vector<double> out(n * d);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) out[i * d + j] = z[i * cols.size() + keep[j]];
    return out;
}

// The unconditional test of two vectors; random draws as the seed says.
object rit_impl(const double* x, const double* y, size_t n, size_t k2, handle random_state) {
    {
        // The variance has a block of its own because the name vx is used again below for the
        // draws of x.
        double vx;
        {
            kit::nogil g;
            vx = rc::variance(x, n);
        }
        // Written as a negation, the test also catches a NaN variance. It returns before any draw,
        // so a passed generator is not advanced for such a column.
        if (!(vx > 0.0)) return nb::make_tuple(1, 0);
    }
    DrawSet dx = draw(random_state, k2, 1);
    // With an integer seed a second draw of the same shape would repeat the first, so it is
    // reused. With None or a generator, y gets fresh numbers, drawn after those of x.
    DrawSet dy = fixed_seed(random_state) ? dx : draw(random_state, k2, 1);
    rc::Draws vx = dx.view(), vy = dy.view();
    rc::Outcome o;
    {
        kit::nogil g;
        rc::Target t = rc::make_target(y, n, k2, vy);
        o = rc::test(t, x, 1, vx);
    }
    return finish(o);
}

// The conditional test given the usable conditioning matrix z (n x d, d >= 1).
object rcit_impl(const double* x, const double* y, size_t n, const std::vector<double>& z, size_t d, size_t kz,
                 size_t k2, handle random_state) {
    double vx;
    {
        kit::nogil g;
        vx = rc::variance(x, n);
    }
    if (!(vx > 0.0)) return nb::make_tuple(1, 0);
    // Draws in the order the feature maps use them: z, then x, then (y, z).
    DrawSet dz = draw(random_state, kz, d);
    DrawSet dx = draw(random_state, k2, 1);
    DrawSet dy = draw(random_state, k2, 1 + d);
    rc::Draws vz = dz.view(), vxd = dx.view(), vy = dy.view();
    rc::Outcome o;
    {
        kit::nogil g;
        rc::Target t = rc::make_target(y, n, z.data(), d, k2, kz, vy, vz);
        o = rc::test(t, x, 1, vxd);
    }
    return finish(o);
}

// Tests every candidate column of X (n x p) against y given the columns
// `cond`, as `rcit` would one at a time: a list of (p-value, statistic).
std::vector<object> test_candidates(const double* X, size_t n, size_t p, const double* y,
                                    const std::vector<size_t>& cond, const std::vector<size_t>& candidates, size_t kz,
                                    size_t k2, handle random_state) {
    // conditioning sets d to the number of usable columns, which can be smaller than cond.size().
    // From here on d alone decides between the unconditional and the conditional test.
    size_t d = 0;
    std::vector<double> z;
    {
        kit::nogil g;
        z = conditioning(X, n, p, cond, d);
    }
    // Without a usable conditioning column the test is the unconditional one
    // with its own default of 5 features.
    size_t k2_eff = d == 0 ? 5 : k2;
    std::vector<object> out;
    out.reserve(candidates.size());
    // Here each candidate needs its own draws, so nothing can be shared and the tests run one by
    // one. A numpy integer is not a Python int and also takes this path, though default_rng gives
    // it the same draws each time.
    if (!fixed_seed(random_state)) {
        std::vector<double> xc(n);
        for (size_t c : candidates) {
            // X is stored by rows, so a column is not contiguous; it is gathered into one buffer
            // that is overwritten for every candidate.
            for (size_t i = 0; i < n; ++i) xc[i] = X[i * p + c];
            out.push_back(d == 0 ? rit_impl(xc.data(), y, n, k2_eff, random_state)
                                 : rcit_impl(xc.data(), y, n, z, d, kz, k2_eff, random_state));
        }
        return out;
    }
    Prepared prep = prepare(y, n, z, d, k2_eff, kz, random_state);
    // vx points into the arrays held by prep, which must stay alive until test_columns has
    // returned.
    rc::Draws vx = prep.dx.view();
    // The vector has its full size before the lock is released, so the core writes into existing
    // slots. Slot i belongs to candidates[i], and the returned list keeps that order.
    std::vector<rc::Outcome> outcomes(candidates.size());
    {
        kit::nogil g;
        rc::test_columns(prep.target, X, p, candidates.data(), candidates.size(), vx, outcomes.data());
    }
    // finish calls into Python for the distribution function, so it runs here, after the lock has
    // been taken back.
    for (const rc::Outcome& o : outcomes) out.push_back(finish(o));
    return out;
}

// The inputs of a search in checked form: x is the n x p matrix by rows and yv holds n values.
// Both pointers refer to the memory of X and y, so they are valid only as long as this struct
// lives.
struct SearchData {
    object X, y;  // keep the arrays alive
    const double* x = nullptr;
    const double* yv = nullptr;
    size_t n = 0, p = 0;
};

SearchData search_data(handle x, handle y) {
    SearchData s;
    s.X = as_matrix(x, "x");
    s.y = as_vector(y);
    auto m = kit::matrix<double>(s.X);
    auto v = kit::column<double>(s.y);
    s.x = m.data;
    s.n = m.rows;
    s.p = m.cols;
    s.yv = v.data;
    // The core takes one n for both inputs, so a shorter y would be read past its end.
    if (v.size != s.n)
        kit::raise(PyExc_ValueError, "y has " + std::to_string(v.size) + " values for " + std::to_string(s.n) + " rows of x.");
    return s;
}

std::vector<size_t> index_list(handle lst, size_t p) {
    std::vector<size_t> out;
    for (handle v : lst) {
        object i = nb::steal(PyNumber_Index(v.ptr()));
        if (!i.is_valid()) throw nb::python_error();
        long long k = PyLong_AsLongLong(i.ptr());
        if (k == -1 && PyErr_Occurred()) throw nb::python_error();
        // Negative positions count from the end, as in Python. With p = 5, -1 becomes 4, while -6
        // becomes -1 and is refused, as is 5.
        if (k < 0) k += (long long) p;
        if (k < 0 || k >= (long long) p)
            kit::raise(PyExc_IndexError, "index " + kit::repr_of(v) + " is out of bounds for " + std::to_string(p) + " features");
        out.push_back((size_t) k);
    }
    return out;
}

// A new list with the items of `seq` (a shallow copy).
nb::list copy_list(handle seq) {
    PyObject* l = PySequence_List(seq.ptr());
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

// NaN stands for "not tested in this step". It fails every comparison with the threshold, so run
// shows such a feature as pruned unless it is selected.
object nan_array(size_t p) { return g_np.attr("full")(p, g_np.attr("nan")); }

nb::dict step_record(handle selected, object pvals, object stats) {
    nb::dict rec;
    // The caller goes on changing its list after the step. Without a copy, all records would show
    // the final selection.
    rec["selected"] = copy_list(selected);
    rec["p-value"] = pvals;
    rec["statistic"] = stats;
    return rec;
}

// A pair may hold the integers 0 or 1 as well as floats, so the entry is converted to a float
// before the cast.
double p_of(handle pair) { return nb::cast<double>(nb::float_(pair[0])); }

// One forward run with early dropping; `selected` (a list) is extended in place.
object forward_impl(Call& c) {
    SearchData s = search_data(c["x"], c["y"]);
    handle sel = c["selected"];
    // The argument is changed in place and the caller sees the additions, so a tuple or an array
    // is refused instead of being copied into a list.
    if (!PyList_Check(sel.ptr())) kit::raise_arg_type("selected", "list", sel);
    nb::list selected = nb::borrow<nb::list>(sel);
    size_t kz = fourier_count(c["n_fourier"]), k2 = fourier2_count(c["n_fourier2"]);
    double threshold = nb::cast<double>(kit::to_float(c["threshold"]));
    handle seed = c["random_state"];

    std::vector<size_t> chosen = index_list(selected, s.p);
    // A run starts from all features not already in the list, including those that an earlier run
    // dropped.
    std::vector<size_t> candidates;
    for (size_t j = 0; j < s.p; ++j)
        if (std::find(chosen.begin(), chosen.end(), j) == chosen.end()) candidates.push_back(j);
    nb::list logs;
    while (!candidates.empty()) {
        // The conditioning set is rebuilt in each step because the list grew in the one before.
        std::vector<size_t> cond = index_list(selected, s.p);
        // Random draws are paired with columns by position. Sorting makes a test depend on which
        // features are selected and not on the order in which they were found.
        std::sort(cond.begin(), cond.end());
        std::vector<object> res = test_candidates(s.x, s.n, s.p, s.yv, cond, candidates, kz, k2, seed);
        object pvals = nan_array(s.p), stats = nan_array(s.p);
        // The same results are stored twice: as plain doubles for the comparisons below, and in
        // numpy arrays of length p for the step record.
        std::vector<double> pv(s.p, NAN), st(s.p, NAN);
        for (size_t j = 0; j < candidates.size(); ++j) {
            pv[candidates[j]] = p_of(res[j]);
            st[candidates[j]] = nb::cast<double>(nb::float_(res[j][1]));
            pvals[nb::int_(candidates[j])] = res[j][0];
            stats[nb::int_(candidates[j])] = res[j][1];
        }
        // Early dropping: only candidates at or below the threshold stay.
        std::vector<size_t> kept;
        // Features that were not tested hold NaN in pv and fail this comparison, so the loop can
        // run over all p positions.
        for (size_t j = 0; j < s.p; ++j)
            if (pv[j] <= threshold) kept.push_back(j);
        // Leaving before the record is written means that a step in which every candidate fails
        // adds nothing to the logs.
        if (kept.empty()) break;
        // Largest statistic first: a stable ascending sort, reversed.
        std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return st[a] < st[b]; });
        // Reversing a stable sort puts the higher position first among equal statistics: 3, 7, 7
        // at positions 0, 1, 2 become 2, 1, 0, so feature 2 is chosen.
        std::reverse(kept.begin(), kept.end());
        selected.append(nb::int_(kept[0]));
        // The record is made after the append, so its "selected" list already contains the feature
        // this step added.
        logs.append(step_record(selected, pvals, stats));
        // With threshold 0.01, p-values 0.001, 0.5, 0, 0.002 and statistics 8, 1, 20, 9, features
        // 0, 2, 3 survive and 2 is selected. The next step tests 3 and 0; feature 1 is out for
        // this run. The set loses at least one member per step, so the loop ends.
        candidates.assign(kept.begin() + 1, kept.end());
    }
    return nb::make_tuple(selected, logs);
}

// One backward pass; `selected` is reduced in place.
object backward_impl(Call& c) {
    SearchData s = search_data(c["x"], c["y"]);
    handle sel = c["selected"];
    if (!PyList_Check(sel.ptr())) kit::raise_arg_type("selected", "list", sel);
    nb::list selected = nb::borrow<nb::list>(sel);
    size_t kz = fourier_count(c["n_fourier"]), k2 = fourier2_count(c["n_fourier2"]);
    double threshold = nb::cast<double>(kit::to_float(c["threshold"]));
    handle seed = c["random_state"];

    // The order is fixed before the loop because the list shrinks during it. The feature selected
    // last is tested first.
    std::vector<size_t> order = index_list(selected, s.p);
    std::reverse(order.begin(), order.end());
    nb::list logs;
    for (size_t fidx : order) {
        std::vector<size_t> cond;
        // The set is read from the current list, so removals affect later tests. From 4, 1, 7 the
        // pass tests 7 given 1 and 4; if 7 goes, 1 is tested given 4 alone. A last remaining
        // feature gets the unconditional test.
        for (size_t j : index_list(selected, s.p))
            if (j != fidx) cond.push_back(j);
        std::sort(cond.begin(), cond.end());
        object res = test_candidates(s.x, s.n, s.p, s.yv, cond, {fidx}, kz, k2, seed)[0];
        // A p-value equal to the threshold keeps the feature, which matches the forward run, where
        // equality lets a candidate stay.
        if (p_of(res) > threshold) {
            for (size_t i = 0; i < nb::len(selected); ++i)
                if (index_list(nb::make_tuple(selected[i]), s.p)[0] == fidx) {
                    PySequence_DelItem(selected.ptr(), (Py_ssize_t) i);
                    break;
                }
            // Only a removal leaves a record, and the removed feature is the one entry in it that
            // is not NaN.
            object pvals = nan_array(s.p), stats = nan_array(s.p);
            pvals[nb::int_(fidx)] = res[0];
            stats[nb::int_(fidx)] = res[1];
            logs.append(step_record(selected, pvals, stats));
        }
    }
    return nb::make_tuple(selected, logs);
}

}  // namespace

VELKOR_MODULE(rcit, m) {
    g_np = kit::keep(kit::import("numpy"));
    g_lpb4 = kit::keep(kit::import_attr("momentchi2", "lpb4"));
    g_hbe = kit::keep(kit::import_attr("momentchi2", "hbe"));
    kit::import("copy");
    kit::import("pandas");
    kit::import("plotvane");
    kit::import_attr("scipy.spatial", "distance_matrix");
    object ValidationResult = kit::import_attr("velkor.utils.results", "ValidationResult");

    kit::ClassBuilder b(m, "FeatureSelectRCIT");
    kit::analysis_init(b, "data_fs_rcit");
    auto cls = b.cls();

    // Unlike the other matrix checks here, a wrong number of dimensions raises TypeError. The
    // result goes to a new array, so the input keeps its values.
    b.staticmethod("normalize", {arg("x")}, [](Call& c) -> object {
        object a = g_np.attr("ascontiguousarray")(c["x"], nb::arg("dtype") = "float64");
        if (nb::cast<int>(a.attr("ndim")) != 2)
            kit::raise(PyExc_TypeError, "normalize expects a two-dimensional array (samples x variables); got shape " +
                                            kit::repr_of(a.attr("shape")) + ".");
        auto v = kit::matrix<double>(a);
        std::vector<double> out(v.rows * v.cols);
        {
            kit::nogil g;
            rc::normalize(v.data, v.rows, v.cols, out.data());
        }
        return kit::to_numpy(std::move(out), v.rows, v.cols);
    }, "Standardise every column of x (n x d) to mean 0 and population standard deviation 1; a constant column "
       "becomes 0.");

    b.staticmethod(
        "random_fourier_features",
        {arg("x"), arg("n_fourier", 25), arg("sigma", 1), arg("random_state", nullptr)},
        [](Call& c) -> object {
            object a = g_np.attr("ascontiguousarray")(c["x"], nb::arg("dtype") = "float64");
            if (nb::cast<int>(a.attr("ndim")) != 2)
                kit::raise(PyExc_ValueError, "x must be a two-dimensional array (samples x variables); got shape " +
                                                 kit::repr_of(a.attr("shape")) + ".");
            double sigma = nb::cast<double>(kit::to_float(c["sigma"]));
            auto v = kit::matrix<double>(a);
            // Zero features are allowed here, unlike in the tests, and give an array of n rows and
            // no columns.
            DrawSet d = draw(c["random_state"], as_index(c["n_fourier"], "n_fourier", 0, kMaxFourier), v.cols);
            auto nm = kit::matrix<double>(d.normal);
            auto un = kit::column<double>(d.uniform);
            size_t k = un.size;
            std::vector<double> out(v.rows * k);
            {
                kit::nogil g;
                rc::fourier_features(v.data, v.rows, v.cols, nm.data, un.data, k, sigma, out.data());
            }
            return kit::to_numpy(std::move(out), v.rows, k);
        },
        "Random Fourier features of a Gaussian kernel of bandwidth `sigma` (0 is taken as 1): sqrt(2) * cos(x . w^T + "
        "b), with w = Z / sigma for an n_fourier x d matrix Z of standard normal draws and b = 2 pi times n_fourier "
        "uniform draws, both from a generator seeded with `random_state`. Returns an n x n_fourier array.");

    b.staticmethod(
        "rit", {arg("x"), arg("y"), arg("n_fourier2", 5), arg("random_state", 0)},
        [](Call& c) -> object {
            (void) nb::getattr(c["x"], "shape");
            // Reading the shape attribute just before makes a plain list fail with AttributeError.
            // Arrays of any shape are then flattened by rows, so an n x 1 column works as well.
            object x = as_vector(c["x"]), y = as_vector(c["y"]);
            auto xv = kit::column<double>(x);
            auto yv = kit::column<double>(y);
            if (xv.size != yv.size)
                kit::raise(PyExc_ValueError, "x and y must hold the same number of values; got " + std::to_string(xv.size) +
                                                 " and " + std::to_string(yv.size) + ".");
            size_t k2 = fourier2_count(c["n_fourier2"]);
            return rit_impl(xv.data, yv.data, xv.size, k2, c["random_state"]);
        },
        "Randomized independence test of the variables x and y (n values each). Returns (p-value, statistic); (1, 0) "
        "when x or y has no positive variance.");

    b.staticmethod(
        "rcit",
        {arg("x"), arg("y"), arg("z", nullptr), arg("n_fourier", 25), arg("n_fourier2", 5), arg("random_state", 0)},
        [](Call& c) -> object {
            (void) nb::getattr(c["x"], "shape");
            object x = as_vector(c["x"]), y = as_vector(c["y"]);
            auto xv = kit::column<double>(x);
            auto yv = kit::column<double>(y);
            size_t n = xv.size;
            if (yv.size != n)
                kit::raise(PyExc_ValueError, "x and y must hold the same number of values; got " + std::to_string(n) +
                                                 " and " + std::to_string(yv.size) + ".");
            size_t k2 = fourier2_count(c["n_fourier2"]);
            handle seed = c["random_state"];
            // n_fourier2 has been checked by now, so a bad value is refused with or without z.
            // n_fourier is read further down and is not checked on this path.
            if (c["z"].is_none()) return rit_impl(xv.data, yv.data, n, k2, seed);
            object za = g_np.attr("ascontiguousarray")(c["z"], nb::arg("dtype") = "float64");
            // A one-dimensional z is taken as a single conditioning variable and becomes an n x 1
            // matrix.
            if (nb::cast<int>(za.attr("ndim")) == 1) za = za.attr("reshape")(-1, 1);
            if (nb::cast<int>(za.attr("ndim")) != 2 || nb::cast<size_t>(za.attr("shape")[0]) != n)
                kit::raise(PyExc_ValueError, "z must be a matrix of " + std::to_string(n) + " rows; got shape " +
                                                 kit::repr_of(za.attr("shape")) + ".");
            size_t kz = fourier_count(c["n_fourier"]);
            auto zv = kit::matrix<double>(za);
            std::vector<size_t> all(zv.cols);
            std::iota(all.begin(), all.end(), size_t{0});
            size_t d = 0;
            std::vector<double> z;
            {
                kit::nogil g;
                z = conditioning(zv.data, n, zv.cols, all, d);
            }
            // This fixed 5 matches the rule in test_candidates. With n_fourier2 = 10, z = None
            // uses 10 features, but a z made up of constant columns uses 5.
            if (d == 0) return rit_impl(xv.data, yv.data, n, 5, seed);
            return rcit_impl(xv.data, yv.data, n, z, d, kz, k2, seed);
        },
        "Randomized conditional independence test of x and y (n values each) given the columns of z (n x d). Columns "
        "of z that are constant or hold missing or infinite values are left out; without z, or without a usable "
        "column, the test is the unconditional `rit`. Returns (p-value, statistic).");

    b.staticmethod("forward",
                   {arg("x"), arg("y"), arg("selected"), arg("n_fourier", 25), arg("n_fourier2", 5),
                    arg("threshold", 0.01), arg("random_state", 0)},
                   forward_impl,
                   "One forward run with early dropping: repeatedly adds the candidate with the largest statistic among "
                   "those whose p-value given the selected features is at most `threshold`, and drops the others for "
                   "the rest of the run. Extends `selected` in place; returns (selected, step records).");

    b.staticmethod(
        "forward_k",
        {arg("x"), arg("y"), arg("n_forwards", 2), arg("n_fourier", 25), arg("n_fourier2", 5), arg("threshold", 0.01),
         arg("random_state", 0)},
        [cls](Call& c) -> object {
            // The method is looked up on the class at each call, so a replacement set there takes
            // effect.
            object forward = nb::getattr(cls->get(), "forward");
            // Python's range supplies the argument rules: zero or a negative count means no run
            // and an empty result, and a float raises TypeError.
            object range = kit::builtin("range")(c["n_forwards"]);
            nb::list selected, logs;
            for (handle _ : range) {
                (void) _;
                // forward extends the list it receives. The copy leaves the old selection as it
                // was, which the length comparison below needs in order to see whether the run
                // added anything.
                nb::list copy = copy_list(selected);
                object res = forward(nb::arg("x") = c["x"], nb::arg("y") = c["y"], nb::arg("selected") = copy,
                                     nb::arg("n_fourier") = c["n_fourier"], nb::arg("n_fourier2") = c["n_fourier2"],
                                     nb::arg("threshold") = c["threshold"], nb::arg("random_state") = c["random_state"]);
                object got = res[0];
                for (handle r : res[1]) logs.append(r);
                if (nb::len(got) == nb::len(selected)) break;
                // The next run conditions on this larger selection, under which a feature dropped
                // earlier may turn out to depend on the target.
                selected = copy_list(got);
            }
            return nb::make_tuple(selected, logs);
        },
        "Up to `n_forwards` forward runs, each starting again from every feature not yet selected; stops at the first "
        "run that adds nothing. Returns (selected, step records).");

    b.staticmethod("backward",
                   {arg("x"), arg("y"), arg("selected"), arg("n_fourier", 25), arg("n_fourier2", 5),
                    arg("threshold", 0.01), arg("random_state", 0)},
                   backward_impl,
                   "One backward pass: in reverse order of selection, removes every feature whose p-value given the "
                   "other selected features exceeds `threshold`. Reduces `selected` in place; returns (selected, step "
                   "records).");

    b.staticmethod(
        "fbedk",
        {arg("x"), arg("y"), arg("n_forwards", 2), arg("n_fourier", 25), arg("n_fourier2", 5), arg("threshold", 0.01),
         arg("random_state", 0)},
        [cls](Call& c) -> object {
            object K = nb::borrow(cls->get());
            object fw = K.attr("forward_k")(nb::arg("x") = c["x"], nb::arg("y") = c["y"], nb::arg("n_forwards") = c["n_forwards"],
                                            nb::arg("n_fourier") = c["n_fourier"], nb::arg("n_fourier2") = c["n_fourier2"],
                                            nb::arg("threshold") = c["threshold"], nb::arg("random_state") = c["random_state"]);
            // backward shrinks the very list that forward_k returned. The forward records hold
            // their own copies and so keep the selection as it was at each step.
            object bw = K.attr("backward")(nb::arg("x") = c["x"], nb::arg("y") = c["y"], nb::arg("selected") = fw[0],
                                           nb::arg("n_fourier") = c["n_fourier"], nb::arg("n_fourier2") = c["n_fourier2"],
                                           nb::arg("threshold") = c["threshold"], nb::arg("random_state") = c["random_state"]);
            nb::list logs = copy_list(fw[1]);
            for (handle r : bw[1]) logs.append(r);
            return nb::make_tuple(bw[0], logs);
        },
        "Forward-backward selection with early dropping: `forward_k`, then `backward`. Returns (selected feature "
        "positions, step records of the forward runs followed by those of the backward pass).");

    // The work goes in four steps: fetch and convert the part, refuse incomplete rows, run fbedk,
    // then turn its step records into the status table and the heat map.
    b.method(
        "run",
        {arg("self"), arg("dataset", "train").type("str"), arg("threshold", 1e-6).type("float"),
         arg("n_fourier", 25).type("int"), arg("n_fourier2", 5).type("int"), arg("n_forwards", 2).type("int"),
         arg("random_state", 0).type("int")},
        [ValidationResult](Call& c) -> object {
            kit::check_declared(c);
            nb::dict inputs = vd::sorted_inputs(c);
            handle self = c.self();
            object ds = nb::getattr(self, "dataset");
            object part = nb::borrow(c["dataset"]);
            object got = ds.attr("get_X_y_data")(nb::arg("dataset") = part);
            nb::tuple xyw = nb::tuple(got);
            if (nb::len(xyw) != 3)
                kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
            // astype returns a copy, so the dataset's own arrays are not touched. Values that
            // cannot be read as numbers raise here, before any test runs.
            object X = g_np.attr("asarray")(xyw[0]).attr("astype")("float64");
            object y = g_np.attr("asarray")(xyw[1]).attr("astype")("float64");
            double threshold = nb::cast<double>(c["threshold"]);

            // Complete rows only: a missing value would make every test on its
            // column (1, 0) and prune the feature without a word.
            {
                object Xm = X.attr("ndim").equal(nb::int_(2)) ? X : X.attr("reshape")(nb::len(X), -1);
                object bad_cells = g_np.attr("logical_not")(g_np.attr("isfinite")(Xm));
                object bad_y = g_np.attr("logical_not")(g_np.attr("isfinite")(y.attr("reshape")(nb::len(y), -1))).attr("any")(1);
                // A row counts once however many bad cells it has. If row 0 lacks both a and b and
                // row 2 lacks the target y, the message reports 2 rows and lists 'a', 'b', 'y'
                // (target).
                object bad_rows = g_np.attr("logical_or")(bad_cells.attr("any")(1), bad_y);
                size_t k = nb::cast<size_t>(nb::int_(bad_rows.attr("sum")()));
                if (k > 0) {
                    object names = ds.attr("feature_names");
                    object per_col = bad_cells.attr("any")(0);
                    std::string list;
                    for (size_t j = 0; j < nb::len(per_col); ++j)
                        if (vd::truthy(per_col[j]))
                            list += (list.empty() ? "" : ", ") + kit::repr_of(j < nb::len(names) ? object(names[j]) : object(nb::int_(j)));
                    if (vd::truthy(bad_y.attr("any")()))
                        list += (list.empty() ? "" : ", ") + kit::repr_of(ds.attr("target_feature_name")) + " (target)";
                    kit::raise(PyExc_ValueError,
                               "The independence tests need complete rows, but " + std::to_string(k) + " row" +
                                   (k == 1 ? "" : "s") + " of the " + kit::repr_of(part) +
                                   " part hold missing or infinite values (in " + list +
                                   "). Fill them in or leave those rows out first.");
                }
            }

            // The search is called through the instance, so a subclass can replace fbedk. The
            // result must still be a pair of feature positions and step records.
            object res = self.attr("fbedk")(X, y, nb::arg("threshold") = c["threshold"], nb::arg("n_fourier") = c["n_fourier"],
                                            nb::arg("n_fourier2") = c["n_fourier2"], nb::arg("n_forwards") = c["n_forwards"],
                                            nb::arg("random_state") = c["random_state"]);
            nb::tuple sl = nb::tuple(res);
            if (nb::len(sl) != 2) kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
            object sel = sl[0], logs = sl[1];
            object names = ds.attr("feature_names");
            nb::list selected_names;
            // The search works with column positions; they become names here, in the order in
            // which the features were selected.
            for (handle j : sel) selected_names.append(names[j]);
            nb::dict value;
            value["step_logs"] = logs;
            value["selected"] = selected_names;

            // Status of every feature at every step; heat-map codes alongside.
            size_t n_steps = nb::len(logs);
            size_t p = nb::cast<size_t>(X.attr("shape")[1]);
            // The array starts without useful content, and the loops below fill each of its
            // n_steps x p cells. A search that selects nothing gives a table with one row per
            // feature and no step columns.
            object status = g_np.attr("empty")(nb::make_tuple(n_steps, p), nb::arg("dtype") = "object");
            std::vector<int64_t> codes(n_steps * p, 0);
            size_t i = 0;
            for (handle rec : logs) {
                object pv = g_np.attr("asarray")(rec["p-value"], nb::arg("dtype") = "float64");
                // pc points into pv, so pv must stay in scope while the row is filled.
                auto pc = kit::column<double>(pv);
                // The flags are built anew from each record's own list, so a feature removed by
                // the backward pass stops showing as selected from that step on.
                std::vector<bool> chosen(p, false);
                for (handle j : rec["selected"]) {
                    long long k = nb::cast<long long>(nb::int_(j));
                    if (k >= 0 && (size_t) k < p) chosen[(size_t) k] = true;
                }
                for (size_t j = 0; j < p; ++j) {
                    double v = j < pc.size ? pc.data[j] : NAN;
                    // NaN fails the comparison, so features dropped earlier, which were not tested
                    // in this step, read "Pruned".
                    const char* s = v <= threshold ? "Candidate" : "Pruned";
                    int64_t code = v <= threshold ? 0 : 1;
                    // This has to override the p-value. A feature selected in an earlier step is
                    // no longer tested, holds NaN and would otherwise read "Pruned". The heat map
                    // codes are -1 for selected, 0 for candidate and 1 for pruned.
                    if (chosen[j]) {
                        s = "Selected";
                        code = -1;
                    }
                    status[nb::make_tuple(i, j)] = s;
                    codes[i * p + j] = code;
                }
                ++i;
            }
            object frame = vd::pd().attr("DataFrame")(status, nb::arg("columns") = names);
            // The frame is built with steps as rows, the layout of the records; transposing it
            // gives one row per feature.
            object table = frame.attr("T");
            table.attr("index").attr("name") = "Names";
            table.attr("columns").attr("name") = "Steps";

            // The codes are moved into the array, so the vector must not be used after this line.
            // Steps are the first axis and features the second, which is why the names go on the y
            // axis.
            object chart = vd::plotvane().attr("heatmap")(kit::to_numpy(std::move(codes), n_steps, p));
            chart.attr("set_yaxis")(nb::arg("data") = names);
            chart.attr("set_xaxis")("Steps");
            chart.attr("set_tooltip")(nb::arg("precision") = 4);
            chart.attr("set_title")("Feature Selection (RCIT)");
            object options = chart.attr("render")();

            return ValidationResult(nb::arg("key") = nb::getattr(self, "key"), nb::arg("data") = ds.attr("name"),
                                    nb::arg("inputs") = inputs, nb::arg("table") = table, nb::arg("value") = value,
                                    nb::arg("options") = options);
        },
        kRunDoc);
    b.finish();
}
