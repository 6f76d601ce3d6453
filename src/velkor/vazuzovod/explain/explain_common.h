// Shared pieces of the explanation tests: the feature table as the model sees
// it, row samples, the prediction function of a task, feature grids, the
// `features` argument of the effect tests, and the inputs record of a run.
// The scoring of rows in batches is in batches.h.
#pragma once

#include <velkor/data_view.h>
#include <velkor/array.h>
#include <velkor/core/core.h>
#include <velkor/core/grid_effects.h>
#include <velkor/kit.h>
#include <velkor/limits.h>

#include <algorithm>
#include <cmath>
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
// float64 in place when they are C- or F-ordered float64 (a dataset's data
// part is its frame's column-major block), else from a C-ordered float64
// copy; batches are built in the core.  Other tables stay NumPy object arrays
// (batches are assembled from row and grid indices).
struct Table {
    object array;                // the 2-D NumPy array
    bool numeric = false;
    const double* data = nullptr;  // when numeric
    bool column_major = false;
    size_t rows = 0, cols = 0;

    // The numeric table for the core's kernels.
    core::TableView view() const {
        core::TableView v;
        v.data = data;
        v.rows = rows;
        v.cols = cols;
        v.row_stride = column_major ? 1 : (ptrdiff_t) cols;
        v.col_stride = column_major ? (ptrdiff_t) rows : 1;
        return v;
    }

    // A numeric table without NaN or infinity (read once, when first asked).
    bool finite() const {
        if (finite_ < 0) {
            bool yes = false;
            if (numeric) {
                kit::nogil release;
                yes = core::all_finite(data, rows * cols);
            }
            finite_ = yes ? 1 : 0;
        }
        return finite_ == 1;
    }

    static Table of(handle X) {
        using ColumnMajor = nb::ndarray<const double, nb::ndim<2>, nb::f_contig, nb::device::cpu>;
        Table t;
        object a = nb::borrow(X);
        if (nb::hasattr(a, "to_numpy") && !nb::hasattr(a, "__array_interface__")) a = a.attr("to_numpy")();
        a = np().attr("asarray")(a);
        if (nb::cast<int>(a.attr("ndim")) != 2) kit::raise(PyExc_ValueError, "The feature table must be two-dimensional.");
        std::string kind = nb::cast<std::string>(a.attr("dtype").attr("kind"));
        t.numeric = kind == "f" || kind == "i" || kind == "u" || kind == "b";
        ColumnMajor by_column;
        if (t.numeric && !nb::cast<bool>(a.attr("flags").attr("c_contiguous")) &&
            nb::try_cast<ColumnMajor>(a, by_column, false)) {
            t.array = a;
            t.data = by_column.data();
            t.column_major = true;
        } else if (t.numeric) {
            kit::Matrix<double> values = kit::matrix<double>(a);
            t.array = values.owner;
            t.data = values.data;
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
